// Test-only module: binds tervan.blockreader as the scan coordinator does
// (the five state variables and CScanner by layout) and calls Scan through
// the bound native method table.
#include "tervan/blockreader/blockreader_api.h"

namespace {

blockreader::Imports gBr;
PyTypeObject *gItemType = nullptr;

PyObject *Bind(PyObject *, PyObject *) {
  if (blockreader::Bind(&gBr, tvb::SizeCheck::Error) < 0) return nullptr;
  return Py_NewRef(reinterpret_cast<PyObject *>(gBr.CScannerType));
}

// The current values of the bound variables, in publication order.
PyObject *States(PyObject *, PyObject *) {
  if (!gBr.kReadyToScan) return PyErr_Format(PyExc_RuntimeError, "not bound");
  return Py_BuildValue("(OOOOO)", *gBr.kReadyToScan, *gBr.kWaitingForData, *gBr.kFinishedScanning, *gBr.kTimedOut,
                       *gBr.kScanAbandoned);
}

PyObject *Scan(PyObject *, PyObject *args) {
  PyObject *scanner;
  double end_time;
  if (!PyArg_ParseTuple(args, "O!d", gBr.CScannerType, &scanner, &end_time)) return nullptr;
  return blockreader::Scan(scanner, end_time);
}

// The fields of a scope-stack item (only scope_name is visible from Python).
PyObject *ItemFields(PyObject *, PyObject *item) {
  if (!gItemType) {
    gItemType = tvb::ImportType(blockreader::kModuleName, "_CScopeStackItem", sizeof(blockreader::_CScopeStackItem),
                                tvb::SizeCheck::Error);
    if (!gItemType) return nullptr;
  }
  if (!Py_IS_TYPE(item, gItemType)) return PyErr_Format(PyExc_TypeError, "not a _CScopeStackItem");
  auto *it = reinterpret_cast<blockreader::_CScopeStackItem *>(item);
  return Py_BuildValue("{s:O,s:O,s:O,s:O,s:O,s:O,s:i,s:i,s:O,s:i}", "scope_name", it->scope_name, "scope_def",
                       it->scope_def, "decorator_logicals", it->decorator_logicals, "body", it->body, "scanner",
                       it->scanner, "child_method_list", it->child_method_list, "is_async_def", it->is_async_def,
                       "not_parsed_count", it->not_parsed_count, "containing_class_def", it->containing_class_def,
                       "scope_index", it->scope_index);
}

// Slot 24 then slot 12 of a single-scope primary scanner's native table:
// records `name` in `first` and adds `info` for it to `by_name`.
PyObject *AddNative(PyObject *, PyObject *args) {
  PyObject *scanner, *name, *first, *by_name, *info;
  if (!PyArg_ParseTuple(args, "OOOOO", &scanner, &name, &first, &by_name, &info)) return nullptr;
  auto *sc = reinterpret_cast<blockreader::CSingleScopePrimaryScanner *>(scanner);
  auto *vt = reinterpret_cast<blockreader::CSingleScopePrimaryScannerVtab *>(sc->base.base.base.vtab);
  PyObject *r = vt->_AddToFirstDict(sc, name, first, 0);
  if (!r) return nullptr;
  Py_DECREF(r);
  return vt->__AddPerName(sc, by_name, name, info, 0);
}

PyMethodDef kMethods[] = {
    {"add_native", AddNative, METH_VARARGS, nullptr},
    {"item_fields", ItemFields, METH_O, nullptr},
    {"bind", Bind, METH_NOARGS, nullptr},
    {"states", States, METH_NOARGS, nullptr},
    {"scan", Scan, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kDef = {PyModuleDef_HEAD_INIT, "_brimporter", nullptr, -1, kMethods,
                    nullptr, nullptr, nullptr, nullptr};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject *PyInit__brimporter() { return PyModule_Create(&kDef); }
