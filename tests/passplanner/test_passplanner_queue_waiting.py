"""The scan queues of tervan.passplanner: locations waiting for inspection,
scans waiting for data, the location signals, visible documents, the dump,
and real code."""

import io
import os
import random

import pytest

import singleton
from edit import editor, guimgr
from scanqueue_util import check_bookkeeping, cloc, item, loc, q, queues, take_all  # noqa: F401
from screenkit import widgetglue
from tervan import passplanner as pp
from vornbase import location


class Calls(object):
    """Records the calls of the host functions the queue asks about
    locations (so tests can tell that none was made)."""

    def __init__(self, monkeypatch, dc):
        self.async_calls, self.ready_calls = [], []
        real_async = location.IsAsyncInspectLocation

        def is_async(l):
            self.async_calls.append(l)
            return real_async(l)

        def ready(l, request=False):
            self.ready_calls.append((l, request))
            return not getattr(l, 'fNeedsAsyncInspect', False) or bool(l.fInspectTime)
        monkeypatch.setattr(location, 'IsAsyncInspectLocation', is_async)
        monkeypatch.setattr(dc, 'TreeBranchReady', ready)


# --- locations waiting for inspection ------------------------------------------------

def test_readiness_asks_only_while_needed(q, monkeypatch):
    calls = Calls(monkeypatch, q._fLocationDataCache)
    A = loc('a')
    assert q.IsTreeBranchReady(cloc('x'))  # flag false: nobody is asked
    q.AddScanPairs([(A, 'x'), (A, 'y')], 's')
    assert calls.async_calls == [A, A] and calls.ready_calls == []
    C = cloc('c')
    q.AddScanPairs([(C, 'x'), (A, 'z'), (C, 'y')], 's')
    assert q.fAnyAsyncInspectLocation is True
    # Once the flag is set the adding loop no longer asks itself; readiness asks per pair.
    assert calls.async_calls == [A, A, C, C, A, C]
    assert calls.ready_calls == [(C, True), (C, True)]
    assert q.IsTreeBranchReady(A) and not q.IsTreeBranchReady(C)


def test_parked_scans_are_released_by_the_data_cache(q):
    dc = q._fLocationDataCache
    L = cloc('a')
    q.AddScanPairs([(L, 'a'), (L, 'b')], 's', 2, True)
    q.AddScanPairs([(L, 'c')], 's', 1)
    q.AddScanPairs([(L, 'a')], 's', 2)  # the same item parks once
    assert not q.LocationInQueue(L) and q.GetPendingDictForLoc(L) is None
    assert q.GetWaitingCount() == 1 and not q.Empty() and q.Empty(False)
    assert q._fWaitingForInspectByLoc[L] == ({item(L, 'a', 's', 2), item(L, 'b', 's', 2), item(L, 'c', 's', 1)}, 2)
    assert q._FindScanPriority(L, 'zzz', 'other') == 2  # the check priority answers for every scan
    assert dc.fRequested == {L}
    dc.InspectFailed([L])
    dc.Clear()
    assert L in q._fWaitingForInspectByLoc and queues(q) == {}
    dc.MarkInspected([loc('other')])  # not parked: ignored
    dc.MarkInspected([L])
    assert queues(q) == {('s', 1): [(L, ['c'])], ('s', 2): [(L, ['a', 'b'])]}
    # the check is released with each group (both flagged), at the group's priority
    assert q._fWholeFilesToCheck[L] in (1, 2) and q._fWaitingForInspectByLoc == {}
    check_bookkeeping(q)
    widgetglue.pump()
    assert take_all(q) == [item(L, 'c', 's', 1), item(L, 'a', 's', 2), item(L, 'b', 's', 2)]


def test_parking_tables(q):
    L = cloc('a')
    q._SetWholeFileCheckWaitingForInspect(L, 1)
    assert q._fWaitingForInspectByLoc[L] == (set(), 1)
    q._AddItemsWaitingForInspect(L, [item(L, 'x', 's', 2)])
    q._SetWholeFileCheckWaitingForInspect(L, None)
    assert q._fWaitingForInspectByLoc[L] == ({item(L, 'x', 's', 2)}, None)
    assert q._FindScanPriority(L, 'y', 's') == 2
    # Nothing queued: nothing to move, even with a check priority.
    B = loc('b')
    q._MoveScansForLocToWaitingForInspect(B, 1)
    assert B not in q._fWaitingForInspectByLoc
    # A check with no items releases nothing.
    q._SetWholeFileCheckWaitingForInspect(B, 2)
    q._CB_TreeBranchesNowReady(None, {B})
    assert queues(q) == {} and q._fWholeFilesToCheck == {}
    q._fWaitingForInspectByLoc[L][0].clear()
    with pytest.raises(AssertionError, match='should not be reached'):
        q._FindScanPriority(L, 'x', 's')


