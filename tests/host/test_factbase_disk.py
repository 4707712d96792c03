"""The analysis database on a disk that fails it: a file that cannot be
opened, a file that cannot be written (read-only, full), a file that another
process deletes or replaces. The session goes on, keeps what it stored and
says so once."""

import json
import os
import sqlite3
import sys
import time

import pytest

from tervan import factbase
from vornbase import location


@pytest.fixture
def L(tmp_path):
    return location.CreateFromName(str(tmp_path / 'a.py'))


@pytest.fixture
def log(logged_texts):
    return logged_texts


def tup(loc, scope, data=b'd'):
    return (loc, scope, ':p', loc, scope, None, b'', b'', data, -1)


def _names(db, loc):
    return db.ReadScopeNames(loc, ':p', 5.0)


def _exclusive(path):
    """A connection that holds the file in exclusive locking mode."""
    factbase.CFactBase(path, poll_interval_ms=0).destroy()
    conn = sqlite3.connect(path, isolation_level=None)
    conn.execute('PRAGMA locking_mode=EXCLUSIVE')
    conn.execute("INSERT INTO changes (url, writer) VALUES ('x', 'y')")
    return conn


def _other_program(path, tables):
    """A database of another program at `path`, with these tables."""
    conn = sqlite3.connect(path)
    for name in tables:
        conn.execute('CREATE TABLE %s (name TEXT, size INTEGER)' % name)
        conn.execute("INSERT INTO %s VALUES ('theirs', 1)" % name)
    conn.commit()
    conn.close()


kNoDatabase = b'no database file' * 100


def _damaged_in_place(path):
    """A file at `path` that is no database, where no file can be put at
    the path + ".damaged" (a directory holds that name)."""
    with open(path, 'wb') as f:
        f.write(kNoDatabase)
    os.mkdir(path + '.damaged')
    open(os.path.join(path + '.damaged', 'x'), 'w').close()


kUnopenable = {
    'no directory': lambda tmp: (str(tmp / 'gone' / 'facts.db'), None),
    'a directory': lambda tmp: (str(tmp), None),
    'held exclusively': lambda tmp: (str(tmp / 'facts.db'), _exclusive(str(tmp / 'facts.db'))),
    'another program with tables of our names': lambda tmp: (
        str(tmp / 'facts.db'), _other_program(str(tmp / 'facts.db'), ['files', 'notes'])),
    'another program': lambda tmp: (str(tmp / 'facts.db'), _other_program(str(tmp / 'facts.db'), ['notes'])),
    'damaged, and cannot be moved aside': lambda tmp: (str(tmp / 'facts.db'), _damaged_in_place(str(tmp / 'facts.db'))),
}


@pytest.mark.parametrize('case', sorted(kUnopenable))
def test_a_file_that_cannot_be_opened_leaves_the_data_in_memory(tmp_path, L, log, case):
    path, holder = kUnopenable[case](tmp_path)
    try:
        db = factbase.CFactBase(path, poll_interval_ms=0)
        try:
            assert db.fInMemory
            assert db.SaveDataForFile(L, [tup(L, ''), tup(L, 'C')], ':p', 5.0) is True
            assert _names(db, L) == ['', 'C'] and db.Poll() == set()
        finally:
            db.destroy()
        said = log(path)
        assert len(said) == 1 and 'cannot be opened' in said[0] and 'in memory only' in said[0]
    finally:
        if holder is not None:
            holder.close()
    if case == 'no directory':
        assert not os.path.exists(os.path.dirname(path))
    if case.startswith('damaged'):
        assert 'it cannot be read (file is not a database), nor be moved aside' in said[0]
        with open(path, 'rb') as f:
            assert f.read() == kNoDatabase
    if case.startswith('another program'):
        # The other program's file is as it was: its tables, its rows, its
        # journal.
        assert not os.path.exists(path + '-wal') and not os.path.exists(path + '.damaged')
        conn = sqlite3.connect(path)
        try:
            assert conn.execute('PRAGMA journal_mode').fetchone() == ('delete',)
            names = [n for (n,) in conn.execute("SELECT name FROM sqlite_master WHERE type = 'table'")]
            assert sorted(names) == sorted(case.endswith('names') and ['files', 'notes'] or ['notes'])
            assert all(conn.execute('SELECT * FROM %s' % n).fetchall() == [('theirs', 1)] for n in names)
        finally:
            conn.close()


