"""The analysis database of the host: per-scope records, scope names and
scans-done values of files, kept in a SQLite file.

`CFactBase(path)` opens (or creates) the database file. Several processes may
use one file: it runs in WAL mode, a writer waits a short busy timeout for
another connection's write lock and otherwise reports failure (the caller
retries later), and changes written by another connection are found by a
poll and announced with the signal "external-db-contents-changed"
(database, set of locations).

The scans of other files that stored records into a file's scopes (a
derived scan of a module that sets attributes on it) are no longer done for
those files once the file's records go (its data replaced by data of another
time, cleared or forgotten). The session that made such a write announces
those scans with the signal "scans-undone" (database, dictionary location ->
(modification time of the file's data, frozenset of scan names)) in a
main-loop call soon after the write was committed, so that it runs them
again; until then a write of such a file's data of that time stores those
scans as not done, whatever its scans-done text says.

Records are stored as the ten-item database tuple of the analysis engine
(for_loc, for_scope, scan_name, scanned_loc, scanned_scope, scopes_seen,
class_ibytes, import_ibytes, serialized_data, -1). Locations are stored as
their urls and come back through `vornbase.location.CreateFromUrl`; scopes
seen are stored as JSON. Every value reaches SQL as a parameter.

A file's data is of the modification time it is stored with; beside it is
kept the file's identity at that time (size, inode, change time). When the
database is opened, a file that still has that time but another identity
(changed and its times set back, or another file renamed into its place) is
forgotten, with every record computed from it (see
`_ForgetFilesChangedInPlace`); a file gone from the disk keeps its own data,
and the records that other files' scans stored into it are forgotten.

Commits never copy the write-ahead log back into the database file: that
copy (a checkpoint) syncs the disk and can stall a commit for tens of
milliseconds, which the main loop cannot afford. A background thread with its
own connection runs a passive checkpoint (it never waits for readers or
writers) once enough has been committed since the last one.

A file whose stored rows cannot be read (a text that is not UTF-8, scopes
seen that are not the JSON written here, info bytes with a NUL byte or of
another type) counts as not stored: the read that finds it logs the damage,
deletes everything held for the file (the scans of other files that stored
records among its rows are then no longer done, for good in the session),
answers as for a file without data and announces the file with
"external-db-contents-changed" in an idle call, so that the file is scanned
again; the other files' data stays as it is. A
read that meets damaged pages of the database file does the same, and the
next open then makes the database anew; a write that meets them leaves the
file to that open, the session keeping its data in memory from then on.

A database file that cannot be written (a read-only file, a full disk, a
failing write) holds nothing back: its writes are reported as not done, so
the callers keep their data and offer it again, and for
`kUnwritableRetrySeconds` after such a failure the writes of the main
loop's callbacks are reported as not done at once, without trying the file
(a write outside a callback, such as the last ones of a session, is always
tried); after it, each write is tried with
its own commit until one succeeds. The failure is logged once, and once
more when the file can be written again. Writes already reported as done
whose commit failed are written again with the next transaction (or by the
poll). What is still unwritten when the database is destroyed (those
writes, and the files whose last offer was refused: their callers kept the
records for an offer that will not come) is logged, with the number of
records and files.

A file that cannot be opened (a missing or unwritable directory, a
directory, a file another process holds in exclusive locking mode, another
program's database: a file holding tables this one never makes, and none of
its own) leaves
the session working with a database in memory, gone with the session; this
is logged once. So does a file that another process deletes or replaces while
the session runs, or whose log files it deletes (found by the poll or the
next write): what the session stored so far is copied into memory and the
file at the path is not touched again. A file
that another connection holds locked while this one sets it up (two
sessions opening one new file) is tried again for `kOpenBusySeconds` first.
"""

import json
import os
import sqlite3
import stat
import threading
import time
import urllib.parse
import uuid

from screenkit import widgetglue
from vornbase import destroyable
from vornbase import dlog
from vornbase import location

_Dispatching = widgetglue.dispatching

try:
    from tervan import _factrows
except ImportError:  # a tree without the native writer: the SQL statements below
    _factrows = None

# Default poll period for changes made by other connections (ms).
kPollIntervalMs = 500

# Seconds during which a database file that could not be written is not
# tried again by the writes of the main loop's callbacks: they are reported
# as not done at once.
kUnwritableRetrySeconds = 5.0

# Seconds during which the set-up of a database file that another connection
# holds locked is tried again, before the session keeps its data in memory.
kOpenBusySeconds = 2.0

# Rows of the changes table kept when a session opens the file (the table
# is trimmed once it holds a quarter more): a poll reads the rows after its
# mark, which it moves to the last row, and a session starts with its mark
# at the last row, so the older rows are read by no session that polled
# since they were written. A session whose mark falls behind the rows kept
# hears of every file stored (see Poll).
kChangesKept = 20000

# Committed write transactions after which the background thread checkpoints
# the write-ahead log.
kCheckpointEvery = 16

# The connection's page cache (KiB). A first scan reads back, and rewrites,
# pages it wrote a few transactions before, most of them still in the
# write-ahead log; a cache of 2 MiB has dropped many of them and reads them
# again (about 2,900 more reads of 4 KiB in the default project's first
# scan). A cache that holds them all grows with the database (28 MiB more
# at the peak there), and each page of memory touched for the first time
# costs about eight such reads: the cache is kept small.
kPageCacheKiB = 2048

_SCHEMA = """
CREATE TABLE IF NOT EXISTS files (
    url TEXT PRIMARY KEY,
    mtime REAL NOT NULL,
    scans_done TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS records (
    url TEXT NOT NULL,
    for_scope TEXT NOT NULL,
    scan_key TEXT NOT NULL,
    scanned_url_key TEXT NOT NULL,
    scanned_scope_key TEXT NOT NULL,
    scopes_seen TEXT,
    class_ibytes BLOB,
    import_ibytes BLOB,
    data BLOB,
    PRIMARY KEY (url, for_scope, scan_key, scanned_url_key, scanned_scope_key)
);
CREATE TABLE IF NOT EXISTS changes (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    url TEXT NOT NULL,
    writer TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS file_ids (
    url TEXT PRIMARY KEY,
    mtime REAL NOT NULL,
    ident TEXT NOT NULL
);
"""


# The columns of each table, in order.
_kTableColumns = {
    'files': ('url', 'mtime', 'scans_done'),
    'records': ('url', 'for_scope', 'scan_key', 'scanned_url_key', 'scanned_scope_key', 'scopes_seen',
                'class_ibytes', 'import_ibytes', 'data'),
    'changes': ('seq', 'url', 'writer'),
    'file_ids': ('url', 'mtime', 'ident'),
}
_kTablesBeforeFileIds = {name: columns for name, columns in _kTableColumns.items() if name != 'file_ids'}


def _OptKey(value):
    """Key column of an optional text: '' for None, '=' + text otherwise."""
    return '' if value is None else '=' + value


def _FromOptKey(key):
    return None if key == '' else key[1:]


def _SqlFromOptKey(column):
    """`_FromOptKey` of a column, in SQL."""
    return "CASE %s WHEN '' THEN NULL ELSE substr(%s, 2) END" % (column, column)


def _Url(loc):
    return loc.fUrl


def _Loc(url):
    return location.CreateFromUrl(url)


_EncodeText = json.encoder.encode_basestring_ascii
_kInf = float('inf')


def _JsonFloat(value):
    """A float as json.dumps writes it."""
    if value != value:
        return 'NaN'
    if value == _kInf:
        return 'Infinity'
    if value == -_kInf:
        return '-Infinity'
    return float.__repr__(value)


def _EncodeSeen(seen):
    """The JSON text of a scopes-seen dict: a list of [url, scope, scope is
    bytes, time] lists, byte for byte as json.dumps writes it (written here
    item by item: the url and time texts repeat within a dict)."""
    if seen is None:
        return None
    parts = []
    append = parts.append
    urls = {}
    times = {}
    for (loc, scope), mtime in seen.items():
        url = _Url(loc)
        url_text = urls.get(url)
        if url_text is None:
            url_text = urls[url] = _EncodeText(url)
        mtime = float(mtime)
        # -0.0 and 0.0 are one key but two texts: only times above zero
        # are looked up.
        time_text = times.get(mtime) if mtime > 0.0 else None
        if time_text is None:
            time_text = _JsonFloat(mtime)
            if mtime > 0.0:
                times[mtime] = time_text
        if scope.__class__ is str:
            append('[%s, %s, false, %s]' % (url_text, _EncodeText(scope), time_text))
        elif isinstance(scope, bytes):
            append('[%s, %s, true, %s]' % (url_text, _EncodeText(scope.decode('utf-8', 'surrogateescape')),
                                          time_text))
        else:
            append('[%s, %s, false, %s]' % (url_text, json.dumps(scope), time_text))
    return '[' + ', '.join(parts) + ']'


# The decoder's scanner, called on a stored text directly (json.loads runs
# three Python calls and a whitespace match around it).
_ScanJson = json.decoder.JSONDecoder().scan_once


def _DecodeSeen(text, locs=None):
    """The scopes-seen dict of a stored text; `locs` (url -> location) keeps
    the locations made, for the next texts of one read."""
    if text is None:
        return None
    try:
        items, end = _ScanJson(text, 0)
    except StopIteration:
        items = end = None
    if end != len(text) or items.__class__ is not list:
        items = json.loads(text)
    if locs is None:
        locs = {}
    seen = {}
    for url, scope, is_bytes, mtime in items:
        if (url.__class__ is not str or is_bytes.__class__ is not bool or mtime.__class__ not in (int, float)
                or (is_bytes and scope.__class__ is not str)):
            raise ValueError('a scope seen of another form: %r' % ([url, scope, is_bytes, mtime],))
        if is_bytes:
            scope = scope.encode('utf-8', 'surrogateescape')
        loc = locs.get(url)
        if loc is None:
            loc = locs[url] = _Loc(url)
        seen[(loc, scope)] = mtime
    return seen


