// What one secondary scan derives from the items of a scope's record: the
// derived records of other scopes and their prefixed infos, global and
// nonlocal names, attribute and item assignments, called names with their
// callables and argument types, type variables of generic classes, and the
// names of named-tuple classes.
//
// Every operation checks the types of what it reads (its arguments may come
// from Python code) and raises TypeError rather than read an object by a
// layout it does not have. Calls on this scanner's own operations go through
// its native method table, so a Python subclass's overrides are honoured.
#include "tervan/blockreader/secondary_internal.h"
#include "tervan/binding/tvref.h"

#include <cstring>
#include <utility>
#include <vector>

namespace blockreader::impl {

namespace {

// ---------------------------------------------------------------------------
// Owned references

using tvb::Ref;

// Gives an interned string for a C literal. Callers pass the result straight into attribute and
// method lookups and do not release it, so treat it as borrowed: wrapping it in an owning Ref
// would drop a reference the caller does not hold.
PyObject *Name(const char *text) { return tvb::InternStatic(text); }

// Hands out a new reference to None, so it can be returned as a method's result or stored in a
// list like an object that was just made.
inline PyObject *NoneRef() { Py_RETURN_NONE; }

// Sets the TypeError and returns -1, so that an int-returning check can return this call directly.
// Functions that return a pointer call it for the exception and then return nullptr themselves.
// The precisions cut each inserted text at 200 characters.
int ArgTypeError(const char *argname, const char *expected, PyObject *got) {
  PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", argname,
               expected, Py_TYPE(got)->tp_name);
  return -1;
}
// Subclasses of str pass. None does not, so a caller whose argument may be None has to test for
// None before it calls this, as ProcessSingleCalledTypevarMethod does for obj_name.
int RequireStr(PyObject *o, const char *argname) {
  return PyUnicode_Check(o) ? 0 : ArgTypeError(argname, "str", o);
}
int RequireBytes(PyObject *o, const char *argname) {
  return PyBytes_Check(o) ? 0 : ArgTypeError(argname, "bytes", o);
}
// An argument of one of the engine's classes (a subclass too) or None.
int RequireOptional(PyObject *o, PyTypeObject *type, const char *argname) {
  // None passes before the type is looked at, so success does not mean the object has the layout
  // of `type`. A caller that goes on to read its fields needs a second check, which SubContext
  // gets through AsCtx.
  if (o == Py_None || PyObject_TypeCheck(o, type)) return 0;
  return ArgTypeError(argname, type->tp_name, o);
}
// Accepts a frozenset as well as a set, since the callers here just iterate the argument. A
// function that adds to its argument must use PySet_Check instead, as AddMethodToResolved does.
int RequireSet(PyObject *o, const char *argname) {
  return PyAnySet_Check(o) ? 0 : ArgTypeError(argname, "set", o);
}
// A resolved set as the engine hands it out: TypeError "Expected set, ...".
int RequireResolvedSet(PyObject *o) {
  if (PyAnySet_Check(o)) return 0;
  tvb::RaiseExpected("set", o);
  return -1;
}

// ---------------------------------------------------------------------------
// The scanner's record and services

blockfact::CBlockFact *AsBlockFact(PyObject *o, const char *what) {
  // Returns the same object under its native type, without a new reference: the pointer is good
  // for as long as the caller holds `o`. `what` appears in the error text and has no other effect.
  if (PyObject_TypeCheck(o, g.bf.CBlockFactType)) return reinterpret_cast<blockfact::CBlockFact *>(o);
  PyErr_Format(PyExc_TypeError, "Expected %.200s for %s, got %.200s", g.bf.CBlockFactType->tp_name, what,
               Py_TYPE(o)->tp_name);
  return nullptr;
}
// The scanned record (with its key), held by the caller for the length of a
// call.
Ref Primary(SS *self) {
  blockfact::CBlockFact *p = AsBlockFact(self->fPrimaryInfo, "fPrimaryInfo");
  if (!p) return Ref();
  PyObject *key = reinterpret_cast<PyObject *>(p->key);
  // The key must be of exactly the key type, not a subclass. Once this has passed, the rest of the
  // code reads P->key->for_loc and P->key->for_scope by layout without testing again.
  if (!key || !Py_IS_TYPE(key, g.bf.CBlockFactKeyType)) {
    PyErr_Format(PyExc_TypeError, "Expected %.200s for the key of fPrimaryInfo, got %.200s",
                 g.bf.CBlockFactKeyType->tp_name, key ? Py_TYPE(key)->tp_name : "NULL");
    return Ref();
  }
  // A strong reference is returned because the operations call overrides and services that may
  // replace fPrimaryInfo in mid-call; the record read so far has to outlive that.
  return Ref::Borrow(self->fPrimaryInfo);
}
// A plain cast with no test. Use it on what Primary returned, or on a GetBlockFact result already
// found not to be None: both of those have been checked by AsBlockFact.
inline blockfact::CBlockFact *BF(const Ref &r) { return reinterpret_cast<blockfact::CBlockFact *>(r.get()); }

// The scanner's bundle, held for the length of an operation: an override or
// a service called back may construct or restore the scanner again, which
// drops the bundle it held. Null (with TypeError) when the scanner has none.
class HeldBundle {
 public:
  // The order of the two members matters: sh_ is declared first and so is initialised first, and
  // hold_ is then built from it. Swapping the declarations would make hold_ read an uninitialised
  // pointer.
  explicit HeldBundle(SS *self) : sh_(SharedChecked(self)), hold_(Ref::Borrow(reinterpret_cast<PyObject *>(sh_))) {}
  // Lets the holder be tested with `if (!sh)` and passed to helpers that take a Shared pointer.
  // The pointer handed over is borrowed, so it must not be kept past the life of the holder.
  operator Shared *() const { return sh_; }
  Shared *operator->() const { return sh_; }

 private:
  Shared *sh_;
  Ref hold_;
};

blockfact::CInfoCache *InfoCacheOf(Shared *sh) {
  // The bundle's slots can hold an arbitrary Python object, so the type is tested at every use
  // rather than once. The result is borrowed from the slot; callers take their own hold before
  // they call into it.
  if (PyObject_TypeCheck(sh->fInfoCache, g.bf.CInfoCacheType))
    return reinterpret_cast<blockfact::CInfoCache *>(sh->fInfoCache);
  tvb::RaiseExpected(g.bf.CInfoCacheType->tp_name, sh->fInfoCache);
  return nullptr;
}
deducecore::CDeduceCore *EngineOf(Shared *sh) {
  if (PyObject_TypeCheck(sh->fDeduceCore, g.dc.coreType))
    return reinterpret_cast<deducecore::CDeduceCore *>(sh->fDeduceCore);
  tvb::RaiseExpected(g.dc.coreType->tp_name, sh->fDeduceCore);
  return nullptr;
}
deducecore::CTypingGenericSupport *TypingOf(Shared *sh) {
  if (PyObject_TypeCheck(sh->fTypingSupport, g.dc.typingType))
    return reinterpret_cast<deducecore::CTypingGenericSupport *>(sh->fTypingSupport);
  tvb::RaiseExpected(g.dc.typingType->tp_name, sh->fTypingSupport);
  return nullptr;
}
namefacts::CLocationCacheObject *AsLocCache(PyObject *o) {
  if (PyObject_TypeCheck(o, g.nf.CLocationCache)) return reinterpret_cast<namefacts::CLocationCacheObject *>(o);
  tvb::RaiseExpected(g.nf.CLocationCache->tp_name, o);
  return nullptr;
}

// Info cache operations through its native method table.
PyObject *GetBlockFact(Shared *sh, PyObject *loc, PyObject *scope_name) {
  blockfact::CInfoCache *ic = InfoCacheOf(sh);
  if (!ic) return nullptr;
  // The call below may run Python code that puts another cache in the bundle. This reference keeps
  // the one being called alive until its method has returned.
  Ref hold = Ref::Borrow(sh->fInfoCache);
  PyObject *r = blockfact::InfoCacheVtab(ic)->GetBlockFact(ic, loc, scope_name, 0, nullptr);
  // None is passed on and means that there is no record, which callers test with IsNone. Anything
  // else must be a block fact record, so that callers can go on with BF, which does not check.
  if (r && r != Py_None && !AsBlockFact(r, "the info cache's record")) {
    Py_DECREF(r);
    return nullptr;
  }
  return r;
}
PyObject *GetDiskModTimeUsed(Shared *sh, PyObject *loc) {
  blockfact::CInfoCache *ic = InfoCacheOf(sh);
  if (!ic) return nullptr;
  Ref hold = Ref::Borrow(sh->fInfoCache);
  return blockfact::InfoCacheVtab(ic)->GetDiskModTimeUsed(ic, loc, 0, nullptr);
}

// Engine operations through its native method table.
PyObject *Resolve(Shared *sh, PyObject *term, PyObject *ctx) {
  // The result comes back as the engine gave it: null on error, None, or a collection of resolved
  // values. Callers test for None themselves, and those that need a set check for one with
  // RequireResolvedSet.
  deducecore::CDeduceCore *eng = EngineOf(sh);
  if (!eng) return nullptr;
  Ref hold = Ref::Borrow(sh->fDeduceCore);
  deducecore::CtxOpt opt{1, ctx};
  return deducecore::CoreVtab(eng)->Resolve(eng, term, 0, &opt);
}
// The second step of ResolveInThisScope when its caller asks for reduced values. It takes the
// result of Resolve and returns a new reference, leaving the None test to the caller.
PyObject *ReduceValuesOnly(Shared *sh, PyObject *resolved) {
  deducecore::CDeduceCore *eng = EngineOf(sh);
  if (!eng) return nullptr;
  Ref hold = Ref::Borrow(sh->fDeduceCore);
  deducecore::ReduceResolvedOpt opt{1, 1, 0, nullptr};
  return deducecore::CoreVtab(eng)->ReduceResolved(eng, resolved, 0, &opt);
}
// With for_instance the symbol is a set of values that stand for an object, as for the `d` of d[k]
// or the `s` of s.push(x). Without it the set holds the class itself, as when
// MethodVarsAtObjectClass asks about a base.
PyObject *GetClassDetails(Shared *sh, PyObject *symbol, PyObject *ctx, bool for_instance) {
  deducecore::CTypingGenericSupport *ts = TypingOf(sh);
  if (!ts) return nullptr;
  Ref hold = Ref::Borrow(sh->fTypingSupport);
  auto *vt = deducecore::TypingVtab(ts);
  return for_instance ? vt->GetClassDetailsForInstance(ts, symbol, ctx, 0) : vt->GetClassDetails(ts, symbol, ctx, 0);
}

// Location cache of the bundle.
PyObject *GetPrimaryLocation(Shared *sh, PyObject *loc) {
  namefacts::CLocationCacheObject *lc = AsLocCache(sh->fLocCache);
  if (!lc) return nullptr;
  Ref hold = Ref::Borrow(sh->fLocCache);
  return namefacts::LocCacheVtab(lc)->GetPrimaryLocation(lc, loc, 0);
}
// A flag slot of a location cache: 1 / 0, or -1.
int LocFlag(int r) {
  // A negative flag is an error just when an exception is set; a negative flag without one counts
  // as no. So -1 with an exception gives -1, -1 without gives 0, and 3 gives 1.
  if (r < 0 && PyErr_Occurred()) return -1;
  return r > 0;
}
// Takes the cache as an argument instead of reading it from the bundle, because TypeVarsFor asks
// the cache that the typing support object holds.
int IsPyiLocation(PyObject *loc_cache, PyObject *loc) {
  namefacts::CLocationCacheObject *lc = AsLocCache(loc_cache);
  if (!lc) return -1;
  Ref hold = Ref::Borrow(loc_cache);
  return LocFlag(namefacts::LocCacheVtab(lc)->IsPyiLocation(lc, loc, 0));
}

// ---------------------------------------------------------------------------
// Inference contexts

deduceframe::CInferContextObject *AsCtx(PyObject *ctx, const char *argname = "ctx") {
  // None is refused here, unlike in RequireOptional. The pointer is borrowed; functions that read
  // a field such as fIncomplete after further calls take their own reference to the context first.
  if (PyObject_TypeCheck(ctx, g.df.CInferContext)) return reinterpret_cast<deduceframe::CInferContextObject *>(ctx);
  ArgTypeError(argname, g.df.CInferContext->tp_name, ctx);
  return nullptr;
}
// Gives a scan a context of its own below the caller's. ScanCalledName reads fIncomplete from this
// sub-context at its end, so what it sees there concerns the one called name and not the whole
// parent context. A parent of None fails with TypeError.
PyObject *SubContext(PyObject *parent, const char *argname) {
  deduceframe::CInferContextObject *c = AsCtx(parent, argname);
  if (!c) return nullptr;
  return reinterpret_cast<PyObject *>(c->vtab->SubContext(c, 0, nullptr));
}
// 1 / 0, or -1.
int CtxOutOfTime(PyObject *ctx) {
  deduceframe::CInferContextObject *c = AsCtx(ctx);
  if (!c) return -1;
  // The same reading of a negative result as in LocFlag: it is an error when an exception is set,
  // and no otherwise.
  int r = c->vtab->OutOfTime(c, 0);
  if (r < 0 && PyErr_Occurred()) return -1;
  return r > 0;
}
// The class constants that name the reasons, read once from the class.
PyObject *ReasonConstant(const char *name) {
  static PyObject *cannot_scan = nullptr, *out_of_time = nullptr;
  // There are two slots, and a name other than kCannotScan uses the second. A third constant would
  // need a slot of its own, or it would be answered with the value cached for kOutOfTime.
  bool cs = std::strcmp(name, "kCannotScan") == 0;
  PyObject *&slot = cs ? cannot_scan : out_of_time;
  // The reference stays in the static slot for the life of the process, and callers get it
  // borrowed. If the lookup fails the slot stays null, so the next call looks again instead of
  // keeping the failure.
  if (!slot) slot = PyObject_GetAttrString(reinterpret_cast<PyObject *>(g.df.CInferContext), name);
  return slot;
}

// ---------------------------------------------------------------------------
// Resolved values: kind tests and accessors through the native method table
// of CSingleResolvedInfo, by attribute for any other object.

enum class Kind { Def, Class, Method, BoundMethod, Instance, Module, Literal, TypeHint, PlainEquiv };

// These names are looked up as Python methods on values that are not CSingleResolvedInfo objects,
// so they must match the native methods called in Is. The empty string after the switch is reached
// just for a value outside the enumeration.
const char *KindName(Kind k) {
  switch (k) {
    case Kind::Def: return "IsDef";
    case Kind::Class: return "IsClass";
    case Kind::Method: return "IsMethod";
    case Kind::BoundMethod: return "IsBoundMethod";
    case Kind::Instance: return "IsInstance";
    case Kind::Module: return "IsModule";
    case Kind::Literal: return "IsLiteral";
    case Kind::TypeHint: return "IsTypeHint";
    case Kind::PlainEquiv: return "IsPlainEquiv";
  }
  return "";
}

// By attribute: the truth of v.<name>(). 1 / 0, or -1.
int CallTest(PyObject *v, const char *name) {
  // PyObject_IsTrue gives 1, 0 or -1, which is the result convention of this function too, so its
  // value is returned as it is. An object without such a method ends in -1 with the AttributeError
  // set.
  Ref r(PyObject_CallMethodNoArgs(v, Name(name)));
  if (!r) return -1;
  return PyObject_IsTrue(r.get());
}

int Is(PyObject *v, Kind k) {
  // Subclasses of CSingleResolvedInfo pass this test and go through the method table. Other
  // objects, None included, are asked by attribute, so that an object which merely has the right
  // methods works as well.
  if (!PyObject_TypeCheck(v, g.nf.CSingleResolvedInfo)) return CallTest(v, KindName(k));
  auto *o = reinterpret_cast<namefacts::CSingleResolvedInfoObject *>(v);
  // The caller often has the value borrowed from a list or a set. The extra reference keeps it
  // alive should the method called below lead to its removal from there.
  Ref hold = Ref::Borrow(v);
  namefacts::CSingleResolvedInfoVtab *vt = o->vtab;
  int r = 0;
  switch (k) {
    case Kind::Def: r = vt->IsDef(o, 0); break;
    case Kind::Class: r = vt->IsClass(o, 0); break;
    case Kind::Method: r = vt->IsMethod(o, 0); break;
    case Kind::BoundMethod: r = vt->IsBoundMethod(o, 0); break;
    case Kind::Instance: r = vt->IsInstance(o, 0); break;
    case Kind::Module: r = vt->IsModule(o, 0); break;
    case Kind::Literal: r = vt->IsLiteral(o, 0); break;
    case Kind::TypeHint: r = vt->IsTypeHint(o, 0); break;
    case Kind::PlainEquiv: r = vt->IsPlainEquiv(o, 0); break;
  }
  if (r < 0 && PyErr_Occurred()) return -1;
  return r > 0;
}

enum class Getter { ClassNameOfInstance, DefinedScopeName, TypeHintBytes, PlainEquivBytes };

// Returns a new reference, or null on error. The result may be None where the value has no such
// name or text, so callers test IsNone before they build a scope name or a hint from it.
PyObject *Get(PyObject *v, Getter which) {
  if (!PyObject_TypeCheck(v, g.nf.CSingleResolvedInfo)) {
    // The attribute names mirror the native methods in the switch below. A new Getter value needs
    // an entry in both places, since the last branch here takes whatever is not matched before it.
    const char *name = which == Getter::ClassNameOfInstance ? "GetClassNameOfInstance"
                       : which == Getter::DefinedScopeName  ? "GetDefinedScopeName"
                       : which == Getter::TypeHintBytes     ? "GetTypeHintBytes"
                                                            : "GetPlainEquivBytes";
    return PyObject_CallMethodNoArgs(v, Name(name));
  }
  auto *o = reinterpret_cast<namefacts::CSingleResolvedInfoObject *>(v);
  Ref hold = Ref::Borrow(v);
  switch (which) {
    case Getter::ClassNameOfInstance: return o->vtab->GetClassNameOfInstance(o, 0);
    case Getter::DefinedScopeName: return o->vtab->GetDefinedScopeName(o, 0);
    case Getter::TypeHintBytes: return o->vtab->GetTypeHintBytes(o, 0);
    case Getter::PlainEquivBytes: return o->vtab->GetPlainEquivBytes(o, 0);
  }
  return nullptr;
}

// Fields of a resolved value (new references).
PyObject *FieldOf(PyObject *v, const char *name) {
  if (PyObject_TypeCheck(v, g.nf.CSingleResolvedInfo)) {
    auto *o = reinterpret_cast<namefacts::CSingleResolvedInfoObject *>(v);
    // The field is chosen by the first letter of its name: 'l' for loc, 's' for scope_name, and
    // ibytes for the rest. Another field would need its own test here, or it would silently return
    // ibytes.
    PyObject *f = name[0] == 'l' ? o->loc : name[0] == 's' ? o->scope_name : o->ibytes;
    // An unset slot is reported as None, so a null result from this function means an error and
    // nothing else.
    return NewRef(f ? f : Py_None);
  }
  return PyObject_GetAttrString(v, name);
}
inline PyObject *LocOf(PyObject *v) { return FieldOf(v, "loc"); }
inline PyObject *ScopeOf(PyObject *v) { return FieldOf(v, "scope_name"); }
inline PyObject *IBytesOf(PyObject *v) { return FieldOf(v, "ibytes"); }

// ---------------------------------------------------------------------------
// Text helpers

// Attribute of a module looked up at call time: the module as sys.modules
// holds it (imported first when it is not there yet).
PyObject *ModuleAttr(const char *module, const char *attr) {
  // The module is looked up anew at each call and not kept, so a function replaced in its module
  // later is the one that gets called.
  PyObject *name = Name(module);
  if (!name) return nullptr;
  PyObject *held = PyDict_GetItemWithError(PyImport_GetModuleDict(), name);
  // A None entry in sys.modules is treated like a missing one and left to the import below, which
  // raises the usual error for a blocked module.
  Ref m = held && held != Py_None ? Ref::Borrow(held) : Ref();
  if (!m) {
    if (PyErr_Occurred()) return nullptr;
    // For a dotted name such as tervan.namefacts, PyImport_Import returns the submodule itself and
    // not the top package, so the attribute can be read from it directly.
    m = Ref(PyImport_Import(name));
    if (!m) return nullptr;
  }
  return PyObject_GetAttr(m.get(), Name(attr));
}
PyObject *CallNamefacts(const char *fn, std::initializer_list<PyObject *> args) {
  Ref f(ModuleAttr("tervan.namefacts", fn));
  if (!f) return nullptr;
  // The arguments are borrowed from the caller for the length of the call. The argument count is
  // passed without the offset flag, because there is no spare slot in front of the list's array
  // that the callee could write to.
  return PyObject_Vectorcall(f.get(), const_cast<PyObject **>(args.begin()), args.size(), nullptr);
}
int NamefactsTest(const char *fn, std::initializer_list<PyObject *> args) {
  Ref r(CallNamefacts(fn, args));
  if (!r) return -1;
  return PyObject_IsTrue(r.get());
}

PyObject *Utf8(PyObject *s) { return textkit::api.AsUtf8(s, 0, nullptr); }

// Concatenation of byte strings (each a new reference or null; consumed).
PyObject *ConcatBytes(std::initializer_list<PyObject *> parts) {
  // Two passes: the first checks the parts and adds up their sizes, the second copies them into a
  // single allocation. Parts of 2, 0 and 3 bytes give one object of 5 bytes.
  Py_ssize_t total = 0;
  bool ok = true;
  for (PyObject *p : parts) {
    // A null part means that the call which should have made it failed and has set its exception.
    // That exception is kept, and a new one is raised just for a part that exists but is not
    // bytes.
    if (!p || !PyBytes_Check(p)) {
      if (p && !PyErr_Occurred()) tvb::RaiseExpected("bytes", p);
      ok = false;
      break;
    }
    total += PyBytes_GET_SIZE(p);
  }
  PyObject *r = nullptr;
  if (ok) {
    r = PyBytes_FromStringAndSize(nullptr, total);
    if (r) {
      char *out = PyBytes_AS_STRING(r);
      for (PyObject *p : parts) {
        std::memcpy(out, PyBytes_AS_STRING(p), PyBytes_GET_SIZE(p));
        out += PyBytes_GET_SIZE(p);
      }
    }
  }
  // Runs on success and on failure alike. That is what allows callers to write calls that create
  // parts directly in the list without testing each one: parts that were made are released even if
  // a neighbour failed.
  for (PyObject *p : parts) Py_XDECREF(p);
  return r;
}
PyObject *BytesLit(const char *s) { return PyBytes_FromString(s); }
// The constants are reached through a pointer to the variable that holds them. ConcatBytes
// consumes its parts, so it must be given a new reference, or the shared constant would lose one
// at each use.
PyObject *Var(PyObject **v) { return NewRef(*v); }

// Reads both objects as bytes without testing them, so the caller has to have checked. The length
// is compared first, which keeps memcmp inside a text shorter than the prefix.
bool StartsWith(PyObject *b, PyObject *prefix) {
  Py_ssize_t n = PyBytes_GET_SIZE(prefix);
  return PyBytes_GET_SIZE(b) >= n && std::memcmp(PyBytes_AS_STRING(b), PyBytes_AS_STRING(prefix), n) == 0;
}

// Splits at a one-character separator outside brackets and strings.
PyObject *Split(PyObject *text, const char *sep) {
  // The separator has to be of the same kind as the text, bytes for bytes and str for str, so it
  // is built to match.
  Ref s(PyBytes_Check(text) ? PyBytes_FromString(sep) : PyUnicode_FromString(sep));
  if (!s) return nullptr;
  PyObject *r = g.nf.NonNestedSplit(text, s.get(), 0, nullptr);
  // The result is made sure to be a list because callers walk it with the unchecked list macros.
  // Its elements are not tested here; callers that need bytes or str look at each element.
  if (r && !PyList_Check(r)) {
    tvb::RaiseExpected("list", r);
    Py_CLEAR(r);
  }
  return r;
}

// Returns 1, 0 or -1. PyObject_RichCompareBool counts an object as equal to itself without calling
// its comparison, so shared location objects and names compare quickly.
int Equal(PyObject *a, PyObject *b) { return PyObject_RichCompareBool(a, b, Py_EQ); }

// An empty str.
int IsEmptyStr(PyObject *s) { return PyUnicode_Check(s) && PyUnicode_GET_LENGTH(s) == 0; }

// A list snapshot of an iterable (a set is walked in its iteration order).
PyObject *Snapshot(PyObject *it) { return PySequence_List(it); }

// The (location, scope name) pairs of a context's scopes seen, in the order
// of their urls and scope names: a set is walked in the order of its
// hashes, which change from process to process, and a derived record keeps
// its scopes seen in the order they were added. Pairs of another form keep
// their place after the others, for the caller to refuse.
PyObject *SortedScopesSeen(PyObject *scopes_seen) {
  Ref pairs(Snapshot(scopes_seen));
  if (!pairs) return nullptr;
  const Py_ssize_t count = PyList_GET_SIZE(pairs.get());
  // With no pair or a single one there is nothing to order, so the urls are not read at all.
  if (count < 2) return pairs.release();
  Ref keys(PyList_New(count));
  if (!keys) return nullptr;
  // Builds one sort key for each pair and later puts the pairs in the order of the keys. Pairs (B,
  // "f") and (A, "g") with urls "b" and "a" get the keys (0, "b", "s", "f", 0) and (0, "a", "s",
  // "g", 1); sorted, the second comes first.
  for (Py_ssize_t i = 0; i < count; i++) {
    PyObject *pair = PyList_GET_ITEM(pairs.get(), i);
    Ref index(PyLong_FromSsize_t(i));
    if (!index) return nullptr;
    PyObject *key;
    if (PyTuple_Check(pair) && PyTuple_GET_SIZE(pair) == 2) {
      Ref url(PyObject_GetAttr(PyTuple_GET_ITEM(pair, 0), n.fUrl));
      if (!url) return nullptr;
      PyObject *scope = PyTuple_GET_ITEM(pair, 1);
      // str and bytes scope names do not compare: each kind in its own run.
      const char *kind = PyUnicode_Check(scope) ? "s" : PyBytes_Check(scope) ? "b" : nullptr;
      if (!PyUnicode_Check(url.get()) || !kind) {
        // The leading 1 puts such a key behind the good ones, which start with 0. The empty
        // strings keep its shape the same, so two of these are told apart by their index alone and
        // stay in their first order.
        key = Py_BuildValue("(isssO)", 1, "", "", "", index.get());
      } else {
        // The index in the last place makes the keys distinct. Equal pairs are therefore ordered
        // by where they stood, and location objects, which may have no ordering, are not compared.
        key = Py_BuildValue("(iOsOO)", 0, url.get(), kind, scope, index.get());
      }
    } else {
      key = Py_BuildValue("(isssO)", 1, "", "", "", index.get());
    }
    if (!key) return nullptr;
    PyList_SET_ITEM(keys.get(), i, key);
  }
  if (PyList_Sort(keys.get()) < 0) return nullptr;
  Ref sorted(PyList_New(count));
  if (!sorted) return nullptr;
  for (Py_ssize_t i = 0; i < count; i++) {
    PyObject *key = PyList_GET_ITEM(keys.get(), i);
    // The last element of a key is the position its pair had in the snapshot, which is how the
    // sorted order is carried back to the pairs.
    Py_ssize_t from = PyLong_AsSsize_t(PyTuple_GET_ITEM(key, PyTuple_GET_SIZE(key) - 1));
    if (from == -1 && PyErr_Occurred()) return nullptr;
    PyList_SET_ITEM(sorted.get(), i, NewRef(PyList_GET_ITEM(pairs.get(), from)));
  }
  return sorted.release();
}

// The (derived, existing) pair from __DerivedInfo, checked.
int UnpackPair(PyObject *pair, PyObject **first, PyObject **second) {
  // The pair may come from an overridden __DerivedInfo, hence the check. The two results are
  // borrowed from the tuple, so the caller must keep the pair alive for as long as it uses either
  // of them.
  if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
    tvb::RaiseExpected("a (derived, existing) tuple", pair);
    return -1;
  }
  *first = PyTuple_GET_ITEM(pair, 0);
  *second = PyTuple_GET_ITEM(pair, 1);
  return 0;
}

