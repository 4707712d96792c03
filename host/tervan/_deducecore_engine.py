"""The operations of the type-inference engine of `tervan.deducecore`.

The engine's classes are native (their layouts and method tables are what
other modules bind); each of their operations lands here with the object
itself as the first argument.

Resolution reads the per-scope records (`CBlockFact`) through the analysis
manager's info cache. A name is looked up in the interpreter's order (the
scope, the enclosing function scopes, the module, the builtins module); its
info bytes become resolved symbols (`CSingleResolvedInfo`), imports are
followed to the module they name, and equivalents and calls are resolved in
turn. Trailers (".x", "()", "[...]") then act on the values found: attributes
of modules, classes (with their bases, object last) and instances (a function
of the class is bound through an instance, as its staticmethod or
classmethod decorator makes it), instances of called classes, the values of
called functions (their return hint, else the union of their return
statements; of overloads, those that accept the call's arguments), items of
tuples and of the typing module's special forms, and generic classes with
their type arguments. What resolutions share (the attribute scopes of a
class, the values of a function's returns) is kept in a context-aware cache
with the scopes it was read from. Every operation works under an inference
context (`CInferContext` of `tervan.deduceframe`): it records the scopes it read,
passes on the scopes that still need a scan ("cannot-scan"), stops when the
context is out of time ("out-of-time"), and notices recursion.
"""

import ast
import keyword
import os
import re
import sys
import unicodedata

import singleton
from vornbase import location
from tervan import deducecore as _dc
from tervan import namefacts as nf

kCannotScan = 'cannot-scan'
kOutOfTime = 'out-of-time'

# The end value of the engine's own iterators (until tervan.deducewalkers
# serves them).
kExhaustedIterValue = object()

# Kinds of infos that record a use of a name without giving it a value (":C"
# holds the arguments of a call of the name, not a value of it).
_kNoValueKinds = frozenset(b'nghGoHA@PDC')
# Kinds that only mark reads, declarations or the arguments of a call of the
# name: a name whose infos are all of these is not defined by the scope.
_kNotDefiningKinds = frozenset(b'ghGoC')
# The class every class derives from, in the builtins module.
kObjectClass = 'object|0|'
# Classes whose instances a type hint names as type variables, not values.
_kTypeVarClasses = frozenset(['TypeVar|0|', 'ParamSpec|0|', 'TypeVarTuple|0|'])


def _IsTypeVarValue(v):
    """Whether a value is a type variable: an instance of TypeVar (or
    ParamSpec, TypeVarTuple), the class specialised by the call that
    declares it (TypeVar|0|['T',]) or not."""
    return v.kind == nf.kInstanceKind and (v.GetClassNameOfInstance() or '').split('[', 1)[0] in _kTypeVarClasses

_kSpecialForms = frozenset([
    'Any', 'Union', 'Optional', 'Type', 'Callable', 'ClassVar', 'Final', 'Literal', 'Annotated',
    'Tuple', 'List', 'Dict', 'Set', 'FrozenSet', 'DefaultDict', 'Generic', 'Protocol', 'NoReturn',
    'Never', 'TypeGuard', 'Concatenate', 'Self', 'LiteralString', 'Required', 'NotRequired', 'Unpack',
])
# Special forms whose subscripts stand for instances of the classes named.
_kContainerForms = {'List': 'list|0|', 'Dict': 'dict|0|', 'Set': 'set|0|', 'FrozenSet': 'frozenset|0|',
                    'Tuple': 'tuple|0|', 'DefaultDict': 'dict|0|'}


def _OptionalModule(name):
    """The module `name`, or None when it is not installed."""
    module = sys.modules.get(name)
    if module is not None:
        # Imported already: what importing it again would give.
        return module
    import importlib
    try:
        return importlib.import_module(name)
    except ModuleNotFoundError as exc:
        if exc.name == name:
            return None
        raise


# ---------------------------------------------------------------------------
# Set-up

def _InitEngine(engine, ana_mgr):
    from tervan import deducecore
    from tervan import _quickreach
    if ana_mgr is None:
        ana_mgr = singleton.GetSingletons().fAnalysisMgr
    engine.fAnalysisMgr = ana_mgr
    engine._fLocCache = getattr(ana_mgr, 'fLocCache', None)
    engine.fLog = _quickreach.CLogger()
    engine._fSimpleConditionEvaluator = deducecore.CSimpleConditionEvaluator(engine)
    engine._fTypingGenericSupport = deducecore.CTypingGenericSupport(engine, engine._fLocCache)
    finder = _OptionalModule('tervan.constfinder')
    if finder is not None:
        engine.fValueFinder = finder.ValueFinder(engine)
        if engine._fLocCache is None or isinstance(engine._fLocCache, nf.CLocationCache):
            engine._fLiteralSupport = finder.CLiteralSupport(engine)
    quirks = _OptionalModule('tervan.deducequirks')
    if quirks is not None and hasattr(quirks, 'CSpecialCasedTypesSupport'):
        engine._fSpecialCasedTypesSupport = quirks.CSpecialCasedTypesSupport(
            engine, engine._fTypingGenericSupport)


def _destroy_impl(engine):
    cache = engine._fResolveCache
    engine._fResolveCache = False
    if cache:
        cache.destroy()
    # The star-import answers the native resolver kept read this engine's records.
    from tervan import deducecore
    forget = getattr(deducecore, '_ForgetStarAnswers', None)
    if forget is not None:
        forget()
    for name in ('_fSimpleConditionEvaluator', '_fTypingGenericSupport', '_fSpecialCasedTypesSupport',
                 '_fLiteralSupport', 'fValueFinder'):
        companion = getattr(engine, name)
        setattr(engine, name, None)
        if companion is not None and hasattr(companion, 'destroy'):
            companion.destroy()
    engine.fAnalysisMgr = None


def _Factory(engine):
    mgr = engine.fAnalysisMgr
    return getattr(mgr, 'fAnalysisFactory', None) if mgr is not None else None


# ---------------------------------------------------------------------------
# Contexts

# Entries the engine's cache of attribute scopes and function returns is
# trimmed back to.
kResolveCacheSize = 20000


def _ResolveCache(engine):
    """The engine's context-aware cache of what resolutions share (the
    attribute scopes of classes, the values of function returns), made on
    first use; None once the engine is destroyed or without
    tervan.deduceframe."""
    cache = engine._fResolveCache
    if cache is None:
        frame = _OptionalModule('tervan.deduceframe')
        if frame is None:
            engine._fResolveCache = False
            return None
        cache = engine._fResolveCache = frame.CContextAwareCache('deducecore-resolve', kResolveCacheSize)
    return cache or None


def _IsInferContext(ctx):
    frame = sys.modules.get('tervan.deduceframe')
    return frame is not None and isinstance(ctx, frame.CInferContext)


# tervan.deduceframe's context class, once imported (importing a submodule by
# name again each time goes through the import system's Python code).
_gInferContextType = None


def NewContext(engine, end_time, ignore_cache):
    global _gInferContextType
    ctx_type = _gInferContextType
    if ctx_type is None:
        from tervan import deduceframe
        ctx_type = _gInferContextType = deduceframe.CInferContext
    return ctx_type(end_time=end_time, logger=engine.fLog, ignore_cache=ignore_cache)


def _Reason(ctx, name, default):
    return getattr(type(ctx), name, default)


# ---------------------------------------------------------------------------
# Records

_gCoreType = None


def _CoreType():
    global _gCoreType
    if _gCoreType is None:
        from tervan import deducecore
        _gCoreType = deducecore.CDeduceCore
    return _gCoreType


# The lookup side is native: records in resolution order, compound info bytes
# taken apart, the attribute order of classes, module locations.
from tervan.deducecore import (  # noqa: E402
    _GetBlockFact as GetBlockFact, _Record, _DefinedScope, _DefinedScopeOf, _ParsedInfo, _SplitInfo, _InfoDefines,
    _FindNameRecords, _ResolutionOrder, _ClassNameParts, _WithIndices, _ClassInfo, _HasClassRecord, _BaseClasses,
    _ClassScopes, _ObjectLoc, _LocalPath)


def GetIsDef(engine, loc, scope_name, ctx=None):
    rec = _Record(engine, loc, scope_name, ctx)
    if rec is not None and rec.scope_kind:
        return nf.IsDefKind(rec.scope_kind)
    parent, leaf = nf.ParentAndLeafScopeNames(scope_name) if scope_name else (None, None)
    if parent is None:
        return False
    prec = _Record(engine, loc, parent, ctx)
    if prec is None:
        return False
    ibytes = prec.GetInfoBytes(nf.RemoveAllScopeIndicies(leaf))
    if not ibytes:
        return False
    for part in _SplitInfo(ibytes):
        _prefixes, rest = nf.PopLeadingPrefixes(part)
        if nf.IsDefKind(nf.GetInfoBytesKind(rest)) and _DefinedScope(rest) == scope_name:
            return True
    return False


_kClassKind = nf.kClassKind
_ParentScopeName = nf.ParentScopeName

# ':u' prefixes -> the locations they name.
_gUrlPrefixLocs = {}
# Entries the per-text tables hold before they start afresh.
kMaxParsedInfos = 65536


def _UrlPrefixLoc(prefix):
    loc = _gUrlPrefixLocs.get(prefix)
    if loc is None:
        if len(_gUrlPrefixLocs) >= kMaxParsedInfos:
            _gUrlPrefixLocs.clear()
        loc = _gUrlPrefixLocs[prefix] = location.CreateFromUrl(nf.DecodeUrl(prefix[2:]).decode('utf-8'))
    return loc


def _LocCache(engine):
    return engine._fLocCache


def _BuiltinLoc(engine):
    cache = _LocCache(engine)
    return cache.GetBuiltinLoc() if cache is not None else None


def _TypingLoc(engine):
    cache = _LocCache(engine)
    return cache.GetTypingLoc() if cache is not None else None


# ---------------------------------------------------------------------------
# Imports

def _ModuleFileIn(dir_path, parts):
    base = os.path.join(dir_path, *parts)
    for candidate in (base + '.py', base + '.pyi', os.path.join(base, '__init__.py'),
                      os.path.join(base, '__init__.pyi')):
        if os.path.isfile(candidate):
            return location.CreateFromName(candidate)
    return None


def _ImportNameForLoc(engine, loc):
    name = _dc._NamespacePackageName(loc)
    if name is not None:
        return name
    cache = _LocCache(engine)
    if cache is not None:
        try:
            name = cache.GetImportNameForLoc(loc)
        except Exception:
            name = None
    return name


def _Instance(loc, cls_name):
    """The instance single of a class, or None for a class without a
    location (a builtin class while the builtins module is not known)."""
    if loc is None or not cls_name:
        return None
    return nf.CreateSingleResolvedForInstance(loc, cls_name)


def _Only(single):
    """A set of the single, empty for None."""
    return {single} if single is not None else set()


# ---------------------------------------------------------------------------
# Resolution

# One top-level resolution (the resolver's value side is native): the
# engine, the context, the terms being resolved and what it found so far.
_Resolver = _dc._Resolver
# Def infos unpacked (nf.UnpackDefInfoStr), kept per info bytes.
_DefInfo = _dc._DefInfo
# Expression texts -> their head and trailers (nf.SplitTrailers), kept.
_Trailers = _dc._Trailers
_ChooseOverloads = _dc._ChooseOverloads


def _ClassForScopeName(engine, loc, cls_name, ctx):
    """The class single of the class scope `cls_name` (a full scope name) at
    loc, when the file has a record of it; else None."""
    try:
        _leaf, index, subscripts = nf.SplitScopeNameFromSuffixes(cls_name)
    except (TypeError, ValueError):
        return None
    if index is None or subscripts is not None:
        return None
    if not _HasClassRecord(engine, loc, cls_name, ctx):
        return None
    return nf.CreateSingleResolvedForClass(loc, cls_name)


def _ClassInstance(engine, loc, cls_name, ctx):
    """The instance of the class scope `cls_name` at loc, when it is one."""
    if not cls_name or not _HasClassRecord(engine, loc, cls_name, ctx):
        return None
    return _Instance(loc, cls_name)


def _SuperValues(resolver, loc, scope_name, trailer):
    """What a call of the builtin super written at (loc, scope_name) gives:
    the instances of the bases of its class (of the class a method is
    defined in, for `super()`; of the class its first argument names, for
    `super(C, obj)`), so that their attributes are found; None when no
    class is found (the call then gives a super object)."""
    engine, ctx = resolver.fEngine, resolver.fCtx
    args = [a for a in nf.NonNestedSplit(trailer, ',', 1, -1, True) if a]
    if any(nf.NonNestedFind(a, '=', 0, -1, True) >= 0 for a in args):
        return None
    if not args:
        # The class whose body holds the function the call is written in.
        scope, in_def = scope_name, False
        while scope and GetIsDef(engine, loc, scope, ctx):
            in_def = True
            scope = _ParentScopeName(scope)
        if not in_def or not scope or not _HasClassRecord(engine, loc, scope, ctx):
            return None
        classes = [(loc, scope)]
    elif len(args) == 2:
        classes = [(v.loc, v.GetDefinedScopeName()) for v in resolver.Text(loc, scope_name, args[0])
                   if v.kind == _kClassKind and v.loc is not None and v.GetDefinedScopeName()]
        if not classes:
            return None
    else:
        return None
    found = set()
    for cloc, cls in classes:
        bases = _BaseClasses(engine, cloc, cls, ctx, resolver)
        for base in bases:
            found |= _Only(_Instance(base.loc, base.GetDefinedScopeName()))
        if not bases:
            found |= _Only(_Instance(_ObjectLoc(engine, ctx), kObjectClass))
    return found


def _GetInstanceScopeList(engine, loc, leaf_scope, fallback_leaf_loc, ctx):
    """The records of an instance's attribute order: its instance scope, its
    class, then its bases' (instance scopes before classes); the fallback
    location serves when the class has no record at `loc`."""
    if not leaf_scope:
        return None
    ctx = ctx if ctx is not None else engine.NewContext()
    cls = leaf_scope[:-1] if nf.IsInstanceScope(leaf_scope) else leaf_scope
    pairs = _ClassScopes(engine, loc, cls, ctx, True)
    if not pairs and fallback_leaf_loc is not None and fallback_leaf_loc != loc:
        pairs = _ClassScopes(engine, fallback_leaf_loc, cls, ctx, True)
    records = []
    for rec, _inst in pairs:
        if rec not in records:
            records.append(rec)
    return records or None


def _UnwrapTermAndPopPrefixes(engine, term):
    return nf.UnwrapTermAndPopPrefixes(term, _LocCache(engine))


def _SingleResolvedInfo(engine, ibytes, loc, scope_name, conditional=None, flags=0):
    if ibytes is None:
        return None
    return nf.SingleResolvedInfo(ibytes, loc, scope_name, conditional)


# The singles a type-hint term stands for: instances of the classes it names
# (None gives the None instance; a type variable gives nothing). A resolver
# passed in resolves the names and keeps the items of tuple hints.
_ResolveTypeHintTerm = _dc._ResolveTypeHintTerm


def _ResolveTypeHintSingle(engine, single, ctx):
    kind = single.kind
    if kind not in (nf.kTypeHintKind, nf.kInferredTypeHintKind):
        return {single}
    text = single.ibytes[2:].decode('utf-8')
    return _ResolveTypeHintTerm(engine, nf.FullyScopedName(single.loc, single.scope_name, text), ctx)


def ReduceResolved(engine, resolved, values_only=False, keep_hints=False, ctx=None):
    """The canonical set: through the result reducer of tervan.canonicalize
    when that module is installed, else a copy of the set with type hints
    resolved to what they name (unless keep_hints). With values_only, plain
    equivalents and values without a location are left out."""
    resolved = set(resolved) if resolved is not None else set()
    canonicalize = _OptionalModule('tervan.canonicalize')
    if canonicalize is not None and hasattr(canonicalize, 'ResolvedReducer'):
        reducer = canonicalize.ResolvedReducer(engine, keep_hints, False)
        result = reducer.ReduceResolved(resolved, ctx)
    else:
        result = set()
        for single in resolved:
            if not keep_hints and single.kind in (nf.kTypeHintKind, nf.kInferredTypeHintKind):
                sub_ctx = ctx if ctx is not None else engine.NewContext()
                result |= set(engine._ResolveTypeHintSingle(single, sub_ctx) or ())
            else:
                result.add(single)
    if values_only:
        result = {s for s in result
                  if s.loc is not None and (s.kind != nf.kPlainEquivKind or s.IsModule())}
    return result


def _HintForSingle(engine, single):
    if single.IsModule():
        return None
    bloc = _BuiltinLoc(engine)
    if single.kind == nf.kClassKind:
        # The typing module's Type of the class, named where it is defined.
        cls = single.GetDefinedScopeName()
        return '().Type[%s]' % _HintAt(single.loc, bloc, cls) if cls else None
    cls = single.GetClassNameOfInstance()
    if cls is None:
        return None
    return _HintAt(single.loc, bloc, cls)


def _HintAt(loc, bloc, cls):
    """Hint text naming the class scope `cls` of the file at loc: with the
    file's URL unless it is the builtins module."""
    if loc is not None and loc != bloc:
        url = nf.EncodeUrl(loc.fUrl.encode('utf-8')).decode('utf-8')
        return ':u%s %s' % (url, cls)
    return cls


def _TypeHintForResolved(engine, resolved, loc, scope_name, ctx):
    """Hint text naming a resolved set: the classes of its instances joined
    with " | "; "().Any" when nothing is known."""
    hints = []
    for single in resolved or ():
        hint = _HintForSingle(engine, single)
        if hint is not None and hint not in hints:
            hints.append(hint)
    if not hints:
        return nf.kTypingModuleSymbolDotAny
    return ' | '.join(sorted(hints)).encode('utf-8')


def LookupName(engine, term, ctx, first_only=False):
    """(fully scoped name where found, record key, info bytes) of each scope
    that defines the term's name, in resolution order; for a dotted term,
    of the attribute in the scopes of the values left of its last dot."""
    if ctx is None:
        ctx = engine.NewContext()
    term = nf.UnwrapTermAndPopPrefixes(term, _LocCache(engine))
    parts = nf.SplitTrailers(term.name.strip()) if term.name else None
    if not parts:
        return []
    results = []
    if len(parts) == 1 and parts[0].startswith('.') and term.scope_name:
        # ".name" in a class scope: the class's attribute, found in the class
        # or in its bases.
        name = parts[0][1:]
        for rec, inst in _ClassScopes(engine, term.loc, term.scope_name, ctx, False):
            ibytes = rec.GetInfoBytes(name, None, inst) if rec is not None else None
            if ibytes is not None and _InfoDefines(ibytes):
                results.append((nf.FullyScopedName(rec.loc, rec.for_scope, name), rec.key, ibytes))
                break
        return results
    if len(parts) == 1:
        for rec, ibytes in _FindNameRecords(engine, term.loc, term.scope_name, parts[0], ctx, first_only):
            results.append((nf.FullyScopedName(rec.loc, rec.for_scope, parts[0]), rec.key, ibytes))
        return results
    if not parts[-1].startswith('.'):
        return []
    name = parts[-1][1:]
    resolver = _Resolver(engine, ctx)
    left = resolver.Text(term.loc, term.scope_name, term.name.strip()[:-len(parts[-1])])
    for value in left:
        if value.IsModule():
            scopes = [(_Record(engine, value.loc, '', ctx), False)]
        elif value.kind == nf.kClassKind:
            scopes = _ClassScopes(engine, value.loc, value.GetDefinedScopeName(), ctx, False)
        elif value.IsInstance() or value.kind == nf.kTypedLiteralKind:
            scopes = _ClassScopes(engine, value.loc, value.GetClassNameOfInstance(), ctx, True)
        else:
            continue
        for rec, inst in scopes:
            if rec is None:
                continue
            ibytes = rec.GetInfoBytes(name, None, inst)
            if ibytes is not None and _InfoDefines(ibytes):
                results.append((nf.FullyScopedName(rec.loc, rec.for_scope, name), rec.key, ibytes))
                if first_only:
                    return results
                break
    return results


