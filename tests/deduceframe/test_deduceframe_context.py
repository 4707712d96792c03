"""tervan.deduceframe: module set-up and the inference context."""
import ctypes
import gc
import io
import os
import sys
import textwrap
import time
import types

import pytest

from conftest import PYTREE, run_python

from tervan import deduceframe as df
from tervan import namefacts as nf
from tervan import _quickreach as qr

import singleton
from vornbase import analysis

C = df.CInferContext
BUILD_DBG = os.path.join(os.path.dirname(PYTREE), "dbg")


def fsn(name, scope="A"):
    return nf.CFullyScopedName(None, scope, name)


def quiet_logger():
    return qr.CLogger("q")


def chain(n=3, **kw):
    """top, ..., leaf: each a SubContext of the one before."""
    ctxs = [C(logger=quiet_logger(), **kw)]
    for _ in range(n - 1):
        ctxs.append(ctxs[-1].SubContext())
    return ctxs


def state(ctx):
    return (ctx.fIncomplete, ctx.fReasonIncomplete)


@pytest.fixture
def clock():
    """Sets the shared clock: clock(value) or clock(callable)."""
    import _tvtest

    cell = ctypes.py_object.from_address(_tvtest.bind_variable("tervan._quickreach", "__TimeFunc", "PyObject *"))
    old = cell.value

    def set_clock(v):
        cell.value = v if callable(v) else (lambda: v)

    yield set_clock
    cell.value = old


@pytest.fixture
def deduce_core_logger():
    """A running analysis manager whose inference engine has a logger."""
    old = singleton.GetSingletons().fAnalysisMgr
    mgr = analysis.CAnalysisManager()
    log = qr.CLogger("core")
    mgr.fDeduceCore = types.SimpleNamespace(fLog=log)
    analysis.InstallAnalysisManager(mgr)
    yield log
    singleton.SetSingleton("fAnalysisMgr", old)


# ---------------------------------------------------------------------------
# Module set-up


def test_module_constants_and_native_variables():
    import _dfimporter as imp

    assert df.kMaxInferenceTime == 0.5
    v = imp.Variables()
    assert v["kMaxInferenceTime"] == 0.5
    assert v["kMaxTriplesToLookFor"] == 16
    assert v["kLogIndent"] == "  "
    assert type(v["_gUnusedInferContextImpl"]) is list
    capi = df.__tv_capi__
    assert list(capi)[:4] == ["kMaxInferenceTime", "kMaxTriplesToLookFor", "kLogIndent", "_gUnusedInferContextImpl"]
    reasons = {k: getattr(C, k) for k in ("kOutOfTime", "kRecursiveInference", "kCannotScan", "kTooManyTerms",
                                          "kMissingImportStar", "kUnresolvedBaseClass")}
    assert reasons == {"kOutOfTime": "out-of-time", "kRecursiveInference": "recursive-inference",
                       "kCannotScan": "cannot-scan", "kTooManyTerms": "too-many-terms",
                       "kMissingImportStar": "missing-import-star",
                       "kUnresolvedBaseClass": "unresolved-base-class"}
    assert hasattr(C, "_CInferContext__Isolated") and not hasattr(C, "__Isolated")


@pytest.mark.parametrize("hook,expected", [
    ("class H:\n    def DebugActive(self): return 1\nsys._vorn_debugger = H()\n", 2.5),
    ("class H:\n    def DebugActive(self): return False\nsys._vorn_debugger = H()\n", 0.5),
    ("", 0.5),
])
def test_debugger_hook_is_asked_at_load(hook, expected):
    code = "import sys\n" + hook + textwrap.dedent("""
        from tervan import deduceframe as df, _quickreach as qr
        import _dfimporter
        c = df.CInferContext(logger=qr.CLogger())
        print(df.kMaxInferenceTime, _dfimporter.Variables()['kMaxInferenceTime'],
              round(c.end_time - c._fStartTime, 3))
        """)
    r = run_python(code)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == [str(expected)] * 3


def test_script_under_debugger_server_gets_longer_budget(tmp_path):
    import subprocess

    script = tmp_path / "s.py"
    script.write_text("import sys\nfrom tervan import deduceframe\n"
                      "print('limit', deduceframe.kMaxInferenceTime, sys._vorn_debugger.DebugActive())\n")
    env = dict(os.environ, PYTHONPATH=PYTREE + os.pathsep + BUILD_DBG)
    r = subprocess.run([sys.executable, "-m", "debughub", str(script)], capture_output=True, text=True, env=env,
                       cwd=str(tmp_path), timeout=120)
    assert r.returncode == 0, r.stderr
    assert "limit 2.5 True" in r.stdout


