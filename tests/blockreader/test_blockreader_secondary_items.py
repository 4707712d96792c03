"""tervan.blockreader: what a secondary scan of one scope derives from the
items of its record -- derived records of other scopes with their prefixed
infos, global and nonlocal names, attribute and item assignments, called
names with their callables and argument types, type variables of generic
classes and named-tuple class names.

Records are stored directly in a real info cache (tests/blockreader/secondary_support.py)
and resolved by the engine stand-in of tervan.deducecore."""

import ast
import os

import pytest

from tervan import blockreader as br
from tervan import namefacts as nf
from tervan import deducecore as dc

from secondary_support import Loc, Logger, make_world  # noqa: F401  (fixture)

SS = br.CSingleScopeSecondaryScanner


class Scanner(SS):
    """A scanner that keeps its log lines (no method overridden)."""
DERIVED_INFO = '_CSingleScopeSecondaryScanner__DerivedInfo'


def Url(loc):
    return nf.EncodeUrl(loc.fUrl)


class Project(object):
    """One project directory: m.py (scanned), o.py (another project file),
    a stub and the builtins stub, each its own primary location."""

    def __init__(self, w):
        self.w = w
        self.m = w.File('m.py', 'pass\n')
        self.o = w.File('o.py', 'pass\n')
        self.stub = w.File('s.pyi', '')
        self.builtins = w.mgr.fLocCache.GetBuiltinLoc()
        (w.fDir / 'lib').mkdir()
        self.std = w.File('lib/std.py', 'pass\n')
        self.fSpecs = {}
        factory = w.mgr.fAnalysisFactory
        factory._fStdlibDirs = (Loc(w.fDir / 'lib').fUrl,)
        for loc in (self.m, self.o, self.stub, self.builtins, self.std):
            factory.SetPrimaryLocation(loc, loc)
        factory.SetModule('o', [self.o])
        factory.SetModule('std', [self.std])
        self.Add(self.builtins, '', {'int': b':cint|0|', 'str': b':cstr|0|', 'object': b':cobject|0|'})
        # object, the last base of every class, has its records as in a scanned stub.
        self.Add(self.builtins, 'object|0|', {}, scope_ibytes=b':cobject|0|')
        self.Add(self.builtins, 'object|0|:', {})

    def Add(self, loc, scope, infos, scope_ibytes=None):
        """Stores the scope's record anew with these names added to those
        stored before."""
        spec = self.fSpecs.setdefault((loc, scope), [{}, b''])
        spec[0].update(infos)
        if scope_ibytes is not None:
            spec[1] = scope_ibytes
        return self.w.Add(loc, scope, spec[0], scope_ibytes=spec[1])

    def Scanner(self, loc, scope, engine=None):
        lg, lines = Logger()
        rec = self.w.cache.GetBlockFact(loc, scope)
        assert rec is not None
        s = Scanner(rec, lg)
        s.lines = lines
        return s

    def Ctx(self):
        return self.w.mgr.fDeduceCore.NewContext(1e18, 1)

    def Derived(self, s, loc, scope):
        return s.fDerivedInfoDict.get((loc, scope))


@pytest.fixture
def p(make_world):
    return Project(make_world())


def _LoggedAfterStart(s):
    return [line for line in s.lines if not line.startswith('Scan state changed')]


# ---------------------------------------------------------------------------
# Derived records for other scopes

def test_derived_record_made_once_per_target_with_its_scopes_seen(p):
    w, m, o = p.w, p.m, p.o
    p.Add(m, '', {'f': b':df|0|()'})
    p.Add(m, 'f|0|', {'a': b':n;1'})
    os.utime(o.fPathname, (1000.0, 1000.0))
    p.Add(o, '', {})
    s = p.Scanner(m, 'f|0|')
    assert s._AddDerivedFor(m) is True and s._AddDerivedFor(p.stub) is False
    assert s._AddDerivedFor(p.builtins) is False
    ctx = p.Ctx()
    d, existing = getattr(s, DERIVED_INFO)(nf.FullyScopedForScopeName(m, ''), ctx)
    assert existing.for_scope == '' and existing.type_equivs == {'f': b':df|0|()'}
    k = d.key
    assert (k.for_loc, k.for_scope, k.scan_name, k.scanned_loc, k.scanned_scope) == (m, '', ':d', m, 'f|0|')
    assert d.disk_mtime == w.cache.GetBlockFact(m, 'f|0|').disk_mtime != 1000.0
    assert d.incomplete is False and d.type_equivs == {} and d.inst_type_equivs is None
    assert d.scope_seen_dict == {(m, 'f|0|'): w.cache.GetDiskModTimeUsed(m)}
    # A second call for the same target hands out the same record and adds
    # what the context has seen since.
    ctx.AddScopeSeen(o, '')
    d2, _ = getattr(s, DERIVED_INFO)(nf.FullyScopedForScopeName(m, ''), ctx)
    assert d2 is d and set(d.scope_seen_dict) == {(m, 'f|0|'), (o, '')}
    # A target in another file takes that file's modification time in use.
    d3, _ = getattr(s, DERIVED_INFO)(nf.FullyScopedForScopeName(o, ''), ctx)
    assert d3.disk_mtime == w.cache.GetDiskModTimeUsed(o) == 1000.0
    assert list(s.fDerivedInfoDict) == [(m, ''), (o, '')]


