"""tervan.treeprobe's node walker on for and with headers, comprehensions,
except clauses, named expressions, match and case lines."""
import io

import pytest

import syntaxshed.stmtspan as splitter
import tervan.stmtspan  # noqa: F401  (registers the span factory)
import tervan.treeprobe as tp


def span(src):
    return splitter.CreateStmtSpanParser().GetStmtSpanList(io.BytesIO(src.encode()).readline, 0)[0]


@pytest.fixture(scope="module")
def an():
    return tp.CPGenAnalyzerImpl((3, 11, 4))


def equivs(an, src):
    s = span(src)
    assert an.AnalyzeSingleLogical(s, False) is None
    return s.fTypeEquivs or []


@pytest.mark.parametrize("src, expected", [
    ("for i, s in pairs:\n",
     [(b"i", b":n"), (b"i", b"pairs[][0]"), (b"s", b":n"), (b"s", b"pairs[][1]"), (b"pairs", b":g")]),
    # the iterable is visited before the target is matched with it
    ("for i in range(3):\n", [(b"range", b":C(3)"), (b"i", b":n"), (b"i", b"range(3)[]"), (b"range", b":g")]),
    ("for a, *b in x:\n",
     [(b"a", b":n"), (b"a", b"x[][0]"), (b"b", b":n"), (b"b", b":tlist|0|:"), (b"x", b":g")]),
    ("for *a, b in x:\n",
     [(b"a", b":n"), (b"a", b":tlist|0|:"), (b"b", b":n"), (b"b", b"x[][-1]"), (b"x", b":g")]),
    ("for x in y: z = x\n",
     [(b"x", b":n"), (b"x", b"y[]"), (b"z", b":n"), (b"z", b"x"), (b"y", b":g"), (b"x", b":g")]),
    ("for self.k in d:\n", [(b"self.k", b":n"), (b"self.k", b"d[]"), (b"self", b":g"), (b"d", b":g")]),
    # a with target is what entering the manager gives (an async with awaits __aenter__)
    ("with open(p) as f:\n", [(b"f", b":n"), (b"f", b"open(p).__enter__()"), (b"open", b":C(p)"),
                              (b"open", b":g"), (b"p", b":g")]),
    ("with a as (b, c):\n",
     [(b"b", b":n"), (b"b", b"a.__enter__()[0]"), (b"c", b":n"), (b"c", b"a.__enter__()[1]"), (b"a", b":g")]),
    ("with [x, y] as (b, c):\n", [(b"b", b":n"), (b"c", b":n"), (b"x", b":g"), (b"y", b":g")]),
    ("with a:\n", [(b"a", b":g")]),
    ("with a as self.h, b:\n", [(b"self.h", b":n"), (b"self.h", b"a.__enter__()"), (b"a", b":g"), (b"b", b":g")]),
    ("with (a or b) as c:\n", [(b"c", b":n"), (b"c", b":O(a or b).__enter__()"), (b"a", b":g"), (b"b", b":g")]),
    ("async with a() as b, c as d:\n",
     [(b"b", b":n"), (b"b", b"a().__aenter__()"), (b"d", b":n"), (b"d", b"c.__aenter__()"), (b"a", b":g"),
      (b"c", b":g")]),
    ("with open(p) as f: g = f\n",
     [(b"f", b":n"), (b"f", b"open(p).__enter__()"), (b"open", b":C(p)"), (b"g", b":n"), (b"g", b"f"),
      (b"open", b":g"), (b"p", b":g"), (b"f", b":g")]),
    ("[x for x in y]\n", [(b"x", b":g"), (b"y", b":g"), (b"x", b":h3")]),
    ("{k: v for k, v in d if v for w in k}\n",
     [(b"k", b":g"), (b"v", b":g"), (b"d", b":g"), (b"k", b":h5"), (b"v", b":h7"), (b"w", b":h13")]),
    ("if (n := len(a)) > 1:\n",
     [(b"n", b":n"), (b"n", b"len(a)"), (b"len", b":C(a)"), (b"len", b":g"), (b"a", b":g")]),
    ("f(x := 3, y=4)\n", [(b"x", b":n"), (b"x", b":tint|0|: 3"), (b"f", b":g")]),
])
def test_binding_constructs(an, src, expected):
    assert equivs(an, src) == expected


@pytest.mark.parametrize("src, expected", [
    ("except ValueError as e:\n", [(b"e", b":n"), (b"e", b"ValueError:"), (b"ValueError", b":g")]),
    ("except (KeyError, mod.Error) as e:\n",
     [(b"e", b":n"), (b"e", b"KeyError:"), (b"e", b"mod.Error:"), (b"KeyError", b":g"), (b"mod", b":g"),
      (b"mod.Error", b":g")]),
    ("except (A) as e:\n", [(b"e", b":n"), (b"e", b"A:"), (b"A", b":g")]),
    ("except errors() as e:\n", [(b"e", b":n"), (b"errors", b":g")]),
    ("except (A, f()) as e:\n", [(b"e", b":n"), (b"e", b"A:"), (b"A", b":g"), (b"f", b":g")]),
    ("except ValueError:\n", [(b"ValueError", b":g")]),
    ("except:\n", []),
])
def test_except_clauses(an, src, expected):
    assert equivs(an, src) == expected


