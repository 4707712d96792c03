"""The node walker CNodeWalker: what it records on a statement span for the
tree of one logical line."""
import pickle

import pytest

import tervan.stmtspan as ss
import tervan.treeprobe as tp
from scan_host_code import kScanHostPrelude
from tp_trees import Trees


@pytest.fixture(scope="module")
def t():
    return Trees()


@pytest.fixture
def w():
    return tp.CNodeWalker((3, 11))


def walk(t, w, source, node=None):
    """Walks `source` (or a given node of it) and returns the span's two lists."""
    span = ss.SingleLogicalForText(source)
    if node is None:
        node = t.parse(source)
    w.Walk(node, span)
    return span.fTypeEquivs, span.fArgTypeEquivs


def equivs(t, w, source, node=None):
    return walk(t, w, source, node)[0]


def decorator_node(t, line):
    return t.parse(line + "\ndef function(): pass").GetChild(0)


# ---------------------------------------------------------------------------
# Construction, options, Walk


def test_construction_and_options():
    assert tp.CNodeWalker((2, 7, 18))._fPy3 is False
    assert tp.CNodeWalker((3, 0))._fPy3 is True and tp.CNodeWalker(version_triple=(3, 11, 4))._fPy3 is True
    with pytest.raises(TypeError):
        tp.CNodeWalker()
    with pytest.raises(TypeError):
        tp.CNodeWalker((3, 11), 1)
    with pytest.raises(TypeError):
        type("X", (tp.CNodeWalker,), {})
    w = tp.CNodeWalker((3, 11))
    conv = w._fToText
    assert type(conv) is tp.CNodeToTextConverterImpl and conv._fIncludeArgText is True
    with pytest.raises(AttributeError):
        w._fToText = None
    w._fIncludeExprText = None
    assert w._fIncludeExprText is False and w._fToText is conv
    w._fMaxOperatorExpressionLength = 7
    assert w._fMaxOperatorExpressionLength == 7
    with pytest.raises(TypeError):
        w._fMaxOperatorExpressionLength = "7"
    with pytest.raises(AttributeError):
        del w._fPy3
    assert not hasattr(w, "_fMaxVisits")
    copy = pickle.loads(pickle.dumps(w))
    assert copy._fMaxOperatorExpressionLength == 7 and copy._fIncludeExprText is False


def test_walk_of_nothing_and_argument_checks(t, w):
    span = ss.SingleLogicalForText("x = 1")
    assert w.Walk(None, span) is None and span.fTypeEquivs is None
    with pytest.raises(TypeError, match="Argument 'logical' has incorrect type"):
        w.Walk(t.parse("x = 1"), "span")
    with pytest.raises(TypeError, match="Argument 'node' has incorrect type"):
        w._VisitForStmt(t.parse("x = 1"))
    with pytest.raises(AttributeError, match="AppendTypeEquiv"):
        w._AddNameDefined("x")


def busy_walker(span):
    """A walker in the middle of a walk of `span` (restored from its state)."""
    state = list(tp.CNodeWalker((3, 11)).__reduce__()[1][1])
    state[0] = span
    return tp._RestoreCNodeWalker(tp.CNodeWalker, tuple(state))


def test_nested_walk_is_refused(t):
    span = ss.SingleLogicalForText("x")
    busy = busy_walker(span)
    with pytest.raises(ValueError, match="Only one logical may be walked at a time"):
        busy.Walk(t.parse("x"), span)
    assert span.fTypeEquivs is None


def test_visit_limits(t, w, capsys):
    many = "x = [" + ", ".join(["a"] * 5000) + "]"
    assert walk(t, w, many)[0] == [(b"x", b":n"), (b"x", b":tlist|0|:")]
    out = capsys.readouterr().out
    assert out == ("RuntimeError raised in CNodeWalker.Walk: "
                   "RuntimeError('Maximum number of calls to _VisitNode exceeded')\n")
    # the walker is idle again and works
    assert equivs(t, w, "y = b") == [(b"y", b":n"), (b"y", b"b"), (b"b", b":g")]
    deep = "x = " + "(" * 38 + "a" + ")" * 38
    assert equivs(t, w, deep)[-1] == (b"a", b":g")
    capsys.readouterr()
    deeper = "x = " + "(" * 40 + "a" + ")" * 40
    walk(t, w, deeper)
    assert "Maximum recurse count in _VisitNode exceeded" in capsys.readouterr().out


def test_exact_visit_limit(t, w, capsys):
    leaves = [t.make(tp.CNode, [t.token("z%d" % i)]) for i in range(4999)]
    wide = t.make(tp.CNode, leaves + [t.token("last")])
    span = ss.SingleLogicalForText("x")
    w.Walk(wide, span)  # 1 + 4999 * 2 + 1 = 10000 visits
    assert capsys.readouterr().out == "" and span.fTypeEquivs[-1] == (b"last", b":g")
    wide.fChildren.append(t.token("more"))
    span = ss.SingleLogicalForText("x")
    w.Walk(wide, span)
    assert "Maximum number of calls" in capsys.readouterr().out and span.fTypeEquivs is None


