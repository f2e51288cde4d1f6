import { useEffect, useState } from "preact/hooks";
import { type Bridge, type Unlisten } from "./bridge";
import { STATUS_EVENTS, statusFor } from "./status";

export function App({ bridge }: { bridge: Bridge }) {
  const [version, setVersion] = useState("");
  const [status, setStatus] = useState("Connecting…");

  useEffect(() => {
    let live = true;
    const unlisteners: Unlisten[] = [];
    bridge.getVersion().then((v) => live && setVersion(v), () => {});
    bridge
      .invoke("frontend_log", { msg: "page loaded (main)" })
      .then(
        () => live && setStatus((s) => (s === "Connecting…" ? "Ready" : s)),
        (error) => live && setStatus(`Backend unavailable: ${error}`),
      );
    for (const name of STATUS_EVENTS) {
      bridge
        .listen(name, ({ event, payload }) => {
          const text = statusFor(event, payload);
          if (text) setStatus(text);
        })
        .then((off) => (live ? unlisteners.push(off) : off()));
    }
    return () => {
      live = false;
      unlisteners.forEach((off) => off());
    };
  }, [bridge]);

  return (
    <main class="shell">
      <h1>Voxtrel</h1>
      <p class="version">{version ? `Version ${version}` : "\u00a0"}</p>
      <p class="status" id="status" role="status">
        {status}
      </p>
    </main>
  );
}
