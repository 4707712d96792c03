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

Each request of python3-jedi may take at most 3 s: a longer one is cut off
and counted as no answer. Reported: the positions where each offers names,
the mean share of Jedi's names the engine offers (over the positions where
Jedi offers names), and both latencies. Positions where Jedi offers names
and the engine none because the name is bound only where the records hold
no value (a loop or comprehension target, a parameter whose values come
from call sites) are counted apart.

Goals: engine p99 under 50 ms, p50 under 2 ms; share at least 90 %;
positions with names at least 95 % of Jedi's.

Run:  python3 bench/bench_completions.py [--project DIR] [--limit N] [--dump FILE]
"""
import argparse
import json
import keyword
import os
import shutil
import select
import subprocess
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
from tervan import namefacts as nf  # noqa: E402
from vornbase import analysis, location  # noqa: E402
from vornutils import savable  # noqa: E402

# The default project and its files are those of the main road.
sys.path.insert(0, os.path.join(os.path.dirname(HERE), 'tools'))
from mainroad import default_project, project_files, scope_lines  # noqa: E402


# Longest wait for one answer of python3-jedi, in seconds.
kJediCap = 3.0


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


def apart_kind(host, loc, scope, name):
    """'loop target' or 'parameter' when every definition of `name` seen from
    the scope holds no value the records can give (a loop or comprehension
    target, a parameter without annotation or default, whose values come
    from the call sites); else None."""
    engine = host.engine
    ctx = engine.NewContext()
    try:
        found = engine.LookupName(nf.FullyScopedName(loc, scope, name), ctx, True)
    except Exception:
        return None
    kinds = set()
    for _fsn, _key, ibytes in found or ():
        for part in nf.NonNestedSplit(ibytes.decode('utf-8', 'replace'), ';'):
            _prefixes, rest = nf.PopLeadingPrefixes(part.encode('utf-8'))
            if not rest:
                continue
            if rest.startswith(b':'):
                kind = rest[1:2]
                if kind == b'a':
                    kinds.add('parameter')
                elif kind not in (b'n', b'g', b'G', b'o', b'l', b'C', b'@'):
                    return None
            elif rest.endswith(b'[]'):
                kinds.add('loop target')
            else:
                return None
    if len(kinds) == 1:
        return kinds.pop()
    return None


# The python3-jedi worker: answers one request per line of its standard
# input ({"path", "line", "col"}) with one line {"names", "ms"} or {"error"}.
kJediWorker = r"""
import json, sys, time
import jedi
sources = {}
for line in sys.stdin:
    req = json.loads(line)
    path = req['path']
    if 'source' in req:
        sources[path] = req['source']
    elif path not in sources:
        with open(path, encoding='utf-8', errors='replace') as f:
            sources[path] = f.read()
    t0 = time.perf_counter()
    try:
        names = sorted({c.name for c in jedi.Script(sources[path], path=path).complete(req['line'], req['col'])})
        reply = {'names': names, 'ms': (time.perf_counter() - t0) * 1000}
    except Exception as exc:
        reply = {'error': '%s: %s' % (type(exc).__name__, exc)}
    sys.stdout.write(json.dumps(reply) + '\n')
    sys.stdout.flush()