// Logs through a direct call of the scanner's logger (any level).
int LogDirect(SS *self, const char *text, PyObject *arg) {
  Ref log = Ref::Borrow(self->base._fLog);
  Ref t(PyUnicode_FromString(text));
  if (!t) return -1;
  // Without an argument just the text is passed, so that the logger does not get a null pointer as
  // its second value.
  PyObject *args[2] = {t.get(), arg};
  Ref r(PyObject_Vectorcall(log.get(), args, arg ? 2 : 1, nullptr));
  return r ? 0 : -1;
}

// ---------------------------------------------------------------------------
// The scanner's own operations through its native method table.

inline CSingleScopeSecondaryScannerVtab *V(SS *s) { return VT(s); }

// Goes through the scanner's method table and not straight to DerivedInfo below, so that a
// subclass which overrides the operation is asked by each of the callers in this code.
PyObject *CallDerivedInfo(SS *self, PyObject *target, PyObject *ctx) {
  return V(self)->__DerivedInfo(self, target, ctx, 0);
}

// Writes `ibytes` for `name` into the derived record of `target` (a new
// CFullyScopedName, consumed) when one is given: 0, or -1.
int AddToTarget(SS *self, PyObject *target, PyObject *ctx, int inst, PyObject *name,
                std::initializer_list<PyObject *> infos) {
  // Also accepts a null target: the caller may pass the result of a failed call unchecked, and the
  // exception it left is reported by the -1 returned here.
  Ref t(target);
  if (!t) return -1;
  Ref pair(CallDerivedInfo(self, t.get(), ctx));
  if (!pair) return -1;
  PyObject *derived, *existing;
  if (UnpackPair(pair.get(), &derived, &existing) < 0) return -1;
  // None as the first element means that the scope takes no more derived info. That is a normal
  // outcome: nothing is written and the caller goes on.
  if (derived == Py_None) return 0;
  for (PyObject *info : infos) {
    Ref r(V(self)->_AddDerivedInfoForName(self, derived, inst, name, info, 0));
    if (!r) return -1;
  }
  return 0;
}

}  // namespace

// ===========================================================================
// Derived records for other scopes

int AddDerivedFor(SS *self, PyObject *loc) {
  // Answers whether a file takes derived records at all: 1, 0 or -1. Scans ask this before they do
  // costly work for a target, and DerivedInfo asserts it.
  HeldBundle sh(self);
  if (!sh) return -1;
  // The location cache asked here is the one that belongs to the info cache, not the fLocCache of
  // the bundle. It need not be a native object; the branches below handle both kinds.
  Ref lc(PyObject_GetAttr(sh->fInfoCache, Name("fLocCache")));
  if (!lc) return -1;
  if (PyObject_TypeCheck(lc.get(), g.nf.CLocationCache)) {
    auto *o = reinterpret_cast<namefacts::CLocationCacheObject *>(lc.get());
    return LocFlag(namefacts::LocCacheVtab(o)->WantDerivedInfo(o, loc, 0));
  }
  Ref r(PyObject_CallMethodOneArg(lc.get(), Name("WantDerivedInfo"), loc));
  if (!r) return -1;
  return PyObject_IsTrue(r.get());
}

// Finds or creates the derived record for a scope and notes in it what it was derived from. The
// result is a tuple (derived record, existing record): the first is None when no more info is to
// be added, the second is what the info cache holds for that scope, possibly None.
PyObject *DerivedInfo(SS *self, PyObject *for_scope, PyObject *ctx) {
  HeldBundle sh(self);
  if (!sh) return nullptr;
  Ref prim = Primary(self);
  if (!prim) return nullptr;
  if (!PyObject_TypeCheck(for_scope, g.nf.CFullyScopedName)) {
    ArgTypeError("for_scope", g.nf.CFullyScopedName->tp_name, for_scope);
    return nullptr;
  }
  deduceframe::CInferContextObject *c = AsCtx(ctx);
  if (!c) return nullptr;
  auto *fs = reinterpret_cast<namefacts::CFullyScopedNameObject *>(for_scope);
  // An object made without running its initialiser passes the type test but has null fields. They
  // are tested once here, before references to them are taken.
  if (!fs->loc || !fs->scope_name || !fs->name) {
    PyErr_SetString(PyExc_TypeError, "CFullyScopedName was not initialised");
    return nullptr;
  }
  Ref loc = Ref::Borrow(fs->loc), scope = Ref::Borrow(fs->scope_name), leaf = Ref::Borrow(fs->name);
  blockfact::CBlockFact *P = BF(prim);
  // These checks run just when assertions are enabled: the scope name must equal its form with
  // indices, and the file must take derived info. They cost extra calls and change nothing in the
  // result.
  if (tvb::AssertionsEnabled()) {
    Ref ens(g.nf.EnsureScopeNameIndicies(scope.get(), 0));
    if (!ens) return nullptr;
    int eq = Equal(scope.get(), ens.get());
    if (eq < 0) return nullptr;
    if (!eq) return tvb::RaiseAssertion("target scope name without its indices"), nullptr;
    int want = V(self)->_AddDerivedFor(self, loc.get(), 0);
    if (want < 0) return nullptr;
    // A file that takes no derived info is still accepted when it is the file of the scanned
    // record's key, so a scan may derive info for other scopes of its own file.
    if (!want) {
      eq = Equal(loc.get(), P->key->for_loc);
      if (eq < 0) return nullptr;
      if (!eq) return tvb::RaiseAssertion("derived info for a file that takes none"), nullptr;
    }
  }
  // The target scope is the scope name joined with the leaf name. Together with the location it
  // forms the key under which the record is kept in fDerivedInfoDict.
  Ref target(g.nf.JoinTwoScopeNames(scope.get(), leaf.get(), 0));
  if (!target) return nullptr;
  Ref key(PyTuple_Pack(2, loc.get(), target.get()));
  if (!key) return nullptr;
  Ref existing(GetBlockFact(sh, loc.get(), target.get()));
  if (!existing) return nullptr;
  // Two reasons to refuse: the info cache has no record for the scope, or its record already
  // merges too many others. With a count of 20 merged keys info is still added, with 21 it is not.
  // A missing or None merged_keys counts as 0.
  bool refuse = existing.IsNone();
  if (!refuse) {
    PyObject *mk = BF(existing)->merged_keys;
    Py_ssize_t count = 0;
    if (mk && mk != Py_None) {
      count = PyObject_Size(mk);
      if (count < 0) return nullptr;
    }
    refuse = count > 20;
  }
  if (refuse) {
    if (LogDirect(self, "Not adding more derived info for %r", for_scope) < 0) return nullptr;
    if (existing.IsNone() && LogDirect(self, "  existing is None", nullptr) < 0) return nullptr;
    // A refusal is not an error. Callers see None in the first place and skip this target.
    return PyTuple_Pack(2, Py_None, existing.get());
  }
  // The scopes this derivation depends on, with the modification times in use.
  Ref seen(PyDict_New());
  if (!seen) return nullptr;
  {
    // The scanned scope itself comes first, so each derived record depends on the scope whose scan
    // produced it, even if the context saw no other scope.
    Ref mt(GetDiskModTimeUsed(sh, P->loc));
    Ref pk(PyTuple_Pack(2, P->loc, P->for_scope));
    if (!mt || !pk || PyDict_SetItem(seen.get(), pk.get(), mt.get()) < 0) return nullptr;
  }
  {
    Ref pairs(SortedScopesSeen(c->fScopesSeen));
    if (!pairs) return nullptr;
    // The time of each location asked once: the scopes seen are mostly of a
    // few files.
    constexpr int kLocs = 8;
    // Holds borrowed pointers: the locations belong to the pairs in the snapshot, which outlives
    // this array.
    PyObject *locs[kLocs];
    Ref times[kLocs];
    int nlocs = 0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.get()); i++) {
      PyObject *pair = PyList_GET_ITEM(pairs.get(), i);
      if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
        PyErr_Format(PyExc_ValueError, "a scope seen must be a (location, scope name) pair, not %.200s",
                     Py_TYPE(pair)->tp_name);
        return nullptr;
      }
      PyObject *ploc = PyTuple_GET_ITEM(pair, 0);
      PyObject *mt = nullptr;
      // Compares by identity, not by equality. Two equal but distinct location objects just cause
      // one more question to the info cache; the time found is stored under the pair in both
      // cases.
      for (int k = 0; k < nlocs && !mt; k++)
        if (locs[k] == ploc) mt = times[k].get();
      Ref fresh;
      if (!mt) {
        fresh = Ref(GetDiskModTimeUsed(sh, ploc));
        if (!fresh) return nullptr;
        mt = fresh.get();
        // From the ninth distinct location on, times are no longer remembered and are asked anew
        // for each pair. The result is the same, as the small table does nothing but save calls.
        if (nlocs < kLocs) {  // the pair in the snapshot holds the location
          locs[nlocs] = ploc;
          times[nlocs++] = Ref::Borrow(mt);
        }
      }
      if (PyDict_SetItem(seen.get(), pair, mt) < 0) return nullptr;
    }
  }
  // Held because the constructor and the merge called below may run Python code that gives the
  // scanner another dictionary; the record found or made here should go into the one being worked
  // on.
  Ref dict = Ref::Borrow(self->fDerivedInfoDict);
  if (!PyDict_Check(dict.get())) {
    tvb::RaiseExpected("dict", dict.get());
    return nullptr;
  }
  Ref rec = Ref::Borrow(PyDict_GetItemWithError(dict.get(), key.get()));
  if (!rec && PyErr_Occurred()) return nullptr;
  if (!rec) {
    Ref mtime;
    // For a target in the scanned file the modification time already kept in the scanned record is
    // used, so that both records agree on the state of the file they describe.
    int same = Equal(loc.get(), P->loc);
    if (same < 0) return nullptr;
    mtime = same ? Ref::Borrow(P->disk_mtime) : Ref(GetDiskModTimeUsed(sh, loc.get()));
    if (!mtime) return nullptr;
    // The key names the target first and then the source: the scan name for derived records,
    // followed by the location and scope that were scanned. This keeps records derived from
    // different scopes for one target apart.
    Ref bkey(reinterpret_cast<PyObject *>(
        g.bf.BlockFactKey(loc.get(), target.get(), sh->fDerivedScanName, P->loc, P->for_scope, 0)));
    if (!bkey) return nullptr;
    Ref empty(PyBytes_FromStringAndSize("", 0));
    if (!empty) return nullptr;
    // The new record takes over the incomplete state of the scanned one, so info derived from a
    // partial record is marked as partial as well.
    PyObject *args[4] = {bkey.get(), empty.get(), mtime.get(), P->incomplete ? Py_True : Py_False};
    rec = Ref(PyObject_Vectorcall(reinterpret_cast<PyObject *>(g.bf.CBlockFactType), args, 4, nullptr));
    if (!rec) return nullptr;
    // Stored before anything is added, so a later call for the same scope during this scan finds
    // this record and extends it instead of starting another.
    if (PyDict_SetItem(dict.get(), key.get(), rec.get()) < 0) return nullptr;
  } else if (!AsBlockFact(rec.get(), "a derived record")) {
    return nullptr;
  }
  // Done for a record just made and for one found in the dictionary. If two called names add to
  // the same scope, the record depends on the scopes seen for both.
  Ref r(PyObject_CallMethodOneArg(rec.get(), Name("MergeScopesSeen"), seen.get()));
  if (!r) return nullptr;
  return PyTuple_Pack(2, rec.get(), existing.get());
}

