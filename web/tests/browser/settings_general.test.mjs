// The settings page's frame and its general tab on the built page: the rows' values, the menus
// and what choosing in them sends, the microphone list's refreshes, and the narrow layout.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { artifactsDir, browserSuite, withPage } from "./harness.mjs";
import { EVERY_ACCESS_GRANTED } from "./fake_channel.mjs";

const env = browserSuite(before, after);

const ANSWERS = {
  get_selected_microphone: { value: null },
  get_mute_system_audio_during_recording: { value: false },
  set_pill_position_type: { value: null },
  prime_pill_window: { value: null },
  set_hotkey: { value: null },
  select_model: { value: null },
  unload_formatting_model: { value: null },
  set_stt_config: { value: null },
  update_tray_info: { value: null },
  set_selected_microphone: { value: null },
  set_mute_system_audio_during_recording: { value: null },
  list_audio_devices: { value: ["USB Mic", "Webcam Mic"] },
  ...EVERY_ACCESS_GRANTED,
};
const NATIVE_NAMES = ["English", "中文", "हिन्दी", "Español", "Français", "العربية", "বাংলা", "Português", "Русский", "ਪੰਜਾਬੀ"];

async function openSettings(s, storage = {}) {
  await s.seedStorage({ pillVisibilityDefaultVersion: "auto-hide-2026-05-20", ...storage });
  await s.open();
  await s.page.click(".nav-settings");
  await s.page.waitForSelector(".settings-general");
}
const rows = (page) =>
  page.$$eval(".settings-general .settings-row", (list) =>
    list.map((r) => ({
      id: r.dataset.row,
      label: r.querySelector(".settings-row-label").textContent,
      value: r.querySelector(".settings-row-value").textContent,
    })),
  );
const valueOf = async (page, id) => (await rows(page)).find((r) => r.id === id).value;
const menu = (id) => `[data-row="${id}"] select`;
const invoked = async (s, command) => (await s.calls()).filter((c) => c.kind === "invoke" && c.cmd === command);

describe("settings frame", () => {
  it("title, four tabs with icons in order; the tab survives leaving the page", async () => {
    await withPage(env.browser, env.server, { script: ANSWERS }, async (s) => {
      await openSettings(s);
      assert.equal(await s.page.textContent(".settings .page-title"), "Settings");
      const tabs = await s.page.$$eval(".settings-tab", (list) =>
        list.map((t) => [t.textContent, t.getAttribute("aria-selected"), t.querySelectorAll("svg").length]),
      );
      assert.deepEqual(tabs, [
        ["General", "true", 1],
        ["AI & Speech Engine", "false", 1],
        ["Permissions", "false", 1],
        ["About", "false", 1],
      ]);
      assert.equal(await s.page.locator(".settings-tab-badge").count(), 0, "nothing pending, no badge");
      await s.page.click('[data-tab="engine"]');
      await s.page.click(".nav-item >> nth=0"); // home
      await s.page.click(".nav-settings");
      assert.equal(await s.page.getAttribute('[data-tab="engine"]', "aria-selected"), "true");
    });
  });

  it("list_audio_devices runs when the tab becomes general or engine and when the menu gets the focus", async () => {
    await withPage(env.browser, env.server, { script: ANSWERS }, async (s) => {
      await openSettings(s);
      await s.page.waitForFunction(() => document.querySelectorAll('[data-row="microphone"] option').length === 3);
      await s.waitForInvokes("list_audio_devices", 1);
      await s.page.click('[data-tab="engine"]');
      await s.waitForInvokes("list_audio_devices", 2);
      await s.page.click('[data-tab="permissions"]');
      await s.page.click('[data-tab="about"]');
      await s.settle();
      assert.equal((await invoked(s, "list_audio_devices")).length, 2, "permissions and about do not list devices");
      await s.page.click('[data-tab="general"]');
      await s.waitForInvokes("list_audio_devices", 3);
      await s.page.focus(menu("microphone"));
      await s.waitForInvokes("list_audio_devices", 4);
    });
  });

  it("a failed list_audio_devices is logged to the console and keeps the list", async () => {
    const script = { ...ANSWERS, list_audio_devices: [{ value: ["USB Mic"] }, { error: "PulseAudio is gone" }] };
    await withPage(env.browser, env.server, { script }, async (s) => {
      await openSettings(s);
      await s.page.waitForFunction(() => document.querySelectorAll('[data-row="microphone"] option').length === 2);
      await s.page.focus(menu("microphone"));
      await s.page.waitForFunction(() => window.__fakeChannel.commands().filter((c) => c === "list_audio_devices").length === 2);
      await s.settle();
      const options = await s.page.$$eval(`${menu("microphone")} option`, (o) => o.map((x) => x.textContent));
      assert.deepEqual(options, ["System Default", "USB Mic"]);
      assert.ok(s.consoleLines.some((l) => l.type === "error" && l.text.startsWith("list_audio_devices error:")));
    });
  });
});