# ---------------------------------------------------------------------------
# Iterators (tervan.deducewalkers serves them once installed)

class _CListIter(object):
    """Hands out a list's items, then `kExhaustedIterValue`."""

    def __init__(self, items):
        self._fItems = list(items)
        self._fPos = 0

    def GetNext(self):
        if self._fPos >= len(self._fItems):
            return kExhaustedIterValue
        item = self._fItems[self._fPos]
        self._fPos += 1
        return item

    def Done(self):
        self._fItems = []
        self._fPos = 0

    def __iter__(self):
        return self

    def __next__(self):
        item = self.GetNext()
        if item is kExhaustedIterValue:
            raise StopIteration
        return item

    next = __next__


def _Walkers():
    walkers = _OptionalModule('tervan.deducewalkers')
    return walkers if walkers is not None and hasattr(walkers, 'BlockFactIter') else None


def _KindAllowed(single, prefix_filter):
    if prefix_filter is None:
        return True
    return prefix_filter.KindMatches(single.kind)


def SingleIterFromLookupResults(engine, lookup_results, prefix_filter, ctx):
    walkers = _Walkers()
    if walkers is not None:
        return walkers.SingleResolvedIterForLookupResults(lookup_results, engine, ctx, prefix_filter)
    ctx = ctx if ctx is not None else engine.NewContext()
    resolver = _Resolver(engine, ctx)
    items = []
    for _fully_scoped, key, ibytes in lookup_results or ():
        if prefix_filter is not None:
            # Filtered: the records' own symbols, as the single-resolved
            # iterator hands them out.
            singles = resolver.RecordSingles(ibytes, key.for_loc, key.for_scope, prefix_filter)
        else:
            singles = resolver.Infos(ibytes, key.for_loc, key.for_scope)
        for single in singles:
            if _KindAllowed(single, prefix_filter) and single not in items:
                items.append(single)
    return _CListIter(items)


def SingleResolvedIter(engine, ibytes, loc, scope_name, ctx=None, prefix_filter=None):
    walkers = _Walkers()
    if walkers is not None:
        return walkers.SingleResolvedIter(ibytes, loc, scope_name, engine, ctx, prefix_filter)
    ctx = ctx if ctx is not None else engine.NewContext()
    items = [s for s in _Resolver(engine, ctx).Infos(ibytes, loc, scope_name) if _KindAllowed(s, prefix_filter)]
    return _CListIter(items)


def BlockFactIter(engine, loc, scope_name, attrib_resolution, include_builtins=True, leaf_only=False, ctx=None):
    walkers = _Walkers()
    if walkers is not None:
        return walkers.BlockFactIter(loc, scope_name, engine, ctx, include_builtins, attrib_resolution, leaf_only)
    ctx = ctx if ctx is not None else engine.NewContext()
    if attrib_resolution:
        if scope_name and nf.IsInstanceScope(scope_name):
            pairs = _ClassScopes(engine, loc, scope_name[:-1], ctx, True)
        elif scope_name:
            pairs = _ClassScopes(engine, loc, scope_name, ctx, False)
        else:
            pairs = [(_Record(engine, loc, '', ctx), False)]
        records = []
        for rec, _inst in pairs:
            if rec not in records:
                records.append(rec)
    else:
        records = [_Record(engine, sloc, sscope, ctx)
                   for sloc, sscope in _ResolutionOrder(engine, loc, scope_name, ctx, include_builtins)]
    if leaf_only:
        records = records[:1]
    return _CListIter(records)


def _AddResolvedsForProperty(engine, resolved, single, ctx=None):
    """When `single` is a function decorated as a property, adds the values
    its return hint names to `resolved` and answers True."""
    if not nf.IsDefKind(single.kind):
        return False
    try:
        info = _DefInfo(single.ibytes)
    except Exception:
        return False
    if not any(d.strip().split('(')[0] in ('property', 'functools.cached_property', 'cached_property')
               for d in info.decorators or ()):
        return False
    ctx = ctx if ctx is not None else engine.NewContext()
    resolved |= _Resolver(engine, ctx).Call(single)
    return True


# ---------------------------------------------------------------------------
# Completions

# The class name the named tuples a call makes share, before the subscripts
# that carry their name and fields.
_kNamedTupleClassPrefix = 'NamedTuple|0|['


def _NamedTupleBaseInstances(engine, scopes):
    """Instances of the named-tuple classes that a call made (namedtuple('P',
    'x y')) among the classes of an instance's attribute order (`scopes`,
    pairs of a record and whether it is an instance scope): a class deriving
    from one has its fields, which only such an instance answers for."""
    cache = _LocCache(engine)
    found = set()
    for rec, _inst in scopes or ():
        scope = getattr(rec, 'for_scope', None)
        if not isinstance(scope, str) or not scope.startswith(_kNamedTupleClassPrefix):
            continue
        if cache is None or not cache.IsTypingLoc(rec.loc):
            continue
        cls = scope[:-1] if nf.IsInstanceScope(scope) else scope
        single = _Instance(rec.loc, cls)
        if single is not None:
            found.add(single)
    return found


def _WithNamedTupleBases(engine, values, ctx):
    """The values, with the instances of named-tuple classes their classes
    derive from (so that completion offers the fields too)."""
    more = set()
    for value in values:
        if value.kind != nf.kInstanceKind or value.loc is None:
            continue
        cls = value.GetClassNameOfInstance()
        if not cls or cls.startswith(_kNamedTupleClassPrefix):
            continue
        more |= _NamedTupleBaseInstances(engine, _ClassScopes(engine, value.loc, cls, ctx, True))
    return set(values) | more if more else set(values)


def _ClassOrder(engine, value, ctx):
    """The class records of a class value's attribute order (no instance
    scopes), or of an instance value's class; [] for other values."""
    if value.loc is None:
        return []
    if value.kind == nf.kClassKind:
        cls = value.GetDefinedScopeName()
    elif value.kind == nf.kInstanceKind:
        cls = value.GetClassNameOfInstance()
    else:
        return []
    if not cls:
        return []
    order = []
    for rec, inst in _ClassScopes(engine, value.loc, cls, ctx, False) or ():
        if rec is not None and not inst and rec.for_scope and not nf.IsInstanceScope(rec.for_scope):
            if rec not in order:
                order.append(rec)
    return order


def _LiteralValuesOf(engine, rec, name, ctx):
    """The Python values of the literals a class body assigns to `name`
    (its record's typed literals), or None when some value is no literal."""
    ibytes = rec.type_equivs.get(name) if rec.type_equivs else None
    if not isinstance(ibytes, bytes):
        return None
    found = []
    for part in _SplitInfo(ibytes):
        _prefixes, rest = nf.PopLeadingPrefixes(part)
        kind = nf.GetInfoBytesKind(rest)
        if kind == nf.kTypedLiteralKind:
            try:
                found.append(ast.literal_eval(nf.UnpackLiteralInfo(rest)[1]))
            except Exception:
                return None
        elif kind not in (nf.kSetKind, nf.kSetTypeHintKind, nf.kGetKind, nf.kTypeHintKind):
            return None
    return found or None


def _SlotNames(engine, rec, ctx):
    """The names a class's __slots__ (a literal str or collection of str)
    gives its instances; None when the class has no __slots__ or its value
    is no literal."""
    if not rec.type_equivs or '__slots__' not in rec.type_equivs:
        return None
    values = _LiteralValuesOf(engine, rec, '__slots__', ctx)
    if values is None:
        return None
    names = []
    for value in values:
        items = [value] if isinstance(value, str) else value
        try:
            items = list(items)
        except TypeError:
            return None
        if not all(isinstance(item, str) for item in items):
            return None
        names.extend(item for item in items if item not in names)
    return names


def _IsObjectRecord(engine, rec):
    return rec.for_scope == 'object|0|' and rec.loc == _BuiltinLoc(engine)


def _AddSlotNames(engine, builder, order, is_instance, ctx):
    """The names __slots__ declares on the classes of `order` are attributes
    of the class and its instances (assigned or not); an instance whose
    classes all declare __slots__ (none of them __dict__) has no __dict__."""
    offered = builder.GetCompletionsDict()
    all_slotted = bool(order)
    any_slots = False
    for rec in order:
        if _IsObjectRecord(engine, rec):
            continue
        names = _SlotNames(engine, rec, ctx)
        if names is None:
            all_slotted = False
            continue
        any_slots = True
        if '__dict__' in names:
            all_slotted = False
        for name in names:
            if name in ('__dict__', '__weakref__') or nf.IsPrivateName(name) or not name.isidentifier():
                continue
            if name not in offered:
                builder._AddFullyScopedToDicts(nf.FullyScopedName(rec.loc, rec.for_scope, name), ('attrib',),
                                               None, None)
    if is_instance and any_slots and all_slotted:
        offered.pop('__dict__', None)


def _IsDataclassDecorated(engine, rec, ctx):
    """Whether a class's record names the dataclasses module's dataclass
    among the class's decorators."""
    ibytes = rec.type_equivs.get('') if rec.type_equivs else None
    if not isinstance(ibytes, bytes) or b'dataclass' not in ibytes:
        return False
    resolver = _Resolver(engine, ctx)
    scope = nf.ParentScopeName(rec.for_scope) or ''
    for part in _SplitInfo(ibytes):
        _prefixes, rest = nf.PopLeadingPrefixes(part)
        if nf.GetInfoBytesKind(rest) != nf.kDecoratorKind:
            continue
        text = rest[nf.kPrefixLen:].decode('utf-8', 'replace').strip()
        text = text.split(' ', 1)[1] if text[:1].isdigit() and ' ' in text else text
        head = text.split('(', 1)[0].strip()
        for single in resolver.Text(rec.loc, scope, head):
            if single.loc is not None and _ImportNameForLoc(engine, single.loc) == 'dataclasses':
                return True
    return False


def _IsFieldWithoutDefault(engine, rec, name, ctx):
    """Whether a class body assigns `name` a call of the dataclasses module's
    field() that gives no default= (one with default_factory= or none):
    the dataclass decorator then leaves no class attribute of that name."""
    ibytes = rec.type_equivs.get(name) if rec.type_equivs else None
    if not isinstance(ibytes, bytes) or b'field(' not in ibytes:
        return False
    resolver = None
    for part in _SplitInfo(ibytes):
        _prefixes, rest = nf.PopLeadingPrefixes(part)
        if nf.GetInfoBytesKind(rest) != nf.kPlainEquivKind:
            continue
        text = rest.decode('utf-8', 'replace').strip()
        head, paren, args = text.partition('(')
        if not paren or not head.strip().endswith('field') or not text.endswith(')'):
            continue
        try:
            call = ast.parse(text, mode='eval').body
        except (SyntaxError, ValueError):
            continue
        if not isinstance(call, ast.Call) or any(k.arg == 'default' for k in call.keywords):
            continue
        resolver = resolver or _Resolver(engine, ctx)
        for single in resolver.Text(rec.loc, rec.for_scope, head.strip()):
            if single.loc is not None and _ImportNameForLoc(engine, single.loc) == 'dataclasses':
                return True
    return False


def _DropDataclassFieldsWithoutDefault(engine, builder, found_at, ctx):
    """Names of a class's completion that a dataclass's field() without a
    default binds: the decorator removes them from the class."""
    offered = builder.GetCompletionsDict()
    for name in list(offered):
        where = found_at.get(name)
        if where is None or not where.scope_name or nf.IsInstanceScope(where.scope_name):
            continue
        rec = _Record(engine, where.loc, where.scope_name, ctx)
        if rec is None or not _IsFieldWithoutDefault(engine, rec, name, ctx):
            continue
        if _IsDataclassDecorated(engine, rec, ctx):
            del offered[name]
            found_at.pop(name, None)


def _AddNamedTupleClassFields(engine, builder, value, order, ctx):
    """The fields of a named-tuple class are attributes of the class too:
    the annotated names of a class statement deriving from NamedTuple, or
    the fields of one a call made (namedtuple('P', 'x y'))."""
    tloc = _TypingLoc(engine)
    if tloc is None:
        return
    offered = builder.GetCompletionsDict()
    fields = []
    where = None
    for at, rec in enumerate(order):
        if rec.loc != tloc or not rec.for_scope.startswith('NamedTuple|0|'):
            continue
        if rec.for_scope.startswith(_kNamedTupleClassPrefix):
            handler = _NamedTupleHandler(engine)
            defn = handler._GetDefnFromSpecializedClsSingle(
                nf.CreateSingleResolvedForClass(rec.loc, rec.for_scope)) if handler is not None else None
            if defn is not None and defn.field_name_list:
                where = (defn.loc, defn.cls_name)
                fields = [f for f in defn.field_name_list if isinstance(f, str)]
        elif at > 0:
            own = order[at - 1]
            where = (own.loc, own.for_scope)
            for name, ibytes in (own.type_equivs or {}).items():
                if (isinstance(name, str) and name.isidentifier() and isinstance(ibytes, bytes) and
                        nf.kSetTypeHintPrefix in ibytes):
                    fields.append(name)
        break
    for name in fields:
        if name not in offered:
            builder._AddFullyScopedToDicts(nf.FullyScopedName(where[0], where[1], name), ('attrib',), None, None)


def _NamedTupleHandler(engine):
    """The engine's special-case handler of named tuples, or None."""
    support = getattr(engine, '_fSpecialCasedTypesSupport', None)
    quirks = sys.modules.get('tervan.deducequirks')
    if support is None or quirks is None:
        return None
    return next((h for h in support._fSingleSpecialCasedList or () if isinstance(h, quirks._CNamedTupleSupport)),
                None)


def _AddMetaclassNames(engine, builder, value, ctx):
    """What a class's metaclass defines is read through the class (where
    the class and its bases do not define it): offered after theirs. The
    builtins' type, every class's metaclass otherwise, is in the class's
    order already."""
    cls = value.GetDefinedScopeName()
    if not cls:
        return
    plain = cls[:cls.index('[')] if '[' in cls else cls
    resolver = _Resolver(engine, ctx)
    busy = (value.loc, plain)
    if busy in _gMetaclassesBeingRead:
        return
    _gMetaclassesBeingRead.add(busy)
    try:
        metas = resolver.Shared(('metaclasses', value.loc, plain), lambda: _Metaclasses(resolver, value.loc, plain))
    finally:
        _gMetaclassesBeingRead.discard(busy)
    bloc = _BuiltinLoc(engine)
    cache = _LocCache(engine)
    from tervan import suggestmaker
    offered = builder.GetCompletionsDict()
    metas = [m for m in metas if m.loc is not None and not (m.loc == bloc and m.GetDefinedScopeName() == 'type|0|')]
    stubs = {m for m in metas if cache is not None and cache.IsPyiLocation(m.loc)}
    if len(stubs) < len(metas):
        # The module's own metaclass tells what this interpreter's classes
        # have; a stub's (enum's EnumMeta stubbed as an ABCMeta) may not.
        metas = _WithoutFallbackClasses(engine, [m for m in metas if m not in stubs])
    for meta in metas:
        single = _Instance(meta.loc, meta.GetDefinedScopeName())
        if single is None:
            continue
        # A stub's metaclass declares helpers the classes made with it may
        # lack: only its public names are offered.
        stub = meta in stubs
        meta_found = {}
        meta_builder = suggestmaker.CSuggestMaker(engine, builder._fVisibleFrom, fully_scoped_dict=meta_found)
        meta_builder.Build({single}, ctx)
        # A base of the metaclass that its module imports only as a
        # fallback (abc's ABCMeta or _py_abc's) gives the class nothing.
        order = _ClassOrder(engine, single, ctx)
        bases = [nf.CreateSingleResolvedForClass(rec.loc, rec.for_scope) for rec in order]
        kept = _WithoutFallbackClasses(engine, bases)
        fallback = {(b.loc, b.GetDefinedScopeName()) for b in bases if b not in kept}
        kept_records = [rec for rec in order if (rec.loc, rec.for_scope) not in fallback] if fallback else ()
        for name, words in meta_builder.GetCompletionsDict().items():
            if name in offered or (stub and name.startswith('_') and not name.startswith('__')):
                continue
            where = meta_found.get(name)
            if (fallback and where is not None and (where.loc, (where.scope_name or '').rstrip(':')) in fallback and
                    not _AnyRecordDefines(engine, kept_records, name, ctx)):
                continue
            offered[name] = words


def _AddClassCompletions(engine, builder, values, found_at, ctx):
    """What the records of a class leave out of the attributes of it and
    its instances: names its __slots__ declares, the fields of a named
    tuple, its metaclass's attributes; and what they hold that is none:
    a dataclass's fields without a class default."""
    classes = [v for v in values if v.kind == nf.kClassKind and v.loc is not None]
    instances = [v for v in values if v.kind == nf.kInstanceKind and v.loc is not None]
    if not classes and not instances:
        return
    if classes:
        _DropDataclassFieldsWithoutDefault(engine, builder, found_at, ctx)
    for value in classes + instances:
        order = _ClassOrder(engine, value, ctx)
        is_class = value.kind == nf.kClassKind
        _AddSlotNames(engine, builder, order, not is_class, ctx)
        if is_class:
            _AddNamedTupleClassFields(engine, builder, value, order, ctx)
    for value in classes:
        _AddMetaclassNames(engine, builder, value, ctx)
        _AddInitSubclassNames(engine, builder, value, ctx)
        _DropEnumMemberAttributes(engine, builder, value, found_at, ctx)


def _AddInitSubclassNames(engine, builder, value, ctx):
    """The attributes a base's __init_subclass__ assigns through its class
    argument (cls.registered = True) are attributes of each class deriving
    from that base: offered through the class too, not only through its
    instances. The class's own __init_subclass__ runs for its subclasses
    only."""
    order = _ClassOrder(engine, value, ctx)
    if len(order) < 2:
        return
    offered = builder.GetCompletionsDict()
    wanted = {}
    for rec in order[1:]:
        if not rec.type_equivs or '__init_subclass__' not in rec.type_equivs or _IsObjectRecord(engine, rec):
            continue
        inst = _Record(engine, rec.loc, nf.GetInstanceNameForClass(rec.for_scope), ctx)
        marker = (nf.kSpecificScopePrefix + (rec.for_scope + '.__init_subclass__|').encode('utf-8'))
        for name, ibytes in ((inst.inst_type_equivs if inst is not None else None) or {}).items():
            if (isinstance(name, str) and name.isidentifier() and name not in offered and name not in wanted and
                    isinstance(ibytes, bytes) and marker in ibytes):
                wanted[name] = rec
    if not wanted:
        return
    from tervan import suggestmaker
    for name, rec in wanted.items():
        single = _Instance(rec.loc, rec.for_scope)
        words = ()
        if single is not None:
            inst_builder = suggestmaker.CSuggestMaker(engine, builder._fVisibleFrom)
            inst_builder.Build({single}, ctx)
            words = inst_builder.GetCompletionsDict().get(name, ())
        words = tuple(w for w in words if w != 'inherited') + (('attrib',) if 'attrib' not in words else ())
        offered[name] = words


# Decorators that make a method of the enum module's classes an attribute
# of the members only: read through the enum class, it raises.
_kEnumMemberAttributeDecorators = frozenset([
    '_magic_enum_attr', 'property', 'enum.property', 'DynamicClassAttribute', 'types.DynamicClassAttribute'])


def _DropEnumMemberAttributes(engine, builder, value, found_at, ctx):
    """An enum class does not have the attributes its members have through
    the enum module's member properties (Color.RED.name, not Color.name):
    they are not offered through the class."""
    handler = _EnumHandler(engine)
    if handler is None or handler._GetClsDetailsIfEnumSubClass(value, ctx) is None:
        return
    offered = builder.GetCompletionsDict()
    for name in list(offered):
        where = found_at.get(name)
        if where is None or where.loc is None or not where.scope_name or nf.IsInstanceScope(where.scope_name):
            continue
        if _ImportNameForLoc(engine, where.loc) != 'enum':
            continue
        rec = _Record(engine, where.loc, where.scope_name, ctx)
        ibytes = rec.type_equivs.get(name) if rec is not None and rec.type_equivs else None
        if not isinstance(ibytes, bytes) or not any(d.encode() in ibytes for d in _kEnumMemberAttributeDecorators):
            continue
        for part in _SplitInfo(ibytes):
            _prefixes, rest = nf.PopLeadingPrefixes(part)
            if not nf.IsDefKind(nf.GetInfoBytesKind(rest)):
                continue
            try:
                info = _DefInfo(rest)
            except Exception:
                continue
            if any(d.strip().split('(')[0] in _kEnumMemberAttributeDecorators for d in info.decorators or ()):
                del offered[name]
                found_at.pop(name, None)
                break


