// The lookup side of the engine of tervan.deducecore (see lookup.h): reading
// the per-scope records through the info cache in the interpreter's order,
// taking compound info bytes apart, the attribute order of classes and the
// locations of imported modules.
#include "host/deducecore/lookup.h"

#include "host/deducecore/dc_ref.h"
#include "host/deducecore/deducecore_api.h"
#include "tervan/blockfact/blockfact_api.h"
#include "tervan/deduceframe/deduceframe_api.h"
#include "tervan/namefacts/namefacts_api.h"

#include <structmember.h>
#include <sys/stat.h>

#include <cctype>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace deducecore {
namespace lookup {
namespace {

inline PyObject *S(const char *s) { return tvb::InternStatic(s); }
inline PyObject *NewNone() { Py_RETURN_NONE; }

// Entries a per-bytes table holds before it starts afresh.
constexpr Py_ssize_t kMaxParsedInfos = 65536;
// Kinds of infos that record a use of a name without giving it a value.
constexpr const char kNoValueKinds[] = "nghGoHA@PDC";
// Kinds that only mark reads, declarations or the arguments of a call.
constexpr const char kNotDefiningKinds[] = "ghGoC";
constexpr const char kEngineModule[] = "tervan._deducecore_engine";

namefacts::Imports gNf;
blockfact::Imports gBf;
deduceframe::Imports gDf;
int gBound = 0;        // 1 once the modules below are bound
int gFrameMissing = 0;  // tervan.deduceframe is not installed

// The locations that stand for namespace packages (packages without an
// `__init__`, maybe spread over several directories): the `__init__.py`
// that the package's first directory does not hold -> the package's import
// name. No file is read for them: such a package has no top-level record,
// only the names of the modules in its directories. Emptied when the
// factory's import resolution changes (with the kept module locations).
PyObject *gNamespaceInits = nullptr;

PyObject *gParsedInfos = nullptr;   // info bytes -> (parts, defines)
PyObject *gDefinedScopes = nullptr;  // info bytes -> scope name or None
PyObject *gEmpty = nullptr;         // ''

int Bind() {
  if (gBound) return 0;
  if (namefacts::Bind(&gNf) < 0 || blockfact::Bind(&gBf) < 0) return -1;
  if (!gFrameMissing && deduceframe::Bind(&gDf) < 0) {
    if (!tvb::MissingModule(deduceframe::kModuleName)) return -1;
    PyErr_Clear();
    gFrameMissing = 1;
  }
  gBound = 1;
  return 0;
}

inline bool IsCtx(PyObject *ctx) { return !gFrameMissing && PyObject_TypeCheck(ctx, gDf.CInferContext); }
inline deduceframe::CInferContextObject *AsCtx(PyObject *o) {
  return reinterpret_cast<deduceframe::CInferContextObject *>(o);
}
inline bool IsRecord(PyObject *o) { return Py_TYPE(o) == gBf.CBlockFactType; }
inline blockfact::CBlockFact *AsRecord(PyObject *o) { return reinterpret_cast<blockfact::CBlockFact *>(o); }
inline bool IsCore(PyObject *o) { return PyObject_TypeCheck(o, CoreTypeObject()); }
inline CDeduceCore *AsCore(PyObject *o) { return reinterpret_cast<CDeduceCore *>(o); }

// Truth of an object: 1 / 0, or -1.
inline int Truth(PyObject *o) {
  if (o == Py_None || o == Py_False) return 0;
  if (o == Py_True) return 1;
  if (PyUnicode_CheckExact(o)) return PyUnicode_GET_LENGTH(o) > 0;
  return PyObject_IsTrue(o);
}

// getattr(type(ctx), name, default): the reason constant of a context's class.
PyObject *Reason(PyObject *ctx, const char *name, const char *dflt) {
  PyObject *r = nullptr;
  if (_PyObject_LookupAttr(reinterpret_cast<PyObject *>(Py_TYPE(ctx)), S(name), &r) < 0) return nullptr;
  return r ? r : PyUnicode_FromString(dflt);
}

// ctx.<method>(args...): a context's operation, through its table for an
// inference context.
PyObject *CallMethod(PyObject *o, const char *name, std::initializer_list<PyObject *> args) {
  PyObject *v[8];
  size_t n = 0;
  v[n++] = o;
  for (PyObject *a : args) v[n++] = a;
  return PyObject_VectorcallMethod(S(name), v, n, nullptr);
}

int CtxAddScopeSeen(PyObject *ctx, PyObject *loc, PyObject *scope_name) {
  Ref r(IsCtx(ctx) ? AsCtx(ctx)->vtab->AddScopeSeen(AsCtx(ctx), loc, scope_name, 0)
                   : CallMethod(ctx, "AddScopeSeen", {loc, scope_name}));
  return r ? 0 : -1;
}

int CtxMarkIncomplete(PyObject *ctx, PyObject *reason) {
  Ref r(IsCtx(ctx) ? AsCtx(ctx)->vtab->MarkAsIncomplete(AsCtx(ctx), reason, 0, nullptr)
                   : CallMethod(ctx, "MarkAsIncomplete", {reason}));
  return r ? 0 : -1;
}

int CtxCannotScan(PyObject *ctx, PyObject *needs_scan) {
  Ref r(IsCtx(ctx) ? AsCtx(ctx)->vtab->AddToNeedsScan(AsCtx(ctx), needs_scan, 0)
                   : CallMethod(ctx, "AddToNeedsScan", {needs_scan}));
  if (!r) return -1;
  Ref reason(Reason(ctx, "kCannotScan", "cannot-scan"));
  if (!reason) return -1;
  return CtxMarkIncomplete(ctx, reason.get());
}

// The engine's attribute `name` (its field for the engine's class).
PyObject *EngineAttr(PyObject *engine, const char *name, PyObject *CDeduceCore::*field) {
  if (IsCore(engine)) {
    PyObject *v = AsCore(engine)->*field;
    v = v ? v : Py_None;
    Py_INCREF(v);
    return v;
  }
  return PyObject_GetAttrString(engine, name);
}

// The builtins module's location of the engine's location cache, or None.
PyObject *BuiltinLoc(PyObject *engine) {
  Ref cache(EngineAttr(engine, "_fLocCache", &CDeduceCore::_fLocCache));
  if (!cache) return nullptr;
  if (cache.IsNone()) return NewNone();
  if (PyObject_TypeCheck(cache.get(), gNf.CLocationCache)) {
    auto *lc = reinterpret_cast<namefacts::CLocationCacheObject *>(cache.get());
    return namefacts::LocCacheVtab(lc)->GetBuiltinLoc(lc, 0);
  }
  return CallMethod(cache.get(), "GetBuiltinLoc", {});
}

// Whether the analysed interpreter is Python 2 (its classes may be classic
// ones, whose attributes are looked up depth first): 1 / 0, or -1.
int AnalysesPython2(PyObject *engine) {
  Ref cache(EngineAttr(engine, "_fLocCache", &CDeduceCore::_fLocCache));
  if (!cache) return -1;
  if (cache.IsNone()) return 0;
  long major;
  if (PyObject_TypeCheck(cache.get(), gNf.CLocationCache)) {
    auto *lc = reinterpret_cast<namefacts::CLocationCacheObject *>(cache.get());
    major = namefacts::LocCacheVtab(lc)->GetPythonMajorVersion(lc, 0);
    if (major == -1 && PyErr_Occurred()) return -1;
  } else {
    Ref v(CallMethod(cache.get(), "GetPythonMajorVersion", {}));
    if (!v) return -1;
    major = PyLong_AsLong(v.get());
    if (major == -1 && PyErr_Occurred()) return -1;
  }
  return major == 1 || major == 2;
}

// rec.GetInfoBytes(name[, None, inst]).
PyObject *InfoBytesOf(PyObject *rec, PyObject *name, int inst) {
  if (IsRecord(rec)) return blockfact::GetInfoBytes(AsRecord(rec), name, Py_None, inst);
  if (inst) return CallMethod(rec, "GetInfoBytes", {name, Py_None, Py_True});
  return CallMethod(rec, "GetInfoBytes", {name});
}

// Whether rec.scope_kind is the class kind: 1 / 0, or -1.
int IsClassRecord(PyObject *rec) {
  if (IsRecord(rec)) return AsRecord(rec)->scope_kind == *gNf.kClassKind;
  Ref kind(PyObject_GetAttrString(rec, "scope_kind"));
  if (!kind) return -1;
  Ref cls(PyLong_FromLong(static_cast<unsigned char>(*gNf.kClassKind)));
  if (!cls) return -1;
  return PyObject_RichCompareBool(kind.get(), cls.get(), Py_EQ);
}

PyObject *Pair(PyObject *a, PyObject *b) { return PyTuple_Pack(2, a, b); }

// Calls `fn` with the pending exception put aside, then restores it.
template <class F>
void KeepingError(F fn) {
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  fn();
  PyErr_Restore(t, v, tb);
}

// ===========================================================================
// Info bytes

PyObject *ParseInfo(PyObject *ibytes) {
  Ref parts(PyList_New(0));
  if (!parts) return nullptr;
  int defines = 0;
  int truth = Truth(ibytes);
  if (truth < 0) return nullptr;
  if (truth) {
    if (!PyBytes_Check(ibytes)) {
      tvb::RaiseExpected("bytes", ibytes);
      return nullptr;
    }
    Ref text(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(ibytes), PyBytes_GET_SIZE(ibytes), "replace"));
    if (!text) return nullptr;
    Ref sep(PyUnicode_FromString(";"));
    if (!sep) return nullptr;
    Ref split(gNf.NonNestedSplit(text.get(), sep.get(), 0, nullptr));
    if (!split) return nullptr;
    if (!PyList_Check(split.get())) {
      tvb::RaiseExpected("list", split.get());
      return nullptr;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(split.get()); i++) {
      PyObject *p = PyList_GET_ITEM(split.get(), i);
      int t = Truth(p);
      if (t < 0) return nullptr;
      if (!t) continue;
      Ref part(PyUnicode_AsUTF8String(p));
      if (!part) return nullptr;
      Ref popped(gNf.PopLeadingPrefixes(part.get(), 0));
      if (!popped) return nullptr;
      if (!PyTuple_Check(popped.get()) || PyTuple_GET_SIZE(popped.get()) != 2 ||
          !PyBytes_Check(PyTuple_GET_ITEM(popped.get(), 1))) {
        PyErr_SetString(PyExc_TypeError, "PopLeadingPrefixes did not return (prefixes, bytes)");
        return nullptr;
      }
      PyObject *prefixes = PyTuple_GET_ITEM(popped.get(), 0);
      PyObject *rest = PyTuple_GET_ITEM(popped.get(), 1);
      const char *r = PyBytes_AS_STRING(rest);
      Py_ssize_t rn = PyBytes_GET_SIZE(rest);
      unsigned char kind = static_cast<unsigned char>(namefacts::GetInfoBytesKind(r));
      bool no_value = rn > 0 && r[0] == ':' && kind && std::strchr(kNoValueKinds, kind);
      if (rn < 2 || r[0] != ':' || !r[1] || !std::strchr(kNotDefiningKinds, r[1])) defines = 1;
      Ref k(PyLong_FromLong(kind));
      if (!k) return nullptr;
      if (tvb::AppendNew(parts.get(), PyTuple_Pack(5, part.get(), prefixes, rest, k.get(),
                                                   no_value ? Py_True : Py_False)) < 0)
        return nullptr;
    }
  }
  Ref tuple(PyList_AsTuple(parts.get()));
  if (!tuple) return nullptr;
  return PyTuple_Pack(2, tuple.get(), defines ? Py_True : Py_False);
}

// Looks `key` up in a per-bytes table: 1 found (*out new), 0 missing, -1
// error, 2 for a key the table cannot hold (unhashable).
int TableGet(PyObject *table, PyObject *key, PyObject **out) {
  PyObject *v = PyDict_GetItemWithError(table, key);
  if (v) {
    Py_INCREF(v);
    *out = v;
    return 1;
  }
  if (!PyErr_Occurred()) return 0;
  if (PyErr_ExceptionMatches(PyExc_TypeError)) {
    PyErr_Clear();
    return 2;
  }
  return -1;
}

int TablePut(PyObject *table, PyObject *key, PyObject *value) {
  if (PyDict_GET_SIZE(table) >= kMaxParsedInfos) PyDict_Clear(table);
  return PyDict_SetItem(table, key, value);
}

PyObject *DefinedScopeOf(PyObject *ibytes) {
  PyObject *r = gNf.ScopeNameDefinedByInfo(ibytes, 0);
  if (!r && PyErr_ExceptionMatches(PyExc_Exception)) {
    PyErr_Clear();
    return NewNone();
  }
  return r;
}

}  // namespace

PyObject *ParsedInfo(PyObject *ibytes) {
  if (Bind() < 0) return nullptr;
  PyObject *found = nullptr;
  int r = TableGet(gParsedInfos, ibytes, &found);
  if (r == 1) return found;
  if (r < 0) return nullptr;
  if (r == 2) {
    PyErr_Format(PyExc_TypeError, "unhashable type: '%.200s'", Py_TYPE(ibytes)->tp_name);
    return nullptr;
  }
  Ref parsed(ParseInfo(ibytes));
  if (!parsed) return nullptr;
  if (TablePut(gParsedInfos, ibytes, parsed.get()) < 0) return nullptr;
  return parsed.release();
}

int InfoDefines(PyObject *ibytes) {
  Ref parsed(ParsedInfo(ibytes));
  if (!parsed) return -1;
  return PyTuple_GET_ITEM(parsed.get(), 1) == Py_True;
}

