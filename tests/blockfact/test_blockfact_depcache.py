"""CScopeDependantCache: storage, lookup, trimming in idle time, invalidation
by scope and by the class-wide signals; and the CInfoCache interface."""

import pytest

import _bfimporter as n
import tervan.blockfact as bf
from screenkit import widgetglue
from tervan import analysis, manager
from vornbase import location


@pytest.fixture
def L(tmp_path):
    return location.CreateFromName(str(tmp_path / 'a.py'))


@pytest.fixture
def M(tmp_path):
    return location.CreateFromName(str(tmp_path / 'b.py'))


@pytest.fixture
def cache():
    made = []

    def make(name='t', size=500, *args, checks=True):
        c = bf.CScopeDependantCache(name, size, *args)
        c._fEnableValidityChecks = checks
        made.append(c)
        return c

    yield make
    for c in made:
        c.destroy()
    widgetglue.clear()


@pytest.fixture
def idle_calls(monkeypatch):
    calls = []
    real = widgetglue.idle_add

    def record(cb, *a, **kw):
        calls.append(cb)
        return real(cb, *a, **kw)

    monkeypatch.setattr(widgetglue, 'idle_add', record)
    return calls


def test_construction(cache):
    c = cache('name', 7, checks=False)
    assert (c.fName, c._fTrimCount, c.fModified, c._fEnableValidityChecks) == ('name', 7, False, False)
    assert c._CScopeDependantCache__fIdleTrimTag is None and c._fCacheKeysForLoc == {}
    assert [cls for cls, _ in c._CScopeDependantCache__fClassConnList] == [
        manager.CAnalysisFactory, analysis.CTervanAnalysis, bf.CInfoCache]
    assert bf.CScopeDependantCache(None, 1, False)._CScopeDependantCache__fClassConnList == []
    with pytest.raises(OverflowError, match='value too large to convert to int'):
        bf.CScopeDependantCache('x', 2 ** 31)
    with pytest.raises(TypeError):
        bf.CScopeDependantCache(b'x', 1, False)
    with pytest.raises(NotImplementedError):
        del c._fEnableValidityChecks
    c.fLogIfInKeyRepr = 'k'
    del c.fLogIfInKeyRepr
    assert c.fLogIfInKeyRepr is None


def test_store_lookup_remove(cache, L, M):
    c = cache()
    assert c.LookupInCache('k') == (None, frozenset())
    assert c.LookupInCache('k')[1] is bf.kEmptyFrozenset
    c.AddToCache('k', None, [(L, 'f')])
    assert c.LookupInCache('k') == (None, frozenset({(L, 'f')}))
    assert c.fModified is True
    item = c.LookupInCache('k')
    c.AddToCache('k', None, {(L, 'f')})
    assert c.LookupInCache('k') is item  # equal value and scopes: nothing changes
    c.AddToCache('k', 1, {(L, 'g'), (M, 'h')})
    assert c._fCacheKeysForLoc == {L: {'g': {'k'}}, M: {'h': {'k'}}}
    c.AddToCache('k', 1, {(L, 'g')})
    assert c._fCacheKeysForLoc == {L: {'g': {'k'}}}
    c.RemoveFromCache('nothing')
    c.RemoveFromCache('k')
    assert c._fCacheKeysForLoc == {} and c.LookupInCache('k') == (None, frozenset())
    with pytest.raises(ValueError):
        c.AddToCache('bad', 1, [(L, 'a', 'b')])
    with pytest.raises(TypeError):
        cache(checks=False).AddToCache('bad', 1, ['ab'])


def test_idle_trim(cache, L, idle_calls, capsys):
    c = cache('t', 500)
    for i in range(500):
        c.AddToCache(i, i, {(L, 's%d' % (i % 3))})
    assert idle_calls == []
    for i in range(500, 600):
        c.AddToCache(i, i, {(L, 's%d' % (i % 3))})
    assert len(idle_calls) == 1
    c.AddToCache(0, 'replaced', {(L, 's0')})
    assert len(idle_calls) == 1
    widgetglue.pump()
    assert len(c._fCache) == 375 and c._CScopeDependantCache__fIdleTrimTag is None
    indexed = set().union(*c._fCacheKeysForLoc[L].values())
    assert indexed == set(c._fCache.keys())
    assert 0 in indexed and 1 not in indexed  # the least recently used went first
    c.AddToCache('again', 1, {(L, 's0')})  # the check runs and passes
    assert capsys.readouterr().out == ''


def test_oversize_warning_and_no_self_trim(cache, L, idle_calls, capsys):
    c = cache('w', 2)
    for i in range(3):
        c.AddToCache(i, i, ())
    assert capsys.readouterr().out == ''
    c.AddToCache(3, 3, ())
    assert capsys.readouterr().out == 'CScopeDependantCache(w has > 2 * trim count items\n'
    assert len(idle_calls) == 1
    z = cache(None, 0)
    for i in range(10):
        z.AddToCache(i, i, ())
    assert len(idle_calls) == 1 and capsys.readouterr().out == ''
    z.Trim()
    assert len(z._fCache) == 0
    neg = cache('neg', -1)
    for i in range(5):
        neg.AddToCache(i, i, ())
    neg.Trim()
    assert len(neg._fCache) == 5  # a negative trim count never trims