def test_move_queued_scans_keeps_the_whole_file_check(q):
    L = loc('a')
    q.AddScanPairs([(L, 'x')], 's', 1, True)
    q.AddScanPairs([(L, 'y')], 't', 2)
    q._MoveScansForLocToWaitingForInspect(L)
    assert q._fWaitingForInspectByLoc[L] == ({item(L, 'x', 's', 1), item(L, 'y', 't', 2)}, 1)
    assert q._fWholeFilesToCheck == {L: 1} and not q.LocationInQueue(L)
    check_bookkeeping(q)


def test_first_and_whole_file_checks_park_locations_not_ready(q):
    dc = q._fLocationDataCache
    A, B, C = cloc('a'), loc('b'), cloc('c')
    dc.MarkInspected([A, C])
    q.AddScanPairs([(A, 'x'), (B, 'x'), (C, 'x')], 's', 2, True)
    dc.Clear()  # A and C need inspecting again; their scans stay queued
    assert q.LocationInQueue(A)
    assert q.First() == item(B, 'x', 's', 2)
    assert not q.LocationInQueue(A) and q._fWaitingForInspectByLoc[A] == ({item(A, 'x', 's', 2)}, 2)
    assert q.PopWholeFilesToCheck() == [(B, 2)]
    assert q._fWaitingForInspectByLoc[C] == ({item(C, 'x', 's', 2)}, 2)
    assert q.Empty(False) is False  # B is still queued
    dc.MarkInspected([A, C])
    order = [l for l, _ in queues(q)[('s', 2)]]
    assert order[0] == B and set(order[1:]) == {A, C}
    assert set(q._fWholeFilesToCheck) == {A, C}


def test_release_groups_by_scan_priority_and_check(q):
    L1, L2 = cloc('a'), cloc('b')
    q.AddScanPairs([(L1, 'x'), (L2, 'y')], 's', 2, True)
    q.AddScanPairs([(L1, 'z')], 't', 0)
    q.AddScanPairs([(L2, 'w')], 's', 2)
    q._fLocationDataCache.MarkInspected([L1, L2])
    assert {k: dict(v) for k, v in queues(q).items()} == {('t', 0): {L1: ['z']}, ('s', 2): {L1: ['x'], L2: ['w', 'y']}}
    # the check is released with each group that carries the flag, at the group's priority
    assert q._fWholeFilesToCheck[L2] == 2 and q._fWholeFilesToCheck[L1] in (0, 2)
    check_bookkeeping(q)


# --- a location both parked and queued -------------------------------------------------

def _parked_and_queued(q):
    """L parked with scope 'a' and, having become ready without its release
    being handled, queued with scope 'b'."""
    L = cloc('mixed')
    q.AddScanPairs([(L, 'a')], 's', 2)
    L.fInspectTime = 1.0
    q.AddScanPairs([(L, 'b')], 's', 1)
    assert L in q._fWaitingForInspectByLoc and q.LocationInQueue(L)
    return L


def test_completing_a_scan_of_a_parked_and_queued_location(q):
    L = _parked_and_queued(q)
    it = q.First()
    assert it == item(L, 'b', 's', 1)
    q.ScanCompleted(it)
    assert q.First() == item(None, None, None, None)
    assert q.GetScanCount(it) == 1 and not q.LocationInQueue(L)
    assert L in q._fWaitingForInspectByLoc  # the parked scan stays parked
    check_bookkeeping(q)


def test_waiting_for_data_on_a_parked_and_queued_location(q):
    L = _parked_and_queued(q)
    it = q.First()
    q.StartWaitingForData(it)
    assert not q.LocationInQueue(L) and q.First().loc is None
    q.FinishedWaitingForData(it)
    assert q.First() == it
    check_bookkeeping(q)


