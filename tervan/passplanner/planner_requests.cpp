// CPassPlanner: needs-scan sets and edit-line changes, and scanning at once.
#include "tervan/passplanner/planner_req_util.h"

namespace passplanner {

using namespace req;

namespace {

// Appends the pair (a, b) to a list.
int AppendPair(PyObject *list, PyObject *a, PyObject *b) {
  PyObject *pair = PyTuple_Pack(2, a, b);
  return tvb::AppendNew(list, pair);
}

PyObject *PriorityObject(Py_ssize_t p) { return PyLong_FromSsize_t(p); }

}  // namespace

// ---------------------------------------------------------------------------
// Needs-scan sets.

PyObject *AddNeedsScanSetToQueues(CPassPlanner *self, PyObject *needs_scan_set, int) {
  // Sorts the triples into primary and secondary pairs by scan name; a triple with any other scan
  // name is dropped. Queueing starts only after the whole set has been read, so a bad triple or a
  // failing iterator leaves both queues untouched. The secondary pairs are queued before the
  // primary ones, and an empty list causes no queue call.
  if (Enter(self) < 0) return nullptr;
  // The calls below may run Python code that drops the caller's reference to the planner.
  Ref keep(NewRef(AsObj(self)));
  Ref primary_pairs(PyList_New(0)), secondary_pairs(PyList_New(0));
  if (!primary_pairs || !secondary_pairs) return nullptr;
  Ref it(PyObject_GetIter(needs_scan_set));
  if (!it) return nullptr;
  while (PyObject *raw = PyIter_Next(it.get())) {
    Ref triple(raw);
    PyObject *v[3];
    if (Unpack(triple.get(), v, 3) < 0) return nullptr;
    Ref loc(v[0]), scope_name(v[1]), scan_name(v[2]);
    Ref primary(MgrAttr(self, R(fPrimaryScanName)));
    if (!primary) return nullptr;
    int is_primary = PyObject_RichCompareBool(scan_name.get(), primary.get(), Py_EQ);
    if (is_primary < 0) return nullptr;
    if (is_primary) {
      Ref cache_mgr(NewRef(self->fCacheMgr));
      Ref buf(CallMethodArgs(cache_mgr.get(), R(DoesCacheBufferExist), {loc.get(), Py_True}));
      if (!buf) return nullptr;
      int has_buf = PyObject_IsTrue(buf.get());
      if (has_buf < 0) return nullptr;
      // Without a cache buffer the whole file is requested instead of the one scope: (L, "f")
      // becomes (L, "*"). Two scopes of such a file add the same pair twice, as the list is not
      // reduced here.
      if (AppendPair(primary_pairs.get(), loc.get(), has_buf ? scope_name.get() : R(star)) < 0) return nullptr;
      continue;
    }
    Ref derived(MgrAttr(self, R(fDerivedScanName)));
    if (!derived) return nullptr;
    int is_derived = PyObject_RichCompareBool(scan_name.get(), derived.get(), Py_EQ);
    if (is_derived < 0) return nullptr;
    if (is_derived && AppendPair(secondary_pairs.get(), loc.get(), scope_name.get()) < 0) return nullptr;
  }
  // The loop also ends when the iterator raises, so that case is separated from a normal end.
  if (PyErr_Occurred()) return nullptr;
  if (PyList_GET_SIZE(secondary_pairs.get()) > 0) {
    AddPairsOpt opt{1, 1, Py_None};
    if (!Ref(Vt(self)->AddPairsToSecondaryQueue(self, secondary_pairs.get(), 0, &opt))) return nullptr;
  }
  if (PyList_GET_SIZE(primary_pairs.get()) > 0) {
    if (!Ref(Vt(self)->AddPairsToPrimaryQueue(self, primary_pairs.get(), 0, nullptr))) return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject *CB_NeedsScanAdded(CPassPlanner *self, PyObject *info_cache, PyObject *needs_scan_added, PyObject *priority,
                            int) {
  (void)info_cache;
  // Filters the new triples through a running whole-file scan, settles the priority, groups the
  // rest by scan name and puts each group in the scan queue. Idle work is scheduled at the end
  // even when no triple is left.
  if (Enter(self) < 0) return nullptr;
  Ref keep(NewRef(AsObj(self)));
  Ref derived(MgrAttr(self, R(fDerivedScanName)));
  if (!derived) return nullptr;
  Ref needs(NewRef(needs_scan_added));
  // The item is held because both the filter and the default priority use it, and the calls
  // between them may change fActiveScanItem.
  Ref item(NewRef(self->fActiveScanItem));
  // A whole-file secondary scan in progress takes over the triples of its
  // own file.
  if (item.get() != Py_None) {
    Ref scope(ItemField(item.get(), 1));
    Ref scan(scope ? ItemField(item.get(), 2) : nullptr);
    if (!scan) return nullptr;
    // Both tests must hold: scope "*" and the derived scan name. A single-scope scan or a primary
    // whole-file scan leaves the set unfiltered.
    int whole = PyObject_RichCompareBool(scope.get(), R(star), Py_EQ);
    if (whole < 0) return nullptr;
    if (whole) {
      whole = PyObject_RichCompareBool(scan.get(), derived.get(), Py_EQ);
      if (whole < 0) return nullptr;
    }
    if (whole) {
      Ref loc(ItemField(item.get(), 0));
      if (!loc) return nullptr;
      Ref scanners(NewRef(self->p_fActiveSecondaryWholeFileScanners));
      // The lookup gives a borrowed reference, and a container that is not a dict counts as having
      // no scanner.
      PyObject *found = PyDict_Check(scanners.get()) ? PyDict_GetItemWithError(scanners.get(), loc.get()) : nullptr;
      if (!found && PyErr_Occurred()) return nullptr;
      if (found) {
        // Held during FilterNeedsScan, which could otherwise drop the dict's last reference to the
        // scanner.
        Ref scanner(NewRef(found));
        // The returned collection replaces the set for everything that follows; the caller's set
        // is not reassigned.
        needs.reset(CallMethodArgs(scanner.get(), R(FilterNeedsScan), {needs.get()}));
        if (!needs) return nullptr;
      }
    }
  }
  Ref prio(NewRef(priority));
  // A priority of None takes that of the active scan item, or kInteractivePriority when no item is
  // active.
  if (priority == Py_None) {
    prio.reset(item.get() != Py_None ? ItemField(item.get(), 3) : PriorityObject(kInteractivePriority));
    if (!prio) return nullptr;
  }
  // Group by scan name, in order of first appearance.
  Ref groups(PyDict_New());
  // A set, so a location with several derived scopes is settled once.
  Ref derived_locs(PySet_New(nullptr));
  if (!groups || !derived_locs) return nullptr;
  Ref it(PyObject_GetIter(needs.get()));
  if (!it) return nullptr;
  while (PyObject *raw = PyIter_Next(it.get())) {
    Ref triple(raw);
    PyObject *v[3];
    if (Unpack(triple.get(), v, 3) < 0) return nullptr;
    Ref loc(v[0]), scope_name(v[1]), scan_name(v[2]);
    int is_derived = PyObject_RichCompareBool(scan_name.get(), derived.get(), Py_EQ);
    if (is_derived < 0) return nullptr;
    if (is_derived) {
      Ref ic(NewRef(self->_fInfoCache));
      Ref loc_cache(PyObject_GetAttr(ic.get(), R(fLocCache)));
      Ref want(loc_cache ? CallMethodArgs(loc_cache.get(), R(WantDerivedInfo), {loc.get()}) : nullptr);
      if (!want) return nullptr;
      int t = PyObject_IsTrue(want.get());
      if (t < 0) return nullptr;
      // Derived triples are dropped for locations whose derived info the location cache does not
      // want; they reach neither the queue nor derived_locs.
      if (!t) continue;
      if (PySet_Add(derived_locs.get(), loc.get()) < 0) return nullptr;
    }
    // Dict order keeps the groups in order of first appearance. The triples (L1, a, P), (L2, b,
    // D), (L1, c, P) give P: [(L1, a), (L1, c)] and then D: [(L2, b)].
    PyObject *list = PyDict_GetItemWithError(groups.get(), scan_name.get());
    if (!list) {
      if (PyErr_Occurred()) return nullptr;
      Ref fresh(PyList_New(0));
      if (!fresh || PyDict_SetItem(groups.get(), scan_name.get(), fresh.get()) < 0) return nullptr;
      // The pointer outlives fresh because the dict now holds its own reference to the list.
      list = fresh.get();
    }
    if (AppendPair(list, loc.get(), scope_name.get()) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  Ref group_items(PyDict_Items(groups.get()));
  if (!group_items) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(group_items.get()); i++) {
    PyObject *kv = PyList_GET_ITEM(group_items.get(), i);
    Ref queue(NewRef(self->_fScanQueue));
    AddScanPairsOpt opt{1, prio.get(), 0};
    // Each entry is (scan name, pairs), while AddScanPairs takes the pairs first, hence index 1
    // before index 0.
    if (!Ref(QVt(self)->AddScanPairs(QueueOf(self), PyTuple_GET_ITEM(kv, 1), PyTuple_GET_ITEM(kv, 0), 0, &opt)))
      return nullptr;
  }
  // Runs after every group has been queued, so the new derived entries are already in the queue
  // when their locations are settled.
  if (PySet_GET_SIZE(derived_locs.get())) {
    Ref locs(PySequence_List(derived_locs.get()));
    if (!locs) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(locs.get()); i++)
      if (SettleDerivedScanDone(self, PyList_GET_ITEM(locs.get(), i)) < 0) return nullptr;
  }
  if (!Ref(Vt(self)->_ScheduleIdle(self, 0))) return nullptr;
  Py_RETURN_NONE;
}

PyObject *CB_ActiveEditLinenoChanged(CPassPlanner *self, PyObject *ana, PyObject *new_lineno, int) {
  // When the edit line moves, queues the incomplete scopes of that file except the one now being
  // edited. A file with no incomplete scopes returns early and changes nothing.
  if (Enter(self) < 0) return nullptr;
  Ref keep(NewRef(AsObj(self)));
  Ref loc(PyObject_GetAttr(ana, R(fLocation)));
  if (!loc) return nullptr;
  Ref by_loc(NewRef(self->_fIncompleteScansByLoc));
  // The plain dict lookup below requires a dict; it also does not create an entry for a location
  // that is absent.
  if (!PyDict_Check(by_loc.get())) {
    PyErr_SetString(PyExc_TypeError, "_fIncompleteScansByLoc is not a dictionary");
    return nullptr;
  }
  PyObject *found = PyDict_GetItemWithError(by_loc.get(), loc.get());
  if (!found) {
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
  }
  // The names are read from a copy: comparing them may run Python code.
  Ref names(PySequence_List(found));
  if (!names) return nullptr;
  Ref edited(NewRef(Py_None));
  {
    // A line number of -1 means no scope is looked up: edited stays None and every name that
    // differs from None is queued.
    Ref minus_one(PyLong_FromLong(-1));
    if (!minus_one) return nullptr;
    int ne = PyObject_RichCompareBool(new_lineno, minus_one.get(), Py_NE);
    if (ne < 0) return nullptr;
    if (ne) {
      edited.reset(CallMethodArgs(ana, R(FindScopeContainingLine), {new_lineno}));
      if (!edited) return nullptr;
    }
  }
  Ref pairs(PyList_New(0));
  if (!pairs) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.get()); i++) {
    PyObject *name = PyList_GET_ITEM(names.get(), i);
    // With incomplete scopes f and g and the new line inside f, only (loc, g) is added.
    int ne = PyObject_RichCompareBool(name, edited.get(), Py_NE);
    if (ne < 0) return nullptr;
    if (ne && AppendPair(pairs.get(), loc.get(), name) < 0) return nullptr;
  }
  // Leaves before the last-scan record is touched, so that record is dropped only when there is
  // something to queue.
  if (PyList_GET_SIZE(pairs.get()) == 0) Py_RETURN_NONE;
  Ref last(NewRef(self->_fLastScanCompleted));
  if (PyDict_Check(last.get())) {
    // Acts as pop(loc, None): a missing entry is no error, but any other exception, such as one
    // from hashing the location, is passed on.
    if (PyDict_DelItem(last.get(), loc.get()) < 0) {
      if (!PyErr_ExceptionMatches(PyExc_KeyError)) return nullptr;
      PyErr_Clear();
    }
  } else {
    Ref r(PyObject_CallMethod(last.get(), "pop", "OO", loc.get(), Py_None));
    if (!r) return nullptr;
  }
  Ref prio(PriorityObject(kInteractivePriority));
  if (!prio) return nullptr;
  AddPairsOpt opt{2, 1, prio.get()};
  // The last-scan record for the file has already been removed at this point, so the queue call
  // does not find it.
  if (!Ref(Vt(self)->AddPairsToPrimaryQueue(self, pairs.get(), 0, &opt))) return nullptr;
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Scanning at once.

namespace {

// The primary scan of TryToScanNow. Returns the call's result when the
// primary scan decides it ((False, None, None) or (True, None, None)), None
// to go on, null on error.
PyObject *PrimaryNow(CPassPlanner *self, PyObject *loc, PyObject *scope_name, PyObject *end_time,
                     PyObject *primary) {
  // A missing location is an error here if the container raises for it, unlike in
  // CB_ActiveEditLinenoChanged, where it means there is nothing to do.
  Ref incomplete(PyObject_GetItem(self->_fIncompleteScansByLoc, loc));
  if (!incomplete) return nullptr;
  Ref br(ModuleGlobal("blockreader"));
  Ref cls(br ? PyObject_GetAttr(br.get(), R(CSingleScopePrimaryScanner)) : nullptr);
  if (!cls) return nullptr;
  Ref scanner;
  {
    // The first two entries are positional; the last two are keyword values and must stay in the
    // order of kwnames.
    PyObject *argv[4] = {loc, scope_name, incomplete.get(), self->fLog};
    Ref kwnames(PyTuple_Pack(2, R(incomplete_scope_set), R(log)));
    if (!kwnames) return nullptr;
    scanner.reset(PyObject_Vectorcall(cls.get(), argv, 2, kwnames.get()));
    if (!scanner) return nullptr;
  }
  // From here the scanner is destroyed exactly once on every way out.
  PyObject *result = nullptr;
  // A break with result still null means an exception is set. Every path leaves through the end of
  // this block, so the scanner is destroyed in one place.
  do {
    double et = PyFloat_AsDouble(end_time);
    // -1.0 is also a possible end time, so only a set exception marks a failed conversion.
    if (et == -1.0 && PyErr_Occurred()) break;
    // A CScanner gets the double; any other scanner gets the original end_time object.
    Ref state(ScanOnce(scanner.get(), end_time, et));
    if (!state) break;
    Ref gone(PyObject_GetAttr(scanner.get(), R(fFileDoesntExist)));
    if (!gone) break;
    int t = PyObject_IsTrue(gone.get());
    if (t < 0) break;
    // The file is gone, so its queue entry is removed and nothing is saved. The non-None result
    // makes TryToScanNow return without a secondary scan.
    if (t) {
      if (RemoveTriple(self, loc, scope_name, primary, Py_None, true) < 0) break;
      result = Py_BuildValue("(OOO)", Py_False, Py_None, Py_None);
      break;
    }
    // Scan states are compared by identity, not by value. While data is still awaited the scope is
    // queued again, nothing is saved, and the tuple stops TryToScanNow before its secondary step.
    if (state.get() == *gBlockreader.kWaitingForData) {
      Ref pairs(OnePairList(loc, scope_name));
      AddPairsOpt opt{1, 1, Py_None};
      if (!pairs || !Ref(Vt(self)->AddPairsToPrimaryQueue(self, pairs.get(), 0, &opt))) break;
      result = Py_BuildValue("(OOO)", Py_True, Py_None, Py_None);
      break;
    }
    // An abandoned scan counts as final just like a finished one: it is saved and its triple is
    // removed from the queue.
    bool final = state.get() == *gBlockreader.kFinishedScanning || state.get() == *gBlockreader.kScanAbandoned;
    if (!final) {
      // Out of time: the scope stays queued for the idle driver.
      Ref pairs(OnePairList(loc, scope_name));
      AddPairsOpt opt{1, 1, Py_None};
      if (!pairs || !Ref(Vt(self)->AddPairsToPrimaryQueue(self, pairs.get(), 0, &opt))) break;
    }
    // Runs for an unfinished scan too, so what was found before time ran out is kept.
    if (!Ref(CallMethodArgs(scanner.get(), R(SaveToInfoCache), {}))) break;
    // Removal comes after the save, so a failing save leaves the queue entry in place. An
    // unfinished scan keeps its entry as well.
    if (final && RemoveTriple(self, loc, scope_name, primary, Py_None, true) < 0) break;
    result = NewRef(Py_None);
  } while (false);
  // DestroyScanner keeps an exception that is already set and then returns 0. If only destroy
  // fails, the finished result is released and its exception is reported instead.
  if (DestroyScanner(scanner.get()) < 0) Py_CLEAR(result);
  return result;
}

}  // namespace

PyObject *TryToScanNow(CPassPlanner *self, PyObject *loc, PyObject *scope_name, PyObject *scan_name_list,
                       PyObject *end_time, int, const TryToScanNowOpt *) {
  // Runs the primary scan and then the secondary one, each only if its name is in scan_name_list.
  // Returns a tuple when the primary scan settles the matter, otherwise None. None does not mean
  // finished: a primary scan that ran out of time also gives it, after queueing the scope again.
  if (Enter(self) < 0) return nullptr;
  Ref keep(NewRef(AsObj(self)));
  int inst = gNamefacts.IsInstanceScope(scope_name, 0);
  if (inst < 0) return nullptr;
  // Instance scopes take a separate route that does not receive scan_name_list, so the list has no
  // effect on them.
  if (inst) return Vt(self)->_TryToScanInstanceScopeNow(self, loc, scope_name, end_time, 0);
  Ref primary(MgrAttr(self, R(fPrimaryScanName)));
  // Skipped when the first lookup failed, so the test of derived covers both.
  Ref derived(primary ? MgrAttr(self, R(fDerivedScanName)) : nullptr);
  if (!derived) return nullptr;
  Ref names(NewRef(scan_name_list));
  // None asks for both scans.
  if (scan_name_list == Py_None) {
    names.reset(PyList_New(2));
    if (!names) return nullptr;
    PyList_SET_ITEM(names.get(), 0, NewRef(primary.get()));
    PyList_SET_ITEM(names.get(), 1, NewRef(derived.get()));
  }
  // do_secondary is replaced by the membership test before it is read.
  int do_primary = PySequence_Contains(names.get(), primary.get());
  if (do_primary < 0) return nullptr;
  int do_secondary = PySequence_Contains(names.get(), derived.get());
  if (do_secondary < 0) return nullptr;
  if (do_primary) {
    Ref r(PrimaryNow(self, loc, scope_name, end_time, primary.get()));
    if (!r) return nullptr;
    // (False, None, None) for a missing file or (True, None, None) for awaited data goes straight
    // to the caller.
    if (r.get() != Py_None) return r.release();
  }
  if (do_secondary) {
    double et = PyFloat_AsDouble(end_time);
    if (et == -1.0 && PyErr_Occurred()) return nullptr;
    int busy = Vt(self)->__DoSecondarySingleScopeScan(self, loc, scope_name, et, 0);
    if (busy < 0) return nullptr;
    // The derived triple leaves the queue only when the scan reports 0; a nonzero result leaves it
    // there.
    if (!busy) {
      Ref again(MgrAttr(self, R(fDerivedScanName)));
      // The null priority is not passed on, because pass_priority is false.
      if (!again || RemoveTriple(self, loc, scope_name, again.get(), nullptr, false) < 0) return nullptr;
    }
  }
  Py_RETURN_NONE;
}

namespace {

// Closing steps of TryToScanDictNow: this call's newly pending triples leave
// the pending set, what is left over goes to the queues. An exception set on
// entry stays the one reported (one raised here is chained to it).
int CloseScanDict(CPassPlanner *self, PyObject *newly_pending, PyObject *left_over) {
  PyObject *et, *ev, *tb;
  // Set aside so that the set and queue calls below run without a pending exception.
  PyErr_Fetch(&et, &ev, &tb);
  int rc = 0;
  // A copy, because comparing triples may run Python code that changes the set.
  Ref newly(PySequence_List(newly_pending));
  if (!newly) {
    rc = -1;
  } else {
    for (Py_ssize_t i = 0; rc == 0 && i < PyList_GET_SIZE(newly.get()); i++)
      if (PySet_Discard(self->_fPendingScanNowTriples, PyList_GET_ITEM(newly.get(), i)) < 0) rc = -1;
  }
  // Only triples not completed in time are still in left_over. They are queued on errors as well
  // as on timeouts, but not if clearing the pending set failed.
  if (rc == 0 && PySet_GET_SIZE(left_over) > 0)
    if (!Ref(Vt(self)->AddNeedsScanSetToQueues(self, left_over, 0))) rc = -1;
  if (et) {
    if (rc < 0) {
      // As a finally clause: the newer exception wins, the first is its context.
      _PyErr_ChainExceptions(et, ev, tb);
    } else {
      PyErr_Restore(et, ev, tb);
    }
    // An exception present on entry gives -1 even when the closing steps succeed, so callers
    // already failing may ignore the result.
    return -1;
  }
  return rc;
}

}  // namespace

int TryToScanDictNow(CPassPlanner *self, PyObject *for_loc, PyObject *for_scope, PyObject *needs_scan_set,
                     PyObject *end_time, int) {
  (void)for_loc;
  (void)for_scope;
  // Scans the primary triples at once and sends the others to the secondary queue. Gives 1 when
  // the loop finishes before the end time, 0 when time runs out or there was no primary triple to
  // scan, and -1 on an error. The active and pending sets live on the planner, so that a nested
  // call made during a scan sees what the outer calls are doing.
  if (Enter(self) < 0) return -1;
  Ref keep(NewRef(AsObj(self)));
  Py_ssize_t n = PyObject_Size(needs_scan_set);
  if (n < 0) return -1;
  if (n == 0) return 0;
  Ref primary(MgrAttr(self, R(fPrimaryScanName)));
  if (!primary) return -1;
  // Held for the whole call, so the marks are set and cleared on the same two sets even if the
  // planner's fields change.
  Ref active(NewRef(self->_fActiveScanNowTriples)), pending(NewRef(self->_fPendingScanNowTriples));
  if (!PyAnySet_Check(active.get()) || !PyAnySet_Check(pending.get())) {
    PyErr_SetString(PyExc_TypeError, "the scan-at-once triple sets are not sets");
    return -1;
  }
  Ref scan_list(PyList_New(0));
  if (!scan_list) return -1;
  {
    Ref it(PyObject_GetIter(needs_scan_set));
    if (!it) return -1;
    while (PyObject *raw = PyIter_Next(it.get())) {
      Ref triple(raw);
      PyObject *v[3];
      if (Unpack(triple.get(), v, 3) < 0) return -1;
      Ref loc(v[0]), scope_name(v[1]), scan_name(v[2]);
      int c = PySet_Contains(active.get(), triple.get());
      if (c < 0) return -1;
      // An outer call is scanning this triple right now; starting it again would recurse, so it is
      // neither scanned nor queued.
      if (c) continue;
      int is_primary = PyObject_RichCompareBool(scan_name.get(), primary.get(), Py_EQ);
      if (is_primary < 0) return -1;
      if (is_primary) {
        if (PyList_Append(scan_list.get(), triple.get()) < 0) return -1;
        continue;
      }
      c = PySet_Contains(pending.get(), triple.get());
      if (c < 0) return -1;
      if (!c) {
        Ref pairs(OnePairList(loc.get(), scope_name.get()));
        // Queued even when the call returns 0 below for want of primary triples.
        if (!pairs || !Ref(Vt(self)->AddPairsToSecondaryQueue(self, pairs.get(), 0, nullptr))) return -1;
      }
    }
    if (PyErr_Occurred()) return -1;
  }
  if (PyList_GET_SIZE(scan_list.get()) == 0) return 0;
  // Starts with all triples to scan and loses each one completed in time, so the rest can be
  // queued at the end.
  Ref left_over(PySet_New(scan_list.get()));
  if (!left_over) return -1;
  Ref newly(PySet_New(nullptr));
  if (!newly) return -1;
  {
    Ref items(PySequence_List(left_over.get()));
    if (!items) return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); i++) {
      PyObject *t = PyList_GET_ITEM(items.get(), i);
      // Only triples not yet pending are recorded as this call's own. If A is pending and A and B
      // are to be scanned, newly holds B alone, and closing does not remove the outer call's mark
      // on A.
      int c = PySet_Contains(pending.get(), t);
      if (c < 0 || (!c && PySet_Add(newly.get(), t) < 0)) return -1;
    }
    Ref added(PySequence_List(newly.get()));
    if (!added) return -1;
    // From here a nested call sees these triples as pending; CloseScanDict takes the marks off
    // again.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(added.get()); i++)
      if (PySet_Add(pending.get(), PyList_GET_ITEM(added.get(), i)) < 0) return -1;
  }
  int result = 1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(scan_list.get()); i++) {
    Ref triple(NewRef(PyList_GET_ITEM(scan_list.get(), i)));
    int c = PySet_Contains(pending.get(), triple.get());
    if (c < 0) {
      CloseScanDict(self, newly.get(), left_over.get());
      return -1;
    }
    // A nested call during an earlier scan may have completed this triple and removed it from the
    // pending set, so it is not scanned twice.
    if (!c) continue;
    // Marked before the scan starts, so a nested call for the same triple skips it.
    if (PySet_Add(active.get(), triple.get()) < 0) {
      CloseScanDict(self, newly.get(), left_over.get());
      return -1;
    }
    int failed = 0, timed_out = 0;
    {
      PyObject *v[3];
      if (Unpack(triple.get(), v, 3) < 0) {
        failed = 1;
      } else {
        Ref loc(v[0]), scope_name(v[1]), scan_name(v[2]);
        Ref one(PyList_New(1));
        if (!one) {
          failed = 1;
        } else {
          // The list holds the triple's own scan name, so for ordinary scopes the secondary step
          // is not requested.
          PyList_SET_ITEM(one.get(), 0, NewRef(scan_name.get()));
          // Only failure matters here; a tuple for a missing file or awaited data counts as done
          // if the time has not run out.
          Ref r(Vt(self)->TryToScanNow(self, loc.get(), scope_name.get(), one.get(), end_time, 0, nullptr));
          if (!r) failed = 1;
        }
      }
    }
    if (!failed) {
      // The clock is read after the scan, so at least one triple is tried even if the end time has
      // already passed. With an end time of 10.0, finishing at 10.0 is in time; at 10.2 the triple
      // stays in left_over and is queued again, even if its scan was complete.
      double now = quickreach::GetNowTime();
      double et = PyFloat_AsDouble(end_time);
      if ((now == -1.0 || et == -1.0) && PyErr_Occurred()) {
        failed = 1;
      } else if (now > et) {
        timed_out = 1;
      } else if (PySet_Discard(pending.get(), triple.get()) < 0 ||
                 PySet_Discard(left_over.get(), triple.get()) < 0) {
        failed = 1;
      }
    }
    // The triple leaves the active set on every way out of its scan.
    {
      PyObject *et, *ev, *tb;
      // The discard must run without a pending exception. If it fails while one is set, its own
      // error is reported as unraisable and the first one is restored.
      PyErr_Fetch(&et, &ev, &tb);
      if (PySet_Discard(active.get(), triple.get()) < 0) {
        if (et) PyErr_WriteUnraisable(AsObj(self));
        else failed = 1;
      }
      if (et) PyErr_Restore(et, ev, tb);
    }
    if (failed) {
      // The result is ignored because the exception is already set and stays set, or is chained to
      // a newer one.
      CloseScanDict(self, newly.get(), left_over.get());
      return -1;
    }
    if (timed_out) {
      // The triples not reached are still in left_over, so closing queues them together with the
      // one that overran.
      result = 0;
      break;
    }
  }
  if (CloseScanDict(self, newly.get(), left_over.get()) < 0) return -1;
  return result;
}

