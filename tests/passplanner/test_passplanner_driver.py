"""The scan planner's idle driver, suspension, quitting and destruction, its
status and database-write timers, and the queueing, query, removal and flush
operations, on the host's real main loop."""

import sys
import time
import types

import pytest

from conftest import run_python
from passplanner_support import DERIVED, PRIMARY, Emitted, host, new_planner, planner, write  # noqa: F401
from screenkit import widgetglue
from tervan import passplanner as pp
from vornbase import location

LOOP = widgetglue.GetMainLoop()


def installed(p):
    return p._fIdleProcId is not None and LOOP.IsRegistered(p._fIdleProcId)


def prio(p, loc, scope='*', scan=PRIMARY):
    return p._fScanQueue._FindScanPriority(loc, scope, scan)


@pytest.fixture
def L(tmp_path):
    return write(tmp_path, 'a.py')


@pytest.fixture
def no_path(host, monkeypatch):
    monkeypatch.setattr(host.mgr.fPyConfig, 'python_path_locs', [])


class Proxy(object):
    def __init__(self, fail=False):
        self.calls, self.fail = [], fail

    def AddPairsToPrimaryQueue(self, pairs, first, callback=None):
        self.calls.append(('add', list(pairs), first, callback))
        if self.fail:
            raise RuntimeError('helper down')

    def FlushQueue(self, callback=None):
        self.calls.append(('flush', callback))


# --- scheduling ---------------------------------------------------------------------

def test_queueing_between_scans_schedules_once(planner, L, tmp_path):
    seen = Emitted(planner)
    planner.AddPairsToPrimaryQueue([(L, 'A')], False)
    assert prio(planner, L, 'A') == 2
    M = write(tmp_path, 'b.py')
    planner.AddPairsToPrimaryQueue([(M, 'A')])
    assert prio(planner, M, 'A') == 1
    planner.AddPairsToPrimaryQueue([(M, 'B')], True, 0)
    assert prio(planner, M, 'B') == 0
    assert installed(planner) and seen.names() == ['scheduled']
    assert LOOP._fSources[planner._fIdleProcId].fPriority == planner.fIdlePriority == 3
    planner._ScheduleIdle()
    assert seen.names() == ['scheduled']
    # The primary scans queued here are also whole files to check.
    planner.AddPairsToPrimaryQueue([(L, '*')])
    assert L in planner._fScanQueue._fWholeFilesToCheck


def test_without_python_path_nothing_is_installed(planner, L, no_path):
    seen = Emitted(planner)
    planner.AddPairsToPrimaryQueue([(L, 'A')], False)
    assert prio(planner, L, 'A') == 2 and planner._fIdleProcId is None and seen.seen == []


def test_suspend_and_resume(planner, L):
    planner.AddPairsToPrimaryQueue([(L, 'A')])
    seen = Emitted(planner)
    planner.SuspendIdleScans()
    assert planner._fIdleProcId is None and seen.names() == ['end']
    planner.SuspendIdleScans()
    planner.ResumeIdleScans()
    assert planner._fIdleScanSuspendCount == 1 and planner._fIdleProcId is None
    planner.ResumeIdleScans()
    assert planner._fIdleScanSuspendCount == 0 and installed(planner)
    planner._CancelIdle()
    planner._CancelIdle()
    assert seen.names() == ['end', 'scheduled', 'end']
    # A resume without a suspend blocks scheduling until a suspend makes up.
    planner.ResumeIdleScans()
    planner._ScheduleIdle()
    assert planner._fIdleScanSuspendCount == -1 and planner._fIdleProcId is None
    planner.SuspendIdleScans()
    planner._ScheduleIdle()
    assert installed(planner)


def test_resume_with_empty_queue_installs_nothing(planner):
    planner.SuspendIdleScans()
    planner.ResumeIdleScans()
    assert planner._fIdleProcId is None


def test_quitting(planner, L):
    planner.AddPairsToPrimaryQueue([(L, 'A')])
    proc = planner._fIdleProcId
    planner.Quitting()
    seen = Emitted(planner)
    assert planner._CB_DoIdleAnalysis() is False
    assert planner._fIdleProcId == proc and seen.seen == [] and planner._fIdleToWriteToDatabase is None
    planner.AddPairsToPrimaryQueue([(L, 'B')])
    assert planner._fIdleProcId == proc and seen.seen == []
    planner._CancelIdle()
    assert planner._fIdleProcId is None and seen.names() == ['end']