namespace {

// Whether a scope's own infos of a name declare it global (a `global`
// statement of that scope, no info of another scope): 1 / 0, or -1.
int InfoDeclaresGlobal(PyObject *ibytes) {
  if (ibytes == Py_None) return 0;
  Ref parsed(ParsedInfo(ibytes));
  if (!parsed) return -1;
  PyObject *parts = PyTuple_GET_ITEM(parsed.get(), 0);
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(parts); i++) {
    PyObject *part = PyTuple_GET_ITEM(parts, i);
    long kind = PyLong_AsLong(PyTuple_GET_ITEM(part, 3));
    if (kind == -1 && PyErr_Occurred()) return -1;
    if (kind != 'G') continue;
    int prefixed = Truth(PyTuple_GET_ITEM(part, 1));
    if (prefixed < 0) return -1;
    if (!prefixed) return 1;
  }
  return 0;
}

// The type parameter infos among a class record's infos of a name (a
// class's type parameters are seen from its methods, its other names are
// not), joined with ';': new bytes, None when there are none, or null.
PyObject *TypeParamInfo(PyObject *ibytes) {
  if (ibytes == Py_None) return NewNone();
  Ref parsed(ParsedInfo(ibytes));
  if (!parsed) return nullptr;
  PyObject *parts = PyTuple_GET_ITEM(parsed.get(), 0);
  Ref params(PyList_New(0));
  if (!params) return nullptr;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(parts); i++) {
    PyObject *part = PyTuple_GET_ITEM(parts, i);
    long kind = PyLong_AsLong(PyTuple_GET_ITEM(part, 3));
    if (kind == -1 && PyErr_Occurred()) return nullptr;
    if (kind != 'P') continue;
    int prefixed = Truth(PyTuple_GET_ITEM(part, 1));
    if (prefixed < 0) return nullptr;
    if (!prefixed && PyList_Append(params.get(), PyTuple_GET_ITEM(part, 0)) < 0) return nullptr;
  }
  if (PyList_GET_SIZE(params.get()) == 0) return NewNone();
  Ref sep(PyBytes_FromStringAndSize(";", 1));
  if (!sep) return nullptr;
  return _PyBytes_Join(sep.get(), params.get());
}

}  // namespace

PyObject *DefinedScope(PyObject *ibytes) {
  if (Bind() < 0) return nullptr;
  PyObject *found = nullptr;
  int r = TableGet(gDefinedScopes, ibytes, &found);
  if (r == 1) return found;
  if (r < 0) return nullptr;
  Ref scope(DefinedScopeOf(ibytes));
  if (!scope || r == 2) return scope.release();
  if (TablePut(gDefinedScopes, ibytes, scope.get()) < 0) return nullptr;
  return scope.release();
}

// ===========================================================================
// Records

namespace {

// The set a record read collects the scopes that need a scan in: one is kept
// for the next read when the read leaves it empty and nobody else holds it.
PyObject *gSpareNeedsScan = nullptr;

struct NeedsScanSet {
  Ref set;
  NeedsScanSet() {
    if (gSpareNeedsScan) {
      set = Ref(gSpareNeedsScan);
      gSpareNeedsScan = nullptr;
    } else {
      set = Ref(PySet_New(nullptr));
    }
  }
  ~NeedsScanSet() {
    PyObject *s = set.get();
    if (s && !gSpareNeedsScan && Py_REFCNT(s) == 1 && PySet_GET_SIZE(s) == 0) gSpareNeedsScan = set.release();
  }
};

}  // namespace

PyObject *GetBlockFact(PyObject *engine, PyObject *loc, PyObject *scope_name, PyObject *ctx) {
  if (loc == Py_None || scope_name == Py_None) return NewNone();
  if (gNamespaceInits && PyDict_GET_SIZE(gNamespaceInits)) {
    PyObject *ns = PyDict_GetItemWithError(gNamespaceInits, loc);
    if (ns) return NewNone();
    if (PyErr_Occurred()) {
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) return nullptr;
      PyErr_Clear();  // no location: the info cache tells
    }
  }
  if (Bind() < 0) return nullptr;
  Ref mgr(EngineAttr(engine, "fAnalysisMgr", &CDeduceCore::fAnalysisMgr));
  if (!mgr) return nullptr;
  if (mgr.IsNone()) return NewNone();
  PyObject *cache_raw = nullptr;
  if (_PyObject_LookupAttr(mgr.get(), S("fInfoCache"), &cache_raw) < 0) return nullptr;
  Ref cache(cache_raw);
  if (!cache || cache.IsNone()) return NewNone();
  NeedsScanSet spare;
  Ref &needs_scan = spare.set;
  if (!needs_scan) return nullptr;
  Ref rec;
  if (PyObject_TypeCheck(cache.get(), gBf.CInfoCacheType)) {
    auto *ic = reinterpret_cast<blockfact::CInfoCache *>(cache.get());
    blockfact::CInfoCache_GetBlockFact_opt opt{2, 1, needs_scan.get()};
    rec = Ref(blockfact::InfoCacheVtab(ic)->GetBlockFact(ic, loc, scope_name, 0, &opt));
  } else {
    rec = Ref(CallMethod(cache.get(), "GetBlockFact", {loc, scope_name, Py_True, needs_scan.get()}));
  }
  if (!rec) return nullptr;
  if (ctx != Py_None) {
    if (CtxAddScopeSeen(ctx, loc, scope_name) < 0) return nullptr;
    if (PySet_GET_SIZE(needs_scan.get()) && CtxCannotScan(ctx, needs_scan.get()) < 0) return nullptr;
  }
  if (rec.IsNone()) return rec.release();
  int missing;
  if (IsRecord(rec.get())) {
    missing = AsRecord(rec.get())->does_not_exist != 0;
  } else {
    Ref flag(PyObject_GetAttrString(rec.get(), "does_not_exist"));
    if (!flag) return nullptr;
    missing = Truth(flag.get());
    if (missing < 0) return nullptr;
  }
  return missing ? NewNone() : rec.release();
}

PyObject *Record(PyObject *engine, PyObject *loc, PyObject *scope_name, PyObject *ctx) {
  if (Py_TYPE(engine) == CoreTypeObject()) return GetBlockFact(engine, loc, scope_name, ctx);
  if (IsCore(engine)) {
    CtxOpt opt{1, ctx};
    return CoreVtab(AsCore(engine))->GetBlockFact(AsCore(engine), loc, scope_name, 0, &opt);
  }
  return CallMethod(engine, "GetBlockFact", {loc, scope_name, ctx});
}

// ===========================================================================
// The resolver: the engine module's _Resolver, reached through its methods
// and tables (Record, Shared, Term; fCtx, fBases, fClassScopes).

namespace {

PyObject *gResolverClass = nullptr;  // the engine module's _Resolver

// The engine module's resolver class (borrowed), or null.
PyObject *ResolverClass() {
  if (!gResolverClass) {
    Ref mod(PyImport_ImportModule(kEngineModule));
    if (!mod) return nullptr;
    gResolverClass = PyObject_GetAttrString(mod.get(), "_Resolver");
  }
  return gResolverClass;
}

// `resolver or _Resolver(engine, ctx)`: a new reference.
PyObject *ResolverOrNew(PyObject *resolver, PyObject *engine, PyObject *ctx) {
  if (resolver && resolver != Py_None) return Py_NewRef(resolver);
  PyObject *cls = ResolverClass();
  if (!cls) return nullptr;
  PyObject *args[2] = {engine, ctx};
  return PyObject_Vectorcall(cls, args, 2, nullptr);
}

inline PyObject *ResolverRecord(PyObject *resolver, PyObject *loc, PyObject *scope_name) {
  bool handled;
  PyObject *rec = ResolverRecordNative(resolver, loc, scope_name, &handled);
  if (handled) return rec;
  return CallMethod(resolver, "Record", {loc, scope_name});
}

// resolver.Term(term): a new reference, or null.
inline PyObject *ResolverTerm(PyObject *resolver, PyObject *term) {
  bool handled;
  PyObject *values = ResolverTermNative(resolver, term, &handled);
  if (handled) return values;
  return CallMethod(resolver, "Term", {term});
}

// A field of the resolver: new reference, or null.
PyObject *FieldOf(PyObject *resolver, ResolverField field, const char *name) {
  bool handled;
  PyObject *v = ResolverFieldNative(resolver, field, &handled);
  if (handled) return v;
  return PyObject_GetAttr(resolver, S(name));
}

// A table of the resolver (a dict): new reference, or null.
PyObject *ResolverTable(PyObject *resolver, ResolverField field, const char *name) {
  PyObject *t = FieldOf(resolver, field, name);
  if (t && !PyDict_Check(t)) {
    tvb::RaiseExpected("dict", t);
    Py_CLEAR(t);
  }
  return t;
}

}  // namespace

// ===========================================================================
// Name lookup

PyObject *FindNameRecords(PyObject *engine, PyObject *loc, PyObject *scope_name, PyObject *name, PyObject *ctx,
                          int first_only, PyObject *resolver) {
  if (Bind() < 0) return nullptr;
  auto record = [&](PyObject *sloc, PyObject *sscope) -> PyObject * {
    return resolver ? ResolverRecord(resolver, sloc, sscope) : Record(engine, sloc, sscope, ctx);
  };
  // Appends (rec, ibytes) when the record's info bytes of the name define
  // it: 1 appended, 0 not, -1 error.
  Ref found(PyList_New(0));
  if (!found) return nullptr;
  auto take = [&](PyObject *rec, PyObject *ibytes) -> int {
    if (ibytes == Py_None) return 0;
    int d = InfoDefines(ibytes);
    if (d <= 0) return d;
    if (tvb::AppendNew(found.get(), Pair(rec, ibytes)) < 0) return -1;
    return 1;
  };
  int truth = Truth(scope_name);
  if (truth < 0) return nullptr;
  if (truth) {
    if (!PyUnicode_Check(scope_name)) {
      tvb::RaiseExpected("str", scope_name);
      return nullptr;
    }
    Ref sscope = Ref::Borrow(scope_name);
    for (;;) {
      Ref rec(record(loc, sscope.get()));
      if (!rec) return nullptr;
      if (!rec.IsNone()) {
        Ref ibytes;
        PyObject *s = sscope.get();
        Py_ssize_t n = PyUnicode_GET_LENGTH(s);
        bool inst_scope = (n > 0 && PyUnicode_READ_CHAR(s, n - 1) == ':') ||
                          (n >= 2 && PyUnicode_READ_CHAR(s, 0) == ':' && PyUnicode_READ_CHAR(s, 1) == 'i');
        if (inst_scope) {
          // An instance scope's own attributes come first.
          ibytes = Ref(InfoBytesOf(rec.get(), name, 1));
          if (!ibytes) return nullptr;
          if (!ibytes.IsNone()) {
            int d = InfoDefines(ibytes.get());
            if (d < 0) return nullptr;
            if (!d) ibytes = Ref::Borrow(Py_None);
          }
        }
        if (!ibytes || ibytes.IsNone()) {
          ibytes = Ref(InfoBytesOf(rec.get(), name, 0));
          if (!ibytes) return nullptr;
        }
        int t = take(rec.get(), ibytes.get());
        if (t < 0) return nullptr;
        if (t && first_only) return found.release();
        // A name the scope declares global is the module's (what the scope
        // assigns to it aside): the enclosing functions do not bind it.
        int g = InfoDeclaresGlobal(ibytes.get());
        if (g < 0) return nullptr;
        if (g) break;
      }
      // The next enclosing scope that is not a class.
      for (;;) {
        sscope = Ref(gNf.ParentScopeName(sscope.get(), 0));
        if (!sscope) return nullptr;
        int st = Truth(sscope.get());
        if (st < 0) return nullptr;
        if (!st) break;
        Ref prec(record(loc, sscope.get()));
        if (!prec) return nullptr;
        if (prec.IsNone()) break;
        int c = IsClassRecord(prec.get());
        if (c < 0) return nullptr;
        if (!c) break;
        Ref all(InfoBytesOf(prec.get(), name, 0));
        if (!all) return nullptr;
        Ref params(TypeParamInfo(all.get()));
        if (!params) return nullptr;
        int t = take(prec.get(), params.get());
        if (t < 0) return nullptr;
        if (t && first_only) return found.release();
      }
      int st = Truth(sscope.get());
      if (st < 0) return nullptr;
      if (!st) break;
      if (!PyUnicode_Check(sscope.get())) {
        tvb::RaiseExpected("str", sscope.get());
        return nullptr;
      }
    }
  }
  {
    Ref rec(record(loc, gEmpty));
    if (!rec) return nullptr;
    if (!rec.IsNone()) {
      Ref ibytes(InfoBytesOf(rec.get(), name, 0));
      if (!ibytes) return nullptr;
      int t = take(rec.get(), ibytes.get());
      if (t < 0) return nullptr;
      if (t && first_only) return found.release();
      if (!t) {
        // Not bound by the module itself: a name its import-stars bring in.
        Ref own(ResolverOrNew(resolver, engine, ctx));
        if (!own) return nullptr;
        bool handled;
        Ref pair(ResolverStarNameRecordNative(own.get(), rec.get(), name, &handled));
        if (handled) {
          if (!pair) return nullptr;
          if (!pair.IsNone()) {
            if (PyList_Append(found.get(), pair.get()) < 0) return nullptr;
            if (first_only) return found.release();
          }
        }
      }
    }
  }
  Ref bloc(BuiltinLoc(engine));
  if (!bloc) return nullptr;
  if (!bloc.IsNone()) {
    int ne = PyObject_RichCompareBool(bloc.get(), loc, Py_NE);
    if (ne < 0) return nullptr;
    if (ne) {
      Ref rec(record(bloc.get(), gEmpty));
      if (!rec) return nullptr;
      if (!rec.IsNone()) {
        Ref ibytes(InfoBytesOf(rec.get(), name, 0));
        if (!ibytes) return nullptr;
        if (take(rec.get(), ibytes.get()) < 0) return nullptr;
      }
    }
  }
  return found.release();
}

