"""tervan.stmtspan: the statement span record, line types, the span factory,
nested expression spans, span words, token searches and span queries."""
import copy
import ctypes
import pickle
import operator
import sys

import pytest

import tervan.stmtspan as ss

CS = ss.CStmtSpan


def span(toks=("x",), ttypes=(1,), positions=((0, 0),), **kw):
    args = dict(indent=0, start_line=1, line_count=1, toks=list(toks), ttypes=list(ttypes),
                positions=list(positions), spaces_in_indent=0, tabs_in_indent=0, incomplete=0, line_text="x")
    args.update(kw)
    return CS(**args)


def logicals(text, first_lineno=0):
    return ss.LogicalsForText(text, first_lineno)


def one(text):
    spans = logicals(text)
    assert len(spans) == 1, [s.fToks for s in spans]
    return spans[0]


def nested(sp):
    return [(e.fType, e.fToks, e.fFirstLine, e.fFirstCol, e.fEndPosition) for e in sp.GetExpLogicals()]


# ---------------------------------------------------------------------------
# The record


def test_construction_converts_and_defaults():
    sp = CS(2.9, 1, 1, ["x"], [99], [(0, 0)], 0, 0, 0, "x")
    assert sp.fIndentLevel == 2
    assert sp.GetTokenType(0) == 1  # recomputed from the text, not 99
    assert sp._GetEndPosition() == (0, 1)
    with pytest.raises(OverflowError, match="value too large to convert to int8_t"):
        sp.SetParsed(128)
    sp = span()
    assert sp.fToks == ("x",) and sp.fTokenCount == 1 and sp.fFirstCol == 0 and sp.fParsed == 0
    for name in ("fType", "fScopeName", "fLocalScopeName", "fTypeEquivs", "fArgTypeEquivs", "fEndPosition",
                 "_fEmbeddedExpInfo"):
        assert getattr(sp, name) is None, name
    sp = span(spaces_in_indent=[1], tabs_in_indent="", incomplete=True)
    assert (sp.fSpacesInIndent, sp.fTabsInIndent, sp.fIncomplete) == (1, 0, 1)
    assert type(sp.fSpacesInIndent) is int
    toks = ("a", "b")
    assert CS(0, 1, 1, toks, (1, 1), ((0, 0), (0, 2)), 0, 0, 0, "a b").fToks is toks


@pytest.mark.parametrize("kw, exc, msg", [
    (dict(indent=2147483648), OverflowError, "value too large to convert to int32_t"),
    (dict(start_line=-2147483649), OverflowError, "value too large to convert to int32_t"),
    (dict(indent="3"), TypeError, "an integer is required"),
    (dict(line_text=b"x"), TypeError, "line_text"),
    (dict(end_position=[0, 1]), TypeError, "end_position"),
    (dict(toks=5), TypeError, None),
])
def test_construction_errors(kw, exc, msg):
    with pytest.raises(exc, match=msg):
        span(**kw)


def test_fields_are_read_only_and_class_is_final():
    sp = span()
    for name in ("fType", "fToks", "fParsed", "fFirstLine", "fTokens"):
        with pytest.raises(AttributeError):
            setattr(sp, name, 1)
    with pytest.raises(TypeError):
        type("Sub", (CS,), {})
    with pytest.raises(TypeError):
        type("Sub", (ss._CEmbeddedExpInfo,), {})


def test_parsed_and_line_range():
    sp = span()
    class Int(int):
        pass

    for v, want in ((True, 1), (False, 0), (0, 0), (-1, -1), (127, 127), (-128, -128), (Int(-5), -5),
                    (2 ** 30 - 2 ** 30 + 9, 9)):
        sp.SetParsed(v)
        assert sp.fParsed == want
    for bad in (-129, 128, 2 ** 30, -2 ** 30, 2 ** 70):
        with pytest.raises(OverflowError, match="int8_t"):
            sp.SetParsed(bad)
    sp.SetLineRange(10, 3)
    assert (sp.fFirstLine, sp.fLineCount) == (10, 3)
    with pytest.raises(OverflowError):
        sp.SetLineRange(20, 2 ** 40)
    assert (sp.fFirstLine, sp.fLineCount) == (20, 3)  # the first value was stored before the failure


def test_token_access():
    prefix = ss.kErrorTokenPrefix
    sp = span(toks=("a", prefix + "b", "'s'"), ttypes=(1, 201, 1), positions=((0, 0), (0, 2), (0, 4)))
    assert sp.GetTokenString(-1) == "'s'"
    assert sp.GetTokenType(2) == 3  # text says STRING although fTokTypes says NAME
    for bad in (3, -4):
        with pytest.raises(IndexError):
            sp.GetTokenString(bad)
    assert sp.GetTokenString(1) == prefix + "b"
    assert sp.GetTokenString(1, True) == "b"
    assert sp.GetTokenString(0, skip_error_prefix=True) == "a"
    assert sp.GetTokenType(1, True) == 1
    with pytest.raises(TypeError):
        sp.GetTokenString("0")
    assert sp.fTokens == (("a", (0, 0)), (prefix + "b", (0, 2)), ("'s'", (0, 4)))


def test_type_equivs_copy_and_clear():
    sp = span()
    sp.AppendTypeEquiv(b"x", b"int")
    sp.AppendTypeEquiv("y", None)
    sp.AppendArgTypeEquiv(b"a", b"str")
    assert sp.fTypeEquivs == [(b"x", b"int"), ("y", None)]
    sp.SetParsed(-3)
    sp.SetScopeName("C.f")
    c = sp.Copy()
    sp.ClearDerivedInfo()
    assert sp.fTypeEquivs is None and sp.fArgTypeEquivs is None
    assert c.fTypeEquivs == [(b"x", b"int"), ("y", None)] and c.fArgTypeEquivs == [(b"a", b"str")]
    assert (c.fParsed, c.fScopeName, c.fToks) == (-3, "C.f", sp.fToks)
    assert c.fToks is sp.fToks


def test_type_equiv_list_reads_as_a_list_grown_by_appends():
    # the same items and the same room as a list that took them one by one
    for count in range(1, 10):
        sp = span()
        plain = []
        for k in range(count):
            pair = (b"n%d" % k, b"i")
            sp.AppendArgTypeEquiv(*pair)
            plain.append(pair)
        pairs = sp.fArgTypeEquivs
        assert pairs == plain and sys.getsizeof(pairs) == sys.getsizeof(plain)
        pairs.append(None)
        assert len(sp.fArgTypeEquivs) == count + 1


