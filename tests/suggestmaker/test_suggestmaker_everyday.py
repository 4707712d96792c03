"""Completions on everyday code: a small module scanned by the whole-file
primary scanner through the real analysis factory, with the standard
library's stubs (builtins, typing, io, ...) scanned as the engine asks for
them. What each position offers follows Python's own semantics and
typeshed's annotations."""

import os

import pytest
from conftest import fake_interpreter

import tervan.blockfact as bf
import tervan.blockreader as br
from screenkit import widgetglue
from tervan import deducecore as dc
from tervan import factbase
from tervan import namefacts as nf
from tervan import suggestmaker as sm
from vornbase import analysis, location
from vornutils import savable

kSource = '''\
class Box:
    def __init__(self):
        self.items = []

    def put(self, x):
        return self

    def its(self):
        return self.items

    @staticmethod
    def st(a, b):
        pass

    @classmethod
    def make(cls, n):
        return cls()

    @property
    def size(self) -> int:
        return 0


class TL(list):
    def extra(self):
        pass


def make2():
    return Box()


def pair():
    return Box(), 1


def hinted_pair() -> tuple[Box, int]:
    pass


def either(flag):
    if flag:
        return Box()
    return "text"


def forever(n):
    return forever(n - 1)


b = Box()
l = list((1, 2))
s = set([1])
d = dict(a=1)
m = make2()
a, n = pair()
ha, hn = hinted_pair()
t_mod = TL([1])
e = either(1)
r = forever(3)


def body(path, value):
    t = TL(value)
    with open(path) as fh:
        text = fh.read()
    with open(path, 'rb') as raw:
        pass
'''

kBoxNames = {'put', 'its', 'items', 'st', 'make', 'size'}


class Scanned(object):
    """The module and the stubs it needs, scanned into an info cache over a
    SQLite database, with the engine."""

    def __init__(self, tmp, files=None, more_files=None, derived=False, interpreter=None):
        """`files`: {relative path: source (str, or bytes written as they
        are)} of the project, the first the module asked about; the everyday
        module by default. `more_files`: those of a second directory on the
        module search path, after the project. With `derived`, the project's
        files are secondary-scanned too once their primary scans are done
        (the facts calls and assignments give other scopes). `interpreter`:
        the analysed interpreter, when not this one."""
        proj = os.path.join(tmp, 'proj')
        more = os.path.join(tmp, 'more')
        os.makedirs(proj)
        files = files or {'everyday.py': kSource}
        for root, tree in ((proj, files), (more, more_files or {})):
            for rel, src in tree.items():
                p = os.path.join(root, rel)
                os.makedirs(os.path.dirname(p), exist_ok=True)
                with open(p, 'wb' if isinstance(src, bytes) else 'w') as f:
                    f.write(src)
        path = os.path.join(proj, next(iter(files)))
        savable.InstallFileManagers()
        self.mgr = analysis.InstallAnalysisManager(project_dir=proj)
        if interpreter:
            self.mgr.fAnalysisFactory.SetInterpreter(interpreter)
        if more_files:
            self.mgr.fAnalysisFactory.fPyConfig.python_path.insert(1, more)
        self.mgr.fFactBase = factbase.CFactBase(os.path.join(tmp, 'facts.db'), poll_interval_ms=0)
        self.mgr.fPrimaryScanName = ':p'
        self.ic = bf.CInfoCacheImpl(self.mgr, self.mgr.fLocCache if derived else None)
        self.mgr.fInfoCache = self.ic
        self.ic.SetScanNames([':p', ':s'])
        self.engine = self.mgr.fDeduceCore
        self.scanned = set()
        self.loc = location.CreateFromName(path)
        for rel in files:
            self.Scan(location.CreateFromName(os.path.join(proj, rel)))
        self.Scan(self.mgr.fLocCache.GetBuiltinLoc())
        if derived:
            self.mgr.fDerivedScanName = ':s'
            for rel in files:
                self.ScanDerived(location.CreateFromName(os.path.join(proj, rel)))

    def Scan(self, loc):
        if loc in self.scanned:
            return
        self.scanned.add(loc)
        s = br.CWholeFilePrimaryScanner(loc, ':p')
        try:
            s.Scan(1e18)
        finally:
            s.destroy()

    def ScanDerived(self, loc):
        s = br.CWholeFileSecondaryScanner(loc, ':s', None)
        # As the planner does, the scopes whose derived records went stale
        # meanwhile are taken back by the scanner.
        conn = self.ic.connect('needs-scan-added', lambda cache, needs_scan, priority: s.FilterNeedsScan(needs_scan))
        try:
            assert s.Scan(1e18) is br.kFinishedScanning
        finally:
            self.ic.disconnect(conn)
            s.destroy()

    def _Ask(self, ask):
        """ask(ctx) once the files it reports as needing a scan are scanned."""
        for _round in range(6):
            ctx = self.engine.NewContext()
            result = ask(ctx)
            wanted = {item[0] for item in getattr(ctx, 'fNeedsScan', None) or ()} - self.scanned
            if not wanted:
                return result
            for loc in wanted:
                self.Scan(loc)
        return result

    def Complete(self, text, scope=''):
        return set(self._Ask(lambda ctx: self.engine.GetCompletions(self.loc, scope, text, ctx)))

    def Resolve(self, text, scope=''):
        return self._Ask(lambda ctx: self.engine.Resolve(nf.FullyScopedName(self.loc, scope, text), ctx))

    def KeywordArgs(self, callee):
        def ask(ctx):
            builder = sm.CSuggestMaker(self.engine, invocation_keyword_args_only=True)
            builder.Build(set(self.engine.Resolve(nf.FullyScopedName(self.loc, '', callee), ctx)), ctx)
            return builder.GetCompletionsDict()
        return set(self._Ask(ask))

    def close(self):
        self.ic.destroy()
        self.mgr.DestroyBlockTextStore()
        self.mgr.fFactBase.destroy()
        widgetglue.clear()


@pytest.fixture(scope='module')
def everyday(tmp_path_factory):
    w = Scanned(str(tmp_path_factory.mktemp('everyday')))
    yield w
    w.close()


def _CheckOffered(offered, text, expected, not_expected):
    """The names offered for `text` hold every expected one and none of
    `not_expected`."""
    assert expected <= offered and not offered & not_expected, (
        text, sorted(expected - offered), sorted(offered & not_expected))


def _Kinds(values):
    return sorted(chr(v.kind) for v in values)


@pytest.mark.parametrize('callee, kinds, keywords', [
    ('b.put', ['m'], {'x'}),             # through an instance: bound, self is passed
    ('Box.put', ['U'], {'self', 'x'}),   # through the class: unbound
    ('b.st', ['d'], {'a', 'b'}),         # a static method stays a function
    ('Box.st', ['d'], {'a', 'b'}),
    ('Box.make', ['m'], {'n'}),          # a class method is bound to the class
    ('b.make', ['m'], {'n'}),
])
def test_methods_bound_as_their_class_and_decorators_make_them(everyday, callee, kinds, keywords):
    assert _Kinds(everyday.Resolve(callee)) == kinds
    assert everyday.KeywordArgs(callee) == keywords


@pytest.mark.parametrize('text, scope, expected', [
    # object is the last base of every class, of its instances too.
    ('b.', '', kBoxNames | {'__eq__', '__repr__', '__doc__', '__dict__', '__module__', '__sizeof__'}),
    ('Box.', '', {'put', 'st', '__eq__', '__doc__', '__init_subclass__'}),
    # Calls of classes with arguments, builtin and own, at module level and in a function.
    ('l.', '', {'append', 'extend', 'pop', 'sort'}),
    ('s.', '', {'add', 'discard', 'union'}),
    ('t_mod.', '', {'extra', 'append', 'extend'}),
    ('t.', 'body|0|', {'extra', 'append', 'extend'}),
    # Bases in another stub through a subscripted generic (dict(MutableMapping[_KT, _VT])).
    ('d.', '', {'setdefault', 'update', 'popitem', 'keys', 'get'}),
    # Return values: of a function, of methods returning self or an attribute,
    # of a class method building cls(), of a property read through an instance.
    ('m.', '', kBoxNames),
    ('b.put(1).', '', kBoxNames),
    ('b.its().', '', {'append', 'pop'}),
    ('Box.make(1).', '', kBoxNames),
    ('b.size.', '', {'bit_length', 'to_bytes'}),
    # Tuple unpacking takes the matching element, written or annotated.
    ('a.', '', kBoxNames),
    ('n.', '', {'bit_length', 'to_bytes'}),
    ('ha.', '', kBoxNames),
    ('hn.', '', {'bit_length', 'to_bytes'}),
    # Every return statement counts.
    ('e.', '', kBoxNames | {'upper', 'split'}),
    # with open(path) as fh: the text overload of open gives a text file.
    ('fh.', 'body|0|', {'read', 'readline', 'write', 'close', 'encoding'}),
    ('fh.read().', 'body|0|', {'upper', 'split', 'encode'}),
    ('text.', 'body|0|', {'upper', 'split', 'encode'}),
    # open(path, 'rb'): the arguments do not tell the binary overloads apart: their union.
    ('raw.', 'body|0|', {'read', 'write', 'close'}),
])
def test_completions_on_everyday_code(everyday, text, scope, expected):
    offered = everyday.Complete(text, scope)
    missing = expected - offered
    assert not missing, (text, sorted(missing))


@pytest.mark.parametrize('text, scope, not_expected', [
    ('n.', '', kBoxNames),                       # the int of `a, n = pair()`, not a Box
    ('hn.', '', kBoxNames),
    ('a.', '', {'bit_length'}),
    ('fh.', 'body|0|', {'decode', 'readinto'}),  # a text file, not a binary one
    ('fh.read().', 'body|0|', {'decode'}),       # str, not bytes
    ('m.', '', {'append'}),
])
def test_names_that_must_not_be_offered(everyday, text, scope, not_expected):
    offered = everyday.Complete(text, scope)
    assert offered and not offered & not_expected, (text, sorted(offered & not_expected))


def test_a_function_that_only_calls_itself_gives_nothing(everyday):
    assert everyday.Complete('r.') == set()
    assert everyday.Resolve('forever(1)') == set()


@pytest.mark.parametrize('text', ['b\x00.', b'b\x00.', 'b.\x00', 'b\x00.pu', '\ud800.', 'b.\udcff', 'x\ud800'])
def test_binary_text_at_the_cursor_offers_nothing(everyday, text):
    # A NUL or a lone surrogate pasted into the buffer: the text names
    # nothing, and the request must not fail.
    assert everyday.Complete(text) == set()
    assert everyday.Complete(text, 'body|0|') == set()


kFoldedFiles = {
    'use.py': 'import \uff46olded\nfrom folded import \uff22ox\nb = \uff22ox()\n',
    'folded.py': ('\ufb01le = 1\n'
                  'class \uff22ox:\n'
                  '    def __init__(self):\n'
                  '        self.\ufb01eld = 1\n'),
}


@pytest.fixture(scope='module')
def folded(tmp_path_factory):
    w = Scanned(str(tmp_path_factory.mktemp('folded')), kFoldedFiles)
    yield w
    w.close()


@pytest.mark.parametrize('text, expected', [
    # names as the interpreter binds them (NFKC), however the text spells them
    ('folded.', {'file', 'Box'}),
    ('\uff46olded.', {'file', 'Box'}),
    ('folded.\ufb01', {'file'}),
    ('b.', {'field'}),
    ('folded.Box().', {'field'}),
    ('\uff22ox().\ufb01', {'field'}),
])
def test_names_written_in_compatibility_forms(folded, text, expected):
    offered = folded.Complete(text)
    assert expected <= offered, (text, sorted(offered))
    assert not offered & {'\ufb01le', '\uff22ox', '\ufb01eld'}


def test_texts_nested_past_any_real_code_are_cut(pyrun, tmp_path):
    # Resolved in a child: nesting without bound ran the engine out of stack.
    code = (
        'import test_suggestmaker_everyday as t\n'
        'w = t.Scanned(%r)\n'
        'for n in (100, 100000):\n'
        '    print(n, sorted({"put", "its"} & w.Complete("(" * n + "b" + ")" * n + ".")))\n'
        'w.close()\n' % str(tmp_path))
    r = pyrun(code, timeout=300)
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.split('\n')[:2] == ["100 ['its', 'put']", '100000 []'], r.stdout


# Names a module gets through `from m import *`, directly, re-exported by
# another module's star, or by a package's __init__; `__all__` and private
# names decide what a star lets through; two modules starring each other.
kStarFiles = {
    'star_user.py': ('from a import *\nfrom cyc1 import *\nfrom nolist import *\nimport b\n'
                     'from apkg import *\nfrom viab import *\n'
                     'from b import X as BX\nfrom spkg import Impl\nfrom npkg import *\nfrom pubchain import *\nfrom plus import *\n\n\n'
                     'def catcher():\n    try:\n        pass\n    except ValueError as err:\n        pass\n'
                     '    except (KeyError, b.X) as both:\n        pass\n'),
    'a.py': ('class X:\n    def x_method(self):\n        pass\n\n\nclass _Listed:\n    def listed_m(self):\n'
             '        pass\n\n\nclass Unlisted:\n    def unlisted_m(self):\n        pass\n\n\n'
             '__all__ = ["X", "_Listed"]\n'),
    'b.py': 'from a import *\n',
    'nolist.py': 'class _Private:\n    def private_m(self):\n        pass\n',
    'cyc1.py': 'from cyc2 import *\n\n\nclass C1:\n    def c1_m(self):\n        pass\n',
    'cyc2.py': 'from cyc1 import *\n\n\nclass C2:\n    def c2_m(self):\n        pass\n',
    'spkg/__init__.py': 'from .impl import *\n',
    'spkg/impl.py': 'class Impl:\n    def impl_m(self):\n        pass\n',
    # A star import of a package imports the modules its __all__ lists.
    'apkg/__init__.py': '__all__ = ["listed"]\n',
    'apkg/listed.py': 'def listed_f():\n    pass\n',
    'apkg/unlisted_mod.py': 'def unlisted_f():\n    pass\n',
    'viab.py': 'from bpkg import *\n',
    'bpkg/__init__.py': '__all__ = ("bmod",)\n',
    'bpkg/bmod.py': 'def bmod_f():\n    pass\n',
    'bpkg/bother.py': '',
    # Without __all__, only the modules the package itself imports.
    'npkg/__init__.py': 'from . import used\nfrom .side import side_f\n',
    'npkg/used.py': '',
    'npkg/side.py': 'def side_f():\n    pass\n',
    'npkg/unused.py': '',
    'npkg/_private.py': '',
    # A private name listed in __all__ stops at a star of a module without one.
    'pubchain.py': 'from privlist import *\n',
    'privlist.py': '__all__ = ["_listed_priv", "open_name"]\n_listed_priv = 1\nopen_name = 2\n',
    # __all__ that the module adds to after assigning it.
    'plus.py': ('__all__ = ["PlusA"]\n__all__ += ["PlusB"]\n__all__.extend(["PlusC"])\n\n\n'
                'class PlusA:\n    def pa(self):\n        pass\n\n\n'
                'class PlusB:\n    def pb(self):\n        pass\n\n\n'
                'class PlusC:\n    def pc(self):\n        pass\n\n\n_plus_private = 1\n'),
}


@pytest.fixture(scope='module')
def starred(tmp_path_factory):
    w = Scanned(str(tmp_path_factory.mktemp('starred')), kStarFiles)
    yield w
    w.close()


@pytest.mark.parametrize('text, scope, expected', [
    ('X.', '', {'x_method'}),               # from a import *
    ('b.X.', '', {'x_method'}),             # b re-exports a's names by its own star
    ('BX.', '', {'x_method'}),              # from b import X
    ('Impl.', '', {'impl_m'}),              # package __init__: from .impl import *
    ('_Listed.', '', {'listed_m'}),         # a private name listed in __all__
    ('C1.', '', {'c1_m'}),                  # stars that import each other
    ('C2.', '', {'c2_m'}),
    ('X.', 'catcher|0|', {'x_method'}),     # from a function scope
    ('listed.', '', {'listed_f'}),          # a module of the package named in its __all__
    ('bmod.', '', {'bmod_f'}),              # the same, re-exported by another module's star
    ('open_name.', '', {'bit_length'}),     # listed in __all__ behind a star of a module without one
    ('b._Listed.', '', {'listed_m'}),       # b's own star binds what a's __all__ lists
    ('side.', '', {'side_f'}),              # a module the starred package's own import binds
    ('PlusB.', '', {'pb'}),                 # added to __all__ by +=
    ('PlusC.', '', {'pc'}),                 # added to __all__ by extend
])
def test_names_brought_in_by_import_star(starred, text, scope, expected):
    offered = starred.Complete(text, scope)
    missing = expected - offered
    assert not missing, (text, sorted(missing))


