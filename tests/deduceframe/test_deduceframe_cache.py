"""tervan.deduceframe: the context-aware cache."""
import ctypes
import textwrap

import pytest

from conftest import run_python

from tervan import blockfact as bf
from tervan import deduceframe as df
from tervan import _quickreach as qr

C = df.CInferContext


def ctx(**kw):
    return C(logger=qr.CLogger(), **kw)


@pytest.fixture
def clock():
    import _tvtest

    cell = ctypes.py_object.from_address(_tvtest.bind_variable("tervan._quickreach", "__TimeFunc", "PyObject *"))
    old = cell.value

    def set_clock(v):
        cell.value = lambda: v

    yield set_clock
    cell.value = old


@pytest.fixture
def cache():
    c = df.CContextAwareCache("test", 100)
    yield c
    if not c.destroyed():
        c.destroy()


def computed(reason=None, scopes=(("L", "f"),), steps=()):
    """A sub-context that computed something: its scopes seen, steps and mark."""
    sub = ctx().SubContext()
    for loc, scope in scopes:
        sub.AddScopeSeen(loc, scope)
    for step in steps:
        sub.AddResolutionStep(*step)
    if reason is not None:
        sub.MarkAsIncomplete(reason)
    return sub


def test_class_shape(cache):
    import vornbase.destroyable as vd

    assert issubclass(df.CContextAwareCache, vd.CDestroyable)
    assert type(cache._fScopeDependentCache) is bf.CScopeDependantCache
    with pytest.raises(AttributeError):
        cache._fScopeDependentCache = None
    with pytest.raises(TypeError):
        df.CContextAwareCache("n")
    with pytest.raises(TypeError):
        cache.StoreCachedResult("k", 1)
    with pytest.raises(TypeError):
        cache.FindCachedResult("k")


def test_miss_leaves_the_context_alone(cache):
    c = ctx()
    assert cache.FindCachedResult("k", c) is None
    assert c.fScopesSeen == set() and not c.fIncomplete


def test_complete_result_carries_its_scopes(cache):
    cache.StoreCachedResult("k", "R", computed(scopes=[("L", "f"), ("L", "g")]))
    top = ctx()
    c = top.SubContext()
    assert cache.FindCachedResult("k", c) == "R"
    assert c.fScopesSeen == top.fScopesSeen == {("L", "f"), ("L", "g")}
    assert (c.fIncomplete, top.fIncomplete) == (False, False)
    assert cache.FindCachedResult("k", None) == "R"


def test_incomplete_result_marks_the_finder(cache):
    cache.StoreCachedResult("k", "R", computed("too-many-terms"))
    top = ctx()
    iso = top.SubContext(isolated=True)
    c = iso.SubContext()
    assert cache.FindCachedResult("k", c) == "R"
    assert [x.fReasonIncomplete for x in (top, iso, c)] == [None, "too-many-terms", "too-many-terms"]
    other = ctx()
    other.MarkAsIncomplete("cannot-scan")
    cache.FindCachedResult("k", other)
    assert other.fReasonIncomplete == "cannot-scan"


@pytest.mark.parametrize("reason", ["recursive-inference", "cannot-scan"])
def test_never_stored_reasons_remove_the_entry(cache, reason):
    cache.StoreCachedResult("k", "old", computed())
    cache.StoreCachedResult("k", "new", computed(reason))
    assert cache.FindCachedResult("k", None) is None


@pytest.mark.parametrize("reason", ["missing-import-star", "unresolved-base-class", "mine", None])
def test_other_reasons_are_stored(cache, reason):
    sub = computed()
    sub.fIncomplete = True
    sub.fReasonIncomplete = reason
    cache.StoreCachedResult("k", "R", sub)
    c = ctx()
    assert cache.FindCachedResult("k", c) == "R"
    assert c.fReasonIncomplete == reason and c.fIncomplete == (reason is not None)


def test_out_of_time_results_need_half_the_budget(cache, clock):
    clock(100.0)
    sub = computed()
    sub._Abandon()
    cache.StoreCachedResult("k", "old", computed())
    clock(100.1)
    cache.StoreCachedResult("k", "R", sub)
    assert cache.FindCachedResult("k", None) is None
    clock(100.3)
    cache.StoreCachedResult("k", "R", sub)
    c = ctx()
    assert cache.FindCachedResult("k", c) == "R" and c.fReasonIncomplete == "out-of-time"


