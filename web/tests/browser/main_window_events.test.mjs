// The main window's answers to the backend's events, its toasts, and backend text shown as text.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { withPage } from "./harness.mjs";
import { probeSuite } from "./probe_build.mjs";

const env = probeSuite(before, after);

const EVENTS = [
  "recording-started",
  "recording-stopped",
  "dictation-complete",
  "recording-error",
  "injection-error",
  "transcription-backgrounded",
  "selected-microphone-changed",
];
const OK = { set_last_transcription: { value: null }, update_tray_info: { value: null } };

const logs = async (s) => (await s.calls()).filter((c) => c.cmd === "frontend_log").map((c) => c.args.msg);
const sidebarStatus = (s) => s.page.evaluate(() => document.querySelector(".sidebar-status")?.textContent ?? "");
const toast = (s) =>
  s.page.evaluate(() => {
    const t = document.querySelector(".toast");
    return t && { role: t.getAttribute("role"), title: t.querySelector(".toast-title").textContent, message: t.querySelector(".toast-message").textContent, settings: Boolean(t.querySelector(".toast-open-settings")) };
  });

const listening = () =>
  window.__fakeChannel.calls.some((c) => c.cmd === "frontend_log" && c.args.msg.startsWith("all backend event listeners registered"));

async function ready(s) {
  await s.open();
  await s.page.waitForFunction(listening);
}

/** The main window on a page clock stopped from the start, moved on only until it listens. */
async function readyStopped(s) {
  await s.installStoppedClock();
  await s.open();
  await s.runUntil(listening);
}

/** Records the order in which the page's event bus first takes a listener for each event. */
function recordRegistrations(names) {
  const watched = new Set(names);
  window.__registered = [];
  const set = Map.prototype.set;
  Map.prototype.set = function (key, value) {
    if (watched.has(key)) window.__registered.push(key);
    return set.call(this, key, value);
  };
}

