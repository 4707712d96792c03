"""tervan.canonicalize: the result reducer.

Most tests script the engine: a Python subclass of CDeduceCore answers
Resolve, _ResolveTypeHintTerm, _TypeHintForResolved and NewContext from a
table, and a subclass of CTypingGenericSupport answers the typing questions
from the class names it is given. The location cache is the real one, over an
analysis factory whose builtins module has two files and whose typing module
one. The last tests run the engine itself over hand-built per-scope records.
"""

import gc
import pickle
import sys

import pytest

from tervan import canonicalize as cz
from tervan import deducecore as dc
from tervan import deduceframe as df
from tervan import namefacts as nf
from tervan import _quickreach as qr
from vornbase import analysis
from vornbase import location

try:  # the scripted factory of the tests, where the host's factory is the real one
    from scripted_factory import CScriptedAnalysisFactory as _Factory
except ImportError:
    _Factory = analysis.CAnalysisFactory


def _Loc(path):
    return location.CreateFromUrl('file://' + str(path))


def S(ibytes, loc, scope='', cond=None):
    return nf.SingleResolvedInfo(ibytes, loc, scope, cond)


def Ctx():
    return df.CInferContext(logger=qr.CLogger())


class Engine(dc.CDeduceCore):
    """Resolves names from `answers` (name text -> iterable of singles) and
    names a resolved set with the sorted info bytes of its members."""

    def Resolve(self, term, ctx=None):
        self.calls.append(('Resolve', term.loc, term.scope_name, term.name, ctx))
        return set(self.answers.get(term.name, ()))

    def _ResolveTypeHintTerm(self, term, ctx=None):
        self.calls.append(('Hint', term.loc, term.scope_name, term.name, ctx))
        return set(self.answers.get(term.name, ()))

    def _TypeHintForResolved(self, resolved, loc, scope_name, ctx):
        self.calls.append(('Text', frozenset(resolved)))
        if not resolved:
            return b'?'
        return '|'.join(sorted(s.GetClassNameOfInstance() or s.GetDefinedScopeName()
                               for s in resolved)).encode('utf-8')

    def NewContext(self, end_time=-1.0, ignore_cache=False):
        self.calls.append(('NewContext',))
        return Ctx()


class Typing(dc.CTypingGenericSupport):
    """Special forms and Any by class name; records the forms it expands."""

    def _Name(self, single):
        if single.kind == nf.kClassKind:
            name = single.GetDefinedScopeName()
        else:
            name = single.GetClassNameOfInstance()
        return nf.SplitScopeNameFromSuffixes(name)[0] if name else None

    def IsSpecialForm(self, term):
        return self._Name(term) in self.forms

    def IsSingleResolvedAny(self, single, flags, ctx):
        self.calls.append(('Any', flags))
        return self._Name(single) == 'Any'

    def ExpandSpecialForm(self, single, ctx):
        self.calls.append(('Expand', single, ctx))
        return set(self.expand)

    def _ResolveGetItemForSpecialForm(self, form_name, subscripts, loc, scope_name, ctx):
        self.calls.append(('GetItem', form_name, subscripts, loc, scope_name, ctx))
        return set(self.expand)

    def DoesSingleAllowAnything(self, single):
        return self._Name(single) in ('Any', 'object')


class World(object):
    pass


def _MakeWorld(tmp_path, version=(3, 11, 4)):
    w = World()
    paths = {}
    for name in ('builtins.pyi', 'builtins2.pyi', 'typing.pyi', 'a.py', 'b.py'):
        paths[name] = tmp_path / name
        paths[name].write_text('')
    w.bi, w.bi2, w.typing, w.a, w.b = (_Loc(paths[n]) for n in
                                       ('builtins.pyi', 'builtins2.pyi', 'typing.pyi', 'a.py', 'b.py'))
    w.factory = _Factory(version_triple=version)
    w.factory.SetModule('builtins', [w.bi, w.bi2])
    w.factory.SetModule('typing', [w.typing])
    w.mgr = analysis.CAnalysisManager(w.factory)
    w.engine = Engine(w.mgr)
    w.engine.calls = []
    w.engine.answers = {}
    w.log = []
    w.engine.fLog = w.log.append
    w.ts = Typing(w.engine, w.mgr.fLocCache)
    w.ts.calls = []
    w.ts.forms = {'Any', 'Union', 'Optional', 'Type', 'Tuple', 'TypeVar', 'Dict', 'List'}
    w.ts.expand = ()
    w.engine._fTypingGenericSupport = w.ts
    w.lc = w.mgr.fLocCache
    return w


@pytest.fixture
def w(tmp_path):
    return _MakeWorld(tmp_path)


def Inst(loc, cls):
    return nf.CreateSingleResolvedForInstance(loc, cls)


def Cls(loc, cls):
    return nf.CreateSingleResolvedForClass(loc, cls)


# ---------------------------------------------------------------------------
# Classes, factory and initialisation

