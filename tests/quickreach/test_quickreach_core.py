"""The tokenizer core of tervan._quickreach, called natively through its plain C symbols."""
import ctypes

import pytest

import tervan._quickreach as qr

c_int = ctypes.c_int


class NestingSlot(ctypes.Structure):
    _fields_ = [
        ("brace_depth", c_int),
        ("bracket_depth", c_int),
        ("paren_depth", c_int),
        ("quote", ctypes.c_char),
        ("triple", c_int),
        ("in_fstring", c_int),
        ("after_conversion", c_int),
        ("in_format_spec", c_int),
    ]


class SrcBuffer(ctypes.Structure):
    _fields_ = [
        ("start_pos", c_int),
        ("start", ctypes.c_void_p),
        ("end", ctypes.c_void_p),
        ("next", ctypes.c_void_p),
        ("done", c_int),
    ]


class TokState(ctypes.Structure):
    _fields_ = [
        ("id", c_int),
        ("start_pos", c_int),
        ("end_pos", c_int),
        ("complete", c_int),
        ("slots", NestingSlot * 151),
        ("cur", ctypes.POINTER(NestingSlot)),
    ]


class OperatorEntry(ctypes.Structure):
    _fields_ = [("id", c_int), ("text", ctypes.c_char_p)]


class OperatorTables(ctypes.Structure):
    _fields_ = [
        ("sorted_ops", ctypes.POINTER(OperatorEntry)),
        ("num_sorted_ops", c_int),
        ("ops_by_id", ctypes.POINTER(OperatorEntry)),
        ("num_ops_by_id", c_int),
    ]


LIB = ctypes.PyDLL(qr.__file__)
OPS = ctypes.c_void_p.in_dll(LIB, "kPython3Ops").value
LIB.GetStringForTokenId.restype = ctypes.c_char_p
LIB.GetStringForTokenId.argtypes = [ctypes.c_void_p, c_int]
LIB.IsFstringToken.argtypes = [c_int]
LIB.InitSrcBuffer.argtypes = [ctypes.POINTER(SrcBuffer), c_int, ctypes.c_void_p, ctypes.c_void_p]
LIB.InitTokState.argtypes = [ctypes.POINTER(TokState)]
LIB.NextToken.argtypes = [ctypes.c_void_p, ctypes.POINTER(TokState), ctypes.POINTER(SrcBuffer)]
LIB.GetIdForTokenStart.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
LIB.GetFirstCodeUnit.restype = ctypes.c_uint32
LIB.GetFirstCodeUnit.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
LIB.TokStateInFstring.argtypes = [ctypes.POINTER(TokState)]
LIB.TokStateInFstringField.argtypes = [ctypes.POINTER(TokState)]


class Scan:
    """A token state fed one buffer after the other, as a caller of the core does."""

    def __init__(self):
        self.state = TokState()
        LIB.InitTokState(ctypes.byref(self.state))
        self.keep = []

    def feed(self, data, start_pos=0):
        """Tokens of one more piece: (id, start, end, complete) until the buffer is done."""
        mem = ctypes.create_string_buffer(data)  # NUL-terminated copy
        self.keep.append(mem)
        base = ctypes.addressof(mem)
        buf = SrcBuffer()
        LIB.InitSrcBuffer(ctypes.byref(buf), start_pos, base, base + len(data))
        self.buf = buf
        out = []
        while True:
            LIB.NextToken(OPS, ctypes.byref(self.state), ctypes.byref(buf))
            if buf.done:
                return out
            st = self.state
            out.append((st.id, st.start_pos, st.end_pos, st.complete))


def tokens(data, start_pos=0):
    return Scan().feed(data, start_pos)


def ids_and_texts(data):
    return [(i, data[s:e]) for i, s, e, _ in tokens(data)]


