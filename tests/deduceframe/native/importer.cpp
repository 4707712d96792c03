// Test-only module: binds tervan.deduceframe as every native importer does
// (deduceframe::Bind from the shared declarations) and calls contexts through
// the bound native method table, the inline isolation test and the bound
// variables.
#include "tervan/deduceframe/deduceframe_api.h"

namespace {

deduceframe::Imports gDf;
bool gBound = false;

int EnsureBound() {
  if (gBound) return 0;
  if (deduceframe::Bind(&gDf, tvb::SizeCheck::Error) < 0) return -1;
  gBound = true;
  return 0;
}

deduceframe::CInferContextObject *AsCtx(PyObject *o) {
  if (EnsureBound() < 0) return nullptr;
  if (!PyObject_TypeCheck(o, gDf.CInferContext)) {
    PyErr_Format(PyExc_TypeError, "expected a CInferContext, got %.200s", Py_TYPE(o)->tp_name);
    return nullptr;
  }
  return reinterpret_cast<deduceframe::CInferContextObject *>(o);
}

// The bound variables, read through their addresses.
PyObject *Variables(PyObject *, PyObject *) {
  if (EnsureBound() < 0) return nullptr;
  return Py_BuildValue("{s:d,s:n,s:O,s:O}", "kMaxInferenceTime", *gDf.kMaxInferenceTime, "kMaxTriplesToLookFor",
                       *gDf.kMaxTriplesToLookFor, "kLogIndent", *gDf.kLogIndent, "_gUnusedInferContextImpl",
                       *gDf._gUnusedInferContextImpl);
}

// IsIsolatedFor(ctx, reason): the inline test.
PyObject *IsIsolatedFor(PyObject *, PyObject *args) {
  PyObject *o, *reason;
  if (!PyArg_ParseTuple(args, "OO", &o, &reason)) return nullptr;
  auto *c = AsCtx(o);
  if (!c) return nullptr;
  int r = deduceframe::IsIsolatedFor(c, reason);
  if (r < 0) return nullptr;
  return PyBool_FromLong(r);
}

// Fields read by layout: (fIncomplete, end_time, fMaxTermsToLookFor,
// abandoned, fReasonIncomplete, _fStartTime, _fIsolatedCount).
PyObject *Layout(PyObject *, PyObject *o) {
  auto *c = AsCtx(o);
  if (!c) return nullptr;
  return Py_BuildValue("(idiiOdn)", c->fIncomplete, c->end_time, (int)c->fMaxTermsToLookFor, c->abandoned,
                       c->fReasonIncomplete, c->_fStartTime, c->_fIsolatedCount);
}

// Cycles(ctx, n, loc): n times SubContext / AddScopeSeen / Done through the slots.
PyObject *Cycles(PyObject *, PyObject *args) {
  PyObject *o, *loc;
  Py_ssize_t n;
  if (!PyArg_ParseTuple(args, "OnO", &o, &n, &loc)) return nullptr;
  auto *c = AsCtx(o);
  if (!c) return nullptr;
  PyObject *scope = PyUnicode_FromString("f");
  if (!scope) return nullptr;
  auto *vt = gDf.CInferContext_vtab;
  for (Py_ssize_t i = 0; i < n; i++) {
    deduceframe::CInferContextObject *sub = vt->SubContext(c, 0, nullptr);
    if (!sub) goto fail;
    PyObject *r = vt->AddScopeSeen(sub, loc, scope, 0);
    if (r) {
      Py_DECREF(r);
      r = vt->Done(sub, 0);
    }
    Py_DECREF(sub);
    if (!r) goto fail;
    Py_DECREF(r);
  }
  Py_DECREF(scope);
  Py_RETURN_NONE;
fail:
  Py_DECREF(scope);
  return nullptr;
}

// Mark(ctx, reason, stop_at_isolated or None): slot 16 with and without the
// optional record; then OutOfTime through slot 13.
PyObject *Mark(PyObject *, PyObject *args) {
  PyObject *o, *reason, *stop;
  if (!PyArg_ParseTuple(args, "OOO", &o, &reason, &stop)) return nullptr;
  auto *c = AsCtx(o);
  if (!c) return nullptr;
  deduceframe::MarkAsIncompleteOpt opt = {1, PyObject_IsTrue(stop)};
  PyObject *r = gDf.CInferContext_vtab->MarkAsIncomplete(c, reason, 0, stop == Py_None ? nullptr : &opt);
  if (!r) return nullptr;
  Py_DECREF(r);
  int oot = gDf.CInferContext_vtab->OutOfTime(c, 0);
  if (oot < 0) return nullptr;
  return PyBool_FromLong(oot);
}

// CacheCalls(cache, key, result, sub_ctx, parent_ctx): slots 6 and 5 of the
// cache's table; the found result.
PyObject *CacheCalls(PyObject *, PyObject *args) {
  PyObject *o, *key, *result, *sub, *parent;
  if (!PyArg_ParseTuple(args, "OOOOO", &o, &key, &result, &sub, &parent)) return nullptr;
  if (EnsureBound() < 0) return nullptr;
  if (!PyObject_TypeCheck(o, gDf.CContextAwareCache) || !AsCtx(sub)) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "expected a CContextAwareCache");
    return nullptr;
  }
  auto *c = reinterpret_cast<deduceframe::CContextAwareCacheObject *>(o);
  auto *vt = deduceframe::CacheVtab(c);
  if (vt != gDf.CContextAwareCache_vtab) return PyErr_Format(PyExc_AssertionError, "table differs");
  PyObject *r = vt->StoreCachedResult(c, key, result, sub, 0, nullptr);
  if (!r) return nullptr;
  Py_DECREF(r);
  return vt->FindCachedResult(c, key, parent, 0);
}

PyMethodDef kMethods[] = {
    {"CacheCalls", CacheCalls, METH_VARARGS, nullptr},
    {"Variables", Variables, METH_NOARGS, nullptr},
    {"IsIsolatedFor", IsIsolatedFor, METH_VARARGS, nullptr},
    {"Layout", Layout, METH_O, nullptr},
    {"Cycles", Cycles, METH_VARARGS, nullptr},
    {"Mark", Mark, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kDef = {PyModuleDef_HEAD_INIT, "_dfimporter", "Test-only importer of tervan.deduceframe.", -1,
                    kMethods};

}  // namespace

PyMODINIT_FUNC PyInit__dfimporter(void) { return PyModule_Create(&kDef); }
