"""tervan.treeprobe's dispatch walker and type-hint walker: the dictionary
dispatch and its limits, annotations, type comments of assignments, for and
with headers, parameters and function signatures, and their syntax errors."""
import io
import pickle

import pytest

import syntaxshed.stmtspan as splitter
import tervan.stmtspan  # noqa: F401  (registers the span factory)
import tervan.treeprobe as tp
import tervan.utils as utils
from conftest import run_python


def spans(src):
    return splitter.CreateStmtSpanParser().GetStmtSpanList(io.BytesIO(src.encode()).readline, 0)


def span(src):
    return spans(src)[0]


@pytest.fixture(scope="module")
def an():
    return tp.CPGenAnalyzerImpl((3, 11, 4))


@pytest.fixture
def hw():
    return tp.CTypeHintWalker((3, 11), "Python-Grammar-3.8", tp.CNodeWalker((3, 11)))


def analyze(an, src, first_in_def=False):
    """Analyzes every span of `src`; the first span after a def line gets
    first_in_def. Returns [(span, error)]."""
    out = []
    prev_def = False
    for s in spans(src):
        first = first_in_def or prev_def
        out.append((s, an.AnalyzeSingleLogical(s, False, first)))
        prev_def = bool(s.fToks) and s.fToks[0] in ("def", "async")
    return out


def hints(entries):
    """Only the ':y' entries of a list of (name, info)."""
    return [e for e in entries or () if e[1].startswith(b":y")]


# ---------------------------------------------------------------------------
# The dispatch walker


def tree(an, src):
    return an.ParseToNode(span(src), False)


def test_dispatch_walker_construction():
    with pytest.raises(TypeError, match="^Expected dict, got list$"):
        tp.CDispatchWalker([])
    for args in ((), ({}, {})):
        with pytest.raises(TypeError):
            tp.CDispatchWalker(*args)
    tp.CDispatchWalker(None)
    tp.CDispatchWalker(dispatch_dict={})


def test_dispatch_by_exact_class(an):
    seen = []

    def collect(walker, node):
        seen.append(node.fText)

    node, logical = tree(an, "x = f(y)\n"), span("x = f(y)\n")
    d = {tp.CNameLiteral: collect}
    w = tp.CDispatchWalker(d)
    w.Walk(node, logical, False)
    assert seen == ["x", "f", "y"]
    seen.clear()
    d[tp.CAtomExpr] = False  # entries added later take effect
    w.Walk(node, logical, False)
    assert seen == ["x"]
    # A subclass of a class with an entry has no entry of its own.
    leaf = mk(None, "z", type("Sub", (tp.CNameLiteral,), {}))
    seen.clear()
    w.Walk(leaf, logical, False)
    assert seen == []


def test_dispatch_follows_every_change_of_the_dictionary(an):
    node, logical = tree(an, "x = f(y)\n"), span("x = f(y)\n")
    seen = []
    d = {tp.CNameLiteral: lambda w, n: seen.append(n.fText)}
    w = tp.CDispatchWalker(d)
    w.Walk(node, logical, False)
    d[tp.CNameLiteral] = lambda w, n: seen.append(n.fText.upper())  # replaced
    w.Walk(node, logical, False)
    del d[tp.CNameLiteral]
    w.Walk(node, logical, False)
    assert seen == ["x", "f", "y", "X", "F", "Y"]

    def drop_names(walker, n):  # a visit changes the dictionary under way
        seen.append(n.fText)
        d[tp.CNameLiteral] = False

    seen.clear()
    d[tp.CNameLiteral] = drop_names
    w.Walk(node, logical, False)
    assert seen == ["x"]
    # Another dictionary of the same content, given to another walker.
    seen.clear()
    tp.CDispatchWalker({tp.CNameLiteral: lambda w, n: seen.append(n.fText)}).Walk(node, logical, False)
    assert seen == ["x", "f", "y"]


@pytest.mark.parametrize("extra", [
    {}, {"not a class": print}, {type("K%d" % i, (), {}): None for i in range(10)},
], ids=["plain", "other-key", "many-keys"])
def test_dispatch_entries_of_any_dictionary(an, extra):
    node, logical = tree(an, "x = f(y)\n"), span("x = f(y)\n")
    seen = []
    d = dict(extra)
    w = tp.CDispatchWalker(d)
    w.Walk(node, logical, False)
    d[tp.CNameLiteral] = lambda w, n: seen.append(n.fText)
    w.Walk(node, logical, False)
    d[tp.CAtomExpr] = False
    w.Walk(node, logical, False)
    assert seen == ["x", "f", "y", "x"]


