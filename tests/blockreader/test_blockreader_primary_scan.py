"""The single-scope primary scanner's Scan: its resumable steps (analysis
object, scope definition, body, body walk), waiting for content, the record
it builds from the routed facts of each span, and SaveToInfoCache."""

import sys
import textwrap

import pytest

import singleton
import tervan.blockfact as bf
import tervan.blockreader as br
from screenkit import widgetglue
from tervan import factbase
from vornbase import analysis as vanalysis
from vornbase import location
from vornutils import savable
from conftest import fake_interpreter

P = '_CSingleScopePrimaryScanner__'

MOD = """\
import os, sys as system
from x import *
class C(B):
    @staticmethod
    def s():
        pass
    def m(self, a=1, b: int = 2):
        self.v = b
        return a
    class D:
        def n(self):
            pass
def f(x):
    y = x
    return y
z = f(1)
w = (1,
     2,
     3)
"""


class Host(object):
    """The host's managers with an info cache on a real database; files are
    written under `root`."""

    def __init__(self, root, deferred=False):
        self.root = root
        self.reg = singleton.GetSingletons()
        self.smgr, self.cmgr = savable.InstallFileManagers()
        self.cmgr.fDeferredAnalyses = deferred
        self.mgr = vanalysis.CAnalysisManager()
        self.mgr.fFactBase = factbase.CFactBase(str(root / 'facts.db'), poll_interval_ms=0)
        self.ic = bf.CInfoCacheImpl(self.mgr, None)
        self.mgr.fInfoCache = self.ic
        self.reg.fAnalysisMgr = self.mgr
        self.gets = 0
        orig = self.cmgr.GetAnalysis

        def counting(loc, create=False):
            # Only the scanners' own asks (the per-file data and the body
            # store come through tervan.utils).
            if sys._getframe(1).f_code.co_name != 'GetAnalysisForLoc':
                self.gets += 1
            return orig(loc, create=create)
        self.cmgr.GetAnalysis = counting

    def File(self, text, name='mod.py'):
        path = self.root / name
        path.write_text(textwrap.dedent(text))
        return location.CreateFromName(str(path))

    def Close(self):
        self.ic.destroy()
        self.mgr.fFactBase.destroy()
        self.mgr.DestroyBlockTextStore()
        self.reg.fAnalysisMgr = None
        self.reg.fCacheMgr = None
        self.reg.fSavableMgr = None
        widgetglue.clear()


@pytest.fixture
def host(tmp_path):
    h = Host(tmp_path)
    yield h
    h.Close()


@pytest.fixture
def L(host):
    return host.File(MOD)


def scan(loc, scope, end_time=1e18, **kw):
    s = br.CSingleScopePrimaryScanner(loc, scope, **kw)
    assert s.Scan(end_time) is br.kFinishedScanning
    return s


def fields(rec):
    k = rec.key
    return dict(key=(k.for_loc, k.for_scope, k.scan_name, k.scanned_loc, k.scanned_scope),
                te=rec.type_equivs, inst=rec.inst_type_equivs, dom=rec._domains, ib=rec.scope_ibytes,
                mtime=rec.disk_mtime, inc=rec.incomplete, dne=rec.does_not_exist)


# ---------------------------------------------------------------------------
# The record of a module scope

def test_module_record_routes_every_span(host, L):
    s = scan(L, '')
    rec = s.fInfo
    assert s.fScopeDef is None and s.fContainingClassDef is None
    assert rec.key.for_scope == '' and rec.key.scanned_loc is L and rec.key.scan_name == host.mgr.fPrimaryScanName
    assert not rec.incomplete and not rec.does_not_exist
    te = rec.type_equivs
    # Imports: their infos with the set position; only names bound by an
    # import get the domain word, a star import none.
    assert te['os'] == b':pos;:n0'
    assert te['system'].endswith(b';:n0')
    assert rec._domains == {'os': b'imported', 'system': b'imported'}
    assert te['*'] == b':fx *'
    # Reads and sets only feed the position markers.
    assert te['B'] == b':g2'
    assert te['z'].startswith(b'f(1)') and te['z'].endswith(b';:n4')
    assert te['f'].endswith(b';:g4')
    assert te['w'].endswith(b';:n5')
    # The implicit module names.
    assert te['__name__'] == b':tstr|0|:;:n-1' and te['__builtins__'] == b':tdict|0|:;:n-1'
    assert rec.inst_type_equivs == {}
    assert rec.disk_mtime == pytest.approx((host.root / 'mod.py').stat().st_mtime)