# Classes the builtins stub declares that the interpreter's builtins module
# does not have (the types of functions and of the Ellipsis object).
_kStubOnlyBuiltinNames = frozenset(['function', 'ellipsis'])


def _InfoLocation(prefixes, default):
    """The location a single info speaks of: its ':u' prefix's, else the
    record's."""
    for prefix in prefixes or ():
        if prefix.startswith(nf.kSpecificUrlPrefix):
            return _UrlPrefixLoc(prefix.rstrip(b' '))
    return default


def _ModuleHasSource(engine, cache, rec):
    """Whether a stub module's top-level record also holds infos of the
    module's own source (a .py file merged into it)."""
    for ibytes in (rec.type_equivs or {}).values():
        if not isinstance(ibytes, bytes) or nf.kSpecificUrlPrefix not in ibytes:
            continue
        for part in _SplitInfo(ibytes):
            prefixes, _rest = nf.PopLeadingPrefixes(part)
            loc = _InfoLocation(prefixes, None)
            if loc is not None and not cache.IsPyiLocation(loc):
                return True
    return False


# A stub's `__all__` whose names are not known.
_kAllUnknown = frozenset()


def _AllListedInSource(tree):
    """Every string the module's statements put into `__all__` (assigned,
    added by +=, extend or append, under any condition), or None when it
    has no `__all__`."""
    names = None
    for node in ast.walk(tree):
        values = ()
        if isinstance(node, (ast.Assign, ast.AugAssign, ast.AnnAssign)):
            targets = node.targets if isinstance(node, ast.Assign) else [node.target]
            if any(isinstance(t, ast.Name) and t.id == '__all__' for t in targets):
                values = [node.value] if node.value is not None else []
        elif (isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute) and
              node.func.attr in ('extend', 'append') and isinstance(node.func.value, ast.Name) and
              node.func.value.id == '__all__'):
            values = node.args
        else:
            continue
        names = names if names is not None else set()
        for value in values:
            for item in ast.walk(value):
                if isinstance(item, ast.Constant) and isinstance(item.value, str):
                    names.add(item.value)
    return names


def _StubAllNames(engine, loc, rec, ctx):
    """The names a stub module's `__all__` may list, read from the stub's
    text (every branch of its version tests counts); None when it has no
    `__all__`, _kAllUnknown when its text cannot be read."""
    if not rec.type_equivs or '__all__' not in rec.type_equivs:
        return None
    path = _LocalPath(loc)
    if not path:
        return _kAllUnknown
    try:
        with open(path, 'rb') as f:
            tree = ast.parse(f.read())
    except (OSError, SyntaxError, ValueError, MemoryError, RecursionError):
        return _kAllUnknown
    names = _AllListedInSource(tree)
    return _kAllUnknown if names is None else frozenset(names)


def _IsOnlyInStub(engine, cache, rec, name, ctx, answers):
    """Whether a name of a stub module's top level is no attribute of the
    module at run time: the stub only imports it (a plain import, not
    `import x as x` nor listed in `__all__`), or, in the builtins stub or
    in the stub of a module with a source, it is a private helper of the
    stub (one leading underscore) that no source assigns; the builtins
    stub's own function and ellipsis classes too. `answers` holds what is
    asked of the record as a whole, under the key None."""
    ibytes = rec.type_equivs.get(name) if rec.type_equivs else None
    if not isinstance(ibytes, bytes):
        return False
    imported = imported_as = False
    for part in _SplitInfo(ibytes):
        prefixes, rest = nf.PopLeadingPrefixes(part)
        kind = nf.GetInfoBytesKind(rest)
        if kind in (nf.kSetKind, nf.kSetTypeHintKind):
            loc = _InfoLocation(prefixes, rec.loc)
            if loc is not None and not cache.IsPyiLocation(loc):
                return False  # the module's source binds it
        elif kind in (nf.kImportKind, nf.kFromImportKind):
            imported = True
        elif kind == nf.kImportAsNameKind:
            imported_as = True
    if None not in answers:
        answers[None] = (cache.IsBuiltinLoc(rec.loc), _StubAllNames(engine, rec.loc, rec, ctx),
                         _ModuleHasSource(engine, cache, rec))
    builtins, listed, has_source = answers[None]
    if listed is _kAllUnknown:
        # Any name may be listed: none is taken for the stub's own.
        return False
    if imported and not imported_as:
        return listed is None or name not in listed
    if nf.IsSemiPrivateName(name) and (builtins or has_source):
        return listed is None or name not in listed
    return builtins and name in _kStubOnlyBuiltinNames


# A stub module's top-level record -> {name: whether _IsOnlyInStub holds},
# for the records completions met last (a file scanned again gives a new
# record).
_gStubOnlyAnswers = {}
kMaxStubOnlyRecords = 64


def _DropStubOnlyNames(engine, offered, found_at, asking_loc, ctx):
    """Takes out of the names offered those a stub module's top level
    gives that the module does not have at run time (see _IsOnlyInStub).
    The names of the file asked in stay, a stub being edited included."""
    cache = _LocCache(engine)
    if cache is None:
        return
    by_loc = {}  # location -> (record, its answers), or None for no stub record
    for name in list(offered):
        where = found_at.get(name)
        if where is None or where.scope_name or where.loc is None or where.loc == asking_loc:
            continue
        held = by_loc.get(where.loc, False)
        if held is False:
            held = None
            rec = _Record(engine, where.loc, '', ctx) if cache.IsPyiLocation(where.loc) else None
            if rec is not None:
                answers = _gStubOnlyAnswers.get(rec)
                if answers is None:
                    if len(_gStubOnlyAnswers) >= kMaxStubOnlyRecords:
                        _gStubOnlyAnswers.clear()
                    answers = _gStubOnlyAnswers[rec] = {}
                held = (rec, answers)
            by_loc[where.loc] = held
        if held is None:
            continue
        rec, answers = held
        only = answers.get(name)
        if only is None:
            only = answers[name] = _IsOnlyInStub(engine, cache, rec, name, ctx, answers)
        if only:
            del offered[name]


def _VisibleFrom(loc, scope_name):
    """The fully scoped name that names the scope a completion is asked in
    (its parent scope and its own last part)."""
    if not scope_name:
        return nf.FullyScopedName(loc, '', '')
    parent, leaf = nf.ParentAndLeafScopeNames(scope_name)
    return nf.FullyScopedName(loc, parent or '', leaf)


def _NamesNothing(text):
    """True for text holding a NUL, or a lone surrogate (str)."""
    if isinstance(text, bytes):
        return b'\0' in text
    if '\0' in text:
        return True
    try:
        text.encode('utf-8')
    except UnicodeEncodeError:
        return True
    return False


def GetCompletions(engine, loc, scope_name, text, ctx=None):
    """The names offered at `text` in a scope, each with its domain words
    (a tuple): the attributes of the values of the expression before the
    last dot, or the names visible in the scope; only names starting with
    the part after the last dot (or the whole text). The completion builder
    of tervan.suggestmaker collects them.

    A request that met scopes without a current record (a function just
    typed into an open file, which no scan has seen yet, or one edited
    since its last scan) has the scan planner scan them at once, within the context's time, and is answered
    again from their records; without a planner, or with a context that
    may not scan, the scopes are left to the planner's queues.

    The records read again may lead to further scopes without a current
    record (the class a local was just bound to, then the method that sets
    that class's instance attributes): those are scanned in turn and the
    request answered again, as long as the time of the first answer asked
    again lasts, and never twice for the same scope."""
    if ctx is None:
        ctx = engine.NewContext()
    found = _Completions(engine, loc, scope_name, text, ctx)
    asked = set()
    deadline = None
    while _ScanNeededScopesNow(engine, loc, scope_name, ctx, asked, deadline):
        ctx = engine.NewContext()
        if deadline is None:
            deadline = ctx.end_time
        found = _Completions(engine, loc, scope_name, text, ctx)
    return found


# Where the stubs declare the class of None: `types` from Python 3.10 on,
# the stubs' own helper module for older interpreters.
_kNoneTypeModules = ('types', '_typeshed')
_kNoneTypeClass = 'NoneType|0|'


def _IsNoneInstance(engine, value):
    """Whether a value is None (the instance of None|0| in the builtins)."""
    if value.loc is None or value.kind not in (nf.kInstanceKind, nf.kTypedLiteralKind):
        return False
    return value.GetClassNameOfInstance() == 'None|0|' and value.loc == _BuiltinLoc(engine)


def _NoneTypeInstances(resolver, loc):
    """The instance of the class the stubs declare for None, whose attributes
    are those of None (object's and __bool__); the builtins record no class
    named None. An instance of object when no stub declares it."""
    engine, ctx = resolver.fEngine, resolver.fCtx
    for name in _kNoneTypeModules:
        mloc = resolver.ModuleLoc(name, loc)
        if mloc is not None and _HasClassRecord(engine, mloc, _kNoneTypeClass, ctx):
            return _Only(_Instance(mloc, _kNoneTypeClass))
    return _Only(_Instance(_ObjectLoc(engine, ctx), kObjectClass))


def _ScanNeededScopesNow(engine, loc, scope_name, ctx, asked, deadline=None):
    """Has the scan planner scan the scopes that `ctx` found to need a scan
    and that are not in `asked` (which takes them), until the context's end
    time or `deadline`, whichever comes first; true when it ran them all
    (their records are then to be read again).

    An instance scope is built from the records of its class and of the
    class's methods as they are, and no request reports the methods that
    have none: the other scopes are scanned first, then the methods of the
    instance scopes' classes that need a scan, then the instance scopes."""
    needs = getattr(ctx, 'fNeedsScan', None)
    if not needs or getattr(ctx, 'fDontScan', False):
        return False
    needs = set(needs) - asked
    if not needs:
        return False
    planner = getattr(engine.fAnalysisMgr, 'fPassPlanner', None)
    if planner is None:
        return False
    asked |= needs
    end = ctx.end_time if deadline is None else min(ctx.end_time, deadline)
    from tervan import _quickreach
    if _quickreach.OutOfTime(end):
        return False
    instances = {t for t in needs if nf.IsInstanceScope(t[1])}
    needs -= instances
    if needs and not planner.TryToScanDictNow(loc, scope_name, needs, end):
        return False
    if not instances:
        return True
    methods = _MethodsNeedingScan(engine, instances, end) - asked
    asked |= methods
    if methods and not planner.TryToScanDictNow(loc, scope_name, methods, end):
        return False
    return bool(planner.TryToScanDictNow(loc, scope_name, instances, end))


def _MethodsNeedingScan(engine, instances, end):
    """The needs-scan triples of the methods of the classes of the instance
    scopes of `instances` (needs-scan triples) whose record is missing or
    stale."""
    ctx = engine.NewContext(end)
    for loc, inst_scope, _scan in instances:
        cls = engine.GetBlockFact(loc, nf.GetClassForInstanceName(inst_scope), ctx)
        for info in (getattr(cls, 'type_equivs', None) or {}).values():
            if not isinstance(info, bytes) or not nf.InfoContains(info, (nf.kMethodPrefix, nf.kUnboundMethodPrefix)):
                continue
            for part in nf.NonNestedSplit(info, b';'):
                if part.startswith((nf.kMethodPrefix, nf.kUnboundMethodPrefix)):
                    definition = nf.UnpackDefInfoStr(part)
                    if definition is not None and definition.scope_name:
                        engine.GetBlockFact(loc, definition.scope_name, ctx)
                    break
    return set(getattr(ctx, 'fNeedsScan', None) or ())


def _Completions(engine, loc, scope_name, text, ctx):
    from tervan import suggestmaker
    text = text.strip()
    # A NUL or a lone surrogate (binary text pasted into the buffer) is part
    # of no name: nothing is offered there. The name helpers take neither.
    if _NamesNothing(text):
        return {}
    # Names are recorded as the interpreter binds them, folded to NFKC: so
    # is the text, however the editor's buffer spells them.
    if isinstance(text, str) and not text.isascii():
        text = unicodedata.normalize('NFKC', text)
    if getattr(ctx, 'fWholeExpr', None) is None and hasattr(ctx, 'SetWholeExpr'):
        ctx.SetWholeExpr(nf.FullyScopedName(loc, scope_name, text), False)
    dot = nf.NonNestedFind(text, '.', 0, -1, True) if '.' in text else -1
    visible_from = _VisibleFrom(loc, scope_name)
    if dot > 0:
        expr, partial = text[:dot], text[dot + 1:]
        values = _Resolver(engine, ctx).Text(loc, scope_name, expr)
        found_at = {}
        builder = suggestmaker.CSuggestMaker(engine, visible_from, fully_scoped_dict=found_at)
        values = _WithNamedTupleBases(engine, values, ctx)
        resolver = None
        if any(_IsNoneInstance(engine, value) for value in values):
            resolver = _Resolver(engine, ctx)
            values = set(values) | _NoneTypeInstances(resolver, loc)
        for value in list(values):
            if nf.IsDefKind(value.kind):
                resolver = resolver or _Resolver(engine, ctx)
                made = _DecoratorClassInstances(resolver, value)
                if made:
                    # The name is bound to the instance, not to the def.
                    values.discard(value)
                    values |= made
                else:
                    values |= _CacheWrapperInstances(resolver, value)
        builder.Build(values, ctx)
        _AddClassCompletions(engine, builder, values, found_at, ctx)
        found = builder.GetCompletionsDict()
        _DropStubOnlyNames(engine, found, found_at, loc, ctx)
        if '__next__' in found and 'next' not in found and _AnalysedVersion(engine)[0] == 2:
            # 2.x's iterators are advanced by next(), which the stubs call
            # __next__ (the attribute is read so too).
            found['next'] = found['__next__']
        return {name: words for name, words in found.items() if name.startswith(partial)}
    else:
        partial = text
        found_at = {}
        builder = suggestmaker.CSuggestMaker(engine, visible_from, for_attrib=False, fully_scoped_dict=found_at)
        _AddScopeNames(engine, builder, loc, scope_name, True, ctx)
        _DropStubOnlyNames(engine, builder.GetCompletionsDict(), found_at, loc, ctx)
        offered = _Py2BuiltinNames(engine, loc, ctx)
        if offered is not None:
            return _Py2NamesOffered(engine, loc, scope_name, partial, builder, visible_from, offered, ctx)
    return {name: words for name, words in builder.GetCompletionsDict().items() if name.startswith(partial)}


def _AddScopeNames(engine, builder, loc, scope_name, include_builtins, ctx):
    """Adds to the builder the names of the scope and those enclosing it
    (and the builtins' with `include_builtins`)."""
    scopes = BlockFactIter(engine, loc, scope_name, False, include_builtins=include_builtins, leaf_only=False, ctx=ctx)
    try:
        builder._AddToCompletionNames(scopes, ctx)
    finally:
        if hasattr(scopes, 'Done'):
            scopes.Done()


def _Py2BuiltinNames(engine, loc, ctx):
    """The names of a 2.x interpreter's builtins module that module-level
    completions offer (its own, not those the stub it is read from adds or
    imports), or None when the interpreter is not 2.x. `print` is one only
    where the module imports print_function (a statement elsewhere)."""
    factory = _Factory(engine)
    names = getattr(factory, 'GetPy2BuiltinNames', None)
    names = names() if names is not None else None
    if names is None:
        return None
    if 'print' in names and not _ImportsFuture(engine, loc, 'print_function', ctx):
        names = names - {'print'}
    return names


def _Py2NamesOffered(engine, loc, scope_name, partial, builder, visible_from, offered, ctx):
    """The names offered in a scope of a 2.x module: those of its scopes,
    and of the builtins those the interpreter's builtins module has."""
    from tervan import suggestmaker
    found = builder.GetCompletionsDict()
    own = suggestmaker.CSuggestMaker(engine, visible_from, for_attrib=False)
    _AddScopeNames(engine, own, loc, scope_name, False, ctx)
    own_names = own.GetCompletionsDict()
    return {name: words for name, words in found.items()
            if name.startswith(partial) and (name in own_names or name in offered)}


# ---------------------------------------------------------------------------
# Conditions

def _AnalysedVersion(engine):
    factory = _Factory(engine) if engine is not None else None
    config = getattr(factory, 'fPyConfig', None)
    version = getattr(config, 'version_triple', None)
    return tuple(version) if version else tuple(sys.version_info[:3])


def _AnalysedPlatform(engine):
    factory = _Factory(engine) if engine is not None else None
    config = getattr(factory, 'fPyConfig', None)
    return getattr(config, 'platform', None) or sys.platform


class _Undecided(Exception):
    pass


def _IsSysAttr(node, attr):
    return (isinstance(node, ast.Attribute) and node.attr == attr and isinstance(node.value, ast.Name)
            and node.value.id == 'sys')


def _Operand(node, version, platform):
    if _IsSysAttr(node, 'version_info'):
        return version
    if _IsSysAttr(node, 'platform'):
        return platform
    if isinstance(node, ast.Subscript) and _IsSysAttr(node.value, 'version_info'):
        index = node.slice
        if isinstance(index, ast.Constant) and isinstance(index.value, int):
            return version[index.value] if -len(version) <= index.value < len(version) else _Raise()
        if isinstance(index, ast.Slice) and index.step is None:
            lower = _Literal(index.lower) if index.lower is not None else None
            upper = _Literal(index.upper) if index.upper is not None else None
            return version[lower:upper]
        raise _Undecided()
    return _Literal(node)


def _Raise():
    raise _Undecided()


def _Literal(node):
    try:
        value = ast.literal_eval(node)
    except (ValueError, TypeError, SyntaxError, MemoryError, RecursionError):
        raise _Undecided()
    if isinstance(value, (int, str, tuple)) and not isinstance(value, bool):
        return value
    raise _Undecided()


_kCompare = {
    ast.Lt: lambda a, b: a < b, ast.LtE: lambda a, b: a <= b, ast.Gt: lambda a, b: a > b,
    ast.GtE: lambda a, b: a >= b, ast.Eq: lambda a, b: a == b, ast.NotEq: lambda a, b: a != b,
}


def _Decide(node, version, platform):
    if isinstance(node, ast.BoolOp):
        values = [_Decide(v, version, platform) for v in node.values]
        return all(values) if isinstance(node.op, ast.And) else any(values)
    if isinstance(node, ast.UnaryOp) and isinstance(node.op, ast.Not):
        return not _Decide(node.operand, version, platform)
    if isinstance(node, ast.Compare):
        left = _Operand(node.left, version, platform)
        for op, right_node in zip(node.ops, node.comparators):
            right = _Operand(right_node, version, platform)
            compare = _kCompare.get(type(op))
            if compare is None or type(left) is not type(right):
                raise _Undecided()
            if not compare(left, right):
                return False
            left = right
        return True
    if isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute) and \
            node.func.attr == 'startswith' and _IsSysAttr(node.func.value, 'platform') and \
            len(node.args) == 1 and not node.keywords:
        prefix = _Literal(node.args[0])
        if not isinstance(prefix, (str, tuple)):
            raise _Undecided()
        return platform.startswith(prefix)
    raise _Undecided()


def EvaluateSimpleCondition(evaluator, loc, scope_name, condition, ctx):
    """0 when a sys.version_info or sys.platform test is false for the
    analysed interpreter; 1 when it is true or is no such test."""
    if isinstance(condition, bytes):
        condition = condition.decode('utf-8', 'replace')
    if not isinstance(condition, str):
        return 1
    engine = evaluator._fEngine
    version, platform = _AnalysedVersion(engine), _AnalysedPlatform(engine)
    key = (condition, version, platform)
    decided = _gDecisions.get(key)
    if decided is None:
        decided = _DecideText(condition, version, platform)
        if len(_gDecisions) >= kMaxParsedInfos:
            _gDecisions.clear()
        _gDecisions[key] = decided
    return decided


