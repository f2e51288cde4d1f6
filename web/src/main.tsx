import { render } from "preact";
import { App } from "./app";
import { bridge } from "./bridge";
import "./styles.css";

// index.html?view=pill is the indicator window's page; it has no content of its own yet.
const view = new URLSearchParams(window.location.search).get("view") ?? "main";
const root = document.getElementById("root");
document.documentElement.dataset.view = view;
// Every view takes the bridge, so the shell's events reach the page whichever view it shows.
const appBridge = bridge();
if (root && view !== "pill") render(<App bridge={appBridge} />, root);
