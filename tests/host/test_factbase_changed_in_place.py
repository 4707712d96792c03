"""The analysis database and files that change between two sessions while
keeping their modification time: their data, and the records computed from
them, are not served to the next session as the files' current data."""

import os

import pytest

from tervan import factbase
from vornbase import location


def tup(loc, scope, scan=':p', sloc=None, seen=None):
    sloc = loc if sloc is None else sloc
    return (loc, scope, scan, sloc, scope, seen, b'', b'', b'd', -1)


def _write(path, text):
    with open(path, 'w') as f:
        f.write(text)


def _keep_times(path, st):
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))


def _edited_times_set_back(a, b):
    st = os.stat(a)
    _write(a, 'def g(): pass\n')   # the same size
    _keep_times(a, st)


def _other_file_renamed_in(a, b):
    _write(b, 'def g(): pass\n')
    _keep_times(b, os.stat(a))
    os.replace(b, a)


def _edited_new_time(a, b):
    _write(a, 'def g(): pass\n')
    st = os.stat(a)
    os.utime(a, ns=(st.st_atime_ns, st.st_mtime_ns + 10 ** 9))


kChanges = {
    # what happens to a.py between the sessions: (how, its data forgotten)
    'untouched': (lambda a, b: None, False),
    'read': (lambda a, b: open(a).read(), False),
    'edited, its times set back': (_edited_times_set_back, True),
    'another file of its time renamed into its place': (_other_file_renamed_in, True),
    # (the data of another time is not read by a session; it stays)
    'edited with a new time': (_edited_new_time, False),
    'deleted': (lambda a, b: os.remove(a), False),
}


@pytest.mark.parametrize('case', sorted(kChanges))
def test_data_of_a_file_changed_in_place_is_forgotten(tmp_path, case):
    change, forgotten = kChanges[case]
    a, b, m = (str(tmp_path / n) for n in ('a.py', 'b.py', 'm.py'))
    _write(a, 'def f(): pass\n')
    _write(m, 'import a\n')
    A, M = location.CreateFromName(a), location.CreateFromName(m)
    ta, tm = os.stat(a).st_mtime, os.stat(m).st_mtime
    path = str(tmp_path / 'facts.db')
    db = factbase.CFactBase(path, poll_interval_ms=0)
    assert db.SaveDataForFile(A, [tup(A, ''), tup(A, 'f|0|')], ':d,:p', ta)
    # m.py's records: its own, one computed from a.py's module scope, and
    # one that a.py's derived scan stored into it.
    assert db.SaveDataForFile(M, [tup(M, ''), tup(M, 'X', seen={(A, ''): ta, (M, ''): tm}),
                                  tup(M, 'Y', ':d', sloc=A, seen={(A, ''): ta})], ':d,:p', tm)
    db.destroy()
    change(a, b)
    db = factbase.CFactBase(path, poll_interval_ms=0)
    try:
        got = {'a scans': db.GetScansDone({A: ta}).get(A), 'a scopes': sorted(db.ReadScopeNames(A, ':p', ta)),
               'm scans': db.GetScansDone({M: tm}).get(M),
               'm records': sorted(t[1] for t in db.ReadScopeDataRecords(M, [':p', ':d'], ['*'], tm))}
    finally:
        db.destroy()
    if forgotten:
        # m.py's own scan that read a.py is no longer done; its derived scan,
        # whose records here came from a.py's, is.
        assert got == {'a scans': None, 'a scopes': [], 'm scans': ':d', 'm records': ['']}
    else:
        assert got == {'a scans': ':d,:p', 'a scopes': ['', 'f|0|'], 'm scans': ':d,:p', 'm records': ['', 'X', 'Y']}


def _stored_file(tmp_path, scopes=('',)):
    """a.py and a database holding its records of `scopes`, closed: (a.py's
    path, its location, its time, the database's path)."""
    a = str(tmp_path / 'a.py')
    _write(a, 'def f(): pass\n')
    A = location.CreateFromName(a)
    ta = os.stat(a).st_mtime
    path = str(tmp_path / 'facts.db')
    db = factbase.CFactBase(path, poll_interval_ms=0)
    assert db.SaveDataForFile(A, [tup(A, scope) for scope in scopes], ':p', ta)
    db.destroy()
    return a, A, ta, path


