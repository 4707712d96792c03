"""tervan.deducewalkers: the scope-record iterator over a world of records
served by the real engine: resolution order and flags, fetching, attribute
resolution with implicit bases, import-stars and implicit packages."""

import pytest

import _dwimporter as imp
import deducewalkers_support as sup
from tervan import deducecore as dc
from tervan import deducewalkers as dw
from tervan import namefacts as nf

END = imp.Exhausted()


@pytest.fixture
def world(tmp_path):
    return sup.World(tmp_path)


def Walk(it):
    """(loc name, scope, names, type params) per step; None records as None."""
    out = []
    while True:
        r = it.GetNext()
        if r is END:
            return out
        scope = '<dir>' if r is not None and r.key.scanned_scope == '<dir>' else None if r is None else r.key.for_scope
        name = None if r is None else (r.loc.fUrl.rsplit('/', 1)[-1], scope)
        out.append((name, it.fCurrIncludeNames, it.fCurrIncludeTypeParams))


def Iter(world, loc, scope, include_builtins=True, attrib=False, **kw):
    return dw.BlockFactIter(loc, scope, world.engine, kw.pop('ctx', None) or world.Ctx(), include_builtins, attrib,
                            **kw)


def Records(world):
    w = world
    w.Add(w.mod, '', {'C': b':cC|0|', 'g': b':dg|0|()'})
    w.Add(w.mod, 'C|0|', {'f': b':mC|0|.f|0|(self)'}, scope_ibytes=b':cC|0|')
    w.Add(w.mod, 'C|0|.f|0|', {'x': b'1'}, scope_ibytes=b':mC|0|.f|0|(self)')
    w.Add(w.mod, 'g|0|', {'h': b':dg|0|.h|0|()'}, scope_ibytes=b':dg|0|()')
    w.Add(w.mod, 'g|0|.h|0|', {}, scope_ibytes=b':dg|0|.h|0|()')
    w.Add(w.mod, 'g|0|.K|0|', {}, scope_ibytes=b':cg|0|.K|0|')
    w.Add(w.mod, 'C|0|.D|0|', {}, scope_ibytes=b':cC|0|.D|0|')
    w.Add(w.builtins, '', {'len': b':dlen|0|(obj)'})


# ---------------------------------------------------------------------------
# Resolution order and visibility flags

M, B = 'mod.py', 'builtins.pyi'


@pytest.mark.parametrize('leaf, expected', [
    ('g|0|.h|0|', [((M, 'g|0|.h|0|'), True, True), ((M, 'g|0|'), True, True), ((M, ''), True, False),
                   ((B, ''), True, False)]),
    ('C|0|.f|0|', [((M, 'C|0|.f|0|'), True, True), ((M, 'C|0|'), False, True), ((M, ''), True, False),
                   ((B, ''), True, False)]),
    ('C|0|.f|0|.<def>', [((M, 'C|0|.f|0|'), False, True), ((M, 'C|0|'), True, True), ((M, ''), True, False),
                         ((B, ''), True, False)]),
    ('g|0|.K|0|', [((M, 'g|0|.K|0|'), True, True), ((M, 'g|0|'), True, True), ((M, ''), True, False),
                   ((B, ''), True, False)]),
    ('C|0|.D|0|', [((M, 'C|0|.D|0|'), True, True), ((M, 'C|0|'), True, True), ((M, ''), True, False),
                   ((B, ''), True, False)]),
    ('', [((M, ''), True, False), ((B, ''), True, False)]),
    ('C|0|.nope|0|', [(None, True, False)]),
    # A scope of the walk without a record is passed over.
    ('C|0|.f|0|.q|0|', [(None, True, False)]),
])
def test_name_resolution_order(world, leaf, expected):
    Records(world)
    it = Iter(world, world.mod, leaf)
    assert Walk(it) == expected
    assert it.GetNext() is END and it.GetNext() is END
    assert it._fEngine is None and it.fCurrBlockFact is None  # the end drops every reference


def test_walk_skips_missing_scopes_and_shows_missing_module(world):
    w = world
    w.Add(w.mod, 'a|0|.b|0|.c|0|', {}, scope_ibytes=b':da|0|.b|0|.c|0|()')
    w.Add(w.mod, 'a|0|', {}, scope_ibytes=b':da|0|()')
    assert Walk(Iter(w, w.mod, 'a|0|.b|0|.c|0|')) == [
        ((M, 'a|0|.b|0|.c|0|'), True, True), ((M, 'a|0|'), True, True), (None, False, False), (None, False, False)]


