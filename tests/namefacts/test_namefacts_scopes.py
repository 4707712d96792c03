"""Scope names of tervan.namefacts: format and parts, index and subscript
suffixes, normal forms and matching, and fully scoped names."""
import pickle

import pytest

import tervan.namefacts as nf


# ---------------------------------------------------------------------------
# Format and part operations

@pytest.mark.parametrize("first, second, expected", [
    ("", "f", "f"),
    ("C", "", "C"),
    (b"C", "f", "C.f"),
    (None, "", None),
    ("a", "b.c", "a.b.c"),
])
def test_join_two_scope_names(first, second, expected):
    assert nf.JoinTwoScopeNames(first, second) == expected


def test_join_two_scope_names_of_parts_made_and_freed():
    # Parts made anew each time (most at the addresses of freed ones), each
    # joined twice.
    for i in range(3000):
        a, b = ''.join(['C', str(i)]), ''.join(['f', str(i % 7)])
        assert nf.JoinTwoScopeNames(a, b) == nf.JoinTwoScopeNames(a, b) == 'C%d.f%d' % (i, i % 7)


def test_join_scope_names():
    assert nf.JoinScopeNames("", "C", "f") == "C.f"
    assert nf.JoinScopeNames("C", "", "f") == "C..f"
    one = b"C"
    assert nf.JoinScopeNames(one) is one
    assert nf.JoinScopeNames("a", "b") == "a.b"
    with pytest.raises(AssertionError):
        nf.JoinScopeNames()
    with pytest.raises(TypeError, match=r"JoinScopeNames\(\) got an unexpected keyword argument 'x'"):
        nf.JoinScopeNames("a", x=1)
    with pytest.raises(TypeError):
        nf.JoinScopeNames("a", b"b", "c")


@pytest.mark.parametrize("scope_name, parent", [
    ("", None),
    ("C", ""),
    ("A.B[m.T].f", "A.B[m.T]"),
    (b"A.f", "A"),
    ("C.f.<def>", "C.f"),
    ("A['x.y'].g", "A['x.y']"),
    # ASCII and other texts take different ways: the same answers.
    ("é.B[m.T].f", "é.B[m.T]"),
    ("A.é['x.y'].g", "A.é['x.y']"),
    ("a.", "a"),
    (".a", ""),
    ("é", ""),
    ("\U0001F600.x", "\U0001F600"),
    ("C|0|.f|0|", "C|0|"),
    ("A(x.y).g", "A(x.y)"),
    ('A"x.y".g', 'A"x.y"'),
])
def test_parent_scope_name(scope_name, parent):
    assert nf.ParentScopeName(scope_name) == parent


def test_parent_scope_name_with_nul():
    # A NUL ends the text for the nesting scan, which refuses the name while
    # assertions are on, wherever the NUL is.
    for name in ("a\x00.b", "a.b\x00"):
        with pytest.raises(AssertionError):
            nf.ParentScopeName(name)


def test_leaf_and_split():
    assert nf.LeafScopeName("") == ""
    assert nf.LeafScopeName("A.B[m.T]") == "B[m.T]"
    assert nf.ParentAndLeafScopeNames("") == (None, "")
    assert nf.ParentAndLeafScopeNames("f") == ("", "f")
    assert nf.ParentAndLeafScopeNames("a.b.c") == ("a.b", "c")
    assert nf.SplitScopeNames("") == [""]
    assert nf.SplitScopeNames("a.") == ["a"]
    assert nf.SplitScopeNames(".a") == ["", "a"]
    assert nf.SplitScopeNames("a'.'b.c") == ["a'.'b", "c"]
    assert nf.SplitScopeNames(b"a.b") == ["a", "b"]
    for fn in (nf.ParentScopeName, nf.LeafScopeName, nf.ParentAndLeafScopeNames, nf.SplitScopeNames):
        with pytest.raises(TypeError, match="object of type 'NoneType' has no len()"):
            fn(None)


@pytest.mark.parametrize("s", ["f", "f|12|", "Box[int]", "Box[Dict[str, int]]", "Box|0|[int]",
                               "", None, "f|007|", " f", "Box[ int ]"])
def test_is_single_scope_name_true(s):
    assert nf.IsSingleScopeName(s) is True


