"""The helper process: a child interpreter that takes the planner's
whole-file primary scans, its proxy, its reports and its hand-back."""

import contextlib
import os
import signal
import sqlite3

import pytest

import tervan.blockfact as bf
from passplanner_support import DERIVED, PRIMARY, Host, write
from screenkit import widgetglue
from tervan import factbase
from tervan import helperprocess
from tervan import passplanner as pp


@pytest.fixture
def host(tmp_path):
    h = Host(tmp_path)
    h.ic.destroy()
    h.ic = h.mgr.fInfoCache = bf.CInfoCacheImpl(h.mgr, h.mgr.fLocCache)
    h.ic.SetScanNames([PRIMARY, DERIVED])
    yield h
    h.close()


@pytest.fixture
def planner(host):
    p = pp.CPassPlanner(widgetglue.PRIORITY_LOW_IDLE, host.mgr)
    host.mgr.fPassPlanner = p
    yield p
    if not p.destroyed():
        p.destroy()


@pytest.fixture
def support(host, planner, monkeypatch):
    # The builtins and typing modules are not queued here.
    monkeypatch.setattr(host.mgr.fAnalysisFactory, 'FindBuiltinMod', lambda: None)
    s = helperprocess.CHelperProcessSupport(host.mgr)
    yield s
    s.Stop()


def pump_until(pred, timeout=60):
    assert widgetglue.run_until(pred, timeout), 'timed out'


def test_child_takes_queued_whole_files_and_reports_them(host, planner, support, tmp_path):
    # Stub files: no derived scan follows their primary scan.
    a, b = write(tmp_path, 'a.pyi'), write(tmp_path, 'b.pyi')
    planner.AddPairsToPrimaryQueue([(a, '*'), (b, 'f')])
    support.Start()
    assert host.mgr.fHelperProcessProxy is support.fProxy and host.mgr._fHelperProcessSupport is support
    # The whole file went to the child; the single scope stayed.
    assert planner._fLocsQueuedInHelper == {a} and not planner.LocationInScanQueues(a)
    assert planner.LocationInPrimaryScanQueue(b)
    planner._fScanQueue.Clear()
    assert planner.QueuesEmpty() is False
    pump_until(lambda: planner.QueuesEmpty())
    (url, pid, state), = support.fReports
    assert (url, state) == (a.fUrl, 'finished') and pid == support.fPid != os.getpid()
    # The child wrote the file's records; this process reads them.
    assert host.ic.GetBlockFact(a, '', False).type_equivs['x'] is not None
    # New whole files go straight to the child, with a callback once taken.
    done = []
    support.fProxy.AddPairsToPrimaryQueue([(b, '*')], False, callback=lambda: done.append(1))
    pump_until(lambda: done and len(support.fReports) == 2)
    with pytest.raises(ValueError):
        support.fProxy.AddPairsToPrimaryQueue([(b, 'f')], True)


def test_a_failing_poll_leaves_no_file_counted_as_the_childs(host, planner, support, tmp_path, monkeypatch):
    """The poll that follows the child's reports fails once (the database
    cannot be read for a moment): the files still leave the planner's count
    of the child's work, so the scan ends, and their records are read once
    the database's own poll gets through."""
    a = write(tmp_path, 'a.pyi')
    db = host.mgr.fFactBase
    real = db.Poll
    fails = [sqlite3.OperationalError('disk I/O error')]

    def flaky():
        if fails:
            raise fails.pop()
        return real()
    monkeypatch.setattr(db, 'Poll', flaky)
    reported = []
    old = widgetglue.set_exception_reporter(lambda *exc: reported.append(exc[1]))
    try:
        support.Start()
        planner.AddPairsToPrimaryQueue([(a, '*')], False)
        assert planner._fLocsQueuedInHelper == {a}
        pump_until(lambda: support.fReports and not fails)
        pump_until(lambda: planner.QueuesEmpty(), timeout=10)
    finally:
        widgetglue.set_exception_reporter(old)
    assert [type(e) for e in reported] == [sqlite3.OperationalError]
    db.Poll()
    assert host.ic.GetBlockFact(a, '', False).type_equivs['x'] is not None


