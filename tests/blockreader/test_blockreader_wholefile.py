"""The whole-file primary scanner: content, change handling, classes of
methods, the scan of every scope of a file and its records."""

import ast
import gc
import os
import re
import symtable

import pytest

import singleton
import tervan.blockfact as bf
import tervan.blockreader as br
from screenkit import widgetglue
from tervan import factbase, spanstore
from vornbase import analysis, location
from vornutils import savable

from conftest import fake_interpreter
from scan_host_code import kScanHostPrelude

P = '_CWholeFilePrimaryScanner__'


@pytest.fixture
def host(tmp_path, monkeypatch):
    reg = singleton.GetSingletons()
    monkeypatch.setattr(reg, 'fSavableMgr', savable.CSavableManager(1000))
    monkeypatch.setattr(reg, 'fCacheMgr', savable.CCacheManager())
    mgr = analysis.CAnalysisManager()
    monkeypatch.setattr(reg, 'fAnalysisMgr', mgr)
    mgr.fFactBase = factbase.CFactBase(str(tmp_path / 'facts.db'), poll_interval_ms=0)
    mgr.fPrimaryScanName = ':p'
    ic = bf.CInfoCacheImpl(mgr, None)
    mgr.fInfoCache = ic
    ic.SetScanNames([':p', ':s'])
    yield mgr
    if not ic.destroyed():
        ic.destroy()
    mgr.DestroyBlockTextStore()
    mgr.fFactBase.destroy()
    widgetglue.clear()


def write(tmp_path, text, name='mod.py'):
    p = tmp_path / name
    p.write_text(text)
    return location.CreateFromName(str(p))


@pytest.fixture
def L(tmp_path):
    return write(tmp_path, 'class C:\n    def m(self):\n        pass\n')


def per_file_of(s):
    return [o for o in gc.get_referents(s) if isinstance(o, br._CPerFileInfo)][0]


def referents_of(s, cls):
    return [o for o in gc.get_referents(s) if isinstance(o, cls)]


def states_of(s):
    seen = []
    s.connect('scan-state-changed', lambda sc: seen.append(sc.fScanState))
    return seen


# ---------------------------------------------------------------------------
# Construction and destroy

def test_construction(host, L):
    incomplete = set()
    s = br.CWholeFilePrimaryScanner(L, ':p', incomplete)
    assert (s.fLocation, s.fScopeName, s.fScanName, s.fScanState) == (L, '*', ':p', br.kReadyToScan)
    assert s._fAllScopeNames == set() and s._fAllScopeNames is s._fAllScopeNames
    with pytest.raises(AttributeError):
        s._fAllScopeNames = set()
    pf = per_file_of(s)
    assert pf.fIncompleteScopeSet is incomplete
    assert s.GetMatchedDiskMTime() is None
    assert per_file_of(br.CWholeFilePrimaryScanner(L, ':p')).fIncompleteScopeSet == set()
    for bad in (['x'], frozenset()):
        with pytest.raises(TypeError):
            br.CWholeFilePrimaryScanner(L, ':p', bad)
    with pytest.raises(TypeError):
        br.CWholeFilePrimaryScanner(L)


def test_destroy_disposes_of_per_file_data_and_private_cache(host, L):
    s = br.CWholeFilePrimaryScanner(L, ':p')
    pf = per_file_of(s)
    assert getattr(s, P + 'PrepareLogicalList')(1e18) is br.kReadyToScan
    cache = referents_of(s, spanstore.CStmtSpanCache)[0]
    s.destroy()
    assert pf.destroyed() and cache.destroyed()


# ---------------------------------------------------------------------------
# The span cache and the content

def test_private_cache_without_live_analysis(host, L):
    s = br.CWholeFilePrimaryScanner(L, ':p')
    cache = getattr(s, P + 'GetLogicalCache')()
    assert isinstance(cache, spanstore.CStmtSpanCache) and cache.fLocation is L
    assert s.fScanState is br.kReadyToScan

    # An ethereal analysis counts as none: no "etherealized" connection.
    ana = singleton.GetSingletons().fCacheMgr.GetAnalysis(L, True)
    ana.fEthereal = True
    s = br.CWholeFilePrimaryScanner(L, ':p')
    assert getattr(s, P + 'GetLogicalCache')() is not ana.fLogicalCache
    ana.emit('etherealized', ana)
    assert s.fScanState is br.kReadyToScan