def test_def_line_leaf_and_leaf_only(world):
    Records(world)
    it = Iter(world, world.mod, 'C|0|.f|0|.<def>')
    assert it.fLeafIsDefLine and not it._fLexicalDefSeen and not it.fLeafIsClass
    world.Add(world.mod, '', {'*': b':fother *'})
    world.Add(world.other, '', {'o': b'1'})
    assert Walk(Iter(world, world.mod, '', leaf_only=True)) == [((M, ''), True, False), (('other.py', ''), True, False)]
    assert Walk(Iter(world, world.mod, 'C|0|', leaf_only=True)) == [((M, 'C|0|'), True, True)]


def test_builtins_step_conditions(world):
    Records(world)
    world.Add(world.builtins, 'int|0|', {}, scope_ibytes=b':cint|0|')
    assert Walk(Iter(world, world.builtins, 'int|0|')) == [((B, 'int|0|'), True, True), ((B, ''), True, False)]
    assert Walk(Iter(world, world.mod, '', include_builtins=False)) == [((M, ''), True, False)]
    it = Iter(world, world.mod, '', attrib=True)
    assert not it._fIncludeBuiltins
    assert all(step[0] != (B, '') for step in Walk(it))


def test_blank_iterators_and_python_iteration(world):
    assert list(dw.BlockFactIter(world.mod, None, world.engine, None, True, False)) == []
    # Without a location the walk still runs from the scope: every step None.
    assert list(dw.BlockFactIter(None, 'C|0|', world.engine, None, True, False)) == [None, None, None]
    Records(world)
    steps = list(Iter(world, world.mod, 'C|0|.nope|0|'))
    assert steps == [None]
    with pytest.raises((TypeError, AssertionError)):  # refused by the text conversion
        dw.BlockFactIter(world.mod, 5, world.engine, None, True, False)
    with pytest.raises(TypeError):
        dw.BlockFactIter(world.mod, '', 'engine', None, True, False)
    it = Iter(world, world.mod, '')
    with pytest.raises(AttributeError, match="'scope_kind'"):
        it._IsDefScope(None)
    # The engine's GetIsDef answers for a record without a scope kind, asked
    # with the leaf's location.
    rec = world.Add(world.other, 'q|0|', {})
    assert it._IsDefScope(rec) is False


# ---------------------------------------------------------------------------
# Fetching

def test_fetch_numbered_scopes(world):
    w = world
    for i in range(3):
        w.Add(w.mod, 'C|%d|' % i, {'*': b':fother *'} if i == 1 else {}, scope_ibytes=b':cC|%d|' % i)
    w.Add(w.other, '', {})
    it = Iter(w, w.mod, '', include_builtins=False)
    first = it._FetchScope(w.mod, 'C', True)
    assert first.key.for_scope == 'C|0|'
    assert [(r.loc.fUrl.rsplit('/', 1)[-1], r.key.for_scope) for r in it._fPendingNextInfoList[-3:]] == [
        (M, 'C|1|'), ('other.py', ''), (M, 'C|2|')]
    it2 = Iter(w, w.mod, '', include_builtins=False)
    assert it2._FetchScope(w.mod, 'C|3|', True) is None
    w.Add(w.other, 'A|0|.f|1|', {})
    w.Add(w.other, 'A|0|.f|0|', {})
    w.Add(w.other, 'X|1|', {})
    it3 = Iter(w, w.mod, '', include_builtins=False)
    before = list(it3._fPendingNextInfoList or [])
    assert it3._FetchScope(w.other, 'A.f', False).key.for_scope == 'A|0|.f|0|'
    assert [r.key.for_scope for r in it3._fPendingNextInfoList[len(before):]] == ['A|0|.f|1|']
    assert it3._FetchScope(w.other, 'X', True) is None
    assert imp.Slot(it3, 9, None, 'C|0|', True) is None
    with pytest.raises(TypeError):
        it3._FetchScope(w.mod, b'C', False)


@pytest.mark.parametrize('scope', ['a)b', 'a)b|0|', 'a"b|0|', "a'b", 'a]b|0|', 'a(b', 'a[b|0|', 'A|0|.f)|0|'])
def test_fetch_of_a_name_with_an_unbalanced_bracket_or_quote(world, scope):
    # Such names come only from damaged stored bytes: no record, no endless
    # fall back from the name to its numbered forms.
    w = world
    w.Add(w.mod, '', {})
    assert Iter(w, w.mod, '', include_builtins=False)._FetchScope(w.mod, scope, True) is None