def _PathOfUrl(url):
    """The path name of a local file's url ('file:' + the absolute path),
    None for any other url."""
    if url.__class__ is str and url.startswith(location.kFileScheme):
        path = url[len(location.kFileScheme):]
        if path.startswith('/') and '\0' not in path:
            return path
    return None


def _StatIdentity(st):
    """What tells a file's content apart beside its modification time: its
    size, its inode and its change time. Writing the file, setting its
    times back (touch -r), renaming another file into its place or
    replacing it by a copy all give another change time, which programs
    cannot set."""
    return '%d:%d:%d' % (st.st_size, st.st_ino, st.st_ctime_ns)


def _DiskIdentity(url, mtime):
    """`_StatIdentity` of the regular file of `url` while its modification
    time is `mtime`; None when there is no such file (or it has another
    time: its content is then not the one of `mtime`)."""
    path = _PathOfUrl(url)
    if path is None:
        return None
    try:
        st = os.stat(path)
    except (OSError, ValueError):
        return None
    if not stat.S_ISREG(st.st_mode) or st.st_mtime != mtime:
        return None
    return _StatIdentity(st)


def _Gone(url):
    """True when the local file of `url` no longer exists: nothing, or no
    regular file, at its path (a file that cannot be looked at is not
    gone)."""
    path = _PathOfUrl(url)
    if path is None:
        return False
    try:
        st = os.stat(path)
    except (FileNotFoundError, NotADirectoryError):
        return True
    except (OSError, ValueError):
        return False
    return not stat.S_ISREG(st.st_mode)


def _OpenFile(path, busy_timeout, **options):
    """A connection to the database file at `path` (`options` go to
    sqlite3.connect). Its files are used through the native VFS that writes
    a transaction's log frames in one call and copies a checkpoint's pages in few calls
    (see tervan._factrows), where there is one."""
    vfs = None
    # The names SQLite takes for a database in memory or a temporary one
    # stay SQLite's, and a path with a NUL character is refused as before (in
    # a URI it would end the path there).
    if (path not in ('', ':memory:') and '\0' not in path and _factrows is not None
            and hasattr(_factrows, 'WalVfs')):
        vfs = _factrows.WalVfs()
    if vfs is None:
        return sqlite3.connect(path, timeout=busy_timeout, isolation_level=None, **options)
    # The path's bytes as the file system has them (a name that is no UTF-8
    # comes as surrogate escapes), each one SQLite must not read as part of
    # the URI's syntax quoted.
    uri = 'file:%s?vfs=%s' % (urllib.parse.quote(os.fsencode(os.path.abspath(path))), vfs)
    return sqlite3.connect(uri, timeout=busy_timeout, isolation_level=None, uri=True, **options)


def _Blob(value):
    return None if value is None else bytes(value)


class _CDamagedRow(ValueError):
    """A stored row of a file that cannot be read back."""


def _ReadSeen(text, locs=None):
    """`_DecodeSeen` of a stored text, any failure a damaged row."""
    try:
        return _DecodeSeen(text, locs)
    except Exception as exc:
        raise _CDamagedRow('scopes seen that cannot be read: %s' % repr(text)[:200]) from exc


def _ReadLoc(url):
    """`_Loc` of a stored url, any failure a damaged row."""
    try:
        return _Loc(url)
    except Exception as exc:
        raise _CDamagedRow('a location that cannot be read: %s' % repr(url)[:200]) from exc


def _IsDamage(exc):
    """True when `exc`, raised by a read of a file's rows, tells of a row
    that cannot be read (and not of a failing connection or call)."""
    if isinstance(exc, _CDamagedRow) or _IsDamagedFile(exc):
        return True
    text = str(exc)
    if isinstance(exc, sqlite3.OperationalError):
        return text.startswith('Could not decode to UTF-8')
    # The native reader's test of a scanned location key.
    return isinstance(exc, TypeError) and text.startswith('a record of ')


def _Storable(url):
    """False for a url that SQLite cannot take as text: one holding lone
    surrogates, the escapes of a file name whose bytes are no UTF-8. Nothing
    of such a file is stored, and reads find nothing stored for it."""
    if url.__class__ is not str or url.isascii():
        return True
    try:
        url.encode('utf-8')
    except UnicodeEncodeError:
        return False
    return True


def _Shown(url):
    """`url` as it can be printed (a lone surrogate as its escape)."""
    return url.encode('utf-8', 'backslashreplace').decode('utf-8') if url.__class__ is str else repr(url)


def _IsDamagedFile(exc):
    """True when `exc` tells of a database file whose pages are damaged."""
    return exc.__class__ is sqlite3.DatabaseError


def _RemakeDue(mark):
    """True when the mark file names a process that has ended: the session
    that found damaged pages is over (its helper processes and the process
    itself go on using the file while it runs)."""
    try:
        with open(mark) as f:
            pid = int(f.read().strip() or 0)
    except (OSError, ValueError):
        return False
    if pid <= 0:
        return True
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    except OSError:
        pass
    return False


def _CheckInfoBytes(value):
    """Class or import info bytes of a stored row: bytes (or None) without a
    NUL byte."""
    if value is not None and (value.__class__ is not bytes or b'\0' in value):
        raise _CDamagedRow('info bytes that cannot be read: %s' % repr(value)[:200])


# Records go to SQL in multi-row INSERT statements of a few fixed sizes (one
# prepared statement each): the url once as ?1, then eight values per record.
_kRecordParams = 8
_kInsertSizes = (256, 64, 16, 4, 1)
_kInsertSqlBySize = {}


def _InsertRows(left):
    for n in _kInsertSizes:
        if left >= n:
            return n
    return 0


def _InsertSql(n):
    sql = _kInsertSqlBySize.get(n)
    if sql is None:
        rows = []
        for i in range(n):
            b = 2 + i * _kRecordParams
            rows.append("(?1, ?%d, ?%d, ?%d, ?%d, nullif(?%d, 0), "
                        "CASE ?%d WHEN 0 THEN X'' ELSE ?%d END, CASE ?%d WHEN 0 THEN X'' ELSE ?%d END, "
                        "CASE ?%d WHEN 0 THEN X'' ELSE ?%d END)"
                        % (b, b + 1, b + 2, b + 3, b + 4, b + 5, b + 5, b + 6, b + 6, b + 7, b + 7))
        sql = _kInsertSqlBySize[n] = (
            'INSERT OR REPLACE INTO records (url, for_scope, scan_key, scanned_url_key, scanned_scope_key, '
            'scopes_seen, class_ibytes, import_ibytes, data) VALUES ' + ', '.join(rows))
    return sql


_kEmptyBytes = b''


def _BindBlob(value):
    """A blob column's value as bound: 0 for b'' (and None for None), other
    values as a bytearray of their bytes."""
    if value.__class__ is bytes:
        return 0 if value == _kEmptyBytes else bytearray(value)
    return None if value is None else bytearray(bytes(value))


def _RecordParams(loc, url, tuples):
    """The eight SQL values of each record (after the url), as bound by the
    multi-row INSERT statements."""
    own_key = '=' + url
    params = []
    extend = params.extend
    # The columns as _OptKey, _EncodeSeen and _Blob make them, inline: a
    # first scan saves tens of thousands of records. Values that the
    # driver would have to adapt (None, bytes) are bound in a form it
    # binds at once: None and b'' as the integer 0 (turned back into NULL
    # and X'' by the statement), other blobs as bytearrays.
    for t in tuples:
        for_loc = t[0]
        if for_loc is not loc and _Url(for_loc) != url:
            raise ValueError('record for %r saved with file %r' % (for_loc, loc))
        scan, scanned_loc, scanned_scope, seen, cls, imp, data = t[2], t[3], t[4], t[5], t[6], t[7], t[8]
        extend((t[1],
                '' if scan is None else '=' + scan,
                '' if scanned_loc is None else own_key if scanned_loc is loc else '=' + _Url(scanned_loc),
                '' if scanned_scope is None else '=' + scanned_scope,
                0 if seen is None else _EncodeSeen(seen),
                (bytearray(cls) if cls else 0) if cls.__class__ is bytes else _BindBlob(cls),
                (bytearray(imp) if imp else 0) if imp.__class__ is bytes else _BindBlob(imp),
                (bytearray(data) if data else 0) if data.__class__ is bytes else _BindBlob(data)))
    return params


