// Module tervan.deduceframe: published variables, module-level state and the
// exec step.
#include "tervan/deduceframe/df_internal.h"
#include "tervan/namefacts/namefacts_api.h"

#include <cstring>

namespace deduceframe {

// Holds the state that the module's inference contexts and cache share, and fills it in once, when
// the import system executes the module. Exec drives everything: it publishes the addresses of the
// native variables, readies the two classes, loads and binds the modules below, and only then
// computes the real limits. The time budget lives twice, as a C double and as a Python attribute,
// so a change to the double has to be followed by SetPythonLimit. Initialisation steps report
// failure as a negative result, which Exec turns into a failed import.
double kMaxInferenceTime = 0.0;
Py_ssize_t kMaxTriplesToLookFor = 0;
PyObject *kLogIndent = nullptr;
PyObject *_gUnusedInferContextImpl = nullptr;

namespace impl {

// Borrowed: Exec stores the pointer without taking a reference. PyDbgDisableTimeChecks needs it to
// find the module whose attribute it must update.
PyObject *gModule = nullptr;
PyObject *gSingletonModule = nullptr;
PyObject *gTracebackModule = nullptr;
PyTypeObject *gFullyScopedNameType = nullptr;
destroyable::Imports gDestroyable;
int gDefaultMaxTerms = 16;

PyObject *gOutOfTime = nullptr;
PyObject *gRecursiveInference = nullptr;
PyObject *gCannotScan = nullptr;
PyObject *gTooManyTerms = nullptr;
PyObject *gMissingImportStar = nullptr;
PyObject *gUnresolvedBaseClass = nullptr;

double ClockNow() {
  // The slot is read again on each call, so a clock object replaced at run time is honoured from
  // the next reading on.
  PyObject *f = quickreach::api.TimeFunc ? *quickreach::api.TimeFunc : nullptr;
  if (f && tvb::IsTimeModuleTime(f)) return _PyTime_AsSecondsDouble(_PyTime_GetSystemClock());
  return quickreach::GetNowTime();
}

namespace {

constexpr const char kFullName[] = "tervan.deduceframe";

// The table stores addresses, not values, which is why it can be published while the limits are
// still zero.
const tvb::VarExport kVarTable[] = {
    TVB_EXPORT_VAR(deduceframe, kMaxInferenceTime, &kMaxInferenceTime),
    TVB_EXPORT_VAR(deduceframe, kMaxTriplesToLookFor, &kMaxTriplesToLookFor),
    TVB_EXPORT_VAR(deduceframe, kLogIndent, &kLogIndent),
    TVB_EXPORT_VAR(deduceframe, _gUnusedInferContextImpl, &_gUnusedInferContextImpl),
};

// The modules this one loads. Entries marked optional are parts of the
// engine that may not be installed: they are skipped when the module itself
// is missing (an import error inside an installed one still fails).
struct LoadEntry {
  const char *name;
  bool optional;
};
const LoadEntry kLoadList[] = {
    {"tervan.textkit", false},      {"tervan.octetpad", false},      {"tervan._quickreach", false},
    {"tervan.stmtspan", false},     {"tervan.namefacts", false},     {"tervan.treeprobe", false},
    {"tervan.blockfact", false},     {"tervan.canonicalize", false},   {"tervan.deducewalkers", false},
    {"tervan.constfinder", false},   {"tervan.deducequirks", false},   {"tervan.suggestmaker", false},
    {"tervan.deducecore", false},    {"tervan.quickgrammar", false},   {"tervan.recencymap", false},
    {"vornbase.destroyable", false},
};


int LoadModules() {
  // Imports run in list order, and the first failure that is not excused ends the loop with its
  // exception still set.
  for (const LoadEntry &e : kLoadList) {
    PyObject *mod = PyImport_ImportModule(e.name);
    if (!mod) {
      if (e.optional && tvb::MissingModule(e.name)) {
        PyErr_Clear();
        continue;
      }
      return -1;
    }
    // The reference can go at once, because sys.modules keeps an imported module alive.
    Py_DECREF(mod);
  }
  return 0;
}

int BindFromBelow() {
  if (LoadModules() < 0) return -1;
  if (quickreach::BindQuickreach() < 0) return -1;
  PyTypeObject *t = tvb::ImportType(namefacts::kModuleName, "CFullyScopedName",
                                    sizeof(namefacts::CFullyScopedNameObject));
  if (!t) return -1;
  // The global takes over the new reference, and a type held from an earlier run is released.
  Py_XSETREF(gFullyScopedNameType, t);
  if (destroyable::BindCompanions(&gDestroyable) < 0) return -1;
  return BindContextAwareCacheNeeds();
}

int Intern(PyObject **slot, const char *text) {
  *slot = PyUnicode_InternFromString(text);
  return *slot ? 0 : -1;
}

// Copies the current double into a fresh Python float. The attribute is a snapshot and does not
// follow later changes to the variable.
int SetPythonLimit(PyObject *m) {
  PyObject *v = PyFloat_FromDouble(kMaxInferenceTime);
  if (!v) return -1;
  int rc = PyObject_SetAttrString(m, "kMaxInferenceTime", v);
  // Setting an attribute does not steal the reference, so it is dropped on success and on failure
  // alike.
  Py_DECREF(v);
  return rc;
}

// _DbgDisableTimeChecks(): a day of budget for contexts initialised from now on.
PyObject *PyDbgDisableTimeChecks(PyObject *, PyObject *) {
  // 24 * 60 * 60 = 86400 seconds. The double is set first because SetPythonLimit reads it.
  kMaxInferenceTime = 86400.0;
  if (SetPythonLimit(gModule) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyMethodDef kModuleMethods[] = {
    {"_DbgDisableTimeChecks", PyDbgDisableTimeChecks, METH_NOARGS,
     "Raises the default time budget of inference operations to one day"},
    {nullptr, nullptr, 0, nullptr},
};

// True when sys._vorn_debugger exists and its DebugActive() returns true.
int DebuggerActive(PyObject *sys) {
  PyObject *hook = nullptr;
  // A missing attribute gives a null hook and no exception, which counts as "not active". Other
  // lookup errors are passed on as -1.
  if (_PyObject_LookupAttr(sys, tvb::InternStatic("_vorn_debugger"), &hook) < 0) return -1;
  if (!hook) return 0;
  PyObject *r = PyObject_CallMethod(hook, "DebugActive", nullptr);
  Py_DECREF(hook);
  if (!r) return -1;
  // The truth test may itself fail, so the result has three values: 1, 0 or -1 with an exception
  // set.
  int t = PyObject_IsTrue(r);
  Py_DECREF(r);
  return t;
}

int Exec(PyObject *m) {
  const char *name = kFullName;
  gModule = m;
  if (tvb::CheckRuntimeVersion(name) < 0) return tvb::FailInit(name);
  if (tvb::EnterSysModules(m, name) < 0) return tvb::FailInit(name);
  // 1. the four native variables (objects None until filled below)
  Py_INCREF(Py_None);
  // The variable owns this reference to None; the Py_SETREF further down releases it when the real
  // string arrives.
  kLogIndent = Py_None;
  Py_INCREF(Py_None);
  _gUnusedInferContextImpl = Py_None;
  // The entry count is computed from the array, so a new row in the table is published without a
  // change here.
  if (tvb::PublishVariables(m, kVarTable, sizeof kVarTable / sizeof kVarTable[0]) < 0) return tvb::FailInit(name);
  // 2. the classes
  if (Intern(&gOutOfTime, "out-of-time") < 0 || Intern(&gRecursiveInference, "recursive-inference") < 0 ||
      Intern(&gCannotScan, "cannot-scan") < 0 || Intern(&gTooManyTerms, "too-many-terms") < 0 ||
      Intern(&gMissingImportStar, "missing-import-star") < 0 ||
      Intern(&gUnresolvedBaseClass, "unresolved-base-class") < 0)
    return tvb::FailInit(name);
  SetUpInferContextType();
  if (tvb::ReadyType(m, &CInferContext_Type, &gInferContextVtab) < 0) return tvb::FailInit(name);
  // The base class is bound before the cache type is set up and readied. Both classes are ready
  // before BindFromBelow runs the code of other modules.
  if (destroyable::BindBaseType(&gDestroyable) < 0) return tvb::FailInit(name);
  SetUpContextAwareCacheType();
  if (tvb::ReadyType(m, &CContextAwareCache_Type, &gContextAwareCacheVtab) < 0) return tvb::FailInit(name);
  // 3. what it needs of the other modules
  if (BindFromBelow() < 0) return tvb::FailInit(name);
  // 4. sys and singleton
  PyObject *sys = nullptr;
  if (tvb::ImportModuleInto(m, "sys", "sys", &sys) < 0) return tvb::FailInit(name);
  int active;
  {
    PyObject *single = nullptr;
    if (tvb::ImportModuleInto(m, "singleton", "singleton", &single) < 0) {
      Py_DECREF(sys);
      return tvb::FailInit(name);
    }
    // Ownership of the module reference moves to the global, so there is no matching decref in
    // this block.
    Py_XSETREF(gSingletonModule, single);
    // 5., 6.
    kMaxTriplesToLookFor = 16;
    // This default stands unless the debugger test below raises it: 0.5 normally, 2.5 with an
    // active debugger. Both assignments come before SetPythonLimit, so Python sees the final
    // figure.
    kMaxInferenceTime = 0.5;
    PyObject *indent = PyUnicode_InternFromString("  ");
    if (!indent) {
      Py_DECREF(sys);
      return tvb::FailInit(name);
    }
    Py_SETREF(kLogIndent, indent);
    // 7. the one test of the debugger's hook
    active = DebuggerActive(sys);
    // Released before the result is examined, so that the error return below does not leak it.
    Py_DECREF(sys);
  }
  if (active < 0) return tvb::FailInit(name);
  if (active) kMaxInferenceTime = 2.5;
  // 8.
  if (SetPythonLimit(m) < 0 || PyModule_AddFunctions(m, kModuleMethods) < 0) return tvb::FailInit(name);
  // 9. the free list
  {
    PyObject *pool = PyList_New(0);
    if (!pool) return tvb::FailInit(name);
    // Replaces the placeholder None with an empty list that the variable now owns.
    Py_SETREF(_gUnusedInferContextImpl, pool);
  }
  // 10. reasons, then the default term limit
  if (AddInferContextConstants() < 0) return tvb::FailInit(name);
  // Taken from the published limit so the two agree; the value here is 16, which fits an int.
  gDefaultMaxTerms = static_cast<int>(kMaxTriplesToLookFor);
  return 0;
}

PyModuleDef_Slot kSlots[] = {{Py_mod_exec, reinterpret_cast<void *>(Exec)}, {0, nullptr}};
PyModuleDef kDef = {PyModuleDef_HEAD_INIT,
                    kFullName,
                    "Inference contexts and the context-aware cache of inference results.",
                    0,
                    nullptr,
                    kSlots,
                    nullptr,
                    nullptr,
                    nullptr};

}  // namespace
}  // namespace impl
}  // namespace deduceframe

// Returns the definition, not a finished module: under multi-phase initialisation the import
// system creates the module and then runs Exec through the Py_mod_exec slot.
PyMODINIT_FUNC PyInit_deduceframe(void) { return PyModuleDef_Init(&deduceframe::impl::kDef); }
