// Module tervan.namefacts: storage of the published variables, shared
// helpers, unpickling functions and the exec step.
#include "tervan/namefacts/nf_own.h"

#include <cstdarg>

namespace namefacts {

// ---------------------------------------------------------------------------
// Published variables and module-level state.

#define NF_DEFINE_VAR_(name, type) type name{};
// Every variable starts zeroed here, so an object pointer is null until SetObjectVariablesToNone
// runs in Exec. The same NF_VARIABLES list also drives the export table, the None step and the
// Python-visible constants, so a new entry reaches each of them at once and changes the count that
// UpdateConstants expects.
NF_VARIABLES(NF_DEFINE_VAR_)
#undef NF_DEFINE_VAR_

PyObject *gModule = nullptr;
// Body replaces this with the value of sys.maxsize; the initial value stays in force if sys has no
// such attribute.
Py_ssize_t gSysMaxsize = PY_SSIZE_T_MAX;
// Null until Body creates the object, between adding kPrefixMethods and kResolvedMethods.
PyObject *gArgTextSentinel = nullptr;
PyObject *gLocationModule = nullptr;
PyObject *gPyutilsModule = nullptr;
// Filled in two steps: ReadyClasses needs the base type and its vtable early, and BindFromBelow
// adds the handler-record and emission-stack types and the companion variables later.
destroyable::Imports gDestroyable;

namespace {

// The entries hold the addresses of the variables, not their values, so the table can be published
// while the variables are still None and remains right after SetConstants assigns them.
const tvb::VarExport kVarTable[] = {
#define NF_EXPORT_VAR_(name, type) TVB_EXPORT_VAR(namefacts, name, &name),
    NF_VARIABLES(NF_EXPORT_VAR_)
#undef NF_EXPORT_VAR_
};
const tvb::FuncExport kFuncTable[] = {
#define NF_EXPORT_FUNC_(name, ret, args) TVB_EXPORT_FUNC(namefacts, name),
    NF_FUNCTIONS(NF_EXPORT_FUNC_)
#undef NF_EXPORT_FUNC_
};
// A list entry added without updating the matching count stops the build here; Exec passes these
// counts to the publishing calls together with the tables.
static_assert(sizeof(kVarTable) / sizeof(kVarTable[0]) == kNumVariables);
static_assert(sizeof(kFuncTable) / sizeof(kFuncTable[0]) == kNumFunctions);

}  // namespace

// ---------------------------------------------------------------------------
// Helpers.

PyObject *ModuleAttr(const char *name) {
  // gModule is set by the first statement of Exec, so this error is what a caller gets when it
  // comes in before the module has begun to execute.
  if (!gModule) {
    PyErr_SetString(PyExc_SystemError, "tervan.namefacts is not initialised");
    return nullptr;
  }
  // The name texts are literals: one interned key each, its hash kept.
  PyObject *key = S(name);
  if (!key) return nullptr;
  // The last values found, kept while the module's dictionary keeps its
  // version.
  static tvb::ModuleAttrSlot slots[16];
  // The caller owns the result and must release it, as CallModuleAttr does once its call is done.
  return tvb::CachedModuleAttr(gModule, name, key, slots, 16);
}

// Moves the object out of the module attribute `key` and leaves None there, so a nested caller
// finds the slot empty instead of sharing the object. The caller gets an owned reference. A null
// result means either an empty slot or an error, so PyErr_Occurred must be checked to tell them
// apart.
PyObject *TakeSpare(PyObject *key, PyTypeObject *type) {
  if (!gModule) {
    PyErr_SetString(PyExc_SystemError, "tervan.namefacts is not initialised");
    return nullptr;
  }
  PyObject *dict = PyModule_GetDict(gModule);
  PyObject *o = PyDict_GetItemWithError(dict, key);  // borrowed
  if (!o) {
    if (PyErr_Occurred()) return nullptr;
    return nullptr;  // a deleted slot counts as empty
  }
  if (o == Py_None) return nullptr;
  // Python code can rebind the attribute, so the type is checked before a caller casts the object
  // to its C++ struct. A wrong object is reported and left in its slot.
  if (!PyObject_TypeCheck(o, type)) {
    PyErr_Format(PyExc_TypeError, "tervan.namefacts.%U holds %.200s, expected %.200s or None", key,
                 Py_TYPE(o)->tp_name, type->tp_name);
    return nullptr;
  }
  // The reference is taken before the slot is overwritten: the dictionary may hold the last one,
  // and storing None would then free the object being returned.
  Py_INCREF(o);
  if (PyDict_SetItem(dict, key, Py_None) < 0) {
    Py_DECREF(o);
    return nullptr;
  }
  return o;
}

// Counterpart of TakeSpare: stores `obj` under `key` in the module dictionary, which takes its own
// reference, so the caller keeps and must still release its own. Returns 0 on success and -1 with
// an error set.
int PutSpare(PyObject *key, PyObject *obj, bool only_if_empty) {
  if (!gModule) {
    PyErr_SetString(PyExc_SystemError, "tervan.namefacts is not initialised");
    return -1;
  }
  PyObject *dict = PyModule_GetDict(gModule);
  // With only_if_empty, an object already in the slot wins and the call still reports success with
  // 0, so the caller can't tell from the result whether `obj` was stored. A missing key and None
  // both count as empty.
  if (only_if_empty) {
    PyObject *o = PyDict_GetItemWithError(dict, key);
    if (!o && PyErr_Occurred()) return -1;
    if (o && o != Py_None) return 0;
  }
  return PyDict_SetItem(dict, key, obj);
}

// Calls whatever the module attribute is bound to at the moment, so a function replaced from
// Python is the one that runs. The arguments are borrowed, must end with a nullptr and may number
// at most 8.
PyObject *CallModuleAttr(const char *name, PyObject *arg1, ...) {
  PyObject *fn = ModuleAttr(name);
  if (!fn) return nullptr;
  PyObject *args[8];
  size_t n = 0;
  // A null arg1 means a call without arguments, and the variable list is then not read. This is
  // how ModuleAttrTruth can pass on a null `arg`.
  if (arg1) {
    args[n++] = arg1;
    va_list ap;
    va_start(ap, arg1);
    for (PyObject *a = va_arg(ap, PyObject *); a && n < 8; a = va_arg(ap, PyObject *)) args[n++] = a;
    va_end(ap);
  }
  PyObject *r = PyObject_Vectorcall(fn, args, n, nullptr);
  Py_DECREF(fn);
  return r;
}

// Three-way result: 1 for true, 0 for false, -1 with an error set if either the call or the truth
// test fails. Callers must test for -1 before using it as a condition.
int ModuleAttrTruth(const char *name, PyObject *arg) {
  PyObject *r = CallModuleAttr(name, arg, nullptr);
  if (!r) return -1;
  int t = PyObject_IsTrue(r);
  Py_DECREF(r);
  return t;
}

// Unlike PyObject_RichCompareBool, this doesn't treat identical objects as equal without asking
// them: a NaN compared with itself by Py_EQ gives 0 here, where the library call gives 1.
int CompareTruth(PyObject *a, PyObject *b, int op) {
  PyObject *r = PyObject_RichCompare(a, b, op);
  if (!r) return -1;
  int t = PyObject_IsTrue(r);
  Py_DECREF(r);
  return t;
}

PyObject *CallMethod(PyObject *obj, const char *name, PyObject *arg1, PyObject *arg2) {
  PyObject *args[3] = {obj, arg1, arg2};
  // The count includes obj itself, which PyObject_VectorcallMethod expects as the first argument.
  // With arg1 alone n is 2, with both it is 3; arg2 without arg1 is ignored and n is 1.
  size_t n = 1 + (arg1 ? 1 : 0) + (arg1 && arg2 ? 1 : 0);
  return PyObject_VectorcallMethod(S(name), args, n, nullptr);
}

int MethodTruth(PyObject *obj, const char *name, PyObject *arg1, PyObject *arg2) {
  // startswith / endswith of an exact str or bytes object by one text of its
  // own exact type are answered in place, as those methods answer them.
  if (arg1 && !arg2) {
    // dir uses the convention of PyUnicode_Tailmatch: -1 matches at the start, 1 at the end. Here
    // 0 means some other method, which takes the ordinary call below, as do subclasses, tuples of
    // prefixes and mixed str and bytes.
    int dir = strcmp(name, "startswith") == 0 ? -1 : strcmp(name, "endswith") == 0 ? 1 : 0;
    if (dir && PyUnicode_CheckExact(obj) && PyUnicode_CheckExact(arg1)) {
      // The end position is clipped to the length of the text, so the whole of obj is considered.
      // A negative result is an error and is passed on as -1.
      Py_ssize_t r = PyUnicode_Tailmatch(obj, arg1, 0, PY_SSIZE_T_MAX, dir);
      return r < 0 ? -1 : r > 0;
    }
    if (dir && PyBytes_CheckExact(obj) && PyBytes_CheckExact(arg1)) {
      Py_ssize_t n = PyBytes_GET_SIZE(obj), m = PyBytes_GET_SIZE(arg1);
      // Must come before the offset is computed, since n - m would be negative for a longer
      // argument. For endswith with b"abc" and b"bc", n is 3 and m is 2, so the comparison starts
      // at offset 1. An empty argument compares zero bytes and matches.
      if (m > n) return 0;
      const char *p = PyBytes_AS_STRING(obj) + (dir < 0 ? 0 : n - m);
      return memcmp(p, PyBytes_AS_STRING(arg1), static_cast<size_t>(m)) == 0;
    }
  }
  PyObject *r = CallMethod(obj, name, arg1, arg2);
  if (!r) return -1;
  int t = PyObject_IsTrue(r);
  Py_DECREF(r);
  return t;
}

// Lets a Python subclass replace a native method. Returns 0 if there is no override, and the
// caller then runs its own implementation with *out untouched. Returns 1 if the matter is settled:
// *out is then the owned result, or null with an error set.
int CallOverride(PyObject *self, PyTypeObject *native_type, const char *name, void *impl,
                 PyObject *const *args, size_t nargs, PyObject **out) {
  // An object of the native class itself overrides nothing: its name is not
  // even looked up.
  if (Py_TYPE(self) == native_type) return 0;
  PyObject *ov = tvb::FindOverride(self, native_type, S(name), impl);
  if (!ov) {
    // A null from FindOverride has two meanings. Only a pending error turns it into a handled
    // call; otherwise the native code would run with an exception already set.
    if (!PyErr_Occurred()) return 0;
    *out = nullptr;
    return 1;
  }
  *out = PyObject_Vectorcall(ov, args, nargs, nullptr);
  Py_DECREF(ov);
  return 1;
}

// Truth-value form of CallOverride with the same 0 or 1 result. When it returns 1, *out is 1 or 0
// for the answer and -2 if the override or its truth test raised; when it returns 0, *out is not
// written.
int CallOverrideTruth(PyObject *self, PyTypeObject *native_type, const char *name, void *impl,
                      PyObject *const *args, size_t nargs, int *out) {
  PyObject *r;
  if (!CallOverride(self, native_type, name, impl, args, nargs, &r)) return 0;
  int t = r ? PyObject_IsTrue(r) : -1;
  Py_XDECREF(r);
  *out = t < 0 ? -2 : t;
  return 1;
}

// Like the three helpers after it, this sets the exception and returns nullptr, so that a function
// returning an object can raise and leave in a single return statement.
PyObject *NoneHasNoAttr(const char *attr) {
  PyErr_Format(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'", attr);
  return nullptr;
}

PyObject *NoneHasNoLen() {
  PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
  return nullptr;
}

PyObject *ExpectedType(const char *expected, PyObject *got) {
  tvb::RaiseExpected(expected, got);
  return nullptr;
}

PyObject *BytesExpected(PyObject *got) {
  PyErr_Format(PyExc_TypeError, "expected bytes, %.200s found", Py_TYPE(got)->tp_name);
  return nullptr;
}

// Guards code that works on a str directly in place of calling `method` on it. None raises the
// AttributeError that a Python attribute access on None would give, and other types raise a
// TypeError. Subclasses of str pass.
int NeedStr(PyObject *s, const char *method) {
  if (PyUnicode_Check(s)) return 0;
  if (s == Py_None)
    NoneHasNoAttr(method);
  else
    ExpectedType("unicode", s);
  return -1;
}

// a + b; two exact bytes objects are joined by one copy (the + operator
// reaches their data through the buffer protocol).
PyObject *Add(PyObject *a, PyObject *b) {
  if (PyBytes_CheckExact(a) && PyBytes_CheckExact(b)) return JoinBytes(a, b);
  return PyNumber_Add(a, b);
}

// Joins up to five parts with a single allocation; the first null ends the list, so a part after a
// null is not used. The parts must be bytes objects, because the size and data macros do not check
// the type.
PyObject *JoinBytes(PyObject *a, PyObject *b, PyObject *c, PyObject *d, PyObject *e) {
  PyObject *parts[5] = {a, b, c, d, e};
  Py_ssize_t total = 0;
  int n = 0;
  for (; n < 5 && parts[n]; n++) total += PyBytes_GET_SIZE(parts[n]);
  // With a null source the new object's buffer is uninitialised, and the loop below must fill
  // exactly `total` bytes. Joining b":a" and b"xy" allocates 4 and copies at offsets 0 and 2.
  PyObject *r = PyBytes_FromStringAndSize(nullptr, total);
  if (!r) return nullptr;
  char *p = PyBytes_AS_STRING(r);
  for (int i = 0; i < n; i++) {
    memcpy(p, PyBytes_AS_STRING(parts[i]), PyBytes_GET_SIZE(parts[i]));
    p += PyBytes_GET_SIZE(parts[i]);
  }
  return r;
}

PyObject *SplitSuffixes3(PyObject *text) {
  PyObject *split = SplitScopeNameFromSuffixes(text, 0);
  // Checking the shape here lets callers read items 0 to 2 with the unchecked tuple macros.
  if (split && (!PyTuple_Check(split) || PyTuple_GET_SIZE(split) != 3)) {
    Py_DECREF(split);
    PyErr_SetString(PyExc_TypeError, "SplitScopeNameFromSuffixes did not return a 3-tuple");
    return nullptr;
  }
  return split;
}

// Goes through the singleton module on each call and keeps nothing, so the caller gets the manager
// that is current at that moment, as an owned reference.
PyObject *AnalysisMgr() {
  PyObject *mod = PyImport_ImportModule("singleton");
  if (!mod) return nullptr;
  PyObject *s = PyObject_CallMethod(mod, "GetSingletons", nullptr);
  Py_DECREF(mod);
  if (!s) return nullptr;
  PyObject *mgr = PyObject_GetAttrString(s, "fAnalysisMgr");
  Py_DECREF(s);
  return mgr;
}

PyObject *DefaultLocCache() {
  PyObject *mgr = AnalysisMgr();
  if (!mgr) return nullptr;
  PyObject *lc = PyObject_GetAttrString(mgr, "fLocCache");
  Py_DECREF(mgr);
  return lc;
}

// ---------------------------------------------------------------------------
// Unpickling: _RestoreXxx(cls, state) makes cls.__new__(cls) and hands the
// state to the class's __setstate__.

namespace {

// Shared body of the _Restore functions. Calling tp_new with no arguments skips __init__, so
// whatever the instance holds beyond the defaults of tp_new has to come from __setstate__.
PyObject *Restore(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, const char *fname,
                  PyTypeObject *base) {
  static const char *const kw[] = {"cls", "state", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs(fname, args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  // tp_new is called straight from the type that was passed in, so the class must be `base` or
  // derived from it; otherwise the result would lack the native layout this function is meant to
  // restore. The message names the class itself, or the type of the argument if that isn't a
  // class.
  if (!PyType_Check(a[0]) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(a[0]), base)) {
    PyErr_Format(PyExc_TypeError, "%s: %.200s is not a subclass of %.200s", fname,
                 PyType_Check(a[0]) ? reinterpret_cast<PyTypeObject *>(a[0])->tp_name : Py_TYPE(a[0])->tp_name,
                 base->tp_name);
    return nullptr;
  }
  PyTypeObject *cls = reinterpret_cast<PyTypeObject *>(a[0]);
  PyObject *empty = PyTuple_New(0);
  if (!empty) return nullptr;
  PyObject *self = cls->tp_new(cls, empty, nullptr);
  Py_DECREF(empty);
  if (!self) return nullptr;
  // The return value of __setstate__ carries no information and is dropped. If it raises, the
  // half-restored instance is released and does not reach the caller.
  PyObject *r = CallMethod(self, "__setstate__", a[1]);
  if (!r) {
    Py_DECREF(self);
    return nullptr;
  }
  Py_DECREF(r);
  return self;
}

#define NF_RESTORE_FN_(cls)                                                                   \
  PyObject *PyRestore##cls(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) { \
    return Restore(args, nargs, kw, "_Restore" #cls, &cls##_Type);                            \
  }
// Each use makes a PyRestore function tied to one native type; the name given to Restore appears
// in its error messages and matches the entry in kRestoreMethods.
NF_RESTORE_FN_(CSingleResolvedInfo)
NF_RESTORE_FN_(CLocationCache)
NF_RESTORE_FN_(CDefInfo)
NF_RESTORE_FN_(CArgTextInfo)
NF_RESTORE_FN_(CInfoBytesBuilder)
NF_RESTORE_FN_(CKindFilter)
#undef NF_RESTORE_FN_

}  // namespace

PyMethodDef kRestoreMethods[] = {
    {"_RestoreCSingleResolvedInfo", NF_FASTCALL(PyRestoreCSingleResolvedInfo), nullptr},
    {"_RestoreCLocationCache", NF_FASTCALL(PyRestoreCLocationCache), nullptr},
    {"_RestoreCDefInfo", NF_FASTCALL(PyRestoreCDefInfo), nullptr},
    {"_RestoreCArgTextInfo", NF_FASTCALL(PyRestoreCArgTextInfo), nullptr},
    {"_RestoreCInfoBytesBuilder", NF_FASTCALL(PyRestoreCInfoBytesBuilder), nullptr},
    {"_RestoreCKindFilter", NF_FASTCALL(PyRestoreCKindFilter), nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------
// Exec step.

namespace {

constexpr const char kFullName[] = "tervan.namefacts";

// Before publishing: every object variable None, the chars and kPrefixLen 0.
void SetObjectVariablesToNone() {
#define NF_NONE_VAR_(name, type) NoneIfObject(name);
  // The branch is picked at compile time from the declared type. Each pointer, whatever it points
  // to, gets its own reference to None, which SetObject later releases when the real value
  // arrives.
  auto NoneIfObject = [](auto &v) {
    using T = std::remove_reference_t<decltype(v)>;
    if constexpr (std::is_pointer_v<T>) {
      Py_INCREF(Py_None);
      v = reinterpret_cast<T>(Py_None);
    } else {
      v = 0;
    }
  };
  NF_VARIABLES(NF_NONE_VAR_)
#undef NF_NONE_VAR_
}

template <class T>
void SetObject(T &slot, PyObject *value) {  // steals `value`
  // The slot gets its new value before the old one is released, because releasing can run a
  // destructor, and code run from there must not find a dangling pointer in the slot.
  PyObject *old = reinterpret_cast<PyObject *>(slot);
  slot = reinterpret_cast<T>(value);
  Py_XDECREF(old);
}

// The classes, in order.
int ReadyClasses(PyObject *m) {
  // The base class has to be bound before CLocationCache is readied: its vtable is copied into the
  // start of CLocationCache's own and its type becomes tp_base, which PyType_Ready reads to set up
  // inheritance. Moving that ReadyType call up would leave the class without its base.
  if (tvb::ReadyType(m, &CSingleResolvedInfo_Type, &gCSingleResolvedInfoVtab) < 0) return -1;
  // CDestroyable just before CLocationCache.
  if (destroyable::BindBaseType(&gDestroyable) < 0) return -1;
  gCLocationCacheVtab.base = *gDestroyable.vtab;
  CLocationCache_Type.tp_base = gDestroyable.type;
  if (tvb::ReadyType(m, &CLocationCache_Type, &gCLocationCacheVtab) < 0) return -1;
  if (tvb::ReadyType(m, &CFullyScopedName_Type, nullptr) < 0) return -1;
  if (tvb::ReadyType(m, &CDefInfo_Type, nullptr) < 0) return -1;
  if (tvb::ReadyType(m, &CArgTextInfo_Type, nullptr) < 0) return -1;
  if (tvb::ReadyType(m, &CInfoBytesBuilder_Type, &gCInfoBytesBuilderVtab) < 0) return -1;
  if (tvb::ReadyType(m, &CKindFilter_Type, &gCKindFilterVtab) < 0) return -1;
  if (tvb::ReadyType(m, &MatchingInfoGen_Type, nullptr, false) < 0) return -1;
  if (tvb::ReadyType(m, &MatchingInfoAny_Type, nullptr, false) < 0) return -1;
  return 0;
}

// Binding helpers.
template <class V>
int BindClass(const char *mod, const char *cls, size_t size, PyTypeObject **type, V **vtab) {
  // The reference to the type passes to *type, replacing the one held before. A null `vtab` means
  // the caller doesn't need the class's vtable, and the lookup is skipped.
  PyTypeObject *t = tvb::ImportType(mod, cls, size);
  if (!t) return -1;
  Py_XSETREF(*type, t);
  if (vtab) {
    *vtab = static_cast<V *>(tvb::GetVtable(t));
    if (!*vtab) return -1;
  }
  return 0;
}

PyTypeObject *gBuiltinType = nullptr;

int BindFromBelow() {
  // builtins.type
  PyTypeObject *t = tvb::ImportType("builtins", "type", sizeof(PyHeapTypeObject));
  if (!t) return -1;
  Py_XSETREF(gBuiltinType, t);
  // octetpad classes
  if (BindClass("tervan.octetpad", "CWritableOctetPad", sizeof(octetpad::CWritableOctetPad),
                &octetpad::api.CWritableOctetPadType, &octetpad::api.WritableVtab) < 0)
    return -1;
  if (BindClass("tervan.octetpad", "CEncodedOctetPadReader", sizeof(octetpad::CEncodedOctetPadReader),
                &octetpad::api.CEncodedOctetPadReaderType, &octetpad::api.ReaderVtab) < 0)
    return -1;
  // textkit class
  if (BindClass(textkit::kModuleName, "_CTextPosInfo", sizeof(textkit::_CTextPosInfo),
                &textkit::api.CTextPosInfoType, &textkit::api.TextPosInfoVtab) < 0)
    return -1;
  // quickreach classes
  quickreach::Api &q = quickreach::api;
  if (BindClass(quickreach::kModuleName, "CLogger", sizeof(quickreach::CLogger), &q.CLoggerType,
                &q.CLoggerVtable) < 0 ||
      BindClass(quickreach::kModuleName, "CStringTokenizer", sizeof(quickreach::CStringTokenizer),
                &q.CStringTokenizerType, &q.CStringTokenizerVtable) < 0 ||
      BindClass(quickreach::kModuleName, "CNonNestedSearch", sizeof(quickreach::CNonNestedSearch),
                &q.CNonNestedSearchType, &q.CNonNestedSearchVtable) < 0)
    return -1;
  // destroyable companion classes
  void **none = nullptr;
  // The typed null pointer is needed because the template parameter V can't be deduced from a bare
  // nullptr; with it V is void and no vtable is fetched for these two classes.
  if (BindClass(destroyable::kModuleName, "_CHandlerRecord", sizeof(destroyable::_CHandlerRecord),
                &gDestroyable.handlerRecordType, none) < 0 ||
      BindClass(destroyable::kModuleName, "_CEmissionStackItem", sizeof(destroyable::_CEmissionStackItem),
                &gDestroyable.emissionStackItemType, none) < 0)
    return -1;
  // the clock
  if (TVB_IMPORT_VAR(quickreach::kModuleName, quickreach, __TimeFunc, q.TimeFunc) < 0) return -1;
  // destroyable variables
  if (destroyable::BindCompanions(&gDestroyable) < 0) return -1;
  // functions
  return BindBelowFunctions();
}

// Python-visible constants: the published variables minus the
// generic-alias pair and the builder, plus three text forms.
int UpdateConstants(PyObject *m, PyObject *argprefix_str, PyObject *itersub_str, PyObject *pkgdir) {
  // The constants are gathered in a separate dictionary and reach the module in a single update at
  // the end, so an error on the way leaves none of them half set. rc stays at -1 after the first
  // error, and put_obj and put_char then do nothing.
  PyObject *d = PyDict_New();
  if (!d) return -1;
  int rc = 0;
  auto put_obj = [&](const char *k, PyObject *v) {
    if (rc == 0 && PyDict_SetItemString(d, k, v) < 0) rc = -1;
  };
  auto put_char = [&](const char *k, char v) {
    if (rc) return;
    // A kind letter appears in Python as its character code, not as a one-character string:
    // kArgKind holds 'a', so Python sees 97.
    PyObject *i = PyLong_FromLong((long)v);
    if (!i) {
      rc = -1;
      return;
    }
    put_obj(k, i);
    Py_DECREF(i);
  };
  auto put = [&](const char *k, auto v) {
    using T = decltype(v);
    if constexpr (std::is_same_v<T, char>) {
      put_char(k, v);
    } else if constexpr (std::is_same_v<T, Py_ssize_t>) {
      PyObject *i = PyLong_FromSsize_t(v);
      if (!i) {
        rc = -1;
        return;
      }
      put_obj(k, i);
      Py_DECREF(i);
    } else {
      put_obj(k, reinterpret_cast<PyObject *>(v));
    }
  };
// Expands to one step per published variable. The two text forms are put in right behind kArgKind
// and kIterationSubscript, which fixes their place in the dictionary's insertion order.
// gInfoBytesBuilder is left out because it is still None at this point; Body adds it after
// creating the instance.
#define NF_PUT_(name, type)                                              \
  if (strcmp(#name, "kGenericTypeAliasPrefix") && strcmp(#name, "kGenericTypeAliasKind") && \
      strcmp(#name, "gInfoBytesBuilder"))                                \
    put(#name, name);                                                    \
  if (!strcmp(#name, "kArgKind")) put_obj("kArgPrefixStr", argprefix_str); \
  if (!strcmp(#name, "kIterationSubscript")) put_obj("kIterationSubscriptStr", itersub_str);
  NF_VARIABLES(NF_PUT_)
#undef NF_PUT_
  put_obj("kPackageDirScope", pkgdir);
  // Three names are skipped and three are added, so the total equals the number of entries in
  // NF_VARIABLES. Adding or removing a variable there means changing this number too.
  if (rc == 0 && PyDict_GET_SIZE(d) != 81) {
    PyErr_SetString(PyExc_SystemError, "tervan.namefacts: wrong number of constants");
    rc = -1;
  }
  if (rc == 0) {
    PyObject *md = PyModule_GetDict(m);  // borrowed
    PyObject *upd = PyObject_GetAttrString(md, "update");
    if (!upd) {
      rc = -1;
    } else {
      PyObject *empty = PyTuple_New(0);
      // Equivalent to update(**d) on the module dictionary: the constants travel as keyword
      // arguments, which works because the keys are strings, and the positional tuple is required
      // even though it is empty.
      PyObject *r = empty ? PyObject_Call(upd, empty, d) : nullptr;
      Py_XDECREF(empty);
      Py_DECREF(upd);
      if (!r) rc = -1;
      Py_XDECREF(r);
    }
  }
  Py_DECREF(d);
  return rc;
}

PyObject *BytesConst(const char *s) { return PyBytes_FromString(s); }

// Kind prefixes and letters, the typing-module symbols and the scope-name texts.
int SetConstants(PyObject *m) {
  // One row sets two variables from a single text, so a prefix and its kind letter can't drift
  // apart.
  struct KindRow {
    PyObject **prefix;
    char *kind;
    const char *value;
  };
  const KindRow rows[] = {
      {&kSetPrefix, &kSetKind, ":n"},
      {&kGetPrefix, &kGetKind, ":g"},
      {&kSetTypeHintPrefix, &kSetTypeHintKind, ":H"},
      {&kNonlocalPrefix, &kNonlocalKind, ":o"},
      {&kGlobalPrefix, &kGlobalKind, ":G"},
      {&kWithinExprPrefix, &kWithinExprKind, ":h"},
      {&kImportPrefix, &kImportKind, ":p"},
      {&kFromImportPrefix, &kFromImportKind, ":f"},
      {&kImportAsNamePrefix, &kImportAsNameKind, ":A"},
      {&kDecoratorPrefix, &kDecoratorKind, ":@"},
      {&kSpecificScopePrefix, &kSpecificScopeKind, ":s"},
      {&kSpecificUrlPrefix, &kSpecificUrlKind, ":u"},
      {&kBuiltinModulePrefix, &kBuiltinModuleKind, ":B"},
      {&kTypingModulePrefix, &kTypingModuleKind, ":T"},
      {&kBuiltinClassPrefix, &kBuiltinClassKind, ":b"},
      {&kTypedLiteralPrefix, &kTypedLiteralKind, ":t"},
      {&kArgPrefix, &kArgKind, ":a"},
      {&kTypeHintPrefix, &kTypeHintKind, ":y"},
      {&kPlainEquivSpec, &kPlainEquivKind, ":!"},
      {&kExpressionEquivPrefix, &kExpressionEquivKind, ":O"},
      {&kMethodPrefix, &kMethodKind, ":m"},
      {&kUnboundMethodPrefix, &kUnboundMethodKind, ":U"},
      {&kFunctionPrefix, &kFunctionKind, ":d"},
      {&kClassPrefix, &kClassKind, ":c"},
      {&kSelfPrefix, &kSelfKind, ":l"},
      {&kInstancePrefix, &kInstanceKind, ":i"},
      {&kModulePrefix, &kModuleKind, ":M"},
      {&kInferredTypeHintPrefix, &kInferredTypeHintKind, ":Y"},
      {&kConditionalPrefix, &kConditionalKind, ":I"},
      {&kCalledPrefix, &kCalledKind, ":C"},
      {&kTypeParameterPrefix, &kTypeParameterKind, ":P"},
      {&kGenericTypeAliasPrefix, &kGenericTypeAliasKind, ":G"},
      {&kDefLineScopePrefix, &kDefLineScopeKind, ":D"},
  };
  for (const KindRow &r : rows) {
    PyObject *b = BytesConst(r.value);
    if (!b) return -1;
    // SetObject takes over the reference, and b remains usable afterwards because the slot keeps
    // it alive. The kind is the second character: ":a" gives kArgPrefix b":a" and kArgKind 'a'.
    SetObject(*r.prefix, b);
    *r.kind = PyBytes_AS_STRING(b)[1];
    if (r.prefix == &kDecoratorPrefix) {
      PyObject *suffix = BytesConst(":");
      if (!suffix) return -1;
      SetObject(kClassInstanceSuffix, suffix);
      if (PyModule_AddObject(m, "kClassInstanceSuffixAsStr", PyUnicode_FromString(":")) < 0) return -1;
    }
  }
  // argstr and itersub have no C++ variable of their own. They are made here from the bytes
  // constants and handed to UpdateConstants, which publishes them under their Python names.
  PyObject *argstr = tk::AsStr(kArgPrefix);
  if (!argstr) return -1;
  PyObject *v = BytesConst("[]");
  if (!v) return -1;
  SetObject(kIterationSubscript, v);
  PyObject *itersub = tk::AsStr(kIterationSubscript);
  if (!itersub) return -1;
  if (!(v = BytesConst("()"))) return -1;
  SetObject(kTypingModuleSymbol, v);
  if (!(v = tk::AsStr(kTypingModuleSymbol))) return -1;
  SetObject(kTypingModuleSymbolStr, v);
  PyObject *dot = BytesConst(".");
  if (!dot) return -1;
  // The longer symbols are built from the base one, giving b"()." here and b"().Any" below, each
  // followed by a str copy. Changing kTypingModuleSymbol therefore changes the whole family.
  v = Add(kTypingModuleSymbol, dot);
  Py_DECREF(dot);
  if (!v) return -1;
  SetObject(kTypingModuleSymbolDot, v);
  if (!(v = tk::AsStr(kTypingModuleSymbolDot))) return -1;
  SetObject(kTypingModuleSymbolDotStr, v);
  PyObject *any = BytesConst(".Any");
  if (!any) return -1;
  v = Add(kTypingModuleSymbol, any);
  Py_DECREF(any);
  if (!v) return -1;
  SetObject(kTypingModuleSymbolDotAny, v);
  if (!(v = tk::AsStr(kTypingModuleSymbolDotAny))) return -1;
  SetObject(kTypingModuleSymbolDotAnyStr, v);
  // Must agree with the rows above, where each prefix is a colon and one letter: ":a" is 2
  // characters long.
  kPrefixLen = 2;
  // SetObject steals a reference, while the interned text from S is not the caller's to give away,
  // so NewRef supplies one. PyModule_AddObjectRef on the next line takes its own and needs none.
  SetObject(kScopeIndexSep, NewRef(S("|")));
  if (PyModule_AddObjectRef(m, "kScopeNameSep", S(".")) < 0) return -1;
  SetObject(kModuleScopeName, NewRef(S("")));
  SetObject(kWildcardScope, NewRef(S("*")));
  PyObject *pkgdir = NewRef(S("<dir>"));
  SetObject(kDefLineScopeName, NewRef(S("<def>")));
  v = PyUnicode_Concat(S("."), kDefLineScopeName);
  if (!v) return -1;
  SetObject(_kDotLineScopeName, v);
  // Has to follow the assignments above, because it copies the current values of the variables; a
  // constant set after this call would show up in Python as None or 0.
  int rc = UpdateConstants(m, argstr, itersub, pkgdir);
  Py_DECREF(argstr);
  Py_DECREF(itersub);
  Py_DECREF(pkgdir);
  return rc;
}

// While assertions run: two fully scoped names of the same values must be
// equal and hash alike (records and caches key on them).
int CheckFullyScopedNameIdentity() {
  if (!AssertOn()) return 0;
  PyObject *args = Py_BuildValue("(Oss)", Py_None, "", "");
  if (!args) return -1;
  PyObject *a = PyObject_Call(reinterpret_cast<PyObject *>(&CFullyScopedName_Type), args, nullptr);
  PyObject *b = a ? PyObject_Call(reinterpret_cast<PyObject *>(&CFullyScopedName_Type), args, nullptr) : nullptr;
  Py_DECREF(args);
  // Success has to be earned: rc becomes 0 only when the two objects compare equal and their
  // hashes match. A failed construction, comparison or hash leaves -1 with its own exception, and
  // a mismatch raises an assertion.
  int rc = -1;
  if (a && b) {
    int eq = PyObject_RichCompareBool(a, b, Py_EQ);
    if (eq == 0) {
      tvb::RaiseAssertion();
    } else if (eq > 0) {
      // PyObject_Hash returns -1 only on error, so the second hash is not attempted after the
      // first has failed, which keeps the original exception in place.
      Py_hash_t ha = PyObject_Hash(a), hb = ha == -1 ? -1 : PyObject_Hash(b);
      if (ha != -1 && hb != -1) {
        if (ha == hb)
          rc = 0;
        else
          tvb::RaiseAssertion();
      }
    }
  }
  Py_XDECREF(a);
  Py_XDECREF(b);
  return rc;
}

// Imports a module and binds it in the namespace under `asname`. For a dotted name the import call
// returns the submodule itself, so "vornbase.location" yields location, not vornbase. If `keep` is
// given and the binding worked, our reference moves there; otherwise it is released.
int ImportInto(PyObject *m, const char *modname, const char *asname, PyObject **keep = nullptr) {
  PyObject *mod = PyImport_ImportModule(modname);
  if (!mod) return -1;
  int rc = PyObject_SetAttrString(m, asname, mod);
  if (keep && rc == 0)
    Py_XSETREF(*keep, mod);
  else
    Py_DECREF(mod);
  return rc;
}

// Adds the functions of `defs` whose names the module does not have yet.
int AddMissingFunctions(PyObject *m, PyMethodDef *defs) {
  for (PyMethodDef *d = defs; d->ml_name; d++) {
    int has = PyObject_HasAttrString(m, d->ml_name);
    if (has) continue;
    PyObject *name = PyModule_GetNameObject(m);
    if (!name) return -1;
    // The function object keeps a pointer to its definition instead of a copy, so `defs` must be a
    // table that lives as long as the process.
    PyObject *fn = PyCFunction_NewEx(d, m, name);
    Py_DECREF(name);
    if (!fn) return -1;
    // PyModule_AddObject takes over the reference only when it succeeds, which is why the failure
    // path releases fn.
    if (PyModule_AddObject(m, d->ml_name, fn) < 0) {
      Py_DECREF(fn);
      return -1;
    }
  }
  return 0;
}

// Fills the module in a fixed order and stops at the first error. It relies on Exec having readied
// the classes and bound the imports, since it creates CFullyScopedName and CInfoBytesBuilder
// instances along the way.
int Body(PyObject *m) {
  // Python-visible forms of the inline helpers (IsDefKind's wrapper
  // first; it is rebound below once _ByteCodeIsDefKind exists).
  {
    PyObject *name = PyModule_GetNameObject(m);
    if (!name) return -1;
    PyObject *fn = PyCFunction_NewEx(&kIsDefKindWrapperDef, m, name);
    Py_DECREF(name);
    if (!fn || PyModule_AddObject(m, "IsDefKind", fn) < 0) {
      Py_XDECREF(fn);
      return -1;
    }
  }
  // The modules the namespace holds.
  if (ImportInto(m, "sys", "sys") < 0 || ImportInto(m, "ast", "ast") < 0 ||
      ImportInto(m, "tervan._quickreach", "_quickreach") < 0 || ImportInto(m, "tervan.textkit", "textkit") < 0 ||
      ImportInto(m, "screenkit.widgetglue", "widgetglue") < 0 || ImportInto(m, "tervan", "tervan") < 0 ||
      ImportInto(m, "vornbase.location", "location", &gLocationModule) < 0 ||
      ImportInto(m, "vornbase.pyutils", "pyutils", &gPyutilsModule) < 0 ||
      ImportInto(m, "vornbase", "vornbase") < 0 || ImportInto(m, "singleton", "singleton") < 0)
    return -1;
  gSysMaxsize = PY_SSIZE_T_MAX;
  {
    PyObject *mx = PySys_GetObject("maxsize");  // borrowed
    if (mx) {
      Py_ssize_t v = PyLong_AsSsize_t(mx);
      // -1 alone could be a real value, so the error indicator decides. A sys.maxsize that is not
      // an integer or doesn't fit makes the import fail.
      if (v == -1 && PyErr_Occurred()) return -1;
      gSysMaxsize = v;
    }
  }
  if (SetConstants(m) < 0) return -1;
  if (CheckFullyScopedNameIdentity() < 0) return -1;
  // Functions and methods, module-level objects.
  if (PyModule_AddFunctions(m, kKindMethods) < 0) return -1;
  {
    // From here on Python sees the same object under IsDefKind and _ByteCodeIsDefKind; the wrapper
    // added at the start served only until kKindMethods was in place.
    PyObject *bc = PyObject_GetAttrString(m, "_ByteCodeIsDefKind");
    if (!bc || PyModule_AddObject(m, "IsDefKind", bc) < 0) {
      Py_XDECREF(bc);
      return -1;
    }
  }
  if (PyModule_AddFunctions(m, kBuilderMethods) < 0) return -1;
  {
    PyObject *b = PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&CInfoBytesBuilder_Type));
    if (!b) return -1;
    // The C++ variable takes over the new reference, and the dictionary built next holds its own,
    // so rebinding the name from Python does not free the builder that native code uses.
    SetObject(gInfoBytesBuilder, b);
    PyObject *d = Py_BuildValue("{sO}", "gInfoBytesBuilder", b);
    if (!d) return -1;
    int rc = PyDict_Update(PyModule_GetDict(m), d);
    Py_DECREF(d);
    if (rc < 0) return -1;
  }
  if (PyModule_AddFunctions(m, kPrefixMethods) < 0) return -1;
  // A bare object() equals nothing but itself, so no ordinary value can be mistaken for it.
  gArgTextSentinel = PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&PyBaseObject_Type));
  if (!gArgTextSentinel) return -1;
  if (PyModule_AddFunctions(m, kResolvedMethods) < 0) return -1;
  if (PyModule_AddFunctions(m, kDefInfoMethods) < 0) return -1;
  if (PyModule_AddFunctions(m, kLocCacheMethods) < 0) return -1;
  if (PyModule_AddFunctions(m, kTypeHintMethods) < 0) return -1;
  // The scope-name and expression-text code: its functions, its objects.
  if (PyModule_AddFunctions(m, kScopeNameMethods) < 0) return -1;
  // Runs before the fallback table is applied, because AddMissingFunctions skips names that
  // already exist; in the reverse order the fallbacks would be installed first.
  if (ExecScopeNames(m) < 0) return -1;
  // Only what the scope-name code did not provide.
  if (AddMissingFunctions(m, kScopeFallbackMethods) < 0) return -1;
  // Restore functions of pickled instances.
  if (PyModule_AddFunctions(m, kRestoreMethods) < 0) return -1;
  return 0;
}

// Runs once the import system has created the module object. gModule comes first because the
// helpers above refuse to work without it, and it is a borrowed pointer. Each failing step ends in
// FailInit, whose result becomes the result of the import.
int Exec(PyObject *m) {
  gModule = m;
  if (tvb::CheckRuntimeVersion(kFullName) < 0) return tvb::FailInit(kFullName);
  if (tvb::EnterSysModules(m, kFullName) < 0) return tvb::FailInit(kFullName);
  SetObjectVariablesToNone();
  // Everything is published before anything below is imported.
  if (tvb::PublishVariables(m, kVarTable, kNumVariables) < 0 ||
      tvb::PublishFunctions(m, kFuncTable, kNumFunctions) < 0)
    return tvb::FailInit(kFullName);
  // The native types must be ready before Body, which calls two of them to make instances.
  if (ReadyClasses(m) < 0) return tvb::FailInit(kFullName);
  if (BindFromBelow() < 0) return tvb::FailInit(kFullName);
  if (Body(m) < 0) return tvb::FailInit(kFullName);
  return 0;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(Exec)},
    {0, nullptr},
};

// The state size is 0 because the module's state lives in C++ globals instead of per-module
// memory. Multi-phase initialisation, which kSlots asks for, doesn't accept a negative size.
PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT,
    "tervan.namefacts",
    "Symbol kinds, info bytes, scope names, resolved infos and the location cache.",
    0,
    nullptr,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace namefacts

// Hands back the definition, not a finished module: the import system creates the module from it
// and then calls Exec through the slot. The name must stay PyInit_ plus the last part of the
// module name, unmangled and exported, or the import can't find it.
extern "C" __attribute__((visibility("default"))) PyObject *PyInit_namefacts() {
  return PyModuleDef_Init(&namefacts::kModuleDef);
}
