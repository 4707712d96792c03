// CPassPlanner: the change listeners and the hand-off of whole-file scans to
// the helper process.
#include "tervan/passplanner/planner_req_util.h"

namespace passplanner {

using namespace req;

// ---------------------------------------------------------------------------
// Change listeners.

namespace {

// Turns change notifications into updates of the planner's scan state, and moves queued whole-file
// scans between the planner and the helper process. RunListener checks the arguments for one
// listener kind, then sets a flag, drops completion records or starts and stops the idle callback.
// Py_UpdateForHelperProcess takes back the helper's locations when its proxy is None; for a new
// callback object it queues eligible scans again and connects two handlers. Those handlers keep
// _fLocsQueuedInHelper in step with the helper's signals. The listener kinds index this table, so
// its order must match their values.
const char *const kListenerFuncNames[] = {
    "on_mod_cache_suspend", "on_mod_cache_unsuspend",       "on_modified",      "on_external_mod",
    "on_buffer_change",     "on_import_resolution_changed", "on_server_changed",
};

// Python's message for a call with the wrong number of positional
// arguments, or with keyword arguments the listener has not.
int CheckListenerArgs(int kind, PyObject *args, PyObject *kwargs, Py_ssize_t nmin, Py_ssize_t nmax) {
  // The index is not checked here: RunListener calls this only under its own case labels, never
  // for an unknown kind.
  const char *name = kListenerFuncNames[kind];
  // No listener takes keywords, so the first key found is enough for the message.
  if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    PyDict_Next(kwargs, &pos, &k, &v);
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", name, k);
    return -1;
  }
  // A null args counts as an empty tuple.
  Py_ssize_t n = args ? PyTuple_GET_SIZE(args) : 0;
  if (n < nmin) {
    // With nmin 2, a call without arguments reports 2 missing "arguments", and a call with one
    // reports 1 missing "argument".
    PyErr_Format(PyExc_TypeError, "%s() missing %zd required positional argument%s", name, nmin - n,
                 nmin - n == 1 ? "" : "s");
    return -1;
  }
  // A negative nmax means no upper limit; on_buffer_change passes -1.
  if (nmax >= 0 && n > nmax) {
    PyErr_Format(PyExc_TypeError, "%s() takes %zd positional argument%s but %zd were given", name, nmax,
                 nmax == 1 ? "" : "s", n);
    return -1;
  }
  return 0;
}

// An empty list of path locations takes the idle callback out; otherwise the callback is asked for
// if the scan queue holds work.
PyObject *OnImportResolutionChanged(CPassPlanner *self) {
  Ref config(MgrAttr(self, R(fPyConfig)));
  Ref locs(config ? PyObject_GetAttr(config.get(), R(python_path_locs)) : nullptr);
  if (!locs) return nullptr;
  Py_ssize_t n = PyObject_Size(locs.get());
  if (n < 0) return nullptr;
  if (n == 0) {
    // Without an installed callback there is nothing to remove, and `end` is not emitted either.
    if (self->_fIdleProcId == Py_None) Py_RETURN_NONE;
    Ref glue(ModuleGlobal("widgetglue"));
    // An own reference keeps the id alive through the call, even if the field is replaced
    // meanwhile.
    Ref id(NewRef(self->_fIdleProcId));
    if (!glue || !Ref(CallMethodArgs(glue.get(), R(idle_remove), {id.get()}))) return nullptr;
    // Reset before the signal goes out: ScheduleIdle returns early while this field is not None,
    // which would stop an `end` handler from scheduling again.
    SetObjField(&self->_fIdleProcId, NewRef(Py_None));
    if (EmitSignal(self, R(end), {}) < 0) return nullptr;
    Py_RETURN_NONE;
  }
  Ref queue(NewRef(self->_fScanQueue));
  int empty = QVt(self)->Empty(QueueOf(self), 0, nullptr);
  if (empty < 0) return nullptr;
  // No check for an installed callback or a suspension is needed here, as ScheduleIdle makes both
  // itself.
  if (!empty && !Ref(Vt(self)->_ScheduleIdle(self, 0))) return nullptr;
  Py_RETURN_NONE;
}

// Removes the entry of `loc` from _fLastScanCompleted, if there is one.
int ForgetLastScan(CPassPlanner *self, PyObject *loc) {
  Ref last(NewRef(self->_fLastScanCompleted));
  if (PyDict_Check(last.get())) {
    if (PyDict_DelItem(last.get(), loc) == 0) return 0;
    // KeyError only means that the location had no entry, which counts as success; other
    // exceptions are passed on.
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) return -1;
    PyErr_Clear();
    return 0;
  }
  // Anything but a dict is asked through pop, with None as default so that a missing entry raises
  // nothing.
  Ref r(PyObject_CallMethod(last.get(), "pop", "OO", loc, Py_None));
  return r ? 0 : -1;
}

}  // namespace

