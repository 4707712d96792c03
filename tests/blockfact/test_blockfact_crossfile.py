"""Cross-file data of tervan.blockfact: records in active use, needs-scan
marks, dependent scans and trimming."""

import pytest

import _bfimporter as n
import tervan.blockfact as bf
from blockfact_support import CTestInfoCache, key
from vornbase import location


@pytest.fixture
def L(tmp_path):
    return location.CreateFromName(str(tmp_path / 'mod.py'))


@pytest.fixture
def M(tmp_path):
    return location.CreateFromName(str(tmp_path / 'other.py'))


@pytest.fixture
def ic():
    return CTestInfoCache()


class Signals(list):
    pass


@pytest.fixture
def sig():
    return Signals()


@pytest.fixture
def cf(ic, sig):
    c = ic._fCrossFileData
    c.connect('needs-scan-keys-updated', lambda o, added, removed: sig.append((added, removed)))
    return c


def info(k, mtime=5.0, seen=None):
    r = bf.CBlockFact(k, b'', mtime, False)
    r.scope_seen_dict = seen
    return r


def activate(cf, r):
    n.cross(cf, 'AddInfoKey', r.key)
    return n.cross(cf, 'UpdateExistingSourceInfo', r.key, r)


def test_keys_and_records(cf, L):
    k = key(L, 'A')
    n.cross(cf, 'AddInfoKey', k)
    n.cross(cf, 'AddInfoKey', k)
    assert cf._fAllInfoKeys == {k} and cf._fInfoKeysByForLoc == {L: {'A': {k}}}
    merged = bf.BlockFactKey(L, 'A', None, None, None)
    n.cross(cf, 'AddInfoKey', merged)
    assert cf._fInfoKeysByScannedLoc[None] == {None: {merged}}
    r1, r2 = info(k), info(k)
    assert n.cross(cf, 'UpdateExistingSourceInfo', k, r1) is None
    assert n.cross(cf, 'UpdateExistingSourceInfo', k, r2) is r1
    assert cf.GetInfoDictForScope(L, 'A') == {k: r2}
    n.cross(cf, 'RemoveInfoKey', k)
    n.cross(cf, 'RemoveInfoKey', merged)
    assert n.cross(cf, 'GetForLocDict', L) is None and cf._fAllInfoKeys == set()
    with pytest.raises(AssertionError):
        n.cross(cf, 'UpdateExistingSourceInfo', k, r1)  # not registered


def test_key_queries_and_counts(cf, L):
    keys = [key(L, 'A'), key(L, 'A', ':s'), key(L, 'B'), key(L, 'B', ':s', 'A')]
    for k in keys:
        n.cross(cf, 'AddInfoKey', k)
    cases = [
        (None, None, set(keys)),
        ({'A'}, None, set(keys[:2])),
        ({'A', '*'}, None, set(keys)),
        (None, {':s'}, {keys[1], keys[3]}),
        ({'B'}, {':p', '*'}, set(keys[2:])),
        ({'Q'}, None, set()),
    ]
    for scopes, scans, want in cases:
        got = n.cross(cf, 'GetInfoKeysByForLoc', L, scopes, scans)
        assert got == want, (scopes, scans)
        assert n.cross(cf, 'InfoKeyCount', L, scopes, scans) == len(want)
    assert n.cross(cf, 'GetScannedLocInfoKeys', L, {'A'}) == {keys[0], keys[1], keys[3]}
    fresh = n.cross(cf, 'GetInfoKeysByForLoc', location.CreateFromName('/none.py'))
    assert fresh == set()
    with pytest.raises(AssertionError):
        n.cross(cf, 'GetInfoKeysByForLoc', 'not a location')


