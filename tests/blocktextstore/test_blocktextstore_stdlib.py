"""Scope names and scope bodies over the real code of the standard library:
the names the span cache gives agree with the nesting `ast` sees, every scope
has a body, and edits leave the names a fresh pass gives."""
import ast
import glob
import os

import pytest

import tervan.blocktextstore as bts
import tervan.namefacts as nf
import tervan.stmtspan as ss
from tervan import spanstore

STDLIB = "/usr/lib/python3.11"
DEFS = (ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)


def ast_chains(tree):
    """First line of every class and def -> the dotted chain of the names of
    the classes and defs around it, its own included."""
    out = {}

    def walk(node, chain):
        for child in ast.iter_child_nodes(node):
            if isinstance(child, DEFS):
                c = chain + (child.name,)
                out[child.lineno] = ".".join(c)
                walk(child, c)
            else:
                walk(child, chain)

    walk(tree, ())
    return out


def code_names(lst):
    return [(s.fFirstLine, s.fScopeName, s.fLocalScopeName) for s in lst if not ss.IsWhitespaceLogical(s)]


def stdlib_sources():
    for path in sorted(glob.glob(os.path.join(STDLIB, "**", "*.py"), recursive=True)):
        with open(path, "rb") as f:
            text = f.read()
        try:
            tree = ast.parse(text)
        except (SyntaxError, ValueError):
            continue
        yield path, text, tree


@pytest.mark.skipif(not os.path.isdir(STDLIB), reason="no standard library sources")
def test_standard_library_names_bodies_and_edits():
    nfiles = ndefs = 0
    bad = []
    for path, text, tree in stdlib_sources():
        nfiles += 1
        cache = spanstore.CStmtSpanCache(text, 1)
        got = {}
        for s in cache._fLogicalList:
            if ss.IsScopeStartLogical(s):
                full = bts.GetFullNameForScopeDef(s)
                got[s.fFirstLine] = nf.RemoveAllScopeIndicies(full)
                assert isinstance(cache.GetBodyOfScope(full), list)
                assert cache.GetScopeDef(full) is s
        ndefs += len(got)
        if got != ast_chains(tree):
            bad.append(("names", path))
        # A def inserted at the top, then the first top-level class or def
        # deleted with its decorators and body.
        lines = text.split(b"\n")
        new = b"def f(): pass\n" + text
        edits = [new]
        top = [n for n in tree.body if isinstance(n, DEFS)]
        if top:
            n = top[0]
            first = min([n.lineno] + [d.lineno for d in n.decorator_list])
            edits.append(b"def f(): pass\n" + b"\n".join(lines[:first - 1] + lines[n.end_lineno:]))
        for edited in edits:
            cache.SetText(edited)
            if code_names(cache._fLogicalList) != code_names(spanstore.CStmtSpanCache(edited, 1)._fLogicalList):
                bad.append(("edit", path))
        cache.destroy()
    assert nfiles > 500 and ndefs > 10000
    assert bad == []
