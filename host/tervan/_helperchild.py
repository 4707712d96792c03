"""The helper process's own program (run as `python3 -m tervan._helperchild
CONFIG`, see `tervan.helperprocess`).

CONFIG is a JSON object: the analysis database file ("db"), the project
directory and interpreter of the analysis factory, the primary and derived
scan names and the info cache's scan names. The child makes its own host:
file managers, an analysis manager with that factory, a connection to the
same database and an info cache on it. Requests arrive on standard input,
one JSON array per line; a reader thread queues them and the main thread
scans one file at a time with the whole-file primary scanner, in slices, so
that requests arriving meanwhile (a flush, a file to put first) are taken
between slices. After a file's scan its records are written to the database
before the file is reported removed from the queue; a file that changed on
disk while it was scanned is scanned again first. A file whose primary
scan the database already holds at the file's modification time is not
scanned again (reported "current"), nor is a file that is not Python
source (reported "not-python").
"""

import collections
import json
import os
import queue
import signal
import sys
import threading
import time
import traceback

# Length of one scan slice (seconds) and the longest wait for the database
# write lock after a scan (seconds).
kSliceTime = 0.2
kWriteTimeout = 30.0


class CHelperChild(object):
    def __init__(self, config, out=None):
        self._fOut = out if out is not None else sys.stdout
        self._fInbox = queue.Queue()
        self._fQueue = collections.OrderedDict()   # url -> None, scan order
        self._fCurrent = None                      # url being scanned
        self._fQuit = False
        self._fPid = os.getpid()
        self._InitHost(config)

    def _InitHost(self, config):
        from screenkit import widgetglue
        from vornutils import savable
        from vornbase import analysis
        from tervan import factbase
        import tervan.blockfact as bf
        from tervan import blockreader
        self._fGlue = widgetglue
        self._fBlockReader = blockreader
        savable.InstallFileManagers(0)
        mgr = analysis.InstallAnalysisManager(project_dir=config.get('project_dir'),
                                              interpreter=config.get('interpreter'))
        mgr.fFactBase = factbase.CFactBase(config['db'], session_pid=config.get('session_pid'))
        mgr.fPrimaryScanName = config['primary']
        if config.get('derived') is not None:
            mgr.fDerivedScanName = config['derived']
        ic = bf.CInfoCacheImpl(mgr, None)
        mgr.fInfoCache = ic
        names = config.get('scan_names')
        if names is None:
            names = [n for n in (config['primary'], config.get('derived')) if n is not None]
        ic.SetScanNames(names)
        self.fAnaMgr = mgr
        self.fInfoCache = ic
        self.fPrimaryScanName = config['primary']

    # ---- reports -------------------------------------------------------------------
    def _Report(self, *msg):
        self._fOut.write(json.dumps(list(msg)) + '\n')
        self._fOut.flush()

    # ---- requests ------------------------------------------------------------------
    def _ReadStdin(self, stream):
        for line in stream:
            line = line.strip()
            if not line:
                continue
            try:
                msg = json.loads(line)
            except ValueError:
                sys.stderr.write('helper child: unreadable request %r\n' % (line,))
                continue
            self._fInbox.put(msg)
        self._fInbox.put(['quit'])

    def _TakeRequests(self, block):
        while True:
            try:
                msg = self._fInbox.get(block)
            except queue.Empty:
                return
            block = False
            self._Handle(msg)

    def _Handle(self, msg):
        if not isinstance(msg, list) or not msg:
            return
        kind = msg[0]
        if kind == 'scan':
            first, url = bool(msg[1]), msg[2]
            if url == self._fCurrent:
                return
            new = url not in self._fQueue
            self._fQueue[url] = None
            if first:
                self._fQueue.move_to_end(url, last=False)
            if new:
                self._Report('added', url)
        elif kind == 'flush':
            dropped = list(self._fQueue)
            self._fQueue.clear()
            if self._fCurrent is not None:
                dropped.insert(0, self._fCurrent)
                self._fCurrent = None
            for url in dropped:
                self._Report('removed', self._fPid, 'flushed', url)
            self._Report('done', msg[1])
        elif kind == 'sync':
            self._Report('done', msg[1])
        elif kind == 'quit':
            self._fQuit = True

    # ---- scanning ------------------------------------------------------------------
    def _WriteFile(self, loc):
        """Writes the file's pending records; waits while the other
        process holds the write lock. False when they could not be written:
        the wait ran out, or the database file cannot be written (then
        nothing scanned here reaches the session, and there is no wait)."""
        ic = self.fInfoCache
        store = ic._fSerializedStore
        end = time.time() + kWriteTimeout
        while True:
            ic.WriteToDatabase([loc])
            pf = ic._GetPerFile(loc, False)
            pending = loc in store._fToWriteByLoc or (pf is not None and (pf.clear_db or pf.fScansDoneNeedsToBeWritten))
            if not pending or time.time() > end or self._Unwritable():
                return not pending
            time.sleep(0.05)

    def _Unwritable(self):
        db = self.fAnaMgr.fFactBase
        return getattr(db, '_fUnwritable', None) is not None or getattr(db, 'fInMemory', False)

    @staticmethod
    def _IsPythonSource(loc):
        from tervan import utils
        return loc.fUrl.endswith(('.py', '.pi', '.pyi')) or bool(utils.IsPythonSource(loc))

    def _IsCurrent(self, loc):
        """Whether the database holds the file's primary scan at the
        file's present modification time."""
        ic = self.fInfoCache
        mtime = ic.GetDiskMTime(loc)
        if not mtime or mtime <= 1.0:
            return False
        done = ic.GetScansDoneForMultipleFiles({loc: mtime}).get(loc)
        return isinstance(done, str) and self.fPrimaryScanName in done

    def _ScanOne(self, url):
        from vornbase import location
        br = self._fBlockReader
        loc = location.CreateFromUrl(url)
        self._fCurrent = url
        if not self._IsPythonSource(loc):
            return 'not-python'
        if self._IsCurrent(loc):
            return 'current'
        before = self._StatMTime(loc)
        scanner = br.CWholeFilePrimaryScanner(loc, self.fPrimaryScanName, incomplete_scope_set=set(), log=None)
        state = None
        try:
            while True:
                state = scanner.Scan(time.time() + kSliceTime)
                self._fGlue.pump()
                if state is br.kFinishedScanning or state is br.kScanAbandoned:
                    break
                self._TakeRequests(False)
                if self._fCurrent != url:
                    return None  # flushed (reported there)
                if self._fQuit:
                    return 'stopped'
                if state is br.kWaitingForData:
                    self._fGlue.iteration(block=True, max_wait=0.05)
        finally:
            scanner.destroy()
        if not self._WriteFile(loc) and self._Unwritable():
            # What is scanned here cannot reach the session: this process
            # ends, and the session takes this file and the queued ones back
            # (none is reported as removed).
            sys.stderr.write('helper process: the analysis database %s cannot be written; the helper process '
                             'ends\n' % self.fAnaMgr.fFactBase.fPath)
            self._fCurrent = None
            self._fQuit = True
            return None
        if before is not None and self._StatMTime(loc) not in (None, before):
            # The file changed while it was scanned: what was stored is of
            # its former text (at its former time). It is scanned again.
            return 'changed'
        return str(state)

    @staticmethod
    def _StatMTime(loc):
        try:
            return os.stat(loc.fPathname).st_mtime
        except (OSError, AttributeError, TypeError, ValueError):
            return None

    def Run(self, stdin=None):
        reader = threading.Thread(target=self._ReadStdin, args=(stdin if stdin is not None else sys.stdin,),
                                  daemon=True)
        reader.start()
        self._Report('ready', self._fPid)
        while not self._fQuit:
            self._TakeRequests(not self._fQueue)
            if self._fQuit or not self._fQueue:
                self._fGlue.pump()
                continue
            url, _ = self._fQueue.popitem(last=False)
            try:
                state = self._ScanOne(url)
            except Exception:
                traceback.print_exc(file=sys.stderr)
                state = 'error'
            if self._fCurrent == url:
                self._fCurrent = None
                if state == 'changed':
                    if url not in self._fQueue:
                        self._fQueue[url] = None
                        self._fQueue.move_to_end(url, last=False)
                    continue
                self._Report('removed', self._fPid, state, url)
        self.fInfoCache.WriteToDatabase()


def main(argv):
    # Freed arenas and frame-stack chunks are kept for reuse, and so are
    # large blocks in the C library's heap (as the main road's host does,
    # which leaves the heap in small pages).
    from vornbase import _arenacache
    _arenacache.Install()
    _arenacache.SetMallocThresholds(32 << 20, 128 << 20)
    config = json.loads(argv[1])
    # The child shares the session's terminal: a Ctrl-C there is meant for
    # the session, which decides whether the child goes on. The child ends
    # when its input ends, with the session or by its Stop().
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    # Reports go to the real standard output; whatever else the engine
    # prints goes to standard error.
    out = sys.stdout
    sys.stdout = sys.stderr
    child = CHelperChild(config, out)
    try:
        child.Run()
    except BrokenPipeError:
        # The parent has gone: keep what was scanned and end quietly (the
        # closed pipe must not fail again when the interpreter exits).
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, out.fileno())
        os.close(devnull)
        child.fInfoCache.WriteToDatabase()
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
