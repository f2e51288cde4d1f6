// The harness's own guards: each must turn what it watches into a failure.
import assert from "node:assert/strict";
import { createSocket } from "node:dgram";
import { after, before, it } from "node:test";
import { browserSuite, openPage, until, watchDeadProxy } from "./harness.mjs";

const env = browserSuite(before, after);

it("fails on a policy violation, a page error and a request leaving 127.0.0.1", async () => {
  const s = await openPage(env.browser, env.server);
  try {
    await s.open();
    await s.page.evaluate(() => {
      const inline = document.createElement("script");
      inline.textContent = "window.__inlineRan = true";
      document.head.appendChild(inline);
      setTimeout(() => {
        throw new Error("thrown by the test");
      });
      fetch("https://example.com/leak").catch(() => {});
    });
    await s.page.waitForFunction(() => (window.__policyViolations ?? []).length > 0);
    await until(() => s.problems.some((p) => p.startsWith("page error:")), "the page error reached the harness");
    await assert.rejects(s.assertClean(), (error) => {
      assert.match(error.message, /policy violation: script-src-elem inline/);
      assert.match(error.message, /page error: thrown by the test/);
      return true;
    });
    assert.equal(await s.page.evaluate(() => window.__inlineRan), undefined);
  } finally {
    await s.close();
  }
});

// The policy stops sub-resources before they are requested; a navigation it does not govern.
it("keeps requests to other hosts from leaving", async () => {
  const s = await openPage(env.browser, env.server);
  try {
    await s.open();
    await s.page.evaluate(() => (location.href = "http://192.0.2.1/elsewhere")).catch(() => {});
    await until(() => s.problems.some((p) => p.startsWith("request left 127.0.0.1: http://192.0.2.1/elsewhere")), "the request was stopped");
  } finally {
    await s.close();
  }
});

// What Chromium would send past a proxy unless told otherwise (link-local and *.localhost
// addresses), and WebSockets, which are no requests to Playwright. From about:blank, which has no
// policy to stop them first: each must fail, be reported, and have gone to the dead proxy.
it("keeps link-local, *.localhost and WebSocket connections from leaving, and reports them", async () => {
  const proxied = [];
  const unwatch = watchDeadProxy(env.browser, (line) => proxied.push(line));
  const s = await openPage(env.browser, env.server);
  try {
    // The page's own server is reached directly: loading the whole app sends the proxy nothing of it.
    await s.open();
    await s.settle();
    assert.deepEqual(s.problems, []);
    assert.deepEqual(proxied.filter((line) => line.includes("127.0.0.1")), []);
    const port = new URL(env.server.origin).port;
    const cases = [
      { url: "http://169.254.169.254/latest/meta-data/", sent: "GET http://169.254.169.254/latest/meta-data/ HTTP/1.1" },
      { url: "http://[fe80::1]/", sent: "GET http://[fe80::1]/ HTTP/1.1" },
      // The page's own server under another name: it would answer, were the name let past the proxy.
      { url: `http://guard.localhost:${port}/blank`, sent: `GET http://guard.localhost:${port}/blank HTTP/1.1` },
      { url: "ws://guard.example/socket", socket: true, sent: "CONNECT guard.example:80 HTTP/1.1" },
    ];
    await s.page.goto("about:blank");
    await s.page.evaluate((list) => {
      window.__outcomes = {};
      const settle = (url, outcome) => (window.__outcomes[url] ??= outcome);
      for (const { url, socket } of list) {
        if (socket) {
          const ws = new WebSocket(url);
          ws.onopen = () => settle(url, "answered");
          ws.onclose = () => settle(url, "failed");
        } else {
          // no-cors: an answer from any server counts, whatever its headers.
          fetch(url, { mode: "no-cors" }).then(() => settle(url, "answered"), () => settle(url, "failed"));
        }
      }
    }, cases);
    await s.page.waitForFunction((n) => Object.keys(window.__outcomes).length === n, cases.length);
    const outcomes = await s.page.evaluate(() => window.__outcomes);
    assert.deepEqual(
      cases.map(({ url, sent }) => ({ url, outcome: outcomes[url], proxied: proxied.includes(sent) })),
      cases.map(({ url }) => ({ url, outcome: "failed", proxied: true })),
    );
    for (const { url, socket } of cases) {
      const reported = `${socket ? "websocket" : "request"} left 127.0.0.1: ${url}`;
      await until(() => s.problems.includes(reported), reported);
    }
    await assert.rejects(s.assertClean(), /websocket left 127.0.0.1: ws:\/\/guard.example\/socket/);
  } finally {
    unwatch();
    await s.close();
  }
});

