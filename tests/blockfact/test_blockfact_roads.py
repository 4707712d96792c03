"""Record lookup, merging and storing in the info cache."""

import os

import pytest

import tervan.blockfact as bf
from conftest import run_python
from screenkit import widgetglue
from tervan import factbase
from vornbase import analysis, location
from vornutils import savable


@pytest.fixture
def host(tmp_path):
    smgr, cmgr = savable.InstallFileManagers()
    mgr = analysis.InstallAnalysisManager()
    mgr.fFactBase = factbase.CFactBase(str(tmp_path / 'facts.db'), poll_interval_ms=0)
    yield mgr, smgr, cmgr
    mgr.fFactBase.destroy()
    widgetglue.clear()


@pytest.fixture
def ic(host):
    c = bf.CInfoCacheImpl(host[0], None)
    host[0].fInfoCache = c
    c.SetScanNames([':p', ':s'])
    yield c
    if not c.destroyed():
        c.destroy()


@pytest.fixture
def L(tmp_path):
    p = tmp_path / 'mod.py'
    p.write_text('class C:\n    pass\n')
    return location.CreateFromName(str(p))


def rec(ic, loc, scope, scan=':p', sscope=None, body=None, mtime=None, seen=None):
    sscope = scope if sscope is None else sscope
    r = bf.CBlockFact(bf.BlockFactKey(loc, scope, scan, loc, sscope), b'', ic.GetDiskMTime(loc) if mtime is None
                      else mtime, False)
    r.type_equivs = body if body is not None else {'x': scan.encode()}
    r.scope_seen_dict = seen
    return r


def test_lookup_asks_for_scans(ic, L, tmp_path):
    s = set()
    assert ic.GetBlockFact(L, 'C', True, s) is None and s == {(L, 'C', ':p')}
    gone = location.CreateFromName(str(tmp_path / 'gone.py'))
    s = set()
    assert ic.GetBlockFact(gone, 'C', True, s) is None and s == set()
    # A cache hit gives the same triples again.
    s = set()
    assert ic.GetBlockFact(L, 'C', True, s) is None and s == {(L, 'C', ':p')}


def test_scans_asked_for_follow_the_primary_scan_being_done(ic, L, tmp_path):
    # Scopes asked for before the file's primary scan: C, which the scan
    # stores, and Gone, which the file does not have. Once the scan is done,
    # neither asks for it again; a scope of another file stays as it was.
    other = location.CreateFromName(str(tmp_path / 'other.py'))
    (tmp_path / 'other.py').write_text('y = 2\n')
    for scope in ('C', 'Gone', 'Gone:'):
        s = set()
        assert ic.GetBlockFact(L, scope, True, s) is None and s == {(L, scope, ':p')}
    ic.GetBlockFact(other, 'Gone', True, set())
    ic.AddBlockFact(rec(ic, L, 'C'))
    ic.ChangeScansDone(L, ':s', True)
    s = set()
    ic.GetBlockFact(L, 'Gone', True, s)
    assert s == {(L, 'Gone', ':p')}  # another scan's state tells nothing about the primary one
    ic.ChangeScansDone(L, ':p', True)
    for scope, found in (('C', True), ('Gone', False), ('Gone:', False)):
        s = set()
        assert (ic.GetBlockFact(L, scope, True, s) is not None) is found and s == set(), scope
    s = set()
    assert ic.GetBlockFact(other, 'Gone', True, s) is None and s == {(other, 'Gone', ':p')}
    # The scan no longer done: the scope asks for it again.
    ic.ChangeScansDone(L, ':p', False)
    s = set()
    ic.GetBlockFact(L, 'Gone', True, s)
    assert s == {(L, 'Gone', ':p')}


def test_merge_of_scans(ic, L):
    assert ic.AddBlockFact(rec(ic, L, 'C', ':s', 'D', body={'y': b'2'})) is True
    assert ic.AddBlockFact(rec(ic, L, 'C', ':p', body={'x': b'1'})) is True
    m = ic.GetBlockFact(L, 'C')
    assert m.key.scan_name is None and m.key.for_scope == 'C'
    assert m.type_equivs == {'x': b'1', 'y': b'2'}  # both records are for scope C
    assert m.merged_keys == {m.key, bf.BlockFactKey(L, 'C', ':s', L, 'D')}
    assert ic.GetBlockFact(L, 'C') is m


def test_store_results_and_signals(ic, L, monkeypatch):
    got = []
    ic.connect('scopes-modified', lambda c, a, b: got.append(('mod', a, b)))
    ic.connect('needs-scan-added', lambda c, s, p: got.append(('scan', s, p)))
    idle = []
    monkeypatch.setattr(widgetglue, 'idle_add', lambda *a, **k: idle.append(a) or 1)
    r = rec(ic, L, 'C')
    assert ic.AddBlockFact(r) is True
    assert got == [('mod', {L: {'C'}}, {})] and len(idle) == 1
    del got[:]
    ic._CInfoCacheImpl__fIdleCallbackTag  # the tag is what idle_add returned
    assert ic.AddBlockFact(rec(ic, L, 'C')) is False and got == []
    stale = rec(ic, L, 'C', mtime=12345.0)
    assert ic.AddBlockFact(stale) is False and got == []
    # A scan's earlier records that it no longer produces go.
    ic.AddBlockFact(rec(ic, L, 'E', ':s', ''))
    ic.GetBlockFact(L, 'E')  # the record becomes active
    del got[:]
    assert ic.AddBlockFactListForSingleScan(L, '', ':s', []) is True
    assert got == [('mod', {L: {'E'}}, {})]


