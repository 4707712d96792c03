"""The scan queues of tervan.passplanner: module set-up, the queue model,
adding, taking, completing and removing scans."""

import os
import pickle
import shutil
import subprocess

import pytest

from conftest import run_python
from scanqueue_util import check_bookkeeping, cloc, item, loc, q, queues, take_all  # noqa: F401
from tervan import passplanner as pp


# --- module set-up ------------------------------------------------------------------

def test_module_constants_and_records():
    assert (pp.kTypingModulePriority, pp.kInteractivePriority, pp.kBackgroundPriority) == (0, 1, 2)
    assert all(type(v) is int for v in (pp.kTypingModulePriority, pp.kBackgroundPriority))
    assert not hasattr(pp, 'kMinRescanInterval') and not hasattr(pp, 'kMaxWholeFilesPerCheck')
    assert pp.CScanItem._fields == ('loc', 'scope_name', 'scan_name', 'priority')
    a, b = pp.CScanItem('L', '', 's', 1), pp.CScanItem('L', '', 's', 1)
    assert a == b == ('L', '', 's', 1) and hash(a) == hash(('L', '', 's', 1))
    for name in ('bisect', 'collections', 'sys', 'widgetglue', 'destroyable', 'location', 'singleton',
                 'namefacts', 'recencymap', 'textkit'):
        assert hasattr(pp, name), name


def test_classes_fields_and_subclassing(q):
    with pytest.raises(TypeError):
        type('Sub', (pp._CScanQueue,), {})
    Sub = type('Sub', (pp._CSingleScanQueue,), {})
    s = Sub('scan', 3, 4)
    assert (s.fScanName, s.fPriority, s.fOrder, len(s.fOrderedDict)) == ('scan', 3, 4, 0)
    fields = ['fAnyAsyncInspectLocation', '_fScansToOrder', '_fOrderedQueues', '_fPerLocationInfo',
              '_fPerScanNameCounts', '_fCompletedCount', '_fPendingLocationsAdded', '_fPendingLocationsRemoved',
              '_fSignalEmitIdle', '_fLocationDataCache', '_fWaitingForInspectByLoc', '_fScanItemsWaitingForData',
              '_fActiveDocLoc', '_fVisibleDocLocs', '_fGuiMgr', '_fWholeFilesToCheck']
    for f in fields:
        with pytest.raises(AttributeError):
            setattr(q, f, None)
    for f in ('fScanName', 'fPriority', 'fOrder', 'fOrderedDict'):
        with pytest.raises(AttributeError):
            setattr(s, f, None)
    assert q.fAnyAsyncInspectLocation is False and q._fSignalEmitIdle is None
    assert type(q._fCompletedCount).__name__ == 'defaultdict' and q._fWholeFilesToCheck == {}
    with pytest.raises(TypeError, match='an integer is required'):
        pp._CSingleScanQueue('s', 'x', 0)


def test_reinitialisation_and_failed_import():
    r = run_python(
        "import importlib.util, sys\n"
        "sys.modules['singleton'] = None\n"
        "try:\n"
        "    import tervan.passplanner\n"
        "except ImportError as e:\n"
        "    import traceback\n"
        "    print('failed', 'init tervan.passplanner' in traceback.format_exc())\n"
        "del sys.modules['singleton']\n"
        "import tervan.passplanner as pp\n"
        "print(pp.kBackgroundPriority, pp._CScanQueue.__name__)\n"
        "spec = importlib.util.find_spec('tervan.passplanner')\n"
        "m2 = importlib.util.module_from_spec(spec)\n"
        "try:\n"
        "    spec.loader.exec_module(m2)\n"
        "except RuntimeError as e:\n"
        "    print(e)\n")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        'failed True', '2 _CScanQueue',
        "Module 'passplanner' has already been imported. Re-initialisation is not supported."]


def test_only_the_init_function_is_exported():
    nm = shutil.which('nm')
    if nm is None:
        pytest.skip('nm is not installed')
    out = subprocess.run([nm, '-D', '--defined-only', pp.__file__], capture_output=True, text=True).stdout
    funcs = [line.split()[-1] for line in out.splitlines() if line.split()[-2:-1] == ['T']]
    assert funcs == ['PyInit_passplanner']


