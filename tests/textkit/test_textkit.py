"""tervan.textkit: conversions, lengths and offsets, UTF-8 positions,
concatenation, the position record, and the native published functions."""
import ctypes
import os
import pickle
import subprocess
import sys
import tempfile

import pytest

from conftest import ROOT, PYTREE, run_python as _run_python

import tervan.textkit as tk
import tervan.octetpad as op

MAX = 9223372036854775807
BUF = bytes.fromhex("61c3a9e282ac62")  # a, é, €, b


def run_python(code, optimize=False):
    # The child must not pick up the source tree's `tervan` package from its
    # working directory.
    return _run_python("import sys\nsys.path[:] = [p for p in sys.path if p not in ('', '.')]\n"
                       + code, optimize=optimize)


def raises(exc, msg, fn, *args, **kwargs):
    with pytest.raises(exc) as ei:
        fn(*args, **kwargs)
    assert str(ei.value) == msg, str(ei.value)


class StrSub(str):
    pass


class BytesSub(bytes):
    pass


# ---------------------------------------------------------------------------
# Import


@pytest.mark.parametrize("first", ["tervan.textkit", "tervan.octetpad"])
def test_each_module_imports_first(first):
    code = (
        f"import {first}\n"
        "import tervan.textkit as t, tervan.octetpad as o\n"
        "assert t._CTextPosInfo.__name__ == '_CTextPosInfo'\n"
        "assert o.Utf8Concat2('a', b'b') == b'ab'\n"
        "assert t.traceback.__name__ == 'traceback' and t.sys.__name__ == 'sys'\n"
        "assert t.GetOneByte is t._GetOneByteForPythonCode\n"
        "print(len(t.__tv_capi__), sorted(o.__dict__.get('__tv_capi__', {})))\n"
    )
    r = run_python(code)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "17 []"
    assert r.stderr == ""


def test_published_functions_in_table_order():
    assert list(tk.__tv_capi__) == [
        "AsUtf8", "AsUnicode", "AsStr", "AsStrFromPtr", "AsUtf8FromPtr", "BytesForInteger",
        "GetOneByte", "Utf8Concat5", "Utf8Len", "CharLen", "IsUtf8LeadByte",
        "_CountCharsInUtf8Ptr", "CharOffsetForUtf8Offset", "_NonInlineUcs4CharAtUtf8Pos",
        "TextPosInfo", "Intern", "IsSequenceOfStrings"]


# ---------------------------------------------------------------------------
# Conversions

@pytest.mark.parametrize(
    "fn,args,expected",
    [
        (tk.AsStr, (None,), None),
        (tk.AsStr, ("abc", 1), "bc"),
        (tk.AsStr, ("abc", -1), "c"),
        (tk.AsStr, ("abc", 5), ""),
        (tk.AsStr, ("abc", 2, 1), ""),
        (tk.AsStr, (b"abc", 1, 2), "b"),
        (tk.AsStr, (b"a\xffb",), "a\ufffdb"),
        # A non-ASCII byte in a later word, in the tail after whole words,
        # or ending an otherwise plain run still goes the decoder's way.
        (tk.AsStr, (b"abcdefgh\xc3\xa9xyz",), "abcdefgh\xe9xyz"),
        (tk.AsStr, (b"abcdefghijklmnop\xff",), "abcdefghijklmnop\ufffd"),
        (tk.AsStr, (b"abcdefgh\x7f",), "abcdefgh\x7f"),
        (tk.AsStr, (b"abcdefghijkl", 3, 11), "defghijk"),
        (tk.AsStr, (BytesSub(b"x"),), TypeError("Expected bytes, got BytesSub")),
        (tk.AsStr, (StrSub("x"),), TypeError("Expected unicode, got StrSub")),
        (tk.AsUtf8, ("é",), b"\xc3\xa9"),
        (tk.AsUtf8, ("é", 0, 0), b""),
        (tk.AsUtf8, (b"abc", -2), b"bc"),
        (tk.AsUtf8, ("aé€b", 1, 3), "é€".encode()),
        (tk.AsUtf8, ("abc", 1, -1), b"b"),
        (tk.AsUtf8, ("a\ud800", 0, 1), b"a"),
        (tk.AsUtf8, (None,), None),
        (tk.AsUtf8, (3,), ValueError("Not bytes or unicode: 3")),
        (tk.AsUtf8, ([1],), ValueError("Not bytes or unicode: [1]")),
        (tk.AsUtf8, (BytesSub(b"x"),), TypeError("Expected bytes, got BytesSub")),
        (tk.AsUtf8, (StrSub("x"),), TypeError("Expected unicode, got StrSub")),
        (tk.AsUnicode, (3,), ValueError("Not a bytes or unicode instance")),
        (tk.AsUnicode, (b"",), ""),
        (tk.AsUnicode, (b"abc", -2, MAX), "bc"),
        (tk.AsUnicode, (b"\xe2\x82\xac\xff", 0, 3), "€"),
        (tk.AsUnicode, ("aé€", 1), "é€"),
    ],
)
def test_conversions(fn, args, expected):
    if isinstance(expected, Exception):
        raises(type(expected), str(expected), fn, *args)
    else:
        assert fn(*args) == expected
        assert type(fn(*args)) is type(expected)


