// The main window's layout in each language, in Chromium: the general tab at the window's
// 900 by 620 and at 760 px wide with no text running past or cut by its box (screenshots in the
// build's artifacts/languages for a person to look at), every script's letters drawn as glyphs,
// and the Arabic page a measured mirror of the English one.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { artifactsDir, browserSuite, withPage } from "./harness.mjs";
import { loadTables } from "./tables.mjs";

const env = browserSuite(before, after);
let tables;
before(async () => {
  tables = await loadTables();
  mkdirSync(SHOTS, { recursive: true });
});

const SHOTS = join(artifactsDir, "languages");
const CODES = ["en", "zh", "hi", "es", "fr", "ar", "bn", "pt", "ru", "pa"];
const WIDTHS = [900, 760];
const SCRIPT_LETTERS = {
  zh: /\p{Script=Han}/u,
  hi: /\p{Script=Devanagari}/u,
  bn: /\p{Script=Bengali}/u,
  pa: /\p{Script=Gurmukhi}/u,
  ar: /\p{Script=Arabic}/u,
  ru: /\p{Script=Cyrillic}/u,
};

// Pages with something in them: three dictations of today (made just now, whenever the tests run),
// one with a dictionary term in it.
const SAMPLE_HISTORY = JSON.stringify(
  ["Testing PulseAudio dictation on Linux today", "Please send the quarterly report to the whole team by Friday", "ok"].map((text, i) => ({
    id: `s${i}`,
    text,
    timestamp: new Date(Date.now() - i * 1000).toISOString(),
    durationMs: 4000 + i * 1000,
  })),
);

/** Opens the main window in `code` and goes to `view` the way a user does: the navigation. */
async function openView(s, code, view) {
  const strings = tables.getStrings(code);
  await s.seedStorage({ language: code, hasLaunchedBefore: "1", transcripts: SAMPLE_HISTORY, dictionary: '["Voxtrel","PulseAudio"]' });
  await s.open();
  // The item's own label (the settings item may carry a count of pending accesses beside it).
  const item = s.page.locator("button.nav-item").filter({ has: s.page.getByText(strings.nav[view], { exact: true }) });
  if (view !== "home") await item.click();
  if (view === "settings") await s.page.getByText(strings.settings.hotkey, { exact: true }).first().waitFor();
  await s.page.evaluate(() => document.fonts.ready);
  // Entrance animations (slide and fade) end before anything is measured.
  await s.animationsDone();
}

/**
 * Elements whose text runs past their box or is cut by it: a box whose content is wider than
 * the box (scrollWidth against clientWidth), a clipping box whose content is taller, a menu
 * whose chosen entry is wider than its field. Boxes that scroll on purpose are left out.
 */
function textFaults() {
  const faults = [];
  const name = (el) => `${el.tagName.toLowerCase()}.${el.className}: ${(el.textContent || el.value || "").trim().slice(0, 50)}`;
  const measure = document.createElement("canvas").getContext("2d");
  for (const el of document.querySelectorAll("#root *")) {
    const style = getComputedStyle(el);
    if (style.display === "inline" || style.display === "contents" || el.getClientRects().length === 0) continue;
    if (style.visibility === "hidden") continue;
    if (el.tagName === "SELECT") {
      measure.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
      const room = el.clientWidth - parseFloat(style.paddingInlineStart) - parseFloat(style.paddingInlineEnd);
      const chosen = el.selectedOptions[0]?.textContent ?? "";
      if (measure.measureText(chosen).width > room + 1) faults.push(`menu too narrow for "${chosen}"`);
      continue;
    }
    if (!el.textContent.trim()) continue;
    const scrolls = /auto|scroll/;
    if (!scrolls.test(style.overflowX) && el.scrollWidth > el.clientWidth + 1) {
      faults.push(`wider than its box (${el.scrollWidth} > ${el.clientWidth}): ${name(el)}`);
    }
    if (!scrolls.test(style.overflowY) && /hidden|clip/.test(style.overflowY) && el.scrollHeight > el.clientHeight + 1) {
      faults.push(`cut at the bottom (${el.scrollHeight} > ${el.clientHeight}): ${name(el)}`);
    }
  }
  const page = document.scrollingElement;
  if (page.scrollWidth > innerWidth) faults.push(`the document scrolls sideways (${page.scrollWidth} > ${innerWidth})`);
  return faults;
}

/** Draws each distinct letter of the script seen on the page alone: real glyphs differ from one
 * another and from the box of an unassigned code point, which every missing glyph becomes. */
