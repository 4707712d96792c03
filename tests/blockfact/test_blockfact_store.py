"""The keyed usage dictionary and the serialized record store of
tervan.blockfact, with the SQLite analysis database."""

import pytest

import _bfimporter as n
import tervan.blockfact as bf
from blockfact_support import CTestInfoCache, key, record
from conftest import run_python
from screenkit import widgetglue
from tervan import factbase
from vornbase import location


@pytest.fixture
def L(tmp_path):
    return location.CreateFromName(str(tmp_path / 'mod.py'))


@pytest.fixture
def db(tmp_path):
    d = factbase.CFactBase(str(tmp_path / 'facts.db'), poll_interval_ms=0)
    yield d
    d.destroy()


@pytest.fixture
def ic(db):
    c = CTestInfoCache(db)
    yield c
    c._fSerializedStore.destroy()
    widgetglue.clear()


# ---------------------------------------------------------------------------
# Keyed usage dictionary

def test_keyed_dict_signals_and_counts(L):
    d = bf._CKeyedUsageDictByLocScope()
    got = []
    d.connect('loc-added', lambda o, loc: got.append(('added', loc, d.GetScopesForLoc(loc))))
    d.connect('loc-removed', lambda o, loc: got.append(('removed', loc, d.GetValueForKey(k1, False))))
    k1, k2 = key(L, 'A'), key(L, 'A', ':s')
    assert d.SetValue(k1, 'one') is None
    assert d.SetValue(k1, 'uno') == 'one'
    assert d.SetValue(k2, 'two') is None
    assert got == [('added', L, {'A'})]
    assert d.GetScopeDictForLoc(L) == {'A': 2}  # counts follow real additions
    assert d.DiscardValueForKey(k2) == 'two' and d.DiscardValueForKey(k2) is None
    assert d.GetScopeDictForLoc(L) == {'A': 1}
    assert d.DiscardValueForKey(k1) == 'uno'
    # "loc-removed" comes while the value can still be read.
    assert got[-1] == ('removed', L, 'uno')
    assert d.GetScopeDictForLoc(L) is None and d.Length() == 0
    with pytest.raises(AssertionError):
        d.SetValue(k1, None)
    with pytest.raises(TypeError):
        d.DiscardValueForKey('k')


def test_keyed_dict_handler_fills_the_group_meanwhile(L):
    # A "loc-added" handler that stores into the same group: both values stay.
    d = bf._CKeyedUsageDictByLocScope()
    k1, k2 = key(L, 'A'), key(L, 'A', ':s')
    d.connect('loc-added', lambda o, loc: d.SetValue(k2, 'two'))
    assert d.SetValue(k1, 'one') is None
    assert d.GetValueDictForScope(L, 'A') == {k1: 'one', k2: 'two'}
    assert d.GetScopeDictForLoc(L) == {'A': 2} and d.Length() == 1


_RESET_BY_HANDLER = """
import tervan.blockfact as bf
from blockfact_support import key
from vornbase import location
L = location.CreateFromName('/nowhere/mod.py')
d = bf._CKeyedUsageDictByLocScope()
reset = lambda o, loc: d.__init__()  # a new, empty map and scope index
d.connect('loc-added', reset)
print(d.SetValue(key(L, 'A'), 'a'), d.GetValueForKey(key(L, 'A')))
d = bf._CKeyedUsageDictByLocScope()
d.SetValue(key(L, 'A'), 'a')
d.connect('loc-removed', reset)
print(d.DiscardValueForKey(key(L, 'A')), d.Length())
"""


def test_keyed_dict_reset_by_its_own_handler():
    # A handler that gives the dictionary a new map while it stores or
    # removes: the old build went on with the freed map (a crash).
    r = run_python(_RESET_BY_HANDLER)
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout == "None a\nNone 0\n"


def test_keyed_dict_order_and_bulk(L, tmp_path):
    M = location.CreateFromName(str(tmp_path / 'm.py'))
    d = bf._CKeyedUsageDictByLocScope()
    removed = []
    d.connect('loc-removed', lambda o, loc: removed.append(loc))
    for scope in 'ABC':
        d.SetValue(key(L, scope), scope)
    d.SetValue(key(M, 'X'), 'x')
    assert d.GetValueCount(L) == 3 and d.GetValueCount(L, 'A') == 1 and d.GetValueCount(M, 'Q') == 0
    # New groups go in at the back; a read moves a group to the front.
    d.GetValueForKey(key(L, 'C'))
    assert d.PopLastItem()[0] == (M, 'X') and removed == [M]
    assert d.PopLastItem()[0] == (L, 'B')
    assert d.GetValueDictForScope(L, 'C') == {key(L, 'C'): 'C'}
    assert d.PopValueDictForScope(L, 'C') == {key(L, 'C'): 'C'} and removed == [M]
    d.RemoveValuesForLoc(L)
    assert removed == [M, L] and d.Length() == 0
    d.RemoveValuesForLoc(L)
    assert removed == [M, L]
    m = d._fRecencyMap
    k = key(L, 'Z')
    assert bf._SetInLocScopeKeyedDict(m, k, 1) is None and bf._SetInLocScopeKeyedDict(m, k, 2) == 1
    assert bf._SetInLocScopeKeyedDict(m, k, None) == 2 and len(m) == 0


