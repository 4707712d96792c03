"""String tokenizer and token functions of tervan._quickreach."""
import ast
import ctypes
import gc
import pickle

import pytest

import tervan._quickreach as qr
from conftest import PYTREE, run_python

FSTR = "a = f'x{y}z'"


class StrSub(str):
    pass


class BytesSub(bytes):
    pass


def walk(tok):
    out = []
    while not tok.fDone:
        out.append((tok.CurrTokAsStr(), tok.fTokenID, tok.fStartPos, tok.fEndPos, tok.fPriorNestingCount))
        tok.Next()
    return out


def test_tokenize_fstring_whole_and_split():
    st, ids = [], []
    assert qr.Tokenize(FSTR, st, ids) == ["a", "=", "f'x{y}z'"]
    assert (st, ids) == ([0, 2, 4], [1, 22, 3])
    st, ids = [], []
    assert qr.Tokenize(FSTR, st, ids, True) == ["a", "=", "f'", "x", "{", "y", "}", "z", "'"]
    assert ids == [1, 22, 61, 62, 26, 1, 27, 62, 63]
    assert st == [0, 2, 4, 6, 7, 8, 9, 10, 11]


@pytest.mark.parametrize("src", [
    r"f'\N{BULLET} {x}'",
    r"f'{x:\N{BULLET}>{w}}'",
    r"f'{{\N{BULLET}}}{x}'",
    r"f'\N{LEFT CURLY BRACKET}{x}'",
    r"f'''\N{NO-BREAK SPACE}{x}'''",
    r"f'\\N{x}'",    # an escaped backslash, then a field
    r"f'\\\N{BULLET}'",  # an escaped backslash, then the escape
    r"rf'\N{x}'",
    r"Fr'\N{x}'",
])
def test_named_escapes_in_fstrings_open_no_field(src):
    names = [n.id for n in ast.walk(ast.parse(src)) if isinstance(n, ast.Name)]
    st, ids = [], []
    toks = qr.Tokenize(src, st, ids, True)
    assert [t for t, i in zip(toks, ids) if i == 1] == names
    assert qr.Tokenize(src) == [src]


def test_tokenize_lists_are_appended_to_and_checked():
    st = [99]
    qr.Tokenize("x", st)
    assert st == [99, 0]
    with pytest.raises(TypeError):
        qr.Tokenize("x", (), None)
    with pytest.raises(TypeError):
        qr.Tokenize("x", None, type("L", (list,), {})())


@pytest.mark.parametrize(
    "src,tokens,ids",
    [
        ("x = f'abc", ["x", "=", "f'abc"], [1, 22, 201]),
        ("", [], []),
        (None, [], []),
        ("f'{f\"{x}\"}' y", ["f'{f\"{x}\"}'", "y"], [3, 1]),
        ("x # c\ny", ["x", "# c\n", "y"], [1, 202, 1]),
        ("'abc\n", ["'abc", "\n"], [201, 4]),
        ("é = 'ü'", ["é", "=", "'ü'"], [1, 22, 3]),
    ],
)
def test_tokenize_cases(src, tokens, ids):
    got = []
    assert qr.Tokenize(src, None, got) == tokens
    assert got == ids


def test_names_take_every_character_of_the_interpreters_identifiers():
    """Every non-ASCII character the interpreter's identifiers may start or go on with (XID_Start,
    XID_Continue) starts or continues a name, besides the letters and numbers taken before; any
    other assigned character is an error token of its own."""
    import unicodedata

    chars = [chr(c) for c in range(0x80, 0x110000) if unicodedata.category(chr(c)) not in ("Cn", "Cs")]
    starts = [c for c in chars if c.isidentifier() or c.isalpha()]
    names = ["a" + c + "b" for c in chars if ("a" + c).isidentifier() or c.isalpha() or c.isnumeric()]
    for expected in (starts, names):
        ids = []
        assert qr.Tokenize(" ".join(expected), None, ids) == expected
        assert set(ids) == {1}
    taken = set(names)
    others = [c for c in chars if "a" + c + "b" not in taken]
    ids = []
    assert qr.Tokenize("a" + "a".join(others) + "a", None, ids)[1::2] == others
    assert set(ids[1::2]) == {201}