// ---------------------------------------------------------------------------
// Python forms.

PyObject *PyAddNeedsScanSetToQueues(PP_PSIG) {
  PP_PARSE("AddNeedsScanSetToQueues", 1, 1, "needs_scan_set")
  return AddNeedsScanSetToQueues(AsP(self), a[0], 1);
}

PyObject *Py_CB_NeedsScanAdded(PP_PSIG) {
  PP_PARSE("_CB_NeedsScanAdded", 3, 3, "info_cache", "needs_scan_added", "priority")
  return CB_NeedsScanAdded(AsP(self), a[0], a[1], a[2], 1);
}

PyObject *Py_CB_ActiveEditLinenoChanged(PP_PSIG) {
  PP_PARSE("_CB_ActiveEditLinenoChanged", 2, 2, "ana", "new_lineno")
  return CB_ActiveEditLinenoChanged(AsP(self), a[0], a[1], 1);
}

PyObject *PyTryToScanNow(PP_PSIG) {
  PP_PARSE("TryToScanNow", 4, 5, "loc", "scope_name", "scan_name_list", "end_time", "do_secondary")
  TryToScanNowOpt opt{0, 1};
  // a[4] is null when do_secondary is omitted. A given value is tested for truth first, so an
  // exception from that test is raised before any scan starts.
  if (a[4]) {
    int t = PyObject_IsTrue(a[4]);
    if (t < 0) return nullptr;
    opt = TryToScanNowOpt{1, t};
  }
  return TryToScanNow(AsP(self), a[0], a[1], a[2], a[3], 1, &opt);
}

PyObject *PyTryToScanDictNow(PP_PSIG) {
  // A result of -1 comes with an exception set and has to become null, not a true value.
  PP_PARSE("TryToScanDictNow", 4, 4, "for_loc", "for_scope", "needs_scan_set", "end_time")
  return BoolOrNull(TryToScanDictNow(AsP(self), a[0], a[1], a[2], a[3], 1));
}

}  // namespace passplanner
