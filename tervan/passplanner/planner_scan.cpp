// The scan loop and whole-file check, the primary whole-file scan with the
// wait for file data, and modification times and file analyses.
#include "tervan/passplanner/planner.h"
#include "tervan/passplanner/planner_strings.h"

namespace passplanner {

namespace {

// Gives a borrowed reference. The pointer is followed on each call, so nothing here keeps a copy
// of the scope object.
inline PyObject *Wildcard() { return *gNamefacts.kWildcardScope; }

// d.get(key) of a dict; new reference (None when missing).
PyObject *DictGet(PyObject *d, PyObject *key) {
  // Dict subclasses take this path too. PyDict_GetItemWithError does not run `__missing__`, so a
  // lookup here never inserts a default; code that wants the mapping's default uses
  // PyObject_GetItem instead.
  if (PyDict_Check(d)) {
    PyObject *v = PyDict_GetItemWithError(d, key);
    // A null result means either a missing key or a failed hash or comparison. Only the pending
    // exception tells the two apart.
    if (!v) return PyErr_Occurred() ? nullptr : NewRef(Py_None);
    return NewRef(v);
  }
  return CallMethodArgs(d, S(get), {key, Py_None});
}

// Returns 0 for a dict or a dict subclass, else -1 with an exception. None gets the AttributeError
// that `None.items()` would give in Python, and other types get a TypeError. Callers use
// PyDict_Items afterwards, which needs a real dict.
int RequireDict(PyObject *o, const char *what) {
  if (PyDict_Check(o)) return 0;
  if (o == Py_None) {
    PyErr_Format(PyExc_AttributeError, "'NoneType' object has no attribute 'items' (%s)", what);
    return -1;
  }
  PyErr_Format(PyExc_TypeError, "Expected dict, got %.200s (%s)", Py_TYPE(o)->tp_name, what);
  return -1;
}

// `needle in text` for a str text.
int TextContains(PyObject *text, PyObject *needle) {
  // The result is 1, 0 or -1 with an exception, so callers have to test for a negative value
  // before they use it as a truth value.
  if (!PyUnicode_Check(text)) {
    PyErr_Format(PyExc_TypeError, "Expected str, got %.200s", Py_TYPE(text)->tp_name);
    return -1;
  }
  return PySequence_Contains(text, needle);
}

// A scope that is not a str, such as None, counts as no star instead of an error, so callers need
// no failure check.
int IsStar(PyObject *scope) {
  if (!PyUnicode_Check(scope)) return 0;
  return PyUnicode_Compare(scope, S(star)) == 0;
}

PyObject *Triple(PyObject *loc, PyObject *scope, PyObject *scan) { return PyTuple_Pack(3, loc, scope, scan); }

// `len(the file's URL)` test: the three Python suffixes.
int HasPythonSuffix(PyObject *loc) {
  Ref url(PyObject_GetAttr(loc, S(fUrl)));
  if (!url) return -1;
  // `endswith` takes a tuple of suffixes, so one call covers the three.
  Ref suffixes(PyTuple_Pack(3, S(dot_py), S(dot_pi), S(dot_pyi)));
  Ref r(suffixes ? CallMethodArgs(url.get(), S(endswith), {suffixes.get()}) : nullptr);
  if (!r) return -1;
  return PyObject_IsTrue(r.get());
}

// Asks three sources in turn and stops at the first yes: the URL's suffix, then `utils`, then the
// file's analysis. Returns 1, 0 or -1 with an exception.
int IsPythonFile(CPassPlanner *self, PyObject *loc) {
  int t = HasPythonSuffix(loc);
  // Non-zero covers both a yes (1) and a failure (-1), and either one ends the search.
  if (t != 0) return t;
  Ref utils(ModuleGlobal("utils"));
  Ref r(utils ? CallMethodArgs(utils.get(), S(IsPythonSource), {loc}) : nullptr);
  if (!r) return -1;
  t = PyObject_IsTrue(r.get());
  if (t != 0) return t;
  // The analysis is asked for with create set to True, so this last test may do more than look one
  // up. GetAnalysis turns a result of another type into None, hence the plain test against None
  // below.
  Ref ana(GetAnalysis(self, loc, Py_True, 0));
  if (!ana) return -1;
  return ana.get() != Py_None;
}


// SettleDerivedScanDone after an item of `loc` left the queue, when it was
// of the derived scan. 0, or -1.
int SettleAfterDerivedItem(CPassPlanner *self, PyObject *loc, PyObject *scan) {
  Ref derived(PyObject_GetAttr(self->fAnaMgr, S(fDerivedScanName)));
  if (!derived) return -1;
  int eq = PyObject_RichCompareBool(scan, derived.get(), Py_EQ);
  // An item of another scan gives 0 and a failed comparison gives -1. Both are already this
  // function's own result.
  if (eq <= 0) return eq;
  return SettleDerivedScanDone(self, loc);
}

}  // namespace

// ---------------------------------------------------------------------------
// The scan loop.

PyObject *DoScans(CPassPlanner *self, double end_time, int flag) {
  // Works through the queue until `end_time`. Each pass settles the whole-file checks, takes the
  // first item, and then defers it, removes it or scans it. An ordinary stop returns None whatever
  // its cause, so the caller cannot tell an empty queue from lack of time. Null means an exception
  // is set.
  if (CheckConstructed(self) < 0) return nullptr;
  if (self->fWaitingForRemote) Py_RETURN_NONE;
  if (!self->_fAllBasicModuleQueued) {
    int r = QueueBasicModules(self, end_time, flag);
    if (r < 0) return nullptr;
    // A positive result ends this call before the queue is looked at.
    if (r) Py_RETURN_NONE;
  }
  double now = quickreach::GetNowTime();
  // -1.0 could be an ordinary return value, so it counts as a failure only when an exception is
  // pending too.
  if (now == -1.0 && PyErr_Occurred()) return nullptr;
  while (now < end_time) {
    // Runs before the first item is picked, because the check both removes items of current files
    // and adds new ones. An item taken earlier might no longer belong in the queue.
    int out = CheckWholeFiles(self, end_time, flag);
    if (out < 0) return nullptr;
    if (out) {
      if (Log(self, S(Out_of_time)) < 0) return nullptr;
      Py_RETURN_NONE;
    }
    // Scans skipped as too recent whose interval has passed are queued again.
    if (self->fDeferredEarliest <= now && ReleaseDeferredScans(self, now) < 0) return nullptr;
    // The item is only looked at here. It leaves the queue through ScanCompleted or
    // RemoveScanTriple below, so returning early on an unfinished scan leaves it for the next
    // call.
    Ref item(QVt(self)->First(QueueOf(self), 0));
    if (!item) return nullptr;
    if (item.get() == Py_None) {
      if (Log(self, S(No_first_scan_item)) < 0) return nullptr;
      Py_RETURN_NONE;
    }
    Ref fields(PySequence_Tuple(item.get()));
    if (!fields) return nullptr;
    if (PyTuple_GET_SIZE(fields.get()) != 4) {
      PyErr_Format(PyExc_ValueError, "expected a scan item of 4 values, got %zd", PyTuple_GET_SIZE(fields.get()));
      return nullptr;
    }
    // These four are borrowed from `fields`, which lives to the end of the pass and so keeps them
    // valid after the item has left the queue.
    PyObject *loc = PyTuple_GET_ITEM(fields.get(), 0), *scope = PyTuple_GET_ITEM(fields.get(), 1),
             *scan = PyTuple_GET_ITEM(fields.get(), 2), *priority = PyTuple_GET_ITEM(fields.get(), 3);
    if (loc == Py_None) {
      if (Log(self, S(loc_is_None)) < 0) return nullptr;
      Py_RETURN_NONE;
    }
    // Too recent: the same scan completed less than kMinRescanInterval ago.
    {
      // `_fLastScanCompleted` maps a location to a dict of its own, which maps (scope, scan) to a
      // time. A location or pair without an entry goes straight on to the scan.
      Ref times(DictGet(self->_fLastScanCompleted, loc));
      if (!times) return nullptr;
      if (times.get() != Py_None) {
        if (!PyDict_Check(times.get())) {
          PyErr_Format(PyExc_TypeError, "Expected dict, got %.200s", Py_TYPE(times.get())->tp_name);
          return nullptr;
        }
        Ref key(PyTuple_Pack(2, scope, scan));
        Ref stamp(key ? DictGet(times.get(), key.get()) : nullptr);
        if (!stamp) return nullptr;
        if (stamp.get() != Py_None) {
          // Suppose the interval were 5 and now 100: the limit is 95. A stamp of 97 lies above it,
          // so the scan is put off until 97 + 5 = 102. A stamp of exactly 95 is old enough and the
          // scan runs.
          Ref limit(PyFloat_FromDouble(now - kMinRescanInterval));
          if (!limit) return nullptr;
          int recent = PyObject_RichCompareBool(stamp.get(), limit.get(), Py_GT);
          if (recent < 0) return nullptr;
          if (recent) {
            Ref triple(Triple(loc, scope, scan));
            if (!triple || Log(self, S(Skipping_scan), triple.get()) < 0) return nullptr;
            // Not lost: kept aside until the interval has passed.
            double last = PyFloat_AsDouble(stamp.get());
            if (last == -1.0 && PyErr_Occurred()) return nullptr;
            // The scan is set aside before ScanCompleted takes the item out of the queue. If
            // deferring fails, the function returns with the item still queued, so the request is
            // not lost.
            if (DeferScan(self, loc, scope, scan, priority, last + kMinRescanInterval) < 0) return nullptr;
            Ref r(QVt(self)->ScanCompleted(QueueOf(self), item.get(), 0));
            if (!r) return nullptr;
            if (SettleAfterDerivedItem(self, loc, scan) < 0) return nullptr;
            // A deferral ends the whole call, while the removal of a non-Python file below goes on
            // with the next item.
            Py_RETURN_NONE;
          }
        }
      }
    }
    // Python source only.
    if (loc != self->p_fActiveLoc) {
      // The enclosing test compares identity. An unfinished scan leaves its location in
      // `p_fActiveLoc`, so a later call that resumes with the same object skips this check, which
      // may involve fetching an analysis.
      int py = IsPythonFile(self, loc);
      if (py < 0) return nullptr;
      if (!py) {
        Ref triple(Triple(loc, scope, scan));
        if (!triple || Log(self, S(Removing_scan), triple.get()) < 0) return nullptr;
        RemoveScanTripleOpt o = {1, priority, 1};
        if (QVt(self)->RemoveScanTriple(QueueOf(self), triple.get(), 0, &o) < 0) return nullptr;
        // The loop condition reads `now`, so it has to be refreshed before `continue`. Otherwise a
        // long run of removed items would go on past `end_time` unnoticed.
        now = quickreach::GetNowTime();
        if (now == -1.0 && PyErr_Occurred()) return nullptr;
        continue;
      }
    }
    // Stays set when the scan below returns unfinished or fails, and is reset to None only after
    // completion has been recorded.
    SetObjField(&self->p_fActiveLoc, NewRef(loc));
    int not_done = DoSingleScan(self, item.get(), end_time, flag);
    if (not_done < 0) return nullptr;
    // The scan ran out of time, waits for data or has to start afresh. No completion is recorded
    // and the item is not taken out here.
    if (not_done) Py_RETURN_NONE;
    // Completion.
    {
      Ref r(QVt(self)->ScanCompleted(QueueOf(self), item.get(), 0));
      if (!r) return nullptr;
      // A strong reference is held across the call, since Trim may run code that replaces the
      // planner's attribute.
      Ref ic(NewRef(self->_fInfoCache));
      Ref t(CallMethodArgs(ic.get(), S(Trim), {}));
      if (!t) return nullptr;
      Ref times(DictGet(self->_fLastScanCompleted, loc));
      if (!times) return nullptr;
      if (times.get() == Py_None) {
        times.reset(PyDict_New());
        // The new inner dict is stored first and filled afterwards through the same object.
        if (!times || PyObject_SetItem(self->_fLastScanCompleted, loc, times.get()) < 0) return nullptr;
      }
      Ref key(PyTuple_Pack(2, scope, scan));
      // `now` was read before this pass's scan started. If the pass began at 100 and the scan took
      // 3 seconds, the stamp is 100, and the rescan interval is counted from there.
      Ref stamp(key ? PyFloat_FromDouble(now) : nullptr);
      if (!stamp || PyObject_SetItem(times.get(), key.get(), stamp.get()) < 0) return nullptr;
      // Run: a scan of the same triple kept aside is done with.
      Ref triple(Triple(loc, scope, scan));
      if (!triple || DropDeferredTriple(self, triple.get()) < 0) return nullptr;
    }
    SetObjField(&self->p_fActiveLoc, NewRef(Py_None));
    {
      Ref derived(PyObject_GetAttr(self->fAnaMgr, S(fDerivedScanName)));
      if (!derived) return nullptr;
      int eq = PyObject_RichCompareBool(scan, derived.get(), Py_EQ);
      // Only a derived scan marks the location as completed, and it does so before
      // SettleDerivedScanDone runs. Other scans leave both alone.
      if (eq < 0 || (eq && PySet_Add(self->p_fCompletedLocs, loc) < 0)) return nullptr;
      if (eq && SettleDerivedScanDone(self, loc) < 0) return nullptr;
    }
    now = quickreach::GetNowTime();
    if (now == -1.0 && PyErr_Occurred()) return nullptr;
  }
  Py_RETURN_NONE;
}

// The files that a file found current stands for (its secondary locations,
// such as the source beside a stub), queued as a whole-file scan of the file
// queues them. Without this a file found current in the database would never
// lead on to them, and what they import in turn would be lost for good after
// a first scan cut short. A location already checked at its present
// modification time is left out, as the import queueing leaves it out.
static int QueueSecondaryLocationsOfCurrent(CPassPlanner *self, PyObject *current, PyObject *priorities,
                                            PyObject *bg) {
  if (PyList_GET_SIZE(current) == 0) return 0;
  Ref factory(PyObject_GetAttr(self->fAnaMgr, S(fAnalysisFactory)));
  // The two lists run in parallel: the priority at index i belongs to the location at index i.
  // Both appends have to succeed together to keep them in step.
  Ref found(factory ? PyList_New(0) : nullptr), found_prio(found ? PyList_New(0) : nullptr);
  if (!found_prio) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(current); i++) {
    PyObject *loc = PyList_GET_ITEM(current, i);
    Ref secondary(CallMethodArgs(factory.get(), S(GetSecondaryLocations), {loc}));
    if (!secondary) return -1;
    int t = PyObject_IsTrue(secondary.get());
    if (t < 0) return -1;
    if (!t) continue;
    // Borrowed from `priorities`, or `bg` when the file has no entry. A secondary location
    // inherits the priority of the file that led to it.
    PyObject *prio = PyDict_GetItemWithError(priorities, loc);
    if (!prio) {
      if (PyErr_Occurred()) return -1;
      prio = bg;
    }
    Ref it(PyObject_GetIter(secondary.get()));
    if (!it) return -1;
    while (PyObject *sl = PyIter_Next(it.get())) {
      Ref s(sl);
      if (PyList_Append(found.get(), sl) < 0 || PyList_Append(found_prio.get(), prio) < 0) return -1;
    }
    if (PyErr_Occurred()) return -1;
  }
  if (PyList_GET_SIZE(found.get()) == 0) return 0;
  // One request covers all the locations found, so GetModtimeDict emits its signal once for the
  // lot and not once per file.
  Ref mtimes(GetModtimeDict(self, found.get(), 0));
  if (!mtimes) return -1;
  // Priority -> pairs, in the order found.
  Ref groups(PyDict_New());
  if (!groups) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(found.get()); i++) {
    PyObject *loc = PyList_GET_ITEM(found.get(), i), *prio = PyList_GET_ITEM(found_prio.get(), i);
    // Both lookups give None for a missing entry. Without a present time the location is queued
    // with no comparison. With a present time of 50, a last check at 50 skips it, while a last
    // check at 40 or none at all queues it.
    Ref now(CallMethodArgs(mtimes.get(), S(get), {loc}));
    Ref last(now ? CallMethodArgs(self->_fMTimeAtLastWholeFileCheck, S(get), {loc}) : nullptr);
    if (!last) return -1;
    if (now.get() != Py_None) {
      int differs = PyObject_RichCompareBool(now.get(), last.get(), Py_NE);
      if (differs < 0) return -1;
      if (!differs) continue;
    }
    PyObject *pairs = PyDict_GetItemWithError(groups.get(), prio);
    if (!pairs) {
      if (PyErr_Occurred()) return -1;
      Ref l(PyList_New(0));
      if (!l || PyDict_SetItem(groups.get(), prio, l.get()) < 0) return -1;
      // `l` goes out of scope here, but `groups` now holds a reference to the list, so the
      // borrowed pointer stays valid.
      pairs = l.get();
    }
    Ref pair(PyTuple_Pack(2, loc, Wildcard()));
    if (!pair || PyList_Append(pairs, pair.get()) < 0) return -1;
  }
  Ref group_items(PyDict_Items(groups.get()));
  if (!group_items) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(group_items.get()); i++) {
    PyObject *item = PyList_GET_ITEM(group_items.get(), i);
    // One call carries one priority for all its pairs, which is why the pairs were grouped by
    // priority first.
    AddPairsOpt o = {2, 1, PyTuple_GET_ITEM(item, 0)};
    Ref r(AddPairsToPrimaryQueue(self, PyTuple_GET_ITEM(item, 1), 0, &o));
    if (!r) return -1;
  }
  return 0;
}