def test_operator_tables_layout():
    t = OperatorTables.from_address(OPS)
    assert (t.num_sorted_ops, t.num_ops_by_id) == (50, 49)
    recog = [(t.sorted_ops[i].text, t.sorted_ops[i].id) for i in range(50)]
    assert recog[:6] == [(b"!", 59), (b"!=", 29), (b"%", 24), (b"%=", 41), (b"&", 19), (b"&=", 42)]
    assert recog[20:24] == [(b"/", 17), (b"/=", 40), (b"//", 48), (b"//=", 49)]
    assert (b"<>", 29) in recog and (b"\\", 203) in recog and (b"`", 25) in recog
    # Groups by first byte ascending; a prefix stands before every longer text it begins.
    firsts = [txt[0] for txt, _ in recog]
    assert firsts == sorted(firsts)
    for i, (a, _) in enumerate(recog):
        for b, _ in recog[:i]:
            assert not (b.startswith(a) and b != a), (a, b)
    naming = [(t.ops_by_id[i].id, t.ops_by_id[i].text) for i in range(49)]
    assert [i for i, _ in naming] == list(range(7, 54)) + [203, 59]
    assert dict(naming)[29] == b"!="


@pytest.mark.parametrize(
    "tid,text",
    [(2, b"<token>"), (4, b"\n"), (202, b"#<comment>"), (62, None), (59, b"!"), (29, b"!="),
     (3, b"'<string>'"), (1, b"<name>"), (201, b"<errortoken>"), (0, None), (55, None), (999, None)],
)
def test_string_for_token_id(tid, text):
    assert LIB.GetStringForTokenId(OPS, tid) == text


def test_string_for_token_id_without_table_search():
    empty = OperatorTables(None, 0, None, 0)
    assert LIB.GetStringForTokenId(ctypes.byref(empty), 29) is None
    assert LIB.GetStringForTokenId(ctypes.byref(empty), 54) == b"<op>"


def test_is_fstring_token():
    assert [LIB.IsFstringToken(i) for i in (60, 61, 62, 63, 64, 3)] == [0, 1, 1, 1, 0, 0]