def test_live_analysis_cache_and_etherealized(host, L):
    ana = singleton.GetSingletons().fCacheMgr.GetAnalysis(L, True)
    s = br.CWholeFilePrimaryScanner(L, ':p')
    seen = states_of(s)
    assert getattr(s, P + 'GetLogicalCache')() is ana.fLogicalCache
    ana.Etherealize()
    assert s.fScanState is br.kScanAbandoned and seen == [br.kScanAbandoned]
    assert s.Scan(1e18) is br.kScanAbandoned and seen == [br.kScanAbandoned]
    # A destroyed scanner hears no more of the analysis.
    ana2 = singleton.GetSingletons().fCacheMgr.GetAnalysis(L, True)
    s2 = br.CWholeFilePrimaryScanner(L, ':p')
    getattr(s2, P + 'GetLogicalCache')()
    s2.destroy()
    ana2.Etherealize()
    assert s2.fScanState is br.kReadyToScan


class CountingScanner(br.CWholeFilePrimaryScanner):
    def __init__(self, *args):
        br.CWholeFilePrimaryScanner.__init__(self, *args)
        self.caches = 0

    def _CWholeFilePrimaryScanner__GetLogicalCache(self):
        self.caches += 1
        return br.CWholeFilePrimaryScanner._CWholeFilePrimaryScanner__GetLogicalCache(self)


def test_prepare_times_out_after_obtaining_the_cache(host, L):
    s = CountingScanner(L, ':p')
    prepare = getattr(s, P + 'PrepareLogicalList')
    assert prepare(0.0) is br.kTimedOut and s.caches == 1 and s.GetMatchedDiskMTime() is None
    # Requesting the content is the next step; the end time then stops it.
    assert prepare(0.0) is br.kTimedOut and s.caches == 1
    assert s.GetMatchedDiskMTime() == os.stat(L.fPathname).st_mtime
    assert prepare(0.0) is br.kReadyToScan and s.caches == 1


def test_waiting_for_content(tmp_path, host):
    singleton.GetSingletons().fCacheMgr.fDeferredAnalyses = True
    loc = write(tmp_path, 'x = 1\n')
    ana = singleton.GetSingletons().fCacheMgr.GetAnalysis(loc, True)
    s = CountingScanner(loc, ':p')
    seen = states_of(s)
    asked = []
    orig = ana.UpdateFromCache
    ana.UpdateFromCache = lambda: asked.append(1) or orig()
    assert s.Scan(1e18) is br.kWaitingForData and s.fScanState is br.kWaitingForData
    assert s.Scan(1e18) is br.kWaitingForData and asked == [1]
    widgetglue.pump()
    assert s.fScanState is br.kReadyToScan and seen == [br.kWaitingForData, br.kReadyToScan]
    assert s.GetMatchedDiskMTime() == os.stat(loc.fPathname).st_mtime
    assert getattr(s, P + 'PrepareLogicalList')(1e18) is br.kReadyToScan and asked == [1]
    assert s.Scan(1e18) is br.kFinishedScanning and asked == [1] and s.caches == 1
    assert s._fAllScopeNames == {''}


@pytest.mark.parametrize('live', [False, True], ids=['private cache', 'live analysis'])
@pytest.mark.parametrize('exc', [OSError, MemoryError])
def test_content_request_that_raised_is_made_again(host, tmp_path, monkeypatch, live, exc):
    """A file that cannot be read for a moment: the request raises out of
    Scan, and the next Scan asks for the content again and scans the file,
    instead of scanning spans that were never read."""
    loc = write(tmp_path, 'class C:\n    def m(self):\n        self.v = 1\n')
    if live:
        singleton.GetSingletons().fCacheMgr.GetAnalysis(loc, True)
    fails = [exc('cannot read the file now')]
    plain = spanstore.CStmtSpanCache._DiskState

    def flaky(cache):
        if fails:
            raise fails.pop()
        return plain(cache)
    monkeypatch.setattr(spanstore.CStmtSpanCache, '_DiskState', flaky)
    s = br.CWholeFilePrimaryScanner(loc, ':p')
    with pytest.raises(exc):
        s.Scan(1e18)
    assert s.GetMatchedDiskMTime() is None
    assert s.Scan(1e18) is br.kFinishedScanning
    mtime = os.stat(loc.fPathname).st_mtime
    assert s.GetMatchedDiskMTime() == mtime and s._fAllScopeNames == {'', 'C|0|', 'C|0|.m|0|', 'C|0|:'}
    ic = singleton.GetSingletons().fAnalysisMgr.fInfoCache
    assert ic._GetPerFile(loc, False).IsPrimaryScanDone()
    assert set(singleton.GetSingletons().fAnalysisMgr.fFactBase.ReadScopeNames(loc, ':p', mtime)) == \
        s._fAllScopeNames


