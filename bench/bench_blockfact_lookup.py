"""The info cache's record lookup: GetBlockFact hits against a
functools.lru_cache hit, and cold reads (records read back from the SQLite
analysis database, decoded and merged) against sqlite3 selecting the same rows.

Records: one per class and function scope of the top-level modules of the
standard library (default /usr/lib/python3.11), stored through the info cache
and written to a fresh database file in a temporary directory. Then, in one
run:
  - hits: GetBlockFact of every scope again (the merged-record cache answers)
    against a functools.lru_cache-wrapped function called with the same
    (location, scope) arguments;
  - cold: a new info cache over the same database reads every scope
    (GetBlockFact: database read, decode, merge) against plain sqlite3
    selecting each scope's rows by file and scope.
Prints lookups per second of each and the ratios.

Run:  python3 bench/bench_blockfact_lookup.py [--root DIR]
"""
import argparse
import ast
import functools
import glob
import os
import sqlite3
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.environ.get("TV_PYTREE", os.path.join(os.path.dirname(HERE), "build", "py")))

import tervan.blockfact as bf  # noqa: E402
from screenkit import widgetglue  # noqa: E402
from tervan import factbase  # noqa: E402
from vornbase import analysis, location  # noqa: E402
from vornutils import savable  # noqa: E402


def scopes_of(tree):
    out = {}

    def walk(body, prefix):
        for node in body:
            if isinstance(node, (ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
                name = prefix + node.name
                out[name] = sorted({n.id for n in ast.walk(node) if isinstance(n, ast.Name)})[:20]
                walk(node.body, name + '.')

    walk(tree.body, '')
    return out


def new_cache(mgr):
    ic = bf.CInfoCacheImpl(mgr, None)
    mgr.fInfoCache = ic
    ic.SetScanNames([':p', ':s'])
    return ic


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--root', default='/usr/lib/python3.11')
    args = ap.parse_args()
    tmp = tempfile.mkdtemp()
    dbpath = os.path.join(tmp, 'facts.db')
    savable.InstallFileManagers()
    mgr = analysis.InstallAnalysisManager()
    mgr.fFactBase = factbase.CFactBase(dbpath, poll_interval_ms=0)
    ic = new_cache(mgr)
    pairs = []
    for path in sorted(glob.glob(os.path.join(args.root, '*.py'))):
        try:
            tree = ast.parse(open(path, encoding='utf-8').read())
        except (SyntaxError, UnicodeDecodeError):
            continue
        loc = location.CreateFromName(path)
        mtime = ic.GetDiskMTime(loc)
        for scope, names in scopes_of(tree).items():
            r = bf.CBlockFact(bf.BlockFactKey(loc, scope, ':p', loc, scope), b'', mtime, False)
            r.type_equivs = {n: (':n%d' % i).encode() for i, n in enumerate(names)}
            ic.AddBlockFact(r)
            pairs.append((loc, scope))
    ic.destroy()
    widgetglue.clear()
    pairs = pairs[:1900]  # stay under the merged-record cache's trim count
    n = len(pairs)

    # Cold reads through a new info cache.
    ic = new_cache(mgr)
    t = time.perf_counter()
    for loc, scope in pairs:
        ic.GetBlockFact(loc, scope)
    t_cold = time.perf_counter() - t
    con = sqlite3.connect(dbpath)
    t = time.perf_counter()
    for loc, scope in pairs:
        con.execute('SELECT for_scope, scan_key, scanned_url_key, scanned_scope_key, scopes_seen, class_ibytes, '
                    'import_ibytes, data FROM records WHERE url = ? AND for_scope = ?', (loc.fUrl, scope)).fetchall()
    t_sql = time.perf_counter() - t
    con.close()

    # Hits.
    get = ic.GetBlockFact
    best_hit = min(_timed(lambda: [get(l, s) for l, s in pairs]) for _ in range(5))

    @functools.lru_cache(maxsize=None)
    def cached(l, s):
        return s

    for l, s in pairs:
        cached(l, s)
    best_lru = min(_timed(lambda: [cached(l, s) for l, s in pairs]) for _ in range(5))
    print('%d scopes' % n)
    print('hits:  GetBlockFact %10.0f/s   lru_cache %10.0f/s   ratio %.2f' % (n / best_hit, n / best_lru,
                                                                              best_lru / best_hit))
    print('cold:  GetBlockFact %10.0f/s   sqlite3   %10.0f/s   ratio %.2f' % (n / t_cold, n / t_sql, t_sql / t_cold))
    ic.destroy()
    mgr.fFactBase.destroy()


def _timed(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


if __name__ == '__main__':
    main()