// Adds one info to a name in a derived record: the info is rewritten so that it reads correctly
// from the target scope, then joined to what the name has there already. `inst` selects the
// dictionary for instance attributes instead of the one for plain names.
PyObject *AddDerivedInfoForName(SS *self, PyObject *derived, int inst, PyObject *name, PyObject *ibytes) {
  if (tvb::AssertionsEnabled() && !PyUnicode_Check(name)) return tvb::RaiseAssertion("name must be a str"), nullptr;
  blockfact::CBlockFact *d = AsBlockFact(derived, "the derived record");
  if (!d) return nullptr;
  Ref hold = Ref::Borrow(derived);
  // The instance dictionary is created at its first use. There is no such step for type_equivs,
  // and a None there raises AttributeError below.
  if (inst && d->inst_type_equivs == Py_None) {
    PyObject *nd = PyDict_New();
    if (!nd) return nullptr;
    Py_SETREF(d->inst_type_equivs, nd);
  }
  Ref dict = Ref::Borrow(inst ? d->inst_type_equivs : d->type_equivs);
  if (dict.IsNone()) {
    PyErr_SetString(PyExc_AttributeError, "'NoneType' object has no attribute 'get'");
    return nullptr;
  }
  if (!PyDict_Check(dict.get())) {
    tvb::RaiseExpected("dict", dict.get());
    return nullptr;
  }
  // The prefixing has to come before the join. What is already stored was prefixed when it was
  // added, and prefixing the joined text would do it a second time.
  Ref info(V(self)->_PrefixInfoBytes(self, ibytes, derived, 0));
  if (!info) return nullptr;
  Ref old = Ref::Borrow(PyDict_GetItemWithError(dict.get(), name));
  if (!old && PyErr_Occurred()) return nullptr;
  if (old && !old.IsNone()) {
    if (!PyBytes_Check(old.get())) {
      tvb::RaiseExpected("bytes", old.get());
      return nullptr;
    }
    // An earlier info for the name is kept and the new one joined to it, so a parameter called
    // once with an int and once with a str ends up with both.
    info = Ref(g.nf.JoinInfoBytes(old.get(), info.get(), 0));
    if (!info) return nullptr;
  }
  if (PyDict_SetItem(dict.get(), name, info.get()) < 0) return nullptr;
  return NoneRef();
}

// Rewrites info written for the scanned scope so that it means the same when read in the derived
// record's scope. Names in the info would otherwise be looked up in the wrong file or scope.
PyObject *PrefixInfoBytes(SS *self, PyObject *ibytes, PyObject *derived) {
  if (RequireBytes(ibytes, "ibytes") < 0) return nullptr;
  blockfact::CBlockFact *d = AsBlockFact(derived, "the derived record");
  if (!d) return nullptr;
  Ref hold = Ref::Borrow(derived);
  Ref prim = Primary(self);
  if (!prim) return nullptr;
  blockfact::CBlockFact *P = BF(prim);
  int same_file = Equal(d->loc, P->loc);
  if (same_file < 0) return nullptr;
  int same_scope = Equal(d->for_scope, P->for_scope);
  if (same_scope < 0) return nullptr;
  PyObject *loc = same_file ? Py_None : P->loc;
  // Just what differs is named. Same file and scope: neither is given; same file, other scope: the
  // scope alone; other file: both, even if the two scope names are equal, since they then belong
  // to different files.
  PyObject *scope = same_file && same_scope ? Py_None : P->for_scope;
  // The quick way for a single info. If there is a ';' somewhere, the text is split outside
  // brackets and strings, because a ';' inside a string literal does not separate infos.
  if (!std::memchr(PyBytes_AS_STRING(ibytes), ';', PyBytes_GET_SIZE(ibytes)))
    return g.nf.PrefixWithLocationAndScope(ibytes, loc, scope, 0);
  Ref parts(Split(ibytes, ";"));
  if (!parts) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parts.get()); i++) {
    PyObject *p = g.nf.PrefixWithLocationAndScope(PyList_GET_ITEM(parts.get(), i), loc, scope, 0);
    if (!p) return nullptr;
    // PyList_SetItem takes over the new reference and releases the old part. Each part is prefixed
    // on its own, since joined infos are read independently and a prefix on the first would not
    // cover the others.
    PyList_SetItem(parts.get(), i, p);
  }
  Ref sep(PyBytes_FromString(";"));
  if (!sep) return nullptr;
  return PyObject_CallMethodOneArg(sep.get(), Name("join"), parts.get());
}

// Resolves an expression as it reads in the scanned scope, optionally reduced to values. The scans
// for attributes, subscripts and arguments come through here by way of the method table, and take
// None to mean that the resolution was incomplete.
PyObject *ResolveInThisScope(SS *self, PyObject *expr_text, int reduce_resolved, PyObject *ctx) {
  HeldBundle sh(self);
  if (!sh) return nullptr;
  Ref prim = Primary(self);
  if (!prim) return nullptr;
  deduceframe::CInferContextObject *c = AsCtx(ctx);
  if (!c) return nullptr;
  Ref hold_ctx = Ref::Borrow(ctx);
  Ref term(g.nf.FullyScopedName(BF(prim)->loc, BF(prim)->for_scope, expr_text, 0));
  if (!term) return nullptr;
  Ref res(Resolve(sh, term.get(), ctx));
  if (!res) return nullptr;
  if (reduce_resolved) {
    res = Ref(ReduceValuesOnly(sh, res.get()));
    if (!res) return nullptr;
  }
  // Before the final try an incomplete resolution gives None, which makes the callers ask for a
  // retry instead of storing partial info. On the final try there is no later chance, so the
  // partial result is returned.
  if (c->fIncomplete && !self->_fFinalTry) return NoneRef();
  return res.release();
}

// ===========================================================================
// Global and nonlocal names

PyObject *AddInfoForGlobal(SS *self, PyObject *name, PyObject *ctx) {
  if (RequireStr(name, "name") < 0) return nullptr;
  Ref prim = Primary(self);
  if (!prim) return nullptr;
  blockfact::CBlockFact *P = BF(prim);
  PyObject *scanned = P->key->for_scope;
  // At module level, whose scope name is empty, a global statement names the scope's own
  // variables, so there is nothing to pass on.
  if (IsEmptyStr(scanned)) return NoneRef();
  Ref target(reinterpret_cast<PyObject *>(g.nf.FullyScopedForScopeName(P->key->for_loc, *g.nf.kModuleScopeName, 0)));
  if (!target) return nullptr;
  Ref pair(CallDerivedInfo(self, target.get(), ctx));
  if (!pair) return nullptr;
  PyObject *derived, *existing;
  if (UnpackPair(pair.get(), &derived, &existing) < 0) return nullptr;
  if (derived == Py_None) return NoneRef();
  // The first info says that the module's name is the same as the name in the scanned scope.
  // _AddDerivedInfoForName adds the scope prefix, so for `x` in a function f it reads as the x of
  // f, not as the module's x defined by itself.
  Ref same(ConcatBytes({Var(g.nf.kPlainEquivSpec), Utf8(name)}));
  if (!same) return nullptr;
  Ref r(V(self)->_AddDerivedInfoForName(self, derived, 0, name, same.get(), 0));
  if (!r) return nullptr;
  // Reads what the scanned scope itself records for the name. None means it records nothing, and
  // the equivalence written above is then the whole result.
  Ref value(blockfact::GetInfoBytes(P, name, Py_None, 0));
  if (!value) return nullptr;
  if (value.IsNone()) return NoneRef();
  Ref parts(Split(value.get(), ";"));
  if (!parts) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parts.get()); i++) {
    PyObject *part = PyList_GET_ITEM(parts.get(), i);
    if (!PyBytes_Check(part)) continue;
    // Just assignments and type hints that were set are copied. Other infos of the name, such as
    // the ones for calls, describe its use in the scanned scope and are left there.
    if (!StartsWith(part, *g.nf.kSetPrefix) && !StartsWith(part, *g.nf.kSetTypeHintPrefix)) continue;
    Ref r2(V(self)->_AddDerivedInfoForName(self, derived, 0, name, part, 0));
    if (!r2) return nullptr;
  }
  return NoneRef();
}

PyObject *AddInfoForNonlocal(SS *self, PyObject *name, PyObject *ctx) {
  if (RequireStr(name, "name") < 0) return nullptr;
  HeldBundle sh(self);
  if (!sh) return nullptr;
  Ref prim = Primary(self);
  if (!prim) return nullptr;
  blockfact::CBlockFact *P = BF(prim);
  Ref file = Ref::Borrow(P->key->for_loc);
  PyObject *scanned = P->key->for_scope;
  if (IsEmptyStr(scanned)) return NoneRef();
  // Starts at the parent, because a nonlocal name is by definition bound outside the function that
  // declares it.
  Ref scope(g.nf.ParentScopeName(scanned, 0));
  // Walks outwards and stops at the module scope, whose name is empty, since nonlocal does not
  // reach module variables. A parent that is not a str also ends the walk, and a null ends it with
  // the error reported after the loop.
  while (scope && PyUnicode_Check(scope.get()) && PyUnicode_GET_LENGTH(scope.get()) > 0) {
    Ref rec(GetBlockFact(sh, file.get(), scope.get()));
    if (!rec) return nullptr;
    // A class body is no enclosing scope of the functions defined in it: a
    // nonlocal name of a method is never the class's own name of that name.
    if (!rec.IsNone() && BF(rec)->scope_kind != *g.nf.kClassKind) {
      Ref value(blockfact::GetInfoBytes(BF(rec), name, Py_None, 0));
      if (!value) return nullptr;
      if (!value.IsNone()) {
        // The scope counts as the owner just when it assigns the name itself. If it merely uses
        // the name the walk goes on outwards, so for nested functions a, b and c with `x = 1` in
        // a, a nonlocal x in c is credited to a.
        Py_ssize_t pos = g.nf.NonNestedFindBytes(value.get(), *g.nf.kSetPrefix, 0, nullptr);
        if (pos < 0 && PyErr_Occurred()) return nullptr;
        if (pos != -1) {
          Ref same(ConcatBytes({Var(g.nf.kPlainEquivSpec), Utf8(name)}));
          if (!same) return nullptr;
          PyObject *t = reinterpret_cast<PyObject *>(g.nf.FullyScopedForScopeName(file.get(), scope.get(), 0));
          if (AddToTarget(self, t, ctx, 0, name, {same.get()}) < 0) return nullptr;
          // The nearest scope that binds the name is the one meant, so the search ends there even
          // when DerivedInfo refused to take more info for it.
          return NoneRef();
        }
      }
    }
    scope = Ref(g.nf.ParentScopeName(scope.get(), 0));
  }
  if (!scope) return nullptr;
  return NoneRef();
}

// ===========================================================================
// Attribute and item assignments

int ScanForSetAttr(SS *self, PyObject *name, PyObject *set_ibytes, PyObject *parent_ctx) {
  // The item's own info is not read: the whole value of the name is copied.
  if (RequireStr(name, "name") < 0) return -1;
  if (set_ibytes != Py_None && RequireBytes(set_ibytes, "set_ibytes") < 0) return -1;
  if (RequireOptional(parent_ctx, g.df.CInferContext, "parent_ctx") < 0) return -1;
  if (tvb::AssertionsEnabled()) {
    int indexed = NamefactsTest("IsIndexedArgName", {name});
    if (indexed < 0) return -1;
    Ref dot(PyUnicode_FromString("."));
    int has_dot = dot ? PySequence_Contains(name, dot.get()) : -1;
    if (has_dot < 0) return -1;
    if (indexed || !has_dot) return tvb::RaiseAssertion("not an attribute assignment target");
  }
  HeldBundle sh(self);
  if (!sh) return -1;
  Ref prim = Primary(self);
  if (!prim) return -1;
  // Splits the target into object and attribute. For "a.b.c" the parts are a, b and c, n is 3, the
  // attribute is c, and the object is joined again from the first two as "a.b".
  Ref parts(Split(name, "."));
  if (!parts) return -1;
  Py_ssize_t n = PyList_GET_SIZE(parts.get());
  if (n <= 1) return 0;
  Ref attr = Ref::Borrow(PyList_GET_ITEM(parts.get(), n - 1));
  Ref head(PyList_GetSlice(parts.get(), 0, n - 1));
  Ref dot(PyUnicode_FromString("."));
  if (!head || !dot) return -1;
  Ref obj(PyUnicode_Join(dot.get(), head.get()));
  if (!obj) return -1;
  int single = NamefactsTest("IsSingleNameToken", {attr.get()});
  // One return serves two cases: 0 when the last part is no plain name, for instance when it
  // carries a subscript, and -1 when the test failed.
  if (single <= 0) return single;
  Ref ctx(SubContext(parent_ctx, "parent_ctx"));
  if (!ctx) return -1;
  Ref res(V(self)->_ResolveInThisScope(self, obj.get(), 1, ctx.get(), 0));
  if (!res) return -1;
  // A result of 1 tells the caller that the object was not fully resolved and the name should be
  // tried again; 0 means done and -1 is an error.
  if (res.IsNone()) return 1;
  if (RequireResolvedSet(res.get()) < 0) return -1;
  Ref values(Snapshot(res.get()));
  if (!values) return -1;
  // The kept values with their kinds: 0 instance, 1 class, 2 module.
  std::vector<std::pair<PyObject *, int>> kept;
  // The vector holds borrowed pointers into the `values` list, which therefore has to stay alive
  // until the second loop is done.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.get()); i++) {
    PyObject *v = PyList_GET_ITEM(values.get(), i);
    int kind = -1;
    const Kind tests[3] = {Kind::Instance, Kind::Class, Kind::Module};
    // The tests run in the order instance, class, module and stop at the first that holds, so a
    // value is given one kind. One that matches none of them has no scope to carry attributes and
    // is skipped.
    for (int k = 0; k < 3 && kind < 0; k++) {
      int r = Is(v, tests[k]);
      if (r < 0) return -1;
      if (r) kind = k;
    }
    if (kind < 0) continue;
    Ref loc(LocOf(v));
    if (!loc) return -1;
    // Values from files that take no derived info are dropped before the recorded info is read and
    // split, which may then not be needed at all.
    int want = V(self)->_AddDerivedFor(self, loc.get(), 0);
    if (want < 0) return -1;
    if (want) kept.emplace_back(v, kind);
  }
  if (kept.empty()) return 0;
  Ref value(blockfact::GetInfoBytes(BF(prim), name, Py_None, 0));
  if (!value) return -1;
  if (value.IsNone()) return 0;
  Ref infos(Split(value.get(), ";"));
  if (!infos) return -1;
  for (auto &kv : kept) {
    PyObject *v = kv.first;
    Ref loc(LocOf(v));
    if (!loc) return -1;
    Ref scope;
    int inst = 0;
    if (kv.second == 0) {
      Ref cls(Get(v, Getter::ClassNameOfInstance));
      if (!cls) return -1;
      if (cls.IsNone()) continue;
      // An object of a specialised generic class (Box|0|[int|0|]) has its
      // attributes in the instance scope of the class itself: the
      // specialised name has no scope of its own.
      if (PyUnicode_Check(cls.get())) {
        Py_ssize_t open = PyUnicode_FindChar(cls.get(), '[', 0, PyUnicode_GET_LENGTH(cls.get()), 1);
        // PyUnicode_FindChar gives -1 when the character is not there and -2 on error, so the two
        // must be told apart before `open` is used as a position.
        if (open == -2) return -1;
        if (open >= 0 && !(cls = Ref(g.nf.RemoveAllScopeNameSubscripts(cls.get(), 0)))) return -1;
      }
      // Attributes set through an object belong to the class's instance scope. `inst` also makes
      // _AddDerivedInfoForName write to inst_type_equivs instead of type_equivs.
      scope = Ref(g.nf.GetInstanceNameForClass(cls.get(), 0));
      inst = 1;
    } else if (kv.second == 1) {
      scope = Ref(Get(v, Getter::DefinedScopeName));
      // A class value without a defined scope name gives no place to write to. It is passed over,
      // and the other values still get their info.
      if (scope && scope.IsNone()) continue;
    } else {
      scope = Ref::Borrow(*g.nf.kModuleScopeName);
    }
    if (!scope) return -1;
    Ref target(reinterpret_cast<PyObject *>(g.nf.FullyScopedForScopeName(loc.get(), scope.get(), 0)));
    if (!target) return -1;
    Ref pair(CallDerivedInfo(self, target.get(), ctx.get()));
    if (!pair) return -1;
    PyObject *derived, *existing;
    if (UnpackPair(pair.get(), &derived, &existing) < 0) return -1;
    if (derived == Py_None) continue;
    // Every info of the name is copied, with no selection by prefix as for a global. The attribute
    // name alone is the key, as the target scope already stands for the object.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(infos.get()); i++) {
      Ref r(V(self)->_AddDerivedInfoForName(self, derived, inst, attr.get(), PyList_GET_ITEM(infos.get(), i), 0));
      if (!r) return -1;
    }
  }
  return 0;
}

