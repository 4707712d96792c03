"""Scope-stack items and their free list, the scope body finder, and the
tests on single definition spans."""

import textwrap

import pytest

import _brimporter
import tervan.blockreader as br
from tervan import spanstore


def spans(text):
    """The named statement spans of a text (write fixtures without blank
    lines: a blank line is a span of indentation 0)."""
    return spanstore.CStmtSpanCache(textwrap.dedent(text))._fLogicalList


def run(logicals, root=-1, top_only=False):
    """(completed scopes as (name, body indices, decorator indices), the
    finder); the finder is driven to its end."""
    f = br._CScopeBodyFinder(logicals, root, top_only)
    f.ProcessUntilEnd()
    index = {id(s): i for i, s in enumerate(logicals)}
    done = []
    for item in f.fCompletedScopeList:
        fields = _brimporter.item_fields(item)
        done.append((fields['scope_name'], [index[id(s)] for s in fields['body']],
                     [index[id(s)] for s in fields['decorator_logicals']]))
    return done, f


NESTED = """\
x = 1
class C:
    # c
    def f():
        y = 2
    # d
    z = 3
# e
w = 4
"""


def test_module_root_with_nested_scopes():
    logicals = spans(NESTED)
    done, f = run(logicals)
    assert done == [('C|0|.f|0|', [4], []), ('C|0|', [2, 3, 5, 6], []), ('', [0, 1, 7, 8], [])]
    assert f.ProcessNextLogical() is None and f._fScopeStack == []


@pytest.mark.parametrize('text,bodies', [
    # A trailing comment indented like the body goes to the function.
    ("def f():\n    a = 1\n    # c\nb = 2\n", [[1, 2], [0, 3]]),
    # The last-deeper-comment rule.
    ("def f():\n    a = 1\n# c\n    # d\nb = 2\n", [[1, 2, 3], [0, 4]]),
    # The same indentation as the def line closes; one column deeper does not.
    ("if x:\n    def f():\n        a = 1\n    b = 2\n", [[2], [0, 1, 3]]),
    ("if x:\n  def f():\n   a = 1\n   b = 2\n", [[2, 3], [0, 1]]),
    # Comments left pending at the end go to the module.
    ("def f():\n    a = 1\n# tail\n", [[1], [0, 2]]),
])
def test_comments_and_dedents(text, bodies):
    done, _ = run(spans(text))
    assert [b for _, b, _ in done] == bodies


def test_top_level_only_skips_nested_contents_and_stops_at_the_root_dedent():
    logicals = spans("""\
        x = 0
        class C:
            # c
            def f():
                y = 1
                # deep
            # mid
            z = 2
        w = 3
        v = 4
        """)
    done, f = run(logicals, 1, True)
    assert done == [('C|0|', [2, 3, 6, 7], [])]
    assert f._fScanPos == 9 and f.ProcessNextLogical() is None


def test_empty_list_and_out_of_range_roots():
    done, f = run([])
    assert done == [('', [], [])]
    assert f.ProcessNextLogical() is None
    logicals = spans("a = 1\nb = 2\n")
    for root in (5, -3, 2):
        done, _ = run(logicals, root)
        assert done == [('', [0, 1], [])]


def test_root_that_is_no_definition():
    logicals = spans("a = 1\nb = 2\nc = 3\nd = 4\n")
    with pytest.raises(ValueError) as e:
        br._CScopeBodyFinder(logicals, 3, True)
    assert str(e.value) == 'Logical at [3] does not start scope: %r' % (logicals[3],)
    with pytest.raises(TypeError):
        br._CScopeBodyFinder((1, 2), -1, True)
    with pytest.raises(TypeError):
        br._CScopeBodyFinder(None, -1, True)


def test_decorators_and_async():
    logicals = spans("""\
        @a
        # c
        @b.c(1)
        async def f():
            pass
        """)
    done, _ = run(logicals)
    assert done[0] == ('f|0|', [4], [0, 2])
    assert done[1][1] == [0, 1, 2, 3]
    f = br._CScopeBodyFinder(logicals, 3, False)
    assert _brimporter.item_fields(f._fScopeStack[0])['is_async_def'] == 1