def test_type_equiv_pairs_stay_their_own_through_clears():
    # rounds of appends and clears over many distinct bytes pairs: each list
    # holds the very objects appended, and a pair kept by Python code after
    # its list was cleared never changes
    sp = span()
    kept = []
    for rnd in range(6):
        names = [("n%d_%d" % (rnd, i)).encode() for i in range(3000)]
        infos = [("i%d" % (i % 7)).encode() for i in range(3000)]
        for n, i in zip(names, infos):
            sp.AppendTypeEquiv(n, i)
        pairs = sp.fTypeEquivs
        assert pairs == list(zip(names, infos))
        assert all(p[0] is n and p[1] is i for p, n, i in zip(pairs, names, infos))
        kept.append((pairs[::97], [(p[0], p[1]) for p in pairs[::97]]))
        del pairs
        sp.ClearDerivedInfo()
    for held, values in kept:
        assert [(p[0], p[1]) for p in held] == values


def test_pair_lists_of_spans_let_go_come_back_empty_and_held_ones_stay():
    # the lists of freed and cleared spans serve later spans as new lists
    # would; a list Python code holds is left as it is
    held = []
    for rnd in range(3):
        spans = [one("y = 1") for _ in range(40)]
        for k, sp in enumerate(spans):
            sp.AppendTypeEquiv(b"n%d" % k, b"i")
            sp.AppendArgTypeEquiv(b"a", b"r%d" % rnd)
            for j in range(k % 3 * 7):  # lists that grew past their first room
                sp.AppendArgTypeEquiv(b"g%d" % j, b"i")
        held.append((spans[0].fTypeEquivs, spans[1].fArgTypeEquivs, rnd))
        for sp in spans[2::2]:
            sp.ClearDerivedInfo()
            assert sp.fTypeEquivs is None and sp.fArgTypeEquivs is None
        del spans, sp
        for k in range(40):
            sp = one("y = 1")
            assert sp.fArgTypeEquivs is None
            plain = []
            for j in range(1 + k % 4 * 3):
                sp.AppendTypeEquiv(b"m%d" % j, b"%d" % k)
                plain.append((b"m%d" % j, b"%d" % k))
            assert sp.fTypeEquivs == plain and sys.getsizeof(sp.fTypeEquivs) == sys.getsizeof(plain)
    for types, args, rnd in held:
        assert types == [(b"n0", b"i")]
        assert args == [(b"a", b"r%d" % rnd)] + [(b"g%d" % j, b"i") for j in range(7)]


def test_copy_pickle_and_deepcopy_with_nested_spans():
    sp = one("x = f'{a + f\"{b}\"}'\n")
    sp.SetScopeName("M")
    for c in (sp.Copy(), copy.deepcopy(sp)):
        assert c is not sp and c.fToks is sp.fToks
        assert [e.fToks for e in c.GetExpLogicals()] == [e.fToks for e in sp.GetExpLogicals()]
        assert all(a is not b for a, b in zip(c.GetExpLogicals(), sp.GetExpLogicals()))
    p = pickle.loads(pickle.dumps(sp))
    assert (p.fToks, p.fType, p.fScopeName, p.fEndPosition) == (sp.fToks, sp.fType, "M", sp.fEndPosition)
    assert [e.fToks for e in p.GetExpLogicals()] == [e.fToks for e in sp.GetExpLogicals()]
    e = ss._CEmbeddedExpInfo(None, [], [], [])
    assert e.fExpLogicals == () and e.fAllToks == ()
    assert pickle.loads(pickle.dumps(e)).fExpLogicals == ()


def test_set_scope_name_reaches_every_nested_span():
    sp = one("x = f'{f\"{y}\"}'\n")
    assert len(sp.GetExpLogicals()) == 2
    sp.SetScopeName("A.b")
    assert [e.fScopeName for e in sp.GetExpLogicals()] == ["A.b", "A.b"]
    inner_of_outer = sp.GetExpLogicals()[0].GetExpLogicals()[0]
    assert inner_of_outer.fScopeName == "A.b"
    sp.SetLocalScopeName("q")
    assert sp.fLocalScopeName == "q" and sp.GetExpLogicals()[0].fLocalScopeName is None
    with pytest.raises(TypeError):
        sp.SetScopeName(b"x")
    assert sp.fScopeName == "A.b"
    sp.SetScopeName(None)
    assert sp.fScopeName is None


def test_end_position():
    sp = span(toks=("ab", "'''x\ny'''"), ttypes=(1, 3), positions=((0, 0), (0, 3)))
    assert sp._GetEndPosition() == (1, 4)
    assert sp._GetEndPosition(0) == (0, 2)
    assert sp._GetEndPosition(-2) == (1, 4) and sp._GetEndPosition(2) == (1, 4)
    assert span(end_position=(5, 6))._GetEndPosition() == (5, 6)
    with pytest.raises(IndexError):
        span(toks=(), ttypes=(), positions=())._GetEndPosition()


def test_end_position_of_a_pair_emptied_while_read():
    class Row:
        def __index__(self):
            pair.clear()
            return 0

    pair = [Row(), 3]
    assert span(toks=("ab",), positions=(pair,))._GetEndPosition(0) == (0, 5)


def test_get_exp_logicals_by_position():
    sp = one("x = f'''{a}\n{bb}'''\n")
    a, bb = sp.GetExpLogicals()
    assert sp.GetExpLogicals() is sp._fEmbeddedExpInfo.fExpLogicals
    assert span().GetExpLogicals() == ()
    with pytest.raises(ValueError, match="Must specify a lineno when specifying a col"):
        sp.GetExpLogicals(col=3)
    assert sp.GetExpLogicals(0) == (a,)
    assert sp.GetExpLogicals(1) == (bb,)
    assert sp.GetExpLogicals(2) == ()
    assert sp.GetExpLogicals(0, a.fFirstCol) == (a,)
    assert sp.GetExpLogicals(0, a.fFirstCol - 1) == ()
    assert sp.GetExpLogicals(0, a._GetEndPosition()[1]) == (a,)  # the end lies inside
    assert sp.GetExpLogicals(0, a._GetEndPosition()[1] + 1) == ()


# ---------------------------------------------------------------------------
# Line types

