"""tervan.suggestmaker: the completion builder, the is-defined support and the
single-scope name finder, over the engine of tests/deducecore/test_deducecore.py's small
world with one more file whose records are built as the scanners write them:

    # box.py
    class Box:
        __hidden = 1
        def __init__(self):
            self.items = []
        def put(self,x): ...
    class Sub(Box): ...
    b = Box()
    s = Sub()
    def helper(a,b=1,*args,c,**kw): ...
    def posonly(a,b,/,c): ...
"""

import os
import pickle
import sys
import types

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import test_deducecore as dcw  # noqa: E402

from tervan import blockfact as bf  # noqa: E402
from tervan import blockreader as br  # noqa: E402
from tervan import deducecore as dc  # noqa: E402
from tervan import namefacts as nf  # noqa: E402
from tervan import suggestmaker as sm  # noqa: E402
from screenkit import widgetglue  # noqa: E402
from vornbase import location  # noqa: E402

kCompletionPrefixes = [b':d', b':U', b':m', b':c', b':t', b':!']


@pytest.fixture
def world(tmp_path):
    w = dcw._MakeWorld(tmp_path)
    path = tmp_path / 'box.py'
    path.write_text('# see the module docstring\n')
    box = w.box = dcw._Loc(path)
    w.factory.SetModule('box', [box])
    add = w.cache.Add
    # Scanned entries end with the set marker of the name's first assignment.
    add(w.builtins, '', {'len': b':dlen|0|(obj);:n0', 'None': b':tNone|0|:;:n1'})
    add(box, '', {'Box': b':cBox|0|;:n0', 'Sub': b':cSub|0|(Box);:n1', 'b': b':n;Box();:n2',
                  's': b':n;Sub();:n3', 'helper': b':dhelper|0|(a,b=1,*args,c,**kw);:n4',
                  'posonly': b':dposonly|0|(a,b,/,c);:n5', '_semi': b':n6', 'used_only': b':g7'})
    cls = add(box, 'Box|0|', {'__hidden': b':tint|0|: 1;:n0', '__init__': b':mBox|0|.__init__|0|(self);:n1',
                              'put': b':mBox|0|.put|0|(self,x);:n2', '__dunder__': b':n3',
                              'return': b':yint;:n4', 'a.b': b':n5', 'k[0]': b':n6', '': b':n7'},
              scope_ibytes=b':cBox|0|')
    init = add(box, 'Box|0|.__init__|0|', {'self': b':l;:n-1'}, inst_infos={'items': b':n0;[]'},
               scope_ibytes=b':mBox|0|.__init__|0|(self)')
    add(box, 'Box|0|.put|0|', {'self': b':l;:n-1', 'x': b':a1;:n-1'}, scope_ibytes=b':mBox|0|.put|0|(self,x)')
    sub = add(box, 'Sub|0|', {}, scope_ibytes=b':cSub|0|(Box)')
    for rec, methods in ((cls, [init]), (sub, [])):
        assert w.mgr.fInfoCache.AddBlockFact(br.CreateClassInstInfo(rec, methods, ':p'))
    w.Inst = lambda name, loc=box: nf.CreateSingleResolvedForInstance(loc, name)
    w.Cls = lambda name, loc=box: nf.CreateSingleResolvedForClass(loc, name)
    w.Ctx = w.engine.NewContext
    yield w
    w.mgr.fInfoCache.destroy()
    w.mgr.fFactBase.destroy()
    widgetglue.clear()


def _Complete(w, values, **kw):
    b = sm.CSuggestMaker(w.engine, **kw)
    assert b.Build(set(values), None) is None
    return b.GetCompletionsDict()


# ---------------------------------------------------------------------------
# Module, classes, construction

def test_module_classes_and_prefixes(pyrun):
    assert sm._CIsDefinedSupport._kCompletionPrefixes == kCompletionPrefixes
    assert issubclass(sm.CSuggestMaker, sm.destroyable.CDestroyable)
    assert issubclass(sm.CSingleScopeNameFinder, sm.destroyable.CDestroyable)
    assert not issubclass(sm._CIsDefinedSupport, sm.destroyable.CDestroyable)
    assert sm.CSuggestMaker.__doc__ == 'Used to implement GetCompletionNames()'
    for final in (sm.CSuggestMaker, sm._CIsDefinedSupport):
        with pytest.raises(TypeError):
            type('X', (final,), {})
    assert not hasattr(sm, '_kBasicTypeDomains')
    for attr in ('operator', 'sys', 'singleton', 'location', 'remoteclient', 'pyutils', 'deducewalkers',
                 'deduceframe', 'deducecore', 'deducequirks', 'recencymap', 'textkit', 'namefacts', 'treeprobe',
                 'blockfact', '_quickreach', 'destroyable'):
        assert hasattr(sm, attr), attr
    r = pyrun(
        "import importlib.util\n"
        "import tervan.suggestmaker as a\n"
        "import tervan.suggestmaker as b\n"
        "print(a is b)\n"
        "spec = importlib.util.find_spec('tervan.suggestmaker')\n"
        "m2 = importlib.util.module_from_spec(spec)\n"
        "try:\n"
        "    spec.loader.exec_module(m2)\n"
        "except RuntimeError as e:\n"
        "    print(e)\n")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        'True', "Module 'suggestmaker' has already been imported. Re-initialisation is not supported."]


