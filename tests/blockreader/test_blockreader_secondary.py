"""The secondary scanners' frame: the shared bundle, the resumable scan of one
scope (item order, dispatch, deadline, retry, re-entry, saving) and the scan
of a whole file (order, completion, resuming, destroy, needs-scan filter)."""

import gc
import subprocess
import sys

import pytest

from tervan import blockfact as bf
from tervan import blockreader as br
from tervan import deducecore as dc
from tervan import deduceframe as df
from tervan import prefs

from secondary_support import DERIVED, Logger, RecordingCache, make_world, clock  # noqa: F401

SS = br.CSingleScopeSecondaryScanner
WS = br.CWholeFileSecondaryScanner
Shared = br._CSharedObjectsForSecondaryScanners
FAR = 1e18


# ---------------------------------------------------------------------------
# The bundle

def test_bundle_takes_the_managers_services_once(make_world):
    w = make_world()
    sh = Shared(w.mgr)
    engine = w.mgr.fDeduceCore
    assert (sh.fAnalysisMgr, sh.fTypingSupport, sh.fLocCache, sh.fScanFunctionCalls, sh.fDerivedScanName) == (
        w.mgr, engine._fTypingGenericSupport, engine._fLocCache, True, DERIVED)
    # One location cache serves the info cache, the engine and its typing support.
    assert sh.fLocCache is w.mgr.fLocCache is w.real.fLocCache is engine._fTypingGenericSupport._fLocCache
    # Later changes of the manager are seen only by a new bundle.
    w.mgr.fPrefMgr[prefs.kAnalyzeFunctionCalls] = 0
    w.mgr.fDerivedScanName = ':x'
    assert (sh.fScanFunctionCalls, sh.fDerivedScanName) == (True, DERIVED)
    assert (Shared().fScanFunctionCalls, Shared(None).fDerivedScanName) == (False, ':x')  # registry's manager
    assert not hasattr(sh, 'fInfoCache') and not hasattr(sh, 'fDeduceCore')
    with pytest.raises(AttributeError):
        sh.fLocCache = None


def test_bundle_errors(make_world):
    w = make_world()

    class Mgr(object):
        pass

    m = Mgr()
    m.fInfoCache = object()
    m.fDeduceCore = w.mgr.fDeduceCore
    with pytest.raises(TypeError):
        Shared(m)
    m.fInfoCache = w.cache
    del m.fDeduceCore
    with pytest.raises(AttributeError):
        Shared(m)
    m.fDeduceCore = object()  # no front object: the engine itself is required
    with pytest.raises(TypeError):
        Shared(m)
    m.fDeduceCore = w.mgr.fDeduceCore
    with pytest.raises(AttributeError):  # no preferences
        Shared(m)


# ---------------------------------------------------------------------------
# Construction and item expansion

def test_construction(make_world):
    w = make_world()
    f = w.File('f.py')
    rec = w.Record(f, 'C.m', {'x': b':n'})
    lg, lines = Logger()
    s = SS(rec, lg)
    assert (s.fLocation, s.fScopeName, s.fScanName, s.fScanState) == (f, 'C|0|.m|0|', DERIVED, br.kReadyToScan)
    assert s.fDerivedInfoDict == {} and s._fScanningWholeFile is False
    assert s._fSharedObjects.fAnalysisMgr is w.mgr
    assert len(lines) == 1 and lines[0].startswith('Scan state changed to ready-to-scan for ')
    sh = Shared(w.mgr)
    s2 = SS(rec, lg, sh, None, 1)
    assert s2._fSharedObjects is sh and s2._fScanningWholeFile is True
    with pytest.raises(AttributeError):
        SS(None, lg)
    with pytest.raises(TypeError):
        SS(object(), lg)
    with pytest.raises(TypeError):
        SS(rec, lg, object())
    with pytest.raises(TypeError):
        SS(rec, 'not a logger')


