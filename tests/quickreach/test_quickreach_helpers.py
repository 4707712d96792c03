"""Logger, non-nested search, info-bytes merge, clock and small helpers, span index of tervan._quickreach."""
import ctypes
import gc
import math
import pickle
import struct
import time

import pytest

import tervan._quickreach as qr
from conftest import PYTREE, run_python


def run(code, optimize=False):
    r = run_python(f"import sys; sys.path.insert(0, {PYTREE!r})\nimport tervan._quickreach as q\n" + code,
                   optimize=optimize)
    assert r.returncode == 0, r.stderr
    return r.stdout


def capi_sig(name):
    return repr(qr.__tv_capi__[name]).split('"')[1]


# ---------------------------------------------------------------------------
# Module publication


def test_published_names_signatures_and_constants():
    assert list(qr.__tv_capi__) == [
        "__TimeFunc", "GetTokenType", "GetTokenTypeFromUtf8Ptr", "Tokenize", "GetTokenEnd",
        "GetTokenEndUtf8PtrAndLen", "_FindStringEndNonNested", "JoinSortedInfoBytes"]
    assert capi_sig("__TimeFunc") == "PyObject *"
    assert capi_sig("JoinSortedInfoBytes") == "PyObject * (PyObject *, PyObject *, int)"
    consts = {k: v for k, v in vars(qr).items() if k.startswith("kTokenId_")}
    assert len(consts) == 66
    assert list(consts.values()) == sorted(consts.values())
    assert (qr.kTokenId_NAME, qr.kTokenId_EXCLAMATION, qr.kTokenId_FSTRING_END, qr.kTokenId_BACKSLASH) == (1, 59, 63, 203)
    assert 60 not in consts.values()
    assert not hasattr(qr, "__TimeFunc")
    for name in ("OrdAt", "GetUtf8Ptr", "BytesFindByte", "OutOfTime", "StrInStr", "IndexForLineno"):
        assert callable(getattr(qr, name))


def test_classes_are_final():
    for cls in (qr.CLogger, qr.CStringTokenizer, qr.CNonNestedSearch):
        with pytest.raises(TypeError):
            type("X", (cls,), {})


# ---------------------------------------------------------------------------
# Logger


class Out:
    def __init__(self):
        self.lines = []

    def write(self, s):
        self.lines.append(s)


def logger(*args, **kw):
    lg = qr.CLogger(*args, **kw)
    out = Out()
    lg.SetOutputFile(out)
    return lg, out.lines


def test_logger_levels():
    lg, lines = logger("IdleAnalysis")
    lg.Log1("x")
    lg.Log2("y")
    lg.Log3("z")
    assert lines == ["IdleAnalysis: x\n"]
    lg.SetMaxLevel(3)
    lg.Log3("n=%d", (3,))
    assert lines[-1] == "IdleAnalysis: n=3\n"
    lg.SetMaxLevel(0)
    lg.Log1("dropped")
    lg("direct %s", "call")
    assert lines[-1] == "IdleAnalysis: direct call\n" and len(lines) == 3


def test_logger_without_output_file_formats_nothing():
    class Loud:
        def __mod__(self, other):
            raise AssertionError("formatted")

        def __repr__(self):
            raise AssertionError("formatted")

    lg = qr.CLogger("n", max_level=3)
    assert lg.fOutputFile is None
    lg.Log1("%d %d", (1,))
    lg(Loud(), 1)
    lg._LogAnyLevel(1, "x", None)


@pytest.mark.parametrize(
    "name,use_format,text,args,line",
    [
        ("", False, "", (), "\n"),
        ("n", False, "", (), "n: \n"),
        ("n", False, "done\n", (), "n: done\n"),
        ("n", False, "a\r\n", (), "n: a\r\n"),
        ("n", False, "100%", (), "n: 100%\n"),
        ("n", True, "{} and {x", (), "n: {} and {x\n"),
        ("n", True, "{}-{}", (1, 2), "n: 1-2\n"),
        ("n", False, "two\nlines", (), "n: two\nlines\n"),
        ("n", False, "%d %d", (1,), "n: Exception occurred while logging: text = '%d %d'\n"),
        ("n", True, "{0} {1}", (1,), "n: Exception occurred while logging: text = '{0} {1}'\n"),
        ("n", False, b"raw", (), "n: Exception occurred while logging: text = b'raw'\n"),
        ("", False, None, (), "Exception occurred while logging: text = None\n"),
    ],
)
def test_logger_lines(name, use_format, text, args, line):
    lg, lines = logger(name, use_format)
    lg(text, *args)
    assert lines == [line]