def test_dbg_disable_time_checks_module_function():
    r = run_python(textwrap.dedent("""
        from tervan import deduceframe as df, _quickreach as qr
        import _dfimporter
        before = df.CInferContext(logger=qr.CLogger(), end_time=-1)
        assert df._DbgDisableTimeChecks() is None
        after = df.CInferContext(logger=qr.CLogger())
        print(df.kMaxInferenceTime, _dfimporter.Variables()['kMaxInferenceTime'],
              round(after.end_time - after._fStartTime), round(before.end_time - before._fStartTime, 3))
        """))
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["86400.0", "86400.0", "86400", "0.5"]


# ---------------------------------------------------------------------------
# Construction, fields and the free list


def test_construction_defaults(clock):
    clock(1000.0)
    lg = quiet_logger()
    c = C(logger=lg)
    assert (c.fMaxTermsToLookFor, c.fNeedsScan, c.end_time, c._fStartTime) == (16, None, 1000.5, 1000.0)
    assert c.fScopesSeen == set() and c.fTermsLookedFor == set() and c.fScopeStack == []
    assert (c.fIncomplete, c.abandoned, c.fIgnoreCache, c.fDontScan, c.fLoggingEnabled) == (False,) * 5
    assert (c.fParentCtx, c.fWholeExpr, c.fReasonIncomplete, c._fCurrentSubTerm) == (None,) * 4
    assert c.fLog is lg and c.fLoggingPrefix == "" and c._fResolutionStepList == []
    assert (c._fIsolatedCount, c._fIsolatedFromReasons) == (0, None)
    e = fsn("e")
    c2 = C(12.0, ("a", "b"), c, lg, 1, 1, 3, True, e)
    assert c2.end_time == 12.0 and c2.fTermsLookedFor == {"a", "b", e} and c2.fParentCtx is c
    assert (c2.fIgnoreCache, c2.fDontScan, c2.fMaxTermsToLookFor, c2._fIsolatedCount, c2.fWholeExpr) == (
        True, True, 3, 1, e)
    assert C(end_time=0.0, logger=lg).end_time == 0.0


def test_default_logger_comes_from_the_deduce_core(deduce_core_logger):
    c = C()
    assert c.fLog is deduce_core_logger and c.fLoggingEnabled is False
    deduce_core_logger.SetOutputFile(io.StringIO())
    assert C().fLoggingEnabled is True


def test_default_logger_missing_raises_after_first_steps():
    old = singleton.GetSingletons().fAnalysisMgr
    singleton.SetSingleton("fAnalysisMgr", types.SimpleNamespace())
    try:
        c = C(logger=quiet_logger(), isolated=True)
        with pytest.raises(AttributeError, match="fDeduceCore"):
            c._Init(isolated=False)
        # only the isolation fields and the start time were written
        assert c._fIsolatedCount == 0 and c.fLog is not None and c._fResolutionStepList == []
    finally:
        singleton.SetSingleton("fAnalysisMgr", old)


@pytest.mark.parametrize("kwargs,error,message", [
    (dict(parent_ctx=5), TypeError, "Argument 'parent_ctx' has incorrect type"),
    (dict(whole_expr="x"), TypeError, "Cannot convert str to tervan.namefacts.CFullyScopedName"),
    (dict(logger=io.StringIO()), TypeError, "Cannot convert _io.StringIO to tervan._quickreach.CLogger"),
    (dict(max_terms_to_look_for=2 ** 31), OverflowError, "value too large to convert to int"),
    (dict(fTermsLookedFor=[[1]]), TypeError, "unhashable"),
    (dict(bogus=1), TypeError, "unexpected keyword argument 'bogus'"),
])
def test_construction_errors(kwargs, error, message):
    kwargs.setdefault("logger", quiet_logger())
    with pytest.raises(error, match=message):
        C(**kwargs)


def test_attribute_conversions_and_checks():
    c = C(logger=quiet_logger())
    c.fIncomplete = "yes"
    c.end_time = 3
    c.fMaxTermsToLookFor = 7
    c._fIsolatedCount = -2
    assert (c.fIncomplete, c.end_time, c.fMaxTermsToLookFor, c._fIsolatedCount) == (True, 3.0, 7, -2)
    c.fReasonIncomplete = [1]
    c.fLoggingPrefix = 5
    assert (c.fReasonIncomplete, c.fLoggingPrefix) == ([1], 5)
    del c.fScopesSeen
    assert c.fScopesSeen is None
    cases = [
        ("fScopesSeen", frozenset(), TypeError, "Expected set, got frozenset"),
        ("fScopeStack", (), TypeError, "Expected list, got tuple"),
        ("_fIsolatedFromReasons", [], TypeError, "Expected dict, got list"),
        ("fParentCtx", 1, TypeError, "Cannot convert int to tervan.deduceframe.CInferContext"),
        ("fWholeExpr", "e", TypeError, "Cannot convert str to tervan.namefacts.CFullyScopedName"),
        ("fLog", 1, TypeError, "Cannot convert int to tervan._quickreach.CLogger"),
        ("fMaxTermsToLookFor", 2 ** 40, OverflowError, "value too large to convert to int"),
        ("end_time", "x", TypeError, "must be real number"),
    ]
    for name, value, error, message in cases:
        with pytest.raises(error, match=message):
            setattr(c, name, value)
    for name in ("fIncomplete", "end_time", "fMaxTermsToLookFor", "_fIsolatedCount"):
        with pytest.raises(NotImplementedError, match="^__del__$"):
            delattr(c, name)


