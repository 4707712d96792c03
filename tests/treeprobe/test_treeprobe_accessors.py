"""Accessors of the parse-tree node classes, on trees of real statements."""
import os
import pickle

import pytest

import _tpnative as nat
import tervan.treeprobe as tp
from tp_trees import Trees, src

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture(scope="module")
def t():
    return Trees()


def as_name(rec):
    """(module_name, as_name) of a CAsName (its fields are native-only)."""
    return rec.__reduce__()[1][1]


def arg(rec):
    """A CArgInfo as plain values: node fields by their source text."""
    def text(n):
        return None if n is None else src(n)
    return (text(rec.name), text(rec.value), rec.prefix, text(rec.type_expr))


def subexprs(node):
    return node.GetSubExprCount(), [node.GetSubExpr(i) for i in range(max(1, node.GetSubExprCount()))]


# ---------------------------------------------------------------------------
# Atoms and literals


@pytest.mark.parametrize("source, count, elems", [
    ("(x)", 0, [None]),
    ("[x]", 1, ["x"]),
    ("(a, b)", 2, ["a", "b"]),
    ("(a,)", 1, ["a"]),
    ("[a, b,]", 2, ["a", "b"]),
    ("[(a, b)]", 2, ["a", "b"]),
    ("[[1, 2]]", 2, ["1", "2"]),
    ("[(x)]", 1, ["( x )"]),
    ("{a, b}", 0, [None]),
    ("{1: 2}", 0, [None]),
    ("()", 0, [None]),
    ("[]", 0, [None]),
    ("[x for x in y]", 0, [None]),
    ("(x for x in y)", 0, [None]),
])
def test_atom_sub_expressions(t, source, count, elems):
    atom = t.parse(source)
    assert type(atom) is tp.CAtom
    n, got = subexprs(atom)
    assert n == count and [None if g is None else src(g) for g in got] == elems
    if source == "[x]":
        assert atom.GetSubExpr(0) is atom.GetChild(1)


def test_atom_brackets_and_string_runs(t):
    assert [t.parse(s).GetInitialBracket() for s in ("(a)", "[a]", "{a}")] == ["(", "[", "{"]
    run = t.parse("'a' 'b'")
    assert run.GetInitialBracket() is None and run.GetSubExprCount() == 0
    assert run.IsTwoPlusStringLiterals() and not t.parse("[a]").IsTwoPlusStringLiterals()
    with pytest.raises(ValueError, match="Atom node with no children"):
        t.make(tp.CAtom, []).GetInitialBracket()
    with pytest.raises(TypeError):
        tp.CAtom().GetSubExprCount()
    assert t.parse("[x for x in y]").IsComprehension() is True
    assert t.parse("{k: v for k in y}").IsComprehension() is True
    assert t.parse("{x for x in y}").IsLiteral() is False
    for s in ("[a, b]", "[a]", "[]", "'a' 'b'", "(x)"):
        assert t.parse(s).IsComprehension() is False and t.parse(s).IsLiteral() is True


def test_atom_with_overridden_middle(t):
    class Sub(tp.CAtom):
        def IsComprehension(self):
            return True
    atom = t.make(Sub, list(t.parse("(a, b)").fChildren))
    assert atom.IsLiteral() is False and atom.GetSubExprCount() == 0


def lit(t, text, kind=3):
    return nat.single(t.factory, kind, text, 0, None)


@pytest.mark.parametrize("text, unicode, is_bytes, contents, value", [
    ("u'x'", True, False, "x", "x"),
    ("U'x'", True, False, "x", "x"),
    ("ur'x'", True, False, "x", SyntaxError),
    ("Ru'x'", True, False, "x", SyntaxError),
    ("'x'", False, False, "x", "x"),
    ("b'x'", False, True, "x", None),
    ("B'x'", False, True, "x", None),
    ("br'x'", False, True, "x", None),
    ("bR'x'", False, True, "x", None),
    ("rb'x'", False, True, "x", None),
    ("Rb'x'", False, True, "x", None),
    ("f'{x}'", False, False, "{x}", None),
    ("rf'x'", False, False, "x", None),
    ("'abc'", False, False, "abc", "abc"),
    ("'''a'b'''", False, False, "a'b", "a'b"),
    ("''", False, False, "", ""),
    ('""""""', False, False, "", ""),
    ("'abc", False, False, "abc", None),
    ("rb'\\n'", False, True, "\\n", None),
    ("'a\\tb'", False, False, "a\\tb", "a\tb"),
    ("'''abc'''", False, False, "abc", "abc"),
])
def test_string_literals(t, text, unicode, is_bytes, contents, value):
    node = lit(t, text)
    assert (node.IsUnicode(), node.IsBytes(), node.GetStringContents()) == (unicode, is_bytes, contents)
    if value is SyntaxError:  # the value comes from the interpreter's own parser
        with pytest.raises(SyntaxError):
            node.GetStringValue()
    elif text != "'abc":
        assert node.GetStringValue() == value


