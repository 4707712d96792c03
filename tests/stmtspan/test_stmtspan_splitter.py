"""syntaxshed.stmtspan: the logical-line splitter and the factory calls it makes."""
import io
import random
import re
import sys

import pytest

import tervan.stmtspan as ss
import syntaxshed.stmtspan as splitter


def split(text, first_lineno=0, **opts):
    data = text.encode() if isinstance(text, str) else text
    return splitter.CreateStmtSpanParser(**opts).GetStmtSpanList(io.BytesIO(data).readline, first_lineno)


def shape(text, **opts):
    return [(s.fFirstLine, s.fLineCount, s.fToks) for s in split(text, **opts)]


@pytest.fixture
def recorded():
    calls = []

    def factory(*args, **kwargs):
        calls.append((args, kwargs))
        return len(calls)

    splitter.SetLogicalCreateFunction(factory)
    try:
        yield calls
    finally:
        splitter.SetLogicalCreateFunction(ss.CreateLogical)


def test_factory_is_registered_and_called_once_per_line(recorded):
    assert splitter.GetLogicalCreateFunction() is not ss.CreateLogical
    src = "if x:\n\ty = (1,\n  2)  # c\n"
    assert split(src, 10) == [1, 2]
    (a1, k1), (a2, k2) = recorded
    assert k1 == {} and len(a1) == 12
    indent, start, count, toks, ttypes, positions, spaces, tabs, incomplete, line_text, ltype, end = a2
    assert (indent, start, count) == (8, 11, 2)
    assert toks == ["y", "=", "(", "1", ",", "2", ")", "# c\n"]
    assert ttypes == [1, 22, 7, 2, 12, 2, 8, 202]
    assert positions == [(0, 1), (0, 3), (0, 5), (0, 6), (0, 7), (1, 2), (1, 3), (1, 6)]
    assert (spaces, tabs, incomplete, ltype) == (False, True, False, None)
    assert line_text == "\ty = (1,\n  2)  # c\n" and end == (1, 9)


def test_lines_with_the_same_ids_and_a_factory_that_changes_its_lists():
    # the span module's factory: equal id tuples (one may serve several lines)
    a, b, c = split("x = 1\ny = 2\nz = (3)\n")
    assert a.fTokTypes == b.fTokTypes == (1, 22, 2) and c.fTokTypes == (1, 22, 7, 2, 8)
    # a Python factory gets lists of its own: changing one changes no other line
    seen = []

    def factory(indent, start, count, toks, ttypes, *rest):
        seen.append(list(ttypes))
        ttypes[:] = [0]
        return len(seen)

    splitter.SetLogicalCreateFunction(factory)
    try:
        split("x = 1\ny = 2\n")
    finally:
        splitter.SetLogicalCreateFunction(ss.CreateLogical)
    assert seen == [[1, 22, 2], [1, 22, 2]]
    assert [s.fTokTypes for s in split("x = 1\ny = 2\n")] == [(1, 22, 2), (1, 22, 2)]


def test_registration_by_the_span_module():
    assert splitter.GetLogicalCreateFunction() is ss.CreateLogical
    with pytest.raises(TypeError):
        splitter.SetLogicalCreateFunction(5)


@pytest.mark.parametrize("src, want", [
    ("", []),
    ("x = 1", [(0, 1, ("x", "=", "1"))]),
    ("a\n\n   \nb\n", [(0, 1, ("a",)), (1, 1, ()), (2, 1, ()), (3, 1, ("b",))]),
    ("# c\nx  # d\n", [(0, 1, ("# c\n",)), (1, 1, ("x", "# d\n"))]),
    ("f(a,\n\n  # c\n  b)\nz", [(0, 4, ("f", "(", "a", ",", "# c\n", "b", ")")), (4, 1, ("z",))]),
    ("x = 1 + \\\n  2\ny", [(0, 2, ("x", "=", "1", "+", "\\", "2")), (2, 1, ("y",))]),
    ("s = '''a\n\nb'''\nt", [(0, 3, ("s", "=", "'''a\n\nb'''")), (3, 1, ("t",))]),
    ("s = 'a\\\nb'\nt", [(0, 2, ("s", "=", "'a\\\nb'")), (2, 1, ("t",))]),
    ("a\r\nb\rc", [(0, 1, ("a",)), (1, 1, ("b",)), (2, 1, ("c",))]),
    ("x = 1; y = 2\n", [(0, 1, ("x", "=", "1", ";", "y", "=", "2"))]),
    ("x = f'''{a\n}'''\ny", [(0, 2, ("x", "=", "f'''{a\n}'''")), (2, 1, ("y",))]),
    ("\ufeffx\n", [(0, 1, ("x",))]),
    ('x = f"{d["k"]}"\ny', [(0, 1, ("x", "=", 'f"{d["k"]}"')), (1, 1, ("y",))]),
])
def test_cutting(src, want):
    assert shape(src) == want


