"""Expression text of tervan.namefacts: non-nested search and split, text
shapes, token-list helpers and literal values; and a run over real code."""
import ast
import io
import os
import tokenize

import pytest

import tervan.namefacts as nf


# ---------------------------------------------------------------------------
# Non-nested search

@pytest.mark.parametrize("text, s, kwargs, expected", [
    ("f(a, b), c", ",", {}, 7),
    ("f(a, b), c", ",", {"start": 2}, 3),
    ("x(y[z])w)", ")", {"start": 2}, 6),
    ("f(x)(y)", "(", {}, 1),
    ("a'b'c", "'", {}, 1),
    ("f'{x, y}', z", ",", {}, 9),
    ("a, 'b, c", ",", {"start": 2}, -1),
    ("abc", "", {}, -1),
    ("a)b;c", ";", {}, -1),
    ("x = 'a=b'", "=", {}, 2),
    ("\u00e9(,),x", ",", {}, 4),
    ("\u00e9(,),x", ",", {"start": 3}, 2),
    (b"a::b", b"::", {}, 1),
    ("a'::'::b", "::", {}, 5),
    ("f(x, y)", ",", {"end": 3}, -1),
])
def test_non_nested_find(text, s, kwargs, expected):
    assert nf.NonNestedFind(text, s, **kwargs) == expected
    assert nf.NonNestedFindStr(text, s, **kwargs) == expected


def test_non_nested_find_bytes():
    f = nf.NonNestedFindBytes
    assert f(b"a,b,c", b",", 0, -5) == 1
    assert f(b"a,(b,c),d,", b",", reverse=True) == 9
    assert f(b"a,(b,c),d,", b",", end=9, reverse=True) == 7
    assert f(b"aaa", b"aa", reverse=True) == 1
    assert f(b"abc", b"x", reverse=True) == -1
    with pytest.raises(TypeError, match=r"Argument 's_bytes' has incorrect type \(expected bytes, got str\)"):
        f(b"a", "a")
    with pytest.raises(TypeError, match="object of type 'NoneType' has no len()"):
        f(None, b",")
    with pytest.raises(TypeError, match="expected bytes, NoneType found"):
        f(b"a,b", None)
    with pytest.raises(ValueError, match="Not bytes or unicode: 5"):
        nf.NonNestedFind(5, ",")


def test_non_nested_find_range_is_checked(pyrun):
    # With assertions a start outside the text fails the assertion; with
    # them off it is refused all the same instead of read before the buffer.
    for start in (-1, -10**6, 4):
        with pytest.raises(AssertionError):
            nf.NonNestedFindBytes(b"a,b", b",", start)
    code = (
        "import tervan.namefacts as nf\n"
        "for start in (-1, -1000000, 4):\n"
        "    for fn, t in ((nf.NonNestedFindBytes, b'a,b'), (nf.NonNestedFind, 'a,b')):\n"
        "        try:\n"
        "            fn(t, b',', start)\n"
        "        except ValueError as e:\n"
        "            print('refused')\n"
        "print(nf.NonNestedFindBytes(b'a,b', b',', 1))\n"
    )
    r = pyrun(code, optimize=True)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["refused"] * 6 + ["1"]


# ---------------------------------------------------------------------------
# Non-nested split

@pytest.mark.parametrize("args, kwargs, expected", [
    (("a,b,", ","), {}, ["a", "b"]),
    ((",a", ","), {}, ["", "a"]),
    (("a,,b", ","), {}, ["a", "", "b"]),
    (("", ","), {}, [""]),
    ((b"", b","), {}, [b""]),
    (("abc", ",", 1, 1), {}, []),
    (("a, 'b, c', d", ","), {"strip": True}, ["a", "'b, c'", "d"]),
    (("a, 'b, c', d", ","), {}, ["a", " 'b, c'", " d"]),
    (("a;b[c;d];e", b";"), {}, ["a", "b[c;d]", "e"]),
    (("\u00e9,\u00fc,x", ",", 2), {}, ["\u00fc", "x"]),
    (("a,b,c", ",", -3), {}, ["b", "c"]),
    ((b"x=1;y=f(a;b)", b";"), {}, [b"x=1", b"y=f(a;b)"]),
    (("a,b,c", ","), {"end": 3}, ["a", "b"]),
])
def test_non_nested_split(args, kwargs, expected):
    assert nf.NonNestedSplit(*args, **kwargs) == expected


