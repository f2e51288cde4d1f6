// Evaluated by the app (VOXTREL_TEST_SCRIPT) in every window after each page load. Walks the main
// window through languages and views the way a user does (stored language, a click on the
// navigation), and after each step reports what the WebKitGTK window draws: the root's language
// and direction, whether the script's letters come out as glyphs rather than the empty boxes of a
// missing font, and Home's counts. "shot <name>" tells the test to take a screenshot now.
(async () => {
  const post = (m) => window.webkit.messageHandlers.voxtrel.postMessage(m);
  const log = (msg) => post({ kind: "invoke", cmd: "frontend_log", args: { msg: "e2e-lang: " + msg } });
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  if (location.search.includes("view=pill")) return;

  // [language, view: the navigation text to click, or "" for Home where the window opens]
  const STEPS = [
    ["zh", "设置"],
    ["ar", ""],
    ["ar", "الإعدادات"],
    ["hi", "सेटिंग्स"],
  ];
  const SCRIPTS = { zh: /\p{Script=Han}/u, ar: /\p{Script=Arabic}/u, hi: /\p{Script=Devanagari}/u };

  const day = 24 * 60 * 60 * 1000;
  function history() {
    const old = new Date(Date.now() - 3 * day).toISOString();
    const records = [{ id: "big", text: "a ".repeat(1234567 - 1233).trim(), timestamp: old, durationMs: 1000 }];
    for (let i = 0; i < 1233; i++) records.push({ id: "r" + i, text: "a", timestamp: old, durationMs: 1000 });
    return JSON.stringify(records);
  }

  // Each distinct letter drawn alone: real glyphs differ from one another and from the box a
  // code point without any font gets; missing glyphs all come out as that same box.
  function glyphReport(pattern) {
    const canvas = document.createElement("canvas");
    canvas.width = 48;
    canvas.height = 48;
    const g = canvas.getContext("2d", { willReadFrequently: true });
    const draw = (ch, font) => {
      g.clearRect(0, 0, 48, 48);
      g.font = font;
      g.fillStyle = "#000";
      g.fillText(ch, 4, 36);
      const data = g.getImageData(0, 0, 48, 48).data;
      let hash = 0, ink = 0;
      for (let i = 3; i < data.length; i += 4) {
        if (data[i]) ink++;
        hash = (hash * 31 + data[i]) | 0;
      }
      return { hash, ink };
    };
    const seen = new Map();
    for (const el of document.querySelectorAll("#root *")) {
      const own = [...el.childNodes].filter((n) => n.nodeType === 3).map((n) => n.textContent).join("");
      if (!pattern.test(own) || el.getClientRects().length === 0) continue;
      const style = getComputedStyle(el);
      const font = style.fontStyle + " " + style.fontWeight + " 28px " + style.fontFamily;
      for (const ch of own) if (pattern.test(ch) && !seen.has(ch) && seen.size < 16) seen.set(ch, font);
    }
    const font = [...seen.values()][0] || "28px sans-serif";
    const box = draw("\u0378", font); // an unassigned code point: no font has it
    const hashes = new Set();
    let inked = 0, boxes = 0;
    for (const [ch, f] of seen) {
      const d = draw(ch, f);
      hashes.add(d.hash);
      if (d.ink > 0) inked++;
      if (d.hash === box.hash) boxes++;
    }
    return "letters=" + seen.size + " distinct=" + hashes.size + " inked=" + inked + " boxes=" + boxes;
  }

  async function waitFor(find, ms) {
    for (let t = 0; t < ms; t += 50) {
      const found = find();
      if (found) return found;
      await sleep(50);
    }
    return null;
  }
  const clickable = (text) =>
    [...document.querySelectorAll("button, a, [role=tab], [role=button]")].find((b) =>
      [b, ...b.children].some((part) => part.textContent.trim() === text),
    );

  try {
    // The page writes its settings once it has rendered: store ours after that.
    await waitFor(() => document.querySelector(".main-window"), 10000);
    await sleep(500);
    const step = Number(localStorage.getItem("e2e-lang-step") || "-1");
    if (step < 0) {
      localStorage.setItem("transcripts", history());
      localStorage.setItem("hasLaunchedBefore", "1");
    }
    const next = step + 1;
    if (step >= 0) {
      const [lang, view] = STEPS[step];
      // Start-up pushes may still move the window to Home: click until the page stays open.
      for (let tries = 0; view && tries < 10; tries++) {
        const item = await waitFor(() => clickable(view), 5000);
        if (!item) throw new Error("no navigation item " + view);
        if (item.getAttribute("aria-current") !== "page") item.click();
        await sleep(700);
        if (clickable(view).getAttribute("aria-current") === "page") break;
      }
      await document.fonts.ready;
      const name = lang + "-" + (view ? "settings" : "home");
      const root = document.documentElement;
      await log(name + " root lang=" + root.lang + " dir=" + root.dir);
      const current = document.querySelector('[aria-current="page"]');
      const label = current && [current, ...current.children].find((part) => part.textContent.trim() === (view || part.textContent.trim()));
      await log(name + " open page=" + (label ? label.textContent.trim() : "none"));
      await log(name + " glyphs " + glyphReport(SCRIPTS[lang]));
      const text = document.body.innerText;
      if (!view) {
        const dictations = new Intl.NumberFormat(lang).format(1234);
        const words = new Intl.NumberFormat(lang).format(1234567);
        await log(name + " counts " + dictations + " " + words + " shown=" + (text.includes(dictations) && text.includes(words)));
      }
      // Text that runs past its box, as in the browser tests.
      const cut = [...document.querySelectorAll("#root *")].filter((el) => {
        const own = [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim());
        const style = getComputedStyle(el);
        return own && style.display !== "inline" && !/auto|scroll/.test(style.overflowX) && el.scrollWidth > el.clientWidth + 1;
      });
      await log(name + " overflowing=" + cut.length + (cut.length ? " first=" + cut[0].textContent.slice(0, 40) : ""));
      // Two frames and a moment, so the window shows what was measured.
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      await sleep(1000);
      await log("shot " + name);
      await sleep(2500);
    }
    if (next >= STEPS.length) {
      await log("done");
      return;
    }
    localStorage.setItem("e2e-lang-step", String(next));
    localStorage.setItem("language", STEPS[next][0]);
    location.reload();
  } catch (e) {
    await log("error " + (e && e.message ? e.message : e));
  }
})();