def test_classes_and_native_binding(w):
    import _czimporter
    assert _czimporter.Bound() is cz.CResolvedReducer
    assert cz.CResolvedReducerImpl.__mro__[1] is cz.CResolvedReducer
    with pytest.raises(TypeError):
        class X(cz.CResolvedReducerImpl):
            pass
    with pytest.raises(NotImplementedError):
        cz.CResolvedReducer().ReduceResolved(set())
    with pytest.raises(NotImplementedError):
        _czimporter.ReduceResolved(cz.CResolvedReducer(), set(), None)
    # The bound factory makes the same reducer as the Python-visible one.
    r = _czimporter.ResolvedReducer(w.engine, True, False)
    assert type(r) is cz.CResolvedReducerImpl and r._fKeepHints is True and r._fKeepAny is False
    assert _czimporter.ReduceResolved(r, {Inst(w.a, 'C|0|')}, Ctx()) == {Inst(w.a, 'C|0|')}


def test_python_subclass_replaces_slot_0_for_native_callers():
    import _czimporter
    seen = []

    class Mine(cz.CResolvedReducer):
        def ReduceResolved(self, resolved, ctx=None):
            seen.append((resolved, ctx))
            return self.result

    m = Mine()
    m.result = {1}
    assert _czimporter.ReduceResolved(m, {2}, 'c') == {1} and seen == [({2}, 'c')]
    m.result = None
    assert _czimporter.ReduceResolved(m, set(), None) is None
    m.result = [1]
    with pytest.raises(TypeError, match='^Expected set, got list$'):
        _czimporter.ReduceResolved(m, set(), None)
    # A subclass without its own method reaches the interface's operation.
    with pytest.raises(NotImplementedError):
        _czimporter.ReduceResolved(type('Plain', (cz.CResolvedReducer,), {})(), set(), None)


def test_factory_and_init(w):
    r = cz.ResolvedReducer(w.engine, 1, [])
    assert (r._fKeepHints, r._fKeepAny) == (True, False)
    assert r._fEngine is w.engine and r._fTypingSupportImpl is w.ts and r._fLocCache is w.lc
    assert r._fReducedSet == set() and r._fGenericDict == {} and r._fSubscriptReducer is None
    r = cz.ResolvedReducer(engine=w.engine, keep_hints=0, keep_any='yes')
    assert (r._fKeepHints, r._fKeepAny) == (False, True)
    for args in ((w.engine,), (w.engine, 1, 2, 3)):
        with pytest.raises(TypeError):
            cz.ResolvedReducer(*args)
    # The class call hands its arguments to _Init.
    r = cz.CResolvedReducerImpl(w.engine, keep_any=True)
    assert (r._fKeepHints, r._fKeepAny) == (False, True)
    for name in ('_fEngine', '_fKeepHints', '_fReducedSet', '_fSubscriptReducer'):
        with pytest.raises(AttributeError):
            setattr(r, name, None)
    # _Init again starts afresh.
    r._fReducedSet.add(1)
    old = r._fReducedSet
    r._Init(w.engine, True)
    assert r._fReducedSet == set() and r._fReducedSet is not old and r._fKeepHints and not r._fKeepAny


def test_init_failures_stop_at_their_step(w):
    r = cz.CResolvedReducerImpl.__new__(cz.CResolvedReducerImpl)
    assert [getattr(r, f) for f in ('_fEngine', '_fReducedSet', '_fGenericDict', '_fSubscriptReducer')] == [None] * 4
    assert (r._fKeepHints, r._fKeepAny) == (False, False)
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'NewContext'"):
        r.ReduceResolved(set())
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute '_fTypingSupportImpl'"):
        r._Init(None)
    assert r._fEngine is None
    with pytest.raises(TypeError, match='^Cannot convert str to tervan.deducecore.CDeduceCore$'):
        r._Init('engine')
    # The engine is set before its typing support is found wrong.
    w.engine._fTypingGenericSupport = 'typing'
    with pytest.raises(TypeError, match='^Cannot convert str to tervan.deducecore.CTypingGenericSupport$'):
        r._Init(w.engine)
    assert r._fEngine is w.engine and r._fTypingSupportImpl is None


@pytest.mark.parametrize('call, error, message', [
    (lambda r: r.ReduceResolved([]), TypeError,
     "Argument 'resolved' has incorrect type (expected set, got list)"),
    (lambda r: r.ReduceResolved(set(), 'ctx'), TypeError,
     "Argument 'ctx' has incorrect type (expected tervan.deduceframe.CInferContext, got str)"),
    (lambda r: r._AddSingleToReducedSet(b':cA', None), TypeError,
     "Argument 'single' has incorrect type (expected tervan.namefacts.CSingleResolvedInfo, got bytes)"),
    (lambda r: r._IsTypeHintKind(128), OverflowError, 'value too large to convert to char'),
    (lambda r: r._IsTypeHintKind(-129), OverflowError, 'value too large to convert to char'),
    (lambda r: r._ReduceSpecialFormSingle(None), TypeError, 'takes'),
    (lambda r: r._ReduceGenericSubscripts(b'[int]', 0, None, '', None), TypeError,
     "Argument 'subscripts_text' has incorrect type (expected str, got bytes)"),
    (lambda r: r._ReduceGenerics(), TypeError, 'takes'),
])
def test_argument_checks(w, call, error, message):
    with pytest.raises(error) as ei:
        call(cz.ResolvedReducer(w.engine, 0, 0))
    assert message in str(ei.value)


