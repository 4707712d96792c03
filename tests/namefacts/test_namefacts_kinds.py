"""Kind questions of single infos, kind tests over compound infos, the sorted
join and the kind filter of tervan.namefacts."""
import ctypes
import pickle

import pytest

import _tvtest
import tervan.namefacts as nf
from conftest import run_python


@pytest.mark.parametrize("info, kind", [
    (b"", 33), (b"x.y", 33), (b":", 33), (b":cFoo|0|", 99), (b":G", 71),
    (bytearray(b":n3"), 110), (bytearray(), 33), (b":u/a.py :nx", 117), (b":\xc3", -61),
])
def test_get_info_bytes_kind(info, kind):
    assert nf.GetInfoBytesKind(info) == kind


def test_get_info_bytes_kind_refuses_text():
    for bad in (":n3", None, 5):
        with pytest.raises(TypeError):
            nf.GetInfoBytesKind(bad)


def test_is_def_kind():
    assert [nf.IsDefKind(k) for k in (100, 109, 85, 99, "d", 100.0)] == [True, True, True, False, False, True]

    class Weird:
        def __eq__(self, other):
            return 1 if other == 109 else 0
    assert nf._ByteCodeIsDefKind(Weird()) is True


@pytest.mark.parametrize("s, expected", [
    (b":a3", True), (":a3 f", True), (b":n3", False), ("a:3", False), (":\u00e9", False),
])
def test_is_indexed_arg_name(s, expected):
    assert nf.IsIndexedArgName(s) is expected


def test_is_indexed_arg_name_errors():
    for bad, exc in ((b":", IndexError), ("", IndexError), (b"", IndexError), (None, TypeError),
                     (bytearray(b":a"), TypeError)):
        with pytest.raises(exc):
            nf.IsIndexedArgName(bad)


def test_is_named_typing_symbol():
    f = nf.IsNamedTypingSymbol
    assert f(b"NamedTuple(x)", b"NamedTuple") is True
    assert f(b"().NamedTuple(x)", b"NamedTuple") is True
    assert f(b"().Named", b"NamedTuple") is False
    assert f(b"x = ().NamedTuple", b"NamedTuple", 4) is True
    assert f(b"x = NamedTuple", b"NamedTuple", start=4) is True
    with pytest.raises(AttributeError):
        f(None, b"x")
    with pytest.raises(TypeError):
        f("().NamedTuple", "NamedTuple ")  # str ibytes reaches the bytes prefix test


@pytest.mark.parametrize("ibytes, kinds, expected", [
    (b"", b":c", False), (b":cX", b"", True), (b":cX", (), False), (b":cX", [], False),
    (b"x;:dY", [b":z", b":d"], True), (b"a:cb", b":c", True), (b":cX", iter([b":z", b":c"]), True),
    (":cX", [":c"], True), (b":cX", (b":d", b":U"), False),
    (b":c", b":cX", False), (b"x:cX", b"x:cX", True), (bytearray(b"a:cb"), b":c", True),
    (b"a:cb", [bytearray(b":c")], True), (b"a:c", [58], True), (b"a;c", [58], False),
])
def test_info_contains(ibytes, kinds, expected):
    assert nf.InfoContains(ibytes, kinds) is expected


def test_info_contains_errors():
    with pytest.raises(TypeError):
        nf.InfoContains(b":cX", ":c")  # a str is iterated: str against bytes
    with pytest.raises(TypeError):
        nf.InfoContains(None, b":c")
    with pytest.raises(TypeError):
        nf.InfoContains(b":cX", 5)
    with pytest.raises(TypeError, match=r"InfoContains\(\) takes exactly 2 positional arguments \(1 given\)"):
        nf.InfoContains(b"")


def test_scope_and_equiv_tests():
    assert nf.InfoDefinesScope(b"x;:cA") is True
    assert nf.InfoDefinesScope(b":nA") is False
    assert nf.InfoDefinesScope(ibytes=b":UA") is True
    assert nf.InfoContainsEquiv(b"") is True
    assert nf.InfoContainsEquiv(b"x;:n") is False
    assert nf.InfoContainsEquiv(b"x;:cA") is True


def test_matching_info():
    assert list(nf.MatchingInfo("x;:cA;:dB", ":d")) == [":dB"]
    assert list(nf.MatchingInfo("x;:cA;:dB", ":c", ":d")) == [":cA", ":dB"]
    assert list(nf.MatchingInfo("x;:cA")) == []
    assert list(nf.MatchingInfo(equivs=";:c;", )) == []
    gen = nf.MatchingInfo(b":cA;x", b":c")  # errors only when advanced
    with pytest.raises(TypeError):
        next(gen)
    assert list(nf.MatchingInfo(b":cA;x", b":z")) == []  # no prefix occurs: no split


