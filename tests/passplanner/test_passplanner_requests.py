"""Scan requests of the planner: the change listeners, the single-scope
primary and the secondary runners, needs-scan sets and edit-line changes,
scanning at once, instance-scope records and the helper-process hand-off."""

import io
import os
import time
import types

import pytest

import tervan.blockfact as bf
import tervan.blockreader as br
from cache import glyphstash
from passplanner_support import DERIVED, PRIMARY, Host, planner, write  # noqa: F401
from screenkit import widgetglue
from tervan import passplanner as pp
from vornbase import destroyable, location

FAR = 1e12


@pytest.fixture
def host(tmp_path):
    # The host's info cache answers location questions through the
    # manager's location cache.
    h = Host(tmp_path)
    h.ic.destroy()
    h.ic = h.mgr.fInfoCache = bf.CInfoCacheImpl(h.mgr, h.mgr.fLocCache)
    h.ic.SetScanNames([PRIMARY, DERIVED])
    yield h
    h.close()


def logged(p):
    out = io.StringIO()
    p.fLog.SetOutputFile(out)
    return out


def prio(p, loc, scope, scan):
    return p._fScanQueue._FindScanPriority(loc, scope, scan)


def item(loc, scope, scan=PRIMARY, priority=2):
    return pp.CScanItem(loc, scope, scan, priority)


# ---------------------------------------------------------------------------
# Scanner stand-ins, put in place of the block-reader module's classes.

class FakeRecord(object):
    def __init__(self, type_equivs=None):
        self.type_equivs = type_equivs or {}


class FakePrimary(destroyable.CDestroyable):
    """A single-scope primary scanner whose Scan hands out scripted states."""

    kSignals = ('scan-state-changed',)

    made = []
    script = {}      # scope name -> list of states (the last one repeats)
    changed = True
    scope_defs = {}  # scope name -> (fScopeDef, fContainingClassDef)
    missing = set()  # scope names whose file does not exist
    on_scan = None

    def __init__(self, loc, scope_name, incomplete_scope_set=None, log=None):
        destroyable.CDestroyable.__init__(self)
        self.loc, self.scope_name, self.incomplete, self.log = loc, scope_name, incomplete_scope_set, log
        self.scans, self.saved, self.destroyed = 0, [], 0
        self.fInfo = FakeRecord({'a': b':pjson;:n1', 'b': b':fos path', 'c': b'x'})
        self.fScopeDef, self.fContainingClassDef = self.scope_defs.get(scope_name, (None, None))
        self.fFileDoesntExist = scope_name in self.missing
        FakePrimary.made.append(self)

    def Scan(self, end_time):
        self.scans += 1
        if FakePrimary.on_scan is not None:
            FakePrimary.on_scan(self)
        states = self.script.get(self.scope_name, [br.kFinishedScanning])
        return states[min(self.scans, len(states)) - 1]

    def SaveToInfoCache(self, can_write=False):
        self.saved.append(can_write)
        return self.changed

    def destroy(self):
        self.destroyed += 1


class FakeSecondary(object):
    made = []
    script = {}

    def __init__(self, primary_info, log, shared_objects=None, ana_mgr=None):
        self.args = (primary_info, log, shared_objects, ana_mgr)
        self.scope_name = primary_info.for_scope
        self.scans, self.destroyed = 0, 0
        FakeSecondary.made.append(self)

    def Scan(self, end_time):
        self.scans += 1
        states = self.script.get(self.scope_name, [br.kFinishedScanning])
        return states[min(self.scans, len(states)) - 1]

    def destroy(self):
        self.destroyed += 1


class FakeWholeSecondary(br.CScanner):
    made = []
    states = [br.kFinishedScanning]
    on_scan = None

    def __init__(self, loc, scan_name, log):
        br.CScanner.__init__(self)
        self.loc, self.scan_name = loc, scan_name
        self.scans = 0
        self.taken = []
        FakeWholeSecondary.made.append(self)

    def Scan(self, end_time):
        self.scans += 1
        if FakeWholeSecondary.on_scan is not None:
            FakeWholeSecondary.on_scan(self)
        return self.states[min(self.scans, len(self.states)) - 1]

    def FilterNeedsScan(self, needs_scan):
        mine = set(t for t in needs_scan if t[0] == self.loc and t[2] == self.scan_name)
        self.taken.append(mine)
        return set(needs_scan) - mine


@pytest.fixture
def fakes(monkeypatch):
    for cls in (FakePrimary, FakeSecondary, FakeWholeSecondary):
        monkeypatch.setattr(cls, 'made', [])
    monkeypatch.setattr(FakePrimary, 'script', {})
    monkeypatch.setattr(FakePrimary, 'scope_defs', {})
    monkeypatch.setattr(FakePrimary, 'missing', set())
    monkeypatch.setattr(FakeSecondary, 'script', {})
    monkeypatch.setattr(FakePrimary, 'on_scan', None)
    monkeypatch.setattr(FakeWholeSecondary, 'on_scan', None)
    mod = types.SimpleNamespace(CSingleScopePrimaryScanner=FakePrimary, CSingleScopeSecondaryScanner=FakeSecondary,
                                CWholeFileSecondaryScanner=FakeWholeSecondary,
                                CreateClassInstInfo=br.CreateClassInstInfo)
    monkeypatch.setattr(pp, 'blockreader', mod)
    return mod


