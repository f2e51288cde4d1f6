// The page in each of the ten languages, in Chromium: the root's language and direction, texts
// from the language's own table, and numbers, dates and times as this engine's Intl formats them
// for the language code (engines differ, so nothing here is a fixed digit string).
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { browserSuite, withPage } from "./harness.mjs";
import { loadTables } from "./tables.mjs";

const env = browserSuite(before, after);
let tables;
before(async () => {
  tables = await loadTables();
});

const CODES = ["en", "zh", "hi", "es", "fr", "ar", "bn", "pt", "ru", "pa"];
const DAY = 24 * 60 * 60 * 1000;

/** 1234 dictations and 1234567 words, all but one of them made before today. */
function bigHistory() {
  const old = new Date(Date.now() - 3 * DAY).toISOString();
  const records = [{ id: "big", text: "a ".repeat(1234567 - 1233).trim(), timestamp: old, durationMs: 1000 }];
  for (let i = 0; i < 1233; i++) records.push({ id: `r${i}`, text: "a", timestamp: old, durationMs: 1000 });
  return JSON.stringify(records);
}

// Blanks of every kind (Intl groups French and Russian digits with a narrow no-break space) as one.
const squeeze = (text) => text.replace(/\s+/g, " ");
const pageText = async (page) => squeeze(await page.evaluate(() => document.body.innerText));
const format = async (page, code, n) => squeeze(await page.evaluate(([c, v]) => new Intl.NumberFormat(c).format(v), [code, n]));

describe("the page in each language", () => {
  for (const code of CODES) {
    it(`${code}: root language and direction, Home's greeting and counts`, async () => {
      const strings = tables.getStrings(code);
      await withPage(env.browser, env.server, {}, async (s) => {
        await s.seedStorage({ language: code, hasLaunchedBefore: "1", transcripts: bigHistory() });
        await s.open();
        const root = await s.page.evaluate(() => ({ lang: document.documentElement.lang, dir: document.documentElement.dir }));
        assert.deepEqual(root, { lang: code, dir: code === "ar" ? "rtl" : "ltr" });
        const text = await pageText(s.page);
        assert.ok(text.includes(strings.home.welcome), `${code}: ${strings.home.welcome}`);
        const dictations = await format(s.page, code, 1234);
        const words = await format(s.page, code, 1234567);
        assert.ok(text.includes(`${dictations} ${strings.home.dictations}`), `${code}: ${dictations} ${strings.home.dictations} in ${text}`);
        assert.ok(text.includes(`${words} ${strings.home.words}`), `${code}: ${words} ${strings.home.words}`);
      });
    });
  }

  for (const code of ["fr", "zh"]) {
    it(`${code}: Home's date and transcript times in the language's own formats`, async () => {
      const strings = tables.getStrings(code);
      await withPage(env.browser, env.server, {}, async (s) => {
        await s.page.goto(env.server.origin + "/blank");
        // Two records of today: one at local midnight, one now.
        const stamps = await s.page.evaluate(() => {
          const now = new Date();
          return [now.toISOString(), new Date(now.getFullYear(), now.getMonth(), now.getDate()).toISOString()];
        });
        const transcripts = JSON.stringify(stamps.map((timestamp, i) => ({ id: `t${i}`, text: `record ${i}`, timestamp, durationMs: 900 })));
        await s.seedStorage({ language: code, hasLaunchedBefore: "1", transcripts });
        await s.open();
        const expected = await s.page.evaluate(
          ([c, list]) => {
            const date = { weekday: "long", month: "long", day: "numeric" };
            const time = { hour: "2-digit", minute: "2-digit", hour12: true };
            const now = new Date();
            return {
              date: new Intl.DateTimeFormat(c, date).format(now),
              english: new Intl.DateTimeFormat("en", date).format(now),
              times: list.map((t) => new Intl.DateTimeFormat(c, time).format(new Date(t))),
              englishTime: new Intl.DateTimeFormat("en", time).format(new Date(list[1])),
            };
          },
          [code, stamps],
        );
        assert.notEqual(expected.date, expected.english);
        // Chromium writes French 12-hour times as English does ("12:00 AM"); Chinese has its own.
        if (code === "zh") assert.notEqual(expected.times[1], expected.englishTime);
        const text = await pageText(s.page);
        // The section label is drawn in capitals: compare without case.
        const label = squeeze(`${strings.home.today} — ${expected.date}`).toLocaleLowerCase(code);
        assert.ok(text.toLocaleLowerCase(code).includes(label), `${code}: ${label} in ${text}`);
        for (const time of expected.times) assert.ok(text.includes(squeeze(time)), `${code}: ${time} in ${text}`);
      });
    });
  }

  it("Chromium's digits for the Indian and Arabic codes (recorded for comparison with WebKitGTK)", async () => {
    await withPage(env.browser, env.server, {}, async (s) => {
      await s.open();
      const seen = await s.page.evaluate(() =>
        Object.fromEntries(["ar", "pa", "hi", "bn"].map((c) => [c, new Intl.NumberFormat(c).format(1234567)])),
      );
      // Devanagari and Bengali group by lakh in every engine; the digits themselves may differ.
      assert.match(seen.hi, /^12.34.567$/);
      assert.match(seen.bn, /^১২.৩৪.৫৬৭$/);
      console.log(`Intl.NumberFormat(code).format(1234567) in Chromium: ${JSON.stringify(seen)}`);
    });
  });
});