@pytest.mark.parametrize('items,expanded', [
    ([('n', b'1;2;3')], [('n', b'1'), ('n', b'2'), ('n', b'3')]),
    ([('a', b':Cf(x;y)'), ('b', b"'p;q'"), ('c', b'z')], [('a', b':Cf(x;y)'), ('b', b"'p;q'"), ('c', b'z')]),
    ([('a', b'1;2'), ('b', b'3'), ('c', b'4;[5;6];7')],
     [('a', b'1'), ('a', b'2'), ('b', b'3'), ('c', b'4'), ('c', b'[5;6]'), ('c', b'7')]),
    ([], []),
])
def test_expand_info_pair_list(make_world, items, expanded):
    w = make_world()
    s = SS(w.Record(w.File('f.py'), '', {}), None)
    lst = list(items)
    assert s.ExpandInfoPairList(lst) is None
    assert lst == expanded


def test_expand_info_pair_list_errors(make_world):
    w = make_world()
    s = SS(w.Record(w.File('f.py'), '', {}), None)
    for bad in ((('a', 'str info'),), [('a', 'str info')], [('a',)], [5]):
        with pytest.raises(TypeError):
            s.ExpandInfoPairList(bad)


# ---------------------------------------------------------------------------
# Scan: a scripted scanner records what the loop hands to its operations.

class Scripted(SS):
    """Records the operations the scan loop dispatches to; `answers` gives,
    per name, the flags the item operations return in turn (False after)."""

    def __init__(self, *args, **kw):
        SS.__init__(self, *args, **kw)
        self.calls = []
        self.answers = {}

    def _Answer(self, op, name):
        self.calls.append((op, name))
        seq = self.answers.get(name)
        r = seq.pop(0) if seq else False
        if isinstance(r, Exception):
            raise r
        return r

    def _AddInfoForGlobal(self, name, ctx):
        assert isinstance(ctx, df.CInferContext)
        self.calls.append(('global', name))

    def _AddInfoForNonlocal(self, name, ctx):
        self.calls.append(('nonlocal', name))

    def _ScanCalledName(self, name, called_ibytes, parent_ctx):
        return self._Answer('called', name)

    def _ScanForSetAttr(self, name, set_ibytes, parent_ctx):
        return self._Answer('setattr', name)

    def _ScanSubscriptTarget(self, name, compound_ibytes, parent_ctx):
        return self._Answer('subscript', name)


ITEMS = {
    'g': b':G',
    'o': b':o',
    'f': b':Cf(1);:Cf(2)',
    'a.b': b':n',
    'a(x.y)': b':n',
    'd[0]': b':n',
    'e[]': b':n',
    'h[1]': b':Ch(2)',
    'p': b'x',
}


@pytest.mark.parametrize('calls,expected', [
    (True, [('called', 'h[1]'), ('subscript', 'h[1]'), ('subscript', 'd[0]'), ('setattr', 'a.b'),
            ('called', 'f'), ('called', 'f'), ('nonlocal', 'o'), ('global', 'g')]),
    (False, [('setattr', 'a.b'), ('nonlocal', 'o'), ('global', 'g')]),
])
def test_scan_dispatches_items_in_reverse_order(make_world, calls, expected):
    w = make_world(calls=calls)
    s = Scripted(w.Record(w.File('f.py'), 'f', ITEMS), None)
    states = []
    s.connect('scan-state-changed', lambda sc: states.append(sc.fScanState))
    assert s.Scan(FAR) is br.kFinishedScanning
    assert s.calls == expected
    assert states == [br.kFinishedScanning]
    # A later call saves again without a second state change.
    assert s.Scan(FAR) is br.kFinishedScanning and states == [br.kFinishedScanning]


def test_empty_record_finishes_at_once_and_saves_nothing(make_world):
    w = make_world()
    f = w.File('f.py')
    s = SS(w.Record(f, 'f', {}), None)
    assert s.Scan(FAR) is br.kFinishedScanning
    assert w.cache.fCalls == [('FinishedWithScans', (f, 'f|0|', DERIVED)), ('Trim', ())]


def test_unfinished_item_is_retried_once_first_even_when_last(make_world):
    w = make_world()
    s = Scripted(w.Record(w.File('f.py'), 'f', {'f': b':Cf()', 'h': b':Ch()'}), None)
    s.answers = {'h': [True, True], 'f': [True, False]}
    assert s.Scan(FAR) is br.kTimedOut and s.calls == [('called', 'h')]
    assert s.Scan(FAR) is br.kTimedOut and s.calls[1:] == [('called', 'h')]  # retried, dropped
    assert s.Scan(FAR) is br.kTimedOut and s.calls[2:] == [('called', 'f')]
    assert s.fScanState is br.kReadyToScan
    # `f` was the last item: its retry still comes before the saving.
    assert s.Scan(FAR) is br.kFinishedScanning and s.calls[3:] == [('called', 'f')]


