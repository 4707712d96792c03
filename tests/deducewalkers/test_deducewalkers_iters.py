"""tervan.deducewalkers: the module, the pools of unused iterators, the
info-bytes iterator and the single-resolved iterator."""

import pickle

import pytest

import _dwimporter as imp
import deducewalkers_support as sup
from tervan import deducecore as dc
from tervan import deducewalkers as dw
from tervan import namefacts as nf

END = imp.Exhausted()

# Native slots of CInfoBytesIter.
DONE, GETNEXT, CUR_LOC, CUR_SCOPE, CUR_IB, CUR_KIND, ADVANCE = 0, 2, 3, 4, 5, 6, 7


@pytest.fixture
def world(tmp_path):
    return sup.World(tmp_path)


def Ib(compound, loc='L', scope='S', engine=None, ctx=None, prefix_filter=None):
    return dw.InfoBytesIter(compound, loc, scope, engine, ctx, prefix_filter)


# ---------------------------------------------------------------------------
# Module and pools

def test_module_surface_and_end_value():
    for name in ('CInfoBytesIter', 'CSingleResolvedIter', 'CBlockFactIter', 'InfoBytesIter',
                 'ClearedSingleResolvedIter', 'SingleResolvedIter', 'SingleResolvedIterForLookupResults',
                 'BlockFactIter'):
        assert hasattr(dw, name)
    assert not hasattr(dw, 'kExhaustedIterValue')
    assert type(END) is object
    with pytest.raises(NotImplementedError, match=r'^Use _BlockFactIter\(\) function$'):
        dw.CBlockFactIter()
    for cls in (dw.CInfoBytesIter, dw.CSingleResolvedIter, dw.CBlockFactIter):
        assert cls.next is cls.__dict__['__next__']


def test_pools_reuse_last_done_and_stay_apart():
    a, b = Ib(b'x'), Ib(b'y')
    imp.Slot(a, DONE)
    imp.Slot(b, DONE)
    assert dw.ClearedSingleResolvedIter() is not b
    again = Ib(b'z;w')
    assert again is b and list(again) == [('L', 'S', b'z'), ('L', 'S', b'w')]
    assert Ib(b'q') is a
    s = dw.ClearedSingleResolvedIter()
    s.Done()
    assert dw.SingleResolvedIter(None, None, None, None, None) is s


@pytest.mark.parametrize('kind', ['ib', 'sr', 'bf'])
def test_pool_holds_at_most_100(kind):
    def Make():
        if kind == 'ib':
            return Ib(b'')
        if kind == 'sr':
            return dw.ClearedSingleResolvedIter()
        return dw.BlockFactIter(None, None, None, None, False, False)

    def Done(it):
        if kind == 'ib':
            imp.Slot(it, DONE)
        else:
            it.Done()

    # Drain whatever earlier tests left on the list.
    held = [Make() for _ in range(150)]
    del held
    its = [Make() for _ in range(101)]
    for it in its:
        Done(it)
    got = [Make() for _ in range(101)]
    kept = set(map(id, its[:100]))
    assert [id(x) for x in got[:100]] == [id(x) for x in reversed(its[:100])]
    assert id(got[100]) not in kept and got[100] is not its[100]


def test_import_in_any_order(pyrun):
    for first in ('tervan.deducewalkers', 'tervan.deduceframe', 'tervan.canonicalize', 'tervan.deducecore',
                  'tervan.blockfact'):
        r = pyrun('import importlib\nimportlib.import_module(%r)\nfrom tervan import deducewalkers as dw\n'
                  'print(list(dw.InfoBytesIter(b"a;b", 1, "", None, None)))' % first)
        assert r.returncode == 0, r.stderr
        assert r.stdout.strip() == "[(1, '', b'a'), (1, '', b'b')]"


def test_pickling_restores_without_constructors(world):
    it = Ib(b'a;b', world.mod, 'C|0|', None, None)
    assert next(it) == (world.mod, 'C|0|', b'a')
    it2 = pickle.loads(pickle.dumps(it))
    assert type(it2) is dw.CInfoBytesIter and it2._fNextPosition == 2 and it2._fCompoundInfoBytes == b'a;b'
    bfi = dw.BlockFactIter(None, None, None, None, True, False)
    b2 = pickle.loads(pickle.dumps(bfi))
    assert type(b2) is dw.CBlockFactIter and b2._fIncludeBuiltins is True
    sr = pickle.loads(pickle.dumps(dw.ClearedSingleResolvedIter()))
    assert sr.GetNext() is END
    with pytest.raises(TypeError):
        dw._RestoreCInfoBytesIter(dw.CInfoBytesIter, ('x', None, None, None, None, None, 0, None))


# ---------------------------------------------------------------------------
# Info-bytes iterator

