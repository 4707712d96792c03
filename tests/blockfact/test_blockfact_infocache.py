"""The info cache (CInfoCacheImpl): construction, per-file entries, change
and needs-scan signals, database writes, idle work, trimming, scans done,
clearing and discarding, with the SQLite analysis database and the host's
file managers."""

import os
import sqlite3

import pytest

import _bfimporter as n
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
    mgr = host[0]
    c = bf.CInfoCacheImpl(mgr, None)
    mgr.fInfoCache = c
    yield c
    if not c.destroyed():
        c.destroy()


@pytest.fixture
def F(tmp_path):
    p = tmp_path / 'mod.py'
    p.write_text('x = 1\n')
    return location.CreateFromName(str(p))


def primary(loc, scope='', mtime=None, scan=':p', body=None):
    k = bf.BlockFactKey(loc, scope, scan, loc, scope)
    r = bf.CBlockFact(k, b'', os.stat(loc.fPathname).st_mtime if mtime is None else mtime, False)
    r.type_equivs = body if body is not None else {'x': b':n1'}
    return r


def test_construction(ic, host, F):
    assert ic.fScanNames == [':unset'] and ic._DbgGetPerFileDict() is ic._fPerFileDict == {}
    assert ic._CInfoCacheImpl__fSecondaryFiles == {} and ic._fMaxForAllScopeRead == 50
    assert ic._CInfoCacheImpl__fIdleCallbackTag is None and ic._fTimeoutForWriteToDatabase is None
    assert ic._DbgGetCrossFileData() is ic._fCrossFileData
    assert ic._fReverseSecondaryFiles['nowhere'] == set() and 'nowhere' in ic._fReverseSecondaryFiles
    assert isinstance(ic.fInfoSerializer, bf.CBlockFactSerializer) and ic.fLocCache is None
    with pytest.raises(TypeError):
        class X(bf.CInfoCacheImpl):
            pass
    with pytest.raises(AttributeError):
        ic.fScanNames = []
    with pytest.raises(TypeError, match='Cannot convert int to'):
        bf.CInfoCacheImpl(host[0], 5)
    assert ic.GetDiskMTime(F) == os.stat(F.fPathname).st_mtime


def test_objects_never_initialised_raise_instead_of_crashing(pyrun):
    # Allocated without __init__, a cache and a per-file entry hold None where
    # their stores belong: each use names the missing store. The stores
    # themselves refuse every use.
    out = pyrun(
        "import tervan.blockfact as bf\n"
        "def New(cls):\n"
        "    return cls.__new__(cls)\n"
        "ic, pf = New(bf.CInfoCacheImpl), New(bf._CPerFileEntry)\n"
        "ku, rs, cf = New(bf._CKeyedUsageDictByLocScope), New(bf._CSerializedRecordStore), New(bf._CCrossFileData)\n"
        "for call in (ic.Trim, lambda: ic._GetInfoDictForScope(None, ''), ic._PrintCacheUse,\n"
        "             ic.Clear, lambda: ic.FinishedWithScans(None, '', ''),\n"
        "             pf.GetScopeNamesInMemory, lambda: pf.GetScopeCacheStatus(''),\n"
        "             ku.Length, ku.PopLastItem, rs.Trim, lambda: rs.GetScopesForLoc(None), cf.Trim):\n"
        "    try:\n"
        "        call()\n"
        "    except TypeError as e:\n"
        "        print(e)\n")
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.splitlines() == ["Cannot convert NoneType to " + name for name in (
        "tervan.blockfact.CScopeDependantCache", "tervan.blockfact._CCrossFileData",
        "tervan.blockfact.CScopeDependantCache", "dict", "dict", "tervan.blockfact._CSerializedRecordStore",
        "tervan.blockfact._CCrossFileData")] + ["tervan.blockfact.%s object is not initialised" % name for name in (
            "_CKeyedUsageDictByLocScope", "_CKeyedUsageDictByLocScope", "_CSerializedRecordStore",
            "_CSerializedRecordStore", "_CCrossFileData")]


