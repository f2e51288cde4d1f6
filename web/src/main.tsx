// Chooses the window's root view and renders it inside the error screen.
import { render } from "preact";
import { StrictMode } from "preact/compat";
import { bridge } from "./bridge/bridge";
import { ErrorBoundary } from "./ui/error_boundary";
import { MainApp } from "./main_window/main_app";
import { PillApp } from "./pill/pill_app";
import { pauseAnimationsWhileHidden } from "./ui/hidden_view";
import { applyStoredTheme } from "./ui/theme";
import "./styles/fonts.css";
import "./styles/tokens.css";
import "./styles/base.css";

// Development builds check hooks and props; the release bundle leaves the checks out.
if (import.meta.env.DEV) await import("preact/debug");

// The indicator window loads index.html?view=pill.
const isPill = window.location.search.includes("view=pill");
if (isPill) {
  document.documentElement.classList.add("pill-view");
  document.documentElement.style.background = "transparent";
  document.body.style.background = "transparent";
}
applyStoredTheme();
pauseAnimationsWhileHidden();
// Every view takes the bridge, so the shell's events reach the page whichever view it shows.
bridge();

render(
  <StrictMode>
    <ErrorBoundary>{isPill ? <PillApp /> : <MainApp />}</ErrorBoundary>
  </StrictMode>,
  document.getElementById("root")!,
);