def test_module_that_sets_doc_gets_no_implicit_doc(host):
    loc = host.File('__doc__ = 1\n')
    te = scan(loc, '').fInfo.type_equivs
    assert b':tstr|0|:' not in te['__doc__'].split(b';') and te['__doc__'].endswith(b';:n0')
    assert te['__file__'] == b':tstr|0|:;:n-1'


PY2_MOD = """\
import sys
print "x", sys.argv
print >>sys.stderr, "y"
exec "code" in {}
r = `sys`
try:
    pass
except ValueError, e:
    raise ValueError, "msg"
if sys <> None:
    n = 0777 + 10L
s = ur'abc'
def f(a, (b, c)=(1, 2)):
    return b
"""


def test_project_of_a_2x_interpreter_is_read_by_the_2x_grammar(host, tmp_path):
    host.mgr.fAnalysisFactory = vanalysis.CAnalysisFactory(str(tmp_path), fake_interpreter(tmp_path, (2, 7, 18)))
    loc = host.File(PY2_MOD)
    errors = []
    host.cmgr.GetAnalysis(loc, create=True).SaveParseErrors = errors.extend
    te = scan(loc, '').fInfo.type_equivs
    assert errors == []
    assert te['r'] == b'`sys`;:n4' and te['e'] == b'ValueError:;:n7' and te['s'].endswith(b";:n11")
    assert (te['sys.argv'], te['sys.stderr'], te['n']) == (b':g1', b':g2', b':O0777+10L;:n10')
    assert sorted(scan(loc, 'f').fInfo._domains) == ['a', 'b', 'c']
    # Stubs and the texts parsed from hints stay 3.x.
    assert host.mgr.fLogicalAnalyzer.ParseTokenListToNode(['print', 'x'], False) is not None
    assert host.mgr.fPyiLogicalAnalyzer.ParseTokenListToNode(['print', '(', 'x', ',', 'end', '=', 'x', ')'],
                                                              False) is not None


PY2_FUTURE_MOD = """\
\"\"\"Doc.\"\"\"
from __future__ import print_function, unicode_literals
import sys
print("a", file=sys.stderr)
s, b, u = 'abc', b'abc', u'abc'
def f():
    print(s, end="")
"""


def test_2x_module_that_imports_print_function_reads_print_as_a_name(host, tmp_path):
    # As the interpreter reads it: print is the builtin function, and a
    # string literal without a prefix is unicode. A module of the same
    # project without the imports still has print statements.
    host.mgr.fAnalysisFactory = vanalysis.CAnalysisFactory(str(tmp_path), fake_interpreter(tmp_path, (2, 7, 18)))
    loc = host.File(PY2_FUTURE_MOD)
    plain = host.File('print "x", 1\ns = "abc"\n', 'plain.py')
    errors = []
    for each in (loc, plain):
        host.cmgr.GetAnalysis(each, create=True).SaveParseErrors = errors.extend
    te = scan(loc, '').fInfo.type_equivs
    assert 'print' in te and te['sys.stderr'] == b':g3'
    assert te['s'] == b":tunicode|0|: 'abc';:n4" and te['b'].startswith(b':tbytes|0|:')
    assert 'print' in scan(loc, 'f').fInfo.type_equivs
    assert scan(plain, '').fInfo.type_equivs['s'] == b':tstr|0|: "abc";:n1'
    assert errors == []
    # The imports taken out in an editor: the def's print call is read again,
    # now as a print statement of a tuple with a keyword, which is an error.
    cache = host.cmgr.GetAnalysis(loc, create=True).fLogicalCache
    cache.SetText(PY2_FUTURE_MOD.replace('from __future__ import print_function, unicode_literals\n', ''))
    assert 'print' not in scan(loc, 'f').fInfo.type_equivs
    assert [e[0].fToks[:2] for e in errors] == [('print', '(')]
    # A 3.x project reads the file as before.
    host.mgr.fAnalysisFactory = vanalysis.CAnalysisFactory(str(tmp_path), fake_interpreter(tmp_path, (3, 11, 4)))
    cache.SetText(PY2_FUTURE_MOD)
    te = scan(loc, '').fInfo.type_equivs
    assert te['s'] == b":tstr|0|: 'abc';:n4" and 'print' in te


