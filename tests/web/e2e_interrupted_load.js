// Evaluated by the app (VOXTREL_TEST_SCRIPT) after each page load; the test puts the phase of
// this start in front of it ("const PHASE = ...;"). "choose": the user picks the generated
// whisper model with its row's Use. "quiet": nothing (the page restores the stored choice on its
// own). "after": reports the model's row as the start left it, then ("after-use") uses it again.
// Its waits (sleep, $, waitFor) come from e2e_support.js, which the test puts in front of it.
(async () => {
  const post = (m) => window.webkit.messageHandlers.voxtrel.postMessage(m);
  const log = (msg) => post({ kind: "invoke", cmd: "frontend_log", args: { msg: "e2e-interrupted: " + msg } });
  if (location.search.includes("view=pill")) return;
  const MODEL = "tiny";

  async function openEngineList() {
    for (let tries = 0; tries < 10; tries++) {
      const nav = await waitFor(() => $(".nav-settings"), 10000, "the settings item");
      if (!nav.classList.contains("active")) nav.click();
      const button = await waitFor(() => $('[data-tab="engine"]'), 5000, "the engine tab");
      if (button.getAttribute("aria-selected") !== "true") button.click();
      await sleep(500);
      if ($(".nav-settings.active") && $('[data-tab="engine"][aria-selected="true"]')) break;
    }
    (await waitFor(() => $('[data-switch="mode"] [data-value="advanced"]'), 5000, "the mode switch")).click();
    (await waitFor(() => $('[data-switch="option"] [data-value="stt"]'), 5000, "the stt option")).click();
    return waitFor(() => $(`[data-model="${MODEL}"]`), 10000, "the model's row");
  }
  const row = () => $(`[data-model="${MODEL}"]`);
  const describe = () => {
    const r = row();
    const error = r.querySelector(".model-error");
    return "markers=" + [...r.querySelectorAll(".model-marker")].map((m) => m.textContent).join(",") +
      " buttons=" + [...r.querySelectorAll("button")].map((b) => b.dataset.action).join(",") +
      " error=" + (error ? error.textContent : "none");
  };

  try {
    await waitFor(() => $(".main-window"), 10000, "the main window");
    await log("page up phase=" + PHASE);
    if (PHASE === "quiet") return;
    await openEngineList();
    if (PHASE === "choose") {
      await waitFor(() => row().querySelector('[data-action="use"]'), 10000, "the Use button");
      row().querySelector('[data-action="use"]').click();
      await waitFor(() => !row().querySelector('[data-action="use"]') && row().querySelector(".model-marker.active"),
        30000, "the model in use");
      await waitFor(() => localStorage.getItem("lastSelectedSTTModelId") === MODEL, 10000, "the stored choice");
      await log("chosen " + describe() + " stored=" + localStorage.getItem("lastSelectedSTTModelId") + "/" +
        localStorage.getItem("engine"));
      return;
    }
    await waitFor(() => row().querySelector(".model-error"), 20000, "the row's error");
    await log("row " + describe());
    await document.fonts.ready;
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    await sleep(800);
    await log("shot " + PHASE);
    await sleep(2000);
    if (PHASE === "after-use") {
      row().querySelector('[data-action="use"]').click();
      await waitFor(() => row().querySelector(".model-marker.active") && !row().querySelector(".model-error"), 30000,
        "the model in use again");
      await log("used " + describe());
    }
  } catch (e) {
    await log("error " + e.message);
  } finally {
    await log("done");
  }
})();