def test_derived_record_refused_without_record_or_above_twenty_merged(p):
    from tervan import blockfact as bf
    w, m = p.w, p.m
    p.Add(m, '', {})
    p.Add(m, 'T|0|', {})
    s = p.Scanner(m, '')
    ctx = p.Ctx()
    assert getattr(s, DERIVED_INFO)(nf.FullyScopedForScopeName(m, 'Nope|0|'), ctx) == (None, None)
    assert _LoggedAfterStart(s) == ["Not adding more derived info for %r\n" % nf.FullyScopedForScopeName(m, 'Nope|0|'),
                                    "  existing is None\n"]

    def AddSecondary(k):
        rec = bf.CBlockFact(bf.BlockFactKey(m, 'T|0|', ':d', m, 'h%d|0|' % k), b'', 1.0, False)
        rec.type_equivs = {'a%d' % k: b'1'}
        w.real.AddBlockFactListForSingleScan(m, 'h%d|0|' % k, ':d', [rec], True)

    for k in range(19):
        AddSecondary(k)
    assert len(w.cache.GetBlockFact(m, 'T|0|').merged_keys) == 20
    del s.lines[:]
    d, existing = getattr(s, DERIVED_INFO)(nf.FullyScopedForScopeName(m, 'T|0|'), ctx)
    assert d is not None and s.lines == []
    AddSecondary(19)
    d, existing = getattr(s, DERIVED_INFO)(nf.FullyScopedForScopeName(m, 'T|0|'), ctx)
    assert d is None and len(existing.merged_keys) == 21
    assert s.lines == ["Not adding more derived info for %r\n" % nf.FullyScopedForScopeName(m, 'T|0|')]


def test_prefixed_infos_and_their_merge(p):
    w, m, o = p.w, p.m, p.o
    p.Add(m, '', {})
    p.Add(m, 'f|0|', {})
    p.Add(o, '', {})
    s = p.Scanner(m, 'f|0|')
    ctx = p.Ctx()
    mod, _ = getattr(s, DERIVED_INFO)(nf.FullyScopedForScopeName(m, ''), ctx)
    own, _ = getattr(s, DERIVED_INFO)(nf.FullyScopedForScopeName(m, 'f|0|'), ctx)
    other, _ = getattr(s, DERIVED_INFO)(nf.FullyScopedForScopeName(o, ''), ctx)
    u = b':u' + Url(m) + b' '
    cases = [  # (record, info, prefixed)
        (mod, b'a;:n', b':sf|0| a;:sf|0| :n'),
        (own, b'a;:n', b'a;:n'),
        (other, b':n', u + b':sf|0| :n'),
        (other, b':sg|0| x', u + b':sg|0| x'),   # a scope prefix is never doubled
        (mod, b':Bint', b':Bint'),                # builtins marker: no prefix at all
        (mod, b'f(a;b);c', b':sf|0| f(a;b);:sf|0| c'),  # ';' inside brackets does not split
    ]
    for rec, info, prefixed in cases:
        assert s._PrefixInfoBytes(info, rec) == prefixed, info
    s._AddDerivedInfoForName(mod, False, 'n', b'b')
    s._AddDerivedInfoForName(mod, False, 'n', b'b')
    assert mod.type_equivs == {'n': b':sf|0| b'}
    s._AddDerivedInfoForName(mod, False, 'n', b'a')
    assert mod.type_equivs == {'n': b':sf|0| a;:sf|0| b'}
    s._AddDerivedInfoForName(mod, True, 'n', b'c')
    assert mod.inst_type_equivs == {'n': b':sf|0| c'} and mod.type_equivs == {'n': b':sf|0| a;:sf|0| b'}


def test_resolve_in_this_scope_reports_incomplete_as_none(p):
    w, m = p.w, p.m
    p.Add(m, '', {'x': b':n;1'})
    s = p.Scanner(m, '')
    ctx = p.Ctx()
    assert [(v.IsInstance(), v.GetClassNameOfInstance()) for v in s._ResolveInThisScope('x', True, ctx)] == [
        (True, 'int|0|')]
    ctx.MarkAsIncomplete('cannot-scan')
    assert s._ResolveInThisScope('x', True, ctx) is None


# ---------------------------------------------------------------------------
# Global and nonlocal names

def test_global_names_reach_the_module_scope(p):
    w, m = p.w, p.m
    p.Add(m, '', {'f': b':df|0|()', 'x': b':n;0', 'g': b':G'})
    p.Add(m, 'f|0|', {'x': b':G;:n;1;:Hint;y', 'y': b':G'})
    s = p.Scanner(m, 'f|0|')
    ctx = p.Ctx()
    s._AddInfoForGlobal('x', ctx)
    s._AddInfoForGlobal('y', ctx)
    d = p.Derived(s, m, '')
    expected = b':sf|0| :!x'
    for part in (b':sf|0| :n', b':sf|0| :Hint'):
        expected = nf.JoinInfoBytes(expected, part)
    assert d.type_equivs == {'x': expected, 'y': b':sf|0| :!y'}
    # `global g` in the module scope itself writes nothing.
    top = p.Scanner(m, '')
    top._AddInfoForGlobal('g', ctx)
    assert top.fDerivedInfoDict == {}


def test_nonlocal_names_reach_the_nearest_assigning_function(p):
    w, m = p.w, p.m
    p.Add(m, '', {'outer': b':douter|0|()', 'x': b':n;0'})
    p.Add(m, 'outer|0|', {'x': b':n;0', 'mid': b':douter|0|.mid|0|()'})
    p.Add(m, 'outer|0|.mid|0|', {'x': b':o;:Hint'})     # annotated only: not the target
    p.Add(m, 'outer|0|.mid|0|.inner|0|', {'x': b':o'})
    s = p.Scanner(m, 'outer|0|.mid|0|.inner|0|')
    s._AddInfoForNonlocal('x', p.Ctx())
    assert list(s.fDerivedInfoDict) == [(m, 'outer|0|')]
    assert p.Derived(s, m, 'outer|0|').type_equivs == {'x': b':souter|0|.mid|0|.inner|0| :!x'}
    # An enclosing scope without a record is passed over.
    w2 = p.w
    p.Add(m, 'a|0|', {'y': b':n;1'})
    p.Add(m, 'a|0|.c|0|.d|0|', {'y': b':o'})
    s = p.Scanner(m, 'a|0|.c|0|.d|0|')
    s._AddInfoForNonlocal('y', p.Ctx())
    assert p.Derived(s, m, 'a|0|').type_equivs == {'y': b':sa|0|.c|0|.d|0| :!y'}
    # Nothing when no enclosing function assigns the name (the module never counts).
    s._AddInfoForNonlocal('x', p.Ctx())
    assert list(s.fDerivedInfoDict) == [(m, 'a|0|')]