# (condition text, analysed version, analysed platform) -> what
# EvaluateSimpleCondition gives: a record's condition is parsed once.
_gDecisions = {}


def _DecideText(condition, version, platform):
    try:
        tree = ast.parse(condition.strip(), mode='eval')
    except (SyntaxError, ValueError, MemoryError, RecursionError):
        return 1
    try:
        return 1 if _Decide(tree.body, version, platform) else 0
    except (_Undecided, RecursionError):
        return 1


# ---------------------------------------------------------------------------
# Typing support

def _TypingEngine(support):
    return support._fEngine


def _NoneSingle(owner):
    engine = owner if not hasattr(owner, '_fEngine') else owner._fEngine
    return _Instance(_BuiltinLoc(engine) if engine is not None else None, 'None|0|')


def _FormName(term):
    """The special-form name a term, a single or a str stands for, or None."""
    if isinstance(term, str):
        name = term
    elif isinstance(term, bytes):
        name = term.decode('utf-8', 'replace')
    elif getattr(term, 'kind', None) == nf.kClassKind:
        name = term.GetDefinedScopeName()
    elif hasattr(term, 'name') and hasattr(term, 'scope_name'):
        name = term.name
    else:
        return None
    if name is None:
        return None
    if name.startswith(nf.kTypingModuleSymbolDotStr):
        name = name[len(nf.kTypingModuleSymbolDotStr):]
    elif name.startswith('typing.'):
        name = name[len('typing.'):]
    name = nf.RemoveAllScopeIndicies(name) if '|' in name else name
    return name


def _InTypingModule(support, single):
    loc = getattr(single, 'loc', None)
    if loc is None:
        return True
    cache = support._fLocCache
    if cache is None:
        return False
    return bool(cache.IsTypingLoc(loc))


_gTypingSupportType = None
# Class scope names -> the special-form name they stand for (_FormName).
_gFormNames = {}


def _IsSpecialFormClass(support, value):
    """support.IsSpecialForm(value) for a class single: this module's
    operation called directly while the support is the native class itself
    (nothing overrides it)."""
    global _gTypingSupportType
    if _gTypingSupportType is None:
        from tervan import deducecore
        _gTypingSupportType = deducecore.CTypingGenericSupport
    if type(support) is not _gTypingSupportType:
        return support.IsSpecialForm(value)
    scope = value.GetDefinedScopeName()
    if type(scope) is not str:
        return bool(IsSpecialForm(support, value))
    try:
        name = _gFormNames[scope]
    except KeyError:
        name = _FormName(scope)
        if len(_gFormNames) >= kMaxParsedInfos:
            _gFormNames.clear()
        _gFormNames[scope] = name
    if name not in _kSpecialForms:
        return False
    return _InTypingModule(support, value)


def IsSpecialForm(support, term):
    name = _FormName(term)
    if name not in _kSpecialForms:
        return False
    if isinstance(term, (str, bytes)):
        return True
    if getattr(term, 'kind', None) == nf.kClassKind:
        return _InTypingModule(support, term)
    return True


def GetSingleForSpecialFormName(support, name):
    name = _FormName(name)
    if name not in _kSpecialForms:
        return None
    engine = _TypingEngine(support)
    tloc = _TypingLoc(engine) if engine is not None else None
    if tloc is None:
        return None
    return nf.CreateSingleResolvedForClass(tloc, name + '|0|')


def _ClassSingleOf(symbol):
    if isinstance(symbol, (set, frozenset, list, tuple)):
        for single in symbol:
            if getattr(single, 'kind', None) == nf.kClassKind:
                return single
        return None
    return symbol if getattr(symbol, 'kind', None) == nf.kClassKind else None


def _TypeVarsOf(engine, loc, cls_name, ctx):
    """The type variables of a class in their order, as the engine itself
    binds a specialised class's subscripts to them (see _ComputeTypeParams):
    those its Generic[...] or Protocol[...] base declares, wherever that
    base stands, else the type variables its subscripted bases name. A
    writer of subscripts for the class must use the order they are read
    in."""
    return list(_TypeParams(engine, _Resolver(engine, ctx), loc, cls_name)[0])


def GetClassDetailsByName(support, loc, class_name, ctx):
    """The details of a class, shared between resolutions through the
    engine's context-aware cache with the scopes they were read from (so
    that a class whose record, bases or bases' records change is read
    anew); a class met again among its own ancestors gets the details being
    built."""
    if loc is None or not class_name:
        return None
    engine = _TypingEngine(support)
    if engine is None:
        return None
    class_name = nf.EnsureScopeNameIndicies(class_name)
    key = (loc, class_name)
    building = support._fClassDetailsCache
    if building is not None:
        found = building.get(key)
        if found is not None:
            return found
    ctx = ctx if ctx is not None else engine.NewContext()
    cache = _ResolveCache(engine) if _IsInferContext(ctx) else None
    if cache is None:
        return _BuildClassDetails(support, engine, key, ctx)
    cache_key = ('details',) + key
    found = cache.FindCachedResult(cache_key, ctx)
    if found is not None:
        return found
    return _SharedClassDetails(support, engine, key, ctx, cache, cache_key)


def _SharedClassDetails(support, engine, key, ctx, cache, cache_key):
    """The details of a class the shared cache does not hold for ctx: built
    in a sub-context and stored with the scopes they were read from."""
    sub = ctx.SubContext(False)
    try:
        details = _BuildClassDetails(support, engine, key, sub)
        cache.StoreCachedResult(cache_key, details, sub)
    finally:
        sub.Done()
    return details


def _AnalysesPython2(engine):
    cache = _LocCache(engine)
    return cache is not None and cache.GetPythonMajorVersion() in (1, 2)


def _MergedOrders(orders, depth_first=False):
    """The merge of the ancestor orders of a class's direct bases (each a
    list headed by the base) into the interpreter's method resolution order
    (C3); a hierarchy without one takes the classes depth first, each once,
    and so does Python 2 (`depth_first`), whose classic classes look their
    attributes up that way."""
    orders = _OrdersByClass(orders)
    seqs = [list(order) for order in orders] + [[order[0] for order in orders]]
    merged = []
    while not depth_first:
        seqs = [seq for seq in seqs if seq]
        if not seqs:
            return merged
        for seq in seqs:
            head = seq[0]
            if not any(head is d for other in seqs for d in other[1:]):
                break
        else:
            break
        merged.append(head)
        for seq in seqs:
            if seq[0] is head:
                del seq[0]
    merged = []
    taken = set()
    for order in orders:
        for d in order:
            if id(d) not in taken:
                taken.add(id(d))
                merged.append(d)
    return merged


def _DetailsKey(details):
    """The class the details are of: a class's details can be built more
    than once (in resolutions that read different scopes), and each build
    is the same class."""
    loc = getattr(details.fPrimarySingle, 'loc', None)
    return (loc, details.fDefinedScopeName) if loc is not None else id(details)


def _OrdersByClass(orders):
    """The ancestor orders with each class once in each, as the first
    details met of it, and a direct base met again dropped: otherwise
    details of one class built apart would be taken for different classes
    and an ancestor list would repeat them, growing with each level of a
    hierarchy of many bases."""
    first = {}
    out = []
    heads = set()
    for order in orders:
        if not order:
            continue
        head_key = _DetailsKey(order[0])
        if head_key in heads:
            continue
        heads.add(head_key)
        seen = set()
        kept = []
        for d in order:
            key = _DetailsKey(d)
            if key in seen:
                continue
            seen.add(key)
            kept.append(first.setdefault(key, d))
        out.append(kept)
    return out


def _BuildClassDetails(support, engine, key, ctx):
    loc, class_name = key
    single, _texts = _ClassInfo(engine, loc, class_name, ctx)
    details = _dc.CClassDetails(class_name, single)
    # Readers that meet the class again while its bases are being found (a
    # base's resolution asking about the class) see no bases yet.
    details.fBaseDetailsList = []
    building = support._fClassDetailsCache
    # The outermost build keeps every class's details built under it until
    # it ends: a hierarchy whose bases meet each other again (classes
    # rebound to their overrides, unions of many bases) would otherwise
    # build the same classes again along every path, the shared cache
    # holding no details read while another class was being built.
    outermost = building is not None and not building
    if building is not None:
        building[key] = details
    try:
        # Every ancestor, in the interpreter's method resolution order, and
        # last the builtins module's object.
        bloc = _ObjectLoc(engine, ctx)
        is_object = bloc is not None and loc == bloc and class_name == kObjectClass
        object_details = None
        if bloc is not None and not is_object:
            object_details = support.GetClassDetailsByName(bloc, kObjectClass, ctx)
        orders = []
        for base in _BaseClasses(engine, loc, class_name, ctx):
            direct = support.GetClassDetailsByName(base.loc, base.GetDefinedScopeName(), ctx)
            if direct is None or direct is details or direct is object_details:
                continue
            if any(direct is order[0] for order in orders):
                continue
            orders.append([direct] + [d for d in direct.fBaseDetailsList or []
                                      if d is not details and d is not object_details])
        bases = _MergedOrders(orders, _AnalysesPython2(engine))
        if object_details is not None and object_details is not details:
            bases.append(object_details)
        details.fBaseDetailsList = bases
        type_vars = _TypeVarsOf(engine, loc, class_name, ctx)
        details.fOrderedTypeVars = type_vars
        details.fPyiOrderedTypeVars = list(type_vars) if nf.IsPyiFileloc(loc) else []
    finally:
        if outermost:
            building.clear()
    return details


def GetClassDetails(support, symbol, ctx):
    single = _ClassSingleOf(symbol)
    if single is None:
        return None
    return support.GetClassDetailsByName(single.loc, single.GetDefinedScopeName(), ctx)


def GetClassDetailsForInstance(support, symbol, ctx):
    singles = symbol if isinstance(symbol, (set, frozenset, list, tuple)) else [symbol]
    found = None
    for single in singles:
        if single is None:
            continue
        cls = single.GetClassNameOfInstance()
        if cls:
            if found is None:
                found = (single.loc, cls)
            elif found != (single.loc, cls):
                # Instances of more than one class have no one class.
                return None
    return None if found is None else support.GetClassDetailsByName(found[0], found[1], ctx)


def _HintTextForLocation(support, hint, loc, scope_name, ctx):
    """The hint with its names qualified by the location and scope they are
    written in (the form a specialised class name holds)."""
    if isinstance(hint, bytes):
        hint = hint.decode('utf-8')
    if not hint:
        return hint
    return support._PrefixSubscripts(hint, loc, scope_name, ctx)


def _PrefixSubscripts(support, subscript_text, loc, scope_name, ctx):
    """Each top-level item of the subscripts (or the text itself when it is
    not bracketed) with the location and scope prefixes of where it is
    written, unless it is a typing or builtins name."""
    if isinstance(subscript_text, bytes):
        subscript_text = subscript_text.decode('utf-8')
    bracketed = subscript_text.startswith('[') and subscript_text.endswith(']')
    items = nf.NonNestedSplit(subscript_text, ',', 1, -1, True) if bracketed else [subscript_text.strip()]
    out = []
    for item in items:
        if not item or item.startswith(':') or item.startswith(nf.kTypingModuleSymbolStr) or \
                _FormName(item) in _kSpecialForms:
            out.append(item)
        else:
            prefixed = nf.PrefixWithLocationAndScope(item.encode('utf-8'), loc, scope_name)
            out.append(prefixed.decode('utf-8') if isinstance(prefixed, bytes) else prefixed)
    text = ', '.join(out)
    return '[%s]' % text if bracketed else text


def IsSpecializedTupleSingle(support, single):
    cls = single.GetClassNameOfInstance() if single is not None else None
    return bool(cls and cls.startswith('tuple|0|[') and cls.endswith(']'))


def IsSingleResolvedAny(support, single, flags, ctx):
    return _FormName(single) == 'Any' and (getattr(single, 'kind', None) != nf.kClassKind or
                                           _InTypingModule(support, single))


def IsAnything(support, term, ctx=None):
    """Whether a term (or a name) stands for the typing module's Any: written
    as the typing module's Any, or resolving to it and to nothing else."""
    name = getattr(term, 'name', term)
    if isinstance(name, bytes):
        name = name.decode('utf-8', 'replace')
    if not isinstance(name, str):
        return False
    if name.strip() in (nf.kTypingModuleSymbolDotAnyStr, 'typing.Any'):
        return True
    engine = support._fEngine
    if not hasattr(term, 'loc'):
        return name.strip() == 'Any'
    if engine is None:
        return False
    ctx = ctx if ctx is not None else engine.NewContext()
    values = engine.Resolve(term, ctx) or ()
    return bool(values) and all(support.IsSingleResolvedAny(v, 0, ctx) for v in values)


def DoesSingleAllowAnything(support, single):
    if single is None:
        return True
    if support.IsSingleResolvedAny(single, 0, None):
        return True
    cls = single.GetClassNameOfInstance() if single.kind != nf.kClassKind else single.GetDefinedScopeName()
    return cls in ('object|0|',)


def ExpandSpecialForm(support, single, ctx):
    """The singles a Type[...] form stands for: the classes named by its
    subscripts; any other single stands for itself."""
    cls = single.GetClassNameOfInstance() if single.kind != nf.kClassKind else single.GetDefinedScopeName()
    if not cls:
        return {single}
    base, _index, subscripts = nf.SplitScopeNameFromSuffixes(cls)[0:3]
    if _FormName(base) != 'Type' or not subscripts:
        return {single}
    engine = support._fEngine
    ctx = ctx if ctx is not None else engine.NewContext()
    result = set()
    for item in nf.NonNestedSplit(subscripts, ',', 1, -1, True):
        for value in _ResolveTypeHintTerm(engine, nf.FullyScopedName(single.loc, single.scope_name, item), ctx):
            cls_name = value.GetClassNameOfInstance()
            if cls_name:
                result.add(nf.CreateSingleResolvedForClass(value.loc, cls_name))
    return result


def _ResolveGetItemForSpecialForm(support, form_name, subscripts, loc, scope_name, ctx):
    """The singles a subscripted special form stands for: Optional[X] is X or
    None, Union[X, Y] any of them, containers an instance of the builtin
    class, Type[X] the class X, Annotated / ClassVar / Final their first
    item, LiteralString a str, Literal[...] its values' classes, Any
    nothing known."""
    engine = support._fEngine
    if engine is None:
        return set()
    ctx = ctx if ctx is not None else engine.NewContext()
    form = _FormName(form_name)
    if isinstance(subscripts, bytes):
        subscripts = subscripts.decode('utf-8')
    items = nf.NonNestedSplit(subscripts, ',', 1, -1, True) if subscripts.startswith('[') else [subscripts]
    items = [i for i in items if i]

    def hint(item):
        return _ResolveTypeHintTerm(engine, nf.FullyScopedName(loc, scope_name, item), ctx)

    result = set()
    if form == 'Optional':
        for item in items[:1]:
            result |= hint(item)
        result |= _Only(_NoneSingle(engine))
    elif form == 'Union':
        for item in items:
            result |= hint(item)
    elif form in ('Annotated', 'ClassVar', 'Final', 'Required', 'NotRequired'):
        for item in items[:1]:
            result |= hint(item)
    elif form == 'Type':
        for item in items[:1]:
            for value in hint(item):
                cls_name = value.GetClassNameOfInstance()
                if cls_name:
                    result.add(nf.CreateSingleResolvedForClass(value.loc, cls_name))
    elif form in _kContainerForms:
        result |= _Only(_Instance(_BuiltinLoc(engine), _kContainerForms[form]))
    elif form == 'LiteralString':
        result |= _Only(_Instance(_BuiltinLoc(engine), 'str|0|'))
    elif form == 'Literal':
        for item in items:
            result |= _LiteralItemValues(engine, item, loc, scope_name, ctx)
    return result


# The builtin classes of the values a Literal[...] hint may list.
_kLiteralClasses = {bool: 'bool|0|', int: 'int|0|', str: 'str|0|', bytes: 'bytes|0|'}


def _LiteralItemValues(engine, item, loc, scope_name, ctx):
    """What one item of a Literal[...] hint stands for: an instance of its
    value's builtin class (None the None instance), an enum member
    (Color.RED) an instance of its class, a nested Literal what it names."""
    item = item.strip()
    try:
        value = ast.literal_eval(item)
    except (ValueError, TypeError, SyntaxError, MemoryError, RecursionError):
        pass
    else:
        if value is None:
            return _Only(_NoneSingle(engine))
        cls = _kLiteralClasses.get(type(value))
        return _Only(_Instance(_BuiltinLoc(engine), cls)) if cls else set()
    if item.endswith(']'):
        return _ResolveTypeHintTerm(engine, nf.FullyScopedName(loc, scope_name, item), ctx)
    head, dot, _member = item.rpartition('.')
    if not dot or not all(part.isidentifier() for part in item.split('.')):
        return set()
    return {nf.CreateSingleResolvedForInstance(value.loc, value.GetDefinedScopeName())
            for value in _Resolver(engine, ctx).Text(loc, scope_name, head)
            if value.kind == nf.kClassKind and value.loc is not None}


def _FindAllClsOrDefSingles(support, loc, defined_scope_name, kind, ctx):
    """Every definition (class or def infos) in the parent scope's record
    that defines `defined_scope_name`."""
    engine = support._fEngine
    if engine is None or not defined_scope_name:
        return []
    parent, leaf = nf.ParentAndLeafScopeNames(defined_scope_name)
    rec = _Record(engine, loc, parent or '', ctx)
    if rec is None:
        return []
    ibytes = rec.GetInfoBytes(nf.RemoveAllScopeIndicies(leaf))
    singles = []
    for part in _SplitInfo(ibytes):
        _prefixes, rest = nf.PopLeadingPrefixes(part)
        part_kind = nf.GetInfoBytesKind(rest)
        if kind is not None and part_kind != kind and not (
                nf.IsDefKind(kind) and nf.IsDefKind(part_kind)):
            continue
        if _DefinedScope(rest) == defined_scope_name:
            singles.append(nf.SingleResolvedInfo(rest, loc, parent or '', None))
    return singles


def SpecializeSingle(details, single):
    """The single as this class's specialisation sees it: unchanged here;
    the type arguments of an instance are put in where its class's
    attributes are looked up (_SpecializeMembers)."""
    return single


# ---------------------------------------------------------------------------
# Type variables of specialised classes
#
# A method looked up on an instance of a specialised class (Box[int], a
# container whose hint or literal gives its items, a class deriving from
# Box[str]) returns what its return hint names with the class's type
# variables replaced by the instance's type arguments. Each argument is a
# hint text that can be read anywhere (prefixed with where it was written);
# a type variable without an argument stays as it is (it names nothing).

# Bases followed from the instance's class to the class that defines the
# method, and the nesting of a hint's brackets read.
kMaxSpecialiseDepth = 8
_gHintNames = {}
# Names of builtin classes and typing forms, which hints use and no class
# takes for its type variables.
_kNoTypeVarNames = frozenset([
    'None', 'object', 'str', 'bytes', 'int', 'float', 'complex', 'bool', 'list', 'dict', 'set', 'frozenset',
    'tuple', 'type', 'bytearray', 'memoryview', 'typing', 'Any', 'Self', 'LiteralString', 'NoReturn', 'Never',
    'Optional', 'Union', 'List', 'Dict', 'Set', 'FrozenSet', 'Tuple', 'Type', 'Callable', 'Iterator', 'Iterable',
    'Sequence', 'Mapping', 'Literal', 'TypeGuard'])
# The written items of a literal read for its element type, at most.
kMaxLiteralItemsRead = 64
_kPlainTags = frozenset('eism')