PyObject *RunListener(CPassPlanner *self, int kind, PyObject *args, PyObject *kwargs) {
  if (Enter(self) < 0) return nullptr;
  // Holds the planner while attribute lookups and method calls below run Python code that might
  // drop the caller's reference.
  Ref keep(NewRef(AsObj(self)));
  switch (kind) {
    case kOnModCacheSuspend:
    case kOnModCacheUnsuspend:
      if (CheckListenerArgs(kind, args, kwargs, 0, 0) < 0) return nullptr;
      // A flag and not a counter: two suspends followed by one unsuspend leave it false.
      self->fWaitingForRemote = kind == kOnModCacheSuspend;
      Py_RETURN_NONE;
    case kOnModified: {
      if (CheckListenerArgs(kind, args, kwargs, 1, 1) < 0) return nullptr;
      Ref loc(PyObject_GetAttr(PyTuple_GET_ITEM(args, 0), R(fLocation)));
      Ref list(loc ? PyList_New(1) : nullptr);
      if (!list) return nullptr;
      // PyList_SET_ITEM takes over the reference, hence the release; the slot was null until now.
      PyList_SET_ITEM(list.get(), 0, loc.release());
      // Called by name with a list of one location, where on_buffer_change removes its entry
      // directly.
      if (!Ref(CallMethodArgs(AsObj(self), R(ClearLastScanInfo), {list.get()}))) return nullptr;
      Py_RETURN_NONE;
    }
    case kOnExternalMod: {
      if (CheckListenerArgs(kind, args, kwargs, 2, 2) < 0) return nullptr;
      // Only the second argument is read. The set drops duplicates, and the list made from it
      // gives a fixed sequence to index while the locations' own comparison code runs.
      Ref changed(PySet_New(PyTuple_GET_ITEM(args, 1)));
      Ref locs(changed ? PySequence_List(changed.get()) : nullptr);
      if (!locs) return nullptr;
      Ref last(NewRef(self->_fLastScanCompleted));
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(locs.get()); i++) {
        PyObject *loc = PyList_GET_ITEM(locs.get(), i);
        int has = PySequence_Contains(last.get(), loc);
        if (has < 0) return nullptr;
        if (has && ForgetLastScan(self, loc) < 0) return nullptr;
      }
      Py_RETURN_NONE;
    }
    case kOnBufferChange: {
      // At least one argument is required and further ones are accepted, but only the first is
      // used.
      if (CheckListenerArgs(kind, args, kwargs, 1, -1) < 0) return nullptr;
      Ref loc(PyObject_GetAttr(PyTuple_GET_ITEM(args, 0), R(fLocation)));
      if (!loc || ForgetLastScan(self, loc.get()) < 0) return nullptr;
      Py_RETURN_NONE;
    }
    case kOnImportResolutionChanged:
      if (CheckListenerArgs(kind, args, kwargs, 0, 0) < 0) return nullptr;
      return OnImportResolutionChanged(self);
    case kOnServerChanged: {
      if (CheckListenerArgs(kind, args, kwargs, 0, 0) < 0) return nullptr;
      Ref ready(NewRef(self->_fRemoteLocationsReady));
      // PySet_Clear works on a set or its subclasses and raises for a frozenset, so other objects
      // go through their own clear method.
      if (PyAnySet_Check(ready.get()) && !PyFrozenSet_Check(ready.get())) {
        if (PySet_Clear(ready.get()) < 0) return nullptr;
      } else if (!Ref(PyObject_CallMethod(ready.get(), "clear", nullptr))) {
        return nullptr;
      }
      Py_RETURN_NONE;
    }
    default:
      PyErr_Format(PyExc_SystemError, "unknown planner listener %d", kind);
      return nullptr;
  }
}