def test_stop_and_child_exit_hand_files_back(host, planner, support, tmp_path):
    locs = [write(tmp_path, 'm%d.py' % i) for i in range(3)]
    support.Start()
    planner.AddPairsToPrimaryQueue([(l, '*') for l in locs], False)
    assert planner._fLocsQueuedInHelper == set(locs)
    # Stopped before the child's reports are taken: the planner queues the
    # files itself again.
    support.Stop()
    assert host.mgr.fHelperProcessProxy is None and planner._fLocsQueuedInHelper == set()
    assert all(planner.LocationInPrimaryScanQueue(l) for l in locs)
    planner._fScanQueue.Clear()
    support.Start()
    planner.AddPairsToPrimaryQueue([(locs[0], '*')])
    os.kill(support.fPid, signal.SIGKILL)
    pump_until(lambda: not support.IsRunning())
    assert host.mgr.fHelperProcessProxy is None
    # Unless the child reported it before it died, the file is queued here.
    assert planner._fLocsQueuedInHelper == set()
    assert planner.LocationInPrimaryScanQueue(locs[0]) or support.fReports


def test_flush_reaches_the_child(host, planner, support, tmp_path):
    support.Start()
    locs = [write(tmp_path, 'f%d.py' % i) for i in range(20)]
    planner.AddPairsToPrimaryQueue([(l, '*') for l in locs], False)
    planner.FlushQueue()
    assert planner._fLocsQueuedInHelper == set()
    done = []
    support.fProxy.FlushQueue(callback=lambda: done.append(1))
    pump_until(lambda: done)
    assert {u for u, _pid, _state in support.fReports} <= {l.fUrl for l in locs}
    assert planner._fLocsQueuedInHelper == set()


def test_child_follows_imports_of_what_it_scanned(host, planner, support, tmp_path):
    # An import cycle a -> b -> a, and b -> c: queueing a alone brings b and
    # c to the child, each scanned once, and the run ends only after them.
    write(tmp_path, 'pkg/__init__.py', '')
    a = write(tmp_path, 'pkg/a.py', 'from . import b\nx = 1\n')
    b = write(tmp_path, 'pkg/b.py', 'from . import a\nfrom . import c\n')
    c = write(tmp_path, 'pkg/c.py', 'y = 2\n')
    planner._fScanQueue.SetScansToOrder({PRIMARY: 0, DERIVED: 1})
    support.Start()
    planner.AddPairsToPrimaryQueue([(a, '*')])
    pump_until(lambda: planner.QueuesEmpty() and planner._fIdleProcId is None)
    states = sorted((url, state) for url, _pid, state in support.fReports)
    assert states == sorted((l.fUrl, 'finished') for l in (a, b, c))
    # The child wrote their records.
    done = host.mgr.fFactBase.GetScansDone({l: host.ic.GetDiskMTime(l) for l in (a, b, c)})
    assert all(PRIMARY in done[l] for l in (a, b, c)), done
    # A file the database holds at its present time is not scanned again.
    planner.ClearLastScanInfo([c])
    planner.AddPairsToPrimaryQueue([(c, '*')])
    pump_until(lambda: planner.QueuesEmpty() and planner._fIdleProcId is None)
    assert support.fReports[-1][::2] == (c.fUrl, 'current') and len(support.fReports) == 4


