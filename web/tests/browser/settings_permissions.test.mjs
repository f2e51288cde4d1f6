// The permissions tab on the built page: how often the accesses are polled, read off the page's
// own clock (Playwright's, stopped from the page's start so that only runFor moves it); refreshes that overlap and the
// events that force one; the cards by permission state; the banners by build status.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { browserSuite, withPage } from "./harness.mjs";
import { EVERY_ACCESS_GRANTED } from "./fake_channel.mjs";
import { modelLists } from "./model_lists.mjs";

const env = browserSuite(before, after);
const lists = modelLists();

const ANSWERS = {
  list_audio_devices: { value: [] },
  list_models: { value: lists.speech },
  list_formatting_models: { value: lists.cleanup },
  get_build_and_signature_status: { value: { is_bundled: false, is_signed: false, signature_type: "unsigned" } },
  is_secure_input_active: { value: false },
  ...EVERY_ACCESS_GRANTED,
  open_accessibility_settings: { value: null },
  restart_fn_monitor: { value: null },
};

async function openTab(s, tab, storage = {}) {
  await s.seedStorage({ pillVisibilityDefaultVersion: "auto-hide-2026-05-20", ...storage });
  await s.open();
  await s.page.click(".nav-settings");
  await s.page.click(`[data-tab="${tab}"]`);
}

/**
 * The permissions tab on a page whose clock stood still from the start, moved on only until
 * `ready` shows: every later poll comes from the test's own runFor.
 */
async function openStopped(s, ready) {
  await s.installStoppedClock();
  await openTab(s, "permissions");
  await s.runUntil((selector) => document.querySelector(selector) !== null, ready);
}
/** The page-clock times at which `command` was invoked, in order; `from`: only calls after that many. */
const timesOf = (s, command, from = 0) =>
  s.page.evaluate(
    ([c, n]) => {
      const f = window.__fakeChannel;
      return f.calls.flatMap((call, i) => (i >= n && call.kind === "invoke" && call.cmd === c ? [f.times[i]] : []));
    },
    [command, from],
  );
const callCount = (s) => s.page.evaluate(() => window.__fakeChannel.calls.length);
const gaps = (times) => times.slice(1).map((t, i) => t - times[i]);
const now = (s) => s.page.evaluate(() => Date.now());
/** Counts of each gap, in order of appearance: [[200, 300], [500, 4]]. */
const runs = (values) =>
  values.reduce((out, v) => {
    if (out.length && out.at(-1)[0] === v) out.at(-1)[1]++;
    else out.push([v, 1]);
    return out;
  }, []);

