"""tervan.quickgrammar: grammar generation from pgen grammar files and the
table-driven parser; config.GetVornFilename and tervan.spanprobe."""
import gc
import io
import os
import warnings

import pytest

import config
import syntaxshed.stmtspan as splitter
import tervan._quickreach as qr
import tervan.quickgrammar as qg
import tervan.spanprobe as spanprobe
import tervan.stmtspan  # noqa: F401  (registers the span factory with the splitter)

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    from lib2to3.pgen2 import pgen

TOK_NAMES = {v: k[9:] for k, v in vars(qr).items() if k.startswith("kTokenId_") and isinstance(v, int)}
OPS = dict(pgen.grammar.opmap, **{"...": 52, "->": 51, ":=": 53})
NAME, NEWLINE, ENDMARKER = 1, 4, 0


def make(path, **kw):
    return qg.ParserGenerator(path, tok_number2name=TOK_NAMES, op_text2number=OPS, **kw).make_grammar()


@pytest.fixture(scope="module")
def g38():
    return make(config.GetVornFilename("resources/pgen-grammars/Python-Grammar-3.8"))


@pytest.fixture(scope="module")
def g27():
    return make(config.GetVornFilename("resources/pgen-grammars/Python-Grammar-2.7"))


def feed(parser, gram, toks, close=True):
    parser.setup(gram.symbol2number["file_input"])
    for i, t in enumerate(toks):
        parser.addtoken(qr.GetTokenType(t), t, i)
    if close:
        parser.addtoken(NEWLINE, "\n", len(toks))
        parser.addtoken(ENDMARKER, None, len(toks))
    return parser.finish()


class Named(qg.NodeConverter):
    """Tree of (symbol name, children) pairs; tokens as their text."""

    def __init__(self, gram):
        self.gram = gram
        self.calls = []

    def convert(self, first, type, value, context, children):
        self.calls.append((first, type, value, context, None if children is None else len(children)))
        if children is None:
            return value if value is not None else "<end>"
        return (self.gram.number2symbol[type], children)


def test_grammar_files_and_tables(g38, g27):
    for g in (g38, g27):
        assert g.number2symbol == {v: k for k, v in g.symbol2number.items()}
        assert min(g.number2symbol) > max(TOK_NAMES) and min(g.number2symbol) >= 256
        assert g.start == g.symbol2number["file_input"]
    # Symbol names the node class tables rely on.
    for name in ("namedexpr_test", "atom_expr", "sync_comp_for", "comp_for", "tfpdef", "testlist_star_expr",
                 "annassign", "yield_arg", "lambdef_nocond", "with_item", "nonlocal_stmt", "import_from"):
        assert name in g38.symbol2number
    for name in ("listmaker", "list_for", "fpdef", "fplist", "print_stmt", "exec_stmt", "old_lambdef"):
        assert name in g27.symbol2number and name not in g38.symbol2number
    # "@=" and "->" share token number 51, "<>" and "!=" number 29: one label each.
    assert g38.labels[g38.tokens[51]] == (51, None)
    assert g38.labels[g38.tokens[29]] == (29, None)
    assert "print" in g27.keywords and "print" not in g38.keywords and "None" in g38.keywords


def test_make_grammar_reuses_tables_of_an_unchanged_file(g38):
    assert make(config.GetVornFilename("resources/pgen-grammars/Python-Grammar-3.8")) is g38


def tables(g):
    return (g.symbol2number, g.number2symbol, g.states, g.dfas, g.labels, g.keywords, g.tokens, g.start)


