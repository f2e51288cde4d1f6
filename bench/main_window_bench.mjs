// From a "dictation-complete" event to the next frame of the main window in Chromium, with a
// stored history of 2,000 records and 100 vocabulary terms beside an empty history and no terms,
// measured in one run, in turns, on the built page behind the app's policy.
//   VOXTREL_BUILD_DIR=build node bench/main_window_bench.mjs [ROUNDS]
// Each round opens both pages afresh on Home and times one event on each, up to the end of the
// frame that shows it (new record, Home's rows, layout and paint). Prints the median and 90th
// percentile of both and their ratio.
import { launchBrowser, openPage, startServer } from "../web/tests/browser/harness.mjs";

const ROUNDS = Number(process.argv[2] ?? 20);
const DAY = 24 * 60 * 60 * 1000;

function storedHistory() {
  const words = "meeting notes about the kubernetes cluster and the quarterly budget review with Voxtrel API".split(" ");
  const now = Date.now();
  const records = Array.from({ length: 2000 }, (_, i) => ({
    id: String(now - i * 60000),
    text: Array.from({ length: 30 }, (_, j) => words[(i + j) % words.length]).join(" "),
    timestamp: new Date(now - (i % 40) * DAY - i * 1000).toISOString(),
    durationMs: 9000,
  }));
  const terms = Array.from({ length: 100 }, (_, i) => (i < 3 ? ["Kubernetes", "Voxtrel", "API"][i] : `term${i}`));
  return { transcripts: JSON.stringify(records), dictionary: JSON.stringify(terms) };
}

async function timeOneEvent(browser, server, storage) {
  const s = await openPage(browser, server, { script: { set_last_transcription: { value: null }, update_tray_info: { value: null } } });
  try {
    await s.seedStorage(storage);
    await s.open();
    await s.page.waitForFunction(() =>
      window.__fakeChannel.calls.some((c) => c.cmd === "frontend_log" && c.args.msg.startsWith("all backend event listeners registered")),
    );
    await s.page.waitForTimeout(300);
    return await s.page.evaluate(
      () =>
        new Promise((done) => {
          const start = performance.now();
          window.__voxtrelIpc.event("dictation-complete", "a new dictation about the kubernetes cluster for Voxtrel");
          // The frame's callbacks run first, then its style, layout and paint; then this task.
          requestAnimationFrame(() => setTimeout(() => done(performance.now() - start)));
        }),
    );
  } finally {
    await s.close();
  }
}

const quantile = (list, q) => [...list].sort((a, b) => a - b)[Math.min(list.length - 1, Math.floor(q * list.length))];

const server = await startServer();
const browser = await launchBrowser();
const full = storedHistory();
const times = { empty: [], full: [] };
try {
  for (let round = 0; round < ROUNDS; round++) {
    // In turns, so load elsewhere weighs on both alike.
    times.empty.push(await timeOneEvent(browser, server, {}));
    times.full.push(await timeOneEvent(browser, server, full));
  }
} finally {
  await browser.close();
  await server.close();
}
const report = (name) => `${name}: median ${quantile(times[name], 0.5).toFixed(1)} ms, p90 ${quantile(times[name], 0.9).toFixed(1)} ms`;
console.log(`${ROUNDS} rounds`);
console.log(report("empty"));
console.log(report("full") + "  (2,000 records, 100 terms)");
console.log(`ratio of medians: ${(quantile(times.full, 0.5) / quantile(times.empty, 0.5)).toFixed(2)}`);
