"""Latency of completions at every `name.` and `self.` position of a project.

Project: by default a fresh temporary copy of the standard library's `json`,
`email` and `logging` packages (or --project DIR). Every file of the project
is scanned by the whole-file primary scanner into a fresh info cache over a
fresh SQLite analysis database; then the completions of every position where
a name is followed by a dot (the head of an attribute chain, `self.`
included) are asked of the engine once to warm the records: every file the
engine reports as needing a scan (the modules the project imports, the
builtins stub) is scanned as well, until nothing new is asked for. The timed
pass then asks again at every position with warm records: each request is
the engine's `GetCompletions(loc, scope, 'name.')`, which resolves the name
and builds the completion dictionary with tervan.suggestmaker's
CSuggestMaker. Reported: p50/p99/max latency, positions, names offered.

In the same run and at the same positions, Debian's python3-jedi is asked
(`jedi.Script(...).complete(line, column)`) when it is installed -- the
benchmark installs nothing -- with its own latency and the share of its
names that the engine offers.

Goal: p99 under 50 ms, p50 under 2 ms.

Run:  python3 bench/bench_completions.py [--project DIR] [--limit N]
"""
import argparse
import keyword
import os
import shutil
import sys
import tempfile
import time
import tokenize

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.environ.get("TV_PYTREE", os.path.join(os.path.dirname(HERE), "build", "py")))

import tervan.blockfact as bf  # noqa: E402
import tervan.blockreader as br  # noqa: E402
from screenkit import widgetglue  # noqa: E402
from tervan import factbase  # noqa: E402
from vornbase import analysis, location  # noqa: E402
from vornutils import savable  # noqa: E402

# The default project and its files are those of the main road.
sys.path.insert(0, os.path.join(os.path.dirname(HERE), 'tools'))
from mainroad import default_project, project_files, scope_lines  # noqa: E402


class Host(object):
    """The analysis manager for a project: the real factory, an info cache
    over a SQLite database file, the engine."""

    def __init__(self, proj, dbpath):
        savable.InstallFileManagers()
        self.mgr = analysis.InstallAnalysisManager(project_dir=proj)
        self.mgr.fFactBase = factbase.CFactBase(dbpath, poll_interval_ms=0)
        self.mgr.fPrimaryScanName = ':p'
        self.ic = bf.CInfoCacheImpl(self.mgr, None)
        self.mgr.fInfoCache = self.ic
        self.ic.SetScanNames([':p', ':s'])
        self.engine = self.mgr.fDeduceCore
        self.scanned = set()

    def Scan(self, loc):
        if loc in self.scanned:
            return 0
        self.scanned.add(loc)
        s = br.CWholeFilePrimaryScanner(loc, ':p')
        try:
            s.Scan(1e18)
            return len(s._fAllScopeNames)
        except Exception as exc:  # a file the scanner cannot read: no records
            print('  scan of %s failed: %s: %s' % (loc, type(exc).__name__, exc))
            return 0
        finally:
            s.destroy()

    def close(self):
        self.ic.destroy()
        self.mgr.DestroyBlockTextStore()
        self.mgr.fFactBase.destroy()
        widgetglue.clear()


def positions(path):
    """(line, column after the dot, name) of every name that heads an
    attribute chain in a file (1-based lines, 0-based columns)."""
    found = []
    with open(path, 'rb') as f:
        try:
            toks = [t for t in tokenize.tokenize(f.readline)
                    if t.type not in (tokenize.NL, tokenize.COMMENT, tokenize.ENCODING)]
        except (tokenize.TokenError, SyntaxError):
            return found
    for i in range(1, len(toks) - 1):
        t, nxt, prev = toks[i], toks[i + 1], toks[i - 1]
        if t.type != tokenize.NAME or keyword.iskeyword(t.string) or nxt.string != '.':
            continue
        if prev.string == '.' or nxt.start != t.end:
            continue
        found.append((t.start[0], nxt.end[1], t.string))
    return found