def test_tables_are_kept_next_to_the_grammar_and_read_by_a_new_process(tmp_path, monkeypatch, g38):
    import tervan.quickgrammar_pgen as pg
    with open(config.GetVornFilename("resources/pgen-grammars/Python-Grammar-3.8"), "rb") as f:
        raw = f.read()
    path = tmp_path / "g"
    path.write_bytes(raw)
    assert tables(make(str(path))) == tables(g38)
    kept, = (tmp_path / "__pycache__").glob("g.*.tables")

    def made_again(self, raw):
        raise AssertionError("tables made again")

    # A new process (nothing in memory) reads the kept tables.
    monkeypatch.setattr(pg, "_gCache", {})
    monkeypatch.setattr(pg.ParserGenerator, "_generate_tables", made_again)
    assert tables(make(str(path))) == tables(g38)
    # Other token tables, or another text, are other tables.
    monkeypatch.setattr(pg, "_gCache", {})
    with pytest.raises(AssertionError, match="made again"):
        qg.ParserGenerator(str(path), tok_number2name=TOK_NAMES, op_text2number=dict(OPS, **{"~~": 60})).make_grammar()
    path.write_bytes(raw + b"\n# a comment\n")
    with pytest.raises(AssertionError, match="made again"):
        make(str(path))