def test_2x_module_read_later_that_imports_print_function(tmp_path):
    # The spans arrive after the scan began (read in an idle call): the scan
    # reads them with the analyzer for the file's imports all the same.
    h = Host(tmp_path, deferred=True)
    try:
        h.mgr.fAnalysisFactory = vanalysis.CAnalysisFactory(str(tmp_path), fake_interpreter(tmp_path, (2, 7, 18)))
        loc = h.File(PY2_FUTURE_MOD)
        s = br.CSingleScopePrimaryScanner(loc, 'f')
        assert s.Scan(1e18) is br.kWaitingForData
        widgetglue.pump()
        errors = []
        h.cmgr.GetAnalysis(loc, create=True).SaveParseErrors = errors.extend
        assert s.Scan(1e18) is br.kFinishedScanning
        assert 'print' in s.fInfo.type_equivs and errors == []
    finally:
        h.Close()


def test_scope_without_imports_leaves_domains_untouched(host, L):
    assert scan(L, 'C.s').fInfo._domains is None
    rec = scan(L, 'f').fInfo
    assert rec._domains == {'x': b'argument'}
    assert rec.type_equivs['y'] == b'x;:n0;:g1'


# ---------------------------------------------------------------------------
# Scope definition, containing class, decorators

def test_scope_definitions(host, L):
    m = scan(L, 'C.m')
    assert m.fScopeName == 'C|0|.m|0|'
    assert m.fScopeDef.fLocalScopeName.startswith('m|')
    assert m.fContainingClassDef.fLocalScopeName.startswith('C|')
    s = scan(L, 'C.s')
    assert s.fContainingClassDef is m.fContainingClassDef
    assert [d.fToks for d in s._FindDecoratorLogicals()] == [('@', 'staticmethod')]
    assert scan(L, 'f').fContainingClassDef is None  # module-level function
    assert scan(L, 'C.D').fContainingClassDef is None  # only def lines have one
    assert scan(L, 'C.D.n').fContainingClassDef.fLocalScopeName.startswith('D|')
    mod = scan(L, '')
    assert mod._FindDecoratorLogicals() == []


def test_file_without_analysis_and_unknown_scope(host, tmp_path):
    missing = location.CreateFromName(str(tmp_path / 'missing.py'))
    s = br.CSingleScopePrimaryScanner(missing, 'f', incomplete_scope_set=set())
    assert s.Scan(1e18) is br.kFinishedScanning
    rec = s.fInfo
    assert rec.does_not_exist and not rec.incomplete and rec.scope_ibytes == b''
    assert s.fFileDoesntExist and s._fNotFound
    loc = host.File('x = 1\n')
    s = scan(loc, 'g')
    assert s.fInfo.does_not_exist and s._fNotFound and not s.fFileDoesntExist
    assert s.fInfo.scope_ibytes == b''


# ---------------------------------------------------------------------------
# Resuming

def test_scan_in_slices_equals_one_scan(tmp_path):
    def run(sub, end_time):
        (tmp_path / sub).mkdir()
        h = Host(tmp_path / sub)
        try:
            loc = h.File(MOD)
            out = {}
            for scope in ('', 'C', 'C.m', 'f', 'nope'):
                s = br.CSingleScopePrimaryScanner(loc, scope)
                calls = 0
                while True:
                    st = s.Scan(end_time)
                    calls += 1
                    if st is not br.kTimedOut:
                        break
                    assert s.fScanState is br.kReadyToScan
                assert st is br.kFinishedScanning
                f = fields(s.fInfo)
                f['key'] = f['key'][1:3] + f['key'][4:]
                out[scope] = (f, calls)
            return out
        finally:
            h.Close()
    sliced = run('a', 0.0)
    whole = run('b', 1e18)
    for scope in whole:
        a, b = sliced[scope][0], whole[scope][0]
        a['mtime'] = b['mtime'] = None  # two files written apart
        assert a == b, scope
        assert whole[scope][1] == 1
    # One call per step and one per span of the body.
    assert sliced[''][1] > 8 and sliced['f'][1] >= 4


