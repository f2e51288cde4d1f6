// Home, Dictionary and Analytics on stored histories, with a fixed clock and time zone.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { join } from "node:path";
import { artifactsDir, withPage } from "./harness.mjs";
import { probeSuite } from "./probe_build.mjs";

const env = probeSuite(before, after);
const BERLIN = { context: { timezoneId: "Europe/Berlin" } };
const rec = (id, text, timestamp, durationMs = 1000) => ({ id, text, timestamp, durationMs });
const kbd = (s, scope) => s.page.locator(`${scope} kbd`).allTextContents();

const listening = () =>
  window.__fakeChannel.calls.some((c) => c.cmd === "frontend_log" && c.args.msg.startsWith("all backend event listeners registered"));

async function ready(s) {
  await s.open();
  await s.page.waitForFunction(listening);
}

describe("home", () => {
  it("today starts at local midnight: 23:59 yesterday is left out, 00:00 today is listed", async () => {
    await withPage(env.browser, env.server, BERLIN, async (s) => {
      await s.page.clock.setFixedTime(new Date("2026-03-10T09:00:00+01:00"));
      await s.seedStorage({
        transcripts: JSON.stringify([
          rec("2", "just after midnight", "2026-03-09T23:00:00.000Z"),
          rec("1", "just before midnight", "2026-03-09T22:59:00.000Z"),
        ]),
      });
      await ready(s);
      assert.deepEqual(await s.page.locator(".transcript-text").allTextContents(), ["just after midnight"]);
      assert.deepEqual(await s.page.locator(".transcript-time").allTextContents(), ["12:00 AM"]);
      assert.equal(await s.page.textContent(".section-label"), "Today — Tuesday, March 10");
      assert.equal(await s.page.textContent(".stat-line"), "2 dictations|6 words");
    });
  });

  it("French dates and times", async () => {
    await withPage(env.browser, env.server, BERLIN, async (s) => {
      await s.page.clock.setFixedTime(new Date("2026-03-10T15:30:00+01:00"));
      await s.seedStorage({ language: "fr", transcripts: JSON.stringify([rec("1", "bonjour", "2026-03-10T13:05:00.000Z")]) });
      await ready(s);
      const expected = await s.page.evaluate(() => ({
        date: new Intl.DateTimeFormat("fr", { weekday: "long", month: "long", day: "numeric" }).format(new Date()),
        time: new Intl.DateTimeFormat("fr", { hour: "2-digit", minute: "2-digit", hour12: true }).format(new Date("2026-03-10T13:05:00Z")),
      }));
      assert.equal(expected.date, "mardi 10 mars");
      assert.ok((await s.page.textContent(".section-label")).endsWith(` — ${expected.date}`));
      assert.equal(await s.page.textContent(".transcript-time"), expected.time);
    });
  });

  it("the hero card keeps its size while Test is hidden", async () => {
    await withPage(env.browser, env.server, {}, async (s) => {
      await ready(s);
      const box = () => s.page.locator(".hero").boundingBox();
      const idle = await box();
      assert.ok(await s.page.isVisible(".hero-test"));
      await s.emit("recording-started");
      await s.emit("recording-stopped");
      await s.page.waitForSelector(".banner-busy");
      const busy = await box();
      assert.deepEqual([busy.width, busy.height], [idle.width, idle.height]);
      assert.equal(await s.page.isVisible(".hero-test"), false);
      assert.equal(await s.page.isDisabled(".hero-test"), true);
    });
  });

  it("key caps for each hotkey choice and for an unknown stored value", async () => {
    await withPage(env.browser, env.server, {}, async (s) => {
      await s.seedStorage({ hotkey: "Alt+F4" });
      await ready(s);
      assert.deepEqual(await kbd(s, ".hero-title"), ["Alt+F4"]);
      for (const [value, caps] of [
        ["fn", ["Right Ctrl"]],
        ["Meta+Shift+Space", ["Super", "Shift", "Space"]],
        ["Meta+Shift+D", ["Super", "Shift", "D"]],
        ["Control+Space", ["Ctrl", "Space"]],
      ]) {
        await s.page.click(".nav-settings");
        await s.page.evaluate((v) => window.__settings.onHotkeyChange(v), value);
        await s.page.click(".nav-item >> text=Home");
        assert.deepEqual(await kbd(s, ".hero-title"), caps, value);
        assert.deepEqual(await kbd(s, ".home-empty"), caps, value);
        assert.equal(await s.page.locator(".hero-title .hotkey-plus").count(), caps.length - 1);
      }
    });
  });

  it("copy: the check mark moves to the second record copied within 1.5 s, then goes", async () => {
    const context = { permissions: ["clipboard-read", "clipboard-write"] };
    await withPage(env.browser, env.server, { context }, async (s) => {
      // The mark's timer runs on the page's clock, stopped from the start: only runFor moves it.
      await s.installStoppedClock();
      const now = await s.page.evaluate(() => Date.now());
      await s.seedStorage({
        transcripts: JSON.stringify([rec("2", "second text", new Date(now - 1000).toISOString()), rec("1", "first text", new Date(now - 2000).toISOString())]),
      });
      await s.open();
      await s.runUntil(listening);
      const buttons = s.page.locator(".copy-button");
      const marked = () => s.page.evaluate(() => [...document.querySelectorAll(".copy-button")].map((b) => b.classList.contains("copied")));
      await buttons.nth(1).click();
      await s.page.waitForFunction(() => document.querySelectorAll(".copy-button.copied").length === 1);
      assert.deepEqual(await marked(), [false, true]);
      assert.equal(await s.page.evaluate(() => navigator.clipboard.readText()), "first text");
      await s.page.clock.runFor(700);
      await buttons.nth(0).click();
      await s.page.waitForFunction(() => document.querySelector(".copy-button.copied") === document.querySelector(".copy-button"));
      assert.deepEqual(await marked(), [true, false]);
      assert.equal(await s.page.evaluate(() => navigator.clipboard.readText()), "second text");
      await s.page.clock.runFor(1000); // the first mark's timer would have ended here
      assert.deepEqual(await marked(), [true, false]);
      await s.page.clock.runFor(499);
      assert.deepEqual(await marked(), [true, false]);
      await s.page.clock.runFor(1);
      assert.deepEqual(await marked(), [false, false]);
    });
  });
});

