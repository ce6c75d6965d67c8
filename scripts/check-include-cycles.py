#!/usr/bin/env python3
"""Fails when the folders of a program include each other in a circle.

Each folder of plugin/ and helper/ (subfolders included) is a node;
`#include "other/x.hpp"` in a file of folder A is an edge A -> other. A bare
`#include "x.hpp"` stays in the folder, or is an edge to the top when the
folder has no such file and the top has. Prints the graph and every cycle
found; exit status 1 on a cycle.
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def folder_graph(program: pathlib.Path):
    graph = {}
    for path in sorted(program.rglob("*")):
        if path.suffix not in (".cpp", ".hpp", ".h", ".mm"):
            continue
        rel = path.relative_to(program)
        node = rel.parent.as_posix() if rel.parent.as_posix() != "." else "(top)"
        edges = graph.setdefault(node, set())
        for target in INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace")):
            parts = target.split("/")
            if len(parts) < 2:
                # A bare name is the folder's own header; one the folder lacks is found at the top, where
                # the program's include path starts.
                if node != "(top)" and not (path.parent / target).exists() and (program / target).exists():
                    edges.add("(top)")
                continue
            other = "/".join(parts[:-1])
            if (program / other).is_dir() and other != node:
                edges.add(other)
    return graph


def cycles(graph):
    found, state, stack = [], {}, []

    def visit(node):
        state[node] = "open"
        stack.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == "open":
                found.append(stack[stack.index(nxt):] + [nxt])
            elif nxt not in state:
                visit(nxt)
        stack.pop()
        state[node] = "done"

    for node in sorted(graph):
        if node not in state:
            visit(node)
    return found


def main():
    root = pathlib.Path(__file__).resolve().parent.parent
    failed = False
    for name in ("plugin", "helper"):
        graph = folder_graph(root / name)
        for node in sorted(graph):
            print(f"{name}/{node} -> {', '.join(sorted(graph[node])) or '-'}")
        for cycle in cycles(graph):
            failed = True
            print(f"include cycle in {name}/: {' -> '.join(cycle)}", file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