def test_a_file_locked_while_it_is_set_up_is_waited_for(tmp_path, L, log):
    """A new file that another connection holds locked (a read of the file
    before its change to WAL mode) is opened once the lock is gone, not
    left for a database in memory."""
    import threading
    path = str(tmp_path / 'facts.db')
    holder = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
    holder.execute('BEGIN')
    holder.execute('SELECT * FROM sqlite_master').fetchall()
    timer = threading.Timer(0.5, holder.close)
    timer.start()
    try:
        db = factbase.CFactBase(path, poll_interval_ms=0)
        try:
            assert not db.fInMemory and db.SaveDataForFile(L, [tup(L, '')], ':p', 5.0) is True
        finally:
            db.destroy()
    finally:
        timer.join()
    assert log(path) == []


kOpenAtOnce = r"""
import sys, time
from tervan import factbase
from vornbase import dlog
path, start = sys.argv[1], float(sys.argv[2])
while time.time() < start:
    pass
db = factbase.CFactBase(path, poll_interval_ms=0)
print(db.fInMemory, [t for _k, t in dlog.GetRecentRecords()])
db.destroy()
"""


def test_sessions_opening_one_new_file_at_once_all_use_it(tmp_path):
    """Sessions that open the same new file at the same moment all use the
    file: none is left with a database in memory, and none takes the tables
    another has half made for tables of another layout."""
    import subprocess
    import time
    from conftest import PYTREE
    script = tmp_path / 'open.py'
    script.write_text(kOpenAtOnce)
    env = dict(os.environ, PYTHONPATH=PYTREE)
    for round in range(8):
        path = str(tmp_path / ('r%d.db' % round))
        start = time.time() + 0.5
        procs = [subprocess.Popen([sys.executable, str(script), path, repr(start)], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, env=env) for _ in range(4)]
        outs = [p.communicate(timeout=60) for p in procs]
        assert [o.strip() for o, _e in outs] == ['False []'] * 4, outs


def test_a_read_only_file_is_left_alone_for_a_while_and_said_once(tmp_path, L, log):
    from screenkit import widgetglue
    db = factbase.CFactBase(str(tmp_path / 'facts.db'), poll_interval_ms=0)
    try:
        assert db.SaveDataForFile(L, [tup(L, '')], ':p', 5.0)
        db._fConn.execute('PRAGMA query_only = ON')
        got = []
        for i in range(200):
            widgetglue.idle_add(lambda i=i: got.append(db.SaveDataForFile(L, [tup(L, 'S%d' % i)], ':p', 5.0)))
        widgetglue.pump()
        assert db.ClearInfoForFiles([L]) is False
        assert got == [False] * 200 and _names(db, L) == ['']
        # While the wait lasts a callback's write does not try the file: no
        # statement runs.
        conn, db._fConn = db._fConn, None
        widgetglue.idle_add(lambda: got.append(db.SaveDataForFile(L, [tup(L, 'S')], ':p', 5.0)))
        widgetglue.pump()
        db._fConn = conn
        said = log(db.fPath)
        assert len(said) == 1 and 'cannot be written (attempt to write a readonly database)' in said[0]
        # Writable again within the wait: a write outside a callback (the
        # last ones of a session) tries the file and stores its data.
        db._fConn.execute('PRAGMA query_only = OFF')
        assert db.SaveDataForFile(L, [tup(L, 'S')], ':p', 5.0) is True
        assert got[-1] is False and _names(db, L) == ['', 'S'] and len(log(db.fPath)) == 2
    finally:
        db.destroy()
        widgetglue.clear()


