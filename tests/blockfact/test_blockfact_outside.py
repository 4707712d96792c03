"""The info cache's reactions to outside changes and its whole-file queries,
driven by real files, the host's savables and a second process."""

import os
import sqlite3
import time

import pytest

import tervan.blockfact as bf
from conftest import run_python
from screenkit import widgetglue
from tervan import analysis as tana, factbase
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
def F(tmp_path):
    p = tmp_path / 'mod.py'
    p.write_text('class C:\n    pass\n')
    return location.CreateFromName(str(p))


def rec(ic, loc, scope, scan=':p', mtime=None, body=None, ibytes=b''):
    r = bf.CBlockFact(bf.BlockFactKey(loc, scope, scan, loc, scope), ibytes,
                      ic.GetDiskMTime(loc) if mtime is None else mtime, False)
    r.type_equivs = body if body is not None else {'x': b'1'}
    return r


def test_edit_save_and_touch(ic, host, F):
    smgr, cmgr = host[1], host[2]
    ic.AddBlockFact(rec(ic, F, 'C'))
    assert ic.GetBlockFact(F, 'C') is not None
    buf = cmgr.OpenBuffer(F)
    buf.SetText('class C:\n    x = 1\n')  # "save-point" (buf, False)
    e = ic._GetPerFile(F, False)
    assert e.disk_mtime == -1.0
    m = ic.GetBlockFact(F, 'C')
    assert m is not None and m.disk_mtime == -1.0 and m.type_equivs == {'x': b'1'}
    ic.ChangeScansDone(F, ':p', True)
    time.sleep(0.01)
    buf.Save()  # "save-point" (buf, True): a new disk time
    assert e.clear_db is True and e.fScansDone == '' and e.disk_mtime == buf._GetLastKnownModTime()
    got = []
    ic.connect('needs-scan-added', lambda c, s, p: got.append((s, p)))
    t = os.stat(F.fPathname).st_mtime + 5
    os.utime(F.fPathname, (t, t))
    smgr.CheckForChanges()
    assert got and got[-1][1] == 2 and {(F, '*', ':p'), (F, '*', ':s')} <= got[-1][0]
    ic.destroy()
    del got[:]
    os.utime(F.fPathname, (t + 5, t + 5))
    smgr.CheckForChanges()
    buf.SetText('z')
    assert got == []


def test_scope_logicals_modified(ic, host, F):
    ic.AddBlockFact(rec(ic, F, 'C'))
    ic.GetBlockFact(F, 'C')
    got = []
    ic.connect('needs-scan-added', lambda c, s, p: got.append((s, p)))
    ana = tana.CTervanAnalysis(F)
    ana.fLogicalCache.fMatchedDiskMTime = ic._GetPerFile(F, False).disk_mtime
    ana.ScopeLogicalsModified({'C'})
    assert got == []
    ana.fLogicalCache.fMatchedDiskMTime = 1.5
    ana.ScopeLogicalsModified({'C', '*'})
    assert got == [({(F, 'C', ':p'), (F, '*', ':p'), (F, '*', ':s')}, 1)] or \
        got == [({(F, '*', ':p'), (F, '*', ':s')}, 1)]


def test_second_process_save_empties_entry(ic, host, F, tmp_path):
    ic.AddBlockFact(rec(ic, F, 'C'))
    ic.WriteToDatabase()
    mods = []
    ic.connect('scopes-modified', lambda c, a, b: mods.append((a, b)))
    code = '''
import os
from tervan import factbase
from vornbase import location
db = factbase.CFactBase(%r, poll_interval_ms=0)
F = location.CreateFromName(%r)
t = os.stat(F.fPathname).st_mtime
print(db.SaveDataForFile(F, [], ':p', t))
''' % (host[0].fFactBase.fPath, F.fPathname)
    r = run_python(code)
    assert r.stdout.strip() == 'True', r.stderr
    host[0].fFactBase.Poll()
    assert mods == [({F: {'*'}}, {})]
    e = ic._fPerFileDict[F]
    assert e.fDatabaseChanged is True and ic._fCrossFileData.GetInfoCountForScope(F, '*') == 0


def test_records_not_written_yet_outlive_another_process_write(ic, host, F):
    """A record made here and not written yet when another process writes
    the same file reaches the database: it is written before the entry is
    emptied, or, while the database is locked, the entry keeps it until the
    next write."""
    db = host[0].fFactBase
    other = factbase.CFactBase(db.fPath, poll_interval_ms=0)
    t = ic.GetDiskMTime(F)
    try:
        for scope, locked in (('C', False), ('D', True)):
            ic.AddBlockFact(rec(ic, F, scope))
            assert other.SaveDataForFile(F, [(F, 'E' + scope, ':p', F, 'E' + scope, None, b'', b'', b'd', -1)],
                                         ':p', t)
            lock = sqlite3.connect(db.fPath, isolation_level=None)
            if locked:
                lock.execute('BEGIN IMMEDIATE')
            try:
                assert db.Poll() == {F}
            finally:
                lock.close()
            ic.WriteToDatabase()
            stored = {r[1] for r in db.ReadScopeDataRecords(F, [':p'], ['*'], t)}
            assert {scope, 'E' + scope} <= stored, (scope, stored)
            assert ic.GetBlockFact(F, scope) is not None
    finally:
        other.destroy()