def test_string_literal_odd_shapes(t):
    with pytest.raises(IndexError, match="string index out of range"):
        lit(t, "r").IsUnicode()
    with pytest.raises(IndexError, match="string index out of range"):
        lit(t, "rb").GetStringContents()
    assert lit(t, "").IsUnicode() is False


@pytest.mark.parametrize("text, is_float, value", [
    ("10", False, 10), ("1_000", False, 1000), ("1.5", True, 1.5),
    # a leading 0 makes an octal of 2.x code: no decimal value
    ("010", False, None), ("0777", False, None), ("00", False, 0), ("0_0", False, 0), ("010.5", True, 10.5),
    ("1.", True, 1.0), (".5", True, 0.5), ("1e3", True, 1000.0), ("1E3", True, 1000.0),
    ("1_0.5", True, 10.5), ("1.5j", True, None), ("0xE", False, None), ("0X1e", False, None),
    ("0x1F", False, None), ("1j", False, None), ("0o17", False, None), ("0b1", False, None),
    ("10L", False, None),
])
def test_number_literals(t, text, is_float, value):
    node = lit(t, text, 2)
    assert type(node) is tp.CNumberLiteral
    assert node.IsFloat() is is_float
    assert node.GetNumericValue() == value and type(node.GetNumericValue()) is type(value)


# ---------------------------------------------------------------------------
# Sequence displays and generator tests


def test_list_maker(t):
    a, b, c, comma = (t.token(x) for x in ("a", "b", "c", ","))
    cases = [([a, comma, b], 2), ([a, comma, b, comma, c], 3), ([a, comma, b, t.token(",")], 2),
             ([a, t.token(",")], 1)]
    for children, count in cases:
        lm = t.make(tp.CListmakerNode, list(children))
        assert lm.GetSubExprCount() == count
        assert lm.GetSubExpr(0) is a and lm.GetSubExpr(5) is None
    clause = t.parse("[x for x in y]").GetChild(1).GetChild(1)
    comp = t.make(tp.CListmakerNode, [t.token("x"), clause])
    assert comp.GetSubExprCount() == 0 and comp.GetSubExpr(0) is None
    atom = t.make(tp.CAtom, [t.token("["), t.make(tp.CListmakerNode, [a, comma, b]), t.token("]")])
    assert atom.GetSubExprCount() == 2 and atom.GetSubExpr(1) is b
    with pytest.raises(OverflowError):
        t.make(tp.CListmakerNode, [a, comma, b]).GetSubExpr(2 ** 31)
    with pytest.raises(TypeError):
        t.make(tp.CListmakerNode, [a, comma, b]).GetSubExpr([1])
    with pytest.raises(TypeError):
        t.make(tp.CListmakerNode, [t.make(tp.CNode, []), comma]).GetSubExpr(0)


def test_comma_lists(t):
    two = t.parse("a, b")
    assert type(two) is tp.CTestListStarExpr
    assert two.GetSubExprCount() == 2 and src(two.GetSubExpr(1)) == "b" and two.IsTuple()
    trailing = t.parse("a, b,")
    assert trailing.GetSubExprCount() == 2 and src(trailing.GetSubExpr(1)) == "b"
    with pytest.raises(ValueError, match="Not enough expressions in list"):
        two.GetSubExpr(2)
    one = t.parse("a,")
    assert one.GetSubExprCount() == 1 and one.IsTuple() and not one.IsGenExpr()
    gen = t.parse("(x for x in y)").GetChild(1)
    assert gen.IsGenExpr() and gen.GetSubExprCount() == 0 and gen.GetSubExpr(0) is None
    assert not gen.IsTuple()
    assert t.parse("[x for x in y]").GetChild(1).IsGenExpr()
    bad = t.make(tp.CTestListStarExpr, [t.make(tp.CNode, []), t.token(",")])
    with pytest.raises(ValueError, match=r"Elenment 0 of .* needs to be a CExpression; fChildren = \["):
        bad.GetSubExpr(0)


@pytest.mark.parametrize("source, expected", [
    ("()", True), ("(a,)", True), ("(a, b)", True), ("((a, b))", True), ("(((),))", True),
    ("a, b", True), ("(a)", False), ("((a))", False), ("[a, b]", False), ("{a, b}", False),
    ("(x for x in y)", False), ("a", False),
])
def test_tuple_literal_node(t, source, expected):
    node = t.parse(source)
    assert tp.IsTupleLiteralNode(node) is expected
    assert nat.is_tuple(node) is expected


def test_tuple_literal_node_on_a_malformed_atom(t, pyrun):
    assert tp.IsTupleLiteralNode(None) is False
    with pytest.raises(TypeError, match="Argument 'node' has incorrect type"):
        tp.IsTupleLiteralNode(1)
    odd = t.make(tp.CAtom, [t.token("("), t.token("a"), t.token(","), t.token(")")])
    with pytest.raises(AssertionError):
        tp.IsTupleLiteralNode(odd)
    r = pyrun("import sys; sys.path.insert(0, %r)\n"
              "from tp_trees import Trees\nimport tervan.treeprobe as tp\nt = Trees()\n"
              "odd = t.make(tp.CAtom, [t.token('('), t.token('a'), t.token(','), t.token(')')])\n"
              "print(tp.IsTupleLiteralNode(odd))\n" % TESTS_DIR, optimize=True)
    assert r.stdout.strip() == "True", r.stderr