def test_parent_cycles_are_refused():
    top, mid, leaf = chain()
    with pytest.raises(ValueError):
        top.fParentCtx = leaf
    with pytest.raises(ValueError):
        top._Init(parent_ctx=top, logger=quiet_logger())
    assert top.fParentCtx is None and mid.fParentCtx is top


def test_subcontext_inherits_and_copies():
    lg = quiet_logger()
    top = C(end_time=123.0, fTermsLookedFor=["t"], logger=lg, ignore_cache=True, dont_scan=True,
            max_terms_to_look_for=5, whole_expr=fsn("e"))
    sub = top.SubContext()
    assert (sub.end_time, sub.fLog, sub.fIgnoreCache, sub.fDontScan, sub.fMaxTermsToLookFor) == (
        123.0, lg, True, True, 5)
    assert sub.fParentCtx is top and sub.fWholeExpr is None and sub.fScopesSeen == set()
    assert sub.fTermsLookedFor == top.fTermsLookedFor and sub.fTermsLookedFor is not top.fTermsLookedFor
    sub.fTermsLookedFor.add("x")
    assert "x" not in top.fTermsLookedFor
    assert (sub._fIsolatedCount, sub.fLoggingPrefix) == (0, "")
    iso = top.SubContext(isolated=True)
    assert iso.fTermsLookedFor == set() and iso._fIsolatedCount == 1 and iso._fIsolatedFromReasons is None


def test_subcontext_logging_prefix():
    lg = qr.CLogger("L")
    lg.SetOutputFile(io.StringIO())
    top = C(logger=lg)
    top.IncreaseLogIndent()
    assert top.SubContext().fLoggingPrefix == "    "
    quiet = C(logger=quiet_logger())
    quiet.IncreaseLogIndent()
    assert quiet.SubContext().fLoggingPrefix == ""


def test_done_blanks_and_recycles():
    pool = df.__dict__.get("_gUnusedInferContextImpl")  # not a Python attribute
    assert pool is None
    import _dfimporter as imp

    pool = imp.Variables()["_gUnusedInferContextImpl"]
    top = C(logger=quiet_logger())
    sub = top.SubContext(isolated=True)
    sub.AddScopeSeen("l", "s")
    sub.fIncomplete = True
    sub.abandoned = True
    assert sub.Done() is None
    assert pool[-1] is sub
    assert (sub.fIncomplete, sub.end_time, sub.fMaxTermsToLookFor, sub.abandoned, sub.fIgnoreCache,
            sub._fStartTime, sub._fIsolatedCount) == (False, 0.0, 0, False, False, 0.0, 0)
    for name in ("fScopesSeen", "fTermsLookedFor", "fParentCtx", "fScopeStack", "fLog", "fLoggingPrefix",
                 "_fResolutionStepList", "_fIsolatedFromReasons"):
        assert getattr(sub, name) is None, name
    n = len(pool)
    other = C(logger=quiet_logger())
    again = other.SubContext()
    assert again is sub and len(pool) == n - 1
    assert again.fParentCtx is other and again.fScopesSeen == set() and again._fIsolatedCount == 0


def test_done_twice_puts_the_context_once_on_the_free_list():
    import _dfimporter as imp

    pool = imp.Variables()["_gUnusedInferContextImpl"]
    c = C(logger=quiet_logger())
    c.Done()
    c.Done()
    assert sum(1 for x in pool if x is c) == 1
    top = C(logger=quiet_logger())
    a, b = top.SubContext(), top.SubContext()
    assert a is c and b is not c


def test_contexts_are_collected_in_cycles():
    c = C(logger=quiet_logger())
    c.fScopeStack.append(c)
    c.fReasonIncomplete = c
    n = len(gc.get_objects())
    del c
    gc.collect()
    assert len(gc.get_objects()) <= n


def test_long_chain_is_released_without_deep_recursion():
    c = C(logger=quiet_logger())
    for _ in range(200000):
        c = C(logger=c.fLog, parent_ctx=c)
    del c
    gc.collect()


# ---------------------------------------------------------------------------
# Time budget