def test_block_fact_of_a_cache_never_initialised_under_O(pyrun):
    # Without assertions a None location only logs, and a cache never
    # initialised has no logger; any other location names the missing dict.
    out = pyrun(
        "import tervan.blockfact as bf\n"
        "ic = bf.CInfoCacheImpl.__new__(bf.CInfoCacheImpl)\n"
        "print(ic.GetBlockFact(None, ''))\n"
        "try:\n"
        "    ic.GetBlockFact('m.py', '')\n"
        "except TypeError as e:\n"
        "    print(e)\n", optimize=True)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.splitlines() == ["None", "Cannot convert NoneType to dict"]


def test_disk_mtime_sources(ic, host, F, tmp_path):
    smgr, cmgr = host[1], host[2]
    missing = location.CreateFromName(str(tmp_path / 'gone.py'))
    assert ic.GetDiskMTime(missing) == 0.0
    buf = cmgr.OpenBuffer(F)
    assert ic.GetDiskMTime(F) == buf._GetLastKnownModTime()
    buf.SetText('y = 2\n')
    assert ic.GetDiskMTime(F) == -1.0
    assert ic.GetDiskModTimeUsed(missing, False) is None and ic.GetDiskModTimeUsed(missing) == 0.0
    assert missing not in ic._fPerFileDict


def test_get_per_file_reads_database_once(ic, host, F, monkeypatch):
    db = host[0].fFactBase
    calls = []
    for name in ('ReadScopeNames', 'GetScansDone'):
        real = getattr(db, name)
        monkeypatch.setattr(db, name, lambda *a, _real=real, _n=name: calls.append(_n) or _real(*a))
    assert ic._GetPerFile(F, False) is None
    e = ic._GetPerFile(F, True)
    assert calls == ['ReadScopeNames'] and e.fScansDone == '' and e.fScansDoneNeedsToBeWritten is False
    assert ic._GetPerFile(F, True) is e and calls == ['ReadScopeNames']
    assert host[1].IsWatched(F)
    n.set_per_file(e, fDatabaseChanged=1)
    ic._GetPerFile(F, True)
    assert calls == ['ReadScopeNames'] * 2


@pytest.mark.parametrize('failing', ['ReadScopeNames', 'GetScansDone'])
def test_per_file_database_read_that_failed_is_made_again(ic, host, F, monkeypatch, failing):
    """A database read of a new entry that fails (busy, an I/O error) does
    not leave the file without its stored records for the session: the next
    look-up reads the database again."""
    db = host[0].fFactBase
    ic.SetScanNames([':p', ':s'])
    pf = ic._GetPerFile(F, True)
    k = bf.BlockFactKey(F, '', ':p', F, '')
    r = bf.CBlockFact(k, b'', pf.disk_mtime, False)
    r.type_equivs = {'x': b':n1'}
    pf.StoreBlockFact(r)
    ic.ChangeScansDone(F, ':p', True)
    ic.WriteToDatabase()
    ic.destroy()
    fresh = bf.CInfoCacheImpl(host[0], None)
    host[0].fInfoCache = fresh
    fresh.SetScanNames([':p', ':s'])
    real = getattr(db, failing)
    fails = [sqlite3.OperationalError('disk I/O error')]

    def flaky(*args):
        if fails:
            raise fails.pop()
        return real(*args)
    monkeypatch.setattr(db, failing, flaky)
    try:
        with pytest.raises(sqlite3.OperationalError):
            fresh._GetPerFile(F, True)
        e = fresh._GetPerFile(F, True)
        assert sorted(e.all_db_scope_names) == [''] and e.fScansDone == ':p' and e.IsPrimaryScanDone()
        got = fresh.GetBlockFact(F, '')
        assert got is not None and got.type_equivs == {'x': b':n1'}
    finally:
        fresh.destroy()