def test_import_orders(pyrun):
    for first in ('deducequirks', 'deduceframe', 'constfinder', 'deducewalkers', 'canonicalize', 'blockreader'):
        r = pyrun("import tervan.%s\nimport tervan.suggestmaker as sm\nprint(sm.CSuggestMaker.__name__)\n" % first)
        assert r.returncode == 0 and r.stdout.strip() == 'CSuggestMaker', (first, r.stderr)


def test_constructor_defaults(world):
    e = world.engine
    cases = [  # keywords -> (for_attrib, leaf_only, include_builtins)
        ({}, (1, 0, 0)),
        ({'invocation_keyword_args_only': True}, (0, 1, 1)),
        ({'for_attrib': False}, (0, 0, 1)),
        ({'for_attrib': False, 'include_builtins': False}, (0, 0, 0)),
        ({'leaf_only': 1, 'for_attrib': 'yes'}, (1, 1, 0)),
    ]
    for kw, (fa, lo, ib) in cases:
        b = sm.CSuggestMaker(e, **kw)
        assert (b._fForAttrib, b._fLeafOnly, b._fIncludeBuiltins) == (fa, lo, ib), kw
    b = sm.CSuggestMaker(e)
    assert (b._fIncludeUsed, b._fInvocationKeywordArgsOnly, b._fRewriteScopesIfInstanceScope,
            b._fIncludePosOnlyArgs) == (0, 0, 1, 0)
    assert b._fEngine is e and b._fVisibleFrom is None and b._fOnlyTheseNames is None
    assert type(b._fIsDefinedSupport) is sm._CIsDefinedSupport and b._fIsDefinedSupport._fEngine is e
    d = b.GetCompletionsDict()
    assert d == {} and b.GetCompletionsDict() is d is b._fCompletionsDict
    fsd, rd, idict = {}, {}, {}
    b = sm.CSuggestMaker(e, nf.FullyScopedName(world.box, '', ''), None, None, False, None, True, fsd, rd, idict,
                         False)
    assert b._fFullyScopedDict is fsd and b._fResolvedDict is rd and b._fIncompleteDict is idict
    assert b._fIncludeUsed == 1 and b._fRewriteScopesIfInstanceScope == 0
    with pytest.raises(AttributeError):
        b._fEngine = None
    with pytest.raises(AttributeError):
        b.extra = 1


@pytest.mark.parametrize('kw,exc', [
    ({'fully_scoped_dict': []}, TypeError),
    ({'resolved_dict': 'x'}, TypeError),
    ({'visible_from': 'x'}, TypeError),
    ({'nothing': 1}, TypeError),
])
def test_constructor_errors(world, kw, exc):
    with pytest.raises(exc):
        sm.CSuggestMaker(world.engine, **kw)


def test_constructor_needs_an_engine():
    with pytest.raises(TypeError):
        sm.CSuggestMaker('engine')
    with pytest.raises(AttributeError, match='_fLocCache'):
        sm.CSuggestMaker(None)
    with pytest.raises(TypeError):
        sm.CSuggestMaker()
    b = sm.CSuggestMaker.__new__(sm.CSuggestMaker)
    assert b._fEngine is None and b._fCompletionsDict is None and b._fForAttrib == 0
    with pytest.raises(AttributeError):
        b.Build(None, None)
    with pytest.raises(AttributeError, match='ReduceResolved'):
        b._AddAllNamesFromResolved(None, 0, None)


def test_bare_builder_never_crashes(world):
    """A builder made without its constructor has no result dict: the steps
    that read it raise instead of reading a missing object."""
    ctx = world.Ctx()
    it = world.engine.BlockFactIter(world.box, '', False, ctx=ctx)
    rec = next(it)
    b = sm.CSuggestMaker.__new__(sm.CSuggestMaker)
    with pytest.raises(AttributeError):
        b._AddNamesFromInfoBytesDict(it, rec, 0, 1, False, ctx)
    with pytest.raises(AttributeError):
        b._AddFullyScopedToDicts(nf.FullyScopedName(world.box, '', 'x'), (), None, None)
    it.Done()


# ---------------------------------------------------------------------------
# Is-defined support

def test_is_defined_filters(world):
    e = world.engine
    sup = sm._CIsDefinedSupport(e, e._fLocCache)
    filters = sup._fInfoFilterList
    assert len(filters) == 32 and all(type(f) is nf.CKindFilter for f in filters)
    assert filters[0].fValidKinds == () and filters[0].fIncludesPlainEquiv == 0
    assert list(filters[16].fValidKinds) == kCompletionPrefixes
    assert list(filters[1].fValidKinds) == [b':n', b':H', b':p', b':f', b':A', b':a']
    assert list(filters[31].fValidKinds) == [b':n', b':H', b':p', b':f', b':A', b':a', b':P', b':g', b':G', b':o'] + \
        kCompletionPrefixes
    assert sup._fEngine is e and sup._fLocCache is e._fLocCache
    with pytest.raises(TypeError):
        sm._CIsDefinedSupport(e)
    with pytest.raises(TypeError):
        sm._CIsDefinedSupport(e, 'cache')
    with pytest.raises(TypeError):
        sm._CIsDefinedSupport('engine', None)
    none = sm._CIsDefinedSupport(None, None)
    assert none._fEngine is None and len(none._fInfoFilterList) == 32
    copy = pickle.loads(pickle.dumps(none))
    assert type(copy) is sm._CIsDefinedSupport and [f.fValidKinds for f in copy._fInfoFilterList] == \
        [f.fValidKinds for f in none._fInfoFilterList]


