// The engine, permissions and about tabs on the built page, the fake channel answering with the
// backend's own catalogue: rows and their actions, progress events, selection and deletion with
// the pushes that follow, the permission polls on Playwright's clock, the cards and banners.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { browserSuite, withPage } from "./harness.mjs";
import { EVERY_ACCESS_GRANTED } from "./fake_channel.mjs";
import { modelLists, withRows } from "./model_lists.mjs";

const env = browserSuite(before, after);
const lists = modelLists();

const ANSWERS = {
  list_audio_devices: { value: [] },
  list_models: { value: lists.speech },
  list_formatting_models: { value: lists.cleanup },
  get_build_and_signature_status: { value: { is_bundled: false, is_signed: false, signature_type: "unsigned" } },
  is_secure_input_active: { value: false },
  select_model: { value: null },
  ...EVERY_ACCESS_GRANTED,
};
const ADVANCED = { engineMode: "advanced", engine: "whisper", lastSelectedSTTModelId: "tiny" };

async function openTab(s, tab, storage = {}) {
  await s.seedStorage({ pillVisibilityDefaultVersion: "auto-hide-2026-05-20", ...storage });
  await s.open();
  await s.page.click(".nav-settings");
  await s.page.click(`[data-tab="${tab}"]`);
}
const invoked = async (s, command) => (await s.calls()).filter((c) => c.kind === "invoke" && c.cmd === command);
/** What a model row shows: its markers, its pending text, its buttons with their state. */
const rowOf = (page, id) =>
  page.$eval(`[data-model="${id}"]`, (r) => ({
    size: r.querySelector(".model-size")?.textContent ?? null,
    badge: r.querySelector(".model-badge")?.textContent,
    markers: [...r.querySelectorAll(".model-marker")].map((m) => m.textContent),
    pending: r.querySelector(".model-pending")?.textContent ?? null,
    percent: r.querySelector(".model-percent")?.textContent ?? null,
    error: r.querySelector(".model-error")?.textContent ?? null,
    buttons: [...r.querySelectorAll("button")].map((b) => `${b.dataset.action}${b.disabled ? " (disabled)" : ""}`),
  }));

