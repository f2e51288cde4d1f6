import { describe, expect, it } from "vitest";
import { RecordingStarts } from "./recording_starts";

// Steps "<ms> <what>": the backend's events and the page's own test start and stop. Each end of a
// dictation reports its duration (if it has one) and whether a recording still runs after it.
function run(steps: string): string[] {
  const starts = new RecordingStarts();
  const ends: string[] = [];
  let last: object | undefined;
  for (const step of steps.split(",")) {
    const [time, what] = step.trim().split(" ");
    const at = Number(time);
    let end: string;
    if (what === "started") {
      last = starts.started(at);
      continue;
    } else if (what === "stopped") {
      starts.stopped();
      continue;
    } else if (what === "complete") {
      end = `complete ${starts.completed(at)}`;
    } else if (what === "error") {
      starts.failed();
      end = "error";
    } else if (what === "page-stop") {
      end = `page-stop ${starts.stopRunning(at)}`;
    } else if (what === "refused") {
      starts.discard(last!);
      end = "refused";
    } else {
      throw new Error(`unknown step ${step}`);
    }
    ends.push(starts.recording ? `${end}, recording` : end);
  }
  return ends;
}

describe("RecordingStarts pairs each dictation's end with its own start", () => {
  it.each([
    ["one dictation", "0 started, 1000 stopped, 1500 complete", ["complete 1500"]],
    [
      "the second starts before the first's text: each its own duration, the second still recording",
      "0 started, 3900 stopped, 4400 started, 5200 complete, 9400 stopped, 10500 complete",
      ["complete 5200, recording", "complete 6100"],
    ],
    [
      "both stopped before either text",
      "0 started, 1000 stopped, 1200 started, 2000 stopped, 2500 complete, 3000 complete",
      ["complete 2500", "complete 1800"],
    ],
    [
      "the first's transcription fails while the second records: it gives up its own start",
      "0 started, 1000 stopped, 1500 started, 2000 error, 4000 stopped, 4500 complete",
      ["error, recording", "complete 3000"],
    ],
    [
      "a start the backend refused has no start to give up",
      "0 error, 100 started, 500 stopped, 700 complete",
      ["error", "complete 600"],
    ],
    [
      "a recording that fails after its start gives up its start",
      "0 started, 50 error, 100 started, 600 stopped, 800 complete",
      ["error", "complete 700"],
    ],
    [
      "a quick tap's empty text gives up its start",
      "0 started, 200 stopped, 900 complete, 2000 started, 3000 stopped, 3500 complete",
      ["complete 900", "complete 1500"],
    ],
    ["a text whose start the window never saw measures 0", "0 complete, 100 error", ["complete 0", "error"]],
    [
      "a start still marked running when the next one starts was missed: it is dropped",
      "0 started, 1000 started, 2000 stopped, 2500 complete",
      ["complete 1500"],
    ],
    [
      "the page stops the running recording while an older one waits for its text",
      "0 started, 1000 stopped, 1200 started, 3000 page-stop, 3500 complete",
      ["page-stop 1800", "complete 3500"],
    ],
    [
      "a test start the backend refused is forgotten",
      "0 started, 1000 stopped, 1200 started, 1300 refused, 2000 complete",
      ["refused", "complete 2000"],
    ],
  ])("%s", (_name, steps, ends) => expect(run(steps)).toEqual(ends));
});
