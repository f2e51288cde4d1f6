import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { afterEach, describe, expect, it } from "vitest";

const script = resolve(dirname(fileURLToPath(import.meta.url)), "../../scripts/check-cycles.mjs");
const dirs: string[] = [];
afterEach(() => dirs.splice(0).forEach((dir) => rmSync(dir, { recursive: true, force: true })));

function check(files: Record<string, string>) {
  const dir = mkdtempSync(join(tmpdir(), "voxtrel-cycles-"));
  dirs.push(dir);
  for (const [name, text] of Object.entries(files)) {
    mkdirSync(dirname(join(dir, name)), { recursive: true });
    writeFileSync(join(dir, name), text);
  }
  const run = spawnSync(process.execPath, [script, dir], { encoding: "utf8" });
  return { status: run.status, stderr: run.stderr };
}

// Each check starts node and loads the compiler: seconds on a busy machine.
describe("the page's import circle check", { timeout: 120_000 }, () => {
  it("fails on a circle closed by a type-only import, naming each import line", () => {
    const run = check({
      "app.tsx": 'import "./app.css";\nimport { View } from "./views/view";\nexport type Status = "idle";\n',
      "views/view.tsx": 'import type { Status } from "../app";\nexport const View = (s: Status) => s;\n',
    });
    expect(run.status).toBe(1);
    expect(run.stderr).toMatch(/app\.tsx:2 imports .*views\/view\.tsx/);
    expect(run.stderr).toMatch(/views\/view\.tsx:1 imports .*app\.tsx/);
  });

  it("passes a graph whose shared types live in their own module, and a file importing itself fails", () => {
    const clean = check({
      "types.ts": "export type Status = 'idle';\n",
      "app.tsx": 'import { View } from "./view";\nimport type { Status } from "./types";\nexport const s: Status = "idle";\n',
      "view.tsx": 'import type { Status } from "./types";\nimport { h } from "preact";\nexport const View = (s: Status) => s;\n',
    });
    expect(clean).toEqual({ status: 0, stderr: "" });
    expect(check({ "self.ts": 'export * from "./self";\n' }).status).toBe(1);
  });
});
