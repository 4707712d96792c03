// The scanner interface: CScanner (abstract Scan), _CScannerBase (states,
// identity, logger), and the classes of the four scanners derived from it.
#include "tervan/blockreader/br_internal.h"

namespace blockreader::impl {

// Builds the Python classes of the scanners: their native method tables, construction, garbage
// collection, attributes and the shared handling of scan states. InitScannerTypes must run first,
// because it fills the tables from base to derived and sets the type slots. Scanner_new then gives
// each object the table of its nearest native class, and ScannerBaseInit stores its state, logger
// and names. A later state change goes through _SetScanState, which logs it, stores it and emits a
// signal. The offset lists tell creation, traversal, clearing and deallocation which object fields
// each class holds.
CScannerVtab gScannerVtab;
_CScannerBaseVtab gScannerBaseVtab;
CSingleScopePrimaryScannerVtab gSinglePrimaryVtab;
CWholeFilePrimaryScannerVtab gWholePrimaryVtab;
CSingleScopeSecondaryScannerVtab gSingleSecondaryVtab;
CWholeFileSecondaryScannerVtab gWholeSecondaryVtab;

// The type objects start with only a name and a size; InitScannerTypes fills in base, flags and
// slots, so it has to run before the classes are readied.
PyTypeObject CScannerType = {PyVarObject_HEAD_INIT(nullptr, 0) "tervan.blockreader.CScanner", sizeof(CScanner)};
PyTypeObject ScannerBaseType = {PyVarObject_HEAD_INIT(nullptr, 0) "tervan.blockreader._CScannerBase",
                                sizeof(_CScannerBase)};
PyTypeObject CSingleScopePrimaryScannerType = {
    PyVarObject_HEAD_INIT(nullptr, 0) "tervan.blockreader.CSingleScopePrimaryScanner",
    sizeof(CSingleScopePrimaryScanner)};
PyTypeObject CWholeFilePrimaryScannerType = {
    PyVarObject_HEAD_INIT(nullptr, 0) "tervan.blockreader.CWholeFilePrimaryScanner",
    sizeof(CWholeFilePrimaryScanner)};
PyTypeObject CSingleScopeSecondaryScannerType = {
    PyVarObject_HEAD_INIT(nullptr, 0) "tervan.blockreader.CSingleScopeSecondaryScanner",
    sizeof(CSingleScopeSecondaryScanner)};
PyTypeObject CWholeFileSecondaryScannerType = {
    PyVarObject_HEAD_INIT(nullptr, 0) "tervan.blockreader.CWholeFileSecondaryScanner",
    sizeof(CWholeFileSecondaryScanner)};

// Returns 0, or -1 with the logger's exception set. The new state comes in as an argument because
// Base_SetScanState calls this while fScanState still holds the old one.
int LogStateChange(_CScannerBase *self, PyObject *state) {
  // A native logger without an output file writes nothing: no call is made.
  PyObject *lg = self->_fLog;
  // The type test is exact, so an instance of a CLogger subclass is still called when its
  // fOutputFile is None: the subclass may define its own call behaviour.
  if (lg && Py_IS_TYPE(lg, quickreach::api.CLoggerType) &&
      reinterpret_cast<quickreach::CLogger *>(lg)->fOutputFile == Py_None)
    return 0;
  PyObject *args[5] = {n.fStateMsg, state, self->fLocation, self->fScopeName, self->fScanName};
  // The array only borrows its entries, and the logger may run Python code that replaces the
  // scanner's fields. Holding references keeps the arguments alive until the call returns, and the
  // logger itself is held for the same reason.
  for (PyObject *a : args) Py_INCREF(a);
  PyObject *log = NewRef(self->_fLog);
  PyObject *r = PyObject_Vectorcall(log, args, 5, nullptr);
  Py_DECREF(log);
  for (PyObject *a : args) Py_DECREF(a);
  // Only failure matters; whatever the logger returns is dropped.
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

// The Python override of Scan, called with the end time (br_internal.h).
bool CallScanOverride(PyObject *self, PyTypeObject *native, void *native_impl, double end_time,
                      PyObject **result) {
  *result = nullptr;
  // A true return means the call is settled and the caller must return *result as it is, even when
  // it is null with an exception set. False means there is no override and the native code should
  // run.
  PyObject *ov = tvb::FindOverride(self, native, n.Scan, native_impl);
  // A null override means either none was found or the lookup failed. A pending exception tells
  // them apart, and the failure is reported as settled with a null result.
  if (!ov) return PyErr_Occurred() != nullptr;
  PyObject *t = PyFloat_FromDouble(end_time);
  *result = t ? PyObject_CallOneArg(ov, t) : nullptr;
  Py_XDECREF(t);
  Py_DECREF(ov);
  return true;
}

namespace {

// Object fields of each class, after those of its base (offset lists end with 0).
#define OFF(T, f) static_cast<Py_ssize_t>(offsetof(T, f))
// A zero offset can end the list because an object's header sits at offset 0, never one of these
// fields. A new object field in the struct needs an entry here, or the slots below would neither
// set it to None, nor visit it, nor release it.
const Py_ssize_t kBaseFields[] = {OFF(_CScannerBase, fScanState), OFF(_CScannerBase, _fLog),
                                  OFF(_CScannerBase, fLocation), OFF(_CScannerBase, fScopeName),
                                  OFF(_CScannerBase, fScanName), 0};
using SP = CSingleScopePrimaryScanner;
// Holds only what this class adds; the slots below handle kBaseFields separately, so repeating a
// base field here would process it twice.
const Py_ssize_t kSinglePrimaryFields[] = {
    OFF(SP, fScopeDef),        OFF(SP, fContainingClassDef), OFF(SP, fInfo),           OFF(SP, _fInSimpleConditional),
    OFF(SP, fPerFileInfo),     OFF(SP, __fAnalysis),         OFF(SP, fBody),           OFF(SP, fDecoratorLogicals),
    OFF(SP, __fSelfDotName),   OFF(SP, __fTypeEquivs),       OFF(SP, __fInstTypeEquivs), OFF(SP, __fDomains),
    OFF(SP, __fFirstNameSet),  OFF(SP, __fFirstNameGet),     OFF(SP, __fFirstAttribSet), OFF(SP, __fFirstTypeHintSet),
    OFF(SP, _fStackItem),      0};
using WP = CWholeFilePrimaryScanner;
const Py_ssize_t kWholePrimaryFields[] = {OFF(WP, fPerFileInfo), OFF(WP, __fLogicalCache), OFF(WP, __fAnalysis),
                                          OFF(WP, _fBodyFinder), OFF(WP, _fAllScopeNames), 0};
using SS = CSingleScopeSecondaryScanner;
const Py_ssize_t kSingleSecondaryFields[] = {OFF(SS, fPrimaryInfo),      OFF(SS, fDerivedInfoDict),
                                             OFF(SS, fPossibleNamedTupleClasses), OFF(SS, _fItemsToScan),
                                             OFF(SS, _fInterruptedItem), OFF(SS, _fSharedObjects), 0};
using WS = CWholeFileSecondaryScanner;
const Py_ssize_t kWholeSecondaryFields[] = {OFF(WS, _fActiveBlockReader), OFF(WS, fToScan), OFF(WS, fToScanSet),
                                            OFF(WS, fScanCompletedCount), OFF(WS, _fSharedObjects),
                                            OFF(WS, fDiskMTime), 0};
#undef OFF

// The own fields of a class and of every scanner class below it.
const Py_ssize_t *OwnFields(PyTypeObject *t) {
  // Compares exact type pointers, so CScanner, _CScannerBase and any Python subclass give null.
  // Callers therefore resolve the native class first with NativeScannerClass.
  if (t == &CSingleScopePrimaryScannerType) return kSinglePrimaryFields;
  if (t == &CWholeFilePrimaryScannerType) return kWholePrimaryFields;
  if (t == &CSingleScopeSecondaryScannerType) return kSingleSecondaryFields;
  if (t == &CWholeFileSecondaryScannerType) return kWholeSecondaryFields;
  return nullptr;
}
// The scanner class of this module that an instance's class derives from.
PyTypeObject *NativeScannerClass(PyObject *o) {
  // Walks from the most derived class upwards, so the first match is the most specific. For a
  // Python class derived from CWholeFilePrimaryScanner, the first step matches nothing and the
  // second returns CWholeFilePrimaryScannerType.
  for (PyTypeObject *t = Py_TYPE(o); t; t = t->tp_base) {
    // The two base types are named explicitly because OwnFields returns null for them.
    if (OwnFields(t) || t == &ScannerBaseType || t == &CScannerType) return t;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Scan / _SetScanState

PyObject *Py_Scan(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);

// With skip_dispatch 0 a Python override of Scan is tried first; with 1 the lookup is skipped. The
// interface has no scan of its own, so without an override the result is NotImplementedError.
PyObject *Scanner_Scan(CScanner *self, double end_time, int skip_dispatch) {
  PyObject *r;
  if (!skip_dispatch &&
      CallScanOverride(reinterpret_cast<PyObject *>(self), &CScannerType, reinterpret_cast<void *>(Py_Scan), end_time,
                       &r))
    return r;
  PyErr_SetNone(PyExc_NotImplementedError);
  return nullptr;
}

// Python's entry point for Scan. It is registered once on CScanner and serves the derived classes
// too, because the instance's table selects the native implementation.
PyObject *Py_Scan(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"end_time", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("Scan", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  double t;
  if (tvb::AsDouble(a[0], &t) < 0) return nullptr;
  CScanner *s = reinterpret_cast<CScanner *>(self);
  // The flag 1 suppresses the override lookup. A Python override that calls super().Scan(t)
  // arrives here, and dispatching again would find that same override and recurse without end.
  return reinterpret_cast<CScannerVtab *>(s->base.vtab)->Scan(s, t, 1);
}

PyObject *Py_SetScanState(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);

// Returns a new reference, or null with an exception set: the override's result, None when the
// state is unchanged, or what Emit returns.
PyObject *Base_SetScanState(_CScannerBase *self, PyObject *state, int skip_dispatch) {
  if (!skip_dispatch) {
    PyObject *ov = tvb::FindOverride(reinterpret_cast<PyObject *>(self), &ScannerBaseType, n._SetScanState,
                                     reinterpret_cast<void *>(Py_SetScanState));
    if (ov) {
      PyObject *r = PyObject_CallOneArg(ov, state);
      Py_DECREF(ov);
      return r;
    }
    // Separates a failed lookup from the normal case of no override, which falls through to the
    // native code.
    if (PyErr_Occurred()) return nullptr;
  }
  // Compares identity, not equality: setting the same object again neither logs nor signals, while
  // an equal but distinct object counts as a change.
  if (state == self->fScanState) Py_RETURN_NONE;
  // The logger and the signal's handlers can run Python code that drops the last outside reference
  // to the scanner or the state, so both are held until the end.
  Py_INCREF(self);
  Py_INCREF(state);
  PyObject *r = nullptr;
  // Logging comes first: if it fails, the old state stays, no signal goes out and null is
  // returned. The state is stored before Emit so that handlers reading fScanState see the new one.
  // If Emit fails, the new state remains stored.
  if (LogStateChange(self, state) == 0) {
    Py_SETREF(self->fScanState, NewRef(state));
    PyObject *arg = reinterpret_cast<PyObject *>(self);
    r = destroyable::Emit(arg, n.scan_state_changed, &arg, 1);
  }
  Py_DECREF(state);
  Py_DECREF(self);
  return r;
}

PyObject *Py_SetScanState(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"state", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("_SetScanState", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  _CScannerBase *s = reinterpret_cast<_CScannerBase *>(self);
  // Passes 1 for the same reason as Py_Scan: an override calling its parent's method must reach
  // the native code, not itself.
  return reinterpret_cast<_CScannerBaseVtab *>(s->base.base.vtab)->_SetScanState(s, a[0], 1);
}

// ---------------------------------------------------------------------------
// Construction

int CheckStrOrNone(PyObject *o, const char *argname) {
  // Instances of str subclasses pass as well. The caller keeps ownership; no reference is taken
  // here.
  if (o == Py_None || PyUnicode_Check(o)) return 0;
  PyErr_Format(PyExc_TypeError, "Argument '%s' has incorrect type (expected str, got %.200s)", argname,
               Py_TYPE(o)->tp_name);
  return -1;
}

// Parses the four constructor arguments and leaves the checks on them to ScannerBaseInit.
int Base_init(PyObject *o, PyObject *args, PyObject *kwds) {
  static const char *const kw[] = {"loc", "scope_name", "scan_name", "log", nullptr};
  PyObject *a[4];
  if (tvb::ParseTupleArgs("_CScannerBase", args, kwds, kw, 4, 4, a) < 0) return -1;
  return ScannerBaseInit(o, a[0], a[1], a[2], a[3]);
}

// ---------------------------------------------------------------------------
// Type slots shared by every scanner class.

PyObject *Scanner_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
  PyObject *o = g.d.type->tp_new(type, args, kwds);
  if (!o) return nullptr;
  // The table is chosen by native class, not by the type passed in, so a Python subclass gets the
  // table of the scanner it extends.
  PyTypeObject *native = NativeScannerClass(o);
  void *vt = &gScannerVtab;
  if (native == &ScannerBaseType) vt = &gScannerBaseVtab;
  if (native == &CSingleScopePrimaryScannerType) vt = &gSinglePrimaryVtab;
  if (native == &CWholeFilePrimaryScannerType) vt = &gWholePrimaryVtab;
  if (native == &CSingleScopeSecondaryScannerType) vt = &gSingleSecondaryVtab;
  if (native == &CWholeFileSecondaryScannerType) vt = &gWholeSecondaryVtab;
  // One pointer type can hold any of these tables because each embeds its parent's table as its
  // base; code that needs the later slots casts back to the specific table type.
  reinterpret_cast<CScanner *>(o)->base.vtab = static_cast<destroyable::CDestroyable_vtab *>(vt);
  // A plain CScanner has none of the listed fields, and writing at their offsets would go past its
  // struct. For the others, None gives the fields a defined value even if the constructor never
  // runs or fails part-way.
  if (native != &CScannerType) {
    FieldsToNone(o, kBaseFields);
    if (const Py_ssize_t *own = OwnFields(native)) FieldsToNone(o, own);
  }
  return o;
}

// A nonzero result from a visit ends the traversal and is passed straight back, as the collector's
// protocol requires.
int Scanner_traverse(PyObject *o, visitproc visit, void *arg) {
  PyTypeObject *native = NativeScannerClass(o);
  if (native && native != &CScannerType) {
    if (int r = VisitFields(o, kBaseFields, visit, arg)) return r;
    if (const Py_ssize_t *own = OwnFields(native))
      if (int r = VisitFields(o, own, visit, arg)) return r;
  }
  return destroyable::TraverseBase(&g.d, o, visit, arg);
}

// Breaks reference cycles by releasing the fields from the most derived class down to the
// destroyable base.
int Scanner_clear(PyObject *o) {
  PyTypeObject *native = NativeScannerClass(o);
  if (native && native != &CScannerType) {
    if (const Py_ssize_t *own = OwnFields(native)) ClearFields(o, own);
    ClearFields(o, kBaseFields);
  }
  return destroyable::ClearBase(&g.d, o);
}

void Scanner_dealloc(PyObject *o) {
  // Releasing fields can run arbitrary code and start a collection, so the object leaves the
  // collector's lists before it is partly torn down.
  PyObject_GC_UnTrack(o);
  PyTypeObject *native = NativeScannerClass(o);
  if (native && native != &CScannerType) {
    // Py_CLEAR sets the field to null before dropping the reference, so code run by that release
    // cannot reach a dying object through it.
    if (const Py_ssize_t *own = OwnFields(native))
      for (const Py_ssize_t *f = own; *f; f++) Py_CLEAR(FieldAt(o, *f));
    for (const Py_ssize_t *f = kBaseFields; *f; f++) Py_CLEAR(FieldAt(o, *f));
  }
  // Has to come last, since the object must not be touched once its base has deallocated it.
  destroyable::DeallocBase(&g.d, o);
}

// The flag is a C int rather than an object, so it needs a getter to appear as a Python bool.
PyObject *Get_ScanCalled(PyObject *o, void *) {
  return PyBool_FromLong(reinterpret_cast<_CScannerBase *>(o)->_fScanCalled);
}

PyMethodDef kScannerMethods[] = {
    {"Scan", TVB_FAST(Py_Scan), METH_FASTCALL | METH_KEYWORDS,
     "Scan(end_time): one slice of work up to an absolute time; returns a scan state."},
    {nullptr, nullptr, 0, nullptr}};
PyMethodDef kBaseMethods[] = {
    {"_SetScanState", TVB_FAST(Py_SetScanState), METH_FASTCALL | METH_KEYWORDS,
     "Stores a new scan state, logs it and emits \"scan-state-changed\"."},
    {nullptr, nullptr, 0, nullptr}};

// READONLY stops Python code from assigning these attributes, so from Python a state change goes
// through _SetScanState and its logging and signal.
#define BASE_OBJ(name) {#name, T_OBJECT, offsetof(_CScannerBase, name), READONLY, nullptr}
PyMemberDef kBaseMembers[] = {BASE_OBJ(fScanState), BASE_OBJ(_fLog),     BASE_OBJ(fLocation),
                              BASE_OBJ(fScopeName), BASE_OBJ(fScanName), {nullptr, 0, 0, 0, nullptr}};
PyGetSetDef kBaseGetSets[] = {{"_fScanCalled", Get_ScanCalled, nullptr, nullptr, nullptr},
                              {nullptr, nullptr, nullptr, nullptr, nullptr}};

// Read-only attributes of the scanners (bool flags as getters).
template <class T, int T::*F>
PyObject *GetFlag(PyObject *o, void *) {
  // The member pointer is a template argument, so each flag gets its own plain getter function
  // with no closure data. Any nonzero value reads as True.
  return PyBool_FromLong(reinterpret_cast<T *>(o)->*F);
}
#define SP_OBJ(name) {#name, T_OBJECT, offsetof(SP, name), READONLY, nullptr}
// Exposes only part of what the collector tracks: fPerFileInfo, for example, is in
// kSinglePrimaryFields but not here.
PyMemberDef kSinglePrimaryMembers[] = {SP_OBJ(fScopeDef), SP_OBJ(fContainingClassDef), SP_OBJ(fInfo),
                                       SP_OBJ(_fInSimpleConditional), {nullptr, 0, 0, 0, nullptr}};
PyGetSetDef kSinglePrimaryGetSets[] = {
    {"fFileDoesntExist", GetFlag<SP, &SP::fFileDoesntExist>, nullptr, nullptr, nullptr},
    {"_fNotFound", GetFlag<SP, &SP::_fNotFound>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};
PyMemberDef kWholePrimaryMembers[] = {
    {"_fAllScopeNames", T_OBJECT, offsetof(WP, _fAllScopeNames), READONLY, nullptr}, {nullptr, 0, 0, 0, nullptr}};
PyMemberDef kSingleSecondaryMembers[] = {
    {"fDerivedInfoDict", T_OBJECT, offsetof(SS, fDerivedInfoDict), READONLY, nullptr},
    {"_fSharedObjects", T_OBJECT, offsetof(SS, _fSharedObjects), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};
PyGetSetDef kSingleSecondaryGetSets[] = {
    {"_fScanningWholeFile", GetFlag<SS, &SS::_fScanningWholeFile>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};
PyMemberDef kWholeSecondaryMembers[] = {
    {"_fSharedObjects", T_OBJECT, offsetof(WS, _fSharedObjects), READONLY, nullptr}, {nullptr, 0, 0, 0, nullptr}};

// The same four functions suit each class because they look up the native class at run time.
// Py_TPFLAGS_HAVE_GC requires the traverse slot, and Py_TPFLAGS_BASETYPE permits Python
// subclasses. tp_init is left to the caller.
void SetCommonSlots(PyTypeObject &t, PyTypeObject *base, const char *doc) {
  t.tp_base = base;
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE;
  t.tp_doc = doc;
  t.tp_new = Scanner_new;
  t.tp_traverse = Scanner_traverse;
  t.tp_clear = Scanner_clear;
  t.tp_dealloc = Scanner_dealloc;
}

}  // namespace

// The base fields of a new scanner from its constructor's arguments (the
// log may be None); 0, or -1 with an exception set.
int ScannerBaseInit(PyObject *o, PyObject *loc, PyObject *scope_name, PyObject *scan_name, PyObject *log_arg) {
  PyObject *a[4] = {loc, scope_name, scan_name, log_arg};
  _CScannerBase *self = reinterpret_cast<_CScannerBase *>(o);
  PyObject *signals = PyList_New(1);
  if (!signals) return -1;
  // PyList_SET_ITEM takes over the reference it is given, hence the NewRef.
  PyList_SET_ITEM(signals, 0, NewRef(n.scan_state_changed));
  // Passes the base the name of the signal that Base_SetScanState emits. The list is released
  // before the result is checked, so both outcomes free it.
  int rc = destroyable::InitBase(&g.d, o, signals);
  Py_DECREF(signals);
  if (rc < 0) return -1;
  // The first state is stored directly, not through _SetScanState, so construction emits no signal
  // and calls no override. Py_SETREF drops any earlier value, so running __init__ again on the
  // same object does not leak.
  Py_SETREF(self->fScanState, NewRef(g.kReadyToScan));
  self->_fScanCalled = 0;
  PyObject *log = a[3];
  // Every branch that continues leaves log as an owned reference, which the field then takes over:
  // a newly made CLogger for None, or an extra reference to the caller's logger. Subclasses of
  // CLogger are accepted.
  if (log == Py_None) {
    log = PyObject_CallNoArgs(reinterpret_cast<PyObject *>(quickreach::api.CLoggerType));
    if (!log) return -1;
  } else if (!PyObject_TypeCheck(log, quickreach::api.CLoggerType)) {
    PyErr_Format(PyExc_TypeError, "Argument 'log' has incorrect type (expected %.200s, got %.200s)",
                 quickreach::api.CLoggerType->tp_name, Py_TYPE(log)->tp_name);
    return -1;
  } else {
    Py_INCREF(log);
  }
  Py_SETREF(self->_fLog, log);
  Py_SETREF(self->fLocation, NewRef(a[0]));
  // Must precede the comparison with "*", which needs a real str. On failure the state, logger and
  // location are already set, but the names are not.
  if (CheckStrOrNone(a[1], "scope_name") < 0 || CheckStrOrNone(a[2], "scan_name") < 0) return -1;
  PyObject *scope = a[1];
  // None and "*" are kept exactly as given. Any other name is replaced by the result of
  // EnsureScopeNameIndicies, and a null from it fails the constructor.
  if (scope != Py_None && PyUnicode_CompareWithASCIIString(scope, "*") != 0) {
    scope = g.nf.EnsureScopeNameIndicies(scope, 0);
    if (!scope) return -1;
  } else {
    Py_INCREF(scope);
  }
  Py_SETREF(self->fScopeName, scope);
  Py_SETREF(self->fScanName, NewRef(a[2]));
  // Logged last because the message includes the location and both names. If the logger raises,
  // construction fails.
  return LogStateChange(self, g.kReadyToScan);
}

// Tables are copied by value, so order matters: a slot set in gScannerVtab after it was copied
// would not reach the derived tables.
int InitScannerTypes() {
  gScannerVtab.base = *g.d.vtab;
  gScannerVtab.Scan = Scanner_Scan;
  gScannerBaseVtab.base = gScannerVtab;
  gScannerBaseVtab._SetScanState = Base_SetScanState;
  // The scanners keep the base's slots until their own methods replace them.
  gSinglePrimaryVtab = CSingleScopePrimaryScannerVtab{};
  // The table was just reset to zeros, so the slots this scanner adds beyond its base are null
  // until they are filled. The copied Scan is Scanner_Scan, which raises NotImplementedError.
  gSinglePrimaryVtab.base = gScannerBaseVtab;
  gWholePrimaryVtab = CWholeFilePrimaryScannerVtab{};
  gWholePrimaryVtab.base = gScannerBaseVtab;
  gSingleSecondaryVtab = CSingleScopeSecondaryScannerVtab{};
  gSingleSecondaryVtab.base = gScannerBaseVtab;
  gWholeSecondaryVtab = CWholeFileSecondaryScannerVtab{};
  gWholeSecondaryVtab.base = gScannerBaseVtab;

  SetCommonSlots(CScannerType, g.d.type, "The interface of every scanner: Scan(end_time) until a final state.");
  CScannerType.tp_methods = kScannerMethods;

  SetCommonSlots(ScannerBaseType, &CScannerType,
                 "_CScannerBase(loc, scope_name, scan_name, log): state, identity and logger of a scanner.");
  // Set on _CScannerBase only; a derived class without its own tp_init inherits this one when it
  // is readied.
  ScannerBaseType.tp_init = Base_init;
  ScannerBaseType.tp_methods = kBaseMethods;
  ScannerBaseType.tp_members = kBaseMembers;
  ScannerBaseType.tp_getset = kBaseGetSets;

  SetCommonSlots(CSingleScopePrimaryScannerType, &ScannerBaseType,
                 "Primary scanner of one scope: statement spans in, the scope's record out.");
  CSingleScopePrimaryScannerType.tp_members = kSinglePrimaryMembers;
  CSingleScopePrimaryScannerType.tp_getset = kSinglePrimaryGetSets;
  SetCommonSlots(CWholeFilePrimaryScannerType, &ScannerBaseType,
                 "Primary scanner of every scope of one file in a single pass.");
  CWholeFilePrimaryScannerType.tp_members = kWholePrimaryMembers;
  // The whole-file and single-scope secondary scanners are siblings under _CScannerBase, so
  // neither inherits the other's members or fields.
  SetCommonSlots(CSingleScopeSecondaryScannerType, &ScannerBaseType,
                 "Secondary scanner of one scope's record.");
  CSingleScopeSecondaryScannerType.tp_members = kSingleSecondaryMembers;
  CSingleScopeSecondaryScannerType.tp_getset = kSingleSecondaryGetSets;
  SetCommonSlots(CWholeFileSecondaryScannerType, &ScannerBaseType,
                 "Secondary scanner of every scope of one file.");
  CWholeFileSecondaryScannerType.tp_members = kWholeSecondaryMembers;
  return 0;
}

}  // namespace blockreader::impl
