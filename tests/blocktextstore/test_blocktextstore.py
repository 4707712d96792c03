"""tervan.blocktextstore: the change finder (scope names on statement spans
after edits) and the scope body store, and the per-file span cache
tervan.spanstore that drives them."""
import gc
import textwrap

import pytest

import tervan.blocktextstore as bts
import tervan.namefacts as nf
import tervan.stmtspan as ss
from tervan import spanstore

CF = bts.CChangeFinder
BS = bts.CBlockTextStore


def spans(text):
    return ss.LogicalsForText(textwrap.dedent(text))


def named(text):
    """A list of spans named by a whole-list pass."""
    lst = spans(text)
    CF(lst).FindChanges(list(lst), [])
    return lst


def cache(text):
    return spanstore.CStmtSpanCache(textwrap.dedent(text))


def names(lst):
    return [(s.fScopeName, s.fLocalScopeName) for s in lst]


def code_names(lst):
    return [(s.fScopeName, s.fLocalScopeName) for s in lst if not ss.IsWhitespaceLogical(s)]


def toks(lst):
    return [s.fToks[0] if s.fToks else s.fType for s in lst]


IDLE = dict(_fCurrentClassChanges=None, _fCurrentFunctionChanges=None, _fCurrentContentsChanges=None,
            _fScopesSeen=None, _fEndIndexForScopesSeen=0, _fNextChangeIndex=-1, _fLastProcessedIndex=-1,
            _fLastAddedScopeIndentLevel=-1)


def assert_idle(f):
    assert {k: getattr(f, k) for k in IDLE} == IDLE


# The file of the containing-scope examples: class line, assignment at 4,
# def line at 4, comment at 8, blank line, return at 8, assignment at 0,
# comment at 0.
CLASS_FILE = """\
class C:
    x = 1
    def f(self):
        # note

        return 1
y = 2
# end
"""


# ---------------------------------------------------------------------------
# Class and state


def test_new_finder_is_idle_and_read_only():
    lst = spans("x = 1\n")
    f = CF(logical_list=lst)
    assert f._fLogicalList is lst
    assert_idle(f)
    for attr in ["_fLogicalList"] + list(IDLE):
        with pytest.raises(AttributeError):
            setattr(f, attr, None)
    assert CF(None)._fLogicalList is None


@pytest.mark.parametrize("arg, msg", [
    ((), "Expected list, got tuple"),
    (type("L", (list,), {})(), "Expected list, got L"),
    ("abc", "Expected list, got str"),
])
def test_constructors_refuse_what_is_not_a_list(arg, msg):
    for cls in (CF, BS):
        with pytest.raises(TypeError, match=msg):
            cls(arg)
    with pytest.raises(TypeError):
        CF()
    with pytest.raises(TypeError):
        CF([], [])


def test_prepare_clear_and_destroy():
    lst = named(CLASS_FILE)
    f = CF(lst)
    f._PrepareForFind()
    sets = [f._fCurrentClassChanges, f._fCurrentFunctionChanges, f._fCurrentContentsChanges]
    assert sets == [set(), set(), set()] and len({id(s) for s in sets}) == 3
    assert f._fScopesSeen == {} and f._fLastAddedScopeIndentLevel == -1
    assert f._DbgAssertScopeNamesCorrect() is True
    f._Clear()
    assert_idle(f)
    assert f._fLogicalList is lst
    # Wrong names on the spans do not matter to the debug check.
    lst[0].SetScopeName("wrong")
    assert f._DbgAssertScopeNamesCorrect() is True
    f.destroy()
    assert f._fLogicalList is None
    assert_idle(f)
    with pytest.raises(TypeError, match=r"object of type 'NoneType' has no len\(\)"):
        f.FindChanges([], [])
    assert_idle(f)


def test_logical_in_scope_changed():
    lst = spans("def f(): pass\nx = 1\n")
    d, stmt = lst
    d.SetLocalScopeName("f|0|")
    f = CF(lst)
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'add'"):
        f._LogicalInScopeChanged(d, "C|0|")
    f._PrepareForFind()
    f._LogicalInScopeChanged(d, "C|0|", "", "g|0|")
    assert f._fCurrentContentsChanges == {"C|0|", ""}
    assert f._fCurrentFunctionChanges == {"C|0|.f|0|", "g|0|"} and f._fCurrentClassChanges == set()
    f._PrepareForFind()
    f._LogicalInScopeChanged(logical=stmt, scope_name="a", old_containing_scope="b", old_leaf_scope="c")
    assert (f._fCurrentContentsChanges, f._fCurrentFunctionChanges) == ({"a", "b"}, set())
    with pytest.raises(TypeError, match="expected tervan.stmtspan.CStmtSpan, got int"):
        f._LogicalInScopeChanged(5, "a")


