// Evaluated by the app (VOXTREL_TEST_SCRIPT) in every window after each page load. Walks the main
// window's settings the way a user does, by clicks and the language menu, and reports what it
// shows: the permissions tab's three rows, the engine tab's recogniser card, a model download with
// the widths its progress bar went through, the selection of a downloaded model, the engine tab in
// French and the about tab's version. "shot <name>" tells the test to take a screenshot now.
// Its waits (sleep, $, waitFor) come from e2e_support.js, which the test puts in front of it.
(async () => {
  const post = (m) => window.webkit.messageHandlers.voxtrel.postMessage(m);
  const log = (msg) => post({ kind: "invoke", cmd: "frontend_log", args: { msg: "e2e-engine: " + msg } });
  if (location.search.includes("view=pill")) return;

  const DOWNLOADED = "tiny-q5"; // served by the test's loopback server
  const SELECTED = "tiny"; // the generated whisper model, placed in the models folder by the test

  const text = (selector) => ($(selector) ? $(selector).textContent.trim() : "none");
  // Two frames and a moment, so the window shows what was measured; then the test's screenshot.
  async function shot(name) {
    await document.fonts.ready;
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    await sleep(800);
    await log("shot " + name);
    await sleep(2000);
  }
  // Start-up pushes may still move the window to Home: click until the settings page stays open.
  async function openSettingsTab(tab) {
    for (let tries = 0; tries < 10; tries++) {
      const nav = await waitFor(() => $(".nav-settings"), 5000, "the settings item");
      if (!nav.classList.contains("active")) nav.click();
      const button = await waitFor(() => $(`[data-tab="${tab}"]`), 5000, "the " + tab + " tab");
      if (button.getAttribute("aria-selected") !== "true") button.click();
      await sleep(500);
      if ($(".nav-settings.active") && $(`[data-tab="${tab}"][aria-selected="true"]`)) return;
    }
    throw new Error("the " + tab + " tab did not stay open");
  }
  const row = (id) => $(`[data-model="${id}"]`);
  const rowButtons = (id) => [...row(id).querySelectorAll("button")].map((b) => b.dataset.action).join(",");
  const markers = (id) => [...row(id).querySelectorAll(".model-marker")].map((m) => m.textContent).join(",");

  try {
    await waitFor(() => $(".main-window"), 10000, "the main window");
    await sleep(500);

    await openSettingsTab("permissions");
    await waitFor(() => !document.querySelector('.permission-row[data-state="checking"]'), 15000, "settled permission rows");
    const states = [...document.querySelectorAll(".permission-row")].map((r) => r.dataset.permission + ":" + r.dataset.state);
    await log("permissions " + states.join(" ") + " pendingAlert=" + Boolean($(".sidebar-pending")));
    await shot("permissions-en");

    await openSettingsTab("engine");
    const card = await waitFor(() => row("stt-whisperkit"), 10000, "the recogniser card");
    await waitFor(() => card.querySelector(".model-description"), 10000, "the recogniser's status line");
    await log("apple card badge=" + card.querySelector(".model-badge").textContent +
      " status=" + card.querySelector(".model-description").textContent);
    await shot("engine-en-apple");

    // Advanced mode; the speech-to-text list is its first option.
    (await waitFor(() => $('[data-switch="mode"] [data-value="advanced"]'), 5000, "the mode switch")).click();
    (await waitFor(() => $('[data-switch="option"] [data-value="stt"]'), 5000, "the stt option")).click();
    await waitFor(() => row(DOWNLOADED) && row(SELECTED), 10000, "the model rows");
    await log("before download " + DOWNLOADED + " buttons=" + rowButtons(DOWNLOADED) + " " + SELECTED + " buttons=" + rowButtons(SELECTED));

    row(DOWNLOADED).querySelector('[data-action="download"]').click();
    const widths = [];
    let shotTaken = false;
    for (let t = 0; t < 60000; t += 20) {
      const fill = row(DOWNLOADED).querySelector(".model-progress-fill");
      if (!fill) {
        if (widths.length && row(DOWNLOADED).querySelector('[data-action="use"]')) break;
      } else {
        const width = fill.style.width;
        if (widths.at(-1) !== width) widths.push(width);
        const percent = parseFloat(width);
        if (!shotTaken && percent >= 20 && percent <= 70) {
          shotTaken = true;
          const others = [...row("base").querySelectorAll("button")].map((b) => b.dataset.action + (b.disabled ? "(disabled)" : ""));
          await log("mid-download percent=" + text(`[data-model="${DOWNLOADED}"] .model-percent`) + " base=" + others.join(","));
          await shot("engine-en-download");
        }
      }
      await sleep(20);
    }
    await waitFor(() => row(DOWNLOADED).querySelector('[data-action="use"]'), 30000, "the finished download");
    await log("download widths=" + widths.join(",") + " error=" + text(`[data-model="${DOWNLOADED}"] .model-error`));
    await log("after download " + DOWNLOADED + " buttons=" + rowButtons(DOWNLOADED));

    row(SELECTED).querySelector('[data-action="use"]').click();
    // The row's marker comes from the backend's list; the stored choice is written after it.
    await waitFor(() => markers(SELECTED) === "Active" && localStorage.getItem("lastSelectedSTTModelId") === SELECTED,
      30000, "the selected model in use and stored");
    await log("selected " + SELECTED + " markers=" + markers(SELECTED) + " buttons=" + rowButtons(SELECTED) +
      " stored=" + localStorage.getItem("lastSelectedSTTModelId") + "/" + localStorage.getItem("engine"));
    await shot("engine-en-selected");

    // French through the language menu of the general tab, as a user picks it.
    await openSettingsTab("general");
    const menu = await waitFor(() => $('select[aria-labelledby="settings-language"]'), 5000, "the language menu");
    menu.value = "fr";
    menu.dispatchEvent(new Event("change", { bubbles: true }));
    await waitFor(() => document.documentElement.lang === "fr", 5000, "the French page");
    await openSettingsTab("engine");
    await waitFor(() => row(SELECTED), 10000, "the model rows in French");
    const switchText = [...document.querySelectorAll('[data-switch="mode"] button')].map((b) => b.textContent).join("|");
    await log("fr lang=" + document.documentElement.lang + " tab=" + text('[data-tab="engine"]') + " mode=" + switchText +
      " heading=" + text('[data-section="stt"] h2') + " markers=" + markers(SELECTED) + " recogniser=" + text('[data-model="stt-whisperkit"] .model-badge'));
    await shot("engine-fr");

    await openSettingsTab("about");
    await log("about " + text('[data-row="version"] .about-version'));
    await log("done");
  } catch (e) {
    await log("error " + (e && e.message ? e.message : e));
  }
})();
