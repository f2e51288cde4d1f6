// The main window against the fake channel: its pushes to the backend on the first render and
// on each change, the backend's events, toasts, and text from outside shown as text. Changes go
// through the main window's own callbacks, reached through the probe build's settings page.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { withPage } from "./harness.mjs";
import { probeSuite } from "./probe_build.mjs";

const env = probeSuite(before, after);

const ANSWERS = {
  get_selected_microphone: { value: null },
  get_mute_system_audio_during_recording: { value: false },
  set_pill_position_type: { value: null },
  prime_pill_window: { value: null },
  set_hotkey: { value: null },
  select_model: { value: null },
  unload_formatting_model: { value: null },
  activate_apple_formatting: { value: null },
  get_active_formatting_model: { value: "fmt-model" },
  select_formatting_model: { value: null },
  set_stt_config: { value: null },
  update_tray_info: { value: null },
  set_last_transcription: { value: null },
};
const VOCAB_LINE = "Custom vocabulary terms must be used as canonical spelling and casing whenever the transcript refers to them: ";
const FIRST_PUSHES = [
  ["get_selected_microphone", {}],
  ["get_mute_system_audio_during_recording", {}],
  ["set_pill_position_type", { positionType: "cursor" }],
  ["prime_pill_window", {}],
  ["set_hotkey", { hotkey: "fn" }],
  ["select_model", { id: "stt-whisperkit" }],
  ["unload_formatting_model", {}],
  ["set_stt_config", { engine: "apple", language: "en", keywords: [], formattingEnabled: false, formattingPrompt: "" }],
  ["update_tray_info", { modelLabel: "System speech (PocketSphinx)", wpm: 0, dictations: 0, words: 0 }],
];

const invokes = async (s, from = 0) => (await s.calls()).slice(from).filter((c) => c.kind === "invoke");
// The permission polls run on their own clock and are no pushes.
const POLLS = ["check_accessibility", "is_fn_monitor_active", "check_mic_permission", "apple_speech_authorization_status", "apple_speech_is_available", "restart_fn_monitor"];
const pushes = async (s, from = 0) =>
  (await invokes(s, from)).filter((c) => c.cmd !== "frontend_log" && !POLLS.includes(c.cmd)).map((c) => [c.cmd, c.args]);
const logs = async (s, from = 0) => (await invokes(s, from)).filter((c) => c.cmd === "frontend_log").map((c) => c.args.msg);

/** Opens the main window and waits until it listens to the backend. */
async function ready(s, path) {
  await s.open(path);
  await s.page.waitForFunction(() =>
    window.__fakeChannel.calls.some((c) => c.cmd === "frontend_log" && c.args.msg.startsWith("all backend event listeners registered")),
  );
}

/** Opens the probe settings page, so the test can reach the main window's callbacks. */
async function settingsOpen(s) {
  await s.page.click(".nav-settings");
  await s.page.waitForFunction(() => window.__settings);
}

/** Calls settings callbacks in turn; returns the pushes they caused. */
async function change(s, ...steps) {
  const from = (await s.calls()).length;
  for (const [callback, value] of steps) {
    await s.page.evaluate(([c, v]) => window.__settings[c](v), [callback, value]);
    await s.settle();
  }
  return pushes(s, from);
}

const sttConfig = (patch = {}) => ({ engine: "apple", language: "en", keywords: [], formattingEnabled: false, formattingPrompt: "", ...patch });

