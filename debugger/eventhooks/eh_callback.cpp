// eventhooks: the first-level monitoring callback (CInitialCallback).  It
// decides from the code-object and thread records whether an event can
// matter to the debugger and hands only those to the server's second-level
// callback.  Nothing that goes wrong here reaches the debugged program.
#include <errno.h>
#include <unistd.h>

#include "eh_module.h"

// An event runs through a chain of tests in Callback, and each can end it early with None or the
// disable object. The code object's record comes first, made on the spot when there is none, then
// the thread's record, its debug policy, a wait on its suspend lock, and the skip test. What is
// left goes to the second-level callback with the same positional arguments. __init__ must have
// run before, since it stores the state pointer and the callback that the chain reads. Helpers
// leave a Python exception pending on failure, and Callback logs and clears it at one place.
static XPy_C_API_Data &D = global_XPy_C_API_Data;

static inline InitialCallbackFields *CF(PyObject *o) { return eh_fields<InitialCallbackFields>(o); }

static int CInitialCallback_init(PyObject *self, PyObject *args, PyObject *kw) {
  int event_id, can_disable;
  PyObject *second;
  if (eh_no_keywords(kw, "CInitialCallback.__init__") < 0) return -1;
  if (!D.PyArg_ParseTuple(args, "iOi:CInitialCallback.__init__", &event_id, &second, &can_disable)) return -1;
  // Looking the module up by definition also works when self is an instance of a Python subclass.
  // The reference is borrowed, so the field takes its own.
  PyObject *mod = gEhApi.PyType_GetModuleByDef(xpy_type(self), gEhModuleDef);
  if (!mod) return -1;
  InitialCallbackFields *f = CF(self);
  xpy_incref(mod);
  // Old references wait in locals until the new values are stored: dropping them can run Python
  // code, which must not meet a half-changed object.
  PyObject *old_mod = f->_mod;
  f->_mod = mod;
  // A plain pointer into the module's state; the reference in _mod keeps it valid.
  f->_fState = static_cast<EhState *>(D.PyModule_GetState(mod));
  f->_fEventId = event_id;
  xpy_incref(second);
  PyObject *old_cb = f->_fSecondCallback;
  f->_fSecondCallback = second;
  f->_fCanReturnDisable = can_disable;
  xpy_xdecref(old_mod);
  xpy_xdecref(old_cb);
  return 0;
}