def test_an_exception_loses_its_item(make_world):
    w = make_world()
    lg, lines = Logger()
    s = Scripted(w.Record(w.File('f.py'), 'f', {'f': b':Cf()', 'h': b':Ch()'}), lg)
    s.answers = {'h': [KeyError('boom')]}
    del lines[:]
    with pytest.raises(KeyError):
        s.Scan(FAR)
    assert lines == ['Entering CSingleScopeSecondaryScanner.Scan call\n',
                     'Leaving CSingleScopeSecondaryScanner.Scan call\n']
    assert s._fScanCalled is False
    assert s.Scan(FAR) is br.kFinishedScanning
    assert s.calls == [('called', 'h'), ('called', 'f')]


@pytest.mark.parametrize('plain,state', [(50, br.kFinishedScanning), (51, br.kTimedOut)])
def test_clock_read_after_51_unresolved_items(make_world, clock, plain, state):
    w = make_world()
    s = SS(w.Record(w.File('f.py'), 'f', {'n%d' % i: b'x' for i in range(plain)}), None)
    clock(100.0)
    assert s.Scan(50.0) is state


def test_clock_read_after_each_resolved_item(make_world, clock):
    w = make_world()
    s = Scripted(w.Record(w.File('f.py'), 'f', {'a.x': b':n', 'b.x': b':n', 'c.x': b':n'}), None)
    now = [0.0]
    clock(lambda: now[0])

    def SetAttr(name, set_ibytes, parent_ctx):
        s.calls.append(name)
        if s.calls == ['c.x', 'b.x']:
            now[0] = 10.0
        return False

    s._ScanForSetAttr = SetAttr
    assert s.Scan(5.0) is br.kTimedOut
    assert s.calls == ['c.x', 'b.x']
    now[0] = 0.0
    # The finished item met the deadline: it is handled again, as a final try.
    assert s.Scan(5.0) is br.kFinishedScanning
    assert s.calls == ['c.x', 'b.x', 'b.x', 'a.x']


class ReenteringEngine(dc.CDeduceCore):
    scanner = None
    seen = None

    def NewContext(self, end_time=-1.0, ignore_cache=False):
        if self.scanner is not None:
            self.seen = self.scanner.Scan(FAR)
        return dc.CDeduceCore.NewContext(self, end_time, ignore_cache)


def test_scan_reentered_from_the_engine(make_world):
    w = make_world(engine_class=ReenteringEngine)
    lg, lines = Logger(max_level=1)
    s = SS(w.Record(w.File('f.py'), 'f', {}), lg)
    w.mgr.fDeduceCore.scanner = s
    del lines[:]
    assert s.Scan(FAR) is br.kFinishedScanning
    assert w.mgr.fDeduceCore.seen is br.kTimedOut
    assert lines[0] == 'CSingleScopeSecondaryScanner Scan called recursively\n'
    assert not any('Entering' in x or 'Leaving' in x for x in lines)


def test_new_context_gets_the_end_time_and_flag_1(make_world):
    got = []

    class Engine(dc.CDeduceCore):
        def NewContext(self, *args):
            got.append(args)
            return dc.CDeduceCore.NewContext(self, *args)

    w = make_world(engine_class=Engine)
    SS(w.Record(w.File('f.py'), 'f', {}), None).Scan(123.5)
    assert got == [(123.5, True)]


