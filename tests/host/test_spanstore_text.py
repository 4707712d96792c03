"""The statement-span cache of a file: given the text of a file that is no
UTF-8, as the host's buffers hold it (its bytes read with
`surrogateescape`), the spans are those of the file's bytes; after edits,
the names on the spans and the scope bodies are those of the new text read
afresh."""

import os
import random

import pytest

import tervan.blocktextstore as bts
import tervan.stmtspan as ss
from screenkit import widgetglue
from tervan import spanstore
from vornbase import location
from vornutils import savable

kStdlibFile = os.path.join(os.path.dirname(os.__file__), 'textwrap.py')
kOld = b'x = "\xff"\n\n\ndef f():\n    return x\n'
kNew = kOld + b'\n\nclass K:\n    y = b"\xfe\xff"\n'


def spans(cache):
    return [(sp.fFirstLine, sp.fToks, sp.fScopeName) for sp in cache._fLogicalList]


@pytest.fixture
def file_cache(tmp_path):
    widgetglue.clear()
    made = []

    def make(name, data):
        path = tmp_path / name
        path.write_bytes(data)
        loc = location.CreateFromName(str(path))
        cache = spanstore.CStmtSpanCache(None, loc, 300)
        assert cache.Update()
        made.append(cache)
        return cache, loc

    yield make
    for cache in made:
        cache.destroy()
    widgetglue.clear()


def test_buffer_text_of_a_file_that_is_no_utf8(file_cache):
    cache, loc = file_cache('a.py', kOld)
    buf = savable.CSavable(loc)
    try:
        text = buf.GetText()
        assert '\udcff' in text
        # The buffer edited: the new text goes to the file's span cache.
        cache.SetText(text + kNew[len(kOld):].decode('utf-8', 'surrogateescape'))
    finally:
        buf.destroy()
    fresh, _ = file_cache('b.py', kNew)
    assert spans(cache) == spans(fresh)
    assert any(sp[1][:2] == ('class', 'K') for sp in spans(cache))


@pytest.mark.parametrize('text, data', [
    ('x = "\udcff"\ny = 1\n', b'x = "\xff"\ny = 1\n'),
    # not from a file's bytes: kept as the interpreter stores it
    ('x = "\ud800"\n', b'x = "\xed\xa0\x80"\n'),
])
def test_text_with_lone_surrogates(text, data):
    made = spanstore.CStmtSpanCache(text), spanstore.CStmtSpanCache(data)
    try:
        assert spans(made[0]) == spans(made[1]) and made[0]._fLogicalList
    finally:
        for cache in made:
            cache.destroy()


def test_file_that_cannot_be_opened_counts_as_no_file(file_cache, tmp_path):
    # A module replaced by a loop of symbolic links: its cache reads no text
    # (as for a missing file) instead of raising out of the scan.
    cache, loc = file_cache('a.py', kOld)
    assert cache._fLogicalList
    path = tmp_path / 'a.py'
    path.unlink()
    path.symlink_to('a.py')
    assert cache.Update() and cache._fLogicalList == [] and cache.fMatchedDiskMTime == 0


def code_toks(cache):
    return [sp[1] for sp in spans(cache) if not sp[1][0].startswith('#')]


kBody = 'def fée(s="crème"):\n    return s\n\n\nclass Café:\n    pass\n'


@pytest.mark.parametrize('head, encoding, honoured', [
    ('# -*- coding: latin-1 -*-\n', 'latin-1', True),
    ('#!/usr/bin/env python\n# vim: set fileencoding=cp1252 :\n', 'cp1252', True),
    ('# coding=iso-8859-15\n', 'iso-8859-15', True),
    # lines ended by lone carriage returns, or by both
    ('#!/usr/bin/env python\r# vim: set fileencoding=cp1252 :\r', 'cp1252', True),
    ('# coding: latin-1\r', 'latin-1', True),
    ('#!/usr/bin/env python\r\n# coding: latin-1\r\n', 'latin-1', True),
    ('x = 1\r\r# coding: latin-1\r', 'latin-1', False),
    # where the interpreter takes no declaration: the bytes as they are
    ('x = 1\n\n# coding: latin-1\n', 'latin-1', False),
    ('# coding: no-such-codec\n', 'latin-1', False),
])
def test_file_in_the_encoding_it_declares(file_cache, head, encoding, honoured):
    # The file's names and strings are read as the interpreter reads them,
    # from disk and from a buffer that holds the file as read without it.
    data = (head + kBody).encode(encoding)
    cache, loc = file_cache('a.py', data)
    utf8, _ = file_cache('b.py', (head + kBody).encode('utf-8').replace(b'coding', b'c0ding'))
    as_is, _ = file_cache('c.py', data.replace(b'coding', b'c0ding'))
    expected = code_toks(utf8 if honoured else as_is)
    assert code_toks(cache) == expected
    assert (('def', 'fée') in {t[:2] for t in expected}) == honoured
    buf = savable.CSavable(loc)
    try:
        cache.SetText(buf.GetText() + '\n\nz = 2\n')
    finally:
        buf.destroy()
    assert code_toks(cache) == expected + [('z', '=', '2')]