LINE_TYPES = [
    ("", "kBlankLine", None),
    ("async def f():\n    pass", "kFunctionDef", "f"),
    ("async for x in y: pass", "kForBeginning", None),
    ("async with a: pass", "kWith", None),
    ("class Foo(Base): pass", "kClassDef", "Foo"),
    ("def \\\n  g(): pass", "kFunctionDef", "g"),
    ("def (", "kUnknown", None),
    ("class", "kUnknown", None),
    ("print(x)", "kPrint", None),
    ("del x", "kDelete", None),
    ("from . import x", "kFromImport", None),
    ("import os", "kImport", None),
    ("# note", "kComment", None),
    ("type X = int", "kTypeStatement", None),
    ("type(x)", "kUnknown", None),
    ("type = 3", "kAssignment", None),
    ("match x:\n    pass", "kMatch", None),
    ("match (a, b):\n    pass", "kMatch", None),
    ("case _:\n    pass", "kCase", None),
    ("match = 1", "kAssignment", None),
    ("case = 1", "kAssignment", None),
    ("match:", "kUnknown", None),
    ("match.group(1)", "kUnknown", None),
    ("match = lambda y: y", "kAssignment", None),
    ("match = {a: b}", "kAssignment", None),
    ("match -x:\n    pass", "kMatch", None),
    ("x = 1", "kAssignment", None),
    ("a = b = 1", "kAssignment", None),
    ("x: int = 1", "kAssignment", None),
    ("x += 1", "kUnknown", None),
    ("x == 1", "kUnknown", None),
    ("x: int", "kUnknown", None),
    ("f(a=1)", "kUnknown", None),
    ("(y := 2)", "kUnknown", None),
    ("lambda a=1: a", "kAssignment", None),
    ("'''doc'''", "kStringExpression", None),
    ("'a' \\\n 'b'", "kStringExpression", None),
    ("f'{x}'", "kStringExpression", None),
    ("'s'.join(x)", "kUnknown", None),
    ("'s'  # c", "kUnknown", None),
    ("a) = 1", "kUnknown", None),
    ("if x: pass", "kIfBeginning", None),
    ("elif x: pass", "kElifBeginning", None),
    ("else: pass", "kElseBeginning", None),
    ("while x: pass", "kWhileBeginning", None),
    ("try: pass", "kTry", None),
    ("except E: pass", "kExcept", None),
    ("finally: pass", "kFinally", None),
    ("with a: pass", "kWith", None),
    ("for x in y: pass", "kForBeginning", None),
    ("pass", "kPass", None), ("raise", "kRaise", None), ("return", "kReturn", None),
    ("assert x", "kAssert", None), ("break", "kBreak", None), ("continue", "kContinue", None),
    ("yield x", "kUnknown", None), ("global x", "kUnknown", None),
    # keyword-shaped names that are not keywords
    ("printf(x)", "kUnknown", None), ("fo(x)", "kUnknown", None), ("define(x)", "kUnknown", None),
    ("continu(x)", "kUnknown", None), ("i(x)", "kUnknown", None),
]


@pytest.mark.parametrize("src, const, local", LINE_TYPES)
def test_line_types_through_the_factory(src, const, local):
    sp = logicals(src)[0] if src else ss.CreateLogical(0, 0, 1, [], [], [], 0, 0, 0, "")
    assert sp.fType is getattr(ss, const)  # the constant object itself
    assert sp.fLocalScopeName == local


def test_line_type_constants():
    names = ["kUnknown", "kClassDef", "kFunctionDef", "kStringExpression", "kAssignment", "kIfBeginning",
             "kElseBeginning", "kWhileBeginning", "kForBeginning", "kPass", "kRaise", "kTry", "kExcept",
             "kFinally", "kAssert", "kReturn", "kImport", "kFromImport", "kPrint", "kDelete", "kElifBeginning",
             "kComment", "kBlankLine", "kBreak", "kContinue", "kWith", "kMatch", "kCase", "kFstringFieldExp",
             "kCommentedTypeHint", "kStringifiedTypeHint", "kTypeStatement", "kErrorTokenPrefix"]
    capi = ss.__tv_capi__
    published = [k for k in capi if k.startswith("k")]
    assert published == names
    assert all("PyObject *" in repr(capi[k]) for k in names)
    assert (ss.kClassDef, ss.kBlankLine, ss.kErrorTokenPrefix) == ("class definition", "blank line", "<errortoken> ")
    import _tvtest
    for k in ("kUnknown", "kErrorTokenPrefix"):
        addr = _tvtest.bind_variable("tervan.stmtspan", k, "PyObject *")
        assert ctypes.py_object.from_address(addr).value is getattr(ss, k)


def test_find_match_or_case_type():
    f = ss.FindMatchOrCaseType
    assert f(["match", "x", ":"], 0, 99) is ss.kMatch
    assert f(("case", "[", "a", "]", ":"), 0, 5) is ss.kCase
    assert f(["x", "match", "y", ":"], 1, 4) is ss.kMatch
    assert f(["match", "\\", ":"], 0, 3) is None
    assert f(["match", "x", ":"], 0, 2) is None  # the range ends before ":"
    assert f(["other", None], 0, 2) is None  # nothing after the first token is read
    with pytest.raises(TypeError):
        f(["match", 5, ":"], 0, 3)
    with pytest.raises(IndexError):
        f(["match"], 3, 5)
    import _tvtest
    sig = repr(ss.__tv_capi__["FindMatchOrCaseType"]).split('"')[1]
    fn = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.c_ssize_t, ctypes.c_ssize_t, ctypes.c_int)(
        _tvtest.bind_function("tervan.stmtspan", "FindMatchOrCaseType", sig))
    assert fn(["case", "y", ":"], 0, 3, 0) is ss.kCase


# ---------------------------------------------------------------------------
# The factory and the builder


def test_interning_and_conversion():
    t39 = "".join(["a"] * 39)  # built at run time: not interned yet
    t40 = "".join(["b"] * 40)
    sp = ss.CreateLogical(0, 1, 1, [t39, t40, b"c\xc3\xa9"], [1, 1, 1], [(0, 0), (0, 40), (0, 81)], 0, 0, 0, None)
    assert sp.fToks[0] is sys.intern("a" * 39)
    assert sp.fToks[1] is t40 and sys.intern("b" * 40) is not t40
    assert sp.fToks[2] == "cé" and type(sp.fToks[2]) is str
    with pytest.raises(TypeError):
        ss.CreateLogical(0, 1, 1, [None], [1], [(0, 0)], 0, 0, 0, None)
    with pytest.raises(TypeError):
        ss.CreateLogical(0, 1, 1, 5, [1], [(0, 0)], 0, 0, 0, None)


@pytest.mark.parametrize("ltype, local, want_type, want_local", [
    (None, "omit", "kFunctionDef", "g"),
    (None, None, "kFunctionDef", None),
    (None, "z", "kFunctionDef", "z"),
    ("kFunctionDef", "omit", "kFunctionDef", "g"),
    ("kComment", "z", "kComment", "z"),
])
def test_given_line_type_and_local_scope(ltype, local, want_type, want_local):
    kw = {} if local == "omit" else {"local_scope": local}
    if ltype:
        kw["ltype"] = getattr(ss, ltype)
    sp = ss.CreateLogical(0, 1, 1, ["def", "g", "(", ")", ":"], [1, 1, 7, 8, 11],
                          [(0, 0), (0, 4), (0, 5), (0, 6), (0, 7)], 0, 0, 0, "def g():", **kw)
    assert sp.fType is getattr(ss, want_type) and sp.fLocalScopeName == want_local


