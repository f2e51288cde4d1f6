// Evaluated by the app after each page load: asks the backend for the four stored settings
// through the page's own command channel and reports the answers through frontend_log.
(async () => {
  const post = (m) => window.webkit.messageHandlers.voxtrel.postMessage(m);
  const invoke = async (cmd) => JSON.parse(await post({ kind: "invoke", cmd, args: {} }));
  const log = (msg) => post({ kind: "invoke", cmd: "frontend_log", args: { msg: "e2e: " + msg } });
  if (new URLSearchParams(location.search).get("view")) return;
  try {
    const answers = [];
    for (const cmd of ["get_selected_microphone", "get_active_model", "get_active_formatting_model",
                       "get_mute_system_audio_during_recording"])
      answers.push(cmd + "=" + JSON.stringify(await invoke(cmd)));
    await log("settings " + answers.join(" "));
  } catch (e) {
    await log("failed: " + (e && e.message ? e.message : e));
  }
  await log("done");
})();
