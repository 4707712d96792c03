"""Edits of an open file, one keystroke or paste at a time: the statement-span
cache splits only around the edit, and ends with what splitting the whole
new text gives: the same spans (texts, lines, names), the same spans kept
as the same objects, the same spans reported put in and taken out."""

import random

import pytest

import tervan.stmtspan as ss
from screenkit import widgetglue
from tervan import spanstore
from vornbase import location

kAttrs = ('fFirstLine', 'fLineCount', 'fToks', 'fType', 'fIndentLevel', 'fLineText', 'fIncomplete',
          'fEndPosition', 'fScopeName', 'fLocalScopeName')


def summary(sp):
    out = tuple(getattr(sp, a) for a in kAttrs)
    emb = sp._fEmbeddedExpInfo
    if emb is not None:
        out += (tuple(summary(n) for n in emb.fExpLogicals),)
    return out


def named(sp):
    return summary(sp)[:8] + (None if ss.IsWhitespaceLogical(sp) else summary(sp)[8:],)


class Whole(spanstore.CStmtSpanCache):
    """The cache as it was before edits were split apart: the whole text split
    at every edit (the reference)."""

    def _SplitEdit(self, new_text):
        return None


def make(kind, text, tmp_path, cls):
    if kind == 'text':
        return cls(text, 7)
    cache = cls(None, location.CreateFromName(str(tmp_path / 'm.py')), 300)
    cache.SetText(text)
    return cache


class Recorder(object):
    """One cache and what its last edit did: the old list's index of every
    span of the new list that is the same object (None for a new one), the
    delta signalled, the change sets returned."""

    def __init__(self, cache):
        self.cache = cache
        self.deltas = []
        cache.connect('modified', lambda c, delta: self.deltas.append(delta))

    def edit(self, text):
        before = {id(sp): i for i, sp in enumerate(self.cache._fLogicalList)}
        self.deltas[:] = []
        changes = self.cache.SetText(text)
        assert len(self.deltas) == 1
        delta = self.deltas[0]
        spans = self.cache._fLogicalList
        return ([before.get(id(sp)) for sp in spans], [summary(sp) for sp in spans],
                [summary(sp) for sp in delta.added], [before.get(id(sp)) for sp in delta.removed],
                [sp.fFirstLine for sp in delta.removed], changes)


@pytest.fixture
def caches(tmp_path):
    widgetglue.clear()
    made = []

    def pair(kind, text):
        got = [Recorder(make(kind, text, tmp_path, cls)) for cls in (spanstore.CStmtSpanCache, Whole)]
        made.extend(r.cache for r in got)
        return got

    yield pair
    for cache in made:
        cache.destroy()
    widgetglue.clear()


def check_edit(kind, edited, whole, text, tmp_path, label):
    got = edited.edit(text)
    want = whole.edit(text)
    assert got == want, label
    # Read afresh: the same spans. (A comment or blank line between two
    # scopes may be named for either, depending on the finder's path.)
    fresh = make(kind, text, tmp_path, spanstore.CStmtSpanCache)
    try:
        assert [named(sp) for sp in edited.cache._fLogicalList] == [named(sp) for sp in fresh._fLogicalList], label
    finally:
        fresh.destroy()


kBase = ('#!/usr/bin/env python\n"""Module doc."""\nimport os\n\n\n'
         'def f(a, b=(1,\n         2)):\n    """Doc\n    more."""\n    x = a + \\\n        b\n'
         '    return f"{x!r:>{b}} and {a}"\n\n\n'
         'class C(object):\n    # note\n    @staticmethod\n    def m(y):\n'
         '        if y: pass\n        else:\n            return [i for i in\n'
         '                    range(3)]\n\n'
         '    def n(self):\n        s = \'\'\'a\n\nb\'\'\'\n        return s\n\n'
         'x = {1: 2,\n     3: 4}\ny = "a"  # tail\n')

# Each step: (what it does, the text after it, as a function of the text
# before it.)
kScript = [
    ('type a char in a def line', lambda t: t.replace('def m(y)', 'def m(yz)')),
    ('open a bracket', lambda t: t.replace('    return s\n', '    return (s\n')),
    ('close it later', lambda t: t.replace('y = "a"', ') + y = "a"')),
    ('undo both', lambda t: t.replace('    return (s\n', '    return s\n').replace(') + y = "a"', 'y = "a"')),
    ('open a triple-quoted string', lambda t: t.replace('import os\n', 'import os\n"""\n')),
    ('close it further down', lambda t: t.replace('class C(object):', 'class C(object):"""')),
    ('remove the opener', lambda t: t.replace('import os\n"""\n', 'import os\n')),
    ('remove the closer', lambda t: t.replace('class C(object):"""', 'class C(object):')),
    ('join two lines with a backslash', lambda t: t.replace('import os\n', 'import os, \\\n')),
    ('split them again', lambda t: t.replace('import os, \\\n', 'import os\n')),
    ('paste many lines', lambda t: t.replace('\n\nclass C', '\n' + kBase.replace('class C', 'class D') + '\nclass C')),
    ('delete the pasted lines', lambda t: t.replace(kBase.replace('class C', 'class D'), '', 1)),
    ('type at the very start', lambda t: '# x\n' + t),
    ('type at the very end', lambda t: t + 'z = 1'),
    ('type after an unended last line', lambda t: t + '2'),
    ('end it', lambda t: t + '\n'),
    ('delete at the very start', lambda t: t[4:]),
    ('delete at the very end', lambda t: t[:-7]),
    ('a line break after a carriage return', lambda t: t.replace('import os\n', 'import os\r')),
    ('a line feed put after it', lambda t: t.replace('import os\r', 'import os\r\n')),
    ('the carriage return taken out', lambda t: t.replace('import os\r\n', 'import os\n')),
    ('an f-string field moved down', lambda t: t.replace('import os\n', 'import os\n\n\n')),
    ('a statement keyword in an open bracket', lambda t: t.replace('x = {1: 2,', 'x = {1: 2,\nreturn 1')),
    ('the bracket left open at the end', lambda t: t.replace('     3: 4}\n', '     3: 4\n')),
    ('a blank line changed', lambda t: t.replace('\n\n\nclass', '\n   \n\nclass')),
    ('everything replaced', lambda t: 'a = 1\n'),
    ('empty text', lambda t: ''),
    ('back to the base', lambda t: kBase),
]


