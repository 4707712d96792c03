"""tervan.deducecore: the inference engine over hand-built per-scope records.

Fixture: two real files a.py and b.py (so that relative imports find them on
disk) and a builtins module, whose records an info cache serves:

    # a.py                       # b.py
    import b                     def f(): ...
    from b import f as g         class B:
    class C(b.B):                    def n(self): ...
        def m(self): ...
    x = C()
"""

import os
import sys

import pytest

import singleton
from tervan import blockfact as bf
from tervan import deducecore as dc
from tervan import factbase
from tervan import namefacts as nf
from screenkit import widgetglue
from scripted_factory import CScriptedAnalysisFactory
from vornbase import analysis
from vornbase import location
from vornutils import savable


def _Loc(path):
    return location.CreateFromName(str(path))


class RecordStore(object):
    """Hand-built records served by the host's info cache: each Add makes the
    scope's whole record anew (names added before kept) and stores it."""

    def __init__(self, info_cache):
        self.fInfoCache = info_cache
        self.fSpecs = {}

    def Add(self, loc, scope, infos, inst_infos=None, scope_ibytes=b''):
        spec = self.fSpecs.setdefault((loc, scope), [{}, None, scope_ibytes])
        spec[0].update(infos)
        if inst_infos is not None:
            spec[1] = dict(spec[1] or {}, **inst_infos)
        key = bf.BlockFactKey(loc, scope, ':p', loc, scope)
        rec = bf.CBlockFact(key, spec[2], os.stat(loc.fPathname).st_mtime, False)
        rec.type_equivs = dict(spec[0])
        if spec[1] is not None:
            rec.inst_type_equivs = dict(spec[1])
        assert self.fInfoCache.AddBlockFact(rec)
        return rec


class FakeContext(object):
    """What the engine uses of an inference context, for runs without
    tervan.deduceframe."""

    kOutOfTime = 'out-of-time'
    kCannotScan = 'cannot-scan'

    def __init__(self, out_of_time=False):
        self.fOutOfTime = out_of_time
        self.fScopesSeen = set()
        self.fNeedsScan = None
        self.fTermsLookedFor = set()
        self.fIncomplete = False
        self.fReasonIncomplete = None

    def OutOfTime(self):
        return self.fOutOfTime

    def MarkAsIncomplete(self, reason, stop_at_isolated=True):
        if not self.fIncomplete:
            self.fIncomplete = True
            self.fReasonIncomplete = reason

    def MarkIncompleteForRecursiveInference(self, term):
        self.MarkAsIncomplete('recursive-inference')

    def AddScopeSeen(self, loc, scope_name):
        self.fScopesSeen.add((loc, scope_name))

    def AddToNeedsScan(self, to_add):
        if self.fNeedsScan is None:
            self.fNeedsScan = set()
        self.fNeedsScan |= to_add


def _HaveWalkers():
    import importlib
    try:
        importlib.import_module('tervan.deducewalkers')
    except ModuleNotFoundError:
        return False
    return True


def _HaveDeduceFrame():
    import importlib
    try:
        importlib.import_module('tervan.deduceframe')
    except ModuleNotFoundError:
        return False
    return True


def _MakeWorld(tmp_path, skip=()):
    """The two files and the builtins module with their records; `skip`
    names records left out, as (file name without extension, scope)."""
    a_path, b_path = tmp_path / 'a.py', tmp_path / 'b.py'
    a_path.write_text('import b\nfrom b import f as g\nclass C(b.B):\n    def m(self): ...\nx = C()\n')
    b_path.write_text('def f(): ...\nclass B:\n    def n(self): ...\n')
    builtins_path = tmp_path / 'builtins.pyi'
    builtins_path.write_text('')
    a, b, builtins = _Loc(a_path), _Loc(b_path), _Loc(builtins_path)

    savable.InstallFileManagers()
    factory = CScriptedAnalysisFactory(version_triple=(3, 11, 4))
    factory.SetModule('builtins', [builtins])
    mgr = analysis.InstallAnalysisManager(analysis.CAnalysisManager(factory))
    mgr.fFactBase = factbase.CFactBase(str(tmp_path / 'facts.db'), poll_interval_ms=0)
    mgr.fInfoCache = bf.CInfoCacheImpl(mgr, None)
    store = RecordStore(mgr.fInfoCache)
    records = [  # (file, scope, names, scope info)
        (a, '', {'b': b':pb', 'g': b':fb f', 'C': b':cC|0|(b.B)', 'x': b':n;C()', 'y': b':g'}, b''),
        (a, 'C|0|', {'m': b':mC|0|.m|0|(self)'}, b':cC|0|(b.B)'),
        (a, 'C|0|:', {}, b''),
        (b, '', {'f': b':df|0|()', 'B': b':cB|0|'}, b''),
        (b, 'B|0|', {'n': b':mB|0|.n|0|(self)'}, b':cB|0|'),
        (b, 'B|0|:', {}, b''),
        (builtins, '', {'len': b':dlen|0|(obj)', 'None': b':tNone|0|:'}, b''),
    ]
    labels = {a: 'a', b: 'b', builtins: 'builtins'}
    for loc, scope, infos, scope_ibytes in records:
        if (labels[loc], scope) not in skip:
            store.Add(loc, scope, infos, scope_ibytes=scope_ibytes)

    class World(object):
        pass

    w = World()
    w.a, w.b, w.builtins, w.factory, w.mgr, w.cache = a, b, builtins, factory, mgr, store
    w.engine = mgr.fDeduceCore
    w.Ctx = lambda out_of_time=False: FakeContext(out_of_time)
    return w


@pytest.fixture
def make_world(tmp_path):
    made = []

    def Make(skip=()):
        path = tmp_path / str(len(made))
        path.mkdir()
        made.append(_MakeWorld(path, skip))
        return made[-1]

    yield Make
    for w in made:
        w.mgr.fInfoCache.destroy()
        w.mgr.fFactBase.destroy()
    widgetglue.clear()


@pytest.fixture
def world(make_world):
    return make_world()


def _Defs(values):
    return sorted((v.ibytes, v.loc.fUrl.rsplit('/', 1)[-1], v.scope_name) for v in values)


# ---------------------------------------------------------------------------
# Classes, layouts and slots

def test_native_importer_binds_the_four_classes_in_order():
    import _dcimporter
    assert _dcimporter.Bound() == (dc.CSimpleConditionEvaluator, dc.CClassDetails, dc.CTypingGenericSupport,
                                   dc.CDeduceCore)
    from vornbase import destroyable
    for cls in (dc.CSimpleConditionEvaluator, dc.CTypingGenericSupport, dc.CDeduceCore):
        assert cls.__mro__[1] is destroyable.CDestroyable
    assert dc.CClassDetails.__mro__[1] is object


def test_engine_fields_by_layout_and_companions(world):
    import _dcimporter
    e = world.engine
    fields = _dcimporter.CoreFields(e)
    assert fields[0] is world.mgr.fLocCache is e._fLocCache
    assert isinstance(fields[1], dc.CSimpleConditionEvaluator) and fields[1]._fEngine is e
    assert isinstance(fields[2], dc.CTypingGenericSupport) and fields[2] is e._fTypingSupportImpl
    assert fields[2]._fLocCache is e._fLocCache
    assert fields[5] is world.mgr
    try:
        from tervan import constfinder
    except ImportError:
        assert fields[3] is None
    else:  # the value finder and the literal support, made with the engine
        assert isinstance(fields[3], constfinder.CValueFinderImpl) and fields[3]._fEngine is e
        assert isinstance(fields[6], constfinder.CLiteralSupport) and fields[6]._fLocCache is e._fLocCache
    assert hasattr(fields[4], 'fOutputFile')  # a logger
    # A deleted field reads None natively, never a null.
    del e.fValueFinder
    assert _dcimporter.CoreFields(e)[3] is None