def test_limits_count_leaves_without_a_visit_of_their_own(t, w, capsys):
    # Operator and literal leaves count as visits and as a level of depth,
    # as every other node does.
    def deep(levels, leaf):
        node = leaf
        for _ in range(levels):
            node = t.make(tp.CNode, [node])
        return node

    for leaves, ok in ((9998, True), (9999, False)):
        wide = t.make(tp.CNode, [t.token("+") for _ in range(leaves)] + [t.token("last")])
        span = ss.SingleLogicalForText("x")
        w.Walk(wide, span)  # 1 + leaves + 1 visits
        out = capsys.readouterr().out
        assert (out == "" and span.fTypeEquivs == [(b"last", b":g")]) if ok else (
            "Maximum number of calls" in out and span.fTypeEquivs is None)
    for levels, ok in ((38, True), (39, False)):
        tree = t.make(tp.CNode, [deep(levels, t.token("+")), t.token("x")])
        span = ss.SingleLogicalForText("x")
        w.Walk(tree, span)  # the leaf at depth levels + 2
        out = capsys.readouterr().out
        assert (out == "" and span.fTypeEquivs == [(b"x", b":g")]) if ok else (
            "Maximum recurse count" in out and span.fTypeEquivs is None)
    assert w.__reduce__()[1][1][5:7] == (0, 0)


def test_other_errors_reach_the_caller_and_reset(t, w):
    node = t.make(tp.CNode, [t.token("a"), "not a node"])
    span = ss.SingleLogicalForText("x")
    with pytest.raises(TypeError, match="Cannot convert str"):
        w.Walk(node, span)
    assert equivs(t, w, "b") == [(b"b", b":g")]
    with pytest.raises(ValueError, match=r"Node is not a <class 'tervan.treeprobe.CAtom'>: "):
        w._RaiseIfNotInstance(t.token("x"), tp.CAtom)
    assert w._RaiseIfNotInstance(t.parse("(x)"), tp.CExpression) is None


# ---------------------------------------------------------------------------
# Recording primitives and names found


def test_recording_primitives(w):
    span = ss.SingleLogicalForText("x")
    busy = busy_walker(span)
    busy._AddNameDefined("x")
    busy._AddArgNameDefined("\u00e9")
    busy._AddTypeEquiv("y", b"raw")
    busy._AddArgInfoBytes(b"z", ":tint|0|:")
    assert span.fTypeEquivs == [(b"x", b":n"), (b"y", b"raw")]
    assert span.fArgTypeEquivs == [("\u00e9".encode(), b":n"), (b"z", b":tint|0|:")]
    busy._ProcessLoadName("a")
    busy._ProcessLoadName("b")
    busy._ProcessLoadName("a")
    busy._ProcessNamesFound(tp.CNode())
    assert span.fTypeEquivs[-2:] == [(b"a", b":g"), (b"b", b":g")]


@pytest.mark.parametrize("line", [
    "def f(): pass",
    "def f(self): pass",
    "def f(a: int): pass",
    "def f(a, b=1, *args, c: str = 'x', d, **kw) -> int: pass",
    "def f(a, /, b, *, c=[1, 2]): pass",
    "def f(*, a=g(h).k): pass",
    "def f(**kw): pass",
])
def test_parameters_record_what_their_record_list_records(t, line):
    params = t.parse(line).GetParameters()
    got, want = ss.SingleLogicalForText(line), ss.SingleLogicalForText(line)
    a, b = busy_walker(got), busy_walker(want)
    a._VisitParameters(params)
    b._ProcessDefiningArgList(tp.GetDefiningArgInfoList(params))
    assert (got.fTypeEquivs, got.fArgTypeEquivs) == (want.fTypeEquivs, want.fArgTypeEquivs)
    names = [[v for v in w.__reduce__()[1][1] if type(v) is dict] for w in (a, b)]
    assert names[0] == names[1] and len(names[0]) == 2
    assert got.fArgTypeEquivs or line == "def f(): pass"


def test_parameters_with_a_bad_child_fail_before_recording(t):
    arglist = t.make(tp.CDefiningArglistNode, [t.token("a"), t.token(","), "x"])
    params = t.make(tp.CParametersNode, [t.token("("), arglist, t.token(")")])
    span = ss.SingleLogicalForText("def f(a, x): pass")
    with pytest.raises(TypeError, match="Cannot convert str"):
        busy_walker(span)._VisitParameters(params)
    with pytest.raises(TypeError, match="Cannot convert str"):
        tp.GetDefiningArgInfoList(params)
    assert not span.fArgTypeEquivs


def test_names_found(t, w):
    assert equivs(t, w, "f(a, b, a)")[-3:] == [(b"f", b":g"), (b"a", b":g"), (b"b", b":g")]
    got = equivs(t, w, "x = (lambda a: a, lambda a: c)")
    assert got[-2:] == [(b"a", b":h4"), (b"a", b":h9")]
    assert [e for e in got if e[1] == b":g"] == [(b"a", b":g"), (b"c", b":g")]


def test_names_read_on_a_long_line_keep_their_first_order(t, w):
    # Far more names than a line usually reads, each read again later, some
    # equal only by their characters or of wider characters.
    names = ["long_name_one", "long_name_two"] + ["n%d" % i for i in range(70)] + ["é", "ĳ", "𝔘"]
    dotted = ["d.x", "d.x.y", "é.x"]
    for count in (3, 8, 40, len(names)):
        line = "f(" + ", ".join(dotted + names[:count] + names[count - 1::-1] + dotted + ["long_name_two.x"]) + ")"
        got = [name for name, info in equivs(t, w, line) if info == b":g"]
        first = ["f", "d", "d.x", "d.x.y", "é", "é.x"] + [n for n in names[:count] if n != "é"] + ["long_name_two.x"]
        assert got == [n.encode() for n in first]
    assert equivs(t, w, "é + x.é + é") == equivs(t, tp.CNodeWalker((3, 11)), "é + x.é + é")


