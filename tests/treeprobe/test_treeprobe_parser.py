"""tervan.treeprobe's logical-line parser: module set-up, the grammar parser
(synthetic context tokens, special cases, type parameters), the match/case
parser, the analyzer, embedded expressions and syntax errors."""
import ast
import io
import os
import sys
import types

import pytest

import config
import syntaxshed.stmtspan as splitter
import tervan.quickgrammar as qg
import tervan.stmtspan  # noqa: F401  (registers the span factory)
import tervan.treeprobe as tp
import vornutils.reflect as reflect

CLASS_ORDER = """CNodeClassInfo CNode CExpression CAtom COperatorExpression CPGenAnalyzer CNodeToTextConverter
CNodeFactory CStmt CIfElseExpression CStarExpression CAsName CImportNamesStmt CFromImportStmt CArgInfo
CSingleUsedArgumentNode CFunctionParameterDef CDefiningArglistNode CUsedArglistNode CParametersNode CClassdefStmt
CFuncdefStmt CIfStmt CMatchStmt CCaseStmt CPatternNode CSequencePatternNode CMappingPatternNode
CClassArgumentPatternNode CClassPatternNode CDelStmt CSingleDecorator CDottedName CMultipleDecorators CLambdaExpr
CGlobalStmt CNonlocalStmt CForStmt CWithStmt CWithItem CPassStmt CExceptClause CExprStmt CAnnotatedAssignNode
CBinaryOp CTestExpr CReturnStmt CYieldExpr CYieldArg CTestListStarExpr CNameLiteral CKeywordLiteral CCompForNode
CListmakerNode CTrailer CAtomExpr CPower CNumberLiteral CStringLiteral CFactorExpr CNamedExpr CTypeParameter
CWithTypeParameters CNodeToTextConverterImpl CNodeWalker CDispatchWalker CMatchCaseStatementParser
CPGenParserImpl CTypeHintWalker CPGenAnalyzerImpl""".split()


@pytest.fixture(scope="module")
def an():
    return tp.CPGenAnalyzerImpl((3, 11, 4))


def spans(src):
    return splitter.CreateStmtSpanParser().GetStmtSpanList(io.BytesIO(src.encode()).readline, 0)


def span(src):
    return spans(src)[0]


def shape(node):
    """(class name, text, context) for leaves, (class name, [children]) otherwise."""
    if node is None:
        return None
    if node.fChildren is None:
        return (type(node).__name__, node.fText, node.fContext)
    return (type(node).__name__, [shape(c) for c in node.fChildren])


def leaves(node):
    if node.fChildren is None:
        return [(node.fText, node.fContext)]
    return [x for c in node.fChildren for x in leaves(c)]


def parse(an, src):
    return an.ParseToNode(span(src), False)


def parse_error(an, src):
    with pytest.raises(qg.ParseError) as info:
        an.ParseToNode(span(src), False)
    return info.value


# ---------------------------------------------------------------------------
# Module set-up


def test_module_classes_bases_and_constants():
    assert [k for k, v in vars(tp).items() if isinstance(v, type)] == CLASS_ORDER
    assert tp.CPGenAnalyzer.__base__ is qg.NodeConverter
    assert tp.CPGenParserImpl.__base__ is tp.CPGenAnalyzer and tp.CPGenAnalyzerImpl.__base__ is tp.CPGenAnalyzer
    assert tp.CTypeHintWalker.__base__ is tp.CDispatchWalker
    assert (tp.kPy2DefaultGrammar, tp.kPy3DefaultGrammar) == ("Python-Grammar-2.7", "Python-Grammar-3.8")
    assert tp.quickgrammar is qg and tp.config is config and tp.reflect is reflect
    assert tp.CPGenParserImpl.__doc__ == " Analyzes logical using a parser implemented via the pgen2 package "
    k = tp.CPGenParserImpl.kClsForState
    assert list(k)[:3] == ["NAME", "STRING", "NUMBER"] and k["factor"] is tp.CFactorExpr


def test_import_in_a_fresh_interpreter(pyrun):
    # quickgrammar comes in with treeprobe; deprecation warnings as errors do not stop the import.
    code = ("import sys, tervan.treeprobe as tp; print('tervan.quickgrammar' in sys.modules, "
            "tp.CPGenAnalyzerImpl((3, 11, 4)) is not None)")
    for prelude in ("", "import warnings; warnings.simplefilter('error'); "):
        r = pyrun(prelude + code)
        assert r.returncode == 0, r.stderr
        assert r.stdout.split() == ["True", "True"]


def test_default_grammar_is_bound_when_the_module_loads(monkeypatch, an):
    monkeypatch.setattr(tp, "kPy3DefaultGrammar", "no-such-grammar")
    assert tp.CPGenParserImpl((3, 11)) is not None
    assert tp.CPGenAnalyzerImpl((3, 11)) is not None


# ---------------------------------------------------------------------------
# Grammar parser set-up


@pytest.mark.parametrize("version, expected", [((3, 6, 8), False), ((3, 7), True), ((3, 7, 0), True)])
def test_async_always_keyword_by_version(version, expected):
    p = tp.CPGenParserImpl(version)
    assert p._fAsyncAlwaysKeyword is expected and p._fVersionTriple == version
    assert isinstance(p._fMatchCaseStatementParser, tp.CMatchCaseStatementParser)


def test_parser_construction_errors(tmp_path):
    with pytest.raises(TypeError, match="'<=' not supported|'>=' not supported"):
        tp.CPGenParserImpl(None)
    with pytest.raises(TypeError, match="Expected tuple, got list"):
        tp.CPGenParserImpl([3, 11])
    with pytest.raises(FileNotFoundError):
        tp.CPGenParserImpl((3, 11), str(tmp_path / "missing"))
    with pytest.raises(TypeError):
        tp.CPGenAnalyzerImpl()
    bad = tmp_path / "g"
    bad.write_text("single_input: NEWLINE\n")
    with pytest.raises(KeyError):
        tp.CPGenParserImpl((3, 11), str(bad))


