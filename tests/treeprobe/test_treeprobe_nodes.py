"""Parse-tree nodes of tervan.treeprobe: the node base and class records, the
module's classes in their order, the node factory with its free lists, and
the release of trees."""
import gc
import pickle

import pytest

import _tpnative as nat
import tervan.treeprobe as tp
from conftest import run_python
from tp_trees import Trees, src

CLASS_ORDER = """CNodeClassInfo CNode CExpression CAtom COperatorExpression CNodeToTextConverter
CNodeFactory CStmt CIfElseExpression CStarExpression CAsName CImportNamesStmt CFromImportStmt
CArgInfo CSingleUsedArgumentNode CFunctionParameterDef CDefiningArglistNode CUsedArglistNode
CParametersNode CClassdefStmt CFuncdefStmt CIfStmt CMatchStmt CCaseStmt CPatternNode
CSequencePatternNode CMappingPatternNode CClassArgumentPatternNode CClassPatternNode CDelStmt
CSingleDecorator CDottedName CMultipleDecorators CLambdaExpr CGlobalStmt CNonlocalStmt CForStmt
CWithStmt CWithItem CPassStmt CExceptClause CExprStmt CAnnotatedAssignNode CBinaryOp CTestExpr
CReturnStmt CYieldExpr CYieldArg CTestListStarExpr CNameLiteral CKeywordLiteral CCompForNode
CListmakerNode CTrailer CAtomExpr CPower CNumberLiteral CStringLiteral CFactorExpr CNamedExpr
CTypeParameter CWithTypeParameters CNodeToTextConverterImpl CNodeWalker""".split()

CLOSED = {"CNamedExpr", "CPower", "CFunctionParameterDef", "CSingleUsedArgumentNode", "CDelStmt",
          "CIfStmt", "CFuncdefStmt", "CClassdefStmt", "CMatchStmt", "CCaseStmt", "CClassPatternNode",
          "CClassArgumentPatternNode", "CNodeToTextConverterImpl", "CNodeWalker"}


@pytest.fixture(scope="module")
def trees():
    return Trees()


# ---------------------------------------------------------------------------
# Module layout


def test_classes_are_module_attributes_in_readying_order():
    # The node classes among all classes of the module (the parser's classes stand between them).
    classes = [k for k, v in vars(tp).items() if isinstance(v, type) and k in CLASS_ORDER]
    assert classes == CLASS_ORDER


@pytest.mark.parametrize("name", CLASS_ORDER)
def test_closed_classes_refuse_subclassing(name):
    cls = getattr(tp, name)
    if name in CLOSED:
        with pytest.raises(TypeError):
            type("X", (cls,), {})
    else:
        assert issubclass(type("X", (cls,), {}), cls)


def test_bases_of_the_node_classes():
    stmt = {"CClassdefStmt", "CFuncdefStmt", "CIfStmt", "CMatchStmt", "CCaseStmt", "CDelStmt",
            "CGlobalStmt", "CNonlocalStmt", "CForStmt", "CWithStmt", "CPassStmt", "CExprStmt",
            "CReturnStmt", "CWithTypeParameters"}
    expr = {"CAtom", "COperatorExpression", "CIfElseExpression", "CStarExpression", "CDottedName",
            "CLambdaExpr", "CTestExpr", "CYieldExpr", "CTestListStarExpr", "CNameLiteral",
            "CKeywordLiteral", "CAtomExpr", "CPower", "CNumberLiteral", "CStringLiteral",
            "CFactorExpr", "CNamedExpr"}
    pattern = {"CSequencePatternNode", "CMappingPatternNode", "CClassArgumentPatternNode",
               "CClassPatternNode"}
    for name in CLASS_ORDER:
        base = getattr(tp, name).__base__.__name__
        if name in stmt:
            assert base == "CStmt", name
        elif name in expr:
            assert base == "CExpression", name
        elif name in pattern:
            assert base == "CPatternNode", name
        elif name in ("CNodeClassInfo", "CNode", "CNodeToTextConverter", "CNodeFactory", "CAsName",
                      "CArgInfo", "CNodeWalker"):
            assert base == "object", name
        elif name == "CNodeToTextConverterImpl":
            assert base == "CNodeToTextConverter"
        else:
            assert base == "CNode", name