def test_offers_still_refused_when_the_database_closes_are_logged(tmp_path, L, log):
    """The records of files whose last offer the database refused (their
    callers keep them for a later offer, which will not come once it is
    closed) are counted in one line at the close; a file stored since, or
    cleared, is not."""
    M, N = (location.CreateFromName(str(tmp_path / name)) for name in ('m.py', 'n.py'))
    db = factbase.CFactBase(str(tmp_path / 'facts.db'), poll_interval_ms=0)
    try:
        assert db.SaveDataForFile(L, [tup(L, '')], ':p', 5.0)
        db._fConn.execute('PRAGMA query_only = ON')
        assert db.SaveDataForFile(L, [tup(L, 'A'), tup(L, 'B')], ':p', 5.0) is False
        assert db.SaveDataForFile(M, [tup(M, 'A')], ':p', 5.0) is False
        assert db.ClearInfoForFiles([N]) is False
        db._fConn.execute('PRAGMA query_only = OFF')
        assert db.SaveDataForFile(M, [tup(M, 'A')], ':p', 5.0) is True
        db._fConn.execute('PRAGMA query_only = ON')
        assert db.SaveDataForFile(L, [tup(L, 'A'), tup(L, 'B'), tup(L, 'C')], ':p', 5.0) is False
    finally:
        db.destroy()
    said = log(db.fPath)
    assert said[-1].endswith(': 3 records of 2 files could not be written before it was closed'), said
    assert sum('could not be written' in t for t in said) == 1


kFullDisk = r'''
import json, os, resource, signal, sqlite3, sys
from screenkit import widgetglue
from tervan import factbase
from vornbase import dlog, location
path = sys.argv[1]
errors = []
widgetglue.set_exception_reporter(lambda t, v, tb: errors.append(repr(v)))
db = factbase.CFactBase(path, poll_interval_ms=0)
locs = [location.CreateFromName('/p/m%d.py' % i) for i in range(60)]
assert db.SaveDataForFile(locs[0], [(locs[0], '', ':p', locs[0], '', None, b'', b'', b'first', -1)], ':p', 5.0)
# Growing the files past this size fails (the signal ignored: the write
# call fails instead of ending the process).
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
limit = os.path.getsize(path) + os.path.getsize(path + '-wal') + 24 * 1024
hard = resource.getrlimit(resource.RLIMIT_FSIZE)[1]
resource.setrlimit(resource.RLIMIT_FSIZE, (limit, hard))
done = {}
def save(loc):
    rows = [(loc, 's%d' % j, ':p', loc, 's%d' % j, None, b'', b'', os.urandom(1500), -1) for j in range(4)]
    done[loc.fUrl] = db.SaveDataForFile(loc, rows, ':p', 5.0)
for loc in locs[1:]:
    widgetglue.idle_add(lambda loc=loc: save(loc))
    widgetglue.pump()
said = [t for k, t in dlog.GetRecentRecords() if path in t]
# Space again: the writes reported as done whose commit failed are stored
# with the last try.
resource.setrlimit(resource.RLIMIT_FSIZE, (hard, hard))
db._fRetryAt = 0.0
db.destroy()
conn = sqlite3.connect(path)
stored = set(u for (u,) in conn.execute('SELECT url FROM files'))
print(json.dumps({'done': sum(1 for v in done.values() if v), 'not_done': sum(1 for v in done.values() if not v),
                  'errors': errors, 'said': said, 'stored': len(stored),
                  'lost': sorted(u for u, v in done.items() if v and u not in stored),
                  'first': conn.execute("SELECT data FROM records WHERE url = ?", (locs[0].fUrl,)).fetchone()[0].decode()}))
'''