describe("engine tab rows", () => {
  const cases = [
    {
      name: "pending model: text, no buttons",
      speech: withRows(lists.speech, { "stt-canary": { downloadable: false } }),
      id: "stt-canary",
      expect: { pending: "Pending", buttons: [] },
    },
    {
      name: "in use, downloaded: active, delete only",
      speech: withRows(lists.speech, { tiny: { downloaded: true } }, "tiny"),
      id: "tiny",
      expect: { markers: ["Active"], buttons: ["delete"], size: "78 MB", badge: "Whisper" },
    },
    {
      name: "sizes and badges: a GB size and the Sherpa badge",
      speech: lists.speech,
      id: "large-v3",
      expect: { size: "3.1 GB", badge: "Whisper" },
    },
    { name: "Sherpa badge", speech: lists.speech, id: "stt-parakeet", expect: { badge: "Sherpa ONNX" } },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      await withPage(env.browser, env.server, { script: { ...ANSWERS, list_models: { value: c.speech } } }, async (s) => {
        await openTab(s, "engine", c.storage ?? ADVANCED);
        if (c.option) await s.page.click(`[data-value="${c.option}"]`);
        await s.page.waitForSelector(`[data-model="${c.id}"]`);
        const row = await rowOf(s.page, c.id);
        for (const [k, v] of Object.entries(c.expect)) assert.deepEqual(row[k], v, k);
      });
    });
  }

  it("a download: progress by events (total 0 shows 0 %), other rows disabled, done refreshes", async () => {
    const script = { ...ANSWERS, list_models: { value: withRows(lists.speech, { base: { downloaded: true } }, "tiny") }, download_model: { hold: true, value: null } };
    await withPage(env.browser, env.server, { script }, async (s) => {
      await openTab(s, "engine", ADVANCED);
      await s.page.click('[data-model="tiny-q5"] [data-action="download"]');
      await s.emit("model-download-progress", { id: "tiny-q5", downloaded: 5, total: 0, done: false, error: null });
      await s.page.waitForSelector('[data-model="tiny-q5"] .model-progress');
      assert.equal((await rowOf(s.page, "tiny-q5")).percent, "0%");
      await s.emit("model-download-progress", { id: "tiny-q5", downloaded: 16076337, total: 32152673, done: false, error: null });
      await s.page.waitForFunction(() => document.querySelector('[data-model="tiny-q5"] .model-percent')?.textContent === "50%");
      assert.equal(await s.page.$eval('[data-model="tiny-q5"] .model-progress-fill', (e) => e.style.width), "50%");
      assert.deepEqual((await rowOf(s.page, "tiny-q5")).buttons, ["cancel"]);
      assert.deepEqual((await rowOf(s.page, "base")).buttons, ["use (disabled)", "delete (disabled)"]);
      assert.deepEqual((await rowOf(s.page, "small")).buttons, ["download (disabled)"]);
      const before = (await invoked(s, "list_models")).length;
      await s.emit("model-download-progress", { id: "tiny-q5", downloaded: 32152673, total: 32152673, done: true, error: null });
      await s.page.waitForFunction(() => !document.querySelector(".model-progress"));
      await s.page.waitForFunction(
        (n) => window.__fakeChannel.calls.filter((c) => c.kind === "invoke" && c.cmd === "list_models").length > n,
        before,
      ); // the finished download reloads the list
      assert.deepEqual((await invoked(s, "download_model")).map((c) => c.args), [{ id: "tiny-q5" }]);
    });
  });

  it("a cancel shows the backend's text in the row", async () => {
    const script = { ...ANSWERS, download_model: { hold: true, error: "Download cancelled" }, cancel_model_download: { value: null } };
    await withPage(env.browser, env.server, { script }, async (s) => {
      await openTab(s, "engine", ADVANCED);
      await s.page.click('[data-model="tiny-q5"] [data-action="download"]');
      await s.page.click('[data-model="tiny-q5"] [data-action="cancel"]');
      assert.deepEqual((await invoked(s, "cancel_model_download")).map((c) => c.args), [{ id: "tiny-q5" }]);
      await s.release("download_model");
      await s.page.waitForSelector('[data-model="tiny-q5"] .model-error');
      assert.equal((await rowOf(s.page, "tiny-q5")).error, "Download cancelled");
      assert.deepEqual((await rowOf(s.page, "tiny-q5")).buttons, ["download"]);
    });
  });

  it("selecting a model: select_model, the stored choice, and the push that follows", async () => {
    const script = { ...ANSWERS, list_models: { value: withRows(lists.speech, { base: { downloaded: true } }, "stt-whisperkit") } };
    await withPage(env.browser, env.server, { script }, async (s) => {
      await openTab(s, "engine", ADVANCED);
      const before = (await invoked(s, "select_model")).length;
      await s.page.click('[data-model="base"] [data-action="use"]');
      await s.page.waitForFunction(() => localStorage.getItem("lastSelectedSTTModelId") === "base");
      await s.page.waitForFunction((n) => window.__fakeChannel.calls.filter((c) => c.cmd === "select_model").length >= n + 2, before);
      const after = (await invoked(s, "select_model")).slice(before).map((c) => c.args.id);
      assert.deepEqual(after, ["base", "base"]);
      assert.equal((await s.storage()).engine, "whisper");
    });
  });

  // Deleting the end-to-end choice: the backend falls back to a speech model, which must not
  // become the end-to-end choice.
  const deletions = [
    ["the selected end-to-end model, the backend falling back to the recogniser", "stt-gemma-4-e4b",
      withRows(lists.speech, {}, "stt-whisperkit"), { lastSelectedEndToEndModelId: "stt-gemma-4-e2b", endToEndEnabled: "false" }],
    ["the selected end-to-end model, another Gemma model being active", "stt-gemma-4-e4b",
      withRows(lists.speech, { "stt-gemma-3n": { downloaded: true } }, "stt-gemma-3n"), { lastSelectedEndToEndModelId: "stt-gemma-3n", endToEndEnabled: "false" }],
    ["a model that is not selected", "stt-gemma-4-12b",
      withRows(lists.speech, {}, "stt-whisperkit"), { lastSelectedEndToEndModelId: "stt-gemma-4-e4b", endToEndEnabled: "true" }],
  ];
  for (const [name, deleted, afterList, expected] of deletions) {
    it(`deleting ${name}`, async () => {
      const shown = withRows(lists.speech, { [deleted]: { downloaded: true } }, deleted);
      const script = { ...ANSWERS, list_models: [{ value: shown }, { value: afterList }], delete_model: { value: null } };
      const storage = { ...ADVANCED, endToEndEnabled: "true", endToEndOptInVersion: "end-to-end-opt-in-2026-06-05", lastSelectedEndToEndModelId: "stt-gemma-4-e4b" };
      await withPage(env.browser, env.server, { script }, async (s) => {
        await openTab(s, "engine", storage);
        await s.page.click(`[data-model="${deleted}"] [data-action="delete"]`);
        await s.page.waitForFunction(() => window.__fakeChannel.calls.filter((c) => c.cmd === "list_models").length >= 2);
        await s.settle();
        assert.deepEqual((await invoked(s, "delete_model")).map((c) => c.args), [{ id: deleted }]);
        const stored = await s.storage();
        for (const [k, v] of Object.entries(expected)) assert.equal(stored[k], v, k);
        const last = (await invoked(s, "select_model")).at(-1).args.id;
        assert.equal(last, expected.endToEndEnabled === "true" ? "stt-gemma-4-e4b" : "tiny");
      });
    });
  }
});

