"""tervan.constfinder on the records a whole-file scan makes: the literal value
of each name against what the interpreter makes of the same source. A value
the finder gives must be the interpreter's; where it cannot know it, it gives
none."""

import os
import sys

import pytest

from passplanner_support import Host
from tervan import blockreader as br
from tervan import namefacts as nf
from vornbase import location

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

# (source of the assigned value, whether the finder knows its value)
kValues = [
    # plain literals and what the finder computes
    ("'abc'", True), ("'a:b;c'", True), ("r'\\d+(?:x)'", True), ("'/etc/os-release'", True), ('-5', True),
    ('1 + 2', True), ("'ab' + 'cd'", True), ("('ab', 'cd')", True), ("[1, 'a']", True), ('("", \'c\')', True),
    ('""', True), ("''", True),
    # string literals that are not plain are kept in a compound text only as
    # a placeholder: the value is not known there
    ("('/etc/os-release', '/usr/lib/os-release')", False), ("('<', '<=')", False), ("['a-b', 'c']", False),
    ("'BaseHTTP/' + '0.6'", False), ("r'[0-9]' + r'[eE]'", False), ("u'a' + u'x-y'", False),
    # a power is no value of the finder's; it is written whole, not as its base
    ('-2 ** 31', False), ('2 ** 8 + 1', False), ('[2 ** 8]', False),
    # nor are adjacent string literals, which are written as a placeholder
    ("('ab' 'cd', 'e')", False), ("['report different ' 'user-ids']", False),
]


def _Name(i):
    return 'v%d' % i


@pytest.fixture(scope='module')
def scanned(tmp_path_factory):
    tmp = tmp_path_factory.mktemp('scanned')
    src = tmp / 'values.py'
    src.write_text(''.join('%s = %s\n' % (_Name(i), text) for i, (text, _known) in enumerate(kValues)) +
                   "empty = ''\nfrom_empty = empty + 'a'\nslash = 'a/b'\nfrom_slash = slash + 'c'\n")
    h = Host(tmp)
    h.loc = location.CreateFromName(str(src))
    s = br.CWholeFilePrimaryScanner(h.loc, ':p')
    assert s.Scan(1e18) is br.kFinishedScanning
    s.destroy()
    eng = h.mgr.fDeduceCore

    def Values(name):
        ctx = eng.NewContext()
        ctx.fWholeExpr = nf.FullyScopedName(h.loc, '', name)
        return eng.fValueFinder.FindValues(nf.FullyScopedName(h.loc, '', name), ctx)
    h.values = Values
    yield h
    h.close()


def test_values_of_scanned_names_are_the_interpreters(scanned):
    wrong = []
    for i, (text, known) in enumerate(kValues):
        got = scanned.values(_Name(i))
        expected = [eval(text, {})] if known else []  # noqa: S307 (literals of the table)
        if got != expected or [type(v) for v in got] != [type(v) for v in expected]:
            wrong.append((text, got, expected))
    assert wrong == []


def test_whole_string_literals_keep_their_values(scanned):
    # A name assigned a string literal alone holds its whole text, also when
    # it is followed from a compound text; so does an expression the caller
    # writes.
    assert scanned.values('from_empty') == ['a']
    assert scanned.values('from_slash') == ['a/bc']
    eng = scanned.mgr.fDeduceCore
    ctx = eng.NewContext()
    assert eng.fValueFinder.FindValues(nf.FullyScopedName(scanned.loc, '', "('', 'a')"), ctx) == [('', 'a')]
    assert scanned.values("'' + 'a'") == ['a']