@pytest.mark.parametrize('compound, expected', [
    (b'', []),
    (b'a;;b', [('S', b'a'), ('S', b''), ('S', b'b')]),
    (b'a;', [('S', b'a')]),
    (b'f(a;b);c', [('S', b'f(a;b)'), ('S', b'c')]),
    (b'"x;y";z', [('S', b'"x;y"'), ('S', b'z')]),
    (b"'x;y", [('S', b"'x;y")]),
    (b'a);b', [('S', b'a);b')]),
    (b':sA.B x', [('A.B', b'x')]),
    (b':s x', [('', b'x')]),
    (b':sA.B', []),
    (b':s ', []),
    (b':sX ;b', [('X', b''), ('S', b'b')]),
    (b':sA :sB x', [('B', b'x')]),
    (b':sA.B y;:s', None),
    (b':u', None),
    (b'x;:s', None),
])
def test_info_bytes_records(compound, expected):
    if expected is None:
        with pytest.raises(ValueError, match='^Invalid start$'):
            list(Ib(compound))
        return
    assert [(s, b) for _l, s, b in Ib(compound)] == expected


def test_markers_urls_and_scopes(world):
    e = world.engine
    url = nf.EncodeUrl(world.other.fUrl)

    def Triples(compound):
        return [(l, s, b) for l, s, b in Ib(compound, world.mod, 'S', e)]

    assert Triples(b':B:Tx') == [(world.typing, '', b'x')]
    assert Triples(b':T:Bx') == [(world.builtins, '', b'x')]
    assert Triples(b':sA :Bx') == [(world.builtins, '', b'x')]
    assert Triples(b':B:sA x') == [(world.builtins, 'A', b'x')]
    assert Triples(b':u' + url + b' x') == [(world.other, 'S', b'x')]
    (loc, _s, _b), = Triples(b':u' + url + b' x')
    assert loc.fUrl == world.other.fUrl
    assert Triples(b':u' + url + b' :Tx') == [(world.typing, '', b'x')]
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute '_fLocCache'"):
        list(Ib(b':Bx'))


def test_conditions_and_kind_filter(world):
    e, ev = world.engine, world.evaluator
    ev.fFalse.add(b'(no)')
    ctx = world.Ctx()
    got = list(Ib(b':I(yes) a;:I(no) b;c;:I(f(a, b)) :sQ d', world.mod, 'S', e, ctx))
    assert [(s, b) for _l, s, b in got] == [('S', b'a'), ('S', b'c'), ('Q', b'd')]
    assert ev.fCalls == [(world.mod, 'S', b'(yes)'), (world.mod, 'S', b'(no)'), (world.mod, 'Q', b'(f(a, b))')]
    # A filtered kind costs no condition, url or module lookup.
    del ev.fCalls[:]
    only_d = nf.CKindFilter(nf.kFunctionPrefix)
    got = list(Ib(b':I(no) :u%%% :cx;:I(yes) :dC;:B:dlen', world.mod, 'S', e, ctx, only_d))
    assert [(l, b) for l, _s, b in got] == [(world.mod, b':dC'), (world.builtins, b':dlen')]
    assert ev.fCalls == [(world.mod, 'S', b'(yes)')]
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute '_fSimpleConditionEvaluator'"):
        list(Ib(b':I(x) a'))


def test_current_accessors_and_kinds():
    it = Ib(b':dx;y;:')
    assert [imp.Slot(it, n) for n in (CUR_LOC, CUR_SCOPE, CUR_IB, CUR_KIND)] == [None, None, None, 0]
    seen = []
    while imp.Slot(it, ADVANCE) == 1:
        seen.append((imp.Slot(it, CUR_IB), chr(imp.Slot(it, CUR_KIND))))
    assert seen == [(b':dx', 'd'), (b'y', '!'), (b':', '!')]
    assert imp.Slot(it, ADVANCE) == 0 and imp.Slot(it, GETNEXT) is END
    assert [imp.Slot(it, n) for n in (CUR_LOC, CUR_SCOPE, CUR_IB, CUR_KIND)] == [None, None, None, 0]
    # A lone ':' gives the filter kind 0: a filter without it drops the record.
    assert list(Ib(b':', prefix_filter=nf.CKindFilter(nf.kPlainEquivSpec))) == []
    # The bound factory takes the optional-argument record.
    assert list(imp.InfoBytes(b':dx;y', 1, 'S', None, None, nf.CKindFilter(nf.kPlainEquivSpec))) == [(1, 'S', b'y')]


def test_argument_checks(pyrun):
    with pytest.raises(AssertionError):
        Ib('a;b')
    with pytest.raises(TypeError):
        dw.CInfoBytesIter(b'a', None, 5, None, None)
    with pytest.raises(TypeError):
        Ib(b'a', engine=object())
    with pytest.raises(TypeError):
        Ib(b'a', prefix_filter='x')
    r = pyrun('from tervan import deducewalkers as dw\nprint(list(dw.InfoBytesIter(None, 1, "", None, None)))\n'
              'try:\n    dw.InfoBytesIter("a", 1, "", None, None)\nexcept TypeError as e:\n    print("TypeError")',
              optimize=True)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ['[]', 'TypeError']