def test_global_and_nonlocal_through_scan_are_stored(p):
    w, m = p.w, p.m
    p.Add(m, '', {'f': b':df|0|()', 'x': b':n;0'})
    p.Add(m, 'f|0|', {'x': b':G;:n;1', 'g': b':dg|0|()', 'z': b':n;2'})
    p.Add(m, 'f|0|.g|0|', {'z': b':o;:n;3'})
    # Each stored record depends on the scopes it saw: check each after its scan.
    assert p.Scanner(m, 'f|0|.g|0|').Scan(1e18) is br.kFinishedScanning
    assert w.cache.GetBlockFact(m, 'f|0|').type_equivs['z'] == nf.JoinInfoBytes(b':n;2', b':sf|0|.g|0| :!z')
    assert p.Scanner(m, 'f|0|').Scan(1e18) is br.kFinishedScanning
    assert w.cache.GetBlockFact(m, '').type_equivs['x'] == nf.JoinInfoBytes(
        b':n;0', nf.JoinInfoBytes(b':sf|0| :!x', b':sf|0| :n'))


# ---------------------------------------------------------------------------
# Attribute and item assignments

def test_attribute_assignments_reach_instance_class_and_module(p):
    w, m, o = p.w, p.m, p.o
    p.Add(m, '', {'C': b':cC|0|', 'o': b':po', 'int': b':n;1'})
    p.Add(m, 'C|0|', {'m': b':mC|0|.m|0|(self)'}, scope_ibytes=b':cC|0|')
    p.Add(m, 'C|0|:', {})
    p.Add(m, 'C|0|.m|0|', {'self': b':l', 'self.items': b':n;[]', 'C.count': b':n;0'})
    p.Add(o, '', {})
    s = p.Scanner(m, 'C|0|.m|0|')
    ctx = p.Ctx()
    assert s._ScanForSetAttr('self.items', b':n', ctx) is False
    assert s._ScanForSetAttr('C.count', b':n', ctx) is False
    inst = p.Derived(s, m, 'C|0|:')
    assert inst.inst_type_equivs == {'items': nf.JoinInfoBytes(b':sC|0|.m|0| :n', b':sC|0|.m|0| []')}
    assert inst.type_equivs == {}
    assert p.Derived(s, m, 'C|0|').type_equivs == {'count': nf.JoinInfoBytes(b':sC|0|.m|0| :n',
                                                                              b':sC|0|.m|0| 0')}
    # A module of another file: the infos carry the scanned file's url.
    p.Add(m, '', {'o.flag': b':n;True'})
    top = p.Scanner(m, '')
    assert top._ScanForSetAttr('o.flag', b':n', ctx) is False
    u = b':u' + Url(m) + b' :s '
    assert p.Derived(top, o, '').type_equivs == {'flag': nf.JoinInfoBytes(u + b':n', u + b'True')}
    # Through Scan, stored for the instance scope.
    assert p.Scanner(m, 'C|0|.m|0|').Scan(1e18) is br.kFinishedScanning
    assert w.cache.GetBlockFact(m, 'C|0|:').inst_type_equivs['items'] == inst.inst_type_equivs['items']


def test_assignments_that_write_nothing(p):
    w, m = p.w, p.m
    p.Add(p.std, '', {'Enc': b':cEnc|0|'})
    p.Add(p.std, 'Enc|0|', {}, scope_ibytes=b':cEnc|0|')
    p.Add(p.std, 'Enc|0|:', {})
    p.Add(m, '', {'a': b':n;1', 'd': b':n;{}', 'int': b':cint|0|', 'a.b[0]': b':n;1', 'd[1:2]': b'x',
                  'int.attr': b':n;1', 'x': b':n;1', 'std': b':pstd', 'std.flag': b':n;1',
                  'e': b':n;std.Enc()', 'e.attr': b':n;1'})
    s = p.Scanner(m, '')
    ctx = p.Ctx()
    assert s._ScanForSetAttr('a.b[0]', b':n', ctx) is False        # attribute part is no single name
    assert s._ScanSubscriptTarget('a.b[0]', b':n', ctx) is False   # three parts
    assert s._ScanSubscriptTarget('d[1:2]', b'x', ctx) is False    # a slice
    assert s._ScanSubscriptTarget('d[]', b'x', ctx) is False
    p.Add(m, '', {'int': b':Bint'})
    assert s._ScanForSetAttr('int.attr', b':n', ctx) is False      # a class of the builtins stub
    assert s._ScanForSetAttr('std.flag', b':n', ctx) is False      # a standard-library module
    assert s._ScanForSetAttr('e.attr', b':n', ctx) is False        # and an instance of its class
    assert [v.GetClassNameOfInstance() for v in s._ResolveInThisScope('e', True, ctx)] == ['Enc|0|']
    assert s.fDerivedInfoDict == {}
    # Through Scan: nothing derived, nothing stored.
    assert p.Scanner(m, '').Scan(1e18) is br.kFinishedScanning
    assert 'AddBlockFactListForSingleScan' not in w.cache.Names()


GENERIC = {'M': b':cM|0|(Generic[K,V])', 'K': b':n;TypeVar("K")', 'V': b':n;TypeVar("V")'}


def _GenericWorld(p, setitem=b':mM|0|.__setitem__|0|(self,k:K,v:V)', **methods):
    w, m = p.w, p.m
    p.Add(m, '', GENERIC)
    body = {'__setitem__': setitem}
    body.update(methods)
    p.Add(m, 'M|0|', body, scope_ibytes=GENERIC['M'])
    p.Add(m, 'M|0|:', {})