def test_builder_pool_and_failure():
    b = ss._ObtainStmtSpanBuilder()
    ss._ReleaseStmtSpanBuilder(b)
    ss.CreateLogical(0, 1, 1, ["x"], [1], [(0, 0)], 0, 0, 0, "x")
    assert ss._ObtainStmtSpanBuilder() is b  # the pool is last in, first out
    assert b.fToks is b.fOrigToks and b.fToks == ["x"]
    ss._ReleaseStmtSpanBuilder(b)
    with pytest.raises(TypeError):
        ss.CreateLogical(0, "one", 1, ["x"], [1], [(0, 0)], 0, 0, 0, "x")
    assert ss._ObtainStmtSpanBuilder() is not b  # the failing builder was dropped
    assert ss.CreateLogical(0, 1, 1, ["x"], [1], [(0, 0)], 0, 0, 0, "x").fToks == ("x",)
    ss._ReleaseStmtSpanBuilder(object())
    with pytest.raises(TypeError):
        ss.CreateLogical(0, 1, 1, ["x"], [1], [(0, 0)], 0, 0, 0, "x")
    assert ss.CreateLogical(0, 1, 1, ["x"], [1], [(0, 0)], 0, 0, 0, "x").fToks == ("x",)


def test_builder_lists_and_embedded_info():
    sp = one("x = y + 1\n")
    assert sp._fEmbeddedExpInfo is None
    sp = one("f'a{b}'\n")
    assert sp.fToks == ("f'a{b}'",) and sp.fTokTypes == (3,) and sp.fType is ss.kStringExpression
    assert sp._fEmbeddedExpInfo.fAllTokTypes == (61, 62, 26, 1, 27, 63)
    b = ss._CStmtSpanBuilder()
    with pytest.raises(TypeError):
        b._FindStmtSpanType()
    assert b._FindFstringEnd([61, 1, 61, 63, 63], 0) == 4 and b._FindFstringEnd([61, 1], 0) == -1


# ---------------------------------------------------------------------------
# Nested spans


def test_fstring_field_span():
    sp = one("x = f'a{b}c'\n")
    assert sp.fToks == ("x", "=", "f'a{b}c'") and sp.fTokTypes == (1, 22, 3)
    (e,) = sp.GetExpLogicals()
    assert (e.fType, e.fToks, e.fFirstCol, e.fLineText, e.fEndPosition) == (
        ss.kFstringFieldExp, ("b",), 8, "        b", (0, 9))


@pytest.mark.parametrize("src, fields", [
    ("f'{x!r:>{w}}'", [("x",), ("w",)]),
    ("f'{x=}'", [("x",)]),
    ("f'{a == b}'", [("a", "==", "b")]),
    ("f'{d[0]}'", [("d", "[", "0", "]")]),
    ("f'{a:{b:{c}}}'", [("a",), ("b",), ("c",)]),
    ("f'{}'", [()]),
    ("f'{f\"{x}\"}'", [("f\"{x}\"",), ("x",)]),
    ("x = f'{a}' + f'{b}'", [("a",), ("b",)]),
    (r"f'\N{BULLET}{a}'", [("a",)]),
    (r"rf'\N{a}'", [("a",)]),
])
def test_fstring_fields(src, fields):
    assert [e.fToks for e in one(src).GetExpLogicals()] == fields


@pytest.mark.parametrize("piece, count", [
    ("{a}", 6000),                  # f-string fields
    ("{a:{b}}", 3000),              # and the fields nested after their ':'
])
def test_many_pieces_on_one_long_row_cost_a_bounded_amount_of_blanks(piece, count):
    # Every nested span's line text starts with a blank per character before
    # its piece: a long row of pieces would cost the square of its length.
    rows = {
        "fields": "x = f'" + piece * count + "'\n",
        "annotations": "def f(" + ", ".join("a%d: 'int'" % i for i in range(count)) + "): pass\n",
    }
    for kind, text in rows.items():
        sp = one(text)
        spans = sp.GetExpLogicals()
        assert sum(len(e.fLineText) for e in spans) < 1 << 23, kind
        # the pieces at the start of the row keep their spans, as always
        first = spans[0]
        assert first.fLineText == " " * first.fFirstCol + first.fToks[0], kind
        assert text[first.fFirstCol:].startswith(first.fToks[0]), kind
        # the next span of the file has its own allowance
        again = logicals(text + "y = f'{b}' + f'{c}'\n")[1]
        assert [e.fToks for e in again.GetExpLogicals()] == [("b",), ("c",)], kind
    # a long row of a real file keeps every piece
    row = "x = f'" + "{a}" * 300 + "'  # " + "." * 3000 + "\n"
    assert len(one(row).GetExpLogicals()) == 300


def test_names_take_the_form_the_interpreter_binds():
    # Identifiers are folded to NFKC; positions stay those of the source text.
    sp = one("class \uff23(\ufb01le, \u00e9):  # \ufb01\n")
    assert sp.fToks == ("class", "C", "(", "file", ",", "\u00e9", ")", ":", "# \ufb01\n")
    assert sp.fLocalScopeName == "C"
    assert [c for _, c in sp.fPositions] == [0, 6, 9, 10, 15, 17, 19, 20, 23]
    # a string keeps its text; the names of its f-string fields are folded
    sp = one("x = f'\ufb01{\ufb01}' + '\ufb01'\n")
    assert sp.fToks == ("x", "=", "f'\ufb01{\ufb01}'", "+", "'\ufb01'")
    assert [e.fToks for e in sp.GetExpLogicals()] == [("fi",)]
    # a name whose folded form is a keyword stays as written: the interpreter
    # binds it as a name, which a parser of the folded text would not see
    assert one("\uff49\uff46 = 1\n").fToks == ("\uff49\uff46", "=", "1")


def test_fstring_edge_cases():
    empty = one("f'{}'").GetExpLogicals()[0]
    assert (empty.fLineText, empty.fLineCount) == ("", 1)
    # an unterminated f-string becomes one error token; its open field still gets a span
    sp = one("x = f'ab{a")
    assert sp.fToks == ("x", "=", ss.kErrorTokenPrefix + "f'ab{a") and sp.fTokTypes[2] == 201
    (e,) = sp.GetExpLogicals()
    assert e.fToks == ("a",) and e.fEndPosition == (0, 10)
    # the join stops at the closing quote even when the f-string is the last token
    sp = ss.CreateLogical(0, 1, 1, ["f'", "x", "'"], [61, 62, 63], [(0, 0), (0, 2), (0, 3)], 0, 0, 0,
                          "f'x'   \n")
    assert sp.fToks == ("f'x'",)
    # a non-ASCII character before the field: one blank per character
    e = one("é = f'{b}'").GetExpLogicals()[0]
    assert e.fLineText == "       b" and e.fFirstCol == 8
    # an error token inside a field ends the search
    sp = ss.CreateLogical(0, 1, 1, ["f'", "{", "a", "$", "b", "}", "'"], [61, 26, 1, 201, 1, 27, 63],
                          [(0, 0), (0, 2), (0, 3), (0, 4), (0, 5), (0, 6), (0, 7)], 0, 0, 0, "f'{a$b}'")
    assert [e.fToks for e in sp.GetExpLogicals()] == [("a", "$")]


