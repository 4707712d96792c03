"""The scan planner object: construction, its fields as attributes, its
connections, the module's planner records and the class's method table."""

import ctypes
import gc

import pytest

import config
from conftest import run_python
from passplanner_support import DERIVED, PRIMARY, Emitted, host, planner  # noqa: F401
from tervan import passplanner as pp
import tervan.blockfact as bf

FIELDS = [
    'fAnaMgr', '_fInfoCache', '_fDeduceCore', 'fPrefMgr', 'fCacheMgr', 'fSingletons', '_fScanQueue',
    '_CPassPlanner__fActiveLoc', '_CPassPlanner__fActivePrimaryWholeFileScanners',
    '_CPassPlanner__fActivePrimarySingleBlockReaders', '_CPassPlanner__fActiveSecondaryWholeFileScanners',
    '_CPassPlanner__fActiveSecondarySingleBlockReaders', '_fIncompleteScansByLoc', '_fCompletedScanCount',
    '_fIdleProcId', '_fMTimeAtLastWholeFileCheck', 'fIdlePriority', '_CPassPlanner__fCompletedLocs',
    '_CPassPlanner__fStatusTimeout', '_fLastScanCompleted', '_CPassPlanner__fQuitting', '_fAllBasicModuleQueued',
    '_fAnalyzeFoundImports', '_fRemoteLocationsReady', '_fActiveScanNowTriples', '_fPendingScanNowTriples',
    'fActiveScanItem', '_fScanTripleCompletedCount', 'fLog', '_fActiveIdleStart', '_fLastLogQueue',
    'fWaitingForRemote', '_fLocsQueuedInHelper', '_fIdleToWriteToDatabase', '_fHelperCallbackObjConnected',
    '_fIdleScanSuspendCount',
]

SLOTS = [
    'Quitting', '_destroy_impl', 'SuspendIdleScans', 'ResumeIdleScans', 'GetStatus',
    '_CB_ActiveEditLinenoChanged', '_CB_NeedsScanAdded', 'AddNeedsScanSetToQueues', 'TryToScanDictNow',
    'TryToScanNow', '_TryToScanInstanceScopeNow', 'BuildInstanceScopeNoScanning', '_QueueBasicModules',
    'QueuesEmpty', 'AddParseablesToQueue', '_CanSendToHelperProcess', 'AddPairsToPrimaryQueue',
    'AddPairsToSecondaryQueue', '_CB_QueueLocationsAdded', '_ScheduleIdle', '_CancelIdle',
    'LocationInPrimaryScanQueue', 'LocationInSecondaryScanQueue', 'LocationInScanQueues',
    'RemoveLocationsFromQueue', 'FlushQueue', '_CB_DoIdleAnalysis', '_CPassPlanner__GetAnalysis',
    '_CPassPlanner__CheckWholeFiles', '_CPassPlanner__DoScans', '_DoSingleScan', '_CPassPlanner__GetModtimeDict',
    '_CPassPlanner__DoPrimarySingleScopeScan', '_CPassPlanner__DoPrimaryWholeFileScan',
    '_CPassPlanner__DoSecondaryWholeFileScan', '_CPassPlanner__DoSecondarySingleScopeScan', '_CB_UpdateStatus',
    '_CPassPlanner__EnsureStatusTimeout', '_ScheduleWriteToDatabaseIdle', '_CB_WriteToDatabase',
]
PYTHON_ONLY = ['_UpdateForHelperProcess', 'ClearLastScanInfo', '_WaitForScannerToBeReady',
               '_CPassPlanner__GetModtimes', '_CPassPlanner__AddImportEquivsToQueue']


