"""The module-root scope body finder over the span caches of the standard
library's files, checked against the scopes and statements `ast` finds."""

import ast
import glob
import os

import pytest

from vornbase import location
from tervan import spanstore
import tervan.blockreader as br
import _brimporter

STDLIB = '/usr/lib/python3.11'


def _Files():
    files = sorted(glob.glob(os.path.join(STDLIB, '**', '*.py'), recursive=True))
    return [f for f in files if '/site-packages/' not in f and '/dist-packages/' not in f]


_DEFS = (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)


def _ExpectedScopes(tree):
    """{def line (0-based): (scope name, [decorator lines], node)} and, per
    statement line, the def line of its nearest scope (-1: the module)."""
    scopes = {}
    owner = {}

    def visit(node, scope_line, scope_name, counts):
        for child in ast.iter_child_nodes(node):
            if isinstance(child, ast.stmt):
                owner.setdefault(child.lineno - 1, []).append(scope_line)
            if isinstance(child, _DEFS):
                k = counts.get(child.name, 0)
                counts[child.name] = k + 1
                leaf = '%s|%d|' % (child.name, k)
                name = leaf if not scope_name else scope_name + '.' + leaf
                line = child.lineno - 1
                scopes[line] = (name, [d.lineno - 1 for d in child.decorator_list], child)
                visit(child, line, name, {})
            elif not isinstance(child, ast.Lambda):
                visit(child, scope_line, scope_name, counts)

    visit(tree, -1, '', {})
    return scopes, owner


def _Covers(spans, line):
    return any(s.fFirstLine <= line < s.fFirstLine + s.fLineCount for s in spans)


def _CheckFile(path):
    with open(path, 'rb') as f:
        source = f.read()
    try:
        tree = ast.parse(source)
    except (SyntaxError, ValueError):
        return False
    scopes, owner = _ExpectedScopes(tree)
    cache = spanstore.CStmtSpanCache(None, location.CreateFromName(path), 300)
    try:
        assert cache.Update()
        finder = br._CScopeBodyFinder(cache._fLogicalList, -1, False)
        completed = []
        while finder.ProcessNextLogical() is not None:
            pass
        for item in finder.fCompletedScopeList:
            f = _brimporter.item_fields(item)
            scope_def = f['scope_def']
            line = -1 if scope_def is None else scope_def.fFirstLine
            completed.append((line, f['scope_name'], list(f['body']),
                              [d.fFirstLine for d in f['decorator_logicals']], scope_def))
        finder.destroy()
    finally:
        cache.destroy()
    assert [c[0] for c in completed].count(-1) == 1 and completed[-1][0] == -1, path
    got = {c[0]: c for c in completed}
    assert len(got) == len(completed), path
    assert set(got) == set(scopes) | {-1}, path
    order = [c[0] for c in completed]
    for line, (name, decorators, node) in scopes.items():
        _, got_name, _, got_decorators, _ = got[line]
        assert got_name == name, (path, line)
        assert got_decorators == decorators, (path, line)
        # Each scope completes before its container.
        end = node.end_lineno - 1
        containers = [l for l, (_, _, n) in scopes.items() if n is not node and
                      n.lineno - 1 < line and line <= n.end_lineno - 1]
        for c in containers:
            assert order.index(line) < order.index(c), (path, line, c)
        del end
    for line, scope_lines in owner.items():
        for scope_line in scope_lines:
            _, _, body, _, scope_def = got[scope_line]
            one_line_def = scope_def is not None and scope_def.fFirstLine <= line < (
                scope_def.fFirstLine + scope_def.fLineCount)
            assert _Covers(body, line) or one_line_def, (path, line, scope_line)
    return True


def test_module_root_finder_matches_ast_on_the_standard_library():
    files = _Files()
    assert len(files) > 500
    checked = sum(1 for path in files if _CheckFile(path))
    assert checked > 500