// WebRTC sends UDP around any proxy, even to a STUN server on 127.0.0.1 (here a socket the test
// holds): the browser must neither send it a datagram nor offer a UDP candidate.
it("lets WebRTC send no UDP", async () => {
  const sink = createSocket("udp4");
  const datagrams = [];
  sink.on("message", (message) => datagrams.push(message.length));
  await new Promise((ok) => sink.bind(0, "127.0.0.1", ok));
  const s = await openPage(env.browser, env.server);
  try {
    await s.page.evaluate(async (stun) => {
      const pc = new RTCPeerConnection({ iceServers: [{ urls: stun }] });
      window.__candidates = [];
      pc.onicecandidate = (e) => e.candidate && window.__candidates.push(e.candidate.candidate);
      pc.onicegatheringstatechange = () => pc.iceGatheringState === "complete" && (window.__gathered = true);
      pc.createDataChannel("probe");
      await pc.setLocalDescription();
      window.__peer = pc;
    }, `stun:127.0.0.1:${sink.address().port}`);
    // A STUN server that never answers keeps the gathering going for long: a datagram ends the wait.
    await until(async () => datagrams.length > 0 || (await s.page.evaluate(() => window.__gathered === true)), "gathering ended");
    const candidates = await s.page.evaluate(() => window.__candidates);
    assert.deepEqual(candidates.filter((c) => / udp /i.test(c)), []);
    assert.deepEqual(datagrams, []);
    await s.assertClean();
  } finally {
    await s.close();
    sink.close();
  }
});

it("answers commands from the script: values, errors, delays and held answers", async () => {
  const script = {
    get_active_model: { value: "base" },
    select_model: { error: "Model not found" },
    slow: [{ value: 1, delayMs: 150 }, { value: 2 }],
    held: { hold: true, value: "released" },
  };
  const s = await openPage(env.browser, env.server, { script });
  try {
    await s.open();
    const results = await s.page.evaluate(async () => {
      const post = (cmd) => window.webkit.messageHandlers.voxtrel.postMessage({ kind: "invoke", cmd, args: { a: 1 } });
      const out = {};
      out.value = await post("get_active_model");
      out.error = await post("select_model").catch((e) => `rejected: ${e.message}`);
      out.unknown = await post("no_such").catch((e) => `rejected: ${e.message}`);
      const t = performance.now();
      out.slow = [await post("slow"), await post("slow"), await post("slow")];
      out.slowMs = performance.now() - t;
      let settled = false;
      const pending = post("held").then((v) => ((settled = true), v));
      await new Promise((r) => setTimeout(r, 100));
      out.heldEarly = settled;
      window.__pendingHeld = pending;
      return out;
    });
    assert.equal(results.value, '"base"');
    assert.equal(results.error, "rejected: Model not found");
    assert.equal(results.unknown, "rejected: Command no_such not found");
    assert.deepEqual(results.slow, ["1", "2", "2"]);
    assert.ok(results.slowMs >= 140, String(results.slowMs));
    assert.equal(results.heldEarly, false);
    assert.equal(await s.release("held"), true);
    assert.equal(await s.page.evaluate(() => window.__pendingHeld), '"released"');
    // The test's own messages, apart from the main window's pushes.
    const names = (await s.calls()).filter((c) => c.args?.a === 1).map((c) => c.cmd);
    assert.deepEqual(names, ["get_active_model", "select_model", "no_such", "slow", "slow", "slow", "held"]);
    await s.assertClean();
  } finally {
    await s.close();
  }
});