// ---------------------------------------------------------------------------
// Helper-process hand-off.

int CanSendToHelperProcess(CPassPlanner *self, PyObject *loc, PyObject *scope_name, int) {
  // Answers 1 if the scan may go to the helper, 0 if it stays with the planner and -1 with an
  // exception set. To go, it must have the star scope name and a local file location for which the
  // cache manager reports no buffer.
  if (Enter(self) < 0) return -1;
  if (!PyUnicode_Check(scope_name) || PyUnicode_Compare(scope_name, R(star)) != 0) {
    // PyUnicode_Compare returns -1 both for "less than" and for an error, so only the pending
    // exception tells them apart. A scope name that is not a string gives 0.
    if (PyErr_Occurred()) return -1;
    return 0;
  }
  Ref location(ModuleGlobal("location"));
  Ref cls(location ? PyObject_GetAttr(location.get(), R(CLocalFileLocation)) : nullptr);
  if (!cls) return -1;
  int local = PyObject_IsInstance(loc, cls.get());
  // Passes on both 0 (not a local file) and -1 (the check raised).
  if (local <= 0) return local;
  Ref cache_mgr(NewRef(self->fCacheMgr));
  Ref buf(CallMethodArgs(cache_mgr.get(), R(DoesCacheBufferExist), {loc, Py_True}));
  if (!buf) return -1;
  int has = PyObject_IsTrue(buf.get());
  // The answer is inverted: an existing buffer gives 0, no buffer gives 1.
  return has < 0 ? -1 : !has;
}

namespace {

// The record the two helper-queue handlers share: the planner.
struct HandlerRecord {
  // The planner reference is owned. It becomes null once the garbage collector has cleared the
  // record, which QueueHandlerCall checks for.
  PyObject_HEAD
  PyObject *fPlanner;
};

// Shows the planner to the cycle collector, as a handler reachable from the planner would close a
// cycle through this record.
int HandlerRecordTraverse(PyObject *o, visitproc visit, void *arg) {
  Py_VISIT(reinterpret_cast<HandlerRecord *>(o)->fPlanner);
  return 0;
}
// Py_CLEAR nulls the field before it drops the reference, so code run by that release does not
// find a stale pointer. Deallocation uses this function too.
int HandlerRecordClear(PyObject *o) {
  Py_CLEAR(reinterpret_cast<HandlerRecord *>(o)->fPlanner);
  return 0;
}

// There is no tp_new, so Python code cannot create a record without a planner.
PyTypeObject HandlerRecord_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tervan.passplanner._CHelperHandlerRecord",
    .tp_basicsize = sizeof(HandlerRecord),
    .tp_dealloc = tvb::DeallocByClear<HandlerRecordClear>,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = HandlerRecordTraverse,
    .tp_clear = HandlerRecordClear,
};

// locs_added / locs_removed: callables over the shared record.
struct QueueHandler {
  PyObject_HEAD
  PyObject *fRecord;
  // Zero adds the received locations to the planner's set, nonzero removes them; it also chooses
  // the name the handler shows.
  int fRemoves;
};

int QueueHandlerTraverse(PyObject *o, visitproc visit, void *arg) {
  Py_VISIT(reinterpret_cast<QueueHandler *>(o)->fRecord);
  return 0;
}
int QueueHandlerClear(PyObject *o) {
  Py_CLEAR(reinterpret_cast<QueueHandler *>(o)->fRecord);
  return 0;
}

const char *HandlerName(QueueHandler *h) { return h->fRemoves ? "locs_removed" : "locs_added"; }

