// Internal declarations shared by the sources of tervan.deducequirks.
#pragma once

#include "tervan/deducequirks/deducequirks_api.h"
#include "host/deducecore/deducecore_api.h"
#include "tervan/binding/tvref.h"

#include <utility>

namespace deducequirks {

using tvb::Ref;

struct Globals {
  destroyable::Imports d;
  deducecore::Imports dc;
  PyTypeObject *inferContextType = nullptr;  // tervan.deduceframe.CInferContext (or null: none)
  PyTypeObject *suggestMakerType = nullptr;  // tervan.suggestmaker.CSuggestMaker (or null: none)
  PyTypeObject *singleResolvedType = nullptr;
  PyTypeObject *locCacheType = nullptr;
  PyObject *nf = nullptr;                  // tervan.namefacts
  PyObject *exhausted = nullptr;           // the iterators' end marker
  PyObject *defOrImportKindFilter = nullptr;  // gDefOrImportKindFilter
  long kClassKind = 0, kFunctionKind = 0, kTypeHintKind = 0, kSetTypeHintKind = 0, kPlainEquivKind = 0;
  PyObject *kTypeHintPrefix = nullptr, *kInferredTypeHintPrefix = nullptr, *kSetTypeHintPrefix = nullptr;
  PyObject *kTypingModuleSymbolDot = nullptr, *kModuleScopeName = nullptr;
  Py_ssize_t kPrefixLen = 2;
};
extern Globals g;

extern PyTypeObject SupportType, HandlerType, TypeVarType, DefnType, NamedTupleType, EnumType, TupleType;
extern _CTypeVarSupport_vtab gTypeVarVtab;
extern _CNamedTupleSupport_vtab gNamedTupleVtab;
extern _CEnumSupport_vtab gEnumVtab;
extern _CSpecializedTupleSupport_vtab gTupleVtab;

inline PyObject *S(const char *s) { return tvb::InternStatic(s); }
inline PyObject *NewRef(PyObject *o) {
  Py_INCREF(o);
  return o;
}
inline PyObject *None() { return NewRef(Py_None); }

// fn(args...): a new reference or null.
template <class... A>
PyObject *Call(PyObject *fn, A... a) {
  PyObject *v[] = {nullptr, a...};
  return PyObject_Vectorcall(fn, v + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}
// obj.name(args...)
template <class... A>
PyObject *Meth(PyObject *obj, const char *name, A... a) {
  PyObject *v[] = {obj, a...};
  return PyObject_VectorcallMethod(S(name), v, 1 + sizeof...(A), nullptr);
}
// tervan.namefacts.name(args...)
template <class... A>
PyObject *NF(const char *name, A... a) {
  Ref fn(PyObject_GetAttrString(g.nf, name));
  if (!fn) return nullptr;
  return Call(fn.get(), a...);
}
// Truth of a new reference (dropped): 1 / 0 / -1.
inline int Truth(PyObject *r) {
  if (!r) return -1;
  int t = PyObject_IsTrue(r);
  Py_DECREF(r);
  return t;
}
// Attribute of a field that may be None: AttributeError as the interpreter words it.
inline int NotNone(PyObject *o, const char *attr) {
  if (o && o != Py_None) return 0;
  PyErr_Format(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'", attr);
  return -1;
}
// text as str (bytes decoded as UTF-8).
inline PyObject *AsStr(PyObject *o) {
  if (PyUnicode_Check(o)) return NewRef(o);
  if (PyBytes_Check(o)) return PyUnicode_DecodeUTF8(PyBytes_AS_STRING(o), PyBytes_GET_SIZE(o), nullptr);
  if (PyByteArray_Check(o)) return PyUnicode_DecodeUTF8(PyByteArray_AS_STRING(o), PyByteArray_GET_SIZE(o), nullptr);
  tvb::RaiseExpected("unicode", o);
  return nullptr;
}
inline PyObject *AsUtf8(PyObject *o) {
  if (PyBytes_Check(o)) return NewRef(o);
  if (PyUnicode_Check(o)) return PyUnicode_AsUTF8String(o);
  tvb::RaiseExpected("bytes", o);
  return nullptr;
}
// Whether str `s` starts with `prefix` (ASCII).
inline bool StartsWith(PyObject *s, const char *prefix) {
  if (!PyUnicode_Check(s)) return false;
  Py_ssize_t n = (Py_ssize_t)strlen(prefix);
  if (PyUnicode_GET_LENGTH(s) < n) return false;
  for (Py_ssize_t i = 0; i < n; i++)
    if (PyUnicode_READ_CHAR(s, i) != (Py_UCS4)(unsigned char)prefix[i]) return false;
  return true;
}
inline Py_UCS4 FirstChar(PyObject *s) { return PyUnicode_GET_LENGTH(s) ? PyUnicode_READ_CHAR(s, 0) : 0; }
inline Py_UCS4 LastChar(PyObject *s) {
  Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  return n ? PyUnicode_READ_CHAR(s, n - 1) : 0;
}

// Walks a set in set order, calling fn(item) -> 0 / -1; RuntimeError when the
// set changes size during the walk.
template <class F>
int WalkSet(PyObject *set, F fn) {
  if (!PyAnySet_Check(set)) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object is not iterable", Py_TYPE(set)->tp_name);
    return -1;
  }
  Py_ssize_t pos = 0, size = PySet_GET_SIZE(set);
  PyObject *key;
  Py_hash_t hash;
  while (_PySet_NextEntry(set, &pos, &key, &hash)) {
    Py_INCREF(key);
    int rc = fn(key);
    Py_DECREF(key);
    if (rc < 0) return -1;
    if (PySet_GET_SIZE(set) != size) {
      PyErr_SetString(PyExc_RuntimeError, "set changed size during iteration");
      return -1;
    }
  }
  return 0;
}
// Appends to a list made on first use.
inline int Take(Ref &taken, PyObject *item) {
  if (!taken && !(taken = PyList_New(0))) return -1;
  return PyList_Append(taken.get(), item);
}
// Adds to a set made on first use.
inline int AddTo(Ref &result, PyObject *item) {
  if (!result && !(result = PySet_New(nullptr))) return -1;
  return PySet_Add(result.get(), item);
}
// Adds every member of an iterable to a set made on first use.
inline int UpdateTo(Ref &result, PyObject *items) {
  if (!result && !(result = PySet_New(nullptr))) return -1;
  return _PySet_Update(result.get(), items);
}
// Removes the taken members from the caller's set, in one step.
inline int RemoveTaken(PyObject *set, Ref &taken) {
  if (!taken) return 0;
  Py_ssize_t n = PyList_GET_SIZE(taken.get());
  for (Py_ssize_t i = 0; i < n; i++)
    if (PySet_Discard(set, PyList_GET_ITEM(taken.get(), i)) < 0) return -1;
  return 0;
}

// The engine's fields and slots.
inline deducecore::CDeduceCore *Eng(_CHandler *h) {
  return reinterpret_cast<deducecore::CDeduceCore *>(h->_fEngine);
}
inline deducecore::CTypingGenericSupport *Ts(_CHandler *h) {
  return reinterpret_cast<deducecore::CTypingGenericSupport *>(h->_fTypingSupport);
}
PyObject *EngResolve(_CHandler *h, PyObject *term, PyObject *ctx);
PyObject *EngLocCache(_CHandler *h);  // borrowed; null with AttributeError
PyObject *WholeExpr(PyObject *ctx);   // new reference

// Argument checks of the Python-visible forms.
int CheckSetArg(PyObject *o);
int CheckStrArg(PyObject *o);
int CheckCtxArg(PyObject *o);
int CheckBuilderArg(PyObject *o);
int CheckResultSet(PyObject *r);

// The handlers' slots and Python-visible methods (one source each).
void SetupFinalHandler(PyTypeObject &t, PyMethodDef *methods, const char *doc);
void SetupTypeVar();
void SetupNamedTuple();
void SetupEnum();
void SetupTuple();
PyObject *ParseArgsToNodes(PyObject *args_text, int defining);

}  // namespace deducequirks
