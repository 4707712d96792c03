"""The SQLite analysis database stand-in (tervan.factbase)."""

import os
import sqlite3
import subprocess
import sys
import textwrap
import time

import pytest

import tervan.blockfact as bf
from conftest import PYTREE
from tervan import factbase
from vornbase import location


@pytest.fixture
def L(tmp_path):
    return location.CreateFromName(str(tmp_path / "it's; DROP TABLE records;--.py"))


@pytest.fixture
def db(tmp_path):
    d = factbase.CFactBase(str(tmp_path / 'facts.db'), poll_interval_ms=0)
    yield d
    d.destroy()


def tup(loc, scope, scan=':p', scanned_scope=None, cls=b'', imp=b'', data=b'd', seen=None):
    sscope = scope if scanned_scope is None else scanned_scope
    return (loc, scope, scan, loc if scan else None, sscope if scan else None, seen, cls, imp, data, -1)


def test_save_read_and_times(db, L, tmp_path):
    M = location.CreateFromName(str(tmp_path / 'm.py'))
    seen = {(L, 'A'): 5.0, (M, b'*'): -1.0}
    rows = [tup(L, ''), tup(L, 'A', seen=seen), tup(L, 'A', ':s'), (L, 'B', None, None, None, None, b'', b'', b'm', -1)]
    assert db.SaveDataForFile(L, rows, ':p', 5.0) is True
    got = db.ReadScopeDataRecords(L, [':p', ':s'], ['*'], 5.0)
    assert got == [tup(L, ''), tup(L, 'A', seen=seen), tup(L, 'A', ':s')]
    assert got[1][0] is L and got[1][3] is L  # locations come back through CreateFromUrl
    assert db.ReadScopeDataRecords(L, [None], ['B'], 5.0) == [rows[3]]
    assert db.ReadScopeDataRecords(L, [':p'], ['A'], 5.0) == [tup(L, 'A', seen=seen)]
    assert db.ReadScopeDataRecords(L, [':p'], ['*'], 6.0) == []
    assert sorted(db.ReadScopeNames(L, ':p', 5.0)) == ['', 'A'] and db.ReadScopeNames(L, ':p', 4.0) == []
    assert db.GetScansDone({L: 5.0, M: 5.0}) == {L: ':p'}
    # Upsert by key at the same time; another time replaces the file's data.
    assert db.SaveDataForFile(L, [tup(L, 'A', data=b'new')], ':p', 5.0)
    assert [t[8] for t in db.ReadScopeDataRecords(L, [':p'], ['A'], 5.0)] == [b'new']
    assert len(db.ReadScopeDataRecords(L, [':p', ':s'], ['*'], 5.0)) == 3
    assert db.SaveDataForFile(L, [tup(L, 'C')], '', 7.0)
    assert db.ReadScopeNames(L, ':p', 7.0) == ['C'] and db.GetScansDone({L: 7.0}) == {L: ''}
    assert db.ClearInfoForFiles([L]) is True
    assert db.ReadScopeNames(L, ':p', 7.0) == [] and db.GetScansDone({L: 7.0}) == {}
    assert factbase._DbgGetAllScopeNames(L, 7.0) is None
    # The tables are intact: values only ever reach SQL as parameters.
    con = sqlite3.connect(db.fPath)
    assert {r[0] for r in con.execute("SELECT name FROM sqlite_master WHERE type='table'")} >= {'files', 'records'}
    con.close()


def test_imports_and_classes(db, L):
    rows = [tup(L, '', imp=b':pos;:fsys path'), tup(L, 'C', cls=b':cC(object);:cD'),
            tup(L, 'C', ':p', 'X', cls=b':cZ'), tup(L, 'E', ':s', imp=b':pq')]
    db.SaveDataForFile(L, rows, ':p', 5.0)
    assert db.GetAllImports([L], ':p') == [(L, '', b':pos;:fsys path')]
    assert db.GetAllClasses([L], ':p') == [(L, b':cC(object)'), (L, b':cD')]


def test_locked_write_changes_nothing(db, L):
    blocker = sqlite3.connect(db.fPath, isolation_level=None)
    blocker.execute('BEGIN IMMEDIATE')
    try:
        assert db.SaveDataForFile(L, [tup(L, '')], ':p', 5.0) is False
        assert db.ClearInfoForFiles([L]) is False
        # The native writer's begin fails as the connection's execute does.
        failed = []
        for begin in (lambda: db._fConn.execute('BEGIN IMMEDIATE'), db._fRowWriter.Begin):
            with pytest.raises(sqlite3.OperationalError) as info:
                begin()
            e = info.value
            failed.append((type(e), str(e), e.sqlite_errorcode, e.sqlite_errorname))
        assert failed[0] == failed[1] == (sqlite3.OperationalError, 'database is locked', 5, 'SQLITE_BUSY')
        assert not db._fConn.in_transaction
    finally:
        blocker.execute('ROLLBACK')
        blocker.close()
    assert db.ReadScopeNames(L, ':p', 5.0) == []
    assert db.SaveDataForFile(L, [tup(L, '')], ':p', 5.0) is True


