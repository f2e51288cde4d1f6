// The page's own string tables, read from the TypeScript sources through Vite, so a test states
// what a view must show in the words of the table it comes from.
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { createServer } from "vite";

const webDir = resolve(dirname(fileURLToPath(import.meta.url)), "../..");

/** { LANGUAGES, getStrings, interpolate, textDirection, getUpdateTexts } of src/i18n. */
export async function loadTables() {
  const vite = await createServer({
    root: webDir,
    configFile: false,
    logLevel: "silent",
    appType: "custom",
    server: { middlewareMode: true, hmr: false, watch: null },
    optimizeDeps: { noDiscovery: true, include: [] },
  });
  try {
    const languages = await vite.ssrLoadModule("/src/i18n/languages.ts");
    const update = await vite.ssrLoadModule("/src/i18n/update_texts.ts");
    return { ...languages, getUpdateTexts: update.getUpdateTexts };
  } finally {
    await vite.close();
  }
}