def test_slots_reach_python_overrides(world):
    import _dcimporter
    calls = []

    class Engine(dc.CDeduceCore):
        def Resolve(self, term, ctx=None):
            calls.append(('Resolve', term, ctx))
            return {'overridden'}

        def GetBlockFact(self, loc, scope_name, ctx=None):
            calls.append(('GetBlockFact', loc, scope_name))
            return None

    e = Engine(world.mgr)
    term = nf.FullyScopedName(world.a, '', 'x')
    ctx = world.Ctx()
    assert _dcimporter.Resolve(e, term, ctx) == {'overridden'}
    assert calls[-1] == ('Resolve', term, ctx)
    assert _dcimporter.GetBlockFact(e, world.a, '', ctx) is None
    assert calls[-1] == ('GetBlockFact', world.a, '')
    # Without an override the slot runs the engine itself.
    assert _Defs(_dcimporter.Resolve(world.engine, nf.FullyScopedName(world.a, '', 'g'), world.Ctx())) == [
        (b':df|0|()', 'b.py', '')]

    class Evaluator(dc.CSimpleConditionEvaluator):
        def EvaluateSimpleCondition(self, loc, scope_name, condition, ctx=None):
            return 0

    assert _dcimporter.Evaluate(Evaluator(e), world.a, '', 'True', None) == 0
    assert _dcimporter.Evaluate(dc.CSimpleConditionEvaluator(e), world.a, '', 'True', None) == 1

    class Details(dc.CClassDetails):
        def SpecializeSingle(self, single):
            return ('specialized', single)

    assert _dcimporter.SpecializeSingle(Details('C|0|', None), 5) == ('specialized', 5)
    assert _dcimporter.SpecializeSingle(dc.CClassDetails('C|0|', None), 5) == 5

    class Typing(dc.CTypingGenericSupport):
        def _HintTextForLocation(self, hint, loc, scope_name, ctx=None):
            return 'hint:' + hint

    assert _dcimporter.HintTextForLocation(Typing(e), 'int', world.a, '', None) == 'hint:int'


def test_slot_override_errors_and_result_types(world):
    import _dcimporter

    class Engine(dc.CDeduceCore):
        def Resolve(self, term, ctx=None):
            raise KeyError('boom')

        def _TypeHintForResolved(self, resolved, loc, scope_name, ctx=None):
            return 'not bytes'

    e = Engine(world.mgr)
    with pytest.raises(KeyError):
        _dcimporter.Resolve(e, nf.FullyScopedName(world.a, '', 'x'), None)
    with pytest.raises(TypeError, match='Expected bytes, got str'):
        _dcimporter.TypeHintForResolved(e, set(), world.a, '', None)
    assert _dcimporter.TypeHintForResolved(world.engine, set(), world.a, '', None) == b'().Any'
    with pytest.raises(TypeError):
        world.engine.Resolve()
    with pytest.raises(TypeError):
        dc.CClassDetails(5, None)


def test_class_details_fields_in_layout_order(world):
    import _dcimporter
    single = nf.CreateSingleResolvedForClass(world.a, 'C|0|')
    d = dc.CClassDetails('C|0|', single, [None], ['T'])
    assert _dcimporter.ClassDetailsFields(d) == ('C|0|', single, [None], ['T'], [])


def test_analysis_manager_holds_an_engine():
    mgr = analysis.CAnalysisManager()
    assert isinstance(mgr.fDeduceCore, dc.CDeduceCore)
    assert mgr.fDeduceCore.fAnalysisMgr is mgr and mgr.fInfoCache is None


# ---------------------------------------------------------------------------
# Resolve

@pytest.mark.parametrize('text, expected', [
    ('b.f', [(b':df|0|()', 'b.py', '')]),
    ('g', [(b':df|0|()', 'b.py', '')]),
    ('x.m', [(b':mC|0|.m|0|(self)', 'a.py', 'C|0|')]),
    ('x.n', [(b':mB|0|.n|0|(self)', 'b.py', 'B|0|')]),
    ('C.n', [(b':UB|0|.n|0|(self)', 'b.py', 'B|0|')]),  # through the class: unbound
    ('x', [(b':i', 'a.py', 'C|0|')]),
    ('(x)', [(b':i', 'a.py', 'C|0|')]),
    ('b', [(b':M', 'b.py', '')]),
    ('len', [(b':dlen|0|(obj)', 'builtins.pyi', '')]),
    ('b.B().n', [(b':mB|0|.n|0|(self)', 'b.py', 'B|0|')]),
    ('y', []),        # only read in the scope: not defined
    ('x.nothing', []),
    ('undefined', []),
])
def test_resolve(world, text, expected):
    ctx = world.Ctx()
    assert _Defs(world.engine.Resolve(nf.FullyScopedName(world.a, '', text), ctx)) == expected
    assert not ctx.fIncomplete


def test_texts_are_stripped_as_str_strip_strips_them(world):
    """Whitespace around a text (any that str.strip() drops) is not part of
    it; a str subclass is stripped by its own strip()."""
    class Odd(str):
        def strip(self):
            return 'x.m'
    want = _Defs(dc._Resolver(world.engine, world.Ctx()).Text(world.a, '', 'x.m'))
    assert want == [(b':mC|0|.m|0|(self)', 'a.py', 'C|0|')]
    for text in (' x.m ', '\x1cx.m\u3000', '\t(x).m\n', Odd('anything')):
        assert _Defs(dc._Resolver(world.engine, world.Ctx()).Text(world.a, '', text)) == want, repr(text)
    assert dc._Resolver(world.engine, world.Ctx()).Text(world.a, '', ' \u2003 ') == set()


def test_resolve_from_a_method_scope_sees_self_and_module_names(world):
    world.cache.Add(world.a, 'C|0|.m|0|', {'self': b':l'}, scope_ibytes=b':mC|0|.m|0|(self)')
    ctx = world.Ctx()
    assert _Defs(world.engine.Resolve(nf.FullyScopedName(world.a, 'C|0|.m|0|', 'self.n'), ctx)) == [
        (b':mB|0|.n|0|(self)', 'b.py', 'B|0|')]
    # Class scopes are not enclosing scopes: 'm' is not visible from the method.
    assert world.engine.Resolve(nf.FullyScopedName(world.a, 'C|0|.m|0|', 'm'), world.Ctx()) == set()
    assert _Defs(world.engine.Resolve(nf.FullyScopedName(world.a, 'C|0|.m|0|', 'g'), world.Ctx())) == [
        (b':df|0|()', 'b.py', '')]


def test_scopes_seen_and_missing_records(make_world):
    w = make_world()
    ctx = w.Ctx()
    w.engine.Resolve(nf.FullyScopedName(w.a, '', 'x.n'), ctx)
    # The builtins module tells whether it defines object, the last base of every class.
    # The inherited method's own scope, read where held to tell whether it
    # returns the object it is called through, is neither scanned nor seen
    # for that alone: only a call of it depends on it.
    assert ctx.fScopesSeen == {(w.a, ''), (w.a, 'C|0|'), (w.a, 'C|0|:'), (w.b, ''), (w.b, 'B|0|'),
                               (w.b, 'B|0|:'), (w.builtins, '')}
    assert not ctx.fIncomplete and not ctx.fNeedsScan

    w = make_world(skip={('b', 'B|0|')})
    ctx = w.Ctx()
    assert w.engine.Resolve(nf.FullyScopedName(w.a, '', 'x.n'), ctx) == set()
    assert ctx.fIncomplete and ctx.fReasonIncomplete == 'cannot-scan'
    assert [item[:2] for item in ctx.fNeedsScan] == [(w.b, 'B|0|')]
    assert (w.b, 'B|0|') in ctx.fScopesSeen


