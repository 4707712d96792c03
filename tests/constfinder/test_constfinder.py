"""tervan.constfinder: the value finder, value arithmetic, literal support and
text parsing.

Fixture: a file a.py and a builtins module whose per-scope records an info
cache serves to the real inference engine, with the running analysis manager
registered (the parser of info-bytes text is reached through it).
"""

import ast
import os
import pickle
import sys

import pytest

import singleton
from tervan import constfinder as cf
from tervan import deducecore as dc
from tervan import namefacts as nf
from tervan import treeprobe as tp
from vornbase import analysis
from vornbase import location

from tervan import blockfact as bf

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scripted_factory import CScriptedAnalysisFactory  # noqa: E402


class FakeInfoCache(object):
    """The info cache's lookup over hand-built records by (loc, scope)."""

    def __init__(self):
        self.fRecords = {}

    def Add(self, loc, scope, infos):
        """Adds the names to the scope's record (made when there is none)."""
        rec = self.fRecords.get((loc, scope))
        if rec is None:
            rec = bf.CBlockFact(bf.BlockFactKey(loc, scope, ':primary', loc, scope), b'', 2.0, False)
            self.fRecords[(loc, scope)] = rec
        for name, ibytes in infos.items():
            rec._SetInfoBytes(name, ibytes)
        return rec

    def GetBlockFact(self, loc, scope_name, merge_secondary=True, needs_scan_set=None):
        rec = self.fRecords.get((loc, scope_name))
        if rec is None and needs_scan_set is not None:
            needs_scan_set.add((loc, scope_name))
        return rec


def _Loc(path):
    return location.CreateFromUrl('file://' + str(path))


def _End():
    """The end value of the engine's iterators."""
    try:
        from tervan import deducewalkers  # noqa: F401 (the end value is in its export table)
        import _dwimporter
        return _dwimporter.Exhausted()
    except ImportError:
        from tervan import _deducecore_engine
        return _deducecore_engine.kExhaustedIterValue


@pytest.fixture
def world(tmp_path, monkeypatch):
    a_path, b_path, builtins_path = tmp_path / 'a.py', tmp_path / 'b.py', tmp_path / 'builtins.pyi'
    for p in (a_path, b_path, builtins_path):
        p.write_text('')
    factory = CScriptedAnalysisFactory(version_triple=(3, 11, 4))
    factory.SetModule('builtins', [_Loc(builtins_path)])
    mgr = analysis.CAnalysisManager(factory)
    mgr.fInfoCache = FakeInfoCache()
    monkeypatch.setattr(singleton.GetSingletons(), 'fAnalysisMgr', mgr)

    class World(object):
        pass

    w = World()
    w.a, w.b, w.builtins, w.mgr, w.cache = _Loc(a_path), _Loc(b_path), _Loc(builtins_path), mgr, mgr.fInfoCache
    w.engine = dc.CDeduceCore(mgr)
    w.vf = cf.ValueFinder(w.engine)
    w.ls = cf.CLiteralSupport(w.engine)
    w.values = lambda name, loc=None, scope='': w.vf.FindValues(nf.FullyScopedName(loc or w.a, scope, name), None)
    w.node_values = lambda text, loc=None: w.vf.FindValuesFromNode(cf.ParseTextToNode(text), loc or w.a, '', None)
    return w


# ---------------------------------------------------------------------------
# Module set-up, classes and layouts

def test_module_values_classes_and_native_binding(world):
    import _cfimporter
    from vornbase import destroyable
    assert _cfimporter.Bound() == (cf.CLiteralSupport, cf.CValueFinder, cf.CValueFinderImpl)
    for cls in (cf.CLiteralSupport, cf.CValueFinder):
        assert cls.__mro__[1] is destroyable.CDestroyable
    assert cf.CValueFinderImpl.__mro__[1] is cf.CValueFinder
    assert list(cf.kBuiltinToTypingDict) == ['dict', 'list', 'tuple', 'set']
    assert list(cf.kTypingToBuiltinDict.items()) == [('Dict', 'dict'), ('List', 'list'), ('Tuple', 'tuple'),
                                                      ('Set', 'set')]
    assert cf.kBasicTypeNames == {'dict', 'list', 'tuple', 'int', 'float', 'bool', 'frame', 'exception'}
    # The published factory and the finder's fields by layout.
    vf = _cfimporter.ValueFinder(world.engine)
    conv, engine, count, marker = _cfimporter.ImplFields(vf)
    assert isinstance(conv, tp.CNodeToTextConverterImpl) and conv is vf._fToText
    assert engine is world.engine and count == 5 and marker is vf._kNoValue
    assert type(marker) is object and marker is not world.vf._kNoValue
    assert cf.ValueFinder(engine=None)._fEngine is None
    # Allocated without the constructor: no cap, no marker.
    bare = cf.CValueFinderImpl.__new__(cf.CValueFinderImpl)
    assert bare.kMaxValueCount == 0 and bare._kNoValue is None and bare._fToText is None