def test_dispatch_callable_result_decides_the_children(an):
    node = tree(an, "x = f(y)\n")
    names = []
    for result, expected in ((True, ["x", "f", "y"]), (None, []), (False, []), (1, ["x", "f", "y"])):
        names.clear()
        d = {tp.CExprStmt: lambda w, n, r=result: r, tp.CNameLiteral: lambda w, n: names.append(n.fText)}
        tp.CDispatchWalker(d).Walk(node, span("x = f(y)\n"), False)
        assert names == expected, result


def mk(children=None, text=None, cls=tp.CNode):
    return tp._RestoreCNode(cls, (children, text, None, None, None))


def chain(depth):
    """A tree of `depth` nested nodes (the root counts 1)."""
    root = mk()
    for _ in range(depth - 1):
        root = mk([root])
    return root


def wide(count):
    return mk([mk() for _ in range(count - 1)])


@pytest.mark.parametrize("root, message", [
    (chain(40), None), (chain(41), "Maximum recurse count in _VisitNode exceeded"),
    (wide(10000), None), (wide(10001), "Maximum number of calls to _VisitNode exceeded"),
])
def test_dispatch_limits(capsys, root, message):
    count = []
    w = tp.CDispatchWalker({tp.CNode: lambda w, n: count.append(1) or True})
    assert w.Walk(root, span("x\n"), False) is None
    out = capsys.readouterr().out
    if message is None:
        assert out == "" and len(count) in (40, 10000)
    else:
        assert out == "RuntimeError(%r)\n" % message
    # Idle again: a further walk works.
    assert w.Walk(chain(2), span("x\n"), False) is None


Skip = type("Skip", (tp.CNode,), {})


@pytest.mark.parametrize("filler, last_seen, message", [
    # Visits of subtrees without a callable count toward the limits too.
    (9997, True, None), (9998, False, "Maximum number of calls to _VisitNode exceeded"),
    # A False entry's children are neither walked nor counted.
    ("skip", True, None),
    (chain(39), True, None), (chain(40), False, "Maximum recurse count in _VisitNode exceeded"),
])
def test_dispatch_limits_without_callables(capsys, filler, last_seen, message):
    if filler == "skip":
        first = mk([mk([mk() for _ in range(20000)], cls=Skip)])
    elif isinstance(filler, int):
        first = mk([mk() for _ in range(filler)])
    else:
        first = filler
    seen = []
    root = mk([first, mk(None, "z", tp.CNameLiteral)])
    w = tp.CDispatchWalker({tp.CNameLiteral: lambda w, n: seen.append(n.fText), Skip: False})
    assert w.Walk(root, span("x\n"), False) is None
    assert seen == (["z"] if last_seen else [])
    out = capsys.readouterr().out
    assert out == ("" if message is None else "RuntimeError(%r)\n" % message)


def test_dispatch_errors_reset_the_walker(an):
    node, logical = tree(an, "x = y\n"), span("x = y\n")

    def boom(walker, n):
        raise ValueError("boom")

    w = tp.CDispatchWalker({tp.CNameLiteral: boom})
    with pytest.raises(ValueError, match="boom"):
        w.Walk(node, logical, False)
    w = tp.CDispatchWalker(None)
    with pytest.raises(AttributeError):
        w.Walk(node, logical, False)

    def nested(walker, n):
        walker.Walk(n, logical, False)

    w = tp.CDispatchWalker({tp.CNameLiteral: nested})
    with pytest.raises(ValueError, match="^Only one logical may be walked at a time$"):
        w.Walk(node, logical, False)
    # Reset after every failure: the walker works again.
    seen = []
    w = tp.CDispatchWalker({tp.CNameLiteral: lambda wk, n: seen.append(n.fText)})
    w.Walk(node, logical, False)
    assert seen == ["x", "y"]
    with pytest.raises(TypeError, match="incorrect type"):
        w.Walk(5, logical, False)


_REPLACED_DICT = """
import io
import syntaxshed.stmtspan as splitter
import tervan.stmtspan
import tervan.treeprobe as tp
src = "x = y + z * w\\n"
span = splitter.CreateStmtSpanParser().GetStmtSpanList(io.BytesIO(src.encode()).readline, 0)[0]
node = tp.CPGenAnalyzerImpl((3, 11, 4)).ParseToNode(span, False)
kinds = set()
def collect(n):
    kinds.add(type(n))
    for c in n.fChildren or ():
        if c is not None:
            collect(c)
collect(node)
w = None
class Clash(object):
    # Hashes as a node class, so that looking the class up compares with it.
    def __init__(self, h):
        self.h = h
    def __hash__(self):
        return self.h
    def __eq__(self, other):
        w.__init__({tp.CNameLiteral: None})  # the walker's dictionary is dropped
        return False
d = {Clash(hash(k)): None for k in kinds}
d.update((i, None) for i in range(10))
w = tp.CDispatchWalker(d)
del d
print(w.Walk(node, span, False))
"""