// Applies each location in loc_seq to the planner's _fLocsQueuedInHelper. If one fails, the
// changes made for the earlier ones remain.
PyObject *QueueHandlerCall(PyObject *o, PyObject *args, PyObject *kwargs) {
  QueueHandler *h = reinterpret_cast<QueueHandler *>(o);
  static const char *const kw[] = {"loc_seq", nullptr};
  PyObject *a[1];
  if (tvb::ParseTupleArgs(HandlerName(h), args, kwargs, kw, 1, 1, a) < 0) return nullptr;
  HandlerRecord *rec = reinterpret_cast<HandlerRecord *>(h->fRecord);
  // Either link may have been cut by the garbage collector while something still held the handler.
  if (!rec || !rec->fPlanner) {
    PyErr_SetString(PyExc_RuntimeError, "helper-queue handler without its planner");
    return nullptr;
  }
  Ref planner(NewRef(rec->fPlanner));
  // Hashing and comparing locations can run Python code, so the set is held even if the planner's
  // field is replaced during the loop.
  Ref held(NewRef(AsP(planner.get())->_fLocsQueuedInHelper));
  if (!PyAnySet_Check(held.get()) || PyFrozenSet_Check(held.get())) {
    PyErr_SetString(PyExc_TypeError, "_fLocsQueuedInHelper is not a set");
    return nullptr;
  }
  Ref it(PyObject_GetIter(a[0]));
  if (!it) return nullptr;
  while (PyObject *loc = PyIter_Next(it.get())) {
    // Repeats do no harm: adding a location already present or discarding an absent one changes
    // nothing and is no error.
    int rc = h->fRemoves ? PySet_Discard(held.get(), loc) : PySet_Add(held.get(), loc);
    Py_DECREF(loc);
    if (rc < 0) return nullptr;
  }
  // PyIter_Next returns null at the end and on failure alike; a pending exception marks the
  // failure.
  if (PyErr_Occurred()) return nullptr;
  Py_RETURN_NONE;
}

PyObject *QueueHandlerName(PyObject *o, void *) {
  return PyUnicode_FromString(HandlerName(reinterpret_cast<QueueHandler *>(o)));
}
PyObject *QueueHandlerQualname(PyObject *o, void *) {
  // Reads like a function nested in the method, for example
  // _UpdateForHelperProcess.<locals>.locs_added.
  return PyUnicode_FromFormat("_UpdateForHelperProcess.<locals>.%s", HandlerName(reinterpret_cast<QueueHandler *>(o)));
}
PyObject *QueueHandlerModule(PyObject *, void *) { return PyUnicode_FromString(kModuleName); }

PyObject *QueueHandlerRepr(PyObject *o) {
  return PyUnicode_FromFormat("<function _UpdateForHelperProcess.<locals>.%s>",
                              HandlerName(reinterpret_cast<QueueHandler *>(o)));
}

