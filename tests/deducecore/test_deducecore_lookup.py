"""tervan.deducecore: the native lookup side of the engine (records in
resolution order, compound info bytes taken apart, class attribute order,
module locations), over the hand-built records of test_deducecore."""

import os

import pytest

from tervan import deducecore as dc
from tervan import namefacts as nf

from test_deducecore import FakeContext, make_world, world  # noqa: F401  (fixtures)


@pytest.mark.parametrize('ibytes, parts, defines', [
    (None, (), False),
    (b'', (), False),
    # A read and a call's arguments give no value and do not define the name.
    (b':g;:C(1)', ((b':g', None, b':g', ord('g'), True), (b':C(1)', None, b':C(1)', ord('C'), True)), False),
    # Leading modifiers are kept apart; a ';' inside brackets does not split.
    (b':sK|0| :cK|0|(a;b);x', ((b':sK|0| :cK|0|(a;b)', [b':sK|0|'], b':cK|0|(a;b)', ord('c'), False),
                               (b'x', None, b'x', ord('!'), False)), True),
    # Bytes that are not UTF-8 are read with replacement characters.
    (b':n\xff', ((b':n\xef\xbf\xbd', None, b':n\xef\xbf\xbd', ord('n'), True),), True),
])
def test_parsed_info(ibytes, parts, defines):
    assert dc._ParsedInfo(ibytes) == (parts, defines)
    assert dc._ParsedInfo(ibytes) is dc._ParsedInfo(ibytes)
    assert dc._InfoDefines(ibytes) is defines
    assert dc._SplitInfo(ibytes) == [p[0] for p in parts]


def test_info_helpers_reject_bad_input():
    with pytest.raises(TypeError):
        dc._ParsedInfo('text')
    with pytest.raises(TypeError):
        dc._ParsedInfo([b':g'])
    # An info that names no scope defines none, even when it cannot be read.
    assert dc._DefinedScope(b':cK|0|(a)') == 'K|0|'
    assert dc._DefinedScope(b'x') is None
    assert dc._DefinedScopeOf(b':d(') is None
    assert dc._ClassNameParts('A|0|.B[int]') == ('A|0|.B|0|', 'A|0|', 'B')
    assert dc._ClassNameParts(['unhashable']) is None
    assert dc._WithIndices('A.B') == 'A|0|.B|0|'


class CountingCache(object):
    """The info cache seen through its Python interface, counting reads."""

    def __init__(self, cache):
        self.fCache = cache
        self.fReads = []

    def GetBlockFact(self, loc, scope_name, merge_secondary=True, needs_scan_set=None):
        self.fReads.append((loc, scope_name))
        return self.fCache.GetBlockFact(loc, scope_name, merge_secondary, needs_scan_set)


def test_find_name_records_in_resolution_order(world):
    w, e = world, world.engine
    w.cache.Add(w.a, 'C|0|', {'len': b':n;1'})
    w.cache.Add(w.a, 'C|0|.m|0|', {'len': b':g', 'k': b':n;2'}, scope_ibytes=b':mC|0|.m|0|(self)')
    w.cache.Add(w.a, 'C|0|:', {'k': b':n;3'}, inst_infos={'k': b':n;4'})
    w.cache.Add(w.a, '', {'len': b':n;5'})
    ctx = w.Ctx()

    def Found(scope, name, first_only=True):
        return [(r.for_scope, ib) for r, ib in dc._FindNameRecords(e, w.a, scope, name, ctx, first_only)]

    # The class scope is skipped, a read does not define, the builtins come last.
    assert Found('C|0|.m|0|', 'len', False) == [('', b':n;5'), ('', b':dlen|0|(obj)')]
    assert Found('C|0|.m|0|', 'len') == [('', b':n;5')]
    # An instance scope's own attributes come first.
    assert Found('C|0|:', 'k', False) == [('C|0|:', b':n;4')]
    assert Found('', 'nothing', False) == []
    assert dc._ResolutionOrder(e, w.a, 'C|0|.m|0|', ctx) == [
        (w.a, 'C|0|.m|0|'), (w.a, ''), (w.builtins, '')]
    assert dc._ResolutionOrder(e, w.a, '', ctx, False) == [(w.a, '')]
    with pytest.raises(TypeError):
        dc._FindNameRecords(e, w.a, 5, 'len', ctx)
    # Something else than a resolver is refused, as Python would.
    with pytest.raises(AttributeError):
        dc._FindNameRecords(e, w.a, '', 'len', ctx, True, object())
    with pytest.raises(AttributeError):
        dc._ClassScopes(e, w.a, 'C|0|', ctx, False, 'not a resolver')