def _Located(text, loc, scope_name):
    """A hint text read at (loc, scope_name), as a text read the same
    anywhere: prefixed with its place unless it has one already."""
    text = text.strip()
    if not text or loc is None or text.startswith(':') or text.startswith(nf.kTypingModuleSymbolStr):
        return text
    if ':u' in text or ':s' in text:
        # Parts of it are located already (It[:u... str]): PrefixWithLocationAndScope
        # adds no prefix that the text holds anywhere, so its head would be
        # read where it is read next.
        url = nf.EncodeUrl(loc.fUrl.encode('utf-8')).decode('utf-8')
        scope = ':s%s ' % scope_name if scope_name is not None else ''
        return ':u%s %s%s' % (url, scope, text)
    prefixed = nf.PrefixWithLocationAndScope(text.encode('utf-8'), loc, scope_name)
    return prefixed.decode('utf-8') if isinstance(prefixed, bytes) else prefixed


def _UnionText(texts):
    """One hint text for texts each read the same anywhere: the text itself,
    or the typing module's Union of them."""
    if len(texts) == 1:
        return texts[0]
    return '%sUnion[%s]' % (nf.kTypingModuleSymbolDotStr, ', '.join(texts))


def _Alternatives(text):
    if '|' in text.replace('|0|', ''):
        return [a.strip() for a in nf.SplitUnionTypeHint(text) if a.strip()]
    return [text]


def _Unquoted(text):
    """A hint text stripped, and out of its quotes when it is written as a
    string."""
    text = text.strip()
    if len(text) > 1 and text[0] in '\'"' and text[-1] == text[0]:
        text = text[1:-1].strip()
    return text


def _SubstituteHint(text, binding, loc, scope_name, depth=0):
    """(text, changed): a hint text read at (loc, scope_name) with the type
    variables of `binding` replaced by their arguments."""
    text = _Unquoted(text)
    found = binding.get(text)
    if found is not None:
        return found, True
    if depth >= kMaxSpecialiseDepth or not text:
        return text, False
    alternatives = _Alternatives(text)
    if len(alternatives) > 1:
        subs = [_SubstituteHint(a, binding, loc, scope_name, depth + 1) for a in alternatives]
        if not any(changed for _t, changed in subs):
            return text, False
        # Each alternative read at its own place.
        return _UnionText([_Located(t, loc, scope_name) for t, _c in subs]), True
    parts = nf.SplitTrailers(text)
    if not parts or len(parts) < 2 or not parts[-1].startswith('[') or not parts[-1].endswith(']'):
        return text, False
    items = nf.NonNestedSplit(parts[-1], ',', 1, -1, True)
    out = []
    changed = False
    for item in items:
        if item.startswith('[') and item.endswith(']'):
            # A parameter list (Callable[[A, B], R]).
            inner = [_SubstituteHint(i, binding, loc, scope_name, depth + 1)
                     for i in nf.NonNestedSplit(item, ',', 1, -1, True)]
            changed = changed or any(c for _t, c in inner)
            out.append('[%s]' % ', '.join(t for t, _c in inner))
        else:
            sub, c = _SubstituteHint(item, binding, loc, scope_name, depth + 1)
            changed = changed or c
            out.append(sub)
    if not changed:
        return text, False
    return '%s[%s]' % (text[:-len(parts[-1])], ', '.join(out)), True


def _HintNames(text):
    """The names a hint text may use as type variables (kept per text)."""
    found = _gHintNames.get(text)
    if found is None:
        found = frozenset(re.findall(r'(?<![\w.])[A-Za-z_]\w*(?![\w.]|\|\d+\|)', text))
        if len(_gHintNames) >= kMaxParsedInfos:
            _gHintNames.clear()
        _gHintNames[text] = found
    return found


def _ComputeTypeParams(engine, resolver, loc, cls_name):
    """(type parameters, subscripted bases) of a class: the names of its
    Generic[...] or Protocol[...] base, else the type variables that its
    subscripted bases name, in order; each subscripted base as (its class's
    location, its class scope name, its argument texts)."""
    ctx = resolver.fCtx
    _single, texts = _ClassInfo(engine, loc, cls_name, ctx)
    parent = nf.ParentScopeName(cls_name) or ''
    declared = None
    named = []
    bases = []
    for text in texts:
        parts = nf.SplitTrailers(text)
        if not parts or len(parts) < 2 or not parts[-1].startswith('['):
            continue
        head = text[:-len(parts[-1])].strip()
        items = nf.NonNestedSplit(parts[-1], ',', 1, -1, True)
        form = _FormName(head)
        if form in ('Generic', 'Protocol'):
            if declared is None and items and all(i.isidentifier() for i in items):
                declared = tuple(items)
            continue
        if form in _kContainerForms:
            bloc = _BuiltinLoc(engine)
            classes = [nf.CreateSingleResolvedForClass(bloc, _kContainerForms[form])] if bloc is not None else []
        else:
            classes = [v for v in resolver.Text(loc, parent, head) if v.kind == nf.kClassKind]
        for base in classes:
            base_name = base.GetDefinedScopeName()
            if base_name and '[' not in base_name:
                bases.append((base.loc, base_name, tuple(items)))
        for item in items:
            for name in sorted(_HintNames(item), key=item.find):
                if name not in named:
                    named.append(name)
    if declared is None:
        # The names of the bases that are type variables.
        declared = []
        for name in named:
            values = resolver.Text(loc, parent, name)
            if values and all(_IsTypeVarValue(v) for v in values):
                declared.append(name)
        declared = tuple(declared)
    return declared, tuple(bases)


def _TypeParams(engine, resolver, loc, cls_name):
    return resolver.Shared(('type-params', loc, cls_name),
                           lambda: _ComputeTypeParams(engine, resolver, loc, cls_name))


def _LiteralItemsHint(engine, resolver, iloc, iscope, items):
    """One hint text read anywhere for the values of written items, or None
    when they give none (or are too many to read)."""
    if len(items) > kMaxLiteralItemsRead:
        return None
    hints = []
    for item in items:
        for value in resolver.Text(iloc, iscope, item):
            hint = _HintForSingle(engine, value)
            if hint is None or hint.startswith('()'):
                return None
            hint = _Located(hint, _BuiltinLoc(engine), '') if not hint.startswith(':') else hint
            if hint not in hints:
                hints.append(hint)
    return _UnionText(hints) if hints else None


_kComprehension = re.compile(r'\bfor\b')


# A key or value of a dict display that is one literal: a string (its
# prefix tells bytes), a number, None, True or False.
_kDisplayStringItem = re.compile(
    r"""([rRuUbBfF]{0,2})(?:'\'\'(?:(?!'\'\')[^\\]|\\.)*'\'\'|\"\"\"(?:(?!\"\"\")[^\\]|\\.)*\"\"\"|"""
    r"""'(?:[^'\\\n]|\\.)*'|"(?:[^"\\\n]|\\.)*")""", re.S)
_kDisplayIntItem = re.compile(r'(?:0[xX][\da-fA-F_]+|0[oO][0-7_]+|0[bB][01_]+|\d[\d_]*)[lL]?')
_kDisplayFloatItem = re.compile(r'(?:\d[\d_]*\.[\d_]*|\.\d[\d_]*)(?:[eE][+-]?\d[\d_]*)?|\d[\d_]*[eE][+-]?\d[\d_]*')
_kDisplayComplexItem = re.compile(r'(?:\d[\d_]*\.?[\d_]*|\.\d[\d_]*)(?:[eE][+-]?\d[\d_]*)?[jJ]')
_kDisplayNames = {'None': 'None', 'True': 'bool', 'False': 'bool'}
_gDictDisplayItems = {}


def _DisplayItemClass(text):
    """The builtin class name of one literal written as a dict display's key
    or value (a signed number, a nested list, set or dict display too), or
    None for anything else (an operation, a parenthesised expression)."""
    named = _kDisplayNames.get(text)
    if named is not None:
        return named
    m = _kDisplayStringItem.fullmatch(text)
    if m is not None:
        return 'bytes' if 'b' in m.group(1).lower() else 'str'
    if _kDisplayIntItem.fullmatch(text):
        return 'int'
    if _kDisplayFloatItem.fullmatch(text):
        return 'float'
    if _kDisplayComplexItem.fullmatch(text):
        return 'complex'
    if text[:1] in '-+' and len(text) > 1 and text[1] not in '-+':
        sign = _DisplayItemClass(text[1:].lstrip())
        return sign if sign in ('int', 'float', 'complex') else None
    if len(text) >= 2 and (text[0], text[-1]) in (('[', ']'), ('{', '}')) and \
            nf.NonNestedFind(text[1:], text[-1]) == len(text) - 2:
        # A nested display (not one followed by an operation).
        if text[0] == '[':
            return 'list'
        return 'dict' if nf.IsDictLiteral(text) else 'set'
    return None


def _DictDisplayItems(engine, text):
    """[key hint, value hint] of a dict display ({...}), read in the builtins
    module: each the join of the classes of the keys or values written, Any
    when one of them is no literal; None when the display teaches nothing:
    empty, both sides Any, or with a **spread (whose items are unknown)."""
    found = _gDictDisplayItems.get(text, False)
    if found is not False:
        return found
    found = None
    if text.startswith('{') and text.endswith('}'):
        keys, values = set(), set()
        for item in nf.NonNestedSplit(text, ',', 1, -1, True):
            item = item.strip()
            if not item:
                continue
            colon = nf.NonNestedFind(item, ':')
            if colon <= 0:
                keys = None
                break
            for side, written in ((keys, item[:colon]), (values, item[colon + 1:])):
                side.add(_DisplayItemClass(written.strip()))
        if keys is not None and keys and values:
            # Anything not known makes its side any.
            any_text = nf.kTypingModuleSymbolDotAnyStr
            found = [any_text if None in side else ' | '.join(sorted(side)) for side in (keys, values)]
            if found == [any_text, any_text]:
                found = None
    if len(_gDictDisplayItems) > 4096:
        _gDictDisplayItems.clear()
    _gDictDisplayItems[text] = found
    return found


def _DisplayInstance(resolver, loc, scope_name, cls, text):
    """The instance a list, set or tuple display written within an
    expression stands for ([1, 2] passed to max, (a, b) indexed): of the
    builtin class `cls` specialised with what its items give (a tuple with
    each of its items, a list or set with their union); the plain instance
    for a comprehension, a starred item, or items that give nothing known."""
    engine = resolver.fEngine
    bloc = _BuiltinLoc(engine)
    plain = {nf.CreateSingleResolvedForInstance(bloc, cls)}
    items = [i for i in nf.NonNestedSplit(text, ',', 1, -1, True) if i.strip()]
    if not items or len(items) > kMaxLiteralItemsRead or \
            any(i.lstrip().startswith('*') or _kComprehension.search(i) for i in items):
        return plain
    if cls == 'tuple|0|':
        hints = [_LiteralItemsHint(engine, resolver, loc, scope_name, [i]) or nf.kTypingModuleSymbolDotAnyStr
                 for i in items]
        args = ', '.join(hints)
    else:
        args = _LiteralItemsHint(engine, resolver, loc, scope_name, items)
        if args is None:
            return plain
    return {nf.CreateSingleResolvedForInstance(bloc, '%s[%s]' % (cls, args))}


# The methods a binary operator calls: on its left operand, and the
# reflected one on its right operand.
_kOperatorMethods = {
    '+': ('__add__', '__radd__'), '-': ('__sub__', '__rsub__'), '*': ('__mul__', '__rmul__'),
    '/': ('__truediv__', '__rtruediv__'), '//': ('__floordiv__', '__rfloordiv__'), '%': ('__mod__', '__rmod__'),
    '**': ('__pow__', '__rpow__'), '@': ('__matmul__', '__rmatmul__'), '&': ('__and__', '__rand__'),
    '^': ('__xor__', '__rxor__'), '<<': ('__lshift__', '__rlshift__'), '>>': ('__rshift__', '__rrshift__')}


def _PlainClassName(value):
    cls = value.GetClassNameOfInstance() or ''
    return re.sub(r'\|\d+\|', '', cls.split('[', 1)[0]).rsplit('.', 1)[-1]


# The classes whose instances a parameter hinted float or complex takes too.
_kNumberPromotions = {'float': ('int',), 'complex': ('int', 'float')}


def _OperandClassNames(resolver, operand):
    """The names of the classes an operand is an instance of, its own
    first, then its bases'."""
    names = [_PlainClassName(operand)]
    cls = operand.GetClassNameOfInstance()
    if cls and operand.loc is not None:
        for _sloc, sscope in _ResolutionOrder(resolver.fEngine, operand.loc, cls.split('[', 1)[0], resolver.fCtx,
                                              False) or ():
            name = re.sub(r'\|\d+\|', '', sscope or '').rstrip('.').rsplit('.', 1)[-1]
            if name and name not in names:
                names.append(name)
    return names


def _OperandFits(resolver, method, hint, receiver, operand):
    """Whether an operand may be passed to a parameter hinted `hint` of an
    operator method read through `receiver`: only a hint that is one class
    name (or Self) can refuse it, by naming none of the classes of the
    operand; a type variable refuses nothing."""
    hint = _Unquoted(hint or '')
    if not hint or not re.fullmatch(r'[A-Za-z_][\w.]*', hint):
        return True
    name = hint.rsplit('.', 1)[-1]
    if name == 'Self':
        name = _PlainClassName(receiver)
    names = _OperandClassNames(resolver, operand)
    if name in ('object', 'Any') or name in names or any(n in _kNumberPromotions.get(name, ()) for n in names):
        return True
    if '.' in hint or method.loc is None:
        return False
    # A type variable or a protocol (SupportsIndex) refuses nothing.
    found = resolver.Text(method.loc, '', hint)
    if not found:
        return False
    for v in found:
        if _IsTypeVarValue(v):
            continue
        if v.kind != nf.kClassKind or v.loc is None:
            return False
        _single, bases = _ClassInfo(resolver.fEngine, v.loc, v.GetDefinedScopeName(), resolver.fCtx)
        if not any(_FormName(b.split('[', 1)[0].strip()) == 'Protocol' for b in bases or ()):
            return False
    return True


def _OperatorCall(resolver, left, method, right, loc, scope_name):
    """What calling `method` of each of the values `left` with one of
    `right` gives: the overloads whose parameter fits the operand, or all of
    them when none does by its hint; and whether one did."""
    result = set()
    fitted = False
    for value in left:
        defs = [d for d in resolver.Trailer({value}, '.' + method, loc, scope_name) if nf.IsDefKind(d.kind)]
        fitting = []
        for d in defs:
            info = _DefInfo(d.ibytes, True)
            params = [p for p in (info.arg_info_list or ()) if not p.prefix and p.name] if info is not None else []
            hint = params[1].type_hint if len(params) > 1 else None
            if not right or any(_OperandFits(resolver, d, hint, value, r) for r in right):
                fitting.append(d)
        fitted = fitted or bool(fitting)
        for d in fitting or defs:
            result |= set(resolver.Trailer({d}, '()', loc, scope_name))
    return {v for v in result if _PlainClassName(v) != '_NotImplementedType'}, fitted


def _IsStubValue(value):
    return value.loc is not None and value.loc.fUrl.endswith('.pyi')


def _StubOperands(values):
    """The operands an operator is read on: of instances of a class that a
    stub and the module it describes both define, the stub's."""
    stubbed = {_PlainClassName(v) for v in values if _IsStubValue(v)}
    return {v for v in values if _IsStubValue(v) or _PlainClassName(v) not in stubbed}


def _ImportsFuture(engine, loc, feature, ctx):
    """Whether the module of `loc` imports `feature` from __future__."""
    rec = _Record(engine, loc, '', ctx) if loc is not None else None
    info = rec.GetInfoBytes(feature) if rec is not None else None
    if not isinstance(info, bytes):
        return False
    return re.search(re.escape(b':f__future__ ' + feature.encode('ascii')) + rb'(?!\w)', info) is not None


_kPy2Integral = frozenset(('int', 'long', 'bool'))


def _Py2FloorDivision(resolver, loc, left, right):
    """Whether `/` of these operands is 2.x's division of integers, which
    floors: both are integers, and the module does not import division."""
    if not left or not right or _AnalysedVersion(resolver.fEngine)[0] != 2:
        return False
    if any(_PlainClassName(v) not in _kPy2Integral for v in left | right):
        return False
    return not _ImportsFuture(resolver.fEngine, loc, 'division', resolver.fCtx)


def _BinaryOperatorValues(resolver, loc, scope_name, operands, ops):
    """What operators of one level give, taken from the left (a - b - c):
    the values of the left operand's method for the operator, else of the
    right operand's reflected one. NotImplemented, which a method returns
    to let the other operand's answer, is no result."""
    values = _StubOperands(resolver.Text(loc, scope_name, operands[0]))
    for op, text in zip(ops, operands[1:]):
        methods = _kOperatorMethods.get(op)
        if methods is None or not values:
            return set()
        right = _StubOperands(resolver.Text(loc, scope_name, text))
        if op == '/' and _Py2FloorDivision(resolver, loc, values, right):
            methods = _kOperatorMethods['//']
        got, fitted = _OperatorCall(resolver, values, methods[0], right, loc, scope_name)
        if (not got or not fitted) and right:
            # The right operand's reflected method (1 * 2.5 is float's
            # __rmul__), when the left's takes no such operand.
            reflected, reflected_fitted = _OperatorCall(resolver, right, methods[1], values, loc, scope_name)
            if reflected and (reflected_fitted or not got):
                got = reflected
            elif not fitted and not reflected_fitted:
                # Builtin operands that go together neither way ('a' + 1)
                # raise; other hints that refuse may only be unread here.
                bloc = _BuiltinLoc(resolver.fEngine)
                if all(v.loc == bloc for v in values | right):
                    got = set()
        values = got
    return values


def _InstanceTypeArgs(engine, resolver, value, plain):
    """The type arguments of an instance (hint texts read anywhere), or None:
    the subscripts of its specialised class name, else what its hint or its
    written items gave it in this resolution (the same for every note)."""
    cls = value.GetClassNameOfInstance()
    if cls is not None and '[' in cls:
        subscripts = nf.SplitScopeNameFromSuffixes(cls)[2]
        if not subscripts:
            return None
        items = nf.NonNestedSplit(subscripts, ',', 1, -1, True)
        if plain == 'tuple|0|':
            if len(items) == 2 and items[1] == '...':
                items = items[:1]
            else:
                # tuple[A, B]: its one parameter is any of them.
                return (_UnionText([_Located(i, value.loc, '') for i in items]),)
        return tuple(_Located(i, value.loc, '') for i in items)
    notes = resolver.fItems.get(value)
    if not notes:
        return None
    # Several notes (values of several roads that are the same instance):
    # each argument is any of theirs.
    found = []
    for iloc, iscope, items, how in notes:
        items = [i for i in items if i]
        if not items:
            return None
        if isinstance(how, str) and how in _kPlainTags or how == 'g':
            if how == 's':
                arg = _LiteralItemsHint(engine, resolver, iloc, iscope, items)
                args = (arg,) if arg is not None else None
            elif how == 'm':
                args = tuple(_Located(i, iloc, iscope) for i in items[:2])
            elif how == 'g':
                args = tuple(_Located(i, iloc, iscope) for i in items)
            else:
                # The element argument, and any others its class takes
                # (Generator[Y, S, R]).
                args = tuple(_Located(i, iloc, iscope) for i in items)
        elif how is True:
            # tuple[A, B]: its one parameter is any of them.
            args = (_UnionText([_Located(i, iloc, iscope) for i in items]),)
        elif how is False:
            arg = _LiteralItemsHint(engine, resolver, iloc, iscope, items)
            args = (arg,) if arg is not None else None
        else:
            return None
        if args is None or (found and len(args) != len(found[0])):
            return None
        if args not in found:
            found.append(args)
    if len(found) == 1:
        return found[0]
    return tuple(_UnionText(list(alternatives)) for alternatives in zip(*found))