describe("permission polls", () => {
  it("every 5000 ms while everything is settled: three polls in 15 s", async () => {
    await withPage(env.browser, env.server, { script: ANSWERS }, async (s) => {
      await openStopped(s, '[data-permission="speech"][data-state="granted"]');
      const from = await now(s);
      await s.page.clock.runFor(15000);
      const polls = (await timesOf(s, "check_accessibility")).filter((t) => t > from);
      assert.equal(polls.length, 3);
      assert.deepEqual(gaps(polls), [5000, 5000]);
    });
  });

  it("every 500 ms while an access needs the user, then Grant: 200 ms for 60 s, then 500 ms again", async () => {
    const script = { ...ANSWERS, check_accessibility: { value: false } };
    await withPage(env.browser, env.server, { script }, async (s) => {
      await openStopped(s, '[data-permission="accessibility"][data-state="pending"]');
      const from = await now(s);
      await s.page.clock.runFor(2000);
      assert.deepEqual(gaps((await timesOf(s, "check_accessibility")).filter((t) => t > from)), [500, 500, 500]);

      const clicked = await callCount(s);
      await s.page.click('[data-permission="accessibility"] button');
      await s.waitForInvokes("open_accessibility_settings", 1);
      const [granted] = await timesOf(s, "open_accessibility_settings");
      await s.page.clock.runFor(62000);
      const polls = await timesOf(s, "check_accessibility", clicked);
      // The Grant's own refresh at once, then 200 ms steps up to the end of the 60 s.
      assert.equal(polls[0], granted);
      assert.deepEqual(runs(gaps(polls)), [[200, 300], [500, 4]]);
      assert.equal(polls[300], granted + 60000);
    });
  });

  it("the window gaining the focus: a refresh at once, 200 ms for 8000 ms, then 5000 ms", async () => {
    await withPage(env.browser, env.server, { script: ANSWERS }, async (s) => {
      await openStopped(s, '[data-permission="speech"][data-state="granted"]');
      const focused = await now(s);
      const before = await callCount(s);
      await s.page.evaluate(() => window.dispatchEvent(new Event("focus")));
      await s.page.clock.runFor(18000);
      const polls = await timesOf(s, "check_accessibility", before);
      assert.equal(polls[0], focused);
      assert.deepEqual(runs(gaps(polls)), [[200, 40], [5000, 2]]);
    });
  });

  it("an older refresh that answers last changes nothing and arms no second poll", async () => {
    // The second refresh's microphone answer is held and says "denied"; a third says "authorized".
    const script = {
      ...ANSWERS,
      check_mic_permission: [{ value: "authorized" }, { hold: true, value: "denied" }, { value: "authorized" }],
    };
    await withPage(env.browser, env.server, { script }, async (s) => {
      await openStopped(s, '[data-permission="speech"][data-state="granted"]');
      await s.page.click('[data-action="refresh"]');
      await s.waitForInvokes("check_mic_permission", 2);
      await s.page.click('[data-action="refresh"]');
      await s.waitForInvokes("apple_speech_is_available", 2); // the third refresh went all the way
      const finished = await now(s);
      await s.release("check_mic_permission");
      await s.page.clock.runFor(100);
      assert.equal(await s.page.getAttribute('[data-permission="microphone"]', "data-state"), "granted");
      // The held refresh gave up: no speech check of its own, and one chain of polls goes on.
      assert.equal((await timesOf(s, "apple_speech_authorization_status")).length, 2);
      await s.page.clock.runFor(10000);
      const polls = (await timesOf(s, "check_accessibility")).filter((t) => t > finished);
      assert.deepEqual(polls, [finished + 5000, finished + 10000]);
    });
  });

  it("a stopped tap is restarted by every refresh until it runs", async () => {
    // Trusted throughout; the tap runs from the fourth answer on.
    const running = [{ value: false }, { value: false }, { value: false }, { value: true }];
    await withPage(env.browser, env.server, { script: { ...ANSWERS, is_fn_monitor_active: running } }, async (s) => {
      await openStopped(s, '[data-permission="accessibility"][data-state="blocked"]');
      assert.equal((await timesOf(s, "restart_fn_monitor")).length, (await timesOf(s, "check_accessibility")).length);
      const before = await callCount(s);
      await s.page.clock.runFor(20000);
      // Nothing needs the user (the tap is no access), so the polls come every 5000 ms.
      assert.equal((await timesOf(s, "check_accessibility", before)).length, 4);
      assert.equal((await timesOf(s, "restart_fn_monitor")).length, 3);
      assert.equal(await s.page.getAttribute('[data-permission="accessibility"]', "data-state"), "granted");
    });
  });

  for (const event of ["accessibility-denied", "recording-error"]) {
    it(`"${event}" starts a refresh`, async () => {
      await withPage(env.browser, env.server, { script: ANSWERS }, async (s) => {
        await openStopped(s, '[data-permission="speech"][data-state="granted"]');
        // The hook takes the events on a zero-delay timer armed while it mounted: a timer armed
        // inside another one fires a millisecond later on this clock.
        await s.page.clock.runFor(1);
        const before = (await timesOf(s, "check_accessibility")).length;
        await s.emit(event, event === "recording-error" ? "The microphone stopped" : null);
        await s.waitForInvokes("check_accessibility", before + 1);
        assert.equal((await timesOf(s, "check_accessibility")).at(-1), await now(s));
      });
    });
  }
});