def test_a_long_attribute_chain_reads_its_prefixes_up_to_a_length_limit(t, w):
    # Each prefix of a chain (or of a decorator's dotted name) is read: a chain of thousands of names cost the
    # square of its length (a line of 40 KB took 800 MB, all of it recorded).
    chain = "a" + ".b" * 5000
    for line in ("x = " + chain, chain + ".c(1)", "@" + chain, "f(%s, a.b.c)" % chain):
        got = equivs(t, w, line, decorator_node(t, line) if line[0] == "@" else None)
        read = [name for name, info in got if info == b":g" and name != b"f"]
        assert read[:3] == [b"a", b"a.b", b"a.b.b"], line[-20:]
        assert 500 < len(read) < 600 and max(len(n) for n in read) <= 1024, line[-20:]
        assert sum(len(n) + len(i) for n, i in got) < 1 << 20, line[-20:]
    # a chain after it on the line is read as always
    assert b"a.b.c" in read
    # what the chain is bound to keeps its whole text
    assert (b"x", chain.encode()) in equivs(t, w, "x = " + chain)


def peeking_tree(t, peek):
    """A line and its tree, whose `b.c` node runs `peek` when the walk asks
    for its trailers (after the names before it were read)."""

    class Peek(tp.CAtomExpr):
        def GetTrailers(self):
            peek()
            return super().GetTrailers()

    line = "x = a + b.c + d.e + a + g"
    tree = t.parse(line)
    ops = tree.fChildren[2]
    restore, (_, state) = ops.fChildren[4].__reduce__()
    ops.fChildren[4] = restore(Peek, state)
    return line, tree


def test_names_read_so_far_are_in_the_state_seen_during_the_walk(t, w):
    # Python code run while a walk reads the names (here a node method)
    # finds those read so far in the walker's state; the names read after
    # it are still recorded once each, in the order of first reading.
    seen = []
    line, tree = peeking_tree(t, lambda: seen.append(list(w.__reduce__()[1][1][3])))
    got = equivs(t, w, line, tree)
    assert seen == [[], ["a", "b", "b.c"]]  # the equivalence of x, then the visit
    assert [e for e in got if e[1] == b":g"] == [(n, b":g") for n in (b"a", b"b", b"b.c", b"d", b"d.e", b"g")]
    # The walker is idle again with empty state; a plain walk is unchanged.
    assert w.__reduce__()[1][1][3] == {} and equivs(t, w, line) == got


@pytest.mark.parametrize("action, seen_want, read_want", [
    # a new state's names are the ones recorded, with those read after it
    ("setstate", [["z"], ["z"]], [b"z", b"d", b"d.e", b"a", b"g"]),
    # __init__ forgets the names and the walk's span: the next record fails
    ("init", [[]], None),
])
def test_a_new_state_during_the_walk_holds_the_names(t, action, seen_want, read_want):
    w = tp.CNodeWalker((3, 11))
    seen = []

    def peek():
        if action == "init":
            w.__init__((3, 11))
        else:
            state = list(w.__reduce__()[1][1])
            state[3] = {"z": ""}
            w.__setstate__(tuple(state))
        seen.append(list(w.__reduce__()[1][1][3]))

    line, tree = peeking_tree(t, peek)
    span = ss.SingleLogicalForText(line)
    if read_want is None:
        with pytest.raises(AttributeError, match="AppendTypeEquiv"):
            w.Walk(tree, span)
    else:
        w.Walk(tree, span)
        assert [n for n, info in span.fTypeEquivs if info == b":g"] == read_want
    assert seen == seen_want


def test_atom_expression_of_a_subclass_is_read_through_its_methods(t):
    class FirstTrailer(tp.CAtomExpr):
        def GetTrailers(self):
            return super().GetTrailers()[:1]

    node = t.parse("a.b(c).d")
    restore, (_, state) = node.__reduce__()
    sub = restore(FirstTrailer, state)
    w = tp.CNodeWalker((3, 11))
    assert equivs(t, w, "a.b(c).d", sub) == [(b"a", b":g"), (b"a.b", b":g")]
    assert w._TypeEquivForNode(sub) == b"a.b"
    conv = tp.CNodeToTextConverterImpl()
    assert (conv.TextForNode(sub), conv.TextForNode(node)) == (b"a.b", b"a.b().d")


def test_texts_met_again_are_recorded_alike(t):
    # One walker over many lines records on each what a fresh walker records:
    # names, dotted prefixes and call texts met on earlier lines included.
    lines = ["café = ñ.x(a.b, é)", "ñ.x.y = café", "a.b(c).d[e] = f(g.h(i), 'k')", "x = a.b(c).d.e(ñ.x)"]
    w = tp.CNodeWalker((3, 11))
    for line in lines * 2:
        assert equivs(t, w, line) == equivs(t, tp.CNodeWalker((3, 11)), line)
    assert equivs(t, w, "é = ü") == [("é".encode(), b":n"), ("é".encode(), "ü".encode()), ("ü".encode(), b":g")]


def test_names_read_on_two_lines_are_one_object(t, w):
    # A name, dotted or not, read on two lines is recorded as one bytes
    # object, so that the spans can share their (name, ":g") pairs.
    first, second = (equivs(t, w, "y = abc.de_f + g") for _ in range(2))
    for a, b in zip(first, second):
        assert a == b and (a[1] != b":g" or a[0] is b[0])
    assert [a[0] for a in first if a[1] == b":g"] == [b"abc", b"abc.de_f", b"g"]


