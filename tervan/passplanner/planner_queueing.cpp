// Queueing scan pairs and files; queue queries, removal and flush.
#include "tervan/passplanner/planner.h"
#include "tervan/passplanner/planner_strings.h"

namespace passplanner {

namespace {

// The items of an iterable as a new list (lists and tuples walked by index).
PyObject *AsList(PyObject *seq) {
  // An exact list comes back as itself with a new reference, not as a copy, so callers may read
  // the result but must not change it.
  if (PyList_CheckExact(seq)) return NewRef(seq);
  return PySequence_List(seq);
}

// The priority of work queued without one: the running scan's, else by
// `first`.
PyObject *ChoosePriority(CPassPlanner *self, PyObject *priority, int first) {
  // An explicit priority wins, then that of the running scan, so that follow-up work ranks with
  // the scan that caused it.
  if (priority != Py_None) return NewRef(priority);
  if (self->fActiveScanItem != Py_None) {
    // A scan item holds the location, scope, scan name and priority in that order, so index 3 is
    // the priority.
    return PySequence_GetItem(self->fActiveScanItem, 3);
  }
  // Reached only when no scan is running; this is the one local use of `first`.
  return PyLong_FromSsize_t(first ? kInteractivePriority : kBackgroundPriority);
}

// On success both outputs are new references that the caller must release. On -1 neither has been
// set, so there is nothing to clean up.
int UnpackPair(PyObject *item, PyObject **loc, PyObject **scope) {
  Ref seq(PySequence_Fast(item, "cannot unpack non-iterable object"));
  if (!seq) return -1;
  Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  if (n != 2) {
    // The same errors as Python's own unpacking: one entry gives "expected 2, got 1".
    if (n < 2)
      PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", n);
    else
      PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    return -1;
  }
  *loc = NewRef(PySequence_Fast_GET_ITEM(seq.get(), 0));
  *scope = NewRef(PySequence_Fast_GET_ITEM(seq.get(), 1));
  return 0;
}

// Puts the pairs in the queue, then makes sure that idle work is scheduled to take them out. The
// order matters, since the idle step needs something to find.
PyObject *QueuePairs(CPassPlanner *self, PyObject *pairs, PyObject *scan_name, PyObject *priority, int add_to_check) {
  AddScanPairsOpt o = {2, priority, add_to_check};
  Ref r(QVt(self)->AddScanPairs(QueueOf(self), pairs, scan_name, 0, &o));
  if (!r) return nullptr;
  return ScheduleIdle(self, 0);
}

}  // namespace

// Splits the work when there is a helper process: pairs it can take are sent to it and their
// locations noted, the rest go to the local queue. If everything went to the helper, None is
// returned and no idle work is scheduled here.
PyObject *AddPairsToPrimaryQueue(CPassPlanner *self, PyObject *pairs, int, const AddPairsOpt *opt) {
  // `n` says how many options the caller filled in, so a shorter struct falls back to first = 1
  // and no explicit priority.
  int first = opt && opt->n > 0 ? opt->first : 1;
  PyObject *priority = opt && opt->n > 1 ? opt->priority : Py_None;
  if (CheckConstructed(self) < 0) return nullptr;
  Ref mgr(NewRef(self->fAnaMgr));
  Ref proxy(PyObject_GetAttr(mgr.get(), S(fHelperProcessProxy)));
  if (!proxy) return nullptr;
  // Without a helper the pairs pass on untouched, in whatever form the caller gave them.
  Ref work(NewRef(pairs));
  if (proxy.get() != Py_None) {
    Ref items(AsList(pairs));
    if (!items) return nullptr;
    Ref helper(PyList_New(0)), local(PyList_New(0)), locs(PyList_New(0));
    if (!helper || !local || !locs) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); i++) {
      PyObject *item = PyList_GET_ITEM(items.get(), i);
      PyObject *loc = nullptr, *scope = nullptr;
      if (UnpackPair(item, &loc, &scope) < 0) return nullptr;
      // Takes over the references from UnpackPair, so that every exit below releases them.
      Ref l(loc), s(scope);
      int send = CanSendToHelperProcess(self, loc, scope, 0);
      if (send < 0) return nullptr;
      if (PyList_Append(send ? helper.get() : local.get(), item) < 0) return nullptr;
      if (send && PyList_Append(locs.get(), loc) < 0) return nullptr;
    }
    if (PyList_GET_SIZE(helper.get()) > 0) {
      // The proxy is told first: a failing call leaves nothing recorded as
      // held by the helper process.
      Ref add(PyObject_GetAttr(proxy.get(), S(AddPairsToPrimaryQueue)));
      Ref kwnames(add ? PyTuple_Pack(1, S(callback)) : nullptr);
      if (!kwnames) return nullptr;
      // Two positional arguments and callback=None. The priority is not sent, so it only has an
      // effect on the pairs kept here.
      PyObject *argv[3] = {helper.get(), first ? Py_True : Py_False, Py_None};
      Ref r(PyObject_Vectorcall(add.get(), argv, 2, kwnames.get()));
      if (!r) return nullptr;
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(locs.get()); i++)
        if (PySet_Add(self->_fLocsQueuedInHelper, PyList_GET_ITEM(locs.get(), i)) < 0) return nullptr;
    }
    // Ends before a priority is chosen, as nothing is left for the local queue.
    if (PyList_GET_SIZE(local.get()) == 0) Py_RETURN_NONE;
    work.reset(local.release());
  }
  Ref prio(ChoosePriority(self, priority, first));
  Ref scan(prio ? PyObject_GetAttr(mgr.get(), S(fPrimaryScanName)) : nullptr);
  if (!scan) return nullptr;
  // The final 1 asks AddScanPairs for its check on adding; the secondary queue passes 0.
  return QueuePairs(self, work.get(), scan.get(), prio.get(), 1);
}