def test_needs_scan_marks(cf, sig, L):
    k = key(L, 'A')
    assert n.cross(cf, 'AddNeedsScanInfoKey', k, True) == 0  # not registered
    n.cross(cf, 'AddInfoKey', k)
    assert n.cross(cf, 'AddNeedsScanInfoKey', k, True) == 1
    assert sig == [({k}, None)]
    assert n.cross(cf, 'AddNeedsScanInfoKey', k, True) == 0
    assert sig == [({k}, None)]
    others = [key(L, s) for s in 'BCD']
    for o in others:
        n.cross(cf, 'AddInfoKey', o)
    n.cross(cf, 'AddNeedsScanInfoKeySet', set(others))
    assert sig[-1] == (set(others), None)
    n.cross(cf, 'AddNeedsScanInfoKeySet', {k})
    assert sig[-1] == (set(), None)
    del sig[:]
    n.cross(cf, 'RemoveNeedsScanInfoKeySet', {key(L, 'zz')})
    assert sig == []
    n.cross(cf, 'RemoveNeedsScanInfoKeySet', {k, others[0], key(L, 'q')})
    assert sig == [(None, {k, others[0]})]
    n.cross(cf, 'RemoveNeedsScanInfoKey', k)
    assert len(sig) == 1
    n.cross(cf, 'RemoveInfoKey', others[1])
    assert sig[-1] == (None, {others[1]})
    assert n.cross(cf, 'GetForLocNeedsScanInfoKeys', L) == {others[2]}
    del sig[:]
    n.cross(cf, 'InvalidateForScannedLoc', L, {'A'})
    assert sig == [] and n.cross(cf, 'GetScannedLocNeedsScanInfoKeys', L, {'A'}, {':p'}) == {k}
    cf.Clear()
    assert cf._fAllNeedsScanInfoKeys == set() and cf._fAllInfoKeys == set() and sig == []


def test_dependent_scans(cf, L, M):
    k = key(M, 'f')
    activate(cf, info(k, seen={(L, 'A'): 5.0, (M, 'f'): 5.0}))
    assert n.cross(cf, 'GetDependentScanKeys', L, {'A'}) == {k}
    assert n.cross(cf, 'GetDependentScanKeys', L, {'*'}) == {k}
    assert n.cross(cf, 'GetDependentScanKeys', L, {'B'}) == set()
    n.cross(cf, 'UpdateExistingSourceInfo', k, info(k))
    assert n.cross(cf, 'GetDependentScanKeys', L, {'A'}) == set()


def test_trim_sets_transient_aside(ic, cf, sig, L, tmp_path):
    locs = [location.CreateFromName(str(tmp_path / ('f%d.py' % i))) for i in range(40)]
    edited = location.CreateFromName(str(tmp_path / 'edited.py'))
    keys = []
    for i in range(2000):
        k = key(edited if i >= 1995 else locs[i % 40], 's%d' % i)
        keys.append(k)
        activate(cf, info(k, mtime=-1.0 if i >= 1995 else 5.0))
    n.cross(cf, 'AddNeedsScanInfoKey', keys[1999])
    n.cross(cf, 'AddNeedsScanInfoKey', keys[1990])
    del sig[:]
    cf.Trim()
    assert cf._fInfoDictByScope.Length() == 1500
    t = keys[1999]
    assert n.cross(cf, 'LookupExistingSourceInfo', t).key is t
    assert cf.GetInfoDictForScope(t.for_loc, t.for_scope) is None
    assert cf.GetInfoCountForScope(t.for_loc, '*') == cf.GetInfoCountForScope(t.for_loc, None) >= 1
    assert cf.GetInfoCountForScope(t.for_loc, t.for_scope, False) == 0
    assert t.for_scope in cf.GetScopesWithExistingInfo(t.for_loc)
    assert t.for_scope not in cf.GetScopesWithExistingInfo(t.for_loc, False)
    assert t in cf._fAllInfoKeys and t in n.cross(cf, 'GetForLocNeedsScanInfoKeys', t.for_loc)
    assert keys[1990] not in cf._fAllInfoKeys and sig == [(None, {keys[1990]})]
    # Files whose last entry left but whose transient records stay keep
    # their entry: the records were set aside before "loc-removed".
    asked = {loc: count for loc, _, count in ic.fDiscardAsked}
    assert asked[edited] == 5
    # A new record for the key takes the set-aside one out.
    newer = info(t)
    assert n.cross(cf, 'UpdateExistingSourceInfo', t, newer).key is t
    assert cf.GetInfoCountForScope(t.for_loc, t.for_scope, True) == 1
    popped_scope = keys[1998]
    d = cf.PopTrimmedTransientInfoDictForScope(popped_scope.for_loc, popped_scope.for_scope)
    assert list(d) == [popped_scope] and popped_scope in cf._fAllInfoKeys
    cf.Trim(0)
    assert cf._fInfoDictByScope.Length() == 0


def test_trim_threshold(cf, L):
    for i in range(1999):
        activate(cf, info(key(L, 's%d' % i)))
    cf.Trim()
    assert cf._fInfoDictByScope.Length() == 1999