describe("pushes", () => {
  it("the first render on empty storage sends exactly the table's pushes, and only once", async () => {
    await withPage(env.browser, env.server, { script: ANSWERS }, async (s) => {
      await ready(s);
      await s.settle();
      assert.deepEqual(await pushes(s), FIRST_PUSHES);
      assert.ok((await logs(s)).includes("set_stt_config: engine=apple language=en keywords=0 formatting=false prompt=0 chars"));
      // Navigating renders again but changes no input.
      await s.page.click(".nav-item >> text=Analytics");
      await s.page.click(".nav-item >> text=Home");
      await s.settle();
      assert.deepEqual(await pushes(s), FIRST_PUSHES);
    });
  });

  it("each change sends exactly the pushes of the inputs it changed, in order", async () => {
    await withPage(env.browser, env.server, { script: ANSWERS }, async (s) => {
      await ready(s);
      await settingsOpen(s);
      assert.deepEqual(await change(s, ["onHotkeyChange", "Control+Space"]), [["set_hotkey", { hotkey: "Control+Space" }]]);
      assert.deepEqual(await change(s, ["onLanguageChange", "fr"]), [["set_stt_config", sttConfig({ language: "fr" })]]);
      assert.deepEqual(await change(s, ["onPillStyleChange", "glow"]), [["prime_pill_window", {}]]);
      assert.deepEqual(await change(s, ["onPillVisibilityChange", "always"]), [["prime_pill_window", {}]]);
      assert.deepEqual(await change(s, ["onPillPositionChange", "fixed-bottom"]), [
        ["set_pill_position_type", { positionType: "fixed-bottom" }],
        ["prime_pill_window", {}],
      ]);
      // Two hotkeys in a row: both sent, in the order chosen.
      assert.deepEqual(await change(s, ["onHotkeyChange", "Meta+Shift+D"], ["onHotkeyChange", "fn"]), [
        ["set_hotkey", { hotkey: "Meta+Shift+D" }],
        ["set_hotkey", { hotkey: "fn" }],
      ]);
    });
  });

  it("engine mode, advanced options, formatting and end to end", async () => {
    await withPage(env.browser, env.server, { script: ANSWERS }, async (s) => {
      await ready(s);
      await settingsOpen(s);
      const whisper = sttConfig({ engine: "whisper" });
      assert.deepEqual(await change(s, ["onEngineModeChange", "advanced"]), [
        ["select_model", { id: "turbo-q5", automatic: true }],
        ["unload_formatting_model", {}],
        ["set_stt_config", whisper],
        ["update_tray_info", { modelLabel: "Whisper", wpm: 0, dictations: 0, words: 0 }],
      ]);
      assert.deepEqual(await change(s, ["onSttModelChange", "base"]), [["select_model", { id: "base", automatic: true }]]);
      // Formatting on in advanced mode: the active formatting model is asked for, then selected.
      const withFormatting = await change(s, ["onAdvancedOptionChange", "stt-formatting"]);
      assert.deepEqual(withFormatting.map(([c]) => c), ["get_active_formatting_model", "set_stt_config", "update_tray_info", "select_formatting_model"]);
      assert.deepEqual(withFormatting[3][1], { id: "fmt-model" });
      assert.equal(withFormatting[2][1].modelLabel, "Whisper + Formatting");
      const config = withFormatting[1][1];
      assert.equal(config.formattingEnabled, true);
      assert.ok(config.formattingPrompt.startsWith(`${VOCAB_LINE}No custom vocabulary has been added.\n\nCustom vocabulary: No custom vocabulary has been added.\n\nClean up`), config.formattingPrompt);
      assert.deepEqual(await change(s, ["onFormattingPromptChange", "Be brief."]), [
        ["set_stt_config", { ...whisper, formattingEnabled: true, formattingPrompt: `${VOCAB_LINE}No custom vocabulary has been added.\n\nBe brief.` }],
      ]);
      // End to end on: the formatter goes, the end-to-end model comes, formatting is off.
      assert.deepEqual(await change(s, ["onAdvancedOptionChange", "e2e"]), [
        ["select_model", { id: "stt-gemma-4-e2b", automatic: true }],
        ["unload_formatting_model", {}],
        ["set_stt_config", { ...whisper, formattingEnabled: false, formattingPrompt: "" }],
        ["update_tray_info", { modelLabel: "Gemma Audio", wpm: 0, dictations: 0, words: 0 }],
      ]);
      assert.deepEqual(await change(s, ["onEndToEndModelChange", "stt-gemma-4-e4b"]), [["select_model", { id: "stt-gemma-4-e4b", automatic: true }]]);
      // Back to Apple: the end-to-end switch goes off, formatting stays as it was (off).
      assert.deepEqual(await change(s, ["onEngineModeChange", "apple"]), [
        ["select_model", { id: "stt-whisperkit" }],
        ["unload_formatting_model", {}],
        ["set_stt_config", sttConfig()],
        ["update_tray_info", { modelLabel: "System speech (PocketSphinx)", wpm: 0, dictations: 0, words: 0 }],
      ]);
    });
  });

  it("formatting on in Apple mode: built-in formatting and a prompt that starts with the vocabulary", async () => {
    await withPage(env.browser, env.server, { script: ANSWERS }, async (s) => {
      await s.seedStorage({ dictionary: '["Voxtrel","API"]' });
      await ready(s);
      await settingsOpen(s);
      const sent = await change(s, ["onFormattingEnabledChange", true]);
      assert.deepEqual(sent.map(([c]) => c), ["activate_apple_formatting", "set_stt_config", "update_tray_info"]);
      assert.equal(sent[2][1].modelLabel, "System speech (PocketSphinx) + Formatting");
      const [first, second] = sent[1][1].formattingPrompt.split("\n\n");
      assert.deepEqual([first, second], [`${VOCAB_LINE}Voxtrel, API`, "Custom vocabulary: Voxtrel, API"]);
      assert.deepEqual(sent[1][1].keywords, ["Voxtrel", "API"]);
    });
  });

  it("a cleanup answer that arrives after a newer cleanup push is not acted on", async () => {
    const script = { ...ANSWERS, get_active_formatting_model: { value: "fmt-model", hold: true } };
    await withPage(env.browser, env.server, { script }, async (s) => {
      await s.seedStorage({ engine: "whisper", engineMode: "advanced" });
      await ready(s);
      await settingsOpen(s);
      await change(s, ["onFormattingEnabledChange", true], ["onFormattingEnabledChange", false]);
      await s.release("get_active_formatting_model");
      await s.settle();
      const cleanup = (await pushes(s)).map(([c]) => c).filter((c) => /formatting/.test(c));
      assert.deepEqual(cleanup, ["unload_formatting_model", "get_active_formatting_model", "unload_formatting_model"]);
    });
  });

  it("a term and a transcript send only what depends on them", async () => {
    await withPage(env.browser, env.server, { script: ANSWERS }, async (s) => {
      await ready(s);
      await s.page.click(".nav-item >> text=Dictionary");
      let from = (await s.calls()).length;
      await s.page.fill(".dictionary-input", "Kubernetes");
      await s.page.press(".dictionary-input", "Enter");
      await s.settle();
      assert.deepEqual(await pushes(s, from), [["set_stt_config", sttConfig({ keywords: ["Kubernetes"] })]]);
      from = (await s.calls()).length;
      await s.emit("dictation-complete", "hello   Kubernetes world (Processed by rules)");
      await s.settle();
      assert.deepEqual(await pushes(s, from), [
        ["set_last_transcription", { text: "hello Kubernetes world" }],
        ["update_tray_info", { modelLabel: "System speech (PocketSphinx)", wpm: 0, dictations: 1, words: 3 }],
      ]);
      assert.equal(await s.page.textContent(".dictionary-usage"), "1x");
    });
  });

  it("every push's failure is logged with its own text, and the page carries on", async () => {
    const fail = (cmd) => ({ error: `Command ${cmd} is not available in this build` });
    const script = Object.fromEntries(Object.keys(ANSWERS).map((cmd) => [cmd, fail(cmd)]));
    await withPage(env.browser, env.server, { script }, async (s) => {
      await ready(s);
      await s.settle();
      const na = (cmd) => `Command ${cmd} is not available in this build`;
      const firstLogs = await logs(s);
      for (const line of [
        `get_selected_microphone error: ${na("get_selected_microphone")}`,
        `get_mute_system_audio_during_recording error: ${na("get_mute_system_audio_during_recording")}`,
        `set_pill_position_type error: ${na("set_pill_position_type")}`,
        `prime_pill_window error: ${na("prime_pill_window")}`,
        `set_hotkey error: ${na("set_hotkey")}`,
        `Failed to release the resident local speech model: ${na("select_model")}`,
        `Failed to release the resident formatting model: ${na("unload_formatting_model")}`,
        `set_stt_config error: ${na("set_stt_config")}`,
      ]) {
        assert.ok(firstLogs.includes(line), `${line}\n${firstLogs.join("\n")}`);
      }
      await settingsOpen(s);
      let from = (await s.calls()).length;
      await change(s, ["onFormattingEnabledChange", true]);
      assert.ok((await logs(s, from)).includes(`Failed to enable Apple built-in formatting: ${na("activate_apple_formatting")}`));
      from = (await s.calls()).length;
      await change(s, ["onEngineModeChange", "advanced"]);
      const advancedLogs = await logs(s, from);
      assert.ok(advancedLogs.includes(`Failed to select STT model turbo-q5: ${na("select_model")}`), advancedLogs.join("\n"));
      assert.ok(advancedLogs.includes(`get_active_formatting_model error: ${na("get_active_formatting_model")}`), advancedLogs.join("\n"));
      assert.equal(await s.page.locator(".toast").count(), 0); // background pushes only log
      from = (await s.calls()).length;
      await change(s, ["onAdvancedOptionChange", "e2e"]);
      assert.ok((await logs(s, from)).includes(`Failed to select End-to-End model stt-gemma-4-e2b: ${na("select_model")}`));
      // The end-to-end selection is the user's choice: it also shows a toast.
      assert.equal(await s.page.textContent(".toast-message"), na("select_model"));
      assert.equal(await s.page.textContent(".toast-title"), "Error");
      await s.emit("dictation-complete", "still works");
      await s.page.click(".nav-item >> text=Home");
      await s.page.waitForSelector(".transcript-text >> text=still works");
      assert.ok((await logs(s)).includes(`set_last_transcription error: ${na("set_last_transcription")}`));
    });
  });

  it("a failed selection of the stored formatting model is logged with the fallback note", async () => {
    const script = { ...ANSWERS, select_formatting_model: { error: "Model not downloaded" } };
    await withPage(env.browser, env.server, { script }, async (s) => {
      await s.seedStorage({ engine: "whisper", engineMode: "advanced", formattingEnabled: "true", formattingOptInVersion: "formatting-opt-in-2026-06-05" });
      await ready(s);
      await s.settle();
      assert.ok(
        (await logs(s)).includes(
          "Auto-load formatting model failed: Model not downloaded — keeping formatting preference enabled; output will stay raw until a local formatting model is available",
        ),
      );
    });
  });
});