def test_construction_errors_and_finality(world):
    with pytest.raises(TypeError, match='incorrect type'):
        cf.ValueFinder(object())
    with pytest.raises(TypeError, match='takes exactly 1 positional argument'):
        cf.CValueFinderImpl()
    with pytest.raises(TypeError):
        class Sub(cf.CValueFinderImpl):
            pass
    with pytest.raises(AttributeError, match='_fLocCache'):
        cf.CLiteralSupport(None)
    with pytest.raises(TypeError):
        cf.CLiteralSupport('engine')
    world.engine._fLocCache = 'not a cache'
    with pytest.raises(TypeError):
        cf.CLiteralSupport(world.engine)
    with pytest.raises(AttributeError):
        world.vf.kMaxValueCount = 6


def test_abstract_finder_and_python_overrides_reached_by_slot(world):
    import _cfimporter
    base = cf.CValueFinder()
    assert base._fToText is None
    for call in (lambda: base.FindValues(None, None), lambda: base.FindValuesFromNode(None, None, '', None),
                 lambda: _cfimporter.FindValues(base, None, None)):
        with pytest.raises(NotImplementedError) as info:
            call()
        assert info.value.args == ()

    class Mine(cf.CValueFinder):
        def FindValuesFromNode(self, node, loc, scope, ctx):
            return ['from python', node, loc, scope, ctx]

    mine = Mine()
    assert _cfimporter.FindValuesFromNode(mine, 'n', 'L', 'S', None) == ['from python', 'n', 'L', 'S', None]
    with pytest.raises(NotImplementedError):
        _cfimporter.FindValues(mine, None, None)
    # The implementation answers through the same slots.
    node = cf.ParseTextToNode('[1, 2]')
    assert _cfimporter.FindValuesFromNode(world.vf, node, world.a, '', None) == [[1, 2]]


def test_pickling_keeps_the_fields(world):
    vf = pickle.loads(pickle.dumps(cf.ValueFinder(None)))
    assert type(vf) is cf.CValueFinderImpl and vf.kMaxValueCount == 5 and vf._fEngine is None
    assert type(vf._kNoValue) is object and isinstance(vf._fToText, tp.CNodeToTextConverterImpl)
    assert vf._ApplyUnaryOperator('-', 2.5) is vf._kNoValue
    base = pickle.loads(pickle.dumps(cf.CValueFinder()))
    assert type(base) is cf.CValueFinder and base._fToText is None
    with pytest.raises(ValueError):
        cf._RestoreCValueFinder(cf.CValueFinderImpl, (0, 0, None))


# ---------------------------------------------------------------------------
# Value arithmetic

class Str(str):
    pass


@pytest.mark.parametrize('op, value, expected', [
    ('not', '', True), ('not', (), True), ('not', 0, True), ('not', [1], False), ('not', b'', True),
    ('not', set(), True), ('not', 0.0, None), ('not', None, None),
    ('-', 3, -3), ('-', True, -1), ('-', 2.5, None), ('-', 'a', None),
    ('~', 3, None), ('+', 3, None), (None, 3, None),
])
def test_unary_operators(world, op, value, expected):
    r = world.vf._ApplyUnaryOperator(op, value)
    if expected is None:
        assert r is world.vf._kNoValue
    else:
        assert r == expected and type(r) is type(expected)


@pytest.mark.parametrize('first, op, second, expected', [
    (1, '+', 2, 3), ('a', '+', 'b', 'ab'), (b'a', '+', b'b', b'ab'), ((1,), '+', (2,), (1, 2)),
    ([1], '+', [2], [1, 2]), (True, '+', True, 2),
    (1, '+', True, None), (1, '+', 2.0, None), (1.5, '+', 2.5, None), ('a', '+', b'b', None),
    ('a', '+', Str('b'), None), (None, '+', None, None), (2, '-', 1, None), (2, '*', 3, None), (1, None, 2, None),
])
def test_binary_operators(world, first, op, second, expected):
    r = world.vf._ApplyBinaryOperator(first, op, second)
    if expected is None:
        assert r is world.vf._kNoValue
    else:
        assert r == expected and type(r) is type(expected)


def test_binary_plus_on_lists_makes_a_new_list_and_sets_raise(world):
    a, b = [1], [2]
    assert world.vf._ApplyBinaryOperator(a, '+', b) == [1, 2] and a == [1] and b == [2]
    with pytest.raises(TypeError):
        world.vf._ApplyBinaryOperator({1}, '+', {2})
    with pytest.raises(TypeError, match="incorrect type"):
        world.vf._ApplyUnaryOperator(b'-', 3)