def test_kind_tests():
    r = cz.CResolvedReducerImpl.__new__(cz.CResolvedReducerImpl)
    for letter in 'dmUcD' + 'iM':
        assert r._IsAlwaysCanonicalKind(ord(letter)) is True
    for letter in 'yYt!pa':
        assert r._IsAlwaysCanonicalKind(ord(letter)) is False
    assert [c for c in map(chr, range(128)) if r._IsTypeHintKind(ord(c))] == ['Y', 'y']
    assert r._IsTypeHintKind(-1) is False


def test_pickling_and_gc(w):
    r = cz.ResolvedReducer(w.engine, 1, 0)
    state = r.__reduce__()
    assert state[1][0] is cz.CResolvedReducerImpl
    assert state[1][1][:5] == (w.engine, w.ts, w.lc, 1, 0)
    fresh = pickle.loads(pickle.dumps(cz.CResolvedReducerImpl.__new__(cz.CResolvedReducerImpl)))
    assert fresh._fReducedSet is None and fresh._fKeepHints is False
    copy = state[0](*state[1])
    assert copy._fEngine is w.engine and copy._fKeepHints is True and copy._fReducedSet == set()
    with pytest.raises(TypeError):
        cz._RestoreCResolvedReducerImpl(cz.CResolvedReducerImpl, ('engine',) + state[1][1][1:])
    # The engine and its reducer refer to each other: the collector sees both.
    assert gc.is_tracked(r) and w.engine in gc.get_referents(r)
    m = PlainReducer()
    m.x = 5
    assert pickle.loads(pickle.dumps(m)).x == 5


class PlainReducer(cz.CResolvedReducer):
    pass


# ---------------------------------------------------------------------------
# Driver

def test_driver_contexts_and_results(w):
    r = cz.ResolvedReducer(w.engine, 0, 0)
    out = r.ReduceResolved(set())
    assert out == set() and out is not r._fReducedSet
    assert w.engine.calls == [('NewContext',)]
    ctx = Ctx()
    c, i = Cls(w.a, 'C|0|'), Inst(w.a, 'D|0|')
    assert r.ReduceResolved({c}, ctx) == {c}
    assert w.engine.calls == [('NewContext',)]  # a given context is used as it is
    second = r.ReduceResolved({i}, ctx)
    assert second == {c, i}  # no Clear: the first call's singles too
    second.clear()
    assert r._fReducedSet == {c, i} and r.ReduceResolved(set(), ctx) == {c, i}
    r.Clear()
    assert r.ReduceResolved({i}, ctx) == {i}
    # Members of the withheld set are left out of the result.
    r._fPrimitivesForAddedHints.add(i)
    assert r.ReduceResolved(set(), ctx) == set() and i in r._fReducedSet
    with pytest.raises(TypeError):
        r.ReduceResolved(None, ctx)


def test_clear_keeps_settings_and_the_subscript_reducer(w):
    box = Cls(w.a, 'Box|0|[int]')
    w.engine.answers = {'B': [box], 'int': [Cls(w.bi, 'int|0|')]}
    r = cz.ResolvedReducer(w.engine, 0, 0)
    ctx = Ctx()
    first = r.ReduceResolved({S(b':yB', w.a)}, ctx)
    assert first == {Inst(w.a, 'Box|0|[int|0|]')}
    sub = r._fSubscriptReducer
    assert type(sub) is cz.CResolvedReducerImpl and sub._fEngine is w.engine
    assert (sub._fKeepHints, sub._fKeepAny) == (False, False)
    r.Clear()
    assert r._fReducedSet == set() and r._fGenericDict == {} and r._fPrimitivesForAddedHints == set()
    second = r.ReduceResolved({Inst(w.a, 'E|0|')}, ctx)
    assert second == {Inst(w.a, 'E|0|')} and r._fSubscriptReducer is sub
    assert first == {Inst(w.a, 'Box|0|[int|0|]')}


# ---------------------------------------------------------------------------
# Canonical singles

def test_builtins_move_to_the_primary_location(w):
    r = cz.ResolvedReducer(w.engine, 0, 0)
    moved = r.ReduceResolved({S(b':clist|0|', w.bi2), S(b':M', w.bi2), S(b':dlen|0|()', w.bi2)}, Ctx())
    assert moved == {S(b':clist|0|', w.bi), S(b':M', w.bi), S(b':dlen|0|()', w.bi2)}
    # From the two files the same class collapses to one member.
    r.Clear()
    assert r.ReduceResolved({S(b':clist|0|', w.bi2), S(b':clist|0|', w.bi)}, Ctx()) == {S(b':clist|0|', w.bi)}


def test_typed_literals_become_builtin_instances(w):
    r = cz.ResolvedReducer(w.engine, 0, 0)
    assert r.ReduceResolved({S(b':tint|0|: 5', w.a), S(b':tint: 7', w.b)}, Ctx()) == {Inst(w.bi, 'int|0|')}


def test_typed_literal_without_builtins_location(tmp_path):
    w = _MakeWorld(tmp_path)
    w.factory.SetModule('builtins', [])
    lit = S(b':tint: 5', w.a)
    assert cz.ResolvedReducer(w.engine, 0, 0).ReduceResolved({lit}, Ctx()) == {lit}


