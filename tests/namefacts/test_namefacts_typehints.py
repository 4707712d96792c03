"""Type-hint text, subscripts, named tuples and definition places of
resolved infos."""
import pytest

import tervan.namefacts as nf
from scripted_factory import CScriptedAnalysisFactory
from vornbase import analysis, location

R = nf.CSingleResolvedInfo
LOC = location.CreateFromUrl("file:/w/a.py")
TYPING = location.CreateFromUrl("file:/lib/typing.py")


@pytest.fixture(autouse=True)
def loc_cache():
    factory = CScriptedAnalysisFactory(version_triple=(3, 11, 0))
    factory.SetModule("builtins", ["file:/lib/builtins.pyi"])
    factory.SetModule("typing", ["file:/lib/typing.py"])
    mgr = analysis.InstallAnalysisManager(analysis.CAnalysisManager(factory))
    yield mgr.fLocCache
    analysis.InstallAnalysisManager()


def hint(text, loc=LOC, scope="S"):
    return R(b":y" + text, loc, scope, None)


@pytest.mark.parametrize("text, inner", [
    (b"Type[Foo]", b"Foo"), (b"().Type[Foo]", b"Foo"), (b"Type[Dict[str, int]]", b"Dict[str, int]"),
    (b"Type[Foo] | None", b"Foo"), (b"type[Foo]", None), (b"typing.Type[Foo]", None), (b"Type [Foo]", None),
    (b"Type[Foo", None),
])
def test_instance_hint_from_class_hint(text, inner):
    r = hint(text)
    assert r.GetInstanceHintFromClassHint() == inner and r.IsClassHint() is (inner is not None)


def fsn_fields(names):
    return None if names is None else [(n.loc, n.scope_name, n.name) for n in names]


def test_fully_scoped_subscripts():
    r = hint(b"Dict[str, List[int]]")
    assert fsn_fields(r.GetFullyScopedSubscripts()) == [(LOC, "S", "str"), (LOC, "S", "List[int]")]
    assert r.HasSubscripts() is True
    for text in (b"List", b"List[]"):
        assert hint(text).GetFullyScopedSubscripts() is None and hint(text).HasSubscripts() is False
    cls = R(b":cOuter|0|.Box|0|[int]", LOC, "Outer|0|", None)
    assert fsn_fields(cls.GetFullyScopedSubscripts()) == [(LOC, "Outer|0|", "int")]
    assert R(b":cOuter|0|.Box|0|", LOC, "", None).GetFullyScopedSubscripts() is None
    assert fsn_fields(R(b":tlist|0|[int]:", LOC, "", None).GetFullyScopedSubscripts()) == [(LOC, "", "int")]
    for rec in (R(b"", LOC, "", None), R(b":pos", LOC, "", None)):
        assert rec.GetFullyScopedSubscripts() is None and rec.IsClassHint() is False


def test_named_tuple_name(loc_cache):
    user = R(b":cNamedTuple|0|['Point', [('x', int)]]", LOC, "", None)
    assert user.GetNamedTupleName() is None
    typing_cls = R(b":cNamedTuple|0|['Point', [('x', int)]]", TYPING, "", None)
    got = typing_cls.GetNamedTupleName(loc_cache)
    assert (got.loc, got.scope_name, got.name) == (TYPING, "", "Point")
    assert typing_cls.GetDefinitionFullyScoped().name == "Point"
    moved = R(b":cNamedTuple|0|[:u/w/b.py :sM 'P', x]", TYPING, "", None)
    got = moved.GetNamedTupleName()
    assert (got.loc, got.scope_name, got.name) == (location.CreateFromUrl("file:/w/b.py"), "M", "P")
    for info in (b":cNamedTuple|0|", b":cNamedTuple|0|[]", b":cNamedTupleX|0|['A']", b":cList|0|[int]"):
        assert R(info, TYPING, "", None).GetNamedTupleName() is None
    assert nf._GetNamedTupleDisplayName(R(b":cNamedTuple|0|", TYPING, "", None), loc_cache) == (None, 99)
    inst = nf.CreateSingleResolvedForInstance(TYPING, "NamedTuple|0|['Point']")
    name, kind = nf._GetNamedTupleDisplayName(inst, loc_cache)
    assert name.name == "Point" and kind == 105
    assert nf._GetNamedTupleDisplayName(user, loc_cache) == (None, None)
    with pytest.raises(TypeError, match="Argument 'loc_cache' has incorrect type"):
        typing_cls.GetNamedTupleName(5)