// Takes batches of files from the queue and sorts out which are gone, which are current in the
// info cache and which still need scanning. Current files lose their queued scans, and their
// imports and secondary locations are queued in their place. Returns 0 when no batch is left, 1
// when time ran out after a batch, and -1 with an exception.
int CheckWholeFiles(CPassPlanner *self, double end_time, int flag) {
  if (CheckConstructed(self) < 0) return -1;
  PopWholeFilesToCheckOpt popt = {0, gPopWholeFilesDefault};
  Ref batch(QVt(self)->PopWholeFilesToCheck(QueueOf(self), 0, &popt));
  if (!batch) return -1;
  Ref bg(PyLong_FromSsize_t(kBackgroundPriority));
  if (!bg) return -1;
  while (batch.get() != Py_None) {
    Ref entries(PySequence_List(batch.get()));
    Ref priorities(entries ? PyDict_New() : nullptr);
    if (!priorities) return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.get()); i++) {
      Ref pair(PySequence_Tuple(PyList_GET_ITEM(entries.get(), i)));
      if (!pair) return -1;
      if (PyTuple_GET_SIZE(pair.get()) != 2) {
        PyErr_SetString(PyExc_ValueError, "expected (location, priority) pairs");
        return -1;
      }
      // A location that appears twice in the batch keeps the priority of its last entry.
      if (PyDict_SetItem(priorities.get(), PyTuple_GET_ITEM(pair.get(), 0), PyTuple_GET_ITEM(pair.get(), 1)) < 0)
        return -1;
    }
    if (Log(self, S(Checking_whole_files), batch.get()) < 0) return -1;
    Ref keys(PyDict_Keys(priorities.get()));
    // Besides fetching the times, this call emits `modtimes_updated` for the batch.
    Ref mtimes(keys ? GetModtimeDict(self, keys.get(), flag) : nullptr);
    if (!mtimes || RequireDict(mtimes.get(), "modification times") < 0) return -1;
    Ref current(PyList_New(0)), missing(PyList_New(0)), loc_mtimes(PyDict_New());
    if (!current || !missing || !loc_mtimes) return -1;
    Ref zero(PyLong_FromLong(0));
    Ref items(zero ? PyDict_Items(mtimes.get()) : nullptr);
    if (!items) return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); i++) {
      PyObject *loc = PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), i), 0);
      PyObject *mtime = PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), i), 1);
      // Recorded for files that are gone as well. QueueSecondaryLocationsOfCurrent compares
      // against these values, so they have to be stored before it runs; ClearLastScanInfo drops
      // them again.
      if (PyObject_SetItem(self->_fMTimeAtLastWholeFileCheck, loc, mtime) < 0) return -1;
      int gone = PyObject_RichCompareBool(mtime, zero.get(), Py_EQ);
      if (gone < 0) return -1;
      // A time equal to 0 sends the file to `missing`. Anything else goes to `loc_mtimes`,
      // including the -2 that GetModtimeDict gives for a buffer modified in memory. The two
      // branches are both written so that true means failure.
      if (gone ? PyList_Append(missing.get(), loc) < 0 : PyDict_SetItem(loc_mtimes.get(), loc, mtime) < 0)
        return -1;
    }
    Ref ic(NewRef(self->_fInfoCache));
    Ref done(CallMethodArgs(ic.get(), S(GetScansDoneForMultipleFiles), {loc_mtimes.get()}));
    if (!done || RequireDict(done.get(), "scans done") < 0) return -1;
    if (Log(self, S(scans_done_dict), done.get()) < 0) return -1;
    Ref primary(PyObject_GetAttr(self->fAnaMgr, S(fPrimaryScanName)));
    if (!primary) return -1;
    Ref done_items(PyDict_Items(done.get()));
    if (!done_items) return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(done_items.get()); i++) {
      PyObject *loc = PyTuple_GET_ITEM(PyList_GET_ITEM(done_items.get(), i), 0);
      PyObject *text = PyTuple_GET_ITEM(PyList_GET_ITEM(done_items.get(), i), 1);
      // A file whose text names the primary scan counts as current. The rest keep whatever is
      // queued for them, and their imports are queued when DoPrimaryWholeFileScan finishes.
      int has = TextContains(text, primary.get());
      if (has < 0) return -1;
      if (!has) continue;
      if (PyList_Append(current.get(), loc) < 0) return -1;
      Ref one(PyList_New(1));
      if (!one) return -1;
      PyList_SET_ITEM(one.get(), 0, NewRef(loc));
      // Clears what is queued for the file before the secondary scan is added below. In the
      // opposite order this call would take the new item out as well.
      Ref r(QVt(self)->RemoveAllForLocations(QueueOf(self), one.get(), 0, nullptr));
      if (!r) return -1;
      Ref one_set(PyFrozenSet_New(one.get()));
      // Scans set aside as too recent have to go too, or ReleaseDeferredScans would later queue
      // work for a file already found current.
      if (!one_set || DropDeferredScans(self, one_set.get()) < 0) return -1;
      Ref derived(PyObject_GetAttr(self->fAnaMgr, S(fDerivedScanName)));
      if (!derived) return -1;
      int has_derived = TextContains(text, derived.get());
      if (has_derived < 0) return -1;
      // With both scans done nothing more has to be queued for the file itself. Otherwise the
      // derived scan is queued alone, if the location cache wants it.
      if (has_derived) continue;
      Ref loc_cache(PyObject_GetAttr(ic.get(), S(fLocCache)));
      Ref want(loc_cache ? CallMethodArgs(loc_cache.get(), S(WantDerivedInfo), {loc}) : nullptr);
      if (!want) return -1;
      int w = PyObject_IsTrue(want.get());
      if (w < 0) return -1;
      if (!w) continue;
      Ref prio(DictGet(priorities.get(), loc));
      if (!prio) return -1;
      // DictGet gives None both for a missing key and for a stored None. The second test separates
      // them, so a priority that really is None is passed on unchanged.
      if (prio.get() == Py_None && !PyDict_Contains(priorities.get(), loc)) prio.reset(NewRef(bg.get()));
      Ref pair(PyTuple_Pack(2, loc, Wildcard()));
      Ref pairs(pair ? PyList_New(1) : nullptr);
      if (!pairs) return -1;
      // PyList_SET_ITEM takes over the reference, hence `release()`.
      PyList_SET_ITEM(pairs.get(), 0, pair.release());
      AddPairsOpt o = {2, 0, prio.get()};
      Ref q(AddPairsToSecondaryQueue(self, pairs.get(), 0, &o));
      if (!q) return -1;
    }
    {
      // Files that are gone are removed from the queue and from the deferred scans in one go each.
      // An empty `missing` list is passed along like any other.
      Ref r(QVt(self)->RemoveAllForLocations(QueueOf(self), missing.get(), 0, nullptr));
      Ref gone(r ? PyFrozenSet_New(missing.get()) : nullptr);
      if (!gone || DropDeferredScans(self, gone.get()) < 0) return -1;
    }
    // The imports of the current files, grouped by directory and priority.
    Ref groups(PyDict_New());
    // Only files found current are asked for, since their imports are already on record and no
    // primary scan will come along to queue them.
    Ref imports(groups ? CallMethodArgs(ic.get(), S(GetAllImports), {current.get()}) : nullptr);
    Ref it(imports ? PyObject_GetIter(imports.get()) : nullptr);
    if (!it) return -1;
    while (PyObject *entry_ = PyIter_Next(it.get())) {
      Ref entry(PySequence_Tuple(entry_));
      // The tuple holds its own reference, so the iterator's can be given up before the null check
      // and no error path has to release it.
      Py_DECREF(entry_);
      if (!entry) return -1;
      if (PyTuple_GET_SIZE(entry.get()) != 3) {
        PyErr_Format(PyExc_ValueError, "expected an import entry of 3 values, got %zd", PyTuple_GET_SIZE(entry.get()));
        return -1;
      }
      PyObject *loc = PyTuple_GET_ITEM(entry.get(), 0), *text = PyTuple_GET_ITEM(entry.get(), 2);
      Ref dir(CallMethodArgs(loc, S(GetParentDir), {}));
      if (!dir) return -1;
      Ref prio(PyDict_GetItemWithError(priorities.get(), loc) ? NewRef(PyDict_GetItemWithError(priorities.get(), loc))
                                                               : nullptr);
      if (!prio) {
        if (PyErr_Occurred()) return -1;
        // A file the batch gave no priority for falls back to the background priority.
        prio.reset(NewRef(bg.get()));
      }
      // Two files in one directory at priority 5 that both import the same thing share the key
      // (dir, 5), and the set keeps that import once. The same import at priority 7 goes into a
      // group of its own.
      Ref key(PyTuple_Pack(2, dir.get(), prio.get()));
      if (!key) return -1;
      PyObject *set = PyDict_GetItemWithError(groups.get(), key.get());
      if (!set) {
        if (PyErr_Occurred()) return -1;
        Ref s(PySet_New(nullptr));
        if (!s || PySet_Add(s.get(), text) < 0 || PyDict_SetItem(groups.get(), key.get(), s.get()) < 0) return -1;
      } else if (PySet_Add(set, text) < 0) {
        return -1;
      }
    }
    if (PyErr_Occurred()) return -1;
    Ref group_items(PyDict_Items(groups.get()));
    if (!group_items) return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(group_items.get()); i++) {
      PyObject *key = PyTuple_GET_ITEM(PyList_GET_ITEM(group_items.get(), i), 0);
      PyObject *equivs = PyTuple_GET_ITEM(PyList_GET_ITEM(group_items.get(), i), 1);
      // Looked up as an attribute of the planner and not called directly, so an override on the
      // Python object takes effect.
      Ref meth(PyObject_GetAttr(AsObj(self), S(_CPassPlanner__AddImportEquivsToQueue)));
      Ref kwnames(meth ? PyTuple_Pack(1, S(priority)) : nullptr);
      if (!kwnames) return -1;
      PyObject *argv[3] = {equivs, PyTuple_GET_ITEM(key, 0), PyTuple_GET_ITEM(key, 1)};
      // The count of 2 covers the positional arguments. The third entry of `argv` is the value for
      // the keyword named in `kwnames`.
      Ref r(PyObject_Vectorcall(meth.get(), argv, 2, kwnames.get()));
      if (!r) return -1;
    }
    // Has to follow the loop that stores the modification times: a secondary location that was
    // itself in this batch is then seen as checked and is not queued again.
    if (QueueSecondaryLocationsOfCurrent(self, current.get(), priorities.get(), bg.get()) < 0) return -1;
    int out = quickreach::OutOfTime(end_time);
    if (out < 0) return -1;
    // Time is checked between batches. A batch already popped is worked through to the end,
    // because its entries are no longer in the queue.
    if (out) return 1;
    batch.reset(QVt(self)->PopWholeFilesToCheck(QueueOf(self), 0, &popt));
    if (!batch) return -1;
  }
  return 0;
}

