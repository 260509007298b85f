#!/usr/bin/env python3
"""The folder graph of the core's includes against the README's Layout.

The README's Layout section lists the core's folders from the ground up: a folder includes only the
ones above it in that list, never one below. This check reads every #include "..." under src/,
maps each file to the folder that holds it (a folder the list does not name stands with its
nearest listed parent), and fails on an include that points down the list (an arrow up, against
the order) and on any circle among the folders as they lie on disk.

The page's imports are checked against the Layout's `frontend` item by page_imports.mjs beside
this file.

The circles still known (CPP_KNOWN_CIRCLES) pass while they stand; one that has gone fails the
check until its line is deleted, so the list only shrinks.

  include_graph.py ROOT        checks the tree at ROOT
  include_graph.py --self-test ROOT
                               checks a copy of ROOT as it is, then copies with one planted
                               arrow each, and fails unless the copy passes and each plant fails
"""

import os
import re
import shutil
import sys
import tempfile

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
CPP_SUFFIXES = ('.hpp', '.cpp', '.h', '.cc', '.hpp.in')

# Folders of the core that still include each other (none are left); delete a line when its
# circle goes. No other circle may form.
CPP_KNOWN_CIRCLES = []


def layout_items(root):
    """The items of the README's Layout section, each as its whole text."""
    with open(os.path.join(root, 'README.md'), encoding='utf-8') as f:
        text = f.read()
    match = re.search(r'^## Layout\n(.*?)(?=^## |\Z)', text, re.M | re.S)
    if not match:
        raise SystemExit('README.md has no Layout section')
    items = []
    for line in match.group(1).splitlines():
        if re.match(r'- ', line):
            items.append(line[2:])
        elif items and line.startswith(' '):
            items[-1] += ' ' + line.strip()
    return items


def readme_order(root):
    """The src/ folders the Layout lists as items, in order."""
    order = []
    for item in layout_items(root):
        head = re.match(r'((?:`[^`]+`(?:, )?)+)', item)
        if not head:
            continue
        for name in re.findall(r'`([^`]+)`', head.group(1)):
            name = name.rstrip('/')
            if name.startswith('src/') and name not in order:
                order.append(name)
    if not order:
        raise SystemExit('the Layout section lists no src/ folder')
    return order


def walk(top, suffixes):
    for folder, dirs, files in os.walk(top):
        dirs.sort()
        for name in sorted(files):
            if name.endswith(suffixes):
                yield os.path.join(folder, name)


def listed_folder(folder, order):
    """The listed folder that stands for `folder` (itself or its nearest listed parent)."""
    best = None
    for name in order:
        if folder == name or folder.startswith(name + '/'):
            if best is None or len(name) > len(best):
                best = name
    return best


def cpp_edges(root):
    """(including file, its folder, included folder) for every include of another src/ folder."""
    src = os.path.join(root, 'src')
    for path in walk(src, CPP_SUFFIXES):
        rel = os.path.relpath(path, root)
        folder = os.path.dirname(rel)
        with open(path, encoding='utf-8', errors='replace') as f:
            text = f.read()
        for name in INCLUDE.findall(text):
            beside = os.path.normpath(os.path.join(os.path.dirname(path), name))
            if os.path.exists(beside):
                target = os.path.relpath(beside, root)
            else:
                # Relative to src/, the include root (generated headers too: their folder is named).
                target = os.path.normpath(os.path.join('src', name))
            target_folder = os.path.dirname(target)
            if target_folder != folder and target_folder.startswith('src'):
                yield rel, folder, target_folder


def circles(edges):
    """The strongly connected sets of more than one folder (Tarjan)."""
    graph = {}
    for a, b in edges:
        graph.setdefault(a, set()).add(b)
        graph.setdefault(b, set())
    index, low, stack, on_stack, found = {}, {}, [], set(), []
    counter = [0]

    def visit(node):
        index[node] = low[node] = counter[0]
        counter[0] += 1
        stack.append(node)
        on_stack.add(node)
        for nxt in sorted(graph[node]):
            if nxt not in index:
                visit(nxt)
                low[node] = min(low[node], low[nxt])
            elif nxt in on_stack:
                low[node] = min(low[node], index[nxt])
        if low[node] == index[node]:
            group = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                group.append(member)
                if member == node:
                    break
            if len(group) > 1:
                found.append(sorted(group))

    for node in sorted(graph):
        if node not in index:
            visit(node)
    return found


