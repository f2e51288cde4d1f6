import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { browserSuite, withPage } from "./harness.mjs";

const env = browserSuite(before, after);

const DEFAULT_PROMPT =
  "Custom vocabulary: {{customVocabulary}}\n\nClean up dictated text without changing the meaning. Add punctuation and paragraph breaks where helpful. If the text sounds like an email, format it like a clear email. If I list items, use bullet points or a numbered list when appropriate. Remove filler words only when clearly accidental. Correct and format technical terms, names, and jargon to match the exact spelling and casing provided in the Custom Vocabulary list. Preserve names, technical terms, numbers, and my voice.";
const LEGACY_PROMPT =
  "Clean up dictated text without changing the meaning. Add punctuation and paragraph breaks where helpful. If the text sounds like an email, format it like a clear email. If I list items, use bullet points or a numbered list when appropriate. Remove filler words only when clearly accidental. Preserve names, technical terms, numbers, and my voice.";

const FIRST_START = {
  dictionary: "[]",
  endToEndEnabled: "false",
  endToEndOptInVersion: "end-to-end-opt-in-2026-06-05",
  engine: "apple",
  engineMode: "apple",
  formattingEnabled: "false",
  formattingOptInVersion: "formatting-opt-in-2026-06-05",
  formattingPrompt: DEFAULT_PROMPT,
  formattingPromptDefaultVersion: "custom-vocab-instructions-2026-05-21-v2",
  hasLaunchedBefore: "1",
  hotkey: "fn",
  language: "en",
  lastSelectedEndToEndModelId: "stt-gemma-4-e2b",
  lastSelectedSTTModelId: "turbo-q5",
  pillPosition: "cursor",
  pillStyle: "classic",
  pillVisibility: "auto",
  pillVisibilityDefaultVersion: "auto-hide-2026-05-20",
  transcripts: "[]",
};

const record = (id, text, extra = {}) => ({ id, text, timestamp: "2026-03-01T09:00:00.000Z", durationMs: 1000, ...extra });

