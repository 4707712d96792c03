"""The VFS through which the analysis database writes its write-ahead log
(each frame in one call): what it writes is a log SQLite reads as its own,
in this process and in others, committed data survives a process that ends
without closing, and a path that needs quoting in a URI stays the path."""

import os
import sqlite3
import subprocess
import sys
import urllib.parse

import pytest

from tervan import _factrows
from tervan import factbase
from vornbase import location

VFS = _factrows.WalVfs()
pytestmark = pytest.mark.skipif(VFS is None, reason='the sqlite3 module uses another SQLite library')

# Commits through the VFS, then ends the process without closing: the log
# is left as written (nothing checkpointed, nothing flushed at a close).
_WRITER = r'''
import os, sqlite3, sys, urllib.parse
sys.path[:0] = sys.argv[4:]
from tervan import _factrows
path, page_size, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
uri = 'file:%s?vfs=%s' % (urllib.parse.quote(path), _factrows.WalVfs())
conn = sqlite3.connect(uri, uri=True, isolation_level=None)
conn.execute('PRAGMA page_size=%d' % page_size)
conn.execute('PRAGMA journal_mode=WAL')
conn.execute('PRAGMA synchronous=NORMAL')
conn.execute('PRAGMA wal_autocheckpoint=0')
conn.execute('CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB)')
for i in range(count):
    conn.execute('BEGIN IMMEDIATE')
    # Small rows, and rows over several pages (overflow chains).
    conn.execute('INSERT INTO t VALUES (?, ?)', (i, bytes([i % 251]) * (7 if i % 3 else 3 * page_size + 5)))
    conn.execute('COMMIT')
    if i == count // 2:
        # A checkpoint, after which the next commit starts the log over.
        conn.execute('PRAGMA wal_checkpoint(TRUNCATE)').fetchall()
sys.stdout.write('done\n')
sys.stdout.flush()
os._exit(0)
'''


@pytest.mark.parametrize('page_size', [512, 4096, 65536])
def test_log_written_through_the_vfs_is_read_back_after_an_abrupt_end(tmp_path, page_size):
    path = str(tmp_path / 'x 50% #1?.db')
    count = 40
    out = subprocess.run([sys.executable, '-c', _WRITER, path, str(page_size), str(count)] + sys.path,
                         capture_output=True, text=True, timeout=120)
    assert out.stdout == 'done\n', out.stderr
    assert os.path.getsize(path + '-wal') > 0
    conn = sqlite3.connect(path)
    try:
        assert conn.execute('PRAGMA integrity_check').fetchall() == [('ok',)]
        rows = conn.execute('SELECT k, v FROM t ORDER BY k').fetchall()
    finally:
        conn.close()
    assert [k for k, _ in rows] == list(range(count))
    for k, v in rows:
        assert v == bytes([k % 251]) * (7 if k % 3 else 3 * page_size + 5)


@pytest.mark.parametrize('folder', ['d?x#y%z', 'd\udcff\u00e9'])
def test_factbase_file_is_the_path_given(tmp_path, monkeypatch, folder):
    # Characters a URI gives a meaning to, a name that is no UTF-8 (a byte
    # the file system name holds as it is) and a relative path.
    monkeypatch.chdir(tmp_path)
    os.mkdir(folder)
    rel = os.path.join(folder, 'facts.db')
    loc = location.CreateFromName(str(tmp_path / 'a.py'))
    db = factbase.CFactBase(rel, poll_interval_ms=0)
    try:
        assert not db.fInMemory
        assert db.SaveDataForFile(loc, [(loc, 'S', ':p', loc, 'S', None, b'', b'', b'data', -1)], ':p', 5.0)
        other = sqlite3.connect(rel)
        try:
            assert other.execute('SELECT for_scope, data FROM records').fetchall() == [('S', b'data')]
        finally:
            other.close()
    finally:
        db.destroy()
    assert sorted(os.listdir(folder)) == ['facts.db']
    assert os.listdir(b'.') == [os.fsencode(folder)]


def test_path_with_a_nul_character_is_refused(tmp_path):
    # In a URI the NUL would end the path: the file before it must not be made.
    with pytest.raises(ValueError):
        factbase.CFactBase(str(tmp_path / 'a') + '\0b.db', poll_interval_ms=0)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize('page_size', [512, 4096, 65536])