describe("events", () => {
  it("listeners register in the table's order; each handler sets its status, logs and toasts", async () => {
    await withPage(env.browser, env.server, { script: OK }, async (s) => {
      await s.context.addInitScript(recordRegistrations, EVENTS);
      await ready(s);
      assert.deepEqual(await s.page.evaluate(() => window.__registered), EVENTS);

      await s.emit("recording-started");
      assert.equal(await sidebarStatus(s), "Recording...");
      assert.equal(await s.page.textContent(".banner-recording .banner-text strong"), "Recording...");
      assert.equal(await s.page.textContent(".banner-recording .banner-text span"), "Speak now. Release Right Ctrl to transcribe.");
      await s.emit("recording-stopped");
      assert.equal(await sidebarStatus(s), "Transcribing...");
      await s.emit("recording-error", "speech_denied|denied by the system");
      assert.equal(await sidebarStatus(s), "");
      const denied = await toast(s);
      assert.equal(denied.title, "Recording Error");
      assert.match(denied.message, /^System speech \(PocketSphinx\) is not available\. Install the Debian package pocketsphinx-en-us/);
      assert.equal(denied.role, "alert");
      await s.emit("transcription-backgrounded");
      assert.equal(await sidebarStatus(s), "Transcribing...");
      await s.emit("injection-error", "xdotool failed");
      assert.deepEqual(await toast(s), {
        role: "alert",
        title: "Could not paste",
        message: "Your text was transcribed and saved. Press Ctrl + Super + V to paste it, or copy it from Home.",
        settings: true,
      });
      await s.emit("selected-microphone-changed", "USB Mic");
      await s.page.click(".nav-settings");
      assert.equal(await s.page.evaluate(() => window.__settings.selectedMicrophone), "USB Mic");
      await s.emit("selected-microphone-changed", null);
      assert.equal(await s.page.evaluate(() => window.__settings.selectedMicrophone), null);
      await s.settle();
      const lines = await logs(s);
      for (const line of [
        "event: recording-started",
        "event: recording-stopped",
        "event: recording-error: speech_denied|denied by the system",
        "event: transcription-backgrounded — pill dismissed, processing continues",
        "event: injection-error: xdotool failed",
        "event: selected-microphone-changed: USB Mic",
        "event: selected-microphone-changed: null",
      ]) {
        assert.ok(lines.includes(line), line);
      }
    });
  });

  it("backend error texts: known code, unknown code, no bar, leading bar, upper-case code", async () => {
    await withPage(env.browser, env.server, { script: OK }, async (s) => {
      await ready(s);
      for (const [text, shown] of [
        ["whisper_no_model|no model", "Whisper is selected but no model has been downloaded. Download or select one in Settings, or switch the engine to System speech (PocketSphinx)."],
        ["model_gone|The model went away", "The model went away"],
        ["Transcription settings are not ready yet", "Transcription settings are not ready yet"],
        ["|leading bar", "|leading bar"],
        ["Speech_denied|x", "Speech_denied|x"],
      ]) {
        await s.emit("recording-error", text);
        assert.equal((await toast(s)).message, shown);
      }
    });
  });

  it("dictation-complete: cleaned, stored and counted; empty or note-only texts store nothing", async () => {
    await withPage(env.browser, env.server, { script: OK }, async (s) => {
      await ready(s);
      await s.emit("dictation-complete", "two   words (Processed by the rules)");
      await s.page.waitForSelector(".transcript-text");
      assert.deepEqual(await s.page.locator(".transcript-text").allTextContents(), ["two words"]);
      for (const text of ["", "(Formatted by the local model)"]) {
        await s.emit("dictation-complete", text);
        assert.equal(await sidebarStatus(s), "Injecting text...");
      }
      await s.page.waitForFunction(() => !document.querySelector(".sidebar-status")?.textContent);
      const calls = (await s.calls()).filter((c) => c.cmd === "set_last_transcription").map((c) => c.args.text);
      assert.deepEqual(calls, ["two words"]);
      const stored = JSON.parse(await s.page.evaluate(() => localStorage.getItem("transcripts")));
      assert.deepEqual(stored.map((r) => [r.text, r.durationMs]), [["two words", 0]]);
      const lines = await logs(s);
      assert.ok(lines.includes("event: dictation-complete (9 chars, 0ms)"), lines.join("\n"));
      assert.ok(lines.includes("event: dictation-complete (0 chars, 0ms)"));
      assert.equal(await s.page.textContent(".stat-count"), "1");
    });
  });

  it("the idle timer: 'idle' 800 ms after the text, and never over a dictation that started meanwhile", async () => {
    await withPage(env.browser, env.server, { script: OK }, async (s) => {
      await readyStopped(s);
      await s.emit("recording-started");
      await s.page.clock.runFor(1500);
      await s.emit("dictation-complete", "first");
      await s.page.clock.runFor(799);
      assert.equal(await sidebarStatus(s), "Injecting text...");
      await s.page.clock.runFor(1);
      assert.equal(await sidebarStatus(s), "");
      const stored = JSON.parse(await s.page.evaluate(() => localStorage.getItem("transcripts")));
      assert.equal(stored[0].durationMs, 1500);

      // A dictation that starts and stops within the 800 ms keeps its status when the timer fires.
      await s.emit("dictation-complete", "second");
      await s.page.clock.runFor(300);
      await s.emit("recording-started");
      await s.page.clock.runFor(200);
      await s.emit("recording-stopped");
      await s.page.clock.runFor(1000);
      assert.equal(await sidebarStatus(s), "Transcribing...");
      assert.ok(await s.page.isVisible(".banner-busy >> text=Transcribing..."));
      await s.emit("dictation-complete", "third");
      await s.page.clock.runFor(800);
      assert.equal(await sidebarStatus(s), "");
    });
  });
});

