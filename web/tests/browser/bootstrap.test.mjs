import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { browserSuite, recordBootOrder, withPage } from "./harness.mjs";

const env = browserSuite(before, after);

describe("bootstrap", () => {
  for (const path of ["/index.html?view=pill", "/index.html?lang=en&view=pill"]) {
    it(`${path} is the pill view, transparent before it renders`, async () => {
      await withPage(env.browser, env.server, {}, async (s) => {
        await s.context.addInitScript(recordBootOrder);
        await s.open(path);
        const state = await s.page.evaluate(() => ({
          order: window.__bootOrder,
          classes: [...document.documentElement.classList].sort(),
          html: getComputedStyle(document.documentElement).backgroundColor,
          body: getComputedStyle(document.body).backgroundColor,
          root: getComputedStyle(document.getElementById("root")).backgroundColor,
          pill: document.querySelectorAll(".pill-root").length,
          main: document.querySelectorAll(".main-window").length,
        }));
        assert.deepEqual(state.classes, ["light", "pill-view"]);
        assert.deepEqual([state.html, state.body, state.root], Array(3).fill("rgba(0, 0, 0, 0)"));
        assert.deepEqual([state.pill, state.main], [1, 0]);
        const render = state.order.indexOf("render");
        assert.ok(render > 0, state.order.join(" | "));
        const beforeRender = state.order.slice(0, render);
        assert.ok(beforeRender.some((m) => m.startsWith("class=") && m.includes("pill-view")), beforeRender.join(" | "));
        assert.ok(beforeRender.some((m) => m.includes("background: transparent")), beforeRender.join(" | "));
        // The pill runs the visibility migration when it first renders; it writes nothing else.
        assert.deepEqual(await s.storage(), { pillVisibility: "auto", pillVisibilityDefaultVersion: "auto-hide-2026-05-20" });
      });
    });
  }

  for (const path of ["/index.html", "/index.html?view=main", "/?view=pil"]) {
    it(`${path} is the main window`, async () => {
      await withPage(env.browser, env.server, {}, async (s) => {
        await s.open(path);
        const state = await s.page.evaluate(() => ({
          pillView: document.documentElement.classList.contains("pill-view"),
          main: document.querySelectorAll(".main-window").length,
          body: getComputedStyle(document.body).backgroundColor,
          brand: document.querySelector(".brand")?.textContent,
        }));
        assert.deepEqual(state, { pillView: false, main: 1, body: "rgb(251, 251, 253)", brand: "Voxtrel" });
      });
    });
  }

  it("installs the event entry and reads the version through the channel", async () => {
    await withPage(env.browser, env.server, { script: { $version: "0.3.1" } }, async (s) => {
      await s.open();
      await s.page.waitForFunction(() => document.querySelector(".sidebar-version")?.textContent === "v0.3.1");
      assert.equal(await s.page.evaluate(() => typeof window.__voxtrelIpc?.event), "function");
      const calls = await s.calls();
      // Beside the version, the main window asks the updater once (the update dialog's check).
      const app = calls.filter((c) => c.kind === "app").sort((a, b) => a.op.localeCompare(b.op));
      assert.deepEqual(app, [{ kind: "app", op: "check", timeout: 15000 }, { kind: "app", op: "version" }]);
    });
  });
});