def test_non_nested_split_errors_and_forms():
    for sep in ("ab", "\u00e9", ""):
        with pytest.raises(ValueError, match=r"^sep must be a single ascii char with ord\(\) < 128$"):
            nf.NonNestedSplit("abc", sep)
    with pytest.raises(ValueError, match="sep must be a single ascii char"):
        nf.NonNestedSplit("", "ab")
    with pytest.raises(TypeError, match="object of type 'NoneType' has no len()"):
        nf.NonNestedSplit("a", None)
    with pytest.raises(TypeError, match="object of type 'NoneType' has no len()"):
        nf.NonNestedSplit(None, ",")
    assert nf.NonNestedSplitUnicode("a,b", ",", 0, 3, False) == ["a", "b"]
    assert nf.NonNestedSplitBytes(b"a, b", b",", 0, 9, True) == [b"a", b"b"]
    assert nf._NonNestedSplitImpl("a,b", b",", 0, 3, 0) == ["a", "b"]
    with pytest.raises(TypeError, match=r"Argument 'sep' has incorrect type \(expected str, got bytes\)"):
        nf.NonNestedSplitUnicode("a,b", b",", 0, 3, False)
    with pytest.raises(TypeError, match=r"takes exactly 5 positional arguments \(2 given\)"):
        nf.NonNestedSplitBytes(b"a", b",")


def test_spare_search_object():
    s = nf._ObtainNonNestedSearch()
    assert type(s).__name__ == "CNonNestedSearch"
    # While the spare is out, a split makes its own and leaves it behind.
    assert nf.NonNestedSplit("a,b", ",") == ["a", "b"]
    t = nf._ObtainNonNestedSearch()
    assert t is not s
    nf._ReleaseNonNestedSearch(s)
    assert nf._ObtainNonNestedSearch() is s
    nf._ReleaseNonNestedSearch(s)
    with pytest.raises(TypeError, match="Argument 'non_nested' has incorrect type"):
        nf._ReleaseNonNestedSearch(5)
    # A failing split drops the search; the next one makes a new one.
    with pytest.raises(TypeError):
        nf.NonNestedSplit(bytearray(b"a,b"), ",")
    assert nf.NonNestedSplit("a,b", ",") == ["a", "b"]


def test_spare_slots_are_module_attributes(pyrun):
    # In a fresh interpreter: the trailer slot is empty at load and holds the
    # tokenizer after the first split; the search slot holds a search at load.
    # Both are the module's own attributes, which the native code uses.
    r = pyrun(r"""
import tervan.namefacts as nf, tervan._quickreach as qr
assert nf.gSpareTrailerTokenizer is None
assert type(nf.gSpareNonNestedSearch) is qr.CNonNestedSearch
assert 'gSpareTrailerTokenizer' in dir(nf) and 'gSpareNonNestedSearch' in vars(nf)
assert nf.SplitTrailers('a.b') == ['a', '.b']
tok = nf.gSpareTrailerTokenizer
assert type(tok) is qr.CStringTokenizer
assert nf.SplitTrailers('x[1]') == ['x', '[1]'] and nf.gSpareTrailerTokenizer is tok
assert nf.SplitTrailers('a.1') is None and nf.gSpareTrailerTokenizer is None
s = nf.gSpareNonNestedSearch
assert nf._ObtainNonNestedSearch() is s and nf.gSpareNonNestedSearch is None
nf._ReleaseNonNestedSearch(s)
assert nf.gSpareNonNestedSearch is s
assert nf.NonNestedSplit('a,b', ',') == ['a', 'b'] and nf.gSpareNonNestedSearch is s
# Replacing a slot from Python changes what the native code takes.
mine = qr.CNonNestedSearch()
nf.gSpareNonNestedSearch = mine
assert nf._ObtainNonNestedSearch() is mine
nf.gSpareNonNestedSearch = None
assert nf.NonNestedSplit('a,b', ',') == ['a', 'b']
assert type(nf.gSpareNonNestedSearch) is qr.CNonNestedSearch
# Something else in a slot is refused with TypeError, never used.
for name, call in (('gSpareTrailerTokenizer', lambda: nf.SplitTrailers('a.b')),
                   ('gSpareNonNestedSearch', lambda: nf.NonNestedSplit('a,b', ','))):
    setattr(nf, name, 'junk')
    try:
        call()
    except TypeError as e:
        assert name in str(e), e
    else:
        raise AssertionError(name)
    assert getattr(nf, name) == 'junk'
    delattr(nf, name)
    call()
    assert getattr(nf, name) is not None
print('ok')
""")
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"


