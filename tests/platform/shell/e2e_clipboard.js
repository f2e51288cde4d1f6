// Evaluated by the app (VOXTREL_TEST_SCRIPT) after each page load: the app takes the clipboard
// with a transcript, then quits as the tray's quit entry does.
(async () => {
  if (location.search.includes("view=pill")) return;
  const post = (m) => window.webkit.messageHandlers.voxtrel.postMessage(m);
  const log = (msg) => post({ kind: "invoke", cmd: "frontend_log", args: { msg: "e2e: " + msg } });
  try {
    await post({ kind: "invoke", cmd: "set_last_transcription", args: { text: "kept after quitting" } });
    await post({ kind: "invoke", cmd: "copy_last_transcription", args: {} });
    await log("copied");
    await post({ kind: "test", op: "exit" });
  } catch (e) {
    await log("error " + (e && e.message ? e.message : e));
  }
})();