def test_error_recovery_and_incomplete_lines():
    spans = split("x = (1,\ndef f():\n    pass\n")
    assert [(s.fFirstLine, s.fToks[:2], s.fIncomplete) for s in spans] == [
        (0, ("x", "="), 1), (1, ("def", "f"), 0), (2, ("pass",), 0)]
    spans = split("x = f'a{b\ny = 2\n")
    assert [s.fToks for s in spans] == [("x", "=", ss.kErrorTokenPrefix + "f'a{b\n"), ("y", "=", "2")]
    spans = split("s = 'abc\nt = 1\n")
    assert spans[0].fToks == ("s", "=", ss.kErrorTokenPrefix + "'abc") and spans[0].fTokTypes[2] == 201
    for src in ("f(1,\n2", "s = '''a\nb", "x = \\"):
        assert split(src)[-1].fIncomplete == 1, src
    assert split("x = 1\n")[0].fIncomplete == 0
    deep = "f'" + "{x:" * 151 + "}" * 151 + "'\ny\n"
    spans = split(deep)
    assert spans[0].fTokTypes[-1] == 201 and spans[-1].fToks == ("y",)


def test_positions_indent_and_text():
    sp = split("  if a:  # é\n", 3)[0]
    assert (sp.fFirstLine, sp.fIndentLevel, sp.fSpacesInIndent, sp.fTabsInIndent) == (3, 2, 1, 0)
    assert sp.fPositions == ((0, 2), (0, 5), (0, 6), (0, 9)) and sp.fLineText == "  if a:  # é\n"
    assert split(" \t x\n")[0].fIndentLevel == 9
    assert split("\tx\n")[0].fIndentLevel == 8
    sp = split("x = ('é',\n     y)\n")[0]
    assert sp.fPositions[-2:] == ((1, 5), (1, 6)) and sp.fPositions[4] == (0, 9)
    spans = split("a\n", first_lineno=1)
    assert spans[0].fFirstLine == 1


def test_options_and_inputs():
    src = "# c\nx = 1  # d\n\ny\n"
    assert shape(src, skip_whitespace_lines=True) == [(1, 1, ("x", "=", "1", "# d\n")), (3, 1, ("y",))]
    assert shape(src, remove_comments=True)[1] == (1, 1, ("x", "=", "1"))
    assert shape(src, skip_whitespace_lines=True, remove_comments=True)[0] == (1, 1, ("x", "=", "1"))
    p = splitter.CreateStmtSpanParser(copy_strings=False)
    assert (p.copy_strings, p.skip_whitespace_lines, p.remove_comments) == (0, 0, 0)
    assert p.GetStmtSpanList(io.BytesIO(b"x = 1\n").readline, 0)[0].fToks == ("x", "=", "1")
    lines = iter(["x = 1\n", "y = 2\n"])
    assert len(splitter.CreateStmtSpanParser().GetStmtSpanList(lambda: next(lines, ""), 0)) == 2
    with pytest.raises(ValueError, match="null bytes"):
        split(b"x = 1\0\n")
    with pytest.raises(TypeError):
        splitter.CreateStmtSpanParser().GetStmtSpanList(lambda: 5, 0)
    with pytest.raises(TypeError):
        splitter.CreateStmtSpanParser().GetStmtSpanList(io.BytesIO(b"x").readline, "0")
    assert (splitter.COMMENT_TOKEN, splitter.kClassAttribKind) == (202, "class")


def test_invalid_utf8_positions_match_the_line_text():
    # a bad byte before an f-string: the positions count the bytes of the
    # line text (where the bad byte reads as U+FFFD)
    (sp,) = split(b"s = '\xff'; t = f'{a}'\n")
    assert sp.fToks == ("s", "=", "'\ufffd'", ";", "t", "=", "f'{a}'")
    row = sp.fLineText.encode()
    for tok, (r, c) in zip(sp.fToks, sp.fPositions):
        assert row[c:c + len(tok.encode())] == tok.encode()
    (e,) = sp.GetExpLogicals()
    assert (e.fToks, e.fPositions, e.fEndPosition) == (("a",), ((0, 18),), (0, 19))


