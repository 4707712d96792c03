"""The main road: scan a project, restart, complete.

    python3 tools/mainroad.py [PROJECT_DIR] [--helper]

Without PROJECT_DIR the project is a fresh temporary copy of the standard
library's `json`, `email` and `logging` packages.

1. First process: the host builds the analysis manager (the real analysis
   factory for the project, an info cache over a SQLite database file, the
   engine), creates the scan planner (`CPassPlanner`) with the scan orders
   {primary: 0, derived: 1}, queues the project's files with
   `AddParseablesToQueue` and runs the real main loop (`screenkit.widgetglue`)
   until the planner's "end" and the database write. It prints a progress
   line per "scan-status-update", the idle-call timings and the CPU time of
   the scans (from the empty database to the last record), and counts the
   records of the project's files.
2. Second process, same database file: queues the project again, runs the
   main loop until "end" (nothing needs a scan: no scanner runs), reads
   every record of the project back through the info cache (CPU time shown)
   and counts them.
3. In the second process, completions through the engine's `GetCompletions`
   (built with the completion builder of tervan.suggestmaker) at a few
   positions of the project: a module attribute, `self.`, and a local of a
   builtin type.

With --helper, whole-file primary scans go to the helper process (when the
host has one).

A project may hold any bytes. A host step that cannot read a file (its
tokens for the completion positions, its scope lines, its records) goes on
with the next file and says once which file it skipped and why (the first
ten files; then only how many more). What a process logs (a database it
cannot write, data it cannot store, and the engine's notes on statements
it cannot walk, written while it scans) is shown after its output, its first
ten lines and the number of the others. The records are read back in idle
slices of the main loop, as an editor does long work, so that the info
cache's trims run between them and its memory stays within its bounds.

Ctrl-C or SIGTERM stops a run between two idle calls of the main loop, as an
editor quits: a process writes what its finished scans stored and closes its
database; a scan cut off inside an idle call would be stored as done with
part of its records. The run then ends with status 128 + the signal's
number (130, 143) and removes its temporary folder. Output piped into a
reader that stops reading (`| head`) ends the run without a traceback.
"""
import argparse
import collections
import contextlib
import io
import json
import keyword
import os
import shutil
import signal
import stat
import statistics
import subprocess
import sys
import tempfile
import time
import tokenize

kDefaultPackages = ('json', 'email', 'logging')
PRIMARY, DERIVED = ':p', ':d'

# Lines of a step process's log shown by the road.
kLogLinesShown = 10

# Length of one idle slice of the read-back (s), as the scan planner's.
kReadSlice = 0.05

# The C library's heap: blocks below this size come from the heap, not from a
# mapping of their own, and this much free memory at its top is kept.
kMallocMmapThreshold = 32 << 20
kMallocTrimThreshold = 128 << 20


def shown_path(path):
    """A path as printable text, whatever bytes its name holds."""
    return os.fsencode(path).decode('utf-8', 'backslashreplace')


class Skipped(object):
    """The files a host step could not read; each is named once, with the
    step and the reason, the first `kLogLinesShown` of them: past those only
    their number is said (`summary`)."""

    def __init__(self):
        self.files = {}
        self.told = 0

    def note(self, path, step, exc):
        if path in self.files:
            return
        reason = '%s: %s' % (type(exc).__name__, exc) if str(exc) else type(exc).__name__
        self.files[path] = (step, reason)
        if len(self.files) <= kLogLinesShown:
            self.told = len(self.files)
            print('  skipped %s (%s): %s' % (shown_path(path), step, reason.encode('utf-8', 'backslashreplace')
                                             .decode('utf-8')))

    def summary(self):
        if len(self.files) > self.told:
            print('  ... and %d more files skipped' % (len(self.files) - self.told))
            self.told = len(self.files)


gSkipped = Skipped()


