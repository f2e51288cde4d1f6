import { defineConfig } from "vitest/config";

// The page is served by the app from app://localhost/ out of the built files: no inline
// scripts (the content security policy forbids them) and no module-preload polyfill.
export default defineConfig({
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: "es2022",
  },
  server: { host: "127.0.0.1", port: 5173, strictPort: true },
  test: { environment: "node", include: ["src/**/*.test.ts", "src/**/*.test.tsx", "tests/scripts/**/*.test.ts"] },
});