def test_logger_call_forms_and_argument_types():
    lg, lines = logger("n")
    lg(text="kw")
    assert lines == ["n: kw\n"]
    with pytest.raises(TypeError):
        lg()
    with pytest.raises(TypeError):
        lg.Log1(5)
    with pytest.raises(TypeError):
        lg.Log1("x", [1])
    with pytest.raises(TypeError):
        qr.CLogger(5)
    with pytest.raises(OverflowError):
        qr.CLogger("n", False, 2**64)


def test_logger_own_arguments_never_raise():
    # A None name means no prefix; args None is reported in the line.
    lg, lines = logger(None)
    lg.Log1("plain")
    lg._LogAnyLevel(1, "a %s", None)
    assert lines == ["plain\n", "Exception occurred while logging: text = 'a %s'\n"]

    class BadRepr:
        def __repr__(self):
            raise ValueError

    lg(BadRepr(), 1)
    assert lines[-1].startswith("Exception occurred while logging: text = <")


def test_logger_write_errors_propagate():
    lg = qr.CLogger("n")
    lg.SetOutputFile(object())
    with pytest.raises(AttributeError):
        lg.Log1("x")


def test_logger_fields_constructor_reset_and_pickle():
    lg, lines = logger("n", True, 2)
    assert (lg.fName, lg.fUseFormat, lg.fMaxLevel) == ("n", True, 2)
    with pytest.raises(AttributeError):
        lg.fMaxLevel = 3
    lg.__init__("m")
    assert (lg.fOutputFile, lg.fName, lg.fUseFormat, lg.fMaxLevel) == (None, "m", False, 1)
    lg = pickle.loads(pickle.dumps(qr.CLogger("p", True, 3)))
    assert (lg.fOutputFile, lg.fName, lg.fUseFormat, lg.fMaxLevel) == (None, "p", True, 3)


def test_logger_output_file_is_collected_in_cycles():
    lg = qr.CLogger("n")
    out = Out()
    out.lg = lg
    lg.SetOutputFile(out)
    import weakref

    ref = weakref.ref(out)
    del out, lg
    gc.collect()
    assert ref() is None


# ---------------------------------------------------------------------------
# Non-nested search


def find_all(text, what, start=0, end=None):
    s = qr.CNonNestedSearch()
    if end is None:
        end = len(text.encode() if isinstance(text, str) else text)
    assert s.InitWith(text, what, start, end) == 0
    out = []
    while True:
        r = s.FindNext()
        out.append(r)
        if r == -1:
            return out


@pytest.mark.parametrize(
    "text,what,expected",
    [
        ("f(a, b), c", b",", [7, -1]),
        ("x = 'a=b'", b"=", [2, -1]),
        ("a)b;c", b";", [-1]),
        ("f(g(x))", b"(", [1, 3, -1]),
        ("f'{d['k']}', y", b",", [11, -1]),
        ("'abc, d", b",", [-1]),
        ("é, x", b",", [2, -1]),
        (b"x == y == z", b"==", [2, 7, -1]),
        ("a ; b", b"", [-1]),
        ('rf"{x[","]}", y; """a;b""" ;', b";", [15, 27, -1]),
    ],
)
def test_non_nested_search(text, what, expected):
    assert find_all(text, what) == expected


def test_non_nested_search_states():
    s = qr.CNonNestedSearch()
    assert s.FindNext() == -1
    s.InitWith(None, b",", 0, 0)
    assert s.FindNext() == -1
    text = "a, b"
    s.InitWith(text, b",", 0, 4)
    assert s._fToSearchStr is text and s._fToSearchBytes is None
    assert (s.FindNext(), s.FindNext(), s.FindNext()) == (1, -1, -1)
    assert s._fToSearchStr is None
    s.InitWith(b"a, b", b",", 2, 4)
    assert s.FindNext() == -1
    s.InitWith(b"a, b", b",", 0, 4)
    assert s.Clear() is None and s._fToSearchBytes is None and s.FindNext() == -1