@pytest.fixture
def L(tmp_path):
    return write(tmp_path, 'mod.py', 'class C:\n    def f(self):\n        pass\n\ndef g():\n    pass\n')


def rec(ic, loc, scope, te=None, scan=PRIMARY):
    r = bf.CBlockFact(bf.BlockFactKey(loc, scope, scan, loc, scope), b'', ic.GetDiskMTime(loc), False)
    r.type_equivs = te if te is not None else {}
    return r


# ---------------------------------------------------------------------------
# Change listeners

def test_module_cache_suspension_is_a_flag_not_a_count(host, planner):
    cache = host.mgr.fAnalysisFactory._fModFileCache
    cache.emit('suspend', cache)
    cache.emit('suspend', cache)
    assert planner.fWaitingForRemote is True
    cache.emit('unsuspend', cache)
    assert planner.fWaitingForRemote is False


def test_import_resolution_changed(host, planner, L, monkeypatch):
    ends = []
    planner.connect('end', lambda *a: ends.append(a))
    factory = host.mgr.fAnalysisFactory
    # A Python path and an empty queue: nothing is installed.
    factory.emit('import-resolution-changed', factory)
    assert planner._fIdleProcId is None
    planner.AddPairsToPrimaryQueue([(L, 'C')])
    idle_id = planner._fIdleProcId
    assert idle_id is not None
    monkeypatch.setattr(factory.fPyConfig, 'python_path_locs', [])
    factory.emit('import-resolution-changed', factory)
    factory.emit('import-resolution-changed', factory)
    assert planner._fIdleProcId is None and ends == [()]
    assert not widgetglue.GetMainLoop().IsRegistered(idle_id)
    monkeypatch.undo()
    factory.emit('import-resolution-changed', factory)
    assert planner._fIdleProcId is not None


def test_buffer_and_external_changes_drop_scan_times(host, planner, tmp_path):
    a, b = write(tmp_path, 'a.py'), write(tmp_path, 'b.py')
    never = write(tmp_path, 'never.py')
    last = planner._fLastScanCompleted
    last[a] = {('', PRIMARY): 1.0}
    last[b] = {('', PRIMARY): 2.0}
    glyphstash.CGlyphStash(never, 'x').SetText('y')
    assert set(last) == {a, b}
    glyphstash.CGlyphStash(a, 'x').SetText('y')
    assert set(last) == {b}
    host.smgr.emit('external-files-changed', host.smgr, {never: (1, 2)})
    assert set(last) == {b}
    host.smgr.emit('external-files-changed', host.smgr, {b: (1, 2), never: (1, -1)})
    assert last == {}


def test_modified_analysis_and_stopped_servers(host, L, monkeypatch):
    import config
    from tervan import analysis as tana
    from vornbase import containers, remoteclient
    monkeypatch.setattr(config, 'kAvailRemoteSupport', True)
    p = pp.CPassPlanner(3, host.mgr)
    try:
        p._fLastScanCompleted[L] = {}
        p._fMTimeAtLastWholeFileCheck[L] = 5.0
        p._fMTimeAtLastWholeFileCheck['other'] = 6.0
        ana = tana.CTervanAnalysis(L)
        ana.emit('modified', ana)
        assert p._fLastScanCompleted == {} and p._fMTimeAtLastWholeFileCheck == {'other': 6.0}
        for server in (remoteclient.CRemoteServerManager(), containers.CContainerInspectorManager()):
            p._fRemoteLocationsReady.update({'a', 'b'})
            server.emit('server-stopped', server, 7)
            assert p._fRemoteLocationsReady == set()
    finally:
        p.destroy()


def test_listener_arguments_are_checked(host, planner, L):
    with pytest.raises(TypeError, match='on_buffer_change'):
        glyphstash.CGlyphStash(L).emit('text-modified')


# ---------------------------------------------------------------------------
# Primary single-scope scan