def test_grammar_file_lookup(monkeypatch):
    asked = []
    real = config.GetVornFilename
    monkeypatch.setattr(config, "GetVornFilename", lambda rel: asked.append(rel) or real(rel))
    tp.CPGenParserImpl((3, 11), "Python-Grammar-2.7", None, False)
    assert asked == ["resources/pgen-grammars/Python-Grammar-2.7"]
    tp.CPGenParserImpl((3, 11), real("resources/pgen-grammars/Python-Grammar-3.8"))
    assert len(asked) == 1  # absolute paths are used unchanged


def test_keywords_and_class_list():
    p = tp.CPGenParserImpl((3, 11), tp.kPy3DefaultGrammar, [b"if"])
    an = tp.CPGenAnalyzerImpl((3, 11), tp.kPy3DefaultGrammar, [b"if"])
    node = an.ParseTokenListToNode(["if", "x", ":"], False)
    assert type(node.fChildren[0]) is tp.CKeywordLiteral and type(node.fChildren[3]) is tp.CNameLiteral  # "pass"
    lst = p._BuildClsForStateList()
    gram = make_grammar()
    assert len(lst) == max(gram.number2symbol) + 1
    assert lst[0] is tp.CNode and lst[1] is tp.CNameLiteral and lst[2] is tp.CNumberLiteral
    assert lst[3] is tp.CStringLiteral
    sym = gram.symbol2number
    assert lst[sym["term"]] is tp.COperatorExpression and lst[sym["power"]] is tp.CPower
    assert lst[sym["sync_comp_for"]] is tp.CCompForNode and lst[sym["suite"]] is tp.CNode
    assert tp.CPGenParserImpl.kClsForState["power"] is tp.CPower


def make_grammar():
    import warnings
    import tervan._quickreach as qr
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        from lib2to3.pgen2 import pgen
    names = {v: k[9:] for k, v in vars(qr).items() if k.startswith("kTokenId_") and isinstance(v, int)}
    ops = dict(pgen.grammar.opmap, **{"...": 52, "->": 51, ":=": 53})
    path = config.GetVornFilename("resources/pgen-grammars/Python-Grammar-3.8")
    return qg.ParserGenerator(path, tok_number2name=names, op_text2number=ops).make_grammar()


# ---------------------------------------------------------------------------
# Token feeding and tree building


@pytest.mark.parametrize("toks, cls, texts", [
    (["else", ":"], "CIfStmt",
     [("if", 0), ("0", 0), (":", 0), ("pass", 0), ("else", 0), (":", 1), ("pass", 2)]),
    (["elif", "x", ":"], "CIfStmt", [("if", 0), ("x", 1), (":", 2), ("pass", 3)]),
    (["finally", ":"], "CNode", [("try", 0), (":", 0), ("pass", 0), ("finally", 0), (":", 1), ("pass", 2)]),
    (["try", ":"], "CNode", [("try", 0), (":", 1), ("pass", 2), ("finally", 2), (":", 2), ("pass", 2)]),
    (["try", ":", "x", "=", "1"], "CNode",
     [("try", 0), (":", 1), ("x", 2), ("=", 3), ("1", 4), ("finally", 5), (":", 5), ("pass", 5)]),
    (["@", "dec"], "CSingleDecorator", [("@", 0), ("dec", 1), ("\n", 2)]),
    (["def", "f", "(", ")", ":"], "CFuncdefStmt", [("def", 0), ("f", 1), ("(", 2), (")", 3), (":", 4), ("pass", 5)]),
    (["if", "x", ":", "# c\n"], "CIfStmt", [("if", 0), ("x", 1), (":", 2), ("pass", 4)]),
    (["x", "=", "1"], "CExprStmt", [("x", 0), ("=", 1), ("1", 2)]),
    (["x", "=", "\\", "1"], "CExprStmt", [("x", 0), ("=", 1), ("1", 3)]),
])
def test_synthetic_context_tokens(an, toks, cls, texts):
    node = an.ParseTokenListToNode(toks, False)
    assert type(node).__name__ == cls
    assert leaves(node) == texts


# Letters before a quote make a string prefix; letters alone, however short,
# are a name (token texts made fresh, so their kind is found anew).
@pytest.mark.parametrize("text, cls", [
    ("_x", "CNameLiteral"), ("x1", "CNameLiteral"), ("r", "CNameLiteral"), ("Rb", "CNameLiteral"),
    ("fr", "CNameLiteral"), ("\u00e4b", "CNameLiteral"),
    ("r'a'", "CStringLiteral"), ("Rb\"a\"", "CStringLiteral"), ("f'a'", "CStringLiteral"),
    ("br'a'", "CStringLiteral"), ("u'a'", "CStringLiteral"), ("'a'", "CStringLiteral"),
    ("1", "CNumberLiteral"), (".5", "CNumberLiteral"),
])
def test_token_kind_of_a_value(an, text, cls):
    node = an.ParseTokenListToNode(["x", "=", "".join(list(text))], False)
    assert type(node.fChildren[2]).__name__ == cls


def test_except_line_and_comment_only_and_empty(an):
    node = an.ParseTokenListToNode(["except", "E", ":"], False)
    assert [t for t, _ in leaves(node)] == ["try", ":", "pass", "except", "E", ":", "pass"]
    assert type(node.fChildren[3]) is tp.CExceptClause
    assert shape(an.ParseTokenListToNode(["# c\n"], False)) == ("CNode", "\n", 1)
    assert an.ParseTokenListToNode([], False) is None
    # More than one statement, or a statement and a newline of its own, is
    # not one logical line: no node.
    for toks in (["x", "=", "1", "\n"], ["pass", "\n", "pass"], ["\n", "x"]):
        assert an.ParseTokenListToNode(toks, False) is None