// Sends an item to one of four scans, by primary or secondary and by whole file or single scope,
// then records the result. Returns 0 when done, 1 when the item has to be tried again, and -1 with
// an exception. DoScans takes the item out of the queue only on 0.
int DoSingleScan(CPassPlanner *self, PyObject *scan_item, double end_time, int) {
  if (CheckConstructed(self) < 0) return -1;
  SetObjField(&self->fActiveScanItem, NewRef(scan_item));
  int r = -1;
  // The block runs once. A `break` leaves `r` at -1 unless a scan has set it, so failures and
  // results alike reach the line that clears `fActiveScanItem`.
  do {
    Ref scan(PyObject_GetAttr(scan_item, S(scan_name)));
    Ref scope(scan ? PyObject_GetAttr(scan_item, S(scope_name)) : nullptr);
    Ref primary(scope ? PyObject_GetAttr(self->fAnaMgr, S(fPrimaryScanName)) : nullptr);
    if (!primary) break;
    int is_primary = PyObject_RichCompareBool(scan.get(), primary.get(), Py_EQ);
    if (is_primary < 0) break;
    int star = IsStar(scope.get());
    if (is_primary) {
      r = star ? DoPrimaryWholeFileScan(self, scan_item, end_time, 0)
               : DoPrimarySingleScopeScan(self, scan_item, end_time, 0);
      break;
    }
    // No secondary scan before the builtins module is known.
    Ref loc_cache(PyObject_GetAttr(self->_fInfoCache, S(fLocCache)));
    if (!loc_cache) break;
    // The cast below relies on the object's C layout, so another type has to be turned down first.
    if (!PyObject_TypeCheck(loc_cache.get(), gNamefacts.CLocationCache)) {
      PyErr_Format(PyExc_TypeError, "Expected %.200s, got %.200s", gNamefacts.CLocationCache->tp_name,
                   Py_TYPE(loc_cache.get())->tp_name);
      break;
    }
    Ref builtin(namefacts::GetBuiltinLoc(reinterpret_cast<namefacts::CLocationCacheObject *>(loc_cache.get())));
    if (!builtin) break;
    if (builtin.get() == Py_None) {
      // This return bypasses the reset after the block and so clears the field itself. It reports
      // 0 like a finished scan, but without the FinishedWithScans call and without raising the
      // completed count.
      SetObjField(&self->fActiveScanItem, NewRef(Py_None));
      return 0;
    }
    if (star) {
      r = DoSecondaryWholeFileScan(self, scan_item, end_time, 0);
    } else {
      Ref loc(PyObject_GetAttr(scan_item, S(loc)));
      if (!loc) break;
      r = DoSecondarySingleScopeScan(self, loc.get(), scope.get(), end_time, 0);
    }
  } while (false);
  SetObjField(&self->fActiveScanItem, NewRef(Py_None));
  if (r < 0) return -1;
  // An unfinished scan must not reach FinishedWithScans, which would report it to the info cache
  // as done.
  if (r) return 1;
  // Done.
  Ref loc(PyObject_GetAttr(scan_item, S(loc)));
  Ref scope(loc ? PyObject_GetAttr(scan_item, S(scope_name)) : nullptr);
  Ref scan(scope ? PyObject_GetAttr(scan_item, S(scan_name)) : nullptr);
  if (!scan) return -1;
  for (PyObject *v : {scope.get(), scan.get()}) {
    // None is allowed for either name; any other value that is not a str stops here, before the
    // info cache sees it.
    if (v != Py_None && !PyUnicode_Check(v)) {
      PyErr_Format(PyExc_TypeError, "Expected str, got %.200s", Py_TYPE(v)->tp_name);
      return -1;
    }
  }
  Ref fin(CallMethodArgs(self->_fInfoCache, S(FinishedWithScans), {loc.get(), scope.get(), scan.get()}));
  if (!fin) return -1;
  // The first three values identify the scan and the priority is left out. The same triple run
  // once at priority 1 and once at priority 5 therefore ends with a count of 2 under one key.
  Ref head(PySequence_GetSlice(scan_item, 0, 3));
  Ref key(head ? PySequence_Tuple(head.get()) : nullptr);
  // Uses the mapping's own lookup so that a default for a new triple can apply. A plain dict would
  // raise KeyError the first time a triple completes.
  Ref count(key ? PyObject_GetItem(self->_fScanTripleCompletedCount, key.get()) : nullptr);
  Ref one(count ? PyLong_FromLong(1) : nullptr);
  Ref sum(one ? PyNumber_Add(count.get(), one.get()) : nullptr);
  if (!sum || PyObject_SetItem(self->_fScanTripleCompletedCount, key.get(), sum.get()) < 0) return -1;
  return 0;
}