int ScanSubscriptTarget(SS *self, PyObject *name, PyObject *compound_ibytes, PyObject *parent_ctx) {
  if (RequireStr(name, "name") < 0) return -1;
  if (compound_ibytes != Py_None && RequireBytes(compound_ibytes, "compound_ibytes") < 0) return -1;
  if (tvb::AssertionsEnabled()) {
    // The index relies on the length test before it: an empty name has no last character to read.
    Py_ssize_t n = PyUnicode_GET_LENGTH(name);
    if (n == 0 || PyUnicode_READ_CHAR(name, n - 1) != ']') return tvb::RaiseAssertion("not a subscript target");
  }
  Ref prim = Primary(self);
  if (!prim) return -1;
  // Separates the name from its trailers: d[k] gives "d" and "[k]". None means that the text could
  // not be split this way, and the target is then ignored.
  Ref parts(g.nf.SplitTrailers(name, 0));
  if (!parts) return -1;
  if (parts.IsNone()) return 0;
  if (!PyList_Check(parts.get())) {
    tvb::RaiseExpected("list", parts.get());
    return -1;
  }
  Py_ssize_t np = PyList_GET_SIZE(parts.get());
  if (np < 2) return 0;
  PyObject *last = PyList_GET_ITEM(parts.get(), np - 1);
  if (!PyUnicode_Check(last)) return 0;
  Py_ssize_t ln = PyUnicode_GET_LENGTH(last);
  // Fewer than three characters would be "[]", a subscript with no key. The lengths are tested
  // first, so both characters read here exist.
  if (ln < 3 || PyUnicode_READ_CHAR(last, 0) != '[' || PyUnicode_READ_CHAR(last, ln - 1) != ']') return 0;
  // Just one name with one subscript is handled. For a.b[k] or d[i][k] there are more than two
  // parts and nothing is derived.
  if (np != 2) return 0;
  // The result is a type hint for the object's name in the scanned scope, so it is the scanned
  // file that must take derived info.
  int want = V(self)->_AddDerivedFor(self, BF(prim)->loc, 0);
  if (want <= 0) return want;
  {
    Ref colon(PyUnicode_FromString(":"));
    if (!colon) return -1;
    namefacts::NonNestedFindOpt opt{2, 1, -1, 0};
    Py_ssize_t pos = g.nf.NonNestedFind(last, colon.get(), 0, &opt);
    if (pos < 0 && PyErr_Occurred()) return -1;
    // A colon directly inside the brackets makes the key a slice, as in d[1:2]. It says nothing
    // about the key type of the container, so the target is skipped. A colon nested deeper, as in
    // d[{1: 2}], does not count.
    if (pos != -1) return 0;
  }
  // Drops the brackets: for "[k]", of length 3, characters 1 up to but not including 2 are taken,
  // which is "k".
  Ref key_text(PyUnicode_Substring(last, 1, ln - 1));
  Ref obj = Ref::Borrow(PyList_GET_ITEM(parts.get(), 0));
  if (!key_text) return -1;
  Ref ctx(SubContext(parent_ctx, "parent_ctx"));
  if (!ctx) return -1;
  Ref res(V(self)->_ResolveInThisScope(self, obj.get(), 1, ctx.get(), 0));
  if (!res) return -1;
  if (res.IsNone()) return 1;
  HeldBundle sh(self);
  if (!sh) return -1;
  Ref details(GetClassDetails(sh, res.get(), ctx.get(), true));
  if (!details) return -1;
  // Without class details there is nothing to specialise. The time is checked all the same, so
  // that details missing for lack of time lead to a retry instead of being taken for final.
  if (details.IsNone()) return CtxOutOfTime(ctx.get());
  Ref suffix(PyUnicode_FromString(".__setitem__"));
  if (!suffix) return -1;
  Ref setitem_text(PyUnicode_Concat(obj.get(), suffix.get()));
  if (!setitem_text) return -1;
  // Treats d[k] = v as the call d.__setitem__(k, v). The result is not reduced to values here,
  // because the methods themselves are wanted.
  Ref setitem(V(self)->_ResolveInThisScope(self, setitem_text.get(), 0, ctx.get(), 0));
  if (!setitem) return -1;
  if (setitem.IsNone()) return 1;
  if (RequireResolvedSet(setitem.get()) < 0) return -1;
  if (PySet_GET_SIZE(setitem.get()) == 0) return 0;
  Ref methods(V(self)->_GetTypevarMethodList(self, setitem.get(), ctx.get(), 0));
  if (!methods) return -1;
  Py_ssize_t nm = PyObject_Size(methods.get());
  if (nm < 0) return -1;
  // If no resolved __setitem__ has a parameter annotated with a type variable, the assignment
  // cannot tell anything about the class's subscripts.
  if (nm == 0) return 0;
  // The key as the argument text of a call (stripped, as such texts are).
  Ref stripped(PyObject_CallMethodNoArgs(key_text.get(), Name("strip")));
  if (!stripped) return -1;
  Ref key_info(V(self)->_GetInfoBytesForResolvedArgText(self, stripped.get(), ctx.get(), 0));
  if (!key_info) return -1;
  if (key_info.IsNone()) return 1;
  Ref args(PyList_New(2));
  if (!args) return -1;
  PyList_SET_ITEM(args.get(), 0, NewRef(key_info.get()));
  // The order is that of the parameters of __setitem__ after self: key, then value.
  // PyList_SET_ITEM takes over a reference, hence NewRef for objects held elsewhere. A value info
  // of None stays in its place and binds nothing.
  PyList_SET_ITEM(args.get(), 1, NewRef(compound_ibytes));
  Ref values(Snapshot(setitem.get()));
  if (!values) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.get()); i++) {
    // The resolved values are passed on unfiltered. _ProcessSingleCalledTypevarMethod returns 0
    // for one that is no method, or whose class has no type variables, so they need no sorting out
    // here.
    int r = V(self)->_ProcessSingleCalledTypevarMethod(self, obj.get(), details.get(), PyList_GET_ITEM(values.get(), i),
                                                       args.get(), ctx.get(), 0);
    if (r < 0) return -1;
  }
  return 0;
}

// ===========================================================================
// Called names and their callables

// 1 when the name that heads `text` (a call's callee or argument, as the
// node walker wrote it) is also bound inside an expression of the scanned
// scope: a comprehension variable or a lambda parameter, which the record
// marks with a ':h' info. Such a name is another variable inside its
// expression than the scope's own name of that spelling, and the called info
// does not tell which one a call used: the scope's values of the name say
// nothing sure of what the call passes or calls. 0 when not, -1 on error.
int HeadBoundWithinExpr(SS *self, PyObject *text) {
  Ref utf8(Utf8(text));
  if (!utf8) return -1;
  int tt = quickreach::api.GetTokenType(utf8.get(), 0, nullptr);
  if (tt < 0 && PyErr_Occurred()) return -1;
  // A text that starts with something other than a name, such as a literal or a bracket, has no
  // head that could be bound inside an expression.
  if (tt != quickreach::kTokenId_NAME) return 0;
  Py_ssize_t end = quickreach::api.GetTokenEnd(utf8.get(), 0, 0, 0);
  if (end < 0 && PyErr_Occurred()) return -1;
  // The end is a byte position in the UTF-8 text. It is checked against the length before the head
  // is cut out there: for "row.name" the first token ends at 3 and the head is "row".
  if (end <= 0 || end > PyBytes_GET_SIZE(utf8.get())) return 0;
  Ref head(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(utf8.get()), end, "strict"));
  if (!head) return -1;
  Ref prim = Primary(self);
  if (!prim) return -1;
  Ref value(blockfact::GetInfoBytes(BF(prim), head.get(), Py_None, 0));
  if (!value) return -1;
  // A name the scanned record knows nothing of, such as a builtin, has no marks and is used as it
  // stands.
  if (value.IsNone()) return 0;
  Ref parts(Split(value.get(), ";"));
  if (!parts) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parts.get()); i++) {
    PyObject *part = PyList_GET_ITEM(parts.get(), i);
    // One marked info is enough, even if the scope also assigns the name elsewhere: it cannot be
    // told which of the two the call meant.
    if (PyBytes_Check(part) && StartsWith(part, *g.nf.kWithinExprPrefix)) return 1;
  }
  return 0;
}

// Carries the types used at a call to the functions called, and to the object if its class is
// generic. The callables are resolved first, then argument infos go into the derived records of
// the callables, and last the type variables of the object's class are bound. Returns 0 when done,
// 1 to be tried again, -1 on error.
int ScanCalledName(SS *self, PyObject *name, PyObject *called_ibytes, PyObject *parent_ctx) {
  if (RequireStr(name, "name") < 0 || RequireBytes(called_ibytes, "called_ibytes") < 0) return -1;
  if (tvb::AssertionsEnabled() && !StartsWith(called_ibytes, *g.nf.kCalledPrefix))
    return tvb::RaiseAssertion("not a called info");
  Ref prim = Primary(self);
  if (!prim) return -1;
  int within = HeadBoundWithinExpr(self, name);
  // A name that is also bound inside an expression is skipped without asking for a retry, as
  // another try would find the same marks.
  if (within) return within < 0 ? -1 : 0;
  Ref ctx(SubContext(parent_ctx, "parent_ctx"));
  if (!ctx) return -1;
  Ref term(g.nf.FullyScopedName(BF(prim)->loc, BF(prim)->for_scope, name, 0));
  if (!term) return -1;
  Ref callables(V(self)->_GetCallables(self, term.get(), ctx.get(), 0));
  if (!callables) return -1;
  // None means that the callables could not be fully resolved yet, while an empty collection means
  // that there are none. The first asks for a retry, the second is final.
  if (callables.IsNone()) return 1;
  Py_ssize_t nc = PyObject_Size(callables.get());
  if (nc < 0) return -1;
  if (nc == 0) return 0;
  Ref derived_list(V(self)->_GetDerivedListForCallables(self, callables.get(), ctx.get(), 0));
  if (!derived_list) return -1;
  Py_ssize_t nd = PyObject_Size(derived_list.get());
  if (nd < 0) return -1;
  // The argument infos are worked out at most once and just when one of the two uses needs them,
  // since each argument may cost a resolution.
  Ref args;
  if (nd > 0) {
    args = Ref(V(self)->_GetArgInfoBytesList(self, called_ibytes, ctx.get(), 0));
    if (!args) return -1;
    Py_ssize_t na = PyObject_Size(args.get());
    if (na < 0) return -1;
    if (na > 0) {
      Ref r(V(self)->_AddInfoForUsedArgs(self, derived_list.get(), args.get(), ctx.get(), 0));
      if (!r) return -1;
    }
  }
  Ref methods(V(self)->_GetTypevarMethodList(self, callables.get(), ctx.get(), 0));
  if (!methods) return -1;
  Py_ssize_t nm = PyObject_Size(methods.get());
  if (nm < 0) return -1;
  if (nm > 0) {
    if (!args) {
      args = Ref(V(self)->_GetArgInfoBytesList(self, called_ibytes, ctx.get(), 0));
      if (!args) return -1;
    }
    Py_ssize_t na = PyObject_Size(args.get());
    if (na < 0) return -1;
    // A result of 1 is not returned from here directly. When it came from an incomplete
    // resolution, the context is marked and the test of fIncomplete below asks for the retry.
    if (na > 0 &&
        V(self)->_AddInfoForSpecializedGenerics(self, name, methods.get(), args.get(), ctx.get(), 0) < 0)
      return -1;
  }
  // An argument whose resolution was incomplete gave no entry: the call is
  // tried once more, as an incomplete resolution of the callables is. For
  // want of a scan, the retry comes after the scans the engine asked for;
  // for any other reason (a resolution cut where it met itself again, say)
  // it takes the partial result, which a first try never does. Nothing else
  // would ever bring that argument back: no record depends on the scopes it
  // missed.
  if (!self->_fFinalTry) {
    deduceframe::CInferContextObject *c = AsCtx(ctx.get());
    if (!c) return -1;
    if (c->fIncomplete) return 1;
  }
  // Running out of time gives 1 on the final try too, because this check stands outside the test
  // of _fFinalTry.
  return CtxOutOfTime(ctx.get());
}

PyObject *GetCallables(SS *self, PyObject *fully_scoped, PyObject *ctx) {
  if (fully_scoped != Py_None && !PyObject_TypeCheck(fully_scoped, g.nf.CFullyScopedName)) {
    ArgTypeError("fully_scoped", g.nf.CFullyScopedName->tp_name, fully_scoped);
    return nullptr;
  }
  HeldBundle sh(self);
  if (!sh) return nullptr;
  deduceframe::CInferContextObject *c = AsCtx(ctx);
  if (!c) return nullptr;
  Ref hold_ctx = Ref::Borrow(ctx);
  Ref resolved(Resolve(sh, fully_scoped, ctx));
  if (!resolved) return nullptr;
  // What happens depends on the reason. If a scan is missing or the time ran out, the result is
  // given up for a retry. For other reasons the mark is cleared and the partial result is used, so
  // later tests of fIncomplete see just what the lookups below add.
  if (c->fIncomplete) {
    Ref reason = Ref::Borrow(c->fReasonIncomplete);
    PyObject *cannot = ReasonConstant("kCannotScan");
    PyObject *late = ReasonConstant("kOutOfTime");
    if (!cannot || !late) return nullptr;
    int stop = Equal(reason.get(), cannot);
    // The second comparison runs just when the first says not equal; an error in either leaves -1
    // in `stop`, so one test covers both.
    if (stop == 0) stop = Equal(reason.get(), late);
    if (stop < 0) return nullptr;
    if (stop) {
      if (!self->_fFinalTry) return NoneRef();
    } else {
      Ref r(c->vtab->ClearIncomplete(c, 0));
      if (!r) return nullptr;
    }
  }
  // No result counts as an empty set, not as None: None would make ScanCalledName ask for a retry.
  if (resolved.IsNone()) return PySet_New(nullptr);
  if (RequireResolvedSet(resolved.get()) < 0) return nullptr;
  // The engine's set is never changed: the first change works on a copy.
  Ref callables = Ref::Borrow(resolved.get());
  bool copied = false;
  auto own = [&]() -> int {
    if (copied) return 0;
    // Copies the set at the first change. A later call finds `copied` set and does nothing, so a
    // result that needs no change is returned without a copy being made.
    Ref copy(PySet_New(resolved.get()));
    if (!copy) return -1;
    callables = std::move(copy);
    copied = true;
    return 0;
  };
  // The loop walks a list and not the set, so adding to and removing from `callables` inside it
  // does not disturb the walk, and constructors that were added are not examined in turn.
  Ref values(Snapshot(resolved.get()));
  if (!values) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.get()); i++) {
    PyObject *v = PyList_GET_ITEM(values.get(), i);
    int d = Is(v, Kind::Def);
    if (d < 0) return nullptr;
    int h = d ? 0 : Is(v, Kind::TypeHint);
    if (h < 0) return nullptr;
    if (!d && !h) {
      // What remains are functions and type hints. A class or an instance is taken out here and
      // replaced below by the methods that a call of it runs.
      if (own() < 0 || PySet_Discard(callables.get(), v) < 0) return nullptr;
    }
    int is_class = Is(v, Kind::Class);
    if (is_class < 0) return nullptr;
    if (is_class) {
      Ref cls(Get(v, Getter::DefinedScopeName));
      if (!cls) return nullptr;
      if (cls.IsNone()) continue;
      Ref inst(g.nf.GetInstanceNameForClass(cls.get(), 0));
      Ref loc(LocOf(v));
      if (!inst || !loc) return nullptr;
      // A call of a class passes its arguments to __init__ and __new__, so both are looked up. The
      // lookup uses the instance scope of the class, and the name is written as a trailer with its
      // dot.
      for (const char *text : {".__init__", ".__new__"}) {
        Ref t(PyBytes_FromString(text));
        if (!t) return nullptr;
        Ref term(g.nf.FullyScopedName(loc.get(), inst.get(), t.get(), 0));
        if (!term) return nullptr;
        Ref found(Resolve(sh, term.get(), ctx));
        if (!found) return nullptr;
        // The context was clean or on its final try before this lookup, so a mark found here comes
        // from a constructor. The whole set is given up for a retry instead of returning a class
        // with one of its constructors missing.
        if (c->fIncomplete && !self->_fFinalTry) return NoneRef();
        if (found.IsNone()) continue;
        if (own() < 0) return nullptr;
        Ref it(PyObject_GetIter(found.get()));
        if (!it) return nullptr;
        while (PyObject *x = PyIter_Next(it.get())) {
          int rc = PySet_Add(callables.get(), x);
          Py_DECREF(x);
          if (rc < 0) return nullptr;
        }
        // PyIter_Next returns null both at the end and on an error, so the exception has to be
        // tested after the loop.
        if (PyErr_Occurred()) return nullptr;
      }
      continue;
    }
    int is_inst = Is(v, Kind::Instance);
    if (is_inst < 0) return nullptr;
    if (is_inst) {
      // The copy must be made before the set is handed on, because _AddMethodToResolved adds to it
      // in place. Without it the engine's own set would be changed.
      if (own() < 0) return nullptr;
      Ref loc(LocOf(v));
      Ref cls(Get(v, Getter::ClassNameOfInstance));
      if (!loc || !cls) return nullptr;
      if (cls.IsNone()) continue;
      // Looked up as an attribute of the instance, as the call finds it: the
      // method comes back bound (the instance is its parameter 0, not the
      // first argument of the call), and one inherited from a base class is
      // found too. Looked up by name in the class body it would be unbound
      // and the base classes not searched.
      Ref inst(g.nf.GetInstanceNameForClass(cls.get(), 0));
      Ref method(PyBytes_FromString(".__call__"));
      if (!inst || !method) return nullptr;
      Ref r(V(self)->_AddMethodToResolved(self, loc.get(), inst.get(), method.get(), callables.get(), ctx, 0));
      if (!r) return nullptr;
    }
  }
  return callables.release();
}

