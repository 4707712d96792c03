"""The native change finder against a plain-Python model of the same steps
(tests/blocktextstore/finder_model.py), over random edits of small files: both leave the same
names on every span and return the same change sets, or both fail an
assertion."""
import os
import random
import sys

import pytest

import tervan.stmtspan as ss
from tervan import spanstore

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from finder_model import ModelFinder  # noqa: E402

POOL = ["def f():", "def g():", "class C:", "class D:", "x = 1", "y = 2", "return 3", "# c", "", "pass",
        "if x:", "async def f():", "def f(): pass"]


def random_line(r):
    return " " * (4 * r.randint(0, 3)) + r.choice(POOL)


def all_names(lst):
    return [(s.fScopeName, s.fLocalScopeName) for s in lst]


def model_set_text(lst, finder, text):
    """What CStmtSpanCache.SetText does, over the model's list."""
    new = ss.LogicalsForText(text)
    n_old, n_new = len(lst), len(new)
    limit = min(n_old, n_new)
    lead = 0
    while (lead < limit and lst[lead].fFirstLine == new[lead].fFirstLine
           and spanstore._SameContent(lst[lead], new[lead])):
        lead += 1
    trail = 0
    while trail < limit - lead and spanstore._SameContent(lst[n_old - 1 - trail], new[n_new - 1 - trail]):
        trail += 1
    for k in range(trail):
        kept, fresh = lst[n_old - trail + k], new[n_new - trail + k]
        if kept.fFirstLine != fresh.fFirstLine:
            kept.SetLineRange(fresh.fFirstLine, fresh.fLineCount)
    removed, added = lst[lead:n_old - trail], new[lead:n_new - trail]
    lst[lead:n_old - trail] = added
    # the removed spans go to the line where the edit left the spans after
    # them, the last one to the first statement among those
    if removed:
        last = new[-1] if new else None
        end = last.fFirstLine + max(last.fLineCount, 1) if last is not None else 0
        where = new[n_new - trail].fFirstLine if trail else end
        code = next((sp.fFirstLine for sp in new[n_new - trail:] if not ss.IsWhitespaceLogical(sp)), end)
        for k, sp in enumerate(removed):
            sp.SetLineRange(code if k == len(removed) - 1 else where, sp.fLineCount)
    return finder.FindChanges(added, removed)


@pytest.mark.parametrize("seed", range(4))
def test_native_finder_matches_the_model(seed):
    r = random.Random(seed)
    edits = 0
    for _ in range(150):
        lines = [random_line(r) for _ in range(r.randint(0, 12))]
        text = "\n".join(lines) + "\n"
        cache = spanstore.CStmtSpanCache(text)
        lst = ss.LogicalsForText(text)
        model = ModelFinder(lst)
        assert model.FindChanges(list(lst), []) == cache.fLastChanges
        assert all_names(lst) == all_names(cache._fLogicalList)
        for _ in range(5):
            a = r.randint(0, len(lines))
            b = r.randint(a, min(len(lines), a + 3))
            lines[a:b] = [random_line(r) for _ in range(r.randint(0, 3))]
            text = "\n".join(lines) + "\n"
            got = want = None
            try:
                got = cache.SetText(text)
            except AssertionError:
                got = "assertion"
            try:
                want = model_set_text(lst, model, text)
            except AssertionError:
                want = "assertion"
            assert got == want, text
            if got == "assertion":
                break
            assert all_names(cache._fLogicalList) == all_names(lst), text
            edits += 1
    assert edits > 500