// Queues derived scans, but only for locations whose cache entry wants derived info. Nothing is
// offered to the helper process here: all the pairs kept go to the local queue.
PyObject *AddPairsToSecondaryQueue(CPassPlanner *self, PyObject *pairs, int, const AddPairsOpt *opt) {
  int first = opt && opt->n > 0 ? opt->first : 1;
  PyObject *priority = opt && opt->n > 1 ? opt->priority : Py_None;
  if (CheckConstructed(self) < 0) return nullptr;
  Ref items(AsList(pairs));
  if (!items) return nullptr;
  Ref kept(PyList_New(0));
  if (!kept) return nullptr;
  Ref loc_cache(PyObject_GetAttr(self->_fInfoCache, S(fLocCache)));
  if (!loc_cache) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); i++) {
    PyObject *item = PyList_GET_ITEM(items.get(), i);
    // Only the location is read and the item itself is passed on, so the shape of the pair is not
    // checked here as it is for the primary queue.
    Ref loc(PySequence_GetItem(item, 0));
    Ref want(loc ? CallMethodArgs(loc_cache.get(), S(WantDerivedInfo), {loc.get()}) : nullptr);
    if (!want) return nullptr;
    int t = PyObject_IsTrue(want.get());
    if (t < 0) return nullptr;
    if (t && PyList_Append(kept.get(), item) < 0) return nullptr;
  }
  // If no location wants derived info, neither the queue nor the idle work is touched.
  if (PyList_GET_SIZE(kept.get()) == 0) Py_RETURN_NONE;
  Ref prio(ChoosePriority(self, priority, first));
  Ref scan(prio ? PyObject_GetAttr(self->fAnaMgr, S(fDerivedScanName)) : nullptr);
  if (!scan) return nullptr;
  return QueuePairs(self, kept.get(), scan.get(), prio.get(), 0);
}