def _DefiningClassBinding(engine, resolver, loc, plain, args, target):
    """The type arguments of the class `target` (loc, scope name) as an
    instance of (loc, plain) with `args` sees them, through the subscripted
    bases: {type variable: hint text}; None when target is not met."""
    todo = [(loc, plain, args, 0)]
    seen = set()
    while todo:
        cloc, cname, cargs, depth = todo.pop(0)
        if (cloc, cname) in seen:
            continue
        seen.add((cloc, cname))
        params, bases = _TypeParams(engine, resolver, cloc, cname)
        binding = {}
        if cargs is not None and len(cargs) == len(params):
            binding = {p: a for p, a in zip(params, cargs) if a}
        if (cloc, cname) == target:
            return binding
        if depth >= kMaxSpecialiseDepth:
            continue
        parent = nf.ParentScopeName(cname) or ''
        for bloc, bname, items in bases:
            base_args = tuple(_Located(_SubstituteHint(i, binding, cloc, parent)[0], cloc, parent) for i in items)
            todo.append((bloc, bname, base_args, depth + 1))
    return None


def _SpecializedMethod(engine, single, binding):
    """The function single with its return hint's type variables replaced,
    or the single itself."""
    info = _DefInfo(single.ibytes, True)
    hint = info.return_hint.strip() if info is not None and info.return_hint else ''
    if not hint or not (_HintNames(hint) & set(binding) or _Unquoted(hint) in binding):
        return single
    new_hint, changed = _SubstituteHint(hint, binding, single.loc, single.scope_name)
    if not changed:
        return single
    signature = info.signature
    arrow = signature.rfind('->')
    # The signature keeps a hint written as a string in its quotes; the
    # info's hint is the text in them.
    if arrow < 0 or _Unquoted(signature[arrow + 2:]) != _Unquoted(hint):
        return single
    old = signature.encode('utf-8')
    new = (signature[:arrow + 2] + new_hint).encode('utf-8')
    if single.ibytes.count(old) != 1:
        return single
    ibytes = single.ibytes.replace(old, new, 1)
    check = _DefInfo(ibytes, True)
    if check is None or (check.return_hint or '').strip() != new_hint.strip():
        return single
    return nf.SingleResolvedInfo(ibytes, single.loc, single.scope_name, single.conditional)


def _SpecializeMembers(resolver, value, members, hinted=True, returns=True):
    """The values of an attribute of an instance's class, or of a class
    (before they are bound to it): functions whose return hint names type
    variables of their class with the instance's type arguments put in, and
    those whose first parameter names the type of the instance or class
    they are read through (self: T, cls: type[T]) with it put in; None when
    none changes. The caller may tell that no method with a return hint
    (`hinted`), or none without one (`returns`), can change."""
    result = None
    if hinted:
        result = _TypeArgMembers(resolver, value, members) if value.kind != nf.kClassKind else None
        got = _ReceiverTypedMembers(resolver, value, result if result is not None else members)
        result = got if got is not None else result
    if returns:
        got = _ReceiverReturnMembers(resolver, value, result if result is not None else members)
        result = got if got is not None else result
    return result


def _ReceiverReturnForm(text, param, classmethod):
    """What a return statement's text gives of the object a method is called
    through, its first parameter `param`: 'instance' (self, cls(...),
    self.__class__(...), type(self)(...)), 'class' (cls, self.__class__,
    type(self)), or None for any other text."""
    parts = list(_Trailers(text.strip()) or ())
    if not parts:
        return None
    calls = [p.startswith('(') for p in parts[1:]]
    if classmethod:
        if parts == [param]:
            return 'class'
        if len(parts) == 2 and parts[0] == param and calls == [True]:
            return 'instance'
        return None
    if parts == [param]:
        return 'instance'
    if parts[:2] == [param, '.__class__'] or (parts[0] == 'type' and len(parts) >= 2 and
                                               parts[1].replace(' ', '') == '(%s)' % param):
        rest = calls[1:]
        if not rest:
            return 'class'
        if rest == [True]:
            return 'instance'
    return None


def _BoundMethods(value, members, hinted):
    """The defs among `members` that the instance or class `value` they are
    read through binds to itself, with a return hint (`hinted`) or without:
    (the class's scope name, the def's value, its info, whether it is a class
    method) for each. Through an instance every def but a static method is
    bound; through a class only its class methods are."""
    if value.loc is None:
        return
    through_class = value.kind == nf.kClassKind
    cls = value.GetDefinedScopeName() if through_class else value.GetClassNameOfInstance()
    if not cls:
        return
    for single in members:
        if not nf.IsDefKind(single.kind) or single.loc is None:
            continue
        info = _DefInfo(single.ibytes, True)
        if info is None or bool(info.return_hint) != hinted or not info.scope_name:
            continue
        decorators = {d.strip() for d in info.decorators or ()}
        classmethod = 'classmethod' in decorators
        if 'staticmethod' in decorators or (through_class and not classmethod):
            continue
        yield cls, single, info, classmethod


def _ReceiverReturnMembers(resolver, value, members):
    """Methods without a return hint, found in a base class of the instance
    or class they are read through, whose return statements give the object
    they are called through (return self, return cls(), ...) or None: what
    they return named by a return hint, with the class they are read through
    in place of the base class in which they are written; None when none
    changes. Through a class only its class methods are bound to it. A
    method that also returns anything else is left as it is."""
    engine = resolver.fEngine
    result = None
    for cls, single, info, classmethod in _BoundMethods(value, members, False):
        owner = nf.ParentScopeName(info.scope_name)
        if not owner or (single.loc == value.loc and owner == cls):
            continue
        params = list(info.arg_info_list or ())
        if not params or params[0].prefix or not params[0].name:
            continue
        param = params[0].name.strip()
        rec = _HeldRecord(engine, single.loc, info.scope_name)
        returned = rec.GetInfoBytes('return') if rec is not None else None
        if not returned:
            continue
        # The parameter must still be the receiver where the method returns
        # it: bound by the call alone (a class method's to its class),
        # assigned nothing.
        own = owner.encode('utf-8') if classmethod else None
        bound = _SplitInfo(rec.GetInfoBytes(param) or b'')
        if any((not p.startswith(b':') and p != own) or (p.startswith(b':n') and p != b':n-1') for p in bound):
            continue
        forms = set()
        none = False
        for part in _SplitInfo(returned):
            if part.startswith(_kNoneLiteralInfo):
                none = True
                continue
            text = part.decode('utf-8', 'surrogateescape') if not part.startswith(b':') else None
            form = _ReceiverReturnForm(text, param, classmethod) if text else None
            if form is None:
                break
            forms.add(form)
        else:
            if len(forms) != 1:
                continue
            # The receiver's class first: only a hint's first part may name
            # a class of another file.
            hint = _HintAt(value.loc, None, cls)
            if forms == {'class'}:
                hint = 'type[%s]' % hint
            new = _WithReturnHint(single, info, hint + (' | None' if none else ''))
            if new is not None:
                result = _Replaced(members, result, single, new)
    return result


def _HeldRecord(engine, loc, scope_name):
    """The record of a scope that the info cache holds already (None when it
    holds none), asking for no scan and not counted among the scopes the
    answer saw: reading an attribute does not need the scope, only a call of
    it does, which asks for it then and so depends on it. (Counted here,
    every read of a member through an instance would tie the scan that made
    it to each inherited method's record, and every fact another scan stores
    into one of them would queue that scan again.)"""
    mgr = getattr(engine, 'fAnalysisMgr', None)
    cache = getattr(mgr, 'fInfoCache', None) if mgr is not None else None
    if cache is None:
        return None
    rec = cache.GetBlockFact(loc, scope_name, True, set())
    if rec is None or rec.does_not_exist:
        return None
    return rec


# The info of a return of None.
_kNoneLiteralInfo = b':tNone|0|:'


def _WithReturnHint(single, info, hint):
    """The function single of a def without a return hint, given `hint` as
    its return hint; None when its info does not take it."""
    signature = info.signature
    if not signature or '->' in signature:
        return None
    old = signature.encode('utf-8')
    if single.ibytes.count(old) != 1:
        return None
    ibytes = single.ibytes.replace(old, (signature + '->' + hint).encode('utf-8'), 1)
    check = _DefInfo(ibytes, True)
    if check is None or (check.return_hint or '').strip() != hint:
        return None
    return nf.SingleResolvedInfo(ibytes, single.loc, single.scope_name, single.conditional)


_kSelfHints = frozenset(['Self', 'typing.Self', 'typing_extensions.Self'])
_kTypeForms = frozenset(['type', 'Type', 'typing.Type', 'builtins.type'])


def _ReceiverTypeVar(resolver, single, info):
    """The name that the first parameter of a method gives its own type
    (self: T, or cls: type[T] of a class method) when the return hint is
    that name or names it, and it is a type variable; typing's Self (the
    hint or a name within it), which names that type whatever the parameter
    says; else None."""
    ret = _Unquoted(info.return_hint)
    if ret in _kSelfHints:
        return ret
    if 'Self' in _HintNames(ret):
        # Self within the hint (Optional[Self], list[Self]).
        return 'Self'
    params = list(info.arg_info_list or ())
    if not params or params[0].prefix or not params[0].type_hint:
        return None
    hint = _Unquoted(params[0].type_hint)
    parts = nf.SplitTrailers(hint)
    if parts and len(parts) == 2 and parts[1].startswith('[') and parts[1].endswith(']'):
        if parts[0].strip() not in _kTypeForms:
            return None
        hint = _Unquoted(parts[1][1:-1])
    if ret != hint and hint not in _HintNames(ret):
        return None
    if hint in _kSelfHints:
        return hint
    parent = nf.ParentScopeName(info.scope_name) or ''
    values = resolver.Text(single.loc, parent, hint)
    if values and all(_IsTypeVarValue(v) for v in values):
        return hint
    return None


def _ReceiverTypedMembers(resolver, value, members):
    """The members whose first parameter names the type of the instance or
    class they are read through, with that type put into their return
    hint; None when none changes. Through a class only its class methods
    are bound to it."""
    engine = resolver.fEngine
    result = None
    for cls, single, info, _ in _BoundMethods(value, members, True):
        name = _ReceiverTypeVar(resolver, single, info)
        if name is None:
            continue
        binding = {name: _HintAt(value.loc, _BuiltinLoc(engine), cls)}
        result = _SpecializeIn(engine, members, result, single, binding)
    return result


def _SpecializeIn(engine, members, result, single, binding):
    """`result` with `single` specialised by `binding` in its place; `result`
    is None until the first change, which copies `members` into it. A method
    whose hints do not take the binding is left as it is."""
    try:
        new = _SpecializedMethod(engine, single, binding)
    except (TypeError, ValueError):
        return result
    if new is not single:
        result = _Replaced(members, result, single, new)
    return result


def _Replaced(members, result, single, new):
    """`result` with `new` in place of `single`; `result` is None until the
    first change, which copies `members` into it."""
    if result is None:
        result = set(members)
    result.discard(single)
    result.add(new)
    return result


def _TypeArgMembers(resolver, value, members):
    """The values of an attribute of an instance's class (before they are
    bound to it): functions whose return hint names type variables of their
    class with the instance's type arguments put in; None when none
    changes."""
    engine = resolver.fEngine
    cls = value.GetClassNameOfInstance()
    if not cls or value.loc is None:
        return None
    plain = cls[:cls.index('[')] if '[' in cls else cls
    args = False  # not read yet
    result = None
    bindings = {}
    for single in members:
        if not nf.IsDefKind(single.kind) or single.loc is None:
            continue
        info = _DefInfo(single.ibytes, True)
        if info is None or not info.return_hint or not info.scope_name:
            continue
        names = _HintNames(info.return_hint) - _kNoTypeVarNames
        if not names:
            continue
        target = (single.loc, nf.ParentScopeName(info.scope_name) or '')
        if not names & set(_TypeParams(engine, resolver, target[0], target[1])[0]):
            continue
        if args is False:
            try:
                args = _InstanceTypeArgs(engine, resolver, value, plain)
            except (TypeError, ValueError):
                # A class name or an item text that does not read as one.
                args = None
        if target not in bindings:
            bindings[target] = _DefiningClassBinding(engine, resolver, value.loc, plain, args, target)
        binding = bindings[target]
        if binding:
            result = _SpecializeIn(engine, members, result, single, binding)
    return result


def _ParseArgs(arg_text, raise_errors=True):
    """The parameters of `arg_text` (a signature's parameter text without its
    parentheses) as CArgTextInfo records; on a parse failure an empty list,
    or the error when raise_errors."""
    if isinstance(arg_text, bytes):
        arg_text = arg_text.decode('utf-8')
    try:
        # Parameters as a signature's joined-token text has them: each
        # starting with its star or name.
        parts = nf.NonNestedSplit(arg_text, ',', 0, len(arg_text), True) if arg_text.strip() else []
        signature = '(' + ','.join(parts) + ')'
        return nf._TextArgInfoListForSignature(signature.encode('utf-8'), False, False)
    except Exception:
        if raise_errors:
            raise
        return []


# ---------------------------------------------------------------------------
# Type variables of functions

# Generic classes and protocols whose one type argument is what iterating
# their instances gives.
_kElementForms = frozenset([
    'Iterable', 'Iterator', 'Collection', 'Sequence', 'MutableSequence', 'AbstractSet', 'MutableSet',
    'Reversible', 'Generator', 'KeysView', 'ValuesView', 'list', 'List', 'set', 'Set', 'frozenset', 'FrozenSet',
    'deque', 'Deque'])
# Mappings: their keys are met by iterating, their values by an index.
_kMappingForms = frozenset(['Mapping', 'MutableMapping', 'dict', 'Dict', 'SupportsKeysAndGetItem', 'DefaultDict',
                            'defaultdict', 'OrderedDict'])
# Protocols whose type argument is what one of their methods returns: the
# method, and the place of that argument among theirs (the others are what
# the method takes).
_kProtocolMethods = {'SupportsNext': ('.__next__', 0), 'SupportsIter': ('.__iter__', 0),
                     'SupportsAbs': ('.__abs__', 0), 'SupportsDivMod': ('.__divmod__', 1),
                     'SupportsRDivMod': ('.__rdivmod__', 1)}
_kKeywordArg = re.compile(r'\s*([^\W\d]\w*)\s*=(?!=)')


def _FunctionTypeVars(engine, resolver, single, info):
    """The names of the return hint of a def that name type variables of
    the def itself (not of its class), at the place the def is written."""
    names = _HintNames(info.return_hint) - _kNoTypeVarNames
    if not names:
        return frozenset()
    parent = nf.ParentScopeName(info.scope_name) or ''

    def compute():
        found = []
        for name in sorted(names):
            values = resolver.Text(single.loc, parent, name)
            if values and all(_IsTypeVarValue(v) for v in values):
                found.append(name)
        if found and parent and _HasClassRecord(engine, single.loc, parent, resolver.fCtx):
            # Those of its class are the instance's type arguments.
            own = set(_TypeParams(engine, resolver, single.loc, parent)[0])
            found = [n for n in found if n not in own]
        return tuple(found)

    return frozenset(resolver.Shared(('fn-typevars', single.loc, info.scope_name, info.return_hint), compute))


def _CallArgs(trailer):
    """(positional argument texts, {keyword: text}) of a call trailer, or
    None when a star argument leaves the positions unknown."""
    positional, keywords = [], {}
    args = nf.NonNestedSplit(trailer, ',', 1, -1, True)
    if 'lambda' in trailer:
        # The commas of a lambda's parameters (f(lambda a, b: a, x)) part no arguments.
        args = nf._JoinLambdaPieces(list(args))
    for arg in args:
        if not arg.strip():
            continue
        if arg.lstrip().startswith('*'):
            return None
        m = _kKeywordArg.match(arg)
        if m:
            keywords[m.group(1)] = arg[m.end():].strip()
        elif keywords:
            return None
        else:
            positional.append(arg.strip())
    return positional, keywords


def _ParamArgs(single, info, trailer):
    """(parameter hint, argument text) of each parameter of the def a call
    passes an argument to."""
    parsed = _CallArgs(trailer)
    if parsed is None:
        return []
    positional, keywords = parsed
    params = list(info.arg_info_list or ())
    if single.kind == ord('m') and params and params[0].prefix is None:
        params = params[1:]  # bound: self or cls is passed
    pairs = []
    pos = 0
    for param in params:
        if param.prefix == '*':
            if param.name and param.type_hint:
                pairs.extend((param.type_hint, a) for a in positional[pos:])
            pos = len(positional)
            continue
        if param.prefix:
            continue
        if pos < len(positional) and not param.kw_only:
            if param.type_hint:
                pairs.append((param.type_hint, positional[pos]))
            pos += 1
        elif param.name in keywords and param.type_hint:
            pairs.append((param.type_hint, keywords[param.name]))
    return pairs


def _BindArgument(resolver, hint, values, tvars, binding, loc, scope_name):
    """Binds the type variables of a parameter hint to what the argument
    values give for them."""
    for alt in _Alternatives(_Unquoted(hint)):
        if alt in tvars:
            binding.setdefault(alt, set()).update(values)
            continue
        parts = nf.SplitTrailers(alt)
        if not parts or len(parts) < 2 or not parts[-1].startswith('['):
            continue
        form = alt[:-len(parts[-1])].strip().rsplit('.', 1)[-1]
        items = [i.strip() for i in nf.NonNestedSplit(parts[-1], ',', 1, -1, True)]
        if form in _kElementForms and len(items) == 1 and items[0] in tvars:
            got = [(items[0], resolver.Trailer(values, '[]', loc, scope_name))]
        elif form in _kElementForms and len(items) == 1 and items[0].startswith('tuple['):
            # Iterable[tuple[K, V]]: the items of each element that is a
            # tuple (a dict's keys, str, are no pairs).
            elements = {e for e in resolver.Trailer(values, '[]', loc, scope_name)
                        if e.kind == nf.kInstanceKind and (e.GetClassNameOfInstance() or '').startswith('tuple|0|')}
            inner = [t.strip() for t in nf.NonNestedSplit(items[0][len('tuple'):], ',', 1, -1, True)]
            got = [(t, resolver.Trailer(elements, '[%d]' % i, loc, scope_name)) for i, t in enumerate(inner)
                   if t in tvars]
        elif form in _kMappingForms and len(items) == 2:
            # Only a mapping (it has keys) is iterated for its keys and
            # indexed for its values: a zip or a list of pairs is no mapping.
            if not resolver.Trailer(values, '.keys', loc, scope_name):
                continue
            got = [(items[0], resolver.Trailer(values, '[]', loc, scope_name)),
                   (items[1], resolver.Trailer(values, '[0]', loc, scope_name))]
        elif form in _kProtocolMethods and len(items) > _kProtocolMethods[form][1] and \
                items[_kProtocolMethods[form][1]] in tvars:
            name, at = _kProtocolMethods[form]
            method = resolver.Trailer(values, name, loc, scope_name)
            got = [(items[at], resolver.Trailer(method, '()', loc, scope_name))]
        elif form == 'Callable' and len(items) == 2 and items[1] in tvars:
            # What calling the argument gives (map(str, xs): a str).
            got = [(items[1], resolver.Trailer(values, '()', loc, scope_name))]
        else:
            continue
        for name, found in got:
            if name in tvars and found:
                binding.setdefault(name, set()).update(found)


def _ExpandedAliasHint(resolver, hint, tvars, loc, scope_name):
    """A parameter hint read at (loc, scope_name) with each generic alias it
    names with type variables as arguments (GenericPath[AnyStr], an alias
    of AnyStr | PathLike[AnyStr]) replaced by the alias's text with its own
    type variables, in the order they first appear, replaced by those
    arguments; the hint itself when it names none."""
    alternatives = _Alternatives(_Unquoted(hint))
    out = []
    changed = False
    for alt in alternatives:
        parts = nf.SplitTrailers(alt)
        head = alt[:-len(parts[-1])].strip() if parts and len(parts) >= 2 and parts[-1].startswith('[') else ''
        form = head.rsplit('.', 1)[-1]
        expanded = None
        if head and _HintNames(parts[-1]) & tvars and form not in _kElementForms and \
                form not in _kMappingForms and form not in _kProtocolMethods and form != 'Callable':
            items = [i.strip() for i in nf.NonNestedSplit(parts[-1], ',', 1, -1, True)]
            for tloc, tscope, text in resolver.AliasTargets(loc, scope_name, head):
                params = []
                for name in sorted(_HintNames(text), key=text.find):
                    values = resolver.Text(tloc, tscope, name)
                    if values and all(_IsTypeVarValue(v) for v in values):
                        params.append(name)
                if len(params) == len(items):
                    binding = dict(zip(params, items))
                    expanded = ' | '.join(_SubstituteHint(a, binding, None, None)[0] for a in _Alternatives(text))
                    break
        out.append(expanded or alt)
        changed = changed or expanded is not None
    return ' | '.join(out) if changed else hint