def test_save_derived_info_dict_stores_only_non_empty_records(make_world):
    w = make_world()
    f, g = w.File('f.py'), w.File('g.py')
    s = SS(w.Record(f, 'f', {}), None)

    def Derived(loc, scope, te=None, inst=None):
        rec = bf.CBlockFact(bf.BlockFactKey(loc, scope, DERIVED, f, 'f|0|'), b'', 1.0, False)
        if te is not None:
            rec.type_equivs = te
        if inst is not None:
            rec.inst_type_equivs = inst
        return rec

    recs = [Derived(f, '', {'x': b':sf|0| :n'}), Derived(g, 'C|0|'), Derived(g, 'D|0|', {}, {}),
            Derived(g, 'C|0|:', None, {'y': b':n'})]
    for r in recs:
        s.fDerivedInfoDict[(r.loc, r.for_scope)] = r
    assert s.Scan(FAR) is br.kFinishedScanning
    assert w.cache.Names() == ['AddBlockFactListForSingleScan', 'FinishedWithScans', 'Trim']
    args = w.cache.fCalls[0][1]
    assert args[:3] == (f, 'f|0|', DERIVED) and args[3] == [recs[0], recs[3]] and args[4] is True
    s.fDerivedInfoDict[1] = 'not a record'
    with pytest.raises(TypeError):
        s._SaveDerivedInfoDict()


def test_scan_guarded_under_optimize():
    # The loop relies on no assertion; under -O an empty record still finishes.
    code = ('import sys; sys.path[:0] = %r\n'
            'from secondary_support import MakeWorld\n'
            'import tempfile, pathlib\n'
            'from tervan import blockreader as br\n'
            'w = MakeWorld(pathlib.Path(tempfile.mkdtemp()))\n'
            'f = w.File("f.py")\n'
            'r = br.CSingleScopeSecondaryScanner(w.Record(f, "f", {}), None).Scan(1e18)\n'
            'print("ok" if r is br.kFinishedScanning else r)\n') % (sys.path,)
    out = subprocess.run([sys.executable, '-O', '-c', code], capture_output=True, text=True, timeout=120)
    assert out.stdout.strip().endswith('ok'), out.stderr


# ---------------------------------------------------------------------------
# Whole file

def _Scanned(w):
    return [c[1][1] for c in w.cache.fCalls if c[0] == 'FinishedWithScans']


def test_whole_file_scans_module_first_then_children_and_marks_done(make_world):
    w = make_world()
    f = w.File('f.py', 'class C:\n    def m(self): pass\ndef f(): pass\n')
    w.Add(f, '', {'C': b':cC|0|', 'f': b':df|0|()', 'x': b':n'})
    w.Add(f, 'C|0|', {'m': b':mC|0|.m|0|(self)'})
    w.Add(f, 'C|0|.m|0|', {})
    w.Add(f, 'f|0|', {})
    mtime = w.real.GetDiskModTimeUsed(f)
    ws = WS(f, DERIVED, None)
    assert (ws.fScopeName, ws.fScanName, ws._fSharedObjects.fDerivedScanName) == ('*', DERIVED, DERIVED)
    assert ws.Scan(FAR) is br.kFinishedScanning and ws.fScanState is br.kFinishedScanning
    assert _Scanned(w) == ['', 'C|0|', 'f|0|', 'C|0|.m|0|']
    assert w.cache.fCalls[-2:] == [('ChangeScansDone', (f, DERIVED, True, mtime)), ('WriteToDatabase', ([f],))]
    entry = w.real._GetPerFile(f, False)
    assert DERIVED in entry.fScansDone and not entry.fScansDoneNeedsToBeWritten


@pytest.mark.parametrize('skip_module,child_mtime,done', [
    (False, 12345.0, False),
    (True, None, False),
])
def test_whole_file_not_marked_done(make_world, skip_module, child_mtime, done):
    w = make_world()
    f = w.File('f.py', 'def f(): pass\n')
    if not skip_module:
        w.Add(f, '', {'f': b':df|0|()'})
        # The info cache keeps one disk time per file: a record of another
        # one is served by the recording cache itself.
        w.cache.fServed[(f, 'f|0|')] = w.Record(f, 'f|0|', {}, mtime=child_mtime)
    ws = WS(f, DERIVED, None)
    assert ws.Scan(FAR) is br.kFinishedScanning
    assert _Scanned(w) == ([] if skip_module else ['', 'f|0|'])
    assert 'ChangeScansDone' not in w.cache.Names() and 'WriteToDatabase' not in w.cache.Names()


