"""A file whose stored rows cannot be read back counts as not stored: the
read answers as for a file without data, everything held for the file is
deleted, the file is announced as changed, and other files keep their data."""

import os
import sqlite3
import subprocess
import sys

import pytest

from tervan import factbase
from vornbase import location


@pytest.fixture
def L(tmp_path):
    return location.CreateFromName(str(tmp_path / 'damaged.py'))


@pytest.fixture
def M(tmp_path):
    return location.CreateFromName(str(tmp_path / 'intact.py'))


def tup(loc, scope, seen=None, cls=b'', imp=b''):
    return (loc, scope, ':p', loc, scope, seen, cls, imp, b'd', -1)


def _rows(loc, other):
    return [tup(loc, '', seen={(loc, 'C'): 5.0, (other, ''): 4.0}, imp=b':pos'), tup(loc, 'C', cls=b':cC(object)')]


# (table, column, value put into the damaged file's rows, the read that
# meets the damage first)
kDamages = [
    ('records', 'scopes_seen', "CAST(x'5b5b22ff' AS TEXT)", 'records'),      # not UTF-8
    ('records', 'scopes_seen', "'[[1, 2]]'", 'records'),                     # not the JSON written
    ('records', 'scopes_seen', "'[[\"\", \"a\", false, 5.0]]'", 'records'),  # no location
    ('records', 'scopes_seen', "'[[\"file:/x\", \"a\", false, \"t\"]]'", 'records'),  # a time that is no number
    ('records', 'scopes_seen', "'[[\"file:/x\", \"a\", false, null]]'", 'records'),
    ('records', 'scopes_seen',                                                        # more digits than int() takes
     "'[[\"file:/x\", \"a\", false, ' || replace(hex(zeroblob(2500)), '0', '1') || ']]'", 'records'),
    ('records', 'scanned_scope_key', "x'3d43'", 'records'),                   # a key that is no text
    ('records', 'data', "'text'", 'records'),                                # not a blob
    ('records', 'import_ibytes', "x'3a706f7300'", 'imports'),                # a NUL byte
    ('records', 'class_ibytes', "42", 'classes'),
    ('records', 'for_scope', "CAST(x'43ff' AS TEXT)", 'names'),
    ('files', 'scans_done', "CAST(x'3a70ff' AS TEXT)", 'scans'),
    ('files', 'scans_done', "x'3a70'", 'scans'),
]

kReads = {
    'records': lambda db, loc: db.ReadScopeDataRecords(loc, [':p'], ['*'], 5.0),
    'names': lambda db, loc: db.ReadScopeNames(loc, ':p', 5.0),
    'scans': lambda db, loc: db.GetScansDone({loc: 5.0}).get(loc),
    'imports': lambda db, loc: db.GetAllImports([loc], ':p'),
    'classes': lambda db, loc: db.GetAllClasses([loc], ':p'),
}


@pytest.mark.parametrize('native', [True, False], ids=['native', 'python'])
@pytest.mark.parametrize('table, column, value, read', kDamages)
def test_a_damaged_file_counts_as_not_stored(tmp_path, L, M, native, table, column, value, read):
    from screenkit import widgetglue
    db = factbase.CFactBase(str(tmp_path / 'facts.db'), poll_interval_ms=0)
    if not native:
        db._fRowReader = None
    announced = []
    db.connect('external-db-contents-changed', lambda d, locs: announced.append(locs))
    try:
        assert db.SaveDataForFile(L, _rows(L, M), ':p', 5.0)
        assert db.SaveDataForFile(M, _rows(M, L), ':p', 5.0)
        intact = {name: fn(db, M) for name, fn in kReads.items()}
        db._fConn.execute('UPDATE %s SET %s = %s WHERE url = ?' % (table, column, value), (L.fUrl,))
        # The read that meets the damage answers as for a file without data
        # and forgets the file; the other reads then find nothing either.
        assert not kReads[read](db, L)
        for name, fn in kReads.items():
            assert not fn(db, L), name
            assert fn(db, M) == intact[name], name
        conn = sqlite3.connect(db.fPath)
        try:
            assert conn.execute('SELECT count(*) FROM records WHERE url = ?', (L.fUrl,)).fetchone() == (0,)
            assert conn.execute('SELECT count(*) FROM files WHERE url = ?', (L.fUrl,)).fetchone() == (0,)
            assert len(conn.execute('SELECT * FROM records').fetchall()) == 2
        finally:
            conn.close()
        assert announced == []
        assert widgetglue.run_until(lambda: announced, timeout=5.0)
        assert announced == [{L}]
        # Scanned again, the file is stored as before.
        assert db.SaveDataForFile(L, _rows(L, M), ':p', 5.0)
        assert len(kReads['records'](db, L)) == 2 and kReads['scans'](db, L) == ':p'
    finally:
        db.destroy()
        widgetglue.clear()