def test_raising_a_scan_of_a_parked_and_queued_location(q):
    L = _parked_and_queued(q)
    q.AddScanPairs([(L, 'b')], 's', 0)
    assert queues(q) == {('s', 0): [(L, ['b'])]}
    check_bookkeeping(q)
    q.RemoveAllForLocations([L])
    assert q.Empty() and queues(q) == {}


def test_remove_triple_on_a_parked_location(q):
    L = _parked_and_queued(q)
    # With remove_waiting the parked items only are looked at.
    assert q.RemoveScanTriple((L, 'zz', 's'), 1) is True
    assert q.RemoveScanTriple((L, 'zz', 's')) is False
    assert q.RemoveScanTriple((L, 'a', 's', ), None, False) is False
    assert q.LocationInQueue(L) and L in q._fWaitingForInspectByLoc
    assert q.RemoveScanTriple((L, 'a', 's')) is True
    assert L not in q._fWaitingForInspectByLoc and q.LocationInQueue(L)


def test_remove_all_keeps_waiting_entry_of_kept_scan_names(q):
    L = _parked_and_queued(q)
    q.AddScanPairs([(L, 'c')], 't', 1)
    q.RemoveAllForLocations([L], {'s'})
    assert q.GetPendingDictForLoc(L) == {('c', 't'): 1} and L in q._fWaitingForInspectByLoc
    P = cloc('parked-only')
    q.AddScanPairs([(P, 'x')], 's')
    q.RemoveAllForLocations([P], {'nothing'})
    assert P not in q._fWaitingForInspectByLoc


# --- waiting for data and the location signals ------------------------------------------

def test_waiting_for_data(q):
    A, B = loc('a'), cloc('b')
    q.AddScanPairs([(A, 'x')], 's', 1)
    it = q.First()
    q.StartWaitingForData(it)
    q.StartWaitingForData(it)
    assert not q.LocationInQueue(A) and q.GetWaitingCount() == 1 and q.Empty(False) and not q.Empty()
    q.FinishedWaitingForData(it)
    q.FinishedWaitingForData(it)
    assert q.GetPendingDictForLoc(A) == {('x', 's'): 1} and q._fWholeFilesToCheck == {}
    # A location that is not ready when the wait ends is parked instead.
    q.AddScanPairs([(B, 'x')], 's', 1)  # parked; B needs inspection
    q._fLocationDataCache.MarkInspected([B])
    it = item(B, 'x', 's', 1)
    q.StartWaitingForData(it)
    q._fLocationDataCache.Clear()
    q.FinishedWaitingForData(it)
    assert q._fWaitingForInspectByLoc[B] == ({it}, None)


def test_waiting_count_counts_locations_and_items(q):
    P = cloc('p')
    q.AddScanPairs([(P, 'a'), (P, 'b'), (P, 'c')], 's')
    A = loc('a')
    q.AddScanPairs([(A, 'x'), (A, 'y')], 's')
    q.StartWaitingForData(item(A, 'x', 's', 2))
    q.StartWaitingForData(item(A, 'y', 's', 2))
    assert q.GetWaitingCount() == 3


def test_location_signal_batches(q):
    seen = []
    q.connect('locations-added', lambda qq, locs: seen.append(('+', set(locs))))
    q.connect('locations-removed', lambda qq, locs: seen.append(('-', set(locs))))
    A, B, C = loc('a'), loc('b'), loc('c')
    q.AddScanPairs([(A, 'x')], 's')
    q.RemoveScanTriple((A, 'x', 's'))
    assert q._fSignalEmitIdle is not None
    widgetglue.pump()
    assert seen == [('+', {A}), ('-', {A})] and q._fSignalEmitIdle is None
    # removed and added again within a batch: nothing
    q.AddScanPairs([(A, 'x')], 's')
    widgetglue.pump()
    del seen[:]
    q.RemoveScanTriple((A, 'x', 's'))
    q.AddScanPairs([(A, 'y')], 's')
    widgetglue.pump()
    assert seen == []
    # only removals; a Clear of an empty queue emits nothing
    q.RemoveAllForLocations([A])
    widgetglue.pump()
    q.Clear()
    widgetglue.pump()
    assert seen == [('-', {A})]
    # a handler that queues goes into the next batch
    del seen[:]
    q.connect('locations-added', lambda qq, locs: C not in locs and q.AddScanPairs([(C, 'x')], 's'))
    q.AddScanPairs([(B, 'x')], 's')
    assert widgetglue.iteration() and seen == [('+', {B})]
    widgetglue.pump()
    assert seen == [('+', {B}), ('+', {C})]