NAMES = """\
import os
from typing import List
__doc__ = 'd'
x = 1
x = 1
x = 'a'
x: int = 2
y: List[int] = []
y[0] = 3
y[x][1] = 4
d = {}
d['k'] = [x]
print(os, undefined, x)
for i in range(3):
    x = i
    z = undefined
class K:
    a = 1
    a = 'b'
    def m(self, p, q=2):
        self.u = p
        self.u = q
        self.u.w = 1
        self.v: int = p
        r = self.u
        def inner():
            return r
        return r
def K():
    pass
"""


def test_a_whole_scan_gives_what_a_scan_of_a_subclass_gives(host):
    # A walk of the whole body in one call keeps the per-name dictionaries
    # natively; a subclass walks span by span through the dictionaries. The
    # records and the position dictionaries left behind are the same.
    class Sub(br.CSingleScopePrimaryScanner):
        pass

    loc = host.File(NAMES)
    for scope in ('', 'K', 'K.m'):
        own, sub = scan(loc, scope), Sub(loc, scope)
        assert sub.Scan(1e18) is br.kFinishedScanning
        assert fields(own.fInfo) == fields(sub.fInfo), scope
        left = lambda s: [list(d.items()) for d in s.__reduce__()[1][1][23:27]]
        assert left(own) == left(sub), scope
    te = scan(loc, '').fInfo.type_equivs
    # Each distinct info once, in byte order, then the three markers.
    assert te['x'] == b":tint|0|: 1;:tint|0|: 2;:tstr|0|: 'a';:yint;i;:n3;:g9;:H6"
    assert te['y[]'] == b':tint|0|: 3' and 'y[x][1]' not in te
    assert te['undefined'] == b':g12' and te['__doc__'] == b":tstr|0|: 'd';:n2"
    assert te['K'] == b':cK|0|();:dK|1|();:n16'
    m = scan(loc, 'K.m').fInfo
    assert m.inst_type_equivs['u'] == b':sK|0|.m|0| p;:sK|0|.m|0| q;:n0'
    assert m.type_equivs['self.u'] == b'p;q;:g2' and m.type_equivs['q'] == b':a2;:tint|0|: 2;:n-1;:g1'


def test_code_run_by_a_walk_may_scan_another_scope_or_copy_the_scanner(host):
    # The analysis keeps a line's parse errors through Python code, which
    # here scans another scope and reads the walking scanner's state: both
    # records are those of scans made apart.
    text = 'def f(a):\n    b = a\n    c = (1 +)\n    return b\ndef g(x):\n    y = x\n    return y\n'
    apart = host.File(text, name='apart.py')
    want = {s: fields(scan(apart, s).fInfo) for s in ('f', 'g')}
    loc = host.File(text, name='walked.py')
    outer, seen = br.CSingleScopePrimaryScanner(loc, 'f'), []

    def save(errors):
        seen.append(fields(scan(loc, 'g').fInfo))
        seen.append(dict(outer.__reduce__()[1][1][23]))
    host.cmgr.GetAnalysis(loc, create=True).SaveParseErrors = save
    assert outer.Scan(1e18) is br.kFinishedScanning
    got = [fields(outer.fInfo), seen[0]]
    for f in got + list(want.values()):
        f['key'], f['mtime'] = f['key'][1:3], None
    assert got == [want['f'], want['g']] and seen[1] == {'a': '-1'}


def test_each_call_makes_progress_past_its_end_time(host, L):
    s = br.CSingleScopePrimaryScanner(L, 'f')
    marker = s.fScopeDef
    assert s.Scan(0.0) is br.kTimedOut and s.fScopeDef is marker  # the analysis step
    assert s.Scan(0.0) is br.kTimedOut and s.fScopeDef.fLocalScopeName.startswith('f|')
    while s.Scan(0.0) is br.kTimedOut:
        pass
    assert s.fScanState is br.kFinishedScanning
    assert s.Scan(1e18) is br.kFinishedScanning