@pytest.mark.parametrize("info, scope, expected", [
    (b":yType[Foo]", "S", (LOC, "S", "Foo")), (b":yDict[str, int]", "S", (LOC, "S", "Dict")),
    (b":y().List[int]", "S", (LOC, "S", "().List")),
    (b":cOuter|0|.Inner|1|[int]", "Outer|0|", (LOC, "Outer", "Inner")), (b":cFoo|0|", "", (LOC, "", "Foo")),
    (b"", "", (LOC, "", "")),
])
def test_definition_fully_scoped(info, scope, expected):
    got = R(info, LOC, scope, None).GetDefinitionFullyScoped()
    assert (got.loc, got.scope_name, got.name) == expected


def test_definition_fully_scoped_other_kinds():
    inst = nf.CreateSingleResolvedForInstance(LOC, "Outer|0|.Mid|0|.Inner|0|")
    got = inst.GetDefinitionFullyScoped()
    assert (got.scope_name, got.name) == ("Outer|0|.Mid", "Inner")
    for info in (b":pos", b":@0 x", b":a1"):
        assert R(info, LOC, "", None).GetDefinitionFullyScoped() is None


def test_substitute_type_hints():
    f = nf.SubstituteTypeHints
    assert f("List[Foo]", {"Foo": "pkg.Foo"}) == "List[pkg.Foo]"
    assert f("List[Foo]", {"Fo": "X"}) == "List[Foo]"
    assert f("Dict[ Foo , Bar ]", {"Foo": "A", "Bar": "B"}) == "Dict[ A , B ]"
    assert f(b"a.b", {".": "::"}, None) == "a::b"
    assert f("\u00e9[x]", {"x": "y"}) == "\u00e9[y]"
    assert f("x", {"x": None}) == "x"
    with pytest.raises(TypeError):
        f("x", [])
    with pytest.raises(AttributeError):
        f("x", None)
    with pytest.raises(TypeError):
        f("x", {"x": 5})


@pytest.mark.parametrize("text, expected", [
    ("int|str", ["int", "str"]), ("int | None", ["int", "None"]), ("Foo|0| | str", ["Foo|0|", "str"]),
    ("Dict[int|str, bytes] | None", ["Dict[int|str, bytes]", "None"]), ("Foo|0|", ["Foo|0|"]),
    ("Foo|0|.Bar", ["Foo|0|.Bar"]), (" int ", ["int"]), ("", []), ("a||b", ["a", "", "b"]),
    # Alternatives holding several scope indices stay whole.
    ("Outer|0|.Inner|1| | str", ["Outer|0|.Inner|1|", "str"]), ("A|0|.B|1|.C|2|", ["A|0|.B|1|.C|2|"]),
    ("int | A|0|.B|1|.C | None", ["int", "A|0|.B|1|.C", "None"]),
    ("A|0|.B|12|[int|str]|None", ["A|0|.B|12|[int|str]", "None"]),
])
def test_split_union_type_hint(text, expected):
    assert nf.SplitUnionTypeHint(text) == expected


def test_split_union_type_hint_refuses_bytes():
    with pytest.raises(TypeError):
        nf.SplitUnionTypeHint(b"int|str")


class FakeEntry(object):
    def __init__(self, name):
        self.name = name

    def GetDisplayName(self, flag):
        return (self, None)


class FakeSupport(object):
    def IsAnything(self, term, context):
        return term.name in ("Any", "().Any")


class FakeEngine(object):
    _fTypingGenericSupport = FakeSupport()

    def NewContext(self):
        return object()

    def Resolve(self, term, context):
        return [FakeEntry("int")] if term.name == "x.int" else []


def test_display_subscripts(loc_cache):
    import singleton
    singleton.GetSingletons().fAnalysisMgr.fDeduceCore = FakeEngine()
    f = nf._GetDisplaySubscripts
    assert f("[]", LOC, "S") == "" and f("[Any, ().Any]", LOC, "S") == ""
    assert f("[x.int, (Foo), ().Any]", LOC, "S", loc_cache) == "[int, Foo, Any]"
