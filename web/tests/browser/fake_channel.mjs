// The shell's message channel as the page sees it, installed by page.addInitScript before the
// page's script runs. It answers like the shell: a command resolves with its answer as JSON text
// or rejects with the error text; {kind:"app"} operations answer the version, exit and relaunch.
// Events go to the page through window.__voxtrelIpc.event, as the shell delivers them.
//
// `script` maps a command to its answer, or to a list of answers used one per call (the last
// one repeats):
//   { value: any }            resolve with the value
//   { error: "text" }         reject with the text
//   { delayMs: n, ... }       answer after n ms
//   { hold: true, ... }       answer only when the test calls window.__fakeChannel.release(cmd)
// "frontend_log" answers null unless scripted; any other unscripted command is rejected with
// the shell's "Command <name> not found". `script.$version` replaces the version "0.1.0".
// {kind:"window", op:"shape"} (the pill's drawn boxes) answers `script.$shapeUsed` (false: a
// composited desktop needs no shape); window.__fakeChannel.setShapeUsed(flag) changes it, as
// compositing that starts or stops changes the shell's answer.
//
// The updater: {kind:"app", op:"check"} answers `script.$check` (an answer as above; default
// null, no update); op "downloadAndInstall" answers `script.$install` (default null) after
// delivering `script.$installEvents` ([{event, contentLength?, chunkLength?}]) as the shell's
// "updater-download" events. window.__fakeChannel.updaterEvent(event, fields) sends one more
// to the latest download while its answer is held.
//
// This function is serialised into the page: it must not use anything from its module.
export function installFakeChannel(script) {
  const calls = [];
  const times = []; // Date.now() of each call, on the page's clock (Playwright's when installed)
  const held = new Map();
  const used = new Map();

  const nextAnswer = (cmd) => {
    const entry = script[cmd];
    if (entry === undefined) {
      return cmd === "frontend_log" ? { value: null } : { error: `Command ${cmd} not found` };
    }
    if (!Array.isArray(entry)) return entry;
    const n = used.get(cmd) ?? 0;
    used.set(cmd, n + 1);
    return entry[Math.min(n, entry.length - 1)];
  };

  const settle = (answer) =>
    "error" in answer ? Promise.reject(new Error(answer.error)) : Promise.resolve(JSON.stringify(answer.value ?? null));

  const answerFor = (cmd) => {
    const answer = nextAnswer(cmd);
    let ready = Promise.resolve();
    if (answer.hold) {
      ready = new Promise((release) => {
        const waiting = held.get(cmd) ?? [];
        waiting.push(release);
        held.set(cmd, waiting);
      });
    }
    if (answer.delayMs) ready = ready.then(() => new Promise((r) => setTimeout(r, answer.delayMs)));
    return ready.then(() => settle(answer));
  };

  let lastDownload = null;
  const sendUpdaterEvent = (event, fields = {}) => {
    const payload = { id: lastDownload, event };
    if (fields.contentLength !== undefined) payload.contentLength = fields.contentLength;
    if (fields.chunkLength !== undefined) payload.chunkLength = fields.chunkLength;
    window.__voxtrelIpc?.event("updater-download", payload);
  };

  const channel = {
    postMessage(message) {
      // The shell reads a structured clone; keep a copy as it was sent.
      const copy = JSON.parse(JSON.stringify(message));
      calls.push(copy);
      times.push(Date.now());
      if (copy.kind === "invoke") return answerFor(copy.cmd);
      if (copy.kind === "app") {
        if (copy.op === "version") return Promise.resolve(JSON.stringify(script.$version ?? "0.1.0"));
        if (copy.op === "exit" || copy.op === "relaunch") return Promise.resolve("null");
        if (copy.op === "check") return script.$check === undefined ? Promise.resolve("null") : answerFor("$check");
        if (copy.op === "downloadAndInstall") {
          lastDownload = copy.id;
          for (const e of script.$installEvents ?? []) sendUpdaterEvent(e.event, e);
          return script.$install === undefined ? Promise.resolve("null") : answerFor("$install");
        }
        return Promise.reject(new Error(`Unknown app operation ${copy.op}`));
      }
      if (copy.kind === "window" && copy.op === "shape") return Promise.resolve(JSON.stringify(Boolean(script.$shapeUsed)));
      return Promise.reject(new Error(`Unknown message kind ${copy.kind}`));
    },
  };

  window.webkit = { messageHandlers: { voxtrel: channel } };
  window.__fakeChannel = {
    calls,
    times,
    /** Lets the oldest held answer of `cmd` go; false when none is held. */
    release(cmd) {
      const waiting = held.get(cmd) ?? [];
      const next = waiting.shift();
      if (next) next();
      return Boolean(next);
    },
    updaterEvent: sendUpdaterEvent,
    setShapeUsed(flag) {
      script.$shapeUsed = flag;
    },
    /** Commands sent so far, by name. */
    commands: () => calls.filter((c) => c.kind === "invoke").map((c) => c.cmd),
  };
}

/** The checks' answers with every access granted, so that nothing is pending. */
export const EVERY_ACCESS_GRANTED = {
  check_accessibility: { value: true },
  is_fn_monitor_active: { value: true },
  check_mic_permission: { value: "authorized" },
  apple_speech_authorization_status: { value: "authorized" },
  apple_speech_is_available: { value: true },
};