def test_whole_text_is_returned_unchanged():
    s, b = "abc", b"abc"
    assert tk.AsStr(s) is s and tk.AsStr(s, -3) is s and tk.AsStr(s, 0, 3) is s
    assert tk.AsUnicode(s) is s
    assert tk.AsUtf8(b) is b and tk.AsUtf8(b, 0, MAX) is b
    assert tk.AsStr(s, 3) is tk.AsStr(s, 2, 1) is ""  # the shared empty str
    assert tk.AsUtf8(b, 3) is b""
    # Decoding always makes a new str; encoding a whole str new bytes.
    assert tk.AsStr(b) == "abc"
    with pytest.raises(UnicodeEncodeError):
        tk.AsUtf8("a\ud800")


def test_as_str_of_other_types_depends_on_assertions(capfd):
    with pytest.raises(AssertionError) as ei:
        tk.AsStr(7)
    assert str(ei.value) == ""
    assert capfd.readouterr() == ("", "")  # nothing printed for bad bytes either
    r = run_python(
        "import tervan.textkit as t\n"
        "try:\n    t.AsStr(7)\nexcept ValueError as e:\n    print(e)\n",
        optimize=True)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "Not bytes or unicode: 7"


@pytest.mark.parametrize(
    "fn,args,expected",
    [
        (tk.Utf8Len, ("aé",), 3),
        (tk.Utf8Len, ("aé", 1), 2),
        (tk.Utf8Len, ("aé€b", 1, -1), 5),
        (tk.Utf8Len, ("a\U0001F600", -1), 4),
        (tk.Utf8Len, (b"abc", -1), 1),
        (tk.Utf8Len, ("abc", 2, 1), 0),
        (tk.Utf8Len, ("abc", 1, 2), 1),
        (tk.Utf8Len, (None,), TypeError("object of type 'NoneType' has no len()")),
        (tk.Utf8Len, (BytesSub(b""),), TypeError("Expected bytes, got BytesSub")),
        (tk.Utf8Len, (StrSub(""),), TypeError("Expected unicode, got StrSub")),
        (tk.Utf8Len, (3,), TypeError("Expected unicode, got int")),
        (tk.CharLen, (b"a\xc3\xa9",), 2),
        (tk.CharLen, (b"\xc3\xa9", 1), 0),
        (tk.CharLen, ("abc", -2), 2),
        (tk.CharLen, (b"abc", 2, 1), 0),
        (tk.CharLen, (None,), TypeError("object of type 'NoneType' has no len()")),
        (tk.CharOffsetForUtf8Offset, ("aé", 1), 1),
        (tk.CharOffsetForUtf8Offset, ("aé", 2), 2),
        (tk.CharOffsetForUtf8Offset, ("aé", 3), 2),
        (tk.CharOffsetForUtf8Offset, ("aé", 10), 2),
        (tk.CharOffsetForUtf8Offset, ("aé", -1), 2),
        (tk.CharOffsetForUtf8Offset, ("aé", -10), 0),
        (tk.CharOffsetForUtf8Offset, ("abc", -1), 2),
        (tk.CharOffsetForUtf8Offset, (b"abc", 2), 2),
        (tk.CharOffsetForUtf8Offset, (BUF, 4), 3),
        (tk.CharOffsetForUtf8Offset, (None, 0), ValueError("s must be a bytes or unicode instance")),
        (tk.CharOffsetForUtf8Offset, (BytesSub(b""), 0), TypeError("Expected bytes, got BytesSub")),
    ],
)
def test_lengths_and_offsets(fn, args, expected):
    if isinstance(expected, Exception):
        raises(type(expected), str(expected), fn, *args)
    else:
        assert fn(*args) == expected


def test_utf8_len_of_a_surrogate_str_raises():
    with pytest.raises(UnicodeEncodeError):
        tk.Utf8Len("a\ud800", 0, 1)
    with pytest.raises(UnicodeEncodeError):
        tk.CharOffsetForUtf8Offset("a\ud800", 1)