# --- single queues and order numbers ---------------------------------------------------

def test_single_queues_sorted_by_priority_order_and_name(q):
    q.SetScansToOrder({'A': 1, 'B': 2})
    b1 = q._GetSingleQueue('B', 1)
    a1 = q._GetSingleQueue('A', 1)
    a0 = q._GetSingleQueue('A', 0)
    assert [(x.fPriority, x.fOrder) for x in q._fOrderedQueues] == [(0, 1), (1, 1), (1, 2)]
    assert q._GetSingleQueue('A', 1) is a1 and q._fOrderedQueues == [a0, a1, b1]
    # Orders set later apply to new queues only.
    q.SetScansToOrder({'A': 5, 'B': 0})
    assert q._GetSingleQueue('A', 1) is not a1
    assert [(x.fScanName, x.fPriority, x.fOrder) for x in q._fOrderedQueues] == [
        ('A', 0, 1), ('A', 1, 1), ('B', 1, 2), ('A', 1, 5)]


def test_shared_order_numbers_keep_scan_names_apart(q, capsys):
    q.SetScansToOrder({})
    L = loc('a')
    q.AddScanPairs([(L, '')], 'P')
    q.AddScanPairs([(L, '')], 'D')
    assert [(x.fScanName, x.fOrder) for x in q._fOrderedQueues] == [('D', 0), ('P', 0)]
    assert take_all(q) == [item(L, '', 'D', 2), item(L, '', 'P', 2)]
    assert q.First() == item(None, None, None, None)
    assert 'Scan without order: P\n' in capsys.readouterr().out


def test_scan_without_order_message_depends_on_assertions():
    code = ("from scanqueue_util import *\n"
            "import singleton\n"
            "q = pp._CScanQueue(locationdata.CLocationDataCache())\n"
            "q._GetSingleQueue('P', 2)\n"
            "q._GetSingleQueue(b'B', 1)\n"
            "q.SetScansToOrder(None)\n"
            "try:\n"
            "    q._GetSingleQueue('P', 2)\n"
            "except Exception as e:\n"
            "    print(type(e).__name__, e)\n")
    env_code = "import sys; sys.path.insert(0, %r)\n" % os.path.dirname(__file__) + code
    r = run_python(env_code)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ['Scan without order: P', 'Scan without order: B',
                                     "TypeError argument of type 'NoneType' is not iterable"]
    r = run_python(env_code, optimize=True)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["AttributeError 'NoneType' object has no attribute 'get'"]


def test_set_scans_to_order_needs_a_dict(q):
    with pytest.raises(TypeError, match='^Expected dict, got list$'):
        q.SetScansToOrder([])
    d = {'x': 3}
    q.SetScansToOrder(d)
    d['y'] = 4  # the dict itself is kept
    assert q._GetSingleQueue('y', 2).fOrder == 4
    with pytest.raises(TypeError):
        q.SetScansToOrder({'z': 'first'}) or q._GetSingleQueue('z', 2)
    assert [x.fScanName for x in q._fOrderedQueues] == ['y']


def test_per_location_map_counts(q):
    L1, L2 = loc('a'), loc('b')
    q.SetScansToOrder({'S': 0, 'T': 0})
    q.AddScanPairs([(L1, 'a'), (L1, 'b'), (L2, 'a')], 'S')
    q.AddScanPairs([(L1, 'a')], 'T', 1)
    assert q._fPerScanNameCounts == {'S': (3, 2), 'T': (1, 1)}
    assert dict(q._fPerLocationInfo[L1][0]) == {'S': 2, 'T': 1}
    assert q._fPerLocationInfo[L2][1] == {('a', 'S'): 2}
    assert q._fPendingLocationsAdded == {L1, L2}
    check_bookkeeping(q)
    with pytest.raises(AssertionError):
        q._AddScanToPerLocationMap(L1, 'a', 'S', 2)


# --- adding -----------------------------------------------------------------------------