CHILD = textwrap.dedent('''
    import sys, ast, glob
    sys.path.insert(0, sys.argv[3])
    import tervan.blockfact as bf
    from tervan import factbase
    from vornbase import location
    from test_blockfact_stdlib import names_of, stdlib_modules
    db = factbase.CFactBase(sys.argv[1], poll_interval_ms=0)
    ser = bf.CBlockFactSerializer()
    mode = sys.argv[2]
    count = 0
    for path, text, tree in stdlib_modules():
        loc = location.CreateFromName(path)
        key = bf.BlockFactKey(loc, '', ':p', loc, '')
        r = bf.CBlockFact(key, b'', 2.0, False)
        r.type_equivs = names_of(tree, text)
        data = ser.WriteBlockFact(r)
        if mode == 'write':
            assert db.SaveDataForFile(loc, [ser._CreateDatabaseRecord(key, None, b'', b'', data)], ':p', 2.0)
        else:
            got = db.ReadScopeDataRecords(loc, [':p'], ['*'], 2.0)
            rec = ser.SerializedRecordForDatabaseTuple(got[0], 2.0)
            assert rec.key == key and rec.serialized_data == data, path
        count += 1
    print(count)
''')


def test_records_shared_between_processes(tmp_path):
    path = str(tmp_path / 'shared.db')
    here = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), 'blockfact')
    env = dict(os.environ, PYTHONPATH=PYTREE + os.pathsep + here)
    first = factbase.CFactBase(path, poll_interval_ms=0)
    seen = []
    first.connect('external-db-contents-changed', lambda d, locs: seen.append(locs))
    try:
        w = subprocess.run([sys.executable, '-c', CHILD, path, 'write', here], capture_output=True, text=True,
                           env=env, timeout=120)
        assert w.returncode == 0, w.stderr
        r = subprocess.run([sys.executable, '-c', CHILD, path, 'read', here], capture_output=True, text=True,
                           env=env, timeout=120)
        assert r.returncode == 0 and r.stdout == w.stdout, r.stderr
        announced = first.Poll()
        assert len(seen) == 1 and seen[0] == announced and len(announced) == int(w.stdout)
        assert first.Poll() == set() and len(seen) == 1
        # Own writes are not announced.
        loc = next(iter(announced))
        first.SaveDataForFile(loc, [], ':p', 3.0)
        assert first.Poll() == set()
    finally:
        first.destroy()


def test_poll_announces_changes_made_before_an_own_write(tmp_path, L):
    path = str(tmp_path / 'order.db')
    a = factbase.CFactBase(path, poll_interval_ms=0)
    b = factbase.CFactBase(path, poll_interval_ms=0)
    M = location.CreateFromName(str(tmp_path / 'm.py'))
    try:
        assert b.SaveDataForFile(M, [tup(M, '')], ':p', 2.0)
        assert a.SaveDataForFile(L, [tup(L, '')], ':p', 2.0)
        assert a.Poll() == {M} and a.Poll() == set()
        assert b.Poll() == {L}
    finally:
        a.destroy()
        b.destroy()


def test_changes_are_trimmed_and_a_session_left_behind_hears_of_every_file(tmp_path, monkeypatch):
    """A session that opens the file keeps the last rows of the changes
    table; a session whose poll mark is among them hears of the files
    changed since, one whose mark fell behind them of every file stored."""
    monkeypatch.setattr(factbase, 'kChangesKept', 8, raising=False)
    path = str(tmp_path / 'changes.db')
    locs = [location.CreateFromName(str(tmp_path / ('m%d.py' % i))) for i in range(20)]
    writer = factbase.CFactBase(path, poll_interval_ms=0)
    behind = factbase.CFactBase(path, poll_interval_ms=0)
    try:
        for L in locs[:15]:
            assert writer.SaveDataForFile(L, [tup(L, '')], ':p', 2.0)
        within = factbase.CFactBase(path, poll_interval_ms=0)
        for L in locs[15:]:
            assert writer.SaveDataForFile(L, [tup(L, '')], ':p', 2.0)
        assert writer.ClearInfoForFiles([locs[0]])
        factbase.CFactBase(path, poll_interval_ms=0).destroy()
        conn = sqlite3.connect(path)
        assert conn.execute('SELECT COUNT(*), MIN(seq), MAX(seq) FROM changes').fetchone() == (8, 14, 21)
        conn.close()
        assert within.Poll() == set(locs[15:] + locs[:1])
        assert behind.Poll() == set(locs) and behind.Poll() == set()
        within.destroy()
    finally:
        writer.destroy()
        behind.destroy()


def test_poll_runs_on_the_main_loop(tmp_path, L):
    from screenkit import widgetglue
    path = str(tmp_path / 'p.db')
    a = factbase.CFactBase(path, poll_interval_ms=10)
    b = factbase.CFactBase(path, poll_interval_ms=0)
    got = []
    a.connect('external-db-contents-changed', lambda d, locs: got.append(locs))
    try:
        b.SaveDataForFile(L, [tup(L, '')], ':p', 5.0)
        assert widgetglue.run_until(lambda: got, timeout=5.0)
        assert got == [{L}]
    finally:
        a.destroy()
        b.destroy()
        widgetglue.clear()