PyObject *AddMethodToResolved(SS *self, PyObject *loc, PyObject *scope_name, PyObject *method_name,
                              PyObject *resolved, PyObject *ctx) {
  // Requires a real set and not a frozenset, since the method's result is what it adds to this
  // argument. The return value is None and carries nothing.
  if (!PySet_Check(resolved)) {
    ArgTypeError("resolved", "set", resolved);
    return nullptr;
  }
  HeldBundle sh(self);
  if (!sh) return nullptr;
  if (!AsCtx(ctx)) return nullptr;
  Ref term(g.nf.FullyScopedName(loc, scope_name, method_name, 0));
  if (!term) return nullptr;
  Ref found(Resolve(sh, term.get(), ctx));
  if (!found) return nullptr;
  if (found.IsNone()) return NoneRef();
  Ref values(Snapshot(found.get()));
  if (!values) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.get()); i++) {
    PyObject *v = PyList_GET_ITEM(values.get(), i);
    // Just functions are added. If __call__ resolves to an object or a class instead, it is left
    // out and not followed any further.
    int d = Is(v, Kind::Def);
    if (d < 0) return nullptr;
    if (d && PySet_Add(resolved, v) < 0) return nullptr;
  }
  return NoneRef();
}

PyObject *GetDerivedListForCallables(SS *self, PyObject *resolved, PyObject *ctx) {
  // Turns callables into triples (derived record, callable, existing record), the form
  // _AddInfoForUsedArgs reads. Callables without a place to write to are left out, so the list may
  // be shorter than the set.
  if (RequireSet(resolved, "resolved") < 0) return nullptr;
  Ref values(Snapshot(resolved));
  if (!values) return nullptr;
  Ref out(PyList_New(0));
  if (!out) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.get()); i++) {
    PyObject *v = PyList_GET_ITEM(values.get(), i);
    Ref loc(LocOf(v));
    if (!loc) return nullptr;
    int want = V(self)->_AddDerivedFor(self, loc.get(), 0);
    if (want < 0) return nullptr;
    if (!want) continue;
    Ref target;
    int d = Is(v, Kind::Def);
    if (d < 0) return nullptr;
    if (d) {
      Ref scope(Get(v, Getter::DefinedScopeName));
      if (!scope) return nullptr;
      if (scope.IsNone()) continue;
      // For a function the record is that of its own scope, because its parameters are names there
      // and the argument types are stored under them.
      target = Ref(reinterpret_cast<PyObject *>(g.nf.FullyScopedForScopeName(loc.get(), scope.get(), 0)));
    } else {
      int h = Is(v, Kind::TypeHint);
      if (h < 0) return nullptr;
      if (!h) continue;
      Ref cls(V(self)->_FindNamedTupleClassName(self, v, 0));
      if (!cls) return nullptr;
      // A type hint is useful here just when it stands for a named-tuple class, whose call creates
      // a tuple. Other hints have no parameters to describe.
      if (cls.IsNone()) continue;
      Ref scope(ScopeOf(v));
      if (!scope) return nullptr;
      // A named tuple made by a call has no scope of its own, so the record is that of the scope
      // the hint stands in. The class name goes into the key of each argument instead, in
      // AddInfoForUsedArgs.
      target = Ref(reinterpret_cast<PyObject *>(g.nf.FullyScopedForScopeName(loc.get(), scope.get(), 0)));
    }
    if (!target) return nullptr;
    Ref pair(CallDerivedInfo(self, target.get(), ctx));
    if (!pair) return nullptr;
    PyObject *derived, *existing;
    if (UnpackPair(pair.get(), &derived, &existing) < 0) return nullptr;
    if (derived == Py_None) continue;
    if (tvb::AppendNew(out.get(), PyTuple_Pack(3, derived, v, existing)) < 0) return nullptr;
  }
  return out.release();
}

// ===========================================================================
// Argument types at call sites

namespace {

PyObject *LiteralInfo(const char *type_name) {
  Ref t(PyBytes_FromString(type_name));
  if (!t) return nullptr;
  return g.nf.BuildLiteralInfo(t.get(), Py_None, 0);
}

// The major version of the interpreter the analysed code is for, as the
// location cache of the held bundle tells it; -1 with an exception set when
// it cannot be asked.
int AnalysedMajorVersion(SS *self) {
  // Callers test the result for a negative value together with a pending exception. They ask just
  // for literals whose type depends on the version, which are u'' strings and numbers with an L
  // suffix.
  HeldBundle sh(self);
  if (!sh) return -1;
  namefacts::CLocationCacheObject *lc = AsLocCache(sh->fLocCache);
  if (!lc) return -1;
  Ref hold = Ref::Borrow(sh->fLocCache);
  return namefacts::LocCacheVtab(lc)->GetPythonMajorVersion(lc, 0);
}

// The type of a bracketed display from its tokens: "dict", "set", "list",
// "tuple", or null for none (a display followed by more text, or brackets
// that make no display).
const char *DisplayType(PyObject *utf8, int opener, int *error) {
  *error = 0;
  // Runs a tokenizer over the text and notes what stands directly inside the outer brackets. The
  // text is known to start with the bracket given in `opener`, as the caller has read its first
  // token.
  Ref tok(PyObject_CallOneArg(reinterpret_cast<PyObject *>(quickreach::api.CStringTokenizerType), utf8));
  if (!tok) {
    *error = 1;
    return nullptr;
  }
  if (!PyObject_TypeCheck(tok.get(), quickreach::api.CStringTokenizerType)) {
    tvb::RaiseExpected(quickreach::api.CStringTokenizerType->tp_name, tok.get());
    *error = 1;
    return nullptr;
  }
  auto *t = reinterpret_cast<quickreach::CStringTokenizer *>(tok.get());
  Py_ssize_t count = 0;
  bool colon = false, comma = false, double_star = false;
  while (!t->fDone) {
    count++;
    // After the first token, a prior nesting of 0 means that the outer bracket has been closed and
    // more follows. In (a, b)[0] that is the second bracket, and the type of the whole is then not
    // that of the display. `*error` stays 0, so null means no type.
    if (count > 1 && t->fPriorNestingCount == 0) return nullptr;
    // Just tokens at depth one count. In [(1, 2)] or {f(a, b)} the comma is deeper, and in
    // {x[1:2]} the colon is, so they do not decide the type of the outer display.
    if (t->fPriorNestingCount == 1) {
      if (t->fTokenID == quickreach::kTokenId_COLON) colon = true;
      if (t->fTokenID == quickreach::kTokenId_COMMA) comma = true;
      if (t->fTokenID == quickreach::kTokenId_DOUBLESTAR) double_star = true;
    }
    Ref r(t->vtab->Next(t, 0));
    if (!r) {
      *error = 1;
      return nullptr;
    }
  }
  // Two tokens are the brackets alone. So {} is a dict, as are {1: 2} and {**a}, while {1, 2} has
  // neither a colon nor a double star at depth one and is a set.
  if (opener == quickreach::kTokenId_LBRACE) return (count == 2 || colon || double_star) ? "dict" : "set";
  if (opener == quickreach::kTokenId_LSQB) return "list";
  // A parenthesised expression is a tuple only when empty or holding a
  // comma directly inside: (a) is just a.
  return (count == 2 || comma) ? "tuple" : nullptr;
}

}  // namespace

PyObject *GetInfoBytesForResolvedArgText(SS *self, PyObject *arg_text, PyObject *ctx) {
  // Gives the type of one argument as info bytes: literals and displays from their tokens, names
  // by resolving them in the scanned scope. None stands for a type that cannot be told, null for
  // an error.
  if (RequireStr(arg_text, "arg_text") < 0) return nullptr;
  Ref utf8(Utf8(arg_text));
  if (!utf8) return nullptr;
  const char *s = PyBytes_AS_STRING(utf8.get());
  Py_ssize_t n = PyBytes_GET_SIZE(utf8.get());
  int tt = quickreach::api.GetTokenType(utf8.get(), 0, nullptr);
  if (tt < 0 && PyErr_Occurred()) return nullptr;
  Py_ssize_t end = quickreach::api.GetTokenEnd(utf8.get(), 0, 0, 0);
  if (end < 0 && PyErr_Occurred()) return nullptr;
  if ((tt == quickreach::kTokenId_PLUS || tt == quickreach::kTokenId_MINUS) && PyUnicode_GET_LENGTH(arg_text) >= 2) {
    Py_UCS4 second = PyUnicode_READ_CHAR(arg_text, 1);
    // A sign in front of a number belongs to it: for "-5" or "-.5" the token after the sign is
    // read instead, so the text is handled as a number. In "-x" the token stays a sign and the
    // result is None.
    if (Py_UNICODE_ISDIGIT(second) || second == '.') {
      quickreach::GetTokenTypeOpt opt{1, 1, 0};
      tt = quickreach::api.GetTokenType(utf8.get(), 0, &opt);
      if (tt < 0 && PyErr_Occurred()) return nullptr;
      end = quickreach::api.GetTokenEnd(utf8.get(), 1, 0, 0);
      if (end < 0 && PyErr_Occurred()) return nullptr;
    }
  }
  if (tt == quickreach::kTokenId_NAME) {
    // None, True and False are read as names by the tokenizer, so they must be recognised before
    // the text is resolved like a variable.
    if (PyUnicode_CompareWithASCIIString(arg_text, "None") == 0) return LiteralInfo("None");
    if (PyUnicode_CompareWithASCIIString(arg_text, "True") == 0 ||
        PyUnicode_CompareWithASCIIString(arg_text, "False") == 0)
      return LiteralInfo("bool");
    int within = HeadBoundWithinExpr(self, arg_text);
    // The name may stand for a comprehension variable or a lambda parameter here, so the type
    // found in the scope could be wrong. None leaves the argument without info.
    if (within) return within < 0 ? nullptr : NoneRef();
    Ref res(V(self)->_ResolveInThisScope(self, arg_text, 1, ctx, 0));
    if (!res) return nullptr;
    if (res.IsNone()) return NoneRef();
    Py_ssize_t nr = PyObject_Size(res.get());
    if (nr < 0) return nullptr;
    if (nr == 0) return NoneRef();
    // Resolved values are written back as info bytes that read correctly in the scanned scope. An
    // empty set was turned into None just before, since joining nothing would not be an info.
    return V(self)->_GetInfoBytesForReducedResolved(self, res.get(), 0);
  }
  if (tt == quickreach::kTokenId_STRING) {
    // Steps over r and f prefixes, which do not change the type, to the letter that does. For
    // rb'x' the r is skipped and the b gives bytes; for f'x' the loop ends at the quote and the
    // result is str.
    Py_ssize_t i = 0;
    while (i < n && (s[i] == 'r' || s[i] == 'R' || s[i] == 'f' || s[i] == 'F')) i++;
    if (i < n && (s[i] == 'u' || s[i] == 'U')) {
      int major = AnalysedMajorVersion(self);
      if (major < 0 && PyErr_Occurred()) return nullptr;
      // A u prefix means unicode in code for Python 2. In Python 3 it changes nothing and the
      // literal is a str.
      return LiteralInfo(major <= 2 ? "unicode" : "str");
    }
    if (i < n && (s[i] == 'b' || s[i] == 'B')) return LiteralInfo("bytes");
    return LiteralInfo("str");
  }
  if (tt == quickreach::kTokenId_NUMBER) {
    // The number has to be the whole text. In something like 1 + x the first token ends early, and
    // its type need not be that of the expression. This also makes s[n - 1] below the last
    // character of the literal.
    if (end != n) return NoneRef();
    // An imaginary literal is a complex number, whatever its digits.
    if (s[n - 1] == 'j' || s[n - 1] == 'J') return LiteralInfo("complex");
    // 2.x code writes a long with an L suffix (10L).
    if (s[n - 1] == 'l' || s[n - 1] == 'L') {
      int major = AnalysedMajorVersion(self);
      if (major < 0 && PyErr_Occurred()) return nullptr;
      if (major <= 2) return LiteralInfo("long");
    }
    int f = g.nf.IsFloat(arg_text, 0);
    if (f < 0 && PyErr_Occurred()) return nullptr;
    return LiteralInfo(f > 0 ? "float" : "int");
  }
  if (tt != quickreach::kTokenId_LPAR && tt != quickreach::kTokenId_LSQB && tt != quickreach::kTokenId_LBRACE)
    return NoneRef();
  int error = 0;
  // `error` separates the two meanings of a null result: an exception is pending, or the brackets
  // make no display whose type is known.
  const char *type_name = DisplayType(utf8.get(), tt, &error);
  if (error) return nullptr;
  if (!type_name) return NoneRef();
  return LiteralInfo(type_name);
}

PyObject *GetInfoBytesForReducedResolved(SS *self, PyObject *resolved) {
  // Writes each value as info bytes that can be read from the scanned scope, then joins them with
  // ';'. Several values mean that the argument may have any of these types. None is returned if no
  // value could be written.
  if (resolved == Py_None) return NoneRef();
  if (RequireSet(resolved, "resolved") < 0) return nullptr;
  HeldBundle sh(self);
  if (!sh) return nullptr;
  Ref prim = Primary(self);
  if (!prim) return nullptr;
  blockfact::CBlockFact *P = BF(prim);
  namefacts::CLocationCacheObject *lc = AsLocCache(sh->fLocCache);
  if (!lc) return nullptr;
  Ref hold_lc = Ref::Borrow(sh->fLocCache);
  Ref values(Snapshot(resolved));
  if (!values) return nullptr;
  Ref infos(PyList_New(0));
  if (!infos) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.get()); i++) {
    PyObject *v = PyList_GET_ITEM(values.get(), i);
    int lit = Is(v, Kind::Literal);
    if (lit < 0) return nullptr;
    // Literals come first because their info describes the type by itself and needs no file or
    // scope in front.
    if (lit) {
      if (tvb::AppendNew(infos.get(), IBytesOf(v)) < 0) return nullptr;
      continue;
    }
    int inst = Is(v, Kind::Instance);
    if (inst < 0) return nullptr;
    if (inst) {
      Ref cls(Get(v, Getter::ClassNameOfInstance));
      if (!cls) return nullptr;
      if (cls.IsNone()) continue;
      // The class name is cut into the scope that holds the class and its own name. The instance
      // form is built from the own name alone, and the holding scope goes into the prefix, so that
      // it is not named twice.
      Ref pl(g.nf.ParentAndLeafScopeNames(cls.get(), 0));
      if (!pl) return nullptr;
      if (!PyTuple_Check(pl.get()) || PyTuple_GET_SIZE(pl.get()) != 2) {
        tvb::RaiseExpected("a (parent, leaf) tuple", pl.get());
        return nullptr;
      }
      Ref inst_name(g.nf.GetInstanceNameForClass(PyTuple_GET_ITEM(pl.get(), 1), 0));
      if (!inst_name) return nullptr;
      Ref inst_bytes(Utf8(inst_name.get()));
      Ref loc(LocOf(v));
      if (!inst_bytes || !loc) return nullptr;
      Ref ploc(namefacts::LocCacheVtab(lc)->GetPrimaryLocation(lc, loc.get(), 0));
      if (!ploc) return nullptr;
      if (tvb::AppendNew(infos.get(), g.nf.PrefixWithLocationAndScope(inst_bytes.get(), ploc.get(),
                                                                       PyTuple_GET_ITEM(pl.get(), 0), 0)) < 0)
        return nullptr;
      continue;
    }
    int plain = Is(v, Kind::PlainEquiv);
    if (plain < 0) return nullptr;
    // A plain equivalence is an expression that did not reduce to a value, so it gives no type and
    // is left out.
    if (plain) continue;
    Ref loc(LocOf(v)), scope(ScopeOf(v)), ib(IBytesOf(v));
    if (!loc || !scope || !ib) return nullptr;
    if (IsEmptyStr(scope.get())) {
      Ref builtins(namefacts::LocCacheVtab(lc)->GetBuiltinLoc(lc, 0));
      if (!builtins) return nullptr;
      // Module-level names of the builtins module get a fixed module prefix instead of a location,
      // and those of the typing module another. A cache that gives None for the builtins location
      // matches nothing here.
      int eq = builtins.IsNone() ? 0 : Equal(loc.get(), builtins.get());
      if (eq < 0) return nullptr;
      if (eq) {
        if (tvb::AppendNew(infos.get(), ConcatBytes({Var(g.nf.kBuiltinModulePrefix), NewRef(ib.get())})) < 0)
          return nullptr;
        continue;
      }
      Ref typing(namefacts::LocCacheVtab(lc)->GetTypingLoc(lc, 0));
      if (!typing) return nullptr;
      eq = typing.IsNone() ? 0 : Equal(loc.get(), typing.get());
      if (eq < 0) return nullptr;
      if (eq) {
        if (tvb::AppendNew(infos.get(), ConcatBytes({Var(g.nf.kTypingModulePrefix), NewRef(ib.get())})) < 0)
          return nullptr;
        continue;
      }
    }
    int same_file = Equal(loc.get(), P->key->for_loc);
    if (same_file < 0) return nullptr;
    PyObject *info;
    if (!same_file) {
      info = g.nf.PrefixWithLocationAndScope(ib.get(), loc.get(), scope.get(), 0);
    } else {
      int same_scope = Equal(scope.get(), P->key->for_scope);
      if (same_scope < 0) return nullptr;
      // The prefix names just what differs from the scanned scope: nothing for the scope itself,
      // the scope alone within the same file. The branch above gives location and scope for
      // another file.
      info = same_scope ? NewRef(ib.get()) : g.nf.PrefixWithLocationAndScope(ib.get(), Py_None, scope.get(), 0);
    }
    if (tvb::AppendNew(infos.get(), info) < 0) return nullptr;
  }
  Py_ssize_t count = PyList_GET_SIZE(infos.get());
  if (count == 0) return NoneRef();
  if (count == 1) return NewRef(PyList_GET_ITEM(infos.get(), 0));
  // The values came from a set, whose order can change from one process to the next. Sorting the
  // infos gives the same bytes for the same values.
  if (PyList_Sort(infos.get()) < 0) return nullptr;
  Ref sep(PyBytes_FromString(";"));
  if (!sep) return nullptr;
  return PyObject_CallMethodOneArg(sep.get(), Name("join"), infos.get());
}