def test_non_nested_search_errors_leave_an_empty_search():
    s = qr.CNonNestedSearch()
    s.InitWith(b"a,b", b",", 0, 3)
    with pytest.raises(TypeError, match="^expected bytes, NoneType found$"):
        s.InitWith(b"a,b", None, 0, 3)
    assert s._fToSearchBytes is None and s.FindNext() == -1
    with pytest.raises(TypeError):
        s.InitWith(type("B", (bytes,), {})(b"a,b"), b",", 0, 3)
    with pytest.raises(TypeError):
        s.InitWith("a,b", ",", 0, 3)
    with pytest.raises(UnicodeEncodeError):
        s.InitWith("a\ud800", b",", 0, 1)
    with pytest.raises(AssertionError):
        s.InitWith(b"a,b", b",", 0, 4)
    with pytest.raises(AssertionError):
        s.InitWith(b"a\x00,b", b",", 0, 4)
    assert s.FindNext() == -1
    with pytest.raises(TypeError):
        qr.CNonNestedSearch(1)


def test_non_nested_search_range_checked_without_assertions():
    out = run(
        "s = q.CNonNestedSearch()\n"
        "for args in ((b'a,b', b',', 0, 9), (b'a,b', b',', -1, 3), ('a,b', b',', 0, 4)):\n"
        "    try:\n"
        "        s.InitWith(*args)\n"
        "    except ValueError:\n"
        "        print('refused')\n"
        "s.InitWith(b'a\\x00,b', b',', 0, 4)\n"
        "print(s.FindNext())\n",
        optimize=True,
    )
    assert out.split() == ["refused", "refused", "refused", "2"]


def test_non_nested_search_keeps_its_byte_string_alive():
    s = qr.CNonNestedSearch()
    s.InitWith(b"a == b", bytes([61, 61]), 0, 6)  # a temporary byte string
    gc.collect()
    junk = [bytes([i % 256]) * 2 for i in range(10000)]
    assert s.FindNext() == 2
    del junk


# ---------------------------------------------------------------------------
# Sorted info-bytes merge (native only)


@pytest.fixture(scope="module")
def join():
    import _tvtest

    addr = _tvtest.bind_function("tervan._quickreach", "JoinSortedInfoBytes", capi_sig("JoinSortedInfoBytes"))
    return ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.py_object, ctypes.c_int)(addr)


@pytest.mark.parametrize(
    "a,b,expected",
    [
        (b"x;z", b"y", b"x;y;z"), (b"x;y", b"x;y", b"x;y"), (b"x;x", b"y", b"x;x;y"),
        (b"ab", b"a;abc", b"a;ab;abc"), (b"f(a;b)", b"e", b"e;f(a;b)"), (b"'a;b'", b"c", b"'a;b';c"),
        (b";x", b"y", b"x;y"), (b"x;", b"y", b"x;y"), (b"z;", b"x", b"x;z;"), (b"y", b"x;", b"x;y"),
        (b"a;;c", b"b", b"a;;b;c"), (b"\xff", b"a", b"a;\xff"), (b"f'{x[\";\"]}';q", b"p", b"f'{x[\";\"]}';p;q"),
    ],
)
def test_join_sorted_info_bytes(join, a, b, expected):
    assert join(a, b, 0) == expected


def test_join_returns_an_empty_sides_partner_itself(join):
    a = b"".join([b"x", b";y"])
    assert join(b"", a, 0) is a
    assert join(a, b"", 0) is a
    assert join(b"", None, 0) is None
    with pytest.raises(TypeError, match="^object of type 'NoneType' has no len\\(\\)$"):
        join(None, b"x", 0)
    with pytest.raises(TypeError, match="^object of type 'NoneType' has no len\\(\\)$"):
        join(b"x", None, 0)
    with pytest.raises(TypeError):
        join("x", b"y", 0)


def test_join_large_inputs(join):
    a = [b":C%05d" % i for i in range(0, 1200, 2)]
    b = [b":C%05d" % i for i in range(0, 1200, 3)]
    assert len(b";".join(a)) + len(b";".join(b)) > 4000
    assert join(b";".join(a), b";".join(b), 0) == b";".join(sorted(set(a) | set(b)))
    # Around the size where the local buffer gives way to a heap buffer (inputs adding up to 3999).
    for total in (3997, 3998, 3999, 4000, 4001):
        x, y = b"a" * 2000, b"b" * (total - 2000)
        assert join(x, y, 0) == x + b";" + y
        assert join(y + b";c", x, 0) == x + b";" + y + b";c"


