"""The scan planner's scan loop and whole-file check, its primary whole-file
scans (with scripted scanners standing in for the block reader's) and the
wait for file data, modification times, file analyses, the basic modules
and the import equivalents."""

import os
import time
import types

import pytest

from conftest import run_python
from passplanner_support import DERIVED, PRIMARY, Emitted, host, new_planner, planner, write  # noqa: F401
from secondary_support import clock  # noqa: F401
from screenkit import widgetglue
from tervan import passplanner as pp
from vornbase import destroyable, location
import tervan.blockreader as br

TESTS = os.path.dirname(os.path.abspath(__file__))


class Lines(object):
    def __init__(self):
        self.lines = []

    def write(self, s):
        self.lines.append(s)


class Scanner(destroyable.CDestroyable):
    """A whole-file primary scanner that answers scripted states."""
    kSignals = ('scan-state-changed',)
    script = {}
    made = []

    def __init__(self, loc, scan_name, incomplete_scope_set=None, log=None):
        destroyable.CDestroyable.__init__(self)
        self.loc, self.scan_name, self.incomplete, self.log = loc, scan_name, incomplete_scope_set, log
        self.calls, self.destroyed_ = 0, False
        Scanner.made.append(self)

    def Scan(self, end_time):
        self.calls += 1
        step = self.script[self.loc].pop(0)
        return step(self) if callable(step) else step

    def _destroy_impl(self):
        self.destroyed_ = True


@pytest.fixture
def scripted(monkeypatch, host):
    Scanner.script, Scanner.made = {}, []
    monkeypatch.setattr(pp, 'blockreader', types.SimpleNamespace(CWholeFilePrimaryScanner=Scanner))
    # No basic modules: the loop runs only what a test queues.
    monkeypatch.setattr(host.mgr.fAnalysisFactory, 'FindBuiltinMod', lambda: None)
    return Scanner


@pytest.fixture
def log(planner):
    out = Lines()
    planner.fLog.SetOutputFile(out)
    return out.lines


def later(seconds=30.0):
    return time.time() + seconds


def queued(p, loc, scope='*', scan=PRIMARY):
    return p._fScanQueue._FindScanPriority(loc, scope, scan)


# --- the scan loop --------------------------------------------------------------------

def test_non_python_item_removed_and_next_runs_in_the_same_call(planner, scripted, log, tmp_path):
    T = write(tmp_path, 'x.txt', 'hello\n')
    L = write(tmp_path, 'a.py')
    planner._fScanQueue.AddScanPairs([(T, 'f')], PRIMARY, 1)
    scripted.script[L] = [br.kFinishedScanning]
    planner._fScanQueue.AddScanPairs([(L, '*')], PRIMARY, 2)
    planner._CPassPlanner__DoScans(later())
    assert "IdleAnalysis: Removing scan because not python: (%r, 'f', %r)\n" % (T, PRIMARY) in log
    assert [s.loc for s in scripted.made] == [L] and not planner.LocationInScanQueues(T)
    assert planner._fScanTripleCompletedCount[(L, '*', PRIMARY)] == 1
    stamp = planner._fLastScanCompleted[L][('*', PRIMARY)]
    assert type(stamp) is float and stamp <= time.time()


def test_whole_file_scan_over_several_calls(planner, scripted, log, tmp_path):
    L = write(tmp_path, 'a.py')
    scripted.script[L] = [br.kTimedOut, br.kTimedOut, br.kFinishedScanning]
    planner.AddPairsToPrimaryQueue([(L, '*')], False)
    for _ in range(3):
        planner._CPassPlanner__DoScans(later())
    s, = scripted.made
    assert s.calls == 3 and s.destroyed_ and s.log is planner.fLog and s.scan_name == PRIMARY
    assert s.incomplete is not None and L not in planner._fIncompleteScansByLoc
    assert sum('Starting primary whole file scan' in l for l in log) == 1
    assert sum('Finished primary whole file scan' in l for l in log) == 1
    assert planner._CPassPlanner__fActivePrimaryWholeFileScanners == {}
    assert queued(planner, L) is None and planner.fActiveScanItem is None
    # The secondary scan of the file was queued and, with the builtins module
    # unknown, completed without a runner and without a count.
    assert planner._CPassPlanner__fCompletedLocs == {L} and ('*', DERIVED) in planner._fLastScanCompleted[L]
    assert dict(planner._fScanTripleCompletedCount) == {(L, '*', PRIMARY): 1}
    assert planner._CPassPlanner__fActiveLoc is None