@pytest.mark.parametrize('version, cls, expected', [
    ((3, 11, 4), 'str|0|', ['fStrSingleResolved']),
    ((3, 11, 4), 'str|2|[x]', ['fStrSingleResolved']),
    ((2, 7, 18), 'bytes|0|', ['fStrSingleResolved']),
    ((3, 11, 4), 'bytes|0|', ['fBytesSingleResolved']),
    ((None), 'bytes|0|', ['fBytesSingleResolved']),
    ((3, 11, 4), 'unicode|0|', ['fUnicodeSingleResolved']),
    ((2, 7, 18), 'basestring|0|', ['fStrSingleResolved', 'fUnicodeSingleResolved']),
    ((3, 11, 4), 'basestring|0|', ['fStrSingleResolved', 'fBytesSingleResolved']),
    ((2, 7, 18), 'AnyStr', ['fStrSingleResolved', 'fUnicodeSingleResolved']),
    ((3, 11, 4), 'AnyStr', ['fStrSingleResolved', 'fBytesSingleResolved']),
])
def test_string_classes_become_shared_records(tmp_path, version, cls, expected):
    w = _MakeWorld(tmp_path, version)
    assert w.lc.FetchSingleResolveds()
    single = w.lc.fAnyStrSingleResolved if cls == 'AnyStr' else Inst(w.bi2, cls)
    w.ts.forms = set()  # AnyStr is a type variable: not reduced as a special form here
    r = cz.ResolvedReducer(w.engine, 0, 0)
    out = r.ReduceResolved({single}, Ctx())
    shared = [getattr(w.lc, name) for name in expected]
    assert out == set(shared) and all(any(o is s for o in out) for s in shared)
    assert r._fGenericDict == {}


def test_string_classes_stay_while_the_cache_has_no_shared_records(tmp_path):
    w = _MakeWorld(tmp_path)
    w.factory.SetModule('typing', [])
    single = Inst(w.bi, 'str|0|')
    r = cz.ResolvedReducer(w.engine, 0, 0)
    assert r.ReduceResolved({single}, Ctx()) == {single}
    assert list(r._fGenericDict) == [(ord('i'), w.bi, 'str|0|')]


def test_unexpected_kinds_are_logged_and_left_out(w):
    odd = S(b'x = 1', w.a)
    r = cz.ResolvedReducer(w.engine, 0, 0)
    assert r.ReduceResolved({odd, Inst(w.a, 'C|0|')}, Ctx()) == {Inst(w.a, 'C|0|')}
    assert w.log == ['Unexpected single in ReduceResolved(): %r' % (odd,)]


def test_type_hints_and_keep_hints(w):
    c = Cls(w.a, 'C|0|')
    hint = S(b':yC', w.a, 'f|0|')
    w.engine.answers = {'C': [c, Inst(w.a, 'C|0|'), S(b':M', w.b)]}
    r = cz.ResolvedReducer(w.engine, 0, 0)
    assert r.ReduceResolved({hint}, Ctx()) == {Inst(w.a, 'C|0|')}
    assert w.engine.calls[-1][1:4] == (w.a, 'f|0|', 'C')
    kept = cz.ResolvedReducer(w.engine, 1, 0)
    assert kept.ReduceResolved({hint}, Ctx()) == {hint}
    assert kept._fReducedSet == {hint} and kept._fPrimitivesForAddedHints == {Inst(w.a, 'C|0|')}


def test_any_in_a_hint_needs_keep_any(w):
    anyc = S(b':cAny|0|', w.typing)
    w.engine.answers = {'Any': [anyc]}
    hint = S(b':yAny', w.a)
    assert cz.ResolvedReducer(w.engine, 0, 0)._ReduceTypeHintSingleResolved(hint, None) == set()
    assert cz.ResolvedReducer(w.engine, 0, 1)._ReduceTypeHintSingleResolved(hint, None) == {anyc}
    assert ('Any', 0) in w.ts.calls


def test_hint_to_special_forms(w):
    w.ts.expand = [Cls(w.bi, 'int|0|'), Inst(w.bi, 'str|0|'), Cls(w.a, 'Box|0|[int]')]
    w.engine.answers = {'T': [S(b':cType|0|[int]', w.typing)], 'O': [S(b':cOptional|0|[int]', w.typing)],
                        'int': [Cls(w.bi, 'int|0|')]}
    r = cz.ResolvedReducer(w.engine, 0, 0)
    # A Type form contributes classes, any other form instances; non-classes drop.
    # The subscripts of the classes are reduced and written back.
    assert r._ReduceTypeHintSingleResolved(S(b':yT', w.a), None) == {Cls(w.bi, 'int|0|'),
                                                                      Cls(w.a, 'Box|0|[int|0|]')}
    assert r._ReduceTypeHintSingleResolved(S(b':yO', w.a), None) == {Inst(w.bi, 'int|0|'),
                                                                      Inst(w.a, 'Box|0|[int|0|]')}


