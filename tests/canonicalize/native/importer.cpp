// Test-only module: binds tervan.canonicalize as every native importer does
// (canonicalizer::Bind from the shared declarations) and reaches reducers
// through the bound native method table and the bound factory.
#include "tervan/canonicalize/canonicalize_api.h"

namespace {

canonicalizer::Imports gCz;
bool gBound = false;

int EnsureBound() {
  if (gBound) return 0;
  if (canonicalizer::Bind(&gCz, true, tvb::SizeCheck::Error) < 0) return -1;
  gBound = true;
  return 0;
}

// Bound() -> the bound class.
PyObject *Bound(PyObject *, PyObject *) {
  if (EnsureBound() < 0) return nullptr;
  return Py_NewRef(reinterpret_cast<PyObject *>(gCz.CResolvedReducer));
}

// ReduceResolved(reducer, resolved, ctx): slot 0 of the object's own table,
// a Python replacement honoured.
PyObject *ReduceResolved(PyObject *, PyObject *args) {
  PyObject *o, *resolved, *ctx;
  if (!PyArg_ParseTuple(args, "OOO", &o, &resolved, &ctx)) return nullptr;
  if (EnsureBound() < 0) return nullptr;
  if (!PyObject_TypeCheck(o, gCz.CResolvedReducer)) {
    PyErr_Format(PyExc_TypeError, "expected a CResolvedReducer, got %.200s", Py_TYPE(o)->tp_name);
    return nullptr;
  }
  auto *r = reinterpret_cast<canonicalizer::CResolvedReducerObject *>(o);
  canonicalizer::ReduceResolvedOpt opt{1, ctx};
  return canonicalizer::ReducerVtab(r)->ReduceResolved(r, resolved, 0, &opt);
}

// ResolvedReducer(engine, keep_hints, keep_any): the bound factory.
PyObject *ResolvedReducer(PyObject *, PyObject *args) {
  PyObject *engine;
  int keep_hints, keep_any;
  if (!PyArg_ParseTuple(args, "Opp", &engine, &keep_hints, &keep_any)) return nullptr;
  if (EnsureBound() < 0) return nullptr;
  return gCz.ResolvedReducer(engine, keep_hints, keep_any, 0);
}

PyMethodDef kMethods[] = {
    {"Bound", Bound, METH_NOARGS, nullptr},
    {"ReduceResolved", ReduceResolved, METH_VARARGS, nullptr},
    {"ResolvedReducer", ResolvedReducer, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kDef = {PyModuleDef_HEAD_INIT, "_czimporter", nullptr, -1, kMethods};

}  // namespace

PyMODINIT_FUNC PyInit__czimporter(void) { return PyModule_Create(&kDef); }