def test_join_with_nul_byte_depends_on_assertions(join):
    with pytest.raises(AssertionError):
        join(b"a\x00b", b"c", 0)
    out = run(
        "import ctypes, _tvtest\n"
        "sig = repr(q.__tv_capi__['JoinSortedInfoBytes']).split('\"')[1]\n"
        "f = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.py_object, ctypes.c_int)(\n"
        "    _tvtest.bind_function('tervan._quickreach', 'JoinSortedInfoBytes', sig))\n"
        "print(f(b'a\\x00b', b'c', 0))\n",
        optimize=True,
    )
    assert out.strip() == "b'a\\x00b;c'"


# ---------------------------------------------------------------------------
# Clock and small helpers


def test_clock_and_out_of_time():
    import _tvtest

    now = qr.GetNowTime()
    assert abs(now - time.time()) < 5
    assert qr.OutOfTime(now - 10) is True and qr.OutOfTime(now + 1000) is False
    cell = ctypes.py_object.from_address(_tvtest.bind_variable("tervan._quickreach", "__TimeFunc", "PyObject *"))
    assert cell.value is time.time
    try:
        cell.value = lambda: 50.0
        assert qr.GetNowTime() == 50.0
        assert (qr.OutOfTime(50.0), qr.OutOfTime(50.5), qr.OutOfTime(49)) == (True, False, True)
        cell.value = lambda: 1 / 0
        with pytest.raises(ZeroDivisionError):
            qr.OutOfTime(1.0)
    finally:
        cell.value = time.time


@pytest.mark.parametrize(
    "sub,whole,expected",
    [(b"", b"abc", True), (b"b", b"abc", True), (b"a\x00z", b"xa", True), (b"ab", b"xa\x00b", False)],
)
def test_str_in_str(sub, whole, expected):
    assert qr.StrInStr(sub, whole) is expected


@pytest.mark.parametrize("args", [("a", b"abc"), (b"a", "abc"), (bytearray(b"a"), b"a")])
def test_str_in_str_types(args):
    with pytest.raises(TypeError, match="^Both sub and whole must be strings$"):
        qr.StrInStr(*args)


def test_byte_classes_and_identity():
    assert qr.IsAlnum(ord("_")) is False and qr.IsAlnum(ord("z")) is True
    assert qr.IsDigit(ord("7")) is True
    assert not any(qr.IsAlnum(c) or qr.IsDigit(c) for c in range(-128, 0))
    with pytest.raises(OverflowError):
        qr.IsAlnum(200)
    with pytest.raises(TypeError):
        qr.IsDigit("7")
    a, b = object(), object()
    assert qr.LocationsEqual(None, None) and qr.LocationsEqual(a, a) and not qr.LocationsEqual(a, b)


def test_bit_conversions():
    one = struct.unpack("<Q", struct.pack("<d", 1.0))[0]
    assert qr.ULongLongValueForDoubleBits(1.0) == one
    neg = qr.ULongLongValueForDoubleBits(-1.0)
    assert neg > 2**63
    assert qr.DoubleValueForULongLongBits(neg) == -1.0
    assert qr.DoubleValueForPyIntBits(neg - 2**64) == -1.0
    assert qr.DoubleValueForPyIntBits(neg + 5 * 2**64) == -1.0
    assert qr.ULongLongValueForDoubleBits(-0.0) == 2**63
    assert math.copysign(1, qr.DoubleValueForULongLongBits(2**63)) == -1
    nan_bits = 0x7FF8000000000123
    assert qr.ULongLongValueForDoubleBits(qr.DoubleValueForULongLongBits(nan_bits)) == nan_bits
    for bad in (-1, 2**64):
        with pytest.raises(OverflowError):
            qr.DoubleValueForULongLongBits(bad)
    with pytest.raises(TypeError):
        qr.DoubleValueForPyIntBits(1.5)
    with pytest.raises(TypeError):
        qr.ULongLongValueForDoubleBits("x")


# ---------------------------------------------------------------------------
# Span index by line


class Span:
    def __init__(self, first, count):
        self.fFirstLine, self.fLineCount = first, count


def spans(*pairs):
    return [Span(f, c) for f, c in pairs]


@pytest.mark.parametrize(
    "pairs,line,expected",
    [
        *[(((1, 2), (3, 1), (6, 2)), line, want) for line, want in
          ((1, 0), (2, 0), (3, 1), (4, 2), (5, 2), (7, 2), (8, 3), (0, 0))],
        *[(((3, 1), (5, 0), (5, 0), (5, 1), (9, 1)), 5, 1)],
        *[(((5, 1), (5, 1), (5, 1), (5, 1), (5, 1), (5, 1)), 5, 0)],
        (((2, 0), (4, 1)), 2, 0), (((2, 0), (4, 1)), 3, 1), ((), 7, 0),
    ],
)
def test_index_for_lineno(pairs, line, expected):
    assert qr.IndexForLineno(spans(*pairs), line) == expected