def test_hint_to_tuple_and_named_tuple_classes(w):
    w.engine.answers = {'T': [S(b':cTuple|0|[ int ]', w.typing)], 'N': [S(b':cNamedTuple|0|[x]', w.typing)],
                        'int': [Cls(w.bi, 'int|0|')], 'I': [S(b':cTuple|0|', w.typing, 'Q|0|')]}
    r = cz.ResolvedReducer(w.engine, 0, 0)
    assert r._ReduceTypeHintSingleResolved(S(b':yT', w.a), None) == {Inst(w.typing, 'Tuple|0|[int|0|]')}
    assert r._ReduceTypeHintSingleResolved(S(b':yN', w.a), None) == {Inst(w.typing, 'NamedTuple|0|[x]')}
    assert r._ReduceTypeHintSingleResolved(S(b':yI', w.a), None) == {Inst(w.typing, 'Tuple|0|')}


def test_special_forms_in_a_resolved_set(w):
    r = cz.ResolvedReducer(w.engine, 0, 0)
    plain = S(b':cUnion|0|', w.typing)        # stands for itself
    anyform = S(b':cAny|0|', w.typing)         # reduces to nothing
    w.ts.expand = [Inst(w.a, 'A|0|'), Inst(w.a, 'B|0|')]
    union = S(b':cUnion|0|[A, B]', w.typing)   # walked as a nested set
    tv = S(b':cTypeVar|0|[\'T\', int]', w.typing)  # ignored type variable
    assert r.ReduceResolved({plain, anyform, union, tv}, Ctx()) == {plain, Inst(w.a, 'A|0|'), Inst(w.a, 'B|0|')}
    assert [c[1] for c in w.ts.calls if c[0] == 'GetItem'] == ['Union|0|']


def test_typed_hint_check_and_optimized_fallback(w, pyrun):
    r = cz.ResolvedReducer(w.engine, 0, 0)
    inst = Inst(w.a, 'C|0|')
    with pytest.raises(AssertionError, match=r'^Invalid single resolved: '):
        r._ReduceTypeHintSingleResolved(inst, None)
    code = '''
import sys
sys.path.insert(0, %r)
import test_canonicalize as t, pathlib, tempfile
w = t._MakeWorld(pathlib.Path(tempfile.mkdtemp()))
r = t.cz.ResolvedReducer(w.engine, 0, 0)
print(r._ReduceTypeHintSingleResolved(t.Inst(w.a, 'C|0|'), None))
''' % (str(__import__('os').path.dirname(__file__)),)
    res = pyrun(code, optimize=True)
    assert res.returncode == 0, res.stderr
    assert res.stdout.strip() == 'set()'


def test_class_names_generic_keys_and_conversion(w):
    r = cz.ResolvedReducer(w.engine, 0, 0)
    assert r._GetClassNameOfClassOrInstance(S(b':cInner|0|[int]', w.a, 'Outer|0|')) == 'Outer|0|.Inner|0|[int]'
    assert r._GetClassNameOfClassOrInstance(Inst(w.a, 'C|1|')) == 'C|1|'
    assert r._GetClassNameOfClassOrInstance(S(b':df|0|()', w.a)) is None
    assert r._GetClassNameOfClassOrInstance(S(b':M', w.a)) is None
    inst = Inst(w.a, 'C|0|')
    assert r._ConvertSingleResolvedFromHint(inst) is inst
    assert r._ConvertSingleResolvedFromHint(S(b':cInner|0|', w.a, 'Outer|0|')) == Inst(w.a, 'Outer|0|.Inner|0|')
    singles = [Cls(w.a, 'Box|0|'), Cls(w.a, 'Box|0|[int]'), Inst(w.a, 'Box|0|'), Cls(w.b, 'Box|0|')]
    for s in singles:
        r._AddSingleToReducedSet(s, 'any context')
    assert r._fGenericDict == {(99, w.a, 'Box|0|'): set(singles[:2]), (105, w.a, 'Box|0|'): {singles[2]},
                               (99, w.b, 'Box|0|'): {singles[3]}}


# ---------------------------------------------------------------------------
# Generics, unions, special forms, subscripts

def test_generics_drop_unspecialized_classes(w):
    r = cz.ResolvedReducer(w.engine, 0, 0)
    bare, box_int, box_str = Cls(w.a, 'Box|0|'), Cls(w.a, 'Box|0|[int]'), Cls(w.a, 'Box|0|[str]')
    inst = Inst(w.a, 'Box|0|')
    assert r.ReduceResolved({bare, box_int, inst}, Ctx()) == {box_int, inst}
    assert r._fGenericDict[(99, w.a, 'Box|0|')] == {bare, box_int}
    r.Clear()
    assert r.ReduceResolved({box_int, box_str}, Ctx()) == {box_int, box_str}
    r.Clear()
    other = Cls(w.b, 'Box|0|')
    assert r.ReduceResolved({bare, other}, Ctx()) == {bare, other}
    assert r._ReduceSpecializedList(w.a, 'Box|0|', [(box_int, '[int]'), (box_str, '[str]')], None) == ()