def test_waiting_for_content(tmp_path):
    h = Host(tmp_path, deferred=True)
    try:
        loc = h.File(MOD)
        pf = br._CPerFileInfo(loc, None)
        pf.GetActiveEditLineno()  # connected: it asks the host no more
        h.gets = 0
        s = br.CSingleScopePrimaryScanner(loc, 'C.m', per_file_info=pf)
        seen = []
        s.connect('scan-state-changed', lambda sc: seen.append(sc.fScanState))
        assert s.Scan(1e18) is br.kWaitingForData
        assert s.fScanState is br.kWaitingForData and h.gets == 1
        assert s.Scan(1e18) is br.kWaitingForData  # nothing happens meanwhile
        assert seen == [br.kWaitingForData]
        widgetglue.pump()
        assert s.fScanState is br.kReadyToScan and seen == [br.kWaitingForData, br.kReadyToScan]
        assert s.Scan(1e18) is br.kFinishedScanning
        assert h.gets == 1  # not asked again
        assert s.fInfo.disk_mtime == pytest.approx((tmp_path / 'mod.py').stat().st_mtime)
        assert s.fInfo.type_equivs['a'].endswith(b':g1')
    finally:
        h.Close()


def test_body_step_waits_when_the_content_went_away(tmp_path):
    import os
    h = Host(tmp_path, deferred=True)
    try:
        loc = h.File('def f():\n    a = 1\n')
        s = br.CSingleScopePrimaryScanner(loc, 'f')
        seen = []
        s.connect('scan-state-changed', lambda sc: seen.append(sc.fScanState))
        assert s.Scan(1e18) is br.kWaitingForData
        widgetglue.pump()
        marker = s.fScopeDef
        while s.fScopeDef is marker:
            assert s.Scan(0.0) is br.kTimedOut
        # The file changes on disk before the body step: the spans must be
        # read again, and the scanner waits for them.
        path = tmp_path / 'mod.py'
        path.write_text('def f():\n    b = 2\n')
        st = os.stat(path)
        os.utime(path, (st.st_atime, st.st_mtime + 10))
        assert s.Scan(1e18) is br.kWaitingForData
        assert seen == [br.kWaitingForData, br.kReadyToScan, br.kWaitingForData]
        widgetglue.pump()
        assert s.Scan(1e18) is br.kFinishedScanning
        assert seen[-1] is br.kFinishedScanning and seen.count(br.kReadyToScan) == 2
        te = s.fInfo.type_equivs
        assert 'b' in te and 'a' not in te and not s.fInfo.incomplete
    finally:
        h.Close()


# ---------------------------------------------------------------------------
# Incomplete records and SaveToInfoCache

def test_edit_line_inside_a_span_makes_the_record_incomplete(host, L):
    ana = host.cmgr.GetAnalysis(L, create=True)
    ana.UpdateFromCache()
    span = [sp for sp in ana.fLogicalCache._fLogicalList if sp.fToks[0] == 'w'][0]
    assert span.fLineCount == 3
    ana.SetActiveEditLineno(span.fFirstLine + 1)
    incomplete = set()
    s = br.CSingleScopePrimaryScanner(L, '', incomplete_scope_set=incomplete)
    assert s.SaveToInfoCache() is False and incomplete == set()  # not finished yet
    assert s.Scan(1e18) is br.kFinishedScanning
    assert not span.fParsed and s.fInfo.incomplete
    assert 'w' not in s.fInfo.type_equivs
    assert s.SaveToInfoCache() is True
    assert incomplete == {''}
    # The edit moves on: a later scan parses the span and completes.
    ana.SetActiveEditLineno(-1)
    s2 = br.CSingleScopePrimaryScanner(L, '', incomplete_scope_set=incomplete)
    assert s2.Scan(1e18) is br.kFinishedScanning
    assert span.fParsed and not s2.fInfo.incomplete
    s2.SaveToInfoCache(can_write=True)
    assert incomplete == set()
    assert host.ic.GetBlockFact(L, '', host.mgr.fPrimaryScanName) is not None


