"""A native importer of tervan.namefacts built against the shared
declarations: binding by layout, name and signature, the method tables and
the inline helpers compiled into the importer."""
import pytest

import _nfimporter as imp
import tervan.namefacts as nf
from scripted_factory import CScriptedAnalysisFactory
from vornbase import analysis, location


@pytest.fixture(scope="module", autouse=True)
def bound():
    return imp.bound()


def test_bound_values_are_the_module_objects(bound):
    assert bound["kSetPrefix"] is nf.kSetPrefix and bound["kinds"] == "nc!"
    assert bound["kPrefixLen"] == 2 and bound["gInfoBytesBuilder"] is nf.gInfoBytesBuilder
    assert bound["_kDotLineScopeName"] == ".<def>"


def test_calls_through_pointers_and_tables():
    assert imp.join(b"ab", b"a") == b"a;ab"
    assert imp.set_info(-1) == b":n-1"
    assert imp.kind_matches(nf.CKindFilter(b":c"), ord("c")) is True
    assert imp.kind_matches(nf.CKindFilter(200), -56) is True
    assert imp.resolved_fields(b":cX|0|", location.CreateFromUrl("file:/a.py")) == (99, b":cX|0|", 1, b":c")


@pytest.mark.parametrize("info, expected", [
    (b"", (33, 0)), (b":", (33, 0)), (b":dF(a)", (100, 1)), (b":mC.f()", (109, 1)), (b":UC.f()", (85, 1)),
    (b":cC", (99, 0)), (b"x.y", (33, 0)),
])
def test_inline_kind_helpers(info, expected):
    assert imp.info_kind(info) == expected


def test_inline_scope_helpers():
    assert imp.scope_tests("", "f.<def>") == (1, 1, 0)
    assert imp.scope_tests("C.f", "C.f.<def>") == (0, 1, 1)
    assert imp.scope_tests(b"", "<def>") == (1, 0, 0)
    with pytest.raises(AttributeError, match="endswith"):
        imp.scope_tests("", None)
    with pytest.raises(TypeError):
        imp.scope_tests(None, "x")


@pytest.mark.parametrize("text, pos, expected", [
    (b"(a(b))c", 0, 6), (b"abc", 1, 2), (b"abc", 3, -1), (b"'a)'x", 0, 4), (b"f'{a}'+b", 0, 1), (b"f'{a}'+b", 1, 6),
])
def test_inline_index_step(text, pos, expected):
    assert imp.next_index(text, pos) == expected


def test_inline_builtin_loc():
    factory = CScriptedAnalysisFactory()
    lc = nf.CLocationCache(analysis.CAnalysisManager(factory))
    assert imp.builtin_loc(lc) is None
    factory.SetModule("builtins", ["file:/lib/builtins.pyi"])
    assert imp.builtin_loc(lc) == location.CreateFromUrl("file:/lib/builtins.pyi")
    assert lc._NonInlineGetBuiltinLoc() is imp.builtin_loc(lc)