def test_gen_expression_and_set_literal(t):
    for s in ("()", "(a)", "[x for x in y]", "{x for x in y}"):
        assert tp.IsGenExpression(t.parse(s)) is False
    assert tp.IsGenExpression(t.parse("(x for x in y)")) is True
    with pytest.raises(AttributeError):
        tp.IsGenExpression(None)
    with pytest.raises(TypeError):
        tp.IsGenExpression(tp.CAtom())
    with pytest.raises(TypeError, match="Argument 'atom_node'"):
        tp.IsGenExpression(t.token("x"))
    sets = {"{1, 2}": True, "{a}": True, "{}": False, "{1: 2}": False, "{k: v for k in y}": False,
            "{x for x in y}": True, "(a, b)": False, "[a]": False}
    for s, expected in sets.items():
        assert tp.IsSetLiteral(t.parse(s)) is expected, s


@pytest.mark.parametrize("source, expected", [
    ("(x)", "x"), ("((x))", "x"), ("(x, y)", "( x , y )"), ("(x for x in y)", "( x for x in y )"),
    ("[x]", "[ x ]"), ("()", "( )"), ("(yield x)", "yield x"), ("a + b", "a + b"),
])
def test_drop_simple_parens(t, source, expected):
    assert src(tp.DropSimpleParens(t.parse(source))) == expected
    assert tp.DropSimpleParens(None) is None
    assert type(tp.DropSimpleParens(t.parse("(yield x)"))) is tp.CYieldExpr


# ---------------------------------------------------------------------------
# Operator chains, atom expressions and trailers


def test_operator_chains(t):
    n = t.parse("not x")
    assert type(n) is tp.COperatorExpression and n.GetTermCount() == 1
    assert src(n.GetTerm(0)) == "x" and src(n.GetTerm(5)) == "x"
    assert n.GetOperatorStr(0) == "not" and n.GetOperatorStr(1) is None and n.GetOperatorStr(-1) is None
    n = t.parse("a + b - c")
    assert n.GetTermCount() == 3 and src(n.GetTerm(2)) == "c" and n.GetTerm(3) is None
    assert n.GetOperatorStr(1) == "-" and n.GetOperatorStr(2) is None
    # Indexes whose child position overflows name no operator (the lowest one
    # wrapped round to the first operator) and no term.
    assert [n.GetOperatorStr(i) for i in (-2 ** 63, 2 ** 62, 2 ** 63 - 1)] == [None] * 3
    with pytest.raises(OverflowError):
        n.GetTerm(2 ** 62)
    assert t.parse("a not in b").GetOperatorStr(0) == "not in"
    assert t.parse("a is not b").GetOperatorStr(0) == "is not"
    n = t.parse("a < b < c")
    assert n.GetTermCount() == 3 and [n.GetOperatorStr(i) for i in range(2)] == ["<", "<"]
    assert nat.operator_slots(n, 1) == (3, n.GetTerm(1), "<")
    empty = tp.COperatorExpression()
    assert empty.GetTermCount() == 0 and empty.GetTerm(0) is None and empty.GetOperatorStr(-1) is None
    with pytest.raises(TypeError, match="has no len"):
        empty.GetOperatorStr(0)


def test_atom_expressions_and_power(t):
    n = t.parse("await f(x)")
    assert type(n.GetPrefix()) is tp.CKeywordLiteral and n.GetPrefix().fText == "await"
    assert src(n.GetAtom()) == "f" and [src(x) for x in n.GetTrailers()] == ["( x )"]
    call = t.parse("f(x)")
    trailer = call.GetChild(1)
    bare = t.make(tp.CAtomExpr, [t.token("await"), trailer])
    assert bare.GetPrefix() is None and bare.GetAtom().fText == "await"
    assert bare.GetTrailers() == [trailer]
    assert call.GetTrailers() is not call.GetTrailers() and call.GetTrailers() == call.GetTrailers()
    p = t.parse("x[1] ** 2")
    assert type(p) is tp.CPower and [src(x) for x in p.GetTrailers()] == ["[ 1 ]"]
    assert src(p.GetExponentNode()) == "2" and src(p.GetAtom()) == "x"
    p = t.parse("2 ** 3")
    assert p.GetTrailers() == [] and src(p.GetAtom()) == "2"
    old = t.make(tp.CPower, [t.token("a")] + list(t.parse("a.b(x)").fChildren[1:]) +
                 [t.token("**"), t.token("2")])
    assert [src(x) for x in old.GetTrailers()] == [". b", "( x )"]
    assert tp.CAtomExpr().GetTrailers() == [] and tp.CAtomExpr().GetAtom() is None
    with pytest.raises(TypeError, match="not subscriptable"):
        tp.CPower().GetTrailers()
    with pytest.raises(TypeError, match="not subscriptable"):
        tp.CPower().GetAtom()