def test_body_the_store_cannot_give_makes_the_record_incomplete(host):
    loc = host.File('def f():\n    return 1\n')
    s = br.CSingleScopePrimaryScanner(loc, 'f')
    marker = s.fScopeDef
    while s.fScopeDef is marker:
        assert s.Scan(0.0) is br.kTimedOut
    # The scope goes away between the definition and body steps.
    ana = host.cmgr.GetAnalysis(loc, create=True)
    ana.fLogicalCache.SetText('x = 1\n')
    while s.Scan(0.0) is br.kTimedOut:
        pass
    assert s.fInfo.incomplete and not s.fInfo.does_not_exist


def test_save_without_info_cache(host, L):
    host.mgr.fInfoCache = None
    pf = br._CPerFileInfo(L, None)
    host.mgr.fInfoCache = host.ic
    s = scan(L, 'f', per_file_info=pf)
    with pytest.raises(AttributeError, match='AddBlockFact'):
        s.SaveToInfoCache()
    assert scan(L, 'f').SaveToInfoCache() is True


# ---------------------------------------------------------------------------
# Scanners made from a stack item

def test_stack_item_scanner_never_waits_or_looks_up(tmp_path):
    h = Host(tmp_path, deferred=True)
    try:
        loc = h.File(MOD)
        from tervan import spanstore
        logicals = spanstore.CStmtSpanCache(textwrap.dedent(MOD))._fLogicalList
        finder = br._CScopeBodyFinder(logicals, -1, False)
        finder.ProcessUntilEnd()
        pf = br._CPerFileInfo(loc, None)
        items = {it.scope_name: it for it in finder.fCompletedScopeList}
        s = br.CSingleScopePrimaryScanner(loc, 'f|0|', None, pf, items['f|0|'])
        assert s.Scan(0.0) in (br.kTimedOut, br.kFinishedScanning)
        while s.Scan(0.0) is br.kTimedOut:
            pass
        assert h.gets == 0
        te = s.fInfo.type_equivs
        assert te['y'].endswith(b':n0;:g1')
        s.destroy()
        assert not pf.destroyed()
    finally:
        h.Close()


# ---------------------------------------------------------------------------
# Step methods and errors

def test_steps_are_callable_and_report_time(host, L):
    s = br.CSingleScopePrimaryScanner(L, 'f')
    assert getattr(s, P + 'GetAnalysis')(1e18) is False
    assert getattr(s, P + 'GetAnalysis')(end_time=0.0) is False  # done already
    assert getattr(s, P + 'GetScopeDef')(0.0) is True
    assert s._GetBody(1e18) is False
    assert getattr(s, P + 'ScanBodyLogicals')(0.0) is True  # one span, then out of time
    assert getattr(s, P + 'ScanBodyLogicals')(1e18) is False
    with pytest.raises(TypeError):
        s._GetBody('soon')


def test_python_overrides_of_steps_are_honoured(host, L):
    calls = []

    class Sub(br.CSingleScopePrimaryScanner):
        def _GetBody(self, end_time):
            calls.append(end_time)
            return br.CSingleScopePrimaryScanner._GetBody(self, end_time)

    s = Sub(L, 'f')
    assert s.Scan(5e17) is br.kFinishedScanning
    assert calls == [5e17]


def test_python_overrides_of_the_name_dictionary_slots_are_honoured(host):
    base, seen = br.CSingleScopePrimaryScanner, []

    class Sub(base):
        def _CSingleScopePrimaryScanner__AddPerName(self, d, name, info):
            seen.append(('per', name))
            return base._CSingleScopePrimaryScanner__AddPerName(self, d, name, info)

        def _AddToFirstDict(self, name, d):
            seen.append(('first', name))
            return base._AddToFirstDict(self, name, d)

        def _CSingleScopePrimaryScanner__FinalizeNameDict(self, *args):
            seen.append(('final',))
            return base._CSingleScopePrimaryScanner__FinalizeNameDict(self, *args)

        def _TryAnalyzeSingleLogical(self, logical):
            seen.append(('parse',))
            return base._TryAnalyzeSingleLogical(self, logical)

        def _AddStandardModuleNames(self):
            seen.append(('module names',))  # and adds none

    s = Sub(host.File('x = 1\ny = x\n'), '')
    assert s.Scan(1e18) is br.kFinishedScanning
    assert {('per', 'x'), ('per', 'y'), ('first', 'x'), ('first', 'y'), ('final',), ('parse',),
            ('module names',)} <= set(seen)
    assert sorted(s.fInfo.type_equivs) == ['x', 'y']