# ---------------------------------------------------------------------------
# Completions on the box fixture

def test_attribute_completion_of_instances(world):
    d = _Complete(world, [world.Inst('Box|0|')])
    assert {'put', 'items', '__init__', '__dunder__'} <= set(d)
    assert {'method', 'attrib', 'class'} <= set(d['put'])
    assert 'attrib' in d['items'] and 'class' not in d['items'] and 'inherited' not in d['put']
    # The instance attribute's value is inferred: a builtin list instance.
    assert {'instance', 'list'} <= set(d['items'])
    # Never offered: the hint entry, dotted, subscripted and empty keys.
    assert not {'return', 'a.b', 'k[0]', ''} & set(d)
    d = _Complete(world, [world.Inst('Sub|0|')])
    assert 'inherited' in d['put'] and 'inherited' in d['items'] and 'attrib' in d['put']


def test_private_names_are_visible_inside_the_class(world):
    inst = [world.Inst('Box|0|')]
    cases = [  # visible_from -> whether __hidden is offered
        (None, True),
        (nf.FullyScopedName(world.box, 'Box|0|', 'put|0|'), True),
        (nf.FullyScopedName(world.box, '', 'Box|0|'), True),
        (nf.FullyScopedName(world.box, '', ''), False),
        (nf.FullyScopedName(world.box, '', 'helper|0|'), False),
        (nf.FullyScopedName(world.a, 'Box|0|', 'put|0|'), False),
    ]
    for vf, offered in cases:
        d = _Complete(world, inst, visible_from=vf)
        assert ('__hidden' in d) is offered, vf
        assert '__dunder__' in d and '__init__' in d


def test_scope_completion_and_domain_words(world):
    ctx = world.Ctx()
    d = world.engine.GetCompletions(world.box, '', '', ctx)
    assert {'Box', 'Sub', 'b', 's', 'helper', '_semi', 'len'} <= set(d) and 'used_only' not in d
    assert 'class' in d['Box'] and 'function' in d['helper'] and 'instance' in d['b']
    assert 'attrib' not in d['Box']
    b = sm.CSuggestMaker(world.engine, for_attrib=False, include_used=True)
    it = world.engine.BlockFactIter(world.box, '', False, include_builtins=False, leaf_only=True, ctx=ctx)
    b._AddToCompletionNames(it, ctx)
    it.Done()
    assert 'used_only' in b.GetCompletionsDict() and 'len' not in b.GetCompletionsDict()
    assert set(world.engine.GetCompletions(world.box, '', 'b.p', ctx)) == {'put'}


def test_side_dictionaries_and_out_of_time(world):
    fsd, rd, idict = {}, {}, {}
    _Complete(world, [world.Inst('Box|0|')], fully_scoped_dict=fsd, resolved_dict=rd, incomplete_dict=idict)
    assert fsd['items'] == nf.FullyScopedName(world.box, 'Box|0|:', 'items')
    assert fsd['put'] == nf.FullyScopedName(world.box, 'Box|0|:', 'put')
    assert all(isinstance(k, str) for d in (fsd, rd) for k in d)
    assert {s.kind for s in rd['put']} == {ord('m')}
    # Out of time: names are offered with their record's words, nothing inferred.
    b = sm.CSuggestMaker(world.engine, resolved_dict={})
    b.Build({world.Inst('Box|0|')}, world.engine.NewContext(0.0))
    d = b.GetCompletionsDict()
    assert 'items' in d and 'list' not in d['items'] and 'items' not in b._fResolvedDict
    assert 'method' in d['put']


def test_resolve_result_is_copied(world):
    """The set Resolve hands back may be the engine's own cached set: the
    builder keeps a copy, so growing its entry never changes the engine's."""
    shared = {world.Inst('list|0|', world.builtins)}

    class Engine(dc.CDeduceCore):
        def Resolve(self, term, ctx=None):
            return shared

    e = Engine(world.mgr)
    rd = {}
    b = sm.CSuggestMaker(e, resolved_dict=rd)
    b.Build({world.Inst('Box|0|')}, None)
    assert rd['items'] == shared and rd['items'] is not shared
    b._AddFullyScopedToDicts(nf.FullyScopedName(world.box, 'Box|0|:', 'items'), (), {world.Cls('Box|0|')}, None)
    assert len(rd['items']) == 2 and len(shared) == 1


def test_reduction_to_nothing_leaves_everything(world):
    b = sm.CSuggestMaker(world.engine, invocation_keyword_args_only=True)
    assert b._AddAllNamesFromResolved(set(), 0, None) == set()
    assert b._fOnlyTheseNames is None and b.GetCompletionsDict() == {}
    with pytest.raises(TypeError):
        b._AddAllNamesFromResolved([], 0, None)
    with pytest.raises(TypeError):
        b._AddAllNamesFromResolved(None, 0, 'ctx')


