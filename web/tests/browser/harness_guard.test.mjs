// The harness's own guards: each must turn what it watches into a failure.
import assert from "node:assert/strict";
import { after, before, it } from "node:test";
import { browserSuite, openPage, until } from "./harness.mjs";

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