@pytest.mark.parametrize(
    "src,tokens,ids",
    [
        ("d\u0947v = 1", ["d\u0947v", "=", "1"], [1, 22, 2]),  # a vowel sign (combining mark)
        ("x\u05b4 a\u00b7b a\u203fb", ["x\u05b4", "a\u00b7b", "a\u203fb"], [1, 1, 1]),
        ("\u2118 \u212e \u216bx \u1885x", ["\u2118", "\u212e", "\u216bx", "\u1885x"], [1, 1, 1, 1]),
        ("x\u00b2 \u0947x \u309bx", ["x\u00b2", "\u0947", "x", "\u309b", "x"], [1, 201, 1, 201, 1]),
    ],
)
def test_non_ascii_names(src, tokens, ids):
    got = []
    assert qr.Tokenize(src, None, got) == tokens
    assert got == ids
    assert [qr.GetTokenType(t) for t in tokens] == ids


def test_tokenize_bytes_text_gives_byte_offsets():
    st = []
    assert qr.Tokenize("é = 1".encode(), st) == ["é", "=", "1"]
    assert st == [0, 3, 5]


def test_nesting_limit_when_not_split_and_split():
    src = "f'" + "{x:" * 151 + "}" * 151 + "'"
    ids = []
    assert qr.Tokenize(src, None, ids) == [src]
    assert ids == [201]
    ids = []
    toks = qr.Tokenize(src, None, ids, True)
    assert ids.count(26) == 150 and 27 not in ids
    assert "".join(toks).replace(" ", "") == src[: 2 + 3 * 150]


def test_prior_nesting_count():
    got = [(t, n) for t, _, _, _, n in walk(qr.CStringTokenizer("f(a[1], {b})"))]
    assert got == [("f", 0), ("(", 0), ("a", 1), ("[", 1), ("1", 2), ("]", 2), (",", 1), ("{", 1),
                   ("b", 2), ("}", 2), (")", 1)]


def test_prior_nesting_count_counts_fstring_braces_only_when_split():
    assert [n for *_, n in walk(qr.CStringTokenizer("f'{x}' y"))] == [0, 0]
    assert [n for *_, n in walk(qr.CStringTokenizer("f'{x}' y", True))] == [0, 0, 1, 1, 0, 0]


def test_tokenizer_state_and_done_values():
    t = qr.CStringTokenizer("ab cd")
    assert (t.fTokenID, t.fStartPos, t.fEndPos, t.fDone, t.fSplitFstrings) == (1, 0, 2, False, False)
    assert t._fTokState == {"id": 1, "start_pos": 0, "end_pos": 2, "complete": 1}
    assert t._fSrcBuffer == {"start_pos": 0, "start": b"ab cd", "end": b"", "next": b" cd", "done": 0}
    # The buffer views run to the text's end, past NUL bytes inside it.
    t2 = qr.CStringTokenizer(b"a\x00b c")
    assert t2._fSrcBuffer == {"start_pos": 0, "start": b"a\x00b c", "end": b"", "next": b"\x00b c", "done": 0}
    t.Next()
    t.Next()
    assert (t.fDone, t.fTokenID, t.fStartPos, t.fEndPos, t.CurrTokAsStr()) == (True, -1, -1, -1, None)
    t.Next()
    assert (t.fDone, t.fTokenID, t.fStartPos, t.fEndPos) == (True, -1, -1, -1)
    with pytest.raises(AttributeError):
        t.fTokenID = 3


def test_whole_text_token_is_the_given_str():
    s = "".join(["abc", "def"])
    t = qr.CStringTokenizer(s)
    assert t.CurrTokAsStr() is s
    assert (t.fStr, t.fBytes) == (s, None)
    t = qr.CStringTokenizer(b"abc")
    assert t.CurrTokAsStr() == "abc" and t.fBytes == b"abc" and t.fStr is None


@pytest.mark.parametrize("value", [5, bytearray(b"x"), None, "\ud800 x"])
def test_init_with_values_without_text(value):
    t = qr.CStringTokenizer("x")
    t.InitWith(value)
    assert (t.fDone, t.fTokenID) == (True, -1)
    assert t.CurrTokAsStr() is None


