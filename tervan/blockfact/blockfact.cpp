// Module tervan.blockfact: published storage, shared helpers, unpickling and
// the exec step.
#include "tervan/blockfact/bf_internal.h"

#include <initializer_list>

namespace blockfact {

// Sets up the extension module and holds the globals and small helpers that its other sources
// share. The import machinery gets a module definition from the init function and later runs Exec,
// which publishes variables and functions, readies the classes, binds the native tables of the
// modules below and then runs Body. Body imports the Python modules, fills the globals here and
// adds constants, functions and late class attributes. The order matters: the map helpers go
// through a table that is bound after the classes are ready, and Body writes into class
// dictionaries that exist only once their types are ready.
PyObject *kEmptyFrozenset = nullptr;
PyObject *gModule = nullptr;
PyObject *gLocationModule = nullptr;
PyObject *gCResourceLocation = nullptr;
PyObject *gCLocalFileLocation = nullptr;
PyObject *gWidgetglue = nullptr;
PyObject *gSingletonModule = nullptr;
int gVerifyScopesWritten = 0;

// Tables of the modules below. The first two are filled in BindFromBelow; the last is filled in
// two steps, its base type in ReadyClasses and its companions in BindFromBelow. The map helpers
// read gRm.vtab unchecked, so they must not run before that binding.
namefacts::Imports gNf;
recencymap::Imports gRm;
destroyable::Imports gDestroyable;

// ---------------------------------------------------------------------------
// Helpers.

PyObject *MapGet(PyObject *map, PyObject *key, PyObject *dflt, int move_to_first) {
  // A negative move_to_first means the caller did not choose, so no options are passed and the
  // map's own default applies; 0 or 1 is handed on explicitly.
  if (move_to_first < 0) return gRm.vtab->get(AsMap(map), key, dflt, 0, nullptr);
  recencymap::CRecencyMap_get_opt o{1, move_to_first};
  return gRm.vtab->get(AsMap(map), key, dflt, 0, &o);
}

// Turns the map's object result into 0 or -1 and drops that result, so callers have nothing to
// release. As in MapGet, a negative `first` leaves the choice to the map.
int MapSet(PyObject *map, PyObject *key, PyObject *value, int first) {
  PyObject *r;
  if (first < 0) {
    r = gRm.vtab->Set(AsMap(map), key, value, 0, nullptr);
  } else {
    recencymap::CRecencyMap_Set_opt o{1, first};
    r = gRm.vtab->Set(AsMap(map), key, value, 0, &o);
  }
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

PyObject *MapPop(PyObject *map, PyObject *key, PyObject *dflt) { return gRm.vtab->pop(AsMap(map), key, dflt, 0); }

int64_t MapLength(PyObject *map) { return gRm.vtab->length(AsMap(map), 0); }

PyObject *NewRecencyMap() { return PyObject_CallNoArgs(reinterpret_cast<PyObject *>(gRm.type)); }

int PrintLine(PyObject *text) {
  PyObject *builtins = PyEval_GetBuiltins();  // borrowed
  // Looked up on each call, so a replaced builtins.print is the one used. The reference is
  // borrowed, and a failed lookup sets no exception of its own, hence the RuntimeError below.
  PyObject *print = builtins ? PyDict_GetItemString(builtins, "print") : nullptr;
  if (!print) {
    PyErr_SetString(PyExc_RuntimeError, "print is not available");
    return -1;
  }
  PyObject *r = PyObject_CallOneArg(print, text);
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

// Takes over `state` and releases it whether or not the reduce tuple could be made. `state` must
// not be null, because it is released without a check.
PyObject *Reduce(PyObject *self, const char *restore_name, PyObject *state) {
  PyObject *r = tvb::ReduceWith(gModule, restore_name, self, state);
  Py_DECREF(state);
  return r;
}

namespace {

constexpr const char kFullName[] = "tervan.blockfact";

// ---------------------------------------------------------------------------
// Unpickling: _RestoreXxx(cls, state) makes cls.__new__(cls) and hands the
// state to the class's __setstate__.

PyObject *Restore(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, const char *fname, PyTypeObject *base) {
  // Both arguments are required. The parsed references in `a` are not released here, on any path.
  static const char *const kw[] = {"cls", "state", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs(fname, args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  // `cls` comes from the pickle and could be any object, so it is first checked to be a type and
  // then to be `base` or a subclass. The cast and the direct tp_new call below rely on this.
  if (!PyType_Check(a[0]) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(a[0]), base)) {
    PyErr_Format(PyExc_TypeError, "%s: expected a subclass of %.200s", fname, base->tp_name);
    return nullptr;
  }
  PyTypeObject *cls = reinterpret_cast<PyTypeObject *>(a[0]);
  PyObject *empty = PyTuple_New(0);
  if (!empty) return nullptr;
  // Calling tp_new directly skips __init__, so the object has only its allocation defaults until
  // __setstate__ fills it. An object whose __setstate__ fails is dropped and never reaches the
  // caller.
  PyObject *self = cls->tp_new(cls, empty, nullptr);
  Py_DECREF(empty);
  if (!self) return nullptr;
  // Called by name, so a subclass that overrides __setstate__ gets its own version. Its return
  // value is ignored; only null counts as failure.
  PyObject *r = PyObject_CallMethodOneArg(self, S("__setstate__"), a[1]);
  if (!r) {
    Py_DECREF(self);
    return nullptr;
  }
  Py_DECREF(r);
  return self;
}

// Makes one wrapper per class: `name` is pasted into the function's name and into the
// "_Restore..." text used in error messages, while `type` gives the required base class.
#define BF_RESTORE_FN_(name, type)                                                              \
  PyObject *PyRestore##name(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) { \
    return Restore(args, nargs, kw, "_Restore" #name, &type);                                   \
  }
// The two arguments are separate because they can differ: CSerializedRecord goes with
// _CSerializedRecord_Type, whose leading underscore is not part of the restore name. Each name
// must match its entry in kRestoreFunctions, as that is what pickles refer to.
BF_RESTORE_FN_(CBlockFactKey, CBlockFactKey_Type)
BF_RESTORE_FN_(CBlockFact, CBlockFact_Type)
BF_RESTORE_FN_(CSerializedRecord, _CSerializedRecord_Type)
BF_RESTORE_FN_(CBlockFactSerializer, CBlockFactSerializer_Type)
BF_RESTORE_FN_(CScopeDependantCache, CScopeDependantCache_Type)
#undef BF_RESTORE_FN_

PyMethodDef kRestoreFunctions[] = {
    {"_RestoreCBlockFactKey", BF_FASTCALL(PyRestoreCBlockFactKey), nullptr},
    {"_RestoreCBlockFact", BF_FASTCALL(PyRestoreCBlockFact), nullptr},
    {"_RestoreCSerializedRecord", BF_FASTCALL(PyRestoreCSerializedRecord), nullptr},
    {"_RestoreCBlockFactSerializer", BF_FASTCALL(PyRestoreCBlockFactSerializer), nullptr},
    {"_RestoreCScopeDependantCache", BF_FASTCALL(PyRestoreCScopeDependantCache), nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------
// Exec step.

const tvb::VarExport kVarTable[] = {
    TVB_EXPORT_VAR(blockfact, kEmptyFrozenset, &kEmptyFrozenset),
};
// Exec passes the lengths of these two tables as the literals 1 and 2, so an added entry needs its
// count raised there too.
const tvb::FuncExport kFuncTable[] = {
    TVB_EXPORT_FUNC(blockfact, BlockFactKey),
    TVB_EXPORT_FUNC(blockfact, MergeBlockFactSeq),
};

// Fills every method table before the first class is readied, then readies the classes one by one.
// It stops at the first failure, leaving the classes already readied as they are.
int ReadyClasses(PyObject *m) {
  FillKeyRecordVtabs();
  FillSerializerVtabs();
  FillDepCacheVtab();
  FillInfoCacheVtabs();
  FillStoreVtabs();
  FillInfoCacheImplVtab();
  FillInfoCacheRoads();
  FillInfoCacheOutside();
  if (tvb::ReadyType(m, &CBlockFactKey_Type, &gCBlockFactKeyVtab) < 0) return -1;
  if (tvb::ReadyType(m, &CBlockFact_Type, &gCBlockFactVtab) < 0) return -1;
  if (tvb::ReadyType(m, &CScopeDependantCache_Type, &gCScopeDependantCacheVtab) < 0) return -1;
  // CDestroyable right before the classes derived from it.
  if (destroyable::BindBaseType(&gDestroyable) < 0) return -1;
  // A copy by value: each derived class's table gets its own copy of the base entries, placed
  // before ReadyType is handed that table.
  const destroyable::CDestroyable_vtab base = *gDestroyable.vtab;
  gCInfoCacheVtab.base = base;
  // The base type belongs to another module and its address is known only at run time, so tp_base
  // is set here. It must be set before the type is readied, since that is when slots and the
  // method resolution order are inherited.
  CInfoCache_Type.tp_base = gDestroyable.type;
  if (tvb::ReadyType(m, &CInfoCache_Type, &gCInfoCacheVtab) < 0) return -1;
  if (tvb::ReadyType(m, &CBlockFactSerializer_Type, &gCBlockFactSerializerVtab) < 0) return -1;
  if (tvb::ReadyType(m, &_CSerializedRecord_Type, &g_CSerializedRecordVtab) < 0) return -1;
  g_CKeyedUsageDictByLocScopeVtab.base = base;
  _CKeyedUsageDictByLocScope_Type.tp_base = gDestroyable.type;
  if (tvb::ReadyType(m, &_CKeyedUsageDictByLocScope_Type, &g_CKeyedUsageDictByLocScopeVtab) < 0) return -1;
  g_CSerializedRecordStoreVtab.base = base;
  _CSerializedRecordStore_Type.tp_base = gDestroyable.type;
  if (tvb::ReadyType(m, &_CSerializedRecordStore_Type, &g_CSerializedRecordStoreVtab) < 0) return -1;
  g_CCrossFileDataVtab.base = base;
  _CCrossFileData_Type.tp_base = gDestroyable.type;
  if (tvb::ReadyType(m, &_CCrossFileData_Type, &g_CCrossFileDataVtab) < 0) return -1;
  if (tvb::ReadyType(m, &_CPerFileEntry_Type, &g_CPerFileEntryVtab) < 0) return -1;
  // Two levels deep, because this table starts with CInfoCache's, which in turn starts with
  // CDestroyable's. Only the innermost part is written here; the rest was filled by the Fill
  // functions above.
  gCInfoCacheImplVtab.base.base = base;
  if (tvb::ReadyType(m, &CInfoCacheImpl_Type, &gCInfoCacheImplVtab) < 0) return -1;
  return 0;
}

int BindFromBelow() {
  // Only the success of this lookup matters, so the reference is dropped at once.
  PyTypeObject *t = tvb::ImportType("builtins", "type", sizeof(PyHeapTypeObject));
  if (!t) return -1;
  Py_DECREF(t);
  if (octetpad::BindOctetpad() < 0) return -1;
  if (textkit::BindTextkit(textkit::kAsUtf8 | textkit::kAsStr | textkit::kAsStrFromPtr | textkit::kGetOneByte |
                           textkit::kUtf8Concat5 | textkit::kIsUtf8LeadByte | textkit::k_NonInlineUcs4CharAtUtf8Pos |
                           textkit::kIntern) < 0)
    return -1;
  if (quickreach::BindQuickreach() < 0) return -1;
  if (recencymap::Bind(&gRm) < 0) return -1;
  // Completes gDestroyable, whose base type was bound earlier in ReadyClasses.
  if (destroyable::BindCompanions(&gDestroyable) < 0) return -1;
  if (namefacts::Bind(&gNf) < 0) return -1;
  return 0;
}

// Imports `modname` and binds it on `m` as `asname`; for a dotted name this is the innermost
// module, so "vornbase.location" becomes `location`. With `keep`, a successful call moves the new
// reference into that global; otherwise it is released, as the module attribute holds its own.
int ImportInto(PyObject *m, const char *modname, const char *asname, PyObject **keep = nullptr) {
  PyObject *mod = PyImport_ImportModule(modname);
  if (!mod) return -1;
  int rc = PyObject_SetAttrString(m, asname, mod);
  if (keep && rc == 0)
    SetField(keep, mod);
  else
    Py_DECREF(mod);
  return rc;
}

int Body(PyObject *m) {
  // The chain stops at the first import that fails. gLocationModule must be set by it before the
  // class lookups below.
  if (ImportInto(m, "sys", "sys") < 0 || ImportInto(m, "collections", "collections") < 0 ||
      ImportInto(m, "itertools", "itertools") < 0 || ImportInto(m, "singleton", "singleton", &gSingletonModule) < 0 ||
      ImportInto(m, "screenkit.widgetglue", "widgetglue", &gWidgetglue) < 0 ||
      ImportInto(m, "vornutils.callutils", "callutils") < 0 ||
      ImportInto(m, "vornbase.location", "location", &gLocationModule) < 0 ||
      ImportInto(m, "vornbase.destroyable", "destroyable") < 0 ||
      ImportInto(m, "tervan.factbase", "factbase") < 0 || ImportInto(m, "tervan.recencymap", "recencymap") < 0 ||
      ImportInto(m, "tervan.octetpad", "octetpad") < 0 || ImportInto(m, "tervan.namefacts", "namefacts") < 0 ||
      ImportInto(m, "tervan._quickreach", "_quickreach") < 0 || ImportInto(m, "tervan.textkit", "textkit") < 0 ||
      ImportInto(m, "vornbase.pyutils", "pyutils") < 0 || ImportInto(m, "vornutils.reflect", "reflect") < 0 ||
      ImportInto(m, "vornutils", "vornutils") < 0 || ImportInto(m, "vornbase", "vornbase") < 0)
    return -1;
  // The location classes used by the key's checks and the records.
  PyObject *res = PyObject_GetAttrString(gLocationModule, "CResourceLocation");
  if (!res) return -1;
  SetField(&gCResourceLocation, res);
  PyObject *lf = PyObject_GetAttrString(gLocationModule, "CLocalFileLocation");
  if (!lf) return -1;
  SetField(&gCLocalFileLocation, lf);
  // Constants.
  gVerifyScopesWritten = 0;
  if (PyModule_AddObjectRef(m, "kVerifyScopesWritten", Py_False) < 0) return -1;
  PyObject *fs = PyFrozenSet_New(nullptr);
  if (!fs) return -1;
  // Replaces the None that Exec stored. The variable's address was published earlier and stays the
  // same, so only its content changes.
  SetField(&kEmptyFrozenset, fs);
  if (PyModule_AddObjectRef(m, "kEmptyFrozenset", kEmptyFrozenset) < 0) return -1;
  if (PyModule_AddStringConstant(m, "kClassInstSuffix", ":") < 0) return -1;
  // Unlike PyModule_AddObjectRef above, this call takes over the new float's reference on success.
  if (PyModule_AddObject(m, "kFileDoesNotExistMtime", PyFloat_FromDouble(kFileDoesNotExistMtime)) < 0) return -1;
  if (PyModule_AddObject(m, "kFileModifiedInMemoryMtime", PyFloat_FromDouble(kFileModifiedInMemoryMtime)) < 0)
    return -1;
  // Module functions.
  if (PyModule_AddFunctions(m, kKeyRecordFunctions) < 0 || PyModule_AddFunctions(m, kSerializerFunctions) < 0 ||
      PyModule_AddFunctions(m, kInfoCacheFunctions) < 0 || PyModule_AddFunctions(m, kStoreFunctions) < 0 ||
      PyModule_AddFunctions(m, kInfoCacheImplFunctions) < 0 ||
      PyModule_AddFunctions(m, kRestoreFunctions) < 0)
    return -1;
  // Class attributes.
  struct Attr {
    PyTypeObject *t;
    const char *name;
    PyObject *value;  // new reference
  };
  // All values are created before the loop starts, and each class gets its own kSignals list, so
  // changing one list does not affect another class.
  const Attr attrs[] = {
      {&CInfoCache_Type, "kSignals", Py_BuildValue("[ss]", "scopes-modified", "needs-scan-added")},
      {&CInfoCacheImpl_Type, "kSignals", Py_BuildValue("[ss]", "scopes-modified", "needs-scan-added")},
      {&CInfoCacheImpl_Type, "kMergedInfoTrimCount", PyLong_FromLong(2000)},
      {&CInfoCacheImpl_Type, "kSerializeRecordScopeTrimCount", PyLong_FromLong(2000)},
      {&CInfoCacheImpl_Type, "kCrossDataScopeTrimCount", PyLong_FromLong(2000)},
      {&CInfoCacheImpl_Type, "kMaxForAllScopeRead", PyLong_FromLong(50)},
      {&_CKeyedUsageDictByLocScope_Type, "kSignals", Py_BuildValue("[ss]", "loc-added", "loc-removed")},
      {&_CSerializedRecordStore_Type, "kSignals", Py_BuildValue("[ss]", "loc-added", "loc-removed")},
  };
  int rc = 0;
  for (const Attr &a : attrs) {
    // After a failure nothing more is stored, but the loop still runs to the end so that every
    // value is released. A value that could not be created is null and counts as a failure too.
    if (rc == 0 && (!a.value || PyDict_SetItemString(a.t->tp_dict, a.name, a.value) < 0)) rc = -1;
    Py_XDECREF(a.value);
  }
  if (rc < 0) return -1;
  // Operations defined in the info cache's other files.
  struct Extra {
    PyTypeObject *t;
    PyMethodDef *defs;
  };
  for (const Extra &x : {Extra{&_CPerFileEntry_Type, PerFileMoreMethods()}, Extra{&_CPerFileEntry_Type, RoadPerFileMethods()},
                         Extra{&CInfoCacheImpl_Type, RoadMethods()},
                         Extra{&CInfoCacheImpl_Type, OutsideMethods()}}) {
    for (PyMethodDef *d = x.defs; d->ml_name; d++) {
      // The descriptor keeps a pointer to `d`, so the method tables must live as long as the
      // class. A name already in the class dictionary is replaced, so for CInfoCacheImpl an entry
      // of OutsideMethods wins over one of the same name in RoadMethods.
      PyObject *descr = PyDescr_NewMethod(x.t, d);
      if (!descr || PyDict_SetItemString(x.t->tp_dict, d->ml_name, descr) < 0) {
        Py_XDECREF(descr);
        return -1;
      }
      Py_DECREF(descr);
    }
    PyType_Modified(x.t);
  }
  // The idle callback reports its exceptions through the host.
  {
    // Fetches the `callutils` attribute that ImportInto set on this module, then calls
    // log_exceptions(False) to get the decorator.
    PyObject *deco = PyObject_CallMethod(m, "__getattribute__", "s", "callutils");
    PyObject *maker = deco ? PyObject_CallMethod(deco, "log_exceptions", "O", Py_False) : nullptr;
    Py_XDECREF(deco);
    // Looks only in the class's own dictionary, so an inherited _CB_OnIdle would not be found;
    // this step also has to follow the loop that adds methods. The reference is borrowed and stays
    // valid until the wrapped version replaces it below.
    PyObject *raw = maker ? PyDict_GetItemString(CInfoCacheImpl_Type.tp_dict, "_CB_OnIdle") : nullptr;
    PyObject *wrapped = raw ? PyObject_CallOneArg(maker, raw) : nullptr;
    Py_XDECREF(maker);
    if (!wrapped || PyDict_SetItemString(CInfoCacheImpl_Type.tp_dict, "_CB_OnIdle", wrapped) < 0) {
      Py_XDECREF(wrapped);
      return -1;
    }
    Py_DECREF(wrapped);
  }
  // The dictionaries were written directly rather than through attribute assignment, so Python
  // must be told to discard cached lookups for these types. _CPerFileEntry was handled in the loop
  // above.
  PyType_Modified(&CInfoCache_Type);
  PyType_Modified(&CInfoCacheImpl_Type);
  PyType_Modified(&_CKeyedUsageDictByLocScope_Type);
  PyType_Modified(&_CSerializedRecordStore_Type);
  return 0;
}

int Exec(PyObject *m) {
  // The state lives in C globals, so only one module object can be served; a second, different one
  // is refused.
  if (gModule && gModule != m) {
    PyErr_SetString(PyExc_RuntimeError,
                    "Module 'blockfact' has already been imported. Re-initialisation is not supported.");
    return -1;
  }
  gModule = m;
  if (tvb::CheckRuntimeVersion(kFullName) < 0) return tvb::FailInit(kFullName);
  if (tvb::EnterSysModules(m, kFullName) < 0) return tvb::FailInit(kFullName);
  // Gives the variable a valid object before its address is published, so it is not null while the
  // classes are readied and modules imported. Body puts the real frozenset in.
  if (!kEmptyFrozenset) kEmptyFrozenset = None();
  if (tvb::PublishVariables(m, kVarTable, 1) < 0 || tvb::PublishFunctions(m, kFuncTable, 2) < 0)
    return tvb::FailInit(kFullName);
  if (ReadyClasses(m) < 0) return tvb::FailInit(kFullName);
  if (BindFromBelow() < 0) return tvb::FailInit(kFullName);
  if (Body(m) < 0) return tvb::FailInit(kFullName);
  return 0;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(Exec)},
    {0, nullptr},
};

PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT,
    "tervan.blockfact",
    "Per-scope records, their serialized forms, the scope-dependent cache, the record store and the info cache.",
    0,
    nullptr,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace blockfact

// Returns the definition, not a finished module: under multi-phase initialisation the import
// system creates the module and then runs Exec through the slot table.
extern "C" __attribute__((visibility("default"))) PyObject *PyInit_blockfact() {
  return PyModuleDef_Init(&blockfact::kModuleDef);
}
