// CPassPlanner: the object, its construction, its attributes, its method
// table and the helpers shared by the planner's sources.
#include <cstddef>

#include "tervan/passplanner/planner.h"
#include "tervan/passplanner/planner_strings.h"
#include "structmember.h"

namespace passplanner {

// Turns the host's signals into calls on a planner and gives Python a read-mostly view of its
// state. ReadyPlannerClass must run first, because it fills the inherited slots of gPlannerVtab
// and readies the types. PlannerNew then gives each object field a None, and PlannerInit replaces
// these step by step, builds the scan queue and connects the handlers. Some signals reach bound
// methods of the planner; the others go through a Listener, which finds the planner through a
// shared record and passes its kind number to RunListener. Allocation, traversal, clearing and
// deallocation all walk one table of field offsets, so that table decides which references are
// managed.
blockfact::Imports gBlockfact;
blockreader::Imports gBlockreader;

// ---------------------------------------------------------------------------
// Helpers.

int CheckConstructed(CPassPlanner *self) {
  // The scan queue doubles as the mark of construction: PlannerNew and PlannerClear leave None in
  // the field, which fails the type check, so the test rejects a planner before __init__ as well
  // as one the collector has cleared.
  if (self->_fScanQueue && PyObject_TypeCheck(self->_fScanQueue, &ScanQueue_Type)) return 0;
  PyErr_SetString(PyExc_RuntimeError, "CPassPlanner is not initialised");
  return -1;
}

// Goes through the slot in the base table, so it needs the copy made by ReadyPlannerClass. The
// values are borrowed for the call, and the signal's result is dropped; only success or failure
// comes back.
int EmitSignal(CPassPlanner *self, PyObject *name, std::initializer_list<PyObject *> values) {
  PyObject *r = self->base.vtab->emit(&self->base, name, values.begin(), static_cast<Py_ssize_t>(values.size()), 0);
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

// Returns 0 when there is nothing to log to, so callers need to handle only a real failure, -1
// with the exception set. A null arg means the logger is called with the text alone.
int Log(CPassPlanner *self, PyObject *text, PyObject *arg) {
  PyObject *lg = self->fLog;
  if (!lg || lg == Py_None) return 0;
  // A CLogger whose output file is None is skipped before the call is made, which saves the cost
  // of the call. Another kind of callable in fLog is called regardless.
  if (PyObject_TypeCheck(lg, quickreach::api.CLoggerType) &&
      reinterpret_cast<quickreach::CLogger *>(lg)->fOutputFile == Py_None)
    return 0;
  PyObject *r = arg ? PyObject_CallFunctionObjArgs(lg, text, arg, nullptr) : PyObject_CallOneArg(lg, text);
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

// Callers may pass at most seven arguments, since the array has eight places and the object takes
// the first. With {signal, handler, owner}, n is 3 and the call gets 4 positional values. The
// references stay borrowed; the result is a new one, or null with an exception set.
PyObject *CallMethodArgs(PyObject *obj, PyObject *name, std::initializer_list<PyObject *> args) {
  PyObject *stack[8];
  size_t n = args.size();
  stack[0] = obj;
  size_t i = 1;
  for (PyObject *a : args) stack[i++] = a;
  // The offset flag lets the callee change stack[0] temporarily, which is harmless because the
  // array is local to this call.
  return PyObject_VectorcallMethod(name, stack, (n + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

// Bridges the two conventions: a native -1 becomes null with the pending exception left in place,
// while 0 and 1 become new references to False and True.
PyObject *BoolOrNull(int r) {
  if (r < 0) return nullptr;
  return PyBool_FromLong(r);
}

// The result goes through a local, so *out keeps its former value when the object's truth test
// raises.
int TruthArg(PyObject *o, int *out) {
  int t = PyObject_IsTrue(o);
  if (t < 0) return -1;
  *out = t;
  return 0;
}

int DoubleArg(PyObject *o, double *out) {
  double d = PyFloat_AsDouble(o);
  if (d == -1.0 && PyErr_Occurred()) return -1;
  *out = d;
  return 0;
}

// Takes over the caller's reference to value, so a borrowed object must be wrapped in NewRef
// first. The new value is stored before the old one is released, because that release can run
// arbitrary Python code which may read this same field.
void SetObjField(PyObject **field, PyObject *value) {
  PyObject *old = *field;
  *field = value;
  Py_XDECREF(old);
}

namespace {

// ---------------------------------------------------------------------------
// The listener record (one strong reference to the planner) and the
// listener functions made over it.

struct ListenerRecord {
  // The head has to stay the first member, because the casts between PyObject and ListenerRecord
  // rely on it.
  PyObject_HEAD
  PyObject *fPlanner;
};

// Reports the strong reference to the planner. Without it the collector could not see a cycle that
// runs from the planner through a listener and back.
int RecordTraverse(PyObject *o, visitproc visit, void *arg) {
  Py_VISIT(reinterpret_cast<ListenerRecord *>(o)->fPlanner);
  return 0;
}
// Leaves fPlanner null, the state ListenerCall checks for. The same function is the template
// argument of the deallocator, and clearing an already null field does nothing.
int RecordClear(PyObject *o) {
  Py_CLEAR(reinterpret_cast<ListenerRecord *>(o)->fPlanner);
  return 0;
}

// There is no tp_new, and a static type derived directly from object does not inherit one, so
// Python code cannot create a record; PlannerInit makes them.
PyTypeObject ListenerRecord_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tervan.passplanner._CListenerRecord",
    .tp_basicsize = sizeof(ListenerRecord),
    .tp_dealloc = tvb::DeallocByClear<RecordClear>,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = RecordTraverse,
    .tp_clear = RecordClear,
};

// A callable that carries only a shared record and a number, so one type serves all the listener
// kinds.
struct Listener {
  PyObject_HEAD
  PyObject *fRecord;
  // Used both as the index into kListenerNames and as the selector given to RunListener.
  int fKind;
};

// Indexed by fKind, so the order has to follow the numbering of the kOn... constants, and a new
// kind needs its name at the matching place.
const char *const kListenerNames[] = {
    "on_mod_cache_suspend", "on_mod_cache_unsuspend",       "on_modified",      "on_external_mod",
    "on_buffer_change",     "on_import_resolution_changed", "on_server_changed",
};

int ListenerTraverse(PyObject *o, visitproc visit, void *arg) {
  Py_VISIT(reinterpret_cast<Listener *>(o)->fRecord);
  return 0;
}
// A listener cleared by the collector keeps its kind but loses its record, so a later call raises
// RuntimeError instead of reaching a planner.
int ListenerClear(PyObject *o) {
  Py_CLEAR(reinterpret_cast<Listener *>(o)->fRecord);
  return 0;
}
PyObject *ListenerCall(PyObject *o, PyObject *args, PyObject *kwargs) {
  Listener *l = reinterpret_cast<Listener *>(o);
  ListenerRecord *rec = reinterpret_cast<ListenerRecord *>(l->fRecord);
  // Either link can be null after a collection has cleared this listener or the record, hence both
  // tests before the planner is used.
  if (!rec || !rec->fPlanner) {
    PyErr_SetString(PyExc_RuntimeError, "listener without its planner");
    return nullptr;
  }
  PyObject *planner = rec->fPlanner;
  // The handler can run code that drops this listener or clears the record, so the call holds its
  // own reference to the planner until RunListener has returned.
  Py_INCREF(planner);
  PyObject *r = RunListener(AsP(planner), l->fKind, args, kwargs);
  Py_DECREF(planner);
  return r;
}
PyObject *ListenerRepr(PyObject *o) {
  Listener *l = reinterpret_cast<Listener *>(o);
  return PyUnicode_FromFormat("<listener %s of CPassPlanner>", kListenerNames[l->fKind]);
}

PyTypeObject Listener_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tervan.passplanner._CPlannerListener",
    .tp_basicsize = sizeof(Listener),
    .tp_dealloc = tvb::DeallocByClear<ListenerClear>,
    .tp_repr = ListenerRepr,
    .tp_call = ListenerCall,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = ListenerTraverse,
    .tp_clear = ListenerClear,
};

// The caller keeps its own reference to record; the listener takes another. Kind must be a valid
// index of kListenerNames, as nothing checks it here.
PyObject *NewListener(PyObject *record, int kind) {
  Listener *l = PyObject_GC_New(Listener, &Listener_Type);
  if (!l) return nullptr;
  // PyObject_GC_New does not initialise the fields, so both are set before tracking starts;
  // otherwise a collection could visit a garbage pointer.
  l->fRecord = NewRef(record);
  l->fKind = kind;
  PyObject_GC_Track(l);
  return reinterpret_cast<PyObject *>(l);
}

// ---------------------------------------------------------------------------
// Object fields.

constexpr size_t kObjectFieldOffsets[] = {
    offsetof(CPassPlanner, fAnaMgr),
    offsetof(CPassPlanner, _fInfoCache),
    offsetof(CPassPlanner, _fDeduceCore),
    offsetof(CPassPlanner, fPrefMgr),
    offsetof(CPassPlanner, fCacheMgr),
    offsetof(CPassPlanner, fSingletons),
    offsetof(CPassPlanner, _fScanQueue),
    offsetof(CPassPlanner, p_fActiveLoc),
    offsetof(CPassPlanner, p_fActivePrimaryWholeFileScanners),
    offsetof(CPassPlanner, p_fActivePrimarySingleBlockReaders),
    offsetof(CPassPlanner, p_fActiveSecondaryWholeFileScanners),
    offsetof(CPassPlanner, p_fActiveSecondarySingleBlockReaders),
    offsetof(CPassPlanner, _fIncompleteScansByLoc),
    offsetof(CPassPlanner, _fCompletedScanCount),
    offsetof(CPassPlanner, _fIdleProcId),
    offsetof(CPassPlanner, _fMTimeAtLastWholeFileCheck),
    offsetof(CPassPlanner, p_fCompletedLocs),
    offsetof(CPassPlanner, p_fStatusTimeout),
    offsetof(CPassPlanner, _fLastScanCompleted),
    offsetof(CPassPlanner, _fRemoteLocationsReady),
    offsetof(CPassPlanner, _fActiveScanNowTriples),
    offsetof(CPassPlanner, _fPendingScanNowTriples),
    offsetof(CPassPlanner, fActiveScanItem),
    offsetof(CPassPlanner, _fScanTripleCompletedCount),
    offsetof(CPassPlanner, fLog),
    offsetof(CPassPlanner, _fLocsQueuedInHelper),
    offsetof(CPassPlanner, _fIdleToWriteToDatabase),
    offsetof(CPassPlanner, _fHelperCallbackObjConnected),
    offsetof(CPassPlanner, fIdleRetryTimeout),
    offsetof(CPassPlanner, fDerivedDoneHeld),
    offsetof(CPassPlanner, fDeferredScans),
    offsetof(CPassPlanner, fDeferredTimeout),
};
// Pins the length of the table, not its match with the struct. A new object field in CPassPlanner
// needs an entry above and a higher count here; if left out, it would not start as None, would be
// hidden from the collector and would not be released.
static_assert(sizeof(kObjectFieldOffsets) / sizeof(size_t) == 32);

// Offsets are in bytes, hence the step through char * before the cast to a field pointer.
PyObject **FieldAt(PyObject *o, size_t off) { return reinterpret_cast<PyObject **>(reinterpret_cast<char *>(o) + off); }

// Makes a planner that can be destroyed at once even if __init__ is never run or fails early,
// since every field the other type functions walk already holds a real reference.
PyObject *PlannerNew(PyTypeObject *type, PyObject *args, PyObject *kwds) {
  PyObject *o = gDestroyable.type->tp_new(type, args, kwds);
  if (!o) return nullptr;
  CPassPlanner *p = AsP(o);
  // Set after the base's tp_new has returned the object, so that calls through the base pointer
  // use the planner's table from here on.
  p->base.vtab = &gPlannerVtab.base;
  for (size_t off : kObjectFieldOffsets) *FieldAt(o, off) = NewRef(Py_None);
  p->fIdlePriority = 0;
  p->p_fQuitting = p->_fAllBasicModuleQueued = p->_fAnalyzeFoundImports = 0;
  p->_fActiveIdleStart = p->_fLastLogQueue = 0.0;
  p->fWaitingForRemote = 0;
  p->_fIdleScanSuspendCount = 0;
  p->fIdleRetryDelay = 0.0;
  // Infinity stands for no deadline: any finite time compares as earlier, so taking a minimum
  // needs no special case.
  p->fDeferredEarliest = Py_HUGE_VAL;
  p->fDeferredTimerDue = 0.0;
  return o;
}

// Walks the same offsets as the deallocator and then adds the references the base holds.
int PlannerTraverse(PyObject *o, visitproc visit, void *arg) {
  for (size_t off : kObjectFieldOffsets) Py_VISIT(*FieldAt(o, off));
  return destroyable::TraverseBase(&gDestroyable, o, visit, arg);
}

// Puts None in the fields rather than null, so code that still reaches the planner during a
// collection finds valid objects. Losing the scan queue also makes CheckConstructed fail from then
// on.
int PlannerClear(PyObject *o) {
  for (size_t off : kObjectFieldOffsets) SetObjField(FieldAt(o, off), NewRef(Py_None));
  return destroyable::ClearBase(&gDestroyable, o);
}

void PlannerDealloc(PyObject *o) {
  // Untracking comes first because releasing the fields can run Python code and start a
  // collection, which must not traverse an object that is half taken apart.
  PyObject_GC_UnTrack(o);
  // Released in declaration order, then the base's.
  for (size_t off : kObjectFieldOffsets) Py_CLEAR(*FieldAt(o, off));
  // Comes last, as the object must not be touched once the base has finished with it.
  destroyable::DeallocBase(&gDestroyable, o);
}

// New dict, set, defaultdict(factory).
PyObject *NewDefaultDict(PyObject *factory) { return PyObject_CallOneArg(gDefaultDictType, factory); }

// obj.attr (interned name); new reference.
inline PyObject *Attr(PyObject *o, PyObject *name) { return PyObject_GetAttr(o, name); }

// Connects with `emitter.<method>(signal, handler[, owner])`.
int Connect(PyObject *emitter, PyObject *method, PyObject *signal, PyObject *handler, PyObject *owner) {
  // A null owner selects the two-argument form of the connect method. What the method returns is
  // dropped, so a connection is not kept here for a later disconnect.
  PyObject *r = owner ? CallMethodArgs(emitter, method, {signal, handler, owner})
                      : CallMethodArgs(emitter, method, {signal, handler});
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

// Looks up the widgetglue module global on each call and returns what its NoArgCallback makes of
// fn, a new reference or null with an exception set.
PyObject *NoArgWrap(PyObject *fn) {
  Ref glue(ModuleGlobal("widgetglue"));
  if (!glue) return nullptr;
  return CallMethodArgs(glue.get(), S(NoArgCallback), {fn});
}

// Returns a new reference obtained by a fresh call each time; nothing is cached here.
PyObject *GetSingletonsRegistry() {
  Ref singleton(ModuleGlobal("singleton"));
  if (!singleton) return nullptr;
  return CallMethodArgs(singleton.get(), S(GetSingletons), {});
}

// Construction, in the order of its steps.
int PlannerInit(PyObject *me, PyObject *args, PyObject *kwds) {
  // Each failing step returns -1 and leaves the fields set so far in place for the normal clearing
  // to release. The steps depend on each other: the connections need the record, and those on the
  // queue and the info cache need the fields filled before them.
  static const char *const kw[] = {"idle_priority", "ana_mgr", nullptr};
  PyObject *a[2];
  if (tvb::ParseTupleArgs("__init__", args, kwds, kw, 2, 2, a) < 0) return -1;
  CPassPlanner *self = AsP(me);
  PyObject *idle_priority = a[0], *ana_mgr = a[1];
  // One construction per planner: the planner's operations rely on the scan
  // queue and the connections it made staying in place.
  if (self->_fScanQueue != Py_None) {
    // The test is on the queue field alone, so a call that failed before the queue was stored may
    // be repeated, whereas one that failed later may not.
    PyErr_SetString(PyExc_RuntimeError, "CPassPlanner is already initialised");
    return -1;
  }
  // The listener record, shared by the listener functions.
  Ref record(reinterpret_cast<PyObject *>(PyObject_GC_New(ListenerRecord, &ListenerRecord_Type)));
  if (!record) return -1;
  // The planner field is filled before tracking, as in NewListener. If construction fails before a
  // listener exists, dropping the local reference frees the record and its hold on the planner.
  reinterpret_cast<ListenerRecord *>(record.get())->fPlanner = NewRef(me);
  PyObject_GC_Track(record.get());
  // 1.
  {
    // Names the four signals handed to the base, which is initialised before the planner is passed
    // to any emitter as owner.
    Ref signals(PyTuple_Pack(4, S(scheduled), S(end), S(scan_status_update), S(modtimes_updated)));
    if (!signals || destroyable::InitBase(&gDestroyable, me, signals.get()) < 0) return -1;
  }
  // 2-4.
  SetObjField(&self->fAnaMgr, NewRef(ana_mgr));
  {
    PyObject *ic = Attr(ana_mgr, S(fInfoCache));
    if (!ic) return -1;
    // None passes this check, but construction then fails at step 35, where the connect method is
    // looked up on it. Other types are refused here with a TypeError.
    if (ic != Py_None && !PyObject_TypeCheck(ic, gBlockfact.CInfoCacheType)) {
      // Formatted before the release below, because the message reads the type name through ic.
      PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(ic)->tp_name,
                   gBlockfact.CInfoCacheType->tp_name);
      Py_DECREF(ic);
      return -1;
    }
    // The reference returned by Attr moves into the field, so there is no release on this path.
    SetObjField(&self->_fInfoCache, ic);
  }
  {
    PyObject *dc = Attr(ana_mgr, S(fDeduceCore));
    if (!dc) return -1;
    SetObjField(&self->_fDeduceCore, dc);
  }
  // 5-7.
  {
    Ref reg(GetSingletonsRegistry());
    if (!reg) return -1;
    PyObject *v = Attr(reg.get(), S(fPrefMgr));
    if (!v) return -1;
    SetObjField(&self->fPrefMgr, v);
    reg.reset(GetSingletonsRegistry());
    if (!reg) return -1;
    if (!(v = Attr(reg.get(), S(fCacheMgr)))) return -1;
    SetObjField(&self->fCacheMgr, v);
    reg.reset(GetSingletonsRegistry());
    if (!reg) return -1;
    // release() hands over the reference held by reg, so the field ends up owning the registry
    // returned by the third call.
    SetObjField(&self->fSingletons, reg.release());
  }
  // 8-10.
  self->_fIdleScanSuspendCount = 0;
  {
    Ref ldc(Attr(self->fAnaMgr, S(fLocationDataCache)));
    if (!ldc) return -1;
    PyObject *q = PyObject_CallOneArg(reinterpret_cast<PyObject *>(&ScanQueue_Type), ldc.get());
    if (!q) return -1;
    // The field now owns the queue, and q stays usable below as a borrowed pointer. From this line
    // on CheckConstructed accepts the planner.
    SetObjField(&self->_fScanQueue, q);
    Ref bound(Attr(me, S(_CB_QueueLocationsAdded)));
    if (!bound || Connect(q, S(connect_while_alive), S(locations_added), bound.get(), me) < 0) return -1;
  }
  // 11-16.
  SetObjField(&self->p_fActiveLoc, NewRef(Py_None));
  PyObject **dicts[] = {&self->p_fActivePrimaryWholeFileScanners, &self->p_fActivePrimarySingleBlockReaders,
                        &self->p_fActiveSecondaryWholeFileScanners, &self->p_fActiveSecondarySingleBlockReaders};
  // Each of the four fields gets a dict of its own, so filling one does not show up in the others.
  for (PyObject **f : dicts) {
    PyObject *d = PyDict_New();
    if (!d) return -1;
    SetObjField(f, d);
  }
  {
    // With set as the factory, indexing by a location that is not there yet creates and stores an
    // empty set, so code can add to it without a test.
    PyObject *d = NewDefaultDict(reinterpret_cast<PyObject *>(&PySet_Type));
    if (!d) return -1;
    SetObjField(&self->_fIncompleteScansByLoc, d);
    if (!(d = PyDict_New())) return -1;
    SetObjField(&self->_fCompletedScanCount, d);
    SetObjField(&self->_fIdleProcId, NewRef(Py_None));
    if (!(d = PyDict_New())) return -1;
    SetObjField(&self->_fMTimeAtLastWholeFileCheck, d);
  }
  // 17.
  {
    int prio;
    // Converted into a local first, so a value that does not fit leaves fIdlePriority at the 0
    // given by PlannerNew.
    if (tvb::AsInt(idle_priority, &prio) < 0) return -1;
    self->fIdlePriority = prio;
  }
  // 18-28.
  {
    PyObject *s = PySet_New(nullptr);
    if (!s) return -1;
    SetObjField(&self->p_fCompletedLocs, s);
    SetObjField(&self->p_fStatusTimeout, NewRef(Py_None));
    PyObject *d = PyDict_New();
    if (!d) return -1;
    SetObjField(&self->_fLastScanCompleted, d);
    if (!(d = PyDict_New())) return -1;
    SetObjField(&self->fDerivedDoneHeld, d);
    if (!(d = PyDict_New())) return -1;
    SetObjField(&self->fDeferredScans, d);
    self->fDeferredEarliest = Py_HUGE_VAL;
    self->p_fQuitting = 0;
    self->_fAllBasicModuleQueued = 0;
    // On by default after construction; it is the one flag of the attribute table that Python may
    // also set.
    self->_fAnalyzeFoundImports = 1;
    PyObject **sets[] = {&self->_fRemoteLocationsReady, &self->_fActiveScanNowTriples,
                         &self->_fPendingScanNowTriples};
    for (PyObject **f : sets) {
      if (!(s = PySet_New(nullptr))) return -1;
      SetObjField(f, s);
    }
    SetObjField(&self->fActiveScanItem, NewRef(Py_None));
    // With int as the factory a missing key reads as 0, so a first increment gives 1.
    if (!(d = NewDefaultDict(reinterpret_cast<PyObject *>(&PyLong_Type)))) return -1;
    SetObjField(&self->_fScanTripleCompletedCount, d);
    PyObject *lg = PyObject_CallOneArg(reinterpret_cast<PyObject *>(quickreach::api.CLoggerType), S(IdleAnalysis));
    if (!lg) return -1;
    SetObjField(&self->fLog, lg);
    self->_fActiveIdleStart = -1.0;
    self->_fLastLogQueue = -1.0;
    SetObjField(&self->_fIdleToWriteToDatabase, NewRef(Py_None));
    self->fWaitingForRemote = 0;
  }
  // 29. The module file cache's suspension.
  {
    int kinds[2] = {kOnModCacheSuspend, kOnModCacheUnsuspend};
    PyObject *signals[2] = {S(suspend), S(unsuspend)};
    for (int i = 0; i < 2; i++) {
      // In chains like this one each step is tried only if the one before succeeded. A null
      // therefore carries through to a single test, with the first exception still pending.
      Ref fn(NewListener(record.get(), kinds[i]));
      Ref wrapped(fn ? NoArgWrap(fn.get()) : nullptr);
      if (!wrapped) return -1;
      Ref factory(Attr(ana_mgr, S(fAnalysisFactory)));
      // The cache is reached as ana_mgr.fAnalysisFactory._fModFileCache and looked up anew for
      // each of the two signals.
      Ref cache(factory ? Attr(factory.get(), S(_fModFileCache)) : nullptr);
      if (!cache || Connect(cache.get(), S(connect_while_alive), signals[i], wrapped.get(), me) < 0) return -1;
    }
  }
  // 30-33. Analyses, outside changes and buffer texts.
  // Every connection lasts as long as the planner (here, at 35 and at 36 as
  // well): one left to its emitter kept a destroyed planner alive with all it
  // held, and its handler went on queuing scans and installing the idle call.
  {
    Ref analysis(ModuleGlobal("analysis"));
    Ref cls(analysis ? Attr(analysis.get(), S(CTervanAnalysis)) : nullptr);
    if (!cls) return -1;
    Ref fn(NewListener(record.get(), kOnModified));
    // Connected on the class itself through class_connect_while_alive, not on one analysis object;
    // cls is used again below for the edit line signal.
    if (!fn || Connect(cls.get(), S(class_connect_while_alive), S(modified), fn.get(), me) < 0) return -1;
    fn.reset(NewListener(record.get(), kOnExternalMod));
    // The test on fn keeps a failed listener from being hidden by further Python calls made with
    // an exception pending.
    Ref smgr(fn ? Attr(self->fSingletons, S(fSavableMgr)) : nullptr);
    if (!smgr || Connect(smgr.get(), S(connect_while_alive), S(external_files_changed), fn.get(), me) < 0) return -1;
    fn.reset(NewListener(record.get(), kOnBufferChange));
    Ref glyphstash(fn ? ModuleGlobal("glyphstash") : nullptr);
    Ref stash(glyphstash ? Attr(glyphstash.get(), S(CGlyphStash)) : nullptr);
    if (!stash || Connect(stash.get(), S(class_connect_while_alive), S(text_modified), fn.get(), me) < 0)
      return -1;
    Ref bound(Attr(me, S(_CB_ActiveEditLinenoChanged)));
    if (!bound ||
        Connect(cls.get(), S(class_connect_while_alive), S(active_edit_lineno_changed), bound.get(), me) < 0)
      return -1;
  }
  // 34. Remote servers, when the host offers remote support.
  {
    Ref config(ModuleGlobal("config"));
    Ref flag(config ? Attr(config.get(), S(kAvailRemoteSupport)) : nullptr);
    if (!flag) return -1;
    // The truth test has three results, and -1 must be caught before the branch below, which would
    // take it for true.
    int remote = PyObject_IsTrue(flag.get());
    if (remote < 0) return -1;
    if (remote) {
      // Imported only inside this branch, so a host whose flag is false need not have these
      // modules.
      Ref rc(PyImport_ImportModule("vornbase.remoteclient"));
      Ref ct(rc ? PyImport_ImportModule("vornbase.containers") : nullptr);
      if (!ct) return -1;
      Ref fn(NewListener(record.get(), kOnServerChanged));
      if (!fn) return -1;
      // The pointers in rows are borrowed; rc and ct outlive the loop and keep both modules alive.
      struct {
        PyObject *mod, *clsname;
      } rows[2] = {{rc.get(), S(CRemoteServerManager)}, {ct.get(), S(CContainerInspectorManager)}};
      for (auto &row : rows) {
        Ref cls(Attr(row.mod, row.clsname));
        // One listener serves both classes, but each gets a separate wrapper around it.
        Ref wrapped(cls ? NoArgWrap(fn.get()) : nullptr);
        if (!wrapped || Connect(cls.get(), S(class_connect_while_alive), S(server_stopped), wrapped.get(), me) < 0)
          return -1;
      }
    }
  }
  // 35. Needs-scan requests of the info cache.
  {
    // Needs the info cache stored in steps 2-4. The handler is the planner's own bound method,
    // found by its Python name.
    Ref bound(Attr(me, S(_CB_NeedsScanAdded)));
    if (!bound || Connect(self->_fInfoCache, S(connect_while_alive), S(needs_scan_added), bound.get(), me) < 0)
      return -1;
  }
  // 36. Import resolution.
  {
    Ref fn(NewListener(record.get(), kOnImportResolutionChanged));
    Ref wrapped(fn ? NoArgWrap(fn.get()) : nullptr);
    Ref factory(wrapped ? Attr(self->fAnaMgr, S(fAnalysisFactory)) : nullptr);
    if (!factory || Connect(factory.get(), S(connect_while_alive), S(import_resolution_changed), wrapped.get(), me) < 0)
      return -1;
  }
  // 37-38.
  {
    PyObject *s = PySet_New(nullptr);
    if (!s) return -1;
    SetObjField(&self->_fLocsQueuedInHelper, s);
    SetObjField(&self->_fHelperCallbackObjConnected, NewRef(Py_None));
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Attributes.

PyObject *GetFlag(PyObject *o, void *closure) {
  // The closure is not a pointer but the byte offset of an int field, so one getter serves all the
  // flags; any nonzero value reads as True.
  return PyBool_FromLong(*reinterpret_cast<int *>(reinterpret_cast<char *>(o) + reinterpret_cast<size_t>(closure)));
}

int SetAnalyzeFoundImports(PyObject *o, PyObject *value, void *) {
  // Python calls a setter with null for del, so deletion is refused before the value is used.
  if (!value) {
    PyErr_SetString(PyExc_NotImplementedError, "__del__");
    return -1;
  }
  // Accepts any object with a truth value and stores 0 or 1; if the test raises, the flag keeps
  // its old value.
  int t = PyObject_IsTrue(value);
  if (t < 0) return -1;
  AsP(o)->_fAnalyzeFoundImports = t;
  return 0;
}

// The null setter makes the attribute read-only, so assigning to it raises AttributeError.
#define PP_FLAG(pyname, field) \
  {pyname, GetFlag, nullptr, nullptr, reinterpret_cast<void *>(offsetof(CPassPlanner, field))}
// Names starting with _CPassPlanner__ are the form Python gives to double-underscore names inside
// a class CPassPlanner, so __fQuitting there is found under this entry.
PyGetSetDef kPlannerGetSets[] = {
    PP_FLAG("_CPassPlanner__fQuitting", p_fQuitting),
    PP_FLAG("_fAllBasicModuleQueued", _fAllBasicModuleQueued),
    {"_fAnalyzeFoundImports", GetFlag, SetAnalyzeFoundImports, nullptr,
     reinterpret_cast<void *>(offsetof(CPassPlanner, _fAnalyzeFoundImports))},
    PP_FLAG("fWaitingForRemote", fWaitingForRemote),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
#undef PP_FLAG

// T_OBJECT reads a null field as None. READONLY blocks only rebinding: Python can still change the
// dicts and sets these attributes return.
#define PP_OBJ(pyname, field) {pyname, T_OBJECT, offsetof(CPassPlanner, field), READONLY, nullptr}
// The retry and deferred-scan fields and fDerivedDoneHeld have no entry, so they are reachable
// from native code only.
PyMemberDef kPlannerMembers[] = {
    PP_OBJ("fAnaMgr", fAnaMgr),
    PP_OBJ("_fInfoCache", _fInfoCache),
    PP_OBJ("_fDeduceCore", _fDeduceCore),
    PP_OBJ("fPrefMgr", fPrefMgr),
    PP_OBJ("fCacheMgr", fCacheMgr),
    PP_OBJ("fSingletons", fSingletons),
    PP_OBJ("_fScanQueue", _fScanQueue),
    PP_OBJ("_CPassPlanner__fActiveLoc", p_fActiveLoc),
    PP_OBJ("_CPassPlanner__fActivePrimaryWholeFileScanners", p_fActivePrimaryWholeFileScanners),
    PP_OBJ("_CPassPlanner__fActivePrimarySingleBlockReaders", p_fActivePrimarySingleBlockReaders),
    PP_OBJ("_CPassPlanner__fActiveSecondaryWholeFileScanners", p_fActiveSecondaryWholeFileScanners),
    PP_OBJ("_CPassPlanner__fActiveSecondarySingleBlockReaders", p_fActiveSecondarySingleBlockReaders),
    PP_OBJ("_fIncompleteScansByLoc", _fIncompleteScansByLoc),
    PP_OBJ("_fCompletedScanCount", _fCompletedScanCount),
    PP_OBJ("_fIdleProcId", _fIdleProcId),
    PP_OBJ("_fMTimeAtLastWholeFileCheck", _fMTimeAtLastWholeFileCheck),
    {"fIdlePriority", T_INT, offsetof(CPassPlanner, fIdlePriority), READONLY, nullptr},
    PP_OBJ("_CPassPlanner__fCompletedLocs", p_fCompletedLocs),
    PP_OBJ("_CPassPlanner__fStatusTimeout", p_fStatusTimeout),
    PP_OBJ("_fLastScanCompleted", _fLastScanCompleted),
    PP_OBJ("_fRemoteLocationsReady", _fRemoteLocationsReady),
    PP_OBJ("_fActiveScanNowTriples", _fActiveScanNowTriples),
    PP_OBJ("_fPendingScanNowTriples", _fPendingScanNowTriples),
    PP_OBJ("fActiveScanItem", fActiveScanItem),
    PP_OBJ("_fScanTripleCompletedCount", _fScanTripleCompletedCount),
    PP_OBJ("fLog", fLog),
    {"_fActiveIdleStart", T_DOUBLE, offsetof(CPassPlanner, _fActiveIdleStart), READONLY, nullptr},
    {"_fLastLogQueue", T_DOUBLE, offsetof(CPassPlanner, _fLastLogQueue), READONLY, nullptr},
    PP_OBJ("_fLocsQueuedInHelper", _fLocsQueuedInHelper),
    PP_OBJ("_fIdleToWriteToDatabase", _fIdleToWriteToDatabase),
    PP_OBJ("_fHelperCallbackObjConnected", _fHelperCallbackObjConnected),
    {"_fIdleScanSuspendCount", T_PYSSIZET, offsetof(CPassPlanner, _fIdleScanSuspendCount), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};
#undef PP_OBJ

// ---------------------------------------------------------------------------
// The method table: slots 3-42 in order, then the Python-only methods.

#define PP_M(name, fn) {name, TVB_FAST(fn), METH_FASTCALL | METH_KEYWORDS, nullptr}
// The first forty entries follow the order of gPlannerVtab after its base slots. The names matter
// to construction too: PlannerInit looks up _CB_QueueLocationsAdded, _CB_ActiveEditLinenoChanged
// and _CB_NeedsScanAdded on the planner, so renaming one of these makes __init__ fail.
PyMethodDef kPlannerMethods[] = {
    PP_M("Quitting", PyQuitting),
    PP_M("_destroy_impl", Py_destroy_impl),
    PP_M("SuspendIdleScans", PySuspendIdleScans),
    PP_M("ResumeIdleScans", PyResumeIdleScans),
    PP_M("GetStatus", PyGetStatus),
    PP_M("_CB_ActiveEditLinenoChanged", Py_CB_ActiveEditLinenoChanged),
    PP_M("_CB_NeedsScanAdded", Py_CB_NeedsScanAdded),
    PP_M("AddNeedsScanSetToQueues", PyAddNeedsScanSetToQueues),
    PP_M("TryToScanDictNow", PyTryToScanDictNow),
    PP_M("TryToScanNow", PyTryToScanNow),
    PP_M("_TryToScanInstanceScopeNow", Py_TryToScanInstanceScopeNow),
    PP_M("BuildInstanceScopeNoScanning", PyBuildInstanceScopeNoScanning),
    PP_M("_QueueBasicModules", Py_QueueBasicModules),
    PP_M("QueuesEmpty", PyQueuesEmpty),
    PP_M("AddParseablesToQueue", PyAddParseablesToQueue),
    PP_M("_CanSendToHelperProcess", Py_CanSendToHelperProcess),
    PP_M("AddPairsToPrimaryQueue", PyAddPairsToPrimaryQueue),
    PP_M("AddPairsToSecondaryQueue", PyAddPairsToSecondaryQueue),
    PP_M("_CB_QueueLocationsAdded", Py_CB_QueueLocationsAdded),
    PP_M("_ScheduleIdle", Py_ScheduleIdle),
    PP_M("_CancelIdle", Py_CancelIdle),
    PP_M("LocationInPrimaryScanQueue", PyLocationInPrimaryScanQueue),
    PP_M("LocationInSecondaryScanQueue", PyLocationInSecondaryScanQueue),
    PP_M("LocationInScanQueues", PyLocationInScanQueues),
    PP_M("RemoveLocationsFromQueue", PyRemoveLocationsFromQueue),
    PP_M("FlushQueue", PyFlushQueue),
    PP_M("_CB_DoIdleAnalysis", Py_CB_DoIdleAnalysis),
    PP_M("_CPassPlanner__GetAnalysis", Py__GetAnalysis),
    PP_M("_CPassPlanner__CheckWholeFiles", Py__CheckWholeFiles),
    PP_M("_CPassPlanner__DoScans", Py__DoScans),
    PP_M("_DoSingleScan", Py_DoSingleScan),
    PP_M("_CPassPlanner__GetModtimeDict", Py__GetModtimeDict),
    PP_M("_CPassPlanner__DoPrimarySingleScopeScan", Py__DoPrimarySingleScopeScan),
    PP_M("_CPassPlanner__DoPrimaryWholeFileScan", Py__DoPrimaryWholeFileScan),
    PP_M("_CPassPlanner__DoSecondaryWholeFileScan", Py__DoSecondaryWholeFileScan),
    PP_M("_CPassPlanner__DoSecondarySingleScopeScan", Py__DoSecondarySingleScopeScan),
    PP_M("_CB_UpdateStatus", Py_CB_UpdateStatus),
    PP_M("_CPassPlanner__EnsureStatusTimeout", Py__EnsureStatusTimeout),
    PP_M("_ScheduleWriteToDatabaseIdle", Py_ScheduleWriteToDatabaseIdle),
    PP_M("_CB_WriteToDatabase", Py_CB_WriteToDatabase),
    // Python only.
    PP_M("_UpdateForHelperProcess", Py_UpdateForHelperProcess),
    PP_M("ClearLastScanInfo", PyClearLastScanInfo),
    PP_M("_WaitForScannerToBeReady", Py_WaitForScannerToBeReady),
    PP_M("_CPassPlanner__GetModtimes", Py__GetModtimes),
    PP_M("_CPassPlanner__AddImportEquivsToQueue", Py__AddImportEquivsToQueue),
    {nullptr, nullptr, 0, nullptr},
};
#undef PP_M

}  // namespace

// ---------------------------------------------------------------------------
// Class and table.

CPassPlanner_vtab gPlannerVtab = {
    {},  // CDestroyable's slots, copied while the class is readied
    Quitting,
    DestroyImpl,
    SuspendIdleScans,
    ResumeIdleScans,
    GetStatus,
    CB_ActiveEditLinenoChanged,
    CB_NeedsScanAdded,
    AddNeedsScanSetToQueues,
    TryToScanDictNow,
    TryToScanNow,
    TryToScanInstanceScopeNow,
    BuildInstanceScopeNoScanning,
    QueueBasicModules,
    QueuesEmpty,
    AddParseablesToQueue,
    CanSendToHelperProcess,
    AddPairsToPrimaryQueue,
    AddPairsToSecondaryQueue,
    CB_QueueLocationsAdded,
    ScheduleIdle,
    CancelIdle,
    LocationInPrimaryScanQueue,
    LocationInSecondaryScanQueue,
    LocationInScanQueues,
    RemoveLocationsFromQueue,
    FlushQueue,
    CB_DoIdleAnalysis,
    GetAnalysis,
    CheckWholeFiles,
    DoScans,
    DoSingleScan,
    GetModtimeDict,
    DoPrimarySingleScopeScan,
    DoPrimaryWholeFileScan,
    DoSecondaryWholeFileScan,
    DoSecondarySingleScopeScan,
    CB_UpdateStatus,
    EnsureStatusTimeout,
    ScheduleWriteToDatabaseIdle,
    CB_WriteToDatabase,
};

// Without Py_TPFLAGS_BASETYPE, Python code cannot subclass the planner. The base type is not named
// here because it is known only at run time; ReadyPlannerClass fills it in.
PyTypeObject PassPlanner_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tervan.passplanner.CPassPlanner",
    .tp_basicsize = sizeof(CPassPlanner),
    .tp_dealloc = PlannerDealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = " Class to coordinate scanning of files ",
    .tp_traverse = PlannerTraverse,
    .tp_clear = PlannerClear,
    .tp_methods = kPlannerMethods,
    .tp_members = kPlannerMembers,
    .tp_getset = kPlannerGetSets,
    .tp_init = PlannerInit,
    .tp_new = PlannerNew,
};

// Must run before a planner is made, and gDestroyable must already hold the base's type and table.
// The listener types are readied here as well, as NewListener and PlannerInit allocate them
// directly.
int ReadyPlannerClass(PyObject *module) {
  // Copies the base's slots by value, so this has to come before any call through the planner's
  // table; until then these slots are null.
  gPlannerVtab.base = *gDestroyable.vtab;
  // The base must be set before the type is readied, because that is when inherited slots and the
  // method resolution order are worked out.
  PassPlanner_Type.tp_base = gDestroyable.type;
  if (tvb::ReadyType(module, &PassPlanner_Type, &gPlannerVtab) < 0) return -1;
  if (PyType_Ready(&ListenerRecord_Type) < 0 || PyType_Ready(&Listener_Type) < 0) return -1;
  return 0;
}


}  // namespace passplanner