def test_scope_lists_sorted_and_moved_to_more_urgent_priorities(q):
    L = loc('a')
    q.AddScanPairs([(L, 'c'), (L, 'a'), (L, ''), (L, 'd'), (L, 'b')], 's')
    assert queues(q) == {('s', 2): [(L, ['', 'a', 'b', 'c', 'd'])]}
    q.AddScanPairs([(L, 'a')], 's', 1)
    assert queues(q) == {('s', 1): [(L, ['a'])], ('s', 2): [(L, ['', 'b', 'c', 'd'])]}
    assert q._FindScanPriority(L, 'a', 's') == 1 and q._FindScanPriority(L, 'a', 't') is None
    # Less or equally urgent adds change nothing.
    q.AddScanPairs([(L, 'a')], 's', 2)
    q.AddScanPairs([(L, 'a'), (L, 'b')], 's', 2, True)
    assert queues(q)[('s', 1)] == [(L, ['a'])] and q._fWholeFilesToCheck == {}
    check_bookkeeping(q)


def test_adding_refuses_bad_pairs(q):
    import collections
    P = collections.namedtuple('P', 'loc scope')
    L = loc('a')
    cases = [
        ([P(L, 'x')], TypeError, '^Expected tuple, got P$'),
        ([None], TypeError, "^'NoneType' object is not iterable$"),
        ([(L, 'x', 's')], ValueError, r'^too many values to unpack \(expected 2\)$'),
        ([(L,)], ValueError, '^need more than 1 value to unpack$'),
        ([()], ValueError, '^need more than 0 values to unpack$'),
        (None, TypeError, "not iterable"),
    ]
    for pairs, exc, msg in cases:
        with pytest.raises(exc, match=msg):
            q.AddScanPairs(pairs, 's')
    # Ready pairs before the bad one are not queued: queueing happens after the loop.
    with pytest.raises(TypeError):
        q.AddScanPairs([(L, 'ok'), P(L, 'x')], 's')
    assert queues(q) == {} and q._fOrderedQueues == []
    with pytest.raises(TypeError, match='an integer is required'):
        q.AddScanPairs([(L, 'x')], 's', 'high')
    with pytest.raises(ValueError, match='^need more than 2 values to unpack$'):
        q.RemoveScanTriple((L, 'a'))
    with pytest.raises(ValueError, match=r'too many values to unpack \(expected 2\)'):
        q._AddReadyScanPairs([[L, 'a', 'b']], 's', 2, False)


def test_empty_add_and_default_priority(q):
    q.AddScanPairs([], 's')
    assert q._fOrderedQueues == []
    q.AddScanPairs(iter([(loc('a'), 'x')]), 's', None)
    assert list(queues(q)) == [('s', 2)]


@pytest.mark.parametrize('queued, add, expect', [
    # "*" at 1 covers a scope added at 1 or 2; a scope added at 0 is queued there too.
    ([('*', 1)], ('a', 1), {('s', 1): ['*']}),
    ([('*', 1)], ('a', 2), {('s', 1): ['*']}),
    ([('*', 1)], ('a', 0), {('s', 0): ['a'], ('s', 1): ['*']}),
    # "*" at 2 does not stop a scope at 1.
    ([('*', 2)], ('a', 1), {('s', 1): ['a'], ('s', 2): ['*']}),
    # "*" replaces the scopes of the same queue only.
    ([('', 2), ('a', 2), ('b', 2)], ('*', 2), {('s', 2): ['*']}),
    ([('a', 1), ('b', 2)], ('*', 2), {('s', 1): ['a'], ('s', 2): ['*']}),
    # sorted insertion
    ([('a', 2), ('c', 2)], ('b', 2), {('s', 2): ['a', 'b', 'c']}),
    ([('a', 2), ('c', 2)], ('d', 2), {('s', 2): ['a', 'c', 'd']}),
    ([('a', 2), ('c', 2)], ('', 2), {('s', 2): ['', 'a', 'c']}),
])
def test_whole_file_and_scope_table(q, queued, add, expect):
    L = loc('a')
    for scope, prio in queued:
        q.AddScanPairs([(L, scope)], 's', prio)
    q.AddScanPairs([(L, add[0])], 's', add[1])
    assert {k: v[0][1] for k, v in queues(q).items()} == expect
    check_bookkeeping(q)