def test_pop_completed_body_is_a_copy_and_recycles_the_item():
    logicals = spans("def f():\n    a = 1\n")
    f = br._CScopeBodyFinder(logicals, 0, True)
    assert f.PopCompletedScopeBody() is None
    f.ProcessUntilEnd()
    item = f.fCompletedScopeList[-1]
    body = f.PopCompletedScopeBody()
    assert body == [logicals[1]]
    # The item went to the free list cleared; the copy stays valid.
    again = br._NewStackItem()
    assert again is item and _brimporter.item_fields(again)['body'] == [] and body == [logicals[1]]
    br._DelStackItem(again)


def test_destroy_gives_open_items_back():
    logicals = spans("class C:\n    def f():\n        a = 1\n")
    f = br._CScopeBodyFinder(logicals, -1, False)
    f.ProcessNextLogical()
    f.ProcessNextLogical()
    open_items = list(f._fScopeStack)
    assert len(open_items) == 3
    f.destroy()
    assert f._fScopeStack == []
    taken = [br._NewStackItem() for _ in open_items]
    assert set(map(id, taken)) == set(map(id, open_items))
    for item in taken:
        assert item.scope_name == ''
        br._DelStackItem(item)


def test_prior_scope_def_index_and_pending_comment_search():
    logicals = spans("def f():\n    a = 1\n    # c\n    b = 2\nz = 0\n")
    f = br._CScopeBodyFinder(logicals, -1, False)
    assert [f._FindPriorScopeDefIndex(p) for p in (0, 1, 3, 4, 9, -1)] == [-1, 0, 0, -1, -1, -1]
    assert f._FindLastPendingCommentForIndent(0) == -1
    for _ in range(3):
        f.ProcessNextLogical()
    assert f._fPendingCommentLogicals == [logicals[2]]
    assert f._FindLastPendingCommentForIndent(3) == 0 and f._FindLastPendingCommentForIndent(4) == -1


def test_stack_item_clear_and_free_list():
    item = br._CScopeStackItem()
    fields = _brimporter.item_fields(item)
    assert fields['scope_name'] == '' and fields['scope_index'] == -1 and fields['scope_def'] is None
    item.scope_name = 'x'
    del item.scope_name
    assert item.scope_name is None
    with pytest.raises(TypeError):
        item.scope_name = 3
    with pytest.raises(TypeError):
        br._DelStackItem('not an item')
    logicals = spans("def f():\n    a = 1\n")
    f = br._CScopeBodyFinder(logicals, 0, False)
    root = f._fScopeStack[0]
    fields = _brimporter.item_fields(root)
    body, decorators = fields['body'], fields['decorator_logicals']
    body.append(1)
    _brimporter.item_fields(root)['child_method_list'].append(2)
    root.Clear()
    fields = _brimporter.item_fields(root)
    assert fields['body'] is body and body == [] and fields['scope_name'] == ''
    assert fields['child_method_list'] == [] and fields['decorator_logicals'] is decorators == []


@pytest.mark.parametrize('text,expected', [
    ("async def f():\n    pass\n", True),
    ("def f():\n    pass\n", False),
    ("async with a:\n    pass\n", False),
    ("async for a in b:\n    pass\n", False),
    ("class C:\n    pass\n", False),
])
def test_is_async_def(text, expected):
    assert br.IsAsyncDef(spans(text)[0]) is expected


@pytest.mark.parametrize('text,scope_i,expected', [
    ("@a\n# c\n@b.c(1)\ndef f():\n    pass\n", 3, [0, 2]),
    ("x = 1\n@a\ndef f():\n    pass\n", 2, [1]),
    ("@a\ndef f():\n    pass\n", 0, []),
])
def test_find_decorator_logicals(text, scope_i, expected):
    logicals = spans(text)
    got = br.FindDecoratorLogicals(scope_i, logicals)
    assert got == [logicals[i] for i in expected]
    assert br.FindDecoratorLogicals(scope_i=scope_i, logical_list=logicals) == got