@pytest.mark.parametrize('size,entries,count,left', [
    (2000, 1999, -1, 1999), (2000, 2000, -1, 1500), (2000, 2001, -1, 1500), (10, 4, 4, 3), (10, 1, 1, 0),
])
def test_trim_counts(cache, size, entries, count, left):
    c = cache('t', size, checks=False)
    for i in range(entries):
        c.AddToCache(i, i, ())
    c.Trim(count)
    assert len(c._fCache) == left


def test_clear_cancels_idle_trim(cache, L, capsys):
    c = cache('t', 2)
    for k in 'abc':
        c.AddToCache(k, 1, {(L, 'x')})
    assert c._CScopeDependantCache__fIdleTrimTag is not None
    c.fLogIfInKeyRepr = ''
    c.Clear()
    assert capsys.readouterr().out == ''.join("Clearing t cache that contains '%s'\n" % k for k in 'cba')
    assert c._CScopeDependantCache__fIdleTrimTag is None and c._fCacheKeysForLoc == {}
    widgetglue.pump()
    assert len(c._fCache) == 0


def test_invalidation(cache, L, M):
    c = cache()
    c.AddToCache('both', 1, {(L, 'x'), (M, 'y')})
    c.AddToCache('star', 2, {(L, '*')})
    c.AddToCache('other', 3, {(L, 'z')})
    assert c.GetDependentKeys(L, {'x'}) == {'both', 'star'}
    assert c.GetDependentKeys(L, {'*'}) == {'both', 'star', 'other'}
    assert c.GetDependentKeys(location.CreateFromName('/nowhere.py'), {'x'}) == set()
    s = set()
    c.InvalidateScopes(location.CreateFromName('/nowhere.py'), {'x'}, s)
    assert s == set()
    c.InvalidateScopes(L, {'x'}, s)
    assert s == {'both'} and c.LookupInCache('both')[0] is None and M not in c._fCacheKeysForLoc
    assert c.LookupInCache('star')[0] == 2  # named scopes leave wildcard values alone
    c.InvalidateScopes(L, {'*'}, s)
    assert s == {'both', 'star', 'other'} and c._fCacheKeysForLoc == {}
    with pytest.raises(TypeError):
        c.InvalidateScopes(L, ['x'], None)
    c.AddToCache('k', 1, {(L, 'x')})
    c.InvalidateScopesInChangedDict({L: {'x'}}, None)
    assert c.LookupInCache('k')[0] is None
    with pytest.raises(TypeError):
        c.InvalidateScopesInChangedDict({L: ['x']}, None)


def test_signals_reach_watching_caches(cache, L, M):
    plain, tracking = cache('p'), cache('t', 500, True, True)
    for c in (plain, tracking):
        c.AddToCache('k1', 1, {(L, 'a')})
        c.AddToCache('k2', 2, {(L, 'b')})
        c.AddToCache('k3', 3, {(M, 'c')})

    class IC(bf.CInfoCache):
        pass

    ic = IC()
    ic.emit('scopes-modified', ic, {L: {'a'}}, {L: {'b'}})
    assert plain.LookupInCache('k1')[0] is None and plain.LookupInCache('k2')[0] == 2
    assert tracking.LookupInCache('k2')[0] is None
    a = analysis.CTervanAnalysis(M)
    a.ScopeLogicalsModified({'c'})
    assert plain.LookupInCache('k3')[0] is None
    fac = manager.CAnalysisFactory()
    fac.ImportResolutionChanged()
    assert len(plain._fCache) == 0 and len(tracking._fCache) == 0
    plain.destroy()
    plain.AddToCache('k', 1, {(L, 'a')})
    ic.emit('scopes-modified', ic, {L: {'a'}}, {})
    assert plain.LookupInCache('k')[0] == 1  # destroyed: no longer watching


def test_key_logging(cache, L, capsys):
    c = cache('log')
    c.fLogIfInKeyRepr = 'ke'
    c.AddToCache('key', 1, {(L, 'a')})
    c.AddToCache('other', 1, {(L, 'a')})
    c.InvalidateScopes(L, {'a'}, None)
    assert capsys.readouterr().out == "Setting key in log cache: 'key'\nDeleting key from log cache: 'key'\n"