// ===========================================================================
// Classes

namespace {

PyObject *gClassNameParts = nullptr;  // class scope name -> (name, parent, leaf key)
PyObject *gWithIndices = nullptr;     // scope name -> the same with indices
PyObject *gObjectClass = nullptr;     // 'object|0|'

inline bool IsSingle(PyObject *o) { return PyObject_TypeCheck(o, gNf.CSingleResolvedInfo); }
inline namefacts::CSingleResolvedInfoObject *AsSingle(PyObject *o) {
  return reinterpret_cast<namefacts::CSingleResolvedInfoObject *>(o);
}

// Whether a value is of the class kind: 1 / 0, or -1.
int IsClassSingle(PyObject *v) {
  if (IsSingle(v)) return AsSingle(v)->kind == *gNf.kClassKind;
  Ref kind(PyObject_GetAttrString(v, "kind"));
  if (!kind) return -1;
  Ref cls(PyLong_FromLong(static_cast<unsigned char>(*gNf.kClassKind)));
  if (!cls) return -1;
  return PyObject_RichCompareBool(kind.get(), cls.get(), Py_EQ);
}

PyObject *DefinedScopeNameOf(PyObject *v) {
  if (IsSingle(v)) return gNf.CSingleResolvedInfo_vtab->GetDefinedScopeName(AsSingle(v), 0);
  return CallMethod(v, "GetDefinedScopeName", {});
}

PyObject *LocOf(PyObject *v) {
  if (IsSingle(v)) return Py_NewRef(AsSingle(v)->loc ? AsSingle(v)->loc : Py_None);
  return PyObject_GetAttrString(v, "loc");
}

// name[:-len(subscripts)] when subscripts is a non-empty text, else name.
PyObject *WithoutSubscripts(PyObject *name, PyObject *subscripts) {
  int t = Truth(subscripts);
  if (t < 0) return nullptr;
  if (!t) return Py_NewRef(name);
  Py_ssize_t n = PyObject_Length(subscripts);
  if (n < 0) return nullptr;
  Ref stop(PyLong_FromSsize_t(-n));
  if (!stop) return nullptr;
  Ref slice(PySlice_New(nullptr, stop.get(), nullptr));
  if (!slice) return nullptr;
  return PyObject_GetItem(name, slice.get());
}

// The item `i` of a sequence result (new reference), or null.
PyObject *Item(PyObject *seq, Py_ssize_t i) { return PySequence_GetItem(seq, i); }

// (class name with indices and without subscripts, parent or '', leaf key)
// taken apart: new reference, or null with an exception.
PyObject *SplitClassName(PyObject *cls_name) {
  Ref name(gNf.EnsureScopeNameIndicies(cls_name, 0));
  if (!name) return nullptr;
  Ref split(gNf.SplitScopeNameFromSuffixes(name.get(), 0));
  if (!split) return nullptr;
  Ref subscripts(Item(split.get(), 2));
  if (!subscripts) return nullptr;
  name = Ref(WithoutSubscripts(name.get(), subscripts.get()));
  if (!name) return nullptr;
  Ref pl(gNf.ParentAndLeafScopeNames(name.get(), 0));
  if (!pl) return nullptr;
  Ref parent(Item(pl.get(), 0));
  Ref leaf(Item(pl.get(), 1));
  if (!parent || !leaf) return nullptr;
  int t = Truth(parent.get());
  if (t < 0) return nullptr;
  if (!t) parent = Ref::Borrow(gEmpty);
  Ref key(gNf.RemoveAllScopeIndicies(leaf.get(), 0, nullptr));
  if (!key) return nullptr;
  return PyTuple_Pack(3, name.get(), parent.get(), key.get());
}

}  // namespace

PyObject *ClassNameParts(PyObject *cls_name) {
  if (Bind() < 0) return nullptr;
  PyObject *found = nullptr;
  int r = TableGet(gClassNameParts, cls_name, &found);
  if (r == 1) return found;
  if (r < 0) return nullptr;
  if (r == 2) return NewNone();
  Ref parts(SplitClassName(cls_name));
  if (!parts) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
    PyErr_Clear();
    return NewNone();
  }
  if (TablePut(gClassNameParts, cls_name, parts.get()) < 0) return nullptr;
  return parts.release();
}

PyObject *WithIndices(PyObject *scope_name) {
  if (Bind() < 0) return nullptr;
  PyObject *found = nullptr;
  int r = TableGet(gWithIndices, scope_name, &found);
  if (r == 1) return found;
  if (r < 0) return nullptr;
  Ref full(gNf.EnsureScopeNameIndicies(scope_name, 0));
  if (!full || r == 2) return full.release();
  if (TablePut(gWithIndices, scope_name, full.get()) < 0) return nullptr;
  return full.release();
}

namespace {

// The class info among the parts of `ibytes` that defines `cls_name`
// (borrowed from `parsed`, which the caller holds), None when none does, or
// null.
PyObject *ClassPart(PyObject *ibytes, PyObject *cls_name, Ref *parsed_out) {
  Ref parsed(ParsedInfo(ibytes));
  if (!parsed) return nullptr;
  PyObject *parts = PyTuple_GET_ITEM(parsed.get(), 0);
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(parts); i++) {
    PyObject *part = PyTuple_GET_ITEM(parts, i);
    PyObject *rest = PyTuple_GET_ITEM(part, 2);
    long kind = PyLong_AsLong(PyTuple_GET_ITEM(part, 3));
    if (kind != static_cast<unsigned char>(*gNf.kClassKind)) continue;
    Ref scope(DefinedScope(rest));
    if (!scope) return nullptr;
    int eq = PyObject_RichCompareBool(scope.get(), cls_name, Py_EQ);
    if (eq < 0) return nullptr;
    if (eq) {
      *parsed_out = std::move(parsed);
      return rest;
    }
  }
  return Py_None;
}

// (single of the class info, base texts) of a class info.
PyObject *ClassInfoOf(PyObject *rest, PyObject *loc, PyObject *parent) {
  Ref unpacked(gNf.UnpackClassInfo(rest, 0));
  if (!unpacked) return nullptr;
  Ref bases(Item(unpacked.get(), 3));
  if (!bases) return nullptr;
  Ref kept(PyList_New(0));
  if (!kept) return nullptr;
  int t = Truth(bases.get());
  if (t < 0) return nullptr;
  if (t) {
    Ref comma(PyUnicode_FromString(","));
    Ref eq(PyUnicode_FromString("="));
    if (!comma || !eq) return nullptr;
    namefacts::NonNestedSplitOpt opt{3, 1, -1, 1};
    Ref texts(gNf.NonNestedSplit(bases.get(), comma.get(), 0, &opt));
    if (!texts) return nullptr;
    Ref it(PyObject_GetIter(texts.get()));
    if (!it) return nullptr;
    while (PyObject *raw = PyIter_Next(it.get())) {
      Ref text(raw);
      int tt = Truth(text.get());
      if (tt < 0) return nullptr;
      if (!tt) continue;
      int has = PySequence_Contains(text.get(), eq.get());
      if (has < 0) return nullptr;
      if (!has && PyList_Append(kept.get(), text.get()) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
  }
  Ref single(reinterpret_cast<PyObject *>(gNf.SingleResolvedInfo(rest, loc, parent, Py_None, 0)));
  if (!single) return nullptr;
  return PyTuple_Pack(2, single.get(), kept.get());
}

// The class-name parts for the two roads: those kept per name, or (for a name
// they cannot be kept for) the plain road's, which raises what it meets.
PyObject *PartsForClass(PyObject *cls_name) {
  Ref parts(ClassNameParts(cls_name));
  if (!parts || !parts.IsNone()) return parts.release();
  return SplitClassName(cls_name);
}

}  // namespace

PyObject *ClassInfo(PyObject *engine, PyObject *loc, PyObject *cls_name, PyObject *ctx) {
  if (Bind() < 0) return nullptr;
  int t = Truth(cls_name);
  if (t < 0) return nullptr;
  if (!t) {
    Ref empty(PyList_New(0));
    if (!empty) return nullptr;
    return PyTuple_Pack(2, Py_None, empty.get());
  }
  Ref parts(PartsForClass(cls_name));
  if (!parts) return nullptr;
  PyObject *name = PyTuple_GET_ITEM(parts.get(), 0);
  PyObject *parent = PyTuple_GET_ITEM(parts.get(), 1);
  PyObject *leaf_key = PyTuple_GET_ITEM(parts.get(), 2);
  Ref rec(Record(engine, loc, parent, ctx));
  if (!rec) return nullptr;
  if (!rec.IsNone()) {
    Ref ibytes(InfoBytesOf(rec.get(), leaf_key, 0));
    if (!ibytes) return nullptr;
    Ref parsed;
    PyObject *rest = ClassPart(ibytes.get(), name, &parsed);
    if (!rest) return nullptr;
    if (rest != Py_None) return ClassInfoOf(rest, loc, parent);
  }
  Ref single(gNf.CreateSingleResolvedForClass(loc, name, 0));
  Ref empty(PyList_New(0));
  if (!single || !empty) return nullptr;
  return PyTuple_Pack(2, single.get(), empty.get());
}

int HasClassRecord(PyObject *engine, PyObject *loc, PyObject *cls_name, PyObject *ctx) {
  if (Bind() < 0) return -1;
  Ref parts(PartsForClass(cls_name));
  if (!parts) return -1;
  Ref rec(Record(engine, loc, PyTuple_GET_ITEM(parts.get(), 1), ctx));
  if (!rec) return -1;
  if (rec.IsNone()) return 0;
  Ref ibytes(InfoBytesOf(rec.get(), PyTuple_GET_ITEM(parts.get(), 2), 0));
  if (!ibytes) return -1;
  Ref parsed;
  PyObject *rest = ClassPart(ibytes.get(), PyTuple_GET_ITEM(parts.get(), 0), &parsed);
  if (!rest) return -1;
  return rest != Py_None;
}

// The classes a base written as a subscripted typing alias names
// ('List[int]' is list): the classes of the instances the text stands for as
// a type hint, when it ends with its subscripts. A list, empty for any other
// base.
PyObject *SubscriptedBaseClasses(PyObject *engine, PyObject *term, PyObject *ctx, PyObject *resolver) {
  Ref out(PyList_New(0));
  if (!out) return nullptr;
  Ref name(PyObject_GetAttrString(term, "name"));
  if (!name) return nullptr;
  if (!PyUnicode_Check(name.get())) return out.release();
  Ref text(PyObject_CallMethod(name.get(), "rstrip", nullptr));
  if (!text) return nullptr;
  Py_ssize_t n = PyUnicode_GET_LENGTH(text.get());
  if (n < 3 || PyUnicode_READ_CHAR(text.get(), n - 1) != ']') return out.release();
  static PyObject *resolve_hint = nullptr;
  if (!resolve_hint) {
    Ref mod(PyImport_ImportModule("tervan.deducecore"));
    if (!mod) return nullptr;
    resolve_hint = PyObject_GetAttrString(mod.get(), "_ResolveTypeHintTerm");
    if (!resolve_hint) return nullptr;
  }
  PyObject *args[] = {engine, term, ctx, resolver};
  Ref values(PyObject_Vectorcall(resolve_hint, args, 4, nullptr));
  if (!values) return nullptr;
  Ref it(PyObject_GetIter(values.get()));
  if (!it) return nullptr;
  while (PyObject *raw = PyIter_Next(it.get())) {
    Ref value(raw);
    Ref kind(PyObject_GetAttrString(value.get(), "kind"));
    if (!kind) return nullptr;
    long k = PyLong_AsLong(kind.get());
    if (k == -1 && PyErr_Occurred()) return nullptr;
    if (k != static_cast<unsigned char>(*gNf.kInstanceKind)) continue;
    Ref cls_name(CallMethod(value.get(), "GetClassNameOfInstance", {}));
    if (!cls_name) return nullptr;
    if (!PyUnicode_Check(cls_name.get())) continue;
    Ref vloc(LocOf(value.get()));
    if (!vloc) return nullptr;
    if (vloc.IsNone()) continue;
    Ref cls(gNf.CreateSingleResolvedForClass(vloc.get(), cls_name.get(), 0));
    if (!cls) return nullptr;
    if (!cls.IsNone() && PyList_Append(out.get(), cls.get()) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  return out.release();
}

namespace {

// Whether a base text ends with the name TypedDict (blanks around it aside):
// 1 / 0.
int EndsWithTypedDict(PyObject *text) {
  if (!PyUnicode_Check(text)) return 0;
  const int kind = PyUnicode_KIND(text);
  const void *data = PyUnicode_DATA(text);
  Py_ssize_t end = PyUnicode_GET_LENGTH(text);
  while (end > 0 && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, end - 1))) end--;
  static const char kName[] = "TypedDict";
  const Py_ssize_t k = sizeof(kName) - 1;
  if (end < k) return 0;
  for (Py_ssize_t i = 0; i < k; i++)
    if (PyUnicode_READ(kind, data, end - k + i) != static_cast<Py_UCS4>(kName[i])) return 0;
  Py_ssize_t start = 0;
  while (start < end - k && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, start))) start++;
  return start == end - k || PyUnicode_READ(kind, data, end - k - 1) == '.';
}