def test_char_offset_counts_the_lead_bytes_before_the_offset():
    text = "x€é\U0001F600 ab"
    u = text.encode()
    for off in range(-len(u) - 2, len(u) + 3):
        expected = sum(1 for b in u[:off] if b & 0xC0 != 0x80)
        assert tk.CharOffsetForUtf8Offset(text, off) == expected
        assert tk.CharOffsetForUtf8Offset(u, off) == expected


def test_get_one_byte_python_form():
    g = tk.GetOneByte
    assert g(b"abc", 1) == b"b" and g(b"abc", 5) == b"" and g(b"abc", -1) == b"c"
    assert g("abc", -1) == "c" and g("abc", 3) == ""
    assert g(b"abc", -10) == b""
    raises(TypeError, "object of type 'NoneType' has no len()", g, None, -1)
    with pytest.raises(TypeError):
        g(5, 0)


def test_small_functions():
    assert tk.BytesForInteger(0) == b"0"
    assert tk.BytesForInteger(-15) == b"-15"
    assert tk.BytesForInteger(MAX) == str(MAX).encode()
    for v in (-MAX - 1, -MAX, 7, 10, -100, 10**15):
        assert tk.BytesForInteger(v) == str(v).encode()
    with pytest.raises(OverflowError):
        tk.BytesForInteger(MAX + 1)
    s = "".join(["inter", "ned-text"])
    assert tk.Intern(s) is tk.Intern("interned-text")
    with pytest.raises(TypeError):
        tk.Intern(b"x")
    with pytest.raises(TypeError):  # None reaches sys.intern
        tk.Intern(None)


def test_is_sequence_of_strings():
    f = tk.IsSequenceOfStrings
    assert f([]) is True and f(("a", b"b")) is True and f([StrSub("x")]) is True
    assert f(["a", 1]) is False
    assert f("abc") is True and f(b"ab") is False
    for bad in (None, 5):
        with pytest.raises(TypeError):
            f(bad)
    it = iter(["a", 1, "b"])
    assert f(it) is False and next(it) == "b"  # stops at the first non-string

    def gen():
        yield "a"
        raise KeyError("boom")

    with pytest.raises(KeyError):
        f(gen())


def test_pointer_forms():
    assert tk.AsUtf8FromPtr(b"abcxyz", 1, 3) == b"bc"
    assert tk.AsUtf8FromPtr(bytearray(b"abcxyz"), 2, 2) == b""
    assert tk.AsStrFromPtr(b"a\xffb", 0, 3) == "a\ufffdb"
    assert tk.AsStrFromPtr(b"a\xffb", 3, 1) == ""
    assert tk.AsStrFromPtr(c_ptr=bytearray(b"xyz"), start=1, end=3) == "yz"
    with pytest.raises(TypeError):
        tk.AsStrFromPtr("abc", 0, 1)
    with pytest.raises(TypeError):
        tk.AsUtf8FromPtr(None, 0, 1)


@pytest.mark.parametrize("fn", [tk.AsStrFromPtr, tk.AsUtf8FromPtr])
@pytest.mark.parametrize("start,end", [(0, 4), (-1, 2), (2, 100), (-5, MAX)])
def test_pointer_forms_never_read_outside_the_buffer(fn, start, end):
    with pytest.raises(ValueError):
        fn(b"abc", start, end)


# ---------------------------------------------------------------------------
# UTF-8 positions: every module that compiles the helpers in has the same forms

HELPERS = ["OrdAt", "Utf8Concat2", "Utf8Concat3", "Utf8Concat4", "GetUtf8Ptr", "AdjustUtf8Pos",
           "Ucs4CharAtUtf8Pos", "IsSpaceAtUtf8Pos", "IsDigitAtUtf8Pos", "IsAlnumAtUtf8Pos",
           "IsIdentifierCharAtUtf8Pos", "PtrFindByte", "BytesFindByte"]


@pytest.fixture(params=[tk, op], ids=["textkit", "octetpad"])
def mod(request):
    return request.param


def test_helper_forms_exist_in_both_modules():
    for name in HELPERS:
        assert callable(getattr(tk, name)) and callable(getattr(op, name))
    # tervan.octetpad adds them in this order.
    assert [n for n in vars(op) if n in HELPERS] == HELPERS


@pytest.mark.parametrize(
    "pos,diff,expected",
    [(2, 0, 1), (1, 1, 3), (2, 1, 3), (3, 2, 7), (6, -2, 1), (1, -2, -1), (7, 1, 8),
     (0, 0, 0), (0, 10, 7), (6, -10, -1)],
)
def test_adjust_utf8_pos(mod, pos, diff, expected):
    assert mod.AdjustUtf8Pos(BUF, pos, diff, 7) == expected