// Turns files into whole-file pairs, keeping only those whose probable MIME type can be analysed.
// The dict drops duplicates and keeps the order of first mention, so [a, b, a] is looked up and
// queued as a, b.
PyObject *AddParseablesToQueue(CPassPlanner *self, PyObject *loc_seq, int, const AddParseablesOpt *opt) {
  // The default is read from a global at each call, so a changed value takes effect at once.
  Ref priority(opt && opt->n > 0 ? NewRef(opt->priority) : PyLong_FromSsize_t(gAddParseablesDefaultPriority));
  if (!priority) return nullptr;
  Ref d(PyDict_New());
  Ref it(d ? PyObject_GetIter(loc_seq) : nullptr);
  if (!it) return nullptr;
  while (PyObject *loc = PyIter_Next(it.get())) {
    Ref l(loc);
    int has = PyDict_Contains(d.get(), loc);
    if (has < 0 || (!has && PyDict_SetItem(d.get(), loc, Py_None) < 0)) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  Ref singleton(ModuleGlobal("singleton"));
  Ref reg(singleton ? CallMethodArgs(singleton.get(), S(GetSingletons), {}) : nullptr);
  Ref attribs(reg ? PyObject_GetAttr(reg.get(), S(fFileAttribMgr)) : nullptr);
  // The types come back through `d` itself: its values start as None and are read again below,
  // while the returned object is only tested for failure.
  Ref r(attribs ? CallMethodArgs(attribs.get(), S(GetMultipleProbableMimeTypes), {d.get()}) : nullptr);
  if (!r) return nullptr;
  Ref mime(ModuleGlobal("mime"));
  Ref kinds(mime ? PyObject_GetAttr(mime.get(), S(kAnalyzableMimeTypes)) : nullptr);
  Ref pairs(kinds ? PyList_New(0) : nullptr);
  if (!pairs) return nullptr;
  Ref items(PyDict_Items(d.get()));
  if (!items) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); i++) {
    PyObject *kv = PyList_GET_ITEM(items.get(), i);
    // Each item is a (location, type) tuple made by PyDict_Items, so the unchecked tuple macros
    // are fine here.
    int in = PySequence_Contains(kinds.get(), PyTuple_GET_ITEM(kv, 1));
    if (in < 0) return nullptr;
    if (!in) continue;
    Ref pair(PyTuple_Pack(2, PyTuple_GET_ITEM(kv, 0), S(star)));
    if (!pair || PyList_Append(pairs.get(), pair.get()) < 0) return nullptr;
  }
  if (PyList_GET_SIZE(pairs.get()) == 0) Py_RETURN_NONE;
  // An explicit None as priority passes through and means the running scan's priority, or the
  // interactive one, since first is 1.
  AddPairsOpt o = {2, 1, priority.get()};
  return AddPairsToPrimaryQueue(self, pairs.get(), 0, &o);
}

// Neither the queue nor the added locations are looked at; new work only has to get the idle step
// scheduled.
PyObject *CB_QueueLocationsAdded(CPassPlanner *self, PyObject *, PyObject *, int flag) {
  return ScheduleIdle(self, flag);
}

// ---------------------------------------------------------------------------
// Queries, removal and flush.

int QueuesEmpty(CPassPlanner *self, int, const QueuesEmptyOpt *opt) {
  if (CheckConstructed(self) < 0) return -1;
  // Waiting items count as work unless the caller says otherwise.
  EmptyOpt o = {1, opt && opt->n > 0 ? opt->include_waiting : 1};
  int e = QVt(self)->Empty(QueueOf(self), 0, &o);
  // Both 0 (work left) and -1 (error) are already final answers. Only an empty local queue leads
  // on to the other places where work can sit.
  if (e <= 0) return e;
  // Scans skipped as too recent wait for their interval, as items wait for
  // data.
  if (o.include_waiting && PyDict_Check(self->fDeferredScans) && PyDict_GET_SIZE(self->fDeferredScans)) return 0;
  // Locations handed to the helper process count as pending even when the caller leaves waiting
  // items out.
  Py_ssize_t n = PySet_Size(self->_fLocsQueuedInHelper);
  if (n < 0) return -1;
  return n == 0;
}

