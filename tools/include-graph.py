#!/usr/bin/env python3
"""The include graph of runtime/, unit by unit.

A unit is a header and its source (runtime/<folder>/<Name>.h and .cpp); an arrow runs from
a unit to every unit its files include. Prints the units that include each other (pairs)
and every larger group of units that reach each other (strongly connected), then each
unit's level (0: includes no other unit; otherwise one above the highest unit it
includes), unless --check is given.

  tools/include-graph.py [--root DIR] [--check] [--within FOLDER] [--levels FOLDER]

--check prints only the cycles and exits with 1 if there is any; --within FOLDER counts
only the cycles whose units all lie in FOLDER (e.g. runtime/sched). --levels FOLDER: the
units whose levels are shown (runtime/sched), counted among the units of that folder.
"""
import argparse
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"(runtime/[^"]+)\.(?:h|cpp)"', re.M)


def read_graph(root):
    units = {}
    base = os.path.join(root, "runtime")
    for folder, _, files in os.walk(base):
        for name in files:
            stem, ext = os.path.splitext(name)
            if ext not in (".h", ".cpp"):
                continue
            path = os.path.join(folder, name)
            unit = os.path.relpath(os.path.join(folder, stem), root)
            with open(path, encoding="utf-8") as f:
                text = f.read()
            units.setdefault(unit, set()).update(
                m for m in INCLUDE.findall(text) if m != unit)
    for unit, targets in units.items():
        units[unit] = {t for t in targets if t in units}
    return units


def strongly_connected(graph):
    """Tarjan's algorithm, iterative; returns the groups of more than one unit."""
    index, low, on_stack, stack, groups = {}, {}, set(), [], []
    counter = 0
    for start in sorted(graph):
        if start in index:
            continue
        work = [(start, iter(sorted(graph[start])))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, children = work[-1]
            advanced = False
            for child in children:
                if child not in index:
                    index[child] = low[child] = counter
                    counter += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(graph[child]))))
                    advanced = True
                    break
                if child in on_stack:
                    low[node] = min(low[node], index[child])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                group = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    group.append(member)
                    if member == node:
                        break
                if len(group) > 1:
                    groups.append(sorted(group))
    return groups


def levels(graph):
    level = {}

    def visit(unit, seen):
        if unit in level:
            return level[unit]
        if unit in seen:  # a cycle: levels are not defined; count it as the bottom
            return 0
        seen.add(unit)
        below = [visit(t, seen) for t in graph[unit]]
        seen.discard(unit)
        level[unit] = 1 + max(below) if below else 0
        return level[unit]

    for unit in graph:
        visit(unit, set())
    return level


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(__file__), ".."))
    parser.add_argument("--check", action="store_true")
    parser.add_argument("--within", metavar="FOLDER", default="runtime")
    parser.add_argument("--levels", metavar="FOLDER", default="runtime/sched")
    args = parser.parse_args()
    graph = read_graph(os.path.abspath(args.root))
    inside = args.within.rstrip("/") + "/"
    pairs = sorted({tuple(sorted((a, b))) for a in graph for b in graph[a] if a in graph[b]
                    and a.startswith(inside) and b.startswith(inside)})
    groups = [g for g in strongly_connected(graph)
              if (len(g) > 2 or tuple(g) not in pairs) and all(u.startswith(inside) for u in g)]
    for a, b in pairs:
        print(f"include each other: {a} <-> {b}")
    for group in groups:
        print(f"include cycle of {len(group)} units: {' '.join(group)}")
    if args.check:
        if pairs or groups:
            return 1
        count = sum(1 for u in graph if u.startswith(inside))
        print(f"no include cycles among the {count} units of {inside}")
        return 0
    folder = args.levels.rstrip("/") + "/"
    local = {u: {t for t in graph[u] if t.startswith(folder)} for u in graph if u.startswith(folder)}
    level = levels(local)
    shown = sorted(local, key=lambda u: (level[u], u))
    current = None
    for unit in shown:
        if level[unit] != current:
            current = level[unit]
            print(f"level {current}:")
        inside = sorted(os.path.relpath(t, folder) for t in graph[unit] if t.startswith(folder))
        print(f"  {os.path.relpath(unit, folder)}" + (f"  <- {' '.join(inside)}" if inside else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