# ---------------------------------------------------------------------------
# Keyword arguments of invocations

def _Def(w, name, scope=''):
    return nf.SingleResolvedInfo(w.cache.fSpecs[(w.box, scope)][0][name].split(b';')[0], w.box, scope, None)


def test_invocation_keyword_args(world):
    b = sm.CSuggestMaker(world.engine, invocation_keyword_args_only=True)
    ctx = world.Ctx()
    put = _Def(world, 'put', 'Box|0|')
    unbound = nf.SingleResolvedInfo(b':UBox|0|.put|0|(self,x)', world.box, 'Box|0|', None)
    cases = [
        ({_Def(world, 'helper')}, {'a', 'b', 'c'}),
        ({_Def(world, 'posonly')}, {'c'}),
        ({put}, {'x'}),
        ({unbound}, {'self', 'x'}),
        ({world.Cls('Box|0|'), world.Inst('Box|0|')}, set()),
        ({_Def(world, 'helper'), _Def(world, 'posonly')}, {'a', 'b', 'c'}),
    ]
    for reduced, names in cases:
        assert b._FindInvocationKeywordArgs(reduced, ctx) == names, reduced
    with pytest.raises(TypeError, match='reduced'):
        b._FindInvocationKeywordArgs([put], ctx)
    # A builder for keyword arguments offers only those of the callee.
    d = _Complete(world, [_Def(world, 'helper')], invocation_keyword_args_only=True)
    assert set(d) <= {'a', 'b', 'c'}
    b = sm.CSuggestMaker(world.engine, invocation_keyword_args_only=True)
    b._AddAllNamesFromResolved({_Def(world, 'helper')}, 0, ctx)
    assert b._fOnlyTheseNames == {'a', 'b', 'c'}
    b._AddAllNamesFromResolved({_Def(world, 'posonly')}, 1, ctx)
    assert b._fOnlyTheseNames == {'a', 'b', 'c'}
    b._AddAllNamesFromResolved({_Def(world, 'posonly')}, 0, ctx)
    assert b._fOnlyTheseNames == {'c'}


def test_stub_parameters_with_two_underscores_are_position_only(world, tmp_path):
    stub = dcw._Loc(tmp_path / 'box.pyi')
    (tmp_path / 'box.pyi').write_text('')
    world.cache.Add(stub, '', {'f': b':df|0|(__a,b);:n0'})
    b = sm.CSuggestMaker(world.engine, invocation_keyword_args_only=True)
    ctx = world.Ctx()
    assert b._FindInvocationKeywordArgs({nf.SingleResolvedInfo(b':df|0|(__a,b)', stub, '', None)}, ctx) == {'b'}
    world.cache.Add(world.box, '', {'f': b':df|0|(__a,b);:n9'})
    assert b._FindInvocationKeywordArgs({nf.SingleResolvedInfo(b':df|0|(__a,b)', world.box, '', None)}, ctx) == \
        {'__a', 'b'}


# ---------------------------------------------------------------------------
# Scope iterators and domain words

def test_get_scope_iter(world):
    b = sm.CSuggestMaker(world.engine)
    ctx = world.Ctx()
    hint = lambda text: nf.SingleResolvedInfo(b':y' + text, world.box, '', None)  # noqa: E731
    cases = [  # value -> (leaf scope, leaf is class, leaf is instance) or None
        (nf.SingleResolvedInfo(b':M', world.b, '', None), ('', 0, 0)),
        (world.Cls('Box|0|'), ('Box|0|', 1, 0)),
        (world.Inst('Box|0|'), ('Box|0|:', 0, 1)),
        (nf.SingleResolvedInfo(nf.BuildLiteralInfo('int', '3'), world.box, '', None), ('int|0|:', 0, 1)),
        (hint(b'Box|0|'), None),
        (hint(b'Box'), ('Box:', 0, 1)),
        (hint(b'List[int]'), None),
        (hint(b'a.b'), None),
        (nf.SingleResolvedInfo(b'Box()', world.box, '', None), None),
        (nf.SingleResolvedInfo(b':pbox', world.box, '', None), None),
        (nf.SingleResolvedInfo(b':a0', world.box, '', None), None),
    ]
    for value, expected in cases:
        it = b._GetScopeIter(value, ctx)
        if expected is None:
            assert it is None, value
            continue
        assert (it.fLeafScope, it.fLeafIsClass, it.fLeafIsInstance) == expected, value
        it.Done()
    lit = b._GetScopeIter(nf.SingleResolvedInfo(nf.BuildLiteralInfo('int', '3'), world.box, '', None), ctx)
    assert lit.fLeafLoc == world.builtins