def test_dispatch_dict_replaced_by_a_key_while_walking():
    # A key whose __eq__ replaces the walker's dictionary while a node class is
    # looked up in it: the old build read the dropped dictionary (a crash of
    # the interpreter on the plain build).
    r = run_python(_REPLACED_DICT)
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout == "None\n"


def test_dispatch_walker_subclass_and_pickle(an):
    class Counting(tp.CDispatchWalker):
        def __init__(self):
            super().__init__({})
            self.calls = 0

        def Walk(self, node, logical, first_in_def):
            self.calls += 1
            return super().Walk(node, logical, first_in_def)

    c = Counting()
    c.Walk(tree(an, "x\n"), span("x\n"), True)
    assert c.calls == 1
    w = tp.CDispatchWalker({tp.CNameLiteral: False})
    w2 = pickle.loads(pickle.dumps(w))
    assert type(w2) is tp.CDispatchWalker
    w2.Walk(tree(an, "x\n"), span("x\n"), False)


# ---------------------------------------------------------------------------
# The type-hint walker: construction and the hint helpers


def test_hint_walker_construction():
    nw = tp.CNodeWalker((3, 11))
    assert tp.CTypeHintWalker((3, 11), "Python-Grammar-3.8", None)._fGeneralNodeWalker is None
    assert tp.CTypeHintWalker(version_triple=(3, 11), grammar_file="Python-Grammar-3.8",
                              general_node_walker=nw)._fGeneralNodeWalker is nw
    with pytest.raises(TypeError):
        tp.CTypeHintWalker((3, 11), "Python-Grammar-3.8", 5)
    with pytest.raises(TypeError):
        tp.CTypeHintWalker((3, 11), "Python-Grammar-3.8")
    with pytest.raises(AttributeError):
        tp.CTypeHintWalker((3, 11), "Python-Grammar-3.8", nw)._fGeneralNodeWalker = None
    assert isinstance(tp.CTypeHintWalker((3, 11), "Python-Grammar-3.8", nw), tp.CDispatchWalker)
    with pytest.raises(TypeError):
        type("Sub", (tp.CTypeHintWalker,), {})


def test_hint_handlers(an):
    """The dispatch entries are callables of four internal classes: they take
    (walker, node) and check both."""
    handlers = [tp._HintWalkerHandler(i) for i in range(4)]
    assert len({type(h) for h in handlers}) == 4
    assert all(not hasattr(tp, type(h).__name__) for h in handlers)
    assert pickle.loads(pickle.dumps(handlers[1])) is handlers[1]
    hw = tp.CTypeHintWalker((3, 11), "Python-Grammar-3.8", tp.CNodeWalker((3, 11)))
    expr_stmt = an.ParseToNode(span("x: int = 1\n"), False)
    with pytest.raises(TypeError, match="Cannot convert"):
        handlers[0](hw, expr_stmt)  # the def handler given an expression statement
    with pytest.raises(TypeError, match="Cannot convert"):
        handlers[1](tp.CDispatchWalker({}), expr_stmt)
    with pytest.raises(TypeError):
        handlers[1](hw)
    with pytest.raises(AttributeError):  # outside a walk there is no span to record on
        handlers[1](hw, expr_stmt)


def test_logicals_from_text():
    (s,) = utils.GetLogicalsFromText(" " * 8 + "é, List[int]")
    assert s.fToks == ("é", ",", "List", "[", "int", "]")
    assert [p[1] for p in s.fPositions] == [8, 10, 12, 16, 17, 20]
    assert utils.GetLogicalsFromText("") == []


@pytest.mark.parametrize("comment, hint", [
    ("# type: int", " " * 8 + "int"),
    ("#type:int", " " * 6 + "int"),
    ("# type: List[int]  # why", " " * 8 + "List[int]"),
    ("# type:", ""),
    ("## type: int", " " * 9 + "int"),
    ("# note # type: int", " " * 15 + "int"),
    ("# type: ignore", None),
    ("#type:ignore", None),
    ("# type:   ignore  # lint", None),
    ("# type: ignore[misc]", None),
    ("# type: ignore[misc, override]  # x", None),
    ("# type: ignored", " " * 8 + "ignored"),
    ("# see type: int", None),
    ("# Type: int", None),
    ("# plain", None),
])
def test_hint_from_comment(hw, comment, hint):
    assert hw._GetHintFromComment(comment) == hint
    assert hw._GetHintFromComment(comment=comment) == hint