function glyphReport(source) {
  const pattern = new RegExp(source, "u");
  const canvas = document.createElement("canvas");
  canvas.width = canvas.height = 48;
  const g = canvas.getContext("2d", { willReadFrequently: true });
  const draw = (ch, font) => {
    g.clearRect(0, 0, 48, 48);
    g.font = font;
    g.fillText(ch, 4, 36);
    let hash = 0;
    for (const a of g.getImageData(0, 0, 48, 48).data.filter((_, i) => i % 4 === 3)) hash = (hash * 31 + a) | 0;
    return hash;
  };
  const letters = new Map();
  for (const el of document.querySelectorAll("#root *")) {
    const own = [...el.childNodes].filter((n) => n.nodeType === 3).map((n) => n.textContent).join("");
    if (!pattern.test(own) || el.getClientRects().length === 0) continue;
    const st = getComputedStyle(el);
    for (const ch of own) if (pattern.test(ch) && !letters.has(ch) && letters.size < 16) letters.set(ch, `${st.fontWeight} 28px ${st.fontFamily}`);
  }
  const box = draw("\u0378", [...letters.values()][0] ?? "28px sans-serif");
  const hashes = [...letters].map(([ch, font]) => draw(ch, font));
  return { letters: letters.size, distinct: new Set(hashes).size, boxes: hashes.filter((h) => h === box).length };
}

// Each page (Home with the navigation column, the general tab), each language, both widths.
const VIEWS = { home: "Home", dictionary: "Dictionary", analytics: "Analytics", settings: "general tab" };
for (const [view, title] of Object.entries(VIEWS)) {
  describe(`${title} in each language`, () => {
    for (const code of CODES) {
      for (const width of WIDTHS) {
        it(`${code} at ${width} by 620: no text past or cut by its box, letters drawn`, async () => {
          await withPage(env.browser, env.server, { viewport: { width, height: 620 } }, async (s) => {
            await openView(s, code, view);
            await s.page.screenshot({ path: join(SHOTS, `${view}-${code}-${width}.png`) });
            // And the rest of the page, scrolled to its end.
            const scrolled = await s.page.evaluate(() => {
              const box = [...document.querySelectorAll("#root *")].find((el) => el.scrollHeight > el.clientHeight + 1 && /auto|scroll/.test(getComputedStyle(el).overflowY));
              if (box) box.scrollTop = box.scrollHeight;
              return Boolean(box);
            });
            if (scrolled) await s.page.screenshot({ path: join(SHOTS, `${view}-${code}-${width}-end.png`) });
            assert.deepEqual(await s.page.evaluate(textFaults), []);
            if (SCRIPT_LETTERS[code]) {
              const glyphs = await s.page.evaluate(glyphReport, SCRIPT_LETTERS[code].source);
              assert.ok(glyphs.letters > 0, `${code}: no letters of its script on the page`);
              assert.deepEqual(glyphs, { letters: glyphs.letters, distinct: glyphs.letters, boxes: 0 });
            }
          });
        });
      }
    }
  });
}

/** The boxes of the main window's fixed-size parts, and the width they are mirrored across. */
function fixedBoxes() {
  const box = (r) => ({ x: r.x, y: r.y, w: r.width, h: r.height });
  const boxes = {};
  const add = (name, selector) =>
    document.querySelectorAll(selector).forEach((el, i) => {
      if (el.getClientRects().length) boxes[`${name} ${i}`] = box(el.getBoundingClientRect());
    });
  add("navigation column", ".sidebar");
  add("active item", ".nav-item.active");
  add("card", ".card");
  add("switch", ".settings-toggle");
  add("switch knob", ".settings-toggle-knob");
  // The active item's bar is its ::before: placed from the item's padding box.
  const item = document.querySelector(".nav-item.active");
  if (item) {
    const bar = getComputedStyle(item, "::before");
    const r = item.getBoundingClientRect();
    boxes["active bar"] = {
      x: r.x + item.clientLeft + parseFloat(bar.left),
      y: r.y + item.clientTop + parseFloat(bar.top),
      w: parseFloat(bar.width),
      h: parseFloat(bar.height),
    };
  }
  return { width: document.documentElement.clientWidth, boxes };
}