def test_domain_words_of_resolved_values(world, tmp_path):
    b = sm.CSuggestMaker(world.engine)
    bl = world.builtins
    pkg = dcw._Loc(tmp_path / 'pkg' / '__init__.py')
    cases = [
        ({nf.SingleResolvedInfo(b':mB|0|.n|0|(self)', world.b, 'B|0|', None),
          nf.SingleResolvedInfo(b':df|0|()', world.b, '', None)}, {'method', 'function'}),
        ({world.Inst('int|0|', bl)}, {'instance', 'int'}),
        ({world.Cls('str|0|', bl)}, {'class', 'string'}),
        ({world.Inst('ValueError|0|', bl)}, {'instance', 'exception'}),
        ({world.Inst('MyError|0|')}, {'instance'}),
        ({world.Inst('list|2|[int]', bl)}, {'instance', 'list'}),
        ({world.Inst('object|0|', bl)}, {'instance'}),
        ({nf.SingleResolvedInfo(b':M', pkg, '', None)}, {'module', 'package'}),
        ({nf.SingleResolvedInfo(b':M', world.b, '', None)}, {'module'}),
        ({nf.SingleResolvedInfo(b':n', world.b, '', None)}, set()),
    ]
    for resolved, words in cases:
        domains = set()
        assert b._AddToDomainsFromSingleNameResolved(domains, resolved) is None
        assert domains == words, resolved

    class Words(list):
        add = list.append

    w = Words()
    b._AddToDomainsFromSingleNameResolved(w, [world.Inst('int|0|', bl)])
    assert sorted(w) == ['instance', 'int']
    with pytest.raises(TypeError):
        b._AddToDomainsFromSingleNameResolved(set(), 5)


def test_storing_names(world):
    fsd, rd, idict = {}, {}, {}
    b = sm.CSuggestMaker(world.engine, fully_scoped_dict=fsd, resolved_dict=rd, incomplete_dict=idict)
    fs1 = nf.FullyScopedName(world.box, '', 'x')
    fs2 = nf.FullyScopedName(world.a, '', 'x')
    first = {world.Inst('Box|0|')}
    b._AddFullyScopedToDicts(fs1, ['a', 'b'], first, 'out-of-time')
    b._AddFullyScopedToDicts(fs2, {'b', 'c'}, {world.Cls('Box|0|')}, None)
    d = b.GetCompletionsDict()
    assert sorted(d['x']) == ['a', 'b', 'c'] and len(d['x']) == 3
    assert fsd['x'] is fs1 and rd['x'] is first and len(first) == 2 and idict['x'] == 'out-of-time'
    b._AddFullyScopedToDicts(fs2, (), None, 'cannot-scan')
    assert idict['x'] == 'cannot-scan' and len(rd['x']) == 2
    # An entry stored with no words is replaced.
    b._AddFullyScopedToDicts(nf.FullyScopedName(world.box, '', b'y'), (), None, None)
    b._AddFullyScopedToDicts(nf.FullyScopedName(world.box, '', 'y'), ('z',), None, None)
    assert d['y'] == ('z',) and 'y' not in rd and 'y' not in idict
    with pytest.raises(AttributeError):
        b._AddFullyScopedToDicts(object(), (), None, None)
    with pytest.raises(TypeError):
        b._AddFullyScopedToDicts(types.SimpleNamespace(name=5), (), None, None)


def test_python_forms_check_their_arguments(world):
    b = sm.CSuggestMaker(world.engine)
    ctx = world.Ctx()
    it = world.engine.BlockFactIter(world.box, '', False, ctx=ctx)
    rec = next(it)  # the iterator's flags are those of its current record
    with pytest.raises(TypeError):
        b._AddNamesFromInfoBytesDict([], rec, 0, 1, False, ctx)
    with pytest.raises(TypeError):
        b._AddNamesFromInfoBytesDict(it, 'rec', 0, 1, False, ctx)
    with pytest.raises(AttributeError, match='fLeafIsClass'):
        b._AddNamesFromInfoBytesDict(None, rec, 0, 1, False, ctx)
    with pytest.raises(TypeError):
        b._MaybeAddSingleName(it, rec, 'b', b':n0', False, '', False, False, 'ctx')
    with pytest.raises(TypeError):
        b._AddToCompletionNames(it, 'ctx')
    with pytest.raises(AttributeError, match='SubContext'):
        b._AddToCompletionNames([rec], None)
    with pytest.raises(TypeError):
        b._AddToCompletionNames([5], ctx)
    assert b._MaybeAddSingleName(it, rec, 'used_only', b':g7', False, '', False, False, ctx) is False
    assert b._MaybeAddSingleName(it, rec, 'b', b':n;Box();:n2', False, '', False, False, ctx) is None
    assert 'instance' in b.GetCompletionsDict()['b']
    it.Done()
    with pytest.raises(TypeError):
        b.Build(None)
    with pytest.raises(TypeError):
        b.GetCompletionsDict(1)


def test_builder_pickles(world):
    b = sm.CSuggestMaker(world.engine, for_attrib=False, fully_scoped_dict={})
    b._AddFullyScopedToDicts(nf.FullyScopedName(world.box, '', 'x'), ('w',), None, None)
    state = b.__reduce__()
    c = state[0](*state[1])
    c.__setstate__(state[2])
    assert c._fEngine is world.engine and c._fForAttrib == 0 and c._fIncludeBuiltins == 1
    assert c.GetCompletionsDict() == {'x': ('w',)} and c._fFullyScopedDict == {'x': nf.FullyScopedName(
        world.box, '', 'x')}
    with pytest.raises(TypeError):
        c.__setstate__((1, 2))


# ---------------------------------------------------------------------------
# Single-scope name finder