def test_rule_lists():
    owners = {}
    for name in CLASS_ORDER:
        cls = getattr(tp, name)
        if "kSupportedRules" in vars(cls):
            for rule in cls.kSupportedRules:
                owners.setdefault(rule.split(":")[0].strip(), set()).add(name)
    assert all(len(v) == 1 for v in owners.values())
    assert tp.CNode.kSupportedRules == [] and tp.CExpression.kSupportedRules == []
    assert tp.CAtom.kSupportedRules == [] and tp.CStmt.kSupportedRules == []
    assert len(tp.COperatorExpression.kSupportedRules) == 10
    assert tp.CTestListStarExpr.kSupportedRules[3:] == [
        "testlist_comp: test ( comp_for | (',' test)* [','] )",
        "testlist_comp: (namedexpr_test|star_expr) ( comp_for | (',' (namedexpr_test|star_expr))* [','] )"]
    assert tp.CExceptClause.kSupportedRules[0] == "except_clause: 'except' [test [('as' | ',') test]]"
    assert owners["power"] == {"CPower"} and owners["term"] == {"COperatorExpression"}
    assert len(owners) == 32


def test_module_constants():
    assert tp.kPy2DefaultGrammar == "Python-Grammar-2.7"
    assert tp.kPy3DefaultGrammar == "Python-Grammar-3.8"
    assert tp.kLiteralPrefix == b":t"
    assert tp.kListInstanceName == b":tlist|0|:"
    assert tp.kFloatLiteralName == b":tfloat|0|:"
    assert tp.kUnicodeInstanceName == b":tunicode|0|:"
    assert tp._GetBuiltinInstanceName("a.b") == b":ta|0|.b|0|:"
    assert not hasattr(tp, "kKeywordLiteralNames")


def test_importer_binds_through_the_shared_declarations(trees):
    # _tpnative binds classes by exact size and the published functions.
    node = trees.parse("x = (a, b)")
    assert nat.is_tuple(node.GetPostEqualsTestExpr(0)) is True
    assert nat.is_tuple(None) is False


def test_second_module_object_is_refused():
    r = run_python(
        "import importlib.util, sys, tervan.treeprobe as tp\n"
        "spec = importlib.util.find_spec('tervan.treeprobe')\n"
        "m = importlib.util.module_from_spec(spec)\n"
        "try:\n"
        "    spec.loader.exec_module(m)\n"
        "except RuntimeError as e:\n"
        "    print(e)\n")
    assert r.stdout.strip() == ("Module 'treeprobe' has already been imported. "
                                "Re-initialisation is not supported.")


# ---------------------------------------------------------------------------
# CNode and CNodeClassInfo


def test_plain_node():
    n = tp.CNode()
    assert (n.fChildren, n.fText, n.fContext, n.fClsInfo, n.fNextFree) == (None,) * 5
    assert n.GetStateName() == "CNode"
    assert repr(n) == "<class 'tervan.treeprobe.CNode'>: CNode"
    assert tp.CAtom().GetStateName() == "CAtom"
    info = tp.CNodeClassInfo(tp.CAtom, 300, "atom")
    a = tp.CAtom(info)
    assert a.fClsInfo is info and a.GetStateName() == "atom"
    assert repr(a) == "<class 'tervan.treeprobe.CAtom'>: atom"
    with pytest.raises(AttributeError):
        n.fText = "x"
    with pytest.raises(TypeError):
        tp.CNode(42)


def test_class_record_arguments():
    assert tp.CNodeClassInfo(tp.CNode, 5, None) is not None
    with pytest.raises(TypeError, match="an integer is required"):
        tp.CNodeClassInfo(tp.CNode, "5", "x")
    with pytest.raises(OverflowError, match="value too large to convert to int"):
        tp.CNodeClassInfo(tp.CNode, 2 ** 31, "x")
    with pytest.raises(TypeError):
        tp.CNodeClassInfo(tp.CNode, 5, b"x")


