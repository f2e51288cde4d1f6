// The pill window's view on the built page: its states, timers, script call, log lines and the
// settings it follows from the main window's storage (two pages of one browser context).
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { browserSuite, withPage } from "./harness.mjs";

const env = browserSuite(before, after);
const PILL = "/index.html?view=pill";
const MIGRATED = { pillVisibilityDefaultVersion: "auto-hide-2026-05-20" };

/**
 * Opens the pill on a page clock stopped from the start, moved on only until its listeners are
 * registered: from then on only runFor moves time.
 */
async function openPill(s, storage = {}) {
  await s.installStoppedClock(Date.parse("2026-03-01T09:00:00Z"));
  await s.seedStorage({ ...MIGRATED, ...storage });
  await s.open(PILL);
  await s.runUntil(() => window.__fakeChannel.calls.some((c) => c.args?.msg?.startsWith("[PILL] PillApp mounted")));
}

/** What the pill draws: the indicator's classes, its text and its bars; null when nothing. */
const drawn = (page) =>
  page.evaluate(() => {
    const el = document.querySelector(".pill-root")?.firstElementChild;
    if (!el) return null;
    return {
      cls: el.className,
      text: el.textContent,
      bars: el.querySelectorAll(".pill-bar, .compact-bar, .wave-bar").length,
    };
  });
const forceStatus = (page, status) => page.evaluate((st) => window.__forceStatus(st), status);
const pillLogs = async (s) =>
  (await s.calls()).filter((c) => c.kind === "invoke").map((c) => [c.cmd, c.args.msg]);