def _BindArguments(resolver, pairs, tvars, loc, scope_name):
    """{type variable: values} that the arguments of a call bind, each pair
    a parameter hint and its argument text. The arguments are read in a
    sub-context isolated from recursion: a term met again while they are
    read (a value that depends on itself through the call) leaves that
    argument without its values, and does not make the whole resolution
    incomplete; what was kept of terms read meanwhile is then dropped, so
    that no term keeps values cut short. Other reasons (a scope that needs
    a scan, the time) reach the resolution's context as always."""
    ctx = resolver.fCtx
    isolate = _IsInferContext(ctx)
    if isolate:
        reason = _Reason(ctx, 'kRecursiveInference', 'recursive-inference')
        sub = ctx.SubContext(False)
        sub.StartIsolating(reason)
        kept_before = set(resolver.fTermValues) if isinstance(resolver.fTermValues, dict) else None
        resolver.fCtx = sub
    binding = {}
    try:
        for hint, arg in pairs:
            values = resolver.Text(loc, scope_name, arg)
            if values:
                _BindArgument(resolver, hint, set(values), tvars, binding, loc, scope_name)
    finally:
        if isolate:
            resolver.fCtx = ctx
            cut = sub.fIncomplete and sub.fReasonIncomplete == reason
            sub.EndIsolating(reason, False)
            if sub.fIncomplete and not cut:
                ctx.MarkAsIncomplete(sub.fReasonIncomplete, True)
            sub.Done()
            if cut and kept_before is not None:
                for term in [t for t in resolver.fTermValues if t not in kept_before]:
                    del resolver.fTermValues[term]
    return binding


# Classes whose type variable is only ever given back as it is, never
# inside a tuple of their own: a tuple may be bound to it.
_kPlainElementClasses = frozenset(['list|0|', 'set|0|', 'frozenset|0|', 'tuple|0|', 'deque|0|'])


def _IsTupleInstance(v):
    return v.kind == nf.kInstanceKind and (v.GetClassNameOfInstance() or '').split('[', 1)[0] == 'tuple|0|'


# The argument put before a call's own ones for the receiver of a class's
# __new__ or __init__ read through the class (cls, self).
_kReceiverArg = '__receiver__'


def _AnnotationPosition(ibytes):
    """The position an annotated assignment's info (:H<n>) gives a name in
    its scope's body, for ordering; a large number without one."""
    for part in _SplitInfo(ibytes):
        _prefixes, rest = nf.PopLeadingPrefixes(part)
        if rest.startswith(nf.kSetTypeHintPrefix) and rest[2:].isdigit():
            return int(rest[2:])
    return sys.maxsize


def _DataclassFieldArgs(resolver, cls, trailer, tvars):
    """(field hint, argument text) of each field of a dataclass (the
    parameters of the __init__ its decorator writes: the annotated names of
    its dataclass classes, bases first) that a call passes an argument to
    and whose hint names a type variable; [] for other classes."""
    engine = resolver.fEngine
    parsed = _CallArgs(trailer)
    if parsed is None:
        return []
    positional, keywords = parsed
    fields = []
    for rec in reversed(_ClassOrder(engine, cls, resolver.fCtx)):
        if rec.loc is None or _IsObjectRecord(engine, rec) or not _IsDataclassDecorated(engine, rec, resolver.fCtx):
            continue
        own = []
        for name, ibytes in (rec.type_equivs or {}).items():
            if not isinstance(name, str) or not name.isidentifier() or not isinstance(ibytes, bytes):
                continue
            if nf.kSetTypeHintPrefix not in ibytes:
                continue
            hint = None
            for part in _SplitInfo(ibytes):
                _prefixes, rest = nf.PopLeadingPrefixes(part)
                if nf.GetInfoBytesKind(rest) == nf.kTypeHintKind:
                    hint = rest[2:].decode('utf-8', 'replace').strip()
                    break
            if hint is None or hint.split('[', 1)[0].rsplit('.', 1)[-1] == 'ClassVar':
                continue
            own.append((_AnnotationPosition(ibytes), name, hint))
        # In the order the class body annotates them.
        for _pos, name, hint in sorted(own):
            fields = [f for f in fields if f[0] != name] + [(name, hint)]
    pairs = []
    for at, (name, hint) in enumerate(fields):
        arg = positional[at] if at < len(positional) else keywords.get(name)
        if arg is not None and _HintNames(hint) & tvars:
            pairs.append((hint, arg))
    return pairs


def _ClassCallValues(resolver, cls, trailer, loc, scope_name):
    """What a call of a generic class gives when its arguments bind the
    class's type variables: through its __new__, whose return hint names
    the class with its arguments (zip's -> zip[tuple[_T1, _T2]]), else
    through the parameters of its __new__ and __init__ (enumerate(iterable:
    Iterable[_T]), tuple(iterable: Iterable[_T_co])); an instance of the class with those arguments, an
    argument no parameter binds being Any. None when the class takes no type
    variables or the call binds none (the call gives a plain instance)."""
    engine = resolver.fEngine
    name = cls.GetDefinedScopeName()
    if not name or cls.loc is None or '[' in name:
        return None
    params = _TypeParams(engine, resolver, cls.loc, name)[0]
    if not params:
        return None
    parsed = _CallArgs(trailer)
    if parsed is None:
        return None
    inner = trailer.strip()[1:-1]
    with_receiver = '(%s, %s)' % (_kReceiverArg, inner)
    plain = re.sub(r'\|\d+\|', '', name).rsplit('.', 1)[-1]
    if not (parsed[0] or parsed[1]):
        # Without arguments, only overloads of the class's own __init__ can
        # choose its arguments (TemporaryDirectory()); its bases are not
        # looked up for one.
        rec = _HeldRecord(engine, cls.loc, name)
        if rec is None or not rec.GetInfoBytes('__init__'):
            return None
    made = _ReceiverHintedInit(resolver, cls, name, plain, params, with_receiver, loc, scope_name)
    if made is not None:
        return made
    if not (parsed[0] or parsed[1]):
        return None
    made = set()
    for single in _ChooseOverloads(resolver.Attribute(cls, '__new__'), with_receiver):
        if not nf.IsDefKind(single.kind):
            continue
        info = _DefInfo(single.ibytes, True)
        ret = _Unquoted(info.return_hint) if info is not None and info.return_hint else ''
        if not ret.startswith(plain + '['):
            continue
        got = _CallWithTypeVars(resolver, single, with_receiver, loc, scope_name)
        if got:
            made |= {v for v in got if v.kind == nf.kInstanceKind}
    if made:
        return made
    tvars = frozenset(params)
    binding = {}
    # What the resolution keeps of the instances it meets, before the
    # arguments are read (see below).
    before = None
    if name not in _kPlainElementClasses and type(resolver.fItems) is dict:
        before = ({k: list(v) for k, v in resolver.fItems.items()},
                  set(resolver.fTermValues) if type(resolver.fTermValues) is dict else None)
    news = _ChooseOverloads(resolver.Attribute(cls, '__new__'), with_receiver)
    inits = _ChooseOverloads(resolver.Attribute(cls, '__init__'), with_receiver)
    for single in list(news) + list(inits):
        if not nf.IsDefKind(single.kind):
            continue
        info = _DefInfo(single.ibytes, True)
        if info is None:
            continue
        pairs = [(hint, arg) for hint, arg in _ParamArgs(single, info, with_receiver)
                 if arg != _kReceiverArg and _HintNames(hint) & tvars]
        if pairs:
            for tvar, values in _BindArguments(resolver, pairs, tvars, loc, scope_name).items():
                binding.setdefault(tvar, set()).update(values)
    if not binding:
        pairs = _DataclassFieldArgs(resolver, cls, trailer, tvars)
        if pairs:
            binding = _BindArguments(resolver, pairs, tvars, loc, scope_name)
    if before is not None and any(_IsTupleInstance(v) and '[' not in v.GetClassNameOfInstance()
                                  for vs in binding.values() for v in vs):
        # The items of the tuples such a class gives (enumerate's tuple[int,
        # T]) are kept with the one tuple instance of the resolution, as are
        # those of the tuples bound here, which would be read as theirs: the
        # plain instance (enumerate(pairs) of a list of pairs), and nothing
        # kept of what reading the arguments met.
        items, terms = before
        for key in [k for k in resolver.fItems if k not in items]:
            del resolver.fItems[key]
        for key, notes in items.items():
            resolver.fItems[key] = notes
        if terms is not None:
            for term in [t for t in resolver.fTermValues if t not in terms]:
                del resolver.fTermValues[term]
        return None
    args = []
    for p in params:
        hints = _HintTexts(engine, binding.get(p, ()))
        args.append(_UnionText(hints) if hints else None)
    if not any(args):
        return None
    # An instance of the specialised class (its arguments in its class name,
    # read anywhere), not the class's plain instance with its arguments
    # noted: that one is the instance of every other call of the class in
    # the resolution too (list(enumerate(xs)) of a list xs).
    if name == 'tuple|0|' and len(args) == 1:
        args.append('...')  # its one type variable is that of each item
    specialised = '%s[%s]' % (name, ', '.join(a or nf.kTypingModuleSymbolDotAnyStr for a in args))
    return {nf.CreateSingleResolvedForInstance(cls.loc, specialised)}


def _DefIndex(scope_name):
    m = re.search(r'\|(\d+)\|$', scope_name or '')
    return int(m.group(1)) if m else 0


def _IsNoneValue(v):
    return (v.GetClassNameOfInstance() or '') == 'None|0|'


def _ReceiverHintedInit(resolver, cls, name, plain, params, with_receiver, loc, scope_name):
    """What a call of a generic class gives whose __init__ overloads name
    the class with its arguments in their receiver's hint (self:
    TemporaryDirectory[str], self: nullcontext[_T]): an instance of the class
    with the arguments of the first overload the call fits, as a type
    checker takes it (TemporaryDirectory() is one of str, not of str or
    bytes; nullcontext(x) of x's class, not of None), the type variables in
    them bound by the call's arguments. An argument fits a parameter hinted
    None only when it may be None. None when no overload names the class
    so."""
    chosen = []
    for single in _ChooseOverloads(resolver.Attribute(cls, '__init__'), with_receiver):
        if not nf.IsDefKind(single.kind):
            continue
        info = _DefInfo(single.ibytes, True)
        if info is None or not any(d.strip().rsplit('.', 1)[-1] == 'overload' for d in info.decorators or ()):
            continue
        first = list(info.arg_info_list or ())[:1]
        receiver = _Unquoted(first[0].type_hint) if first and not first[0].prefix and first[0].type_hint else ''
        if not receiver.startswith(plain + '[') or not receiver.endswith(']'):
            receiver = None
        chosen.append((single, info, receiver))
    if not any(receiver for _s, _i, receiver in chosen):
        return None
    # In the order they are written (the index of each def of the name).
    chosen.sort(key=lambda c: _DefIndex(c[1].scope_name))
    tvars = frozenset(params)
    for single, info, receiver in chosen:
        pairs = [(hint, arg) for hint, arg in _ParamArgs(single, info, with_receiver) if arg != _kReceiverArg]
        fits = True
        for hint, arg in pairs:
            if _Unquoted(hint) != 'None':
                continue
            values = resolver.Text(loc, scope_name, arg)
            if values and not any(_IsNoneValue(v) for v in values):
                fits = False
                break
        if not fits:
            continue
        if receiver is None:
            # The first that fits names no arguments of the class: what its
            # parameters bind of them tells (below).
            return None
        binding = _BindArguments(resolver, [(h, a) for h, a in pairs if _HintNames(h) & tvars], tvars, loc,
                                 scope_name)
        args = []
        for item in nf.NonNestedSplit(receiver[len(plain):], ',', 1, -1, True):
            item = item.strip()
            if item in tvars:
                hints = _HintTexts(resolver.fEngine, binding.get(item, ()))
                args.append(_UnionText(hints) if hints else nf.kTypingModuleSymbolDotAnyStr)
            elif item:
                args.append(_Located(item, single.loc, ''))
        if not args:
            return None
        return {nf.CreateSingleResolvedForInstance(cls.loc, '%s[%s]' % (name, ', '.join(args)))}
    return None


def _CallWithTypeVars(resolver, single, trailer, loc, scope_name):
    """What a call of a def gives when its return hint names type variables
    of the def that its arguments bind (sorted(xs) -> list[T], max(xs) -> T,
    next(it) -> T): the argument's own values for a bare type variable,
    else the hint with the classes of the values put in; None when the hint
    names none that the call binds (the call gives what it gives without)."""
    engine = resolver.fEngine
    info = _DefInfo(single.ibytes, True)
    if info is None or not info.return_hint or not info.scope_name:
        return None
    tvars = _FunctionTypeVars(engine, resolver, single, info)
    if not tvars:
        return None
    pairs = [(hint, arg) for hint, arg in _ParamArgs(single, info, trailer) if _HintNames(hint) & tvars]
    if not pairs:
        return None
    def_parent = nf.ParentScopeName(info.scope_name) or ''
    pairs = [(_ExpandedAliasHint(resolver, hint, tvars, single.loc, def_parent), arg) for hint, arg in pairs]
    binding = _BindArguments(resolver, pairs, tvars, loc, scope_name)
    if not binding:
        return None
    ret = _Unquoted(info.return_hint)
    result = set()
    texts = None
    for alt in _Alternatives(ret):
        if alt in binding:
            result |= binding[alt]
            continue
        if texts is None:
            texts = {}
            for name, values in binding.items():
                hints = _HintTexts(engine, values)
                if hints:
                    texts[name] = _UnionText(hints)
        text, _changed = _SubstituteHint(alt, texts, single.loc, single.scope_name)
        result |= set(_ResolveTypeHintTerm(engine, nf.FullyScopedName(single.loc, single.scope_name, text),
                                           resolver.fCtx, resolver) or ())
    return result


# Return hints of a generator function whose first type argument is what it
# yields.
_kYieldForms = frozenset(['Iterator', 'Iterable', 'Generator', 'AsyncIterator', 'AsyncIterable', 'AsyncGenerator'])


def _HintTexts(engine, values):
    """Hint texts read the same anywhere for the classes of values, sorted,
    each once."""
    bloc = _BuiltinLoc(engine)
    hints = set()
    for v in values:
        h = _HintForSingle(engine, v)
        if h is None or h.startswith('()'):
            continue
        hints.add(_Located(h, bloc, '') if not h.startswith(':') else h)
    return sorted(hints)


def _ContextManagerCall(resolver, single, yielded, asynchronous):
    """What a call of a def that contextlib's contextmanager (or
    asynccontextmanager) decorates gives: contextlib's
    _GeneratorContextManager (_AsyncGeneratorContextManager) whose type
    argument is what the def's generator yields, so that entering it gives
    that. The yields are the first type argument of the def's return hint
    (Iterator[X], Generator[X, ...]), or else `yielded`, the values its
    yield statements give. An empty set when contextlib is not found."""
    engine = resolver.fEngine
    cloc = resolver.ModuleLoc('contextlib', single.loc)
    if cloc is None:
        return set()
    arg = None
    info = _DefInfo(single.ibytes, True)
    hint = _Unquoted(info.return_hint) if info is not None and info.return_hint else ''
    if hint:
        parts = nf.SplitTrailers(hint)
        if parts and len(parts) >= 2 and parts[-1].startswith('['):
            form = hint[:-len(parts[-1])].strip().rsplit('.', 1)[-1]
            items = nf.NonNestedSplit(parts[-1], ',', 1, -1, True)
            if form in _kYieldForms and items and items[0].strip():
                arg = _Located(items[0], single.loc, single.scope_name)
    elif yielded:
        hints = _HintTexts(engine, yielded)
        arg = _UnionText(hints) if hints else None
    cls = '_AsyncGeneratorContextManager' if asynchronous else '_GeneratorContextManager'
    text = '%s[%s]' % (cls, arg) if arg else cls
    return set(_ResolveTypeHintTerm(engine, nf.FullyScopedName(cloc, '', text), resolver.fCtx, resolver) or ())


def _ParamHintOf(engine, resolver, loc, prefixes, rest):
    """The type hint of the parameter that an instance attribute's value
    names, when the value is a bare name of the method that assigns it (its
    scope prefix names the method), or None."""
    name = rest.decode('utf-8', 'replace').strip()
    if not name.isidentifier():
        return None
    method = None
    for prefix in prefixes:
        if prefix.startswith(nf.kSpecificScopePrefix):
            method = prefix[len(nf.kSpecificScopePrefix):].decode('utf-8', 'replace').strip()
    if not method:
        return None
    parent, leaf = nf.ParentAndLeafScopeNames(method)
    rec = _Record(engine, loc, parent or '', resolver.fCtx)
    ibytes = rec.GetInfoBytes(nf.RemoveAllScopeIndicies(leaf)) if rec is not None and leaf else None
    if not ibytes:
        return None
    for part in _SplitInfo(ibytes):
        _prefixes, info_rest = nf.PopLeadingPrefixes(part)
        if not nf.IsDefKind(nf.GetInfoBytesKind(info_rest)) or _DefinedScope(info_rest) != method:
            continue
        info = _DefInfo(info_rest, True)
        for param in (info.arg_info_list or ()) if info is not None else ():
            if param.name == name and not param.prefix:
                return param.type_hint or None
    return None


def _HintedMemberValues(resolver, value, ibytes, loc, scope_name):
    """The values of an attribute of an instance's class annotated with a
    type variable of the class (`item: T`), with the instance's type
    argument put in; None when none is annotated so or no argument is
    known."""
    engine = resolver.fEngine
    cls = value.GetClassNameOfInstance()
    if not cls or value.loc is None or not scope_name:
        return None
    owner = scope_name[:-1] if nf.IsInstanceScope(scope_name) else scope_name
    if '[' in owner:
        # The record of a specialised class's instance: its class's own.
        owner = owner[:owner.index('[')]
        scope_name = owner + ':' if nf.IsInstanceScope(scope_name) else owner
    params = set(_TypeParams(engine, resolver, loc, owner)[0])
    if not params:
        return None
    hints = []
    for part in _SplitInfo(ibytes):
        prefixes, rest = nf.PopLeadingPrefixes(part)
        kind = nf.GetInfoBytesKind(rest)
        if kind in (nf.kTypeHintKind, nf.kInferredTypeHintKind) and len(rest) > 2:
            hints.append(rest[2:].decode('utf-8', 'replace'))
        elif kind == nf.kPlainEquivKind:
            # self.item = item in a method: the hint of its parameter item.
            hint = _ParamHintOf(engine, resolver, loc, prefixes, rest)
            if hint:
                hints.append(hint)
    if not hints:
        return None
    hints = [h for h in hints if _HintNames(h) & params]
    if not hints:
        return None
    plain = cls[:cls.index('[')] if '[' in cls else cls
    try:
        args = _InstanceTypeArgs(engine, resolver, value, plain)
    except (TypeError, ValueError):
        return None
    binding = _DefiningClassBinding(engine, resolver, value.loc, plain, args, (loc, owner))
    if not binding:
        return None
    result = set()
    for hint in hints:
        text, changed = _SubstituteHint(hint, binding, loc, scope_name)
        if changed:
            result |= set(_ResolveTypeHintTerm(engine, nf.FullyScopedName(loc, scope_name, text),
                                               resolver.fCtx, resolver) or ())
    return result or None


