// Test-only module: binds tervan.blockreader as the scan coordinator does
// (the five state variables and CScanner by layout) and calls Scan through
// the bound native method table.
#include "tervan/blockreader/blockreader_api.h"

namespace {

blockreader::Imports gBr;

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

PyMethodDef kMethods[] = {
    {"bind", Bind, METH_NOARGS, nullptr},
    {"states", States, METH_NOARGS, nullptr},
    {"scan", Scan, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kDef = {PyModuleDef_HEAD_INIT, "_brimporter", nullptr, -1, kMethods,
                    nullptr, nullptr, nullptr, nullptr};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject *PyInit__brimporter() { return PyModule_Create(&kDef); }