def test_create_single_part():
    assert nf._CreateSinglePart(b" ab ", 0, 4, True, True) == "ab"
    assert nf._CreateSinglePart(bytearray(b"xaby"), 1, 3, False, False) == b"ab"
    assert nf._CreateSinglePart(b"ab", 2, 1, True, False) == ""
    for start, end in ((-1, 2), (0, 3), (-100, -50)):
        with pytest.raises(ValueError):
            nf._CreateSinglePart(b"ab", start, end, True, False)


def test_index_steps():
    assert nf.NextNonNestedUtf8PtrIndex(b"(a(b))c", 0, 7) == 6
    assert nf.NextNonNestedUtf8PtrIndex(b"abc", 1, 3) == 2
    assert nf.NextNonNestedUtf8PtrIndex(b"abc", 3, 3) == -1
    assert nf.NextNonNestedUtf8PtrIndex(b"'a)'x", 0, 5) == 4
    assert nf.NextNonNestedUtf8PtrIndex(b"f'{a}'+b", 0, 8) == 1
    assert nf.NextNonNestedUtf8PtrIndex(b"f'{a}'+b", 1, 8) == 6
    assert nf.NextNonNestedUtf8PtrIndex(b"fr'a'b", 2, 6) == 5
    assert nf._NonInlineNextNonNestedUtf8PtrIndex(b"(ab", 0, 3) == 3
    assert nf._NonInlineNextNonNestedUtf8PtrIndex(b"ab", 2, 2) == 2
    assert nf._NonInlineNextNonNestedUtf8PtrIndex(b")(x)y", 0, 5) == 2
    for fn in (nf.NextNonNestedUtf8PtrIndex, nf._NonInlineNextNonNestedUtf8PtrIndex):
        with pytest.raises(ValueError):
            fn(b"abc", -2, 3)
        with pytest.raises(ValueError):
            fn(b"abc", 0, 50)


def test_find_string_end_and_slashes():
    assert nf.FindStringEnd("x = 'a b' + c", 4) == 9
    assert nf.FindStringEnd("abc", 1) == 1
    assert nf.FindStringEnd(b"'a'", 0) == 0
    assert nf.FindStringEnd("\u00e9 'x'", 2) == 5
    assert nf.FindStringEnd("a 'x'", -3) == 5
    with pytest.raises(TypeError, match="'NoneType' object is not subscriptable"):
        nf.FindStringEnd(None)
    with pytest.raises(IndexError):
        nf.FindStringEnd("ab", 5)
    text = "a\\\\b"
    assert nf._CountPriorSlashesUnicode(text, 3) == 2
    assert nf._CountPriorSlashesUnicode(text, 1) == 0
    assert nf._CountPriorSlashesUnicode(text, 0) == 0
    assert nf._CountPriorSlashesUnicode(text, 4) == 0
    with pytest.raises(IndexError, match="string index out of range"):
        nf._CountPriorSlashesUnicode(text, 5)
    with pytest.raises(ValueError, match="text cannot be None"):
        nf._CountPriorSlashesUnicode(None, 1)


# ---------------------------------------------------------------------------
# Expression text shapes

@pytest.mark.parametrize("s, expected", [
    ("", True), ("a.b(x)[i]", True), ("(a)(b)", True), ("{1: 2}.keys()", True), ("-1", True),
    ("+1.5", True), ("- 1", False), ("-x", False), ("--1", False), ("a b", False), ("a.b y", False),
    ("a + b", False), ("1-2", False), ("a[1:2]", True), ("'a' 'b'", True), ("a 1", True),
    ("1 2", True), ("a{1}", True), ("a)", False), (b"f(x).y", True), (None, True), ("-", False),
])
def test_is_atom_expr(s, expected):
    assert nf.IsAtomExpr(s) is expected