def test_find_index_of_logical():
    lst = spans((1, 1), (3, 0), (3, 1), (4, 1))
    assert qr.FindIndexOfLogical(lst, lst[2]) == 2
    assert qr.FindIndexOfLogical(lst, lst[0]) == 0
    assert qr.FindIndexOfLogical(lst, Span(3, 1)) == -1
    assert qr.FindIndexOfLogical(logical_list=lst, logical=Span(9, 1)) == -1


def test_span_index_errors():
    with pytest.raises(TypeError, match="^object of type 'NoneType' has no len\\(\\)$"):
        qr.IndexForLineno(None, 1)
    with pytest.raises(TypeError):
        qr.IndexForLineno((Span(1, 1),), 1)
    with pytest.raises(TypeError):
        qr.IndexForLineno([Span(1, 1)], "1")
    with pytest.raises(AttributeError):
        qr.IndexForLineno([object()], 1)


# ---------------------------------------------------------------------------
# Instance layouts and native method tables (read by other modules)


def slot(cls, index, restype, *argtypes):
    import _tvtest

    return ctypes.PYFUNCTYPE(restype, *argtypes)(_tvtest.vtable_slot(cls, index))


def test_string_tokenizer_layout_and_slots():
    from test_quickreach_core import SrcBuffer, TokState

    class Layout(ctypes.Structure):
        _fields_ = [("ob_refcnt", ctypes.c_ssize_t), ("ob_type", ctypes.c_void_p), ("vtab", ctypes.c_void_p),
                    ("fBytes", ctypes.c_void_p), ("fStr", ctypes.c_void_p), ("fDone", ctypes.c_int),
                    ("fTokenID", ctypes.c_int), ("fStartPos", ctypes.c_ssize_t), ("fEndPos", ctypes.c_ssize_t),
                    ("fSplitFstrings", ctypes.c_int), ("_fTokState", TokState), ("_fSrcBuffer", SrcBuffer),
                    ("fPriorNestingCount", ctypes.c_int)]

    import _tvtest

    assert _tvtest.basicsize(qr.CStringTokenizer) == ctypes.sizeof(Layout)
    text = b"f(x) + 1"
    tok = qr.CStringTokenizer(text)
    mem = Layout.from_address(id(tok))
    assert mem.fBytes == id(text) and mem._fSrcBuffer.start == id(text) + bytes.__basicsize__ - 1
    next_ = slot(qr.CStringTokenizer, 0, ctypes.py_object, ctypes.py_object, ctypes.c_int)
    as_str = slot(qr.CStringTokenizer, 2, ctypes.py_object, ctypes.py_object, ctypes.c_int)
    next_(tok, 0)
    next_(tok, 0)
    assert (mem.fTokenID, mem.fStartPos, mem.fEndPos, mem.fPriorNestingCount) == (1, 2, 3, 1)
    assert mem._fTokState.id == 1 and as_str(tok, 0) == "x"

    class Opt(ctypes.Structure):
        _fields_ = [("n", ctypes.c_int), ("split_fstrings", ctypes.c_int)]

    init = slot(qr.CStringTokenizer, 1, ctypes.py_object, ctypes.py_object, ctypes.py_object, ctypes.c_int,
                ctypes.POINTER(Opt))
    init(tok, "f'{a}'", 0, ctypes.byref(Opt(1, 1)))
    assert (mem.fTokenID, mem.fSplitFstrings, mem.fDone) == (61, 1, 0)
    init(tok, "f'{a}'", 0, None)
    assert (mem.fTokenID, mem.fSplitFstrings) == (3, 0)