def test_polls_go_on_after_a_handler_raised(tmp_path, L, logged_texts):
    """A handler of the announcement that raises (for a while) ends neither
    the polls nor the announcement: the files it missed come again with the
    next poll, and the failure is logged once for as long as it repeats."""
    from screenkit import widgetglue
    path = str(tmp_path / 'p.db')
    a = factbase.CFactBase(path, poll_interval_ms=10)
    b = factbase.CFactBase(path, poll_interval_ms=0)
    M = location.CreateFromName(str(tmp_path / 'm.py'))
    got, failing = [], [True]

    def handler(d, locs):
        got.append(set(locs))
        if failing[0]:
            raise RuntimeError('listener failed')
    a.connect('external-db-contents-changed', handler)
    try:
        b.SaveDataForFile(L, [tup(L, '')], ':p', 5.0)
        assert widgetglue.run_until(lambda: len(got) >= 3, timeout=5.0)
        assert all(locs == {L} for locs in got)
        failing[0] = False
        b.SaveDataForFile(M, [tup(M, '')], ':p', 5.0)
        assert widgetglue.run_until(lambda: M in got[-1], timeout=5.0)
        assert got[-1] == {L, M}
        n = len(got)
        widgetglue.run_for(0.1)
        assert len(got) == n
        logged = logged_texts('a poll failed')
        assert len(logged) == 1 and 'RuntimeError: listener failed' in logged[0]
    finally:
        a.destroy()
        b.destroy()
        widgetglue.clear()


@pytest.mark.parametrize('native', (True, False))
def test_commits_leave_checkpoints_to_the_background_thread(tmp_path, L, monkeypatch, native):
    # A checkpoint syncs the disk; it must never run inside a commit made on
    # the main loop, only in the database's own thread (the native one, or
    # one of the interpreter in a tree without it).
    if not native:
        monkeypatch.delattr(factbase._factrows, 'CCheckpointer')
    path = tmp_path / 'facts.db'
    d = factbase.CFactBase(str(path), poll_interval_ms=0)
    checkpointer = d._fCheckpointer
    assert isinstance(checkpointer, factbase._CCheckpointer) is not native and checkpointer.IsRunning()
    try:
        base = os.path.getsize(path)
        big = b'x' * (2 << 20)
        for i in range(3):  # past the 1000 pages after which SQLite would checkpoint on commit
            assert d.SaveDataForFile(L, [tup(L, 'S%d' % i, data=big)], ':p', 1.0) is True
        assert os.path.getsize(path) == base
        for i in range(factbase.kCheckpointEvery - 3):
            assert d.SaveDataForFile(L, [tup(L, 'T%d' % i)], ':p', 1.0) is True
        deadline = time.monotonic() + 10
        while os.path.getsize(path) < 3 * len(big) and time.monotonic() < deadline:
            time.sleep(0.02)
        assert os.path.getsize(path) >= 3 * len(big)
        assert len(d.ReadScopeDataRecords(L, [':p'], ['*'], 1.0)) == factbase.kCheckpointEvery
    finally:
        d.destroy()
    assert not checkpointer.IsRunning()


def test_native_checkpointer_arguments_and_ends(tmp_path):
    make = factbase._factrows.CCheckpointer
    path = os.fsencode(str(tmp_path / 'c.db'))
    for args in ((str(tmp_path / 'c.db'), None), (path,), (path, 5), (path + b'\0x', None), (path, None, 5),
                 (path, None, (None, None)), (path, None, (None, None, ('dev', 1))), (path, None, (None, None, (1,)))):
        with pytest.raises((TypeError, ValueError)):
            make(*args)
    with pytest.raises(ValueError):
        make(path, 'no such vfs')
    c = make(path, factbase._factrows.WalVfs())
    c.Request()
    c.Stop()
    c.Stop()
    c.Request()
    assert not c.IsRunning()
    with pytest.raises(RuntimeError):
        c.__init__(path, None)
    # A file that cannot be opened: no thread, no checkpoints, no failure.
    c = make(os.fsencode(str(tmp_path / 'missing' / 'c.db')), None)
    assert not c.IsRunning()
    c.Request()
    c.Stop()
    # Left to the collector while it runs: the thread ends with it.
    c = make(path, None)
    assert c.IsRunning()
    del c
    # A child made by fork has no such thread (nor a usable copy of its lock
    # and connection): there the checkpointer does nothing, as an
    # interpreter thread would not run there either.
    c = make(path, None)
    pid = os.fork()
    if pid == 0:
        try:
            if c.IsRunning():
                os._exit(1)
            c.Request()
            c.Stop()
            del c
            os._exit(0)
        except BaseException:
            os._exit(2)
    assert os.waitpid(pid, 0)[1] == 0
    assert c.IsRunning()
    c.Request()
    c.Stop()


# --- writes made while the main loop dispatches a callback ------------------------

class _FailingCommits(object):
    """The database's connection, with its next `count` commits failing."""

    def __init__(self, conn, count, error='disk I/O error'):
        self.conn, self.count, self.error = conn, count, error

    def execute(self, sql, *args):
        if sql == 'COMMIT' and self.count:
            self.count -= 1
            raise sqlite3.OperationalError(self.error)
        return self.conn.execute(sql, *args)

    def __getattr__(self, name):
        return getattr(self.conn, name)


@pytest.fixture
def reports():
    from screenkit import widgetglue
    widgetglue.clear()
    errors = []
    old = widgetglue.set_exception_reporter(lambda t, v, tb: errors.append(v))
    yield errors
    widgetglue.set_exception_reporter(old)
    widgetglue.clear()