def test_file_counts(q):
    A, B = loc('a'), loc('b')
    q.AddScanPairs([(A, 'x'), (B, 'x')], 's', 2)
    q.AddScanPairs([(A, 'y')], 's', 1)
    q.AddScanPairs([(A, 'z')], 't', 1)
    assert [q.GetFileCount(*args) for args in [(None, None), ('s', None), (None, 1), ('s', 2), (None, 7)]] == \
        [4, 3, 2, 2, 0]
    assert q.LocationInQueue(A, 't') and not q.LocationInQueue(B, 't') and not q.LocationInQueue(loc('c'))


# --- visible documents ------------------------------------------------------------------

def test_visible_documents_raise_their_scans(q):
    A, B, C = loc('a'), loc('b'), loc('c')
    q.AddScanPairs([(C, 'x'), (B, 'x'), (A, 'x'), (A, 'y')], 's', 2)
    q.AddScanPairs([(B, 'z')], 's', 0)
    q.AddScanPairs([(C, 'q')], 's', 1)
    q.UpdateForVisibleDocuments(A, [A, B])
    assert queues(q) == {('s', 0): [(B, ['z'])], ('s', 1): [(A, ['x', 'y']), (B, ['x']), (C, ['q'])],
                         ('s', 2): [(C, ['x'])]}
    assert q._fActiveDocLoc == A and q._fVisibleDocLocs == {A, B}
    check_bookkeeping(q)
    before = queues(q)
    q.UpdateForVisibleDocuments(A, [B])  # the same active and visible set: nothing moves
    q.AddScanPairs([(C, 'x')], 's', 1)
    q.UpdateForVisibleDocuments(None, [C])
    assert q._fVisibleDocLocs == {C} and [l for l, _ in queues(q)[('s', 1)]][0] == C
    assert before[('s', 0)] == queues(q)[('s', 0)]


@pytest.mark.parametrize('to_queued, moved, expect_to, pending_after', [
    # the interactive queue holds "*": moved names are dropped
    (['*'], ['a', 'b'], ['*'], {('*', 's'): 1}),
    # moving "*" onto some names: they leave the pending dictionary
    (['a', 'c'], ['*'], ['*'], {('*', 's'): 1}),
    # plain merge
    (['a', 'c'], ['b', 'd'], ['a', 'b', 'c', 'd'], {(n, 's'): 1 for n in 'abcd'}),
    (None, ['b'], ['b'], {('b', 's'): 1}),
])
def test_move_scans_between_queues(q, to_queued, moved, expect_to, pending_after):
    L = loc('a')
    if to_queued:
        for n in to_queued:
            q.AddScanPairs([(L, n)], 's', 1)
    for n in moved:
        q.AddScanPairs([(L, n)], 's', 2)
    q._MoveScansBetweenQueues(L, None, q._GetSingleQueue('s', 2), q._GetSingleQueue('s', 1))
    assert queues(q) == {('s', 1): [(L, expect_to)]}
    assert q.GetPendingDictForLoc(L) == pending_after


def test_move_named_scans_and_argument_errors(q):
    L = loc('a')
    q.AddScanPairs([(L, 'a'), (L, 'b'), (L, 'c')], 's', 2)
    src, dst = q._GetSingleQueue('s', 2), q._GetSingleQueue('s', 1)
    q._MoveScansBetweenQueues(L, ['c', 'zz', 'a'], src, dst)
    assert queues(q) == {('s', 1): [(L, ['a', 'c'])], ('s', 2): [(L, ['b'])]}
    q._MoveScansBetweenQueues(L, ['b'], src, dst)
    assert queues(q) == {('s', 1): [(L, ['a', 'b', 'c'])]}
    check_bookkeeping(q)
    assert [it.scope_name for it in take_all(q)] == ['a', 'b', 'c']
    q._MoveScansBetweenQueues(loc('none'), None, src, dst)
    with pytest.raises(TypeError, match="Argument 'to_queue' has incorrect type"):
        q._MoveScansBetweenQueues(L, None, src, None)
    with pytest.raises(AssertionError):
        q._MoveScansBetweenQueues(L, None, src, q._GetSingleQueue('t', 1))


