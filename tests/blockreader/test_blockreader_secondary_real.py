"""Secondary scans of real code: copies of two standard-library modules in a
project directory, primary- then secondary-scanned whole through the real
analysis factory, info cache and inference engine; the global and nonlocal
names `ast` finds reach the scopes they belong to."""

import ast
import os
import shutil
import time

import pytest

import singleton
import tervan.blockfact as bf
import tervan.blockreader as br
from screenkit import widgetglue
from tervan import factbase
from tervan import namefacts as nf
from vornbase import analysis, location
from vornutils import savable

STDLIB = '/usr/lib/python3.11'
NAMES = ('tempfile.py', 'functools.py')
PRIMARY, DERIVED = ':p', ':d'

_DEFS = (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)
_FUNCS = (ast.FunctionDef, ast.AsyncFunctionDef)


def _Scopes(tree):
    """[(scope name, node)] for every class and def, named as the scanners
    name them (the leaf's index counts earlier definitions of that name in
    the same scope)."""
    found = []

    def visit(node, scope_name, counts):
        for child in ast.iter_child_nodes(node):
            if isinstance(child, _DEFS):
                k = counts.get(child.name, 0)
                counts[child.name] = k + 1
                leaf = '%s|%d|' % (child.name, k)
                name = leaf if not scope_name else scope_name + '.' + leaf
                found.append((name, child))
                visit(child, name, {})
            elif not isinstance(child, ast.Lambda):
                visit(child, scope_name, counts)

    visit(tree, '', {})
    return found


def _Own(node):
    """The nodes of a def's own scope (nested scopes left out)."""
    stack = list(ast.iter_child_nodes(node))
    while stack:
        n = stack.pop()
        yield n
        if not isinstance(n, _DEFS + (ast.Lambda, ast.ListComp, ast.SetComp, ast.DictComp, ast.GeneratorExp)):
            stack.extend(ast.iter_child_nodes(n))


def _Assigned(node):
    return {n.id for n in _Own(node) if isinstance(n, ast.Name) and isinstance(n.ctx, ast.Store)}


def _Declared(node, kind):
    return {name for n in _Own(node) if isinstance(n, kind) for name in n.names}


def _Expected(tree):
    """[(target scope, name, declaring scope)] for globals and nonlocals that
    the declaring function assigns."""
    scopes = _Scopes(tree)
    by_name = dict(scopes)
    out = []
    for name, node in scopes:
        if not isinstance(node, _FUNCS):
            continue
        assigned = _Assigned(node)
        for x in sorted(_Declared(node, ast.Global) & assigned):
            out.append(('', x, name))
        for x in sorted(_Declared(node, ast.Nonlocal) & assigned):
            parent = name
            while True:
                parent = nf.ParentScopeName(parent)
                assert parent, (name, x)
                pnode = by_name[parent]
                if isinstance(pnode, _FUNCS) and x in _Assigned(pnode):
                    break
            out.append((parent, x, name))
    return out


def _Run(scanner):
    for _ in range(10000):
        state = scanner.Scan(time.time() + 0.5)
        if state in (br.kFinishedScanning, br.kScanAbandoned):
            return state
    raise AssertionError('scan did not finish')


@pytest.fixture
def project(tmp_path, monkeypatch):
    for n in NAMES:
        shutil.copy(os.path.join(STDLIB, n), tmp_path / n)
    reg = singleton.GetSingletons()
    monkeypatch.setattr(reg, 'fSavableMgr', savable.CSavableManager(1000))
    monkeypatch.setattr(reg, 'fCacheMgr', savable.CCacheManager())
    old = reg.fAnalysisMgr
    mgr = analysis.InstallAnalysisManager(project_dir=str(tmp_path))
    mgr.fFactBase = factbase.CFactBase(str(tmp_path / 'facts.db'), poll_interval_ms=0)
    mgr.fPrimaryScanName = PRIMARY
    mgr.fDerivedScanName = DERIVED
    ic = bf.CInfoCacheImpl(mgr, mgr.fLocCache)
    mgr.fInfoCache = ic
    ic.SetScanNames([PRIMARY, DERIVED])
    yield mgr, [location.CreateFromName(str(tmp_path / n)) for n in NAMES]
    ic.destroy()
    mgr.DestroyBlockTextStore()
    mgr.fFactBase.destroy()
    widgetglue.clear()
    singleton.SetSingleton('fAnalysisMgr', old)


def test_real_modules_scanned_whole_and_globals_and_nonlocals_derived(project):
    mgr, locs = project
    ic = mgr.fInfoCache
    for loc in locs:
        assert mgr.fLocCache.WantDerivedInfo(loc)
        s = br.CWholeFilePrimaryScanner(loc, PRIMARY)
        assert _Run(s) is br.kFinishedScanning
        s.destroy()
    for loc in locs:
        # As the planner does while a whole-file scan is its active item, each
        # needs-scan set goes through the scanner's filter (which takes back
        # the scopes whose derived records went stale).
        s = br.CWholeFileSecondaryScanner(loc, DERIVED, None)
        conn = ic.connect('needs-scan-added', lambda cache, needs_scan, priority: s.FilterNeedsScan(needs_scan))
        assert _Run(s) is br.kFinishedScanning
        ic.disconnect(conn)
        s.destroy()
        assert DERIVED in ic._GetPerFile(loc, False).fScansDone, loc
    counts = {'global': 0, 'nonlocal': 0}
    for loc in locs:
        with open(loc.fPathname, 'rb') as f:
            tree = ast.parse(f.read())
        for target, x, declaring in _Expected(tree):
            counts['global' if target == '' else 'nonlocal'] += 1
            rec = ic.GetBlockFact(loc, target)
            assert rec is not None and x in rec.type_equivs, (loc, target, x)
            parts = nf.NonNestedSplit(rec.type_equivs[x], b';')
            want = b':s' + declaring.encode() + b' :!' + x.encode()
            assert want in parts, (loc, target, x, rec.type_equivs[x])
    # Both kinds occur in these modules (tempfile's globals, functools' caches).
    assert counts['global'] >= 3 and counts['nonlocal'] >= 3, counts


