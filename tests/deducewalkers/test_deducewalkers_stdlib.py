"""tervan.deducewalkers on real code: every standard-library module with
`from X import *` statements, its records made from ast, walked from its top
level; the copies of the import-star targets come out depth first, once
each, with the `__all__` sets of a Python reference walk."""

import ast
import glob
import os

import pytest

import deducewalkers_support as sup
from tervan import deducewalkers as dw

STDLIB = '/usr/lib/python3.11'


def _Tree(path):
    try:
        with open(path, 'rb') as f:
            return ast.parse(f.read())
    except (OSError, SyntaxError, ValueError):
        return None


def _Stars(tree):
    return [n.module for n in ast.walk(tree)
            if isinstance(n, ast.ImportFrom) and n.level == 0 and n.module and any(a.name == '*' for a in n.names)]


def _All(tree):
    for node in tree.body:
        if isinstance(node, ast.Assign) and any(isinstance(t, ast.Name) and t.id == '__all__' for t in node.targets):
            try:
                value = ast.literal_eval(node.value)
            except ValueError:
                return None
            if isinstance(value, (list, tuple)) and all(isinstance(v, str) for v in value):
                return list(value)
            return None
    return None


@pytest.mark.skipif(not os.path.isdir(STDLIB), reason='no standard library at ' + STDLIB)
def test_stdlib_import_stars(tmp_path):
    w = sup.World(tmp_path, stdlib_dirs=['file://' + STDLIB])
    paths = sorted(glob.glob(os.path.join(STDLIB, '*.py')) + glob.glob(os.path.join(STDLIB, '*', '*.py')))
    importers = {}
    for path in paths:
        tree = _Tree(path)
        if tree is not None and _Stars(tree):
            importers[sup.Loc(path)] = tree
    assert len(importers) > 5
    stars, all_values = {}, {}

    def Record(loc, tree):
        if loc in stars:
            return
        names = _Stars(tree) if tree is not None else []
        stars[loc] = names
        infos = {'*': ';'.join(':f%s *' % n for n in names).encode()} if names else {}
        w.Add(loc, '', infos)
        a = _All(tree) if tree is not None else None
        if a is not None:
            w.values.fValues[(loc, '__all__')] = [a]
            all_values[loc] = a

    ctx = w.Ctx()
    resolve = {}

    def Target(name, loc):
        if (name, loc) not in resolve:
            t = w.engine.GetLocForNameInImportNamespace(name, loc, ctx)
            resolve[(name, loc)] = t
            if t is not None:
                Record(t, _Tree(t.fUrl[len('file://'):]))
        return resolve[(name, loc)]

    for loc, tree in importers.items():
        Record(loc, tree)

    def Reference(start):
        seen, out = {start}, []

        def Follow(loc, all_set):
            for name in stars[loc]:
                t = Target(name, loc)
                if t is None:
                    if name not in ('nt', 'posix'):
                        out.append(None)
                    continue
                if t in seen:
                    continue
                seen.add(t)
                s = None if all_set is None else set(all_set)
                if t in all_values:
                    s = set(all_values[t]) if s is None else s & set(all_values[t])
                out.append((t, s))
                Follow(t, s)

        Follow(start, None)
        return out

    checked = copies = 0
    for loc in importers:
        expected = Reference(loc)
        it = dw.BlockFactIter(loc, '', w.engine, w.Ctx(), False, False)
        got = list(it)
        it.Done()
        assert got[0].loc == loc
        assert [None if r is None else (r.loc, r.import_all_set) for r in got[1:]] == expected, loc.fUrl
        assert all(r is None or r.from_import_star for r in got[1:])
        checked += 1
        copies += sum(r is not None for r in got[1:])
    assert checked == len(importers) and copies >= 5