def test_finder_defined_and_used_names(world):
    world.cache.Add(world.box, 'f|0|', {'x': b':tint|0|: 1;:n0', 'y': b':g1', 'print': b':g1'})
    rec = world.engine.GetBlockFact(world.box, 'f|0|', world.Ctx())
    f = sm.CSingleScopeNameFinder(world.engine)
    assert f.Find(rec, False, world.Ctx()) is None
    assert f.fDefinedNames == {'x'} and f.fNamesUsed == {'y', 'print'} and f.fFromFutureNames == set()
    assert f.GetNamesForKind(ord('t')) == {'x'} and f.GetNamesForKind(ord('n')) is None
    assert f.GetNamesForKind(ord('g')) is None and f.GetNamesForKind(256) is None
    with pytest.raises(TypeError):
        f.GetNamesForKind('t')
    # A second Find accumulates.
    f.Find(world.engine.GetBlockFact(world.box, '', world.Ctx()), False, None)
    assert {'x', 'Box', 'b', '_semi'} <= f.fDefinedNames and 'used_only' in f.fNamesUsed
    assert 'used_only' not in f.fDefinedNames


def test_finder_construction(world):
    f = sm.CSingleScopeNameFinder(engine=world.engine)
    assert (f._fIncludeDotted, f._fIncludeSubscripted, f._fIncludePrivate) == (True, True, True)
    assert f._fNamesForKind == [None] * 256 and f._fNamesToSkip == set() and f._fEngine is world.engine
    assert type(f._fIsDefinedSupport) is sm._CIsDefinedSupport
    with pytest.raises(AttributeError):
        sm.CSingleScopeNameFinder()
    with pytest.raises(TypeError):
        sm.CSingleScopeNameFinder('engine')
    with pytest.raises(TypeError):
        sm.CSingleScopeNameFinder(world.engine, 1)
    with pytest.raises(TypeError):
        f.Find('rec', False, None)
    f.fDefinedNames.add('x')
    restore, args, state = f.__reduce__()
    copy = restore(*args)
    copy.__setstate__(state)
    assert type(copy) is sm.CSingleScopeNameFinder and copy.fDefinedNames == {'x'}
    assert copy._fNamesForKind == [None] * 256 and copy._fEngine is world.engine
    with pytest.raises(TypeError):
        copy.__setstate__(state[:5] + ('not a list',) + state[6:])


def test_finder_filters_and_kinds(world):
    ctx = world.Ctx()
    world.cache.Add(world.box, 'g|0|', {
        'a.b': b':n0', 'k[0]': b':n1', 'return': b':yint', 'skip': b':n2', '__priv': b':n3',
        'annotated': b':H4;:yint', 'division': b':f__future__ division;:n5', 'futurex': b':f__future__x y;:n6',
        'imp': b':pos;:n7'})
    rec = world.engine.GetBlockFact(world.box, 'g|0|', ctx)
    rec.type_equivs['none'] = None
    f = sm.CSingleScopeNameFinder(world.engine)
    f._fNamesToSkip.add('skip')
    f.Find(rec, False, ctx)
    assert f.fDefinedNames == {'a.b', 'k[0]', '__priv', 'annotated', 'division', 'futurex', 'imp'}
    assert f.fFromFutureNames == {'division'} and f.fNamesUsed == {'division'}
    assert f.GetNamesForKind(ord('f')) == {'division', 'futurex'} and f.GetNamesForKind(ord('H')) is None
    assert f.GetNamesForKind(ord('y')) == {'annotated'}
    kinds = f.GetNamesForKinds(ord('p'), ord('n'))
    assert kinds == {'imp'} and kinds is f.GetNamesForKind(ord('p'))
    both = f.GetNamesForKinds(ord('p'), ord('y'), ord('f'))
    assert both == {'imp', 'annotated', 'division', 'futurex'} and both is not f.GetNamesForKind(ord('p'))
    assert f.GetNamesForKind(ord('p')) == {'imp'}
    assert f.GetNamesForKinds(ord('n'), ord('H')) is None
    with pytest.raises(TypeError):
        f.GetNamesForKinds()
    assert f._IsFromFutureImportName(b':f__future__ division') is True
    assert f._IsFromFutureImportName(b':f__future__x y') is False
    assert f._IsFromFutureImportName(b':p__future__ x') is False
    # With the flags off, dotted, subscripted and private names are passed over.
    g = sm.CSingleScopeNameFinder(world.engine)
    state = g.__reduce__()[2]
    g.__setstate__(state[:6] + (0, 0, 0) + state[9:])
    assert (g._fIncludeDotted, g._fIncludeSubscripted, g._fIncludePrivate) == (False, False, False)
    g.Find(rec, False, ctx)
    assert not {'a.b', 'k[0]', '__priv'} & g.fDefinedNames and 'imp' in g.fDefinedNames


def test_finder_instance_scope_records(world):
    ctx = world.Ctx()
    rec = world.engine.GetBlockFact(world.box, 'Box|0|:', ctx)
    seen = []

    class Spy(sm.CSingleScopeNameFinder):
        def _MaybeAddSingleName(self, info, name, compound_ibytes, scope, ctx):
            seen.append((name, scope))
            return super()._MaybeAddSingleName(info, name, compound_ibytes, scope, ctx)

    f = Spy(world.engine)
    f.Find(rec, False, ctx)
    assert {s for _n, s in seen} == {'Box|0|'}
    assert {n for n, _s in seen} == set(k for k in rec.type_equivs if k != 'return')
    seen.clear()
    f.Find(rec, True, ctx)
    assert {s for _n, s in seen} == {'Box|0|:'} and {n for n, _s in seen} == set(rec.inst_type_equivs)
    assert 'items' in f.fDefinedNames