def test_add_value_dedupes_by_equality_and_caps_at_five(world):
    vf = world.vf
    values = [1]
    for v in (1.0, True, 1):
        vf._AddValue(values, v)
    assert values == [1] and type(values[0]) is int
    vf._AddValue(values, '1')
    assert values == [1, '1']
    for v in ('a', 'b', 'c', 'd', 'e'):
        vf._AddValue(values, v)
    assert values == [1, '1', 'a', 'b', 'c']
    with pytest.raises(TypeError):
        vf._AddValue(None, 1)
    with pytest.raises(TypeError, match='incorrect type'):
        vf._AddValue((), 1)


# ---------------------------------------------------------------------------
# Evaluation of nodes

@pytest.mark.parametrize('text, expected', [
    ('-2.5', [-2.5]), ('1e3', [1000.0]), ('~2.5', []), ("[1, [2, 'a']]", [[1, [2, 'a']]]), ('()', [()]),
    ("f'x'", [None]), ("b'x'", [None]), ('1 + 2 + 3', [6]), ('-5', [-5]), ('+5', [5]), ('~5', [-6]),
    ('--5', []), ('1_000', [1000]), ('0x10', []), ('0o17', []), ('0777', []), ('0b1', []), ('1j', []), ("'a'", ['a']),
    ('[]', [[]]), ('(1,)', [(1,)]), ('(1, 2)', [(1, 2)]), ("[1, 'a']", [[1, 'a']]), ("'a' + 'b' + 'c'", ['abc']),
    ('(1, 2) + (3,)', [(1, 2, 3)]), ('2 - 1', []), ('1 + 2.0', []), ('1.5 + 2.5', []), ('not 0', [True]),
    ("not ''", [True]), ('not 1.0', []), ('[1, -x]', []), ('{1: 2}', []), ('{1, 2}', []), ('f(1)', []),
    ('x[0]', []), ("'a' 'b'", []), ('True', []), ('None', []),
    # parenthesised expressions have the value inside; nested displays stay nested
    ('(1)', [1]), ("('a')", ['a']), ('(1 + 2)', [3]), ('[[1, 2]]', [[[1, 2]]]), ('[(1, 2)]', [[(1, 2)]]),
    ('([1])', [[1]]), ('((1, 2))', [(1, 2)]), ('[[[1]]]', [[[[1]]]]), ('[(1)]', [[1]]),
])
def test_values_of_nodes(world, text, expected):
    got = world.node_values(text)
    assert got == expected
    assert [type(v) for v in got] == [type(v) for v in expected]


def test_unexpected_node_line_only_without_optimisation(world, pyrun):
    code = ('import singleton\n'
            'from vornbase import analysis\n'
            'from tervan import constfinder as cf\n'
            'singleton.GetSingletons().fAnalysisMgr = analysis.CAnalysisManager(analysis.CAnalysisFactory())\n'
            'vf = cf.ValueFinder(None)\n'
            'from tervan import deduceframe\n'
            'print(vf.FindValuesFromNode(cf.ParseTextToNode("{1, 2}"), None, "", deduceframe.CInferContext()))\n')
    plain = pyrun(code)
    assert plain.returncode == 0, plain.stderr
    assert plain.stdout.splitlines()[0].startswith('Unexpected node: ')
    assert plain.stdout.splitlines()[1] == '[]'
    optimised = pyrun(code, optimize=True)
    assert optimised.returncode == 0, optimised.stderr
    assert optimised.stdout.splitlines() == ['[]']


def test_node_query_errors(world):
    vf = world.vf
    with pytest.raises(TypeError):
        vf.FindValuesFromNode('1', world.a, '', None)
    with pytest.raises(AttributeError, match='fText'):
        vf.FindValuesFromNode(None, world.a, '', None)
    with pytest.raises(AttributeError, match='NewContext'):
        cf.ValueFinder(None).FindValuesFromNode(cf.ParseTextToNode('1'), world.a, '', None)
    with pytest.raises(TypeError, match='takes exactly 4 positional arguments'):
        vf.FindValuesFromNode(cf.ParseTextToNode('1'), world.a, '')
    with pytest.raises(TypeError, match="incorrect type"):
        vf._AddValuesFromNode([], cf.ParseTextToNode('1'), world.a, '', [], None)
    with pytest.raises(TypeError, match="incorrect type"):
        vf._AddValuesFromOperatorExpressionNode([], cf.ParseTextToNode('1'), world.a, '', set(), None)


def test_deep_nesting_raises_recursion_error(world):
    depth = sys.getrecursionlimit() + 100
    node = cf.ParseTextToNode('[' * depth + '1' + ']' * depth)
    assert node is not None
    with pytest.raises(RecursionError):
        world.vf.FindValuesFromNode(node, world.a, '', None)


