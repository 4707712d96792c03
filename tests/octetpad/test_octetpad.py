"""tervan.octetpad: the growable byte buffer and the encoded record reader,
read against records written the way the record serializer writes them."""
import ctypes
import gc
import random
import tracemalloc

import pytest

import tervan.octetpad as op
import tervan.textkit as tk

Pad = op.CWritableOctetPad
Reader = op.CEncodedOctetPadReader
P = ctypes.sizeof(ctypes.c_void_p)
HEAD = 2 * P  # reference count and type
CAP_OFFSET = HEAD + P + P + 4096  # fAllocatedSize
LEN_OFFSET = CAP_OFFSET + 8  # fLength
SHORT_INT = "Invalid encoded byte string: buffer too short in ReadInt"
SHORT_BYTES = "Invalid encoded byte string: buffer too short in ReadBytes"


def cap(pad):
    return ctypes.c_uint64.from_address(id(pad) + CAP_OFFSET).value


def raises(exc, msg, fn, *args):
    with pytest.raises(exc) as ei:
        fn(*args)
    assert str(ei.value) == msg, str(ei.value)


# ---------------------------------------------------------------------------
# A writer of the stored record format, as the record serializer writes it.

DELIMS = b" (),.[]"


class Writer:
    def __init__(self):
        self.tokens = {}
        self.body = bytearray()

    def int(self, v, out=None):
        out = self.body if out is None else out
        if v < 128:
            out.append(v + 128)
            return
        while v:
            bits, v = v & 63, v >> 6
            out.append(bits + (64 if v else 192))

    def tok(self, t):
        return self.tokens.setdefault(t, len(self.tokens))

    def str(self, text):
        u = text.encode() if isinstance(text, str) else text
        n = len(u)
        if n == 0:
            self.int(self.tok(b"") * 2 + 1)
            return
        start = 0
        for i, c in enumerate(u):
            if c in DELIMS:
                if start != i:
                    self.int(self.tok(u[start:i]) * 2)
                self.int(self.tok(bytes([c])) * 2 + (1 if i == n - 1 else 0))
                start = i + 1
        if start != n:
            self.int(self.tok(u[start:]) * 2 + 1)

    def dict(self, d):
        self.int(0 if d is None else len(d))
        for k in sorted(d or ()):
            self.str(k)
            self.str(d[k])

    def result(self):
        head = bytearray()
        self.int(len(self.tokens), head)
        for t in sorted(self.tokens, key=self.tokens.get):
            self.int(len(t), head)
            head += t
        return bytes(head + self.body)


def record(scope_ibytes, dicts, flag):
    w = Writer()
    w.str(scope_ibytes)
    for d in dicts:
        w.dict(d)
    w.int(flag)
    return w.result()


def read_record(reader, data):
    reader.SetStr(data)
    own = reader.ReadTokenizedStr()
    dicts = [reader.ReadStrDictInto({}, True) for _ in range(4)]
    return own, dicts, reader.ReadInt()


# ---------------------------------------------------------------------------
# CWritableOctetPad


def test_buffer_growth():
    p = Pad()
    assert p.ToString() == b"" and cap(p) == 4096
    for i in range(4095):
        p.WriteByte(i & 255)
    assert cap(p) == 4096
    p.WriteByte(7)
    assert cap(p) == 8192
    assert p.ToString() == bytes(i & 255 for i in range(4095)) + b"\x07"
    p.Reset()
    p.WriteStr(b"xy")
    assert p.ToString() == b"xy" and cap(p) == 8192  # storage kept
    for size, expected in ((4095, 4096), (4096, 8192), (5000, 9096)):
        q = Pad()
        q.WriteStr(b"z" * size)
        assert cap(q) == expected and q.ToString() == b"z" * size


def test_many_bytes_then_a_long_string():
    p = Pad()
    data = bytes(random.Random(1).randrange(256) for _ in range(10000))
    for b in data:
        p.WriteByte(b)
    tail = b"0123456789" * 5000
    p.WriteStr(tail)
    p.WriteStr(b"")
    assert p.ToString() == data + tail
    assert ctypes.c_uint64.from_address(id(p) + LEN_OFFSET).value == len(data) + len(tail)