@pytest.mark.parametrize('exc', [OSError, MemoryError])
def test_deferred_load_that_failed_is_tried_again(tmp_path, monkeypatch, exc, logged_texts):
    """A deferred load that cannot read the file for a while: whoever got
    False from Update() waits for "modified", so the load is tried again
    (each try after a longer wait), logged once, until the spans arrive."""
    widgetglue.clear()
    path = tmp_path / 'm.py'
    path.write_bytes(kOld)
    loc = location.CreateFromName(str(path))
    cache = spanstore.CStmtSpanCache(None, loc, 300, deferred=True)
    plain = spanstore.CStmtSpanCache._DiskState
    tries, modified = [], []

    def flaky(c):
        tries.append(widgetglue.GetMainLoop()._fClock())
        if len(tries) <= 2:
            raise exc('cannot read the file now')
        return plain(c)
    monkeypatch.setattr(spanstore.CStmtSpanCache, '_DiskState', flaky)
    cache.connect('modified', lambda c, delta: modified.append(delta))
    assert cache.Update() is False
    assert cache.Update() is False
    assert widgetglue.run_until(lambda: modified, timeout=10.0)
    assert len(tries) == 3 and tries[2] - tries[1] >= 1.9 and spans(cache) and cache.Update() is True
    logged = logged_texts('could not be read')
    assert len(logged) == 1 and exc.__name__ in logged[0]
    cache.destroy()
    widgetglue.clear()


# -- edits: what the cache knows after an edit equals what it knows of the
# new text read afresh --------------------------------------------------------

def names(cache):
    return [(sp.fFirstLine, sp.fToks, sp.fScopeName, sp.fLocalScopeName) for sp in cache._fLogicalList]


def scope_names(cache):
    return [''] + [bts.GetFullNameForScopeDef(sp) for sp in cache._fLogicalList if ss.IsScopeStartLogical(sp)]


def bodies(cache, scopes):
    """Every scope's def span and its bodies, with and without comments."""
    out = {}
    for scope in scopes:
        d = cache.GetScopeDef(scope)
        out[scope] = (d and d.fToks,) + tuple([sp.fToks for sp in cache.GetBodyOfScope(scope, comments)]
                                              for comments in (False, True))
    return out


def assert_as_read_afresh(cache, text, file_cache, name):
    fresh, _ = file_cache(name, text.encode('utf-8'))
    assert names(cache) == names(fresh)
    scopes = scope_names(fresh)
    assert bodies(cache, scopes) == bodies(fresh, scopes)


@pytest.mark.parametrize('old, new', [
    # a def line deleted with the blank lines above it: its body is f's now
    ('def f():\n    x = 1\n\n\ndef g():\n    y = 2\n    return y\n',
     'def f():\n    x = 1\n    y = 2\n    return y\n'),
    # the same for a class line: its methods become f's nested defs
    ('def f():\n    x = 1\n\n\nclass C:\n    def m(self):\n        pass\n',
     'def f():\n    x = 1\n    def m(self):\n        pass\n'),
    # a comment deleted in a method: the class's and the module's bodies
    # with comments held it too
    ('class C:\n    def m(self):\n        # note\n        return 1\n',
     'class C:\n    def m(self):\n        return 1\n'),
    ('class C:\n    def m(self):\n        return 1\n# end of C\n\nx = 2\n',
     'class C:\n    def m(self):\n        return 1\n\nx = 2\n'),
    # a statement put in before a comment that was the last line of a class
    ('class C:\n    def m(self):\n            # note\n', 'class C:\n    def m(self):\nx = 1\n            # note\n'),
])
def test_edit_leaves_what_the_new_text_gives(file_cache, old, new):
    cache, _ = file_cache('a.py', old.encode('utf-8'))
    bodies(cache, scope_names(cache))     # bodies asked for before the edit
    cache.SetText(new)
    assert_as_read_afresh(cache, new, file_cache, 'b.py')


