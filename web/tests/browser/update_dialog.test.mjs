// The update dialog in the main window, over the shell's channel fake: the check, postponing,
// installing with progress, stalls, failures, restarts that wait for idle, and the focus cycle.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { artifactsDir, browserSuite, withPage } from "./harness.mjs";

const env = browserSuite(before, after);

const NEWER = { $check: { value: { version: "0.2.0", body: "Faster start.\nFewer surprises." } } };
const OK = { set_last_transcription: { value: null }, update_tray_info: { value: null } };

const dialog = (s) =>
  s.page.evaluate(() => {
    const d = document.querySelector('[role="dialog"]');
    if (!d) return null;
    const buttons = [...d.querySelectorAll("button")];
    return {
      heading: d.querySelector("h2")?.textContent,
      labelledBy: document.getElementById(d.getAttribute("aria-labelledby"))?.tagName,
      modal: d.getAttribute("aria-modal"),
      description: d.querySelector(".update-description")?.textContent,
      notes: d.querySelector(".update-notes")?.textContent ?? null,
      progress: d.querySelector(".update-progress-text")?.textContent ?? null,
      fill: d.querySelector(".update-fill")?.style.width ?? null,
      message: d.querySelector(".update-message")?.textContent ?? null,
      notice: d.querySelector(".update-notice")?.textContent ?? null,
      buttons: buttons.map((b) => ({ text: b.textContent, disabled: b.disabled, title: b.getAttribute("title") })),
    };
  });
const toast = (s) =>
  s.page.evaluate(() => {
    const t = document.querySelector(".toast");
    return t && { title: t.querySelector(".toast-title").textContent, message: t.querySelector(".toast-message").textContent };
  });
const relaunches = async (s) => (await s.calls()).filter((c) => c.kind === "app" && c.op === "relaunch").length;
const updaterCalls = async (s) => (await s.calls()).filter((c) => c.kind === "app" && (c.op === "check" || c.op === "downloadAndInstall"));
const event = (s, name, fields = {}) => s.page.evaluate(([n, f]) => window.__fakeChannel.updaterEvent(n, f), [name, fields]);
const waitForDialog = (s) => s.page.waitForSelector('[role="dialog"]');
const primary = (s) => s.page.locator(".update-buttons .button-primary");
const later = (s) => s.page.locator(".update-buttons .button-outline");
const flush = (s) => s.page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
/** The start's update check was sent and the page has gone quiet after its answer. */
const checked = async (s) => {
  await s.page.waitForFunction(() => window.__fakeChannel.calls.some((c) => c.kind === "app" && c.op === "check"));
  await s.settle();
};