def test_init_with_subclasses_is_refused():
    t = qr.CStringTokenizer(b"abc def")
    with pytest.raises(TypeError, match="^Expected bytes, got BytesSub$"):
        t.InitWith(BytesSub(b"x"))
    assert t.CurrTokAsStr() == "abc"  # unchanged
    with pytest.raises(TypeError, match="^Expected unicode, got StrSub$"):
        t.InitWith(StrSub("x"))
    # The bytes text is gone: the tokenizer must not read it any more.
    gc.collect()
    assert (t.fBytes, t.fDone, t.fTokenID, t.CurrTokAsStr()) == (None, True, -1, None)
    t.Next()
    assert t.fDone
    # A str text stays where it was: only fBytes is replaced before the test.
    t = qr.CStringTokenizer("abc def")
    t.Next()
    with pytest.raises(TypeError, match="^Expected unicode, got StrSub$"):
        t.InitWith(StrSub("x"))
    assert (t.fStr, t.fDone, t.fTokenID, t.CurrTokAsStr()) == ("abc def", False, 1, "def")


def test_undecodable_token_raises_and_tokenize_keeps_what_it_appended():
    t = qr.CStringTokenizer(b"x \xff y")
    t.Next()
    with pytest.raises(UnicodeDecodeError):
        t.CurrTokAsStr()
    assert t.fTokenID == 201 and t.fStartPos == 2
    st = []
    with pytest.raises(UnicodeDecodeError):
        qr.Tokenize(b"x \xff y", st)
    assert st == [0]
    assert qr.Tokenize("a b") == ["a", "b"]


def test_tokenizer_cannot_be_pickled_or_subclassed():
    with pytest.raises(TypeError):
        pickle.dumps(qr.CStringTokenizer("x"))
    with pytest.raises(TypeError):
        type("T", (qr.CStringTokenizer,), {})


def test_released_tokenizers_are_reused_clean():
    a = qr.CStringTokenizer("f(x", True)
    a.Next()
    a.Next()
    addr = id(a)
    del a
    b = qr.CStringTokenizer("y")
    assert id(b) == addr
    assert (b.fPriorNestingCount, b.fSplitFstrings, b.CurrTokAsStr()) == (0, False, "y")


@pytest.mark.parametrize(
    "args,expected",
    [
        (("  x",), 201), (("  x", 2), 1), (("f'x'",), 3), (("f'x'", 0, True), 61),
        (("x", 1), 201), (("x", 9), 201), (("x", -3), 1), (("<>",), 29), (("'",), 3),
        (("é",), 1), (("a é".encode(), 2), 1),
    ],
)
def test_get_token_type(args, expected):
    assert qr.GetTokenType(*args) == expected


def test_get_token_type_errors():
    with pytest.raises(TypeError):
        qr.GetTokenType(None)
    with pytest.raises(TypeError, match="^Expected unicode, got StrSub$"):
        qr.GetTokenType(StrSub("x"))
    with pytest.raises(TypeError, match="^Expected bytes, got BytesSub$"):
        qr.GetTokenType(BytesSub(b"x"))


@pytest.mark.parametrize(
    "s,start,split,expected",
    [
        ("'abc", 0, False, 4), ("é+1", 1, False, 2), ("é+1".encode(), 2, False, 3),
        ("f'{x}' + 1", 0, False, 6), ("f'{x}' + 1", 0, True, 2), ("ab cd", 3, False, 5),
        ("f'{x", 0, False, 4), ("x = 'é' + y", 4, False, 7), ("   ", 0, False, 3), ("", 0, False, 0),
    ],
)
def test_get_token_end(s, start, split, expected):
    assert qr.GetTokenEnd(s, start, split) == expected