def test_called_item_cut_by_a_missing_scan_is_retried_with_the_partial_result(tmp_path):
    """A called item whose callables resolve incomplete for want of a scan,
    even the last item, stops the call; the retry accepts the partial result
    and writes the argument type into the callee's derived record."""
    import secondary_support as ss
    from tervan import deducecore as dc

    class Engine(dc.CDeduceCore):
        resolved = []

        def Resolve(self, term, ctx=None):
            r = dc.CDeduceCore.Resolve(self, term, ctx)
            if term.name == 'f' and ctx is not None:
                self.resolved.append(term.name)
                ctx.MarkAsIncomplete(ctx.kCannotScan)
            return r

    old = singleton.GetSingletons().fAnalysisMgr
    w = ss.MakeWorld(tmp_path, engine_class=Engine)
    try:
        f = w.File('m.py', 'def f(a): pass\nf(1)\n')
        # The call is the record's last item: its retry comes after the list ran out.
        rec = w.Add(f, '', {'f': b':C(1);:df|0|(a)'})
        w.Add(f, 'f|0|', {'a': b':p'})
        s = br.CSingleScopeSecondaryScanner(rec, None)
        assert s.Scan(1e18) is br.kTimedOut and Engine.resolved == ['f']
        assert s.Scan(1e18) is br.kFinishedScanning and Engine.resolved == ['f', 'f']
        derived = w.real.GetBlockFact(f, 'f|0|')
        assert b':tint|0|:' in nf.NonNestedSplit(derived.type_equivs[':a0'], b';')
    finally:
        w.real.destroy()
        w.mgr.fFactBase.destroy()
        widgetglue.clear()
        singleton.SetSingleton('fAnalysisMgr', old)


CONTAINER_SUBCLASSES = """
from typing import List, TypeVar

T = TypeVar('T')
V = TypeVar('V')


class Items(List[T]):
    pass


class Numbers(list[int]):
    pass


class Plain(list):
    pass


class Pairs(dict[str, V]):
    pass


def fill():
    items = Items()
    items.append(b'x')
    nums = Numbers()
    nums.append('x')
    plain = Plain()
    plain.append(1)
    pairs = Pairs()
    pairs.setdefault('k', 1.5)
"""


def test_container_subclass_is_specialised_by_its_own_type_variables(project, tmp_path):
    # append and setdefault bind the type variables of the builtins stub's
    # list and dict. Numbers and Plain have none of their own; Pairs has one,
    # the dict's values; Items keeps the list's item as T.
    mgr, _locs = project
    typeshed = mgr.fAnalysisFactory.fTypeshedDir
    if typeshed is None:
        pytest.skip('typeshed stubs not installed')
    for stub in ('builtins.pyi', 'typing.pyi'):
        _Run(br.CWholeFilePrimaryScanner(location.CreateFromName(os.path.join(typeshed, stub)), PRIMARY))
    path = tmp_path / 'containers.py'
    path.write_text(CONTAINER_SUBCLASSES)
    loc = location.CreateFromName(str(path))
    _Run(br.CWholeFilePrimaryScanner(loc, PRIMARY))
    _Run(br.CWholeFileSecondaryScanner(loc, DERIVED, None))
    hints = {k: v.split(b';')[0] for k, v in mgr.fInfoCache.GetBlockFact(loc, 'fill|0|').type_equivs.items()
             if v.startswith(b':Y')}
    assert hints == {'items': b':YItems|0|[bytes|0|]', 'pairs': b':YPairs|0|[float|0|]'}


NAMES_BOUND_IN_EXPRESSIONS = """
def g(a):
    return a


def h(b):
    return b


def k(c):
    return c


def plain(d):
    return d


def f(items):
    x = 'text'
    out = [g(x) for x in [1, 2]]
    y = b'bytes'
    gen = (h(y) for y in [2.5])
    z = 'z'
    fn = lambda z: k(z)
    fn(1)
    call = g
    handled = [call(3) for call in (plain,)]
    w = 'w'
    plain(w)
    return out, gen, handled
"""


def test_names_bound_inside_expressions_give_no_argument_types(project, tmp_path):
    # A comprehension variable or a lambda parameter that shares its name with
    # a local of the function is another variable: what the local holds says
    # nothing of what a call inside the expression passes (g is called with
    # ints, h with a float, k with an int, and call(3) is plain(3), not g(3)).
    mgr, _locs = project
    path = tmp_path / 'within.py'
    path.write_text(NAMES_BOUND_IN_EXPRESSIONS)
    loc = location.CreateFromName(str(path))
    _Run(br.CWholeFilePrimaryScanner(loc, PRIMARY))
    _Run(br.CWholeFileSecondaryScanner(loc, DERIVED, None))
    args = {scope: {k: v for k, v in mgr.fInfoCache.GetBlockFact(loc, scope).type_equivs.items() if k.startswith(':a')}
            for scope in ('g|0|', 'h|0|', 'k|0|', 'plain|0|')}
    assert args == {'g|0|': {}, 'h|0|': {}, 'k|0|': {}, 'plain|0|': {':a0': b':tstr|0|:'}}