def test_dependent_scans_are_marked(ic, L, tmp_path):
    M = location.CreateFromName(str(tmp_path / 'mod.py'))
    seen = {(L, 'C'): ic.GetDiskMTime(L)}
    ic.AddBlockFact(rec(ic, L, 'D', ':s', 'D', seen=seen))
    ic.GetBlockFact(L, 'D')  # the scope's records become active
    ic.AddBlockFact(rec(ic, L, 'D', ':s', 'D', body={'new': b'1'}, seen=seen))
    got = []
    ic.connect('needs-scan-added', lambda c, s, p: got.append((s, p)))
    ic.AddBlockFact(rec(ic, L, 'C', body={'changed': b'1'}))
    assert got == [({(L, 'D', ':s')}, None)]


def test_stale_scopes_seen(ic, host, L, tmp_path, capsys):
    other_path = tmp_path / 'other.py'
    other_path.write_text('x = 1\n')
    O = location.CreateFromName(str(other_path))
    ic._GetPerFile(O, True)
    r = rec(ic, L, 'C', seen={(O, ''): ic.GetDiskMTime(O) - 10})
    ic.AddBlockFact(r)
    ic.WriteToDatabase()
    ic.Clear()
    s = set()
    out = ic.GetBlockFact(L, 'C', True, s)
    assert out is None and (L, 'C', ':p') in s
    assert ic._fSerializedStore.LookupSerializedRecord(r.key, include_trimmed=True) is None


def test_unreadable_record_is_stale(ic, L, capsys):
    ic.AddBlockFact(rec(ic, L, 'C'))
    ic.WriteToDatabase()
    ic.Clear()
    db = ic._fAnaMgr.fFactBase
    db._fConn.execute("UPDATE records SET data = ?", (b'\x85\x81',))
    s = set()
    assert ic.GetBlockFact(L, 'C', True, s) is None
    assert (L, 'C', ':p') in s
    assert 'unreadable record' in capsys.readouterr().out


def test_finished_with_scans_and_none_loc(ic, L, pyrun):
    ic.FinishedWithScans(L, None, None)
    with pytest.raises(AssertionError):
        ic.GetBlockFact(None, 'x')
    code = '''
import tervan.blockfact as bf
from tervan import factbase
from vornbase import analysis
from vornutils import savable
savable.InstallFileManagers()
mgr = analysis.InstallAnalysisManager()
mgr.fFactBase = factbase.CFactBase(':memory:', poll_interval_ms=0)
ic = bf.CInfoCacheImpl(mgr, None)
print(ic.GetBlockFact(None, 'x'))
'''
    r = pyrun(code, optimize=True)
    assert r.returncode == 0 and r.stdout.strip() == 'None', r.stderr


def test_multiple_lookups_read_once(ic, L, monkeypatch):
    for s in ('a', 'b'):
        ic.AddBlockFact(rec(ic, L, s))
    ic.AddBlockFact(rec(ic, L, ''))
    ic.WriteToDatabase()
    ic.Clear()
    db = ic._fAnaMgr.fFactBase
    calls = []
    real = db.ReadScopeDataRecords
    monkeypatch.setattr(db, 'ReadScopeDataRecords', lambda *a: calls.append(a[2]) or real(*a))
    got = ic.GetMultipleBlockFacts(L, ['a', 'b'])
    assert [g.type_equivs for g in got] == [{'x': b':p'}] * 2 and len(calls) == 1


def test_foreign_objects_in_reachable_containers_raise(ic, L):
    # The containers are readable from Python and can be filled with anything:
    # the cache raises TypeError instead of reading them as its own objects.
    ic._fPerFileDict[L] = 5
    for call in (lambda: ic.GetBlockFact(L, 'x'), ic.WriteToDatabase, ic.Clear):
        with pytest.raises(TypeError):
            call()
    ic._fPerFileDict.clear()
    ic._fMergedInfoCache.AddToCache((L, 'x', ()), 'junk', ())
    with pytest.raises(TypeError):
        ic.GetBlockFact(L, 'x', False)
    ic._fSerializedStore._fRecordsByForScope.SetValue(bf.BlockFactKey(L, 'y', ':p', L, 'y'), 'not a record')
    with pytest.raises(TypeError):
        ic.GetBlockFact(L, 'y')
    ic._fCrossFileData._fInfoDictByScope.SetValue(bf.BlockFactKey(L, 'z', ':p', L, 'z'), 7)
    with pytest.raises(TypeError):
        ic.GetBlockFact(L, 'z')
    with pytest.raises(TypeError):
        ic._MaybeInvalidateDependantScans(rec(ic, L, 'C'), {'not a key'}, set())