def test_child_access(trees):
    node = trees.parse("a + b")  # arith_expr: a, +, b
    assert node.GetChildCount() == 3
    assert node.GetChild(3) is None and node.GetChild(-1).fText == "b"
    with pytest.raises(IndexError):
        node.GetChild(-4)
    assert node.GetChildText(1) == "+" and node.GetChildText(3) is None
    assert nat.inline_children(node, -1) == (3, "b")
    assert nat.inline_children(node, 3) == (3, None)
    with pytest.raises(IndexError):
        nat.inline_children(node, -4)
    assert node._DoesChildTextMatch("+") and not node._DoesChildTextMatch("-")
    call = trees.parse("f(x)")
    assert call.GetChildText(1) is None  # a non-terminal child
    leaf = call.GetChild(0)
    assert leaf.GetChildCount() == 0 and leaf.GetChild(0) is None and leaf.GetChildText(0) is None
    assert not leaf._DoesChildTextMatch("f") and nat.inline_children(leaf, 0) == (0, None)
    with pytest.raises(TypeError):
        node._DoesChildTextMatch(1)


def test_python_redefinitions_reach_native_callers(trees):
    class Counting(tp.CAtomExpr):
        def GetChildCount(self):
            return 42

        def GetStateName(self):
            return "renamed"

        def GetSubExprCount(self):
            return 7

    node = trees.make(Counting, [trees.token("x"), trees.token("y")])
    assert nat.slots(node) == (42, "renamed", 7)
    assert repr(node).endswith(": renamed")
    # the Python-visible methods of the class itself run the native body
    assert tp.CAtomExpr.GetChildCount(node) == 2

    class Failing(tp.CNode):
        def GetChildCount(self):
            raise KeyError("boom")

    with pytest.raises(KeyError):
        nat.slots(trees.make(Failing, None))


def test_nodes_pickle_and_collect(trees):
    node = trees.parse("a = 1")
    copy = pickle.loads(pickle.dumps(node))
    assert type(copy) is tp.CExprStmt and src(copy) == "a = 1"
    assert copy.fClsInfo.__class__ is tp.CNodeClassInfo
    with pytest.raises(TypeError):
        tp._RestoreCNode(tp.CNode, ("not a list", None, None, None, None))
    with pytest.raises(TypeError):
        tp._RestoreCNodeClassInfo(tp.CNodeClassInfo, (tp.CNode, 1, "x", "not a node"))
    # a node that is its own child and class records are reclaimed
    info = tp.CNodeClassInfo(tp.CNode, 1000, "loop")
    n = nat.new_node(trees.factory, info, 1000, None, None, [])
    n.fChildren.append(n)
    del n, info
    gc.collect()


def test_long_free_lists_are_released_without_deep_recursion(trees):
    f = tp.CNodeFactory(trees.grammar, trees.cls_list, {}, {}, {})
    nodes = [nat.single(f, 1, "x%d" % i, i, None) for i in range(200000)]
    for n in nodes:
        tp.FinishedWithNode(n)
    del nodes, n
    del f  # drops the record whose free list links 200000 nodes
    gc.collect()


# ---------------------------------------------------------------------------
# Factory


def test_factory_records(trees):
    f = trees.factory
    assert f._fOperatorStrToNumber["("] == 7
    assert nat.name(f, "x", 0).fClsInfo.__class__ is tp.CNodeClassInfo
    kw = nat.keyword(f, "if", 3)
    assert type(kw) is tp.CKeywordLiteral and kw.GetStateName() == "KEYWORD"
    assert kw.fText == "if" and kw.fContext == 3 and kw.fChildren is None


def test_convert_single_nodes(trees):
    f = trees.factory
    assert type(nat.single(f, 1, "if", 0, None)) is tp.CKeywordLiteral
    assert type(nat.single(f, 1, "x", 0, None)) is tp.CNameLiteral
    for t in (55, 56):
        node = nat.single(f, t, "anything", 0, None)
        assert type(node) is tp.CKeywordLiteral and node.GetStateName() == "KEYWORD"
    assert nat.name(f, "if", 0).__class__ is tp.CNameLiteral
    assert nat.operator(f, "(", 7).GetStateName() == "LPAR"
    assert nat.operator(f, "<nope>", 0) is None
    with pytest.raises(IndexError):
        nat.single(f, 100000, None, 0, [nat.name(f, "a", 0), nat.name(f, "b", 1)])
    with pytest.raises(AssertionError):  # TypeError under -O (test_assertion_on_single_child)
        nat.single(f, 2, b"1", 0, None)