def test_collector_sees_and_clears_the_object_fields():
    lst = spans("x = 1\n")
    f = CF(lst)
    f._PrepareForFind()
    refs = gc.get_referents(f)
    assert all(any(r is o for r in refs) for o in (lst, f._fCurrentClassChanges, f._fScopesSeen))
    # A cycle through the list is collected.
    lst.append(f)
    store = BS(lst)
    lst.append(store)
    del f, store, lst
    gc.collect()


# ---------------------------------------------------------------------------
# Whole-list path and scopes-seen index

FUNCS_AND_CLASSES = """\
def f(): pass
def f(): pass
class C:
    def f(self): pass
    def g(self): pass
class C:
    def f(self): pass
"""


def test_whole_list_names_and_scopes_seen():
    lst = spans(FUNCS_AND_CLASSES)
    f = CF(lst)
    f._PrepareForFind()
    f._FindChangesEntireListAdded()
    assert [s.fLocalScopeName for s in lst] == ["f|0|", "f|1|", "C|0|", "f|0|", "g|0|", "C|1|", "f|0|"]
    assert [bts.GetFullNameForScopeDef(s) for s in lst[3:5] + lst[6:]] == ["C|0|.f|0|", "C|0|.g|0|", "C|1|.f|0|"]
    assert f._fScopesSeen == {"f": 1, "C": 1, "C|0|.f": 0, "C|0|.g": 0, "C|1|.f": 0}
    assert f._fEndIndexForScopesSeen == 0


def test_first_read_and_trivial_searches():
    lst = spans("def f(): pass\ndef f(): pass\nclass C:\n    def m(self): pass\n")
    r = CF(lst).FindChanges(list(lst), [])
    assert r == ({"", "f|0|", "f|1|", "C|0|", "C|0|.m|0|"}, {"C|0|"}, {"f|0|", "f|1|", "C|0|.m|0|"})
    # Nothing added or removed on a named list: nothing changes.
    before = names(lst)
    assert CF(lst).FindChanges([], []) == (set(), set(), set())
    assert names(lst) == before
    # Empty list: whole-list path.
    assert CF([]).FindChanges([], []) == ({""}, set(), set())
    # Only the lengths choose the whole-list path.
    lst2 = spans("class A:\n    def g(self): pass\n")
    assert CF(lst2).FindChanges([None, None], [])[1:] == ({"A|0|"}, {"A|0|.g|0|"})


def test_scopes_seen_methods():
    lst = spans("def f(): pass\ndef f(): pass\ndef f(): pass\nx = 1\n")
    f = CF(lst)
    f._PrepareForFind()
    f._FindChangesEntireListAdded()
    f._PrepareForFind()
    f._UpdateScopesSeen(0)
    assert f._fEndIndexForScopesSeen == 0 and f._fScopesSeen == {}
    assert f._FindScopeIndexForLogical(lst[0], 0) == 0
    assert f._FindScopeIndexForLogical(lst[2], 2) == 2
    assert f._fScopesSeen == {"f": 1} and f._fEndIndexForScopesSeen == 2
    with pytest.raises(AssertionError):
        f._UpdateScopesSeen(1)
    f._UpdateScopesSeen(100)
    assert f._fEndIndexForScopesSeen == 4 and f._fScopesSeen == {"f": 2}
    assert f._UpdateScopesSeenWithStartScopeLogical(lst[0], "", False) == 3
    assert f._UpdateScopesSeenWithStartScopeLogical(lst[0], "K|0|", 1) == 0
    assert f._fScopesSeen == {"f": 3, "K|0|.f|0|": 0}
    f._Clear()
    with pytest.raises(TypeError):
        f._UpdateScopesSeenWithStartScopeLogical(lst[0], "", False)


@pytest.mark.parametrize("kind, setname", [("def f():", 2), ("class f:", 1)])
def test_definition_added_above_one_of_the_same_name(kind, setname):
    text = f"{kind}\n    a = 1\n    def g(): pass\n"
    c = cache(text)
    body = c._fLogicalList[1]
    r = c.SetText(f"{kind} pass\n" + text)
    lst = c._fLogicalList
    assert lst[2] is body and body.fFirstLine == 2
    assert [s.fLocalScopeName for s in lst if ss.IsScopeStartLogical(s)] == ["f|0|", "f|1|", "g|0|"]
    assert code_names(lst)[2:] == [("f|1|", None), ("f|1|", "g|0|")]
    assert {"f|0|", "f|1|"} <= r[setname] and "f|1|.g|0|" in r[2]
    # Removing the first again renumbers the other back.
    r = c.SetText(text)
    assert code_names(c._fLogicalList) == [("", "f|0|"), ("f|0|", None), ("f|0|", "g|0|")]
    assert {"f|0|", "f|1|"} <= r[setname]


# ---------------------------------------------------------------------------
# Scope names of spans