describe("home's long day", () => {
  // Rows of one to four lines, so that the rows' heights differ.
  const words = (i) => `record ${i} ` + "spoken words ".repeat((i * 7) % 40);
  const longDay = (now, count) => Array.from({ length: count }, (_, i) => rec(`r${i}`, words(i), new Date(now - (i + 1) * 1000).toISOString()));
  const shownRows = (s) =>
    s.page.evaluate(() => {
      const box = document.querySelector(".page.home").getBoundingClientRect();
      return [...document.querySelectorAll(".transcript-row")]
        .filter((r) => {
          const b = r.getBoundingClientRect();
          return b.bottom > box.top && b.top < box.bottom;
        })
        .map((r) => [Number(r.getAttribute("aria-posinset")), r.querySelector(".transcript-text").textContent]);
    });

  it("scrolling through 400 rows shows every row once in order, with few in the document at a time; a deep row copies", async () => {
    const context = { permissions: ["clipboard-read", "clipboard-write"] };
    await withPage(env.browser, env.server, { context }, async (s) => {
      const now = await s.page.evaluate(() => Date.now());
      await s.seedStorage({ transcripts: JSON.stringify(longDay(now, 400)) });
      await ready(s);
      const seen = new Map();
      let most = 0;
      for (let step = 0; step < 2000; step++) {
        for (const [pos, text] of await shownRows(s)) seen.set(pos, text);
        most = Math.max(most, await s.page.locator(".transcript-row").count());
        const atEnd = await s.page.evaluate(() => {
          const page = document.querySelector(".page.home");
          const end = page.scrollTop + page.clientHeight >= page.scrollHeight - 1;
          page.scrollTop += page.clientHeight * 0.7;
          return end;
        });
        if (atEnd && seen.has(400)) break;
        await s.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      }
      assert.deepEqual([...seen.keys()].sort((a, b) => a - b), Array.from({ length: 400 }, (_, i) => i + 1));
      for (const [pos, text] of seen) assert.equal(text, words(pos - 1), `row ${pos}`);
      assert.ok(most < 120, `${most} rows in the document at once`);
      // The last row sits at the end of the list, where the whole list's height puts it.
      const last = await s.page.evaluate(() => {
        const list = document.querySelector(".transcript-list").getBoundingClientRect();
        const row = document.querySelector('.transcript-row[aria-posinset="400"]').getBoundingClientRect();
        return list.bottom - row.bottom;
      });
      assert.ok(Math.abs(last) < 2, `${last} px between the last row and the list's end`);

      const deep = s.page.locator('.transcript-row[aria-posinset="395"] .copy-button');
      await deep.click();
      await s.page.waitForFunction(() => document.querySelector('.transcript-row[aria-posinset="395"] .copy-button.copied'));
      assert.equal(await s.page.evaluate(() => navigator.clipboard.readText()), words(394));
      assert.equal(await s.page.locator(".transcript-row").first().getAttribute("aria-setsize"), "400");
    });
  });

  it("Tab walks the copy buttons one row at a time far past the first screen", async () => {
    await withPage(env.browser, env.server, {}, async (s) => {
      const now = await s.page.evaluate(() => Date.now());
      await s.seedStorage({ transcripts: JSON.stringify(longDay(now, 300)) });
      await ready(s);
      await s.page.locator(".copy-button").first().focus();
      for (let i = 2; i <= 120; i++) {
        await s.page.keyboard.press("Tab");
        const at = await s.page.evaluate(() => document.activeElement.closest(".transcript-row")?.getAttribute("aria-posinset"));
        assert.equal(at, String(i));
      }
      assert.ok((await s.page.locator(".transcript-row").count()) < 120);
    });
  });
});