def test_logger_and_search_layouts_and_slots():
    import _tvtest

    class LoggerLayout(ctypes.Structure):
        _fields_ = [("ob_refcnt", ctypes.c_ssize_t), ("ob_type", ctypes.c_void_p), ("vtab", ctypes.c_void_p),
                    ("fOutputFile", ctypes.c_void_p), ("fName", ctypes.c_void_p), ("fUseFormat", ctypes.c_int),
                    ("fMaxLevel", ctypes.c_int64)]

    assert _tvtest.basicsize(qr.CLogger) == ctypes.sizeof(LoggerLayout)
    lg, lines = logger("n", False, 2)
    mem = LoggerLayout.from_address(id(lg))
    assert (mem.fName, mem.fMaxLevel) == (id(lg.fName), 2)
    any_level = slot(qr.CLogger, 0, ctypes.py_object, ctypes.py_object, ctypes.c_int64, ctypes.py_object,
                     ctypes.py_object, ctypes.c_int)

    class LogOpt(ctypes.Structure):
        _fields_ = [("n", ctypes.c_int), ("args", ctypes.py_object)]

    log2 = slot(qr.CLogger, 2, ctypes.py_object, ctypes.py_object, ctypes.py_object, ctypes.c_int,
                ctypes.POINTER(LogOpt))
    log3 = slot(qr.CLogger, 3, ctypes.py_object, ctypes.py_object, ctypes.py_object, ctypes.c_int,
                ctypes.POINTER(LogOpt))
    any_level(lg, 2, "a%d", (1,), 0)
    any_level(lg, 3, "dropped", (), 0)
    log2(lg, "b%s", 0, ctypes.byref(LogOpt(1, ("c",))))
    log2(lg, "plain", 0, None)
    log3(lg, "dropped", 0, None)
    assert lines == ["n: a1\n", "n: bc\n", "n: plain\n"]
    # A native caller's null text or args are reported in the line, never raised.
    any_level_raw = slot(qr.CLogger, 0, ctypes.py_object, ctypes.py_object, ctypes.c_int64, ctypes.c_void_p,
                         ctypes.c_void_p, ctypes.c_int)
    any_level_raw(lg, 1, None, None, 0)
    assert lines[-1] == "n: Exception occurred while logging: text = None\n"

    class Rec(ctypes.Structure):
        _fields_ = [("fToSearch", ctypes.c_void_p), ("fToFind", ctypes.c_void_p), ("fToFindLen", ctypes.c_int64),
                    ("fFirstToFindByte", ctypes.c_char), ("fPos", ctypes.c_int64), ("fEnd", ctypes.c_int64),
                    ("fDepth", ctypes.c_int32)]

    class SearchLayout(ctypes.Structure):
        _fields_ = [("ob_refcnt", ctypes.c_ssize_t), ("ob_type", ctypes.c_void_p), ("vtab", ctypes.c_void_p),
                    ("fState", Rec), ("_fToSearchBytes", ctypes.c_void_p), ("_fToSearchStr", ctypes.c_void_p)]

    assert _tvtest.basicsize(qr.CNonNestedSearch) == ctypes.sizeof(SearchLayout)
    s = qr.CNonNestedSearch()
    init = slot(qr.CNonNestedSearch, 0, ctypes.c_int, ctypes.py_object, ctypes.py_object, ctypes.py_object,
                ctypes.c_int64, ctypes.c_int64, ctypes.c_int)
    find = slot(qr.CNonNestedSearch, 1, ctypes.c_int64, ctypes.py_object, ctypes.c_int)
    clear = slot(qr.CNonNestedSearch, 2, ctypes.py_object, ctypes.py_object, ctypes.c_int)
    text, sep = b"a(;);b;c", b";"
    assert init(s, text, sep, 0, len(text), 0) == 0
    mem = SearchLayout.from_address(id(s))
    assert (mem.fState.fToFindLen, mem.fState.fFirstToFindByte, mem.fState.fEnd) == (1, b";", 8)
    assert (find(s, 0), mem.fState.fPos, find(s, 0)) == (4, 5, 6)
    assert clear(s, 0) is None and mem._fToSearchBytes == id(None) and find(s, 0) == -1


def test_join_matches_a_plain_merge(join):
    """Random sorted compounds of plain pieces against a merge written out in Python."""
    import random

    def merge(a, b):
        out, i, j = [], 0, 0
        while i < len(a) and j < len(b):
            if a[i] <= b[j]:
                out.append(a[i])
                j += a[i] == b[j]
                i += 1
            else:
                out.append(b[j])
                j += 1
        return out + a[i:] + b[j:]

    rnd = random.Random(3)
    for _ in range(2000):
        a, b = ([bytes(rnd.choice(b"abz:\xff") for _ in range(rnd.randint(0, 3)))
                 for _ in range(rnd.randint(1, 5))] for _ in range(2))
        a, b = sorted(p for p in a if p), sorted(p for p in b if p)
        if not a or not b:
            continue
        assert join(b";".join(a), b";".join(b), 0) == b";".join(merge(a, b)), (a, b)