def test_type_comment_and_string_annotation_spans():
    sp = one("x = []          # type: int\n")
    (e,) = sp.GetExpLogicals()
    assert (e.fType, e.fToks[0], e.fFirstLine, e.fFirstCol) == (ss.kCommentedTypeHint, "int", 0, 23)
    sp = one("x = (1,\n  2)  # type: T\n")
    assert sp.GetExpLogicals()[0].fFirstLine == 1
    sp = one("x: 'int' = 1")
    (e,) = sp.GetExpLogicals()
    assert (e.fType, e.fToks, e.fFirstCol, e.fEndPosition) == (ss.kStringifiedTypeHint, ("int",), 4, (0, 7))
    sp = one("def f(a: 'A', b: 'B') -> 'C': pass")
    assert [(e.fToks, e.fFirstCol) for e in sp.GetExpLogicals()] == [(("A",), 10), (("B",), 18), (("C",), 26)]
    assert one("x: r'int'").GetExpLogicals()[0].fFirstCol == 5
    assert one("x: '''int'''").GetExpLogicals()[0].fFirstCol == 6
    for src in ("{'a': 'b'}", "d['a']", "f(x, 'y')", "x: List['A']"):
        assert one(src).GetExpLogicals() == (), src
    assert [e.fToks for e in one("lambda x: 'y'").GetExpLogicals()] == [("y",)]
    assert [e.fToks for e in one("async def f(a: 'A') -> 'B': pass").GetExpLogicals()] == [("B",)]


@pytest.mark.parametrize("s, want", [
    ("# type: int", 7), ("#type:int", 6), ("#\ttype: x", 7), ("# type: ignore", 7),
    ("#", -1), ("", -1), ("# type : int", -1), ("# Type: int", -1), ("# note type: int", -1), ("#: type: x", -1),
    ("#\u3000type: \u00fc", 7), ("# \u00fc type: x", -1), ("# typ", -1),
])
def test_type_comment_offset(s, want):
    assert ss._CStmtSpanBuilder()._FindCommentedTypeHintOffset(s) == want


def test_piece_from_text_and_source_text():
    b = ss._ObtainStmtSpanBuilder()
    ss._ReleaseStmtSpanBuilder(b)  # the next CreateLogical works with b and returns it
    ss.CreateLogical(0, 5, 3, ["x", "=", "'''a\nb'''", "+", "y"], [1, 22, 3, 14, 1],
                     [(0, 0), (0, 2), (0, 4), (1, 5), (1, 7)], 0, 0, 0, "x = '''a\nb''' + y\n\n")
    assert b._GetOrigStrForTokens(0, 3) == "x = '''a\nb'''"
    assert b._GetOrigStrForTokens(2, 5) == "'''a\nb''' + y\n\n"
    assert b._GetBytesForRow(1) == b"b''' + y\n" and b._GetBytesForRow(-1) == b"\n"
    ss.CreateLogical(0, 10, 3, ["z"], [1], [(0, 0)], 0, 0, 0, "z\n\n" + " " * 17 + "int\n")
    e = b._CreateExpLogicalFromText("int", ss.kCommentedTypeHint, 12, 17)
    assert (e.fFirstLine, e.fToks, e.fPositions, e.fEndPosition) == (12, ("int",), ((0, 17),), (0, 20))


# ---------------------------------------------------------------------------
# Words


@pytest.mark.parametrize("txt, ok, want", [
    ("'abc'", False, ("abc", "'", "'")),
    ("rb'x'", False, ("x", "rb'", "'")),
    ("ub'x'", False, ("x", "ub'", "'")),
    ("'''doc'''", False, ("doc", "'''", "'''")),
    ("''", False, ("", "'", "'")),
    ('"q"', False, ("q", '"', '"')),
    ("'abc", True, ("abc", "'", "")),
    ("'abc", False, ("'abc", "", "")),
    ("'''abc''", True, ("abc''", "'''", "")),
    ("'''", True, ("", "'''", "")),
    ("'''", False, ("'''", "", "")),
    ("'abc\\'", False, ("abc\\", "'", "'")),
    ("'abc\"", False, ("'abc\"", "", "")),
    ("bar", True, ("bar", "", "")), ("rb", True, ("rb", "", "")), ("'", True, ("'", "", "")), ("", True, ("", "", "")),
])
def test_strip_py_quotes(txt, ok, want):
    assert ss.StripPyQuotes(txt, ok) == want


def test_words():
    assert ss._GetWordsFromText("foo_bar, baz42!") == ["foo_bar", "baz42"]
    assert ss._GetWordsFromText("naïve café") == ["naïve", "café"]
    assert ss._GetWordsFromText(" -- ") == []
    with pytest.raises(TypeError):
        ss._GetWordsFromText(b"x")
    with pytest.raises(TypeError, match="NoneType"):
        ss.StripPyQuotes(None, True)
    sp = one("x = 'hello world'  # note x")
    assert sp._GetWords(True) == (["x"], ["hello", "world"], ["note", "x"])
    sp = one("x: 'List[int]' = y")
    assert sp._GetWords(True) == (["x", "y", "List", "int"], ["List", "int"], [])
    assert sp._GetWords(False) == (["x", "y"], ["List", "int"], [])
    assert one("f'a{b} c'")._GetWords(True) == (["b"], ["a", "c"], [])
    code = {}
    sp = one("x = x + y")
    sp.UpdateWordDicts(1, code, {}, {})
    assert code == {"x": 2, "y": 1}
    sp.UpdateWordDicts(-1, code, None, None)
    assert code == {}
    sp.UpdateWordDicts(-1, code, {}, {})
    assert code == {"x": -2, "y": -1}
    sp._UpdateSingleWordDict(5, [], None)
    with pytest.raises(AttributeError, match="get"):
        sp._UpdateSingleWordDict(1, ["x"], None)
    with pytest.raises(TypeError, match="word_dict"):
        sp.UpdateWordDicts(1, {}, {}, [])


def test_words_of_spans_that_share_their_id_tuple():
    # spans with one id tuple: texts that are all str are read at the word
    # tokens only; any other text is met as the token-by-token reading meets it
    ids = (1, 22, 1, 14, 3, 202)
    pos = tuple((0, c) for c in range(6))
    texts = [("x", "=", "y", "+", "'a b'", "# c d"), ("x", "=", None, "+", "'e'", "# f"),
             ("x", "=", "y", "+", None, "# g")]
    want = [(["x", "y"], ["a", "b"], ["c", "d"]), (["x", None], ["e"], ["f"]), None]
    for toks, words in zip(texts * 2, want * 2):
        sp = CS(0, 1, 1, toks, ids, pos, 0, 0, 0, "x")
        assert sp.fTokTypes is ids
        got = ({}, {}, {})
        if words is None:
            with pytest.raises(TypeError):
                sp.UpdateWordDicts(1, *got)
            continue
        sp.UpdateWordDicts(1, *got)
        assert [list(d) for d in got] == list(words) and sp._GetWords(True) == words