kSnippets = ['def f(x):\n    return x\n', 'class C:\n    def m(self):\n        pass\n', '@staticmethod\n',
             '# comment\n', '\n', 'x = (1,\n', "'''\n", '    pass\n', '\tpass\n', 'y = 1 + \\\n']


def random_edit(r, lines, original):
    """One edit of the kinds a user makes, on a list of lines (ends kept)."""
    kind = r.randrange(8)
    n = len(lines)
    if kind == 0 and n:                   # delete a few lines
        a = r.randrange(n)
        del lines[a:a + r.randint(1, 4)]
    elif kind == 1:                       # insert a snippet at an indentation
        a = r.randint(0, n)
        pad = ' ' * (4 * r.randint(0, 2))
        lines[a:a] = [pad + line for line in r.choice(kSnippets).splitlines(True)]
    elif kind == 2 and n:                 # indent or dedent a range
        a = r.randrange(n)
        for i in range(a, min(n, a + r.randint(1, 10))):
            if r.random() < 0.5:
                lines[i] = '    ' + lines[i]
            elif lines[i].startswith('    '):
                lines[i] = lines[i][4:]
    elif kind == 3:                       # paste a block of the original
        a = r.randrange(len(original))
        lines[r.randint(0, n):0] = original[a:a + r.randint(1, 200)]
    elif kind == 4 and n > 4:             # delete half the file
        lines[:] = lines[:n // 2] if r.random() < 0.5 else lines[n // 2:]
    elif kind == 5 and n:                 # type a character
        i = r.randrange(n)
        pos = r.randint(0, len(lines[i].rstrip('\r\n')))
        lines[i] = lines[i][:pos] + r.choice('()[]"\'#: x\\\t') + lines[i][pos:]
    elif kind == 6 and n:                 # rename a def or class
        heads = [i for i, line in enumerate(lines) if line.lstrip().startswith(('def ', 'class '))]
        if heads:
            i = r.choice(heads)
            at = lines[i].index('def ') + 4 if 'def ' in lines[i] else lines[i].index('class ') + 6
            lines[i] = lines[i][:at] + r.choice('afg') + lines[i][at:]
    elif kind == 7 and n:                 # line ends: CRLF or LF
        i = r.randrange(n)
        line = lines[i]
        lines[i] = line[:-2] + '\n' if line.endswith('\r\n') else line[:-1] + '\r\n' if line.endswith('\n') else line


@pytest.mark.skipif(not os.path.isfile(kStdlibFile), reason='no standard library sources')
@pytest.mark.parametrize('seed', range(3))
def test_edits_of_a_real_file_leave_what_the_new_text_gives(file_cache, seed):
    # Spans that are comments are left out of the comparison of names: the
    # scope given to a comment between two scopes may depend on the path.
    with open(kStdlibFile, encoding='utf-8', newline='') as f:
        text = f.read()
    original = text.splitlines(True)
    lines = list(original)
    cache, _ = file_cache('a.py', text.encode('utf-8'))
    r = random.Random(seed)
    for step in range(40):
        random_edit(r, lines, original)
        text = ''.join(lines)
        bodies(cache, scope_names(cache))
        cache.SetText(text)
        fresh, _ = file_cache('b%d.py' % step, text.encode('utf-8'))
        code = lambda c: [n for n, sp in zip(names(c), c._fLogicalList) if not ss.IsWhitespaceLogical(sp)]  # noqa
        assert code(cache) == code(fresh), (seed, step)
        scopes = scope_names(fresh)
        assert bodies(cache, scopes) == bodies(fresh, scopes), (seed, step)


@pytest.mark.parametrize('old, new, defs', [
    # a decorator added, removed, changed; between them comments and
    # decorators that stay
    ('def f(): pass\n', '@property\ndef f(): pass\n', {'f|0|'}),
    ('class C:\n    @staticmethod\n    # c\n    def m(x):\n        pass\n',
     'class C:\n    # c\n    def m(x):\n        pass\n', {'C|0|.m|0|'}),
    ('@a\n@b\ndef f(): pass\n', '@a\n@bb\ndef f(): pass\n', {'f|0|'}),
    # a definition deleted or put in under decorators: they go to another
    ('@property\ndef f(): pass\ndef g(): pass\n', '@property\ndef g(): pass\n', {'g|0|'}),
    ('@property\ndef g(): pass\n', '@property\ndef h(): pass\ndef g(): pass\n', {'g|0|', 'h|0|'}),
    # a decorator with no definition after it
    ('x = 1\n', 'x = 1\n@a\n', set()),
])
def test_decorator_edit_reports_the_definition(file_cache, old, new, defs):
    # The definition's own scan reads the decorators above it: its scope is
    # among the changed ones, so that its record is made again.
    cache, _ = file_cache('a.py', old.encode('utf-8'))
    contents = cache.SetText(new)[0]
    assert defs <= contents <= defs | {'', 'C|0|', 'f|0|'}


def test_edit_before_a_deferred_load_keeps_the_edit(tmp_path):
    # The file opened (its read put off to an idle call) and edited at once:
    # the read that was to come must not put the file's text back.
    widgetglue.clear()
    path = tmp_path / 'm.py'
    path.write_bytes(kOld)
    cache = spanstore.CStmtSpanCache(None, location.CreateFromName(str(path)), 300, deferred=True)
    try:
        assert cache.Update() is False
        cache.SetText('class K:\n    pass\n')
        widgetglue.run_for(0.2)
        assert [sp[1][:2] for sp in spans(cache)] == [('class', 'K'), ('pass',)]
        assert cache.fMatchedDiskMTime == -1.0 and cache.Update() is True
    finally:
        cache.destroy()
        widgetglue.clear()


def test_buffer_keeps_the_line_ends_of_the_file(file_cache, tmp_path):
    # A file whose lines end in "\r\n" and "\r" (one inside a string): its
    # buffer holds its text as it is, an edit of one line and a save change
    # that line alone, and the spans made from the buffer are the file's.
    data = b'x = """a\r\nb"""\r\ndef f():\r\n    return 1\ry = 2\r\n'
    cache, loc = file_cache('a.py', data)
    buf = savable.CSavable(loc)
    try:
        assert buf.GetText().encode('utf-8') == data
        buf.SetText(buf.GetText().replace('return 1', 'return 2'))
        cache.SetText(buf.GetText())
        buf.Save()
    finally:
        buf.destroy()
    saved = (tmp_path / 'a.py').read_bytes()
    assert saved == data.replace(b'return 1', b'return 2')
    fresh, _ = file_cache('b.py', saved)
    assert spans(cache) == spans(fresh)


@pytest.mark.parametrize('head, features', [
    # after comments and a docstring, over several lines, with 'as'
    ('#!/usr/bin/env python\n# c\n"""doc"""\nfrom __future__ import (print_function,\n    division as d)\n'
     'from __future__ import unicode_literals; import os\n', {'print_function', 'division', 'unicode_literals'}),
    # an import of __future__ after another statement is an error: none
    ('"""doc"""\nimport os\nfrom __future__ import print_function\n', set()),
    ('"""doc"""\n"""more"""\nfrom __future__ import print_function\n', set()),
    ('x = 1\nfrom __future__ import print_function\n', set()),
])
def test_future_features_of_the_file(file_cache, head, features):
    cache, _ = file_cache('a.py', (head + 'x = 1\n').encode('utf-8'))
    assert cache.fFutureFeatures == features


def test_edit_of_the_features_that_change_how_code_reads_replaces_every_span(file_cache):
    # The spans of f read print as a statement before the edit: none is
    # kept, and f's scope is among the changed ones.
    body = 'def f():\n    print("a", end="")\n'
    cache, _ = file_cache('a.py', body.encode('utf-8'))
    before = list(cache._fLogicalList)
    contents = cache.SetText('from __future__ import print_function\n' + body)[0]
    assert not {id(sp) for sp in before} & {id(sp) for sp in cache._fLogicalList}
    assert 'f|0|' in contents and cache.fFutureFeatures == {'print_function'}
    # Another feature leaves the spans that did not change.
    before = list(cache._fLogicalList)
    contents = cache.SetText('from __future__ import print_function, division\n' + body)[0]
    assert [id(sp) for sp in cache._fLogicalList[1:]] == [id(sp) for sp in before[1:]]
    assert 'f|0|' not in contents
