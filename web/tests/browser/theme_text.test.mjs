import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { after, before, describe, it } from "node:test";
import { browserSuite, recordBootOrder, withPage } from "./harness.mjs";

const env = browserSuite(before, after);
const TOKENS = JSON.parse(readFileSync(new URL("./theme_tokens.json", import.meta.url), "utf8"));

const rootState = (page) =>
  page.evaluate(() => ({ classes: document.documentElement.className, bg: getComputedStyle(document.body).backgroundColor }));

describe("themes", () => {
  for (const theme of Object.keys(TOKENS)) {
    it(`${theme}: the root class gives the table's 25 token values`, async () => {
      await withPage(env.browser, env.server, {}, async (s) => {
        await s.seedStorage({ themeMode: theme });
        await s.open();
        const names = Object.keys(TOKENS[theme]);
        const values = await s.page.evaluate((list) => {
          const style = getComputedStyle(document.documentElement);
          return Object.fromEntries(list.map((n) => [n, style.getPropertyValue(n).trim()]));
        }, names);
        assert.equal(names.length, 25);
        assert.deepEqual(values, TOKENS[theme]);
        assert.equal((await rootState(s.page)).classes, theme);
      });
    });
  }

  it("system: follows the system switching from light to dark while the page is open", async () => {
    await withPage(env.browser, env.server, { colorScheme: "light" }, async (s) => {
      await s.open();
      assert.deepEqual(await rootState(s.page), { classes: "light", bg: "rgb(251, 251, 253)" });
      await s.page.emulateMedia({ colorScheme: "dark" });
      await s.page.waitForFunction(() => document.documentElement.className === "dark");
      assert.deepEqual(await rootState(s.page), { classes: "dark", bg: "rgb(15, 15, 17)" });
      await s.page.emulateMedia({ colorScheme: "light" });
      await s.page.waitForFunction(() => document.documentElement.className === "light");
    });
  });

  it("neon stored with a light system is neon, and stays neon when the system turns dark", async () => {
    await withPage(env.browser, env.server, { colorScheme: "light" }, async (s) => {
      await s.seedStorage({ themeMode: "neon" });
      await s.open();
      assert.equal((await rootState(s.page)).classes, "neon");
      await s.page.emulateMedia({ colorScheme: "dark" });
      await s.settle();
      assert.equal((await rootState(s.page)).classes, "neon");
    });
  });

  for (const scheme of ["light", "dark"]) {
    it(`an invalid stored choice behaves as system (${scheme})`, async () => {
      await withPage(env.browser, env.server, { colorScheme: scheme }, async (s) => {
        await s.seedStorage({ themeMode: "Forest" });
        await s.open();
        assert.equal((await rootState(s.page)).classes, scheme);
      });
    });
  }

  it("sets the theme class before the view first renders", async () => {
    await withPage(env.browser, env.server, {}, async (s) => {
      await s.seedStorage({ themeMode: "midnight" });
      await s.context.addInitScript(recordBootOrder);
      await s.open();
      const order = await s.page.evaluate(() => window.__bootOrder);
      assert.ok(order.indexOf("class=midnight") >= 0 && order.indexOf("class=midnight") < order.indexOf("render"), order.join(" | "));
    });
  });
});

describe("fonts shipped with the page", () => {
  it("draws with Inter, Plus Jakarta Sans and Geist Mono, loaded from the page's own files", async () => {
    await withPage(env.browser, env.server, {}, async (s) => {
      const fontRequests = [];
      s.page.on("request", (r) => r.resourceType() === "font" && fontRequests.push(new URL(r.url()).pathname));
      await s.open();
      const state = await s.page.evaluate(async () => {
        await document.fonts.ready;
        const families = ["Inter", "Plus Jakarta Sans", "Geist Mono"];
        const loaded = (f) => [...document.fonts].filter((x) => x.family.replace(/"/g, "") === f && x.status === "loaded").length;
        return {
          loaded: families.map(loaded),
          // At the weights the page draws them with: body text, the page title, the version.
          check: ["400 14px Inter", '700 20px "Plus Jakarta Sans"', '400 11px "Geist Mono"'].map((f) => document.fonts.check(f)),
          body: getComputedStyle(document.body).fontFamily.split(",")[0].replace(/"/g, ""),
          title: getComputedStyle(document.querySelector(".page-title")).fontFamily.split(",")[0].replace(/"/g, ""),
          version: getComputedStyle(document.querySelector(".sidebar-version")).fontFamily.split(",")[0].replace(/"/g, ""),
        };
      });
      assert.ok(state.loaded.every((n) => n > 0), JSON.stringify(state.loaded));
      assert.deepEqual(state.check, [true, true, true]);
      assert.deepEqual([state.body, state.title, state.version], ["Inter", "Plus Jakarta Sans", "Geist Mono"]);
      assert.ok(fontRequests.length >= 3 && fontRequests.every((p) => /^\/assets\/.*\.woff2$/.test(p)), fontRequests.join(" "));
    });
  });
});

describe("language of the document", () => {
  it("Arabic writes right to left and mirrors the layout", async () => {
    await withPage(env.browser, env.server, {}, async (s) => {
      await s.seedStorage({ language: "ar" });
      await s.open();
      const state = await s.page.evaluate(() => ({
        lang: document.documentElement.lang,
        dir: document.documentElement.dir,
        sidebarLeft: document.querySelector(".sidebar").getBoundingClientRect().left,
        pageLeft: document.querySelector(".page").getBoundingClientRect().left,
      }));
      assert.deepEqual([state.lang, state.dir], ["ar", "rtl"]);
      assert.ok(state.sidebarLeft > state.pageLeft, JSON.stringify(state)); // the sidebar sits at the right
    });
  });

  it("an unknown language shows English, left to right", async () => {
    await withPage(env.browser, env.server, {}, async (s) => {
      await s.seedStorage({ language: "de" });
      await s.open();
      const state = await s.page.evaluate(() => [document.documentElement.lang, document.documentElement.dir]);
      assert.deepEqual(state, ["en", "ltr"]);
      assert.equal(await s.page.textContent(".page-intro"), "Voxtrel transcribes your voice and injects the text into any active app. Everything runs on this device.");
    });
  });
});