def test_buffer_argument_errors():
    p = Pad()
    for bad in (256, -1):
        with pytest.raises(OverflowError):
            p.WriteByte(bad)
    for bad in ("s", bytearray(b"s"), None, type("B", (bytes,), {})(b"s")):
        with pytest.raises(TypeError):
            p.WriteStr(bad)
    with pytest.raises(TypeError):
        p.WriteByte(1.0)
    with pytest.raises(TypeError):
        Pad(1)
    with pytest.raises(TypeError):
        p.ToString(1)
    with pytest.raises(TypeError):
        type("Sub", (Pad,), {})
    assert p.ToString() == b""


def test_second_init_frees_grown_storage():
    tracemalloc.start()
    try:
        p = Pad()
        p.WriteStr(b"x" * 1_000_000)
        grown = tracemalloc.get_traced_memory()[0]
        p.__init__()
        after = tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()
    assert grown - after > 900_000
    assert cap(p) == 4096 and p.ToString() == b""
    p.WriteStr(b"abc")
    assert p.ToString() == b"abc"


def test_buffer_created_without_init_is_safe():
    p = Pad.__new__(Pad)
    assert p.ToString() == b""
    p.WriteByte(65)
    p.WriteStr(b"BC")
    assert p.ToString() == b"ABC"


_tvtest = pytest.importorskip("_tvtest")


def slot(cls, i, restype, *argtypes):
    return ctypes.PYFUNCTYPE(restype, ctypes.py_object, *argtypes)(_tvtest.vtable_slot(cls, i))


def test_buffer_native_slots_and_layout():
    assert _tvtest.basicsize(Pad) == HEAD + P + P + 4096 + 16
    write_byte = slot(Pad, 0, ctypes.py_object, ctypes.c_uint8, ctypes.c_int)
    write_str = slot(Pad, 1, ctypes.py_object, ctypes.py_object, ctypes.c_int)
    grow = slot(Pad, 2, ctypes.py_object, ctypes.c_uint64)
    reset = slot(Pad, 3, ctypes.py_object, ctypes.c_int)
    to_string = slot(Pad, 4, ctypes.py_object, ctypes.c_int)
    p = Pad()
    assert write_byte(p, 0x41, 0) is None
    assert write_str(p, b"bc", 0) is None
    assert to_string(p, 0) == b"Abc"
    assert grow(p, 100, ) is None and cap(p) == 4096  # room already
    assert grow(p, 4096) is None and cap(p) == 8192
    # A failing growth leaves storage, capacity and content as they were.
    with pytest.raises(MemoryError, match="^malloc failed$"):
        grow(p, 1 << 62)
    with pytest.raises(MemoryError, match="^malloc failed$"):
        grow(p, (1 << 64) - 1)
    assert cap(p) == 8192 and to_string(p, 0) == b"Abc"
    assert reset(p, 0) is None and to_string(p, 0) == b""
    with pytest.raises(TypeError):
        write_str(p, None, 0)


# ---------------------------------------------------------------------------
# CEncodedOctetPadReader


@pytest.mark.parametrize(
    "data,value",
    [("80", 0), ("85", 5), ("ff", 127), ("40c2", 128), ("6cc4", 300), ("7f7fc3", 16383),
     ("2c84", 300), ("7fff", 4095), ("4040c1", 4096)],
)
def test_read_int(data, value):
    r = Reader()
    r.SetStr(b"\x80" + bytes.fromhex(data))
    assert r.ReadInt() == value
    raises(ValueError, SHORT_INT, r.ReadInt)


@pytest.mark.parametrize("value", [0, 63, 64, 127, 128, 2**32, 2**63, 2**64 - 2, 2**64 - 1])
def test_read_int_round_trip(value):
    w = Writer()
    w.int(value)
    body = bytes(w.body)
    assert len(body) <= 11
    r = Reader()
    r.SetStr(b"\x80" + body)
    assert r.ReadInt() == value


def test_eleven_byte_limit():
    w = Writer()
    w.int(2**64 - 2)
    assert len(w.body) == 11 and w.body[-1] == 0xCF
    r = Reader()
    # A 12th byte, or more than 4 bits in the 11th, does not fit 64 bits.
    for data in (b"\x40" * 11 + b"\xc1", b"\x7f" * 10 + b"\xd0", b"\x40" * 20 + b"\x80"):
        r.SetStr(b"\x80" + data)
        raises(ValueError, "Invalid encoded byte string: integer too long in ReadInt", r.ReadInt)
    # A token table whose count is too long fails SetStr the same way.
    with pytest.raises(ValueError, match="integer too long"):
        r.SetStr(b"\x7f" * 12 + b"\xc0")


