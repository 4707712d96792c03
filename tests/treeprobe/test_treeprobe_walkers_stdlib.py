"""Both walkers over the standard library: every logical line is analyzed
without an error or a walk report; the module-scope bindings agree with ast;
each def line's hints name the annotated parameters and the return value."""
import ast
import contextlib
import io
import os
import sys

import pytest

import syntaxshed.stmtspan as splitter
import tervan.stmtspan  # noqa: F401  (registers the span factory)
import tervan.treeprobe as tp

STDLIB = os.path.dirname(os.__file__)


def stdlib_files():
    skip = {"test", "lib2to3", "idlelib", "site-packages", "dist-packages"}
    for root, dirs, files in os.walk(STDLIB):
        dirs[:] = sorted(d for d in dirs if d not in skip)
        for f in sorted(files):
            if f.endswith(".py"):
                yield os.path.join(root, f)


def file_spans(data):
    return splitter.CreateStmtSpanParser().GetStmtSpanList(io.BytesIO(data).readline, 1)


def is_def_header(s):
    toks = s.fToks
    return bool(toks) and (toks[0] == "def" or toks[:2] == ("async", "def")) and toks[-1] == ":"


def is_block_header(s):
    toks = s.fToks
    return bool(toks) and (toks[0] in ("def", "class") or toks[:2] == ("async", "def"))


# ---------------------------------------------------------------------------
# The module-scope bindings of ast.


def target_names(node):
    if isinstance(node, ast.Name):
        yield node.id
    elif isinstance(node, ast.Starred):
        yield from target_names(node.value)
    elif isinstance(node, (ast.Tuple, ast.List)):
        for e in node.elts:
            yield from target_names(e)


def pattern_names(p):
    for n in ast.walk(p):
        if isinstance(n, (ast.MatchAs, ast.MatchStar)) and n.name:
            yield n.name
        elif isinstance(n, ast.MatchMapping) and n.rest:
            yield n.rest


def walrus_names(node):
    for n in ast.walk(node):
        if isinstance(n, ast.NamedExpr):
            yield n.target.id


def module_bindings(body):
    for st in body:
        if isinstance(st, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            yield st.name
            continue
        if isinstance(st, ast.Assign):
            for t in st.targets:
                yield from target_names(t)
        elif isinstance(st, ast.AnnAssign) and st.value is not None:
            yield from target_names(st.target)
        elif isinstance(st, (ast.For, ast.AsyncFor)):
            yield from target_names(st.target)
        elif isinstance(st, (ast.With, ast.AsyncWith)):
            for item in st.items:
                if item.optional_vars is not None:
                    yield from target_names(item.optional_vars)
        elif isinstance(st, ast.Import):
            for a in st.names:
                yield a.asname or a.name.split(".")[0]
        elif isinstance(st, ast.ImportFrom):
            for a in st.names:
                if a.name != "*":
                    yield a.asname or a.name
        elif isinstance(st, ast.Try):
            for h in st.handlers:
                if h.name:
                    yield h.name
                yield from module_bindings(h.body)
        elif isinstance(st, ast.Match):
            for case in st.cases:
                if not (isinstance(case.pattern, ast.MatchAs) and case.pattern.pattern is None):
                    yield from pattern_names(case.pattern)
                yield from module_bindings(case.body)
        if isinstance(st, (ast.Expr, ast.Assign, ast.If, ast.While, ast.Return, ast.AugAssign)):
            value = getattr(st, "value", None) or getattr(st, "test", None)
            if value is not None:
                yield from walrus_names(value)
        for field in ("body", "orelse", "finalbody"):
            yield from module_bindings(getattr(st, field, ()))


def annotated_params(fn):
    a = fn.args
    names = [x.arg for x in a.posonlyargs + a.args]
    if a.vararg:
        names.append(a.vararg.arg)
    names += [x.arg for x in a.kwonlyargs]
    if a.kwarg:
        names.append(a.kwarg.arg)
    all_args = a.posonlyargs + a.args + ([a.vararg] if a.vararg else []) + a.kwonlyargs + (
        [a.kwarg] if a.kwarg else [])
    out = [x.arg.encode() for x in all_args if x.annotation is not None]
    if fn.returns is not None:
        out.append(b"return")
    return out


def parser_side(an, s):
    """True when the parser itself refuses the span (its own limits, such as
    the tokenizer's missing "@=" token), so the walkers never saw it."""
    try:
        node = an.ParseToNode(s, False)
        an._InspectEmbeddedExpressions(s, node, False, False)
    except (SyntaxError, tp.quickgrammar.ParseError):
        return True
    return False


def test_stdlib_through_both_walkers():
    an = tp.CPGenAnalyzerImpl(tuple(sys.version_info[:3]))
    missing, hint_mismatch, errors, reports = [], [], [], []
    annotated = checked = 0
    printed = io.StringIO()
    aix = None
    with contextlib.redirect_stdout(printed):
        for path in stdlib_files():
            with open(path, "rb") as f:
                data = f.read()
            try:
                tree = ast.parse(data)
            except SyntaxError:
                continue
            defs = {n.lineno: n for n in ast.walk(tree) if isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef))}
            bound = set()
            refused = set()  # lines of spans the parser refused
            block_indent = None
            prev_header = False
            for s in file_spans(data):
                before = printed.tell()
                err = an.AnalyzeSingleLogical(s, False, prev_header)
                if printed.tell() != before:
                    reports.append((path, s.fFirstLine, s.fTokenCount))
                if err is not None:
                    if parser_side(an, s.Copy()):
                        refused.update(range(s.fFirstLine, s.fFirstLine + s.fLineCount))
                    else:
                        errors.append((path, s.fFirstLine, err))
                if s.fToks:
                    prev_header = is_def_header(s)
                    if block_indent is not None and s.fIndentLevel <= block_indent and not s.fToks[0].startswith("#"):
                        block_indent = None
                    if block_indent is None:
                        bound.update(n for n, i in s.fTypeEquivs or () if i == b":n")
                        if is_block_header(s):
                            block_indent = s.fIndentLevel
                if is_def_header(s) and s.fFirstLine in defs and not any("type:" in t for t in s.fToks):
                    got = [n for n, i in s.fArgTypeEquivs or () if i.startswith(b":y")]
                    annotated += bool(got)
                    if got != annotated_params(defs[s.fFirstLine]):
                        hint_mismatch.append((path, s.fFirstLine, got))
                if path.endswith("_aix_support.py") and s.fToks and s.fToks[0].startswith("# type:") and aix is None:
                    aix = s.fTypeEquivs
            for st in tree.body:
                if st.lineno in refused:
                    continue
                for name in module_bindings([st]):
                    checked += 1
                    if name.encode() not in bound:
                        missing.append((path, name))
    assert errors == []
    # Only data tables of thousands of tokens reach the walk's visit limit
    # (pydoc_data/topics.py); every line of code is walked in full.
    assert all(count > 5000 for _, _, count in reports), reports
    assert missing == []
    assert hint_mismatch == []
    assert annotated > 100 and checked > 5000  # the sweep did compare real lines
    if os.path.exists(os.path.join(STDLIB, "_aix_support.py")):
        assert aix == [(b"List", b":g"), (b"int", b":g"), (b":a0", b":yList[int]"), (b"int", b":g"),
                       (b":a1", b":yint"), (b"str", b":g"), (b"return", b":ystr")]