@pytest.mark.parametrize('native', [True, False], ids=['native', 'python'])
def test_a_damaged_file_takes_the_scans_that_stored_into_it_off_their_files(tmp_path, L, M, native):
    """M's derived scan stored a record among the damaged file's rows: that
    scan is no longer done for M, and stays so for the session (whose
    scans-done text of M still names it), as the damaged file is scanned
    again by the next session only, where M's scan then runs after it."""
    from screenkit import widgetglue
    db = factbase.CFactBase(str(tmp_path / 'facts.db'), poll_interval_ms=0)
    if not native:
        db._fRowReader = None
    heard = []
    db.connect('scans-undone', lambda d, undone: heard.append(undone))
    try:
        assert db.SaveDataForFile(M, _rows(M, L), ':d,:p', 5.0)
        assert db.SaveDataForFile(L, _rows(L, M) + [(L, 'C', ':d', M, 'use', None, b'', b'', b'x', -1)], ':p', 5.0)
        db._fConn.execute("UPDATE records SET data = 'text' WHERE url = ?", (L.fUrl,))
        assert not kReads['records'](db, L)
        assert kReads['scans'](db, M) == ':p'
        assert db.SaveDataForFile(M, _rows(M, L), ':d,:p', 5.0)
        widgetglue.run_for(0.1)
        assert kReads['scans'](db, M) == ':p' and heard == []
    finally:
        db.destroy()
        widgetglue.clear()


def test_a_damaged_file_is_announced_again_when_a_handler_raised(tmp_path, L, M):
    """The announcement of a damaged file meets a handler that raises: the
    file is announced again with the next poll, so it is scanned again."""
    from screenkit import widgetglue
    db = factbase.CFactBase(str(tmp_path / 'facts.db'), poll_interval_ms=10)
    announced, reported = [], []

    def handler(d, locs):
        announced.append(set(locs))
        if len(announced) == 1:
            raise RuntimeError('listener failed')
    db.connect('external-db-contents-changed', handler)
    old = widgetglue.set_exception_reporter(lambda *exc: reported.append(exc[1]))
    try:
        assert db.SaveDataForFile(L, _rows(L, M), ':p', 5.0)
        db._fConn.execute("UPDATE records SET data = 'text' WHERE url = ?", (L.fUrl,))
        assert not kReads['records'](db, L)
        assert widgetglue.run_until(lambda: len(announced) >= 2, timeout=5.0)
        assert announced[:2] == [{L}, {L}] and [type(e) for e in reported] == [RuntimeError]
        widgetglue.run_for(0.1)
        assert len(announced) == 2
    finally:
        widgetglue.set_exception_reporter(old)
        db.destroy()
        widgetglue.clear()


def test_a_failing_connection_is_no_damage(tmp_path, L):
    """Errors that tell of the connection, not of a row, still propagate and
    delete nothing."""
    db = factbase.CFactBase(str(tmp_path / 'facts.db'), poll_interval_ms=0)
    try:
        assert db.SaveDataForFile(L, _rows(L, L), ':p', 5.0)
        db._fConn.execute('ALTER TABLE records RENAME TO old_records')
        for name in ('records', 'names', 'imports'):
            with pytest.raises(sqlite3.OperationalError, match='no such table'):
                kReads[name](db, L)
        db._fConn.execute('ALTER TABLE old_records RENAME TO records')
        assert len(kReads['records'](db, L)) == 2
    finally:
        db.destroy()


