"""tervan.treeprobe's analyzer on lines it has analysed before: a line with
the same tokens gets the pairs a first analysis of it gives, under the
analyzer's settings and flags of the time, and a walk report is made again."""
import contextlib
import gc
import io

import pytest

import syntaxshed.stmtspan as splitter
import tervan.stmtspan  # noqa: F401  (registers the span factory)
import tervan.treeprobe as tp

SOURCE = '''\
import os.path as osp, sys
from collections import OrderedDict as OD, deque
x = foo.bar(a, b.c, *args, key=1)
a, (b, *c) = d[0], e.f(g)
y: "List[int]" = []
z = lambda p, q=2: p + q
with open(p) as f, ctx() as (u, v):
for i, (j, k) in enumerate(pairs):
@property
def method(self, a: int = 3, *b: str, c=None, **d) -> "Foo":
class C(Base, metaclass=M):
return self._value or isinstance(x, (int, str))
global counter
if (n := len(data)) > 10:
else:
try:
except (KeyError, ValueError) as err:
print(f"{x!r} and {y}")
total += [i * 2 for i in range(10) if i % 2]
'''


def spans(src):
    return splitter.CreateStmtSpanParser().GetStmtSpanList(io.BytesIO(src.encode()).readline, 0)


def pairs(s):
    return (list(s.fTypeEquivs or ()), list(s.fArgTypeEquivs or ()))


def analyzed(an, s, in_async_def=False, first_in_def=False):
    err = an.AnalyzeSingleLogical(s, in_async_def, first_in_def)
    return None if err is None else type(err), pairs(s)


@pytest.mark.parametrize("version", [(3, 11, 4), (3, 6, 0)])
def test_repeated_lines_get_the_pairs_of_a_first_analysis(version):
    # Each line alone, by analyzers that never saw it; then all of them,
    # three times over, by one analyzer. Before 3.7 "await" is a keyword in
    # an async def only.
    lines = SOURCE.splitlines(keepends=True) + ["x = await f\n", "await = 1\n"]
    fresh = [analyzed(tp.CPGenAnalyzerImpl(version), spans(line)[0], flag, flag)
             for line in lines for flag in (False, True)]
    assert any(p != ([], []) for _, p in fresh)
    if version < (3, 7):
        assert {err for err, _ in fresh[-4:]} == {None, SyntaxError}
    an = tp.CPGenAnalyzerImpl(version)
    for _ in range(3):
        again = [analyzed(an, spans(line)[0], flag, flag) for line in lines for flag in (False, True)]
        assert again == fresh


def test_a_long_attribute_chain_gets_the_pairs_of_a_first_analysis():
    # With its names replaced by short ones, the chain would stay within the
    # length limit of the texts read that its own names pass.
    line = "x = " + ".".join("name%02d_" % i + "q" * 50 for i in range(24)) + "\n"
    fresh = analyzed(tp.CPGenAnalyzerImpl((3, 11, 4)), spans(line)[0])
    read = [name for name, info in fresh[1][0] if info == b":g"]
    assert 1 < len(read) < 24 and max(map(len, read)) <= 1024
    an = tp.CPGenAnalyzerImpl((3, 11, 4))
    assert [analyzed(an, spans(line)[0]) for _ in range(3)] == [fresh] * 3


def test_lines_of_one_string_get_the_pairs_of_a_first_analysis():
    # Different strings alone on a line share what is kept for them; one
    # with nested expressions, or two strings, are lines of their own.
    lines = ['"""Doc\n    string."""\n', "'# type: int'\n", "b'\\xff'\n", "rb'x'\n", "f'plain'\n",
             "u'x'\n", "f'{x!r} {y.z}'\n", "f'{w}'\n", "'a' 'b'\n", "x = 'a'\n"]
    fresh = [analyzed(tp.CPGenAnalyzerImpl((3, 11, 4)), spans(line)[0], flag, flag)
             for line in lines for flag in (False, True)]
    assert fresh[0] == (None, ([], [])) and fresh[12][1] != fresh[14][1] != ([], [])
    an = tp.CPGenAnalyzerImpl((3, 11, 4))
    for _ in range(2):
        assert [analyzed(an, spans(line)[0], flag, flag) for line in lines for flag in (False, True)] == fresh