def test_a_later_session_keeps_what_the_next_stored_again(tmp_path):
    """Once forgotten, a file's data stored anew (with the identity the file
    has now) is kept by the sessions after."""
    a, A, ta, path = _stored_file(tmp_path)
    _edited_times_set_back(a, None)
    scopes = []
    for session in range(3):
        db = factbase.CFactBase(path, poll_interval_ms=0)
        try:
            scopes.append(db.ReadScopeNames(A, ':p', ta))
            if session == 0:
                assert db.SaveDataForFile(A, [tup(A, 'g|0|')], ':p', ta)
        finally:
            db.destroy()
    assert scopes == [[], ['g|0|'], ['g|0|']]


def test_a_database_another_connection_writes_forgets_at_a_later_poll(tmp_path):
    """Opened while another connection holds the write lock, the database
    forgets the file at the first poll after the lock is gone; until then
    the other connection's data is left as it is."""
    import sqlite3
    a, A, ta, path = _stored_file(tmp_path)
    _edited_times_set_back(a, None)
    holder = sqlite3.connect(path, isolation_level=None)
    holder.execute('BEGIN IMMEDIATE')
    db = factbase.CFactBase(path, poll_interval_ms=0)
    try:
        assert db.ReadScopeNames(A, ':p', ta) == ['']
        db._CB_Poll()
        assert db.ReadScopeNames(A, ':p', ta) == ['']
        holder.execute('COMMIT')
        db._CB_Poll()
        assert db.ReadScopeNames(A, ':p', ta) == [] and db.GetScansDone({A: ta}) == {}
    finally:
        db.destroy()
        holder.close()


def test_a_database_of_the_layout_before_file_identities_keeps_its_data(tmp_path):
    """A database written before the files' identities were kept is not made
    anew: its data stays, and a file changed in place after it was opened
    once is forgotten as in any other database."""
    import sqlite3
    a, A, ta, path = _stored_file(tmp_path, ('', 'f|0|'))
    old = sqlite3.connect(path, isolation_level=None)
    old.execute('DROP TABLE file_ids')
    old.close()
    scopes = []
    for session in range(2):
        db = factbase.CFactBase(path, poll_interval_ms=0)
        try:
            scopes.append(sorted(db.ReadScopeNames(A, ':p', ta)))
        finally:
            db.destroy()
        if session == 0:
            _edited_times_set_back(a, None)
    assert scopes == [['', 'f|0|'], []]


def test_records_other_scans_stored_into_a_file_gone_from_the_disk_are_forgotten(tmp_path):
    """m.py's derived scan stored a record into a.py, which is then deleted
    (moved into a package, say): the next session keeps a.py's own data,
    forgets that record, and takes the derived scan off m.py's scans done,
    announcing it, so that the scan stores its records where the module
    is now."""
    from screenkit import widgetglue
    a, m = (str(tmp_path / n) for n in ('a.py', 'm.py'))
    _write(a, 'def f(): pass\n')
    _write(m, 'import a\n')
    A, M = location.CreateFromName(a), location.CreateFromName(m)
    ta, tm = os.stat(a).st_mtime, os.stat(m).st_mtime
    path = str(tmp_path / 'facts.db')
    db = factbase.CFactBase(path, poll_interval_ms=0)
    assert db.SaveDataForFile(A, [tup(A, ''), tup(A, 'f|0|'), tup(A, '', ':d', sloc=M)], ':d,:p', ta)
    assert db.SaveDataForFile(M, [tup(M, '')], ':d,:p', tm)
    db.destroy()
    os.remove(a)
    widgetglue.clear()
    heard = []
    db = factbase.CFactBase(path, poll_interval_ms=0)
    try:
        db.connect('scans-undone', lambda d, undone: heard.append(undone))
        widgetglue.pump()
        assert heard == [{M: (tm, frozenset([':d']))}]
        assert db.GetScansDone({A: ta, M: tm}) == {A: ':d,:p', M: ':p'}
        assert sorted((t[1], t[2]) for t in db.ReadScopeDataRecords(A, [':p', ':d'], ['*'], ta)) == [
            ('', ':p'), ('f|0|', ':p')]
        assert db.SaveDataForFile(M, [tup(M, '')], ':d,:p', tm)
    finally:
        db.destroy()
    # Nothing more to forget for the session after.
    db = factbase.CFactBase(path, poll_interval_ms=0)
    try:
        widgetglue.pump()
        assert db.GetScansDone({M: tm}) == {M: ':d,:p'}
    finally:
        db.destroy()
        widgetglue.clear()
