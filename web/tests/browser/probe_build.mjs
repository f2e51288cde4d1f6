// The page built once more with the settings page replaced by settings_probe.tsx, so a test can
// change every setting through the main window's own callbacks, also those whose controls come
// with later tabs. Everything else is the production page: same entry, same policy.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";
import { browserSuite, launchBrowser, startServer } from "./harness.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const webDir = resolve(here, "../..");

export async function buildProbePage() {
  const outDir = mkdtempSync(join(tmpdir(), "voxtrel-probe-"));
  await build({
    root: webDir,
    configFile: join(webDir, "vite.config.ts"),
    logLevel: "error",
    build: { outDir, emptyOutDir: true },
    resolve: { alias: [{ find: /^\.\.\/settings\/settings_view$/, replacement: join(here, "settings_probe.tsx") }] },
  });
  return { dir: outDir, remove: () => rmSync(outDir, { recursive: true, force: true }) };
}

/** Like browserSuite, over the probe build. */
export function probeSuite(before, after) {
  const env = {};
  before(async () => {
    env.build = await buildProbePage();
    env.server = await startServer({ dir: env.build.dir });
    env.browser = await launchBrowser();
  });
  after(async () => {
    await env.browser?.close();
    await env.server?.close();
    env.build?.remove();
  });
  return env;
}
export { browserSuite };