def test_construction_state(host):
    p = pp.CPassPlanner(3, host.mgr)
    seen = Emitted(p)
    assert p._fActiveIdleStart == p._fLastLogQueue == -1.0 and p.fIdlePriority == 3
    assert p._fIdleProcId is None and p._fIdleScanSuspendCount == 0 and p._fAnalyzeFoundImports is True
    assert (p._CPassPlanner__fQuitting, p._fAllBasicModuleQueued, p.fWaitingForRemote) == (False, False, False)
    assert p.fAnaMgr is host.mgr and p._fInfoCache is host.ic and p._fDeduceCore is host.mgr.fDeduceCore
    assert p.fSingletons is host.reg and p.fCacheMgr is host.cmgr and p.fPrefMgr is host.reg.fPrefMgr
    assert type(p._fScanQueue) is pp._CScanQueue and p._fScanQueue._fLocationDataCache is host.mgr.fLocationDataCache
    assert p._fScanQueue._fScansToOrder == {}
    assert type(p.fLog).__name__ == 'CLogger' and p.fLog.fOutputFile is None
    for name in ('_fIncompleteScansByLoc', '_fScanTripleCompletedCount'):
        assert type(getattr(p, name)).__name__ == 'defaultdict'
    assert p._fIncompleteScansByLoc['x'] == set() and p._fScanTripleCompletedCount['y'] == 0
    for name in ('_fRemoteLocationsReady', '_fActiveScanNowTriples', '_fPendingScanNowTriples',
                 '_fLocsQueuedInHelper', '_CPassPlanner__fCompletedLocs'):
        assert getattr(p, name) == set()
    # The containers are the planner's own.
    p._fLastScanCompleted['k'] = 1
    assert p._fLastScanCompleted == {'k': 1}
    assert p._fHelperCallbackObjConnected is None and p._fIdleToWriteToDatabase is None
    assert seen.seen == [] and p._CPassPlanner__fStatusTimeout is None
    assert [f for f in FIELDS if not hasattr(p, f)] == []
    p.destroy()


@pytest.mark.parametrize('args,kwargs', [
    ((7, None), {}), ((), {'idle_priority': 7, 'ana_mgr': None}), ((7,), {'ana_mgr': None})])
def test_constructor_argument_forms(host, args, kwargs):
    args = tuple(host.mgr if a is None else a for a in args)
    kwargs = {k: host.mgr if v is None else v for k, v in kwargs.items()}
    p = pp.CPassPlanner(*args, **kwargs)
    assert p.fIdlePriority == 7 and p.fAnaMgr is host.mgr
    p.destroy()


@pytest.mark.parametrize('args,kwargs,exc', [
    ((3,), {}, TypeError),
    ((3, None, 4), {}, TypeError),
    ((3,), {'manager': None}, TypeError),
    (('x', None), {}, TypeError),
    ((2 ** 40, None), {}, OverflowError),
])
def test_constructor_errors(host, args, kwargs, exc):
    args = tuple(host.mgr if a is None else a for a in args)
    with pytest.raises(exc):
        pp.CPassPlanner(*args, **kwargs)


def test_info_cache_checks(host):
    host.mgr.fInfoCache = 'not a cache'
    with pytest.raises(TypeError):
        pp.CPassPlanner(3, host.mgr)
    # None passes the type test and fails where it is connected, after the
    # other connections are made.
    host.mgr.fInfoCache = None
    p = pp.CPassPlanner.__new__(pp.CPassPlanner)
    with pytest.raises(AttributeError):
        p.__init__(3, host.mgr)
    assert p._fInfoCache is None and type(p._fScanQueue) is pp._CScanQueue
    assert p._fLocsQueuedInHelper is None


def test_second_construction_is_refused(planner, host):
    queue = planner._fScanQueue
    with pytest.raises(RuntimeError, match='already initialised'):
        planner.__init__(5, host.mgr)
    assert planner._fScanQueue is queue and planner.fIdlePriority == 3


def test_uninitialised_planner_raises_instead_of_crashing():
    p = pp.CPassPlanner.__new__(pp.CPassPlanner)
    for call in (p.QueuesEmpty, p.GetStatus, p.FlushQueue, lambda: p._CPassPlanner__DoScans(0.0),
                 lambda: p.AddPairsToPrimaryQueue([]), lambda: p._CPassPlanner__GetModtimeDict([]),
                 lambda: p._CPassPlanner__CheckWholeFiles(0.0), lambda: p._DoSingleScan(None, 0.0),
                 lambda: p._CPassPlanner__AddImportEquivsToQueue([], None, 1), p.ResumeIdleScans,
                 lambda: p.RemoveLocationsFromQueue([]), lambda: p.LocationInScanQueues('L')):
        with pytest.raises((RuntimeError, AttributeError)):
            call()
    with pytest.raises(RuntimeError):
        p._CB_DoIdleAnalysis()
    p.Quitting()
    assert p._CB_DoIdleAnalysis() is False
    p._destroy_impl()