def test_whole_file_replacing_all_scopes_reports_nothing(q):
    from screenkit import widgetglue
    L = loc('a')
    q.AddScanPairs([(L, ''), (L, 'a')], 's')
    widgetglue.pump()
    seen = []
    q.connect('locations-added', lambda *a: seen.append(a))
    q.connect('locations-removed', lambda *a: seen.append(a))
    q.AddScanPairs([(L, '*')], 's')
    assert q.GetPendingDictForLoc(L) == {('*', 's'): 2}
    widgetglue.pump()
    assert seen == []


def test_visible_locations_go_to_the_head(q):
    A, B, C, D = loc('a'), loc('b'), loc('c'), loc('d')
    q.AddScanPairs([(C, 'x')], 's')
    q.UpdateForVisibleDocuments(A, [B])
    q.AddScanPairs([(A, 'x'), (B, 'x'), (D, 'x')], 's')
    assert [l for l, _ in queues(q)[('s', 2)]] == [B, A, C, D]
    # A new scope of a visible location moves it to the head; a skipped add does not.
    q.AddScanPairs([(A, 'y')], 's')
    assert [l for l, _ in queues(q)[('s', 2)]] == [A, B, C, D]
    q.AddScanPairs([(B, 'x')], 's')
    assert [l for l, _ in queues(q)[('s', 2)]] == [A, B, C, D]


def test_whole_file_checks(q):
    A, B = loc('a'), loc('b')
    q.AddScanPairs([(A, 'x'), (B, '*')], 's', 2, True)
    q.AddScanPairs([(A, 'y')], 's', 1, True)
    assert list(q._fWholeFilesToCheck.items()) == [(A, 1), (B, 2)]
    q.AddScanPairs([(B, 'z')], 's', 2, True)  # covered by "*": skipped, nothing stored
    assert list(q._fWholeFilesToCheck.items()) == [(A, 1), (B, 2)]


def test_pop_whole_files_to_check_batches(q):
    # A batch takes entries while it holds no more than max_files: 26 by default.
    from scanqueue_util import loc as mk
    locs = [mk('f%02d' % i) for i in range(30)]
    q.AddScanPairs([(l, '*') for l in locs], 's', 2, True)
    first = q.PopWholeFilesToCheck()
    assert first == [(l, 2) for l in reversed(locs[4:])]
    assert q.PopWholeFilesToCheck() == [(l, 2) for l in reversed(locs[:4])]
    assert q.PopWholeFilesToCheck() is None
    q.AddScanPairs([(mk('x'), 'a'), (mk('y'), 'a')], 's', 2, True)
    assert len(q.PopWholeFilesToCheck(0)) == 1 and q.PopWholeFilesToCheck(-1) == []


# --- taking, completing, removing ------------------------------------------------------------

def test_first_order_and_repeat(q):
    A, B = loc('a'), loc('b')
    q.AddScanPairs([(B, 'A.f'), (B, '')], 's', 2)
    q.AddScanPairs([(A, 'z'), (A, 'y')], 's', 1)
    q.AddScanPairs([(B, '*')], 't', 1)
    first = q.First()
    assert first == item(A, 'y', 's', 1) and q.First() == first
    assert take_all(q) == [item(A, 'y', 's', 1), item(A, 'z', 's', 1), item(B, '*', 't', 1),
                           item(B, '', 's', 2), item(B, 'A.f', 's', 2)]
    assert q.Empty() and q.Empty(False) and q._fPerScanNameCounts == {}
    assert q._FirstOrNone() == item(None, None, None, None)


def test_completion_counts(q):
    L = loc('a')
    q.ScanCompleted(item(L, 'A', 's', 1))
    q.ScanCompleted(item(L, 'A', 's', 1))
    q.ScanCompleted(item(L, '*', 's', 2))
    for it, n in [(item(L, 'A', 's', 0), 3), (item(L, 'A', 's', None), 3), (item(L, '*', 's', 2), 1),
                  (item(L, 'B', 's', 1), 1), (item(L, 'A', 't', 1), 0)]:
        assert q.GetScanCount(it) == n, it
    assert q._fPerLocationInfo == {} and q._fOrderedQueues == []

    class Bare:  # any object with the four attributes
        loc, scope_name, scan_name, priority = L, 'A', 's', 5
    assert q.GetScanCount(Bare()) == 3
    with pytest.raises(AttributeError):
        q.ScanCompleted(object())