def test_containing_scope_look_back_under_O(pyrun):
    code = textwrap.dedent("""
        import tervan.blocktextstore as bts, tervan.stmtspan as ss
        lst = ss.LogicalsForText(%r)
        f = bts.CChangeFinder(lst)
        f.FindChanges(list(lst), [])
        print([f._FindScopeNameContainingLogical(i) for i in range(len(lst))])
        lst2 = ss.LogicalsForText("def f():\\n    x = 1\\n    y = 2\\nz = 3\\n")
        f2 = bts.CChangeFinder(lst2)
        print([f2._FindScopeNameContainingLogical(i) for i in range(4)])
        lst2[1].SetScopeName('f|0|')
        print(f2._FindScopeNameContainingLogical(2))
        r = bts.GetFullNameForScopeDef(ss.CreateLogical(0, 1, 1, ["def", "g", "(", ")", ":"], [1, 1, 7, 8, 11],
            [(0, 0), (0, 4), (0, 5), (0, 6), (0, 7)], 0, 0, 0, "def g():", local_scope=None))
        print(repr(r))
        """) % CLASS_FILE
    r = pyrun(code, optimize=True)
    assert r.returncode == 0, r.stderr
    out = r.stdout.splitlines()
    # The blank line (indentation 0) takes the scope of the def line above it.
    assert out[0] == str(["", "C|0|", "C|0|", "C|0|.f|0|", "C|0|", "C|0|.f|0|", "", ""])
    # Unnamed spans above: '' at indentation 0 without looking back, None deeper.
    assert out[1] == str(["", None, None, ""])
    assert out[2] == "f|0|"
    assert out[3] == "None"


def test_full_name_function_is_looked_up_at_each_call(monkeypatch):
    c = cache("class C:\n    x = 1\n")
    calls = []

    def full_name(logical):
        calls.append(logical)
        return "Z|0|"

    monkeypatch.setattr(bts, "GetFullNameForScopeDef", full_name)
    c.SetText("class C:\n    x = 2\n")
    assert calls == [c._fLogicalList[0]] and c._fLogicalList[1].fScopeName == "Z|0|"


def test_scopes_seen_without_assertions(pyrun):
    code = textwrap.dedent("""
        import tervan.blocktextstore as bts, tervan.stmtspan as ss
        lst = ss.LogicalsForText("def f(): pass\\ndef f(): pass\\n")
        f = bts.CChangeFinder(lst)
        f.FindChanges(list(lst), [])
        f._PrepareForFind()
        f._UpdateScopesSeen(2)
        f._UpdateScopesSeen(1)
        print(f._fEndIndexForScopesSeen, f._fScopesSeen)
        """)
    r = pyrun(code, optimize=True)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "2 {'f': 1}"


def test_containing_scope_asserts_outside_a_search():
    f = CF(named(CLASS_FILE))
    with pytest.raises(AssertionError):
        f._FindScopeNameContainingLogical(1)


def test_leaf_scope_with_index():
    lst = spans("def f(): pass\nx = 1\n")
    d = lst[0]
    f = CF(lst)
    assert f._GetLeafScopeWithIndex(d, 0) == "f|0|"
    d.SetLocalScopeName("f|0|")
    assert f._GetLeafScopeWithIndex(d, 0) is d.fLocalScopeName
    assert f._GetLeafScopeWithIndex(logical=d, scope_index=2) == "f|2|"
    d.SetLocalScopeName("f|1|[int]")
    assert f._GetLeafScopeWithIndex(d, 3) == "f|3|"
    assert f._GetLeafScopeWithIndex(d, -1) is None
    assert f._GetLeafScopeWithIndex(lst[1], 0) is None
    # every leaf gets the suffix the scope-name functions give it
    for leaf in ("f", "_x9", "café", "C:", "a.b", "x" * 300):
        d.SetLocalScopeName(leaf)
        for index in (0, 7, 123456789012):
            assert f._GetLeafScopeWithIndex(d, index) == nf.AppendScopeSuffixes(leaf, index, None)


def test_set_logical_scope_names():
    lst = named("def f(): pass\nx = 1\n")
    d, stmt = lst
    f = CF(lst)
    f._PrepareForFind()
    assert f._SetLogicalScopeNames(d, 0, ("", "f|0|")) is False
    assert f._fCurrentContentsChanges == set()
    assert f._SetLogicalScopeNames(d, 0, ["", "h|0|"]) is True
    assert (f._fCurrentContentsChanges, f._fCurrentFunctionChanges) == ({""}, {"h|0|"})
    f._PrepareForFind()
    assert f._SetLogicalScopeNames(stmt, 1, ("K|0|", None)) is True
    assert stmt.fScopeName == "K|0|" and f._fCurrentContentsChanges == set()
    with pytest.raises(ValueError, match=r"too many values to unpack \(expected 2\)"):
        f._SetLogicalScopeNames(stmt, 1, ("a", "b", "c"))
    with pytest.raises(ValueError, match="need more than 1 value to unpack"):
        f._SetLogicalScopeNames(stmt, 1, ("a",))
    with pytest.raises(AssertionError):
        f._SetLogicalScopeNames(stmt, 0, ("a", None))
    with pytest.raises(AssertionError):
        f._SetLogicalScopeNames(stmt, 1, (None, None))