def test_hint_from_comment_errors(hw):
    for bad in (b"# type: int", None, 5):
        with pytest.raises(TypeError):
            hw._GetHintFromComment(bad)


@pytest.mark.parametrize("hint, texts, offsets", [
    # the star of a star parameter's type goes before the name, as in a header
    (" " * 8 + "(List[int], **str) -> None",
     "def function ( a : List [ int ] , ** a : str ) -> None :",
     [-13, -9, 8, 9, 9, 9, 13, 14, 17, 18, 20, 20, 20, 22, 25, 27, 30, 34]),
    (" " * 8 + "(int, str) -> bool",
     "def function ( a : int , a : str ) -> bool :",
     [-13, -9, 8, 9, 9, 9, 12, 14, 14, 14, 17, 19, 22, 26]),
    (" " * 8 + "(...) -> bool", "def function ( ) -> bool :", [-13, -9, 8, 12, 14, 17, 21]),
    (" " * 8 + "(int, ...) -> bool", "def function ( a : int , a : ... ) -> bool :",
     [-13, -9, 8, 9, 9, 9, 12, 14, 14, 14, 17, 19, 22, 26]),
    (" " * 8 + "(Dict[str, ...]) -> None", "def function ( a : Dict [ str , ... ] ) -> None :",
     [-13, -9, 8, 9, 9, 9, 13, 14, 17, 19, 22, 23, 25, 28, 32]),
    (" " * 8 + "(*int) -> None", "def function ( * a : int ) -> None :",
     [-13, -9, 8, 9, 9, 9, 10, 13, 15, 18, 22]),
    (" " * 8 + "(int, *Tuple[int, ...]) -> None", "def function ( a : int , * a : Tuple [ int , ... ] ) -> None :",
     [-13, -9, 8, 9, 9, 9, 12, 14, 14, 14, 15, 20, 21, 24, 26, 29, 30, 32, 35, 39]),
    (" " * 8 + "() -> None", "def function ( ) -> None :", [-13, -9, 8, 9, 11, 14, 18]),
    ("  (é) -> None", "def function ( a : é ) -> None :", [-13, -9, 2, 3, 3, 3, 5, 7, 10, 14]),
    ("int", "def function int :", [-13, -9, 0, 3]),
])
def test_rewrite_funcdef_comment_hint(hw, hint, texts, offsets):
    assert hw._RewriteFuncdefCommentHint(hint) == (texts.split(), offsets)


# ---------------------------------------------------------------------------
# Annotations and type comments through the analyzer