def test_fetch_builtins_and_pairs_seen(world):
    Records(world)
    it = Iter(world, None, None)
    assert it._FetchScope(None, '<builtins>', True).loc == world.builtins
    assert it._fPendingNextInfoList is None and it._fPairsSeen is None
    it = Iter(world, None, None)
    it._FetchScope(world.mod, '', False)
    it._FetchScope(world.mod, 'C|0|', False)
    assert it._fPairsSeen == {(world.mod, '*')}
    it._AddToPendingList(None, False)
    assert it._fPendingNextInfoList == [None]


def test_package_init_without_record(world):
    w = world
    it = Iter(w, w.pkg_init, '')
    steps = Walk(it)
    assert steps[0] == (('__init__.py', '<dir>'), True, False)
    assert steps[1:] == [(None, False, False), (None, False, False)]  # no module record; no builtins record
    w.Add(w.builtins, '', {})
    assert Walk(Iter(w, w.pkg_init, ''))[2] == ((B, ''), True, False)
    # Any other file name queues nothing.
    assert Walk(Iter(w, w.mod, '', include_builtins=False)) == [(None, True, False)]


# ---------------------------------------------------------------------------
# Attribute resolution and implicit bases

def ClassWorld(world, version_major=3):
    w = world
    Records(w)
    base_rec = w.Add(w.other, 'Base|0|', {}, scope_ibytes=b':cBase|0|')
    for name in ('type:', 'ClassType:', 'ModuleType:', 'FunctionType:'):
        loc = w.builtins if name == 'type:' else w.types
        w.Add(loc, name[:-1] + '|0|:', {})
        w.engine.fInstanceLists[(loc, name)] = [w.cache.fRecords[(loc, name[:-1] + '|0|:')]]
    base = dc.CClassDetails('Base|0|', nf.SingleResolvedInfo(b':cBase|0|', w.other, '', None))
    cls = dc.CClassDetails('C|0|', nf.SingleResolvedInfo(b':cC|0|', w.mod, '', None), [base])
    w.typing_support.fDetails[(w.mod, 'C|0|')] = cls
    return base_rec


@pytest.mark.parametrize('version, tail', [
    ((3, 11, 4), [(('builtins.pyi', 'type|0|:'), True, False)]),
    (None, [(('types.pyi', 'ClassType|0|:'), True, False), (('builtins.pyi', 'type|0|:'), True, False)]),
])
def test_class_attribute_resolution(tmp_path, version, tail):
    w = sup.World(tmp_path, version=version)
    ClassWorld(w)
    it = Iter(w, w.mod, 'C|0|', attrib=True)
    assert it.fLeafIsClass
    assert Walk(it) == [((M, 'C|0|'), True, False), (('other.py', 'Base|0|'), True, False)] + tail
    assert Walk(Iter(w, w.mod, 'C|0|', attrib=True, leaf_only=True)) == [((M, 'C|0|'), True, False)]
    # Details found at another place: the primary class is fetched instead.
    w.Add(w.other, 'C|0|', {}, scope_ibytes=b':cC|0|')
    w.typing_support.fDetails[(w.other, 'C|0|')] = w.typing_support.fDetails[(w.mod, 'C|0|')]
    assert Walk(Iter(w, w.other, 'C|0|', attrib=True))[0] == ((M, 'C|0|'), True, False)
    # No details: nothing at all.
    w.Add(w.mod, 'Z|0|', {}, scope_ibytes=b':cZ|0|')
    assert Walk(Iter(w, w.mod, 'Z|0|', attrib=True)) == []


def test_module_function_and_instance_attribute_resolution(world):
    w = world
    ClassWorld(w)
    assert Walk(Iter(w, w.mod, '', attrib=True)) == [((M, ''), True, False), (('types.pyi', 'ModuleType|0|:'), True,
                                                                               False)]
    assert Walk(Iter(w, w.mod, 'g|0|', attrib=True)) == [(('types.pyi', 'FunctionType|0|:'), True, False)]
    inst = [w.Add(w.mod, 'C|0|:', {}), w.cache.fRecords[(w.mod, 'C|0|')], None]
    w.engine.fInstanceLists[(w.mod, 'C|0|:')] = inst
    it = Iter(w, w.mod, 'C|0|:', attrib=True)
    assert it.fLeafIsInstance
    assert Walk(it) == [((M, 'C|0|:'), True, False), ((M, 'C|0|'), True, False), (None, True, False)]
    assert Walk(Iter(w, w.mod, 'C|0|:', attrib=True, leaf_only=True)) == [((M, 'C|0|:'), True, False)]
    # Without a types module location nothing follows the module's records.
    w.factory.SetModule('types', [])
    w.engine._fLocCache.Clear()
    assert Walk(Iter(w, w.mod, '', attrib=True)) == [((M, ''), True, False)]


