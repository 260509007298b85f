#!/usr/bin/env python3
"""The folder graphs of the core's includes and the page's imports against the README's Layout.

The README's Layout section lists the core's folders from the ground up: a folder includes only the
ones above it in that list, never one below. This check reads every #include "..." under src/,
maps each file to the folder that holds it (a folder the list does not name stands with its
nearest listed parent), and fails on an include that points down the list (an arrow up, against
the order) and on any circle among the folders as they lie on disk.

The Layout's `frontend` item lists the page's folders (and the files straight in frontend/src)
from the ground up in the same way; the page's imports are checked against that order.

The arrows and circles still known (PAGE_KNOWN_ARROWS, PAGE_KNOWN_CIRCLES, CPP_KNOWN_CIRCLES) pass
while they stand; one that has gone fails the check until its line is deleted, so the lists only
shrink.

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
# import ... from "./x", export ... from "../y", import "./z", import("./w")
IMPORT = re.compile(r'''(?:\bfrom\s*|\bimport\s*\(?\s*)["'](\.{1,2}/[^"']+)["']''')
CPP_SUFFIXES = ('.hpp', '.cpp', '.h', '.cc', '.hpp.in')
PAGE_SUFFIXES = ('.ts', '.tsx')
PAGE_RESOLVE = ('', '.ts', '.tsx', '/index.ts', '/index.tsx')

# Arrows the page still has, to be mended where the page's folders are reorganised: the importing
# file and the folder (or file) it reaches up to. Delete each line as its arrow goes; nothing else
# may point up.
PAGE_KNOWN_ARROWS = {
    ('views/workspace/live.ts', 'local_screens.tsx'),
    ('i18n/run_logs.ts', 'domain'),
    ('i18n/connection.ts', 'domain'),
    ('state/hooks.ts', 'ui'),
}
# Folders of the page that still import each other (views/catalog_model.ts reaches into
# views/workspace, whose account_rail.tsx reaches back); delete the line when the circle goes.
PAGE_KNOWN_CIRCLES = [
    ['views', 'views/workspace'],
]
# Folders of the core that still include each other, to be parted where their rooms are split;
# delete the line when the circle goes. No other circle may form.
CPP_KNOWN_CIRCLES = [
    ['src/longbridge', 'src/longbridge/quote'],
]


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


def page_order(root):
    """The page's folders and files that the Layout's `frontend` item lists from the ground up."""
    for item in layout_items(root):
        if item.startswith('`frontend`'):
            rest = item.split('from the ground up', 1)
            if len(rest) == 2:
                return [name.rstrip('/') for name in re.findall(r'`([^`]+)`', rest[1])]
    raise SystemExit('the Layout\'s `frontend` item lists no page folders from the ground up')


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


def page_unit(rel, order):
    """The entry of the page's order that a frontend/src-relative path belongs to, or None."""
    first = rel.split('/')[0]
    return first if first in order else None


def resolve_import(path, name):
    base = os.path.normpath(os.path.join(os.path.dirname(path), name))
    for suffix in PAGE_RESOLVE:
        if os.path.isfile(base + suffix) and (base + suffix).endswith(PAGE_SUFFIXES):
            return base + suffix
    return None


def check_page(root):
    page = os.path.join(root, 'frontend', 'src')
    if not os.path.isdir(page):
        return []
    order = page_order(root)
    rank = {name: i for i, name in enumerate(order)}
    problems = []
    edges = set()
    seen_known = set()
    for path in walk(page, PAGE_SUFFIXES):
        rel = os.path.relpath(path, page)
        mine = page_unit(rel, order)
        with open(path, encoding='utf-8', errors='replace') as f:
            text = f.read()
        for name in IMPORT.findall(text):
            target = resolve_import(path, name)
            if target is None:
                continue
            target_rel = os.path.relpath(target, page)
            theirs = page_unit(target_rel, order)
            if mine is None or theirs is None:
                problems.append(f'frontend/src/{rel}: imports {target_rel}; the Layout\'s page order lacks '
                                f'{rel if mine is None else target_rel}')
                continue
            known = (rel, theirs) in PAGE_KNOWN_ARROWS
            if known:
                seen_known.add((rel, theirs))
            else:
                edges.add((os.path.dirname(rel) or rel, os.path.dirname(target_rel) or target_rel))
            if mine == theirs or rank[theirs] < rank[mine] or known:
                continue
            problems.append(f'frontend/src/{rel}: {mine} imports {theirs}, which the Layout lists below it')
    found = circles(edges)
    for group in found:
        if group in PAGE_KNOWN_CIRCLES:
            continue
        problems.append('the page\'s folders ' + ' -> '.join(group) + ' import each other in a circle')
    for group in PAGE_KNOWN_CIRCLES:
        if group not in found:
            problems.append('the known circle ' + ' -> '.join(group) + ' is gone: delete it from PAGE_KNOWN_CIRCLES')
    for rel, theirs in sorted(PAGE_KNOWN_ARROWS - seen_known):
        problems.append(f'the known arrow frontend/src/{rel} -> {theirs} is gone: delete it from PAGE_KNOWN_ARROWS')
    return problems


def check(root):
    return check_cpp(root) + check_page(root)


def copy_tree(root, into):
    shutil.copy(os.path.join(root, 'README.md'), into)
    shutil.copytree(os.path.join(root, 'src'), os.path.join(into, 'src'))
    page = os.path.join(root, 'frontend', 'src')
    if os.path.isdir(page):
        shutil.copytree(page, os.path.join(into, 'frontend', 'src'))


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
        ([('frontend/src/domain/broker.ts', 'import { Shell } from "../views/shell";')], 'domain imports views'),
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