class Interrupts(object):
    """SIGINT and SIGTERM, noted instead of raised: a KeyboardInterrupt
    raised in the middle of an idle call lands inside the engine, whose
    scanners take an exception there for a failed statement or look-up, so
    the scan would go on and be stored as done without the records it lost.
    The run looks at `signum` between idle calls and stops there. A running
    step process gets the signal passed on."""

    def __init__(self):
        self.signum = None
        self.child = None
        self._saved = {}

    def __enter__(self):
        self.signum = None
        for sig in (signal.SIGINT, signal.SIGTERM):
            self._saved[sig] = signal.signal(sig, self._Note)
        return self

    def __exit__(self, *exc):
        for sig, handler in self._saved.items():
            signal.signal(sig, handler)
        self._saved = {}

    def _Note(self, signum, frame):
        self.signum = signum
        child = self.child
        if child is not None and child.poll() is None:
            try:
                child.send_signal(signum)
            except OSError:
                pass

    def Status(self):
        """The exit status of a run ended by the signal."""
        return 128 + self.signum

    def Report(self):
        print('  interrupted (%s): stopped between two idle calls' % signal.Signals(self.signum).name)


gInterrupts = Interrupts()


class Stopped(Exception):
    """The step stops: a signal came (see `Interrupts`)."""


def check_interrupt():
    if gInterrupts.signum is not None:
        raise Stopped()


# What reading a file for tokens or scope lines can raise on damaged content.
kUnreadable = (OSError, SyntaxError, tokenize.TokenError, UnicodeError, ValueError, LookupError, RecursionError,
               MemoryError)


# ---------------------------------------------------------------------------
# Project

def default_project(tmp):
    import json as json_pkg
    libdir = os.path.dirname(os.path.dirname(json_pkg.__file__))
    proj = os.path.join(tmp, 'project')
    os.makedirs(proj)
    for pkg in kDefaultPackages:
        shutil.copytree(os.path.join(libdir, pkg), os.path.join(proj, pkg),
                        ignore=shutil.ignore_patterns('__pycache__'))
    return proj


def project_files(proj):
    """The project's modules and stubs; a folder that cannot be listed is
    named as skipped."""
    found = []

    def unlisted(exc):
        gSkipped.note(exc.filename, 'listing', exc)

    for dirpath, dirnames, filenames in os.walk(proj, onerror=unlisted):
        dirnames[:] = sorted(d for d in dirnames if d != '__pycache__' and not d.startswith('.'))
        found.extend(os.path.join(dirpath, f) for f in sorted(filenames) if f.endswith(('.py', '.pyi')))
    return found


# ---------------------------------------------------------------------------
# Host