def test_writes_of_one_callback_share_one_transaction(db, L, tmp_path, reports):
    from screenkit import widgetglue
    M = location.CreateFromName(str(tmp_path / 'm.py'))
    other = factbase.CFactBase(db.fPath, poll_interval_ms=0)
    inside = []

    def callback():
        assert db.SaveDataForFile(L, [tup(L, ''), tup(L, 'A')], ':p', 5.0) is True
        # A value SQLite cannot store fails that one write only.
        with pytest.raises(sqlite3.Error):
            db.SaveDataForFile(M, [tup(M, ''), tup(M, ['not', 'a', 'scope'], scanned_scope='X')], ':p', 6.0)
        # Nothing of it stays (it had stored the file's time), the earlier write does.
        assert db.GetScansDone({M: 6.0}) == {} and db.GetScansDone({L: 5.0}) == {L: ':p'}
        assert db.ClearInfoForFiles([M]) is True
        assert db.SaveDataForFile(M, [tup(M, 'B')], ':p', 7.0) is True
        # Own reads see the writes, other connections nothing yet.
        inside.append((sorted(db.ReadScopeNames(L, ':p', 5.0)), other.ReadScopeNames(L, ':p', 5.0)))

    try:
        commits = db._fCommitsSinceCheckpoint
        widgetglue.idle_add(callback)
        widgetglue.pump()
        assert reports == []
        assert inside == [(['', 'A'], [])]
        assert db._fCommitsSinceCheckpoint == commits + 1
        assert sorted(other.ReadScopeNames(L, ':p', 5.0)) == ['', 'A']
        assert other.ReadScopeNames(M, ':p', 7.0) == ['B'] and other.ReadScopeNames(M, ':p', 6.0) == []
        # Outside a dispatch a write is committed at once.
        assert db.SaveDataForFile(L, [tup(L, 'C')], ':p', 5.0) is True
        assert sorted(other.ReadScopeNames(L, ':p', 5.0)) == ['', 'A', 'C']
    finally:
        other.destroy()


def test_a_failed_commit_keeps_the_callbacks_writes(db, L, tmp_path, reports):
    """A commit that fails for a write error of the file is no error of the
    main loop: the callback's writes stay pending, later writes are reported
    as not done for a while (one log line), and the first write after that
    writes the pending ones first."""
    from screenkit import widgetglue
    from vornbase import dlog
    M = location.CreateFromName(str(tmp_path / 'm.py'))
    real = db._fConn
    db._fConn = _FailingCommits(real, 1)
    dlog.ClearRecentRecords()
    widgetglue.idle_add(lambda: db.SaveDataForFile(L, [tup(L, 'A')], ':p', 5.0) and None)
    widgetglue.pump()
    assert reports == []
    assert not real.in_transaction and db.ReadScopeNames(L, ':p', 5.0) == []
    held = []
    widgetglue.idle_add(lambda: held.append(db.SaveDataForFile(M, [tup(M, 'B')], ':p', 6.0)))
    widgetglue.pump()
    assert held == [False]
    db._fRetryAt = 0.0   # the wait is over
    # The next write, in a callback or not, writes them again first.
    assert db.SaveDataForFile(M, [tup(M, 'B')], ':p', 6.0) is True
    assert db.ReadScopeNames(L, ':p', 5.0) == ['A'] and db.ReadScopeNames(M, ':p', 6.0) == ['B']
    logged = [t for k, t in dlog.GetRecentRecords() if db.fPath in t]
    assert len(logged) == 2 and 'cannot be written (disk I/O error)' in logged[0] and 'again' in logged[1]
    # Failing outside a dispatch: the write is not done, nothing is kept.
    db._fConn = _FailingCommits(real, 1)
    assert db.SaveDataForFile(M, [tup(M, 'C')], ':p', 6.0) is False
    assert db.ReadScopeNames(M, ':p', 6.0) == ['B'] and db._fPending == []
    # Another failure of a commit still reaches the caller.
    db._fRetryAt = 0.0
    db._fConn = _FailingCommits(real, 1, 'some other failure')
    with pytest.raises(sqlite3.OperationalError):
        db.SaveDataForFile(M, [tup(M, 'C')], ':p', 6.0)
    db._fConn = real


class _FailingWrite(object):
    """The database's connection, its next write of a file failing as a full
    disk may: the failure ends the whole transaction."""

    def __init__(self, conn):
        self.conn, self.armed = conn, True

    def execute(self, sql, *args):
        if sql.startswith('INSERT INTO files') and self.armed:
            self.armed = False
            self.conn.execute('ROLLBACK')
            raise sqlite3.OperationalError('database or disk is full')
        return self.conn.execute(sql, *args)

    def __getattr__(self, name):
        return getattr(self.conn, name)


def test_a_write_failure_that_ends_the_callbacks_transaction(db, L, tmp_path, reports):
    from screenkit import widgetglue
    M = location.CreateFromName(str(tmp_path / 'm.py'))
    real = db._fConn
    got = []

    def callback():
        got.append(db.SaveDataForFile(L, [tup(L, 'A')], ':p', 5.0))
        db._fConn = _FailingWrite(real)
        got.append(db.SaveDataForFile(M, [tup(M, 'B')], ':p', 6.0))
        got.append(db.SaveDataForFile(M, [tup(M, 'B')], ':p', 6.0))

    widgetglue.idle_add(callback)
    widgetglue.pump()
    db._fConn = real
    assert reports == [] and got == [True, False, False] and not real.in_transaction
    db._fRetryAt = 0.0
    assert db.SaveDataForFile(M, [tup(M, 'B')], ':p', 6.0) is True
    assert db.ReadScopeNames(L, ':p', 5.0) == ['A'] and db.ReadScopeNames(M, ':p', 6.0) == ['B']


def test_destroy_inside_a_callback_commits(tmp_path, L, reports):
    from screenkit import widgetglue
    path = str(tmp_path / 'facts.db')
    db = factbase.CFactBase(path, poll_interval_ms=0)

    def callback():
        db.SaveDataForFile(L, [tup(L, 'A')], ':p', 5.0)
        db.destroy()

    widgetglue.idle_add(callback)
    widgetglue.pump()
    assert reports == []
    check = factbase.CFactBase(path, poll_interval_ms=0)
    try:
        assert check.ReadScopeNames(L, ':p', 5.0) == ['A']
    finally:
        check.destroy()