def test_durable_across_processes(tmp_path, F):
    code = '''
import os, sys
import tervan.blockfact as bf
from tervan import factbase
from vornbase import analysis, location
from vornutils import savable
savable.InstallFileManagers()
mgr = analysis.InstallAnalysisManager()
mgr.fFactBase = factbase.CFactBase(sys.argv[1], poll_interval_ms=0)
ic = bf.CInfoCacheImpl(mgr, None)
mgr.fInfoCache = ic
ic.SetScanNames([':p', ':s'])
F = location.CreateFromName(sys.argv[2])
pf = ic._GetPerFile(F, True)
k = bf.BlockFactKey(F, '', ':p', F, '')
if sys.argv[3] == 'write':
    r = bf.CBlockFact(k, b'', pf.disk_mtime, False)
    r.type_equivs = {'x': b':n1'}
    print(pf.StoreBlockFact(r))
    ic.ChangeScansDone(F, ':p', True)
    ic.destroy()
else:
    ic._fSerializedStore.ReadUnreadRecordsFromDb(F)
    rec = ic._fSerializedStore.LookupSerializedRecord(k)
    print(sorted(pf.all_db_scope_names), pf.fScansDone, ic.fInfoSerializer.DatabaseTupleForSerializedRecord(rec)[8])
'''
    db = str(tmp_path / 'facts.db')
    import sys
    w = run_python(code.replace('sys.argv[1]', repr(db)).replace('sys.argv[2]', repr(F.fPathname))
                   .replace("sys.argv[3]", "'write'"))
    assert w.returncode == 0 and w.stdout.strip() == '1', w.stderr
    r = run_python(code.replace('sys.argv[1]', repr(db)).replace('sys.argv[2]', repr(F.fPathname))
                   .replace("sys.argv[3]", "'read'"))
    assert r.returncode == 0, r.stderr
    ser = bf.CBlockFactSerializer()
    rec = primary(F)
    assert r.stdout.strip() == "[''] :p %r" % (ser.WriteBlockFact(rec),)


def test_trim_counts(ic, F, tmp_path):
    merged = ic._fMergedInfoCache
    for i in range(1999):
        merged.AddToCache(i, i, ())
    ic.Trim()
    assert len(merged._fCache) == 1999
    merged.AddToCache('one more', 1, ())
    ic.Trim()
    assert len(merged._fCache) == 1500


@pytest.mark.parametrize('mtime', [-1.0, 0.0, 1.0])
def test_times_not_on_disk_are_not_written(ic, host, F, mtime):
    ic.SetScanNames([':p', ':s'])
    e = ic._GetPerFile(F, True)
    n.set_per_file(e, disk_mtime=mtime)
    e.StoreBlockFact(primary(F, mtime=5.0))
    ic.WriteToDatabase()
    assert ic._fSerializedStore.GetToWriteCount(F) == 1
    assert host[0].fFactBase.ReadScopeNames(F, ':p', 5.0) == []


def test_clear_files_while_locked(ic, host, F):
    db = host[0].fFactBase
    ic.SetScanNames([':p', ':s'])
    e = ic._GetPerFile(F, True)
    e.StoreBlockFact(primary(F, mtime=e.disk_mtime))
    ic.WriteToDatabase()
    assert db.ReadScopeNames(F, ':p', e.disk_mtime) == ['']
    blocker = sqlite3.connect(db.fPath, timeout=0.1, isolation_level=None)
    blocker.execute('BEGIN IMMEDIATE')
    try:
        ic.ClearFiles([F], True)
    finally:
        blocker.execute('ROLLBACK')
        blocker.close()
    kept = ic._GetPerFile(F, False)
    assert kept is not None and kept.clear_db is True and host[1].IsWatched(F)
    ic.WriteToDatabase()
    assert kept.clear_db is False and db.ReadScopeNames(F, ':p', kept.disk_mtime) == []


def test_idle_write_threshold(ic, host, F, tmp_path, monkeypatch):
    ic.SetScanNames([':p', ':s'])
    e = ic._GetPerFile(F, True)
    for i in range(50):
        e.StoreBlockFact(primary(F, 's%d' % i, mtime=e.disk_mtime))
    ic._ScheduleIdle()
    ic._ScheduleIdle()
    widgetglue.iteration()
    assert ic._fSerializedStore.GetToWriteCount() == 50 and ic._fTimeoutForWriteToDatabase is not None
    assert widgetglue.run_until(lambda: ic._fSerializedStore.GetToWriteCount() == 0, timeout=3.0)
    for i in range(51):
        e.StoreBlockFact(primary(F, 't%d' % i, mtime=e.disk_mtime))
    ic._ScheduleIdle()
    widgetglue.iteration()
    assert ic._fSerializedStore.GetToWriteCount() == 0 and ic._fTimeoutForWriteToDatabase is None


