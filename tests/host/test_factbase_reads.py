"""Reads of the analysis database through the native row reader: the same
tuples as the factbase's Python path makes from the same rows, and clear
failures for what it cannot read."""

import json
import sqlite3

import pytest

from tervan import factbase
from vornbase import location


@pytest.fixture
def L(tmp_path):
    return location.CreateFromName(str(tmp_path / "it's; DROP TABLE records;--.py"))


@pytest.fixture
def M(tmp_path):
    return location.CreateFromName(str(tmp_path / 'other \u00e9.py'))


@pytest.fixture
def db(tmp_path):
    d = factbase.CFactBase(str(tmp_path / 'facts.db'), poll_interval_ms=0)
    assert d._fRowReader is not None
    yield d
    d.destroy()


def tup(loc, scope, scan=':p', sloc=None, sscope=None, seen=None, cls=b'', imp=b'', data=b'd'):
    return (loc, scope, scan, loc if sloc is None else sloc, scope if sscope is None else sscope, seen, cls, imp,
            data, -1)


def _typed(x):
    """x with the type of every part (and floats by repr: NaN is no NaN)."""
    if isinstance(x, dict):
        return ('dict', [(_typed(k), _typed(v)) for k, v in x.items()])
    if isinstance(x, (tuple, list)):
        return (type(x).__name__, [_typed(i) for i in x])
    if isinstance(x, float):
        return ('float', repr(x))
    return (type(x).__name__, x)


def _outcome(fn, *args):
    try:
        return _typed(fn(*args))
    except Exception as exc:
        return ('raised', type(exc))


def _both(db, name, *args):
    """The outcome of a read through the native reader, which must be that of
    the Python path (reads of records and scope names as they are before a
    damaged file is forgotten)."""
    if name in ('ReadScopeDataRecords', 'ReadScopeNames'):
        name = '_' + name
    native = _outcome(getattr(db, name), *args)
    reader, db._fRowReader = db._fRowReader, None
    try:
        python = _outcome(getattr(db, name), *args)
    finally:
        db._fRowReader = reader
    assert native == python
    return native


def test_native_reads_make_the_python_tuples(db, L, M):
    odd = {(L, 'A'): 5.0, (M, 'caf\u00e9\U0001F600\x01"\\\n\t\x7f'): 1745849508.25, (M, b'b\xffx'): 5,
           (L, 'z'): -0.0, (L, 'n'): float('nan'), (M, 'i'): float('-inf'), (L, ''): True, (M, 'big'): 2 ** 60}
    # Saved in an order the key index does not keep: the reads give the
    # stored order back.
    rows = [tup(L, 'S%02d' % i, seen={(L, 'S%02d' % (i + 1)): 9.0} if i % 2 else None, cls=b':c' * (i % 3))
            for i in reversed(range(40))]
    rows += [tup(L, '', seen=odd), tup(L, 'A', ':s', seen={}), (L, 'A', None, L, None, {}, b'', b'', b'n', -1),
             (L, 'B', None, None, None, None, b'', b'', b'm', -1),
             tup(L, 'X', sloc=M, sscope='Y', cls=b'k', imp=b'\x01\xff', data=b''),
             tup(L, '\u00e9', ':d', seen={(M, 'q'): 3.5})]
    assert db.SaveDataForFile(L, rows, ':p', 5.0) is True
    assert db.SaveDataForFile(M, [tup(M, 'other')], ':p', 5.0) is True
    for scans in ([':p', ':s', ':d', None], [':p'], [None], ['nothing'], []):
        for scopes in (['*'], ['A'], ['A', 'B', 'X', '', 'nothing'], ['S%02d' % i for i in range(0, 40, 2)],
                       [], ['S01', '*']):
            got = _both(db, 'ReadScopeDataRecords', L, scans, scopes, 5.0)
            assert got[0] == 'list'
    every = db.ReadScopeDataRecords(L, [':p', ':s', ':d', None], ['*'], 5.0)
    # (times come back as the floats they were written as)
    assert _typed([r[:5] + r[6:] for r in every]) == _typed([r[:5] + r[6:] for r in rows])
    assert every[-1][3] is L and every[-2][3] is M
    assert db.ReadScopeDataRecords(L, [':p'], ['*'], 6.0) == []
    for scan in (':p', ':s', None, 'nothing'):
        _both(db, 'ReadScopeNames', L, scan, 5.0)
        assert db.ReadScopeNames(L, scan, 4.0) == []
    assert _both(db, 'GetScansDone', {L: 5.0, M: 4.0}) == _typed({L: ':p'})