def _damage_file(path, how):
    if how == 'schema':
        # A schema row of no UTF-8 (SQLite's error then quotes it).
        conn = sqlite3.connect(path, isolation_level=None)
        conn.execute('PRAGMA writable_schema=ON')
        conn.execute("UPDATE sqlite_master SET name = CAST(x'c1c2' AS TEXT), sql = 'CREATE TABLE ' || "
                     "CAST(x'c1' AS TEXT) WHERE name = 'files'")
        conn.close()
        return
    with open(path, 'r+b') as f:
        if how == 'truncated':
            f.truncate(os.path.getsize(path) // 3)
        else:
            f.write(b'this is no database file at all')


@pytest.mark.parametrize('how', ['truncated', 'garbage', 'schema'])
def test_a_database_file_that_cannot_be_read_is_made_anew(tmp_path, L, how):
    path = str(tmp_path / 'facts.db')
    db = factbase.CFactBase(path, poll_interval_ms=0)
    rows = [tup(L, 'S%d' % i, imp=b':pos' * 50) for i in range(400)]
    assert db.SaveDataForFile(L, rows, ':p', 5.0)
    db.destroy()
    conn = sqlite3.connect(path)
    conn.execute('PRAGMA wal_checkpoint(TRUNCATE)')
    conn.close()
    _damage_file(path, how)
    with open(path, 'rb') as f:
        damaged = f.read()
    db = factbase.CFactBase(path, poll_interval_ms=0)
    try:
        with open(path + '.damaged', 'rb') as f:
            assert f.read() == damaged
        assert db.ReadScopeNames(L, ':p', 5.0) == [] and db.GetScansDone({L: 5.0}) == {}
        assert db.SaveDataForFile(L, rows[:2], ':p', 5.0)
        assert len(db.ReadScopeDataRecords(L, [':p'], ['*'], 5.0)) == 2
    finally:
        db.destroy()


@pytest.mark.parametrize('made_anew', [True, False])
def test_a_session_opening_a_damaged_file_another_moved_aside_uses_the_file_now_there(tmp_path, L, monkeypatch, made_anew):
    """Two sessions open one damaged file at once: the one whose read of it
    fails after the other moved it aside uses the new file, with what the
    other stored there (or makes it, when the other has not yet); the
    damaged file stays in .damaged."""
    path = str(tmp_path / 'facts.db')
    with open(path, 'wb') as f:
        f.write(b'this is no database file at all' * 200)
    opened = factbase._OpenFile
    first = [True]

    def open_then_made_anew(*args, **kwargs):
        conn = opened(*args, **kwargs)
        if first[0]:
            # The other session, once this one has opened the damaged file.
            first[0] = False
            if made_anew:
                other = factbase.CFactBase(path, poll_interval_ms=0)
                assert other.SaveDataForFile(L, [tup(L, 'Theirs')], ':p', 5.0)
                other.destroy()
            else:
                os.replace(path, path + '.damaged')
        return conn

    monkeypatch.setattr(factbase, '_OpenFile', open_then_made_anew)
    db = factbase.CFactBase(path, poll_interval_ms=0)
    try:
        assert not db.fInMemory and db.ReadScopeNames(L, ':p', 5.0) == (['Theirs'] if made_anew else [])
        assert db.SaveDataForFile(L, [tup(L, 'Mine')], ':p', 5.0)
    finally:
        db.destroy()
    with open(path + '.damaged', 'rb') as f:
        assert f.read() == b'this is no database file at all' * 200


@pytest.mark.parametrize('sql', [
    'DROP TABLE records',
    'ALTER TABLE records RENAME TO kept; CREATE TABLE records (url TEXT, for_scope TEXT, data BLOB)',
    'ALTER TABLE files ADD COLUMN extra',
])
def test_tables_of_another_layout_are_made_anew(tmp_path, L, sql):
    path = str(tmp_path / 'facts.db')
    db = factbase.CFactBase(path, poll_interval_ms=0)
    assert db.SaveDataForFile(L, _rows(L, L), ':p', 5.0)
    db.destroy()
    conn = sqlite3.connect(path)
    conn.executescript(sql)
    conn.close()
    db = factbase.CFactBase(path, poll_interval_ms=0)
    try:
        # No scans done are claimed for records that are gone, and every
        # read works on the tables made anew.
        assert db.GetScansDone({L: 5.0}) == {} and db.ReadScopeNames(L, ':p', 5.0) == []
        assert db.ReadScopeDataRecords(L, [':p'], ['*'], 5.0) == [] and db.GetAllImports([L], ':p') == []
        assert db.SaveDataForFile(L, _rows(L, L), ':p', 5.0)
        assert len(db.ReadScopeDataRecords(L, [':p'], ['*'], 5.0)) == 2
    finally:
        db.destroy()
    # A database of the layout written here is opened as it is.
    db = factbase.CFactBase(path, poll_interval_ms=0)
    try:
        assert len(db.ReadScopeDataRecords(L, [':p'], ['*'], 5.0)) == 2
    finally:
        db.destroy()


def _damage_pages(path, L, M):
    """A database of two files whose middle third is overwritten."""
    db = factbase.CFactBase(path, poll_interval_ms=0)
    for loc in (L, M):
        assert db.SaveDataForFile(loc, [tup(loc, 'S%03d' % i, imp=b':pos' * 400) for i in range(300)], ':p', 5.0)
    db.destroy()
    conn = sqlite3.connect(path)
    conn.execute('PRAGMA wal_checkpoint(TRUNCATE)')
    conn.close()
    size = os.path.getsize(path)
    with open(path, 'r+b') as f:
        f.seek(size // 3)
        f.write(b'\xa5' * (size // 3))


def test_damaged_pages_found_by_a_read(tmp_path, L, M):
    """A read that meets damaged pages answers as for a file without data
    (no read raises), and the next open makes the database anew."""
    path = str(tmp_path / 'facts.db')
    _damage_pages(path, L, M)
    db = factbase.CFactBase(path, poll_interval_ms=0)
    try:
        got = [len(kReads['records'](db, loc)) for loc in (L, M)]
        assert 0 in got
        for name, fn in kReads.items():
            for loc in (L, M):
                fn(db, loc)
        assert os.path.exists(path + '.remake')
    finally:
        db.destroy()
    # Not while the process that found the damage runs (its helper
    # processes open the same file) ...
    db = factbase.CFactBase(path, poll_interval_ms=0)
    db.destroy()
    assert not os.path.exists(path + '.damaged')
    # ... but once it has ended.
    ended = subprocess.Popen([sys.executable, '-c', 'pass'])
    ended.wait()
    with open(path + '.remake', 'w') as f:
        f.write('%d\n' % ended.pid)
    db = factbase.CFactBase(path, poll_interval_ms=0)
    try:
        assert os.path.exists(path + '.damaged') and not os.path.exists(path + '.remake')
        assert db.ReadScopeNames(L, ':p', 5.0) == [] and db.ReadScopeNames(M, ':p', 5.0) == []
        assert db.SaveDataForFile(L, [tup(L, '')], ':p', 5.0) and db.GetScansDone({L: 5.0}) == {L: ':p'}
    finally:
        db.destroy()


@pytest.mark.parametrize('in_callback', [False, True], ids=['alone', 'in a callback'])
def test_damaged_pages_found_by_a_write(tmp_path, L, M, logged_texts, in_callback):
    """A write that meets damaged pages (a file cut short or overwritten
    under the session) raises nothing, out of a main-loop callback or its
    commit either: the session goes on in memory, where the write is done
    and read back, says so once, and the next open makes the file anew."""
    from screenkit import widgetglue
    path = str(tmp_path / 'facts.db')
    _damage_pages(path, L, M)
    reported = []
    old = widgetglue.set_exception_reporter(lambda *exc: reported.append(exc[1]))
    db = factbase.CFactBase(path, poll_interval_ms=0)
    try:
        done = []
        for loc in (L, M):
            # New times: the stored records of each file go first.
            save = lambda loc=loc: done.append(db.SaveDataForFile(loc, [tup(loc, 'New')], ':p', 6.0))
            if in_callback:
                widgetglue.idle_add(save)
                widgetglue.pump()
            else:
                save()
        assert done == [True, True] and reported == []
        assert [db.ReadScopeNames(loc, ':p', 6.0) for loc in (L, M)] == [['New'], ['New']]
        with open(path + '.remake') as f:
            assert int(f.read()) == os.getpid()
    finally:
        db.destroy()
        widgetglue.set_exception_reporter(old)
        widgetglue.clear()
    said = logged_texts(path)
    assert len(said) == 1 and 'damaged pages' in said[0] and 'in memory' in said[0], said


def test_damaged_pages_found_by_a_helper_process(tmp_path, L, M):
    """Damaged pages met by a process that works for this session (a helper
    process, gone since) leave the file alone while this session runs."""
    path = str(tmp_path / 'facts.db')
    _damage_pages(path, L, M)
    script = (
        'import sys\n'
        'from tervan import factbase\n'
        'from vornbase import location\n'
        'db = factbase.CFactBase(sys.argv[1], poll_interval_ms=0, session_pid=int(sys.argv[2]))\n'
        'for name in sys.argv[3:]:\n'
        '    db.ReadScopeDataRecords(location.CreateFromName(name), [":p"], ["*"], 5.0)\n'
        'db.destroy()\n')
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    subprocess.run([sys.executable, '-c', script, path, str(os.getpid()), str(tmp_path / "damaged.py"), str(tmp_path / "intact.py")], env=env,
                   check=True, timeout=60)
    with open(path + '.remake') as f:
        assert int(f.read()) == os.getpid()
    db = factbase.CFactBase(path, poll_interval_ms=0)
    db.destroy()
    assert not os.path.exists(path + '.damaged')


def test_a_damaged_file_met_while_another_connection_writes(tmp_path, L):
    db = factbase.CFactBase(str(tmp_path / 'facts.db'), poll_interval_ms=0)
    other = sqlite3.connect(db.fPath, isolation_level=None)
    try:
        assert db.SaveDataForFile(L, _rows(L, L), ':p', 5.0)
        db._fConn.execute("UPDATE records SET data = 'text' WHERE url = ?", (L.fUrl,))
        other.execute('BEGIN IMMEDIATE')
        # The rows stay while the other connection holds the write lock ...
        assert kReads['records'](db, L) == [] and kReads['names'](db, L) == ['', 'C']
        other.execute('ROLLBACK')
        # ... and go at the next read that meets them.
        assert kReads['records'](db, L) == [] and kReads['names'](db, L) == []
        assert db._fConn.execute('SELECT count(*) FROM records').fetchone() == (0,)
    finally:
        other.close()
        db.destroy()


def test_a_read_only_database_reports_writes_as_not_done(tmp_path, L):
    """Writes to a database file that cannot be written report False (the
    records stay pending) instead of raising, in a main-loop callback too;
    reads go on, and the writes go through once the file can be written."""
    from screenkit import widgetglue
    db = factbase.CFactBase(str(tmp_path / 'facts.db'), poll_interval_ms=0)
    errors = []
    old = widgetglue.set_exception_reporter(lambda t, v, tb: errors.append(v))
    try:
        assert db.SaveDataForFile(L, _rows(L, L), ':p', 5.0)
        db._fConn.execute('PRAGMA query_only = ON')
        assert db.SaveDataForFile(L, [tup(L, 'D')], ':p', 5.0) is False
        assert db.ClearInfoForFiles([L]) is False
        got = []
        widgetglue.idle_add(lambda: got.append(db.SaveDataForFile(L, [tup(L, 'D')], ':p', 5.0)))
        widgetglue.pump()
        assert got == [False] and errors == [] and not db._fConn.in_transaction
        assert kReads['names'](db, L) == ['', 'C']
        db._fConn.execute('PRAGMA query_only = OFF')
        # A callback's writes are tried again once the wait after the
        # failure is over.
        widgetglue.idle_add(lambda: got.append(db.SaveDataForFile(L, [tup(L, 'D')], ':p', 5.0)))
        widgetglue.pump()
        assert got == [False, False]
        db._fRetryAt = 0.0
        assert db.SaveDataForFile(L, [tup(L, 'D')], ':p', 5.0) is True
        assert kReads['names'](db, L) == ['', 'C', 'D']
    finally:
        widgetglue.set_exception_reporter(old)
        db.destroy()
        widgetglue.clear()