namespace {
// A null attribute name turns into None as the scan name, which matches a location queued for any
// kind of scan. Returns 1, 0 or -1.
int InQueue(CPassPlanner *self, PyObject *loc, PyObject *scan_attr) {
  if (CheckConstructed(self) < 0) return -1;
  Ref scan(scan_attr ? PyObject_GetAttr(self->fAnaMgr, scan_attr) : NewRef(Py_None));
  if (!scan) return -1;
  LocationInQueueOpt o = {1, scan.get()};
  return QVt(self)->LocationInQueue(QueueOf(self), loc, 0, &o);
}
}  // namespace

int LocationInScanQueues(CPassPlanner *self, PyObject *loc, int) { return InQueue(self, loc, nullptr); }
// Looks up the primary scan's name on the manager at each call, so no copy of it can go stale.
int LocationInPrimaryScanQueue(CPassPlanner *self, PyObject *loc, int) {
  return InQueue(self, loc, S(fPrimaryScanName));
}
int LocationInSecondaryScanQueue(CPassPlanner *self, PyObject *loc, int) {
  return InQueue(self, loc, S(fDerivedScanName));
}

namespace {
// Whether `derived` is among the scans done of the info cache's entry of
// `loc` (no entry: not done). 1, 0, or -1.
int DerivedScanDone(PyObject *ic, PyObject *loc, PyObject *derived) {
  Ref entry(PyObject_CallMethod(ic, "_GetPerFile", "OO", loc, Py_False));
  if (!entry) return -1;
  if (entry.get() == Py_None) return 0;
  Ref text(PyObject_GetAttrString(entry.get(), "fScansDone"));
  if (!text) return -1;
  // Anything other than text counts as no scans done.
  if (!PyUnicode_Check(text.get())) return 0;
  Ref sep(PyUnicode_FromString(","));
  Ref names(sep ? PyUnicode_Split(text.get(), sep.get(), -1) : nullptr);
  // The text is a comma-separated list, and whole names are compared: a name that is merely part
  // of a longer one must not match, as it would in a plain substring search.
  return names ? PySequence_Contains(names.get(), derived) : -1;
}
}  // namespace

// A derived scan of one scope is queued after the file's whole-file derived
// scan when records that scope's scan read changed (another file's derived
// scan stored records into them, say). Were the file left marked done while
// such scans wait, its next database write would store it as done: a session
// that ended before they ran (a kill, an interrupt) left what they would have
// found missing for good, since no later session scans a file stored as done.
// Files that were done and were queued again are kept in fDerivedDoneHeld
// until their last queued derived scan left the queue.
int SettleDerivedScanDone(CPassPlanner *self, PyObject *loc) {
  // Held through its own reference, since the calls below can run code that rebinds the field.
  Ref held(NewRef(self->fDerivedDoneHeld));
  if (!PyDict_Check(held.get())) return 0;
  Ref ic(NewRef(self->_fInfoCache));
  if (ic.get() == Py_None) return 0;
  Ref derived(PyObject_GetAttr(self->fAnaMgr, S(fDerivedScanName)));
  if (!derived) return -1;
  int queued = InQueue(self, loc, S(fDerivedScanName));
  // (a scan put off as too recent waits as well)
  if (queued == 0) queued = DeferredScanOf(self, loc, derived.get());
  // Covers both lookups: a failed queue query is not 0, so the deferred scans are not asked and
  // the error arrives here.
  if (queued < 0) return -1;
  // A borrowed reference, null if the file is not held. It is used only after the queued case has
  // returned.
  PyObject *mtime = PyDict_GetItemWithError(held.get(), loc);
  if (!mtime && PyErr_Occurred()) return -1;
  if (queued) {
    // (held already, the file may have been marked done again meanwhile by
    // a whole-file derived scan of it)
    int done = DerivedScanDone(ic.get(), loc, derived.get());
    // A file not marked done has no mark to take back, so 0 ends the call without holding it; -1
    // passes the error on.
    if (done <= 0) return done;
    Ref used(PyObject_CallMethod(ic.get(), "GetDiskModTimeUsed", "O", loc));
    // The time is stored before the mark is cleared. If storing fails, the file is still marked
    // done; the other way round, the mark could be lost with nothing left to restore it from.
    if (!used || PyDict_SetItem(held.get(), loc, used.get()) < 0) return -1;
    Ref r(PyObject_CallMethod(ic.get(), "ChangeScansDone", "OOO", loc, derived.get(), Py_False));
    return r ? 0 : -1;
  }
  // Nothing is queued and nothing held, so the mark was never taken away and needs no change. A
  // held file goes on: held at time 100, it is marked done again for 100 once its last derived
  // scan has left the queue.
  if (!mtime) return 0;
  // Deleting the entry can release the dict's reference to the time, which is still needed for the
  // call below.
  Ref when(NewRef(mtime));
  if (PyDict_DelItem(held.get(), loc) < 0) return -1;
  // Done again only for the time it was done for (ChangeScansDone ignores
  // another); the text reaches the database with the file's next write.
  Ref r(PyObject_CallMethod(ic.get(), "ChangeScansDone", "OOOO", loc, derived.get(), Py_True, when.get()));
  return r ? 0 : -1;
}