def test_word_dicts_count_what_get_words_finds():
    text = (
        "x = 'hello world' + b\"bytes x\"  # note x y\n"
        "def f(a: 'List[int]', b=f'v{a} é {x!r}') -> 'Dict[str, int]':  # type: (int) -> str\n"
        "    return \"\"\"doc x\n  more\"\"\" + a.b(c)  # café x\n"
        "y = 10  # type: List[x]\n"
    )
    for span in ss.LogicalsForText(text, 0):
        want = [{}, {}, {}]
        for words, d in zip(span._GetWords(True), want):
            span._UpdateSingleWordDict(1, words, d)
        got = [{}, {}, {}]
        span.UpdateWordDicts(1, *got)
        assert got == want and [list(d) for d in got] == [list(d) for d in want]
        seeded = [{"x": 5}, {}, {}]
        span.UpdateWordDicts(1, *seeded)
        span.UpdateWordDicts(-1, *seeded)
        assert seeded == [{"x": 5}, {}, {}]
        # one dictionary in every role: the code words first, then the others
        shared, expect = {}, {}
        span.UpdateWordDicts(2, shared, shared, shared)
        for words in span._GetWords(True):
            span._UpdateSingleWordDict(2, words, expect)
        assert list(shared.items()) == list(expect.items())
    sp = one("x = y  # z")
    with pytest.raises(AttributeError, match="get"):
        sp.UpdateWordDicts(1, {}, {}, None)
    with pytest.raises(OverflowError):
        sp.UpdateWordDicts(1, {"x": sys.maxsize}, {}, {})
    with pytest.raises(OverflowError):
        sp.UpdateWordDicts(1, {"x": 1 << 70}, {}, {})
    counts = {"x": True}
    sp.UpdateWordDicts(1, counts, {}, {})
    assert counts == {"x": 2, "y": 1}


def _count_steps(diff, words, d):
    """The single steps a word list takes on a count dict (the reference)."""
    for w in words:
        count = operator.index(d.get(w, 0)) + diff
        if count == 0:
            d.pop(w, None)
        else:
            d[w] = count


class _Count(int):
    pass


def test_word_counts_take_single_steps():
    sp = one("x = 1")
    distinct_x = "".join(["x"]) + ""  # an equal word that may be another object
    cases = [
        # (diff, words, starting dict)
        (1, ["a", "b", "a", "c", "a"], {"b": 3}),
        (-1, ["a", "b", "a"], {"a": 1, "b": 2}),  # a reaches 0 and comes back at the end
        (-1, ["a", "a", "b"], {"a": 2, "b": 1}),
        (1, ["a", "b", "a"], {"a": -1, "c": 1}),  # up through 0
        (2, ["x", distinct_x, "y", "x"], {}),
        (1, ["a", "b"], {"a": _Count(4), "b": True}),
        (3, ["w%d" % (i % 7) for i in range(100)], {"w3": -6, "w5": 1}),
        (-1, ["w%d" % (i % 5) for i in range(40)], {"w%d" % i: 8 - i for i in range(5)}),
        (0, ["a", "b"], {"a": 0, "b": 2}),
    ]
    for diff, words, start in cases:
        want, got = dict(start), dict(start)
        _count_steps(diff, words, want)
        sp._UpdateSingleWordDict(diff, list(words), got)
        assert list(got.items()) == list(want.items()), (diff, words, start)
        assert [type(v) for v in got.values()] == [type(v) for v in want.values()]
    # a count that is no int stops the list where single steps stop it
    got = {"b": "many"}
    with pytest.raises(TypeError):
        sp._UpdateSingleWordDict(1, ["a", "c", "a", "b", "a", "d"], got)
    assert list(got.items()) == [("b", "many"), ("a", 2), ("c", 1)]
    got = {"b": sys.maxsize}
    with pytest.raises(OverflowError):
        sp._UpdateSingleWordDict(1, ["a", "b", "a"], got)
    assert list(got.items()) == [("b", sys.maxsize), ("a", 1)]



def test_words_match_the_word_pattern():
    import re
    every_ascii = "".join(chr(c) for c in range(1, 128))
    texts = [every_ascii, every_ascii[::-1], "a", "_", "9", "a b", "x1_y2-z3", " " * 3, "tab\tsep\nnew",
             "mixé ascii", "ascii then \u00e9", "\u0660\u0661 digits", "class Str(str): pass"]
    texts += [every_ascii[i:i + 7] for i in range(0, 127, 5)]
    for text in texts:
        assert ss._GetWordsFromText(text) == re.findall(r"\w+", text), text


# ---------------------------------------------------------------------------
# Token searches and span queries


def test_token_searches():
    toks = ["f", "(", "a", ",", "b", ")", ",", "c"]
    f = ss.NonNestedFindTokenIndex
    assert f(",", toks) == 6 and f(",", toks, 7) == -1 and f(",", toks, 0, 6) == -1
    assert f(",", [")", ","]) == -1 and f("(", ["(", "a", ")"]) == 0 and f(",", toks, 5, 2) == -1
    assert f("a", ("a", "b"), -1) == 0
    with pytest.raises(TypeError, match="search_tok"):
        f(1, toks)
    with pytest.raises(TypeError, match="Expected unicode"):
        f("x", ["a", 3])
    n = ss.NextNonIgnoredIndex
    assert n(["\\", "\\", "x"]) == 2 and n(["\\", "\\"]) == 2 and n(["a", "b", "c"], 5) == 3
    assert n(["#note", "x"], extra_ignored=frozenset(["#"])) == 1 and n(["pass", "x"], 0, 9, {"pass"}) == 1
    assert n(["#note", "x"]) == 0
    with pytest.raises(AttributeError, match="startswith"):
        n([None], 0, 1, set())
    e = ss.FindTokenEndPosition
    assert e("abc", (3, 4)) == (3, 7) and e("xé", None) == (0, 3) and e("abc\nde", [1, 5]) == (2, 2)
    assert e("ab\r\n", (1, 5)) == (2, 0) and e("x") == (0, 1)
    with pytest.raises(ValueError):
        e("x", (1, 2, 3))
    with pytest.raises(TypeError):
        e(b"x")