def _RunDiskScript(tmp_path, pyrun, text):
    """Runs `text` as a script in a child process, with a database file in
    `tmp_path` as its argument; what its last line says (JSON)."""
    path = str(tmp_path / 'facts.db')
    script = tmp_path / 'disk_script.py'
    script.write_text(text)
    proc = pyrun('import runpy, sys; sys.argv = [%r, %r]; runpy.run_path(%r, run_name="__main__")'
                 % (str(script), path, str(script)))
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.splitlines()[-1])


def test_a_full_disk_fails_writes_cleanly(tmp_path, pyrun):
    """Writes past the file size limit are reported as not done, without an
    error in the main loop; every write reported as done is stored, and so is
    what was stored before."""
    out = _RunDiskScript(tmp_path, pyrun, kFullDisk)
    assert out['done'] > 0 and out['not_done'] > 0 and out['errors'] == []
    assert len(out['said']) == 1 and 'cannot be written' in out['said'][0]
    assert out['lost'] == [] and out['first'] == 'first' and out['stored'] >= out['done'] + 1


kStillFull = r"""
import json, os, resource, signal, sys
from screenkit import widgetglue
from tervan import factbase
from vornbase import location
path = sys.argv[1]
db = factbase.CFactBase(path, poll_interval_ms=0)
locs = [location.CreateFromName('/p/m%d.py' % i) for i in range(6)]
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
hard = resource.getrlimit(resource.RLIMIT_FSIZE)[1]
resource.setrlimit(resource.RLIMIT_FSIZE, (os.path.getsize(path) + os.path.getsize(path + '-wal'), hard))
done = []
def save(batch):
    for loc in batch:
        rows = [(loc, 's%d' % j, ':p', loc, 's%d' % j, None, b'', b'', os.urandom(3000), -1) for j in range(4)]
        done.append((loc, db.SaveDataForFile(loc, rows, ':p', 5.0)))
# The first callback's writes are reported as done: their commit fails at
# its end. Once the wait is over, the file is tried again while still full.
for batch in (locs[:3], locs[3:]):
    db._fRetryAt = 0.0
    widgetglue.idle_add(lambda batch=batch: save(batch))
    widgetglue.pump()
print(json.dumps([(loc.fUrl, ok, db.ReadScopeNames(loc, ':p', 5.0)) for loc, ok in done]))
resource.setrlimit(resource.RLIMIT_FSIZE, (hard, hard))
db.destroy()
"""


# The same writes, the disk still full when the database is closed.
kFullAtClose = kStillFull.split('print(json.dumps(')[0] + r"""
from vornbase import dlog
db.destroy()
print(json.dumps([t for k, t in dlog.GetRecentRecords() if path in t]))
"""


def test_writes_lost_to_a_disk_full_at_the_close_are_logged(tmp_path, pyrun):
    """A disk still full when the database closes: the writes reported as
    done whose commit failed, and the offers refused since, are lost; the
    log says how many records of how many files."""
    said = _RunDiskScript(tmp_path, pyrun, kFullAtClose)
    assert len(said) == 2 and 'cannot be written' in said[0], said
    assert said[1].endswith(': 24 records of 6 files could not be written before it was closed'), said


def test_writes_tried_again_on_a_still_full_disk_are_not_done(tmp_path, pyrun):
    """A write tried again while the disk is still full is reported as not
    done (and kept by the caller): reported as done, it could not be read
    back by the session until the disk had space again."""
    got = _RunDiskScript(tmp_path, pyrun, kStillFull)
    assert [ok for _u, ok, _n in got[:3]] == [True] * 3
    assert [(ok, names) for _u, ok, names in got[3:]] == [(False, [])] * 3