@pytest.mark.parametrize("s", ["a.b", "Box:", "f|x|", "f|1", "f|0x1|", "Box[int]x", "Box[int][str]",
                               "Box[", "f |1|", "*", "f|1 |", "A [int]", "f|1|x"])
def test_is_single_scope_name_false(s):
    assert nf.IsSingleScopeName(s) is False


def test_instance_scopes():
    assert nf.IsInstanceScope("A:") is True
    assert nf.IsInstanceScope(":iA") is True
    assert nf.IsInstanceScope("") is False
    # ASCII and other str and bytes answer alike; a str that has no UTF-8
    # form is refused.
    for name in ("A:", ":i", "é:", ":iÉ", b"A:", b":iA", ":", "i:"):
        assert nf.IsInstanceScope(name) is True, name
    for name in (":x", "A", "é", b"A", "i", " :i"):
        assert nf.IsInstanceScope(name) is False, name
    with pytest.raises(UnicodeEncodeError):
        nf.IsInstanceScope("\udc80:")
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'endswith'"):
        nf.IsInstanceScope(None)
    assert nf.GetInstanceNameForClass("A.B") == "A.B:"
    assert nf.GetInstanceNameForClass("") == ":"
    assert nf.GetClassForInstanceName("A.B:") == "A.B"
    assert nf.GetClassForInstanceName(":iA.B") == "A.B"
    assert nf.GetClassForInstanceName("AB") == "A"
    assert nf.GetClassForInstanceName("") == ""
    with pytest.raises(TypeError):
        nf.GetInstanceNameForClass(None)
    with pytest.raises(AttributeError):
        nf.GetClassForInstanceName(None)


def test_inline_scope_tests():
    assert nf.IsTopLevelModuleScope("") and nf.IsTopLevelModuleScope(b"")
    assert not nf.IsTopLevelModuleScope("f")
    assert nf._ByteCode_IsTopLevelModuleScope(b"") is True
    assert nf.IsDefLineScope("f.<def>") is True
    assert nf.IsDefLineScope("<def>") is False
    with pytest.raises(TypeError, match=r"Argument 'scope' has incorrect type \(expected str, got bytes\)"):
        nf.IsDefLineScope(b"x")
    with pytest.raises(TypeError):
        nf._ByteCode_IsDefLineScope(b"x")
    assert nf._ByteCode_IsDefLineScope("C.f.<def>") is True
    assert nf.IsParentOfDefLineScope("C.f", "C.f.<def>") is True
    assert nf.IsParentOfDefLineScope("C", "C.f.<def>") is False
    assert nf.IsParentOfDefLineScope("xyz", "C.f.<def>") is True
    with pytest.raises(TypeError, match="Argument 'maybe_parent'"):
        nf.IsParentOfDefLineScope(b"C", 5)
    with pytest.raises(TypeError, match="Argument 'def_line_scope'"):
        nf.IsParentOfDefLineScope("C", 5)
    assert nf._ByteCode_IsParentOfDefLineScope(b"C.f", "C.f.<def>") is True
    assert nf.IsSpecializedScope("A[int].f") is True
    assert nf.IsSpecializedScope("A.f") is False


def test_private_names():
    cases = {"__x": True, "__init__": False, "__": True, "___": True, "____": True,
             "_x": False, b"__x": True, "__x_": True}
    for name, expected in cases.items():
        assert nf.IsPrivateName(name) is expected, name
    assert nf.IsSemiPrivateName("_x") is True
    assert nf.IsSemiPrivateName("__x") is False
    assert nf.IsSemiPrivateName("_") is False
    assert nf.IsSemiPrivateName("a._b", 2) is True
    assert nf.IsSemiPrivateName(b"_b") is True
    assert nf.IsSemiPrivateName(name="a._b", start_pos=2) is True
    # start_pos counts from the end when negative, as indexing does.
    assert nf.IsSemiPrivateName("a._b", -2) is True
    assert nf.IsSemiPrivateName("_b", 2**63 - 1) is False
    with pytest.raises(IndexError):
        nf.IsSemiPrivateName("_b", -2**63)


def test_argument_count_message():
    with pytest.raises(TypeError, match=r"ParentScopeName\(\) takes exactly 1 positional argument \(2 given\)"):
        nf.ParentScopeName("a", "b")
    with pytest.raises(TypeError, match=r"takes at least 1 positional argument \(0 given\)"):
        nf.IsSemiPrivateName()