def test_get_token_end_errors():
    with pytest.raises(TypeError, match="^object of type 'NoneType' has no len\\(\\)$"):
        qr.GetTokenEnd(None, 0, False)
    with pytest.raises(TypeError, match="^Expected bytes, got BytesSub$"):
        qr.GetTokenEnd(BytesSub(b"x"), 0, False)
    with pytest.raises(TypeError, match="^Expected unicode, got int$"):
        qr.GetTokenEnd(3, 0, False)
    with pytest.raises(UnicodeEncodeError):
        qr.GetTokenEnd("é\ud800", 0, False)
    with pytest.raises(TypeError):
        qr.GetTokenEnd("x", 0)


@pytest.mark.parametrize(
    "buf,remaining,start,split,expected",
    [
        (b"   ", 3, 0, False, 3), (b"ab cd", 5, 3, False, 5), (b"ab cd", 5, 5, False, 5),
        (bytearray(b"'ab"), 3, 0, False, 3), (b"f'{x}'+1", 8, 0, False, 6), (b"f'{x}'+1", 8, 0, True, 2),
        (b"x+y; more", 3, 0, False, 1), (b"'abc'", 3, 0, False, 3),
    ],
)
def test_get_token_end_utf8_ptr_and_len(buf, remaining, start, split, expected):
    assert qr.GetTokenEndUtf8PtrAndLen(buf, remaining, start, split) == expected


@pytest.mark.parametrize(
    "buf,start,end,ok,expected",
    [
        (b"  x", 0, 3, False, 201), (b"  x", 2, 3, False, 1), (bytearray(b"f'x'"), 0, 4, False, 3),
        (b"f'x'", 0, 4, True, 61), (b"x", -5, 1, False, 1), (b"xy", 7, 1, False, 201), (b"x", 1, 1, False, 201),
    ],
)
def test_get_token_type_from_utf8_ptr(buf, start, end, ok, expected):
    assert qr.GetTokenTypeFromUtf8Ptr(buf, start, end, ok) == expected


@pytest.mark.parametrize(
    "call",
    [
        lambda: qr.GetTokenTypeFromUtf8Ptr(b"abc", 0, 4, False),
        lambda: qr.GetTokenTypeFromUtf8Ptr(b"abc", 0, -1, False),
        lambda: qr.GetTokenEndUtf8PtrAndLen(b"abc", 4, 0, False),
        lambda: qr.GetTokenEndUtf8PtrAndLen(b"abc", 3, 4, False),
        lambda: qr.GetTokenEndUtf8PtrAndLen(b"abc", 3, -1, False),
    ],
)
def test_buffer_forms_never_read_outside_their_buffer(call):
    with pytest.raises(ValueError):
        call()


def test_buffer_forms_take_only_bytes_or_bytearray():
    with pytest.raises(TypeError):
        qr.GetTokenTypeFromUtf8Ptr("abc", 0, 3, False)
    with pytest.raises(TypeError):
        qr.GetTokenEndUtf8PtrAndLen(memoryview(b"abc"), 3, 0, False)


def test_published_token_functions_called_natively():
    import _tvtest

    def bind(name, restype, *argtypes):
        sig = qr.__tv_capi__[name]
        text = repr(sig).split('"')[1]
        return ctypes.PYFUNCTYPE(restype, *argtypes)(_tvtest.bind_function("tervan._quickreach", name, text))

    class Opt(ctypes.Structure):
        _fields_ = [("n", ctypes.c_int), ("start", ctypes.c_ssize_t), ("ok", ctypes.c_int)]

    get_type = bind("GetTokenType", ctypes.c_int, ctypes.py_object, ctypes.c_int, ctypes.POINTER(Opt))
    assert get_type("f'x'", 0, None) == 3
    assert get_type("  f'x'", 0, ctypes.byref(Opt(2, 2, 1))) == 61
    assert get_type("  x", 0, ctypes.byref(Opt(1, 2, 0))) == 1
    end = bind("GetTokenEndUtf8PtrAndLen", ctypes.c_ssize_t, ctypes.c_char_p, ctypes.c_ssize_t,
               ctypes.c_ssize_t, ctypes.c_int, ctypes.c_int)
    assert end(b"f'{x}' + 1", 10, 0, 0, 0) == 6
    # Never fails: out-of-range offsets are clamped, and a null text starts no token.
    assert end(b"ab cd", 5, -4, 0, 0) == 2 and end(None, 0, 0, 0, 0) == 0
    from_ptr = bind("GetTokenTypeFromUtf8Ptr", ctypes.c_int, ctypes.c_char_p, ctypes.c_ssize_t, ctypes.c_ssize_t,
                    ctypes.c_int, ctypes.c_int)
    assert [from_ptr(b"  x", 2, 3, 0, 0), from_ptr(b"x", 0, -2, 0, 0), from_ptr(None, 0, 0, 0, 0)] == [1, 201, 201]