def test_token_end_index(t):
    assert tp.GetTokenEndIndex(t.parse("f(a, b)")) == 6
    assert tp.GetTokenEndIndex(t.token("x", 4)) == 5
    with pytest.raises(AttributeError, match="GetChildCount"):
        tp.GetTokenEndIndex(None)
    with pytest.raises(TypeError):
        tp.GetTokenEndIndex(t.token("x", "ctx"))
    with pytest.raises(TypeError):
        tp.GetTokenEndIndex(t.make(tp.CNode, [t.token("x"), 5]))


# ---------------------------------------------------------------------------
# Statements of the line


@pytest.mark.parametrize("source, expected", [
    ("global a, b", [(b"a", b":G"), (b"b", b":G")]),
    ("nonlocal x", [(b"x", b":o")]),
    ("a, b = c", [(b"a", b":n"), (b"a", b"c[0]"), (b"b", b":n"), (b"b", b"c[1]"), (b"c", b":g")]),
    ("f(a, b.c)", [(b"f", b":C(a,b.c)"), (b"f", b":g"), (b"a", b":g"), (b"b", b":g"), (b"b.c", b":g")]),
    ("from m import x as y", [(b"y", b":n"), (b"y", b":fm x"), (b"y", b":Ay")]),
    ("class C(A, B, metaclass=M): pass", [(b"C", b":n"), (b"A", b":g"), (b"B", b":g"), (b"M", b":g")]),
    ("class C: x = 1", [(b"C", b":n")]),
    ("x = f()", [(b"x", b":n"), (b"x", b"f()"), (b"f", b":g")]),
    ("a = b = v", [(b"a", b":n"), (b"a", b"v"), (b"b", b":n"), (b"b", b"v"), (b"v", b":g")]),
    # The elements after a starred one take the value's last items.
    ("a, *b, c = 1, 2, 3, 4", [(b"a", b":n"), (b"a", b":tint|0|: 1"), (b"b", b":n"), (b"b", b":tlist|0|:"),
                               (b"c", b":n"), (b"c", b":tint|0|: 4")]),
    ("a, *b, c, d = v", [(b"a", b":n"), (b"a", b"v[0]"), (b"b", b":n"), (b"b", b":tlist|0|:"), (b"c", b":n"),
                         (b"c", b"v[-2]"), (b"d", b":n"), (b"d", b"v[-1]"), (b"v", b":g")]),
    ("(a, *b, c), d = v", [(b"a", b":n"), (b"a", b"v[0][0]"), (b"b", b":n"), (b"b", b":tlist|0|:"), (b"c", b":n"),
                           (b"c", b"v[0][-1]"), (b"d", b":n"), (b"d", b"v[1]"), (b"v", b":g")]),
    ("*a, b = 1, 2", [(b"a", b":n"), (b"a", b":tlist|0|:"), (b"b", b":n"), (b"b", b":tint|0|: 2")]),
    ("a, b, c = 1, 2", [(b"a", b":n"), (b"a", b":tint|0|: 1"), (b"b", b":n"), (b"b", b":tint|0|: 2"),
                        (b"c", b":n")]),
    ("(a, b), c = v", [(b"a", b":n"), (b"a", b"v[0][0]"), (b"b", b":n"), (b"b", b"v[0][1]"), (b"c", b":n"),
                       (b"c", b"v[1]"), (b"v", b":g")]),
    # A target in plain parentheses binds what it holds.
    ("(a) = 1", [(b"a", b":n"), (b"a", b":tint|0|: 1")]),
    ("((a)) = v", [(b"a", b":n"), (b"a", b"v"), (b"v", b":g")]),
    ("(a), b = 1, v", [(b"a", b":n"), (b"a", b":tint|0|: 1"), (b"b", b":n"), (b"b", b"v"), (b"v", b":g")]),
    ("((a), b) = v", [(b"a", b":n"), (b"a", b"v[0]"), (b"b", b":n"), (b"b", b"v[1]"), (b"v", b":g")]),
    ("(self.x) = y", [(b"self.x", b":n"), (b"self.x", b"y"), (b"self", b":g"), (b"y", b":g")]),
    ("(z): int = 2", [(b"z", b":n"), (b"z", b":tint|0|: 2"), (b"int", b":g")]),
    ("self.x = y", [(b"self.x", b":n"), (b"self.x", b"y"), (b"self", b":g"), (b"y", b":g")]),
    ("d[k] = y", [(b"d[k]", b"y"), (b"d", b":g"), (b"k", b":g"), (b"y", b":g")]),
    ("a.b.c = v", [(b"a.b.c", b":n"), (b"a.b.c", b"v"), (b"a", b":g"), (b"a.b", b":g"), (b"v", b":g")]),
    ("a[i].b = 1", [(b"a[i].b", b":tint|0|: 1"), (b"a", b":g"), (b"i", b":g")]),
    ("x += 1", [(b"x", b":g")]),
    ("x: int = 5", [(b"x", b":n"), (b"x", b":tint|0|: 5"), (b"int", b":g")]),
    ("x: int", [(b"int", b":g")]),
    ("return 1", [(b"return", b":tint|0|: 1")]),
    ("return x()", [(b"return", b"x()"), (b"x", b":g")]),
    ("return lambda: 0", None),
    ("return", None),
    ("y = yield x", [(b"y", b":n"), (b"yield", b"x"), (b"x", b":g")]),
    ("y = yield from g()", [(b"y", b":n"), (b"yield", b"from g()"), (b"g", b":g")]),
    ("y = yield lambda: 0", [(b"y", b":n"), (b"yield", b"")]),
    ("import os, sys as s", [(b"os", b":n"), (b"os", b":pos"), (b"s", b":n"), (b"s", b":psys"), (b"s", b":As")]),
    ("import a.b.c", [(b"a", b":n"), (b"a", b":pa")]),
    ("import a.b.c as d", [(b"d", b":n"), (b"d", b":pa.b.c"), (b"d", b":Ad")]),
    ("import os, os", [(b"os", b":n"), (b"os", b":pos"), (b"os", b":n"), (b"os", b":pos")]),
    ("from a.b import c", [(b"c", b":n"), (b"c", b":fa.b c")]),
    ("from . import x", [(b"x", b":n"), (b"x", b":f. x")]),
    ("from ..m import (a as b, c)", [(b"b", b":n"), (b"b", b":f..m a"), (b"b", b":Ab"), (b"c", b":n"),
                                     (b"c", b":f..m c")]),
    ("from m import *", [(b"*", b":fm *")]),
    ("from .. import *", [(b"*", b":f.. *")]),
    ("y = lambda x, z=1: x + z", [(b"y", b":n"), (b"x", b":g"), (b"z", b":g"), (b"x", b":h3"), (b"z", b":h5")]),
    ("f()", [(b"f", b":g")]),
    ("f(x)(y)", [(b"f", b":C(x)"), (b"f", b":g"), (b"x", b":g"), (b"y", b":g")]),
    ("a[0](x)", [(b"a", b":g"), (b"x", b":g")]),
    ("f(x=1, *a)", [(b"f", b":g"), (b"a", b":g")]),
    ("isinstance(x, A)", [(b"x", b"A:"), (b"isinstance", b":C(x,A)"), (b"isinstance", b":g"), (b"x", b":g"),
                          (b"A", b":g")]),
    ("isinstance(self.v, (A, [B], m.C))", [(b"self.v", b"A:"), (b"self.v", b"m.C:"),
                                           (b"isinstance", b":C(self.v,(A,[B],m.C))"), (b"isinstance", b":g"),
                                           (b"self", b":g"), (b"self.v", b":g"), (b"A", b":g"), (b"B", b":g"),
                                           (b"m", b":g"), (b"m.C", b":g")]),
    ("isinstance(x[0], A)", [(b"isinstance", b":C(x[0],A)"), (b"isinstance", b":g"), (b"x", b":g"), (b"A", b":g")]),
    ("isinstance(x, ())", [(b"isinstance", b":C(x,( ))"), (b"isinstance", b":g"), (b"x", b":g")]),
    ("builtins.isinstance(x, A)", [(b"builtins.isinstance", b":C(x,A)"), (b"builtins", b":g"),
                                   (b"builtins.isinstance", b":g"), (b"x", b":g"), (b"A", b":g")]),
    ("a.é.c.d(x)", [("a.é.c.d".encode(), b":C(x)"), (b"a", b":g"), ("a.é".encode(), b":g"),
                    ("a.é.c".encode(), b":g"), ("a.é.c.d".encode(), b":g"), (b"x", b":g")]),
    ("a.b[0].c.d(e)", [(b"a", b":g"), (b"a.b", b":g"), (b"e", b":g")]),
    ("await a.b(x).c(y)", [(b"a.b", b":C(x)"), (b"a", b":g"), (b"a.b", b":g"), (b"x", b":g"), (b"y", b":g")]),
    ("x = a.b(c)(d).e(f)", [(b"x", b":n"), (b"x", b"a.b(c)(d).e(f)"), (b"a.b", b":C(c)"), (b"a", b":g"),
                            (b"a.b", b":g"), (b"c", b":g"), (b"d", b":g"), (b"f", b":g")]),
    ("f(a,)", [(b"f", b":C(a)"), (b"f", b":g"), (b"a", b":g")]),
    ("x ** y", [(b"x", b":g"), (b"y", b":g")]),
    ("await a.b", [(b"a", b":g"), (b"a.b", b":g")]),
    ("x = True", [(b"x", b":n"), (b"x", b":tbool: True")]),
])
def test_lines(t, w, source, expected):
    assert equivs(t, w, source) == expected