def test_equivalents_that_refer_to_themselves_stop(world):
    world.cache.Add(world.a, '', {'p': b'q', 'q': b'p.attr', 'r': b'r'})
    for name in ('p', 'r'):
        ctx = world.Ctx()
        assert world.engine.Resolve(nf.FullyScopedName(world.a, '', name), ctx) == set()
        assert ctx.fReasonIncomplete == 'recursive-inference'


def test_long_chains_of_equivalents_end_incomplete(world):
    chain = {'v%d' % i: ('v%d' % (i + 1)).encode() for i in range(2000)}
    chain['v2000'] = b'C()'
    world.cache.Add(world.a, '', chain)
    ctx = world.Ctx()
    assert _Defs(world.engine.Resolve(nf.FullyScopedName(world.a, '', 'v1990'), ctx)) == [(b':i', 'a.py', 'C|0|')]
    assert not ctx.fIncomplete
    ctx = world.Ctx()
    assert world.engine.Resolve(nf.FullyScopedName(world.a, '', 'v0'), ctx) == set()
    assert ctx.fIncomplete and ctx.fReasonIncomplete == 'too-many-terms'


class CountingContext(FakeContext):
    """A context that runs out of time after `limit` checks of the time: the
    engine work a resolution does, counted without a clock."""

    def __init__(self, limit):
        FakeContext.__init__(self)
        self.fChecks = 0
        self.fLimit = limit

    def OutOfTime(self):
        self.fChecks += 1
        return self.fChecks > self.fLimit


@pytest.mark.parametrize('text, expected, reason', [
    ('res[0]', [(b':i', 'a.py', 'C|0|')], None),
    ('res[-1]', [], 'recursive-inference'),
    ('res[]', [(b':i', 'a.py', 'C|0|')], 'recursive-inference'),
    ('f()[-1]', [], 'recursive-inference'),
    ('f()[]', [(b':i', 'a.py', 'C|0|')], 'recursive-inference'),
])
def test_written_items_that_read_their_own_value_stop(world, text, expected, reason):
    # A tuple written with an item that indexes the variable it is assigned
    # to (`res = (C(), res[-1])`, as typing.get_args does), read where it was
    # written and from a call that returns it: the item met again inside
    # itself is cut as a recursion, well before the time runs out.
    world.cache.Add(world.a, '', {'res': b':ttuple|0|: (C(),res[-1])', 'f': b':df|0|()'})
    world.cache.Add(world.a, 'f|0|', {'res': b':ttuple|0|: (C(),res[-1])', 'return': b'res'},
                    scope_ibytes=b':df|0|()')
    ctx = CountingContext(2000)
    assert _Defs(world.engine.Resolve(nf.FullyScopedName(world.a, '', text), ctx)) == expected
    assert ctx.fReasonIncomplete == reason and ctx.fChecks < 100, ctx.fChecks


def test_resolve_stops_when_out_of_time(world):
    ctx = world.Ctx(out_of_time=True)
    assert world.engine.Resolve(nf.FullyScopedName(world.a, '', 'x.m'), ctx) == set()
    assert ctx.fIncomplete and ctx.fReasonIncomplete == 'out-of-time'


@pytest.mark.skipif(not _HaveDeduceFrame(), reason='needs tervan.deduceframe')
def test_new_context_and_out_of_time_with_real_contexts(world):
    from tervan import deduceframe
    ctx = world.engine.NewContext()
    assert isinstance(ctx, deduceframe.CInferContext) and not ctx.fIgnoreCache
    assert world.engine.NewContext(-1, True).fIgnoreCache
    assert _Defs(world.engine.Resolve(nf.FullyScopedName(world.a, '', 'x.n'))) == [
        (b':mB|0|.n|0|(self)', 'b.py', 'B|0|')]
    ctx = world.engine.NewContext(0.0)
    assert world.engine.Resolve(nf.FullyScopedName(world.a, '', 'x.m'), ctx) == set()
    assert ctx.fIncomplete and ctx.fReasonIncomplete == 'out-of-time'



@pytest.mark.skipif(not _HaveDeduceFrame(), reason='needs tervan.deduceframe')
def test_values_shared_between_resolutions_follow_changed_records(world):
    # Returns and attribute scopes found once serve later resolutions, with
    # the scopes they were read from, until one of those scopes changes.
    world.cache.Add(world.a, '', {'make': b':dmake|0|()'})
    world.cache.Add(world.a, 'make|0|', {'return': b'C()'}, scope_ibytes=b':dmake|0|()')
    e = world.engine

    def Resolve(text):
        ctx = e.NewContext()
        found = _Defs(e.Resolve(nf.FullyScopedName(world.a, '', text), ctx))
        return found, {scope for loc, scope in ctx.fScopesSeen if loc == world.a}

    first = Resolve('make().n')
    assert first == Resolve('make().n')
    assert first[0] == [(b':mB|0|.n|0|(self)', 'b.py', 'B|0|')]
    assert {'make|0|', 'C|0|', 'C|0|:'} <= first[1]
    world.cache.Add(world.a, 'make|0|', {'return': b'b.B()'})
    world.cache.Add(world.b, 'B|0|', {'n': b':mB|0|.n|0|(self)', 'o': b':mB|0|.o|0|(self)'})
    assert Resolve('make()')[0] == [(b':i', 'b.py', 'B|0|')]
    assert Resolve('make().o')[0] == [(b':mB|0|.o|0|(self)', 'b.py', 'B|0|')]
    assert Resolve('x.o')[0] == [(b':mB|0|.o|0|(self)', 'b.py', 'B|0|')]

@pytest.mark.skipif(not _HaveDeduceFrame(), reason='needs tervan.deduceframe')
def test_values_cut_short_asked_again_under_one_top_level_context(world):
    """A shared value the context-aware cache does not keep (cut by a
    recursion of its own) is asked for again by resolutions under one
    top-level context: each gets the value and the effects on its context
    that a fresh top-level context gets."""
    world.cache.Add(world.a, '', {'loop': b':dloop|0|()'})
    world.cache.Add(world.a, 'loop|0|', {'return': b'p;C()', 'p': b':n;q', 'q': b':n;p'},
                    scope_ibytes=b':dloop|0|()')
    e = world.engine

    def Resolve(text, ctx):
        found = _Defs(e.Resolve(nf.FullyScopedName(world.a, '', text), ctx))
        return found, ctx.fIncomplete, ctx.fReasonIncomplete, set(ctx.fScopesSeen), ctx.fNeedsScan

    want = Resolve('loop()', e.NewContext())
    assert want[:3] == ([(b':i', 'a.py', 'C|0|')], True, 'recursive-inference')
    assert (world.a, 'loop|0|') in want[3]
    top = e.NewContext()
    for _ in range(3):
        assert Resolve('loop()', top.SubContext()) == want
    assert top.fReasonIncomplete == 'recursive-inference' and want[3] <= top.fScopesSeen
    # A new top-level context after a change of the record sees the change.
    world.cache.Add(world.a, 'loop|0|', {'return': b'p;b.B()'})
    assert Resolve('loop()', e.NewContext())[0] == [(b':i', 'b.py', 'B|0|')]