describe("settings general tab", () => {
  it("the nine rows with their default values", async () => {
    await withPage(env.browser, env.server, { script: ANSWERS, colorScheme: "light" }, async (s) => {
      await openSettings(s);
      assert.deepEqual(await rows(s.page), [
        { id: "hotkey", label: "Keyboard shortcut", value: "Hold Right Ctrl and speak." },
        { id: "language", label: "App language", value: "English" },
        { id: "appearance", label: "Appearance", value: "System (Light)" },
        { id: "microphone", label: "Microphone", value: "Choose the input device used for every dictation. Current: System Default." },
        { id: "mute", label: "Mute speakers while dictating", value: "Temporarily mutes the system output while the hotkey is held so speaker audio is not recorded." },
        { id: "style", label: "Indicator style", value: "Shows status text with waveform animation" },
        { id: "visibility", label: "Indicator visibility", value: "Show only while recording, transcribing, or pasting" },
        { id: "position", label: "Indicator position", value: "Show the indicator next to the mouse cursor" },
        { id: "paste-last", label: "Paste last transcription", value: "Press Ctrl+Super+V from any app to paste the latest dictation." },
      ]);
      const caps = await s.page.$$eval('[data-row="paste-last"] .keycap', (k) => k.map((x) => x.textContent));
      assert.deepEqual(caps, ["Ctrl", "Super", "V"]);
      assert.equal(await s.page.locator('[data-row="paste-last"] select, [data-row="paste-last"] button').count(), 0);
      const languages = await s.page.$$eval(`${menu("language")} option`, (o) => o.map((x) => [x.value, x.textContent]));
      assert.deepEqual(languages.map(([, name]) => name), NATIVE_NAMES);
      assert.equal(languages[0][0], "en");
    });
  });

  it("choosing a hotkey and a language changes the page and the key caps of the value line", async () => {
    await withPage(env.browser, env.server, { script: ANSWERS }, async (s) => {
      await openSettings(s);
      await s.page.selectOption(menu("hotkey"), "Meta+Shift+Space");
      const caps = await s.page.$$eval('[data-row="hotkey"] .settings-row-value .keycap', (k) => k.map((x) => x.textContent));
      assert.deepEqual(caps, ["Super", "Shift", "Space"]);
      assert.equal(await s.page.locator('[data-row="hotkey"] .hotkey-plus').count(), 2);
      await s.page.waitForFunction(() => window.__fakeChannel.calls.some((c) => c.cmd === "set_hotkey" && c.args.hotkey === "Meta+Shift+Space"));
      await s.page.selectOption(menu("language"), "es");
      await s.page.waitForFunction(() => document.documentElement.lang === "es");
      assert.equal(await valueOf(s.page, "language"), "Español");
      assert.notEqual(await s.page.textContent(".settings .page-title"), "Settings");
    });
  });

  it("a stored hotkey outside the choices is one key cap and no menu entry is marked", async () => {
    await withPage(env.browser, env.server, { script: ANSWERS }, async (s) => {
      await openSettings(s, { hotkey: "Alt+F4" });
      const caps = await s.page.$$eval('[data-row="hotkey"] .keycap', (k) => k.map((x) => x.textContent));
      assert.deepEqual(caps, ["Alt+F4"]);
      const marked = await s.page.$eval(menu("hotkey"), (sel) => [sel.selectedIndex, [...sel.options].filter((o) => o.selected).length]);
      assert.deepEqual(marked, [-1, 0]);
    });
  });

  it('theme "system" on a dark system names the dark theme; a chosen theme is named as it is', async () => {
    await withPage(env.browser, env.server, { script: ANSWERS, colorScheme: "dark" }, async (s) => {
      await openSettings(s);
      assert.equal(await valueOf(s.page, "appearance"), "System (Dark)");
      await s.page.selectOption(menu("appearance"), "forest");
      assert.equal(await valueOf(s.page, "appearance"), "Forest Green");
      assert.equal(await s.page.evaluate(() => [document.documentElement.className, localStorage.getItem("themeMode")].join(" ")), "forest forest");
    });
  });

  it("microphones: a disconnected choice is still named; the first entry sends null", async () => {
    const script = { ...ANSWERS, get_selected_microphone: { value: "Old Headset" } };
    await withPage(env.browser, env.server, { script }, async (s) => {
      await openSettings(s);
      await s.page.waitForFunction(() => document.querySelectorAll('[data-row="microphone"] option').length === 3);
      assert.equal(await valueOf(s.page, "microphone"), "Choose the input device used for every dictation. Current: Old Headset.");
      await s.page.selectOption(menu("microphone"), "Webcam Mic");
      assert.match(await valueOf(s.page, "microphone"), /Current: Webcam Mic\.$/);
      await s.page.selectOption(menu("microphone"), "");
      assert.match(await valueOf(s.page, "microphone"), /Current: System Default\.$/);
      assert.deepEqual((await invoked(s, "set_selected_microphone")).map((c) => c.args), [{ name: "Webcam Mic" }, { name: null }]);
    });
  });

  it("the mute switch shows its state, is announced as pressed when on, and sends the opposite", async () => {
    await withPage(env.browser, env.server, { script: ANSWERS }, async (s) => {
      await openSettings(s);
      const toggle = '[data-row="mute"] .settings-toggle';
      assert.equal(await s.page.getAttribute(toggle, "aria-pressed"), "false");
      await s.page.click(toggle);
      assert.equal(await s.page.getAttribute(toggle, "aria-pressed"), "true");
      await s.animationsDone(); // past the 0.16 s slide
      const look = await s.page.$eval(toggle, (t) => {
        const knob = getComputedStyle(t.querySelector(".settings-toggle-knob"));
        const track = getComputedStyle(t);
        return [track.width, track.height, knob.width, knob.transform, knob.backgroundColor];
      });
      assert.deepEqual(look, ["40px", "22px", "16px", "matrix(1, 0, 0, 1, 18, 0)", "rgb(0, 102, 235)"]);
      await s.page.click(toggle);
      assert.deepEqual((await invoked(s, "set_mute_system_audio_during_recording")).map((c) => c.args), [{ enabled: true }, { enabled: false }]);
    });
  });

  it('style "off" disables visibility and position but keeps their values; the preview reads "Off"; the pill shows nothing', async () => {
    await withPage(env.browser, env.server, { script: ANSWERS }, async (s) => {
      await openSettings(s, { pillVisibility: "always", pillPosition: "fixed-bottom" });
      const pill = await s.context.newPage();
      await pill.goto(env.server.origin + "/index.html?view=pill");
      await pill.waitForSelector(".pill-overlay");
      await s.page.selectOption(menu("style"), "off");
      const state = await s.page.evaluate(() =>
        ["visibility", "position"].map((id) => {
          const sel = document.querySelector(`[data-row="${id}"] select`);
          return [sel.disabled, sel.value];
        }),
      );
      assert.deepEqual(state, [[true, "always"], [true, "fixed-bottom"]]);
      assert.equal(await valueOf(s.page, "style"), "No floating indicator");
      assert.equal(await s.page.textContent(".indicator-preview"), "Off");
      await pill.waitForFunction(() => !document.querySelector(".pill-root").firstElementChild);
      assert.equal(await s.page.evaluate(() => localStorage.getItem("pillVisibility")), "always");
      await s.page.selectOption(menu("style"), "badge");
      await pill.waitForSelector(".pill-badge");
      assert.deepEqual(
        await s.page.evaluate(() => ["visibility", "position"].map((id) => document.querySelector(`[data-row="${id}"] select`).disabled)),
        [false, false],
      );
      await pill.close();
    });
  });

  it("the capsules blur what lies behind them in the preview; in the pill's own window, where nothing does, they blur nothing", async () => {
    await withPage(env.browser, env.server, { script: ANSWERS }, async (s) => {
      await openSettings(s, { pillVisibility: "always" });
      const pill = await s.context.newPage();
      await pill.goto(env.server.origin + "/index.html?view=pill");
      await pill.waitForSelector(".pill-overlay");
      const blurs = { preview: [], pill: [] };
      for (const [style, capsule] of [["classic", ".pill-overlay"], ["compact", ".pill-compact"], ["badge", ".pill-badge"]]) {
        await s.page.selectOption(menu("style"), style);
        await pill.waitForSelector(capsule);
        await pill.evaluate(() => window.__forceStatus("recording"));
        const blur = (sel) => getComputedStyle(document.querySelector(sel)).backdropFilter;
        blurs.preview.push(await s.page.evaluate(blur, `.indicator-preview ${capsule}`));
        blurs.pill.push(await pill.evaluate(blur, `.pill-root ${capsule}`));
      }
      assert.deepEqual(blurs, { preview: Array(3).fill("blur(16px)"), pill: Array(3).fill("none") });
      await pill.close();
    });
  });

  it("unknown stored style, visibility and position: empty descriptions, the cursor's for the position", async () => {
    await withPage(env.browser, env.server, { script: ANSWERS }, async (s) => {
      await openSettings(s, { pillStyle: "sparkle", pillPosition: "top-left" });
      assert.equal(await valueOf(s.page, "style"), "");
      assert.equal(await valueOf(s.page, "position"), "Show the indicator next to the mouse cursor");
      assert.equal(await s.page.textContent(".indicator-preview"), "Off");
    });
  });

  it("at 760 px and less the rows stack and the menus take the full width", async () => {
    for (const [width, stacked] of [[760, true], [1000, false]]) {
      await withPage(env.browser, env.server, { script: ANSWERS, viewport: { width, height: 700 } }, async (s) => {
        await openSettings(s);
        const layout = await s.page.$eval('[data-row="language"]', (row) => {
          const sel = row.querySelector("select").getBoundingClientRect();
          const text = row.querySelector(".settings-row-text").getBoundingClientRect();
          const inner = row.getBoundingClientRect().width - 48; // 24 px padding each side
          return { direction: getComputedStyle(row).flexDirection, below: sel.top >= text.bottom, full: Math.abs(sel.width - inner) < 2 };
        });
        assert.deepEqual(layout, { direction: stacked ? "column" : "row", below: stacked, full: stacked });
      });
    }
  });
});