// The null setters make these attributes read-only.
PyGetSetDef kQueueHandlerGetSets[] = {
    {"__name__", QueueHandlerName, nullptr, nullptr, nullptr},
    {"__qualname__", QueueHandlerQualname, nullptr, nullptr, nullptr},
    {"__module__", QueueHandlerModule, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject QueueHandler_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tervan.passplanner._CHelperQueueHandler",
    .tp_basicsize = sizeof(QueueHandler),
    .tp_dealloc = tvb::DeallocByClear<QueueHandlerClear>,
    .tp_repr = QueueHandlerRepr,
    .tp_call = QueueHandlerCall,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = QueueHandlerTraverse,
    .tp_clear = QueueHandlerClear,
    .tp_getset = kQueueHandlerGetSets,
};

// Must succeed before an object of either type is created. After a failure the flag stays false,
// so the next call tries again.
int ReadyHandlerTypes() {
  static bool ready = false;
  if (ready) return 0;
  if (PyType_Ready(&HandlerRecord_Type) < 0 || PyType_Ready(&QueueHandler_Type) < 0) return -1;
  ready = true;
  return 0;
}

// PyObject_GC_New leaves the fields unset. Both are filled before tracking starts, because the
// collector may traverse the object from then on.
PyObject *NewQueueHandler(PyObject *record, int removes) {
  QueueHandler *h = PyObject_GC_New(QueueHandler, &QueueHandler_Type);
  if (!h) return nullptr;
  h->fRecord = NewRef(record);
  h->fRemoves = removes;
  PyObject_GC_Track(h);
  return reinterpret_cast<PyObject *>(h);
}

// Moves the queued whole-file primary scans that may go to the helper
// process out of the planner's queues and hands them over.
int MoveWholeFileScans(CPassPlanner *self) {
  Ref queue(NewRef(self->_fScanQueue));
  Ref primary(MgrAttr(self, R(fPrimaryScanName)));
  if (!primary) return -1;
  for (Py_ssize_t i = 0;; i++) {
    // The list is read anew at each step: queueing may change it.
    PyObject *queues = QueueOf(self)->_fOrderedQueues;
    // If the queues are no longer a list, the walk ends without an error.
    if (!PyList_Check(queues) || i >= PyList_GET_SIZE(queues)) break;
    Ref single(NewRef(PyList_GET_ITEM(queues, i)));
    Ref scan_name(PyObject_GetAttr(single.get(), R(fScanName)));
    if (!scan_name) return -1;
    int eq = PyObject_RichCompareBool(scan_name.get(), primary.get(), Py_EQ);
    if (eq < 0) return -1;
    if (!eq) continue;
    Ref prio(PyObject_GetAttr(single.get(), R(fPriority)));
    Ref od(prio ? PyObject_GetAttr(single.get(), R(fOrderedDict)) : nullptr);
    Ref items_it(od ? CallMethodArgs(od.get(), R(iteritems), {}) : nullptr);
    // A copy of the entries, so that removals and code run by the checks below cannot disturb the
    // walk.
    Ref items(items_it ? PySequence_List(items_it.get()) : nullptr);
    if (!items) return -1;
    Ref collected(PyList_New(0));
    if (!collected) return -1;
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(items.get()); j++) {
      PyObject *v[2];
      if (Unpack(PyList_GET_ITEM(items.get(), j), v, 2) < 0) return -1;
      Ref loc(v[0]), names(v[1]);
      Py_ssize_t n = PyObject_Size(names.get());
      if (n < 0) return -1;
      // Only an entry whose single scope name is the star name can move. An entry with that name
      // and one more has n = 2 and stays as it is.
      if (n != 1) continue;
      Ref only(PySequence_GetItem(names.get(), 0));
      if (!only) return -1;
      int whole = PyObject_RichCompareBool(only.get(), R(star), Py_EQ);
      if (whole < 0) return -1;
      if (!whole) continue;
      // Goes through the method table, so an override decides which locations may leave.
      int ok = Vt(self)->_CanSendToHelperProcess(self, loc.get(), R(star), 0);
      if (ok < 0) return -1;
      if (ok && PyList_Append(collected.get(), loc.get()) < 0) return -1;
    }
    if (PyList_GET_SIZE(collected.get()) == 0) continue;
    Ref pairs(PyList_New(0));
    if (!pairs) return -1;
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(collected.get()); j++) {
      PyObject *loc = PyList_GET_ITEM(collected.get(), j);
      // Each scan leaves the planner's queue before its pair is queued again; otherwise the old
      // entry would stand there beside the new one.
      if (RemoveTriple(self, loc, R(star), scan_name.get(), prio.get(), true) < 0) return -1;
      if (tvb::AppendNew(pairs.get(), PyTuple_Pack(2, loc, R(star))) < 0) return -1;
    }
    Ref meth(PyObject_GetAttr(AsObj(self), R(AddPairsToPrimaryQueue)));
    Ref kwnames(meth ? PyTuple_Pack(1, R(priority)) : nullptr);
    if (!kwnames) return -1;
    // One positional argument, the pairs, followed by the keyword value for priority. The moved
    // scans thus keep the priority of the queue they came from.
    PyObject *argv[2] = {pairs.get(), prio.get()};
    if (!Ref(PyObject_Vectorcall(meth.get(), argv, 1, kwnames.get()))) return -1;
  }
  return 0;
}

}  // namespace