describe("dictionary", () => {
  it("trimmed terms, the duplicate rule, the counter and usage counts", async () => {
    const history = [rec("1", "The category of हिन्दी text, with C++ and (x) and a [note].", new Date().toISOString())];
    await withPage(env.browser, env.server, {}, async (s) => {
      await s.seedStorage({ dictionary: '["cat","हिन्दी","C++","(x)","[note]"]', transcripts: JSON.stringify(history) });
      await ready(s);
      await s.page.click(".nav-item >> text=Dictionary");
      const rows = () =>
        s.page.evaluate(() =>
          [...document.querySelectorAll(".dictionary-row")].map((r) => [r.querySelector(".dictionary-term").textContent, r.querySelector(".dictionary-usage").textContent]),
        );
      assert.deepEqual(await rows(), [
        ["cat", "—"],
        ["हिन्दी", "1x"],
        ["C++", "1x"],
        ["(x)", "1x"],
        ["[note]", "1x"],
      ]);
      assert.equal(await s.page.textContent(".dictionary-counter"), "5 / 100");
      assert.equal(await s.page.isDisabled(".dictionary-add"), true);
      await s.page.fill(".dictionary-input", "   ");
      assert.equal(await s.page.isDisabled(".dictionary-add"), true);
      await s.page.fill(".dictionary-input", "  Kubernetes  ");
      await s.page.press(".dictionary-input", "Enter");
      await s.page.fill(".dictionary-input", "kubernetes");
      await s.page.click(".dictionary-add");
      assert.equal(await s.page.inputValue(".dictionary-input"), "");
      assert.equal(await s.page.textContent(".toast-message"), '"Kubernetes" is already in your dictionary.');
      assert.deepEqual((await rows()).map(([t]) => t), ["cat", "हिन्दी", "C++", "(x)", "[note]", "Kubernetes"]);
      assert.equal(await s.page.textContent(".dictionary-counter"), "6 / 100");
      await s.page.click('.dictionary-row:has-text("C++") .dictionary-remove');
      assert.deepEqual((await rows()).map(([t]) => t), ["cat", "हिन्दी", "(x)", "[note]", "Kubernetes"]);
      assert.equal(await s.page.evaluate(() => localStorage.getItem("dictionary")), '["cat","हिन्दी","(x)","[note]","Kubernetes"]');
    });
  });

  it("at 100 terms the field and the button are disabled and the placeholder changes", async () => {
    const terms = Array.from({ length: 100 }, (_, i) => `term${i}`);
    await withPage(env.browser, env.server, {}, async (s) => {
      await s.seedStorage({ dictionary: JSON.stringify(terms) });
      await ready(s);
      await s.page.click(".nav-item >> text=Dictionary");
      assert.equal(await s.page.isDisabled(".dictionary-input"), true);
      assert.equal(await s.page.isDisabled(".dictionary-add"), true);
      assert.equal(await s.page.getAttribute(".dictionary-input", "placeholder"), "Maximum limit of 100 words reached");
      assert.equal(await s.page.getAttribute(".dictionary-input", "aria-label"), "Add a new word or phrase...");
      await s.page.click('.dictionary-row:has-text("term99") .dictionary-remove');
      assert.equal(await s.page.isDisabled(".dictionary-input"), false);
      assert.equal(await s.page.getAttribute(".dictionary-input", "placeholder"), "Add a new word or phrase...");
    });
  });
});