@pytest.mark.parametrize("src, type_equivs, arg_type_equivs", [
    ("x: int = 5\n", [(b"x", b":yint")], []),
    ("x: int\n", [(b"x", b":yint")], []),
    ("x: 'Foo' = None\n", [(b"x", b":yFoo")], []),
    ("self.items: List[str] = []\n", [(b"self.items", b":yList[str]")], []),
    ("d[0]: int = 1\n", [], []),
    ("def f(a: List[int]) -> bool:\n", [], [(b"a", b":yList[int]"), (b"return", b":ybool")]),
    ("def f(a: int, *, b: str = None, **kw: Any) -> None:\n", [],
     [(b"a", b":yint"), (b"b", b":ystr"), (b"kw", b":yAny"), (b"return", b":yNone")]),
    ("def f(a):\n", [], []),
    ("async def f(x: 'Optional[int]') -> 'int | None':\n", [],
     [(b"x", b":yOptional[int]"), (b"return", b":yint | None")]),
    ("@dec\ndef f(a: int):\n", [], [(b"a", b":yint")]),
    ("class C:\n    x: int = 0\n", [(b"x", b":yint")], []),
    # strings inside a hint are forward references written as hints
    ("x: Union[str, 'os.PathLike[str]']\n", [(b"x", b":yUnion[str,'os.PathLike[str]']")], []),
    ("def f(a: Optional['List[int]'], b: Dict[str, \"int | None\"]):\n", [],
     [(b"a", b":yOptional['List[int]']"), (b"b", b':yDict[str,"int | None"]')]),
    ("a, b = 1, 2  # type: int, str\n", [(b"a", b":yint"), (b"b", b":ystr")], []),
    ("a, b = f()  # type: Tuple[int, str]\n", [], []),
    ("(a, b), c = g()  # type: (int, str), bytes\n",
     [(b"a", b":yint"), (b"b", b":ystr"), (b"c", b":ybytes")], []),
    ("a, b, c = g()  # type: int, str\n", [(b"a", b":yint"), (b"b", b":ystr")], []),
    ("a = b = f()  # type: int\n", [(b"a", b":yint")], []),
    ("x = []  # type: List[int]  # note\n", [(b"x", b":yList[int]")], []),
    ("x = f(a,\n      b)  # type: int\n", [(b"x", b":yint")], []),
    ("x = f(a,  # type: str\n      b)\n", [], []),
    # the comment on the last row of a string literal spanning rows 1 to 3
    ("x = \\\n\"\"\"a\nb\nc\"\"\"  # type: str\n", [(b"x", b":ystr")], []),
    ("x = 1  # type: ignore\n", [], []),
    ("x = 1  # type: ignore[misc]\n", [], []),
    ("x = 1  # a note\n", [], []),
    ("x += 1  # type: int\n", [], []),
    ("for x in items:  # type: int\n", [(b"x", b":yint")], []),
    ("for i, s in pairs:  # type: int, str\n", [(b"i", b":yint"), (b"s", b":ystr")], []),
    ("with open(p) as f:  # type: IO[str]\n", [(b"f", b":yIO[str]")], []),
    ("with a() as x, b() as y:  # type: int, str\n", [(b"x", b":yint,str"), (b"y", b":yint,str")], []),
    ("with a():  # type: int\n", [], []),
    ("x = 's'  # type: é\n", [(b"x", ":yé".encode())], []),
])
def test_hints_recorded(an, src, type_equivs, arg_type_equivs):
    (s, err), = [r for r in analyze(an, src) if r[0].fToks[0] not in ("@", "class")]
    assert err is None
    assert hints(s.fTypeEquivs) == type_equivs
    assert hints(s.fArgTypeEquivs) == arg_type_equivs


@pytest.mark.parametrize("src,type_equivs,arg_type_equivs", [
    ("x: ...\n", [(b"x", b":y...")], []),
    ("x: ... = ...\n", [(b"x", b":n"), (b"x", b":y...")], []),
    ("def f(a: ..., b: int) -> ...:\n", [(b"f", b":n"), (b"int", b":g")],
     [(b"a", b":n"), (b"b", b":n"), (b"a", b":y..."), (b"b", b":yint"), (b"return", b":y...")]),
    ("x, y = ..., ...\n", [(b"x", b":n"), (b"y", b":n")], []),
    ("z = 1  # type: ...\n", [(b"z", b":n"), (b"z", b":tint|0|: 1"), (b"z", b":y...")], []),
    ("def h(a,  # type: ...\n      b): pass\n", [(b"h", b":n")], [(b"a", b":n"), (b"b", b":n"), (b"a", b":y...")]),
    # as before: an ellipsis inside brackets, or as the whole value
    ("x: (...)\n", [(b"x", b":y...")], []),
    ("x = ...\n", [(b"x", b":n")], []),
])
def test_a_bare_ellipsis_is_an_expression(an, capsys, src, type_equivs, arg_type_equivs):
    """An ellipsis standing alone (a hint, a tuple element) is an expression
    like any other atom: the line is analysed, nothing is reported."""
    (s, err), = analyze(an, src)
    assert err is None
    assert list(s.fTypeEquivs or ()) == type_equivs
    assert list(s.fArgTypeEquivs or ()) == arg_type_equivs
    assert capsys.readouterr().out == ""
    node = an.ParseToNode(span("x = ...\n"), False)
    assert isinstance(node.fChildren[-1], tp.CExpression)


def test_hint_walk_reads_the_parameters_of_the_tree_it_is_given(an):
    """The parameters a node walk read serve the hint walk only within the
    analysis of one line: walks called apart read the tree as it is then."""
    nw = tp.CNodeWalker((3, 11))
    hw = tp.CTypeHintWalker((3, 11), "Python-Grammar-3.8", nw)
    src = "def f(a: int, b: str):\n"
    s, t = span(src), tree(an, src)
    assert nw.Walk(t, s) is None
    del t.GetParameters().fChildren[1].fChildren[1:]   # leaves "a: int"
    assert hw.Walk(t, s, False) is None
    assert hints(s.fArgTypeEquivs) == [(b"a", b":yint")]