@pytest.mark.parametrize('kind', ['text', 'file'])
@pytest.mark.parametrize('line_end', ['\n', '\r\n'])
def test_scripted_edits_leave_what_the_whole_text_gives(caches, tmp_path, kind, line_end):
    edited, whole = caches(kind, kBase.replace('\n', line_end))
    text = kBase.replace('\n', line_end)
    for label, step in kScript:
        new = step(text.replace(line_end, '\n')).replace('\n', line_end)
        assert new != text or label == 'back to the base', label
        text = new
        check_edit(kind, edited, whole, text, tmp_path, label)


kTyped = ['(', ')', '[', ']', '{', '}', '"', "'", '"""', "'''", '#', '\\', '\n', '\r', '\r\n', ' ', '    ',
          'f"{', '}"', 'def g():\n', 'return ', 'x', ':', '\t', '\ufeff', 'é', '\n\n\n']


@pytest.mark.parametrize('kind', ['text', 'file'])
@pytest.mark.parametrize('seed', range(4))
def test_random_keystrokes_leave_what_the_whole_text_gives(caches, tmp_path, kind, seed):
    r = random.Random(seed)
    text = kBase * 3
    edited, whole = caches(kind, text)
    for step in range(150):
        n = len(text)
        kind_of_edit = r.randrange(10)
        at = r.randint(0, n)
        if kind_of_edit < 6:                  # type something
            text = text[:at] + r.choice(kTyped) + text[at:]
        elif kind_of_edit < 8:                # delete a few characters
            text = text[:at] + text[at + r.randint(1, 6):]
        elif kind_of_edit == 8:               # delete or paste a block
            b = r.randint(at, min(n, at + 300))
            text = text[:at] + text[b:] if r.random() < 0.5 else text[:at] + kBase[:r.randrange(len(kBase))] + text[at:]
        else:                                 # undo to the base now and then
            text = kBase * 3 if r.random() < 0.3 else text
        check_edit(kind, edited, whole, text, tmp_path, (seed, step))


def test_keystroke_splits_around_the_edit_only(caches, monkeypatch):
    # Typing in the middle of a long text: the splitter reads a few rows
    # around the edit, not the whole text, and only the edited span is new.
    block = 'def f():\n    return 1\n\n'
    text = block * 2000
    edited, _ = caches('text', text)
    seen = []
    split = ss.LogicalsForText
    monkeypatch.setattr(ss, 'LogicalsForText', lambda t, *a: seen.append(len(t)) or split(t, *a))
    at = len(block) * 1000
    kept, spans, added, removed, _, _ = edited.edit(text[:at] + 'x = 2\n' + text[at:])
    assert seen and max(seen) < 200
    assert [s[1] for s in added] == [1] and removed == []
    assert kept.count(None) == 1 and len(kept) == 6001


@pytest.mark.parametrize('kind, between', [('text', '\n'), ('file', '# note\n'), ('file', '\n# note\n')])
@pytest.mark.parametrize('last', ['x=1\nd f(a):\n{between}    y = 2\n    z = 3\n',    # "def" retyped
                                  'x=1\n{between}    y = 2\n    z = 3\n'])             # the def line deleted
def test_statements_under_a_def_that_is_gone_leave_its_scope(caches, tmp_path, kind, between, last):
    # A line put in under a def line (named for the module by the edit),
    # then the def taken away: the body's statements are the module's.
    texts = ['x=1\ndef f(a):\n    y = 2\n    z = 3\n', 'x=1\ndef f(a):\n{between}    y = 2\n    z = 3\n', last]
    edited, whole = caches(kind, texts[0])
    for text in texts[1:]:
        check_edit(kind, edited, whole, text.format(between=between), tmp_path, text)
    assert [sp.fScopeName for sp in edited.cache._fLogicalList if sp.fToks[:1] in (('y',), ('z',))] == ['', '']
    assert 'f|0|' in edited.cache.fLastChanges[0]