def test_a_locked_database_in_a_callback(db, L, reports):
    from screenkit import widgetglue
    blocker = sqlite3.connect(db.fPath, isolation_level=None)
    blocker.execute('BEGIN IMMEDIATE')
    got = []
    widgetglue.idle_add(lambda: got.append(db.SaveDataForFile(L, [tup(L, '')], ':p', 5.0)))
    try:
        widgetglue.pump()
    finally:
        blocker.execute('ROLLBACK')
        blocker.close()
    assert got == [False] and reports == [] and not db._fConn.in_transaction


def test_stored_columns_are_those_of_plain_encoding(db, L, tmp_path):
    # Every column as stored: keys as '=' + text, scopes seen as json.dumps
    # of [url, scope, is bytes, time] lists, blobs as blobs (an empty one
    # too), None as NULL; many records of one file (several multi-row
    # statements) and one record saved twice (the later one stays).
    import json
    M = location.CreateFromName(str(tmp_path / 'other \u00e9.py'))
    seen = {(L, 'A'): 5.0, (M, 'caf\u00e9.x'): 1745849508.25, (M, b'b\xffx'): 5, (L, 'z'): -0.0,
            (L, 'n'): float('nan'), (M, 'i'): float('inf'), (M, '"q\\'): 0.0, (L, ''): True,
            (L, 'Outer|0|.inner_%s"%s\\\x01\x7f%s' % ('a' * 9, 'x' * 17, 'y' * 33)): 2.5}
    rows = [tup(L, 'S%d' % i, cls=b':cS' if i % 3 == 0 else b'', imp=bytearray(b':p os') if i % 5 == 0 else b'',
                data=b'\x81' * (i % 4), seen=seen if i % 2 else None) for i in range(350)]
    rows.append((L, 'X', None, None, None, {}, None, memoryview(b'm'), b'x', -1))
    rows.append(tup(L, 'S7', data=b'again'))
    assert db.SaveDataForFile(L, rows, ':p', 5.0) is True
    plain = json.dumps([[loc.fUrl, s.decode('utf-8', 'surrogateescape') if isinstance(s, bytes) else s,
                         isinstance(s, bytes), float(t)] for (loc, s), t in seen.items()])
    got = {r[0]: r[1:] for r in db._fConn.execute(
        'SELECT for_scope, scan_key, scanned_url_key, scanned_scope_key, scopes_seen, class_ibytes, '
        'import_ibytes, data FROM records')}
    assert len(got) == 351
    for i in range(350):
        data = b'again' if i == 7 else b'\x81' * (i % 4)
        want = (':p' and '=:p', '=' + L.fUrl, '=S%d' % i, plain if i % 2 and i != 7 else None,
                b':cS' if i % 3 == 0 and i != 7 else b'', b':p os' if i % 5 == 0 and i != 7 else b'', data)
        assert got['S%d' % i] == want, i
    assert got['X'] == ('', '', '', '[]', None, b'm', b'x')
    types = db._fConn.execute("SELECT DISTINCT typeof(class_ibytes), typeof(data) FROM records "
                              "WHERE for_scope != 'X'").fetchall()
    assert types == [('blob', 'blob')]


# --- the native row writer ------------------------------------------------------

def _rows_of(path):
    con = sqlite3.connect(path)
    try:
        cols = 'url, for_scope, scan_key, scanned_url_key, scanned_scope_key, scopes_seen, class_ibytes, ' \
               'import_ibytes, data'
        rows = con.execute('SELECT rowid, %s, %s FROM records ORDER BY rowid'
                           % (cols, ', '.join('typeof(%s)' % c for c in cols.split(', ')))).fetchall()
        return rows, con.execute('SELECT url, mtime, scans_done FROM files ORDER BY url').fetchall()
    finally:
        con.close()


def _save_cases(L, M):
    odd = {(L, 'A'): 5.0, (M, 'caf\u00e9\U0001F600\x01"\\\n\t\x7f'): 1745849508.25, (M, b'b\xffx'): 5,
           (L, 'z'): -0.0, (L, 'n'): float('nan'), (M, 'i'): float('-inf'), (L, ''): True, (M, 'big'): 2 ** 60}
    return [
        # (scans done, mtime, records) saves in order, into one database
        [(':p', 5.0, [tup(L, ''), tup(L, 'A', seen=odd), tup(L, 'A', ':s'),
                      (L, 'B', None, None, None, None, b'', b'', b'm', -1)])],
        # blobs of every kind, other-file scanned locations, an empty seen
        [(None, 2.0, [(L, 'X', ':p', M, 'Y', {}, None, memoryview(b'mv'), bytearray(b'ba'), -1),
                      (L, 'X', ':p', M, None, None, b'', b'c', b'\x00\xff', -1),
                      (L, '\u00e9', ':d', L, '\u00e9', {(M, 'q'): 3.5}, b'k', b'', b'', -1)])],
        # the same key twice in one save and again later; another time clears the file
        [('', 1.0, [tup(L, 'K', data=b'1'), tup(L, 'J'), tup(L, 'K', data=b'2')]),
         (':p', 1.0, [tup(L, 'J', data=b'3')]),
         (':p', 4.0, [tup(L, 'N')]),
         (':p;:d', 4.0, [])],
        # many records
        [(':p', 9.0, [tup(L, 'S%d' % i, seen={(L, 'S%d' % (i - 1)): 9.0} if i % 2 else None,
                          cls=b':cS' if i % 3 == 0 else b'') for i in range(300)])],
        # keys stored already, and keys twice, at the start, middle and end of statements of many rows
        [(':p', 3.0, [tup(L, 'R%d' % i) for i in range(0, 400, 3)]),
         (':p', 3.0, [tup(L, 'R%d' % i, data=b'%d' % i) for i in range(400)] +
          [tup(L, 'R%d' % i, data=b'again') for i in (0, 7, 399)] +
          [tup(L, 'R%d' % i, data=b'x') for i in range(150, 170)] + [tup(L, 'T')])],
    ]