def test_gui_manager_drives_visible_documents(q):
    A, B, H = loc('a'), loc('b'), loc('help')
    q.AddScanPairs([(A, 'x'), (B, 'x')], 's', 2)
    old = singleton.GetSingletons().fGuiMgr
    try:
        _gui_manager_drives_visible_documents(q, A, B, H)
    finally:
        singleton.SetSingleton('fGuiMgr', old)


def _gui_manager_drives_visible_documents(q, A, B, H):
    gui = guimgr.InstallGuiManager()
    assert q._fGuiMgr is gui
    ea, eb = editor.CSourceEditor(A), editor.CSourceEditor(B)
    gui.OpenDocument(eb)
    gui.OpenDocument(editor.CHelpDocument(H), activate=False)
    gui.OpenDocument(ea)
    assert q._fActiveDocLoc == A and q._fVisibleDocLocs == {A, B}
    assert queues(q) == {('s', 1): [(A, ['x']), (B, ['x'])]}
    # A document that is not a source editor becoming active changes nothing.
    gui.OpenDocument(editor.CBrowserDocument(loc('page')))
    assert q._fActiveDocLoc == A
    # The manager found once stays; a new one is not taken.
    guimgr.InstallGuiManager()
    assert q._fGuiMgr is gui


def test_destroy_right_after_queueing_emits_nothing(q):
    seen = []
    q.connect('locations-added', lambda *a: seen.append(a))
    q.connect('locations-removed', lambda *a: seen.append(a))
    q.AddScanPairs([(loc('a'), 'x')], 's')
    idle = q._fSignalEmitIdle
    q.destroy()
    assert not widgetglue.GetMainLoop().IsRegistered(idle)
    widgetglue.pump()
    assert seen == [] and q._fPerLocationInfo == {}


# --- the dump ------------------------------------------------------------------------

def dump(q, limit=None):
    lines = []
    if limit is None:
        q.PrintScanQueues(lines.append)
    else:
        q.PrintScanQueues(write=lines.append, limit=limit)
    return lines


def test_dump(q, capsys):
    assert dump(q) == ['_CScanQueue contents:\n']
    A, B = loc('a'), loc('b')
    q.AddScanPairs([(A, 'a'), (A, 'b'), (B, 'c')], 's', 1)
    q.AddScanPairs([(B, 'd')], 't', 2)
    q._GetSingleQueue('t', 0)
    assert dump(q, 3) == [
        '_CScanQueue contents:\n', ' Scan queue for t; priority=0 count=0\n',
        ' Scan queue for s; priority=1 count=2\n', '  %r\n' % A, '    a\n', '    b\n', '  ...\n',
        ' Scan queue for t; priority=2 count=1\n', '  ...\n']
    assert dump(q, 1)[2:6] == [' Scan queue for s; priority=1 count=2\n', '  %r\n' % A, '    ...\n', '  ...\n']
    assert dump(q, 5)[3:] == ['  %r\n' % A, '    a\n', '    b\n', '  %r\n' % B, '    c\n', '  ...\n',
                              ' Scan queue for t; priority=2 count=1\n', '  ...\n']
    P1, P2 = cloc('p1'), cloc('p2')
    q.AddScanPairs([(P1, 'x'), (P2, 'x')], 's')
    it = item(A, 'a', 's', 1)
    q.StartWaitingForData(it)
    assert dump(q, 2)[-6:] == ['Waiting for 2 remote files to be inspected\n', '  File: %r\n' % P1,
                               '  File: %r\n' % P2, '  ...\n', 'Waiting for remote on 1 scans\n',
                               '  Scan: %r\n' % (it,)]
    q.PrintScanQueues()
    assert capsys.readouterr().out.startswith('_CScanQueue contents:\n')
    with pytest.raises(ZeroDivisionError):
        q.PrintScanQueues(lambda s: 1 / 0)


# --- real code ----------------------------------------------------------------------

