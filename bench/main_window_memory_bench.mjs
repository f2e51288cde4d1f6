// What each dictation leaves in the main window's page, in Chromium on the built page: the
// script heap after a full collection, the document's nodes and event listeners, and the stored
// history's text, after 0, N and 2N dictations fed through the fake channel as the shell sends
// them (recording-started, recording-stopped, dictation-complete, and the 800 ms of "injecting").
// Measured twice in one run: on Home, which shows today's transcripts one row each, and on the
// settings page, where no row is shown and what stays is the history itself.
//   VOXTREL_BUILD_DIR=build node bench/main_window_memory_bench.mjs [N]     (N defaults to 100)
// Aim: off Home, no node or listener a dictation and a heap that grows by a few KiB at most (the
// record, and the engine's own compiled code, which stops growing); on Home the same once the
// list is longer than the rows kept near the visible part (the first dictations each add a row).
import { launchBrowser, openPage, startServer } from "../web/tests/browser/harness.mjs";

const N = Number(process.argv[2] ?? 100);
const TEXT = "a new dictation about the kubernetes cluster for Voxtrel";

async function measure(s, cdp) {
  await cdp.send("HeapProfiler.collectGarbage");
  await cdp.send("HeapProfiler.collectGarbage");
  const { usedSize } = await cdp.send("Runtime.getHeapUsage");
  const { nodes, jsEventListeners } = await cdp.send("Memory.getDOMCounters");
  const stored = await s.page.evaluate(() => (localStorage.getItem("transcripts") ?? "").length);
  return { heap: usedSize, nodes, listeners: jsEventListeners, stored };
}

async function dictate(s, count) {
  // One unchanging script for each event, so the page compiles no new code for the bench.
  const emit = (name) => s.page.evaluate(`window.__voxtrelIpc.event("${name}", ${JSON.stringify(name === "dictation-complete" ? TEXT : null)})`);
  for (let i = 0; i < count; i++) {
    await emit("recording-started");
    await s.page.clock.runFor(1200);
    await emit("recording-stopped");
    await s.page.clock.runFor(300);
    await emit("dictation-complete");
    await s.page.clock.runFor(800);
  }
  // What the fake channel notes of each call is the harness's, not the page's.
  await s.page.evaluate(() => (window.__fakeChannel.calls.length = 0));
}

async function run(browser, server, where) {
  const s = await openPage(browser, server, { script: { set_last_transcription: { value: null }, update_tray_info: { value: null } } });
  try {
    await s.installStoppedClock(Date.UTC(2026, 2, 1, 9));
    await s.seedStorage({ pillVisibilityDefaultVersion: "auto-hide-2026-05-20" });
    await s.open();
    await s.runUntil(() =>
      window.__fakeChannel.calls.some((c) => c.cmd === "frontend_log" && c.args.msg.startsWith("all backend event listeners registered")),
    );
    if (where === "settings") await s.page.click(".nav-settings");
    await s.page.clock.runFor(2000);
    const cdp = await s.context.newCDPSession(s.page);
    // A first few dictations warm the page's code up; growth is counted from there.
    await dictate(s, 5);
    const start = await measure(s, cdp);
    await dictate(s, N);
    const middle = await measure(s, cdp);
    await dictate(s, N);
    const end = await measure(s, cdp);
    return { start, middle, end };
  } finally {
    await s.close();
  }
}

const server = await startServer();
const browser = await launchBrowser();
try {
  console.log(`${N} + ${N} dictations of ${TEXT.length} characters`);
  for (const where of ["home", "settings"]) {
    const { start, middle, end } = await run(browser, server, where);
    const per = (key, a, b) => ((b[key] - a[key]) / N).toFixed(1);
    console.log(
      `${where.padEnd(8)} heap ${(start.heap / 1024).toFixed(0)} -> ${(middle.heap / 1024).toFixed(0)} -> ${(end.heap / 1024).toFixed(0)} KiB: ` +
        `${per("heap", start, middle)} then ${per("heap", middle, end)} bytes a dictation; ` +
        `nodes ${per("nodes", start, middle)} then ${per("nodes", middle, end)}, listeners ${per("listeners", start, middle)} then ${per("listeners", middle, end)} a dictation; ` +
        `stored history ${per("stored", middle, end)} characters a dictation`,
    );
  }
} finally {
  await browser.close();
  await server.close();
}
