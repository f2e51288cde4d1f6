// Evaluated by the app (VOXTREL_TEST_SCRIPT) in every window after each page load, in an app that
// has no sound server to reach. Opens the permissions tab by clicks and reports the microphone
// row and whether any alert counts it as pending. "shot <name>" asks the test for a screenshot.
// Its waits (sleep, $, waitFor) come from e2e_support.js, which the test puts in front of it.
(async () => {
  const post = (m) => window.webkit.messageHandlers.voxtrel.postMessage(m);
  const log = (msg) => post({ kind: "invoke", cmd: "frontend_log", args: { msg: "e2e-nosound: " + msg } });
  if (location.search.includes("view=pill")) return;
  try {
    await waitFor(() => $(".main-window"), 10000, "the main window");
    await sleep(500);
    // Start-up pushes may still move the window to Home: click until the tab stays open.
    for (let tries = 0; tries < 10 && !$('[data-tab="permissions"][aria-selected="true"]'); tries++) {
      (await waitFor(() => $(".nav-settings"), 5000, "the settings item")).click();
      (await waitFor(() => $('[data-tab="permissions"]'), 5000, "the permissions tab")).click();
      await sleep(500);
    }
    const mic = await waitFor(() => $('[data-permission="microphone"]:not([data-state="checking"])'), 15000, "the microphone row");
    const button = mic.querySelector("button");
    await log("microphone state=" + mic.dataset.state + " marker=" + mic.querySelector(".status-marker").textContent +
      " button=" + (button ? button.textContent : "none"));
    await log("pending alert=" + Boolean($(".sidebar-pending")) + " badge=" + Boolean($(".settings-tab-badge")));
    await document.fonts.ready;
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    await sleep(800);
    await log("shot permissions-no-sound-server");
    await sleep(2000);
    await log("done");
  } catch (e) {
    await log("error " + (e && e.message ? e.message : e));
  }
})();