def test_writes_the_database_refuses_wait_for_the_write_timeout(ic, host, tmp_path):
    # A scan stores each record with its idle work. Once the database refused
    # the waiting records, the next stores do not offer every waiting file
    # again: the write timeout tries them, again and again with no more
    # stores, and stores them all once the database takes writes again; from
    # then on the idle work writes at once.
    db = host[0].fFactBase
    ic.SetScanNames([':p', ':s'])
    files = []
    for i in range(8):
        (tmp_path / ('m%d.py' % i)).write_text('x = 1\n')
        files.append(location.CreateFromName(str(tmp_path / ('m%d.py' % i))))
    saved = []
    base = db.SaveDataForFile
    db.SaveDataForFile = lambda loc, *args: saved.append(loc) or base(loc, *args)
    db._fConn.execute('PRAGMA query_only = ON')
    try:
        for j in range(10):
            for L in files:
                ic.AddBlockFact(primary(L, 's%d' % j), True)
        store = ic._fSerializedStore
        assert store.GetToWriteCount() == 80 and sorted(saved) == sorted(files)
        assert ic._fTimeoutForWriteToDatabase is not None
        widgetglue.run_for(1.2)
        assert store.GetToWriteCount() == 80 and ic._fTimeoutForWriteToDatabase is not None
        db._fConn.execute('PRAGMA query_only = OFF')
        db._fRetryAt = 0.0
        assert widgetglue.run_until(lambda: store.GetToWriteCount() == 0, timeout=3.0)
        assert all(len(db.ReadScopeNames(L, ':p', ic.GetDiskMTime(L))) == 10 for L in files)
        for j in range(51):
            ic.AddBlockFact(primary(files[0], 't%d' % j), True)
        assert store.GetToWriteCount() == 0 and ic._fTimeoutForWriteToDatabase is None
    finally:
        del db.SaveDataForFile


def test_no_timeout_is_kept_for_records_that_are_not_offered(ic, host, F):
    # Refused records of a file then modified in memory are not offered to
    # the database: the write timeout that finds nothing else waiting starts
    # no new one.
    db = host[0].fFactBase
    ic.SetScanNames([':p', ':s'])
    db._fConn.execute('PRAGMA query_only = ON')
    for j in range(51):
        ic.AddBlockFact(primary(F, 's%d' % j), True)
    assert ic._fTimeoutForWriteToDatabase is not None
    n.set_per_file(ic._GetPerFile(F, False), disk_mtime=-1.0)
    widgetglue.run_for(0.7)
    assert ic._fSerializedStore.GetToWriteCount() == 51 and ic._fTimeoutForWriteToDatabase is None