@pytest.mark.parametrize('case', range(5))
def test_native_and_python_writes_store_the_same_rows(tmp_path, L, case):
    M = location.CreateFromName(str(tmp_path / 'other \u00e9.py'))
    saves = _save_cases(L, M)[case]
    got = {}
    for native in (True, False):
        path = str(tmp_path / ('%s.db' % native))
        d = factbase.CFactBase(path, poll_interval_ms=0)
        try:
            if native:
                assert d._fRowWriter is not None
            else:
                d._fRowWriter = None
            for scans, mtime, rows in saves:
                if native:  # the native path takes these records
                    assert factbase._factrows.PackRecords(L, L.fUrl, rows) is not None
                assert d.SaveDataForFile(L, rows, scans, mtime) is True
        finally:
            d.destroy()
        got[native] = _rows_of(path)
    assert got[True] == got[False] and got[True][0]


def test_native_writer_leaves_odd_values_to_python(tmp_path, L):
    M = location.CreateFromName(str(tmp_path / 'm.py'))
    pack = factbase._factrows.PackRecords
    for rows in ([tup(L, ['not', 'a', 'scope'])], [tup(L, None)], [tup(L, 'A', scan=b':p')],
                 [tup(L, 'A', seen={'no tuple': 1.0})], [tup(L, 'A', seen={(L, 3): 1.0})],
                 [tup(L, 'A', seen={(L, 'a'): '1'})], [tup(L, 'A', data='text')], [list(tup(L, 'A'))],
                 [tup(L, '\ud800')], [tup(L, 'A')[:8]], (tup(L, 'A') for _ in range(1))):
        assert pack(L, L.fUrl, rows) is None
    with pytest.raises(ValueError, match='record for .* saved with file'):
        pack(L, L.fUrl, [tup(L, 'A'), tup(M, 'B')])
    with pytest.raises(TypeError):
        pack(L, None, [])
    with pytest.raises(TypeError):
        pack(L, L.fUrl)


def test_url_read_that_empties_the_scopes_seen_dict(db, L):
    """A location's url may be a property whose code changes the dict being
    written: the native packing leaves such a dict to the Python path, and
    reads nothing freed."""
    class Emptying:
        def __init__(self, seen):
            self.seen = seen

        @property
        def fUrl(self):
            self.seen.clear()
            return 'elsewhere.py'

    def seen_dict():
        seen = {}
        seen.update(((Emptying(seen), 'scope %d' % i + '.' * 40), 1.0) for i in range(4))
        return seen
    assert factbase._factrows.PackRecords(L, L.fUrl, [tup(L, 'A', seen=seen_dict())]) is None
    # The save finds the dict emptied by the packing's url read.
    assert db.SaveDataForFile(L, [tup(L, 'A', seen=seen_dict())], ':p', 5.0) is True
    assert [r[5] for r in db.ReadScopeDataRecords(L, [':p'], ['*'], 5.0)] == [{}]


def test_native_write_failures(db, L):
    # A failing record undoes its save only, as with the Python path.
    db._fConn.execute("CREATE TRIGGER refuse BEFORE INSERT ON records WHEN NEW.for_scope = 'bad' "
                      "BEGIN SELECT RAISE(ABORT, 'refused'); END")
    assert db.SaveDataForFile(L, [tup(L, 'A')], ':p', 5.0) is True
    with pytest.raises(sqlite3.IntegrityError, match='refused'):
        db.SaveDataForFile(L, [tup(L, 'B'), tup(L, 'bad')], ':p', 5.0)
    assert db.ReadScopeNames(L, ':p', 5.0) == ['A'] and not db._fConn.in_transaction
    w = db._fRowWriter
    packed = factbase._factrows.PackRecords(L, L.fUrl, [tup(L, 'C')])
    for bad in ((None, 5.0, '', 'w', packed), (L.fUrl, 5, '', 'w', packed), (L.fUrl, 5.0, '', 'w', [])):
        with pytest.raises(TypeError):
            w.WriteFile(*bad)
    with pytest.raises(TypeError):
        factbase._factrows.CRowWriter(object())
    # A closed connection or writer raises instead of writing.
    conn = sqlite3.connect(db.fPath, isolation_level=None)
    other = factbase._factrows.CRowWriter(conn)
    other.WriteFile(L.fUrl, 5.0, ':p', 'w', packed)
    conn.close()
    with pytest.raises(sqlite3.ProgrammingError):
        other.WriteFile(L.fUrl, 5.0, ':p', 'w', packed)
    w.Close()
    with pytest.raises(sqlite3.ProgrammingError):
        w.WriteFile(L.fUrl, 5.0, ':p', 'w', packed)
    db._fRowWriter = None
    assert sorted(db.ReadScopeNames(L, ':p', 5.0)) == ['A', 'C']