// Whether the values of a base text ending with TypedDict are the typing
// module's TypedDict (typing's function, typing_extensions' instance of its
// metaclass) and no class: 1 / 0, or -1.
int IsTypedDictForm(PyObject *values) {
  Ref it(PyObject_GetIter(values));
  if (!it) return -1;
  bool form = false;
  while (PyObject *raw = PyIter_Next(it.get())) {
    Ref value(raw);
    int c = IsClassSingle(raw);
    if (c < 0) return -1;
    if (c) return 0;  // a class of that name
    if (!IsSingle(raw)) continue;
    char kind = AsSingle(raw)->kind;
    Ref name;
    if (kind == *gNf.kInstanceKind) {
      name = Ref(CallMethod(raw, "GetClassNameOfInstance", {}));
      if (!name) return -1;
      if (PyUnicode_Check(name.get()) && PyUnicode_CompareWithASCIIString(name.get(), "_TypedDictMeta|0|") == 0)
        form = true;
    } else if (namefacts::IsDefKind(kind)) {
      name = Ref(DefinedScopeNameOf(raw));
      if (!name) return -1;
      if (PyUnicode_Check(name.get()) && PyUnicode_CompareWithASCIIString(name.get(), "TypedDict|0|") == 0)
        form = true;
    }
  }
  if (PyErr_Occurred()) return -1;
  return form;
}

// The builtins module's dict class, the base of a TypedDict class, or None.
PyObject *DictClass(PyObject *engine, PyObject *ctx) {
  Ref bloc(BuiltinLoc(engine));
  if (!bloc || bloc.IsNone()) return bloc.release();
  Ref dict(PyUnicode_FromString("dict|0|"));
  if (!dict) return nullptr;
  int has = HasClassRecord(engine, bloc.get(), dict.get(), ctx);
  if (has < 0) return nullptr;
  if (!has) return NewNone();
  return gNf.CreateSingleResolvedForClass(bloc.get(), dict.get(), 0);
}

int IsTypedDictClassOnce(PyObject *engine, PyObject *loc, PyObject *full, PyObject *ctx, PyObject *resolver,
                         int depth);

// Whether a class is a TypedDict class (derives from the typing module's
// TypedDict, directly or through other TypedDict classes), whose body
// declares the keys of its dicts, no attributes of them: 1 / 0, or -1.
// Each class's answer is kept in the resolver's table of base classes, so
// that a hierarchy is read once per resolution (a class met again while its
// own answer is sought, through a cycle of bases, counts as none).
int IsTypedDictClass(PyObject *engine, PyObject *loc, PyObject *full, PyObject *ctx, PyObject *resolver,
                     int depth) {
  if (depth > 16) return 0;
  Ref res(ResolverOrNew(resolver, engine, ctx));
  if (!res) return -1;
  static PyObject *tag = nullptr;
  if (!tag && !(tag = PyUnicode_InternFromString("typed-dict"))) return -1;
  Ref key(PyTuple_Pack(3, loc, full, tag));
  if (!key) return -1;
  Ref table(ResolverTable(res.get(), ResolverField::kBases, "fBases"));
  if (!table) return -1;
  PyObject *known = PyDict_GetItemWithError(table.get(), key.get());
  if (known) return known == Py_True;
  if (PyErr_Occurred() || PyDict_SetItem(table.get(), key.get(), Py_False) < 0) return -1;
  int r = IsTypedDictClassOnce(engine, loc, full, ctx, res.get(), depth);
  if (r < 0 || PyDict_SetItem(table.get(), key.get(), r ? Py_True : Py_False) < 0) return -1;
  return r;
}

int IsTypedDictClassOnce(PyObject *engine, PyObject *loc, PyObject *full, PyObject *ctx, PyObject *resolver,
                         int depth) {
  Ref info(ClassInfo(engine, loc, full, ctx));
  if (!info) return -1;
  PyObject *texts = PyTuple_GET_ITEM(info.get(), 1);
  bool named = false;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(texts); i++) {
    if (EndsWithTypedDict(PyList_GET_ITEM(texts, i))) named = true;
  }
  Ref bases(BaseClasses(engine, loc, full, ctx, resolver));
  if (!bases) return -1;
  Ref seq(PySequence_Fast(bases.get(), "the base classes are not a sequence"));
  if (!seq) return -1;
  Ref dict;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); i++) {
    PyObject *base = PySequence_Fast_GET_ITEM(seq.get(), i);
    Ref hold = Ref::Borrow(base);
    if (named) {
      // BaseClasses gives the builtins' dict for TypedDict itself.
      if (!dict) {
        dict = Ref(DictClass(engine, ctx));
        if (!dict) return -1;
      }
      int same = PyObject_RichCompareBool(base, dict.get(), Py_EQ);
      if (same) return same;
    }
    Ref base_name(DefinedScopeNameOf(base));
    Ref base_loc(LocOf(base));
    if (!base_name || !base_loc) return -1;
    if (base_loc.IsNone()) continue;
    Ref base_full(WithIndices(base_name.get()));
    if (!base_full) return -1;
    int t = IsTypedDictClass(engine, base_loc.get(), base_full.get(), ctx, resolver, depth + 1);
    if (t) return t;
  }
  return 0;
}

// The class singles among `values` in a fixed order: those of stubs first
// (a stub says what its module's names are; a class of the module beside it
// comes after, so that an attribute both define is read from the stub), then
// by location and scope name. Several classes for one base text come from a
// stub merged with its module, or from names bound differently on several
// roads; the order of the set they come in depends on string hashing.
PyObject *OrderedClassSingles(PyObject *values) {
  Ref keyed(PyList_New(0));
  if (!keyed) return nullptr;
  Ref it(PyObject_GetIter(values));
  if (!it) return nullptr;
  Py_ssize_t i = 0;
  while (PyObject *raw = PyIter_Next(it.get())) {
    Ref value(raw);
    int c = IsClassSingle(value.get());
    if (c < 0) return nullptr;
    if (!c) continue;
    Ref vloc(PyObject_GetAttrString(value.get(), "loc"));
    if (!vloc) return nullptr;
    Ref url;
    if (vloc.IsNone()) {
      url = Ref(PyUnicode_FromString(""));
    } else {
      PyObject *raw_url = nullptr;
      if (_PyObject_LookupAttr(vloc.get(), S("fUrl"), &raw_url) < 0) return nullptr;
      url = raw_url ? Ref(raw_url) : Ref(PyUnicode_FromString(""));
    }
    if (!url) return nullptr;
    if (!PyUnicode_Check(url.get())) url = Ref(PyObject_Str(url.get()));
    if (!url) return nullptr;
    Ref suffix(PyUnicode_FromString(".pyi"));
    if (!suffix) return nullptr;
    Py_ssize_t stub = PyUnicode_Tailmatch(url.get(), suffix.get(), 0, PY_SSIZE_T_MAX, 1);
    if (stub < 0) return nullptr;
    Ref scope(PyObject_GetAttrString(value.get(), "scope_name"));
    Ref ibytes(scope ? PyObject_GetAttrString(value.get(), "ibytes") : nullptr);
    if (!ibytes) return nullptr;
    // The running index ends every comparison before the value itself.
    Ref entry(Py_BuildValue("(nOOOnO)", stub ? Py_ssize_t(0) : Py_ssize_t(1), url.get(), scope.get(), ibytes.get(),
                            i++, value.get()));
    if (!entry || PyList_Append(keyed.get(), entry.get()) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  if (PyList_Sort(keyed.get()) < 0) return nullptr;
  Ref ordered(PyList_New(PyList_GET_SIZE(keyed.get())));
  if (!ordered) return nullptr;
  for (Py_ssize_t k = 0; k < PyList_GET_SIZE(keyed.get()); k++) {
    PyObject *value = PyTuple_GET_ITEM(PyList_GET_ITEM(keyed.get(), k), 5);
    PyList_SET_ITEM(ordered.get(), k, Py_NewRef(value));
  }
  return ordered.release();
}

// The classes a base text gives when it is the whole expression of its
// context (in a new sub-context of the resolver's), in the order of
// OrderedClassSingles.
PyObject *ClassesMadeByCall(PyObject *engine, PyObject *resolver, PyObject *term, PyObject *text) {
  if (!PyUnicode_Check(text) || PyUnicode_GET_LENGTH(text) == 0) return PyList_New(0);
  Ref ctx(FieldOf(resolver, ResolverField::kCtx, "fCtx"));
  if (!ctx) return nullptr;
  if (!IsCtx(ctx.get())) return PyList_New(0);
  Ref sub(PyObject_CallMethod(ctx.get(), "SubContext", "O", Py_False));
  if (!sub) return nullptr;
  Ref values;
  {
    Ref set(PyObject_CallMethod(sub.get(), "SetWholeExpr", "OO", term, Py_False));
    Ref own(set ? ResolverOrNew(nullptr, engine, sub.get()) : nullptr);
    if (own) values = Ref(ResolverTerm(own.get(), term));
  }
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  Ref done(PyObject_CallMethod(sub.get(), "Done", nullptr));
  if (type) {
    PyErr_Restore(type, value, tb);
    return nullptr;
  }
  if (!done || !values) return nullptr;
  return OrderedClassSingles(values.get());
}

}  // namespace

namespace {

// The base classes of a class, worked out in the resolution of `res` (whose
// context is `ctx`): a new list, or null.
PyObject *ComputeBaseClasses(PyObject *engine, PyObject *loc, PyObject *cls_name, PyObject *ctx, PyObject *res) {
  Ref info(ClassInfo(engine, loc, cls_name, ctx));
  if (!info) return nullptr;
  PyObject *texts = PyTuple_GET_ITEM(info.get(), 1);
  Ref full(WithIndices(cls_name));
  if (!full) return nullptr;
  Ref parent(gNf.ParentScopeName(full.get(), 0));
  if (!parent) return nullptr;
  int t = Truth(parent.get());
  if (t < 0) return nullptr;
  if (!t) parent = Ref::Borrow(gEmpty);
  Ref bases(PyList_New(0));
  if (!bases) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(texts); i++) {
    Ref term(gNf.FullyScopedName(loc, parent.get(), PyList_GET_ITEM(texts, i), 0));
    if (!term) return nullptr;
    Ref values(ResolverTerm(res, term.get()));
    if (!values) return nullptr;
    Ref classes(OrderedClassSingles(values.get()));
    if (!classes) return nullptr;
    bool found = PyList_GET_SIZE(classes.get()) > 0;
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(classes.get()); k++) {
      PyObject *value = PyList_GET_ITEM(classes.get(), k);
      int in = PySequence_Contains(bases.get(), value);
      if (in < 0) return nullptr;
      if (!in && PyList_Append(bases.get(), value) < 0) return nullptr;
    }
    int any = found ? 1 : PyObject_IsTrue(values.get());
    if (any < 0) return nullptr;
    if (!found && any) {
      // A base that a call makes (namedtuple('P', 'x y'), written there or
      // bound to a name): the special cases read the call's arguments at the
      // place of the context's whole expression, here the base text where
      // the class statement is written. Resolved in a sub-context of its
      // own, whatever expression the resolution is about; only for a base
      // that gave values, none a class (nothing: unknown, or cut by a
      // resolution that asks for it, which is no place to start anew).
      Ref made(ClassesMadeByCall(engine, res, term.get(), PyList_GET_ITEM(texts, i)));
      if (!made) return nullptr;
      for (Py_ssize_t k = 0; k < PyList_GET_SIZE(made.get()); k++) {
        PyObject *cls = PyList_GET_ITEM(made.get(), k);
        found = true;
        int in = PySequence_Contains(bases.get(), cls);
        if (in < 0) return nullptr;
        if (!in && PyList_Append(bases.get(), cls) < 0) return nullptr;
      }
    }
    if (!found) {
      // TypedDict: its classes derive from dict.
      if (EndsWithTypedDict(PyList_GET_ITEM(texts, i))) {
        int form = IsTypedDictForm(values.get());
        if (form < 0) return nullptr;
        if (form) {
          Ref dict(DictClass(engine, ctx));
          if (!dict) return nullptr;
          if (dict.IsNone()) continue;
          int in = PySequence_Contains(bases.get(), dict.get());
          if (in < 0) return nullptr;
          if (!in && PyList_Append(bases.get(), dict.get()) < 0) return nullptr;
          continue;
        }
      }
      Ref hinted(SubscriptedBaseClasses(engine, term.get(), ctx, res));
      if (!hinted) return nullptr;
      for (Py_ssize_t k = 0; k < PyList_GET_SIZE(hinted.get()); k++) {
        PyObject *cls = PyList_GET_ITEM(hinted.get(), k);
        int in = PySequence_Contains(bases.get(), cls);
        if (in < 0) return nullptr;
        if (!in && PyList_Append(bases.get(), cls) < 0) return nullptr;
      }
    }
  }
  return bases.release();
}

// The shared computation of a class's bases: called with no arguments,
// `self` the tuple (engine, loc, class name, resolver); a tuple, or null.
PyObject *ComputeSharedBaseClasses(PyObject *self, PyObject *) {
  PyObject *resolver = PyTuple_GET_ITEM(self, 3);
  Ref ctx(FieldOf(resolver, ResolverField::kCtx, "fCtx"));
  if (!ctx) return nullptr;
  Ref bases(ComputeBaseClasses(PyTuple_GET_ITEM(self, 0), PyTuple_GET_ITEM(self, 1), PyTuple_GET_ITEM(self, 2),
                               ctx.get(), resolver));
  if (!bases) return nullptr;
  return PyList_AsTuple(bases.get());
}

PyMethodDef kComputeBaseClassesDef = {"_ComputeBaseClasses", ComputeSharedBaseClasses, METH_NOARGS,
                                      "The base classes of a class, computed."};

}  // namespace

