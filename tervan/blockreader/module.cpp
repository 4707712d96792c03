// tervan.blockreader: module set-up (states published first, the classes in
// their order, binding from the other analysis modules, the module body).
#include "tervan/blockreader/br_internal.h"
#include "tervan/blockreader/primary_internal.h"
#include "tervan/blockreader/secondary_internal.h"

#include "host/quickgrammar/quickgrammar_api.h"
#include "tervan/octetpad/octetpad_api.h"

namespace blockreader::impl {

// Brings up the extension module and fills g and n, the process-wide state that the helpers here
// read. The import machinery reaches Exec through the slot table, and Exec runs the numbered steps
// in order, ending at the first failure. The order matters: ModuleBody looks up interned names,
// writes into the dictionary of a readied class and runs Python source against the module's own
// dictionary. The exported states start as None and get their real objects only in SetStates.
// Reduce and Restore support pickling and rely on g.module and the types being set up.
Globals g;
Names n;

// Takes over the caller's reference to state and drops it whether or not ReduceWith succeeds. A
// null state passes straight through as failure, so a caller can hand in the result of a state
// builder without testing it first.
PyObject *Reduce(PyObject *self, const char *restore_name, PyObject *state) {
  if (!state) return nullptr;
  PyObject *r = tvb::ReduceWith(g.module, restore_name, self, state);
  Py_DECREF(state);
  return r;
}

// Rebuilds an instance without running __init__: it calls the class's tp_new with an empty
// argument tuple, then passes the saved state to __setstate__. Returns a new reference, or null
// with the half-built object released.
PyObject *Restore(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, const char *fname, PyTypeObject *base) {
  static const char *const kw[] = {"cls", "state", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs(fname, args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  // PyType_Check has to come first because the cast is valid only for a type object. The subtype
  // test then keeps tp_new from building an object of an unrelated class.
  if (!PyType_Check(a[0]) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(a[0]), base)) {
    PyErr_Format(PyExc_TypeError, "%s: expected a subclass of %.200s", fname, base->tp_name);
    return nullptr;
  }
  PyTypeObject *cls = reinterpret_cast<PyTypeObject *>(a[0]);
  PyObject *empty = PyTuple_New(0);
  if (!empty) return nullptr;
  PyObject *self = cls->tp_new(cls, empty, nullptr);
  Py_DECREF(empty);
  if (!self) return nullptr;
  PyObject *setstate = PyUnicode_InternFromString("__setstate__");
  // A failed intern leaves r null with the exception already set, so both failures share the
  // cleanup below. The method is looked up on the instance, so a subclass may override it.
  PyObject *r = setstate ? PyObject_CallMethodOneArg(self, setstate, a[1]) : nullptr;
  Py_XDECREF(setstate);
  if (!r) {
    Py_DECREF(self);
    return nullptr;
  }
  Py_DECREF(r);
  return self;
}

// Can be called repeatedly: a non-null fSignalCatchers means the base part is already set up, and
// nothing is done. Otherwise the base is initialised with an empty signal list, as __init__ did
// not run for a restored object.
int InitRestoredBase(PyObject *self) {
  if (reinterpret_cast<destroyable::CDestroyable *>(self)->fSignalCatchers) return 0;
  PyObject *no_signals = PyList_New(0);
  if (!no_signals) return -1;
  int rc = destroyable::InitBase(&g.d, self, no_signals);
  Py_DECREF(no_signals);
  return rc;
}

// Only the name and instance size are given here; ReadyClasses fills in the slots before it
// readies the type.
PyTypeObject SharedObjectsType = {
    PyVarObject_HEAD_INIT(nullptr, 0) "tervan.blockreader._CSharedObjectsForSecondaryScanners",
    sizeof(_CSharedObjectsForSecondaryScanners)};

namespace {

constexpr const char kFullName[] = "tervan.blockreader";

// ---------------------------------------------------------------------------
// _CSharedObjectsForSecondaryScanners: the layout; the services it gathers
// are filled by the secondary scanners' own set-up.

using Shared = _CSharedObjectsForSecondaryScanners;
#define SH_OFF(f) static_cast<Py_ssize_t>(offsetof(Shared, f))
// Offsets of the object fields, shared by new, traverse, clear and dealloc. Zero can end the table
// because offset 0 lies in the object header and is never a field. A new PyObject field must be
// added here, or the collector will not see it and its reference will leak.
const Py_ssize_t kSharedFields[] = {SH_OFF(fAnalysisMgr), SH_OFF(fInfoCache),  SH_OFF(fDeduceCore),
                                    SH_OFF(fTypingSupport), SH_OFF(fLocCache), SH_OFF(fDerivedScanName), 0};
#undef SH_OFF

// Ignores its arguments and sets the listed fields to None, so a fresh object has no null fields
// before the services are filled in.
PyObject *Shared_new(PyTypeObject *type, PyObject *, PyObject *) {
  PyObject *o = type->tp_alloc(type, 0);
  if (o) FieldsToNone(o, kSharedFields);
  return o;
}
int Shared_traverse(PyObject *o, visitproc visit, void *arg) { return VisitFields(o, kSharedFields, visit, arg); }
int Shared_clear(PyObject *o) {
  ClearFields(o, kSharedFields);
  return 0;
}
// Untracking comes first because releasing a field can run other code and start a collection,
// which must not traverse a partly cleared object.
void Shared_dealloc(PyObject *o) {
  PyObject_GC_UnTrack(o);
  for (const Py_ssize_t *f = kSharedFields; *f; f++) Py_CLEAR(FieldAt(o, *f));
  Py_TYPE(o)->tp_free(o);
}
// The flag is a plain C value, so it is converted to a bool here and stays out of kSharedFields.
// With no setter in the table, Python code can only read it.
PyObject *Shared_ScanFunctionCalls(PyObject *o, void *) {
  return PyBool_FromLong(reinterpret_cast<Shared *>(o)->fScanFunctionCalls);
}
// Python sees these four fields read-only. fInfoCache and fDeduceCore are also owned and
// traversed, but they have no entry here and so are reachable from C++ only.
PyMemberDef kSharedMembers[] = {{"fAnalysisMgr", T_OBJECT, offsetof(Shared, fAnalysisMgr), READONLY, nullptr},
                                {"fTypingSupport", T_OBJECT, offsetof(Shared, fTypingSupport), READONLY, nullptr},
                                {"fLocCache", T_OBJECT, offsetof(Shared, fLocCache), READONLY, nullptr},
                                {"fDerivedScanName", T_OBJECT, offsetof(Shared, fDerivedScanName), READONLY, nullptr},
                                {nullptr, 0, 0, 0, nullptr}};
PyGetSetDef kSharedGetSets[] = {{"fScanFunctionCalls", Shared_ScanFunctionCalls, nullptr, nullptr, nullptr},
                                {nullptr, nullptr, nullptr, nullptr, nullptr}};

// ---------------------------------------------------------------------------
// Interned names

int InternAll() {
  struct Row {
    PyObject **slot;
    const char *text;
  };
  // The text is not always the slot's name: active_edit_lineno_changed holds the hyphenated signal
  // name, and fStateMsg holds a format string with four conversions, so its arguments must match
  // in number and order.
  const Row rows[] = {
      {&n.IsScopeDef, "IsScopeDef"},
      {&n.GetFullNameForScopeDef, "GetFullNameForScopeDef"},
      {&n.GetSingletons, "GetSingletons"},
      {&n.fAnalysisMgr, "fAnalysisMgr"},
      {&n.fInfoCache, "fInfoCache"},
      {&n.fUrl, "fUrl"},
      {&n.fLogicalAnalyzer, "fLogicalAnalyzer"},
      {&n.fPyiLogicalAnalyzer, "fPyiLogicalAnalyzer"},
      {&n.fPrimaryScanName, "fPrimaryScanName"},
      {&n.fBlockTextStore, "fBlockTextStore"},
      {&n.GetAnalysisForLoc, "GetAnalysisForLoc"},
      {&n.connect_while_alive, "connect_while_alive"},
      {&n.active_edit_lineno_changed, "active-edit-lineno-changed"},
      {&n.fActiveEditLineno, "fActiveEditLineno"},
      {&n._CB_ActiveEditLinenoChanged, "_CB_ActiveEditLinenoChanged"},
      {&n.UpdateFromCache, "UpdateFromCache"},
      {&n.fLogicalCache, "fLogicalCache"},
      {&n._fLogicalList, "_fLogicalList"},
      {&n._GetScopeDefForFullName, "_GetScopeDefForFullName"},
      {&n._IndexForLineno, "_IndexForLineno"},
      {&n.fFirstLine, "fFirstLine"},
      {&n.kCacheSize, "kCacheSize"},
      {&n.destroy, "destroy"},
      {&n.scan_state_changed, "scan-state-changed"},
      {&n.Scan, "Scan"},
      {&n._SetScanState, "_SetScanState"},
      {&n.GetAnalysis, "GetAnalysis"},
      {&n.Clear, "Clear"},
      {&n.fStateMsg, "Scan state changed to %s for %r scope: %r scan: %r"},
  };
  for (const Row &r : rows) {
    *r.slot = tvb::InternStatic(r.text);
    if (!*r.slot) return -1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Step 2: the five states, published before they have values.

int PublishStates(PyObject *m) {
  // The table below exports the addresses of these slots, not the objects in them, so SetStates
  // can later replace the contents without publishing again. Until then each slot owns a reference
  // to None, which SetStates releases.
  for (PyObject **v : {&g.kReadyToScan, &g.kWaitingForData, &g.kFinishedScanning, &g.kTimedOut, &g.kScanAbandoned})
    *v = NewRef(Py_None);
  const tvb::VarExport vars[] = {
      TVB_EXPORT_VAR(blockreader, kReadyToScan, &g.kReadyToScan),
      TVB_EXPORT_VAR(blockreader, kWaitingForData, &g.kWaitingForData),
      TVB_EXPORT_VAR(blockreader, kFinishedScanning, &g.kFinishedScanning),
      TVB_EXPORT_VAR(blockreader, kTimedOut, &g.kTimedOut),
      TVB_EXPORT_VAR(blockreader, kScanAbandoned, &g.kScanAbandoned),
  };
  return tvb::PublishVariables(m, vars, sizeof vars / sizeof vars[0]);
}

// ---------------------------------------------------------------------------
// Step 3: the eleven classes in their order.

int ReadyClasses(PyObject *m) {
  if (InitScannerTypes() < 0 || InitSinglePrimaryType() < 0 || InitWholePrimaryType() < 0 || InitStackItemType() < 0 || InitStoreType() < 0 || InitPerFileType() < 0 ||
      InitFinderType() < 0)
    return -1;
  if (InitSinglePrimaryDefs() < 0) return -1;
  if (InitSecondaryTypes() < 0) return -1;
  // The slots are filled before the loop below readies the type. Py_TPFLAGS_HAVE_GC goes together
  // with the traverse function and with the untracking in Shared_dealloc.
  SharedObjectsType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  SharedObjectsType.tp_doc = "The services every secondary scanner shares.";
  SharedObjectsType.tp_new = Shared_new;
  SharedObjectsType.tp_traverse = Shared_traverse;
  SharedObjectsType.tp_clear = Shared_clear;
  SharedObjectsType.tp_dealloc = Shared_dealloc;
  SharedObjectsType.tp_members = kSharedMembers;
  SharedObjectsType.tp_getset = kSharedGetSets;
  struct Row {
    PyTypeObject *type;
    void *vtab;
  };
  // Rows are readied from top to bottom, and the first failure ends the loop. SharedObjectsType is
  // the one row with no method table.
  const Row rows[] = {
      {&CScannerType, &gScannerVtab},
      {&ScopeStackItemType, &gStackItemVtab},
      {&CBlockTextStoreType, &gStoreVtab},
      {&PerFileInfoType, &gPerFileVtab},
      {&ScannerBaseType, &gScannerBaseVtab},
      {&CSingleScopePrimaryScannerType, &gSinglePrimaryVtab},
      {&ScopeBodyFinderType, &gFinderVtab},
      {&CWholeFilePrimaryScannerType, &gWholePrimaryVtab},
      {&SharedObjectsType, nullptr},
      {&CSingleScopeSecondaryScannerType, &gSingleSecondaryVtab},
      {&CWholeFileSecondaryScannerType, &gWholeSecondaryVtab},
  };
  for (const Row &r : rows)
    if (tvb::ReadyType(m, r.type, r.vtab) < 0) return -1;
  return 0;
}

// ---------------------------------------------------------------------------
// Step 4: binding from the other modules.

// Instance layout of the standard library's array.array.
struct ArrayObject {
  // Used here only for its size, which BindFromOthers passes on when importing array.array, so the
  // fields must add up to the real instance size. This macro already includes ob_size, the number
  // of items in use.
  PyObject_VAR_HEAD
  char *ob_item;
  Py_ssize_t allocated;
  const void *ob_descr;
  PyObject *weakreflist;
  Py_ssize_t ob_exports;
};

// Imports a type once: a filled slot is left alone and counts as success. After a failure the slot
// is null, so a later call tries again.
int BindType(const char *mod, const char *cls, size_t size, PyTypeObject **out) {
  if (*out) return 0;
  *out = tvb::ImportType(mod, cls, size);
  return *out ? 0 : -1;
}

int BindFromOthers() {
  if (octetpad::BindOctetpad() < 0) return -1;
  // The mask lists the textkit functions to bind; code that starts using another one needs its
  // flag added here.
  if (textkit::BindTextkit(textkit::kAsUtf8 | textkit::kAsStr | textkit::kBytesForInteger | textkit::kUtf8Concat5 |
                           textkit::kUtf8Len | textkit::kIsUtf8LeadByte | textkit::k_NonInlineUcs4CharAtUtf8Pos |
                           textkit::kTextPosInfo) < 0)
    return -1;
  if (quickreach::BindQuickreach() < 0) return -1;
  if (stmtspan::BindStmtspan() < 0) return -1;
  if (recencymap::Bind(&g.rm) < 0) return -1;
  if (destroyable::BindCompanions(&g.d) < 0) return -1;
  if (namefacts::Bind(&g.nf) < 0) return -1;
  if (blockfact::Bind(&g.bf) < 0) return -1;
  if (BindType("array", "array", sizeof(ArrayObject), &g.arrayType) < 0) return -1;
  {
    // The imports hand back method tables too, but these locals are dropped and only the types
    // stay in g. Each type has its own guard, so one already bound is not imported again.
    quickgrammar::NodeConverter_vtab *nvt = nullptr;
    quickgrammar::Parser_vtab *pvt = nullptr;
    if (!g.nodeConverterType &&
        tvb::ImportTypeAndVtable(quickgrammar::kModuleName, "NodeConverter", sizeof(quickgrammar::NodeConverter),
                                 &g.nodeConverterType, &nvt) < 0)
      return -1;
    if (!g.parserType && tvb::ImportTypeAndVtable(quickgrammar::kModuleName, "Parser", sizeof(quickgrammar::Parser),
                                                  &g.parserType, &pvt) < 0)
      return -1;
  }
  if (treeprobe::Bind(&g.tp) < 0) return -1;
  if (!g.pgenAnalyzerType) {
    treeprobe::CPGenAnalyzerVtab *vt = nullptr;
    if (tvb::ImportTypeAndVtable(treeprobe::kModuleName, "CPGenAnalyzer", sizeof(treeprobe::CPGenAnalyzerObject),
                                 &g.pgenAnalyzerType, &vt) < 0)
      return -1;
  }
  if (canonicalizer::Bind(&g.cz) < 0) return -1;
  if (deducecore::Bind(&g.dc) < 0) return -1;
  if (deduceframe::Bind(&g.df) < 0) return -1;
  if (deducewalkers::Bind(&g.dw) < 0) return -1;
  if (constfinder::Bind(&g.cf) < 0) return -1;
  if (deducequirks::Bind(&g.dq) < 0) return -1;
  return 0;
}

// ---------------------------------------------------------------------------
// Step 5: the module body.

// The Python-level parts of the module body.
constexpr const char kNamedConstantSource[] =
    "class CNamedConstant(object):\n"
    "    \"\"\"A simple class for an object used as a singleton whose __repr__()\n"
    "    returns a name.\"\"\"\n"
    "\n"
    "    def __init__(self, name):\n"
    "        self._fName = name\n"
    "\n"
    "    def __repr__(self):\n"
    "        return self._fName\n";

// stmtspan is looked up in the module's dictionary when the function is called, so it relies on
// the name bound by Imports.
constexpr const char kIsScopeDefSource[] =
    "def IsScopeDef(logical):\n"
    "    \"\"\"Whether a statement span opens a class or function scope.\"\"\"\n"
    "    ltype = logical.fType\n"
    "    return ltype == stmtspan.kClassDef or ltype == stmtspan.kFunctionDef\n";

// For example, 'a.b.c' gives 'a.b', 'a' gives '' and '' gives None. The early return is what ends
// a walk up the scopes: without it '' would split to [''] and join back to '' for ever.
constexpr const char kParentScopeSource[] =
    "def ParentScope(name):\n"
    "    \"\"\"The scope name without its last '.'-separated part; None for ''.\"\"\"\n"
    "    if name == '':\n"
    "        return None\n"
    "    return '.'.join(name.split('.')[:-1])\n";

// Using the module dictionary as both globals and locals turns each definition into a module
// attribute and lets its body see the module's other names. The result of running statements
// carries no value, so it is dropped.
int RunSource(const char *src) {
  PyObject *r = PyRun_String(src, Py_file_input, g.moduleDict, g.moduleDict);
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

int Imports(PyObject *m) {
  struct Row {
    const char *mod;
    const char *as;
    PyObject **keep;
  };
  // A null name imports the module without binding it under a name of its own. A non-null keep
  // slot marks a module that the C++ code also holds in g.
  const Row rows[] = {
      {"collections", "collections", nullptr},
      {"itertools", "itertools", nullptr},
      {"time", "time", nullptr},
      {"singleton", "singleton", &g.singletonMod},
      {"screenkit.widgetglue", "widgetglue", &g.widgetglueMod},
      {"tervan.stmtspan", "stmtspan", nullptr},
      {"tervan.deduceframe", "deduceframe", nullptr},
      {"tervan.deducecore", "deducecore", nullptr},
      {"tervan.treeprobe", "treeprobe", nullptr},
      {"tervan.blockfact", "blockfact", nullptr},
      {"tervan.textkit", "textkit", nullptr},
      {"tervan.namefacts", "namefacts", nullptr},
      {"tervan.blocktextstore", "blocktextstore", &g.blocktextstoreMod},
      {"tervan.utils", "utils", &g.utilsMod},
      {"tervan._quickreach", "_quickreach", nullptr},
      {"tervan", "tervan", nullptr},
      {"vornbase.destroyable", nullptr, nullptr},
      {"vornutils.callutils", "callutils", nullptr},
  };
  for (const Row &r : rows) {
    PyObject *mod = nullptr;
    if (tvb::ImportModuleInto(m, r.mod, r.as, &mod) < 0) return -1;
    // The import returns an owned reference: it either moves into the keep slot or is released
    // here.
    if (r.keep)
      *r.keep = mod;
    else
      Py_DECREF(mod);
  }
  // "import vornbase.destroyable" binds the package name.
  return tvb::ImportModuleInto(m, "vornbase", "vornbase");
}

int MakeNotLookedUpSpan() {
  // Each [] in the format builds a new empty list and takes no argument. The seven values after
  // the format therefore become ten constructor arguments: 0, 0, 1, three lists, 0, 0, 0 and the
  // string.
  PyObject *span = PyObject_CallFunction(reinterpret_cast<PyObject *>(SpanType()), "iii[][][]iiis", 0, 0, 1, 0, 0,
                                         0, "");
  if (!span) return -1;
  g.kNotLookedUpSpan = span;
  return 0;
}

int SetStates(PyObject *m) {
  // Needs kNamedConstantSource to have run already. PyDict_GetItemString sets no exception for a
  // missing key, so one is raised here.
  PyObject *cls = PyDict_GetItemString(g.moduleDict, "CNamedConstant");  // borrowed
  if (!cls) {
    PyErr_SetString(PyExc_RuntimeError, "CNamedConstant was not created");
    return -1;
  }
  struct Row {
    PyObject **var;
    const char *attr;
    const char *name;
  };
  // The last column is what repr() shows, and it can differ from the attribute: kFinishedScanning
  // prints as finished.
  const Row rows[] = {
      {&g.kReadyToScan, "kReadyToScan", "ready-to-scan"},
      {&g.kWaitingForData, "kWaitingForData", "waiting-for-data"},
      {&g.kFinishedScanning, "kFinishedScanning", "finished"},
      {&g.kTimedOut, "kTimedOut", "timed-out"},
      {&g.kScanAbandoned, "kScanAbandoned", "scan-abandoned"},
  };
  for (const Row &r : rows) {
    PyObject *c = PyObject_CallFunction(cls, "s", r.name);
    if (!c) return -1;
    // Stores the new object before releasing the old None, so the exported slot never holds a dead
    // pointer.
    Py_SETREF(*r.var, c);
  }
  // Runs only after all five objects exist, so a failed construction adds no state attribute to
  // the module. PyModule_AddObjectRef takes its own reference, and the one in g stays.
  for (const Row &r : rows)
    if (PyModule_AddObjectRef(m, r.attr, *r.var) < 0) return -1;
  return 0;
}

int ModuleBody(PyObject *m) {
  if (Imports(m) < 0) return -1;
  // kNotFetched, kNotLookedUpSpan (reached from this module's code only).
  g.kNotFetched = PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&PyBaseObject_Type));
  if (!g.kNotFetched || MakeNotLookedUpSpan() < 0) return -1;
  // The free list of scope-stack items and its functions.
  g.gStackItemFreeList = PyList_New(0);
  if (!g.gStackItemFreeList || PyModule_AddFunctions(m, kStackItemFunctions) < 0) return -1;
  {
    PyObject *size = PyLong_FromLong(500);
    if (!size) return -1;
    // Written straight into tp_dict because a static type refuses attribute assignment from
    // Python-level calls. The dictionary exists only once ReadyClasses has readied the type.
    int rc = PyDict_SetItemString(CBlockTextStoreType.tp_dict, "kCacheSize", size);
    Py_DECREF(size);
    if (rc < 0) return -1;
    // A direct write to tp_dict bypasses the attribute caches, so they have to be invalidated by
    // hand.
    PyType_Modified(&CBlockTextStoreType);
  }
  if (RunSource(kNamedConstantSource) < 0 || SetStates(m) < 0) return -1;
  if (RunSource(kIsScopeDefSource) < 0) return -1;
  // The lookup returns a borrowed reference, hence the Py_INCREF below. g then keeps this very
  // function, even if the module attribute is later rebound.
  g.origIsScopeDef = PyDict_GetItemWithError(g.moduleDict, n.IsScopeDef);
  if (!g.origIsScopeDef) return -1;
  Py_INCREF(g.origIsScopeDef);
  if (RunSource(kParentScopeSource) < 0) return -1;
  // PyModule_AddFunctions sets each entry as a module attribute, replacing one of the same name,
  // so the order of these calls and the sources above decides which definition stays.
  if (PyModule_AddFunctions(m, kInstInfoFunctions) < 0) return -1;
  if (PyModule_AddFunctions(m, kLateFunctions) < 0) return -1;
  if (PyModule_AddFunctions(m, kLinenoFunctions) < 0) return -1;
  if (PyModule_AddFunctions(m, kSecondaryRestoreFunctions) < 0) return -1;
  if (PyModule_AddFunctions(m, kPrimaryRestoreFunctions) < 0) return -1;
  return PyModule_AddFunctions(m, kRestoreFunctions);
}

int Exec(PyObject *m) {
  // The state is static, so it can serve one module object per process. Running again for the same
  // object is a harmless no-op, while a second module object is refused.
  if (g.module) {
    if (g.module == m) return 0;
    PyErr_SetString(PyExc_RuntimeError,
                    "Module 'blockreader' has already been imported. Re-initialisation is not supported.");
    return -1;
  }
  // Set before the steps because they and the helpers read the module and its dictionary from g.
  // Both pointers are stored without taking a reference.
  g.module = m;
  g.moduleDict = PyModule_GetDict(m);
  if (tvb::CheckRuntimeVersion(kFullName) < 0 || tvb::EnterSysModules(m, kFullName) < 0 || InternAll() < 0)
    return tvb::FailInit(kFullName);
  if (PublishStates(m) < 0) return tvb::FailInit(kFullName);
  // The destroyable module is bound in two parts: its base type before the classes are readied,
  // its companions later in BindFromOthers.
  if (destroyable::BindBaseType(&g.d) < 0 || ReadyClasses(m) < 0) return tvb::FailInit(kFullName);
  if (BindFromOthers() < 0) return tvb::FailInit(kFullName);
  if (ModuleBody(m) < 0) return tvb::FailInit(kFullName);
  return 0;
}

PyModuleDef_Slot kSlots[] = {{Py_mod_exec, reinterpret_cast<void *>(Exec)}, {0, nullptr}};
// The size of 0 means no per-module state, as everything lives in g and n. Multi-phase
// initialisation does not accept a negative size.
PyModuleDef kDef = {PyModuleDef_HEAD_INIT,
                    "tervan.blockreader",
                    "The scanners: scan states, scope bodies, and the scanners of scopes and files.",
                    0,
                    nullptr,
                    kSlots,
                    nullptr,
                    nullptr,
                    nullptr};

}  // namespace
}  // namespace blockreader::impl

// Returns the definition, not a finished module; the import machinery creates the module object
// and then runs Exec on it.
PyMODINIT_FUNC PyInit_blockreader(void) { return PyModuleDef_Init(&blockreader::impl::kDef); }