def test_definitions(t, w):
    types, args = walk(t, w, "def f(a, /, b, *, c=None): pass")
    assert types == [(b"f", b":n")]
    assert args == [(b"a", b":n"), (b"b", b":n"), (b"c", b":n"), (b"c", b":tNone|0|: None")]
    types, args = walk(t, w, "def f(a, b=1, *args, c, **kw) -> R: return 1")
    assert types == [(b"f", b":n"), (b"R", b":g")]
    assert args == [(b"a", b":n"), (b"b", b":n"), (b"b", b":tint|0|: 1"), (b"args", b":n"),
                    (b"args", b":ttuple|0|:"), (b"c", b":n"), (b"kw", b":n"), (b"kw", b":tdict|0|:")]
    types, args = walk(t, w, "def f(*args: int, x=y): pass")
    assert args == [(b"args", b":n"), (b"args", b":ttuple|0|:"), (b"x", b":n"), (b"x", b"y")]
    assert types == [(b"f", b":n"), (b"int", b":g"), (b"y", b":g")]
    assert walk(t, w, "def f(): pass") == ([(b"f", b":n")], None)
    assert walk(t, w, "async def g(x): pass") == ([(b"g", b":n")], [(b"x", b":n")])


def test_decorators(t, w):
    assert equivs(t, w, "@register(size)", decorator_node(t, "@register(size)")) == [
        (b"register", b":C(size)"), (b"register", b":g"), (b"size", b":g")]
    assert equivs(t, w, "@property", decorator_node(t, "@property")) == [
        (b"property", b":C()"), (b"property", b":g")]
    assert equivs(t, w, "@a.b()", decorator_node(t, "@a.b()")) == [
        (b"a.b", b":C()"), (b"a", b":g"), (b"a.b", b":g")]