// Turns the argument texts of a called info into a list with one entry for each argument, in
// order. An entry is None where the type is not known, so the position in the list is the position
// in the call.
PyObject *GetArgInfoBytesList(SS *self, PyObject *called_ibytes, PyObject *ctx) {
  if (RequireBytes(called_ibytes, "called_ibytes") < 0) return nullptr;
  textkit::AsStrOpt opt{2, (*g.nf.kPrefixLen) + 1, -1};
  Ref text(textkit::api.AsStr(called_ibytes, 0, &opt));
  if (!text) return nullptr;
  if (!PyUnicode_Check(text.get())) {
    tvb::RaiseExpected("str", text.get());
    return nullptr;
  }
  Ref comma(PyUnicode_FromString(","));
  if (!comma) return nullptr;
  namefacts::NonNestedSplitOpt sopt{3, 0, PyUnicode_GET_LENGTH(text.get()), 1};
  Ref pieces(g.nf.NonNestedSplit(text.get(), comma.get(), 0, &sopt));
  if (!pieces) return nullptr;
  Ref list(Snapshot(pieces.get()));
  if (!list) return nullptr;
  // A lambda of several parameters is one argument (f(lambda a, b: a, x)):
  // the pieces its commas cut are joined again, so that x stays argument 1.
  Ref lambda_word(PyUnicode_FromString("lambda"));
  if (!lambda_word) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); i++) {
    PyObject *piece = PyList_GET_ITEM(list.get(), i);
    if (!PyUnicode_Check(piece)) continue;
    int has = PyUnicode_Contains(piece, lambda_word.get());
    if (has < 0) return nullptr;
    // The search is for the word anywhere in a piece, so a name or a string that contains it also
    // leads to the join below. It serves to spare the usual call the lookup and the extra pass.
    if (!has) continue;
    Ref join(ModuleAttr("tervan.namefacts", "_JoinLambdaPieces"));
    list = join ? Ref(PyObject_CallOneArg(join.get(), list.get())) : Ref();
    if (!list) return nullptr;
    if (!PyList_Check(list.get())) {
      tvb::RaiseExpected("list", list.get());
      return nullptr;
    }
    // One call joins the pieces of the whole list, so the loop ends here. It must not go on in any
    // case: `piece` was borrowed from the list that has just been replaced.
    break;
  }
  Ref out(PyList_New(0));
  if (!out) return nullptr;
  Ref is_atom(ModuleAttr("tervan.namefacts", "IsAtomExpr"));
  if (!is_atom) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); i++) {
    PyObject *piece = PyList_GET_ITEM(list.get(), i);
    Ref atom(PyObject_CallOneArg(is_atom.get(), piece));
    if (!atom) return nullptr;
    int yes = PyObject_IsTrue(atom.get());
    if (yes < 0) return nullptr;
    // Something that is no atom, such as a + b, gets None instead of being left out. Otherwise the
    // arguments after it would move up by one and their types would go to the wrong parameters.
    PyObject *entry = yes ? V(self)->_GetInfoBytesForResolvedArgText(self, piece, ctx, 0) : NoneRef();
    if (tvb::AppendNew(out.get(), entry) < 0) return nullptr;
  }
  return out.release();
}

PyObject *AddInfoForUsedArgs(SS *self, PyObject *derived_list, PyObject *arg_ibytes_list, PyObject *ctx) {
  (void)ctx;
  // Writes each known argument type into the derived record of each callable, under a key built
  // from the position of the parameter. Callables and arguments are walked as snapshots, since the
  // calls below may run overridden methods.
  Ref triples(Snapshot(derived_list));
  if (!triples) return nullptr;
  Ref args(Snapshot(arg_ibytes_list));
  if (!args) return nullptr;
  for (Py_ssize_t t = 0; t < PyList_GET_SIZE(triples.get()); t++) {
    Ref triple(PySequence_Tuple(PyList_GET_ITEM(triples.get(), t)));
    if (!triple) return nullptr;
    if (PyTuple_GET_SIZE(triple.get()) != 3) {
      PyErr_SetString(PyExc_ValueError, "a derived list entry must be (derived, callable, existing)");
      return nullptr;
    }
    PyObject *derived = PyTuple_GET_ITEM(triple.get(), 0);
    PyObject *callable = PyTuple_GET_ITEM(triple.get(), 1);
    Ref tuple_name;  // the named-tuple class name, found once per callable
    bool tuple_name_known = false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(args.get()); i++) {
      PyObject *ib = PyList_GET_ITEM(args.get(), i);
      if (ib == Py_None) continue;
      Ref key;
      int d = CallTest(callable, "IsDef");
      if (d < 0) return nullptr;
      if (d) {
        int bound = CallTest(callable, "IsBoundMethod");
        if (bound < 0) return nullptr;
        // A bound method has its object as parameter 0, so the arguments start at 1. In obj.m(x)
        // the x is argument 0 and is stored for parameter 1; in f(x) with a plain function it
        // stays at 0.
        key = Ref(g.nf.BuildArgInfo(bound ? i + 1 : i, Py_None, 0));
      } else {
        int h = CallTest(callable, "IsTypeHint");
        if (h < 0) return nullptr;
        if (!h) continue;
        // The class name is the same for each argument of one callable, so it is looked up at the
        // first argument that needs it. The flag is needed besides the reference because the
        // answer None is worth keeping as well.
        if (!tuple_name_known) {
          tuple_name = Ref(V(self)->_FindNamedTupleClassName(self, callable, 0));
          if (!tuple_name) return nullptr;
          tuple_name_known = true;
        }
        if (tuple_name.IsNone()) continue;
        // Named tuples are described in the record of the scope around them, so the key carries
        // the class name too. Otherwise field 0 of one would be mixed up with field 0 of another,
        // or with parameter 0 of the function.
        key = Ref(g.nf.BuildArgInfo(i, tuple_name.get(), 0));
      }
      if (!key) return nullptr;
      if (derived == Py_None) continue;
      Ref key_str(textkit::api.AsStr(key.get(), 0, nullptr));
      if (!key_str) return nullptr;
      Ref r(V(self)->_AddDerivedInfoForName(self, derived, 0, key_str.get(), ib, 0));
      if (!r) return nullptr;
    }
  }
  return NoneRef();
}

PyObject *ScanCalledNameForArgsUsed(SS *self, PyObject *callable_resolved, PyObject *arg_text_list, PyObject *ctx) {
  // Works from argument texts instead of a called info: each text is typed once, and the result is
  // then passed on for each callable together with the index of the argument.
  Ref texts(Snapshot(arg_text_list));
  if (!texts) return nullptr;
  Ref callables(Snapshot(callable_resolved));
  if (!callables) return nullptr;
  Ref is_atom(ModuleAttr("tervan.namefacts", "IsAtomExpr"));
  if (!is_atom) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(texts.get()); i++) {
    PyObject *text = PyList_GET_ITEM(texts.get(), i);
    Ref atom(PyObject_CallOneArg(is_atom.get(), text));
    if (!atom) return nullptr;
    int yes = PyObject_IsTrue(atom.get());
    if (yes < 0) return nullptr;
    // Skips texts that are no atoms. The index passed on is the loop's own `i`, so skipping one
    // does not change the positions of those after it.
    if (!yes) continue;
    Ref ib(V(self)->_GetInfoBytesForResolvedArgText(self, text, ctx, 0));
    if (!ib) return nullptr;
    if (ib.IsNone()) continue;
    Ref index(PyLong_FromSsize_t(i));
    if (!index) return nullptr;
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(callables.get()); k++) {
      PyObject *args[5] = {reinterpret_cast<PyObject *>(self), PyList_GET_ITEM(callables.get(), k), index.get(),
                           ib.get(), ctx};
      // The method is found by its Python name on the scanner at call time. The offset flag allows
      // the call to overwrite args[0] for its duration, which does no harm as the array is filled
      // anew for each callable.
      Ref r(PyObject_VectorcallMethod(Name("_AddInfoForSingleUsedArg"), args,
                                      5 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
      if (!r) return nullptr;
    }
  }
  return NoneRef();
}

// ===========================================================================
// Named tuple classes

PyObject *FindNamedTupleClassName(SS *self, PyObject *hint_info) {
  (void)self;
  // Takes a class hint to the hint of its instances and returns the declared class name if that is
  // a NamedTuple call, or None. For NamedTuple("Point", ...) the first argument is the one wanted.
  Ref inner(PyObject_CallMethodNoArgs(hint_info, Name("GetInstanceHintFromClassHint")));
  if (!inner) return nullptr;
  if (inner.IsNone()) return NoneRef();
  Ref sym(PyBytes_FromString("NamedTuple"));
  if (!sym) return nullptr;
  int named = NamefactsTest("IsNamedTypingSymbol", {inner.get(), sym.get()});
  if (named < 0) return nullptr;
  if (!named) return NoneRef();
  Ref args(CallNamefacts("GetFirstArgList", {inner.get()}));
  if (!args) return nullptr;
  if (args.IsNone()) return NoneRef();
  Py_ssize_t n = PyObject_Size(args.get());
  if (n < 0) return nullptr;
  if (n == 0) return NoneRef();
  Ref first(PySequence_GetItem(args.get(), 0));
  if (!first) return nullptr;
  int tt = quickreach::api.GetTokenType(first.get(), 0, nullptr);
  if (tt < 0 && PyErr_Occurred()) return nullptr;
  // Just a literal string gives the name. If the first argument is a variable, the class name is
  // not known from the text and the result is None.
  if (tt != quickreach::kTokenId_STRING) return NoneRef();
  Ref fn(PyObject_GetAttrString(g.utilsMod, "ObjectForStringLiteral"));
  if (!fn) return nullptr;
  return PyObject_CallOneArg(fn.get(), first.get());
}

// ===========================================================================
// Type variables of generic classes

namespace {

// The parameters of a def info's signature without the first (self):
// a list of CArgTextInfo, or None when the signature has no parameter text.
// With `catch_errors`, a parser failure counts as no parameters.
PyObject *ParseParamsAfterSelf(PyObject *signature, bool catch_errors, bool *caught);

// The parameters of a method after its first (self), from its signature: a
// new list, None without a parameter text. What a signature text parses to
// is kept per text (a str or bytes signature; the parameter records are
// read-only) and given again as a new list, as the def infos are unpacked
// anew for each call checked.
PyObject *gSignatureParams = nullptr;  // signature -> tuple of parameters, or None
// Bounds the memory the table may take. When it is full it is emptied completely, which costs
// repeated parsing and nothing else.
constexpr Py_ssize_t kMaxSignatureParams = 4096;

PyObject *ParamsAfterSelf(PyObject *signature, bool catch_errors) {
  // Just exact str and bytes are used as keys: they cannot change, and they have no overridden
  // hash or comparison. A signature of another type is parsed each time.
  bool keep = PyUnicode_CheckExact(signature) || PyBytes_CheckExact(signature);
  if (keep) {
    if (!gSignatureParams && !(gSignatureParams = PyDict_New())) return nullptr;
    PyObject *found = PyDict_GetItemWithError(gSignatureParams, signature);
    // The table keeps a tuple, and the caller gets a fresh list made from it. A caller that
    // changes its list therefore does not change what the next one sees.
    if (found) return found == Py_None ? NoneRef() : PySequence_List(found);
    if (PyErr_Occurred()) return nullptr;
  }
  bool caught = false;
  Ref params(ParseParamsAfterSelf(signature, catch_errors, &caught));
  if (!params) return nullptr;
  // A parse whose failure was swallowed gave an empty list that says nothing about the signature.
  // Keeping it would also hide the error from a later caller that passes catch_errors as false.
  if (caught || !keep || !(params.IsNone() || PyList_CheckExact(params.get())))
    return params.release();  // a failed parse is tried again
  Ref kept(params.IsNone() ? NoneRef() : PyList_AsTuple(params.get()));
  if (!kept) return nullptr;
  if (PyDict_GET_SIZE(gSignatureParams) >= kMaxSignatureParams) PyDict_Clear(gSignatureParams);
  if (PyDict_SetItem(gSignatureParams, signature, kept.get()) < 0) return nullptr;
  return params.release();
}

PyObject *ParseParamsAfterSelf(PyObject *signature, bool catch_errors, bool *caught) {
  Ref split(CallNamefacts("SplitDefSignature", {signature}));
  if (!split) return nullptr;
  Ref ptext(PySequence_GetItem(split.get(), 0));
  if (!ptext) return nullptr;
  if (ptext.IsNone()) return NoneRef();
  Py_ssize_t n = PyObject_Size(ptext.get());
  if (n < 0) return nullptr;
  // Cuts off the brackets around the parameters. "(self, x)" has length 9, and the slice from 1 to
  // 8 is "self, x". With a length of 1 or less the slice is from 1 to 1 and so empty.
  Ref inner(PySequence_GetSlice(ptext.get(), 1, n > 1 ? n - 1 : 1));
  if (!inner) return nullptr;
  Ref parse(ModuleAttr("tervan.deducecore", "_ParseArgs"));
  if (!parse) return nullptr;
  PyObject *cargs[2] = {inner.get(), Py_True};
  Ref params(PyObject_Vectorcall(parse.get(), cargs, 2, nullptr));
  if (!params) {
    // Catches ordinary exceptions and not KeyboardInterrupt or SystemExit, which do not derive
    // from Exception. Just the parser is covered: a failure to split the signature is still
    // reported.
    if (catch_errors && PyErr_ExceptionMatches(PyExc_Exception)) {
      PyErr_Clear();
      *caught = true;
      return PyList_New(0);
    }
    return nullptr;
  }
  Ref list(Snapshot(params.get()));
  if (!list) return nullptr;
  // The first parameter is the object itself and matches no argument in the call text. A signature
  // without parameters has nothing to remove, and deleting from an empty list would raise.
  if (PyList_GET_SIZE(list.get()) > 0 && PySequence_DelItem(list.get(), 0) < 0) return nullptr;
  return list.release();
}

PyObject *TypeHintOf(PyObject *param) {
  // A parameter record of the native type is read by layout, with an unset hint given as None.
  // Another object is asked for its attribute, so either way the result is a new reference.
  if (PyObject_TypeCheck(param, g.nf.CArgTextInfo)) {
    PyObject *h = reinterpret_cast<namefacts::CArgTextInfoObject *>(param)->type_hint;
    return NewRef(h ? h : Py_None);
  }
  return PyObject_GetAttrString(param, "type_hint");
}

// The type variables of class details: the stub order for a method of a stub
// file, else the declaration order.
PyObject *TypeVarsFor(Shared *sh, PyObject *details, PyObject *method_loc) {
  deducecore::CTypingGenericSupport *ts = TypingOf(sh);
  if (!ts) return nullptr;
  // The location cache comes from the typing support object, not from the bundle, and is held
  // while it is asked. The attribute read below may be None, which callers take to mean that the
  // class has no type variables.
  Ref lc = Ref::Borrow(ts->_fLocCache);
  int pyi = IsPyiLocation(lc.get(), method_loc);
  if (pyi < 0) return nullptr;
  return PyObject_GetAttrString(details, pyi ? "fPyiOrderedTypeVars" : "fOrderedTypeVars");
}

}  // namespace

namespace {

// Method info bytes -> (the type hints of its parameters after self, its
// scope name): the signature of a method met again is not parsed again.
PyObject *gMethodHints = nullptr;
constexpr Py_ssize_t kMaxMethodHints = 65536;

// (hints tuple, scope name) of a method's info bytes (new reference), or null.
PyObject *MethodHints(PyObject *ib) {
  // The info bytes are the key: equal bytes give equal signature and scope name, so the entry
  // holds for as long as the process runs. The result does not depend on a scanner or a context.
  if (!gMethodHints && !(gMethodHints = PyDict_New())) return nullptr;
  PyObject *found = PyDict_GetItemWithError(gMethodHints, ib);
  if (found) return NewRef(found);
  if (PyErr_Occurred()) return nullptr;
  Ref def(reinterpret_cast<PyObject *>(g.nf.UnpackDefInfoStr(ib, 0, nullptr)));
  if (!def) return nullptr;
  auto *di = reinterpret_cast<namefacts::CDefInfoObject *>(def.get());
  // Errors are not swallowed here, so a signature that cannot be parsed raises and leaves no entry
  // in the table.
  Ref params(ParamsAfterSelf(di->signature, false));
  if (!params) return nullptr;
  Ref hints(PyList_New(0));
  if (!hints) return nullptr;
  if (!params.IsNone()) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(params.get()); i++) {
      Ref h(TypeHintOf(PyList_GET_ITEM(params.get(), i)));
      if (!h) return nullptr;
      // Parameters without a hint are left out, so the position in this tuple is not that of the
      // parameter. That is enough for the question asked of it, which is whether some hint is a
      // type variable.
      if (!h.IsNone() && PyList_Append(hints.get(), h.get()) < 0) return nullptr;
    }
  }
  Ref tuple(PyList_AsTuple(hints.get()));
  if (!tuple) return nullptr;
  Ref entry(PyTuple_Pack(2, tuple.get(), di->scope_name ? di->scope_name : Py_None));
  if (!entry) return nullptr;
  if (PyDict_GET_SIZE(gMethodHints) >= kMaxMethodHints) PyDict_Clear(gMethodHints);
  if (PyDict_SetItem(gMethodHints, ib, entry.get()) < 0) return nullptr;
  return entry.release();
}

// A class's plain scope name: a specialised class (list|0|[str|0|]) without
// its subscripts.
PyObject *PlainClassName(PyObject *name) {
  if (!PyUnicode_Check(name)) return NewRef(name);
  Py_ssize_t open = PyUnicode_FindChar(name, '[', 0, PyUnicode_GET_LENGTH(name), 1);
  if (open == -2) return nullptr;
  // For list|0|[str|0|] the bracket is at position 7 and the result is list|0|. A name with no
  // bracket, or with one at its very start, is returned unchanged.
  return open > 0 ? PyUnicode_Substring(name, 0, open) : NewRef(name);
}

// Whether class details are those of the class (loc, plain scope name).
int DetailsAreClass(Shared *sh, PyObject *details, PyObject *loc, PyObject *name) {
  // Each step runs just if the one before it succeeded, so one test at the end covers the chain
  // and the exception is that of the first failure.
  Ref single(PyObject_GetAttrString(details, "fPrimarySingle"));
  Ref defined(single ? PyObject_GetAttrString(details, "fDefinedScopeName") : nullptr);
  Ref plain(defined ? PlainClassName(defined.get()) : nullptr);
  if (!plain) return -1;
  int same = Equal(plain.get(), name);
  if (same <= 0) return same;
  Ref dloc(LocOf(single.get()));
  if (!dloc) return -1;
  // Compares the locations directly first. Just when they differ are the primary locations asked,
  // since one file can be known under more than one location. If either has none, the classes
  // count as different.
  same = Equal(dloc.get(), loc);
  if (same != 0) return same;
  Ref p1(GetPrimaryLocation(sh, dloc.get()));
  Ref p2(p1 ? GetPrimaryLocation(sh, loc) : nullptr);
  if (!p2) return -1;
  if (p1.IsNone() || p2.IsNone()) return 0;
  return Equal(p1.get(), p2.get());
}

