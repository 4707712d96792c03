// The planner's idle driver, suspension and shutdown, and its status and
// database-write timers.
#include "tervan/passplanner/planner.h"
#include "tervan/passplanner/planner_strings.h"

namespace passplanner {

namespace {

// Runs queued scans in short slices of the main loop's idle time and reports their progress.
// ScheduleIdle installs the callback and CB_DoIdleAnalysis works until its deadline, staying
// installed while the scan queue holds work. Suspension is counted, and an idle call that fails
// sets a retry timer with a growing delay. The status timer and the database write are started
// from idle calls. Each callback has a handle field where None means "not installed"; a stale
// handle would block the next installation, so the callbacks reset theirs when they end.
PyObject *Glue() { return ModuleGlobal("widgetglue"); }

// Whether the planner's log writes anywhere (the queue dumps run only then).
bool LogHasOutput(CPassPlanner *self) {
  // The type check comes first because the cast is only valid for that logger type; another kind
  // of log counts as having no output.
  return PyObject_TypeCheck(self->fLog, quickreach::api.CLoggerType) &&
         reinterpret_cast<quickreach::CLogger *>(self->fLog)->fOutputFile != Py_None;
}

// widgetglue.<fn>(arg); result ignored.
int GlueCall(PyObject *fn, PyObject *arg) {
  Ref glue(Glue());
  if (!glue) return -1;
  Ref r(CallMethodArgs(glue.get(), fn, {arg}));
  return r ? 0 : -1;
}

// Answers 1 for no locations, 0 for some and -1 with an exception set.
int PythonPathEmpty(CPassPlanner *self) {
  Ref cfg(PyObject_GetAttr(self->fAnaMgr, S(fPyConfig)));
  Ref locs(cfg ? PyObject_GetAttr(cfg.get(), S(python_path_locs)) : nullptr);
  if (!locs) return -1;
  Py_ssize_t n = PyObject_Length(locs.get());
  if (n < 0) return -1;
  return n == 0;
}

// An idle call that raised has been dropped by the main loop, and nothing
// else may queue work for a long while: the planner installs its callback
// again by itself after a wait, 1 s after the first failing call and twice
// as long after each further one in a row, at most kIdleRetryMaxDelay (a
// fault that lasts is reported that seldom, not in every idle slot). A
// one-shot timer owned by the planner calls `_ScheduleIdle`, which does
// nothing while scans are suspended or a callback is installed; a callback
// installed by any caller takes the pending timer's place.
constexpr double kIdleRetryFirstDelay = 1.0;
constexpr double kIdleRetryMaxDelay = 60.0;

// Failures in a row wait 1, 2, 4, 8, 16 and 32 s; the next would be 64 and is cut to 60, where it
// stays. An idle call that succeeds sets the delay back to 0, so the series starts again at 1.
int ScheduleIdleRetry(CPassPlanner *self) {
  double delay = self->fIdleRetryDelay > 0 ? self->fIdleRetryDelay * 2 : kIdleRetryFirstDelay;
  if (delay > kIdleRetryMaxDelay) delay = kIdleRetryMaxDelay;
  Ref glue(Glue());
  Ref cb(glue ? PyObject_GetAttr(AsObj(self), S(_ScheduleIdle)) : nullptr);
  Ref ms(cb ? PyLong_FromLong(static_cast<long>(delay * 1000)) : nullptr);
  // Everything the new timer needs is ready before the old one is removed, so a failure up to here
  // leaves a pending retry in place.
  if (!ms) return -1;
  if (self->fIdleRetryTimeout != Py_None) {
    if (GlueCall(S(timeout_remove), self->fIdleRetryTimeout) < 0) return -1;
    SetObjField(&self->fIdleRetryTimeout, NewRef(Py_None));
  }
  PyObject *h = CallMethodArgs(glue.get(), S(timeout_add_while_alive), {ms.get(), cb.get(), AsObj(self)});
  if (!h) return -1;
  SetObjField(&self->fIdleRetryTimeout, h);
  // Stored only once the timer exists, so a failed attempt does not lengthen the next wait.
  self->fIdleRetryDelay = delay;
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Installing and removing the idle callback.

PyObject *ScheduleIdle(CPassPlanner *self, int) {
  // Does nothing, and returns None, while scans are suspended, a callback is installed or the
  // Python path is empty. Callers can therefore ask without checking first; after a path change,
  // OnImportResolutionChanged asks again.
  if (self->_fIdleScanSuspendCount != 0) Py_RETURN_NONE;
  if (self->_fIdleProcId != Py_None) Py_RETURN_NONE;
  int empty = PythonPathEmpty(self);
  if (empty < 0) return nullptr;
  if (empty) Py_RETURN_NONE;
  Ref glue(Glue());
  if (!glue) return nullptr;
  Ref add(PyObject_GetAttr(glue.get(), S(idle_add)));
  Ref cb(add ? PyObject_GetAttr(AsObj(self), S(_CB_DoIdleAnalysis)) : nullptr);
  Ref prio(cb ? PyLong_FromLong(self->fIdlePriority) : nullptr);
  Ref kwnames(prio ? PyTuple_Pack(1, S(priority)) : nullptr);
  if (!kwnames) return nullptr;
  // Calls idle_add with the callback as the one positional argument and priority as a keyword.
  PyObject *argv[2] = {cb.get(), prio.get()};
  PyObject *id = PyObject_Vectorcall(add.get(), argv, 1, kwnames.get());
  if (!id) return nullptr;
  // Recorded before the signal below, so a `scheduled` handler that calls ScheduleIdle again finds
  // a callback installed and adds no second one.
  SetObjField(&self->_fIdleProcId, id);
  if (self->fIdleRetryTimeout != Py_None) {
    // Installed before the retry after a failed idle call came due (or by it).
    Ref h(NewRef(self->fIdleRetryTimeout));
    // The field is emptied first, while h keeps the handle alive for the removal.
    SetObjField(&self->fIdleRetryTimeout, NewRef(Py_None));
    if (GlueCall(S(timeout_remove), h.get()) < 0) return nullptr;
  }
  if (EmitSignal(self, S(scheduled), {}) < 0) return nullptr;
  Py_RETURN_NONE;
}

// Emits `end` only if a callback was really removed; repeated calls are silent.
PyObject *CancelIdle(CPassPlanner *self, int) {
  if (self->_fIdleProcId == Py_None) Py_RETURN_NONE;
  // The handle is forgotten only after the removal worked, so a failed call can be repeated.
  if (GlueCall(S(idle_remove), self->_fIdleProcId) < 0) return nullptr;
  SetObjField(&self->_fIdleProcId, NewRef(Py_None));
  if (EmitSignal(self, S(end), {}) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject *SuspendIdleScans(CPassPlanner *self, int flag) {
  // Raised before the cancel: an `end` handler that tries to schedule then meets a nonzero count
  // and is turned away.
  self->_fIdleScanSuspendCount += 1;
  return CancelIdle(self, flag);
}

PyObject *ResumeIdleScans(CPassPlanner *self, int flag) {
  self->_fIdleScanSuspendCount -= 1;
  // Suspensions nest. After two of them the count is 2; the first resume leaves 1 and returns
  // here, the second reaches 0 and goes on to schedule if work is queued.
  if (self->_fIdleScanSuspendCount != 0) Py_RETURN_NONE;
  QueuesEmptyOpt o = {1, 0};
  int empty = QueuesEmpty(self, flag, &o);
  if (empty < 0) return nullptr;
  if (!empty) return ScheduleIdle(self, flag);
  Py_RETURN_NONE;
}

// Only sets the flag. An idle callback already installed sees it at its next call and returns
// False.
PyObject *Quitting(CPassPlanner *self, int) {
  self->p_fQuitting = 1;
  Py_RETURN_NONE;
}

// Takes out the idle callback and the status timer, which both read the scan queue, before the
// queue itself is destroyed.
PyObject *DestroyImpl(CPassPlanner *self, int flag) {
  Ref r(CancelIdle(self, flag));
  if (!r) return nullptr;
  if (self->p_fStatusTimeout != Py_None && GlueCall(S(timeout_remove), self->p_fStatusTimeout) < 0) return nullptr;
  if (CancelDeferredTimer(self) < 0) return nullptr;
  // QueueOf and the method table are valid only for the scan queue type, so None or another object
  // is left alone.
  if (self->_fScanQueue != Py_None && PyObject_TypeCheck(self->_fScanQueue, &ScanQueue_Type)) {
    _CScanQueue *q = QueueOf(self);
    PyObject *d = q->base.vtab->destroy(&q->base, 0);
    if (!d) return nullptr;
    Py_DECREF(d);
  }
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// One idle call.

PyObject *CB_DoIdleAnalysis(CPassPlanner *self, int flag) {
  // 1. The slice.
  double slice = 0.1;
  // The slice is 0.05 s in optimised runs or when deducecore was loaded from a .pyd or .so file,
  // otherwise 0.1 s.
  if (Py_OptimizeFlag) {
    slice = 0.05;
  } else {
    Ref mod(ModuleGlobal("deducecore"));
    Ref file(mod ? PyObject_GetAttr(mod.get(), S(__file__)) : nullptr);
    if (!file) return nullptr;
    for (PyObject *suffix : {S(dot_pyd), S(dot_so)}) {
      Ref r(CallMethodArgs(file.get(), S(endswith), {suffix}));
      if (!r) return nullptr;
      int t = PyObject_IsTrue(r.get());
      if (t < 0) return nullptr;
      if (t) slice = 0.05;
    }
  }
  // 2-3.
  if (Log(self, S(Entering_idle)) < 0) return nullptr;
  // The handle stays set on this path, and while it does ScheduleIdle installs nothing new.
  if (self->p_fQuitting) {
    if (Log(self, S(Returning_quitting)) < 0) return nullptr;
    Py_RETURN_FALSE;
  }
  // Stands outside the block below, so an exception here goes straight to the caller without a
  // report or a retry.
  if (CheckConstructed(self) < 0) return nullptr;
  // 4-10, every exception caught.
  PyObject *result = nullptr;
  // Runs once. Each break leaves with an exception set and `result` still null, which leads to the
  // shared failure path.
  do {
    if (self->p_fStatusTimeout == Py_None) {
      Ref r(EnsureStatusTimeout(self, flag));
      if (!r) break;
    }
    double now = quickreach::GetNowTime();
    // -1.0 alone is not proof of an error; the pending exception decides.
    if (now == -1.0 && PyErr_Occurred()) break;
    // Within one run of activity the queues are dumped at most about every 2 s. After a dump at
    // 100.0, a call at 101.9 skips it and one at 102.1 makes the next. A negative start time means
    // that no run is active.
    if (self->_fActiveIdleStart >= 0 && self->_fLastLogQueue >= 0 && now > self->_fLastLogQueue + 2.0) {
      if (LogHasOutput(self)) {
        Ref limit(PyLong_FromLong(10));
        Ref r(limit ? CallMethodArgs(self->_fScanQueue, S(PrintScanQueues), {self->fLog, limit.get()}) : nullptr);
        if (!r) break;
      }
      self->_fLastLogQueue = now;
    }
    // The first call of a run starts both clocks, so the first dump comes more than 2 s later.
    if (self->_fActiveIdleStart < 0) self->_fActiveIdleStart = self->_fLastLogQueue = now;
    {
      // The deadline is absolute: with now at 100.0 and a slice of 0.05, DoScans is given 100.05.
      Ref r(DoScans(self, now + slice, flag));
      if (!r) break;
    }
    EmptyOpt eo = {1, 0};
    int empty = QVt(self)->Empty(QueueOf(self), 0, &eo);
    if (empty < 0) break;
    if (empty) {
      // Reset before the signal and the calls below, because this callback ends by returning
      // False. Code that queues work in the meantime can then install a new one.
      SetObjField(&self->_fIdleProcId, NewRef(Py_None));
      QueuesEmptyOpt qo = {1, 1};
      int all = QueuesEmpty(self, flag, &qo);
      if (all < 0) break;
      // An empty scan queue is not enough for `end`: QueuesEmpty must agree. If it does not, the
      // run's start time is kept and the next idle call continues that run.
      if (all) {
        if (EmitSignal(self, S(end), {}) < 0) break;
        self->_fActiveIdleStart = -1.0;
      }
      // Nothing else to scan: scans skipped as too recent are taken up once
      // their interval has passed.
      if (EnsureDeferredTimer(self) < 0) break;
      Ref r(ScheduleWriteToDatabaseIdle(self, flag));
      if (!r) break;
      if (Log(self, S(Returning_empty)) < 0) break;
      if (LogHasOutput(self)) {
        Ref limit(PyLong_FromLong(10));
        Ref p(limit ? CallMethodArgs(self->_fScanQueue, S(PrintScanQueues), {self->fLog, limit.get()}) : nullptr);
        if (!p) break;
      }
      result = NewRef(Py_False);
    } else {
      if (Log(self, S(Returning_true)) < 0) break;
      // True keeps the callback installed, matching the handle that is still set.
      result = NewRef(Py_True);
    }
  } while (false);
  if (result) {
    // One call that gets through ends the series of failures, so the next failure waits 1 s again.
    self->fIdleRetryDelay = 0.0;
    return result;
  }
  // 11. A caught exception: logged, reported, raised again unless optimised.
  PyObject *etype, *exc, *etb;
  // Fetching clears the error state, so the calls below can run. Normalising makes sure there is
  // an exception instance, and the traceback has to be attached to it by hand.
  PyErr_Fetch(&etype, &exc, &etb);
  PyErr_NormalizeException(&etype, &exc, &etb);
  if (etb) PyException_SetTraceback(exc, etb);
  Py_XDECREF(etype);
  Py_XDECREF(etb);
  // The retry depends on this: when its timer calls _ScheduleIdle, a handle still set would make
  // that call return without installing anything.
  SetObjField(&self->_fIdleProcId, NewRef(Py_None));
  // The exception stays the one being handled while it is reported.
  PyObject *saved = PyErr_GetHandledException();
  // Makes the exception visible through sys.exc_info() during the report; the previous one is put
  // back below.
  PyErr_SetHandledException(exc);
  int ok = Log(self, S(Exception_raised));
  if (ok == 0) {
    Ref reflect(ModuleGlobal("reflect"));
    Ref r(reflect ? CallMethodArgs(reflect.get(), S(ReportCurrentException), {}) : nullptr);
    ok = r ? 0 : -1;
  }
  if (ok == 0) ok = ScheduleIdleRetry(self);
  PyErr_SetHandledException(saved);
  Py_XDECREF(saved);
  // If logging, reporting or setting the retry failed, that newer exception is passed on and the
  // first one is dropped.
  if (ok < 0) {
    Py_DECREF(exc);
    return nullptr;
  }
  // Optimised runs end the failure here, after the report; other runs raise it again.
  if (Py_OptimizeFlag) {
    Py_DECREF(exc);
    Py_RETURN_NONE;
  }
  // PyErr_Restore takes over all three references: a new one to the type, the one held on exc and
  // the new one from PyException_GetTraceback.
  PyErr_Restore(NewRef(reinterpret_cast<PyObject *>(Py_TYPE(exc))), exc, PyException_GetTraceback(exc));
  return nullptr;
}

// ---------------------------------------------------------------------------
// Status and database-write timers.

PyObject *GetStatus(CPassPlanner *self, int) {
  // Builds one record per queue that has entries, plus the waiting count. Queue lengths of 3, 0
  // and 2 give two records, with counts 3 and 2.
  if (CheckConstructed(self) < 0) return nullptr;
  _CScanQueue *q = QueueOf(self);
  Ref list(PyList_New(0));
  if (!list) return nullptr;
  Ref queues(NewRef(q->_fOrderedQueues));
  if (!PyList_Check(queues.get())) {
    PyErr_SetString(PyExc_TypeError, "the scan queue's list of queues is not a list");
    return nullptr;
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(queues.get()); i++) {
    Ref sq(NewRef(PyList_GET_ITEM(queues.get(), i)));
    Ref od(PyObject_GetAttr(sq.get(), S(fOrderedDict)));
    if (!od) return nullptr;
    Py_ssize_t n = PyObject_Length(od.get());
    if (n < 0) return nullptr;
    if (n == 0) continue;
    Ref name(PyObject_GetAttr(sq.get(), S(fScanName)));
    Ref prio(name ? PyObject_GetAttr(sq.get(), S(fPriority)) : nullptr);
    Ref count(prio ? PyLong_FromSsize_t(n) : nullptr);
    if (!count) return nullptr;
    PyObject *argv[3] = {name.get(), prio.get(), count.get()};
    Ref rec(PyObject_Vectorcall(gSingleQueueStatusType, argv, 3, nullptr));
    if (!rec || PyList_Append(list.get(), rec.get()) < 0) return nullptr;
  }
  Py_ssize_t waiting = QVt(self)->GetWaitingCount(q, 0);
  // A count of -1 is an error only together with a pending exception.
  if (waiting == -1 && PyErr_Occurred()) return nullptr;
  Ref w(PyLong_FromSsize_t(waiting));
  if (!w) return nullptr;
  PyObject *argv[2] = {list.get(), w.get()};
  return PyObject_Vectorcall(gScanStatusType, argv, 2, nullptr);
}

namespace {

int UpdateStatus(CPassPlanner *self, int flag) {
  Ref status(GetStatus(self, flag));
  if (!status) return -1;
  // Sent before the test for empty queues, so listeners also get a last status once the work is
  // done.
  if (EmitSignal(self, S(scan_status_update), {AsObj(self), status.get()}) < 0) return -1;
  QueuesEmptyOpt o = {1, 0};
  int empty = QueuesEmpty(self, flag, &o);
  if (empty < 0) return -1;
  if (empty) {
    // Returning 0 ends the timer; with the handle forgotten, EnsureStatusTimeout can start another
    // when work arrives.
    SetObjField(&self->p_fStatusTimeout, NewRef(Py_None));
    return 0;
  }
  return 1;
}

}  // namespace

// Returns 1 to keep the timer, 0 to end it and -1 with an exception set.
int CB_UpdateStatus(CPassPlanner *self, int flag) {
  int r = UpdateStatus(self, flag);
  if (r < 0 && self->p_fStatusTimeout != Py_None) {
    // The main loop drops a timer whose callback raised (a status handler
    // that failed, say): with its handle kept, no idle call would install
    // another, and the status would never be reported again. The timer is
    // removed (in case it was not) and forgotten, so that the next idle call
    // starts a new one; the exception goes on to the main loop.
    PyObject *etype, *exc, *etb;
    // The exception is set aside while the timer is removed, since Python calls must not start
    // with one pending.
    PyErr_Fetch(&etype, &exc, &etb);
    Ref handle(NewRef(self->p_fStatusTimeout));
    SetObjField(&self->p_fStatusTimeout, NewRef(Py_None));
    // If the removal fails as well, its exception takes the place of the first, whose references
    // are released here.
    if (GlueCall(S(timeout_remove), handle.get()) < 0) {
      Py_XDECREF(etype);
      Py_XDECREF(exc);
      Py_XDECREF(etb);
      return -1;
    }
    PyErr_Restore(etype, exc, etb);
  }
  return r;
}

PyObject *EnsureStatusTimeout(CPassPlanner *self, int flag) {
  QueuesEmptyOpt o = {1, 0};
  int empty = QueuesEmpty(self, flag, &o);
  if (empty < 0) return nullptr;
  // Starts a timer only when there is work to report and none is running; it then fires every 1000
  // ms.
  if (empty || self->p_fStatusTimeout != Py_None) Py_RETURN_NONE;
  Ref glue(Glue());
  Ref cb(glue ? PyObject_GetAttr(AsObj(self), S(_CB_UpdateStatus)) : nullptr);
  Ref ms(cb ? PyLong_FromLong(1000) : nullptr);
  if (!ms) return nullptr;
  PyObject *h = CallMethodArgs(glue.get(), S(timeout_add_while_alive), {ms.get(), cb.get(), AsObj(self)});
  if (!h) return nullptr;
  SetObjField(&self->p_fStatusTimeout, h);
  Py_RETURN_NONE;
}

PyObject *ScheduleWriteToDatabaseIdle(CPassPlanner *self, int) {
  // A write still pending covers this request too, so at most one is queued at a time.
  if (self->_fIdleToWriteToDatabase != Py_None) Py_RETURN_NONE;
  Ref glue(Glue());
  Ref cb(glue ? PyObject_GetAttr(AsObj(self), S(_CB_WriteToDatabase)) : nullptr);
  if (!cb) return nullptr;
  PyObject *h = CallMethodArgs(glue.get(), S(idle_add_while_alive), {cb.get(), AsObj(self)});
  if (!h) return nullptr;
  SetObjField(&self->_fIdleToWriteToDatabase, h);
  Py_RETURN_NONE;
}

PyObject *CB_WriteToDatabase(CPassPlanner *self, int) {
  // Reset before the write: whether it succeeds or raises, a later request can queue another.
  SetObjField(&self->_fIdleToWriteToDatabase, NewRef(Py_None));
  Ref ic(PyObject_GetAttr(self->fAnaMgr, S(fInfoCache)));
  Ref r(ic ? CallMethodArgs(ic.get(), S(WriteToDatabase), {}) : nullptr);
  if (!r) return nullptr;
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Python forms.

PyObject *PyQuitting(PP_PSIG) {
  // The Python forms pass 1 as the flag, which functions such as ResumeIdleScans hand on to the
  // calls they make.
  PP_NOPARSE("Quitting")
  return Quitting(AsP(self), 1);
}
PyObject *Py_destroy_impl(PP_PSIG) {
  PP_NOPARSE("_destroy_impl")
  return DestroyImpl(AsP(self), 1);
}
PyObject *PySuspendIdleScans(PP_PSIG) {
  PP_NOPARSE("SuspendIdleScans")
  return SuspendIdleScans(AsP(self), 1);
}
// Checks for a constructed planner here because ResumeIdleScans goes on to look at the queues
// without a check of its own.
PyObject *PyResumeIdleScans(PP_PSIG) {
  PP_NOPARSE("ResumeIdleScans")
  if (CheckConstructed(AsP(self)) < 0) return nullptr;
  return ResumeIdleScans(AsP(self), 1);
}
PyObject *Py_ScheduleIdle(PP_PSIG) {
  PP_NOPARSE("_ScheduleIdle")
  return ScheduleIdle(AsP(self), 1);
}
PyObject *Py_CancelIdle(PP_PSIG) {
  PP_NOPARSE("_CancelIdle")
  return CancelIdle(AsP(self), 1);
}
PyObject *Py_CB_DoIdleAnalysis(PP_PSIG) {
  PP_NOPARSE("_CB_DoIdleAnalysis")
  return CB_DoIdleAnalysis(AsP(self), 1);
}
// Needs no check at this level, as GetStatus starts with one.
PyObject *PyGetStatus(PP_PSIG) {
  PP_NOPARSE("GetStatus")
  return GetStatus(AsP(self), 1);
}
// The timer's callback: 1 becomes True, 0 becomes False and -1 is raised.
PyObject *Py_CB_UpdateStatus(PP_PSIG) {
  PP_NOPARSE("_CB_UpdateStatus")
  if (CheckConstructed(AsP(self)) < 0) return nullptr;
  return BoolOrNull(CB_UpdateStatus(AsP(self), 1));
}
PyObject *Py__EnsureStatusTimeout(PP_PSIG) {
  // The mangled form of a private method name, under which Python code inside the class looks up
  // __EnsureStatusTimeout.
  PP_NOPARSE("_CPassPlanner__EnsureStatusTimeout")
  if (CheckConstructed(AsP(self)) < 0) return nullptr;
  return EnsureStatusTimeout(AsP(self), 1);
}
PyObject *Py_ScheduleWriteToDatabaseIdle(PP_PSIG) {
  PP_NOPARSE("_ScheduleWriteToDatabaseIdle")
  return ScheduleWriteToDatabaseIdle(AsP(self), 1);
}
// ScheduleWriteToDatabaseIdle looks this up by name on the planner and installs it as the idle
// callback.
PyObject *Py_CB_WriteToDatabase(PP_PSIG) {
  PP_NOPARSE("_CB_WriteToDatabase")
  return CB_WriteToDatabase(AsP(self), 1);
}

}  // namespace passplanner