def test_damaged_call_arguments_raise(t, w):
    node = t.parse("f(a, b)")
    node.GetChild(1).GetChild(1).fChildren.append("not a node")
    single = t.parse("f(a)")
    single.GetChild(1).fChildren[1] = "bad"
    for tree in (node, single):
        span = ss.SingleLogicalForText("f(a)")
        with pytest.raises(TypeError, match="Cannot convert str"):
            w.Walk(tree, span)
        assert span.fTypeEquivs is None
    assert equivs(t, w, "f(a)") == [(b"f", b":C(a)"), (b"f", b":g"), (b"a", b":g")]


def test_generator_argument_must_stand_alone(t, w):
    span = ss.SingleLogicalForText("f(a, x for x in y)")
    with pytest.raises(SyntaxError, match="Generator expression must be parenthesized if not sole argument"):
        w.Walk(t.parse("f(a, x for x in y)"), span)
    assert span.fTypeEquivs is None
    assert equivs(t, w, "f(a, (x for x in y))")[0] == (b"f", b":C(a,(x for x in y))")
    assert equivs(t, w, "f(x for x in y)")[0] == (b"f", b":C(x for x in y)")


def test_type_parameters(t, w):
    def param(*kids):
        return t.make(tp.CTypeParameter, list(kids))
    params = [param(t.token("T")), param(t.token("U"), t.token(":"), t.token("int")),
              param(t.token("*"), t.token("Ts")), param(t.token("**"), t.token("P")),
              param(t.token("*"), t.token("B"), t.token(":"), t.parse("(int, str)"))]
    cls = t.parse("class C(Base): pass")
    node = t.make(tp.CWithTypeParameters, params + [cls])
    types, args = walk(t, w, "class C(Base): pass", node)
    assert args == [(b"T", b":P"), (b"U", b":Pint"), (b"Ts", b":P*"), (b"P", b":P**"), (b"B", b":P* (int,str)")]
    assert types == [(b"C", b":n"), (b"int", b":g"), (b"str", b":g"), (b"Base", b":g")]
    alias = t.make(tp.CWithTypeParameters, [param(t.token("T"), t.token(":"), t.token("int")), t.parse("x = 1")])
    types, args = walk(t, w, "x = 1", alias)
    assert args is None and (b"int", b":g") in types


# ---------------------------------------------------------------------------
# Type equivalences of expressions


@pytest.mark.parametrize("source, trailer, expected", [
    ("5", None, b":tint|0|: 5"), ("2.5", None, b":tfloat|0|: 2.5"), ("-5", None, b":tint|0|: -5"),
    ("+5", None, b":tint|0|: +5"), ("5", b"[0]", None), ("5", b"", b":tint|0|: 5"),
    ("None", None, b":tNone|0|: None"), ("True", None, b":tbool: True"), ("None", b"[0]", None),
    ("'ab'", None, b":tstr|0|: 'ab'"), ("b'ab'", None, b":tbytes|0|: b'ab'"), ("u'ab'", None, b":tstr|0|: u'ab'"),
    ("'a:b'", None, b":tstr|0|: 'a\\x3ab'"),
    ("'a' 'b'", None, b":tstr|0|:"), ("[]", None, b":tlist|0|: []"), ("[1, 2]", None, b":tlist|0|: [1,2]"),
    ("[x for x in y]", None, b":tlist|0|:"), ("{1, 2}", None, b":tset|0|: {1,2}"), ("{}", None, b":tdict|0|: {}"),
    ("{1: 2}", None, b":tdict|0|: {1: 2}"), ("(1, 2)", None, b":ttuple|0|: (1,2)"), ("()", None, b":ttuple|0|: ( )"),
    ("1, 2", None, b":ttuple|0|: (1,2)"), ("(x)", b"[0]", b"x[0]"), ("((5))", None, b":tint|0|: 5"),
    ("((x))", b"[1]", b"x[1]"), ("x", None, b"x"), ("self.a", b"[1]", b"self.a[1]"), ("f(x)", None, b"f(x)"),
    ("a ** 2", None, None), ("lambda: 0", None, None), ("a if c else b", None, None), ("-x", None, b":O-x"),
    ("~5", None, b":O~5"), ("a + b", None, b":Oa+b"), ("a + b", b"[0]", b":O(a+b)[0]"), ("not x", None, b":Onot x"),
    ("...", None, b"..."), ("-2 ** 31", None, b":O-2**31"), ("2 ** 31 - 1", None, b":O2**31-1"),
    ("[2 ** 8]", None, b":tlist|0|: [2**8]"), ("x[2 ** 3]", None, b"x[2**3]"),
    ("('a' 'b', 1)", None, b":ttuple|0|: ('',1)"), ("'a' 'b' + c", None, b":O''+c"),
    ("0xE", None, b":tint|0|: 0xE"), ("-0x1e", None, b":tint|0|: -0x1e"),
    ("1j", None, b":tcomplex|0|: 1j"), ("-2.5J", None, b":tcomplex|0|: -2.5J"), ("1e3j", None, b":tcomplex|0|: 1e3j"),
])
def test_type_equiv_for_node(t, w, source, trailer, expected):
    assert w._TypeEquivForNode(t.parse(source), trailer) == expected