@pytest.mark.parametrize("body", [
    b"caf\xc3\xa9", b"\xe2\x82\xac", b"\xf0\x9f\x98\x80", b"\xf4\x8f\xbf\xbf", b"\xed\x9f\xbf",
    b"\xc0\xaf", b"\xc1\xbf", b"\xe0\x9f\xbf", b"\xed\xa0\x80", b"\xed\xbf\xbf",
    b"\xf0\x8f\xbf\xbf", b"\xf4\x90\x80\x80", b"\xf5\x80\x80\x80", b"\xff", b"\x80",
    b"\xc3", b"\xe2\x82", b"\xf0\x9f\x98", b"\xe2\x28\xa1", b"\xc3\xa9\xc3",
])
def test_text_read_in_place_is_checked_as_the_decoder_checks_it(body):
    # valid UTF-8 is split as it is, anything else as its decoding with
    # U+FFFD re-encoded; the text of an in-memory stream (read where it is)
    # and the same lines from a readline callable agree
    for data in (b"x = '" + body + b"'\n# " + body + b"\n", body + b"\n"):
        want = data.decode("utf-8", "replace")
        spans = split(data)
        assert "".join(s.fLineText for s in spans) == want
        lines = iter(data.splitlines(keepends=True))
        from_lines = splitter.CreateStmtSpanParser().GetStmtSpanList(lambda: next(lines, b""), 0)
        assert [(s.fToks, s.fPositions, s.fLineText) for s in from_lines] == [
            (s.fToks, s.fPositions, s.fLineText) for s in spans]


def test_token_texts_alike_at_both_ends_stay_apart():
    # the same length and the same first and last eight bytes: 17 bytes
    # differ in the one byte between, 12 bytes in a byte both ends hold
    names = ["abcdefgh1stuvwxyz", "abcdefgh2stuvwxyz", "abcdefghXjkl", "abcdefghYjkl"]
    src = "".join(f"{a} = {b}\n" for a in names for b in names)
    got = [s.fToks for s in split(src)]
    assert got == [(a, "=", b) for a in names for b in names]


def test_first_line_number_out_of_range():
    with pytest.raises(OverflowError):
        split("a\nb\n", 2 ** 63 - 1)
    with pytest.raises(OverflowError, match="int32_t"):
        split("a\nb\n", 2 ** 31 - 1)  # the second line's number does not fit the span
    assert [s.fFirstLine for s in split("a\nb\n", -2 ** 31)] == [-2 ** 31, -2 ** 31 + 1]


def _fields(span):
    emb = span._fEmbeddedExpInfo
    return (span.fType, span.fToks, span.fTokTypes, span.fPositions, span.fParsed, span.fTabsInIndent,
            span.fSpacesInIndent, span.fIncomplete, span.fIndentLevel, span.fFirstLine, span.fFirstCol,
            span.fLineCount, span.fTokenCount, span.fTypeEquivs, span.fArgTypeEquivs, span.fLocalScopeName,
            span.fLineText, span.fScopeName, span.fEndPosition,
            None if emb is None else (emb.fAllToks, emb.fAllTokTypes, emb.fAllPositions,
                                      [_fields(e) for e in emb.fExpLogicals]))


def _builder_state():
    b = ss._ObtainStmtSpanBuilder()
    ss._ReleaseStmtSpanBuilder(b)
    return (b.fOrigToks, b.fToks, b.fOrigTokTypes, b.fTokTypes, b.fOrigPositions, b.fPositions,
            b.fFirstLine, b.fLineText, b._fExpLogicals, b.fToks is b.fOrigToks)