describe("permission cards", () => {
  const GRANTED_ROW = { state: "granted", label: "Granted", button: null };
  // [name, answers, accessibility, microphone, speech (null: no row)]
  const cases = [
    ["all granted", {}, GRANTED_ROW, GRANTED_ROW, GRANTED_ROW],
    ["not trusted; microphone and speech not asked yet", {
      check_accessibility: { value: false },
      check_mic_permission: { value: "not_determined" },
      apple_speech_authorization_status: { value: "not_determined" },
    }, { state: "pending", label: "Required", button: "Grant" }, { state: "pending", label: "Required", button: "Grant" },
    { state: "pending", label: "Required", button: "Grant" }],
    ["tap stopped; microphone denied; speech restricted", {
      is_fn_monitor_active: { value: false },
      check_mic_permission: { value: "denied" },
      apple_speech_authorization_status: { value: "restricted" },
    }, { state: "blocked", label: "Blocked", button: "Open Settings" }, { state: "denied", label: "Denied", button: "Open Settings" },
    { state: "denied", label: "Denied", button: "Open Settings" }],
    ["microphone restricted; speech unavailable hides its row", {
      check_mic_permission: { value: "restricted" },
      apple_speech_authorization_status: { value: "unavailable" },
    }, GRANTED_ROW, { state: "denied", label: "Denied", button: "Open Settings" }, null],
    ["failed checks count as not granted", {
      check_accessibility: { error: "no X server" },
      check_mic_permission: { error: "no sound server" },
      apple_speech_authorization_status: { error: "no model" },
    }, { state: "pending", label: "Required", button: "Grant" }, { state: "pending", label: "Required", button: "Grant" },
    { state: "pending", label: "Required", button: "Grant" }],
    ["answers not in yet", {
      check_accessibility: { hold: true, value: true },
    }, { state: "checking", label: "Checking…", button: null }, { state: "checking", label: "Checking…", button: null },
    { state: "checking", label: "Checking…", button: null }],
  ];
  const card = (page, id) =>
    page.$eval(`[data-permission="${id}"]`, (r) => ({
      state: r.dataset.state,
      label: r.querySelector(".status-marker").textContent,
      button: r.querySelector("button")?.textContent ?? null,
    })).catch(() => null);

  for (const [name, answers, accessibility, microphone, speech] of cases) {
    it(name, async () => {
      await withPage(env.browser, env.server, { script: { ...ANSWERS, ...answers } }, async (s) => {
        await openTab(s, "permissions");
        // At least the first check: an access not granted is polled again every 500 ms, so on a
        // busy machine a second poll can come before this looks.
        await s.page.waitForFunction(() => window.__fakeChannel.calls.some((x) => x.kind === "invoke" && x.cmd === "check_accessibility"));
        if (accessibility.state !== "checking") {
          await s.page.waitForFunction(() => !document.querySelector('.permission-row[data-state="checking"]'));
        }
        assert.deepEqual(
          { accessibility: await card(s.page, "accessibility"), microphone: await card(s.page, "microphone"), speech: await card(s.page, "speech") },
          { accessibility, microphone, speech },
        );
      });
    });
  }
});

describe("texts that name the hotkey, the recogniser and the program", () => {
  // [hotkey stored, accessibility answers, the card's description]
  const cases = [
    ["fn", {}, "Active — Right Ctrl hotkey working"],
    ["Meta+Shift+D", { check_accessibility: { value: false } }, "Required for Super + Shift + D hotkey"],
    ["Control+Space", { check_accessibility: { value: false } }, "Required for Ctrl + Space hotkey"],
  ];
  for (const [hotkey, answers, description] of cases) {
    it(`${hotkey}: "${description}"`, async () => {
      const script = { ...ANSWERS, ...answers, get_build_and_signature_status: { value: { is_bundled: true, is_signed: false, signature_type: "unsigned" } } };
      await withPage(env.browser, env.server, { script }, async (s) => {
        await openTab(s, "permissions", { hotkey });
        await s.page.waitForFunction(() => !document.querySelector('.permission-row[data-state="checking"]'));
        assert.equal(await s.page.textContent('[data-permission="accessibility"] .permission-description'), description);
        assert.equal(await s.page.textContent('[data-permission="speech"] .permission-description'), "System speech (PocketSphinx) can transcribe on this computer");
        if (answers.check_accessibility) {
          assert.match(await s.page.textContent('[data-banner="unsigned"] ol'), /Start the voxtrel program in an X11 session/);
        }
      });
    });
  }
});