def test_out_of_time(clock):
    clock(100.0)
    top, mid, leaf = chain(end_time=100.0)
    mid.MarkAsIncomplete("cannot-scan")
    assert leaf.OutOfTime() is False  # equal to the end: not yet
    clock(100.001)
    assert leaf.OutOfTime() is True
    assert [c.abandoned for c in (top, mid, leaf)] == [True] * 3
    assert [state(c) for c in (top, mid, leaf)] == [(True, "cannot-scan"), (True, "cannot-scan"),
                                                    (True, "out-of-time")]
    clock(lambda: 1 / 0)  # abandoned: the clock is not read
    leaf._DbgDisableTimeChecks()
    assert leaf.OutOfTime() is True and leaf.end_time == top.end_time == float(sys.maxsize)


def test_out_of_time_logs_only_with_logging_on(clock, capsys):
    clock(5.0)
    lg = qr.CLogger("X")
    out = io.StringIO()
    lg.SetOutputFile(out)
    c = C(end_time=1.0, logger=lg)
    c.IncreaseLogIndent()
    assert c.OutOfTime() is True
    assert out.getvalue() == "X: Abandoning inference, out of time: end time = 1.000; now = 5.000\n"
    captured = capsys.readouterr()
    assert captured.out == "  stack is:\n" and "test_out_of_time_logs_only" in captured.err
    q = C(end_time=1.0, logger=quiet_logger())
    assert q.OutOfTime() is True
    assert capsys.readouterr() == ("", "")


def test_clock_failure_propagates(clock):
    c = C(end_time=1.0, logger=quiet_logger())
    clock(lambda: 1 / 0)
    with pytest.raises(ZeroDivisionError):
        c.OutOfTime()
    assert c.abandoned is False
    with pytest.raises(ZeroDivisionError):
        C(logger=quiet_logger())


def test_sub_contexts_share_the_absolute_end(clock):
    clock(10.0)
    top = C(logger=quiet_logger())
    clock(10.4)
    sub = top.SubContext()
    assert sub.end_time == top.end_time == 10.5 and sub._fStartTime == 10.4


# ---------------------------------------------------------------------------
# Incompleteness and isolation


def test_mark_as_incomplete_keeps_an_earlier_mark():
    top, mid, leaf = chain()
    leaf.MarkAsIncomplete("missing-import-star")
    mid.fIncomplete = mid.fReasonIncomplete = None  # complete parent of an incomplete context
    mid.fIncomplete = False
    leaf.MarkAsIncomplete("cannot-scan")
    assert state(mid) == (False, None) and state(leaf) == (True, "missing-import-star")
    leaf.MarkAsIncomplete("cannot-scan", stop_at_isolated=False)
    assert state(mid) == (True, "cannot-scan") and state(top) == (True, "missing-import-star")


def test_isolated_middle_then_abandon():
    top = C(logger=quiet_logger())
    mid = top.SubContext(isolated=True)
    leaf = mid.SubContext()
    leaf.MarkAsIncomplete("missing-import-star")
    assert [state(c) for c in (top, mid, leaf)] == [(False, None)] + [(True, "missing-import-star")] * 2
    leaf._Abandon()
    assert [state(c)[1] for c in (top, mid, leaf)] == ["out-of-time", "missing-import-star", "missing-import-star"]
    assert [c.abandoned for c in (top, mid, leaf)] == [True] * 3


def test_reason_none_stops_at_any_isolation_and_is_not_cleared():
    top = C(logger=quiet_logger())
    mid = top.SubContext()
    mid.StartIsolating("too-many-terms")
    leaf = mid.SubContext()
    leaf.MarkAsIncomplete(None)
    assert [state(c) for c in (top, mid, leaf)] == [(False, None), (True, None), (True, None)]
    leaf.ClearIncomplete()
    assert state(leaf) == (True, None)


def test_reason_specific_isolation():
    top = C(logger=quiet_logger())
    mid = top.SubContext()
    mid.StartIsolating("too-many-terms")
    assert mid._fIsolatedFromReasons == {"too-many-terms": 1}
    leaf = mid.SubContext()
    leaf.MarkAsIncomplete("too-many-terms")
    assert state(top) == (False, None) and state(mid) == (True, "too-many-terms")
    leaf2 = C(logger=quiet_logger(), parent_ctx=mid)
    mid.fIncomplete = False
    leaf2.MarkAsIncomplete("cannot-scan")
    assert state(top) == (True, "cannot-scan")