def test_update_containing_and_logical_scope_name():
    lst = named("def f():\n    x = 1\ny = 2\n")
    f = CF(lst)
    f._PrepareForFind()
    f._UpdateContainingScope(lst[2], 2, "f|0|")
    assert lst[2].fScopeName == "f|0|" and f._fCurrentContentsChanges == {"f|0|", ""}
    with pytest.raises(TypeError, match=r"Argument 'scope_name' has incorrect type \(expected str, got int\)"):
        f._UpdateContainingScope(lst[2], 2, 5)
    with pytest.raises(TypeError, match="expected str, got bytes"):
        f._UpdateLogicalScopeName(lst[2], 2, b"x")
    assert f._UpdateLogicalScopeName(lst[2], 2, "") == ""
    assert lst[2].fScopeName == ""


def test_propagate_scope_index_change_forward():
    lst = spans("a = 1\nb = 2\nc = 3\nd = 4\n")
    for s, n in zip(lst, ["f|0|", "f|0|.g|0|", "", "f|0|"]):
        s.SetScopeName(n)
    f = CF(lst)
    f._PrepareForFind()
    f._PropagateScopeIndexChangeForward("f|0|", "f|1|", 0, 4)
    assert [s.fScopeName for s in lst] == ["f|1|", "f|1|.g|0|", "", "f|0|"]
    assert f._fCurrentContentsChanges == {"f|1|", "f|1|.g|0|"}
    f._PropagateScopeIndexChangeForward("f|0|", "f|2|", 3, 3)
    f._PropagateScopeIndexChangeForward("f|0|", "f|2|", 9, 2)
    assert lst[3].fScopeName == "f|0|"
    # Index 1 is no prefix of index 10.
    lst[3].SetScopeName("f|10|")
    f._PropagateScopeIndexChangeForward("f|1|", "f|2|", 3, 4)
    assert lst[3].fScopeName == "f|10|"


def test_positions_from_python_are_bounds_checked():
    lst = named("def f():\n    x = 1\n")
    f = CF(lst)
    f._PrepareForFind()
    s = lst[0]
    calls = [
        lambda i: f._FindScopeNameContainingLogical(i),
        lambda i: f._ProcessNonDedentedComment(s, i),
        lambda i: f._ProcessDedentedComments(i),
        lambda i: f._SetLogicalScopeNames(s, i, ("", None)),
        lambda i: f._UpdateLogicalScopeName(s, i, ""),
        lambda i: f._UpdateContainingScope(s, i, ""),
        lambda i: f._FindScopeIndexForLogical(s, i),
    ]
    for call in calls:
        for i in (-1, -3, 2, 50):
            with pytest.raises(IndexError):
                call(i)
    for call in (f._ScanForwardForChangedScopes, f._UpdateScopesSeen):
        with pytest.raises(IndexError):
            call(-1)
    with pytest.raises(IndexError):
        f._ScanForwardForChangedScopes(3)
    with pytest.raises(IndexError):
        f._PropagateScopeIndexChangeForward("a", "b", -1, 1)
    with pytest.raises(IndexError):
        f._PropagateScopeIndexChangeForward("a", "b", 0, 3)
    with pytest.raises(TypeError, match="an integer is required"):
        f._FindScopeNameContainingLogical("0")


# ---------------------------------------------------------------------------
# Edits through the span cache


def test_renumbered_body_after_a_blank_line_named_from_the_def_line():
    # The blank line below the def line is named from the def line when the
    # if line becomes a def; a def of the same name added above then
    # renumbers the def, and its whole body follows.
    c = cache("if a:\n\n    z = 1\n    # c\n    w = 2\n")
    c.SetText("def f():\n\n    z = 1\n    # c\n    w = 2\n")
    assert c._fLogicalList[1].fScopeName == ""
    r = c.SetText("def f(): pass\ndef f():\n\n    z = 1\n    # c\n    w = 2\n")
    assert code_names(c._fLogicalList) == [("", "f|0|"), ("", "f|1|"), ("f|1|", None), ("f|1|", None)]
    assert "f|1|" in r[0] and {"f|0|", "f|1|"} <= r[2]


def test_renaming_a_function_through_the_cache():
    c = cache("def foo():\n    return 1\n")
    assert c.fLastChanges == ({"", "foo|0|"}, set(), {"foo|0|"})
    body = c._fLogicalList[1]
    assert c.SetText("def fob():\n    return 1\n") == ({"", "foo|0|", "fob|0|"}, set(), {"foo|0|", "fob|0|"})
    assert c._fLogicalList[1] is body and body.fScopeName == "fob|0|"
    assert c._fLogicalList[0].fLocalScopeName == "fob|0|"