def test_remove_scan_triple(q):
    from screenkit import widgetglue
    L = loc('a')
    q.AddScanPairs([(L, 'a'), (L, 'b')], 's', 1)
    widgetglue.pump()
    removed = []
    q.connect('locations-removed', lambda qq, locs: removed.append(locs))
    assert q.RemoveScanTriple((L, 'a', 's'), 2) is False
    assert q.RemoveScanTriple([L, 'a', 's']) is True
    assert q.RemoveScanTriple((L, 'a', 's')) is False
    assert queues(q) == {('s', 1): [(L, ['b'])]}
    assert q.RemoveScanTriple((L, 'b', 's'), 1) is True
    assert queues(q) == {} and q._fPerLocationInfo == {} and q._fPerScanNameCounts == {}
    assert len(q._fOrderedQueues) == 1  # an empty single queue stays
    widgetglue.pump()
    assert removed == [{L}]
    with pytest.raises(TypeError):
        q.RemoveScanTriple(None)


def test_remove_all_for_locations(q):
    A, B = loc('a'), loc('b')
    q.AddScanPairs([(A, 'x'), (A, 'y'), (B, 'x')], 's')
    q.AddScanPairs([(A, 'x')], 't')
    q.RemoveAllForLocations([A], {'s'})
    assert q.GetPendingDictForLoc(A) == {('x', 't'): 2}
    q.RemoveAllForLocations([A, B])
    assert q.Empty() and queues(q) == {}
    q.RemoveAllForLocations([])
    with pytest.raises(TypeError):
        q.RemoveAllForLocations(None)
    check_bookkeeping(q)


def test_clear(q):
    from screenkit import widgetglue
    A = loc('a')
    q.AddScanPairs([(A, 'x')], 's', 1, True)
    q.ScanCompleted(item(A, 'y', 's', 1))
    q.StartWaitingForData(item(A, 'x', 's', 1))
    q.AddScanPairs([(loc('b'), 'x')], 's')
    old_queues = list(q._fOrderedQueues)
    q.Clear()
    assert all(sq.destroyed() for sq in old_queues) and q._fOrderedQueues == []
    assert q.Empty(False) and not q.Empty() and q.GetScanCount(item(A, 'y', 's', 1)) == 0
    assert q._fWholeFilesToCheck == {} and q._fScansToOrder == {'s': 0, 't': 0, 'P': 0, 'D': 1}
    seen = []
    q.connect('locations-added', lambda qq, locs: seen.append(('+', locs)))
    q.connect('locations-removed', lambda qq, locs: seen.append(('-', locs)))
    widgetglue.pump()
    assert seen == [('+', {A, loc('b')}), ('-', {A, loc('b')})]  # in and out within one batch
    q.FinishedWaitingForData(item(A, 'x', 's', 1))
    assert q.First() == item(A, 'x', 's', 1)


def test_pickling_both_classes():
    from scanqueue_util import PlainDataCache, new_queue
    q = new_queue(PlainDataCache())
    L = loc('a')
    q.AddScanPairs([(L, 'x'), (L, '*')], 's', 1, True)
    q2 = pickle.loads(pickle.dumps(q))
    assert type(q2) is pp._CScanQueue and queues(q2) == queues(q)
    assert q2._fWholeFilesToCheck == {L: 1} and q2.First() == item(L, '*', 's', 1)
    sq = pickle.loads(pickle.dumps(q._fOrderedQueues[0]))
    assert (sq.fScanName, sq.fPriority, sq.fOrder) == ('s', 1, 0)
    with pytest.raises(ValueError):
        pp._Restore_CScanQueue(pp._CScanQueue, (1, 2))