@pytest.mark.parametrize("source, initial, nested, dot", [
    ("f()", "(", None, None), ("f(x)", "(", "x", None), ("f[i]", "[", "i", None),
    ("f.name", ".", None, "name"),
])
def test_trailers(t, source, initial, nested, dot):
    trailer = t.parse(source).GetChild(1)
    assert type(trailer) is tp.CTrailer
    assert trailer.GetInitialToken() == initial
    got = trailer.GetNestedNode()
    assert (None if got is None else src(got)) == nested
    assert trailer.GetDotName() == dot
    with pytest.raises(ValueError, match="Trailer node with no children"):
        tp.CTrailer().GetInitialToken()


# ---------------------------------------------------------------------------
# Other expressions and comprehension clauses


def test_named_star_lambda_yield(t):
    named = t.parse("(y := f(x))").GetChild(1)
    assert type(named) is tp.CNamedExpr
    assert src(named.GetAssignedName()) == "y" and src(named.GetRightHandExpression()) == "f ( x )"
    star = t.parse("a, *b = c").GetChild(0).GetChild(2)
    assert type(star) is tp.CStarExpression and src(star.GetStarredExpression()) == "b"
    cases = {"lambda: 0": (None, "0"), "lambda x: x": ("x", "x"),
             "lambda x, y=1: x": ("x , y = 1", "x")}
    for s, (params, body) in cases.items():
        got = nat.native_only(t.parse(s))
        assert (None if got[0] is None else src(got[0]), src(got[1])) == (params, body)
    y = t.parse("z = yield x").GetChild(2)
    assert type(y) is tp.CYieldExpr and src(y.GetValue()) == "x" and y.IsYieldFrom() is False
    y = t.parse("z = yield from g()").GetChild(2)
    assert type(y.GetChild(1)) is tp.CYieldArg
    assert src(y.GetValue()) == "g ( )" and y.IsYieldFrom() is True
    assert y.GetChild(1).IsYieldFrom() and src(y.GetChild(1).GetValue()) == "g ( )"
    y = t.parse("z = yield a, b").GetChild(2)
    assert type(y.GetValue()) is tp.CTestListStarExpr
    with pytest.raises(TypeError, match="has no len"):
        tp.CYieldExpr().GetValue()


def comp_clause(t, source):
    return t.parse(source).GetChild(1).GetChild(1)


def test_comprehension_clauses(t):
    c = comp_clause(t, "[x for x in y]")
    assert type(c) is tp.CCompForNode and not c.IsAsync()
    assert (src(c.GetTargetNode()), src(c.GetInNode()), c.GetCompIterNode()) == ("x", "y", None)
    assert src(comp_clause(t, "[x for x in y if x]").GetCompIterNode()) == "if x"
    assert type(comp_clause(t, "[a for b in d for e in f]").GetCompIterNode()) is tp.CCompForNode
    nested = comp_clause(t, "[x async for x in y if x]")
    assert nested.IsAsync() and nested.GetChildCount() == 2
    assert (src(nested.GetTargetNode()), src(nested.GetInNode()), src(nested.GetCompIterNode())) == \
        ("x", "y", "if x")
    flat = t.make(tp.CCompForNode, [t.token("async")] + list(nested.GetChild(1).fChildren))
    assert flat.IsAsync() and src(flat.GetTargetNode()) == "x" and src(flat.GetInNode()) == "y"
    assert src(flat.GetCompIterNode()) == "if x"
    assert tp.CCompForNode().IsAsync() is False
    with pytest.raises(TypeError, match="not subscriptable"):
        tp.CCompForNode().GetTargetNode()
    with pytest.raises(TypeError, match="has no len"):
        tp.CCompForNode().GetCompIterNode()


# ---------------------------------------------------------------------------
# Call argument nodes and argument records


def call_args(t, source):
    return t.parse(source).GetChild(1).GetNestedNode()


def test_single_argument_nodes(t):
    kw = call_args(t, "f(a=1)")
    assert type(kw) is tp.CSingleUsedArgumentNode
    assert (src(kw.GetName()), src(kw.GetValue()), kw.GetPrefix(), kw.GetNameAssigned()) == ("a", "1", None, None)
    star = call_args(t, "f(*args)")
    assert star.GetPrefix() == "*" and star.GetValue() is star and star.GetName() is None
    assert call_args(t, "f(**kw)").GetPrefix() == "**"
    gen = call_args(t, "f(i for i in range(9))")
    assert gen.IsUnparenthesizedGenExpr() and gen.GetValue() is gen
    assert type(call_args(t, "f(a, (i for i in range(9)))").GetChild(2)) is tp.CAtom
    named = call_args(t, "f(y := 3)")
    assert (src(named.GetNameAssigned()), src(named.GetNamedRightHandExpression())) == ("y", "3")
    assert named.GetValue() is named and named.GetName() is None
    empty = t.make(tp.CSingleUsedArgumentNode, None)
    assert (empty.GetPrefix(), empty.GetName(), empty.GetNameAssigned(), empty.IsUnparenthesizedGenExpr()) == \
        (None, None, None, False)
    assert empty.GetValue() is empty