# ---------------------------------------------------------------------------
# Index and subscript suffixes

@pytest.mark.parametrize("scope_name, expected", [
    ("", ("", 0, None)),
    ("C", ("C", 0, None)),
    ("C|0|", ("C", 0, None)),
    ("C|12|", ("C", 12, None)),
    ("a|1|.b|3|", ("a|1|.b", 3, None)),
    ("C|1|[int]:", ("C:", 1, "[int]")),
    ("C[x.y]", ("C", 0, "[x.y]")),
    ("|5|", ("", 5, None)),
    ("C|", ("C|", 0, None)),
    ("a|1.b|", ("a|1.b|", 0, None)),
    ("C|-1|", ("C", -1, None)),
    ("C[a][b]", ("C", 0, "[a][b]")),
    (b"C|2|", ("C", 2, None)),
    ("C|007|", ("C", 7, None)),
    ("C|%s|" % ("9" * 18), ("C", 10 ** 18 - 1, None)),
    ("C|%s|" % ("9" * 19), ("C", 10 ** 19 - 1, None)),
    ("\u00e9|2|", ("\u00e9", 2, None)),
])
def test_split_scope_name_from_suffixes(scope_name, expected):
    result = nf.SplitScopeNameFromSuffixes(scope_name)
    assert result == expected
    assert type(result[1]) is int


def test_split_scope_name_bad_index_prints(capfd):
    assert nf.SplitScopeNameFromSuffixes("C|x|") == ("C", 0, None)
    assert nf.SplitScopeNameFromSuffixes("C||") == ("C", 0, None)
    out = capfd.readouterr().out.splitlines()
    assert out == ["Invalid name passed to SplitScopeNameFromSuffixes: C|x|",
                   "Invalid name passed to SplitScopeNameFromSuffixes: C||"]


def test_split_scope_name_interns_name():
    a = nf.SplitScopeNameFromSuffixes("Some" + "Class|3|")[0]
    b = nf.SplitScopeNameFromSuffixes("SomeClass|4|")[0]
    assert a is b


def test_append_suffixes_and_index():
    assert nf.AppendScopeSuffixes("a.C", 2, "[int]") == "a|0|.C|2|[int]"
    assert nf.AppendScopeSuffixes("C:", 0, None) == "C|0|:"
    assert nf.AppendScopeSuffixes("", 5, "[x]") == ""
    assert nf.AppendScopeSuffixes(b"C", "7", b"[x]") == "C|7|[x]"
    with pytest.raises(AssertionError, match=r"^C\|1\|$"):
        nf.AppendScopeSuffixes("C|1|", 2, None)
    assert nf.AppendScopeIndex("a.C[int]", 3) == "a|0|.C|3|[int]"
    assert nf.AppendScopeIndex("a.C", 3) == "a|0|.C|3|"
    assert nf.AppendScopeIndex("C:", 3) == "C|3|:"
    assert nf.AppendScopeIndex("C[int]:", 3) == "C|3|[int]:"
    assert nf.AppendScopeIndex("", 3) == ""
    with pytest.raises(AssertionError):
        nf.AppendScopeIndex("C|1|", 3)
    # The split triple puts the scope name back together.
    for s in ("a.C|2|[int]:", "C", "x.y.Z|5|[a.b]"):
        assert nf.AppendScopeSuffixes(*nf.SplitScopeNameFromSuffixes(s)) == nf.EnsureScopeNameIndicies(s)


def test_specialize_and_specialized_class():
    assert nf.SpecializeScopeName("C|0|.m|0|", "C|0|[int]") == "C|0|[int].m|0|"
    assert nf.SpecializeScopeName("C|0|", "C|0|[int]") == "C|0|[int]"
    same = "D|0|.m|0|"
    assert nf.SpecializeScopeName(same, "C|0|[int]") is same
    with pytest.raises(AssertionError):
        nf.SpecializeScopeName("C|0|", "C|0|")
    with pytest.raises(AssertionError):
        nf.SpecializeScopeName("C|0|[int]", "C|0|[str]")
    assert nf.GetSpecializedClassName("") is None
    assert nf.GetSpecializedClassName("a.b") is None
    assert nf.GetSpecializedClassName("C|0|[int]:") == "C|0|[int]"
    assert nf.GetSpecializedClassName("C|0|[int].m|0|") == "C|0|[int]"
    assert nf.GetSpecializedClassName(b"a.C[x.y].m") == "a.C[x.y]"
    with pytest.raises(TypeError, match="object of type 'NoneType' has no len()"):
        nf.GetSpecializedClassName(None)


