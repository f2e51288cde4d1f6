// Evaluated by the app (VOXTREL_TEST_SCRIPT) after each page load. Posts crafted raw messages
// straight to the shell's channel, records how each is answered, then proves the app still
// answers an ordinary command. Every result line reaches the test through frontend_log.
(async () => {
  if (new URLSearchParams(location.search).get("view")) return;
  const post = (m) => window.webkit.messageHandlers.voxtrel.postMessage(m);
  const log = (msg) => post({ kind: "invoke", cmd: "frontend_log", args: { msg: "e2e: " + msg } });
  // Once per app run: a second load would mean the page's process ended on the way.
  if (sessionStorage.getItem("e2e-bad-messages")) {
    await log("page loaded again");
    return;
  }
  sessionStorage.setItem("e2e-bad-messages", "sent");
  const timings = [];
  // `patience`: how long an answer may take. A busy machine answers late, so only the message
  // WebKit may drop gets a short one (either outcome is right for it).
  const attempt = async (name, message, patience = 60000) => {
    const started = performance.now();
    let outcome;
    try {
      // WebKit's page process drops a message it cannot clone without settling the promise.
      const unanswered = new Promise((r) => setTimeout(() => r(undefined), patience));
      const answer = await Promise.race([post(message), unanswered]);
      outcome = answer === undefined ? `no answer in ${patience / 1000} s` : "resolved " + answer;
    } catch (e) {
      outcome = "rejected " + (e && e.message !== undefined ? e.message : e);
    }
    timings.push(name + " " + Math.round(performance.now() - started) + " ms");
    await log(name + ": " + outcome);
  };
  const nested = (depth) => {
    let value = 0;
    for (let i = 0; i < depth; i++) value = { a: value };
    return value;
  };
  const wide = (count) => {
    const args = { msg: "e2e: wide message arrived" };
    for (let i = 0; i < count; i++) args["k" + i] = i;
    return args;
  };

  try {
    await attempt("invoke cmd 5", { kind: "invoke", cmd: 5, args: {} });
    await attempt("invoke cmd null", { kind: "invoke", cmd: null, args: {} });
    await attempt("app op 7", { kind: "app", op: 7 });
    await attempt("test op 7", { kind: "test", op: 7 });
    await attempt("test label 5", { kind: "test", op: "visible", label: 5 });
    await attempt("test width text", { kind: "test", op: "create_window", label: "w", width: "wide" });
    await attempt("nested 1000", { kind: "invoke", cmd: "frontend_log", args: { msg: "e2e: deep", n: nested(1000) } });
    await attempt("nested 20000", { kind: "invoke", cmd: "frontend_log", args: { msg: "e2e: deep", n: nested(20000) } });
    await attempt("nested 100000", { kind: "invoke", cmd: "frontend_log", args: { msg: "e2e: deep", n: nested(100000) } }, 5000);
    const cyclic = { msg: "e2e: cyclic" };
    cyclic.self = cyclic;
    await attempt("cycle", { kind: "invoke", cmd: "frontend_log", args: cyclic });
    let shared = 0;
    for (let i = 0; i < 60; i++) shared = [shared, shared];
    await attempt("shared 2^60", { kind: "invoke", cmd: "frontend_log", args: { msg: "e2e: shared", shared } });
    const mebibyte = "x".repeat(1 << 20);
    await attempt("one string 40 times", { kind: "invoke", cmd: "frontend_log", args: { msg: "e2e: big", v: Array(40).fill(mebibyte) } });
    await attempt("keys 120000", { kind: "invoke", cmd: "frontend_log", args: wide(120000) });
    await attempt("valid call after", { kind: "invoke", cmd: "get_active_model", args: {} });
    await attempt("valid app call after", { kind: "app", op: "version" });
    await log("timings " + timings.join(", "));
    await log("done");
  } catch (e) {
    await log("error " + (e && e.message ? e.message : e));
  }
})();