def test_deep_input_with_a_raised_recursion_limit(pyrun):
    # With the interpreter's limit out of the way, a deep tree and a long
    # chain of assignments end in RecursionError before the stack runs out.
    out = pyrun(
        "import pathlib, sys, tempfile\n"
        "import pytest\n"
        "import test_constfinder as T\n"
        "w = T.world.__pytest_wrapped__.obj(pathlib.Path(tempfile.mkdtemp()), pytest.MonkeyPatch())\n"
        "n = 60000\n"
        "w.cache.Add(w.a, '', dict([('v0', b'1')] + [('v%d' % i, b'v%d' % (i - 1)) for i in range(1, n)]))\n"
        "node = T.cf.ParseTextToNode('[' * n + '1' + ']' * n)\n"
        "sys.setrecursionlimit(10 ** 7)\n"
        "for f in (lambda: w.values('v%d' % (n - 1)), lambda: w.vf.FindValuesFromNode(node, w.a, '', None)):\n"
        "    try:\n"
        "        print(f())\n"
        "    except RecursionError as e:\n"
        "        print(e)\n")
    assert out.returncode == 0, out.stderr[-2000:]
    chain, tree = out.stdout.splitlines()
    assert chain.startswith("maximum recursion depth exceeded while ")  # where it stops varies
    assert tree == "maximum recursion depth exceeded while evaluating a parse tree"


# ---------------------------------------------------------------------------
# Names, assignments and queries

def test_values_of_names_through_the_engine(world):
    world.cache.Add(world.a, '', {
        'one': b':tint|0|: 1;1.0;1',
        'six': b"1;2;'a';:tstr|0|: 'b';:O3 + 4;[5]",
        'same': b':tint|0|: 2;:O1 + 1',
        'alias': b'one',
        'disp': b':O[one, 2]',
        'counter': b':tint|0|: 0;:Ocounter + 1',
        'twice': b':Oone + one',
        'pair': b':O[one, one]',
        'inst': b':n',
        'hint': b':yint',
        'nothing': b'',
        'mod': b'b.val',
    })
    world.cache.Add(world.b, '', {'val': b':Olocal * 1;local', 'local': b"'in b'"})
    world.cache.Add(world.a, '', {'b': b':pb'})
    values = world.values
    assert values('one') == [1]
    # The engine holds a finder of its own.
    assert world.engine.fValueFinder.FindValues(nf.FullyScopedName(world.a, '', 'one'), None) == [1]
    assert values('six') == [1, 2, 'a', 'b', 7]
    assert values('same') == [2]
    assert values('alias') == [1]
    assert values('disp') == [[1, 2]]
    assert values('counter') == [0]
    assert values('twice') == [] and values('pair') == []
    for name in ('inst', 'hint', 'nothing', 'undefined'):
        assert values(name) == []
    # Expression text: a literal is evaluated in place, a name first is looked up as a whole.
    assert values("'text'") == ['text'] and values('[1, 2]') == [[1, 2]] and values('-3') == [-3]
    assert values('one + 1') == []


def test_assigned_text_is_evaluated_where_it_was_recorded(world):
    # b.val's assignment names `local`, which only b defines.
    world.cache.Add(world.b, '', {'val': b':O[local]', 'local': b"'in b'"})
    world.cache.Add(world.a, '', {'val': b':u' + nf.EncodeUrl(world.b.fUrl) + b' :s :O[local]',
                                  'local': b"'in a'"})
    assert world.values('val', world.b) == [['in b']]
    assert world.values('val') == [['in b']]


class CountingEngine(dc.CDeduceCore):
    """Counts new contexts and hands out scripted singles."""

    def __init__(self, mgr, script=None):
        dc.CDeduceCore.__init__(self, mgr)
        self.fContexts = 0
        self.fScript = script
        self.fDone = 0
        self.fEnd = _End()

    def NewContext(self, end_time=-1.0, ignore_cache=False):
        self.fContexts += 1
        return dc.CDeduceCore.NewContext(self, end_time, ignore_cache)

    def SingleIterFromLookupResults(self, lookup_results, prefix_filter=None, ctx=None):
        if self.fScript is None:
            return dc.CDeduceCore.SingleIterFromLookupResults(self, lookup_results, prefix_filter, ctx)
        engine, items = self, list(self.fScript) + [self.fEnd]

        class It(object):
            def GetNext(self):
                return items.pop(0)

            def Done(self):
                engine.fDone += 1

        return It()