@pytest.mark.parametrize("src,cls,texts", [
    # The closing NEWLINE of a statement alone in its simple_stmt leaves no node ...
    ("x = 1\n", "CExprStmt", ["x", "=", "1"]),
    ("for x in y: z(x)\n", "CForStmt", ["for", "x", "in", "y", ":", "z", "(", "x", ")"]),
    ("else: x\n", "CIfStmt", ["if", "0", ":", "pass", "else", ":", "x"]),
    ("try:\n", "CNode", ["try", ":", "pass", "finally", ":", "pass"]),
    # ... while beside a ';' it stays a leaf of the simple_stmt, as does a decorator's.
    ("x = 1;\n", "CNode", ["x", "=", "1", ";", "\n"]),
    ("a; b\n", "CNode", ["a", ";", "b", "\n"]),
    ("if a: b; c\n", "CIfStmt", ["if", "a", ":", "b", ";", "c", "\n"]),
    ("@d\n", "CSingleDecorator", ["@", "d", "\n"]),
])
def test_closing_newline_of_a_statement(an, src, cls, texts):
    for _ in range(2):  # the second time from nodes given back
        node = parse(an, src)
        assert type(node).__name__ == cls and [t for t, _ in leaves(node)] == texts
        tp.FinishedWithNode(node)


def test_async_and_await_ids():
    old = tp.CPGenAnalyzerImpl((3, 6, 8))
    node = old.ParseTokenListToNode(["async", "def", "f", "(", ")", ":"], False)
    assert [t for t, _ in leaves(node)][:2] == ["async", "def"] and type(node.fChildren[0]) is tp.CKeywordLiteral
    for toks in (["async", "with", "x", ":"], ["await", "x"]):
        with pytest.raises(qg.ParseError):
            old.ParseTokenListToNode(toks, False)
        assert old.ParseTokenListToNode(toks, True) is not None
    new = tp.CPGenAnalyzerImpl((3, 11))
    assert type(new.ParseTokenListToNode(["await", "x"], False)).__name__ == "CAtomExpr"


def test_python2_grammar_feeds_ellipsis_as_dots():
    an2 = tp.CPGenAnalyzerImpl((2, 7, 18), tp.kPy2DefaultGrammar, None, False)
    node = an2.ParseTokenListToNode(["x", "[", "...", "]"], False)
    assert leaves(node) == [("x", 0), ("[", 1), (".", 2), (".", 2), (".", 2), ("]", 3)]
    node = an2.ParseTokenListToNode(["print", "x", ",", "y"], False)
    assert [t for t, _ in leaves(node)] == ["print", "x", ",", "y"]


def test_continuation_backslashes(an):
    # A backslash at a line end is skipped; one followed by a token on its line is fed (and rejected here).
    node = parse(an, "x = \\\n  1\n")
    assert leaves(node) == [("x", 0), ("=", 1), ("1", 3)]
    p = tp.CPGenParserImpl((3, 11))
    positions = ((0, 0), (0, 2), (0, 4), (1, 2))
    assert [p._ShouldSkipSlash(i, positions) for i in (2, 3, 4)] == [True, True, False]
    assert p._ShouldSkipSlash(0, ((0, 0), (0, 2))) is False
    assert p._ShouldSkipSlash(5, None) is True
    with pytest.raises(TypeError):
        p._ShouldSkipSlash("x", None)


def test_parse_errors_carry_token_indices(an):
    e = parse_error(an, "x = )\n")
    assert (e.context, e.value) == (2, ")")
    with pytest.raises(qg.ParseError) as info:
        an.ParseTokenListToNode(["x", "=", "("], False)
    assert info.value.context == 3  # the NEWLINE fed after the tokens
    with pytest.raises(qg.ParseError) as info:
        an.ParseTokenListToNode(["x", "=", "a", "<errortoken> $", "b"], False)
    assert (info.value.type, info.value.context) == (201, 3)


@pytest.mark.parametrize("src, context", [
    ("x = a $ b\n", 3),
    ("x = a ? b\n", 3),
    ("x: int = a $ b\n", 5),
    ("x = (a $\n b)\n", 4),
    ("match a $ b:\n", 2),
    ("x = 1 $\n", 3),
    ("x = 'abc\n", 2),        # an unterminated string
    ("x = f'abc\n", 2),       # an unterminated f-string, a long text of its own
])
def test_error_tokens_are_refused_where_they_stand(an, src, context):
    """An error token is fed as the error token, which no grammar rule takes, never as the
    operator '<' its text starts with (which made 'x = a $ b' a comparison)."""
    e = parse_error(an, src)
    assert (e.msg, e.type, e.context) == ("bad token", 201, context)
    assert e.value.startswith("<errortoken> ")
    s = span(src)
    err = an.AnalyzeSingleLogical(s, False)
    assert type(err) is SyntaxError and err.msg == "invalid syntax" and s.fTypeEquivs is None


def test_an_error_token_takes_no_kept_conversion_of_a_comparison(an):
    for _ in range(3):
        assert type(parse(an, "y = c < d\n")).__name__ == "CExprStmt"
    assert parse_error(an, "x = a $ b\n").type == 201


def test_names_with_combining_marks_and_connectors_are_one_leaf(an):
    # each leaf holds the name in the form the interpreter binds (NFKC)
    for name, bound in (("d\u0947v",) * 2, ("a\u00b7b",) * 2, ("a\u203fb",) * 2, ("\u2118",) * 2,
                        ("\u216bx", "XIIx")):
        assert leaves(parse(an, name + " = 1\n")) == [(bound, 0), ("=", 1), ("1", 2)]


def test_argument_checks(an):
    with pytest.raises(TypeError, match="Expected list, got tuple"):
        an.ParseTokenListToNode(("x",), False)
    with pytest.raises(TypeError, match="Expected tuple, got list"):
        an.GetTypeParameterNodes(["class", "C"])
    with pytest.raises(TypeError):
        an.ParseToNode("x = 1", False)
    with pytest.raises(TypeError, match="Expected unicode"):
        an.ParseTokenListToNode(["x", 1], False)
    with pytest.raises(TypeError, match="not iterable"):
        an.ParseTokenListToNode(None, False)
    p = tp.CPGenParserImpl((3, 11))
    with pytest.raises(TypeError):
        p.DiscardNode("x")