def test_adjust_from_leading_continuation_bytes(mod):
    buf = b"\x80\x81ab"
    assert mod.AdjustUtf8Pos(buf, 1, 0, 4) == -1
    assert mod.AdjustUtf8Pos(buf, 1, 1, 4) == 2  # a forward move starts from position 0


def test_ucs4_char_at_utf8_pos(mod):
    got = [mod.Ucs4CharAtUtf8Pos(BUF, p, 7) for p in range(8)]
    assert got == ["a", "é", "\ufffd", "€", "\ufffd", "\ufffd", "b", "\x00"]
    assert tk._NonInlineUcs4CharAtUtf8Pos(BUF, 3, 7) == "€"


def test_last_character_of_the_range_is_decoded(mod):
    # A multi-byte character that ends exactly at end_pos is read, not taken
    # for "no character".
    assert mod.Ucs4CharAtUtf8Pos(BUF, 3, 6) == "€"
    assert tk._NonInlineUcs4CharAtUtf8Pos(b"\xc3\xa9", 0, 2) == "é"
    assert mod.IsAlnumAtUtf8Pos(b"\xc3\xa9", 0, 2) is True
    assert mod.IsIdentifierCharAtUtf8Pos(b"x\xc3\xa9", 1, 3, True) is True
    assert mod.IsSpaceAtUtf8Pos(b"\xe3\x80\x80", 0, 3) is True
    # A sequence cut short by end_pos is not a character.
    assert mod.Ucs4CharAtUtf8Pos(BUF, 3, 5) == "\ufffd"


@pytest.mark.parametrize(
    "buf,pos,end,expected",
    [
        (b"\xf8ab", 0, 3, "\ufffd"),          # a lead byte that never occurs
        (b"\xc3ab", 0, 3, "\ufffd"),          # cut short by the next lead byte
        (b"\xed\xa0\x80a", 0, 4, "\ufffd"),  # surrogate
        (b"\xe0\x80\xafa", 0, 4, "\ufffd"),  # overlong
        (b"\xf0\x9f\x98\x80a", 2, 5, "\ufffd"),
        (b"\xf0\x9f\x98\x80a", 0, 5, "\U0001F600"),
        (b"\xf4\x90\x80\x80a", 0, 5, "\ufffd"),  # beyond U+10FFFF
        (b"\xc3\xa9\xa9a", 0, 4, "é"),      # extra continuation byte after a whole character
    ],
)
def test_malformed_sequences_match_the_decoder(buf, pos, end, expected):
    assert tk._NonInlineUcs4CharAtUtf8Pos(buf, pos, end) == expected


@pytest.mark.parametrize(
    "name,buf,pos,extra,expected",
    [
        ("IsIdentifierCharAtUtf8Pos", b"_a1", 2, (True,), False),
        ("IsIdentifierCharAtUtf8Pos", b"_a1", 2, (False,), True),
        ("IsIdentifierCharAtUtf8Pos", b"_a1", 0, (True,), True),
        ("IsIdentifierCharAtUtf8Pos", b"_a1", 0, (False,), True),
        ("IsIdentifierCharAtUtf8Pos", b"\xc3\xa9x", 0, (True,), True),
        ("IsIdentifierCharAtUtf8Pos", b"\xc2\xb2x", 0, (True,), False),
        ("IsIdentifierCharAtUtf8Pos", b"\xc2\xb2x", 0, (False,), True),
        ("IsIdentifierCharAtUtf8Pos", b"\xcc\x81x", 0, (False,), False),
        ("IsIdentifierCharAtUtf8Pos", b"$", 0, (False,), False),
        ("IsSpaceAtUtf8Pos", b"\t", 0, (), True),
        ("IsSpaceAtUtf8Pos", b" ", 0, (), True),
        ("IsSpaceAtUtf8Pos", b"\x1c", 0, (), False),
        ("IsSpaceAtUtf8Pos", b"\xc2\xa0x", 0, (), True),
        ("IsSpaceAtUtf8Pos", b"\xe3\x80\x80x", 0, (), True),
        ("IsAlnumAtUtf8Pos", b"\xc2\xbdx", 0, (), True),
        ("IsAlnumAtUtf8Pos", b"_", 0, (), False),
        ("IsDigitAtUtf8Pos", b"\xc2\xbdx", 0, (), False),
        ("IsDigitAtUtf8Pos", b"\xd9\xa0x", 0, (), True),
        ("IsDigitAtUtf8Pos", b"7", 0, (), True),
        ("IsDigitAtUtf8Pos", b"7", 1, (), False),  # at end_pos: no character
    ],
)
def test_character_classes(mod, name, buf, pos, extra, expected):
    end = 1 if buf == b"7" else len(buf)
    assert getattr(mod, name)(buf, pos, end, *extra) is expected