def test_isolation_narrowed_then_restored():
    top = C(logger=quiet_logger())
    iso = top.SubContext(isolated=True)
    import _dfimporter as imp

    assert imp.IsIsolatedFor(iso, "cannot-scan") and iso._CInferContext__Isolated("cannot-scan")
    iso.StartIsolating("too-many-terms")
    iso.StartIsolating("too-many-terms")
    assert iso._fIsolatedCount == 3 and iso._fIsolatedFromReasons == {"too-many-terms": 2}
    for reason, expected in (("cannot-scan", False), ("too-many-terms", True), (None, True)):
        assert iso._CInferContext__Isolated(reason) is expected
        assert imp.IsIsolatedFor(iso, reason) is expected
    iso.MarkAsIncomplete("too-many-terms")
    iso.EndIsolating("too-many-terms")
    iso.EndIsolating("too-many-terms")
    assert iso._fIsolatedCount == 1 and iso._fIsolatedFromReasons is None
    assert iso._CInferContext__Isolated("cannot-scan") is True
    assert state(top) == (False, None)  # the count is still 1: nothing passed up
    iso.EndIsolating("other")
    assert state(top) == (True, "too-many-terms")
    c = C(logger=quiet_logger())
    c.StartIsolating("r")
    with pytest.raises(TypeError, match="unhashable"):
        c._CInferContext__Isolated([])
    with pytest.raises(TypeError, match="unhashable"):
        imp.IsIsolatedFor(c, [])


@pytest.mark.parametrize("propagate,expected", [(False, (False, None)), (True, (True, "cannot-scan"))])
def test_end_isolating_propagation(propagate, expected):
    top = C(logger=quiet_logger())
    sub = top.SubContext()
    sub.StartIsolating("cannot-scan")
    sub.MarkAsIncomplete("cannot-scan")
    assert state(top) == (False, None)
    sub.EndIsolating("cannot-scan", propagate)
    assert state(top) == expected and sub._fIsolatedCount == 0


def test_too_many_terms_stops_at_the_top_expression(capsys):
    top, mid, leaf = chain()
    top.SetWholeExpr(fsn("top"), False)
    mid.SetWholeExpr(fsn("mid"), False)
    for c in (mid, leaf):
        c.fIncomplete, c.fReasonIncomplete = True, "cannot-scan"
    leaf.MarkIncompleteForTooManyTerms()
    assert [state(c) for c in (top, mid, leaf)] == [(False, None), (True, "too-many-terms"),
                                                    (True, "too-many-terms")]
    # no whole expression up to the first isolated context: nothing marked
    a = C(logger=quiet_logger())
    b = a.SubContext(isolated=True)
    b.MarkIncompleteForTooManyTerms()
    assert state(b) == (False, None)
    assert capsys.readouterr().out == ""


def test_too_many_terms_without_a_match_prints_with_assertions_only():
    code = textwrap.dedent("""
        from tervan import deduceframe as df, namefacts as nf, _quickreach as qr
        class Weird(nf.CFullyScopedName):  # never equal, even to itself
            def __eq__(self, other): return False
            __hash__ = object.__hash__
        top = df.CInferContext(logger=qr.CLogger(), whole_expr=Weird(None, 'A', 'top'))
        sub = top.SubContext()
        sub.SetWholeExpr(Weird(None, 'A', 'sub'), False)
        sub.MarkIncompleteForTooManyTerms()
        print(top.fReasonIncomplete, sub.fReasonIncomplete)
        """)
    r = run_python(code)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == "Unable to find top of ctx stack" and len(lines) == 4
    assert lines[1].startswith("  0: start time = ") and lines[2].startswith("  1: ")
    assert lines[3] == "too-many-terms too-many-terms"
    r = run_python(code, optimize=True)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["too-many-terms too-many-terms"]


def test_recursive_inference_marks_below_the_term():
    top, mid, leaf = chain()
    t = fsn("t")
    top.SetWholeExpr(t, True)
    top.MarkAsIncomplete("missing-import-star")
    leaf.MarkIncompleteForRecursiveInference(t)
    assert [state(c) for c in (mid, leaf)] == [(True, "recursive-inference")] * 2
    assert state(top) == (True, "missing-import-star")


def test_recursive_inference_stops_at_isolation_and_prints(capsys, clock):
    clock(7.0)
    top = C(logger=quiet_logger(), whole_expr=fsn("t"))
    mid = top.SubContext(isolated=True)
    leaf = mid.SubContext()
    leaf.MarkIncompleteForRecursiveInference(fsn("t"))
    assert [state(c)[0] for c in (top, mid, leaf)] == [False, True, True]
    out = capsys.readouterr().out
    assert out == ("Unable to find whole expression\n"
                   "  0: start time = 7.000; whole expr: CFullyScopedName(None, 'A', 't')\n"
                   "  1: start time = 7.000; whole expr: None\n"
                   "  2: start time = 7.000; whole expr: None\n")


def test_clear_incomplete():
    top = C(logger=quiet_logger())
    mid = top.SubContext()
    mid.StartIsolating("missing-import-star")
    mid.MarkAsIncomplete("cannot-scan")
    leaf = mid.SubContext()
    leaf.MarkAsIncomplete("missing-import-star")
    top.MarkAsIncomplete("cannot-scan")
    leaf.ClearIncomplete()
    assert [state(c) for c in (top, mid, leaf)] == [(True, "cannot-scan"), (False, None), (False, None)]