def test_changed_class_record_queues_follow_up_work(host, planner, L, fakes):
    from tervan import stmtspan
    cls_def = types.SimpleNamespace(fType=stmtspan.kClassDef)
    def_def = types.SimpleNamespace(fType=stmtspan.kFunctionDef)
    FakePrimary.scope_defs.update({'C': (cls_def, None), 'C.f': (def_def, cls_def), 'g': (def_def, None)})
    out = logged(planner)
    assert planner._CPassPlanner__DoPrimarySingleScopeScan(item(L, 'C', priority=0), FAR) is False
    assert prio(planner, L, 'C', DERIVED) == 2 and prio(planner, L, 'C:', PRIMARY) == 1
    s = FakePrimary.made[0]
    assert s.saved == [False] and s.destroyed == 1 and s.incomplete is planner._fIncompleteScansByLoc[L]
    assert s.log is planner.fLog
    assert planner._CPassPlanner__fActivePrimarySingleBlockReaders == {}
    lines = out.getvalue().splitlines()
    assert lines[0] == "IdleAnalysis: starting primary scope scan: scope='C', file=%r" % (L,)
    assert lines[1] == "IdleAnalysis: finished primary scope scan: scope='C', file=%r, changed=True" % (L,)
    # A method inside the class queues the class's instance scope.
    planner._CPassPlanner__DoPrimarySingleScopeScan(item(L, 'C.f'), FAR)
    assert prio(planner, L, 'C.f', DERIVED) == 2
    # A plain function queues no instance scope.
    planner._fScanQueue.Clear()
    planner._CPassPlanner__DoPrimarySingleScopeScan(item(L, 'g'), FAR)
    assert prio(planner, L, 'g', DERIVED) == 2 and not planner.LocationInPrimaryScanQueue(L)


def test_import_parts_are_handed_on(host, planner, L, fakes, monkeypatch):
    got = []

    # The import parts reach the factory through the import queueing.
    def find(names, dirloc, include_unparsed):
        got.append((set(names), dirloc))
        return []

    monkeypatch.setattr(host.mgr.fAnalysisFactory, '_FindPrimaryLocsForNames', find)
    planner._CPassPlanner__DoPrimarySingleScopeScan(item(L, '', priority=1), FAR)
    assert got == [({'json', 'os.path', 'os'}, L.GetParentDir())]
    assert prio(planner, L, '', DERIVED) == 2
    del got[:]
    FakePrimary.changed = False
    try:
        out = logged(planner)
        planner._CPassPlanner__DoPrimarySingleScopeScan(item(L, 'g'), FAR)
    finally:
        FakePrimary.changed = True
    assert got == [] and prio(planner, L, 'g', DERIVED) is None
    assert 'changed=False' in out.getvalue()


def test_scope_scanned_over_several_calls_resumes_one_scanner(host, planner, L, fakes):
    FakePrimary.script['C'] = [br.kTimedOut, br.kTimedOut, br.kFinishedScanning]
    out = logged(planner)
    results = [planner._CPassPlanner__DoPrimarySingleScopeScan(item(L, 'C'), FAR) for _ in range(3)]
    assert results == [True, True, False]
    assert len(FakePrimary.made) == 1 and FakePrimary.made[0].scans == 3
    assert out.getvalue().count('starting primary scope scan') == 1


def test_instance_scope_item_creates_no_scanner(host, planner, L, fakes):
    out = logged(planner)
    assert planner._CPassPlanner__DoPrimarySingleScopeScan(item(L, 'C:'), FAR) is False
    assert FakePrimary.made == [] and out.getvalue() == ''
    assert planner._CPassPlanner__fActivePrimarySingleBlockReaders == {}


def test_abandoned_and_waiting_scans(host, planner, L, fakes):
    FakePrimary.script['C'] = [br.kScanAbandoned]
    FakePrimary.changed = False
    try:
        assert planner._CPassPlanner__DoPrimarySingleScopeScan(item(L, 'C'), FAR) is False
    finally:
        FakePrimary.changed = True
    assert FakePrimary.made[0].destroyed == 1 and not planner.LocationInScanQueues(L)
    FakePrimary.script['g'] = [br.kWaitingForData, br.kFinishedScanning]
    planner.AddPairsToPrimaryQueue([(L, 'g')])
    it = planner._fScanQueue.First()
    assert planner._CPassPlanner__DoPrimarySingleScopeScan(it, FAR) is True
    assert planner._fScanQueue.GetWaitingCount() == 1 and not planner.LocationInScanQueues(L)
    s = planner._CPassPlanner__fActivePrimarySingleBlockReaders[(L, 'g')]
    # The scanner's next change of state brings the item back; the same
    # scanner then finishes it.
    s.emit('scan-state-changed', s)
    assert planner._fScanQueue.GetWaitingCount() == 0 and planner.LocationInPrimaryScanQueue(L)
    assert planner._CPassPlanner__DoPrimarySingleScopeScan(it, FAR) is False and s.scans == 2


# ---------------------------------------------------------------------------
# Secondary scans