def test_abandoned_scan_queues_nothing_and_is_not_done(planner, scripted, log, tmp_path):
    # A scanner gives up when the text it scans changes: the file is still
    # to be scanned, by a new scanner, with no incomplete scopes of the text
    # given up.
    L = write(tmp_path, 'a.py')
    scripted.script[L] = [br.kScanAbandoned, br.kFinishedScanning]
    planner._fIncompleteScansByLoc[L].add('A|0|')
    item = pp.CScanItem(L, '*', PRIMARY, 1)
    assert planner._CPassPlanner__DoPrimaryWholeFileScan(item, later()) is True
    assert scripted.made[0].destroyed_ and L not in planner._fIncompleteScansByLoc
    assert planner._CPassPlanner__fActivePrimaryWholeFileScanners == {}
    assert any('Finished primary whole file scan' in l for l in log) and planner.QueuesEmpty()
    assert planner._CPassPlanner__DoPrimaryWholeFileScan(item, later()) is False
    first, second = scripted.made
    assert second is not first and second.incomplete == set() and second.destroyed_


def test_waiting_for_data_parks_the_item(planner, scripted, tmp_path):
    L = write(tmp_path, 'a.py')
    scripted.script[L] = [br.kWaitingForData, br.kFinishedScanning]
    planner.AddPairsToPrimaryQueue([(L, '*')])
    planner._CancelIdle()
    planner._CPassPlanner__DoScans(later())
    s, = scripted.made
    q = planner._fScanQueue
    assert not planner.LocationInScanQueues(L) and q.GetWaitingCount() == 1
    assert planner._CPassPlanner__fActivePrimaryWholeFileScanners == {L: s}
    seen = Emitted(planner)
    s.emit('scan-state-changed', s)
    assert queued(planner, L) == 1 and q.GetWaitingCount() == 0 and seen.names() == ['scheduled']
    s.emit('scan-state-changed', s)
    assert seen.names() == ['scheduled']
    planner._CPassPlanner__DoScans(later())
    assert s.calls == 2 and s.destroyed_ and queued(planner, L) is None


def test_scan_that_raises(planner, scripted, tmp_path):
    L = write(tmp_path, 'a.py')

    def boom(s):
        raise KeyError('scan failed')
    scripted.script[L] = [boom]
    planner.AddPairsToPrimaryQueue([(L, '*')])
    with pytest.raises(KeyError):
        planner._CPassPlanner__DoScans(later())
    assert planner.fActiveScanItem is None and planner._CPassPlanner__fActiveLoc is L
    assert planner._CPassPlanner__fActivePrimaryWholeFileScanners == {L: scripted.made[0]}


def test_priority_of_work_found_while_scanning(planner, scripted, tmp_path):
    L, M, N = (write(tmp_path, n) for n in ('a.py', 'b.py', 'c.py'))

    def find_more(s):
        assert planner.fActiveScanItem == (L, '*', PRIMARY, 2)
        planner.AddPairsToPrimaryQueue([(M, 'f')], True)
        planner.AddPairsToPrimaryQueue([(N, 'f')], True, 0)
        return br.kTimedOut
    scripted.script[L] = [find_more]
    planner.AddPairsToPrimaryQueue([(L, '*')], False)
    planner._CPassPlanner__DoScans(later())
    assert queued(planner, M, 'f') == 2 and queued(planner, N, 'f') == 0


@pytest.mark.parametrize('age,runs', [(4.9, False), (5.0, True)])
def test_too_recent_scan_is_put_off(planner, scripted, log, tmp_path, age, runs):
    # Skipped, the scan leaves its queue but is not dropped: it still counts
    # as queued work, so that "end" waits for it.
    L = write(tmp_path, 'a.py')
    scripted.script[L] = [br.kFinishedScanning]
    planner._fLastScanCompleted[L] = {('*', PRIMARY): time.time() - age, ('g', PRIMARY): time.time()}
    planner.AddPairsToPrimaryQueue([(L, '*')])
    planner._CancelIdle()
    planner._CPassPlanner__DoScans(later())
    assert bool(scripted.made) is runs and queued(planner, L) is None
    assert any('Skipping scan because last scan is too recent' in l for l in log) is not runs
    assert planner.QueuesEmpty() is runs and planner.QueuesEmpty(False) is True