def test_clear_incomplete_never_clears_out_of_time():
    code = textwrap.dedent("""
        from tervan import deduceframe as df, _quickreach as qr
        top = df.CInferContext(logger=qr.CLogger())
        sub = top.SubContext()
        sub._Abandon()
        try:
            sub.ClearIncomplete()
        except AssertionError as e:
            print('AssertionError', repr(str(e)))
        print(sub.fIncomplete, sub.fReasonIncomplete, top.fIncomplete, top.fReasonIncomplete, top.abandoned)
        """)
    r = run_python(code)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["AssertionError ''", "True out-of-time True out-of-time True"]
    r = run_python(code, optimize=True)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["True out-of-time True out-of-time True"]


def test_isolated_ignoring_term_looked_for():
    top = C(logger=quiet_logger(), fTermsLookedFor=["t"])
    iso = top.SubContext(isolated=True)
    assert iso.IsolatedIgnoringTermLookedFor("t") is True
    assert iso.IsolatedIgnoringTermLookedFor("u") is False
    top.fTermsLookedFor = None
    with pytest.raises(TypeError, match="^'NoneType' object is not iterable$"):
        iso.IsolatedIgnoringTermLookedFor("u")


def test_find_top_expr():
    top, mid, me = chain()
    assert (me._FindTopExpr(True), me._FindTopExpr(False)) == (None, None)
    me.SetWholeExpr(fsn("me"), False)
    assert me._FindTopExpr(False) == fsn("me")
    top.SetWholeExpr(fsn("top"), False)
    mid.SetWholeExpr(fsn("mid"), False)
    mid._fIsolatedCount = 1
    assert me._FindTopExpr(True) == fsn("mid") and me._FindTopExpr(False) == fsn("top")
    mid.fWholeExpr = None
    assert me._FindTopExpr(True) == fsn("me")
    with pytest.raises(TypeError):
        me._FindTopExpr()


# ---------------------------------------------------------------------------
# Scopes seen, needs scan, whole expression


def test_add_scope_seen_stops_early():
    top, mid, leaf = chain()
    top.AddScopeSeen("l", "s")
    leaf.AddScopeSeen("l", "s")
    assert ("l", "s") in mid.fScopesSeen and leaf.fScopesSeen == {("l", "s")}
    # a pair the context already holds is not carried further
    mid.fScopesSeen = set()
    leaf.AddScopeSeen("l", "s")
    assert mid.fScopesSeen == set()
    with pytest.raises(TypeError):
        leaf.AddScopeSeen("l")


def test_scopes_seen_hold_the_pairs_given():
    """Each context of the chain holds the (location, scope name) pair given,
    whatever object made the equal scope name, a str subclass staying one."""
    class Name(str):
        pass

    top, mid, leaf = chain()
    loc = object()
    for scope in ("s", "".join(["s"]), Name("s"), "t"):
        leaf.AddScopeSeen(loc, scope)
    for ctx in (top, mid, leaf):
        assert ctx.fScopesSeen == {(loc, "s"), (loc, "t")}
    other = chain()[2]
    other.AddScopeSeen(loc, Name("u"))
    (pair,) = other.fScopesSeen
    assert type(pair[1]) is Name and pair == (loc, "u")
    other.AddScopeSeen(object(), "s")
    assert len(other.fScopesSeen) == 2


def test_update_scopes_seen():
    top, mid, leaf = chain()
    top.fScopesSeen.add(("a", "1"))
    leaf.UpdateScopesSeen(set())
    mid.fScopesSeen.add(("a", "1"))
    leaf.fScopesSeen.add(("a", "1"))
    leaf.UpdateScopesSeen(frozenset({("a", "1"), ("b", "2")}))
    assert mid.fScopesSeen == leaf.fScopesSeen == {("a", "1"), ("b", "2")}
    assert top.fScopesSeen == {("a", "1"), ("b", "2")}
    mid.fScopesSeen = None
    with pytest.raises(TypeError):
        leaf.UpdateScopesSeen({("c", "3")})
    assert ("c", "3") in leaf.fScopesSeen


def test_add_to_needs_scan():
    top, mid, leaf = chain()
    leaf.AddToNeedsScan(set())
    assert top.fNeedsScan == mid.fNeedsScan == leaf.fNeedsScan == set()
    mid.AddToNeedsScan({"x"})
    leaf.AddToNeedsScan({"x", "y"})
    assert top.fNeedsScan == mid.fNeedsScan == leaf.fNeedsScan == {"x", "y"}
    assert top.fNeedsScan is not mid.fNeedsScan
    with pytest.raises(TypeError, match="expected set, got frozenset"):
        leaf.AddToNeedsScan(frozenset())


