// Evaluated by the app after each load of "main": the first process asks the shell to relaunch,
// the relaunched one finds what the first stored and asks to exit.
(async () => {
  const post = (m) => window.webkit.messageHandlers.voxtrel.postMessage(m);
  const log = (msg) => post({ kind: "invoke", cmd: "frontend_log", args: { msg: "e2e: " + msg } });
  if (new URLSearchParams(location.search).get("view")) return;
  const before = localStorage.getItem("e2e-relaunch");
  if (!before) {
    localStorage.setItem("e2e-relaunch", "stored before relaunch");
    await log("relaunching");
    await post({ kind: "app", op: "relaunch" });
  } else {
    await log("after relaunch storage=" + before);
    await post({ kind: "app", op: "exit" });
  }
})();