@pytest.mark.parametrize('text', [
    '[]', ' [ [ "{L}" , "a" , false , 5 ] ] ', '[["{L}", "a", false, 1e3], ["{M}", "a", false, -0]]',
    '[["{L}", "a", false, 1.5E-3], ["{L}", "a", false, 2.0]]',  # a key again: its first place, the last time
    '[["{L}", "\\u00e9\\ud83d\\ude00\\/\\b", true, 5.0], ["{M}", "\\udcff", true, NaN]]',
    '[["{L}", "\\ud83d", false, Infinity], ["{L}", "x", false, -Infinity]]',
    '[["{L}", "a", false, 123456789012345678901234567890]]',
    '[["{L}", "\u00e9", false, 5.0]]', '[["{L}", "a", 1, 5.0]]', '[["{L}", "a", false, "5"]]',
    '[["{L}", "a", false]]', '{{"a": 1}}', '[["{L}", "a", false, 5.0]', '[["{L}", "a", false, 01]]',
    '[["{L}", "a", false, 5.]]', '[["{L}", "a\x01", false, 5.0]]', '[["{L}", "\\ud800", true, 5.0]]',
    '[["{L}", "\\x", false, 5.0]]', '[[3, "a", false, 5.0]]', '', 'null',
    '[["", "a", false, 5.0]]', '[["", "a", false, 5.0]', '[["\\u00e9", "a", false, 5.0], 1]',
    '[["{L}", "\\udc6f", true, 5.0]]', '[["{L}", "\\udc6f", true, 5.0]',
])
def test_stored_scopes_seen_texts(db, L, M, text):
    """Texts the factbase never writes are read as json reads them (or fail
    as it fails)."""
    assert db.SaveDataForFile(L, [tup(L, 'A', seen={(L, 'A'): 1.0}), tup(L, 'B')], ':p', 5.0)
    db._fConn.execute("UPDATE records SET scopes_seen = ? WHERE for_scope = 'A'",
                      (text.replace('{L}', L.fUrl).replace('{M}', json.dumps(M.fUrl)[1:-1]),))
    _both(db, 'ReadScopeDataRecords', L, [':p'], ['*'], 5.0)


@pytest.mark.parametrize('column, value', [
    ('scanned_scope_key', b'=A'), ('scanned_scope_key', b''), ('scanned_scope_key', 'xyz'),
    ('scanned_scope_key', '\u00e9z'), ('scanned_scope_key', '='), ('scanned_scope_key', 42),
    ('scanned_scope_key', ''), ('scan_key', b'=:p'), ('scan_key', ''), ('scan_key', '=:p'),
    ('scopes_seen', b'[]'), ('scopes_seen', 7), ('data', 'text'), ('data', None), ('class_ibytes', 1.5),
    ('for_scope', b'A'), ('scanned_url_key', '=x'),
])
def test_stored_values_of_other_types(db, L, column, value):
    assert db.SaveDataForFile(L, [tup(L, 'A'), tup(L, 'B')], ':p', 5.0)
    db._fConn.execute("UPDATE records SET %s = ? WHERE for_scope = 'A'" % column, (value,))
    _both(db, 'ReadScopeDataRecords', L, [':p', None], ['*'], 5.0)