@pytest.mark.parametrize('text, expected', [
    ('err.', {'args', 'with_traceback'}),   # except ValueError as err
    ('both.', {'args', 'x_method'}),        # except (KeyError, b.X) as both: either class
])
def test_except_as_target_is_an_instance_of_the_class(starred, text, expected):
    offered = starred.Complete(text, 'catcher|0|')
    missing = expected - offered
    assert not missing, (text, sorted(missing))


@pytest.mark.parametrize('text', [
    'Unlisted.',   # left out of a's __all__
    '_Private.',   # private, and its module has no __all__
    'unlisted_mod.',  # a module of a starred package left out of its __all__
    '_listed_priv.',  # private, and the star before the one that lists it has no __all__
    '_plus_private.',  # private, in a module whose __all__ is not all known
])
def test_names_an_import_star_does_not_bring_in(starred, text):
    assert starred.Complete(text) == set()


def test_names_offered_at_the_top_of_a_module_with_stars(starred):
    # The names offered at the top of the module, not attributes (the
    # records of the starred modules, and those of a starred package's
    # modules, as the stars let them through).
    offered = starred.Complete('')
    assert {'listed', 'bmod', 'used', 'side', 'open_name', 'PlusB', 'PlusC'} <= offered
    hidden = {'unlisted_mod', 'bother', 'unused', '_private', '_listed_priv'}
    assert not offered & hidden, sorted(offered & hidden)


def test_set_methods_from_bases_reexported_by_star(everyday):
    # set's bases come from typing through the star of collections.abc.
    assert {'clear', 'pop', 'isdisjoint'} <= everyday.Complete('s.')


# Module layouts and source files as projects have them; what a module
# offers is what the interpreter binds on it.
kLayoutFiles = {
    'layout_user.py': ('import lat\nimport ns.sub\nimport ns.far\nimport ns.nested.leaf\nfrom ns import far as F\n'
                       'import pkg.nsub.deep\nimport pkg.user\n'),
    # A namespace package (no __init__) over two directories of the path,
    # one inside a regular package, and a relative import out of that one.
    'ns/sub.py': 'def sub_f():\n    pass\n',
    'pkg/__init__.py': '',
    'pkg/nsub/deep.py': 'def deep_f():\n    pass\n',
    'pkg/user.py': 'from .nsub import deep as rel\n',
    'lat.py': ('# -*- coding: latin-1 -*-\nclass Café:\n    def mé(self):\n        pass\n\n'
               '    def after(self):\n        pass\n\n\ndef fée():\n    pass\n').encode('latin-1'),
}


kLayoutMoreFiles = {
    'ns/far.py': 'def far_f():\n    pass\n',
    'ns/nested/leaf.py': 'def leaf_f():\n    pass\n',
}


@pytest.fixture(scope='module')
def layouts(tmp_path_factory):
    w = Scanned(str(tmp_path_factory.mktemp('layouts')), kLayoutFiles, kLayoutMoreFiles)
    yield w
    w.close()


@pytest.mark.parametrize('text, expected, not_expected', [
    # A file in the encoding its coding declaration names.
    ('lat.', {'Café', 'fée'}, {'Ca', 'f'}),
    ('lat.Café.', {'mé', 'after'}, {'m'}),
    # A namespace package offers the modules of all its directories.
    ('ns.', {'sub', 'far', 'nested'}, set()),
    ('ns.sub.', {'sub_f'}, set()),
    ('ns.far.', {'far_f'}, set()),
    ('F.', {'far_f'}, set()),
    ('ns.nested.leaf.', {'leaf_f'}, set()),
    ('pkg.nsub.deep.', {'deep_f'}, set()),
    ('pkg.user.rel.', {'deep_f'}, set()),
])
def test_what_modules_of_a_project_layout_offer(layouts, text, expected, not_expected):
    _CheckOffered(layouts.Complete(text), text, expected, not_expected)


# Enum members, named tuples and typing's special forms in hints.
kSpecialSource = """\
import collections
import enum
import re
import typing
from typing import Dict, List, Optional, Union


class Leaf:
    def leaf_m(self):
        pass


class Other:
    def other_m(self):
        pass


class Color(enum.Enum):
    RED = 1


for member in Color:
    pass


Point = collections.namedtuple('Point', ['x', 'y'])
p = Point(1, 2)


def make_point():
    return Point(1, 2)


def make_local():
    Local = collections.namedtuple('Local', 'u v')
    return Local(1, 2)


class HasPoint:
    def __init__(self):
        self.pt = Point(1, 2)


class Pair(typing.NamedTuple):
    first: int
    second: str = ''

    def swapped(self):
        pass

    @classmethod
    def build(cls):
        pass


class Rec(typing.NamedTuple):
    leaf: Optional[Leaf]
    leaves: List[Leaf] = []


Held = typing.NamedTuple('Held', [('leaf', Leaf), ('n', int)])
Kw = typing.NamedTuple('Kw', leaf=Leaf)


obj = Leaf()
Alias = type(obj)
lst: List[Leaf] = []
dct: Dict[str, Leaf] = {}


def typed(q: Optional[Leaf], u: Union[Leaf, Other], t: typing.Optional[Other]):
    pass


def make() -> Alias:
    pass
"""


@pytest.fixture(scope='module')
def special(tmp_path_factory):
    w = Scanned(str(tmp_path_factory.mktemp('special')), {'special.py': kSpecialSource})
    yield w
    w.close()


@pytest.mark.parametrize('text, scope, expected, not_expected', [
    # An enum member is an instance of its enum class, not of its value's class.
    ('Color.RED.', '', {'name', 'value'}, {'bit_length'}),
    # An item of an enum class and what iterating it gives are its members,
    # not the class.
    ("Color['RED'].", '', {'name', 'value'}, {'mro'}),
    ("Color['RED'].name.", '', {'upper', 'split'}, set()),
    ('member.', '', {'name', 'value'}, {'mro'}),
    ('member.value.', '', {'bit_length'}, set()),
    # A named tuple made by collections.namedtuple has its fields.
    ('Point(1, 2).', '', {'x', 'y', '_asdict'}, set()),
    ('p.', '', {'x', 'y', '_replace'}, set()),
    # What a function returns, or an attribute set in a method, is made by
    # the call as well.
    ('make_point().', '', {'x', 'y', '_asdict'}, set()),
    ('make_local().', '', {'u', 'v', '_asdict'}, set()),
    ('HasPoint().pt.', '', {'x', 'y', '_asdict'}, set()),
    # A class statement deriving from typing.NamedTuple: its fields and the
    # names of its body besides those of every named tuple.
    ('Pair.', '', {'swapped', 'build', '_make', '_fields'}, set()),
    ('Pair(1).', '', {'first', 'second', 'swapped', 'build', '_asdict'}, set()),
    # A field hinted with a subscripted form: what the form names, an item
    # of a container hint its element.
    ('Rec(None).leaf.', '', {'leaf_m'}, set()),
    ('Rec(None).leaves.', '', {'append', 'pop'}, set()),
    ('Rec(None).leaves[0].', '', {'leaf_m'}, {'append'}),
    # A field of a named tuple that typing.NamedTuple(...) makes, typed by a
    # class of the module that calls it.
    ('Held(Leaf(), 1).leaf.', '', {'leaf_m'}, set()),
    ('Held(Leaf(), 1)[0].', '', {'leaf_m'}, set()),
    ('Held(Leaf(), 1).n.', '', {'bit_length'}, {'leaf_m'}),
    ('Kw(Leaf()).leaf.', '', {'leaf_m'}, set()),
    # _make and _replace give the named tuple they are read through.
    ('Point._make([1, 2]).', '', {'x', 'y', '_asdict'}, set()),
    ('p._replace(x=3).', '', {'x', 'y', '_asdict'}, set()),
    ('Pair._make([1, ""]).', '', {'first', 'second', 'swapped'}, set()),
    ('Pair(1)._replace(first=2).', '', {'first', 'second', 'swapped'}, set()),
])
def test_special_cases_on_attribute_call_and_item(special, text, scope, expected, not_expected):
    _CheckOffered(special.Complete(text, scope), text, expected, not_expected)


kTypingInternals = {'_getitem', '_name', '_inst', 'copy_with', 'mro'}


@pytest.mark.parametrize('text, scope, expected', [
    ('q.', 'typed|0|', {'leaf_m'}),                  # Optional[Leaf]
    ('u.', 'typed|0|', {'leaf_m', 'other_m'}),       # Union[Leaf, Other]
    ('t.', 'typed|0|', {'other_m'}),                 # typing.Optional[Other]
    ('lst.', '', {'append', 'pop'}),                 # List[Leaf]
    ('dct.', '', {'keys', 'setdefault'}),            # Dict[str, Leaf]
    ('make().', '', set()),                          # a hint naming no class
    ('re.compile("x").', '', {'match', 'sub'}),      # through the stdlib stubs
])
def test_hints_name_types_not_typing_internals(special, text, scope, expected):
    offered = special.Complete(text, scope)
    assert expected <= offered and not offered & kTypingInternals, (
        text, sorted(expected - offered), sorted(offered & kTypingInternals))


@pytest.mark.parametrize('cls, own', [
    ('list|0|[int|0|]', {'append', 'copy', 'sort', 'pop', 'index'}),
    ('dict|0|[str|0|,int|0|]', {'keys', 'copy', 'fromkeys', 'get'}),
])
def test_an_instance_of_a_specialised_class_offers_what_its_class_does(everyday, cls, own):
    # `lst = [1, 2, 3]` in a function reads as an instance of list[int] once a
    # scan has derived the element type: it is still a list, whose own methods
    # are not a base's.
    bloc = everyday.mgr.fLocCache.GetBuiltinLoc()

    def offered(cls_name):
        def ask(ctx):
            b = sm.CSuggestMaker(everyday.engine, nf.FullyScopedName(everyday.loc, '', ''))
            b.Build({nf.CreateSingleResolvedForInstance(bloc, cls_name)}, ctx)
            return b.GetCompletionsDict()
        return everyday._Ask(ask)

    def inherited(d):
        return {name for name, words in d.items() if 'inherited' in words}

    plain, specialised = offered(cls[:cls.index('[')]), offered(cls)
    assert own <= set(specialised) and set(plain) <= set(specialised), sorted(set(plain) - set(specialised))
    assert not own & inherited(specialised), sorted(own & inherited(specialised))
    assert inherited(specialised) == inherited(plain) and '__delattr__' in inherited(plain)


# Items met by iterating and by an index: written with the value, given by a
# container hint's type arguments, or by the class.
kItemsSource = """\
import collections
import functools
import os
from typing import Dict, Generator, Iterator, List, Optional, Sequence, Tuple


class Leaf:
    def leaf_m(self):
        pass


def gen() -> Iterator[Leaf]:
    pass


def gen3() -> Generator[Leaf, str, int]:
    pass


words = ['a', 'b']
pair = (Leaf(), 1)
tags = {'x', 'y'}
sp = 'a b'.split()
li: list[int] = []
ls: List[Leaf] = []
seq: Sequence[Leaf] = []
dl: Dict[str, Leaf] = {}
md: dict[Leaf, float] = {}
tx: tuple[Leaf, ...] = ()
blob = b'ab'
o: Optional[str] = None
jp = os.path.join('a', 'b')
for w in words:
    pass
for p in pair:
    pass
for t in tags:
    pass
for s in sp:
    pass
for i in li:
    pass
for lf in ls:
    pass
for q in seq:
    pass
for k in dl:
    pass
for mk in md:
    pass
for x in tx:
    pass
for ch in 'abc'.upper():
    pass
for by in blob:
    pass
for g in gen():
    pass
with open('f') as fh:
    for line in fh:
        pass
for zw, zl in zip(words, ls):
    pass
for mi in map(str, li):
    pass
for fl in filter(None, ls):
    pass
for rl in reversed(ls):
    pass
for ei, el in enumerate(ls):
    pass
numbered = list(enumerate(ls))
first = next(iter(ls))
zipped = dict(zip(words, li))
for zk in zipped:
    pass
copied = dict(dl)
tagged: List[Tuple[str, bytes]] = []
for tn, (ta, tb) in enumerate(tagged):
    pass


def nested() -> Tuple[int, Tuple[str, bytes]]:
    pass


counts = collections.Counter(words)
top = counts.most_common()
x_abs = abs(-1)
summed = functools.reduce(lambda a, b: a + b, [1, 2])
quot, rem = divmod(7, 2)
"""


@pytest.fixture(scope='module')
def items(tmp_path_factory):
    w = Scanned(str(tmp_path_factory.mktemp('items')), {'items.py': kItemsSource})
    yield w
    w.close()


kLeaf = {'leaf_m'}
kStr = {'upper', 'split'}
kInt = {'bit_length', 'to_bytes'}
kList = {'append', 'sort'}


@pytest.mark.parametrize('text, expected, not_expected', [
    # Written items: a list, a tuple (each of its items), a set.
    ('w.', kStr, kList),
    ('p.', kLeaf | kInt, kList),
    ('t.', kStr, {'add'}),
    # The element type argument of a container hint, from a return hint or a
    # variable's; a mapping's keys; a tuple[X, ...].
    ('s.', kStr, kList),
    ('i.', kInt, kList),
    ('lf.', kLeaf, kList),
    ('q.', kLeaf, set()),
    ('k.', kStr, kLeaf),
    ('mk.', kLeaf, {'is_integer'}),
    ('x.', kLeaf, {'count'}),
    ('g.', kLeaf, set()),
    # The class: str gives str, bytes int, a file what its __next__ gives.
    ('ch.', kStr, set()),
    ('by.', kInt, {'decode'}),
    ('line.', {'strip', 'upper'}, {'readline', 'decode'}),
    # The builtin iterators over other iterables: what their arguments bind
    # of their classes' type variables (zip's __new__, the others' __init__).
    ('zw.', kStr, kLeaf),
    ('zl.', kLeaf, kStr),
    ('mi.', kStr, kInt),             # what calling str gives
    ('fl.', kLeaf, set()),
    ('rl.', kLeaf, set()),
    ('ei.', kInt, kLeaf),
    ('el.', kLeaf, kInt),
    ('numbered[0].', {'count', 'index'}, kLeaf | kList),
    ('numbered[0][1].', kLeaf, kInt),
    ('first.', kLeaf, set()),
    ('zk.', kStr, kInt),                # its keys, not the zip's pairs
    # enumerate of pairs: its own tuple's index is no item of the pairs, nor
    # the reverse.
    ('tn.', kInt, kStr),
    ('ta.', kStr, kInt | {'decode'}),
    ('tb.', {'decode'}, kInt | {'encode'}),
])
def test_iterating_gives_the_items(items, text, expected, not_expected):
    _CheckOffered(items.Complete(text), text, expected, not_expected)


@pytest.mark.parametrize('text, expected, not_expected', [
    ('sp[0].', kStr, kList),             # str.split() -> list[str]
    ('sp[-1].', kStr, kList),
    ('sp[1:].', kList, kStr),            # a slice is a list again
    ('li[0].', kInt, kList),
    ('li[len(li) - 1].', kInt, kList),
    ('ls[0].', kLeaf, kList),            # List[Leaf]
    ('seq[0].', kLeaf, set()),
    ('dl["k"].', kLeaf, kStr),           # a mapping's index gives its value
    ('md[Leaf()].', {'is_integer'}, kLeaf),
    ('tx[3].', kLeaf, {'count'}),
    ('blob[0].', kInt, {'decode'}),      # bytes' overload for an index, not a slice's
    ('blob[:1].', {'decode'}, set()),
    # Classes called with iterables: a tuple of their items; a dict of the
    # pairs of a zip (no mapping: not its keys and values) or of a mapping.
    ('tuple(li)[0].', kInt, kList),
    ('zipped["k"].', kInt, kStr | {'count'}),
    ('copied["k"].', kLeaf, kStr),
    # Each tuple hint keeps its own items: a tuple within a tuple, a tuple
    # of a stub's list beside the other tuples of the same answer.
    ('nested()[0].', kInt, kStr),
    ('nested()[1].', {'count', 'index'}, {'decode', 'upper'}),
    ('nested()[1][0].', kStr, kInt | {'decode'}),
    ('nested()[-1][1].', {'decode'}, kInt | {'encode'}),
    ('next(iter(nested()[1])).', kStr | {'decode'}, kInt),   # its iterator gives any item
    ('top[0].', {'count', 'index'}, kStr | kInt),
    ('top[0][1].', kInt, kStr),
    ('top[0][0].', kStr, kInt),
])
def test_an_index_that_is_no_slice_gives_the_element(items, text, expected, not_expected):
    _CheckOffered(items.Complete(text), text, expected, not_expected)