def test_used_arg_info_lists(t):
    recs = tp.GetUsedArgInfoList(call_args(t, "f(a, b=1, *c, **d)"))
    assert [arg(r) for r in recs] == [(None, "a", None, None), ("b", "1", None, None),
                                      (None, "* c", "*", None), (None, "** d", "**", None)]
    assert len(tp.GetUsedArgInfoList(call_args(t, "f(a, b,)"))) == 2
    assert [arg(r) for r in tp.GetUsedArgInfoList(call_args(t, "f(x=1)"))] == [("x", "1", None, None)]
    lone_star = call_args(t, "f(*c)")
    recs = tp.GetUsedArgInfoList(node=lone_star)
    assert len(recs) == 1 and recs[0].value is lone_star and recs[0].prefix is None
    assert [arg(r) for r in tp.GetUsedArgInfoList(call_args(t, "f(a)"))] == [(None, "a", None, None)]
    assert [arg(r) for r in tp.GetUsedArgInfoList(None)] == [(None, None, None, None)]
    starred = t.make(tp.CUsedArglistNode, [t.token("*"), t.token("c")])
    assert [arg(r) for r in tp.GetUsedArgInfoList(starred)] == [(None, "c", "*", None)]
    assert len(tp.GetUsedArgInfoList(t.parse("a, b"))) == 2
    with pytest.raises(TypeError, match="Argument 'node' has incorrect type"):
        tp.GetUsedArgInfoList(1)
    with pytest.raises(TypeError, match="not iterable"):
        tp.GetUsedArgInfoList(tp.CUsedArglistNode())
    with pytest.raises(TypeError, match="Cannot convert"):
        tp.GetUsedArgInfoList(t.make(tp.CUsedArglistNode, [t.token("a")]) and
                              nat.new_node(t.factory, tp.CNodeClassInfo(tp.CUsedArglistNode, 1, "x"), 1, None,
                                           None, ["text"]))


def test_arg_info_record():
    rec = tp.CArgInfo()
    assert (rec.name, rec.value, rec.prefix, rec.type_expr) == (None,) * 4
    assert "Plain data object" in tp.CArgInfo.__doc__
    node = tp.CNode()
    rec.name = node
    rec.prefix = "*"
    assert rec.name is node and rec.prefix == "*"
    with pytest.raises(TypeError, match="Cannot convert int"):
        rec.value = 1
    with pytest.raises(TypeError, match="Expected unicode, got bytes"):
        rec.prefix = b"*"
    del rec.name
    assert rec.name is None
    with pytest.raises(TypeError, match=r"takes exactly 0 positional arguments \(1 given\)"):
        tp.CArgInfo(1)
    copy = pickle.loads(pickle.dumps(rec))
    assert copy.prefix == "*" and copy.name is None


def defining(t, source):
    node = t.parse(source)
    params = node.GetParameters() if type(node) is tp.CFuncdefStmt else nat.native_only(node)[0]
    return tp.GetDefiningArgInfoList(params)


def flat(recs):
    return [flat(r) if isinstance(r, list) else arg(r) for r in recs]


@pytest.mark.parametrize("source, expected", [
    ("def f(): pass", []),
    ("def f(a): pass", [("a", None, None, None)]),
    ("def f(a: int = 1, *args, b, **kw): pass",
     [("a", "1", None, "int"), ("args", None, "*", None), ("b", None, None, None), ("kw", None, "**", None)]),
    ("def f(a, /, b): pass", [("a", None, None, None), ("b", None, None, None)]),
    ("def f(a, *, b): pass", [("a", None, None, None), (None, None, "*", None), ("b", None, None, None)]),
    ("def f(a, b,): pass", [("a", None, None, None), ("b", None, None, None)]),
    ("def f(a: int): pass", [("a", None, None, "int")]),
    ("def f(*a, **k): pass", [("a", None, "*", None), ("k", None, "**", None)]),
    ("lambda x: x", [("x", None, None, None)]),
    ("lambda x=1, *y: 0", [("x", "1", None, None), ("y", None, "*", None)]),
])
def test_defining_arg_info_lists(t, source, expected):
    assert flat(defining(t, source)) == expected


def test_defining_arg_info_list_shapes(t):
    fpdef = tp.CFunctionParameterDef
    inner = t.make(tp.CDefiningArglistNode, [t.token("b"), t.token(","), t.token("c")])
    pair = t.make(fpdef, [t.token("("), inner, t.token(")")])
    outer = t.make(tp.CDefiningArglistNode, [t.token("a"), t.token(","), pair])
    assert flat(tp.GetDefiningArgInfoList(outer)) == [("a", None, None, None),
                                                      [("b", None, None, None), ("c", None, None, None)]]
    assert flat(tp.GetDefiningArgInfoList(pair)) == [[("b", None, None, None), ("c", None, None, None)]]
    assert src(pair.GetNestedListNode()) == "b , c" and pair.GetName() is None and pair.GetTypeExpr() is None
    annotated = t.parse("def f(a: int): pass").GetParameters().GetChild(1)
    assert type(annotated) is fpdef and src(annotated.GetName()) == "a" and src(annotated.GetTypeExpr()) == "int"
    assert annotated.GetNestedListNode() is None
    odd = t.make(tp.CDefiningArglistNode, [t.token("a"), t.token("+")])
    with pytest.raises(AssertionError, match=r"Text is not \( or \): text = '\+', type\(child\) = <class"):
        tp.GetDefiningArgInfoList(odd)
    with pytest.raises(AssertionError):
        tp.GetDefiningArgInfoList(t.token("1") if False else lit(t, "1", 2))
    with pytest.raises(AttributeError):
        tp.GetDefiningArgInfoList(None)


