"""Removing locations from the planner's queues while their scans wait for
file data: the parked scans go, and their scanners with them."""

import time
import types

import pytest

import tervan.blockreader as br
from passplanner_support import PRIMARY, host, planner, write  # noqa: F401
from tervan import passplanner as pp
from vornbase import destroyable


class Waiting(destroyable.CDestroyable):
    """A primary scanner (whole-file or single-scope) that waits for data
    until told otherwise."""
    kSignals = ('scan-state-changed',)
    made = []

    def __init__(self, loc, scope, incomplete_scope_set=None, log=None):
        destroyable.CDestroyable.__init__(self)
        self.loc, self.scope = loc, scope
        self.state, self.destroyed_ = br.kWaitingForData, False
        Waiting.made.append(self)

    def Scan(self, end_time):
        return self.state

    def SaveToInfoCache(self, can_write=False):
        return False

    def _destroy_impl(self):
        self.destroyed_ = True


@pytest.fixture
def scanners(monkeypatch, host):
    monkeypatch.setattr(Waiting, 'made', [])
    monkeypatch.setattr(pp, 'blockreader', types.SimpleNamespace(CWholeFilePrimaryScanner=Waiting,
                                                                 CSingleScopePrimaryScanner=Waiting))
    return Waiting


def park(p, loc, scope):
    """Queues the primary scan of (loc, scope) and runs it until its scanner
    waits for data."""
    p.AddPairsToPrimaryQueue([(loc, scope)])
    item = p._fScanQueue.First()
    assert (item.loc, item.scope_name) == (loc, scope)
    run = p._CPassPlanner__DoPrimaryWholeFileScan if scope == '*' else p._CPassPlanner__DoPrimarySingleScopeScan
    assert run(item, time.time() + 30) is True
    return item


def test_removed_location_drops_scans_waiting_for_data(planner, scanners, tmp_path):
    L, M = write(tmp_path, 'a.py'), write(tmp_path, 'b.py')
    park(planner, L, '*')
    park(planner, L, 'f')
    kept = park(planner, M, '*')
    q = planner._fScanQueue
    whole, single, other = scanners.made
    assert q.GetWaitingCount() == 3 and not planner.QueuesEmpty()

    planner.RemoveLocationsFromQueue(x for x in [L])
    assert q._fScanItemsWaitingForData == {kept} and q.GetWaitingCount() == 1
    assert whole.destroyed_ and single.destroyed_ and not other.destroyed_
    assert planner._CPassPlanner__fActivePrimaryWholeFileScanners == {M: other}
    assert planner._CPassPlanner__fActivePrimarySingleBlockReaders == {}

    planner.RemoveLocationsFromQueue({M})
    assert other.destroyed_ and q.GetWaitingCount() == 0
    assert planner.QueuesEmpty() and planner.QueuesEmpty(False)
    assert planner._CPassPlanner__fActivePrimaryWholeFileScanners == {}


def test_location_queued_again_gets_a_new_scanner(planner, scanners, tmp_path):
    L = write(tmp_path, 'a.py')
    park(planner, L, '*')
    planner.RemoveLocationsFromQueue([L])
    old, = scanners.made
    # The destroyed scanner's connection is gone: nothing comes back.
    old.emit('scan-state-changed', old)
    assert planner.QueuesEmpty() and not planner.LocationInScanQueues(L)
    park(planner, L, '*')
    assert len(scanners.made) == 2 and scanners.made[1] is not old
    scanners.made[1].state = br.kFinishedScanning
    scanners.made[1].emit('scan-state-changed', scanners.made[1])
    item = planner._fScanQueue.First()
    assert planner._CPassPlanner__DoPrimaryWholeFileScan(item, time.time() + 30) is False
    assert scanners.made[1].destroyed_ and planner._CPassPlanner__fActivePrimaryWholeFileScanners == {}
