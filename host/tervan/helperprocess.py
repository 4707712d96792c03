"""The helper process: a second Python process that takes whole-file primary
scans of local files off the main process.

`CHelperProcessSupport(ana_mgr)` starts the child (`Start()`) and stops it
(`Stop()`). The child is the interpreter running this process
(`sys.executable`), given this process's import path and the analysis
database file of the manager (`ana_mgr.fFactBase.fPath`). It makes its own
analysis manager, info cache and database connection on the same SQLite file
(a second writer: the database runs in WAL mode with a busy timeout) and runs
the real whole-file primary scanner of `tervan.blockreader` on every location
it is given, writing the records to the database itself.

While the child runs, `ana_mgr.fHelperProcessProxy` is the proxy
(`CHelperProcessProxy`), which the scan planner hands whole-file scans:

- `AddPairsToPrimaryQueue(pairs, first, callback=None)`: queues the files of
  (location, "*") pairs in the child, at the front of its queue when
  `first` is true;
- `FlushQueue(callback=None)`: drops every file the child holds.

`callback`, when given, is called with no arguments on the main loop once
the child has taken the request.

`ana_mgr._fHelperProcessSupport` is the support object while the child runs
and after it stopped; its `fHelperCallbackObj` (`CHelperCallbackObj`) emits
"scan-queue-locs-added" (callback object, list of locations) when files
enter the child's queue and "scan-queue-locs-removed" (callback object, list
of locations) when they leave it, scanned or dropped. Both are emitted on the
host's main loop: a reader thread takes the child's reports and hands them
to an idle call. Before the removal of files is announced, the database is
polled, so the info cache of this process has dropped what it held of those
files (the poll emits "external-db-contents-changed" for the child's
writes), and what follows the child's work is queued with the planner as
after the planner's own: for a scanned file, the modules it imports (sent to
the child in turn), its secondary locations and its derived whole-file
scan; for a file the child found current, the modules it imports and the
derived scan when it lacks one. As the planner runs its own derived scans
after the primary scans it holds, these derived scans are queued once the
child holds no file (or has ended): a derived scan run while the child
still scans the modules the file imports found nothing of them, and was
stored, and counted as done, without what it would have found there.

`Start()` and `Stop()` call the scan planner's `_UpdateForHelperProcess()`
(when a planner is given or the manager holds one as `fPassPlanner`) after
the proxy was set and after it was cleared. A child that ends by itself is
handled as a `Stop()`.

Messages between the processes are JSON arrays, one per line. To the child:
["scan", first, url], ["flush", seq], ["sync", seq], ["quit"]. From the
child: ["ready", pid], ["added", url], ["removed", pid, state, url],
["done", seq]. `fReports` keeps every "removed" report as (url, pid, state)
in arrival order; state is the scan state's name ("finished",
"scan-abandoned"), "current" for a file whose primary scan the database
already holds at its modification time (not scanned again), "not-python"
for a file that is not Python source (not scanned), "flushed", or "error"
for a scan that raised.
"""

import collections
import itertools
import json
import os
import subprocess
import sys
import tempfile
import threading

from screenkit import widgetglue
from vornbase import destroyable
from vornbase import dlog
from vornbase import location

# How long Stop() waits for the child to end before it kills it (seconds).
kStopTimeout = 10.0


def _ChildInterpreter():
    """The command line of the child's interpreter: this one, with the
    options it runs under (-W, -X dev, -O, ...), so that the scans the child
    takes over run as they would have here. The options that have the
    interpreter ignore the environment (-E, and -I's part of it) are left
    out: the child finds the modules through PYTHONPATH."""
    args = [sys.executable]
    for opt in subprocess._args_from_interpreter_flags():
        if opt == '-I':
            args += ['-s', '-P']
        elif opt != '-E':
            args.append(opt)
    return args


class CHelperCallbackObj(destroyable.CDestroyable):
    """Announces the files entering and leaving the helper's queue."""

    kSignals = ('scan-queue-locs-added', 'scan-queue-locs-removed')

    def __init__(self):
        destroyable.CDestroyable.__init__(self)