@pytest.mark.skipif(not _HaveDeduceFrame(), reason='needs tervan.deduceframe')
def test_value_cut_by_a_term_of_the_asking_resolution_is_computed_again(world):
    """The base classes of D depend on E, which is being resolved (for F)
    when D.foo is first looked up: that lookup is cut by the resolution that
    asked for it. A later lookup of D's attributes under the same top-level
    context, with E no longer being resolved, finds them as a fresh context
    does."""
    world.cache.Add(world.a, '', {'D': b':cD|0|(E)', 'E': b':n;b.B;D.foo', 'F': b':n;E'})
    world.cache.Add(world.a, 'D|0|', {}, scope_ibytes=b':cD|0|(E)')
    e = world.engine
    want = _Defs(e.Resolve(nf.FullyScopedName(world.a, '', 'D.n'), e.NewContext()))
    assert want == [(b':UB|0|.n|0|(self)', 'b.py', 'B|0|')]
    top = e.NewContext()
    for text in ('F', 'E'):
        cut = e.Resolve(nf.FullyScopedName(world.a, '', text), top.SubContext())
        assert _Defs(cut) == [(b':cB|0|', 'b.py', '')]
    assert _Defs(e.Resolve(nf.FullyScopedName(world.a, '', 'D.n'), top.SubContext())) == want


@pytest.mark.skipif(not _HaveDeduceFrame(), reason='needs tervan.deduceframe')
def test_value_kept_for_a_context_does_not_serve_a_resolution_it_would_meet(world):
    """D's attributes, found (for D.o) while E was not being resolved, do not
    serve the resolution of F = E under the same top-level context: there E
    is being resolved, so D's bases (E) are cut, as in a fresh context."""
    world.cache.Add(world.a, '', {'D': b':cD|0|(E)', 'E': b':n;b.B;D.n', 'F': b':n;E'})
    world.cache.Add(world.a, 'D|0|', {}, scope_ibytes=b':cD|0|(E)')
    e = world.engine

    def Resolve(text, ctx):
        return _Defs(e.Resolve(nf.FullyScopedName(world.a, '', text), ctx))

    want = Resolve('F', e.NewContext())
    assert want == [(b':cB|0|', 'b.py', '')]
    top = e.NewContext()
    assert Resolve('D.o', top.SubContext()) == []
    assert Resolve('F', top.SubContext()) == want


def test_conditional_infos_follow_the_analysed_version(world):
    world.cache.Add(world.a, '', {
        'v': b':I(sys.version_info >= (3, 10)) :df|0|();:I(sys.version_info < (3, 10)) :dold|0|()'})
    term = nf.FullyScopedName(world.a, '', 'v')
    assert _Defs(world.engine.Resolve(term, world.Ctx())) == [(b':df|0|()', 'a.py', '')]
    world.factory.SetVersion((3, 8, 0))
    assert _Defs(world.engine.Resolve(term, world.Ctx())) == [(b':dold|0|()', 'a.py', '')]


def test_calls_and_type_hints(world):
    world.cache.Add(world.a, '', {'make': b':dmake|0|() -> C;:C(1,x)', 'h': b':yb.B', 'o': b':yOptional[C]',
                                  'p': b':dp|0|() -> b.B @property'})
    for text, expected in [('make()', [(b':i', 'a.py', 'C|0|')]),
                           ('make().m', [(b':mC|0|.m|0|(self)', 'a.py', 'C|0|')]),
                           ('make', [(b':dmake|0|() -> C', 'a.py', '')]),  # call sites give no value
                           ('h', [(b':i', 'b.py', 'B|0|')])]:
        assert _Defs(world.engine.Resolve(nf.FullyScopedName(world.a, '', text), world.Ctx())) == expected
    found = set()
    prop = nf.SingleResolvedInfo(b':dp|0|() -> b.B @property', world.a, '', None)
    assert world.engine._AddResolvedsForProperty(found, prop, world.Ctx())
    assert found == {nf.CreateSingleResolvedForInstance(world.b, 'B|0|')}
    assert not world.engine._AddResolvedsForProperty(set(), nf.SingleResolvedInfo(b':dmake|0|() -> C', world.a, '',
                                                                                  None), world.Ctx())



def test_calls_follow_overloads_and_return_statements(world):
    add = world.cache.Add
    names = {'f%d' % i: b':df%d|0|()' % i for i in range(20)}
    names['pick'] = b':dpick|0|(a)->C @overload;:dpick|1|(a,b)->b.B @overload;:dpick|2|(a,*,k)->None @overload'
    add(world.a, '', names)
    for i in range(20):
        add(world.a, 'f%d|0|' % i, {'return': b'f%d()' % (i + 1) if i < 19 else b'C()'},
            scope_ibytes=b':df%d|0|()' % i)
    none = (b':i', 'builtins.pyi', 'None|0|')
    for text, expected in [('pick(1)', [(b':i', 'a.py', 'C|0|')]),
                           ('pick(1, 2)', [(b':i', 'b.py', 'B|0|')]),
                           ('pick(1, k=2)', [none]),
                           ('pick(*x)', [(b':i', 'a.py', 'C|0|'), (b':i', 'b.py', 'B|0|'), none]),
                           ('pick(1, 2, 3)', [(b':i', 'a.py', 'C|0|'), (b':i', 'b.py', 'B|0|'), none]),
                           ('f15()', [(b':i', 'a.py', 'C|0|')])]:
        ctx = world.Ctx()
        found = sorted((v.ibytes, v.loc.fUrl.rsplit('/', 1)[-1], v.GetClassNameOfInstance()) for v in
                       world.engine.Resolve(nf.FullyScopedName(world.a, '', text), ctx))
        assert found == expected, text
        assert not ctx.fIncomplete
    # Calls nested deeper than the engine follows end incomplete, not in a stack overflow.
    ctx = world.Ctx()
    assert world.engine.Resolve(nf.FullyScopedName(world.a, '', 'f0()'), ctx) == set()
    assert ctx.fIncomplete and ctx.fReasonIncomplete == 'too-many-terms'

# ---------------------------------------------------------------------------
# Imports, conditions, special forms

def test_import_locations(world):
    e = world.engine
    assert e.GetLocForNameInImportNamespace('.b', world.a) == world.b
    assert e.GetLocForNameInImportNamespace('b', world.a) == world.b  # beside the importing file
    assert e.GetLocForNameInImportNamespace('.missing', world.a) is None
    primary = location.CreateFromUrl('file:///usr/lib/python3.11/json/decoder.py')
    other = location.CreateFromUrl('file:///elsewhere/json/decoder.py')
    world.factory.SetModule('json.decoder', [primary, other])
    assert e.GetLocForNameInImportNamespace('json.decoder', world.a) == primary
    import _dcimporter
    assert _dcimporter.GetLocForName(e, '.b', world.a) == world.b


@pytest.mark.skipif(not _HaveDeduceFrame(), reason='needs tervan.deduceframe')
def test_import_locations_asked_once_per_top_level_context(world, tmp_path):
    """Resolutions under one top-level context share the locations of the
    modules they import; a new top-level context asks again and follows a
    module that moved."""
    e = world.engine
    world.cache.Add(world.a, '', {'j': b':pjmod'})
    moved = tmp_path / 'moved.py'
    moved.write_text('def f(): ...\n')
    moved_loc = _Loc(moved)
    world.cache.Add(moved_loc, '', {'f': b':df|0|()'})
    world.factory.SetModule('jmod', [world.b])
    top = e.NewContext()
    want = [(b':df|0|()', 'b.py', '')]
    for _ in range(2):
        assert _Defs(e.Resolve(nf.FullyScopedName(world.a, '', 'j.f'), top.SubContext())) == want
    world.factory.SetModule('jmod', [moved_loc])
    assert _Defs(e.Resolve(nf.FullyScopedName(world.a, '', 'j.f'), e.NewContext())) == [
        (b':df|0|()', 'moved.py', '')]