PyObject *BaseClasses(PyObject *engine, PyObject *loc, PyObject *cls_name, PyObject *ctx, PyObject *resolver) {
  if (Bind() < 0) return nullptr;
  Ref res(ResolverOrNew(resolver, engine, ctx));
  if (!res) return nullptr;
  Ref key(RecentKey(loc, cls_name, nullptr, nullptr));
  if (!key) return nullptr;
  {
    Ref table(ResolverTable(res.get(), ResolverField::kBases, "fBases"));
    if (!table) return nullptr;
    PyObject *known = PyDict_GetItemWithError(table.get(), key.get());
    if (known && known != Py_None) return Py_NewRef(known);
    if (PyErr_Occurred()) return nullptr;
  }
  // The bases of a class are the same in every resolution while the scopes
  // they were read from stay as they are: worked out once for all of them
  // (as the attribute orders are) when the resolution is in the context
  // asked for.
  Ref bases;
  Ref rctx(FieldOf(res.get(), ResolverField::kCtx, "fCtx"));
  if (!rctx) return nullptr;
  bool handled = false;
  if (rctx.get() == ctx) {
    Ref shared_key(PyTuple_Pack(3, S("bases"), loc, cls_name));
    Ref args(PyTuple_Pack(4, engine, loc, cls_name, res.get()));
    if (!shared_key || !args) return nullptr;
    Ref shared(ResolverShared(res.get(), shared_key.get(), ComputeSharedBaseClasses, args.get(), &handled));
    if (handled) {
      if (!shared) return nullptr;
      // A list of its own for this resolution: the shared value stays as it is.
      bases = Ref(PySequence_List(shared.get()));
      if (!bases) return nullptr;
    }
  }
  if (!handled) {
    bases = Ref(ComputeBaseClasses(engine, loc, cls_name, ctx, res.get()));
    if (!bases) return nullptr;
  }
  Ref table(ResolverTable(res.get(), ResolverField::kBases, "fBases"));
  if (!table || PyDict_SetItem(table.get(), key.get(), bases.get()) < 0) return nullptr;
  return bases.release();
}

namespace {

// The builtins module's location when it defines the class object, or None.
PyObject *ObjectLoc(PyObject *engine, PyObject *ctx) {
  Ref bloc(BuiltinLoc(engine));
  if (!bloc || bloc.IsNone()) return bloc.release();
  int has = HasClassRecord(engine, bloc.get(), gObjectClass, ctx);
  if (has < 0) return nullptr;
  return has ? bloc.release() : NewNone();
}

// Whether a record has attributes of its instances: 1 / 0, or -1.
int HasInstAttrs(PyObject *rec) {
  if (IsRecord(rec)) return Truth(AsRecord(rec)->inst_type_equivs);
  Ref d(PyObject_GetAttrString(rec, "inst_type_equivs"));
  if (!d) return -1;
  return Truth(d.get());
}

// Appends (rec, flag) to `scopes`: 0, or -1.
int AddScope(PyObject *scopes, PyObject *rec, bool inst) {
  return tvb::AppendNew(scopes, Pair(rec, inst ? Py_True : Py_False));
}

// The plain class name of a class name whose last part carries subscripts
// (`list|0|[int|0|]` gives `list|0|`), or None for any other name.
PyObject *PlainClassOfSpecialised(PyObject *full) {
  Ref split(gNf.SplitScopeNameFromSuffixes(full, 0));
  if (!split) return nullptr;
  Ref subscripts(Item(split.get(), 2));
  if (!subscripts) return nullptr;
  int t = Truth(subscripts.get());
  if (t <= 0) return t < 0 ? nullptr : NewNone();
  return WithoutSubscripts(full, subscripts.get());
}

// A specialised class has no records of its own: it reads those of its plain
// class, copied under the specialised scope name (`scope`, the class or its
// instance scope) so that its names read as its own rather than a base's.
PyObject *AsSpecialisedRecord(PyObject *rec, PyObject *scope, PyObject *spec_cls) {
  if (!IsRecord(rec)) return Py_NewRef(rec);
  auto *plain = AsRecord(rec);
  if (!plain->key || reinterpret_cast<PyObject *>(plain->key) == Py_None) return Py_NewRef(rec);
  auto *key = gBf.BlockFactKey(plain->key->for_loc, scope, Py_None, Py_None, Py_None, 0);
  if (!key) return nullptr;
  Ref hold_key(reinterpret_cast<PyObject *>(key));
  blockfact::CBlockFact_Copy_opt opt{2, 0, 1, 0, Py_None};
  Ref copy(reinterpret_cast<PyObject *>(plain->vtab->Copy(plain, 0, &opt)));
  if (!copy) return nullptr;
  auto *c = AsRecord(copy.get());
  Py_SETREF(c->for_scope, Py_NewRef(key->for_scope));
  Py_SETREF(c->key, reinterpret_cast<blockfact::CBlockFactKey *>(hold_key.release()));
  Py_SETREF(c->specialized_cls_name, Py_NewRef(spec_cls));
  return copy.release();
}

// The records of one class of the attribute order (`full`, with indices):
// its instance scope and class scope, as the order takes them.
int AddClassRecords(PyObject *engine, PyObject *loc, PyObject *full_name, PyObject *ctx, int instance,
                    PyObject *resolver, PyObject *scopes) {
  Ref full = Ref::Borrow(full_name);
  bool own = false;
  if (resolver) {
    Ref rctx(FieldOf(resolver, ResolverField::kCtx, "fCtx"));
    if (!rctx) return -1;
    own = rctx.get() == ctx;
  }
  auto plain_record = [&](PyObject *sloc, PyObject *sscope) -> PyObject * {
    return own ? ResolverRecord(resolver, sloc, sscope) : Record(engine, sloc, sscope, ctx);
  };
  Ref plain_cls;  // set for a specialised class without records of its own
  auto record = [&](PyObject *sloc, PyObject *sscope) -> PyObject * {
    Ref rec(plain_record(sloc, sscope));
    if (!rec || !rec.IsNone()) return rec.release();
    if (!plain_cls) {
      plain_cls = Ref(PlainClassOfSpecialised(full.get()));
      if (!plain_cls) return nullptr;
    }
    if (plain_cls.IsNone()) return rec.release();
    int inst_scope = PyObject_RichCompareBool(sscope, full.get(), Py_NE);
    if (inst_scope < 0) return nullptr;
    Ref plain_scope(inst_scope ? gNf.GetInstanceNameForClass(plain_cls.get(), 0) : Py_NewRef(plain_cls.get()));
    if (!plain_scope) return nullptr;
    rec = Ref(plain_record(sloc, plain_scope.get()));
    if (!rec || rec.IsNone()) return rec.release();
    return AsSpecialisedRecord(rec.get(), sscope, full.get());
  };
  // The body of a TypedDict class declares the keys of its dicts: no
  // attributes of them.
  int keys_only = 0;
  if (instance) {
    keys_only = IsTypedDictClass(engine, loc, full.get(), ctx, resolver, 0);
    if (keys_only < 0) return -1;
  }
  if (instance && !keys_only) {
    Ref inst_name(gNf.GetInstanceNameForClass(full.get(), 0));
    if (!inst_name) return -1;
    Ref rec(record(loc, inst_name.get()));
    if (!rec) return -1;
    if (!rec.IsNone()) {
      int h = HasInstAttrs(rec.get());
      if (h < 0) return -1;
      if (h && AddScope(scopes, rec.get(), true) < 0) return -1;
      if (AddScope(scopes, rec.get(), false) < 0) return -1;
    }
  }
  Ref rec(keys_only ? NewNone() : record(loc, full.get()));
  if (!rec) return -1;
  if (!rec.IsNone()) {
    if (AddScope(scopes, rec.get(), false) < 0) return -1;
    if (instance) {
      int h = HasInstAttrs(rec.get());
      if (h < 0) return -1;
      if (h && AddScope(scopes, rec.get(), true) < 0) return -1;
    }
  }
  return 0;
}

// Classes linearised so far in one computation of an attribute order:
// (loc, class name with indices) -> list of such keys, None while the class
// is being linearised (a class among its own bases is passed over).
constexpr Py_ssize_t kMaxLinearisedClasses = 64;

// Whether `item` is in `seq` after its first entry: 1 / 0, or -1.
int InTail(PyObject *seq, PyObject *item) {
  for (Py_ssize_t i = 1; i < PyList_GET_SIZE(seq); i++) {
    int eq = PyObject_RichCompareBool(PyList_GET_ITEM(seq, i), item, Py_EQ);
    if (eq) return eq;
  }
  return 0;
}

// Whether `item` is in the list `seq`: 1 / 0, or -1.
int InList(PyObject *seq, PyObject *item) { return PySequence_Contains(seq, item); }

// The merge of the linearisations of the bases and the list of the bases
// (the interpreter's C3 order) appended to `out`: 1 merged, 0 when the
// hierarchy has no such order (`out` then holds part of it), -1 error.
int MergeC3(PyObject *seqs, PyObject *out) {
  for (;;) {
    PyObject *candidate = nullptr;
    bool any = false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seqs); i++) {
      PyObject *seq = PyList_GET_ITEM(seqs, i);
      if (PyList_GET_SIZE(seq) == 0) continue;
      any = true;
      PyObject *head = PyList_GET_ITEM(seq, 0);
      bool blocked = false;
      for (Py_ssize_t j = 0; j < PyList_GET_SIZE(seqs) && !blocked; j++) {
        int in = InTail(PyList_GET_ITEM(seqs, j), head);
        if (in < 0) return -1;
        blocked = in;
      }
      if (!blocked) {
        candidate = head;
        break;
      }
    }
    if (!any) return 1;
    if (!candidate) return 0;
    Ref hold = Ref::Borrow(candidate);
    if (PyList_Append(out, candidate) < 0) return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seqs); i++) {
      PyObject *seq = PyList_GET_ITEM(seqs, i);
      if (PyList_GET_SIZE(seq) == 0) continue;
      int eq = PyObject_RichCompareBool(PyList_GET_ITEM(seq, 0), candidate, Py_EQ);
      if (eq < 0) return -1;
      if (eq && PySequence_DelItem(seq, 0) < 0) return -1;
    }
  }
}

// The class `cls_name` at `loc` and its ancestors in the interpreter's
// method resolution order, as (loc, class name with indices) keys: a new
// list, or null. A hierarchy without such an order takes its classes depth
// first, each class once, and so are those of Python 2 (`depth_first`),
// classic classes looking their attributes up that way. The builtins'
// object is left out (it comes last in every order).
PyObject *Linearise(PyObject *engine, PyObject *loc, PyObject *cls_name, PyObject *ctx, PyObject *resolver,
                    PyObject *memo, bool depth_first) {
  int t = Truth(cls_name);
  if (t < 0) return nullptr;
  if (!t) return PyList_New(0);
  Ref full(WithIndices(cls_name));
  if (!full) return nullptr;
  Ref key(Pair(loc, full.get()));
  if (!key) return nullptr;
  PyObject *known = PyDict_GetItemWithError(memo, key.get());
  if (known) return known == Py_None ? PyList_New(0) : PySequence_List(known);
  if (PyErr_Occurred()) return nullptr;
  Ref order(PyList_New(0));
  if (!order || PyList_Append(order.get(), key.get()) < 0) return nullptr;
  if (PyDict_GET_SIZE(memo) >= kMaxLinearisedClasses) return order.release();
  if (PyDict_SetItem(memo, key.get(), Py_None) < 0) return nullptr;
  Ref bases(BaseClasses(engine, loc, full.get(), ctx, resolver));
  if (!bases) return nullptr;
  Ref seq(PySequence_Fast(bases.get(), "the base classes are not a sequence"));
  if (!seq) return nullptr;
  Ref seqs(PyList_New(0));
  Ref direct(PyList_New(0));
  if (!seqs || !direct) return nullptr;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); i++) {
    PyObject *base = PySequence_Fast_GET_ITEM(seq.get(), i);
    Ref hold = Ref::Borrow(base);
    Ref base_name(DefinedScopeNameOf(base));
    Ref base_loc(LocOf(base));
    if (!base_name || !base_loc) return nullptr;
    int is_object = PyObject_RichCompareBool(base_name.get(), gObjectClass, Py_EQ);
    if (is_object < 0) return nullptr;
    if (is_object) {
      Ref bloc(BuiltinLoc(engine));
      if (!bloc) return nullptr;
      int same = PyObject_RichCompareBool(base_loc.get(), bloc.get(), Py_EQ);
      if (same < 0) return nullptr;
      if (same) continue;  // object comes last
    }
    Ref sub(Linearise(engine, base_loc.get(), base_name.get(), ctx, resolver, memo, depth_first));
    if (!sub) return nullptr;
    if (PyList_GET_SIZE(sub.get()) == 0) continue;  // a class among its own bases
    int dup = InList(direct.get(), PyList_GET_ITEM(sub.get(), 0));
    if (dup < 0) return nullptr;
    if (dup) continue;
    if (PyList_Append(direct.get(), PyList_GET_ITEM(sub.get(), 0)) < 0) return nullptr;
    if (PyList_Append(seqs.get(), sub.get()) < 0) return nullptr;
  }
  Ref firsts(PySequence_List(seqs.get()));  // the bases' own orders, kept for the fallback
  if (!firsts) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seqs.get()); i++) {
    Ref copy(PySequence_List(PyList_GET_ITEM(seqs.get(), i)));
    if (!copy || PyList_SetItem(seqs.get(), i, copy.release()) < 0) return nullptr;
  }
  Ref direct_copy(PySequence_List(direct.get()));
  if (!direct_copy || PyList_Append(seqs.get(), direct_copy.get()) < 0) return nullptr;
  int merged = depth_first ? 0 : MergeC3(seqs.get(), order.get());
  if (merged < 0) return nullptr;
  if (!merged) {
    // Depth first, each class once.
    if (PyList_SetSlice(order.get(), 1, PyList_GET_SIZE(order.get()), nullptr) < 0) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(firsts.get()); i++) {
      PyObject *sub = PyList_GET_ITEM(firsts.get(), i);
      for (Py_ssize_t j = 0; j < PyList_GET_SIZE(sub); j++) {
        int in = InList(order.get(), PyList_GET_ITEM(sub, j));
        if (in < 0) return nullptr;
        if (!in && PyList_Append(order.get(), PyList_GET_ITEM(sub, j)) < 0) return nullptr;
      }
    }
  }
  if (PyDict_SetItem(memo, key.get(), order.get()) < 0) return nullptr;
  return order.release();
}