class Delta:
    def __init__(self, added=(), removed=()):
        self.added = list(added)
        self.removed = list(removed)


class FakeCache:
    def __init__(self, mtime):
        self.fMatchedDiskMTime = mtime


@pytest.mark.parametrize('first,later,delta,abandoned', [
    (None, 5.0, Delta(), False),          # the first match never abandons
    (None, 5.0, Delta(['a'], ['b']), False),
    (5.0, 5.0, Delta(), False),           # same time, nothing added or removed
    (5.0, 6.0, Delta(), True),
    (5.0, 5.0, Delta(['a']), True),
    (5.0, 5.0, Delta(removed=['b']), True),
    (5.0, -1.0, Delta(), True),
])
def test_cache_modified(host, L, first, later, delta, abandoned):
    s = br.CWholeFilePrimaryScanner(L, ':p')
    if first is not None:
        s._CB_LogicalCacheModified(FakeCache(first), Delta(['x']))
        assert s.fScanState is br.kReadyToScan
    s._CB_LogicalCacheModified(FakeCache(later), delta)
    assert (s.fScanState is br.kScanAbandoned) is abandoned
    assert s.GetMatchedDiskMTime() == (5.0 if first is None else first)


def test_abandon_in_any_state(host, L):
    s = br.CWholeFilePrimaryScanner(L, ':p')
    seen = states_of(s)
    s.AbandonScan()
    s.AbandonScan()
    assert seen == [br.kScanAbandoned] and s.Scan(1e18) is br.kScanAbandoned


# ---------------------------------------------------------------------------
# Classes of methods

def spans_of(text):
    cache = spanstore.CStmtSpanCache(text)
    return {(sp.fScopeName, sp.fLocalScopeName): sp for sp in cache._fLogicalList if sp.fLocalScopeName}


NESTED = '''\
class A:
    def f(self):
        pass
    class B:
        def g(self):
            pass
def h():
    class D:
        def k(self):
            pass
    def inner():
        pass
'''


@pytest.mark.parametrize('scope_def,name,expected', [
    (('', 'A|0|'), 'A|0|', True),
    (('A|0|', 'B|0|'), 'A|0|.B|0|', True),
    (('A|0|', 'B|0|'), 'B|0|', False),           # the local name alone
    (('A|0|', 'B|0|'), 'Z|0|.B|0|', False),      # another outer scope
    (('A|0|', 'B|0|'), 'A|0|:B|0|', False),      # no dot between them
    (('A|0|', 'B|0|'), 'XA|0|.B|0|', False),
    (('A|0|', 'B|0|'), '\u00e9A|0|.B|0|', False),
    (('', 'A|0|'), 'XA|0|', False),              # ends with it, another scope
    (('h|0|', 'D|0|'), 'h|0|.D|0|', True),
    (('', 'h|0|'), 'h|0|', False),               # a function is no class
    (None, 'A|0|', False),
])
def test_is_scope_def_for_cls_name(host, L, scope_def, name, expected):
    spans = spans_of(NESTED)
    s = br.CWholeFilePrimaryScanner(L, ':p')
    sd = None if scope_def is None else spans[scope_def]
    assert s._IsScopeDefForClsName(sd, name) is expected


def test_cls_item_of_leaf_method_without_finder(host, L):
    s = br.CWholeFilePrimaryScanner(L, ':p')
    spans = spans_of(NESTED)
    assert getattr(s, P + 'GetClsItemOfLeafMethod')(spans[('A|0|', 'f|0|')]) is None
    assert getattr(s, P + 'GetClsItemOfLeafMethod')(None) is None


def test_destroy_returns_the_finders_items_to_the_pool(host, L):
    s = br.CWholeFilePrimaryScanner(L, ':p')
    # Without time, each call gets one step further: the cache, the content,
    # then one span per call (the class line opens a scope).
    while not referents_of(s, br._CScopeBodyFinder):
        assert s.Scan(0.0) is br.kTimedOut
    assert s.Scan(0.0) is br.kTimedOut
    finder = referents_of(s, br._CScopeBodyFinder)[0]
    held = list(finder._fScopeStack) + list(finder.fCompletedScopeList)
    assert [it.scope_name for it in held] == ['', 'C|0|', 'C|0|.m|0|'][:len(held)] and len(held) >= 2
    cache = referents_of(s, spanstore.CStmtSpanCache)[0]
    s.destroy()
    assert finder.destroyed() and cache.destroyed() and finder._fScopeStack == []
    again = [br._NewStackItem() for _ in held]
    assert {id(it) for it in again} == {id(it) for it in held}
    assert all(it.scope_name == '' for it in again)


