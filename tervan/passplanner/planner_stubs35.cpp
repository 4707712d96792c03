// Operations of the planner that are not built yet: each raises
// NotImplementedError. Replace a stub by moving the operation (and its Python
// form) into the source that implements it.
#include "tervan/passplanner/planner.h"

namespace passplanner {

namespace {
PyObject *NotBuilt(const char *name) {
  PyErr_Format(PyExc_NotImplementedError, "CPassPlanner.%s is not available yet", name);
  return nullptr;
}
int NotBuiltInt(const char *name) {
  NotBuilt(name);
  return -1;
}
}  // namespace

// Change listeners: until they are built a signal reaching one changes
// nothing (raising would break the emitter's other work).
PyObject *RunListener(CPassPlanner *, int, PyObject *, PyObject *) { Py_RETURN_NONE; }

// Needs-scan sets and edit-line changes.
PyObject *CB_ActiveEditLinenoChanged(CPassPlanner *, PyObject *, PyObject *, int) {
  return NotBuilt("_CB_ActiveEditLinenoChanged");
}
PyObject *CB_NeedsScanAdded(CPassPlanner *, PyObject *, PyObject *, PyObject *, int) {
  return NotBuilt("_CB_NeedsScanAdded");
}
PyObject *AddNeedsScanSetToQueues(CPassPlanner *, PyObject *, int) { return NotBuilt("AddNeedsScanSetToQueues"); }
PyObject *Py_CB_ActiveEditLinenoChanged(PP_PSIG) { return NotBuilt("_CB_ActiveEditLinenoChanged"); }
PyObject *Py_CB_NeedsScanAdded(PP_PSIG) { return NotBuilt("_CB_NeedsScanAdded"); }
PyObject *PyAddNeedsScanSetToQueues(PP_PSIG) { return NotBuilt("AddNeedsScanSetToQueues"); }

// Scanning at once.
int TryToScanDictNow(CPassPlanner *, PyObject *, PyObject *, PyObject *, PyObject *, int) {
  return NotBuiltInt("TryToScanDictNow");
}
PyObject *TryToScanNow(CPassPlanner *, PyObject *, PyObject *, PyObject *, PyObject *, int, const TryToScanNowOpt *) {
  return NotBuilt("TryToScanNow");
}
PyObject *PyTryToScanDictNow(PP_PSIG) { return NotBuilt("TryToScanDictNow"); }
PyObject *PyTryToScanNow(PP_PSIG) { return NotBuilt("TryToScanNow"); }

// Instance-scope records.
PyObject *TryToScanInstanceScopeNow(CPassPlanner *, PyObject *, PyObject *, PyObject *, int) {
  return NotBuilt("_TryToScanInstanceScopeNow");
}
PyObject *BuildInstanceScopeNoScanning(CPassPlanner *, PyObject *, PyObject *, PyObject *, int) {
  return NotBuilt("BuildInstanceScopeNoScanning");
}
PyObject *Py_TryToScanInstanceScopeNow(PP_PSIG) { return NotBuilt("_TryToScanInstanceScopeNow"); }
PyObject *PyBuildInstanceScopeNoScanning(PP_PSIG) { return NotBuilt("BuildInstanceScopeNoScanning"); }

// Helper-process hand-off.
int CanSendToHelperProcess(CPassPlanner *, PyObject *, PyObject *, int) {
  return NotBuiltInt("_CanSendToHelperProcess");
}
PyObject *Py_CanSendToHelperProcess(PP_PSIG) { return NotBuilt("_CanSendToHelperProcess"); }
PyObject *Py_UpdateForHelperProcess(PP_PSIG) { return NotBuilt("_UpdateForHelperProcess"); }

// Primary single-scope scan.
int DoPrimarySingleScopeScan(CPassPlanner *, PyObject *, double, int) {
  return NotBuiltInt("__DoPrimarySingleScopeScan");
}
PyObject *Py__DoPrimarySingleScopeScan(PP_PSIG) { return NotBuilt("__DoPrimarySingleScopeScan"); }

// Secondary scans.
int DoSecondaryWholeFileScan(CPassPlanner *, PyObject *, double, int) {
  return NotBuiltInt("__DoSecondaryWholeFileScan");
}
int DoSecondarySingleScopeScan(CPassPlanner *, PyObject *, PyObject *, double, int) {
  return NotBuiltInt("__DoSecondarySingleScopeScan");
}
PyObject *Py__DoSecondaryWholeFileScan(PP_PSIG) { return NotBuilt("__DoSecondaryWholeFileScan"); }
PyObject *Py__DoSecondarySingleScopeScan(PP_PSIG) { return NotBuilt("__DoSecondarySingleScopeScan"); }

}  // namespace passplanner