def test_find_decorator_logicals_edge_cases():
    logicals = spans("@a\n@b\ndef f():\n    pass\n")
    # An empty-token span between decorators is skipped like a comment.
    empty = br.FindDecoratorLogicals(3, [logicals[0], spans("\n")[0], logicals[1], logicals[2]])
    assert empty == [logicals[0], logicals[1]]
    with pytest.raises(TypeError):
        br.FindDecoratorLogicals(2, tuple(logicals))
    with pytest.raises(IndexError):
        br.FindDecoratorLogicals(9, logicals)


def test_is_scope_def_and_parent_scope():
    logicals = spans("@d\nclass C:\n    def f():\n        pass\n")
    assert [br.IsScopeDef(s) for s in logicals] == [False, True, True, False]
    assert br.ParentScope('a.b.c') == 'a.b'
    assert br.ParentScope('a') == ''
    assert br.ParentScope('') is None
    assert br.ParentScope('a[x.y]') == 'a[x'  # brackets are not looked at


def test_finder_uses_the_module_global_is_scope_def(monkeypatch):
    logicals = spans("def f():\n    a = 1\nb = 2\n")
    monkeypatch.setattr(br, 'IsScopeDef', lambda logical: False)
    done, _ = run(logicals)
    assert done == [('', [0, 1, 2], [])]


def test_finder_names_scopes_with_the_body_store_function_of_the_moment(monkeypatch):
    from tervan import blocktextstore
    logicals = spans("def f():\n    a = 1\nb = 2\n")
    assert run(logicals)[0][0][0] == 'f|0|'
    monkeypatch.setattr(blocktextstore, 'GetFullNameForScopeDef', lambda logical: 'g')
    assert run(logicals)[0][0][0] == 'g'
    monkeypatch.undo()
    assert run(logicals)[0][0][0] == 'f|0|'
    monkeypatch.delattr(blocktextstore, 'GetFullNameForScopeDef')
    with pytest.raises(AttributeError):
        run(logicals)


def test_foreign_objects_in_the_finder_lists_are_refused():
    logicals = spans("def f():\n    a = 1\nb = 2\n")
    f = br._CScopeBodyFinder(logicals, -1, False)
    f._fScopeStack.append('not an item')
    with pytest.raises(TypeError):
        f.ProcessNextLogical()
    g = br._CScopeBodyFinder(logicals, -1, False)
    g.ProcessUntilEnd()
    g.fCompletedScopeList.append(42)
    with pytest.raises(TypeError):
        g.PopCompletedScopeBody()
    h = br._CScopeBodyFinder(logicals, -1, False)
    h.ProcessNextLogical()
    h._fScopeStack.append(None)
    with pytest.raises(TypeError):
        h.destroy()


def test_items_and_finders_pickle_their_fields():
    import pickle
    logicals = spans(NESTED)
    f = br._CScopeBodyFinder(logicals, -1, False)
    for _ in range(5):
        f.ProcessNextLogical()
    g = pickle.loads(pickle.dumps(f))
    assert (g._fScanPos, g._fIgnoreSubScopes, g._fIgnoredIndent) == (5, 0, -1)
    assert [i.scope_name for i in g._fScopeStack] == ['', 'C|0|', 'C|0|.f|0|']
    g.ProcessUntilEnd()
    index = {(s.fFirstLine, s.fToks): i for i, s in enumerate(logicals)}
    done = [(i.scope_name, [index[(s.fFirstLine, s.fToks)] for s in _brimporter.item_fields(i)['body']])
            for i in g.fCompletedScopeList]
    assert done == [('C|0|.f|0|', [4]), ('C|0|', [2, 3, 5, 6]), ('', [0, 1, 7, 8])]
    item = pickle.loads(pickle.dumps(f._fScopeStack[1]))
    assert _brimporter.item_fields(item)['scope_def'].fToks == ('class', 'C', ':')
    with pytest.raises(ValueError):
        item.__setstate__(('x',))
    with pytest.raises(ValueError):
        g.__setstate__(([], [], -1, [], 0, -1, []))
    store = pickle.loads(pickle.dumps(br.CBlockTextStore()))
    assert type(store._fScopeDependantCache).__name__ == 'CScopeDependantCache'