@pytest.mark.parametrize('how', ['deleted', 'replaced'])
def test_a_file_deleted_or_replaced_by_another_process(tmp_path, L, log, how):
    """The session keeps its data (in memory from the next poll on), and the
    database now at the path gets nothing of it: neither its writes nor the
    log files it left beside the path."""
    path = str(tmp_path / 'facts.db')
    db = factbase.CFactBase(path, poll_interval_ms=0)
    try:
        assert db.SaveDataForFile(L, [tup(L, ''), tup(L, 'Mine')], ':p', 5.0)
        # Another process removes the file (its log files stay beside it)
        # and may put another database there.
        os.remove(path)
        if how == 'replaced':
            other = factbase.CFactBase(path + '.new', poll_interval_ms=0)
            assert other.SaveDataForFile(L, [tup(L, 'Theirs', b'x')], ':p', 5.0)
            other.destroy()
            os.replace(path + '.new', path)
        db.Poll()
        assert _names(db, L) == ['', 'Mine']
        assert db.SaveDataForFile(L, [tup(L, 'Later')], ':p', 5.0)
        assert _names(db, L) == ['', 'Later', 'Mine']
    finally:
        db.destroy()
    said = log(path)
    after = factbase.CFactBase(path, poll_interval_ms=0)
    try:
        assert _names(after, L) == (['Theirs'] if how == 'replaced' else [])
    finally:
        after.destroy()
    assert len(said) == 1 and 'deleted or replaced' in said[0]


# Sixty module locations, of which the sessions below store ranges of eight
# records each ('mine' here, 'theirs' in the other process).
kLocs = [location.CreateFromName('/p/m%d.py' % i) for i in range(60)]


def _save_mine(db, first, end):
    for L in kLocs[first:end]:
        assert db.SaveDataForFile(L, [(L, 'mine%d' % j, ':p', L, 'mine%d' % j, None, b'', b'', b'M' * 900, -1)
                                      for j in range(8)], ':p', 5.0)


def _checkpoint(checkpointer):
    """A checkpoint of the session's background thread, waited for."""
    served = checkpointer.Served()
    checkpointer.Request()
    deadline = time.monotonic() + 60
    while checkpointer.Served() == served and time.monotonic() < deadline:
        time.sleep(0.01)
    assert checkpointer.Served() > served


def _whole_file(path):
    """Has the database file at `path` hold everything committed, by a
    checkpoint that copies the whole log (tried again while another one
    runs)."""
    conn = sqlite3.connect(path, isolation_level=None)
    try:
        deadline = time.monotonic() + 60
        while True:
            busy, frames, copied = conn.execute('PRAGMA wal_checkpoint(PASSIVE)').fetchone()
            if busy == 0 and frames == copied:
                return
            assert time.monotonic() < deadline, (busy, frames, copied)
            time.sleep(0.01)
    finally:
        conn.close()


def _save_mine_needing_the_log(db, path):
    """Stores the session's records of the first 30 files, the last write
    while a reader holds the file as it was before it, and has the
    background thread checkpoint meanwhile: held back by the reader, the
    checkpoint copies the pages that the last write did not change, and not
    the first page, which tells the file's size. Alone, the file is then
    damaged; with its log it is whole."""
    _save_mine(db, 0, 16)
    _whole_file(path)
    _save_mine(db, 16, 29)
    reader = sqlite3.connect(path, isolation_level=None)
    try:
        reader.execute('BEGIN')
        reader.execute('SELECT count(*) FROM files').fetchone()
        _save_mine(db, 29, 30)
        _checkpoint(db._fCheckpointer)
    finally:
        reader.close()


kOtherSession = r"""
import sys
from tervan import factbase
from vornbase import location
db = factbase.CFactBase(sys.argv[1], poll_interval_ms=0)
locs = [location.CreateFromName('/p/m%d.py' % i) for i in range(60)]
for line in sys.stdin:
    first, end = map(int, line.split())
    for L in locs[first:end]:
        assert db.SaveDataForFile(L, [(L, 'theirs%d' % j, ':p', L, 'theirs%d' % j, None, b'', b'', b'T' * 900, -1)
                                      for j in range(8)], ':p', 5.0)
    print('saved', flush=True)
db.destroy()
"""