describe("pill view: states", () => {
  it("walks one dictation: recording, live text, transcribing, injecting, idle after exactly 800 ms", async () => {
    await withPage(env.browser, env.server, {}, async (s) => {
      await openPill(s);
      assert.equal(await drawn(s.page), null, "auto visibility: nothing while idle");
      await s.emit("recording-started");
      assert.deepEqual(await drawn(s.page), { cls: "pill-overlay active", text: "Listening...", bars: 5 });
      await s.emit("live-transcript", "hello wor");
      assert.equal((await drawn(s.page)).text, "hello wor");
      await s.emit("recording-stopped");
      assert.deepEqual(await drawn(s.page), { cls: "pill-overlay active", text: "hello wor", bars: 0 });
      assert.equal(await s.page.locator(".pill-dot.transcribing").count(), 1);
      await s.emit("dictation-complete", "hello world");
      assert.deepEqual(await drawn(s.page), { cls: "pill-overlay active", text: "Done", bars: 0 });
      assert.equal(await s.page.locator(".pill-dot.injecting").count(), 1);
      await s.page.clock.runFor(799);
      assert.equal((await drawn(s.page)).text, "Done");
      await s.page.clock.runFor(1);
      assert.equal(await drawn(s.page), null);
    });
  });

  it("an empty transcript still goes injecting; a transcript while recording is ignored", async () => {
    await withPage(env.browser, env.server, {}, async (s) => {
      await openPill(s);
      await s.emit("recording-stopped");
      await s.emit("dictation-complete", null);
      assert.equal((await drawn(s.page)).text, "Done");
      await s.emit("recording-started");
      await s.emit("dictation-complete", "late text");
      await s.page.clock.runFor(900);
      assert.deepEqual(await drawn(s.page), { cls: "pill-overlay active", text: "Listening...", bars: 5 });
    });
  });

  const errors = [
    ["gemma_not_loaded|Gemma runtime is not running", "No model"],
    ["Model not downloaded yet", "No model"],
    ["whisper_no_model|No whisper model", "No model"],
    ["speech_denied|Speech recognition permission denied", "Error"],
    ["Microphone vanished", "Error"],
  ];
  for (const [text, label] of errors) {
    it(`recording-error "${text}" shows "${label}" and ends at exactly 2000 ms`, async () => {
      await withPage(env.browser, env.server, {}, async (s) => {
        await openPill(s);
        await s.emit("recording-error", text);
        assert.deepEqual(await drawn(s.page), { cls: "pill-overlay active failed", text: label, bars: 0 });
        await s.page.clock.runFor(1999);
        assert.equal((await drawn(s.page)).text, label);
        await s.page.clock.runFor(1);
        assert.equal(await drawn(s.page), null);
      });
    });
  }

  it("a recording that starts less than 2 s after an error stays recording when the error timer fires", async () => {
    await withPage(env.browser, env.server, {}, async (s) => {
      await openPill(s);
      await s.emit("recording-error", "audio_device_lost|Microphone disconnected");
      await s.page.clock.runFor(1200);
      await s.emit("recording-started");
      await s.page.clock.runFor(1000);
      assert.equal((await drawn(s.page)).text, "Listening...");
    });
  });

  it("a dictation already transcribing when an earlier error's timer fires keeps its pill", async () => {
    await withPage(env.browser, env.server, {}, async (s) => {
      await openPill(s);
      await s.emit("recording-error", "Microphone vanished");
      await s.page.clock.runFor(500);
      await s.emit("recording-started");
      await s.page.clock.runFor(500);
      await s.emit("recording-stopped");
      await s.page.clock.runFor(1500); // the error timer's 2000 ms have passed
      assert.equal((await drawn(s.page)).text, "Transcribing...");
      // ...and so does one whose text is being pasted when an older "injecting" timer fires.
      await s.emit("dictation-complete", "first");
      await s.page.clock.runFor(400);
      await s.emit("recording-started");
      await s.emit("recording-stopped");
      await s.page.clock.runFor(600);
      assert.equal((await drawn(s.page)).text, "Transcribing...");
      await s.emit("dictation-complete", "second");
      await s.page.clock.runFor(800);
      assert.equal(await drawn(s.page), null);
    });
  });

  it("transcription-backgrounded dismisses the pill at once", async () => {
    await withPage(env.browser, env.server, {}, async (s) => {
      await openPill(s);
      await s.emit("recording-stopped");
      await s.emit("transcription-backgrounded");
      assert.equal(await drawn(s.page), null);
    });
  });

  for (const order of ["script first", "event first"]) {
    it(`__forceStatus and recording-started in either order: recording (${order})`, async () => {
      await withPage(env.browser, env.server, {}, async (s) => {
        await openPill(s);
        await s.emit("live-transcript", "stale");
        if (order === "script first") {
          await forceStatus(s.page, "recording");
          assert.equal((await drawn(s.page)).text, "Listening...");
          await s.emit("recording-started");
        } else {
          await s.emit("recording-started");
          await s.emit("live-transcript", "new words");
          await forceStatus(s.page, "recording");
        }
        assert.deepEqual(await drawn(s.page), { cls: "pill-overlay active", text: "Listening...", bars: 5 });
      });
    });
  }

  it("__forceStatus with another status sets it and keeps the label", async () => {
    await withPage(env.browser, env.server, {}, async (s) => {
      await openPill(s);
      await s.emit("live-transcript", "kept");
      await forceStatus(s.page, "transcribing");
      assert.equal((await drawn(s.page)).text, "kept");
      await forceStatus(s.page, "idle");
      assert.equal(await drawn(s.page), null);
    });
  });

  it("logs every line through frontend_log with the [PILL] prefix and invokes nothing else", async () => {
    await withPage(env.browser, env.server, {}, async (s) => {
      await openPill(s, { pillStyle: "wave" });
      await forceStatus(s.page, "recording");
      await s.emit("recording-started");
      await s.emit("live-transcript", "not logged");
      await s.emit("recording-stopped");
      await s.emit("dictation-complete", "héllo");
      await s.emit("recording-error", "Model not downloaded yet");
      await s.emit("transcription-backgrounded");
      await s.page.clock.runFor(3000);
      const msg = (text) => ["frontend_log", `[PILL] ${text}`];
      assert.deepEqual(await pillLogs(s), [
        msg("PillApp mounted, style=wave"),
        msg("__forceStatus called: recording"),
        msg("event: recording-started → status=recording"),
        msg("event: recording-stopped → status=transcribing"),
        msg("event: dictation-complete (5 chars)"),
        msg("event: recording-error: Model not downloaded yet"),
        msg("event: transcription-backgrounded → dismissing pill"),
      ]);
      // It wrote nothing but the visibility migration (already done here).
      assert.deepEqual(await s.storage(), { ...MIGRATED, pillStyle: "wave" });
    });
  });
});