@pytest.mark.parametrize('entry, error, message', [
    ((['k'], set()), TypeError, 'Expected tuple, got list'),
    (((1, 2, 3), [1, 2]), TypeError, 'Expected set, got list'),
    (((1, 2, 3), None), TypeError, "object of type 'NoneType' has no len()"),
    (((1, 2), {1, 2}), ValueError, 'need more than 2 values to unpack'),
    (((1,), {1, 2}), ValueError, 'need more than 1 value to unpack'),
    (((1, 2, 3, 4), {1, 2}), ValueError, r'too many values to unpack \(expected 3\)'),
    (((1, 2, 3), {1, 2}), TypeError, 'Cannot convert int to tervan.namefacts.CSingleResolvedInfo'),
])
def test_generics_refuse_malformed_entries(w, entry, error, message):
    r = cz.ResolvedReducer(w.engine, 0, 0)
    key, value = entry
    if isinstance(key, list):
        r._fGenericDict[1] = value
        message = 'Expected tuple, got int'
    else:
        r._fGenericDict[key] = value
    with pytest.raises(error, match=message):
        r._ReduceGenerics(None)


@pytest.mark.parametrize('first, second, expected', [
    ([{1}], [{1}, {2}], False),
    ([], [], True),
    ([{1}], [{1, 2}], False),
    ([{1, 3}], [{1, 2}], True),
    ([{1, 3}, {4}], [{1, 2}, {4, 5}], False),
])
def test_all_subscripts_subset(w, first, second, expected):
    assert cz.ResolvedReducer(w.engine, 0, 0)._AllSubscriptsSubset(first, second) is expected


def test_union_choices(w):
    r = cz.ResolvedReducer(w.engine, 0, 0)
    # Before the cache made its shared singles the None choice is empty.
    assert w.lc.fNoneSingleResolved is None
    assert r._GetUnionChoices(w.a, 'Box|0|', 'None', None) == set()
    assert w.lc.FetchSingleResolveds()
    assert r._GetUnionChoices(w.a, 'Box|0|', 'None|0|', None) == {w.lc.fNoneSingleResolved}
    assert w.engine.calls == []
    w.engine.answers = {'int': [Cls(w.bi, 'int|0|')]}
    assert r._GetUnionChoices(w.a, 'Outer|0|.Box|0|', 'int', None) == {Cls(w.bi, 'int|0|')}
    assert w.engine.calls[-1][1:4] == (w.a, 'Outer|0|', 'int')
    r._GetUnionChoices(w.a, 'Box|0|', 'int', None)
    assert w.engine.calls[-1][2] == ''
    with pytest.raises(TypeError, match='^Expected unicode, got bytes$'):
        r._GetUnionChoices(w.a, 'Box|0|', b'int', None)


def test_special_form_rules(w):
    ctx = Ctx()
    any_form = S(b':cAny|0|', w.typing)
    assert cz.ResolvedReducer(w.engine, 0, 1)._ReduceSpecialFormSingle(any_form, ctx) == {any_form}
    r = cz.ResolvedReducer(w.engine, 0, 0)
    assert r._ReduceSpecialFormSingle(any_form, ctx) == set()
    for single in (S(b':cUnion|0|', w.typing), S(b':cTuple|0|[int]', w.typing), Inst(w.typing, 'Tuple|0|[int]')):
        assert r._ReduceSpecialFormSingle(single, ctx, True) == {single}
    tv = Inst(w.typing, "TypeVar|0|['T',int,str]")
    w.engine.answers = {'int': [Cls(w.bi, 'int|0|')], 'str': [Cls(w.bi, 'str|0|'), Cls(w.bi, 'int|0|')]}
    assert r._ReduceSpecialFormSingle(tv, ctx, True) == set()
    assert r._ReduceSpecialFormSingle(tv, ctx) == {Cls(w.bi, 'int|0|'), Cls(w.bi, 'str|0|')}
    assert [c[3] for c in w.engine.calls] == ['int', 'str'] and w.engine.calls[0][4] is ctx
    assert r._ReduceSpecialFormSingle(Inst(w.typing, "TypeVar|0|['T']"), ctx) == set()
    w.ts.expand = [Cls(w.bi, 'int|0|')]
    type_form = S(b':cType|0|[int]', w.typing)
    assert r._ReduceSpecialFormSingle(type_form, ctx) == {Cls(w.bi, 'int|0|')}
    assert w.ts.calls[-1] == ('Expand', type_form, ctx)
    r._ReduceSpecialFormSingle(S(b':cDict|0|[str, int]', w.typing, 'Outer|0|'), ctx)
    assert w.ts.calls[-1] == ('GetItem', 'Dict|0|', '[str, int]', w.typing, '', ctx)
    r._ReduceSpecialFormSingle(Inst(w.typing, 'Outer|0|.Dict|2|[str]'), ctx)
    assert w.ts.calls[-1] == ('GetItem', 'Outer|0|.Dict|2|', '[str]', w.typing, 'Outer|0|', ctx)
    w.ts.expand = [[1]]
    with pytest.raises(TypeError):
        r._ReduceSpecialFormSingle(type_form, ctx)


@pytest.mark.parametrize('text', [None, 'int', '[int', '[]', ''])
def test_subscripts_left_unchanged(w, text):
    r = cz.ResolvedReducer(w.engine, 0, 0)
    assert r._ReduceGenericSubscripts(text, 1, w.a, '', None) is text
    assert w.engine.calls == [] and r._fSubscriptReducer is None


