#!/usr/bin/env python3
"""Checks the module graph of src/ against the CMake DEPS, the one place it is written down.

Every folder src/<module>/ and src/platform/<layer>/ with a CMakeLists.txt is a module
(voxtrel_<module>, voxtrel_platform_<layer>). A quoted include "<module>/..." or
"platform/<layer>/..." of another module must be named in the including module's DEPS (or a
target_link_libraries of its target), every module named there must be included by some file of
the module, and the graph must have no cycle. Failures name the file, the line and the include.

  check-includes.py [--graph]   --graph prints each module's DEPS on the graph, lowest first
"""
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SRC = ROOT / "src"
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def module_of(relative):
    """The module a path under src/ belongs to, or None for the top-level files."""
    parts = Path(relative).parts
    if len(parts) < 2:
        return None
    if parts[0] == "platform":
        return "platform_" + parts[1] if len(parts) > 2 else None
    return parts[0]


def read_deps():
    """module -> {module: "CMakeLists.txt:line"} from voxtrel_module(...) and target_link_libraries."""
    modules, deps = {}, {}
    for cmake in sorted(SRC.rglob("CMakeLists.txt")):
        text = re.sub(r"#[^\n]*", "", cmake.read_text())  # comments, keeping the line count
        for match in re.finditer(r"voxtrel_module\(\s*(\w+)([^)]*)\)", text):
            modules[match.group(1)] = cmake
        for match in re.finditer(r"(voxtrel_module|target_link_libraries)\(\s*(\w+)([^)]*)\)", text):
            owner = match.group(2)
            if match.group(1) == "target_link_libraries":
                if not owner.startswith("voxtrel_"):
                    continue
                owner = owner[len("voxtrel_"):]
            line = text.count("\n", 0, match.start()) + 1
            where = f"{cmake.relative_to(ROOT)}:{line}"
            for word in match.group(3).split():
                if word.startswith("voxtrel_"):
                    deps.setdefault(owner, {})[word[len("voxtrel_"):]] = where
    # Targets that are no module folder (the page's assets, imported libraries) are no edges.
    return modules, {m: {d: w for d, w in deps.get(m, {}).items() if d in modules} for m in modules}


def read_includes(modules):
    """module -> {included module: [(file, line, include)]}."""
    uses = {m: {} for m in modules}
    for path in sorted(SRC.rglob("*")):
        if path.suffix not in (".h", ".cpp") or not path.is_file():
            continue
        owner = module_of(path.relative_to(SRC))
        if owner is None:
            continue  # the executable's entry links everything
        for number, text in enumerate(path.read_text(errors="replace").splitlines(), 1):
            match = INCLUDE.match(text)
            if not match or not (SRC / match.group(1)).exists():
                continue  # generated or a library's own header
            target = module_of(match.group(1))
            if target and target != owner:
                uses[owner].setdefault(target, []).append((path.relative_to(ROOT), number, match.group(1)))
    return uses


def cycles(graph):
    """Strongly connected components with more than one module (Tarjan)."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for nxt in sorted(graph.get(node, ())):
            if nxt not in index:
                visit(nxt)
                low[node] = min(low[node], low[nxt])
            elif nxt in on_stack:
                low[node] = min(low[node], index[nxt])
        if low[node] == index[node]:
            component = []
            while True:
                top = stack.pop()
                on_stack.discard(top)
                component.append(top)
                if top == node:
                    break
            if len(component) > 1:
                found.append(sorted(component))

    sys.setrecursionlimit(10000)
    for node in sorted(graph):
        if node not in index:
            visit(node)
    return found


def layers(graph):
    """Modules ordered so that each comes after everything it depends on."""
    order, placed = [], set()
    while len(placed) < len(graph):
        ready = sorted(m for m in graph if m not in placed and set(graph[m]) <= placed)
        if not ready:
            order.extend(sorted(m for m in graph if m not in placed))  # a cycle's modules
            break
        order.extend(ready)
        placed.update(ready)
    return order


def main():
    modules, deps = read_deps()
    uses = read_includes(modules)
    failures = []
    for owner in sorted(modules):
        for target, sites in sorted(uses[owner].items()):
            if target not in deps[owner]:
                for file, line, include in sites:
                    failures.append(f"{file}:{line}: includes \"{include}\", but the DEPS of {owner} "
                                    f"({modules[owner].relative_to(ROOT)}) do not name voxtrel_{target}")
        for target, where in sorted(deps[owner].items()):
            if target not in uses[owner]:
                failures.append(f"{where}: {owner} names voxtrel_{target}, but no file of {owner} includes it")
    for component in cycles(uses):
        edges = []
        for owner in component:
            for target in sorted(set(uses[owner]) & set(component)):
                file, line, include = uses[owner][target][0]
                edges.append(f"  {owner} -> {target}  ({file}:{line}: \"{include}\")")
        failures.append("include cycle: {" + ", ".join(component) + "}\n" + "\n".join(edges))
    if "--graph" in sys.argv[1:]:
        for module in layers(deps):
            print(f"{module}: {' '.join(sorted(deps[module]))}")
    for failure in failures:
        print(failure, file=sys.stderr)
    if failures:
        print(f"check-includes: {len(failures)} problem(s)", file=sys.stderr)
        return 1
    print(f"check-includes: {len(modules)} modules, no include outside the DEPS, no cycle")
    return 0


if __name__ == "__main__":
    sys.exit(main())