@pytest.mark.parametrize('still', [False, True])
def test_scan_put_off_runs_once_its_interval_has_passed(planner, scripted, log, tmp_path, clock, still):
    # The main loop takes it up when nothing else is queued, also while the
    # shared clock stands still; "end" comes after it ran.
    now = time.time()
    if still:
        clock(now)
    L, M = write(tmp_path, 'a.py'), write(tmp_path, 'b.py')
    scripted.script[L] = [br.kFinishedScanning]
    scripted.script[M] = [br.kFinishedScanning]
    planner._fLastScanCompleted[L] = {('*', PRIMARY): now - 4.7}
    seen = Emitted(planner)
    planner.AddPairsToPrimaryQueue([(L, '*'), (M, '*')], False)
    assert widgetglue.run_until(lambda: 'end' in seen.names(), timeout=30)
    assert [s.loc for s in scripted.made] == [M, L] and all(s.destroyed_ for s in scripted.made)
    assert sum('too recent' in l for l in log) == 1 and seen.names().count('end') == 1
    assert planner.QueuesEmpty() and planner._fScanTripleCompletedCount[(L, '*', PRIMARY)] == 1


@pytest.mark.parametrize('how', ['ran', 'removed', 'flushed', 'missing'])
def test_scan_put_off_is_forgotten(planner, scripted, tmp_path, how):
    # Once the same scan has run, or its file's scans are removed, it is not
    # run again later.
    L = write(tmp_path, 'a.py')
    scripted.script[L] = [br.kFinishedScanning]
    planner._fLastScanCompleted[L] = {('*', PRIMARY): time.time()}
    planner.AddPairsToPrimaryQueue([(L, '*')])
    planner._CancelIdle()
    planner._CPassPlanner__DoScans(later())
    assert not scripted.made and not planner.QueuesEmpty()
    if how == 'ran':
        planner.ClearLastScanInfo([L])
        planner._fScanQueue.AddScanPairs([(L, '*')], PRIMARY, 1)
        planner._CPassPlanner__DoScans(later())
        assert len(scripted.made) == 1
    elif how == 'removed':
        planner.RemoveLocationsFromQueue([L])
    elif how == 'flushed':
        planner.FlushQueue()
    else:
        os.remove(L.fUrl[len('file:'):])
        planner.ClearLastScanInfo([L])
        planner.AddParseablesToQueue([L])
        planner._CancelIdle()
        planner._CPassPlanner__DoScans(later())
    assert planner.QueuesEmpty()


def test_pass_ends_without_time_or_while_nothing_is_ready(planner, host, scripted, log, tmp_path, monkeypatch):
    L = write(tmp_path, 'a.py')
    scripted.script[L] = [br.kFinishedScanning]
    planner.AddPairsToPrimaryQueue([(L, '*')])
    planner._CPassPlanner__DoScans(time.time() - 1)
    assert scripted.made == [] and L in planner._fScanQueue._fWholeFilesToCheck
    planner._fScanQueue.Clear()
    planner._CPassPlanner__DoScans(later())
    assert log[-1] == 'IdleAnalysis: loc is None in scan_item\n'


def test_secondary_item_needs_a_location_cache(host, tmp_path):
    import tervan.blockfact as bf

    class OddCache(bf.CInfoCache):
        fLocCache = 'not a location cache'

        def connect(self, *args):
            pass
    host.mgr.fInfoCache = OddCache()
    p = new_planner(host)
    with pytest.raises(TypeError):
        p._DoSingleScan(pp.CScanItem(write(tmp_path, 'a.py'), 'f', DERIVED, 1), later())
    assert p.fActiveScanItem is None
    p.destroy()
    host.mgr.fInfoCache.destroy()


def test_idle_calls_through_the_main_loop(planner, scripted, tmp_path):
    L, M = write(tmp_path, 'a.py'), write(tmp_path, 'b.py')
    scripted.script[L] = [br.kTimedOut, br.kFinishedScanning]
    scripted.script[M] = [br.kFinishedScanning]
    seen = Emitted(planner)
    planner.AddPairsToPrimaryQueue([(L, '*'), (M, '*')])
    assert widgetglue.run_until(lambda: 'end' in seen.names(), timeout=10)
    assert seen.names()[0] == 'scheduled' and seen.names().count('end') == 1
    assert planner._fActiveIdleStart == -1.0 and planner._fIdleProcId is None
    assert planner._CPassPlanner__fStatusTimeout is not None
    # The status timer and the database write follow.
    assert widgetglue.run_until(lambda: planner._CPassPlanner__fStatusTimeout is None, timeout=3)
    assert planner._fIdleToWriteToDatabase is None and 'scan-status-update' in seen.names()