// The bases of a class that name type variables of the class below it, from
// the class's own text: a list of (head text, list of subscript texts).
PyObject *SubscriptedBases(PyObject *details) {
  Ref out(PyList_New(0));
  Ref single(out ? PyObject_GetAttrString(details, "fPrimarySingle") : nullptr);
  Ref ib(single ? IBytesOf(single.get()) : nullptr);
  if (!ib) return nullptr;
  if (!PyBytes_Check(ib.get())) return out.release();
  Ref unpacked(g.nf.UnpackClassInfo(ib.get(), 0));
  if (!unpacked) {
    // Info bytes that do not read as a class: no base to follow.
    if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError)) return nullptr;
    // Just ValueError and TypeError are read as a sign that the bytes describe no class. Other
    // errors, such as running out of memory, have been passed on above.
    PyErr_Clear();
    return out.release();
  }
  if (!PyTuple_Check(unpacked.get()) || PyTuple_GET_SIZE(unpacked.get()) < 4) return out.release();
  PyObject *bases = PyTuple_GET_ITEM(unpacked.get(), 3);
  // The fourth element is the text of the bases with its brackets. Fewer than two characters
  // cannot hold a pair of brackets, so there are no bases to list.
  if (!PyUnicode_Check(bases) || PyUnicode_GET_LENGTH(bases) < 2) return out.release();
  Ref comma(PyUnicode_FromString(","));
  if (!comma) return nullptr;
  namefacts::NonNestedSplitOpt opt{3, 1, -1, 1};
  Ref texts(g.nf.NonNestedSplit(bases, comma.get(), 0, &opt));
  if (!texts) return nullptr;
  Ref list(Snapshot(texts.get()));
  if (!list) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); i++) {
    PyObject *text = PyList_GET_ITEM(list.get(), i);
    if (!PyUnicode_Check(text)) continue;
    Py_ssize_t keyword = PyUnicode_FindChar(text, '=', 0, PyUnicode_GET_LENGTH(text), 1);
    if (keyword == -2) return nullptr;
    if (keyword != -1) continue;  // metaclass=...
    Ref parts(g.nf.SplitTrailers(text, 0));
    if (!parts) return nullptr;
    // A base without trailers, as in class Plain(Stack), passes no type variable on and does not
    // go into the list.
    if (!PyList_Check(parts.get()) || PyList_GET_SIZE(parts.get()) < 2) continue;
    PyObject *last = PyList_GET_ITEM(parts.get(), PyList_GET_SIZE(parts.get()) - 1);
    Py_ssize_t nl = PyUnicode_Check(last) ? PyUnicode_GET_LENGTH(last) : 0;
    if (nl < 2 || PyUnicode_READ_CHAR(last, 0) != '[' || PyUnicode_READ_CHAR(last, nl - 1) != ']') continue;
    // What stands before the last subscript names the base: "Stack[T]" has 8 characters and its
    // subscript 3, which leaves "Stack". Together with the split subscript this gives the entry
    // ("Stack", ["T"]).
    Ref head(PyUnicode_Substring(text, 0, PyUnicode_GET_LENGTH(text) - nl));
    Ref stripped(head ? PyObject_CallMethodNoArgs(head.get(), Name("strip")) : nullptr);
    if (!stripped) return nullptr;
    namefacts::NonNestedSplitOpt iopt{3, 1, -1, 1};
    Ref items(g.nf.NonNestedSplit(last, comma.get(), 0, &iopt));
    Ref ilist(items ? Snapshot(items.get()) : nullptr);
    if (!ilist) return nullptr;
    if (tvb::AppendNew(out.get(), PyTuple_Pack(2, stripped.get(), ilist.get())) < 0) return nullptr;
  }
  return out.release();
}

// What the type variables of a method's class (meth_loc, meth_cls) stand for
// at the object's class: {type variable of the method's class: type variable
// of the object's class}, followed from the object's class through the bases
// that pass its type variables on (class Sub(Stack[T], Generic[T]), class
// Q(P[int, V])). A type variable missing from it is fixed by a base
// (class IntStack(Stack[int])) or not passed on (class Plain(Stack)). None
// when the method's class is not reached; `*blind` is then set when a base
// that passes type variables on names no class this scanner can follow (an
// alias of the typing module: class Items(List[T])).
constexpr int kMaxBaseSteps = 32;

PyObject *MethodVarsAtObjectClass(Shared *sh, PyObject *obj_details, PyObject *meth_loc, PyObject *meth_cls,
                                  PyObject *ctx, bool *blind) {
  *blind = false;
  Ref plain_meth(PlainClassName(meth_cls));
  if (!plain_meth) return nullptr;
  Ref single(PyObject_GetAttrString(obj_details, "fPrimarySingle"));
  Ref oloc(single ? LocOf(single.get()) : nullptr);
  Ref otv(oloc ? TypeVarsFor(sh, obj_details, oloc.get()) : nullptr);
  if (!otv) return nullptr;
  // At the object's own class each type variable stands for itself. For class Swap(P[V, K],
  // Generic[K, V]) the walk starts with {K: K, V: V}; if P declares K, V in this order, it arrives
  // at P with {K: V, V: K}.
  Ref start(PyDict_New());
  if (!start) return nullptr;
  if (!otv.IsNone()) {
    Ref olist(Snapshot(otv.get()));
    if (!olist) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(olist.get()); i++)
      if (PyDict_SetItem(start.get(), PyList_GET_ITEM(olist.get(), i), PyList_GET_ITEM(olist.get(), i)) < 0)
        return nullptr;
  }
  // (class details, {its type variable: the object's class's}) to visit.
  Ref todo(PyList_New(0));
  if (!todo || tvb::AppendNew(todo.get(), PyTuple_Pack(2, obj_details, start.get())) < 0) return nullptr;
  // The list grows while it is walked, so nearer bases are looked at before farther ones and the
  // size is read anew in each round. The step limit also ends a walk through classes that lead
  // back to each other. `details` and `binding` are borrowed from the list, which loses no
  // entries.
  for (Py_ssize_t at = 0; at < PyList_GET_SIZE(todo.get()) && at < kMaxBaseSteps; at++) {
    PyObject *details = PyTuple_GET_ITEM(PyList_GET_ITEM(todo.get(), at), 0);
    PyObject *binding = PyTuple_GET_ITEM(PyList_GET_ITEM(todo.get(), at), 1);
    int here = DetailsAreClass(sh, details, meth_loc, plain_meth.get());
    if (here < 0) return nullptr;
    // The method's class has been reached and the binding collected on the way is the answer. It
    // may lack some of the class's type variables, and it may be empty when a base has fixed them
    // all.
    if (here) return NewRef(binding);
    // A base reached with none of the object's type variables tells nothing.
    if (PyDict_GET_SIZE(binding) == 0) continue;
    Ref bases(SubscriptedBases(details));
    Ref dsingle(bases ? PyObject_GetAttrString(details, "fPrimarySingle") : nullptr);
    Ref dloc(dsingle ? LocOf(dsingle.get()) : nullptr);
    Ref defined(dloc ? PyObject_GetAttrString(details, "fDefinedScopeName") : nullptr);
    Ref dname(defined ? PlainClassName(defined.get()) : nullptr);
    Ref parent(dname ? g.nf.ParentScopeName(dname.get(), 0) : nullptr);
    if (!parent) return nullptr;
    // A base is written in the scope around the class, so its name is resolved there. A class name
    // without a parent belongs to the module scope.
    if (parent.IsNone()) parent = Ref::Borrow(*g.nf.kModuleScopeName);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(bases.get()); i++) {
      PyObject *head = PyTuple_GET_ITEM(PyList_GET_ITEM(bases.get(), i), 0);
      PyObject *items = PyTuple_GET_ITEM(PyList_GET_ITEM(bases.get(), i), 1);
      Ref term(g.nf.FullyScopedName(dloc.get(), parent.get(), head, 0));
      Ref classes(term ? Resolve(sh, term.get(), ctx) : nullptr);
      if (!classes) return nullptr;
      if (classes.IsNone()) continue;
      Ref clist(Snapshot(classes.get()));
      if (!clist) return nullptr;
      bool followed = false;
      for (Py_ssize_t j = 0; j < PyList_GET_SIZE(clist.get()); j++) {
        PyObject *v = PyList_GET_ITEM(clist.get(), j);
        int cls = Is(v, Kind::Class);
        if (cls < 0) return nullptr;
        if (!cls) continue;
        // Set as soon as the base is found to be a class, even if its details turn out to be of no
        // use: the base is then known, and the guess made for unknown ones does not apply.
        followed = true;
        Ref one(PySet_New(nullptr));
        if (!one || PySet_Add(one.get(), v) < 0) return nullptr;
        Ref bdetails(GetClassDetails(sh, one.get(), ctx, false));
        if (!bdetails) return nullptr;
        if (bdetails.IsNone()) continue;
        Ref vloc(LocOf(v));
        Ref btv(vloc ? TypeVarsFor(sh, bdetails.get(), vloc.get()) : nullptr);
        if (!btv) return nullptr;
        if (btv.IsNone()) continue;
        Ref blist(Snapshot(btv.get()));
        if (!blist) return nullptr;
        // The subscripts are matched to the base's type variables by position, which makes sense
        // just when there are as many of one as of the other.
        if (PyList_GET_SIZE(blist.get()) != PyList_GET_SIZE(items)) continue;
        Ref next(PyDict_New());
        if (!next) return nullptr;
        for (Py_ssize_t k = 0; k < PyList_GET_SIZE(items); k++) {
          // Takes over what the class below passes on. For class Q(P[int, V]) and a P that
          // declares K and V, `int` is no key of the binding and K gets no entry, while V is
          // carried along, giving {V: V}.
          PyObject *var = PyDict_GetItemWithError(binding, PyList_GET_ITEM(items, k));
          if (!var && PyErr_Occurred()) return nullptr;
          if (var && PyDict_SetItem(next.get(), PyList_GET_ITEM(blist.get(), k), var) < 0) return nullptr;
        }
        if (tvb::AppendNew(todo.get(), PyTuple_Pack(2, bdetails.get(), next.get())) < 0) return nullptr;
      }
      if (!followed) {
        for (Py_ssize_t k = 0; k < PyList_GET_SIZE(items) && !*blind; k++) {
          int carried = PyDict_Contains(binding, PyList_GET_ITEM(items, k));
          // One subscript that is a type variable of the object's class is enough to report that
          // the way was lost at this base. A base that got concrete types alone hides nothing the
          // caller could use.
          if (carried < 0) return nullptr;
          *blind = carried;
        }
      }
    }
  }
  return NoneRef();
}

}  // namespace

int MethodWithTypeVariable(SS *self, PyObject *single_method, PyObject *ctx) {
  if (RequireOptional(single_method, g.nf.CSingleResolvedInfo, "single_method") < 0 ||
      RequireOptional(ctx, g.df.CInferContext, "ctx") < 0)
    return -1;
  int m = Is(single_method, Kind::Method);
  // Returns 0 for a value that is not a method as well as -1 on error, so callers may pass on
  // whatever they have resolved.
  if (m <= 0) return m;
  HeldBundle sh(self);
  if (!sh) return -1;
  Ref ib(IBytesOf(single_method));
  if (!ib) return -1;
  Ref entry(MethodHints(ib.get()));
  if (!entry) return -1;
  PyObject *hints = PyTuple_GET_ITEM(entry.get(), 0);
  PyObject *scope_name = PyTuple_GET_ITEM(entry.get(), 1);
  // Without a single annotated parameter there can be no match, and the class need not be resolved
  // at all.
  if (PyTuple_GET_SIZE(hints) == 0) return 0;
  Ref loc(LocOf(single_method));
  Ref cls_scope(g.nf.ParentScopeName(scope_name, 0));
  if (!loc || !cls_scope) return -1;
  // A function without a parent scope is not defined in a class, so it has no class type variables
  // to look for.
  if (cls_scope.IsNone()) return 0;
  Ref term(reinterpret_cast<PyObject *>(g.nf.FullyScopedForScopeName(loc.get(), cls_scope.get(), 0)));
  if (!term) return -1;
  Ref cls(Resolve(sh, term.get(), ctx));
  if (!cls) return -1;
  if (cls.IsNone()) return 0;
  Py_ssize_t nc = PyObject_Size(cls.get());
  if (nc < 0) return -1;
  if (nc == 0) return 0;
  Ref details(GetClassDetails(sh, cls.get(), ctx, false));
  if (!details) return -1;
  if (details.IsNone()) return 0;
  Ref tvars(TypeVarsFor(sh, details.get(), loc.get()));
  if (!tvars) return -1;
  if (tvars.IsNone()) return 0;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(hints); i++) {
    // A hint counts when it is equal to a type variable as a whole. `x: T` matches T, while `x:
    // List[T]` does not, as the two texts differ.
    int in = PySequence_Contains(tvars.get(), PyTuple_GET_ITEM(hints, i));
    if (in != 0) return in < 0 ? -1 : 1;
  }
  return 0;
}

PyObject *GetTypevarMethodList(SS *self, PyObject *resolved, PyObject *ctx) {
  // Keeps the methods for which _MethodWithTypeVariable says yes. ScanCalledName and
  // ScanSubscriptTarget use it to leave early when no method can tell anything about a generic
  // class.
  if (RequireSet(resolved, "resolved") < 0) return nullptr;
  Ref values(Snapshot(resolved));
  if (!values) return nullptr;
  Ref out(PyList_New(0));
  if (!out) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.get()); i++) {
    PyObject *v = PyList_GET_ITEM(values.get(), i);
    int yes = V(self)->_MethodWithTypeVariable(self, v, ctx, 0);
    if (yes < 0) return nullptr;
    if (yes && PyList_Append(out.get(), v) < 0) return nullptr;
  }
  return out.release();
}

int AddInfoForSpecializedGenerics(SS *self, PyObject *name, PyObject *callable_resolved, PyObject *arg_ibytes_list,
                                  PyObject *ctx) {
  // For a call such as s.push(1), works out what the argument types say about the type variables
  // of the class of s. The result is stored as a type hint for s in the scanned scope. Returns 0,
  // 1 to be tried again, or -1.
  if (RequireStr(name, "name") < 0 || RequireOptional(ctx, g.df.CInferContext, "ctx") < 0) return -1;
  if (arg_ibytes_list != Py_None && !PyList_Check(arg_ibytes_list))
    return ArgTypeError("arg_ibytes_list", "list", arg_ibytes_list);
  HeldBundle sh(self);
  if (!sh) return -1;
  Ref prim = Primary(self);
  if (!prim) return -1;
  Ref parts(g.nf.SplitTrailers(name, 0));
  if (!parts) return -1;
  if (parts.IsNone() || !PyList_Check(parts.get())) return 0;
  Py_ssize_t np = PyList_GET_SIZE(parts.get());
  // A call of a plain name has no object in front whose class could be specialised. For s.push the
  // parts are "s" and ".push".
  if (np < 2) return 0;
  PyObject *last = PyList_GET_ITEM(parts.get(), np - 1);
  if (!PyUnicode_Check(last) || PyUnicode_GET_LENGTH(last) == 0 || PyUnicode_READ_CHAR(last, 0) != '.') return 0;
  int want = V(self)->_AddDerivedFor(self, BF(prim)->loc, 0);
  // Covers both the answer no, which ends the work with 0, and an error, which is -1.
  if (want <= 0) return want;
  Ref callables(Snapshot(callable_resolved));
  if (!callables) return -1;
  if (PyList_GET_SIZE(callables.get()) == 0) return 0;
  int late = CtxOutOfTime(ctx);
  if (late != 0) return late;
  Ref head(PyList_GetSlice(parts.get(), 0, np - 1));
  Ref empty(PyUnicode_FromString(""));
  if (!head || !empty) return -1;
  // The trailers keep their own dots and brackets, so joining with an empty string restores the
  // text of the object: "a", ".b" and ".push" give "a.b".
  Ref obj(PyUnicode_Join(empty.get(), head.get()));
  if (!obj) return -1;
  Ref res(V(self)->_ResolveInThisScope(self, obj.get(), 1, ctx, 0));
  if (!res) return -1;
  if (res.IsNone()) return 1;
  Ref details(GetClassDetails(sh, res.get(), ctx, true));
  if (!details) return -1;
  if (details.IsNone()) return CtxOutOfTime(ctx);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(callables.get()); i++) {
    int r = V(self)->_ProcessSingleCalledTypevarMethod(self, obj.get(), details.get(),
                                                       PyList_GET_ITEM(callables.get(), i), arg_ibytes_list, ctx, 0);
    // Stops at the first method that reports an error or asks for a retry, so the methods after it
    // are not processed in this try.
    if (r != 0) return r;
  }
  return 0;
}