def test_trees_go_back_to_the_free_lists(an):
    p = tp.CPGenParserImpl((3, 11))
    n1 = an.ParseTokenListToNode(["x", "=", "1"], False)
    kept = n1.fChildren[0]
    tp.FinishedWithNode(n1)
    n2 = an.ParseTokenListToNode(["y", "=", "2"], False)
    assert any(c is kept for c in n2.fChildren)
    p.DiscardNode(n2)


# Statements with the same grammar labels as the one before them (texts,
# comments, continuations and token indices apart), and ones that differ
# from it only in a keyword.
SAME_LABELS = [
    ("x = f(a, b.c)\n", "y = g(d, e.f)\n"),
    ("x = [1,  # one\n     2]\n", "y = [3, 4]\n"),
    ("x = \\\n  1 + 2\n", "y = 3 + 4\n"),
    ("elif a == b:\n", "elif c == d:  # c\n"),
    ("except E as e:\n", "except F as g:\n"),
    ("else:\n", "else :\n"),
    ("try:\n", "try:  # t\n"),
    ("@d(1)\n", "@e(2)\n"),
    ("if a: b; c\n", "if d: e; f\n"),
    ("def f(a, *b, c=1, **d) -> int: return a\n", "def g(e, *h, i=2, **j) -> str: return e\n"),
    ("async def f(): await x\n", "async def g(): await y\n"),
    ("class C(B, metaclass=M): pass\n", "class D(A, metaclass=N): pass\n"),
    ("x: int = 5\n", "y: str = 6\n"),
    ("z = [i * 2 for i in r if i]\n", "w = [j * 3 for j in s if j]\n"),
    ("x = a if b else c\n", "y = d if e else f\n"),
    ("return\n", "return  # nothing\n"),
    ("x\n", "y\n"),
    ("x = not y\n", "x = nut y\n"),
    ("x = a + b\n", "x = a and b\n"),
    ("print(x)\n", "print(y)\n"),
]


def test_statements_of_the_same_labels_are_parsed_alike(an, pyrun):
    # A fresh process parses each second statement first (by the grammar
    # parser); here each is parsed after the first one of its pair was
    # parsed twice (its conversions kept and then made again).
    code = """if 1:
        import io
        import syntaxshed.stmtspan as splitter
        import tervan.stmtspan
        import tervan.quickgrammar as qg
        import tervan.treeprobe as tp
        from test_treeprobe_parser import SAME_LABELS, shape
        an = tp.CPGenAnalyzerImpl((3, 11, 4))
        for _, src in SAME_LABELS:
            s = splitter.CreateStmtSpanParser().GetStmtSpanList(io.BytesIO(src.encode()).readline, 0)[0]
            try:
                print(repr(shape(an.ParseToNode(s, False))))
            except qg.ParseError as e:
                print(repr(("ParseError", e.context, e.value)))
    """
    r = pyrun(code)
    assert r.returncode == 0, r.stderr
    fresh = r.stdout.splitlines()
    assert len(fresh) == len(SAME_LABELS)

    def parsed(src):
        try:
            return repr(shape(parse(an, src)))
        except qg.ParseError as e:
            return repr(("ParseError", e.context, e.value))

    for (first, second), expected in zip(SAME_LABELS, fresh):
        once = parsed(first)
        assert parsed(first) == once == parsed(first)
        assert parsed(second) == expected, (first, second)
        assert parsed(second) == expected
    for _ in range(3):
        assert parsed("x = )\n") == repr(("ParseError", 2, ")"))


def test_reused_nodes_keep_reference_counts_balanced(pyrun):
    # Trees made from nodes of the free lists and given back hold and drop
    # references evenly: the counts of None and of the token texts of their
    # own (not shared with the rest of the process) come back to where they
    # were, however many times it is done. The token-id cache lets go of the
    # texts it drops sixteen at a time, so the counts are compared a multiple
    # of sixteen rounds apart, when the same drops wait in it. The counts are
    # the whole process's: they are read in a child of its own, where no
    # thread or garbage left behind by other tests takes or drops one in
    # between, with the collector off.
    code = """if 1:
        import gc, io, sys
        import syntaxshed.stmtspan as splitter
        import tervan.stmtspan
        import tervan.treeprobe as tp
        an = tp.CPGenAnalyzerImpl((3, 11, 4))
        def span(src):
            return splitter.CreateStmtSpanParser().GetStmtSpanList(io.BytesIO(src.encode()).readline, 0)[0]
        lines = [span(src) for src in ("x = f(a, b.c)\\n", "def g(a, *b): pass\\n", "@d\\nclass C(B): pass\\n",
                                       "if a: b; c\\n", "y = [1.5, 'two', x[3]]\\n")]
        def round_():
            for s in lines:
                tp.FinishedWithNode(an.ParseToNode(s, False))
        round_()
        texts = [t for s in lines for t in s.fToks if sys.getrefcount(t) < 100]
        assert "'two'" in texts and "1.5" in texts, texts
        counts = lambda: [sys.getrefcount(None)] + [sys.getrefcount(t) for t in texts]
        gc.collect()
        gc.disable()
        before = counts()
        for _ in range(64):
            round_()
        after = counts()
        assert after == before, (before, after)
        print("ok")
    """
    r = pyrun(code)
    assert r.returncode == 0 and r.stdout.strip() == "ok", r.stderr