def test_destroy_removes_idle_call_and_status_timer(host, L):
    p = new_planner(host)
    p.AddPairsToPrimaryQueue([(L, 'A')])
    p._CPassPlanner__EnsureStatusTimeout()
    timer = p._CPassPlanner__fStatusTimeout
    assert LOOP.IsRegistered(timer)
    seen = Emitted(p)
    p.destroy()
    assert seen.names() == ['end'] and p._CPassPlanner__fStatusTimeout == timer
    assert not LOOP.IsRegistered(timer) and p._fScanQueue.destroyed()


# --- one idle call --------------------------------------------------------------------

def test_idle_call_exception_is_reported_and_raised(planner, monkeypatch):
    reports = []
    monkeypatch.setattr(pp, 'reflect', types.SimpleNamespace(
        ReportCurrentException=lambda: reports.append(__import__('sys').exc_info()[0])))

    def broken(*args):
        raise KeyError('broken')
    # The scan pass first queues the basic modules, which asks the factory.
    monkeypatch.setattr(planner.fAnaMgr.fAnalysisFactory, 'FindBuiltinMod', broken)
    planner._ScheduleIdle()
    with pytest.raises(KeyError):
        planner._CB_DoIdleAnalysis()
    assert planner._fIdleProcId is None and reports == [KeyError]


@pytest.mark.parametrize('fails', [2, 3])
def test_scanning_goes_on_after_idle_calls_that_raised(planner, L, monkeypatch, fails):
    """A host service that fails for a while (here the analysis factory, asked
    in the first idle call) costs idle calls, not the session: with nothing
    else queued, the planner installs its callback again by itself, waiting
    longer after each further failure, and then scans what was queued."""
    reports, loop_reports = [], []
    monkeypatch.setattr(pp, 'reflect', types.SimpleNamespace(
        ReportCurrentException=lambda: reports.append((time.monotonic(), sys.exc_info()[1]))))
    factory = planner.fAnaMgr.fAnalysisFactory
    plain = factory.FindBuiltinMod

    def flaky():
        if len(reports) < fails:
            raise OSError('factory unavailable')
        return plain()
    monkeypatch.setattr(factory, 'FindBuiltinMod', flaky)
    ends = []
    planner.connect('end', lambda: ends.append(1))
    old = widgetglue.set_exception_reporter(lambda *exc: loop_reports.append(exc[1]))
    try:
        planner.AddParseablesToQueue([L])
        assert widgetglue.run_until(lambda: ends, timeout=120), planner.GetStatus()
    finally:
        widgetglue.set_exception_reporter(old)
    # Each failing call was reported once by the planner and once by the loop.
    assert [r[1] for r in reports] == loop_reports and len(reports) == fails
    assert all(type(e) is OSError for e in loop_reports)
    # The waits double: 1 s after the first failure, 2 s after the second
    # (which may come at once, from the queue's own scheduling).
    stamps = [r[0] for r in reports]
    assert fails < 3 or stamps[2] - stamps[1] >= 1.9, stamps
    assert planner.QueuesEmpty() and (L, '*', PRIMARY) in planner._fScanTripleCompletedCount


def test_idle_call_exception_under_optimisation(tmp_path):
    code = (
        "import sys, pathlib, types\n"
        "sys.path.insert(0, %r)\n"
        "from passplanner_support import Host, new_planner\n"
        "from tervan import passplanner as pp\n"
        "h = Host(pathlib.Path(%r))\n"
        "p = new_planner(h)\n"
        "reports = []\n"
        "pp.reflect = types.SimpleNamespace(ReportCurrentException=lambda: reports.append(1))\n"
        "def broken(): raise KeyError('x')\n"
        "h.mgr.fAnalysisFactory.FindBuiltinMod = broken\n"
        "print(p._CB_DoIdleAnalysis(), p._fIdleProcId, reports)\n"
        "from screenkit import widgetglue\n"
        "retry = [s.fCallback for s in widgetglue.GetMainLoop()._fSources.values() if s.fInterval is not None]\n"
        "print([(cb.__name__, cb.__self__ is p) for cb in retry if cb.__name__ != '_CB_UpdateStatus'])\n")
    import os
    r = run_python(code % (os.path.dirname(os.path.abspath(__file__)), str(tmp_path)), optimize=True)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[-2:] == ['None None [1]', "[('_ScheduleIdle', True)]"]