@pytest.mark.parametrize(
    "call",
    [
        ("AdjustUtf8Pos", BUF, 8, -1, 7),     # pos past end_pos
        ("AdjustUtf8Pos", BUF, -1, 1, 7),
        ("AdjustUtf8Pos", BUF, 2, 1, 8),      # end_pos past the buffer
        ("AdjustUtf8Pos", BUF, 0, 1, -1),
        ("Ucs4CharAtUtf8Pos", BUF, 0, 100),
        ("Ucs4CharAtUtf8Pos", BUF, -3, 7),
        ("IsSpaceAtUtf8Pos", b"", 0, 1),
        ("IsDigitAtUtf8Pos", BUF, 9, 7),
        ("IsAlnumAtUtf8Pos", BUF, 1, 8),
        ("IsIdentifierCharAtUtf8Pos", BUF, -1, 7, True),
        ("PtrFindByte", b"abc", 4, 0x61, 0),  # length past the buffer
        ("PtrFindByte", b"abc", -1, 0x61, 0),
    ],
)
def test_position_forms_never_read_outside_the_buffer(mod, call):
    with pytest.raises((ValueError, IndexError)):
        getattr(mod, call[0])(*call[1:])
    if call[0] != "PtrFindByte":
        buf, pos, end = (call[1], call[2], call[4]) if call[0] == "AdjustUtf8Pos" else call[1:4]
        with pytest.raises((ValueError, IndexError)):
            tk._NonInlineUcs4CharAtUtf8Pos(buf, pos, end)


class Shrinking:
    """An argument whose conversion empties a bytearray passed before it."""

    def __init__(self, ba, value):
        self.ba, self.value = ba, value

    def __index__(self):
        del self.ba[:]
        return self.value

    __bool__ = lambda self: bool(self.__index__())


@pytest.mark.parametrize(
    "name,args",
    [
        ("AdjustUtf8Pos", (0, 1, "S")),
        ("AdjustUtf8Pos", ("S", 0, 7)),
        ("Ucs4CharAtUtf8Pos", (1, "S")),
        ("IsAlnumAtUtf8Pos", ("S", 7)),
        ("IsIdentifierCharAtUtf8Pos", (1, 7, "S")),
        ("PtrFindByte", ("S", 0x62, 0)),
        ("PtrFindByte", (7, 0x62, "S")),
    ],
)
def test_buffer_resized_by_a_later_argument(mod, name, args):
    # The buffer's data and length are taken after the other arguments are
    # converted: the positions are checked against what is left.
    ba = bytearray(BUF * 1000)
    args = [Shrinking(ba, 7) if a == "S" else a for a in args]
    with pytest.raises((ValueError, IndexError)):
        getattr(mod, name)(ba, *args)
    assert ba == b""


@pytest.mark.parametrize("fn", ["AsStrFromPtr", "AsUtf8FromPtr", "_NonInlineUcs4CharAtUtf8Pos"])
def test_pointer_buffer_resized_by_a_later_argument(fn):
    ba = bytearray(b"x" * 100000)
    with pytest.raises(ValueError):
        getattr(tk, fn)(ba, 0, Shrinking(ba, 5))
    assert ba == b""


def test_position_forms_arguments(mod):
    assert mod.AdjustUtf8Pos(utf8_ptr=bytearray(BUF), pos=2, diff=0, end_pos=7) == 1
    with pytest.raises(TypeError):
        mod.Ucs4CharAtUtf8Pos("abc", 0, 3)
    with pytest.raises(TypeError):
        mod.IsSpaceAtUtf8Pos(None, 0, 0)
    with pytest.raises(TypeError):
        mod.IsIdentifierCharAtUtf8Pos(b"a", 0, 1)


def test_lead_byte_and_char_count():
    assert [tk.IsUtf8LeadByte(b) for b in (0x00, 0x7F, 0xC0, 0xFF, 0x80, 0xBF)] == [
        True, True, True, True, False, False]
    for bad in (256, -1):
        with pytest.raises(OverflowError):
            tk.IsUtf8LeadByte(bad)


