"""Dump an analysis database in a canonical order, and compare two dumps.

    python3 bench/dbdump.py dump DB [-o OUT] [--root DIR]
    python3 bench/dbdump.py compare A B [--root-a DIR] [--root-b DIR] [--max N]

`dump` writes every stored table of the analysis database (its CREATE TABLE
text, then every row of `files` and `records`, and of any other table, with
every byte of every value) in a stable order: rows sorted by all their
columns, tables by name. The `changes` table is left out: it is the log that
tells other connections what was written, numbered in commit order and
tagged with the random id of the writing connection, so it differs between
any two runs. So is `file_ids`: the identities (size, inode, change time) of
the files on the disk the data was made from.

Each line is tab-separated: the table name, then one field per column:
`-` for NULL, `i:` + an integer, `f:` + the float's repr, `t:` + the text as
a JSON string, `b:` + the blob in hex.

`--root DIR` replaces DIR (as it appears in the urls, `file:` + the
absolute path) by `<root>` in every text and blob before the rows are
sorted, so databases of two copies of a project at different places
compare equal when they hold the same data.

`compare` takes two dumps or two database files (recognised by the SQLite
file header), or one of each, and exits 0 when they are identical, 1 when
they differ (the first lines found on one side only are printed, `--max` of
each side, default 10) and 2 on an error.
"""
import argparse
import collections
import json
import os
import sqlite3
import sys

kSkippedTables = ('changes', 'file_ids')
kSqliteHeader = b'SQLite format 3\x00'


def _Field(value):
    if value is None:
        return '-'
    if isinstance(value, bool):
        value = int(value)
    if isinstance(value, int):
        return 'i:%d' % value
    if isinstance(value, float):
        return 'f:' + repr(value)
    if isinstance(value, str):
        return 't:' + json.dumps(value)
    return 'b:' + bytes(value).hex()


def _SortKey(row):
    # A total order over SQLite values of any type: NULL, numbers, texts,
    # blobs, as SQLite itself orders them.
    key = []
    for v in row:
        if v is None:
            key.append((0, 0))
        elif isinstance(v, (int, float)):
            key.append((1, v))
        elif isinstance(v, str):
            key.append((2, v.encode('utf-8', 'surrogatepass')))
        else:
            key.append((3, bytes(v)))
    return key


def _Replacer(root):
    if not root:
        return None
    root = os.path.abspath(root).rstrip('/')
    old_t = root
    old_b = root.encode('utf-8', 'surrogateescape')

    def replace(v):
        if isinstance(v, str):
            return v.replace(old_t, '<root>')
        if isinstance(v, (bytes, memoryview)):
            return bytes(v).replace(old_b, b'<root>')
        return v
    return replace


def _Open(path):
    if not os.path.exists(path):
        raise FileNotFoundError(path)
    conn = sqlite3.connect('file:%s?mode=ro' % path, uri=True, isolation_level=None)
    conn.text_factory = lambda b: b.decode('utf-8', 'surrogateescape')
    return conn


def DumpLines(dbpath, root=None):
    """Yields the lines of the canonical dump of the database (no newlines)."""
    conn = _Open(dbpath)
    replace = _Replacer(root)
    try:
        conn.execute('BEGIN')  # one snapshot for every table
        tables = conn.execute("SELECT name, sql FROM sqlite_master WHERE type = 'table' "
                              "AND name NOT LIKE 'sqlite_%' ORDER BY name").fetchall()
        tables = [(n, s) for n, s in tables if n not in kSkippedTables]
        for name, sql in tables:
            yield 'schema\t' + _Field(' '.join((sql or '').split()))
        for name, _sql in tables:
            rows = conn.execute('SELECT * FROM "%s"' % name.replace('"', '""')).fetchall()
            if replace is not None:
                rows = [tuple(replace(v) for v in r) for r in rows]
            rows.sort(key=_SortKey)
            yield 'count\t%s\ti:%d' % (_Field(name), len(rows))
            for r in rows:
                yield name + '\t' + '\t'.join(_Field(v) for v in r)
        conn.execute('COMMIT')
    finally:
        conn.close()


def Dump(dbpath, out, root=None):
    n = 0
    for line in DumpLines(dbpath, root):
        out.write(line)
        out.write('\n')
        n += 1
    return n


def _IsDatabase(path):
    with open(path, 'rb') as f:
        return f.read(len(kSqliteHeader)) == kSqliteHeader


def _Lines(path, root):
    if _IsDatabase(path):
        return DumpLines(path, root)

    def read():
        with open(path, encoding='utf-8', errors='surrogateescape') as f:
            for line in f:
                yield line.rstrip('\n')
    return read()


def _Short(line, width=200):
    return line if len(line) <= width else line[:width] + '... (%d chars)' % len(line)


def Compare(a, b, root_a=None, root_b=None, max_diffs=10, out=sys.stdout):
    """Number of lines found in one dump and not the other (0: identical);
    prints the first ones of each side with their line numbers."""
    la, lb = list(_Lines(a, root_a)), list(_Lines(b, root_b))
    if la == lb:
        return 0
    ca, cb = collections.Counter(la), collections.Counter(lb)
    only_a, only_b = ca - cb, cb - ca
    diffs = 0
    for side, lines, only in (('A', la, only_a), ('B', lb, only_b)):
        n = sum(only.values())
        diffs += n
        if not n:
            continue
        out.write('only in %s (%d lines):\n' % (side, n))
        shown = 0
        for i, line in enumerate(lines, 1):
            if shown >= max_diffs:
                break
            if only.get(line):
                only[line] -= 1
                shown += 1
                out.write('  line %d: %s\n' % (i, _Short(line)))
    if not diffs:
        # Same lines in another order: not a canonical dump.
        diffs = 1
        first = next(i for i, (x, y) in enumerate(zip(la, lb), 1) if x != y)
        out.write('same lines in another order from line %d\n' % first)
    return diffs


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    sub = ap.add_subparsers(dest='cmd', required=True)
    d = sub.add_parser('dump', help='dump a database in canonical order')
    d.add_argument('db')
    d.add_argument('-o', '--output', default='-', help='output file (default: standard output)')
    d.add_argument('--root', help='project directory to replace by <root>')
    c = sub.add_parser('compare', help='compare two dumps or databases')
    c.add_argument('a')
    c.add_argument('b')
    c.add_argument('--root-a', help='project directory of A (databases only)')
    c.add_argument('--root-b', help='project directory of B (databases only)')
    c.add_argument('--max', type=int, default=10, help='differences to print (default 10)')
    args = ap.parse_args(argv)
    try:
        if args.cmd == 'dump':
            if args.output == '-':
                Dump(args.db, sys.stdout, args.root)
            else:
                with open(args.output, 'w', encoding='utf-8', errors='surrogateescape') as f:
                    Dump(args.db, f, args.root)
            return 0
        n = Compare(args.a, args.b, args.root_a, args.root_b, args.max)
        print('identical' if n == 0 else 'different')
        return 0 if n == 0 else 1
    except (OSError, sqlite3.Error) as exc:
        print('dbdump: %s' % exc, file=sys.stderr)
        return 2


if __name__ == '__main__':
    sys.exit(main())