def test_status_and_database_write(planner, tmp_path, monkeypatch):
    locs = [write(tmp_path, 'm%d.py' % i) for i in range(7)]
    q = planner._fScanQueue
    q.AddScanPairs([(l, 'A') for l in locs[:2]], PRIMARY, 1)
    q.AddScanPairs([(locs[2], 'A')], DERIVED, 1)
    q.RemoveAllForLocations([locs[2]])
    q.AddScanPairs([(l, 'A') for l in locs[2:]], PRIMARY, 2)
    st = planner.GetStatus()
    assert type(st) is pp.CScanStatus and st.waiting_count == 0
    assert st.queue_status_list == [pp.CSingleQueueStatus(PRIMARY, 1, 2), pp.CSingleQueueStatus(PRIMARY, 2, 5)]
    assert planner.GetStatus().queue_status_list is not st.queue_status_list
    # One status timer.
    planner._CPassPlanner__EnsureStatusTimeout()
    timer = planner._CPassPlanner__fStatusTimeout
    planner._CPassPlanner__EnsureStatusTimeout()
    assert planner._CPassPlanner__fStatusTimeout == timer and LOOP.IsRegistered(timer)
    seen = Emitted(planner)
    assert planner._CB_UpdateStatus() is True
    q.Clear()
    assert planner._CB_UpdateStatus() is False and planner._CPassPlanner__fStatusTimeout is None
    assert [s[0] for s in seen.seen] == ['scan-status-update'] * 2 and seen.seen[1][1] is planner
    assert seen.seen[1][2] == pp.CScanStatus([], 0)
    # With nothing queued no timer is installed.
    planner._CPassPlanner__EnsureStatusTimeout()
    assert planner._CPassPlanner__fStatusTimeout is None
    # One database write; the analysis manager's info cache is read when it runs.
    writes = []
    planner._ScheduleWriteToDatabaseIdle()
    planner._ScheduleWriteToDatabaseIdle()
    handle = planner._fIdleToWriteToDatabase
    monkeypatch.setattr(planner.fAnaMgr, 'fInfoCache',
                        types.SimpleNamespace(WriteToDatabase=lambda: writes.append(1)))
    widgetglue.pump()
    assert writes == [1] and planner._fIdleToWriteToDatabase is None and not LOOP.IsRegistered(handle)
    planner._ScheduleWriteToDatabaseIdle()
    assert planner._fIdleToWriteToDatabase not in (None, handle)


def test_status_reports_go_on_after_a_handler_raised(planner, L):
    """A status handler that fails once (the main loop drops the timer whose
    callback raised) does not end the status reports for the session: the
    next idle call starts a new timer."""
    calls = []

    def handler(p, status):
        calls.append(status)
        if len(calls) == 1:
            raise RuntimeError('status display gone')
    planner.connect('scan-status-update', handler)
    planner.AddPairsToPrimaryQueue([(L, 'A')])
    planner._CPassPlanner__EnsureStatusTimeout()
    timer = planner._CPassPlanner__fStatusTimeout
    with pytest.raises(RuntimeError):
        planner._CB_UpdateStatus()
    assert planner._CPassPlanner__fStatusTimeout is None and not LOOP.IsRegistered(timer)
    planner._CB_DoIdleAnalysis()
    timer = planner._CPassPlanner__fStatusTimeout
    assert timer is not None and LOOP.IsRegistered(timer)
    planner._CB_UpdateStatus()
    assert len(calls) == 2


def test_helper_locations_count_as_queued(planner, L):
    planner._fLocsQueuedInHelper.add(L)
    assert planner.QueuesEmpty() is False and planner.QueuesEmpty(False) is False
    assert planner.LocationInScanQueues(L) is False
    planner._CPassPlanner__EnsureStatusTimeout()
    assert planner._CPassPlanner__fStatusTimeout is not None
    assert planner.GetStatus() == pp.CScanStatus([], 0)


# --- queueing ---------------------------------------------------------------------------