def test_item_assignment_specialises_a_generic_container(p):
    w, m = p.w, p.m
    _GenericWorld(p)
    p.Add(m, 'f|0|', {'d': b':n;M()', 'd[1]': b"'s'", 'y': b':n;M()', 'y[k]': b'1'})
    s = p.Scanner(m, 'f|0|')
    ctx = p.Ctx()
    assert s._ScanSubscriptTarget('d[1]', b':tstr|0|:', ctx) is False
    assert p.Derived(s, m, 'f|0|').type_equivs == {'d': b':YM|0|[int|0|,str|0|]'}
    # An assigned expression stands for the type of its value there.
    assert s._ScanSubscriptTarget('d[1]', b"'s'", ctx) is False
    assert p.Derived(s, m, 'f|0|').type_equivs == {'d': b":YM|0|[int|0|,type(:u" + Url(m) + b" :sf|0| 's')]"}
    # A key that says nothing leaves its variable unbound: ().Any.
    assert s._ScanSubscriptTarget('y[k]', b'1', ctx) is True   # k resolves to nothing: retried
    # An object whose class has no details: the context's time decides.
    p.Add(m, 'f|0|', {'o': b':po', 'o[0]': b'1'})
    p.Add(p.o, '', {})
    assert p.Scanner(m, 'f|0|')._ScanSubscriptTarget('o[0]', b'1', p.Ctx()) is False


def test_methods_with_type_variables_are_told_again_and_bad_signatures_raise_again(p):
    w, m = p.w, p.m
    _GenericWorld(p, get=b':mM|0|.get|0|(self,k:K)', size=b':mM|0|.size|0|(self,n:int)')
    s = p.Scanner(m, '')
    ctx = p.Ctx()

    def Method(ibytes):
        return nf.SingleResolvedInfo(ibytes, m, 'M|0|', None)

    # A signature met again is not parsed again: the answer stays the same.
    for _ in range(2):
        assert s._MethodWithTypeVariable(Method(b':mM|0|.get|0|(self,k:K)'), ctx) is True
        assert s._MethodWithTypeVariable(Method(b':mM|0|.size|0|(self,n:int)'), ctx) is False
        assert s._MethodWithTypeVariable(Method(b':mM|0|.bare|0|(self)'), ctx) is False
    # A signature the parser refuses raises every time (nothing is kept for it).
    for _ in range(2):
        with pytest.raises(Exception):
            s._MethodWithTypeVariable(Method(b':mM|0|.bad|0|(self,k:K,(x)'), ctx)


# ---------------------------------------------------------------------------
# Called names and argument types

def _CallWorld(p):
    w, m, o = p.w, p.m, p.o
    p.Add(m, '', {'C': b':cC|0|', 'f': b':df|0|(a,b,c)', 'x': b':n;C()', 'o': b':po', 'S': b':cS|0|'})
    p.Add(m, 'C|0|', {'__init__': b':mC|0|.__init__|0|(self,a)', '__new__': b':mC|0|.__new__|0|(cls,a)',
                      'meth': b':mC|0|.meth|0|(self,a)', '__call__': b':mC|0|.__call__|0|(self,q)'},
          scope_ibytes=b':cC|0|')
    p.Add(m, 'C|0|:', {})
    for scope in ('f|0|', 'C|0|.__init__|0|', 'C|0|.__new__|0|', 'C|0|.meth|0|', 'C|0|.__call__|0|'):
        p.Add(m, scope, {})
    p.Add(m, 'S|0|', {}, scope_ibytes=b':cS|0|')
    p.Add(m, 'S|0|:', {})
    p.Add(o, '', {'g': b':dg|0|(a)'})
    p.Add(o, 'g|0|', {})


def test_call_with_literal_and_instance_arguments_end_to_end(p):
    w, m = p.w, p.m
    _CallWorld(p)
    p.Add(m, '', {'f': b":df|0|(a,b,c);:C(1,'a',x)"})
    s = p.Scanner(m, '')
    assert s.Scan(1e18) is br.kFinishedScanning
    stored = w.cache.GetBlockFact(m, 'f|0|').type_equivs
    assert {k: v for k, v in stored.items() if k.startswith(':a')} == {
        ':a0': b':tint|0|:', ':a1': b':tstr|0|:', ':a2': b':u' + Url(m) + b' :s C|0|:'}


def test_callables_of_functions_classes_instances_and_others(p):
    w, m = p.w, p.m
    _CallWorld(p)
    s = p.Scanner(m, '')
    ctx = p.Ctx()

    def Callables(text):
        return sorted(v.ibytes for v in s._GetCallables(nf.FullyScopedName(m, '', text), ctx))

    assert Callables('f') == [b':df|0|(a,b,c)']
    assert Callables('C') == [b':mC|0|.__init__|0|(self,a)', b':mC|0|.__new__|0|(cls,a)']
    assert Callables('x') == [b':mC|0|.__call__|0|(self,q)']
    assert Callables('S') == []          # no __init__ or __new__ of its own
    assert Callables('o') == []          # a module
    assert Callables('x.meth') == [b':mC|0|.meth|0|(self,a)']
    # The engine's own set is never changed.

    class Engine(dc.CDeduceCore):
        fLast = None

        def Resolve(self, term, ctx=None):
            r = dc.CDeduceCore.Resolve(self, term, ctx)
            if term.name == 'C':
                Engine.fLast = (r, frozenset(r))
            return r

    w2 = p.w
    w2.mgr.fDeduceCore = Engine(w2.mgr)
    s2 = SS(w.cache.GetBlockFact(m, ''), Logger()[0])
    got = s2._GetCallables(nf.FullyScopedName(m, '', 'C'), p.Ctx())
    assert got is not Engine.fLast[0] and Engine.fLast[0] == Engine.fLast[1]
    assert len(got) == 2


