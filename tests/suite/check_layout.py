#!/usr/bin/env python3
"""Reads the #include lines of every source file and fails, naming the
includes, when the folders of the modules depend on each other in a circle,
when the two programs include each other's folders, or when a folder holds
more than MAX_SOURCES sources (tests aside):
    check_layout.py SOURCE_DIR

Tests may include any layer, since they drive their module through the whole
walk; only module sources (not test files, test helpers or the tests/ tree)
make up the folder graph."""
import os
import re
import sys

MAX_SOURCES = 25
SKIP = {".git", "build", "node_modules"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SOURCE = (".cpp", ".hpp", ".c", ".h")
# Folders whose files include nothing of the other's, in either direction.
APART = ("kit_tools", "shader_pack_tool")


def sources(root):
    for top, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in SKIP)
        for f in sorted(files):
            if f.endswith(SOURCE):
                yield os.path.relpath(os.path.join(top, f), root)


def is_test(path):
    """Test code: the tests/ tree, testdata folders and test files or helpers."""
    parts = path.split(os.sep)
    return parts[0] == "tests" or "testdata" in parts or re.search(r"(^|_)test(_|\.)", parts[-1]) is not None


def top_folder(path):
    return path.split(os.sep)[0]


def cycle_from(graph, start):
    """A path start -> ... -> start through the graph, or None."""
    stack, seen = [(start, [start])], set()
    while stack:
        node, path = stack.pop()
        for nxt in sorted(graph.get(node, ())):
            if nxt == start:
                return path + [start]
            if nxt not in seen:
                seen.add(nxt)
                stack.append((nxt, path + [nxt]))
    return None


def main():
    root = sys.argv[1]
    problems = []
    graph, why = {}, {}
    counts = {}
    for path in sources(root):
        folder = os.path.dirname(path)
        if path.endswith((".cpp", ".c")) and not is_test(path):
            counts[folder] = counts.get(folder, 0) + 1
        text = open(os.path.join(root, path), encoding="utf-8", errors="replace").read()
        for inc in INCLUDE.findall(text):
            if not os.path.exists(os.path.join(root, inc)):
                continue  # a system header or one beside the file
            target = os.path.dirname(inc)
            a, b = top_folder(path), top_folder(inc)
            if a != b and {a, b} == set(APART):
                problems.append("%s includes %s (the two programs share only what lies below both)" % (path, inc))
            if is_test(path) or target == folder:
                continue
            graph.setdefault(folder, set()).add(target)
            why.setdefault((folder, target), "%s -> %s" % (path, inc))
    for folder, n in sorted(counts.items()):
        if n > MAX_SOURCES:
            problems.append("%s holds %d sources (at most %d): split it by job" % (folder, n, MAX_SOURCES))
    reported = set()
    for folder in sorted(graph):
        cycle = cycle_from(graph, folder)
        if cycle and frozenset(cycle) not in reported:
            reported.add(frozenset(cycle))
            steps = ["  " + why[(a, b)] for a, b in zip(cycle, cycle[1:])]
            problems.append("folders include each other: %s\n%s" % (" -> ".join(cycle), "\n".join(steps)))
    if problems:
        sys.exit("\n".join(problems))
    print("%d folders, no circle between them" % len(counts))


if __name__ == "__main__":
    main()