@pytest.mark.parametrize("damage", [
    lambda b: b[:len(b) // 2],                          # cut short
    lambda b: b[:-1] + bytes([b[-1] ^ 1]),              # a changed byte
    lambda b: b"",                                      # empty
    lambda b: b"tervan grammar tables\n" + b"\0" * 40,  # no payload that checks out
])
def test_damaged_kept_tables_are_made_again_and_replaced(tmp_path, monkeypatch, g38, damage):
    import tervan.quickgrammar_pgen as pg
    with open(config.GetVornFilename("resources/pgen-grammars/Python-Grammar-3.8"), "rb") as f:
        (tmp_path / "g").write_bytes(f.read())
    make(str(tmp_path / "g"))
    kept, = (tmp_path / "__pycache__").glob("g.*.tables")
    good = kept.read_bytes()
    kept.write_bytes(damage(good))
    monkeypatch.setattr(pg, "_gCache", {})
    assert tables(make(str(tmp_path / "g"))) == tables(g38)
    assert kept.read_bytes() == good


def test_tables_that_checked_out_but_are_wrong_are_refused_and_made_again(tmp_path, monkeypatch, g38):
    # A payload with a right digest but tables Grammar refuses (a label out
    # of range): the tables are made from the grammar again.
    import hashlib
    import marshal
    import tervan.quickgrammar_pgen as pg
    with open(config.GetVornFilename("resources/pgen-grammars/Python-Grammar-3.8"), "rb") as f:
        (tmp_path / "g").write_bytes(f.read())
    make(str(tmp_path / "g"))
    kept, = (tmp_path / "__pycache__").glob("g.*.tables")
    args = list(tables(g38))
    dfas = dict(args[3])
    first = min(dfas)
    dfas[first] = ([[(10 ** 6, 0)]], dfas[first][1])
    args[3] = dfas
    payload = marshal.dumps(tuple(args))
    kept.write_bytes(b"tervan grammar tables\n" + hashlib.sha256(payload).digest() + payload)
    monkeypatch.setattr(pg, "_gCache", {})
    assert tables(make(str(tmp_path / "g"))) == tables(g38)


def test_tables_are_made_where_they_cannot_be_kept(tmp_path, g38):
    with open(config.GetVornFilename("resources/pgen-grammars/Python-Grammar-3.8"), "rb") as f:
        (tmp_path / "g").write_bytes(f.read())
    (tmp_path / "__pycache__").write_text("a file where the folder would be")
    assert tables(make(str(tmp_path / "g"))) == tables(g38)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["__pycache__", "g"]


@pytest.mark.parametrize("grammar", ["Python-Grammar-3.8", "Python-Grammar-2.7"])
def test_grammar_texts_read_alike_whatever_their_line_ends(tmp_path, grammar):
    # Plain texts are read by a quick scanner; others (CRLF line ends, tab
    # indentation) by the tokenize module: the tables must not differ.
    with open(config.GetVornFilename("resources/pgen-grammars/" + grammar), encoding="utf-8") as f:
        text = f.read()
    odd = tmp_path / "odd"
    odd.write_bytes(text.replace("\n", "\r\n").replace("\n    ", "\n\t").encode())
    plain = tmp_path / "plain"
    plain.write_text(text, encoding="utf-8")
    assert tables(make(str(odd))) == tables(make(str(plain)))
    # Every automaton is reduced: no two of its states are alike (the same
    # arcs, both final or both not).
    for rows in make(str(plain)).states:
        alike = {((0, i) in r, tuple(sorted(a for a in r if a[0] != 0))) for i, r in enumerate(rows)}
        assert len(alike) == len(rows)


@pytest.mark.parametrize("text, fragment", [
    ("a: b\n", "neither a rule nor a token name"),
    ("a: a NAME\n", "left-recursive"),
    ("a: b | c\nb: NAME\nc: NAME NUMBER\n", "ambiguous"),
    ("a: '$$'\n", "unknown operator"),
    ("a: NAME (\n", "EOF"),
    ("a: NAME b: NAME\n", "expected the end of the rule"),
    ("# nothing\n", "no rules"),
])
def test_bad_grammar_files(tmp_path, text, fragment):
    path = tmp_path / "g"
    path.write_text(text)
    with pytest.raises(qg.GrammarFileError, match=fragment):
        make(str(path))


def test_missing_grammar_file(tmp_path):
    with pytest.raises(FileNotFoundError):
        make(str(tmp_path / "nope"))


def test_raw_tuples_from_the_base_converter(g38):
    p = qg.CreateParser(g38, qg.NodeConverter())
    assert isinstance(p, qg.Parser)
    root = feed(p, g38, ["a", "+", "b"])
    sym = g38.symbol2number
    # Single-child chains are promoted: file_input > simple_stmt > arith_expr.
    assert root == (sym["file_input"], None, None, [
        (sym["simple_stmt"], None, 0, [
            (sym["arith_expr"], None, 0, [(NAME, "a", 0, None), (14, "+", 1, None), (NAME, "b", 2, None)]),
            (NEWLINE, "\n", 3, None)]),
        (ENDMARKER, None, 3, None)])


def test_without_promotion_every_symbol_is_converted(g38):
    conv = Named(g38)
    p = qg.CreateParser(g38, conv, promotesinglechild=False)
    root = feed(p, g38, ["x"])
    node = root
    names = []
    while isinstance(node, tuple):
        names.append(node[0])
        node = node[1][0]
    assert names[:4] == ["file_input", "stmt", "simple_stmt", "small_stmt"] and names[-1] == "atom"
    assert any(n == 1 for *_, n in conv.calls)


def test_python_converter_receives_grammar_contexts_and_children(g38):
    conv = Named(g38)
    p = qg.CreateParser(g38, conv)
    root = feed(p, g38, ["def", "f", "(", "a", ",", "/", ",", "*", "b", ")", "->", "int", ":", "pass"])
    assert root[0] == "file_input"
    funcdef = root[1][0]
    assert funcdef[0] == "funcdef" and funcdef[1][3] == "->"
    assert funcdef[1][2] == ("parameters", ["(", ("typedargslist", ["a", ",", "/", ",", "*", "b"]), ")"])
    assert all(first is g38 for first, *_ in conv.calls)
    # Symbols get the context of their first token; children lists hold two or more.
    assert (g38.symbol2number["funcdef"], None, 0, 7) in [c[1:] for c in conv.calls]
    assert all(n is None or n >= 2 for *_, n in conv.calls)


@pytest.mark.parametrize("toks", [
    ["x", "=", "a", "if", "b", "else", "c"], ["lambda", "x", ",", "*", "y", ":", "x"],
    ["f", "(", "x", "for", "x", "in", "y", "if", "x", ")"], ["async", "def", "f", "(", ")", ":", "pass"],
    ["from", "...", "a", "import", "(", "b", "as", "c", ",", ")"], ["x", ":", "int", "=", "1", ",", "2"],
    ["await", "x"], ["if", "(", "n", ":=", "1", ")", ":", "pass"], ["print", "(", "*", "a", ",", "**", "k", ")"],
    ["{", "**", "a", ",", "b", ":", "c", "}"], ["a", "[", "1", ":", "2", ",", "...", "]"],
    ["return", "*", "a", ",", "b"], ["x", "=", "yield", "from", "y"], ["with", "a", "as", "b", ",", "c", ":", "pass"],
])
def test_python38_statements(g38, toks):
    # "await" and "async" as keyword tokens, the way the analyzer feeds them.
    p = qg.CreateParser(g38, qg.NodeConverter())
    p.setup(g38.symbol2number["file_input"])
    for i, t in enumerate(toks):
        ty = {"await": 55, "async": 56}.get(t, qr.GetTokenType(t))
        p.addtoken(ty, t, i)
    p.addtoken(NEWLINE, "\n", len(toks))
    assert p.addtoken(ENDMARKER, None, len(toks)) is True
    assert p.finish()[0] == g38.symbol2number["file_input"]


@pytest.mark.parametrize("toks", [
    ["print", ">>", "f", ",", "x", ","], ["exec", "code", "in", "d"], ["x", "=", "`", "y", "`"],
    ["raise", "E", ",", "v", ",", "tb"],
    ["def", "f", "(", "(", "a", ",", "b", ")", ",", "c", ")", ":", "pass"], ["x", "=", "[", "a", "for", "a", "in", "b", ",", "c", "]"],
    ["a", "[", ".", ".", ".", "]"], ["if", "a", "<>", "b", ":", "pass"],
])
def test_python27_statements(g27, toks):
    p = qg.CreateParser(g27, qg.NodeConverter())
    assert feed(p, g27, toks)[0] == g27.symbol2number["file_input"]


@pytest.mark.parametrize("toks, msg, context", [
    (["x", "=", ")"], "bad input", 2),
    (["x", "=", "("], "bad input", 3),      # the NEWLINE fed after the tokens
    (["x", "$"], "bad token", 1),           # an error token has no label
])
def test_parse_errors_carry_the_failing_context(g38, toks, msg, context):
    p = qg.CreateParser(g38, qg.NodeConverter())
    with pytest.raises(qg.ParseError) as info:
        feed(p, g38, toks)
    e = info.value
    assert (e.msg, e.context) == (msg, context)
    assert e.value == (toks + ["\n"])[context] and isinstance(e, Exception)


def test_input_after_the_end_and_incomplete_input(g38):
    p = qg.CreateParser(g38, qg.NodeConverter())
    feed(p, g38, ["x"])
    with pytest.raises(qg.ParseError, match="too much input"):
        p.addtoken(NAME, "y", 9)
    with pytest.raises(qg.ParseError, match="incomplete input") as info:
        feed(p, g38, ["x", "="], close=False)
    assert info.value.context == 1
    # The parser is usable again after setup.
    assert feed(p, g38, ["y"])[0] == g38.symbol2number["file_input"]


def test_contexts_the_caller_lets_go_stay_valid(g38):
    """Open symbols borrow the context of the token that opened them: one the caller drops at
    once (no small int) lives on until the parse ends, and is finish's error context."""
    seen = []

    class Ctx(qg.NodeConverter):
        def convert(self, first, type, value, context, children):
            if children is not None:
                seen.append(context[0])
            return value if children is None else (type, children)

    big = 10 ** 30
    p = qg.CreateParser(g38, Ctx())
    p.setup(g38.symbol2number["file_input"])
    for i, t in enumerate(["f", "(", "a", ",", "b", ")", "[", "x", "]"]):
        p.addtoken(qr.GetTokenType(t), t, (big + i,))
    gc.collect()
    with pytest.raises(qg.ParseError, match="incomplete input") as info:
        p.finish()
    assert info.value.context == (big + 8,)
    p.addtoken(NEWLINE, "\n", 9)
    assert p.addtoken(ENDMARKER, None, 9) is True
    assert {big, big + 1, big + 2} <= set(seen) <= {big + i for i in range(9)}


def test_parse_error_constructor_and_pickle():
    import pickle
    e = qg.ParseError("syntax error", None, None, 7)
    assert (e.msg, e.type, e.value, e.context) == ("syntax error", None, None, 7)
    e2 = pickle.loads(pickle.dumps(e))
    assert (e2.msg, e2.context) == ("syntax error", 7)


def test_converter_errors_and_reentry_are_reported(g38):
    class Failing(qg.NodeConverter):
        def convert(self, *args):
            raise KeyError("boom")

    p = qg.CreateParser(g38, Failing())
    p.setup(g38.symbol2number["file_input"])
    with pytest.raises(KeyError):
        p.addtoken(NAME, "x", 0)

    class Reentrant(qg.NodeConverter):
        parser = None

        def convert(self, first, type, value, context, children):
            self.parser.setup(g38.symbol2number["file_input"])

    conv = Reentrant()
    conv.parser = p = qg.CreateParser(g38, conv)
    p.setup(g38.symbol2number["file_input"])
    with pytest.raises(RuntimeError, match="already running"):
        p.addtoken(NAME, "x", 0)


def test_argument_checks(g38):
    with pytest.raises(TypeError, match="Expected Grammar"):
        qg.CreateParser({}, qg.NodeConverter())
    with pytest.raises(TypeError, match="Expected NodeConverter"):
        qg.CreateParser(g38, object())
    with pytest.raises(TypeError):
        qg.Parser()
    p = qg.CreateParser(g38, qg.NodeConverter())
    with pytest.raises(ValueError, match="not a symbol"):
        p.setup(1)
    with pytest.raises(qg.ParseError, match="not set up"):
        qg.CreateParser(g38, qg.NodeConverter()).addtoken(NAME, "x", 0)
    with pytest.raises(RuntimeError, match="already initialised"):
        g38.__init__({}, {}, [], {}, [(0, "EMPTY")], {}, {}, 256)
    with pytest.raises(ValueError, match="bad grammar tables"):
        qg.Grammar({}, {}, [], {256: ([[(5, 0)]], {})}, [(0, "EMPTY")], {}, {}, 256)
    # A grammar whose initialisation failed half-way makes no parser (its
    # tables were never complete), and can be initialised again.
    half = qg.Grammar.__new__(qg.Grammar)
    labels = [(0, "EMPTY"), (1, None)]
    with pytest.raises(ValueError, match="arc out of range"):
        half.__init__({}, {}, [], {256: ([[(1, 5)]], {1: 1})}, labels, {}, {1: 1}, 256)
    with pytest.raises(ValueError, match="not initialised"):
        qg.CreateParser(half, qg.NodeConverter())
    half.__init__({}, {}, [], {256: ([[(1, 1)], [(0, 1)]], {1: 1})}, labels, {}, {1: 1}, 256)
    p = qg.CreateParser(half, qg.NodeConverter())
    p.setup(256)
    assert p.addtoken(1, "x", 0) is True


def test_parser_converter_cycle_is_collected(g38):
    import weakref

    class Holder(qg.NodeConverter):
        pass

    conv = Holder()
    conv.parser = qg.CreateParser(g38, conv)
    ref = weakref.ref(conv)
    del conv
    gc.collect()
    assert ref() is None


# A child process makes the 3.8 grammar and a parser whose converter drops
# every node; `body` then runs with them (p, g, ctx) and prints what it found.
_CHILD_HEAD = """
import resource, warnings
import config
import tervan._quickreach as qr
import tervan.quickgrammar as qg
with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    from lib2to3.pgen2 import pgen
names = {v: k[9:] for k, v in vars(qr).items() if k.startswith("kTokenId_") and isinstance(v, int)}
ops = dict(pgen.grammar.opmap, **{"...": 52, "->": 51, ":=": 53})
g = qg.ParserGenerator(config.GetVornFilename("resources/pgen-grammars/Python-Grammar-3.8"),
                       tok_number2name=names, op_text2number=ops).make_grammar()
class Drop(qg.NodeConverter):
    def convert(self, first, type, value, context, children):
        return None
p = qg.CreateParser(g, Drop())
ctx = object()
def parses_a_line():
    p.setup(g.symbol2number["file_input"])
    p.addtoken(1, "x", ctx)
    p.addtoken(4, "\\n", ctx)
    return p.addtoken(0, None, ctx)
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the address sanitizer needs more address space than the limit leaves")
def test_parser_stacks_that_cannot_grow_raise_memory_error(pyrun):
    # Open brackets without end grow the parser's stacks until the address
    # space allowed runs out: MemoryError, and the parser parses again.
    r = pyrun(_CHILD_HEAD + """
p.setup(g.symbol2number["file_input"])
with open("/proc/self/status") as f:
    vm = [int(l.split()[1]) for l in f if l.startswith("VmSize")][0] * 1024
hard = resource.getrlimit(resource.RLIMIT_AS)[1]
resource.setrlimit(resource.RLIMIT_AS, (vm + (64 << 20), hard))
lpar = qr.GetTokenType("(")
try:
    while True:
        p.addtoken(lpar, "(", ctx)
except MemoryError:
    print("MemoryError")
resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
try:
    p.addtoken(1, "x", ctx)
except qg.ParseError as e:
    print(e.msg)
print(parses_a_line())
""")
    assert r.returncode == 0, r.stderr
    assert r.stdout.split("\n")[:3] == ["MemoryError", "parser not set up", "True"]


def test_a_parser_cleared_by_the_collector_refuses_to_parse(pyrun):
    # What the collector's clear leaves (no grammar, no converter) is refused,
    # never read.
    r = pyrun(_CHILD_HEAD + """
import ctypes
print(parses_a_line())
# The clear slot of the type: the 25th pointer-sized field of a type object.
clear = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(
    ctypes.c_void_p.from_address(id(type(p)) + 24 * ctypes.sizeof(ctypes.c_void_p)).value)
clear(p)
for call in (lambda: p.setup(g.symbol2number["file_input"]), lambda: p.addtoken(1, "x", ctx)):
    try:
        call()
    except RuntimeError as e:
        print(e)
""")
    assert r.returncode == 0, r.stderr
    assert r.stdout.split("\n")[:3] == ["True", "the parser was cleared", "the parser was cleared"]


def test_get_vorn_filename():
    path = config.GetVornFilename("resources/pgen-grammars/Python-Grammar-3.8")
    assert os.path.isabs(path) and os.path.isfile(path)
    assert path.startswith(config.GetInstallDir())
    assert config.GetVornFilename("/a/../b") == "/b"


def test_text_from_tokens():
    src = "x = f(1,  # c\n      'a'\n      '''b\nc''', y)  # d\n"
    span, = splitter.CreateStmtSpanParser().GetStmtSpanList(io.BytesIO(src.encode()).readline, 0)
    assert spanprobe.TextFromTokens(span) == src.rstrip("\n")
    span, = splitter.CreateStmtSpanParser().GetStmtSpanList(io.BytesIO("é = 'ü'\n".encode()).readline, 0)
    assert spanprobe.TextFromTokens(span) == "é = 'ü'"


def test_keywords_are_told_from_names_by_text(g38):
    # Keyword texts fed as names take their keyword labels (a plain str, a str
    # subclass, a fresh copy); names that only look alike stay names.
    class Text(str):
        pass

    sym = g38.symbol2number
    p = qg.CreateParser(g38, qg.NodeConverter())

    def first_stmt(toks):
        p.setup(sym["file_input"])
        for i, t in enumerate(toks):
            p.addtoken(NAME if isinstance(t, Text) else qr.GetTokenType(t), t, i)
        p.addtoken(NEWLINE, "\n", len(toks))
        p.addtoken(ENDMARKER, None, len(toks))
        return p.finish()[3][0]

    stmt = first_stmt([Text("if"), "".join(["x", "é"]), ":", "".join(["pa", "ss"])])
    assert stmt[0] == sym["if_stmt"] and stmt[3][1] == (NAME, "xé", 1, None)
    for name in ("iff", "i", "passé", "Pass", "ifx_long_name_here", Text("iff")):
        stmt = first_stmt([name, "=", "1"])
        assert stmt[0] == sym["simple_stmt"] and stmt[3][0][3][0] == (NAME, name, 0, None)
    with pytest.raises(qg.ParseError, match="bad input"):
        first_stmt(["x", "=", "pass"])


def test_children_lists_kept_by_the_converter_stay_as_given(g38):
    # A converter that keeps the lists it is given sees them unchanged by
    # later parses; one that lets them go gets the same trees from a parser
    # that has run before as from a fresh one.
    class Keeping(qg.NodeConverter):
        kept = []

        def convert(self, first, type, value, context, children):
            if children is not None:
                self.kept.append((children, list(children)))
            return value if children is None else (type, children)

    class Copying(qg.NodeConverter):
        def convert(self, first, type, value, context, children):
            return value if children is None else (type, tuple(children))

    lines = [["x", "=", "f", "(", "a", ",", "b", ")"], ["def", "g", "(", "a", ",", "*", "b", ")", ":", "pass"],
             ["y", "=", "[", "1", ",", "2", ",", "3", ",", "4", ",", "5", "]"], ["z", "=", "a", "+", "b"]]
    keeping = Keeping()
    p = qg.CreateParser(g38, keeping)
    for toks in lines * 3:
        feed(p, g38, toks)
    assert all(lst == copy for lst, copy in keeping.kept)
    used = qg.CreateParser(g38, Copying())
    for toks in lines * 3:
        assert feed(used, g38, toks) == feed(qg.CreateParser(g38, Copying()), g38, toks)

    # Some parses' lists kept and others let go, in turns of different
    # lengths: the parses after a kept tree take other lists.
    class Sometimes(qg.NodeConverter):
        keep = False
        kept = []

        def convert(self, first, type, value, context, children):
            if children is None:
                return value
            if self.keep:
                self.kept.append((children, list(children)))
            return (type, tuple(children))

    sometimes = Sometimes()
    p = qg.CreateParser(g38, sometimes)
    for i, toks in enumerate(lines * 5):
        sometimes.keep = i % 3 == 1 or i % 7 == 0
        assert feed(p, g38, toks) == feed(qg.CreateParser(g38, Copying()), g38, toks)
    assert sometimes.kept and all(lst == copy for lst, copy in sometimes.kept)


def reference_parse(gram, toks, conv, promote):
    """A plain LL(1) parse over the generator's automata, one frame per open
    symbol, calling conv(type, value, context, children) as the parser does."""
    stack = [[gram.dfas[gram.symbol2number["file_input"]], 0, gram.symbol2number["file_input"], None, []]]
    root = []

    def pop():
        _, _, type_, ctx, kids = stack.pop()
        node = kids[0] if promote and len(kids) == 1 else conv(type_, None, ctx, list(kids))
        if not stack:
            root.append(node)
        elif node is not None:
            stack[-1][4].append(node)

    for type_, value, ctx in toks:
        label = gram.keywords.get(value) if type_ == NAME else None
        if label is None:
            label = gram.tokens[type_]
        while True:
            frame = stack[-1]
            states = frame[0][0]
            arcs = states[frame[1]]
            for arc_label, nxt in arcs:
                sym = gram.labels[arc_label][0]
                if arc_label == label:
                    frame[1] = nxt
                    node = conv(type_, value, ctx, None)
                    if node is not None:
                        frame[4].append(node)
                    while stack and stack[-1][0][0][stack[-1][1]] == [(0, stack[-1][1])]:
                        pop()
                    break
                if sym >= 256 and label in gram.dfas[sym][1]:
                    frame[1] = nxt
                    stack.append([gram.dfas[sym], 0, sym, ctx, []])
                    break
            else:
                if (0, frame[1]) not in arcs:
                    raise qg.ParseError("bad input", type_, value, ctx)
                pop()
                continue
            if label in [arc for arc, _ in arcs] or not stack:
                break
    return root[0]


@pytest.mark.parametrize("promote", [True, False])
def test_trees_and_converter_calls_match_a_plain_parse(g38, promote):
    # A converter that drops some tokens and symbols (returns None) leaves
    # open symbols without a child or with one; every symbol and token is
    # still converted or promoted as a parse with one frame per symbol does.
    sym = g38.symbol2number

    class Dropping(qg.NodeConverter):
        def __init__(self):
            self.calls = []

        def convert(self, first, type, value, context, children):
            return self.conv(type, value, context, children)

        def conv(self, type, value, context, children):
            self.calls.append((type, value, context, None if children is None else len(children)))
            if value in ("z", ")", "yield") or type in (sym["trailer"], sym["atom"], sym["yield_expr"]):
                return None
            return value if children is None else (g38.number2symbol[type], children)

    lines = [["z"], ["x"], ["yield"], ["x", "=", "yield"], ["yield", "z"], ["(", "x", ")"], ["x", "=", "(", "y", ")", "+", "1"], ["[", "z", "]", "[", "0", "]"],
             ["f", "(", "z", ")"], ["x", "=", "-", "z", ".", "y", "[", "z", "]", "**", "2"],
             ["a", "+", "z", "*", "(", "b", "or", "not", "z", ")"], ["return", "z", ",", "(", "z", ")"],
             ["if", "z", "<", "y", "<=", "f", "(", ")", ":", "pass"], ["del", "z", "[", "1", ":", "]"],
             ["assert", "lambda", "z", ":", "z", "if", "z", "else", "[", "z", "for", "z", "in", "z", "]"]]
    for toks in lines:
        full = [(qr.GetTokenType(t), t, i) for i, t in enumerate(toks)]
        full += [(NEWLINE, "\n", len(toks)), (ENDMARKER, None, len(toks))]
        ref = Dropping()
        expected = reference_parse(g38, full, ref.conv, promote)
        conv = Dropping()
        p = qg.CreateParser(g38, conv, promotesinglechild=promote)
        assert feed(p, g38, toks) == expected, toks
        assert conv.calls == ref.calls, toks


def test_text_from_tokens_refuses_positions_outside_the_span():
    # A span made with a token placed far past its own rows: the text would
    # grow by that many empty rows (the parser asks for it on a syntax error).
    import tervan.stmtspan as ss
    import tervan.treeprobe as tp

    def made(row, col=4, line_count=1):
        return ss.CStmtSpan(0, 1, line_count, ["x", "=", "="], [1, 22, 22], [(0, 0), (0, 2), (row, col)], 0, 0, 0,
                            "x = =")

    assert spanprobe.TextFromTokens(made(1, line_count=2)) == "x =\n    ="
    for row, col in ((1, 4), (10 ** 6, 4), (0, 6), (0, 10 ** 8)):
        with pytest.raises(ValueError, match="bad token position"):
            spanprobe.TextFromTokens(made(row, col))
        with pytest.raises(ValueError, match="bad token position"):
            tp.CPGenAnalyzerImpl((3, 11, 4)).AnalyzeSingleLogical(made(row, col), False, False)