class _CRequestWriter(object):
    """Writes the requests to the child's standard input on a thread of
    its own: a child that does not read (stopped, or stuck) fills the pipe,
    and a write from the main loop would then wait for it, and the whole
    session with it. Requests to a child that has ended are dropped."""

    def __init__(self, proc):
        self._fProc = proc
        self._fCond = threading.Condition()
        self._fPending = []
        self._fClosing = False
        self._fThread = threading.Thread(target=self._Loop, name='helper-process-writer', daemon=True)
        self._fThread.start()

    def Send(self, text):
        with self._fCond:
            if not self._fClosing:
                self._fPending.append(text)
                self._fCond.notify()

    def Close(self):
        """Closes the child's input once what was sent is written."""
        with self._fCond:
            self._fClosing = True
            self._fCond.notify()

    def Join(self, timeout):
        self._fThread.join(timeout)

    def _Loop(self):
        stdin = self._fProc.stdin
        try:
            while True:
                with self._fCond:
                    while not self._fPending and not self._fClosing:
                        self._fCond.wait()
                    text = ''.join(self._fPending)
                    del self._fPending[:]
                    closing = self._fClosing
                if text:
                    stdin.write(text)
                    stdin.flush()
                if closing:
                    with self._fCond:
                        if self._fPending:
                            continue
                    break
        except (OSError, ValueError):
            # The child has ended: the end of its reports hands its files
            # back to the planner.
            with self._fCond:
                self._fClosing = True
                del self._fPending[:]
        try:
            stdin.close()
        except (OSError, ValueError):
            pass


class CHelperProcessProxy(object):
    """What the scan planner calls to hand the child whole-file scans."""

    def __init__(self, support):
        self._fSupport = support

    def AddPairsToPrimaryQueue(self, pairs, first, callback=None):
        msgs = []
        for loc, scope_name in pairs:
            if scope_name != '*':
                raise ValueError('the helper process scans whole files only, got scope %r' % (scope_name,))
            msgs.append(['scan', bool(first), loc.fUrl])
        self._fSupport._Send(msgs, callback)

    def FlushQueue(self, callback=None):
        self._fSupport._Send([['flush', self._fSupport._NextSeq()]], callback)