describe("cleanup model rows", () => {
  const FORMATTING = { ...ADVANCED, formattingEnabled: "true", formattingOptInVersion: "formatting-opt-in-2026-06-05" };
  const cases = [
    ["the built-in cleanup in use, nothing downloaded", lists.cleanup, {
      "fmt-apple": { size: null, badge: "Built-in", markers: ["Active"], buttons: [] },
      "fmt-small": { size: "397 MB", badge: "Local LLM", markers: ["Recommended"], buttons: ["download"] },
      "fmt-large": { size: "2.5 GB", badge: "Local LLM", markers: [], buttons: ["download"] },
    }],
    ["a downloaded model in use: the built-in rules can be used again, the model deleted",
      withRows(lists.cleanup, { "fmt-medium": { downloaded: true } }, "fmt-medium"), {
        "fmt-apple": { markers: [], buttons: ["use"] },
        "fmt-small": { markers: ["Recommended"], buttons: ["download"] },
        "fmt-medium": { markers: ["Active"], buttons: ["delete"] },
      }],
  ];
  for (const [name, cleanup, rows] of cases) {
    it(name, async () => {
      await withPage(env.browser, env.server, { script: { ...ANSWERS, list_formatting_models: { value: cleanup } } }, async (s) => {
        await openTab(s, "engine", FORMATTING);
        await s.page.waitForSelector('[data-list="cleanup"] [data-model="fmt-small"]');
        for (const [id, expected] of Object.entries(rows)) {
          const row = await rowOf(s.page, id);
          for (const [k, v] of Object.entries(expected)) assert.deepEqual(row[k], v, `${id} ${k}`);
        }
      });
    });
  }

  it("a cleanup download: progress, the other rows wait, cancel; Use selects and reloads the list", async () => {
    const cleanup = withRows(lists.cleanup, { "fmt-medium": { downloaded: true } }, "fmt-apple");
    const script = {
      ...ANSWERS,
      list_formatting_models: { value: cleanup },
      download_formatting_model: { hold: true, error: "Download cancelled" },
      cancel_model_download: { value: null },
      select_formatting_model: { value: null },
    };
    await withPage(env.browser, env.server, { script }, async (s) => {
      await openTab(s, "engine", FORMATTING);
      await s.page.click('[data-list="cleanup"] [data-model="fmt-small"] [data-action="download"]');
      await s.emit("formatting-model-download-progress", { id: "fmt-small", downloaded: 99176368, total: 396705472, done: false, error: null });
      await s.page.waitForFunction(() => document.querySelector('[data-model="fmt-small"] .model-percent')?.textContent === "25%");
      assert.deepEqual((await rowOf(s.page, "fmt-small")).buttons, ["cancel"]);
      assert.deepEqual((await rowOf(s.page, "fmt-large")).buttons, ["download (disabled)"]);
      assert.deepEqual((await rowOf(s.page, "fmt-medium")).buttons, ["use (disabled)", "delete (disabled)"]);
      await s.page.click('[data-model="fmt-small"] [data-action="cancel"]');
      await s.waitForInvokes("cancel_model_download", 1);
      assert.deepEqual((await invoked(s, "cancel_model_download")).map((c) => c.args), [{ id: "fmt-small" }]);
      await s.emit("formatting-model-download-progress", { id: "fmt-small", downloaded: 0, total: 0, done: false, error: "Download cancelled" });
      await s.release("download_formatting_model");
      await s.page.waitForFunction(() => !document.querySelector('[data-model="fmt-small"] .model-progress'));
      assert.deepEqual((await rowOf(s.page, "fmt-medium")).buttons, ["use", "delete"]);

      const lists0 = (await invoked(s, "list_formatting_models")).length;
      await s.page.click('[data-model="fmt-medium"] [data-action="use"]');
      await s.waitForInvokes("select_formatting_model", 1);
      await s.waitForInvokes("list_formatting_models", lists0 + 1);
      assert.deepEqual((await invoked(s, "select_formatting_model")).map((c) => c.args), [{ id: "fmt-medium" }]);
    });
  });
});