def test_freed_parsers_and_walkers_give_back_their_references(pyrun):
    # The parser, analyzer, match/case parser and walkers leave None in their
    # fields when the collector clears them; freeing one (made whole, or
    # refused by its constructor) must not leave a reference to None behind
    # for each such field. Counted in a child of its own (some of them are
    # freed by the collector, as they hold cycles).
    code = """if 1:
        import gc, sys
        import tervan.treeprobe as tp
        def make(f):
            try:
                f()
            except (TypeError, ValueError):
                pass
        makers = [
            lambda: tp.CPGenParserImpl((3, 11)),
            lambda: tp.CPGenParserImpl(None),
            lambda: tp.CPGenAnalyzerImpl(tp.CPGenParserImpl((3, 11))),
            lambda: tp.CPGenAnalyzerImpl(),
            lambda: tp.CMatchCaseStatementParser(tp.CPGenParserImpl((3, 11))),
            lambda: tp.CMatchCaseStatementParser(5),
            lambda: tp.CDispatchWalker({}),
            lambda: tp.CDispatchWalker(1, 2, 3),
            lambda: tp.CTypeHintWalker(),
        ]
        for f in makers:
            make(f)
        for f in makers:
            gc.collect()
            before = sys.getrefcount(None)
            for _ in range(50):
                make(f)
            gc.collect()
            after = sys.getrefcount(None)
            assert after - before < 50, (makers.index(f), before, after)
        print("ok")
    """
    r = pyrun(code)
    assert r.returncode == 0 and r.stdout.strip() == "ok", (r.stdout, r.stderr)


# ---------------------------------------------------------------------------
# Special cases


def test_parenthesized_with(an):
    node = parse(an, "with (open(a) as f, open(b) as g,):\n")
    plain = parse(an, "with open(a) as f, open(b) as g:\n")
    texts = lambda n: [t for t, _ in leaves(n)]  # noqa: E731
    assert type(node) is tp.CWithStmt and texts(node) == texts(plain)
    names = {t: c for t, c in leaves(node) if t in ("f", "g")}
    assert names == {"f": 7, "g": 14}
    assert texts(parse(an, "with (a, b) as c:\n")) == texts(parse(an, "with a, b as c:\n"))
    assert texts(parse(an, "with (f()) as g:\n"))[:4] == ["with", "f", "(", ")"]
    for src in ("with (a as b:\n", "async with (a as b):\n"):
        parse_error(an, src)
    # Parentheses that belong to the one expression they hold stay.
    for src, first in (("with (lock := get()):\n", ["with", "(", "lock", ":="]),
                       ("with (m := open(p)) as f:\n", ["with", "(", "m", ":="]),
                       ("with (yield):\n", ["with", "(", "yield", ")"])):
        node = parse(an, src)
        assert type(node) is tp.CWithStmt and texts(node)[:4] == first
    # A statement refused either way gets the error of its rewritten form.
    s = span("with (a as b, c d):\n")
    err = an.AnalyzeSingleLogical(s, False)
    assert type(err) is SyntaxError and (err.lineno, err.offset) == (1, 17)


def test_dispatch_skips_leading_comments_and_continuations(an):
    toks = ["# c", "\\", "with", "(", "a", "as", "b", ")", ":"]
    positions = [(0, 0), (1, 0)] + [(2, i) for i in range(7)]
    node = an.ParseToNode(raw_span(toks, positions=positions), False)
    assert type(node) is tp.CWithStmt and [t for t, _ in leaves(node)][:4] == ["with", "a", "as", "b"]
    assert an.ParseToNode(raw_span(["# c"]), False) is not None  # comments only: no dispatch, grammar as usual


def test_except_star(an):
    node = parse(an, "except* ValueError as e:\n")
    clause = node.fChildren[3]
    assert type(clause) is tp.CExceptClause
    assert [(t, c) for t, c in leaves(clause)] == [("except", 0), ("ValueError", 2), ("as", 3), ("e", 4)]
    assert parse_error(an, "except*:\n").context == 1


def test_type_parameter_lists(an):
    node = parse(an, "class C[T, *Ts, **P](Base):\n")
    assert type(node) is tp.CWithTypeParameters
    t, ts, p, cls = node.fChildren
    assert [shape(c) for c in ts.fChildren] == [("CNode", "*", 5), ("CNameLiteral", "Ts", 6)]
    assert type(cls) is tp.CClassdefStmt and [x for x, _ in leaves(cls)][:3] == ["class", "C", "("]
    assert (t.GetName(), ts.GetPrefix(), p.GetPrefix()) == ("T", "*", "**")
    node = parse(an, "def f[T: (int, str)](x: T) -> T:\n")
    param = node.fChildren[0]
    assert len(param.fChildren) == 3 and type(param.fChildren[2]) is tp.CAtom
    assert leaves(param.fChildren[2])[0] == ("(", 5)
    node = parse(an, "async def f[T]():\n")
    assert type(node) is tp.CWithTypeParameters and leaves(node.fChildren[-1])[0][0] == "async"
    assert type(parse(an, "type Alias = int\n")) is tp.CExprStmt
    node = parse(an, "type Alias[T] = list[T]\n")
    assert type(node) is tp.CWithTypeParameters and type(node.fChildren[1]) is tp.CExprStmt
    assert len(parse(an, "class C[]:\n").fChildren) == 1
    assert len(parse(an, "class C[T,]:\n").fChildren) == 2
    assert len(parse(an, "class C[T,,U]:\n").fChildren) == 3
    for src in ("type(x)\n", "type = 3\n", "type.attr\n", "class C:\n", "def f(x):\n"):
        assert type(parse(an, src)) is not tp.CWithTypeParameters


@pytest.mark.parametrize("src, context", [
    ("class C[T = int]:\n", 4), ("class C[T:]:\n", 4), ("class C[1]:\n", 3), ("class C[*]:\n", 3),
    ("class C[T:\n", 2), ("class C[T: 1 +]:\n", 7),
])
def test_type_parameter_errors(an, src, context):
    assert parse_error(an, src).context == context