describe("banners by build status", () => {
  const UNSIGNED_NOTE = "Linux builds carry no code signature and the desktop shows no permission prompts: the microphone works while PulseAudio is reachable, the hotkey while the X server offers XInput2 and XTest.";
  const RETURNING_NOTE = "You updated Voxtrel. Linux keeps no per-app permission grants, so none were dropped: if the hotkey or the microphone stopped working, restart Voxtrel and press Refresh.";
  // [name, build status, accessibility answers, returning install, banners shown, note]
  const cases = [
    ["run from the source tree, not trusted", { is_bundled: false, signature_type: "unsigned" }, { check_accessibility: { value: false } }, false, ["unbundled"], null],
    ["installed unsigned build, not trusted", { is_bundled: true, signature_type: "unsigned" }, { check_accessibility: { value: false } }, false, ["unsigned"], UNSIGNED_NOTE],
    ["installed unsigned build after an update", { is_bundled: true, signature_type: "unsigned" }, { check_accessibility: { value: false } }, true, ["unsigned"], RETURNING_NOTE],
    ["ad-hoc signature, tap stopped", { is_bundled: true, signature_type: "adhoc" }, { is_fn_monitor_active: { value: false } }, false, ["unsigned"], UNSIGNED_NOTE],
    ["unknown signature, not trusted", { is_bundled: true, signature_type: "unknown" }, { check_accessibility: { value: false } }, false, ["unsigned"], UNSIGNED_NOTE],
    ["developer signature, not trusted", { is_bundled: true, signature_type: "developer" }, { check_accessibility: { value: false } }, false, [], null],
    ["source tree, accessibility granted", { is_bundled: false, signature_type: "unsigned" }, {}, false, [], null],
  ];
  for (const [name, build, answers, returning, banners, note] of cases) {
    it(name, async () => {
      const script = { ...ANSWERS, ...answers, get_build_and_signature_status: { value: { is_signed: false, ...build } } };
      await withPage(env.browser, env.server, { script }, async (s) => {
        await openTab(s, "permissions", returning ? { hasLaunchedBefore: "1" } : {});
        await s.page.waitForFunction(() => !document.querySelector('.permission-row[data-state="checking"]'));
        await s.waitForInvokes("get_build_and_signature_status", 1);
        if (banners.length) await s.page.waitForSelector(".permission-banner");
        assert.deepEqual(await s.page.$$eval(".permission-banner", (b) => b.map((x) => x.dataset.banner)), banners);
        const shownNote = await s.page.$("[data-banner] [data-note]");
        assert.equal(shownNote && (await shownNote.textContent()), note);
      });
    });
  }

  it("the source-tree banner names the run and install commands, in French too", async () => {
    const script = { ...ANSWERS, check_accessibility: { value: false } };
    for (const [language, heading] of [["en", "Dev Mode Detected (Unbundled)"], ["fr", "Mode développement détecté (hors installation)"]]) {
      await withPage(env.browser, env.server, { script }, async (s) => {
        await openTab(s, "permissions", { language });
        const banner = await s.page.waitForSelector('[data-banner="unbundled"]');
        assert.equal(await banner.$eval("strong", (e) => e.textContent), heading);
        assert.deepEqual(await banner.$$eval("code", (c) => c.map((e) => e.textContent)), ["bash scripts/run.sh", "bash scripts/install.sh"]);
      });
    }
  });
});