describe("pill view: styles and visibility", () => {
  it('style "off" draws nothing, even while recording with visibility "always"', async () => {
    await withPage(env.browser, env.server, {}, async (s) => {
      await openPill(s, { pillStyle: "off", pillVisibility: "always" });
      assert.equal(await drawn(s.page), null);
      await s.emit("recording-started");
      assert.equal(await drawn(s.page), null);
    });
  });

  it('visibility "always", style "badge", idle: the dimmed badge with its mark and "Ready"', async () => {
    await withPage(env.browser, env.server, {}, async (s) => {
      await openPill(s, { pillStyle: "badge", pillVisibility: "always" });
      assert.deepEqual(await drawn(s.page), { cls: "pill-badge", text: "vxReady", bars: 0 });
      await s.page.clock.runFor(500);
      await s.animationsDone(); // past the 0.3 s transitions, which the page clock does not drive
      const look = await s.page.evaluate(() => {
        const st = getComputedStyle(document.querySelector(".pill-badge"));
        return [st.opacity, st.transform];
      });
      assert.deepEqual(look, ["0.42", "matrix(0.94, 0, 0, 0.94, 0, 0)"]);
    });
  });

  it("an unknown style draws nothing; a missing or empty style is classic", async () => {
    await withPage(env.browser, env.server, {}, async (s) => {
      await openPill(s, { pillStyle: "sparkle", pillVisibility: "always" });
      assert.equal(await drawn(s.page), null);
    });
    await withPage(env.browser, env.server, {}, async (s) => {
      await openPill(s, { pillStyle: "", pillVisibility: "always" });
      assert.deepEqual(await drawn(s.page), { cls: "pill-overlay", text: "Voxtrel", bars: 0 });
    });
  });

  const table = {
    glow: ["pill-glow idle", "pill-glow recording", "pill-glow transcribing", "pill-glow injecting", "pill-glow error"],
    compact: ["pill-compact", "pill-compact open", "pill-compact open", "pill-compact open", "pill-compact open failed"],
    wave: ["pill-wave idle", "pill-wave recording active", "pill-wave transcribing active", "pill-wave injecting active", "pill-wave error active"],
    badge: ["pill-badge", "pill-badge active", "pill-badge active", "pill-badge active", "pill-badge active failed"],
  };
  const texts = {
    glow: ["", "", "", "", ""],
    compact: ["", "Listening...", "Transcribing...", "Done", "Error"],
    wave: ["", "", "", "", ""],
    badge: ["vxReady", "vxRecording", "vxThinking", "vxPasted", "vxNeeds attention"],
  };
  const bars = { glow: [0, 0, 0, 0, 0], compact: [0, 5, 0, 0, 0], wave: [6, 6, 6, 6, 6], badge: [0, 0, 0, 0, 0] };
  for (const style of Object.keys(table)) {
    it(`${style}: the state table's five looks`, async () => {
      await withPage(env.browser, env.server, {}, async (s) => {
        await openPill(s, { pillStyle: style, pillVisibility: "always" });
        const seen = [];
        for (const status of ["idle", "recording", "transcribing", "injecting", "error"]) {
          await forceStatus(s.page, status);
          seen.push(await drawn(s.page));
        }
        assert.deepEqual(
          seen,
          table[style].map((cls, i) => ({ cls, text: texts[style][i], bars: bars[style][i] })),
        );
      });
    });
  }

  it("the state colours: green recording, blue transcribing, violet done, rose error", async () => {
    await withPage(env.browser, env.server, {}, async (s) => {
      await openPill(s, { pillStyle: "glow", pillVisibility: "always" });
      const colours = [];
      for (const status of ["recording", "transcribing", "injecting", "error"]) {
        await forceStatus(s.page, status);
        colours.push(await s.page.evaluate(() => getComputedStyle(document.querySelector(".pill-glow")).backgroundColor));
      }
      assert.deepEqual(colours, ["rgb(74, 222, 128)", "rgb(77, 148, 255)", "rgb(177, 151, 252)", "rgb(244, 63, 94)"]);
    });
  });
});