@pytest.mark.parametrize('child', ['runs on', 'killed'])
def test_derived_scan_waits_for_the_modules_the_child_still_scans(host, planner, support, tmp_path, child,
                                                                  monkeypatch):
    # The derived scan of a file reads the modules it imports: queued while
    # the child still held them, it ran without them (and counted as done).
    # It is queued once the child holds nothing, or has ended and the
    # planner took its files back.
    factory = host.mgr.fAnalysisFactory
    monkeypatch.setattr(factory, 'FindBuiltinMod', type(factory).FindBuiltinMod.__get__(factory))
    write(tmp_path, 'pkg/__init__.py', '')
    b = write(tmp_path, 'pkg/b.py', 'class K:\n    def m(self):\n        return 1\n')
    a = write(tmp_path, 'pkg/a.py', 'from .b import K\n\n\ndef f(k):\n    return k\n\n\ndef g():\n    f(K())\n')
    planner._fScanQueue.SetScansToOrder({PRIMARY: 0, DERIVED: 1})
    seen = []

    def removed(obj, locs):
        if a in locs:
            # (The planner's own handler may run after this one.)
            seen.append((set(planner._fLocsQueuedInHelper) - {a}, planner.LocationInSecondaryScanQueue(a)))
            if child == 'killed':
                os.kill(support.fPid, signal.SIGKILL)

    support.Start()
    support.fHelperCallbackObj.connect('scan-queue-locs-removed', removed)
    planner.AddPairsToPrimaryQueue([(a, '*')])
    pump_until(lambda: planner.QueuesEmpty() and planner._fIdleProcId is None)
    assert seen == [({b}, False)]
    host.ic.WriteToDatabase()
    times = {l: host.ic.GetDiskMTime(l) for l in (a, b)}
    done = host.mgr.fFactBase.GetScansDone(times)
    assert DERIVED in done[a] and PRIMARY in done[b], done


def test_child_leads_on_from_a_current_stub_to_its_source(host, planner, support, tmp_path):
    # The stub is current in the database (a first scan stopped after it):
    # the source beside it is still reached, and scanned by the child.
    stub = write(tmp_path, 's.pyi', 'x: int\n')
    src = write(tmp_path, 's.py', 'x = 1\n')
    host.mgr.fFactBase.SaveDataForFile(stub, [], PRIMARY, os.stat(stub.fPathname).st_mtime)
    planner._fScanQueue.SetScansToOrder({PRIMARY: 0, DERIVED: 1})
    support.Start()
    planner.AddPairsToPrimaryQueue([(stub, '*')])
    pump_until(lambda: planner.QueuesEmpty() and planner._fIdleProcId is None)
    states = sorted((url, state) for url, _pid, state in support.fReports)
    assert states == sorted([(stub.fUrl, 'current'), (src.fUrl, 'finished')])


def test_child_opens_the_database_a_relative_path_names(host, planner, support, tmp_path, monkeypatch):
    # The child starts in another directory; it must still write to this database.
    monkeypatch.chdir(tmp_path)
    shared, host.mgr.fFactBase = host.mgr.fFactBase, factbase.CFactBase('rel.db', poll_interval_ms=0)
    try:
        a = write(tmp_path, 'a.pyi')
        planner.AddPairsToPrimaryQueue([(a, '*')])
        support.Start()
        pump_until(lambda: planner.QueuesEmpty())
        assert [r[2] for r in support.fReports] == ['finished']
        with contextlib.closing(sqlite3.connect(str(tmp_path / 'rel.db'))) as conn:
            assert conn.execute('select count(*) from records').fetchone()[0] > 0
    finally:
        support.Stop()
        host.mgr.fFactBase.destroy()
        host.mgr.fFactBase = shared


def test_child_ends_quietly_when_its_parent_has_gone(tmp_path):
    # A killed editor leaves the child writing to a closed pipe.
    import json
    import subprocess
    import sys
    config = {'db': str(tmp_path / 'gone.db'), 'project_dir': str(tmp_path), 'interpreter': None,
              'primary': PRIMARY, 'derived': DERIVED, 'scan_names': [PRIMARY, DERIVED]}
    r, w = os.pipe()
    os.close(r)
    try:
        proc = subprocess.run([sys.executable, '-m', 'tervan._helperchild', json.dumps(config)],
                              stdin=subprocess.DEVNULL, stdout=w, stderr=subprocess.PIPE, text=True,
                              env=dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p)),
                              timeout=120)
    finally:
        os.close(w)
    assert (proc.returncode, proc.stderr) == (0, '')