# ---------------------------------------------------------------------------
# Serialized record store: memory side

def test_store_results_and_to_write(ic, L):
    st = ic._fSerializedStore
    k = key(L, 'A')
    assert st.StoreSerializedRecord(record(k)) == 1
    assert st.StoreSerializedRecord(record(k)) == 0
    assert st.StoreSerializedRecord(record(k, incomplete=True)) == 2
    assert st.GetToWriteCount(L) == 1 and st.GetToWriteCount() == 1
    last = record(k, b'z')
    st.StoreSerializedRecord(last)
    assert st._fToWriteByLoc[L][k] is last
    st.StoreSerializedRecord(record(k, b'z', to_write=False))
    assert st.GetToWriteCount() == 0 and L not in st._fToWriteByLoc
    with pytest.raises(AssertionError):
        st.StoreSerializedRecord(None)
    assert st.RemoveRecordForKey(k) is True and st.RemoveRecordForKey(k) is False


_STORE_RESET_BY_HANDLER = """
import os, sys, tempfile
from blockfact_support import CTestInfoCache, key, record
from tervan import factbase
from vornbase import location
tmp = tempfile.mkdtemp()
db = factbase.CFactBase(os.path.join(tmp, 'facts.db'), poll_interval_ms=0)
locs = [location.CreateFromName(os.path.join(tmp, 'f%d.py' % i)) for i in range(40)]
L = locs[0]

def fresh(signal):
    # A store whose records dictionary's handler makes the store start over
    # (new, empty dictionaries) the first time the signal comes.
    ic = CTestInfoCache(db, record_trim=20)
    st = ic._fSerializedStore
    done = []
    def reset(*args):
        if not done:
            done.append(1)
            st.__init__(ic, 20, 50)
    return st, lambda: st._fRecordsByForScope.connect(signal, reset)

case = sys.argv[1]
if case == 'store':
    st, arm = fresh('loc-added')
    arm()
    print(st.StoreSerializedRecord(record(key(L, 'A'))), st.GetToWriteCount())
elif case == 'remove':
    st, arm = fresh('loc-removed')
    st.StoreSerializedRecord(record(key(L, 'A')))
    arm()
    print(st.RemoveRecordForKey(key(L, 'A')), st.GetToWriteCount())
elif case == 'remove-loc':
    st, arm = fresh('loc-removed')
    for s in 'ABC':
        st.StoreSerializedRecord(record(key(L, s)))
    arm()
    print(st.RemoveRecordsForLoc(L), st.GetToWriteCount())
elif case == 'trim':
    st, arm = fresh('loc-removed')
    for i in range(40):
        st.StoreSerializedRecord(record(key(locs[i], 's%d' % i), to_write=False))
    arm()
    print(st.Trim(), st.GetToWriteCount())
"""


@pytest.mark.parametrize('case,out', [
    ('store', '1 1'), ('remove', 'True 0'), ('remove-loc', 'None 0'), ('trim', 'None 0'),
])
def test_store_reset_by_a_handler_of_its_records_dict(case, out):
    # The store's calls on its own keyed dictionaries run their handlers; one
    # that makes the store start over dropped the dictionary being called (a
    # crash of the old build in every case).
    r = run_python('import sys; sys.argv[1:] = [%r]\n' % case + _STORE_RESET_BY_HANDLER)
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout == out + '\n'