def test_cache_clears_the_bodies_of_changed_scopes_and_renumbers_kept_spans():
    c = cache("def f():\n    a = 1\nx = f'{a}'\ny = 2\n")
    body = c.GetBodyOfScope("f")
    fstring, last = c._fLogicalList[2:]
    assert c.GetBodyOfScope("f") is body
    c.SetText("def f():\n    a = 1\n    b = 2\nx = f'{a}'\ny = 2\n")
    assert [s.fToks[0] for s in c.GetBodyOfScope("f")] == ["a", "b"]
    # A span with nested spans is replaced when its line moves; others keep
    # their object and get the new line.
    lst = c._fLogicalList
    assert lst[4] is last and last.fFirstLine == 4
    assert lst[3] is not fstring and [e.fFirstLine for e in lst[3].GetExpLogicals()] == [3]
    assert lst[3].fScopeName == "" and lst[3].GetExpLogicals()[0].fScopeName == ""


def test_indenting_a_statement_into_a_body():
    c = cache("def f():\n    a = 1\nb = 2\nc = 3\n")
    before = list(c._fLogicalList)
    assert c.SetText("def f():\n    a = 1\n    b = 2\nc = 3\n") == ({"", "f|0|"}, set(), set())
    after = c._fLogicalList
    assert [x is y for x, y in zip(before, after)] == [True, True, False, True]
    assert names(after) == [("", "f|0|"), ("f|0|", None), ("f|0|", None), ("", None)]


def test_if_line_replaced_by_a_nested_def():
    text = "def f():\n    if x:\n        a = 1\n        b = 2\n    c = 3\nd = 4\n"
    c = cache(text)
    r = c.SetText(text.replace("if x:", "def g():"))
    assert names(c._fLogicalList) == [("", "f|0|"), ("f|0|", "g|0|"), ("f|0|.g|0|", None),
                                      ("f|0|.g|0|", None), ("f|0|", None), ("", None)]
    assert r == ({"f|0|", "f|0|.g|0|"}, set(), {"f|0|.g|0|"})


@pytest.mark.parametrize("before, after, want", [
    # A comment at column 0 added inside a body takes the scope of the next
    # module-level statement.
    ("def f():\n    a = 1\n    b = 2\nc = 3\n", "def f():\n    a = 1\n# note\n    b = 2\nc = 3\n",
     [("", "f|0|"), ("f|0|", None), ("f|0|", None), ("f|0|", None), ("", None)]),
    ("def f():\n    a = 1\nc = 3\n", "def f():\n    a = 1\n# note\nc = 3\n",
     [("", "f|0|"), ("f|0|", None), ("", None), ("", None)]),
    # Deeper than the statement after it: its own position's scope.
    ("def f():\n    a = 1\nc = 3\n", "def f():\n    a = 1\n  # note\nc = 3\n",
     [("", "f|0|"), ("f|0|", None), ("f|0|", None), ("", None)]),
    # Comments at the end of the file.
    ("def f():\n    a = 1\n", "def f():\n    a = 1\n# one\n  # two\n# three\n",
     [("", "f|0|"), ("f|0|", None), ("f|0|", None), ("f|0|", None), ("", None)]),
])
def test_added_comments(before, after, want):
    c = cache(before)
    c.SetText(after)
    assert names(c._fLogicalList) == want
    assert code_names(c._fLogicalList) == code_names(cache(after)._fLogicalList)


def test_remove_records_the_removed_spans():
    lst = named("def f():\n    a = 1\nclass C:\n    def m(self): pass\nx = 1\n")
    f = CF(lst)
    removed = lst[2:4]
    del lst[2:4]
    f._PrepareForFind()
    assert f._ProcessRemovedLogicals(removed) == [2]
    assert f._fCurrentContentsChanges == {"", "C|0|"}
    assert f._fCurrentClassChanges == {"C|0|"} and f._fCurrentFunctionChanges == {"C|0|.m|0|"}
    # Past the end of the list: no index; a span never named: ignored.
    f._PrepareForFind()
    tail = spans("a = 1\n" * 10)[9:]
    assert f._ProcessRemovedLogicals(tail) == []
    assert f._fCurrentContentsChanges == set()
    f._PrepareForFind()
    with pytest.raises(TypeError, match="Cannot convert int to tervan.stmtspan.CStmtSpan"):
        f._ProcessRemovedLogicals([5])
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'fScopeName'"):
        f._ProcessRemovedLogicals([None])
    with pytest.raises(TypeError, match=r"Argument 'removed_list' has incorrect type \(expected list, got tuple\)"):
        f._ProcessRemovedLogicals(())