@pytest.mark.parametrize('condition, version, expected', [
    ('(sys.version_info >= (3, 10))', (3, 11, 2), 1),
    ('(sys.version_info >= (3, 10))', (3, 8, 10), 0),
    (b'(sys.version_info < (3,))', (3, 8, 10), 0),
    ('sys.version_info[0] == 2', (2, 7, 18), 1),
    ('sys.version_info[:2] >= (3, 9) and sys.version_info < (3, 12)', (3, 11, 0), 1),
    ('not sys.version_info >= (3, 9)', (3, 11, 0), 0),
    ("sys.platform == 'linux'", (3, 11, 0), int(sys.platform == 'linux')),
    ("sys.platform.startswith('win')", (3, 11, 0), int(sys.platform.startswith('win'))),
    ('TYPE_CHECKING', (3, 8, 0), 1),           # not a simple condition: true
    ('sys.version_info >= "3"', (3, 8, 0), 1),  # not comparable: true
    ('sys.version_info[99] == 1', (3, 8, 0), 1),
    ('(((', (3, 8, 0), 1),
])
def test_simple_conditions(world, condition, version, expected):
    world.factory.SetVersion(version)
    evaluator = world.engine._fSimpleConditionEvaluator
    assert evaluator.EvaluateSimpleCondition(world.a, '', condition, None) == expected


def test_condition_decided_again_for_another_version(world):
    # A condition once decided is kept per analysed version: the same text
    # asked under another version is decided anew.
    evaluator = world.engine._fSimpleConditionEvaluator
    cond = b'sys.version_info >= (3, 10)'
    for version, expected in (((3, 8, 0), 0), ((3, 11, 0), 1), ((3, 8, 0), 0)):
        world.factory.SetVersion(version)
        assert evaluator.EvaluateSimpleCondition(world.a, '', cond, None) == expected


def test_special_forms(world):
    typing_path = os.path.join(os.path.dirname(world.a.fPathname), 'typing.pyi')
    open(typing_path, 'w').close()
    typing_loc = _Loc(typing_path)
    world.factory.SetModule('typing', [typing_loc])
    ts = world.engine._fTypingGenericSupport
    ctx = world.Ctx()
    result = ts._ResolveGetItemForSpecialForm('Optional|0|', '[C]', world.a, '', ctx)
    assert result == {nf.CreateSingleResolvedForInstance(world.a, 'C|0|'), ts.fNoneSingleResolved}
    assert ts.fNoneSingleResolved == nf.CreateSingleResolvedForInstance(world.builtins, 'None|0|')
    assert ts._ResolveGetItemForSpecialForm('Union|0|', '[C, b.B]', world.a, '', ctx) == {
        nf.CreateSingleResolvedForInstance(world.a, 'C|0|'), nf.CreateSingleResolvedForInstance(world.b, 'B|0|')}
    assert ts.IsSpecialForm('Optional') and not ts.IsSpecialForm('C')
    assert ts.IsSpecialForm(nf.CreateSingleResolvedForClass(typing_loc, 'Union|0|'))
    assert not ts.IsSpecialForm(nf.CreateSingleResolvedForClass(world.a, 'Union|0|'))
    assert ts.GetSingleForSpecialFormName('Optional') == nf.CreateSingleResolvedForClass(typing_loc, 'Optional|0|')
    assert ts.IsAnything(nf.FullyScopedName(world.a, '', '().Any'), ctx)
    assert not ts.IsAnything(nf.FullyScopedName(world.a, '', 'C'), ctx)
    # A hint through typing's special form, the typing module being a record too.
    world.cache.Add(typing_loc, '', {'Optional': b':cOptional|0|'})
    world.cache.Add(world.a, '', {'Optional': b':fbtyping Optional', 'o': b':yOptional[C]'})
    world.factory.SetModule('btyping', [typing_loc])
    assert _Defs(world.engine.Resolve(nf.FullyScopedName(world.a, '', 'o'), world.Ctx())) == [
        (b':i', 'a.py', 'C|0|'), (b':i', 'builtins.pyi', 'None|0|')]


def test_subscript_asks_the_typing_support_that_is_installed(world):
    # A subclass's own idea of the special forms is what a subscript of a
    # class follows; the native support takes C[int] as the class C.
    term = nf.FullyScopedName(world.a, '', 'C[int]')
    assert _Defs(world.engine.Resolve(term, world.Ctx())) == [(b':cC|0|(b.B)', 'a.py', '')]
    asked = []

    class Typing(dc.CTypingGenericSupport):
        def IsSpecialForm(self, term):
            asked.append(term)
            return True

        def _ResolveGetItemForSpecialForm(self, name, subscripts, loc, scope_name, ctx):
            return {nf.CreateSingleResolvedForInstance(loc, 'Special|0|')}

    world.engine._fTypingGenericSupport = Typing(world.engine)
    assert world.engine.Resolve(term, world.Ctx()) == {nf.CreateSingleResolvedForInstance(world.a, 'Special|0|')}
    assert [(a.kind, a.GetDefinedScopeName(), a.loc) for a in asked] == [(nf.kClassKind, 'C|0|', world.a)]


def test_class_details(world):
    ts = world.engine._fTypingGenericSupport
    d = ts.GetClassDetailsByName(world.a, 'C|0|', world.engine.NewContext() if _HaveDeduceFrame() else world.Ctx())
    assert d.fDefinedScopeName == 'C|0|' and d.fPrimarySingle.loc == world.a
    assert [b.fDefinedScopeName for b in d.fBaseDetailsList] == ['B|0|']
    assert d.fBaseDetailsList[0].fPrimarySingle.loc == world.b
    assert ts.GetClassDetailsByName(world.a, 'C|0|', None) is d  # kept per class
    assert ts.GetClassDetails({nf.CreateSingleResolvedForClass(world.a, 'C|0|')}, None) is d
    assert ts.GetClassDetailsForInstance({nf.CreateSingleResolvedForInstance(world.a, 'C|0|')}, None) is d
    # Instances of two classes have no one class (whichever came first in the
    # set would decide); two of one class have it.
    inst_c, inst_b = (nf.CreateSingleResolvedForInstance(world.a, 'C|0|'),
                      nf.CreateSingleResolvedForInstance(world.b, 'B|0|'))
    inst_c2 = nf.SingleResolvedInfo(b':i', world.a, 'C|0|', None)
    from tervan import _deducecore_engine as eng
    for symbol, want in [({inst_c, inst_b}, None), ([inst_b, None, inst_c], None), ((inst_c, None, inst_c2), d)]:
        assert ts.GetClassDetailsForInstance(symbol, None) is want, symbol
        assert eng.GetClassDetailsForInstance(ts, symbol, None) is want, symbol
    world.cache.Add(world.a, '', {'G': b':cG|0|(Generic[T, U])'})
    g = ts.GetClassDetailsByName(world.a, 'G|0|', world.Ctx())
    assert g.fOrderedTypeVars == ['T', 'U'] and g.fPyiOrderedTypeVars == []