describe("update dialog", () => {
  it("no update, or none inside a plain browser: no dialog; a check failure only logs to the console", async () => {
    await withPage(env.browser, env.server, {}, async (s) => {
      await s.open();
      await checked(s);
      assert.equal(await dialog(s), null);
      assert.deepEqual((await updaterCalls(s)).map((c) => [c.op, c.timeout]), [["check", 15000]]);
    });
    await withPage(env.browser, env.server, { script: { $check: { error: "Update feed request failed: timeout" } } }, async (s) => {
      await s.open();
      await checked(s);
      assert.equal(await dialog(s), null);
      assert.equal(await toast(s), null);
      assert.ok(
        s.consoleLines.some((l) => l.text === "Update check failed: Update feed request failed: timeout"),
        JSON.stringify(s.consoleLines),
      );
    });
  });

  it("offers the newer version with its notes; Later stores the dismissal, and a newer one is offered again", async () => {
    await withPage(env.browser, env.server, { script: NEWER }, async (s) => {
      await s.open();
      await waitForDialog(s);
      const d = await dialog(s);
      assert.equal(d.heading, "Voxtrel 0.2.0 is ready");
      assert.equal(d.labelledBy, "H2");
      assert.equal(d.modal, "true");
      assert.equal(d.description, "You are on version 0.1.0. Install the latest version now, then Voxtrel will relaunch.");
      assert.equal(d.notes, "Faster start.\nFewer surprises.");
      assert.deepEqual(d.buttons.map((b) => [b.text, b.disabled]), [["Later", false], ["Install update", false]]);
      await later(s).click();
      assert.equal(await dialog(s), null);
      assert.equal((await s.storage())["dismissedUpdateVersion:0.2.0"], "true");
      // The next start: 0.2.0 stays postponed.
      await s.page.reload();
      await checked(s);
      assert.equal(await dialog(s), null);
    });
    await withPage(env.browser, env.server, { script: { $check: { value: { version: "0.3.0", body: "  " } } } }, async (s) => {
      await s.seedStorage({ "dismissedUpdateVersion:0.2.0": "true" });
      await s.open();
      await waitForDialog(s);
      const d = await dialog(s);
      assert.equal(d.heading, "Voxtrel 0.3.0 is ready");
      assert.equal(d.notes, null); // blank notes show no box
      // Escape closes it like Later while nothing downloads.
      await s.page.keyboard.press("Escape");
      assert.equal(await dialog(s), null);
      assert.equal((await s.storage())["dismissedUpdateVersion:0.3.0"], "true");
    });
  });

  it("Install while recording is disabled with the wait tooltip, and works once the status is idle", async () => {
    await withPage(env.browser, env.server, { script: { ...NEWER, ...OK, $install: { hold: true } } }, async (s) => {
      await s.open();
      await waitForDialog(s);
      await s.emit("recording-started");
      await s.page.waitForFunction(() => document.querySelector(".update-buttons .button-primary").disabled);
      const d = await dialog(s);
      assert.deepEqual(d.buttons[1], { text: "Install update", disabled: true, title: "Finish the current dictation before installing the update." });
      await s.emit("dictation-complete", "some text");
      await s.page.waitForFunction(() => !document.querySelector(".update-buttons .button-primary").disabled);
      await primary(s).click();
      await s.page.waitForSelector(".update-progress");
      assert.deepEqual((await updaterCalls(s)).map((c) => [c.op, c.timeout]), [["check", 15000], ["downloadAndInstall", 900000]]);
    });
  });

  it("progress: 25 % while the length is unknown, then percentages; one restart once installed", async () => {
    await withPage(env.browser, env.server, { script: { ...NEWER, $install: { hold: true } } }, async (s) => {
      await s.open();
      await waitForDialog(s);
      await primary(s).click();
      await s.page.waitForSelector(".update-progress");
      let d = await dialog(s);
      assert.deepEqual([d.progress, d.fill], ["Downloading...", "25%"]);
      assert.deepEqual(d.buttons.map((b) => b.disabled), [true, true]);
      await event(s, "Started");
      await event(s, "Progress", { chunkLength: 5000 });
      await flush(s);
      d = await dialog(s);
      assert.deepEqual([d.progress, d.fill], ["Downloading...", "25%"]);
      // A new Started with a length resets the count.
      await event(s, "Started", { contentLength: 1000 });
      await event(s, "Progress", { chunkLength: 333 });
      await flush(s);
      d = await dialog(s);
      assert.deepEqual([d.progress, d.fill], ["33% downloaded", "33%"]);
      await s.animationsDone(); // the bar's transition
      const width = await s.page.evaluate(() => document.querySelector(".update-fill").getBoundingClientRect().width);
      const track = await s.page.evaluate(() => document.querySelector(".update-track").getBoundingClientRect().width);
      assert.ok(Math.abs(width - track * 0.33) < 1.5, `${width} of ${track}`);
      await event(s, "Progress", { chunkLength: 667 });
      await event(s, "Progress", { chunkLength: 500 }); // more than announced: the bar stops at 100
      await event(s, "Finished");
      await flush(s);
      assert.deepEqual([(await dialog(s)).progress, (await dialog(s)).fill], ["100% downloaded", "100%"]);
      // Escape does nothing while downloading.
      await s.page.keyboard.press("Escape");
      assert.notEqual(await dialog(s), null);
      assert.equal(await relaunches(s), 0);
      await s.release("$install");
      await s.page.waitForFunction(() => document.querySelector(".update-progress-text")?.textContent === "Installed. Relaunching...");
      await s.page.waitForFunction(() => window.__fakeChannel.calls.some((c) => c.kind === "app" && c.op === "relaunch"));
      await s.settle();
      assert.equal(await relaunches(s), 1);
    });
  });

  it("the mend: an install that finishes during a dictation restarts only once the status is idle", async () => {
    await withPage(env.browser, env.server, { script: { ...NEWER, ...OK, $install: { hold: true } } }, async (s) => {
      await s.open();
      await waitForDialog(s);
      await primary(s).click();
      await s.page.waitForSelector(".update-progress");
      await s.emit("recording-started");
      await s.release("$install");
      await s.page.waitForFunction(() => document.querySelector(".update-progress-text")?.textContent === "Installed. Relaunching...");
      await s.settle();
      assert.equal(await relaunches(s), 0);
      await s.emit("recording-stopped");
      await s.settle();
      assert.equal(await relaunches(s), 0);
      await s.emit("dictation-complete", "done");
      await s.page.waitForFunction(() => window.__fakeChannel.calls.some((c) => c.kind === "app" && c.op === "relaunch"));
      await s.settle();
      assert.equal(await relaunches(s), 1);
    });
  });

  it("a stall at 90 s shows the error and a toast; a second Install is refused; completion offers Relaunch now, which waits for idle", async () => {
    await withPage(env.browser, env.server, { script: { ...NEWER, ...OK, $install: { hold: true } } }, async (s) => {
      // Time stands still from the page's start: only runFor moves it.
      await s.installStoppedClock();
      await s.open();
      await s.runUntil(() => document.querySelector('[role="dialog"]') !== null);
      await primary(s).click();
      await s.runUntil(() => document.querySelector(".update-progress") !== null);
      await event(s, "Started", { contentLength: 100 });
      await s.page.clock.runFor(60_000);
      await event(s, "Progress", { chunkLength: 10 });
      await s.page.clock.runFor(89_999);
      assert.equal((await dialog(s)).message, null);
      await s.page.clock.runFor(1);
      const stalled = "The download stopped responding. Check your connection and try again.";
      let d = await dialog(s);
      assert.equal(d.message, stalled);
      assert.deepEqual(d.buttons.map((b) => [b.text, b.disabled]), [["Later", false], ["Try again", false]]);
      assert.deepEqual(await toast(s), { title: "Update Error", message: stalled });
      await s.page.clock.resume();
      // The first call still runs.
      await primary(s).click();
      const still = "The previous download is still running. Give it a moment before trying again.";
      assert.equal((await dialog(s)).message, still);
      assert.deepEqual(await toast(s), { title: "App update", message: still });
      assert.equal((await updaterCalls(s)).filter((c) => c.op === "downloadAndInstall").length, 1);
      // It completes: no restart by itself.
      await s.release("$install");
      await s.page.waitForSelector(".update-notice");
      d = await dialog(s);
      assert.equal(d.notice, "The update finished installing. Relaunch to start using it.");
      assert.equal(d.buttons[1].text, "Relaunch now");
      assert.equal(await relaunches(s), 0);
      // Relaunch now is held back during a dictation.
      await s.emit("recording-started");
      await s.page.waitForFunction(() => document.querySelector(".update-buttons .button-primary").disabled);
      assert.equal((await dialog(s)).buttons[1].title, "Finish the current dictation before installing the update.");
      await s.emit("dictation-complete", "x");
      await s.page.clock.runFor(800);
      await s.page.waitForFunction(() => !document.querySelector(".update-buttons .button-primary").disabled);
      await primary(s).click();
      await s.page.waitForFunction(() => window.__fakeChannel.calls.some((c) => c.op === "relaunch"));
      assert.equal(await relaunches(s), 1);
    });
  });

  it("a failed install shows the error in the dialog and a toast; Try again starts a new attempt", async () => {
    const script = { ...NEWER, $install: [{ error: "The update signature does not match the downloaded file" }, { hold: true }] };
    await withPage(env.browser, env.server, { script }, async (s) => {
      await s.open();
      await waitForDialog(s);
      await primary(s).click();
      await s.page.waitForSelector(".update-message");
      const text = "Update install failed: The update signature does not match the downloaded file";
      const d = await dialog(s);
      assert.equal(d.message, text);
      assert.deepEqual(d.buttons.map((b) => [b.text, b.disabled]), [["Later", false], ["Try again", false]]);
      assert.deepEqual(await toast(s), { title: "Update Error", message: text });
      const color = await s.page.evaluate(() => getComputedStyle(document.querySelector(".update-message")).color);
      assert.equal(color, "rgb(224, 48, 80)"); // rose
      await primary(s).click();
      await s.page.waitForSelector(".update-progress");
      assert.equal((await dialog(s)).message, null);
      assert.equal((await updaterCalls(s)).filter((c) => c.op === "downloadAndInstall").length, 2);
    });
  });

  it("focus: the first enabled button on open, Tab and Shift+Tab cycle inside, and the focus goes back on close", async () => {
    // The check is held until a button outside has the focus, so the dialog opens after it on any
    // machine, however long the page takes to start.
    await withPage(env.browser, env.server, { script: { ...NEWER, $check: { ...NEWER.$check, hold: true } } }, async (s) => {
      await s.open();
      await s.page.evaluate(() => {
        const b = document.querySelector(".sidebar button, nav button, button");
        b.setAttribute("data-before", "1");
        b.focus();
      });
      await s.release("$check");
      await waitForDialog(s);
      // The dialog takes the focus once it has rendered: wait until the focus is inside.
      await s.page.waitForFunction(() => document.querySelector('[role="dialog"]')?.contains(document.activeElement));
      const focused = () => s.page.evaluate(() => document.activeElement?.textContent ?? document.activeElement?.tagName);
      assert.equal(await focused(), "Later");
      await s.page.keyboard.press("Tab");
      assert.equal(await focused(), "Install update");
      await s.page.keyboard.press("Tab");
      assert.equal(await focused(), "Later");
      await s.page.keyboard.press("Shift+Tab");
      assert.equal(await focused(), "Install update");
      // From outside the dialog Tab goes to the first button.
      await s.page.evaluate(() => document.body.focus());
      await s.page.keyboard.press("Tab");
      assert.equal(await focused(), "Later");
      await s.page.keyboard.press("Escape");
      assert.equal(await s.page.evaluate(() => document.activeElement?.getAttribute("data-before")), "1");
    });
  });

  it("screenshot of the dialog with progress", async () => {
    await withPage(env.browser, env.server, { script: { ...NEWER, $install: { hold: true } } }, async (s) => {
      await s.open();
      await waitForDialog(s);
      await primary(s).click();
      await event(s, "Started", { contentLength: 200 });
      await event(s, "Progress", { chunkLength: 124 });
      await flush(s);
      await s.animationsDone(); // the bar's transition
      mkdirSync(artifactsDir, { recursive: true });
      await s.page.screenshot({ path: join(artifactsDir, "update_dialog.png") });
      const box = await s.page.evaluate(() => {
        const r = document.querySelector(".update-dialog").getBoundingClientRect();
        const b = getComputedStyle(document.querySelector(".update-backdrop"));
        return { width: r.width, z: b.zIndex, bg: b.backgroundColor, blur: b.backdropFilter };
      });
      assert.deepEqual(box, { width: 460, z: "9999", bg: "rgba(0, 0, 0, 0.36)", blur: "blur(10px)" });
    });
  });
});