def test_whole_file_queries(ic, host, F, tmp_path, monkeypatch):
    db = host[0].fFactBase
    calls = []
    for name in ('GetAllImports', 'GetAllClasses', 'GetScansDone'):
        real = getattr(db, name)
        monkeypatch.setattr(db, name, lambda *a, _r=real, _n=name: calls.append(_n) or _r(*a))
    assert ic.GetAllImports([]) == [] and ic.GetAllClasses([]) == [] and ic.GetScansDoneForMultipleFiles({}) == {}
    assert calls == []
    ic.AddBlockFact(rec(ic, F, '', body={'os': b':pos', 'C': b':cC'}))
    ic.AddBlockFact(rec(ic, F, 'C', ibytes=b':cC'))
    ic.AddBlockFact(rec(ic, F, 'C:'))
    assert ic.GetAllScopeNames(F) == {'', 'C'}
    assert ic.GetAllScopeNames(F, True) == {'', 'C', 'C:'}
    assert ic.GetAllImports([F]) == [(F, '', b':pos')] and calls == []
    ic.WriteToDatabase()
    # A second file known only to the database, and this file partly in memory.
    G = location.CreateFromName(str(tmp_path / 'g.py'))
    (tmp_path / 'g.py').write_text('')
    tg = os.stat(G.fPathname).st_mtime
    db.SaveDataForFile(G, [(G, 'D', ':p', G, 'D', None, b':cD', b'', b'd', -1)], ':p', tg)
    e = ic._GetPerFile(F, False)
    e.all_db_scope_names.add('Q')  # the database names a scope memory does not hold
    got = ic.GetAllClasses([F, G])
    assert calls == ['GetAllClasses']
    assert got == sorted(set(got)) and (G, b':cD') in got and (F, b':cC') in got
    assert ic.GetScansDoneForMultipleFiles({G: tg, F: e.disk_mtime}) == {G: ':p', F: e.fScansDone}


def test_imports_of_a_file_partly_in_memory(ic, host, F):
    # A restart: the records are in the database, and reading one scope of a
    # file too large to be read whole gives the file an entry that holds only
    # that scope in memory.
    scopes = ['f%d' % i for i in range(bf.CInfoCacheImpl.kMaxForAllScopeRead + 10)]
    ic.AddBlockFact(rec(ic, F, '', body={'os': b':pos'}))
    ic.AddBlockFact(rec(ic, F, scopes[-1], body={'json': b':pjson'}))
    for scope in scopes[:-1]:
        ic.AddBlockFact(rec(ic, F, scope))
    ic.WriteToDatabase()
    ic.destroy()
    again = bf.CInfoCacheImpl(host[0], None)
    host[0].fInfoCache = again
    again.SetScanNames([':p', ':s'])
    want = [(F, '', b':pos'), (F, scopes[-1], b':pjson')]
    try:
        assert again.GetBlockFact(F, '') is not None
        assert scopes[-1] in again._GetPerFile(F, False).GetScopeNamesNotInMemory()
        assert sorted(again.GetAllImports([F])) == want
        # With every scope in memory the database is not asked.
        for scope in scopes:
            assert again.GetBlockFact(F, scope) is not None
        db = host[0].fFactBase
        calls = []
        real = db.GetAllImports
        db.GetAllImports = lambda *a: calls.append(a) or real(*a)
        assert sorted(again.GetAllImports([F])) == want and calls == []
    finally:
        again.destroy()


def test_scopes_modified_of_successive_stores(ic, host, F):
    # Each store's handlers are given that store's scope only, whether or
    # not a handler before kept the dicts it was given.
    seen, kept = [], []

    def handler(c, changed, incomplete):
        seen.append(({k: set(v) for k, v in changed.items()}, {k: set(v) for k, v in incomplete.items()}))
        if len(seen) == 2:
            kept.append((changed, incomplete, changed[F]))

    ic.connect('scopes-modified', handler)
    for i, scope in enumerate(('C', 'D', 'E', 'C')):
        ic.AddBlockFact(rec(ic, F, scope, body={'x': b'%d' % i}))
    assert seen == [({F: {'C'}}, {}), ({F: {'D'}}, {}), ({F: {'E'}}, {}), ({F: {'C'}}, {})]
    changed, incomplete, scopes = kept[0]
    assert changed == {F: {'D'}} and incomplete == {} and scopes == {'D'}
