import assert from "node:assert/strict";
import { after, before, it } from "node:test";
import { browserSuite, withPage } from "./harness.mjs";

const env = browserSuite(before, after);

// A fault in the browser itself, so the unchanged bundle fails while rendering the main window.
function breakNumberFormatting() {
  Intl.NumberFormat = function () {
    throw new Error("number formatting is broken");
  };
}

it("a render failure shows the error screen; its second button removes only the history", async () => {
  await withPage(env.browser, env.server, {}, async (s) => {
    await s.seedStorage({
      transcripts: JSON.stringify([{ id: "1", text: "hello", timestamp: "2026-03-01T09:00:00.000Z", durationMs: 0 }]),
      dictionary: '["Voxtrel"]',
      language: "fr",
      themeMode: "dark",
    });
    await s.context.addInitScript(breakNumberFormatting);
    await s.open();
    await s.page.waitForSelector(".crash-screen");
    const screen = await s.page.evaluate(() => {
      const el = document.querySelector(".crash-screen");
      const style = getComputedStyle(el);
      return {
        title: el.querySelector("h1").textContent,
        text: el.querySelector("p").textContent,
        message: el.querySelector("pre").textContent,
        buttons: [...el.querySelectorAll("button")].map((b) => b.textContent),
        colors: [style.backgroundColor, style.color],
        main: document.querySelectorAll(".main-window").length,
      };
    });
    assert.equal(screen.title, "Voxtrel hit an error");
    assert.match(screen.text, /^Your transcripts, dictionary and settings are stored locally and were not sent anywhere\. Reloading usually fixes this\. If it keeps happening, clearing the dictation history is the most likely fix — /);
    assert.equal(screen.message, "number formatting is broken");
    assert.deepEqual(screen.buttons, ["Reload", "Clear history and reload"]);
    assert.deepEqual(screen.colors, ["rgb(11, 11, 13)", "rgb(229, 231, 235)"]);
    assert.equal(screen.main, 0);
    assert.ok(s.consoleLines.some((l) => l.type === "error" && l.text.startsWith("Voxtrel crashed:")));

    // "Reload" reloads and keeps everything.
    await Promise.all([s.page.waitForEvent("load"), s.page.click("button.crash-reload")]);
    await s.page.waitForSelector(".crash-screen");
    assert.ok((await s.storage()).transcripts);

    await Promise.all([s.page.waitForEvent("load"), s.page.click("button.crash-clear")]);
    await s.page.waitForSelector(".crash-screen");
    const after = await s.storage();
    assert.equal(after.transcripts, undefined);
    assert.deepEqual([after.dictionary, after.language, after.themeMode], ['["Voxtrel"]', "fr", "dark"]);
  });
});