def test_reading_at_the_end():
    r = Reader()
    raises(ValueError, SHORT_INT, r.ReadInt)  # nothing set yet
    assert r.ReadBytes(0) == b""
    r.SetStr(b"\x80")
    raises(ValueError, SHORT_INT, r.ReadInt)
    r.SetStr(b"\x80\x40")
    raises(ValueError, SHORT_INT, r.ReadInt)  # the 40 is consumed
    assert r.ReadBytes(0) == b""
    raises(ValueError, SHORT_BYTES, r.ReadBytes, 1)
    raises(ValueError, SHORT_BYTES, r.ReadBytes, 2**64 - 1)
    with pytest.raises(OverflowError):
        r.ReadBytes(-1)
    r.SetStr(b"\x80abc")
    raises(ValueError, SHORT_BYTES, r.ReadBytes, 4)
    assert r.ReadBytes(3) == b"abc"  # the failed read did not advance


def test_tokens_and_tokenized_strings():
    r = Reader()
    r.SetStr(bytes.fromhex("8182616281 81"))
    first = r.ReadTokenizedStr()
    assert first == b"ab" and r.ReadTokenizedStr() is first  # the token object itself
    r.SetStr(bytes.fromhex("82 826162 8163 8083 8083"))
    assert r.ReadTokenizedStr() == b"abc"
    assert r.ReadTokenizedStr() == b"abc"  # the join buffer was emptied
    r.SetStr(bytes.fromhex("82 80 8178 83 81"))  # an entry of length 0
    assert r.ReadTokenizedStr() == b"x" and r.ReadTokenizedStr() == b""
    r.SetStr(bytes.fromhex("82 8161 8162 85"))
    raises(ValueError, "Bad token reference: = 2, token list len = 2", r.ReadTokenizedStr)
    r.SetStr(bytes.fromhex("80 81"))
    raises(ValueError, "Bad token reference: = 0, token list len = 0", r.ReadTokenizedStr)


def test_second_token_table_is_appended():
    r = Reader()
    r.SetStr(bytes.fromhex("818161 818162 83 81"))
    r.ReadTokens()
    assert r.ReadTokenizedStr() == b"b" and r.ReadTokenizedStr() == b"a"
    r.SetStr(bytes.fromhex("818163 81"))  # SetStr starts a fresh table
    assert r.ReadTokenizedStr() == b"c"
    r.SetStr(bytes.fromhex("818163 83"))
    raises(ValueError, "Bad token reference: = 1, token list len = 1", r.ReadTokenizedStr)


def test_failed_join_is_dropped_by_the_next_string():
    r = Reader()
    r.SetStr(bytes.fromhex("82 8161 8162 80"))  # a piece, then the end of the bytes
    raises(ValueError, SHORT_INT, r.ReadTokenizedStr)
    r.SetStr(bytes.fromhex("82 8161 8162 82 81"))
    assert r.ReadTokenizedStr() == b"ba"
    r.SetStr(bytes.fromhex("82 8161 8162 80 85 80 83"))  # a bad reference halfway
    raises(ValueError, "Bad token reference: = 2, token list len = 2", r.ReadTokenizedStr)
    assert r.ReadTokenizedStr() == b"ab"


def test_texts_read_before_keep_their_content():
    # Texts that recur across records are handed back from what was read
    # before: many distinct texts passing through, joined ones among them,
    # must leave every text still held intact, and str keys must stay the
    # lenient decoding of their bytes.
    odd = [b"\xff\xfeab", "\xe9t\xe9".encode(), b"a" * 60, b"12345678abc", b"abcdefgh", b"abc"]
    def batch(words):
        w = Writer()
        w.dict({k: k + b".x(" + k + b")" for k in words})
        return w.result()
    first = [b"n%d" % i for i in range(300)] + odd
    r = Reader()
    r.SetStr(batch(first))
    held = r.ReadStrDictInto({}, True)
    expect = {tk.AsStr(k): k + b".x(" + k + b")" for k in first}
    assert held == expect
    for n in range(4):
        r.SetStr(batch([b"m%d_%d" % (n, i) for i in range(6000)]))
        assert len(r.ReadStrDictInto({}, True)) == 6000
        r.SetStr(batch(first))
        assert r.ReadStrDictInto({}, True) == expect
    assert held == expect
    r.SetStr(batch(first))
    assert r.ReadStrDictInto({}, False) == {k: v for k, v in zip(first, expect.values())}