def test_class_details_of_symbols_as_the_engine_module_gives_them(world):
    # The support's GetClassDetails and GetClassDetailsForInstance answer as
    # the engine module's functions: the first class (first instance with a
    # class) of a set, list or tuple, or the symbol itself; None entries,
    # other kinds and objects with a kind of their own are told apart the
    # same way, and a subclass's GetClassDetailsByName is the one asked.
    from tervan import _deducecore_engine as eng
    ts = world.engine._fTypingGenericSupport
    cls_c = nf.CreateSingleResolvedForClass(world.a, 'C|0|')
    inst_c = nf.CreateSingleResolvedForInstance(world.a, 'C|0|')
    func = nf.SingleResolvedInfo(b':df|0|()', world.b, '', None)

    class Kind(object):
        kind = nf.kClassKind
        loc = world.a

        def GetDefinedScopeName(self):
            return 'C|0|'

    symbols = [cls_c, inst_c, func, None, Kind(), [None, func, cls_c], (inst_c, cls_c), {func}, frozenset(),
               [None, func, inst_c], (None,), []]
    for symbol in symbols:
        assert ts.GetClassDetails(symbol, None) is eng.GetClassDetails(ts, symbol, None), symbol
        if symbol is not None and not isinstance(symbol, Kind):
            assert ts.GetClassDetailsForInstance(symbol, None) is \
                eng.GetClassDetailsForInstance(ts, symbol, None), symbol
    assert ts.GetClassDetails(cls_c, None) is not None
    with pytest.raises(AttributeError):
        ts.GetClassDetailsForInstance([object()], None)
    asked = []

    class Typing(dc.CTypingGenericSupport):
        def GetClassDetailsByName(self, loc, class_name, ctx):
            asked.append((loc, class_name))
            return 'details'

    typing = Typing(world.engine)
    assert typing.GetClassDetails([func, cls_c], None) == 'details'
    assert typing.GetClassDetailsForInstance((None, inst_c), None) == 'details'
    assert asked == [(world.a, 'C|0|'), (world.a, 'C|0|')]


@pytest.mark.skipif(not _HaveDeduceFrame(), reason='needs tervan.deduceframe')
def test_class_details_follow_changed_records(world):
    # Details kept between resolutions are read anew once the class, one of
    # its bases, or a base's own bases change; completions follow them.
    ts, e = world.engine._fTypingGenericSupport, world.engine

    def Bases():
        d = ts.GetClassDetailsByName(world.a, 'C|0|', e.NewContext())
        return [(b.fPrimarySingle.loc.fUrl.rsplit('/', 1)[-1], b.fDefinedScopeName) for b in d.fBaseDetailsList]

    def Names(text):
        return set(e.GetCompletions(world.a, '', text, e.NewContext()))

    # Scanned entries end with the set marker of the name's first assignment.
    add = world.cache.Add
    add(world.a, '', {'b': b':pb;:n0', 'C': b':cC|0|(b.B);:n2', 'x': b':n;C();:n4'})
    add(world.a, 'C|0|', {'m': b':mC|0|.m|0|(self);:n0'})
    add(world.b, 'B|0|', {'n': b':mB|0|.n|0|(self);:n0'})
    assert Bases() == [('b.py', 'B|0|')] and Bases() == [('b.py', 'B|0|')]
    assert {'m', 'n'} <= Names('x.') and 'p' not in Names('x.')
    # A base of a base: B now derives from D.
    add(world.b, '', {'D': b':cD|0|;:n2', 'B': b':cB|0|(D);:n1'})
    add(world.b, 'D|0|', {'p': b':mD|0|.p|0|(self);:n0'}, scope_ibytes=b':cD|0|')
    assert Bases() == [('b.py', 'B|0|'), ('b.py', 'D|0|')]
    assert {'m', 'n', 'p'} <= Names('x.')
    # The class itself gains a base of its own file, and a method.
    add(world.a, '', {'E': b':cE|0|;:n5', 'C': b':cC|0|(b.B, E);:n2'})
    add(world.a, 'E|0|', {'q': b':mE|0|.q|0|(self);:n0'}, scope_ibytes=b':cE|0|')
    add(world.a, 'C|0|', {'r': b':mC|0|.r|0|(self);:n1'})
    assert Bases() == [('b.py', 'B|0|'), ('b.py', 'D|0|'), ('a.py', 'E|0|')]
    assert {'m', 'n', 'p', 'q', 'r'} <= Names('x.')
    assert Names('C.r') == {'r'}


# ---------------------------------------------------------------------------
# Lookups, iterators, completions, argument text

def test_lookup_name_and_iterators(world):
    e = world.engine
    results = e.LookupName(nf.FullyScopedName(world.a, '', 'x.n'), world.Ctx(), True)
    assert [(r[0], r[1].for_loc, r[1].for_scope, r[2]) for r in results] == [
        (nf.FullyScopedName(world.b, 'B|0|', 'n'), world.b, 'B|0|', b':mB|0|.n|0|(self)')]
    # The iterators take the engine's own contexts (those of tervan.deduceframe
    # once the result iterators of tervan.deducewalkers serve them).
    ctx = e.NewContext() if _HaveDeduceFrame() else world.Ctx()
    it = e.SingleIterFromLookupResults(results, None, ctx)
    items = list(it)
    it.Done()
    assert _Defs(items) == [(b':mB|0|.n|0|(self)', 'b.py', 'B|0|')]
    records = list(e.BlockFactIter(world.a, 'C|0|:', True, ctx=ctx))
    assert [(r.loc, r.for_scope) for r in records] == [
        (world.a, 'C|0|:'), (world.a, 'C|0|'), (world.b, 'B|0|:'), (world.b, 'B|0|')]
    assert [r.for_scope for r in e._GetInstanceScopeList(world.a, 'C|0|', None, world.Ctx())] == [
        'C|0|:', 'C|0|', 'B|0|:', 'B|0|']


def test_completions(world):
    # Scanned entries end with the set marker of the name's first assignment.
    add = world.cache.Add
    add(world.a, '', {'b': b':pb;:n0', 'g': b':fb f;:n1', 'C': b':cC|0|(b.B);:n2', 'x': b':n;C();:n4'})
    add(world.a, 'C|0|', {'m': b':mC|0|.m|0|(self);:n0'}, scope_ibytes=b':cC|0|(b.B)')
    add(world.b, '', {'f': b':df|0|();:n0', 'B': b':cB|0|;:n1'})
    add(world.b, 'B|0|', {'n': b':mB|0|.n|0|(self);:n0'}, scope_ibytes=b':cB|0|')
    add(world.builtins, '', {'len': b':dlen|0|(obj);:n0', 'None': b':tNone|0|:;:n1'})
    e = world.engine
    assert {'m', 'n'} <= set(e.GetCompletions(world.a, '', 'x.', e.NewContext()))
    assert set(e.GetCompletions(world.a, '', 'x.n', e.NewContext())) == {'n'}
    assert set(e.GetCompletions(world.a, '', 'b.', e.NewContext())) == {'f', 'B'}
    visible = e.GetCompletions(world.a, '', '', e.NewContext())
    assert {'b', 'g', 'C', 'x', 'len'} <= set(visible) and 'y' not in visible
    assert set(e.GetCompletions(world.a, '', 'l', e.NewContext())) == {'len'}
    words = e.GetCompletions(world.a, '', 'x.', e.NewContext())
    assert {'method', 'attrib'} <= set(words['m']) and 'inherited' in words['n']
    assert 'function' in visible['g'] and 'class' in visible['C'] and 'module' in visible['b']


def test_parse_args():
    infos = dc._ParseArgs('self, a: int,  *args, b=1, **kw')
    assert [(i.name, i.prefix, i.value) for i in infos] == [
        ('self', None, None), ('a', None, None), ('args', '*', None), ('b', None, '1'), ('kw', '**', None)]
    assert infos[1].type_hint == 'int'
    assert dc._ParseArgs(b'') == []


def test_type_hint_for_resolved(world):
    e = world.engine
    inst = nf.CreateSingleResolvedForInstance(world.builtins, 'int|0|')
    assert e._TypeHintForResolved({inst}, world.a, '', None) == b'int|0|'
    assert e._TypeHintForResolved(set(), world.a, '', None) == b'().Any'
    hint = e._TypeHintForResolved({nf.CreateSingleResolvedForInstance(world.b, 'B|0|')}, world.a, '', None)
    assert hint.startswith(b':u') and hint.endswith(b' B|0|')
    # The hint names what it was made from.
    back = e._ResolveTypeHintTerm(nf.FullyScopedName(world.a, '', hint.decode()), world.Ctx())
    assert back == {nf.CreateSingleResolvedForInstance(world.b, 'B|0|')}


