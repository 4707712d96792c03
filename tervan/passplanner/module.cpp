// Module tervan.passplanner: its initialisation, the module-level constants
// and record types, and the bindings of the modules below it.
#include "tervan/passplanner/planner.h"
#include "tervan/passplanner/planner_strings.h"
#include "tervan/octetpad/octetpad_api.h"

namespace passplanner {

// The module object, held by a strong reference from the start of Exec until Fail drops it. It
// doubles as the flag that initialisation has begun: Exec tests it to refuse a second module
// object, and ModuleGlobal raises RuntimeError while it is null.
PyObject *gModule = nullptr;
destroyable::Imports gDestroyable;
recencymap::Imports gRecency;
namefacts::Imports gNamefacts;

// Body assigns these numbers again, with the same values, when the module is executed. The three
// priorities are also copied into module attributes there, so assigning such an attribute from
// Python leaves the C++ variable as it was.
Py_ssize_t kTypingModulePriority = 0;
Py_ssize_t kInteractivePriority = 1;
Py_ssize_t kBackgroundPriority = 2;
Py_ssize_t kMaxWholeFilesPerCheck = 25;
Py_ssize_t gPopWholeFilesDefault = 25;
double kMinRescanInterval = 5.0;
Py_ssize_t gAddParseablesDefaultPriority = 2;
// Owned references to the namedtuple classes made in Body; null until that step has run.
PyObject *gSingleQueueStatusType = nullptr;
PyObject *gScanStatusType = nullptr;

PyObject *gScanItemType = nullptr;
PyObject *gDefaultDictType = nullptr;

// Looks a name up in the module's dictionary at call time, so a name rebound from Python is seen.
// Builtins are not searched, and a missing name becomes NameError. Returns a new reference, or
// null with an exception set.
PyObject *ModuleGlobal(const char *name) {
  if (!gModule) {
    PyErr_SetString(PyExc_RuntimeError, "tervan.passplanner is not initialised");
    return nullptr;
  }
  PyObject *v = PyDict_GetItemString(PyModule_GetDict(gModule), name);  // borrowed
  if (!v) {
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    return nullptr;
  }
  // The dictionary's reference could go away as soon as the name is rebound, so the caller gets
  // one of its own.
  Py_INCREF(v);
  return v;
}

namespace {

constexpr const char kFullName[] = "tervan.passplanner";

// ---------------------------------------------------------------------------
// Unpickling: _Restore<Class>(cls, state) makes cls.__new__(cls) and hands
// the state to its __setstate__.

PyObject *Restore(PyTypeObject *base, const char *fname, PyObject *const *args, Py_ssize_t nargs,
                  PyObject *kwnames) {
  static const char *const kw[] = {"cls", "state", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs(fname, args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  // The cast and the direct tp_new call below rely on this: the first argument may be any object
  // at all. The base class itself passes too, as a type counts as its own subtype.
  if (!PyType_Check(a[0]) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(a[0]), base)) {
    PyErr_Format(PyExc_TypeError, "%s() needs a subclass of %s", fname, base->tp_name);
    return nullptr;
  }
  PyTypeObject *cls = reinterpret_cast<PyTypeObject *>(a[0]);
  PyObject *empty = PyTuple_New(0);
  if (!empty) return nullptr;
  // Calling tp_new directly skips __init__; the object gets its contents from __setstate__ alone.
  // The empty tuple stands for "no arguments", since tp_new expects a real tuple.
  PyObject *obj = cls->tp_new(cls, empty, nullptr);
  Py_DECREF(empty);
  if (!obj) return nullptr;
  // A Python subclass may define a __new__ that returns something unrelated, so the result is
  // checked before it is treated as a queue.
  if (!PyObject_TypeCheck(obj, base)) {
    Py_DECREF(obj);
    PyErr_Format(PyExc_TypeError, "%s() made an object that is not a %s", fname, base->tp_name);
    return nullptr;
  }
  PyObject *setstate = PyObject_GetAttrString(obj, "__setstate__");
  // The state is passed on unchecked; judging it is left to __setstate__. Its return value is
  // dropped, and only a raised exception counts as failure, in which case the half-restored object
  // is released.
  PyObject *r = setstate ? PyObject_CallOneArg(setstate, a[1]) : nullptr;
  Py_XDECREF(setstate);
  if (!r) {
    Py_DECREF(obj);
    return nullptr;
  }
  Py_DECREF(r);
  return obj;
}

PyObject *RestoreSingle(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  return Restore(&SingleScanQueue_Type, "_Restore_CSingleScanQueue", args, nargs, kwnames);
}
PyObject *RestoreQueue(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  return Restore(&ScanQueue_Type, "_Restore_CScanQueue", args, nargs, kwnames);
}

// Not part of kModuleDef: Body adds these functions with PyModule_AddFunctions, so they appear on
// the module only once that step is reached. The names must match those the Restore wrappers pass
// for error messages.
PyMethodDef kModuleMethods[] = {
    {"_Restore_CSingleScanQueue", TVB_FAST(RestoreSingle), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_Restore_CScanQueue", TVB_FAST(RestoreQueue), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------
// Binding from below, row by row.

int BindNamefacts() {
  using namespace namefacts;
  Imports *im = &gNamefacts;
  // One class to import: its name, the object size this code was compiled with, where to store the
  // type, and where to store its method table. A null vtab marks a class whose table is not
  // fetched.
  struct TypeRow {
    const char *name;
    size_t size;
    PyTypeObject **out;
    void **vtab;
  };
  const TypeRow rows[] = {
      {"CSingleResolvedInfo", sizeof(CSingleResolvedInfoObject), &im->CSingleResolvedInfo,
       reinterpret_cast<void **>(&im->CSingleResolvedInfo_vtab)},
      {"CLocationCache", sizeof(CLocationCacheObject), &im->CLocationCache,
       reinterpret_cast<void **>(&im->CLocationCache_vtab)},
      {"CFullyScopedName", sizeof(CFullyScopedNameObject), &im->CFullyScopedName, nullptr},
      {"CDefInfo", sizeof(CDefInfoObject), &im->CDefInfo, nullptr},
      {"CArgTextInfo", sizeof(CArgTextInfoObject), &im->CArgTextInfo, nullptr},
      {"CInfoBytesBuilder", sizeof(CInfoBytesBuilderObject), &im->CInfoBytesBuilder,
       reinterpret_cast<void **>(&im->CInfoBytesBuilder_vtab)},
      {"CKindFilter", sizeof(CKindFilterObject), &im->CKindFilter, reinterpret_cast<void **>(&im->CKindFilter_vtab)},
  };
  for (const TypeRow &r : rows) {
    PyTypeObject *t = tvb::ImportType(namefacts::kModuleName, r.name, r.size);
    if (!t) return -1;
    // The slot takes over the new reference and releases any earlier one, which can be there when
    // a failed initialisation is tried again.
    Py_XSETREF(*r.out, t);
    if (r.vtab && !(*r.vtab = tvb::GetVtable(t))) return -1;
  }
#define PP_BIND_VAR_(name, type) \
  if (TVB_IMPORT_VAR(namefacts::kModuleName, namefacts, name, im->name) < 0) return -1;
  // Expands the binder once for each variable in the list. Every expansion holds a hidden "return
  // -1", so the first failure leaves BindNamefacts at once and keeps the bindings already made.
  NF_VARIABLES(PP_BIND_VAR_)
#undef PP_BIND_VAR_
#define PP_BIND_FUNC_(name) \
  if (TVB_IMPORT_FUNC(namefacts::kModuleName, namefacts, name, im->name) < 0) return -1;
  PP_BIND_FUNC_(InfoContains)
  PP_BIND_FUNC_(UnpackDefInfoStr)
  PP_BIND_FUNC_(ParentScopeName)
  PP_BIND_FUNC_(ParentAndLeafScopeNames)
  PP_BIND_FUNC_(IsInstanceScope)
  PP_BIND_FUNC_(SplitScopeNameFromSuffixes)
  PP_BIND_FUNC_(GetInstanceNameForClass)
  PP_BIND_FUNC_(GetClassForInstanceName)
  PP_BIND_FUNC_(NonNestedSplit)
  PP_BIND_FUNC_(AllDotsInSlice)
  PP_BIND_FUNC_(_NonInlineNextNonNestedUtf8PtrIndex)
#undef PP_BIND_FUNC_
  return 0;
}

// Step 5: the other modules' classes, variables and functions, module by
// module in the order of the binding table.
int BindFromBelow() {
  // Each step runs only if the one before succeeded; the first failure ends the chain with its
  // exception set, and nothing bound so far is undone here.
  if (destroyable::BindCompanions(&gDestroyable) < 0) return -1;
  if (octetpad::BindOctetpad() < 0) return -1;
  if (textkit::BindTextkit(textkit::kBindCore) < 0) return -1;
  if (quickreach::BindQuickreach() < 0) return -1;
  if (recencymap::Bind(&gRecency) < 0) return -1;
  if (BindNamefacts() < 0) return -1;
  return BindPlannerImports();
}

// ---------------------------------------------------------------------------
// Step 6: the module's statements.

int ImportAs(PyObject *m, const char *modname, const char *asname) {
  // For a dotted name this returns the innermost module, not the top package: "vornbase.location"
  // yields the location module, which is then stored as m.location.
  PyObject *mod = PyImport_ImportModule(modname);
  if (!mod) return -1;
  int rc = PyObject_SetAttrString(m, asname, mod);
  Py_DECREF(mod);
  return rc;
}

int SetInt(PyObject *m, const char *name, Py_ssize_t v) {
  PyObject *o = PyLong_FromSsize_t(v);
  if (!o) return -1;
  int rc = PyObject_SetAttrString(m, name, o);
  Py_DECREF(o);
  return rc;
}

// Runs last in Exec, and its own order counts: "collections" must be on the module before the
// record classes are made, because they fetch it back from there.
int Body(PyObject *m) {
  // 6.1
  static const char *const kStd[] = {"bisect", "collections", "itertools", "sys", "time"};
  for (const char *name : kStd)
    if (ImportAs(m, name, name) < 0) return -1;
  // 6.2 The host modules and the package's modules the queue reaches at
  // call time, each under its own name.
  struct {
    const char *modname, *asname;
  } const kMods[] = {
      {"cache.glyphstash", "glyphstash"},
      {"screenkit.widgetglue", "widgetglue"},
      {"tervan.stmtspan", "stmtspan"},
      {"vornbase.destroyable", "destroyable"},
      {"vornbase.location", "location"},
      {"vornbase.mime", "mime"},
      {"vornutils.callutils", "callutils"},
      {"vornutils.reflect", "reflect"},
      {"config", "config"},
      {"singleton", "singleton"},
      {"tervan.analysis", "analysis"},
      {"tervan.deducecore", "deducecore"},
      {"tervan.inferencer", "inferencer"},
      {"tervan.prefs", "prefs"},
      {"tervan.blockreader", "blockreader"},
      {"tervan.blockfact", "blockfact"},
      {"tervan.namefacts", "namefacts"},
      {"tervan.recencymap", "recencymap"},
      {"tervan.utils", "utils"},
      {"tervan._quickreach", "_quickreach"},
      {"tervan.textkit", "textkit"},
  };
  for (const auto &r : kMods)
    if (ImportAs(m, r.modname, r.asname) < 0) return -1;
  {
    PyObject *collections = PyObject_GetAttrString(m, "collections");
    if (!collections) return -1;
    // A failure here is not tested at once: a null dd makes item null as well, so the single check
    // below covers both calls.
    PyObject *dd = PyObject_GetAttrString(collections, "defaultdict");
    // 6.3 CScanItem
    PyObject *item =
        dd ? PyObject_CallMethod(collections, "namedtuple", "s(ssss)", "CScanItem", "loc", "scope_name", "scan_name",
                                 "priority")
           : nullptr;
    Py_DECREF(collections);
    if (!item) {
      Py_XDECREF(dd);
      return -1;
    }
    // The global now owns dd, so the error paths after this line release only item.
    Py_XSETREF(gDefaultDictType, dd);
    if (!PyType_Check(item) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(item), &PyTuple_Type)) {
      Py_DECREF(item);
      PyErr_SetString(PyExc_TypeError, "collections.namedtuple did not make a tuple class");
      return -1;
    }
    // The global keeps the call's reference and the module attribute adds its own. Rebinding
    // CScanItem from Python therefore does not change the class held here.
    Py_XSETREF(gScanItemType, item);
    if (PyObject_SetAttrString(m, "CScanItem", item) < 0) return -1;
  }
  // 6.4 The scan priorities.
  kTypingModulePriority = 0;
  kInteractivePriority = 1;
  kBackgroundPriority = 2;
  if (SetInt(m, "kTypingModulePriority", kTypingModulePriority) < 0 ||
      SetInt(m, "kInteractivePriority", kInteractivePriority) < 0 ||
      SetInt(m, "kBackgroundPriority", kBackgroundPriority) < 0)
    return -1;
  // 6.5 The batch bound of the whole-file check, and the queue's methods
  // with it as PopWholeFilesToCheck's default.
  kMaxWholeFilesPerCheck = 25;
  // Copied once, like a Python default argument: a later change of kMaxWholeFilesPerCheck would
  // not reach it.
  gPopWholeFilesDefault = kMaxWholeFilesPerCheck;
  if (PyModule_AddFunctions(m, kModuleMethods) < 0) return -1;
  // 6.6
  kMinRescanInterval = 5.0;
  // 6.7-6.8 The status records.
  {
    Ref collections(PyObject_GetAttrString(m, "collections"));
    Ref modname(collections ? PyObject_GetAttrString(m, "__name__") : nullptr);
    // One test serves both lookups, since modname stays null when collections could not be
    // fetched.
    if (!modname) return -1;
    struct {
      const char *name;
      PyObject *fields;
      PyObject **out;
    } rows[2] = {{"CSingleQueueStatus", Py_BuildValue("(sss)", "scan_name", "priority", "file_count"),
                  &gSingleQueueStatusType},
                 {"CScanStatus", Py_BuildValue("(ss)", "queue_status_list", "waiting_count"), &gScanStatusType}};
    bool ok = rows[0].fields && rows[1].fields;
    for (auto &r : rows) {
      Ref fields(r.fields);
      if (!ok) return -1;
      Ref name(PyUnicode_FromString(r.name));
      Ref cls(name ? CallMethodArgs(collections.get(), s_namedtuple, {name.get(), fields.get()}) : nullptr);
      // namedtuple takes __module__ from the Python frame that calls it, and a call from C++ has
      // none of its own, so the importer's name would end up there. Pickle finds a class by this
      // attribute, hence the explicit value.
      if (!cls || PyObject_SetAttrString(cls.get(), "__module__", modname.get()) < 0) return -1;
      // The global needs a separate reference, because cls gives up its own at the end of each
      // round.
      Py_XSETREF(*r.out, NewRef(cls.get()));
      if (PyObject_SetAttrString(m, r.name, cls.get()) < 0) return -1;
    }
  }
  // 6.9 The planner's Python methods: AddParseablesToQueue's default.
  gAddParseablesDefaultPriority = kBackgroundPriority;
  return 0;
}

// ---------------------------------------------------------------------------
// The exec step.

int Fail() {
  // Clearing the pointer first lets a later import pass the guard in Exec and start over. Types
  // and bindings already set up stay in place.
  Py_CLEAR(gModule);
  return tvb::FailInit(kFullName);
}

// The import machinery calls this with the freshly created module object. The order matters: the
// base type is bound before the classes are readied, and Body comes after all bindings.
int Exec(PyObject *m) {
  // 1. Guard: one initialisation per process.
  if (gModule) {
    // Executing the same module object again does nothing. A different one is refused because the
    // types and globals here exist once per process and are already tied to the first.
    if (gModule == m) return 0;
    PyErr_SetString(PyExc_RuntimeError,
                    "Module 'passplanner' has already been imported. Re-initialisation is not supported.");
    return -1;
  }
  // Set before the remaining steps so that ModuleGlobal already works while they run.
  Py_INCREF(m);
  gModule = m;
  // 2. The common start.
  if (tvb::CheckRuntimeVersion(kFullName) < 0 || tvb::EnterSysModules(m, kFullName) < 0 || InitQueueStrings() < 0 ||
      InitPlannerStringTable() < 0)
    return Fail();
  // 3. CDestroyable, the base of the classes.
  if (destroyable::BindBaseType(&gDestroyable) < 0) return Fail();
  // 4. The classes.
  if (ReadyQueueClasses(m) < 0 || ReadyPlannerClass(m) < 0) return Fail();
  // 5-6.
  if (BindFromBelow() < 0) return Fail();
  if (Body(m) < 0) return Fail();
  return 0;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(Exec)},
    {0, nullptr},
};

// The state size is 0 because all state lives in the C++ globals above, and the method table is
// null because Body adds the functions itself.
PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT, kFullName, "The scan queues and the scan planner.", 0, nullptr, kSlots, nullptr,
    nullptr,                nullptr,
};

}  // namespace

}  // namespace passplanner

// Returns the definition, not a finished module: the import machinery creates the module from it
// and then runs Exec. The symbol must be exported unmangled as PyInit_ plus the last part of the
// module name, or the loader cannot find it.
extern "C" __attribute__((visibility("default"))) PyObject *PyInit_passplanner() {
  return PyModuleDef_Init(&passplanner::kModuleDef);
}
