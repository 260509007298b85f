#!/usr/bin/env python3
"""Counts the objects of a build that compile the JSON library.

Reads the build's own dependency records (`ninja -t deps`) for every object of the build, the
tests' included, and counts those whose dependencies list nlohmann/json.hpp:

    python3 scripts/json_objects.py [BUILD_DIR]          # the count, the share and the objects
    python3 scripts/json_objects.py [BUILD_DIR] --why    # and, for each, the includes that bring it

Build first: an object that was never compiled has no record and is named as such. With --why,
each source of an object (a unity object's sources too) shows its shortest chain of the project's
own includes to the JSON header.
"""

import argparse
import collections
import pathlib
import re
import subprocess
import sys

JSON_HEADER = "nlohmann/json.hpp"
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)


def ninja(build, *args):
    return subprocess.run(["ninja", "-C", str(build), "-t", *args], check=True, capture_output=True,
                          text=True).stdout


def objects(build):
    names = set()
    for line in ninja(build, "targets", "all").splitlines():
        name = line.split(":", 1)[0]
        if name.endswith(".o"):
            names.add(name)
    return names


def dependencies(build):
    deps, current = {}, None
    for line in ninja(build, "deps").splitlines():
        if not line.strip():
            continue
        if not line[0].isspace():
            current = line.split(":", 1)[0]
            deps[current] = []
        elif current is not None:
            deps[current].append(line.strip())
    return deps


class Includes:
    """The project's own include graph, resolved as the build's unity grouping resolves it."""

    def __init__(self, root):
        self.root = root
        self.cache = {}

    def resolve(self, name, base):
        for candidate in (base.parent / name, self.root / "src" / name, self.root / "tests" / name):
            if candidate.is_file():
                return candidate.resolve()
        return None

    def edges(self, path):
        if path not in self.cache:
            found = []
            for quote, name in INCLUDE.findall(path.read_text(errors="replace")):
                if quote == "<" and name == JSON_HEADER:
                    found.append(JSON_HEADER)
                elif quote == '"':
                    header = self.resolve(name, path)
                    if header is not None:
                        found.append(header)
            self.cache[path] = found
        return self.cache[path]

    def chain(self, source):
        # Breadth first, so the chain shown is a shortest one.
        previous = {source: None}
        queue = collections.deque([source])
        while queue:
            node = queue.popleft()
            for target in self.edges(node):
                if target == JSON_HEADER:
                    path = [JSON_HEADER, node]
                    while previous[path[-1]] is not None:
                        path.append(previous[path[-1]])
                    return list(reversed(path))
                if target not in previous:
                    previous[target] = node
                    queue.append(target)
        return None


def sources(build, first_dependency):
    path = pathlib.Path(first_dependency)
    if not path.is_absolute():
        path = (build / path).resolve()
    if "/Unity/" in str(path) and path.suffix == ".cxx":
        listed = [pathlib.Path(name).resolve() for quote, name in INCLUDE.findall(path.read_text())
                  if quote == '"']
        return listed
    return [path]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", nargs="?", default="build", type=pathlib.Path)
    parser.add_argument("--why", action="store_true", help="show the includes that bring JSON in")
    options = parser.parse_args()
    build = options.build.resolve()
    root = pathlib.Path(__file__).resolve().parent.parent

    names = objects(build)
    deps = dependencies(build)
    unbuilt = sorted(name for name in names if not deps.get(name))
    with_json = sorted(name for name in names if any(d.endswith(JSON_HEADER) for d in deps.get(name, [])))

    includes = Includes(root)
    for name in with_json:
        print(name)
        if options.why:
            for source in sources(build, deps[name][0]):
                chain = includes.chain(source) if source.is_file() else None
                shown = " -> ".join(str(p.relative_to(root)) if isinstance(p, pathlib.Path) else p
                                    for p in chain) if chain else f"{source} (no chain found)"
                print(f"    {shown}")
    for name in unbuilt:
        print(f"not built, no record: {name}", file=sys.stderr)
    share = 100.0 * len(with_json) / len(names) if names else 0.0
    print(f"{len(with_json)} of {len(names)} objects include {JSON_HEADER} ({share:.1f} %)")
    return 1 if unbuilt else 0


if __name__ == "__main__":
    sys.exit(main())