def test_derived_list_and_argument_keys(p):
    w, m, o = p.w, p.m, p.o
    _CallWorld(p)
    p.Add(m, '', {'f': b':df|0|(a,b,c);:C(a + b,x)', 'x.meth': b':C(1)', 'o.g': b':C(x)', 'C': b':cC|0|;:C(2)'})
    s = p.Scanner(m, '')
    ctx = p.Ctx()
    assert s._ScanCalledName('f', b':C(a + b,x)', ctx) is False
    assert s._ScanCalledName('x.meth', b':C(1)', ctx) is False
    assert s._ScanCalledName('o.g', b':C(x)', ctx) is False
    assert s._ScanCalledName('C', b':C(2)', ctx) is False
    assert s._ScanCalledName('f', b':C()', ctx) is False
    inst_x = b':u' + Url(m) + b' :s C|0|:'
    assert p.Derived(s, m, 'f|0|').type_equivs == {':a1': inst_x}         # a + b: no entry, position kept
    assert p.Derived(s, m, 'C|0|.meth|0|').type_equivs == {':a1': b':tint|0|:'}   # bound: receiver is 0
    assert p.Derived(s, m, 'C|0|.__init__|0|').type_equivs == {':a1': b':tint|0|:'}
    assert p.Derived(s, m, 'C|0|.__new__|0|').type_equivs == {':a1': b':tint|0|:'}
    assert p.Derived(s, o, 'g|0|').type_equivs == {':a0': inst_x}     # already carries :u and :s
    # Functions, unbound and bound methods, given directly.
    derived = p.Derived(s, m, 'f|0|')
    values = [nf.SingleResolvedInfo(b':df|0|(a)', m, '', None),
              nf.SingleResolvedInfo(b':UC|0|.meth|0|(self,a)', m, 'C|0|', None),
              nf.SingleResolvedInfo(b':mC|0|.meth|0|(self,a)', m, 'C|0|', None)]
    for v, key in zip(values, (':a0', ':a0', ':a1')):
        derived.type_equivs.clear()
        s._AddInfoForUsedArgs([(derived, v, None)], [b'1', None], ctx)
        assert list(derived.type_equivs) == [key]


def test_argument_text_parsed_only_when_some_callable_takes_it(p):
    w, m = p.w, p.m
    _CallWorld(p)
    p.Add(p.builtins, '', {'len': b':dlen|0|(obj)'})
    parsed = []

    class Counting(Scanner):
        def _GetArgInfoBytesList(self, called_ibytes, ctx):
            parsed.append(called_ibytes)
            return Scanner._GetArgInfoBytesList(self, called_ibytes, ctx)

    s = Counting(w.cache.GetBlockFact(m, ''), Logger()[0])
    ctx = p.Ctx()
    assert [v.ibytes for v in s._GetCallables(nf.FullyScopedName(m, '', 'len'), ctx)] == [b':dlen|0|(obj)']
    assert s._ScanCalledName('len', b':C(x)', ctx) is False    # a def of the builtins stub: no triple
    assert parsed == [] and s.fDerivedInfoDict == {}
    assert s._ScanCalledName('f', b':C(x)', ctx) is False
    assert parsed == [b':C(x)']


def test_incomplete_callables_are_retried_and_then_used(p, make_world):
    calls = []

    class Engine(dc.CDeduceCore):
        def Resolve(self, term, ctx=None):
            r = dc.CDeduceCore.Resolve(self, term, ctx)
            if term.name == 'f' and ctx is not None:
                calls.append(term.name)
                ctx.MarkAsIncomplete(self.fReason)
            return r

    for reason, first in (('cannot-scan', br.kTimedOut), ('out-of-time', br.kTimedOut),
                          ('recursive-inference', br.kFinishedScanning)):
        w = make_world(engine_class=Engine)
        Engine.fReason = reason
        q = Project(w)
        _CallWorld(q)
        q.Add(q.m, '', {'f': b':df|0|(a,b,c);:C(1)'})
        s = q.Scanner(q.m, '')
        ctx = q.Ctx()
        assert s._ScanCalledName('f', b':C(1)', ctx) is (first is br.kTimedOut)
        assert (s.fDerivedInfoDict == {}) is (first is br.kTimedOut)
        s = q.Scanner(q.m, '')
        assert s.Scan(1e18) is first
        if first is br.kTimedOut:
            assert w.cache.GetBlockFact(q.m, 'f|0|').type_equivs.get(':a0') is None
            assert s.Scan(1e18) is br.kFinishedScanning    # the final try takes the partial answer
        assert w.cache.GetBlockFact(q.m, 'f|0|').type_equivs[':a0'] == b':tint|0|:'


def test_call_whose_argument_waits_for_a_scan_is_retried(make_world):
    # f(1, x) where x's value lies in a scope not scanned yet: the engine
    # reports the resolution incomplete for want of a scan and asks for it.
    class Engine(dc.CDeduceCore):
        fScanned = False

        def Resolve(self, term, ctx=None):
            if term.name == 'x' and ctx is not None and not Engine.fScanned:
                ctx.MarkAsIncomplete('cannot-scan')
                return set()
            return dc.CDeduceCore.Resolve(self, term, ctx)

    for scanned_by_retry in (True, False):
        w = make_world(engine_class=Engine)
        Engine.fScanned = False
        q = Project(w)
        _CallWorld(q)
        q.Add(q.m, '', {'f': b':df|0|(a,b,c);:C(1,x)'})
        s = q.Scanner(q.m, '')
        assert s.Scan(1e18) is br.kTimedOut        # kept for one more try
        Engine.fScanned = scanned_by_retry
        assert s.Scan(1e18) is br.kFinishedScanning
        args = {k: v for k, v in w.cache.GetBlockFact(q.m, 'f|0|').type_equivs.items() if k.startswith(':a')}
        x = {':a1': b':u' + Url(q.m) + b' :s C|0|:'} if scanned_by_retry else {}
        assert args == dict({':a0': b':tint|0|:'}, **x)