# ---------------------------------------------------------------------------
# Scanning whole files

SOURCE = '''\
import os
class B:
    pass
class C(B):
    def m(self, a=1, b: int = 2):
        self.v = b
    class Inner:
        def n(self):
            self.u = 1
def f(x):
    class D:
        def k(self):
            self.w = 2
    def inner():
        return x
    return D
class E:
    x = 1
'''

SOURCE_SCOPES = {'', 'B|0|', 'B|0|:', 'C|0|', 'C|0|:', 'C|0|.m|0|', 'C|0|.Inner|0|', 'C|0|.Inner|0|:',
                 'C|0|.Inner|0|.n|0|', 'f|0|', 'f|0|.D|0|', 'f|0|.D|0|:', 'f|0|.D|0|.k|0|', 'f|0|.inner|0|',
                 'E|0|', 'E|0|:'}


def record_fields(r):
    return (r.key, r.type_equivs, r.inst_type_equivs, r._domains, r.scope_ibytes, r.incomplete,
            r.does_not_exist, r.disk_mtime, r.merged_keys, r.specialized_cls_name, r.import_all_set)


def scan(loc, end_time=1e18, incomplete=None):
    s = br.CWholeFilePrimaryScanner(loc, ':p', incomplete)
    calls = 1
    while s.Scan(end_time) is br.kTimedOut:
        calls += 1
    assert s.fScanState is br.kFinishedScanning
    return s, calls


def records(loc, names):
    ic = singleton.GetSingletons().fAnalysisMgr.fInfoCache
    return {n: ic.GetBlockFact(loc, n, False) for n in names}


def test_whole_file_records_and_instance_scopes(host, tmp_path):
    loc = write(tmp_path, SOURCE)
    s, calls = scan(loc)
    assert calls == 1 and s._fAllScopeNames == SOURCE_SCOPES
    recs = records(loc, SOURCE_SCOPES)
    assert all(r is not None and not r.incomplete for r in recs.values())
    m = recs['C|0|.m|0|'].type_equivs
    assert b':l' in m['self'].split(b';') and b':a2' in m['b'].split(b';')
    v = recs['C|0|:'].inst_type_equivs['v'].split(b';')
    assert v and all(part.startswith(b':sC|0|.m|0| ') for part in v)
    # Instance records take in their methods' attributes, nested classes too;
    # a class without methods still gets one.
    for cls, attrs in (('E|0|', {}), ('B|0|', {}), ('C|0|', {'v': 'C|0|.m|0|'}),
                       ('C|0|.Inner|0|', {'u': 'C|0|.Inner|0|.n|0|'}), ('f|0|.D|0|', {'w': 'f|0|.D|0|.k|0|'})):
        inst = recs[cls + ':'].inst_type_equivs
        assert set(inst) == {'__class__'} | set(attrs), cls
        for attr, method in attrs.items():
            assert any(p.startswith(b":s%s " % method.encode()) for p in inst[attr].split(b";")), inst
    ic = singleton.GetSingletons().fAnalysisMgr.fInfoCache
    mtime = os.stat(loc.fPathname).st_mtime
    assert ic._GetPerFile(loc, False).IsPrimaryScanDone()
    fb = singleton.GetSingletons().fAnalysisMgr.fFactBase
    assert set(fb.ReadScopeNames(loc, ':p', mtime)) == SOURCE_SCOPES
    assert s.GetMatchedDiskMTime() == mtime


DECORATED = """\
import functools
def deco(*a):
    return lambda f: f
class P:
    @property
    def v(self) -> int:
        def helper(a, *b, **c):
            return a
        return helper(1)
    @v.setter
    def v(self, value):
        self._v = value
    @staticmethod
    @deco(1, 2)
    def s(x, y=(1, 2)):
        class Local(P):
            def m(self):
                pass
        return Local
    async def a(self, *, k: str = 'x'):
        pass
    class Q(object):
        @classmethod
        def c(cls):
            pass
@functools.lru_cache(maxsize=None)
def g(n):
    def g(m):
        return m
    return g(n)
"""