def test_get_type_parameter_nodes(an):
    toks = ("def", "f", "[", "T", ",", "1", ",", "*", "Ts", ",", "U", ":", "int", "]", "(", ")", ":")
    got = an.GetTypeParameterNodes(toks)
    assert [n.GetName() for n in got] == ["T", "Ts", "U"]
    assert an.GetTypeParameterNodes(("x", "=", "1")) == [] and an.GetTypeParameterNodes(("class", "C", ":")) == []
    assert [n.GetName() for n in an.GetTypeParameterNodes(("async", "class", "C", "[", "T", "]"))] == ["T"]
    with pytest.raises(qg.ParseError) as info:
        an.GetTypeParameterNodes(("class", "C", "[", "T"))
    assert info.value.context == 2


# ---------------------------------------------------------------------------
# Match and case statements


def test_match_statements(an):
    node = parse(an, "match x:  # note\n")
    assert type(node) is tp.CMatchStmt
    assert [shape(c)[:2] for c in node.fChildren] == [("CNameLiteral", "match"), ("CNameLiteral", "x"), ("CNode", ":")]
    assert node.fChildren[0].fContext == (0, 0) and node.fChildren[1].fContext == 1
    assert type(parse(an, "match (x):\n").fChildren[1]) is tp.CAtom
    assert type(parse(an, "match x, y:\n").fChildren[1]) is tp.CTestListStarExpr
    assert parse(an, "match {1: 2}:\n").fChildren[2].fContext == (0, 12)
    for src in ("match = 3\n", "match(x)\n", "match.group(1)\n", "match: int = 0\n"):
        assert type(parse(an, src)) is not tp.CMatchStmt
    parse_error(an, "match x: pass\n")
    mc = tp.CPGenParserImpl((3, 11))._fMatchCaseStatementParser
    assert mc._fToks is None and mc._fPositions is None


CASES = [
    ("case x:", "CCaseStmt", ["case", "x", ":"]),
    ("case _:", "CCaseStmt", ["case", "_", ":"]),
    ("case x: pass", "CCaseStmt", ["case", "x", ":", "pass"]),
    ("case -1:", "CPatternNode", ["-", "1"]),
    ("case 1+2j:", "CPatternNode", ["1", "+", "2j"]),
    ("case -1-2j:", "CPatternNode", ["-", "1", "-", "2j"]),
    ("case 1:", "CNumberLiteral", ["1"]),
    ("case (x):", "CPatternNode", ["(", "x", ")"]),
    ("case (x,):", "CSequencePatternNode", ["(", "x", ",", ")"]),
    ("case []:", "CSequencePatternNode", ["[", "]"]),
    ("case [a, *rest]:", "CSequencePatternNode", ["[", "a", ",", "*", "rest", "]"]),
    ("case {1: v, **rest}:", "CSequencePatternNode", ["{", "1", ":", "v", "**", "rest", "}"]),
    ("case Point(1, y=2):", "CClassPatternNode", ["Point", "(", "1", ",", "y", "=", "2"]),
    ("case a.b.C():", "CClassPatternNode", ["a", ".", "b", ".", "C", "("]),
    ("case 1 | 2 | 3:", "CPatternNode", ["1", "|", "2", "|", "3"]),
    ("case a | b as c:", "CPatternNode", ["a", "|", "b", "as", "c"]),
    ("case (1 | 2) as y:", "CPatternNode", ["(", "1", "|", "2", ")", "as", "y"]),
    ("case Color.RED:", "CExpression", ["Color", ".", "RED"]),
    # a comma at the top level: an open sequence, its elements and commas without brackets
    ("case a, b:", "CSequencePatternNode", ["a", ",", "b"]),
    ("case 0, *x:", "CSequencePatternNode", ["0", ",", "*", "x"]),
    ("case *x, 2,:", "CSequencePatternNode", ["*", "x", ",", "2", ","]),
    ("case y as v, [z]:", "CSequencePatternNode", ["y", "as", "v", ",", "[", "z", "]"]),
    ("case a | b, c:", "CSequencePatternNode", ["a", "|", "b", ",", "c"]),
]


@pytest.mark.parametrize("src, cls, texts", CASES)
def test_case_patterns(an, src, cls, texts):
    node = parse(an, src + "\n")
    assert type(node) is tp.CCaseStmt
    pattern = node if cls == "CCaseStmt" else node.fChildren[1]
    assert type(pattern).__name__ == cls
    assert [t for t, _ in leaves(pattern)] == texts


def test_case_shapes_and_contexts(an):
    node = parse(an, "case x if x > 0: pass\n")
    assert len(node.fChildren) == 5 and type(node.fChildren[2]) is tp.CIfStmt
    assert leaves(node.fChildren[2])[:2] == [("if", 2), ("x", 3)]  # the statement's own indices
    assert node.fChildren[4].fContext == 7 and node.fChildren[3].fContext == (0, 15)
    assert [type(c) for c in parse(an, "case ((x)):\n").fChildren[1].fChildren][1] is tp.CPatternNode
    cls = parse(an, "case Point(1, y=2):\n").fChildren[1]
    assert type(cls.fChildren[0]) is tp.CExpression and type(cls.fChildren[-1]) is tp.CClassArgumentPatternNode
    assert type(parse(an, "case = 1\n")) is tp.CExprStmt
    assert type(parse(an, "case(x)\n")) is not tp.CCaseStmt


@pytest.mark.parametrize("src, value, context", [
    ("case ():", ")", (0, 6)),
    ("case [*1]:", "*", (0, 6)),
    ("case Point(y 2 = 3):", "=", (0, 15)),
    ("case a as 1:", "1", (0, 10)),
    ("case a as b as c:", "as", (0, 7)),
    ("case 'a' 'b':", "'a'", (0, 5)),
    ("case {1}:", "1", (0, 6)),
    ("case x if x >:", ":", 5),
    ("case a, *1:", "*", (0, 8)),
    ("case a, b as 1:", "1", (0, 13)),
])
def test_case_errors(an, src, value, context):
    e = parse_error(an, src + "\n")
    assert (e.value, e.context) == (value, context)