def test_secondary_single_scope(host, planner, L, fakes, tmp_path):
    ic = host.ic
    assert planner._CPassPlanner__DoSecondarySingleScopeScan(L, 'C', FAR) is False  # no primary record
    assert FakeSecondary.made == []
    ic.AddBlockFact(rec(ic, L, 'C'))
    FakeSecondary.script['C'] = [br.kWaitingForData, br.kFinishedScanning]
    assert planner._CPassPlanner__DoSecondarySingleScopeScan(L, 'C', FAR) is True
    assert planner._CPassPlanner__DoSecondarySingleScopeScan(loc=L, scope_name='C', end_time=FAR) is False
    s, = FakeSecondary.made
    assert s.scans == 2 and s.destroyed == 1 and s.args[1:] == (planner.fLog, None, host.mgr)
    assert planner._CPassPlanner__fActiveSecondarySingleBlockReaders == {}
    stub = write(tmp_path, 'm.pyi')
    ic.AddBlockFact(rec(ic, stub, 'C'))
    assert planner._CPassPlanner__DoSecondarySingleScopeScan(stub, 'C', FAR) is False
    assert len(FakeSecondary.made) == 1


def test_secondary_whole_file(host, planner, L, fakes):
    out = logged(planner)
    FakeWholeSecondary.states = [br.kTimedOut, br.kScanAbandoned]
    try:
        it = item(L, '*', DERIVED)
        assert planner._CPassPlanner__DoSecondaryWholeFileScan(it, FAR) is True
        assert planner._CPassPlanner__DoSecondaryWholeFileScan(it, FAR) is False
    finally:
        FakeWholeSecondary.states = [br.kFinishedScanning]
    s, = FakeWholeSecondary.made
    assert s.scans == 2 and s.destroyed() and planner._CPassPlanner__fActiveSecondaryWholeFileScanners == {}
    assert out.getvalue().splitlines() == ['IdleAnalysis: Starting secondary whole file scan: %r' % (L,),
                                           'IdleAnalysis: Finished secondary whole file scan: %r' % (L,)]
    planner._CPassPlanner__fActiveSecondaryWholeFileScanners[L] = 'not a scanner'
    with pytest.raises(TypeError):
        planner._CPassPlanner__DoSecondaryWholeFileScan(it, FAR)


# ---------------------------------------------------------------------------
# Needs-scan sets and edit-line changes

def test_needs_scan_handler_and_queue_request(host, planner, L, tmp_path):
    planner._CB_NeedsScanAdded(host.ic, {(L, 'x', 'Z')}, None)
    assert prio(planner, L, 'x', 'Z') == 1
    planner._fScanQueue.Clear()
    planner.AddNeedsScanSetToQueues({(L, 'x', 'Z')})
    assert not planner.LocationInScanQueues(L)
    # Primary triples: the whole file without an editor buffer, the scope
    # with one; the handler queues the scope either way.
    other = write(tmp_path, 'other.py')
    host.cmgr.OpenBuffer(other)
    planner.AddNeedsScanSetToQueues([(L, 'A.f', PRIMARY), (other, 'A.f', PRIMARY), (L, 'B', DERIVED)])
    assert prio(planner, L, '*', PRIMARY) == 1 and prio(planner, other, 'A.f', PRIMARY) == 1
    assert prio(planner, L, 'B', DERIVED) == 1 and prio(planner, L, 'A.f', PRIMARY) is None
    planner._fScanQueue.Clear()
    planner._CB_NeedsScanAdded(host.ic, [(L, 'A.f', PRIMARY)], 2)
    assert prio(planner, L, 'A.f', PRIMARY) == 2
    # Derived triples of files without derived facts are dropped.
    stub = write(tmp_path, 's.pyi')
    planner._CB_NeedsScanAdded(host.ic, [(stub, 'A', DERIVED)], None)
    assert not planner.LocationInScanQueues(stub)
    with pytest.raises(ValueError):
        planner._CB_NeedsScanAdded(host.ic, [(L, 'q')], None)
    with pytest.raises(ValueError):
        planner.AddNeedsScanSetToQueues([(L, 'q', PRIMARY, 4)])
    assert prio(planner, L, 'q', PRIMARY) is None


def test_needs_scan_during_whole_file_derived_scan(host, planner, L, tmp_path, fakes):
    other = write(tmp_path, 'o.py')
    mine, theirs = (L, 'C', DERIVED), (other, 'D', DERIVED)
    FakeWholeSecondary.on_scan = lambda s: host.ic.emit('needs-scan-added', host.ic, {mine, theirs}, None)
    assert planner._DoSingleScan(item(L, '*', DERIVED, 0), FAR) is False
    s, = FakeWholeSecondary.made
    assert s.taken == [{mine}]
    # The rest is queued at the running scan's priority.
    assert prio(planner, other, 'D', DERIVED) == 0 and prio(planner, L, 'C', DERIVED) is None
    # Any other running scan leaves the set as it is.
    FakePrimary.on_scan = lambda s: host.ic.emit('needs-scan-added', host.ic, {mine}, None)
    planner._DoSingleScan(item(L, 'g', PRIMARY, 2), FAR)
    assert prio(planner, L, 'C', DERIVED) == 2 and len(s.taken) == 1


def test_info_cache_signal_reaches_the_handler(host, planner, L):
    host.ic.emit('needs-scan-added', host.ic, {(L, 'C', PRIMARY)}, 0)
    assert prio(planner, L, 'C', PRIMARY) == 0 and planner._fIdleProcId is not None