def test_leaf_scope_name_has_index():
    assert nf.LeafScopeNameHasIndex("a|1|.b") is False
    assert nf.LeafScopeNameHasIndex("a.b|1|") is True
    assert nf.LeafScopeNameHasIndex("a.b[x|y]") is False
    assert [nf.LeafScopeNameHasIndex(s) for s in ("f", "_x1", "", "x|0|", "é|1|", "b'|'")] == [
        False, False, False, True, True, False]
    # Names with and without brackets or quotes anywhere in them.
    cases = {"a|1|.": True, "a|1|..": False, ".": False, "a.|": True, "a. b|1| ": True, "a|1|.b:": False, "C|0|.f|0|": True, "a.b|1|[x.y]": True,
             "a[x.y|1|]": False, "a.'x|y'": False, "a.b'.c|1|": False, "x|1|.y(z)": False, "é.x|1|": True}
    assert {s: nf.LeafScopeNameHasIndex(s) for s in cases} == cases
    with pytest.raises(TypeError):
        nf.LeafScopeNameHasIndex(None)


def test_find_end_of_possible_index_suffix():
    f = nf.FindEndOfPossibleIndexSuffix
    assert f(b"x|12|", 1, 5) == 5
    assert f(bytearray(b"x|12|"), 1, 5) == 5
    assert f(b"x||", 1, 3) == -1
    assert f(b"x|1", 1, 3) == -1
    assert f(b"(|1|", 1, 4) == -1
    assert f(b"x|1|", 0, 4) == -1
    assert f("x|\u0663|".encode(), 1, 5) == 5  # a non-ASCII digit
    # A pos before the text or at its end is no suffix start; nothing is read.
    assert f(b"x|1|", -3, 4) == -1
    assert f(b"x|1|", -3, 400) == -1
    assert f(b"x|1|", 4, 4) == -1
    # Any other range outside the buffer is refused, never read.
    with pytest.raises(ValueError):
        f(b"x|1|", 1, 400)
    with pytest.raises(TypeError):
        f("x|1|", 1, 4)


@pytest.mark.parametrize("b, expected", [
    (b"C", True), (b"C|1|", True), (b"C[a.b]", True), (b"C:", True), (b"C|1|[a.b]:", True),
    (b"C||", False), (b"C|1", False), (b"C[1", False), (b"C::", False), (b"C|1|x", False),
    (b"1C", False), (b"a.b", False), (b"", False), ("C|1|[x]", True), (bytearray(b"C[']']"), True),
])
def test_is_single_name_with_suffixes(b, expected):
    assert nf.IsSingleNameWithSuffixes(b, 0) is expected


def test_is_single_name_with_suffixes_start_pos():
    assert nf.IsSingleNameWithSuffixes(b"x.C|1|", 2) is True
    assert nf.IsSingleNameWithSuffixes(b"x.C|1", 2) is False
    with pytest.raises(ValueError):
        nf.IsSingleNameWithSuffixes(b"abc", 10)
    with pytest.raises(ValueError):
        nf.IsSingleNameWithSuffixes(b"abc", -1)


def test_as_int():
    assert nf.AsInt("7") == 7
    assert nf.AsInt("x") is None
    assert nf.AsInt(" 12 ") == 12
    assert nf.AsInt("-3") == -3
    assert nf.AsInt("", 5) == 5
    assert nf.AsInt(b"1_000") == 1000
    with pytest.raises(TypeError, match="object of type 'NoneType' has no len()"):
        nf.AsInt(None)


# ---------------------------------------------------------------------------
# Normal forms and matching