// The class part of the attribute order: the records of the class and its
// bases in the interpreter's method resolution order, each class once
// (`seen`).
int CollectClassScopes(PyObject *engine, PyObject *loc, PyObject *cls_name, PyObject *ctx, int instance,
                       PyObject *seen, PyObject *resolver, PyObject *scopes) {
  Ref memo(PyDict_New());
  if (!memo) return -1;
  int py2 = AnalysesPython2(engine);
  if (py2 < 0) return -1;
  Ref order(Linearise(engine, loc, cls_name, ctx, resolver, memo.get(), py2));
  if (!order) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(order.get()); i++) {
    PyObject *key = PyList_GET_ITEM(order.get(), i);
    int in = PySet_Contains(seen, key);
    if (in < 0) return -1;
    if (in || PySet_GET_SIZE(seen) > kMaxLinearisedClasses) continue;
    if (PySet_Add(seen, key) < 0) return -1;
    if (AddClassRecords(engine, PyTuple_GET_ITEM(key, 0), PyTuple_GET_ITEM(key, 1), ctx, instance, resolver,
                        scopes) < 0)
      return -1;
  }
  return 0;
}

}  // namespace

namespace {

// The shared computation of a class's attribute order: called with no
// arguments, `self` the tuple (engine, loc, class name, instance flag,
// resolver).
PyObject *ComputeClassScopes(PyObject *self, PyObject *) {
  PyObject *engine = PyTuple_GET_ITEM(self, 0);
  PyObject *loc = PyTuple_GET_ITEM(self, 1);
  PyObject *cls_name = PyTuple_GET_ITEM(self, 2);
  int inst = Truth(PyTuple_GET_ITEM(self, 3));
  if (inst < 0) return nullptr;
  PyObject *resolver = PyTuple_GET_ITEM(self, 4);
  Ref seen(PySet_New(nullptr));
  Ref found(PyList_New(0));
  if (!seen || !found) return nullptr;
  Ref ctx(FieldOf(resolver, ResolverField::kCtx, "fCtx"));
  if (!ctx) return nullptr;
  if (CollectClassScopes(engine, loc, cls_name, ctx.get(), inst, seen.get(), resolver, found.get()) < 0)
    return nullptr;
  Ref bloc(ObjectLoc(engine, ctx.get()));
  if (!bloc) return nullptr;
  if (PyList_GET_SIZE(found.get()) && !bloc.IsNone() &&
      CollectClassScopes(engine, bloc.get(), gObjectClass, ctx.get(), inst, seen.get(), resolver, found.get()) < 0)
    return nullptr;
  return PyList_AsTuple(found.get());
}

PyMethodDef kComputeClassScopesDef = {"_ComputeClassScopes", ComputeClassScopes, METH_NOARGS,
                                      "The attribute order of a class, computed."};

}  // namespace

int TypedDictClass(PyObject *engine, PyObject *loc, PyObject *cls_name, PyObject *ctx, PyObject *resolver) {
  return IsTypedDictClass(engine, loc, cls_name, ctx, resolver, 0);
}

PyObject *ClassScopes(PyObject *engine, PyObject *loc, PyObject *cls_name, PyObject *ctx, PyObject *instance,
                      PyObject *resolver) {
  if (Bind() < 0) return nullptr;
  int t = Truth(cls_name);
  if (t < 0) return nullptr;
  if (!t) return PyList_New(0);
  Ref full(WithIndices(cls_name));
  if (!full) return nullptr;
  Ref res(ResolverOrNew(resolver, engine, ctx));
  if (!res) return nullptr;
  Ref key(RecentKey(loc, full.get(), instance, nullptr));
  if (!key) return nullptr;
  {
    Ref table(ResolverTable(res.get(), ResolverField::kClassScopes, "fClassScopes"));
    if (!table) return nullptr;
    PyObject *known = PyDict_GetItemWithError(table.get(), key.get());
    if (known && known != Py_None) return Py_NewRef(known);
    if (PyErr_Occurred()) return nullptr;
  }
  Ref shared_key(PyTuple_Pack(4, S("scopes"), loc, full.get(), instance));
  Ref args(PyTuple_Pack(5, engine, loc, full.get(), instance, res.get()));
  if (!shared_key || !args) return nullptr;
  bool handled = false;
  Ref scopes(ResolverShared(res.get(), shared_key.get(), ComputeClassScopes, args.get(), &handled));
  if (!handled) {
    Ref compute(PyCFunction_New(&kComputeClassScopesDef, args.get()));
    if (!compute) return nullptr;
    scopes = Ref(CallMethod(res.get(), "Shared", {shared_key.get(), compute.get()}));
  }
  if (!scopes) return nullptr;
  Ref table(ResolverTable(res.get(), ResolverField::kClassScopes, "fClassScopes"));
  if (!table || PyDict_SetItem(table.get(), key.get(), scopes.get()) < 0) return nullptr;
  return scopes.release();
}

// ===========================================================================
// Imports

namespace {

// The path name of a local file's location, else None.
PyObject *LocalPath(PyObject *loc) {
  PyObject *raw = nullptr;
  if (_PyObject_LookupAttr(loc, S("fUrl"), &raw) < 0) return nullptr;
  Ref url(raw);
  if (!url) return NewNone();
  int t = Truth(url.get());
  if (t < 0) return nullptr;
  if (!t) return NewNone();
  if (!PyUnicode_Check(url.get())) {
    tvb::RaiseExpected("str", url.get());
    return nullptr;
  }
  Ref file(PyUnicode_FromString("file:"));
  Ref slashes(PyUnicode_FromString("//"));
  if (!file || !slashes) return nullptr;
  Py_ssize_t n = PyUnicode_GET_LENGTH(url.get());
  Py_ssize_t m = PyUnicode_Tailmatch(url.get(), file.get(), 0, n, -1);
  if (m < 0) return nullptr;
  if (!m) return NewNone();
  Py_ssize_t start = 5;
  m = PyUnicode_Tailmatch(url.get(), slashes.get(), start, n, -1);
  if (m < 0) return nullptr;
  if (m) start += 2;
  if (start >= n) return NewNone();
  return PyUnicode_Substring(url.get(), start, n);
}

// os.path.dirname of a str path.
PyObject *DirName(PyObject *path) {
  Py_ssize_t n = PyUnicode_GET_LENGTH(path);
  Py_ssize_t i = PyUnicode_FindChar(path, '/', 0, n, -1);
  if (i == -2) return nullptr;
  Py_ssize_t end = i + 1;
  // Trailing separators go, unless the head is separators only.
  Py_ssize_t k = end;
  while (k > 0 && PyUnicode_READ_CHAR(path, k - 1) == '/') k--;
  if (k > 0) end = k;
  return PyUnicode_Substring(path, 0, end);
}

// os.path.join(path, part) of two strs, as posixpath joins them. New
// reference, or null.
PyObject *JoinPart(PyObject *path, PyObject *part) {
  Py_ssize_t n = PyUnicode_GET_LENGTH(path);
  if (PyUnicode_GET_LENGTH(part) && PyUnicode_READ_CHAR(part, 0) == '/') return Py_NewRef(part);
  if (!n || PyUnicode_READ_CHAR(path, n - 1) == '/') return PyUnicode_Concat(path, part);
  return PyUnicode_FromFormat("%U/%U", path, part);
}

// os.path.isfile(path) of a str: whether it names a regular file (a path
// that cannot be encoded, holds a NUL or cannot be looked at is none).
bool IsFile(PyObject *path) {
  Ref raw(PyUnicode_EncodeFSDefault(path));
  if (!raw) {
    PyErr_Clear();
    return false;
  }
  const char *c = PyBytes_AS_STRING(raw.get());
  if (static_cast<Py_ssize_t>(std::strlen(c)) != PyBytes_GET_SIZE(raw.get())) return false;
  struct stat st;
  int rc;
  Py_BEGIN_ALLOW_THREADS
  rc = stat(c, &st);
  Py_END_ALLOW_THREADS
  return rc == 0 && S_ISREG(st.st_mode);
}

// The engine module's _ModuleFileIn(dir_path, parts): the location of the
// first of parts.py, parts.pyi, parts/__init__.py and parts/__init__.pyi
// below the directory that is a file, or None. Looked at here for a str
// directory and a list of str parts (no Python call for files that are not
// there); the engine module's function for anything else.
PyObject *ModuleFileIn(PyObject *dir_path, PyObject *parts) {
  static PyObject *mod = nullptr;
  if (!mod && !(mod = PyImport_ImportModule(kEngineModule))) return nullptr;
  bool plain = PyUnicode_CheckExact(dir_path) && PyList_CheckExact(parts);
  for (Py_ssize_t i = 0; plain && i < PyList_GET_SIZE(parts); i++)
    plain = PyUnicode_CheckExact(PyList_GET_ITEM(parts, i));
  if (!plain) {
    Ref fn(PyObject_GetAttrString(mod, "_ModuleFileIn"));
    if (!fn) return nullptr;
    PyObject *args[2] = {dir_path, parts};
    return PyObject_Vectorcall(fn.get(), args, 2, nullptr);
  }
  Ref base = Ref::Borrow(dir_path);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parts); i++) {
    base = Ref(JoinPart(base.get(), PyList_GET_ITEM(parts, i)));
    if (!base) return nullptr;
  }
  for (const char *tail : {".py", ".pyi", "__init__.py", "__init__.pyi"}) {
    Ref candidate;
    if (tail[0] == '.') {
      candidate = Ref(PyUnicode_FromFormat("%U%s", base.get(), tail));
    } else {
      Ref leaf(PyUnicode_FromString(tail));
      if (leaf) candidate = Ref(JoinPart(base.get(), leaf.get()));
    }
    if (!candidate) return nullptr;
    if (!IsFile(candidate.get())) continue;
    Ref location(PyObject_GetAttrString(mod, "location"));
    if (!location) return nullptr;
    Ref make(PyObject_GetAttrString(location.get(), "CreateFromName"));
    if (!make) return nullptr;
    return PyObject_CallOneArg(make.get(), candidate.get());
  }
  return NewNone();
}

PyObject *SplitDots(PyObject *text) {
  Ref dot(PyUnicode_FromString("."));
  if (!dot) return nullptr;
  return PyUnicode_Split(text, dot.get(), -1);
}

// What the host's analysis factory answers for absolute module names, kept
// across resolutions: the factory's class (exactly; a subclass may answer
// otherwise) keeps its own answers until it emits "import-resolution-changed",
// which empties this table too. Module name -> the primary location found,
// or False when the factory found no file. The answers are of one factory,
// the last one asked (held by a weak reference).
PyObject *gFactoryLocs = nullptr;
PyObject *gFactoryClass = nullptr;  // the host's factory class, once watched
PyObject *gFactoryRef = nullptr;    // a weak reference to the factory the table answers for
bool gFactoryWatchFailed = false;
// Counts the times the table was emptied, so that an answer whose computation
// saw the table emptied (or handed to another factory) is not kept.
unsigned long gFactoryLocsGen = 0;

PyObject *ForgetFactoryLocs(PyObject *, PyObject *) {
  gFactoryLocsGen++;
  if (gFactoryLocs) PyDict_Clear(gFactoryLocs);
  if (gNamespaceInits) PyDict_Clear(gNamespaceInits);
  Py_RETURN_NONE;
}

// The location that stands for the namespace package `name` (a relative
// name is resolved from the directory location `dir`, else None), as the
// factory's GetNamespacePackage names it: the `__init__.py` of the
// package's first directory, noted in gNamespaceInits. None when the name
// is no namespace package, or the factory has no such question.
PyObject *NamespacePackageLoc(PyObject *factory, PyObject *name, PyObject *dir) {
  PyObject *raw = nullptr;
  if (_PyObject_LookupAttr(factory, S("GetNamespacePackage"), &raw) < 0) return nullptr;
  if (!raw) return NewNone();
  Ref fn(raw);
  PyObject *args[2] = {name, dir};
  Ref found(PyObject_Vectorcall(fn.get(), args, 2, nullptr));
  if (!found) return nullptr;
  if (!PyTuple_Check(found.get()) || PyTuple_GET_SIZE(found.get()) != 2) return NewNone();
  PyObject *abs_name = PyTuple_GET_ITEM(found.get(), 0);
  PyObject *dirs = PyTuple_GET_ITEM(found.get(), 1);
  if (!PyUnicode_Check(abs_name) || !PyList_Check(dirs) || PyList_GET_SIZE(dirs) == 0 ||
      !PyUnicode_Check(PyList_GET_ITEM(dirs, 0)))
    return NewNone();
  Ref leaf(PyUnicode_FromString("__init__.py"));
  Ref path(leaf ? JoinPart(PyList_GET_ITEM(dirs, 0), leaf.get()) : nullptr);
  if (!path) return nullptr;
  Ref mod(PyImport_ImportModule(kEngineModule));
  Ref location(mod ? PyObject_GetAttrString(mod.get(), "location") : nullptr);
  Ref make(location ? PyObject_GetAttrString(location.get(), "CreateFromName") : nullptr);
  Ref loc(make ? PyObject_CallOneArg(make.get(), path.get()) : nullptr);
  if (!loc) return nullptr;
  if (!gNamespaceInits && !(gNamespaceInits = PyDict_New())) return nullptr;
  if (PyDict_SetItem(gNamespaceInits, loc.get(), abs_name) < 0) return nullptr;
  return loc.release();
}