describe("back-to-back dictations", () => {
  const stored = async (s) => JSON.parse((await s.storage()).transcripts ?? "[]").map((r) => [r.text, r.durationMs]);
  /** Moves the page clock on by each step's wait, sends its event (if any) and notes the status shown. */
  async function play(s, steps) {
    const shown = [];
    for (const [wait, event, payload = null] of steps) {
      await s.page.clock.runFor(wait);
      if (event) await s.emit(event, payload);
      shown.push(await sidebarStatus(s));
    }
    return shown;
  }
  const R = "Recording...";
  const T = "Transcribing...";
  const I = "Injecting text...";

  for (const { name, steps, records } of [
    {
      // Held 3.9 s, released (180 ms wait), pressed again 0.5 s after the release and held 5 s.
      name: "the second starts before the first's text: each keeps its duration, 'recording' until the second stops",
      steps: [
        [0, "recording-started", null, R],
        [4080, "recording-stopped", null, T],
        [320, "recording-started", null, R],
        [1100, "dictation-complete", "first dictation", R],
        [900, null, null, R],
        [3180, "recording-stopped", null, T],
        [1020, "dictation-complete", "second dictation", I],
        [799, null, null, I],
        [1, null, null, ""],
      ],
      records: [["second dictation", 6200], ["first dictation", 5500]],
    },
    {
      name: "the first's transcription fails while the second records: the second keeps its start and its status",
      steps: [
        [0, "recording-started", null, R],
        [1000, "recording-stopped", null, T],
        [500, "recording-started", null, R],
        [500, "recording-error", "whisper_no_model|no model", R],
        [900, null, null, R],
        [1100, "recording-stopped", null, T],
        [500, "dictation-complete", "second dictation", I],
        [800, null, null, ""],
      ],
      records: [["second dictation", 3000]],
    },
    {
      name: "a quick tap during the first's transcription: its empty text gives up its own start",
      steps: [
        [0, "recording-started", null, R],
        [3000, "recording-stopped", null, T],
        [300, "recording-started", null, R],
        [100, "dictation-complete", "first dictation", R],
        [100, "recording-stopped", null, T],
        [650, "dictation-complete", "", I],
        [800, null, null, ""],
        [1000, "recording-started", null, R],
        [1000, "recording-stopped", null, T],
        [500, "dictation-complete", "third dictation", I],
        [800, null, null, ""],
      ],
      records: [["third dictation", 1500], ["first dictation", 3400]],
    },
  ]) {
    it(name, async () => {
      await withPage(env.browser, env.server, { script: OK }, async (s) => {
        await readyStopped(s);
        const shown = await play(s, steps);
        assert.deepEqual(shown, steps.map((step) => step[3]));
        assert.deepEqual(await stored(s), records);
      });
    });
  }

  it("the Home test takes part: the hotkey stops a test recording, Stop ends the hotkey's recording", async () => {
    const script = { ...OK, start_dictation: { value: null }, stop_dictation: { value: "stopped in the window" } };
    await withPage(env.browser, env.server, { script }, async (s) => {
      await readyStopped(s);
      await s.page.click(".hero-test");
      await s.page.waitForSelector(".banner-recording");
      assert.deepEqual(
        await play(s, [
          [1000, "recording-stopped"],
          [1000, "recording-started"],
          [500, "dictation-complete", "tested, stopped by the hotkey"],
          [1500],
        ]),
        [T, R, R, R],
      );
      await s.page.click(".banner-stop");
      await s.page.waitForSelector(".transcript-text >> text=stopped in the window");
      assert.deepEqual(await play(s, [[0], [800]]), [I, ""]);
      assert.deepEqual(await stored(s), [["stopped in the window", 2000], ["tested, stopped by the hotkey", 2500]]);
    });
  });
});

describe("backend text is shown as text", () => {
  for (const text of ['<img src=x onerror="window.__ran=1">', "<b>x</b>"]) {
    it(`${text} shows literally in Home and in the toast`, async () => {
      await withPage(env.browser, env.server, { script: OK }, async (s) => {
        await ready(s);
        await s.emit("dictation-complete", text);
        await s.emit("recording-error", text);
        await s.page.waitForSelector(".transcript-text");
        assert.equal(await s.page.textContent(".transcript-text"), text);
        assert.equal((await toast(s)).message, text);
        await s.settle();
        const state = await s.page.evaluate(() => ({
          img: document.querySelectorAll("#root img").length,
          b: document.querySelectorAll("#root b").length,
          ran: window.__ran ?? null,
        }));
        assert.deepEqual(state, { img: 0, b: 0, ran: null });
      });
    });
  }
});

describe("toasts", () => {
  it("a second toast replaces the first and gets a full 6 s; × closes at once", async () => {
    await withPage(env.browser, env.server, { script: OK }, async (s) => {
      await readyStopped(s);
      await s.emit("recording-error", "first");
      await s.page.clock.runFor(4000);
      await s.emit("recording-error", "second");
      assert.equal(await s.page.locator(".toast").count(), 1);
      await s.page.clock.runFor(5900);
      assert.equal((await toast(s))?.message, "second");
      await s.page.clock.runFor(100);
      assert.equal(await toast(s), null);
      await s.emit("injection-error", "x");
      await s.page.click(".toast-close");
      assert.equal(await toast(s), null);
    });
  });

  it("errors are alerts, others status; Open Settings only outside settings and dictionary", async () => {
    await withPage(env.browser, env.server, { script: OK }, async (s) => {
      await s.seedStorage({ dictionary: '["API"]' });
      await ready(s);
      await s.emit("recording-error", "boom");
      assert.deepEqual(await toast(s), { role: "alert", title: "Recording Error", message: "boom", settings: true });
      await s.page.click(".toast-open-settings");
      assert.equal(await toast(s), null);
      await s.page.waitForSelector(".settings-probe");
      assert.equal(await s.page.evaluate(() => window.__settings.tab), "general");
      await s.emit("recording-error", "on settings");
      assert.equal((await toast(s)).settings, false);
      await s.page.click(".nav-item >> text=Analytics");
      assert.equal((await toast(s)).settings, true);
      await s.page.click(".nav-item >> text=Dictionary");
      assert.equal((await toast(s)).settings, false);
      // An info toast: the duplicate term.
      await s.page.fill(".dictionary-input", "api");
      await s.page.press(".dictionary-input", "Enter");
      assert.deepEqual(await toast(s), { role: "status", title: "Duplicate Term", message: '"API" is already in your dictionary.', settings: false });
      await s.page.fill(".dictionary-input", "API");
      await s.page.click(".dictionary-add");
      assert.equal((await toast(s)).message, "This term is already in your dictionary.");
      assert.equal(await s.page.inputValue(".dictionary-input"), "");
      const style = await s.page.evaluate(() => {
        const t = getComputedStyle(document.querySelector(".toast"));
        return [t.position, t.top, t.right, t.zIndex, t.maxWidth];
      });
      assert.deepEqual(style, ["fixed", "16px", "16px", "10000", "360px"]);
    });
  });
});