describe("pill view: following the main window", () => {
  /** The main window and the pill as two pages of one context: one storage, real events. */
  async function twoWindows(s, storage = {}) {
    await openPill(s, storage);
    const main = await s.context.newPage();
    await main.goto(env.server.origin + "/blank");
    return main;
  }
  const set = (page, key, value) =>
    page.evaluate(([k, v]) => (v === null ? localStorage.removeItem(k) : localStorage.setItem(k, v)), [key, value]);
  const rootOf = (page) =>
    page.evaluate(() => ({
      cls: [...document.documentElement.classList].filter((c) => c !== "pill-view").join(" "),
      lang: document.documentElement.lang,
      dir: document.documentElement.dir,
    }));

  it("style, visibility, theme and language changes in the main window reach the pill at once", async () => {
    await withPage(env.browser, env.server, {}, async (s) => {
      const main = await twoWindows(s, { themeMode: "light" });
      await set(main, "pillVisibility", "always");
      await s.page.waitForFunction(() => document.querySelector(".pill-overlay"));
      await set(main, "pillStyle", "badge");
      await s.page.waitForFunction(() => document.querySelector(".pill-badge"));
      await set(main, "pillStyle", ""); // an emptied value is no style
      await set(main, "themeMode", "neon");
      await s.page.waitForFunction(() => document.documentElement.classList.contains("neon"));
      await set(main, "language", "ar");
      await s.page.waitForFunction(() => document.documentElement.dir === "rtl");
      assert.deepEqual(await rootOf(s.page), { cls: "neon", lang: "ar", dir: "rtl" });
      assert.equal(await s.page.locator(".pill-badge").count(), 1);
      await set(main, "language", null); // removed: English
      await s.page.waitForFunction(() => document.documentElement.lang === "en");
      await set(main, "pillVisibility", "auto");
      await s.page.waitForFunction(() => !document.querySelector(".pill-badge"));
      await main.close();
    });
  });

  it("a theme of system, or an invalid one, follows the system scheme; the pill follows its changes", async () => {
    await withPage(env.browser, env.server, { colorScheme: "light" }, async (s) => {
      const main = await twoWindows(s, { themeMode: "forest" });
      assert.equal((await rootOf(s.page)).cls, "forest");
      await set(main, "themeMode", "Sepia");
      await s.page.waitForFunction(() => document.documentElement.classList.contains("light"));
      await s.page.emulateMedia({ colorScheme: "dark" });
      await s.page.waitForFunction(() => document.documentElement.classList.contains("dark"));
      await set(main, "themeMode", "midnight");
      await s.page.waitForFunction(() => document.documentElement.classList.contains("midnight"));
      await s.page.emulateMedia({ colorScheme: "light" }); // a chosen theme stays
      assert.equal((await rootOf(s.page)).cls, "midnight");
      await main.close();
    });
  });

  it("values written without a notification are taken over by the 1000 ms poll", async () => {
    await withPage(env.browser, env.server, {}, async (s) => {
      await openPill(s);
      // Written by the pill page itself: storage notifies only the other pages.
      await set(s.page, "pillVisibility", "always");
      await set(s.page, "pillStyle", "wave");
      await set(s.page, "themeMode", "neon");
      await set(s.page, "language", "es");
      assert.equal(await drawn(s.page), null);
      await s.page.clock.runFor(1000);
      assert.equal((await drawn(s.page)).cls, "pill-wave idle");
      assert.deepEqual(await rootOf(s.page), { cls: "neon", lang: "es", dir: "ltr" });
      await forceStatus(s.page, "recording");
      await set(s.page, "pillStyle", "classic");
      await s.page.clock.runFor(1000);
      const spanish = await s.page.evaluate(() => document.querySelector(".pill-label").textContent);
      assert.notEqual(spanish, "Listening...", "the strings follow the stored language");
    });
  });
});

