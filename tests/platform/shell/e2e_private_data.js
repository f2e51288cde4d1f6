// Evaluated by the app after each page load; in the main window only: a dictation the page keeps
// (the backend's "dictation-complete" handed to the page's own listener), a setting the backend
// keeps in a file of its own, and a model download; then "e2e: done" through frontend_log.
(async () => {
  const post = (m) => window.webkit.messageHandlers.voxtrel.postMessage(m);
  const invoke = async (cmd, args = {}) => JSON.parse(await post({ kind: "invoke", cmd, args }));
  const log = (msg) => post({ kind: "invoke", cmd: "frontend_log", args: { msg: "e2e: " + msg } });
  if (new URLSearchParams(location.search).get("view")) return;
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  try {
    // An event that comes before the page listens finds nobody: it goes again until the page
    // has kept the transcript.
    while (!(localStorage.getItem("transcripts") ?? "").includes("zebracorn")) {
      window.__voxtrelIpc?.event("dictation-complete", "the zebracorn is my secret");
      await sleep(100);
    }
    await log("dictation stored");
    await invoke("set_selected_microphone", { name: "Private Microphone" });
    await log("setting stored");
    await invoke("download_model", { id: "stt-moonshine" });
    await log("download finished");
  } catch (e) {
    await log("failed: " + (e && e.message ? e.message : e));
  }
  await log("done");
})();