def test_trailing_newline_is_dropped(trees):
    f = trees.factory
    x = nat.name(f, "x", 0)
    nl = nat.single(f, 4, "\n", 1, None)
    children = [x, nl]
    sym = trees.grammar.symbol2number["simple_stmt"]
    assert nat.single(f, sym, None, None, children) is x
    assert children == [x]
    assert nl.fText is None and nl.fContext is None
    # the next NEWLINE reuses it
    assert nat.single(f, 4, "\n", 2, None) is nl
    # the node type is checked even here
    with pytest.raises(IndexError):
        nat.single(f, 100000, None, None, [x, nat.single(f, 4, "\n", 1, None)])


def test_assertion_on_single_child(trees, pyrun):
    f = trees.factory
    with pytest.raises(AssertionError):
        nat.single(f, 300, None, None, [nat.name(f, "x", 0)])
    r = pyrun(
        "import sys; sys.path.insert(0, %r)\n"
        "from tp_trees import Trees\nimport _tpnative as nat\n"
        "t = Trees(); f = t.factory\n"
        "n = nat.single(f, t.grammar.symbol2number['atom'], None, None, [nat.name(f, 'x', 0)])\n"
        "print(type(n).__name__, n.GetChildCount())\n"
        "try:\n    nat.single(f, 1, b'x', 0, None)\nexcept TypeError as e:\n    print('TypeError')\n"
        % __import__("os").path.dirname(__file__), optimize=True)
    assert r.stdout.split() == ["CAtom", "1", "TypeError"], r.stderr


def test_factory_without_keywords(trees):
    for kws in (None, {}):
        f = tp.CNodeFactory(trees.grammar, trees.cls_list, kws, {}, {})
        assert type(nat.single(f, 1, "if", 0, None)) is tp.CNameLiteral
        with pytest.raises(AttributeError):
            nat.single(f, 55, "await", 0, None)
        with pytest.raises(AttributeError):
            nat.keyword(f, "if", 0)
    with pytest.raises(TypeError):
        tp.CNodeFactory(trees.grammar, trees.cls_list, ["if"], {}, {})


def test_factory_tells_keywords_from_names_by_text(trees):
    # Keywords of one length and first letter, names that share both, long
    # and non-ASCII names; a change to the dict is seen at the next node.
    kws = {"if": None, "in": None, "is": None, "import": None, "lambda": None, "a" * 16: None}
    f = tp.CNodeFactory(trees.grammar, trees.cls_list, kws, {}, {})

    def kind(text):
        return type(nat.single(f, 1, text, 0, None))

    for text in ("if", "in", "is", "import", "lambda", "a" * 16, "".join(["i", "s"])):
        assert kind(text) is tp.CKeywordLiteral, text
    for text in ("ix", "i", "iff", "imports", "impart", "lambdas", "a" * 15, "a" * 17, "é", "ié", "If", "x"):
        assert kind(text) is tp.CNameLiteral, text
    kws["ix"] = None
    del kws["is"]
    assert kind("ix") is tp.CKeywordLiteral and kind("is") is tp.CNameLiteral


def test_new_node_checks_what_the_record_makes(trees):
    f = trees.factory
    bad = tp.CNodeClassInfo(lambda rec: 42, 1000, "bad")
    with pytest.raises(TypeError, match="Cannot convert int"):
        nat.new_node(f, bad, 1000, "x", 0, None)
    none = tp.CNodeClassInfo(lambda rec: None, 1000, "none")
    with pytest.raises(AttributeError):
        nat.new_node(f, none, 1000, "x", 0, None)
    with pytest.raises(TypeError):
        nat.new_node(f, tp.CNodeClassInfo(tp.CNode, 1000, "x"), 1000, None, 0, ("not", "a list"))