def test_edit_line_requeues_incomplete_scopes(host, planner, L, tmp_path):
    from tervan import analysis as tana
    ana = host.cmgr.GetAnalysis(L, True)
    assert ana.FindScopeContainingLine(1) == 'C|0|' and ana.FindScopeContainingLine(4) == ''
    other = host.cmgr.GetAnalysis(write(tmp_path, 'o.py'), True)
    other.SetActiveEditLineno(0)
    assert other.fLocation not in planner._fIncompleteScansByLoc
    planner._fIncompleteScansByLoc[L] = {'C|0|'}
    planner._fLastScanCompleted[L] = {}
    ana.SetActiveEditLineno(1)
    assert not planner.LocationInScanQueues(L) and L in planner._fLastScanCompleted
    planner._fIncompleteScansByLoc[L] = {'A', 'C|0|.f|0|', 'B'}
    ana.SetActiveEditLineno(2)
    assert prio(planner, L, 'A', PRIMARY) == 1 and prio(planner, L, 'B', PRIMARY) == 1
    assert prio(planner, L, 'C|0|.f|0|', PRIMARY) is None and L not in planner._fLastScanCompleted
    planner._fScanQueue.Clear()
    ana.SetActiveEditLineno(-1)
    assert prio(planner, L, 'C|0|.f|0|', PRIMARY) == 1
    assert isinstance(ana, tana.CTervanAnalysis)


# ---------------------------------------------------------------------------
# Scanning at once

def test_scan_dict_now_scans_primary_triples(host, planner, L, fakes):
    t1, t2 = (L, 'C', PRIMARY), (L, 'g', PRIMARY)
    planner.AddPairsToPrimaryQueue([(L, 'C')])
    pending_seen = []
    FakePrimary.on_scan = lambda s: pending_seen.append((set(planner._fPendingScanNowTriples),
                                                        set(planner._fActiveScanNowTriples)))
    try:
        assert planner.TryToScanDictNow(None, None, {t1, t2}, FAR) is True
    finally:
        FakePrimary.on_scan = None
    assert sorted(s.scope_name for s in FakePrimary.made) == ['C', 'g']
    assert all(s.destroyed == 1 and s.saved == [False] for s in FakePrimary.made)
    # While a scan runs, its triple is active and the ones not yet scanned pending.
    assert pending_seen[0][0] == {t1, t2} and len(pending_seen[1][0]) == 1
    assert all(len(act) == 1 and act <= pend for pend, act in pending_seen)
    assert planner._fPendingScanNowTriples == set() and planner._fActiveScanNowTriples == set()
    assert not planner.LocationInPrimaryScanQueue(L)  # the queued scan was done here
    assert planner.TryToScanDictNow(None, None, set(), FAR) is False


def test_scan_dict_now_out_of_time_queues_left_over(host, planner, L, fakes):
    t1, t2 = (L, 'C', PRIMARY), (L, 'g', PRIMARY)
    assert planner.TryToScanDictNow(None, None, [t1, t2], time.time() - 1) is False
    assert len(FakePrimary.made) == 1  # the first triple is scanned even when late
    assert prio(planner, L, '*', PRIMARY) == 1  # no buffer: the whole file
    assert planner._fPendingScanNowTriples == set() and planner._fActiveScanNowTriples == set()


def test_scan_dict_now_secondary_and_nested_calls(host, planner, L, fakes, tmp_path):
    assert planner.TryToScanDictNow(None, None, {(L, 'C', DERIVED)}, FAR) is False
    assert prio(planner, L, 'C', DERIVED) == 1 and FakePrimary.made == []
    t1, t2, t3 = (L, 'C', PRIMARY), (L, 'g', PRIMARY), (L, 'h', PRIMARY)
    nested = []

    def scan_hook(scanner):
        if scanner.scope_name == 'C' and not nested:
            # A nested request: t1 is active (skipped), t2 is pending in the
            # enclosing call (scanned here), t3 is new (scanned here).
            nested.append(planner.TryToScanDictNow(None, None, [t1, t2, t3], FAR))

    FakePrimary.on_scan = scan_hook
    try:
        assert planner.TryToScanDictNow(None, None, [t1, t2], FAR) is True
    finally:
        FakePrimary.on_scan = None
    assert nested == [True]
    assert [s.scope_name for s in FakePrimary.made] == ['C', 'g', 'h']
    assert planner._fPendingScanNowTriples == set() and planner._fActiveScanNowTriples == set()


def test_scan_dict_now_failure_cleans_up(host, planner, L, fakes):
    def boom(scanner):
        raise RuntimeError('scan failed')

    FakePrimary.on_scan = boom
    try:
        with pytest.raises(RuntimeError, match='scan failed'):
            planner.TryToScanDictNow(None, None, [(L, 'C', PRIMARY)], FAR)
    finally:
        FakePrimary.on_scan = None
    assert FakePrimary.made[0].destroyed == 1
    assert planner._fPendingScanNowTriples == set() and planner._fActiveScanNowTriples == set()
    assert prio(planner, L, '*', PRIMARY) == 1  # left over: queued
    with pytest.raises(ValueError):
        planner.TryToScanDictNow(None, None, [(L, 'C')], FAR)