// ---------------------------------------------------------------------------
// Primary whole-file scan.

namespace {

// cb_state_change: the planner, the parked item and the holder of the
// connection id.
struct StateChangeHandler {
  // The instance holds strong references to its three members. Since it refers back to the planner
  // it can be part of a reference cycle, which is why the type takes part in garbage collection.
  PyObject_HEAD
  PyObject *fPlanner;
  PyObject *fItem;
  PyObject *fHolder;  // [connection id or None]
};

int HandlerTraverse(PyObject *o, visitproc visit, void *arg) {
  auto *h = reinterpret_cast<StateChangeHandler *>(o);
  Py_VISIT(h->fPlanner);
  Py_VISIT(h->fItem);
  Py_VISIT(h->fHolder);
  return 0;
}
// Also serves as the body of the deallocator. After the collector has run it, the object may still
// be called for a moment, so HandlerCall checks `fPlanner` first.
int HandlerClear(PyObject *o) {
  auto *h = reinterpret_cast<StateChangeHandler *>(o);
  Py_CLEAR(h->fPlanner);
  Py_CLEAR(h->fItem);
  Py_CLEAR(h->fHolder);
  return 0;
}
PyObject *HandlerCall(PyObject *o, PyObject *args, PyObject *kwargs) {
  static const char *const kw[] = {"scanner", nullptr};
  PyObject *a[1];
  if (tvb::ParseTupleArgs("cb_state_change", args, kwargs, kw, 1, 1, a) < 0) return nullptr;
  auto *h = reinterpret_cast<StateChangeHandler *>(o);
  if (!h->fPlanner) {
    PyErr_SetString(PyExc_RuntimeError, "cb_state_change without its planner");
    return nullptr;
  }
  // Keeps the planner alive for the whole call, even if the calls below lead to this handler being
  // cleared.
  Ref planner(NewRef(h->fPlanner));
  CPassPlanner *self = AsP(planner.get());
  if (CheckConstructed(self) < 0) return nullptr;
  // The item is taken off the waiting state first, and only then is idle work scheduled to go on
  // with it.
  Ref r(QVt(self)->FinishedWaitingForData(QueueOf(self), h->fItem, 0));
  if (!r) return nullptr;
  r.reset(ScheduleIdle(self, 0));
  if (!r) return nullptr;
  Ref id(PyList_Check(h->fHolder) && PyList_GET_SIZE(h->fHolder) > 0 ? NewRef(PyList_GET_ITEM(h->fHolder, 0))
                                                                     : NewRef(Py_None));
  // The id is still None if the signal arrives while the connect call is running, before its
  // result has been stored. There is nothing to disconnect by in that case.
  if (id.get() != Py_None) {
    r.reset(CallMethodArgs(a[0], S(disconnect), {id.get()}));
    if (!r) return nullptr;
  }
  Py_RETURN_NONE;
}

// There is no tp_new, and a static type based directly on object does not inherit one, so
// instances come only from C code, which fills in the members.
PyTypeObject StateChangeHandler_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tervan.passplanner._CStateChangeHandler",
    .tp_basicsize = sizeof(StateChangeHandler),
    .tp_dealloc = tvb::DeallocByClear<HandlerClear>,
    .tp_call = HandlerCall,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = HandlerTraverse,
    .tp_clear = HandlerClear,
};

