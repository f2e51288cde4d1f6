// Every kind of button of the main window keeps a readable label in every state (at rest, under
// the pointer, focused from the keyboard, held down, disabled) in each of the five themes: each
// label's colour is measured against the pixels drawn behind it and must reach 4.5:1.
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { artifactsDir, browserSuite, withPage } from "./harness.mjs";
import { EVERY_ACCESS_GRANTED } from "./fake_channel.mjs";
import { modelLists, withRows } from "./model_lists.mjs";

const env = browserSuite(before, after);
const lists = modelLists();
const THEMES = ["light", "dark", "midnight", "neon", "forest"];
const MIGRATED = { pillVisibilityDefaultVersion: "auto-hide-2026-05-20" };
const ANSWERS = {
  set_last_transcription: { value: null },
  update_tray_info: { value: null },
  list_audio_devices: { value: [] },
  // One model in use, one downloaded beside it (its Use), the rest to download.
  list_models: { value: withRows(lists.speech, { tiny: { downloaded: true }, base: { downloaded: true } }, "tiny") },
  list_formatting_models: { value: lists.cleanup },
  get_build_and_signature_status: { value: { is_bundled: false, is_signed: false, signature_type: "unsigned" } },
  is_secure_input_active: { value: false },
  select_model: { value: null },
  ...EVERY_ACCESS_GRANTED,
};

/**
 * The places the buttons are seen in, each with the buttons it shows: a name for the report,
 * the selector of one such button, and whether it is a `.button` (whose disabled look counts).
 */
const SCENES = [
  {
    name: "home",
    set: async () => {},
    buttons: [
      ["primary (Home's Test)", ".hero-test", true],
      ["navigation, current", ".nav-item.active", false],
      ["navigation", ".nav-item:not(.active)", false],
    ],
  },
  {
    name: "recording",
    set: async (s) => {
      await s.emit("recording-started");
      await s.page.waitForSelector(".banner-stop");
    },
    buttons: [["outline (the banner's Stop)", ".banner-stop", true]],
  },
  {
    name: "toast",
    set: async (s) => {
      await s.emit("recording-error", "Microphone vanished");
      await s.page.waitForSelector(".toast-open-settings");
    },
    buttons: [
      ["plain (the toast's Open Settings)", ".toast-open-settings", true],
      ["toast close", ".toast-close", false],
    ],
  },
  {
    name: "dictionary",
    set: async (s) => {
      await s.page.click(".sidebar-nav .nav-item:nth-child(2)");
      await s.page.fill(".dictionary-input", "Voxtrel");
    },
    buttons: [["primary (Dictionary's Add)", ".dictionary-add", true]],
  },
  {
    name: "analytics",
    set: async (s) => {
      await s.page.click(".sidebar-nav .nav-item:nth-child(3)");
      await s.page.waitForSelector(".a7-period.active");
    },
    buttons: [
      ["period, chosen", ".a7-period.active", false],
      ["period", ".a7-period:not(.active)", false],
    ],
  },
  {
    name: "engine tab",
    storage: { engineMode: "advanced", engine: "whisper", lastSelectedSTTModelId: "tiny" },
    set: async (s) => {
      await s.page.click(".nav-settings");
      await s.page.click('[data-tab="engine"]');
      await s.page.waitForSelector('[data-model="base"] [data-action="use"]');
    },
    buttons: [
      ["settings tab, current", ".settings-tab.active", false],
      ["settings tab", ".settings-tab:not(.active)", false],
      ["engine switch, current", ".engine-switch-button.current", false],
      ["engine switch", ".engine-switch-button:not(.current)", false],
      ["primary (a model's Use)", '[data-model="base"] [data-action="use"]', true],
      ["plain (a model's Download)", '[data-action="download"]', true],
    ],
  },
  {
    name: "permissions tab, access pending",
    answers: {
      check_accessibility: { value: false },
      get_build_and_signature_status: { value: { is_bundled: true, is_signed: false, signature_type: "adhoc" } },
    },
    set: async (s) => {
      await s.page.click(".nav-settings");
      await s.page.click('[data-tab="permissions"]');
      await s.page.waitForSelector(".sidebar-pending");
    },
    buttons: [
      ["settings tab, access pending", ".settings-tab.needs-access", false],
      ["sidebar's pending accesses", ".sidebar-pending", false],
      ["navigation, access pending", ".nav-settings.needs-access", false],
      ["troubleshooting toggle", ".troubleshooting-toggle", false],
      ["plain (Refresh)", '[data-action="refresh"]', true],
      ["primary (Open Accessibility)", '[data-action="open-accessibility"]', true],
    ],
  },
  {
    name: "update dialog",
    answers: { $check: { value: { version: "0.2.0", body: "Faster start." } } },
    set: async (s) => {
      await s.page.waitForSelector(".update-buttons .button-primary");
    },
    buttons: [
      ["outline (the update's Later)", ".update-buttons .button-outline", true],
      ["primary (the update's Install)", ".update-buttons .button-primary", true],
    ],
  },
];