def test_scan_now_outcomes(host, planner, L, fakes):
    FakePrimary.missing.add('gone')
    assert planner.TryToScanNow(L, 'gone', None, FAR) == (False, None, None)
    FakePrimary.script['w'] = [br.kWaitingForData]
    assert planner.TryToScanNow(L, 'w', [PRIMARY, DERIVED], FAR) == (True, None, None)
    assert prio(planner, L, 'w', PRIMARY) == 1 and FakeSecondary.made == []
    # Out of time: nothing stored, the scope stays queued for the idle driver.
    FakePrimary.script['t'] = [br.kTimedOut]
    assert planner.TryToScanNow(L, 't', [PRIMARY], FAR) is None
    assert prio(planner, L, 't', PRIMARY) == 1
    assert all(s.destroyed == 1 for s in FakePrimary.made)
    # Only the derived scan, with do_secondary false.
    host.ic.AddBlockFact(rec(host.ic, L, 'C'))
    planner.AddPairsToSecondaryQueue([(L, 'C')])
    n = len(FakePrimary.made)
    assert planner.TryToScanNow(L, 'C', [DERIVED], FAR, False) is None
    assert len(FakePrimary.made) == n and len(FakeSecondary.made) == 1
    assert prio(planner, L, 'C', DERIVED) is None
    with pytest.raises(TypeError):
        planner.TryToScanNow(L, 'C', [DERIVED], 'soon')
    with pytest.raises(TypeError):
        planner.TryToScanNow(L, 'C', None)


# ---------------------------------------------------------------------------
# Instance-scope records

def test_build_instance_scope_no_scanning(host, planner, L, fakes):
    ic = host.ic
    cls = rec(ic, L, 'C|0|', {'f': b':mC|0|.f|0|(self)', 'g': b':n1;:UC|0|.g|0|()', 'x': b':n1'})
    ic.AddBlockFact(cls)
    assert planner.BuildInstanceScopeNoScanning(L, 'C|0|:', FAR) is None
    assert prio(planner, L, 'C|0|.f|0|', PRIMARY) == 1 and prio(planner, L, 'C|0|.g|0|', PRIMARY) == 1
    ic.AddBlockFact(rec(ic, L, 'C|0|.f|0|'))
    ic.AddBlockFact(rec(ic, L, 'C|0|.g|0|'))
    r = planner.BuildInstanceScopeNoScanning(L, 'C|0|:', None)
    assert isinstance(r, bf.CBlockFact) and r.for_scope == 'C|0|:' and r.key.scan_name == PRIMARY
    assert ic.GetBlockFact(L, 'C|0|:') is not None
    with pytest.raises(AssertionError):
        planner.BuildInstanceScopeNoScanning(L, 'C|0|', None)


def test_build_instance_scope_of_missing_class(host, planner, L, fakes):
    ic = host.ic
    assert planner.BuildInstanceScopeNoScanning(L, 'P|0|.K|0|:', None) is None
    assert prio(planner, L, 'P|0|', PRIMARY) == 1
    ic.AddBlockFact(rec(ic, L, 'P|0|', {'K': b':cP|0|.K|0|', 'V': b':n1'}))
    assert planner.BuildInstanceScopeNoScanning(L, 'P|0|.K|0|:', None) is None
    assert prio(planner, L, 'P|0|.K|0|', PRIMARY) == 1
    r = planner.BuildInstanceScopeNoScanning(L, 'P|0|.V|0|:', None)
    assert r.does_not_exist and r.for_scope == 'P|0|.V|0|:'
    # Both records are stored: the scopes need no scan.
    for scope in ('P|0|.V|0|', 'P|0|.V|0|:'):
        needs = set()
        assert ic.GetBlockFact(L, scope, True, needs) is None and needs == set()


def test_scopes_asked_for_before_the_first_scan_are_not_asked_for_after_it(host, planner, tmp_path, monkeypatch):
    # A completion asked while the first scan runs reads scopes of a file not
    # scanned yet, among them the class and instance scopes of a name that
    # is no class there. Once the idle driver has scanned the file, none of
    # them asks for a scan any more (those two did, for the whole session:
    # every completion through them asked for a scan at once, which found
    # nothing to do).
    monkeypatch.setattr(planner.fAnaMgr.fAnalysisFactory, 'FindBuiltinMod', lambda: None)
    planner._fAnalyzeFoundImports = 0
    M = write(tmp_path, 'mod.py', 'import sys\nModuleType = type(sys)\n\n\nclass K:\n    def m(self):\n        pass\n')
    scopes = ('', 'K|0|', 'K|0|:', 'ModuleType|0|', 'ModuleType|0|:')

    def needs():
        found = set()
        for scope in scopes:
            s = set()
            host.ic.GetBlockFact(M, scope, True, s)
            found |= s
        return found

    assert needs() == {(M, scope, PRIMARY) for scope in scopes}
    ends = []
    planner.connect('end', lambda: ends.append(1))
    planner.AddPairsToPrimaryQueue([(M, '*')])
    assert widgetglue.run_until(lambda: ends, timeout=60), planner.GetStatus()
    assert needs() == set()