def test_token_byte_part_of_alnum():
    for b, expected in ((97, True), (48, True), (95, True), (46, False), (-61, False), (127, False)):
        assert nf._TokenBytePartOfAlnum(b) is expected
    with pytest.raises(OverflowError, match="value too large to convert to char"):
        nf._TokenBytePartOfAlnum(200)
    with pytest.raises(TypeError, match="an integer is required"):
        nf._TokenBytePartOfAlnum("a")


@pytest.mark.parametrize("s, expected", [
    ("abc", True), ("if", True), ("na\u00efve", True), (" abc", False), ("abc ", False),
    ("a.b", False), ("1", False), ("", False), (b"abc", True), ("abc # c", False),
])
def test_is_single_name_token(s, expected):
    assert nf.IsSingleNameToken(s) is expected


@pytest.mark.parametrize("code, expected", [
    ("()", True), ("( \t)", True), ("(a,)", True), ("(a, b)", True), ("(a)", False),
    ("((a, b))", False), ("(a), (b)", False), ("(f(a, b))", False), ("('a,b')", False),
    ("(", False), (b"(1, 2)", True), ("", False), ("(\n)", False),
])
def test_is_tuple_literal(code, expected):
    assert nf.IsTupleLiteral(code) is expected


@pytest.mark.parametrize("s, expected", [
    ("{}", True), ("{ }", True), ("{a: 1}", True), ("{a}", False), ("{**d}", False),
    ("{a[1:2]}", False), ("{'a:b'}", False), ("(a: 1)", False), ("", False),
])
def test_is_dict_literal(s, expected):
    assert nf.IsDictLiteral(s) is expected


def test_is_dict_literal_errors():
    with pytest.raises(TypeError, match=r"Argument 's' has incorrect type \(expected str, got bytes\)"):
        nf.IsDictLiteral(b"{}")
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'startswith'"):
        nf.IsDictLiteral(None)


@pytest.mark.parametrize("o, expected", [
    ("1.5", True), ("1e5", True), (".5", True), ("1.", True), ("-2.5", True), ("+1e-3", True),
    ("5", False), ("-5", False), ("05", False), ("1_000", True), ("inf", True), ("-Infinity", True),
    ("nan", False), ("0x1F", False), ("1j", False), ("", False), ("+", False), ("- 1.5", False),
    (" 1.5", True), (b"2.0", True), ("\u0663", False),
])
def test_is_float(o, expected):
    assert nf.IsFloat(o) is expected


def test_is_float_none():
    with pytest.raises(TypeError, match="object of type 'NoneType' has no len()"):
        nf.IsFloat(None)


def test_all_dots_in_slice():
    assert nf.AllDotsInSlice("...", 0, 3) is True
    assert nf.AllDotsInSlice("..x", 0, 3) is False
    assert nf.AllDotsInSlice("a..", 1, 3) is True
    assert nf.AllDotsInSlice("abc", 2, 2) is True
    assert nf.AllDotsInSlice(b"..", 0, 2) is True
    with pytest.raises(IndexError, match="string index out of range"):
        nf.AllDotsInSlice("..", 0, 5)
    with pytest.raises(IndexError):
        nf.AllDotsInSlice(b"..", 0, 5)


@pytest.mark.parametrize("text, pos, expected", [
    (b"abc|1|", 3, True), (b"1x|", 2, False), (b"x1|", 2, True), (b"a.|", 2, False),
    (b"abc", 2, False), (b"abc", 3, True), (b"abc", 0, False), (b"r'x'", 1, False),
    ("\u00e9t\u00e9|".encode(), 5, True), ("\u0663x|".encode(), 3, False), (b"_|", 1, True),
])
def test_is_after_name_tok(text, pos, expected):
    assert nf.IsAfterNameTok(text, pos, len(text)) is expected


def test_is_after_name_tok_offsets_checked():
    for pos, end in ((-1, 3), (2, 9), (3, 2)):
        with pytest.raises(ValueError):
            nf.IsAfterNameTok(b"abc", pos, end)