def test_records_read_once_per_resolution_and_missing_scopes_marked(make_world):
    w = make_world(skip={('b', 'B|0|')})
    counting = CountingCache(w.mgr.fInfoCache)
    w.mgr.fInfoCache = counting
    try:
        from tervan import _deducecore_engine
        ctx = w.Ctx()
        r = _deducecore_engine._Resolver(w.engine, ctx)
        first = r.Record(w.a, 'C|0|')
        assert r.Record(w.a, 'C|0|') is first and first.for_scope == 'C|0|'
        assert r.Record(w.b, 'B|0|') is None and r.Record(w.b, 'B|0|') is None
        assert counting.fReads == [(w.a, 'C|0|'), (w.b, 'B|0|')]
        assert ctx.fScopesSeen == {(w.a, 'C|0|'), (w.b, 'B|0|')}
        assert ctx.fReasonIncomplete == 'cannot-scan'
        assert [item[:2] for item in ctx.fNeedsScan] == [(w.b, 'B|0|')]
        # The class attribute order of an instance: instance scope, class, bases.
        scopes = dc._ClassScopes(w.engine, w.a, 'C', ctx, True, r)
        assert [(rec.loc, rec.for_scope, inst) for rec, inst in scopes] == [
            (w.a, 'C|0|:', False), (w.a, 'C|0|', False), (w.b, 'B|0|:', False)]
        assert dc._ClassScopes(w.engine, w.a, 'C', ctx, True, r) is scopes
        assert dc._ClassScopes(w.engine, w.a, '', ctx, True) == []
    finally:
        w.mgr.fInfoCache = counting.fCache


def test_class_records_and_bases(world):
    w, e, ctx = world, world.engine, world.Ctx()
    single, bases = dc._ClassInfo(e, w.a, 'C|0|', ctx)
    assert (single.ibytes, single.loc, single.scope_name, bases) == (b':cC|0|(b.B)', w.a, '', ['b.B'])
    assert dc._ClassInfo(e, w.a, '', ctx) == (None, [])
    assert dc._HasClassRecord(e, w.a, 'C|0|', ctx) and not dc._HasClassRecord(e, w.a, 'D|0|', ctx)
    assert [(v.loc, v.GetDefinedScopeName()) for v in dc._BaseClasses(e, w.a, 'C|0|', ctx)] == [(w.b, 'B|0|')]
    assert dc._ObjectLoc(e, ctx) is None


def test_import_locations_of_packages_and_odd_names(world, tmp_path):
    from vornbase import location
    e = world.engine
    pkg = tmp_path / 'pkg' / 'sub'
    pkg.mkdir(parents=True)
    (tmp_path / 'pkg' / '__init__.py').write_text('')
    (pkg / '__init__.py').write_text('')
    (pkg / 'm.py').write_text('')
    m = location.CreateFromName(str(pkg / 'm.py'))
    assert e.GetLocForNameInImportNamespace('.', m) == location.CreateFromName(str(pkg / '__init__.py'))
    assert e.GetLocForNameInImportNamespace('..', m) == location.CreateFromName(str(tmp_path / 'pkg' / '__init__.py'))
    assert e.GetLocForNameInImportNamespace(b'.m', m) == m
    assert e.GetLocForNameInImportNamespace('', m) is None
    assert e.GetLocForNameInImportNamespace('.m', None) is None
    with pytest.raises(TypeError):
        e.GetLocForNameInImportNamespace(7, m)
    assert [dc._LocalPath(loc) for loc in (m, None, location.CreateFromUrl('http://x/y.py'))] == [
        str(pkg / 'm.py'), None, None]


def test_factory_module_locations_follow_import_resolution_changes(tmp_path):
    # The host factory's answers for absolute names are kept across questions
    # until it reports an import-resolution change; then the engine asks anew.
    from vornbase import analysis, location
    proj = tmp_path / 'proj'
    proj.mkdir()
    (proj / 'mod.py').write_text('')
    (proj / 'user.py').write_text('import mod\n')
    factory = analysis.CAnalysisFactory(str(proj))
    e = analysis.CAnalysisManager(factory).fDeduceCore
    user = location.CreateFromName(str(proj / 'user.py'))
    source, stub = (location.CreateFromName(str(proj / n)) for n in ('mod.py', 'mod.pyi'))
    assert e.GetLocForNameInImportNamespace('mod', user) == source
    assert e.GetLocForNameInImportNamespace('gone', user) is None
    (proj / 'mod.pyi').write_text('')
    (proj / 'gone.py').write_text('')
    # The factory has not looked again: neither has the engine.
    assert e.GetLocForNameInImportNamespace('mod', user) == source
    factory.ImportResolutionChanged()
    assert e.GetLocForNameInImportNamespace('mod', user) == stub
    assert e.GetLocForNameInImportNamespace('gone', user) == location.CreateFromName(str(proj / 'gone.py'))
    # An operation of the instance's own is asked every time.
    factory.GetAllLocsForName = lambda name, parent_loc=None, include_unparsed=False: [source]
    factory.GetPrimaryLocation = lambda loc: None
    assert e.GetLocForNameInImportNamespace('mod', user) == source