def test_defining_arg_info_list_optimized(pyrun):
    r = pyrun("import sys; sys.path.insert(0, %r)\n"
              "from tp_trees import Trees\nimport tervan.treeprobe as tp, _tpnative as nat\nt = Trees()\n"
              "odd = t.make(tp.CDefiningArglistNode, [t.token('a'), t.token('+'), t.token(','), t.token('b')])\n"
              "print([r.name.fText for r in tp.GetDefiningArgInfoList(odd)])\n"
              "print(tp.GetDefiningArgInfoList(None)[0].name)\n" % TESTS_DIR, optimize=True)
    assert r.stdout.split("\n")[:2] == ["['a', 'b']", "None"], r.stderr


# ---------------------------------------------------------------------------
# Statements


def test_assignments(t):
    n = t.parse("a = b = c")
    assert n.GetEqualCount() == 2 and src(n.GetInitialTestExpr()) == "a"
    assert [src(n.GetPostEqualsTestExpr(i)) for i in range(2)] == ["b", "c"]
    with pytest.raises(ValueError, match="Not enough ='s"):
        n.GetPostEqualsTestExpr(2)
    assert n.GetAugAssignOp() is None and n.GetAnnotatedAssignNode() is None
    assert src(n.GetPostEqualsTestExpr(-1)) == "a"
    n = t.parse("a = b = c = d")
    assert src(n.GetPostEqualsTestExpr(0)) == "b" and src(n.GetPostEqualsTestExpr(2)) == "d"
    with pytest.raises(ValueError, match="Not enough ='s"):
        n.GetPostEqualsTestExpr(3)
    n = t.parse("x += 1")
    assert n.GetEqualCount() == 0 and n.GetAugAssignOp() == "+=" and src(n.GetPostEqualsTestExpr(0)) == "1"
    assert t.parse("x |= y").GetAugAssignOp() == "|="
    assert t.parse("x @= y").GetAugAssignOp() is None
    n = t.parse("x: int = 3")
    ann = n.GetAnnotatedAssignNode()
    assert type(ann) is tp.CAnnotatedAssignNode and n.GetEqualCount() == 0
    assert src(ann.GetTypeHintNode()) == "int" and src(ann.GetPostEqualsTestExpr()) == "3"
    with pytest.raises(ValueError, match="Not enough ='s"):
        n.GetPostEqualsTestExpr(0)
    bare = t.parse("x: int").GetAnnotatedAssignNode()
    assert bare.GetPostEqualsTestExpr() is None and src(bare.GetTypeHintNode()) == "int"
    assert type(t.parse("return a, b").GetValue()) is tp.CTestListStarExpr
    assert t.make(tp.CReturnStmt, [t.token("return")]).GetValue() is None


def test_definitions(t):
    f = t.parse("def f(a) -> int: pass")
    assert nat.native_only(f) == "f" and type(f.GetParameters()) is tp.CParametersNode
    assert src(f.GetReturnType()) == "int" and f.GetSuite().fText == "pass"
    f = t.parse("def f(a): x = 1")
    assert f.GetReturnType() is None and type(f.GetSuite()) is tp.CExprStmt
    for s in ("class C(B): pass", "class C: pass"):
        assert t.parse(s).GetClassName() == "C"
    bases = {"class C: pass": [], "class C(): pass": [], "class C(B): pass": [(None, "B", None, None)],
             "class C(A, B, metaclass=M): pass":
                 [(None, "A", None, None), (None, "B", None, None), ("metaclass", "M", None, None)]}
    for s, expected in bases.items():
        assert [arg(r) for r in t.parse(s).GetBaseClassList()] == expected, s
    released = tp.CFuncdefStmt()
    assert nat.native_only(released) is None and released.GetReturnType() is None
    assert released.GetSuite() is None


def decorator(t, line):
    return t.parse(line + "\ndef f(): pass").GetChild(0)


def test_decorators(t):
    d = decorator(t, "@pkg.deco(1)")
    assert type(d) is tp.CSingleDecorator
    name, args = nat.native_only(d)
    assert type(name) is tp.CDottedName and src(name) == "pkg . deco"
    assert [arg(r) for r in args] == [(None, "1", None, None)]
    for line, count in (("@deco", 0), ("@deco()", 0), ("@deco(a, b=2)", 2)):
        name, args = nat.native_only(decorator(t, line))
        assert len(args) == count and src(name) == "deco"