@pytest.mark.parametrize("added, removed, exc, msg", [
    (None, [], TypeError, r"object of type 'NoneType' has no len\(\)"),
    ([], None, TypeError, "'NoneType' object is not iterable"),
    ([], [5], TypeError, "Cannot convert int to tervan.stmtspan.CStmtSpan"),
    ((), [], TypeError, r"Argument 'added_list' has incorrect type \(expected list, got tuple\)"),
])
def test_find_changes_errors_leave_the_finder_idle(added, removed, exc, msg):
    lst = named("x = 1\n")
    f = CF(lst)
    with pytest.raises(exc, match=msg):
        f.FindChanges(added, removed)
    assert_idle(f)


def test_find_changes_refuses_a_nested_search(monkeypatch):
    lst = named("def f(): pass\nx = 1\n")
    f = CF(lst)
    seen = []
    orig = ss.IsScopeStartLogical

    def probe(logical):
        if not seen:
            with pytest.raises(ValueError, match="FindChanges cannot be called recursively"):
                f.FindChanges([], [])
            seen.append(f._fCurrentContentsChanges is not None)
        return orig(logical)

    monkeypatch.setattr(ss, "IsScopeStartLogical", probe)
    assert f.FindChanges(list(lst), [])[2] == {"f|0|"}
    assert seen == [True]
    assert_idle(f)


def test_line_type_test_rebound_during_a_run_is_asked_again(monkeypatch):
    # the first answer for the def comes from the module's own test, which
    # then rebinds the name: naming the def asks the test bound by then
    orig = ss.IsScopeStartLogical
    later = []

    def first(logical):
        monkeypatch.setattr(ss, "IsScopeStartLogical", lambda s: later.append(s) or False)
        return orig(logical)

    named("x = 1\n")  # the module's own tests known to the finder
    monkeypatch.setattr(ss, "IsScopeStartLogical", first)
    lst = named("def f():\n    pass\n")
    assert later[0] is lst[0]
    assert names(lst) == [("", "f"), ("f|0|", None)]


def test_line_type_tests_replaced_between_runs(monkeypatch):
    # a run with the module's own tests, then runs with replacements: each
    # run asks the module for the tests it has at that time
    text = "def f():\n    pass\n# c\nx = 1\n"
    own = [("", "f|0|"), ("f|0|", None), ("", None), ("", None)]
    assert names(named(text)) == own
    calls = []

    def no_scopes(logical):
        calls.append(logical)
        return False

    monkeypatch.setattr(ss, "IsScopeStartLogical", no_scopes)
    assert names(named(text)) == [("", "f"), ("", None), ("", None), ("", None)]
    assert calls
    monkeypatch.undo()
    calls.clear()
    monkeypatch.setattr(ss, "IsWhitespaceLogical", lambda logical: calls.append(logical) or False)
    named(text)
    assert calls
    monkeypatch.undo()
    assert names(named(text)) == own
    # the name module's leaf test, the same way
    orig_leaf = nf.LeafScopeNameHasIndex
    leaves = []
    monkeypatch.setattr(nf, "LeafScopeNameHasIndex", lambda name: leaves.append(name) or orig_leaf(name))
    assert names(named(text)) == own and leaves == ["f"]
    monkeypatch.undo()
    assert names(named(text)) == own


def test_added_span_not_in_the_list(pyrun):
    lst = named("def f():\n    a = 1\n")
    stray = spans("b = 2\n")[0]
    f = CF(lst)
    with pytest.raises(AssertionError):
        f.FindChanges([stray], [])
    assert_idle(f)
    code = textwrap.dedent("""
        import tervan.blocktextstore as bts, tervan.stmtspan as ss
        lst = ss.LogicalsForText("def f():\\n    a = 1\\n")
        bts.CChangeFinder(lst).FindChanges(list(lst), [])
        stray = ss.LogicalsForText("b = 2\\n")[0]
        print(bts.CChangeFinder(lst).FindChanges([stray], []), stray.fScopeName)
        """)
    r = pyrun(code, optimize=True)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["(set(),", "set(),", "set())", "None"]


# ---------------------------------------------------------------------------
# Scope body store

# The nine spans: 0 class Outer, 1 comment at 4, 2 statement at 4, 3 def
# method at 4, 4 statement at 8, 5 comment at 0, 6 if line at 8, 7 statement
# at 4, 8 statement at 0.
OUTER = """\
class Outer:
    # c
    x = 1
    def method(self):
        y = 2
# top
        if y: pass
    z = 3
w = 4
"""


def idx(lst, body):
    return [next(i for i, s in enumerate(lst) if s is b) for b in body]


def test_worked_example():
    lst = named(OUTER)
    st = BS(lst)
    assert st._fLogicalList is lst
    cases = [("", False, [0, 8]), ("", True, [0, 1, 5, 8]), ("Outer", False, [2, 3, 7]),
             ("Outer|0|", True, [1, 2, 3, 5, 7]), ("Outer|0|.method|0|", False, [4, 6]),
             (b"Outer.method", True, [4, 5, 6])]
    for name, comments, want in cases:
        assert idx(lst, st.GetBodyOfScope(name, comments)) == want, name
    assert st.GetScopeDef("Outer") is lst[0] and st.GetScopeDef("Outer|0|.method|0|") is lst[3]
    assert st.GetScopeDef("") is None and st._fScopeDefCache[""] is None