@pytest.mark.parametrize('text, expected, not_expected', [
    ('x_abs.', kInt, set()),                     # abs(-1): a signed literal is a number too
    ('abs(-2.5).', {'is_integer'}, {'bit_length'}),
    ('(+1j).', {'conjugate', 'imag'}, {'bit_length'}),
    ('(-li[0]).', kInt, set()),                  # what the operand's __neg__ gives
    ('(-ls[0]).', set(), kLeaf),                 # a Leaf has no __neg__
])
def test_a_signed_operand(items, text, expected, not_expected):
    _CheckOffered(items.Complete(text), text, expected, not_expected)


@pytest.mark.parametrize('text, expected, not_expected', [
    # Displays written in an expression keep what their items give.
    ('max([1, 2]).', kInt, set()),
    ('sorted(["b", "a"])[0].', kStr, set()),
    ('(Leaf(), "s")[0].', kLeaf, kStr),
    ('(Leaf(), "s")[1].', kStr, kLeaf),
    ('next(iter({b"x"})).', {'decode'}, set()),
    ('[w for w in words][0].', set(), kList),       # a comprehension: its items are not read
    # A lambda's parameters are no arguments of the call it is passed to;
    # the protocols whose method gives the result (divmod's __divmod__).
    ('summed.', kInt, {'__code__'}),
    ('sorted(li, key=lambda v: -v)[0].', kInt, set()),
    ('quot.', kInt, set()),
    ('rem.', kInt, set()),
])
def test_calls_given_displays_lambdas_and_protocols(items, text, expected, not_expected):
    _CheckOffered(items.Complete(text), text, expected, not_expected)


@pytest.mark.parametrize('text, expected, not_expected', [
    # Generator[Y, S, R]: its methods read all three arguments.
    ('next(gen3()).', kLeaf, kStr | kInt),
    ('gen3().send("s").', kLeaf, kStr | kInt),
    ('next(gen()).', kLeaf, set()),
])
def test_what_a_generator_hint_gives_its_methods(items, text, expected, not_expected):
    _CheckOffered(items.Complete(text), text, expected, not_expected)


@pytest.mark.parametrize('text', [
    'o.',    # Optional[str]: typing's Optional is a function decorated @_SpecialForm
    'jp.',   # os.path.join -> LiteralString, another
])
def test_special_forms_written_as_functions_stand_for_what_they_name(items, text):
    offered = items.Complete(text)
    assert kStr <= offered and not offered & {'__code__', '__closure__', '__defaults__'}, (
        text, sorted(kStr - offered), sorted(offered & {'__code__', '__closure__', '__defaults__'}))


@pytest.mark.parametrize('cls, trailer, expected', [
    ('list|0|[int|0|]', '[]', 'int|0|'),
    ('list|0|[int|0|]', '[2]', 'int|0|'),
    ('list|0|[int|0|]', '[1:]', 'list|0|'),
    ('set|0|[str|0|]', '[]', 'str|0|'),
    ('tuple|0|[str|0|, ...]', '[5]', 'str|0|'),
    ('dict|0|[str|0|,float|0|]', '[]', 'str|0|'),
    ('dict|0|[str|0|,float|0|]', '[k]', 'float|0|'),
])
def test_items_of_an_instance_of_a_specialised_class(items, cls, trailer, expected):
    # A scan derives `lst = [1, 2]` in a function as an instance of list[int]:
    # its type arguments give its items as a hint's do.
    bloc = items.mgr.fLocCache.GetBuiltinLoc()
    single = nf.CreateSingleResolvedForInstance(bloc, cls)
    got = items._Ask(lambda ctx: dc._Resolver(items.engine, ctx).Trailer({single}, trailer, items.loc, ''))
    assert {v.GetClassNameOfInstance() for v in got} == {expected}


# Methods whose return hint names type variables of their class, through an
# instance whose class's type arguments are known: from a hint, a literal's
# items, a specialised class's bases. The generic classes live in another
# module than the arguments written for them, which each module defines a
# class Leaf of its own for.
kBoxesSource = """\
from typing import Generic, List, Optional, Protocol, TypeVar

T = TypeVar('T')
K = TypeVar('K')


class Leaf:
    def boxes_leaf_m(self):
        pass


class Box(Generic[T]):
    item: T
    items: List[T]

    def __init__(self):
        self.table: dict[str, T] = {}

    def get(self) -> T:
        pass

    def maybe(self) -> Optional[T]:
        pass

    def many(self) -> List[T]:
        pass

    def either(self) -> T | Leaf:
        pass

    def get_q(self) -> 'T':
        pass

    def many_q(self) -> "List[T]":
        pass

    def own(self, x: K) -> K:
        pass

    @property
    def prop(self) -> T:
        pass

    def __getitem__(self, i) -> T:
        pass


class Pair(Generic[K, T]):
    def first(self) -> K:
        pass

    def second(self) -> T:
        pass


class Getter(Protocol[T]):
    def fetch(self) -> T:
        pass


class CycA(CycB[T]):
    pass


class CycB(CycA[T]):
    pass
"""

kTypeVarSource = """\
import typing
import typing_extensions
from typing import Dict, List, Optional, Self, Tuple, Type, TypeVar
from boxes import Box, CycA, Getter, Pair

T = TypeVar('T')


class Chain:
    def again(self: T) -> T:
        return self

    @classmethod
    def build(cls: Type[T]) -> T:
        return cls()

    def me(self) -> Self:
        return self

    # The same hints written as strings.
    def again_q(self: 'T') -> 'T':
        return self

    def again_qr(self: T) -> 'T':
        return self

    @classmethod
    def build_q(cls: 'Type[T]') -> 'T':
        return cls()

    @classmethod
    def build_qi(cls: type['T']) -> 'T':
        return cls()

    def me_q(self) -> 'Self':
        return self

    def me_qt(self) -> 'typing.Self':
        return self

    def me_qx(self) -> "typing_extensions.Self":
        return self

    def maybe_q(self: T) -> 'Optional[T]':
        return self

    # Self within a hint.
    def all_me(self) -> List[Self]:
        return [self]

    def all_me_q(self) -> 'list[Self]':
        return [self]

    def maybe_me(self) -> Optional[Self]:
        return self


class SubChain(Chain):
    def sub_m(self):
        pass


class Leaf:
    def leaf_m(self):
        pass


class StrBox(Box[str]):
    pass


class LeafFirst(Pair[Leaf, T]):
    pass


class IntLast(LeafFirst[int]):
    pass


class Nested(Box[LeafFirst[T]]):
    pass


words = ['a', 'b']
mixed = [1, 'a']
dd: Dict[str, Leaf] = {}
bi: Box[int] = Box()
bl: Box[Leaf] = Box()
bare = Box()
lf: LeafFirst[str] = LeafFirst()
il = IntLast()
gt: Getter[Leaf] = Box()
cy: CycA[int] = CycA()
for bx in bi:
    pass


def pairs() -> List[Tuple[str, int | None]]:
    pass
"""


@pytest.fixture(scope='module')
def typevars(tmp_path_factory):
    tmp = str(tmp_path_factory.mktemp('typevars'))
    w = Scanned(tmp, {'tv.py': kTypeVarSource, 'boxes.py': kBoxesSource})
    w.boxes = location.CreateFromName(os.path.join(tmp, 'proj', 'boxes.py'))
    yield w
    w.close()


kBoxesLeaf = {'boxes_leaf_m'}


@pytest.mark.parametrize('text, expected, not_expected', [
    # A method typed by what it is read through (self: T, cls: Type[T],
    # Self) gives that class, a subclass included.
    ('SubChain().again().', {'sub_m', 'me'}, set()),
    ('SubChain.build().', {'sub_m', 'me'}, set()),
    ('SubChain().build().', {'sub_m', 'me'}, set()),
    ('SubChain().me().', {'sub_m', 'me'}, set()),
    ('Chain().again().', {'again', 'me'}, {'sub_m'}),
    # ... those hints written as strings.
    ('SubChain().again_q().', {'sub_m', 'me'}, set()),
    ('SubChain().again_qr().', {'sub_m', 'me'}, set()),
    ('SubChain.build_q().', {'sub_m', 'me'}, set()),
    ('SubChain().build_qi().', {'sub_m', 'me'}, set()),
    ('SubChain().me_q().', {'sub_m', 'me'}, set()),
    ('SubChain().me_qt().', {'sub_m', 'me'}, set()),
    ('SubChain().me_qx().', {'sub_m', 'me'}, set()),
    ('SubChain().maybe_q().', {'sub_m', 'me'}, set()),
    ('Chain().again_q().', {'again', 'me'}, {'sub_m'}),
    ('Chain.build_q().', {'again', 'me'}, {'sub_m'}),
    ('SubChain().all_me()[0].', {'sub_m', 'me'}, kList),
    ('SubChain().all_me_q()[0].', {'sub_m', 'me'}, kList),
    ('SubChain().maybe_me().', {'sub_m', 'me'}, set()),
    ('Chain().all_me()[0].', {'again', 'me'}, {'sub_m'}),
    # A container's element type from its written items or its hint.
    ('words.pop().', kStr, kList),
    ('mixed.pop().', kStr | kInt, kList),
    ('dd.pop("k").', kLeaf, kStr),
    ('dd.get("k").', kLeaf, kStr),
    # dict.get(k, default) -> _VT | _T: _VT of the class, _T the default's.
    ('dd.get("k", 0).', kLeaf | kInt, kStr),
    # A generic class of another module, its argument read where written.
    ('bi.get().', kInt, kLeaf),
    ('bl.get().', kLeaf, kBoxesLeaf),
    ('bl.maybe().', kLeaf, kBoxesLeaf),
    ('bl.many()[0].', kLeaf, kBoxesLeaf | kList),
    ('bi.either().', kInt | kBoxesLeaf, kLeaf),
    ('bl.get_q().', kLeaf, kBoxesLeaf),
    ('bl.many_q()[0].', kLeaf, kBoxesLeaf | kList),
    ('gt.fetch().', kLeaf, kBoxesLeaf),
    ('bl.prop.', kLeaf, kBoxesLeaf),
    ('bl[0].', kLeaf, kBoxesLeaf),
    # Through subscripted bases: Box[str]; Pair[Leaf, T] with T of the
    # class; two levels of them.
    ('StrBox().get().', kStr, kInt),
    ('lf.first().', kLeaf, kStr),
    ('lf.second().', kStr, kLeaf),
    ('IntLast().first().', kLeaf, kInt),
    ('il.second().', kInt, kLeaf),
    # No argument: nothing; a method's own type variable is its argument's.
    ('bare.get().', set(), kInt | kStr | kLeaf),
    ('bi.own(1).', kInt, kLeaf | kBoxesLeaf),
    # Type arguments are no items; bases in a cycle end.
    ('bx.', set(), kInt),
    ('cy.get().', set(), kInt),
])
def test_a_method_returns_the_type_argument_of_its_class(typevars, text, expected, not_expected):
    _CheckOffered(typevars.Complete(text), text, expected, not_expected)


@pytest.mark.parametrize('text, expected, not_expected', [
    # A generic class called with its type arguments written: an instance
    # with those arguments, read where they are written.
    ('Box[Leaf]().get().', kLeaf, kBoxesLeaf),
    ('Box[int]().maybe().', kInt, kLeaf),
    ('Box[List[Leaf]]().get()[0].', kLeaf, kList),
    ('Pair[Leaf, int]().second().', kInt, kLeaf),
    ('Pair[Leaf, int]().first().', kLeaf, kInt),
    # An argument of the base that is a class of this module taking the
    # class's own argument: read here, not where the base is.
    ('Nested[str]().get().second().', kStr, kLeaf),
    ('Nested[str]().get().first().', kLeaf, kBoxesLeaf | kStr),
    # An attribute annotated with a type variable of its class.
    ('bl.item.', kLeaf, kBoxesLeaf),
    ('bi.item.', kInt, kLeaf),
    ('Box[str]().item.', kStr, kLeaf),
    ('bare.item.', set(), kInt | kStr | kLeaf),
    # ... or with a class that takes one (items: List[T]), in the class body
    # or on self in a method.
    ('bl.items[0].', kLeaf, kBoxesLeaf),
    ('Box[str]().items[0].', kStr, kLeaf),
    ('bi.table["k"].', kInt, kLeaf),
    ('StrBox().table["k"].', kStr, kLeaf),
    ('bi.items.', {'append', 'sort'}, kInt),
    ('bare.items[0].', set(), kInt | kStr | kLeaf),
])
def test_a_subscripted_generic_class_called_and_attributes_of_its_type_variables(typevars, text, expected,
                                                                                   not_expected):
    _CheckOffered(typevars.Complete(text), text, expected, not_expected)


@pytest.mark.parametrize('cls, method, expected', [
    # A scan derives `b = Box(); b.put(1)` as an instance of Box[int] (its
    # arguments read in the module that holds the instance's class).
    ('Box|0|[int|0|]', '.get', {'int|0|'}),
    ('Box|0|[Leaf|0|]', '.get', {'Leaf|0|'}),
    ('Box|0|[int|0|]', '.maybe', {'int|0|', 'None|0|'}),
    ('Pair|0|[str|0|, int|0|]', '.second', {'int|0|'}),
    ('Box|0|[int|0|, str|0|]', '.get', set()),   # too many arguments: none is taken
])
def test_a_method_of_an_instance_of_a_specialised_class(typevars, cls, method, expected):
    single = nf.CreateSingleResolvedForInstance(typevars.boxes, cls)

    def ask(ctx):
        r = dc._Resolver(typevars.engine, ctx)
        return r.Trailer(r.Trailer({single}, method, typevars.loc, ''), '()', typevars.loc, '')

    got = typevars._Ask(ask)
    assert {v.GetClassNameOfInstance() for v in got} == expected
    if 'Leaf|0|' in expected:
        assert {v.loc for v in got} == {typevars.boxes}


@pytest.mark.parametrize('text, expected, not_expected', [
    ('pairs().', kList, kStr),
    ('pairs()[0][1].', kInt, kStr),
])
def test_a_hint_with_a_union_in_its_subscripts_names_its_class(typevars, text, expected, not_expected):
    # A '|' inside the subscripts makes no class scope name of the hint.
    _CheckOffered(typevars.Complete(text), text, expected, not_expected)


kOperatorSource = """\
import datetime
from pathlib import Path

n = 3
s = 'x'
half = 1 / 2
floor = 7 // 2
mixed = 1.5 * 2
tiny = 1e-5 + 2
rep = 'ab' * 2
rep2 = 2 * 'ab'
brep = b'ab' * 2
joined = 'a' * 2 + 'b'
fmt = '%s' % n
less = 1 < 2
cx = 1j * 2
by_name = n / 2
str_by_name = s * 3
wrong = 'a' + 1
member = 'a' in 'abc'
member_by_name = 'a' in s
not_member = 'a' not in s
member_of_sum = n + 1 in [4]
same = n is None
not_same = n is not None
negated = not n
both = 1 and 'a'
either = 0 or 'a'
either_by_name = n or b'x'
three = 1 or 'a' or 2.5
mixed_chain = 1 < 2 in [True]
inside_call = str(n or 1)
inside_text = 'a or b'
now = datetime.datetime.now()
elapsed = now - datetime.datetime(2020, 1, 1)
tomorrow = now + datetime.timedelta(days=1)
days = datetime.date.today() - datetime.date(2020, 1, 1)
sub = Path('a') / 'b' / 'c'
both_lists = [n] + [n]
"""


@pytest.fixture(scope='module')
def operators(tmp_path_factory):
    w = Scanned(str(tmp_path_factory.mktemp('operators')), {'operators.py': kOperatorSource})
    yield w
    w.close()