@pytest.mark.parametrize("scope_name, expected", [
    ("C", "C|0|"),
    ("a.C|2|", "a|0|.C|2|"),
    ("C[int]", "C|0|[int]"),
    ("C:", "C|0|:"),
    ("C[int]:", "C|0|[int]:"),
    ("f.<def>", "f|0|.<def>|0|"),
    ("a.B[x.y].f", "a|0|.B|0|[x.y].f|0|"),
    ("a|1|.b", "a|1|.b|0|"),
    ("a|1|..b|2|", "a|1|..b|2|"),
    ("a|1|..", "a|1|."),
    ("a.b|1|", "a|0|.b|1|"),
    ("C|1|.x:", "C|1|.x|0|:"),
])
def test_ensure_scope_name_indicies(scope_name, expected):
    assert nf.EnsureScopeNameIndicies(scope_name) == expected


def test_ensure_scope_name_indicies_keeps_object():
    for s in ("", "a|1|.b|2|", "C[int|str]", "a|1|.", "C|0|:.f|1|", "é|1|.x|2|"):
        assert nf.EnsureScopeNameIndicies(s) is s


def test_remove_indices_and_suffixes():
    assert nf.RemoveAllScopeIndicies("a|0|.C|2|[int]") == "a.C[int]"
    assert nf.RemoveAllScopeIndicies("C|1|[int]:") == "C[int]:"
    assert nf.RemoveAllScopeIndicies("C|3|") == "C"
    assert nf.RemoveAllScopeIndicies("") == ""
    assert nf.RemoveAllScopeIndicies("A|0|.Box|1|:") == "A.Box:"
    kept = "A|0|.Box|1|:"
    assert nf.RemoveAllScopeIndicies(kept, True) is kept
    assert nf.RemoveAllScopeIndicies(kept, validate=True) is kept
    assert nf.RemoveAllScopeIndicies("|0|.a|1|.b|2|") == "a.b"
    assert nf.RemoveAllScopeSuffixes("a|0|.C|2|[int]:") == "a.C:"
    assert nf.RemoveAllScopeSuffixes("C|2|[int]") == "C"
    assert nf.RemoveAllScopeSuffixes(b"a|0|.b|1|") == "a.b"
    assert nf.RemoveAllScopeSuffixes(kept, True) is kept
    assert nf.RemoveAllScopeNameSubscripts("a.C|0|[int].m") == "a.C|0|.m"
    assert nf.RemoveAllScopeNameSubscripts("C[int]:") == "C"
    assert nf.RemoveAllScopeNameSubscripts("C[a.b]") == "C"
    same = "a.b"
    assert nf.RemoveAllScopeNameSubscripts(same) is same


@pytest.mark.parametrize("maybe, scope_name, expected", [
    ("C", "C", True), ("C|0|", "C", True), ("C|3|", "C", True), ("None|2|", "None", True),
    ("C|3|.m", "C", False), ("C|3|[int]", "C", False), ("Cx", "C", False), ("C||", "C", False),
    ("C|3", "C", False), ("D", "C", False), ("None|2|.x", "None", False),
])
def test_scope_name_matches(maybe, scope_name, expected):
    assert nf.ScopeNameMatches(maybe, scope_name) is expected


def test_scope_name_matches_errors():
    with pytest.raises(AssertionError):
        nf.ScopeNameMatches("C|3|", "C|3|")
    with pytest.raises(TypeError, match="Argument 'maybe' has incorrect type"):
        nf.ScopeNameMatches(b"C", "C")


def test_assertion_dependent_results_under_optimize(pyrun):
    r = pyrun(
        "import tervan.namefacts as nf\n"
        "print(repr(nf.JoinScopeNames()))\n"
        "print(nf.ScopeNameMatches('C|3|', 'C|3|'))\n"
        "print(nf.AppendScopeIndex('C|1|', 2))\n"
        "print(nf.SpecializeScopeName('C|0|', 'C|0|'))\n"
        "print(nf.CFullyScopedName(None, None, 'x').scope_name)\n",
        optimize=True)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["''", "True", "C|1||2|", "C|0|", "None"]


# ---------------------------------------------------------------------------
# Fully scoped names

class Loc:
    """A location stand-in with value equality, order and hash."""

    def __init__(self, url):
        self.url = url

    def __eq__(self, other):
        return isinstance(other, Loc) and self.url == other.url

    def __lt__(self, other):
        return self.url < other.url

    def __hash__(self):
        return hash(self.url)

    def __repr__(self):
        return "L"