// Can be called repeatedly: once a callback object has been connected, calls that find an equal
// one stop before moving scans or connecting handlers. The new object is recorded as the last
// step, so after a failure the next call goes through the hand-off again.
PyObject *Py_UpdateForHelperProcess(PP_PSIG) {
  PP_NOPARSE("_UpdateForHelperProcess")
  CPassPlanner *p = AsP(self);
  if (Enter(p) < 0 || ReadyHandlerTypes() < 0) return nullptr;
  Ref keep(NewRef(self));
  // 1. Without a helper process, its files come back to the planner.
  {
    Ref proxy(MgrAttr(p, R(fHelperProcessProxy)));
    if (!proxy) return nullptr;
    Ref held(NewRef(p->_fLocsQueuedInHelper));
    Py_ssize_t n = PyObject_Size(held.get());
    if (n < 0) return nullptr;
    // Taken back only when the proxy is None; while there is one, the helper keeps its locations.
    if (proxy.get() == Py_None && n > 0) {
      Ref locs(PySequence_List(held.get()));
      Ref pairs(locs ? PyList_New(0) : nullptr);
      if (!pairs) return nullptr;
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(locs.get()); i++)
        if (tvb::AppendNew(pairs.get(), PyTuple_Pack(2, PyList_GET_ITEM(locs.get(), i), R(star))) < 0)
          return nullptr;
      AddPairsOpt opt{1, 0, Py_None};
      if (!Ref(Vt(p)->AddPairsToPrimaryQueue(p, pairs.get(), 0, &opt))) return nullptr;
      // Cleared after the pairs were queued. Had queueing failed, the set would still hold the
      // locations for the next call.
      if (PyAnySet_Check(held.get()) && !PyFrozenSet_Check(held.get())) {
        if (PySet_Clear(held.get()) < 0) return nullptr;
      } else if (!Ref(PyObject_CallMethod(held.get(), "clear", nullptr))) {
        return nullptr;
      }
    }
  }
  // 2-3. The helper callback object.
  Ref support(MgrAttr(p, R(_fHelperProcessSupport)));
  if (!support) return nullptr;
  Ref cb_obj(support.get() == Py_None ? NewRef(Py_None) : PyObject_GetAttr(support.get(), R(fHelperCallbackObj)));
  if (!cb_obj) return nullptr;
  // Reached with None either because there is no support object or because it has no callback
  // object yet.
  if (cb_obj.get() == Py_None) Py_RETURN_NONE;
  {
    Ref connected(NewRef(p->_fHelperCallbackObjConnected));
    int same = PyObject_RichCompareBool(cb_obj.get(), connected.get(), Py_EQ);
    if (same < 0) return nullptr;
    // Without this return, each call would connect another pair of handlers to the same object.
    if (same) Py_RETURN_NONE;
  }
  // 4.
  if (MoveWholeFileScans(p) < 0) return nullptr;
  // 5. Two new handlers over one record.
  Ref record(reinterpret_cast<PyObject *>(PyObject_GC_New(HandlerRecord, &HandlerRecord_Type)));
  if (!record) return nullptr;
  reinterpret_cast<HandlerRecord *>(record.get())->fPlanner = NewRef(self);
  PyObject_GC_Track(record.get());
  // Each handler takes its own reference to the record, so it lives as long as either of them.
  Ref added(NewQueueHandler(record.get(), 0)), removed(NewQueueHandler(record.get(), 1));
  Ref glue(added && removed ? ModuleGlobal("widgetglue") : nullptr);
  if (!glue) return nullptr;
  struct {
    // Both pointers are borrowed; `removed` and `added` own the handlers until the loop is done.
    PyObject *signal, *handler;
  } rows[2] = {{R(scan_queue_locs_removed), removed.get()}, {R(scan_queue_locs_added), added.get()}};
  for (auto &row : rows) {
    Ref wrapped(CallMethodArgs(glue.get(), R(NoObjCallback), {row.handler}));
    if (!wrapped ||
        !Ref(CallMethodArgs(cb_obj.get(), R(class_connect_while_alive), {row.signal, wrapped.get(), self})))
      return nullptr;
  }
  // 6.
  SetObjField(&p->_fHelperCallbackObjConnected, cb_obj.release());
  Py_RETURN_NONE;
}

// The Python form: -1 from the check becomes the raised exception, other results become a bool.
PyObject *Py_CanSendToHelperProcess(PP_PSIG) {
  PP_PARSE("_CanSendToHelperProcess", 2, 2, "loc", "scope_name")
  return BoolOrNull(CanSendToHelperProcess(AsP(self), a[0], a[1], 1));
}

}  // namespace passplanner