def test_uninitialised_and_damaged_queues_raise():
    bare = pp._CScanQueue.__new__(pp._CScanQueue)
    for call in (bare.First, bare.Clear, bare.Empty, lambda: bare.AddScanPairs([], 's'),
                 lambda: bare.PrintScanQueues(lambda s: None)):
        with pytest.raises(RuntimeError, match='not initialised'):
            call()
    sq = pp._CSingleScanQueue.__new__(pp._CSingleScanQueue)
    assert sq.fOrderedDict is None

    from scanqueue_util import new_queue
    q = new_queue()
    q._fOrderedQueues.append(sq)
    with pytest.raises(AttributeError):
        q.First()
    q._fOrderedQueues[:] = [5]
    with pytest.raises(TypeError, match='Expected _CSingleScanQueue, got int'):
        q.First()
    q._fOrderedQueues.clear()
    L = loc('a')
    q._fPerLocationInfo[L] = 'junk'
    with pytest.raises(TypeError, match='invalid per-location entry'):
        q.AddScanPairs([(L, 'x')], 's')
    q._fPerLocationInfo.clear()
    q.AddScanPairs([(L, 'x')], 's')
    assert q.First() == item(L, 'x', 's', 2)
    q.destroy()


def test_first_never_loops_on_damaged_bookkeeping_under_O():
    code = ("import sys; sys.path.insert(0, %r)\n" % os.path.dirname(__file__) +
            "from scanqueue_util import *\n"
            "q = pp._CScanQueue(locationdata.CLocationDataCache())\n"
            "L = cloc('a')\n"
            "q.AddScanPairs([(loc('x'), '')], 's')\n"
            "L.fInspectTime = 1\n"
            "q.AddScanPairs([(L, 'a')], 's', 1)\n"
            "L.fInspectTime = 0\n"
            "q._fPerLocationInfo.clear()\n"
            "for f in (q._FirstOrNone, q.First):\n"
            "    try:\n"
            "        print(f())\n"
            "    except Exception as e:\n"
            "        print(type(e).__name__)\n")
    r = run_python(code, optimize=True)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ['None', 'RuntimeError']
    r = run_python(code)
    assert r.stdout.splitlines()[-2:] == ['AssertionError', 'AssertionError']


def test_keys_that_change_the_queue_while_hashed_never_crash(monkeypatch):
    # Locations whose hashing empties the queue, replaces its field objects
    # and runs the signal idle call: every operation ends normally or with an
    # exception, never with freed memory.
    code = ("import sys, gc; sys.path.insert(0, %r)\n" % os.path.dirname(__file__) +
            "from scanqueue_util import *\n"
            "q = pp._CScanQueue(locationdata.CLocationDataCache())\n"
            "busy = [False]\n"
            "class Evil(object):\n"
            "    def __init__(self, n): self.n = n\n"
            "    def __hash__(self):\n"
            "        if not busy[0]:\n"
            "            busy[0] = True\n"
            "            try:\n"
            "                q._SignalEmitIdle()\n"
            "                q.UpdateForVisibleDocuments(Evil(self.n + 1000), [])\n"
            "                q.SetScansToOrder({'s': self.n})\n"
            "                if self.n % 3 == 0: q.Clear()\n"
            "                if self.n == 4: gc.collect()\n"
            "            finally:\n"
            "                busy[0] = False\n"
            "        return 1\n"
            "    def __eq__(self, other): return isinstance(other, Evil) and other.n == self.n\n"
            "    def __lt__(self, other): return self.n < other.n\n"
            "    def __repr__(self): return 'Evil(%d)' % self.n\n"
            "ops = 0\n"
            "for round in range(30):\n"
            "    L = [Evil(i) for i in range(round % 5 + 1)]\n"
            "    calls = [lambda: q.AddScanPairs([(l, 'a') for l in L] + [(L[0], '*')], 's', round % 3, True),\n"
            "             lambda: q.ScanCompleted(q.First()),\n"
            "             lambda: q.UpdateForVisibleDocuments(L[-1], L),\n"
            "             lambda: q.RemoveAllForLocations(L[:2]),\n"
            "             lambda: q.StartWaitingForData(pp.CScanItem(L[0], 'a', 's', 2)),\n"
            "             lambda: q.FinishedWaitingForData(pp.CScanItem(L[0], 'a', 's', 2)),\n"
            "             lambda: q.PopWholeFilesToCheck(),\n"
            "             lambda: q.PrintScanQueues(lambda s: None, 5)]\n"
            "    for c in calls:\n"
            "        try:\n"
            "            c()\n"
            "        except Exception:\n"
            "            pass\n"
            "        ops += 1\n"
            "q.destroy()\n"
            "print('done', ops)\n")
    monkeypatch.setenv('PYTHONMALLOC', 'debug')  # freed memory is overwritten
    r = run_python(code)
    assert r.returncode == 0, r.stderr[-3000:]
    assert r.stdout.split()[-2:] == ['done', '240']