def test_scopes_of_a_whole_file_equal_scopes_scanned_alone(host, tmp_path):
    # The holder of a nested def or class gets the same info for its line as
    # a scan of that scope by itself gives, whatever the decorators.
    loc = write(tmp_path, DECORATED)
    s, _ = scan(loc)
    names = sorted(n for n in s._fAllScopeNames if not n.endswith(':'))
    assert {'P|0|.v|0|', 'P|0|.v|1|', 'P|0|.s|0|.Local|0|.m|0|', 'g|0|.g|0|'} <= set(names)
    whole = {n: (r.type_equivs, r.scope_ibytes) for n, r in records(loc, names).items()}
    s.destroy()
    for name in names:
        alone = br.CSingleScopePrimaryScanner(loc, name)
        assert alone.Scan(1e18) is br.kFinishedScanning
        assert (alone.fInfo.type_equivs, alone.fInfo.scope_ibytes) == whole[name], name
        alone.destroy()
    holder = whole['P|0|'][0]
    for child in ('v', 's', 'a', 'Q'):
        mine = {whole[n][1] for n in names if n.startswith('P|0|.%s|' % child) and n.count('.') == 1}
        assert mine and mine <= set(holder[child].split(b';')), child


def test_sliced_scan_equals_one_scan(host, tmp_path):
    mgr = singleton.GetSingletons().fAnalysisMgr
    loc = write(tmp_path, SOURCE)
    # Slices: whenever a completed scope was left first in line, the next
    # call goes on with it before any further span.
    s = br.CWholeFilePrimaryScanner(loc, ':p')
    calls = 0
    while True:
        finder = referents_of(s, br._CScopeBodyFinder)
        before = finder and (list(finder[0].fCompletedScopeList[:1]), finder[0]._fScanPos)
        state = s.Scan(0.0)
        calls += 1
        if state is not br.kTimedOut:
            break
        if before and before[0] and finder[0].fCompletedScopeList[:1] == before[0]:
            assert finder[0]._fScanPos == before[1]
    assert state is br.kFinishedScanning and calls > 30
    sliced = records(loc, s._fAllScopeNames)
    s.destroy()
    mgr.fInfoCache = bf.CInfoCacheImpl(mgr, None)
    mgr.fInfoCache.SetScanNames([':p', ':s'])
    whole, _ = scan(loc)
    assert whole._fAllScopeNames == set(sliced)
    once = records(loc, whole._fAllScopeNames)
    for name in sliced:
        assert record_fields(sliced[name]) == record_fields(once[name]), name
    mgr.fInfoCache.destroy()


def test_file_without_spans(host, tmp_path):
    loc = write(tmp_path, '')
    s = br.CWholeFilePrimaryScanner(loc, ':p')
    seen = states_of(s)
    assert s.Scan(1e18) is br.kFinishedScanning and s._fAllScopeNames == {''}
    assert not records(loc, [''])[''].incomplete
    # A finished scan answers its state and does nothing more.
    assert s.Scan(1e18) is br.kFinishedScanning and seen == [br.kFinishedScanning]


def test_edit_line_leaves_record_incomplete(host, tmp_path):
    loc = write(tmp_path, 'x = (1,\n     2,\n     3)\ny = 2\n')
    ana = singleton.GetSingletons().fCacheMgr.GetAnalysis(loc, True)
    ana.SetActiveEditLineno(1)
    incomplete = set()
    s, _ = scan(loc, incomplete=incomplete)
    assert incomplete == {''} and records(loc, [''])[''].incomplete
    mgr = singleton.GetSingletons().fAnalysisMgr
    mtime = os.stat(loc.fPathname).st_mtime
    assert not mgr.fInfoCache._GetPerFile(loc, False).IsPrimaryScanDone()
    assert mgr.fFactBase.ReadScopeNames(loc, ':p', mtime) == ['']
    assert ':p' not in (mgr.fFactBase.GetScansDone({loc: mtime}).get(loc) or '')


def test_edit_between_scans_abandons(host, tmp_path):
    loc = write(tmp_path, SOURCE)
    ana = singleton.GetSingletons().fCacheMgr.GetAnalysis(loc, True)
    s = br.CWholeFilePrimaryScanner(loc, ':p')
    seen = states_of(s)
    while len(s._fAllScopeNames) < 2:
        assert s.Scan(0.0) is br.kTimedOut
    ana.fLogicalCache.SetText(SOURCE + 'z = 1\n')
    assert s.fScanState is br.kScanAbandoned and seen == [br.kScanAbandoned]
    assert s.Scan(1e18) is br.kScanAbandoned
    s.destroy()