def test_call_whose_argument_is_cut_short_is_retried_and_takes_what_was_found(make_world):
    # f(1, x) where x's resolution was cut short for a reason no scan
    # removes (it met itself again): the first try leaves the argument out
    # and keeps the call; the retry takes the values found.
    class Engine(dc.CDeduceCore):
        def Resolve(self, term, ctx=None):
            found = dc.CDeduceCore.Resolve(self, term, ctx)
            if term.name == 'x' and ctx is not None:
                ctx.MarkAsIncomplete('recursive-inference')
            return found

    w = make_world(engine_class=Engine)
    q = Project(w)
    _CallWorld(q)
    q.Add(q.m, '', {'f': b':df|0|(a,b,c);:C(1,x)'})
    s = q.Scanner(q.m, '')
    assert s.Scan(1e18) is br.kTimedOut
    assert s.Scan(1e18) is br.kFinishedScanning
    args = {k: v for k, v in w.cache.GetBlockFact(q.m, 'f|0|').type_equivs.items() if k.startswith(':a')}
    assert args == {':a0': b':tint|0|:', ':a1': b':u' + Url(q.m) + b' :s C|0|:'}

ARG_TYPES = [
    ('None', b':tNone|0|:'), ('True', b':tbool|0|:'), ('False', b':tbool|0|:'),
    ('10', b':tint|0|:'), ('1.5', b':tfloat|0|:'), ('-1', b':tint|0|:'), ('+2.5', b':tfloat|0|:'),
    ('-x', None), ('1 + 2', None), ('10j', b':tcomplex|0|:'), ('-1.5J', b':tcomplex|0|:'), ('0x1f', b':tint|0|:'),
    ('10L', b':tint|0|:'),
    ("'a'", b':tstr|0|:'), ("b'x'", b':tbytes|0|:'), ("rb'x'", b':tbytes|0|:'), ("u'x'", b':tstr|0|:'),
    ("f'{x}'", b':tstr|0|:'), ("'a'.join(y)", b':tstr|0|:'),
    ('{}', b':tdict|0|:'), ('{1, 2}', b':tset|0|:'), ('{k: v}', b':tdict|0|:'), ('{**kw}', b':tdict|0|:'),
    ('{x for x in y}', b':tset|0|:'), ('[x for x in y]', b':tlist|0|:'), ('[]', b':tlist|0|:'),
    ('()', b':ttuple|0|:'), ('(a,)', b':ttuple|0|:'), ('(a, b)', b':ttuple|0|:'), ('((a, b))', None),
    ('(a)', None), ('(x for x in y)', None), ('[1][0]', None), ('{}.keys()', None), ('(1, 2)[0]', None),
    ('int', b':B:cint|0|'), ('two', b':u{b} :s int|0|:;:u{b} :s str|0|:'), ('nothing', None), ('C', b':cC|0|'),
    ('g', b':u{o} :s :dg|0|(a)'),
]


def test_argument_types(p):
    w, m, o = p.w, p.m, p.o
    p.Add(m, '', {'two': b':n;1;"s"', 'C': b':cC|0|', 'g': b':fo g'})
    p.Add(o, '', {'g': b':dg|0|(a)'})
    s = p.Scanner(m, '')
    ctx = p.Ctx()
    got = [(text, s._GetInfoBytesForResolvedArgText(text, ctx)) for text, _ in ARG_TYPES]
    want = [(text, None if exp is None else exp.replace(b'{o}', Url(o)).replace(b'{b}', Url(p.builtins)))
            for text, exp in ARG_TYPES]
    assert got == want
    assert s._GetArgInfoBytesList(b":C(1, a + b, 'x',(a))", ctx) == [b':tint|0|:', None, b':tstr|0|:', None]
    # A Python 2 configuration (or none at all) types u'x' as unicode.
    w.mgr.fAnalysisFactory.SetVersion((2, 7, 18))
    w.mgr.fLocCache.Clear()
    assert s._GetInfoBytesForResolvedArgText("u'x'", ctx) == b':tunicode|0|:'
    # ... and an integer with the L suffix as long (3.x code reads it as int).
    assert [s._GetInfoBytesForResolvedArgText(t, ctx) for t in ('10L', '-0x7fl', '10')] == [
        b':tlong|0|:', b':tlong|0|:', b':tint|0|:']


@pytest.mark.parametrize('args, expected', [
    # The commas of a lambda's own parameters cut no argument.
    (b"lambda a,b: a,1,'x'", [None, b':tint|0|:', b':tstr|0|:']),
    (b"lambda a,b=lambda c,d: c: a,[]", [None, b':tlist|0|:']),
    (b"1,lambda*a,**k: 0,{}", [b':tint|0|:', None, b':tdict|0|:']),
    (b"lambda: 0,1", [None, b':tint|0|:']),
    (b"'lambda',lambdas,[lambda a,b: a],1", [b':tstr|0|:', None, b':tlist|0|:', b':tint|0|:']),
])
def test_a_lambda_argument_of_several_parameters_is_one_argument(p, args, expected):
    p.Add(p.m, '', {})
    s = p.Scanner(p.m, '')
    assert s._GetArgInfoBytesList(b':C(' + args + b')', p.Ctx()) == expected


# ---------------------------------------------------------------------------
# Type variables of generic classes