def test_fully_scoped_for_scope_name():
    cases = [("", ("", "")), ("A", ("", "A")), ("A.B.f", ("A.B", "f")), ("A[x.y].f", ("A[x.y]", "f")),
             (b"", (None, ""))]
    for scope_name, (sn, name) in cases:
        f = nf.FullyScopedForScopeName(None, scope_name)
        assert type(f) is nf.CFullyScopedName
        assert (f.loc, f.scope_name, f.name) == (None, sn, name)


def test_fully_scoped_name_fields_and_repr():
    f = nf.FullyScopedName(None, b"A", b"f")
    assert (f.loc, f.scope_name, f.name) == (None, "A", "f")
    assert repr(f) == "CFullyScopedName(None, 'A', 'f')"
    assert repr(nf.FullyScopedName(Loc("x"), "A", "f")) == "CFullyScopedName(L, 'A', 'f')"
    assert nf.FullyScopedName(5, "A", "f").loc == 5
    with pytest.raises(AttributeError):
        f.name = "g"
    with pytest.raises(TypeError, match=r"takes exactly 3 positional arguments \(1 given\)"):
        nf.CFullyScopedName(None)
    with pytest.raises(AssertionError):
        nf.CFullyScopedName(None, None, "x")
    with pytest.raises(AssertionError):
        nf.CFullyScopedName(object(), "", "x")


def test_fully_scoped_name_equality_hash_and_order():
    a = nf.FullyScopedName(None, "A", "f")
    b = nf.CFullyScopedName(None, "A", "f")
    assert a == b and not (a != b) and hash(a) == hash(b)
    assert len({a, b}) == 1
    from vornbase.location import CResourceLocation
    loc = nf.CFullyScopedName(CResourceLocation("file:/w/a.py"), "A", "f")
    assert loc == nf.FullyScopedName(CResourceLocation("file:/w/a.py"), b"A", "f")
    assert loc != a and hash(loc) == hash(nf.FullyScopedName(CResourceLocation("file:/w/a.py"), "A", "f"))
    c = nf.FullyScopedName(None, "A", "g")
    assert a != c and not (a == c)
    assert a != 5 and not (a == 5)
    assert a < 5
    with pytest.raises(TypeError):
        a <= b
    with pytest.raises(TypeError):
        a >= b
    assert (c > a) is (a < c) is True
    # A strict order over (location, scope name, name): never true both ways.
    x = nf.FullyScopedName(Loc("a"), "Z", "f")
    y = nf.FullyScopedName(Loc("b"), "A", "f")
    assert x < y and not (y < x)
    names = [nf.FullyScopedName(Loc(u), s, n) for u in "ba" for s in ("B", "A") for n in ("y", "x")]
    ordered = sorted(names)
    assert [(f.loc.url, f.scope_name, f.name) for f in ordered] == sorted(
        (f.loc.url, f.scope_name, f.name) for f in names)
    for p in names:
        for q in names:
            assert not (p < q and q < p)


def test_fully_scoped_name_pickle_and_subclass():
    class Sub(nf.CFullyScopedName):
        pass

    f = nf.FullyScopedName(None, "A.B", "f")
    g = pickle.loads(pickle.dumps(f))
    assert g == f and type(g) is nf.CFullyScopedName
    s = Sub(None, "A", "x")
    assert s == nf.FullyScopedName(None, "A", "x")
    assert repr(s) == "CFullyScopedName(None, 'A', 'x')"
    restore, args = s.__reduce__()
    t = restore(*args)
    assert type(t) is Sub and t == s


def test_fully_scoped_name_restore_is_safe():
    class OwnNew(nf.CFullyScopedName):
        def __new__(cls, *args):
            return 5  # never run by the restore step

    r = nf._RestoreCFullyScopedName(OwnNew, (None, "A", "f"))
    assert type(r) is OwnNew and (r.loc, r.scope_name, r.name) == (None, "A", "f")
    for state in ((None, 5, "f"), (None, "A", b"f")):
        with pytest.raises(TypeError, match="Expected unicode, got"):
            nf._RestoreCFullyScopedName(nf.CFullyScopedName, state)
    with pytest.raises(TypeError):
        nf._RestoreCFullyScopedName(int, (None, "A", "f"))