// process_modtimes of __GetModtimes.
struct ModtimesCallback {
  // Carries a __GetModtimes request across the wait: the locations, whom to tell, and the planner
  // that reads the times once the wait is over.
  PyObject_HEAD
  PyObject *fPlanner;
  PyObject *fLocSeq;
  PyObject *fCompletion;
};

int ModtimesTraverse(PyObject *o, visitproc visit, void *arg) {
  auto *c = reinterpret_cast<ModtimesCallback *>(o);
  Py_VISIT(c->fPlanner);
  Py_VISIT(c->fLocSeq);
  Py_VISIT(c->fCompletion);
  return 0;
}
int ModtimesClear(PyObject *o) {
  auto *c = reinterpret_cast<ModtimesCallback *>(o);
  Py_CLEAR(c->fPlanner);
  Py_CLEAR(c->fLocSeq);
  Py_CLEAR(c->fCompletion);
  return 0;
}
// On abort it writes a line to stdout and leaves the completion uncalled. Otherwise it reads the
// modification times and passes the dict to the completion.
PyObject *ModtimesCall(PyObject *o, PyObject *args, PyObject *kwargs) {
  static const char *const kw[] = {"abort", nullptr};
  PyObject *a[1];
  if (tvb::ParseTupleArgs("process_modtimes", args, kwargs, kw, 1, 1, a) < 0) return nullptr;
  auto *c = reinterpret_cast<ModtimesCallback *>(o);
  if (!c->fPlanner) {
    PyErr_SetString(PyExc_RuntimeError, "process_modtimes without its planner");
    return nullptr;
  }
  int abort = PyObject_IsTrue(a[0]);
  if (abort < 0) return nullptr;
  // Local references keep all three alive while the completion runs, since that is foreign code
  // which may drop this callback.
  Ref planner(NewRef(c->fPlanner)), locs(NewRef(c->fLocSeq)), completion(NewRef(c->fCompletion));
  if (abort) {
    Ref text(PyUnicode_FromFormat("Skipping modtime processing due to remote agent abort: %S\n", locs.get()));
    if (!text) return nullptr;
    PyObject *out = PySys_GetObject("stdout");  // borrowed
    // A process without a console may have no stdout or have None there. The message is then
    // dropped without an error.
    if (!out || out == Py_None) Py_RETURN_NONE;
    // PySys_GetObject lends its reference, and `write` could run code that rebinds `sys.stdout`.
    Ref keep(NewRef(out));
    Ref r(CallMethodArgs(out, S(write), {text.get()}));
    if (!r) return nullptr;
    Py_RETURN_NONE;
  }
  Ref d(GetModtimeDict(AsP(planner.get()), locs.get(), 0));
  if (!d) return nullptr;
  Ref r(PyObject_CallOneArg(completion.get(), d.get()));
  if (!r) return nullptr;
  Py_RETURN_NONE;
}