def test_ord_at(mod):
    assert mod.OrdAt(b"ab", -1) == 98
    assert mod.OrdAt("aé", 1) == 233
    assert mod.OrdAt("a\U0001F600", -1) == 0x1F600
    raises(IndexError, "string index out of range", mod.OrdAt, "ab", 2)
    raises(IndexError, "string index out of range", mod.OrdAt, "ab", -3)
    with pytest.raises(IndexError):
        mod.OrdAt(b"ab", 2)
    raises(TypeError, "Expected unicode, got bytearray", mod.OrdAt, bytearray(b"ab"), 0)
    raises(TypeError, "Expected bytes, got BytesSub", mod.OrdAt, BytesSub(b"ab"), 0)
    raises(TypeError, "Expected unicode, got StrSub", mod.OrdAt, StrSub("ab"), 0)


def test_find_byte(mod):
    assert mod.BytesFindByte(b"a=b", 0x3D) == 1
    assert mod.BytesFindByte(b"a=b", 0x3D, 2) == -1
    assert mod.BytesFindByte(b"a\xffb", -1) == 1  # a signed byte
    assert mod.PtrFindByte(b"a=b=", 4, 0x3D, 2) == 3
    assert mod.PtrFindByte(bytearray(b"a=b="), 2, 0x3D, 0) == 1
    assert mod.PtrFindByte(b"a=b=", 3, 0x3D, 2) == -1  # only the first `length` bytes
    for args in ((b"", 0x3D), (b"a=b", 0x3D, 3), (b"a=b", 0x3D, -1)):
        raises(ValueError, "Invalid start", mod.BytesFindByte, *args)
    raises(ValueError, "Invalid start", mod.PtrFindByte, b"abc", 0, 0x61, 0)
    raises(ValueError, "Invalid start", mod.PtrFindByte, b"abc", -1, 0x61, 0)  # reads nothing
    with pytest.raises(OverflowError):
        mod.BytesFindByte(b"a", 128)
    with pytest.raises(TypeError):
        mod.BytesFindByte(BytesSub(b"a"), 0x61)
    with pytest.raises(TypeError):
        mod.BytesFindByte(None, 0x61)


def test_get_utf8_ptr(mod):
    assert mod.GetUtf8Ptr("a\x00b") == b"a"
    assert mod.GetUtf8Ptr("é") == b"\xc3\xa9"
    assert mod.GetUtf8Ptr(BytesSub(b"xy")) == b"xy"
    raises(TypeError, "Expected unicode, got bytearray", mod.GetUtf8Ptr, bytearray(b"x"))
    raises(TypeError, "Expected unicode, got StrSub", mod.GetUtf8Ptr, StrSub("x"))
    with pytest.raises(TypeError):
        mod.GetUtf8Ptr(None)
    with pytest.raises(UnicodeEncodeError):
        mod.GetUtf8Ptr("\ud800")


# ---------------------------------------------------------------------------
# Concatenation

def test_concat(mod):
    assert mod.Utf8Concat2("a", b"b") == b"ab"
    assert mod.Utf8Concat3("é", None, "x") == b"\xc3\xa9x"
    assert mod.Utf8Concat4(s0="a", s1="b", s2=None, s3=BytesSub(b"c")) == b"abc"
    assert tk.Utf8Concat5(None, None, None, None, None) is b""
    pieces = [bytes([65 + i]) * 200 for i in range(5)]
    assert tk.Utf8Concat5(*pieces) == b"".join(pieces)
    big = "€" * 3000  # 9000 bytes
    assert mod.Utf8Concat3(big, b"-", big) == (big + "-" + big).encode()
    for bad in (bytearray(b"x"), StrSub("x"), 5):
        with pytest.raises(TypeError):
            mod.Utf8Concat2("a", bad)
    raises(TypeError, "Expected unicode, got int", tk.Utf8Concat5, "a", None, None, None, 5)
    with pytest.raises(UnicodeEncodeError):
        mod.Utf8Concat2("\ud800", "")
    with pytest.raises(TypeError):
        mod.Utf8Concat2("a")


def test_concat_keeps_nul_bytes_whole(mod):
    assert mod.Utf8Concat2("a\x00b", b"c\x00d") == b"a\x00bc\x00d"
    assert tk.Utf8Concat5(b"\x00", "\x00", None, b"", "x") == b"\x00\x00x"


# ---------------------------------------------------------------------------
# The position record