@pytest.mark.parametrize('deferred', [False, True])
def test_2x_file_that_imports_print_function(host, tmp_path, deferred):
    # Every scope of the file is read as the interpreter reads it: print is
    # the builtin function, string literals are unicode. Through the scan's
    # own span cache, or the file's analysis whose spans come later.
    host.fAnalysisFactory = analysis.CAnalysisFactory(str(tmp_path), fake_interpreter(tmp_path, (2, 7, 18)))
    loc = write(tmp_path, 'from __future__ import print_function, unicode_literals\n'
                          'import sys\nprint("a", file=sys.stderr)\n'
                          'class C:\n    def m(self):\n        print(self, end="")\n        return "m"\n')
    if deferred:
        singleton.GetSingletons().fCacheMgr.fDeferredAnalyses = True
        singleton.GetSingletons().fCacheMgr.GetAnalysis(loc, True)
        s = br.CWholeFilePrimaryScanner(loc, ':p')
        assert s.Scan(1e18) is br.kWaitingForData
        widgetglue.pump()
        assert s.Scan(1e18) is br.kFinishedScanning
    else:
        s, _ = scan(loc)
    recs = records(loc, ['', 'C|0|.m|0|'])
    assert 'print' in recs[''].type_equivs and recs[''].type_equivs['sys.stderr'] == b':g2'
    m = recs['C|0|.m|0|'].type_equivs
    assert 'print' in m and m['return'] == b':tunicode|0|: "m"'
    s.destroy()


def test_future_features_that_cannot_be_read_fail_the_scan(host, tmp_path, monkeypatch):
    class Unreadable(frozenset):
        def __bool__(self):
            raise ValueError('the features cannot be read')
    monkeypatch.setattr(spanstore, '_FutureFeatures', lambda spans: Unreadable(['print_function']))
    host.fAnalysisFactory = analysis.CAnalysisFactory(str(tmp_path), fake_interpreter(tmp_path, (2, 7, 18)))
    s = br.CWholeFilePrimaryScanner(write(tmp_path, 'print "x"\n'), ':p')
    with pytest.raises(ValueError, match='the features cannot be read'):
        s.Scan(1e18)
    s.destroy()


def test_private_cache_saved_and_destroyed_at_the_end(host, tmp_path):
    loc = write(tmp_path, 'x = 1\n')
    s = br.CWholeFilePrimaryScanner(loc, ':p')
    assert s.Scan(1e18) is br.kFinishedScanning
    cache = referents_of(s, spanstore.CStmtSpanCache)[0]
    assert cache.destroyed() and loc in singleton.GetSingletons().fCacheMgr.fSavedWords
    s.destroy()


# ---------------------------------------------------------------------------
# Real code against ast

STDLIB = '/usr/lib/python3.11'
_DEFS = (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)


def ast_scopes(tree):
    """Every scope name ast implies, with '<class>:' for each class."""
    out = {''}

    def visit(node, scope, counts):
        for child in ast.iter_child_nodes(node):
            if isinstance(child, _DEFS):
                k = counts.get(child.name, 0)
                counts[child.name] = k + 1
                name = '%s%s|%d|' % (scope + '.' if scope else '', child.name, k)
                out.add(name)
                if isinstance(child, ast.ClassDef):
                    out.add(name + ':')
                visit(child, name, {})
            elif not isinstance(child, ast.Lambda):
                visit(child, scope, counts)

    visit(tree, '', {})
    return out


def ast_module_bindings(tree):
    """Names bound at module level, outside defs, classes and comprehensions."""
    names = set()

    def target(t):
        if isinstance(t, ast.Name):
            names.add(t.id)
        elif isinstance(t, (ast.Tuple, ast.List)):
            for e in t.elts:
                target(e)
        elif isinstance(t, ast.Starred):
            target(t.value)

    def visit(node):
        for c in ast.iter_child_nodes(node):
            if isinstance(c, _DEFS):
                names.add(c.name)
                continue
            if isinstance(c, (ast.Lambda, ast.ListComp, ast.SetComp, ast.DictComp, ast.GeneratorExp)):
                continue
            if isinstance(c, ast.Assign):
                for t in c.targets:
                    target(t)
            elif isinstance(c, ast.AnnAssign) and c.value is not None or isinstance(c, ast.AugAssign):
                target(c.target)
            elif isinstance(c, (ast.For, ast.AsyncFor)):
                target(c.target)
            elif isinstance(c, ast.withitem) and c.optional_vars is not None:
                target(c.optional_vars)
            elif isinstance(c, ast.ExceptHandler) and c.name:
                names.add(c.name)
            elif isinstance(c, ast.Import):
                names.update(a.asname or a.name.split('.')[0] for a in c.names)
            elif isinstance(c, ast.ImportFrom):
                names.update(a.asname or a.name for a in c.names if a.name != '*')
            visit(c)

    visit(tree)
    return names