@pytest.mark.parametrize("src, column", [
    ("x = f()  # type: int int\n", 9 + 12),
    ("x = 1  # type: List[int\n", 7 + 16),        # fails past the hint's last token: its end
    ("for x in y:  # type: int)\n", 13 + 11),
    ("def f():  # type: int\n", 10 + 8),
    ("def f():  # type: (List[int) -> None\n", 10 + 17),
    ("def f(a,  # type: int int\n      ):\n", 10 + 12),
])
def test_hint_syntax_errors(an, src, column):
    s = spans(src)[0]
    err = an.AnalyzeSingleLogical(s, False)
    assert type(err) is SyntaxError and err.msg == "invalid syntax"
    assert err.offset == column + 1 and err.lineno == 1


def test_hint_syntax_error_leaves_the_walker_idle(hw):
    an = tp.CPGenAnalyzerImpl((3, 11, 4))
    s = span("x = f()  # type: int int\n")
    node = an.ParseToNode(s, False)
    w = an._fTypeHintWalker
    with pytest.raises(SyntaxError):
        w.Walk(node, s, False)
    ok = span("x = 1  # type: int\n")
    w.Walk(an.ParseToNode(ok, False), ok, False)
    assert hints(ok.fTypeEquivs) == [(b"x", b":yint")]


SIGNATURE = "(int, str) -> bool"


@pytest.mark.parametrize("src, on_def, on_body", [
    # signature comment at the end of the def header: argument infos on the def's span
    ("def f(a, b):  # type: %s\n    pass\n" % SIGNATURE, "a b", None),
    ("def m(self, x):  # type: (int) -> None\n    pass\n", None, None),
    ("def f():  # type: (...) -> bool\n    pass\n", None, None),
    # alone on the first row of the body: type infos on the comment's span, placeholders
    ("def f(a, b):\n    # type: %s\n    pass\n" % SIGNATURE, None, "body"),
])
def test_function_type_comments(an, src, on_def, on_body):
    results = analyze(an, src)
    assert all(err is None for _, err in results)
    d = results[0][0]
    if on_def == "a b":
        names = [e[0] for e in d.fArgTypeEquivs if e[1] == b":n"]
        expect_names = names + [b":a%d" % i for i in range(len(names), 2)]
        assert hints(d.fArgTypeEquivs) == [(expect_names[0], b":yint"), (expect_names[1], b":ystr"),
                                           (b"return", b":ybool")]
    if on_body:
        body = results[1][0]
        assert hints(body.fTypeEquivs) == [(b":a0", b":yint"), (b":a1", b":ystr"), (b"return", b":ybool")]
        assert hints(d.fArgTypeEquivs) == []


@pytest.mark.parametrize("header, expected", [
    # A method's comment leaves out self (or cls): its types start at the
    # parameter after it.
    ("def m(self, x, y=None):  # type: (int, str) -> bool", [(b"x", b":yint"), (b"y", b":ystr")]),
    ("def m(cls, *args, **kw):  # type: (*int, **str) -> bool", [(b"args", b":yint"), (b"kw", b":ystr")]),
    # A comment that types every parameter, a static method's or one that
    # gives self its type, is read from the first.
    ("def s(x, y=None):  # type: (int, str) -> bool", [(b"x", b":yint"), (b"y", b":ystr")]),
    ("def m(self, x):  # type: (C, int) -> bool", [(b"self", b":yC"), (b"x", b":yint")]),
    # The type of a star parameter is that of each of its items, as its
    # annotation would give it.
    ("def f(a, *args, **kw):  # type: (int, *int, **str) -> bool",
     [(b"a", b":yint"), (b"args", b":yint"), (b"kw", b":ystr")]),
    ("def f(*args):  # type: (*Tuple[int, str]) -> bool", [(b"args", b":yTuple[int,str]")]),
    # More types than parameters: the rest under their positions.
    ("def f(a):  # type: (int, str) -> bool", [(b"a", b":yint"), (b":a1", b":ystr")]),
    ("def m(self):  # type: () -> bool", []),
])
def test_signature_comment_on_the_def_line_types_the_parameters(an, header, expected):
    (d, err), = analyze(an, header + "\n")
    assert err is None
    params = {e[0] for e in d.fArgTypeEquivs if e[1] == b":n"}
    assert params >= {e[0] for e in expected if not e[0].startswith(b":")}
    assert hints(d.fArgTypeEquivs) == expected + [(b"return", b":ybool")]


