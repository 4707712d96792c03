// Scans skipped as too recent: kept aside until their interval has passed,
// then queued again.
//
// The too-recent rule keeps a scan that completed moments ago from running
// again when its own results queue it again at once. A scan queued again for
// another reason (records it read were changed by another file's scan, or
// by an edit of another file) must still run: dropped, what it would have
// found was lost, and a file whose derived scan was held as not done while
// the scan waited was then stored as done, so that no later session ran it
// either. Such a scan is kept here and runs once the interval has passed.
#include <algorithm>
#include <cmath>

#include "tervan/passplanner/planner.h"
#include "tervan/passplanner/planner_strings.h"

namespace passplanner {

namespace {

PyObject *Glue() { return ModuleGlobal("widgetglue"); }

// The entry's fields: [priority, due].
double DueOf(PyObject *entry) { return PyFloat_AS_DOUBLE(PyList_GET_ITEM(entry, 1)); }

int RecomputeEarliest(CPassPlanner *self) {
  double earliest = Py_HUGE_VAL;
  Py_ssize_t pos = 0;
  PyObject *key, *entry;
  while (PyDict_Next(self->fDeferredScans, &pos, &key, &entry)) earliest = std::min(earliest, DueOf(entry));
  self->fDeferredEarliest = earliest;
  return 0;
}

// Forgets the stamp of the triple's last completion, so that the scan loop
// does not skip it again (a clock that stands still never lets the interval
// pass on its own).
int ForgetStamp(CPassPlanner *self, PyObject *loc, PyObject *scope, PyObject *scan) {
  if (!PyDict_Check(self->_fLastScanCompleted)) return 0;
  PyObject *times = PyDict_GetItemWithError(self->_fLastScanCompleted, loc);
  if (!times) return PyErr_Occurred() ? -1 : 0;
  if (!PyDict_Check(times)) return 0;
  Ref hold(NewRef(times));
  Ref key(PyTuple_Pack(2, scope, scan));
  if (!key) return -1;
  if (PyDict_DelItem(times, key.get()) < 0) {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) return -1;
    PyErr_Clear();
  }
  return 0;
}

// The timer's callback: the scans kept aside that are due by then (the
// clock, or the time the timer waited for when the clock stood still) are
// queued again and the idle call installed.
PyObject *DeferredTimerFired(PyObject *me, PyObject *) {
  CPassPlanner *self = AsP(me);
  Ref keep(NewRef(me));
  SetObjField(&self->fDeferredTimeout, NewRef(Py_None));
  if (self->_fScanQueue == Py_None || !PyDict_Check(self->fDeferredScans)) Py_RETURN_NONE;
  double now = quickreach::GetNowTime();
  if (now == -1.0 && PyErr_Occurred()) return nullptr;
  int n = ReleaseDeferredScans(self, std::max(now, self->fDeferredTimerDue));
  if (n < 0) return nullptr;
  if (n > 0) return ScheduleIdle(self, 0);
  if (EnsureDeferredTimer(self) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyMethodDef gDeferredTimerDef = {"_DeferredScansDue", DeferredTimerFired, METH_NOARGS, nullptr};

}  // namespace

int DeferScan(CPassPlanner *self, PyObject *loc, PyObject *scope, PyObject *scan, PyObject *priority, double due) {
  if (!PyDict_Check(self->fDeferredScans)) return 0;
  Ref triple(PyTuple_Pack(3, loc, scope, scan));
  if (!triple) return -1;
  PyObject *entry = PyDict_GetItemWithError(self->fDeferredScans, triple.get());
  if (!entry && PyErr_Occurred()) return -1;
  Ref prio(NewRef(priority));
  if (entry) {
    // Kept aside already: at the more urgent of the two priorities.
    Ref hold(NewRef(entry));
    PyObject *old = PyList_GET_ITEM(entry, 0);
    int less = PyObject_RichCompareBool(old, priority, Py_LT);
    if (less < 0) return -1;
    if (less) prio.reset(NewRef(old));
    due = std::max(due, DueOf(entry));
  }
  Ref when(PyFloat_FromDouble(due));
  Ref fresh(when ? PyList_New(2) : nullptr);
  if (!fresh) return -1;
  PyList_SET_ITEM(fresh.get(), 0, prio.release());
  PyList_SET_ITEM(fresh.get(), 1, when.release());
  if (PyDict_SetItem(self->fDeferredScans, triple.get(), fresh.get()) < 0) return -1;
  return RecomputeEarliest(self);
}

int ReleaseDeferredScans(CPassPlanner *self, double upto) {
  if (!PyDict_Check(self->fDeferredScans) || PyDict_GET_SIZE(self->fDeferredScans) == 0) return 0;
  // Taken out first, in the order they were kept: queueing may run code.
  Ref due(PyList_New(0));
  if (!due) return -1;
  {
    Py_ssize_t pos = 0;
    PyObject *key, *entry;
    while (PyDict_Next(self->fDeferredScans, &pos, &key, &entry)) {
      if (DueOf(entry) > upto) continue;
      Ref pair(PyTuple_Pack(2, key, entry));
      if (!pair || PyList_Append(due.get(), pair.get()) < 0) return -1;
    }
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(due.get()); i++) {
    PyObject *triple = PyTuple_GET_ITEM(PyList_GET_ITEM(due.get(), i), 0);
    if (PyDict_DelItem(self->fDeferredScans, triple) < 0) return -1;
  }
  if (RecomputeEarliest(self) < 0) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(due.get()); i++) {
    PyObject *triple = PyTuple_GET_ITEM(PyList_GET_ITEM(due.get(), i), 0);
    PyObject *entry = PyTuple_GET_ITEM(PyList_GET_ITEM(due.get(), i), 1);
    PyObject *loc = PyTuple_GET_ITEM(triple, 0), *scope = PyTuple_GET_ITEM(triple, 1),
             *scan = PyTuple_GET_ITEM(triple, 2);
    if (ForgetStamp(self, loc, scope, scan) < 0) return -1;
    Ref pair(PyTuple_Pack(2, loc, scope));
    Ref pairs(pair ? PyList_New(1) : nullptr);
    if (!pairs) return -1;
    PyList_SET_ITEM(pairs.get(), 0, pair.release());
    AddScanPairsOpt opt{1, PyList_GET_ITEM(entry, 0), 0};
    if (!Ref(QVt(self)->AddScanPairs(QueueOf(self), pairs.get(), scan, 0, &opt))) return -1;
  }
  return static_cast<int>(PyList_GET_SIZE(due.get()));
}

int DropDeferredScans(CPassPlanner *self, PyObject *locs) {
  if (!PyDict_Check(self->fDeferredScans) || PyDict_GET_SIZE(self->fDeferredScans) == 0) return 0;
  if (!locs) {
    PyDict_Clear(self->fDeferredScans);
    return RecomputeEarliest(self);
  }
  // (keys read from a copy: comparing locations may run code)
  Ref keys(PyDict_Keys(self->fDeferredScans));
  Ref gone(keys ? PyList_New(0) : nullptr);
  if (!gone) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); i++) {
    PyObject *key = PyList_GET_ITEM(keys.get(), i);
    int hit = PySet_Contains(locs, PyTuple_GET_ITEM(key, 0));
    if (hit < 0) return -1;
    if (hit && PyList_Append(gone.get(), key) < 0) return -1;
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(gone.get()); i++) {
    if (PyDict_DelItem(self->fDeferredScans, PyList_GET_ITEM(gone.get(), i)) < 0) {
      if (!PyErr_ExceptionMatches(PyExc_KeyError)) return -1;
      PyErr_Clear();
    }
  }
  return RecomputeEarliest(self);
}