def test_match_case_parser_methods_outside_a_parse():
    mc = tp.CPGenParserImpl((3, 11))._fMatchCaseStatementParser
    toks, pos = ("a", "#c"), ((0, 0), (0, 2))
    assert mc._RemoveSkipToks(toks, pos) == (("a",), ((0, 0),))
    assert mc._RemoveSkipToks(("a", "\\", "b"), ((0, 0), (0, 2), (0, 4)))[0] == ("a", "\\", "b")
    assert mc._RemoveSkipToks(("a", "\\", "b"), ((0, 0), (0, 2), (1, 0)))[0] == ("a", "b")
    toks = ("a", "b")
    got = mc._RemoveSkipToks(toks, pos)
    assert got[0] is toks and got[1] is pos
    with pytest.raises(TypeError):
        mc._TokNode(0)
    with pytest.raises(TypeError):
        mc._ParseMatchStmtImpl()
    with pytest.raises(TypeError):
        tp.CMatchCaseStatementParser(5)
    with pytest.raises(AttributeError):
        tp.CMatchCaseStatementParser(None)
    # Token indexes no token list can reach (the steps between tokens would
    # overflow) are out of range.
    for name in ("_NodeForDottedNameValue", "_NodeForClassPattern", "_NodeForNumberPattern"):
        for start, end in ((-2 ** 63, -2 ** 63), (0, -2 ** 63), (2 ** 63 - 1, 0)):
            with pytest.raises(IndexError, match="^tuple index out of range$"):
                getattr(mc, name)(start, end)


# ---------------------------------------------------------------------------
# The analyzer and syntax errors


def test_analyze_single_logical(an):
    s = span("x = )\n")
    err = an.AnalyzeSingleLogical(s, False)
    assert type(err) is SyntaxError and err.args == ("invalid syntax", ("<string>", 1, 5, "x = )"))
    assert s.fParsed and s.fTypeEquivs is None and s.fArgTypeEquivs is None
    assert an.AnalyzeSingleLogical(s, False) is None
    c = span("# just a comment\n")
    assert an.AnalyzeSingleLogical(c, False) is None and c.fParsed
    assert an.AnalyzeSingleLogical(span("x = 1\n"), False, True) is None
    with pytest.raises(AttributeError):
        an.AnalyzeSingleLogical(None, False)
    with pytest.raises(TypeError):
        an.AnalyzeSingleLogical(5, False)
    with pytest.raises(NotImplementedError):
        tp.CPGenAnalyzer().AnalyzeSingleLogical(s, False)


def test_inspect_single_logical_raises(an):
    with pytest.raises(qg.ParseError):
        an._InspectSingleLogical(span("x = )\n"), False)
    assert an._InspectSingleLogical(span("x = 1\n"), False) is True
    with pytest.raises(AttributeError):
        an._InspectSingleLogical(None, False)


def raw_span(toks, emb=None, positions=None):
    s = tervan.stmtspan.CStmtSpan(0, 1, 1, ["x"], [1], [(0, 0)], 0, 0, 0, "x")
    if positions is None:
        positions = tuple((0, 2 * i) for i in range(len(toks)))
    s._Init(0, 1, 1, tuple(toks), tuple(1 for _ in toks), tuple(positions), 0, 0, 0, "x", None, emb, None, 0, None)
    return s


def test_failures_that_are_not_syntax_errors_are_reported(an, monkeypatch):
    reports = []
    monkeypatch.setattr(reflect, "_gReporter", lambda t, v, tb, gui: reports.append((v, tb, gui)))
    # A failure of the parse itself is reported unchanged.
    s = raw_span(["x", 5])
    assert an.AnalyzeSingleLogical(s, False) is None and s.fParsed
    v, tb, gui = reports.pop()
    assert type(v) is TypeError and str(v) == "Expected unicode, got int" and gui is True
    # One after the parse (here in an embedded span) becomes a ValueError with the inner traceback.
    outer = raw_span(["x", "=", "y"], tervan.stmtspan._CEmbeddedExpInfo([raw_span(["a", 7])], [], [], []))
    assert an.AnalyzeSingleLogical(outer, False) is None
    v, tb, gui = reports.pop()
    assert type(v) is ValueError and tb is not None
    assert str(v) == ("Could not analyze logical -- inner exception is TypeError('Expected unicode, got int')"
                      "\n  logical tokens: x = y")
    with pytest.raises(ValueError, match="Could not analyze logical"):
        an._InspectSingleLogical(raw_span(["x"], tervan.stmtspan._CEmbeddedExpInfo([raw_span([1])], [], [], [])),
                                 False)


@pytest.mark.parametrize("src, msg, where", [
    ('x = f"{a b}"\n', "invalid syntax", (1, 10)),
    ('x = (1,\n     f"{a b}")\n', "invalid syntax", (2, 11)),
])
def test_embedded_expressions_that_do_not_parse(an, src, msg, where):
    s = span(src)
    err = an.AnalyzeSingleLogical(s, False)
    assert type(err) is SyntaxError and err.msg == msg and (err.lineno, err.offset) == where
    assert err.filename == "<string>" and s.fTypeEquivs is None


@pytest.mark.parametrize("src, kept", [
    # A string after "name:" that is no expression is a plain string: the
    # statement keeps its names.
    ("sep = lambda s: ', '.join(s)\n", (b"sep", b":n")),
    ("x = lambda: '*'\n", (b"x", b":n")),
    ("x: 'not a type' = 1\n", (b"x", b":n")),
    ('def f(a,\n      b: "List[",\n      c=lambda n: "*" + n): pass\n', (b"f", b":n")),
])
def test_string_after_a_colon_that_is_no_expression(an, src, kept):
    s = span(src)
    assert "stringified type hint" in [e.fType for e in s.GetExpLogicals()]
    assert an.AnalyzeSingleLogical(s, False) is None
    assert kept in s.fTypeEquivs