def test_signature_comment_only_on_first_body_line(an):
    for first in (False, True):
        s = span("# type: (int) -> None\n")
        an.AnalyzeSingleLogical(s, False, first)
        assert hints(s.fTypeEquivs) == ([(b":a0", b":yint"), (b"return", b":yNone")] if first else [])
    s = span("# not a type: (int) -> None\n")
    an.AnalyzeSingleLogical(s, False, True)
    assert s.fTypeEquivs is None


def test_signature_comment_outside_a_walk(hw):
    c = span("# type: (int, str, bytes) -> None\n")
    hw.Walk(None, c, False)
    assert c.fTypeEquivs is None
    hint = hw._GetHintFromComment(c.fToks[0])
    with pytest.raises(AttributeError):  # no span being walked
        hw._ProcessFuncdefComment(hint, 0, None, False)
    with pytest.raises(TypeError, match="incorrect type"):
        hw._ProcessFuncdefComment(hint, 0, 5, False)


def test_per_parameter_comments(an):
    src = "def f(a,  # type: int\n      b=1,  # type: str\n      c  # type: bytes\n      ):  # type: float\n"
    s, err = analyze(an, src)[0]
    assert type(err) is SyntaxError  # the comment after '):' is a signature comment: 'def function float :'
    src = "def f(a,  # type: int\n      b=1,  # type: str\n      c  # type: bytes\n      ):\n"
    s, err = analyze(an, src)[0]
    assert err is None
    assert hints(s.fArgTypeEquivs) == [(b"a", b":yint"), (b"b", b":ystr"), (b"c", b":ybytes")]
    s, err = analyze(an, "def f(a: int,  # type: str\n      ):\n")[0]
    assert hints(s.fArgTypeEquivs) == [(b"a", b":yint")]


def test_parameters_of_nested_groups(capsys):
    # The 2.x grammar's parenthesized parameters: every name of a group, at
    # any depth, is a parameter of the def, and a type comment after one of
    # them types it as it would a plain parameter.
    an2 = tp.CPGenAnalyzerImpl((2, 7, 18), tp.kPy2DefaultGrammar, None, False)
    src = "def f(a, (b,  # type: int\n         (c, d))=(1, (2, 3)), *e):\n"
    s, err = analyze(an2, src)[0]
    assert err is None and capsys.readouterr().err == ""
    names = [n for n, i in s.fArgTypeEquivs if i == b":n"]
    assert names == [b"a", b"b", b"c", b"d", b"e"]
    assert hints(s.fArgTypeEquivs) == [(b"b", b":yint")]
    s, err = analyze(an2, "lambda_ = lambda (p, q), r: p\n")[0]
    assert err is None and capsys.readouterr().err == ""


def test_hint_walker_python_forms(hw, an):
    assert hw._GetHintFromComment("# type: x") == " " * 8 + "x"
    with pytest.raises(AttributeError):
        hw._AddSymInfo("x", b":yint", False)
    with pytest.raises(TypeError, match="incorrect type"):
        hw._ProcessNameAndHintNodes(tp.CNode(), None, False)
    with pytest.raises(TypeError):
        hw._ParseHint(b"int", 0, False)
    node = hw._ParseHint(" " * 4 + "List[int]", 0, False)
    assert isinstance(node, tp.CExpression)
    tp.FinishedWithNode(node)
    assert hw._ParseHint("a\nb", 0, False) is None
    with pytest.raises(AttributeError):  # no span being walked
        hw._RaiseHintSyntaxError(0, 3)
    with pytest.raises(TypeError, match="incorrect type"):
        hw._ProcessArgSpecificComment(None)


def test_hint_names_are_walked_by_the_node_walker(an):
    """The names a hint uses are recorded on the span by the node walker."""
    s, err = analyze(an, "x = f()  # type: Dict[str, Foo]\n")[0]
    assert err is None
    assert hints(s.fTypeEquivs) == [(b"x", b":yDict[str,Foo]")]


def test_hint_walk_of_a_line_without_colon_or_type_comment(an):
    """Such a line has nothing for the hint walker's own handlers, yet its
    tree is walked in full when the tree is not the parser's tree of that
    span, or when the walker's dictionary holds other entries."""
    hw = tp.CTypeHintWalker((3, 11), "Python-Grammar-3.8", tp.CNodeWalker((3, 11)))
    s = span("x = 1\n")
    assert hw.Walk(tree(an, "x: int = 1\n"), s, False) is None
    assert hints(s.fTypeEquivs) == [(b"x", b":yint")]
    own = tp.CPGenAnalyzerImpl((3, 11, 4))
    dispatch = own._fTypeHintWalker.__reduce__()[1][1][1]
    seen = []
    dispatch[tp.CNameLiteral] = lambda w, n: seen.append(n.fText)
    assert own.AnalyzeSingleLogical(span("f(y)\n"), False, False) is None
    assert seen == ["f", "y"]
    dispatch[tp.CFuncdefStmt] = lambda w, n: seen.append("def")
    assert own.AnalyzeSingleLogical(span("def f(a):\n"), False, False) is None
    assert seen == ["f", "y", "def"]