class CFactBase(destroyable.CDestroyable):
    kSignals = ('external-db-contents-changed', 'scans-undone')

    def __init__(self, path, busy_timeout=0.2, poll_interval_ms=kPollIntervalMs, session_pid=None):
        destroyable.CDestroyable.__init__(self)
        self.fPath = os.fspath(path)
        # The process whose session uses the file: this one, or for a helper
        # process the session's own process (a mark of damaged pages names it).
        self.fSessionPid = session_pid or os.getpid()
        # True when the session's data is held in a database in memory (the
        # file could not be opened, or was deleted or replaced).
        self.fInMemory = False
        self._fConn = self._fCheckpointer = None
        self._fDamagedLocs = set()   # files forgotten for damaged rows, to be announced
        self._fDamagedUrls = set()   # files whose damaged rows are still stored (logged once)
        self._fAnnounceTag = None
        # Scans of other files undone by the open transaction, and those
        # committed and not announced yet: url -> (modification time of the
        # file's data, set of scan names) (see _RedoScan). Those undone as a
        # damaged file was forgotten are not announced (the file is scanned
        # again by the next session only: run before it, they would find
        # nothing of it) and stay undone for the session.
        self._fUndoneInWrite = {}
        self._fUndone = {}
        self._fKeptUndoneInWrite = {}
        self._fKeptUndone = {}
        self._fUndoneTag = None
        self._fRowWriter = self._fRowConn = self._fRowReader = None
        self._fWriterId = uuid.uuid4().hex
        self._fUnwritable = None     # why the file cannot be written, while it cannot
        self._fRetryAt = 0.0         # when a write is tried on such a file again
        self._fTooBig = {}           # url -> time of a file whose data was too big to store
        # url -> number of records of the file's last offer that was not
        # stored (the caller keeps them and offers them again; those still
        # refused when the database is closed are lost, and logged).
        self._fRefused = {}
        self._fFileId = None
        self._fLogIds = {}
        self._fConn = self._Connect(busy_timeout)
        self._AttachRowAccess()
        self._fCommitsSinceCheckpoint = 0
        self._fInBatch = False
        self._fPending = []   # writes not committed yet (see _Write)
        if not self.fInMemory:
            self._fCheckpointer = _MakeCheckpointer(
                self.fPath, (self._fFileId, self._fLogIds.get('-wal'), self._fLogIds.get('-shm')))
        self._fLastSeq = self._fConn.execute('SELECT COALESCE(MAX(seq), 0) FROM changes').fetchone()[0]
        self._fToAnnounce = set()    # changed files whose announcement did not reach every handler
        self._fPollFailure = None    # (type, text) of the failure of the last poll, once logged
        # Files changed in place since their data was stored, whose data is
        # still to be forgotten, and files gone from the disk, whose records
        # that other files' scans stored are still to be forgotten (see
        # _ForgetFilesChangedInPlace).
        self._fChangedInPlace = []
        self._fGoneStoredInto = []
        if not self.fInMemory:
            self._ForgetFilesChangedInPlace()
            self._TrimChanges()
        self._fPollTag = None
        if poll_interval_ms:
            self._fPollTag = widgetglue.timeout_add(poll_interval_ms, self._CB_Poll)

    def _AttachRowAccess(self):
        """Makes the native writer and reader on the connection: a file's
        records are written through the writer's prepared statements on
        this very connection (see SaveDataForFile), and read through the
        reader (see ReadScopeDataRecords)."""
        self._fRowConn = self._fConn
        self._fRowWriter = None
        if _factrows is not None:
            try:
                self._fRowWriter = _factrows.CRowWriter(self._fConn)
            except (TypeError, RuntimeError):
                pass
        self._fRowReader = None
        if _factrows is not None and hasattr(_factrows, 'CRowReader'):
            try:
                self._fRowReader = _factrows.CRowReader(self._fConn)
            except (TypeError, RuntimeError):
                pass

    def _DetachRowAccess(self):
        if self._fRowWriter is not None:
            self._fRowWriter.Close()
            self._fRowWriter = None
        if self._fRowReader is not None:
            self._fRowReader.Close()
            self._fRowReader = None
        self._fRowConn = None

    def _Connect(self, busy_timeout):
        """The connection to the database file, set up; a connection to a new
        database in memory when the file cannot be opened."""
        try:
            conn = self._ConnectFile(busy_timeout)
        except (sqlite3.Error, OSError, UnicodeDecodeError) as exc:
            dlog.Log('Analysis database %s cannot be opened (%s: %s); this session keeps its analysis data in '
                     'memory only' % (self.fPath, type(exc).__name__, exc))
            self.fInMemory = True
            return self._SetUp(sqlite3.connect(':memory:', isolation_level=None))
        self._fFileId = self._FileId()
        self._fLogIds = {suffix: self._FileId(suffix) for suffix in ('-wal', '-shm')}
        return conn

    def _FileId(self, suffix=''):
        """(device, inode) of the file at the database path (+ `suffix`), None
        when there is none."""
        try:
            st = os.stat(self.fPath + suffix)
        except OSError:
            return None
        return (st.st_dev, st.st_ino)

    def _ConnectFile(self, busy_timeout):
        """The connection to the database file, set up. A file that is not an
        SQLite database (or whose first pages are damaged, or in which the
        last session found damaged pages: a file path + ".remake" names the
        process of that session, which must have ended) is moved aside to the
        path + ".damaged" and a new database is made in its place. Another
        session opening the damaged file at the same time may have done so
        while this one read it: the file then at the path is opened (or made),
        not moved aside with what that session stored."""
        for attempt in range(3):
            opened = self._FileId()
            try:
                if os.path.isfile(self.fPath) and _RemakeDue(self.fPath + '.remake'):
                    # A read of the last session found damaged pages.
                    raise sqlite3.DatabaseError('damaged pages were found in the last session')
                return self._OpenAndSetUp(busy_timeout)
            except (sqlite3.DatabaseError, UnicodeDecodeError) as exc:
                # A locked, read-only or unopenable file is no damaged one. (The
                # message of an error that quotes damaged schema text can be no
                # UTF-8: the interpreter then raises that instead.)
                if isinstance(exc, sqlite3.OperationalError):
                    raise
                if self._FileId() != opened and attempt < 2:
                    continue   # another file (or none yet) is at the path now
                if not os.path.isfile(self.fPath):
                    raise
                failure = exc
                break
        try:
            os.replace(self.fPath, self.fPath + '.damaged')
        except OSError as e:
            # Said once, by the caller that keeps the data in memory.
            raise OSError('it cannot be read (%s), nor be moved aside (%s)' % (failure, e)) from e
        dlog.Log('Analysis database %s cannot be read (%s); it is moved to %s.damaged and made anew'
                 % (self.fPath, failure, self.fPath))
        for suffix in ('-wal', '-shm', '.remake'):
            try:
                os.remove(self.fPath + suffix)
            except FileNotFoundError:
                pass
        return self._OpenAndSetUp(busy_timeout)

    def _OpenAndSetUp(self, busy_timeout):
        """`_SetUp` of a new connection to the file. While another connection
        holds a lock the set-up needs (another session opening the same new
        file: its change to WAL mode, its tables being made), the set-up is
        tried again for up to `kOpenBusySeconds`: the session would otherwise
        keep its data in memory only."""
        end = time.monotonic() + kOpenBusySeconds
        while True:
            try:
                return self._SetUp(_OpenFile(self.fPath, busy_timeout))
            except sqlite3.OperationalError as exc:
                if not _IsBusy(exc) or time.monotonic() >= end:
                    raise
            time.sleep(0.02)

    def _SetUp(self, conn):
        try:
            # A file holding tables this database never makes, and none of
            # the tables it makes as it makes them, is another program's: it
            # is left as it is (its tables of our names were dropped, and
            # the file put in WAL mode).
            others = sorted(name for (name,) in conn.execute("SELECT name FROM sqlite_master WHERE type = 'table'")
                            if name not in _kTableColumns and not name.startswith('sqlite_'))
            if others and not any(columns == _kTableColumns[name] for name, columns in self._TablesHeld(conn).items()):
                raise sqlite3.OperationalError('it holds tables of another program (%s)'
                                               % ', '.join(others[:5] + ['...'] * (len(others) > 5)))
            conn.execute('PRAGMA journal_mode=WAL')
            conn.execute('PRAGMA synchronous=NORMAL')
            conn.execute('PRAGMA wal_autocheckpoint=0')
            # The undo data of a savepoint or statement stays in memory: past
            # 64 KiB it went to a temporary file, created, written and
            # deleted again within the transaction.
            conn.execute('PRAGMA temp_store=MEMORY')
            conn.execute('PRAGMA cache_size=-%d' % kPageCacheKiB)
            # Tables of another layout (or some of the tables missing) are
            # data this database cannot read: they are all made anew. The
            # tables are made in one transaction, in which they are looked at
            # again: another session opening the same new file at the same
            # time saw some of them made and the others not yet, took them
            # for another layout and dropped them.
            if self._TablesHeld(conn) != _kTableColumns:
                conn.execute('BEGIN IMMEDIATE')
                try:
                    have = self._TablesHeld(conn)
                    if have == _kTablesBeforeFileIds:
                        # A database of the layout before the files'
                        # identities were kept: its data stays. The files
                        # that still have the time of their data are taken
                        # as they are now, as that layout took them.
                        self._AddFileIds(conn)
                        have = self._TablesHeld(conn)
                    if have and have != _kTableColumns:
                        dlog.Log('Analysis database %s holds tables of another layout (%s); they are made anew'
                                 % (self.fPath, ', '.join(sorted(have))))
                        for name in have:
                            conn.execute('DROP TABLE "%s"' % name)
                    for statement in _SCHEMA.split(';'):
                        if statement.strip():
                            conn.execute(statement)
                    conn.execute('COMMIT')
                finally:
                    if conn.in_transaction:
                        conn.execute('ROLLBACK')
        except BaseException:
            conn.close()
            raise
        return conn

    @staticmethod
    def _AddFileIds(conn):
        """Makes the table file_ids in a database of the layout before it,
        with the present identity of every file whose data is of the time
        the file has now."""
        for statement in _SCHEMA.split(';'):
            if 'file_ids' in statement:
                conn.execute(statement)
        rows = []
        for url, mtime in conn.execute('SELECT url, mtime FROM files').fetchall():
            ident = _DiskIdentity(url, mtime) if mtime.__class__ is float else None
            if ident is not None:
                rows.append((url, mtime, ident))
        conn.executemany('INSERT OR REPLACE INTO file_ids (url, mtime, ident) VALUES (?, ?, ?)', rows)

    @staticmethod
    def _TablesHeld(conn):
        """Table name -> its column names, of the tables of `_kTableColumns`
        that the database holds."""
        have = {}
        for (name,) in conn.execute("SELECT name FROM sqlite_master WHERE type = 'table'").fetchall():
            if name in _kTableColumns:
                have[name] = tuple(r[1] for r in conn.execute('PRAGMA table_info("%s")' % name))
        return have

    # ---- transactions ------------------------------------------------------
    # Writes made while the host's main loop dispatches a callback share one
    # transaction, committed when the callback returns (one commit per idle
    # call instead of one per file). A failing write changes nothing: the
    # transaction is rolled back and begun again with the callback's earlier
    # writes (a savepoint per write would have SQLite keep a copy of every
    # page each write changes, for a failure that hardly ever comes).
    # Outside a dispatch every write is committed at once. Until its
    # transaction is committed, a write is kept, and written again should
    # the commit fail.

    def _Write(self, fn, write_and_commit=None):
        """Runs fn(conn) in a write transaction. True once done (committed, or
        in the transaction of the callback being dispatched); False (nothing
        changed) while another connection holds the write lock or while the
        file cannot be written. Outside a dispatch the write and its commit
        are write_and_commit(fn, conn) (by default fn(conn), then COMMIT).
        A write that meets damaged pages of the file is made in memory (see
        `_LeaveDamagedFile`)."""
        try:
            return self._WriteStep(fn, write_and_commit)
        except sqlite3.DatabaseError as exc:
            if not self._LeaveDamagedFile(exc):
                raise
        return self._WriteStep(fn, write_and_commit)

    def _WriteStep(self, fn, write_and_commit):
        if self._fUnwritable is not None and time.monotonic() < self._fRetryAt and _Dispatching():  # _WritesHeld()
            return False
        if not self._fInBatch:
            # A transaction begun in files that are no longer the ones at
            # the path would be copied into the file another process uses.
            self._LeaveReplacedFile()
        conn = self._fConn
        if not self._fInBatch:
            if not self._Begin():
                return False
            if self._fPending and not self._Replay():
                return False
            # A file that could not be written is tried again with one write
            # and its commit: in a callback's transaction the writes were
            # reported as done, and a commit that fails again at its end
            # left them where no read of this session finds them.
            if self._fUnwritable is None and widgetglue.call_at_dispatch_end(self._CB_DispatchEnd):
                self._fInBatch = True
            else:
                # The write and its commit, as one step of the transaction.
                if not self._InTransaction(write_and_commit or _WriteAndCommit, fn, conn):
                    return False
                self._Committed(True)
                return True
        try:
            fn(conn)
        except BaseException as e:
            # When the failure ended the whole transaction (a full disk or a
            # failing write may), or it cannot be begun again, the callback's
            # earlier writes are written again with the next write.
            if not (conn.in_transaction and self._TakeBack()):
                self._Rollback()
                self._fInBatch = False
            if isinstance(e, sqlite3.OperationalError) and self._NotDone(e):
                return False
            raise
        self._fPending.append(fn)
        return True

    def _TakeBack(self):
        """Takes back what a failed write did in the callback's transaction:
        rolled back, the transaction is begun again with the callback's
        earlier writes. False when that could not be done."""
        try:
            self._fConn.execute('ROLLBACK')
            return self._Begin() and (not self._fPending or self._Replay())
        except Exception:
            return False

    def _InTransaction(self, step, *args):
        """Runs step(*args) in the open transaction: True when done. When it
        raises, the transaction is rolled back: False when the write lock or
        the file was wanting (the write is offered again), else the error is
        raised."""
        try:
            step(*args)
        except sqlite3.OperationalError as e:
            self._Rollback()
            if self._NotDone(e):
                return False
            raise
        except BaseException:
            self._Rollback()
            raise
        return True

    def _NotDone(self, error):
        """True when `error`, raised by a write, leaves the write not done and
        to be offered again (another connection holds the write lock, or the
        file cannot be written: noted and logged once)."""
        if _IsBusy(error):
            return True
        if not _IsUnwritable(error):
            return False
        if self._fUnwritable is None:
            dlog.Log('Analysis database %s cannot be written (%s); analysis data is kept in memory until the file '
                     'can be written again' % (self.fPath, error))
        self._fUnwritable = str(error)
        self._fRetryAt = time.monotonic() + kUnwritableRetrySeconds
        return True

    def _WritesHeld(self):
        """True while the file could not be written and the next try is not
        due yet, for a write made in a callback of the main loop. A write
        outside one (a host writing everything at the end of its work, the
        info cache's writes as it is destroyed) tries the file whenever the
        last failure was: it may be the last offer of its data, which a
        file that can be written again by now would have lost."""
        return self._fUnwritable is not None and time.monotonic() < self._fRetryAt and _Dispatching()

    def _Rollback(self):
        if self._fConn.in_transaction:
            self._fConn.execute('ROLLBACK')

    def _Begin(self):
        # A transaction begins: the writes replayed in it note again what
        # they undo.
        self._fUndoneInWrite = {}
        self._fKeptUndoneInWrite = {}
        try:
            if self._fRowWriter is not None and self._fRowConn is self._fConn:
                # The same statement, run by the writer on the connection.
                self._fRowWriter.Begin()
            else:
                self._fConn.execute('BEGIN IMMEDIATE')
        except sqlite3.OperationalError as e:
            if self._NotDone(e):
                return False
            raise
        return True

    def _Replay(self):
        """Writes again, in their order, the writes whose commit failed; False
        (and the transaction rolled back) when the file cannot take them."""
        def replay():
            for pending in self._fPending:
                pending(self._fConn)
        return self._InTransaction(replay)

    def _Commit(self, written=False):
        """Commits the open transaction (`written`: it holds a write made
        outside a dispatch): True when done. When that fails the
        transaction is rolled back and the writes of earlier dispatches stay
        pending for the next transaction: False when the write lock or the
        file was wanting, else the error is raised."""
        if not self._InTransaction(self._fConn.execute, 'COMMIT'):
            return False
        self._Committed(written)
        return True

    def _Committed(self, written):
        """What follows a commit that succeeded (see _Commit)."""
        wrote = written or bool(self._fPending)
        del self._fPending[:]
        if self._fKeptUndoneInWrite:
            undone, self._fKeptUndoneInWrite = self._fKeptUndoneInWrite, {}
            for url, (mtime, scans) in undone.items():
                self._NoteUndone(self._fKeptUndone, url, mtime, scans)
        if self._fUndoneInWrite:
            undone, self._fUndoneInWrite = self._fUndoneInWrite, {}
            for url, (mtime, scans) in undone.items():
                self._NoteUndone(self._fUndone, url, mtime, scans)
            if self._fUndoneTag is None:
                # Before the next idle call of the scans (whose priority is
                # above that of plain idle calls).
                self._fUndoneTag = widgetglue.idle_add(self._CB_AnnounceUndone, priority=widgetglue.PRIORITY_DEFAULT)
        if self._fUnwritable is not None and wrote:
            self._fUnwritable = None
            dlog.Log('Analysis database %s can be written again' % self.fPath)
        self._fCommitsSinceCheckpoint += 1
        if self._fCommitsSinceCheckpoint >= kCheckpointEvery:
            self._fCommitsSinceCheckpoint = 0
            if self._fCheckpointer is not None:
                self._fCheckpointer.Request()

    def _CB_DispatchEnd(self):
        if not self._fInBatch:
            return
        self._fInBatch = False
        if self._fConn is not None:
            try:
                self._Commit()
            except sqlite3.DatabaseError as exc:
                if not self._LeaveDamagedFile(exc):
                    raise
                # The callback's writes, left pending, go to memory.
                self.Flush()

    def Flush(self):
        """Commits what was written in the callback being dispatched, and
        writes again what a failed commit left pending. True when nothing is
        left pending; False while another connection holds the write lock or
        the file cannot be written."""
        try:
            return self._FlushStep()
        except sqlite3.DatabaseError as exc:
            if not self._LeaveDamagedFile(exc):
                raise
        return self._FlushStep()

    def _FlushStep(self):
        if self._fInBatch:
            self._fInBatch = False
            if not self._Commit():
                return False
        elif self._fPending:
            if not self._Begin() or not self._Replay():
                return False
            return self._Commit()
        return True

    def _NoteChange(self, conn, url):
        # The poll mark stays where it is: another connection may have
        # committed changes numbered below this one that the next poll has
        # still to announce (own changes are skipped there).
        conn.execute('INSERT INTO changes (url, writer) VALUES (?, ?)', (url, self._fWriterId))

    def _TrimChanges(self):
        """Deletes the rows of the changes table but the last
        `kChangesKept`, once they are a quarter more than that (see
        `kChangesKept`). Left for a later session while the file cannot be
        written or another connection holds the write lock."""
        try:
            low = self._fConn.execute('SELECT MIN(seq) FROM changes').fetchone()[0]
        except sqlite3.Error:
            return
        if low is None or self._fLastSeq - low + 1 <= kChangesKept + kChangesKept // 4:
            return
        first_kept = self._fLastSeq - kChangesKept + 1

        def write(conn):
            conn.execute('DELETE FROM changes WHERE seq < ?', (first_kept,))

        try:
            self._Write(write)
        except sqlite3.Error:
            pass

    # ---- files changed in place ------------------------------------------------
    # A file's data is of its modification time; a file can change and keep
    # that time (its times set back after an edit, as touch -r or a copy
    # keeping times does; another file of the same time renamed into its
    # place). With a file's data is kept the identity the file had at that
    # time (`_StatIdentity`, table file_ids), and when the database is
    # opened the data of a file whose time is still the one stored but whose
    # identity is another is forgotten, together with every record computed
    # from the file as it was: no later check of times could tell those
    # records from current ones.
    #
    # A file gone from the disk keeps its own data (reads of it find no
    # file), but the records that other files' scans stored into it go, and
    # those scans are no longer done: the module they set attributes on may
    # live on elsewhere (b.py turned into the package b/), where they must
    # store them again.

    def _ForgetFilesChangedInPlace(self):
        """Forgets (see `_ForgetComputedFrom`) the data of the files that
        have the stored modification time and another identity than the one
        stored with their data (or none stored for that time), and (see
        `_ForgetStoredInto`) what other files' scans stored into files that
        no longer exist. Done when the database is opened; while another
        connection holds the write lock the files are tried again at each
        poll."""
        if not (self._fChangedInPlace or self._fGoneStoredInto):
            try:
                rows = self._fConn.execute('SELECT files.url, files.mtime, file_ids.mtime, file_ids.ident FROM files '
                                           'LEFT JOIN file_ids ON file_ids.url = files.url').fetchall()
            except sqlite3.Error:
                return
            changed, gone = [], []
            for url, mtime, id_mtime, ident in rows:
                if mtime.__class__ is not float:
                    continue
                now = _DiskIdentity(url, mtime)
                if now is not None:
                    if id_mtime != mtime or ident != now:
                        changed.append(url)
                elif _Gone(url):
                    gone.append(url)
            gone = self._StoredIntoByOthers(gone)
            if not changed and not gone:
                return
            if changed:
                dlog.Log('Analysis database %s: %d files changed since their data was stored and kept their '
                         'modification times (%s%s); their data and what was computed from it is forgotten'
                         % (self.fPath, len(changed), ', '.join(_Shown(u) for u in changed[:3]),
                            ', ...' if len(changed) > 3 else ''))
            self._fChangedInPlace, self._fGoneStoredInto = changed, gone

        changed, gone = list(self._fChangedInPlace), list(self._fGoneStoredInto)

        def write(conn):
            if changed:
                self._ForgetComputedFrom(conn, changed)
            for url in gone:
                self._ForgetStoredInto(conn, url)

        try:
            if self._Write(write):
                self._fChangedInPlace, self._fGoneStoredInto = [], []
        except sqlite3.Error as e:
            dlog.Log('Analysis database %s: the data of files changed in place or gone was not forgotten: %s'
                     % (self.fPath, e))
            self._fChangedInPlace, self._fGoneStoredInto = [], []

    def _StoredIntoByOthers(self, urls):
        """The files of `urls` that hold records of other files' scans."""
        held = []
        for url in urls:
            try:
                row = self._fConn.execute("SELECT 1 FROM records WHERE url = ? AND scanned_url_key NOT IN ('', ?) "
                                          'LIMIT 1', (url, _OptKey(url))).fetchone()
            except sqlite3.Error:
                continue
            if row is not None:
                held.append(url)
        return held

    def _ForgetStoredInto(self, conn, url):
        """Deletes the records that other files' scans stored into `url`;
        those scans are no longer done (see `_RedoScansStoredInto`)."""
        self._RedoScansStoredInto(conn, url)
        conn.execute("DELETE FROM records WHERE url = ? AND scanned_url_key NOT IN ('', ?)", (url, _OptKey(url)))
        self._NoteChange(conn, url)

    def _ForgetComputedFrom(self, conn, urls):
        """Deletes the data of the files `urls` and every record computed
        from those files as they were: the records their scans stored into
        other files and those whose scopes seen name one of them. The scans
        that made the deleted records are no longer done for the files they
        scanned (see `_RedoScansStoredInto`), so that they run again. One
        pass over the records, however many files go (a project restored
        from a copy that keeps times changed every file in place)."""
        execute = conn.execute
        gone = set(urls)
        rowids, redo, others = [], set(), set()
        for rowid, url, url_key, scan_key, seen in execute(
                'SELECT rowid, url, scanned_url_key, scan_key, scopes_seen FROM records').fetchall():
            if url in gone:
                continue
            source = _FromOptKey(url_key) if url_key.__class__ is str else None
            made = source in gone
            if not made and seen.__class__ is str:
                try:
                    items = json.loads(seen)
                    made = any(item[0] in gone for item in items)
                except (ValueError, TypeError, IndexError, KeyError):
                    pass  # damaged: a read of the row finds it so
            if not made:
                continue
            rowids.append((rowid,))
            others.add(url)
            scan = _FromOptKey(scan_key) if scan_key.__class__ is str else None
            if source is not None and scan is not None and source not in gone:
                redo.add((source, scan))
        for source, scan in sorted(redo):
            self._RedoScan(conn, source, scan)
        conn.executemany('DELETE FROM records WHERE rowid = ?', rowids)
        for other in sorted(others):
            self._NoteChange(conn, other)
        for url in urls:
            self._RedoScansStoredInto(conn, url)
            execute('DELETE FROM records WHERE url = ?', (url,))
            execute('DELETE FROM files WHERE url = ?', (url,))
            execute('DELETE FROM file_ids WHERE url = ?', (url,))
            self._NoteChange(conn, url)

    # ---- writes --------------------------------------------------------------
    def _BeforeWriteOfTime(self, conn, url, mtime):
        """Before a write of the data of `url` of modification time `mtime`.
        The first write of that time keeps the identity of the file beside
        the data (the data was read from the file shortly before; a file
        that has another time by now, is gone or is no local file gets
        none); the later writes of that time keep it as it is. When the
        file's data of another time goes: see _RedoScansStoredInto."""
        row = conn.execute('SELECT mtime FROM files WHERE url = ?', (url,)).fetchone()
        if row is not None and row[0] == mtime:
            return
        if row is not None:
            self._RedoScansStoredInto(conn, url)
        ident = _DiskIdentity(url, mtime)
        if ident is None:
            conn.execute('DELETE FROM file_ids WHERE url = ?', (url,))
        else:
            conn.execute('INSERT OR REPLACE INTO file_ids (url, mtime, ident) VALUES (?, ?, ?)', (url, mtime, ident))

    def _RedoScansStoredInto(self, conn, url, kept=False):
        """Before the records of `url` go: the scans of other files that
        stored records among them (a derived scan of a file that uses this
        one) are no longer done for those files, so that a later session runs
        them again. Their records were computed from this file as it was; a
        session that reads them back finds them stale, and the scan that made
        them would otherwise count as done."""
        execute = conn.execute
        sources = execute('SELECT DISTINCT scanned_url_key, scan_key FROM records WHERE url = ? AND '
                          'scanned_url_key != ?', (url, _OptKey(url))).fetchall()
        for url_key, scan_key in sources:
            if url_key.__class__ is not str or scan_key.__class__ is not str:
                continue  # damaged: no scan to name
            source, scan = _FromOptKey(url_key), _FromOptKey(scan_key)
            if source is None or scan is None:
                continue
            self._RedoScan(conn, source, scan, kept)

    def _RedoScan(self, conn, source, scan, kept=False):
        """The scan `scan` is no longer done for the file `source`; once
        committed, the session hears of it (see _CB_AnnounceUndone), or with
        `kept` it stays undone for the session."""
        changed = conn.execute("UPDATE files SET scans_done = trim(replace(',' || scans_done || ',', "
                               "',' || ? || ',', ','), ',') WHERE url = ? AND scans_done != trim(replace("
                               "',' || scans_done || ',', ',' || ? || ',', ','), ',')",
                               (scan, source, scan)).rowcount
        if changed:
            self._NoteChange(conn, source)
            row = conn.execute('SELECT mtime FROM files WHERE url = ?', (source,)).fetchone()
            self._NoteUndone(self._fKeptUndoneInWrite if kept else self._fUndoneInWrite, source, row[0], (scan,))

    @staticmethod
    def _NoteUndone(undone, url, mtime, scans):
        """Adds `scans`, undone for the data of `url` of time `mtime`, to
        `undone` (see _fUndone); those noted for another time go."""
        held = undone.get(url)
        if held is None or held[0] != mtime:
            undone[url] = held = (mtime, set())
        held[1].update(scans)

    def _UndoneScans(self, url, mtime):
        """The scans undone for the data of `url` of time `mtime` that the
        session has not heard of yet (a set, possibly empty)."""
        out = set()
        for undone in (self._fUndone, self._fUndoneInWrite, self._fKeptUndone, self._fKeptUndoneInWrite):
            held = undone.get(url)
            if held is not None and held[0] == mtime:
                out |= held[1]
        return out

    def _CB_AnnounceUndone(self):
        """Emits "scans-undone" for the undone scans committed so far. The
        session's in-memory scans-done texts still hold them until its
        handlers have run: a write of such a file meanwhile stores them as
        not done (see SaveDataForFile)."""
        self._fUndoneTag = None
        undone, self._fUndone = self._fUndone, {}
        if not undone or self.destroyed():
            return False
        try:
            self.emit('scans-undone', self, {_Loc(url): (mtime, frozenset(scans))
                                             for url, (mtime, scans) in undone.items()})
        except BaseException:
            # Still unheard: their files' writes keep storing them as not
            # done, and the next announcement names them again.
            for url, (mtime, scans) in undone.items():
                if url not in self._fUndone:
                    self._fUndone[url] = (mtime, scans)
            raise
        return False

    def SaveDataForFile(self, loc, tuples, scans_done, mtime):
        """Stores the file's records (upserted by key) and scans-done value for
        modification time `mtime`; data of another time is replaced."""
        # The test of _WritesHeld, made in place: while the file cannot be
        # written each scan offers its files again.
        if self._fUnwritable is not None and time.monotonic() < self._fRetryAt and _Dispatching():
            self._fRefused[loc.fUrl] = _Count(tuples)
            return False
        url = loc.fUrl  # _Url(loc)
        mtime = float(mtime)
        if self._fRefused:
            self._fRefused.pop(url, None)
        if url in self._fTooBig:
            if self._fTooBig[url] == mtime:
                # Nothing of the file is stored until it changes (see below).
                return True
            del self._fTooBig[url]
        if not _Storable(url):
            # As for data too big to store: kept in memory for this session.
            self._fTooBig[url] = mtime
            dlog.Log('Analysis data of %s cannot be stored (its name is no UTF-8); it is kept in memory for this '
                     'session only' % _Shown(url))
            return True
        # The native writer takes the columns packed at once (a record of
        # another file raises here as below); values of a kind it leaves to
        # Python give None and the statements below.
        packed = params = None
        scans_text = scans_done or ''
        if (self._fUndone or self._fUndoneInWrite or self._fKeptUndone or self._fKeptUndoneInWrite) \
                and scans_text.__class__ is str:
            undone = self._UndoneScans(url, mtime)
            if undone:
                scans_text = ','.join(s for s in scans_text.split(',') if s not in undone)
        too_big = []
        try:
            if self._fRowWriter is not None and (scans_done is None or scans_done.__class__ is str):
                packed = _factrows.PackRecords(loc, url, tuples)
            params = _RecordParams(loc, url, tuples) if packed is None else None
        except UnicodeEncodeError as e:
            # A record names a file whose name is no UTF-8: as below.
            too_big.append(e)

        def refused(error, conn):
            """True when `error` is a value longer than the database takes,
            or a text it cannot take (a file name that is no UTF-8), which
            fails its own statement only (the transaction goes on): the file's
            data is then not stored."""
            nonlocal packed, params
            if not (_IsTooBig(error) or isinstance(error, UnicodeEncodeError)) or not conn.in_transaction:
                return False
            too_big.append(error)
            packed = params = None
            return True

        def write(conn):
            if not too_big:
                try:
                    self._BeforeWriteOfTime(conn, url, mtime)
                    if packed is not None:
                        if conn is self._fRowConn:
                            self._fRowWriter.WriteFile(url, mtime, scans_text, self._fWriterId, packed)
                            return
                        write_params(conn, _RecordParams(loc, url, tuples))
                    else:
                        write_params(conn, params)
                    return
                except (sqlite3.Error, OverflowError, UnicodeEncodeError) as e:
                    if not refused(e, conn):
                        raise
            # The file's data cannot be stored: nothing of it stays (what
            # this write or an earlier one stored of it included), so that
            # no session takes the file as scanned and serves part of its
            # records; its records stay in memory for this session.
            conn.execute('DELETE FROM records WHERE url = ?', (url,))
            conn.execute('DELETE FROM files WHERE url = ?', (url,))
            conn.execute('DELETE FROM file_ids WHERE url = ?', (url,))
            self._NoteChange(conn, url)

        # What the write stores, should it be lost (see _destroy_impl).
        write.fStores = ((url, _Count(tuples)),)

        def write_and_commit(fn, conn):
            if packed is not None and conn is self._fRowConn and not too_big:
                try:
                    self._BeforeWriteOfTime(conn, url, mtime)
                    # The write and its commit in one call of the writer.
                    self._fRowWriter.WriteFile(url, mtime, scans_text, self._fWriterId, packed, True)
                    return
                except (sqlite3.Error, OverflowError, UnicodeEncodeError) as e:
                    if not refused(e, conn):
                        raise
            fn(conn)
            conn.execute('COMMIT')

        def write_params(conn, params):
            count = len(params) // _kRecordParams
            execute = conn.execute
            # The file's records of another time go before the new ones (a
            # test of the time inside the DELETE would be made on every row
            # of the file).
            row = execute('SELECT mtime FROM files WHERE url = ?', (url,)).fetchone()
            if row is not None and row[0] != mtime:
                execute('DELETE FROM records WHERE url = ?', (url,))
            execute('INSERT INTO files (url, mtime, scans_done) VALUES (?, ?, ?) '
                    'ON CONFLICT(url) DO UPDATE SET mtime = excluded.mtime, scans_done = excluded.scans_done',
                    (url, mtime, scans_text))
            done = 0
            while done < count:
                n = _InsertRows(count - done)
                if done == 0 and n == count:
                    execute(_InsertSql(n), [url] + params)
                else:
                    execute(_InsertSql(n), [url] + params[done * _kRecordParams:(done + n) * _kRecordParams])
                done += n
            self._NoteChange(conn, url)

        ok = False
        try:
            ok = self._Write(write, write_and_commit)
        finally:
            if not ok:
                self._fRefused[url] = write.fStores[0][1]
        if ok and too_big:
            # Offered again, the data would be packed (and refused) again.
            self._fTooBig[url] = mtime
            if isinstance(too_big[0], UnicodeEncodeError):
                dlog.Log('Analysis data of %s cannot be stored (a file name in it is no UTF-8); it is kept in '
                         'memory for this session only' % url)
            else:
                dlog.Log('Analysis data of %s is too big to store (%s); it is kept in memory for this session only'
                         % (url, too_big[0]))
        return ok

    def ClearInfoForFiles(self, locs):
        """Deletes everything held for the files."""
        urls = [_Url(l) for l in locs if _Storable(_Url(l))]
        if self._WritesHeld():
            for url in urls:
                self._fRefused.setdefault(url, 0)
            return False

        def write(conn):
            for url in urls:
                self._RedoScansStoredInto(conn, url)
                conn.execute('DELETE FROM records WHERE url = ?', (url,))
                conn.execute('DELETE FROM files WHERE url = ?', (url,))
                conn.execute('DELETE FROM file_ids WHERE url = ?', (url,))
                self._NoteChange(conn, url)

        write.fStores = tuple((url, 0) for url in urls)
        ok = False
        try:
            ok = self._Write(write)
        finally:
            for url in urls:
                if ok:
                    self._fRefused.pop(url, None)
                else:
                    self._fRefused.setdefault(url, 0)
        return ok

    # ---- reads ---------------------------------------------------------------
    # A read asks for the file's rows and tests the file's time in the same
    # statement: one statement (and one read transaction) per read.
    _kAtTime = 'EXISTS (SELECT 1 FROM files WHERE files.url = ? AND files.mtime = ?)'

    # Up to this many scope names go to SQL as an IN list; a longer list (a
    # read of most of a file's scopes) is tested on the file's rows here.
    _kMaxScopesInSql = 16

    def ReadScopeDataRecords(self, loc, scan_names, scope_names, mtime):
        """Database tuples of the given scans and scopes (["*"]: every scope)
        of the file, when its data is of modification time `mtime`; none
        when a row of the file cannot be read (the file is then forgotten)."""
        if not _Storable(_Url(loc)):
            return []
        try:
            return self._ReadScopeDataRecords(loc, scan_names, scope_names, mtime)
        except (sqlite3.DatabaseError, TypeError, ValueError) as exc:
            self._ForgetDamagedFile(loc, exc)
            return []

    def _ReadScopeDataRecords(self, loc, scan_names, scope_names, mtime):
        url = _Url(loc)
        scan_keys = [_OptKey(s) for s in scan_names]
        if not scan_keys:
            return []
        reader = self._fRowReader
        if reader is not None and url.__class__ is str:
            # The native reader makes the same tuples from the same rows.
            scopes = wanted = None
            if '*' not in scope_names:
                scopes = list(scope_names)
                if len(scopes) > self._kMaxScopesInSql:
                    wanted, scopes = frozenset(scopes), None
            if (all(k.__class__ is str for k in scan_keys)
                    and (scopes is None or all(s.__class__ is str for s in scopes))):
                if scopes == []:
                    return []
                return reader.ReadRecords(_Loc(url), url, float(mtime), scan_keys, scopes, wanted, _ReadLoc,
                                          _ReadSeen)
        # The optional keys come back decoded ('' -> NULL, else the text
        # after '=').
        sql = ('SELECT for_scope, %s, scanned_url_key, %s, scopes_seen, class_ibytes, import_ibytes, data '
               'FROM records WHERE url = ? AND scan_key IN (%s)'
               % (_SqlFromOptKey('scan_key'), _SqlFromOptKey('scanned_scope_key'), ', '.join('?' * len(scan_keys))))
        params = [url] + scan_keys
        wanted = None
        if '*' not in scope_names:
            scopes = list(scope_names)
            if len(scopes) <= self._kMaxScopesInSql:
                sql += ' AND for_scope IN (%s)' % ', '.join('?' * len(scopes))
                params += scopes
            else:
                wanted = frozenset(scopes)
        sql += ' AND ' + self._kAtTime + ' ORDER BY rowid'
        params += [url, float(mtime)]
        for_loc = _Loc(url)
        locs = {'': None, '=' + url: for_loc}
        seen_locs = {url: for_loc}
        out = []
        append = out.append
        get = locs.get
        for (for_scope, scan_name, surl_key, sscope, seen, cls, imp, data) in self._fConn.execute(sql, params):
            if wanted is not None and for_scope not in wanted:
                continue
            if surl_key.__class__ is not str:
                raise TypeError('a record of %s has a scanned location key of another type' % url)
            if sscope is not None and sscope.__class__ is not str:
                raise TypeError('a record of %s has a scanned scope key of another type' % url)
            for value in (cls, imp, data):
                if value is not None and value.__class__ is not bytes:
                    raise TypeError('a record of %s has info bytes or data of another type' % url)
            if (cls and b'\0' in cls) or (imp and b'\0' in imp):
                raise TypeError('a record of %s has info bytes with a NUL byte' % url)
            sloc = get(surl_key, locs)
            if sloc is locs:
                sloc = locs[surl_key] = _ReadLoc(surl_key[1:])
            append((for_loc, for_scope, scan_name, sloc, sscope,
                    None if seen is None else _ReadSeen(seen, seen_locs), cls, imp, data, -1))
        return out

    def ReadScopeNames(self, loc, scan_name, mtime):
        """The scope names of the file's records of the scan, when its data is
        of modification time `mtime`; none when a name cannot be read (the
        file is then forgotten)."""
        if not _Storable(loc.fUrl):
            return []
        try:
            url = loc.fUrl
            reader = self._fRowReader
            if reader is not None and url.__class__ is str and (scan_name is None or scan_name.__class__ is str):
                # _ReadScopeNames's native read, called here.
                names = reader.ReadScopeNames(url, '' if scan_name is None else '=' + scan_name, float(mtime))
            else:
                names = self._ReadScopeNames(loc, scan_name, mtime)
            for name in names:
                if name.__class__ is not str:
                    raise _CDamagedRow('a scope name of another type: %r' % (name,))
        except (sqlite3.DatabaseError, ValueError) as exc:
            self._ForgetDamagedFile(loc, exc)
            return []
        return names

    def _ReadScopeNames(self, loc, scan_name, mtime):
        url = _Url(loc)
        key = _OptKey(scan_name)
        if self._fRowReader is not None and url.__class__ is str and key.__class__ is str:
            return self._fRowReader.ReadScopeNames(url, key, float(mtime))
        rows = self._fConn.execute('SELECT DISTINCT for_scope FROM records WHERE url = ? AND scan_key = ? AND '
                                   + self._kAtTime, (url, _OptKey(scan_name), url, float(mtime)))
        return [r[0] for r in rows]

    def GetScansDone(self, loc_mtimes):
        """The scans-done texts of the files whose data is of the given
        modification times; a file whose entry cannot be read has none (and
        is forgotten)."""
        out = {}
        reader = self._fRowReader
        for loc, mtime in loc_mtimes.items():
            url = _Url(loc)
            if not _Storable(url):
                continue
            try:
                if reader is not None and url.__class__ is str:
                    row = reader.ReadFile(url)
                else:
                    row = self._fConn.execute('SELECT mtime, scans_done FROM files WHERE url = ?',
                                              (url,)).fetchone()
                if row is not None and row[0] == float(mtime) and row[1].__class__ is not str:
                    raise _CDamagedRow('scans done of another type: %r' % (row[1],))
            except (sqlite3.DatabaseError, ValueError) as exc:
                self._ForgetDamagedFile(loc, exc)
                continue
            if row is not None and row[0] == float(mtime):
                out[loc] = row[1]
        return out

    def _ForgetDamagedFile(self, loc, exc):
        """Deletes everything held for a file of which a stored row cannot be
        read (`exc`, raised by a read of its rows, tells so), and announces
        the file in an idle call; raises `exc` when it tells of something
        else (a failing connection or call). Damaged pages of the database
        file are left to the next open, which makes the database anew."""
        if not _IsDamage(exc):
            raise exc
        url = _Url(loc)
        if url not in self._fDamagedUrls:
            dlog.Log('Analysis database %s: stored data of %s cannot be read (%s: %s); the file counts as not '
                     'stored' % (self.fPath, url, type(exc).__name__, exc))
        self._fDamagedUrls.add(url)
        if _IsDamagedFile(exc):
            # Damaged pages may hold anything, and writes to them fail.
            self._MarkRemake()
        else:
            def write(conn):
                # What other files' scans stored among its rows goes too.
                self._RedoScansStoredInto(conn, url, kept=True)
                conn.execute('DELETE FROM records WHERE url = ?', (url,))
                conn.execute('DELETE FROM files WHERE url = ?', (url,))
                conn.execute('DELETE FROM file_ids WHERE url = ?', (url,))
                self._NoteChange(conn, url)

            try:
                # While another connection writes, the rows stay: the next
                # read finds them again.
                if self._Write(write):
                    self._fDamagedUrls.discard(url)
            except sqlite3.Error as e:
                dlog.Log('Analysis database %s: the data of %s was not deleted: %s' % (self.fPath, url, e))
        self._fDamagedLocs.add(loc)
        if self._fAnnounceTag is None:
            self._fAnnounceTag = widgetglue.idle_add(self._CB_AnnounceDamaged)

    def _MarkRemake(self):
        """Has the next open after this session make the database anew."""
        try:
            with open(self.fPath + '.remake', 'w') as f:
                f.write('%d\n' % self.fSessionPid)
        except OSError:
            pass

    def _LeaveDamagedFile(self, exc):
        """When `exc`, raised by a write, tells of damaged pages of the
        database file (a file cut short or overwritten by another program),
        the file is marked to be made anew by the next open, as for a read
        that meets them, and the session keeps its analysis data in memory
        from then on, without what the file held: damaged pages may hold
        anything, and every later write to them would fail out of the scan
        that stores its records. True when so; False for any other failure
        (and for a database in memory already)."""
        if not _IsDamagedFile(exc) or self.fInMemory or self._fConn is None:
            return False
        try:
            self._Rollback()
        except sqlite3.Error:
            pass
        self._fInBatch = False
        self._MarkRemake()
        self._LeaveFile('Analysis database %s has damaged pages (%s); it is made anew when it is next opened'
                        % (self.fPath, exc), copy=False, file_left=False)
        return True

    def _CB_AnnounceDamaged(self):
        self._fAnnounceTag = None
        locs, self._fDamagedLocs = self._fDamagedLocs, set()
        if locs and not self.destroyed():
            try:
                self.emit('external-db-contents-changed', self, locs)
            except BaseException:
                # A handler raised: the files are announced again with the
                # next poll (or they would never be scanned again).
                self._fToAnnounce = self._fToAnnounce | locs
                raise
        return False

    def _OwnScopeRows(self, locs, scan_name, column):
        """(location, scope, value) of the own-scope records of the scan whose
        `column` may hold something: rows with an empty blob there are left
        out by SQL (most records import nothing and define no class). A file
        with a row that cannot be read gives none (and is forgotten)."""
        for loc in locs:
            url = _Url(loc)
            if not _Storable(url):
                continue
            try:
                rows = self._fConn.execute(
                    'SELECT for_scope, %s FROM records WHERE url = ? AND scan_key = ? AND scanned_url_key = ? '
                    'AND scanned_scope_key = \'=\' || for_scope AND %s IS NOT X\'\' ORDER BY rowid'
                    % (column, column), (url, _OptKey(scan_name), _OptKey(url))).fetchall()
                for scope, value in rows:
                    _CheckInfoBytes(value)
            except (sqlite3.DatabaseError, ValueError) as exc:
                self._ForgetDamagedFile(loc, exc)
                continue
            for scope, value in rows:
                yield loc, scope, value

    def GetAllImports(self, locs, scan_name):
        """(location, scope, import info bytes) of every own-scope record of
        the scan that imports something."""
        return [(loc, scope, imp) for loc, scope, imp in self._OwnScopeRows(locs, scan_name, 'import_ibytes')
                if imp]

    def GetAllClasses(self, locs, scan_name):
        """(location, class info bytes), one per class info of the scan's
        own-scope records."""
        out = []
        for loc, scope, cls in self._OwnScopeRows(locs, scan_name, 'class_ibytes'):
            if cls:
                for info in _SplitInfos(cls):
                    out.append((loc, info))
        return out

    # ---- changes by other connections ---------------------------------------
    def Poll(self):
        """Announces changes that other connections committed since the last
        poll. Returns the set of locations announced. A database file that
        another process deleted or replaced is left first (see
        `_LeaveReplacedFile`). When a handler raises, the files are announced
        again with the next poll (the handlers after it never heard of
        them)."""
        self._LeaveReplacedFile()
        execute = self._fConn.execute
        rows = execute('SELECT seq, url, writer FROM changes WHERE seq > ? ORDER BY seq', (self._fLastSeq,)).fetchall()
        locs = set(self._fToAnnounce)
        if rows and rows[0][0] > self._fLastSeq + 1 and \
                execute('SELECT MIN(seq) FROM changes').fetchone()[0] > self._fLastSeq + 1:
            # Rows after the mark were trimmed by another session (see
            # kChangesKept) before this one read them: any file stored may
            # have changed.
            locs.update(_Loc(url) for (url,) in execute('SELECT url FROM files').fetchall())
        for seq, url, writer in rows:
            self._fLastSeq = max(self._fLastSeq, seq)
            if writer != self._fWriterId:
                locs.add(_Loc(url))
        if locs:
            self._fToAnnounce = locs
            self.emit('external-db-contents-changed', self, locs)
            self._fToAnnounce = set()
        return locs

    def _CB_Poll(self):
        if self.destroyed():
            return False
        try:
            self.Poll()
            if (self._fChangedInPlace or self._fGoneStoredInto) and not self._fInBatch:
                self._ForgetFilesChangedInPlace()
            # Writes whose commit failed need not wait for the next write.
            if self._fPending and not self._fInBatch and not self._WritesHeld():
                self.Flush()
        except sqlite3.Error:
            pass
        except Exception as exc:
            # Any other failure (a handler of the announcement that raised)
            # passes with its poll: the polls go on, or changes that other
            # processes write would never be heard of again in this
            # session. Logged once for as long as it repeats.
            failure = (type(exc), str(exc))
            if failure != self._fPollFailure:
                dlog.LogException('Analysis database %s: a poll failed; polling goes on' % self.fPath)
            self._fPollFailure = failure
        else:
            self._fPollFailure = None
        return True

    def _LeaveReplacedFile(self, copy=True):
        """When the file at the database path is no longer the file opened
        (another process deleted it, or put another database there), the
        session's data is copied into a database in memory, which the
        session then uses: the connection still reaches the file it opened,
        but the log files beside the path may now be another database's,
        whose pages must not be read as this one's, nor this one's written
        into it. So too when the log files beside the file are no longer
        those opened (another process deleted them): the sessions that open
        the file from then on use logs of their own, and this session's
        commits (and its copies of them into the file) would be mixed with
        theirs. The connection left is closed without copying its log into
        the file or deleting log files by their names. With `copy` false the
        database in memory starts empty."""
        if self._fInBatch or not self._FileLeft():
            return
        file_left = self._FileId() != self._fFileId
        if file_left:
            what = 'Analysis database %s was deleted or replaced by another process' % self.fPath
        else:
            what = 'Analysis database %s: its log files were deleted or replaced by another process' % self.fPath
        self._LeaveFile(what, copy, file_left)

    def _LeaveFile(self, what, copy, file_left):
        """The session goes on with a database in memory, into which what it
        stored is copied when `copy` is true, and says `what` happened; the
        file is not touched again (see _LeaveReplacedFile). `file_left`: the
        file at the path is another one now."""
        mem = sqlite3.connect(':memory:', isolation_level=None)
        copied = ''
        try:
            self._Rollback()
            if copy:
                self._fConn.backup(mem)
        except sqlite3.Error as e:
            mem.close()
            mem = sqlite3.connect(':memory:', isolation_level=None)
            copied = '; what it stored could not be copied (%s)' % e
        dlog.Log('%s; this session keeps its analysis data in memory from now on%s' % (what, copied))
        self.fInMemory = True
        if self._fCheckpointer is not None:
            self._fCheckpointer.Stop()
            self._fCheckpointer = None
        self._DetachRowAccess()
        old, self._fConn = self._fConn, self._SetUp(mem)
        self._AttachRowAccess()
        _KeepLogOnClose(old)
        old.close()
        # The log files of the file left stay beside the path: a database
        # made there would take them for its own. (Those of a file still
        # there are the other sessions' now.)
        for suffix, file_id in self._fLogIds.items():
            if file_left and file_id is not None and self._FileId(suffix) == file_id:
                try:
                    os.remove(self.fPath + suffix)
                except OSError:
                    pass
        if copied or not copy:
            self._fLastSeq = 0
        # Writes left pending by a failed commit go to the new database.
        self._fUnwritable = None
        self._fRetryAt = 0.0

    def _LogUnwritten(self):
        """Logs what the database could not store before it was closed: the
        writes still pending (reported as done, their commit failed) and the
        offers of files refused since their last write (their callers held
        them for a later offer, which will not come)."""
        unwritten = dict(self._fRefused)
        others = 0
        for fn in self._fPending if self._fConn is not None else ():
            stores = getattr(fn, 'fStores', None)
            if stores is None:
                others += 1
            for url, n in stores or ():
                unwritten[url] = unwritten.get(url, 0) + n
        if unwritten or others:
            dlog.Log('Analysis database %s: %d records of %d files could not be written before it was closed%s'
                     % (self.fPath, sum(unwritten.values()), len(unwritten),
                        others and ' (nor %d other writes)' % others or ''))

    def _FileLeft(self):
        """True when the file at the database path, or a log file beside it,
        is no longer the one this session opened."""
        if self.fInMemory or self._fFileId is None:
            return False
        if self._FileId() != self._fFileId:
            return True
        # No other connection deletes the log files while this one is open.
        return any(file_id is not None and self._FileId(suffix) != file_id
                   for suffix, file_id in self._fLogIds.items())

    def _destroy_impl(self):
        if self._fConn is not None and self._FileLeft():
            # The pending writes (the callback's transaction among them) go
            # to memory; nothing is read any more, so what the file held is
            # not copied there.
            self._fInBatch = False
            self._LeaveReplacedFile(copy=False)
        if self._fConn is not None and (self._fInBatch or self._fPending):
            try:
                self._fRetryAt = 0.0   # a last try, whenever the last failure was
                self.Flush()
            except sqlite3.Error as e:
                self._NotDone(e)
            finally:
                self._fInBatch = False
        self._LogUnwritten()
        if self._fPollTag is not None:
            widgetglue.timeout_remove(self._fPollTag)
            self._fPollTag = None
        if self._fAnnounceTag is not None:
            widgetglue.idle_remove(self._fAnnounceTag)
            self._fAnnounceTag = None
        if self._fUndoneTag is not None:
            widgetglue.idle_remove(self._fUndoneTag)
            self._fUndoneTag = None
        if self._fCheckpointer is not None:
            self._fCheckpointer.Stop()
            self._fCheckpointer = None
        self._DetachRowAccess()
        if self._fConn is not None:
            self._fConn.close()
            self._fConn = None


