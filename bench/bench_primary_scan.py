"""Whole-file primary scans of the standard library against symtable.

Files: every .py file of the standard library (default /usr/lib/python3.11,
without test folders unless --all) that `ast` parses. Per round, every file
is scanned by a new CWholeFilePrimaryScanner with ample time: its private
statement-span cache reads and splits the file, every span is parsed once,
every scope (and each class's instance scope) gets its record stored in the
info cache and the file's records are written to a SQLite analysis database.
Against it, `symtable.symtable` of the same source texts (read in the same
round). Both rates are given in scopes per second, where the scopes of a
file are those `ast` implies: the module, every class and every function
(lambdas and comprehensions not counted on either side).

With --floors, two parts of the scan's own work are also timed alone in
each round, as floors under the whole scan: reading and splitting every file
into statement spans (as the scan's statement-span cache does), and storing
the records (the database writes the round's scan made, offered again in
their order to a new database).

Run:  python3 bench/bench_primary_scan.py [--root DIR] [--rounds N] [--limit N] [--all] [--floors]
"""
import argparse
import ast
import os
import shutil
import sys
import symtable
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.environ.get("TV_PYTREE", os.path.join(os.path.dirname(HERE), "build", "py")))

import singleton  # noqa: E402
import tervan.blockfact as bf  # noqa: E402
import tervan.blockreader as br  # noqa: E402
from screenkit import widgetglue  # noqa: E402
from tervan import factbase  # noqa: E402
from tervan import spanstore  # noqa: E402
from vornbase import analysis, location  # noqa: E402
from vornutils import savable  # noqa: E402


def stdlib_files(root, include_tests, limit):
    found = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames if d not in ('site-packages', 'dist-packages', '__pycache__')
                             and (include_tests or d not in ('test', 'tests', 'idle_test')))
        for name in sorted(filenames):
            if not name.endswith('.py'):
                continue
            path = os.path.join(dirpath, name)
            try:
                with open(path, encoding='utf-8') as f:
                    tree = ast.parse(f.read())
            except (SyntaxError, UnicodeDecodeError, ValueError):
                continue
            scopes = 1 + sum(isinstance(n, (ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef))
                             for n in ast.walk(tree))
            found.append((path, scopes))
    return found[:limit] if limit else found


class Host(object):
    """A fresh info cache over a fresh database (one per round)."""

    def __init__(self, dbdir):
        reg = singleton.GetSingletons()
        reg.fSavableMgr = savable.CSavableManager(1000)
        reg.fCacheMgr = savable.CCacheManager()
        self.mgr = analysis.CAnalysisManager()
        reg.fAnalysisMgr = self.mgr
        self.mgr.fFactBase = factbase.CFactBase(os.path.join(dbdir, 'facts-%d.db' % id(self)), poll_interval_ms=0)
        self.mgr.fPrimaryScanName = ':p'
        self.ic = bf.CInfoCacheImpl(self.mgr, None)
        self.mgr.fInfoCache = self.ic
        self.ic.SetScanNames([':p', ':s'])
        # The analyzer asks the interpreter for its version once: not timed.
        self.mgr.fLogicalAnalyzer

    def record_writes(self):
        """Keeps the arguments of every file write the database is offered
        (for store_again)."""
        fb = self.mgr.fFactBase
        save = fb.SaveDataForFile
        writes = []

        def saving(*args):
            writes.append(args)
            return save(*args)
        fb.SaveDataForFile = saving
        return writes

    def close(self):
        self.ic.destroy()
        self.mgr.DestroyBlockTextStore()
        self.mgr.fFactBase.destroy()
        widgetglue.clear()


def scan_all(locs):
    scopes = 0
    for loc in locs:
        s = br.CWholeFilePrimaryScanner(loc, ':p')
        state = s.Scan(1e18)
        assert state is br.kFinishedScanning, (loc, state)
        scopes += len(s._fAllScopeNames)
        s.destroy()
    return scopes


def split_all(paths):
    """Reads and splits every file as the statement-span cache does."""
    spans = 0
    for path in paths:
        fd = os.open(path, os.O_RDONLY)
        try:
            data = os.read(fd, os.fstat(fd).st_size + 1)
        finally:
            os.close(fd)
        spans += len(spanstore._SplitFileText(data))
    return spans


def store_again(writes, dbdir):
    """The time taken to offer `writes` again, in their order, to a new
    database."""
    path = os.path.join(dbdir, 'store-%d.db' % len(os.listdir(dbdir)))
    fb = factbase.CFactBase(path, poll_interval_ms=0)
    try:
        t0 = time.perf_counter()
        for args in writes:
            assert fb.SaveDataForFile(*args), args[0]
        return time.perf_counter() - t0
    finally:
        fb.destroy()


def symtable_all(paths):
    tables = 0
    for path in paths:
        with open(path, encoding='utf-8') as f:
            source = f.read()
        stack = [symtable.symtable(source, path, 'exec')]
        while stack:
            t = stack.pop()
            tables += 1
            stack.extend(t.get_children())
    return tables


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--root', default='/usr/lib/python3.11')
    ap.add_argument('--rounds', type=int, default=3)
    ap.add_argument('--limit', type=int, default=0)
    ap.add_argument('--all', action='store_true', help='include the test folders')
    ap.add_argument('--floors', action='store_true', help='also time splitting alone and storing alone')
    args = ap.parse_args()

    files = stdlib_files(args.root, args.all, args.limit)
    paths = [p for p, _ in files]
    scopes = sum(n for _, n in files)
    locs = [location.CreateFromName(p) for p in paths]
    dbdir = tempfile.mkdtemp(prefix='bench_primary_scan_')
    best_scan = best_sym = best_split = best_store = None
    try:
        for _ in range(args.rounds):
            host = Host(dbdir)
            writes = host.record_writes() if args.floors else None
            t0 = time.perf_counter()
            records = scan_all(locs)
            dt = time.perf_counter() - t0
            host.close()
            best_scan = dt if best_scan is None else min(best_scan, dt)
            if args.floors:
                t0 = time.perf_counter()
                spans = split_all(paths)
                dt = time.perf_counter() - t0
                best_split = dt if best_split is None else min(best_split, dt)
                dt = store_again(writes, dbdir)
                best_store = dt if best_store is None else min(best_store, dt)
                widgetglue.clear()
            t0 = time.perf_counter()
            tables = symtable_all(paths)
            dt = time.perf_counter() - t0
            best_sym = dt if best_sym is None else min(best_sym, dt)
    finally:
        shutil.rmtree(dbdir, ignore_errors=True)
    print('files: %d  scopes (ast): %d  records stored per round: %d  symtable tables: %d'
          % (len(paths), scopes, records, tables))
    print('whole-file primary scan: %10.0f scopes/s  (%.2f s per round, best of %d)'
          % (scopes / best_scan, best_scan, args.rounds))
    print('symtable.symtable:       %10.0f scopes/s  (%.2f s per round)' % (scopes / best_sym, best_sym))
    print('ratio scan/symtable time: %.2f' % (best_scan / best_sym))
    if args.floors:
        print('floors, alone (ratio to symtable time):')
        print('  read and split into %d spans:  %.2f s  (%.2f)' % (spans, best_split, best_split / best_sym))
        print('  store the records (%d file writes): %.2f s  (%.2f)' % (len(writes), best_store, best_store / best_sym))
        both = best_split + best_store
        print('  both: %.2f s  (%.2f); the rest of the scan: %.2f s  (%.2f)'
              % (both, both / best_sym, best_scan - both, (best_scan - both) / best_sym))


if __name__ == '__main__':
    main()