def test_finder_subclass_overrides_and_changing_dicts(world):
    ctx = world.Ctx()
    rec = world.engine.GetBlockFact(world.box, '', ctx)
    offered = []

    class Collect(sm.CSingleScopeNameFinder):
        def _MaybeAddSingleName(self, info, name, compound_ibytes, scope, ctx):
            offered.append(name)

    f = Collect(world.engine)
    f.Find(rec, False, ctx)
    assert sorted(offered) == sorted(rec.type_equivs) and f.fDefinedNames == set()

    class Grow(sm.CSingleScopeNameFinder):
        def _MaybeAddSingleName(self, info, name, compound_ibytes, scope, ctx):
            info.type_equivs['extra%d' % len(info.type_equivs)] = b':n0'

    with pytest.raises(RuntimeError, match='dictionary changed size during iteration'):
        Grow(world.engine).Find(rec, False, ctx)

    class Future(sm.CSingleScopeNameFinder):
        def _IsFromFutureImportName(self, ibytes):
            return ibytes.startswith(b':p')

    f = Future(world.engine)
    world.cache.Add(world.box, 'h|0|', {'imp': b':pos;:n7'})
    f.Find(world.engine.GetBlockFact(world.box, 'h|0|', ctx), False, ctx)
    assert f.fFromFutureNames == set()  # only from-import infos are asked
    with pytest.raises(TypeError):
        sm.CSingleScopeNameFinder(world.engine)._MaybeAddSingleName(rec, b'b', b':n0', '', ctx)


# ---------------------------------------------------------------------------
# Is-defined decisions (native-only slots, through a test importer)

@pytest.fixture
def isdef(world, tmp_path):
    import _smimporter
    (tmp_path / 'other.pyi').write_text('')
    (tmp_path / 'own.pyi').write_text('')
    world.other = dcw._Loc(tmp_path / 'other.pyi')
    world.own_stub = dcw._Loc(tmp_path / 'own.pyi')
    world.sup = sm._CIsDefinedSupport(world.engine, world.engine._fLocCache)
    world.smi = _smimporter

    def Ask(ibytes, name='x', scope='', loc=None, flags=(0, 0, 0, 1, 0)):
        loc = loc or world.box
        rec = bf.CBlockFact(bf.BlockFactKey(loc, scope, ':p', loc, scope), b'', 0.0, False)
        return world.smi.IsDefinedInBytes(world.sup, nf.FullyScopedName(loc, scope, name), ibytes, rec, flags,
                                          world.Ctx())

    world.Ask = Ask
    world.InOther = lambda info: nf.PrefixWithLocationAndScope(info, world.other, '')
    return world


def test_filter_index_and_cached_filters(isdef):
    sup, smi = isdef.sup, isdef.smi
    cases = [((0, 0, 0, 0, 0), False, 0), ((0, 0, 0, 1, 0), False, 1), ((0, 0, 0, 0, 0), True, 16),
             ((1, 1, 0, 1, 1), True, 31), ((1, 0, 1, 0, 0), False, 4), ((0, 1, 0, 0, 1), False, 10)]
    for flags, completion, index in cases:
        got, filt, built = smi.FilterIndex(sup, flags, completion)
        assert got == index and filt is sup._fInfoFilterList[index]
        assert built is not filt and built.fValidKinds == filt.fValidKinds
    # pyi_only takes no part in the choice of filter.
    assert smi.FilterIndex(sup, (0, 0, 1, 1, 0), False)[1] is smi.FilterIndex(sup, (0, 0, 0, 1, 0), False)[1]