int DropDeferredTriple(CPassPlanner *self, PyObject *triple) {
  if (!PyDict_Check(self->fDeferredScans) || PyDict_GET_SIZE(self->fDeferredScans) == 0) return 0;
  if (PyDict_DelItem(self->fDeferredScans, triple) < 0) {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) return -1;
    PyErr_Clear();
    return 0;
  }
  return RecomputeEarliest(self);
}

int DeferredScanOf(CPassPlanner *self, PyObject *loc, PyObject *scan) {
  if (!PyDict_Check(self->fDeferredScans) || PyDict_GET_SIZE(self->fDeferredScans) == 0) return 0;
  Ref keys(PyDict_Keys(self->fDeferredScans));
  if (!keys) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); i++) {
    PyObject *key = PyList_GET_ITEM(keys.get(), i);
    int eq = PyObject_RichCompareBool(PyTuple_GET_ITEM(key, 0), loc, Py_EQ);
    if (eq > 0 && scan) eq = PyObject_RichCompareBool(PyTuple_GET_ITEM(key, 2), scan, Py_EQ);
    if (eq) return eq;
  }
  return 0;
}

int EnsureDeferredTimer(CPassPlanner *self) {
  if (self->fDeferredTimeout != Py_None || !PyDict_Check(self->fDeferredScans) ||
      PyDict_GET_SIZE(self->fDeferredScans) == 0)
    return 0;
  double now = quickreach::GetNowTime();
  if (now == -1.0 && PyErr_Occurred()) return -1;
  double wait = std::max(0.0, self->fDeferredEarliest - now);
  Ref glue(Glue());
  Ref cb(glue ? PyCFunction_New(&gDeferredTimerDef, AsObj(self)) : nullptr);
  Ref ms(cb ? PyLong_FromLong(static_cast<long>(std::ceil(wait * 1000))) : nullptr);
  if (!ms) return -1;
  PyObject *h = CallMethodArgs(glue.get(), S(timeout_add_while_alive), {ms.get(), cb.get(), AsObj(self)});
  if (!h) return -1;
  SetObjField(&self->fDeferredTimeout, h);
  self->fDeferredTimerDue = self->fDeferredEarliest;
  return 0;
}

int CancelDeferredTimer(CPassPlanner *self) {
  if (self->fDeferredTimeout == Py_None) return 0;
  Ref h(NewRef(self->fDeferredTimeout));
  SetObjField(&self->fDeferredTimeout, NewRef(Py_None));
  Ref glue(Glue());
  Ref r(glue ? CallMethodArgs(glue.get(), S(timeout_remove), {h.get()}) : nullptr);
  return r ? 0 : -1;
}

}  // namespace passplanner