def test_type_comments_are_not_parsed_here(an):
    s = span("x = 1  # type: List[\n")
    assert [e.fType for e in s.GetExpLogicals()] == ["commented type hint"]
    # (the type-hint walker reads the comment: its error is "invalid syntax")
    assert an._InspectEmbeddedExpressions(s, an.ParseToNode(s, False), False, False) is None
    assert an._InspectEmbeddedExpressions(span("x = 1\n"), None, False, False) is None


def fake_span(toks, positions):
    return types.SimpleNamespace(fTokenCount=len(toks), fToks=tuple(toks), fPositions=tuple(positions))


@pytest.mark.parametrize("toks, positions, context, pos_info, where", [
    ([], [], 5, None, (1, 1)),
    (["a"], [(0, 0)], (4, 7), (9, 9), (5, 8)),
    (["a", "b", "c"], [(0, 0), (0, 2), (10, 6)], 2, None, (11, 7)),
    (["a", "b", "c"], [(0, 0), (0, 2), (10, 6)], 2, (0, 5), (11, 12)),
    (["a", "b", "c"], [(0, 0), (0, 2), (10, 6)], 2, (2, 3), (13, 4)),
    (["a", "foo"], [(0, 0), (3, 20)], 2, None, (4, 24)),
    (["a", "é"], [(0, 0), (3, 20)], 2, None, (4, 23)),
])
def test_create_syntax_error(monkeypatch, toks, positions, context, pos_info, where):
    monkeypatch.setattr(tp.spanprobe, "TextFromTokens", lambda logical: "TEXT")
    info = None if pos_info is None else types.SimpleNamespace(lineno=pos_info[0], utf8_col=pos_info[1])
    err = tp.CreateSyntaxError("boom", fake_span(toks, positions), context, info)
    assert type(err) is SyntaxError
    assert err.args == ("boom", ("<string>", where[0], where[1], "TEXT"))


def test_create_syntax_error_bad_context():
    with pytest.raises(ValueError):
        tp.CreateSyntaxError("m", fake_span(["a"], [(0, 0)]), (1, 2, 3))
    with pytest.raises(AttributeError):
        tp.CreateSyntaxError("m", object(), 0)


# ---------------------------------------------------------------------------
# Real code

# Statements CPython 3.11 accepts that these grammars or the splitter's tokens
# do not express: "@=" comes from the splitter as two tokens "@" "=".
NEWER_SYNTAX = ("@ =",)


def test_standard_library_lines(an):
    root = "/usr/lib/python3.11"
    unexpected = []
    count = 0
    parser = splitter.CreateStmtSpanParser()
    for d, dirs, files in os.walk(root):
        for f in files:
            if not f.endswith(".py"):
                continue
            path = os.path.join(d, f)
            with open(path, "rb") as fh:
                data = fh.read()
            try:
                ast.parse(data)
                valid = True
            except (SyntaxError, ValueError):
                valid = False
            for s in parser.GetStmtSpanList(io.BytesIO(data).readline, 0):
                if not s.fToks or s.fType == "comment":
                    continue
                count += 1
                try:
                    node = an.ParseToNode(s, False)
                except qg.ParseError:
                    node = None
                if node is not None:
                    tp.FinishedWithNode(node)
                elif valid and not any(k in " ".join(s.fToks) for k in NEWER_SYNTAX):
                    unexpected.append((path, s.fFirstLine, " ".join(s.fToks)[:100]))
    assert count > 100000
    assert unexpected == []


# ---------------------------------------------------------------------------
# Slot 1 of CPGenAnalyzer as the scanners call it


def analyze_slot(cls):
    """Slot 1 of the class's native method table as a callable
    (self, logical, in_async_def, skip_dispatch, first_in_def)."""
    import ctypes
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype, get.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    table = ctypes.cast(get(cls.__dict__["__tv_vtable__"], None), ctypes.POINTER(ctypes.c_void_p))
    proto = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.py_object, ctypes.c_int, ctypes.c_int,
                              ctypes.c_void_p)
    fn = proto(table[1])

    class Opt(ctypes.Structure):
        _fields_ = [("n", ctypes.c_int), ("first_in_def", ctypes.c_int)]

    def call(obj, logical, in_async_def, skip_dispatch, first_in_def):
        opt = Opt(1, first_in_def)
        return fn(obj, logical, in_async_def, skip_dispatch, ctypes.addressof(opt))
    return call


def test_python_override_of_slot_one(an):
    calls = []

    class Sub(tp.CPGenAnalyzer):
        def AnalyzeSingleLogical(self, logical, in_async_def, first_in_def=False):
            calls.append((logical, in_async_def, first_in_def))
            return "result"

    s = span("x = 1\n")
    call = analyze_slot(tp.CPGenAnalyzer)
    assert call(Sub(), s, 1, 0, 1) == "result" and calls == [(s, True, True)]
    with pytest.raises(NotImplementedError):
        call(Sub(), s, 1, 1, 0)  # no dispatch asked
    with pytest.raises(NotImplementedError):
        call(tp.CPGenAnalyzer(), s, 0, 0, 0)
    impl = analyze_slot(tp.CPGenAnalyzerImpl)
    err = impl(an, span("x = )\n"), 0, 0, 0)
    assert type(err) is SyntaxError


@pytest.mark.parametrize("fake", [
    "raise ImportError('no grammar parser')",
    "class NodeConverter: pass",
])
def test_import_fails_without_a_usable_node_converter(pyrun, fake):
    code = ("import sys, types\n"
            "import tervan\n"
            "m = types.ModuleType('tervan.quickgrammar')\n"
            "exec(%r, m.__dict__) if 'raise' not in %r else None\n"
            "sys.modules['tervan.quickgrammar'] = m if 'raise' not in %r else None\n"
            "try:\n"
            "    import tervan.treeprobe\n"
            "except Exception as e:\n"
            "    print(type(e).__name__)\n"
            "else:\n"
            "    print('imported')\n") % (fake, fake, fake)
    r = pyrun(code)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() in ("ImportError", "ModuleNotFoundError", "ValueError", "RuntimeError")