def test_relative_names_through_the_host_factory_name_what_python_imports(tmp_path):
    # A package before a module of the same name, the stub first as for an
    # absolute name, nothing beyond the top-level package; a directory off
    # the path still finds the modules beside the importing file.
    from vornbase import analysis, location
    proj = tmp_path / 'proj'
    for rel in ('pkg/__init__.py', 'pkg/sub/__init__.py', 'pkg/sub/user.py', 'pkg/dup.py', 'pkg/dup/__init__.py',
                'pkg/mod.py', 'pkg/mod.pyi', 'top.py', '../beside.py', '../loose/x.py', '../loose/y.py'):
        (proj / rel).parent.mkdir(parents=True, exist_ok=True)
        (proj / rel).write_text('')
    e = analysis.CAnalysisManager(analysis.CAnalysisFactory(str(proj))).fDeduceCore
    loc = lambda rel: location.CreateFromName(os.path.normpath(str(proj / rel)))  # noqa: E731
    user = loc('pkg/sub/user.py')
    for name, expected in [('..dup', 'pkg/dup/__init__.py'), ('..mod', 'pkg/mod.pyi'), ('.', 'pkg/sub/__init__.py'),
                           ('..', 'pkg/__init__.py'), ('...top', None), ('...', None), ('....beside', None)]:
        assert e.GetLocForNameInImportNamespace(name, user) == (expected and loc(expected)), name
    assert e.GetLocForNameInImportNamespace('.y', loc('../loose/x.py')) == loc('../loose/y.py')


def test_relative_module_files_are_regular_files(world, tmp_path):
    # A folder named like a module file is no module file; the stub and a
    # package's __init__ are looked for in that order.
    from vornbase import location
    e = world.engine
    (tmp_path / 'd.py').mkdir()
    (tmp_path / 'd.pyi').write_text('')
    (tmp_path / 'p').mkdir()
    (tmp_path / 'p' / '__init__.pyi').write_text('')
    (tmp_path / 'p' / '__init__.py').mkdir()
    (tmp_path / 'q.py').mkdir()
    m = location.CreateFromName(str(tmp_path / 'm.py'))
    loc = lambda name: location.CreateFromName(str(tmp_path / name))  # noqa: E731
    assert e.GetLocForNameInImportNamespace('.d', m) == loc('d.pyi')
    assert e.GetLocForNameInImportNamespace('.p', m) == loc('p/__init__.pyi')
    assert e.GetLocForNameInImportNamespace('.q', m) is None
    assert e.GetLocForNameInImportNamespace('.q\0', m) is None


class _ModuleRecords(object):
    """An info cache that has the module records of a few files: the infos of
    their names, by location."""

    class Record(object):
        does_not_exist = False

        def __init__(self, infos):
            self.fInfos = infos

        def GetInfoBytes(self, name, default=None, inst=False):
            return self.fInfos.get(name, default)

    def __init__(self, infos_by_loc):
        self.fInfos = infos_by_loc

    def GetBlockFact(self, loc, scope_name, merge_secondary=True, needs_scan_set=None):
        infos = self.fInfos.get(loc)
        return self.Record(infos) if infos is not None and scope_name == '' else None


@pytest.mark.parametrize('version, importer, found', [
    # 2.x: a module of the importing file's package comes first...
    ((2, 7, 18), 'pkg/user.py', 'pkg/helper.py'),
    ((2, 7, 18), 'pkg/__init__.py', 'pkg/helper.py'),
    # ...unless the file imports absolute_import, is in no package or is a
    # stub (written in 3.x)
    ((2, 7, 18), 'pkg/absolute.py', 'helper.py'),
    ((2, 7, 18), 'main.py', 'helper.py'),
    ((2, 7, 18), 'pkg/user.pyi', 'helper.py'),
    # 3.x names are absolute
    ((3, 11, 4), 'pkg/user.py', 'helper.py'),
])
def test_2x_import_of_a_module_of_the_own_package(tmp_path, version, importer, found):
    from vornbase import analysis, location
    from conftest import fake_interpreter
    proj = tmp_path / 'proj'
    for rel in ('pkg/__init__.py', 'pkg/helper.py', 'pkg/user.py', 'pkg/user.pyi', 'pkg/absolute.py', 'helper.py',
                'main.py'):
        (proj / rel).parent.mkdir(parents=True, exist_ok=True)
        (proj / rel).write_text('import helper\n')
    loc = lambda rel: location.CreateFromName(str(proj / rel))  # noqa: E731
    mgr = analysis.CAnalysisManager(analysis.CAnalysisFactory(str(proj), fake_interpreter(tmp_path, version)))
    mgr.fInfoCache = _ModuleRecords({loc('pkg/absolute.py'): {'absolute_import': b':f__future__ absolute_import;:n0'},
                                     loc('pkg/user.py'): {'helper': b':phelper;:n0'}})
    assert mgr.fDeduceCore.GetLocForNameInImportNamespace('helper', loc(importer)) == loc(found)