def test_released_nodes_are_reused_last_in_first_out(trees):
    node = trees.parse("a = b")
    names = [node.GetChild(0), node.GetChild(2)]
    rec = names[0].fClsInfo
    tp.FinishedWithNode(node)
    assert all(n.fText is None and n.fContext is None for n in names)
    assert node.fChildren is None and names[0].fClsInfo is rec
    again = nat.name(trees.factory, "c", 9)
    assert again is names[1] and again.fText == "c" and again.fContext == 9
    assert again.fNextFree is names[0]  # the stale link stays
    assert nat.name(trees.factory, "d", 10) is names[0]
    assert trees.parse("x = y").GetChild(0).fText == "x"


def test_recursive_convert_errors(trees):
    f = trees.factory
    with pytest.raises(ValueError):
        nat.convert(f, (1, "x", 0))
    with pytest.raises(TypeError):
        nat.convert(f, (300, None, 0, ("a", "b")))
    with pytest.raises(TypeError):
        nat.convert(f, (300, None, 0, ["a", "b"]))
    with pytest.raises(OverflowError):
        nat.convert(f, (2 ** 40, "x", 0, None))
    deep = (1, "x", 0, None)
    for _ in range(100000):
        deep = (300, None, 0, [deep, (1, "y", 0, None)])
    with pytest.raises(RecursionError):
        nat.convert(f, deep)


# ---------------------------------------------------------------------------
# Release


def test_release_depth_limit(trees, capfd):
    f = trees.factory
    raw = (1, "x", 0, None)
    for _ in range(103):  # the root at depth 0, the leaf at depth 206
        raw = (trees.grammar.symbol2number["atom"], None, 0, [raw, (1, "y", 0, None)])
    root = nat.convert(f, raw)
    chain = [root]
    while chain[-1].fChildren is not None:
        chain.append(chain[-1].fChildren[0])
    capfd.readouterr()
    tp.FinishedWithNode(root)
    out = capfd.readouterr().out
    assert out == "depth too great\n" * 2  # both children of the node at depth 100
    assert chain[100].fChildren is None and chain[101].fText is None and chain[101].fChildren is not None
    assert chain[102].fChildren is not None
    assert nat.finished(chain[102], 101) is None  # over the limit: untouched
    assert chain[102].fChildren is not None


def test_release_errors(trees):
    with pytest.raises(AttributeError):
        tp.FinishedWithNode(None)
    with pytest.raises(TypeError):
        tp.FinishedWithNode("x")
    with pytest.raises(TypeError):
        tp.NotCompiledFinishedWithNode(3)
    with pytest.raises(AttributeError):
        nat.discard(trees.factory, None)
    # a child that is not a node is refused, not written into
    info = tp.CNodeClassInfo(tp.CNode, 1000, "holder")
    holder = nat.new_node(trees.factory, info, 1000, None, None, [trees.token("x"), "text", None])
    with pytest.raises(TypeError):
        tp.FinishedWithNode(holder)
    assert holder.fChildren is not None and holder.fChildren[1] == "text"
    assert nat.new_node(trees.factory, info, 1000, None, None, None) is holder  # pushed first
    holder2 = nat.new_node(trees.factory, info, 1000, None, None, [None])
    with pytest.raises(AttributeError):
        tp.NotCompiledFinishedWithNode(holder2)


def test_python_class_mixing_node_tables_is_refused(trees):
    class Mixed(tp.CStmt, tp.CExpression):
        pass
    with pytest.raises(TypeError, match="vtable conflict"):
        Mixed()
    with pytest.raises(TypeError, match="vtable conflict"):
        trees.make(Mixed, [])

    class Fine(tp.CAtom, tp.CExpression):
        pass
    assert Fine().GetSubExprCount is not None


def test_redefined_child_count_cannot_mislead_native_readers(trees):
    class Lying(tp.CNode):
        def GetChildCount(self):
            return 5
    liar = trees.make(Lying, None)
    with pytest.raises(TypeError):
        tp._ProcessAsNamesList(liar)
    lying_atom = trees.make(type("LyingAtom", (tp.CAtom,), {"GetChildCount": lambda self: 3}), None)
    assert tp.DropSimpleParens(lying_atom) is lying_atom