namespace {

// Drops the scans of the locations in `locs` that wait for data. Each item
// leaves the queue's waiting set, and the primary scanner registered for it
// leaves its runner's map and is destroyed, as after an abandoned scan; a
// later state change of that scanner finds nothing waiting. 0, or -1.
int DropScansWaitingForData(CPassPlanner *self, PyObject *locs) {
  Ref waiting(NewRef(QueueOf(self)->_fScanItemsWaitingForData));
  // The usual case is that nothing waits, and it ends here without reading the scan name.
  if (!PySet_Check(waiting.get()) || PySet_GET_SIZE(waiting.get()) == 0) return 0;
  Ref primary(PyObject_GetAttr(self->fAnaMgr, S(fPrimaryScanName)));
  // The loop takes items out of the set and destroys scanners, so it walks a copy.
  Ref items(primary ? PySequence_List(waiting.get()) : nullptr);
  if (!items) return -1;
  PyObject *star = *gNamefacts.kWildcardScope;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); i++) {
    PyObject *item = PyList_GET_ITEM(items.get(), i);
    Ref loc(PySequence_GetItem(item, 0));
    if (!loc) return -1;
    int hit = PySet_Contains(locs, loc.get());
    if (hit < 0) return -1;
    if (!hit) continue;
    // Discarding an item that is already gone is no error, which matters because destroying an
    // earlier scanner may have removed it.
    if (PySet_Discard(waiting.get(), item) < 0) return -1;
    Ref scope(PySequence_GetItem(item, 1));
    Ref scan(scope ? PySequence_GetItem(item, 2) : nullptr);
    if (!scan) return -1;
    int is_primary = PyObject_RichCompareBool(scan.get(), primary.get(), Py_EQ);
    if (is_primary < 0) return -1;
    // Only primary scans have a scanner registered in the two maps; for the others, leaving the
    // waiting set is enough.
    if (!is_primary) continue;
    int whole = PyObject_RichCompareBool(scope.get(), star, Py_EQ);
    if (whole < 0) return -1;
    // Whole-file scanners are kept by location, single-block readers by location and scope. The
    // key below has to follow the same choice or the lookup finds nothing.
    Ref map(NewRef(whole ? self->p_fActivePrimaryWholeFileScanners : self->p_fActivePrimarySingleBlockReaders));
    if (!PyDict_Check(map.get())) continue;
    Ref key(whole ? NewRef(loc.get()) : PyTuple_Pack(2, loc.get(), scope.get()));
    if (!key) return -1;
    PyObject *found = PyDict_GetItemWithError(map.get(), key.get());
    if (!found) {
      if (PyErr_Occurred()) return -1;
      // An item can wait without a registered scanner; leaving the set was then all there was to
      // do.
      continue;
    }
    // The map may hold the last reference, so the scanner is kept alive here past its removal.
    Ref scanner(NewRef(found));
    // Taken out of the map before it is destroyed, so that code run by `destroy` no longer finds
    // it registered.
    if (PyDict_DelItem(map.get(), key.get()) < 0) return -1;
    Ref r(PyObject_CallMethodNoArgs(scanner.get(), S(destroy)));
    if (!r) return -1;
  }
  return 0;
}

}  // namespace