@pytest.mark.parametrize("src, annotated", [
    ("def f():\n", False),
    ("def f(a, b=1, *args, **kw):\n", False),
    ("def f(a, /, b, *, c=None):\n", False),
    ("async def f(a=lambda x: x):\n", False),
    ("def f(a=(1, [2, {3: 4}]), b=g(h(i)), c=x[1:2]):\n", False),
    ("def f(a,\n      b):  # a note\n", False),
    ("@dec(a=lambda x: x)\ndef f(self):  # a note\n", False),
    ("def f(a=lambda x: x, b: 'int' = 2):\n", True),
    ("def f(*args: int, **kw: str):\n", True),
    ("def f(a, *, b: int):\n", True),
    ("def f(a: int, /, b):\n", True),
    ("async def f() -> None:\n", True),
    ("def f(a=lambda: 1) -> 'int':\n", True),
    ("def f(a,\n      b: int):  # a note\n", True),
    ("@dec\ndef f(a, b: int = (1)):\n", True),
])
def test_def_line_hints_are_those_of_a_full_walk(an, capsys, src, annotated):
    """The analyzer may skip the hint walk of a def line it proves has
    nothing to record: its hints match a full walk of the same tree by a
    walker of its own, and an annotated def is never skipped."""
    full = tp.CTypeHintWalker((3, 11), "Python-Grammar-3.8", tp.CNodeWalker((3, 11)))
    found = []
    for (s, err), fresh in zip(analyze(an, src), spans(src)):
        assert err is None
        assert full.Walk(an.ParseToNode(fresh, False), fresh, False) is None
        for field in ("fTypeEquivs", "fArgTypeEquivs"):
            assert hints(getattr(s, field)) == hints(getattr(fresh, field))
            found += hints(getattr(fresh, field))
    assert bool(found) == annotated
    assert capsys.readouterr() == ("", "")


@pytest.mark.parametrize("src, expected", [
    ("if x: y: int = 1\n", [(b"y", b":yint")]),   # a body after the header's ':'
    ("else: d: int = 3\n", [(b"d", b":yint")]),
    ("class C: e: int = 4\n", [(b"e", b":yint")]),
    ("x = f(a=lambda: 1)\n", []),
    ("if a:  # note\n", []),
])
def test_hints_of_lines_with_a_colon(an, src, expected):
    (s, err), = analyze(an, src)
    assert err is None and hints(s.fTypeEquivs) == expected


def test_hint_walk_limits_of_a_long_plain_line(an, capsys):
    """A line without ':' too deep for the walk still gets the walk's report."""
    (s, err), = analyze(an, "if " + "not " * 45 + "x:\n")
    assert err is None
    report = "RuntimeError('Maximum recurse count in _VisitNode exceeded')\n"
    assert capsys.readouterr().out.endswith("\n" + report)


def test_hint_walk_after_a_dictionary_key_fails_to_compare(capfd):
    """A key of the walker's dictionary that raises when compared makes the
    analyzer walk the tree in full; the walk of a line that never looks
    that key up neither fails nor reports anything."""
    class CBadKey(object):
        def __hash__(self):
            return hash(tp.CNameLiteral)

        def __eq__(self, other):
            raise RuntimeError("no comparing")

    own = tp.CPGenAnalyzerImpl((3, 11, 4))
    dispatch = own._fTypeHintWalker.__reduce__()[1][1][1]
    del dispatch[tp.CNameLiteral]
    dispatch[CBadKey()] = False
    assert own.AnalyzeSingleLogical(span("1\n"), False, False) is None
    assert capfd.readouterr() == ("", "")


def test_hint_walker_without_node_walker(an):
    w = tp.CTypeHintWalker((3, 11), "Python-Grammar-3.8", None)
    s = span("x = 1  # type: int\n")
    with pytest.raises(AttributeError):
        w.Walk(an.ParseToNode(s, False), s, False)
    s = span("x: int = 1\n")  # annotations need no node walker
    w.Walk(an.ParseToNode(s, False), s, False)
    assert s.fTypeEquivs == [(b"x", b":yint")]