def test_consistency_checks_follow_the_assertion_mode():
    code = ("import sys; sys.path.insert(0, %r)\n" % os.path.dirname(__file__) +
            "from scanqueue_util import *\n"
            "q = pp._CScanQueue(locationdata.CLocationDataCache())\n"
            "q.SetScansToOrder({'s': 0, 't': 0})\n"
            "L, P = loc('a'), cloc('p')\n"
            "def show(f):\n"
            "    try:\n"
            "        print(repr(f()))\n"
            "    except AssertionError as e:\n"
            "        print('AssertionError', e)\n"
            "q.AddScanPairs([(L, 'x')], 's')\n"
            "show(lambda: q._AddScanToPerLocationMap(L, 'x', 's', 2))\n"
            "q._SetWholeFileCheckWaitingForInspect(P, None)\n"
            "show(lambda: q._FindScanPriority(P, 'x', 's'))\n"
            "show(lambda: q._MoveScansBetweenQueues(L, None, q._GetSingleQueue('s', 2), q._GetSingleQueue('t', 1)))\n"
            "q._fPerScanNameCounts.clear()\n"
            "show(lambda: q._RemoveScanFromPerLocationMap(L, 'x', 's', 2))\n")
    r = run_python(code)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ['AssertionError ', 'AssertionError should not be reached',
                                     'AssertionError ', 'AssertionError ']
    r = run_python(code, optimize=True)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ['None', 'None', 'None', 'True']


def test_done_when_inspection_example(q):
    L = cloc('L')
    q.AddScanPairs([(L, 'a'), (L, 'b')], 's', 2, True)
    assert not q.LocationInQueue(L) and q.GetWaitingCount() == 1
    q._fLocationDataCache.emit('now-tree-branch-ready', q._fLocationDataCache, {L})
    assert queues(q) == {('s', 2): [(L, ['a', 'b'])]} and q._fWholeFilesToCheck == {L: 2}


def test_native_method_table_slots(q):
    import ctypes
    get_ptr = ctypes.pythonapi.PyCapsule_GetPointer
    get_ptr.restype, get_ptr.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    P = ctypes.c_void_p

    def slot(cls, i):
        return P.from_address(get_ptr(vars(cls)['__tv_vtable__'], None) + i * ctypes.sizeof(P)).value

    def fn(cls, i, restype, *argtypes):
        return ctypes.PYFUNCTYPE(restype, ctypes.py_object, *argtypes)(slot(cls, i))

    from vornbase import destroyable
    for i in range(3):
        assert slot(pp._CScanQueue, i) == slot(destroyable.CDestroyable, i) == slot(pp._CSingleScanQueue, i)
    L = loc('a')
    add = fn(pp._CScanQueue, 19, ctypes.py_object, ctypes.py_object, ctypes.py_object, ctypes.c_int, P)
    add(q, [(L, 'x')], 's', 0, None)
    empty = fn(pp._CScanQueue, 8, ctypes.c_int, ctypes.c_int, P)
    first = fn(pp._CScanQueue, 25, ctypes.py_object, ctypes.c_int)
    waiting = fn(pp._CScanQueue, 13, ctypes.c_ssize_t, ctypes.c_int)
    ready = fn(pp._CScanQueue, 38, ctypes.c_int, ctypes.py_object, ctypes.c_int)
    single = fn(pp._CScanQueue, 18, ctypes.py_object, ctypes.py_object, ctypes.c_ssize_t, ctypes.c_int)
    clear = fn(pp._CScanQueue, 30, ctypes.py_object, ctypes.c_int)
    assert empty(q, 0, None) == 0 and waiting(q, 0) == 0 and ready(q, L, 0) == 1
    assert first(q, 0) == item(L, 'x', 's', 2)
    assert single(q, 's', 2, 0) is q._fOrderedQueues[0]
    clear(q, 0)
    assert empty(q, 0, None) == 1
