// Planner operations still being written: each raises NotImplementedError.
#include "tervan/passplanner/planner.h"

namespace passplanner {
namespace {
// Sets NotImplementedError with the given name in its message and returns null, so an operation
// that returns an object can pass the result straight on. The operations below do nothing else:
// they ignore their arguments and leave the planner unchanged.
PyObject *Todo(const char *name) {
  PyErr_Format(PyExc_NotImplementedError, "CPassPlanner.%s is not available yet", name);
  return nullptr;
}
}  // namespace

int QueueBasicModules(CPassPlanner *, double, int) { Todo("QueueBasicModules"); return -1; }
PyObject *GetAnalysis(CPassPlanner *, PyObject *, PyObject *, int) { return Todo("GetAnalysis"); }
int CheckWholeFiles(CPassPlanner *, double, int) { Todo("CheckWholeFiles"); return -1; }
PyObject *DoScans(CPassPlanner *, double, int) { return Todo("DoScans"); }
int DoSingleScan(CPassPlanner *, PyObject *, double, int) { Todo("DoSingleScan"); return -1; }
PyObject *GetModtimeDict(CPassPlanner *, PyObject *, int) { return Todo("GetModtimeDict"); }
int DoPrimaryWholeFileScan(CPassPlanner *, PyObject *, double, int) { Todo("DoPrimaryWholeFileScan"); return -1; }
// The Python-callable forms fail by themselves instead of calling the C++ forms above, so
// replacing one of the pair leaves the other still raising.
PyObject *Py_QueueBasicModules(PP_PSIG) { return Todo("Py_QueueBasicModules"); }
PyObject *Py__GetAnalysis(PP_PSIG) { return Todo("Py__GetAnalysis"); }
PyObject *Py__CheckWholeFiles(PP_PSIG) { return Todo("Py__CheckWholeFiles"); }
PyObject *Py__DoScans(PP_PSIG) { return Todo("Py__DoScans"); }
PyObject *Py_DoSingleScan(PP_PSIG) { return Todo("Py_DoSingleScan"); }
PyObject *Py__GetModtimeDict(PP_PSIG) { return Todo("Py__GetModtimeDict"); }
PyObject *Py__DoPrimaryWholeFileScan(PP_PSIG) { return Todo("Py__DoPrimaryWholeFileScan"); }
PyObject *PyClearLastScanInfo(PP_PSIG) { return Todo("PyClearLastScanInfo"); }
PyObject *Py_WaitForScannerToBeReady(PP_PSIG) { return Todo("Py_WaitForScannerToBeReady"); }
PyObject *Py__GetModtimes(PP_PSIG) { return Todo("Py__GetModtimes"); }
PyObject *Py__AddImportEquivsToQueue(PP_PSIG) { return Todo("Py__AddImportEquivsToQueue"); }
}  // namespace passplanner