# --- the whole-file check ---------------------------------------------------------------

def test_whole_file_check(planner, host, scripted, tmp_path):
    ic = host.ic
    ic.SetScanNames([PRIMARY, DERIVED])
    A, B, C = (write(tmp_path, n) for n in ('a.py', 'b.py', 'c.py'))
    for loc, scans in ((A, (PRIMARY, DERIVED)), (B, (PRIMARY,))):
        e = ic._GetPerFile(loc, True)
        for scan in scans:
            ic.ChangeScansDone(loc, scan, True, e.disk_mtime)
    os.unlink(C.fPathname)
    planner.AddPairsToPrimaryQueue([(A, '*'), (B, '*'), (C, '*')])
    planner._fScanQueue.AddScanPairs([(A, 'f')], PRIMARY, 1)
    assert planner._CPassPlanner__CheckWholeFiles(later()) is False
    assert not any(planner.LocationInPrimaryScanQueue(l) for l in (A, B, C))
    assert queued(planner, B, '*', DERIVED) == 1 and queued(planner, A, '*', DERIVED) is None
    assert planner._fMTimeAtLastWholeFileCheck[C] == 0 and set(planner._fMTimeAtLastWholeFileCheck) == {A, B, C}
    assert planner._CPassPlanner__CheckWholeFiles(later()) is False



def test_whole_file_check_queues_what_current_files_stand_for(planner, host, scripted, tmp_path, monkeypatch):
    # A stub found current leads on to the source beside it, as its scan
    # would; a source already checked at its present time is not queued again.
    ic = host.ic
    ic.SetScanNames([PRIMARY, DERIVED])
    S, R, X = (write(tmp_path, n) for n in ('s.py', 'r.py', 'x.py'))
    e = ic._GetPerFile(S, True)
    for scan in (PRIMARY, DERIVED):
        ic.ChangeScansDone(S, scan, True, e.disk_mtime)
    factory = host.mgr.fAnalysisFactory
    monkeypatch.setattr(factory, 'GetSecondaryLocations', lambda loc: [R] if loc == S else [])
    planner.AddPairsToPrimaryQueue([(S, '*'), (X, '*')], priority=1)
    assert planner._CPassPlanner__CheckWholeFiles(later()) is False
    assert queued(planner, S) is None and queued(planner, X) == 1 and queued(planner, R) == 1
    planner.RemoveLocationsFromQueue([R, X])
    planner.AddPairsToPrimaryQueue([(S, '*')], priority=2)
    assert planner._CPassPlanner__CheckWholeFiles(later()) is False
    assert queued(planner, S) is None and queued(planner, R) is None
    planner.ClearLastScanInfo([R])
    planner.AddPairsToPrimaryQueue([(S, '*')], priority=2)
    assert planner._CPassPlanner__CheckWholeFiles(later()) is False
    assert queued(planner, S) is None and queued(planner, R) == 2


def test_whole_file_check_leaves_files_not_done(planner, host, scripted, tmp_path):
    locs = [write(tmp_path, 'm%02d.py' % i) for i in range(30)]
    planner.AddPairsToPrimaryQueue([(l, '*') for l in locs])
    # Past the end time only the first batch (26 entries) is checked.
    assert planner._CPassPlanner__CheckWholeFiles(time.time() - 1) is True
    assert len(planner._fMTimeAtLastWholeFileCheck) == 26 and len(planner._fScanQueue._fWholeFilesToCheck) == 4
    assert all(planner.LocationInPrimaryScanQueue(l) for l in locs)


def test_clear_last_scan_info(planner, tmp_path):
    L, M = write(tmp_path, 'a.py'), write(tmp_path, 'b.py')
    planner._fLastScanCompleted.update({L: {}, M: {}})
    planner._fMTimeAtLastWholeFileCheck[L] = 1.0
    planner.ClearLastScanInfo(iter([L, write(tmp_path, 'never.py')]))
    assert planner._fLastScanCompleted == {M: {}} and planner._fMTimeAtLastWholeFileCheck == {}


# --- modification times and analyses ------------------------------------------------------