def test_errors_pass_out_and_keep_progress(host, L):
    ana = host.cmgr.GetAnalysis(L, create=True)
    orig = ana._GetScopeDefForFullName
    ana._GetScopeDefForFullName = lambda name: 42
    pf = br._CPerFileInfo(L, None)
    pf.GetActiveEditLineno()
    host.gets = 0
    s = br.CSingleScopePrimaryScanner(L, 'f', per_file_info=pf)
    with pytest.raises(TypeError, match='CStmtSpan'):
        s.Scan(1e18)
    assert s.fScanState is br.kReadyToScan
    ana._GetScopeDefForFullName = orig
    assert s.Scan(1e18) is br.kFinishedScanning
    assert host.gets == 1


def test_a_bad_body_item_stops_the_walk_after_the_spans_before_it(host, L):
    # Every span before the bad item has all its steps done, none after it
    # is parsed, and the scan goes on from the bad item once it is gone.
    s = br.CSingleScopePrimaryScanner(L, '')
    state = lambda: s.__reduce__()[1][1]
    while not isinstance(state()[12], list):
        assert s.Scan(0.0) is br.kTimedOut
    body = state()[12]
    body.insert(3, 42)
    with pytest.raises(TypeError, match='CStmtSpan'):
        s.Scan(1e18)
    assert state()[17] == 3  # the position of the bad item
    assert set(state()[23]) == {'os', 'system', 'C'}  # first sets of the spans before it
    assert [span.fParsed for span in body[4:]] == [False] * len(body[4:])
    del body[3]
    assert s.Scan(1e18) is br.kFinishedScanning
    a, b = fields(s.fInfo), fields(scan(L, '').fInfo)
    assert a == b


# ---------------------------------------------------------------------------
# Methods, instance attributes, type comments, stub conditions

METHOD = """\
class C(B):
    def m(self, a=1, b: int = 2):
        # type: (int, str) -> None
        self.v = b
        self.w.z = 1
        x = self.v
class E:
    pass
"""


def test_method_record_and_instance_records(host):
    loc = host.File(METHOD)
    m = scan(loc, 'C.m').fInfo
    te = m.type_equivs
    assert te['self'].split(b';')[:2] == [b':a0', b':l'] and b':a2' in te['b'].split(b';')
    assert m._domains == {'self': b'argument', 'a': b'argument', 'b': b'argument'}
    # The signature comment: shifted past self, read in the class body.
    assert te[':a1'] == b':sC|0| :yint' and te[':a2'] == b':sC|0| :ystr'
    # An attribute set through self: the dotted name's infos without a set
    # marker, the attribute's scope-prefixed copy with it; an attribute of
    # an attribute is recorded nowhere as set.
    assert te['self.v'] == b'b;:g3'
    assert m.inst_type_equivs == {'v': b':sC|0|.m|0| b;:n1'}
    assert te['self.w.z'] == b':tint|0|: 1'
    assert te['x'] == b'self.v;:n3'
    cls = scan(loc, 'C').fInfo
    inst = br.CreateClassInstInfo(cls, [m], host.mgr.fPrimaryScanName)
    assert inst.key.for_scope == 'C|0|:'
    assert inst.inst_type_equivs['v'].split(b';')[-1] == b':sC|0|.m|0| b'
    e = scan(loc, 'E').fInfo
    inst = br.CreateClassInstInfo(e, [], host.mgr.fPrimaryScanName)
    assert {k.for_scope for k in inst.merged_keys} == {'E|0|', 'E|0|:'}


def test_stub_file_conditions_wrap_the_infos_of_both_branches(host):
    loc = host.File("""\
import sys
if sys.version_info >= (3, 8):  # c
    def f(x): ...
else:
    def f(y): ...
g = 1
""", name='mod.pyi')
    te = scan(loc, '').fInfo.type_equivs
    assert te['f'] == (b':I(not sys.version_info>=(3,8)) :df|1|(y);'
                       b':I(sys.version_info>=(3,8)) :df|0|(x);:n2')
    assert te['g'] == b':tint|0|: 1;:n5'