def test_text_to_spans_and_queries(monkeypatch):
    with pytest.raises(ValueError, match="Not bytes or unicode: 5"):
        ss.LogicalsForText(5)
    assert ss.LogicalsForText("") == [] and ss.LogicalsForText(None) == []
    a, b = ss.LogicalsForText("x = 1\ny = 2\n"), ss.LogicalsForText(b"x = 1\ny = 2\n")
    assert [s.fToks for s in a] == [s.fToks for s in b] and len(a) == 2
    assert ss.SingleLogicalForText("x = 1\ny = 2\n") is None
    assert ss.SingleLogicalForText("x = 1", 7).fFirstLine == 7

    class Refusing:
        @staticmethod
        def CreateStmtSpanParser(**kw):
            assert kw == {"copy_strings": True, "skip_whitespace_lines": False, "remove_comments": False}
            return Refusing()

        def GetStmtSpanList(self, readline, first_lineno):
            raise UnicodeDecodeError("utf-8", b"", 0, 1, "refused")  # a ValueError subclass

    monkeypatch.setattr(ss, "_stmtspan", Refusing)
    assert ss.LogicalsForText("x = 1") == [] and ss.SingleLogicalForText("x") is None
    monkeypatch.undo()
    assert ss.LogicalsForText("a\0b") == []  # the splitter refuses NUL bytes with ValueError

    sp = one("x = x + xy")
    m = ss.FindMatchingTokenIndices
    assert m(sp, "x") == [0, 2] and m(sp, ("x", "+")) == [0, 2, 3] and m(sp, {"=", "xy"}) == [1, 4]
    assert m(sp, {"+": 1}) == [3] and m(sp, ()) == []
    with pytest.raises(AttributeError, match="fToks"):
        m(None, "x")
    with pytest.raises(TypeError, match="logical"):
        m("x = 1", "x")

    class Fake:
        fType = "comment"
    assert ss.IsWhitespaceLogical(Fake()) and not ss.IsScopeStartLogical(Fake())
    Fake.fType = "class definition"
    assert ss.IsScopeStartLogical(Fake())
    assert ss.IsEitherKindOfImport(one("from a import b")) and not ss.IsWhitespaceLogical(one("x = 1"))
    with pytest.raises(AttributeError):
        ss.IsWhitespaceLogical(None)
    assert (ss.COMMENT_TOKEN, ss.kFunctionAttribKind) == (ss._stmtspan.COMMENT_TOKEN,
                                                          ss._stmtspan.kFunctionAttribKind)


def test_token_of_another_type_follows_the_assertion_mode(pyrun):
    code = ("import tervan.stmtspan as ss\n"
            "try:\n"
            "    ss.CreateLogical(0, 1, 1, [5], [1], [(0, 0)], 0, 0, 0, None)\n"
            "except Exception as e:\n"
            "    print(type(e).__name__, e)\n")
    assert pyrun(code).stdout.strip() == "AssertionError"
    assert pyrun(code, optimize=True).stdout.strip() == "ValueError Not bytes or unicode: 5"


def test_field_starting_on_a_later_row():
    # the rows of the field's line text line up with its positions, which are
    # counted from the row of the "{"
    e = one('x = f"""{\n  a # type: T\n}"""\n').GetExpLogicals()[0]
    assert e.fFirstLine == 0 and e.fPositions[0] == (1, 2) and e.fLineText.startswith("\n  a")
    assert [n.fToks[0] for n in e.GetExpLogicals()] == ["T"]
    assert one('f"""{\n#type:').fTokTypes == (201,)


# ---------------------------------------------------------------------------
# Robustness: odd arguments, running code and restored state


def test_fstring_end_index_outside_the_list():
    b = ss._CStmtSpanBuilder()
    with pytest.raises(IndexError):
        b._FindFstringEnd([61, 63], -5)
    assert b._FindFstringEnd([61, 63], sys.maxsize) == -1
    assert b._FindFstringEnd((61, 63), sys.maxsize) == -1


def test_span_holding_itself():
    sp = span()
    emb = ss._CEmbeddedExpInfo([sp], [], [], [])
    sp._Init(0, 1, 1, ("x",), (1,), ((0, 0),), 0, 0, 0, "x", None, emb, None, 0, None)
    sp.SetScopeName("a")
    assert sp.fScopeName == "a"
    with pytest.raises(RecursionError):
        sp.Copy()


def test_copy_keeps_the_structure_of_nested_spans():
    sp = one("x = f'{f\"{f'{y}'}\"}'\n")
    outer, mid, inner = sp.GetExpLogicals()
    assert outer.GetExpLogicals() == (mid, inner) and mid.GetExpLogicals()[0] is inner
    c = sp.Copy()
    c_outer, c_mid, c_inner = c.GetExpLogicals()
    assert c_outer.GetExpLogicals()[0] is c_mid and c_mid.GetExpLogicals()[0] is c_inner
    assert c_inner is not inner and c_inner.fToks is inner.fToks


def test_deeply_nested_fstrings_copy_and_name_in_linear_time(pyrun):
    code = ("import tervan.stmtspan as ss\n"
            "sp = ss.LogicalsForText(\"f'{\" * 120 + 'x' + \"}'\" * 120 + '\\n')[0]\n"
            "sp.SetScopeName('a'); c = sp.Copy()\n"
            "print(len(c.GetExpLogicals()), {e.fScopeName for e in c.GetExpLogicals()})\n")
    r = pyrun(code, timeout=60)
    assert r.stdout.strip() == "120 {'a'}", r.stderr


def test_deeply_nested_type_comments_end_in_recursion_error():
    with pytest.raises(RecursionError):
        ss.LogicalsForText("x = 1  " + "# type: " * 3000 + "\n")
    assert ss.LogicalsForText("x = 1  # type: int\n")[0].GetExpLogicals()[0].fToks[0] == "int"


def test_nested_spans_with_a_raised_recursion_limit(pyrun):
    # With the interpreter's limit out of the way, deeply nested type comments
    # and a span holding itself stop before the thread's stack runs out. The
    # comments nest on one row, each further right: their nesting ends where
    # the blanks in front of the pieces reach their bound.
    code = ("import sys\n"
            "import tervan.stmtspan as ss\n"
            "sp = ss.LogicalsForText('x\\n')[0]\n"
            "sp._Init(0, 1, 1, ('x',), (1,), ((0, 0),), 0, 0, 0, 'x', None, ss._CEmbeddedExpInfo([sp], [], [], []),"
            " None, 0, None)\n"
            "sys.setrecursionlimit(10 ** 7)\n"
            "for f in (lambda: len(ss.LogicalsForText('x = 1  ' + '# type: ' * 30000 + '\\n')[0].GetExpLogicals()),"
            " sp.Copy):\n"
            "    try:\n"
            "        print(f())\n"
            "    except RecursionError as e:\n"
            "        print(e)\n")
    out = pyrun(code)
    assert out.returncode == 0, out.stderr[-2000:]
    built, copied = out.stdout.splitlines()
    assert 500 < int(built) < 30000
    assert copied == "maximum recursion depth exceeded while copying nested spans"


def test_words_from_sequences_that_change_while_read():
    toks = ["a"] * 4

    class Id:
        def __index__(self):
            toks.clear()
            return 1

    class Computed:  # fresh lists on every read
        fAllToks = property(lambda self: ["a", "b"])
        fAllTokTypes = property(lambda self: [1, 1])

    class Changing:
        fAllToks = toks
        fAllTokTypes = [Id()] * 4

    assert span(embedded_exp_info=Computed())._GetWords(False) == (["a", "b"], [], [])
    assert span(embedded_exp_info=Changing())._GetWords(False) == (["a"] * 4, [], [])

    class Word(str):
        def __hash__(self):
            words.clear()
            return 1
    words = [Word("a"), Word("b")]
    counts = {}
    span()._UpdateSingleWordDict(1, words, counts)
    assert sorted(counts.items()) == [("a", 1), ("b", 1)]