_SET_MARKER = re.compile(rb'(?:^|;):n(-?\d+)(?=;|$)')


@pytest.mark.skipif(not os.path.isdir(STDLIB), reason='needs the 3.11 standard library')
@pytest.mark.parametrize('rel', ['json/__init__.py', 'json/decoder.py', 'json/encoder.py', 'json/scanner.py',
                                 'json/tool.py', 'argparse.py', 'typing.py'])
def test_real_code_against_ast(host, rel):
    path = os.path.join(STDLIB, rel)
    loc = location.CreateFromName(path)
    s, _ = scan(loc)
    with open(path, 'rb') as f:
        tree = ast.parse(f.read())
    assert s._fAllScopeNames == ast_scopes(tree)
    recs = records(loc, s._fAllScopeNames)
    assert [n for n, r in recs.items() if r is None or r.incomplete] == []
    set_names = {n for n, v in recs[''].type_equivs.items()
                 if n.isidentifier() and any(int(m) >= 0 for m in _SET_MARKER.findall(v))}
    assert set_names == ast_module_bindings(tree)
    s.destroy()


# Identifiers as the interpreter folds them (NFKC): a ligature, fullwidth and
# mathematical letters, a letter with a combining mark.
FOLDED = """\
\ufb01le = 1
\u210c, \uff58 = 2, 3
\U0001d518 = 4
e\u0301 = 5
class \uff23(\ufb01le):
    def \uff4d(self, \uff41, *, \U0001d518=1):
        self.\ufb01eld = \uff41
"""


def test_records_name_what_the_interpreter_binds(host, tmp_path):
    p = tmp_path / 'mod.py'
    p.write_bytes(FOLDED.encode('utf-8'))
    loc = location.CreateFromName(str(p))
    s, _ = scan(loc)
    tree = ast.parse(FOLDED)
    assert s._fAllScopeNames == ast_scopes(tree) == {'', 'C|0|', 'C|0|:', 'C|0|.m|0|'}
    recs = records(loc, s._fAllScopeNames)
    set_names = {n for n, v in recs[''].type_equivs.items()
                 if n.isidentifier() and any(int(m) >= 0 for m in _SET_MARKER.findall(v))}
    assert set_names == ast_module_bindings(tree) == {'file', 'H', 'x', 'U', '\u00e9', 'C'}
    assert recs['C|0|'].scope_ibytes == b':cC|0|(file)'
    method = symtable.symtable(FOLDED, 'mod', 'exec').lookup('C').get_namespace().lookup('m').get_namespace()
    params = {n for n, v in recs['C|0|.m|0|'].type_equivs.items() if v.startswith(b':a')}
    assert params == set(method.get_parameters()) == {'self', 'a', 'U'}
    assert set(recs['C|0|:'].inst_type_equivs) == {'__class__', 'field'}
    s.destroy()


_ASSERT_CODE = kScanHostPrelude + r'''
path = os.path.join(d, 'm.py')
open(path, 'w').write('x = 1\n')
s = br.CWholeFilePrimaryScanner(location.CreateFromName(path), ':p')
assert s.Scan(1e18) is br.kFinishedScanning
item = br._NewStackItem()
item.scope_name = 'C|0|:'
try:
    s._ScanSingleStackItem(item, 1e18)
    print('scanned')
except AssertionError:
    print('asserted')
except Exception:
    # Without the test the item reaches its scope scanner, which has no
    # definition span for a scope other than the module.
    print('scanned')
'''


@pytest.mark.parametrize('optimize,expected', [(False, 'asserted'), (True, 'scanned')])
def test_instance_scope_item_asserts(pyrun, optimize, expected):
    out = pyrun(_ASSERT_CODE, optimize=optimize)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == expected


def test_destroy_mid_scope_destroys_the_scope_scanner(host, tmp_path):
    import _brimporter
    loc = write(tmp_path, 'class C:\n    def m(self):\n        x = 1\n        y = 2\n')
    s = br.CWholeFilePrimaryScanner(loc, ':p')
    scanner = None
    while scanner is None:
        assert s.Scan(0.0) is br.kTimedOut
        finder = referents_of(s, br._CScopeBodyFinder)
        done = finder[0].fCompletedScopeList if finder else []
        scanner = _brimporter.item_fields(done[0])['scanner'] if done else None
    item = done[0]
    assert scanner.fScanState is br.kReadyToScan and s._fAllScopeNames == set()
    # The next call resumes that very scope scanner.
    s.Scan(0.0)
    assert _brimporter.item_fields(item)['scanner'] in (scanner, None)
    s.destroy()
    assert scanner.destroyed() and _brimporter.item_fields(item)['scanner'] is None
    assert any(it is item for it in [br._NewStackItem() for _ in range(4)])