def test_the_writers_table_of_a_pack_gives_nothing_to_plain_sql(db, L):
    # The writer reads a save's records through a table of its connection;
    # asked without a pack (or with arguments out of range) it has no rows.
    assert db.SaveDataForFile(L, [tup(L, 'A')], ':p', 5.0) is True
    for sql, args in (('SELECT * FROM tervan_packed_records', ()),
                      ('SELECT * FROM tervan_packed_records(?, 0, 1)', (b'not a pack',)),
                      ('SELECT c0, c7 FROM tervan_packed_records(NULL, -1, 5)', ()),
                      ('SELECT count(*) FROM tervan_packed_records WHERE first > 0', ())):
        assert db._fConn.execute(sql, args).fetchall() in ([], [(0,)])
    assert db.ReadScopeNames(L, ':p', 5.0) == ['A']


@pytest.mark.parametrize('native', (True, False))
def test_data_too_big_to_store(db, L, tmp_path, reports, monkeypatch, native):
    """A file whose data passes the database's length limit: the write is
    logged once and reported done, nothing of the file stays stored (what an
    earlier write stored of it included), the other writes of the callback
    are written, and the file is neither packed nor written again until its
    time changes."""
    from screenkit import widgetglue
    from vornbase import dlog
    M = location.CreateFromName(str(tmp_path / 'm.py'))
    if not native:
        db._fRowWriter = None
    packed = []
    for owner, name in ((factbase._factrows, 'PackRecords'), (factbase, '_RecordParams')):
        def counted(loc, *args, _plain=getattr(owner, name)):
            packed.append(loc)
            return _plain(loc, *args)
        monkeypatch.setattr(owner, name, counted)
    db._fConn.setlimit(sqlite3.SQLITE_LIMIT_LENGTH, 1000)
    assert db.SaveDataForFile(L, [tup(L, 'A')], ':p', 5.0) is True
    big = [tup(L, 'B'), tup(L, 'C', data=b'x' * 2000)]
    dlog.ClearRecentRecords()
    results = []

    def callback():
        results.append(db.SaveDataForFile(M, [tup(M, 'A')], ':p', 5.0))
        results.append(db.SaveDataForFile(L, big, ':p;:d', 5.0))
        del packed[:]
        results.append(db.SaveDataForFile(L, big, ':p;:d', 5.0))
        results.append(db.SaveDataForFile(M, [tup(M, 'B')], ':p', 5.0))

    widgetglue.idle_add(callback)
    widgetglue.pump()
    assert reports == [] and results == [True] * 4 and L not in packed
    logged = [text for kind, text in dlog.GetRecentRecords() if 'too big to store' in text]
    assert len(logged) == 1 and L.fUrl in logged[0] and 'string or blob too big' in logged[0], logged
    assert db.GetScansDone({L: 5.0, M: 5.0}) == {M: ':p'}
    assert db.ReadScopeNames(L, ':p', 5.0) == [] and sorted(db.ReadScopeNames(M, ':p', 5.0)) == ['A', 'B']
    # Changed on disk, the file is written again.
    assert db.SaveDataForFile(L, [tup(L, 'D')], ':p', 6.0) is True
    assert db.ReadScopeNames(L, ':p', 6.0) == ['D'] and db.GetScansDone({L: 6.0}) == {L: ':p'}


@pytest.mark.parametrize('native', (True, False))
def test_a_file_name_that_is_no_utf8(db, tmp_path, native):
    """A file whose name's bytes are no UTF-8 (its url holds surrogate
    escapes) cannot be stored: its write is logged once and reported done,
    reads find nothing stored for it, and other files are unaffected."""
    from vornbase import dlog
    if not native:
        db._fRowWriter = None
    B = location.CreateFromName(os.fsdecode(os.path.join(os.fsencode(str(tmp_path)), b'n\xff\xfeame.py')))
    M = location.CreateFromName(str(tmp_path / 'm.py'))
    dlog.ClearRecentRecords()
    assert db.SaveDataForFile(B, [tup(B, ''), tup(B, 'A')], ':p', 5.0) is True
    assert db.SaveDataForFile(B, [tup(B, 'A')], ':p', 5.0) is True
    assert db.SaveDataForFile(M, [tup(M, 'A')], ':p', 5.0) is True
    logged = [text for kind, text in dlog.GetRecentRecords() if 'cannot be stored' in text]
    assert len(logged) == 1 and 'name is no UTF-8' in logged[0], logged
    assert db.GetScansDone({B: 5.0, M: 5.0}) == {M: ':p'}
    assert db.ReadScopeNames(B, ':p', 5.0) == [] and db.ReadScopeDataRecords(B, [':p'], ['*'], 5.0) == []
    assert db.GetAllImports([B, M], ':p') == [] and db.ClearInfoForFiles([B]) is True
    assert db.ReadScopeNames(M, ':p', 5.0) == ['A']
    # A record of another file made by scanning it: that file's data is not
    # stored either (as data too big to store), what it stored before included.
    dlog.ClearRecentRecords()
    assert db.SaveDataForFile(M, [(M, 'A', ':d', B, 'f', None, b'', b'', b'd', -1)], ':p;:d', 5.0) is True
    logged = [text for kind, text in dlog.GetRecentRecords() if 'cannot be stored' in text]
    assert len(logged) == 1 and 'a file name in it is no UTF-8' in logged[0], logged
    assert db.GetScansDone({M: 5.0}) == {} and db.ReadScopeNames(M, ':p', 5.0) == []


