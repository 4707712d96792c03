"""tervan.deducequirks: the dispatcher, the handler base and the handlers,
over the engine of tests/test_deducecore.py's small world (two files and a
builtins module), with a typing module added where a case needs one."""

import os
import pickle
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import test_deducecore as dcw  # noqa: E402

from tervan import deducequirks as dq  # noqa: E402
from tervan import namefacts as nf  # noqa: E402
from screenkit import widgetglue  # noqa: E402

kHandlerOrder = ['_CEnumSupport', '_CNamedTupleSupport', '_CSpecializedTupleSupport', '_CTypeVarSupport']


@pytest.fixture
def world(tmp_path):
    w = dcw._MakeWorld(tmp_path)
    typing_py, typing_pyi = tmp_path / 'typing.py', tmp_path / 'typing.pyi'
    typing_py.write_text('AnyStr = TypeVar("AnyStr", bytes, str)\n')
    typing_pyi.write_text('')
    w.typing, w.typing_pyi = dcw._Loc(typing_py), dcw._Loc(typing_pyi)
    w.factory.SetModule('typing', [w.typing, w.typing_pyi])
    w.sup = w.engine._fSpecialCasedTypesSupport
    w.handlers = {type(h).__name__: h for h in w.sup._fSingleSpecialCasedList}

    def Ctx(loc=None, scope=''):
        ctx = w.engine.NewContext()
        ctx.fWholeExpr = nf.FullyScopedName(loc or w.a, scope, 'x')
        return ctx

    w.Ctx = Ctx
    yield w
    w.mgr.fInfoCache.destroy()
    w.mgr.fFactBase.destroy()
    widgetglue.clear()


@pytest.fixture
def dq_slots():
    """The dispatcher's slots have no Python names: a native importer calls
    them through the class's table."""
    import _dqimporter
    return _dqimporter


# ---------------------------------------------------------------------------
# Set-up, fields, finality

def test_support_builds_four_handlers_in_order(world):
    sup, e = world.sup, world.engine
    assert [type(h).__name__ for h in sup._fSingleSpecialCasedList] == kHandlerOrder
    assert sup._fEngine is e and sup._fTypingSupport is e._fTypingGenericSupport
    for h in sup._fSingleSpecialCasedList:
        assert (h._fEngine, h._fTypingSupport, h._fLocCache) == (e, e._fTypingGenericSupport, e._fLocCache)
    assert dq.CSpecialCasedTypesSupport.__doc__ == (
        ' Support methods for special cased types: named tuples, enums, ... ')
    assert dq._CEnumSupport.__doc__ == ' Enum support methods '
    assert dq._CSpecializedTupleSupport.__doc__ == ' tuple[ ] support methods '
    assert dq.CNamedTupleDefn.__doc__ == ' Class to hold info about a NamedTuple.  Meant to be a fairly\n  plain data class '


def test_constructor_argument_errors(world):
    e = world.engine
    with pytest.raises(TypeError):
        dq.CSpecialCasedTypesSupport(e)
    with pytest.raises(TypeError):
        dq.CSpecialCasedTypesSupport(object(), None)
    with pytest.raises(TypeError):
        dq._CEnumSupport(e, 5)
    with pytest.raises(AttributeError):
        dq._CSingleSpecialCasedSupport(None, None)
    with pytest.raises(AttributeError):
        dq.CSpecialCasedTypesSupport(None, None)


@pytest.mark.parametrize('cls', ['CSpecialCasedTypesSupport', '_CEnumSupport', '_CNamedTupleSupport',
                                 '_CSpecializedTupleSupport', '_CTypeVarSupport', 'CNamedTupleDefn'])
def test_final_classes(cls):
    with pytest.raises(TypeError):
        type('Sub', (getattr(dq, cls),), {})


def test_handlers_and_support_pickle(world):
    h = world.handlers['_CTypeVarSupport']
    restore, (cls, state) = h.__reduce__()
    assert cls is dq._CTypeVarSupport and state == (h._fEngine, h._fTypingSupport, h._fLocCache)
    back = restore(cls, (None, None, None))
    assert type(back) is cls and back._fLocCache is None
    restore, (cls, state) = world.sup.__reduce__()
    assert cls is dq.CSpecialCasedTypesSupport and state[2] is world.sup._fSingleSpecialCasedList
    d = pickle.loads(pickle.dumps(dq.CNamedTupleDefn('L', 'P', ['x'], None)))
    assert (d.loc, d.cls_name, d.field_name_list, d.field_hint_list) == ('L', 'P', ['x'], None)


def test_named_tuple_defn_record():
    d = dq.CNamedTupleDefn(loc=1, cls_name=None, field_name_list=None, field_hint_list=[])
    assert (d.loc, d.cls_name, d.field_name_list, d.field_hint_list) == (1, None, None, [])
    with pytest.raises(TypeError, match='Expected unicode, got bytes'):
        dq.CNamedTupleDefn(1, b'P', None, None)
    with pytest.raises(TypeError, match='Expected list, got tuple'):
        dq.CNamedTupleDefn(1, 'P', (), None)
    with pytest.raises(TypeError, match=r'__init__\(\) takes exactly 4 positional arguments \(3 given\)'):
        dq.CNamedTupleDefn(1, 'P', None)
    with pytest.raises(AttributeError):
        d.loc = 2


