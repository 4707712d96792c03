"""Node-to-text conversion (CNodeToTextConverter, CNodeToTextConverterImpl)."""
import pickle

import pytest

import _tpnative as nat
import tervan.treeprobe as tp
from tp_trees import Trees


@pytest.fixture(scope="module")
def t():
    return Trees()


PLAIN = tp.CNodeToTextConverterImpl()
BRACKETS = tp.CNodeToTextConverterImpl(include_bracket_text=True)
STRINGS = tp.CNodeToTextConverterImpl(include_string_contents=True)
ARGS = tp.CNodeToTextConverterImpl(include_arg_text=True)
ALL = tp.CNodeToTextConverterImpl(True, True, True)


@pytest.mark.parametrize("conv, source, kwargs, expected", [
    (PLAIN, "a.b(x)[k]", {}, b"a.b()[]"),
    (ALL, "a.b(x)[k]", {}, b"a.b(x)[k]"),
    (PLAIN, "a.b(x)[k]", {"dotted_name_only": True}, None),
    (PLAIN, "x", {}, b"x"),
    (PLAIN, "x", {"literal_only": True}, None),
    (PLAIN, "None", {"literal_only": True}, b"None"),
    (PLAIN, "1", {"dotted_name_only": True}, None),
    (PLAIN, "True", {"dotted_name_only": True}, None),
    (PLAIN, "'s'", {}, b"''"),
    (PLAIN, "u's'", {}, b"u''"),
    (PLAIN, "'a' 'b'", {}, b"''"),
    (STRINGS, "'a' 'b'", {}, b"'a'"),
    (PLAIN, "{1: 2}", {}, b"{}"),
    (PLAIN, "[1, 2]", {}, b"[]"),
    (PLAIN, "()", {}, None),
    (PLAIN, "a + b", {}, None),
    (PLAIN, "f(x)", {}, b"f()"),
    (PLAIN, "x[1]", {}, b"x[]"),
    (BRACKETS, "()", {}, b"( )"),
    (BRACKETS, "a + b", {}, b"a+b"),
    (BRACKETS, "a + b", {"add_parens_if_operator": True}, b"(a+b)"),
    (BRACKETS, "{1: 2}", {}, b"{1: 2}"),
    (BRACKETS, "not x", {}, b"not x"),
    (BRACKETS, "not x", {"add_parens_if_operator": True}, b"(not x)"),
    (PLAIN, "((a))", {}, b"a"),
    (BRACKETS, "((a))", {"discard_simple_parens": False}, b"((a))"),
    (PLAIN, "((a))", {"discard_simple_parens": False}, None),
    (PLAIN, "(a).b", {}, None),
    (BRACKETS, "(a).b", {}, b"(a).b"),
    (ARGS, "f(x)", {}, b"f(x)"),
    (ARGS, "f(x, y)", {}, b"f()"),
    (tp.CNodeToTextConverterImpl(True, False, True), "f(x, y)", {}, b"f(x,y)"),
    (PLAIN, "a.b.c", {"dotted_name_only": True}, b"a.b.c"),
    (PLAIN, "a.b()", {"dotted_name_only": True}, None),
    (PLAIN, "a[0]", {"dotted_name_only": True}, None),
    (PLAIN, "await a.b", {}, b"a.b"),
    (PLAIN, "a.b ** 2", {}, b"a.b"),
    (ALL, "a.b ** 2", {"dotted_name_only": True}, b"a.b"),
    # where compound texts are written, a power keeps its exponent
    (BRACKETS, "2 ** 31 - 1", {}, b"2**31-1"),
    (BRACKETS, "-2 ** 31", {}, b"-2**31"),
    (BRACKETS, "a.b ** 2", {"add_parens_if_operator": True}, b"(a.b**2)"),
    (ALL, "x[2 ** 3]", {}, b"x[2**3]"),
    (ALL, "[2 ** 8]", {"literal_only": True}, b"[2**8]"),
    (ALL, "[x ** 8]", {"literal_only": True}, None),
    # adjacent literals in a compound text: the first alone is no text of their value
    (ALL, "('a' 'b', 1)", {}, b"('',1)"),
    (ALL, "[u'a' 'b', b'c' b'd']", {"literal_only": True}, b"[u'',b'']"),
    (PLAIN, "'s'.join", {"literal_only": True}, None),
    (PLAIN, "f(x)", {"literal_only": True}, None),
    (tp.CNodeToTextConverterImpl(True, True), "'s'[0]", {"literal_only": True}, b"'s'[]"),
    (tp.CNodeToTextConverterImpl(True, True), "'s'[k]", {"literal_only": True}, b"'s'[k]"),
    (ARGS, "f('a:b')", {}, b"f('')"),
])
def test_text_for_node(t, conv, source, kwargs, expected):
    assert conv.TextForNode(t.parse(source), **kwargs) == expected


def test_long_texts_and_many_children(t):
    """Texts longer than the usual few hundred bytes and nodes of many
    children are written whole."""
    names = ["name_%03d" % i for i in range(40)]
    call = "obj.method(%s)[%s]" % (", ".join(names), " + ".join(names))
    want = "obj.method(%s)[%s]" % (",".join(names), "+".join(names))
    assert ALL.TextForNode(t.parse(call)) == want.encode()
    display = "[%s]" % ", ".join(names)
    assert BRACKETS.TextForNode(t.parse(display)) == ("[%s]" % ",".join(names)).encode()
    nested = "f(g(h(%s), %s))" % (", ".join(names[:20]), ", ".join(names[20:]))
    assert ALL.TextForNode(t.parse(nested)) == nested.replace(", ", ",").encode()