def test_files_sent_to_a_child_that_has_just_died_go_back_to_the_planner(host, planner, support, tmp_path):
    # The child died and the reader's report of its end is not taken yet:
    # files sent meanwhile were lost with an error from the closed pipe.
    support.Start()
    os.kill(support.fPid, signal.SIGKILL)
    support._fProc.wait(30)
    locs = [write(tmp_path, 'late%d.py' % i) for i in range(3)]
    planner.AddPairsToPrimaryQueue([(l, '*') for l in locs], False)
    assert planner._fLocsQueuedInHelper == set(locs)
    pump_until(lambda: not support.IsRunning())
    assert planner._fLocsQueuedInHelper == set()
    assert all(planner.LocationInPrimaryScanQueue(l) for l in locs)


def test_a_child_that_reads_nothing_holds_up_neither_the_planner_nor_stop(host, planner, support, tmp_path,
                                                                         monkeypatch):
    # A stopped child reads no request: once the pipe to it was full, the
    # planner's hand-over waited on the main loop for good, and so did Stop.
    import threading
    monkeypatch.setattr(helperprocess, 'kStopTimeout', 1.0)
    support.Start()
    os.kill(support.fPid, signal.SIGSTOP)
    locs = [write(tmp_path, 'many_%s_%04d.py' % ('x' * 80, i), '') for i in range(1500)]
    for step in (lambda: planner.AddPairsToPrimaryQueue([(l, '*') for l in locs], False), support.Stop):
        t = threading.Thread(target=step, daemon=True)
        t.start()
        t.join(60)
        if t.is_alive():
            os.kill(support.fPid, signal.SIGKILL)
        assert not t.is_alive()
    assert not support.IsRunning() and planner._fLocsQueuedInHelper == set()
    assert all(planner.LocationInPrimaryScanQueue(l) for l in locs)


def test_a_ctrl_c_at_the_terminal_leaves_the_child_to_its_session(host, planner, support, tmp_path):
    # The terminal sends Ctrl-C to the session and the child alike: the
    # child died of it with a traceback, even when the session went on.
    support.Start()
    done = []
    support.fProxy.AddPairsToPrimaryQueue([], False, callback=lambda: done.append(1))
    pump_until(lambda: done)
    os.kill(support.fPid, signal.SIGINT)
    a = write(tmp_path, 'after.pyi')
    planner.AddPairsToPrimaryQueue([(a, '*')])
    pump_until(lambda: support.fReports or not support.IsRunning())
    assert support.IsRunning() and [r[::2] for r in support.fReports] == [(a.fUrl, 'finished')]


def test_a_file_edited_while_the_child_scans_it_is_scanned_again(host, planner, support, tmp_path):
    # The child stored the records of the text it read, at the time the
    # file had then; the session counted the file as checked at its new
    # time and never scanned the new text.
    big = write(tmp_path, 'big.py', ''.join('def f%d(a, b=%d):\n    return [a + b, "s%d"]\n\n' % (i, i, i)
                                            for i in range(100000)))
    added = []
    support.Start()
    support.fHelperCallbackObj.connect('scan-queue-locs-added', lambda obj, locs: added.extend(locs))
    planner.AddPairsToPrimaryQueue([(big, '*')])
    pump_until(lambda: added)
    # Well into the scan (a slower machine only starts the edit later in it).
    widgetglue.run_until(lambda: False, 1.0)
    with open(big.fPathname, 'w') as f:
        f.write('def newname():\n    pass\n')
    st = os.stat(big.fPathname)
    os.utime(big.fPathname, (st.st_atime, st.st_mtime + 10))
    mtime = os.stat(big.fPathname).st_mtime
    pump_until(lambda: planner.QueuesEmpty() and planner._fIdleProcId is None, timeout=120)
    db = host.mgr.fFactBase
    assert PRIMARY in db.GetScansDone({big: mtime}).get(big, '')
    assert any(n.startswith('newname') for n in db.ReadScopeNames(big, PRIMARY, mtime))