def test_method_call_binds_type_variables(p):
    w, m = p.w, p.m
    _GenericWorld(p, put=b':mM|0|.put|0|(self,k:K,v:V)', only_v=b':mM|0|.only_v|0|(self,v:V)',
                  listy=b':mM|0|.listy|0|(self,v:List[V])', dflt=b':mM|0|.dflt|0|(self,k:K,v:V=None)',
                  typed=b':mM|0|.typed|0|(self,k:K,c:C)', twice=b':mM|0|.twice|0|(self,a:K,b:K)')
    p.Add(m, '', dict(GENERIC, C=b':cC|0|', D=b':cD|0|(C)', c=b':n;C()', dd=b':n;D()', two=b':n;1;"s"'))
    p.Add(m, 'C|0|', {}, scope_ibytes=b':cC|0|')
    p.Add(m, 'D|0|', {}, scope_ibytes=b':cD|0|(C)')
    p.Add(m, 'f|0|', {'x': b':n;M()'})
    s = p.Scanner(m, 'f|0|')

    def Written(call, args):
        s.fDerivedInfoDict.clear()
        ctx = p.Ctx()
        assert s._ScanCalledName(call, b':C(' + args + b')', ctx) is False
        d = p.Derived(s, m, 'f|0|')
        return None if d is None else d.type_equivs.get('x')

    assert Written('x.put', b"1,'s'") == b':YM|0|[int|0|,str|0|]'
    assert Written('x.only_v', b'1') == b':YM|0|[().Any,int|0|]'
    assert Written('x.only_v', b'two') is None          # two classes: ().Any, nothing bound
    assert Written('x.twice', b"1,'s'") == b':YM|0|[str|0|,().Any]'
    assert Written('x.listy', b'1') is None             # List[V] is no bare type variable
    assert Written('x.dflt', b'1') is None              # fewer arguments than parameters
    assert Written('x.typed', b'1,c') == b':YM|0|[int|0|,().Any]'
    assert Written('x.typed', b'1,dd') is None          # a subclass instance does not match
    assert Written('x.typed', b'1,2') == b':YM|0|[int|0|,().Any]'  # a literal is accepted


def test_hint_of_resolved_values(p):
    w, m = p.w, p.m
    p.Add(m, '', {})
    p.Add(m, 'f|0|', {})
    s = p.Scanner(m, 'f|0|')
    lit = nf.SingleResolvedInfo(b':tint|0|:', p.builtins, '', None)
    inst = nf.CreateSingleResolvedForInstance(m, 'A|0|.B|0|')
    plain = nf.SingleResolvedInfo(b'y.z', m, 'f|0|', None)
    assert s._GetHintFromResolved({lit}) == b'int|0|'
    assert s._GetHintFromResolved({inst}) == b'(:u' + Url(m) + b' :sA|0| B|0|)'
    assert s._GetHintFromResolved({plain}) == b'type(:u' + Url(m) + b' :sf|0| y.z)'
    assert s._GetHintFromResolved({lit, inst}) == b'().Any'
    assert s._GetHintFromResolved(set()) == b'().Any'


# ---------------------------------------------------------------------------
# Named tuple classes

class Hint(object):
    """Any object with the method serves as a hint value."""

    def __init__(self, inner, kind='hint'):
        self.fInner = inner
        self.fKind = kind

    def GetInstanceHintFromClassHint(self):
        return self.fInner

    def IsDef(self):
        return False

    def IsTypeHint(self):
        return self.fKind == 'hint'


@pytest.mark.parametrize('inner, name', [
    (b"NamedTuple('Point', [('x', int)])", 'Point'),
    (b"().NamedTuple(\"Point\", [])", 'Point'),
    (b"NamedTuple(name, [])", None),
    (b"NamedTuple()", None),
    (b"NamedTuple", None),
    (b"Point", None),
    (None, None),
])
def test_named_tuple_class_name(p, inner, name):
    p.Add(p.m, '', {})
    s = p.Scanner(p.m, '')
    assert s._FindNamedTupleClassName(Hint(inner)) == name


def test_named_tuple_class_gets_named_argument_keys(p):
    w, m = p.w, p.m
    p.Add(m, '', {})
    s = p.Scanner(m, '')
    d, _ = getattr(s, DERIVED_INFO)(nf.FullyScopedForScopeName(m, ''), p.Ctx())
    s._AddInfoForUsedArgs([(d, Hint(b"NamedTuple('Point', [])"), None),
                           (d, Hint(b"Other"), None), (d, Hint(b"NamedTuple('Q', [])", 'cls'), None)],
                          [b':tint|0|:', b':tint|0|:'], p.Ctx())
    assert d.type_equivs == {':a0 Point': b':tint|0|:', ':a1 Point': b':tint|0|:'}


# ---------------------------------------------------------------------------
# Python forms and assertions

def test_python_forms_refuse_wrong_argument_types(p):
    w, m = p.w, p.m
    p.Add(m, '', {})
    s = p.Scanner(m, '')
    ctx = p.Ctx()
    d, _ = getattr(s, DERIVED_INFO)(nf.FullyScopedForScopeName(m, ''), ctx)
    bad = [
        ('_GetInfoBytesForResolvedArgText', (5, ctx)),
        ('_GetInfoBytesForReducedResolved', ([],)),
        ('_GetHintFromResolved', ([],)),
        ('_GetTypevarMethodList', ([], ctx)),
        ('_GetDerivedListForCallables', ([], ctx)),
        ('_AddMethodToResolved', (m, 'C|0|', b'x', frozenset(), ctx)),
        ('_GetCallables', ('f', ctx)),
        ('_ScanCalledName', (5, b':C()', ctx)),
        ('_ScanCalledName', ('f', ':C()', ctx)),
        ('_ScanForSetAttr', ('a.b', b':n', 'ctx')),
        ('_ScanSubscriptTarget', (5, b':n', ctx)),
        ('_AddInfoForGlobal', (5, ctx)),
        ('_AddInfoForNonlocal', (b'x', ctx)),
        ('_PrefixInfoBytes', ('x', d)),
        ('_PrefixInfoBytes', (b'x', 'not a record')),
        ('_AddDerivedInfoForName', ('no record', False, 'n', b'x')),
        (DERIVED_INFO, ('', ctx)),
        (DERIVED_INFO, (nf.FullyScopedForScopeName(m, ''), None)),
        ('_AddInfoForSpecializedGenerics', ('x.put', [], (), ctx)),
        ('_OneArgMatches', (None, None, [], ctx)),
        ('_OneArgMatches', ('single', None, set(), ctx)),
        ('_MethodWithTypeVariable', (b':mC|0|.m|0|(self)', ctx)),
        ('_ProcessSingleCalledTypevarMethod', ('x', None, 'single', [], ctx)),
        ('_ScanForSetAttr', ('a.b', 'x', ctx)),
        ('_ScanSubscriptTarget', ('d[0]', 'x', ctx)),
    ]
    for method, args in bad:
        with pytest.raises(TypeError):
            getattr(s, method)(*args)
    # A scanner made without its constructor raises instead of reading.
    raw = SS.__new__(SS)
    with pytest.raises(TypeError):
        raw._AddDerivedFor(m)
    with pytest.raises(TypeError):
        raw._ResolveInThisScope('x', True, ctx)
    # The per-callable variant calls a step that nothing defines.
    with pytest.raises(AttributeError):
        s._ScanCalledNameForArgsUsed([nf.SingleResolvedInfo(b':df|0|()', m, '', None)], ['1'], ctx)
    assert s._ScanCalledNameForArgsUsed([], ['1 + 2'], ctx) is None