describe("callbacks", () => {
  it("Test records from the window: start, Stop, the text stored; failures toast and go idle", async () => {
    const script = {
      ...OK,
      start_dictation: [{ value: null }, { error: "speech_permission_required|no permission" }, { value: null }],
      stop_dictation: [{ value: "tested   text (Formatted by x)", delayMs: 100 }, { error: "audio_device_lost|gone" }],
    };
    await withPage(env.browser, env.server, { script }, async (s) => {
      await ready(s);
      await s.page.click(".hero-test");
      await s.page.waitForSelector(".banner-recording");
      assert.equal(await sidebarStatus(s), "Recording...");
      await s.page.click(".banner-stop");
      assert.equal(await sidebarStatus(s), "Transcribing...");
      await s.page.waitForSelector(".transcript-text >> text=tested text");
      await s.page.waitForFunction(() => !document.querySelector(".sidebar-status"));
      // A start the backend refuses: the coded text in the user's language, under its title.
      await s.page.click(".hero-test");
      await s.page.waitForSelector(".toast");
      assert.deepEqual(await toast(s), {
        role: "alert",
        title: "Recording Error",
        message: "System speech (PocketSphinx) needs permission before it can transcribe. Grant it under Settings > Permissions.",
        settings: true,
      });
      assert.equal(await sidebarStatus(s), "");
      await s.page.click(".hero-test");
      await s.page.waitForSelector(".banner-recording");
      await s.page.click(".banner-stop");
      await s.page.waitForFunction(() => document.querySelector(".toast-message")?.textContent.startsWith("The microphone"));
      assert.equal((await toast(s)).title, "Error");
      assert.equal(await sidebarStatus(s), "");
      const lines = await logs(s);
      assert.ok(lines.includes("test start error: speech_permission_required|no permission"));
      assert.ok(lines.includes("test stop error: audio_device_lost|gone"));
      const names = (await s.calls()).map((c) => c.cmd).filter((c) => /_dictation$/.test(c ?? ""));
      assert.deepEqual(names, ["start_dictation", "stop_dictation", "start_dictation", "start_dictation", "stop_dictation"]);
    });
  });

  it("microphone and mute: a failed microphone keeps the choice, a failed mute goes back", async () => {
    const script = {
      ...OK,
      get_selected_microphone: { value: "Desk Mic" },
      get_mute_system_audio_during_recording: { value: true },
      set_selected_microphone: { error: "no such device" },
      set_mute_system_audio_during_recording: { error: "pactl failed" },
    };
    await withPage(env.browser, env.server, { script }, async (s) => {
      await ready(s);
      await s.page.click(".nav-settings");
      const props = () => s.page.evaluate(() => [window.__settings.selectedMicrophone, window.__settings.muteSpeakers]);
      assert.deepEqual(await props(), ["Desk Mic", true]);
      await s.page.evaluate(() => window.__settings.onMicrophoneChange(null));
      await s.page.waitForSelector(".toast");
      assert.equal((await toast(s)).message, "Could not switch microphone.");
      await s.page.evaluate(() => window.__settings.onMuteChange(false));
      await s.page.waitForFunction(() => document.querySelector(".toast-message")?.textContent === "pactl failed");
      assert.deepEqual(await props(), [null, true]);
      const lines = await logs(s);
      assert.ok(lines.includes("set_selected_microphone error: no such device"));
      assert.ok(lines.includes("set_mute_system_audio_during_recording error: pactl failed"));
      const sent = (await s.calls()).filter((c) => c.cmd?.startsWith("set_selected_microphone") || c.cmd?.startsWith("set_mute"));
      assert.deepEqual(sent.map((c) => [c.cmd, c.args]), [["set_selected_microphone", { name: null }], ["set_mute_system_audio_during_recording", { enabled: false }]]);
    });
  });
});
