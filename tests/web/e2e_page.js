// Evaluated by the app (VOXTREL_TEST_SCRIPT) in every window after each page load. The first
// load stores a theme the way the settings page does and reloads; the second reports what the
// WebKitGTK window shows: the theme class and colours, and the fonts the page itself loaded.
(async () => {
  const post = (m) => window.webkit.messageHandlers.voxtrel.postMessage(m);
  const log = (msg) => post({ kind: "invoke", cmd: "frontend_log", args: { msg: "e2e-page: " + msg } });
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  if (location.search.includes("view=pill")) return;
  try {
    if (localStorage.getItem("e2e-page-step") !== "stored") {
      localStorage.setItem("themeMode", "forest");
      localStorage.setItem("e2e-page-step", "stored");
      await log("stored theme, reloading");
      location.reload();
      return;
    }
    for (let t = 0; t < 10000 && !document.querySelector(".main-window"); t += 50) await sleep(50);
    await document.fonts.ready;
    const root = document.documentElement;
    await log("root class=" + root.className + " lang=" + root.lang + " dir=" + root.dir);
    await log("bg=" + getComputedStyle(root).getPropertyValue("--bg").trim() +
      " body=" + getComputedStyle(document.body).backgroundColor);
    // Faces the page's own text made the browser fetch, before anything asks for them.
    const loaded = (family) =>
      [...document.fonts].filter((f) => f.family.replace(/["']/g, "") === family && f.status === "loaded").length;
    // At the weights the page draws them with: body text, the page title, the version.
    for (const [family, weight] of [["Inter", 400], ["Plus Jakarta Sans", 700], ["Geist Mono", 400]]) {
      await log("font " + family + " loaded faces>0=" + (loaded(family) > 0) +
        " check=" + document.fonts.check(weight + ' 16px "' + family + '"'));
    }
    const title = document.querySelector(".page-title");
    await log("title font=" + (title ? getComputedStyle(title).fontFamily.split(",")[0] : "none") +
      " text=" + (title ? title.textContent : ""));
    await log("stored themeMode=" + localStorage.getItem("themeMode") + " language=" + localStorage.getItem("language"));
    await log("done");
  } catch (e) {
    await log("error " + (e && e.message ? e.message : e));
  }
})();