class OrderScanner(br.CWholeFilePrimaryScanner):
    """Records the order in which scopes reach their scan."""

    def __init__(self, *args):
        br.CWholeFilePrimaryScanner.__init__(self, *args)
        self.order = []

    def _ScanSingleStackItem(self, item, end_time):
        self.order.append(item.scope_name)
        return br.CWholeFilePrimaryScanner._ScanSingleStackItem(self, item, end_time)


def test_scopes_scanned_innermost_first_in_completion_order(host, tmp_path):
    loc = write(tmp_path, SOURCE)
    s = OrderScanner(loc, ':p')
    assert s.Scan(1e18) is br.kFinishedScanning
    assert s.order == ['B|0|', 'C|0|.m|0|', 'C|0|.Inner|0|.n|0|', 'C|0|.Inner|0|', 'C|0|', 'f|0|.D|0|.k|0|',
                       'f|0|.D|0|', 'f|0|.inner|0|', 'f|0|', 'E|0|', '']


def test_overrides_of_a_subclass_instance_and_class_added_later(host, tmp_path):
    # A subclass that redefines nothing scans natively; a method set on one
    # instance, or on the class after a first scan, is still called.
    loc = write(tmp_path, SOURCE)

    class Plain(br.CWholeFilePrimaryScanner):
        pass

    expected = OrderScanner(loc, ':p')
    expected.Scan(1e18)
    first = Plain(loc, ':p')
    assert first.Scan(1e18) is br.kFinishedScanning
    seen = []
    native = br.CWholeFilePrimaryScanner._ScanSingleStackItem
    inst = Plain(loc, ':p')
    inst._ScanSingleStackItem = lambda item, end_time: seen.append(item.scope_name) or native(inst, item, end_time)
    assert inst.Scan(1e18) is br.kFinishedScanning
    assert seen == expected.order
    Plain._ScanSingleStackItem = lambda self, item, end_time: seen.append(0) or native(self, item, end_time)
    del seen[:]
    assert Plain(loc, ':p').Scan(1e18) is br.kFinishedScanning
    assert seen == [0] * len(expected.order)


class TupleCache(object):
    fMatchedDiskMTime = 1.0
    _fLogicalList = ()

    def connect_while_alive(self, *args):
        return 1

    def Update(self):
        return True


class TupleScanner(br.CWholeFilePrimaryScanner):
    def _CWholeFilePrimaryScanner__GetLogicalCache(self):
        return TupleCache()


def test_span_list_must_be_a_list(host, L):
    s = TupleScanner(L, ':p')
    with pytest.raises(TypeError, match='list'):
        s.Scan(1e18)
    assert s.fScanState is br.kReadyToScan


# Names ast binds that the primary scan records no set marker for, as the
# node walker specifies: an augmented assignment (no "=") only reads its
# target.
_LEFT_OUT = {'pdb.py': {'__doc__'}}


def _StdlibSample():
    files = []
    for dirpath, dirnames, filenames in os.walk(STDLIB):
        dirnames[:] = sorted(d for d in dirnames if d not in ('site-packages', 'dist-packages', '__pycache__'))
        files += [os.path.relpath(os.path.join(dirpath, f), STDLIB) for f in sorted(filenames) if f.endswith('.py')]
    return sorted(set(files[::10]) | {f for f in _LEFT_OUT if os.path.exists(os.path.join(STDLIB, f))})


@pytest.mark.skipif(not os.path.isdir(STDLIB), reason='needs the 3.11 standard library')
def test_stdlib_sample_against_ast(host):
    for rel in _StdlibSample():
        path = os.path.join(STDLIB, rel)
        with open(path, 'rb') as f:
            try:
                tree = ast.parse(f.read())
            except (SyntaxError, ValueError):
                continue
        loc = location.CreateFromName(path)
        s, _ = scan(loc)
        assert s._fAllScopeNames == ast_scopes(tree), rel
        recs = records(loc, s._fAllScopeNames)
        assert [n for n, r in recs.items() if r is None or r.incomplete] == [], rel
        set_names = {n for n, v in recs[''].type_equivs.items()
                     if n.isidentifier() and any(int(m) >= 0 for m in _SET_MARKER.findall(v))}
        assert set_names == ast_module_bindings(tree) - _LEFT_OUT.get(rel, set()), rel
        s.destroy()