def test_string_dictionaries():
    r = Reader()
    w = Writer()
    w.dict({"b": "x.y", "a": b"", "é": "v"})
    w.dict({})
    w.dict({"k": "1", "k2": "2"})
    data = w.result()
    r.SetStr(data)
    d = {"keep": b"old"}
    assert r.ReadStrDictInto(d, True) is d
    assert d == {"keep": b"old", "a": b"", "b": b"x.y", "é": b"v"}
    assert list(d)[1:] == ["a", "b", "é"]  # key order of the writer
    assert r.ReadStrDictInto(None, 1) is None  # count 0: untouched
    r.SetStr(data)
    assert r.ReadStrDictInto({}, False) == {b"a": b"", b"b": b"x.y", "é".encode(): b"v"}
    r.ReadStrDictInto({}, False)
    raises(TypeError, "'NoneType' object is not subscriptable", r.ReadStrDictInto, None, True)
    with pytest.raises(TypeError):
        r.ReadStrDictInto([], True)
    # A key read again replaces the earlier value.
    r.SetStr(bytes.fromhex("82 8161 8162 82 81 83 81 81"))
    assert r.ReadStrDictInto({}, True) == {"a": b"a"}


def test_reader_argument_errors():
    r = Reader()
    for bad in (None, "x", bytearray(b"\x80")):
        with pytest.raises(TypeError):
            r.SetStr(bad)
    with pytest.raises(TypeError):
        Reader(b"")
    with pytest.raises(TypeError):
        r.ReadInt(1)
    with pytest.raises(TypeError):
        type("Sub", (Reader,), {})


def test_reader_life_cycle():
    r = Reader()
    assert gc.is_tracked(r)
    r.SetStr(bytes.fromhex("8181618181"))
    r.__init__()  # starts over with no string
    raises(ValueError, SHORT_INT, r.ReadInt)
    r.SetStr(bytes.fromhex("818162 81"))
    assert r.ReadTokenizedStr() == b"b"
    raw = Reader.__new__(Reader)  # never initialised: clear errors, no crash
    raises(ValueError, SHORT_INT, raw.ReadInt)
    with pytest.raises(RuntimeError):
        raw.SetStr(b"\x80")
    with pytest.raises(RuntimeError):
        raw.ReadTokenizedStr()


# The worked examples of the stored format, written by the reference writer
# and read back.

def test_writer_matches_the_worked_examples():
    w = Writer()
    w.int(300)
    assert bytes(w.body) == bytes.fromhex("6cc4")
    w = Writer()
    w.str("a.b")
    assert w.result() == bytes.fromhex("83 816181 2e 8162 808285")
    w = Writer()
    w.str("f(a, b)")
    assert bytes(w.body) == bytes.fromhex("80828486888a8d")
    assert record("", [None, {}, None, {}], 0) == bytes.fromhex("8180 81 80808080 80")
    assert record("", [{"x": "os.path"}, None, None, {}], 0) == bytes.fromhex(
        "85 80 8178 826f73 812e 8470617468 81 81 83 84 86 89 80 80 80 80")


def test_reading_the_worked_examples():
    r = Reader()
    r.SetStr(bytes.fromhex("83 816181 2e 8162 808285"))
    assert r.ReadTokenizedStr() == b"a.b"
    r.SetStr(bytes.fromhex("87 8166 8128 8161 812c 8120 8162 8129 80828486888a8d"))
    assert r.ReadTokenizedStr() == b"f(a, b)"
    assert read_record(r, bytes.fromhex("8180 81 80808080 80")) == (b"", [{}, {}, {}, {}], 0)
    assert read_record(r, bytes.fromhex("8180 81 80808080 81"))[2] == 1
    assert read_record(r, bytes.fromhex(
        "85 80 8178 826f73 812e 8470617468 81 81 83 84 86 89 80 80 80 80")) == (
        b"", [{"x": b"os.path"}, {}, {}, {}], 0)