describe("long microphone names", () => {
  // A real controller's name (72 characters) and one twice as long and more (150).
  const REAL = "Tiger Lake-LP Smart Sound Technology Audio Controller Digital Microphone";
  const LONG = `${REAL} ${"Analog Stereo Input Through the Docking Station ".repeat(2)}Rear Jack`.slice(0, 150);
  const CODES = ["en", "zh", "hi", "es", "fr", "ar", "bn", "pt", "ru", "pa"];
  const shots = join(artifactsDir, "microphone-names");
  before(() => mkdirSync(shots, { recursive: true }));

  for (const width of [900, 760]) {
    it(`at ${width} px in every language the menu keeps its bound and cuts the name, titled in full`, async () => {
      assert.equal(REAL.length, 72);
      assert.equal(LONG.length, 150);
      for (const code of CODES) {
        const script = { ...ANSWERS, list_audio_devices: { value: [REAL, LONG] } };
        await withPage(env.browser, env.server, { script, viewport: { width, height: 620 } }, async (s) => {
          await openSettings(s, { language: code });
          await s.page.waitForFunction(() => document.querySelectorAll('[data-row="microphone"] option').length === 3);
          for (const name of [REAL, LONG]) {
            await s.page.selectOption(menu("microphone"), name);
            const m = await s.page.$eval('[data-row="microphone"]', (row) => {
              const select = row.querySelector("select");
              const box = (el) => el.getBoundingClientRect();
              return {
                menu: box(select).width,
                menuEnd: Math.max(box(select).right, document.documentElement.clientWidth - box(select).left),
                ellipsis: getComputedStyle(select).textOverflow,
                label: box(row.querySelector(".settings-row-text")).width,
                row: box(row).height,
                card: box(row).width,
                title: select.title,
                dir: getComputedStyle(select).direction,
                optionTitles: [...select.options].map((o) => o.title),
                sideways: document.scrollingElement.scrollWidth > innerWidth,
              };
            });
            const where = `${code} at ${width} px, ${name.length} characters`;
            assert.equal(m.ellipsis, "ellipsis", where);
            assert.equal(m.title, name, where);
            assert.equal(m.dir, "ltr", `${where}: an English name is cut at its end, in every language`);
            assert.deepEqual(m.optionTitles.slice(1), [REAL, LONG], where);
            assert.equal(m.sideways, false, `${where}: the document scrolls sideways`);
            assert.ok(m.menuEnd <= width, `${where}: the menu runs off the window`);
            if (width === 900) {
              assert.ok(m.menu <= 240, `${where}: the menu is ${m.menu} px wide`);
              assert.ok(m.label >= 200, `${where}: the label column is ${m.label} px wide`);
            } else {
              assert.ok(m.menu <= m.card, `${where}: the menu is wider than its row`);
            }
            assert.ok(m.row <= 240, `${where}: the row is ${m.row} px tall`);
            if (code === "en" || code === "ar") {
              await s.page.locator('[data-row="microphone"]').screenshot({ path: join(shots, `${code}-${width}-${name.length}.png`) });
            }
          }
        });
      }
    });
  }
});