def test_signals(ic, F, tmp_path):
    ic.SetScanNames([':p', ':s'])
    G = location.CreateFromName(str(tmp_path / 'g.py'))
    got = []
    ic.connect('needs-scan-added', lambda c, s, p: got.append((s, p)))
    ic._EmitNeedsScanAdded(set(), set())
    assert got == []
    kF, kG = bf.BlockFactKey(F, 'a', ':p', F, 'a'), bf.BlockFactKey(G, 'b', ':s', G, 'b')
    ic._EmitNeedsScanAdded({kF, kG}, {F}, 2)
    assert got == [({(F, '*', ':p'), (F, '*', ':s'), (G, 'b', ':s')}, 2)]
    ic._AddDepKeysToNeedsScan(set())
    assert got[-1] == (set(), None)
    mods = []
    ic.connect('scopes-modified', lambda c, a, b: mods.append((a, b)))
    S, P1, P2 = G, F, location.CreateFromName(str(tmp_path / 'p2.py'))
    ic._fReverseSecondaryFiles[S] = {P1, P2}
    p1set = {'b'}
    changed = {S: {'a'}, P1: p1set}
    ic._EmitScopesModified(changed)
    assert mods == [({S: {'a'}, P1: {'a', 'b'}, P2: {'a'}}, {})]
    assert changed[P1] is p1set and changed[P2] is changed[S]
    # A file no other file's records come from adds nothing (nor a key to the map).
    ic._EmitScopesModified({P2: {'z'}}, {P1: {'y'}})
    assert mods[-1] == ({P2: {'z'}}, {P1: {'y'}}) and set(ic._fReverseSecondaryFiles) == {S}
    d = {}
    bf._AddToChangedDict(d, F, 'x')
    d[G] = None
    bf._AddToChangedDict(d, G, 'y')
    assert d == {F: {'x'}, G: {'y'}}
    ns, seen = set(), set()
    bf._AddToNeedsScan(ns, F, 'a', ':p', seen)
    bf._AddToNeedsScan(ns, F, 'a', ':p', seen)
    assert ns == {(F, 'a', ':p')} and seen == {(F, 'a')}


def test_scans_done_and_scan_names(ic, F):
    mods = []
    ic.connect('scopes-modified', lambda c, a, b: mods.append(a))
    with pytest.raises(ValueError, match='scan names sequence must have 2\\+ item'):
        ic.SetScanNames([':p'])
    ic.SetScanNames([':p', ':s'])
    assert len(mods) == 1
    ic.SetScanNames((':p', ':s'))
    assert len(mods) == 1
    e = ic._GetPerFile(F, True)
    ic.ChangeScansDone(F, ':s', True)
    assert e.fScansDone == ':s' and e.fScansDoneNeedsToBeWritten is True
    ic.ChangeScansDone(F, ':p', True, e.disk_mtime + 1)
    assert e.fScansDone == ':s'
    ic.ChangeScansDone(F, ':p', True, e.disk_mtime)
    assert e.fScansDone == ':p,:s' and e.IsPrimaryScanDone() is True
    ic.ChangeScansDone(F, ':p', False)
    ic.ChangeScansDone(F, ':s', False)
    assert e.fScansDone == ''


def test_clear_and_discard(ic, host, F, tmp_path):
    ic.SetScanNames([':p', ':s'])
    e = ic._GetPerFile(F, True)
    e.StoreBlockFact(primary(F, mtime=e.disk_mtime))
    mods = []
    ic.connect('scopes-modified', lambda c, a, b: mods.append(a))
    ic.Clear()
    assert mods == [{F: {'*'}}] and ic._fPerFileDict == {} and ic._fSerializedStore.GetToWriteCount() == 0
    assert ic._fSerializedStore.GetToWriteCount(F) == 0
    lst = ['C.f', 'D', '']
    ic._AddInstanceScopesToDiscard(lst)
    assert lst[:3] == ['C.f', 'D', ''] and sorted(lst[3:]) == ['C.f:', 'C:', 'D:']
    # MaybeDiscardPerFile drops an entry that holds nothing, and unwatches it.
    e = ic._GetPerFile(F, True)
    ic.MaybeDiscardPerFile(F)
    assert F not in ic._fPerFileDict and host[1].fCalls[-1] == ('RemoveFileLocsToWatch', [F])
    # ClearFiles without clear_db for files without entries only emits.
    del mods[:]
    ic.ClearFiles([F], False)
    assert mods == [{}]
    buf = host[2].OpenBuffer(F)
    buf.SetText('edited')
    e = ic._GetPerFile(F, True)
    e.SetScansDone(':p')
    host[2].CloseBuffer(F)
    ic.ClearFiles([F], False)
    assert ic._fPerFileDict[F].disk_mtime == 0.0


def test_print_cache_use(ic, capsys):
    ic._PrintCacheUse()
    assert capsys.readouterr().out == ' _fMergedInfoCache size: 0\n'