def test_repeated_line_appends_after_pairs_already_there():
    an = tp.CPGenAnalyzerImpl((3, 11, 4))
    first = spans("x = y.z(1)\n")[0]
    an._InspectSingleLogical(first, False)
    s = spans("x = y.z(1)\n")[0]
    s.AppendTypeEquiv(b"before", b":n")
    an._InspectSingleLogical(s, False)
    assert s.fTypeEquivs == [(b"before", b":n")] + first.fTypeEquivs


def test_repeated_line_follows_the_settings_of_the_time():
    an = tp.CPGenAnalyzerImpl((3, 11, 4))
    walker = an._fNodeWalker
    got = []
    for flag in (True, False, True):
        walker._fIncludeExprText = flag
        got.append(analyzed(an, spans('x = "abc"\n')[0])[1][0])
    assert got[0] == got[2] != got[1]
    assert got[1] == [(b"x", b":n"), (b"x", b":tstr|0|:")]


def test_repeated_line_reports_the_walk_limit_again():
    line = "x = [%s]\n" % ", ".join(["a"] * 6000)
    an = tp.CPGenAnalyzerImpl((3, 11, 4))
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        got = [analyzed(an, spans(line)[0]) for _ in range(2)]
    assert printed.getvalue().count("Maximum number of calls") == 2
    assert got[0] == got[1]


def test_analyzers_used_in_turn_keep_their_own_settings():
    one, two = tp.CPGenAnalyzerImpl((3, 11, 4)), tp.CPGenAnalyzerImpl((3, 11, 4))
    two._fNodeWalker._fIncludeExprText = False
    got = [analyzed(an, spans('x = "abc"\n')[0])[1][0] for _ in range(3) for an in (one, two)]
    assert got[0::2] == [[(b"x", b":n"), (b"x", b':tstr|0|: "abc"')]] * 3
    assert got[1::2] == [[(b"x", b":n"), (b"x", b":tstr|0|:")]] * 3


def test_an_analyzer_no_one_holds_goes_with_its_kept_lines():
    # What it kept does not keep it (nor its parts) alive; analyzers made
    # after it, perhaps at its address, get pairs of their own settings.
    def alive(ident):
        return any(type(o) is tp.CPGenAnalyzerImpl and id(o) == ident for o in gc.get_objects())

    line = 'x = "abc"\n'
    for include_text in (False, True, False, True, False):
        an = tp.CPGenAnalyzerImpl((3, 11, 4))
        an._fNodeWalker._fIncludeExprText = include_text
        want = b':tstr|0|: "abc"' if include_text else b":tstr|0|:"
        assert [analyzed(an, spans(line)[0])[1][0][1] for _ in range(2)] == [(b"x", want)] * 2
        ident = id(an)
        del an
        gc.collect()
        assert not alive(ident)


def test_lines_past_the_table_room_come_and_go_unharmed():
    # Far more distinct lines than the analyzer keeps, each met twice at
    # growing distances, with one common line in between: every analysis
    # gives the pairs of a fresh one.
    texts = ["v%d = w%d.f(%d, k=%d)\n" % (i, i % 97, i, i % 5) for i in range(24000)]
    common = "return self.x\n"
    fresh = {t: analyzed(tp.CPGenAnalyzerImpl((3, 11, 4)), spans(t)[0]) for t in texts[::997] + [common]}
    an = tp.CPGenAnalyzerImpl((3, 11, 4))
    for i, t in enumerate(texts):
        for line in (t, texts[i // 2], common):
            got = analyzed(an, spans(line)[0])
            if line in fresh:
                assert got == fresh[line]