@pytest.mark.parametrize("call", [
    lambda b, i: nf.FindEndOfPossibleIndexSuffix(b, i, 6000),
    lambda b, i: nf.NextNonNestedUtf8PtrIndex(b, i, 6000),
    lambda b, i: nf._NonInlineNextNonNestedUtf8PtrIndex(b, i, 6000),
    lambda b, i: nf.IsAfterNameTok(b, i, 6000),
    lambda b, i: nf._IsSingleName(b, i, 6000),
    lambda b, i: nf._AppendOneTrailer([], b, i, 6000),
    lambda b, i: nf._CreateSinglePart(b, i, 6000, True, False),
])
def test_raw_offset_forms_read_the_buffer_after_converting(call):
    # Converting an offset may run code that empties the bytearray: the
    # buffer and its length are taken afterwards, so the range is refused.
    buf = bytearray(b"(x|12|" * 1000)

    class Shrinks:
        def __index__(self):
            buf.clear()
            return 1

    with pytest.raises(ValueError):
        call(buf, Shrinks())


@pytest.mark.parametrize("s, expected", [
    ("a.b(x)[i]", ["a", ".b", "(x)", "[i]"]),
    ("a . b", ["a", ".b"]),
    ("f( x )", ["f", "(x )"]),
    ("a.1", None),
    ("a .1", None),
    ("f(x) + 1", None),
    ("a + b", ["a + b"]),
    ("(a)(b)", ["(a)", "(b)"]),
    (".a", [".a"]),
    ("a.", None),
    ("", []),
    ("   ", None),
    (b"x.y", ["x", ".y"]),
    ("d[k]['s.t'].v", ["d", "[k]", "['s.t']", ".v"]),
    ("\u00e9.\u00fc(1)", ["\u00e9", ".\u00fc", "(1)"]),
])
def test_split_trailers(s, expected):
    assert nf.SplitTrailers(s) == expected
    # The spare tokenizer makes repeated calls give the same result.
    assert nf.SplitTrailers(s) == expected


def test_split_trailers_errors():
    with pytest.raises(TypeError, match="object of type 'NoneType' has no len()"):
        nf.SplitTrailers(None)
    assert nf.SplitTrailers("a.b") == ["a", ".b"]


def test_append_one_trailer_and_is_single_name():
    out = []
    assert nf._AppendOneTrailer(out, b"   ", 0, 3) is False
    assert nf._AppendOneTrailer(out, b"  ab ", 0, 5) is True
    assert nf._AppendOneTrailer(out, b"  ab ", 1, 5) is False
    assert nf._AppendOneTrailer(out, b"x. y ", 1, 5) is True
    assert out == ["ab", ".y"]

    class Collector:
        def __init__(self):
            self.items = []

        def append(self, item):
            self.items.append(item)

    c = Collector()
    assert nf._AppendOneTrailer(c, bytearray(b"[1]"), 0, 3) is True
    assert c.items == ["[1]"]
    with pytest.raises(ValueError):
        nf._AppendOneTrailer([], b"ab", 0, 10)
    assert nf._IsSingleName(b"name", 0, 4) is True
    assert nf._IsSingleName(b"name more", 0, 9) is False
    assert nf._IsSingleName(b"name(", 0, 5) is False
    assert nf._IsSingleName(b"1x", 0, 2) is False
    assert nf._IsSingleName(b"ab", 1, 1) is False
    with pytest.raises(ValueError):
        nf._IsSingleName(b"ab", 0, 3)


@pytest.mark.parametrize("s, expected", [
    ("((a))", "a"), ("( (a) )", "a"), ("(a, b)", "(a, b)"), ("()", "()"), ("(a) + (b)", "(a) + (b)"),
    ("(a)(b)", "(a)(b)"), ("((a, b))", "(a, b)"), ("a", "a"), ("", ""),
])
def test_drop_parens(s, expected):
    assert nf._DropParens(s) == expected


# ---------------------------------------------------------------------------
# Token-list helpers

def test_next_matching_tok_type_index():
    f = nf.NextMatchingTokTypeIndex
    assert f([7, 1, 12, 8, 12], 12, 0, non_nested=True) == 4
    assert f([7, 1, 12, 8, 12], 12, 0) == 2
    assert f([7, 8], 7, 0, non_nested=True) == 0
    assert f([1, 2, 3, 4], 4, 3, 3) == -1
    assert f([1, 2, 3, 4], 4, 0, 99) == 3
    assert f([1, 2, 3, 4], 4, 0, 3) == -1
    assert f([61, 12, 63, 12], 12, non_nested=True) == 3
    assert f([201, 202, 12], 12, non_nested=True) == 2
    assert f([1, 2], 1, -2) == -2
    with pytest.raises(IndexError):
        f([1, 2], 9, -5)
    with pytest.raises(TypeError, match=r"Argument 'tok_type_list' has incorrect type \(expected list, got tuple\)"):
        f((1, 2), 1)
    with pytest.raises(TypeError):
        f([1, "x"], 5)
    with pytest.raises(TypeError, match="object of type 'NoneType' has no len()"):
        f(None, 5)


