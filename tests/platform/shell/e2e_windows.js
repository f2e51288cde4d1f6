// Evaluated by the app (VOXTREL_TEST_SCRIPT) in every window after each page load. Drives the
// shell through the page's message channel and reports through frontend_log, so each line the
// test checks has made a real round trip from the page to the backend.
(async () => {
  const post = (m) => window.webkit.messageHandlers.voxtrel.postMessage(m);
  const log = (msg) => post({ kind: "invoke", cmd: "frontend_log", args: { msg: "e2e: " + msg } });
  const test = (op, more = {}) => post({ kind: "test", op, ...more });
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (what, ok, ms = 10000) => {
    for (let t = 0; t < ms; t += 50) {
      if (ok()) return true;
      await sleep(50);
    }
    await log("timed out waiting for " + what);
    return false;
  };
  const view = new URLSearchParams(location.search).get("view") || "main";
  // How the page sees its window: its visibility, the root's mark, and its animations.
  const looks = () => {
    const running = document.getAnimations().filter((a) => a.playState === "running").length;
    const paused = document.getAnimations().filter((a) => a.playState === "paused").length;
    return "visibility=" + document.visibilityState +
      " marked=" + document.documentElement.classList.contains("view-hidden") +
      " running=" + running + " paused=" + paused;
  };
  const rendered = () => document.querySelector(".main-window") !== null;

  // Events as the page receives them, through the entry point the bridge installs.
  await until("the bridge", () => window.__voxtrelIpc !== undefined);
  const ipc = window.__voxtrelIpc;
  const deliver = ipc.event;
  ipc.event = (name, payload) => {
    // The main page asks the pill to echo its marker through the storage both pages share.
    if (name === "e2e-share") {
      localStorage.setItem("pill-ready", localStorage.getItem("e2e-marker") || "none");
      return;
    }
    log(view + " got " + name + " " + JSON.stringify(payload));
    deliver(name, payload);
  };

  try {
    await log(view + " loaded " + location.href);
    if (view === "pill") {
      // Each change is logged, and left in the shared storage for the main page to wait on.
      document.addEventListener("visibilitychange", () => {
        log("pill " + looks());
        localStorage.setItem("e2e-pill-visibility", document.visibilityState);
      });
      document.addEventListener("animationstart", () => localStorage.setItem("e2e-pill-animating", "yes"));
      return;
    }

    await until("the main window's view", rendered);
    await log("main rendered=" + rendered());
    await log("version=" + JSON.parse(await post({ kind: "app", op: "version" })));
    try {
      await post({ kind: "invoke", cmd: "no_such_command", args: {} });
      await log("unknown command resolved");
    } catch (e) {
      await log("unknown command rejected: " + (e && e.message ? e.message : e));
    }

    // An inline script must not run (content security policy of the response).
    let violation = "";
    document.addEventListener("securitypolicyviolation", (e) => (violation = e.violatedDirective));
    const inline = document.createElement("script");
    inline.textContent = "window.__inlineRan = true;";
    document.head.appendChild(inline);
    await until("violation report", () => violation !== "", 3000);
    await log("inline script ran=" + (window.__inlineRan === true) + " violated=" + violation);

    const marker = String(Math.random()).slice(2);
    window.__e2eMarker = marker;
    localStorage.setItem("e2e-marker", marker);

    // The page's first pushes prime the pill window; make one only when they have not yet.
    if (!JSON.parse(await test("exists", { label: "pill" }))) {
      await test("create_window", {
        label: "pill", url: "index.html?view=pill", title: "Voxtrel pill", width: 480, height: 52,
        decorated: false, transparent: true, always_on_top: true, skip_taskbar: true, focusable: false,
        click_through: true,
      });
    }
    // Until the pill's hook has installed its event entry, the echo request goes unanswered: ask again.
    await until("pill page", () => {
      if (localStorage.getItem("pill-ready") === marker) return true;
      test("emit_to", { label: "pill", event: "e2e-share", payload: null }).catch(() => {});
      return false;
    });
    await log("pill shares storage=" + (localStorage.getItem("pill-ready") === marker));
    await log("handles main=" + JSON.parse(await test("handle", { label: "main" })) +
      " pill=" + JSON.parse(await test("handle", { label: "pill" })));

    await test("emit", { event: "recording-started", payload: { n: 1 } });
    await test("emit_to", { label: "pill", event: "dictation-complete", payload: "only pill" });
    await sleep(500);

    await test("close", { label: "main" });
    await until("the page to see its window hidden", () => document.visibilityState === "hidden");
    await log("main visible after close=" + JSON.parse(await test("visible", { label: "main" })) +
      " exists=" + JSON.parse(await test("exists", { label: "main" })));
    // The recording banner's wave bars and dot stop while nobody can see them.
    await log("main closed " + looks());
    await test("show", { label: "main" });
    await until("the page to see its window shown", () => document.visibilityState === "visible");
    await log("main visible after show=" + JSON.parse(await test("visible", { label: "main" })) +
      " same page=" + (window.__e2eMarker === marker));
    await log("main shown " + looks());
    // The pill recording again (its bars loop), hidden and shown: its page reports each change.
    localStorage.removeItem("e2e-pill-animating");
    await test("emit_to", { label: "pill", event: "recording-started", payload: { n: 2 } });
    await until("the pill's bars to loop", () => localStorage.getItem("e2e-pill-animating") === "yes");
    await test("hide", { label: "pill" });
    await until("the pill's page to see it hidden", () => localStorage.getItem("e2e-pill-visibility") === "hidden");
    await test("show", { label: "pill" });
    await until("the pill's page to see it shown", () => localStorage.getItem("e2e-pill-visibility") === "visible");
    // The main window brought up over the pill, the pill shown again while it is still mapped,
    // then the main window shown once more: the pill stays above it.
    await test("show", { label: "main" });
    await test("show", { label: "pill" });
    await test("show", { label: "main" });
    // Navigation away from the app's own origin is refused; the page stays as it was.
    location.href = "https://example.com/elsewhere";
    await sleep(500);
    await log("after navigation away href=" + location.href + " same page=" + (window.__e2eMarker === marker));
    await log("done");
  } catch (e) {
    await log("error " + (e && e.message ? e.message : e));
  }
})();