def percentile(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100.0 * (len(s) - 1))))] if s else 0.0


def needs_scan_locs(ctx):
    locs = set()
    for item in getattr(ctx, 'fNeedsScan', None) or ():
        loc = item[0] if isinstance(item, tuple) else item
        if isinstance(loc, location.CResourceLocation):
            locs.add(loc)
    return locs


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--project', help='project directory (default: a copy of json, email and logging)')
    ap.add_argument('--limit', type=int, default=0, help='at most this many positions')
    args = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix='bench_completions_')
    try:
        proj = os.path.abspath(args.project) if args.project else default_project(tmp)
        files = project_files(proj)
        host = Host(proj, os.path.join(tmp, 'facts.db'))
        t0 = time.perf_counter()
        for path in files:
            host.Scan(location.CreateFromName(path))
        builtins = host.mgr.fLocCache.GetBuiltinLoc()
        if builtins is not None:
            host.Scan(builtins)
        scan_time = time.perf_counter() - t0

        todo = []
        for path in files:
            scopes = scope_lines(path)
            loc = location.CreateFromName(path)
            for line, col, name in positions(path):
                todo.append((path, loc, line, col, name, scopes.get(line - 1, '')))
        if args.limit:
            todo = todo[:args.limit]

        # Warm-up: scan what the requests report as not scanned yet.
        t0 = time.perf_counter()
        for _round in range(4):
            wanted = set()
            for _path, loc, _line, _col, name, scope in todo:
                ctx = host.engine.NewContext()
                host.engine.GetCompletions(loc, scope, name + '.', ctx)
                wanted |= needs_scan_locs(ctx)
            wanted -= host.scanned
            if not wanted:
                break
            for loc in sorted(wanted):
                host.Scan(loc)
        warm_time = time.perf_counter() - t0

        times, offered, results = [], 0, []
        for _path, loc, _line, _col, name, scope in todo:
            ctx = host.engine.NewContext()
            t0 = time.perf_counter()
            d = host.engine.GetCompletions(loc, scope, name + '.', ctx)
            times.append(time.perf_counter() - t0)
            offered += len(d)
            results.append(d)
        host.close()

        print('project: %s (%d files, %d files scanned in all, first scan %.2f s, warm-up %.2f s)'
              % (proj, len(files), len(host.scanned), scan_time, warm_time))
        print('positions (name. and self.): %d, %d with names offered, %.1f names on average'
              % (len(todo), sum(1 for d in results if d), offered / max(1, len(todo))))
        ms = [t * 1000 for t in times]
        print('engine completions: p50 %.3f ms  p99 %.3f ms  max %.3f ms  (goal p99 < 50 ms, p50 < 2 ms)'
              % (percentile(ms, 50), percentile(ms, 99), max(ms) if ms else 0.0))

        try:
            import jedi
        except ImportError:
            print('python3-jedi: not installed (the benchmark installs nothing): comparison skipped')
            return
        jtimes, shares = [], []
        sources = {}
        for (path, _loc, line, col, _name, _scope), ours in zip(todo, results):
            if path not in sources:
                with open(path, encoding='utf-8', errors='replace') as f:
                    sources[path] = f.read()
            t0 = time.perf_counter()
            try:
                names = {c.name for c in jedi.Script(sources[path], path=path).complete(line, col)}
            except Exception:
                continue
            jtimes.append((time.perf_counter() - t0) * 1000)
            if names:
                shares.append(len(names & set(ours)) / len(names))
        print('python3-jedi %s: p50 %.3f ms  p99 %.3f ms; share of its names the engine offers: %.1f %% '
              '(mean over %d positions where it offers names)'
              % (jedi.__version__, percentile(jtimes, 50), percentile(jtimes, 99),
                 100.0 * sum(shares) / max(1, len(shares)), len(shares)))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == '__main__':
    main()