"""


# The file name of the source that the worker completes in once at its start.
kJediWarmUp = os.path.join(HERE, 'jedi_warm_up.py')


class JediWorker(object):
    """python3-jedi in a process of its own, so that a request can be cut
    off after `cap` seconds (the process is ended and a new one started:
    a request stopped part-way could leave Jedi's caches broken)."""

    def __init__(self, cap):
        self.cap = cap
        self.proc = None
        self.failures = {}

    def _Start(self):
        self.proc = subprocess.Popen([sys.executable, '-c', kJediWorker], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1)
        # Jedi's start (its import, the builtins stubs) is not part of any
        # request: one small request first, without a cap.
        self.proc.stdin.write(json.dumps({'path': kJediWarmUp, 'source': 'import os\nos.', 'line': 2,
                                          'col': 3}) + '\n')
        self.proc.stdin.flush()
        self.proc.stdout.readline()

    def _Stop(self):
        if self.proc is not None:
            self.proc.kill()
            self.proc.wait()
            self.proc = None

    def Names(self, path, line, col):
        """(names, ms), or (None, None) for no answer."""
        if self.proc is None:
            self._Start()
        self.proc.stdin.write(json.dumps({'path': path, 'line': line, 'col': col}) + '\n')
        self.proc.stdin.flush()
        ready, _w, _x = select.select([self.proc.stdout], [], [], self.cap)
        reply = self.proc.stdout.readline() if ready else ''
        if not reply:
            self._Stop()
            self.failures['timeout' if not ready else 'worker ended'] = \
                self.failures.get('timeout' if not ready else 'worker ended', 0) + 1
            return None, None
        reply = json.loads(reply)
        if 'error' in reply:
            key = reply['error'].split(':', 1)[0]
            if key not in self.failures:
                print('  python3-jedi failed at %s:%d:%d: %s' % (path, line, col, reply['error']))
            self.failures[key] = self.failures.get(key, 0) + 1
            return None, None
        return set(reply['names']), reply['ms']

    def close(self):
        if self.proc is not None:
            self.proc.stdin.close()
            self.proc.wait()
            self.proc = None


def compare_with_jedi(todo, results, apart_kinds, times, cap=kJediCap, dump=None):
    import jedi
    worker = JediWorker(cap)
    jtimes, shares, shares_rest = [], [], []
    jedi_answers = jedi_named = ours_named = 0
    apart = {}
    for (path, _loc, line, col, _name, _scope), ours, kind, t in zip(todo, results, apart_kinds, times):
        if ours:
            ours_named += 1
        names, ms = worker.Names(path, line, col)
        if dump is not None:
            dump.append({'path': path, 'line': line, 'col': col, 'name': _name, 'scope': _scope,
                         'engine': sorted(ours), 'ms': t * 1000, 'jedi': None if names is None else sorted(names),
                         'apart': kind})
        if names is None:
            continue
        jtimes.append(ms)
        jedi_answers += 1
        if not names:
            continue
        jedi_named += 1
        share = len(names & set(ours)) / len(names)
        shares.append(share)
        if kind is not None and not ours:
            apart[kind] = apart.get(kind, 0) + 1
        else:
            shares_rest.append(share)
    worker.close()
    n = len(todo)
    print('python3-jedi %s: answers at %d of %d positions within %.0f s each (no answer: %s); '
          'p50 %.3f ms  p99 %.3f ms' % (jedi.__version__, jedi_answers, n, cap,
                                      ', '.join('%s %d' % kv for kv in sorted(worker.failures.items())) or 'none',
                                      percentile(jtimes, 50), percentile(jtimes, 99)))
    print('positions with names: engine %d, python3-jedi %d (engine/jedi %.1f %%, goal >= 95 %%)'
          % (ours_named, jedi_named, 100.0 * ours_named / max(1, jedi_named)))
    print('share of jedi\'s names the engine offers: %.1f %% (mean over %d positions where jedi offers names; '
          'goal >= 90 %%)' % (100.0 * sum(shares) / max(1, len(shares)), len(shares)))
    counted = sum(apart.values())
    print('counted apart (jedi offers names, the engine none, the name bound only where the records hold no '
          'value): %d (%s); share over the other %d positions: %.1f %%'
          % (counted, ', '.join('%s %d' % kv for kv in sorted(apart.items())) or 'none', len(shares_rest),
             100.0 * sum(shares_rest) / max(1, len(shares_rest))))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--project', help='project directory (default: a copy of json, email and logging)')
    ap.add_argument('--limit', type=int, default=0, help='at most this many positions')
    ap.add_argument('--dump', help='write every position with the names of both to this JSON file')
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
        apart_kinds = [apart_kind(host, loc, scope, name) for _path, loc, _line, _col, name, scope in todo]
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
        dump = [] if args.dump else None
        compare_with_jedi(todo, results, apart_kinds, times, dump=dump)
        if dump is not None:
            with open(args.dump, 'w') as f:
                json.dump(dump, f, indent=0)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == '__main__':
    main()