def check_cpp(root):
    order = readme_order(root)
    rank = {name: i for i, name in enumerate(order)}
    problems = []
    edges = set()
    for rel, folder, target_folder in cpp_edges(root):
        edges.add((folder, target_folder))
        mine = listed_folder(folder, order)
        theirs = listed_folder(target_folder, order)
        # Files straight in src/ (the program's entry) stand above every folder.
        if folder == 'src':
            continue
        if mine is None:
            problems.append(f'{rel}: its folder {folder} is not in the README\'s Layout')
            continue
        if theirs is None:
            problems.append(f'{rel}: includes {target_folder}, which is not in the README\'s Layout')
            continue
        if rank[theirs] > rank[mine]:
            problems.append(f'{rel}: {mine} includes {theirs}, which the Layout lists below it')
    found = circles(edges)
    for group in found:
        if group in CPP_KNOWN_CIRCLES:
            continue
        problems.append('the folders ' + ' -> '.join(group) + ' include each other in a circle')
    for group in CPP_KNOWN_CIRCLES:
        if group not in found:
            problems.append('the known circle ' + ' -> '.join(group) + ' is gone: delete it from CPP_KNOWN_CIRCLES')
    return problems


def check(root):
    return check_cpp(root)


def copy_tree(root, into):
    shutil.copy(os.path.join(root, 'README.md'), into)
    shutil.copytree(os.path.join(root, 'src'), os.path.join(into, 'src'))


def plant(root, rel, line):
    path = os.path.join(root, rel)
    with open(path, encoding='utf-8') as f:
        text = f.read()
    with open(path, 'w', encoding='utf-8') as f:
        f.write(line + '\n' + text)


def self_test(root):
    # Each plant: the lines put at the top of files (a file not there is made), and words the
    # finding must hold.
    plants = [
        ([('src/base/text.cpp', '#include "lib/startup.hpp"')], 'src/base includes src/lib'),
        ([('src/tws/wire.cpp', '#include "ibkr/account.hpp"')], 'src/tws includes src/ibkr'),
        # Two folders of one room: only the circle check can see them.
        ([('src/base/detail/parts.hpp', '#include "base/text.hpp"'),
          ('src/base/text.cpp', '#include "base/detail/parts.hpp"')], 'src/base -> src/base/detail'),
    ]
    failures = []
    with tempfile.TemporaryDirectory() as scratch:
        clean = os.path.join(scratch, 'clean')
        os.mkdir(clean)
        copy_tree(root, clean)
        found = check(clean)
        if found:
            failures.append('the unplanted copy fails: ' + '; '.join(found))
        for i, (lines, expected) in enumerate(plants):
            copy = os.path.join(scratch, f'plant{i}')
            os.mkdir(copy)
            copy_tree(root, copy)
            for rel, line in lines:
                path = os.path.join(copy, rel)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                if not os.path.exists(path):
                    open(path, 'w').close()
                plant(copy, rel, line)
            found = check(copy)
            if not any(expected in problem for problem in found):
                failures.append(f'the plant {lines} is not found as "{expected}": {found}')
    return failures


def main(argv):
    if len(argv) == 3 and argv[1] == '--self-test':
        failures = self_test(argv[2])
        for failure in failures:
            print(failure)
        print('the layout check finds every planted arrow' if not failures else 'the layout check misses a plant')
        return 1 if failures else 0
    if len(argv) != 2:
        print(__doc__)
        return 2
    problems = check(argv[1])
    for problem in problems:
        print(problem)
    if not problems:
        print('no include points up against the Layout, and no folders include each other in a circle')
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