@pytest.mark.parametrize('text, cls', [
    # A binary expression is no literal of its first operand's: what the
    # operation of its literals gives.
    ('half', 'float|0|'),
    ('floor', 'int|0|'),
    ('mixed', 'float|0|'),
    ('tiny', 'float|0|'),
    ('(2 ** -1)', 'float|0|'),
    ('(2 ** 3)', 'int|0|'),
    ('rep', 'str|0|'),
    ('rep2', 'str|0|'),
    ('brep', 'bytes|0|'),
    ('joined', 'str|0|'),
    ('fmt', 'str|0|'),
    ('less', 'bool|0|'),
    ('cx', 'complex|0|'),
    ('(1 / 2)', 'float|0|'),
    # Operands that are no literals: what their classes' methods for the
    # operator give; operands that do not go together: nothing.
    ('by_name', 'float|0|'),
    ('str_by_name', 'str|0|'),
    ('wrong', None),
    ('(n * 2.5)', 'float|0|'),          # int's __mul__ takes no float: float's __rmul__
    ('(3 * s)', 'str|0|'),
])
def test_operator_expressions_of_literals(operators, text, cls):
    got = {v.GetClassNameOfInstance() for v in operators.Resolve(text)}
    assert got == ({cls} if cls else set())


@pytest.mark.parametrize('text, expected, not_expected', [
    # The overload whose parameter takes the operand: a datetime less a
    # datetime is a timedelta, plus a timedelta a datetime; a date's too.
    ('elapsed.', {'total_seconds', 'days'}, {'hour', 'isoformat'}),
    ('tomorrow.', {'hour', 'isoformat'}, {'total_seconds'}),
    ('days.', {'total_seconds'}, {'isoweekday'}),
    ('(now - now).total_seconds().', {'is_integer'}, set()),
    ('sub.', {'suffix', 'parent'}, set()),
    ('both_lists.', {'append'}, set()),
])
def test_operators_on_instances_call_their_methods(operators, text, expected, not_expected):
    _CheckOffered(operators.Complete(text), text, expected, not_expected)


def test_an_operator_gives_no_notimplemented(operators):
    # The module's PurePath.__truediv__ returns NotImplemented for operands
    # it does not take; the stub's says what the operation gives.
    assert {v.GetClassNameOfInstance() for v in operators.Resolve('sub')} == {'Path|0|'}


@pytest.mark.parametrize('text, classes', [
    # Membership and identity tests and 'not' give a bool, whatever their
    # operands; 'not in' and 'is not' too.
    ('member', {'bool|0|'}),
    ('member_by_name', {'bool|0|'}),
    ('not_member', {'bool|0|'}),
    ('member_of_sum', {'bool|0|'}),
    ('same', {'bool|0|'}),
    ('not_same', {'bool|0|'}),
    ('negated', {'bool|0|'}),
    # 'and' and 'or' give one of their operands: either one, never the
    # first only; a conditional expression either branch.
    ('both', {'int|0|', 'str|0|'}),
    ('either', {'int|0|', 'str|0|'}),
    ('either_by_name', {'int|0|', 'bytes|0|'}),
    ('three', {'int|0|', 'str|0|', 'float|0|'}),
    ("(1 if n else 'a')", {'int|0|', 'str|0|'}),
    ("(1 if n else 'a' if s or n else b'x')", {'int|0|', 'str|0|', 'bytes|0|'}),
    # A test chained with a comparison by symbols may give either's value.
    ('mixed_chain', set()),
    # Keywords inside brackets or a string are no operators of the text.
    ('inside_call', {'str|0|'}),
    ('inside_text', {'str|0|'}),
])
def test_keyword_operators(operators, text, classes):
    got = operators.Resolve(text)
    assert {v.GetClassNameOfInstance() for v in got} == classes, (text, sorted(map(str, got)))


# Names hinted with Literal[...], in the module and in a stub (typeshed
# declares io.DEFAULT_BUFFER_SIZE: Literal[8192]).
kLiteralFiles = {
    'lits.py': """\
import enum
import io
from typing import Literal

import consts


class Color(enum.Enum):
    RED = 1


five: Literal[5] = 5
words: Literal['a', 'b']
raw: Literal[b'x']
flag: Literal[True]
nothing: Literal[None]
red: Literal[Color.RED]
mixed: Literal[1, 'a']
nested: Literal[Literal[2], b'y']
buf = io.DEFAULT_BUFFER_SIZE
from_stub = consts.SIZE
final_hint = consts.LIMIT
final_value = consts.COUNT


def three() -> Literal[3]:
    return 3


got = three()
""",
    'consts.pyi': """\
from typing import Final, Literal

SIZE: Literal[8192]
LIMIT: Final[int]
COUNT: Final = 3
""",
}


@pytest.fixture(scope='module')
def literals(tmp_path_factory):
    w = Scanned(str(tmp_path_factory.mktemp('literals')), kLiteralFiles)
    yield w
    w.close()


@pytest.mark.parametrize('text, classes', [
    # The classes of the values listed, not typing's Literal itself.
    ('five', {'int|0|'}),
    ('words', {'str|0|'}),
    ('raw', {'bytes|0|'}),
    ('flag', {'bool|0|'}),
    ('nothing', {'None|0|'}),
    ('red', {'Color|0|'}),           # an enum member: its enum class
    ('mixed', {'int|0|', 'str|0|'}),
    ('nested', {'int|0|', 'bytes|0|'}),
    ('buf', {'int|0|'}),
    ('from_stub', {'int|0|'}),
    ('final_hint', {'int|0|'}),
    ('final_value', {'int|0|'}),
    ('got', {'int|0|'}),             # a return hint
])
def test_a_literal_hint_gives_the_classes_of_its_values(literals, text, classes):
    got = literals.Resolve(text)
    assert {v.GetClassNameOfInstance() for v in got} == classes, (text, sorted(map(str, got)))


# Classes whose attributes, protocol methods or bases tell what their
# instances give.
kProtocolSource = """\
from typing import Generator, Iterable, Iterator, TypedDict


class Leaf:
    def leaf_m(self):
        pass

    def again(self):
        return self.__class__


def text_getter(self) -> str:
    return ''


class Gadget:
    by_call = property(text_getter)
    by_keyword = property(fget=text_getter)
    by_lambda = property(lambda self: 1)

    def __call__(self) -> Leaf:
        return Leaf()

    def __iter__(self) -> Iterator[str]:
        yield ''


class Numbers:
    def __iter__(self) -> Generator[int, None, None]:
        yield 1


class Blobs:
    def __iter__(self) -> Iterable[bytes]:
        return []


class Cursor:
    def __next__(self) -> float:
        return 0.0


class Rows:
    def __iter__(self) -> Cursor:
        return Cursor()


class Itself:
    def __iter__(self) -> 'Itself':
        return self


class Movie(TypedDict):
    title: str
    year: int


class Sequel(Movie, total=False):
    prequel: str


leaf = Leaf()
leaf_cls = leaf.__class__
gadget = Gadget()
movie: Movie = {'title': 'x', 'year': 1}
sequel: Sequel = {'title': 'y', 'year': 2}
for gi in gadget:
    pass
for ni in Numbers():
    pass
for bi in Blobs():
    pass
for ri in Rows():
    pass
for ii in Itself():
    pass


def takes(m: Movie):
    pass
"""


@pytest.fixture(scope='module')
def protocols(tmp_path_factory):
    w = Scanned(str(tmp_path_factory.mktemp('protocols')), {'protocols.py': kProtocolSource})
    yield w
    w.close()


kTypedDictKeys = {'title', 'year', 'prequel'}


@pytest.mark.parametrize('text, scope', [
    ('leaf.__class__.', ''),
    ('self.__class__.', 'Leaf|0|.again|0|'),
    ('leaf_cls().', ''),
    ('Leaf().again()().', ''),
])
def test_the_class_attribute_of_an_instance_is_its_class(protocols, text, scope):
    # Read where the class is defined, not in the typing module the hint
    # of __class__ names Type in.
    offered = protocols.Complete(text, scope)
    assert kLeaf | {'again'} <= offered, (text, sorted(kLeaf | {'again'} - offered))


def test_a_hint_naming_a_class_is_read_where_the_class_is_defined(protocols):
    # The hint the engine writes for a class resolves to it from any file.
    engine = protocols.engine
    leaf = nf.CreateSingleResolvedForClass(protocols.loc, 'Leaf|0|')
    elsewhere = protocols.mgr.fLocCache.GetBuiltinLoc()
    for loc in (protocols.loc, elsewhere):
        hint = engine._TypeHintForResolved({leaf}, loc, '', engine.NewContext())
        text = hint.decode('utf-8') if isinstance(hint, bytes) else hint
        got = protocols._Ask(lambda ctx: dc._ResolveTypeHintTerm(engine, nf.FullyScopedName(loc, '', text), ctx))
        assert got == {leaf}, (hint, sorted(map(str, got)))


@pytest.mark.parametrize('text, scope, expected, not_expected', [
    # property(getter) read through an instance is what the getter returns;
    # through the class it is the property.
    ('gadget.by_call.', '', kStr, {'fget', 'setter'}),
    ('gadget.by_keyword.', '', kStr, {'fget', 'setter'}),
    ('Gadget.by_call.', '', {'fget', 'setter'}, kStr),
    # Calling an instance: what its class's __call__ returns.
    ('gadget().', '', kLeaf, set()),
    ('Gadget()().', '', kLeaf, set()),
    # Iterating an iterable: what its __iter__'s iterator gives.
    ('gi.', '', kStr, set()),
    ('ni.', '', kInt, set()),
    ('bi.', '', {'decode'}, set()),
    ('ri.', '', {'is_integer'}, set()),
    # A TypedDict's fields are keys of a dict, not attributes.
    ('movie.', '', {'keys', 'get', 'setdefault'}, kTypedDictKeys),
    ('sequel.', '', {'keys', 'get'}, kTypedDictKeys),
    ('m.', 'takes|0|', {'keys', 'get'}, kTypedDictKeys),
    # ... whose values are what the keys' hints give, through the bases too.
    ("movie['title'].", '', kStr, kInt),
    ('movie["year"].', '', kInt, kStr),
    ("sequel['year'].", '', kInt, kStr),
    ("sequel['prequel'].", '', kStr, kInt),
    ("m['title'].", 'takes|0|', kStr, kInt),
])
def test_what_protocol_methods_properties_and_bases_give(protocols, text, scope, expected, not_expected):
    _CheckOffered(protocols.Complete(text, scope), text, expected, not_expected)


@pytest.mark.parametrize('text', [
    'gadget.by_lambda',   # nothing known of a lambda getter, not the property
    'ii',                 # __iter__ returns the iterable itself, which has no __next__
    'movie.title',        # a key, no attribute
    "movie['keys']",      # no key: dict's own attributes are none
])
def test_what_protocols_leave_unknown(protocols, text):
    assert protocols.Resolve(text) == set()


kPropertySource = """\
class C:
    @property
    def rw(self) -> int:
        return 0

    @rw.setter
    def rw(self, value):
        pass

    @rw.deleter
    def rw(self):
        pass


class D(C):
    @C.rw.setter
    def rw(self, value):
        pass


class E(D):
    @D.rw.deleter
    def rw(self):
        pass


c = C()
d = D()
e = E()
"""


@pytest.mark.parametrize('text', ['c', 'd', 'e'])
def test_a_property_with_a_setter_is_its_value_only(tmp_path, text):
    # A subclass that gives the property a setter or deleter anew
    # (@C.rw.setter) keeps the getter of the class it came from.
    w = Scanned(str(tmp_path), {'props.py': kPropertySource})
    try:
        # The setter and deleter defs are no bound methods of the instance.
        assert _Kinds(w.Resolve(text + '.rw')) == ['i']
        offered = w.Complete(text + '.rw.')
        assert 'bit_length' in offered and not offered & {'__code__', '__closure__', '__func__'}
    finally:
        w.close()


kAliasBaseSource = """\
from typing import Dict, Generic, List, TypeVar

T = TypeVar('T')


class SubL(List[int]):
    def own(self):
        pass


class SubD(Dict[str, int]):
    pass


class Gen(Generic[T]):
    def gen_m(self):
        pass
"""


@pytest.mark.parametrize('text, expected, not_expected', [
    # A base written as a typing alias with its arguments is the class the
    # alias names, not an instance of typing's alias machinery.
    ('SubL().', {'own', 'append', 'sort'}, {'copy_with', '_name'}),
    ('SubD().', {'keys', 'setdefault'}, {'copy_with', '_name'}),
    ('Gen().', {'gen_m'}, {'copy_with', '_name', 'append'}),
])
def test_a_base_written_as_a_subscripted_typing_alias(tmp_path, text, expected, not_expected):
    w = Scanned(str(tmp_path), {'aliasbase.py': kAliasBaseSource})
    try:
        _CheckOffered(w.Complete(text), text, expected, not_expected)
    finally:
        w.close()



# super() in methods: the bases of the method's class, own and imported.
kSuperFiles = {
    'supers.py': '''\
from superbase import Far


class Base:
    def base_m(self):
        pass

    def made(self) -> 'Base':
        return self


class Plain:
    def plain_m(self):
        pass


class Child(Base, Far):
    def child_m(self):
        pass

    def method(self):
        def nested():
            pass

    @classmethod
    def cm(cls):
        pass


class Grand(Child):
    def grand_m(self):
        pass


def not_a_method():
    pass
''',
    'superbase.py': 'class Far:\n    def __init__(self):\n        self.far_attr = 1\n\n    def far_m(self):\n        pass\n',
}


@pytest.fixture(scope='module')
def supers(tmp_path_factory):
    w = Scanned(str(tmp_path_factory.mktemp('supers')), kSuperFiles)
    yield w
    w.close()


kSuperOf = {'Child': {'base_m', 'made', 'far_m', 'far_attr'}, 'Grand': {'child_m', 'base_m', 'far_m'}}


@pytest.mark.parametrize('text, scope, expected, not_expected', [
    ('super().', 'Child|0|.method|0|', kSuperOf['Child'], {'child_m', '__thisclass__'}),
    ('super().', 'Child|0|.method|0|.nested|0|', kSuperOf['Child'], {'child_m'}),
    ('super().', 'Child|0|.cm|0|', kSuperOf['Child'], {'child_m'}),
    ('super().', 'Grand|0|.grand_m|0|', kSuperOf['Grand'], {'grand_m'}),
    ('super(Child, self).', 'Child|0|.method|0|', kSuperOf['Child'], {'child_m'}),
    ('super(Child, self).', 'Grand|0|.grand_m|0|', kSuperOf['Child'], {'child_m', 'grand_m'}),
    ('super().made().', 'Child|0|.method|0|', {'base_m'}, set()),
    # A class without bases: object's.
    ('super().', 'Plain|0|.plain_m|0|', {'__init__', '__repr__'}, {'plain_m'}),
])
def test_super_offers_the_attributes_of_the_bases(supers, text, scope, expected, not_expected):
    offered = supers.Complete(text, scope)
    assert expected <= offered and not offered & not_expected, (
        text, scope, sorted(expected - offered), sorted(offered & not_expected))


@pytest.mark.parametrize('text, scope', [
    ('super()', 'not_a_method|0|'),   # no class around it
    ('super()', ''),
    ('super(Child)', ''),              # one argument: an unbound super object
])
def test_super_outside_a_method_stays_a_super_object(supers, text, scope):
    assert [(chr(v.kind), v.GetClassNameOfInstance()) for v in supers.Resolve(text, scope)] == [('i', 'super|0|')]


# Methods of a base class that give back the object they are called through:
# read through a subclass (or its instance), the subclass, as the interpreter
# gives it; a base in another module too.
kReceiverFiles = {
    'receivers.py': '''\
from farbase import Far


class Base:
    def me(self):
        return self

    def maybe(self, flag):
        if flag:
            return None
        return self

    def copy(self):
        return self.__class__()

    def copy2(self):
        return type(self)()

    def kind(self):
        return self.__class__

    @classmethod
    def make(cls, n):
        return cls(n)

    @classmethod
    def klass(cls):
        return cls

    def made(self):
        return Base()

    def other(self, o):
        self = o
        return self

    def mixed(self, flag):
        if flag:
            return 1
        return self

    @staticmethod
    def st(x):
        return x

    def this_me(this):
        return this

    @classmethod
    def spawn(k):
        return k()

    def shown(self):
        return repr(self)


class Sub(Base):
    def sub_m(self):
        pass


class Near(Far):
    def near_m(self):
        pass


sub = Sub()
near = Near()
''',
    'farbase.py': 'class Far:\n    def again(self):\n        return self\n\n    @classmethod\n    def build(cls):\n        return cls()\n',
}


@pytest.fixture(scope='module')
def receivers(tmp_path_factory):
    w = Scanned(str(tmp_path_factory.mktemp('receivers')), kReceiverFiles)
    yield w
    w.close()


def _Classes(values):
    return sorted((chr(v.kind), v.GetDefinedScopeName() if v.kind == nf.kClassKind else v.GetClassNameOfInstance())
                  for v in values)


