"""Real code: every file of the standard library splits into spans that agree
with the statements `ast` finds, and every token stands where its position says."""
import ast
import io
import os
import tokenize

import pytest

import tervan.stmtspan as ss

ROOT = "/usr/lib/python3.11"


def stdlib_files():
    out = []
    for d, dirs, files in os.walk(ROOT):
        dirs.sort()
        out += [os.path.join(d, f) for f in sorted(files) if f.endswith(".py")]
    return out


def read_text(path):
    raw = open(path, "rb").read()
    try:
        enc, _ = tokenize.detect_encoding(io.BytesIO(raw).readline)
        return raw.decode(enc)
    except (SyntaxError, UnicodeDecodeError, LookupError):
        return raw


def statement_problems(tree, spans):
    """Statements that do not start on the first line of a span.

    A simple statement written on the last line of a compound statement's
    header, after its colon (``def f(\\n  a) -> X: ...``), belongs to the
    header's logical line, as in ``if x: y``; it is accepted when the span
    holding it is the one its compound statement starts."""
    start_of = {}
    for s in spans:
        for line in range(s.fFirstLine, s.fFirstLine + s.fLineCount):
            start_of[line] = s.fFirstLine
    parent = {}
    for node in ast.walk(tree):
        for child in ast.iter_child_nodes(node):
            parent[child] = node
    bad = []
    for node in ast.walk(tree):
        if not isinstance(node, ast.stmt):
            continue
        first = start_of.get(node.lineno)
        if first == node.lineno:
            continue
        up = parent.get(node)
        if first is not None and isinstance(up, ast.stmt) and up.lineno == first:
            continue
        bad.append((node.lineno, type(node).__name__, first))
    return bad


def position_problems(text, spans):
    """Tokens whose text is not found at their position in the span's line text."""
    bad = []
    next_row = spans[0].fFirstLine if spans else 0
    for s in spans:
        if s.fFirstLine != next_row:
            bad.append(("rows not contiguous", s.fFirstLine, next_row))
        next_row = s.fFirstLine + s.fLineCount
        data = s.fLineText.encode("utf-8", "surrogateescape")
        starts = [0]
        for row in data.splitlines(keepends=True):
            starts.append(starts[-1] + len(row))
        if len(starts) - 1 != s.fLineCount:
            bad.append(("line count", s.fFirstLine, s.fLineCount, len(starts) - 1))
            continue
        for tok, (row, col) in zip(s.fToks, s.fPositions):
            if tok.startswith(ss.kErrorTokenPrefix):
                tok = tok[len(ss.kErrorTokenPrefix):]
            b = tok.encode("utf-8", "surrogateescape")
            at = starts[row] + col
            if data[at:at + len(b)] != b:
                bad.append(("token", s.fFirstLine, tok, row, col))
    return bad


@pytest.mark.skipif(not os.path.isdir(ROOT), reason="no standard library sources")
def test_standard_library_splits_like_ast():
    files = stdlib_files()
    assert len(files) > 300
    checked = 0
    problems = []
    for path in files:
        text = read_text(path)
        spans = ss.LogicalsForText(text, 1)
        assert all(type(s) is ss.CStmtSpan for s in spans)
        if isinstance(text, bytes):
            continue
        if text.strip():
            assert spans, path
        problems += [(path,) + p for p in position_problems(text, spans)]
        try:
            tree = ast.parse(text)
        except (SyntaxError, ValueError):
            continue
        checked += 1
        problems += [(path,) + p for p in statement_problems(tree, spans)]
    assert checked > 300
    assert problems == []