class Host(object):
    """The analysis manager of the project with the scan planner."""

    def __init__(self, proj, dbpath, helper=False):
        # The host keeps freed arenas and frame-stack chunks for reuse instead
        # of unmapping and mapping them again (vornbase._arenacache), and
        # large blocks (up to 32 MiB) in the C library's heap, which keeps up
        # to 128 MiB of freed memory at its top. The arenas come in huge
        # pages; the heap is left in small ones: its blocks are spread
        # thinly, and a huge page is cleared whole at its first touch, which
        # cost more than the fewer page-table misses gave back (first scan
        # of the default project: 38 huge pages against 19, about 4% more
        # CPU).
        from vornbase import _arenacache
        _arenacache.Install()
        _arenacache.SetMallocThresholds(kMallocMmapThreshold, kMallocTrimThreshold)
        import singleton
        from screenkit import widgetglue
        from tervan import factbase
        from tervan import passplanner
        from vornbase import analysis
        from vornutils import savable
        import tervan.blockfact as bf
        self.widgetglue = widgetglue
        self.idle_times = []
        self._InstrumentIdleCalls()
        self.smgr, self.cmgr = savable.InstallFileManagers()
        self.mgr = analysis.InstallAnalysisManager(project_dir=proj)
        self.mgr.fFactBase = factbase.CFactBase(dbpath)
        self.mgr.fPrimaryScanName, self.mgr.fDerivedScanName = PRIMARY, DERIVED
        self.ic = bf.CInfoCacheImpl(self.mgr, self.mgr.fLocCache)
        self.mgr.fInfoCache = self.ic
        self.ic.SetScanNames([PRIMARY, DERIVED])
        self.reg = singleton.GetSingletons()
        self.planner = passplanner.CPassPlanner(3, self.mgr)
        self.planner._fScanQueue.SetScansToOrder({PRIMARY: 0, DERIVED: 1})
        self.mgr.fPassPlanner = self.planner
        self.derived = self._DerivedScansBuilt()
        if not self.derived:
            # Without the planner's derived whole-file scan, a file counts as
            # complete once its primary scan is done.
            self.mgr.fDerivedScanName = PRIMARY
        self.engine = self.mgr.fDeduceCore
        self.ends = 0
        self.planner.connect('end', self._CB_End)
        self.planner.connect('scan-status-update', self._CB_Status)
        self.scans_started = 0
        self.out = sys.stdout
        self._CountScans()
        self.helper = self._StartHelper() if helper else None

    def _InstrumentIdleCalls(self):
        """Times every idle call of the main loop."""
        glue = self.widgetglue
        plain_add = glue.idle_add
        times = self.idle_times

        def timed_idle_add(callback, *args, **kwargs):
            def run(*a):
                t0 = time.perf_counter()
                try:
                    return callback(*a)
                finally:
                    times.append(time.perf_counter() - t0)
            return plain_add(run, *args, **kwargs)

        glue.idle_add = timed_idle_add
        self._restore = [(glue, 'idle_add', timed_idle_add, plain_add)]

    def _CountScans(self):
        """Counts the whole-file primary scanners the planner makes. The
        planner makes them through the module's attribute, which here is a
        function that counts and makes the scanner itself: a subclass would
        count as well, but every step of its scans would then look for
        overriding methods, a cost the product never has."""
        import tervan.blockreader as br
        host = self
        base = br.CWholeFilePrimaryScanner

        def Counted(*args, **kwargs):
            host.scans_started += 1
            return base(*args, **kwargs)

        try:
            br.CWholeFilePrimaryScanner = Counted
        except TypeError:
            pass
        else:
            self._restore.append((br, 'CWholeFilePrimaryScanner', Counted, base))

    def _DerivedScansBuilt(self):
        try:
            self.planner._CPassPlanner__DoSecondaryWholeFileScan(None, 0.0)
        except NotImplementedError as exc:
            return 'not available' not in str(exc)
        except Exception:
            return True
        return True

    def _StartHelper(self):
        try:
            from tervan import helperprocess
        except ImportError:
            print('  --helper: this host has no helper process; scans stay in this process')
            return None
        support = helperprocess.CHelperProcessSupport(self.mgr, self.planner)
        support.Start()
        print('  --helper: whole-file primary scans go to the helper process')
        return support

    def _CB_End(self, *args):
        self.ends += 1

    def _CB_Status(self, planner, status):
        queues = ', '.join('%s at %s: %d' % (q.scan_name, q.priority, q.file_count)
                           for q in status.queue_status_list if q.file_count)
        print('  progress %6.2f s: %d files scanned; queued %s; waiting %d'
              % (time.perf_counter() - self.t_start, self.scans_started, queues or 'nothing',
                 status.waiting_count), file=self.out)

    def Queue(self, files):
        from vornbase import location
        self.t_start = time.perf_counter()
        self.planner.AddParseablesToQueue([location.CreateFromName(p) for p in files])

    def RunUntilEnd(self, timeout=600.0):
        """Runs the main loop until "end" and the database write. What the
        engine notes on the standard output while it scans (a statement too
        deep to walk, a tree too deep to release: a line each, so a damaged
        project gives thousands) goes to the standard error, with what the
        process logs, which the road shows bounded; the progress lines stay
        on the standard output."""
        glue = self.widgetglue
        planner = self.planner
        self.out = sys.stdout
        with contextlib.redirect_stdout(sys.stderr):
            # "end" comes after the last scan; with nothing to scan no idle
            # call runs at all.
            ok = glue.run_until(lambda: self.ends > 0 or (planner._fIdleProcId is None and planner.QueuesEmpty())
                                or gInterrupts.signum is not None, timeout=timeout)
            t_end = time.process_time()
            check_interrupt()
            # The status timer and the database write follow "end".
            glue.run_until(lambda: self.planner._fIdleToWriteToDatabase is None
                           and self.planner._CPassPlanner__fStatusTimeout is None or gInterrupts.signum is not None,
                           timeout=30)
        self.ic.WriteToDatabase()
        check_interrupt()
        return ok, t_end

    def PrintIdleTimes(self):
        ms = [t * 1000 for t in self.idle_times]
        if ms:
            print('  idle calls: %d, median %.1f ms, maximum %.1f ms' % (len(ms), statistics.median(ms), max(ms)))

    def ReadBack(self, files, timeout=1800.0):
        """Number of records of the project's files, read through the info
        cache: the scope names of each file, then their records, in idle
        slices of the main loop (see `CReadBack`)."""
        reader = CReadBack(self, files)
        tag = self.widgetglue.idle_add(reader.Slice)
        self.widgetglue.run_until(lambda: reader.done or gInterrupts.signum is not None, timeout=timeout)
        if not reader.done:
            self.widgetglue.idle_remove(tag)
            check_interrupt()
            print('  the read-back did not end in time')
        return reader.count

    def HelperCpu(self):
        """CPU seconds of the helper process so far (0.0 when unknown)."""
        pids = {r[1] for r in getattr(self.helper, 'fReports', ())}
        total = 0.0
        for pid in pids:
            try:
                with open('/proc/%d/stat' % pid) as f:
                    fields = f.read().rsplit(')', 1)[1].split()
                total += (int(fields[11]) + int(fields[12])) / os.sysconf('SC_CLK_TCK')
            except (OSError, ValueError, IndexError):
                pass
        return total

    def close(self):
        if self.helper is not None:
            reports = getattr(self.helper, 'fReports', ())
            print('  helper process: %d files scanned there' % sum(1 for r in reports if r[2] == 'finished'))
            self.helper.Stop()
        if self.mgr.fPassPlanner is self.planner:
            self.mgr.fPassPlanner = None
        if not self.planner.destroyed():
            self.planner.destroy()
        for obj in (self.ic, self.mgr.fFactBase, self.smgr):
            if not obj.destroyed():
                obj.destroy()
        self.mgr.DestroyBlockTextStore()
        # The engine's caches listen to class-wide signals: left alive, each
        # host closed in this process would keep its engine's caches for good.
        if not self.engine.destroyed():
            self.engine.destroy()
        # What this host wrapped goes back to what it was (each wrapper holds
        # the host; a later host would wrap it again, and every idle call of
        # this process would then be timed for every host ever made).
        for owner, name, wrapper, plain in reversed(self._restore):
            if getattr(owner, name, None) is wrapper:
                setattr(owner, name, plain)
        self._restore = []
        self.widgetglue.clear()


