// The backend's own model lists (25 speech and 4 cleanup rows), printed by a program built with
// the tests, and small ways to change rows of them for one case.
import { execFileSync } from "node:child_process";
import { existsSync } from "node:fs";
import { dirname, join } from "node:path";
import { artifactsDir } from "./harness.mjs";

const buildDir = dirname(artifactsDir);

/** { speech, cleanup } as list_models and list_formatting_models answer with nothing downloaded. */
export function modelLists() {
  const program = join(buildDir, "tests/web/print_model_lists");
  if (!existsSync(program)) throw new Error(`${program} is missing: build the project first, or set VOXTREL_BUILD_DIR`);
  const lists = JSON.parse(execFileSync(program, { encoding: "utf8" }));
  if (lists.speech.length !== 25 || lists.cleanup.length !== 4) throw new Error("unexpected catalogue sizes");
  return lists;
}

/** A copy of `rows` with `changes` ({id: {field: value}}) applied; `active` names the one active row. */
export function withRows(rows, changes = {}, active) {
  return rows.map((r) => ({
    ...r,
    ...(active === undefined ? {} : { active: r.id === active }),
    ...(changes[r.id] ?? {}),
  }));
}