// A location can have work in three places: the queue, the set waiting for data, and the deferred
// scans. All three are cleared, in that order, and the result is the one from the queue.
PyObject *RemoveLocationsFromQueue(CPassPlanner *self, PyObject *to_remove, int) {
  if (CheckConstructed(self) < 0) return nullptr;
  // A set is used as it is; any other iterable is turned into a frozenset once, because the steps
  // below test membership.
  Ref locs(PyAnySet_Check(to_remove) ? NewRef(to_remove) : PyFrozenSet_New(to_remove));
  if (!locs) return nullptr;
  Ref r(QVt(self)->RemoveAllForLocations(QueueOf(self), locs.get(), 0, nullptr));
  if (!r || DropScansWaitingForData(self, locs.get()) < 0 || DropDeferredScans(self, locs.get()) < 0) return nullptr;
  return r.release();
}

// Stops the idle work, empties every local store of pending scans, forgets what was learned about
// earlier scans and finally passes the flush on to the helper process. An error stops it midway,
// with the steps before it already done.
PyObject *FlushQueue(CPassPlanner *self, int) {
  if (CheckConstructed(self) < 0) return nullptr;
  if (self->_fIdleProcId != Py_None) {
    Ref glue(ModuleGlobal("widgetglue"));
    Ref r(glue ? CallMethodArgs(glue.get(), S(idle_remove), {self->_fIdleProcId}) : nullptr);
    if (!r) return nullptr;
    // Reset before the signal goes out, so that handlers of `end` see a planner with no idle step
    // running and can schedule a new one.
    SetObjField(&self->_fIdleProcId, NewRef(Py_None));
    // Emitted only if an idle step was actually scheduled; flushing an idle planner sends no
    // `end`.
    if (EmitSignal(self, S(end), {}) < 0) return nullptr;
  }
  {
    Ref r(QVt(self)->Clear(QueueOf(self), 0));
    if (!r) return nullptr;
  }
  // A null location set means all the deferred scans, unlike the call in RemoveLocationsFromQueue.
  // With them gone, the timer that would have revived them is cancelled too.
  if (DropDeferredScans(self, nullptr) < 0 || CancelDeferredTimer(self) < 0) return nullptr;
  if (PyDict_Check(self->_fLastScanCompleted)) PyDict_Clear(self->_fLastScanCompleted);
  // AddImportEquivsToQueue skips files whose time equals the one kept here, so without the
  // clearing, unchanged imports would not be queued again after a flush.
  if (PyDict_Check(self->_fMTimeAtLastWholeFileCheck)) PyDict_Clear(self->_fMTimeAtLastWholeFileCheck);
  // Lets QueueBasicModules queue the builtins and typing modules again.
  self->_fAllBasicModuleQueued = 0;
  self->fWaitingForRemote = 0;
  {
    Ref cache_mgr(PyObject_GetAttr(self->fSingletons, S(fCacheMgr)));
    Ref r(cache_mgr ? CallMethodArgs(cache_mgr.get(), S(_ClearEOLBlindCacheAndScans), {}) : nullptr);
    if (!r) return nullptr;
  }
  // QueuesEmpty counts these locations as pending work, so they have to go even if the helper
  // process is no longer there to be told.
  if (PySet_Clear(self->_fLocsQueuedInHelper) < 0) return nullptr;
  Ref proxy(PyObject_GetAttr(self->fAnaMgr, S(fHelperProcessProxy)));
  if (!proxy) return nullptr;
  if (proxy.get() != Py_None) {
    Ref flush(PyObject_GetAttr(proxy.get(), S(FlushQueue)));
    Ref kwnames(flush ? PyTuple_Pack(1, S(callback)) : nullptr);
    if (!kwnames) return nullptr;
    PyObject *argv[1] = {Py_None};
    // No positional arguments: the single array entry is the value of the keyword, callback=None.
    Ref r(PyObject_Vectorcall(flush.get(), argv, 0, kwnames.get()));
    if (!r) return nullptr;
  }
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Python forms.

PyObject *PyAddPairsToPrimaryQueue(PP_PSIG) {
  PP_PARSE("AddPairsToPrimaryQueue", 1, 3, "pairs", "first", "priority")
  AddPairsOpt o = {2, 1, a[2] ? a[2] : Py_None};
  // An omitted argument is null and leaves the default of 1 in place; only one that was given is
  // tested for truth.
  if (a[1] && TruthArg(a[1], &o.first) < 0) return nullptr;
  return AddPairsToPrimaryQueue(AsP(self), a[0], 1, &o);
}
PyObject *PyAddPairsToSecondaryQueue(PP_PSIG) {
  PP_PARSE("AddPairsToSecondaryQueue", 1, 3, "pairs", "first", "priority")
  AddPairsOpt o = {2, 1, a[2] ? a[2] : Py_None};
  // A failing truth test leaves an exception set, so nothing is queued in that case.
  if (a[1] && TruthArg(a[1], &o.first) < 0) return nullptr;
  return AddPairsToSecondaryQueue(AsP(self), a[0], 1, &o);
}
PyObject *PyAddParseablesToQueue(PP_PSIG) {
  PP_PARSE("AddParseablesToQueue", 1, 2, "loc_seq", "priority")
  if (CheckConstructed(AsP(self)) < 0) return nullptr;
  // Omitting the priority selects the default for parseable files, while an explicit None counts
  // as given and leads to the running scan's priority instead.
  AddParseablesOpt o = {a[1] ? 1 : 0, a[1]};
  return AddParseablesToQueue(AsP(self), a[0], 1, &o);
}
PyObject *Py_CB_QueueLocationsAdded(PP_PSIG) {
  // Both callback arguments are required by the signature, though neither affects the result.
  PP_PARSE("_CB_QueueLocationsAdded", 2, 2, "queue", "added")
  return CB_QueueLocationsAdded(AsP(self), a[0], a[1], 1);
}
PyObject *PyQueuesEmpty(PP_PSIG) {
  PP_PARSE("QueuesEmpty", 0, 1, "include_waiting")
  QueuesEmptyOpt o = {1, 1};
  if (a[0] && TruthArg(a[0], &o.include_waiting) < 0) return nullptr;
  // The three-way result becomes a Python bool, with -1 passed on as the exception already set.
  return BoolOrNull(QueuesEmpty(AsP(self), 1, &o));
}
PyObject *PyLocationInScanQueues(PP_PSIG) {
  // Asks about any kind of scan, while the two forms below each ask about one.
  PP_PARSE("LocationInScanQueues", 1, 1, "loc")
  return BoolOrNull(LocationInScanQueues(AsP(self), a[0], 1));
}
PyObject *PyLocationInPrimaryScanQueue(PP_PSIG) {
  PP_PARSE("LocationInPrimaryScanQueue", 1, 1, "loc")
  return BoolOrNull(LocationInPrimaryScanQueue(AsP(self), a[0], 1));
}
PyObject *PyLocationInSecondaryScanQueue(PP_PSIG) {
  PP_PARSE("LocationInSecondaryScanQueue", 1, 1, "loc")
  return BoolOrNull(LocationInSecondaryScanQueue(AsP(self), a[0], 1));
}
PyObject *PyRemoveLocationsFromQueue(PP_PSIG) {
  // Takes a set or any iterable of locations; a single location has to be wrapped by the caller.
  PP_PARSE("RemoveLocationsFromQueue", 1, 1, "to_remove")
  return RemoveLocationsFromQueue(AsP(self), a[0], 1);
}
PyObject *PyFlushQueue(PP_PSIG) {
  PP_NOPARSE("FlushQueue")
  return FlushQueue(AsP(self), 1);
}

}  // namespace passplanner