def test_find_nesting_end():
    assert nf.FindNestingEnd(["f", "(", "a", ")", "x"], 1) == 3
    assert nf.FindNestingEnd(["(", "a"], 0) == 2
    assert nf.FindNestingEnd(["x", "y"], 0) == 0
    assert nf.FindNestingEnd(["(", "", "')'", ")"], 0) == 3
    with pytest.raises(TypeError, match="Expected unicode, got bytes"):
        nf.FindNestingEnd(["(", b"x"], 0)
    with pytest.raises(TypeError, match="object of type 'NoneType' has no len()"):
        nf.FindNestingEnd(["(", None], 0)
    with pytest.raises(TypeError, match=r"Argument 'tok_list' has incorrect type \(expected list, got tuple\)"):
        nf.FindNestingEnd(("(",), 0)


def test_find_non_nested_token_in_list():
    f = nf.FindNonNestedTokenInList
    assert f(["a", ",", "(", "b", ",", ")", ","], ",", 2) == 6
    assert f(["(", "x", ")"], ")", 0) == 2
    assert f(["(", "x"], "(", 0) == 2
    assert f((b"a", b",", b"b"), b",", 0) == 1
    with pytest.raises(IndexError):
        f(["a", ""], ",", 0)
    with pytest.raises(TypeError, match="'NoneType' object is not subscriptable"):
        f(["a", None], ",", 0)
    with pytest.raises(OverflowError, match="value too large to convert to int"):
        f(["a"], "a", 2 ** 40)


@pytest.mark.parametrize("toks, expected", [
    ([], b""), (["# c"], b""), (["x"], b"x"), ([":"], b":"), (["<errortoken>"], b"<errortoken>"),
    (["lambda", "x", ":", "x"], b"lambda x: x"),
    (["f", "(", "a", ",", "b", ")"], b"f(a,b)"),
    (["d", "[", "1", ":", "2", "]"], b"d[1: 2]"),
    (["a", "# x", "b"], b"a b"),
    (["a", "#", "b"], b"ab"),
    ([":", "c"], b":c"),
    (["not", "x"], b"not x"),
    (["1", "if", "x", "else", "y"], b"1 if x else y"),
    (["a", "", "b"], b"a b"),
    (["(", "y", ":=", "1", ")"], b"(y:= 1)"),
    ([b"x", "<errortoken>x", "y"], b"x y"),
    # A name outside ASCII is a name: glued to another it would be one name.
    (["\u00e9", "x"], "\u00e9 x".encode()),
    (["lambda", "\u00e9", ":", "\u00e9", "if", "\u00fc", "else", "not", "\u00e9"],
     "lambda \u00e9: \u00e9 if \u00fc else not \u00e9".encode()),
    (["f", "(", "\u00e9", ")", ".", "\u00fc", "+", "'\u00e9'"], "f(\u00e9).\u00fc+'\u00e9'".encode()),
])
def test_join_tokens(toks, expected):
    assert nf.JoinTokens(toks) == expected


def test_join_tokens_errors():
    with pytest.raises(TypeError, match="object of type 'NoneType' has no len()"):
        nf.JoinTokens(None)
    with pytest.raises(TypeError, match=r"Argument 'tok_list' has incorrect type \(expected list, got tuple\)"):
        nf.JoinTokens(("a",))


# ---------------------------------------------------------------------------
# Literal values of text

@pytest.mark.parametrize("s, expected", [
    ("'abc'", "abc"), ('"a\'b"', "a'b"), ("'a\\nb'", "a\nb"), ("'''abc'''", "abc"), ("'a' 'b'", "ab"),
    ("''", ""), ("'a'", "a"), ("r'\\d'", "\\d"), ("u'x'", "x"), ("b'x'", None), ("f'x'", None),
    ("1", None), ("x", None), ("'a' + 'b'", None), (b"'abc'", "abc"), ("'\u00e9'", "\u00e9"),
    ("'\u00e9t\u00e9'", "\u00e9t\u00e9"),
])
def test_object_for_string_literal(s, expected):
    assert nf.ObjectForStringLiteral(s) == expected