def test_modification_times(planner, host, tmp_path):
    A, B, C, D = (write(tmp_path, n) for n in ('a.py', 'b.py', 'c.py', 'd.py'))
    os.unlink(D.fPathname)
    host.cmgr.OpenBuffer(A).SetText('changed = 1\n')
    buf = host.cmgr.OpenBuffer(B)
    seen = Emitted(planner)
    d = planner._CPassPlanner__GetModtimeDict([C, A, D, B, C])
    assert list(d) == [A, B, C, D] and d[A] == -2 and type(d[A]) is int
    assert d[B] == buf._GetLastKnownModTime() and d[C] == os.stat(C.fPathname).st_mtime and d[D] == 0.0
    assert seen.seen == [('modtimes-updated', d)] and seen.seen[0][1] is d
    assert planner._CPassPlanner__GetModtimeDict(iter([])) == {} and len(seen.seen) == 2


def test_modification_times_after_inspection(planner, host, tmp_path, capsys):
    A = write(tmp_path, 'a.py')
    got = []
    planner._CPassPlanner__GetModtimes([A], got.append)
    assert got == [{A: os.stat(A.fPathname).st_mtime}]
    remote = location.CreateFromUrl('container:/box-gm/m.py')
    planner._CPassPlanner__GetModtimes([remote], got.append, True)
    host.mgr.fLocationDataCache.InspectFailed([remote])
    assert len(got) == 1
    assert capsys.readouterr().out == (
        "Skipping modtime processing due to remote agent abort: [%r]\n" % (remote,))


def test_get_analysis(planner, host, tmp_path, monkeypatch):
    A, T = write(tmp_path, 'a.py'), write(tmp_path, 'x.txt')
    assert planner._CPassPlanner__GetAnalysis(A, False) is None
    ana = planner._CPassPlanner__GetAnalysis(A, True)
    assert type(ana).__name__ == 'CTervanAnalysis' and planner._CPassPlanner__GetAnalysis(A, False) is ana
    assert planner._CPassPlanner__GetAnalysis(T, True) is None
    monkeypatch.setattr(host.cmgr, 'GetAnalysis', lambda loc, create: object())
    assert planner._CPassPlanner__GetAnalysis(A, True) is None


# --- basic modules and import equivalents ------------------------------------------------------

def test_queue_basic_modules(planner, host, monkeypatch):
    factory = host.mgr.fAnalysisFactory
    builtins_loc = host.mgr.fLocCache.GetBuiltinLoc()
    typing_locs = list(factory.GetTypingLocations())
    assert planner._QueueBasicModules(0.0) is False and planner._fAllBasicModuleQueued is True
    assert queued(planner, builtins_loc) == 0 and all(queued(planner, l) == 0 for l in typing_locs)
    planner._fScanQueue.Clear()
    assert planner._QueueBasicModules(0.0) is False and planner.QueuesEmpty()
    planner.FlushQueue()
    monkeypatch.setattr(factory, 'GetTypingLocations', lambda: None)
    monkeypatch.setattr(factory, 'FindBuiltinMod', lambda: None)
    assert planner._QueueBasicModules(0.0) is False and planner._fAllBasicModuleQueued is False
    monkeypatch.undo()
    monkeypatch.setattr(factory, 'GetTypingLocations', lambda: None)
    planner._QueueBasicModules(0.0)
    assert planner._fScanQueue.GetFileCount(PRIMARY, 0) == 1


@pytest.mark.parametrize('infos,names', [
    ([b':pa.b.c'], {'a.b.c'}),
    ([b':fa.b c'], {'a.b.c', 'a.b', 'a'}),
    ([b':f. x'], {'.x'}),
    ([b':f..pkg x'], {'..pkg.x', '..pkg'}),
    ([b':f.. x'], {'..x'}),
    ([b':fa *'], {'a'}),
    ([b':f. *'], {'.'}),
    ([b':fa  x', b':f x', b'x.y', b':cC;:mf'], set()),
    ([b':pos;[1, 2];:fjson dumps'], {'os', 'json.dumps', 'json'}),
])
def test_import_equivalents_to_names(planner, host, tmp_path, monkeypatch, infos, names):
    calls = []
    monkeypatch.setattr(host.mgr.fAnalysisFactory, '_FindPrimaryLocsForNames',
                        lambda n, d, flag: calls.append((set(n), d, flag)) or [])
    d = location.CreateFromName(str(tmp_path))
    planner._CPassPlanner__AddImportEquivsToQueue(infos, d, 2)
    assert calls == ([(names, d, False)] if names else [])