# Decorators known to make no property, asked about no further.
_kNoPropertyDecorators = frozenset([
    'overload', 'typing.overload', 'abstractmethod', 'abc.abstractmethod', 'final', 'typing.final', 'override',
    'typing.override', 'typing_extensions.override', 'staticmethod', 'classmethod', 'property',
    'functools.wraps', 'wraps', 'contextmanager', 'contextlib.contextmanager', 'functools.lru_cache', 'lru_cache',
    'functools.cache', 'cache', 'deprecated'])
# The classes whose instances are properties (module import name, class).
_kPropertyClasses = frozenset([('builtins', 'property|0|'), ('types', 'DynamicClassAttribute|0|'),
                               ('functools', 'cached_property|0|')])


def _IsPropertyDecorator(resolver, single, decorators):
    """Whether one of the decorators of a def names a class of properties
    under another name (enum's `_magic_enum_attr`, `types.DynamicClassAttribute`,
    a subclass of property)."""
    scope = single.scope_name or ''
    for name in decorators:
        if not isinstance(name, str) or name in _kNoPropertyDecorators or name.endswith(
                ('.setter', '.deleter', '.getter')):
            continue
        if resolver.Shared(('property-decorator', single.loc, scope, name),
                           lambda name=name: _PropertyDecoratorClass(resolver, single, name)):
            return True
    return False


def _DescriptorValues(resolver, values, through_instance):
    """The values of a class attribute with each instance of a class that
    defines __get__ (a descriptor, d = Desc()) replaced by what its __get__
    returns: the overloads whose instance parameter is None through the
    class (when there are such), the others through an instance. None when
    nothing changes."""
    engine = resolver.fEngine
    bloc = _BuiltinLoc(engine)
    result = None
    for value in values:
        if value.kind != nf.kInstanceKind or value.loc is None or value.loc == bloc:
            continue
        getters = [g for g in resolver.Attribute(value, '__get__') or () if nf.IsDefKind(g.kind)]
        if not getters:
            continue
        infos = {g: _DefInfo(g.ibytes, True) for g in getters}
        overloads = [g for g in getters if infos[g] is not None and any(
            d.strip() in ('overload', 'typing.overload') for d in infos[g].decorators or ())]
        # The overloads, not the def implementing them.
        getters = overloads or getters
        by_none = {True: [], False: []}
        for getter in getters:
            info = infos[getter]
            params = [p for p in (info.arg_info_list or ()) if not p.prefix] if info is not None else []
            if getter.kind == ord('m') and params:
                params = params[1:]
            hint = (params[0].type_hint or '').strip() if params else ''
            by_none[hint == 'None'].append(getter)
        chosen = by_none[False] if through_instance else (by_none[True] or by_none[False])
        got = set()
        for getter in chosen or getters:
            got |= set(resolver.Call(getter) or ())
        if not got:
            continue
        if result is None:
            result = set(values)
        result.discard(value)
        result |= got
    return result


def _PropertyObjects(resolver, single):
    """What a def made a property by its decorators is, read through its
    class: an instance of each decorator's class of properties (builtins'
    property for @property)."""
    engine = resolver.fEngine
    info = _DefInfo(single.ibytes, False)
    found = set()
    for decorator in (info.decorators or ()) if info is not None else ():
        name = decorator.strip().split('(', 1)[0].strip() if isinstance(decorator, str) else ''
        if not name or name in _kNoPropertyDecorators and name != 'property':
            continue
        if name == 'property':
            found |= _Only(_Instance(_BuiltinLoc(engine), 'property|0|'))
            continue
        for value in resolver.Text(single.loc, single.scope_name or '', name):
            if value.kind == nf.kClassKind and value.loc is not None and value.GetDefinedScopeName():
                if _PropertyDecoratorClass(resolver, single, name):
                    found |= _Only(_Instance(value.loc, value.GetDefinedScopeName()))
    return found or _Only(_Instance(_BuiltinLoc(engine), 'property|0|'))


def _PropertyDecoratorClass(resolver, single, name):
    """Whether the decorator `name` of a def names a class of properties
    (see _IsPropertyDecorator); the values module asks it once per
    resolution and name, under the same key."""
    engine = resolver.fEngine
    for value in resolver.Text(single.loc, single.scope_name or '', name):
        if value.kind != nf.kClassKind or value.loc is None:
            continue
        cls = value.GetDefinedScopeName()
        if not cls:
            continue
        for rec, _inst in _ClassScopes(engine, value.loc, cls, resolver.fCtx, False) or ():
            if (_ImportNameForLoc(engine, rec.loc), rec.for_scope) in _kPropertyClasses:
                return True
    return False


# The members of an enum class read for the values of its members, at most.
kMaxEnumMembersRead = 64


def _EnumHandler(engine):
    """The engine's special-case handler of enum classes, or None."""
    support = getattr(engine, '_fSpecialCasedTypesSupport', None)
    quirks = sys.modules.get('tervan.deducequirks')
    if support is None or quirks is None:
        return None
    return next((h for h in support._fSingleSpecialCasedList or () if isinstance(h, quirks._CEnumSupport)), None)


def _EnumMemberValues(resolver, value):
    """What `.value` of an instance of an enum class gives when the enum
    base's hint tells nothing (Any): the values assigned to the members of
    its class, as written; None for an instance of any other class."""
    engine = resolver.fEngine
    ctx = resolver.fCtx
    cls = value.GetClassNameOfInstance()
    if not cls or '[' in cls or value.loc is None:
        return None
    handler = _EnumHandler(engine)
    if handler is None:
        return None
    details = handler._GetClsDetailsIfEnumSubClass(nf.CreateSingleResolvedForClass(value.loc, cls), ctx)
    if details is None:
        return None
    rec = _Record(engine, value.loc, cls, ctx)
    if rec is None:
        return None
    result = set()
    # Names of the class body (not the record's own entries, such as
    # 'return', the instance a call of the class makes).
    names = [n for n in rec.type_equivs
             if isinstance(n, str) and n.isidentifier() and not keyword.iskeyword(n) and not n.startswith('__')]
    auto = None  # what an auto() of the class gives, asked once
    for name in sorted(names)[:kMaxEnumMembersRead]:
        if handler._GetFullyScopedForEnumValue(details, name, ctx) is None:
            continue
        members = resolver.Text(value.loc, cls, name)
        if any(_IsEnumNonmember(engine, member) for member in members):
            # enum.nonmember(...): a plain class attribute, no member.
            continue
        for member in members:
            if _IsEnumAuto(engine, member):
                if auto is None:
                    auto = _EnumAutoValues(resolver, value.loc, cls, details)
                result |= auto
            else:
                result.add(member)
    return result


def _WithoutEnumNonmembers(resolver, answer, trailer):
    """The special cases' answer for an attribute of an enum class, with
    each member whose class body wraps the name in enum.nonmember(...)
    replaced by the wrapped value (the class attribute the interpreter
    reads)."""
    engine = resolver.fEngine
    name = trailer[1:].strip()
    found = None
    for value in answer:
        if value.kind != nf.kInstanceKind or value.loc is None:
            continue
        cls = value.GetClassNameOfInstance()
        rec = _Record(engine, value.loc, cls, resolver.fCtx) if cls else None
        ibytes = rec.type_equivs.get(name) if rec is not None and rec.type_equivs else None
        if not isinstance(ibytes, bytes) or b'nonmember' not in ibytes:
            continue
        if not any(_IsEnumNonmember(engine, s) for s in resolver.Text(value.loc, cls, name)):
            continue
        if found is None:
            found = set(answer)
        found.discard(value)
        # What the call nonmember(value) in the class body is given.
        for part in _SplitInfo(ibytes):
            _prefixes, rest = nf.PopLeadingPrefixes(part)
            if nf.GetInfoBytesKind(rest) != nf.kPlainEquivKind or b'nonmember' not in rest:
                continue
            try:
                call = ast.parse(rest.decode('utf-8', 'replace').strip(), mode='eval').body
            except (SyntaxError, ValueError):
                continue
            if isinstance(call, ast.Call) and len(call.args) == 1 and not call.keywords:
                arg = ast.get_source_segment(rest.decode('utf-8', 'replace').strip(), call.args[0])
                if arg:
                    found |= set(resolver.Text(value.loc, cls, arg) or ())
    return answer if found is None else found


def _IsEnumNonmember(engine, single):
    """Whether a value is an instance of the enum module's nonmember, which
    keeps a name of an enum class's body out of its members."""
    return (single.kind == nf.kInstanceKind and single.loc is not None and
            (single.GetClassNameOfInstance() or '').split('[', 1)[0] == 'nonmember|0|' and
            _ImportNameForLoc(engine, single.loc) == 'enum')


def _IsEnumAuto(engine, single):
    """Whether a value is an instance of the enum module's auto, which
    stands in the class body for a value the class makes."""
    return (single.kind == nf.kInstanceKind and single.loc is not None and
            (single.GetClassNameOfInstance() or '').split('[', 1)[0] == 'auto|0|' and
            _ImportNameForLoc(engine, single.loc) == 'enum')


def _EnumAutoValues(resolver, loc, cls, details):
    """The value a member assigned auto() in an enum class gets: what the
    class's _generate_next_value_ returns; with enum's own, which numbers
    the members, an int converted to the class's data type (the builtin
    class it derives from besides the enum, as class E(str, Enum))."""
    engine = resolver.fEngine
    found = set()
    own = False
    for gen in resolver.Attribute(nf.CreateSingleResolvedForClass(loc, cls), '_generate_next_value_'):
        if gen.loc is not None and _ImportNameForLoc(engine, gen.loc) == 'enum':
            own = True
        elif nf.IsDefKind(gen.kind):
            found |= resolver.Call(gen)
    if not own:
        return found
    bloc = _BuiltinLoc(engine)
    data = 'int|0|'
    for base in details.fBaseDetailsList or ():
        single = base.fPrimarySingle if base is not None else None
        if single is not None and single.loc == bloc and base.fDefinedScopeName != 'object|0|':
            data = base.fDefinedScopeName
            break
    return found | _Only(_Instance(bloc, data))


def _EnumClassItems(resolver, value):
    """What an item of an enum class is (Color['RED'], and iterating the
    class, for member in Color): a member, an instance of the class, as its
    metaclass's __getitem__ and __iter__ give; None for any other class."""
    cls = value.GetDefinedScopeName() if value.kind == nf.kClassKind else None
    if not cls or '[' in cls or value.loc is None:
        return None
    handler = _EnumHandler(resolver.fEngine)
    if handler is None or handler._GetClsDetailsIfEnumSubClass(value, resolver.fCtx) is None:
        return None
    return _Only(_Instance(value.loc, cls))


# How many classes of a class's order are read for a metaclass keyword, at most.
kMaxMetaclassBasesRead = 32


def _MetaclassTexts(bases_text):
    """The texts given to metaclass= in a class statement's base list (in
    its parentheses or without them)."""
    bases_text = bases_text.strip()
    if bases_text.startswith('(') and bases_text.endswith(')'):
        bases_text = bases_text[1:-1]
    found = []
    depth = 0
    start = 0
    parts = []
    for i, ch in enumerate(bases_text):
        if ch in '([{':
            depth += 1
        elif ch in ')]}':
            depth -= 1
        elif ch == ',' and depth == 0:
            parts.append(bases_text[start:i])
            start = i + 1
    parts.append(bases_text[start:])
    for part in parts:
        key, eq, rest = part.partition('=')
        if eq and key.strip() == 'metaclass' and rest.strip() and not rest.startswith('='):
            found.append(rest.strip())
    return found


def _Metaclasses(resolver, loc, cls):
    """The metaclasses of a class: those its own metaclass= keyword names,
    else the first class of its order that names some gives them; the
    builtins' type when none does."""
    engine = resolver.fEngine
    ctx = resolver.fCtx
    seen = set()
    for rec, _inst in list(_ClassScopes(engine, loc, cls, ctx, False, resolver) or ())[:kMaxMetaclassBasesRead]:
        key = (rec.loc, rec.for_scope)
        if key in seen or not rec.for_scope or nf.IsInstanceScope(rec.for_scope):
            continue
        seen.add(key)
        single, _texts = _ClassInfo(engine, rec.loc, rec.for_scope, ctx)
        if single is None or not isinstance(single.ibytes, bytes):
            continue
        try:
            bases = nf.UnpackClassInfo(single.ibytes)[3]
        except Exception:
            continue
        if isinstance(bases, bytes):
            bases = bases.decode('utf-8', 'replace')
        if not isinstance(bases, str) or 'metaclass' not in bases:
            continue
        found = set()
        for text in _MetaclassTexts(bases):
            for meta in resolver.Text(rec.loc, single.scope_name or '', text):
                if meta.kind == nf.kClassKind and meta.loc is not None and meta.GetDefinedScopeName():
                    found.add(meta)
        if found:
            return frozenset(found)
    bloc = _BuiltinLoc(engine)
    return frozenset([nf.CreateSingleResolvedForClass(bloc, 'type|0|')]) if bloc is not None else frozenset()


# The classes whose metaclasses a resolution is reading now.
_gMetaclassesBeingRead = set()

# path -> ((mtime, size), frozenset of (module, name)): see _FallbackImports.
_gFallbackImports = {}
kMaxFallbackImportFiles = 256
_kImportErrorNames = frozenset(['ImportError', 'ModuleNotFoundError'])


def _CatchesImportError(handler):
    kinds = handler.type
    items = kinds.elts if isinstance(kinds, ast.Tuple) else [kinds]
    return any(isinstance(k, ast.Name) and k.id in _kImportErrorNames or
               isinstance(k, ast.Attribute) and k.attr in _kImportErrorNames for k in items)


def _BoundNames(stmts):
    names = set()
    for stmt in stmts:
        for node in ast.walk(stmt):
            if isinstance(node, (ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
                names.add(node.name)
            elif isinstance(node, (ast.Import, ast.ImportFrom)):
                names.update((a.asname or a.name).split('.')[0] for a in node.names)
            elif isinstance(node, ast.Name) and isinstance(node.ctx, ast.Store):
                names.add(node.id)
    return names


def _FallbackImports(engine, loc):
    """The (module, name) pairs that a module's source imports by
    `from module import name` only in an `except ImportError:` handler of
    a try statement whose body or else clause binds the same name (the
    pure-Python fallback of an accelerated module): the interpreter that
    has the accelerated module never runs them."""
    path = _LocalPath(loc) if loc is not None else None
    if not path or not path.endswith('.py'):
        return frozenset()
    try:
        st = os.stat(path)
    except OSError:
        return frozenset()
    stamp = (st.st_mtime_ns, st.st_size)
    known = _gFallbackImports.get(path)
    if known is not None and known[0] == stamp:
        return known[1]
    found = set()
    try:
        with open(path, 'rb') as f:
            tree = ast.parse(f.read())
    except (OSError, SyntaxError, ValueError, MemoryError, RecursionError):
        tree = None
    for node in ast.walk(tree) if tree is not None else ():
        if not isinstance(node, ast.Try):
            continue
        first = _BoundNames(node.body) | _BoundNames(node.orelse)
        for handler in node.handlers:
            if handler.type is None or not _CatchesImportError(handler):
                continue
            for stmt in handler.body:
                if isinstance(stmt, ast.ImportFrom) and not stmt.level and stmt.module:
                    for alias in stmt.names:
                        if (alias.asname or alias.name) in first:
                            found.add((stmt.module, alias.name))
    if len(_gFallbackImports) >= kMaxFallbackImportFiles:
        _gFallbackImports.clear()
    result = frozenset(found)
    _gFallbackImports[path] = (stamp, result)
    return result


def _AnyRecordDefines(engine, records, name, ctx):
    """Whether one of the class records, or the instance record of its
    class, holds `name`."""
    for rec in records:
        if rec.type_equivs and name in rec.type_equivs:
            return True
        inst = _Record(engine, rec.loc, nf.GetInstanceNameForClass(rec.for_scope), ctx)
        if inst is not None and inst.inst_type_equivs and name in inst.inst_type_equivs:
            return True
    return False


def _WithoutFallbackClasses(engine, classes):
    """The classes, without those that another of them imports only as a
    fallback (see _FallbackImports): abc's ABCMeta, not _py_abc's."""
    if len(classes) < 2:
        return classes
    dropped = set()
    for cls in classes:
        fallbacks = _FallbackImports(engine, cls.loc)
        if not fallbacks:
            continue
        for other in classes:
            if other is cls or other in dropped or other.loc is None:
                continue
            name = nf.SplitScopeNameFromSuffixes(nf.LeafScopeName(other.GetDefinedScopeName() or ''))[0]
            if (_ImportNameForLoc(engine, other.loc), name) in fallbacks:
                dropped.add(other)
    return [c for c in classes if c not in dropped] if dropped else classes


def _MetaclassAttribute(resolver, value, name):
    """What an attribute that neither a class nor its bases define gives
    when read through the class: that of its metaclass, read as through an
    instance of it (the class is one), so that its methods are bound.
    None when the metaclass gives nothing either."""
    cls = value.GetDefinedScopeName() if value.kind == nf.kClassKind else None
    if not cls or value.loc is None or not isinstance(name, str):
        return None
    plain = cls[:cls.index('[')] if '[' in cls else cls
    # Reading the class's order may read attributes through the class
    # itself (a base named Outer.Base): those find no metaclass meanwhile.
    busy = (value.loc, plain)
    if busy in _gMetaclassesBeingRead:
        return None
    _gMetaclassesBeingRead.add(busy)
    try:
        metas = resolver.Shared(('metaclasses', value.loc, plain), lambda: _Metaclasses(resolver, value.loc, plain))
    finally:
        _gMetaclassesBeingRead.discard(busy)
    found = set()
    for meta in _WithoutFallbackClasses(resolver.fEngine, list(metas)):
        made = _Instance(meta.loc, meta.GetDefinedScopeName())
        if made is not None:
            found |= set(resolver.Attribute(made, name) or ())
    return found or None


# Decorators of functools that wrap a function in a cache, whose attributes
# (cache_info, cache_clear) are those of the wrapper.
_kCacheDecorators = frozenset(['functools.lru_cache', 'lru_cache', 'functools.cache', 'cache'])
_kCacheWrapperClass = '_lru_cache_wrapper|0|'


def _CacheWrapperInstances(resolver, single):
    """The instances of functools' cache wrapper that a def decorated with
    functools.lru_cache or functools.cache is, an empty set for any other
    def."""
    engine = resolver.fEngine
    info = _DefInfo(single.ibytes, False)
    if info is None or single.loc is None:
        return set()
    names = [d.strip().split('(', 1)[0].strip() for d in info.decorators or ()]
    names = [n for n in names if n in _kCacheDecorators]
    if not names:
        return set()
    parent = nf.ParentScopeName(info.scope_name) or '' if info.scope_name else ''
    found = set()
    for name in names:
        for deco in resolver.Text(single.loc, parent, name):
            if deco.loc is None or _ImportNameForLoc(engine, deco.loc) != 'functools':
                continue
            if _HasClassRecord(engine, deco.loc, _kCacheWrapperClass, resolver.fCtx):
                found |= _Only(_Instance(deco.loc, _kCacheWrapperClass))
    return found


def _DecoratorClassInstances(resolver, single):
    """What a def decorated by a class is bound to: the instances of the
    classes that its outermost decorator, written without arguments
    (@Registry), names. An empty set when that decorator names anything but
    classes, or a class whose instances are descriptors (property,
    staticmethod, classmethod, cached_property: they define __get__), whose
    value in a class body is what their __get__ gives."""
    info = _DefInfo(single.ibytes, False)
    if info is None or single.loc is None or not info.decorators:
        return set()
    name = info.decorators[0].strip()
    if not name or not all(part.isidentifier() for part in name.split('.')):
        return set()
    parent = nf.ParentScopeName(info.scope_name) or '' if info.scope_name else ''

    def compute():
        found = set()
        for deco in resolver.Text(single.loc, parent, name):
            if deco.kind != nf.kClassKind or deco.loc is None:
                return frozenset()
            made = _Instance(deco.loc, deco.GetDefinedScopeName())
            if made is None or resolver.Attribute(made, '__get__'):
                return frozenset()
            found.add(made)
        return frozenset(found)

    return set(resolver.Shared(('decorator-instances', single.loc, info.scope_name, name), compute))