def test_except_target_of_3x_code_must_be_a_name():
    an3 = tp.CPGenAnalyzerImpl((3, 11, 4), "Python-Grammar-2.7")
    s = span("except E, self.e:\n")
    err = an3.AnalyzeSingleLogical(s, False)
    assert type(err) is SyntaxError and err.msg == "Name in except clause must be a simple name"
    assert err.offset == 11 and s.fTypeEquivs is None


@pytest.mark.parametrize("src, expected", [
    ("except E, e:\n", [(b"e", b":n"), (b"e", b"E:"), (b"E", b":g")]),
    # 2.x code catches into any assignment target
    ("except os.error, (errno, (a, b)):\n",
     [(b"errno", b":n"), (b"a", b":n"), (b"b", b":n"), (b"os", b":g"), (b"os.error", b":g")]),
    ("except E, self.e:\n", [(b"self.e", b":n"), (b"E", b":g")]),
])
def test_except_targets_of_2x_code(src, expected):
    an2 = tp.CPGenAnalyzerImpl((2, 7, 18), "Python-Grammar-2.7")
    assert equivs(an2, src) == expected


@pytest.mark.parametrize("src, expected", [
    ("match p:\n", [(b"p", b":g")]),
    ("match f(a):\n", [(b"f", b":C(a)"), (b"f", b":g"), (b"a", b":g")]),
    ("case Point(px, 0):\n", [(b"px", b":n"), (b"Point", b":g")]),
    ("case [x, y]:\n", [(b"x", b":n"), (b"y", b":n")]),
    ("case [x, *rest]:\n", [(b"x", b":n"), (b"rest", b":n")]),
    ("case [_, *_]:\n", []),
    ("case {'k': v, **others}:\n", [(b"v", b":n"), (b"others", b":n")]),
    ("case Point(x=0, y=py):\n", [(b"py", b":n"), (b"Point", b":g")]),
    ("case Point(x=_, y=[a, _]):\n", [(b"a", b":n"), (b"Point", b":g")]),
    ("case (a, b) as pair:\n", [(b"a", b":n"), (b"b", b":n"), (b"pair", b":n")]),
    ("case [x] | (x, 0):\n", [(b"x", b":n"), (b"x", b":n")]),
    ("case 1 | 2:\n", []),
    ("case -1:\n", []),
    ("case x:\n", [(b"x", b":n")]),  # a capture pattern of its own matches anything
    ("case _:\n", []),
    ("case Color.RED:\n", []),
    # a dotted value is a plain expression of its tokens: each name is read
    ("case [Color.RED, c]:\n", [(b"c", b":n"), (b"Color", b":g"), (b"RED", b":g")]),
    ("case [x] if x > lim:\n", [(b"x", b":n"), (b"x", b":g"), (b"lim", b":g")]),
    ("case x if x: y = x\n", [(b"x", b":n"), (b"y", b":n"), (b"y", b"x"), (b"x", b":g")]),
    ("case x, *rest:\n", [(b"x", b":n"), (b"rest", b":n")]),
    ("case (a, b) as pair, _:\n", [(b"a", b":n"), (b"b", b":n"), (b"pair", b":n")]),
    ("case Point(x=px), k if k:\n", [(b"px", b":n"), (b"k", b":n"), (b"Point", b":g"), (b"k", b":g")]),
])
def test_match_and_case(an, src, expected):
    assert equivs(an, src) == expected


def test_visit_operations_from_python(an):
    w = tp.CNodeWalker((3, 11))
    for name in ("_VisitForStmt", "_VisitWithItem", "_VisitCompForNode", "_VisitExceptClause",
                 "_VisitMatchStmt", "_VisitCaseStmt", "_VisitPatternNode"):
        with pytest.raises(AttributeError):
            getattr(w, name)(None)
        with pytest.raises(TypeError, match="incorrect type"):
            getattr(w, name)(tp.CAtom())
    # A named-expression visit of any other node: AssertionError with assertions on.
    with pytest.raises(AssertionError):
        w._VisitNamedExpr(tp.CAtom())


def test_named_expr_other_node_under_O(pyrun):
    r = pyrun("import tervan.treeprobe as tp\n"
              "print(tp.CNodeWalker((3, 11))._VisitNamedExpr(tp.CAtom()))\n", optimize=True)
    assert r.returncode == 0 and r.stdout == "None\n", r.stderr