@pytest.mark.parametrize("src, opts, first", [
    ("class C(B):\n\tdef f(self, a: 'List[int]') -> 'x':  # type: (int) -> str\n\t\treturn a\n", {}, 3),
    ("x = f'a{b!r:>{w}} {f\"{c}\"}' + 'é'  # café\n  # c\n\ny = (1,\n 2)\nz = \\\n 3", {}, 0),
    ("s = 'abc\nt = f'{a\nu = $ + 1\nasync def g(): pass\n", {}, 7),
    ("v = 1  # type: List[int]\nw = 'x' 'y'\n", {"copy_strings": False}, 0),
    ("a = [\n  1,\n", {"skip_whitespace_lines": True, "remove_comments": True}, -5),
    # lines the builder leaves as they are next to lines it changes
    ("d = {'k': 'v', 1: b'x'}\ndef g(a) -> 'R': pass\n" + "é" * 30 + " = 1\n" + "y" * 45 + " = 2\nz = 3", {}, 0),
    ("# type: ignore\n#!x\n\n", {}, 2),
    # names folded to the form the interpreter binds, next to names already in it
    ("class \uff23(\ufb01le):\n    \u00e9 = x.\u210c  # \ufb01\n    y = '\ufb01'\n", {}, 0),
    # lines with the same token ids: the comment's text decides each one
    ("x = 1  # type: int\ny = 2  # note\nz = 3  # type: str\nw = 4  # more\n", {}, 0),
    ("", {}, 0),
    # rows met again as whole lines and inside brackets, strings, f-strings
    # and continued lines
    ("x = 1  # c\n" * 3 + "y = (\nx = 1  # c\n)\ns = '''\nx = 1  # c\n'''\nz = \\\nx = 1  # c\n"
     "f'{\nx = 1  # c\n}'\nt = f'''{\nx = 1  # c\n}'''\nx = 1  # c\n", {}, 4),
])
def test_spans_of_the_registered_span_factory_match_a_call_by_value(src, opts, first):
    """The splitter reaches the span module's factory without calling it as a
    Python function: spans and the builder left behind are as a call gives."""
    direct = split(src, first, **opts)
    direct_state = _builder_state()
    splitter.SetLogicalCreateFunction(lambda *a, **k: ss.CreateLogical(*a, **k))
    try:
        called = split(src, first, **opts)
        called_state = _builder_state()
    finally:
        splitter.SetLogicalCreateFunction(ss.CreateLogical)
    assert [_fields(s) for s in direct] == [_fields(s) for s in called]
    assert direct_state == called_state
    assert all(type(t) is list for t in direct_state[:6])


@pytest.mark.parametrize("src", [
    "x = 1\n\n   \n\t\ny = 2\n",
    "\r\n\r\nif a:\r\n\r\n    pass\r\n",
    "a = 1 + \\\n\n\\\n\nb\n",
    "\ufeff# c\n\n\n",
    "",
    "\n\n\n",
    "def f(a: 'T') -> 'R':  # type: (int) -> str\n\n  return f'{a}'\n",
])
def test_skip_blank_lines_leaves_out_the_spans_of_the_blank_line_type(src):
    data = src.encode()
    want = [_fields(s) for s in ss.LogicalsForText(data, 0) if s.fType != ss.kBlankLine]
    assert [_fields(s) for s in split(data, skip_blank_lines=True)] == want
    assert splitter.CreateStmtSpanParser(skip_blank_lines=True).skip_blank_lines == 1
    # with another factory, lines without tokens still make no call
    calls = []
    splitter.SetLogicalCreateFunction(lambda *a: calls.append(a[3]) or ss.CreateLogical(*a))
    try:
        assert [_fields(s) for s in split(data, skip_blank_lines=True)] == want
    finally:
        splitter.SetLogicalCreateFunction(ss.CreateLogical)
    assert all(calls)


_LONG = "w" * 60  # longer than any word or token the caches keep: a new object each time
_WORDS_TEXT = (
    "import os, sys  # the usual x\n"
    "x = 'hello world x' + b\"bytes x\"  # note x y\n"
    "def f(a: 'List[int]', b=f'v{a} é {x!r}') -> 'Dict[str, int]':  # type: (int) -> str\n"
    "    return \"\"\"doc x\n  more\"\"\" + a.b(c)  # café x\n"
    f"{_LONG} = '{_LONG} {_LONG}'  # {_LONG} {_LONG}\n"
    f"y = {_LONG} + x + y + os.path.join(x, y)  # type: List[x]\n"
) * 3


def _one_by_one(spans, diff, dicts):
    for span in spans:
        span.UpdateWordDicts(diff, *dicts)


def _state(dicts):
    return [list(d.items()) for d in dicts]


class _Counted:
    """A span stand-in with its own word counting."""

    def __init__(self, word, fail=False):
        self.word, self.fail = word, fail

    def UpdateWordDicts(self, diff, code, strings, comments):
        if self.fail:
            raise RuntimeError("no words")
        code[self.word] = code.get(self.word, 0) + diff