@pytest.mark.parametrize(
    "src,expected",
    [
        (b"<>", [(29, b"<>")]),
        (b"@=", [(50, b"@"), (22, b"=")]),
        (b"...", [(52, b"...")]),
        (b"..", [(23, b"."), (23, b".")]),
        (b"->", [(51, b"->")]),
        (b"!r", [(59, b"!"), (1, b"r")]),
        (b"x<<=y>>=**=//=", [(1, b"x"), (45, b"<<="), (1, b"y"), (46, b">>="), (47, b"**="), (49, b"//=")]),
        (b"x\\\n", [(1, b"x"), (203, b"\\"), (4, b"\n")]),
        (b"`", [(25, b"`")]),
        (b"a\r\nb", [(1, b"a"), (4, b"\r\n"), (1, b"b")]),
        (b"# note\r\nx", [(202, b"# note\r\n"), (1, b"x")]),
        (b"'a\nb'", [(3, b"'a\nb'")]),
        (b"rb'x' Rb'x' ur'x'", [(3, b"rb'x'"), (3, b"Rb'x'"), (3, b"ur'x'")]),
        (b"bu'x'", [(1, b"bu"), (3, b"'x'")]),
        (b"'''a''b'''", [(3, b"'''a''b'''")]),
        (b"'\\''", [(3, b"'\\''")]),
        (b"1_000 1__0 0xE+1 1e-5 3.5j 10L 1.2.3 1if .5", [
            (2, b"1_000"), (2, b"1"), (1, b"__0"), (2, b"0xE"), (14, b"+"), (2, b"1"), (2, b"1e-5"),
            (2, b"3.5j"), (2, b"10L"), (2, b"1.2"), (2, b".3"), (2, b"1"), (1, b"if"), (2, b".5")]),
        # a number ends where the interpreter's does: a keyword, a name or
        # an attribute glued to it is a token of its own
        (b"1else 1or 2and 7L.__index__ 3.0.__format__ 1..real 0x1for", [
            (2, b"1"), (1, b"else"), (2, b"1"), (1, b"or"), (2, b"2"), (1, b"and"), (2, b"7L"), (23, b"."),
            (1, b"__index__"), (2, b"3.0"), (23, b"."), (1, b"__format__"), (2, b"1."), (23, b"."),
            (1, b"real"), (2, b"0x1f"), (1, b"or")]),
        (b"0x_1f 0o17L 0B101 0777L 1.e5 1E+5j 1e5L 1e 1_ 0x", [
            (2, b"0x_1f"), (2, b"0o17L"), (2, b"0B101"), (2, b"0777L"), (2, b"1.e5"), (2, b"1E+5j"),
            (2, b"1e5"), (1, b"L"), (2, b"1"), (1, b"e"), (2, b"1"), (1, b"_"), (2, b"0x")]),
        (b"f'{1if x else 0xE+1}'", [
            (61, b"f'"), (26, b"{"), (2, b"1"), (1, b"if"), (1, b"x"), (1, b"else"), (2, b"0xE"), (14, b"+"),
            (2, b"1"), (27, b"}"), (63, b"'")]),
        ("naïve €".encode(), [(1, "naïve".encode()), (201, "€".encode())]),
        ("# 😀\nx".encode(), [(202, "# 😀\n".encode()), (1, b"x")]),
        (b"\x00", [(201, b"\x00")]),
        (b"f'a{b!r:>{w}}c'", [
            (61, b"f'"), (62, b"a"), (26, b"{"), (1, b"b"), (59, b"!"), (1, b"r"), (11, b":"), (62, b">"),
            (26, b"{"), (1, b"w"), (27, b"}"), (27, b"}"), (62, b"c"), (63, b"'")]),
        (b"f'{{x}}'", [(61, b"f'"), (62, b"{{x}}"), (63, b"'")]),
        (b"f'{ {1: 2}[1] }'", [
            (61, b"f'"), (26, b"{"), (26, b"{"), (2, b"1"), (11, b":"), (2, b"2"), (27, b"}"), (9, b"["),
            (2, b"1"), (10, b"]"), (27, b"}"), (63, b"'")]),
        (b"f'{x['k']}'", [
            (61, b"f'"), (26, b"{"), (1, b"x"), (9, b"["), (3, b"'k'"), (10, b"]"), (27, b"}"), (63, b"'")]),
        (b'RF"""a"""', [(61, b'RF"""'), (62, b"a"), (63, b'"""')]),
        # ":" at a field's top level starts the field's format even before
        # "=" (fill character "="); a walrus needs parentheses there.
        (b"f'{x:=^9}'", [(61, b"f'"), (26, b"{"), (1, b"x"), (11, b":"), (62, b"=^9"), (27, b"}"), (63, b"'")]),
        (b"f'{x!r:={w}}'", [
            (61, b"f'"), (26, b"{"), (1, b"x"), (59, b"!"), (1, b"r"), (11, b":"), (62, b"="), (26, b"{"),
            (1, b"w"), (27, b"}"), (27, b"}"), (63, b"'")]),
        (b"f'{(x:=1)}{[y:=2]}'", [
            (61, b"f'"), (26, b"{"), (7, b"("), (1, b"x"), (53, b":="), (2, b"1"), (8, b")"), (27, b"}"),
            (26, b"{"), (9, b"["), (1, b"y"), (53, b":="), (2, b"2"), (10, b"]"), (27, b"}"), (63, b"'")]),
        (b"x:=1", [(1, b"x"), (53, b":="), (2, b"1")]),
    ],
)
def test_tokens(src, expected):
    assert ids_and_texts(src) == expected


def test_positions_and_buffer_start():
    assert tokens(b"x  = 1\n") == [(1, 0, 1, 1), (22, 3, 4, 1), (2, 5, 6, 1), (4, 6, 7, 1)]
    assert [t[1:3] for t in tokens(b"x  = 1\n", 100)] == [(100, 101), (103, 104), (105, 106), (106, 107)]


def test_empty_and_blank_buffers():
    s = Scan()
    assert s.feed(b"", 7) == []
    assert (s.state.id, s.state.end_pos, s.buf.done) == (0, 7, 1)
    s = Scan()
    assert s.feed(b" \t\x0b\x0c ") == []
    assert (s.state.id, s.state.start_pos, s.state.end_pos) == (0, -1, -1)


def test_unterminated_strings():
    assert ids_and_texts(b"'abc\n") == [(201, b"'abc"), (4, b"\n")]
    assert ids_and_texts(b"'abc\r\n") == [(201, b"'abc"), (4, b"\r\n")]
    assert tokens(b"'") == [(3, 0, 1, 0)]
    assert tokens(b"'''abc") == [(3, 0, 6, 0)]