def test_destroy_ends_everything(ic, host, F):
    ic.SetScanNames([':p', ':s'])
    e = ic._GetPerFile(F, True)
    e.StoreBlockFact(primary(F, mtime=e.disk_mtime))
    ic._ScheduleIdle()
    ic.destroy()
    assert host[0].fFactBase.ReadScopeNames(F, ':p', e.disk_mtime) == ['']
    assert ic._CInfoCacheImpl__fIdleCallbackTag is None
    assert ic._fSerializedStore.destroyed() and ic._fCrossFileData.destroyed()
    widgetglue.pump()


class _SubLocation(location.CLocalFileLocation):
    def __hash__(self):
        return super().__hash__()

    def __eq__(self, other):
        return super().__eq__(other)


def test_write_of_a_file_takes_the_records_its_scans_made_in_other_files(ic, host, tmp_path):
    # U's scan stored a record into F (an attribute it sets on F's class);
    # G waits with a record of its own. Writing U (its scan now done) writes
    # F's record first: a session ending after U's write must not leave the
    # scan done without its record.
    db = host[0].fFactBase
    ic.SetScanNames([':p', ':s'])
    F, U, G = (location.CreateFromName(str(tmp_path / n)) for n in ('f.py', 'u.py', 'g.py'))
    for L in (F, U, G):
        with open(L.fPathname, 'w') as f:
            f.write('x = 1\n')
    eF, eU, eG = (ic._GetPerFile(L, True) for L in (F, U, G))
    made = bf.CBlockFact(bf.BlockFactKey(F, 'K|0|', ':s', U, 'use|0|'), b'', eF.disk_mtime, False)
    made.type_equivs = {'attr': b':n1'}
    eF.StoreBlockFact(made)
    eG.StoreBlockFact(primary(G, mtime=eG.disk_mtime))
    ic.ChangeScansDone(U, ':s', True)
    saved = []
    base = db.SaveDataForFile
    db.SaveDataForFile = lambda loc, *args: saved.append(loc) or base(loc, *args)
    try:
        ic.WriteToDatabase([U])
    finally:
        del db.SaveDataForFile
    assert saved == [F, U]
    assert [t[1] for t in db.ReadScopeDataRecords(F, [':s'], ['*'], eF.disk_mtime)] == ['K|0|']
    assert db.GetScansDone({U: eU.disk_mtime}) == {U: ':s'}
    assert ic._fSerializedStore.GetToWriteCount(G) == 1


@pytest.mark.parametrize('crowd', [0, 20])
def test_write_reaches_every_file_with_something_to_write(ic, host, tmp_path, crowd):
    # Among files with nothing to write, each file with something to write
    # is written: records keyed by another object equal to the entry's
    # location, records of a location of a Python subclass, scans done only.
    # `crowd` more files wait with records of their own.
    db = host[0].fFactBase
    ic.SetScanNames([':p', ':s'])
    locs = []
    for i in range(7 + crowd):
        p = tmp_path / ('m%d.py' % i)
        p.write_text('x = 1\n')
        locs.append(location.CreateFromName(str(p)))
    locs[3] = _SubLocation(locs[3].fUrl)
    entries = [ic._GetPerFile(L, True) for L in locs]
    other = location.CLocalFileLocation(locs[1].fUrl)
    assert other is not locs[1] and other == locs[1]
    entries[1].StoreBlockFact(primary(other, mtime=entries[1].disk_mtime))
    entries[3].StoreBlockFact(primary(locs[3], mtime=entries[3].disk_mtime))
    ic.ChangeScansDone(locs[5], ':s', True)
    for L, e in zip(locs[7:], entries[7:]):
        e.StoreBlockFact(primary(L, mtime=e.disk_mtime))
    ic.WriteToDatabase()
    assert ic._fSerializedStore.GetToWriteCount() == 0 and entries[5].fScansDoneNeedsToBeWritten is False
    written = [i for i, (L, e) in enumerate(zip(locs, entries)) if db.ReadScopeNames(L, ':p', e.disk_mtime)]
    assert written == [1, 3] + list(range(7, 7 + crowd))
    assert db.GetScansDone({L: e.disk_mtime for L, e in zip(locs, entries)}) == dict(
        [(locs[5], ':s')] + [(L, '') for L in locs[1:4:2] + locs[7:]])