@pytest.mark.parametrize('text, classes', [
    ('sub.me()', [('i', 'Sub|0|')]),
    ('sub.me().me()', [('i', 'Sub|0|')]),
    ('sub.maybe(1)', [('i', 'None|0|'), ('i', 'Sub|0|')]),
    ('sub.copy()', [('i', 'Sub|0|')]),
    ('sub.copy2()', [('i', 'Sub|0|')]),
    ('sub.kind()', [('c', 'Sub|0|')]),
    ('Sub.make(1)', [('i', 'Sub|0|')]),
    ('sub.make(1)', [('i', 'Sub|0|')]),
    ('Sub.klass()', [('c', 'Sub|0|')]),
    ('near.again()', [('i', 'Near|0|')]),
    # The receiver under another name.
    ('sub.this_me()', [('i', 'Sub|0|')]),
    ('Sub.spawn()', [('i', 'Sub|0|')]),
    ('Near.build()', [('i', 'Near|0|')]),
    # The class the method is written in, read through itself.
    ('Base().me()', [('i', 'Base|0|')]),
    ('Base.make(1)', [('i', 'Base|0|')]),
])
def test_a_method_returning_its_receiver_gives_the_class_read_through(receivers, text, classes):
    assert _Classes(receivers.Resolve(text)) == classes, text


@pytest.mark.parametrize('text', [
    'sub.made()',      # an instance of the base made by name
    'sub.other(1)',    # the parameter assigned anew
    'sub.mixed(1)',    # another return gives something else
    'Sub.st(sub)',     # a static method has no receiver
    'sub.shown()',     # the receiver passed to a call
])
def test_a_method_that_may_not_return_its_receiver_is_left_as_written(receivers, text):
    assert ('i', 'Sub|0|') not in _Classes(receivers.Resolve(text)), text


@pytest.mark.parametrize('text, own', [
    ('sub.me().', 'sub_m'), ('Sub.make(1).', 'sub_m'), ('sub.copy().', 'sub_m'), ('near.again().', 'near_m'),
])
def test_completions_on_what_an_inherited_method_returns(receivers, text, own):
    offered = receivers.Complete(text)
    assert {own, 'me' if own == 'sub_m' else 'again'} <= offered, (text, sorted(offered))


# A stub beside its module: the module's records of a scope are merged into
# the stub's, but only those of a scope of the same kind.
kStubbedFiles = {
    'stub_user.py': 'from shadow import Thing, Both, Left\nthing = Thing()\n',
    'shadow.pyi': ('class Thing:\n    def meth(self) -> int: ...\n\n'
                   'class Both:\n    def stub_m(self) -> int: ...\n\n'
                   'class Declared:\n    def get(self) -> int: ...\n\n'
                   'class Left(Declared): ...\n'),
    'shadow.py': ('def Thing(arg1, arg2):\n    local_x = 1\n\n\n'
                  'class Both:\n    def src_m(self):\n        pass\n\n\n'
                  'class Declared:\n    def get(self):\n        return self._fetch()\n\n\n'
                  'class Left(Declared):\n    def get(self):\n        return self._fetch()\n'),
}


@pytest.fixture(scope='module')
def stubbed(tmp_path_factory):
    w = Scanned(str(tmp_path_factory.mktemp('stubbed')), kStubbedFiles)
    yield w
    w.close()


@pytest.mark.parametrize('text, expected, not_expected', [
    # The stub's class is a function in the module: its arguments and locals
    # are no attributes (as typing's NamedTuple in typing.py).
    ('Thing.', {'meth'}, {'arg1', 'arg2', 'local_x'}),
    ('thing.', {'meth'}, {'arg1', 'arg2', 'local_x'}),
    # Both define a class: the names of both.
    ('Both.', {'stub_m', 'src_m'}, set()),
    ('Both().', {'stub_m', 'src_m'}, set()),
])
def test_a_stub_and_its_module_merge_scopes_of_one_kind(stubbed, text, expected, not_expected):
    _CheckOffered(stubbed.Complete(text), text, expected, not_expected)


def test_a_method_a_stub_leaves_to_its_base_is_what_the_base_declares(stubbed):
    # The module defines get in Left, without a hint; the stub leaves Left's
    # get to the base that declares it.
    assert _Classes(stubbed.Resolve('Left().get()')) == [('i', 'int|0|')]
    assert 'bit_length' in stubbed.Complete('Left().get().')


def test_named_tuples_offer_no_arguments_of_typing_namedtuple_function(special):
    # typing.pyi's NamedTuple class is a function in typing.py.
    for text in ('Point(1, 2).', 'p.'):
        offered = special.Complete(text)
        assert '_asdict' in offered and not offered & {'typename', 'fields', 'kwargs'}, (text, sorted(offered))


# A parameter without a hint: what the calls of its function pass there, as
# the secondary scans of the callers record it.
kCallSiteSource = """\
class Leaf:
    def leaf_m(self):
        pass


def ident(v, n=None):
    return v


def unused(w):
    return w


def outer(o):
    def inner(o2):
        return o

    return inner


def maybe(m):
    return m


def given_none(g):
    return g


ident(Leaf(), 3)
ident([], 'text')
outer(Leaf())
nothing = None
maybe(nothing)
given_none(None)
"""


@pytest.fixture(scope='module')
def callsites(tmp_path_factory):
    w = Scanned(str(tmp_path_factory.mktemp('callsites')), {'callsites.py': kCallSiteSource}, derived=True)
    yield w
    w.close()


@pytest.mark.parametrize('text, scope, expected, not_expected', [
    ('v.', 'ident|0|', kLeaf | kList, kInt),
    ('n.', 'ident|0|', kInt | kStr, kLeaf),
    ('ident(1).', '', kLeaf | kList, set()),   # the function returns its parameter
    ('o.', 'outer|0|.inner|0|', kLeaf, set()),  # read from an enclosing function
])
def test_a_parameter_takes_what_its_calls_pass(callsites, text, scope, expected, not_expected):
    _CheckOffered(callsites.Complete(text, scope), text, expected, not_expected)


@pytest.mark.parametrize('text, scope', [
    ('w.', 'unused|0|'),          # never called
    ('o2.', 'outer|0|.inner|0|'),  # inner is never called: outer's o is no o2
])
def test_a_parameter_no_call_reaches_gives_nothing(callsites, text, scope):
    assert not {n for n in callsites.Complete(text, scope) if not n.startswith('__')}


@pytest.mark.parametrize('text, scope', [
    ('m', 'maybe|0|'),            # a name that holds None: its reduced value is written as an instance
    ('g', 'given_none|0|'),       # the literal itself
])
def test_a_parameter_passed_none_is_none(callsites, text, scope):
    assert {v.GetClassNameOfInstance() for v in callsites.Resolve(text, scope)} == {'None|0|'}


kVersionedStubFiles = {
    'versioned_user.py': 'import versioned\n',
    'versioned.pyi': ('import sys\n'
                      'if sys.version_info >= (3, 9):\n'
                      '    from types import GenericAlias as GenericAlias\n'
                      'else:\n'
                      '    from typing import List as OldAlias\n'),
}


def test_the_words_of_a_name_bound_under_a_version_test_are_plain_words(tmp_path):
    w = Scanned(str(tmp_path), kVersionedStubFiles)
    try:
        got = w._Ask(lambda ctx: w.engine.GetCompletions(w.loc, '', 'versioned.', ctx))
        # Bound by an import: 'imported', as without the test; the else
        # branch does not hold on this interpreter and binds nothing.
        assert 'imported' in got['GenericAlias'] and 'OldAlias' not in got, got
        assert not [word for words in got.values() for word in words if word.startswith(':')], got
    finally:
        w.close()


# A stub binding names under version tests: a name offered is one that some
# info binds on this interpreter; the positions of a name's first set and read,
# which the scanner writes without the test, do not bind it by themselves.
kGatedStubFiles = {
    'gated_user.py': 'import gated\nfrom gated import *\n',
    'gated.pyi': ('import sys\n'
                  'if sys.version_info >= (99,):\n'
                  '    def future_f() -> int: ...\n'
                  '    class FutureC: ...\n'
                  '    future_v: int\n'
                  '    from typing import List as FutureAlias\n'
                  'if sys.version_info < (3,):\n'
                  '    def py2_f() -> int: ...\n'
                  'if sys.version_info >= (3, 0):\n'
                  '    def both_f() -> int: ...\n'
                  'else:\n'
                  '    def both_f() -> str: ...\n'
                  'if sys.version_info >= (99,):\n'
                  '    def later_f() -> str: ...\n'
                  'def later_f() -> int: ...\n'
                  'class Host:\n'
                  '    if sys.version_info >= (99,):\n'
                  '        def future_m(self) -> int: ...\n'
                  '    def plain_m(self) -> int: ...\n'
                  '    if sys.version_info >= (3, 0):\n'
                  '        def new_m(self) -> int: ...\n'
                  'class Sub(Host):\n'
                  '    if sys.version_info >= (99,):\n'
                  '        def plain_m(self) -> str: ...\n'),
}


@pytest.fixture(scope='module')
def gated(tmp_path_factory):
    w = Scanned(str(tmp_path_factory.mktemp('gated')), kGatedStubFiles)
    yield w
    w.close()


kNotBound = {'future_f', 'FutureC', 'future_v', 'FutureAlias', 'py2_f', 'future_m'}


@pytest.mark.parametrize('text, expected', [
    ('gated.', {'both_f', 'later_f', 'Host', 'Sub'}),
    ('', {'both_f', 'later_f', 'Host', 'Sub'}),          # through the star
    ('gated.Host().', {'plain_m', 'new_m'}),
    ('gated.Host.', {'plain_m', 'new_m'}),
])
def test_names_a_stub_binds_under_a_version_test_that_fails_are_not_offered(gated, text, expected):
    offered = gated.Complete(text)
    assert expected <= offered and not offered & kNotBound, (
        text, sorted(expected - offered), sorted(offered & kNotBound))


def test_a_method_a_subclass_binds_under_a_failing_test_is_the_base_ones(gated):
    def words(text):
        return set(gated._Ask(lambda ctx: gated.engine.GetCompletions(gated.loc, '', text, ctx))['plain_m'])

    # Sub's own plain_m does not exist here: the name comes from Host, and
    # so does what calling it gives.
    assert words('gated.Sub().') == words('gated.Host().') | {'inherited'}
    for text in ('gated.Sub().plain_m().', 'gated.Sub.plain_m(gated.Sub()).'):
        assert {'bit_length'} <= gated.Complete(text), text


# A class whose base is named both by a stub and by the module beside it
# (the stub of _collections_abc imports ValuesView from typing, the module
# defines one of its own without hints): the stub's class comes first, on
# every road, whatever order string hashing gives the set of both.
kStubFirstSource = """\
import os
from typing import Dict


class Leaf:
    def leaf_m(self):
        pass


dd: Dict[str, Leaf] = {}
for v in dd.values():
    pass
env = os.environ.get('X')
"""


@pytest.mark.parametrize('seed', ['0', '2', '4', '7'])
def test_a_base_named_by_a_stub_and_its_module_reads_the_stub_first(pyrun, tmp_path, monkeypatch, seed):
    monkeypatch.setenv('PYTHONHASHSEED', seed)
    code = (
        'import test_suggestmaker_everyday as t\n'
        'w = t.Scanned(%r, {"views.py": %r})\n'
        'for text in ("v.", "env.", "dd.values().__iter__()."):\n'
        '    print(text, sorted({"leaf_m", "upper", "__next__"} & w.Complete(text)))\n'
        'w.close()\n' % (str(tmp_path), kStubFirstSource))
    r = pyrun(code, timeout=300)
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.splitlines() == ["v. ['leaf_m']", "env. ['upper']", "dd.values().__iter__(). ['__next__']"], (
        seed, r.stdout)


# Classes deriving from a named tuple that a call makes: written as the base,
# bound to a name first, or made in another module.
kNamedTupleBaseFiles = {
    'ntuser.py': """\
import collections
import typing
from collections import namedtuple

from ntfar import Far, Made


class P(collections.namedtuple('P', 'x y')):
    def pm(self):
        pass


class P2(namedtuple('P2', ['a', 'b'])):
    pass


Q = namedtuple('Q', 'u v')


class Q2(Q):
    pass


class Q3(Q2):
    pass


class Hinted(typing.NamedTuple('Hinted', [('num', int), ('text', str)])):
    pass


class Near(Made):
    pass
""",
    'ntfar.py': """\
from collections import namedtuple

FIELDS = 'f g'
Made = namedtuple('Made', 'm n')


class Far(namedtuple('Far', FIELDS)):
    pass
""",
}


@pytest.fixture(scope='module')
def ntbases(tmp_path_factory):
    w = Scanned(str(tmp_path_factory.mktemp('ntbases')), kNamedTupleBaseFiles)
    yield w
    w.close()


kTupleMembers = {'count', 'index', '_asdict', '_replace', '_fields'}


@pytest.mark.parametrize('text, expected', [
    ('P(1, 2).', {'x', 'y', 'pm'} | kTupleMembers),
    ('P2(1, 2).', {'a', 'b'} | kTupleMembers),
    ('Q2(1, 2).', {'u', 'v'} | kTupleMembers),
    ('Q3(1, 2).', {'u', 'v'} | kTupleMembers),
    ('Hinted(1, "").', {'num', 'text'} | kTupleMembers),
    # The fields named by a name of the module that makes the base.
    ('Far(1, 2).', {'f', 'g'} | kTupleMembers),
    ('Near(1, 2).', {'m', 'n'} | kTupleMembers),
    # A field read as an attribute, by its hint.
    ('Hinted(1, "").num.', kInt),
    ('Hinted(1, "").text.', kStr),
])
def test_a_class_deriving_from_a_named_tuple_made_by_a_call(ntbases, text, expected):
    offered = ntbases.Complete(text)
    assert expected <= offered, (text, sorted(expected - offered))


def test_a_class_deriving_from_a_named_tuple_has_no_other_fields(ntbases):
    assert not {'u', 'v', 'a', 'b'} & ntbases.Complete('P(1, 2).')
    assert ntbases.Resolve('P(1, 2).nosuch') == set()


# Functions whose return hint names type variables of their own, bound by
# the arguments of the call: the argument itself, the items of an iterable,
# what a protocol's method gives.
kFunctionTypeVarSource = """\
from typing import Dict, Iterable, List, Mapping, Optional, TypeVar

T = TypeVar('T')
K = TypeVar('K')
V = TypeVar('V')


class Leaf:
    def leaf_m(self):
        pass


def ident(x: T) -> T:
    pass


def first(xs: Iterable[T]) -> Optional[T]:
    pass


def pick(m: Mapping[K, V], key: K) -> V:
    pass


def keys_of(m: Dict[K, V]) -> List[K]:
    pass


def by_name(*, item: T) -> T:
    pass


def spread(*items: T) -> T:
    pass


def apply(fn, x: T) -> T:
    pass


leaves: List[Leaf] = []
table: Dict[str, Leaf] = {}
words = ['a', 'b']
"""


@pytest.fixture(scope='module')
def fntypevars(tmp_path_factory):
    w = Scanned(str(tmp_path_factory.mktemp('fntypevars')), {'fntv.py': kFunctionTypeVarSource})
    yield w
    w.close()


@pytest.mark.parametrize('text, expected, not_expected', [
    # The builtins of every day.
    ('sorted(leaves)[0].', kLeaf, kList),
    ('sorted(words)[0].', kStr, kList),
    ('max(leaves).', kLeaf, kList),
    ('min(words).', kStr, kList),
    ('max(1, 2).', kInt, set()),
    ('next(iter(leaves)).', kLeaf, kList),
    ('next(iter(words), None).', kStr, kList),
    # Own functions: a bare type variable, an iterable's items, a mapping's
    # values and keys, by keyword, through a star parameter.
    ('ident(Leaf()).', kLeaf, set()),
    ('ident("a").', kStr, kLeaf),
    ('first(leaves).', kLeaf, kList),
    ('first(table).', kStr, kLeaf),
    ('pick(table, "k").', kLeaf, kStr),
    ('keys_of(table)[0].', kStr, kLeaf),
    ('by_name(item=Leaf()).', kLeaf, set()),
    ('spread(1, 2).', kInt, set()),
    # A lambda of several parameters is one argument.
    ('apply(lambda a, b: a, Leaf()).', kLeaf, set()),
    ('apply(lambda a, b: a, x="s").', kStr, kLeaf),
])
def test_a_call_binds_the_type_variables_of_the_function(fntypevars, text, expected, not_expected):
    _CheckOffered(fntypevars.Complete(text), text, expected, not_expected)