@pytest.mark.parametrize('in_editor', [False, True])
def test_completion_on_an_instance_before_its_class_file_is_scanned(host, planner, tmp_path, monkeypatch, in_editor):
    # The scans a completion asks for are run at once, the class file's
    # among them; its methods are not asked for until the instance scope is
    # built, which reads their records, missing. That instance record was
    # kept, and the completion went on lacking what the methods assign, with
    # no scan asked for any more. Now the methods' scans (the whole file's,
    # when no editor holds it) are queued instead, and once they ran the
    # completion has the attributes.
    monkeypatch.setattr(planner.fAnaMgr.fAnalysisFactory, 'FindBuiltinMod', lambda: None)
    planner._fAnalyzeFoundImports = 0
    F = write(tmp_path, 'c.py', 'class C:\n    def __init__(self):\n        self.alpha = 1\n\n'
                                '    def m(self):\n        self.beta = 2\n')
    U = write(tmp_path, 'u.py', 'from c import C\n\n\ndef use():\n    x = C()\n    return x.\n')
    if in_editor:
        host.cmgr.OpenBuffer(F)
    engine = host.mgr.fDeduceCore

    def complete():
        for _ in range(8):
            ctx = engine.NewContext()
            found = engine.GetCompletions(U, 'use|0|', 'x.', ctx)
            if not ctx.fNeedsScan or not planner.TryToScanDictNow(U, 'use|0|', set(ctx.fNeedsScan), FAR):
                break
        return {name for name in found if not name.startswith('__')}

    assert complete() == {'m'}
    queued = ['C|0|.__init__|0|', 'C|0|.m|0|'] if in_editor else ['*']
    assert [prio(planner, F, scope, PRIMARY) for scope in queued] == [1] * len(queued)
    ends = []
    planner.connect('end', lambda: ends.append(1))
    assert widgetglue.run_until(lambda: ends, timeout=60), planner.GetStatus()
    assert complete() == {'alpha', 'beta', 'm'}


def test_try_instance_scope_now_through_the_engine(host, L, fakes):
    ic = host.ic
    recs = {'C|0|': rec(ic, L, 'C|0|', {'a': b':mC|0|.a|0|(self)', 'b': b':mC|0|.b|0|(self)',
                                          'c': b':mC|0|.c|0|(self)'})}
    for m in 'ab':
        recs['C|0|.%s|0|' % m] = rec(ic, L, 'C|0|.%s|0|' % m)

    class Ctx(object):
        def __init__(self, budget):
            self.budget = budget

        def OutOfTime(self):
            self.budget -= 1
            return self.budget < 0

    class Engine(object):
        budget = 100

        def NewContext(self, end_time):
            return Ctx(self.budget)

        def GetBlockFact(self, loc, scope, ctx):
            return recs.get(scope)

    host.mgr.fDeduceCore = Engine()
    p = pp.CPassPlanner(3, host.mgr)
    try:
        r = p._TryToScanInstanceScopeNow(L, 'C|0|:', FAR)
        assert r is ic.GetBlockFact(L, 'C|0|:') and r.for_scope == 'C|0|:'
        assert p.TryToScanNow(L, 'C|0|:', ['ignored'], FAR) is r
        Engine.budget = 2  # out of time after the second method
        ic.Clear()
        partial = p._TryToScanInstanceScopeNow(L, 'C|0|:', FAR)
        assert partial.for_scope == 'C|0|:' and ic.GetBlockFact(L, 'C|0|:') is None
        assert {k.for_scope for k in partial.merged_keys} == {'C|0|:', 'C|0|', 'C|0|.a|0|', 'C|0|.b|0|'}
        Engine.budget = 0
        assert p._TryToScanInstanceScopeNow(L, 'C|0|:', FAR) is None
    finally:
        p.destroy()


# ---------------------------------------------------------------------------
# Helper-process hand-off

class Proxy(object):
    def __init__(self):
        self.calls = []

    def AddPairsToPrimaryQueue(self, pairs, first, callback=None):
        self.calls.append(('add', list(pairs), first, callback))

    def FlushQueue(self, callback=None):
        self.calls.append(('flush', callback))


def test_can_send_to_helper_process(host, planner, L, tmp_path):
    assert planner._CanSendToHelperProcess(L, '*') is True
    assert planner._CanSendToHelperProcess(loc=L, scope_name='C') is False
    assert planner._CanSendToHelperProcess(L, b'*') is False
    assert planner._CanSendToHelperProcess(location.CreateFromUrl('container:/x/y.py'), '*') is False
    host.cmgr.OpenBuffer(L)
    assert planner._CanSendToHelperProcess(L, '*') is False