# ---------------------------------------------------------------------------
# Handler base and its Python forms

def test_base_handler_answers_nothing(world):
    h = dq._CSingleSpecialCasedSupport(world.engine, None)
    s = {nf.CreateSingleResolvedForClass(world.a, 'C|0|')}
    for op in ('ResolveGetAttr', 'ResolveGetItem', 'ResolveCall'):
        assert getattr(h, op)(s, '.x', None) is None
    assert h.AddCompletions(s, None, None) is None and len(s) == 1
    with pytest.raises(TypeError, match=r'ResolveCall\(\) takes exactly 3 positional arguments \(2 given\)'):
        h.ResolveCall(s, '()')
    with pytest.raises(TypeError, match='Expected set, got frozenset'):
        h.ResolveGetAttr(frozenset(), '.x', None)
    with pytest.raises(TypeError, match='Expected unicode, got bytes'):
        h.ResolveGetAttr(set(), b'.x', None)
    with pytest.raises(TypeError, match='Cannot convert int to tervan.deduceframe.CInferContext'):
        h.ResolveGetItem(set(), '[0]', 3)
    assert dq._CSingleSpecialCasedSupport.ResolveGetAttr.__doc__ == (
        " Resolve .attr -- called from _CSpecialCasedTypesSupport's ResolveGetAttr ")


# ---------------------------------------------------------------------------
# Dispatcher (reached through its native table by the test importer)

class _Answer(dq._CSingleSpecialCasedSupport):
    """A handler scripted from Python: answers `fAnswer` and takes `fTake`."""

    def ResolveGetItem(self, left_resolved, trailer, ctx):
        self.fSeen.append(set(left_resolved))
        left_resolved -= self.fTake
        return self.fAnswer

    ResolveGetAttr = ResolveCall = ResolveGetItem

    def AddCompletions(self, resolved, builder, ctx):
        self.fSeen.append(('completions', builder))
        return 'ignored'


def _Scripted(world, *answers):
    sup = dq.CSpecialCasedTypesSupport(world.engine, None)
    hs = []
    for answer, take in answers:
        h = _Answer(world.engine, None)
        h.fAnswer, h.fTake, h.fSeen = answer, take, []
        hs.append(h)
    sup._fSingleSpecialCasedList[:] = hs
    return sup, hs


def test_dispatcher_unions_answers_in_a_new_set(world, dq_slots):
    a, b, c = (nf.CreateSingleResolvedForClass(world.a, n) for n in ('A|0|', 'B|0|', 'C|0|'))
    one, two = {a, b}, {b, c}
    sup, hs = _Scripted(world, (one, {a}), (two, set()), (None, set()))
    left = {a, b}
    for op in ('ResolveGetItem', 'ResolveGetAttr', 'ResolveCall'):
        left = {a, b}
        r = dq_slots.Dispatch(sup, op, left, '[0]', None)
        assert r == {a, b, c} and r is not one and r is not two
        assert left == {b}
    assert hs[1].fSeen[-1] == {b}  # the first handler's member is gone
    sup, hs = _Scripted(world, (None, set()), (set(), set()))
    assert dq_slots.Dispatch(sup, 'ResolveCall', {a}, '()', None) == set()
    sup, hs = _Scripted(world, (None, set()), (None, set()))
    assert dq_slots.Dispatch(sup, 'ResolveCall', {a}, '()', None) is None
    assert dq_slots.Dispatch(sup, 'AddCompletions', {a}, 'builder', None) is None
    assert hs[0].fSeen[-1] == ('completions', 'builder')


def test_dispatcher_argument_and_list_errors(world, dq_slots):
    sup, hs = _Scripted(world, (None, set()))
    with pytest.raises(TypeError, match='Expected unicode, got bytes'):
        dq_slots.Dispatch(sup, 'ResolveGetAttr', set(), b'.x', None)
    with pytest.raises(TypeError, match='Expected set, got frozenset'):
        dq_slots.Dispatch(sup, 'ResolveGetAttr', frozenset(), '.x', None)
    assert hs[0].fSeen == []
    sup._fSingleSpecialCasedList.append(5)
    with pytest.raises(TypeError, match='Cannot convert int to tervan.deducequirks._CSingleSpecialCasedSupport'):
        dq_slots.Dispatch(sup, 'ResolveGetAttr', set(), '.x', None)
    sup._fSingleSpecialCasedList[:] = []
    assert dq_slots.Dispatch(sup, 'ResolveGetAttr', b'any', 5, None) is None
    bad = _Answer(world.engine, None)
    bad.fAnswer, bad.fTake, bad.fSeen = [1], set(), []
    sup._fSingleSpecialCasedList[:] = [bad]
    with pytest.raises(TypeError, match='Expected set, got list'):
        dq_slots.Dispatch(sup, 'ResolveGetAttr', set(), '.x', None)


def test_destroy_destroys_each_handler_once(world):
    sup = dq.CSpecialCasedTypesSupport(world.engine, None)
    hs = list(sup._fSingleSpecialCasedList)
    sup.destroy()
    assert sup._fSingleSpecialCasedList == hs and all(h.destroyed() for h in hs)