class CHelperProcessSupport(object):
    """Starts, feeds and stops the helper process of an analysis manager."""

    def __init__(self, ana_mgr, planner=None):
        self.fAnaMgr = ana_mgr
        self.fPlanner = planner
        self.fHelperCallbackObj = CHelperCallbackObj()
        self.fProxy = None
        self.fPid = None
        self.fReports = []
        self._fProc = None
        self._fReader = None
        self._fWriter = None
        self._fLock = threading.Lock()
        self._fInbox = collections.deque()
        self._fDispatchTag = None
        self._fSeq = itertools.count(1)
        self._fCallbacks = {}
        self._fStopping = False
        # Files whose derived scans wait for the child's queue to empty.
        self._fDerivedHeld = collections.OrderedDict()

    # ---- life ------------------------------------------------------------------
    def IsRunning(self):
        return self._fProc is not None

    def _ChildConfig(self):
        mgr = self.fAnaMgr
        factory = mgr.fAnalysisFactory
        ic = mgr.fInfoCache
        db = mgr.fFactBase.fPath
        # The child runs in another directory: a relative path would name
        # another database there.
        if db != ':memory:' and not db.startswith('file:'):
            db = os.path.abspath(db)
        return {
            'db': db,
            # A damaged-pages mark the child leaves names this session.
            'session_pid': getattr(mgr.fFactBase, 'fSessionPid', None) or os.getpid(),
            'project_dir': getattr(factory, 'fProjectDir', None),
            'interpreter': getattr(factory, 'fInterpreter', None),
            'primary': mgr.fPrimaryScanName,
            'derived': getattr(mgr, 'fDerivedScanName', None),
            'scan_names': list(ic.fScanNames) if ic is not None and ic.fScanNames is not None else None,
        }

    def Start(self):
        """Starts the child, sets the manager's proxy and has the planner
        hand its queued whole-file scans over. While the manager's database
        is held in memory (its file could not be opened), the child could not
        hand its records over: it is not started and the scans stay in this
        process."""
        if self._fProc is not None:
            return
        if getattr(self.fAnaMgr.fFactBase, 'fInMemory', False):
            dlog.Log('The helper process is not started: the analysis database %s is held in memory in this '
                     'process' % self.fAnaMgr.fFactBase.fPath)
            return
        env = dict(os.environ)
        env['PYTHONPATH'] = os.pathsep.join(p for p in sys.path if p)
        args = _ChildInterpreter() + ['-m', 'tervan._helperchild', json.dumps(self._ChildConfig())]
        # Run outside any source tree, so that nothing there shadows the
        # installed modules.
        self._fProc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env,
                                       cwd=tempfile.gettempdir(), text=True, encoding='utf-8', bufsize=1)
        self.fPid = self._fProc.pid
        self._fStopping = False
        self._fWriter = _CRequestWriter(self._fProc)
        self._fReader = threading.Thread(target=self._ReadLoop, args=(self._fProc,), name='helper-process-reader',
                                         daemon=True)
        self._fReader.start()
        self.fProxy = CHelperProcessProxy(self)
        self.fAnaMgr.fHelperProcessProxy = self.fProxy
        self.fAnaMgr._fHelperProcessSupport = self
        self._UpdatePlanner()

    def Stop(self):
        """Stops the child; the planner takes back the files it still
        held."""
        proc = self._fProc
        if proc is None:
            return
        self._fStopping = True
        self._fWriter.Send(self._Encode([['quit']]))
        self._fWriter.Close()
        try:
            proc.wait(kStopTimeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        self._Detach()

    def _Detach(self):
        proc, self._fProc = self._fProc, None
        writer, self._fWriter = self._fWriter, None
        if writer is not None:
            # The child has ended: a write still waiting fails now.
            writer.Close()
            writer.Join(kStopTimeout)
        if proc is not None:
            if self._fReader is not None and self._fReader is not threading.current_thread():
                self._fReader.join(kStopTimeout)
            if proc.stdout is not None:
                proc.stdout.close()
        self._fReader = None
        with self._fLock:
            self._fInbox.clear()
        if self._fDispatchTag is not None:
            widgetglue.idle_remove(self._fDispatchTag)
            self._fDispatchTag = None
        self._fCallbacks.clear()
        self.fProxy = None
        if getattr(self.fAnaMgr, 'fHelperProcessProxy', None) is not None:
            self.fAnaMgr.fHelperProcessProxy = None
        self._UpdatePlanner()
        # The planner holds the child's files again: the derived scans held
        # follow them in its own order.
        self._ReleaseDerived()

    def _Planner(self):
        planner = self.fPlanner
        if planner is None:
            planner = getattr(self.fAnaMgr, 'fPassPlanner', None)
        return planner

    def _UpdatePlanner(self):
        planner = self._Planner()
        if planner is not None:
            planner._UpdateForHelperProcess()

    # ---- to the child ------------------------------------------------------------
    def _NextSeq(self):
        return next(self._fSeq)

    @staticmethod
    def _Encode(msgs):
        return ''.join(json.dumps(m) + '\n' for m in msgs)

    def _Send(self, msgs, callback=None):
        proc = self._fProc
        if proc is None:
            raise RuntimeError('the helper process is not running')
        if callback is not None:
            seq = self._NextSeq()
            self._fCallbacks[seq] = callback
            msgs = list(msgs) + [['sync', seq]]
        if msgs:
            # A child that has ended and whose end is not taken yet drops
            # them: the end of its reports hands the files back to the
            # planner, these with them.
            self._fWriter.Send(self._Encode(msgs))

    # ---- from the child ----------------------------------------------------------
    def _ReadLoop(self, proc):
        # Reader thread: hands every report to the main loop.
        stream = proc.stdout
        while True:
            try:
                line = stream.readline()
            except (OSError, ValueError):
                line = ''
            if not line:
                self._Post(('eof', proc))
                return
            try:
                msg = json.loads(line)
            except ValueError:
                sys.stderr.write('helper process: unreadable report %r\n' % (line,))
                continue
            if isinstance(msg, list) and msg:
                self._Post(tuple(msg))

    def _Post(self, msg):
        with self._fLock:
            self._fInbox.append(msg)
            if self._fDispatchTag is None:
                self._fDispatchTag = widgetglue.idle_add(self._CB_Dispatch, priority=widgetglue.PRIORITY_HIGH_IDLE)

    def _QueueFollowUp(self, planner, scanned, current):
        """Queues with the planner what follows the child's work, as after
        the planner's own: for the files it scanned (`scanned`) the modules
        they import (their scans go to the child in turn), their secondary
        locations and their derived scans; for the files it found current
        in the database and left alone (`current`) the modules they import,
        their secondary locations and the derived scans they lack. Every one
        of these files counts as checked at its present modification time,
        so that an import cycle does not send it back to the child."""
        from tervan import passplanner
        mgr = self.fAnaMgr
        both = scanned + current
        mtimes = planner._CPassPlanner__GetModtimeDict(both)
        checked = planner._fMTimeAtLastWholeFileCheck
        for loc in both:
            mtime = mtimes.get(loc)
            if mtime is not None:
                checked[loc] = mtime
        item = planner.fActiveScanItem
        priority = item.priority if item is not None else passplanner.kBackgroundPriority
        # The child's records are in the database; this process's info
        # cache answers from memory alone for a file it holds an entry of.
        db = getattr(mgr, 'fFactBase', None)
        if db is not None:
            dirs = {loc.fUrl: loc.GetParentDir() for loc in both}
            groups = collections.OrderedDict((d, []) for d in dirs.values())
            for loc, _scope, equivs in db.GetAllImports(both, mgr.fPrimaryScanName):
                groups[dirs[loc.fUrl]].append(equivs)
            for dirloc, equivs in groups.items():
                planner._CPassPlanner__AddImportEquivsToQueue(equivs, dirloc, priority=priority)
        # The secondary locations (the source beside a stub) of the files
        # found current as well: what a first scan cut short never reached
        # is reached from them. One already checked at its present time is
        # not sent again.
        factory = getattr(mgr, 'fAnalysisFactory', None)
        if factory is not None:
            others = []
            for loc in both:
                others.extend(o for o in (factory.GetSecondaryLocations(loc) or ()) if o not in others)
            if others:
                now = planner._CPassPlanner__GetModtimeDict(others)
                others = [o for o in others if now.get(o) is None or now.get(o) != checked.get(o)]
            if others:
                planner.AddPairsToPrimaryQueue([(other, '*') for other in others], priority=priority)
        derived = list(scanned)
        ic = getattr(mgr, 'fInfoCache', None)
        derived_name = getattr(mgr, 'fDerivedScanName', None)
        if current and ic is not None and derived_name is not None:
            done = ic.GetScansDoneForMultipleFiles({loc: mtimes[loc] for loc in current if mtimes.get(loc)})
            derived.extend(loc for loc in current if derived_name not in (done.get(loc) or ''))
        for loc in derived:
            self._fDerivedHeld[loc] = None

    def _ReleaseDerived(self):
        """Queues with the planner the derived scans held (see
        `_QueueFollowUp`) once the child holds no file."""
        if not self._fDerivedHeld:
            return
        planner = self._Planner()
        if planner is None or planner.destroyed():
            self._fDerivedHeld.clear()
            return
        if planner._fLocsQueuedInHelper:
            return
        locs = list(self._fDerivedHeld)
        self._fDerivedHeld.clear()
        planner.AddPairsToSecondaryQueue([(loc, '*') for loc in locs], False)

    def _CB_Dispatch(self):
        with self._fLock:
            msgs = list(self._fInbox)
            self._fInbox.clear()
            self._fDispatchTag = None
        added, removed, scanned, current = [], [], [], []

        def flush():
            if added:
                self.fHelperCallbackObj.emit('scan-queue-locs-added', self.fHelperCallbackObj, list(added))
                del added[:]
            if removed:
                follow = (list(scanned), list(current))
                del scanned[:]
                del current[:]
                gone = list(removed)
                del removed[:]
                try:
                    # (A poll that fails here is made again by the
                    # database's own poll.)
                    db = getattr(self.fAnaMgr, 'fFactBase', None)
                    if db is not None:
                        db.Poll()
                    planner = self._Planner()
                    if (follow[0] or follow[1]) and planner is not None and not planner.destroyed():
                        self._QueueFollowUp(planner, *follow)
                finally:
                    # The files leave the planner's count of the child's
                    # work whatever happened above.
                    self.fHelperCallbackObj.emit('scan-queue-locs-removed', self.fHelperCallbackObj, gone)
                self._ReleaseDerived()

        for msg in msgs:
            kind = msg[0]
            if kind == 'added':
                if removed:
                    flush()
                added.append(location.CreateFromUrl(msg[1]))
            elif kind == 'removed':
                if added:
                    flush()
                pid, state, url = msg[1], msg[2], msg[3]
                self.fReports.append((url, pid, state))
                loc = location.CreateFromUrl(url)
                removed.append(loc)
                if state == 'finished':
                    scanned.append(loc)
                elif state == 'current':
                    current.append(loc)
            elif kind == 'done':
                flush()
                cb = self._fCallbacks.pop(msg[1], None)
                if cb is not None:
                    cb()
            elif kind == 'ready':
                self.fPid = msg[1]
            elif kind == 'eof':
                flush()
                if msg[1] is self._fProc and not self._fStopping:
                    # The child ended by itself: the planner takes its files back.
                    msg[1].wait()
                    self._Detach()
        flush()
        return False