def test_object_for_string_literal_errors():
    with pytest.raises(SyntaxError):
        nf.ObjectForStringLiteral("'abc")
    with pytest.raises(TypeError, match="object of type 'NoneType' has no len()"):
        nf.ObjectForStringLiteral(None)


@pytest.mark.parametrize("s, expected", [
    ("5", 5), ("-5", -5), ("+5", 5), ("-1.5", -1.5), ("-True", -1), ("0x10", 16), ("1_000", 1000),
    ("1j", 1j), ("'a'", "a"), ("b'x'", b"x"), ("None", None), ("True", True), ("...", Ellipsis),
    ("(1)", 1), ("'a' 'b'", "ab"), (b"-2", -2),
])
def test_object_for_constant_literal(s, expected):
    value = nf.ObjectForConstantLiteral(s)
    assert value == expected and type(value) is type(expected)


@pytest.mark.parametrize("s", ["-1j", "-'a'", "--5", "", "x", "(1,)", "1 + 2", "f'x'", "__import__('os')"])
def test_object_for_constant_literal_not_a_constant(s):
    with pytest.raises(SyntaxError, match="^not a constant$"):
        nf.ObjectForConstantLiteral(s)


def test_object_for_constant_literal_parser_errors():
    with pytest.raises(SyntaxError):
        nf.ObjectForConstantLiteral("-")
    with pytest.raises(TypeError, match="object of type 'NoneType' has no len()"):
        nf.ObjectForConstantLiteral(None)


def test_literal_text_is_never_run(tmp_path):
    marker = tmp_path / "ran"
    code = "open(%r, 'w').close()" % str(marker)
    assert nf.ObjectForStringLiteral(code) is None
    with pytest.raises(SyntaxError):
        nf.ObjectForConstantLiteral(code)
    assert not marker.exists()


# ---------------------------------------------------------------------------
# Real code: scope names of every class and function, and the argument
# lists of every call, in a few large standard-library modules.

STDLIB = os.path.dirname(os.__file__)
MODULES = ["typing.py", "argparse.py", "inspect.py", "_pydecimal.py", "tkinter/__init__.py"]


def _sources():
    for rel in MODULES:
        path = os.path.join(STDLIB, rel)
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                yield rel, f.read()