def test_bodies_are_cached_and_cleared_by_exact_name():
    lst = named(OUTER)
    st = BS(lst)
    b = st.GetBodyOfScope("Outer.method")
    assert st.GetBodyOfScope("Outer|0|.method|0|") is b
    assert st.GetBodyOfScope(scope_name="Outer|0|.method|0|", include_comments=0) is b
    outer = st.GetBodyOfScope("Outer")
    st.Clear(["Outer.method"])
    assert st.GetBodyOfScope("Outer|0|.method|0|") is b
    st.Clear(["Outer|0|"])
    assert st.GetBodyOfScope("Outer|0|.method|0|") is b
    assert st.GetBodyOfScope("Outer") is not outer
    st.Clear([b"Outer|0|.method|0|"])
    assert st.GetBodyOfScope("Outer|0|.method|0|") is not b
    st.Clear(["*", "Outer|0|"])
    assert st._fBlockTextStore == {} and st._fScopeDefCache == {}
    st.GetBodyOfScope("Outer", True)
    st.Clear()
    assert st._fScopeBodyWithCommentsCache == {} and st._fScopeDefCache == {}


def test_missing_scopes_and_nested_defs():
    lst = named("""\
        class Outer:
            def method(self):
                def inner(): pass
                return inner
        """)
    st = BS(lst)
    assert st.GetScopeDef("Outer|0|.method|0|.inner|0|") is lst[2]
    with pytest.raises(KeyError) as e:
        st.GetScopeDef("Outer|0|.inner|0|")
    assert e.value.args[0] == "No logical found for scope name: 'Outer|0|.inner|0|'"
    with pytest.raises(KeyError) as e:
        st.GetBodyOfScope("Gone|0|.method|0|")
    assert e.value.args[0] == "No logical found for scope name: 'Gone|0|'"
    assert "" in st._fBlockTextStore and "Gone|0|" not in st._fScopeDefCache
    with pytest.raises(KeyError):
        st._FindScopeDef("Outer.method")


def first_named(body, leaf):
    """The def search as one pass over the parent's body."""
    return next((s for s in body if s.fLocalScopeName == leaf), None)


def test_children_of_a_long_body_are_found_as_by_a_pass_over_it():
    # Forty methods, every third of them named m (m|0| ... m|13|), in a body
    # long enough to be looked up by leaf name.
    text = "class C:\n" + "".join("    def %s(self): pass\n" % ("m" if i % 3 == 0 else "g%d" % i) for i in range(40))
    lst = named(text + "def m(): pass\n")
    st = BS(lst)
    defs = [s for s in lst if ss.IsScopeStartLogical(s)]
    assert [st.GetScopeDef(bts.GetFullNameForScopeDef(s)) for s in defs] == defs
    with pytest.raises(KeyError) as e:
        st.GetScopeDef("C|0|.m|14|")
    assert e.value.args[0] == "No logical found for scope name: 'C|0|.m|14|'"
    body = st.GetBodyOfScope("C")
    # Spans renamed in place (as the change finder renumbers them) while the
    # class's body stays cached: the span that carries the leaf now.
    m0, m1, g1 = body[0], body[3], body[1]
    m0.SetLocalScopeName("m|1|")
    m1.SetLocalScopeName("m|0|")
    g1.SetLocalScopeName("h|0|")
    for leaf in ("m|0|", "m|1|", "h|0|", "m|13|"):
        assert st._FindScopeDef("C|0|." + leaf) is first_named(body, leaf), leaf
    with pytest.raises(KeyError):
        st._FindScopeDef("C|0|.g1|0|")
    # A cleared body is searched afresh, also by a name the old one lacked.
    lst.insert(41, named("class C:\n    def late(self): pass\n")[1])
    st.Clear(["C|0|"])
    assert st._FindScopeDef("C|0|.late|0|") is lst[41]
    st.Clear()
    assert [st._FindScopeDef(bts.GetFullNameForScopeDef(s)) for s in defs[4:]] == defs[4:]