def test_attributes_read_only_but_one(planner):
    for name in FIELDS:
        if name == '_fAnalyzeFoundImports':
            continue
        with pytest.raises(AttributeError):
            setattr(planner, name, None)
    for value, expected in [(0, False), ('', False), ([], False), (2, True), ('x', True)]:
        planner._fAnalyzeFoundImports = value
        assert planner._fAnalyzeFoundImports is expected
    with pytest.raises(NotImplementedError):
        del planner._fAnalyzeFoundImports


def test_class_final_doc_and_methods():
    assert pp.CPassPlanner.__doc__ == ' Class to coordinate scanning of files '
    with pytest.raises(TypeError):
        type('Sub', (pp.CPassPlanner,), {})
    names = set(vars(pp.CPassPlanner))
    assert [n for n in SLOTS + PYTHON_ONLY if n not in names] == []
    assert pp.CPassPlanner.__base__.__name__ == 'CDestroyable'


def test_native_table_slots_reach_the_operations(planner):
    get_ptr = ctypes.pythonapi.PyCapsule_GetPointer
    get_ptr.restype, get_ptr.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    P = ctypes.c_void_p
    base = get_ptr(vars(pp.CPassPlanner)['__tv_vtable__'], None)

    def fn(i, restype, *argtypes):
        addr = P.from_address(base + i * ctypes.sizeof(P)).value
        return ctypes.PYFUNCTYPE(restype, ctypes.py_object, *argtypes)(addr)

    queues_empty = fn(16, ctypes.c_int, ctypes.c_int, P)
    assert queues_empty(planner, 0, None) == 1
    planner._fLocsQueuedInHelper.add('L')
    assert queues_empty(planner, 0, None) == 0
    planner._fLocsQueuedInHelper.clear()
    # The last slot: the database write clears the pending handle.
    write_db = fn(42, ctypes.py_object, ctypes.c_int)
    assert write_db(planner, 0) is None


def test_connections_live_with_the_planner(host, tmp_path):
    # Planners made and destroyed on long-lived emitters leave no live
    # handler with them (each kept its planner and all it held), and a
    # destroyed one no longer takes requests.
    from vornbase import location
    emitters = [(host.ic, 'needs-scan-added'), (host.smgr, 'external-files-changed'),
                (host.mgr.fAnalysisFactory, 'import-resolution-changed')]
    counts = lambda: [e._GetHandlerCount(name) for e, name in emitters]  # noqa: E731
    before = counts()
    for _ in range(3):
        p = pp.CPassPlanner(3, host.mgr)
        p._fScanQueue.SetScansToOrder({PRIMARY: 0, DERIVED: 1})
        assert counts() == [n + 1 for n in before]
        p.destroy()
    assert counts() == before
    loc = location.CreateFromName(str(tmp_path / 'm.py'))
    host.ic.emit('needs-scan-added', host.ic, {(loc, '', PRIMARY)}, None)
    assert p._fIdleProcId is None and p.QueuesEmpty()


def test_remote_support_connects_server_handlers(tmp_path):
    code = (
        "import sys\n"
        "sys.path.insert(0, %r)\n"
        "import config\n"
        "config.kAvailRemoteSupport = %s\n"
        "from passplanner_support import Host\n"
        "import pathlib\n"
        "h = Host(pathlib.Path(%r))\n"
        "from tervan import passplanner as pp\n"
        "p = pp.CPassPlanner(3, h.mgr)\n"
        "print('vornbase.containers' in sys.modules)\n")
    import os
    tests_dir = os.path.dirname(os.path.abspath(__file__))
    for flag, expected in (('False', 'False'), ('True', 'True')):
        r = run_python(code % (tests_dir, flag, str(tmp_path)))
        assert r.returncode == 0, r.stderr
        assert r.stdout.split('\n')[-2] == expected


def test_status_records_and_default_priority():
    assert pp.CSingleQueueStatus._fields == ('scan_name', 'priority', 'file_count')
    assert pp.CScanStatus._fields == ('queue_status_list', 'waiting_count')
    assert pp.CSingleQueueStatus.__module__ == pp.CScanStatus.__module__ == pp.__name__
    for name in ('itertools', 'time', 'glyphstash', 'stmtspan', 'mime', 'callutils', 'reflect', 'config',
                 'analysis', 'deducecore', 'inferencer', 'prefs', 'blockreader', 'blockfact', 'utils',
                 '_quickreach'):
        assert hasattr(pp, name), name
    assert pp.config is config and pp.blockfact is bf