def test_compound_statements(t):
    f = t.parse("for x in y: pass")
    assert (src(f.GetTarget()), src(f.GetInExpression())) == ("x", "y")
    assert f.GetBody().fText == "pass" and f.GetElseBody() is None
    assert src(t.parse("for x in y: f(x)").GetBody()) == "f ( x )"
    w = t.parse("with open(p) as f, lock: pass")
    items = nat.native_only(w)
    assert len(items) == 1 and [src(x) for x in nat.native_only(items[0])] == ["open ( p )", "f"]
    assert src(t.parse("if a and b: pass").GetTestExpression()) == "a and b"
    tr = t.parse("try: pass\nexcept E as e: pass")
    clause = tr.GetChild(3)
    assert type(clause) is tp.CExceptClause
    assert [src(x) for x in nat.native_only(clause)] == ["E", "e"]
    assert [src(x) if x else x for x in nat.native_only(t.parse("try: pass\nexcept E: pass").GetChild(3))] == \
        ["E", None]
    py2 = t.make(tp.CExceptClause, [t.token("except"), t.token("E"), t.token(","), t.token("e")])
    assert [src(x) for x in nat.native_only(py2)] == ["E", "e"]
    assert [src(x) for x in t.parse("del a, b").GetExpressions()] == ["a", "b"]
    assert [src(x) for x in t.parse("del a").GetExpressions()] == ["a"]
    assert [src(x) for x in t.parse("del (a, b)").GetExpressions()] == ["( a , b )"]
    assert t.parse("global a, b").GetUtf8NameList() == ["a", "b"]
    assert t.parse("nonlocal a, b").GetUtf8NameList() == ["a", "b"]


def test_statements_without_child_list():
    cases = [
        (tp.CExprStmt, "GetEqualCount", TypeError, "not iterable"),
        (tp.CExprStmt, "GetInitialTestExpr", TypeError, "not subscriptable"),
        (tp.CForStmt, "GetTarget", TypeError, "not subscriptable"),
        (tp.CForStmt, "GetElseBody", TypeError, "has no len"),
        (tp.CDelStmt, "GetExpressions", TypeError, "has no len"),
        (tp.CGlobalStmt, "GetUtf8NameList", TypeError, "has no len"),
        (tp.CReturnStmt, "GetValue", TypeError, "has no len"),
        (tp.CIfStmt, "GetTestExpression", TypeError, "not subscriptable"),
        (tp.CCaseStmt, "GetGuard", TypeError, "has no len"),
        (tp.CCaseStmt, "GetBody", TypeError, "not subscriptable"),
        (tp.CMatchStmt, "GetTestExpression", TypeError, "not subscriptable"),
        (tp.CWithTypeParameters, "GetTypeParameters", TypeError, "not subscriptable"),
        (tp.CTypeParameter, "GetName", TypeError, "has no len"),
        (tp.CTypeParameter, "GetSpecNode", TypeError, "has no len"),
    ]
    for cls, method, exc, text in cases:
        with pytest.raises(exc, match=text):
            getattr(cls(), method)()
    assert tp.CExprStmt().GetAugAssignOp() is None and tp.CClassdefStmt().GetClassName() is None
    assert tp.CTypeParameter().GetPrefix() is None
    with pytest.raises(TypeError, match="has no len"):
        tp.CExprStmt().GetPostEqualsTestExpr(0)


def test_typed_children_are_checked(t):
    odd = t.make(tp.CForStmt, [t.token("for"), "not a node", t.token("in")])
    with pytest.raises(TypeError, match="Cannot convert str to tervan.treeprobe.CNode"):
        odd.GetTarget()
    odd = t.make(tp.CIfStmt, [t.token("if"), t.make(tp.CNode, []), t.token(":")])
    with pytest.raises(TypeError, match="Cannot convert tervan.treeprobe.CNode to tervan.treeprobe.CExpression"):
        odd.GetTestExpression()


def test_redefined_accessors_reached_from_other_accessors(t):
    class Pair(tp.CTestListStarExpr):
        def GetSubExprCount(self):
            return self.answer

        def GetSubExpr(self, i):
            return self.GetChild(0) if i == 0 else "not a node"

    a, b = t.token("a"), t.token("b")
    middle = t.make(Pair, [a, t.token(","), b])
    atom = t.make(tp.CAtom, [t.token("("), middle, t.token(")")])
    for answer, expected in ((5, 5), (0, 0)):
        middle.answer = answer
        assert atom.GetSubExprCount() == expected
    middle.answer = 2
    assert atom.GetSubExpr(0) is a
    with pytest.raises(TypeError):
        atom.GetSubExpr(1)
    middle.answer = "x"
    with pytest.raises(TypeError, match="an integer is required"):
        atom.GetSubExprCount()


# ---------------------------------------------------------------------------
# Imports