def test_store_trim_sets_aside(ic, L, tmp_path):
    st = ic._fSerializedStore
    locs = [location.CreateFromName(str(tmp_path / ('f%d.py' % i))) for i in range(20)]
    keys = []
    for i in range(2000):
        loc = locs[i % 20]
        k = key(loc, 's%d' % i)
        keys.append(k)
        waiting = i >= 1990  # the newest groups sit at the back and are trimmed first
        transient = 1980 <= i < 1990
        st.StoreSerializedRecord(record(k, to_write=waiting, mtime=-1.0 if transient else 5.0))
    st.Trim(-5)  # any negative count means the default
    assert st._fRecordsByForScope.Length() == 1500
    assert st.GetToWriteCount() == 10
    w, t, gone = keys[1995], keys[1985], keys[1600]
    for k in keys[1990:]:
        assert st.LookupSerializedRecord(k) is None
        assert st.LookupSerializedRecord(k, include_trimmed=True).key is k
    assert st.LookupSerializedRecord(t, include_trimmed=True).disk_mtime == -1.0
    assert st.LookupSerializedRecord(gone, include_trimmed=True) is None
    assert st.LookupSerializedRecord(keys[0]) is not None
    assert st.GetRecordCountForScope(w.for_loc, w.for_scope) == 1
    assert st.GetRecordCountForScope(w.for_loc, w.for_scope, False) == 0
    assert w.for_scope in st.GetScopesForLoc(w.for_loc, True)
    assert w.for_scope not in st.GetScopesForLoc(w.for_loc)
    # The main dictionary wins over the set-aside records.
    st.StoreSerializedRecord(record(w, b'new', to_write=False))
    assert st.LookupSerializedRecord(w, include_trimmed=True).serialized_data == b'new'
    assert st.RemoveRecordForKey(keys[1996]) is False
    assert st.LookupSerializedRecord(keys[1996], include_trimmed=True) is None
    st.Trim(0)
    assert st._fRecordsByForScope.Length() == 0


def test_store_trim_threshold(ic, L):
    st = ic._fSerializedStore
    for i in range(1999):
        st.StoreSerializedRecord(record(key(L, 's%d' % i), to_write=False))
    st.Trim()
    assert st._fRecordsByForScope.Length() == 1999


def test_database_read_needed(ic, L):
    st = ic._fSerializedStore
    pf = ic._GetPerFile(L, True)
    n.set_per_file(pf, all_db_scope_names={'A', 'B', 'C'})
    st.StoreSerializedRecord(record(key(L, 'B'), to_write=False))
    st.StoreSerializedRecord(record(key(L, 'W'), to_write=True))
    st.StoreSerializedRecord(record(key(L, 'C'), to_write=False))
    st._fRecordsByForScope.GetValueDictForScope(L, 'C')
    st._fRecordsByForScope.GetValueDictForScope(L, 'B')
    st.Trim(3)  # sets W's waiting record aside
    assert st.GetDatabaseReadNeeded(L, 'W') is True   # set aside, waiting
    assert st.GetDatabaseReadNeeded(L, 'Q') is False  # not in the database
    assert st.GetDatabaseReadNeeded(L, 'A') is True   # in the database only
    assert st.GetDatabaseReadNeeded(L, 'B') is False  # in memory


def test_clear_cancels_discard_pass(ic, L):
    st = ic._fSerializedStore
    k = key(L, 'A')
    st.StoreSerializedRecord(record(k))
    st.RemoveRecordForKey(k)
    assert st._fScheduledIdleToMaybeDiscardLocs is not None and L in st._fMaybeDiscardLocs
    st.StoreSerializedRecord(record(k))
    st.Clear()
    assert st._fScheduledIdleToMaybeDiscardLocs is None and st.GetToWriteCount() == 0
    widgetglue.pump()
    assert ic.fDiscardAsked == []


# ---------------------------------------------------------------------------
# Database side

def rec_for(ic, loc, scope, scan=':p', body=None, to_write=True):
    r = bf.CBlockFact(key(loc, scope, scan), b'', 5.0, False)
    r.type_equivs = body if body is not None else {'x': (':n1;%s' % scope).encode()}
    r.scope_seen_dict = {(loc, scope): 5.0}
    data = ic.fInfoSerializer.WriteBlockFact(r)
    return bf._SerializedRecord(r.key, data, b'', b'', r.scope_seen_dict, False, to_write, 5.0)