def _MakeCheckpointer(path, idents):
    """The background checkpoints of the database file at `path`: the native
    thread, which never takes the interpreter lock, where there is one;
    otherwise a thread of the interpreter. `idents`: the (device, inode) of
    the file and of its two log files (-wal, -shm) as the session opened
    them, None for one it found none of: once a file at those paths is
    another (another process deleted or replaced it), no checkpoint runs
    any more, as the session's log would be copied into a file that other
    sessions use with logs of their own."""
    native = getattr(_factrows, 'CCheckpointer', None)
    if native is not None:
        try:
            # The connection goes through the same VFS as the session's (see
            # _OpenFile): its checkpoints read the log and write the
            # database in few calls.
            return native(os.fsencode(os.path.abspath(path)), _factrows.WalVfs(), idents)
        except (RuntimeError, ValueError, TypeError):
            pass
    return _CCheckpointer(path, idents)


class _CCheckpointer(object):
    """Passive checkpoints of one database file in a thread of their own (of
    the interpreter: a tree without the native checkpointer)."""

    def __init__(self, path, idents=(None, None, None)):
        self._fPath = path
        self._fIdents = tuple(zip(('', '-wal', '-shm'), idents))
        self._fLeft = False
        self._fServed = 0
        self._fWake = threading.Event()
        self._fStop = False
        # Connected here, while the file is the one the session opened: a
        # connection made later in the thread would make a new database
        # should the file be gone by then.
        try:
            # Through the same VFS as the session's connection: its
            # checkpoints read the log and write the database in few calls.
            self._fConn = _OpenFile(path, 5.0, check_same_thread=False)
        except sqlite3.Error:
            self._fConn = None
        self._fThread = threading.Thread(target=self._Run, name='factbase-checkpoint', daemon=True)
        self._fThread.start()

    def Request(self):
        self._fWake.set()

    def Stop(self):
        """Ends the thread after the checkpoint it may be running."""
        self._fStop = True
        self._fWake.set()
        self._fThread.join()

    def IsRunning(self):
        return self._fThread.is_alive()

    def Served(self):
        """The number of requests the thread has taken up and ended."""
        return self._fServed

    def _SameFiles(self):
        for suffix, ident in self._fIdents:
            if ident is None:
                continue
            try:
                st = os.stat(self._fPath + suffix)
            except OSError:
                return False
            if (st.st_dev, st.st_ino) != tuple(ident):
                return False
        return True

    def _Run(self):
        conn = self._fConn
        if conn is None:
            return
        try:
            conn.execute('PRAGMA wal_autocheckpoint=0')
            while True:
                self._fWake.wait()
                self._fWake.clear()
                if self._fStop:
                    break
                self._fLeft = self._fLeft or not self._SameFiles()
                if not self._fLeft:
                    try:
                        conn.execute('PRAGMA wal_checkpoint(PASSIVE)').fetchall()
                    except sqlite3.Error:
                        pass  # the next request tries again
                self._fServed += 1
        except sqlite3.Error:
            pass
        finally:
            if conn is not None:
                if self._fLeft or not self._SameFiles():
                    _KeepLogOnClose(conn)
                conn.close()