class CReadBack(object):
    """Reads back every record of the project's files, one idle slice at a
    time.

    A slice reads whole files (all scopes of a file in one database read,
    `GetMultipleBlockFacts`) until `kReadSlice` has passed or half the
    merged-record cache's trim count of records were read, and ends with the
    info cache's `Trim`. The main loop then runs the idle calls that the
    caches scheduled (the merged-record cache trims itself there) before the
    next slice, so no cache grows past its bound."""

    def __init__(self, host, files):
        self.host = host
        self.todo = collections.deque(files)
        self.scopes = None          # (path, location, scope names left) of a file being read
        self.count = 0
        self.done = not files
        self.limit = max(1, int(host.ic.kMergedInfoTrimCount) // 2)

    def _NextScopes(self):
        """(path, location, scope names) of the next file that has records:
        the names the info cache knows for the file (read from the database
        with the file's entry), instance scopes included."""
        from vornbase import location
        while self.todo:
            path = self.todo.popleft()
            loc = location.CreateFromName(path)
            try:
                names = list(self.host.ic.GetAllScopeNames(loc, True))
            except Exception as exc:
                gSkipped.note(path, 'read-back', exc)
                continue
            if names:
                return path, loc, names
        return None

    def Slice(self):
        try:
            return self._Slice()
        except Exception as exc:
            # Not a file's fault: the read-back ends here with what it has.
            print('  the read-back stopped: %s: %s' % (type(exc).__name__, exc))
            self.done = True
            return False

    def _Slice(self):
        ic = self.host.ic
        end = time.perf_counter() + kReadSlice
        read = 0
        try:
            while read < self.limit and time.perf_counter() < end:
                if self.scopes is None:
                    self.scopes = self._NextScopes()
                    if self.scopes is None:
                        self.done = True
                        return False
                path, loc, names = self.scopes
                part, rest = names[:self.limit - read], names[self.limit - read:]
                self.scopes = (path, loc, rest) if rest else None
                try:
                    facts = ic.GetMultipleBlockFacts(loc, part)
                except Exception as exc:
                    gSkipped.note(path, 'read-back', exc)
                    self.scopes = None
                    continue
                read += len(part)
                self.count += sum(1 for f in facts if f is not None)
            return True
        finally:
            ic.Trim()


# ---------------------------------------------------------------------------
# Completions

def read_source(path):
    """The bytes of a project file. A name that is no regular file (a pipe,
    whose read would wait for a writer, a directory) raises OSError."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    with open(fd, 'rb') as f:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise OSError('not a regular file')
        return f.read()


def positions(path):
    """(line, name) of every name that heads an attribute chain. Raises
    what reading and tokenizing the file raises (see `kUnreadable`)."""
    found = []
    readline = io.BytesIO(read_source(path)).readline
    toks = [t for t in tokenize.tokenize(readline)
            if t.type not in (tokenize.NL, tokenize.COMMENT, tokenize.ENCODING)]
    for i in range(1, len(toks) - 1):
        t, nxt, prev = toks[i], toks[i + 1], toks[i - 1]
        if t.type == tokenize.NAME and not keyword.iskeyword(t.string) and nxt.string == '.' \
                and prev.string != '.' and nxt.start == t.end:
            found.append((t.start[0], t.string))
    return found


def scope_lines(path):
    from tervan import spanstore
    cache = spanstore.CStmtSpanCache(read_source(path))
    scopes = {}
    for sp in cache._fLogicalList:
        for line in range(sp.fFirstLine, sp.fFirstLine + max(sp.fLineCount, 1)):
            scopes[line] = sp.fScopeName or ''
    cache.destroy()
    return scopes


def position_kind(host, loc, scope, name):
    """'module attribute', 'self.', 'local of a builtin type', or None."""
    from tervan import namefacts as nf
    if name == 'self':
        return 'self.' if scope else None
    ctx = host.engine.NewContext()
    values = host.engine.Resolve(nf.FullyScopedName(loc, scope, name), ctx=ctx) or set()
    if not values:
        return None
    if all(v.IsModule() for v in values):
        return 'module attribute'
    if scope and all((v.IsInstance() or v.IsLiteral()) and host.mgr.fLocCache.IsBuiltinLoc(v.loc) for v in values):
        rec = host.engine.GetBlockFact(loc, scope, ctx)
        if rec is not None and rec.type_equivs and name in rec.type_equivs and host.engine.GetIsDef(loc, scope, ctx):
            return 'local of a builtin type'
    return None


def show_completions(host, files):
    from vornbase import location
    wanted = ['module attribute', 'self.', 'local of a builtin type']
    shown = {}
    for path in files:
        if len(shown) == len(wanted):
            break
        check_interrupt()
        try:
            found = positions(path)
        except kUnreadable as exc:
            gSkipped.note(path, 'completion positions', exc)
            continue
        if not found:
            continue
        try:
            scopes = scope_lines(path)
        except kUnreadable as exc:
            gSkipped.note(path, 'scope lines', exc)
            continue
        loc = location.CreateFromName(path)
        for line, name in found:
            scope = scopes.get(line - 1, '')
            if name == 'self' and 'self.' in shown:
                continue
            try:
                kind = position_kind(host, loc, scope, name)
                if kind is None or kind in shown:
                    continue
                t0 = time.perf_counter()
                d = host.engine.GetCompletions(loc, scope, name + '.', host.engine.NewContext())
                dt = time.perf_counter() - t0
            except Exception as exc:
                # Stored records the engine cannot read (damaged in the
                # database) fail the file's completions, not the step.
                gSkipped.note(path, 'completions', exc)
                break
            finally:
                # Each look-up is one request of the editor's: the caches
                # trim themselves in the idle calls that follow it.
                host.ic.Trim()
                host.widgetglue.pump()
            if not d:
                continue
            shown[kind] = True
            print('  %s: %s:%d  %s.  (scope %r, %d names, %.1f ms)'
                  % (kind, shown_path(os.path.relpath(path, os.path.dirname(os.path.dirname(path)))), line, name,
                     scope or '',
                     len(d), dt * 1000))
            for n in sorted(d, key=lambda k: (k.startswith('_'), k))[:8]:
                print('      %-28s %s' % (n, ', '.join(sorted(d[n]))))
            if len(shown) == len(wanted):
                break
    for kind in wanted:
        if kind not in shown:
            print('  %s: no position found' % kind)


# ---------------------------------------------------------------------------
# The two processes

def freeze_clock():
    """Stops the engine's shared clock (the time function of
    tervan._quickreach that idle slices, scans and inference contexts read)
    at the present time, for comparing databases: no slice, scan or
    inference then ends for lack of time, and what a run stores does not
    depend on how fast it ran."""
    import ctypes
    from tervan import _quickreach
    capsule = _quickreach.__tv_capi__['__TimeFunc']
    api = ctypes.pythonapi
    api.PyCapsule_GetName.restype = ctypes.c_char_p
    api.PyCapsule_GetName.argtypes = [ctypes.py_object]
    api.PyCapsule_GetPointer.restype = ctypes.c_void_p
    api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
    cell = ctypes.py_object.from_address(api.PyCapsule_GetPointer(capsule, api.PyCapsule_GetName(capsule)))
    now = time.time()
    frozen = lambda: now  # noqa: E731
    cell.value = frozen
    # The variable holds a borrowed reference: the clock stays alive here.
    gFrozenClock.append((cell, frozen))


gFrozenClock = []


def _session(proj, dbpath, step, *args, **kwargs):
    """Runs step(host, files, *args) on a host of the project's files; a
    signal stops it between two idle calls, and what the finished scans
    stored is written before the host closes. The exit status."""
    files = project_files(proj)
    host = Host(proj, dbpath, kwargs.get('helper', False))
    try:
        step(host, files, *args)
    except Stopped:
        host.ic.WriteToDatabase()
        gInterrupts.Report()
        return gInterrupts.Status()
    finally:
        host.close()
    return 0


def run_first(proj, dbpath, helper):
    return _session(proj, dbpath, _first, helper=helper)


def _first(host, files):
    print('  %d files queued%s' % (len(files), '' if host.derived else
                                   ' (derived scans are not built in this planner: primary scans only)'))
    cpu0 = time.process_time()
    host.Queue(files)
    ok, cpu_end = host.RunUntilEnd()
    if not ok:
        print('  the planner did not reach "end" in time')
    host.PrintIdleTimes()
    records = host.ReadBack(files)
    helper_cpu = host.HelperCpu() if host.helper is not None else 0.0
    print('  CPU time of the scans, empty database to the last record: %.2f s (goal: at most 1.5 s); '
          '%d whole-file scans here' % (cpu_end - cpu0 + helper_cpu, host.scans_started))
    if host.helper is not None:
        print('  (of which %.2f s in the helper process)' % helper_cpu)
    gSkipped.summary()
    print('RESULT %s' % json.dumps({'records': records, 'scans': host.scans_started, 'cpu': cpu_end - cpu0,
                                   'helper_cpu': helper_cpu}))


def raw_read(dbpath):
    """(rows, CPU seconds) of a plain `select * from records` of the database;
    (None, the error) when it cannot be read (the host then kept its data in
    memory only)."""
    import sqlite3
    cpu0 = time.process_time()
    try:
        conn = sqlite3.connect(dbpath)
        try:
            rows = len(conn.execute('SELECT * FROM records').fetchall())
        finally:
            conn.close()
    except sqlite3.Error as e:
        return None, e
    return rows, time.process_time() - cpu0


def run_second(proj, dbpath):
    return _session(proj, dbpath, _second, dbpath)


def _second(host, files, dbpath):
    host.Queue(files)
    ok, _t = host.RunUntilEnd()
    if not ok:
        print('  the planner did not reach "end" in time')
    cpu0 = time.process_time()
    records = host.ReadBack(files)
    cpu = time.process_time() - cpu0
    rows, raw_cpu = raw_read(dbpath)
    print('  read back %d records in %.3f s CPU; whole-file scans run: %d'
          % (records, cpu, host.scans_started))
    if rows is None:
        print('  raw read of the database: not possible (%s)' % raw_cpu)
        raw_cpu = None
    else:
        print('  raw read of the database: %d rows in %.3f s CPU; read-back %.1f times that (goal: at most 3)'
              % (rows, raw_cpu, cpu / raw_cpu if raw_cpu > 0 else float('inf')))
    print('== Completions')
    show_completions(host, files)
    gSkipped.summary()
    print('RESULT %s' % json.dumps({'records': records, 'scans': host.scans_started, 'cpu': cpu,
                                   'raw_rows': rows, 'raw_cpu': raw_cpu}))


def step_interpreter():
    """The command line of the interpreter that runs a step: this one, with
    the options it runs under (-W, -X dev, -O, ...), so that the scans run
    as the road was asked to run. The options that have the interpreter
    ignore the environment (-E, and -I's part of it) are left out: the road
    names the engine's build to its steps through PYTHONPATH."""
    args = [sys.executable]
    for opt in subprocess._args_from_interpreter_flags():
        if opt == '-I':
            args += ['-s', '-P']
        elif opt != '-E':
            args.append(opt)
    return args


def run_child(step, proj, dbpath, helper):
    """Runs one step in a process of its own and shows its output; its
    result, or None. A signal that reaches this process is passed on to the
    step, which stops as `Interrupts` says."""
    args = step_interpreter() + [os.path.abspath(__file__), '--step', step, '--db', dbpath, proj]
    if helper:
        args.append('--helper')
    # The step writes to this process in UTF-8, whatever PYTHONIOENCODING
    # asks of the output: this process writes what it reads in the encoding
    # asked for.
    env = dict(os.environ, PYTHONIOENCODING='utf-8')
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, encoding='utf-8',
                            errors='replace')
    gInterrupts.child = proc
    try:
        try:
            out, err = proc.communicate(timeout=1800)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
            print('  the process did not end in time')
    finally:
        gInterrupts.child = None
        if proc.poll() is None:
            # This process is going (its output's reader went away, say):
            # the step does not run on without it.
            proc.kill()
            proc.wait()
    result = None
    for line in out.splitlines():
        if line.startswith('RESULT '):
            result = json.loads(line[len('RESULT '):])
        else:
            print(line)
    log = err.splitlines()
    if proc.returncode != 0 and gInterrupts.signum is None:
        print('  process failed (exit %d):' % proc.returncode)
        print('  ' + '\n  '.join(log[-15:]))
    elif log:
        # What the host logged (a database it could not write, files whose
        # data it could not store) tells why a run went as it did; a line
        # per file of a large project would bury the rest.
        print('  the process logged %d line%s:' % (len(log), '' if len(log) == 1 else 's'))
        for line in log[:kLogLinesShown]:
            print('    ' + line)
        if len(log) > kLogLinesShown:
            print('    ... and %d more' % (len(log) - kLogLinesShown))
    return result