@pytest.mark.parametrize('text', [
    'ident().',           # nothing passed
    'ident(*leaves).',    # a star argument: positions unknown
    'by_name(Leaf()).',   # a keyword-only parameter takes no positional argument
    'first(nothing).',    # an argument that names nothing
])
def test_a_type_variable_no_argument_binds_gives_nothing(fntypevars, text):
    assert not kLeaf & fntypevars.Complete(text)


# Enum members and properties made by classes of properties under other
# names (enum's own `name` and `value` are such).
kEnumSource = """\
import abc
import enum
import types


class Color(enum.Enum):
    RED = 1
    GREEN = 2

    def describe(self):
        pass


class Named(enum.Enum):
    A = 'a'


class Num(enum.IntEnum):
    ONE = 1


class my_property(property):
    pass


class Gauge:
    @my_property
    def level(self) -> int:
        return 0

    @types.DynamicClassAttribute
    def label(self) -> str:
        return ''

    @my_property
    @abc.abstractmethod
    def depth(self) -> float:
        return 0.0


class Auto(enum.Enum):
    FIRST = 1
    NEXT = enum.auto()


class Text(str, enum.Enum):
    A = enum.auto()


class Named2(enum.Enum):
    def _generate_next_value_(name, start, count, last_values) -> str:
        return name

    A = enum.auto()


class Limited(enum.Enum):
    LOW = 1
    LIMIT = enum.nonmember(10)


red = Color.RED
"""


@pytest.fixture(scope='module')
def enums(tmp_path_factory):
    w = Scanned(str(tmp_path_factory.mktemp('enums')), {'enums.py': kEnumSource})
    yield w
    w.close()


@pytest.mark.parametrize('text, expected, not_expected', [
    ('Color.RED.', {'name', 'value', 'describe'}, kInt),
    ('Color.RED.name.', kStr, {'__code__', '__func__'}),
    # The values the class assigns to its members, Enum declaring Any.
    ('Color.RED.value.', kInt, kStr | {'describe', '__func__'}),
    ('red.value.', kInt, {'describe'}),
    ('Color.GREEN._value_.', kInt, {'describe'}),
    ('Named.A.value.', kStr, kInt),
    ('Num.ONE.value.', kInt, {'describe'}),
    # auto(): the value the class makes, numbered by enum, of the class's
    # data type, or what its own _generate_next_value_ gives; never auto
    # itself (which the stubs make a flag).
    ('Auto.NEXT.value.', kInt, {'name', 'value', '_value_'}),
    ('Auto.FIRST.value.', kInt, {'name', 'value', '_value_'}),
    ('Text.A.value.', kStr, {'name', 'value', 'bit_length'}),
    ('Named2.A.value.', kStr, {'name', 'value', 'bit_length'}),
    # A name kept out of the members by enum.nonmember gives them no value.
    ('Limited.LOW.value.', kInt, {'value', 'name'}),
    # ... and is what it wraps, read through the class.
    ('Limited.LIMIT.', kInt, {'value', 'name'}),
    ('Num.ONE.', kInt | {'name', 'value'}, set()),
    # A subclass of property, types.DynamicClassAttribute.
    ('Gauge().level.', kInt, {'__func__', 'fget'}),
    ('Gauge().label.', kStr, {'__func__'}),
    # ... beside a decorator that makes no property.
    ('Gauge().depth.', {'is_integer', 'hex'}, {'__func__', 'fget'}),
])
def test_enum_members_and_properties_under_other_names(enums, text, expected, not_expected):
    _CheckOffered(enums.Complete(text), text, expected, not_expected)


kCachedSource = """\
import functools
from functools import cache


class Leaf:
    def leaf_m(self):
        pass


@functools.lru_cache
def by_lru() -> Leaf:
    return Leaf()


@cache
def by_cache() -> Leaf:
    return Leaf()


def cache_info():
    pass


def own_cache(f):
    return f


@own_cache
def not_cached() -> Leaf:
    return Leaf()
"""


@pytest.fixture(scope='module')
def cached(tmp_path_factory):
    w = Scanned(str(tmp_path_factory.mktemp('cached')), {'cached.py': kCachedSource})
    yield w
    w.close()


@pytest.mark.parametrize('text, expected, not_expected', [
    # functools' cache wrappers: the wrapper's attributes; a call still
    # gives what the function returns.
    ('by_lru.', {'cache_info', 'cache_clear'}, set()),
    ('by_cache.', {'cache_info', 'cache_clear'}, set()),
    ('by_cache.cache_info().', {'hits', 'misses', 'currsize'}, set()),
    ('by_lru().', kLeaf, {'cache_info'}),
    # A decorator of another module, or no decorator: no wrapper.
    ('not_cached.', set(), {'cache_info', 'cache_clear'}),
    ('cache_info.', set(), {'cache_info', 'cache_clear'}),
])
def test_a_function_wrapped_in_a_cache_has_the_wrappers_attributes(cached, text, expected, not_expected):
    _CheckOffered(cached.Complete(text), text, expected, not_expected)


kSelfBoundSource = """\
from typing import TypeVar

T = TypeVar('T')


def ident(x: T) -> T:
    pass


class Codec:
    def __init__(self, name: str):
        self.name = 'x'
        self.name = ident(self.name)

    def use(self):
        return self.name
"""


def test_an_argument_that_depends_on_the_call_leaves_the_resolution_complete(tmp_path):
    # self.name = ident(self.name): reading the argument meets self.name
    # again. That argument gives nothing more, and the resolution is no less
    # complete for it (the scans of other scopes keep what they derive from
    # it).
    w = Scanned(str(tmp_path), {'selfbound.py': kSelfBoundSource})
    try:
        def ask(ctx):
            got = w.engine.Resolve(nf.FullyScopedName(w.loc, 'Codec|0|.use|0|', 'self.name'), ctx)
            return got, ctx.fIncomplete, ctx.fReasonIncomplete, bool(ctx.fNeedsScan)

        got, incomplete, reason, needs_scan = w._Ask(ask)
        assert {v.GetClassNameOfInstance() for v in got} == {'str|0|'}
        assert not needs_scan and (incomplete, reason) == (False, None)
    finally:
        w.close()


kAliasesSource = """\
import typing
from typing import Optional, TypeAlias, TypeVar, Union

import hint_types
from hint_types import Shared, Chained
from hint_star import Shared as StarShared


class Leaf:
    def leaf_m(self):
        pass


class Other:
    def other_m(self):
        pass


T = TypeVar('T')
Opt = Optional[Leaf]
Either = Union[Leaf, 'Other']
Piped = Leaf | None
Quoted: TypeAlias = 'Leaf | None'
Declared: typing.TypeAlias = Optional[Other]
Again = Opt
Leaves = list[Leaf]
Tree = list['Tree']
NotAnAlias = 'Leaf'
type Stmt = dict[str, Leaf]


class Holder:
    Kind = Optional[Other]


o: Opt
e: Either
p: Piped
q: Quoted
d: Declared
a: Again
ls: Leaves
tr: Tree
na: NotAnAlias
st: Stmt
hk: Holder.Kind
sh: Shared
ch: Chained
mq: hint_types.Shared
ss: StarShared
tv: T


def returns() -> Opt:
    pass


def takes(x: 'Either', ys: Leaves):
    pass


UserId = typing.NewType('UserId', int)
Named = typing.NewType('Named', 'Leaf')
uid: UserId
nm: Optional[Named]
"""

kAliasTypes = """\
from typing import Optional


class Far:
    def far_m(self):
        pass


Shared = Optional[Far]
Chained = Shared
"""


@pytest.fixture(scope='module')
def aliases(tmp_path_factory):
    w = Scanned(str(tmp_path_factory.mktemp('aliases')),
                {'aliases.py': kAliasesSource, 'hint_types.py': kAliasTypes, 'hint_star.py': 'from hint_types import *\n'})
    yield w
    w.close()


@pytest.mark.parametrize('text, scope, expected, not_expected', [
    # An alias's value read as a hint where the alias is written: typing's
    # forms, a '|' union, a string under a TypeAlias hint, another alias.
    ('o.', '', kLeaf, set()),
    ('e.', '', kLeaf | {'other_m'}, set()),
    ('p.', '', kLeaf, set()),
    ('q.', '', kLeaf, {'upper'}),
    ('d.', '', {'other_m'}, set()),
    ('a.', '', kLeaf, set()),
    # A container alias keeps what its arguments give of its items.
    ('ls[0].', '', kLeaf, kList),
    ('st["k"].', '', kLeaf, set()),
    ('tr[0][0].', '', kList, set()),
    # An alias of a class, of another module, imported from it (also through
    # another alias there), and what names it in return and parameter hints.
    ('hk.', '', {'other_m'}, set()),
    ('mq.', '', {'far_m'}, set()),
    ('sh.', '', {'far_m'}, set()),
    ('ch.', '', {'far_m'}, set()),
    ('ss.', '', {'far_m'}, set()),
    ('returns().', '', kLeaf, set()),
    ('x.', 'takes|0|', kLeaf | {'other_m'}, set()),
    ('ys[0].', 'takes|0|', kLeaf, kList),
    # A NewType is what its base names.
    ('uid.', '', kInt, set()),
    ('nm.', '', kLeaf, set()),
])
def test_a_hint_naming_an_alias_is_what_the_alias_names(aliases, text, scope, expected, not_expected):
    _CheckOffered(aliases.Complete(text, scope), text, expected, not_expected)


@pytest.mark.parametrize('text', [
    'na.',   # a string bound without a TypeAlias hint names no type
    'tv.',   # a type variable without an argument
])
def test_names_that_bind_no_alias_give_no_type(aliases, text):
    assert not aliases.Complete(text) & (kLeaf | kList | {'far_m', 'other_m'})


kClassHintsSource = """\
from typing import Optional, Type


class Leaf:
    def leaf_m(self):
        pass

    @classmethod
    def build(cls):
        pass


class Other:
    def other_m(self):
        pass


lower: type[Leaf]
upper: Type[Leaf]
either: type[Leaf | Other]
maybe: Optional[type[Leaf]]
plain: type


def factory(kind: type[Leaf]) -> type[Other]:
    pass
"""


@pytest.fixture(scope='module')
def classhints(tmp_path_factory):
    w = Scanned(str(tmp_path_factory.mktemp('classhints')), {'classhints.py': kClassHintsSource})
    yield w
    w.close()


@pytest.mark.parametrize('text, scope, expected, not_expected', [
    # type[X] is the class X, as Type[X] is: its class methods, and an
    # instance of it called.
    ('lower.', '', {'build', 'leaf_m'}, set()),
    ('upper.', '', {'build', 'leaf_m'}, set()),
    ('lower().', '', kLeaf, {'mro'}),
    ('either().', '', kLeaf | {'other_m'}, set()),
    ('maybe().', '', kLeaf, set()),
    ('kind().', 'factory|0|', kLeaf, set()),
    ('factory(Leaf)().', '', {'other_m'}, set()),
    # type without subscripts stays an instance of type.
    ('plain.', '', {'mro'}, kLeaf),
])
def test_a_subscripted_builtin_type_hint_is_the_class(classhints, text, scope, expected, not_expected):
    _CheckOffered(classhints.Complete(text, scope), text, expected, not_expected)


kStarParamsSource = """\
from typing import Dict, Optional


class Leaf:
    def leaf_m(self):
        pass


class Other:
    def other_m(self):
        pass


def annotated(*args: Leaf, **kw: Optional[Other]):
    for each in args:
        pass
    # Variables annotated with their whole type, bound to displays whose
    # typed literals keep no text (they hold names) as a star parameter's do.
    table: Dict[str, Leaf] = {'k': Leaf()}
    made: Dict[str, Leaf] = {k: Leaf() for k in 'ab'}


def commented(first, *args, **kw):  # type: (int, *Leaf, **Other) -> None
    pass


class Holder:
    def method(self, *items: 'Leaf'):
        pass


def unhinted(*args, **kw):
    pass
"""


@pytest.fixture(scope='module')
def starparams(tmp_path_factory):
    w = Scanned(str(tmp_path_factory.mktemp('starparams')), {'starparams.py': kStarParamsSource})
    yield w
    w.close()


kTuple = {'count', 'index'}
kDict = {'keys', 'items'}


@pytest.mark.parametrize('text, scope, expected, not_expected', [
    # *args: X is a tuple of X, **kw: X a dict of str to X: the hint names
    # the items, not the parameter itself.
    ('args.', 'annotated|0|', kTuple, kLeaf),
    ('args[0].', 'annotated|0|', kLeaf, kTuple),
    ('each.', 'annotated|0|', kLeaf, kTuple),
    ('kw.', 'annotated|0|', kDict, {'other_m'}),
    ('kw["k"].', 'annotated|0|', {'other_m'}, kDict),
    ('next(iter(kw)).', 'annotated|0|', kStr, set()),
    ('table["k"].', 'annotated|0|', kLeaf, kDict),
    ('made["k"].', 'annotated|0|', kLeaf, kDict),
    # The same types written in a signature comment, and in a method.
    ('args[0].', 'commented|0|', kLeaf, kTuple),
    ('kw["k"].', 'commented|0|', {'other_m'}, kDict),
    ('first.', 'commented|0|', kInt, set()),
    ('items.', 'Holder|0|.method|0|', kTuple, kLeaf),
    ('items[0].', 'Holder|0|.method|0|', kLeaf, set()),
    # Without a hint they are a tuple and a dict still.
    ('args.', 'unhinted|0|', kTuple, set()),
    ('kw.', 'unhinted|0|', kDict, set()),
])
def test_a_star_parameter_hint_names_its_items(starparams, text, scope, expected, not_expected):
    _CheckOffered(starparams.Complete(text, scope), text, expected, not_expected)


kWrappedSource = """\
import typing
from typing import ClassVar, Dict, Final, List, Optional, Union


class Leaf:
    def leaf_m(self):
        pass


maybe: Optional[List[Leaf]] = None
either: Union[list[Leaf], None] = None
quoted: Optional['List[Leaf]'] = None
nested: Optional[Union[Dict[str, Leaf], int]] = None
final: Final[list[Leaf]] = []
annotated: typing.Annotated[Optional[list[Leaf]], 'meta'] = None


class Config:
    shared: ClassVar[Dict[str, Leaf]] = {}


def first(items: Optional[List[Leaf]] = None) -> Optional[list[Leaf]]:
    pass
"""


@pytest.fixture(scope='module')
def wrapped(tmp_path_factory):
    w = Scanned(str(tmp_path_factory.mktemp('wrapped')), {'wrapped.py': kWrappedSource})
    yield w
    w.close()


@pytest.mark.parametrize('text, scope', [
    # A container hint inside Optional, Union and the forms that wrap one
    # hint keeps what its arguments give of its items.
    ('maybe[0].', ''),
    ('either[0].', ''),
    ('quoted[0].', ''),
    ('nested["k"].', ''),
    ('final[0].', ''),
    ('annotated[0].', ''),
    ('Config.shared["k"].', ''),
    ('items[0].', 'first|0|'),
    ('first()[0].', ''),
])
def test_a_container_hint_inside_a_wrapping_form_keeps_its_items(wrapped, text, scope):
    assert kLeaf <= wrapped.Complete(text, scope), text


kRenamedFormsSource = """\
from typing import Dict as D, List as L, Optional as Opt, Union as U


class Leaf:
    def leaf_m(self):
        pass


class Other:
    def other_m(self):
        pass


maybe: Opt[Leaf]
either: U[Leaf, Other]
items: L[Leaf]
table: D[str, Opt[L[Leaf]]]


def take(arg: 'Opt[Leaf]') -> L[Other]:
    pass
"""


@pytest.fixture(scope='module')
def renamed(tmp_path_factory):
    w = Scanned(str(tmp_path_factory.mktemp('renamed')), {'renamed.py': kRenamedFormsSource})
    yield w
    w.close()


@pytest.mark.parametrize('text, scope, expected', [
    # typing's forms imported under other names stand for the forms.
    ('maybe.', '', kLeaf),
    ('either.', '', kLeaf | {'other_m'}),
    ('items.', '', kList),
    ('items[0].', '', kLeaf),
    ('table["k"][0].', '', kLeaf),
    ('arg.', 'take|0|', kLeaf),
    ('take(1)[0].', '', {'other_m'}),
])
def test_typing_forms_imported_under_other_names(renamed, text, scope, expected):
    assert expected <= renamed.Complete(text, scope), text