def test_children_of_a_long_body_cost_no_pass_each(pyrun):
    # 30,000 methods and 30,000 functions, each def span looked up by its
    # name: one pass over the body per look-up took about a second of CPU
    # time per 4,000 names here, a look-up by name keeps the whole run well
    # inside the limit of two seconds past the set-up.
    code = textwrap.dedent("""\
        import resource, time
        import tervan.blocktextstore as bts, tervan.stmtspan as ss
        n = 30000
        text = "class C:\\n" + "".join("    def m%d(self): pass\\n" % i for i in range(n))
        lst = ss.LogicalsForText(text + "".join("def f%d(): pass\\n" % i for i in range(n)))
        bts.CChangeFinder(lst).FindChanges(list(lst), [])
        names = [(bts.GetFullNameForScopeDef(s), s) for s in lst]
        st = bts.CBlockTextStore(lst)
        limit = int(time.process_time()) + 2
        resource.setrlimit(resource.RLIMIT_CPU, (limit, limit + 1))
        assert all(st.GetScopeDef(name) is s for name, s in names)
        print(len(names))
        """)
    r = pyrun(code)
    assert r.returncode == 0 and r.stdout.split() == ["60001"], (r.returncode, r.stderr[-500:])


def test_body_search_edge_cases():
    lst = named("def f(): return 1\nx = 2\ndef g():\n    pass\n    # c\n\ndef last(): pass\n")
    st = BS(lst)
    assert st.GetBodyOfScope("f") == [] and st.GetBodyOfScope("last") == []
    assert [s.fType for s in st.GetBodyOfScope("g", True)] == [ss.kPass, ss.kComment, ss.kBlankLine]
    with pytest.raises(ValueError, match="^logical must start a scope: <tervan.stmtspan.CStmtSpan object"):
        st._FindBodyOfScopeDef(lst[1], False)
    with pytest.raises(IndexError, match="scope defining logical is not in logical list"):
        st._FindBodyOfScopeDef(lst[0].Copy(), False)
    with pytest.raises(TypeError):
        st._FindBodyOfScopeDef(5, False)
    assert idx(lst, st._FindBodyOfScopeDef(None, include_comments=False)) == [0, 1, 2, 6]


def test_body_search_stops_when_the_list_shrinks(monkeypatch):
    lst = named("x = 1\n# c\ny = 2\nz = 3\nw = 4\n")
    st = BS(lst)
    orig = ss.IsWhitespaceLogical

    def shrink(logical):
        if len(lst) > 2:
            del lst[2:]
        return orig(logical)

    monkeypatch.setattr(ss, "IsWhitespaceLogical", shrink)
    assert [s.fToks[0] for s in st._FindBodyOfScopeDef(None, False)] == ["x"]


def test_store_after_destroy():
    lst = named(OUTER)
    st = BS(lst)
    st.destroy()
    assert st._fLogicalList is lst
    assert (st._fBlockTextStore, st._fScopeBodyWithCommentsCache, st._fScopeDefCache) == (None, None, None)
    for call in (lambda: st.GetBodyOfScope("Outer"), lambda: st.GetScopeDef("Outer"), st.Clear,
                 lambda: st.Clear(["Outer|0|"])):
        with pytest.raises(AttributeError):
            call()
    with pytest.raises(AttributeError):
        st._fScopeDefCache = {}


def test_full_name_for_scope_def():
    lst = named(OUTER)
    assert bts.GetFullNameForScopeDef(None) == ""
    assert bts.GetFullNameForScopeDef(lst[0]) == "Outer|0|"
    assert bts.GetFullNameForScopeDef(logical=lst[3]) == "Outer|0|.method|0|"
    with pytest.raises(AssertionError):
        bts.GetFullNameForScopeDef(lst[2])
    with pytest.raises(AssertionError):
        bts.GetFullNameForScopeDef(spans("def g(): pass\n")[0])


def test_module_binding():
    for name in ("vornbase", "_quickreach", "stmtspan", "namefacts", "textkit"):
        assert hasattr(bts, name)
    assert bts.stmtspan is ss
    assert getattr(bts, "__tv_capi__", {}) == {}
    assert "__tv_vtable__" in vars(CF) and "__tv_vtable__" in vars(BS)
    for cls in (CF, BS):
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})


def test_file_cache_spans_leave_out_blank_lines(tmp_path):
    class Loc:
        fPathname = str(tmp_path / "m.py")

    text = "import os\n\n\nclass C:\n    \n    def f(self):\n\n        return 1  # r\n\\\n\nx = 1\n"
    (tmp_path / "m.py").write_text(text)
    c = spanstore.CStmtSpanCache(None, Loc(), 300)
    assert c.Update()
    want = [(s.fFirstLine, s.fToks, s.fType) for s in ss.LogicalsForText(text, 0) if s.fType != ss.kBlankLine]
    assert [(s.fFirstLine, s.fToks, s.fType) for s in c._fLogicalList] == want
    assert [s.fLocalScopeName for s in c._fLogicalList if ss.IsScopeStartLogical(s)] == ["C|0|", "f|0|"]
    for edited in (text.replace("x = 1", "x = 2\n\n"), b"\0", b""):
        c.SetText(edited)
        want = [] if edited == b"\0" else [
            (s.fFirstLine, s.fToks) for s in ss.LogicalsForText(edited, 0) if s.fType != ss.kBlankLine]
        assert [(s.fFirstLine, s.fToks) for s in c._fLogicalList] == want
    c.destroy()