@pytest.mark.parametrize("inner", ["x", "5", "x, y", "[1]", "(1, 2)", "((x),)", "()", "{1: 2}", "'a' 'b'", "a + b"])
def test_type_equiv_through_deep_parens(t, w, inner):
    # However deep the parentheses, the answer is the one for the innermost
    # bracketed expression.
    flat = [w._TypeEquivForNode(t.parse("(%s)" % inner), trailer) for trailer in (None, b"[0]")]
    for depth in (2, 3, 40, 300):
        source = "(" * depth + inner + ")" * depth
        assert [w._TypeEquivForNode(t.parse(source), trailer) for trailer in (None, b"[0]")] == flat, depth


def test_type_equiv_too_deep_parens(t, w):
    node = t.parse("x")
    for _ in range(5000):
        node = t.make(tp.CAtom, [t.token("("), node, t.token(")")])
    with pytest.raises(RecursionError, match="while finding a type equivalence"):
        w._TypeEquivForNode(node)


def test_type_equiv_options(t, w):
    w._fIncludeExprText = False
    assert w._TypeEquivForNode(t.parse("5")) == b":tint|0|:"
    assert w._TypeEquivForNode(t.parse("'ab'")) == b":tstr|0|:"
    assert w._TypeEquivForNode(t.parse("None")) == b":tNone|0|: None"
    assert w._TypeEquivForNode(t.parse("[1]")) == b":tlist|0|: [1]"
    w2 = tp.CNodeWalker((2, 7))
    assert w2._TypeEquivForNode(t.parse("u'ab'")) == b":tunicode|0|: u'ab'"
    # an integer with the L suffix is a long in 2.x code
    for text, py2, py3 in (("10L", b"long", b"int"), ("0x7fl", b"long", b"int"), ("10", b"int", b"int"),
                           ("1.5", b"float", b"float"), ("2j", b"complex", b"complex")):
        number = t.make(tp.CNumberLiteral, None, text=text)
        assert w2._TypeEquivForNode(number) == b":t%s|0|: %s" % (py2, text.encode()), text
        assert w._TypeEquivForNode(number) == b":t%s|0|:" % py3, text
    # 2.x code that imports unicode_literals: a literal without a prefix is
    # unicode too (bytes stay bytes); 3.x code has str whatever the flag.
    assert w2._fUnicodeLiterals is False and w._fUnicodeLiterals is False
    w2._fUnicodeLiterals = w._fUnicodeLiterals = True
    w2 = pickle.loads(pickle.dumps(w2))
    assert [w2._TypeEquivForNode(t.parse(s)) for s in ("'ab'", "b'ab'", "'a' 'b'")] == [
        b":tunicode|0|: 'ab'", b":tbytes|0|: b'ab'", b":tunicode|0|:"]
    assert w._TypeEquivForNode(t.parse("'ab'")) == b":tstr|0|:"
    long_ok = " + ".join(["a"] * 60)  # 119 bytes of text: a+a+...
    text = w._TypeEquivForNode(t.parse(long_ok))
    assert text == b":O" + b"+".join([b"a"] * 60)
    assert w._TypeEquivForNode(t.parse(long_ok + " + b")) is None  # 121 bytes
    assert w._TypeEquivForNode(t.parse(" + ".join(["a"] * 59) + " + bc")) is not None  # 120 bytes
    with pytest.raises(AttributeError):
        w._TypeEquivForNode(None)
    odd = t.make(tp.CAtom, [t.token("("), t.token("a"), t.token("b"), t.token("c"), t.token(")")])
    with pytest.raises(AssertionError):
        w._TypeEquivForNode(odd)
    with pytest.raises(TypeError, match="Argument 'extra_trailer'"):
        w._TypeEquivForNode(t.parse("x"), "[0]")


def test_operator_expressions_and_subscripted_equivalences(t, w):
    cases = {"1 + 2": b"1 + 2", "1 + -5": b"1 + -5", "not x": b"not x", "a < b < c": b"a < b < c",
             "x + 'ab'": b"x + 'ab'", "x + [y]": None, "not 5": b"not 5", "x is not None": b"x is not None",
             "a + b * c": b"a + :Ob*c"}
    for source, expected in cases.items():
        assert w._TypeEquivForOperatorExpression(t.parse(source)) == expected, source
    w._fIncludeOperatorExpressions = 0
    assert w._TypeEquivForOperatorExpression(t.parse("1 + 2")) is None
    assert w._TypeEquivForNode(t.parse("1 + 2")) == b":O1+2"  # only the flag's own operation reads it
    span = ss.SingleLogicalForText("x")
    busy = busy_walker(span)
    x = t.token("x")
    busy._AppendSubscriptedEquivNode(x, t.parse("a + b"), 0)
    busy._AppendSubscriptedEquivNode(x, t.parse("f()"), -1)
    busy._AppendSubscriptedEquivNode(x, t.parse("[1, 2]"), 1)
    busy._AppendSubscriptedEquivNode(t.parse("d[k]"), t.parse("g"), 3)
    assert span.fTypeEquivs == [(b"x", b":n"), (b"x", b":O(a+b)[0]"), (b"x", b":n"), (b"x", b"f()[]"),
                                (b"x", b":n"), (b"d[k]", b":n"), (b"d[k]", b"g[3]")]
    busy._AddNodeInfoStr(x, "")
    busy._AddNodeInfoStr(x, b"")
    busy._AddNodeInfoStr(x, None)
    assert span.fTypeEquivs[-1] == (b"x", b"")