kExtensionsSource = """\
import typing_extensions as te
from typing_extensions import Annotated, Final, Optional, TypeAlias


class Leaf:
    def leaf_m(self):
        pass


Maybe: TypeAlias = 'Optional[Leaf]'
annotated: Annotated[Leaf, 'meta']
final: Final[list[Leaf]] = []
maybe: Maybe
dotted: te.Optional[Leaf]
"""


@pytest.fixture(scope='module')
def extensions(tmp_path_factory):
    w = Scanned(str(tmp_path_factory.mktemp('extensions')), {'extensions.py': kExtensionsSource})
    yield w
    w.close()


kFunctionNames = {'__code__', '__closure__', '__defaults__'}


@pytest.mark.parametrize('text, expected, not_expected', [
    # typing_extensions' forms stand for typing's, however its module writes
    # them: re-exported (Optional), a class (Annotated), a decorated function
    # (TypeAlias).
    ('annotated.', kLeaf, {'__class_getitem__'}),
    ('final[0].', kLeaf, set()),
    ('maybe.', kLeaf, kFunctionNames),
    ('dotted.', kLeaf, set()),
])
def test_typing_extensions_forms_in_hints(extensions, text, expected, not_expected):
    _CheckOffered(extensions.Complete(text), text, expected, not_expected)


# A 2.x project reads the builtins of typeshed's 3.x stub (with the 2.x names
# laid over it), as its other standard-library modules' stubs are: typeshed
# has no `__builtin__`, and without it nothing of a list, a str or a dict was
# offered.
kPy2Source = '''\
items = []
text = 'abc'
table = {}
count = len(items)
print "ready", count
'''


def test_a_2x_project_has_the_builtins(tmp_path):
    w = Scanned(str(tmp_path), files={'old.py': kPy2Source},
                interpreter=fake_interpreter(tmp_path, (2, 7, 18)))
    try:
        assert w.mgr.fLocCache.GetBuiltinLoc().fUrl.endswith('/__builtin__.pyi')
        for text, wanted in (('items.', {'append', 'pop'}), ('text.', {'upper', 'split'}),
                             ('table.', {'keys', 'get'}), ('count.', {'bit_length'}),
                             ('', {'len', 'ValueError', 'items'})):
            assert wanted <= w.Complete(text), text
    finally:
        w.close()


kDataclassSource = """\
import dataclasses
from dataclasses import InitVar, dataclass, field
from typing import ClassVar, List, overload


class Leaf:
    def leaf_m(self):
        pass


@dataclass
class Rec:
    first: int
    items: list = field(default_factory=list)
    leaves: List[Leaf] = field(default_factory=list)
    ratio: float = field(default=1.0)
    seed: InitVar[int] = 0
    bare: InitVar[Leaf] = None
    shared: ClassVar[str] = ''

    def __post_init__(self, seed, bare):
        self.note = 'n'


@dataclass
class SubRec(Rec):
    more: bytes = b''


class Pick:
    @overload
    def get(self, key: int) -> Leaf: ...
    @overload
    def get(self, key: str, default: int) -> int: ...
    def get(self, key, default=None):
        return ''


rec = Rec(1)
sub = SubRec(1)
"""


@pytest.fixture(scope='module')
def dataclass_module(tmp_path_factory):
    w = Scanned(str(tmp_path_factory.mktemp('dataclasses')), {'records.py': kDataclassSource})
    yield w
    w.close()


kFieldNames = {'default_factory', 'default', 'metadata', 'kw_only'}


@pytest.mark.parametrize('text, expected, not_expected', [
    # A field() default is replaced by the decorator: the hint and the
    # default tell what the attribute holds, never a Field.
    ('rec.items.', kList, kFieldNames),
    ('rec.leaves[0].', kLeaf, kFieldNames),
    ('rec.ratio.', {'is_integer', 'hex'}, kFieldNames),
    ('Rec.ratio.', {'is_integer', 'hex'}, kFieldNames),
    ('sub.items.', kList, kFieldNames),
    # An InitVar is only an argument of __init__: the class attribute its
    # default leaves, no InitVar.
    ('rec.seed.', kInt, {'type'}),
    ('rec.bare.', set(), {'type'} | kLeaf),
    ('rec.shared.', kStr, set()),
    ('rec.note.', kStr, set()),
    ('dataclasses.replace(sub).', {'more', 'first', 'items'}, set()),
    # The module's function behind the stub's overloads is not called too:
    # asdict gives a dict, astuple a tuple.
    ('dataclasses.asdict(rec).', {'keys', 'items'}, {'append', 'sort'}),
    ('dataclasses.astuple(rec).', {'count', 'index'}, {'append', 'keys'}),
    ('dataclasses.fields(rec)[0].', {'name', 'type', 'default'}, set()),
    # Overloads in the module itself: the implementation is no third answer.
    ('Pick().get(1, 2).', kInt, kStr | kLeaf),
    # The decorator leaves a class attribute for a field with a default
    # only: none for one made by field(default_factory=...) or annotated only.
    ('Rec.', {'ratio', 'shared', 'seed'}, {'items', 'leaves', 'first', 'note'}),
    ('SubRec.', {'ratio', 'more'}, {'items', 'leaves', 'first'}),
    ('rec.', {'items', 'leaves', 'first', 'note'}, set()),
])
def test_what_dataclasses_and_their_helpers_give(dataclass_module, text, expected, not_expected):
    _CheckOffered(dataclass_module.Complete(text), text, expected, not_expected)


kOverloadSource = """\
from typing import Any, Optional, overload


class Leaf:
    def leaf_m(self):
        pass


class Other:
    def other_m(self):
        pass


class Pick:
    @overload
    def get(self, key: int) -> Leaf: ...
    @overload
    def get(self, key: 'str') -> Other: ...
    def get(self, key):
        return None


@overload
def conv(a: bytes, *, strict: bool = ...) -> bytes: ...
@overload
def conv(a: str | None, *, strict: bool = ...) -> str: ...
@overload
def conv(a: float, *, strict: bool = ...) -> float: ...
def conv(a, *, strict=False):
    return a


@overload
def pos(a: int, /, b: bytes) -> bytes: ...
@overload
def pos(a: int, /, b: str) -> str: ...
def pos(a, b):
    return b


@overload
def opt(a: Optional[int]) -> Leaf: ...
@overload
def opt(a: str) -> Other: ...
def opt(a):
    return a


@overload
def loose(a: int) -> Any: ...
@overload
def loose(a: str) -> Any: ...
def loose(a):
    return Leaf()
"""


@pytest.fixture(scope='module')
def overloads(tmp_path_factory):
    w = Scanned(str(tmp_path_factory.mktemp('overloads')), {'overloads.py': kOverloadSource})
    yield w
    w.close()


kOther = {'other_m'}


@pytest.mark.parametrize('text, expected, not_expected', [
    # A literal argument picks the overloads whose parameter hints take it,
    # by position or keyword, through an instance or the class.
    ('Pick().get(1).', kLeaf, kOther),
    ("Pick().get('k').", kOther, kLeaf),
    ('Pick().get(key="k").', kOther, kLeaf),
    ('Pick.get(Pick(), -1).', kLeaf, kOther),
    ("conv(b'x').", {'decode'}, {'encode', 'is_integer'}),
    ("conv(rb'x', strict=True).", {'decode'}, {'encode', 'is_integer'}),
    ('conv(None).', {'encode'}, {'decode', 'is_integer'}),
    # An int or a bool is taken where a float is.
    ('conv(1_000).', {'is_integer'}, {'encode', 'decode'}),
    ('conv(True).', {'is_integer'}, {'encode', 'decode'}),
    ('conv(2.5e3).', {'is_integer'}, {'encode', 'decode'}),
    # A hint written with subscripts takes any literal.
    ('opt(1).', kLeaf, kOther),
    # A parameter after the '/' marker is still taken by position.
    ("pos(1, b'x').", {'decode'}, {'encode'}),
    # What is no literal, or a literal no overload takes, leaves them all.
    ('conv(name).', {'encode', 'decode', 'is_integer'}, set()),
    ("conv('a'.upper()).", {'encode', 'decode', 'is_integer'}, set()),
    ('conv([]).', {'encode', 'decode', 'is_integer'}, set()),
    ('conv(1j).', {'encode', 'decode', 'is_integer'}, set()),
    # Overloads that tell nothing of the result (Any): what the def that
    # implements them returns.
    ('loose(1).', kLeaf, set()),
])
def test_a_literal_argument_chooses_among_overloads(overloads, text, expected, not_expected):
    _CheckOffered(overloads.Complete(text), text, expected, not_expected)


kMetaclassSource = """\
import enum


class Meta(type):
    registry = {}
    shadowed = ''

    def meta_m(cls) -> int:
        return 1

    @property
    def meta_p(cls) -> str:
        return ''


class WithMeta(metaclass=Meta):
    shadowed = 1


class Sub(WithMeta):
    pass


class Plain:
    pass


class Color(enum.Enum):
    RED = 1


made = WithMeta()
"""


@pytest.fixture(scope='module')
def metaclasses(tmp_path_factory):
    w = Scanned(str(tmp_path_factory.mktemp('metaclasses')), {'metaclasses.py': kMetaclassSource})
    yield w
    w.close()


@pytest.mark.parametrize('text, expected, not_expected', [
    # Through the class, what neither it nor its bases define is read from
    # its metaclass, written on the class or on a base, its methods bound
    # and its properties read; type is every class's metaclass otherwise.
    ('WithMeta.registry.', {'keys', 'setdefault'}, set()),
    ('WithMeta.meta_m().', kInt, set()),
    ('Sub.meta_m().', kInt, set()),
    ('WithMeta.meta_p.', kStr, {'fget'}),
    ('Plain.__name__.', kStr, set()),
    ('Plain.mro().', kList, set()),
    ('Color.__members__.', {'keys', 'items', 'get'}, set()),
    # The class's own attribute comes first.
    ('WithMeta.shadowed.', kInt, kStr),
    # ... and the metaclass's are offered too, not on instances.
    ('WithMeta.', {'registry', 'meta_m', 'meta_p', 'shadowed', 'mro'}, set()),
    ('Sub.', {'registry', 'meta_m'}, set()),
    ('made.', {'shadowed'}, {'registry', 'meta_m', 'meta_p', 'mro'}),
    # enum's own metaclass, not the stub's, which names ABCMeta its base.
    ('Color.', {'RED', '__members__'}, {'register'}),
])
def test_attributes_read_through_a_class_from_its_metaclass(metaclasses, text, expected, not_expected):
    _CheckOffered(metaclasses.Complete(text), text, expected, not_expected)


@pytest.mark.parametrize('text', ['made.registry', 'made.meta_m', 'WithMeta().meta_p', 'Plain().__name__'])
def test_an_instance_reads_nothing_of_its_class_metaclass(metaclasses, text):
    assert metaclasses.Resolve(text) == set()


# The target of a with statement is what entering the manager gives: its
# class's __enter__ (an async with's __aenter__), written or in a stub, and
# what the generator of a contextlib.contextmanager function yields.
kManagersSource = '''\
import contextlib
import os
import sqlite3
import tempfile
import threading
from contextlib import asynccontextmanager, contextmanager
from typing import Iterator


class Leaf:
    def leaf_m(self):
        pass


class Hinted:
    def __enter__(self) -> Leaf:
        return Leaf()

    def __exit__(self, *exc):
        pass


class Written:
    def __enter__(self):
        return Leaf()

    def __exit__(self, *exc):
        pass


class Itself:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        pass

    def own_m(self):
        pass


class Async:
    async def __aenter__(self) -> Leaf:
        return Leaf()

    async def __aexit__(self, *exc):
        pass


@contextmanager
def yields_leaf():
    yield Leaf()


@contextlib.contextmanager
def hinted_leaf() -> Iterator[Leaf]:
    yield Leaf()


@asynccontextmanager
async def async_leaf():
    yield Leaf()


lock = threading.Lock()


def body(path):
    with Hinted() as hinted:
        pass
    with Written() as written:
        pass
    with Itself() as itself:
        pass
    with yields_leaf() as yielded:
        pass
    with hinted_leaf() as from_hint, Written() as (first, second):
        pass
    with tempfile.TemporaryDirectory() as tmp:
        pass
    with tempfile.TemporaryDirectory(suffix=b'.d') as btmp:
        pass
    with lock as locked:
        pass
    with sqlite3.connect(path) as conn:
        pass
    with open(path) as fh:
        pass
    with contextlib.suppress(ValueError) as ignored:
        pass
    with os.scandir(path) as entries:
        pass
    with contextlib.nullcontext(Leaf()) as null:
        pass


async def abody():
    async with Async() as entered:
        pass
    async with async_leaf() as ayielded:
        pass
'''


@pytest.fixture(scope='module')
def managers(tmp_path_factory):
    w = Scanned(str(tmp_path_factory.mktemp('managers')), {'managers.py': kManagersSource})
    yield w
    w.close()


@pytest.mark.parametrize('text, scope, classes', [
    ('hinted', 'body|0|', [('i', 'Leaf|0|')]),
    ('written', 'body|0|', [('i', 'Leaf|0|')]),
    ('itself', 'body|0|', [('i', 'Itself|0|')]),
    ('yielded', 'body|0|', [('i', 'Leaf|0|')]),
    ('from_hint', 'body|0|', [('i', 'Leaf|0|')]),
    ('locked', 'body|0|', [('i', 'bool|0|')]),
    ('fh', 'body|0|', [('i', 'TextIOWrapper|0|')]),
    ('ignored', 'body|0|', [('i', 'None|0|')]),       # suppress.__enter__ of its stub's base
    ('entries', 'body|0|', [('i', '_ScandirIterator|0|')]),  # the base's argument names the class itself
    ('tmp', 'body|0|', [('i', 'str|0|')]),
    ('null', 'body|0|', [('i', 'Leaf|0|')]),          # not the None of its overload for no argument
    ('entered', 'abody|0|', [('i', 'Leaf|0|')]),
    ('ayielded', 'abody|0|', [('i', 'Leaf|0|')]),
    # Called without entering it: the manager itself.
    ('yields_leaf()', '', [('i', '_GeneratorContextManager|0|')]),
])
def test_a_with_target_is_what_entering_the_manager_gives(managers, text, scope, classes):
    got = sorted(set(_Classes(managers.Resolve(text, scope))))
    assert got == classes, (text, got)


@pytest.mark.parametrize('text, expected, not_expected', [
    # TemporaryDirectory gives its path: its first overload, a str, when no
    # argument tells; only a bytes argument makes it one of bytes.
    ('tmp.', {'upper', 'split'}, {'cleanup', 'name', 'decode'}),
    ('btmp.', {'decode'}, {'cleanup', 'encode'}),
    ('conn.', {'cursor', 'commit'}, set()),                     # Connection.__enter__ -> Self
    ('first.', set(), kLeaf),                                   # a Leaf is no tuple
    ('null.', kLeaf, set()),                                    # its argument binds its type variable
    ('yields_leaf().', {'__enter__', '__exit__'}, kLeaf),
])
def test_completions_on_with_targets(managers, text, expected, not_expected):
    _CheckOffered(managers.Complete(text, 'body|0|'), text, expected, not_expected)


kClassAttrSource = """\
import collections
import dataclasses
import functools
from typing import Generic, NamedTuple, TypeVar, overload

T = TypeVar('T')


class Slotted:
    __slots__ = ('a', 'b')

    def __init__(self):
        self.a = 1


class MoreSlots(Slotted):
    __slots__ = 'c'


class DictSlot(Slotted):
    __slots__ = ['__dict__']


class Unslotted(Slotted):
    pass


class Pt(NamedTuple):
    x: int
    y: int = 0

    def norm(self) -> float:
        return 0.0


Made = collections.namedtuple('Made', 'u v')


class Sized:
    @property
    def size(self) -> int:
        return 0

    @size.setter
    def size(self, value):
        pass

    @functools.cached_property
    def cached(self) -> str:
        return ''


class Dynamic:
    known = 1

    def __getattr__(self, name) -> bytes:
        return b''


class Desc:
    def __get__(self, obj, owner=None) -> int:
        return 0


class TypedDesc:
    @overload
    def __get__(self, obj: None, owner) -> 'TypedDesc': ...
    @overload
    def __get__(self, obj: object, owner) -> str: ...
    def __get__(self, obj, owner):
        return self

    def desc_m(self):
        pass


class UsesDesc:
    plain = Desc()
    typed = TypedDesc()


class FromMade(Made):
    pass


class Held(Generic[T]):
    def __init__(self, item: T, count: int = 0):
        self.item = item
        self.count = count


class Twice(Generic[T]):
    item: T

    def __init__(self, item: T):
        self.item = item


@dataclasses.dataclass
class Cell(Generic[T]):
    label: str
    item: T


@dataclasses.dataclass
class SubCell(Cell[T]):
    extra: int = 0


slotted = Slotted()
more = MoreSlots()
held = Held('text')
"""