def test_from_imports(t):
    n = t.parse("from m import *")
    assert (n._GetImportIndex(), n.GetImportStar(), n.GetFromString()) == (2, True, "m")
    n = t.parse("from . import x")
    assert (n._GetImportIndex(), n.GetFromString(), n.GetImportStar()) == (2, ".", False)
    assert [as_name(r) for r in n.GetAsNameList()] == [("x", None)]
    n = t.parse("from ...pkg import (a as b, c)")
    assert n.GetFromString() == "...pkg" and n.GetImportStar() is False
    assert [as_name(r) for r in n.GetAsNameList()] == [("a", "b"), ("c", None)]
    n = t.parse("from ..pkg.sub import x")
    assert n.GetFromString() == "..pkg.sub"
    n = t.parse("from a.b import c as d, e,")
    assert n.GetFromString() == "a.b" and [as_name(r) for r in n.GetAsNameList()] == [("c", "d"), ("e", None)]
    odd = t.make(tp.CFromImportStmt, [t.token("from"), t.token("m")])
    assert odd._GetImportIndex() == -1 and odd.GetFromString() is None
    released = tp.CFromImportStmt()
    assert (released._GetImportIndex(), released.GetImportStar(), released.GetFromString()) == (-1, False, None)

    class Shifted(tp.CFromImportStmt):
        def _GetImportIndex(self):
            return 1
    moved = t.make(Shifted, list(t.parse("from m import x").fChildren))
    assert moved.GetFromString() is None


def test_import_names(t):
    n = t.parse("import a.b as c, d")
    assert [as_name(r) for r in n.GetAsNameList()] == [("a.b", "c"), ("d", None)]
    assert [as_name(r) for r in t.parse("import a.b").GetAsNameList()] == [("a.b", None)]
    assert as_name(tp.CAsName()) == (None, None)
    with pytest.raises(TypeError, match="takes exactly 0 positional arguments"):
        tp.CAsName(1)
    with pytest.raises(TypeError):
        n.GetAsNameList(1)
    with pytest.raises(TypeError, match="not subscriptable"):
        tp.CImportNamesStmt().GetAsNameList()
    dots = [t.token("."), t.token("."), t.parse("import mod.sub").GetChild(1)]
    assert tp._TextForImportName(dots) == "..mod.sub" and tp._TextForImportName([]) == ""
    with pytest.raises(AttributeError):
        tp._TextForImportName([None])
    with pytest.raises(TypeError):
        tp._TextForImportName(5)
    deep = t.token("x")
    for _ in range(5000):
        deep = t.make(tp.CNode, [deep])
    with pytest.raises(RecursionError):
        tp._TextForImportName([deep])
    rec = tp._ProcessSingleModuleNameAs(t.parse("import a as b").GetChild(1))
    assert as_name(rec) == ("a", "b")
    assert [as_name(r) for r in tp._ProcessAsNamesList(t.token("x"))] == [("x", None)]
    n = t.parse("from m import x")
    assert tp._GetMatchingChildToken(n, "import") == 2 and tp._GetMatchingChildToken(t.token("x"), "x") == -1
    assert tp._GetMatchingChildToken(n, "nothing") == -1
    with pytest.raises(TypeError):
        tp._GetMatchingChildToken(n, 1)


# ---------------------------------------------------------------------------
# Match, case and type parameters (made by the parser's own code)


def case(t, guard, body):
    kids = [t.token("case"), t.parse("[a, b]")]
    if guard:
        kids.append(t.parse("if x: pass"))
    kids.append(t.token(":"))
    if body:
        kids.append(t.parse("y = 1"))
    return t.make(tp.CCaseStmt, kids)


@pytest.mark.parametrize("guard, body", [(False, False), (True, False), (False, True), (True, True)])
def test_case_clauses(t, guard, body):
    c = case(t, guard, body)
    assert src(c.GetPattern()) == "[ a , b ]"
    assert (c.GetGuard() is c.GetChild(2)) if guard else c.GetGuard() is None
    assert (c.GetBody() is c.GetChild(-1)) if body else c.GetBody() is None


def test_match_statement(t):
    m = t.make(tp.CMatchStmt, [t.token("match"), t.parse("a, b"), t.token(":")])
    assert type(m.GetTestExpression()) is tp.CTestListStarExpr
    with pytest.raises(IndexError):
        t.make(tp.CMatchStmt, []).GetTestExpression()


def test_type_parameters(t):
    def param(*kids):
        return t.make(tp.CTypeParameter, list(kids))
    tparam = param(t.token("T"), t.token(":"), t.token("int"))
    ts = param(t.token("*"), t.token("Ts"))
    p = param(t.token("**"), t.token("P"))
    bounded = param(t.token("*"), t.token("B"), t.token(":"), t.parse("(a, b)"))
    plain = param(t.token("U"))
    got = [(x.GetName(), x.GetPrefix(), None if x.GetSpecNode() is None else src(x.GetSpecNode()))
           for x in (tparam, ts, p, bounded, plain)]
    assert got == [("T", None, "int"), ("Ts", "*", None), ("P", "**", None), ("B", "*", "( a , b )"),
                   ("U", None, None)]
    stmt = t.parse("def f(): pass")
    w = t.make(tp.CWithTypeParameters, [tparam, ts, p, stmt])
    assert w.GetTypeParameters() == [tparam, ts, p] and w.GetTypeParameterScopedStatement() is stmt
    assert t.make(tp.CWithTypeParameters, [stmt]).GetTypeParameters() == []
    with pytest.raises(IndexError):
        t.make(tp.CWithTypeParameters, []).GetTypeParameterScopedStatement()