def test_whole_file_scan_ends_when_records_define_each_others_scopes(make_world):
    # Corrupt infos: the record of f|0| defines the module scope, which
    # defines f|0|. Each scope is queued again until it has completed more
    # than 20 scans (the old build scanned the two for ever).
    w = make_world()
    f = w.File('f.py', 'def f(): pass\n')
    w.Add(f, '', {'f': b':df|0|()'})
    w.Add(f, 'f|0|', {'up': b':c'})
    ws = WS(f, DERIVED, None)
    states = [ws.Scan(0.0) for _ in range(60)]  # one scope per call: the deadline has passed
    assert br.kFinishedScanning in states
    assert (_Scanned(w).count(''), _Scanned(w).count('f|0|')) == (21, 21)


def _ActiveReader(ws):
    found = [o for o in gc.get_referents(ws) if isinstance(o, SS)]
    return found[0] if found else None


def test_whole_file_resumes_cut_scope_first_and_destroy_destroys_it(make_world, clock):
    w = make_world()
    f = w.File('f.py', 'def f(): pass\n')
    w.Add(f, '', dict({'f': b':df|0|()'}, **{'n%d' % i: b'x' for i in range(200)}))
    w.Add(f, 'f|0|', {})
    clock(100.0)
    ws = WS(f, DERIVED, None)
    assert ws.Scan(50.0) is br.kTimedOut
    reader = _ActiveReader(ws)
    assert reader is not None and reader._fScanningWholeFile is True and reader.fScopeName == ''
    assert ws.Scan(50.0) is br.kTimedOut  # the module scope again (its items cut at 51 each time)
    assert _ActiveReader(ws) is reader
    ws.destroy()
    assert reader.destroyed()


def test_whole_file_continues_after_resumed_scope(make_world, clock):
    w = make_world()
    f = w.File('f.py', 'def f(): pass\n')
    w.Add(f, '', dict({'f': b':df|0|()'}, **{'n%d' % i: b'x' for i in range(55)}))
    w.Add(f, 'f|0|', {})
    now = [100.0]
    clock(lambda: now[0])
    ws = WS(f, DERIVED, None)
    assert ws.Scan(50.0) is br.kTimedOut and _Scanned(w) == []
    now[0] = 0.0
    assert ws.Scan(50.0) is br.kFinishedScanning
    assert _Scanned(w) == ['', 'f|0|'] and _ActiveReader(ws) is None


def test_filter_needs_scan(make_world, capsys):
    w = make_world()
    f, g = w.File('f.py', 'def f(): pass\n'), w.File('g.py')
    w.Add(f, '', {'f': b':df|0|()'})
    w.Add(f, 'f|0|', {})
    w.Add(f, 'k|0|', {})
    ws = WS(f, DERIVED, None)
    others = {(g, 'f|0|', DERIVED), (f, 'f|0|', ':p')}
    assert ws.FilterNeedsScan(others) is others
    # A scope already waiting ('' at the start) leaves the set and is not queued twice.
    left = ws.FilterNeedsScan(others | {(f, '', DERIVED), (f, 'k|0|', DERIVED)})
    assert left == others
    assert ws.Scan(FAR) is br.kFinishedScanning
    assert _Scanned(w) == ['', 'k|0|', 'f|0|']
    with pytest.raises(TypeError):
        ws.FilterNeedsScan([(f, 'x', DERIVED)])
    with pytest.raises(TypeError):
        ws.FilterNeedsScan({(f, 'x')})


def test_filter_refuses_a_scope_after_20_completed_scans(make_world, capsys):
    w = make_world()
    f = w.File('f.py', 'def f(): pass\n')
    w.Add(f, '', {'f': b':df|0|()'})
    w.Add(f, 'f|0|', {})
    ws = WS(f, DERIVED, None)
    assert ws.Scan(FAR) is br.kFinishedScanning  # f|0| completed once
    for _ in range(20):  # the filter queues it while it has completed at most 20 scans
        assert ws.FilterNeedsScan({(f, 'f|0|', DERIVED)}) == set()
        ws.Scan(FAR)
    assert _Scanned(w).count('f|0|') == 21
    assert capsys.readouterr().out == ''
    assert ws.FilterNeedsScan({(f, 'f|0|', DERIVED)}) == set()
    assert capsys.readouterr().out == 'Too many scans in f.py: f|0|\n'
    ws.Scan(FAR)
    assert _Scanned(w).count('f|0|') == 21