def test_checkpoints_through_the_vfs_copy_the_latest_frames(tmp_path, page_size):
    # A checkpoint reads the log ahead of the frames it copies; the pages it
    # copies are the latest ones of the frames it may copy: rows rewritten
    # (their latest frames far on in the log), a checkpoint cut short by a
    # reader's snapshot, one by another connection, then a full one. The
    # database file alone (the log ignored) holds everything at the end.
    path = str(tmp_path / 'c.db')
    uri = 'file:%s?vfs=%s' % (urllib.parse.quote(path), VFS)
    w = sqlite3.connect(uri, uri=True, isolation_level=None)
    ck = sqlite3.connect(uri, uri=True, isolation_level=None)
    reader = sqlite3.connect(uri, uri=True, isolation_level=None)
    w.execute('PRAGMA page_size=%d' % page_size)
    w.execute('PRAGMA journal_mode=WAL')
    w.execute('PRAGMA wal_autocheckpoint=0')
    ck.execute('PRAGMA wal_autocheckpoint=0')
    w.execute('CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB)')
    want = {}

    def commit(keys, tag):
        w.execute('BEGIN IMMEDIATE')
        for k in keys:
            want[k] = bytes([(k + tag) % 251]) * (50 + (k * 37 + tag) % (page_size // 2 + 300))
            w.execute('INSERT OR REPLACE INTO t VALUES (?, ?)', (k, want[k]))
        w.execute('COMMIT')

    for r in range(6):
        commit(range(r * 40, r * 40 + 40), r)
        commit(range(0, r * 40, 7), r + 100)
    reader.execute('BEGIN')
    assert reader.execute('SELECT count(*) FROM t').fetchone() == (240,)
    for r in range(6, 9):
        commit(range(r * 40, r * 40 + 40), r)
        commit(range(3, r * 40, 11), r + 200)
    busy, log_frames, copied = ck.execute('PRAGMA wal_checkpoint(PASSIVE)').fetchone()
    assert busy == 0 and 0 < copied < log_frames  # stopped at the reader's snapshot
    fresh = sqlite3.connect(uri, uri=True)
    assert dict(fresh.execute('SELECT k, v FROM t')) == want
    fresh.close()
    reader.execute('COMMIT')
    commit(range(1, 360, 5), 300)
    assert ck.execute('PRAGMA wal_checkpoint(PASSIVE)').fetchone()[0] == 0
    assert w.execute('PRAGMA wal_checkpoint(TRUNCATE)').fetchone() == (0, 0, 0)
    for c in (w, ck, reader):
        c.close()
    alone = sqlite3.connect('file:%s?immutable=1' % urllib.parse.quote(path), uri=True)
    try:
        assert alone.execute('PRAGMA integrity_check').fetchall() == [('ok',)]
        assert dict(alone.execute('SELECT k, v FROM t')) == want
    finally:
        alone.close()


def _Copy(path, dest):
    """The rows of table t that a copy of the database file and its log
    (as they are on disk now, the log's shared index left behind) holds."""
    os.mkdir(dest)
    for suffix in ('', '-wal'):
        if os.path.exists(path + suffix):
            with open(path + suffix, 'rb') as src, open(os.path.join(dest, 'c.db' + suffix), 'wb') as out:
                out.write(src.read())
    conn = sqlite3.connect(os.path.join(dest, 'c.db'))
    try:
        assert conn.execute('PRAGMA integrity_check').fetchall() == [('ok',)]
        return dict(conn.execute('SELECT k, v FROM t'))
    finally:
        conn.close()


@pytest.mark.parametrize('page_size', [512, 4096, 65536])
def test_commit_is_in_the_log_file_when_it_returns(tmp_path, page_size):
    # The log is copied right after each COMMIT, before the connection makes
    # any other call: the copy holds every committed row. Transactions of one
    # frame, of many (past what one write takes), one that spills pages into
    # the log before its commit and writes some of them again (their frames
    # rewritten in place, the checksums after them written anew), one rolled
    # back after a spill and the one that writes over its frames, a reader
    # in another connection while the frames are written, and checkpoints
    # (the last one starting the log over).
    path = str(tmp_path / 'w.db')
    uri = 'file:%s?vfs=%s' % (urllib.parse.quote(path), VFS)
    w = sqlite3.connect(uri, uri=True, isolation_level=None)
    other = sqlite3.connect(uri, uri=True, isolation_level=None)
    w.execute('PRAGMA page_size=%d' % page_size)
    w.execute('PRAGMA journal_mode=WAL')
    w.execute('PRAGMA synchronous=NORMAL')
    w.execute('PRAGMA wal_autocheckpoint=0')
    other.execute('PRAGMA wal_autocheckpoint=0')
    w.execute('CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB)')
    want = {}
    copies = iter(range(1000))

    def value(k, tag):
        return bytes([(k * 7 + tag) % 251]) * (20 + (k * 53 + tag) % (page_size // 3 + 900))

    def check():
        assert _Copy(path, str(tmp_path / ('copy%d' % next(copies)))) == want

    def commit(keys, tag, cache=None, after=None):
        if cache is not None:
            w.execute('PRAGMA cache_size=%d' % cache)
        w.execute('BEGIN IMMEDIATE')
        for k in keys:
            want[k] = value(k, tag)
            w.execute('INSERT OR REPLACE INTO t VALUES (?, ?)', (k, want[k]))
        if after:
            after()
        w.execute('COMMIT')
        check()
        w.execute('PRAGMA cache_size=-2000')

    commit([1], 0)
    commit([2], 1)
    commit(range(3, 400), 2)
    before = os.path.getsize(path + '-wal')
    committed = dict(want)

    def rewrite_early():
        # The log grew before the commit: pages were spilled into it.
        assert os.path.getsize(path + '-wal') > before
        assert dict(other.execute('SELECT k, v FROM t')) == committed
        for k in list(range(3, 60)) + list(range(400, 460)):
            want[k] = value(k, 4)
            w.execute('UPDATE t SET v = ? WHERE k = ?', (want[k], k))

    commit(range(400, 1400), 3, cache=8, after=rewrite_early)
    w.execute('PRAGMA cache_size=8')
    w.execute('BEGIN IMMEDIATE')
    for k in range(1400, 2000):
        w.execute('INSERT INTO t VALUES (?, ?)', (k, value(k, 5)))
    w.execute('ROLLBACK')
    check()
    commit(range(1400, 1700, 3), 6, cache=8)
    commit(range(0, 1700, 9), 7)
    assert other.execute('PRAGMA wal_checkpoint(PASSIVE)').fetchone()[0] == 0
    commit(range(5, 1700, 13), 8)
    check()
    assert w.execute('PRAGMA wal_checkpoint(TRUNCATE)').fetchone() == (0, 0, 0)
    commit([7], 9)
    commit(range(10, 200, 4), 10)
    assert dict(other.execute('SELECT k, v FROM t')) == want
    w.close()
    other.close()
    check()