def test_out_of_time_threshold_follows_the_current_budget():
    r = run_python(textwrap.dedent("""
        from tervan import deduceframe as df, _quickreach as qr
        cache = df.CContextAwareCache('t', 10)
        sub = df.CInferContext(logger=qr.CLogger())
        sub._Abandon()
        sub._fStartTime -= 1.0   # one second spent
        df._DbgDisableTimeChecks()
        cache.StoreCachedResult('k', 'R', sub)
        print(cache.FindCachedResult('k', None))
        """))
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "None"


def test_ignore_scopes_seen(cache):
    ic = bf.CInfoCache()
    cache.StoreCachedResult("k", "R", computed(), True)
    cache.StoreCachedResult("j", "S", computed())
    ic.emit("scopes-modified", ic, {"L": {"f"}}, {})
    c = ctx()
    assert cache.FindCachedResult("k", c) == "R" and c.fScopesSeen == set()
    assert cache.FindCachedResult("j", c) is None


def test_entries_leave_when_their_scopes_change(cache):
    ic = bf.CInfoCache()
    cache.StoreCachedResult("f", 1, computed(scopes=[("L", "f")]))
    cache.StoreCachedResult("g", 2, computed(scopes=[("L", "g")]))
    ic.emit("scopes-modified", ic, {}, {"L": {"f"}})  # incomplete flag alone: kept
    assert cache.FindCachedResult("f", None) == 1
    ic.emit("scopes-modified", ic, {"L": {"f"}}, {})
    assert cache.FindCachedResult("f", None) is None and cache.FindCachedResult("g", None) == 2
    cache.Clear()
    assert cache.FindCachedResult("g", None) is None


def test_stored_none_still_merges(cache):
    cache.StoreCachedResult("k", None, computed("too-many-terms"))
    c = ctx()
    assert cache.FindCachedResult("k", c) is None
    assert c.fScopesSeen == {("L", "f")} and c.fReasonIncomplete == "too-many-terms"


def test_steps_are_a_snapshot(cache):
    sub = computed(steps=[("t", 1)])
    cache.StoreCachedResult("k", "R", sub)
    sub.AddResolutionStep("u", 2)
    value, scopes = cache._fScopeDependentCache.LookupInCache("k")
    assert value == ("R", (("t", 1, ()),), None) and scopes == frozenset({("L", "f")})


def test_bad_contexts(cache):
    cache.StoreCachedResult("k", "R", computed())
    with pytest.raises(TypeError, match="sub_ctx"):
        cache.StoreCachedResult("k", "R", None)
    with pytest.raises(TypeError, match="parent_ctx"):
        cache.FindCachedResult("k", "ctx")
    released = computed()
    released.Done()
    with pytest.raises(TypeError):
        cache.StoreCachedResult("k", "X", released)
    assert cache.FindCachedResult("k", None) == "R"


def test_destroy_releases_the_scope_dependent_cache():
    cache = df.CContextAwareCache("d", 10)
    dep = cache._fScopeDependentCache
    cache.StoreCachedResult("k", "R", computed())
    cache.destroy()
    assert cache.destroyed() and cache._fScopeDependentCache is dep
    assert dep.LookupInCache("k")[0] is None
    ic = bf.CInfoCache()
    ic.emit("scopes-modified", ic, {"L": {"f"}}, {})


def test_uninitialised_cache_raises():
    blank = df.CContextAwareCache.__new__(df.CContextAwareCache)
    with pytest.raises(AttributeError):
        blank.FindCachedResult("k", None)
    with pytest.raises(AttributeError):
        blank.StoreCachedResult("k", 1, ctx())
    with pytest.raises(AttributeError):
        blank.Clear()


def test_native_slots(cache):
    import _dfimporter as imp

    c = ctx()
    assert imp.CacheCalls(cache, "k", "R", computed("too-many-terms"), c) == "R"
    assert c.fReasonIncomplete == "too-many-terms" and c.fScopesSeen == {("L", "f")}