TEXT_PARTS = ["a", "b", "os", "path", "é", "x1", "", " ", "(", ")", ",", ".", "[", "]", "€uro"]


def random_text(rng):
    return "".join(rng.choice(TEXT_PARTS) for _ in range(rng.randrange(6)))


def random_record(rng):
    dicts = []
    for _ in range(4):
        n = rng.randrange(4)
        dicts.append(None if n == 3 else {random_text(rng): random_text(rng) for _ in range(n)})
    return random_text(rng), dicts, rng.randrange(2)


def test_records_read_back_as_written():
    rng = random.Random(7)
    r = Reader()
    for _ in range(300):
        own, dicts, flag = random_record(rng)
        data = record(own, dicts, flag)
        got_own, got_dicts, got_flag = read_record(r, data)
        assert got_own == own.encode() and got_flag == flag
        for d, got in zip(dicts, got_dicts):
            want = {k: v.encode() for k, v in (d or {}).items()}
            assert got == want and list(got) == sorted(want)


def test_truncated_and_random_bytes_never_crash():
    rng = random.Random(11)
    r = Reader()
    inputs = []
    for _ in range(300):
        data = record(*random_record(rng))
        inputs += [data[:rng.randrange(len(data))] for _ in range(3)]
    inputs += [bytes(rng.randrange(256) for _ in range(rng.randrange(40))) for _ in range(3000)]
    inputs += [bytes(rng.choice(b"\x80\x81\x82\x40\x7f\xc0\xff\x00") for _ in range(rng.randrange(30)))
               for _ in range(1000)]
    ops = [r.ReadInt, r.ReadTokens, r.ReadTokenizedStr, lambda: r.ReadBytes(rng.randrange(4)),
           lambda: r.ReadStrDictInto({}, rng.randrange(2))]
    outcomes = set()
    for data in inputs:
        try:
            r.SetStr(data)
            for _ in range(8):
                rng.choice(ops)()
            outcomes.add("ok")
        except ValueError as e:
            assert str(e).startswith(("Invalid encoded byte string: ", "Bad token reference: = "))
            outcomes.add("error")
    assert outcomes == {"ok", "error"}


def test_reader_native_slots_and_layout():
    assert _tvtest.basicsize(Reader) == HEAD + P + P + 3 * P + P + P
    set_str = slot(Reader, 0, ctypes.py_object, ctypes.py_object, ctypes.c_int)
    read_int = slot(Reader, 1, ctypes.c_uint64, ctypes.c_int)
    read_tokens = slot(Reader, 2, ctypes.py_object, ctypes.c_int)
    read_str = slot(Reader, 3, ctypes.py_object, ctypes.c_int)
    read_bytes = slot(Reader, 4, ctypes.py_object, ctypes.c_uint64, ctypes.c_int)
    read_dict = slot(Reader, 5, ctypes.py_object, ctypes.py_object, ctypes.c_int, ctypes.c_int)
    r = Reader()
    data = bytes.fromhex("82 8161 8162 6cc4 63 81 81 83 80")
    assert set_str(r, data, 0) is None
    assert read_int(r, 0) == 300
    assert read_bytes(r, 1, 0) == b"c"
    d = {}
    assert read_dict(r, d, 1, 0) is d and d == {"a": b"b"}
    assert read_tokens(r, 0) is None  # a table of no tokens
    with pytest.raises(ValueError, match="^" + SHORT_INT + "$"):
        read_int(r, 0)
    with pytest.raises(ValueError):
        read_str(r, 0)
    # The fields other modules read: the string and the three pointers.
    fields = (ctypes.c_void_p * 4).from_address(id(r) + HEAD + P)
    assert fields[0] == id(data)
    assert fields[3] - fields[1] == len(data) and fields[2] == fields[3]


def test_helpers_bound_from_textkit_behave_the_same():
    buf = bytes.fromhex("61c3a9e282ac62")
    for name, args in [("AdjustUtf8Pos", (buf, 3, 2, 7)), ("Ucs4CharAtUtf8Pos", (buf, 2, 7)),
                       ("Utf8Concat3", ("é", None, "x")), ("OrdAt", ("aé", 1)),
                       ("IsAlnumAtUtf8Pos", (b"\xc3\xa9", 0, 2))]:
        assert getattr(op, name)(*args) == getattr(tk, name)(*args)