def test_texts_of_two_gib_are_refused():
    # Token positions are 32-bit: such a text must not be tokenized with wrapped positions.
    code = (
        f"import sys; sys.path.insert(0, {PYTREE!r})\n"
        "import tervan._quickreach as q\n"
        "big = bytes(2**31)  # zero pages: cheap to make\n"
        "for call in (lambda: q.CStringTokenizer(big), lambda: q.Tokenize(big),\n"
        "             lambda: q.GetTokenEnd(big, 0, False),\n"
        "             lambda: q.GetTokenEndUtf8PtrAndLen(big, len(big), 0, False)):\n"
        "    try:\n"
        "        call()\n"
        "    except ValueError as e:\n"
        "        assert 'too long' in str(e), e\n"
        "    else:\n"
        "        raise SystemExit('not refused')\n"
        "assert q.GetTokenEnd(big, 2**31 - 2, False) == 2**31 - 1\n"
        "t = q.CStringTokenizer(b'x')\n"
        "try:\n"
        "    t.InitWith(big)\n"
        "except ValueError:\n"
        "    pass\n"
        "assert t.CurrTokAsStr() == 'x'\n"
        "print('ok')\n"
    )
    r = run_python(code)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"


def test_random_texts_tokenize_covering_their_bytes():
    """Random mixes of quotes, prefixes, braces, breaks and odd bytes: tokens are never empty, in
    order, inside the text, only blanks lie between them, and a token's end agrees with GetTokenEnd."""
    import random

    rnd = random.Random(7)
    pieces = ["'", '"', "f", "F", "r", "b", "{", "}", "{{", "}}", "[", "]", "(", ")", ":", "!", "=", "\\",
              "\n", "\r", " ", "x", "1", "#", "é", "€", "\x00", "'''", '"""', "f'", 'rf"', ".", "@", "\t", "😀"]
    for _ in range(5000):
        data = "".join(rnd.choice(pieces) for _ in range(rnd.randint(0, 30))).encode()
        for split in (False, True):
            tok = qr.CStringTokenizer(data, split)
            pos = 0
            while not tok.fDone:
                s, e = tok.fStartPos, tok.fEndPos
                assert pos <= s < e <= len(data), (data, split)
                assert data[pos:s].strip(b" \t\x0b\x0c") == b"", (data, split)
                if pos == 0:
                    assert qr.GetTokenEndUtf8PtrAndLen(data, len(data), s, split) in (e, len(data))
                pos = e
                tok.Next()
            assert data[pos:].strip(b" \t\x0b\x0c") == b"", (data, split)


@pytest.mark.parametrize(
    "obj,doc",
    [
        (qr.CStringTokenizer,
         " Tokenizer: attributes access the current token and the Next method\n  advances to the next token. If"
         " split fstrings is true, the fstring tokens\n  (FSTRING_START, FSTRING_MIDDLE, FSTRING_END) and"
         " sub-expression tokens\n  will be found; if split fstrings is false, then a single STRING token\n"
         "  will be returned for a top-level f string. "),
        (qr.CStringTokenizer.CurrTokAsStr, "Returns str instance for current token. Returns None if fDone"),
        (qr.GetTokenEnd, " Get the end of the initial token in s.  Returns len(s) if token\n  is incomplete "),
        (qr.GetTokenEndUtf8PtrAndLen,
         " Get the end of the initial token in utf8_ptr + start.  The remaining arg is \n  the number of bytes"
         " in the string after utf8_ptr. Returns remaining\n  if token is incomplete "),
    ],
)
def test_docstrings(obj, doc):
    assert obj.__doc__ == doc