_DEEP_SCAN_CODE = kScanHostPrelude + r'''
path = os.path.join(d, 'm.py')
n = 60000
open(path, 'w').write('a = ' + '-' * n + '1\nb = ' + 'not ' * n + 'x\nc = ' + '[' * n + ']' * n + '\n'
                      'd = ' + '(' * n + 'x' + ')' * n + '\n')
sys.setrecursionlimit(10 ** 7)
s = br.CWholeFilePrimaryScanner(location.CreateFromName(path), ':p')
print(s.Scan(1e18) is br.kFinishedScanning)
'''


def test_deep_lines_with_a_raised_recursion_limit(pyrun):
    # With the interpreter's limit out of the way, the recursion over a deeply
    # nested line stops before the thread's stack runs out, and the walk of
    # that line ends with its diagnostic.
    out = pyrun(_DEEP_SCAN_CODE)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.splitlines()[-1] == "True"
    assert "maximum recursion depth exceeded while converting a node to text" in out.stdout


def test_deep_lines_in_a_thread_with_a_small_stack(pyrun):
    # The same in a thread with a small stack: the count of a bracket's items
    # (of an annotation, of a bracketed target) stops too.
    n = 10000
    code = _DEEP_SCAN_CODE.replace("n = 60000", "n = %d" % n).replace(
        "open(path, 'w').write(",
        "open(path, 'w').write('x: ' + '[' * n + ']' * n + ' = 1\\n' + '[' * n + 'a' + ']' * n + ' = 1\\n'); 0 and (")
    out = pyrun("import threading\n"
                "threading.stack_size(256 << 10)\n"
                "t = threading.Thread(target=exec, args=(%r, {}))\n"
                "t.start()\n"
                "t.join()\n" % code)
    assert out.returncode == 0, out.stderr[-2000:]
    assert "True" in out.stdout.splitlines()
    assert out.stdout.count("maximum recursion depth exceeded while counting the items of a bracket") == 2


_WALKER_LIMITS_CODE = r'''
import pickle, sys
import tervan.stmtspan as ss
import tervan.treeprobe as tp
from tp_trees import Trees
t = Trees()
node = t.token("x")
for _ in range(100000):
    node = t.make(tp.CNode, [node])
logical = ss.LogicalsForText("x\n")[0]
def Unlimited(w, at):
    # The walker restored from its saved state with limits out of reach.
    restore, (cls, state) = w.__reduce__()
    state = list(state)
    state[at:at + 2] = [10 ** 9, 2 ** 31 - 1]
    return restore(cls, tuple(state))
sys.setrecursionlimit(10 ** 7)
Unlimited(tp.CDispatchWalker({tp.CNode: lambda w, n: True}), 4).Walk(node, logical, False)
Unlimited(tp.CDispatchWalker({}), 4).Walk(node, logical, False)
Unlimited(tp.CNodeWalker((3, 11)), 7).Walk(node, logical)
try:
    pickle.dumps(node)
except RecursionError as e:
    print(e)
'''


def test_walks_with_limits_out_of_reach_stop_before_the_stack_runs_out(pyrun):
    # Walkers restored with any limits, and the saving of a tree, stop where
    # the thread's stack runs low (the walks report the error as for their
    # own limits).
    out = pyrun(_WALKER_LIMITS_CODE)
    assert out.returncode == 0, out.stderr[-2000:]
    stop = "RecursionError('maximum recursion depth exceeded while walking a tree')"
    assert out.stdout.splitlines() == [stop, stop, "RuntimeError raised in CNodeWalker.Walk: " + stop,
                                       "maximum recursion depth exceeded while saving a tree"]


def test_visits_of_none_raise_attribute_error(pyrun):
    # A visit given None instead of its node fails as reading the node's
    # first attribute from None would.
    out = pyrun(
        "import tervan.treeprobe as tp\n"
        "w = tp.CNodeWalker((3, 11))\n"
        "for name in ('_VisitAnnotatedAssign', '_VisitAssignment', '_VisitAtomExpr', '_VisitClassdef',\n"
        "             '_VisitDottedName', '_VisitExprStmt', '_VisitFuncdef', '_VisitGlobalStmt', '_VisitLambdaExpr',\n"
        "             '_VisitNonlocalStmt', '_VisitPower', '_VisitSingleDecorator'):\n"
        "    try:\n"
        "        getattr(w, name)(None)\n"
        "    except AttributeError as e:\n"
        "        print(e)\n")
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.splitlines() == ["'NoneType' object has no attribute '%s'" % a for a in (
        "GetInitialTestExpr", "GetEqualCount", "GetAtom", "GetClassName", "fChildren", "GetAnnotatedAssignNode",
        "GetFunctionName", "GetUtf8NameList", "GetArgumentsNode", "GetUtf8NameList", "GetAtom", "GetDottedName")]