@pytest.mark.parametrize(
    "start,pieces,expected,ret",
    [
        ((1, 0, 0), ["aé\nb"], (2, 1, 1), 4),
        ((0, 0, 0), ["\r\n"], (1, 0, 0), 2),
        ((0, 0, 0), ["\r", "\n"], (2, 0, 0), 1),
        ((0, 0, 0), ["\rx"], (1, 1, 1), 2),
        ((0, 0, 0), ["\u20ac\U0001F600"], (0, 2, 7), 2),
        ((0, 0, 0), ["\ud800"], (0, 1, 3), 1),
        ((3, 4, 5), [""], (3, 4, 5), 0),
        ((0, -1, 0), ["ab"], (0, 1, 2), 2),
        ((0, 0, 0), ["a\x0b\x0c\u2028b"], (0, 5, 7), 5),  # other separators are ordinary
        ((0, 5, 9), ["x\r\ny\r"], (2, 0, 0), 5),
    ],
)
def test_advance(start, pieces, expected, ret):
    p = tk.TextPosInfo(*start)
    for piece in pieces:
        r = p.Advance(piece)
    assert r == ret
    assert (p.lineno, p.char_col, p.utf8_col) == expected


def test_position_record():
    p = tk.TextPosInfo()
    assert repr(p) == "TextPosInfo(lineno=0, char_col=0, utf8_col=0)"
    p = tk.TextPosInfo(1, 0, 0)
    assert p.Advance("aé\nb") == 4
    assert repr(p) == "TextPosInfo(lineno=2, char_col=1, utf8_col=1)"
    assert repr(tk.TextPosInfo(lineno=3)) == "TextPosInfo(lineno=3, char_col=0, utf8_col=0)"
    for attr in ("lineno", "char_col", "utf8_col"):
        with pytest.raises(AttributeError):
            setattr(p, attr, 5)
    with pytest.raises(ValueError) as ei:
        p.Advance(None)
    assert str(ei.value) == "" and (p.lineno, p.char_col) == (2, 1)
    for bad in (b"x", 1):
        with pytest.raises(TypeError):
            p.Advance(bad)
    q = p.Copy()
    assert q is not p and type(q) is tk._CTextPosInfo
    q.Advance("xyz")
    assert (p.char_col, q.char_col) == (1, 4)
    assert p != tk.TextPosInfo(2, 1, 1)  # identity, not value equality
    with pytest.raises(TypeError):
        p.Copy(1)


def test_position_record_class():
    r = tk._CTextPosInfo(5, 6, x=7)  # arguments are not used
    assert (r.lineno, r.char_col, r.utf8_col) == (0, 0, 0)
    with pytest.raises(TypeError):
        type("Sub", (tk._CTextPosInfo,), {})
    p = tk.TextPosInfo(4, -1, 9)
    q = pickle.loads(pickle.dumps(p))
    assert type(q) is tk._CTextPosInfo and (q.lineno, q.char_col, q.utf8_col) == (4, -1, 9)
    raises(TypeError, "<class 'int'> is not _CTextPosInfo", tk._Restore_CTextPosInfo, int, (1, 2, 3))
    for state in ((1, 2), [1, 2, 3]):
        with pytest.raises(ValueError):
            tk._Restore_CTextPosInfo(tk._CTextPosInfo, state)
    with pytest.raises(OverflowError):
        tk.TextPosInfo(MAX + 1)


# ---------------------------------------------------------------------------
# Native published functions, called the way an importing module calls them

_tvtest = pytest.importorskip("_tvtest")


def native(name, restype, *argtypes):
    sig = _capsule_name(tk.__tv_capi__[name])
    addr = _tvtest.bind_function("tervan.textkit", name, sig)
    return ctypes.PYFUNCTYPE(restype, *argtypes)(addr)


def _capsule_name(cap):
    get = ctypes.pythonapi.PyCapsule_GetName
    get.restype = ctypes.c_char_p
    get.argtypes = [ctypes.py_object]
    return get(cap).decode()


class RangeOpt(ctypes.Structure):
    _fields_ = [("n", ctypes.c_int), ("start", ctypes.c_ssize_t), ("end", ctypes.c_ssize_t)]


class PosOpt(ctypes.Structure):
    _fields_ = [("n", ctypes.c_int), ("lineno", ctypes.c_ssize_t), ("char_col", ctypes.c_ssize_t),
                ("utf8_col", ctypes.c_ssize_t)]


def test_signature_texts():
    names = {n: _capsule_name(c) for n, c in tk.__tv_capi__.items()}
    assert names["AsUtf8"] == "PyObject * (PyObject *, int, AsUtf8Opt *)"
    assert names["GetOneByte"] == "unsigned char (PyObject *, Py_ssize_t, int)"
    assert names["_NonInlineUcs4CharAtUtf8Pos"] == "Py_UCS4 (const char *, Py_ssize_t, Py_ssize_t, int)"
    assert names["TextPosInfo"] == "_CTextPosInfo * (int, TextPosInfoOpt *)"