describe("Arabic mirrors the English page", () => {
  for (const view of Object.keys(VIEWS)) {
    it(`${VIEWS[view]}: x becomes width − x − w for the fixed-size parts, and nothing scrolls sideways`, async () => {
      const measured = {};
      for (const code of ["en", "ar"]) {
        await withPage(env.browser, env.server, {}, async (s) => {
          await openView(s, code, view);
          measured[code] = await s.page.evaluate(fixedBoxes);
          const page = await s.page.evaluate(() => ({ scroll: document.scrollingElement.scrollWidth, view: innerWidth }));
          assert.ok(page.scroll <= page.view, `${code}: the document scrolls sideways (${page.scroll} > ${page.view})`);
        });
      }
      const { en, ar } = measured;
      assert.ok(Object.keys(en.boxes).length >= 3, `too few parts measured: ${Object.keys(en.boxes)}`);
      assert.deepEqual(Object.keys(ar.boxes), Object.keys(en.boxes));
      const near = (a, b) => Math.abs(a - b) <= 1;
      for (const [name, e] of Object.entries(en.boxes)) {
        const a = ar.boxes[name];
        const mirrored = en.width - e.x - e.w;
        assert.ok(near(a.x, mirrored) && near(a.w, e.w), `${name}: x=${a.x} w=${a.w}, the mirror puts it at x=${mirrored} w=${e.w}`);
        // Cards grow with their text and move rows below them down; the navigation keeps its line.
        if (!name.startsWith("card")) assert.ok(near(a.h, e.h), `${name}: h=${a.h}, English h=${e.h}`);
        if (/^(navigation|active)/.test(name)) assert.ok(near(a.y, e.y), `${name}: y=${a.y}, English y=${e.y}`);
      }
    });
  }

  it("a toast sits in the top corner at the end edge and slides in from that edge", async () => {
    const seen = {};
    for (const code of ["en", "ar"]) {
      const strings = tables.getStrings(code);
      await withPage(env.browser, env.server, {}, async (s) => {
        await s.seedStorage({ language: code, hasLaunchedBefore: "1", dictionary: JSON.stringify(["Voxtrel"]) });
        await s.open();
        await s.page.locator("button.nav-item").filter({ has: s.page.getByText(strings.nav.dictionary, { exact: true }) }).click();
        // The same term again: the duplicate toast.
        await s.page.getByRole("textbox", { name: strings.dictionary.addPlaceholder }).fill("Voxtrel");
        // Held from its first frame: a 0.2 s slide may be over before a busy machine gets to it.
        await s.page.addStyleTag({ content: ".toast { animation-play-state: paused !important; }" });
        await s.page.getByRole("button", { name: strings.dictionary.add, exact: true }).click();
        const toast = s.page.locator(".toast");
        await toast.getByText(strings.toast.duplicateTermTitle).waitFor();
        seen[code] = await toast.evaluate((el) => {
          const slide = el.getAnimations().find((a) => a.animationName === "slide-in");
          const start = el.getBoundingClientRect().x;
          slide.finish();
          const r = el.getBoundingClientRect();
          return { start, x: r.x, right: innerWidth - r.right, top: r.y };
        });
      });
    }
    const { en, ar } = seen;
    assert.ok(Math.abs(en.right - 16) <= 1 && Math.abs(ar.x - 16) <= 1 && en.top === ar.top, JSON.stringify(seen));
    assert.ok(Math.abs(en.start - en.x - 20) <= 1, `English slides in from the right: ${JSON.stringify(en)}`);
    assert.ok(Math.abs(ar.start - ar.x + 20) <= 1, `Arabic slides in from the left: ${JSON.stringify(ar)}`);
  });

  it("the pill centres its indicator in Arabic as in English", async () => {
    const centres = {};
    for (const code of ["en", "ar"]) {
      await withPage(env.browser, env.server, {}, async (s) => {
        await s.seedStorage({ language: code, pillVisibility: "always", pillVisibilityDefaultVersion: "auto-hide-2026-05-20" });
        await s.open("/index.html?view=pill");
        const indicator = s.page.locator(".pill-root > *").first();
        await indicator.waitFor();
        await s.animationsDone();
        const r = await indicator.boundingBox();
        centres[code] = { x: r.x + r.width / 2, y: r.y + r.height / 2, dir: await s.page.evaluate(() => document.documentElement.dir) };
      });
    }
    assert.equal(centres.ar.dir, "rtl");
    assert.ok(Math.abs(centres.ar.x - centres.en.x) <= 1 && Math.abs(centres.ar.y - centres.en.y) <= 1, JSON.stringify(centres));
  });
});