# ---------------------------------------------------------------------------
# Single-resolved iterator

def Singles(it):
    return [(s.ibytes, s.scope_name) if isinstance(s, nf.CSingleResolvedInfo) else s for s in it]


def test_single_resolved_from_info_bytes(world):
    e, ctx = world.engine, world.Ctx()
    assert dw.SingleResolvedIter(None, world.mod, '', e, ctx).GetNext() is END
    assert dw.ClearedSingleResolvedIter().GetNext() is END
    it = dw.SingleResolvedIter(b'', world.mod, '', e, ctx)
    inner = it._fInfoBytesIter
    assert it.GetNext() is END and it._fInfoBytesIter is None
    assert Ib(b'') is inner  # handed back as soon as it ran out
    it = dw.SingleResolvedIter(b':dx;y', world.mod, 'C|0|', e, ctx, nf.CKindFilter(nf.kFunctionPrefix))
    assert Singles(it) == [(b':dx', 'C|0|')]
    assert it.GetNext() is END and it.GetNext() is END


def test_single_resolved_from_lookup_results(world):
    e, ctx, ts = world.engine, world.Ctx(), world.typing_support
    key_a = world.Add(world.mod, '').key
    key_b = world.Add(world.other, 'C|0|').key
    results = [
        (nf.FullyScopedName(world.mod, '', 'x'), key_a, b':dx;y'),
        (None, key_b, b''),
        (nf.FullyScopedName(world.mod, '', 'z'), key_b, b':cZ|0|'),
    ]
    assert Singles(dw.SingleResolvedIterForLookupResults(results, e, ctx)) == [
        (b':dx', ''), (b'y', ''), (b':cZ|0|', 'C|0|')]
    assert dw.SingleResolvedIterForLookupResults([], e, ctx).GetNext() is END
    # A special form: the typing support's single, info bytes not read.
    form = nf.SingleResolvedInfo(b':cUnion|0|', world.typing, '', None)
    ts.fForms['Union'] = form
    special = [(nf.FullyScopedName(world.typing, '', '.Union'), key_a, b'ignored')]
    assert list(dw.SingleResolvedIterForLookupResults(special, e, ctx)) == [form]
    only_d = nf.CKindFilter(nf.kFunctionPrefix)
    assert list(dw.SingleResolvedIterForLookupResults(special + results[:1], e, ctx, only_d)) == [
        nf.SingleResolvedInfo(b':dx', world.mod, '', None)]
    for bad, exc in ((None, TypeError), ((None, key_a), ValueError), ((None, key_a, b'', 1), ValueError),
                     (('x', key_a, b''), TypeError)):
        with pytest.raises(exc):
            dw.SingleResolvedIterForLookupResults([bad], e, ctx).GetNext()


def test_specialised_class_details(world):
    e, ctx, ts = world.engine, world.Ctx(), world.typing_support

    class Details(dc.CClassDetails):
        def SpecializeSingle(self, single):
            if single.ibytes == b'same':
                return single
            if single.ibytes == b'hint':
                return nf.SingleResolvedInfo(b':yint', single.loc, single.scope_name, None)
            return nf.SingleResolvedInfo(b':iSpec|0|', single.loc, single.scope_name, None)

    cls_single = nf.SingleResolvedInfo(b':cG|0|', world.mod, '', None)
    ts.fDetails[(world.mod, 'G|0|[int]')] = Details('G|0|', cls_single)
    it = dw.SingleResolvedIter(b'same;other;hint', world.mod, 'G|0|[int].f|0|', e, ctx)
    assert isinstance(it._fSpecializedClsDetails, Details)
    assert list(it)[0].ibytes == b'same'
    it = dw.SingleResolvedIter(b'same;other;hint', world.mod, 'G|0|[int].f|0|', e, ctx)
    got = [it.GetNext() for _ in range(3)]
    assert [got[0].ibytes, got[1].ibytes] == [b'same', b':iSpec|0|'] and got[2] == ('resolved', b':yint')
    # No subscripts: the engine's singles unchanged.
    assert Singles(dw.SingleResolvedIter(b'other', world.mod, 'G|0|.f|0|', e, ctx)) == [(b'other', 'G|0|.f|0|')]
    # A lookup result without a name is not specialised even after one that was.
    key = world.Add(world.mod, 'G|0|[int]').key
    results = [(nf.FullyScopedName(world.mod, 'G|0|[int]', 'a'), key, b'other'), (None, key, b'other')]
    assert Singles(dw.SingleResolvedIterForLookupResults(results, e, ctx)) == [
        (b':iSpec|0|', 'G|0|[int]'), (b'other', 'G|0|[int]')]