EhMemberDef gInitialCallbackMembers[] = {
    {"_mod", kEhMemberObjectEx, offsetof(InitialCallbackFields, _mod), kEhMemberReadOnly, nullptr},
    {"_fSecondCallback", kEhMemberObjectEx, offsetof(InitialCallbackFields, _fSecondCallback), kEhMemberReadOnly,
     nullptr},
    {"_fCanReturnDisable", kEhMemberInt, offsetof(InitialCallbackFields, _fCanReturnDisable), kEhMemberReadOnly,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Dropping members can run Python code, so the pending exception is put aside meanwhile. With
// _fState null, a later Callback returns None at its first test.
static void CInitialCallback_finalize(PyObject *self) {
  PyObject *et, *ev, *etb;
  D.PyErr_Fetch(&et, &ev, &etb);
  InitialCallbackFields *f = CF(self);
  xpy_clear(f->_mod);
  xpy_clear(f->_fSecondCallback);
  f->_fState = nullptr;
  D.PyErr_Restore(et, ev, etb);
}

// Returns a new reference to the record, None for an ending thread, or null with an error. A
// record still lacking a name gets it looked up here, and is dropped if that lookup fails.
PyObject *CInitialCallback_GetPerThreadCalledFromCallback(EhState *st) {
  PyObject *rec = CPerThread_GetPerThread_direct(st, nullptr, D._Py_TrueStruct);
  if (rec && rec != D._Py_NoneStruct) {
    PyObject *name = eh_fields<PerThreadFields>(rec)->fThreadName;
    if ((!name || name == D._Py_NoneStruct) && CPerThread_FindThreadName_direct(st, rec) < 0) xpy_clear(rec);
  }
  // None: the thread is ending and gets no record any more.
  if (!rec) eh_fail(st, "CInitialCallback_GetPerThreadCalledFromCallback() failed\n");
  return rec;
}

// The lock serves as a gate: the thread takes it and gives it back at once, so it blocks just
// while someone else holds it. Without fCheckSuspendLock the lock is not touched.
static int CInitialCallback_SuspendIfNeeded_direct(EhState *st, PyObject *thread_rec) {
  PerThreadFields *t = eh_fields<PerThreadFields>(thread_rec);
  if (!t->fCheckSuspendLock) return 0;
  // The id is used for the log lines alone, so a failed conversion is cleared rather than
  // reported.
  long long tid = t->fThreadId ? int_as_long_long(t->fThreadId) : -1;
  D.PyErr_Clear();
  PyObject *lock = t->fSuspendLock;
  if (!lock) {
    D.PyErr_SetString(D.PyExc_RuntimeError, "fSuspendLock is not set");
    eh_fail(st, "CInitialCallback_SuspendIfNeeded_direct() failed\n");
    return -1;
  }
  // Other threads run while acquire waits and could replace the field, so the lock is held by a
  // reference of its own.
  xpy_incref(lock);
  eh_dp(st, kLogThreading, "fCheckSuspendLock is true; acquiring fSuspendLock: thread_id=%i\n", (int)tid);
  PyObject *r = D.PyObject_CallMethod(lock, "acquire", nullptr);
  if (r) {
    xpy_decref(r);
    eh_dp(st, kLogThreading, "acquired fSuspendLock: thread_id=%i\n", (int)tid);
    r = D.PyObject_CallMethod(lock, "release", nullptr);
    if (r) {
      xpy_decref(r);
      eh_dp(st, kLogThreading, "released fSuspendLock: thread_id=%i\n", (int)tid);
    }
  }
  xpy_decref(lock);
  // Null here means that acquire or release failed; release is not tried after a failed acquire.
  if (!r) {
    eh_fail(st, "CInitialCallback_SuspendIfNeeded_direct() failed\n");
    return -1;
  }
  return 0;
}

// 1 when the second-level callback is skipped, 0 when it is called, -1 on
// failure.
static int CInitialCallback_SkipSecondCallback(EhState *st, long event_id, PyObject *code_rec, PyObject *thread_rec) {
  bool start_like = event_id == st->py_start_event_id || event_id == st->py_resume_event_id;
  bool return_like = event_id == st->py_return_event_id || event_id == st->py_yield_event_id;
  if (!start_like && !return_like) {
    eh_dp(st, kLogInitialMonitoringCallbacks, "  CInitialCallback.SkipSecondCallback(): early return of 0; event id %i\n",
          (int)event_id);
    return 0;
  }
  PerCodeObjectFields *c = eh_fields<PerCodeObjectFields>(code_rec);
  PyObject *any_bp = c->fAnyBp;
  // An unset or None fAnyBp counts as "not known yet" and is treated like True. With fAnyBp False,
  // both counts 0 and the thread flag 0, skip is 1; if fReturnEventsNeededCount is 2, a return or
  // yield gets 0 while a start or resume still gets 1.
  bool wanted = c->fStopAtEveryLineCount != 0 || !any_bp || any_bp == D._Py_NoneStruct ||
                any_bp == D._Py_TrueStruct || eh_fields<PerThreadFields>(thread_rec)->fCallSecondCallbackForEveryLine;
  int skip = wanted ? 0 : 1;
  if (skip && return_like && c->fReturnEventsNeededCount != 0) skip = 0;
  eh_dp(st, kLogInitialMonitoringCallbacks, "  CInitialCallback.SkipSecondCallback(): event id %i; returning %i\n",
        (int)event_id, skip);
  return skip;
}

// Report the pending failure through the host's logging and clear it.  The
// thread's handled exception is the failure only for the duration of the
// report, so that the debugged program's own exception state is untouched.
static void report_failure(EhState *st) {
  eh_fail(st, "CInitialCallback_Callback() failed and exception suppressed\n");
  if (!st || !st->log_exception) {
    D.PyErr_Clear();
    return;
  }
  // This takes the exception out of the error indicator and hands over the reference, released at
  // the end.
  PyObject *exc = D.PyErr_GetRaisedException();
  if (!exc) {
    D.PyErr_Clear();
    return;
  }
  PyObject *previous = D.PyErr_GetHandledException();
  D.PyErr_Clear();
  D.PyErr_SetHandledException(exc);
  PyObject *r = do_two_arg_call(st->log_exception, D._Py_NoneStruct, D._Py_TrueStruct);
  if (!r) {
    eh_fail(st, "LogException() failed and exception suppressed\n");
    D.PyErr_Clear();
  }
  xpy_xdecref(r);
  // Setting the handled exception does not take over the reference, so both exceptions are still
  // released below. A null previous puts back the state of no handled exception.
  D.PyErr_SetHandledException(previous);
  xpy_xdecref(previous);
  xpy_decref(exc);
}

static PyObject *CInitialCallback_Callback(PyObject *self, PyObject *defining_class, PyObject *const *args,
                                           size_t nargsf, PyObject *kwnames) {
  InitialCallbackFields *f = CF(self);
  EhState *st = f->_fState;
  // Covers an object not initialised or already finalized, a cleared module, and a state whose
  // process id differs from gEhProcessId.
  if (!st || !f->_mod || !st->per_thread_type || gEhProcessId != st->pid) return xpy_new_none();
  // The top bit of nargsf is a vectorcall flag, not part of the count: 2 with the flag set gives
  // 2.
  Py_ssize_t nargs = (Py_ssize_t)(nargsf & ~EH_VECTORCALL_OFFSET);
  // These stand before the first goto because C++ forbids jumping past an initialised variable
  // into its scope.
  int saved_errno = 0;
  bool restore_errno = false;
  PyObject *result = nullptr;
  PyObject *code_rec = nullptr, *thread_rec = nullptr, *frame = nullptr;
  int skip, internal, policy;
  if (nargs <= 0) {
    D._PyErr_BadInternalCall(__FILE__, __LINE__);
    goto failed;
  }
  if (st->save_and_restore_errno) {
    saved_errno = errno;
    restore_errno = true;
  }
  // The target is tested first so that no repr is built when this log is off.
  if (eh_target(st, kLogInitialMonitoringCallbacks))
    eh_dp(st, kLogInitialMonitoringCallbacks, "Initial callback called for %s; second callback is %s\n",
          get_dprintf_repr_str1(st->dp_data, args[0]), get_dprintf_repr_str2(st->dp_data, f->_fSecondCallback));

  code_rec = CPerCodeObject_GetExistingPerCodeObject_direct(st, args[0]);
  if (!code_rec) {
    eh_fail(st, "CInitialCallback_GetPerCodeObjectCalledFromCallback() failed\n");
    goto failed;
  }
  // A frame can supply a better pathname through its globals. Once the update succeeds with a real
  // frame it resets fCreatedWithoutFrame, so later events skip this step.
  if (code_rec == D._Py_NoneStruct || eh_fields<PerCodeObjectFields>(code_rec)->fCreatedWithoutFrame) {
    frame = eh_current_frame();
    int ok;
    if (code_rec == D._Py_NoneStruct) {
      xpy_clear(code_rec);
      code_rec = do_two_arg_call(st->per_code_object_type, args[0], frame);
      ok = code_rec != nullptr;
    } else {
      ok = CPerCodeObject_UpdatePathnameFromFrame_direct(st, code_rec, frame) == 0;
    }
    xpy_clear(frame);
    if (!ok) {
      eh_fail(st, "CInitialCallback_GetPerCodeObjectCalledFromCallback() failed\n");
      goto failed;
    }
  }
  internal = eh_truth(eh_fields<PerCodeObjectFields>(code_rec)->fIsInternal);
  if (internal < 0) goto failed;
  if (internal) {
    // The disable object asks for no more such events from this place. Where the flag forbids it,
    // None is returned and the next event is tested again.
    if (f->_fCanReturnDisable) {
      if (eh_target(st, kLogInitialMonitoringCallbacks))
        eh_dp(st, kLogInitialMonitoringCallbacks, "Disabling monitoring callbacks for %s\n",
              get_dprintf_repr_str1(st->dp_data, args[0]));
      xpy_incref(st->disable);
      result = st->disable;
    } else {
      if (eh_target(st, kLogInitialMonitoringCallbacks))
        eh_dp(st, kLogInitialMonitoringCallbacks, "Ignoring callback for %s\n",
              get_dprintf_repr_str1(st->dp_data, args[0]));
      result = xpy_new_none();
    }
    goto done;
  }

  thread_rec = CInitialCallback_GetPerThreadCalledFromCallback(st);
  if (!thread_rec) goto failed;
  if (thread_rec == D._Py_NoneStruct) {
    result = xpy_new_none();
    goto done;
  }
  policy = CPerThread_GetDebugPolicy_direct(st, thread_rec);
  // This test precedes the suspend lock, so a thread with policy 0 does not wait there.
  if (policy == 0) {
    result = xpy_new_none();
    goto done;
  }
  // -1 can also be a real policy value; a pending exception tells the two apart.
  if (policy == -1 && D.PyErr_Occurred()) goto failed;
  if (CInitialCallback_SuspendIfNeeded_direct(st, thread_rec) < 0) goto failed;
  // Read after the wait, so counts and breakpoint flags changed while the thread was held are
  // taken into account.
  skip = CInitialCallback_SkipSecondCallback(st, f->_fEventId, code_rec, thread_rec);
  if (skip) {
    result = xpy_new_none();
    goto done;
  }
  if (!f->_fSecondCallback) {
    D.PyErr_SetString(D.PyExc_RuntimeError, "no second-level callback");
    goto failed;
  }
  {
    // Held for the call: the server may give this object another callback
    // while its current one runs.
    PyObject *second = f->_fSecondCallback;
    xpy_incref(second);
    // The bare count is passed, without the offset flag, so the callee may not write to the slot
    // before args.
    result = gEhApi.PyObject_Vectorcall(second, args, (size_t)nargs, nullptr);
    xpy_decref(second);
  }
  if (!result) goto failed;
  goto done;

// Falls through into done, so both ways release the records, and the interpreter gets None instead
// of an error.
failed:
  report_failure(st);
  result = xpy_new_none();
done:
  xpy_xdecref(code_rec);
  xpy_xdecref(thread_rec);
  // Comes after the releases, which can run code that changes errno.
  if (restore_errno) errno = saved_errno;
  return result;
}

static PyMethodDef gInitialCallbackMethods[] = {
    {"Callback", AS_METH(CInitialCallback_Callback), EH_METH_METHOD | EH_METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

static EhTypeSlot gInitialCallbackSlots[] = {
    {kEhTpInit, reinterpret_cast<void *>(CInitialCallback_init)},
    {kEhTpMembers, gInitialCallbackMembers},
    {kEhTpMethods, gInitialCallbackMethods},
    {kEhTpFinalize, reinterpret_cast<void *>(CInitialCallback_finalize)},
    {0, nullptr},
};

EhTypeSpec gInitialCallbackSpec = {"eventhooks.CInitialCallback", (int)sizeof(InitialCallbackFields), 0,
                                   (unsigned)(EH_TPFLAGS_DEFAULT | EH_TPFLAGS_BASETYPE), gInitialCallbackSlots};