def test_native_optional_tail():
    as_utf8 = native("AsUtf8", ctypes.py_object, ctypes.py_object, ctypes.c_int,
                     ctypes.POINTER(RangeOpt))
    assert as_utf8("aé€", 0, None) == "aé€".encode()
    assert as_utf8("aé€", 0, ctypes.byref(RangeOpt(1, 1, 0))) == "é€".encode()
    assert as_utf8("aé€", 0, ctypes.byref(RangeOpt(2, 1, 2))) == "é".encode()
    utf8_len = native("Utf8Len", ctypes.c_ssize_t, ctypes.py_object, ctypes.c_int,
                      ctypes.POINTER(RangeOpt))
    assert utf8_len("aé", 0, ctypes.byref(RangeOpt(1, 1, 99))) == 2
    make = native("TextPosInfo", ctypes.py_object, ctypes.c_int, ctypes.POINTER(PosOpt))
    assert repr(make(0, None)) == "TextPosInfo(lineno=0, char_col=0, utf8_col=0)"
    assert repr(make(0, ctypes.byref(PosOpt(2, 7, 8, 99)))) == "TextPosInfo(lineno=7, char_col=8, utf8_col=0)"


def test_native_get_one_byte_and_counts():
    get = native("GetOneByte", ctypes.c_ubyte, ctypes.py_object, ctypes.c_ssize_t, ctypes.c_int)
    assert get(b"abc", -1, 0) == 99
    assert get(b"\xff", 0, 0) == 255  # a valid 255: no exception set
    for i in (3, -4):
        with pytest.raises(IndexError, match="^string index out of range$"):
            get(b"abc", i, 0)
    with pytest.raises(TypeError, match="^'NoneType' object is not subscriptable$"):
        get(None, 0, 0)
    count = native("_CountCharsInUtf8Ptr", ctypes.c_ssize_t, ctypes.c_char_p, ctypes.c_ssize_t,
                   ctypes.c_int)
    assert [count(BUF, n, 0) for n in (7, 2, 0, -5)] == [4, 2, 0, 0]
    lead = native("IsUtf8LeadByte", ctypes.c_int, ctypes.c_ubyte, ctypes.c_int)
    assert [lead(b, 0) for b in (0x41, 0x80, 0xF8)] == [1, 0, 1]
    seq = native("IsSequenceOfStrings", ctypes.c_int, ctypes.py_object, ctypes.c_int)
    assert seq(["a"], 0) == 1 and seq([1], 0) == 0


def test_native_ucs4_at_the_end_of_the_range():
    ucs4 = native("_NonInlineUcs4CharAtUtf8Pos", ctypes.c_uint32, ctypes.c_char_p, ctypes.c_ssize_t,
                  ctypes.c_ssize_t, ctypes.c_int)
    assert ucs4(BUF, 7, 7, 0) == 0
    assert ucs4(BUF, 1, 3, 0) == 0xE9
    assert ucs4(BUF, 3, 6, 0) == 0x20AC


def test_native_method_table_of_the_position_record():
    advance = ctypes.PYFUNCTYPE(ctypes.c_ssize_t, ctypes.py_object, ctypes.py_object, ctypes.c_int)(
        _tvtest.vtable_slot(tk._CTextPosInfo, 0))
    copy = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.c_int)(
        _tvtest.vtable_slot(tk._CTextPosInfo, 1))
    p = tk.TextPosInfo(1, 0, 0)
    assert advance(p, "é\n€", 0) == 3
    with pytest.raises(ValueError):
        advance(p, None, 0)
    q = copy(p, 0)
    assert q is not p and repr(q) == "TextPosInfo(lineno=2, char_col=1, utf8_col=3)"
    # The layout other modules read: head, table pointer, three Py_ssize_t.
    assert _tvtest.basicsize(tk._CTextPosInfo) == ctypes.sizeof(ctypes.c_void_p) * 3 + 3 * 8
    base = id(q) + 3 * ctypes.sizeof(ctypes.c_void_p)
    assert [ctypes.c_ssize_t.from_address(base + 8 * i).value for i in range(3)] == [2, 1, 3]


@pytest.mark.parametrize("cwd", ["root", "tmp"])
def test_import_takes_the_built_package_from_any_directory(cwd):
    # Run from the project root, the source folder tervan/ must not shadow the
    # built package (it would import as an empty namespace package).
    env = dict(os.environ, PYTHONPATH=PYTREE)
    r = subprocess.run([sys.executable, "-c", "import tervan.textkit as t; print(t.__file__)"],
                       cwd=ROOT if cwd == "root" else tempfile.gettempdir(), env=env,
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    path = r.stdout.strip()
    assert os.path.dirname(path) == os.path.join(PYTREE, "tervan"), path
    assert os.path.basename(path).startswith("textkit.") and path.endswith(".so"), path
