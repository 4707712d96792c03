// Test-only module: binds tervan.constfinder as every native importer does
// (constfinder::Bind from the shared declarations), reads fields by layout and
// calls the classes' slots by index with dispatch on, as other modules do.
#include "tervan/constfinder/constfinder_api.h"

namespace {

constfinder::Imports gCf;

int Ensure() { return gCf.CValueFinder || constfinder::Bind(&gCf) >= 0 ? 0 : -1; }

PyObject *N(PyObject *o) { return Py_NewRef(o ? o : Py_None); }

PyObject *Bound(PyObject *, PyObject *) {
  if (Ensure() < 0) return nullptr;
  return Py_BuildValue("(OOO)", gCf.CLiteralSupport, gCf.CValueFinder, gCf.CValueFinderImpl);
}

constfinder::CValueFinderObject *Finder(PyObject *o) {
  if (Ensure() < 0) return nullptr;
  if (!PyObject_TypeCheck(o, gCf.CValueFinder)) {
    PyErr_SetString(PyExc_TypeError, "expected a CValueFinder");
    return nullptr;
  }
  return reinterpret_cast<constfinder::CValueFinderObject *>(o);
}

// FindValues(finder, fully_scoped, ctx) by slot 3.
PyObject *FindValues(PyObject *, PyObject *args) {
  PyObject *o, *fs, *ctx;
  if (!PyArg_ParseTuple(args, "OOO", &o, &fs, &ctx)) return nullptr;
  auto *f = Finder(o);
  return f ? constfinder::FinderVtab(f)->FindValues(f, fs, ctx, 0) : nullptr;
}

// FindValuesFromNode(finder, node, loc, scope, ctx) by slot 4.
PyObject *FindValuesFromNode(PyObject *, PyObject *args) {
  PyObject *o, *node, *loc, *scope, *ctx;
  if (!PyArg_ParseTuple(args, "OOOOO", &o, &node, &loc, &scope, &ctx)) return nullptr;
  auto *f = Finder(o);
  return f ? constfinder::FinderVtab(f)->FindValuesFromNode(f, node, loc, scope, ctx, 0) : nullptr;
}

// Fields of a finder in layout order: (_fToText, _fEngine, kMaxValueCount, _kNoValue).
PyObject *ImplFields(PyObject *, PyObject *o) {
  if (Ensure() < 0) return nullptr;
  if (!PyObject_TypeCheck(o, gCf.CValueFinderImpl)) {
    PyErr_SetString(PyExc_TypeError, "expected a CValueFinderImpl");
    return nullptr;
  }
  auto *s = reinterpret_cast<constfinder::CValueFinderImplObject *>(o);
  return Py_BuildValue("(NNnN)", N(s->base._fToText), N(s->_fEngine), s->kMaxValueCount, N(s->_kNoValue));
}

// ClassNameForLiteral(support, literal) by slot 10.
PyObject *ClassNameForLiteral(PyObject *, PyObject *args) {
  PyObject *o, *literal;
  if (!PyArg_ParseTuple(args, "OO", &o, &literal)) return nullptr;
  if (Ensure() < 0) return nullptr;
  if (!PyObject_TypeCheck(o, gCf.CLiteralSupport)) {
    PyErr_SetString(PyExc_TypeError, "expected a CLiteralSupport");
    return nullptr;
  }
  auto *s = reinterpret_cast<constfinder::CLiteralSupportObject *>(o);
  return constfinder::LiteralVtab(s)->_ClassNameForLiteral(s, literal, 0, nullptr);
}

// The published ValueFinder(engine).
PyObject *ValueFinder(PyObject *, PyObject *engine) {
  if (Ensure() < 0) return nullptr;
  return gCf.ValueFinder(engine, 0);
}

PyMethodDef kMethods[] = {
    {"Bound", Bound, METH_NOARGS, nullptr},
    {"FindValues", FindValues, METH_VARARGS, nullptr},
    {"FindValuesFromNode", FindValuesFromNode, METH_VARARGS, nullptr},
    {"ImplFields", ImplFields, METH_O, nullptr},
    {"ClassNameForLiteral", ClassNameForLiteral, METH_VARARGS, nullptr},
    {"ValueFinder", ValueFinder, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef kDef = {PyModuleDef_HEAD_INIT, "_cfimporter", nullptr, -1, kMethods};

}  // namespace

PyMODINIT_FUNC PyInit__cfimporter(void) { return PyModule_Create(&kDef); }
