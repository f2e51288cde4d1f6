// Fails when the page's modules import each other in a circle, type-only imports included: a file
// never imports from a file that (directly or through others) imports it. The graph is the
// TypeScript compiler's own reading of each file's imports, resolved with the page's tsconfig, so
// what it sees is what the build sees. Style sheets, raw imports and packages are not page modules.
//
//   node scripts/check-cycles.mjs [folder]   (default: src; run from web/)
import { readdirSync, readFileSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import ts from "typescript";

const webDir = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const root = resolve(webDir, process.argv[2] ?? "src");

const config = ts.getParsedCommandLineOfConfigFile(join(webDir, "tsconfig.json"), {}, {
  ...ts.sys,
  onUnRecoverableConfigFileDiagnostic: (d) => {
    throw new Error(ts.flattenDiagnosticMessageText(d.messageText, "\n"));
  },
});
const options = config.options;

function sourceFiles(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return sourceFiles(path);
    return /\.(ts|tsx|mts)$/.test(entry.name) && !entry.name.endsWith(".d.ts") ? [path] : [];
  });
}

/** Each file's imports (and re-exports) that resolve to a file of the page, with their line. */
function importGraph(files) {
  const inPage = new Set(files);
  const graph = new Map();
  for (const file of files) {
    const text = readFileSync(file, "utf8");
    const { importedFiles } = ts.preProcessFile(text, true, true);
    const edges = [];
    for (const imported of importedFiles) {
      if (!imported.fileName.startsWith(".")) continue;
      const resolved = ts.resolveModuleName(imported.fileName, file, options, ts.sys).resolvedModule;
      const target = resolved && resolve(resolved.resolvedFileName);
      if (target && inPage.has(target)) {
        edges.push({ target, line: text.slice(0, imported.pos).split("\n").length });
      }
    }
    graph.set(file, edges);
  }
  return graph;
}

/** The strongly connected components with a circle in them (Tarjan's algorithm). */
function circles(graph) {
  let next = 0;
  const index = new Map();
  const low = new Map();
  const stack = [];
  const onStack = new Set();
  const found = [];
  function visit(v) {
    index.set(v, next);
    low.set(v, next);
    next++;
    stack.push(v);
    onStack.add(v);
    for (const { target } of graph.get(v)) {
      if (!index.has(target)) {
        visit(target);
        low.set(v, Math.min(low.get(v), low.get(target)));
      } else if (onStack.has(target)) {
        low.set(v, Math.min(low.get(v), index.get(target)));
      }
    }
    if (low.get(v) === index.get(v)) {
      const component = [];
      let w;
      do {
        w = stack.pop();
        onStack.delete(w);
        component.push(w);
      } while (w !== v);
      const selfImport = graph.get(v).some((e) => e.target === v);
      if (component.length > 1 || selfImport) found.push(component);
    }
  }
  for (const v of graph.keys()) if (!index.has(v)) visit(v);
  return found;
}

/** One circle through a component, as the import lines that close it. */
function oneCircle(graph, component) {
  const members = new Set(component);
  const start = [...component].sort()[0];
  const path = [];
  const seen = new Set();
  function walk(v) {
    for (const edge of graph.get(v)) {
      if (!members.has(edge.target)) continue;
      path.push({ from: v, ...edge });
      if (edge.target === start) return true;
      if (!seen.has(edge.target)) {
        seen.add(edge.target);
        if (walk(edge.target)) return true;
      }
      path.pop();
    }
    return false;
  }
  walk(start);
  return path;
}

const graph = importGraph(sourceFiles(root));
const found = circles(graph);
const name = (file) => relative(webDir, file);
for (const component of found) {
  console.error(`import circle among ${component.length} file(s):`);
  for (const step of oneCircle(graph, component)) {
    console.error(`  ${name(step.from)}:${step.line} imports ${name(step.target)}`);
  }
}
if (found.length > 0) process.exit(1);
console.log(`${graph.size} page modules, no import circle`);