def test_instance_never_constructed_raises_instead_of_crashing(host, L):
    s = br.CSingleScopePrimaryScanner.__new__(br.CSingleScopePrimaryScanner)
    assert s.Scan(1e18) is None and s.SaveToInfoCache() is False  # no state yet
    with pytest.raises(TypeError, match='per-file data'):
        s._CB_LogicalCacheModified(None, None)
    with pytest.raises(TypeError, match='per-file data'):
        s._TryAnalyzeSingleLogical(br.CSingleScopePrimaryScanner(L, '').fScopeDef)
    br._CScannerBase.__init__(s, L, '', None, None)
    with pytest.raises(TypeError, match='per-file data'):
        s.Scan(1e18)


def test_copied_scanner_keeps_its_progress_and_markers(host, L):
    import copy
    import pickle
    fresh = br.CSingleScopePrimaryScanner(L, 'f')
    c = copy.copy(fresh)
    assert c.fScopeDef is fresh.fScopeDef and c.fScanState is br.kReadyToScan  # markers and state by identity
    half = br.CSingleScopePrimaryScanner(L, 'f')
    while half.fScopeDef is fresh.fScopeDef:
        assert half.Scan(0.0) is br.kTimedOut
    resumed = copy.copy(half)
    assert resumed.Scan(1e18) is br.kFinishedScanning
    assert fields(resumed.fInfo) == fields(scan(L, 'f').fInfo)
    assert resumed.fScopeName == 'f|0|' and resumed.fContainingClassDef is None
    reduced = half.__reduce__()
    with pytest.raises(TypeError, match='fPerFileInfo'):
        reduced[0](reduced[1][0], reduced[1][1][:10] + (42,) + reduced[1][1][11:])
    with pytest.raises(TypeError, match='30 items'):
        reduced[0](reduced[1][0], ())
    with pytest.raises(TypeError):
        pickle.dumps(half)  # the per-file data is not picklable


def test_a_read_dropped_from_the_first_reads_is_recorded_again(host):
    # A name read again is known to the scanner; once its first position
    # has left the dictionary between two slices, its next read stores it.
    loc = host.File("""\
        def g(a):
            b = a
            c = a
            return a
        """, name='reads.py')
    assert scan(loc, 'g').fInfo.type_equivs['a'] == b':a0;:n-1;:g0'
    s = br.CSingleScopePrimaryScanner(loc, 'g')
    state = lambda: s.__reduce__()[1][1]
    while 'b' not in state()[23]:  # the first-set dictionary
        assert s.Scan(0.0) is br.kTimedOut
    first_reads = state()[24]
    assert first_reads == {'a': b'0'}
    del first_reads['a']
    while s.Scan(0.0) is br.kTimedOut:
        pass
    assert s.fInfo.type_equivs['a'] == b':a0;:n-1;:g1'


# ---------------------------------------------------------------------------
# Real code

@pytest.mark.parametrize('path', ['/usr/lib/python3.11/json/decoder.py', '/usr/lib/python3.11/argparse.py'])
def test_every_scope_of_real_modules(host, path):
    import shutil
    src = host.root / 'real.py'
    shutil.copy(path, src)
    loc = location.CreateFromName(str(src))
    ana = host.cmgr.GetAnalysis(loc, create=True)
    ana.UpdateFromCache()
    cache = ana.fLogicalCache
    import tervan.stmtspan as ss
    scopes = [''] + [cache.GetFullNameForScopeDef(sp) for sp in cache._fLogicalList
                     if sp.fType in (ss.kClassDef, ss.kFunctionDef)]
    incomplete = set()
    sliced = []
    for k, scope in enumerate(scopes):
        s = br.CSingleScopePrimaryScanner(loc, scope, incomplete_scope_set=incomplete)
        end = 0.0 if k % 3 == 0 else 1e18
        while s.Scan(end) is br.kTimedOut:
            pass
        rec = s.fInfo
        assert not rec.does_not_exist and not rec.incomplete, scope
        assert s.SaveToInfoCache() is True
        if end == 0.0:
            sliced.append((scope, fields(rec)))
    assert incomplete == set()
    # The spans are parsed now: scans over them give the same records.
    for scope, f in sliced:
        assert fields(scan(loc, scope).fInfo) == f, scope