def project_problem(path):
    """Why `path` cannot be taken as a project directory, or None."""
    shown = shown_path(path)
    try:
        st = os.stat(path)
    except FileNotFoundError:
        if os.path.islink(path):
            return '%s is a symbolic link to nothing' % shown
        return '%s does not exist' % shown
    except OSError as e:
        return '%s cannot be read: %s' % (shown, e.strerror or e)
    if not stat.S_ISDIR(st.st_mode):
        return '%s is not a directory' % shown
    try:
        with os.scandir(path):
            pass
    except OSError as e:
        return '%s cannot be read: %s' % (shown, e.strerror or e)
    return None


def main(argv=None):
    ap = argparse.ArgumentParser(prog=os.path.basename(__file__))
    ap.add_argument('project', nargs='?', help='project directory (default: a copy of json, email and logging)')
    ap.add_argument('--helper', action='store_true', help='whole-file primary scans in the helper process')
    ap.add_argument('--step', choices=('first', 'second'), help=argparse.SUPPRESS)
    ap.add_argument('--db', help=argparse.SUPPRESS)
    ap.add_argument('--frozen-clock', action='store_true', help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    if args.step and not (args.db and args.project):
        ap.error('--step wants --db DATABASE and a project directory')
    if args.project:
        problem = project_problem(args.project)
        if problem:
            ap.error(problem)
    if args.frozen_clock:
        freeze_clock()
    # Names from a damaged project may hold any bytes.
    sys.stdout.reconfigure(errors='backslashreplace')
    with gInterrupts:
        if args.step == 'first':
            return run_first(args.project, args.db, args.helper)
        if args.step == 'second':
            return run_second(args.project, args.db)
        return run_road(args)


def run_road(args):
    try:
        tmp = tempfile.mkdtemp(prefix='mainroad_')
    except OSError as e:
        print('== Main road: no temporary folder can be made: %s' % e, file=sys.stderr)
        return 1
    try:
        if args.project:
            proj = os.path.abspath(args.project)
        else:
            try:
                proj = default_project(tmp)
            except (OSError, shutil.Error) as e:
                # a full disk, say: each file that could not be copied
                errors = e.args[0] if isinstance(e, shutil.Error) and isinstance(e.args[0], list) else [e]
                print('== Main road: the default project cannot be copied into %s: %s'
                      % (tmp, errors[0][-1] if isinstance(errors[0], tuple) else errors[0]), file=sys.stderr)
                return 1
        dbpath = os.path.join(tmp, 'analysis.db')
        print('== Main road: scan %s, restart, complete' % shown_path(proj))
        print('-- first process (empty database %s)' % dbpath)
        first = run_child('first', proj, dbpath, args.helper)
        if gInterrupts.signum is None:
            print('-- second process (same database)')
            second = run_child('second', proj, dbpath, False)
        if gInterrupts.signum is not None:
            print('== Main road: interrupted (%s)' % signal.Signals(gInterrupts.signum).name)
            return gInterrupts.Status()
        if first and second:
            same = first['records'] == second['records']
            print('  records: first run %d, second run %d (%s); scanners in the second run: %d'
                  % (first['records'], second['records'], 'equal' if same else 'DIFFERENT', second['scans']))
            return 0 if same and second['scans'] == 0 else 1
        return 1
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def run_cli(main, argv=None):
    """`main`(argv) as the process's body: its exit status, also when the
    reader of the output went away (`| head`): then nothing more is written
    and the status is that of a process the pipe's signal ended."""
    try:
        status = main(argv)
        sys.stdout.flush()
        return status
    except BrokenPipeError:
        # The interpreter would flush again as it ends and fail once more.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
        return 128 + signal.SIGPIPE


if __name__ == '__main__':
    sys.exit(run_cli(main))