def test_write_clear_then_save_and_read_back(ic, db, L):
    st = ic._fSerializedStore
    pf = ic._GetPerFile(L, True)
    recs = [rec_for(ic, L, s) for s in ('', 'A', 'A.f')] + [rec_for(ic, L, 'A', ':s')]
    for r in recs:
        st.StoreSerializedRecord(r)
    pf.SetScansDone(':p')
    n.set_per_file(pf, clear_db=1)
    st.WriteOneFileToDatabase(pf)
    assert pf.clear_db is False and st.GetToWriteCount(L) == 4 and pf.fScansDoneNeedsToBeWritten is True
    assert db.GetScansDone({L: 5.0}) == {}
    st.WriteOneFileToDatabase(pf)
    assert st.GetToWriteCount() == 0 and all(not r.to_write for r in recs)
    assert pf.all_db_scope_names == {'', 'A', 'A.f'} and isinstance(pf.all_db_scope_names, set)
    assert pf.fScansDoneNeedsToBeWritten is False
    assert db.GetScansDone({L: 5.0}) == {L: ':p'} and db.GetScansDone({L: 6.0}) == {}
    assert sorted(db.ReadScopeNames(L, ':p', 5.0)) == ['', 'A', 'A.f']
    # A fresh store reads them back equal.
    other = CTestInfoCache(db)
    pf2 = other._GetPerFile(L, True)
    n.set_per_file(pf2, all_db_scope_names=set(db.ReadScopeNames(L, ':p', 5.0)))
    other._fSerializedStore.ReadUnreadRecordsFromDb(L)
    for r in recs:
        back = other._fSerializedStore.LookupSerializedRecord(r.key)
        assert back is not None and back.IsEquivalent(r) == 0 and back.to_write is False
        assert back.scopes_seen == r.scopes_seen


def test_locked_database_keeps_everything_pending(ic, db, L, tmp_path):
    import sqlite3
    st = ic._fSerializedStore
    pf = ic._GetPerFile(L, True)
    st.StoreSerializedRecord(rec_for(ic, L, ''))
    blocker = sqlite3.connect(db.fPath, timeout=0.1, isolation_level=None)
    blocker.execute('BEGIN IMMEDIATE')
    try:
        st.WriteOneFileToDatabase(pf)
        assert st.GetToWriteCount(L) == 1 and pf.fScansDoneNeedsToBeWritten is True
        n.set_per_file(pf, clear_db=1)
        st.WriteOneFileToDatabase(pf)
        assert pf.clear_db is True
    finally:
        blocker.execute('ROLLBACK')
        blocker.close()
    st.WriteOneFileToDatabase(pf)
    assert pf.clear_db is False
    st.WriteOneFileToDatabase(pf)
    assert st.GetToWriteCount() == 0


def test_write_nothing_pending(ic, L):
    class NoDb(object):
        def __getattr__(self, name):
            raise AssertionError('database touched')

    pf = ic._GetPerFile(L, True)
    ic._fSerializedStore.WriteOneFileToDatabase(pf)  # saves the scans-done value only
    assert pf.fScansDoneNeedsToBeWritten is False
    ic._fAnaMgr.fFactBase = NoDb()
    ic._fSerializedStore.WriteOneFileToDatabase(pf)


def test_reads_never_replace_pending_records(ic, db, L):
    st = ic._fSerializedStore
    pf = ic._GetPerFile(L, True)
    for s in ('', 'A', 'B'):
        st.StoreSerializedRecord(rec_for(ic, L, s))
    st.WriteOneFileToDatabase(pf)
    # A new pending record of A is set aside by a trim, then A is read.
    newA = rec_for(ic, L, 'A', body={'x': b'newA'})
    st.StoreSerializedRecord(newA)
    st._fRecordsByForScope.GetValueDictForScope(L, '')
    st._fRecordsByForScope.GetValueDictForScope(L, 'B')
    st.Trim(3)
    assert st.LookupSerializedRecord(newA.key) is None and st.GetToWriteCount(L) == 1
    st.ReadRecordsFromDb(pf, ['A', ''])
    got = st.LookupSerializedRecord(newA.key)
    assert got is newA and got.to_write is True and st.GetToWriteCount(L) == 1


def test_star_read_brings_set_aside_back_pending(ic, db, L):
    st = ic._fSerializedStore
    pf = ic._GetPerFile(L, True)
    for s in ('', 'A'):
        st.StoreSerializedRecord(rec_for(ic, L, s))
    st.WriteOneFileToDatabase(pf)
    st.Trim(0)
    assert st._fRecordsByForScope.Length() == 0
    pending = rec_for(ic, L, 'A', body={'x': b'edited'})
    st.StoreSerializedRecord(pending)
    st.Trim(0)
    st.ReadRecordsFromDb(pf, ['A'])  # widened to the whole file
    assert st.LookupSerializedRecord(pending.key) is pending and st.GetToWriteCount(L) == 1
    assert st.LookupSerializedRecord(key(L, '')).to_write is False


