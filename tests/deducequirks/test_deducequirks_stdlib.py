"""tervan.deducequirks against the standard library's own sources."""

import ast
import glob
import io
import os
import sys
import tokenize

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from test_deducequirks import world, nt, _Defn  # noqa: E402,F401
from tervan import namefacts as nf  # noqa: E402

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


# ---------------------------------------------------------------------------
# The real location cache over typeshed's stubs and the standard library,
# scanned by the whole-file primary scanner.

@pytest.fixture(scope='module')
def real(tmp_path_factory):
    from passplanner_support import Host
    from tervan import blockreader as br
    from vornbase import location

    tmp = tmp_path_factory.mktemp('real')
    h = Host(tmp)
    lc, fac = h.mgr.fLocCache, h.mgr.fAnalysisFactory
    user = tmp / 'u.py'
    user.write_text('from enum import Enum, IntEnum\n'
                    'from collections import namedtuple\n'
                    'class Base(IntEnum):\n    RED = 1\n'
                    'class Derived(Base):\n    pass\n'
                    'class Other(Base):\n    RED = 3\n')
    h.user = location.CreateFromName(str(user))
    h.col = [l for l in fac.GetAllLocsForName('collections') if l.fUrl.endswith('.pyi')][0]
    h.enum = [l for l in fac.GetAllLocsForName('enum') if l.fUrl.endswith('.pyi')][0]
    for loc in {lc.GetTypingLoc(), lc.GetTypingPyiLoc(), lc.GetBuiltinLoc(), h.col, h.enum, h.user}:
        s = br.CWholeFilePrimaryScanner(loc, ':p')
        assert s.Scan(1e18) is br.kFinishedScanning
        s.destroy()
    h.eng = h.mgr.fDeduceCore
    h.handlers = {type(x).__name__: x for x in h.eng._fSpecialCasedTypesSupport._fSingleSpecialCasedList}

    def Ctx(loc):
        ctx = h.eng.NewContext()
        ctx.fWholeExpr = nf.FullyScopedName(loc, '', 'x')
        return ctx
    h.Ctx = Ctx
    yield h
    h.close()


def _ModuleInfo(h, loc, name):
    rec = h.ic.GetBlockFact(loc, '', True, set())
    return rec.type_equivs[name].split(b';')[0]


def test_collections_named_tuple_of_the_standard_library(real):
    h, lc = real.handlers['_CNamedTupleSupport'], real.mgr.fLocCache
    fn = nf.SingleResolvedInfo(_ModuleInfo(real, real.col, 'namedtuple'), real.col, '', None)
    assert fn.ibytes.startswith(b':dnamedtuple|0|(')
    left = {fn}
    r = h.ResolveCall(left, "('Point', 'x y')", real.Ctx(real.user))
    prefix = nf.PrefixWithLocationAndScope(b"'Point'", real.user, '').decode()
    name = "NamedTuple|0|[(%s),[('x',),('y',)]]" % prefix
    assert r == {nf.CreateSingleResolvedForClass(lc.GetTypingPyiLoc(), name)} and left == set()
    defn = h._GetDefnFromSpecializedClsSingle(next(iter(r)))
    assert (defn.cls_name, defn.field_name_list) == ('Point', ['x', 'y'])


def test_enum_members_over_the_standard_library_enum(real):
    eh, ts, ctx = real.handlers['_CEnumSupport'], real.eng._fTypingGenericSupport, real.Ctx(real.user)
    cls = {n: nf.CreateSingleResolvedForClass(real.user, n + '|0|') for n in ('Base', 'Derived', 'Other')}
    assert eh._IsEnumSubClass(ts.GetClassDetails(cls['Base'], ctx)) is True  # IntEnum|0| of enum.pyi
    left = {cls['Derived']}
    assert eh.ResolveGetAttr(left, '.RED', ctx) == {nf.CreateSingleResolvedForInstance(real.user, 'Base|0|')}
    assert left == set()
    left = {cls['Base'], cls['Other']}
    assert eh.ResolveGetAttr(left, '.RED', ctx) == {nf.CreateSingleResolvedForInstance(real.user, n + '|0|')
                                                    for n in ('Base', 'Other')}
    assert left == set()
    enum_cls = {nf.CreateSingleResolvedForClass(real.enum, 'Enum|0|')}
    assert eh.ResolveGetAttr(enum_cls, '.RED', ctx) is None and len(enum_cls) == 1


def test_type_variable_from_typing(real):
    h, lc = real.handlers['_CTypeVarSupport'], real.mgr.fLocCache
    typing = lc.GetTypingLoc()
    tv = nf.CreateSingleResolvedForClass(lc.GetTypingPyiLoc(), 'TypeVar|0|')
    trailer = "('AnyStr', bytes, str)"
    built = nf.CreateSingleResolvedForInstance(typing, "TypeVar|0|['AnyStr',bytes,str]")
    assert h.ResolveCall({tv}, trailer, real.Ctx(real.user)) == {built}
    lc.FetchSingleResolveds()
    assert lc.fAnyStrSingleResolved is not None
    assert next(iter(h.ResolveCall({tv}, trailer, real.Ctx(typing)))) is lc.fAnyStrSingleResolved