PyMethodDef kForgetFactoryLocsDef = {"_ForgetModuleLocs", ForgetFactoryLocs, METH_VARARGS,
                                     "Empties the kept module locations (the factory's answers changed)."};

// The table of kept answers for `factory` (borrowed), None when its answers
// are not kept, or null with an exception.
PyObject *FactoryLocsFor(PyObject *factory) {
  if (!gFactoryClass) {
    if (gFactoryWatchFailed) return Py_None;
    // The class is watched once its module is loaded (its instances come later).
    Ref mod(PyImport_GetModule(S("vornbase.analysis")));
    if (!mod) return PyErr_Occurred() ? nullptr : Py_None;
    PyObject *raw = nullptr;
    if (_PyObject_LookupAttr(mod.get(), S("CAnalysisFactory"), &raw) < 0) return nullptr;
    Ref cls(raw);
    if (!cls || !PyType_Check(cls.get())) return Py_None;
    Ref cb(PyCFunction_New(&kForgetFactoryLocsDef, nullptr));
    if (!cb) return nullptr;
    Ref id(CallMethod(cls.get(), "class_connect", {S("import-resolution-changed"), cb.get()}));
    Ref table(id ? PyDict_New() : nullptr);
    if (!table) {
      if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
      PyErr_Clear();
      gFactoryWatchFailed = true;  // answers are not kept
      return Py_None;
    }
    gFactoryLocs = table.release();
    gFactoryClass = cls.release();
  }
  if (reinterpret_cast<PyObject *>(Py_TYPE(factory)) != gFactoryClass) return Py_None;
  // Not when the instance has an operation of its own in place of the class's.
  PyObject **dict = _PyObject_GetDictPtr(factory);
  if (dict && *dict && PyDict_Check(*dict)) {
    for (const char *op : {"GetAllLocsForName", "GetPrimaryLocation"}) {
      PyObject *own = PyDict_GetItemWithError(*dict, S(op));
      if (own) return Py_None;
      if (PyErr_Occurred()) return nullptr;
    }
  }
  if (gFactoryRef && PyWeakref_GET_OBJECT(gFactoryRef) == factory) return gFactoryLocs;
  gFactoryLocsGen++;
  PyDict_Clear(gFactoryLocs);
  Py_CLEAR(gFactoryRef);
  gFactoryRef = PyWeakref_NewRef(factory, nullptr);
  if (!gFactoryRef) {
    PyErr_Clear();
    return Py_None;
  }
  return gFactoryLocs;
}

// A relative name imported by the file `loc`, through the host's own analysis
// factory (its class exactly, as for the kept answers): it resolves the name
// from the importing file's package as the interpreter does (a package before
// a module of the same name, nothing beyond the top-level package) and names
// the module's primary location, as for absolute names. *handled is set when
// the factory gave the answer (None included); otherwise the caller looks the
// name up in the file system.
PyObject *RelativeByFactory(PyObject *engine, PyObject *name, PyObject *loc, bool *handled) {
  *handled = false;
  Ref mgr(EngineAttr(engine, "fAnalysisMgr", &CDeduceCore::fAnalysisMgr));
  if (!mgr) return nullptr;
  if (mgr.IsNone() || !PyUnicode_CheckExact(name)) return NewNone();
  PyObject *raw = nullptr;
  if (_PyObject_LookupAttr(mgr.get(), S("fAnalysisFactory"), &raw) < 0) return nullptr;
  Ref factory(raw);
  if (!factory || factory.IsNone()) return NewNone();
  PyObject *kept_locs = FactoryLocsFor(factory.get());
  if (!kept_locs) return nullptr;
  if (kept_locs == Py_None) return NewNone();
  Ref dir(CallMethod(loc, "GetParentDir", {}));
  if (!dir) return nullptr;
  *handled = true;
  Ref locs(CallMethod(factory.get(), "GetAllLocsForName", {name, dir.get(), Py_False}));
  Ref it(locs ? PyObject_GetIter(locs.get()) : nullptr);
  if (!it) return nullptr;
  while (PyObject *raw_loc = PyIter_Next(it.get())) {
    Ref found(raw_loc);
    if (found.IsNone()) continue;
    Ref primary(CallMethod(factory.get(), "GetPrimaryLocation", {found.get()}));
    if (!primary) return nullptr;
    return primary.IsNone() ? found.release() : primary.release();
  }
  if (PyErr_Occurred()) return nullptr;
  return NamespacePackageLoc(factory.get(), name, dir.get());
}

// Whether the host factory `factory` (whose answers are kept) analyses a 2.x
// interpreter: 1 / 0, or -1 with an exception. Kept with its answers.
int gPy2Factory = -1;
unsigned long gPy2FactoryGen = 0;

int IsPy2Factory(PyObject *factory) {
  if (gPy2Factory >= 0 && gPy2FactoryGen == gFactoryLocsGen) return gPy2Factory;
  PyObject *raw = nullptr;
  if (_PyObject_LookupAttr(factory, S("fPyConfig"), &raw) < 0) return -1;
  Ref config(raw);
  int py2 = 0;
  if (config && !config.IsNone()) {
    if (_PyObject_LookupAttr(config.get(), S("version_triple"), &raw) < 0) return -1;
    Ref version(raw);
    if (version && PyTuple_Check(version.get()) && PyTuple_GET_SIZE(version.get()) >= 1 &&
        PyLong_CheckExact(PyTuple_GET_ITEM(version.get(), 0))) {
      int overflow = 0;
      py2 = PyLong_AsLongAndOverflow(PyTuple_GET_ITEM(version.get(), 0), &overflow) == 2 && !overflow;
    }
  }
  gPy2Factory = py2;
  gPy2FactoryGen = gFactoryLocsGen;
  return py2;
}

// 2.x code of a package reads `import x` (and `from x import y`) as the
// package's own module x where it has one, before a top-level x, unless the
// importing file imports absolute_import from __future__ (its module record
// tells). The module so found, else None (the name is then absolute). Not
// for stub files.
PyObject *ImplicitRelativeLoc(PyObject *engine, PyObject *name, PyObject *loc, PyObject *ctx) {
  if (Bind() < 0) return nullptr;
  Ref rec(Record(engine, loc, gEmpty, ctx));
  if (!rec) return nullptr;
  if (!rec.IsNone()) {
    Ref info(InfoBytesOf(rec.get(), S("absolute_import"), 0));
    if (!info) return nullptr;
    if (PyBytes_Check(info.get())) {
      static const char kFlag[] = ":f__future__ absolute_import";
      std::string_view text(PyBytes_AS_STRING(info.get()), static_cast<size_t>(PyBytes_GET_SIZE(info.get())));
      if (text.find(kFlag) != std::string_view::npos) return NewNone();
    }
  }
  Ref rel(PyUnicode_FromFormat(".%U", name));
  if (!rel) return nullptr;
  bool handled = false;
  return RelativeByFactory(engine, rel.get(), loc, &handled);
}

// The directory whose modules a stub file that the factory made from another
// (the builtins of a 2.x interpreter, made from typeshed's and kept
// elsewhere) imports beside itself, as the stub it was made from does: its
// `fMadeStubDirs` {path: directory}. None for any other file.
PyObject *StubHomeOf(PyObject *factory, PyObject *path) {
  if (!factory || factory == Py_None) return NewNone();
  PyObject *raw = nullptr;
  if (_PyObject_LookupAttr(factory, S("fMadeStubDirs"), &raw) < 0) return nullptr;
  Ref made(raw);
  if (!made || !PyDict_Check(made.get()) || PyDict_GET_SIZE(made.get()) == 0) return NewNone();
  PyObject *dir = PyDict_GetItemWithError(made.get(), path);
  if (dir && PyUnicode_Check(dir)) return Py_NewRef(dir);
  if (PyErr_Occurred()) return nullptr;
  return NewNone();
}

}  // namespace

int AnalysesPython2x(PyObject *engine) { return AnalysesPython2(engine); }