def test_engine_is_collected(world):
    import gc
    import weakref
    class Engine(dc.CDeduceCore):
        pass

    e = Engine(world.mgr)
    ref = weakref.ref(e)
    del e
    gc.collect()
    assert ref() is None


def test_engine_without_an_analysis_manager(pyrun):
    # No running analysis manager: the engine and its companions are made
    # and answer without a builtins or typing module.
    r = pyrun(
        "from tervan import deducecore as dc\n"
        "e = dc.CDeduceCore()\n"
        "assert e.fAnalysisMgr is None and e._fLocCache is None\n"
        "ts = e._fTypingGenericSupport\n"
        "assert ts.fNoneSingleResolved is None and ts.GetSingleForSpecialFormName('Union') is None\n"
        "assert ts._ResolveGetItemForSpecialForm('List', '[int]', None, '', None) == set()\n"
        "assert e.GetBlockFact(None, '') is None\n"
        "e.destroy()\n"
        "assert e._fTypingGenericSupport is None and e.destroyed()\n"
        "print('ok')\n")
    assert r.stdout.strip() == 'ok', r.stderr


def test_reduce_resolved(world):
    import _dcimporter
    e = world.engine
    inst = nf.CreateSingleResolvedForInstance(world.a, 'C|0|')
    hint = nf.SingleResolvedInfo(b':yb.B', world.a, '', None)
    assert e.ReduceResolved({inst, hint}, False, False, e.NewContext()) == {
        inst, nf.CreateSingleResolvedForInstance(world.b, 'B|0|')}
    assert e.ReduceResolved(None) == set()
    # By slot, values only: the plain equivalent is left out.
    assert _dcimporter.ReduceResolved(e, {inst, nf.SingleResolvedInfo(b'C', world.a, '', None)}, 1) == {inst}


def test_definitions_and_hint_text(world):
    e, ts, ctx = world.engine, world.engine._fTypingGenericSupport, world.Ctx()
    assert [e.GetIsDef(world.a, 'C|0|.m|0|', ctx), e.GetIsDef(world.a, 'C|0|', ctx),
            e.GetIsDef(world.b, 'f|0|', ctx), e.GetIsDef(world.a, '', ctx)] == [True, False, True, False]
    assert ts._FindAllClsOrDefSingles(world.a, 'C|0|.m|0|', nf.kMethodKind, ctx) == [
        nf.SingleResolvedInfo(b':mC|0|.m|0|(self)', world.a, 'C|0|', None)]
    assert ts._FindAllClsOrDefSingles(world.a, 'C|0|.m|0|', nf.kClassKind, ctx) == []
    # Hint text is qualified by where it is written, and resolves back there.
    text = ts._HintTextForLocation('C', world.a, '', ctx)
    assert text != 'C' and ts._PrefixSubscripts('[C, ().Any]', world.a, '', ctx) == '[%s, ().Any]' % text
    assert e._ResolveTypeHintTerm(nf.FullyScopedName(world.b, 'B|0|', text), ctx) == {
        nf.CreateSingleResolvedForInstance(world.a, 'C|0|')}
    assert ts.IsSpecializedTupleSingle(nf.CreateSingleResolvedForInstance(world.builtins, 'tuple|0|[int, str]'))
    assert not ts.IsSpecializedTupleSingle(nf.CreateSingleResolvedForInstance(world.builtins, 'tuple|0|'))
    assert e._UnwrapTermAndPopPrefixes(nf.FullyScopedName(world.a, '', '(x)')).name == 'x'
    if _HaveWalkers():
        # The result iterators of tervan.deducewalkers: the engine's singles of
        # each info as they are, and a leaf without a record ends the walk.
        wctx = e.NewContext()
        assert _Defs(e.SingleResolvedIter(b':pb;:df|0|()', world.a, '', wctx)) == [
            (b':df|0|()', 'a.py', ''), (b':pb', 'a.py', '')]
        order = [r if r is None else (r.loc, r.for_scope)
                 for r in e.BlockFactIter(world.a, 'C|0|.m|0|', False, ctx=wctx)]
        assert order == [None]
        order = [r if r is None else (r.loc, r.for_scope) for r in e.BlockFactIter(world.a, 'C|0|', False, ctx=wctx)]
        assert order == [(world.a, 'C|0|'), (world.a, ''), (world.builtins, '')]
        return
    assert _Defs(e.SingleResolvedIter(b':pb;:df|0|()', world.a, '', ctx)) == [
        (b':M', 'b.py', ''), (b':df|0|()', 'a.py', '')]
    # Name-resolution order from a method: its own scope (no record yet), the
    # module, the builtins; the class scope is not among them.
    order = [r if r is None else (r.loc, r.for_scope) for r in e.BlockFactIter(world.a, 'C|0|.m|0|', False, ctx=ctx)]
    assert order == [None, (world.a, ''), (world.builtins, '')]
    assert ctx.fReasonIncomplete == 'cannot-scan'


@pytest.mark.parametrize('make, expected', [
    (lambda w: nf.CreateSingleResolvedForInstance(w.builtins, 'tuple|0|[int, str]'), True),
    (lambda w: nf.CreateSingleResolvedForInstance(w.builtins, 'tuple|0|[\xfc]'), True),
    (lambda w: nf.CreateSingleResolvedForInstance(w.builtins, 'tuple|0|'), False),
    (lambda w: nf.CreateSingleResolvedForInstance(w.builtins, 'tuple|0|[int'), False),
    (lambda w: nf.CreateSingleResolvedForInstance(w.builtins, 'mytuple|0|[int]'), False),
    # The class itself, not an instance of it.
    (lambda w: nf.SingleResolvedInfo(b':ctuple|0|[int]()', w.builtins, '', None), False),
    (lambda w: None, False),
])
def test_specialised_tuple_singles_as_the_engine_tells_them(world, make, expected):
    from tervan import _deducecore_engine
    ts, single = world.engine._fTypingGenericSupport, make(world)
    assert _deducecore_engine.IsSpecializedTupleSingle(ts, single) is expected
    assert ts.IsSpecializedTupleSingle(single) is expected



def test_from_import_cycle_stops(world, tmp_path):
    """A from-import that leads back to itself (the name is only imported
    from its own module) gives no value and a recursion mark, instead of
    exhausting the interpreter's stack."""
    path = tmp_path / 'cyc.py'
    path.write_text('from cyc import x\n')
    cyc = _Loc(path)
    world.factory.SetModule('cyc', [cyc])
    world.cache.Add(cyc, '', {'x': b':fcyc x;:n0', 'y': b':fcyc x;:n1'})
    for ctx in (world.Ctx(), world.engine.NewContext()):
        assert world.engine.Resolve(nf.FullyScopedName(cyc, '', 'y'), ctx) == set()
        assert ctx.fReasonIncomplete == 'recursive-inference'