@pytest.mark.parametrize('native', (True, False))
def test_scopes_seen_of_other_kinds_read_back(db, L, native):
    """A scope seen that is neither a text nor bytes is stored as its JSON
    value and read back as it was (it is no damaged row)."""
    if not native:
        db._fRowReader = None
    seen = {(L, None): 1.0, (L, 3): 2.0, (L, 'A'): 3.0}
    assert db.SaveDataForFile(L, [tup(L, 'A', seen=seen)], ':p', 5.0)
    assert db.ReadScopeDataRecords(L, [':p'], ['*'], 5.0) == [tup(L, 'A', seen=seen)]


@pytest.mark.parametrize('native', (True, False))
def test_records_of_other_scans_replaced_with_the_file_redo_those_scans(db, tmp_path, native):
    """A file's records of another time go, those that other files' derived
    scans stored into its scopes too: those scans are then no longer done, so
    that a later session runs them again (a session that reads them back
    finds them stale, and they would never be made again)."""
    if not native:
        db._fRowWriter = None
    lib, app, other = (location.CreateFromName(str(tmp_path / n)) for n in ('lib.py', 'app.py', 'other.py'))
    assert db.SaveDataForFile(app, [tup(app, '')], ':d,:p', 5.0)
    assert db.SaveDataForFile(other, [tup(other, '')], ':d,:p,:s', 5.0)
    derived = [(lib, 'Box|0|', ':d', app, '', None, b'', b'', b'x', -1),
               (lib, '', ':s', other, '', None, b'', b'', b'y', -1)]
    assert db.SaveDataForFile(lib, [tup(lib, '')] + derived, ':d,:p', 5.0)
    # The same time: upserted, nothing redone.
    assert db.SaveDataForFile(lib, [tup(lib, 'A')], ':d,:p', 5.0)
    assert db.GetScansDone({lib: 5.0, app: 5.0, other: 5.0}) == {lib: ':d,:p', app: ':d,:p', other: ':d,:p,:s'}
    # Another time of lib.py.
    assert db.SaveDataForFile(lib, [tup(lib, '')], ':p', 6.0)
    assert db.GetScansDone({lib: 6.0, app: 5.0, other: 5.0}) == {lib: ':p', app: ':p', other: ':d,:p'}
    assert db.ReadScopeDataRecords(lib, [':d', ':s'], ['*'], 6.0) == []
    # Only rows of another file's scan count: the file's own derived rows go
    # with the file's new scans done.
    assert db.SaveDataForFile(app, [tup(app, ''), (app, 'f', ':d', app, '', None, b'', b'', b'z', -1)],
                              ':d,:p', 7.0)
    assert db.SaveDataForFile(app, [tup(app, '')], ':p', 8.0)
    assert db.GetScansDone({lib: 6.0, app: 8.0, other: 5.0}) == {lib: ':p', app: ':p', other: ':d,:p'}
    # Cleared, a file's records go the same way.
    derived = [(lib, 'Box|0|', ':d', app, '', None, b'', b'', b'x', -1)]
    assert db.SaveDataForFile(app, [tup(app, '')], ':d,:p', 8.0)
    assert db.SaveDataForFile(lib, [tup(lib, '')] + derived, ':d,:p', 6.0)
    assert db.ClearInfoForFiles([lib]) is True
    assert db.GetScansDone({lib: 6.0, app: 8.0}) == {app: ':p'}


@pytest.mark.parametrize('native', (True, False))
def test_scans_undone_are_announced_after_their_commit(db, tmp_path, reports, native):
    """The scans that a write undoes are announced with "scans-undone" in a
    main-loop call after the write's commit, with the time of the data they
    were undone for. Until then the session's own scans-done text of such a
    file still names them: a write of the file's data of that time stores
    them as not done (one of another time as it is given)."""
    from screenkit import widgetglue
    if not native:
        db._fRowWriter = None
    lib, app = (location.CreateFromName(str(tmp_path / n)) for n in ('lib.py', 'app.py'))
    heard = []
    db.connect('scans-undone', lambda d, undone: heard.append(undone))

    def store_lib(mtime):
        derived = (lib, '', ':d', app, 'f', None, b'', b'', b'x', -1)
        assert db.SaveDataForFile(lib, [tup(lib, ''), derived], ':d,:p', mtime)

    def done(mtime):
        return db.GetScansDone({app: mtime}).get(app)

    assert db.SaveDataForFile(app, [tup(app, '')], ':d,:p', 5.0)
    store_lib(5.0)
    widgetglue.idle_add(lambda: db.SaveDataForFile(lib, [tup(lib, '')], ':p', 6.0) and None)
    widgetglue.iteration()
    assert done(5.0) == ':p' and heard == []
    assert db.SaveDataForFile(app, [tup(app, 'g')], ':d,:p', 5.0)
    assert done(5.0) == ':p'
    widgetglue.pump()
    assert heard == [{app: (5.0, frozenset([':d']))}] and reports == []
    assert db.SaveDataForFile(app, [tup(app, 'g')], ':d,:p', 5.0)
    assert done(5.0) == ':d,:p'
    # Undone in a write outside a dispatch (committed at once), then app.py
    # stored for a new time of its own before the announcement.
    store_lib(6.0)
    assert db.ClearInfoForFiles([lib])
    assert db.SaveDataForFile(app, [tup(app, '')], ':d,:p', 7.0)
    assert done(7.0) == ':d,:p'
    widgetglue.pump()
    assert heard[1:] == [{app: (5.0, frozenset([':d']))}] and reports == []