def test_preconditions_are_assertions(pyrun):
    code = r'''
import os, sys, pathlib, tempfile
sys.path.insert(0, %r)
from secondary_support import MakeWorld, Logger
from tervan import blockreader as br, namefacts as nf
w = MakeWorld(pathlib.Path(tempfile.mkdtemp()))
m = w.File('m.py', 'pass\n')
from tervan import blockfact as bf
rec = bf.CBlockFact(bf.BlockFactKey(m, '', ':p', m, ''), b'', os.stat(m.fPathname).st_mtime, False)
rec.type_equivs = {}
w.real.AddBlockFact(rec)
s = br.CSingleScopeSecondaryScanner(w.cache.GetBlockFact(m, ''), Logger()[0])
ctx = w.mgr.fDeduceCore.NewContext(1e18, 1)
for call in (lambda: s._CSingleScopeSecondaryScanner__DerivedInfo(nf.FullyScopedName(m, 'C', 'x'), ctx),
             lambda: s._AddDerivedInfoForName(w.cache.GetBlockFact(m, ''), False, 5, b'x'),
             lambda: s._ScanSubscriptTarget('a.b', b'x', ctx),
             lambda: s._ScanForSetAttr('ab', b':n', ctx)):
    try:
        print(repr(call()))
    except AssertionError:
        print('AssertionError')
'''
    import os
    tests_dir = os.path.dirname(os.path.abspath(__file__))
    on = pyrun(code % tests_dir)
    off = pyrun(code % tests_dir, optimize=True)
    assert on.returncode == 0 and off.returncode == 0, on.stderr + off.stderr
    assert on.stdout.split() == ['AssertionError'] * 4
    assert off.stdout.split() == ['(None,', 'None)', 'None', 'False', 'False']


# ---------------------------------------------------------------------------
# Real code: global and nonlocal names of standard-library modules copied
# into a project, scanned whole (primary, then secondary)

def _FunctionScopes(tree):
    """(scope name, node, enclosing [(scope name, node)]) of every function,
    scope names as the span cache gives them."""
    found = []

    def visit(node, scope_name, chain, counts):
        for child in ast.iter_child_nodes(node):
            if isinstance(child, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
                k = counts.get(child.name, 0)
                counts[child.name] = k + 1
                name = '%s|%d|' % (child.name, k)
                name = name if not scope_name else scope_name + '.' + name
                if not isinstance(child, ast.ClassDef):
                    found.append((name, child, list(chain)))
                visit(child, name, chain + [(name, child)], {})
            elif not isinstance(child, ast.Lambda):
                visit(child, scope_name, chain, counts)

    visit(tree, '', [], {})
    return found


def _OwnNodes(func):
    """The nodes of a function's own body (nested scopes left out)."""
    todo = list(ast.iter_child_nodes(func))
    while todo:
        node = todo.pop()
        yield node
        if not isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef, ast.Lambda)):
            todo.extend(ast.iter_child_nodes(node))


def _Assigns(func, name):
    return any(isinstance(n, ast.Name) and n.id == name and isinstance(n.ctx, ast.Store) for n in _OwnNodes(func))


@pytest.mark.parametrize('module', ['tempfile', 'functools'])
def test_global_and_nonlocal_names_of_real_modules(make_world, module):
    import shutil
    w = make_world()
    path = w.fDir / (module + '.py')
    shutil.copy('/usr/lib/python3.11/%s.py' % module, path)
    loc = Loc(path)
    w.mgr.fAnalysisFactory.SetPrimaryLocation(loc, loc)
    primary = br.CWholeFilePrimaryScanner(loc, ':p')
    assert primary.Scan(1e18) is br.kFinishedScanning
    primary.destroy()
    whole = br.CWholeFileSecondaryScanner(loc, ':d', Logger()[0])
    # As the planner does: scopes whose derived records went stale while the
    # file is scanned are handed back to the whole-file scanner.
    w.real.connect('needs-scan-added', lambda cache, needs, *rest: whole.FilterNeedsScan(needs))
    for _ in range(1000):
        if whole.Scan(1e18) is br.kFinishedScanning:
            break
    assert whole.fScanState is br.kFinishedScanning
    assert w.cache.Names()[-2:] == ['ChangeScansDone', 'WriteToDatabase']
    assert ':d' in w.real._GetPerFile(loc, False).fScansDone.split(',')
    whole.destroy()
    expected = []
    for scope, func, chain in _FunctionScopes(ast.parse(path.read_text())):
        for stmt in _OwnNodes(func):
            if isinstance(stmt, ast.Global):
                expected += [('', scope, x) for x in stmt.names if _Assigns(func, x)]
            elif isinstance(stmt, ast.Nonlocal):
                for x in stmt.names:
                    owner = [s for s, node in chain if not isinstance(node, ast.ClassDef) and _Assigns(node, x)]
                    expected.append((owner[-1], scope, x))
    assert expected
    for target, scope, x in expected:
        value = w.cache.GetBlockFact(loc, target).type_equivs[x]
        assert (b':s%s :!%s' % (scope.encode(), x.encode())) in value.split(b';'), (target, scope, x)
