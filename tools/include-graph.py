#!/usr/bin/env python3
"""The folders of the product code and which include which, with any cycle.

    python3 tools/include-graph.py [-v] [CHECKOUT]

Prints one line per folder, "a -> [b, ...]", then a line "CYCLE a b ... a" for
each cycle, and exits with status 1 when there is one. -v adds every edge with
the file and the include that make it. The build refuses an include outside a
target's include root; this catches what the build cannot: a quote include
resolved beside the including file ("../lib/X.hpp") reaches any folder, and
two folders may each link the other's target.

A folder is a module: native/ZP*, platform/* and src/* (platform/shell/gtk,
platform/audio/engine and native/ZPAudio/include are folders of their own),
main/ and native_bridge/.
"""
import collections
import os
import re
import sys

TOPS = ["platform", "src", "main", "native", "native_bridge"]
# Where a flat or module-relative include is found, after the including
# file's own folder: the project root, the native modules' root and the four
# functions' header.
SEARCH = ["", "native", "native/ZPAudio/include"]
SUBFOLDERS = ["platform/shell/gtk", "platform/audio/engine", "native/ZPAudio/include"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def folder(path):
    for sub in SUBFOLDERS:
        if path.startswith(sub + "/"):
            return sub
    parts = path.split("/")
    if parts[0] in ("native", "platform", "src") and len(parts) > 2:
        return "/".join(parts[:2])
    return parts[0]


def main(argv):
    verbose = "-v" in argv
    args = [a for a in argv if a != "-v"]
    os.chdir(args[0] if args else os.path.join(os.path.dirname(__file__), ".."))
    edges = collections.defaultdict(set)
    for top in TOPS:
        for directory, _, names in os.walk(top):
            for name in names:
                if not name.endswith((".cpp", ".hpp", ".h", ".cc")):
                    continue
                path = os.path.join(directory, name)
                with open(path, errors="replace") as f:
                    text = f.read()
                for include in INCLUDE.findall(text):
                    candidates = [os.path.normpath(os.path.join(directory, include))]
                    candidates += [os.path.normpath(os.path.join(s, include)) for s in SEARCH]
                    target = next((c for c in candidates if os.path.isfile(c)), None)
                    if target and folder(path) != folder(target):
                        edges[folder(path)].add((folder(target), path, include))

    graph = {a: {b for b, _, _ in e} for a, e in edges.items()}
    for a in sorted(graph):
        print(a, "->", sorted(graph[a]))

    cycles = set()

    def visit(node, stack):
        for nxt in sorted(graph.get(node, ())):
            if nxt in stack:
                cycle = stack[stack.index(nxt):]
                # One rotation of each cycle, starting at its smallest folder.
                i = cycle.index(min(cycle))
                cycles.add(tuple(cycle[i:] + cycle[:i]))
            else:
                visit(nxt, stack + [nxt])

    for node in sorted(graph):
        visit(node, [node])
    for cycle in sorted(cycles):
        print("CYCLE", " ".join(cycle + (cycle[0],)))

    if verbose:
        for a in sorted(edges):
            for b, path, include in sorted(edges[a]):
                print(" ", a, "->", b, ":", path, include)
    return 1 if cycles else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