int ImportsFutureFeature(PyObject *engine, PyObject *loc, const char *feature, PyObject *ctx) {
  if (Bind() < 0) return -1;
  if (!loc || loc == Py_None) return 0;
  Ref rec(Record(engine, loc, gEmpty, ctx));
  if (!rec) return -1;
  if (rec.IsNone()) return 0;
  Ref name(PyUnicode_FromString(feature));
  if (!name) return -1;
  Ref info(InfoBytesOf(rec.get(), name.get(), 0));
  if (!info) return -1;
  if (!PyBytes_Check(info.get())) return 0;
  std::string flag = std::string(":f__future__ ") + feature;
  std::string_view text(PyBytes_AS_STRING(info.get()), static_cast<size_t>(PyBytes_GET_SIZE(info.get())));
  size_t at = text.find(flag);
  // The whole name: not the start of a longer one.
  while (at != std::string_view::npos) {
    size_t end = at + flag.size();
    if (end == text.size() || !(std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_')) return 1;
    at = text.find(flag, at + 1);
  }
  return 0;
}

PyObject *GetLocForName(PyObject *engine, PyObject *module_name, PyObject *loc, PyObject *ctx) {
  (void)ctx;
  int t = Truth(module_name);
  if (t < 0) return nullptr;
  if (!t) return NewNone();
  Ref name;
  if (PyBytes_Check(module_name)) {
    name = Ref(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(module_name), PyBytes_GET_SIZE(module_name), nullptr));
    if (!name) return nullptr;
  } else if (PyUnicode_Check(module_name)) {
    name = Ref::Borrow(module_name);
  } else {
    tvb::RaiseExpected("str", module_name);
    return nullptr;
  }
  Ref path(loc == Py_None ? NewNone() : LocalPath(loc));
  if (!path) return nullptr;
  Py_ssize_t n = PyUnicode_GET_LENGTH(name.get());
  if (PyUnicode_READ_CHAR(name.get(), 0) == '.') {
    if (path.IsNone()) return NewNone();
    bool handled = false;
    Ref by_factory(RelativeByFactory(engine, name.get(), loc, &handled));
    if (!by_factory || handled) return by_factory.release();
    Py_ssize_t dots = 0;
    while (dots < n && PyUnicode_READ_CHAR(name.get(), dots) == '.') dots++;
    Ref rest(PyUnicode_Substring(name.get(), dots, n));
    Ref dir(DirName(path.get()));
    if (!rest || !dir) return nullptr;
    for (Py_ssize_t i = 0; i < dots - 1; i++) {
      dir = Ref(DirName(dir.get()));
      if (!dir) return nullptr;
    }
    Ref parts;
    if (PyUnicode_GET_LENGTH(rest.get()) == 0) {
      parts = Ref(Py_BuildValue("[s]", "__init__"));
    } else {
      parts = Ref(SplitDots(rest.get()));
    }
    if (!parts) return nullptr;
    return ModuleFileIn(dir.get(), parts.get());
  }
  Ref mgr(EngineAttr(engine, "fAnalysisMgr", &CDeduceCore::fAnalysisMgr));
  if (!mgr) return nullptr;
  Ref factory;
  if (!mgr.IsNone()) {
    PyObject *raw = nullptr;
    if (_PyObject_LookupAttr(mgr.get(), S("fAnalysisFactory"), &raw) < 0) return nullptr;
    factory = Ref(raw);
  }
  PyObject *kept_locs = Py_None;
  Ref maker;  // the factory, when it is asked no more
  if (factory && !factory.IsNone() && PyUnicode_CheckExact(name.get())) {
    kept_locs = FactoryLocsFor(factory.get());
    if (!kept_locs) return nullptr;
    // (Stub files are written in 3.x whatever the interpreter.)
    int stub = path.IsNone() ? 1 : PyUnicode_Tailmatch(path.get(), S(".pyi"), 0, PY_SSIZE_T_MAX, 1);
    if (stub < 0) return nullptr;
    if (kept_locs != Py_None && !stub) {
      int py2 = IsPy2Factory(factory.get());
      if (py2 < 0) return nullptr;
      if (py2) {
        Ref implicit(ImplicitRelativeLoc(engine, name.get(), loc, ctx));
        if (!implicit) return nullptr;
        if (!implicit.IsNone()) return implicit.release();
      }
    }
    if (kept_locs != Py_None) {
      PyObject *kept = PyDict_GetItemWithError(kept_locs, name.get());
      if (kept == Py_False) {
        maker = std::move(factory);  // the factory found no file
      } else if (kept) {
        return Py_NewRef(kept);
      } else if (PyErr_Occurred()) {
        return nullptr;
      }
    }
  }
  if (factory && !factory.IsNone()) {
    Ref hold_locs = Ref::Borrow(kept_locs);
    unsigned long gen = gFactoryLocsGen;
    Ref locs(CallMethod(factory.get(), "GetAllLocsForName", {name.get(), Py_None, Py_False}));
    if (!locs) return nullptr;
    int lt = Truth(locs.get());
    if (lt < 0) return nullptr;
    if (lt) {
      Ref it(PyObject_GetIter(locs.get()));
      if (!it) return nullptr;
      while (PyObject *raw = PyIter_Next(it.get())) {
        Ref found(raw);
        if (found.IsNone()) continue;
        Ref primary;
        PyObject *getter = nullptr;
        if (_PyObject_LookupAttr(factory.get(), S("GetPrimaryLocation"), &getter) < 0) return nullptr;
        if (getter) {
          Ref g(getter);
          primary = Ref(PyObject_CallOneArg(g.get(), found.get()));
          if (!primary) return nullptr;
        }
        Ref answer(primary && !primary.IsNone() ? primary.release() : found.release());
        if (kept_locs != Py_None && gen == gFactoryLocsGen && PyDict_SetItem(kept_locs, name.get(), answer.get()) < 0)
          return nullptr;
        return answer.release();
      }
      if (PyErr_Occurred()) return nullptr;
    }
    if (kept_locs != Py_None) {
      // No file: a namespace package has none.
      Ref ns(NamespacePackageLoc(factory.get(), name.get(), Py_None));
      if (!ns) return nullptr;
      if (!ns.IsNone()) {
        if (gen == gFactoryLocsGen && PyDict_SetItem(kept_locs, name.get(), ns.get()) < 0) return nullptr;
        return ns.release();
      }
    }
    if (kept_locs != Py_None && gen == gFactoryLocsGen && PyDict_SetItem(kept_locs, name.get(), Py_False) < 0)
      return nullptr;
  }
  if (!path.IsNone()) {
    Ref dir(StubHomeOf(factory ? factory.get() : maker.get(), path.get()));
    if (!dir) return nullptr;
    if (dir.IsNone()) dir = Ref(DirName(path.get()));
    Ref parts(SplitDots(name.get()));
    if (!dir || !parts) return nullptr;
    return ModuleFileIn(dir.get(), parts.get());
  }
  return NewNone();
}

namespace {

// [(loc, scope name)] in which a name is looked up from a scope: the scope
// itself, the enclosing function scopes, the module, the builtins.
PyObject *ResolutionOrder(PyObject *engine, PyObject *loc, PyObject *scope_name, PyObject *ctx,
                          int include_builtins, PyObject *resolver) {
  if (Bind() < 0) return nullptr;
  Ref out(PyList_New(0));
  if (!out) return nullptr;
  if (tvb::AppendNew(out.get(), Pair(loc, scope_name)) < 0) return nullptr;
  Ref scope = Ref::Borrow(scope_name);
  for (;;) {
    int t = Truth(scope.get());
    if (t < 0) return nullptr;
    if (!t) break;
    scope = Ref(gNf.ParentScopeName(scope.get(), 0));
    if (!scope) return nullptr;
    t = Truth(scope.get());
    if (t < 0) return nullptr;
    if (!t) break;
    Ref rec(resolver ? ResolverRecord(resolver, loc, scope.get()) : Record(engine, loc, scope.get(), ctx));
    if (!rec) return nullptr;
    if (!rec.IsNone()) {
      int c = IsClassRecord(rec.get());
      if (c < 0) return nullptr;
      if (c) continue;
    }
    if (tvb::AppendNew(out.get(), Pair(loc, scope.get())) < 0) return nullptr;
  }
  int t = Truth(scope_name);
  if (t < 0) return nullptr;
  if (t && tvb::AppendNew(out.get(), Pair(loc, gEmpty)) < 0) return nullptr;
  if (include_builtins) {
    Ref bloc(BuiltinLoc(engine));
    if (!bloc) return nullptr;
    if (!bloc.IsNone()) {
      int ne = PyObject_RichCompareBool(bloc.get(), loc, Py_NE);
      if (ne < 0) return nullptr;
      if (ne && tvb::AppendNew(out.get(), Pair(bloc.get(), gEmpty)) < 0) return nullptr;
    }
  }
  return out.release();
}

// A resolver argument: null for none or None.
int ResolverArg(PyObject *o, PyObject **out) {
  *out = o && o != Py_None ? o : nullptr;
  return 0;
}

inline PyObject *Opt(PyObject *o) { return o ? o : Py_None; }

PyObject *Py_ParsedInfo(PyObject *, PyObject *ibytes) { return ParsedInfo(ibytes); }

PyObject *Py_InfoDefines(PyObject *, PyObject *ibytes) {
  int d = InfoDefines(ibytes);
  if (d < 0) return nullptr;
  return PyBool_FromLong(d);
}

PyObject *Py_SplitInfo(PyObject *, PyObject *ibytes) {
  Ref parsed(ParsedInfo(ibytes));
  if (!parsed) return nullptr;
  PyObject *parts = PyTuple_GET_ITEM(parsed.get(), 0);
  Py_ssize_t n = PyTuple_GET_SIZE(parts);
  PyObject *out = PyList_New(n);
  if (!out) return nullptr;
  for (Py_ssize_t i = 0; i < n; i++)
    PyList_SET_ITEM(out, i, Py_NewRef(PyTuple_GET_ITEM(PyTuple_GET_ITEM(parts, i), 0)));
  return out;
}

PyObject *Py_DefinedScope(PyObject *, PyObject *ibytes) { return DefinedScope(ibytes); }
PyObject *Py_DefinedScopeOf(PyObject *, PyObject *ibytes) {
  if (Bind() < 0) return nullptr;
  return DefinedScopeOf(ibytes);
}

PyObject *Py_GetBlockFact(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"engine", "loc", "scope_name", "ctx", nullptr};
  PyObject *a[4] = {};
  if (tvb::ParseArgs("GetBlockFact", args, nargs, kwnames, kw, 4, 4, a) < 0) return nullptr;
  return GetBlockFact(a[0], a[1], a[2], a[3]);
}

PyObject *Py_Record(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"engine", "loc", "scope_name", "ctx", nullptr};
  PyObject *a[4] = {};
  if (tvb::ParseArgs("_Record", args, nargs, kwnames, kw, 4, 4, a) < 0) return nullptr;
  return Record(a[0], a[1], a[2], a[3]);
}

PyObject *Py_FindNameRecords(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"engine", "loc", "scope_name", "name", "ctx", "first_only", "resolver", nullptr};
  PyObject *a[7] = {};
  if (tvb::ParseArgs("_FindNameRecords", args, nargs, kwnames, kw, 5, 7, a) < 0) return nullptr;
  int first_only = a[5] ? tvb::AsBool(a[5]) : 1;
  if (first_only < 0) return nullptr;
  PyObject *resolver;
  if (ResolverArg(a[6], &resolver) < 0) return nullptr;
  return FindNameRecords(a[0], a[1], a[2], a[3], a[4], first_only, resolver);
}

PyObject *Py_ResolutionOrder(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"engine", "loc", "scope_name", "ctx", "include_builtins", "resolver", nullptr};
  PyObject *a[6] = {};
  if (tvb::ParseArgs("_ResolutionOrder", args, nargs, kwnames, kw, 4, 6, a) < 0) return nullptr;
  int include_builtins = a[4] ? tvb::AsBool(a[4]) : 1;
  if (include_builtins < 0) return nullptr;
  PyObject *resolver;
  if (ResolverArg(a[5], &resolver) < 0) return nullptr;
  return ResolutionOrder(a[0], a[1], a[2], Opt(a[3]), include_builtins, resolver);
}

PyObject *Py_ClassNameParts(PyObject *, PyObject *cls_name) { return ClassNameParts(cls_name); }
PyObject *Py_WithIndices(PyObject *, PyObject *scope_name) { return WithIndices(scope_name); }

PyObject *Py_ClassInfo(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"engine", "loc", "cls_name", "ctx", nullptr};
  PyObject *a[4] = {};
  if (tvb::ParseArgs("_ClassInfo", args, nargs, kwnames, kw, 4, 4, a) < 0) return nullptr;
  return ClassInfo(a[0], a[1], a[2], a[3]);
}

PyObject *Py_HasClassRecord(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"engine", "loc", "cls_name", "ctx", nullptr};
  PyObject *a[4] = {};
  if (tvb::ParseArgs("_HasClassRecord", args, nargs, kwnames, kw, 4, 4, a) < 0) return nullptr;
  int r = HasClassRecord(a[0], a[1], a[2], a[3]);
  if (r < 0) return nullptr;
  return PyBool_FromLong(r);
}

PyObject *Py_BaseClasses(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"engine", "loc", "cls_name", "ctx", "resolver", nullptr};
  PyObject *a[5] = {};
  if (tvb::ParseArgs("_BaseClasses", args, nargs, kwnames, kw, 4, 5, a) < 0) return nullptr;
  PyObject *resolver;
  if (ResolverArg(a[4], &resolver) < 0) return nullptr;
  return BaseClasses(a[0], a[1], a[2], a[3], resolver);
}

PyObject *Py_ClassScopes(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"engine", "loc", "cls_name", "ctx", "instance", "resolver", nullptr};
  PyObject *a[6] = {};
  if (tvb::ParseArgs("_ClassScopes", args, nargs, kwnames, kw, 5, 6, a) < 0) return nullptr;
  PyObject *resolver;
  if (ResolverArg(a[5], &resolver) < 0) return nullptr;
  return ClassScopes(a[0], a[1], a[2], a[3], a[4], resolver);
}

PyObject *Py_ObjectLoc(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"engine", "ctx", nullptr};
  PyObject *a[2] = {};
  if (tvb::ParseArgs("_ObjectLoc", args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  if (Bind() < 0) return nullptr;
  return ObjectLoc(a[0], a[1]);
}

PyObject *Py_LocalPath(PyObject *, PyObject *loc) { return LocalPath(loc); }

PyObject *Py_NamespacePackageName(PyObject *, PyObject *loc) {
  if (gNamespaceInits) {
    PyObject *name = PyDict_GetItemWithError(gNamespaceInits, loc);
    if (name) return Py_NewRef(name);
    if (PyErr_Occurred()) return nullptr;
  }
  return NewNone();
}

PyMethodDef kLookupFunctions[] = {
    {"_LocalPath", Py_LocalPath, METH_O, "_LocalPath(loc) -> the path name of a local file's location, else None."},
    {"_NamespacePackageName", Py_NamespacePackageName, METH_O,
     "_NamespacePackageName(loc) -> the import name of the namespace package that loc stands for, else None."},
    {"_ClassNameParts", Py_ClassNameParts, METH_O,
     "_ClassNameParts(cls_name) -> (name with indices, parent or '', leaf key), or None."},
    {"_WithIndices", Py_WithIndices, METH_O, "_WithIndices(scope_name) -> the scope name with indices."},
    {"_ClassInfo", TVB_FAST(Py_ClassInfo), METH_FASTCALL | METH_KEYWORDS,
     "_ClassInfo(engine, loc, cls_name, ctx) -> (class single, base texts), or (None, [])."},
    {"_HasClassRecord", TVB_FAST(Py_HasClassRecord), METH_FASTCALL | METH_KEYWORDS,
     "_HasClassRecord(engine, loc, cls_name, ctx) -> whether the parent scope defines the class."},
    {"_BaseClasses", TVB_FAST(Py_BaseClasses), METH_FASTCALL | METH_KEYWORDS,
     "_BaseClasses(engine, loc, cls_name, ctx, resolver=None) -> the class singles of the bases, in order."},
    {"_ClassScopes", TVB_FAST(Py_ClassScopes), METH_FASTCALL | METH_KEYWORDS,
     "_ClassScopes(engine, loc, cls_name, ctx, instance, resolver=None) -> (record, inst flag) pairs in "
     "attribute order."},
    {"_ObjectLoc", TVB_FAST(Py_ObjectLoc), METH_FASTCALL | METH_KEYWORDS,
     "_ObjectLoc(engine, ctx) -> the builtins module's location when it defines object, else None."},
    {"_ParsedInfo", Py_ParsedInfo, METH_O,
     "_ParsedInfo(ibytes) -> (parts, defines): each part (info, prefixes, info without them, kind, no value)."},
    {"_InfoDefines", Py_InfoDefines, METH_O, "_InfoDefines(ibytes) -> whether the info bytes define the name."},
    {"_SplitInfo", Py_SplitInfo, METH_O, "_SplitInfo(ibytes) -> list of the single infos of compound info bytes."},
    {"_DefinedScope", Py_DefinedScope, METH_O, "_DefinedScope(ibytes) -> the scope name the info defines, or None."},
    {"_DefinedScopeOf", Py_DefinedScopeOf, METH_O, "_DefinedScopeOf(ibytes) -> the same, not kept."},
    {"_GetBlockFact", TVB_FAST(Py_GetBlockFact), METH_FASTCALL | METH_KEYWORDS,
     "_GetBlockFact(engine, loc, scope_name, ctx) -> the engine's own record of a scope, or None."},
    {"_Record", TVB_FAST(Py_Record), METH_FASTCALL | METH_KEYWORDS,
     "_Record(engine, loc, scope_name, ctx) -> the engine's GetBlockFact."},
    {"_FindNameRecords", TVB_FAST(Py_FindNameRecords), METH_FASTCALL | METH_KEYWORDS,
     "_FindNameRecords(engine, loc, scope_name, name, ctx, first_only=True, resolver=None) -> "
     "list of (record, info bytes) in resolution order."},
    {"_ResolutionOrder", TVB_FAST(Py_ResolutionOrder), METH_FASTCALL | METH_KEYWORDS,
     "_ResolutionOrder(engine, loc, scope_name, ctx, include_builtins=True, resolver=None) -> "
     "list of (loc, scope name) in resolution order."},
    {nullptr}};

}  // namespace

int Exec(PyObject *module) {
  gParsedInfos = PyDict_New();
  gDefinedScopes = PyDict_New();
  gEmpty = PyUnicode_New(0, 0);
  gClassNameParts = PyDict_New();
  gWithIndices = PyDict_New();
  gObjectClass = PyUnicode_InternFromString("object|0|");
  if (!gParsedInfos || !gDefinedScopes || !gEmpty || !gClassNameParts || !gWithIndices || !gObjectClass) return -1;
  return PyModule_AddFunctions(module, kLookupFunctions);
}

}  // namespace lookup
}  // namespace deducecore
