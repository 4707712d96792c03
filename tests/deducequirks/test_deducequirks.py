"""tervan.deducequirks: the dispatcher, the handler base and the handlers,
over the engine of tests/deducecore/test_deducecore.py's small world (two files and a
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
from tervan import suggestmaker as sm  # noqa: E402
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
    builder = sm.CSuggestMaker(world.engine)
    assert dq_slots.Dispatch(sup, 'AddCompletions', {a}, builder, None) is None
    assert hs[0].fSeen[-1] == ('completions', builder)
    with pytest.raises(TypeError):
        dq_slots.Dispatch(sup, 'AddCompletions', {a}, 'builder', None)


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


# ---------------------------------------------------------------------------
# Type variables

@pytest.mark.parametrize('trailer, name', [
    ("('T')", "TypeVar|0|['T',]"),
    ("('T', str, bytes)", "TypeVar|0|['T',bytes,str]"),
    ("('T', int, bound=int, covariant=True)", "TypeVar|0|['T',int]"),
    ("(T, int)", "TypeVar|0|['',int]"),
    ('("it\'s")', "TypeVar|0|['',]"),
    ("()", "TypeVar|0|['',]"),
])
def test_type_variable_calls(world, trailer, name):
    h = world.handlers['_CTypeVarSupport']
    tv = nf.CreateSingleResolvedForClass(world.typing, 'TypeVar|0|')
    other = nf.CreateSingleResolvedForClass(world.a, 'C|0|')
    left = {tv, other}
    r = h.ResolveCall(left, trailer, world.Ctx())
    assert r == {nf.CreateSingleResolvedForInstance(world.typing, name)} and left == {other}


def test_type_variable_any_str_and_foreign_classes(world):
    h = world.handlers['_CTypeVarSupport']
    tv = nf.CreateSingleResolvedForClass(world.typing, 'TypeVar|0|')
    trailer = "('AnyStr', bytes, str)"
    built = nf.CreateSingleResolvedForInstance(world.typing, "TypeVar|0|['AnyStr',bytes,str]")
    assert h.ResolveCall({tv}, trailer, world.Ctx(world.a)) == {built}
    # In the typing module itself: the cache's own element, once it has one.
    lc = world.engine._fLocCache
    assert lc.fAnyStrSingleResolved is None
    assert h.ResolveCall({tv}, trailer, world.Ctx(world.typing)) == {built}
    lc.FetchSingleResolveds()
    assert next(iter(h.ResolveCall({tv}, trailer, world.Ctx(world.typing)))) is lc.fAnyStrSingleResolved
    # No context: no AnyStr test.
    assert h.ResolveCall({tv}, trailer, None) == {built}
    user = {nf.CreateSingleResolvedForClass(world.a, 'TypeVar|0|')}
    assert h.ResolveCall(user, "('T')", None) is None and len(user) == 1
    assert h.ResolveCall(set(), "('T')", None) is None


# ---------------------------------------------------------------------------
# Specialised tuples

class _Finder(object):
    """A value finder scripted by expression text."""

    def __init__(self, values):
        self.fValues = values

    def FindValues(self, fully_scoped, ctx):
        return list(self.fValues.get(fully_scoped.name, []))


@pytest.fixture
def tup(world):
    world.engine.fValueFinder = _Finder({'0': [0], '1': [1], '-1': [-1], '2': [2], '-3': [-3], '5': [5],
                                         'True': [True], 'i': [0, 1], 'f': [1.5, 'x'], 'n': [],
                                         'j': [0, 1], 'k': [0, 1, 2]})
    t = nf.CreateSingleResolvedForInstance(world.builtins, 'tuple|0|[int|0|, str|0|]')
    e, ctx = world.engine, world.Ctx()

    def Elem(text):
        return e._ResolveTypeHintSingle(nf.SingleResolvedInfo(b':y' + text, world.builtins, t.GetClassNameOfInstance(),
                                                              None), ctx)

    def Inst(cls):
        return nf.CreateSingleResolvedForInstance(world.builtins, cls)

    world.t, world.Elem, world.Inst, world.th = t, Elem, Inst, world.handlers['_CSpecializedTupleSupport']
    return world


@pytest.mark.parametrize('sub, expected', [
    ('[0]', ['int']), ('[-1]', ['str']), ('[2]', []), ('[-3]', []), ('[i]', ['int', 'str']),
    ('[f]', ['int', 'str']), ('[n]', ['int', 'str']), ('[True]', ['str']),
    ('[:]', 'self'), ('[0:2]', 'self'), ('[1:]', 'tuple|0|[str|0|]'), ('[-1:]', 'tuple|0|[str|0|]'),
    ('[:1]', 'tuple|0|[int|0|]'), ('[5:]', None), ('[1:0]', None), ('[::2]', None), ('[0:2:1]', None),
])
def test_specialized_tuple_indexing(tup, sub, expected):
    left = {tup.t}
    r = tup.th.ResolveGetItem(left, sub, tup.Ctx())
    assert left == set()
    if isinstance(expected, list):
        want = set()
        for name in expected:
            want |= tup.Elem(name.encode() + b'|0|')
    elif expected == 'self':
        want = {tup.t}
    elif expected is None:
        want = set()
    else:
        want = {tup.Inst(expected)}
    assert r == want


def test_specialized_tuple_slices_and_sets(tup):
    three = tup.Inst('tuple|0|[int|0|, str|0|, float|0|]')
    assert tup.th.ResolveGetItem({three}, '[0:2]', tup.Ctx()) == {tup.Inst('tuple|0|[int|0|,str|0|]')}
    # Two by two start/end values: up to four answers; three by two: none.
    assert tup.th.ResolveGetItem({three}, '[j:k]', tup.Ctx()) == set()
    assert tup.th.ResolveGetItem({three}, '[i:j]', tup.Ctx()) == {
        tup.Inst('tuple|0|[int|0|]')}
    other = nf.CreateSingleResolvedForClass(tup.a, 'C|0|')
    left = {tup.t, other}
    assert tup.th.ResolveGetItem(left, '[1, 2]', tup.Ctx()) is None and left == {other}
    left = {other}
    assert tup.th.ResolveGetItem(left, '[0]', tup.Ctx()) is None and left == {other}
    assert tup.th._NormalizeIndexVal(-1, 2, False) == 1 and tup.th._NormalizeIndexVal(2, 2, False) is None
    assert tup.th._NormalizeIndexVal(-5, 2, True) == 0 and tup.th._NormalizeIndexVal(9, 2, True) == 2
    assert tup.th._FindIntVals('f', tup.Ctx()) == [] and tup.th._FindIntVals('True', tup.Ctx()) == [True]


@pytest.mark.parametrize('sub, expected', [
    ('[0]', 'int'), ('[1]', 'int'), ('[5]', 'int'), ('[-3]', 'int'), ('[n]', 'int'),
    ('[1:]', 'self'), ('[:1]', 'self'), ('[5:]', 'self'), ('[::2]', None),
])
def test_a_tuple_of_any_length_has_its_one_type_everywhere(tup, sub, expected):
    # tuple[int, ...]: the Ellipsis is no second element.
    many = tup.Inst('tuple|0|[int|0|, ...]')
    r = tup.th.ResolveGetItem({many}, sub, tup.Ctx())
    assert r == ({many} if expected == 'self' else tup.Elem(b'int|0|') if expected else set())


def test_dispatcher_with_a_tuple_and_another_symbol(tup, dq_slots):
    other = nf.CreateSingleResolvedForClass(tup.a, 'C|0|')
    left = {tup.t, other}
    assert dq_slots.Dispatch(tup.sup, 'ResolveGetItem', left, '[0]', tup.Ctx()) == tup.Elem(b'int|0|')
    assert left == {other}


# ---------------------------------------------------------------------------
# Enums

@pytest.fixture
def enums(world, tmp_path):
    enum_path, e_path = tmp_path / 'enum.py', tmp_path / 'e.py'
    enum_path.write_text('class Enum: ...\nclass IntEnum(Enum): ...\n')
    e_path.write_text('from enum import Enum\n')
    en, e = dcw._Loc(enum_path), dcw._Loc(e_path)
    world.factory.SetModule('enum', [en])
    world.factory.SetImportName(en, 'enum')
    world.factory.SetModule('e', [e])
    fake_path = tmp_path / 'fakeenum.py'
    fake_path.write_text('class Enum: ...\n')
    fake = dcw._Loc(fake_path)
    world.factory.SetModule('fakeenum', [fake])
    add = world.cache.Add
    add(en, '', {'Enum': b':cEnum|0|', 'IntEnum': b':cIntEnum|0|(Enum)'})
    add(en, 'Enum|0|', {}, scope_ibytes=b':cEnum|0|')
    add(en, 'IntEnum|0|', {}, scope_ibytes=b':cIntEnum|0|(Enum)')
    add(fake, '', {'Enum': b':cEnum|0|'})
    add(fake, 'Enum|0|', {}, scope_ibytes=b':cEnum|0|')
    add(e, '', {'Enum': b':fenum Enum', 'IntEnum': b':fenum IntEnum', 'fakeenum': b':pfakeenum',
                'Color': b':cColor|0|(Enum)', 'Base': b':cBase|0|(IntEnum)', 'Derived': b':cDerived|0|(Base)',
                'Other': b':cOther|0|(Base)', 'Fake': b':cFake|0|(fakeenum.Enum)'})
    add(e, 'Color|0|', {'RED': b':n;1', 'GREEN': b':n;2', 'describe': b':mColor|0|.describe|0|(self)',
                        'os': b':pos', '__doc__': b':n;"x"'}, scope_ibytes=b':cColor|0|(Enum)')
    add(e, 'Base|0|', {'RED': b':n;1'}, scope_ibytes=b':cBase|0|(IntEnum)')
    add(e, 'Derived|0|', {}, scope_ibytes=b':cDerived|0|(Base)')
    add(e, 'Other|0|', {'RED': b':n;3'}, scope_ibytes=b':cOther|0|(Base)')
    add(e, 'Fake|0|', {'RED': b':n;1'}, scope_ibytes=b':cFake|0|(fakeenum.Enum)')
    world.e, world.en = e, en
    world.eh = world.handlers['_CEnumSupport']
    world.Cls = lambda name: nf.CreateSingleResolvedForClass(e, name + '|0|')
    world.Inst = lambda loc, name: nf.CreateSingleResolvedForInstance(loc, name + '|0|')
    return world


def test_enum_members_are_instances(enums):
    eh, ctx, color = enums.eh, enums.Ctx(), enums.Cls('Color')
    ts = enums.engine._fTypingGenericSupport
    assert eh._IsEnumSubClass(ts.GetClassDetails(color, ctx)) is True
    assert eh._IsEnumSubClass(ts.GetClassDetails(enums.Cls('Base'), ctx)) is True  # IntEnum|0| base
    assert eh._GetClsDetailsIfEnumSubClass(enums.Cls('Fake'), ctx) is None
    for member in ('.RED', 'GREEN'):
        left = {color}
        assert eh.ResolveGetAttr(left, member, ctx) == {enums.Inst(enums.e, 'Color')} and left == set()
    for name in ('.describe', '.os', '.missing'):
        left = {color}
        assert eh.ResolveGetAttr(left, name, ctx) is None and left == {color}
    # A member set only in a base enum class: an instance of that base.
    left = {enums.Cls('Derived')}
    assert eh.ResolveGetAttr(left, '.RED', ctx) == {enums.Inst(enums.e, 'Base')}
    # Two enum classes with the member both answer and leave the set.
    left = {color, enums.Cls('Other')}
    assert eh.ResolveGetAttr(left, '.RED', ctx) == {enums.Inst(enums.e, 'Color'), enums.Inst(enums.e, 'Other')}
    assert left == set()
    # Not enum classes: an instance, Enum itself, a class of another module named Enum.
    for single in (enums.Inst(enums.e, 'Color'), nf.CreateSingleResolvedForClass(enums.en, 'Enum|0|'),
                   enums.Cls('Fake')):
        left = {single}
        assert eh.ResolveGetAttr(left, '.RED', ctx) is None and left == {single}


@pytest.mark.parametrize('version', [(2, 7, 18), None])
def test_enum_needs_python_3(enums, version):
    enums.factory.SetVersion(version)
    assert enums.engine._fLocCache.GetPythonMajorVersion() in (2, 0)
    left = {enums.Cls('Color')}
    assert enums.eh.ResolveGetAttr(left, '.RED', enums.Ctx()) is None and len(left) == 1


def test_enum_completions(enums):
    b = sm.CSuggestMaker(enums.engine, resolved_dict={})
    color = enums.Cls('Color')
    resolved = {color}
    assert enums.eh.AddCompletions(resolved, b, enums.Ctx()) is None
    assert resolved == set()
    d = b._fCompletionsDict
    assert d['RED'] == ('instance',) and d['GREEN'] == ('instance',)
    assert d.get('describe') != ('instance',) and d['__doc__'] != ('instance',)
    inst = {enums.Inst(enums.e, 'Color')}
    # The builder's resolved dict is keyed by the str name.
    assert b._fResolvedDict['RED'] == inst and b._fResolvedDict['GREEN'] == inst
    assert not any(isinstance(k, nf.CFullyScopedName) for k in b._fResolvedDict)
    b = sm.CSuggestMaker(enums.engine)
    enums.eh.AddCompletions({color}, b, enums.Ctx())
    assert b._fCompletionsDict['RED'] == ('instance',)


# ---------------------------------------------------------------------------
# Named tuples

@pytest.fixture
def nt(world):
    world.nh = world.handlers['_CNamedTupleSupport']
    world.ts = world.engine._fTypingGenericSupport
    world.NT = nf.CreateSingleResolvedForClass(world.typing_pyi, 'NamedTuple|0|')
    return world


def _Defn(d):
    return None if d is None else (d.loc, d.cls_name, d.field_name_list, d.field_hint_list)


def test_is_typing_named_tuple(nt):
    h, spec = nt.nh, nf.CreateSingleResolvedForClass(nt.typing_pyi, "NamedTuple|0|[('P'),[]]")
    cases = [(nt.NT, (True, True), True), (nt.NT, (False, True), False), (spec, (True, False), False),
             (spec, (False, True), True), (nf.CreateSingleResolvedForClass(nt.a, 'NamedTuple|0|'), (True, True), False),
             (nf.CreateSingleResolvedForInstance(nt.typing_pyi, 'NamedTuple|0|'), (True, True), False)]
    for single, flags, expected in cases:
        assert h._IsTypingNamedTuple(single, *flags) is expected
    assert h._IsTypingNamedTupleInstance(nf.CreateSingleResolvedForInstance(nt.typing_pyi, 'NamedTuple|0|'))
    assert not h._IsTypingNamedTupleInstance(nf.CreateSingleResolvedForInstance(nt.a, 'NamedTuple|0|'))
    assert not h._IsTypingNamedTupleInstance(nt.NT)


@pytest.mark.parametrize('trailer, scope, expected', [
    ("('Point', [('x', int), ('y', str)])", '', ('Point', ['x', 'y'], ['int', 'str'])),
    ("('Point', [('x', int), ('y', str)])", 'Outer', ('Outer.Point', ['x', 'y'], ['int', 'str'])),
    ("('Point', x=int, y=str)", '', ('Point', ['x', 'y'], ['int', 'str'])),
    ("('Point', ['x', 'y'])", '', ('Point', ['x', 'y'], [None, None])),
    ("('Point')", '', None),
    ("('Point', fields)", '', None),
    ("('Point', [])", '', ('Point', [], [])),
    ("('Point', [('x', int)], ('y', str))", '', ('Point', ['x'], ['int'])),
    ("('Point', fields=[('x', int)])", '', ('Point', ['fields'], ["[('x', int)]"])),
    ("('Point', [('x', int)]]", '', ('Point', ['x'], ['int'])),
    ("('Point', [('x', Dict[str, int]), ('y',)])", '', ('Point', ['x', 'y'], ['Dict[str, int]', None])),
    ("'Point', []", '', None),
    ("('Point', )", '', None),
    ("(Point, [('x', int)])", '', None),
])
def test_typing_named_tuple_trailers(nt, trailer, scope, expected):
    d = nt.nh._GetDefnFromTypingNamedTupleTrailer(trailer, nt.a, scope)
    assert _Defn(d) == (None if expected is None else (nt.a,) + expected)


def test_add_field_from_hint_arg(nt):
    names, hints = [], []
    for arg in ("('x',)", "('y', Dict[str, int])", '(z, int)', "'w'", '', '()'):
        nt.nh._AddFieldFromHintArg(arg, names, hints)
    assert (names, hints) == (['x', 'y', None, 'w'], [None, 'Dict[str, int]', 'int', None])


def test_specialized_class_names_read_back(nt):
    ctx = nt.Ctx()
    # A hint is qualified where the definition writes it, not in typing.
    hint = nt.ts._HintTextForLocation('int', nt.a, '', ctx)
    assert hint != nt.ts._HintTextForLocation('int', nt.typing, '', ctx)
    prefix = nf.PrefixWithLocationAndScope(b"'Point'", nt.a, '').decode()
    d = dq.CNamedTupleDefn(nt.a, 'Point', ['x', 'y', 'z'], ['int', None])
    name = nt.nh._GetSpecializedClassName(d, ctx)
    assert name == "NamedTuple|0|[(%s),[('x',%s),('y',),('z',)]]" % (prefix, hint)
    assert prefix.startswith(':u') and prefix.endswith(" :s 'Point'")
    assert nt.nh._GetSpecializedClassName(dq.CNamedTupleDefn(nt.a, 'Point', [], []), ctx).endswith(",[]]")
    for cls_name in ('Point', 'Outer.Point'):
        d = dq.CNamedTupleDefn(nt.a, cls_name, ['x', 'y'], ['int', None])
        name = nt.nh._GetSpecializedClassName(d, ctx)
        for single in (nf.CreateSingleResolvedForClass(nt.typing_pyi, name),
                       nf.CreateSingleResolvedForInstance(nt.typing_pyi, name)):
            back = nt.nh._GetDefnFromSpecializedClsSingle(single)
            assert (back.loc, back.cls_name, back.field_name_list) == (nt.a, cls_name, ['x', 'y'])
            written = nt.ts._HintTextForLocation('int', nt.a, nf.ParentScopeName(cls_name) or '', ctx)
            assert back.field_hint_list == [written, None]
    assert nt.nh._GetDefnFromSpecializedClsSingle(nt.NT) is None


def test_plain_named_tuple_calls_make_classes(nt):
    h, ctx = nt.nh, nt.Ctx()
    trailer = "('Point', [('x', int), ('y', str)])"
    other = nf.CreateSingleResolvedForClass(nt.a, 'C|0|')
    left = {nt.NT, nf.CreateSingleResolvedForClass(nt.typing, 'NamedTuple|0|'), other}
    r = h.ResolveCall(left, trailer, ctx)
    assert left == {other} and len(r) == 1
    cls = next(iter(r))
    assert cls.loc == nt.typing_pyi and cls.kind == nf.kClassKind
    name = cls.GetDefinedScopeName()
    assert name == h._GetSpecializedClassName(h._GetDefnFromTypingNamedTupleTrailer(trailer, nt.a, ''), ctx)
    assert h.ResolveCall({cls}, '(1, "a")', ctx) == {nf.CreateSingleResolvedForInstance(nt.typing_pyi, name)}
    # No definition, or no context: nothing, but the element is taken.
    for trailer, c in (("('Point')", ctx), ("('Point', [])", None)):
        left = {nt.NT}
        assert h.ResolveCall(left, trailer, c) is None and left == set()


def test_named_tuple_fields(nt):
    h, ctx = nt.nh, nt.Ctx()
    d = dq.CNamedTupleDefn(nt.a, 'Point', ['x', 'y'], ['int', None])
    name = h._GetSpecializedClassName(d, ctx)
    inst = nf.CreateSingleResolvedForInstance(nt.typing_pyi, name)
    back = h._GetDefnFromSpecializedClsSingle(inst)
    hinted = {nf.SingleResolvedInfo(b':Y' + back.field_hint_list[0].encode(), nt.a, 'Point', None)}
    for trailer in ('.x', '[0]', '[ 0 ]'):
        left = {inst}
        assert h.ResolveGetAttr(left, trailer, ctx) == hinted and left == set()
    assert h.ResolveGetItem({inst}, '[0]', ctx) == hinted
    for trailer in ('[-1]', '[0:2]', "['x']", '[2]', '.nope', '()'):
        left = {inst}
        assert h.ResolveGetAttr(left, trailer, ctx) is None and left == set()
    # A field without a hint (or with the text None): the engine's answer for the argument.
    arg = nf.FullyScopedName(nt.a, 'Point', nf.BuildArgInfo(1, 'Point').decode())
    assert h.ResolveGetAttr({inst}, '.y', ctx) == nt.engine.Resolve(arg, ctx)
    d2 = dq.CNamedTupleDefn(nt.a, 'Point', ['x'], ['None'])
    assert h._ResolveField(d2, '.x', ctx) == nt.engine.Resolve(
        nf.FullyScopedName(nt.a, 'Point', nf.BuildArgInfo(0, 'Point').decode()), ctx)


@pytest.fixture
def sub(nt):
    add = nt.cache.Add
    add(nt.typing, '', {'NamedTuple': b':cNamedTuple|0|'})
    add(nt.typing, 'NamedTuple|0|', {}, scope_ibytes=b':cNamedTuple|0|')
    add(nt.a, '', {'NamedTuple': b':ftyping NamedTuple', 'P': b':cP|0|(NamedTuple)'})
    add(nt.a, 'P|0|', {'y': b':H2;:ystr', 'x': b':yint;:H1', 'z': b':n;1', 'w': b':H3', 'm': b':mP|0|.m|0|(self)'},
        scope_ibytes=b':cP|0|(NamedTuple)')
    return nt


def test_named_tuple_subclasses(sub):
    h, ctx = sub.nh, sub.Ctx()
    cls = nf.CreateSingleResolvedForClass(sub.a, 'P|0|')
    inst = nf.CreateSingleResolvedForInstance(sub.a, 'P|0|')
    for single in (cls, inst):
        assert _Defn(h._GetDefnFromSubclass(single, ctx)) == (sub.a, 'P|0|', ['x', 'y'], ['int', 'str'])
    assert h._GetDefnFromSubclass(nf.CreateSingleResolvedForClass(sub.a, 'C|0|'), ctx) is None
    left = {inst}
    assert h.ResolveGetAttr(left, '.y', ctx) == {nf.SingleResolvedInfo(b':Ystr', sub.a, 'P|0|', None)}
    left = {inst}
    assert h.ResolveGetAttr(left, '.m', ctx) is None and left == set()
    left = {cls}
    assert h.ResolveGetAttr(left, '.x', ctx) is None and left == {cls}  # a class is no instance


def test_named_tuple_completions(sub):
    h, ctx = sub.nh, sub.Ctx()
    nt_inst = nf.CreateSingleResolvedForInstance(sub.typing, 'NamedTuple|0|')
    name = h._GetSpecializedClassName(dq.CNamedTupleDefn(sub.a, 'Point', ['x', 'y'], []), ctx)
    spec_inst = nf.CreateSingleResolvedForInstance(sub.typing_pyi, name)
    inst = nf.CreateSingleResolvedForInstance(sub.a, 'P|0|')
    cls = nf.CreateSingleResolvedForClass(sub.a, 'P|0|')
    fsd = {}
    b = sm.CSuggestMaker(sub.engine, fully_scoped_dict=fsd)
    resolved = {spec_inst, cls, inst}
    # typing's specialised instance is taken; the user subclass stays, so that
    # the builder still offers the names of its body.
    assert h.AddCompletions(resolved, b, ctx) is None and resolved == {cls, inst}
    iscope = nf.GetInstanceNameForClass('Point')
    assert fsd['x'] == nf.FullyScopedName(sub.a, iscope, 'x') and fsd['y'] == nf.FullyScopedName(sub.a, iscope, 'y')
    assert b._fCompletionsDict['x'] == () and b._fCompletionsDict['y'] == ()
    assert nt_inst.loc == sub.typing
    # A user subclass is completed as a class only after a dot.
    b = sm.CSuggestMaker(sub.engine, for_attrib=False)
    resolved = {cls}
    h.AddCompletions(resolved, b, ctx)
    assert resolved == {cls} and b._fCompletionsDict == {}


def test_collections_named_tuple_definitions(nt):
    h, ctx = nt.nh, nt.Ctx()
    cases = [("('Point', 'x y')", ('Point', ['x', 'y'])), ("('Point', 'x,  y')", ('Point', ['x', 'y'])),
             ("('Point', 'x  y')", ('Point', ['x', 'y'])), ("('Point', ['x', 'y'])", ('Point', ['x', 'y'])),
             ("(typename='Point', field_names='x')", ('Point', ['x'])),
             ("(field_names='x', typename='Point')", ('x', ['Point'])),
             ("('Point')", None), ("('Point', 3)", None), ("(1, 'x')", None)]
    for trailer, expected in cases:
        d = h._GetDefnFromCollectionsFunctionCall(trailer, ctx)
        assert _Defn(d) == (None if expected is None else (nt.a,) + expected + ([],)), trailer


def test_parse_args_to_nodes(capsys):
    assert dq._ParseArgsToNodes('  ') == [] and dq._ParseArgsToNodes(b'') == []
    args = dq._ParseArgsToNodes("'Point', field_names='x y'")
    assert [a.name is None for a in args] == [True, False]
    assert dq._ParseArgsToNodes("NamedTuple|0|[x]") is not None
    assert len(dq._ParseArgsToNodes('a, b=1, *c', True)) == 3
    assert capsys.readouterr().out == ''
    assert dq._ParseArgsToNodes('a b') is None
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "Failed to parse arguments: 'a b'" and out[1].startswith('  exc = ')
    assert out[2] == "  defining = False, token_list = ['foo', '(', 'a', 'b', ')']"


def test_collections_named_tuple_calls(nt, tmp_path):
    h, ctx = nt.nh, nt.Ctx()
    lib = tmp_path / 'lib' / 'collections'
    lib.mkdir(parents=True)
    (lib / '__init__.py').write_text('def namedtuple(typename, field_names): ...\n')
    col = dcw._Loc(lib / '__init__.py')
    nt.factory.SetModule('collections', [col])
    nt.factory.SetImportName(col, 'collections')
    nt.factory._fStdlibDirs = (dcw._Loc(tmp_path / 'lib').fUrl,)
    fn = nf.SingleResolvedInfo(b':dnamedtuple|0|(typename, field_names)', col, '', None)
    other = nf.CreateSingleResolvedForClass(nt.a, 'C|0|')
    left = {fn, other}
    r = h.ResolveCall(left, "('Point', 'x y')", ctx)
    prefix = nf.PrefixWithLocationAndScope(b"'Point'", nt.a, '').decode()
    name = "NamedTuple|0|[(%s),[('x',),('y',)]]" % prefix
    assert r == {nf.CreateSingleResolvedForClass(nt.typing_pyi, name)} and left == {other}
    assert _Defn(h._GetDefnFromSpecializedClsSingle(next(iter(r)))) == (nt.a, 'Point', ['x', 'y'], [None, None])
    left = {fn}
    assert h.ResolveCall(left, "('Point')", ctx) == set() and left == set()
    # Not the standard library's module-level namedtuple: not this handler's call.
    nested = nf.SingleResolvedInfo(b':dnamedtuple|0|(typename, field_names)', col, 'X|0|', None)
    assert h._ResolveCollectionsFunctionCall(nested, "('Point', 'x y')", ctx) is None
    elsewhere = nf.SingleResolvedInfo(b':dnamedtuple|0|(typename, field_names)', nt.b, '', None)
    assert h._ResolveCollectionsFunctionCall(elsewhere, "('Point', 'x y')", ctx) is None


# ---------------------------------------------------------------------------
# Objects from outside: never read by layout unchecked

def test_restored_fields_keep_their_types(world):
    with pytest.raises(TypeError):
        dq._RestoreFields(dq._CEnumSupport, ('not an engine', None, None))
    with pytest.raises(TypeError):
        dq._RestoreFields(dq._CEnumSupport, (None, None, 5))
    with pytest.raises(TypeError):
        dq._RestoreFields(dq.CSpecialCasedTypesSupport, (None, None, 'abc'))
    bare = dq._RestoreFields(dq._CSpecializedTupleSupport, (None, None, None))
    t = nf.CreateSingleResolvedForInstance(world.builtins, 'tuple|0|[int|0|, str|0|]')
    with pytest.raises(AttributeError):
        bare.ResolveGetItem({t}, '[0]', None)


class _OddInt(int):
    def __lt__(self, other):
        return False

    __ge__ = __gt__ = __le__ = __lt__


class _Shrinking(str):
    """A field name whose comparison empties the definition's lists."""

    def __eq__(self, other):
        del self.fList[:]
        return False

    __hash__ = str.__hash__


def test_odd_values_do_not_crash(tup):
    tup.engine.fValueFinder = _Finder({'odd': [_OddInt(-50)], 'big': [_OddInt(99)]})
    assert tup.th.ResolveGetItem({tup.t}, '[odd]', tup.Ctx()) == set()
    assert tup.th.ResolveGetItem({tup.t}, '[odd:big]', tup.Ctx()) <= {tup.t}
    names = []
    odd = _Shrinking('x')
    odd.fList = names
    names.extend([odd, 'y'])
    d = dq.CNamedTupleDefn(tup.a, 'P', names, ['int', 'str'])
    assert tup.handlers['_CNamedTupleSupport']._ResolveField(d, '.y', tup.Ctx()) is None