/**
 * The lowest contrast of each text of `selector` (its first match) against the pixels behind
 * it: a screenshot of the button with its texts made transparent gives those pixels; a text's
 * own colour is its computed colour, blended by its alpha and the opacity of its ancestors (for
 * which a second screenshot, without the button, gives what shows through it).
 */
async function labelContrast(page, selector) {
  const found = await page.evaluate((sel) => {
    const button = document.querySelector(sel);
    const walker = document.createTreeWalker(button, NodeFilter.SHOW_TEXT);
    const texts = [];
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (!node.textContent.trim()) continue;
      const el = node.parentElement;
      if (getComputedStyle(el).visibility !== "visible") continue;
      const range = document.createRange();
      range.selectNodeContents(node);
      const r = range.getBoundingClientRect();
      let opacity = 1;
      for (let e = el; e; e = e.parentElement) opacity *= parseFloat(getComputedStyle(e).opacity);
      const [red, green, blue, alpha = 1] = getComputedStyle(el).color.match(/[\d.]+/g).map(Number);
      texts.push({ el, text: node.textContent.trim(), rect: [r.left, r.top, r.right, r.bottom], color: [red, green, blue], alpha, opacity });
    }
    window.__labels = texts;
    for (const t of texts) t.el.style.setProperty("color", "transparent", "important");
    const b = button.getBoundingClientRect();
    return {
      box: { x: Math.floor(b.left) - 2, y: Math.floor(b.top) - 2, width: Math.ceil(b.width) + 4, height: Math.ceil(b.height) + 4 },
      faded: texts.some((t) => t.opacity < 1),
      texts: texts.map(({ el, ...t }) => t),
    };
  }, selector);
  const clip = { ...found.box, x: Math.max(found.box.x, 0), y: Math.max(found.box.y, 0) };
  const behind = (await page.screenshot({ clip })).toString("base64");
  let outside = null;
  if (found.faded) {
    await page.evaluate((sel) => document.querySelector(sel).style.setProperty("visibility", "hidden"), selector);
    outside = (await page.screenshot({ clip })).toString("base64");
    await page.evaluate((sel) => document.querySelector(sel).style.removeProperty("visibility"), selector);
  }
  return page.evaluate(
    async ([b64, outB64, origin]) => {
      for (const t of window.__labels) t.el.style.removeProperty("color");
      const decode = async (data) => {
        const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
        const image = await createImageBitmap(new Blob([bytes], { type: "image/png" }));
        const canvas = new OffscreenCanvas(image.width, image.height);
        const context = canvas.getContext("2d");
        context.drawImage(image, 0, 0);
        return { width: image.width, height: image.height, data: context.getImageData(0, 0, image.width, image.height).data };
      };
      const back = await decode(b64);
      const out = outB64 ? await decode(outB64) : null;
      const channel = (v) => (v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
      const luminance = ([r, g, b]) => 0.2126 * channel(r / 255) + 0.7152 * channel(g / 255) + 0.0722 * channel(b / 255);
      return window.__labels.map((m) => {
        let lowest = Infinity;
        const [left, top, right, bottom] = m.rect.map((v, i) => Math.round(v - origin[i % 2]));
        for (let y = Math.max(top, 0); y < Math.min(bottom, back.height); ++y)
          for (let x = Math.max(left, 0); x < Math.min(right, back.width); ++x) {
            const i = (y * back.width + x) * 4;
            const shown = [0, 1, 2].map((c) => back.data[i + c]);
            const through = [0, 1, 2].map((c) => (out ? out.data[i + c] : 0));
            // shown = o·inside + (1 − o)·through; the text is drawn over inside, within the group.
            const o = m.opacity;
            const text = shown.map((v, c) => o * m.alpha * m.color[c] + (1 - m.alpha) * (v - (1 - o) * through[c]) + (1 - o) * through[c]);
            const [light, dark] = [luminance(text), luminance(shown)].sort((p, q) => q - p);
            lowest = Math.min(lowest, (light + 0.05) / (dark + 0.05));
          }
        return { text: m.text, contrast: Math.round(lowest * 100) / 100 };
      });
    },
    [behind, outside, [clip.x, clip.y]],
  );
}