def test_subscripts_reduced(w):
    int_c, str_c = Cls(w.bi, 'int|0|'), Cls(w.bi, 'str|0|')
    w.engine.answers = {'X': [S(b':cobject|0|', w.bi), S(b':cAny|0|', w.typing)], 'int': [int_c],
                        'Dict[str, int]': [Cls(w.bi, 'dict|0|[str, int]')], 'str': [str_c]}
    r = cz.ResolvedReducer(w.engine, 0, 0)
    assert r._ReduceGenericSubscripts('[X]', 1, w.a, '', None) is None
    assert r._fSubscriptReducer is None
    ctx = Ctx()
    out = r._ReduceGenericSubscripts('[int, Dict[str, int]]', 1, w.a, 'S|0|', ctx)
    assert out == b'[int|0|,dict|0|[str, int]]'
    assert [c[3] for c in w.engine.calls if c[0] == 'Hint'][-2:] == ['int', 'Dict[str, int]']
    assert w.engine.calls[-3][2] == 'S|0|'
    sub = r._fSubscriptReducer
    assert sub is not None
    w.engine.calls[:] = []
    assert r._ReduceGenericSubscripts('[X, int]', 0, w.a, '', ctx) == b'[?,int|0|]'
    assert [c[0] for c in w.engine.calls] == ['Resolve', 'Resolve', 'Text', 'Text']
    assert w.engine.calls[-2] == ('Text', frozenset())
    assert r._ReduceGenericSubscripts('[ str ]', 1, w.a, '', ctx) == b'[str|0|]'
    assert r._fSubscriptReducer is sub and sub._fReducedSet == {w.lc.fStrSingleResolved}
    with pytest.raises(TypeError, match='^Expected unicode, got bytes$'):
        r._ReduceGenericSubscripts('[int]', 1, w.a, b'', ctx)
    w.engine.answers['L'] = [[1]]
    w.engine.answers['int'] = ()
    with pytest.raises(TypeError):
        r._ReduceGenericSubscripts('[L]', 1, w.a, '', ctx)


def test_subscript_result_type_checked(w):
    class ListEngine(Engine):
        def _ResolveTypeHintTerm(self, term, ctx=None):
            return [Cls(w.bi, 'int|0|')]

    e = ListEngine(w.mgr)
    e.calls = []
    r = cz.ResolvedReducer(e, 0, 0)
    with pytest.raises(TypeError, match='^Expected set, got list$'):
        r._ReduceGenericSubscripts('[int]', 1, w.a, '', None)


def test_field_failures_name_the_attribute(w):
    r = cz.ResolvedReducer(w.engine, 0, 0)
    w.engine._fTypingGenericSupport = None
    r2 = cz.ResolvedReducer(w.engine, 0, 0)
    with pytest.raises(AttributeError, match="no attribute 'IsSpecialForm'"):
        r2.ReduceResolved({Inst(w.a, 'C|0|')}, Ctx())
    with pytest.raises(AttributeError, match="no attribute 'IsSingleResolvedAny'"):
        r2._ReduceSpecialFormSingle(Inst(w.a, 'C|0|'), None)
    with pytest.raises(AttributeError, match="no attribute 'items'"):
        cz.CResolvedReducerImpl.__new__(cz.CResolvedReducerImpl)._ReduceGenerics(None)
    with pytest.raises(AttributeError, match="no attribute 'fNoneSingleResolved'"):
        cz.CResolvedReducerImpl.__new__(cz.CResolvedReducerImpl)._GetUnionChoices(w.a, 'B|0|', 'None', None)
    with pytest.raises(TypeError, match='^Cannot convert str to tervan.deduceframe.CInferContext$'):
        r._GetUnionChoices(w.a, 'B|0|', 'int', 'ctx')


def test_set_changing_while_walked(w):
    r = cz.ResolvedReducer(w.engine, 0, 0)
    resolved = {Inst(w.a, 'C|0|'), Inst(w.a, 'D|0|')}

    class Growing(Typing):
        def IsSpecialForm(self, term):
            resolved.add(Inst(w.a, 'E%d|0|' % len(resolved)))
            return False

    w.engine._fTypingGenericSupport = Growing(w.engine, w.lc)
    r = cz.ResolvedReducer(w.engine, 0, 0)
    with pytest.raises(RuntimeError, match='changed size during iteration'):
        r._AddToReducedSet(resolved, None)


def test_reentrant_init_during_a_reduction(w):
    """The engine re-initialises the reducer while it reduces a hint: the
    reduction finishes on the containers it started with, without crashing."""
    holder = {}

    class Reiniting(Engine):
        def Resolve(self, term, ctx=None):
            holder['r']._Init(self)
            gc.collect()
            return {Cls(w.a, 'C|0|')}

    e = Reiniting(w.mgr)
    e.calls = []
    e._fTypingGenericSupport = w.ts
    r = holder['r'] = cz.ResolvedReducer(e, 0, 0)
    out = r.ReduceResolved({S(b':yC', w.a), Cls(w.a, 'Box|0|'), Cls(w.a, 'Box|0|[int]')}, Ctx())
    assert isinstance(out, set)