def test_set_whole_expr():
    c = C(logger=quiet_logger())
    e = fsn("e")
    c.SetWholeExpr(e, False)
    assert c.fWholeExpr is e and e not in c.fTermsLookedFor
    with pytest.raises(AssertionError):
        c.SetWholeExpr(fsn("f"), True)
    assert c.fWholeExpr is e
    d = C(logger=quiet_logger())
    d.SetWholeExpr(e, True)
    assert e in d.fTermsLookedFor
    with pytest.raises(TypeError):
        d.SetWholeExpr(e)
    with pytest.raises(TypeError, match="Cannot convert"):
        C(logger=quiet_logger()).SetWholeExpr("x", False)
    code = textwrap.dedent("""
        from tervan import deduceframe as df, namefacts as nf, _quickreach as qr
        c = df.CInferContext(logger=qr.CLogger(), whole_expr=nf.CFullyScopedName(None, 'A', 'e'))
        c.SetWholeExpr(nf.CFullyScopedName(None, 'A', 'f'), False)
        print(c.fWholeExpr.name)
        """)
    r = run_python(code, optimize=True)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "f"


def test_released_context_in_the_chain():
    top, mid, leaf = chain()
    mid.Done()
    with pytest.raises(TypeError):
        leaf.AddScopeSeen("l", "s")
    assert leaf.fScopesSeen == {("l", "s")}


# ---------------------------------------------------------------------------
# Resolution steps and logging


def test_add_resolution_step_single_sub_step_replacement():
    e, t = fsn("e"), fsn("t")
    c = C(logger=quiet_logger(), whole_expr=e)
    c.AddResolutionStep(e, "r", ((e, "r", "x"),))
    assert c.GetResolutionStepList() == [(e, "r", "x")]
    c.AddResolutionStep(e, "r", ((e, "r", "x"),))
    assert c.GetResolutionStepList()[1] == (e, "r", ((e, "r", "x"),))
    cases = [
        (e, t, "r", ((e, "r", "x"),), (t, "r", ((e, "r", "x"),))),  # other term than the whole expr
        (None, t, "r", ((t, "r", "x"),), (t, "r", "x")),  # no whole expression: any term
        (None, t, "r", ((e, "r", "x"),), (t, "r", ((e, "r", "x"),))),  # sub step of another term
        (None, t, "r", ((t, "s", "x"),), (t, "r", ((t, "s", "x"),))),  # another result
        (None, t, "r", ((t, "r", "x"), (t, "r", "y")), (t, "r", ((t, "r", "x"), (t, "r", "y")))),
    ]
    for whole, term, resolved, subs, expected in cases:
        c = C(logger=quiet_logger(), whole_expr=whole)
        c.AddResolutionStep(term, resolved, subs)
        assert c.GetResolutionStepList() == [expected]
    c = C(logger=quiet_logger())
    c.AddResolutionStep(t, "r")
    assert c.GetResolutionStepList() == [(t, "r", ())]
    assert c.GetLastResolutionStep() == (t, "r", ())


def test_sub_steps():
    t = fsn("t")
    c = C(logger=quiet_logger())
    assert c.GetLastResolutionStep() is None and c.GetCurrentPartStepList() is None
    c.BeginSubStep(t)
    assert c.GetCurrentPartStepList() == [] and c.GetLastResolutionStep() is None
    with pytest.raises(NotImplementedError):
        c.GetResolutionStepList()
    c.AddResolutionStep(t, "r", ((t, "r", "x"),))  # no replacement inside a sub step
    c.AddResolutionStep(fsn("u"), "s")
    L = c.GetCurrentPartStepList()
    assert c.GetLastResolutionStep() == (fsn("u"), "s", ())
    c.EndSubStep("R")
    steps = c.GetResolutionStepList()
    assert steps == [(t, "R", L)] and steps[0][2] is L and len(L) == 2
    assert c.GetCurrentPartStepList() is None and c._fCurrentSubTerm is None
    c.BeginSubStep(t)
    c.AddResolutionStep(t, "r", "x")
    c.EndSubStep("r")
    assert c.GetResolutionStepList()[-1] == (t, "r", "x")
    c.BeginSubStep(t)
    c.EndSubStep("z")
    assert c.GetResolutionStepList()[-1] == (t, "z", [])
    with pytest.raises(TypeError, match="^object of type 'NoneType' has no len\\(\\)$"):
        c.EndSubStep("z")
    assert len(c.GetResolutionStepList()) == 3 and c.fLoggingPrefix == ""