def test_secondary_pairs_only_for_files_wanting_derived_info(planner, L):
    stub = location.CreateFromName('/usr/lib/python3/dist-packages/mypy/typeshed/stdlib/os/__init__.pyi')
    planner.AddPairsToSecondaryQueue([(stub, '*')])
    assert planner._fIdleProcId is None and planner.LocationInSecondaryScanQueue(stub) is False
    planner.AddPairsToSecondaryQueue([(L, 'f')], False)
    assert prio(planner, L, 'f', DERIVED) == 2 and installed(planner)
    assert planner.LocationInSecondaryScanQueue(L) and not planner.LocationInPrimaryScanQueue(L)
    assert L not in planner._fScanQueue._fWholeFilesToCheck


def test_add_parseables(planner, L, tmp_path):
    T = write(tmp_path, 'notes.txt')
    planner.AddParseablesToQueue([T])
    assert planner._fIdleProcId is None and planner.QueuesEmpty()
    planner.AddParseablesToQueue([L, T, L])
    assert prio(planner, L) == 2 and planner._fScanQueue.GetFileCount(PRIMARY, 2) == 1
    S = write(tmp_path, 's.pyi')
    planner.AddParseablesToQueue((S,), None)
    assert prio(planner, S) == 1


def test_remove_and_flush(planner, L, tmp_path, monkeypatch):
    M = write(tmp_path, 'b.py')
    for form in (lambda: [L], lambda: {L}, lambda: frozenset([L]), lambda: (x for x in [L])):
        planner.AddPairsToPrimaryQueue([(L, 'A'), (M, 'B')])
        planner.RemoveLocationsFromQueue(form())
        assert not planner.LocationInScanQueues(L) and planner.LocationInPrimaryScanQueue(M)
    planner._fLocsQueuedInHelper.add(L)
    planner.RemoveLocationsFromQueue([L])
    assert planner._fLocsQueuedInHelper == {L}
    planner._fLastScanCompleted[M] = {('B', PRIMARY): 1.0}
    planner._fMTimeAtLastWholeFileCheck[M] = 1.0
    seen = Emitted(planner)
    proxy = Proxy()
    order = []
    monkeypatch.setattr(planner.fAnaMgr, 'fHelperProcessProxy', proxy)
    monkeypatch.setattr(planner.fCacheMgr, '_ClearEOLBlindCacheAndScans', lambda: order.append('cache'))
    planner.FlushQueue()
    planner.FlushQueue()
    assert seen.names() == ['end'] and planner._fIdleProcId is None and planner.QueuesEmpty()
    assert planner._fLastScanCompleted == {} == planner._fMTimeAtLastWholeFileCheck
    assert planner._fLocsQueuedInHelper == set() and order == ['cache', 'cache']
    assert proxy.calls == [('flush', None), ('flush', None)]


def test_helper_process_hand_off(planner, L, tmp_path, monkeypatch):
    proxy = Proxy()
    monkeypatch.setattr(planner.fAnaMgr, 'fHelperProcessProxy', proxy)
    M = write(tmp_path, 'b.py')
    planner.AddPairsToPrimaryQueue([(L, '*')], False)
    # Everything went to the helper: nothing queued or scheduled here.
    assert proxy.calls == [('add', [(L, '*')], False, None)] and planner._fIdleProcId is None
    assert planner._fLocsQueuedInHelper == {L} and planner.QueuesEmpty() is False
    planner.AddPairsToPrimaryQueue([(M, '*'), (M, 'f')], True, 2)
    assert proxy.calls[-1] == ('add', [(M, '*')], True, None) and prio(planner, M, 'f') == 2
    with pytest.raises(ValueError):
        planner.AddPairsToPrimaryQueue([(M, '*'), (M, 'g', 'x')])
    assert len(proxy.calls) == 2 and prio(planner, M, 'g') is None
    # A failing proxy leaves nothing recorded as held by the helper process.
    planner._fLocsQueuedInHelper.clear()
    proxy.fail = True
    N = write(tmp_path, 'c.py')
    with pytest.raises(RuntimeError):
        planner.AddPairsToPrimaryQueue([(N, '*')])
    assert planner._fLocsQueuedInHelper == set() and planner.QueuesEmpty() is False
    planner._fScanQueue.Clear()
    assert planner.QueuesEmpty() is True