def stdlib_pairs(root='/usr/lib/python3.11'):
    """(file, scope name) of every module scope, class and def of the
    standard library, by indentation."""
    pairs = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames if d not in ('site-packages', 'dist-packages', '__pycache__'))
        for fn in sorted(filenames):
            if not fn.endswith('.py'):
                continue
            path = os.path.join(dirpath, fn)
            L = location.CreateFromName(path)
            pairs.append((L, ''))
            stack = []
            try:
                with io.open(path, encoding='utf-8', errors='replace') as f:
                    for line in f:
                        s = line.lstrip()
                        if not (s.startswith('def ') or s.startswith('class ') or s.startswith('async def ')):
                            continue
                        indent = len(line) - len(s)
                        name = s.split('(')[0].split(':')[0].split()[-1]
                        while stack and stack[-1][0] >= indent:
                            stack.pop()
                        stack.append((indent, name))
                        pairs.append((L, '.'.join(n for _, n in stack)))
            except OSError:
                continue
    return pairs


@pytest.mark.skipif(not os.path.isdir('/usr/lib/python3.11'), reason='no standard library at /usr/lib/python3.11')
def test_standard_library_pairs_leave_once_each_in_order(q):
    pairs = stdlib_pairs()
    assert len(pairs) > 10000
    rnd = random.Random(11)
    prio = {p: rnd.choice((0, 1, 2)) for p in pairs}
    locs = sorted({l for l, _ in pairs})
    by_loc = {}
    for p in pairs:
        by_loc.setdefault(p[0], []).append(p)
    for l in locs:
        mine = by_loc[l]
        rnd.shuffle(mine)
        for p in mine:
            q.AddScanPairs([p], 's', prio[p])
    check_bookkeeping(q)
    taken = take_all(q, limit=len(pairs))
    expected = sorted(set((prio[p], p[0], p[1]) for p in pairs))
    assert [(it.priority, it.loc, it.scope_name) for it in taken] == expected
    assert q._fPerLocationInfo == {} and q._fPerScanNameCounts == {} and q.Empty()
    assert sum(q._fCompletedCount.values()) == len(expected)


def test_visible_scans_at_typing_priority_only_come_first(q):
    A, B = loc('a'), loc('b')
    q.AddScanPairs([(A, 'x'), (B, 'x')], 's', 0)
    q.AddScanPairs([(B, 'y')], 's', 1)
    q.AddScanPairs([(B, 'z')], 's', 2)
    q.UpdateForVisibleDocuments(B, [])
    assert queues(q) == {('s', 0): [(B, ['x']), (A, ['x'])], ('s', 1): [(B, ['y', 'z'])]}
    check_bookkeeping(q)


def test_parking_and_release_are_reported(q):
    seen = []
    q.connect('locations-added', lambda qq, locs: seen.append(('+', locs)))
    q.connect('locations-removed', lambda qq, locs: seen.append(('-', locs)))
    dc = q._fLocationDataCache
    L = cloc('a')
    dc.MarkInspected([L])
    q.AddScanPairs([(L, 'x')], 's')
    widgetglue.pump()
    dc.Clear()
    assert q.First().loc is None
    widgetglue.pump()
    dc.MarkInspected([L])
    widgetglue.pump()
    assert seen == [('+', {L}), ('-', {L}), ('+', {L})]


def test_ready_location_with_parked_scans_only(q):
    L = cloc('a')
    q.AddScanPairs([(L, 'a')], 's', 2)
    L.fInspectTime = 1.0  # ready, but its release has not been handled
    q.AddScanPairs([(L, 'b')], 's', 2)  # every scan of L counts as parked at 2: skipped
    q.AddScanPairs([(L, 'c')], 's', 3)
    assert queues(q) == {} and q._fWaitingForInspectByLoc[L] == ({item(L, 'a', 's', 2)}, None)
    q.AddScanPairs([(L, 'a')], 's', 1)  # more urgent: the parked item goes, the scan is queued
    assert queues(q) == {('s', 1): [(L, ['a'])]} and L not in q._fWaitingForInspectByLoc
    check_bookkeeping(q)


def test_popped_check_of_a_location_without_queued_scans_is_dropped(q):
    dc = q._fLocationDataCache
    L = cloc('a')
    dc.MarkInspected([L])
    q.AddScanPairs([(L, 'x')], 's', 2, True)
    q.ScanCompleted(q.First())
    dc.Clear()
    assert q._fWholeFilesToCheck == {L: 2}
    assert q.PopWholeFilesToCheck() == [] and q._fWaitingForInspectByLoc == {} and q.Empty()