def test_import_equivalents_queueing(planner, host, tmp_path, monkeypatch):
    A, B, C, D = (write(tmp_path, n) for n in ('a.py', 'b.py', 'c.py', 'd.py'))
    monkeypatch.setattr(host.mgr.fAnalysisFactory, '_FindPrimaryLocsForNames',
                        lambda n, d, flag: [A, None, B, C, D])
    d = location.CreateFromName(str(tmp_path))
    planner._fMTimeAtLastWholeFileCheck[A] = os.stat(A.fPathname).st_mtime   # current: left alone
    planner._fMTimeAtLastWholeFileCheck[B] = 1.0                             # changed since
    planner.AddPairsToPrimaryQueue([(C, '*')], True, 0)
    planner.AddPairsToPrimaryQueue([(D, '*')], True, 2)
    planner._CPassPlanner__AddImportEquivsToQueue({b':pm'}, d, 1)
    assert [queued(planner, l) for l in (A, B, C, D)] == [None, 1, 0, 1]
    planner._fAnalyzeFoundImports = False
    monkeypatch.setattr(host.mgr.fAnalysisFactory, '_FindPrimaryLocsForNames', None)
    planner._CPassPlanner__AddImportEquivsToQueue(object(), d, 1)


def test_import_equivalents_need_a_ready_directory(tmp_path):
    code = (
        "import sys, pathlib\n"
        "sys.path.insert(0, %r)\n"
        "from passplanner_support import Host, new_planner\n"
        "from vornbase import location\n"
        "h = Host(pathlib.Path(%r))\n"
        "p = new_planner(h)\n"
        "far = location.CreateFromUrl('container:/box-eq/pkg')\n"
        "p._fScanQueue.AddScanPairs([(location.CreateFromUrl('container:/box-eq/pkg/m.py'), '*')], ':p')\n"
        "try:\n"
        "    p._CPassPlanner__AddImportEquivsToQueue([], far, 2)\n"
        "    print('no assertion')\n"
        "except AssertionError:\n"
        "    print('assertion')\n")
    for optimize, expected in ((False, 'assertion'), (True, 'no assertion')):
        r = run_python(code % (TESTS, str(tmp_path)), optimize=optimize)
        assert r.returncode == 0, r.stderr
        assert r.stdout.splitlines()[-1] == expected


def test_queue_dump_every_two_seconds_of_a_run(planner, scripted, log, tmp_path):
    L = write(tmp_path, 'a.py')
    scripted.script[L] = [br.kTimedOut] * 4
    planner.AddPairsToPrimaryQueue([(L, '*')])
    dumps = lambda: sum('_CScanQueue contents' in l for l in log)  # noqa: E731
    assert planner._CB_DoIdleAnalysis() is True
    start = planner._fActiveIdleStart
    assert start > 0 and planner._fLastLogQueue == start and dumps() == 0
    planner._CB_DoIdleAnalysis()
    assert dumps() == 0 and planner._fLastLogQueue == start
    time.sleep(2.05)
    planner._CB_DoIdleAnalysis()
    assert dumps() == 1 and planner._fLastLogQueue > start + 2.0 and planner._fActiveIdleStart == start
    # Without an output file nothing is dumped, but the time is kept.
    planner.fLog.SetOutputFile(None)
    time.sleep(2.05)
    last = planner._fLastLogQueue
    planner._CB_DoIdleAnalysis()
    assert dumps() == 1 and planner._fLastLogQueue > last + 2.0


def test_run_goes_on_while_an_item_waits_for_data(planner, scripted, tmp_path):
    L = write(tmp_path, 'a.py')
    scripted.script[L] = [br.kWaitingForData, br.kFinishedScanning]
    planner.AddPairsToPrimaryQueue([(L, '*')])
    seen = Emitted(planner)
    assert planner._CB_DoIdleAnalysis() is False
    start = planner._fActiveIdleStart
    assert start > 0 and 'end' not in seen.names() and planner._fIdleToWriteToDatabase is not None
    assert planner._fIdleProcId is None
    s, = scripted.made
    s.emit('scan-state-changed', s)
    assert planner._CB_DoIdleAnalysis() is False
    assert seen.names().count('end') == 1 and planner._fActiveIdleStart == -1.0
