// The Arabic page shows English from outside its tables (a transcript, dictionary terms, model
// text) and numbers in their own direction: measured by where the characters are drawn.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { artifactsDir, browserSuite, withPage } from "./harness.mjs";

const env = browserSuite(before, after);
const SENTENCE = "Please send the report to Maria, before Friday.";

/** The drawn box of the first occurrence of `part` inside the element `selector`. */
function boxOf([selector, part]) {
  const el = document.querySelector(selector);
  if (!el) throw new Error(`no ${selector}`);
  const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const at = node.textContent.indexOf(part);
    if (at === -1) continue;
    const range = document.createRange();
    range.setStart(node, at);
    range.setEnd(node, at + part.length);
    const r = range.getBoundingClientRect();
    return { left: r.left, right: r.right, top: r.top };
  }
  throw new Error(`"${part}" not in ${selector}: ${el.textContent}`);
}

/** Asserts that `first` is drawn left of `second` on the same line. */
async function leftOf(s, selector, first, second) {
  const a = await s.page.evaluate(boxOf, [selector, first]);
  const b = await s.page.evaluate(boxOf, [selector, second]);
  assert.ok(Math.abs(a.top - b.top) < 4, `${selector}: "${first}" and "${second}" on different lines`);
  assert.ok(a.right <= b.left + 0.5, `${selector}: "${first}" at ${a.left}–${a.right} is not left of "${second}" at ${b.left}–${b.right}`);
}

describe("English and numbers on the Arabic page", () => {
  for (const lang of ["ar", "en"]) {
    it(`${lang}: a transcript ends with its period, the counter reads 2 / 100, a duration 1m 4s`, async () => {
      await withPage(env.browser, env.server, {}, async (s) => {
        await s.seedStorage({
          language: lang,
          hasLaunchedBefore: "1",
          transcripts: JSON.stringify([{ id: "1", text: SENTENCE, timestamp: new Date().toISOString(), durationMs: 64000 }]),
          dictionary: '["Maria","Friday"]',
        });
        await s.open();
        await s.page.waitForSelector(".transcript-text");
        assert.equal(await s.page.evaluate(() => document.documentElement.dir), lang === "ar" ? "rtl" : "ltr");
        await leftOf(s, ".transcript-text", "Please", ".");
        await leftOf(s, ".transcript-text", "Maria", ",");
        await s.page.screenshot({ path: join(artifactsDir, `rtl-home-${lang}.png`) });
        await s.page.locator(".nav-item").nth(1).click();
        await s.page.waitForSelector(".dictionary-counter");
        await leftOf(s, ".dictionary-counter", "2", "100");
        await s.page.screenshot({ path: join(artifactsDir, `rtl-dictionary-${lang}.png`) });
        await s.page.locator(".nav-item").nth(2).click();
        await s.page.waitForSelector('[data-tile="total-time"]');
        await leftOf(s, '[data-tile="total-time"] .a7-value', "1m", "4s");
      });
    });
  }
});
