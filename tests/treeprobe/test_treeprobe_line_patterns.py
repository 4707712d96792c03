"""tervan.treeprobe's analyzer on lines that differ from lines it analysed
before in their names only: each gets the pairs its own analysis gives."""
import contextlib
import io

import pytest

import syntaxshed.stmtspan as splitter
import tervan.stmtspan  # noqa: F401  (registers the span factory)
import tervan.treeprobe as tp

# Lines of one pattern share a row: the same tokens but for their names and
# plain strings
# (some of them equal, some equal to words of the grammar or of a walk).
FAMILIES = [
    ["x = y.z(1)\n", "a = b.c(1)\n", "a = a.a(1)\n", "self = self.self(1)\n", "print = exec.match(1)\n"],
    ["def f(self, a: int = 3, *b: str, c=None, **d) -> 'Foo':\n",
     "def g(cls, x: str = 3, *y: int, z=None, **w) -> 'Foo':\n",
     "def h(h, h: h = 3, *h: h, h=None, **h) -> 'Foo':\n"],
    ["for i, (j, k) in enumerate(pairs):\n", "for a, (b, c) in zip(items):\n", "for i, (i, i) in i(i):\n"],
    ["return self._value or isinstance(x, (int, str))\n", "return that.v or isinstance(y, (float, bytes))\n",
     "return isinstance.v or isinstance(y, (isinstance, bytes))\n"],
    ["print(x)\n", "print(y)\n", "len(x)\n", "exec(y)\n", "nonlocal(y)\n"],
    ["x = await f\n", "y = await g\n", "y = async_ + await_\n"],
    ["_tvq0_ = _tvq1_(x)\n", "x = _tvq1_(_tvq0_)\n", "x = '_tvq0_' + y\n", "y = '_tvq0_' + x\n",
     "_tvq12_ = _tvq1_._tvq1__(x)\n"],
    ["import os.path as osp, sys\n", "import a.b as c, d\n", "import a.a as a, a\n"],
    ["from collections import OrderedDict as OD, deque\n", "from x import y as z, w\n", "from . import x\n",
     "from . import y\n"],
    ["global counter\n", "global other\n", "nonlocal counter\n", "nonlocal other\n"],
    ["z = lambda p, q=2: p + q\n", "w = lambda a, b=2: a + b\n", "w = lambda w, w=2: w + w\n"],
    ["total += [i * 2 for i in range(10) if i % 2]\n", "count += [j * 2 for j in range(10) if j % 2]\n"],
    ["if (n := len(data)) > 10:\n", "if (m := len(items)) > 10:\n"],
    ["with open(p) as f, ctx() as (u, v):\n", "with open(q) as g, cm() as (a, b):\n"],
    ["except (KeyError, ValueError) as err:\n", "except (OSError, TypeError) as exc:\n"],
    ["class C(Base, metaclass=M):\n", "class D(Other, metaclass=N):\n"],
    ["y: 'List[int]' = []\n", "z: 'List[int]' = []\n", "z: List[int] = []\n", "w: Dict[str, int] = {}\n"],
    ["x[i] = y[j:k]\n", "a[b] = c[d:e]\n", "a.b.c.d = e.f.g\n", "x.y.z.w = x.y.z\n"],
    ["f(%s)\n" % ", ".join("a%d" % i for i in range(40)), "f(%s)\n" % ", ".join("b%d" % i for i in range(40))],
    ["assert x is not None, y\n", "assert a is not None, b\n", "del a, b[c]\n", "del x, y[z]\n"],
    ["raise ValueError(msg) from exc\n", "raise KeyError(key) from err\n", "yield from gen\n",
     "yield from other\n"],
    ["x = not a\n", "x = not b\n", "x = a if b else c\n", "y = d if e else f\n"],
    # Plain strings (letters, digits, spaces and " ' , . _ only) of every
    # prefix and quoting, equal or not, and strings of other characters.
    ["x = 'abc'\n", "y = 'de'\n", "z = ''\n", "w = 'it is, ok.'\n", "w = 'a:b'\n", "w = 'a\\nb'\n"],
    ['x = "it\'s"\n', 'y = "a b"\n', 'z = """x"y"""\n', "z = '''x'y'''\n", "z = ''''''\n", 'z = ""\n'],
    ["v = b'ab' + q\n", "v = B'cd' + r\n", "v = rb'' + s\n", "v = u'x' + t\n", "v = Rb'x' + t\n", "v = f'x' + t\n"],
    ["f('a', 'a', a)\n", "g('b', 'b', b)\n", "h('c', 'd', c)\n", "h('c', 'c', 'c')\n", "h(c, 'c', \"c\")\n"],
    ["x = 'a' 'b'\n", "y = 'c' 'd'\n", "y = b'c' b'd'\n", "y = 'c' b'd'\n", "y = u'c' 'c'\n"],
    ["d = {'a': 1, 'b': x}\n", "e = {'c': 2, 'd': y}\n", "self.x['key'] = v\n", "self.y['other'] = w\n"],
    ["getattr(obj, 'obj')\n", "getattr(x, 'y')\n", "setattr(self, 'name', name)\n", "setattr(self, 'x', y)\n"],
    ["raise E('no way')\n", "raise F('bad thing')\n", "raise G('bad: thing')\n", "raise H('50%% off' %% x)\n"],
    # Strings read as hints: their contents, not their texts, stand in the
    # pairs.
    ["t: 'Foo' = 1\n", "t: 'Bar' = 2\n", "u: 'Bar.baz' = 3\n", "u: 'List[int]' = 4\n",
     "def f(x: 'A', y: 'B' = 'b') -> 'C':\n", "def g(x: 'D', y: 'E' = 'e') -> 'F':\n",
     "def g(x: 'D', y: 'D' = 'D') -> 'D':\n"],
    ["print 'x'\n", "print 'y', z\n", "print 'y', 'z'\n", "exec 'code'\n", "exec 'other'\n"],
    ["v = '" + "a" * 40 + "' + '" + "b" * 40 + "' + x\n", "v = '" + "c" * 40 + "' + '" + "d" * 40 + "' + y\n",
     "v = 'e' + 'f' + z\n", "v = '' + '' + z\n"],
    # Operator expressions whose text is near the length limit in one form
    # or the other.
    ["v = " + " + ".join("%s%d" % (c, i) for i in range(24)) + "\n" for c in "nmk"],
    ["v = (" + " * ".join("%s%d" % (c, i) for i in range(9)) + ")\n" for c in ("a", "b", "abcdefghijklm", "c")],
]