def test_is_defined_in_bytes(isdef):
    w = isdef
    Ask, other, box = w.Ask, w.other, w.box
    names_local = (0, 1, 0, 1, 0)
    cases = [  # (ibytes, name, scope, loc, flags) -> expected location
        (dict(ibytes=b''), None),
        (dict(ibytes=b':n0'), box),
        (dict(ibytes=b':n0;:G', flags=names_local), None),
        (dict(ibytes=b':G;:n0', flags=names_local), None),
        (dict(ibytes=b':n0;:G'), box),
        (dict(ibytes=w.InOther(b':n0')), box),
        (dict(ibytes=w.InOther(b':n0') + b';:pos'), other),
        (dict(ibytes=w.InOther(b':n0') + b';:pos;:Aos'), box),
        (dict(ibytes=w.InOther(b':n0') + b';:a0'), other),
        (dict(ibytes=w.InOther(b':n0'), name='_x'), other),
        (dict(ibytes=w.InOther(b':n0'), name='_x', scope='C|0|'), box),
        (dict(ibytes=w.InOther(b':n0'), name='__x'), box),
        (dict(ibytes=w.InOther(b':n0'), name='function', loc=w.builtins), other),
        (dict(ibytes=w.InOther(b':n0'), name='ellipsis', loc=w.builtins), other),
        (dict(ibytes=w.InOther(b':n0'), name='other', loc=w.builtins), w.builtins),
        (dict(ibytes=b':n0', loc=w.own_stub), w.own_stub),
        (dict(ibytes=b':n0', flags=(0, 0, 1, 1, 0)), None),
        (dict(ibytes=b':pos;:a0;:G', flags=names_local), None),
        (dict(ibytes=b':pos;:a0'), None),
        (dict(ibytes=b':n0', flags=(0, 0, 0, 0, 0)), None),
        (dict(ibytes=b':g0', flags=(1, 0, 0, 0, 0)), box),
        (dict(ibytes=b':P', flags=(0, 0, 0, 0, 1)), box),
    ]
    for kw, expected in cases:
        assert Ask(**kw) is expected, kw
    with pytest.raises(TypeError):
        Ask(None)
    sup = sm._CIsDefinedSupport(w.engine, None)
    rec = bf.CBlockFact(bf.BlockFactKey(box, '', ':p', box, ''), b'', 0.0, False)
    with pytest.raises(AttributeError, match='IsPyiLocation'):
        w.smi.IsDefinedInBytes(sup, nf.FullyScopedName(box, '', 'x'), b':n0', rec, (0, 0, 0, 1, 0), w.Ctx())


def test_other_stub_names_in_completions(isdef):
    """A name that another stub file defines and imports (no import-as) is
    offered only to a builder made for keyword arguments."""
    w = isdef
    w.cache.Add(w.box, 'K|0|', {'kept': w.InOther(b':n0') + b';:pos', 'plain': w.InOther(b':n0')},
                scope_ibytes=b':cK|0|')
    w.cache.Add(w.box, '', {'K': b':cK|0|;:n9'})
    d = _Complete(w, [w.Cls('K|0|')])
    assert 'plain' in d and 'kept' not in d
    b = sm.CSuggestMaker(w.engine, invocation_keyword_args_only=True, leaf_only=False, for_attrib=True)
    ctx = w.Ctx()
    it = b._GetScopeIter(w.Cls('K|0|'), ctx)
    b._AddToCompletionNames(it, ctx)
    it.Done()
    assert 'kept' in b.GetCompletionsDict()
    f = sm.CSingleScopeNameFinder(w.engine)
    f.Find(w.engine.GetBlockFact(w.box, 'K|0|', ctx), False, ctx)
    assert f.fDefinedNames == {'plain'}


def test_special_cases_call_back_through_slot_5(isdef):
    b = sm.CSuggestMaker(isdef.engine)
    assert isdef.smi.AddAllNames(b, {isdef.Inst('Box|0|')}, 1, isdef.Ctx()) is None
    assert 'put' in b.GetCompletionsDict()
    assert isdef.smi.AddAllNames(b, set(), 0, isdef.Ctx()) == set()


# ---------------------------------------------------------------------------
# On records the whole-file primary scanner wrote

kScannedBox = """class Box:
    __hidden = 1

    def __init__(self):
        self.items = []

    def put(self, x):
        return x


class Sub(Box):
    pass


b = Box()
s = Sub()
"""


@pytest.fixture
def scanned(tmp_path):
    w = dcw._MakeWorld(tmp_path)
    w.mgr.fPrimaryScanName = ':p'
    w.mgr.fInfoCache.SetScanNames([':p', ':d'])

    def Scan(name, text):
        path = tmp_path / name
        path.write_text(text)
        loc = dcw._Loc(path)
        s = br.CWholeFilePrimaryScanner(loc, ':p')
        assert s.Scan(1e18) is br.kFinishedScanning
        s.destroy()
        return loc

    w.Scan = Scan
    yield w
    w.mgr.fInfoCache.destroy()
    w.mgr.fFactBase.destroy()
    widgetglue.clear()


def test_completions_on_scanned_records(scanned):
    e = scanned.engine
    loc = scanned.Scan('box.py', kScannedBox)
    b = e.GetCompletions(loc, '', 'b.', e.NewContext())
    assert 'attrib' in b['put'] and 'attrib' in b['items'] and 'method' in b['put']
    assert 'inherited' not in b['put'] and {'instance', 'list'} <= set(b['items'])
    s = e.GetCompletions(loc, '', 's.', e.NewContext())
    assert 'inherited' in s['put'] and 'inherited' in s['items']
    inside = e.GetCompletions(loc, 'Box|0|.put|0|', 'self.', e.NewContext())
    assert '__hidden' in inside and '__hidden' not in b and '__hidden' not in s
    for d in (b, s, inside):
        assert not any(k == 'return' or '.' in k or '[' in k for k in d)


def test_finder_on_scanned_records(scanned):
    e = scanned.engine
    loc = scanned.Scan('xy.py', 'from __future__ import annotations\nx = 1\nprint(y)\n')
    f = sm.CSingleScopeNameFinder(e)
    f.Find(e.GetBlockFact(loc, '', e.NewContext()), False, e.NewContext())
    assert 'x' in f.fDefinedNames and 'y' in f.fNamesUsed and 'y' not in f.fDefinedNames
    assert f.fFromFutureNames == {'annotations'} and 'annotations' in f.fNamesUsed