int ProcessSingleCalledTypevarMethod(SS *self, PyObject *obj_name, PyObject *obj_cls_details, PyObject *single_method,
                                     PyObject *arg_ibytes_list, PyObject *ctx) {
  if (obj_name != Py_None && RequireStr(obj_name, "obj_name") < 0) return -1;
  if (RequireOptional(single_method, g.nf.CSingleResolvedInfo, "single_method") < 0 ||
      RequireOptional(ctx, g.df.CInferContext, "ctx") < 0)
    return -1;
  int m = Is(single_method, Kind::Method);
  if (m <= 0) return m;
  HeldBundle sh(self);
  if (!sh) return -1;
  Ref prim = Primary(self);
  if (!prim) return -1;
  blockfact::CBlockFact *P = BF(prim);
  Ref ib(IBytesOf(single_method));
  Ref loc(LocOf(single_method));
  if (!ib || !loc) return -1;
  Ref def(reinterpret_cast<PyObject *>(g.nf.UnpackDefInfoStr(ib.get(), 0, nullptr)));
  if (!def) return -1;
  auto *di = reinterpret_cast<namefacts::CDefInfoObject *>(def.get());
  Ref cls_scope(g.nf.ParentScopeName(di->scope_name, 0));
  if (!cls_scope) return -1;
  if (cls_scope.IsNone()) return 0;
  Ref cls_value(g.nf.CreateSingleResolvedForClass(loc.get(), cls_scope.get(), 0));
  if (!cls_value) return -1;
  Ref one(PySet_New(nullptr));
  // Puts the class itself into a set, which is the form in which GetClassDetails takes its symbol.
  // The class is built from the scope that holds the method, so for an inherited method it is the
  // base and not the object's class.
  if (!one || PySet_Add(one.get(), cls_value.get()) < 0) return -1;
  {
    // The method's class details give the type-variable list only.
    Ref typing = Ref::Borrow(sh->fTypingSupport);
    Ref meth_details(PyObject_CallMethodObjArgs(typing.get(), Name("GetClassDetails"), one.get(), ctx, nullptr));
    if (!meth_details) return -1;
    if (meth_details.IsNone()) return 0;
    Ref tvars(TypeVarsFor(sh, meth_details.get(), loc.get()));
    if (!tvars) return -1;
    if (tvars.IsNone()) return 0;
    Ref tv_list(Snapshot(tvars.get()));
    if (!tv_list) return -1;
    if (PyList_GET_SIZE(tv_list.get()) == 0) return 0;
    int late = CtxOutOfTime(ctx);
    if (late != 0) return late;
    Ref params(ParamsAfterSelf(di->signature, true));
    if (!params) return -1;
    // Also the outcome when the signature could not be parsed: the errors are swallowed for this
    // call and leave an empty list, so the method binds nothing.
    if (params.IsNone() || PyList_GET_SIZE(params.get()) == 0) return 0;
    if (arg_ibytes_list == Py_None) return 0;
    Ref args(Snapshot(arg_ibytes_list));
    if (!args) return -1;
    // Arguments are matched to parameters by position. If their numbers differ, as when a default
    // is used, the match would be uncertain and the call binds nothing.
    if (PyList_GET_SIZE(params.get()) != PyList_GET_SIZE(args.get())) return 0;
    Ref bindings(PyDict_New());
    if (!bindings) return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(params.get()); i++) {
      PyObject *param = PyList_GET_ITEM(params.get(), i);
      PyObject *arg_ib = PyList_GET_ITEM(args.get(), i);
      Ref hint(TypeHintOf(param));
      if (!hint) return -1;
      // A parameter without a hint or an argument of unknown type neither binds a type variable
      // nor speaks against the method.
      if (hint.IsNone() || arg_ib == Py_None) continue;
      Ref engine = Ref::Borrow(sh->fDeduceCore);
      PyObject *iargs[4] = {engine.get(), arg_ib, P->key->for_loc, P->for_scope};
      // Reads the argument's info as text of the scanned scope, which gives the values it stands
      // for. The engine is the object the method is called on, hence its place in args[0].
      Ref iter(PyObject_VectorcallMethod(Name("SingleResolvedIter"), iargs, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                         nullptr));
      if (!iter) return -1;
      Ref values(PySet_New(iter.get()));
      if (!values) return -1;
      int is_tv = PySequence_Contains(tv_list.get(), hint.get());
      if (is_tv < 0) return -1;
      if (is_tv) {
        Ref h(V(self)->_GetHintFromResolved(self, values.get(), 0));
        if (!h || PyDict_SetItem(bindings.get(), hint.get(), h.get()) < 0) return -1;
      } else {
        Ref ok(V(self)->_OneArgMatches(self, single_method, param, values.get(), ctx, 0));
        if (!ok) return -1;
        int t = PyObject_IsTrue(ok.get());
        // An argument that does not fit its annotation means that this method is not the one
        // called, or not called as it was declared. The return drops the bindings collected so far
        // as well; 0 and -1 share the return.
        if (t <= 0) return t;
      }
    }
    // No parameter was annotated with a bare type variable for which the argument type is known,
    // so there is nothing to store.
    if (PyDict_GET_SIZE(bindings.get()) == 0) return 0;
    // The class text names the object's class (not the method's), and its
    // subscripts bind the object's class's type variables: a method
    // inherited from a generic base binds the base's, which the object's
    // class may fix (class IntStack(Stack[int])), keep under other names or
    // in another order (class Q(P[int, V]), class Swap(P[V, K], Generic[K,
    // V])), or have none of. Each type variable of the object's class gets
    // what the call bound to the method's class's variable that it is.
    Ref defined(PyObject_GetAttrString(obj_cls_details, "fDefinedScopeName"));
    Ref psingle(PyObject_GetAttrString(obj_cls_details, "fPrimarySingle"));
    if (!defined || !psingle) return -1;
    Ref ploc0(LocOf(psingle.get()));
    Ref obj_tvars(ploc0 ? TypeVarsFor(sh, obj_cls_details, ploc0.get()) : nullptr);
    if (!obj_tvars) return -1;
    if (obj_tvars.IsNone()) return 0;
    Ref obj_list(Snapshot(obj_tvars.get()));
    if (!obj_list) return -1;
    // The object's class takes no subscripts, as with class IntStack(Stack[int]), so a specialised
    // form of it cannot be written.
    if (PyList_GET_SIZE(obj_list.get()) == 0) return 0;
    bool blind = false;
    Ref at_obj(MethodVarsAtObjectClass(sh, obj_cls_details, loc.get(), cls_scope.get(), ctx, &blind));
    if (!at_obj) return -1;
    if (at_obj.IsNone()) {
      // Through a base it cannot follow, the object's class is taken to
      // keep the method's class's type variables in their order when it
      // has as many.
      if (!blind || PyList_GET_SIZE(obj_list.get()) != PyList_GET_SIZE(tv_list.get())) return 0;
      at_obj = Ref(PyDict_New());
      if (!at_obj) return -1;
      // Pairs the two lists by position. With T for the method's class and U for the object's,
      // this gives {T: U}, as if the base had been written with U as its subscript.
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(tv_list.get()); i++)
        if (PyDict_SetItem(at_obj.get(), PyList_GET_ITEM(tv_list.get(), i), PyList_GET_ITEM(obj_list.get(), i)) < 0)
          return -1;
    }
    PyObject *any = *g.nf.kTypingModuleSymbolDotAny;
    bool something = false;
    Ref subs(PyList_New(0));
    if (!subs) return -1;
    // Goes through the type variables in the order of the object's class, because that is the
    // order in which its subscripts are read. Each gets one entry, so the positions stay right
    // even where nothing is known.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(obj_list.get()); i++) {
      PyObject *var = PyList_GET_ITEM(obj_list.get(), i);
      // The hint of the method's type variables that are this one; when
      // they were given different ones, none.
      Ref hint;
      bool differ = false;
      for (Py_ssize_t k = 0; k < PyList_GET_SIZE(tv_list.get()); k++) {
        PyObject *mvar = PyList_GET_ITEM(tv_list.get(), k);
        PyObject *same = PyDict_GetItemWithError(at_obj.get(), mvar);
        if (!same && PyErr_Occurred()) return -1;
        if (!same) continue;
        int eq = Equal(same, var);
        if (eq < 0) return -1;
        if (!eq) continue;
        PyObject *bound = PyDict_GetItemWithError(bindings.get(), mvar);
        if (!bound && PyErr_Occurred()) return -1;
        if (!bound) continue;
        Ref b(Utf8(bound));
        if (!b) return -1;
        if (!hint) {
          hint = std::move(b);
        } else {
          int eqh = Equal(hint.get(), b.get());
          if (eqh < 0) return -1;
          // Can happen when a base gets one variable twice, as in class Same(P[T, T]): both
          // variables of P are T there. If the call binds one to int and the other to str, T has
          // no single answer and becomes Any.
          if (!eqh) differ = true;
        }
      }
      if (!hint || differ) {
        if (PyList_Append(subs.get(), any) < 0) return -1;
        continue;
      }
      int eq = Equal(hint.get(), any);
      if (eq < 0) return -1;
      // Remembers that at least one subscript says more than Any. If none does, the hint would
      // tell less than what is already known of the object, and nothing is stored.
      if (!eq) something = true;
      if (PyList_Append(subs.get(), hint.get()) < 0) return -1;
    }
    if (!something) return 0;
    // An object of a specialised class (list|0|[str|0|]) is specialised
    // afresh from its plain class: appended to the specialised name, the
    // subscripts nested one level deeper with every scan of the object's
    // scope, and names of two levels split wrongly where they are read.
    if (PyUnicode_Check(defined.get())) {
      Py_ssize_t open = PyUnicode_FindChar(defined.get(), '[', 0, PyUnicode_GET_LENGTH(defined.get()), 1);
      if (open == -2) return -1;
      if (open > 0) {
        // The position found is where the subscripts begin, so the name up to there is that of the
        // plain class: list|0|[str|0|] is cut to list|0|.
        defined = Ref(PyUnicode_Substring(defined.get(), 0, open));
        if (!defined) return -1;
      }
    }
    Ref ploc(LocOf(psingle.get()));
    if (!ploc) return -1;
    namefacts::CLocationCacheObject *lc = AsLocCache(sh->fLocCache);
    if (!lc) return -1;
    Ref hold_lc = Ref::Borrow(sh->fLocCache);
    // Classes of the typing module are written with that module's prefix and need no location. The
    // other branch names the class by its scope name alone, which is completed below if the class
    // is in another file.
    int in_typing = LocFlag(namefacts::LocCacheVtab(lc)->IsTypingLoc(lc, ploc.get(), 0));
    if (in_typing < 0) return -1;
    Ref comma(PyBytes_FromString(","));
    if (!comma) return -1;
    Ref joined(PyObject_CallMethodOneArg(comma.get(), Name("join"), subs.get()));
    if (!joined) return -1;
    Ref text(in_typing ? ConcatBytes({Var(g.nf.kInferredTypeHintPrefix), Var(g.nf.kTypingModuleSymbolDot),
                                      Utf8(defined.get()), BytesLit("["), NewRef(joined.get()), BytesLit("]")})
                       : ConcatBytes({Var(g.nf.kInferredTypeHintPrefix), Utf8(defined.get()), BytesLit("["),
                                      NewRef(joined.get()), BytesLit("]")}));
    if (!text) return -1;
    if (!in_typing) {
      // The hint is read in the scanned scope: a class of another file is
      // named there with its file and the scope it is defined in (the class
      // scope name alone would name a class of the scanned file). Classes of
      // the builtins module are found from any file by their names.
      int same_file = Equal(ploc.get(), P->loc);
      if (same_file < 0) return -1;
      int builtin = same_file ? 0 : LocFlag(namefacts::LocCacheVtab(lc)->IsBuiltinLoc(lc, ploc.get(), 0));
      if (builtin < 0) return -1;
      if (!same_file && !builtin) {
        Ref primary_loc(GetPrimaryLocation(sh, ploc.get()));
        Ref parent(primary_loc ? g.nf.ParentScopeName(defined.get(), 0) : nullptr);
        if (!parent) return -1;
        // The prefix goes around the whole text, with the primary location of the class's file and
        // the scope the class is defined in. The parent is taken from the plain name, after the
        // old subscripts have been cut off.
        text = Ref(g.nf.PrefixWithLocationAndScope(text.get(), primary_loc.get(), parent.get(), 0));
        if (!text) return -1;
      }
    }
    // The record written to is that of the scanned scope itself, because the object's name is a
    // name of this scope.
    Ref target(reinterpret_cast<PyObject *>(g.nf.FullyScopedForScopeName(P->loc, P->for_scope, 0)));
    if (!target) return -1;
    Ref pair(CallDerivedInfo(self, target.get(), ctx));
    if (!pair) return -1;
    PyObject *derived, *existing;
    if (UnpackPair(pair.get(), &derived, &existing) < 0) return -1;
    if (derived == Py_None) return 0;
    blockfact::CBlockFact *d = AsBlockFact(derived, "the derived record");
    if (!d) return -1;
    Ref te = Ref::Borrow(d->type_equivs);
    if (te.IsNone()) {
      PyErr_SetString(PyExc_AttributeError, "'NoneType' object does not support item assignment");
      return -1;
    }
    // Stores the hint directly instead of calling _AddDerivedInfoForName. An earlier entry for the
    // object in this record is replaced and not joined, and no prefix is added, as the text was
    // written for this very scope.
    if (PyObject_SetItem(te.get(), obj_name, text.get()) < 0) return -1;
  }
  return 0;
}

PyObject *OneArgMatches(SS *self, PyObject *callable_single, PyObject *arg_def, PyObject *value_resolved,
                        PyObject *ctx) {
  // Tells whether the values passed can be what a parameter's annotation asks for. It answers True
  // whenever it cannot tell, so that just a clear mismatch makes ProcessSingleCalledTypevarMethod
  // leave a method out.
  if (RequireOptional(callable_single, g.nf.CSingleResolvedInfo, "callable_single") < 0 ||
      RequireOptional(arg_def, g.nf.CArgTextInfo, "arg_def") < 0 || RequireSet(value_resolved, "value_resolved") < 0 ||
      RequireOptional(ctx, g.df.CInferContext, "ctx") < 0)
    return nullptr;
  HeldBundle sh(self);
  if (!sh) return nullptr;
  Ref hint(TypeHintOf(arg_def));
  Ref loc(LocOf(callable_single)), scope(ScopeOf(callable_single));
  if (!hint || !loc || !scope) return nullptr;
  // Annotations are evaluated in the scope around the function, not inside it, so the hint is
  // resolved in the parent scope, or in the module scope if there is none.
  Ref parent(g.nf.ParentScopeName(scope.get(), 0));
  if (!parent) return nullptr;
  if (parent.IsNone()) parent = Ref::Borrow(*g.nf.kModuleScopeName);
  Ref term(g.nf.FullyScopedName(loc.get(), parent.get(), hint.get(), 0));
  if (!term) return nullptr;
  Ref annotated(Resolve(sh, term.get(), ctx));
  if (!annotated) return nullptr;
  // An annotation that resolves to nothing cannot rule out an argument.
  if (annotated.IsNone()) Py_RETURN_TRUE;
  Ref avalues(Snapshot(annotated.get()));
  if (!avalues) return nullptr;
  if (PyList_GET_SIZE(avalues.get()) == 0) Py_RETURN_TRUE;
  Ref accepted(PyList_New(0));
  if (!accepted) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(avalues.get()); i++) {
    PyObject *a = PyList_GET_ITEM(avalues.get(), i);
    int h = Is(a, Kind::TypeHint);
    if (h < 0) return nullptr;
    Ref name;
    if (h) {
      name = Ref(Get(a, Getter::TypeHintBytes));
    } else {
      int c = Is(a, Kind::Class);
      if (c < 0) return nullptr;
      // Just type hints and classes name a type. Other things an annotation resolves to are passed
      // over and add nothing to the accepted list.
      if (!c) continue;
      name = Ref(Get(a, Getter::DefinedScopeName));
    }
    if (!name) return nullptr;
    Ref aloc(LocOf(a));
    if (!aloc) return nullptr;
    Ref ploc(GetPrimaryLocation(sh, aloc.get()));
    if (!ploc) return nullptr;
    // A type is identified by the primary location of its file together with its name, so classes
    // of the same name in different files are kept apart.
    if (tvb::AppendNew(accepted.get(), PyTuple_Pack(2, ploc.get(), name.get())) < 0) return nullptr;
  }
  Ref values(Snapshot(value_resolved));
  if (!values) return nullptr;
  bool tested = false;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.get()); i++) {
    PyObject *v = PyList_GET_ITEM(values.get(), i);
    int inst = Is(v, Kind::Instance);
    if (inst < 0) return nullptr;
    if (!inst) continue;
    // Notes that there was an instance to compare. Values of other kinds, such as functions or
    // modules, are not compared, and if there is nothing else the answer is True.
    tested = true;
    Ref vloc(LocOf(v));
    if (!vloc) return nullptr;
    Ref ploc(GetPrimaryLocation(sh, vloc.get()));
    Ref cls(Get(v, Getter::ClassNameOfInstance));
    if (!ploc || !cls) return nullptr;
    Ref pair(PyTuple_Pack(2, ploc.get(), cls.get()));
    if (!pair) return nullptr;
    int in = PySequence_Contains(accepted.get(), pair.get());
    if (in < 0) return nullptr;
    if (in) Py_RETURN_TRUE;
  }
  // False needs at least one instance and no match among them. For an annotation int, the values
  // {str instance} give False, {str instance, int instance} give True, and {a function} gives
  // True.
  if (tested) Py_RETURN_FALSE;
  Py_RETURN_TRUE;
}

PyObject *GetHintFromResolved(SS *self, PyObject *resolved) {
  // Reduces the values of an argument to the text of one type hint, or to Any when they do not
  // agree. The result becomes the subscript for a type variable in
  // ProcessSingleCalledTypevarMethod.
  if (RequireSet(resolved, "resolved") < 0) return nullptr;
  HeldBundle sh(self);
  if (!sh) return nullptr;
  Ref prim = Primary(self);
  if (!prim) return nullptr;
  Ref values(Snapshot(resolved));
  if (!values) return nullptr;
  Ref hints(PySet_New(nullptr));
  if (!hints) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.get()); i++) {
    PyObject *v = PyList_GET_ITEM(values.get(), i);
    Ref hint;
    int lit = Is(v, Kind::Literal);
    // Literals are tested before instances because their class name can be written as it is. An
    // instance needs the location and scope of its class in front of the name.
    if (lit < 0) return nullptr;
    if (lit) {
      Ref cls(Get(v, Getter::ClassNameOfInstance));
      if (!cls) return nullptr;
      if (cls.IsNone()) continue;
      hint = Ref(Utf8(cls.get()));
    } else {
      int inst = Is(v, Kind::Instance);
      if (inst < 0) return nullptr;
      if (inst) {
        Ref cls(Get(v, Getter::ClassNameOfInstance));
        if (!cls) return nullptr;
        if (cls.IsNone()) continue;
        Ref pl(g.nf.ParentAndLeafScopeNames(cls.get(), 0));
        if (!pl) return nullptr;
        if (!PyTuple_Check(pl.get()) || PyTuple_GET_SIZE(pl.get()) != 2) {
          tvb::RaiseExpected("a (parent, leaf) tuple", pl.get());
          return nullptr;
        }
        Ref vloc(LocOf(v));
        if (!vloc) return nullptr;
        Ref ploc(GetPrimaryLocation(sh, vloc.get()));
        // The name is split so that the scope holding the class goes into the prefix and its own
        // name stands behind it, as in GetInfoBytesForReducedResolved.
        Ref leaf(Utf8(PyTuple_GET_ITEM(pl.get(), 1)));
        if (!ploc || !leaf) return nullptr;
        PyObject *parent = PyTuple_GET_ITEM(pl.get(), 0);
        hint = Ref(ConcatBytes({BytesLit("("), g.nf.PrefixWithLocationAndScope(leaf.get(), ploc.get(), parent, 0),
                                BytesLit(")")}));
      } else {
        int plain = Is(v, Kind::PlainEquiv);
        if (plain < 0) return nullptr;
        if (!plain) continue;
        // An expression that was not reduced to a value is described as the type of that
        // expression. The prefix names the scanned file and scope, where the expression has to be
        // read.
        Ref expr(Get(v, Getter::PlainEquivBytes));
        if (!expr) return nullptr;
        if (expr.IsNone()) continue;
        hint = Ref(ConcatBytes({BytesLit("type("),
                                g.nf.PrefixWithLocationAndScope(expr.get(), BF(prim)->loc, BF(prim)->for_scope, 0),
                                BytesLit(")")}));
      }
    }
    // Hints are collected in a set, so values of the same type give one entry. A null hint means
    // that building it failed, and it shares the error return with a failed insertion.
    if (!hint || PySet_Add(hints.get(), hint.get()) < 0) return nullptr;
  }
  // Just a single distinct hint is returned. The literals 1 and 2 both give int and so one hint,
  // while 1 and "a" give two and the result is Any. No usable value at all also gives Any.
  if (PySet_GET_SIZE(hints.get()) == 1) return PySet_Pop(hints.get());
  return NewRef(*g.nf.kTypingModuleSymbolDotAny);
}

}  // namespace blockreader::impl
