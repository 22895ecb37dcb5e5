#!/usr/bin/env python3
"""Reads every #include of the tree and holds it against docs/layers.txt.

Usage: check_layers.py [ROOT]   (ROOT: the source tree, default this checkout)

Prints one line for each include that the table does not allow and for each
circle of includes, and exits 1 when there is any; 0 when every include is
allowed; 2 when the table cannot be read.
"""

import fnmatch
import os
import re
import subprocess
import sys

SOURCE_ENDINGS = (".h", ".hpp", ".c", ".cc", ".cpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


class TableError(Exception):
    pass


class Table:
    def __init__(self, path):
        self.path = path
        self.rows = {}  # who -> set of what
        self.orders = {}  # folder -> list of entries
        with open(path, encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                line = line.split("#", 1)[0].strip()
                if not line:
                    continue
                if ":" not in line:
                    raise TableError(f"{path}:{number}: no colon in {line!r}")
                who, what = (part.strip() for part in line.split(":", 1))
                if who.startswith("order "):
                    folder = who[len("order "):].strip()
                    self.orders[folder] = what.split()
                else:
                    self.rows[who] = set(what.split())

    def row_for(self, path):
        """The key of the row that holds for a file: a pattern first, else
        the nearest folder above it; None when no row holds."""
        for who in self.rows:
            if any(c in who for c in "*?[") and fnmatch.fnmatch(path, who):
                return who
        folder = os.path.dirname(path)
        while folder:
            if folder in self.rows:
                return folder
            folder = os.path.dirname(folder)
        return None

    def rank(self, path):
        """The floor of a file inside its folder's order; None when the
        folder has no order, -1 when the file is not in it."""
        folder, name = os.path.split(path)
        entries = self.orders.get(folder)
        if entries is None:
            return None
        if name in entries:
            return entries.index(name)
        stem = os.path.splitext(name)[0]
        return entries.index(stem) if stem in entries else -1


def tree_files(root):
    try:
        out = subprocess.run(
            ["git", "-C", root, "ls-files", "--cached", "--others", "--exclude-standard", "-z"],
            check=True, capture_output=True).stdout.decode()
        files = [f for f in out.split("\0") if f]
    except (OSError, subprocess.CalledProcessError):
        files = []
        for top, dirs, names in os.walk(root):
            dirs[:] = [d for d in dirs if not d.startswith((".", "build"))]
            for n in names:
                files.append(os.path.relpath(os.path.join(top, n), root))
    return sorted(f for f in files
                  if f.endswith(SOURCE_ENDINGS) and os.path.isfile(os.path.join(root, f)))


def includes(root, path):
    with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if m:
                yield number, m.group(1) == "<", m.group(2)


def check(root, table_path):
    table = Table(table_path)
    table_name = os.path.relpath(table_path, root)
    files = tree_files(root)
    known = set(files)
    problems = []
    graph = {f: [] for f in files}
    for path in files:
        who = table.row_for(path)
        allowed = table.rows.get(who, set()) if who is not None else set()
        folder = os.path.dirname(path)
        own_rank = table.rank(path)
        if own_rank == -1:
            problems.append(f"{path}: stands in no floor of the order of {folder} "
                            f"({table_name}: give it its floor there)")
        for number, system, target in includes(root, path):
            where = f"{path}:{number}"
            if who is None:
                problems.append(f"{where}: includes {target}, but no row of {table_name} "
                                f"holds for {folder or 'the top folder'}")
                continue
            if "*" in allowed:
                if not system and target in known:
                    graph[path].append(target)
                continue
            if system:
                if target.endswith(".h") and "system" not in allowed:
                    problems.append(f"{where}: includes <{target}>, but {who} may include "
                                    f"no system header ({table_name})")
                continue
            if target not in known:
                problems.append(f"{where}: includes \"{target}\", which is no file of the tree "
                                f"(an include names its file from the top of the tree)")
                continue
            graph[path].append(target)
            target_folder = os.path.dirname(target)
            if target_folder == folder:
                target_rank = table.rank(target)
                own_header = (os.path.splitext(target)[0] == os.path.splitext(path)[0]
                              and target.endswith(".h"))
                if (own_rank is not None and own_rank >= 0 and target_rank is not None
                        and target_rank >= 0 and not own_header and target_rank >= own_rank):
                    problems.append(f"{where}: includes {target}, which stands above "
                                    f"{path} in the order of {folder} ({table_name})")
                continue
            if target_folder not in allowed and target not in allowed:
                problems.append(f"{where}: includes {target}, but {who} may include only "
                                f"{' '.join(sorted(allowed)) or 'the C++ library'} "
                                f"({table_name})")
    problems.extend(circles(rooms(graph)))
    return problems


def room(path):
    """A header and its source are one room: folder/name without its ending."""
    return os.path.splitext(path)[0]


def rooms(graph):
    """The includes between rooms (a room's includes of itself left out)."""
    between = {}
    for path, targets in graph.items():
        edges = between.setdefault(room(path), [])
        for target in targets:
            if room(target) != room(path) and room(target) not in edges:
                edges.append(room(target))
    return between


def circles(graph):
    """One line for each circle of includes between rooms that a depth-first
    walk meets (a header and its source are one room, so a source that
    includes a header that includes its own header back closes a circle)."""
    found = []
    state = {}  # 1: on the walk's path, 2: done
    path = []

    def walk(node):
        state[node] = 1
        path.append(node)
        for nxt in graph.get(node, []):
            if state.get(nxt) == 1:
                circle = path[path.index(nxt):] + [nxt]
                found.append("a circle of includes: " + " -> ".join(circle) +
                             " (a name stands for its .h and its source)")
            elif nxt not in state:
                walk(nxt)
        path.pop()
        state[node] = 2

    sys.setrecursionlimit(max(1000, 4 * len(graph)))
    for node in sorted(graph):
        if node not in state:
            walk(node)
    return found


def main(argv):
    root = os.path.abspath(argv[1] if len(argv) > 1 else
                           os.path.join(os.path.dirname(__file__), "..", ".."))
    table_path = os.path.join(root, "docs", "layers.txt")
    try:
        problems = check(root, table_path)
    except (OSError, TableError) as e:
        print(f"layers: cannot read the table: {e}", file=sys.stderr)
        return 2
    for p in problems:
        print(p)
    if problems:
        print(f"layers: {len(problems)} include(s) that docs/layers.txt does not allow",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
