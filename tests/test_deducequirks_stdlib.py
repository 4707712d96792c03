"""tervan.deducequirks against the standard library's own sources."""

import ast
import glob
import io
import os
import sys
import tokenize

sys.path.insert(0, os.path.dirname(__file__))
from test_deducequirks import world, nt, _Defn  # noqa: E402,F401

kStdlib = '/usr/lib/python3.11'


def _OneLine(text):
    """The text as a record keeps it: its tokens on one line, comments and
    line breaks left out."""
    skip = (tokenize.NL, tokenize.NEWLINE, tokenize.COMMENT, tokenize.ENDMARKER, tokenize.INDENT, tokenize.DEDENT)
    toks = tokenize.generate_tokens(io.StringIO(text).readline)
    return ' '.join(t.string for t in toks if t.type not in skip)


def _AdjacentLiterals(src, node):
    if not isinstance(node, ast.Constant):
        return False
    toks = tokenize.generate_tokens(io.StringIO(ast.get_source_segment(src, node)).readline)
    return sum(t.type == tokenize.STRING for t in toks) > 1


def _NamedTupleCalls():
    """Every `namedtuple(...)` call of the standard library whose name and
    field list are literals, with its argument text and what `ast` reads."""
    calls = []
    for path in sorted(glob.glob(os.path.join(kStdlib, '**', '*.py'), recursive=True)):
        try:
            with open(path, encoding='utf-8') as f:
                src = f.read()
            if 'namedtuple' not in src:
                continue
            tree = ast.parse(src)
        except (SyntaxError, UnicodeDecodeError, ValueError):
            continue
        for node in ast.walk(tree):
            if not isinstance(node, ast.Call) or len(node.args) < 2:
                continue
            func = node.func
            name = func.id if isinstance(func, ast.Name) else getattr(func, 'attr', None)
            typename, fields = node.args[0], node.args[1]
            if name != 'namedtuple' or not (isinstance(typename, ast.Constant) and isinstance(typename.value, str)):
                continue
            if _AdjacentLiterals(src, typename) or _AdjacentLiterals(src, fields):
                continue  # 'a' 'b': the value finder reads no value from a run of literals
            if isinstance(fields, ast.Constant) and isinstance(fields.value, str):
                names = fields.value.replace(',', ' ').split()
            elif isinstance(fields, (ast.List, ast.Tuple)) and all(
                    isinstance(e, ast.Constant) and isinstance(e.value, str) for e in fields.elts):
                names = [e.value for e in fields.elts]
            else:
                continue
            whole, callee = ast.get_source_segment(src, node), ast.get_source_segment(src, func)
            calls.append(('%s:%d' % (path, node.lineno), _OneLine(whole[len(callee):]), typename.value, names))
    return calls


def test_standard_library_named_tuple_calls_read_as_ast_reads_them(nt):
    h, ctx = nt.nh, nt.Ctx()
    calls = _NamedTupleCalls()
    assert len(calls) > 20
    wrong = []
    for where, trailer, name, fields in calls:
        got = _Defn(h._GetDefnFromCollectionsFunctionCall(trailer, ctx))
        if got != (nt.a, name, fields, [None] * len(fields)) and got != (nt.a, name, fields, []):
            wrong.append((where, got, name, fields))
    assert wrong == []