describe("permission polls", () => {
  it("a poll that finds what the last one found does not draw the window again; a change does", async () => {
    const granted = { check_accessibility: { value: true }, is_fn_monitor_active: { value: true } };
    const microphone = [{ value: "authorized" }, { value: "authorized" }, { value: "authorized" }, { value: "denied" }];
    await withPage(env.browser, env.server, { script: { ...ANSWERS, ...granted, check_mic_permission: microphone } }, async (s) => {
      await s.installStoppedClock();
      await s.open();
      await s.page.click(".nav-settings");
      const settled = () => window.__settings?.permissions?.microphone === "authorized";
      await s.runUntil(settled);
      const polled = async () => (await s.calls()).filter((c) => c.cmd === "check_mic_permission").length;
      assert.equal(await polled(), 1);
      const renders = () => s.page.evaluate(() => window.__settingsRenders);
      const drawn = await renders();

      await s.page.clock.runFor(10000); // the second and third polls, answered as the first
      await s.runUntil(() => window.__fakeChannel.calls.filter((c) => c.cmd === "check_mic_permission").length === 3);
      assert.equal(await renders(), drawn);

      await s.page.clock.runFor(5000); // the fourth finds the microphone denied
      await s.runUntil(() => window.__settings.permissions.microphone === "denied");
      assert.ok((await renders()) > drawn);
    });
  });
});