def spans(src):
    return splitter.CreateStmtSpanParser().GetStmtSpanList(io.BytesIO(src.encode()).readline, 0)


def pairs(s):
    return (list(s.fTypeEquivs or ()), list(s.fArgTypeEquivs or ()))


def own_analysis(version, s, in_async_def, first_in_def):
    # Analysed as a nested expression, a line is never served from what was
    # kept for others; a line with nested expressions never is.
    an = tp.CPGenAnalyzerImpl(version)
    if not s.GetExpLogicals():
        return lambda: an._InspectSingleLogical(s, in_async_def, True, first_in_def) and None
    return lambda: an.AnalyzeSingleLogical(s, in_async_def, first_in_def)


def failed(call):
    # Whether the analysis failed (a line a version cannot parse): the error
    # returned or raised.
    try:
        return call() is not None
    except Exception:
        return True


@pytest.mark.parametrize("version", [(3, 11, 4), (3, 6, 0), (2, 7, 18)])
def test_lines_of_one_pattern_get_the_pairs_of_their_own_analysis(version):
    # Every line of every family, in turn, with every flag, twice over.
    lines = [line for family in FAMILIES for line in family]
    flags = [(False, False), (True, False), (False, True)]
    own = {}
    for line in lines:
        for a, f in flags:
            s = spans(line)[0]
            err = failed(own_analysis(version, s, a, f))
            own[line, a, f] = err, pairs(s)
    an = tp.CPGenAnalyzerImpl(version)
    for _ in range(2):
        for line in lines:
            for a, f in flags:
                s = spans(line)[0]
                err = failed(lambda: an.AnalyzeSingleLogical(s, a, f))
                assert (err, pairs(s)) == own[line, a, f], (line, a, f)


def test_a_walk_error_of_a_line_is_reported_once():
    # A line of a pattern met before whose walk passes over an error reports
    # it once and gets its own pairs, as its own analysis does.
    lines = [name + " = " + "not " * 60 + name + "\n" for name in ("a", "b", "c", "a")]
    an = tp.CPGenAnalyzerImpl((3, 11, 4))
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        own = []
        for line in lines:
            s = spans(line)[0]
            tp.CPGenAnalyzerImpl((3, 11, 4))._InspectSingleLogical(s, False, True, False)
            own.append(pairs(s))
        assert printed.getvalue().count("Maximum recurse count") == len(lines)
        got = []
        for line in lines:
            s = spans(line)[0]
            an.AnalyzeSingleLogical(s, False, False)
            got.append(pairs(s))
    assert printed.getvalue().count("Maximum recurse count") == 2 * len(lines)
    assert got == own and got[0] != got[1]
