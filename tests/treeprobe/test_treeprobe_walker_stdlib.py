"""Real code: every logical line of the standard library is parsed and walked,
and the names bound at module scope agree with those `ast` finds."""
import ast
import contextlib
import io
import os

import pytest

import tervan.stmtspan as ss
import tervan.treeprobe as tp
from test_stmtspan_stdlib import ROOT, read_text, stdlib_files
from vornutils import reflect


def module_scope_spans(spans):
    """The spans that stand at module scope (outside every def and class)."""
    out, headers = [], []
    for s in spans:
        if s.fType in (ss.kBlankLine, ss.kComment):
            continue
        while headers and s.fIndentLevel <= headers[-1]:
            headers.pop()
        if not headers:
            out.append(s)
        if ss.IsScopeStartLogical(s):
            headers.append(s.fIndentLevel)
    return out


def ast_module_bindings(tree):
    """(line, name) of every name bound at module scope by an = assignment, an
    annotated assignment with a value, an import (not *), a def or a class,
    and by the other binding constructs the walker records: loop and with
    targets, except names, assignment expressions and match captures."""
    found = []

    def expression_bindings(node, line):
        for sub in ast.walk(node):
            if isinstance(sub, ast.NamedExpr):
                targets(sub.target, line)
            elif isinstance(sub, (ast.MatchAs, ast.MatchStar)) and sub.name:
                found.append((line, sub.name))
            elif isinstance(sub, ast.MatchMapping) and sub.rest:
                found.append((line, sub.rest))

    def targets(node, line):
        if isinstance(node, ast.Name):
            found.append((line, node.id))
        elif isinstance(node, (ast.Tuple, ast.List)):
            for e in node.elts:
                targets(e, line)
        elif isinstance(node, ast.Starred):
            targets(node.value, line)

    def body(stmts):
        for st in stmts:
            if isinstance(st, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
                found.append((st.lineno, st.name))
                continue
            if isinstance(st, (ast.For, ast.AsyncFor)):
                targets(st.target, st.lineno)
            elif isinstance(st, (ast.With, ast.AsyncWith)):
                for item in st.items:
                    if item.optional_vars is not None:
                        targets(item.optional_vars, st.lineno)
            for field in ("value", "test", "iter", "subject", "targets", "items", "exc"):
                part = getattr(st, field, None)
                for p in part if isinstance(part, list) else [part]:
                    if isinstance(p, ast.AST):
                        expression_bindings(p, st.lineno)
            for case in getattr(st, "cases", None) or ():
                expression_bindings(case.pattern, case.pattern.lineno)
                if case.guard is not None:
                    expression_bindings(case.guard, case.guard.lineno)
            for handler in getattr(st, "handlers", None) or ():
                if handler.name:
                    found.append((handler.lineno, handler.name))
                if handler.type is not None:
                    expression_bindings(handler.type, handler.lineno)
            if isinstance(st, ast.Assign):
                for t in st.targets:
                    targets(t, st.lineno)
            elif isinstance(st, ast.AnnAssign) and st.value is not None:
                targets(st.target, st.lineno)
            elif isinstance(st, (ast.Import, ast.ImportFrom)):
                for alias in st.names:
                    if alias.name != "*":
                        found.append((st.lineno, alias.asname or alias.name.split(".")[0]))
            for field in ("body", "orelse", "finalbody"):
                sub = getattr(st, field, None)
                if isinstance(sub, list):
                    body(sub)
            for part in getattr(st, "handlers", None) or getattr(st, "cases", None) or ():
                body(part.body)

    body(tree.body)
    return found


@pytest.mark.skipif(not os.path.isdir(ROOT), reason="no standard library sources")
def test_standard_library_walks_like_ast():
    analyzer = tp.CPGenAnalyzerImpl((3, 11))
    reports = []
    old = reflect.SetExceptionReporter(lambda t, v, tb, gui: reports.append((t, v)))
    limit_stops, differences, lines, checked = [], [], 0, 0
    try:
        for path in stdlib_files():
            text = read_text(path)
            if isinstance(text, bytes):
                continue
            spans = ss.LogicalsForText(text, 1)
            rejected = []
            for s in spans:
                out = io.StringIO()
                with contextlib.redirect_stdout(out):
                    err = analyzer.AnalyzeSingleLogical(s, False, False)
                lines += 1
                if err is not None:
                    rejected.append((s.fFirstLine, s.fFirstLine + s.fLineCount))
                for line in out.getvalue().splitlines():
                    limit_stops.append((path, s.fFirstLine, line))
                assert not reports, (path, s.fFirstLine, reports)
            try:
                tree = ast.parse(text)
            except (SyntaxError, ValueError):
                continue
            checked += 1
            ours = set()
            for s in module_scope_spans(spans):
                if any(a <= s.fFirstLine < b for a, b in rejected):
                    continue
                for name, info in s.fTypeEquivs or ():
                    if info == b":n" and b"." not in name and b"[" not in name:
                        ours.add(name.decode())
            theirs = {name for line, name in ast_module_bindings(tree)
                      if not any(a <= line < b for a, b in rejected)}
            if ours != theirs:
                differences.append((path, sorted(ours - theirs), sorted(theirs - ours)))
    finally:
        reflect.SetExceptionReporter(old)
    assert lines > 150000 and checked > 300
    assert all("Maximum" in stop[2] for stop in limit_stops), limit_stops[:5]
    assert len(limit_stops) < 50, limit_stops
    assert differences == []
    print("limit stops:", len(limit_stops), *limit_stops, sep="\n  ")