def _scopes(tree):
    out = []

    def walk(node, parts):
        for child in ast.iter_child_nodes(node):
            if isinstance(child, (ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
                here = parts + [child.name]
                out.append(here)
                walk(child, here)
            else:
                walk(child, parts)

    walk(tree, [])
    return out


def test_real_scope_names_round_trip():
    count = 0
    for rel, src in _sources():
        for parts in _scopes(ast.parse(src)):
            name = ".".join(parts)
            assert nf.SplitScopeNames(name) == parts
            assert nf.JoinScopeNames(*parts) == name
            assert nf.JoinScopeNames("", *parts) == name or len(parts) == 1
            assert nf.ParentScopeName(name) == ".".join(parts[:-1])
            indexed = nf.EnsureScopeNameIndicies(name)
            assert nf.SplitScopeNames(indexed) == [p + "|0|" for p in parts]
            assert nf.RemoveAllScopeIndicies(indexed) == name
            assert nf.IsSingleScopeName(parts[-1]) is True
            count += 1
    assert count > 500


def _depth0_comma_split(args_text):
    """Pieces of args_text cut at its depth-0 commas, found by tokenize
    (an empty text is one empty piece, as the split has it)."""
    if not args_text:
        return [""]
    lines = ("(" + args_text + ")").splitlines(keepends=True)
    starts = [0]
    for line in lines:
        starts.append(starts[-1] + len(line))
    cuts = []
    depth = 0
    for tok in tokenize.generate_tokens(io.StringIO("".join(lines)).readline):
        if tok.type == tokenize.COMMENT:
            return None
        if tok.type != tokenize.OP:
            continue
        if tok.string in "([{":
            depth += 1
        elif tok.string in ")]}":
            depth -= 1
        elif tok.string == "," and depth == 1:
            row, col = tok.start
            cuts.append(starts[row - 1] + col - 1)
    pieces = []
    prev = 0
    for c in cuts:
        pieces.append(args_text[prev:c])
        prev = c + 1
    if prev < len(args_text):
        pieces.append(args_text[prev:])
    return pieces


def test_real_call_arguments_split_like_tokenize():
    checked = 0
    for rel, src in _sources():
        lines = src.splitlines(keepends=True)
        offsets = [0]
        for line in lines:
            offsets.append(offsets[-1] + len(line))

        def pos(lineno, col):
            # ast columns are UTF-8 byte offsets within the line.
            line = lines[lineno - 1]
            return offsets[lineno - 1] + len(line.encode("utf-8")[:col].decode("utf-8"))

        for node in ast.walk(ast.parse(src)):
            if not isinstance(node, ast.Call):
                continue
            call_text = src[pos(node.func.end_lineno, node.func.end_col_offset):
                            pos(node.end_lineno, node.end_col_offset)]
            open_at = call_text.find("(")
            if open_at < 0 or call_text[:open_at].strip():
                continue
            args_text = call_text[open_at + 1:-1]
            expected = _depth0_comma_split(args_text)
            if expected is None:
                continue
            assert nf.NonNestedSplit(args_text, ",") == expected, (rel, node.lineno, args_text)
            checked += 1
    assert checked > 2000


# ---------------------------------------------------------------------------
# Native forms as other modules call them

def test_native_calling_conventions():
    import ctypes
    import re

    import _tvtest

    def bind(name, restype, *argtypes):
        sig = re.search(r'capsule object "(.*)" at', repr(nf.__tv_capi__[name])).group(1)
        return ctypes.PYFUNCTYPE(restype, *argtypes)(_tvtest.bind_function("tervan.namefacts", name, sig))

    class FindOpt(ctypes.Structure):
        _fields_ = [("n", ctypes.c_int), ("start", ctypes.c_ssize_t), ("end", ctypes.c_ssize_t),
                    ("reverse", ctypes.c_int)]

    obj = ctypes.py_object
    find = bind("NonNestedFind", ctypes.c_ssize_t, obj, obj, ctypes.c_int, ctypes.POINTER(FindOpt))
    assert find("f(a, b), c", ",", 0, None) == 7
    assert find("f(a, b), c", ",", 0, ctypes.pointer(FindOpt(1, 2, 0, 0))) == 3
    assert find(b"a,(b,c),d,", b",", 0, ctypes.pointer(FindOpt(3, 0, 9, 1))) == 7
    # A count of 0 leaves every optional argument at its default.
    assert find("a,b", ",", 0, ctypes.pointer(FindOpt(0, 2, 0, 1))) == 1

    split = bind("NonNestedSplit", obj, obj, obj, ctypes.c_int, ctypes.c_void_p)
    assert split("a;b[c;d];e", b";", 0, None) == ["a", "b[c;d]", "e"]

    single = bind("IsSingleScopeName", ctypes.c_int, obj, ctypes.c_int)
    assert single("Box|0|[int]", 0) == 1 and single("a.b", 0) == 0
    with pytest.raises(ValueError):  # -2 with the exception set
        single(5, 0)

    step = bind("_NonInlineNextNonNestedUtf8PtrIndex", ctypes.c_ssize_t, ctypes.c_char_p,
                ctypes.c_ssize_t, ctypes.c_ssize_t, ctypes.c_int)
    assert step(b"(a(b))c", 0, 7, 0) == 6
    after = bind("IsAfterNameTok", ctypes.c_int, ctypes.c_char_p, ctypes.c_ssize_t, ctypes.c_ssize_t,
                 ctypes.c_int)
    assert after(b"abc|1|", 3, 6, 0) == 1
    assert after(b"abc|1|", -2, 6, 0) == 0  # nothing stands before; nothing is read
    suffix = bind("FindEndOfPossibleIndexSuffix", ctypes.c_ssize_t, ctypes.c_char_p, ctypes.c_ssize_t,
                  ctypes.c_ssize_t, ctypes.c_int)
    assert suffix(b"x|12|", 1, 5, 0) == 5

    for_scope = bind("FullyScopedForScopeName", obj, obj, obj, ctypes.c_int)
    assert for_scope(None, "A.f", 0) == nf.FullyScopedName(None, "A", "f")