def test_collecting_a_list_into_itself():
    b = ss._CStmtSpanBuilder()
    b._AddToExpLogicals(None)
    assert b._fExpLogicals is None
    b._AddToExpLogicals([])
    assert b._fExpLogicals == []
    b._AddToExpLogicals([span()])
    b._AddToExpLogicals(b._fExpLogicals)
    assert len(b._fExpLogicals) == 2


@pytest.mark.parametrize("index, value, exc", [
    (12, 5, ValueError),        # token count other than len(fToks)
    (1, ["x"], TypeError),      # fToks not a tuple
    (0, 3, TypeError),          # fType not a str
    (13, (), TypeError),        # fTypeEquivs not a list
])
def test_restore_checks_the_span_state(index, value, exc):
    state = list(span().__reduce__()[1][1])
    state[index] = value
    with pytest.raises(exc):
        ss._RestoreCStmtSpan(CS, tuple(state))


def test_restored_builder_with_bad_rows():
    state = (["x"], [1], [(0, 0)], ["x"], [1], [(0, 0)], 0, "x", [1, 2], None)
    b = ss._RestoreCStmtSpanBuilder(ss._CStmtSpanBuilder, state)
    for call in (lambda: b._GetOrigStrForTokens(0, 1), lambda: b._GetSpacePrefix(0, 1), lambda: b._GetBytesForRow(0)):
        with pytest.raises(TypeError, match="list of bytes"):
            call()
    with pytest.raises(TypeError):
        ss._RestoreCStmtSpanBuilder(ss._CStmtSpanBuilder, state[:8] + (5, None))


ODD_TEXTS = [
    "x: '''a\n\nb''' = 1\n", "x = 1  # type: '\\\n", "x: 'a\\\nb' = f'{\n", "def f(a: '') -> '\\\\': pass\n",
    b"s = '\xff\xfe'; x: '\xc3' = f'{a:\xe2}'\r", "x = f'{f\"{f'{y!r:{z}}'}\"}' # type: f'{q}'\r\n",
    "x: '#' = 1  # type: # type: \x0c\n", "lambda x: '\\x00' \\\n", "match f'{a': ...\n", "x = f'''{\n'''",
]


def test_odd_texts_split_alike_in_both_assertion_modes(pyrun):
    code = ("import tervan.stmtspan as ss\n"
            "def show(s):\n"
            "    return (s.fType, s.fToks, s.fPositions, s.fEndPosition, [show(e) for e in s.GetExpLogicals()])\n"
            f"for t in {ODD_TEXTS!r}:\n"
            "    print([show(s) for s in ss.LogicalsForText(t)])\n")
    plain, optimized = pyrun(code), pyrun(code, optimize=True)
    assert plain.returncode == 0, plain.stderr
    assert optimized.returncode == 0, optimized.stderr
    assert plain.stdout == optimized.stdout and plain.stdout.count("\n") == len(ODD_TEXTS)


@pytest.mark.parametrize("tok, tok_id", [
    ("'abc def'", 3), ("rb'x_1 y'", 3), ("'''doc x'''", 3), ("'''a b''", 3), ("'open x", 3), ("''", 3),
    ("'", 3), ("Rb\"q\"", 3), ("'''x", 3), ("'a\\'", 3), ("u''' '''", 3), ("x", 3), ("'naïve x'", 3),
    ("# note x_2, y", 202), ("#", 202), ("note #x", 202), ("#café x", 202),
    ("a b-c", 62), ("", 62), ("é_1 z", 62),
])
def test_words_of_string_comment_and_fstring_text(tok, tok_id):
    import collections
    import re

    span = ss.CreateLogical(0, 0, 1, [tok], [tok_id], [(0, 0)], 0, 0, 0, tok + "\n")
    if tok_id == 3:
        want, kind = re.findall(r"\w+", ss.StripPyQuotes(tok, True)[0]), 1
    else:
        want, kind = re.findall(r"\w+", tok[1:] if tok_id == 202 and tok.startswith("#") else tok), 2 - (tok_id == 62)
    words = span._GetWords(True)
    assert words[kind] == want and sum(map(len, words)) == len(want)
    dicts = [{}, {}, {}]
    for _ in range(2):
        span.UpdateWordDicts(1, *dicts)
    assert dicts[kind] == {w: 2 * n for w, n in collections.Counter(want).items()}
    assert list(dicts[kind]) == list(dict.fromkeys(want))


@pytest.mark.parametrize("attach", [
    lambda sp, box: sp.AppendTypeEquiv("n", box),
    lambda sp, box: sp.AppendArgTypeEquiv(box, b""),
    lambda sp, box: sp._Init(0, 1, 1, ("x",), (1,), ((0, 0),), 0, 0, 0, "x", None, None, (box,), 0, None),
])
def test_factory_spans_join_the_collector_when_they_can_form_a_cycle(attach):
    import gc
    import weakref

    class Box:
        pass

    sp = one("x = f(1, 'a')  # c")
    box = Box()
    box.span = sp
    attach(sp, box)
    assert gc.is_tracked(sp)
    gone = weakref.ref(box)
    del sp, box
    gc.collect()
    assert gone() is None
    sp = one("y = 1")
    assert not gc.is_tracked(sp)  # strings, numbers and untracked tuples only
    sp.AppendTypeEquiv("n", b"i")
    sp.AppendArgTypeEquiv(b"a", b"i")
    assert not gc.is_tracked(sp)  # pairs of strings and bytes: still no cycle possible


@pytest.mark.parametrize("hand_out", [
    lambda sp: sp.fTypeEquivs,
    lambda sp: sp.fArgTypeEquivs,
    lambda sp: sp.__reduce__()[1][1][13],
])
def test_pair_lists_handed_to_python_join_the_collector(hand_out):
    # The lists of atomic pairs stay out of the collector until Python code
    # holds one: what it puts in them may then close a cycle.
    import gc
    import weakref

    class Box:
        pass

    sp = one("y = 1")
    sp.AppendTypeEquiv(b"n", b"i")
    sp.AppendArgTypeEquiv(b"a", b"i")
    assert not gc.is_tracked(sp)
    pairs = hand_out(sp)
    assert pairs in ([(b"n", b"i")], [(b"a", b"i")]) and gc.is_tracked(pairs) and gc.is_tracked(sp)
    box = Box()
    box.span = sp
    pairs.append(box)
    gone = weakref.ref(box)
    del sp, box, pairs
    gc.collect()
    assert gone() is None
    with pytest.raises(AttributeError, match="readonly attribute"):
        one("y = 1").fTypeEquivs = []