@pytest.mark.parametrize("texts, expected", [
    (["x"], b"x"),
    (["x", "\u00e9", ":", "#z", "w"], "x \u00e9:  w".encode()),
    (["\u00e9", "+", "b", "1"], "\u00e9+b 1".encode()),
])
def test_join_of_ascii_and_other_token_texts(t, texts, expected):
    node = t.make(tp.COperatorExpression, [t.make(tp.CNameLiteral, [], text=s) for s in texts])
    assert BRACKETS.TextForNode(node) == expected
    assert type(BRACKETS.TextForNode(node)) is bytes


def test_string_literal_text(t):
    def lit(text):
        return nat.single(t.factory, 3, text, 0, None)
    cases = [(PLAIN, "u'x'", b"u''"), (PLAIN, "b'x'", b"''"), (PLAIN, "'x'", b"''"),
             (STRINGS, "'abc, d.e_f'", b"'abc, d.e_f'"), (STRINGS, "'a:b'", b"''"),
             (STRINGS, "b'a:b'", b"b''"), (STRINGS, "u'a;b'", b"u''"), (STRINGS, "'\u00e9\u0663'", "'\u00e9\u0663'".encode())]
    for conv, text, expected in cases:
        assert nat.string_literal_text(conv, lit(text)) == expected
        assert conv.TextForNode(lit(text)) == expected
    with pytest.raises(TypeError):
        nat.string_literal_text(PLAIN, t.token("x"))


def test_converter_errors(t):
    with pytest.raises(AttributeError):
        PLAIN.TextForNode(None)
    with pytest.raises(TypeError, match="Argument 'node' has incorrect type"):
        PLAIN.TextForNode("x")
    bad = t.make(tp.CAtomExpr, [t.token("f"), t.make(tp.CTrailer, [t.token("!"), t.token("x")])])
    with pytest.raises(ValueError, match="Bad trailer node"):
        PLAIN.TextForNode(bad)
    with pytest.raises(TypeError, match="has no len"):
        nat.atom_plus_trailers(PLAIN, t.token("x"), None)
    with pytest.raises(TypeError, match="not iterable"):
        BRACKETS.TextForNode(tp.COperatorExpression())
    deep = t.parse("x")
    for _ in range(5000):
        deep = t.make(tp.COperatorExpression, [t.token("not"), deep])
    with pytest.raises(RecursionError):
        BRACKETS.TextForNode(deep)


def test_native_entries(t):
    node = t.parse("a.b(x)[k]")
    # slot 0 with the base form's options only, and slot 3
    assert nat.text_for_node(ALL, node) == b"a.b(x)[k]"
    assert nat.text_for_node(PLAIN, node, (True,)) is None
    atom, trailers = node.GetAtom(), node.GetTrailers()
    assert nat.atom_plus_trailers(PLAIN, atom, trailers) == b"a.b()[]"
    assert nat.atom_plus_trailers(PLAIN, atom, []) == b"a"
    assert nat.atom_plus_trailers(PLAIN, atom, trailers[:1], (True,)) == b"a.b"
    assert nat.text_for_node(tp.CNodeToTextConverter(), node) is None


def test_base_class_and_python_subclass(t):
    base = tp.CNodeToTextConverter()
    assert base.TextForNode(t.parse("x")) is None

    class Upper(tp.CNodeToTextConverter):
        def TextForNode(self, node, dotted_name_only=False, discard_simple_parens=True, literal_only=False):
            return (node.fText.upper().encode(), dotted_name_only, discard_simple_parens, literal_only)

    assert nat.text_for_node(Upper(), t.parse("x"), (True,)) == (b"X", True, True, False)
    with pytest.raises(TypeError):
        type("X", (tp.CNodeToTextConverterImpl,), {})


def test_converter_options():
    c = tp.CNodeToTextConverterImpl(0, [], "yes")
    assert c._fIncludeArgText is True
    assert tp.CNodeToTextConverterImpl()._fIncludeArgText is False
    with pytest.raises(AttributeError):
        c._fIncludeArgText = False
    copy = pickle.loads(pickle.dumps(ALL))
    assert copy._fIncludeArgText is True
    assert copy.TextForNode(Trees().parse("f(x)")) == b"f(x)"


@pytest.mark.parametrize("texts, addp, expected", [
    (["a", "b"], False, b"a b"),
    (["a", ":", "b"], False, b"a: b"),
    ([":", "b"], False, b":b"),
    (["a", "#c", "b"], False, b"a b"),
    (["a", "#", "b"], False, b"ab"),
    (["#c"], False, b""),
    (["<errortoken>"], False, b"<errortoken>"),
    (["<errortoken>", "x"], False, b"x"),
    (["x", "<errortoken>y", "z"], False, b"x z"),
    (["a", "", "b"], False, b"a b"),
    (["\u00e9", "x", "\u00e9"], False, "\u00e9 x \u00e9".encode()),
    (["a", "+", "b"], True, b"(a+b)"),
    (["#c"], True, b""),
    (["a", "#c"], True, b"(a)"),
])
def test_compound_texts_join_like_token_texts(t, texts, addp, expected):
    # The children of a compound node are joined with the spacing of the
    # token join, also when nested inside an argument list.
    node = t.make(tp.COperatorExpression, [t.make(tp.CNameLiteral, [], text=s) for s in texts])
    assert BRACKETS.TextForNode(node, add_parens_if_operator=addp) == expected
    call = t.make(tp.CAtomExpr, [t.token("f"), t.make(tp.CTrailer, [t.token("("), node, t.token(")")])])
    inner = expected if not addp else BRACKETS.TextForNode(node)
    assert tp.CNodeToTextConverterImpl(True, False, True).TextForNode(call) == b"f(" + inner + b")"