@pytest.mark.parametrize('deleted, found_by', [(('-wal', '-shm'), 'write'), (('-shm',), 'write'), (('-wal',), 'poll'),
                                              (('-wal', '-shm'), 'close')])
def test_a_session_whose_log_files_were_deleted_keeps_off_the_file(tmp_path, monkeypatch, log, deleted, found_by):
    """Another process deletes log files beside the database and a session
    of its own then uses the file, with log files of its own. The session
    that held the file goes to memory at its next poll, write or close, and neither
    its commits nor its close reach the files the other session uses: the
    database stays whole with everything the other session stored, and the
    log files stay where they are. (A log deleted beside an index file
    still in use is found by the poll before another session comes: that
    session would take the index for its log's.)"""
    import subprocess
    # Checkpoints run only when asked for here.
    monkeypatch.setattr(factbase, 'kCheckpointEvery', 10 ** 9)
    path = str(tmp_path / 'facts.db')
    db = factbase.CFactBase(path, poll_interval_ms=0)
    other = None
    try:
        _save_mine_needing_the_log(db, path)
        # The log files are deleted once the file holds everything: deleted
        # while it needs them, the file is damaged whatever the sessions do
        # from then on.
        _whole_file(path)
        for suffix in deleted:
            os.remove(path + suffix)
        if found_by == 'poll':
            db.Poll()
        script = tmp_path / 'other.py'
        script.write_text(kOtherSession)
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
        other = subprocess.Popen([sys.executable, str(script), path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 text=True, env=env)
        other.stdin.write('20 50\n')
        other.stdin.flush()
        assert other.stdout.readline() == 'saved\n'
        if found_by == 'close':
            # The other session ends first: its log is left for the next
            # open, as the session that held the file is still open.
            other.stdin.close()
            assert other.wait(60) == 0
        else:
            _save_mine(db, 30, 60)
            assert db.fInMemory
            assert db.ReadScopeNames(kLocs[35], ':p', 5.0)[0] == 'mine0'
    finally:
        db.destroy()
    try:
        assert os.path.exists(path + '-wal')
        if found_by != 'close':
            assert os.path.exists(path + '-shm')
            other.stdin.write('0 60\n')
            other.stdin.flush()
            assert other.stdout.readline() == 'saved\n'
    finally:
        if not other.stdin.closed:
            other.stdin.close()
        assert other.wait(60) == 0
    conn = sqlite3.connect(path)
    try:
        assert conn.execute('PRAGMA integrity_check').fetchall() == [('ok',)]
        kept = conn.execute("SELECT count(*) FROM records WHERE for_scope LIKE 'theirs%'").fetchone()[0]
        assert kept == (30 if found_by == 'close' else 60) * 8
    finally:
        conn.close()
    said = log(path)
    assert len(said) == 1 and 'its log files were deleted' in said[0]


@pytest.mark.parametrize('native', (True, False))
@pytest.mark.parametrize('deleted', [('-wal', '-shm'), ('-shm',)])
def test_a_checkpoint_due_after_the_log_files_were_deleted_leaves_the_file_alone(tmp_path, monkeypatch, deleted, native):
    """A background checkpoint that runs after another process deleted the
    log files, and after another session stored into the file with logs of
    its own, does not copy the session's log into the file: the pages the
    other session wrote there stay as they are."""
    import subprocess
    if not native:
        monkeypatch.delattr(factbase._factrows, 'CCheckpointer')
    # Checkpoints run only when asked for here.
    monkeypatch.setattr(factbase, 'kCheckpointEvery', 10 ** 9)
    path = str(tmp_path / 'facts.db')
    db = factbase.CFactBase(path, poll_interval_ms=0)
    try:
        checkpointer = db._fCheckpointer
        _save_mine(db, 0, 10)
        _checkpoint(checkpointer)   # its connection has read the log
        _save_mine(db, 10, 40)
        for suffix in deleted:
            os.remove(path + suffix)
        script = tmp_path / 'other.py'
        script.write_text(kOtherSession)
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
        other = subprocess.run([sys.executable, str(script), path], input='20 50\n', stdout=subprocess.PIPE,
                               text=True, env=env, timeout=120)
        assert other.returncode == 0 and other.stdout == 'saved\n'
        with open(path, 'rb') as f:
            before = f.read()
        _checkpoint(checkpointer)
        with open(path, 'rb') as f:
            assert f.read() == before
    finally:
        db.destroy()
    conn = sqlite3.connect(path)
    try:
        assert conn.execute('PRAGMA integrity_check').fetchall() == [('ok',)]
        assert conn.execute("SELECT count(*) FROM records WHERE for_scope LIKE 'theirs%'").fetchone()[0] == 30 * 8
    finally:
        conn.close()


kKilledInTransaction = r"""
import sys, time
from screenkit import widgetglue
from tervan import factbase
from vornbase import location
db = factbase.CFactBase(sys.argv[1], poll_interval_ms=0)
locs = [location.CreateFromName('/p/k%d.py' % i) for i in range(20)]
def save(L, size):
    assert db.SaveDataForFile(L, [(L, 'k', ':p', L, 'k', None, b'', b'', b'K' * size, -1)], ':p', 5.0)
for L in locs[:5]:
    save(L, 900)
def held():
    # A callback's writes, the transaction open (and some of its pages in
    # the log) when the process is killed.
    for L in locs[5:]:
        save(L, 60000)
    print('holding', flush=True)
    time.sleep(600)
widgetglue.idle_add(held)
widgetglue.pump()
"""


def test_a_session_killed_in_its_transaction_leaves_the_file_to_the_other(tmp_path, L, log):
    """Another session killed while its transaction holds the write lock:
    this one writes at once, what either committed stays, nothing of the
    killed transaction does."""
    import signal
    import subprocess
    path = str(tmp_path / 'facts.db')
    db = factbase.CFactBase(path, poll_interval_ms=0)
    try:
        assert db.SaveDataForFile(L, [tup(L, 'Before')], ':p', 5.0)
        script = tmp_path / 'killed.py'
        script.write_text(kKilledInTransaction)
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
        other = subprocess.Popen([sys.executable, str(script), path], stdout=subprocess.PIPE, text=True, env=env)
        try:
            assert other.stdout.readline() == 'holding\n'
        finally:
            other.send_signal(signal.SIGKILL)
            other.wait(60)
        assert db.SaveDataForFile(L, [tup(L, 'After')], ':p', 5.0) is True
        assert _names(db, L) == ['After', 'Before'] and not db.fInMemory
    finally:
        db.destroy()
    conn = sqlite3.connect(path)
    try:
        assert conn.execute('PRAGMA integrity_check').fetchall() == [('ok',)]
        urls = {u for (u,) in conn.execute('SELECT url FROM files')}
        assert urls == {L.fUrl} | {'file:/p/k%d.py' % i for i in range(5)}
    finally:
        conn.close()
    assert log(path) == []


def test_a_connection_kept_from_its_log_at_close(tmp_path):
    """The close of a connection so marked, the last of its file, neither
    copies the log into the file nor deletes the log files; anything but an
    open connection is refused."""
    from tervan import _factrows
    path = str(tmp_path / 'k.db')
    conn = sqlite3.connect(path, isolation_level=None)
    conn.execute('PRAGMA journal_mode=WAL')
    conn.execute('CREATE TABLE t (x)')
    size = os.path.getsize(path)
    assert _factrows.KeepLogOnClose(conn) is None
    conn.close()
    assert os.path.getsize(path) == size and os.path.getsize(path + '-wal') > 0 and os.path.exists(path + '-shm')
    for bad, error in [(5, TypeError), (None, TypeError), (conn, sqlite3.ProgrammingError)]:
        with pytest.raises(error):
            _factrows.KeepLogOnClose(bad)