def test_begin_sub_step_twice_and_bad_part():
    t = fsn("t")
    c = C(logger=quiet_logger())
    c.BeginSubStep(t)
    with pytest.raises(AssertionError):
        c.BeginSubStep(t)
    assert c.fLoggingPrefix == "  "
    d = C(logger=quiet_logger())
    with pytest.raises(TypeError, match="Cannot convert"):
        d.BeginSubStep("x")
    assert d.GetCurrentPartStepList() == [] and d._fCurrentSubTerm is None
    code = textwrap.dedent("""
        from tervan import deduceframe as df, namefacts as nf, _quickreach as qr
        t = nf.CFullyScopedName(None, 'A', 't')
        c = df.CInferContext(logger=qr.CLogger())
        c.BeginSubStep(t)
        c.AddResolutionStep(t, 1)
        c.BeginSubStep(t)
        print(repr(c.fLoggingPrefix), c.GetCurrentPartStepList())
        """)
    r = run_python(code, optimize=True)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "'    ' []"


def test_logging_lines_and_indentation():
    out = io.StringIO()
    lg = qr.CLogger("X")
    lg.SetOutputFile(out)
    c = C(logger=lg)
    c.Log("a %r", (1,))
    c.Log("b %s %s", ["x", "y"])
    c.Log("plain %r")
    t = fsn("t")
    c.IncreaseLogIndent()
    c.BeginSubStep(t)
    c.Log("inner")
    c.EndSubStep(5)
    c.DecreaseLogIndent()
    c.DecreaseLogIndent()
    assert c.fLoggingPrefix == ""
    assert out.getvalue().splitlines() == [
        "X: a 1", "X: b x y", "X: plain %r",
        "X:   Begin sub step: CFullyScopedName(None, 'A', 't')",
        "X:     inner",
        "X:   End sub step: 5",
    ]
    with pytest.raises(TypeError):
        c.Log()


def test_logging_off_never_calls_the_logger():
    c = C(logger=quiet_logger())
    c.Log("x %r", object())  # args not even looked at
    c.BeginSubStep(fsn("t"))
    assert c.fLoggingPrefix == "  "
    c.EndSubStep(1)
    assert c.fLoggingPrefix == ""
    c.fLog = None
    c.Log("still nothing")


def test_print_ctx_stack(capsys, clock):
    clock(2.5)
    top, mid, leaf = chain()
    assert top._PrintCtxStack() == 0
    assert capsys.readouterr().out == "  0: start time = 2.500; whole expr: None\n"
    assert leaf._PrintCtxStack() == 2
    assert [l.split(":")[0] for l in capsys.readouterr().out.splitlines()] == ["  0", "  1", "  2"]


# ---------------------------------------------------------------------------
# Native callers


def test_native_slots_and_layout(clock):
    import _dfimporter as imp

    clock(50.0)
    top = C(logger=quiet_logger(), end_time=60.0, max_terms_to_look_for=9, isolated=True)
    assert imp.Layout(top) == (0, 60.0, 9, 0, None, 50.0, 1)
    imp.Cycles(top, 10, "loc")
    assert top.fScopesSeen == {("loc", "f")}
    sub = top.SubContext()
    assert imp.Mark(sub, "cannot-scan", None) is False  # default: stop at isolated
    assert state(top) == (True, "cannot-scan")
    clock(61.0)
    assert imp.Mark(sub, "x", False) is True and top.abandoned


def test_misuse_never_crashes():
    import _dfimporter as imp

    pool = imp.Variables()["_gUnusedInferContextImpl"]
    blank = C.__new__(C)
    for call in (lambda: blank.AddScopeSeen(1, 2), lambda: blank.UpdateScopesSeen({1}),
                 lambda: blank.AddResolutionStep(1, 2), lambda: blank.IsolatedIgnoringTermLookedFor(1),
                 lambda: blank.SubContext(), lambda: blank.IncreaseLogIndent()):
        with pytest.raises((TypeError, AttributeError)):
            call()
    assert blank.GetLastResolutionStep() is None and blank.OutOfTime() is True
    blank.Done()
    assert blank not in pool
    pool.append("junk")
    try:
        with pytest.raises(TypeError):
            C(logger=quiet_logger()).SubContext()
    finally:
        pool.remove("junk")


def test_lookups_survive_keys_that_replace_the_looked_up_field():
    import _dfimporter as imp

    c = C(logger=quiet_logger(), fTermsLookedFor=["t"])
    c.StartIsolating("too-many-terms")

    class Meddler:
        def __init__(self, text, field):
            self.text, self.field = text, field

        def __hash__(self):
            return hash(self.text)

        def __eq__(self, other):
            setattr(c, self.field, None)
            gc.collect()
            return other == self.text

    assert c._CInferContext__Isolated(Meddler("too-many-terms", "_fIsolatedFromReasons")) is True
    c.StartIsolating("too-many-terms")
    assert imp.IsIsolatedFor(c, Meddler("too-many-terms", "_fIsolatedFromReasons")) is True
    assert c.IsolatedIgnoringTermLookedFor(Meddler("t", "fTermsLookedFor")) is True
    c.fScopesSeen = {(Meddler("x", "fScopesSeen"), "s")}
    c.AddScopeSeen("x", "s")
    assert c.fScopesSeen is None