def test_scope_names_to_read(ic, L):
    st = ic._fSerializedStore
    pf = ic._GetPerFile(L, True)
    names = st._CSerializedRecordStore__GetScopeNamesToReadFromDb
    assert names(pf, 'A') == []  # nothing known in the database
    n.set_per_file(pf, all_db_scope_names={''} | {'s%d' % i for i in range(48)})
    assert names(pf, 's1') == ['*']
    assert names(pf, 'zz') == []
    n.set_per_file(pf, all_db_scope_names={''} | {'s%d' % i for i in range(49)})
    assert names(pf, 's1') == ['s1', ''] and names(pf, '') == ['']
    small = CTestInfoCache(record_trim=48)
    pf2 = small._GetPerFile(L, True)
    n.set_per_file(pf2, all_db_scope_names={''} | {'s%d' % i for i in range(48)})
    assert small._fSerializedStore._CSerializedRecordStore__GetScopeNamesToReadFromDb(pf2, 's1') == ['s1', '']
    st.StoreSerializedRecord(record(key(L, ''), to_write=False))
    n.set_per_file(pf, all_db_scope_names={'', 'a'})
    assert names(pf, 'a') == ['a']
    with pytest.raises(TypeError, match="Argument 'scope_name'"):
        names(pf, None)


def test_idle_discard_pass(ic, db, L, tmp_path):
    st = ic._fSerializedStore
    M = location.CreateFromName(str(tmp_path / 'edited.py'))
    pfL, pfM = ic._GetPerFile(L, True), ic._GetPerFile(M, True)
    n.set_per_file(pfM, disk_mtime=-1.0)
    kL, kM = key(L, 'A'), key(M, 'A')
    st.StoreSerializedRecord(rec_for(ic, L, 'A'))
    st.StoreSerializedRecord(record(kM, mtime=-1.0))
    st.Trim(0)  # both files leave the main dictionary: one pass
    assert st._fMaybeDiscardLocs == {L, M}
    widgetglue.pump()
    assert st._fScheduledIdleToMaybeDiscardLocs is None
    assert db.ReadScopeNames(L, ':p', 5.0) == ['A']          # written
    assert st.GetToWriteCount(M) == 1                          # an edited file is not written
    assert sorted(loc.fUrl for loc, _, _ in ic.fDiscardAsked) == sorted([L.fUrl, M.fUrl])
    # A file whose records came back before the pass is left alone.
    ic.fDiscardAsked.clear()
    st.StoreSerializedRecord(rec_for(ic, L, 'B'))
    st.RemoveRecordForKey(key(L, 'B'))
    st.StoreSerializedRecord(rec_for(ic, L, 'C'))
    widgetglue.pump()
    assert ic.fDiscardAsked == []


def test_refused_offers_send_the_rows_of_the_records_as_they_are(ic, L):
    """Offered again after a refusal, a file sends the rows of its pending
    records as they are at that offer: records added, a record whose state
    was set again, a row list the database emptied; once taken, nothing of
    them is sent again."""
    st = ic._fSerializedStore
    pf = ic._GetPerFile(L, True)
    ser = ic.fInfoSerializer

    class Db(object):
        take = spoil = False
        sent = []

        def SaveDataForFile(self, loc, tuples, scans_done, mtime):
            self.sent.append(list(tuples))
            if self.spoil:
                tuples[:] = []  # what the database does with the list is its own business
            return self.take

    db = ic._fAnaMgr.fFactBase = Db()
    recs = [rec_for(ic, L, s) for s in ('', 'A')]
    for r in recs:
        st.StoreSerializedRecord(r)

    def expected():
        return [ser.DatabaseTupleForSerializedRecord(r) for r in recs]

    st.WriteOneFileToDatabase(pf)
    st.WriteOneFileToDatabase(pf)
    assert db.sent == [expected(), expected()]
    state = list(recs[1].__reduce__()[1][1])
    state[1] = b'other data'
    recs[1].__setstate__(tuple(state))
    st.WriteOneFileToDatabase(pf)
    assert db.sent[-1] == expected() and db.sent[-1][1][8] == b'other data'
    recs.append(rec_for(ic, L, 'A.f'))
    st.StoreSerializedRecord(recs[-1])
    db.spoil = True
    st.WriteOneFileToDatabase(pf)
    db.spoil = False
    st.WriteOneFileToDatabase(pf)
    assert db.sent[-2] == db.sent[-1] == expected() and len(expected()) == 3
    assert all(r.to_write for r in recs) and st.GetToWriteCount(L) == 3
    db.take = True
    st.WriteOneFileToDatabase(pf)
    assert db.sent[-1] == expected() and st.GetToWriteCount() == 0 and not any(r.to_write for r in recs)
    count = len(db.sent)
    st.WriteOneFileToDatabase(pf)
    assert len(db.sent) == count