describe("pill view: the drawn box for desktops without compositing", () => {
  it("reports the indicator's box when the shell uses it, and nothing while nothing is drawn", async () => {
    await withPage(env.browser, env.server, { script: { $shapeUsed: true }, viewport: { width: 480, height: 52 } }, async (s) => {
      await s.seedStorage(MIGRATED);
      await s.open(PILL);
      const shapes = () => s.calls().then((c) => c.filter((m) => m.kind === "window").map((m) => m.boxes));
      await s.page.waitForFunction(() => window.__fakeChannel.calls.some((c) => c.kind === "window"));
      assert.deepEqual(await shapes(), [[]]);
      await s.emit("recording-started");
      await s.animationsDone(); // the 0.3 s transition, sampled frame by frame
      await s.settle();
      const box = await s.page.evaluate(() => {
        const r = document.querySelector(".pill-overlay").getBoundingClientRect();
        return { x: Math.floor(r.left), y: Math.floor(r.top), right: Math.ceil(r.right), bottom: Math.ceil(r.bottom) };
      });
      const last = (await shapes()).at(-1);
      assert.deepEqual(last, [
        { x: box.x, y: box.y, width: box.right - box.x, height: box.bottom - box.y, radius: Math.round((box.bottom - box.y) / 2) },
      ]);
      assert.ok(box.x > 100 && box.right < 380, "the capsule is centred, far narrower than the window");
    });
  });

  it("sends the box again when a late web font changes the capsule's width", async () => {
    await withPage(env.browser, env.server, { script: { $shapeUsed: true }, viewport: { width: 480, height: 52 } }, async (s) => {
      // The label's font file is fetched only once "Listening..." shows; hold it until the
      // capsule has come to rest in the fallback font.
      let release;
      const held = new Promise((ok) => (release = ok));
      await s.page.route("**/*.woff2", async (route) => {
        await held;
        await route.continue();
      });
      await s.seedStorage(MIGRATED);
      await s.open(PILL);
      await s.page.waitForFunction(() => window.__fakeChannel.calls.some((c) => c.kind === "window"));
      await s.emit("recording-started");
      await s.page.waitForFunction(() => document.querySelector(".pill-overlay.active"));
      await s.animationsDone();
      // The bars start their loops one after another, and each start is measured: the font
      // arrives after the last one.
      await s.page.waitForFunction(() =>
        document.getAnimations().every((a) => a.currentTime > a.effect.getTiming().delay),
      );
      await s.settle();
      const overlayBox = () =>
        s.page.evaluate(() => {
          const r = document.querySelector(".pill-overlay").getBoundingClientRect();
          const x = Math.floor(r.left);
          const y = Math.floor(r.top);
          return [{ x, y, width: Math.ceil(r.right) - x, height: Math.ceil(r.bottom) - y, radius: Math.round((Math.ceil(r.bottom) - y) / 2) }];
        });
      const lastShape = async () => (await s.calls()).filter((m) => m.kind === "window").at(-1).boxes;
      const fallback = await overlayBox();
      assert.deepEqual(await lastShape(), fallback);
      release();
      await s.page.waitForFunction(() => document.fonts.status === "loaded" && [...document.fonts].some((f) => f.status === "loaded"));
      await s.settle();
      const swapped = await overlayBox();
      assert.notEqual(swapped[0].width, fallback[0].width, "the web font is drawn narrower or wider than the fallback");
      assert.deepEqual(await lastShape(), swapped);
    });
  });

  it("sends nothing more once the shell says the desktop is composited", async () => {
    await withPage(env.browser, env.server, { script: { $shapeUsed: false } }, async (s) => {
      await s.seedStorage(MIGRATED);
      await s.open(PILL);
      await s.page.waitForFunction(() => window.__fakeChannel.calls.some((c) => c.kind === "window"));
      await s.emit("recording-started");
      await s.settle();
      const count = (await s.calls()).filter((m) => m.kind === "window").length;
      assert.equal(count, 1);
    });
  });
});

describe("pill view: hidden window", () => {
  it("every looping animation pauses while the root says the window is hidden, and goes on after", async () => {
    await withPage(env.browser, env.server, {}, async (s) => {
      await openPill(s, { pillStyle: "wave" });
      await s.emit("recording-started");
      const states = () =>
        s.page.evaluate(() => document.getAnimations().map((a) => a.playState).sort().join(","));
      const running = "running,running,running,running,running,running";
      assert.equal(await states(), running, "six bars loop while shown");
      await s.page.evaluate(() => document.documentElement.classList.add("view-hidden"));
      assert.equal(await states(), "paused,paused,paused,paused,paused,paused");
      await s.page.evaluate(() => document.documentElement.classList.remove("view-hidden"));
      assert.equal(await states(), running);
    });
  });
});

