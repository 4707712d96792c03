// tervan.deducecore: the value side of one resolution (_Resolver).
//
// A resolver serves one top-level resolution: it resolves terms and
// expression texts to sets of CSingleResolvedInfo by reading the per-scope
// records (their info bytes), following equivalents, imports, attributes,
// calls and subscripts, and it keeps what it found per context (terms,
// function returns, tuple items) so that nothing is resolved twice within one
// context. Its tables are attributes that the engine module's lookup code
// (class scopes, bases, name records, type hints) reads and fills as well;
// that code is called through the engine module's attributes.
//
// Sets are built with the same operations in the same order as the engine
// always did (the iteration order of a set depends on its history), and the
// context sees the same calls (scopes seen, reasons of incompleteness).
#include "host/deducecore/dc_ref.h"
#include "host/deducecore/deducecore_api.h"
#include "host/deducecore/lookup.h"
#include "tervan/blockfact/blockfact_api.h"
#include "tervan/canonicalize/canonicalize_api.h"
#include "tervan/deducequirks/deducequirks_api.h"
#include "tervan/deduceframe/deduceframe_api.h"
#include "tervan/namefacts/namefacts_api.h"

#include <structmember.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace deducecore {
namespace values {
namespace {

// Interned text of a static string, borrowed: a small table by the text's
// address answers before the binding layer's.
inline PyObject *S(const char *s) {
  static const char *keys[512];
  static PyObject *vals[512];
  size_t h = (reinterpret_cast<uintptr_t>(s) >> 2) & 511;
  if (keys[h] == s) return vals[h];
  PyObject *v = tvb::InternStatic(s);
  if (v) {
    keys[h] = s;
    vals[h] = v;
  }
  return v;
}

constexpr const char kEngineModule[] = "tervan._deducecore_engine";
constexpr Py_ssize_t kMaxNestedTerms = 48;
constexpr Py_ssize_t kMaxNestedCalls = 8;
constexpr Py_ssize_t kMaxParsed = 65536;

PyTypeObject *gCoreType = nullptr;  // CDeduceCore
PyObject *gEngineDict = nullptr;    // the engine module's dict
PyObject *gNfModule = nullptr;      // tervan.namefacts
PyObject *gOsPath = nullptr;        // os.path
namefacts::Imports gNf;
deduceframe::Imports gDf;
blockfact::Imports gBf;
bool gBound = false;

// Kind letters.
char kClass, kFunction, kMethod, kUnbound, kInstance, kSelf, kTypedLiteral, kImport, kFromImport, kExprEquiv,
    kPlainEquiv, kTypeHint, kInferredHint, kArg;

// Caches of parsed texts: call trailers, def infos, decorator names.
PyObject *gTrailers = nullptr;      // text -> nf.SplitTrailers(text)
PyObject *gDefInfos = nullptr;      // ibytes -> nf.UnpackDefInfoStr(ibytes)
PyObject *gDefInfosArgs = nullptr;  // ibytes -> nf.UnpackDefInfoStr(ibytes, True)
PyObject *gDecorators = nullptr;    // ibytes -> frozenset of decorator names

int Bind() {
  if (gBound) return 0;
  if (namefacts::Bind(&gNf) < 0 || deduceframe::Bind(&gDf) < 0 || blockfact::Bind(&gBf) < 0) return -1;
  gNfModule = PyImport_ImportModule("tervan.namefacts");
  if (!gNfModule) return -1;
  gOsPath = PyImport_ImportModule("os.path");
  if (!gOsPath) return -1;
  PyObject *eng = PyImport_ImportModule(kEngineModule);
  if (!eng) return -1;
  gEngineDict = PyModule_GetDict(eng);
  Py_INCREF(gEngineDict);
  Py_DECREF(eng);
  kClass = *gNf.kClassKind;
  kFunction = *gNf.kFunctionKind;
  kMethod = *gNf.kMethodKind;
  kUnbound = *gNf.kUnboundMethodKind;
  kInstance = *gNf.kInstanceKind;
  kSelf = *gNf.kSelfKind;
  kTypedLiteral = *gNf.kTypedLiteralKind;
  kImport = *gNf.kImportKind;
  kFromImport = *gNf.kFromImportKind;
  kExprEquiv = *gNf.kExpressionEquivKind;
  kPlainEquiv = *gNf.kPlainEquivKind;
  kTypeHint = *gNf.kTypeHintKind;
  kInferredHint = *gNf.kInferredTypeHintKind;
  kArg = *gNf.kArgKind;
  if (!gTrailers && !(gTrailers = PyDict_New())) return -1;
  if (!gDefInfos && !(gDefInfos = PyDict_New())) return -1;
  if (!gDefInfosArgs && !(gDefInfosArgs = PyDict_New())) return -1;
  if (!gDecorators && !(gDecorators = PyDict_New())) return -1;
  gBound = true;
  return 0;
}

// ---- values kept for one top-level context ------------------------------------
//
// A shared value the context-aware cache does not keep (it was cut short
// because a scope still waits for a scan, or by a recursion within its own
// computation) is computed again each time it is asked for. While one
// top-level context lives (a scope's derived scan), the records it reads do
// not change, so such a value computed again gives the same value with the
// same effects on the context: it is kept here, for that context only, with
// those effects (scopes seen, scopes that need a scan, the reason, what the
// sub-context found), and they are replayed when it is asked for again.
// A value is not kept when its computation met anything outside itself: a
// term or attribute being resolved by the asking resolution, the limit of
// nested terms, a cut call, the end of the time, or items of tuples noted
// in or read from the resolution's table. A kept value serves a later
// resolution only where its computation would meet nothing outside itself
// either: none of the terms, attributes and calls it entered is being
// resolved there or looked for by the context, none is the whole expression
// of a context of the chain, and no more terms and calls are open than when
// it was computed.

struct MemoFrame {
  PyObject *activated;  // terms, attributes and calls entered while computing
  bool tainted;         // the computation met something outside itself
  Py_ssize_t terms0;    // terms open when it started
  Py_ssize_t calls0;    // calls open when it started
};
std::vector<MemoFrame *> gMemoFrames;
PyObject *gMemo = nullptr;       // key -> (value, scopes seen, needs scan, reason, tables)
PyObject *gMemoToken = nullptr;  // the step list of the top-level context the memo serves
PyObject *gLocMemo = nullptr;    // (module name, importing loc) -> module loc, for the same context
Py_ssize_t gItemNotes = 0;       // items noted in any resolver's table so far
Py_ssize_t gMemoClears = 0;      // times the memo was emptied
constexpr Py_ssize_t kMaxMemo = 512;

void TaintAllFrames() {
  for (MemoFrame *f : gMemoFrames) f->tainted = true;
}
// An entered term or attribute key, for every computation in progress.
int NoteActivated(PyObject *key) {
  for (MemoFrame *f : gMemoFrames)
    if (PySet_Add(f->activated, key) < 0) return -1;
  return 0;
}
// A recursion met at `key`: outside the computations that did not enter it.
int NoteRecursion(PyObject *key) {
  for (MemoFrame *f : gMemoFrames) {
    if (f->tainted) continue;
    int in = PySet_Contains(f->activated, key);
    if (in < 0) return -1;
    if (!in) f->tainted = true;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Calls

Ref CallV(PyObject *fn, std::initializer_list<PyObject *> args, PyObject *kwnames = nullptr) {
  PyObject *const *a = args.begin();
  size_t n = args.size() - (kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0);
  return Own(PyObject_Vectorcall(fn, a, n, kwnames));
}

// The engine module's function `name` (borrowed), or null with an exception.
PyObject *EngFn(const char *name) {
  PyObject *fn = PyDict_GetItemWithError(gEngineDict, S(name));
  if (!fn && !PyErr_Occurred()) PyErr_Format(PyExc_AttributeError, "module '%s' has no attribute '%s'", kEngineModule, name);
  return fn;
}

Ref CallEng(const char *name, std::initializer_list<PyObject *> args, PyObject *kwnames = nullptr) {
  PyObject *fn = EngFn(name);
  if (!fn) return Ref();
  return CallV(fn, args, kwnames);
}

// The engine module's _UrlPrefixLoc(prefix): the location a ':u<url> '
// prefix names, read in place from the engine's table of those made before
// (the engine makes and keeps a new one).
Ref UrlPrefixLoc(PyObject *prefix) {
  PyObject *made = EngFn("_gUrlPrefixLocs");
  if (!made) return Ref();
  if (PyDict_CheckExact(made)) {
    PyObject *loc = PyDict_GetItemWithError(made, prefix);
    if (loc && loc != Py_None) return Borrow(loc);
    if (PyErr_Occurred()) return Ref();
  }
  return CallEng("_UrlPrefixLoc", {prefix});
}

Ref CallMethod(PyObject *obj, const char *name, std::initializer_list<PyObject *> args = {}) {
  PyObject *v[8];
  v[0] = obj;
  size_t n = 1;
  for (PyObject *a : args) v[n++] = a;
  return Own(PyObject_VectorcallMethod(S(name), v, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

inline Ref Attr(PyObject *obj, const char *name) { return Own(PyObject_GetAttr(obj, S(name))); }

// obj.<name>, read in place from an object of the exact type whose layout
// holds it as a read-only member at `offset`.
inline Ref Field(PyObject *obj, PyTypeObject *exact, size_t offset, const char *name) {
  if (exact && Py_TYPE(obj) == exact) {
    PyObject *v = *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(obj) + offset);
    return Borrow(v ? v : Py_None);
  }
  return Attr(obj, name);
}
#define SINGLE_FIELD(obj, f) \
  Field(obj, gNf.CSingleResolvedInfo, offsetof(namefacts::CSingleResolvedInfoObject, f), #f)
#define TERM_FIELD(obj, f) Field(obj, gNf.CFullyScopedName, offsetof(namefacts::CFullyScopedNameObject, f), #f)
#define REC_FIELD(obj, f) Field(obj, gBf.CBlockFactType, offsetof(blockfact::CBlockFact, f), #f)

inline Ref NewSet() { return Own(PySet_New(nullptr)); }

// {single}, or an empty set for None.
Ref Only(Ref single) {
  if (!single) return Ref();
  Ref s = NewSet();
  if (s && single.get() != Py_None && PySet_Add(s.get(), single.get()) < 0) return Ref();
  return s;
}

// values |= other
int UnionInto(Ref &values, Ref other) {
  if (!other) return -1;
  PyObject *r = PyNumber_InPlaceOr(values.get(), other.get());
  if (!r) return -1;
  values = Own(r);
  return 0;
}

// values |= other, where `values` may not be made yet (null: nothing added so
// far, an empty set): the first set added is taken as the values themselves
// when nobody else holds it and the union of an empty set with it would copy
// its table as it stands (the smallest table, without removed entries); else
// the empty set is made and the union taken. 0, or -1 with an exception.
int UnionFirst(Ref &values, Ref other) {
  if (!other) return -1;
  if (!values) {
    PyObject *o = other.get();
    if (PySet_CheckExact(o) && Py_REFCNT(o) == 1) {
      auto *so = reinterpret_cast<PySetObject *>(o);
      if (so->mask == PySet_MINSIZE - 1 && so->fill == so->used && so->finger == 0 && !so->weakreflist) {
        values = std::move(other);
        return 0;
      }
    }
    values = NewSet();
    if (!values) return -1;
  }
  return UnionInto(values, std::move(other));
}

// The values, an empty set when none was added.
Ref Made(Ref values) { return values ? std::move(values) : NewSet(); }

// values |= {single} (None adds nothing), with the table the union leaves:
// the single is added in place where the union would neither copy it into an
// empty table of another size nor make the table larger first (a table's
// size and the order of its additions set the set's iteration order), else
// through the union itself. 0, or -1 with an exception.
int AddOne(Ref &values, Ref single) {
  if (!single) return -1;
  if (!values && !(values = NewSet())) return -1;
  PyObject *v = values.get();
  if (PySet_CheckExact(v)) {
    if (single.get() == Py_None) return 0;  // the union with an empty set changes nothing
    auto *so = reinterpret_cast<PySetObject *>(v);
    bool in_place = so->fill == 0 ? so->mask == PySet_MINSIZE - 1 : (so->fill + 1) * 5 < so->mask * 3;
    if (in_place) return PySet_Add(v, single.get());
  }
  return UnionInto(values, Only(std::move(single)));
}

int Truth(const Ref &o) { return o ? PyObject_IsTrue(o.get()) : -1; }

// The kind letter of a single (its `kind` attribute), or -1 with an exception.
int KindOf(PyObject *single) {
  if (gNf.CSingleResolvedInfo && PyObject_TypeCheck(single, gNf.CSingleResolvedInfo))
    return static_cast<unsigned char>(reinterpret_cast<namefacts::CSingleResolvedInfoObject *>(single)->kind);
  Ref k = Attr(single, "kind");
  if (!k) return -1;
  long v = PyLong_AsLong(k.get());
  if (v == -1 && PyErr_Occurred()) return -1;
  return static_cast<int>(v & 0xff);
}

// A flag method of a single (IsModule, IsInstance): 1 / 0, -1 with an exception.
int SingleFlag(PyObject *single, const char *name) {
  if (gNf.CSingleResolvedInfo && PyObject_TypeCheck(single, gNf.CSingleResolvedInfo)) {
    auto *o = reinterpret_cast<namefacts::CSingleResolvedInfoObject *>(single);
    int r = name[2] == 'M' ? o->vtab->IsModule(o, 0) : o->vtab->IsInstance(o, 0);
    if (r < 0) return PyErr_Occurred() ? -1 : 1;
    return r != 0;
  }
  Ref r = CallMethod(single, name);
  return Truth(r);
}

// single.GetDefinedScopeName() / single.GetClassNameOfInstance()
Ref SingleScopeName(PyObject *single, bool of_instance) {
  if (gNf.CSingleResolvedInfo && PyObject_TypeCheck(single, gNf.CSingleResolvedInfo)) {
    auto *o = reinterpret_cast<namefacts::CSingleResolvedInfoObject *>(single);
    return Own(of_instance ? o->vtab->GetClassNameOfInstance(o, 0) : o->vtab->GetDefinedScopeName(o, 0));
  }
  return CallMethod(single, of_instance ? "GetClassNameOfInstance" : "GetDefinedScopeName");
}

Ref SingleInfo(PyObject *ibytes, PyObject *loc, PyObject *scope_name) {
  return Own(reinterpret_cast<PyObject *>(gNf.SingleResolvedInfo(ibytes, loc, scope_name, Py_None, 0)));
}

Ref FullyScoped(PyObject *loc, PyObject *scope_name, PyObject *name) {
  return Own(gNf.FullyScopedName(loc, scope_name, name, 0));
}

// _Instance(loc, cls_name): None without a location or a class name.
Ref Instance(PyObject *loc, PyObject *cls_name) {
  if (loc == Py_None) return Borrow(Py_None);
  int t = PyObject_IsTrue(cls_name);
  if (t < 0) return Ref();
  if (!t) return Borrow(Py_None);
  return Own(gNf.CreateSingleResolvedForInstance(loc, cls_name, 0));
}

Ref ModuleSingle(PyObject *loc) {
  PyObject *empty = PyUnicode_New(0, 0);
  if (!empty) return Ref();
  Ref r = SingleInfo(*gNf.kModulePrefix, loc, empty);
  Py_DECREF(empty);
  return r;
}

// getattr(type(ctx), name, default)
Ref Reason(PyObject *ctx, const char *name, const char *dflt) {
  PyObject *r = PyObject_GetAttr(reinterpret_cast<PyObject *>(Py_TYPE(ctx)), S(name));
  if (r) return Own(r);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return Ref();
  PyErr_Clear();
  return Own(PyUnicode_FromString(dflt));
}

int MarkIncomplete(PyObject *ctx, const char *name, const char *dflt) {
  if (std::strcmp(name, "kOutOfTime") == 0) TaintAllFrames();  // recursions are told apart where met
  Ref reason = Reason(ctx, name, dflt);
  if (!reason) return -1;
  Ref r = CallMethod(ctx, "MarkAsIncomplete", {reason.get()});
  return r ? 0 : -1;
}

// ctx.OutOfTime(): 1 / 0, -1 with an exception.
int CtxOutOfTime(PyObject *ctx) {
  if (Py_TYPE(ctx) == gDf.CInferContext) {
    int r = gDf.CInferContext_vtab->OutOfTime(reinterpret_cast<deduceframe::CInferContextObject *>(ctx), 0);
    return r == -2 ? -1 : r;
  }
  Ref r = CallMethod(ctx, "OutOfTime");
  return Truth(r);
}

// The engine's _OutOfTime: marks the context when its time is up.
int OutOfTime(PyObject *ctx) {
  int t = CtxOutOfTime(ctx);
  if (t <= 0) return t;
  return MarkIncomplete(ctx, "kOutOfTime", "out-of-time") < 0 ? -1 : 1;
}

// Marks the context incomplete for too many nested terms or calls.
int MarkTooManyTerms(PyObject *ctx) {
  TaintAllFrames();
  PyObject *m = PyObject_GetAttr(ctx, S("MarkIncompleteForTooManyTerms"));
  if (m) {
    Ref r = Own(PyObject_CallNoArgs(m));
    Py_DECREF(m);
    return r ? 0 : -1;
  }
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
  PyErr_Clear();
  return MarkIncomplete(ctx, "kTooManyTerms", "too-many-terms");
}

// getattr(obj, name, None)
Ref AttrOrNone(PyObject *obj, const char *name) {
  PyObject *v = PyObject_GetAttr(obj, S(name));
  if (v) return Own(v);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return Ref();
  PyErr_Clear();
  return Borrow(Py_None);
}

// Marks a context incomplete for a recursion met at `term`: through the
// context's own operation when the term is the whole expression of a
// context of its chain, else with the reason alone.
int MarkRecursive(PyObject *ctx, PyObject *term) {
  Ref c = Borrow(ctx);
  while (c.get() != Py_None) {
    Ref w = AttrOrNone(c.get(), "fWholeExpr");
    if (!w) return -1;
    int eq = PyObject_RichCompareBool(w.get(), term, Py_EQ);
    if (eq < 0) return -1;
    if (eq) {
      TaintAllFrames();  // marked from the context of the term
      Ref r = CallMethod(ctx, "MarkIncompleteForRecursiveInference", {term});
      return r ? 0 : -1;
    }
    c = AttrOrNone(c.get(), "fParentCtx");
    if (!c) return -1;
  }
  return MarkIncomplete(ctx, "kRecursiveInference", "recursive-inference");
}

// ---------------------------------------------------------------------------
// Containers that Python code may have replaced: exact types natively, others
// through their methods.

// d.get(key): new reference (None when missing), or null.
Ref DictGet(PyObject *d, PyObject *key) {
  if (PyDict_CheckExact(d)) {
    PyObject *v = PyDict_GetItemWithError(d, key);
    if (v) return Borrow(v);
    if (PyErr_Occurred()) return Ref();
    return Borrow(Py_None);
  }
  return CallMethod(d, "get", {key});
}

// The value of key in d, or null without an exception when missing.
Ref DictFind(PyObject *d, PyObject *key) {
  if (PyDict_CheckExact(d)) return Borrow(PyDict_GetItemWithError(d, key));
  PyObject *v = PyObject_GetItem(d, key);
  if (!v && PyErr_ExceptionMatches(PyExc_KeyError)) PyErr_Clear();
  return Own(v);
}

int SetItem(PyObject *d, PyObject *key, PyObject *value) { return PyObject_SetItem(d, key, value); }

int Contains(PyObject *c, PyObject *key) {
  if (PyAnySet_CheckExact(c)) return PySet_Contains(c, key);
  return PySequence_Contains(c, key);
}

int SetAdd(PyObject *s, PyObject *key) {
  if (PySet_CheckExact(s)) return PySet_Add(s, key);
  Ref r = CallMethod(s, "add", {key});
  return r ? 0 : -1;
}

int SetDiscard(PyObject *s, PyObject *key) {
  if (PySet_CheckExact(s)) return PySet_Discard(s, key) < 0 ? -1 : 0;
  Ref r = CallMethod(s, "discard", {key});
  return r ? 0 : -1;
}

// Runs `undo` with any pending exception kept aside (the `finally` of a
// failing block), keeping the first exception.
template <typename F>
void Finally(F undo) {
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  undo();
  if (t) {
    PyErr_Clear();
    PyErr_Restore(t, v, tb);
  }
}

// ---------------------------------------------------------------------------
// Texts

bool IsStr(PyObject *o) { return PyUnicode_Check(o); }

// text.strip(): done in place for a str (the same characters str.strip()
// drops, and the same object back when there are none), by the method for
// anything else.
Ref Strip(PyObject *text) {
  if (!PyUnicode_CheckExact(text)) return CallMethod(text, "strip");
  Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  Py_ssize_t i = 0, j = n;
  while (i < j && Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(text, i))) i++;
  while (j > i && Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(text, j - 1))) j--;
  if (i == 0 && j == n) return Borrow(text);
  return Own(PyUnicode_Substring(text, i, j));
}

Ref Slice(PyObject *s, Py_ssize_t a, Py_ssize_t b) {
  Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  if (a < 0) a += n;
  if (b < 0) b += n;
  if (a < 0) a = 0;
  if (b > n) b = n;
  if (b < a) b = a;
  return Own(PyUnicode_Substring(s, a, b));
}

inline Py_UCS4 Ch(PyObject *s, Py_ssize_t i) { return PyUnicode_READ_CHAR(s, i); }

bool StartsWith(PyObject *s, char c) { return PyUnicode_GET_LENGTH(s) > 0 && Ch(s, 0) == static_cast<Py_UCS4>(c); }

Ref Text(const char *s) { return Own(PyUnicode_FromString(s)); }

// nf.SplitTrailers(text), kept per text.
Ref Trailers(PyObject *text) {
  PyObject *found = PyDict_GetItemWithError(gTrailers, text);
  if (found) return Borrow(found);
  if (PyErr_Occurred()) return Ref();
  Ref parts = Own(gNf.SplitTrailers(text, 0));
  if (!parts) return Ref();
  if (PyDict_GET_SIZE(gTrailers) >= kMaxParsed) PyDict_Clear(gTrailers);
  if (PyDict_SetItem(gTrailers, text, parts.get()) < 0) return Ref();
  return parts;
}

// nf.NonNestedSplit(text, ',', 1, -1, True) without its empty items.
Ref SplitItems(PyObject *text) {
  namefacts::NonNestedSplitOpt opt{3, 1, -1, 1};
  Ref comma = Borrow(S(","));
  if (!comma) return Ref();
  Ref parts = Own(gNf.NonNestedSplit(text, comma.get(), 0, &opt));
  if (!parts) return Ref();
  Ref items = Own(PyList_New(0));
  if (!items) return Ref();
  Ref it = Own(PyObject_GetIter(parts.get()));
  if (!it) return Ref();
  while (PyObject *item = PyIter_Next(it.get())) {
    Ref i = Own(item);
    int t = PyObject_IsTrue(item);
    if (t < 0 || (t && PyList_Append(items.get(), item) < 0)) return Ref();
  }
  if (PyErr_Occurred()) return Ref();
  return items;
}

// nf.UnpackDefInfoStr(ibytes[, True]), kept per info.
Ref DefInfo(PyObject *ibytes, bool parse_args) {
  PyObject *cache = parse_args ? gDefInfosArgs : gDefInfos;
  PyObject *found = PyDict_GetItemWithError(cache, ibytes);
  if (found) return Borrow(found);
  if (PyErr_Occurred()) return Ref();
  PyObject *fn = PyObject_GetAttr(gNfModule, S("UnpackDefInfoStr"));
  if (!fn) return Ref();
  Ref info = parse_args ? CallV(fn, {ibytes, Py_True}) : CallV(fn, {ibytes});
  Py_DECREF(fn);
  if (!info) return Ref();
  if (PyDict_GET_SIZE(cache) >= kMaxParsed) PyDict_Clear(cache);
  if (PyDict_SetItem(cache, ibytes, info.get()) < 0) return Ref();
  return info;
}

// DefInfo, with an `Exception` turned into a null result without one (*failed
// set); null with the exception for others.
Ref DefInfoOrNone(PyObject *ibytes, bool parse_args, bool *failed) {
  *failed = false;
  Ref info = DefInfo(ibytes, parse_args);
  if (!info && PyErr_ExceptionMatches(PyExc_Exception)) {
    PyErr_Clear();
    *failed = true;
  }
  return info;
}

// The names of the decorators of a def info (without their arguments).
Ref DecoratorNames(PyObject *ibytes) {
  PyObject *found = PyDict_GetItemWithError(gDecorators, ibytes);
  if (found) return Borrow(found);
  if (PyErr_Occurred()) return Ref();
  Ref names;
  Ref at = Own(PyBytes_FromString(" @"));
  if (!at) return Ref();
  Ref pos = CallMethod(ibytes, "find", {at.get()});
  if (!pos) return Ref();
  long p = PyLong_AsLong(pos.get());
  if (p == -1 && PyErr_Occurred()) return Ref();
  if (p < 0) {
    names = Own(PyFrozenSet_New(nullptr));
  } else {
    Ref decorators;
    bool failed;
    Ref info = DefInfoOrNone(ibytes, false, &failed);
    if (!info && !failed) return Ref();
    if (info) {
      decorators = Attr(info.get(), "decorators");
      if (!decorators) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) return Ref();
        PyErr_Clear();
      } else {
        int t = PyObject_IsTrue(decorators.get());
        if (t < 0) return Ref();
        if (!t) decorators = Ref();
      }
    }
    Ref list = Own(PyList_New(0));
    if (!list) return Ref();
    if (decorators) {
      Ref it = Own(PyObject_GetIter(decorators.get()));
      if (!it) return Ref();
      Ref paren = Borrow(S("("));
      while (PyObject *d = PyIter_Next(it.get())) {
        Ref dd = Own(d);
        Ref stripped = Strip(d);
        if (!stripped) return Ref();
        Ref parts = CallMethod(stripped.get(), "split", {paren.get()});
        if (!parts) return Ref();
        Ref first = Own(PySequence_GetItem(parts.get(), 0));
        if (!first || PyList_Append(list.get(), first.get()) < 0) return Ref();
      }
      if (PyErr_Occurred()) return Ref();
    }
    names = Own(PyFrozenSet_New(list.get()));
  }
  if (!names) return Ref();
  if (PyDict_GET_SIZE(gDecorators) >= kMaxParsed) PyDict_Clear(gDecorators);
  if (PyDict_SetItem(gDecorators, ibytes, names.get()) < 0) return Ref();
  return names;
}

// Whether a single is a def whose decorators include `name`: 1 / 0 / -1.
int HasDecorator(PyObject *single, const char *name) {
  Ref ib = SINGLE_FIELD(single, ibytes);
  if (!ib) return -1;
  Ref names = DecoratorNames(ib.get());
  if (!names) return -1;
  return PySequence_Contains(names.get(), S(name));
}

// (positional count, keyword names, whether a star argument makes the count
// unknown) of a call trailer '(...)'.
int CallArguments(PyObject *trailer, Py_ssize_t *positional, Ref *keywords, bool *unknown) {
  *positional = 0;
  *unknown = false;
  *keywords = NewSet();
  if (!*keywords) return -1;
  Ref inner0 = Slice(trailer, 1, -1);
  if (!inner0) return -1;
  Ref inner = Strip(inner0.get());
  if (!inner) return -1;
  if (PyUnicode_GET_LENGTH(inner.get()) == 0) return 0;
  namefacts::NonNestedSplitOpt opt{3, 1, -1, 1};
  Ref comma = Borrow(S(","));
  Ref eqs = Borrow(S("="));
  if (!comma || !eqs) return -1;
  Ref parts = Own(gNf.NonNestedSplit(trailer, comma.get(), 0, &opt));
  if (!parts) return -1;
  Py_ssize_t lambda = PyUnicode_Find(trailer, S("lambda"), 0, PyUnicode_GET_LENGTH(trailer), 1);
  if (lambda == -2) return -1;
  if (lambda >= 0) {
    // The commas of a lambda's parameters (f(lambda a, b: a, x)) part no
    // arguments.
    Ref listed = Own(PySequence_List(parts.get()));
    PyObject *fn = listed ? PyObject_GetAttr(gNfModule, S("_JoinLambdaPieces")) : nullptr;
    if (!fn) return -1;
    parts = CallV(fn, {listed.get()});
    Py_DECREF(fn);
    if (!parts) return -1;
  }
  Ref it = Own(PyObject_GetIter(parts.get()));
  if (!it) return -1;
  while (PyObject *raw = PyIter_Next(it.get())) {
    Ref r = Own(raw);
    Ref item = Strip(raw);
    if (!item) return -1;
    if (!IsStr(item.get())) {
      PyErr_SetString(PyExc_TypeError, "call argument texts must be str");
      return -1;
    }
    if (PyUnicode_GET_LENGTH(item.get()) == 0) continue;
    if (StartsWith(item.get(), '*')) {
      *unknown = true;
      continue;
    }
    Ref parted = Own(PyUnicode_Partition(item.get(), eqs.get()));
    if (!parted) return -1;
    PyObject *name = PyTuple_GET_ITEM(parted.get(), 0);
    PyObject *sep = PyTuple_GET_ITEM(parted.get(), 1);
    PyObject *rest = PyTuple_GET_ITEM(parted.get(), 2);
    bool keyword = false;
    if (PyUnicode_GET_LENGTH(sep) > 0) {
      Ref n = Strip(name);
      if (!n) return -1;
      if (PyUnicode_IsIdentifier(n.get()) && !StartsWith(rest, '=')) {
        if (PySet_Add(keywords->get(), n.get()) < 0) return -1;
        keyword = true;
      }
    }
    if (!keyword) ++*positional;
  }
  return PyErr_Occurred() ? -1 : 0;
}


// Whether a definition can be called with that many positional arguments and
// those keyword names (a bound method's first parameter is passed by the
// binding): 1 / 0 / -1.
int AcceptsArguments(PyObject *value, Py_ssize_t positional, PyObject *keywords) {
  Ref ib = SINGLE_FIELD(value, ibytes);
  if (!ib) return -1;
  bool failed;
  Ref info = DefInfoOrNone(ib.get(), true, &failed);
  if (!info) return failed ? 1 : -1;
  Ref params0 = Attr(info.get(), "arg_info_list");
  if (!params0) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return -1;
    PyErr_Clear();
    return 1;
  }
  int has_params = PyObject_IsTrue(params0.get());
  if (has_params < 0) return -1;
  Ref params = Own(has_params ? PySequence_List(params0.get()) : PyList_New(0));
  if (!params) return -1;
  int kind = KindOf(value);
  if (kind < 0) return -1;
  Py_ssize_t start = 0;
  if (kind == static_cast<unsigned char>(kMethod) && PyList_GET_SIZE(params.get()) > 0) {
    PyObject *p0 = PyList_GET_ITEM(params.get(), 0);
    Ref n = Attr(p0, "name");
    if (!n) return -1;
    Ref pre = Attr(p0, "prefix");
    if (!pre) return -1;
    if (n.get() != Py_None && pre.get() == Py_None) start = 1;
  }
  Ref slots = Own(PyList_New(0));
  Ref keyword_only = Own(PyList_New(0));
  Ref star_text = Borrow(S("*"));
  Ref dstar_text = Borrow(S("**"));
  if (!slots || !keyword_only || !star_text || !dstar_text) return -1;
  bool star = false, double_star = false, keyword_part = false;
  for (Py_ssize_t i = start; i < PyList_GET_SIZE(params.get()); i++) {
    PyObject *p = PyList_GET_ITEM(params.get(), i);
    Ref pp = Borrow(p);
    Ref pre = Attr(p, "prefix");
    if (!pre) return -1;
    Ref name = Attr(p, "name");
    if (!name) return -1;
    int is_star = PyObject_RichCompareBool(pre.get(), star_text.get(), Py_EQ);
    if (is_star < 0) return -1;
    if (is_star || (pre.get() == Py_None && name.get() == Py_None)) {
      if (is_star && name.get() != Py_None) star = true;
      keyword_part = true;
      continue;
    }
    int is_dstar = PyObject_RichCompareBool(pre.get(), dstar_text.get(), Py_EQ);
    if (is_dstar < 0) return -1;
    if (is_dstar) {
      double_star = true;
      continue;
    }
    if (name.get() == Py_None) continue;
    if (PyList_Append(keyword_part ? keyword_only.get() : slots.get(), p) < 0) return -1;
  }
  if (positional > PyList_GET_SIZE(slots.get()) && !star) return 0;
  Ref names = NewSet();
  if (!names) return -1;
  for (Py_ssize_t i = positional; i < PyList_GET_SIZE(slots.get()); i++) {
    PyObject *p = PyList_GET_ITEM(slots.get(), i);
    Ref pp = Borrow(p);
    Ref pos_only = Attr(p, "pos_only");
    Ref name = Attr(p, "name");
    Ref val = Attr(p, "value");
    if (!pos_only || !name || !val) return -1;
    int po = PyObject_IsTrue(pos_only.get());
    if (po < 0) return -1;
    if (!po && PySet_Add(names.get(), name.get()) < 0) return -1;
    if (val.get() == Py_None) {
      if (po) return 0;
      int in = PySequence_Contains(keywords, name.get());
      if (in < 0) return -1;
      if (!in) return 0;
    }
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keyword_only.get()); i++) {
    PyObject *p = PyList_GET_ITEM(keyword_only.get(), i);
    Ref pp = Borrow(p);
    Ref name = Attr(p, "name");
    Ref val = Attr(p, "value");
    if (!name || !val) return -1;
    if (PySet_Add(names.get(), name.get()) < 0) return -1;
    if (val.get() == Py_None) {
      int in = PySequence_Contains(keywords, name.get());
      if (in < 0) return -1;
      if (!in) return 0;
    }
  }
  if (double_star) return 1;
  Ref le = Own(PyObject_RichCompare(keywords, names.get(), Py_LE));
  return Truth(le);
}

// The builtin class of a literal argument text: "int", "float", "complex",
// "bool", "str", "bytes" or "None"; null for any other text.
const char *LiteralArgumentClass(PyObject *text) {
  Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  if (n == 0) return nullptr;
  if (PyUnicode_CompareWithASCIIString(text, "None") == 0) return "None";
  if (PyUnicode_CompareWithASCIIString(text, "True") == 0 || PyUnicode_CompareWithASCIIString(text, "False") == 0)
    return "bool";
  // A string: up to two prefix letters, then quotes, ending with the same
  // quote (adjacent literals joined).
  Py_ssize_t k = 0;
  bool is_bytes = false;
  while (k < n && k < 2) {
    Py_UCS4 c = Ch(text, k);
    if (c == 'b' || c == 'B') is_bytes = true;
    else if (c != 'r' && c != 'R' && c != 'u' && c != 'U' && c != 'f' && c != 'F') break;
    k++;
  }
  if (k < n && (Ch(text, k) == '\'' || Ch(text, k) == '"')) {
    if (n - k >= 2 && Ch(text, n - 1) == Ch(text, k)) return is_bytes ? "bytes" : "str";
    return nullptr;
  }
  // A number, signed or not.
  Py_ssize_t i = 0;
  while (i < n && (Ch(text, i) == '-' || Ch(text, i) == '+' || Ch(text, i) == ' ')) i++;
  if (i >= n || !(Py_UNICODE_ISDIGIT(Ch(text, i)) || (Ch(text, i) == '.' && i + 1 < n && Py_UNICODE_ISDIGIT(Ch(text, i + 1)))))
    return nullptr;
  bool based = n - i > 1 && Ch(text, i) == '0' && strchr("xXoObB", static_cast<int>(Ch(text, i + 1))) != nullptr &&
               Ch(text, i + 1) < 128;
  bool fraction = false;
  for (Py_ssize_t j = i; j < n; j++) {
    Py_UCS4 c = Ch(text, j);
    if (c >= 128) return nullptr;
    if (based) {
      if (!(isalnum(static_cast<int>(c)) || c == '_')) return nullptr;
      continue;
    }
    if (c == 'j' || c == 'J') return j == n - 1 ? "complex" : nullptr;
    if (c == '.' || c == 'e' || c == 'E') {
      fraction = true;
    } else if (c == '-' || c == '+') {
      if (!(Ch(text, j - 1) == 'e' || Ch(text, j - 1) == 'E')) return nullptr;
    } else if (!(isdigit(static_cast<int>(c)) || c == '_')) {
      return nullptr;
    }
  }
  return fraction ? "float" : "int";
}

// Whether a parameter hint accepts a literal of the builtin class `cls`: 1 /
// 0 / -1. Only a hint of builtin class names (one, or several joined by
// '|'), quoted or not, can refuse it; any other hint (a union or optional
// written with subscripts, a type variable, a protocol, Any) accepts.
int HintAcceptsLiteral(PyObject *hint, const char *cls) {
  if (hint == Py_None || !PyUnicode_Check(hint)) return 1;
  Ref text = Strip(hint);
  if (!text) return -1;
  Py_ssize_t n = PyUnicode_GET_LENGTH(text.get());
  if (n >= 2 && (Ch(text.get(), 0) == '\'' || Ch(text.get(), 0) == '"') && Ch(text.get(), n - 1) == Ch(text.get(), 0)) {
    text = Slice(text.get(), 1, n - 1);
    if (!text) return -1;
  }
  Ref bar = Borrow(S("|"));
  Ref parts = Own(PyUnicode_Split(text.get(), bar.get(), -1));
  if (!parts) return -1;
  // The literal classes each builtin class name takes (a bool is an int,
  // an int is accepted where a float or complex is).
  static const struct { const char *name; const char *takes; } kTakes[] = {
      {"int", " int bool "}, {"float", " float int bool "}, {"complex", " complex float int bool "},
      {"bool", " bool "}, {"str", " str "}, {"bytes", " bytes "}, {"None", " None "},
      {"bytearray", " "}, {"list", " "}, {"dict", " "}, {"tuple", " "}, {"set", " "}, {"frozenset", " "}};
  char want[16];
  snprintf(want, sizeof want, " %s ", cls);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parts.get()); i++) {
    Ref part = Strip(PyList_GET_ITEM(parts.get(), i));
    if (!part) return -1;
    Ref name = Borrow(part.get());
    if (PyUnicode_Tailmatch(part.get(), S("builtins."), 0, PY_SSIZE_T_MAX, -1) == 1) {
      name = Slice(part.get(), 9, PyUnicode_GET_LENGTH(part.get()));
      if (!name) return -1;
    }
    const char *takes = nullptr;
    for (const auto &t : kTakes) {
      if (PyUnicode_CompareWithASCIIString(name.get(), t.name) == 0) takes = t.takes;
    }
    if (!takes || strstr(takes, want)) return 1;
  }
  return 0;
}

// Of the overloads that accept a call's arguments, those whose parameter
// hints accept the literals among its arguments (f(1) of f(a: int) and
// f(a: str)); `matching` itself when the arguments leave them all, or none.
Ref NarrowByLiteralArguments(PyObject *matching, PyObject *trailer) {
  Ref inner0 = Slice(trailer, 1, -1);
  Ref inner = inner0 ? Strip(inner0.get()) : Ref();
  if (!inner) return Ref();
  if (PyUnicode_GET_LENGTH(inner.get()) == 0) return Borrow(matching);
  namefacts::NonNestedSplitOpt opt{3, 1, -1, 1};
  Ref parts = Own(gNf.NonNestedSplit(trailer, S(","), 0, &opt));
  if (!parts) return Ref();
  Ref args = Own(PySequence_List(parts.get()));
  if (!args) return Ref();
  // (position or keyword name, literal class) of the literal arguments.
  std::vector<std::pair<Ref, const char *>> literals;
  Py_ssize_t position = 0;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(args.get()); i++) {
    Ref item = Strip(PyList_GET_ITEM(args.get(), i));
    if (!item) return Ref();
    if (!IsStr(item.get()) || PyUnicode_GET_LENGTH(item.get()) == 0) continue;
    if (StartsWith(item.get(), '*')) return Borrow(matching);
    Ref parted = Own(PyUnicode_Partition(item.get(), S("=")));
    if (!parted) return Ref();
    Ref key, text;
    if (PyUnicode_GET_LENGTH(PyTuple_GET_ITEM(parted.get(), 1)) > 0 &&
        !StartsWith(PyTuple_GET_ITEM(parted.get(), 2), '=')) {
      key = Strip(PyTuple_GET_ITEM(parted.get(), 0));
      if (!key) return Ref();
      if (!PyUnicode_IsIdentifier(key.get())) {
        key = Ref();
      } else {
        text = Strip(PyTuple_GET_ITEM(parted.get(), 2));
        if (!text) return Ref();
      }
    }
    if (!key) {
      key = Own(PyLong_FromSsize_t(position++));
      if (!key) return Ref();
      text = Borrow(item.get());
    }
    const char *cls = LiteralArgumentClass(text.get());
    if (cls) literals.emplace_back(std::move(key), cls);
  }
  if (literals.empty()) return Borrow(matching);
  Ref kept = Own(PyList_New(0));
  if (!kept) return Ref();
  Ref it = Own(PyObject_GetIter(matching));
  if (!it) return Ref();
  while (PyObject *v = PyIter_Next(it.get())) {
    Ref vv = Own(v);
    Ref ib = SINGLE_FIELD(v, ibytes);
    if (!ib) return Ref();
    bool failed = false;
    Ref info = PyBytes_Check(ib.get()) ? DefInfoOrNone(ib.get(), true, &failed) : Borrow(Py_None);
    if (!info && !failed) return Ref();
    Ref params = info && info.get() != Py_None ? Attr(info.get(), "arg_info_list") : Borrow(Py_None);
    if (!params) return Ref();
    bool accepts = true;
    if (params.get() != Py_None) {
      Ref plist = Own(PySequence_List(params.get()));
      if (!plist) return Ref();
      int kind = KindOf(v);
      if (kind < 0) return Ref();
      // The positional parameters in order (a bound method's first one is
      // passed by the binding), and every parameter by its name.
      std::vector<PyObject *> slots;
      Ref by_name = Own(PyDict_New());
      if (!by_name) return Ref();
      bool keyword_part = false;
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(plist.get()); i++) {
        PyObject *prm = PyList_GET_ITEM(plist.get(), i);
        Ref pre = Attr(prm, "prefix");
        Ref name = Attr(prm, "name");
        if (!pre || !name) return Ref();
        if (pre.get() != Py_None || name.get() == Py_None) {
          // A star parameter or the bare '*' ends the positional ones; the
          // '/' marker does not.
          int slash = pre.get() != Py_None ? PyUnicode_Check(pre.get()) &&
                                                 PyUnicode_CompareWithASCIIString(pre.get(), "/") == 0
                                           : 0;
          if (!slash) keyword_part = true;
          continue;
        }
        if (i == 0 && kind == static_cast<unsigned char>(kMethod)) continue;
        if (PyDict_SetItem(by_name.get(), name.get(), prm) < 0) return Ref();
        if (!keyword_part) slots.push_back(prm);
      }
      for (const auto &lit : literals) {
        PyObject *prm = nullptr;
        if (PyLong_Check(lit.first.get())) {
          Py_ssize_t at = PyLong_AsSsize_t(lit.first.get());
          if (at >= 0 && at < static_cast<Py_ssize_t>(slots.size())) prm = slots[at];
        } else {
          prm = PyDict_GetItemWithError(by_name.get(), lit.first.get());
          if (!prm && PyErr_Occurred()) return Ref();
        }
        if (!prm) continue;
        Ref hint = Attr(prm, "type_hint");
        if (!hint) return Ref();
        int ok = HintAcceptsLiteral(hint.get(), lit.second);
        if (ok < 0) return Ref();
        if (!ok) {
          accepts = false;
          break;
        }
      }
    }
    if (accepts && PyList_Append(kept.get(), v) < 0) return Ref();
  }
  if (PyErr_Occurred()) return Ref();
  if (PyList_GET_SIZE(kept.get()) == 0) return Borrow(matching);
  return kept;
}

// The name a def value binds, without its index ('get' of 'get|1|'), or
// None when its info does not tell.
Ref DefBaseName(PyObject *value) {
  Ref ib = SINGLE_FIELD(value, ibytes);
  if (!ib) return Ref();
  if (!PyBytes_Check(ib.get())) return Borrow(Py_None);
  bool failed;
  Ref info = DefInfoOrNone(ib.get(), false, &failed);
  if (!info) return failed ? Borrow(Py_None) : Ref();
  Ref scope = Attr(info.get(), "scope_name");
  if (!scope) return Ref();
  if (!PyUnicode_Check(scope.get())) return Borrow(Py_None);
  Py_ssize_t bar = PyUnicode_FindChar(scope.get(), '|', 0, PyUnicode_GET_LENGTH(scope.get()), 1);
  if (bar == -2) return Ref();
  if (bar <= 0) return Borrow(Py_None);
  return Own(PyUnicode_Substring(scope.get(), 0, bar));
}

// The values a call may reach: of the overloads of a function, those whose
// parameters accept the call's arguments (all of them when none does or the
// arguments cannot tell). `values` itself, or a new list. The defs that
// implement the chosen overloads, left out, go to *implementations (a new
// list) when asked for.
Ref ChooseOverloads(PyObject *values, PyObject *trailer, Ref *implementations = nullptr) {
  Ref overloads = Own(PyList_New(0));
  if (!overloads) return Ref();
  Ref it = Own(PyObject_GetIter(values));
  if (!it) return Ref();
  while (PyObject *v = PyIter_Next(it.get())) {
    Ref vv = Own(v);
    int kind = KindOf(v);
    if (kind < 0) return Ref();
    if (!namefacts::IsDefKind(static_cast<char>(kind))) continue;
    int has = HasDecorator(v, "overload");
    if (has < 0) return Ref();
    if (has && PyList_Append(overloads.get(), v) < 0) return Ref();
  }
  if (PyErr_Occurred()) return Ref();
  if (PyList_GET_SIZE(overloads.get()) < 2) return Borrow(values);
  Py_ssize_t positional;
  Ref keywords;
  bool unknown;
  if (CallArguments(trailer, &positional, &keywords, &unknown) < 0) return Ref();
  if (unknown) return Borrow(values);
  Ref matching = Own(PyList_New(0));
  if (!matching) return Ref();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(overloads.get()); i++) {
    PyObject *v = PyList_GET_ITEM(overloads.get(), i);
    Ref vv = Borrow(v);
    int ok = AcceptsArguments(v, positional, keywords.get());
    if (ok < 0) return Ref();
    if (ok && PyList_Append(matching.get(), v) < 0) return Ref();
  }
  if (PyList_GET_SIZE(matching.get()) == 0) return Borrow(values);
  if (PyList_GET_SIZE(matching.get()) > 1) {
    matching = NarrowByLiteralArguments(matching.get(), trailer);
    if (!matching) return Ref();
  }
  // The names the overloads declare: a def of one of them without the
  // decorator is their implementation (in the module a stub declares them
  // for, or after them), which a call reaches only through them.
  Ref names = NewSet();
  if (!names) return Ref();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(overloads.get()); i++) {
    Ref name = DefBaseName(PyList_GET_ITEM(overloads.get(), i));
    if (!name || (name.get() != Py_None && PySet_Add(names.get(), name.get()) < 0)) return Ref();
  }
  Ref result = Own(PyList_New(0));
  if (!result) return Ref();
  it = Own(PyObject_GetIter(values));
  if (!it) return Ref();
  while (PyObject *v = PyIter_Next(it.get())) {
    Ref vv = Own(v);
    int in = PySequence_Contains(overloads.get(), v);
    if (in < 0) return Ref();
    if (in) continue;
    int kind = KindOf(v);
    if (kind < 0) return Ref();
    if (namefacts::IsDefKind(static_cast<char>(kind))) {
      Ref name = DefBaseName(v);
      if (!name) return Ref();
      int impl = name.get() != Py_None ? PySet_Contains(names.get(), name.get()) : 0;
      if (impl < 0) return Ref();
      if (impl) {
        if (implementations) {
          if (!*implementations && !(*implementations = Own(PyList_New(0)))) return Ref();
          if (PyList_Append(implementations->get(), v) < 0) return Ref();
        }
        continue;
      }
    }
    if (PyList_Append(result.get(), v) < 0) return Ref();
  }
  if (PyErr_Occurred()) return Ref();
  Ref joined = Own(PySequence_Concat(result.get(), matching.get()));
  return joined;
}

// ---------------------------------------------------------------------------
// Engine pieces

// engine._fLocCache
Ref LocCache(PyObject *engine) { return Attr(engine, "_fLocCache"); }

Ref BuiltinLoc(PyObject *engine) {
  Ref cache = LocCache(engine);
  if (!cache) return Ref();
  if (cache.get() == Py_None) return Borrow(Py_None);
  if (gNf.CLocationCache && Py_TYPE(cache.get()) == gNf.CLocationCache)
    return Own(namefacts::GetBuiltinLoc(reinterpret_cast<namefacts::CLocationCacheObject *>(cache.get())));
  return CallMethod(cache.get(), "GetBuiltinLoc");
}

Ref TypingLoc(PyObject *engine) {
  Ref cache = LocCache(engine);
  if (!cache) return Ref();
  if (cache.get() == Py_None) return Borrow(Py_None);
  return CallMethod(cache.get(), "GetTypingLoc");
}

// The parsed form of compound info bytes: (parts, defines), each part
// (info, prefixes, rest, kind, no value).
Ref ParsedInfo(PyObject *ibytes) { return Own(lookup::ParsedInfo(ibytes)); }

// The parsed parts of `ibytes`, as a fast sequence.
Ref ParsedParts(PyObject *ibytes) {
  Ref parsed = ParsedInfo(ibytes);
  if (!parsed) return parsed;
  return Own(PySequence_Fast(PyTuple_GET_ITEM(parsed.get(), 0), "parsed infos must be a sequence"));
}

// The kind letter of one parsed part (a 5-tuple); -1 with an exception.
int PartKind(PyObject *part) {
  if (!PyTuple_Check(part) || PyTuple_GET_SIZE(part) != 5) {
    PyErr_SetString(PyExc_TypeError, "a parsed info must be a 5-tuple");
    return -1;
  }
  long kind = PyLong_AsLong(PyTuple_GET_ITEM(part, 3));
  if (kind == -1 && PyErr_Occurred()) return -1;
  return static_cast<int>(static_cast<unsigned char>(kind));
}

// Whether info bytes define their name: 1 / 0 / -1.
int InfoDefines(PyObject *ibytes) { return lookup::InfoDefines(ibytes); }

// rec.GetInfoBytes(name[, None, inst])
Ref InfoBytes(PyObject *rec, PyObject *name, PyObject *inst = nullptr) {
  if (Py_TYPE(rec) == gBf.CBlockFactType) {
    int in = 0;
    if (inst && (in = PyObject_IsTrue(inst)) < 0) return Ref();
    return Own(blockfact::GetInfoBytes(reinterpret_cast<blockfact::CBlockFact *>(rec), name, Py_None, in));
  }
  if (inst) return CallMethod(rec, "GetInfoBytes", {name, Py_None, inst});
  return CallMethod(rec, "GetInfoBytes", {name});
}

// ---------------------------------------------------------------------------
// The resolver

struct Resolver {
  PyObject_HEAD
  PyObject *fEngine;
  PyObject *fCtx;
  PyObject *fActive;        // set of terms being resolved
  PyObject *fActiveAttrs;   // set of (module loc, name) being looked up
  PyObject *fActiveCalls;   // set of (loc, function scope) whose returns are being resolved
  PyObject *fItems;         // single -> [(loc, scope, item texts, as hints)]
  PyObject *fTermValues;    // term -> frozenset
  PyObject *fReturnValues;  // (loc, function scope) -> frozenset
  PyObject *fBases;         // (loc, class) -> base classes
  PyObject *fClassScopes;   // (loc, class, instance flag) -> attribute scopes
  PyObject *fNames;         // (loc, scope, name) -> records defining it
  PyObject *fModuleLocs;    // (module name, importing loc) -> module loc
  PyObject *fRecords;       // (loc, scope) -> record, or None
  Py_ssize_t fCuts;
  int fTextDepth;           // expression texts being resolved, one inside the other
};

PyTypeObject ResolverType = {PyVarObject_HEAD_INIT(nullptr, 0) "tervan.deducecore._Resolver", sizeof(Resolver)};

Ref Term(Resolver *self, PyObject *term, bool nested);
Ref TextOf(Resolver *self, PyObject *loc, PyObject *scope_name, PyObject *text);
Ref Infos(Resolver *self, PyObject *ibytes, PyObject *loc, PyObject *scope_name);
int HasHintPart(PyObject *ibytes);
Ref HintValues(Resolver *self, PyObject *loc, PyObject *scope_name, PyObject *hint);
Ref Trailer(Resolver *self, PyObject *values, PyObject *trailer, PyObject *loc, PyObject *scope_name);
Ref Attribute(Resolver *self, PyObject *value, PyObject *name);
Ref CallOf(Resolver *self, PyObject *value);
Ref Head(Resolver *self, PyObject *loc, PyObject *scope_name, PyObject *head);
Ref ResolveTypeHintTerm(PyObject *engine, PyObject *term, PyObject *ctx, PyObject *resolver);
PyObject *Mod_ResolveTypeHintTerm(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);

// Adds to `result` what calling each function or method among `values` (an
// iterable) gives; with `first`, as UnionFirst does. 0, or -1 with an
// exception.
int UnionDefCalls(Resolver *self, Ref &result, PyObject *values, bool first) {
  Ref it = Own(PyObject_GetIter(values));
  if (!it) return -1;
  while (PyObject *g = PyIter_Next(it.get())) {
    Ref gg = Own(g);
    int k = KindOf(g);
    if (k < 0) return -1;
    if (!namefacts::IsDefKind(static_cast<char>(k))) continue;
    if ((first ? UnionFirst(result, CallOf(self, g)) : UnionInto(result, CallOf(self, g))) < 0) return -1;
  }
  return PyErr_Occurred() ? -1 : 0;
}

// A key of the resolver's tables, (a, b) or (a, b, c): the tuple made last
// for the same item objects is given again, from a small table by their
// addresses (which holds the tuple and its hash once taken), so that a table
// finds the key it holds by identity, without a tuple made, hashed and
// compared per lookup.
struct RecentKey {
  PyObject *key;
  Py_hash_t hash;  // -1: not taken yet
};
RecentKey gRecentKeys[1024];

// The key tuple; its hash in *hash when asked for (null: not). Null with an
// exception.
Ref KeyOf(PyObject *a, PyObject *b, PyObject *c, Py_hash_t *hash) {
  uintptr_t h = (reinterpret_cast<uintptr_t>(a) >> 4) * 31 + (reinterpret_cast<uintptr_t>(b) >> 4);
  if (c) h = h * 31 + (reinterpret_cast<uintptr_t>(c) >> 4);
  h ^= h >> 10;
  RecentKey &slot = gRecentKeys[h & 1023];
  PyObject *held = slot.key;
  if (held && PyTuple_GET_SIZE(held) == (c ? 3 : 2) && PyTuple_GET_ITEM(held, 0) == a &&
      PyTuple_GET_ITEM(held, 1) == b && (!c || PyTuple_GET_ITEM(held, 2) == c)) {
    Ref key = Borrow(held);
    if (hash) {
      if (slot.hash != -1) {
        *hash = slot.hash;
      } else {
        *hash = PyObject_Hash(held);
        if (*hash == -1) return Ref();
        if (slot.key == held) slot.hash = *hash;
      }
    }
    return key;
  }
  Ref key = Own(c ? PyTuple_Pack(3, a, b, c) : PyTuple_Pack(2, a, b));
  if (!key) return Ref();
  Py_hash_t kh = -1;
  if (hash) {
    kh = *hash = PyObject_Hash(key.get());
    if (kh == -1) return Ref();
  }
  held = slot.key;
  slot.key = Py_NewRef(key.get());
  slot.hash = kh;
  Py_XDECREF(held);
  return key;
}

// The engine's GetBlockFact in this resolution's context, read once.
Ref Record(Resolver *self, PyObject *loc, PyObject *scope_name) {
  PyObject *records = self->fRecords;
  if (records == Py_None) return Own(lookup::Record(self->fEngine, loc, scope_name, self->fCtx));
  Ref hold = Borrow(records);
  bool exact = PyDict_CheckExact(records);
  Py_hash_t hash = -1;
  Ref key = KeyOf(loc, scope_name, nullptr, exact ? &hash : nullptr);
  if (!key) return Ref();
  if (exact) {
    PyObject *v = _PyDict_GetItem_KnownHash(records, key.get(), hash);
    if (v) return Borrow(v);
  } else {
    Ref rec = DictFind(records, key.get());
    if (rec) return rec;
  }
  if (PyErr_Occurred()) return Ref();
  Ref rec = Own(lookup::GetBlockFact(self->fEngine, loc, scope_name, self->fCtx));
  if (!rec) return Ref();
  int stored = hash != -1 && PyDict_CheckExact(records)
                   ? _PyDict_SetItem_KnownHash(records, key.get(), rec.get(), hash)
                   : SetItem(records, key.get(), rec.get());
  if (stored < 0) return Ref();
  return rec;
}

PyObject *MemoFor(PyObject *ctx);

// The engine's GetLocForNameInImportNamespace, asked once per name and
// importing file in a resolution, and (the engine's own operation, which
// does not depend on the context) once per top-level context.
Ref ModuleLoc(Resolver *self, PyObject *module_name, PyObject *loc) {
  Ref key = KeyOf(module_name, loc, nullptr, nullptr);
  if (!key) return Ref();
  Ref table = Borrow(self->fModuleLocs);
  Ref found = DictFind(table.get(), key.get());
  if (found) return found;
  if (PyErr_Occurred()) return Ref();
  PyObject *memo = nullptr;
  if (Py_TYPE(self->fEngine) == gCoreType && Py_TYPE(self->fCtx) == gDf.CInferContext) {
    PyObject *m = MemoFor(self->fCtx);
    if (!m) return Ref();
    if (m != Py_None) memo = gLocMemo;
  }
  if (memo) {
    PyObject *kept = PyDict_GetItemWithError(memo, key.get());
    if (!kept && PyErr_Occurred()) return Ref();
    if (kept) {
      if (SetItem(table.get(), key.get(), kept) < 0) return Ref();
      return Borrow(kept);
    }
  }
  // The engine's own operation while nothing overrides it (the exact class).
  Ref modloc = Py_TYPE(self->fEngine) == gCoreType
                   ? Own(lookup::GetLocForName(self->fEngine, module_name, loc, self->fCtx))
                   : CallMethod(self->fEngine, "GetLocForNameInImportNamespace", {module_name, loc, self->fCtx});
  if (!modloc || SetItem(table.get(), key.get(), modloc.get()) < 0) return Ref();
  if (memo && PyDict_SetItem(memo, key.get(), modloc.get()) < 0) return Ref();
  return modloc;
}

// The engine's cache of what resolutions share, when the context is an
// inference context; None otherwise.
Ref ResolveCacheFor(Resolver *self, PyObject *ctx) {
  if (Py_TYPE(ctx) == gDf.CInferContext && PyObject_TypeCheck(self->fEngine, gCoreType)) {
    // The engine's cache field in place once made (False: none).
    PyObject *cache = reinterpret_cast<CDeduceCore *>(self->fEngine)->_fResolveCache;
    if (cache && cache != Py_None) {
      int t = PyObject_IsTrue(cache);
      if (t < 0) return Ref();
      return Borrow(t ? cache : Py_None);
    }
  }
  PyObject *modules = PyImport_GetModuleDict();
  PyObject *frame = PyDict_GetItemWithError(modules, S("tervan.deduceframe"));
  if (!frame) {
    if (PyErr_Occurred()) return Ref();
    return Borrow(Py_None);
  }
  if (frame == Py_None) return Borrow(Py_None);
  Ref fr = Borrow(frame);
  Ref cls = Attr(frame, "CInferContext");
  if (!cls) return Ref();
  int is = PyObject_IsInstance(ctx, cls.get());
  if (is < 0) return Ref();
  if (!is) return Borrow(Py_None);
  return CallEng("_ResolveCache", {self->fEngine});
}

PyObject **Tables(Resolver *self, int i) {
  switch (i) {
    case 0: return &self->fTermValues;
    case 1: return &self->fReturnValues;
    case 2: return &self->fBases;
    case 3: return &self->fClassScopes;
    default: return &self->fNames;
  }
}

// The memo for the top-level context of `ctx` (cleared when that context is
// another one than last time), borrowed; null with an exception.
PyObject *MemoFor(PyObject *ctx) {
  PyObject *c = ctx;
  for (int depth = 0; depth < 10000; depth++) {
    PyObject *parent = reinterpret_cast<deduceframe::CInferContextObject *>(c)->fParentCtx;
    if (!parent || Py_TYPE(parent) != gDf.CInferContext) break;
    c = parent;
  }
  PyObject *token = reinterpret_cast<deduceframe::CInferContextObject *>(c)->_fResolutionStepList;
  if (!token || !PyList_CheckExact(token)) return Py_None;
  if (!gMemo && !(gMemo = PyDict_New())) return nullptr;
  if (!gLocMemo && !(gLocMemo = PyDict_New())) return nullptr;
  if (token != gMemoToken || PyDict_GET_SIZE(gMemo) > kMaxMemo || PyDict_GET_SIZE(gLocMemo) > 4 * kMaxMemo) {
    PyDict_Clear(gMemo);
    PyDict_Clear(gLocMemo);
    gMemoClears++;
    Py_INCREF(token);  // held: no other list gets its address while the memo serves it
    Py_XSETREF(gMemoToken, token);
  }
  return gMemo;
}

// Whether a value computed in `sub` with nothing outside its computation met
// is one to keep: one the context-aware cache does not keep (cut short by a
// scope that waits for a scan or by a recursion of its own), computed in
// time. 1 / 0, or -1 with an exception.
int WorthKeeping(PyObject *sub_o) {
  if (Py_TYPE(sub_o) != gDf.CInferContext) return 0;
  auto *sub = reinterpret_cast<deduceframe::CInferContextObject *>(sub_o);
  if (!sub->fIncomplete) return 0;  // the cache has it
  if (!PyAnySet_Check(sub->fScopesSeen)) return 0;
  if (sub->fNeedsScan != Py_None && !PyAnySet_Check(sub->fNeedsScan)) return 0;
  Ref reason = Borrow(sub->fReasonIncomplete);
  Ref cannot = Reason(sub_o, "kCannotScan", "cannot-scan");
  Ref recursive = Reason(sub_o, "kRecursiveInference", "recursive-inference");
  if (!cannot || !recursive) return -1;
  int is = PyObject_RichCompareBool(reason.get(), cannot.get(), Py_EQ);
  if (is == 0) is = PyObject_RichCompareBool(reason.get(), recursive.get(), Py_EQ);
  if (is <= 0) return is;
  int oot = CtxOutOfTime(sub_o);
  if (oot < 0) return -1;
  return !oot;
}

// Keeps the value computed in `sub` with what the sub-context found (the
// five tables): 0, or -1 with an exception.
int KeepInMemo(PyObject *memo, PyObject *key, PyObject *value, PyObject *sub_o, PyObject *tables,
               const MemoFrame &frame) {
  auto *sub = reinterpret_cast<deduceframe::CInferContextObject *>(sub_o);
  Ref scopes = Own(PyFrozenSet_New(sub->fScopesSeen));
  Ref needs = sub->fNeedsScan == Py_None ? Borrow(Py_None) : Own(PyFrozenSet_New(sub->fNeedsScan));
  Ref entered = Own(PyFrozenSet_New(frame.activated));
  Ref terms0 = Own(PyLong_FromSsize_t(frame.terms0));
  Ref calls0 = Own(PyLong_FromSsize_t(frame.calls0));
  if (!scopes || !needs || !entered || !terms0 || !calls0) return -1;
  Ref entry = Own(PyTuple_Pack(8, value, scopes.get(), needs.get(), sub->fReasonIncomplete, tables, entered.get(),
                               terms0.get(), calls0.get()));
  if (!entry) return -1;
  return PyDict_SetItem(memo, key, entry.get());
}

// Whether a kept value may serve this resolution (see above): 1 / 0, or -1.
int MayReplay(Resolver *self, PyObject *kept, PyObject *ctx) {
  PyObject *entered = PyTuple_GET_ITEM(kept, 5);
  Py_ssize_t terms0 = PyLong_AsSsize_t(PyTuple_GET_ITEM(kept, 6));
  Py_ssize_t calls0 = PyLong_AsSsize_t(PyTuple_GET_ITEM(kept, 7));
  if ((terms0 == -1 || calls0 == -1) && PyErr_Occurred()) return -1;
  if (!PyAnySet_CheckExact(self->fActive) || !PyAnySet_CheckExact(self->fActiveAttrs) ||
      !PyAnySet_CheckExact(self->fActiveCalls))
    return 0;
  if (PySet_GET_SIZE(self->fActive) > terms0 || PySet_GET_SIZE(self->fActiveCalls) > calls0) return 0;
  PyObject *open[3] = {self->fActive, self->fActiveAttrs, self->fActiveCalls};
  for (PyObject *set : open) {
    if (PySet_GET_SIZE(set) == 0) continue;
    Ref common = Own(PyNumber_And(set, entered));
    if (!common) return -1;
    if (PySet_GET_SIZE(common.get()) != 0) return 0;
  }
  auto *c = reinterpret_cast<deduceframe::CInferContextObject *>(ctx);
  PyObject *looked = c->fTermsLookedFor;
  if (looked && looked != Py_None) {
    if (!PyAnySet_Check(looked)) return 0;
    if (PySet_GET_SIZE(looked) != 0) {
      Ref common = Own(PyNumber_And(looked, entered));
      if (!common) return -1;
      if (PyObject_Size(common.get()) != 0) return 0;
    }
  }
  for (PyObject *o = ctx; o && Py_TYPE(o) == gDf.CInferContext;
       o = reinterpret_cast<deduceframe::CInferContextObject *>(o)->fParentCtx) {
    PyObject *whole = reinterpret_cast<deduceframe::CInferContextObject *>(o)->fWholeExpr;
    if (!whole || whole == Py_None) continue;
    int in = PySet_Contains(entered, whole);
    if (in) return in < 0 ? -1 : 0;
  }
  return 1;
}

// A kept value asked for again: its effects on a new sub-context of `ctx`
// and on the resolver's tables, as its computation had them, then the value.
Ref Replay(Resolver *self, deduceframe::CContextAwareCacheObject *cache, PyObject *key, PyObject *kept,
           PyObject *ctx) {
  Ref hold = Borrow(kept);
  PyObject *value = PyTuple_GET_ITEM(kept, 0);
  PyObject *scopes = PyTuple_GET_ITEM(kept, 1);
  PyObject *needs = PyTuple_GET_ITEM(kept, 2);
  PyObject *reason = PyTuple_GET_ITEM(kept, 3);
  PyObject *tables = PyTuple_GET_ITEM(kept, 4);
  deduceframe::CInferContextVtab *vt = gDf.CInferContext_vtab;
  deduceframe::SubContextOpt opt{1, 0};
  Ref sub = Own(reinterpret_cast<PyObject *>(
      vt->SubContext(reinterpret_cast<deduceframe::CInferContextObject *>(ctx), 1, &opt)));
  if (!sub) return Ref();
  auto *s = reinterpret_cast<deduceframe::CInferContextObject *>(sub.get());
  Ref r = Own(vt->UpdateScopesSeen(s, scopes, 1));
  if (r && needs != Py_None) r = Own(vt->AddToNeedsScan(s, needs, 1));
  if (r) r = Own(vt->MarkAsIncomplete(s, reason, 1, nullptr));
  if (!r) return Ref();
  for (int i = 0; i < 5; i++) {
    PyObject *here = *Tables(self, i);
    PyObject *there = PyTuple_GET_ITEM(tables, i);
    if (PyDict_CheckExact(here)) {
      if (PyDict_Update(here, there) < 0) return Ref();
    } else {
      Ref u = Own(PyObject_CallMethodOneArg(here, S("update"), there));
      if (!u) return Ref();
    }
  }
  r = Own(gDf.CContextAwareCache_vtab->StoreCachedResult(cache, key, value, sub.get(), 1, nullptr));
  if (!r) return Ref();
  r = Py_TYPE(sub.get()) == gDf.CInferContext ? Own(vt->Done(s, 1)) : CallMethod(sub.get(), "Done");
  if (!r) return Ref();
  return Borrow(value);
}

// compute(), shared between resolutions through the engine's context-aware
// cache: computed in a sub-context, so that the value is stored with the
// scopes it was read from and found again with them. What this resolution
// found in its own context is not reused in the sub-context (it must see
// every scope the value is computed from); what the sub-context finds holds
// for this one too.
Ref Shared(Resolver *self, PyObject *key, const std::function<Ref()> &compute) {
  Ref ctx = Borrow(self->fCtx);
  Ref cache = ResolveCacheFor(self, ctx.get());
  if (!cache) return Ref();
  if (cache.get() == Py_None) return compute();
  // The cache's and the context's own operations in place for their exact
  // classes (nothing can override them there), by their methods otherwise.
  bool native = Py_TYPE(cache.get()) == gDf.CContextAwareCache && Py_TYPE(ctx.get()) == gDf.CInferContext;
  auto *ncache = reinterpret_cast<deduceframe::CContextAwareCacheObject *>(cache.get());
  Ref found = native ? Own(gDf.CContextAwareCache_vtab->FindCachedResult(ncache, key, ctx.get(), 1))
                     : CallMethod(cache.get(), "FindCachedResult", {key, ctx.get()});
  if (!found) return Ref();
  if (found.get() != Py_None) return found;
  // A value kept for this top-level context, while the resolution's table of
  // items is empty (the value may have read it).
  PyObject *memo = nullptr;
  if (native && PyDict_CheckExact(self->fItems) && PyDict_GET_SIZE(self->fItems) == 0) {
    memo = MemoFor(ctx.get());
    if (!memo) return Ref();
    if (memo == Py_None) memo = nullptr;
  }
  if (memo) {
    PyObject *kept = PyDict_GetItemWithError(memo, key);
    if (!kept && PyErr_Occurred()) return Ref();
    if (kept) {
      int may = MayReplay(self, kept, ctx.get());
      if (may < 0) return Ref();
      if (may) return Replay(self, ncache, key, kept, ctx.get());
    }
  }
  Ref sub;
  if (native) {
    deduceframe::SubContextOpt opt{1, 0};
    sub = Own(reinterpret_cast<PyObject *>(gDf.CInferContext_vtab->SubContext(
        reinterpret_cast<deduceframe::CInferContextObject *>(ctx.get()), 1, &opt)));
  } else {
    sub = CallMethod(ctx.get(), "SubContext", {Py_False});
  }
  if (!sub) return Ref();
  Py_ssize_t cuts = self->fCuts;
  PyObject *here[5];
  for (int i = 0; i < 5; i++) {
    PyObject *fresh = PyDict_New();
    if (!fresh) {
      for (int j = 0; j < i; j++) {
        Py_SETREF(*Tables(self, j), here[j]);
      }
      return Ref();
    }
    here[i] = *Tables(self, i);
    *Tables(self, i) = fresh;
  }
  PyObject *records = self->fRecords;  // the reference moves aside
  if (records != Py_None) {
    PyObject *fresh = PyDict_New();
    if (!fresh) {
      for (int j = 0; j < 5; j++) Py_SETREF(*Tables(self, j), here[j]);
      return Ref();
    }
    self->fRecords = fresh;
  } else {
    Py_INCREF(records);
  }
  PyObject *old_ctx = self->fCtx;  // the reference moves aside
  Py_INCREF(sub.get());
  self->fCtx = sub.get();
  Ref entered = memo ? Own(PySet_New(nullptr)) : Ref();
  MemoFrame frame{entered.get(), false, 0, 0};
  if (memo && !entered) PyErr_Clear(), memo = nullptr;  // kept nothing: computed as always
  if (memo && (!PyAnySet_CheckExact(self->fActive) || !PyAnySet_CheckExact(self->fActiveCalls))) memo = nullptr;
  if (memo) {
    frame.terms0 = PySet_GET_SIZE(self->fActive);
    frame.calls0 = PySet_GET_SIZE(self->fActiveCalls);
  }
  if (memo) gMemoFrames.push_back(&frame);
  Py_ssize_t notes = gItemNotes;
  Py_ssize_t clears = gMemoClears;
  Ref value = compute();
  // Whether to keep the value, decided before the tables are merged back
  // (not when the memo came to serve another top-level context meanwhile).
  int keep = memo && value && !frame.tainted && gItemNotes == notes && self->fCuts == cuts && gMemoClears == clears;
  if (keep && (keep = WorthKeeping(sub.get())) < 0) value = Ref();
  PyObject *found_tables[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
  Finally([&] {
    if (memo) gMemoFrames.pop_back();
    Py_SETREF(self->fCtx, old_ctx);
    Py_SETREF(self->fRecords, records);
    for (int i = 0; i < 5; i++) {
      PyObject *there = *Tables(self, i);
      *Tables(self, i) = here[i];
      if (keep > 0 && value && PyDict_CheckExact(there)) {
        found_tables[i] = PyDict_Copy(there);  // none when no copy is made: nothing kept
        if (!found_tables[i]) PyErr_Clear();
      }
      // here.update(there): in place between two dicts.
      int ok;
      if (PyDict_CheckExact(here[i]) && PyDict_CheckExact(there)) {
        ok = PyDict_Update(here[i], there) == 0;
      } else {
        PyObject *r = PyObject_CallMethodOneArg(here[i], S("update"), there);
        ok = r != nullptr;
        Py_XDECREF(r);
      }
      if (value || !PyErr_Occurred()) {
        if (!ok) value = Ref();
      } else if (!ok) {
        PyErr_Clear();
      }
      Py_DECREF(there);
    }
  });
  // What the sub-context found, when all five tables were copied.
  Ref tables_found;
  if (found_tables[0] && found_tables[1] && found_tables[2] && found_tables[3] && found_tables[4]) {
    tables_found = Own(PyTuple_New(5));
    if (!tables_found) PyErr_Clear();
  }
  for (int i = 0; i < 5; i++) {
    if (tables_found)
      PyTuple_SET_ITEM(tables_found.get(), i, found_tables[i]);
    else
      Py_XDECREF(found_tables[i]);
  }
  if (!value) return Ref();
  if (self->fCuts == cuts) {
    Ref r = native ? Own(gDf.CContextAwareCache_vtab->StoreCachedResult(ncache, key, value.get(), sub.get(), 1, nullptr))
                   : CallMethod(cache.get(), "StoreCachedResult", {key, value.get(), sub.get()});
    if (!r) return Ref();
    if (tables_found && KeepInMemo(memo, key, value.get(), sub.get(), tables_found.get(), frame) < 0) return Ref();
  }
  Ref r = native && Py_TYPE(sub.get()) == gDf.CInferContext
              ? Own(gDf.CInferContext_vtab->Done(reinterpret_cast<deduceframe::CInferContextObject *>(sub.get()), 1))
              : CallMethod(sub.get(), "Done");
  if (!r) return Ref();
  return value;
}

// ---- terms ------------------------------------------------------------------

Ref Term(Resolver *self, PyObject *term_in, bool nested) {
  Ref ctx = Borrow(self->fCtx);
  int oot = CtxOutOfTime(ctx.get());
  if (oot < 0) return Ref();
  if (oot) {
    if (MarkIncomplete(ctx.get(), "kOutOfTime", "out-of-time") < 0) return Ref();
    return NewSet();
  }
  Ref term = Borrow(term_in);
  Ref name = TERM_FIELD(term.get(), name);
  if (!name) return Ref();
  if (!PyUnicode_CheckExact(name.get()) || StartsWith(name.get(), '(') || StartsWith(name.get(), ':')) {
    Ref cache = LocCache(self->fEngine);
    if (!cache) return Ref();
    PyObject *fn = PyObject_GetAttr(gNfModule, S("UnwrapTermAndPopPrefixes"));
    if (!fn) return Ref();
    term = CallV(fn, {term.get(), cache.get()});
    Py_DECREF(fn);
    if (!term) return Ref();
  }
  // The term's hash, taken once for the lookup and the store of its values
  // in an exact dict (-1: the table is another mapping, reached by its methods).
  Py_hash_t hash = -1;
  Ref known;
  if (PyDict_CheckExact(self->fTermValues)) {
    hash = PyObject_Hash(term.get());
    if (hash == -1) return Ref();
    PyObject *v = _PyDict_GetItem_KnownHash(self->fTermValues, term.get(), hash);
    if (!v && PyErr_Occurred()) return Ref();
    known = Borrow(v ? v : Py_None);
  } else {
    known = DictGet(self->fTermValues, term.get());
    if (!known) return Ref();
  }
  if (known.get() != Py_None) return Own(PySet_New(known.get()));
  // The set of the terms being resolved; while it is an exact set below the
  // limit, a nested term is added to it at once and told active by the size
  // the addition left (one hash of the term instead of two), and taken out
  // again when the context looks for it.
  Ref active = Borrow(self->fActive);
  bool added = false;
  if (nested) {
    int c;
    if (PySet_CheckExact(active.get()) && PySet_GET_SIZE(active.get()) < kMaxNestedTerms) {
      Py_ssize_t before = PySet_GET_SIZE(active.get());
      if (PySet_Add(active.get(), term.get()) < 0) return Ref();
      added = PySet_GET_SIZE(active.get()) != before;
      c = added ? 0 : 1;
    } else {
      c = Contains(active.get(), term.get());
      if (c < 0) return Ref();
    }
    bool is_active = c > 0;
    if (!c) {
      Ref looked;
      if (Py_TYPE(ctx.get()) == gDf.CInferContext) {
        PyObject *raw = reinterpret_cast<deduceframe::CInferContextObject *>(ctx.get())->fTermsLookedFor;
        looked = Borrow(raw ? raw : Py_None);
      } else {
        looked = Attr(ctx.get(), "fTermsLookedFor");
      }
      if (!looked) {
        c = -1;
      } else if (PyAnySet_CheckExact(looked.get()) && PySet_GET_SIZE(looked.get()) == 0) {
        c = 0;  // an empty set holds nothing
      } else {
        c = PySequence_Contains(looked.get(), term.get());
      }
      if (c != 0 && added) {
        added = false;
        if (c < 0) {
          Finally([&] { SetDiscard(active.get(), term.get()); });
        } else if (PySet_Discard(active.get(), term.get()) < 0) {
          return Ref();
        }
      }
      if (c < 0) return Ref();
    }
    if (c) {
      if (is_active) {
        if (NoteRecursion(term.get()) < 0) return Ref();
      } else {
        TaintAllFrames();  // a term the context looks for
      }
      if (MarkRecursive(ctx.get(), term.get()) < 0) return Ref();
      return NewSet();
    }
  }
  if (!added) {
    Py_ssize_t nactive = PyObject_Size(active.get());
    if (nactive < 0) return Ref();
    if (nactive >= kMaxNestedTerms) {
      if (MarkTooManyTerms(ctx.get()) < 0) return Ref();
      return NewSet();
    }
    if (SetAdd(active.get(), term.get()) < 0) return Ref();
  }
  if (NoteActivated(term.get()) < 0) {
    Finally([&] { SetDiscard(active.get(), term.get()); });
    return Ref();
  }
  Ref values;
  {
    Ref loc = TERM_FIELD(term.get(), loc);
    Ref scope = loc ? TERM_FIELD(term.get(), scope_name) : Ref();
    Ref tname = scope ? TERM_FIELD(term.get(), name) : Ref();
    if (tname) values = TextOf(self, loc.get(), scope.get(), tname.get());
  }
  if (!values) {
    Finally([&] { SetDiscard(active.get(), term.get()); });
    return Ref();
  }
  if (SetDiscard(active.get(), term.get()) < 0) return Ref();
  Ref frozen = Own(PyFrozenSet_New(values.get()));
  if (!frozen) return Ref();
  Ref table = Borrow(self->fTermValues);
  int stored = hash != -1 && PyDict_CheckExact(table.get())
                   ? _PyDict_SetItem_KnownHash(table.get(), term.get(), frozen.get(), hash)
                   : SetItem(table.get(), term.get(), frozen.get());
  if (stored < 0) return Ref();
  return values;
}

// For '.name' written in an instance scope ('C|0|:') or a class scope with a
// record: the instance or class whose attribute it names; else None (the
// text is a relative module name).
Ref ScopeOwner(Resolver *self, PyObject *loc, PyObject *scope_name, PyObject *text) {
  Ref attr = Slice(text, 1, PyUnicode_GET_LENGTH(text));
  if (!attr) return Ref();
  int t = PyObject_IsTrue(scope_name);
  if (t < 0) return Ref();
  if (!t || !PyUnicode_IsIdentifier(attr.get())) return Borrow(Py_None);
  Ref colon = Borrow(S(":"));
  if (!colon) return Ref();
  Ref ends = CallMethod(scope_name, "endswith", {colon.get()});
  int e = Truth(ends);
  if (e < 0) return Ref();
  if (e) {
    Ref cls = Own(PySequence_GetSlice(scope_name, 0, PyObject_Size(scope_name) - 1));
    if (!cls) return Ref();
    return Instance(loc, cls.get());
  }
  int h = lookup::HasClassRecord(self->fEngine, loc, scope_name, self->fCtx);
  if (h < 0) return Ref();
  if (h) return Own(gNf.CreateSingleResolvedForClass(loc, scope_name, 0));
  return Borrow(Py_None);
}

// A relative module name, possibly followed by attributes.
Ref Relative(Resolver *self, PyObject *loc, PyObject *scope_name, PyObject *text) {
  Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  Py_ssize_t dots = 0;
  while (dots < n && Ch(text, dots) == '.') dots++;
  Ref names;
  Ref dot = Borrow(S("."));
  if (!dot) return Ref();
  if (dots < n) {
    Ref tail = Slice(text, dots, n);
    if (!tail) return Ref();
    names = Own(PyUnicode_Split(tail.get(), dot.get(), -1));
  } else {
    names = Own(PyList_New(0));
  }
  if (!names) return Ref();
  Ref lead = Own(PySequence_Repeat(dot.get(), dots));
  if (!lead) return Ref();
  for (Py_ssize_t k = PyList_GET_SIZE(names.get()); k >= 0; k--) {
    Ref head = Own(PyList_GetSlice(names.get(), 0, k));
    if (!head) return Ref();
    Ref joined = Own(PyUnicode_Join(dot.get(), head.get()));
    if (!joined) return Ref();
    Ref mod = Own(PyUnicode_Concat(lead.get(), joined.get()));
    if (!mod) return Ref();
    Ref modloc = ModuleLoc(self, mod.get(), loc);
    if (!modloc) return Ref();
    if (modloc.get() != Py_None) {
      Ref values = Only(ModuleSingle(modloc.get()));
      if (!values) return Ref();
      for (Py_ssize_t i = k; i < PyList_GET_SIZE(names.get()); i++) {
        Ref trailer = Own(PyUnicode_Concat(dot.get(), PyList_GET_ITEM(names.get(), i)));
        if (!trailer) return Ref();
        values = Trailer(self, values.get(), trailer.get(), loc, scope_name);
        if (!values) return Ref();
      }
      return values;
    }
  }
  return NewSet();
}

// ---- operator expressions ---------------------------------------------------

Ref BuiltinInstance(Resolver *self, const char *cls_name);

// The builtin type of an operator expression's operand or result, as far as
// literals tell it.
// (kUnicode: a 2.x unicode literal.)
enum class LitType { kNone, kBool, kInt, kFloat, kComplex, kStr, kBytes, kUnicode };

// The type of an operand written as a literal (a number with its signs, a
// string or bytes literal, True or False); kNone for anything else. Of a
// string literal, *u_prefix tells whether a part of it has the u prefix.
LitType LiteralType(const std::u32string &text, bool *u_prefix = nullptr) {
  size_t a = 0, b = text.size();
  while (a < b && (text[a] == ' ' || text[a] == '\t')) a++;
  while (b > a && (text[b - 1] == ' ' || text[b - 1] == '\t')) b--;
  if (a == b) return LitType::kNone;
  std::u32string t = text.substr(a, b - a);
  if (t == U"True" || t == U"False") return LitType::kBool;
  size_t i = 0;
  bool signed_ = false;
  while (i < t.size() && (t[i] == '-' || t[i] == '+' || t[i] == ' ')) signed_ = true, i++;
  if (i < t.size() && ((t[i] >= '0' && t[i] <= '9') || (t[i] == '.' && i + 1 < t.size() && t[i + 1] >= '0' &&
                                                         t[i + 1] <= '9'))) {
    bool based = t[i] == '0' && i + 1 < t.size() && std::u32string(U"xXoObB").find(t[i + 1]) != std::u32string::npos;
    bool fl = false, cx = false;
    for (size_t j = i; j < t.size(); j++) {
      char32_t c = t[j];
      if ((c >= '0' && c <= '9') || c == '_') continue;
      if (based && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == 'x' || c == 'X' || c == 'o' ||
                    c == 'O'))
        continue;
      if (!based && (c == '.' || c == 'e' || c == 'E')) {
        fl = true;
        continue;
      }
      if (!based && (c == '+' || c == '-') && j > i && (t[j - 1] == 'e' || t[j - 1] == 'E')) continue;
      if (!based && (c == 'j' || c == 'J') && j + 1 == t.size()) {
        cx = true;
        continue;
      }
      return LitType::kNone;
    }
    return cx ? LitType::kComplex : fl ? LitType::kFloat : LitType::kInt;
  }
  if (signed_) return LitType::kNone;
  // A string literal, or several written side by side, with their prefixes.
  bool bytes = false, any = false;
  while (i < t.size()) {
    while (i < t.size() && t[i] == ' ') i++;
    if (i == t.size()) break;
    size_t p = i;
    while (i < t.size() && std::u32string(U"rRbBuUfF").find(t[i]) != std::u32string::npos) i++;
    if (i - p > 2 || i == t.size() || (t[i] != '\'' && t[i] != '"')) return LitType::kNone;
    for (size_t k = p; k < i; k++) {
      if (t[k] == 'b' || t[k] == 'B') bytes = true;
      if ((t[k] == 'u' || t[k] == 'U') && u_prefix) *u_prefix = true;
    }
    char32_t q = t[i];
    bool triple = i + 2 < t.size() && t[i + 1] == q && t[i + 2] == q;
    i += triple ? 3 : 1;
    bool closed = false;
    while (i < t.size()) {
      if (t[i] == '\\') {
        i += 2;
        continue;
      }
      if (t[i] == q && (!triple || (i + 2 < t.size() && t[i + 1] == q && t[i + 2] == q))) {
        i += triple ? 3 : 1;
        closed = true;
        break;
      }
      i++;
    }
    if (!closed) return LitType::kNone;
    any = true;
  }
  if (!any) return LitType::kNone;
  return bytes ? LitType::kBytes : LitType::kStr;
}

// How 2.x reads an operator expression of literals: whether the analysed
// interpreter is 2.x, and then whether `/` of integers is the floor division
// (no `from __future__ import division` in the module).
struct Py2Reading {
  bool py2 = false;
  bool classic_division = false;
};

// The type of `l op r` for literal types; kNone when it is not plainly known.
LitType BinaryType(LitType l, const std::u32string &op, LitType r, bool r_negative, const Py2Reading &py2 = {}) {
  // Formatting: str % anything is a str, bytes % anything bytes; in 2.x a
  // unicode format, or a unicode operand, makes a unicode, and an operand
  // that is not a literal may be one.
  if (op == U"%" && l == LitType::kUnicode) return l;
  if (op == U"%" && (l == LitType::kStr || l == LitType::kBytes)) {
    if (r == LitType::kUnicode) return r;
    if (!py2.py2 || r != LitType::kNone) return l;
  }
  if (l == LitType::kNone || r == LitType::kNone) return LitType::kNone;
  static const std::u32string kCompare[] = {U"<", U">", U"<=", U">=", U"==", U"!="};
  for (const auto &c : kCompare)
    if (op == c) return LitType::kBool;
  auto text = [](LitType t) { return t == LitType::kStr || t == LitType::kBytes || t == LitType::kUnicode; };
  bool text_l = text(l), text_r = text(r);
  if (text_l || text_r) {
    if (op == U"+" && l == r) return l;
    // 2.x: str + unicode is a unicode.
    if (op == U"+" && text_l && text_r && (l == LitType::kUnicode || r == LitType::kUnicode)) return LitType::kUnicode;
    if (op == U"%" && text_l) return l;
    if (op == U"*" && text_l && (r == LitType::kInt || r == LitType::kBool)) return l;
    if (op == U"*" && text_r && (l == LitType::kInt || l == LitType::kBool)) return r;
    return LitType::kNone;
  }
  // Numbers.
  bool integral = (l == LitType::kInt || l == LitType::kBool) && (r == LitType::kInt || r == LitType::kBool);
  if (op == U"&" || op == U"|" || op == U"^" || op == U"<<" || op == U">>") {
    if (!integral) return LitType::kNone;
    return l == LitType::kBool && r == LitType::kBool && op != U"<<" && op != U">>" ? LitType::kBool : LitType::kInt;
  }
  bool complex_ = l == LitType::kComplex || r == LitType::kComplex;
  if (op == U"/" && integral && py2.classic_division) return LitType::kInt;
  if (op == U"/") return complex_ ? LitType::kComplex : LitType::kFloat;
  if (op == U"+" || op == U"-" || op == U"*" || op == U"//" || op == U"%" || op == U"**") {
    if (complex_) return (op == U"//" || op == U"%") ? LitType::kNone : LitType::kComplex;
    if (l == LitType::kFloat || r == LitType::kFloat) return LitType::kFloat;
    if (op == U"**" && r_negative) return LitType::kFloat;
    return LitType::kInt;
  }
  return LitType::kNone;
}

// The binary operators of Python's expressions, longest first.
const char32_t *const kOperators[] = {U"**", U"//", U"<<", U">>", U"<=", U">=", U"==", U"!=", U"+", U"-",
                                      U"*",  U"/",  U"%",  U"@",  U"&",  U"|",  U"^",  U"<",  U">"};

int Precedence(const std::u32string &op) {
  if (op == U"**") return 7;
  if (op == U"*" || op == U"/" || op == U"//" || op == U"%" || op == U"@") return 6;
  if (op == U"+" || op == U"-") return 5;
  if (op == U"<<" || op == U">>") return 4;
  if (op == U"&") return 3;
  if (op == U"^") return 2;
  if (op == U"|") return 1;
  return 0;  // comparisons
}

inline bool IsNameChar(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c > 127;
}

// The keywords that are operators of an expression, or that make a text no
// expression of ours.
bool IsOperatorKeyword(const char32_t *s, size_t k) {
  static const char32_t *const kKeywords[] = {U"or", U"and", U"not", U"in", U"is", U"if", U"else",
                                              U"lambda", U"for", U"yield", U"await", U"async"};
  if (k < 2 || k > 6) return false;
  for (const char32_t *w : kKeywords)
    if (std::char_traits<char32_t>::length(w) == k && std::char_traits<char32_t>::compare(s, w, k) == 0) return true;
  return false;
}

// The end of the string literal whose quote is at t[i] (single or triple
// quoted, escapes stepped over): the index after its closing quote, or the
// text's end for one not closed.
size_t StringLiteralEnd(const std::u32string &t, size_t i) {
  const char32_t c = t[i];
  const bool triple = i + 2 < t.size() && t[i + 1] == c && t[i + 2] == c;
  size_t j = i + (triple ? 3 : 1);
  while (j < t.size()) {
    if (t[j] == '\\') {
      j += 2;
      continue;
    }
    if (t[j] == c && (!triple || (j + 2 < t.size() && t[j + 1] == c && t[j + 2] == c))) return j + (triple ? 3 : 1);
    j++;
  }
  return t.size();
}

// The keywords of a text at its top level (outside brackets and string
// literals), with where each starts; false when the text holds a ':' there
// (a lambda, a walrus, a slice), which makes it no expression of ours.
// *symbol_compare tells whether a comparison by symbols ('<', '==', '!=',
// ...) is at the top level too.
bool TopLevelKeywords(const std::u32string &t, std::vector<std::pair<size_t, std::u32string>> *found,
                      bool *symbol_compare) {
  int depth = 0;
  for (size_t i = 0; i < t.size();) {
    char32_t c = t[i];
    if (c == '\'' || c == '"') {
      i = StringLiteralEnd(t, i);
      continue;
    }
    if (c == '(' || c == '[' || c == '{') depth++;
    if (c == ')' || c == ']' || c == '}') depth--;
    if (depth == 0 && c == ':') return false;
    if (depth == 0 && (c == '<' || c == '>' || c == '=' || c == '!')) {
      // '<<' and '>>' shift; a lone '=' (an assignment, a keyword
      // argument) makes no expression.
      char32_t next = i + 1 < t.size() ? t[i + 1] : 0;
      if ((c == '<' || c == '>') && next == c) {
        i += 2;
        continue;
      }
      if (c == '=' && next != '=') return false;
      if (c != '!' || next == '=') *symbol_compare = true;
      i += next == '=' ? 2 : 1;
      continue;
    }
    if (IsNameChar(c)) {
      size_t j = i;
      while (j < t.size() && IsNameChar(t[j])) j++;
      bool after_dot = i > 0 && t[i - 1] == '.';
      if (depth == 0 && !after_dot && !(c >= '0' && c <= '9') && IsOperatorKeyword(t.data() + i, j - i))
        found->emplace_back(i, t.substr(i, j - i));
      i = j;
      continue;
    }
    i++;
  }
  return true;
}

// The union of the values of the parts of t between the given top-level
// keywords (the operands of 'or', 'and', a conditional expression); an
// empty part (an expression not finished) gives nothing.
Ref OperandsValues(Resolver *self, PyObject *loc, PyObject *scope_name, const std::u32string &t,
                   const std::vector<std::pair<size_t, size_t>> &parts) {
  Ref result = NewSet();
  if (!result) return Ref();
  for (const auto &part : parts) {
    std::u32string o = t.substr(part.first, part.second - part.first);
    if (o.find_first_not_of(U" \t") == std::u32string::npos) return NewSet();
    Ref text = Own(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, o.data(), static_cast<Py_ssize_t>(o.size())));
    if (!text) return Ref();
    if (UnionInto(result, TextOf(self, loc, scope_name, text.get())) < 0) return Ref();
  }
  return result;
}

// The values of a text whose top level holds a keyword operator: either
// operand of 'a or b', 'a and b' and 'a if c else b'; a bool for 'not a' and
// for membership and identity tests ('in', 'not in', 'is', 'is not'), but
// nothing known when such a test is chained with a comparison by symbols.
// None when the text has no keyword operator at its top level.
Ref KeywordOperatorValues(Resolver *self, PyObject *loc, PyObject *scope_name, const std::u32string &t) {
  std::vector<std::pair<size_t, std::u32string>> kws;
  bool symbol_compare = false;
  if (!TopLevelKeywords(t, &kws, &symbol_compare) || kws.empty()) return Borrow(Py_None);
  for (const auto &kw : kws)
    if (kw.second == U"lambda" || kw.second == U"for" || kw.second == U"yield" || kw.second == U"await" ||
        kw.second == U"async")
      return Borrow(Py_None);
  // A conditional expression: the values of each branch (of a chain of
  // them, 'a if c else b if d else e', taken in turn).
  {
    std::vector<std::pair<size_t, size_t>> branches;
    size_t from = 0, k = 0;
    while (true) {
      while (k < kws.size() && kws[k].second != U"if") k++;
      if (k == kws.size()) break;
      branches.emplace_back(from, kws[k].first);
      while (k < kws.size() && kws[k].second != U"else") k++;
      if (k == kws.size()) return NewSet();  // not finished
      from = kws[k].first + 4;
      k++;
    }
    if (!branches.empty()) {
      branches.emplace_back(from, t.size());
      return OperandsValues(self, loc, scope_name, t, branches);
    }
  }
  for (const char32_t *op : {U"or", U"and"}) {
    std::vector<std::pair<size_t, size_t>> parts;
    size_t from = 0;
    for (const auto &kw : kws)
      if (kw.second == op) {
        parts.emplace_back(from, kw.first);
        from = kw.first + kw.second.size();
      }
    if (parts.empty()) continue;
    parts.emplace_back(from, t.size());
    return OperandsValues(self, loc, scope_name, t, parts);
  }
  if (t.find_first_not_of(U" \t") == kws[0].first && kws[0].second == U"not")
    return t.find_first_not_of(U" \t", kws[0].first + 3) == std::u32string::npos ? NewSet()
                                                                                : BuiltinInstance(self, "bool|0|");
  bool tests = false;
  for (const auto &kw : kws)
    if (kw.second == U"in" || kw.second == U"is") tests = true;
  if (!tests) return NewSet();
  // An operand not written yet: not finished.
  const auto &last = kws.back();
  if (t.find_first_not_of(U" \t") == kws[0].first ||
      t.find_first_not_of(U" \t", last.first + last.second.size()) == std::u32string::npos)
    return NewSet();
  // Chained with '<', '==', ...: the chain's value may be any operand's
  // comparison result.
  if (symbol_compare) return NewSet();
  return BuiltinInstance(self, "bool|0|");
}

// The values of a text that is a binary operator expression at its top level
// ('1 / 2', "'ab' * 2", 'a in b', 'a or b'): an instance of the builtin class
// its literal operands plainly give (a bool for a membership or identity
// test), either operand's values for 'or', 'and' and a conditional
// expression, else nothing. None when the text is no such expression (its
// first operand is then no longer read as the whole text's literal).
Ref OperatorValues(Resolver *self, PyObject *loc, PyObject *scope_name, PyObject *text) {
  Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  bool keywords = false;
  {
    // Most texts hold no operator character and no keyword at all (a name,
    // a call, a scope name): those are no operator expression, told
    // without a copy.
    const int kind = PyUnicode_KIND(text);
    const void *data = PyUnicode_DATA(text);
    bool maybe = false;
    Py_ssize_t run = 0;  // where the name being read starts
    bool in_run = false;
    char32_t word[6];
    for (Py_ssize_t i = 0; i <= n && !keywords; i++) {
      Py_UCS4 c = i < n ? PyUnicode_READ(kind, data, i) : ' ';
      if (IsNameChar(c)) {
        if (!in_run) {
          in_run = true;
          run = i;
        }
        if (i - run < 6) word[i - run] = c;
        continue;
      }
      if (in_run) {
        in_run = false;
        Py_ssize_t k = i - run;
        if (k <= 6 && !(word[0] >= '0' && word[0] <= '9') && !(run > 0 && PyUnicode_READ(kind, data, run - 1) == '.') &&
            IsOperatorKeyword(word, static_cast<size_t>(k)))
          maybe = keywords = true;
      }
      switch (c) {
        case '*': case '/': case '+': case '-': case '%': case '@':
        case '&': case '^': case '<': case '>': case '=':
          maybe = true;
          break;
        default:
          break;
      }
    }
    if (!maybe) return Borrow(Py_None);
  }
  std::u32string t;
  t.reserve(n);
  for (Py_ssize_t i = 0; i < n; i++) t.push_back(Ch(text, i));
  if (keywords) {
    Ref kw = KeywordOperatorValues(self, loc, scope_name, t);
    if (!kw || kw.get() != Py_None) return kw;
  }
  std::vector<std::u32string> operands(1), ops;
  int depth = 0;
  for (size_t i = 0; i < t.size();) {
    char32_t c = t[i];
    if (c == '\'' || c == '"') {
      size_t j = StringLiteralEnd(t, i);
      operands.back() += t.substr(i, j - i);
      i = j;
      continue;
    }
    if (c == '(' || c == '[' || c == '{') depth++;
    if (c == ')' || c == ']' || c == '}') depth--;
    if (depth > 0 || c == ')' || c == ']' || c == '}') {
      operands.back().push_back(c);
      i++;
      continue;
    }
    // A lambda, a walrus, an assignment, a scope name's index ('C|0|'): not
    // an operator expression of ours.
    if (c == ':' || c == '|' || (c == '=' && !(i + 1 < t.size() && t[i + 1] == '='))) return Borrow(Py_None);
    const char32_t *found = nullptr;
    for (const char32_t *op : kOperators) {
      size_t k = std::char_traits<char32_t>::length(op);
      if (t.compare(i, k, op) == 0) {
        found = op;
        break;
      }
    }
    if (!found) {
      operands.back().push_back(c);
      i++;
      continue;
    }
    std::u32string op(found);
    // A sign: of an operand not begun yet, or of a number's exponent.
    auto blank = [](const std::u32string &s) { return s.find_first_not_of(U" \t") == std::u32string::npos; };
    const std::u32string &cur = operands.back();
    if (op == U"+" || op == U"-") {
      bool exponent = false;
      size_t e = cur.find_last_not_of(U" \t");
      if (e != std::u32string::npos && (cur[e] == 'e' || cur[e] == 'E') && e == cur.size() - 1) {
        size_t s0 = cur.find_first_not_of(U" \t+-");
        exponent = s0 != std::u32string::npos && ((cur[s0] >= '0' && cur[s0] <= '9') || cur[s0] == '.') &&
                   !(cur.size() > s0 + 1 && cur[s0] == '0' && (cur[s0 + 1] == 'x' || cur[s0 + 1] == 'X'));
      }
      if (blank(cur) || exponent) {
        operands.back().push_back(c);
        i++;
        continue;
      }
    }
    if (blank(cur)) return Borrow(Py_None);  // '*args', '**kw', a decorator...
    ops.push_back(op);
    operands.emplace_back();
    i += op.size();
  }
  if (ops.empty()) {
    // A signed operand alone (-1, +2.5, -x): a number literal's class, else
    // what the operand's __neg__ or __pos__ gives.
    const std::u32string &o = operands[0];
    size_t f = o.find_first_not_of(U" \t");
    if (f == std::u32string::npos || (o[f] != '-' && o[f] != '+')) return Borrow(Py_None);
    switch (LiteralType(o)) {
      case LitType::kInt: return BuiltinInstance(self, "int|0|");
      case LitType::kFloat: return BuiltinInstance(self, "float|0|");
      case LitType::kComplex: return BuiltinInstance(self, "complex|0|");
      default: break;
    }
    std::u32string rest = o.substr(f + 1);
    if (rest.find_first_not_of(U" \t") == std::u32string::npos) return Borrow(Py_None);
    Ref operand = Own(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, rest.data(), static_cast<Py_ssize_t>(rest.size())));
    Ref values = operand ? TextOf(self, loc, scope_name, operand.get()) : Ref();
    if (!values) return Ref();
    Ref signed_values = NewSet();
    Ref vit = signed_values ? Own(PyObject_GetIter(values.get())) : Ref();
    if (!vit) return Ref();
    while (PyObject *v = PyIter_Next(vit.get())) {
      Ref vv = Own(v);
      Ref methods = Attribute(self, v, S(o[f] == '-' ? "__neg__" : "__pos__"));
      if (!methods || UnionDefCalls(self, signed_values, methods.get(), false) < 0) return Ref();
    }
    if (PyErr_Occurred()) return Ref();
    return signed_values;
  }
  Ref result = NewSet();
  if (!result) return Ref();
  for (const auto &o : operands)
    if (o.find_first_not_of(U" \t") == std::u32string::npos) return result;  // unfinished
  // Evaluated by precedence ('**' to the right) on the operands' types.
  std::vector<LitType> types;
  std::vector<bool> negative;
  std::vector<bool> u_prefixed;
  for (const auto &o : operands) {
    bool u = false;
    types.push_back(LiteralType(o, &u));
    u_prefixed.push_back(u);
    size_t f = o.find_first_not_of(U" \t");
    negative.push_back(f != std::u32string::npos && o[f] == '-');
  }
  // 2.x: a str literal is the bytes of a str (b'' is one too), one with the
  // u prefix a unicode, as is every one in a module that imports
  // unicode_literals; `/` of integers is their floor division unless the
  // module imports division.
  Py2Reading py2;
  int is_py2 = lookup::AnalysesPython2x(self->fEngine);
  if (is_py2 < 0) return Ref();
  if (is_py2) {
    py2.py2 = true;
    std::vector<bool> plain(types.size(), false);
    bool any_plain = false;
    for (size_t k = 0; k < types.size(); k++) {
      if (types[k] == LitType::kStr && u_prefixed[k]) types[k] = LitType::kUnicode;
      else if (types[k] == LitType::kStr) plain[k] = any_plain = true;
      else if (types[k] == LitType::kBytes) types[k] = LitType::kStr;
    }
    if (any_plain) {
      int ul = lookup::ImportsFutureFeature(self->fEngine, loc, "unicode_literals", self->fCtx);
      if (ul < 0) return Ref();
      for (size_t k = 0; ul && k < types.size(); k++)
        if (plain[k]) types[k] = LitType::kUnicode;
    }
    if (std::find(ops.begin(), ops.end(), std::u32string(U"/")) != ops.end()) {
      int div = lookup::ImportsFutureFeature(self->fEngine, loc, "division", self->fCtx);
      if (div < 0) return Ref();
      py2.classic_division = !div;
    }
  }
  // Operators all of one level but the comparisons (a - b, p / 'x' / 'y'):
  // what their operands' methods give when the literals do not tell.
  bool one_level = Precedence(ops[0]) > 0;
  for (const auto &op : ops) one_level = one_level && Precedence(op) == Precedence(ops[0]);
  std::vector<std::u32string> os = ops;
  for (int level = 7; level >= 0; level--) {
    if (level == 7) {
      for (size_t k = os.size(); k-- > 0;)
        if (Precedence(os[k]) == 7) {
          types[k] = BinaryType(types[k], os[k], types[k + 1], negative[k + 1], py2);
          negative[k] = false;
          types.erase(types.begin() + k + 1);
          negative.erase(negative.begin() + k + 1);
          os.erase(os.begin() + k);
        }
      continue;
    }
    if (level == 0) {
      // Comparisons, chained: a bool when each compares known operands.
      if (os.empty()) break;
      LitType all = LitType::kBool;
      for (size_t k = 0; k < os.size(); k++)
        if (BinaryType(types[k], os[k], types[k + 1], false, py2) != LitType::kBool) all = LitType::kNone;
      types.assign(1, all);
      os.clear();
      break;
    }
    for (size_t k = 0; k < os.size();) {
      if (Precedence(os[k]) == level) {
        types[k] = BinaryType(types[k], os[k], types[k + 1], negative[k + 1], py2);
        negative[k] = false;
        types.erase(types.begin() + k + 1);
        negative.erase(negative.begin() + k + 1);
        os.erase(os.begin() + k);
      } else {
        k++;
      }
    }
  }
  switch (types[0]) {
    case LitType::kBool: return BuiltinInstance(self, "bool|0|");
    case LitType::kInt: return BuiltinInstance(self, "int|0|");
    case LitType::kFloat: return BuiltinInstance(self, "float|0|");
    case LitType::kComplex: return BuiltinInstance(self, "complex|0|");
    case LitType::kStr: return BuiltinInstance(self, "str|0|");
    case LitType::kBytes: return BuiltinInstance(self, "bytes|0|");
    case LitType::kUnicode: return BuiltinInstance(self, "unicode|0|");
    default: break;
  }
  if (!one_level) return result;
  auto text_of = [](const std::u32string &u) {
    size_t a = u.find_first_not_of(U" \t"), b = u.find_last_not_of(U" \t");
    std::u32string t = a == std::u32string::npos ? std::u32string() : u.substr(a, b - a + 1);
    return Own(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, t.data(), static_cast<Py_ssize_t>(t.size())));
  };
  Ref texts = Own(PyList_New(0));
  Ref op_texts = Own(PyList_New(0));
  if (!texts || !op_texts) return Ref();
  for (const auto &o : operands) {
    Ref t = text_of(o);
    if (!t || PyList_Append(texts.get(), t.get()) < 0) return Ref();
  }
  for (const auto &o : ops) {
    Ref t = text_of(o);
    if (!t || PyList_Append(op_texts.get(), t.get()) < 0) return Ref();
  }
  Ref got = CallEng("_BinaryOperatorValues",
                    {reinterpret_cast<PyObject *>(self), loc, scope_name, texts.get(), op_texts.get()});
  if (!got) return Ref();
  return Own(PySet_New(got.get()));
}

Ref TextOfUnguarded(Resolver *self, PyObject *loc, PyObject *scope_name, PyObject *text_in);

// Texts resolved one inside the other (a head, its trailers, the items and
// returns they lead to) deeper than this are cut as a recursion that no term
// guard saw: a context without an end time would otherwise go on until the
// stack ran out.
constexpr int kMaxTextDepth = 200;

Ref TextOf(Resolver *self, PyObject *loc, PyObject *scope_name, PyObject *text_in) {
  if (self->fTextDepth >= kMaxTextDepth) {
    self->fCuts++;
    if (MarkIncomplete(self->fCtx, "kRecursiveInference", "recursive-inference") < 0) return Ref();
    return NewSet();
  }
  self->fTextDepth++;
  Ref r = TextOfUnguarded(self, loc, scope_name, text_in);
  self->fTextDepth--;
  return r;
}

Ref TextOfUnguarded(Resolver *self, PyObject *loc, PyObject *scope_name, PyObject *text_in) {
  int t = PyObject_IsTrue(text_in);
  if (t < 0) return Ref();
  if (!t) return NewSet();
  Ref text = Strip(text_in);
  if (!text) return Ref();
  if (!IsStr(text.get())) {
    PyErr_Format(PyExc_TypeError, "expression text must be str, not %.200s", Py_TYPE(text.get())->tp_name);
    return Ref();
  }
  Py_ssize_t tn = PyUnicode_GET_LENGTH(text.get());
  if (tn == 0) return NewSet();
  if (tn > 1 && Ch(text.get(), tn - 1) == ':') {
    // A class's text followed by ':' names an instance of the class.
    Ref cls_text = Slice(text.get(), 0, tn - 1);
    if (!cls_text) return Ref();
    // None|0|: is how the None instance is written (the instance info of
    // _NoneSingle, as a call site's argument that holds None is stored);
    // there is no class of that name to call.
    if (PyUnicode_CompareWithASCIIString(cls_text.get(), "None|0|") == 0)
      return Only(CallEng("_NoneSingle", {self->fEngine}));
    Ref classes = TextOf(self, loc, scope_name, cls_text.get());
    if (!classes) return Ref();
    Ref result = NewSet();
    Ref it = result ? Own(PyObject_GetIter(classes.get())) : Ref();
    if (!it) return Ref();
    while (PyObject *v = PyIter_Next(it.get())) {
      Ref vv = Own(v);
      int kind = KindOf(v);
      if (kind < 0) return Ref();
      if (kind == static_cast<unsigned char>(kClass) && UnionInto(result, CallOf(self, v)) < 0) return Ref();
    }
    if (PyErr_Occurred()) return Ref();
    return result;
  }
  if (Ch(text.get(), 0) == '.') {
    Ref owner = ScopeOwner(self, loc, scope_name, text.get());
    if (!owner) return Ref();
    if (owner.get() != Py_None) {
      Ref attr = Slice(text.get(), 1, PyUnicode_GET_LENGTH(text.get()));
      if (!attr) return Ref();
      return Attribute(self, owner.get(), attr.get());
    }
    return Relative(self, loc, scope_name, text.get());
  }
  Ref operated = OperatorValues(self, loc, scope_name, text.get());
  if (!operated) return Ref();
  if (operated.get() != Py_None) return operated;
  Ref parts = Trailers(text.get());
  if (!parts) return Ref();
  int has_parts = PyObject_IsTrue(parts.get());
  if (has_parts < 0) return Ref();
  if (!has_parts) return NewSet();
  Py_ssize_t nparts = PyObject_Size(parts.get());
  if (nparts < 0) return Ref();
  Ref head = Own(PySequence_GetItem(parts.get(), 0));
  if (!head) return Ref();
  Ref values = Head(self, loc, scope_name, head.get());
  if (!values) return Ref();
  for (Py_ssize_t i = 1; i < nparts; i++) {
    int v = PyObject_IsTrue(values.get());
    if (v < 0) return Ref();
    if (!v) break;
    int oot = OutOfTime(self->fCtx);
    if (oot < 0) return Ref();
    if (oot) break;
    Ref trailer = Own(PySequence_GetItem(parts.get(), i));
    if (!trailer) return Ref();
    values = Trailer(self, values.get(), trailer.get(), loc, scope_name);
    if (!values) return Ref();
  }
  return values;
}

Ref BuiltinInstance(Resolver *self, const char *cls_name) {
  Ref bloc = BuiltinLoc(self->fEngine);
  if (!bloc) return Ref();
  Ref cls = Text(cls_name);
  if (!cls) return Ref();
  return Only(Instance(bloc.get(), cls.get()));
}

// The values of the records that define a name: Infos of each.
Ref NameValues(Resolver *self, PyObject *found) {
  Ref values;
  Ref it = Own(PyObject_GetIter(found));
  if (!it) return Ref();
  while (PyObject *pair = PyIter_Next(it.get())) {
    Ref p = Own(pair);
    Ref rec, ibytes;
    if (!TakePair(pair, rec, ibytes)) return Ref();
    Ref rloc = REC_FIELD(rec.get(), loc);
    Ref rscope = rloc ? REC_FIELD(rec.get(), for_scope) : Ref();
    if (!rscope) return Ref();
    if (UnionFirst(values, Infos(self, ibytes.get(), rloc.get(), rscope.get())) < 0) return Ref();
  }
  if (PyErr_Occurred()) return Ref();
  return Made(std::move(values));
}

bool IsQuote(Py_UCS4 c) { return c == '\'' || c == '"'; }

// The records that define a name seen from a scope (the first, with its
// info bytes), kept per name for the resolution.
Ref NameRecords(Resolver *self, PyObject *loc, PyObject *scope_name, PyObject *head) {
  Ref names = Borrow(self->fNames);
  bool exact = PyDict_CheckExact(names.get());
  Py_hash_t hash = -1;
  Ref key = KeyOf(loc, scope_name, head, exact ? &hash : nullptr);
  if (!key) return Ref();
  Ref found;
  if (exact) {
    PyObject *v = _PyDict_GetItem_KnownHash(names.get(), key.get(), hash);
    if (!v && PyErr_Occurred()) return Ref();
    found = Borrow(v ? v : Py_None);
  } else {
    found = DictGet(names.get(), key.get());
    if (!found) return Ref();
  }
  if (found.get() == Py_None) {
    found = Own(lookup::FindNameRecords(self->fEngine, loc, scope_name, head, self->fCtx, 1,
                                        reinterpret_cast<PyObject *>(self)));
    if (!found) return Ref();
    int stored = hash != -1 && PyDict_CheckExact(names.get())
                     ? _PyDict_SetItem_KnownHash(names.get(), key.get(), found.get(), hash)
                     : SetItem(names.get(), key.get(), found.get());
    if (stored < 0) return Ref();
  }
  return found;
}

// What a list, set or tuple display written in an expression stands for:
// an instance of the builtin class with what its items give (the engine
// module's _DisplayInstance).
Ref DisplayValues(Resolver *self, PyObject *loc, PyObject *scope_name, const char *cls, PyObject *head) {
  Ref got = CallEng("_DisplayInstance", {reinterpret_cast<PyObject *>(self), loc, scope_name, S(cls), head});
  if (!got) return Ref();
  return Own(PySet_New(got.get()));
}

Ref Head(Resolver *self, PyObject *loc, PyObject *scope_name, PyObject *head) {
  if (!IsStr(head)) {
    PyErr_Format(PyExc_TypeError, "expression head must be str, not %.200s", Py_TYPE(head)->tp_name);
    return Ref();
  }
  Py_ssize_t n = PyUnicode_GET_LENGTH(head);
  bool ident, constant;
  if (PyUnicode_IS_READY(head) && PyUnicode_IS_ASCII(head)) {
    // str.isidentifier() of ASCII text: a letter or '_', then letters,
    // digits and '_'.
    const char *c = reinterpret_cast<const char *>(PyUnicode_1BYTE_DATA(head));
    auto word = [](char ch) { return ch == '_' || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); };
    ident = n > 0 && word(c[0]);
    for (Py_ssize_t i = 1; ident && i < n; i++) ident = word(c[i]) || (c[i] >= '0' && c[i] <= '9');
    constant = ident && ((n == 4 && (memcmp(c, "True", 4) == 0 || memcmp(c, "None", 4) == 0)) ||
                         (n == 5 && memcmp(c, "False", 5) == 0));
  } else {
    ident = PyUnicode_IsIdentifier(head);
    constant = false;  // the constants are ASCII
  }
  if (ident && !constant) {
    Ref found = NameRecords(self, loc, scope_name, head);
    if (!found) return Ref();
    return NameValues(self, found.get());
  }
  if (n == 0) {
    PyErr_SetString(PyExc_IndexError, "string index out of range");
    return Ref();
  }
  Py_UCS4 first = Ch(head, 0), last = Ch(head, n - 1);
  if (first == '(' && last == ')') {
    Ref inner0 = Slice(head, 1, n - 1);
    Ref inner = inner0 ? Strip(inner0.get()) : Ref();
    if (!inner) return Ref();
    Py_ssize_t in = PyUnicode_GET_LENGTH(inner.get());
    bool tuple = in == 0;
    if (!tuple) {
      Ref comma = Borrow(S(","));
      if (!comma) return Ref();
      namefacts::NonNestedSplitOpt opt{0, 0, 0, 0};
      Ref parts = Own(gNf.NonNestedSplit(inner.get(), comma.get(), 0, &opt));
      if (!parts) return Ref();
      Py_ssize_t np = PyObject_Size(parts.get());
      if (np < 0) return Ref();
      tuple = np > 1 || Ch(inner.get(), in - 1) == ',';
    }
    if (tuple) {
      if (in == 0) return BuiltinInstance(self, "tuple|0|");
      return DisplayValues(self, loc, scope_name, "tuple|0|", head);
    }
    return TextOf(self, loc, scope_name, inner.get());
  }
  if (first == '[') {
    if (n <= 2 || last != ']') return BuiltinInstance(self, "list|0|");
    return DisplayValues(self, loc, scope_name, "list|0|", head);
  }
  if (first == '{') {
    int d = gNf.IsDictLiteral(head, 0);
    if (d < 0) return Ref();
    if (d || n <= 2 || last != '}') return BuiltinInstance(self, d ? "dict|0|" : "set|0|");
    return DisplayValues(self, loc, scope_name, "set|0|", head);
  }
  if (Py_UNICODE_ISDIGIT(first)) {
    if (last == 'j' || last == 'J') return BuiltinInstance(self, "complex|0|");  // an imaginary literal
    if (last == 'l' || last == 'L') {
      // 2.x's long literal (10L).
      int py2 = lookup::AnalysesPython2x(self->fEngine);
      if (py2 < 0) return Ref();
      if (py2) return BuiltinInstance(self, "long|0|");
    }
    int f = gNf.IsFloat(head, 0);
    if (f < 0) return Ref();
    return BuiltinInstance(self, f ? "float|0|" : "int|0|");
  }
  Py_ssize_t q = -1;
  if (IsQuote(last)) q = PyUnicode_FindChar(head, last, 0, n, 1);
  if (q == -2) return Ref();
  bool alpha_prefix = false;
  if (q > 0) {
    alpha_prefix = true;
    for (Py_ssize_t i = 0; i < q; i++)
      if (!Py_UNICODE_ISALPHA(Ch(head, i))) alpha_prefix = false;
  }
  if (IsQuote(first) || alpha_prefix) {
    Py_ssize_t upto = PyUnicode_FindChar(head, last, 0, n, 1);
    if (upto == -2) return Ref();
    if (upto < 0) upto = n - 1;  // str.find's -1 as a slice end
    Ref prefix0 = Slice(head, 0, upto);
    Ref prefix = prefix0 ? CallMethod(prefix0.get(), "lower") : Ref();
    if (!prefix) return Ref();
    int b = PyUnicode_FindChar(prefix.get(), 'b', 0, PyUnicode_GET_LENGTH(prefix.get()), 1) >= 0;
    if (!b) {
      // 2.x: a unicode with the u prefix, or in a module that imports
      // unicode_literals; else the bytes of a str.
      int py2 = lookup::AnalysesPython2x(self->fEngine);
      if (py2 < 0) return Ref();
      if (py2) {
        int u = PyUnicode_FindChar(prefix.get(), 'u', 0, PyUnicode_GET_LENGTH(prefix.get()), 1) >= 0;
        if (!u) u = lookup::ImportsFutureFeature(self->fEngine, loc, "unicode_literals", self->fCtx);
        if (u < 0) return Ref();
        if (u) return BuiltinInstance(self, "unicode|0|");
      }
    }
    return BuiltinInstance(self, b ? "bytes|0|" : "str|0|");
  }
  if (constant) {
    if (PyUnicode_CompareWithASCIIString(head, "None") != 0) return BuiltinInstance(self, "bool|0|");
    return Only(CallEng("_NoneSingle", {self->fEngine}));
  }
  Ref sep = Borrow(*gNf.kScopeIndexSep);
  int has = PyUnicode_Contains(head, sep.get());
  if (has < 0) return Ref();
  if (has) return Only(CallEng("_ClassForScopeName", {self->fEngine, loc, head, self->fCtx}));
  return NewSet();
}

// ---- info bytes -------------------------------------------------------------

// The text of info bytes from an offset on. The parts of parsed infos are
// kept by the parse cache and read again and again: the str decoded last from
// the same bytes object and offset is given again (a small table by the
// object's address, which holds the object), so that a name or expression
// read from an info is made, and its hash taken, once.
struct DecodedText {
  PyObject *bytes;
  Py_ssize_t from;
  PyObject *text;
};
DecodedText gDecoded[512];

Ref Decode(PyObject *b, Py_ssize_t from) {
  DecodedText &slot = gDecoded[((reinterpret_cast<uintptr_t>(b) >> 4) ^ static_cast<uintptr_t>(from)) & 511];
  if (slot.bytes == b && slot.from == from) return Borrow(slot.text);
  Ref text = Own(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(b) + from, PyBytes_GET_SIZE(b) - from, nullptr));
  if (text && PyBytes_CheckExact(b)) {
    PyObject *old_bytes = slot.bytes, *old_text = slot.text;
    slot.bytes = Py_NewRef(b);
    slot.from = from;
    slot.text = Py_NewRef(text.get());
    Py_XDECREF(old_bytes);
    Py_XDECREF(old_text);
  }
  return text;
}

// (loc, scope_name) after the modifiers of a record: 1 placed, 0 when its
// condition is false, -1 with an exception.
int ApplyPrefixes(Resolver *self, PyObject *prefixes, Ref *loc, Ref *scope_name) {
  Ref condition;
  Ref it = Own(PyObject_GetIter(prefixes));
  if (!it) return -1;
  while (PyObject *prefix = PyIter_Next(it.get())) {
    Ref p = Own(prefix);
    if (!PyBytes_Check(prefix)) {
      PyErr_SetString(PyExc_TypeError, "info prefixes must be bytes");
      return -1;
    }
    Py_ssize_t n = PyBytes_GET_SIZE(prefix);
    char kind = n > 1 ? PyBytes_AS_STRING(prefix)[1] : '\0';
    if (n < 2) continue;
    if (kind == 'u') {
      *loc = UrlPrefixLoc(prefix);
      if (!*loc) return -1;
    } else if (kind == 's') {
      *scope_name = Decode(prefix, 2);
      if (!*scope_name) return -1;
    } else if (kind == 'I') {
      condition = Own(PyBytes_FromStringAndSize(PyBytes_AS_STRING(prefix) + 2, n - 2));
      if (!condition) return -1;
    } else if (kind == 'B' || kind == 'T') {
      *loc = kind == 'B' ? BuiltinLoc(self->fEngine) : TypingLoc(self->fEngine);
      if (!*loc) return -1;
      *scope_name = Own(PyUnicode_New(0, 0));
      if (!*scope_name) return -1;
    }
  }
  if (PyErr_Occurred()) return -1;
  if (condition) {
    Ref evaluator = Attr(self->fEngine, "_fSimpleConditionEvaluator");
    if (!evaluator) return -1;
    if (evaluator.get() != Py_None) {
      Ref r = CallMethod(evaluator.get(), "EvaluateSimpleCondition",
                         {loc->get(), scope_name->get(), condition.get(), self->fCtx});
      int t = Truth(r);
      if (t < 0) return -1;
      if (!t) return 0;
    }
  }
  return 1;
}

// Whether an info's condition prefixes hold (or it has none), placing `loc`
// and `scope_name` where they lead: 1 / 0 / -1.
int PrefixesHold(Resolver *self, PyObject *prefixes, Ref *loc, Ref *scope_name) {
  int has_prefixes = PyObject_IsTrue(prefixes);
  if (has_prefixes <= 0) return has_prefixes < 0 ? -1 : 1;
  int placed = ApplyPrefixes(self, prefixes, loc, scope_name);
  return placed < 0 ? -1 : placed > 0;
}

// A position the scanner appends to a name's infos: of its first set, read
// or hint (':n42', ':g7', ':H-1').
bool IsPositionMark(PyObject *rest) {
  if (!PyBytes_Check(rest)) return false;
  const char *s = PyBytes_AS_STRING(rest);
  Py_ssize_t n = PyBytes_GET_SIZE(rest), i = 2;
  if (n < 3 || s[0] != ':' || !(s[1] == 'n' || s[1] == 'g' || s[1] == 'H')) return false;
  if (s[i] == '-') i++;
  if (i == n) return false;
  for (; i < n; i++)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// Whether a record's infos of a name (`ibytes`, which define it) bind it on
// this interpreter. A stub binds names under version tests, each info
// wrapped in its test, while the positions of the name's first set and read
// stand beside them without it: a name none of whose infos holds is not
// bound by that record, and a look-up goes on past it (a subclass's method
// under such a test leaves the name to its bases). 1 / 0 / -1.
int BindsHere(Resolver *self, PyObject *rec, PyObject *ibytes) {
  Ref parts = ParsedParts(ibytes);
  if (!parts) return -1;
  Py_ssize_t count = PySequence_Fast_GET_SIZE(parts.get());
  bool tested = false;
  for (Py_ssize_t k = 0; k < count && !tested; k++) {
    PyObject *part = PySequence_Fast_GET_ITEM(parts.get(), k);
    if (PartKind(part) < 0) return -1;
    int has_prefixes = PyObject_IsTrue(PyTuple_GET_ITEM(part, 1));
    if (has_prefixes <= 0) {
      if (has_prefixes < 0) return -1;
      continue;
    }
    Ref pit = Own(PyObject_GetIter(PyTuple_GET_ITEM(part, 1)));
    if (!pit) return -1;
    while (PyObject *prefix = PyIter_Next(pit.get())) {
      tested = PyBytes_Check(prefix) && PyBytes_GET_SIZE(prefix) > 2 && PyBytes_AS_STRING(prefix)[1] == 'I';
      Py_DECREF(prefix);
      if (tested) break;
    }
    if (PyErr_Occurred()) return -1;
  }
  if (!tested) return 1;
  Ref rloc = REC_FIELD(rec, loc);
  Ref rscope = rloc ? REC_FIELD(rec, for_scope) : Ref();
  if (!rscope) return -1;
  for (Py_ssize_t k = 0; k < count; k++) {
    PyObject *part = PySequence_Fast_GET_ITEM(parts.get(), k);
    if (PartKind(part) < 0) return -1;
    PyObject *rest = PyTuple_GET_ITEM(part, 2);
    if (!PyBytes_Check(rest) || IsPositionMark(rest)) continue;
    const char *r = PyBytes_AS_STRING(rest);
    if (PyBytes_GET_SIZE(rest) >= 2 && r[0] == ':' && r[1] && std::strchr("ghGoC", r[1])) continue;
    Ref loc = Borrow(rloc.get()), scope_name = Borrow(rscope.get());
    int holds = PrefixesHold(self, PyTuple_GET_ITEM(part, 1), &loc, &scope_name);
    if (holds) return holds;
  }
  return 0;
}

void NoteItems(Resolver *self, PyObject *single, PyObject *entry, int *rc) {
  gItemNotes++;
  Ref table = Borrow(self->fItems);
  Ref list = Own(PyObject_CallMethod(table.get(), "setdefault", "OO", single, Own(PyList_New(0)).get()));
  if (!list) {
    *rc = -1;
    return;
  }
  Ref r = CallMethod(list.get(), "append", {entry});
  *rc = r ? 0 : -1;
}

// Set while the records of a name annotated with its type are read: the
// annotation, not a display it is bound to, tells its items (movie: Movie =
// {...} of a TypedDict).
bool gDeclaredType = false;

// Keeps what a dict display's written keys and values give ({'a': 1}: str
// keys, int values), read in the builtins module, as a Dict[K, V] hint's
// arguments are kept; nothing for a display that teaches nothing.
int NoteDictDisplayItems(Resolver *self, PyObject *single, const char *text, Py_ssize_t n) {
  if (gDeclaredType) return 0;
  Ref literal = Own(PyUnicode_DecodeUTF8(text, n, "replace"));
  Ref stripped = literal ? Strip(literal.get()) : Ref();
  if (!stripped) return -1;
  if (PyUnicode_GET_LENGTH(stripped.get()) < 3) return 0;  // {} or less
  Ref items = CallEng("_DictDisplayItems", {self->fEngine, stripped.get()});
  if (!items) return -1;
  if (!PyList_Check(items.get()) || PyList_GET_SIZE(items.get()) != 2) return 0;
  Ref bloc = BuiltinLoc(self->fEngine);
  if (!bloc) return -1;
  if (bloc.get() == Py_None) return 0;
  PyObject *empty = PyUnicode_New(0, 0);
  if (!empty) return -1;
  Ref entry = Own(PyTuple_Pack(4, bloc.get(), empty, items.get(), S("m")));
  Py_DECREF(empty);
  if (!entry) return -1;
  int rc;
  NoteItems(self, single, entry.get(), &rc);
  return rc;
}

// Keeps the item texts of a tuple or list literal (the typed literal
// ':ttuple|0|: (a,b)'), to be resolved where they were written when the value
// is subscripted.
int NoteLiteralItems(Resolver *self, PyObject *single, PyObject *body, PyObject *loc, PyObject *scope_name) {
  const char *b = PyBytes_AS_STRING(body);
  Py_ssize_t n = PyBytes_GET_SIZE(body);
  Py_ssize_t sep = -1;
  for (Py_ssize_t i = 0; i + 1 < n; i++)
    if (b[i] == ':' && b[i + 1] == ' ') {
      sep = i;
      break;
    }
  if (sep < 0) return 0;
  std::string cls(b, sep);
  bool set = cls == "set|0|";
  if (cls == "dict|0|") return NoteDictDisplayItems(self, single, b + sep + 2, n - sep - 2);
  if (cls != "tuple|0|" && cls != "list|0|" && !set) return 0;
  Ref literal = Own(PyUnicode_DecodeUTF8(b + sep + 2, n - sep - 2, "replace"));
  Ref text = literal ? Strip(literal.get()) : Ref();
  if (!text) return -1;
  Py_ssize_t tn = PyUnicode_GET_LENGTH(text.get());
  if (tn < 2) return 0;
  Py_UCS4 open = Ch(text.get(), 0), close = Ch(text.get(), tn - 1);
  if (set ? open != '{' : open != '(' && open != '[') return 0;
  if (close != (open == '(' ? ')' : open == '[' ? ']' : '}')) return 0;
  Ref items = SplitItems(text.get());
  if (!items) return -1;
  if (PyList_GET_SIZE(items.get()) == 0) return 0;
  // A set's items are no positions: they are met only by iterating it.
  PyObject *how = set ? S("s") : Py_False;
  if (!how) return -1;
  Ref entry = Own(PyTuple_Pack(4, loc, scope_name, items.get(), how));
  if (!entry) return -1;
  int rc;
  NoteItems(self, single, entry.get(), &rc);
  return rc;
}

// Keeps the item hints of a tuple type hint (tuple[A, B]).
int NoteHintItems(Resolver *self, PyObject *single, PyObject *loc, PyObject *scope_name, PyObject *subscripts) {
  Ref items = SplitItems(subscripts);
  if (!items) return -1;
  if (PyList_GET_SIZE(items.get()) == 0) return 0;
  Ref dots = Borrow(S("..."));
  if (!dots) return -1;
  int has = PySequence_Contains(items.get(), dots.get());
  if (has < 0) return -1;
  if (has) return 0;
  Ref entry = Own(PyTuple_Pack(4, loc, scope_name, items.get(), Py_True));
  if (!entry) return -1;
  int rc;
  NoteItems(self, single, entry.get(), &rc);
  return rc;
}

Ref StarNameRecord(Resolver *self, PyObject *rec, PyObject *name);

Ref ModuleAttr(Resolver *self, PyObject *modloc, PyObject *name) {
  Ref key = KeyOf(modloc, name, nullptr, nullptr);
  if (!key) return Ref();
  int c = Contains(self->fActiveAttrs, key.get());
  if (c < 0) return Ref();
  if (c) {
    if (NoteRecursion(key.get()) < 0) return Ref();
    PyObject *empty = PyUnicode_New(0, 0);
    if (!empty) return Ref();
    Ref term = FullyScoped(modloc, empty, name);
    Py_DECREF(empty);
    if (!term || MarkRecursive(self->fCtx, term.get()) < 0) return Ref();
    return NewSet();
  }
  PyObject *empty = PyUnicode_New(0, 0);
  if (!empty) return Ref();
  Ref rec = Record(self, modloc, empty);
  Py_DECREF(empty);
  if (!rec) return Ref();
  if (rec.get() == Py_None) return NewSet();
  Ref ibytes = InfoBytes(rec.get(), name);
  if (!ibytes) return Ref();
  int d = ibytes.get() == Py_None ? 0 : InfoDefines(ibytes.get());
  if (d < 0) return Ref();
  if (!d) {
    // Not bound by the module itself: a name its import-stars bring in.
    Ref pair = StarNameRecord(self, rec.get(), name);
    if (!pair) return Ref();
    if (pair.get() == Py_None) return NewSet();
    if (!TakePair(pair.get(), rec, ibytes)) return Ref();
  }
  Ref attrs = Borrow(self->fActiveAttrs);
  if (SetAdd(attrs.get(), key.get()) < 0 || NoteActivated(key.get()) < 0) return Ref();
  Ref rloc = REC_FIELD(rec.get(), loc);
  Ref rscope = rloc ? REC_FIELD(rec.get(), for_scope) : Ref();
  Ref values = rscope ? Infos(self, ibytes.get(), rloc.get(), rscope.get()) : Ref();
  if (!values) {
    Finally([&] { SetDiscard(attrs.get(), key.get()); });
    return Ref();
  }
  if (SetDiscard(attrs.get(), key.get()) < 0) return Ref();
  return values;
}

// A value derived from a str object, kept for the object it was made of: a
// table of 256 slots, found by the object's address, whose last occupant
// gives its value again while the same object comes back. Only exact strs
// are kept (their value cannot change); the slots hold references to both.
struct DerivedSlot {
  PyObject *from;
  PyObject *value;
};

template <Ref (*Make)(PyObject *)>
Ref KeptFor(PyObject *from) {
  static DerivedSlot table[256];
  DerivedSlot &slot = table[(reinterpret_cast<uintptr_t>(from) >> 4) & 255];
  if (slot.from == from) return Borrow(slot.value);
  Ref value = Make(from);
  if (value && PyUnicode_CheckExact(from)) {
    PyObject *old_from = slot.from, *old_value = slot.value;
    slot.from = Py_NewRef(from);
    slot.value = Py_NewRef(value.get());
    Py_XDECREF(old_from);
    Py_XDECREF(old_value);
  }
  return value;
}

// The module and name of a from-import's body ('module name'), the name
// stripped. A new reference, or null.
Ref MakeImportParts(PyObject *body) {
  Ref space = Borrow(S(" "));
  if (!space) return Ref();
  Ref parted = Own(PyUnicode_Partition(body, space.get()));
  if (!parted) return Ref();
  Ref name = Strip(PyTuple_GET_ITEM(parted.get(), 2));
  if (!name) return Ref();
  return Own(PyTuple_Pack(2, PyTuple_GET_ITEM(parted.get(), 0), name.get()));
}

// The pair made last for the same body object is given again (the bodies
// are the texts Decode keeps), so that the same module and name texts key
// the module and attribute lookups.
Ref SplitFromImport(PyObject *body) { return KeptFor<MakeImportParts>(body); }

// Whether a module's top level reads its own `__all__` (`__all__ += [...]`,
// `__all__.extend(...)`), so that the list the value finder reads is not
// all of it. Reads under a condition that does not hold count for nothing.
// 1 / 0 / -1.
int ExtendsItsAll(Resolver *self, PyObject *modloc) {
  PyObject *empty = PyUnicode_New(0, 0);
  if (!empty) return -1;
  Ref hold_empty = Own(empty);
  Ref rec = Record(self, modloc, empty);
  if (!rec) return -1;
  if (rec.get() == Py_None) return 0;
  Ref ibytes = InfoBytes(rec.get(), S("__all__"));
  if (!ibytes) return -1;
  if (ibytes.get() == Py_None) return 0;
  Ref parts = ParsedParts(ibytes.get());
  if (!parts) return -1;
  for (Py_ssize_t k = 0; k < PySequence_Fast_GET_SIZE(parts.get()); k++) {
    PyObject *part = PySequence_Fast_GET_ITEM(parts.get(), k);
    int kind = PartKind(part);
    if (kind < 0) return -1;
    if (static_cast<char>(kind) != *gNf.kGetKind) continue;
    Ref loc = Borrow(modloc), scope_name = Borrow(empty);
    int holds = PrefixesHold(self, PyTuple_GET_ITEM(part, 1), &loc, &scope_name);
    if (holds < 0) return -1;
    if (!holds) continue;
    return 1;
  }
  return 0;
}

// The names a module's literal `__all__` lists (a list or tuple of strings),
// None when it has none the value finder knows (or the module adds to it),
// or null with an exception.
Ref ListedAll(Resolver *self, PyObject *finder, PyObject *modloc) {
  PyObject *empty = PyUnicode_New(0, 0);
  if (!empty) return Ref();
  Ref hold_empty = Own(empty);
  Ref fs = FullyScoped(modloc, empty, S("__all__"));
  if (!fs) return Ref();
  Ref found = CallMethod(finder, "FindValues", {fs.get(), self->fCtx});
  if (!found) return Ref();
  Py_ssize_t n = PyObject_Size(found.get());
  if (n < 0) return Ref();
  if (n == 0) return Borrow(Py_None);
  Ref first = Own(PySequence_GetItem(found.get(), 0));
  if (!first) return Ref();
  if (!PyList_Check(first.get()) && !PyTuple_Check(first.get())) return Borrow(Py_None);
  for (Py_ssize_t k = 0; k < PySequence_Fast_GET_SIZE(first.get()); k++) {
    PyObject *item = PySequence_Fast_GET_ITEM(first.get(), k);
    if (!PyUnicode_Check(item) && !PyBytes_Check(item)) return Borrow(Py_None);
  }
  int ext = ExtendsItsAll(self, modloc);
  if (ext < 0) return Ref();
  if (ext) return Borrow(Py_None);
  return first;
}

// Whether a name found in the last module of a chain of import-stars (the
// target locations, in import order) gets through all of them: each target
// with a literal `__all__` lets through only the names it lists, each one
// without lets through no name starting with '_'. 1 / 0, or -1.
int PassesImportStars(Resolver *self, PyObject *chain, PyObject *name) {
  Ref finder = Attr(self->fEngine, "fValueFinder");
  if (!finder) return -1;
  bool priv = PyUnicode_GET_LENGTH(name) > 0 && Ch(name, 0) == '_';
  if (finder.get() == Py_None) return !priv;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(chain); i++) {
    Ref names = ListedAll(self, finder.get(), PyList_GET_ITEM(chain, i));
    if (!names) return -1;
    if (names.get() == Py_None) {
      // A module without __all__ passes on its public names only.
      if (priv) return 0;
      continue;
    }
    int in = PySequence_Contains(names.get(), name);
    if (in <= 0) return in;
  }
  return 1;
}

// Whether a from-import of the package's own top-level record (the package
// whose `__init__` is at `modloc`) imports its module `name` (from .name
// import x, from .name.y import x, from pkg.name import x): importing a
// module binds it in its package. Imports under a condition that does not
// hold are passed over. 1 / 0 / -1.
int BoundByOwnImports(Resolver *self, PyObject *modloc, PyObject *name) {
  PyObject *empty = PyUnicode_New(0, 0);
  if (!empty) return -1;
  Ref hold_empty = Own(empty);
  Ref rec = Record(self, modloc, empty);
  if (!rec) return -1;
  if (rec.get() == Py_None) return 0;
  Ref equivs = REC_FIELD(rec.get(), type_equivs);
  if (!equivs) return -1;
  if (!PyDict_Check(equivs.get())) return 0;
  Ref cache = LocCache(self->fEngine);
  if (!cache) return -1;
  Ref pkg_name = cache.get() == Py_None ? Borrow(Py_None) : CallMethod(cache.get(), "GetImportNameForLoc", {modloc});
  if (!pkg_name) return -1;
  Ref rel = Own(PyUnicode_FromFormat(".%U", name));
  Ref abs = pkg_name.get() != Py_None && PyUnicode_Check(pkg_name.get())
                ? Own(PyUnicode_FromFormat("%U.%U", pkg_name.get(), name)) : Borrow(Py_None);
  if (!rel || !abs) return -1;
  Ref values = Own(PyDict_Values(equivs.get()));
  if (!values) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.get()); i++) {
    PyObject *ibytes = PyList_GET_ITEM(values.get(), i);
    if (!PyBytes_Check(ibytes) || !memmem(PyBytes_AS_STRING(ibytes), PyBytes_GET_SIZE(ibytes), ":f", 2)) continue;
    Ref parts = ParsedParts(ibytes);
    if (!parts) return -1;
    for (Py_ssize_t k = 0; k < PySequence_Fast_GET_SIZE(parts.get()); k++) {
      PyObject *part = PySequence_Fast_GET_ITEM(parts.get(), k);
      int kind = PartKind(part);
      if (kind < 0) return -1;
      if (static_cast<char>(kind) != kFromImport) continue;
      Ref body = Decode(PyTuple_GET_ITEM(part, 2), 2);
      Ref mod_name = body ? SplitFromImport(body.get()) : Ref();
      if (!mod_name) return -1;
      PyObject *mod = PyTuple_GET_ITEM(mod_name.get(), 0);
      bool hit = false;
      for (PyObject *head : {rel.get(), abs.get()}) {
        if (head == Py_None) continue;
        Py_ssize_t hn = PyUnicode_GET_LENGTH(head), mn = PyUnicode_GET_LENGTH(mod);
        if (mn < hn || PyUnicode_Tailmatch(mod, head, 0, hn, -1) != 1) continue;
        if (mn == hn || PyUnicode_READ_CHAR(mod, hn) == '.') hit = true;
      }
      if (!hit) continue;
      Ref loc = Borrow(modloc), scope_name = Borrow(empty);
      int holds = PrefixesHold(self, PyTuple_GET_ITEM(part, 1), &loc, &scope_name);
      if (holds < 0) return -1;
      if (!holds) continue;
      return 1;
    }
  }
  return 0;
}

// A star import of a package imports the modules of the package that its
// own `__all__` lists, and binds them; without `__all__` it binds those the
// package's own imports bound (see BoundByOwnImports): when `name` is one, 1 with (the record
// of the package's module names, its info bytes for `name`) in *out, when the
// chain lets it through; 0 when not, -1 on error. `chain` ends with the
// package's `__init__` location `modloc`.
int ListedSubmodule(Resolver *self, PyObject *modloc, PyObject *name, PyObject *chain, Ref *out, bool *plain) {
  Ref cache = LocCache(self->fEngine);
  if (!cache) return -1;
  if (cache.get() == Py_None) return 0;
  Ref modules = CallMethod(cache.get(), "GetImportNamesInPackage", {modloc});
  if (!modules) return -1;
  int in = PySequence_Contains(modules.get(), name);
  if (in <= 0) return in;
  *plain = false;  // what follows may read values (the package's __all__)
  Ref finder = Attr(self->fEngine, "fValueFinder");
  if (!finder) return -1;
  if (finder.get() == Py_None) return 0;
  Ref names = ListedAll(self, finder.get(), modloc);
  if (!names) return -1;
  if (names.get() == Py_None) {
    in = BoundByOwnImports(self, modloc, name);
  } else {
    in = PySequence_Contains(names.get(), name);
  }
  if (in <= 0) return in;
  in = PassesImportStars(self, chain, name);
  if (in <= 0) return in;
  Ref pkg = CallMethod(cache.get(), "GetImplicitPackageInfo", {modloc});
  if (!pkg) return -1;
  if (pkg.get() == Py_None) return 0;
  Ref ibytes = InfoBytes(pkg.get(), name);
  if (!ibytes) return -1;
  if (ibytes.get() == Py_None) return 0;
  *out = Own(PyTuple_Pack(2, pkg.get(), ibytes.get()));
  return *out ? 1 : -1;
}

// Searches the import-stars of a module's top-level record for the module
// that binds `name` (each target's own import-stars followed right after it,
// each module once): 1 with (record, info bytes) in *out, 0 none, -1 error.
// The search keeps its own stack of the modules being followed: a chain of
// modules each starring the next (a project may hold thousands) takes no
// machine stack and no interpreter recursion depth per module.
struct StarSearchFrame {
  Ref rloc;              // the location of the record whose stars are read
  Ref parts;             // its star infos, parsed (None: it has none)
  Py_ssize_t next = 0;   // the star info to look at next
  Ref child;             // the location whose own stars are being followed
};

int StartStarSearchFrame(PyObject *rec, std::vector<StarSearchFrame> *frames) {
  StarSearchFrame frame;
  Ref star = InfoBytes(rec, S("*"));
  if (!star) return -1;
  if (star.get() != Py_None) {
    frame.rloc = REC_FIELD(rec, loc);
    if (!frame.rloc) return -1;
    frame.parts = ParsedParts(star.get());
    if (!frame.parts) return -1;
  }
  frames->push_back(std::move(frame));
  return 0;
}

// *plain is set false once the search reads more than records and the
// project's modules: a condition of a star import, an `__all__`, a name found.
// With `kept` (the kept answers, see StarNameRecord), a target whose own
// search was kept (nothing found) is not followed: its stars give nothing
// here either (what they reach is a part of what its search went through,
// none of which binds the name), and the scopes its search read are read.
int SearchImportStars(Resolver *self, PyObject *rec, PyObject *name, PyObject *seen, PyObject *chain, Ref *out,
                      bool *plain, PyObject *kept) {
  PyObject *empty = PyUnicode_New(0, 0);
  if (!empty) return -1;
  Ref hold_empty = Own(empty);
  std::vector<StarSearchFrame> frames;
  if (StartStarSearchFrame(rec, &frames) < 0) return -1;
  if (!frames.back().parts) return 0;
  while (!frames.empty()) {
    StarSearchFrame &frame = frames.back();
    if (frame.child) {
      // The stars of the child gave nothing: its listed submodules may.
      Ref child = std::move(frame.child);
      int r = ListedSubmodule(self, child.get(), name, chain, out, plain);
      if (r != 0) return r;
      if (PyList_SetSlice(chain, PyList_GET_SIZE(chain) - 1, PyList_GET_SIZE(chain), nullptr) < 0) return -1;
    }
    if (!frame.parts || frame.next >= PySequence_Fast_GET_SIZE(frame.parts.get())) {
      frames.pop_back();
      continue;
    }
    PyObject *part = PySequence_Fast_GET_ITEM(frame.parts.get(), frame.next);
    frame.next++;
    int kind = PartKind(part);
    if (kind < 0) return -1;
    if (static_cast<char>(kind) != kFromImport) continue;
    Ref loc = Borrow(frame.rloc.get()), scope_name = Borrow(empty);
    PyObject *prefixes = PyTuple_GET_ITEM(part, 1);
    int conditional = PyObject_IsTrue(prefixes);
    if (conditional < 0) return -1;
    if (conditional) *plain = false;  // a condition, evaluated
    int holds = PrefixesHold(self, prefixes, &loc, &scope_name);
    if (holds < 0) return -1;
    if (!holds) continue;
    Ref body = Decode(PyTuple_GET_ITEM(part, 2), 2);
    Ref mod_name = body ? SplitFromImport(body.get()) : Ref();
    if (!mod_name) return -1;
    Ref modloc = ModuleLoc(self, PyTuple_GET_ITEM(mod_name.get(), 0), loc.get());
    if (!modloc) return -1;
    if (modloc.get() == Py_None) continue;
    int c = PySet_Contains(seen, modloc.get());
    if (c < 0) return -1;
    if (c) continue;
    if (PySet_Add(seen, modloc.get()) < 0) return -1;
    Ref target = Record(self, modloc.get(), empty);
    if (!target) return -1;
    if (target.get() == Py_None) continue;
    if (PyList_Append(chain, modloc.get()) < 0) return -1;
    Ref ibytes = InfoBytes(target.get(), name);
    if (!ibytes) return -1;
    int d = ibytes.get() == Py_None ? 0 : InfoDefines(ibytes.get());
    if (d < 0) return -1;
    if (d) {
      // The target binds the name: it comes in unless the chain filters it.
      *plain = false;
      int r = PassesImportStars(self, chain, name);
      if (r > 0) *out = Own(PyTuple_Pack(2, target.get(), ibytes.get()));
      if (r > 0 && !*out) return -1;
      if (r != 0) return r;
      if (PyList_SetSlice(chain, PyList_GET_SIZE(chain) - 1, PyList_GET_SIZE(chain), nullptr) < 0) return -1;
      continue;
    }
    if (kept) {
      Ref key = Own(PyTuple_Pack(2, modloc.get(), name));
      if (!key) return -1;
      PyObject *scopes = PyDict_GetItemWithError(kept, key.get());
      if (!scopes && PyErr_Occurred()) return -1;
      if (scopes) {
        Ref hold = Borrow(scopes);
        Ref r = Own(gDf.CInferContext_vtab->UpdateScopesSeen(
            reinterpret_cast<deduceframe::CInferContextObject *>(self->fCtx), scopes, 1));
        if (!r) return -1;
        frame.child = std::move(modloc);
        continue;
      }
    }
    // Follow the target's own stars before the next star of this record
    // (`frame` is not used past the push, which may move it).
    frame.child = std::move(modloc);
    if (StartStarSearchFrame(target.get(), &frames) < 0) return -1;
  }
  return 0;
}

// (record, info bytes) of the module that gives `name` to the top level
// whose record is `rec` through its `from m import *` statements, or None;
// *plain as SearchImportStars says.
Ref SearchStarName(Resolver *self, PyObject *rec, PyObject *name, bool *plain, PyObject *kept = nullptr) {
  Ref seen = NewSet();
  Ref chain = Own(PyList_New(0));
  if (!seen || !chain) return Ref();
  Ref rloc = REC_FIELD(rec, loc);
  if (!rloc || PySet_Add(seen.get(), rloc.get()) < 0) return Ref();
  Ref out;
  int r = SearchImportStars(self, rec, name, seen.get(), chain.get(), &out, plain, kept);
  if (r < 0) return Ref();
  if (r) return out;
  return Borrow(Py_None);
}

// ---- names no import-star brings in ------------------------------------------
//
// A name that a module's import-stars do not bring in (a builtin, `object`)
// is searched for through every module they reach: in a chain of modules
// each starring the one before, each look-up of such a name from each
// module reads the whole chain. The answer is kept per (module, name) with
// the scopes the search read (the same set for every such name from the same
// module, kept once) and given again with them, until one of those scopes
// changes. Only searches that read nothing but top-level records and the
// project's modules are kept (no condition, no `__all__`, nothing found), in
// a context that ran complete, in time and with every record scanned.

PyObject *gStarMemo = nullptr;    // (module loc, name) -> scopes read (a frozenset of (loc, scope name))
PyObject *gStarGroups = nullptr;  // scopes read -> [the kept frozenset, set of the keys kept with it]
PyObject *gStarLocs = nullptr;    // every location of the scopes kept
PyObject *gStarScopes = nullptr;  // every (loc, scope name) pair kept
// The engine's resolve cache whose resolutions the memo serves, by its
// address only (no reference: a closed engine lets go of its caches, and its
// destroy empties the memo, see _ForgetStarAnswers).
const PyObject *gStarOwner = nullptr;
Py_ssize_t gStarPairs = 0;        // the pairs of the kept scopes, added up
int gStarWatch = 0;               // 1 watching the changes, -1 cannot, 0 not tried yet

// Past this many pairs kept, the memo starts afresh.
constexpr Py_ssize_t kMaxStarPairs = 4 << 20;

void ClearStarMemo() {
  if (gStarMemo) PyDict_Clear(gStarMemo);
  if (gStarGroups) PyDict_Clear(gStarGroups);
  if (gStarLocs) PySet_Clear(gStarLocs);
  if (gStarScopes) PySet_Clear(gStarScopes);
  gStarPairs = 0;
}

// Drops the kept answers that read a scope of `changed` (location -> set of
// scope names; another value than a set stands for every scope of the
// location). 0, or -1 with an exception.
int DropStarAnswers(PyObject *changed) {
  if (!changed || changed == Py_None || !gStarGroups || PyDict_GET_SIZE(gStarGroups) == 0) return 0;
  if (!PyDict_Check(changed)) {
    ClearStarMemo();
    return 0;
  }
  PyObject *loc, *scopes;
  Py_ssize_t pos = 0;
  while (PyDict_Next(changed, &pos, &loc, &scopes)) {
    int in = PySet_Contains(gStarLocs, loc);
    if (in < 0) {
      // An unhashable key: nothing kept can be told apart from it.
      PyErr_Clear();
      ClearStarMemo();
      return 0;
    }
    if (!in) continue;
    Ref hold_loc = Borrow(loc), hold_scopes = Borrow(scopes);
    // The changed pairs that some kept answer read (all of them may).
    Ref pairs;
    if (PyAnySet_Check(scopes)) {
      pairs = Own(PyList_New(0));
      Ref it = pairs ? Own(PyObject_GetIter(scopes)) : Ref();
      if (!it) return -1;
      while (PyObject *scope = PyIter_Next(it.get())) {
        Ref pair = Own(PyTuple_Pack(2, loc, scope));
        Py_DECREF(scope);
        if (!pair) return -1;
        int read = PySet_Contains(gStarScopes, pair.get());
        if (read < 0) PyErr_Clear(), read = 1;
        if (read && PyList_Append(pairs.get(), pair.get()) < 0) return -1;
      }
      if (PyErr_Occurred()) return -1;
      if (PyList_GET_SIZE(pairs.get()) == 0) continue;
    }
    Ref dropped = Own(PyList_New(0));
    if (!dropped) return -1;
    PyObject *kept, *group;
    Py_ssize_t gpos = 0;
    while (PyDict_Next(gStarGroups, &gpos, &kept, &group)) {
      int hit = 0;
      if (pairs) {
        for (Py_ssize_t k = 0; k < PyList_GET_SIZE(pairs.get()) && !hit; k++) {
          hit = PySet_Contains(kept, PyList_GET_ITEM(pairs.get(), k));
          if (hit < 0) PyErr_Clear(), hit = 1;
        }
      } else {
        Ref it = Own(PyObject_GetIter(kept));
        if (!it) return -1;
        while (PyObject *pair = PyIter_Next(it.get())) {
          hit = PyTuple_Check(pair) && PyTuple_GET_SIZE(pair) == 2 ? PyObject_RichCompareBool(PyTuple_GET_ITEM(pair, 0), loc, Py_EQ) : 0;
          Py_DECREF(pair);
          if (hit < 0) PyErr_Clear(), hit = 1;
          if (hit) break;
        }
        if (PyErr_Occurred()) return -1;
      }
      if (hit && PyList_Append(dropped.get(), kept) < 0) return -1;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(dropped.get()); i++) {
      PyObject *kept_scopes = PyList_GET_ITEM(dropped.get(), i);
      PyObject *group_now = PyDict_GetItemWithError(gStarGroups, kept_scopes);
      if (!group_now) {
        if (PyErr_Occurred()) return -1;
        continue;
      }
      Ref hold_group = Borrow(group_now);
      Ref keys = Own(PySequence_List(PyList_GET_ITEM(group_now, 1)));
      if (!keys) return -1;
      for (Py_ssize_t k = 0; k < PyList_GET_SIZE(keys.get()); k++) {
        if (PyDict_DelItem(gStarMemo, PyList_GET_ITEM(keys.get(), k)) < 0) {
          if (!PyErr_ExceptionMatches(PyExc_KeyError)) return -1;
          PyErr_Clear();
        }
      }
      gStarPairs -= PySet_GET_SIZE(kept_scopes);
      if (PyDict_DelItem(gStarGroups, kept_scopes) < 0) return -1;
    }
  }
  if (PyDict_GET_SIZE(gStarGroups) == 0) ClearStarMemo();
  return 0;
}

// "scopes-modified" of every info cache: (info cache, changed, incomplete
// changed), each a location -> scope names dict.
PyObject *StarScopesModified(PyObject *, PyObject *args) {
  if (!PyTuple_Check(args) || PyTuple_GET_SIZE(args) < 3) {
    ClearStarMemo();
    Py_RETURN_NONE;
  }
  Py_ssize_t n = PyTuple_GET_SIZE(args);
  if (DropStarAnswers(PyTuple_GET_ITEM(args, n - 2)) < 0 || DropStarAnswers(PyTuple_GET_ITEM(args, n - 1)) < 0)
    return nullptr;
  Py_RETURN_NONE;
}

// "scope-logicals-modified", "import-resolution-changed": anything may read
// otherwise.
PyObject *StarAllModified(PyObject *, PyObject *) {
  ClearStarMemo();
  Py_RETURN_NONE;
}

PyMethodDef kStarScopesModifiedDef = {"_StarScopesModified", StarScopesModified, METH_VARARGS,
                                      "Drops the kept star-import answers that read a changed scope."};
PyMethodDef kStarAllModifiedDef = {"_StarAllModified", StarAllModified, METH_VARARGS,
                                   "Drops every kept star-import answer."};

// Watches the changes the kept answers depend on, once (the signals that the
// engine's resolve cache follows): 1 watching, 0 not possible.
int WatchStarChanges() {
  if (gStarWatch) return gStarWatch > 0;
  gStarWatch = -1;
  gStarMemo = PyDict_New();
  gStarGroups = gStarMemo ? PyDict_New() : nullptr;
  gStarLocs = gStarGroups ? PySet_New(nullptr) : nullptr;
  gStarScopes = gStarLocs ? PySet_New(nullptr) : nullptr;
  if (!gStarScopes) {
    PyErr_Clear();
    return 0;
  }
  struct Watched {
    const char *module, *cls, *signal;
    PyMethodDef *def;
  } watched[] = {{"tervan.blockfact", "CInfoCache", "scopes-modified", &kStarScopesModifiedDef},
                 {"tervan.analysis", "CTervanAnalysis", "scope-logicals-modified", &kStarAllModifiedDef},
                 {"tervan.manager", "CAnalysisFactory", "import-resolution-changed", &kStarAllModifiedDef}};
  for (const Watched &w : watched) {
    Ref mod = Own(PyImport_ImportModule(w.module));
    Ref cls = mod ? Attr(mod.get(), w.cls) : Ref();
    Ref cb = cls ? Own(PyCFunction_New(w.def, nullptr)) : Ref();
    Ref id = cb ? CallMethod(cls.get(), "class_connect", {S(w.signal), cb.get()}) : Ref();
    if (!id) {
      // Not watched: nothing is kept (a connection made stays, harmless).
      PyErr_Clear();
      return 0;
    }
  }
  gStarWatch = 1;
  return 1;
}

// Keeps `scopes` (the pairs a search from `key`'s module read) for key: 0, or
// -1 with an exception.
int KeepStarAnswer(PyObject *key, PyObject *scopes) {
  Py_ssize_t n = PySet_GET_SIZE(scopes);
  PyObject *group = PyDict_GetItemWithError(gStarGroups, scopes);
  if (!group && PyErr_Occurred()) return -1;
  if (!group) {
    if (gStarPairs + n > kMaxStarPairs) ClearStarMemo();
    Ref keys = Own(PySet_New(nullptr));
    Ref fresh = keys ? Own(PyList_New(2)) : Ref();
    if (!fresh) return -1;
    PyList_SET_ITEM(fresh.get(), 0, Py_NewRef(scopes));
    PyList_SET_ITEM(fresh.get(), 1, keys.release());
    if (PyDict_SetItem(gStarGroups, scopes, fresh.get()) < 0) return -1;
    gStarPairs += n;
    Ref it = Own(PyObject_GetIter(scopes));
    if (!it) return -1;
    while (PyObject *pair = PyIter_Next(it.get())) {
      int r = PyTuple_Check(pair) && PyTuple_GET_SIZE(pair) == 2 ? PySet_Add(gStarLocs, PyTuple_GET_ITEM(pair, 0)) : 0;
      if (r == 0) r = PySet_Add(gStarScopes, pair);
      Py_DECREF(pair);
      if (r < 0) return -1;
    }
    if (PyErr_Occurred()) return -1;
    group = fresh.get();
  }
  Ref hold = Borrow(group);
  PyObject *kept = PyList_GET_ITEM(group, 0);
  if (PySet_Add(PyList_GET_ITEM(group, 1), key) < 0) return -1;
  return PyDict_SetItem(gStarMemo, key, kept);
}

Ref StarNameRecord(Resolver *self, PyObject *rec, PyObject *name) {
  bool plain = true;
  Ref ctx = Borrow(self->fCtx);
  if (Py_TYPE(ctx.get()) != gDf.CInferContext || Py_TYPE(self->fEngine) != gCoreType || !PyUnicode_CheckExact(name))
    return SearchStarName(self, rec, name, &plain);
  auto *c = reinterpret_cast<deduceframe::CInferContextObject *>(ctx.get());
  Ref cache = ResolveCacheFor(self, ctx.get());
  if (!cache) return Ref();
  if (Py_TYPE(cache.get()) != gDf.CContextAwareCache || !WatchStarChanges())
    return SearchStarName(self, rec, name, &plain);
  if (cache.get() != gStarOwner) {
    // Another engine's: what was kept read its records.
    ClearStarMemo();
    gStarOwner = cache.get();
  }
  Ref rloc = REC_FIELD(rec, loc);
  Ref rscope = rloc ? REC_FIELD(rec, for_scope) : Ref();
  if (!rscope) return Ref();
  Ref key = Own(PyTuple_Pack(2, rloc.get(), name));
  if (!key) return Ref();
  PyObject *kept = PyDict_GetItemWithError(gStarMemo, key.get());
  if (kept) {
    Ref hold = Borrow(kept);
    Ref r = Own(gDf.CInferContext_vtab->UpdateScopesSeen(c, kept, 1));
    if (!r) return Ref();
    return Borrow(Py_None);
  }
  if (PyErr_Occurred()) return Ref();
  // Searched in a sub-context of its own, with no record read before: the
  // sub-context sees every scope the answer depends on.
  deduceframe::SubContextOpt opt{1, 0};
  Ref sub = Own(reinterpret_cast<PyObject *>(gDf.CInferContext_vtab->SubContext(c, 1, &opt)));
  if (!sub) return Ref();
  if (Py_TYPE(sub.get()) != gDf.CInferContext) {
    Ref r = CallMethod(sub.get(), "Done");
    if (!r) return Ref();
    return SearchStarName(self, rec, name, &plain);
  }
  auto *s = reinterpret_cast<deduceframe::CInferContextObject *>(sub.get());
  PyObject *records = self->fRecords;  // the reference moves aside
  if (records != Py_None) {
    PyObject *fresh = PyDict_New();
    if (!fresh) return Ref();
    self->fRecords = fresh;
  } else {
    Py_INCREF(records);
  }
  PyObject *old_ctx = self->fCtx;  // the reference moves aside
  self->fCtx = Py_NewRef(sub.get());
  Py_ssize_t cuts = self->fCuts;
  Ref out = SearchStarName(self, rec, name, &plain, Py_TYPE(sub.get()) == gDf.CInferContext ? gStarMemo : nullptr);
  if (self->fCuts != cuts) plain = false;
  Finally([&] {
    Py_SETREF(self->fCtx, old_ctx);
    Py_SETREF(self->fRecords, records);
  });
  if (out && out.get() == Py_None && plain && !s->fIncomplete && PyAnySet_Check(s->fScopesSeen) &&
      (s->fNeedsScan == Py_None || (PyAnySet_Check(s->fNeedsScan) && PySet_GET_SIZE(s->fNeedsScan) == 0))) {
    int oot = CtxOutOfTime(sub.get());
    if (oot < 0) return Ref();
    if (!oot) {
      // The module's own record (read before the search) is one of them.
      Ref scopes = Own(PyFrozenSet_New(s->fScopesSeen));
      Ref own = scopes ? Own(PyTuple_Pack(2, rloc.get(), rscope.get())) : Ref();
      if (!own || PySet_Add(scopes.get(), own.get()) < 0 || KeepStarAnswer(key.get(), scopes.get()) < 0)
        return Ref();
    }
  }
  Ref r = Own(gDf.CInferContext_vtab->Done(s, 1));
  if (!r) return Ref();
  return out;
}

// An engine is destroyed: what was kept read its records.
PyObject *Mod_ForgetStarAnswers(PyObject *, PyObject *const *, Py_ssize_t, PyObject *) {
  ClearStarMemo();
  gStarOwner = nullptr;
  Py_RETURN_NONE;
}

// (entries, pairs) of the kept star-import answers.
PyObject *Mod_StarMemoSize(PyObject *, PyObject *const *, Py_ssize_t, PyObject *) {
  return Py_BuildValue("(nn)", gStarMemo ? PyDict_GET_SIZE(gStarMemo) : 0, gStarPairs);
}

Ref FromImport(Resolver *self, PyObject *body, PyObject *loc) {
  Ref parts = SplitFromImport(body);
  if (!parts) return Ref();
  PyObject *mod = PyTuple_GET_ITEM(parts.get(), 0);
  Ref name = Borrow(PyTuple_GET_ITEM(parts.get(), 1));
  Ref modloc = ModuleLoc(self, mod, loc);
  if (!modloc) return Ref();
  bool has_name = PyUnicode_GET_LENGTH(name.get()) > 0;
  Ref values = NewSet();
  if (!values) return Ref();
  if (modloc.get() != Py_None && has_name) {
    values = ModuleAttr(self, modloc.get(), name.get());
    if (!values) return Ref();
  }
  int v = PyObject_IsTrue(values.get());
  if (v < 0) return Ref();
  if (!v && has_name) {
    Py_ssize_t mn = PyUnicode_GET_LENGTH(mod);
    bool dot_end = mn > 0 && Ch(mod, mn - 1) == '.';
    Ref joined = Own(PyUnicode_FromFormat(dot_end ? "%U%U" : "%U.%U", mod, name.get()));
    if (!joined) return Ref();
    Ref subloc = ModuleLoc(self, joined.get(), loc);
    if (!subloc) return Ref();
    if (subloc.get() != Py_None) {
      values = Only(ModuleSingle(subloc.get()));
      if (!values) return Ref();
    }
  }
  return values;
}

// values |= the values of one parsed info (info, prefixes, rest, kind, no
// value): 0, or -1 with an exception. What gives no value adds nothing (the
// union with an empty set leaves the set as it was).
// A parameter (an argument info ':a0', ':a1 Point'): what the calls that
// reached its function passed at its position, as the secondary scans wrote
// them under that key into the function scope's record. 0, or -1.
int AddArgValues(Resolver *self, Ref &values, PyObject *rest, PyObject *loc, PyObject *scope_name) {
  // Entries are values as the calling scope saw them, never parameters; one
  // level is read, so that a damaged record cannot send this round forever.
  static int depth = 0;
  if (depth > 0) return 0;
  Ref key = Decode(rest, 0);
  if (!key) return -1;
  Ref rec = Record(self, loc, scope_name);
  if (!rec) return -1;
  if (rec.get() == Py_None) return 0;
  Ref equivs = Attr(rec.get(), "type_equivs");
  if (!equivs) return -1;
  if (!PyDict_Check(equivs.get())) return 0;
  PyObject *ib = PyDict_GetItemWithError(equivs.get(), key.get());
  if (!ib) return PyErr_Occurred() ? -1 : 0;
  if (!PyBytes_Check(ib) || PyBytes_GET_SIZE(ib) == 0) return 0;
  Ref hold = Borrow(ib);
  ++depth;
  Ref got = Infos(self, ib, loc, scope_name);
  --depth;
  return UnionFirst(values, std::move(got));
}

int AddInfoValues(Resolver *self, Ref &values, PyObject *parsed, PyObject *loc_in, PyObject *scope_in) {
  if (!PyTuple_Check(parsed) || PyTuple_GET_SIZE(parsed) != 5) {
    PyErr_SetString(PyExc_TypeError, "a parsed info must be a 5-tuple");
    return -1;
  }
  PyObject *prefixes = PyTuple_GET_ITEM(parsed, 1);
  PyObject *rest = PyTuple_GET_ITEM(parsed, 2);
  PyObject *kind_obj = PyTuple_GET_ITEM(parsed, 3);
  PyObject *no_value = PyTuple_GET_ITEM(parsed, 4);
  Ref loc = Borrow(loc_in), scope_name = Borrow(scope_in);
  int holds = PrefixesHold(self, prefixes, &loc, &scope_name);
  if (holds <= 0) return holds;
  int nv = PyObject_IsTrue(no_value);
  if (nv) return nv < 0 ? -1 : 0;
  long kl = PyLong_AsLong(kind_obj);
  if (kl == -1 && PyErr_Occurred()) return -1;
  char kind = static_cast<char>(kl);
  if (!PyBytes_Check(rest)) {
    PyErr_SetString(PyExc_TypeError, "info bytes must be bytes");
    return -1;
  }
  if (kind == kClass || kind == kFunction || kind == kMethod || kind == kUnbound || kind == kInstance)
    return AddOne(values, SingleInfo(rest, loc.get(), scope_name.get()));
  Py_ssize_t rn = PyBytes_GET_SIZE(rest);
  Py_ssize_t body_from = rn < 2 ? rn : 2;
  if (kind == kSelf) {
    Ref cls;
    int t = PyObject_IsTrue(scope_name.get());
    if (t < 0) return -1;
    if (t)
      cls = Own(gNf.ParentScopeName(scope_name.get(), 0));
    else
      cls = Borrow(Py_None);
    if (!cls) return -1;
    if (cls.get() == Py_None) return 0;
    return AddOne(values, Instance(loc.get(), cls.get()));
  }
  if (kind == kTypedLiteral) {
    Ref bloc = BuiltinLoc(self->fEngine);
    if (!bloc) return -1;
    PyObject *empty = PyUnicode_New(0, 0);
    if (!empty) return -1;
    Ref single = SingleInfo(rest, bloc.get() != Py_None ? bloc.get() : loc.get(), empty);
    Py_DECREF(empty);
    if (!single) return -1;
    Ref body = Own(PyBytes_FromStringAndSize(PyBytes_AS_STRING(rest) + body_from, rn - body_from));
    if (!body || NoteLiteralItems(self, single.get(), body.get(), loc.get(), scope_name.get()) < 0) return -1;
    return AddOne(values, std::move(single));
  }
  if (kind == kExprEquiv) {
    Ref text = Decode(rest, body_from);
    Ref term = text ? FullyScoped(loc.get(), scope_name.get(), text.get()) : Ref();
    if (!term) return -1;
    return UnionFirst(values, Term(self, term.get(), true));
  }
  if (kind == kImport) {
    Ref name = Decode(rest, body_from);
    if (!name) return -1;
    Ref modloc = ModuleLoc(self, name.get(), loc.get());
    if (!modloc) return -1;
    if (modloc.get() == Py_None) return 0;
    return AddOne(values, ModuleSingle(modloc.get()));
  }
  if (kind == kFromImport) {
    Ref body = Decode(rest, body_from);
    if (!body) return -1;
    return UnionFirst(values, FromImport(self, body.get(), loc.get()));
  }
  if (kind == kTypeHint || kind == kInferredHint) {
    if (Py_TYPE(self->fEngine) == gCoreType && PyBytes_Check(rest) && PyBytes_GET_SIZE(rest) >= 2) {
      // Resolved here, so that what a container hint's arguments give of its
      // items is kept with this resolution's items (as a return hint's is).
      Ref text = Decode(rest, 2);
      if (!text) return -1;
      Ref term = FullyScoped(loc.get(), scope_name.get(), text.get());
      if (!term) return -1;
      return UnionFirst(values, ResolveTypeHintTerm(self->fEngine, term.get(), self->fCtx,
                                                    reinterpret_cast<PyObject *>(self)));
    }
    Ref single = SingleInfo(rest, loc.get(), scope_name.get());
    if (!single) return -1;
    Ref r = CallMethod(self->fEngine, "_ResolveTypeHintSingle", {single.get(), self->fCtx});
    if (!r) return -1;
    int t = PyObject_IsTrue(r.get());
    if (t <= 0) return t;
    return UnionFirst(values, Own(PySet_New(r.get())));
  }
  if (kind == kArg) return AddArgValues(self, values, rest, loc.get(), scope_name.get());
  if (kind == kPlainEquiv) {
    PyObject *spec = *gNf.kPlainEquivSpec;
    Py_ssize_t from = 0;
    if (PyBytes_Check(spec) && rn >= PyBytes_GET_SIZE(spec) &&
        memcmp(PyBytes_AS_STRING(rest), PyBytes_AS_STRING(spec), PyBytes_GET_SIZE(spec)) == 0)
      from = body_from;
    Ref text = Decode(rest, from);
    Ref term = text ? FullyScoped(loc.get(), scope_name.get(), text.get()) : Ref();
    if (!term) return -1;
    return UnionFirst(values, Term(self, term.get(), true));
  }
  return 0;
}

// Whether a parsed part's rest is the bytes `text` exactly.
bool RestIs(PyObject *part, const char *text) {
  if (!PyTuple_Check(part) || PyTuple_GET_SIZE(part) != 5) return false;
  PyObject *rest = PyTuple_GET_ITEM(part, 2);
  size_t n = strlen(text);
  return PyBytes_Check(rest) && static_cast<size_t>(PyBytes_GET_SIZE(rest)) == n &&
         memcmp(PyBytes_AS_STRING(rest), text, n) == 0;
}

// A star parameter's record holds the tuple or dict it is (':ttuple|0|:',
// ':tdict|0|:', no literal written) and apart from it the hint of its
// items: *args: X is a tuple[X, ...], **kw: X a dict[str, X]. The form of
// such a record's hint ("().Tuple[%U, ...]" or "().Dict[str, %U]"), or null
// for any other record. Only a parameter's record (one with its argument
// info) is one: a variable annotated with its whole type and bound to a
// display that holds names (d: Dict[str, X] = {'k': x}, whose typed literal
// has no text either) is not.
const char *StarParamForm(PyObject *parts) {
  if (!PyTuple_CheckExact(parts)) return nullptr;
  const char *form = nullptr;
  bool hinted = false, param = false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(parts); i++) {
    PyObject *part = PyTuple_GET_ITEM(parts, i);
    if (RestIs(part, ":ttuple|0|:")) {
      form = "().Tuple[%U, ...]";
    } else if (RestIs(part, ":tdict|0|:")) {
      form = "().Dict[str, %U]";
    } else if (PyTuple_Check(part) && PyTuple_GET_SIZE(part) == 5 && PyLong_Check(PyTuple_GET_ITEM(part, 3))) {
      char kind = static_cast<char>(PyLong_AsLong(PyTuple_GET_ITEM(part, 3)));
      if (kind == kTypeHint) hinted = true;
      if (kind == kArg) param = true;
    }
  }
  return hinted && param ? form : nullptr;
}

// values |= what a star parameter's hint part gives: the tuple or dict of
// its items (see StarParamForm). 0, or -1 with an exception.
int AddStarParamValues(Resolver *self, Ref &values, PyObject *part, const char *form, PyObject *loc_in,
                       PyObject *scope_in) {
  Ref loc = Borrow(loc_in), scope_name = Borrow(scope_in);
  PyObject *prefixes = PyTuple_GET_ITEM(part, 1);
  PyObject *rest = PyTuple_GET_ITEM(part, 2);
  int holds = PrefixesHold(self, prefixes, &loc, &scope_name);
  if (holds <= 0) return holds;
  if (!PyBytes_Check(rest) || PyBytes_GET_SIZE(rest) <= 2) return 0;
  Ref text = Decode(rest, 2);
  Ref item = text ? Strip(text.get()) : Ref();
  if (!item) return -1;
  if (PyUnicode_GET_LENGTH(item.get()) == 0) return 0;
  Ref hint = Own(PyUnicode_FromFormat(form, item.get()));
  if (!hint) return -1;
  return UnionFirst(values, HintValues(self, loc.get(), scope_name.get(), hint.get()));
}

Ref Infos(Resolver *self, PyObject *ibytes, PyObject *loc, PyObject *scope_name) {
  Ref values;
  Ref ctx = Borrow(self->fCtx);
  Ref parsed = ParsedInfo(ibytes);
  if (!parsed) return Ref();
  Ref parts = Own(PySequence_GetItem(parsed.get(), 0));
  if (!parts) return Ref();
  const char *star_form = StarParamForm(parts.get());
  if (PyErr_Occurred()) return Ref();
  bool declared = false;
  if (PyTuple_CheckExact(parts.get())) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(parts.get()) && !declared; i++) {
      PyObject *part = PyTuple_GET_ITEM(parts.get(), i);
      if (PyTuple_Check(part) && PyTuple_GET_SIZE(part) == 5 && PyLong_Check(PyTuple_GET_ITEM(part, 3)))
        declared = static_cast<char>(PyLong_AsLong(PyTuple_GET_ITEM(part, 3))) == kTypeHint;
    }
  }
  struct DeclaredScope {
    bool saved;
    explicit DeclaredScope(bool on) : saved(gDeclaredType) { gDeclaredType = on; }
    ~DeclaredScope() { gDeclaredType = saved; }
  } declared_scope(declared);
  // The parsed parts are a tuple of 5-tuples: read in place, each step
  // as the iteration would take it.
  bool tuple = PyTuple_CheckExact(parts.get());
  Ref it = tuple ? Ref() : Own(PyObject_GetIter(parts.get()));
  if (!tuple && !it) return Ref();
  for (Py_ssize_t i = 0;; i++) {
    Ref p;
    if (tuple) {
      if (i >= PyTuple_GET_SIZE(parts.get())) break;
      p = Borrow(PyTuple_GET_ITEM(parts.get(), i));
    } else {
      p = Own(PyIter_Next(it.get()));
      if (!p) break;
    }
    PyObject *part = p.get();
    int t;
    if (PyTuple_CheckExact(part) && PyTuple_GET_SIZE(part) == 5) {
      t = PyObject_IsTrue(PyTuple_GET_ITEM(part, 4));
    } else {
      t = Truth(Own(PySequence_GetItem(part, 4)));
    }
    if (t < 0) return Ref();
    if (t) continue;  // a read, a set marker, a call's arguments...: no value
    int oot = CtxOutOfTime(ctx.get());
    if (oot < 0) return Ref();
    if (oot) {
      if (MarkIncomplete(ctx.get(), "kOutOfTime", "out-of-time") < 0) return Ref();
      break;
    }
    if (star_form && PyTuple_Check(part) && PyTuple_GET_SIZE(part) == 5) {
      // The tuple or dict comes with the items its hint gives.
      if (RestIs(part, ":ttuple|0|:") || RestIs(part, ":tdict|0|:")) continue;
      long kind = PyLong_AsLong(PyTuple_GET_ITEM(part, 3));
      if (kind == -1 && PyErr_Occurred()) return Ref();
      if (static_cast<char>(kind) == kTypeHint) {
        if (AddStarParamValues(self, values, part, star_form, loc, scope_name) < 0) return Ref();
        continue;
      }
    }
    if (AddInfoValues(self, values, part, loc, scope_name) < 0) return Ref();
  }
  if (PyErr_Occurred()) return Ref();
  return Made(std::move(values));
}

// The symbols of the records of compound info bytes themselves, their
// leading modifiers applied (a record whose condition is false is dropped),
// those whose kind the filter accepts.
Ref RecordSingles(Resolver *self, PyObject *ibytes, PyObject *loc, PyObject *scope_name, PyObject *prefix_filter) {
  Ref singles = Own(PyList_New(0));
  if (!singles) return Ref();
  Ref parsed = ParsedInfo(ibytes);
  if (!parsed) return Ref();
  Ref parts = Own(PySequence_GetItem(parsed.get(), 0));
  if (!parts) return Ref();
  Ref list = Own(PySequence_List(parts.get()));
  if (!list) return Ref();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); i++) {
    int oot = OutOfTime(self->fCtx);
    if (oot < 0) return Ref();
    if (oot) break;
    Ref parsed_part = Borrow(PyList_GET_ITEM(list.get(), i));
    Ref part = Own(PySequence_GetItem(parsed_part.get(), 0));
    if (!part) return Ref();
    Ref popped = Own(gNf.PopLeadingPrefixes(part.get(), 0));
    if (!popped) return Ref();
    Ref prefixes, rest;
    if (!TakePair(popped.get(), prefixes, rest)) return Ref();
    Ref rloc = Borrow(loc), rscope = Borrow(scope_name);
    int hp = PyObject_IsTrue(prefixes.get());
    if (hp < 0) return Ref();
    if (hp) {
      int placed = ApplyPrefixes(self, prefixes.get(), &rloc, &rscope);
      if (placed < 0) return Ref();
      if (!placed) continue;
    }
    Ref single = SingleInfo(rest.get(), rloc.get(), rscope.get());
    if (!single) return Ref();
    int allowed = 1;
    if (prefix_filter != Py_None) {
      int kind = KindOf(single.get());
      if (kind < 0) return Ref();
      Ref k = Own(PyLong_FromLong(kind));
      if (!k) return Ref();
      Ref r = CallMethod(prefix_filter, "KindMatches", {k.get()});
      allowed = Truth(r);
      if (allowed < 0) return Ref();
    }
    if (!allowed) continue;
    int in = PySequence_Contains(singles.get(), single.get());
    if (in < 0) return Ref();
    if (!in && PyList_Append(singles.get(), single.get()) < 0) return Ref();
  }
  return singles;
}

// ---- items of tuples and lists ----------------------------------------------

// Whether an index text is a slice: a ':' outside brackets, braces and
// quotes. 1 / 0.
bool IsSliceText(PyObject *text) {
  Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  int depth = 0;
  Py_UCS4 quote = 0;
  for (Py_ssize_t i = 0; i < n; i++) {
    Py_UCS4 c = Ch(text, i);
    if (quote) {
      if (c == '\\') i++;
      else if (c == quote) quote = 0;
    } else if (IsQuote(c)) {
      quote = c;
    } else if (c == '(' || c == '[' || c == '{') {
      depth++;
    } else if (c == ')' || c == ']' || c == '}') {
      depth--;
    } else if (c == ':' && depth == 0) {
      return true;
    }
  }
  return false;
}

// Whether the index parameter of a __getitem__ definition is hinted as a
// slice (the overload taken only for a slice). 1 / 0, -1 with an exception.
int TakesSliceIndex(PyObject *def) {
  Ref ib = SINGLE_FIELD(def, ibytes);
  if (!ib) return -1;
  bool failed;
  Ref info = DefInfoOrNone(ib.get(), true, &failed);
  if (!info) return failed ? 0 : -1;
  Ref params0 = Attr(info.get(), "arg_info_list");
  if (!params0) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return -1;
    PyErr_Clear();
    return 0;
  }
  if (params0.get() == Py_None) return 0;
  Ref params = Own(PySequence_List(params0.get()));
  if (!params) return -1;
  // The parameter after self: the second one with a name and no '*'.
  int named = 0;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(params.get()); i++) {
    PyObject *p = PyList_GET_ITEM(params.get(), i);
    Ref name = Attr(p, "name");
    Ref pre = name ? Attr(p, "prefix") : Ref();
    if (!pre) return -1;
    if (name.get() == Py_None || pre.get() != Py_None) continue;
    Ref stripped = Strip(name.get());
    if (!stripped) return -1;
    if (PyUnicode_GET_LENGTH(stripped.get()) == 0 || Ch(stripped.get(), 0) == '/' || Ch(stripped.get(), 0) == '*')
      continue;
    if (++named < 2) continue;
    Ref hint = Attr(p, "type_hint");
    if (!hint) return -1;
    if (!PyUnicode_Check(hint.get())) return 0;
    Ref h = Strip(hint.get());
    if (!h) return -1;
    if (PyUnicode_CompareWithASCIIString(h.get(), "slice") == 0 ||
        PyUnicode_CompareWithASCIIString(h.get(), "builtins.slice") == 0)
      return 1;
    Py_ssize_t hn = PyUnicode_GET_LENGTH(h.get());
    int t = PyUnicode_Tailmatch(h.get(), S("slice["), 0, hn, -1);
    return t < 0 ? -1 : t;
  }
  return 0;
}

// How the type arguments of a generic container class give its items, by
// the class's plain scope name and its place (the builtins or the typing
// module): 'e' its one argument is the element, met by iterating and by an
// index; 'i' the element met only by iterating; 'm' a mapping, whose keys
// are met by iterating and whose values by an index; 0 none of these. A
// tuple's arguments are its items (a tuple[X, ...] takes 'e').
char ContainerTag(PyObject *engine, PyObject *cls_loc, PyObject *plain, Py_ssize_t nargs, bool *failed) {
  *failed = false;
  struct Kind {
    const char *name;
    char tag;
    Py_ssize_t nargs;
  };
  static const Kind kBuiltin[] = {{"list|0|", 'e', 1}, {"set|0|", 'i', 1}, {"frozenset|0|", 'i', 1},
                                  {"dict|0|", 'm', 2}};
  static const Kind kTyping[] = {
      {"Sequence|0|", 'e', 1},       {"MutableSequence|0|", 'e', 1}, {"Iterator|0|", 'i', 1},
      {"Iterable|0|", 'i', 1},       {"Generator|0|", 'i', 3},       {"Collection|0|", 'i', 1},
      {"Reversible|0|", 'i', 1},     {"AbstractSet|0|", 'i', 1},     {"MutableSet|0|", 'i', 1},
      {"KeysView|0|", 'i', 1},       {"ValuesView|0|", 'i', 1},      {"Mapping|0|", 'm', 2},
      {"MutableMapping|0|", 'm', 2},
  };
  if (!PyUnicode_Check(plain)) return 0;
  const Kind *table = nullptr;
  size_t size = 0;
  for (int where = 0; where < 2 && !table; where++) {
    const Kind *t = where ? kTyping : kBuiltin;
    size_t tn = where ? sizeof(kTyping) / sizeof(Kind) : sizeof(kBuiltin) / sizeof(Kind);
    for (size_t i = 0; i < tn; i++)
      if (PyUnicode_CompareWithASCIIString(plain, t[i].name) == 0) {
        table = t + i;
        size = where;
        break;
      }
  }
  if (!table || table->nargs != nargs) return 0;
  Ref place = size ? TypingLoc(engine) : BuiltinLoc(engine);
  if (!place) {
    *failed = true;
    return 0;
  }
  if (place.get() == Py_None) return 0;
  int same = PyObject_RichCompareBool(cls_loc, place.get(), Py_EQ);
  if (same < 0) {
    *failed = true;
    return 0;
  }
  return same ? table->tag : 0;
}

// A tuple hint that lists its items (tuple[A, B], Tuple[A, B]), read at
// (loc, scope_name), stands for an instance of the tuple class specialised
// with them ('tuple|0|[A, B]', each item read anywhere): every such hint has
// an instance of its own, whose items no other tuple met in the same
// resolution shares (the pairs of a list and the tuples enumerate gives of
// them). None for tuple[X, ...], tuple[()] and an empty subscript.
Ref ItemsTupleInstance(PyObject *instance, PyObject *loc, PyObject *scope_name, PyObject *subscripts) {
  if (!PyUnicode_Check(subscripts) || !StartsWith(subscripts, '[')) return Borrow(Py_None);
  Ref items = SplitItems(subscripts);
  if (!items) return Ref();
  Py_ssize_t n = PyList_GET_SIZE(items.get());
  if (n == 0) return Borrow(Py_None);
  Ref located = Own(PyList_New(n));
  if (!located) return Ref();
  for (Py_ssize_t i = 0; i < n; i++) {
    Ref item = Strip(PyList_GET_ITEM(items.get(), i));
    if (!item) return Ref();
    if (PyUnicode_GET_LENGTH(item.get()) == 0 || PyUnicode_CompareWithASCIIString(item.get(), "...") == 0 ||
        PyUnicode_CompareWithASCIIString(item.get(), "()") == 0 || StartsWith(item.get(), '['))
      return Borrow(Py_None);
    Ref text = CallEng("_Located", {item.get(), loc, scope_name});
    if (!text) return Ref();
    if (!PyUnicode_Check(text.get()) || PyUnicode_GET_LENGTH(text.get()) == 0) return Borrow(Py_None);
    PyList_SET_ITEM(located.get(), i, text.release());
  }
  Ref sep = Own(PyUnicode_FromString(", "));
  Ref joined = sep ? Own(PyUnicode_Join(sep.get(), located.get())) : Ref();
  Ref name = joined ? Own(PyUnicode_FromFormat("tuple|0|[%U]", joined.get())) : Ref();
  Ref vloc = name ? SINGLE_FIELD(instance, loc) : Ref();
  if (!vloc) return Ref();
  return Instance(vloc.get(), name.get());
}

// Keeps what the type arguments of a generic container hint give of its
// items ('list[int]', 'Dict[str, X]', 'Iterator[str]', 'tuple[X, ...]'): an
// entry of the single's items whose kind tells how they are met (see
// ContainerTag).
int NoteContainerHints(Resolver *self, PyObject *single, PyObject *loc, PyObject *scope_name,
                       PyObject *subscripts) {
  if (KindOf(single) != static_cast<unsigned char>(kInstance)) return PyErr_Occurred() ? -1 : 0;
  Ref items = SplitItems(subscripts);
  if (!items) return -1;
  Py_ssize_t n = PyList_GET_SIZE(items.get());
  if (n == 0) return 0;
  Ref cls = SingleScopeName(single, true);
  Ref cls_loc = cls ? SINGLE_FIELD(single, loc) : Ref();
  if (!cls_loc) return -1;
  if (!PyUnicode_Check(cls.get())) return 0;
  char tag = 0;
  if (PyUnicode_CompareWithASCIIString(cls.get(), "tuple|0|") == 0) {
    // tuple[X, ...]; tuple[A, B] keeps its items by position (NoteHintItems).
    if (n != 2) return 0;
    Ref second = Strip(PyList_GET_ITEM(items.get(), 1));
    if (!second) return -1;
    if (PyUnicode_CompareWithASCIIString(second.get(), "...") != 0) return 0;
    Ref bloc = BuiltinLoc(self->fEngine);
    if (!bloc) return -1;
    int same = PyObject_RichCompareBool(cls_loc.get(), bloc.get(), Py_EQ);
    if (same <= 0) return same;
    tag = 'e';
    if (PyList_SetSlice(items.get(), 1, 2, nullptr) < 0) return -1;
  } else {
    bool failed;
    tag = ContainerTag(self->fEngine, cls_loc.get(), cls.get(), n, &failed);
    if (failed) return -1;
    // Any other class keeps its type arguments ('g'), which give the type
    // variables of its methods, not its items.
    if (!tag) tag = 'g';
  }
  char t[2] = {tag, 0};
  Ref kind = Own(PyUnicode_FromString(t));
  Ref entry = kind ? Own(PyTuple_Pack(4, loc, scope_name, items.get(), kind.get())) : Ref();
  if (!entry) return -1;
  int rc;
  NoteItems(self, single, entry.get(), &rc);
  return rc;
}

// The values of a type hint text written at (loc, scope_name).
Ref HintValues(Resolver *self, PyObject *loc, PyObject *scope_name, PyObject *hint) {
  Ref term = FullyScoped(loc, scope_name, hint);
  if (!term) return Ref();
  return ResolveTypeHintTerm(self->fEngine, term.get(), self->fCtx, reinterpret_cast<PyObject *>(self));
}

// The items of an instance of a specialised container class
// ('list|0|[int|0|]'), met by iterating or by a plain index (not a slice):
// its element type argument, a mapping's keys or values. None when its class
// is no such container.
Ref SpecialisedItems(Resolver *self, PyObject *value, bool iterate, PyObject *index_text = nullptr) {
  Ref cls = SingleScopeName(value, true);
  if (!cls) return Ref();
  if (!PyUnicode_Check(cls.get()) || PyUnicode_FindChar(cls.get(), '[', 0, PyUnicode_GET_LENGTH(cls.get()), 1) < 0)
    return Borrow(Py_None);
  Ref split = Own(gNf.SplitScopeNameFromSuffixes(cls.get(), 0));
  if (!split) return Ref();
  if (!PyTuple_Check(split.get()) || PyTuple_GET_SIZE(split.get()) < 3) return Borrow(Py_None);
  PyObject *base = PyTuple_GET_ITEM(split.get(), 0);
  PyObject *subscripts = PyTuple_GET_ITEM(split.get(), 2);
  if (!PyUnicode_Check(base) || !PyUnicode_Check(subscripts) || PyUnicode_GET_LENGTH(subscripts) == 0)
    return Borrow(Py_None);
  Ref items = SplitItems(subscripts);
  if (!items) return Ref();
  Py_ssize_t n = PyList_GET_SIZE(items.get());
  Ref plain = Own(PyUnicode_FromFormat("%U|%S|", base, PyTuple_GET_ITEM(split.get(), 1)));
  Ref vloc = plain ? SINGLE_FIELD(value, loc) : Ref();
  if (!vloc) return Ref();
  char tag = 0;
  bool is_tuple = PyUnicode_CompareWithASCIIString(plain.get(), "tuple|0|") == 0;
  Ref second = is_tuple && n == 2 ? Strip(PyList_GET_ITEM(items.get(), 1)) : Ref();
  if (is_tuple && n == 2 && !second) return Ref();
  if (second && PyUnicode_CompareWithASCIIString(second.get(), "...") == 0) {
    tag = 'e';
  } else if (is_tuple) {
    // Its items by position: an index in range gives its item, iterating
    // (or an index not written as a number) any of them.
    Py_ssize_t from = 0, to = n;
    if (!iterate && index_text) {
      Ref index = Own(PyLong_FromUnicodeObject(index_text, 10));
      if (!index) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) return Ref();
        PyErr_Clear();
      } else {
        int overflow = 0;
        long long idx = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
        if (idx == -1 && PyErr_Occurred()) return Ref();
        if (overflow || idx < -static_cast<long long>(n) || idx >= static_cast<long long>(n)) return NewSet();
        from = static_cast<Py_ssize_t>(idx < 0 ? idx + n : idx);
        to = from + 1;
      }
    }
    Ref result = NewSet();
    if (!result) return Ref();
    for (Py_ssize_t j = from; j < to; j++)
      if (UnionInto(result, HintValues(self, vloc.get(), S(""), PyList_GET_ITEM(items.get(), j))) < 0) return Ref();
    return result;
  } else {
    bool failed;
    tag = ContainerTag(self->fEngine, vloc.get(), plain.get(), n, &failed);
    if (failed) return Ref();
  }
  if (!tag || (!iterate && tag == 'i')) return Borrow(Py_None);
  PyObject *item = PyList_GET_ITEM(items.get(), tag == 'm' && !iterate ? 1 : 0);
  return HintValues(self, vloc.get(), S(""), item);
}

Ref Item(Resolver *self, PyObject *value, PyObject *trailer);

// What iterating a generator gives: the values of the yields of its function
// (the compound `yields` of the function scope's record at loc, scope_name),
// each `yield from x` giving what iterating x gives. A generator met again
// while its own yields are read (yield from itself, or through another)
// adds nothing there.
Ref YieldedValues(Resolver *self, PyObject *loc, PyObject *scope_name, PyObject *yields) {
  if (!PyBytes_Check(yields)) return NewSet();
  Ref key = KeyOf(S("yield"), loc, scope_name, nullptr);
  if (!key) return Ref();
  Ref calls = Borrow(self->fActiveCalls);
  int c = Contains(calls.get(), key.get());
  if (c < 0) return Ref();
  if (c) {
    self->fCuts++;
    return NewSet();
  }
  Ref parts = ParsedParts(yields);
  if (!parts) return Ref();
  if (SetAdd(calls.get(), key.get()) < 0) return Ref();
  Ref values;
  bool ok = true;
  for (Py_ssize_t i = 0; ok && i < PySequence_Fast_GET_SIZE(parts.get()); i++) {
    PyObject *part = PySequence_Fast_GET_ITEM(parts.get(), i);
    if (!PyTuple_Check(part) || PyTuple_GET_SIZE(part) != 5 || !PyBytes_Check(PyTuple_GET_ITEM(part, 2))) {
      PyErr_SetString(PyExc_TypeError, "a parsed info must be a 5-tuple");
      ok = false;
      break;
    }
    int no_value = PyObject_IsTrue(PyTuple_GET_ITEM(part, 4));
    if (no_value) {
      ok = no_value > 0;
      continue;
    }
    PyObject *rest = PyTuple_GET_ITEM(part, 2);
    static const char kFrom[] = "from ";
    const Py_ssize_t nfrom = sizeof(kFrom) - 1;
    if (PyBytes_GET_SIZE(rest) < nfrom || memcmp(PyBytes_AS_STRING(rest), kFrom, nfrom) != 0) {
      ok = AddInfoValues(self, values, part, loc, scope_name) == 0;
      continue;
    }
    Ref ploc = Borrow(loc), pscope = Borrow(scope_name);
    int holds = PrefixesHold(self, PyTuple_GET_ITEM(part, 1), &ploc, &pscope);
    if (holds <= 0) {
      ok = holds == 0;
      continue;
    }
    Ref text = Decode(rest, nfrom);
    Ref stripped = text ? Strip(text.get()) : Ref();
    if (!stripped) {
      ok = false;
      break;
    }
    if (PyUnicode_GET_LENGTH(stripped.get()) == 0) continue;  // a yield from whose value is not known
    Ref sources = TextOf(self, ploc.get(), pscope.get(), stripped.get());
    Ref it = sources ? Own(PyObject_GetIter(sources.get())) : Ref();
    if (!it) {
      ok = false;
      break;
    }
    while (PyObject *v = PyIter_Next(it.get())) {
      Ref vv = Own(v);
      if (UnionFirst(values, Item(self, v, S("[]"))) < 0) {
        ok = false;
        break;
      }
    }
    if (PyErr_Occurred()) ok = false;
  }
  if (!ok) {
    Finally([&] { SetDiscard(calls.get(), key.get()); });
    return Ref();
  }
  if (SetDiscard(calls.get(), key.get()) < 0) return Ref();
  return Made(std::move(values));
}

// How many iterables' __iter__ are being followed within one another (an
// iterable whose iterator's class is iterable in turn), and the most
// followed.
int gIterNesting = 0;
const int kMaxIterNesting = 4;

// The values met by iterating an instance whose items are not kept: str
// gives str, bytes int; else what its class's __next__ is annotated to give
// (a file, an iterator), or else what iterating the iterator its __iter__
// returns gives.
Ref IteratedValues(Resolver *self, PyObject *value) {
  Ref cls = SingleScopeName(value, true);
  Ref vloc = cls ? SINGLE_FIELD(value, loc) : Ref();
  if (!vloc) return Ref();
  if (PyUnicode_Check(cls.get()) && (PyUnicode_CompareWithASCIIString(cls.get(), "str|0|") == 0 ||
                                     PyUnicode_CompareWithASCIIString(cls.get(), "bytes|0|") == 0)) {
    Ref bloc = BuiltinLoc(self->fEngine);
    if (!bloc) return Ref();
    int same = PyObject_RichCompareBool(vloc.get(), bloc.get(), Py_EQ);
    if (same < 0) return Ref();
    if (same)
      return BuiltinInstance(self, PyUnicode_CompareWithASCIIString(cls.get(), "str|0|") == 0 ? "str|0|" : "int|0|");
  }
  Ref result = NewSet();
  if (!result) return Ref();
  Ref nexts = Attribute(self, value, S("__next__"));
  if (!nexts) return Ref();
  if (UnionDefCalls(self, result, nexts.get(), false) < 0) return Ref();
  int found = PySet_GET_SIZE(result.get()) > 0;
  if (found || gIterNesting >= kMaxIterNesting) return result;
  // An iterable that is no iterator: what iterating the iterator its
  // class's __iter__ returns gives (an Iterator[str] hint's str, the
  // __next__ of the class it names).
  Ref iters = Attribute(self, value, S("__iter__"));
  if (!iters) return Ref();
  Ref it = Own(PyObject_GetIter(iters.get()));
  if (!it) return Ref();
  gIterNesting++;
  Ref iterated;
  while (PyObject *g = PyIter_Next(it.get())) {
    Ref gg = Own(g);
    int k = KindOf(g);
    if (k < 0) break;
    if (!namefacts::IsDefKind(static_cast<char>(k))) continue;
    Ref iterators = CallOf(self, g);
    if (!iterators) break;
    Ref iit = Own(PyObject_GetIter(iterators.get()));
    if (!iit) break;
    while (PyObject *i = PyIter_Next(iit.get())) {
      Ref ii = Own(i);
      int same = PyObject_RichCompareBool(i, value, Py_EQ);
      if (same < 0) break;
      if (same) continue;  // __iter__ returning the object itself: its __next__ is asked above
      if (UnionInto(result, Item(self, i, S("[]"))) < 0) break;
    }
    if (PyErr_Occurred()) break;
  }
  gIterNesting--;
  if (PyErr_Occurred()) return Ref();
  return result;
}

// The values of value[index]: the matching item of a tuple or list written or
// hinted with its items, the element of a container hinted with its type
// arguments, else what the class's __getitem__ is annotated to return (its
// overloads for a slice left out when the index is none). An iteration
// ('[]') gives the items written or hinted, else what iterating the class
// gives.
// The key a subscript text names when it is a plain string literal of a
// name ('k', "k"), else None.
Ref LiteralKeyName(PyObject *text) {
  Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  if (n < 3) return Borrow(Py_None);
  Py_UCS4 q = Ch(text, 0);
  if ((q != '\'' && q != '"') || Ch(text, n - 1) != q) return Borrow(Py_None);
  Ref key = Own(PyUnicode_Substring(text, 1, n - 1));
  if (!key) return Ref();
  if (!PyUnicode_IsIdentifier(key.get())) return Borrow(Py_None);
  return key;
}

// Whether the builtins' dict class is among the (record, instance) pairs
// of a class order: 1 / 0, or -1.
int HasBuiltinDict(PyObject *scopes, PyObject *bloc) {
  Ref it = Own(PyObject_GetIter(scopes));
  if (!it) return -1;
  while (PyObject *pair = PyIter_Next(it.get())) {
    Ref p = Own(pair);
    Ref rec, inst;
    if (!TakePair(pair, rec, inst)) return -1;
    Ref rloc = REC_FIELD(rec.get(), loc);
    Ref rscope = rloc ? REC_FIELD(rec.get(), for_scope) : Ref();
    if (!rscope) return -1;
    int builtin = PyObject_RichCompareBool(rloc.get(), bloc, Py_EQ);
    if (builtin < 0) return -1;
    if (!builtin || !PyUnicode_Check(rscope.get())) continue;
    if (PyUnicode_CompareWithASCIIString(rscope.get(), "dict|0|") == 0) return 1;
  }
  return PyErr_Occurred() ? -1 : 0;
}

// An item of a TypedDict's instance under a key its classes declare
// (movie['title'] of `title: str`): what the key's hint gives. None for
// any other value or index, a key no class of it declares among them.
Ref TypedDictKeyValues(Resolver *self, PyObject *value, PyObject *index_text) {
  Ref key = LiteralKeyName(index_text);
  if (!key || key.get() == Py_None) return key;
  Ref vloc = SINGLE_FIELD(value, loc);
  if (!vloc) return Ref();
  if (vloc.get() == Py_None) return Borrow(Py_None);
  Ref cls = SingleScopeName(value, true);
  if (!cls) return Ref();
  if (!PyUnicode_Check(cls.get()) || PyUnicode_GET_LENGTH(cls.get()) == 0) return Borrow(Py_None);
  Ref bloc = BuiltinLoc(self->fEngine);
  if (!bloc) return Ref();
  int in_builtins = PyObject_RichCompareBool(vloc.get(), bloc.get(), Py_EQ);
  if (in_builtins) return in_builtins < 0 ? Ref() : Borrow(Py_None);
  // The classes of the dict up to the builtins' dict, whose own attributes
  // are no keys. A TypedDict class has the builtins' dict among them: a
  // class without it (most of those indexed by a string) is not asked
  // whether it is one, a walk up its bases that every resolution repeats,
  // where its order of classes is kept between resolutions.
  Ref scopes = Own(lookup::ClassScopes(self->fEngine, vloc.get(), cls.get(), self->fCtx, Py_False,
                                       reinterpret_cast<PyObject *>(self)));
  if (!scopes) return Ref();
  int has_dict = HasBuiltinDict(scopes.get(), bloc.get());
  if (has_dict <= 0) return has_dict < 0 ? Ref() : Borrow(Py_None);
  int td = lookup::TypedDictClass(self->fEngine, vloc.get(), cls.get(), self->fCtx,
                                  reinterpret_cast<PyObject *>(self));
  if (td <= 0) return td < 0 ? Ref() : Borrow(Py_None);
  Ref it = Own(PyObject_GetIter(scopes.get()));
  if (!it) return Ref();
  while (PyObject *pair = PyIter_Next(it.get())) {
    Ref p = Own(pair);
    Ref rec, inst;
    if (!TakePair(pair, rec, inst)) return Ref();
    Ref rloc = REC_FIELD(rec.get(), loc);
    Ref rscope = rloc ? REC_FIELD(rec.get(), for_scope) : Ref();
    if (!rscope) return Ref();
    int builtin = PyObject_RichCompareBool(rloc.get(), bloc.get(), Py_EQ);
    if (builtin < 0) return Ref();
    if (builtin) continue;
    Ref ibytes = InfoBytes(rec.get(), key.get(), inst.get());
    if (!ibytes) return Ref();
    if (ibytes.get() == Py_None) continue;
    int hint = HasHintPart(ibytes.get());
    if (hint < 0) return Ref();
    if (!hint) continue;
    return Infos(self, ibytes.get(), rloc.get(), rscope.get());
  }
  if (PyErr_Occurred()) return Ref();
  return Borrow(Py_None);
}

Ref Item(Resolver *self, PyObject *value, PyObject *trailer) {
  Ref inner = Slice(trailer, 1, -1);
  Ref index_text = inner ? Strip(inner.get()) : Ref();
  if (!index_text) return Ref();
  bool iterate = PyUnicode_GET_LENGTH(index_text.get()) == 0;
  int kind = KindOf(value);
  if (kind < 0) return Ref();
  if (kind != static_cast<unsigned char>(kInstance) && kind != static_cast<unsigned char>(kTypedLiteral))
    return NewSet();
  bool slice = !iterate && IsSliceText(index_text.get());
  if (!iterate && !slice && kind == static_cast<unsigned char>(kInstance)) {
    Ref got = TypedDictKeyValues(self, value, index_text.get());
    if (!got) return Ref();
    if (got.get() != Py_None) return got;
  }
  Ref written = DictGet(self->fItems, value);
  if (!written) return Ref();
  int w = PyObject_IsTrue(written.get());
  if (w < 0) return Ref();
  if (w) {
    Ref index;
    if (!iterate && !slice) {
      index = Own(PyLong_FromUnicodeObject(index_text.get(), 10));
      if (!index) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) return Ref();
        PyErr_Clear();
      }
    }
    long long idx = 0;
    int overflow = 0;
    if (index) {
      idx = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
      if (idx == -1 && PyErr_Occurred()) return Ref();
    }
    Ref result = NewSet();
    if (!result) return Ref();
    bool answered = false;
    for (Py_ssize_t i = 0;; i++) {
      Py_ssize_t nw = PyObject_Size(written.get());
      if (nw < 0) return Ref();
      if (i >= nw) break;
      Ref entry = Own(PySequence_GetItem(written.get(), i));
      if (!entry) return Ref();
      if (!PyTuple_Check(entry.get()) || PyTuple_GET_SIZE(entry.get()) != 4) {
        PyErr_SetString(PyExc_TypeError, "written items must be 4-tuples");
        return Ref();
      }
      PyObject *iloc = PyTuple_GET_ITEM(entry.get(), 0);
      PyObject *iscope = PyTuple_GET_ITEM(entry.get(), 1);
      PyObject *items = PyTuple_GET_ITEM(entry.get(), 2);
      PyObject *how = PyTuple_GET_ITEM(entry.get(), 3);
      Py_ssize_t n = PyObject_Size(items);
      if (n < 0) return Ref();
      // Which items the access meets, and whether they are hints.
      Py_ssize_t from = 0, to = 0;
      bool as_hints;
      if (PyUnicode_Check(how) && PyUnicode_GET_LENGTH(how) == 1) {
        Py_UCS4 tag = Ch(how, 0);
        if (tag == 'g' || tag == 'C') continue;  // type arguments, no items
        if (tag == 'y') {
          // A generator's yields, met by iterating it (it has no index).
          if (!iterate || n < 1) continue;
          answered = true;
          Ref yields = Own(PySequence_GetItem(items, 0));
          if (!yields || UnionInto(result, YieldedValues(self, iloc, iscope, yields.get())) < 0) return Ref();
          continue;
        }
        as_hints = tag != 's';
        if (iterate) {
          if (tag == 's') to = n;
          else to = n > 0 ? 1 : 0;
        } else if (!slice && (tag == 'e' || tag == 'm') && n > (tag == 'm' ? 1 : 0)) {
          from = tag == 'm' ? 1 : 0;
          to = from + 1;
        } else {
          continue;
        }
      } else {
        int h = PyObject_IsTrue(how);
        if (h < 0) return Ref();
        as_hints = h;
        if (iterate) {
          to = n;
        } else if (index) {
          answered = true;
          if (overflow || idx < -static_cast<long long>(n) || idx >= static_cast<long long>(n)) continue;
          from = static_cast<Py_ssize_t>(idx < 0 ? idx + n : idx);
          to = from + 1;
        } else {
          continue;
        }
      }
      answered = true;
      for (Py_ssize_t j = from; j < to; j++) {
        Ref item = Own(PySequence_GetItem(items, j));
        if (!item) return Ref();
        Ref got;
        if (as_hints) {
          got = HintValues(self, iloc, iscope, item.get());
        } else {
          // A written item is a term of the scope it was written in: one
          // that reads the value it belongs to (`res = (f(res[:-1]), res[-1])`
          // indexed with -1) is cut as a recursion, where it was resolved
          // again inside itself until the time ran out (without an end time
          // until the stack overflowed).
          Ref term = FullyScoped(iloc, iscope, item.get());
          if (term) got = Term(self, term.get(), true);
        }
        if (UnionInto(result, std::move(got)) < 0) return Ref();
      }
    }
    if (answered) return result;
  }
  if (!slice) {
    Ref spec = SpecialisedItems(self, value, iterate, index_text.get());
    if (!spec) return Ref();
    if (spec.get() != Py_None) return spec;
  }
  if (iterate) return IteratedValues(self, value);
  Ref result = NewSet();
  if (!result) return Ref();
  Ref getters = Attribute(self, value, S("__getitem__"));
  if (!getters) return Ref();
  // A slice takes the overloads for a slice when there are such (an element
  // type argument is what the others give).
  bool slice_overloads = false;
  if (slice) {
    Ref it = Own(PyObject_GetIter(getters.get()));
    if (!it) return Ref();
    while (PyObject *g = PyIter_Next(it.get())) {
      Ref gg = Own(g);
      int k = KindOf(g);
      if (k < 0) return Ref();
      if (!namefacts::IsDefKind(static_cast<char>(k))) continue;
      int s = TakesSliceIndex(g);
      if (s < 0) return Ref();
      if (s) {
        slice_overloads = true;
        break;
      }
    }
    if (PyErr_Occurred()) return Ref();
  }
  Ref it = Own(PyObject_GetIter(getters.get()));
  if (!it) return Ref();
  while (PyObject *g = PyIter_Next(it.get())) {
    Ref gg = Own(g);
    int k = KindOf(g);
    if (k < 0) return Ref();
    if (!namefacts::IsDefKind(static_cast<char>(k))) continue;
    if (!slice || slice_overloads) {
      int s = TakesSliceIndex(g);
      if (s < 0) return Ref();
      if (s != static_cast<int>(slice)) continue;
    }
    if (UnionInto(result, CallOf(self, g)) < 0) return Ref();
  }
  if (PyErr_Occurred()) return Ref();
  return result;
}

// ---- trailers -----------------------------------------------------------------

// The name of a '.name' trailer, stripped. A new reference, or null.
Ref MakeAttributeName(PyObject *trailer) {
  Ref n0 = Slice(trailer, 1, PyUnicode_GET_LENGTH(trailer));
  return n0 ? Strip(n0.get()) : Ref();
}

// The name taken last from the same trailer object is given again (the
// trailers are the parts Trailers keeps), so that the name an attribute is
// looked up by is made, and its hash taken, once.
Ref AttributeName(PyObject *trailer) { return KeptFor<MakeAttributeName>(trailer); }

bool IsOneOf(PyObject *text, std::initializer_list<const char *> names);

// Whether a single is an instance (or with of_class, the class) of the
// builtins module's class `cls`: 1 / 0 / -1.
int IsBuiltinInstance(Resolver *self, PyObject *single, const char *cls, bool of_class = false) {
  int kind = KindOf(single);
  if (kind < 0) return -1;
  if (kind != static_cast<unsigned char>(of_class ? kClass : kInstance)) return 0;
  Ref name = SingleScopeName(single, !of_class);
  if (!name) return -1;
  if (!PyUnicode_Check(name.get()) || PyUnicode_CompareWithASCIIString(name.get(), cls) != 0) return 0;
  Ref sloc = SINGLE_FIELD(single, loc);
  Ref bloc = sloc ? BuiltinLoc(self->fEngine) : Ref();
  if (!bloc) return -1;
  return PyObject_RichCompareBool(sloc.get(), bloc.get(), Py_EQ);
}

// The getter a call of property() is given ('(getter)', '(fget=getter)'):
// its text, or None.
Ref PropertyGetterText(PyObject *call) {
  Py_ssize_t n = PyUnicode_GET_LENGTH(call);
  if (n < 2 || Ch(call, n - 1) != ')') return Borrow(Py_None);
  Ref args = SplitItems(call);
  if (!args) return Ref();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(args.get()); i++) {
    Ref arg = Strip(PyList_GET_ITEM(args.get(), i));
    if (!arg) return Ref();
    Py_ssize_t an = PyUnicode_GET_LENGTH(arg.get()), k = 0;
    while (k < an && (Py_UNICODE_ISALNUM(Ch(arg.get(), k)) || Ch(arg.get(), k) == '_')) k++;
    Py_ssize_t e = k;
    while (e < an && Ch(arg.get(), e) == ' ') e++;
    bool keyword = k > 0 && e < an && Ch(arg.get(), e) == '=' && !(e + 1 < an && Ch(arg.get(), e + 1) == '=');
    if (!keyword) {
      if (i == 0 && an > 0 && Ch(arg.get(), 0) != '*') return arg;
      continue;
    }
    Ref kw = Slice(arg.get(), 0, k);
    if (!kw) return Ref();
    if (PyUnicode_CompareWithASCIIString(kw.get(), "fget") == 0) {
      Ref value = Slice(arg.get(), e + 1, an);
      return value ? Strip(value.get()) : Ref();
    }
  }
  return Borrow(Py_None);
}

// What a property made in a class body by calling property()
// ('px = property(getter)', 'property(fget=getter)') gives through an
// instance: what its getter returns (nothing known of a lambda's). None
// when the attribute's infos hold no such call.
Ref PropertyCallValues(Resolver *self, PyObject *ibytes, PyObject *loc_in, PyObject *scope_in) {
  Ref parsed = ParsedInfo(ibytes);
  if (!parsed) return Ref();
  Ref parts = Own(PySequence_GetItem(parsed.get(), 0));
  Ref it = parts ? Own(PyObject_GetIter(parts.get())) : Ref();
  if (!it) return Ref();
  Ref result;
  while (PyObject *p = PyIter_Next(it.get())) {
    Ref part = Own(p);
    if (!PyTuple_Check(p) || PyTuple_GET_SIZE(p) != 5) continue;
    int nv = PyObject_IsTrue(PyTuple_GET_ITEM(p, 4));
    if (nv < 0) return Ref();
    long kl = PyLong_AsLong(PyTuple_GET_ITEM(p, 3));
    if (kl == -1 && PyErr_Occurred()) return Ref();
    char kind = static_cast<char>(kl);
    PyObject *rest = PyTuple_GET_ITEM(p, 2);
    if (nv || (kind != kExprEquiv && kind != kPlainEquiv) || !PyBytes_Check(rest)) continue;
    Py_ssize_t rn = PyBytes_GET_SIZE(rest), from = rn < 2 ? rn : 2;
    if (kind == kPlainEquiv) {
      PyObject *spec = *gNf.kPlainEquivSpec;
      if (!(PyBytes_Check(spec) && rn >= PyBytes_GET_SIZE(spec) &&
            memcmp(PyBytes_AS_STRING(rest), PyBytes_AS_STRING(spec), PyBytes_GET_SIZE(spec)) == 0))
        from = 0;
    }
    Ref text = Decode(rest, from);
    Ref tparts = text ? Trailers(text.get()) : Ref();
    if (!tparts) return Ref();
    Py_ssize_t np = PyObject_Size(tparts.get());
    if (np < 0) return Ref();
    if (np != 2) continue;
    Ref head0 = Own(PySequence_GetItem(tparts.get(), 0));
    Ref head = head0 ? Strip(head0.get()) : Ref();
    Ref call = head ? Own(PySequence_GetItem(tparts.get(), 1)) : Ref();
    if (!call) return Ref();
    if (!PyUnicode_Check(call.get()) || !StartsWith(call.get(), '(') ||
        !IsOneOf(head.get(), {"property", "builtins.property"}))
      continue;
    Ref loc = Borrow(loc_in), scope_name = Borrow(scope_in);
    int placed = ApplyPrefixes(self, PyTuple_GET_ITEM(p, 1), &loc, &scope_name);
    if (placed < 0) return Ref();
    if (!placed) continue;
    // The builtins' property, not a name of the module's own.
    Ref classes = TextOf(self, loc.get(), scope_name.get(), head.get());
    Ref cit = classes ? Own(PyObject_GetIter(classes.get())) : Ref();
    if (!cit) return Ref();
    bool builtin = false;
    while (PyObject *c = PyIter_Next(cit.get())) {
      Ref cc = Own(c);
      int is = IsBuiltinInstance(self, c, "property|0|", true);
      if (is < 0) return Ref();
      if (is) builtin = true;
    }
    if (PyErr_Occurred()) return Ref();
    if (!builtin) continue;
    if (!result && !(result = NewSet())) return Ref();
    Ref getter = PropertyGetterText(call.get());
    if (!getter) return Ref();
    if (getter.get() == Py_None) continue;
    Ref getters = TextOf(self, loc.get(), scope_name.get(), getter.get());
    if (!getters || UnionDefCalls(self, result, getters.get(), false) < 0) return Ref();
  }
  if (PyErr_Occurred()) return Ref();
  return result ? std::move(result) : Borrow(Py_None);
}

deducequirks::Imports gDq;
int gDqMissing = 0;  // tervan.deducequirks is not installed

// The engine's special cases asked first for an item access, an attribute
// access or a call on `*values`: their answer (a new set), or None when none
// answers; `*values` then holds the members none of them answered for.
Ref SpecialCases(Resolver *self, Ref *values, PyObject *trailer, PyObject *loc = nullptr,
                 PyObject *scope_name = nullptr) {
  if (gDqMissing || !PyUnicode_CheckExact(trailer)) return Borrow(Py_None);
  PyObject *field = Py_TYPE(self->fEngine) == gCoreType
                        ? reinterpret_cast<CDeduceCore *>(self->fEngine)->_fSpecialCasedTypesSupport
                        : nullptr;
  Ref support = Py_TYPE(self->fEngine) == gCoreType ? Borrow(field ? field : Py_None)
                                                     : AttrOrNone(self->fEngine, "_fSpecialCasedTypesSupport");
  if (!support) return Ref();
  if (support.get() == Py_None) return Borrow(Py_None);
  if (deducequirks::Bind(&gDq) < 0) {
    if (!tvb::MissingModule(deducequirks::kModuleName)) return Ref();
    PyErr_Clear();
    gDqMissing = 1;
    return Borrow(Py_None);
  }
  if (!PyObject_TypeCheck(support.get(), gDq.supportType)) return Borrow(Py_None);
  // The special cases read the place of the context's whole expression: none
  // is asked without one.
  if (!PyObject_TypeCheck(self->fCtx, gDf.CInferContext)) return Borrow(Py_None);
  PyObject *ctx = self->fCtx;
  PyObject *whole = reinterpret_cast<deduceframe::CInferContextObject *>(ctx)->fWholeExpr;
  Ref asked;  // a child of ctx that carries the whole expression, when ctx has none
  if (!whole || whole == Py_None) {
    // A sub-context of a computation shared within the resolution (what a
    // function returns, ...) infers no expression of its own: the special
    // cases are asked in a child of it whose expression is the trailer where
    // it is written (its arguments are read there), else the expression
    // inferred above.
    Ref keep_above;
    if (loc && scope_name && IsStr(scope_name)) {
      keep_above = FullyScoped(loc, scope_name, trailer);
      if (!keep_above) return Ref();
    } else {
      for (PyObject *o = reinterpret_cast<deduceframe::CInferContextObject *>(ctx)->fParentCtx;
           o && PyObject_TypeCheck(o, gDf.CInferContext);
           o = reinterpret_cast<deduceframe::CInferContextObject *>(o)->fParentCtx) {
        PyObject *w = reinterpret_cast<deduceframe::CInferContextObject *>(o)->fWholeExpr;
        if (w && w != Py_None) {
          keep_above = Borrow(w);
          break;
        }
      }
    }
    if (!keep_above) return Borrow(Py_None);
    PyObject *above = keep_above.get();
    asked = Own(reinterpret_cast<PyObject *>(
        gDf.CInferContext_vtab->SubContext(reinterpret_cast<deduceframe::CInferContextObject *>(ctx), 0, nullptr)));
    if (!asked) return Ref();
    Ref set = Own(gDf.CInferContext_vtab->SetWholeExpr(
        reinterpret_cast<deduceframe::CInferContextObject *>(asked.get()), above, 0, 0));
    if (!set) {
      PyObject *type, *value, *tb;
      PyErr_Fetch(&type, &value, &tb);
      Ref done = Own(gDf.CInferContext_vtab->Done(
          reinterpret_cast<deduceframe::CInferContextObject *>(asked.get()), 0));
      PyErr_Restore(type, value, tb);
      return Ref();
    }
  }
  Ref left = Own(PySet_New(values->get()));
  if (!left) return Ref();
  auto *sup = reinterpret_cast<deducequirks::CSpecialCasedTypesSupport *>(support.get());
  Py_UCS4 first = Ch(trailer, 0);
  auto op = first == '.' ? gDq.supportVtab->ResolveGetAttr
                         : first == '(' ? gDq.supportVtab->ResolveCall : gDq.supportVtab->ResolveGetItem;
  Ref answer = Own(op(sup, left.get(), trailer, asked ? asked.get() : ctx, 0));
  if (asked) {
    // What the child found incomplete or to scan has reached ctx and those
    // above it; the child is released.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    Ref done = Own(gDf.CInferContext_vtab->Done(reinterpret_cast<deduceframe::CInferContextObject *>(asked.get()), 0));
    if (!done) {
      if (type) PyErr_Clear();
      else return Ref();
    }
    PyErr_Restore(type, value, tb);
  }
  if (!answer) return Ref();
  if (answer.get() != Py_None) *values = std::move(left);
  return answer;
}

// Whether a call may bind type variables of the def it calls: it passes
// arguments, and the def has a return hint that is no builtin class or None
// alone. 1 / 0 / -1.
int CallBindsTypeVars(PyObject *def, PyObject *trailer) {
  Ref inner0 = Slice(trailer, 1, -1);
  Ref inner = inner0 ? Strip(inner0.get()) : Ref();
  if (!inner) return -1;
  if (PyUnicode_GET_LENGTH(inner.get()) == 0) return 0;
  Ref ib = SINGLE_FIELD(def, ibytes);
  if (!ib) return -1;
  bool failed;
  Ref info = DefInfoOrNone(ib.get(), true, &failed);
  if (!info) return failed ? 0 : -1;
  Ref hint = Attr(info.get(), "return_hint");
  if (!hint) return -1;
  int t = Truth(hint);
  if (t <= 0 || !PyUnicode_Check(hint.get())) return t < 0 ? -1 : 0;
  Ref bare = Strip(hint.get());
  if (!bare) return -1;
  static const char *const kPlain[] = {"None", "str", "int", "bool", "bytes", "float", "object", "Any", "Self"};
  for (const char *p : kPlain)
    if (PyUnicode_CompareWithASCIIString(bare.get(), p) == 0) return 0;
  return 1;
}

// The special cases' answer with each type hint it holds (a field of a
// named tuple, an element of a specialised tuple) resolved to what the hint
// names, as a hint of a record is, so that what a container hint's arguments
// give of its items is kept with this resolution.
Ref HintsResolved(Resolver *self, Ref answer) {
  if (Py_TYPE(self->fEngine) != gCoreType || !PyAnySet_Check(answer.get())) return answer;
  Ref hints;
  {
    Ref it = Own(PyObject_GetIter(answer.get()));
    if (!it) return Ref();
    while (PyObject *v = PyIter_Next(it.get())) {
      Ref vv = Own(v);
      int kind = KindOf(v);
      if (kind < 0) return Ref();
      if (kind != kTypeHint && kind != kInferredHint) continue;
      if (!hints && !(hints = Own(PyList_New(0)))) return Ref();
      if (PyList_Append(hints.get(), v) < 0) return Ref();
    }
    if (PyErr_Occurred()) return Ref();
  }
  if (!hints) return answer;
  Ref result = Own(PySet_New(answer.get()));
  if (!result) return Ref();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(hints.get()); i++) {
    PyObject *v = PyList_GET_ITEM(hints.get(), i);
    Ref ib = SINGLE_FIELD(v, ibytes);
    Ref vloc = ib ? SINGLE_FIELD(v, loc) : Ref();
    Ref vscope = vloc ? SINGLE_FIELD(v, scope_name) : Ref();
    if (!vscope) return Ref();
    if (!PyBytes_Check(ib.get()) || PyBytes_GET_SIZE(ib.get()) < 2) continue;
    Ref text = Decode(ib.get(), 2);
    Ref term = text ? FullyScoped(vloc.get(), vscope.get(), text.get()) : Ref();
    if (!term) return Ref();
    Ref got = ResolveTypeHintTerm(self->fEngine, term.get(), self->fCtx, reinterpret_cast<PyObject *>(self));
    if (!got) return Ref();
    if (PySet_Discard(result.get(), v) < 0 || UnionInto(result, std::move(got)) < 0) return Ref();
  }
  return result;
}

Ref Trailer(Resolver *self, PyObject *values_in, PyObject *trailer, PyObject *loc, PyObject *scope_name) {
  if (!IsStr(trailer)) {
    PyErr_Format(PyExc_TypeError, "a trailer must be str, not %.200s", Py_TYPE(trailer)->tp_name);
    return Ref();
  }
  Ref result;  // made when the first value comes, or at the end
  Ref rest = Borrow(values_in);
  if (PyUnicode_GET_LENGTH(trailer) > 0) {
    int any = PyObject_IsTrue(values_in);
    if (any < 0) return Ref();
    if (any) {
      Ref special = SpecialCases(self, &rest, trailer, loc, scope_name);
      if (!special) return Ref();
      if (special.get() != Py_None && StartsWith(trailer, '.') && PyAnySet_Check(special.get()) &&
          PySet_GET_SIZE(special.get()) > 0) {
        // An enum class's name kept out of its members (enum.nonmember)
        // is the value it wraps, no member.
        special = CallEng("_WithoutEnumNonmembers", {reinterpret_cast<PyObject *>(self), special.get(), trailer});
        if (!special) return Ref();
      }
      if (special.get() != Py_None) {
        result = HintsResolved(self, std::move(special));
        if (!result) return Ref();
      }
    }
  }
  PyObject *values = rest.get();
  if (StartsWith(trailer, '.')) {
    Ref name = AttributeName(trailer);
    if (!name) return Ref();
    Ref it = Own(PyObject_GetIter(values));
    if (!it) return Ref();
    while (PyObject *v = PyIter_Next(it.get())) {
      Ref vv = Own(v);
      if (UnionFirst(result, Attribute(self, v, name.get())) < 0) return Ref();
    }
    if (PyErr_Occurred()) return Ref();
  } else if (StartsWith(trailer, '(')) {
    Ref implementations;
    Ref chosen = ChooseOverloads(values, trailer, &implementations);
    if (!chosen) return Ref();
    // The scope names of the classes a call made specialised instances of,
    // and (scope name, plain instances made) of the others.
    Ref specialised, plain_made;
    // The overloads first; the defs implementing them only when what the
    // overloads give is nothing known (a hint of Any).
    for (int pass = 0; pass < 2; pass++) {
    if (pass == 1) {
      if (!implementations || (result && PySet_GET_SIZE(result.get()) > 0)) break;
      chosen = std::move(implementations);
    }
    Ref it = Own(PyObject_GetIter(chosen.get()));
    if (!it) return Ref();
    while (PyObject *v = PyIter_Next(it.get())) {
      Ref vv = Own(v);
      int kind = KindOf(v);
      if (kind < 0) return Ref();
      if (kind == static_cast<unsigned char>(kInstance)) {
        // A call of an instance: what its class's __call__ returns.
        Ref calls = Attribute(self, v, S("__call__"));
        Ref chosen_calls = calls ? ChooseOverloads(calls.get(), trailer) : Ref();
        if (!chosen_calls || UnionDefCalls(self, result, chosen_calls.get(), true) < 0) return Ref();
        continue;
      }
      if (kind == static_cast<unsigned char>(kClass)) {
        // super(): the class's bases as its instances, not a super object.
        int sup = IsBuiltinInstance(self, v, "super|0|", true);
        if (sup < 0) return Ref();
        if (sup) {
          Ref bases = CallEng("_SuperValues", {reinterpret_cast<PyObject *>(self), loc, scope_name, trailer});
          if (!bases) return Ref();
          if (bases.get() != Py_None) {
            if (UnionFirst(result, std::move(bases)) < 0) return Ref();
            continue;
          }
        }
      }
      if (kind == static_cast<unsigned char>(kClass)) {
        // A call of a generic class with its type arguments (Box[int]()): an
        // instance with those arguments.
        Ref made = CallOf(self, v);
        if (!made) return Ref();
        Ref written = DictGet(self->fItems, v);
        if (!written) return Ref();
        if (written.get() == Py_None) {
          // Without them, those its arguments bind (enumerate(xs), zip(a, b)).
          Ref bound = CallEng("_ClassCallValues", {reinterpret_cast<PyObject *>(self), v, trailer, loc, scope_name});
          if (!bound) return Ref();
          if (bound.get() != Py_None) {
            Ref cls_name = SingleScopeName(v, false);
            if (!cls_name) return Ref();
            if (!specialised && !(specialised = NewSet())) return Ref();
            if (PySet_Add(specialised.get(), cls_name.get()) < 0) return Ref();
            if (UnionFirst(result, Own(PySet_New(bound.get()))) < 0) return Ref();
            continue;
          }
          // The plain instances of a class whose stub's class of the same
          // name the call specialises are left for that one (below).
          Ref cls_name = SingleScopeName(v, false);
          if (!cls_name) return Ref();
          if (!plain_made && !(plain_made = Own(PyList_New(0)))) return Ref();
          Ref entry = Own(PyTuple_Pack(2, cls_name.get(), made.get()));
          if (!entry || PyList_Append(plain_made.get(), entry.get()) < 0) return Ref();
        }
        if (written.get() != Py_None) {
          Ref wit = Own(PyObject_GetIter(written.get()));
          if (!wit) return Ref();
          while (PyObject *w = PyIter_Next(wit.get())) {
            Ref ww = Own(w);
            if (!PyTuple_Check(w) || PyTuple_GET_SIZE(w) != 4) continue;
            PyObject *how = PyTuple_GET_ITEM(w, 3);
            if (!PyUnicode_Check(how) || PyUnicode_CompareWithASCIIString(how, "C") != 0) continue;
            Ref mit = Own(PyObject_GetIter(made.get()));
            if (!mit) return Ref();
            while (PyObject *m = PyIter_Next(mit.get())) {
              Ref mm = Own(m);
              if (NoteContainerHints(self, m, PyTuple_GET_ITEM(w, 0), PyTuple_GET_ITEM(w, 1), PyTuple_GET_ITEM(w, 2)) < 0)
                return Ref();
            }
            if (PyErr_Occurred()) return Ref();
          }
          if (PyErr_Occurred()) return Ref();
        }
        if (UnionFirst(result, std::move(made)) < 0) return Ref();
        continue;
      }
      if (namefacts::IsDefKind(static_cast<char>(kind))) {
        // Type variables of the def its arguments bind (sorted(xs), max(xs),
        // next(it)): asked when the call passes arguments and the def has a
        // return hint.
        int bind = CallBindsTypeVars(v, trailer);
        if (bind < 0) return Ref();
        if (bind) {
          Ref bound = CallEng("_CallWithTypeVars", {reinterpret_cast<PyObject *>(self), v, trailer, loc, scope_name});
          if (!bound) return Ref();
          if (bound.get() != Py_None) {
            if (UnionFirst(result, Own(PySet_New(bound.get()))) < 0) return Ref();
            continue;
          }
        }
      }
      if (UnionFirst(result, CallOf(self, v)) < 0) return Ref();
    }
    if (PyErr_Occurred()) return Ref();
    }
    // A class both a stub and its module define (contextlib.nullcontext,
    // tempfile.TemporaryDirectory): the stub's class with the arguments the
    // call gives it stands for both; the module's plain instance knows none
    // of them (its attributes give any of what its type variables may be).
    if (specialised && plain_made && result) {
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(plain_made.get()); i++) {
        PyObject *entry = PyList_GET_ITEM(plain_made.get(), i);
        int same = PySet_Contains(specialised.get(), PyTuple_GET_ITEM(entry, 0));
        if (same < 0) return Ref();
        if (!same) continue;
        Ref mit = Own(PyObject_GetIter(PyTuple_GET_ITEM(entry, 1)));
        if (!mit) return Ref();
        while (PyObject *m = PyIter_Next(mit.get())) {
          Ref mm = Own(m);
          if (PySet_Discard(result.get(), m) < 0) return Ref();
        }
        if (PyErr_Occurred()) return Ref();
      }
    }
  } else if (StartsWith(trailer, '[')) {
    if (!result) result = NewSet();
    if (!result) return Ref();
    Ref typing = Attr(self->fEngine, "_fTypingGenericSupport");
    if (!typing) return Ref();
    Ref it = Own(PyObject_GetIter(values));
    if (!it) return Ref();
    while (PyObject *v = PyIter_Next(it.get())) {
      Ref vv = Own(v);
      int kind = KindOf(v);
      if (kind < 0) return Ref();
      if (kind == static_cast<unsigned char>(kClass)) {
        int special = 0;
        if (typing.get() != Py_None) {
          Ref r = CallEng("_IsSpecialFormClass", {typing.get(), v});
          special = Truth(r);
          if (special < 0) return Ref();
        }
        if (special) {
          Ref scope = SingleScopeName(v, false);
          if (!scope) return Ref();
          Ref got = CallMethod(typing.get(), "_ResolveGetItemForSpecialForm",
                               {scope.get(), trailer, loc, scope_name, self->fCtx});
          if (!got) return Ref();
          int t = PyObject_IsTrue(got.get());
          if (t < 0) return Ref();
          Ref as_set = t ? Own(PySet_New(got.get())) : NewSet();
          if (UnionInto(result, std::move(as_set)) < 0) return Ref();
          continue;
        }
        // An enum class takes no type arguments: an item of it (Color['RED'],
        // an iteration of the class) is one of its members.
        Ref members = CallEng("_EnumClassItems", {reinterpret_cast<PyObject *>(self), v});
        if (!members) return Ref();
        if (members.get() != Py_None) {
          if (UnionInto(result, Own(PySet_New(members.get()))) < 0) return Ref();
        } else {
          // A generic class with its type arguments: the class, which keeps
          // them ('C') for the instances a call of it makes.
          if (PySet_Add(result.get(), v) < 0) return Ref();
          Ref inner = Slice(trailer, 1, -1);
          Ref bare = inner ? Strip(inner.get()) : Ref();
          if (!bare) return Ref();
          if (PyUnicode_GET_LENGTH(bare.get()) > 0) {
            // Kept as written, in its brackets.
            Ref entry = Own(Py_BuildValue("(OOOs)", loc, scope_name, trailer, "C"));
            if (!entry) return Ref();
            int rc;
            NoteItems(self, v, entry.get(), &rc);
            if (rc < 0) return Ref();
          }
        }
      } else {
        if (UnionInto(result, Item(self, v, trailer)) < 0) return Ref();
      }
    }
    if (PyErr_Occurred()) return Ref();
  }
  return Made(std::move(result));
}

// The values of an attribute of a class or an instance's class (`inst` false; those of
// the instance itself are as they are), their functions' return hints with
// the type variables of their class replaced by the instance's type
// arguments (the engine module's _SpecializeMembers), asked only when a
// function with a return hint is among them.
// Whether a method without a return hint, written in another class than
// the one (`receiver`, a class when `through_class`) it is read through, may
// return the object it is called through, as _ReceiverReturnMembers tells
// it: bound to the receiver (no static method; through a class only a class
// method), its first parameter plain, and the record of its scope that the
// info cache holds (read as the engine reads it, asked for no scan) returns
// only None and texts headed by that parameter (or by type). 1 when it may
// (or when telling failed: the engine then meets the same failure), 0 when
// it cannot.
// Whether the head and trailers of a return statement's text (`parts`)
// give the object a method is called through, its first parameter `param`,
// or its class, as _ReceiverReturnForm reads them: self, cls(...),
// self.__class__(...), type(self)(...), cls, self.__class__, type(self).
// 1 / 0 / -1.
int ReceiverForm(PyObject *parts, PyObject *param, bool classmethod) {
  Ref list = Own(PySequence_List(parts));
  if (!list) return -1;
  Py_ssize_t n = PyList_GET_SIZE(list.get());
  for (Py_ssize_t i = 0; i < n; i++)
    if (!PyUnicode_Check(PyList_GET_ITEM(list.get(), i))) return 1;  // left to the engine
  if (n == 0) return 0;
  auto call = [&](Py_ssize_t i) { return StartsWith(PyList_GET_ITEM(list.get(), i), '('); };
  int head = PyUnicode_Compare(PyList_GET_ITEM(list.get(), 0), param) == 0;
  if (PyErr_Occurred()) return -1;
  if (classmethod) return head && (n == 1 || (n == 2 && call(1)));
  if (head && n == 1) return 1;
  bool cls = false;
  if (head && n >= 2) cls = PyUnicode_CompareWithASCIIString(PyList_GET_ITEM(list.get(), 1), "__class__") == 0 ||
                             PyUnicode_CompareWithASCIIString(PyList_GET_ITEM(list.get(), 1), ".__class__") == 0;
  if (!cls && n >= 2 && PyUnicode_CompareWithASCIIString(PyList_GET_ITEM(list.get(), 0), "type") == 0) {
    Ref bare = Own(PyUnicode_Replace(PyList_GET_ITEM(list.get(), 1), S(" "), S(""), -1));
    Ref want = bare ? Own(PyUnicode_FromFormat("(%U)", param)) : Ref();
    if (!want) return -1;
    cls = PyUnicode_Compare(bare.get(), want.get()) == 0;
    if (PyErr_Occurred()) return -1;
  }
  if (!cls) return 0;
  return n == 2 || (n == 3 && call(2));
}

int MayReturnReceiver(Resolver *self, PyObject *info, PyObject *mloc, PyObject *scope, bool through_class) {
  auto look = [&](int r) {
    if (r < 0) {
      PyErr_Clear();
      return 1;
    }
    return r;
  };
  if (mloc == Py_None) return 0;
  bool classmethod = false;
  {
    Ref decorators = Attr(info, "decorators");
    if (!decorators) return look(-1);
    if (decorators.get() != Py_None) {
      Ref it = Own(PyObject_GetIter(decorators.get()));
      if (!it) return look(-1);
      while (PyObject *d = PyIter_Next(it.get())) {
        Ref dd = Own(d);
        Ref name = Strip(d);
        if (!name) return look(-1);
        if (!PyUnicode_Check(name.get())) continue;
        if (PyUnicode_CompareWithASCIIString(name.get(), "staticmethod") == 0) return 0;
        if (PyUnicode_CompareWithASCIIString(name.get(), "classmethod") == 0) classmethod = true;
      }
      if (PyErr_Occurred()) return look(-1);
    }
  }
  if (through_class && !classmethod) return 0;
  Ref param;
  {
    Ref args = Attr(info, "arg_info_list");
    if (!args) return look(-1);
    if (args.get() == Py_None) return 0;
    Ref first = PySequence_Check(args.get()) && PySequence_Size(args.get()) > 0
                    ? Own(PySequence_GetItem(args.get(), 0))
                    : Ref();
    if (!first) return PyErr_Occurred() ? look(-1) : 0;
    Ref prefix = Attr(first.get(), "prefix");
    int t = Truth(prefix);
    if (t) return t < 0 ? look(-1) : 0;
    Ref name = Attr(first.get(), "name");
    t = Truth(name);
    if (t <= 0) return t < 0 ? look(-1) : 0;
    param = Strip(name.get());
    if (!param) return look(-1);
  }
  // The record the engine reads (_HeldRecord).
  Ref rec;
  {
    Ref mgr = Own(PyObject_GetAttr(self->fEngine, S("fAnalysisMgr")));
    if (!mgr) return look(-1);
    Ref cache = mgr.get() == Py_None ? Borrow(Py_None) : Own(PyObject_GetAttr(mgr.get(), S("fInfoCache")));
    if (!cache) return look(-1);
    if (cache.get() == Py_None) return 0;
    Ref seen = NewSet();
    if (!seen) return look(-1);
    rec = CallMethod(cache.get(), "GetBlockFact", {mloc, scope, Py_True, seen.get()});
    if (!rec) return look(-1);
    if (rec.get() == Py_None) return 0;
    int gone = Truth(Attr(rec.get(), "does_not_exist"));
    if (gone) return gone < 0 ? look(-1) : 0;
  }
  Ref returned = InfoBytes(rec.get(), S("return"));
  int t = Truth(returned);
  if (t <= 0) return t < 0 ? look(-1) : 0;
  if (!PyBytes_Check(returned.get())) return 1;
  Ref parsed = ParsedInfo(returned.get());
  if (!parsed) return look(-1);
  PyObject *parts = PyTuple_GET_ITEM(parsed.get(), 0);
  static const char kNone[] = ":tNone|0|:";
  bool text = false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(parts); i++) {
    PyObject *part = PyTuple_GET_ITEM(PyTuple_GET_ITEM(parts, i), 0);
    if (!PyBytes_Check(part)) return 1;
    const char *b = PyBytes_AS_STRING(part);
    Py_ssize_t n = PyBytes_GET_SIZE(part);
    if (n >= static_cast<Py_ssize_t>(sizeof(kNone) - 1) && memcmp(b, kNone, sizeof(kNone) - 1) == 0) continue;
    if (n > 0 && b[0] == ':') return 0;
    if (n == 0) return 0;  // an empty text is no receiver
    Ref decoded = Own(PyUnicode_DecodeUTF8(b, n, "surrogateescape"));
    Ref stripped = decoded ? Strip(decoded.get()) : Ref();
    Ref split = stripped ? Trailers(stripped.get()) : Ref();
    if (!split) return look(-1);
    if (split.get() == Py_None) return 0;
    int form = ReceiverForm(split.get(), param.get(), classmethod);
    if (form <= 0) return form < 0 ? look(-1) : 0;
    text = true;
  }
  return text;
}

// Whether a return hint may name a type variable of the method's class: a
// name that _HintNames finds in it (one not after a dot, not followed by a
// dot or an index |n|) that is not among the engine's _kNoTypeVarNames, or
// is typing's Self (Optional[Self] names the receiver's type). A hint with
// other than ASCII characters is left to the engine. 1 / 0 / -1.
int HintMayNameTypeVar(PyObject *hint) {
  if (!PyUnicode_Check(hint)) return 1;
  if (!PyUnicode_IS_ASCII(hint)) return 1;
  PyObject *plain = PyDict_GetItemWithError(gEngineDict, S("_kNoTypeVarNames"));
  if (!plain) return PyErr_Occurred() ? -1 : 1;
  const char *t = reinterpret_cast<const char *>(PyUnicode_1BYTE_DATA(hint));
  Py_ssize_t n = PyUnicode_GET_LENGTH(hint);
  auto word = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  for (Py_ssize_t i = 0; i < n;) {
    char c = t[i];
    if (!word(c)) {
      i++;
      continue;
    }
    Py_ssize_t j = i;
    while (j < n && word(t[j])) j++;
    // A name starts with a letter or '_', not after a word character or a dot.
    bool name = !digit(c) && (i == 0 || t[i - 1] != '.');
    if (name && j < n && t[j] == '.') name = false;
    if (name && j < n && t[j] == '|') {
      Py_ssize_t k = j + 1;
      while (k < n && digit(t[k])) k++;
      if (k > j + 1 && k < n && t[k] == '|') name = false;
    }
    if (name && j - i == 4 && memcmp(t + i, "Self", 4) == 0) return 1;
    if (name) {
      Ref text = Own(PyUnicode_FromStringAndSize(t + i, j - i));
      if (!text) return -1;
      int in = PySet_Contains(plain, text.get());
      if (in <= 0) return in < 0 ? -1 : 1;
    }
    i = j;
  }
  return 0;
}

// Whether a method with a return hint may be one that _TypeArgMembers or
// _ReceiverTypedMembers specialise: its hint names something else than the
// plain names, or is typing's Self, or its first parameter has a hint.
// 1 / 0 / -1.
int MayTakeTypeArgs(PyObject *info, PyObject *hint) {
  int named = HintMayNameTypeVar(hint);
  if (named) return named;
  Ref bare = Strip(hint);
  if (!bare) return -1;
  if (PyUnicode_GET_LENGTH(bare.get()) > 1) {
    Py_UCS4 q = Ch(bare.get(), 0);
    if ((q == '\'' || q == '"') && Ch(bare.get(), PyUnicode_GET_LENGTH(bare.get()) - 1) == q) return 1;
  }
  if (IsOneOf(bare.get(), {"Self", "typing.Self", "typing_extensions.Self"})) return 1;
  Ref args = Attr(info, "arg_info_list");
  if (!args) return -1;
  if (args.get() == Py_None) return 0;
  Py_ssize_t n = PySequence_Size(args.get());
  if (n < 0) return -1;
  if (n == 0) return 0;
  Ref first = Own(PySequence_GetItem(args.get(), 0));
  if (!first) return -1;
  Ref prefix = Attr(first.get(), "prefix");
  int t = Truth(prefix);
  if (t) return t < 0 ? -1 : 0;
  return Truth(Attr(first.get(), "type_hint"));
}

Ref SpecializedMembers(Resolver *self, PyObject *value, PyObject *inst, Ref members) {
  int own = PyObject_IsTrue(inst);
  if (own < 0) return Ref();
  if (own) return members;  // an attribute of the instance itself
  // Which of the engine's steps may change a member: those of methods with
  // a return hint (type arguments, a typed receiver), and that of methods
  // without one written in another class (a base), which may return the
  // object they are called through. Each method without a hint is looked at
  // (its record read as the engine reads it) whatever the others give.
  bool hinted = false, returns = false;
  Ref receiver, receiver_loc;
  {
    Ref it = Own(PyObject_GetIter(members.get()));
    if (!it) return Ref();
    while (PyObject *m = PyIter_Next(it.get())) {
      Ref mm = Own(m);
      int k = KindOf(m);
      if (k < 0) return Ref();
      if (!namefacts::IsDefKind(static_cast<char>(k))) continue;
      Ref ib = SINGLE_FIELD(m, ibytes);
      if (!ib) return Ref();
      bool failed;
      Ref info = DefInfoOrNone(ib.get(), true, &failed);
      if (!info) {
        if (failed) continue;
        return Ref();
      }
      Ref hint = Attr(info.get(), "return_hint");
      int t = Truth(hint);
      if (t < 0) return Ref();
      if (!t) {
        if (returns) continue;
        if (!receiver) {
          int k = KindOf(value);
          if (k < 0) return Ref();
          receiver = SingleScopeName(value, k != static_cast<unsigned char>(kClass));
          receiver_loc = receiver ? SINGLE_FIELD(value, loc) : Ref();
          if (!receiver_loc) return Ref();
        }
        Ref scope = Attr(info.get(), "scope_name");
        if (!scope) return Ref();
        Ref owner = PyUnicode_Check(scope.get()) ? Own(gNf.ParentScopeName(scope.get(), 0)) : Borrow(Py_None);
        if (!owner) return Ref();
        Ref mloc = SINGLE_FIELD(m, loc);
        if (!mloc) return Ref();
        int same = PyObject_RichCompareBool(owner.get(), receiver.get(), Py_EQ);
        if (same == 1) same = PyObject_RichCompareBool(mloc.get(), receiver_loc.get(), Py_EQ);
        if (same < 0) return Ref();
        if (!same && owner.get() != Py_None && receiver.get() != Py_None && receiver_loc.get() != Py_None) {
          int k = KindOf(value);
          if (k < 0) return Ref();
          if (MayReturnReceiver(self, info.get(), mloc.get(), scope.get(), k == static_cast<unsigned char>(kClass)))
            returns = true;
        }
        continue;
      }
      if (hinted) continue;
      if (PyUnicode_Check(hint.get())) {
        // A hint that is one builtin class or None names no type variable.
        Ref bare = Strip(hint.get());
        if (!bare) return Ref();
        static const char *const kPlain[] = {"None", "str", "int", "bool", "bytes", "float", "object", "Any"};
        for (const char *p : kPlain)
          if (PyUnicode_CompareWithASCIIString(bare.get(), p) == 0) t = 0;
        if (t) t = MayTakeTypeArgs(info.get(), hint.get());
        if (t < 0) return Ref();
      }
      if (t) hinted = true;
    }
    if (PyErr_Occurred()) return Ref();
  }
  if (!hinted && !returns) return members;
  Ref got = CallEng("_SpecializeMembers", {reinterpret_cast<PyObject *>(self), value, members.get(),
                                           hinted ? Py_True : Py_False, returns ? Py_True : Py_False});
  if (!got) return Ref();
  if (got.get() == Py_None) return members;
  return got;
}

// Whether one of a def's decorators (names without arguments) names a class
// of properties under another name, as _IsPropertyDecorator tells it, each
// name's answer kept in the resolution's shared values under the engine's
// key: the names among the engine's _kNoPropertyDecorators and a property's
// accessors are none. 1 / 0 / -1.
int IsPropertyDecorator(Resolver *self, PyObject *single, PyObject *decorators) {
  PyObject *known = PyDict_GetItemWithError(gEngineDict, S("_kNoPropertyDecorators"));
  if (!known) {
    if (PyErr_Occurred()) return -1;
    Ref is = CallEng("_IsPropertyDecorator", {reinterpret_cast<PyObject *>(self), single, decorators});
    return is ? PyObject_IsTrue(is.get()) : -1;
  }
  Ref loc = SINGLE_FIELD(single, loc);
  Ref scope = loc ? SINGLE_FIELD(single, scope_name) : Ref();
  if (!scope) return -1;
  int named = PyObject_IsTrue(scope.get());
  if (named < 0) return -1;
  if (!named) scope = Borrow(S(""));
  Ref it = Own(PyObject_GetIter(decorators));
  if (!it) return -1;
  while (PyObject *d = PyIter_Next(it.get())) {
    Ref dd = Own(d);
    if (!PyUnicode_Check(d)) continue;
    int in = PySet_Contains(known, d);
    if (in < 0) return -1;
    if (in) continue;
    Py_ssize_t dn = PyUnicode_GET_LENGTH(d);
    bool accessor = false;
    for (const char *tail : {".setter", ".deleter", ".getter"}) {
      int t = PyUnicode_Tailmatch(d, S(tail), 0, dn, 1);
      if (t < 0) return -1;
      if (t) accessor = true;
    }
    if (accessor) continue;
    Ref key = Own(PyTuple_Pack(4, S("property-decorator"), loc.get(), scope.get(), d));
    if (!key) return -1;
    Ref is = Shared(self, key.get(), [&]() {
      return CallEng("_PropertyDecoratorClass", {reinterpret_cast<PyObject *>(self), single, d});
    });
    int t = is ? PyObject_IsTrue(is.get()) : -1;
    if (t) return t;
  }
  return PyErr_Occurred() ? -1 : 0;
}

// The values of a class attribute as the class or its instance gives them: a
// function through the class is an unbound method, through an instance a
// bound method; a static method stays a function, a class method is bound
// (to the class); a property read through an instance gives its value.
Ref ClassAttributeValues(Resolver *self, PyObject *values, bool through_instance) {
  Ref result = NewSet();
  if (!result) return Ref();
  Ref it = Own(PyObject_GetIter(values));
  if (!it) return Ref();
  while (PyObject *v = PyIter_Next(it.get())) {
    Ref value = Own(v);
    int vk = KindOf(v);
    if (vk < 0) return Ref();
    if (!namefacts::IsDefKind(static_cast<char>(vk))) {
      if (PySet_Add(result.get(), v) < 0) return Ref();
      continue;
    }
    Ref ib = SINGLE_FIELD(v, ibytes);
    Ref decorators = ib ? DecoratorNames(ib.get()) : Ref();
    if (!decorators) return Ref();
    // A property's setter or deleter ('@name.setter def name'), or a getter
    // given anew ('@name.getter'): the property is one attribute, whose value
    // its getters give.
    int accessor = 0;  // 1 a getter, 2 a setter or deleter
    {
      Ref dit = Own(PyObject_GetIter(decorators.get()));
      if (!dit) return Ref();
      while (PyObject *d = PyIter_Next(dit.get())) {
        Ref dd = Own(d);
        if (!PyUnicode_Check(d)) continue;
        Py_ssize_t dn = PyUnicode_GET_LENGTH(d);
        for (const char *tail : {".setter", ".deleter", ".getter"}) {
          int t = PyUnicode_Tailmatch(d, S(tail), 1, dn, 1);
          if (t < 0) return Ref();
          if (t) accessor = std::max(accessor, tail[1] == 'g' ? 1 : 2);
        }
      }
      if (PyErr_Occurred()) return Ref();
    }
    if (accessor == 2) continue;
    if (accessor == 1) {
      // Through the class, the property object itself.
      if (UnionInto(result, through_instance ? CallOf(self, v) : BuiltinInstance(self, "property|0|")) < 0)
        return Ref();
      continue;
    }
    int st = PySequence_Contains(decorators.get(), S("staticmethod"));
    if (st < 0) return Ref();
    char kind;
    if (st) {
      kind = kFunction;
    } else {
      int cm = PySequence_Contains(decorators.get(), S("classmethod"));
      if (cm < 0) return Ref();
      if (cm) {
        kind = kMethod;
      } else if (through_instance) {
        int prop = 0;
        static const char *const kProps[] = {"property", "functools.cached_property", "cached_property"};
        for (const char *p : kProps) {
          int c = PySequence_Contains(decorators.get(), S(p));
          if (c < 0) return Ref();
          if (c) prop = 1;
        }
        if (!prop && PyObject_Size(decorators.get()) > 0) {
          // A property class under another name.
          prop = IsPropertyDecorator(self, v, decorators.get());
          if (prop < 0) return Ref();
        }
        if (prop) {
          if (UnionInto(result, CallOf(self, v)) < 0) return Ref();
          continue;
        }
        kind = kMethod;
      } else {
        int prop = PySequence_Contains(decorators.get(), S("property"));
        if (prop < 0) return Ref();
        if (!prop && PyObject_Size(decorators.get()) > 0) {
          // A property class under another name (functools' cached_property
          // is none: through the class it is its own object, no property).
          prop = IsPropertyDecorator(self, v, decorators.get());
          if (prop < 0) return Ref();
        }
        if (prop) {
          // A property read through its class is the property object (an
          // instance of the decorator's class: functools.cached_property,
          // a subclass of property).
          Ref objects = CallEng("_PropertyObjects", {reinterpret_cast<PyObject *>(self), v});
          if (!objects || UnionInto(result, Own(PySet_New(objects.get()))) < 0) return Ref();
          continue;
        }
        kind = kUnbound;
      }
    }
    if (vk != static_cast<unsigned char>(kind)) {
      if (!ib || !PyBytes_Check(ib.get())) {
        PyErr_SetString(PyExc_TypeError, "info bytes must be bytes");
        return Ref();
      }
      Py_ssize_t n = PyBytes_GET_SIZE(ib.get());
      Py_ssize_t from = n < 2 ? n : 2;
      Ref nb = Own(PyBytes_FromStringAndSize(nullptr, 2 + n - from));
      if (!nb) return Ref();
      char *d = PyBytes_AS_STRING(nb.get());
      d[0] = ':';
      d[1] = kind;
      memcpy(d + 2, PyBytes_AS_STRING(ib.get()) + from, n - from);
      Ref vloc = SINGLE_FIELD(v, loc);
      Ref vscope = vloc ? SINGLE_FIELD(v, scope_name) : Ref();
      if (!vscope) return Ref();
      value = SingleInfo(nb.get(), vloc.get(), vscope.get());
      if (!value) return Ref();
    }
    if (PySet_Add(result.get(), value.get()) < 0) return Ref();
  }
  if (PyErr_Occurred()) return Ref();
  return result;
}

// Whether values are defs that all only set or delete a property
// ('@name.setter', '@name.deleter'), and there is one: 1 / 0 / -1.
int OnlyAccessors(PyObject *values) {
  Ref it = Own(PyObject_GetIter(values));
  if (!it) return -1;
  bool any = false;
  while (PyObject *v = PyIter_Next(it.get())) {
    Ref vv = Own(v);
    int vk = KindOf(v);
    if (vk < 0) return -1;
    if (!namefacts::IsDefKind(static_cast<char>(vk))) return 0;
    Ref ib = SINGLE_FIELD(v, ibytes);
    Ref decorators = ib ? DecoratorNames(ib.get()) : Ref();
    if (!decorators) return -1;
    bool accessor = false;
    Ref dit = Own(PyObject_GetIter(decorators.get()));
    if (!dit) return -1;
    while (PyObject *d = PyIter_Next(dit.get())) {
      Ref dd = Own(d);
      if (!PyUnicode_Check(d)) continue;
      Py_ssize_t dn = PyUnicode_GET_LENGTH(d);
      for (const char *tail : {".setter", ".deleter"}) {
        int t = PyUnicode_Tailmatch(d, S(tail), 1, dn, 1);
        if (t < 0) return -1;
        if (t) accessor = true;
      }
    }
    if (PyErr_Occurred()) return -1;
    if (!accessor) return 0;
    any = true;
  }
  if (PyErr_Occurred()) return -1;
  return any;
}

// Whether info bytes hold a type hint (written or inferred): 1 / 0 / -1.
int HasHintPart(PyObject *ibytes) {
  Ref parts = ParsedParts(ibytes);
  if (!parts) return -1;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(parts.get()); i++) {
    int k = PartKind(PySequence_Fast_GET_ITEM(parts.get(), i));
    if (k < 0) return -1;
    if (k == static_cast<unsigned char>(kTypeHint) || k == static_cast<unsigned char>(kInferredHint)) return 1;
  }
  return 0;
}

// The values of an attribute written in a class body with a hint, less the
// dataclasses module's markers: a Field (items: list = field(...)), which
// the dataclass decorator replaces by its default (or removes), and an
// InitVar (x: InitVar[int]), which only passes an argument to __init__ and
// __post_init__. The hint and the default then tell what the attribute is.
// The values themselves when they hold no such marker.
Ref WithoutDataclassMarkers(Resolver *self, Ref values, PyObject *ibytes) {
  Ref it = Own(PyObject_GetIter(values.get()));
  if (!it) return Ref();
  Ref markers;
  while (PyObject *v = PyIter_Next(it.get())) {
    Ref vv = Own(v);
    int vk = KindOf(v);
    if (vk < 0) return Ref();
    if (vk != static_cast<unsigned char>(kInstance)) continue;
    Ref cls = SingleScopeName(v, true);
    if (!cls) return Ref();
    if (!PyUnicode_Check(cls.get()) || (PyUnicode_CompareWithASCIIString(cls.get(), "Field|0|") != 0 &&
                                        PyUnicode_CompareWithASCIIString(cls.get(), "InitVar|0|") != 0))
      continue;
    Ref vloc = SINGLE_FIELD(v, loc);
    if (!vloc) return Ref();
    if (vloc.get() == Py_None) continue;
    Ref modname = CallEng("_ImportNameForLoc", {self->fEngine, vloc.get()});
    if (!modname) return Ref();
    if (!PyUnicode_Check(modname.get()) || PyUnicode_CompareWithASCIIString(modname.get(), "dataclasses") != 0)
      continue;
    if (!markers && !(markers = NewSet())) return Ref();
    if (PySet_Add(markers.get(), v) < 0) return Ref();
  }
  if (PyErr_Occurred()) return Ref();
  if (!markers) return values;
  int hint = HasHintPart(ibytes);
  if (hint < 0) return Ref();
  if (!hint) return values;
  return Own(PyNumber_Subtract(values.get(), markers.get()));
}

// Whether the values of a class attribute hold a data descriptor: a def
// made a property (not functools' cached_property, which the instance's own
// attribute hides), one of its accessors, or a property object: 1 / 0, or -1.
int HoldsDataDescriptor(Resolver *self, PyObject *values) {
  Ref it = Own(PyObject_GetIter(values));
  if (!it) return -1;
  while (PyObject *v = PyIter_Next(it.get())) {
    Ref vv = Own(v);
    int vk = KindOf(v);
    if (vk < 0) return -1;
    if (!namefacts::IsDefKind(static_cast<char>(vk))) {
      int is = IsBuiltinInstance(self, v, "property|0|");
      if (is) return is;
      continue;
    }
    Ref ib = SINGLE_FIELD(v, ibytes);
    Ref decorators = ib ? DecoratorNames(ib.get()) : Ref();
    if (!decorators) return -1;
    bool cached = false, any = false;
    Ref dit = Own(PyObject_GetIter(decorators.get()));
    if (!dit) return -1;
    while (PyObject *d = PyIter_Next(dit.get())) {
      Ref dd = Own(d);
      if (!PyUnicode_Check(d)) continue;
      any = true;
      if (IsOneOf(d, {"property"})) return 1;
      if (IsOneOf(d, {"functools.cached_property", "cached_property"})) cached = true;
      Py_ssize_t dn = PyUnicode_GET_LENGTH(d);
      for (const char *tail : {".setter", ".deleter", ".getter"}) {
        int t = PyUnicode_Tailmatch(d, S(tail), 1, dn, 1);
        if (t) return t;
      }
    }
    if (PyErr_Occurred()) return -1;
    if (any && !cached) {
      int prop = IsPropertyDecorator(self, v, decorators.get());
      if (prop) return prop;
    }
  }
  return PyErr_Occurred() ? -1 : 0;
}

// An attribute of the instance itself that a record later in an instance's
// attribute order (`order`, from `start`) defines, where an earlier class
// gives `name` the class attribute `values`: 1 with `*rec`, `*inst` and
// `*ibytes` set to it when that one is what the interpreter reads, 0, or -1.
int LaterInstanceAttribute(Resolver *self, PyObject *order, Py_ssize_t start, PyObject *name, PyObject *values,
                           Ref *rec, Ref *inst, Ref *ibytes) {
  for (Py_ssize_t at = start; at < PyList_GET_SIZE(order); at++) {
    PyObject *pair = PyList_GET_ITEM(order, at);
    Ref r, in;
    if (!TakePair(pair, r, in)) return -1;
    int own = PyObject_IsTrue(in.get());
    if (own < 0) return -1;
    if (!own) continue;
    Ref ib = InfoBytes(r.get(), name, in.get());
    if (!ib) return -1;
    if (ib.get() == Py_None) continue;
    int d = InfoDefines(ib.get());
    if (d > 0) d = BindsHere(self, r.get(), ib.get());
    if (d < 0) return -1;
    if (!d) continue;
    int data = HoldsDataDescriptor(self, values);
    if (data) return data < 0 ? -1 : 0;
    *rec = std::move(r);
    *inst = std::move(in);
    *ibytes = std::move(ib);
    return 1;
  }
  return 0;
}

// What a stub's class record (at `rloc`) gives an attribute, as the stub
// declares it. The records of the module beside a stub are merged into the
// stub's: where both define the attribute, the stub's defs are what it is
// and the module's defs (at another location) are left out; where only the
// module defines it, by defs without a return hint, the stub leaves it to
// a base that declares it, whose declaration says what the method gives (a
// module's __enter__ returning next(self.gen) tells nothing): *defer is
// then set. `*values` is replaced when defs are left out. 0, or -1 with an
// exception.
int StubDeclaredValues(Ref *values, PyObject *rloc, bool *defer) {
  *defer = false;
  if (rloc == Py_None) return 0;
  Ref url = AttrOrNone(rloc, "fUrl");
  if (!url) return -1;
  if (!IsStr(url.get()) || PyUnicode_Tailmatch(url.get(), S(".pyi"), 0, PY_SSIZE_T_MAX, 1) != 1) return 0;
  Ref module_defs = Own(PyList_New(0));
  if (!module_defs) return -1;
  bool stub_defs = false, others = false, hinted = false;
  Ref it = Own(PyObject_GetIter(values->get()));
  if (!it) return -1;
  while (PyObject *v = PyIter_Next(it.get())) {
    Ref vv = Own(v);
    int kind = KindOf(v);
    if (kind < 0) return -1;
    if (!namefacts::IsDefKind(static_cast<char>(kind))) {
      others = true;
      continue;
    }
    Ref vloc = SINGLE_FIELD(v, loc);
    if (!vloc) return -1;
    int same = PyObject_RichCompareBool(vloc.get(), rloc, Py_EQ);
    if (same < 0) return -1;
    if (same) {
      stub_defs = true;
      continue;
    }
    if (PyList_Append(module_defs.get(), v) < 0) return -1;
    Ref ib = SINGLE_FIELD(v, ibytes);
    if (!ib) return -1;
    bool failed;
    Ref info = DefInfoOrNone(ib.get(), true, &failed);
    if (!info) {
      if (!failed) return -1;
      hinted = true;  // not read: taken as it is
      continue;
    }
    Ref hint = Attr(info.get(), "return_hint");
    int t = Truth(hint);
    if (t < 0) return -1;
    if (t) hinted = true;
  }
  if (PyErr_Occurred()) return -1;
  Py_ssize_t n = PyList_GET_SIZE(module_defs.get());
  if (n == 0) return 0;
  if (stub_defs) {
    Ref kept = Own(PySet_New(values->get()));
    if (!kept) return -1;
    for (Py_ssize_t i = 0; i < n; i++)
      if (PySet_Discard(kept.get(), PyList_GET_ITEM(module_defs.get(), i)) < 0) return -1;
    *values = std::move(kept);
    return 0;
  }
  *defer = !others && !hinted;
  return 0;
}

// Whether a class record later in an attribute order (`order`, from
// `start`) defines `name`: 1 / 0, or -1.
int LaterDefinition(PyObject *order, Py_ssize_t start, PyObject *name) {
  for (Py_ssize_t at = start; at < PyList_GET_SIZE(order); at++) {
    Ref r, in;
    if (!TakePair(PyList_GET_ITEM(order, at), r, in)) return -1;
    int own = PyObject_IsTrue(in.get());
    if (own < 0) return -1;
    if (own) continue;  // the instance's own attributes hold no methods
    Ref ib = InfoBytes(r.get(), name, in.get());
    if (!ib) return -1;
    if (ib.get() == Py_None) continue;
    int d = InfoDefines(ib.get());
    if (d) return d;
  }
  return 0;
}

Ref AttributeOwn(Resolver *self, PyObject *value, PyObject *name);

// 2.x's iterators are advanced by their `next` method, which the stubs
// (written for 3.x) name `__next__`: there `next` of a value without one is
// its `__next__`.
Ref Attribute(Resolver *self, PyObject *value, PyObject *name) {
  Ref found = AttributeOwn(self, value, name);
  if (!found || !PyUnicode_Check(name) || PyUnicode_CompareWithASCIIString(name, "next") != 0) return found;
  int any = PyObject_IsTrue(found.get());
  if (any < 0) return Ref();
  if (any) return found;
  int py2 = lookup::AnalysesPython2x(self->fEngine);
  if (py2 < 0) return Ref();
  if (!py2) return found;
  int is_module = SingleFlag(value, "IsModule");
  if (is_module < 0) return Ref();
  if (is_module) return found;
  return AttributeOwn(self, value, S("__next__"));
}

Ref AttributeOwn(Resolver *self, PyObject *value, PyObject *name) {
  Ref hold = Borrow(value);
  Ref ctx = Borrow(self->fCtx);
  int is_module = SingleFlag(value, "IsModule");
  if (is_module < 0) return Ref();
  Ref vloc = SINGLE_FIELD(value, loc);
  if (!vloc) return Ref();
  if (is_module) {
    Ref found = ModuleAttr(self, vloc.get(), name);
    if (!found) return Ref();
    int t = PyObject_IsTrue(found.get());
    if (t < 0) return Ref();
    if (!t) {
      Ref modname = CallEng("_ImportNameForLoc", {self->fEngine, vloc.get()});
      if (!modname) return Ref();
      Ref subloc = Borrow(Py_None);
      int mt = PyObject_IsTrue(modname.get());
      if (mt < 0) return Ref();
      if (mt) {
        Ref full = Own(PyNumber_Add(modname.get(), Own(PyUnicode_FromString(".")).get()));
        if (full) full = Own(PyNumber_Add(full.get(), name));
        if (!full) return Ref();
        subloc = ModuleLoc(self, full.get(), vloc.get());
        if (!subloc) return Ref();
      } else {
        Ref path = CallEng("_LocalPath", {vloc.get()});
        if (!path) return Ref();
        if (path.get() != Py_None) {
          Ref fn = Attr(gOsPath, "basename");
          Ref base = fn ? CallV(fn.get(), {path.get()}) : Ref();
          if (!base) return Ref();
          Ref init = Borrow(S("__init__."));
          Ref starts = init ? CallMethod(base.get(), "startswith", {init.get()}) : Ref();
          int s = Truth(starts);
          if (s < 0) return Ref();
          if (s) {
            Ref dfn = Attr(gOsPath, "dirname");
            Ref dir = dfn ? CallV(dfn.get(), {path.get()}) : Ref();
            Ref parts = Own(PyList_New(1));
            if (!dir || !parts) return Ref();
            Py_INCREF(name);
            PyList_SET_ITEM(parts.get(), 0, name);
            subloc = CallEng("_ModuleFileIn", {dir.get(), parts.get()});
            if (!subloc) return Ref();
          }
        }
      }
      if (subloc.get() != Py_None) {
        found = Only(ModuleSingle(subloc.get()));
        if (!found) return Ref();
      }
    }
    return found;
  }
  int kind = KindOf(value);
  if (kind < 0) return Ref();
  Ref scopes;
  bool through_instance;
  if (kind == static_cast<unsigned char>(kClass)) {
    Ref cls = SingleScopeName(value, false);
    if (!cls) return Ref();
    scopes = Own(lookup::ClassScopes(self->fEngine, vloc.get(), cls.get(), ctx.get(), Py_False,
                                     reinterpret_cast<PyObject *>(self)));
    through_instance = false;
  } else {
    int inst = SingleFlag(value, "IsInstance");
    if (inst < 0) return Ref();
    if (!inst && namefacts::IsDefKind(static_cast<char>(kind))) {
      // A function wrapped in functools' cache (@lru_cache, @cache): the
      // attributes of the wrapper.
      int cached = 0;
      for (const char *d : {"functools.lru_cache", "lru_cache", "functools.cache", "cache"}) {
        int h = HasDecorator(value, d);
        if (h < 0) return Ref();
        if (h) cached = 1;
      }
      // A function decorated by a class (@Registry): the attributes of the
      // instance it is bound to.
      const char *wrapping = cached ? "_CacheWrapperInstances" : "_DecoratorClassInstances";
      if (!cached) {
        Ref ib = SINGLE_FIELD(value, ibytes);
        Ref names = ib ? DecoratorNames(ib.get()) : Ref();
        if (!names) return Ref();
        int any = PyObject_IsTrue(names.get());
        if (any <= 0) return any < 0 ? Ref() : NewSet();
      }
      Ref wrappers = CallEng(wrapping, {reinterpret_cast<PyObject *>(self), value});
      if (!wrappers) return Ref();
      Ref found = NewSet();
      if (!found) return Ref();
      Ref wit = Own(PyObject_GetIter(wrappers.get()));
      if (!wit) return Ref();
      while (PyObject *w = PyIter_Next(wit.get())) {
        Ref ww = Own(w);
        if (UnionInto(found, Attribute(self, w, name)) < 0) return Ref();
      }
      if (PyErr_Occurred()) return Ref();
      return found;
    }
    if (!inst && kind != static_cast<unsigned char>(kTypedLiteral)) return NewSet();
    Ref cls = SingleScopeName(value, true);
    if (!cls) return Ref();
    scopes = Own(lookup::ClassScopes(self->fEngine, vloc.get(), cls.get(), ctx.get(), Py_True,
                                     reinterpret_cast<PyObject *>(self)));
    through_instance = true;
  }
  if (!scopes) return Ref();
  Ref order = Own(PySequence_List(scopes.get()));
  if (!order) return Ref();
  for (Py_ssize_t at = 0; at < PyList_GET_SIZE(order.get()); at++) {
    PyObject *pair = PyList_GET_ITEM(order.get(), at);
    Ref p = Borrow(pair);
    Ref rec, inst;
    if (!TakePair(pair, rec, inst)) return Ref();
    Ref ibytes = InfoBytes(rec.get(), name, inst.get());
    if (!ibytes) return Ref();
    if (ibytes.get() == Py_None) continue;
    int d = InfoDefines(ibytes.get());
    if (d > 0) d = BindsHere(self, rec.get(), ibytes.get());
    if (d < 0) return Ref();
    if (!d) continue;
    Ref rloc = REC_FIELD(rec.get(), loc);
    Ref rscope = rloc ? REC_FIELD(rec.get(), for_scope) : Ref();
    Ref values = rscope ? Infos(self, ibytes.get(), rloc.get(), rscope.get()) : Ref();
    if (values) {
      // A stub's class: its attribute as the stub declares it.
      int own = PyObject_IsTrue(inst.get());
      if (own < 0) return Ref();
      bool defer = false;
      if (!own && StubDeclaredValues(&values, rloc.get(), &defer) < 0) return Ref();
      if (defer) {
        int later = LaterDefinition(order.get(), at + 1, name);
        if (later < 0) return Ref();
        if (later) continue;
      }
    }
    if (values) values = WithoutDataclassMarkers(self, std::move(values), ibytes.get());
    if (values && through_instance) {
      // The instance's own attributes, set by the methods of any class of
      // its order (a base's __init__), come before a class attribute of an
      // earlier class, unless that is a data descriptor (a property).
      int own = PyObject_IsTrue(inst.get());
      if (own < 0) return Ref();
      if (!own) {
        int later = LaterInstanceAttribute(self, order.get(), at + 1, name, values.get(), &rec, &inst, &ibytes);
        if (later < 0) return Ref();
        if (later) {
          rloc = REC_FIELD(rec.get(), loc);
          rscope = rloc ? REC_FIELD(rec.get(), for_scope) : Ref();
          values = rscope ? Infos(self, ibytes.get(), rloc.get(), rscope.get()) : Ref();
          if (values) values = WithoutDataclassMarkers(self, std::move(values), ibytes.get());
        }
      }
    }
    // Through a class, its class methods whose cls names the class's type.
    if (values && (through_instance || kind == static_cast<unsigned char>(kClass)))
      values = SpecializedMembers(self, value, inst.get(), std::move(values));
    if (!values) return Ref();
    if (through_instance) {
      Py_ssize_t nvalues = PyObject_Size(values.get());
      if (nvalues < 0) return Ref();
      if (nvalues == 0) {
        // Annotated with a type variable of the class (item: T), which gives
        // nothing by itself: the instance's type argument.
        Ref hinted = CallEng("_HintedMemberValues", {reinterpret_cast<PyObject *>(self), value, ibytes.get(),
                                                     rloc.get(), rscope.get()});
        if (!hinted) return Ref();
        if (hinted.get() != Py_None) return Own(PySet_New(hinted.get()));
      } else {
        // Annotated with a class that takes a type variable of the class
        // (items: list[T]): its items are the instance's type argument too.
        int hint = HasHintPart(ibytes.get());
        if (hint < 0) return Ref();
        if (hint) {
          Ref hinted = CallEng("_HintedMemberValues", {reinterpret_cast<PyObject *>(self), value, ibytes.get(),
                                                       rloc.get(), rscope.get()});
          if (!hinted) return Ref();
          if (hinted.get() != Py_None) {
            values = Own(PySet_New(values.get()));
            if (!values || UnionInto(values, Own(PySet_New(hinted.get()))) < 0) return Ref();
          }
        }
      }
    }
    // A property made by calling property(): through an instance, the value
    // its getter gives, not the property object.
    int own = through_instance ? PyObject_IsTrue(inst.get()) : 1;
    if (own < 0) return Ref();
    if (!own) {
      Ref props = NewSet();
      if (!props) return Ref();
      Ref vit = Own(PyObject_GetIter(values.get()));
      if (!vit) return Ref();
      while (PyObject *v = PyIter_Next(vit.get())) {
        Ref vv = Own(v);
        int is = IsBuiltinInstance(self, v, "property|0|");
        if (is < 0 || (is && PySet_Add(props.get(), v) < 0)) return Ref();
      }
      if (PyErr_Occurred()) return Ref();
      if (PySet_GET_SIZE(props.get()) > 0) {
        Ref got = PropertyCallValues(self, ibytes.get(), rloc.get(), rscope.get());
        if (!got) return Ref();
        if (got.get() != Py_None) {
          Ref others = Own(PyNumber_Subtract(values.get(), props.get()));
          Ref result = others ? ClassAttributeValues(self, others.get(), true) : Ref();
          if (!result || UnionInto(result, std::move(got)) < 0) return Ref();
          return result;
        }
      }
    }
    int in = PyObject_IsTrue(inst.get());
    if (in < 0) return Ref();
    if (in) return values;  // an attribute of the instance itself is not bound
    Ref got = ClassAttributeValues(self, values.get(), through_instance);
    if (got && PySet_GET_SIZE(got.get()) > 0) {
      // A descriptor (an instance of a class with __get__, d = Desc()):
      // what its __get__ gives. Asked only for instances outside the
      // builtins module.
      int ask = 0;
      Ref bloc = BuiltinLoc(self->fEngine);
      if (!bloc) return Ref();
      Ref git = Own(PyObject_GetIter(got.get()));
      if (!git) return Ref();
      while (!ask) {
        PyObject *g = PyIter_Next(git.get());
        if (!g) break;
        Ref gg = Own(g);
        int gk = KindOf(g);
        if (gk < 0) return Ref();
        if (gk != static_cast<unsigned char>(kInstance)) continue;
        Ref gloc = SINGLE_FIELD(g, loc);
        if (!gloc) return Ref();
        if (gloc.get() == Py_None) continue;
        int same = PyObject_RichCompareBool(gloc.get(), bloc.get(), Py_EQ);
        if (same < 0) return Ref();
        ask = !same;
      }
      if (PyErr_Occurred()) return Ref();
      if (ask) {
        Ref read = CallEng("_DescriptorValues", {reinterpret_cast<PyObject *>(self), got.get(),
                                                 through_instance ? Py_True : Py_False});
        if (!read) return Ref();
        if (read.get() != Py_None) got = Own(PySet_New(read.get()));
      }
    }
    if (got && PySet_GET_SIZE(got.get()) == 0) {
      // Only a setter or deleter given anew (@Base.name.setter in a
      // subclass): the property keeps the getter of the class it came from,
      // later in the order.
      int accessors = OnlyAccessors(values.get());
      if (accessors < 0) return Ref();
      if (accessors) continue;
    }
    if (got && through_instance && PySet_GET_SIZE(got.get()) == 0 && PyUnicode_Check(name) &&
        (PyUnicode_CompareWithASCIIString(name, "value") == 0 ||
         PyUnicode_CompareWithASCIIString(name, "_value_") == 0)) {
      // The value of an enum member, which the enum base declares as Any:
      // the values its class assigns to its members.
      Ref members = CallEng("_EnumMemberValues", {reinterpret_cast<PyObject *>(self), value});
      if (!members) return Ref();
      if (members.get() != Py_None) return Own(PySet_New(members.get()));
    }
    return got;
  }
  if (PyErr_Occurred()) return Ref();
  bool named_tuple_base = false;
  if (through_instance && PyUnicode_Check(name)) {
    Ref sit = Own(PyObject_GetIter(scopes.get()));
    if (!sit) return Ref();
    while (PyObject *pair = PyIter_Next(sit.get())) {
      Ref p = Own(pair);
      Ref rec, inst;
      if (!TakePair(pair, rec, inst)) return Ref();
      Ref rscope = REC_FIELD(rec.get(), for_scope);
      if (!rscope) return Ref();
      if (PyUnicode_Check(rscope.get()) &&
          PyUnicode_Tailmatch(rscope.get(), S("NamedTuple|0|["), 0, PY_SSIZE_T_MAX, -1) == 1) {
        named_tuple_base = true;
        break;
      }
    }
    if (PyErr_Occurred()) return Ref();
  }
  if (kind == static_cast<unsigned char>(kClass) && PyUnicode_Check(name)) {
    // Defined by neither the class nor its bases: an attribute of its
    // metaclass (type unless it or a base names another), as the
    // interpreter reads it through the class.
    Ref meta = CallEng("_MetaclassAttribute", {reinterpret_cast<PyObject *>(self), value, name});
    if (!meta) return Ref();
    if (meta.get() != Py_None) return Own(PySet_New(meta.get()));
  }
  if (named_tuple_base) {
    // A field of a named tuple that a call made, which a class derives from:
    // no record holds it, an instance of that named tuple answers for it.
    Ref bases = CallEng("_NamedTupleBaseInstances", {self->fEngine, scopes.get()});
    if (!bases) return Ref();
    if (PyObject_IsTrue(bases.get()) == 1) {
      Ref dotted = Own(PyUnicode_FromFormat(".%U", name));
      if (!dotted) return Ref();
      Ref rest = Own(PySet_New(bases.get()));
      if (!rest) return Ref();
      Ref special = SpecialCases(self, &rest, dotted.get());
      if (!special) return Ref();
      if (special.get() != Py_None) return Own(PySet_New(special.get()));
    }
  }
  if (through_instance && PyUnicode_Check(name) && !(PyUnicode_Tailmatch(name, S("__"), 0, PY_SSIZE_T_MAX, -1) == 1 &&
                                                       PyUnicode_Tailmatch(name, S("__"), 0, PY_SSIZE_T_MAX, 1) == 1)) {
    // Found nowhere: what the class's __getattr__ returns, when a class of
    // its order defines one (not for special names, which the interpreter
    // looks up on the class alone).
    bool has = false;
    for (Py_ssize_t at = 0; !has && at < PyList_GET_SIZE(order.get()); at++) {
      Ref rec, inst;
      if (!TakePair(PyList_GET_ITEM(order.get(), at), rec, inst)) return Ref();
      int own = PyObject_IsTrue(inst.get());
      if (own < 0) return Ref();
      if (own) continue;
      Ref ib = InfoBytes(rec.get(), S("__getattr__"), inst.get());
      if (!ib) return Ref();
      if (ib.get() == Py_None) continue;
      int d = InfoDefines(ib.get());
      if (d < 0) return Ref();
      has = d > 0;
    }
    if (has) {
      Ref getters = Attribute(self, value, S("__getattr__"));
      if (!getters) return Ref();
      Ref found = NewSet();
      if (!found) return Ref();
      Ref git = Own(PyObject_GetIter(getters.get()));
      if (!git) return Ref();
      while (PyObject *g = PyIter_Next(git.get())) {
        Ref gg = Own(g);
        int gk = KindOf(g);
        if (gk < 0) return Ref();
        if (namefacts::IsDefKind(static_cast<char>(gk)) && UnionInto(found, CallOf(self, g)) < 0) return Ref();
      }
      if (PyErr_Occurred()) return Ref();
      return found;
    }
  }
  return NewSet();
}

// ---- calls ---------------------------------------------------------------------

// A call of a generator function (one whose body yields): a generator of the
// typing module whose items, met by iterating it, are what the yields give
// (see YieldedValues); its return statements give the generator's
// StopIteration value, never the call's. (values, ((generator, (entry,)),))
// as ReturnValues gives them.
Ref GeneratorCall(Resolver *self, PyObject *rec, PyObject *yields) {
  Ref tloc = TypingLoc(self->fEngine);
  if (!tloc) return Ref();
  Ref gen = Instance(tloc.get(), S("Generator|0|"));
  if (!gen) return Ref();
  if (gen.get() == Py_None) return Own(Py_BuildValue("(N())", PyFrozenSet_New(nullptr)));
  Ref rloc = REC_FIELD(rec, loc);
  Ref rscope = rloc ? REC_FIELD(rec, for_scope) : Ref();
  if (!rscope) return Ref();
  Ref values = Own(PyFrozenSet_New(nullptr));
  if (!values || PySet_Add(values.get(), gen.get()) < 0) return Ref();
  return Own(Py_BuildValue("(O((O((OO(O)s)))))", values.get(), gen.get(), rloc.get(), rscope.get(), yields, "y"));
}

Ref ReturnValues(Resolver *self, PyObject *loc, PyObject *scope_name) {
  Ref rec = Record(self, loc, scope_name);
  if (!rec) return Ref();
  if (rec.get() == Py_None) return Own(Py_BuildValue("(N())", PyFrozenSet_New(nullptr)));
  Ref yields = InfoBytes(rec.get(), S("yield"));
  if (!yields) return Ref();
  if (yields.get() != Py_None) {
    int y = PyObject_IsTrue(yields.get());
    if (y < 0) return Ref();
    if (y) return GeneratorCall(self, rec.get(), yields.get());
  }
  Ref ibytes = InfoBytes(rec.get(), S("return"));
  if (!ibytes) return Ref();
  int t = PyObject_IsTrue(ibytes.get());
  if (t < 0) return Ref();
  if (!t) return Own(Py_BuildValue("(N())", PyFrozenSet_New(nullptr)));
  Ref key = KeyOf(loc, scope_name, nullptr, nullptr);
  if (!key) return Ref();
  Ref calls = Borrow(self->fActiveCalls);
  if (SetAdd(calls.get(), key.get()) < 0 || NoteActivated(key.get()) < 0) return Ref();
  Ref rloc = REC_FIELD(rec.get(), loc);
  Ref rscope = rloc ? REC_FIELD(rec.get(), for_scope) : Ref();
  Ref found = rscope ? Infos(self, ibytes.get(), rloc.get(), rscope.get()) : Ref();
  Ref values = found ? Own(PyFrozenSet_New(found.get())) : Ref();
  if (!values) {
    Finally([&] { SetDiscard(calls.get(), key.get()); });
    return Ref();
  }
  if (SetDiscard(calls.get(), key.get()) < 0) return Ref();
  Ref items = Own(PyList_New(0));
  if (!items) return Ref();
  Ref table = Borrow(self->fItems);
  Ref it = Own(PyObject_GetIter(values.get()));
  if (!it) return Ref();
  while (PyObject *v = PyIter_Next(it.get())) {
    Ref vv = Own(v);
    int in = PySequence_Contains(table.get(), v);
    if (in < 0) return Ref();
    if (!in) continue;
    Ref written = Own(PyObject_GetItem(table.get(), v));
    Ref as_tuple = written ? Own(PySequence_Tuple(written.get())) : Ref();
    Ref pair = as_tuple ? Own(PyTuple_Pack(2, v, as_tuple.get())) : Ref();
    if (!pair || PyList_Append(items.get(), pair.get()) < 0) return Ref();
  }
  if (PyErr_Occurred()) return Ref();
  Ref items_tuple = Own(PyList_AsTuple(items.get()));
  if (!items_tuple) return Ref();
  return Own(PyTuple_Pack(2, values.get(), items_tuple.get()));
}

// The union of the values of a function's return statements, as its record
// holds them.
Ref Returns(Resolver *self, PyObject *loc, PyObject *scope_name) {
  int t = PyObject_IsTrue(scope_name);
  if (t < 0) return Ref();
  if (!t) return NewSet();
  Ref key = KeyOf(loc, scope_name, nullptr, nullptr);
  if (!key) return Ref();
  Ref known = DictGet(self->fReturnValues, key.get());
  if (!known) return Ref();
  if (known.get() != Py_None) return Own(PySet_New(known.get()));
  int c = Contains(self->fActiveCalls, key.get());
  if (c < 0) return Ref();
  if (c) {
    // A call of the function within itself adds nothing to what its other
    // return statements give.
    self->fCuts++;
    return NewSet();
  }
  Py_ssize_t ncalls = PyObject_Size(self->fActiveCalls);
  if (ncalls < 0) return Ref();
  if (ncalls >= kMaxNestedCalls) {
    self->fCuts++;
    if (MarkTooManyTerms(self->fCtx) < 0) return Ref();
    return NewSet();
  }
  Ref skey = KeyOf(S("returns"), loc, scope_name, nullptr);
  if (!skey) return Ref();
  Ref shared = Shared(self, skey.get(), [&]() { return ReturnValues(self, loc, scope_name); });
  if (!shared) return Ref();
  Ref values, items;
  if (!TakePair(shared.get(), values, items)) return Ref();
  Ref it = Own(PyObject_GetIter(items.get()));
  if (!it) return Ref();
  while (PyObject *pair = PyIter_Next(it.get())) {
    Ref p = Own(pair);
    Ref single, written;
    if (!TakePair(pair, single, written)) return Ref();
    Ref table = Borrow(self->fItems);
    gItemNotes++;
    Ref known_items =
        Own(PyObject_CallMethod(table.get(), "setdefault", "OO", single.get(), Own(PyList_New(0)).get()));
    if (!known_items) return Ref();
    Ref wit = Own(PyObject_GetIter(written.get()));
    if (!wit) return Ref();
    while (PyObject *w = PyIter_Next(wit.get())) {
      Ref ww = Own(w);
      int in = PySequence_Contains(known_items.get(), w);
      if (in < 0) return Ref();
      if (!in) {
        Ref r = CallMethod(known_items.get(), "append", {w});
        if (!r) return Ref();
      }
    }
    if (PyErr_Occurred()) return Ref();
  }
  if (PyErr_Occurred()) return Ref();
  Ref table = Borrow(self->fReturnValues);
  if (SetItem(table.get(), key.get(), values.get()) < 0) return Ref();
  return Own(PySet_New(values.get()));
}

Ref CallOf(Resolver *self, PyObject *value) {
  Ref hold = Borrow(value);
  int kind = KindOf(value);
  if (kind < 0) return Ref();
  Ref vloc = SINGLE_FIELD(value, loc);
  if (!vloc) return Ref();
  if (kind == static_cast<unsigned char>(kClass)) {
    Ref cls = SingleScopeName(value, false);
    if (!cls) return Ref();
    return Only(Instance(vloc.get(), cls.get()));
  }
  if (!namefacts::IsDefKind(static_cast<char>(kind))) return NewSet();
  Ref ib = SINGLE_FIELD(value, ibytes);
  if (!ib) return Ref();
  bool failed;
  Ref info = DefInfoOrNone(ib.get(), true, &failed);
  if (!info) return failed ? NewSet() : Ref();
  Ref hint = Attr(info.get(), "return_hint");
  if (!hint) return Ref();
  int t = PyObject_IsTrue(hint.get());
  if (t < 0) return Ref();
  Ref info_scope = Attr(info.get(), "scope_name");
  if (!info_scope) return Ref();
  // contextlib's decorators make of a generator function a factory of
  // context managers: a call gives neither the generator nor what the
  // function returns, but a manager whose entering gives what the generator
  // yields (the engine module's _ContextManagerCall). Without a return hint,
  // the yields are read here.
  static const char *const kManagerDecorators[] = {"contextmanager", "contextlib.contextmanager",
                                                   "asynccontextmanager", "contextlib.asynccontextmanager"};
  for (int i = 0; i < 4; i++) {
    int h = HasDecorator(value, kManagerDecorators[i]);
    if (h < 0) return Ref();
    if (!h) continue;
    Ref yielded = Borrow(Py_None);
    if (!t) {
      Ref made = Returns(self, vloc.get(), info_scope.get());
      Ref it = made ? Own(PyObject_GetIter(made.get())) : Ref();
      if (!it) return Ref();
      Ref got;
      while (PyObject *g = PyIter_Next(it.get())) {
        Ref gg = Own(g);
        if (UnionFirst(got, Item(self, g, S("[]"))) < 0) return Ref();
      }
      if (PyErr_Occurred()) return Ref();
      yielded = Made(std::move(got));
    }
    Ref made = CallEng("_ContextManagerCall", {reinterpret_cast<PyObject *>(self), value, yielded.get(),
                                                i >= 2 ? Py_True : Py_False});
    if (!made) return Ref();
    return Own(PySet_New(made.get()));
  }
  if (t) {
    hint = Strip(hint.get());
    if (!hint) return Ref();
    static const char *const kSelfHints[] = {"Self", "typing.Self", "typing_extensions.Self"};
    for (const char *s : kSelfHints) {
      int eq = PyObject_RichCompareBool(hint.get(), S(s), Py_EQ);
      if (eq < 0) return Ref();
      if (eq) {
        // The instance of the method's class.
        Ref cls = Borrow(Py_None);
        int st = PyObject_IsTrue(info_scope.get());
        if (st < 0) return Ref();
        if (st) {
          cls = Own(gNf.ParentScopeName(info_scope.get(), 0));
          if (!cls) return Ref();
        }
        return Only(CallEng("_ClassInstance", {self->fEngine, vloc.get(), cls.get(), self->fCtx}));
      }
    }
    Ref vscope = SINGLE_FIELD(value, scope_name);
    if (!vscope) return Ref();
    Ref term = FullyScoped(vloc.get(), vscope.get(), hint.get());
    if (!term) return Ref();
    return ResolveTypeHintTerm(self->fEngine, term.get(), self->fCtx, reinterpret_cast<PyObject *>(self));
  }
  return Returns(self, vloc.get(), info_scope.get());
}

// ---------------------------------------------------------------------------
// The Python class

PyObject **FieldAt(PyObject *self, void *offset) {
  return reinterpret_cast<PyObject **>(reinterpret_cast<char *>(self) + reinterpret_cast<size_t>(offset));
}
PyObject *FieldGet(PyObject *self, void *offset) {
  PyObject *v = *FieldAt(self, offset);
  v = v ? v : Py_None;
  Py_INCREF(v);
  return v;
}
int FieldSet(PyObject *self, PyObject *value, void *offset) {
  value = value ? value : Py_None;
  Py_INCREF(value);
  Py_XSETREF(*FieldAt(self, offset), value);
  return 0;
}
PyObject *CutsGet(PyObject *self, void *) { return PyLong_FromSsize_t(reinterpret_cast<Resolver *>(self)->fCuts); }
int CutsSet(PyObject *self, PyObject *value, void *) {
  if (!value) {
    PyErr_SetString(PyExc_TypeError, "fCuts cannot be deleted");
    return -1;
  }
  Py_ssize_t v = PyNumber_AsSsize_t(value, PyExc_OverflowError);
  if (v == -1 && PyErr_Occurred()) return -1;
  reinterpret_cast<Resolver *>(self)->fCuts = v;
  return 0;
}

#define RS_FIELD(name)                                                                                 \
  {                                                                                                    \
#name, FieldGet, FieldSet, nullptr, reinterpret_cast<void *>(offsetof(Resolver, name)) \
  }

PyGetSetDef Resolver_getset[] = {RS_FIELD(fEngine),      RS_FIELD(fCtx),         RS_FIELD(fActive),
                                 RS_FIELD(fActiveAttrs), RS_FIELD(fActiveCalls), RS_FIELD(fItems),
                                 RS_FIELD(fTermValues),  RS_FIELD(fReturnValues), RS_FIELD(fBases),
                                 RS_FIELD(fClassScopes), RS_FIELD(fNames),       RS_FIELD(fModuleLocs),
                                 RS_FIELD(fRecords),     {"fCuts", CutsGet, CutsSet, nullptr, nullptr},
                                 {nullptr}};

constexpr int kNumFields = 13;

PyObject **Fields(Resolver *r) { return &r->fEngine; }

int Resolver_traverse(PyObject *o, visitproc visit, void *arg) {
  Resolver *r = reinterpret_cast<Resolver *>(o);
  for (int i = 0; i < kNumFields; i++) Py_VISIT(Fields(r)[i]);
  return 0;
}

int Resolver_clear(PyObject *o) {
  Resolver *r = reinterpret_cast<Resolver *>(o);
  for (int i = 0; i < kNumFields; i++) Py_CLEAR(Fields(r)[i]);
  return 0;
}

void Resolver_dealloc(PyObject *o) {
  PyObject_GC_UnTrack(o);
  Resolver_clear(o);
  Py_TYPE(o)->tp_free(o);
}

// A resolver of `type` for (engine, ctx): new reference, or null.
PyObject *MakeResolver(PyTypeObject *type, PyObject *engine, PyObject *ctx) {
  if (Bind() < 0) return nullptr;
  PyObject *a[2] = {engine, ctx};
  PyObject *o = type->tp_alloc(type, 0);
  if (!o) return nullptr;
  Resolver *r = reinterpret_cast<Resolver *>(o);
  Py_INCREF(a[0]);
  r->fEngine = a[0];
  Py_INCREF(a[1]);
  r->fCtx = a[1];
  r->fActive = PySet_New(nullptr);
  r->fActiveAttrs = PySet_New(nullptr);
  r->fActiveCalls = PySet_New(nullptr);
  r->fItems = PyDict_New();
  r->fTermValues = PyDict_New();
  r->fReturnValues = PyDict_New();
  r->fBases = PyDict_New();
  r->fClassScopes = PyDict_New();
  r->fNames = PyDict_New();
  r->fModuleLocs = PyDict_New();
  // The records read in this context (the context has seen their scopes),
  // kept while the engine serves its own records.
  if (Py_TYPE(a[0]) == gCoreType) {
    r->fRecords = PyDict_New();
  } else {
    Py_INCREF(Py_None);
    r->fRecords = Py_None;
  }
  r->fCuts = 0;
  for (int i = 0; i < kNumFields; i++) {
    if (!Fields(r)[i]) {
      Py_DECREF(o);
      return nullptr;
    }
  }
  return o;
}

PyObject *Resolver_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
  static const char *const kw[] = {"engine", "ctx", nullptr};
  PyObject *a[2] = {nullptr, nullptr};
  if (tvb::ParseTupleArgs("_Resolver", args, kwds, kw, 2, 2, a) < 0) return nullptr;
  return MakeResolver(type, a[0], a[1]);
}

Resolver *Self(PyObject *o) { return reinterpret_cast<Resolver *>(o); }

#define RS_METHOD(fname, nreq, nmax, ...)                                                          \
  static const char *const kw[] = {__VA_ARGS__, nullptr};                                          \
  PyObject *a[nmax] = {};                                                                           \
  if (tvb::ParseArgs(fname, args, nargs, kwnames, kw, nreq, nmax, a) < 0) return nullptr;          \
  if (Bind() < 0) return nullptr;                                                                   \
  Ref hold = Borrow(o)

PyObject *Py_Term(PyObject *o, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  RS_METHOD("Term", 1, 2, "term", "nested");
  int nested = 1;
  if (a[1] && (nested = PyObject_IsTrue(a[1])) < 0) return nullptr;
  return Term(Self(o), a[0], nested != 0).release();
}

PyObject *Py_Text(PyObject *o, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  RS_METHOD("Text", 3, 3, "loc", "scope_name", "text");
  return TextOf(Self(o), a[0], a[1], a[2]).release();
}

PyObject *Py_Head(PyObject *o, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  RS_METHOD("Head", 3, 3, "loc", "scope_name", "head");
  return Head(Self(o), a[0], a[1], a[2]).release();
}

PyObject *Py_Infos(PyObject *o, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  RS_METHOD("Infos", 3, 3, "ibytes", "loc", "scope_name");
  return Infos(Self(o), a[0], a[1], a[2]).release();
}

PyObject *Py_RecordSingles(PyObject *o, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  RS_METHOD("RecordSingles", 4, 4, "ibytes", "loc", "scope_name", "prefix_filter");
  return RecordSingles(Self(o), a[0], a[1], a[2], a[3]).release();
}

PyObject *Py_Trailer(PyObject *o, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  RS_METHOD("Trailer", 4, 4, "values", "trailer", "loc", "scope_name");
  return Trailer(Self(o), a[0], a[1], a[2], a[3]).release();
}

PyObject *Py_Attribute(PyObject *o, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  RS_METHOD("Attribute", 2, 2, "value", "name");
  return Attribute(Self(o), a[0], a[1]).release();
}

PyObject *Py_Call(PyObject *o, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  RS_METHOD("Call", 1, 1, "value");
  return CallOf(Self(o), a[0]).release();
}

PyObject *Py_Record(PyObject *o, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  RS_METHOD("Record", 2, 2, "loc", "scope_name");
  return Record(Self(o), a[0], a[1]).release();
}

PyObject *Py_ModuleLoc(PyObject *o, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  RS_METHOD("ModuleLoc", 2, 2, "module_name", "loc");
  return ModuleLoc(Self(o), a[0], a[1]).release();
}

PyObject *Py_Shared(PyObject *o, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  RS_METHOD("Shared", 2, 2, "key", "compute");
  PyObject *compute = a[1];
  return Shared(Self(o), a[0], [compute]() { return Own(PyObject_CallNoArgs(compute)); }).release();
}

PyObject *Py_NoteHintItems(PyObject *o, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  RS_METHOD("NoteHintItems", 4, 4, "single", "loc", "scope_name", "subscripts");
  if (NoteHintItems(Self(o), a[0], a[1], a[2], a[3]) < 0) return nullptr;
  Py_RETURN_NONE;
}

bool IsDottedNameText(PyObject *text);
Ref AliasTargets(Resolver *self, PyObject *loc, PyObject *scope_name, PyObject *name);

PyObject *Py_AliasTargets(PyObject *o, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  RS_METHOD("AliasTargets", 3, 3, "loc", "scope_name", "name");
  if (!PyUnicode_Check(a[1]) || !PyUnicode_Check(a[2])) {
    PyErr_SetString(PyExc_TypeError, "AliasTargets() expects a str scope name and a str name");
    return nullptr;
  }
  if (!IsDottedNameText(a[2])) return PyList_New(0);
  return AliasTargets(Self(o), a[0], a[1], a[2]).release();
}

#define RS_DEF(name, fn, doc) {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn)), \
                               METH_FASTCALL | METH_KEYWORDS, doc}

PyMethodDef Resolver_methods[] = {
    RS_DEF("Term", Py_Term, "Term(term, nested=True) -> set of the singles a term stands for."),
    RS_DEF("Text", Py_Text, "Text(loc, scope_name, text) -> set of the singles of an expression text."),
    RS_DEF("Head", Py_Head, "Head(loc, scope_name, head) -> set of the singles of an expression's head."),
    RS_DEF("Infos", Py_Infos, "Infos(ibytes, loc, scope_name) -> set of the singles of compound info bytes."),
    RS_DEF("RecordSingles", Py_RecordSingles,
           "RecordSingles(ibytes, loc, scope_name, prefix_filter) -> list of the records' own singles."),
    RS_DEF("Trailer", Py_Trailer, "Trailer(values, trailer, loc, scope_name) -> set after one trailer."),
    RS_DEF("Attribute", Py_Attribute, "Attribute(value, name) -> set of the values of an attribute."),
    RS_DEF("Call", Py_Call, "Call(value) -> set of what calling a class or function gives."),
    RS_DEF("Record", Py_Record, "Record(loc, scope_name) -> the scope's record in this context, read once."),
    RS_DEF("ModuleLoc", Py_ModuleLoc, "ModuleLoc(module_name, loc) -> the location of an imported module."),
    RS_DEF("Shared", Py_Shared, "Shared(key, compute) -> compute(), shared through the engine's cache."),
    RS_DEF("AliasTargets", Py_AliasTargets,
           "AliasTargets(loc, scope_name, name) -> [(loc, scope_name, text)] of the aliases a name binds."),
    RS_DEF("NoteHintItems", Py_NoteHintItems,
           "NoteHintItems(single, loc, scope_name, subscripts): keeps the item hints of a tuple hint."),
    {nullptr}};

// Module functions: the parsing helpers the engine module shares.
PyObject *Mod_DefInfo(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"ibytes", "parse_args", nullptr};
  PyObject *a[2] = {};
  if (tvb::ParseArgs("_DefInfo", args, nargs, kwnames, kw, 1, 2, a) < 0) return nullptr;
  if (Bind() < 0) return nullptr;
  int parse = 0;
  if (a[1] && (parse = PyObject_IsTrue(a[1])) < 0) return nullptr;
  return DefInfo(a[0], parse != 0).release();
}

PyObject *Mod_DecoratorNames(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"ibytes", nullptr};
  PyObject *a[1] = {};
  if (tvb::ParseArgs("_DecoratorNames", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  if (Bind() < 0) return nullptr;
  if (!PyBytes_Check(a[0])) {
    PyErr_Format(PyExc_TypeError, "_DecoratorNames() expects bytes, not %.200s", Py_TYPE(a[0])->tp_name);
    return nullptr;
  }
  return DecoratorNames(a[0]).release();
}

PyObject *Mod_Trailers(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"text", nullptr};
  PyObject *a[1] = {};
  if (tvb::ParseArgs("_Trailers", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  if (Bind() < 0) return nullptr;
  return Trailers(a[0]).release();
}

PyObject *Mod_ChooseOverloads(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"values", "trailer", nullptr};
  PyObject *a[2] = {};
  if (tvb::ParseArgs("_ChooseOverloads", args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  if (Bind() < 0) return nullptr;
  if (!PyUnicode_Check(a[1])) {
    PyErr_Format(PyExc_TypeError, "_ChooseOverloads() expects a str trailer, not %.200s", Py_TYPE(a[1])->tp_name);
    return nullptr;
  }
  return ChooseOverloads(a[0], a[1]).release();
}

#define MOD_DEF(name, fn, doc) RS_DEF(name, fn, doc)

PyMethodDef gModuleFunctions[] = {
    MOD_DEF("_DefInfo", Mod_DefInfo, "_DefInfo(ibytes, parse_args=False) -> the unpacked def info, kept."),
    MOD_DEF("_DecoratorNames", Mod_DecoratorNames,
            "_DecoratorNames(ibytes) -> frozenset of the decorator names of a def info."),
    MOD_DEF("_Trailers", Mod_Trailers, "_Trailers(text) -> the head and trailers of an expression text, kept."),
    MOD_DEF("_ChooseOverloads", Mod_ChooseOverloads,
            "_ChooseOverloads(values, trailer) -> the values a call may reach."),
    MOD_DEF("_ForgetStarAnswers", Mod_ForgetStarAnswers,
            "_ForgetStarAnswers() -> None: empties the kept answers of names no import-star brings in."),
    MOD_DEF("_StarMemoSize", Mod_StarMemoSize,
            "_StarMemoSize() -> (entries, pairs) of the kept answers of names no import-star brings in."),
    MOD_DEF("_ResolveTypeHintTerm", Mod_ResolveTypeHintTerm,
            "_ResolveTypeHintTerm(engine, term, ctx=None, resolver=None) -> the singles a hint term names."),
    {nullptr}};

// The class a term names by its scope name with index (the form of
// nf.FullyScopedForScopeName, e.g. 'Base|0|'), when the file has a record of
// that class scope; else None. `name` is the term's name: a str holding '|'
// that does not start with ':'.
Ref ClassForScopeNameTerm(PyObject *engine, PyObject *term, PyObject *name, PyObject *ctx) {
  Ref parts = Own(gNf.SplitScopeNameFromSuffixes(name, 0));
  if (!parts) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError)) return Ref();
    PyErr_Clear();
    return Borrow(Py_None);
  }
  // (leaf, index, subscripts); anything else does not name a class.
  Ref seq = Own(PySequence_Tuple(parts.get()));
  if (!seq) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return Ref();
    PyErr_Clear();
    return Borrow(Py_None);
  }
  if (PyTuple_GET_SIZE(seq.get()) != 3) return Borrow(Py_None);
  if (PyTuple_GET_ITEM(seq.get(), 1) == Py_None || PyTuple_GET_ITEM(seq.get(), 2) != Py_None) return Borrow(Py_None);
  if (PyUnicode_FindChar(name, '.', 0, PyUnicode_GET_LENGTH(name), 1) >= 0) return Borrow(Py_None);
  Ref scope = TERM_FIELD(term, scope_name);
  if (!scope) return Ref();
  int has_scope = PyObject_IsTrue(scope.get());
  if (has_scope < 0) return Ref();
  Ref full = has_scope ? Own(gNf.JoinTwoScopeNames(scope.get(), name, 0)) : Borrow(name);
  if (!full) return Ref();
  Ref loc = TERM_FIELD(term, loc);
  if (!loc) return Ref();
  Ref rec = Own(lookup::Record(engine, loc.get(), full.get(), ctx));
  if (!rec) return Ref();
  if (rec.get() == Py_None) return rec;
  if (Py_TYPE(rec.get()) == gBf.CBlockFactType) {
    if (reinterpret_cast<blockfact::CBlockFact *>(rec.get())->does_not_exist) return Borrow(Py_None);
  } else {
    PyObject *flag = nullptr;
    if (_PyObject_LookupAttr(rec.get(), S("does_not_exist"), &flag) < 0) return Ref();
    Ref held = Own(flag);
    int missing = flag ? PyObject_IsTrue(flag) : 0;
    if (missing < 0) return Ref();
    if (missing) return Borrow(Py_None);
  }
  return Own(gNf.CreateSingleResolvedForClass(loc.get(), full.get(), 0));
}

// The engine's Resolve: the values a term stands for, in a new context when
// none is given; the term becomes the context's whole expression unless it
// has one. A term naming a class by its scope name ('K|0|') gives the class.
PyObject *ResolveTerm(PyObject *engine, PyObject *term, PyObject *ctx_in) {
  if (Bind() < 0) return nullptr;
  Ref ctx = Borrow(ctx_in);
  if (ctx.get() == Py_None) {
    ctx = CallMethod(engine, "NewContext");
    if (!ctx) return nullptr;
  }
  if (Py_TYPE(ctx.get()) == gDf.CInferContext) {
    // The context's own field and operation in place for its exact class
    // (nothing can override them there).
    auto *c = reinterpret_cast<deduceframe::CInferContextObject *>(ctx.get());
    if (!c->fWholeExpr || c->fWholeExpr == Py_None) {
      // The term is the expression this context infers.
      Ref r = Own(gDf.CInferContext_vtab->SetWholeExpr(c, term, 0, 1));
      if (!r) return nullptr;
    }
  } else {
    Ref whole = AttrOrNone(ctx.get(), "fWholeExpr");
    if (!whole) return nullptr;
    if (whole.get() == Py_None) {
      PyObject *set_whole = PyObject_GetAttr(ctx.get(), S("SetWholeExpr"));
      if (set_whole) {
        Ref r = CallV(set_whole, {term, Py_False});
        Py_DECREF(set_whole);
        if (!r) return nullptr;
      } else {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
        PyErr_Clear();
      }
    }
  }
  // Only a str name holding '|' and not starting with ':' can name a class
  // by its scope name.
  Ref name = TERM_FIELD(term, name);
  if (!name) return nullptr;
  if (PyUnicode_Check(name.get()) && !StartsWith(name.get(), ':') &&
      PyUnicode_FindChar(name.get(), '|', 0, PyUnicode_GET_LENGTH(name.get()), 1) >= 0) {
    Ref single = ClassForScopeNameTerm(engine, term, name.get(), ctx.get());
    if (!single) return nullptr;
    if (single.get() != Py_None) return Only(std::move(single)).release();
  }
  Ref resolver = Own(MakeResolver(&ResolverType, engine, ctx.get()));
  if (!resolver) return nullptr;
  return Term(reinterpret_cast<Resolver *>(resolver.get()), term, false).release();
}

// ---------------------------------------------------------------------------
// Type-hint terms

bool IsOneOf(PyObject *text, std::initializer_list<const char *> names) {
  if (!PyUnicode_Check(text)) return false;
  for (const char *n : names)
    if (PyUnicode_CompareWithASCIIString(text, n) == 0) return true;
  return false;
}

// The None instance as _NoneSingle(engine) gives it, in a set: {None|0| of
// the builtins module}, or an empty set without one.
Ref NoneOnly(PyObject *engine) {
  Ref bloc = BuiltinLoc(engine);
  if (!bloc) return Ref();
  Ref cls = Borrow(S("None|0|"));
  return Only(Instance(bloc.get(), cls.get()));
}

// The special-form name a class scope name stands for (the engine module's
// _FormName of a str), kept per scope name.
PyObject *gFormNames = nullptr;

Ref FormName(PyObject *scope) {
  PyObject *known = PyDict_GetItemWithError(gFormNames, scope);
  if (known) return Borrow(known);
  if (PyErr_Occurred()) return Ref();
  Ref name = Borrow(scope);
  PyObject *typing_prefix = *gNf.kTypingModuleSymbolDotStr;
  Py_ssize_t n = PyUnicode_GET_LENGTH(scope);
  int t = PyUnicode_Tailmatch(scope, typing_prefix, 0, n, -1);
  if (t < 0) return Ref();
  if (t) {
    name = Slice(scope, PyUnicode_GET_LENGTH(typing_prefix), n);
  } else {
    t = PyUnicode_Tailmatch(scope, S("typing."), 0, n, -1);
    if (t < 0) return Ref();
    if (t) name = Slice(scope, 7, n);
  }
  if (!name) return Ref();
  Py_ssize_t bar = PyUnicode_FindChar(name.get(), '|', 0, PyUnicode_GET_LENGTH(name.get()), 1);
  if (bar == -2) return Ref();
  if (bar >= 0) {
    name = Own(gNf.RemoveAllScopeIndicies(name.get(), 0, nullptr));
    if (!name) return Ref();
  }
  if (PyDict_GET_SIZE(gFormNames) >= kMaxParsed) PyDict_Clear(gFormNames);
  if (PyDict_SetItem(gFormNames, scope, name.get()) < 0) return Ref();
  return name;
}

// The engine module's IsSpecialForm(support, text) for a name written in a
// hint: whether it names one of the typing module's special forms (a str
// read in place). 1 / 0, -1 with an exception.
int IsSpecialFormText(PyObject *support, PyObject *text) {
  if (!PyUnicode_CheckExact(text)) return Truth(CallEng("IsSpecialForm", {support, text}));
  if (!gFormNames && !(gFormNames = PyDict_New())) return -1;
  Ref name = FormName(text);
  if (!name) return -1;
  PyObject *forms = EngFn("_kSpecialForms");
  if (!forms) return -1;
  return PySequence_Contains(forms, name.get());
}

// The engine module's _IsSpecialFormClass: whether a class single is one of
// the typing module's special forms. 1 / 0, -1 with an exception.
int IsSpecialFormClass(PyObject *support, PyObject *value) {
  static PyObject *typing_type = nullptr;
  if (!typing_type) {
    PyObject *m = PyImport_ImportModule("tervan.deducecore");
    if (!m) return -1;
    typing_type = PyObject_GetAttrString(m, "CTypingGenericSupport");
    Py_DECREF(m);
    if (!typing_type) return -1;
  }
  if (reinterpret_cast<PyObject *>(Py_TYPE(support)) != typing_type)
    return Truth(CallMethod(support, "IsSpecialForm", {value}));
  Ref scope = SingleScopeName(value, false);
  if (!scope) return -1;
  if (!PyUnicode_CheckExact(scope.get())) return Truth(CallEng("IsSpecialForm", {support, value}));
  if (!gFormNames && !(gFormNames = PyDict_New())) return -1;
  Ref name = FormName(scope.get());
  if (!name) return -1;
  PyObject *forms = EngFn("_kSpecialForms");
  if (!forms) return -1;
  int special = PySequence_Contains(forms, name.get());
  if (special <= 0) return special;
  // In the typing module (or without a location).
  Ref vloc = SINGLE_FIELD(value, loc);
  if (!vloc) return -1;
  if (vloc.get() == Py_None) return 1;
  PyObject *cache = reinterpret_cast<CTypingGenericSupport *>(support)->_fLocCache;
  if (!cache || cache == Py_None) return 0;
  if (PyObject_TypeCheck(cache, gNf.CLocationCache)) {
    auto *c = reinterpret_cast<namefacts::CLocationCacheObject *>(cache);
    Ref hold = Borrow(cache);
    int r = namefacts::LocCacheVtab(c)->IsTypingLoc(c, vloc.get(), 0);
    if (r < 0 && PyErr_Occurred()) return -1;
    return r > 0;
  }
  return Truth(CallMethod(cache, "IsTypingLoc", {vloc.get()}));
}

// The instances a container special form stands for (List[X], Dict[K, V],
// Tuple[A, B], ...) keep what its subscripts give of their items, as those of
// the class's own hint do.
int NoteContainerFormHints(Resolver *self, PyObject *form, PyObject *instances, PyObject *loc, PyObject *scope_name,
                           PyObject *subscripts) {
  if (!PyUnicode_Check(subscripts) || PyUnicode_GET_LENGTH(subscripts) == 0 || !StartsWith(subscripts, '['))
    return 0;
  if (!PyUnicode_Check(form)) return 0;
  if (!gFormNames && !(gFormNames = PyDict_New())) return -1;
  Ref name = FormName(form);
  if (!name) return -1;
  if (!IsOneOf(name.get(), {"List", "Dict", "Set", "FrozenSet", "Tuple", "DefaultDict"})) return 0;
  bool tuple = IsOneOf(name.get(), {"Tuple"});
  Ref it = Own(PyObject_GetIter(instances));
  if (!it) return -1;
  Ref own_tuples = NewSet();
  if (!own_tuples) return -1;
  while (PyObject *v = PyIter_Next(it.get())) {
    Ref vv = Own(v);
    if (tuple) {
      Ref own = ItemsTupleInstance(v, loc, scope_name, subscripts);
      if (!own) return -1;
      if (own.get() != Py_None) {
        Ref swap = Own(PyTuple_Pack(2, v, own.get()));
        if (!swap || PySet_Add(own_tuples.get(), swap.get()) < 0) return -1;
        continue;
      }
      if (NoteHintItems(self, v, loc, scope_name, subscripts) < 0) return -1;
    }
    if (NoteContainerHints(self, v, loc, scope_name, subscripts) < 0) return -1;
  }
  if (PyErr_Occurred()) return -1;
  if (PySet_GET_SIZE(own_tuples.get()) == 0) return 0;
  // The plain tuple stands no more for the hint: its own instance does.
  Ref swaps = Own(PySequence_List(own_tuples.get()));
  if (!swaps) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(swaps.get()); i++) {
    PyObject *swap = PyList_GET_ITEM(swaps.get(), i);
    if (PySet_Discard(instances, PyTuple_GET_ITEM(swap, 0)) < 0 || PySet_Add(instances, PyTuple_GET_ITEM(swap, 1)) < 0)
      return -1;
  }
  return 0;
}

// ---- type aliases ---------------------------------------------------------------
//
// A hint naming an alias ('Opt = Optional[Leaf]', 'Pair: TypeAlias =
// "tuple[A, B]"', 'type Items = list[Leaf]') stands for what the alias's
// value stands for as a hint, read where the alias is written. As an
// expression that value is no class (Optional[Leaf] is an object of the
// typing module's machinery), so the alias's own text is read again.

// Aliases followed through one another (and through from-imports) at most.
constexpr int kMaxAliasDepth = 8;
int gAliasDepth = 0;

// Whether a text is a name or names joined by dots.
bool IsDottedNameText(PyObject *text) {
  if (!PyUnicode_Check(text)) return false;
  Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  if (n == 0) return false;
  Py_ssize_t start = 0;
  for (Py_ssize_t i = 0; i <= n; i++) {
    if (i < n && Ch(text, i) != '.') continue;
    if (i == start) return false;
    Ref part = Slice(text, start, i);
    if (!part) {
      PyErr_Clear();
      return false;
    }
    if (!PyUnicode_IsIdentifier(part.get())) return false;
    start = i + 1;
  }
  return true;
}

int AddAliasTargets(Resolver *self, PyObject *ibytes, PyObject *loc, PyObject *scope_name, PyObject *targets,
                    int depth);

// The type a call of NewType (or typing.NewType, ...) names, its second
// argument: a new reference; the text itself when it is no such call.
Ref NewTypeBase(PyObject *text) {
  Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  Py_ssize_t open = PyUnicode_FindChar(text, '(', 0, n, 1);
  if (open == -2) return Ref();
  if (open < 0 || Ch(text, n - 1) != ')') return Borrow(text);
  Ref head0 = Slice(text, 0, open);
  Ref head = head0 ? Strip(head0.get()) : Ref();
  if (!head) return Ref();
  Py_ssize_t hn = PyUnicode_GET_LENGTH(head.get());
  Py_ssize_t dot = PyUnicode_FindChar(head.get(), '.', 0, hn, -1);
  if (dot == -2) return Ref();
  Ref leaf = dot >= 0 ? Slice(head.get(), dot + 1, hn) : Borrow(head.get());
  if (!leaf) return Ref();
  if (!IsOneOf(leaf.get(), {"NewType"}) || !IsDottedNameText(head.get())) return Borrow(text);
  Ref args = Slice(text, open, n);
  Ref items = args ? SplitItems(args.get()) : Ref();
  if (!items) return Ref();
  if (PyList_GET_SIZE(items.get()) != 2) return Own(PyUnicode_New(0, 0));
  return Strip(PyList_GET_ITEM(items.get(), 1));
}

// The alias texts of a module's name `name` (a from-import's target).
int AddImportedAliasTargets(Resolver *self, PyObject *body, PyObject *loc, PyObject *targets, int depth) {
  Ref parts = SplitFromImport(body);
  if (!parts) return -1;
  PyObject *mod = PyTuple_GET_ITEM(parts.get(), 0);
  PyObject *name = PyTuple_GET_ITEM(parts.get(), 1);
  if (PyUnicode_GET_LENGTH(name) == 0) return 0;
  Ref modloc = ModuleLoc(self, mod, loc);
  if (!modloc) return -1;
  if (modloc.get() == Py_None) return 0;
  Ref rec = Record(self, modloc.get(), S(""));
  if (!rec) return -1;
  if (rec.get() == Py_None) return 0;
  Ref ibytes = InfoBytes(rec.get(), name);
  if (!ibytes) return -1;
  if (ibytes.get() == Py_None) {
    // A name the module's import-stars bring in: where they bind it.
    Ref pair = StarNameRecord(self, rec.get(), name);
    if (!pair) return -1;
    if (pair.get() == Py_None) return 0;
    if (!TakePair(pair.get(), rec, ibytes)) return -1;
  }
  Ref rloc = REC_FIELD(rec.get(), loc);
  Ref rscope = rloc ? REC_FIELD(rec.get(), for_scope) : Ref();
  if (!rscope) return -1;
  return AddAliasTargets(self, ibytes.get(), rloc.get(), rscope.get(), targets, depth + 1);
}

// Appends to `targets` (loc, scope name, text) for each value of the info
// bytes of a name that an alias gives it: an expression it is bound to, a
// string it is bound to under a TypeAlias hint, and the same of the name a
// from-import brings in. 0, or -1 with an exception.
int AddAliasTargets(Resolver *self, PyObject *ibytes, PyObject *loc, PyObject *scope_name, PyObject *targets,
                    int depth) {
  if (depth >= kMaxAliasDepth || ibytes == Py_None || !PyBytes_Check(ibytes) || PyBytes_GET_SIZE(ibytes) == 0)
    return 0;
  Ref parsed = ParsedInfo(ibytes);
  if (!parsed) return -1;
  Ref parts = Own(PySequence_Tuple(Own(PySequence_GetItem(parsed.get(), 0)).get()));
  if (!parts) return -1;
  Py_ssize_t np = PyTuple_GET_SIZE(parts.get());
  // A string is an alias only where a TypeAlias hint says so.
  bool type_alias = false;
  for (Py_ssize_t i = 0; i < np; i++) {
    PyObject *part = PyTuple_GET_ITEM(parts.get(), i);
    if (!PyTuple_Check(part) || PyTuple_GET_SIZE(part) != 5) continue;
    PyObject *rest = PyTuple_GET_ITEM(part, 2);
    long kind = PyLong_AsLong(PyTuple_GET_ITEM(part, 3));
    if (kind == -1 && PyErr_Occurred()) return -1;
    if (static_cast<char>(kind) != kTypeHint || !PyBytes_Check(rest)) continue;
    const char *r = PyBytes_AS_STRING(rest);
    Py_ssize_t rn = PyBytes_GET_SIZE(rest);
    static const char kAlias[] = "TypeAlias";
    const Py_ssize_t an = sizeof(kAlias) - 1;
    if (rn >= 2 + an && memcmp(r + rn - an, kAlias, an) == 0 &&
        (rn == 2 + an || r[rn - an - 1] == '.'))
      type_alias = true;
  }
  for (Py_ssize_t i = 0; i < np; i++) {
    PyObject *part = PyTuple_GET_ITEM(parts.get(), i);
    if (!PyTuple_Check(part) || PyTuple_GET_SIZE(part) != 5) continue;
    int nv = PyObject_IsTrue(PyTuple_GET_ITEM(part, 4));
    if (nv < 0) return -1;
    if (nv) continue;
    PyObject *prefixes = PyTuple_GET_ITEM(part, 1);
    PyObject *rest = PyTuple_GET_ITEM(part, 2);
    if (!PyBytes_Check(rest)) continue;
    long kl = PyLong_AsLong(PyTuple_GET_ITEM(part, 3));
    if (kl == -1 && PyErr_Occurred()) return -1;
    char kind = static_cast<char>(kl);
    Ref ploc = Borrow(loc), pscope = Borrow(scope_name);
    int holds = PrefixesHold(self, prefixes, &ploc, &pscope);
    if (holds < 0) return -1;
    if (!holds) continue;
    Py_ssize_t rn = PyBytes_GET_SIZE(rest);
    Py_ssize_t body_from = rn < 2 ? rn : 2;
    Ref text;
    if (kind == kExprEquiv) {
      text = Decode(rest, body_from);
    } else if (kind == kPlainEquiv) {
      PyObject *spec = *gNf.kPlainEquivSpec;
      Py_ssize_t from = 0;
      if (PyBytes_Check(spec) && rn >= PyBytes_GET_SIZE(spec) &&
          memcmp(PyBytes_AS_STRING(rest), PyBytes_AS_STRING(spec), PyBytes_GET_SIZE(spec)) == 0)
        from = body_from;
      text = Decode(rest, from);
    } else if (kind == kTypedLiteral && type_alias) {
      // ':tstr|0|: "A | B"': the literal, whose quotes the hint's reading
      // takes off.
      static const char kStr[] = "str|0|: ";
      const Py_ssize_t sn = sizeof(kStr) - 1;
      if (rn < body_from + sn || memcmp(PyBytes_AS_STRING(rest) + body_from, kStr, sn) != 0) continue;
      text = Decode(rest, body_from + sn);
    } else if (kind == kFromImport) {
      Ref body = Decode(rest, body_from);
      if (!body || AddImportedAliasTargets(self, body.get(), ploc.get(), targets, depth) < 0) return -1;
      continue;
    } else {
      continue;
    }
    if (!text) return -1;
    Ref stripped = Strip(text.get());
    if (!stripped) return -1;
    if (PyUnicode_GET_LENGTH(stripped.get()) == 0) continue;
    // UserId = NewType('UserId', int): what its second argument names.
    stripped = NewTypeBase(stripped.get());
    if (!stripped) return -1;
    if (PyUnicode_GET_LENGTH(stripped.get()) == 0) continue;
    Ref target = Own(PyTuple_Pack(3, ploc.get(), pscope.get(), stripped.get()));
    if (!target || PyList_Append(targets, target.get()) < 0) return -1;
  }
  return 0;
}

// The (loc, scope name, text) an alias named by a hint's (dotted) name stands
// for: a list, empty for a name that no alias binds.
Ref AliasTargets(Resolver *self, PyObject *loc, PyObject *scope_name, PyObject *name) {
  Ref targets = Own(PyList_New(0));
  if (!targets) return Ref();
  Py_ssize_t n = PyUnicode_GET_LENGTH(name);
  Py_ssize_t dot = PyUnicode_FindChar(name, '.', 0, n, -1);
  if (dot == -2) return Ref();
  if (dot < 0) {
    Ref found = NameRecords(self, loc, scope_name, name);
    if (!found) return Ref();
    Ref it = Own(PyObject_GetIter(found.get()));
    if (!it) return Ref();
    while (PyObject *pair = PyIter_Next(it.get())) {
      Ref p = Own(pair);
      Ref rec, ibytes;
      if (!TakePair(pair, rec, ibytes)) return Ref();
      Ref rloc = REC_FIELD(rec.get(), loc);
      Ref rscope = rloc ? REC_FIELD(rec.get(), for_scope) : Ref();
      if (!rscope) return Ref();
      if (AddAliasTargets(self, ibytes.get(), rloc.get(), rscope.get(), targets.get(), 0) < 0) return Ref();
    }
    if (PyErr_Occurred()) return Ref();
    return targets;
  }
  // An alias of a module or a class: its record's name.
  Ref head = Slice(name, 0, dot);
  Ref leaf = head ? Slice(name, dot + 1, n) : Ref();
  if (!leaf) return Ref();
  Ref owners = TextOf(self, loc, scope_name, head.get());
  if (!owners) return Ref();
  Ref it = Own(PyObject_GetIter(owners.get()));
  if (!it) return Ref();
  while (PyObject *o = PyIter_Next(it.get())) {
    Ref owner = Own(o);
    int is_module = SingleFlag(o, "IsModule");
    if (is_module < 0) return Ref();
    int kind = KindOf(o);
    if (kind < 0) return Ref();
    Ref oloc = SINGLE_FIELD(o, loc);
    if (!oloc) return Ref();
    if (oloc.get() == Py_None) continue;
    Ref oscope;
    if (is_module) {
      oscope = Borrow(S(""));
    } else if (kind == static_cast<unsigned char>(kClass)) {
      oscope = SingleScopeName(o, false);
      if (!oscope) return Ref();
      if (!PyUnicode_Check(oscope.get())) continue;
    } else {
      continue;
    }
    Ref rec = Record(self, oloc.get(), oscope.get());
    if (!rec) return Ref();
    if (rec.get() == Py_None) continue;
    Ref ibytes = InfoBytes(rec.get(), leaf.get());
    if (!ibytes) return Ref();
    Ref rloc = REC_FIELD(rec.get(), loc);
    Ref rscope = rloc ? REC_FIELD(rec.get(), for_scope) : Ref();
    if (!rscope) return Ref();
    if (AddAliasTargets(self, ibytes.get(), rloc.get(), rscope.get(), targets.get(), 0) < 0) return Ref();
  }
  if (PyErr_Occurred()) return Ref();
  return targets;
}

// Adds to `result` what the aliases a hint's name binds stand for as hints.
// 0, or -1 with an exception.
int AddAliasHintValues(PyObject *engine, Resolver *self, PyObject *loc, PyObject *scope_name, PyObject *name,
                       PyObject *ctx, Ref &result) {
  if (gAliasDepth >= kMaxAliasDepth || !IsDottedNameText(name)) return 0;
  if (IsOneOf(name, {"None", "True", "False"})) return 0;
  Ref targets = AliasTargets(self, loc, scope_name, name);
  if (!targets) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(targets.get()); i++) {
    PyObject *t = PyList_GET_ITEM(targets.get(), i);
    Ref term = FullyScoped(PyTuple_GET_ITEM(t, 0), PyTuple_GET_ITEM(t, 1), PyTuple_GET_ITEM(t, 2));
    if (!term) return -1;
    ++gAliasDepth;
    Ref got = ResolveTypeHintTerm(engine, term.get(), ctx, reinterpret_cast<PyObject *>(self));
    --gAliasDepth;
    if (!got || UnionInto(result, std::move(got)) < 0) return -1;
  }
  return 0;
}

// Optional, Union and the forms that wrap one hint (Annotated, ClassVar,
// Final, Required, NotRequired) stand for what their items stand for as
// hints, read through this resolution, so that what an item keeps of its own
// items (the elements of Optional[List[Leaf]]) stays with it. 1 added, 0 for
// another form, -1 with an exception.
int AddItemFormValues(PyObject *engine, Resolver *self, PyObject *name, PyObject *subscripts, PyObject *loc,
                      PyObject *scope_name, PyObject *ctx, Ref &result) {
  bool optional = IsOneOf(name, {"Optional"}), any_item = IsOneOf(name, {"Union"});
  if (!optional && !any_item && !IsOneOf(name, {"Annotated", "ClassVar", "Final", "Required", "NotRequired"}))
    return 0;
  if (!PyUnicode_Check(subscripts) || !StartsWith(subscripts, '[')) return 0;
  Ref items = SplitItems(subscripts);
  if (!items) return -1;
  Py_ssize_t n = PyList_GET_SIZE(items.get());
  if (!any_item && n > 1) n = 1;
  for (Py_ssize_t i = 0; i < n; i++) {
    Ref term = FullyScoped(loc, scope_name, PyList_GET_ITEM(items.get(), i));
    if (!term) return -1;
    Ref got = ResolveTypeHintTerm(engine, term.get(), ctx, reinterpret_cast<PyObject *>(self));
    if (!got || UnionInto(result, std::move(got)) < 0) return -1;
  }
  if (optional && UnionInto(result, NoneOnly(engine)) < 0) return -1;
  return 1;
}

// The name a hint's name imports from the typing module (or
// typing_extensions) when the import gives it another ('Opt' of 'from typing
// import Optional as Opt'), else the name itself.
Ref ImportedFormName(Resolver *self, PyObject *loc, PyObject *scope_name, PyObject *name, bool *from_extensions) {
  *from_extensions = false;
  Ref found = NameRecords(self, loc, scope_name, name);
  if (!found) return Ref();
  Ref it = Own(PyObject_GetIter(found.get()));
  if (!it) return Ref();
  while (PyObject *pair = PyIter_Next(it.get())) {
    Ref p = Own(pair);
    Ref rec, ibytes;
    if (!TakePair(pair, rec, ibytes)) return Ref();
    if (!PyBytes_Check(ibytes.get())) continue;
    Ref parsed = ParsedInfo(ibytes.get());
    if (!parsed) return Ref();
    Ref parts = Own(PySequence_Tuple(Own(PySequence_GetItem(parsed.get(), 0)).get()));
    if (!parts) return Ref();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(parts.get()); i++) {
      PyObject *part = PyTuple_GET_ITEM(parts.get(), i);
      if (!PyTuple_Check(part) || PyTuple_GET_SIZE(part) != 5) continue;
      PyObject *rest = PyTuple_GET_ITEM(part, 2);
      long kind = PyLong_AsLong(PyTuple_GET_ITEM(part, 3));
      if (kind == -1 && PyErr_Occurred()) return Ref();
      if (static_cast<char>(kind) != kFromImport || !PyBytes_Check(rest) || PyBytes_GET_SIZE(rest) <= 2) continue;
      Ref body = Decode(rest, 2);
      Ref names = body ? SplitFromImport(body.get()) : Ref();
      if (!names) return Ref();
      PyObject *mod = PyTuple_GET_ITEM(names.get(), 0), *imported = PyTuple_GET_ITEM(names.get(), 1);
      if (IsOneOf(mod, {"typing", "typing_extensions"}) && PyUnicode_GET_LENGTH(imported) > 0) {
        *from_extensions = IsOneOf(mod, {"typing_extensions"});
        return Borrow(imported);
      }
    }
  }
  if (PyErr_Occurred()) return Ref();
  return Borrow(name);
}

// What typing's special form `form_name` with its subscripts (None: none)
// stands for, added to result: 0, or -1 with an exception.
int AddSpecialFormValues(PyObject *engine, PyObject *resolver, bool native, PyObject *typing_support,
                         PyObject *form_name, PyObject *subscripts, PyObject *loc, PyObject *scope_name, PyObject *ctx,
                         Ref &result) {
  Ref subs = Borrow(subscripts == Py_None ? S("") : subscripts);
  if (native) {
    int added = AddItemFormValues(engine, reinterpret_cast<Resolver *>(resolver), form_name, subs.get(), loc,
                                  scope_name, ctx, result);
    if (added) return added < 0 ? -1 : 0;
  }
  Ref got = CallMethod(typing_support, "_ResolveGetItemForSpecialForm", {form_name, subs.get(), loc, scope_name, ctx});
  if (!got) return -1;
  int t = PyObject_IsTrue(got.get());
  if (t <= 0) return t;
  Ref items = Own(PySet_New(got.get()));
  if (!items) return -1;
  if (native && NoteContainerFormHints(reinterpret_cast<Resolver *>(resolver), form_name, items.get(), loc,
                                       scope_name, subs.get()) < 0)
    return -1;
  return UnionInto(result, std::move(items));
}

// A value the resolver gives for a hint's head, turned into what the hint
// stands for and added to result.
int AddHintValue(PyObject *engine, PyObject *resolver, bool native, PyObject *typing_support, PyObject *value,
                 PyObject *form_name, PyObject *subscripts, PyObject *loc, PyObject *scope_name, PyObject *ctx,
                 Ref &result) {
  int kind = KindOf(value);
  if (kind < 0) return -1;
  if (kind == static_cast<unsigned char>(kClass)) {
    if (typing_support != Py_None) {
      int special = IsSpecialFormClass(typing_support, value);
      if (special < 0) return -1;
      if (special) {
        int has_subs = PyObject_IsTrue(subscripts);
        if (has_subs < 0) return -1;
        if (has_subs) {
          Ref defined = SingleScopeName(value, false);
          if (!defined) return -1;
          if (native && PyUnicode_Check(defined.get())) {
            if (!gFormNames && !(gFormNames = PyDict_New())) return -1;
            Ref name = FormName(defined.get());
            if (!name) return -1;
            int added = AddItemFormValues(engine, reinterpret_cast<Resolver *>(resolver), name.get(), subscripts, loc,
                                          scope_name, ctx, result);
            if (added) return added < 0 ? -1 : 0;
          }
          Ref got = CallMethod(typing_support, "_ResolveGetItemForSpecialForm",
                               {defined.get(), subscripts, loc, scope_name, ctx});
          if (!got) return -1;
          int t = PyObject_IsTrue(got.get());
          if (t < 0) return -1;
          Ref items = t ? Own(PySet_New(got.get())) : NewSet();
          if (!items) return -1;
          if (native && NoteContainerFormHints(reinterpret_cast<Resolver *>(resolver), defined.get(), items.get(),
                                               loc, scope_name, subscripts) < 0)
            return -1;
          if (UnionInto(result, std::move(items)) < 0) return -1;
        }
        return 0;
      }
    }
    Ref vloc = SINGLE_FIELD(value, loc);
    if (!vloc) return -1;
    Ref defined = SingleScopeName(value, false);
    if (!defined) return -1;
    int has_subs = PyObject_IsTrue(subscripts);
    if (has_subs < 0) return -1;
    // The builtin type subscripted, type[X], is the class X as typing's
    // Type[X] is, not an instance of type.
    if (has_subs && typing_support != Py_None && PyUnicode_Check(defined.get()) &&
        PyUnicode_CompareWithASCIIString(defined.get(), "type|0|") == 0) {
      Ref bloc = BuiltinLoc(engine);
      if (!bloc) return -1;
      int same = bloc.get() != Py_None ? PyObject_RichCompareBool(vloc.get(), bloc.get(), Py_EQ) : 0;
      if (same < 0) return -1;
      if (same) {
        Ref got = CallMethod(typing_support, "_ResolveGetItemForSpecialForm",
                             {S("Type"), subscripts, loc, scope_name, ctx});
        if (!got) return -1;
        Ref classes = Own(PySet_New(got.get()));
        if (!classes) return -1;
        return UnionInto(result, std::move(classes));
      }
    }
    Ref instance = Instance(vloc.get(), defined.get());
    if (!instance) return -1;
    if (instance.get() == Py_None) return 0;
    if (has_subs) {
      Ref cls = SingleScopeName(instance.get(), true);
      if (!cls) return -1;
      int eq = PyObject_RichCompareBool(cls.get(), S("tuple|0|"), Py_EQ);
      if (eq < 0) return -1;
      if (eq) {
        Ref own = ItemsTupleInstance(instance.get(), loc, scope_name, subscripts);
        if (!own) return -1;
        if (own.get() != Py_None) return PySet_Add(result.get(), own.get());
        if (native) {
          if (NoteHintItems(reinterpret_cast<Resolver *>(resolver), instance.get(), loc, scope_name, subscripts) < 0)
            return -1;
        } else if (!CallMethod(resolver, "NoteHintItems", {instance.get(), loc, scope_name, subscripts})) {
          return -1;
        }
      }
      if (native &&
          NoteContainerHints(reinterpret_cast<Resolver *>(resolver), instance.get(), loc, scope_name, subscripts) < 0)
        return -1;
    }
    return PySet_Add(result.get(), instance.get());
  }
  // A definition stays as it is, but for the typing module's special forms
  // written as functions decorated @_SpecialForm (Optional, Union,
  // LiteralString, ...) or @_LiteralSpecialForm (Literal), which stand for
  // what they name as below.
  if (namefacts::IsDefKind(static_cast<char>(kind))) {
    int form = HasDecorator(value, "_SpecialForm");
    if (form == 0) form = HasDecorator(value, "_LiteralSpecialForm");
    // typing_extensions' own decorators of its forms.
    for (const char *deco : {"_TypeAliasForm", "_ExtensionsSpecialForm", "_TypeGuardForm", "_UnpackSpecialForm"})
      if (form == 0) form = HasDecorator(value, deco);
    if (form < 0) return -1;
    if (!form) return PySet_Add(result.get(), value);
  }
  // Instances, modules and the like name no type. The typing module's special
  // forms are objects there (Optional, Union, List, ...): what they stand for
  // comes from the name the hint gives them and its subscripts.
  if (typing_support == Py_None) return 0;
  int is_special = IsSpecialFormText(typing_support, form_name);
  if (is_special <= 0) return is_special;
  Ref in_typing = CallEng("_InTypingModule", {typing_support, value});
  int t = Truth(in_typing);
  if (t <= 0) return t;
  return AddSpecialFormValues(engine, resolver, native, typing_support, form_name, subscripts, loc, scope_name, ctx,
                              result);
}

// The singles a type-hint term stands for: instances of the classes it names
// (None gives the None instance; a type variable gives nothing). A resolver
// passed in resolves the names and keeps the items of tuple hints.
Ref ResolveTypeHintTerm(PyObject *engine, PyObject *term_in, PyObject *ctx_in, PyObject *resolver_in) {
  Ref ctx = Borrow(ctx_in);
  if (ctx.get() == Py_None) {
    ctx = CallMethod(engine, "NewContext");
    if (!ctx) return Ref();
  }
  Ref cache = LocCache(engine);
  if (!cache) return Ref();
  Ref term;
  {
    PyObject *fn = PyObject_GetAttr(gNfModule, S("UnwrapTermAndPopPrefixes"));
    if (!fn) return Ref();
    term = CallV(fn, {term_in, cache.get()});
    Py_DECREF(fn);
    if (!term) return Ref();
  }
  Ref name = TERM_FIELD(term.get(), name);
  if (!name) return Ref();
  Ref text = Strip(name.get());
  if (!text) return Ref();
  if (!PyUnicode_Check(text.get())) {
    PyErr_Format(PyExc_TypeError, "hint text must be str, not %.200s", Py_TYPE(text.get())->tp_name);
    return Ref();
  }
  Ref loc, scope_name;
  // Where the names in the subscripts are read: a hint prefixed as the
  // typing module's ('().Type[C|0|]') names its form there, but the classes
  // in its subscripts where the hint is written.
  Ref sub_loc, sub_scope;
  PyObject *typing_prefix = *gNf.kTypingModuleSymbolDotStr;
  int typed = PyUnicode_Tailmatch(text.get(), typing_prefix, 0, PY_SSIZE_T_MAX, -1);
  if (typed < 0) return Ref();
  if (typed) {
    text = Slice(text.get(), PyUnicode_GET_LENGTH(typing_prefix), PyUnicode_GET_LENGTH(text.get()));
    if (!text) return Ref();
    loc = TypingLoc(engine);
    scope_name = Own(PyUnicode_New(0, 0));
    sub_loc = TERM_FIELD(term.get(), loc);
    if (!sub_loc) return Ref();
    if (sub_loc.get() == Py_None) {
      sub_loc = Borrow(loc.get());
      sub_scope = Borrow(scope_name.get());
    } else {
      sub_scope = TERM_FIELD(term.get(), scope_name);
    }
  } else {
    loc = TERM_FIELD(term.get(), loc);
    if (!loc) return Ref();
    scope_name = TERM_FIELD(term.get(), scope_name);
    if (!scope_name) return Ref();
    sub_loc = Borrow(loc.get());
    sub_scope = Borrow(scope_name.get());
  }
  if (!loc || !scope_name || !sub_loc || !sub_scope) return Ref();
  if (IsOneOf(text.get(), {"None", "NoneType"})) return NoneOnly(engine);
  Py_ssize_t n = PyUnicode_GET_LENGTH(text.get());
  if (n > 1) {
    Py_UCS4 q = Ch(text.get(), 0);
    if ((q == '\'' || q == '"') && Ch(text.get(), n - 1) == q) {
      text = Slice(text.get(), 1, n - 1);
      if (!text) return Ref();
    }
  }
  Ref alternatives;
  {
    Ref bare = Own(PyUnicode_Replace(text.get(), S("|0|"), S(""), -1));
    if (!bare) return Ref();
    Py_ssize_t bar = PyUnicode_FindChar(bare.get(), '|', 0, PyUnicode_GET_LENGTH(bare.get()), 1);
    if (bar == -2) return Ref();
    if (bar >= 0) {
      PyObject *fn = PyObject_GetAttr(gNfModule, S("SplitUnionTypeHint"));
      if (!fn) return Ref();
      alternatives = CallV(fn, {text.get()});
      Py_DECREF(fn);
    } else {
      alternatives = Own(PyList_New(1));
      if (alternatives) PyList_SET_ITEM(alternatives.get(), 0, Py_NewRef(text.get()));
    }
    if (!alternatives) return Ref();
  }
  Ref result = NewSet();
  if (!result) return Ref();
  Ref resolver = Borrow(resolver_in);
  if (resolver.get() == Py_None) {
    resolver = Own(MakeResolver(&ResolverType, engine, ctx.get()));
    if (!resolver) return Ref();
  }
  bool native = Py_TYPE(resolver.get()) == &ResolverType;
  Ref it = Own(PyObject_GetIter(alternatives.get()));
  if (!it) return Ref();
  while (PyObject *a = PyIter_Next(it.get())) {
    Ref alt = Own(a);
    if (IsOneOf(a, {"None", "NoneType"})) {
      if (UnionInto(result, NoneOnly(engine)) < 0) return Ref();
      continue;
    }
    // A scope name has its index before any subscripts: a form whose
    // subscripts hold a prefixed scope ('Union[:u... :sC|0| None]') is none.
    Py_ssize_t an = PyUnicode_GET_LENGTH(a);
    Py_ssize_t bar = PyUnicode_FindChar(a, '|', 0, an, 1);
    Py_ssize_t open = bar >= 0 ? PyUnicode_FindChar(a, '[', 0, an, 1) : -1;
    if (bar == -2 || open == -2) return Ref();
    bool indexed = bar >= 0 && (open < 0 || bar < open);
    if (indexed) {
      // A class written as its scope name (hint text of the engine and the
      // scanners): here, or else in the builtins module.
      Ref cls_loc = Borrow(loc.get());
      int here = lookup::HasClassRecord(engine, loc.get(), a, ctx.get());
      if (here < 0) return Ref();
      if (!here) {
        Ref bloc = BuiltinLoc(engine);
        if (!bloc) return Ref();
        if (bloc.get() != Py_None) {
          int there = lookup::HasClassRecord(engine, bloc.get(), a, ctx.get());
          if (there < 0) return Ref();
          if (there) cls_loc = std::move(bloc);
        }
      }
      Ref instance = Instance(cls_loc.get(), a);
      if (!instance) return Ref();
      if (instance.get() != Py_None && PySet_Add(result.get(), instance.get()) < 0) return Ref();
      continue;
    }
    Ref parts = Trailers(a);
    if (!parts) return Ref();
    Ref head_text = Borrow(a);
    Ref subscripts = Borrow(Py_None);
    int has_parts = PyObject_IsTrue(parts.get());
    if (has_parts < 0) return Ref();
    if (has_parts) {
      Py_ssize_t np = PyObject_Size(parts.get());
      if (np < 0) return Ref();
      if (np > 1) {
        Ref last = Own(PySequence_GetItem(parts.get(), np - 1));
        if (!last) return Ref();
        if (!PyUnicode_Check(last.get())) {
          PyErr_Format(PyExc_TypeError, "trailer must be str, not %.200s", Py_TYPE(last.get())->tp_name);
          return Ref();
        }
        if (StartsWith(last.get(), '[')) {
          Py_ssize_t na = PyUnicode_GET_LENGTH(a);
          head_text = Slice(a, 0, na - PyUnicode_GET_LENGTH(last.get()));
          if (!head_text) return Ref();
          subscripts = std::move(last);
        }
      }
    }
    Ref typing_support = Attr(engine, "_fTypingGenericSupport");
    if (!typing_support) return Ref();
    // The name the hint gives its head (the last part of a dotted name).
    Ref form_name = Strip(head_text.get());
    if (!form_name) return Ref();
    bool extension_form = false;
    Py_ssize_t dot = PyUnicode_FindChar(form_name.get(), '.', 0, PyUnicode_GET_LENGTH(form_name.get()), -1);
    if (dot == -2) return Ref();
    if (dot >= 0) {
      Ref owner = Slice(form_name.get(), 0, dot);
      form_name = owner ? Slice(form_name.get(), dot + 1, PyUnicode_GET_LENGTH(form_name.get())) : Ref();
      if (!form_name) return Ref();
      // te.Optional of 'import typing_extensions as te'.
      if (native && PyUnicode_IsIdentifier(owner.get())) {
        Ref owners = TextOf(reinterpret_cast<Resolver *>(resolver.get()), loc.get(), scope_name.get(), owner.get());
        if (!owners) return Ref();
        Ref oit = Own(PyObject_GetIter(owners.get()));
        if (!oit) return Ref();
        while (PyObject *o = PyIter_Next(oit.get())) {
          Ref hold = Own(o);
          int is_module = SingleFlag(o, "IsModule");
          if (is_module < 0) return Ref();
          if (!is_module) continue;
          Ref oloc = SINGLE_FIELD(o, loc);
          Ref modname = oloc ? CallEng("_ImportNameForLoc", {engine, oloc.get()}) : Ref();
          if (!modname) return Ref();
          if (IsOneOf(modname.get(), {"typing_extensions"})) extension_form = true;
        }
        if (PyErr_Occurred()) return Ref();
      }
    } else if (native && PyUnicode_IsIdentifier(form_name.get())) {
      // A form imported under another name (from typing import Optional
      // as Opt) is the form it imports.
      form_name = ImportedFormName(reinterpret_cast<Resolver *>(resolver.get()), loc.get(), scope_name.get(),
                                   form_name.get(), &extension_form);
      if (!form_name) return Ref();
    }
    // typing_extensions' forms stand for typing's, however the installed
    // module writes them (a re-export, a class, a decorated function).
    if (extension_form && typing_support.get() != Py_None) {
      int special = IsSpecialFormText(typing_support.get(), form_name.get());
      if (special < 0) return Ref();
      if (special) {
        if (AddSpecialFormValues(engine, resolver.get(), native, typing_support.get(), form_name.get(),
                                 subscripts.get(), sub_loc.get(), sub_scope.get(), ctx.get(), result) < 0)
          return Ref();
        continue;
      }
    }
    Ref values = native ? TextOf(reinterpret_cast<Resolver *>(resolver.get()), loc.get(), scope_name.get(),
                                 head_text.get())
                        : CallMethod(resolver.get(), "Text", {loc.get(), scope_name.get(), head_text.get()});
    if (!values) return Ref();
    Ref vit = Own(PyObject_GetIter(values.get()));
    if (!vit) return Ref();
    while (PyObject *v = PyIter_Next(vit.get())) {
      Ref value = Own(v);
      if (AddHintValue(engine, resolver.get(), native, typing_support.get(), v, form_name.get(), subscripts.get(),
                       sub_loc.get(), sub_scope.get(), ctx.get(), result) < 0)
        return Ref();
    }
    if (PyErr_Occurred()) return Ref();
    // A name an alias binds: what the alias's text stands for as a hint.
    if (native && subscripts.get() == Py_None) {
      Ref alias_name = Strip(head_text.get());
      if (!alias_name || AddAliasHintValues(engine, reinterpret_cast<Resolver *>(resolver.get()), loc.get(),
                                            scope_name.get(), alias_name.get(), ctx.get(), result) < 0)
        return Ref();
    }
  }
  if (PyErr_Occurred()) return Ref();
  return result;
}

PyObject *Mod_ResolveTypeHintTerm(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"engine", "term", "ctx", "resolver", nullptr};
  PyObject *a[4] = {};
  if (tvb::ParseArgs("_ResolveTypeHintTerm", args, nargs, kwnames, kw, 2, 4, a) < 0) return nullptr;
  if (Bind() < 0) return nullptr;
  return ResolveTypeHintTerm(a[0], a[1], a[2] ? a[2] : Py_None, a[3] ? a[3] : Py_None).release();
}

// tervan.canonicalize as the engine module's ReduceResolved finds it: the
// module object it was bound from, and its reducer factory.
PyObject *gCzModule = nullptr;
canonicalizer::Imports gCz;

// Whether a value survives a values-only reduction: it has a location, and it
// is no plain equivalent unless it is a module. 1 / 0, -1 on error.
int KeepAsValue(PyObject *s) {
  if (PyObject_TypeCheck(s, gNf.CSingleResolvedInfo)) {
    auto *o = reinterpret_cast<namefacts::CSingleResolvedInfoObject *>(s);
    if (!o->loc || o->loc == Py_None) return 0;
    if (o->kind != kPlainEquiv) return 1;
    int m = o->vtab->IsModule(o, 0);
    if (m < 0) return PyErr_Occurred() ? -1 : 0;
    return m != 0;
  }
  Ref loc = Attr(s, "loc");
  if (!loc) return -1;
  if (loc.get() == Py_None) return 0;
  Ref kind = Attr(s, "kind");
  if (!kind) return -1;
  int eq = PyObject_RichCompareBool(kind.get(), S("!"), Py_EQ);
  if (eq < 0) return -1;
  if (!eq) return 1;
  return Truth(CallMethod(s, "IsModule"));
}

}  // namespace

PyObject *ReduceResolved(PyObject *engine, PyObject *resolved, int values_only, int keep_hints, PyObject *ctx,
                         bool *handled) {
  *handled = true;
  if (Bind() < 0) return nullptr;
  *handled = false;
  if (ctx != Py_None && !PyObject_TypeCheck(ctx, gDf.CInferContext)) return nullptr;
  // Only the reducer module already imported, and the very module bound.
  PyObject *m = PyDict_GetItemWithError(PyImport_GetModuleDict(), S("tervan.canonicalize"));
  if (!m) {
    *handled = PyErr_Occurred() != nullptr;
    return nullptr;
  }
  if (!gCzModule) {
    int has = PyObject_HasAttrString(m, "ResolvedReducer");
    if (!has) return nullptr;
    if (canonicalizer::Bind(&gCz, true) < 0) {
      *handled = true;
      return nullptr;
    }
    gCzModule = Py_NewRef(m);
  }
  if (m != gCzModule) return nullptr;
  *handled = true;
  Ref copy = resolved == Py_None ? NewSet() : Own(PySet_New(resolved));
  if (!copy) return nullptr;
  Ref reducer = Own(gCz.ResolvedReducer(engine, keep_hints, 0, 0));
  if (!reducer) return nullptr;
  auto *r = reinterpret_cast<canonicalizer::CResolvedReducerObject *>(reducer.get());
  canonicalizer::ReduceResolvedOpt opt{1, ctx};
  Ref result = Own(canonicalizer::ReducerVtab(r)->ReduceResolved(r, copy.get(), 0, &opt));
  if (!result || !values_only) return result.release();
  Ref kept = NewSet();
  if (!kept) return nullptr;
  Ref it = Own(PyObject_GetIter(result.get()));
  if (!it) return nullptr;
  while (PyObject *s = PyIter_Next(it.get())) {
    Ref single = Own(s);
    int keep = KeepAsValue(s);
    if (keep < 0 || (keep && PySet_Add(kept.get(), s) < 0)) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  return kept.release();
}

// The typing support's GetClassDetailsByName as far as the engine's shared
// cache answers it: the details being built, or those the cache holds for
// the context; the engine module builds and stores what is not there.
// *handled is false (and nothing was asked) when the engine module must
// answer from the start: a context or an engine of another kind, or no
// shared cache made yet.
PyObject *ClassDetailsByName(PyObject *support, PyObject *loc, PyObject *class_name, PyObject *ctx, bool *handled) {
  *handled = true;
  if (Bind() < 0) return nullptr;
  *handled = false;
  if (Py_TYPE(ctx) != gDf.CInferContext) return nullptr;
  auto *ts = reinterpret_cast<CTypingGenericSupport *>(support);
  PyObject *engine = ts->_fEngine;
  if (!engine || Py_TYPE(engine) != gCoreType) return nullptr;
  PyObject *cache = reinterpret_cast<CDeduceCore *>(engine)->_fResolveCache;
  if (!cache || Py_TYPE(cache) != gDf.CContextAwareCache) return nullptr;
  *handled = true;
  // The engine module takes an empty cache for none.
  int in_use = PyObject_IsTrue(cache);
  if (in_use < 0) return nullptr;
  *handled = in_use != 0;
  if (!in_use) return nullptr;
  if (loc == Py_None) Py_RETURN_NONE;
  int t = PyObject_IsTrue(class_name);
  if (t <= 0) return t < 0 ? nullptr : Py_NewRef(Py_None);
  Ref hold_engine = Borrow(engine), hold_cache = Borrow(cache);
  Ref name = Own(gNf.EnsureScopeNameIndicies(class_name, 0));
  if (!name) return nullptr;
  Ref key = KeyOf(loc, name.get(), nullptr, nullptr);
  if (!key) return nullptr;
  PyObject *building = ts->_fClassDetailsCache;
  if (building && building != Py_None) {
    Ref hold = Borrow(building);
    Ref found = PyDict_CheckExact(building) ? DictGet(building, key.get()) : CallMethod(building, "get", {key.get()});
    if (!found) return nullptr;
    if (found.get() != Py_None) return found.release();
  }
  Ref cache_key = KeyOf(S("details"), loc, name.get(), nullptr);
  if (!cache_key) return nullptr;
  // The cache's own operation in place (its exact class, checked above).
  Ref found = Own(gDf.CContextAwareCache_vtab->FindCachedResult(
      reinterpret_cast<deduceframe::CContextAwareCacheObject *>(cache), cache_key.get(), ctx, 1));
  if (!found) return nullptr;
  if (found.get() != Py_None) return found.release();
  return CallEng("_SharedClassDetails", {support, engine, key.get(), ctx, cache, cache_key.get()}).release();
}

// Whether `single` is a class single, as the engine module tells it
// (getattr(single, 'kind', None) == namefacts.kClassKind): 1 / 0, or -1.
int IsClassKind(PyObject *single) {
  if (gNf.CSingleResolvedInfo && Py_TYPE(single) == gNf.CSingleResolvedInfo)
    return reinterpret_cast<namefacts::CSingleResolvedInfoObject *>(single)->kind == kClass;
  PyObject *raw = nullptr;
  if (_PyObject_LookupAttr(single, S("kind"), &raw) < 0) return -1;
  Ref kind = Own(raw ? raw : Py_NewRef(Py_None));
  Ref class_kind = Attr(gNfModule, "kClassKind");
  if (!class_kind) return -1;
  return PyObject_RichCompareBool(kind.get(), class_kind.get(), Py_EQ);
}

// The typing support's GetClassDetails (the details of the class single of
// a symbol or of its first class single) and GetClassDetailsForInstance (of
// the class of the first instance with a class), as the engine module's
// functions give them: through the support's GetClassDetailsByName.
PyObject *ClassDetailsOf(PyObject *support, PyObject *symbol, PyObject *ctx, bool for_instance) {
  if (Bind() < 0) return nullptr;
  Ref hold_symbol = Borrow(symbol);
  bool many = PyAnySet_Check(symbol) || PyList_Check(symbol) || PyTuple_Check(symbol);
  Ref it = many ? Own(PyObject_GetIter(symbol)) : Ref();
  if (many && !it) return nullptr;
  Ref single, cls;
  for (bool first = true;; first = false) {
    Ref v;
    if (many) {
      v = Own(PyIter_Next(it.get()));
      if (!v) {
        if (PyErr_Occurred()) return nullptr;
        break;
      }
    } else {
      if (!first) break;
      v = Borrow(symbol);
    }
    if (!for_instance) {
      if (!many && v.get() == Py_None) break;  // getattr(None, 'kind', None) is None
      int c = IsClassKind(v.get());
      if (c < 0) return nullptr;
      if (!c) continue;
      single = std::move(v);
      break;
    }
    if (v.get() == Py_None) continue;
    Ref name = SingleScopeName(v.get(), true);
    if (!name) return nullptr;
    int t = PyObject_IsTrue(name.get());
    if (t < 0) return nullptr;
    if (!t) continue;
    if (single) {
      // Instances of more than one class have no one class: none is taken
      // (which one came first would be the set's order).
      Ref a = SINGLE_FIELD(single.get(), loc), b = SINGLE_FIELD(v.get(), loc);
      if (!a || !b) return nullptr;
      int same = PyObject_RichCompareBool(a.get(), b.get(), Py_EQ);
      if (same > 0) same = PyObject_RichCompareBool(cls.get(), name.get(), Py_EQ);
      if (same < 0) return nullptr;
      if (!same) Py_RETURN_NONE;
      continue;
    }
    single = std::move(v);
    cls = std::move(name);
  }
  if (!single) Py_RETURN_NONE;
  Ref loc = SINGLE_FIELD(single.get(), loc);
  if (!loc) return nullptr;
  if (!cls && !(cls = SingleScopeName(single.get(), false))) return nullptr;
  auto *ts = reinterpret_cast<CTypingGenericSupport *>(support);
  Ref hold_support = Borrow(support);
  return TypingVtab(ts)->GetClassDetailsByName(ts, loc.get(), cls.get(), ctx, 0);
}

// The engine's NewContext: a top-level inference context with the engine's
// logger. Null without an exception when the context class is not the one
// bound here (the engine module's function answers then).
PyObject *NewContext(PyObject *engine, double end_time, int ignore_cache) {
  if (Bind() < 0) return nullptr;
  PyObject *m = PyDict_GetItemWithError(PyImport_GetModuleDict(), S("tervan.deduceframe"));
  if (!m) return nullptr;
  PyObject *type = nullptr;
  if (_PyObject_LookupAttr(m, S("CInferContext"), &type) < 0) return nullptr;
  Ref t = Own(type);
  if (t.get() != reinterpret_cast<PyObject *>(gDf.CInferContext)) return nullptr;
  Ref logger = Attr(engine, "fLog");
  if (!logger) return nullptr;
  // CInferContext(end_time=, logger=, ignore_cache=): made by the class's own
  // allocation and initialised through its native _Init, without the keyword
  // arguments built and parsed.
  static PyObject *no_args = nullptr;
  if (!no_args && !(no_args = PyTuple_New(0))) return nullptr;
  PyTypeObject *ctx_type = gDf.CInferContext;
  Ref ctx = Own(ctx_type->tp_new(ctx_type, no_args, nullptr));
  if (!ctx) return nullptr;
  deduceframe::InitOpt opt{5, end_time, nullptr, nullptr, logger.get(), ignore_cache ? 1 : 0, 0, 0, 0, nullptr};
  Ref r = Own(gDf.CInferContext_vtab->_Init(reinterpret_cast<deduceframe::CInferContextObject *>(ctx.get()), 0, &opt));
  if (!r) return nullptr;
  return ctx.release();
}

}  // namespace values

// Readies the resolver class and adds it and the parsing helpers to the
// module. 0, or -1 with an exception set.
int RegisterValues(PyObject *m, PyTypeObject *core_type) {
  values::gCoreType = core_type;
  PyTypeObject &t = values::ResolverType;
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  t.tp_new = values::Resolver_new;
  t.tp_traverse = values::Resolver_traverse;
  t.tp_clear = values::Resolver_clear;
  t.tp_dealloc = values::Resolver_dealloc;
  t.tp_methods = values::Resolver_methods;
  t.tp_getset = values::Resolver_getset;
  t.tp_doc =
      "_Resolver(engine, ctx): one top-level resolution: the engine, the context, the terms being resolved "
      "and what the resolution found so far.";
  if (PyType_Ready(&t) < 0) return -1;
  Py_INCREF(&t);
  if (PyModule_AddObject(m, "_Resolver", reinterpret_cast<PyObject *>(&t)) < 0) {
    Py_DECREF(&t);
    return -1;
  }
  return PyModule_AddFunctions(m, values::gModuleFunctions);
}

PyObject *Resolve(PyObject *engine, PyObject *term, PyObject *ctx) { return values::ResolveTerm(engine, term, ctx); }
PyObject *ReduceResolvedNative(PyObject *engine, PyObject *resolved, int values_only, int keep_hints, PyObject *ctx,
                               bool *handled) {
  return values::ReduceResolved(engine, resolved, values_only, keep_hints, ctx, handled);
}
// compute(arg) shared through a resolver's Shared, called in place for the
// resolver class itself; *handled is false (nothing done) for another kind of
// resolver.
PyObject *ResolverShared(PyObject *resolver, PyObject *key, PyObject *(*compute)(PyObject *, PyObject *),
                         PyObject *arg, bool *handled) {
  *handled = Py_TYPE(resolver) == &values::ResolverType;
  if (!*handled) return nullptr;
  if (values::Bind() < 0) return nullptr;
  Ref hold = Borrow(resolver);
  return values::Shared(reinterpret_cast<values::Resolver *>(resolver), key,
                        [compute, arg]() { return Own(compute(arg, nullptr)); })
      .release();
}
PyObject *ResolverFieldNative(PyObject *resolver, ResolverField field, bool *handled) {
  *handled = Py_TYPE(resolver) == &values::ResolverType;
  if (!*handled) return nullptr;
  auto *r = reinterpret_cast<values::Resolver *>(resolver);
  PyObject *v = field == ResolverField::kCtx ? r->fCtx : field == ResolverField::kBases ? r->fBases : r->fClassScopes;
  return Py_NewRef(v ? v : Py_None);  // as the field's attribute reads it
}
PyObject *RecentKey(PyObject *a, PyObject *b, PyObject *c, Py_hash_t *hash) {
  return values::KeyOf(a, b, c, hash).release();
}
PyObject *ResolverRecordNative(PyObject *resolver, PyObject *loc, PyObject *scope_name, bool *handled) {
  *handled = Py_TYPE(resolver) == &values::ResolverType;
  if (!*handled) return nullptr;
  if (values::Bind() < 0) return nullptr;
  Ref hold = Borrow(resolver);
  return values::Record(reinterpret_cast<values::Resolver *>(resolver), loc, scope_name).release();
}
PyObject *ResolverStarNameRecordNative(PyObject *resolver, PyObject *rec, PyObject *name, bool *handled) {
  *handled = Py_TYPE(resolver) == &values::ResolverType;
  if (!*handled) return nullptr;
  if (values::Bind() < 0) return nullptr;
  Ref hold = Borrow(resolver);
  return values::StarNameRecord(reinterpret_cast<values::Resolver *>(resolver), rec, name).release();
}
PyObject *ResolverTermNative(PyObject *resolver, PyObject *term, bool *handled) {
  *handled = Py_TYPE(resolver) == &values::ResolverType;
  if (!*handled) return nullptr;
  if (values::Bind() < 0) return nullptr;
  Ref hold = Borrow(resolver);
  return values::Term(reinterpret_cast<values::Resolver *>(resolver), term, true).release();
}
PyObject *ClassDetailsByNameNative(PyObject *support, PyObject *loc, PyObject *class_name, PyObject *ctx,
                                   bool *handled) {
  return values::ClassDetailsByName(support, loc, class_name, ctx, handled);
}
PyObject *ClassDetailsOfNative(PyObject *support, PyObject *symbol, PyObject *ctx, bool for_instance) {
  return values::ClassDetailsOf(support, symbol, ctx, for_instance);
}
PyObject *NewContextNative(PyObject *engine, double end_time, int ignore_cache) {
  return values::NewContext(engine, end_time, ignore_cache);
}
// Whether a single is an instance of a specialised tuple (the class name of
// its instances `tuple|0|[...]`), read in place for None and the exact single
// class: 1 / 0, -1 with an exception, -2 for another object (the engine's
// Python operation answers).
int SpecializedTupleSingleNative(PyObject *single) {
  if (single == Py_None) return 0;
  if (values::Bind() < 0) return -1;
  if (!values::gNf.CSingleResolvedInfo || Py_TYPE(single) != values::gNf.CSingleResolvedInfo) return -2;
  Ref cls = values::SingleScopeName(single, true);
  if (!cls) return -1;
  if (cls.get() == Py_None) return 0;
  if (!PyUnicode_CheckExact(cls.get())) return -2;
  Py_ssize_t n = PyUnicode_GET_LENGTH(cls.get());
  static const char kPrefix[] = "tuple|0|[";
  const Py_ssize_t m = sizeof(kPrefix) - 1;
  if (n < m + 1 || PyUnicode_READ_CHAR(cls.get(), n - 1) != ']') return 0;
  for (Py_ssize_t i = 0; i < m; i++) {
    if (PyUnicode_READ_CHAR(cls.get(), i) != static_cast<Py_UCS4>(kPrefix[i])) return 0;
  }
  return 1;
}

}  // namespace deducecore