def test_deep_nesting_raises_recursion_error(w):
    class Nesting(Typing):
        def _ResolveGetItemForSpecialForm(self, form_name, subscripts, loc, scope_name, ctx):
            return {S(b':cUnion|0|[X]', w.typing), S(b':cList|0|[Y]', w.typing)}

    w.engine._fTypingGenericSupport = Nesting(w.engine, w.lc)
    w.engine._fTypingGenericSupport.calls = []
    w.engine._fTypingGenericSupport.forms = w.ts.forms
    r = cz.ResolvedReducer(w.engine, 0, 0)
    with pytest.raises(RecursionError):
        r.ReduceResolved({S(b':cUnion|0|[X]', w.typing)}, Ctx())


def test_endless_nesting_with_a_raised_recursion_limit(pyrun):
    # The same endless nesting with the interpreter's limit out of the way
    # stops before the thread's stack runs out, in a small thread stack too.
    out = pyrun(
        "import pathlib, sys, tempfile, threading\n"
        "import test_canonicalize as T\n"
        "w = T.w.__pytest_wrapped__.obj(pathlib.Path(tempfile.mkdtemp()))\n"
        "class Nesting(T.Typing):\n"
        "    def _ResolveGetItemForSpecialForm(self, form_name, subscripts, loc, scope_name, ctx):\n"
        "        return {T.S(b':cUnion|0|[X]', w.typing), T.S(b':cList|0|[Y]', w.typing)}\n"
        "w.engine._fTypingGenericSupport = ts = Nesting(w.engine, w.lc)\n"
        "ts.calls, ts.forms = [], w.ts.forms\n"
        "r = T.cz.ResolvedReducer(w.engine, 0, 0)\n"
        "sys.setrecursionlimit(10 ** 7)\n"
        "def run():\n"
        "    try:\n"
        "        r.ReduceResolved({T.S(b':cUnion|0|[X]', w.typing)}, T.Ctx())\n"
        "    except RecursionError as e:\n"
        "        print(e)\n"
        "run()\n"
        "threading.stack_size(1 << 20)\n"
        "t = threading.Thread(target=run)\n"
        "t.start()\n"
        "t.join()\n")
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.splitlines() == ["maximum recursion depth exceeded while adding a resolved set"] * 2


# ---------------------------------------------------------------------------
# Import order

@pytest.mark.parametrize('first', ['tervan.canonicalize', 'tervan.deduceframe', 'tervan.deducecore',
                                   'tervan.namefacts'])
def test_import_orders(pyrun, first):
    res = pyrun('import %s\nimport sys\nfrom tervan import canonicalize as cz\n'
                'print(sorted(m for m in ("tervan.deduceframe", "tervan.deducecore", "tervan.blockfact",'
                ' "tervan.treeprobe", "operator", "vornbase.remoteclient") if m in sys.modules))\n'
                'print(cz.ResolvedReducer.__name__, cz.CResolvedReducer.__tv_vtable__ is not None)' % first)
    assert res.returncode == 0, res.stderr
    assert res.stdout.split('\n')[:2] == [
        "['operator', 'tervan.blockfact', 'tervan.deducecore', 'tervan.deduceframe', 'tervan.treeprobe', "
        "'vornbase.remoteclient']", 'ResolvedReducer True']


# ---------------------------------------------------------------------------
# End to end with the engine itself

class RecordCache(object):
    """The info cache's lookup over hand-built per-scope records."""

    def __init__(self):
        self.fRecords = {}

    def Add(self, loc, scope, infos, scope_ibytes=b''):
        from tervan import blockfact as bf
        key = bf.BlockFactKey(loc, scope, ':primary', loc, scope)
        rec = bf.CBlockFact(key, scope_ibytes, 2.0, False)
        for name, ibytes in infos.items():
            rec._SetInfoBytes(name, ibytes)
        self.fRecords[(loc, scope)] = rec

    def GetBlockFact(self, loc, scope_name, merge_secondary=True, needs_scan_set=None):
        rec = self.fRecords.get((loc, scope_name))
        if rec is None and needs_scan_set is not None:
            needs_scan_set.add((loc, scope_name))
        return rec


def test_engine_reduces_through_the_reducer(w):
    cache = w.mgr.fInfoCache = RecordCache()
    cache.Add(w.a, '', {'C': b':cC|0|', 'x': b':yC', 'L': b':clist|0|'})
    cache.Add(w.a, 'C|0|', {}, scope_ibytes=b':cC|0|')
    cache.Add(w.bi, '', {'list': b':clist|0|'})
    engine = dc.CDeduceCore(w.mgr)
    resolved = engine.Resolve(nf.FullyScopedName(w.a, '', 'x'))
    assert engine.ReduceResolved(resolved) == {Inst(w.a, 'C|0|')}
    # The hint single itself reduces through the engine's own resolution;
    # keep_hints reaches the reducer and keeps the hint.
    hint = S(b':yC', w.a)
    assert engine.ReduceResolved({hint}) == {Inst(w.a, 'C|0|')}
    assert engine.ReduceResolved({hint}, False, True) == {hint}
    # A list class from the second builtins file comes back in the first.
    assert engine.ReduceResolved({S(b':clist|0|', w.bi2)}) == {S(b':clist|0|', w.bi)}