@pytest.fixture(scope='module')
def classattrs(tmp_path_factory):
    w = Scanned(str(tmp_path_factory.mktemp('classattrs')), {'classattrs.py': kClassAttrSource})
    yield w
    w.close()


@pytest.mark.parametrize('text, expected, not_expected', [
    # __slots__ names are attributes of the class and its instances,
    # assigned or not; instances of slotted classes only have no __dict__.
    ('slotted.', {'a', 'b', '__slots__'}, {'__dict__'}),
    ('Slotted.', {'a', 'b'}, set()),
    ('more.', {'a', 'b', 'c'}, {'__dict__'}),
    ('DictSlot().', {'a', 'b', '__dict__'}, set()),
    ('Unslotted().', {'a', 'b', '__dict__'}, set()),
    # The fields of a named tuple are attributes of its class as well.
    ('Pt.', {'x', 'y', 'norm', '_fields', '_make'}, set()),
    ('Pt(1).', {'x', 'y', 'norm', '_asdict'}, set()),
    ('Made.', {'u', 'v', '_make'}, set()),
    ('FromMade.', {'u', 'v'}, set()),
    # A property read through its class is the property object.
    ('Sized.size.', {'fget', 'setter', 'getter'}, kInt),
    ('Sized().size.', kInt, {'fget', 'setter'}),
    ('Sized.cached.', {'func', 'attrname'}, kStr | {'fget'}),
    ('Sized().cached.', kStr, {'func', 'attrname'}),
    # What a class's __getattr__ returns for a name found nowhere else.
    ('Dynamic().other.', {'decode'}, {'encode', 'bit_length'}),
    ('Dynamic().known.', kInt, {'decode'}),
    # A descriptor is what its __get__ returns (the overloads whose
    # instance is None through the class).
    ('UsesDesc().plain.', kInt, set()),
    ('UsesDesc.plain.', kInt, set()),
    ('UsesDesc().typed.', kStr, {'desc_m'}),
    ('UsesDesc.typed.', {'desc_m'}, kStr),
    # A constructor's arguments bind the class's type variables, which the
    # instance attributes its parameters give hold, as a generic dataclass's
    # fields do.
    ('Held(1).item.', kInt, kStr),
    ('held.item.', kStr, kInt),
    ('Held(count=1, item=b"").item.', {'decode'}, kInt | {'encode'}),
    ('Held(1).count.', kInt, kStr),
    ('Twice(1).item.', kInt, kStr),
    ("Cell('a', 1).item.", kInt, kStr),
    ("Cell(label='a', item=1).item.", kInt, kStr),
    ("Cell(1, 'a').item.", kStr, kInt),
    ("SubCell('a', 1).item.", kInt, kStr),
])
def test_attributes_classes_declare_outside_their_records(classattrs, text, expected, not_expected):
    _CheckOffered(classattrs.Complete(text), text, expected, not_expected)


# None: the builtins declare no class of it; its attributes are those of the
# class the stubs declare for it.
kNoneSource = """\
nothing = None


class Holder:
    held = None

    def __init__(self):
        self.prev = None


def defaulted(policy=None):
    copy = policy


def either(flag):
    if flag:
        return None
    return 'text'


maybe = either(1)
"""

kNoneNames = {'__bool__', '__eq__', '__repr__', '__class__', '__hash__'}


@pytest.fixture(scope='module', params=[None, (3, 8, 18)], ids=['this', 'py38'])
def nones(request, tmp_path_factory):
    tmp = tmp_path_factory.mktemp('nones')
    interpreter = fake_interpreter(tmp, request.param) if request.param else None
    w = Scanned(str(tmp), {'nones.py': kNoneSource}, interpreter=interpreter)
    yield w
    w.close()


@pytest.mark.parametrize('text, scope, expected, not_expected', [
    ('nothing.', '', kNoneNames, {'upper', 'prev'}),
    ('None.', '', kNoneNames, set()),
    ('Holder.held.', '', kNoneNames, {'prev'}),
    ('Holder().prev.', '', kNoneNames, set()),
    ('policy.', 'defaulted|0|', kNoneNames, set()),       # a parameter whose default is None
    ('copy.', 'defaulted|0|', kNoneNames, set()),
    ('maybe.', '', kNoneNames | {'upper', 'split'}, set()),  # None or a str: both
    ('nothing.__b', '', {'__bool__'}, {'__eq__'}),
])
def test_none_offers_the_attributes_of_none(nones, text, scope, expected, not_expected):
    _CheckOffered(nones.Complete(text, scope), text, expected, not_expected)


# What a 2.x project's builtins offer and give, as Python 2.7 has them: a str
# of bytes that decodes, unicode, long (10L), dict's iter* and has_key, the
# lists of range, map, filter and zip, file, and the names 3.x dropped.
kPy2Names = u'''\
text = 'abc'
name = u'x'
big = 10L
small = 10
table = {'a': 1}
count = xrange(3)
listed = range(3)
handle = open('f')
decoded = text.decode('utf8')
encoded = name.encode('utf8')
line = raw_input()
char = unichr(65)
raw = b'x'
mapped = map(str, [1])
kept = filter(None, [1])
pairs = zip([1], 'a')
'''


def test_2x_builtins_names_and_shapes(tmp_path):
    w = Scanned(str(tmp_path), files={'old.py': kPy2Names},
                interpreter=fake_interpreter(tmp_path, (2, 7, 18)))
    try:
        for text, wanted, unwanted in (
                ('text.', {'decode', 'encode', 'upper', 'splitlines'}, {'isdecimal', 'casefold', 'hex'}),
                ('name.', {'decode', 'encode', 'isdecimal', 'isnumeric'}, {'casefold', 'format_map'}),
                ('big.', {'bit_length', 'real'}, set()),
                ('table.', {'iteritems', 'iterkeys', 'itervalues', 'has_key', 'viewkeys', 'get', 'setdefault'},
                 set()),
                ('table.keys().', {'append', 'sort'}, {'isdisjoint'}),
                ('count.', {'__iter__', '__len__'}, {'count', 'index', 'start'}),
                ('listed.', {'append', 'sort', 'reverse'}, {'start'}),
                ('handle.', {'readline', 'xreadlines', 'softspace', 'next'}, set()),
                ('raw.', {'decode', 'encode', 'upper'}, {'hex', 'isdecimal'}),
                ('pairs[0].', {'count', 'index'}, set()),
                ('', {'unicode', 'long', 'xrange', 'basestring', 'raw_input', 'unichr', 'file', 'reduce',
                      'execfile', 'cmp', 'apply', 'buffer', 'intern', 'coerce', 'reload', 'StandardError',
                      'bytes', 'str', 'dict'}, set()),
        ):
            offered = w.Complete(text)
            assert wanted <= offered and not offered & unwanted, (
                text, sorted(wanted - offered), sorted(offered & unwanted))
        for text, cls in (('text', 'str'), ('name', 'unicode'), ('big', 'long'), ('small', 'int'),
                          ('decoded', 'unicode'), ('encoded', 'str'), ('line', 'str'), ('char', 'unicode'),
                          ('listed', 'list'), ('handle', 'file'), ('text.upper()', 'str'),
                          ('name.upper()', 'unicode'), ('mapped', 'list'), ('kept', 'list'), ('pairs', 'list')):
            assert {v.GetClassNameOfInstance() for v in w.Resolve(text)} == {cls + '|0|'}, text
    finally:
        w.close()


# 2.x operators on text and integers, as 2.7 types them: str + unicode is a
# unicode (either way round, written or named), so is formatting with one;
# `/` of integers floors unless the module imports division; a module that
# imports unicode_literals writes unicode literals.
kPy2Operators = u"""\
s = 'a'
u = u'b'
n = 7
"""
kPy2Futures = u"""\
from __future__ import division, unicode_literals
n = 7
"""


def test_2x_operators_on_text_and_integers(tmp_path):
    w = Scanned(str(tmp_path), files={'old.py': kPy2Operators, 'new.py': kPy2Futures},
                interpreter=fake_interpreter(tmp_path, (2, 7, 18)))
    try:
        for text, cls in (("u'x'", 'unicode'), ("'x'", 'str'), ('10L', 'long'),
                          ("'a' + u'b'", 'unicode'), ("u'a' + 'b'", 'unicode'), ("'a' + 'b'", 'str'),
                          ('s + u', 'unicode'), ('u + s', 'unicode'), ('s + s', 'str'), ("u + 'x'", 'unicode'),
                          ("'%s' % u'x'", 'unicode'), ('s % u', 'unicode'), ("'%d' % 1", 'str'), ('s % 1', 'str'),
                          ("u'%d' % 1", 'unicode'),
                          ('7 / 2', 'int'), ('n / 2', 'int'), ('7 / 2 + 1', 'int'), ('7.0 / 2', 'float'),
                          ('n / 2.0', 'float'), ('7 // 2', 'int')):
            assert {v.GetClassNameOfInstance() for v in w.Resolve(text)} == {cls + '|0|'}, text
        w.loc = location.CreateFromName(os.path.join(str(tmp_path), 'proj', 'new.py'))
        for text, cls in (('7 / 2', 'float'), ('n / 2', 'float'), ("'x'", 'unicode'), ("'a' + 'b'", 'unicode'),
                          ("b'x'", 'bytes'), ("'%d' % 1", 'unicode')):
            assert {v.GetClassNameOfInstance() for v in w.Resolve(text)} == {cls + '|0|'}, text
    finally:
        w.close()


# 2.x iterators: what iter(), a generator and a dict's iter* methods give,
# and their next() (the stubs' __next__).
kPy2Iterators = u"""\
xs = [1, 2]
it = iter(xs)
table = {'a': 1}
keys = iter(table)
def gen():
    yield 1
g = gen()
for k, v in table.iteritems():
    pass
for kk in table.iterkeys():
    pass
for vv in table.itervalues():
    pass
"""


def test_2x_iterators_and_their_next(tmp_path):
    w = Scanned(str(tmp_path), files={'old.py': kPy2Iterators}, interpreter=fake_interpreter(tmp_path, (2, 7, 18)))
    try:
        for text, cls in (('it', 'Iterator'), ('keys', 'Iterator'), ('g', 'Generator'), ('k', 'str'), ('v', 'int'),
                          ('kk', 'str'), ('vv', 'int'), ('it.next()', 'int'), ('keys.next()', 'str'),
                          ('table.iteritems().next()', 'tuple')):
            assert {v.GetClassNameOfInstance().split('[', 1)[0] for v in w.Resolve(text)} == {cls + '|0|'}, text
        for text in ('it.', 'keys.', 'g.', 'open("f").', 'enumerate(xs).'):
            assert 'next' in w.Complete(text), text
    finally:
        w.close()


# Names offered at the top of a 2.x module: those of 2.7's __builtin__, not
# the 3.x ones nor the names of the stub they are read from; print only
# where the module imports print_function.
def test_2x_module_level_names_are_those_of_the_2x_builtins(tmp_path):
    w = Scanned(str(tmp_path / '2x'), files={'old.py': u'own_name = 1\n_private = 2\nAny = 3\n',
                                      'new.py': u'from __future__ import print_function\nx = 1\n'},
                interpreter=fake_interpreter(tmp_path, (2, 7, 18)))
    try:
        offered = w.Complete('')
        wanted = {'unicode', 'xrange', 'next', 'StandardError', 'file', 'iter', 'own_name', '_private', 'Any',
                  '__name__'}
        unwanted = {'ascii', 'exec', 'FileNotFoundError', 'breakpoint', 'print', '_py3_str', '_py3_dict', '_T',
                    'Callable', 'Iterator', 'dict_keys', 'function', 'ellipsis'}
        assert wanted <= offered and not offered & unwanted, (sorted(wanted - offered), sorted(offered & unwanted))
        w.loc = location.CreateFromName(str(tmp_path / '2x' / 'proj' / 'new.py'))
        assert 'print' in w.Complete('pri')
    finally:
        w.close()
    # a 3.x module keeps its own builtins
    w = Scanned(str(tmp_path / '3x'), files={'new.py': u'own_name = 1\n'})
    try:
        assert {'ascii', 'exec', 'print', 'FileNotFoundError', 'own_name'} <= w.Complete('')
    finally:
        w.close()


kDictsSource = """\
import os

plain = {'a': 1}
mixed = {'a': 1, 'b': 'x', 3: 2.0}
flags = {'on': True, 'raw': b'x', 'no': None, 'seq': [1], 'neg': -1}
ops = {'a': 1, 'b': 1 + 2}
spread = {'a': 1, **plain}
partial = {1: some_name}
empty = {}

for pk, pv in plain.items():
    pass
for mk in mixed:
    pass


class Holder:
    table = {'k': b'v'}

    def __init__(self):
        self.names = {1: 'one'}


def body(p):
    local = {'x': 1.5}
    for lk, lv in local.items():
        pass
    for root, dirs, files in os.walk('.'):
        pass
"""


@pytest.fixture(scope='module')
def dicts(tmp_path_factory):
    w = Scanned(str(tmp_path_factory.mktemp('dicts')), {'dicts.py': kDictsSource})
    yield w
    w.close()


@pytest.mark.parametrize('text, scope, classes', [
    # A dict display gives the classes of its keys and values, as a
    # Dict[K, V] hint does.
    ('plain', '', {'dict|0|'}),
    ("plain['a']", '', {'int|0|'}),
    ("plain.get('a')", '', {'int|0|', 'None|0|'}),
    ('next(iter(plain))', '', {'str|0|'}),
    ('pk', '', {'str|0|'}),
    ('pv', '', {'int|0|'}),
    ('list(plain.items())[0][0]', '', {'str|0|'}),
    ('list(plain.items())[0][1]', '', {'int|0|'}),
    ('list(plain.keys())[0]', '', {'str|0|'}),
    ('list(plain.values())[0]', '', {'int|0|'}),
    ("plain.pop('a')", '', {'int|0|'}),
    ("plain.setdefault('a', 2)", '', {'int|0|'}),
    # Mixed keys or values join.
    ('mk', '', {'str|0|', 'int|0|'}),
    ("mixed['a']", '', {'int|0|', 'str|0|', 'float|0|'}),
    # True and False are bools, a b'' string bytes, a nested display its
    # class; an operation makes its side unknown.
    ("flags['on']", '', {'bool|0|', 'bytes|0|', 'None|0|', 'list|0|', 'int|0|'}),
    ('next(iter(ops))', '', {'str|0|'}),
    # Class attributes, attributes of self, locals.
    ("Holder.table['k']", '', {'bytes|0|'}),
    ('next(iter(Holder.table))', '', {'str|0|'}),
    ('Holder().names[1]', '', {'str|0|'}),
    ('self.names[1]', 'Holder|0|.__init__|0|', {'str|0|'}),
    ('lk', 'body|0|', {'str|0|'}),
    ('lv', 'body|0|', {'float|0|'}),
])
def test_a_dict_display_gives_its_keys_and_values(dicts, text, scope, classes):
    got = {(v.GetClassNameOfInstance() or '').split('[', 1)[0] for v in dicts.Resolve(text, scope)}
    assert got == classes, (text, scope, sorted(map(str, dicts.Resolve(text, scope))))


@pytest.mark.parametrize('text, classes', [('root', {'str|0|'}), ('dirs', {'list|0|'})])
def test_a_generic_alias_parameter_binds_its_type_variable(dicts, text, classes):
    # os.walk's path parameter is GenericPath[AnyStr], an alias of
    # AnyStr | PathLike[AnyStr]: a str argument makes the walk give str paths.
    got = {(v.GetClassNameOfInstance() or '').split('[', 1)[0] for v in dicts.Resolve(text, 'body|0|')}
    assert got == classes, (text, sorted(map(str, dicts.Resolve(text, 'body|0|'))))


@pytest.mark.parametrize('text', [
    "empty['a']", 'next(iter(empty))',
    "partial[1]", 'next(iter(partial))',  # a name written in it: its text is not kept
    "ops['a']",
    "spread['a']", 'next(iter(spread))',  # what the spread brings in is unknown
])
def test_a_dict_display_that_tells_nothing_gives_no_items(dicts, text):
    assert not list(dicts.Resolve(text)), text