@pytest.mark.parametrize("a, b, expected", [
    (b"a;c", b"b;c", b"a;b;c"), (b"a", b"a", b"a"), (b"ab", b"a", b"a;ab"), (b"a;a", b"b", b"a;a;b"),
    (b"f(a;b)", b"e", b"e;f(a;b)"), (b"", None, None),
])
def test_join_info_bytes(a, b, expected):
    assert nf.JoinInfoBytes(a, b) == expected


def test_join_info_bytes_identity_and_errors():
    first = b"a"
    assert nf.JoinInfoBytes(first, b"") is first
    second = b"zz"
    assert nf.JoinInfoBytes(b"", second) is second
    with pytest.raises(TypeError, match="object of type 'NoneType' has no len"):
        nf.JoinInfoBytes(None, b"a")
    with pytest.raises(TypeError, match=r"Argument 'ibytes2' has incorrect type \(expected bytes, got str\)"):
        nf.JoinInfoBytes(b"a", "b")


# ---------------------------------------------------------------------------
# Kind filter

def table_of(f):
    return [b for b in range(256) if f.KindMatches(b - 256 if b > 127 else b)]


def test_kind_filter_tables():
    assert table_of(nf.CKindFilter()) == [] and nf.CKindFilter().fValidKinds == ()
    f = nf.CKindFilter(b":c", b":d")
    assert f.fValidKinds == (b":c", b":d") and f.fIncludesPlainEquiv is False
    assert table_of(f) == [ord("c"), ord("d")]
    g = nf.CKindFilter(99, 100)
    assert g.fValidKinds == (b":c", b":d") and table_of(g) == table_of(f)
    h = nf.CKindFilter(b":!")
    assert h.fIncludesPlainEquiv is True and table_of(h) == [33]
    assert nf.CKindFilter(200).KindMatches(-56) is True


def test_kind_filter_new_and_reinit():
    f = nf.CKindFilter.__new__(nf.CKindFilter)
    assert f.fValidKinds is None and f.fIncludesPlainEquiv is False and table_of(f) == []
    f.__init__(b":c")
    f.__init__(b":n")
    assert table_of(f) == [ord("n")] and f.fValidKinds == (b":n",)


def test_kind_filter_errors():
    with pytest.raises(TypeError, match=r"__init__\(\) got an unexpected keyword argument 'k'"):
        nf.CKindFilter(b":c", k=1)
    f = nf.CKindFilter(b":c")
    with pytest.raises(ValueError):
        f.__init__(99, 256)
    with pytest.raises(TypeError):
        f.__init__(99, "d")
    assert f.fValidKinds == (b":c",) and table_of(f) == [ord("c")]  # nothing stored
    with pytest.raises(OverflowError, match="value too large to convert to char"):
        f.KindMatches(200)
    with pytest.raises(TypeError, match="an integer is required"):
        f.KindMatches("c")
    with pytest.raises(AttributeError):
        f.fValidKinds = ()


def test_kind_filter_never_writes_outside_its_table():
    # a non-bytes element behind a bytes first one: its second item is an int
    for bad in ((b":c", [0, 1000]), (b":c", [0, -1])):
        with pytest.raises((ValueError, AssertionError)):
            nf.CKindFilter(*bad)
    r = run_python("import tervan.namefacts as nf\n"
                   "try:\n    nf.CKindFilter(b':c', [0, 1000])\nexcept ValueError as e: print('refused')\n"
                   "f = nf.CKindFilter(b':c', [0, 100]); print(f.KindMatches(100))", optimize=True)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["refused", "True"]


@pytest.mark.parametrize("optimize, out", [(False, "AssertionError"), (True, "True False")])
def test_kind_filter_length_check_depends_on_assertions(optimize, out):
    r = run_python("import tervan.namefacts as nf\n"
                   "try:\n    f = nf.CKindFilter(b':cx')\n    print(f.KindMatches(99), f.KindMatches(120))\n"
                   "except AssertionError:\n    print('AssertionError')", optimize=optimize)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == out


def test_kind_filter_pickle_and_gc():
    f = nf.CKindFilter(b":c", b":!")
    g = pickle.loads(pickle.dumps(f))
    assert type(g) is nf.CKindFilter and g.fValidKinds == f.fValidKinds
    assert g.fIncludesPlainEquiv is True and table_of(g) == table_of(f)
    with pytest.raises(ValueError):
        nf._RestoreCKindFilter(nf.CKindFilter, ((), False, b"\x01" * 10))


def test_kind_filter_native_table_and_layout():
    f = nf.CKindFilter(b":c")
    slot = _tvtest.vtable_slot(nf.CKindFilter, 0)
    matches = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object, ctypes.c_char)(slot)
    assert matches(f, b"c") == 1 and matches(f, b"d") == 0
    # the table read in place, as importers do: header, table pointer, object, int, then 256 ints
    base = id(f) + 16 + 8 + 8 + 4
    assert ctypes.c_int.from_address(base + 4 * ord("c")).value == 1
    assert ctypes.c_int.from_address(id(f) + 16 + 8 + 8).value == 0