def test_string_continues_into_next_buffer():
    s = Scan()
    assert s.feed(b"x = 'abc\\\n") == [(1, 0, 1, 1), (22, 2, 3, 1), (3, 4, 10, 0)]
    # The next piece ends the string: one STRING that started in the first piece.
    assert s.feed(b"def' + 1", 10) == [(3, 4, 14, 1), (14, 15, 16, 1), (2, 17, 18, 1)]
    s = Scan()
    assert s.feed(b'"""doc\n') == [(3, 0, 7, 0)]
    assert s.feed(b'more\n', 7) == [(3, 0, 12, 0)]
    assert s.feed(b'end""" x', 12) == [(3, 0, 18, 1), (1, 19, 20, 1)]


def test_open_fstring_continues_into_next_buffer():
    s = Scan()
    assert [t[0] for t in s.feed(b"f'''a{x:")] == [61, 62, 26, 1, 11]
    assert LIB.TokStateInFstringField(ctypes.byref(s.state)) == 1
    assert s.feed(b">3}b'''", 8) == [(62, 8, 10, 1), (27, 10, 11, 1), (62, 11, 12, 1), (63, 12, 15, 1)]
    assert LIB.TokStateInFstringField(ctypes.byref(s.state)) == 0
    assert LIB.TokStateInFstring(ctypes.byref(s.state)) == 0


def nested_fstring(levels):
    return b"f'" + b"{x:" * levels + b"}" * levels + b"'"


def test_nesting_limit_of_150_fields():
    src = nested_fstring(150)
    toks = tokens(src)
    assert toks[-1] == (63, len(src) - 1, len(src), 1)
    assert sum(1 for t in toks if t[0] == 26) == 150
    s = Scan()
    src = nested_fstring(151)
    toks = s.feed(src)
    brace = src.index(b"{x:", 2 + 3 * 150)
    assert sum(1 for t in toks if t[0] == 26) == 150
    assert toks[-1][1] < brace
    assert (s.state.id, s.state.start_pos, s.state.end_pos, s.buf.done) == (201, brace, len(src), 1)


def test_slot_state_inside_fields():
    s = Scan()
    s.feed(b"f'{a[1:2]:")
    cur = s.state.cur.contents
    assert (cur.brace_depth, cur.bracket_depth, cur.in_format_spec) == (1, 0, 1)
    s = Scan()
    s.feed(b"f'{a!")
    cur = s.state.cur.contents
    assert (cur.after_conversion, cur.in_format_spec) == (1, 0)
    assert ctypes.addressof(s.state.slots[1]) == ctypes.addressof(cur)


@pytest.mark.parametrize(
    "data,expected",
    [(b"A", 0x41), ("é".encode(), 0xE9), ("€".encode(), 0x20AC), ("😀".encode(), 0x1F600),
     (b"\x80", 0), (b"\xc3", 0), (b"\xc3A", 0), (b"\xf8\x80\x80\x80", 0)],
)
def test_first_code_unit(data, expected):
    mem = ctypes.create_string_buffer(data)
    base = ctypes.addressof(mem)
    assert LIB.GetFirstCodeUnit(base, base + len(data)) == expected


def test_first_code_unit_cut_off():
    data = "€".encode()
    mem = ctypes.create_string_buffer(data)
    base = ctypes.addressof(mem)
    assert LIB.GetFirstCodeUnit(base, base + 2) == 0
    # An empty range looks at no byte at all, not even an ASCII one.
    mem = ctypes.create_string_buffer(b"A")
    base = ctypes.addressof(mem)
    assert LIB.GetFirstCodeUnit(base, base) == 0


@pytest.mark.parametrize(
    "data,expected",
    [(b"'x'", 3), (b"f'x'", 61), (b"x", 1), (b"\n", 4), (b"7", 2), (b".7", 2), (b".x", 23), (b"#", 202),
     (b" ", 201), (b"$", 201), (b"", 201), ("é".encode(), 1), ("€".encode(), 201)],
)
def test_id_for_token_start(data, expected):
    mem = ctypes.create_string_buffer(data)
    base = ctypes.addressof(mem)
    assert LIB.GetIdForTokenStart(OPS, base, base + len(data)) == expected