PyTypeObject ModtimesCallback_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tervan.passplanner._CModtimesCallback",
    .tp_basicsize = sizeof(ModtimesCallback),
    .tp_dealloc = tvb::DeallocByClear<ModtimesClear>,
    .tp_call = ModtimesCall,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = ModtimesTraverse,
    .tp_clear = ModtimesClear,
};

// Has to succeed before an instance of either type is created. The READY flag makes later calls
// cheap, so each creator simply calls it first.
int ReadyHelperTypes() {
  if (!(StateChangeHandler_Type.tp_flags & Py_TPFLAGS_READY) && PyType_Ready(&StateChangeHandler_Type) < 0)
    return -1;
  if (!(ModtimesCallback_Type.tp_flags & Py_TPFLAGS_READY) && PyType_Ready(&ModtimesCallback_Type) < 0) return -1;
  return 0;
}

PyObject *WaitForScannerToBeReady(CPassPlanner *self, PyObject *scanner, PyObject *scan_item) {
  if (CheckConstructed(self) < 0 || ReadyHelperTypes() < 0) return nullptr;
  // The item is marked as waiting before the signal is connected. A signal that fires during the
  // connect call then finds an item whose wait it can end.
  Ref r(QVt(self)->StartWaitingForData(QueueOf(self), scan_item, 0));
  if (!r) return nullptr;
  // The handler has to exist before connecting, but the connection id is known only afterwards. A
  // shared one-element list lets the id be filled in later.
  Ref holder(PyList_New(1));
  if (!holder) return nullptr;
  PyList_SET_ITEM(holder.get(), 0, NewRef(Py_None));
  // PyObject_GC_New leaves the members uninitialised. All three are set before the object is
  // tracked, as the collector may visit it from then on.
  StateChangeHandler *h = PyObject_GC_New(StateChangeHandler, &StateChangeHandler_Type);
  if (!h) return nullptr;
  h->fPlanner = NewRef(AsObj(self));
  h->fItem = NewRef(scan_item);
  h->fHolder = NewRef(holder.get());
  PyObject_GC_Track(h);
  Ref handler(reinterpret_cast<PyObject *>(h));
  Ref id(CallMethodArgs(scanner, S(connect_while_alive), {S(scan_state_changed), handler.get(), AsObj(self)}));
  if (!id) return nullptr;
  // Replaces the None that the handler would have seen so far. PyList_SetItem takes over the
  // reference to the id.
  if (PyList_SetItem(holder.get(), 0, id.release()) < 0) return nullptr;
  Py_RETURN_NONE;
}

}  // namespace

namespace {

// 1 when a finished whole-file scanner scanned older text than the file now
// holds: its disk time is older than the one the info cache gives for the
// file. The info cache does not take such a scan as done for the file, and
// a request to scan the file again, made while the scan ran, was merged into
// the scan's own queued item. A time that is no disk time (a file modified
// in memory, one that is gone) or older than the scanned one (a buffer that
// has not read the file again) restarts nothing, so that only a real change
// of the file scans it again. 0, or -1.
int ScannedOlderText(CPassPlanner *self, PyObject *scanner, PyObject *loc) {
  // A scanner that does not tell the time of its text restarts nothing.
  Ref meth(PyObject_GetAttr(scanner, S(GetMatchedDiskMTime)));
  if (!meth) {
    // Only a missing method is forgiven. Any other exception raised during the lookup is passed
    // on.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
  }
  Ref matched(PyObject_CallNoArgs(meth.get()));
  if (!matched) return -1;
  if (!PyFloat_Check(matched.get()) && !PyLong_Check(matched.get())) return 0;
  double scanned = PyFloat_AsDouble(matched.get());
  if (scanned == -1.0 && PyErr_Occurred()) return -1;
  // Times such as 0 or -2 are markers and not disk times, so they restart nothing. Written as a
  // negated comparison, the test also catches NaN.
  if (!(scanned > 1.0)) return 0;
  PyObject *ic = self->_fInfoCache;
  Ref keep(NewRef(ic));
  double now;
  if (PyObject_TypeCheck(ic, gBlockfact.CInfoCacheType)) {
    auto *cache = reinterpret_cast<blockfact::CInfoCache *>(ic);
    now = reinterpret_cast<blockfact::CInfoCache_vtab *>(cache->base.vtab)->GetDiskMTime(cache, loc, 0);
    // GetDiskMTime signals failure with -2.0, unlike the -1.0 of PyFloat_AsDouble in the other
    // branch. The two checks are not interchangeable.
    if (now == -2.0 && PyErr_Occurred()) return -1;
  } else {
    Ref t(CallMethodArgs(ic, S(GetDiskMTime), {loc}));
    if (!t) return -1;
    now = PyFloat_AsDouble(t.get());
    if (now == -1.0 && PyErr_Occurred()) return -1;
  }
  // For text scanned at time 500, a disk time of 510 gives 1. A disk time of 500, an older 490, or
  // 0 gives 0.
  return now > scanned;
}

}  // namespace