def test_one_context_per_query_and_independent_queries(world):
    world.cache.Add(world.a, '', {'x': b':O[y, z]', 'y': b'1', 'z': b'y'})
    engine = CountingEngine(world.mgr)
    vf = cf.ValueFinder(engine)
    fs = nf.FullyScopedName(world.a, '', 'x')
    assert vf.FindValues(fs, None) == [] and engine.fContexts == 1  # z follows y again: seen
    world.cache.Add(world.a, '', {'x': b':O[y, 2]'})
    assert vf.FindValues(fs, None) == [[1, 2]] and engine.fContexts == 2
    assert vf.FindValues(fs, None) == [[1, 2]] and engine.fContexts == 3
    ctx = engine.NewContext()
    assert vf.FindValues(fs, ctx) == [[1, 2]] and engine.fContexts == 4


def test_scripted_singles_none_skipped_and_wrong_types(world):
    a = world.a
    script = [None, nf.SingleResolvedInfo(b':tint|0|: 4', a, '', None), None,
              nf.SingleResolvedInfo(b':cC|0|', a, '', None), nf.SingleResolvedInfo(b'5.0', a, '', None)]
    engine = CountingEngine(world.mgr, script)
    vf = cf.ValueFinder(engine)
    assert vf.FindValues(nf.FullyScopedName(a, '', 'x'), None) == [4, 5.0] and engine.fDone == 1

    class FakeSingle(object):
        kind = ord('t')

    engine.fScript = [FakeSingle()]
    with pytest.raises(TypeError):
        vf.FindValues(nf.FullyScopedName(a, '', 'x'), None)
    assert engine.fDone == 1  # an error ends the walk without Done

    class Other(object):
        kind = ord('c')

    engine.fScript = [Other()]
    assert vf.FindValues(nf.FullyScopedName(a, '', 'x'), None) == [] and engine.fDone == 2
    # The engine's own iterators end with its own end value, whichever module serves the others.
    from tervan import _deducecore_engine
    engine.fScript, engine.fEnd = [nf.SingleResolvedInfo(b'7', a, '', None)], _deducecore_engine.kExhaustedIterValue
    assert vf.FindValues(nf.FullyScopedName(a, '', 'x'), None) == [7] and engine.fDone == 3


def test_query_argument_errors(world):
    vf = world.vf
    with pytest.raises(TypeError):
        vf.FindValues('x', None)
    with pytest.raises(AttributeError, match="'name'"):
        vf.FindValues(None, None)
    with pytest.raises(TypeError, match='incorrect type'):
        vf.FindValues(nf.FullyScopedName(world.a, '', 'x'), 'ctx')
    with pytest.raises(AttributeError, match='NewContext'):
        cf.ValueFinder(None).FindValues(nf.FullyScopedName(world.a, '', 'x'), None)
    with pytest.raises(TypeError, match='incorrect type'):
        vf._AddValuesFromTerm([], nf.FullyScopedName(world.a, '', 'x'), [], None)
    with pytest.raises(TypeError, match='incorrect type'):
        vf._AddValuesFromSingleResolved([], 'single', set(), None)
    single = nf.SingleResolvedInfo(b':O(1, 2)', world.a, '', None)
    values = []
    vf._AddValuesFromSingleResolved(values, single, set(), world.engine.NewContext())
    assert values == [(1, 2)]


def test_long_assignment_chain_raises_recursion_error(world):
    n = sys.getrecursionlimit()
    infos = {'v0': b'1'}
    for i in range(1, n):
        infos['v%d' % i] = ('v%d' % (i - 1)).encode()
    world.cache.Add(world.a, '', infos)
    assert world.values('v5') == [1]
    with pytest.raises(RecursionError):
        world.values('v%d' % (n - 1))


# ---------------------------------------------------------------------------
# Text parsing

@pytest.mark.parametrize('text, kind', [
    ('x[]', None), (b'x[]', None), ('[]', tp.CAtom), ('[] + x[]', None), ('[[]]', tp.CAtom), ("['[]', 1]", tp.CAtom),
    ("'[]'", tp.CStringLiteral), ('', None), ('   ', None), ('a b', None), ('1 +', None), ('1 + 2', tp.COperatorExpression), ('[1,\n # one\n 2]', tp.CAtom), ('# only', None),
    (b'-1', tp.CFactorExpr),
])
def test_parse_text_to_node(world, text, kind):
    node = cf.ParseTextToNode(text)
    if kind is None:
        assert node is None
    else:
        assert isinstance(node, kind)