def test_scopes_without_record_keep_the_merged_record_cache_trimmed(make_world, capsys):
    # A file rewritten during its derived scan leaves the scan a queue of
    # scopes it no longer has. Each lookup leaves its answer in the merged-
    # record cache, and thousands of them fit in one slice, before the cache's
    # idle trim can run: the scan trims the info cache after each of them as
    # after a scanned scope, so the cache stays within its trim count and
    # never reports itself oversized.
    w = make_world()
    f = w.File('f.py', 'x = 1\n')
    w.Add(f, '', {'x': b':n'})
    merged = w.real._fMergedInfoCache
    gone = {(f, 'K%d|0|' % i, DERIVED) for i in range(2 * merged._fTrimCount + 500)}
    ws = WS(f, DERIVED, None)
    assert ws.FilterNeedsScan(gone) == set()
    assert ws.Scan(FAR) is br.kFinishedScanning
    assert _Scanned(w) == ['']
    assert len(merged._fCache) <= merged._fTrimCount
    assert capsys.readouterr().out.count('trim count items') == 0
    assert 'ChangeScansDone' not in w.cache.Names()  # the file's scan is incomplete


def test_whole_file_python_forms(make_world):
    w = make_world()
    f = w.File('f.py')
    ws = WS(f, DERIVED, None)
    assert ws._CWholeFileSecondaryScanner__ScanOneScope('', FAR) is br.kFinishedScanning  # no record
    with pytest.raises(TypeError):
        ws._CWholeFileSecondaryScanner__ScanOneScope(5, FAR)
    assert ws._destroy_impl() is None
    with pytest.raises(TypeError):
        WS(f, DERIVED)


# ---------------------------------------------------------------------------
# Uninitialised objects and pickling

def test_scanners_without_services_raise_instead_of_crashing(make_world):
    w = make_world()
    rec = w.Record(w.File('f.py'), 'f', {'a.b': b':n'})
    bare = Shared.__new__(Shared)
    s = SS(rec, None, bare)
    for call in (lambda: s.Scan(FAR), s._SaveDerivedInfoDict):
        with pytest.raises(TypeError):
            call()
    with pytest.raises(TypeError):
        SS.__new__(SS).Scan(FAR)
    ws = WS.__new__(WS)
    with pytest.raises(TypeError):
        ws.Scan(FAR)
    with pytest.raises(TypeError):
        ws._CWholeFileSecondaryScanner__ScanOneScope('', FAR)


def test_pickling_keeps_the_fields(make_world):
    import copy
    import pickle
    w = make_world()
    f = w.File('f.py', 'def f(): pass\n')
    w.Add(f, '', {'f': b':df|0|()'})
    sh = Shared(w.mgr)
    c = copy.copy(sh)
    assert (c.fAnalysisMgr, c.fLocCache, c.fScanFunctionCalls, c.fDerivedScanName) == (
        w.mgr, sh.fLocCache, True, DERIVED)
    lg, _ = Logger()
    s = SS(w.real.GetBlockFact(f, ''), lg, sh)
    s.fDerivedInfoDict['k'] = 1
    c = copy.copy(s)
    assert (c.fLocation, c.fScopeName, c.fScanName, c.fDerivedInfoDict, c._fSharedObjects, c._fLog) == (
        f, '', DERIVED, {'k': 1}, sh, lg)
    ws = WS(f, DERIVED, lg)
    c = copy.copy(ws)
    assert (c.fScopeName, c._fSharedObjects) == ('*', ws._fSharedObjects)
    # A restored whole-file scanner scans (its signal declared again).
    states = []
    c.connect('scan-state-changed', lambda sc: states.append(sc.fScanState))
    assert c.Scan(FAR) is br.kFinishedScanning and states == [br.kFinishedScanning]
    # States of the wrong shape or types are refused.
    for bad in ((), (1,) * 7):
        with pytest.raises(TypeError):
            Shared.__new__(Shared).__setstate__(bad)
    with pytest.raises(TypeError):
        SS.__new__(SS).__setstate__((None,) * 13)
    with pytest.raises(TypeError):
        WS.__new__(WS).__setstate__((None,) * 12)
    # Values that pickle: the bytes of a bundle without a manager round-trip.
    plain = pickle.loads(pickle.dumps(Shared.__new__(Shared)))
    assert plain.fAnalysisMgr is None and plain.fScanFunctionCalls is False