/** Sets the button in `state` and returns what undoes it. Holding the mouse down is undone by
 * leaving the button first, so no click follows. */
async function enter(s, selector, state) {
  const { page } = s;
  const locator = page.locator(selector).first();
  await locator.scrollIntoViewIfNeeded();
  await page.mouse.move(1, 1);
  await page.evaluate(() => document.activeElement?.blur());
  if (state === "hover") await locator.hover();
  if (state === "focus") {
    await page.keyboard.press("Shift"); // a keyboard user's focus: :focus-visible
    await locator.focus();
  }
  if (state === "pressed") {
    await locator.hover();
    await page.mouse.down();
  }
  if (state === "disabled") await locator.evaluate((el) => (el.disabled = true));
  await s.animationsDone();
  return async () => {
    if (state === "pressed") {
      await page.mouse.move(1, 1);
      await page.mouse.up();
    }
    if (state === "disabled") await locator.evaluate((el) => (el.disabled = false));
  };
}

/** Leaves a screenshot of the card around the button for a person to look at. */
async function screenshotCard(page, selector, name) {
  const dir = join(artifactsDir, "buttons");
  mkdirSync(dir, { recursive: true });
  const clip = await page.locator(selector).evaluate((el) => {
    const r = el.closest(".card")?.getBoundingClientRect() ?? el.getBoundingClientRect();
    return { x: Math.max(r.left - 8, 0), y: Math.max(r.top - 8, 0), width: r.width + 16, height: r.height + 16 };
  });
  writeFileSync(join(dir, name), await page.screenshot({ clip }));
}

async function measureTheme(theme) {
  const measured = [];
  for (const scene of SCENES) {
    const script = { ...ANSWERS, ...(scene.answers ?? {}) };
    await withPage(env.browser, env.server, { script }, async (s) => {
      await s.seedStorage({ ...MIGRATED, themeMode: theme, ...(scene.storage ?? {}) });
      await s.open();
      await scene.set(s);
      await s.settle();
      for (const [kind, selector, isButton] of scene.buttons) {
        for (const state of ["rest", "hover", "focus", "pressed", ...(isButton ? ["disabled"] : [])]) {
          const undo = await enter(s, selector, state);
          if (selector === ".hero-test" && state === "hover") await screenshotCard(s.page, selector, `hovered-primary-${theme}.png`);
          const labels = await labelContrast(s.page, selector).catch((e) => {
            throw new Error(`${scene.name}, ${kind} ${state}: ${e.message}`);
          });
          for (const label of labels) measured.push({ theme, kind, state, ...label });
          await undo();
        }
      }
    });
  }
  return measured;
}

describe("button labels in every theme and state", () => {
  for (const theme of THEMES) {
    it(`${theme}: every button's label reads at 4.5:1 or more against what is drawn behind it`, async () => {
      const measured = await measureTheme(theme);
      const low = measured.filter((m) => m.contrast < 4.5);
      console.log(low.map((m) => `${m.theme} ${m.kind} ${m.state} "${m.text}": ${m.contrast}:1`).join("\n"));
      const seen = new Set(measured.map((m) => `${m.kind} ${m.state}`));
      for (const scene of SCENES)
        for (const [kind, , isButton] of scene.buttons)
          for (const state of ["rest", "hover", "focus", "pressed", ...(isButton ? ["disabled"] : [])])
            assert.ok(seen.has(`${kind} ${state}`), `a label was measured for ${kind} ${state}`);
      assert.deepEqual(low.map((m) => `${m.kind} ${m.state} "${m.text}": ${m.contrast}:1`), []);
    });
  }
});