def _KeepLogOnClose(conn):
    """Has the close of `conn` leave the file and its log files as they are
    (see tervan._factrows), where the native module can."""
    keep = getattr(_factrows, 'KeepLogOnClose', None)
    if keep is not None:
        try:
            keep(conn)
        except (sqlite3.Error, RuntimeError, TypeError):
            pass


def _Count(tuples):
    """The number of records offered (0 for what has no length)."""
    try:
        return len(tuples)
    except TypeError:
        return 0


def _WriteAndCommit(fn, conn):
    fn(conn)
    conn.execute('COMMIT')


def _IsBusy(error):
    """True when a write failed for want of the write lock: the write is
    reported as not done and offered again later."""
    name = getattr(error, 'sqlite_errorname', None) or ''
    if name.startswith(('SQLITE_BUSY', 'SQLITE_LOCKED')):
        return True
    text = str(error)
    return 'locked' in text or 'busy' in text


def _IsTooBig(error):
    """True when a write failed because a value is longer (or a number
    larger) than the database takes."""
    if isinstance(error, OverflowError):
        return True
    name = getattr(error, 'sqlite_errorname', None) or ''
    return name.startswith('SQLITE_TOOBIG') or 'string or blob too big' in str(error)


# Error names of a database file that cannot be written now.
_kUnwritableErrors = ('SQLITE_READONLY', 'SQLITE_FULL', 'SQLITE_IOERR', 'SQLITE_CANTOPEN')


def _IsUnwritable(error):
    """True when a write failed because the database file cannot be written
    (a read-only file or directory, a full disk, a failing write): the write
    is reported as not done, and the file is left alone for a while."""
    if not isinstance(error, sqlite3.OperationalError):
        return False
    name = getattr(error, 'sqlite_errorname', None) or ''
    if name.startswith(_kUnwritableErrors):
        return True
    text = str(error)
    return 'readonly database' in text or 'disk is full' in text or 'disk I/O error' in text


def _SplitInfos(ibytes):
    """Splits ';'-joined info bytes outside brackets and strings."""
    from tervan import namefacts
    return [p for p in namefacts.NonNestedSplit(ibytes, ';') if p]


def _DbgGetAllScopeNames(loc, mtime):
    """All scope names of the file, or None when the database cannot tell."""
    return None