def test_class_details_errors(world):
    w = world
    ClassWorld(w)
    cls = w.typing_support.fDetails[(w.mod, 'C|0|')]
    it = Iter(w, None, None)
    with pytest.raises(AttributeError):
        it._InitForClassAttribResolution(None)
    w.typing_support.fDetails[(w.mod, 'C|0|')] = dc.CClassDetails('C|0|', cls.fPrimarySingle, [None])
    with pytest.raises(AttributeError):
        Iter(w, w.mod, 'C|0|', attrib=True)
    w.typing_support.fDetails[(w.mod, 'C|0|')] = 'details'
    with pytest.raises(TypeError):
        Iter(w, w.mod, 'C|0|', attrib=True)


# ---------------------------------------------------------------------------
# Import-stars and implicit packages

def StarWorld(tmp_path, **kw):
    w = sup.World(tmp_path, **kw)
    w.factory.SetModule('mod', [w.mod])
    return w


def Copies(steps):
    return [s[0] for s in steps]


def test_import_star_order_and_cycles(tmp_path):
    w = StarWorld(tmp_path)
    w.Add(w.mod, '', {'*': b':fother *;:fpkg *'})
    w.Add(w.other, '', {'*': b':fmod *;:fother *'})
    w.Add(w.pkg_init, '', {'*': b':fother *'})

    def Steps():
        it = Iter(w, w.mod, '', include_builtins=False)
        steps = []
        while True:
            r = it.GetNext()
            if r is END:
                break
            steps.append(r)
        return [(r.loc.fUrl.rsplit('/', 1)[-1],
                 r.key.scanned_scope if r.key.scanned_scope == '<dir>' else r.key.for_scope,
                 r.from_import_star, r.import_all_set) for r in steps]

    # A starred package brings in those of its modules its __all__ lists: the
    # record of its module names follows it, seen through the star.
    w.values.fValues[(w.pkg_init, '__all__')] = [['sub', 'v']]
    assert Steps() == [(M, '', False, None), ('other.py', '', True, None), ('__init__.py', '', True, {'sub', 'v'}),
                       ('__init__.py', '<dir>', True, {'sub', 'v'})]
    # Without __all__ none of them, but those the package's own imports
    # bind (importing a module binds it in its package), when their
    # condition holds.
    del w.values.fValues[(w.pkg_init, '__all__')]
    assert Steps() == [(M, '', False, None), ('other.py', '', True, None), ('__init__.py', '', True, None)]
    w.factory.SetImportName(w.pkg_init, 'pkg')
    for infos in ({'f': b':f.sub f'}, {'f': b':fpkg.sub.deeper f'}, {'f': b':I(True) :f.sub f;:I(False) :f.gone g'}):
        w.Add(w.pkg_init, '', dict(infos, **{'*': b':fother *'}))
        w.evaluator.fFalse.add(b'(False)')
        assert Steps()[-1] == ('__init__.py', '<dir>', True, {'sub'}), infos
    w.Add(w.pkg_init, '', {'*': b':fother *', 'f': b':f..sub f', 'g': b':fsub g', 'h': b':f.gone.sub h'})
    assert Steps()[-1] == ('__init__.py', '', True, None)
    # Nor of a package not scanned yet: what its star lets through waits for
    # its record.
    w.values.fValues[(w.pkg_init, '__all__')] = [['sub']]
    del w.cache.fRecords[(w.pkg_init, '')]
    steps = list(Iter(w, w.mod, '', include_builtins=False))
    assert [r if r is None else r.loc for r in steps] == [w.mod, w.other, None]


