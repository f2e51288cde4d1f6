// Pictures for a person to look at: the five drawn pill styles in their five states, the pill
// page at 480x52 with a transparent background, composed over a light and a dark backdrop; and
// the settings page's six style previews. Written to <build>/artifacts/pill/ (or
// VOXTREL_ARTIFACTS_DIR). The test itself holds only that every state of a style looks different.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { after, before, describe, it } from "node:test";
import { browserSuite, distDir, withPage } from "./harness.mjs";

const env = browserSuite(before, after);
const OUT = resolve(process.env.VOXTREL_ARTIFACTS_DIR ?? join(distDir, "..", "artifacts"), "pill");
const STYLES = ["classic", "glow", "compact", "wave", "badge"];
const STATES = ["idle", "recording", "transcribing", "injecting", "error"];
const FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

function montage(tiles, columns, background, file) {
  execFileSync("montage", [
    ...tiles.flatMap(([label, path]) => ["-label", label, path]),
    "-font", FONT, "-pointsize", "11", "-fill", background === "#f4f4f8" ? "#333333" : "#dddddd",
    "-tile", `${columns}x`, "-geometry", "+8+8", "-background", background, file,
  ]);
}

describe("pill pictures", () => {
  it("the 5 styles by 5 states over a light and a dark backdrop", async () => {
    mkdirSync(OUT, { recursive: true });
    const tiles = [];
    for (const style of STYLES) {
      await withPage(env.browser, env.server, { viewport: { width: 480, height: 52 } }, async (s) => {
        await s.seedStorage({ pillVisibilityDefaultVersion: "auto-hide-2026-05-20", pillVisibility: "always", pillStyle: style });
        await s.open("/index.html?view=pill");
        const shots = [];
        for (const status of STATES) {
          await s.page.evaluate((st) => window.__forceStatus(st), status);
          await s.animationsDone(); // past every transition and the one-time shrink
          const png = await s.page.screenshot({ omitBackground: true });
          const path = join(OUT, `${style}-${status}.png`);
          writeFileSync(path, png);
          shots.push(png);
          tiles.push([`${style} ${status}`, path]);
        }
        for (let i = 0; i < shots.length; ++i)
          for (let j = i + 1; j < shots.length; ++j)
            assert.ok(!shots[i].equals(shots[j]), `${style}: ${STATES[i]} and ${STATES[j]} look the same`);
      });
    }
    montage(tiles, 5, "#f4f4f8", join(OUT, "grid-light.png"));
    montage(tiles, 5, "#1a1a1f", join(OUT, "grid-dark.png"));
    console.log(`pill grid: ${join(OUT, "grid-light.png")} and grid-dark.png`);
  });

  it("the six previews of the settings page", async () => {
    mkdirSync(OUT, { recursive: true });
    const script = { list_audio_devices: { value: [] } };
    const tiles = [];
    for (const theme of ["light", "dark"]) {
      await withPage(env.browser, env.server, { script, viewport: { width: 1100, height: 900 } }, async (s) => {
        await s.seedStorage({ pillVisibilityDefaultVersion: "auto-hide-2026-05-20", themeMode: theme });
        await s.open();
        await s.page.click(".nav-settings");
        for (const style of [...STYLES, "off"]) {
          await s.page.selectOption('[data-row="style"] select', style);
          await s.animationsDone();
          const path = join(OUT, `preview-${style}-${theme}.png`);
          await s.page.locator('[data-row="style"] .settings-row-control').screenshot({ path });
          tiles.push([`${style} (${theme})`, path]);
        }
      });
    }
    montage(tiles, 6, "#888888", join(OUT, "previews.png"));
  });
});