def test_word_dicts_of_spans_count_as_span_after_span():
    spans = ss.LogicalsForText(_WORDS_TEXT, 0)
    mixed = spans[:4] + [_Counted("x"), _Counted("zz")] + spans[4:]
    # enough distinct words to outgrow the counting table a few times
    many = ss.LogicalsForText("".join(f"n{i} = n{i % 7} + 'w{i} x'  # c{i}\n" for i in range(700)), 0)
    for seq in (spans, mixed, tuple(spans), [], many):
        for diff, seed in ((1, ({}, {}, {})), (3, ({"x": 2, "q": -3}, {}, {"note": 1})), (-1, ({}, {}, {}))):
            want = tuple(dict(d) for d in seed)
            _one_by_one(seq, diff, want)
            got = tuple(dict(d) for d in seed)
            splitter.UpdateWordDictsOfSpans(seq, diff, *got)
            assert _state(got) == _state(want)
        # one dict in every role
        want, got = {}, {}
        _one_by_one(seq, 2, (want, want, want))
        splitter.UpdateWordDictsOfSpans(seq, 2, got, got, got)
        assert list(got.items()) == list(want.items())
    got = ({}, {}, {})
    splitter.UpdateWordDictsOfSpans(spans, 1, *got)
    assert got[0][_LONG] == 6 and got[1][_LONG] == 6 and got[2][_LONG] == 6
    assert "é" in got[1]


def test_a_line_s_own_id_tuple_goes_with_its_span():
    # a line too long to share its ids with another line: once its words are
    # counted and its span is gone, nothing else holds its id tuple
    src = "x = [" + ", ".join(f"a{i}" for i in range(40)) + "]  # note\n"
    spans = split(src)
    splitter.UpdateWordDictsOfSpans(spans, 1, {}, {}, {})
    ids = spans[0].fTokTypes
    del spans
    assert sys.getrefcount(ids) == 2  # the name and the argument


def test_word_counts_tell_apart_words_alike_at_both_ends():
    # same length, same first and last eight characters
    a, b = "abcdefgh1stuvwxyz", "abcdefgh2stuvwxyz"
    spans = ss.LogicalsForText(f"s = '{a} {b} {a}'  # {b} {a} {b}\n" * 6, 0)
    for count in (lambda d: splitter.UpdateWordDictsOfSpans(spans, 1, *d), lambda d: _one_by_one(spans, 1, d)):
        got = ({}, {}, {})
        count(got)
        assert got[1] == {a: 12, b: 6} and got[2] == {b: 12, a: 6}


def _runs(text):
    counts = {}
    for w in re.findall(r"\w+", text):
        counts[w] = counts.get(w, 0) + 1
    return counts


@pytest.mark.parametrize("length", [0, 1, 15, 16, 17, 31, 48, 63, 64, 65, 127, 128, 129, 200])
def test_word_runs_of_strings_and_comments_at_every_piece_boundary(length):
    """Word runs that start, end or cross where the text is read in pieces
    (16 and 64 characters), next to the characters around the word ranges."""
    rng = random.Random(length)
    for _ in range(40):
        body = "".join(rng.choice("aZ_09 @[`{/:\x7f\t.-" if rng.random() < 0.5 else "abXY_9 ")
                       for _ in range(length))
        for text, k, content in ((f"# {body}\n", 2, f" {body}"), (f"x = '{body}'\n", 1, body)):
            got = ({}, {}, {})
            splitter.UpdateWordDictsOfSpans(split(text), 1, *got)
            want = _runs(content)
            assert list(got[k].items()) == list(want.items()), text


def test_word_dicts_of_spans_errors():
    spans = ss.LogicalsForText(_WORDS_TEXT, 0)
    with pytest.raises(TypeError):
        splitter.UpdateWordDictsOfSpans(spans, 1, {}, [], {})
    with pytest.raises(TypeError):
        splitter.UpdateWordDictsOfSpans(spans, "1", {}, {}, {})
    with pytest.raises(TypeError):
        splitter.UpdateWordDictsOfSpans(None, 1, {}, {}, {})
    # a span that fails: the ones before it are counted, the ones after it are not
    want = ({}, {}, {})
    _one_by_one(spans[:5], 1, want)
    got = ({}, {}, {})
    with pytest.raises(RuntimeError, match="no words"):
        splitter.UpdateWordDictsOfSpans(spans[:5] + [_Counted("x", fail=True)] + spans[5:], 1, *got)
    assert _state(got) == _state(want)
    with pytest.raises(AttributeError):
        splitter.UpdateWordDictsOfSpans([object()], 1, {}, {}, {})
    with pytest.raises(OverflowError):
        splitter.UpdateWordDictsOfSpans(spans, sys.maxsize, {}, {}, {})
