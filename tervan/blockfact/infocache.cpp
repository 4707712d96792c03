// CInfoCache, the info cache interface (its eight operations dispatch to
// Python overrides), and the classes of the info cache itself.
#include "tervan/blockfact/bf_internal.h"

#include <type_traits>

namespace blockfact {

// Builds the native function tables and the Python types of the info cache. A CInfoCache entry
// called with skip 0 first looks for a Python override and runs it; with no override, or with skip
// 1, it raises NotImplementedError. Calls from Python enter a PyIC_ wrapper, which parses the
// arguments and calls the instance's own table entry with skip 1. CInfoCacheImpl has its own table
// of placeholder entries, while _CPerFileEntry holds per-file state and has two working
// operations, IsPrimaryScanDone and SetScansDone. FillInfoCacheVtabs fills the tables and the type
// slots, so it has to run before the types are readied.
CInfoCache_vtab gCInfoCacheVtab;
CInfoCacheImpl_vtab gCInfoCacheImplVtab;
_CPerFileEntry_vtab g_CPerFileEntryVtab;

namespace {

// A table entry that is not built yet: NotImplementedError, with the error
// value of its result type.
template <class R, class... A>
R NotImplSlot(A...) {
  PyErr_SetNone(PyExc_NotImplementedError);
  // The value has to be the one callers test for. An entry returning an object gives null,
  // GetDiskMTime gives -2.0 and AddBlockFact gives -2, so each wrapper sees the failure and passes
  // the raised exception on.
  if constexpr (std::is_pointer_v<R>)
    return nullptr;
  else if constexpr (std::is_floating_point_v<R>)
    return -2.0;
  else
    return static_cast<R>(-2);
}
// R and A are deduced from the slot's own type, so a placeholder fits its entry's signature
// without a cast and follows along when that signature changes.
template <class R, class... A>
void Stub(R (*&slot)(A...)) {
  slot = &NotImplSlot<R, A...>;
}

// Has the shape of a METH_VARARGS | METH_KEYWORDS function and never looks at its arguments, so a
// call with wrong arguments ends the same way as a correct one.
PyObject *PyNotImpl(PyObject *, PyObject *, PyObject *) { return NotImpl(); }

inline CInfoCache *AsIC(PyObject *o) { return reinterpret_cast<CInfoCache *>(o); }
inline PyObject *Obj(CInfoCache *c) { return reinterpret_cast<PyObject *>(c); }

// ===========================================================================
// CInfoCache

PyObject *PyIC_GetDiskMTime(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *PyIC_AddBlockFact(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *PyIC_AddList(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *PyIC_GetDiskModTimeUsed(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *PyIC_GetBlockFact(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *PyIC_WriteToDatabase(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *PyIC_FinishedWithScans(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *PyIC_Trim(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);

// Runs a Python override of `name` when there is one: 1 with *out set (null
// on error), 0 when the native entry should run, -1 on a lookup error.
int Override(CInfoCache *self, const char *name, void *impl, PyObject *const *args, size_t nargs, PyObject **out) {
  // impl is the address of the PyIC_ wrapper for the same method, which is why those wrappers are
  // declared ahead of the native entries. A null result can mean "no override" or "lookup failed",
  // and only the pending exception tells the two apart. The args array carries no self, so the
  // callable found must already be bound.
  PyObject *ov = tvb::FindOverride(Obj(self), &CInfoCache_Type, S(name), impl);
  if (!ov) return PyErr_Occurred() ? -1 : 0;
  *out = PyObject_Vectorcall(ov, args, nargs, nullptr);
  // The lookup handed over a reference, which is released here. The return value is 1 even if the
  // call raised, so callers have to check *out for null themselves.
  Py_DECREF(ov);
  return 1;
}

// Gives a borrowed reference, which suits the args arrays because a vectorcall does not take over
// its arguments. Do not return it from a Python method; the wrappers use Bool for that.
inline PyObject *BoolObj(int v) { return v ? Py_True : Py_False; }

// Errors are reported as -2.0 with an exception set. Since -2.0 could also be a real result,
// callers must check for a pending exception too.
double IC_GetDiskMTime(CInfoCache *self, PyObject *loc, int skip) {
  if (!skip) {
    PyObject *r;
    PyObject *args[1] = {loc};
    int o = Override(self, "GetDiskMTime", reinterpret_cast<void *>(PyIC_GetDiskMTime), args, 1, &r);
    if (o < 0) return -2.0;
    if (o > 0) {
      if (!r) return -2.0;
      double d = PyFloat_AsDouble(r);
      Py_DECREF(r);
      // PyFloat_AsDouble signals failure with -1.0, which is also a legal value. An override
      // returning -1 yields -1.0 with no exception and is passed on; one returning a string yields
      // -1.0 with a TypeError and becomes -2.0.
      if (d == -1.0 && PyErr_Occurred()) return -2.0;
      return d;
    }
  }
  PyErr_SetNone(PyExc_NotImplementedError);
  return -2.0;
}

// Takes over the reference to r and accepts null, so an Override result can be handed in
// unchecked. For example, 5 gives 1, an empty list or None gives 0, and null or a failing truth
// test gives -2 with the exception left in place.
int TruthOf(PyObject *r) {
  if (!r) return -2;
  int t = PyObject_IsTrue(r);
  Py_DECREF(r);
  return t < 0 ? -2 : t;
}

int IC_AddBlockFact(CInfoCache *self, PyObject *block_fact, int skip, CInfoCache_AddBlockFact_opt *opt) {
  if (!skip) {
    // opt->n says how many optional arguments the caller filled in, and a field is read only when
    // n covers it. With a null opt or n of 0 allow_write is 0, so the override is called with
    // (block_fact, False). Overrides thus get every argument by position and their own defaults do
    // not come into play.
    int aw = opt && opt->n > 0 ? opt->allow_write : 0;
    PyObject *r;
    PyObject *args[2] = {block_fact, BoolObj(aw)};
    int o = Override(self, "AddBlockFact", reinterpret_cast<void *>(PyIC_AddBlockFact), args, 2, &r);
    if (o < 0) return -2;
    if (o > 0) return TruthOf(r);
  }
  PyErr_SetNone(PyExc_NotImplementedError);
  return -2;
}

// Shares the option struct of AddBlockFact because allow_write is the only option here as well.
// The outcome is 1, 0 or -2, taken from the truth of whatever the override returns.
int IC_AddList(CInfoCache *self, PyObject *scanned_loc, PyObject *scanned_scope, PyObject *scan_name,
               PyObject *block_fact_list, int skip, CInfoCache_AddBlockFact_opt *opt) {
  if (!skip) {
    int aw = opt && opt->n > 0 ? opt->allow_write : 0;
    PyObject *r;
    PyObject *args[5] = {scanned_loc, scanned_scope, scan_name, block_fact_list, BoolObj(aw)};
    int o = Override(self, "AddBlockFactListForSingleScan", reinterpret_cast<void *>(PyIC_AddList), args, 5, &r);
    if (o < 0) return -2;
    if (o > 0) return TruthOf(r);
  }
  PyErr_SetNone(PyExc_NotImplementedError);
  return -2;
}

PyObject *IC_GetDiskModTimeUsed(CInfoCache *self, PyObject *loc, int skip, CInfoCache_GetDiskModTimeUsed_opt *opt) {
  if (!skip) {
    // The default is 1 here, unlike allow_write. PyIC_GetDiskModTimeUsed sets the same default
    // again for calls from Python, so a change has to be made in both places.
    int rin = opt && opt->n > 0 ? opt->read_if_needed : 1;
    PyObject *r;
    PyObject *args[2] = {loc, BoolObj(rin)};
    int o = Override(self, "GetDiskModTimeUsed", reinterpret_cast<void *>(PyIC_GetDiskModTimeUsed), args, 2, &r);
    if (o < 0) return nullptr;
    // r may be null if the override raised. For an object result null already means error, so it
    // can be returned as it is, and otherwise the reference passes to the caller.
    if (o > 0) return r;
  }
  return NotImpl();
}

PyObject *IC_GetBlockFact(CInfoCache *self, PyObject *loc, PyObject *scope_name, int skip,
                          CInfoCache_GetBlockFact_opt *opt) {
  if (!skip) {
    int ms = opt && opt->n > 0 ? opt->merge_secondary : 1;
    // The second option needs n of at least 2. With n equal to 1 only merge_secondary is taken
    // from opt and needs_scan_set is passed as None, even if the struct's pointer holds something.
    // A null pointer also becomes None, because a null must not get into the args array.
    PyObject *nss = opt && opt->n > 1 && opt->needs_scan_set ? opt->needs_scan_set : Py_None;
    PyObject *r;
    PyObject *args[4] = {loc, scope_name, BoolObj(ms), nss};
    int o = Override(self, "GetBlockFact", reinterpret_cast<void *>(PyIC_GetBlockFact), args, 4, &r);
    if (o < 0) return nullptr;
    if (o > 0) return r;
  }
  return NotImpl();
}

PyObject *IC_WriteToDatabase(CInfoCache *self, int skip, CInfoCache_WriteToDatabase_opt *opt) {
  if (!skip) {
    // A missing or null loc_seq reaches the override as None, the same value PyIC_WriteToDatabase
    // fills in when Python leaves the argument out.
    PyObject *ls = opt && opt->n > 0 && opt->loc_seq ? opt->loc_seq : Py_None;
    PyObject *r;
    PyObject *args[1] = {ls};
    int o = Override(self, "WriteToDatabase", reinterpret_cast<void *>(PyIC_WriteToDatabase), args, 1, &r);
    if (o < 0) return nullptr;
    if (o > 0) return r;
  }
  return NotImpl();
}

PyObject *IC_FinishedWithScans(CInfoCache *self, PyObject *loc, PyObject *scope_name, PyObject *scan_name, int skip) {
  if (!skip) {
    PyObject *r;
    PyObject *args[3] = {loc, scope_name, scan_name};
    int o = Override(self, "FinishedWithScans", reinterpret_cast<void *>(PyIC_FinishedWithScans), args, 3, &r);
    if (o < 0) return nullptr;
    if (o > 0) return r;
  }
  return NotImpl();
}

PyObject *IC_Trim(CInfoCache *self, int skip) {
  if (!skip) {
    PyObject *r;
    // With no arguments to pass, a null array and a count of 0 are enough for the vectorcall.
    int o = Override(self, "Trim", reinterpret_cast<void *>(PyIC_Trim), nullptr, 0, &r);
    if (o < 0) return nullptr;
    if (o > 0) return r;
  }
  return NotImpl();
}

// Python methods: argument checks, then the table entry without dispatch.
PyObject *PyIC_GetDiskMTime(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"loc", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("GetDiskMTime", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  // The final 1 is skip. An override that calls up to CInfoCache.GetDiskMTime lands here; with
  // skip 0 the entry would find that same override again and recurse without end. The other
  // wrappers pass 1 for the same reason.
  double d = InfoCacheVtab(AsIC(self))->GetDiskMTime(AsIC(self), a[0], 1);
  // Both tests are needed, since an entry may return -2.0 as a real time. The int results below
  // have no valid negative value, so there r < 0 alone is enough.
  if (d == -2.0 && PyErr_Occurred()) return nullptr;
  return PyFloat_FromDouble(d);
}

PyObject *PyIC_AddBlockFact(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"block_fact", "allow_write", nullptr};
  // Starts out null so that an omitted optional argument can be told from a given one: a[1] still
  // null means allow_write keeps its default from opt.
  PyObject *a[2] = {};
  if (tvb::ParseArgs("AddBlockFact", args, nargs, kwnames, kw, 1, 2, a) < 0) return nullptr;
  if (ArgType(a[0], &CBlockFact_Type, "block_fact") < 0) return nullptr;
  CInfoCache_AddBlockFact_opt opt{1, 0};
  // PyObject_IsTrue can run Python code and fail with -1, so the value is stored and tested in one
  // step, before the entry can see it.
  if (a[1] && (opt.allow_write = PyObject_IsTrue(a[1])) < 0) return nullptr;
  int r = InfoCacheVtab(AsIC(self))->AddBlockFact(AsIC(self), a[0], 1, &opt);
  if (r < 0) return nullptr;
  return Bool(r);
}

PyObject *PyIC_AddList(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"scanned_loc", "scanned_scope", "scan_name", "block_fact_list", "allow_write",
                                   nullptr};
  PyObject *a[5] = {};
  if (tvb::ParseArgs("AddBlockFactListForSingleScan", args, nargs, kwnames, kw, 4, 5, a) < 0) return nullptr;
  // Only the container is checked here. The items of the list, and the other arguments, go to the
  // table entry without a type check.
  if (ArgType(a[3], &PyList_Type, "block_fact_list") < 0) return nullptr;
  CInfoCache_AddBlockFact_opt opt{1, 0};
  if (a[4] && (opt.allow_write = PyObject_IsTrue(a[4])) < 0) return nullptr;
  int r = InfoCacheVtab(AsIC(self))->AddBlockFactListForSingleScan(AsIC(self), a[0], a[1], a[2], a[3], 1, &opt);
  if (r < 0) return nullptr;
  return Bool(r);
}

PyObject *PyIC_GetDiskModTimeUsed(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"loc", "read_if_needed", nullptr};
  PyObject *a[2] = {};
  if (tvb::ParseArgs("GetDiskModTimeUsed", args, nargs, kwnames, kw, 1, 2, a) < 0) return nullptr;
  CInfoCache_GetDiskModTimeUsed_opt opt{1, 1};
  if (a[1] && (opt.read_if_needed = PyObject_IsTrue(a[1])) < 0) return nullptr;
  return InfoCacheVtab(AsIC(self))->GetDiskModTimeUsed(AsIC(self), a[0], 1, &opt);
}

PyObject *PyIC_GetBlockFact(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"loc", "scope_name", "merge_secondary", "needs_scan_set", nullptr};
  PyObject *a[4] = {};
  if (tvb::ParseArgs("GetBlockFact", args, nargs, kwnames, kw, 2, 4, a) < 0) return nullptr;
  // n is 2 even when Python passed neither option, because both fields already hold their
  // defaults. An entry may therefore read them without caring what was left out.
  CInfoCache_GetBlockFact_opt opt{2, 1, Py_None};
  if (a[2] && (opt.merge_secondary = PyObject_IsTrue(a[2])) < 0) return nullptr;
  if (a[3]) {
    if (ArgType(a[3], &PySet_Type, "needs_scan_set") < 0) return nullptr;
    opt.needs_scan_set = a[3];
  }
  return InfoCacheVtab(AsIC(self))->GetBlockFact(AsIC(self), a[0], a[1], 1, &opt);
}

PyObject *PyIC_WriteToDatabase(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"loc_seq", nullptr};
  PyObject *a[1] = {};
  if (tvb::ParseArgs("WriteToDatabase", args, nargs, kwnames, kw, 0, 1, a) < 0) return nullptr;
  CInfoCache_WriteToDatabase_opt opt{1, a[0] ? a[0] : Py_None};
  return InfoCacheVtab(AsIC(self))->WriteToDatabase(AsIC(self), 1, &opt);
}

PyObject *PyIC_FinishedWithScans(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"loc", "scope_name", "scan_name", nullptr};
  PyObject *a[3];
  if (tvb::ParseArgs("FinishedWithScans", args, nargs, kwnames, kw, 3, 3, a) < 0) return nullptr;
  // Only the two names are checked; loc goes through unchecked. The || stops at the first failure,
  // so one exception is raised for one bad argument.
  if (ArgType(a[1], &PyUnicode_Type, "scope_name") < 0 || ArgType(a[2], &PyUnicode_Type, "scan_name") < 0)
    return nullptr;
  return InfoCacheVtab(AsIC(self))->FinishedWithScans(AsIC(self), a[0], a[1], a[2], 1);
}

PyObject *PyIC_Trim(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  if (tvb::NoArgs("Trim", nargs, kwnames) < 0) return nullptr;
  return InfoCacheVtab(AsIC(self))->Trim(AsIC(self), 1);
}

// A name here must match the string its native entry gives to Override. If they differed, a Python
// class overriding the visible method would be missed by native calls.
PyMethodDef kICMethods[] = {
    {"GetDiskMTime", BF_FASTCALL(PyIC_GetDiskMTime), nullptr},
    {"AddBlockFact", BF_FASTCALL(PyIC_AddBlockFact), nullptr},
    {"AddBlockFactListForSingleScan", BF_FASTCALL(PyIC_AddList), nullptr},
    {"GetDiskModTimeUsed", BF_FASTCALL(PyIC_GetDiskModTimeUsed), nullptr},
    {"GetBlockFact", BF_FASTCALL(PyIC_GetBlockFact), nullptr},
    {"WriteToDatabase", BF_FASTCALL(PyIC_WriteToDatabase), nullptr},
    {"FinishedWithScans", BF_FASTCALL(PyIC_FinishedWithScans), nullptr},
    {"Trim", BF_FASTCALL(PyIC_Trim), nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The base type allocates the object, then the table pointer is switched to the info cache's
// table, which the wrappers reach through InfoCacheVtab. A Python subclass without its own __new__
// gets this same table, so its methods are reached only through the lookup in Override.
PyObject *IC_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
  PyObject *o = gDestroyable.type->tp_new(type, args, kwds);
  if (!o) return nullptr;
  AsIC(o)->base.vtab = &gCInfoCacheVtab.base;
  return o;
}

int IC_init(PyObject *self, PyObject *args, PyObject *kwds) {
  if (PyTuple_GET_SIZE(args) || (kwds && PyDict_GET_SIZE(kwds))) {
    PyErr_SetString(PyExc_TypeError, "__init__() takes no arguments");
    return -1;
  }
  // Looked up on the instance, so a subclass that defines its own kSignals has that value handed
  // to the base initialiser. The reference is released whether or not InitBase succeeds.
  PyObject *signals = PyObject_GetAttrString(self, "kSignals");
  if (!signals) return -1;
  int rc = destroyable::InitBase(&gDestroyable, self, signals);
  Py_DECREF(signals);
  return rc;
}

int IC_traverse(PyObject *self, visitproc visit, void *arg) {
  return destroyable::TraverseBase(&gDestroyable, self, visit, arg);
}
int IC_clear(PyObject *self) { return destroyable::ClearBase(&gDestroyable, self); }
void IC_dealloc(PyObject *self) {
  // Untracking comes first so that a garbage collection during teardown cannot traverse a
  // half-dismantled object.
  PyObject_GC_UnTrack(self);
  destroyable::DeallocBase(&gDestroyable, self);
}

// ===========================================================================
// CInfoCacheImpl and _CPerFileEntry: layouts and tables; their operations
// raise NotImplementedError until they are built.

const size_t kImplObjFields[] = {
    offsetof(CInfoCacheImpl, fScanNames),       offsetof(CInfoCacheImpl, fLocCache),
    offsetof(CInfoCacheImpl, _fAnaMgr),         offsetof(CInfoCacheImpl, fSavableMgr),
    offsetof(CInfoCacheImpl, fCacheMgr),        offsetof(CInfoCacheImpl, _fPerFileDict),
    offsetof(CInfoCacheImpl, _fCrossFileData),  offsetof(CInfoCacheImpl, _fSerializedStore),
    offsetof(CInfoCacheImpl, _fMergedInfoCache), offsetof(CInfoCacheImpl, __fSecondaryFiles),
    offsetof(CInfoCacheImpl, _fReverseSecondaryFiles), offsetof(CInfoCacheImpl, __fIdleCallbackTag),
    offsetof(CInfoCacheImpl, _fTimeoutForWriteToDatabase), offsetof(CInfoCacheImpl, fInfoSerializer),
    offsetof(CInfoCacheImpl, fLog),
};
// Turns an offset from one of the field lists into the address of that field. The offset must
// belong to the struct o really is, since nothing checks it.
inline PyObject **At(PyObject *o, size_t off) { return reinterpret_cast<PyObject **>(reinterpret_cast<char *>(o) + off); }

// Fills each listed field with None, so code reading them finds an object and not null. This list
// also drives traverse, clear and dealloc: a new object field that is left out would be neither
// visited by the collector nor released.
PyObject *Impl_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
  PyObject *o = gDestroyable.type->tp_new(type, args, kwds);
  if (!o) return nullptr;
  AsIC(o)->base.vtab = &gCInfoCacheImplVtab.base.base;
  for (size_t off : kImplObjFields) *At(o, off) = None();
  return o;
}
// Makes construction from Python fail: Impl_new has already built the object by then, so it is
// released again through Impl_dealloc.
int Impl_init(PyObject *, PyObject *, PyObject *) {
  PyErr_SetNone(PyExc_NotImplementedError);
  return -1;
}
int Impl_traverse(PyObject *self, visitproc visit, void *arg) {
  for (size_t off : kImplObjFields) Py_VISIT(*At(self, off));
  return destroyable::TraverseBase(&gDestroyable, self, visit, arg);
}
int Impl_clear(PyObject *self) {
  // Puts None back in place of null, because other objects in the cycle may still use this one
  // after the collector has cleared it. Impl_dealloc can leave nulls, as nobody holds the object
  // by then.
  for (size_t off : kImplObjFields) SetField(At(self, off), None());
  return destroyable::ClearBase(&gDestroyable, self);
}
void Impl_dealloc(PyObject *self) {
  PyObject_GC_UnTrack(self);
  for (size_t off : kImplObjFields) Py_CLEAR(*At(self, off));
  destroyable::DeallocBase(&gDestroyable, self);
}

const size_t kPFObjFields[] = {
    offsetof(_CPerFileEntry, fInfoCache),           offsetof(_CPerFileEntry, loc),
    offsetof(_CPerFileEntry, all_db_scope_names),   offsetof(_CPerFileEntry, serialized_data_dict),
    offsetof(_CPerFileEntry, fScansDone),           offsetof(_CPerFileEntry, _fCrossFileData),
    offsetof(_CPerFileEntry, _fSerializedStore),
};
// Ignores the constructor arguments, which PF_init parses. Starting every object field at None
// keeps the entry usable by traverse and dealloc even if PF_init fails halfway.
PyObject *PF_new(PyTypeObject *type, PyObject *, PyObject *) {
  _CPerFileEntry *e = tvb::AllocWithVtable<_CPerFileEntry>(type, &g_CPerFileEntryVtab);
  if (!e) return nullptr;
  for (size_t off : kPFObjFields) *At(reinterpret_cast<PyObject *>(e), off) = None();
  return reinterpret_cast<PyObject *>(e);
}
inline _CPerFileEntry *AsPF(PyObject *o) { return reinterpret_cast<_CPerFileEntry *>(o); }

// A field of the info cache that must hold `type` or None (new reference).
PyObject *TypedAttr(PyObject *obj, const char *name, PyTypeObject *type) {
  // Uses attribute lookup because the caller has only established that the object is a CInfoCache,
  // and the fields read this way are not part of that base struct. None passes the check, so users
  // of the stored value must be ready for it.
  PyObject *v = PyObject_GetAttrString(obj, name);
  if (v && v != Py_None && !PyObject_TypeCheck(v, type)) {
    PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(v)->tp_name, type->tp_name);
    Py_CLEAR(v);
  }
  return v;
}

int PF_init(PyObject *self, PyObject *args, PyObject *kwds) {
  static const char *const kw[] = {"info_cache", "loc", "disk_mtime", nullptr};
  PyObject *a[3];
  if (tvb::ParseTupleArgs("__init__", args, kwds, kw, 3, 3, a) < 0) return -1;
  if (ArgInstance(a[0], &CInfoCache_Type, "info_cache") < 0) return -1;
  _CPerFileEntry *e = AsPF(self);
  // SetField takes over the reference it is given, so borrowed arguments go through NewRef first,
  // while the results of TypedAttr below are already owned and are stored directly.
  SetField(&e->fInfoCache, NewRef(a[0]));
  PyObject *cfd = TypedAttr(a[0], "_fCrossFileData", &_CCrossFileData_Type);
  if (!cfd) return -1;
  SetField(&e->_fCrossFileData, cfd);
  PyObject *store = TypedAttr(e->fInfoCache, "_fSerializedStore", &_CSerializedRecordStore_Type);
  if (!store) return -1;
  SetField(&e->_fSerializedStore, store);
  double mt = PyFloat_AsDouble(a[2]);
  // -1.0 is a valid time as well as the error value. Passing -1 stores -1.0; passing something
  // that cannot be converted leaves an exception and fails before loc and disk_mtime are set.
  if (mt == -1.0 && PyErr_Occurred()) return -1;
  SetField(&e->loc, NewRef(a[1]));
  e->disk_mtime = mt;
  e->fDatabaseChanged = 0;
  SetField(&e->all_db_scope_names, NewRef(kEmptyFrozenset));
  e->clear_db = 0;
  SetField(&e->fScansDone, PyUnicode_FromString(""));
  if (!e->fScansDone) return -1;
  // A new entry starts out marked as needing a write, without SetScansDone having been called.
  // Calling SetScansDone with an equal string leaves the mark as it is.
  e->fScansDoneNeedsToBeWritten = 1;
  return 0;
}

// Takes the first item of the info cache's fScanNames as the primary scan and looks for it in
// fScansDone. With names ["A", "B"], a fScansDone of "BA" gives 1 and "B" gives 0; an empty list
// of names also gives 0. Errors give -2 with an exception set. The last parameter is unused: the
// type does not allow subclassing, so there is no override to look for.
int PF_IsPrimaryScanDone(_CPerFileEntry *self, int) {
  if (self->_fCrossFileData == Py_None) {
    PyErr_SetString(PyExc_AttributeError, "'NoneType' object has no attribute '_fInfoCache'");
    return -2;
  }
  PyObject *ic = reinterpret_cast<_CCrossFileData *>(self->_fCrossFileData)->_fInfoCache;
  PyObject *names = PyObject_GetAttrString(ic, "fScanNames");
  if (!names) return -2;
  int r;
  Py_ssize_t n = PyObject_Length(names);
  if (n < 0) {
    r = -2;
  } else if (n == 0) {
    r = 0;
  } else {
    PyObject *first = PySequence_GetItem(names, 0);
    if (!first) {
      r = -2;
    } else if (!PyUnicode_Check(self->fScansDone)) {
      PyErr_Format(PyExc_TypeError, "'in <string>' requires string as left operand, not %.100s",
                   Py_TYPE(first)->tp_name);
      r = -2;
    } else {
      // On a string this is a substring test, not a comparison with separate items, and it raises
      // TypeError if the name is not a string. Its -1 is then turned into the -2 this table entry
      // uses for errors.
      r = PySequence_Contains(self->fScansDone, first);
      if (r < 0) r = -2;
    }
    Py_XDECREF(first);
  }
  Py_DECREF(names);
  return r;
}

// Replaces the string and marks it for writing only if the value differs, so repeating the same
// scans causes no extra write. Changing "A" to "AB" sets the mark, while setting "AB" again does
// nothing.
PyObject *PF_SetScansDone(_CPerFileEntry *self, PyObject *scans_done, int) {
  int same = 0;
  if (scans_done != Py_None && self->fScansDone != Py_None) {
    same = PyUnicode_Compare(scans_done, self->fScansDone) == 0;
    // PyUnicode_Compare returns -1 both for "less than" and for failure. Comparing "A" with "B"
    // gives -1 with no exception, which just means different, so only the pending exception shows
    // a real error.
    if (PyErr_Occurred()) return nullptr;
  } else {
    // PyUnicode_Compare accepts only strings, so when either side is None identity decides: two
    // Nones are the same, None and a string are not.
    same = scans_done == self->fScansDone;
  }
  if (!same) {
    SetField(&self->fScansDone, NewRef(scans_done));
    self->fScansDoneNeedsToBeWritten = 1;
  }
  return None();
}

PyObject *PyPF_IsPrimaryScanDone(PyObject *self, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
  if (tvb::NoArgs("IsPrimaryScanDone", nargs, kwnames) < 0) return nullptr;
  int r = PF_IsPrimaryScanDone(AsPF(self), 1);
  if (r < 0) return nullptr;
  return Bool(r);
}

PyObject *PyPF_SetScansDone(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"scans_done", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("SetScansDone", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  if (ArgType(a[0], &PyUnicode_Type, "scans_done") < 0) return nullptr;
  return PF_SetScansDone(AsPF(self), a[0], 1);
}

PyMethodDef kPFMethods[] = {
    {"IsPrimaryScanDone", BF_FASTCALL(PyPF_IsPrimaryScanDone), nullptr},
    {"SetScansDone", BF_FASTCALL(PyPF_SetScansDone), nullptr},
    {"_CheckScopesSeen", reinterpret_cast<PyCFunction>(PyNotImpl), METH_VARARGS | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Shows an int field as a Python bool. The offset is a template argument, so each flag gets its
// own getter and needs no closure. A T_BOOL member would not do, since that reads a single char
// and these fields are ints.
template <size_t Off>
PyObject *PFFlag(PyObject *self, void *) {
  return Bool(*reinterpret_cast<int *>(reinterpret_cast<char *>(self) + Off));
}
PyGetSetDef kPFGetSet[] = {
    {"clear_db", PFFlag<offsetof(_CPerFileEntry, clear_db)>, nullptr, nullptr, nullptr},
    {"fDatabaseChanged", PFFlag<offsetof(_CPerFileEntry, fDatabaseChanged)>, nullptr, nullptr, nullptr},
    {"fScansDoneNeedsToBeWritten", PFFlag<offsetof(_CPerFileEntry, fScansDoneNeedsToBeWritten)>, nullptr, nullptr,
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
// READONLY keeps Python from replacing these objects, which matters because native code casts
// _fCrossFileData without checking its type again. A T_OBJECT field that is null reads as None.
PyMemberDef kPFMembers[] = {
    {"fInfoCache", T_OBJECT, offsetof(_CPerFileEntry, fInfoCache), READONLY, nullptr},
    {"loc", T_OBJECT, offsetof(_CPerFileEntry, loc), READONLY, nullptr},
    {"disk_mtime", T_DOUBLE, offsetof(_CPerFileEntry, disk_mtime), READONLY, nullptr},
    {"all_db_scope_names", T_OBJECT, offsetof(_CPerFileEntry, all_db_scope_names), READONLY, nullptr},
    {"serialized_data_dict", T_OBJECT, offsetof(_CPerFileEntry, serialized_data_dict), READONLY, nullptr},
    {"fScansDone", T_OBJECT, offsetof(_CPerFileEntry, fScansDone), READONLY, nullptr},
    {"_fCrossFileData", T_OBJECT, offsetof(_CPerFileEntry, _fCrossFileData), READONLY, nullptr},
    {"_fSerializedStore", T_OBJECT, offsetof(_CPerFileEntry, _fSerializedStore), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// fScansDone is left out because a plain string refers to no other objects and so cannot be part
// of a cycle. PF_clear leaves it out too, and its reference is released in PF_dealloc, which goes
// through the full list.
int PF_traverse(PyObject *self, visitproc visit, void *arg) {
  for (size_t off : kPFObjFields)
    if (off != offsetof(_CPerFileEntry, fScansDone)) Py_VISIT(*At(self, off));
  return 0;
}
int PF_clear(PyObject *self) {
  for (size_t off : kPFObjFields)
    if (off != offsetof(_CPerFileEntry, fScansDone)) SetField(At(self, off), None());
  return 0;
}
void PF_dealloc(PyObject *self) {
  PyObject_GC_UnTrack(self);
  for (size_t off : kPFObjFields) Py_CLEAR(*At(self, off));
  Py_TYPE(self)->tp_free(self);
}

// ---------------------------------------------------------------------------
// Module functions of the info cache's bookkeeping.

PyObject *PyCriticalLog(PyObject *, PyObject *args) {
  if (PyTuple_GET_SIZE(args) < 1) {
    PyErr_SetString(PyExc_TypeError, "CriticalLog() missing 1 required positional argument: 'msg'");
    return nullptr;
  }
  PyObject *rest = PyTuple_GetSlice(args, 1, PyTuple_GET_SIZE(args));
  if (!rest) return nullptr;
  // Applies Python's % operator even when there are no further arguments, so a literal percent
  // sign in the message has to be doubled. CriticalLog("50%% of %s", "x") formats with ("x",) and
  // gives "50% of x"; CriticalLog("done") formats with an empty tuple and gives "done".
  PyObject *text = PyNumber_Remainder(PyTuple_GET_ITEM(args, 0), rest);
  Py_DECREF(rest);
  if (!text) return nullptr;
  int rc = CriticalLogText(text);
  Py_DECREF(text);
  if (rc < 0) return nullptr;
  return None();
}

}  // namespace

// Only the name and the instance size are given statically in these three types.
// FillInfoCacheVtabs sets the flags and the slots, and readying a type before that would miss its
// methods and its garbage collection support.
PyTypeObject CInfoCache_Type = {
    PyVarObject_HEAD_INIT(nullptr, 0) "tervan.blockfact.CInfoCache",
    sizeof(CInfoCache),
};
PyTypeObject CInfoCacheImpl_Type = {
    PyVarObject_HEAD_INIT(nullptr, 0) "tervan.blockfact.CInfoCacheImpl",
    sizeof(CInfoCacheImpl),
};
PyTypeObject _CPerFileEntry_Type = {
    PyVarObject_HEAD_INIT(nullptr, 0) "tervan.blockfact._CPerFileEntry",
    sizeof(_CPerFileEntry),
};

// The text is taken as final, with no % formatting, so native callers can pass messages that
// contain percent signs. A negative result means failure, which PyCriticalLog passes on as an
// exception.
int CriticalLogText(PyObject *msg) { return PrintLine(msg); }

PyMethodDef kInfoCacheFunctions[] = {
    {"CriticalLog", PyCriticalLog, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

void FillInfoCacheVtabs() {
  // CInfoCache (base slots are copied from CDestroyable when readied).
  CInfoCache_vtab &v = gCInfoCacheVtab;
  v.GetDiskMTime = IC_GetDiskMTime;
  v.AddBlockFact = IC_AddBlockFact;
  v.AddBlockFactListForSingleScan = IC_AddList;
  v.GetDiskModTimeUsed = IC_GetDiskModTimeUsed;
  v.GetBlockFact = IC_GetBlockFact;
  v.WriteToDatabase = IC_WriteToDatabase;
  v.FinishedWithScans = IC_FinishedWithScans;
  v.Trim = IC_Trim;
  PyTypeObject &t = CInfoCache_Type;
  // Py_TPFLAGS_BASETYPE is what lets Python code subclass this type and so provide the overrides
  // that Override looks for. The other two types go without it.
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE;
  t.tp_new = IC_new;
  t.tp_init = IC_init;
  t.tp_traverse = IC_traverse;
  t.tp_clear = IC_clear;
  t.tp_dealloc = IC_dealloc;
  t.tp_methods = kICMethods;

  // CInfoCacheImpl: every entry of its own waits for the info cache.
  CInfoCacheImpl_vtab &iv = gCInfoCacheImplVtab;
  Stub(iv.base.GetDiskMTime);
  Stub(iv.base.AddBlockFact);
  Stub(iv.base.AddBlockFactListForSingleScan);
  Stub(iv.base.GetDiskModTimeUsed);
  Stub(iv.base.GetBlockFact);
  Stub(iv.base.WriteToDatabase);
  Stub(iv.base.FinishedWithScans);
  Stub(iv.base.Trim);
  // Entries are grouped by signature so that one loop can fill each group. The arrays hold
  // addresses of the slots, so Stub writes into the table itself and not into a copy. A new table
  // entry must be added to a group or get its own Stub call, or it is left without a function to
  // call.
  InfoCacheImplFn0 *f0[] = {&iv._destroy_impl, &iv.__CB_ImportResolutionChanged, &iv._DbgGetPerFileDict, &iv._ScheduleIdle,
                            &iv._DbgGetCrossFileData, &iv.Clear, &iv._PrintCacheUse, &iv._DoIdle,
                            &iv._ScheduleWriteToDatabaseTimeout, &iv._CancelWriteToDatabaseTimeout,
                            &iv._CB_WriteToDatabaseTimeout};
  for (auto *p : f0) Stub(*p);
  InfoCacheImplFn1 *f1[] = {&iv.MaybeDiscardPerFile, &iv.SetScanNames, &iv._IsPrimaryKey, &iv.GetAllScopeNames,
                            &iv._GetSecondaryFiles, &iv._WritePerFileToDatabase, &iv.GetScansDoneForMultipleFiles,
                            &iv.GetAllImports, &iv.__GetAllInMemoryImports, &iv.GetAllClasses,
                            &iv.__GetAllInMemoryClasses, &iv._AddPrimaryFileToChangedDict,
                            &iv._AddInstanceScopesToDiscard};
  for (auto *p : f1) Stub(*p);
  InfoCacheImplFn2 *f2[] = {&iv.__CB_SavableSavePoint, &iv.__CB_ExternalChanges, &iv._GetPerFile,
                            &iv._EmitScopesModified, &iv._GetInfoDictForScope, &iv.ClearFiles,
                            &iv._CB_ExternalDatabaseChanged, &iv.__CB_ScopesChanged};
  for (auto *p : f2) Stub(*p);
  InfoCacheImplFn3 *f3[] = {&iv.__CB_NeedsScanKeysUpdated, &iv.GetMultipleBlockFacts, &iv._EmitNeedsScanAdded,
                            &iv._MaybeInvalidateDependantScans};
  for (auto *p : f3) Stub(*p);
  Stub(iv._GetInfoListToMerge);
  Stub(iv._AddDepKeysToNeedsScan);
  Stub(iv.ChangeScansDone);
  Stub(iv.__DiscardBlockFact);
  PyTypeObject &ti = CInfoCacheImpl_Type;
  ti.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  // Makes the PyIC_ methods available on this type by inheritance. They go through the instance's
  // own table, so on a CInfoCacheImpl they reach the entries set above and not the IC_ functions.
  ti.tp_base = &CInfoCache_Type;
  ti.tp_new = Impl_new;
  ti.tp_init = Impl_init;
  ti.tp_traverse = Impl_traverse;
  ti.tp_clear = Impl_clear;
  ti.tp_dealloc = Impl_dealloc;

  _CPerFileEntry_vtab &pv = g_CPerFileEntryVtab;
  Stub(pv.ClearAllInfo);
  Stub(pv._GetOtherPerFile);
  Stub(pv.DiscardInfoForScannedScopes);
  Stub(pv.StoreBlockFact);
  Stub(pv._CheckScopesSeen);
  Stub(pv.CreateInfoFromSerializedRecord);
  Stub(pv.GetScopeNamesInMemory);
  Stub(pv.GetScopeNamesNotInMemory);
  Stub(pv.GetScopeCacheStatus);
  Stub(pv.GetAllScopeNames);
  Stub(pv.UpdateDiskMtime);
  // These two are the entries of this table that do real work. The Python methods of the same
  // names call the functions directly, so a different function put here would change native calls
  // only.
  pv.IsPrimaryScanDone = PF_IsPrimaryScanDone;
  pv.SetScansDone = PF_SetScansDone;
  PyTypeObject &tp = _CPerFileEntry_Type;
  tp.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  tp.tp_doc = " Per file object used by the CInfoCache below. ";
  tp.tp_new = PF_new;
  tp.tp_init = PF_init;
  tp.tp_traverse = PF_traverse;
  tp.tp_clear = PF_clear;
  tp.tp_dealloc = PF_dealloc;
  tp.tp_methods = kPFMethods;
  tp.tp_members = kPFMembers;
  tp.tp_getset = kPFGetSet;
}

}  // namespace blockfact