// Starts or resumes the scanner of the item's file and, once it has finished, queues what follows
// from the result: the file's imports, its secondary locations and its own secondary scan. Returns
// 0 only then. It returns 1 when time ran out, data is awaited or the scan has to start over, and
// -1 with an exception.
int DoPrimaryWholeFileScan(CPassPlanner *self, PyObject *scan_item, double end_time, int) {
  if (CheckConstructed(self) < 0) return -1;
  Ref mgr(PyObject_GetAttr(self->fSingletons, S(fAnalysisMgr)));
  Ref loc(mgr ? PyObject_GetAttr(scan_item, S(loc)) : nullptr);
  if (!loc) return -1;
  PyObject *scanners = self->p_fActivePrimaryWholeFileScanners;
  // A scanner left from an earlier call is picked up here, which is how one scan spreads over
  // several time slices.
  Ref scanner(DictGet(scanners, loc.get()));
  if (!scanner) return -1;
  if (scanner.get() == Py_None) {
    Ref incomplete(PyObject_GetItem(self->_fIncompleteScansByLoc, loc.get()));
    Ref scan(incomplete ? PyObject_GetAttr(scan_item, S(scan_name)) : nullptr);
    Ref blockreader(scan ? ModuleGlobal("blockreader") : nullptr);
    Ref cls(blockreader ? PyObject_GetAttr(blockreader.get(), S(CWholeFilePrimaryScanner)) : nullptr);
    static PyObject *kwnames;
    // The keyword tuple is made once and kept for the life of the process.
    if (!cls || (!kwnames && !(kwnames = PyTuple_Pack(2, S(incomplete_scope_set), S(log))))) return -1;
    PyObject *argv[4] = {loc.get(), scan.get(), incomplete.get(), self->fLog};
    scanner.reset(PyObject_Vectorcall(cls.get(), argv, 2, kwnames));
    // Registered before its first Scan, so that a scan cut short can be found again by location.
    if (!scanner || PyObject_SetItem(scanners, loc.get(), scanner.get()) < 0) return -1;
    if (Log(self, S(Starting_primary_whole), loc.get()) < 0) return -1;
  }
  Ref state;
  if (PyObject_TypeCheck(scanner.get(), gBlockreader.CScannerType)) {
    // The native scanner is called directly with a C double. Any other object goes through its
    // Python `Scan` method.
    state.reset(blockreader::Scan(scanner.get(), end_time));
  } else {
    Ref e(PyFloat_FromDouble(end_time));
    state.reset(e ? CallMethodArgs(scanner.get(), S(Scan), {e.get()}) : nullptr);
  }
  if (!state) return -1;
  if (state.get() == *gBlockreader.kWaitingForData) {
    Ref r(WaitForScannerToBeReady(self, scanner.get(), scan_item));
    // Success still returns 1, because the item is not done. The scanner stays registered and goes
    // on once the handler has ended the wait.
    return r ? 1 : -1;
  }
  // Any other state means there is more to scan, so the scanner is left in place for the next
  // call.
  if (state.get() != *gBlockreader.kFinishedScanning && state.get() != *gBlockreader.kScanAbandoned) return 1;
  if (Log(self, S(Finished_primary_whole), loc.get()) < 0) return -1;
  int abandoned = PyObject_RichCompareBool(state.get(), *gBlockreader.kScanAbandoned, Py_EQ);
  if (abandoned < 0) return -1;
  // Has to be asked before `destroy`, since the answer comes from the scanner. An abandoned scan
  // starts over anyway and needs no comparison.
  int stale = abandoned ? 0 : ScannedOlderText(self, scanner.get(), loc.get());
  if (stale < 0) return -1;
  if (PyDict_Check(scanners)) {
    // Taken out of the dict before it is destroyed, so that a later call makes a new scanner
    // instead of resuming a dead one.
    if (PyDict_Contains(scanners, loc.get()) == 1 && PyDict_DelItem(scanners, loc.get()) < 0) return -1;
    if (PyErr_Occurred()) return -1;
  }
  {
    Ref r(CallMethodArgs(scanner.get(), S(destroy), {}));
    if (!r) return -1;
  }
  if (abandoned || stale) {
    // The item stays queued: the next call scans the file's text afresh,
    // without the incomplete scopes found in the old text. A scanner gives
    // up when the text it scans changes (an edit in memory): the scopes it
    // had not reached yet, the module's among them, are scanned by no one
    // else, since only the scopes whose records the edit made stale are
    // queued again.
    if (stale && Log(self, S(Changed_during_whole), loc.get()) < 0) return -1;
    if (PyDict_Check(self->_fIncompleteScansByLoc)) {
      if (PyDict_Contains(self->_fIncompleteScansByLoc, loc.get()) == 1 &&
          PyDict_DelItem(self->_fIncompleteScansByLoc, loc.get()) < 0)
        return -1;
      if (PyErr_Occurred()) return -1;
    }
    // DoSingleScan passes this on as unfinished, so neither the info cache nor the completed count
    // records the outdated scan.
    return 1;
  }
  // An empty incomplete-scope set is dropped.
  if (PyDict_Check(self->_fIncompleteScansByLoc)) {
    PyObject *set = PyDict_GetItemWithError(self->_fIncompleteScansByLoc, loc.get());
    if (!set && PyErr_Occurred()) return -1;
    if (set) {
      Py_ssize_t n = PyObject_Length(set);
      if (n < 0) return -1;
      if (n == 0 && PyDict_DelItem(self->_fIncompleteScansByLoc, loc.get()) < 0) return -1;
    }
  }
  Ref priority(PyObject_GetAttr(scan_item, S(priority)));
  if (!priority) return -1;
  {
    Ref one(PyList_New(1));
    if (!one) return -1;
    PyList_SET_ITEM(one.get(), 0, NewRef(loc.get()));
    // Asked only after the scan has finished, when the file's imports are up to date in the info
    // cache.
    Ref imports(CallMethodArgs(self->_fInfoCache, S(GetAllImports), {one.get()}));
    Ref it(imports ? PyObject_GetIter(imports.get()) : nullptr);
    Ref equivs(it ? PyList_New(0) : nullptr);
    if (!equivs) return -1;
    while (PyObject *rec = PyIter_Next(it.get())) {
      Ref r(rec);
      Py_ssize_t n = PyObject_Length(rec);
      if (n < 0) return -1;
      // The wanted value is the last one of the record, the same one CheckWholeFiles reads at
      // index 2 of its three.
      Ref last(PySequence_GetItem(rec, n - 1));
      if (!last || PyList_Append(equivs.get(), last.get()) < 0) return -1;
    }
    if (PyErr_Occurred()) return -1;
    Ref dir(CallMethodArgs(loc.get(), S(GetParentDir), {}));
    Ref meth(dir ? PyObject_GetAttr(AsObj(self), S(_CPassPlanner__AddImportEquivsToQueue)) : nullptr);
    if (!meth) return -1;
    // Here the priority goes as the third positional argument, and the whole list shares it
    // because there is just one file.
    PyObject *argv[3] = {equivs.get(), dir.get(), priority.get()};
    Ref r(PyObject_Vectorcall(meth.get(), argv, 3, nullptr));
    if (!r) return -1;
  }
  {
    Ref factory(PyObject_GetAttr(mgr.get(), S(fAnalysisFactory)));
    Ref secondary(factory ? CallMethodArgs(factory.get(), S(GetSecondaryLocations), {loc.get()}) : nullptr);
    if (!secondary) return -1;
    int t = PyObject_IsTrue(secondary.get());
    if (t < 0) return -1;
    if (t) {
      Ref pairs(PyList_New(0));
      Ref it(pairs ? PyObject_GetIter(secondary.get()) : nullptr);
      if (!it) return -1;
      while (PyObject *sl = PyIter_Next(it.get())) {
        Ref s(sl);
        Ref pair(PyTuple_Pack(2, sl, Wildcard()));
        if (!pair || PyList_Append(pairs.get(), pair.get()) < 0) return -1;
      }
      if (PyErr_Occurred()) return -1;
      // The secondary locations take over the priority of the file that led to them. Unlike for
      // files found current, no earlier check time is compared here.
      AddPairsOpt o = {2, 1, priority.get()};
      Ref r(AddPairsToPrimaryQueue(self, pairs.get(), 0, &o));
      if (!r) return -1;
    }
  }
  {
    Ref pair(PyTuple_Pack(2, loc.get(), Wildcard()));
    Ref pairs(pair ? PyList_New(1) : nullptr);
    if (!pairs) return -1;
    PyList_SET_ITEM(pairs.get(), 0, pair.release());
    AddPairsOpt o = {2, 1, priority.get()};
    // Queued last, after the primary work that the same file gave rise to.
    Ref r(AddPairsToSecondaryQueue(self, pairs.get(), 0, &o));
    if (!r) return -1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Modification times and file analyses.

PyObject *GetModtimeDict(CPassPlanner *self, PyObject *loc_seq, int) {
  // Maps each location to a time. A file with a cache buffer gets the buffer's last known time, or
  // -2 if it was modified in memory; a file without one gets its disk time from the info cache.
  // For one edited, one unedited and one unopened file, the first two are answered from their
  // buffers and only the third reaches the disk lookup.
  if (CheckConstructed(self) < 0) return nullptr;
  Ref result(PyDict_New());
  Ref disk(PyList_New(0));
  Ref it(result && disk ? PyObject_GetIter(loc_seq) : nullptr);
  if (!it) return nullptr;
  Ref cache_mgr(NewRef(self->fCacheMgr));
  Ref minus_two(PyLong_FromLong(-2));
  if (!minus_two) return nullptr;
  while (PyObject *loc_ = PyIter_Next(it.get())) {
    Ref loc(loc_);
    Ref buf(CallMethodArgs(cache_mgr.get(), S(DoesCacheBufferExist), {loc_, Py_True}));
    if (!buf) return nullptr;
    if (buf.get() == Py_None) {
      // Set aside and looked up together after the loop, so the info cache is needed only if at
      // least one location has no buffer.
      if (PyList_Append(disk.get(), loc_) < 0) return nullptr;
      continue;
    }
    Ref modified(CallMethodArgs(buf.get(), S(IsModified), {}));
    if (!modified) return nullptr;
    int t = PyObject_IsTrue(modified.get());
    if (t < 0) return nullptr;
    Ref value(t ? NewRef(minus_two.get()) : CallMethodArgs(buf.get(), S(_GetLastKnownModTime), {}));
    if (!value || PyDict_SetItem(result.get(), loc_, value.get()) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  Py_ssize_t n = PyList_GET_SIZE(disk.get());
  if (n > 0) {
    PyObject *ic = self->_fInfoCache;
    // The lookup goes through the native vtable, so another kind of cache cannot be used here. The
    // error is the one Python would raise for a missing method.
    if (!PyObject_TypeCheck(ic, gBlockfact.CInfoCacheType)) {
      PyErr_Format(PyExc_AttributeError, "'%.200s' object has no attribute 'GetDiskMTime'", Py_TYPE(ic)->tp_name);
      return nullptr;
    }
    Ref keep(NewRef(ic));
    auto *cache = reinterpret_cast<blockfact::CInfoCache *>(ic);
    auto *vt = reinterpret_cast<blockfact::CInfoCache_vtab *>(cache->base.vtab);
    Ref times(PyList_New(n));
    if (!times) return nullptr;
    for (Py_ssize_t i = 0; i < n; i++) {
      double t = vt->GetDiskMTime(cache, PyList_GET_ITEM(disk.get(), i), 0);
      // A plain -2.0 without a pending exception is kept as an ordinary value.
      if (t == -2.0 && PyErr_Occurred()) return nullptr;
      PyObject *f = PyFloat_FromDouble(t);
      // Returning with the list half filled is allowed: its remaining slots are null, and a list
      // releases those without trouble.
      if (!f) return nullptr;
      PyList_SET_ITEM(times.get(), i, f);
    }
    for (Py_ssize_t i = 0; i < n; i++)
      if (PyDict_SetItem(result.get(), PyList_GET_ITEM(disk.get(), i), PyList_GET_ITEM(times.get(), i)) < 0)
        return nullptr;
  }
  // Receivers get the same dict that is returned, so a change they make reaches the caller too.
  // The signal is sent for an empty result as well, and a failure here discards the times.
  if (EmitSignal(self, S(modtimes_updated), {result.get()}) < 0) return nullptr;
  return result.release();
}

PyObject *GetAnalysis(CPassPlanner *self, PyObject *loc, PyObject *create, int) {
  Ref ana(CallMethodArgs(self->fCacheMgr, S(GetAnalysis), {loc, create}));
  if (!ana) return nullptr;
  Ref analysis(ModuleGlobal("analysis"));
  Ref cls(analysis ? PyObject_GetAttr(analysis.get(), S(CTervanAnalysis)) : nullptr);
  if (!cls) return nullptr;
  int is = PyObject_IsInstance(ana.get(), cls.get());
  if (is < 0) return nullptr;
  // A result of any other type becomes None, so callers need to test for None only.
  return is ? ana.release() : NewRef(Py_None);
}

// ---------------------------------------------------------------------------
// Python forms.

PyObject *Py__DoScans(PP_PSIG) {
  PP_PARSE("_CPassPlanner__DoScans", 1, 1, "end_time")
  double e;
  if (DoubleArg(a[0], &e) < 0) return nullptr;
  return DoScans(AsP(self), e, 1);
}
PyObject *Py__CheckWholeFiles(PP_PSIG) {
  PP_PARSE("_CPassPlanner__CheckWholeFiles", 1, 1, "end_time")
  double e;
  if (DoubleArg(a[0], &e) < 0) return nullptr;
  // BoolOrNull takes the C result, so Python sees True for out of time, False for done, or the
  // pending exception.
  return BoolOrNull(CheckWholeFiles(AsP(self), e, 1));
}
PyObject *Py_DoSingleScan(PP_PSIG) {
  PP_PARSE("_DoSingleScan", 2, 2, "scan_item", "end_time")
  double e;
  if (DoubleArg(a[1], &e) < 0) return nullptr;
  return BoolOrNull(DoSingleScan(AsP(self), a[0], e, 1));
}
PyObject *PyClearLastScanInfo(PP_PSIG) {
  PP_PARSE("ClearLastScanInfo", 1, 1, "loc_iterable")
  CPassPlanner *p = AsP(self);
  // Forgets the last check time and the completion stamps of the given locations. Afterwards the
  // too-recent test in DoScans finds no stamp for them, and QueueSecondaryLocationsOfCurrent no
  // longer takes them as checked.
  if (CheckConstructed(p) < 0) return nullptr;
  Ref it(PyObject_GetIter(a[0]));
  if (!it) return nullptr;
  while (PyObject *loc_ = PyIter_Next(it.get())) {
    Ref loc(loc_);
    for (PyObject *d : {p->_fMTimeAtLastWholeFileCheck, p->_fLastScanCompleted}) {
      if (!PyDict_Check(d)) continue;
      // Holds the dict while `pop` runs, as hashing or comparing a location may call Python code
      // that replaces the attribute.
      Ref v(NewRef(d));
      // The None default makes a location without an entry a no-op instead of a KeyError.
      PyObject *popped = PyObject_CallMethod(v.get(), "pop", "OO", loc_, Py_None);
      if (!popped) return nullptr;
      Py_DECREF(popped);
    }
  }
  if (PyErr_Occurred()) return nullptr;
  Py_RETURN_NONE;
}
PyObject *Py__DoPrimaryWholeFileScan(PP_PSIG) {
  PP_PARSE("_CPassPlanner__DoPrimaryWholeFileScan", 2, 2, "scan_item", "end_time")
  double e;
  if (DoubleArg(a[1], &e) < 0) return nullptr;
  return BoolOrNull(DoPrimaryWholeFileScan(AsP(self), a[0], e, 1));
}
PyObject *Py_WaitForScannerToBeReady(PP_PSIG) {
  PP_PARSE("_WaitForScannerToBeReady", 2, 2, "scanner", "scan_item")
  return WaitForScannerToBeReady(AsP(self), a[0], a[1]);
}
PyObject *Py__GetModtimeDict(PP_PSIG) {
  PP_PARSE("_CPassPlanner__GetModtimeDict", 1, 1, "loc_seq")
  return GetModtimeDict(AsP(self), a[0], 1);
}
PyObject *Py__GetModtimes(PP_PSIG) {
  PP_PARSE("_CPassPlanner__GetModtimes", 2, 3, "loc_seq", "completion_cb", "force")
  if (ReadyHelperTypes() < 0) return nullptr;
  // As with the state-change handler, the members are filled in before the object is tracked.
  ModtimesCallback *c = PyObject_GC_New(ModtimesCallback, &ModtimesCallback_Type);
  if (!c) return nullptr;
  c->fPlanner = NewRef(self);
  c->fLocSeq = NewRef(a[0]);
  c->fCompletion = NewRef(a[1]);
  PyObject_GC_Track(c);
  Ref cb(reinterpret_cast<PyObject *>(c));
  Ref location(ModuleGlobal("location"));
  // The times are not returned from here. They reach `completion_cb` through ModtimesCall when the
  // wait ends without an abort. `a[2]` is null when `force` was left out, which stands for False.
  Ref r(location ? CallMethodArgs(location.get(), S(_WaitForInspectMultiple),
                                  {a[0], cb.get(), a[2] ? a[2] : Py_False})
                 : nullptr);
  if (!r) return nullptr;
  Py_RETURN_NONE;
}
PyObject *Py__GetAnalysis(PP_PSIG) {
  PP_PARSE("_CPassPlanner__GetAnalysis", 2, 2, "loc", "create")
  return GetAnalysis(AsP(self), a[0], a[1], 1);
}

}  // namespace passplanner