describe("permissions", () => {
  it("the cards with everything granted; engine whisper sends no speech command", async () => {
    await withPage(env.browser, env.server, { script: ANSWERS }, async (s) => {
      await openTab(s, "permissions");
      await s.page.waitForSelector('[data-permission="speech"][data-state="granted"]');
      const states = await s.page.$$eval(".permission-row", (r) => r.map((x) => `${x.dataset.permission}:${x.dataset.state}`));
      assert.deepEqual(states, ["accessibility:granted", "microphone:granted", "speech:granted"]);
      assert.equal(await s.page.locator(".permission-banner, .sidebar-pending").count(), 0);
    });
    await withPage(env.browser, env.server, { script: ANSWERS }, async (s) => {
      await openTab(s, "permissions", ADVANCED);
      await s.page.waitForSelector('[data-permission="microphone"][data-state="granted"]');
      assert.equal(await s.page.locator('[data-permission="speech"]').count(), 0);
      const speech = (await s.calls()).filter((c) => /^apple_speech/.test(c.cmd ?? ""));
      assert.deepEqual(speech, []);
    });
  });

  it("tap stopped: blocked, restart_fn_monitor each refresh, the unbundled banner; microphone unknown is not pending", async () => {
    const script = { ...ANSWERS, is_fn_monitor_active: { value: false }, restart_fn_monitor: { value: null }, check_mic_permission: { value: "unknown" } };
    await withPage(env.browser, env.server, { script }, async (s) => {
      await openTab(s, "permissions");
      await s.page.waitForSelector('[data-permission="accessibility"][data-state="blocked"]');
      assert.equal(await s.page.textContent('[data-permission="microphone"] .status-marker'), "Required");
      assert.equal(await s.page.locator('[data-permission="microphone"] button').textContent(), "Grant");
      assert.equal(await s.page.locator(".sidebar-pending, .settings-tab-badge").count(), 0);
      assert.ok(await s.page.isVisible('[data-banner="unbundled"]'));
      assert.ok((await invoked(s, "restart_fn_monitor")).length >= 1);
    });
  });

  it("not trusted: pending, the sidebar alert and the tab badge", async () => {
    const script = { ...ANSWERS, check_accessibility: { value: false } };
    await withPage(env.browser, env.server, { script }, async (s) => {
      await openTab(s, "permissions");
      await s.page.waitForSelector(".sidebar-pending");
      assert.equal(await s.page.textContent(".sidebar-pending-list"), "Accessibility");
      assert.equal(await s.page.textContent(".settings-tab-badge"), "1");
    });
  });

  it("the secure-input row and its poll every 3000 ms", async () => {
    const script = { ...ANSWERS, is_secure_input_active: { value: true } };
    await withPage(env.browser, env.server, { script }, async (s) => {
      // The page's clock stands still from the start: each poll comes from runFor.
      await s.installStoppedClock();
      await openTab(s, "permissions");
      await s.runUntil(() => document.querySelector('[data-permission="secure-input"]') !== null);
      const polls = () =>
        s.page.evaluate(() => {
          const f = window.__fakeChannel;
          return f.calls.flatMap((c, i) => (c.kind === "invoke" && c.cmd === "is_secure_input_active" ? [f.times[i]] : []));
        });
      const last = (await polls()).at(-1);
      await s.page.clock.runFor(last + 2999 - (await s.page.evaluate(() => Date.now())));
      const before = (await polls()).length;
      await s.page.clock.runFor(1);
      assert.deepEqual((await polls()).slice(before - 1), [last, last + 3000]);
      await s.page.clock.runFor(3000);
      assert.deepEqual((await polls()).slice(before - 1), [last, last + 3000, last + 6000]);
    });
  });
});

describe("about tab", () => {
  it("version and website link opening without referrer", async () => {
    await withPage(env.browser, env.server, { script: { ...ANSWERS, $version: "0.1.0" } }, async (s) => {
      await openTab(s, "about");
      assert.equal(await s.page.textContent('[data-row="version"] .about-version'), "Version 0.1.0");
      const link = await s.page.$eval(".about-link", (a) => [a.textContent, a.target, a.rel]);
      assert.deepEqual(link, ["voxtrel.app", "_blank", "noopener noreferrer"]);
    });
  });
});