describe("analytics", () => {
  const tiles = (s) =>
    s.page.evaluate(() => Object.fromEntries([...document.querySelectorAll(".a7-tile")].map((t) => [t.dataset.tile, t.querySelector(".a7-value").textContent])));

  it("shortly after midnight with records only from yesterday: zero figures, the none insight, the streak counts", async () => {
    await withPage(env.browser, env.server, BERLIN, async (s) => {
      await s.page.clock.setFixedTime(new Date("2026-03-10T00:10:00+01:00"));
      await s.seedStorage({
        transcripts: JSON.stringify([
          rec("3", "alpha beta gamma", "2026-03-09T20:00:00.000Z", 3000),
          rec("2", "alpha beta", "2026-03-08T20:00:00.000Z", 0),
          rec("1", "alpha", "2026-03-06T20:00:00.000Z", 61000),
        ]),
      });
      await ready(s);
      await s.page.click(".nav-item >> text=Analytics");
      assert.deepEqual(await tiles(s), {
        dictations: "0", words: "0", wpm: "0", streak: "2d", avg: "0", "total-time": "0s", "max-time": "0s", "max-words": "0",
      });
      assert.equal(await s.page.textContent(".a7-insight-text"), "Start dictating to see fun insights here.");
      assert.equal(await s.page.locator(".a7-peak").count(), 0);
      assert.equal(await s.page.textContent(".a7-no-data"), "No data yet. Start dictating to see your vocabulary analysis.");
      await s.page.click('[data-period="7d"]');
      assert.deepEqual(await tiles(s), {
        dictations: "3", words: "6", wpm: "4", streak: "2d", avg: "2", "total-time": "1m 4s", "max-time": "1m 1s", "max-words": "3",
      });
      assert.equal(await s.page.textContent(".a7-insight-text"), 'Your most-used word is "alpha" — spoken 3 times.');
      assert.equal(await s.page.textContent(".a7-peak"), "Peak dictation: 3 words in one go");
      const words = await s.page.evaluate(() =>
        [...document.querySelectorAll(".a7-word")].map((w) => [w.querySelector(".a7-rank").textContent, w.querySelector(".a7-word-text").textContent, w.querySelector(".a7-count").textContent]),
      );
      assert.deepEqual(words, [["01", "alpha", "3x"], ["02", "beta", "2x"], ["03", "gamma", "1x"]]);
      assert.equal(await s.page.textContent(".a7-lifetime"), "6 lifetime words");
      const periods = await s.page.locator(".a7-period").allTextContents();
      assert.deepEqual(periods, ["Today", "7d", "30d", "1yr", "Forever"]);
    });
  });

  it("stop words and short words only: no top word; grouped numbers in the insight", async () => {
    const long = Array.from({ length: 1234 }, (_, i) => `w${i}x`).join(" ");
    await withPage(env.browser, env.server, {}, async (s) => {
      const now = new Date().toISOString();
      await s.seedStorage({ transcripts: JSON.stringify([rec("1", "the and of it is we go to", now)]) });
      await ready(s);
      await s.page.click(".nav-item >> text=Analytics");
      assert.equal(await s.page.textContent(".a7-no-data"), "No data yet. Start dictating to see your vocabulary analysis.");
      assert.equal(await s.page.textContent(".a7-insight-text"), "1 dictations so far. Every word counts.");
      await s.emit("dictation-complete", long);
      await s.page.waitForFunction(() => document.querySelector(".a7-insight-text").textContent.startsWith("You've"));
      assert.equal(await s.page.textContent(".a7-insight-text"), "You've spoken over 1,242 words — that's a short essay, entirely by voice.");
      assert.equal(await s.page.textContent(".a7-peak"), "Peak dictation: 1234 words in one go");
    });
  });

  it("the eight tiles fill every row at every width, in English and Arabic", async () => {
    for (const lang of ["en", "ar"]) {
      await withPage(env.browser, env.server, {}, async (s) => {
        await s.seedStorage({ language: lang, transcripts: JSON.stringify([rec("1", "alpha beta gamma", new Date().toISOString())]) });
        await ready(s);
        await s.page.locator(".nav-item").nth(2).click();
        await s.page.waitForSelector(".a7-tile");
        for (const width of [520, 640, 760, 900, 1100, 1440, 1920]) {
          await s.page.setViewportSize({ width, height: 620 });
          const rows = await s.page.evaluate(() => {
            const byTop = new Map();
            for (const tile of document.querySelectorAll(".a7-tile")) {
              // Layout boxes: the tiles' entry animation moves them but not their place in the grid.
              byTop.set(tile.offsetTop, [...(byTop.get(tile.offsetTop) ?? []), tile.offsetWidth]);
            }
            return [...byTop.values()];
          });
          const perRow = rows.map((r) => r.length);
          assert.equal(perRow.reduce((a, b) => a + b, 0), 8, `${lang} ${width}px`);
          assert.ok(perRow.every((n) => n === perRow[0]), `${lang} ${width}px: rows of ${perRow.join(" + ")}`);
          assert.ok(rows.flat().every((w) => w >= 110), `${lang} ${width}px: tiles ${rows.flat().join(", ")} px wide`);
          if (width === 900 || width === 760) {
            await s.page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished)));
            await s.page.screenshot({ path: join(artifactsDir, `analytics-${lang}-${width}.png`) });
          }
        }
      });
    }
  });
});