describe("settings store in the browser", () => {
  it("empty storage: the first render writes every setting's default, and the theme is left alone", async () => {
    await withPage(env.browser, env.server, {}, async (s) => {
      await s.open();
      await s.page.waitForFunction(() => localStorage.getItem("transcripts") !== null);
      assert.deepEqual(await s.storage(), FIRST_START);
      assert.equal(await s.page.textContent(".page-title"), "Welcome to Voxtrel");
      await s.page.reload();
      await s.page.waitForSelector(".main-window");
      assert.equal(await s.page.textContent(".page-title"), "Welcome back");
      assert.deepEqual(await s.storage(), FIRST_START);
    });
  });

  it("the mount write replaces stored values by their normalized reading", async () => {
    const stored = {
      language: "de",
      engine: "whisper",
      hotkey: "Alt+F4",
      lastSelectedSTTModelId: "stt-whisperkit-ctx",
      lastSelectedEndToEndModelId: "stt-gemma-4-e4b-ctx",
      formattingPrompt: LEGACY_PROMPT + "\n",
      pillVisibility: "sometimes",
      pillVisibilityDefaultVersion: "auto-hide-2026-05-20",
      themeMode: "sepia",
    };
    await withPage(env.browser, env.server, {}, async (s) => {
      await s.seedStorage(stored);
      await s.open();
      await s.page.waitForFunction(() => localStorage.getItem("transcripts") !== null);
      const after = await s.storage();
      assert.deepEqual(
        [after.language, after.engine, after.engineMode, after.hotkey, after.lastSelectedSTTModelId],
        ["en", "whisper", "advanced", "Alt+F4", "turbo-q5"],
      );
      assert.equal(after.lastSelectedEndToEndModelId, "stt-gemma-4-e4b");
      assert.equal(after.formattingPrompt, DEFAULT_PROMPT);
      assert.equal(after.pillVisibility, "auto");
      assert.equal(after.themeMode, "sepia"); // only the user's pick writes the theme
    });
  });

  it("migrations run once: a choice made afterwards survives reloads", async () => {
    await withPage(env.browser, env.server, {}, async (s) => {
      await s.seedStorage({ formattingEnabled: "true", endToEndEnabled: "true", pillVisibility: "always" });
      await s.open();
      await s.page.waitForFunction(() => localStorage.getItem("transcripts") !== null);
      const first = await s.storage();
      assert.deepEqual([first.formattingEnabled, first.endToEndEnabled, first.pillVisibility], ["false", "false", "auto"]);
      // The user switches them on again (as the settings page will).
      await s.page.evaluate(() => {
        localStorage.setItem("formattingEnabled", "true");
        localStorage.setItem("endToEndEnabled", "true");
        localStorage.setItem("pillVisibility", "always");
      });
      for (let start = 0; start < 2; start++) {
        await s.page.reload();
        await s.page.waitForSelector(".main-window");
        const later = await s.storage();
        assert.deepEqual([later.formattingEnabled, later.endToEndEnabled, later.pillVisibility], ["true", "true", "always"]);
      }
    });
  });

  it("storage that throws: logged reads and writes, defaults shown, nothing reaches the user", async () => {
    await withPage(env.browser, env.server, {}, async (s) => {
      // The sandbox directive gives the page an opaque origin: touching localStorage throws.
      await s.open("/sandboxed/index.html");
      await s.page.waitForSelector(".main-window");
      const warnings = s.consoleLines.filter((l) => l.type === "warning").map((l) => l.text);
      for (const line of [
        'localStorage read failed for "language":',
        'localStorage read failed for "hasLaunchedBefore":',
        'localStorage write failed for "pillVisibilityDefaultVersion":',
        'localStorage write failed for "transcripts":',
        'localStorage write failed for "hasLaunchedBefore":',
      ]) {
        assert.ok(warnings.some((w) => w.startsWith(line) && /SecurityError/.test(w)), `${line}\n${warnings.join("\n")}`);
      }
      assert.equal(await s.page.textContent(".page-title"), "Welcome to Voxtrel"); // a new install
      assert.equal(await s.page.evaluate(() => document.documentElement.className), "light");
    });
  });

  it("storage full: a dictation that no longer fits keeps the newest 100 records, in storage and on the page", async () => {
    // Records of an older format (no milliseconds) are written back as they were stored; the new
    // dictation is what no longer fits.
    const history = Array.from({ length: 2000 }, (_, i) => ({
      id: String(1_700_000_000_000 - i),
      text: `dictation number ${i}`,
      timestamp: "2026-03-01T09:00:00Z",
      durationMs: 900,
    }));
    await withPage(env.browser, env.server, {}, async (s) => {
      await s.seedStorage({ transcripts: JSON.stringify(history) });
      const free = await s.page.evaluate(() => {
        // Fill the origin's quota with the real storage: halve the chunk until not even one fits.
        let n = 0;
        for (let size = 1 << 20; size >= 1; ) {
          try {
            localStorage.setItem(`fill${n}`, "x".repeat(size));
            n += 1;
          } catch {
            size >>= 1;
          }
        }
        return n;
      });
      assert.ok(free > 0);
      await s.open();
      await s.page.waitForSelector(".main-window");
      assert.equal(await s.page.evaluate(() => localStorage.getItem("transcripts")), JSON.stringify(history));
      const spoken = "a dictation long enough that the whole history grows past what storage still holds ".repeat(3).trim();
      await s.emit("dictation-complete", spoken);
      await s.page.waitForFunction(() => JSON.parse(localStorage.getItem("transcripts")).length === 100);
      const kept = JSON.parse(await s.page.evaluate(() => localStorage.getItem("transcripts")));
      assert.equal(kept[0].text, spoken);
      assert.deepEqual(kept.slice(1), history.slice(0, 99));
      assert.equal(await s.page.textContent(".stat-count"), "100");
      const failed = s.consoleLines.filter((l) => l.text.startsWith('localStorage write failed for "transcripts":'));
      assert.equal(failed.length, 1);
    });
  });

  it("records the page cannot show are left out of it, and storage keeps every record as stored", async () => {
    const stored = [
      record("1700000000003", "keep me please"),
      { id: 5, text: "numeric id", timestamp: "2026-03-01T09:00:00.000Z", durationMs: 1 },
      { id: "6", text: "no timestamp" },
      record("7", ""),
      record("8", "bad time", { timestamp: "soon" }),
      record("9", 42),
      { ...record("1700000000002", "no duration"), durationMs: "long" },
      record("1700000000001", "and me", { model: "base" }),
    ];
    await withPage(env.browser, env.server, {}, async (s) => {
      await s.seedStorage({ transcripts: JSON.stringify(stored) });
      for (let start = 0; start < 2; start++) {
        await s.open();
        await s.page.waitForSelector(".main-window");
        assert.equal(await s.page.locator(".crash-screen").count(), 0);
        assert.equal(await s.page.textContent(".stat-count"), "3");
        assert.deepEqual(JSON.parse((await s.storage()).transcripts), stored);
      }
      await s.emit("dictation-complete", "fresh words");
      await s.page.waitForFunction(() => JSON.parse(localStorage.getItem("transcripts")).length === 9);
      const now = JSON.parse((await s.storage()).transcripts);
      assert.equal(now[0].text, "fresh words");
      assert.deepEqual(now.slice(1), stored);
      assert.equal(await s.page.textContent(".stat-count"), "4");
    });
  });

  describe("corrupt storage", () => {
    for (const [name, stored, expected] of [
      ["dictionary of the wrong shape (object)", { dictionary: '{"a":1}' }, { dictionary: "[]" }],
      ["dictionary of numbers and null", { dictionary: "[1,null]" }, { dictionary: "[]" }],
      ["dictionary with a few bad terms", { dictionary: '["API",3,"","  ","Voxtrel",null]' }, { dictionary: '["API","Voxtrel"]' }],
      ["transcripts as an object", { transcripts: "{}" }, { transcripts: "[]" }],
    ]) {
      it(`${name}: the page renders twice in a row and keeps what is valid`, async () => {
        await withPage(env.browser, env.server, {}, async (s) => {
          await s.seedStorage(stored);
          for (let start = 0; start < 2; start++) {
            await s.open();
            assert.equal(await s.page.locator(".crash-screen").count(), 0);
            await s.page.waitForSelector(".main-window");
            const now = await s.storage();
            for (const [key, value] of Object.entries(expected)) assert.equal(now[key], value, key);
          }
        });
      });
    }
  });
});