def test_unreadable_rows_and_connections_fail_clearly(db, L, tmp_path):
    assert db.SaveDataForFile(L, [tup(L, 'A'), tup(L, 'B')], ':p', 5.0)
    reader = db._fRowReader
    conn = db._fConn
    # Text that is no UTF-8, and a scanned location key that is no text.
    conn.execute("UPDATE records SET for_scope = CAST(x'41ff' AS TEXT) WHERE for_scope = 'A'")
    with pytest.raises(sqlite3.OperationalError, match='decode'):
        db._ReadScopeDataRecords(L, [':p'], ['*'], 5.0)
    with pytest.raises(sqlite3.OperationalError, match='decode'):
        db._ReadScopeNames(L, ':p', 5.0)
    conn.execute("UPDATE records SET for_scope = 'A', scanned_url_key = x'3d' WHERE for_scope != 'B'")
    with pytest.raises(TypeError, match='scanned location key'):
        db._ReadScopeDataRecords(L, [':p'], ['*'], 5.0)
    conn.execute("UPDATE records SET scanned_url_key = '=' || url")
    # Info bytes or data not a blob, info bytes with a NUL byte.
    for column, value in (('data', 'text'), ('import_ibytes', b':pa\x00b'), ('class_ibytes', 3)):
        conn.execute("UPDATE records SET %s = ? WHERE for_scope = 'B'" % column, (value,))
        with pytest.raises(TypeError, match=column):
            db._ReadScopeDataRecords(L, [':p'], ['*'], 5.0)
        conn.execute("UPDATE records SET %s = NULL WHERE for_scope = 'B'" % column)
    assert len(db.ReadScopeDataRecords(L, [':p'], ['*'], 5.0)) == 2
    # Wrong arguments.
    args = [L, L.fUrl, 5.0, ['=:p'], None, None, factbase._Loc, factbase._DecodeSeen]
    for i, bad in ((1, None), (2, 5), (3, ('=:p',)), (3, [None]), (4, ['A', 3]), (4, []), (5, ['A']), (6, None),
                   (4, ['s%d' % i for i in range(300)])):
        with pytest.raises((TypeError, ValueError)):
            reader.ReadRecords(*(args[:i] + [bad] + args[i + 1:]))
    with pytest.raises(TypeError):
        reader.ReadRecords(*args[:7])
    with pytest.raises(TypeError):
        reader.ReadScopeNames(L.fUrl, '=:p', 5)
    assert len(reader.ReadRecords(*args)) == 2
    # Errors of the callables come through.
    conn.execute("UPDATE records SET scanned_url_key = '=other' WHERE for_scope = 'A'")

    def refuse(url):
        raise LookupError(url)
    with pytest.raises(LookupError, match='other'):
        reader.ReadRecords(*(args[:6] + [refuse] + args[7:]))
    conn.execute("UPDATE records SET scopes_seen = '[1]'")
    with pytest.raises(LookupError, match='1'):
        reader.ReadRecords(*(args[:7] + [lambda text: refuse(text[1])]))
    # A read started by a read's own callable is refused (the statement is
    # in use), and so is closing the reader meanwhile.
    conn.execute("UPDATE records SET scopes_seen = NULL")

    def read_again(url):
        reader.ReadScopeNames(L.fUrl, '=:p', 5.0)
    with pytest.raises(RuntimeError, match='already reading'):
        reader.ReadRecords(*(args[:6] + [read_again] + args[7:]))

    def close(url):
        reader.Close()
    with pytest.raises(RuntimeError, match='is reading'):
        reader.ReadRecords(*(args[:6] + [close] + args[7:]))
    conn.execute("UPDATE records SET scanned_url_key = '=' || url")
    assert len(reader.ReadRecords(*args)) == 2
    # Not a connection of the sqlite3 module; a closed connection or reader.
    with pytest.raises(TypeError):
        factbase._factrows.CRowReader(object())
    other_conn = sqlite3.connect(db.fPath, isolation_level=None)
    other = factbase._factrows.CRowReader(other_conn)
    assert other.ReadScopeNames(L.fUrl, '=:p', 5.0) == ['A', 'B']
    other_conn.close()
    with pytest.raises(sqlite3.ProgrammingError):
        other.ReadScopeNames(L.fUrl, '=:p', 5.0)
    with pytest.raises(sqlite3.ProgrammingError):
        other.ReadRecords(*args)
    with pytest.raises(sqlite3.ProgrammingError):
        other.ReadFile(L.fUrl)
    reader.Close()
    with pytest.raises(sqlite3.ProgrammingError):
        reader.ReadRecords(*args)
    db._fRowReader = None
    assert db.ReadScopeNames(L, ':p', 5.0) == ['A', 'B']