def test_resolver_rejects_bad_inputs_with_exceptions(world):
    """The resolver's operations and parsing helpers are native: inputs of the
    wrong type or shape raise, they do not crash the interpreter, and the
    resolver stays usable afterwards."""
    r = dc._Resolver(world.engine, world.Ctx())
    term = nf.FullyScopedName(world.a, '', 'x.m')
    for call, exc in [
            (lambda: dc._Resolver(world.engine), TypeError),
            (lambda: r.Term(), TypeError),
            (lambda: r.Term(object()), AttributeError),         # no name / loc
            (lambda: r.Text(world.a, '', b'x.m'), TypeError),    # bytes, not str
            (lambda: r.Text(world.a, '', 7), AttributeError),    # no strip()
            (lambda: r.Head(world.a, '', ''), IndexError),
            (lambda: r.Trailer({object()}, '.m', world.a, ''), AttributeError),
            (lambda: r.Trailer(set(), 5, world.a, ''), TypeError),
            (lambda: r.Infos('x', world.a, ''), (TypeError, AttributeError)),
            (lambda: r.Call(None), AttributeError),
            (lambda: r.NoteHintItems(None, world.a, '', 5), TypeError),
            (lambda: dc._DefInfo(None), (TypeError, AttributeError)),
            (lambda: dc._DecoratorNames('x'), TypeError),
            (lambda: dc._Trailers(None), (TypeError, AttributeError)),
            (lambda: dc._ChooseOverloads(None, '(1)'), TypeError),
            (lambda: dc._ChooseOverloads(set(), 7), TypeError)]:
        with pytest.raises(exc):
            call()
    r.fTermValues = None  # Python code may replace the tables: a clear error, not a crash
    with pytest.raises(AttributeError):
        r.Term(term)
    r.fTermValues = {}
    assert _Defs(r.Term(term)) == [(b':mC|0|.m|0|(self)', 'a.py', 'C|0|')]
    assert r.fTermValues and r.fCuts == 0 and not r.fActive


def test_resolve_of_a_scope_name_and_without_a_context(world):
    """A term naming a class by its scope name gives the class (when the file
    has its record); Resolve without a context makes one, and a context
    without a whole expression takes the term as its own."""
    assert world.engine.Resolve(nf.FullyScopedName(world.a, '', 'C|0|'), world.Ctx()) == {
        nf.CreateSingleResolvedForClass(world.a, 'C|0|')}
    assert world.engine.Resolve(nf.FullyScopedName(world.a, '', 'Nothing|0|'), world.Ctx()) == set()
    assert _Defs(world.engine.Resolve(nf.FullyScopedName(world.a, '', 'x.m'))) == [
        (b':mC|0|.m|0|(self)', 'a.py', 'C|0|')]
    if _HaveDeduceFrame():
        term = nf.FullyScopedName(world.a, '', 'x.n')
        ctx = world.engine.NewContext()
        assert _Defs(world.engine.Resolve(term, ctx)) == [(b':mB|0|.n|0|(self)', 'b.py', 'B|0|')]
        assert ctx.fWholeExpr == term
        # One it has stays.
        other = nf.FullyScopedName(world.a, '', 'x.m')
        assert _Defs(world.engine.Resolve(other, ctx)) == [(b':mC|0|.m|0|(self)', 'a.py', 'C|0|')]
        assert ctx.fWholeExpr == term


@pytest.mark.parametrize('where, text, expected', [
    ('a', 'C', {('a', 'C|0|')}),
    ('a', "'C'", {('a', 'C|0|')}),
    ('a', ' "C" ', {('a', 'C|0|')}),
    ('a', 'None', {('builtins', 'None|0|')}),
    ('a', 'C | None', {('a', 'C|0|'), ('builtins', 'None|0|')}),
    ('a', 'b.B', {('b', 'B|0|')}),
    ('a', 'g', {('b', None)}),  # a function is no class: it stays as it is
    ('b', 'B|0|', {('b', 'B|0|')}),
    ('a', 'B|0|', {('a', 'B|0|')}),  # no record here or in builtins: taken where written
    ('a', 'nothing', set()),
])
def test_type_hint_terms(world, where, text, expected):
    e = world.engine
    loc = {'a': world.a, 'b': world.b}[where]
    labels = {world.a: 'a', world.b: 'b', world.builtins: 'builtins'}
    for ctx in (world.Ctx(), None):
        got = e._ResolveTypeHintTerm(nf.FullyScopedName(loc, '', text), ctx)
        assert {(labels[s.loc], s.GetClassNameOfInstance()) for s in got} == expected


def test_type_hint_terms_reject_bad_input(world):
    e = world.engine
    for args in [(e, object()), (e, nf.FullyScopedName(world.a, '', 'C'), world.Ctx(), object())]:
        with pytest.raises((TypeError, AttributeError)):
            dc._ResolveTypeHintTerm(*args)


def test_reduce_resolved_without_the_reducer_module(world, monkeypatch):
    # With tervan.canonicalize not importable the engine module's own
    # reduction answers: hints resolved, plain equivalents left out.
    import sys
    e = world.engine
    inst = nf.CreateSingleResolvedForInstance(world.a, 'C|0|')
    hint = nf.SingleResolvedInfo(b':yb.B', world.a, '', None)
    plain = nf.SingleResolvedInfo(b'C', world.a, '', None)
    with_reducer = e.ReduceResolved({inst, hint, plain}, True)
    monkeypatch.setitem(sys.modules, 'tervan.canonicalize', None)
    assert e.ReduceResolved({inst, hint, plain}, True) == with_reducer == {
        inst, nf.CreateSingleResolvedForInstance(world.b, 'B|0|')}


def test_compound_infos_give_the_set_their_unions_in_order_give(world):
    """The values of compound info bytes are the union of each part's values
    taken in order, down to the set's iteration order (which the stored
    scopes and values follow): parts with one value, several values, and
    none, across the sizes at which the set's table grows."""
    world.cache.Add(world.a, '', {'two': b':n;b.B;:cK0|0|'})
    parts = []
    for i in range(40):
        parts.append(b':cK%d|0|' % i)
        if i % 7 == 3:
            parts.append(b':n;two')       # several values
        if i % 5 == 1:
            parts.append(b':g')           # a read: no value
        if i % 6 == 2:
            parts.append(b':fb f')        # an import of a function
    for n in (1, 2, 4, 5, 9, 12, 20, len(parts)):
        chosen = parts[:n]
        want = set()
        for part in chosen:
            want |= dc._Resolver(world.engine, world.Ctx()).Infos(part, world.a, '')
        got = dc._Resolver(world.engine, world.Ctx()).Infos(b';'.join(chosen), world.a, '')
        assert list(got) == list(want), n


def test_expression_heads_named_or_written_as_literals(world):
    """A head that is an identifier (ASCII or not) is a name looked up in the
    records; True, False and None are the constants; other heads are the
    literals they spell."""
    names = ['_x', 'x1', 'Nonex', 'Tru', 'FalseX', 'NONE', '\u00e9t\u00e9', 'x\u00e9', '_']
    world.cache.Add(world.a, '', {name: b':cK|0|' for name in names})
    r = dc._Resolver(world.engine, world.Ctx())
    for name in names:
        assert _Defs(r.Head(world.a, '', name)) == [(b':cK|0|', 'a.py', '')], name
    for head, cls in [('True', 'bool|0|'), ('False', 'bool|0|'), ('None', 'None|0|'), ('1x', 'int|0|'),
                      ('1.5', 'float|0|'), ("b'x'", 'bytes|0|'), ('"x"', 'str|0|'), ('[]', 'list|0|'),
                      ('1j', 'complex|0|'), ('2.5J', 'complex|0|'), ('0xE', 'int|0|')]:
        assert _Defs(r.Head(world.a, '', head)) == [(b':i', 'builtins.pyi', cls)], head
    for head in ('x-y', 'x y', '$x', '\u00e9-'):
        assert r.Head(world.a, '', head) == set(), head
    # A display with items: its class specialised with what they give.
    for head, cls in [('[1, 2]', 'list|0|['), ('{1}', 'set|0|['), ('(1, "a")', 'tuple|0|['),
                      ('[x for x in y]', 'list|0|'), ('{"k": 1}', 'dict|0|')]:
        got = _Defs(r.Head(world.a, '', head))
        assert len(got) == 1 and got[0][2].startswith(cls) and (cls[-1] == '[') == ('[' in got[0][2]), (head, got)