def test_update_for_helper_process(host, planner, tmp_path):
    from tervan import helperprocess
    a, b, c = write(tmp_path, 'a.py'), write(tmp_path, 'b.py'), write(tmp_path, 'c.py')
    planner.AddPairsToPrimaryQueue([(a, '*'), (b, 'X')], False, 0)
    planner.AddPairsToSecondaryQueue([(c, '*')])
    proxy = Proxy()
    support = types.SimpleNamespace(fHelperCallbackObj=helperprocess.CHelperCallbackObj())
    host.mgr.fHelperProcessProxy, host.mgr._fHelperProcessSupport = proxy, support
    planner._UpdateForHelperProcess()
    assert proxy.calls == [('add', [(a, '*')], True, None)]
    assert planner._fLocsQueuedInHelper == {a} and prio(planner, a, '*', PRIMARY) is None
    assert prio(planner, b, 'X', PRIMARY) == 0 and prio(planner, c, '*', DERIVED) == 1
    assert planner._fHelperCallbackObjConnected is support.fHelperCallbackObj
    planner._UpdateForHelperProcess()
    assert len(proxy.calls) == 1
    cb = support.fHelperCallbackObj
    cb.emit('scan-queue-locs-added', cb, [b])
    assert planner._fLocsQueuedInHelper == {a, b}
    cb.emit('scan-queue-locs-removed', cb, [c])
    assert planner._fLocsQueuedInHelper == {a, b} and planner.QueuesEmpty() is False
    cb.emit('scan-queue-locs-removed', cb, [a])
    assert planner._fLocsQueuedInHelper == {b}
    # The helper process stops: its files come back to the planner's queue.
    planner._fScanQueue.Clear()
    host.mgr.fHelperProcessProxy = None
    planner._UpdateForHelperProcess()
    assert planner._fLocsQueuedInHelper == set() and prio(planner, b, '*', PRIMARY) == 2
    with pytest.raises(TypeError):
        planner._UpdateForHelperProcess(1)


def test_helper_queue_handlers_are_named_closures(host, planner):
    from tervan import helperprocess
    seen = []
    cb = helperprocess.CHelperCallbackObj()
    orig = cb.class_connect_while_alive

    def spy(signal, handler, owner):
        seen.append((signal, handler.fCallable, owner))
        return orig(signal, handler, owner)

    cb.class_connect_while_alive = spy
    host.mgr._fHelperProcessSupport = types.SimpleNamespace(fHelperCallbackObj=cb)
    planner._UpdateForHelperProcess()
    assert [(s, h.__qualname__, o) for s, h, o in seen] == [
        ('scan-queue-locs-removed', '_UpdateForHelperProcess.<locals>.locs_removed', planner),
        ('scan-queue-locs-added', '_UpdateForHelperProcess.<locals>.locs_added', planner)]
    removed, added = seen[0][1], seen[1][1]
    assert added.__name__ == 'locs_added' and added.__module__ == 'tervan.passplanner'
    added(loc_seq=['x'])
    assert planner._fLocsQueuedInHelper == {'x'}
    with pytest.raises(TypeError):
        removed()
    removed(['x', 'y'])
    assert planner._fLocsQueuedInHelper == set()


def test_idle_driver_resumes_one_scanner(host, planner, L, fakes, monkeypatch):
    monkeypatch.setattr(host.mgr.fAnalysisFactory, 'FindBuiltinMod', lambda: None)
    FakePrimary.script['C'] = [br.kTimedOut, br.kTimedOut, br.kFinishedScanning]
    out = logged(planner)
    planner.AddPairsToPrimaryQueue([(L, 'C')])
    assert widgetglue.run_until(lambda: FakePrimary.made and FakePrimary.made[0].destroyed, 10)
    assert len(FakePrimary.made) == 1 and FakePrimary.made[0].scans == 3
    assert out.getvalue().count('Entering _CB_DoIdleAnalysis()') >= 3
    assert out.getvalue().count('starting primary scope scan') == 1


def test_instance_scope_assertion_depends_on_the_mode(pyrun):
    code = r'''
import pathlib, sys, tempfile
sys.path.insert(0, %r)
from passplanner_support import Host, new_planner, write
t = pathlib.Path(tempfile.mkdtemp())
h = Host(t)
p = new_planner(h)
L = write(t, 'm.py')
try:
    print(p.BuildInstanceScopeNoScanning(L, 'C|0|', None), p._TryToScanInstanceScopeNow(L, 'C|0|', 1e12))
except AssertionError:
    print('assertion')
''' % (os.path.dirname(os.path.abspath(__file__)),)
    plain, optimized = pyrun(code), pyrun(code, optimize=True)
    assert plain.stdout.strip() == 'assertion', plain.stderr
    assert optimized.stdout.strip() == 'None None', optimized.stderr