def test_native_slots(cache, L, M, capsys):
    c = cache('n', 3)
    c.AddToCache('k', 1, {(L, 'a'), (M, 'b')})
    c.AddToCache('j', 1, {(L, 'a')})
    n.cache(c, 'DiscardKeysFromKeysForLoc', 'k', [(L, 'a'), (L, 'zz'), (location.CreateFromName('/q.py'), 'a')])
    assert c._fCacheKeysForLoc == {L: {'a': {'j'}}, M: {'b': {'k'}}}
    with pytest.raises(TypeError):
        n.cache(c, 'DiscardKeysFromKeysForLoc', 'k', ['xy'])
    inv = set()
    n.cache(c, 'InvalidateSingleScopeKey', 'b', c._fCacheKeysForLoc[M], inv)
    assert inv == {'k'} and c.LookupInCache('k')[0] is None
    n.cache(c, 'ScopeKeysDifferenceUpdate', {'j', 'gone'}, inv)
    assert inv == {'k', 'j', 'gone'}
    # The consistency check names the cache and the missing location.
    c.AddToCache('m', 1, {(L, 'a')})
    c._fCacheKeysForLoc.clear()
    with pytest.raises(AssertionError, match=r'^n cache -- no loc_dict: '):
        n.cache(c, 'AssertValid')
    c._fEnableValidityChecks = False
    n.cache(c, 'AssertValid')
    assert n.cache(c, 'ScheduleIdleTrim') is None


def test_assert_valid_is_off_under_O(pyrun):
    code = ("import tervan.blockfact as bf\n"
            "c = bf.CScopeDependantCache('x', 5, False)\n"
            "c._fEnableValidityChecks = True\n"
            "c.AddToCache('k', 1, [('L', 'a')])\n"
            "c._fCacheKeysForLoc.clear()\n"
            "c.AddToCache('j', 1, [('L', 'b')])\n"
            "print('ok')\n")
    r = pyrun(code, optimize=True)
    assert r.stdout.strip() == 'ok', r.stderr


# ---------------------------------------------------------------------------
# The info cache interface

OPS = ['GetDiskMTime', 'AddBlockFact', 'AddBlockFactListForSingleScan', 'GetDiskModTimeUsed', 'GetBlockFact',
       'WriteToDatabase', 'FinishedWithScans', 'Trim']


def call(ic, op):
    args = {'GetDiskMTime': ('L',), 'AddBlockFact': (None,), 'AddBlockFactListForSingleScan': ('L', 's', ':p', []),
            'GetDiskModTimeUsed': ('L',), 'GetBlockFact': ('L', 'x'), 'WriteToDatabase': (),
            'FinishedWithScans': ('L', 'x', ':p'), 'Trim': ()}[op]
    return args


def test_info_cache_base_raises(L):
    ic = bf.CInfoCache()
    for op in OPS:
        with pytest.raises(NotImplementedError) as e:
            getattr(ic, op)(*call(ic, op))
        assert str(e.value) == ''
        with pytest.raises(NotImplementedError):
            n.info_cache(ic, op, *call(ic, op))


def test_info_cache_python_override(L):
    seen = []

    class Sub(bf.CInfoCache):
        def GetBlockFact(self, *args):
            seen.append(args)
            return 'rec'

        def AddBlockFact(self, *args):
            seen.append(args)
            return 1

        def GetDiskMTime(self, loc):
            return 7

    ic = Sub()
    assert n.info_cache(ic, 'GetBlockFact', L, 'x') == 'rec'
    assert n.info_cache(ic, 'AddBlockFact', 'r') == 1
    assert seen == [(L, 'x', True, None), ('r', False)]
    assert n.info_cache(ic, 'GetDiskMTime', L) == 7.0
    for op in ('AddBlockFactListForSingleScan', 'GetDiskModTimeUsed', 'WriteToDatabase', 'FinishedWithScans',
               'Trim'):
        with pytest.raises(NotImplementedError):
            n.info_cache(ic, op, *call(ic, op))

    class BadTime(bf.CInfoCache):
        def GetDiskMTime(self, loc):
            return 'soon'

    with pytest.raises(TypeError):
        n.info_cache(BadTime(), 'GetDiskMTime', L)


def test_info_cache_argument_checks(L):
    ic = bf.CInfoCache()
    with pytest.raises(TypeError, match=r"Argument 'needs_scan_set' has incorrect type \(expected set, got frozenset\)"):
        ic.GetBlockFact(L, 'x', True, frozenset())
    with pytest.raises(TypeError, match="Argument 'block_fact_list' has incorrect type"):
        ic.AddBlockFactListForSingleScan(L, 'x', ':p', ())
    with pytest.raises(TypeError, match="Argument 'block_fact'"):
        ic.AddBlockFact('r')
    with pytest.raises(TypeError, match="Argument 'scope_name'"):
        ic.FinishedWithScans(L, b'x', None)
    with pytest.raises(TypeError):
        bf.CInfoCache(1)

    class Own(bf.CInfoCache):
        kSignals = ['mine']

    o = Own()
    got = []
    o.connect('mine', lambda *a: got.append(a))
    o.emit('mine', o)
    assert got == [(o,)]
    with pytest.raises(ValueError):
        o.emit('scopes-modified', o, {}, {})


def test_class_wide_scopes_modified(L):
    got = []
    conn = bf.CInfoCache.class_connect('scopes-modified', lambda *a: got.append(a))
    try:
        a, b = bf.CInfoCache(), bf.CInfoCache()
        a.emit('scopes-modified', a, {L: {'x'}}, {})
        b.emit('scopes-modified', b, {}, {L: {'y'}})
    finally:
        bf.CInfoCache.class_disconnect(conn)
    assert got == [(a, {L: {'x'}}, {}), (b, {}, {L: {'y'}})]