// What a desktop without a compositing manager shows of the window: each pixel's colour times its
// alpha, over black. A label's colour there is worked out from its computed colour and the opacity
// of its ancestors over the pixels behind it (a screenshot with the label's text made transparent),
// and its contrast is the lowest against any of those pixels.
async function labelContrasts(page) {
  const png = await page.evaluate(() => {
    const labels = [...document.querySelectorAll(".pill-idle-label, .pill-label, .compact-label, .pill-badge-text, .pill-badge-mark")];
    window.__measured = labels.map((el) => {
      let opacity = 1;
      for (let e = el; e; e = e.parentElement) opacity *= parseFloat(getComputedStyle(e).opacity);
      const r = el.getBoundingClientRect();
      const [red, green, blue, alpha = 1] = getComputedStyle(el).color.match(/[\d.]+/g).map(Number);
      return { name: el.className, text: el.textContent, rect: [r.left, r.top, r.right, r.bottom], color: [red, green, blue], alpha, opacity };
    });
    for (const el of labels) el.style.color = "transparent";
    return labels.length;
  });
  if (png === 0) return [];
  const behind = (await page.screenshot({ omitBackground: true })).toString("base64");
  return page.evaluate(async (b64) => {
    for (const el of document.querySelectorAll("[style]")) el.style.color = "";
    const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const image = await createImageBitmap(new Blob([bytes], { type: "image/png" }));
    const canvas = new OffscreenCanvas(image.width, image.height);
    const context = canvas.getContext("2d");
    context.drawImage(image, 0, 0);
    const pixels = context.getImageData(0, 0, image.width, image.height).data;
    const channel = (v) => (v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
    const luminance = ([r, g, b]) => 0.2126 * channel(r / 255) + 0.7152 * channel(g / 255) + 0.0722 * channel(b / 255);
    return window.__measured.map((m) => {
      let lowest = Infinity;
      const [left, top, right, bottom] = m.rect.map(Math.round);
      for (let y = Math.max(top, 0); y < Math.min(bottom, image.height); ++y)
        for (let x = Math.max(left, 0); x < Math.min(right, image.width); ++x) {
          const i = (y * image.width + x) * 4;
          const back = [0, 1, 2].map((c) => (pixels[i + c] * pixels[i + 3]) / 255);
          const text = back.map((b, c) => m.opacity * m.alpha * m.color[c] + (1 - m.alpha) * b);
          const [light, dark] = [luminance(text), luminance(back)].sort((p, q) => q - p);
          lowest = Math.min(lowest, (light + 0.05) / (dark + 0.05));
        }
      return { name: m.name, text: m.text, contrast: Math.round(lowest * 100) / 100 };
    });
  }, behind);
}

describe("pill view: labels on a desktop that cannot blend the window", () => {
  it("every label of every style and state reads at 4.5:1 or more against what is shown", async () => {
    const measured = [];
    for (const style of ["classic", "glow", "compact", "wave", "badge"]) {
      await withPage(env.browser, env.server, { script: { $shapeUsed: true }, viewport: { width: 480, height: 52 } }, async (s) => {
        await s.seedStorage({ ...MIGRATED, pillVisibility: "always", pillStyle: style });
        await s.open(PILL);
        await s.page.waitForFunction(() => document.querySelector(".pill-root.unblended"));
        for (const status of ["idle", "recording", "transcribing", "injecting", "error"]) {
          await forceStatus(s.page, status);
          await s.animationsDone();
          for (const label of await labelContrasts(s.page)) measured.push({ style, status, ...label });
        }
      });
    }
    console.log(measured.map((m) => `${m.style} ${m.status} ${m.name} "${m.text}": ${m.contrast}:1`).join("\n"));
    const styles = new Set(measured.map((m) => `${m.style} ${m.status}`));
    for (const shown of ["classic idle", "badge idle", "classic error", "compact recording", "badge injecting"])
      assert.ok(styles.has(shown), `a label was measured for ${shown}`);
    for (const m of measured) assert.ok(m.contrast >= 4.5, `${m.style} ${m.status} "${m.text}": ${m.contrast}:1`);
  });

  it("with a compositing manager the idle looks stay as they are", async () => {
    await withPage(env.browser, env.server, { script: { $shapeUsed: false }, viewport: { width: 480, height: 52 } }, async (s) => {
      await s.seedStorage({ ...MIGRATED, pillVisibility: "always", pillStyle: "classic" });
      await s.open(PILL);
      await s.page.waitForFunction(() => window.__fakeChannel.calls.some((c) => c.kind === "window"));
      await s.settle();
      await s.animationsDone();
      const look = () =>
        s.page.evaluate(() => ({
          root: document.querySelector(".pill-root").className,
          opacity: getComputedStyle(document.querySelector(".pill-overlay")).opacity,
          label: getComputedStyle(document.querySelector(".pill-idle-label")).color,
        }));
      assert.deepEqual(await look(), { root: "pill-root", opacity: "0.35", label: "rgba(255, 255, 255, 0.5)" });
      // Compositing that stops later leaves the window unblended: the idle look changes with it.
      await s.page.evaluate(() => {
        window.__fakeChannel.setShapeUsed(true);
        window.__voxtrelWindow.composited(false);
      });
      await s.page.waitForFunction(() => document.querySelector(".pill-root.unblended"));
      await s.animationsDone();
      assert.deepEqual(await look(), { root: "pill-root unblended", opacity: "1", label: "rgb(140, 140, 140)" });
    });
  });
});