def test_import_star_all_sets(tmp_path):
    w = StarWorld(tmp_path)
    w.Add(w.mod, '', {'*': b':fother *;:fother *'})
    w.Add(w.other, '', {'*': b':fpkg.sub *'})
    w.factory.SetModule('pkg.sub', [w.pkg_sub])
    w.Add(w.pkg_sub, '', {})
    w.values.fValues[(w.other, '__all__')] = [['a', 'b'], ['c']]
    w.values.fValues[(w.pkg_sub, '__all__')] = [('b', 'z')]
    recs = list(Iter(w, w.mod, '', include_builtins=False))
    assert [r.import_all_set for r in recs[1:]] == [{'a', 'b'}, {'b'}]
    w.values.fValues[(w.pkg_sub, '__all__')] = []
    assert [r.import_all_set for r in list(Iter(w, w.mod, '', include_builtins=False))[1:]] == [{'a', 'b'}] * 2
    w.values.fValues[(w.other, '__all__')] = [[]]
    assert list(Iter(w, w.mod, '', include_builtins=False))[1].import_all_set == set()
    # A module that adds to its __all__ after assigning it (its top level reads
    # it: += or extend) lists more than the value: not known, unless the read
    # is under a condition that does not hold.
    w.Add(w.other, '', {'*': b':fpkg.sub *', '__all__': b':n0;:g1'})
    assert list(Iter(w, w.mod, '', include_builtins=False))[1].import_all_set is None
    w.Add(w.other, '', {'*': b':fpkg.sub *', '__all__': b':n0;:I(False) :g1'})
    w.evaluator.fFalse.add(b'(False)')
    assert list(Iter(w, w.mod, '', include_builtins=False))[1].import_all_set == set()
    w.Add(w.other, '', {'*': b':fpkg.sub *'})
    # A value that is no sequence leaves the set unknown instead of failing.
    w.values.fValues[(w.other, '__all__')] = [5]
    assert list(Iter(w, w.mod, '', include_builtins=False))[1].import_all_set is None
    del w.values.fValues[(w.other, '__all__')]
    recs = list(Iter(w, w.mod, '', include_builtins=False))
    assert recs[1].import_all_set is None and recs[1]._IsNameFilteredOut('_x')
    # A star of a module without __all__ passes on no private name, whatever
    # the modules before or after it list.
    w.values.fValues[(w.pkg_sub, '__all__')] = [('_b', 'z')]
    assert [r.import_all_set for r in list(Iter(w, w.mod, '', include_builtins=False))[1:]] == [None, {'z'}]
    w.values.fValues[(w.other, '__all__')] = [['_a', 'b']]
    del w.values.fValues[(w.pkg_sub, '__all__')]
    assert [r.import_all_set for r in list(Iter(w, w.mod, '', include_builtins=False))[1:]] == [{'_a', 'b'}, {'b'}]
    del w.values.fValues[(w.other, '__all__')]
    # skip_import_star: only implicit package records.
    assert [r.loc for r in Iter(w, w.mod, '', include_builtins=False, skip_import_star=True)] == [w.mod]


def test_missing_import_star_targets(tmp_path):
    w = StarWorld(tmp_path, stdlib_dirs=[str(tmp_path.as_uri()) + '/std'])
    ctx = w.Ctx()
    w.Add(w.mod, '', {'*': b':fnowhere *'})
    assert Walk(Iter(w, w.mod, '', include_builtins=False, ctx=ctx)) == [((M, ''), True, False), (None, True, False)]
    assert ctx.fIncomplete and ctx.fReasonIncomplete == 'missing-import-star'
    # "nt" and "posix" are passed over silently in the standard library only.
    std = sup.Loc(tmp_path / 'std' / 'os.py')
    (tmp_path / 'std').mkdir()
    (tmp_path / 'std' / 'os.py').write_text('')
    w.Add(std, '', {'*': b':fnt *;:I(False) :fnowhere *'})
    w.evaluator.fFalse.add(b'(False)')
    ctx = w.Ctx()
    assert Walk(Iter(w, std, '', include_builtins=False, ctx=ctx)) == [(('os.py', ''), True, False)]
    assert not ctx.fIncomplete
    w.Add(w.mod, '', {'*': b':fnt *'})
    ctx = w.Ctx()
    assert Walk(Iter(w, w.mod, '', include_builtins=False, ctx=ctx))[1] == (None, True, False)
    assert ctx.fReasonIncomplete == 'missing-import-star'
    with pytest.raises(AttributeError, match="'MarkAsIncomplete'"):
        list(dw.BlockFactIter(w.mod, '', w.engine, None, False, False))
    # The inner info-bytes iterator went back to its list even so.
    it = dw.InfoBytesIter(b'', None, None, None, None)
    assert it._fCompoundInfoBytes == b''


def test_implicit_package_extras(world):
    w = world
    w.Add(w.pkg_init, '', {'x': b'1'})
    it = Iter(w, w.pkg_init, '', include_builtins=False)
    assert Walk(it) == [(('__init__.py', ''), True, False), (('__init__.py', '<dir>'), True, False)]
    it = Iter(w, None, None)
    it._AddImplicitPackageInfoToExtraList(w.mod, None)
    assert it._fPendingNextInfoList is None and it._fPairsSeen is None
    it._AddImplicitPackageInfoToExtraList(w.pkg_init, None)
    it._AddImplicitPackageInfoToExtraList(w.pkg_init, None)
    assert len(it._fPendingNextInfoList) == 1