def test_parse_text_to_node_failures(world, monkeypatch):
    assert isinstance(cf.ParseTextToNode('1 + 2'), tp.COperatorExpression)

    class Raising(object):
        def __init__(self, exc):
            self.fExc = exc

        def ParseTokenListToNode(self, toks, in_async_def):
            raise self.fExc

    world.mgr.fPyiLogicalAnalyzer = Raising(ValueError('bad'))
    assert cf.ParseTextToNode('1') is None
    world.mgr.fPyiLogicalAnalyzer = Raising(KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        cf.ParseTextToNode('1')
    world.mgr.fPyiLogicalAnalyzer = Raising(ValueError('bad'))
    monkeypatch.setattr(type(world.mgr), 'fPyiLogicalAnalyzer', property(lambda self: 1 / 0))
    assert cf.ParseTextToNode('1') is None
    monkeypatch.setattr(singleton.GetSingletons(), 'fAnalysisMgr', None)
    assert cf.ParseTextToNode('1') is None
    assert cf.ParseTextToNode('x[]') is None
    with pytest.raises(TypeError):
        cf.ParseTextToNode(None)


@pytest.mark.parametrize('text, expected', [
    ("['a', 'b']", ['a', 'b']), ("('a',)", ('a',)), ('[]', []), ('()', ()), ("['a', 1]", None),
    ("{'a', 'b'}", None), ('x', None), ("'a'", None), ("('a')", None), ("[['a']]", None), ("(['a'])", None),
    ("['a:b', \"c\"]", ['a:b', 'c']), ("[x for x in 'ab']", None),
])
def test_literal_string_sequences(world, text, expected):
    got = cf.GetLiteralStringSeqFromParseNode(cf.ParseTextToNode(text))
    assert got == expected and type(got) is type(expected)


def test_literal_string_sequence_of_non_nodes(world):
    assert cf.GetLiteralStringSeqFromParseNode(None) is None
    assert cf.GetLiteralStringSeqFromParseNode(['a']) is None
    with pytest.raises(TypeError):
        cf.GetLiteralStringSeqFromParseNode()


def test_debug_switch_disables_time_checks(pyrun):
    r = pyrun('from tervan import constfinder, deduceframe\n'
              'print(constfinder._DbgDisableTimeChecks(), deduceframe.kMaxInferenceTime)\n')
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ['None', '86400.0']


# ---------------------------------------------------------------------------
# Literal support

@pytest.mark.parametrize('literal, tok, expected', [
    ('None', -1, 'None|0|'), ("'a'", -1, 'str|0|'), ("b'x'", -1, 'str|0|'), ("f'x'", -1, 'str|0|'),
    ('1', -1, 'int|0|'), ('0x1F', -1, 'int|0|'), ('1.5', -1, 'float|0|'), ('1e3', -1, 'float|0|'),
    ('[1]', -1, 'list|0|'), ('(1, 2)', -1, 'tuple|0|'), ('()', -1, 'tuple|0|'), ('(1)', -1, 'tuple|0|'),
    ('{}', -1, 'dict|0|'), ("{'a': 1}", -1, 'dict|0|'), ('{1, 2}', -1, 'set|0|'), ('{1', -1, None),
    ('True', -1, None), ('x', -1, None), ('-1', -1, None),
    ('1j', -1, 'complex|0|'), ('2.5J', -1, 'complex|0|'), ('1e3j', 2, 'complex|0|'),
    # a given token id wins over the first token; None and the text's form still count
    ('None', 3, 'None|0|'), ('1.5', 2, 'float|0|'), ('x', 2, 'int|0|'), ('{1: 2}', 26, 'dict|0|'),
    ('{1', 26, None), ('x', 9, 'list|0|'), ('1', 1, None),
])
def test_class_name_for_literal(world, literal, tok, expected):
    import _cfimporter
    assert world.ls._ClassNameForLiteral(literal, tok) == expected
    if tok == -1:
        assert world.ls._ClassNameForLiteral(literal) == expected
        assert _cfimporter.ClassNameForLiteral(world.ls, literal) == expected


@pytest.mark.parametrize('hints, expected', [
    (set(), '().Any'), ({'().Any', 'int|0|'}, '().Any'), ({'str|0|', 'int|0|'}, 'int|0| | str|0|'),
    ({'int|0|'}, 'int|0|'), ({'int|0|', 'None|0|'}, 'None|0| | int|0|'),
])
def test_hint_set_to_single_hint(world, hints, expected):
    assert world.ls._HintSetToSingleHint(hints) == expected


class RecordingTyping(dc.CTypingGenericSupport):
    def _PrefixSubscripts(self, subscript_text, loc, scope_name, ctx):
        self.fCalls.append((subscript_text, loc, scope_name, ctx))
        return subscript_text


class RecordingEngine(dc.CDeduceCore):
    def _SingleResolvedInfo(self, ibytes, loc, scope_name, conditional=None, flags=0):
        self.fInfos.append((ibytes, loc, scope_name))
        return dc.CDeduceCore._SingleResolvedInfo(self, ibytes, loc, scope_name, conditional, flags)


@pytest.fixture
def recording(world):
    engine = RecordingEngine(world.mgr)
    engine.fInfos = []
    typing = RecordingTyping(engine, engine._fLocCache)
    typing.fCalls = []
    engine._fTypingGenericSupport = typing
    world.cache.Add(world.a, '', {'x': b':tint|0|: 1'})
    return cf.CLiteralSupport(engine), engine


def test_specialized_tuple_single(world, recording):
    (ls, engine), a = recording, world.a
    calls = engine._fTypingSupportImpl.fCalls

    def sub(literal):
        del calls[:]
        single = ls._SpecializedTupleSingle(literal, a, '', None)
        if single is None:
            return None
        assert single.ibytes == b':i' and single.loc == world.builtins
        assert single.scope_name == 'tuple|0|' + calls[-1][0]
        return calls[-1][0]

    assert sub('(1, (2, 3))') == '[int|0|, tuple|0|[int|0|, int|0|]]'
    assert calls[-1][1:3] == (world.builtins, '')
    assert sub("(1, 'a')") == '[int|0|, str|0|]'
    assert sub('(1,)') == sub('(1)') == '[int|0|]'
    assert sub('(1, 2,)') == '[int|0|, int|0|]'
    for literal in ('()', '(,)', '(1,,2)', '1, 2', '(1, 2) + x', ''):
        assert sub(literal) is None, literal
    # A name element is resolved where the display is; its hint is the engine's.
    hint = sub('(x, 1.5)')
    assert hint.endswith(', float|0|]') and hint.startswith('[') and 'int' in hint


def test_inferred_hint_for_dict(world, recording):
    ls, engine = recording
    infos = engine.fInfos

    def hint(literal):
        del infos[:]
        single = ls._InferredHintForDict(literal, world.a, '', None)
        if single is None:
            assert not infos
            return None
        assert infos[-1][1:] == (world.builtins, '') and single.ibytes == infos[-1][0]
        return infos[-1][0]

    assert hint("{**rest, 'a': 1}") == b':Ydict|0|[().Any, int|0|]'
    assert hint("{'a': 1, 'b': 2.5}") == b':Ydict|0|[str|0|, float|0| | int|0|]'
    assert hint('{1: x}') == b':Ydict|0|[int|0|, ().Any]'
    assert hint("{'a': [1]}") == b':Ydict|0|[str|0|, ().Any]'
    assert hint("{'\u00e9': None}") == ":Ydict|0|[str|0|, None|0|]".encode()
    for literal in ('{}', '{x: y}', '{1, 2}', "{'a': 1, **rest}", '[1]', '', '{:1}'):
        assert hint(literal) is None, literal


def test_hint_for_token_ranges(world, recording):
    ls, _engine = recording
    toks, ids = [], []
    from tervan import _quickreach
    toks = _quickreach.Tokenize('(1 + x, [2], x, {1: 2}, (3, 4))', None, ids)
    ranges = [(1, 4), (5, 8), (9, 10), (11, 16), (17, 22)]
    hints = [ls._HintForToks(toks, ids, s, e, world.a, '', None) for s, e in ranges]
    assert hints[0] == 'int|0|' and hints[1] == 'list|0|'
    assert 'int' in hints[2] and isinstance(hints[2], str)
    assert hints[4] == 'tuple|0|[int|0|, int|0|]'
    with pytest.raises(IndexError):
        ls._HintForToks(toks, ids, 99, 100, world.a, '', None)
    with pytest.raises(TypeError):
        ls._HintForToks(None, ids, 0, 1, world.a, '', None)


def test_add_resolveds_for_literals(world):
    ls, a, bl = world.ls, world.a, world.builtins

    def add(cls_name, literal):
        resolved = set()
        ls._AddResolvedsForLiteral(resolved, cls_name, literal, a, '', None)
        return sorted((s.ibytes, s.scope_name) for s in resolved), resolved

    names, resolved = add(None, "(1, 'a')")
    assert len(names) == 2 and names[0] == (b':i', 'tuple|0|')
    assert names[1][1].startswith('tuple|0|[') and 'str|0|]' in names[1][1]
    assert all(s.loc == bl for s in resolved)
    assert add(None, '42')[0] == [(b':i', 'int|0|')]
    assert add(None, b'42')[0] == [(b':i', 'int|0|')]
    assert add('str', None)[0] == [(b':i', 'str|0|')]
    assert add(None, '[1, 2]')[0] == [(b':i', 'list|0|')]
    assert add(None, 'x')[0] == []
    assert add('int', '(1, 2)')[0] == [(b':i', 'int|0|')]
    assert add(None, "{'a': 1}")[0] == [(b':Ydict|0|[str|0|, int|0|]', ''), (b':i', 'dict|0|')]
    with pytest.raises(TypeError):
        add(None, None)


def test_add_resolveds_for_literal_single_and_single_tokens(world):
    ls, a, bl = world.ls, world.a, world.builtins
    resolved = set()
    ls._AddResolvedsForLiteralSingle(resolved, nf.SingleResolvedInfo(b":tstr|0|: 'a'", a, '', None), None)
    assert sorted((s.ibytes, s.loc == bl, s.scope_name) for s in resolved) == [
        (b':i', True, 'str|0|'), (b":tstr|0|: 'a'", True, '')]
    resolved = set()
    ls._AddResolvedsForLiteralSingle(resolved, nf.SingleResolvedInfo(b':tNone:', a, '', None), None)
    assert resolved == set()

    resolved = set()
    ls._AddForSingleToken(resolved, 'None', a, '', None)
    assert resolved == set()
    ls._AddForSingleToken(resolved, '1.5', a, '', None)
    assert [(s.ibytes, s.scope_name) for s in resolved] == [(b':i', 'float|0|')]
    # A name is resolved in the context's whole expression, not in loc / scope.
    world.cache.Add(world.b, '', {'n': b':tint|0|: 3'})
    ctx = world.engine.NewContext()
    ctx.fWholeExpr = nf.FullyScopedName(world.b, '', 'whole')
    expected = world.engine.Resolve(nf.FullyScopedName(world.b, '', 'n'), ctx)
    resolved = set()
    ls._AddForSingleToken(resolved, 'n', a, 'ignored', ctx)
    assert resolved == set(expected) and resolved
    with pytest.raises(AttributeError):
        ls._AddForSingleToken(set(), 'n', a, '', None)


def test_literal_support_without_builtins_and_pickling(world):
    world.mgr.fAnalysisFactory.SetModule('builtins', [])
    world.mgr.fLocCache = None
    engine = dc.CDeduceCore(world.mgr)
    engine._fLocCache = nf.CLocationCache(world.mgr)
    ls = cf.CLiteralSupport(engine)
    resolved = set()
    ls._AddResolvedsForLiteral(resolved, None, '(1, 2)', world.a, '', None)
    assert resolved == set()
    assert ls._SpecializedTupleSingle('(1, 2)', world.a, '', None) is None
    assert ls._InferredHintForDict('{1: 2}', world.a, '', None) is None
    restore, (cls, state) = world.ls.__reduce__()
    assert cls is cf.CLiteralSupport and state == (0, 0, world.engine, world.engine._fLocCache)
    copy = restore(cls, (0, 0, None, None))
    assert type(copy) is cf.CLiteralSupport and copy._fEngine is None
    assert copy._ClassNameForLiteral('1') == 'int|0|'
    with pytest.raises(TypeError):
        restore(cls, (0, 0, 'engine', None))


def test_literal_support_python_overrides(world):
    class Mine(cf.CLiteralSupport):
        def _ClassNameForLiteral(self, literal, initial_tok_type=-1):
            return 'int' if literal == 'magic' else cf.CLiteralSupport._ClassNameForLiteral(self, literal,
                                                                                          initial_tok_type)

    mine = Mine(world.engine)
    resolved = set()
    mine._AddResolvedsForLiteral(resolved, None, 'magic', world.a, '', None)
    assert [s.scope_name for s in resolved] == ['int|0|']


# ---------------------------------------------------------------------------
# Real code: __all__ displays of the standard library

def _AllDisplays():
    import sysconfig
    stdlib = sysconfig.get_paths()['stdlib']
    found = []
    for name in sorted(os.listdir(stdlib)):
        if not name.endswith('.py'):
            continue
        path = os.path.join(stdlib, name)
        try:
            with open(path, encoding='utf-8') as f:
                source = f.read()
            tree = ast.parse(source)
        except (SyntaxError, UnicodeDecodeError, ValueError):
            continue
        for stmt in tree.body:
            if (isinstance(stmt, ast.Assign) and len(stmt.targets) == 1 and isinstance(stmt.targets[0], ast.Name)
                    and stmt.targets[0].id == '__all__' and isinstance(stmt.value, (ast.List, ast.Tuple))
                    and all(isinstance(e, ast.Constant) and isinstance(e.value, str) for e in stmt.value.elts)):
                text = ast.get_source_segment(source, stmt.value)
                if text.startswith(('[', '(')):
                    found.append((name, text))
    return found


def test_stdlib_all_displays(world):
    displays = _AllDisplays()
    assert len(displays) > 50
    for name, text in displays:
        node = cf.ParseTextToNode(text)
        expected = ast.literal_eval(text)
        assert world.vf.FindValuesFromNode(node, world.a, '', None) == [expected], name
        assert cf.GetLiteralStringSeqFromParseNode(node) == expected, name
