// eventhooks: per-thread records (CPerThread), reachable from the running
// thread through thread-specific storage and a capsule in the thread-state
// dictionary.
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "eh_module.h"

// Keeps one record of debugger state per thread id in a dictionary that hangs on the record class,
// and finds the calling thread's record quickly. A lookup tries the block in thread-specific
// storage, then the capsule in the thread-state dictionary, then the class dictionary, where a
// missing record can be created. The capsule owns a reference to its record, and its destructor
// takes the record out of the class dictionary and clears it when the thread state goes. Block and
// record point at each other without owning, so code that drops one side must reset the other.
// Class-level callbacks hear of new records and supply debug policy and thread name on demand.
static XPy_C_API_Data &D = global_XPy_C_API_Data;

static inline PerThreadFields *TF(PyObject *o) { return eh_fields<PerThreadFields>(o); }

// Returns a new reference to the registry of records, or NULL with an exception. If the class
// attribute has been deleted, an empty dictionary is put in its place; any other lookup error goes
// to the caller.
static PyObject *per_thread_dict(EhState *st) {
  PyObject *d = eh_class_attr(st->per_thread_type, "_fPerThreadDict");
  if (d || !eh_error_is(D.PyExc_AttributeError)) return d;
  D.PyErr_Clear();
  d = D.PyDict_New();
  if (d && D.PyObject_SetAttrString(st->per_thread_type, "_fPerThreadDict", d) < 0) xpy_clear(d);
  return d;
}

// Gives the class an empty registry and sets its three callbacks to None, which the readers take
// as "no callback set". Returns -1 with an exception on failure.
int eh_init_per_thread_class(EhState *st, PyObject *cls) {
  PyObject *d = D.PyDict_New();
  if (!d) return -1;
  int r = D.PyObject_SetAttrString(cls, "_fPerThreadDict", d);
  xpy_decref(d);
  if (r < 0) return -1;
  const char *names[] = {"_fDebugPolicyCallback", "_fNewPerThreadCreatedCallback", "_fGetThreadNameCallback"};
  for (const char *n : names)
    if (D.PyObject_SetAttrString(cls, n, D._Py_NoneStruct) < 0) return -1;
  PyObject *builtins = D.PyEval_GetBuiltins();
  PyObject *object_type = builtins ? D.PyDict_GetItemString(builtins, "object") : nullptr;
  if (!object_type) {
    // PyDict_GetItemString can return NULL without setting an exception, so one is supplied here
    // to keep the -1 result meaningful.
    if (!D.PyErr_Occurred()) D.PyErr_SetString(D.PyExc_RuntimeError, "builtins.object not found");
    return -1;
  }
  // A bare object() equals only itself, so this key cannot clash with entries that other code
  // keeps in the same thread-state dictionary.
  st->tstate_dict_key = D.PyObject_CallObject(object_type, nullptr);
  return st->tstate_dict_key ? 0 : -1;
}

// fThreadId doubles as the sign of a live record: it is NULL before __init__ has stored it and
// again after CPerThread_Clear_direct.
static bool record_ready(PyObject *rec) {
  if (TF(rec)->fThreadId) return true;
  D.PyErr_SetString(D.PyExc_RuntimeError, "CPerThread record is not initialised or has been cleared");
  return false;
}

// ---- thread states being cleared ------------------------------------------------------

// The interpreter drops a thread state's dictionary, and with it the
// record's capsule, when it clears the thread state; finalizers that run
// later in that clearing can still produce events in the thread.  Asking for
// the dictionary then would make a new one that nobody clears, and a record
// registered in it would outlive its thread.  The capsule destructor marks
// the calling thread's state as cleared; the mark names the thread state by
// address and id, so a later thread state at the same address is not taken
// for it.
struct ClearedThreadState {
  PyThreadState *tstate;
  uint64_t id;
};
static thread_local ClearedThreadState tCleared = {nullptr, 0};

// Nonzero while a capsule is being stored: a capsule destroyed then was
// replaced, its thread state lives on.
static int gReplacingCapsule = 0;

// Both parts of the mark must match. If the marked state was at some address with id 5 and a new
// state at that address has id 9, the result is false.
static bool being_cleared(PyThreadState *ts) {
  return ts && tCleared.tstate == ts && tCleared.id == gEhApi.PyThreadState_GetID(ts);
}

// The capsule of `rec` is going away outside a replacement: when it belongs
// to the calling thread state, that state is being cleared.
static void note_capsule_dropped(PyObject *rec) {
  PerThreadFields *f = TF(rec);
  // A record without a thread id was never set up or is already cleared, so it cannot tell which
  // thread it belonged to.
  if (gReplacingCapsule || !f->fThreadId) return;
  long long tid = int_as_long_long(f->fThreadId);
  // -1 is both a possible value and the error result, so only a pending exception makes it a
  // failure. The error is dropped because the destructor calling this has nobody to report it to.
  if (tid == -1 && D.PyErr_Occurred()) {
    D.PyErr_Clear();
    return;
  }
  if ((unsigned long)tid != D.PyThread_get_thread_ident()) return;
  // Only a record that this very thread state looked up proves that the
  // state being cleared is the calling one.
  PyThreadState *ts = D.PyThreadState_Get();
  // The thread id alone is not enough, as one operating system thread can have several thread
  // states over time. The block records which of them made the lookup.
  if (!f->_fPyTssData || f->_fPyTssData->tstate != ts) return;
  tCleared.tstate = ts;
  tCleared.id = gEhApi.PyThreadState_GetID(ts);
}

// ---- thread-specific storage ----------------------------------------------------------

// Detach the storage block of the calling thread and free it.
static int detach_current_block(EhState *st, PyTssData *block) {
  // The slot is emptied before the block is freed; the other way round, a failure here would leave
  // the slot pointing at freed memory.
  if (D.PyThread_tss_set(st->tss_key, nullptr) != 0) {
    if (!D.PyErr_Occurred()) D.PyErr_SetString(D.PyExc_RuntimeError, "PyThread_tss_set failed");
    eh_fail(st, "Failure in %s()\n", "CPerThread_DetachPyTssData_direct");
    return -1;
  }
  // The back pointer is reset only if it still names this block, since the record may have been
  // given a newer one in the meantime.
  if (block->per_thread && TF(block->per_thread)->_fPyTssData == block) TF(block->per_thread)->_fPyTssData = nullptr;
  memset(block, 0, sizeof(*block));
  free(block);
  return 0;
}

// Makes `rec` the record that the calling thread's next lookup finds at once. Afterwards the
// thread has exactly one block and the record points at it.
static int store_in_tss(EhState *st, PyObject *rec) {
  PyThreadState *ts = D.PyThreadState_Get();
  PyTssData *cur = static_cast<PyTssData *>(D.PyThread_tss_get(st->tss_key));
  // If the old block belongs to this same record, detaching also resets the record's back pointer,
  // so the test further down does not touch the freed block.
  if (cur && detach_current_block(st, cur) < 0) return -1;
  PerThreadFields *f = TF(rec);
  if (f->_fPyTssData) {
    // A block of some other thread state: the owner's own lookup frees it.
    f->_fPyTssData->per_thread = nullptr;
    f->_fPyTssData = nullptr;
  }
  PyTssData *block = static_cast<PyTssData *>(calloc(1, sizeof(PyTssData)));
  if (!block) {
    D.PyErr_NoMemory();
    return -1;
  }
  // The block borrows the record. CPerThread_Clear_direct zeroes the block before the record goes
  // away, which is what keeps this pointer from dangling.
  block->per_thread = rec;
  block->tstate = ts;
  if (D.PyThread_tss_set(st->tss_key, block) != 0) {
    free(block);
    if (!D.PyErr_Occurred()) D.PyErr_SetString(D.PyExc_RuntimeError, "PyThread_tss_set failed");
    return -1;
  }
  // Linked only after the slot was set, so the failure path above can free the block without
  // leaving a pointer to it in the record.
  f->_fPyTssData = block;
  return 0;
}

// ---- capsule ---------------------------------------------------------------------

static void CPerThread_Clear_direct(EhState *st, PyObject *rec);

// Capsule destructor: unregisters and clears the record of a thread state that drops its
// dictionary, then releases the capsule's reference. It can run in the middle of other work, so
// the pending exception is saved on entry and restored on each way out.
static void CPerThread_DiscardPerThread_direct(PyObject *capsule) {
  PyObject *et, *ev, *etb;
  D.PyErr_Fetch(&et, &ev, &etb);
  D.PyCapsule_SetDestructor(capsule, nullptr);
  PyObject *rec = static_cast<PyObject *>(D.PyCapsule_GetPointer(capsule, nullptr));
  if (!rec) {
    D.PyErr_Clear();
    D.PyErr_Restore(et, ev, etb);
    return;
  }
  PerThreadFields *f = TF(rec);
  // Has to come before the clearing below, which wipes the thread id and the storage block that
  // this check reads.
  note_capsule_dropped(rec);
  PyObject *mod = f->mod;
  // Clearing the record releases its reference to the module. This extra one keeps the module, and
  // the state `st` points to, alive until the end of the function.
  xpy_xincref(mod);
  EhState *st = eh_state_of(rec);
  // When a newer capsule has already been registered for the record, its pointer must stay.
  if (f->_fCapsule == capsule) f->_fCapsule = nullptr;
  if (st && st->per_thread_type && f->fThreadId) {
    PyObject *d = per_thread_dict(st);
    PyObject *key = f->fThreadId;
    xpy_incref(key);
    PyObject *found = d ? D.PyObject_GetItem(d, key) : nullptr;
    // An absent entry is normal here: the record may have been taken out of the dictionary
    // earlier, or never put in.
    if (!found && eh_error_is(D.PyExc_KeyError)) D.PyErr_Clear();
    if (found) {
      // What gets cleared is the object found under the thread id, which need not be `rec`. It is
      // left alone if it could not be removed or is not a record.
      if (D.PyObject_DelItem(d, key) == 0 && xpy_type_check(found, st->per_thread_type)) CPerThread_Clear_direct(st, found);
      xpy_decref(found);
    }
    xpy_decref(key);
    xpy_xdecref(d);
    if (D.PyErr_Occurred()) {
      eh_fail(st, "Exception in CPerThread_DiscardPerThread_direct()\n");
      eh_fail(st, "Exception in CPerThread_CapsuleDestructor()\n");
    }
  }
  D.PyErr_Clear();
  // Gives back the reference taken when the capsule was made. It may be the last one, so `rec` is
  // not used after this.
  xpy_decref(rec);
  xpy_xdecref(mod);
  D.PyErr_Clear();
  D.PyErr_Restore(et, ev, etb);
}

// Ties the record to the calling thread state by a capsule that owns a reference to it. A result
// of 0 does not promise a capsule: nothing is done for a record of another thread or for a thread
// state being cleared.
static int CPerThread_RegisterThreadStateDictCapsule_direct(EhState *st, PyObject *rec) {
  PerThreadFields *f = TF(rec);
  if (f->_fCapsule) return 0;
  if (!record_ready(rec)) return -1;
  long long tid = int_as_long_long(f->fThreadId);
  if (tid == -1 && D.PyErr_Occurred()) {
    eh_fail(st, "Failure in %s()\n", "CPerThread_TryRegisterThreadStateDictCapsule_direct");
    return -1;
  }
  // The thread-state dictionary at hand is the caller's, so a record of another thread has to wait
  // until that thread looks itself up.
  if ((unsigned long)tid != D.PyThread_get_thread_ident()) return 0;
  // A thread state being cleared gets no new capsule (see being_cleared).
  if (being_cleared(D.PyThreadState_Get())) return 0;
  PyObject *dict = D.PyThreadState_GetDict();
  if (!dict) {
    if (!D.PyErr_Occurred()) D.PyErr_SetString(D.PyExc_RuntimeError, "No PyThreadState dict");
    return -1;
  }
  PyObject *capsule = D.PyCapsule_New(rec, nullptr, CPerThread_DiscardPerThread_direct);
  if (!capsule) return -1;
  xpy_incref(rec);  // owned by the capsule
  f->_fCapsule = capsule;
  // Storing under a key already in use destroys the old capsule at once, inside this call. The
  // counter tells its destructor that the thread state is not ending.
  ++gReplacingCapsule;
  int r = D.PyDict_SetItem(dict, st->tstate_dict_key, capsule);
  --gReplacingCapsule;
  if (r < 0) {
    // The capsule goes at once and takes its reference with it.
    f->_fCapsule = nullptr;
    // Without its destructor the capsule can be released below without touching the class
    // dictionary, so the record's reference is returned by hand.
    D.PyCapsule_SetDestructor(capsule, nullptr);
    xpy_decref(rec);
  }
  // After a successful store the thread-state dictionary is the only owner, so the capsule lives
  // exactly as long as its entry there.
  xpy_decref(capsule);
  return r < 0 ? -1 : 0;
}

// ---- clearing ----------------------------------------------------------------------

static EhMemberDef *members();

// Cuts the record's links to its thread and releases the objects it holds. It can be called again
// on a cleared record, and `st` may be NULL.
static void CPerThread_Clear_direct(EhState *st, PyObject *rec) {
  PerThreadFields *f = TF(rec);
  // A capsule still alive keeps its reference (and its destructor): the
  // record stays valid for as long as a thread state can reach it.
  f->_fCapsule = nullptr;
  if (PyTssData *block = f->_fPyTssData) {
    f->_fPyTssData = nullptr;
    // A zeroed block tells its owner that it is stale: the lookup in that thread sees no record in
    // it, detaches it and frees it.
    memset(block, 0, sizeof(*block));
    // Only the calling thread's slot can be reset from here, so a block held by another thread
    // must not be freed, or that thread would read freed memory.
    if (st && st->tss_key && D.PyThread_tss_get(st->tss_key) == block) {
      if (D.PyThread_tss_set(st->tss_key, nullptr) != 0) {
        eh_fail(st, "Failure in %s()\n", "CPerThread_DetachPyTssData_direct");
        D.PyErr_Clear();
      } else {
        free(block);
      }
    }
  }
  f->_fState = nullptr;
  // The member table drives the release, so an object field missing from gPerThreadMembers would
  // never be released. Offsets count from the start of the object, as the table has been adjusted
  // for the header by then.
  for (EhMemberDef *m = members(); m->name; ++m) {
    if (m->type != kEhMemberObjectEx) continue;
    PyObject *&slot = *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(rec) + m->offset);
    xpy_clear(slot);
  }
}

// Runs when the record dies, also for one whose __init__ failed or never ran, where the fields are
// still NULL. The pending exception is preserved because destruction can happen while one is on
// its way.
static void CPerThread_finalize(PyObject *self) {
  PyObject *et, *ev, *etb;
  D.PyErr_Fetch(&et, &ev, &etb);
  EhState *st = eh_state_of(self);
  if (!st) D.PyErr_Clear();
  CPerThread_Clear_direct(st, self);
  if (D.PyErr_Occurred()) {
    eh_fail(st, "Exception in %s()\n", "CPerThread_finalize");
    D.PyErr_Clear();
  }
  D.PyErr_Restore(et, ev, etb);
}

// ---- construction -------------------------------------------------------------------

static PyObject *create_threading_lock(EhState *st) {
  PyObject *lock_type = st->threading_module ? D.PyObject_GetAttrString(st->threading_module, "Lock") : nullptr;
  PyObject *lock = lock_type ? eh_call0(lock_type) : nullptr;
  xpy_xdecref(lock_type);
  if (!lock) {
    if (!D.PyErr_Occurred()) D.PyErr_SetString(D.PyExc_RuntimeError, "eventhooks module has been cleared");
    eh_fail(st, "Exception in CreateThreadingLock()\n");
  }
  return lock;
}

// Takes the thread id as its one argument, fills the record, and registers it before announcing it
// to the callback. The id may be that of another thread; the record then gets its capsule when
// that thread first looks itself up.
static int CPerThread_init(PyObject *self, PyObject *args, PyObject *kw) {
  PyObject *thread_id;
  if (eh_no_keywords(kw, "CPerThread.__init__") < 0) return -1;
  if (!D.PyArg_ParseTuple(args, "O:CPerThread.__init__", &thread_id)) return -1;
  PyObject *mod = gEhApi.PyType_GetModuleByDef(xpy_type(self), gEhModuleDef);
  EhState *st = mod ? static_cast<EhState *>(D.PyModule_GetState(mod)) : nullptr;
  if (!st) return -1;
  PerThreadFields *f = TF(self);
  // A second __init__ is refused because the plain assignments below would lose the lock and the
  // set that the record already owns.
  if (f->fThreadId || !st->per_thread_type) {
    D.PyErr_SetString(D.PyExc_RuntimeError, f->fThreadId ? "CPerThread record is already initialised"
                                                          : "eventhooks module has been cleared");
    eh_fail(st, "Exception in CPerThread.__init__\n");
    return -1;
  }
  // Everything that can fail is created before the first field is written, so a failure here
  // leaves the record plainly uninitialised.
  PyObject *lock = create_threading_lock(st);
  PyObject *stepping = lock ? D.PySet_New(nullptr) : nullptr;
  if (!stepping) {
    xpy_xdecref(lock);
    eh_fail(st, "Exception in CPerThread.__init__\n");
    return -1;
  }
  set_field(f->mod, mod);
  f->_fState = st;
  f->_fCapsule = nullptr;
  // Must be set before the capsule is registered, which refuses a record without a thread id.
  set_field(f->fThreadId, thread_id);
  f->fCallSecondCallbackForEveryLine = 0;
  set_field(f->fOuterMostFrame, D._Py_NoneStruct);
  set_field(f->fStopFrame, D._Py_NoneStruct);
  set_field(f->fDontStopLinenoRange, D._Py_NoneStruct);
  set_field(f->fReturnFrame, D._Py_NoneStruct);
  set_field(f->fStopAtNextLine, D._Py_FalseStruct);
  // -1 means that the policy has not been asked for yet; see CPerThread_GetDebugPolicy_direct.
  f->fDebugPolicy = -1;
  // The new reference moves into the field, as does that of the set below, so neither is released
  // here.
  f->fSuspendLock = lock;
  f->fCheckSuspendLock = 0;
  set_field(f->fThreadName, D._Py_NoneStruct);
  f->fExitingWithException = 0;
  f->fSteppingCodeObjects = stepping;
  f->_fPyTssData = nullptr;

  // The capsule goes first. If it replaces one of an older record for the same thread, that
  // capsule's destructor removes whatever the class dictionary holds under this id, and would
  // remove and clear the new record if it were already there.
  int r = CPerThread_RegisterThreadStateDictCapsule_direct(st, self);
  if (r == 0) {
    PyObject *d = per_thread_dict(st);
    r = d ? D.PyObject_SetItem(d, thread_id, self) : -1;
    xpy_xdecref(d);
  }
  if (r == 0) {
    // Called last, so a callback that looks up the same thread finds this record instead of
    // creating a second one.
    PyObject *cb = eh_class_attr(st->per_thread_type, "_fNewPerThreadCreatedCallback");
    if (!cb) {
      r = -1;
    } else {
      if (cb != D._Py_NoneStruct) {
        PyObject *res = eh_call_untraced(cb, self);
        if (!res) r = -1;
        xpy_xdecref(res);
      }
      xpy_decref(cb);
    }
  }
  if (r < 0) {
    eh_fail(st, "Exception in CPerThread_RegisterPerThread_direct()\n");
    eh_fail(st, "Exception in CPerThread.__init__\n");
    return -1;
  }
  return 0;
}

// ---- lookup -------------------------------------------------------------------------

static PyObject *CPerThread_SlowGetPerThread_direct(EhState *st, PyObject *key, PyObject *create) {
  PyObject *d = per_thread_dict(st);
  PyObject *rec = d ? D.PyObject_GetItem(d, key) : nullptr;
  xpy_xdecref(d);
  if (!rec && eh_error_is(D.PyExc_KeyError)) {
    D.PyErr_Clear();
    int make = eh_truth(create);
    if (make == 0)
      rec = xpy_new_none();
    else if (make > 0)
      rec = do_one_arg_call(st->per_thread_type, key);
  }
  if (!rec) eh_fail(st, "Exception in %s ()\n", "CPerThread_SlowGetPerThread_direct");
  return rec;
}

// Returns a new reference to the record of `thread_id`, where NULL or None means the calling
// thread. The result is None if there is no record and `create` is false, and NULL with an
// exception on failure. Only the calling thread's own record is cached in thread-specific storage.
PyObject *CPerThread_GetPerThread_direct(EhState *st, PyObject *thread_id, PyObject *create) {
  if (!st->per_thread_type || !st->tss_key) {
    D.PyErr_SetString(D.PyExc_RuntimeError, "eventhooks module has been cleared");
    eh_fail(st, "Exception in CPerThread_GetPerThread_direct()\n");
    return nullptr;
  }
  unsigned long me = D.PyThread_get_thread_ident();
  bool for_me = true;
  if (thread_id && thread_id != D._Py_NoneStruct) {
    long long tid = int_as_long_long(thread_id);
    if (tid == -1 && D.PyErr_Occurred()) {
      eh_fail(st, "Exception in CPerThread_GetPerThread_direct()\n");
      return nullptr;
    }
    for_me = (unsigned long)tid == me;
  }
  PyObject *rec = nullptr;
  if (for_me) {
    PyThreadState *ts = D.PyThreadState_Get();
    PyTssData *block = static_cast<PyTssData *>(D.PyThread_tss_get(st->tss_key));
    if (block) {
      // The slot belongs to the operating system thread, the record to a thread state. A block
      // left by an earlier thread state on this thread, or emptied when its record was cleared, is
      // dropped and the slower steps follow.
      if (block->per_thread && block->tstate == ts) {
        xpy_incref(block->per_thread);
        return block->per_thread;
      }
      if (detach_current_block(st, block) < 0) {
        eh_fail(st, "Exception in CPerThread_GetPerThread_direct()\n");
        return nullptr;
      }
    }
    if (being_cleared(ts)) {
      // The thread is ending: a record registered for it now would never
      // be dropped.  Only an existing one is returned.
      PyObject *key = D.PyLong_FromLongLong((long long)me);
      // Passing False for `create` overrides the caller's wish, and the result is returned without
      // a capsule or a storage block.
      rec = key ? CPerThread_SlowGetPerThread_direct(st, key, D._Py_FalseStruct) : nullptr;
      xpy_xdecref(key);
      if (!rec) eh_fail(st, "Exception in CPerThread_GetPerThread_direct()\n");
      return rec;
    }
    PyObject *dict = D.PyThreadState_GetDict();
    if (!dict) {
      if (!D.PyErr_Occurred()) D.PyErr_SetString(D.PyExc_RuntimeError, "No PyThreadState dict");
      eh_fail(st, "Exception in CPerThread_GetPerThread_direct()\n");
      return nullptr;
    }
    PyObject *capsule = D.PyDict_GetItem(dict, st->tstate_dict_key);
    if (capsule) {
      rec = static_cast<PyObject *>(D.PyCapsule_GetPointer(capsule, nullptr));
      // A capsule can outlive the clearing of its record. Such a record has no thread id, and the
      // search goes on in the class dictionary.
      if (rec && TF(rec)->fThreadId) {
        xpy_incref(rec);
      } else {
        D.PyErr_Clear();
        rec = nullptr;
      }
    }
  }
  if (!rec) {
    PyObject *key = (thread_id && thread_id != D._Py_NoneStruct) ? thread_id : nullptr;
    if (key)
      xpy_incref(key);
    else
      key = D.PyLong_FromLongLong((long long)me);
    rec = key ? CPerThread_SlowGetPerThread_direct(st, key, create) : nullptr;
    xpy_xdecref(key);
    if (!rec) {
      eh_fail(st, "Exception in CPerThread_GetPerThread_direct()\n");
      return nullptr;
    }
    // A record of another thread must not enter the caller's storage: if thread 7 asks for thread
    // 9 and the result were cached, thread 7 would get that record as its own next time.
    if (rec == D._Py_NoneStruct || !for_me) return rec;
  }
  // The class dictionary is an ordinary attribute that Python code can change, so the object is
  // checked before its fields are read as those of a record.
  if (!xpy_type_check(rec, st->per_thread_type) || !record_ready(rec)) {
    if (!D.PyErr_Occurred()) D.PyErr_SetString(D.PyExc_TypeError, "thread record must be a CPerThread");
  } else if (CPerThread_RegisterThreadStateDictCapsule_direct(st, rec) == 0 && store_in_tss(st, rec) == 0) {
    return rec;
  }
  eh_fail(st, "CPerThread_StorePerThreadForCurrentThreadInPyTss_direct()\n");
  eh_fail(st, "Exception in CPerThread_GetPerThread_direct()\n");
  xpy_decref(rec);
  return nullptr;
}

// Returns the cached policy, or asks the class callback with the thread id and caches the answer.
// Because -1 also stands for "not known", callers must check for a pending exception to tell a
// failure from an answer of -1, which is asked for anew each time.
int CPerThread_GetDebugPolicy_direct(EhState *st, PyObject *rec) {
  PerThreadFields *f = TF(rec);
  if (f->fDebugPolicy != -1) return f->fDebugPolicy;
  PyObject *cb = eh_class_attr(st->per_thread_type, "_fDebugPolicyCallback");
  if (!cb && eh_error_is(D.PyExc_AttributeError)) {
    D.PyErr_Clear();
    if (D.PyObject_SetAttrString(st->per_thread_type, "_fDebugPolicyCallback", D._Py_NoneStruct) == 0)
      cb = xpy_new_none();
  }
  if (!cb) {
    eh_fail(st, "Exception in CPerThread_get_fDebugPolicyCallback()\n");
    return -1;
  }
  int policy = -1;
  // Without a callback the policy is 1, and it is cached like an answer from one.
  if (cb == D._Py_NoneStruct) {
    policy = 1;
  } else if (record_ready(rec)) {
    PyObject *r = do_one_arg_call(cb, f->fThreadId);
    if (r) {
      long long v = int_as_long_long(r);
      xpy_decref(r);
      if (!(v == -1 && D.PyErr_Occurred())) {
        // Cut to an int, a policy such as 1 << 32 would read as 0.
        if (v < INT_MIN || v > INT_MAX)
          D.PyErr_SetString(*gEhApi.PyExc_OverflowError, "debug policy does not fit in a C int");
        else
          policy = (int)v;
      }
    }
  }
  xpy_decref(cb);
  if (D.PyErr_Occurred()) {
    f->fDebugPolicy = -1;
    eh_fail(st, "Exception in CPerThread_GetDebugPolicy_direct()\n");
    return -1;
  }
  f->fDebugPolicy = policy;
  return policy;
}

// Asks the callback for a name unless the record has one. A result of 0 does not promise a name:
// with no callback, or one that returns None, the field stays None and the next call tries again.
int CPerThread_FindThreadName_direct(EhState *st, PyObject *rec) {
  PerThreadFields *f = TF(rec);
  if (f->fThreadName && f->fThreadName != D._Py_NoneStruct) return 0;
  PyObject *cb = eh_class_attr(st->per_thread_type, "_fGetThreadNameCallback");
  int r = cb ? 0 : -1;
  if (cb && cb != D._Py_NoneStruct) {
    PyObject *name = do_one_arg_call(cb, rec);
    if (name) {
      xpy_clear(f->fThreadName);
      // The callback's result is already a new reference and moves into the field without another
      // increment.
      f->fThreadName = name;
    } else {
      r = -1;
    }
  }
  xpy_xdecref(cb);
  if (r < 0) eh_fail(st, "Exception in CPerThread_FindThreadName_direct()\n");
  return r;
}

// ---- methods --------------------------------------------------------------------------

static PyObject *CPerThread_GetPerThread(PyObject *cls, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  EhState *st = eh_state_of_type(cls);
  if (!st) return nullptr;
  PyObject *tid = nullptr, *create = nullptr;
  FastcallArg spec[] = {{"thread_id", 0, D._Py_NoneStruct, &tid},
                        {"create", 1, D._Py_TrueStruct, &create},
                        {nullptr, 0, nullptr, nullptr}};
  PyObject *r = ParseFastcallArgs(spec, args, nargs, kwnames) < 0 ? nullptr
                                                                    : CPerThread_GetPerThread_direct(st, tid, create);
  if (!r) eh_fail(st, "Exception in CPerThread_GetPerThread()\n");
  return r;
}

static PyObject *CPerThread_GetAllPerThreads(PyObject *cls, PyObject *const *args, Py_ssize_t nargs,
                                             PyObject *kwnames) {
  EhState *st = eh_state_of_type(cls);
  if (!st) return nullptr;
  FastcallArg spec[] = {{nullptr, 0, nullptr, nullptr}};
  PyObject *r = nullptr;
  if (ParseFastcallArgs(spec, args, nargs, kwnames) == 0) {
    PyObject *d = per_thread_dict(st);
    // The values are copied into a list, so the caller can walk it while threads come and go.
    r = d ? D.PyMapping_Values(d) : nullptr;
    xpy_xdecref(d);
    if (!r) eh_fail(st, "Exception in CPerThread_GetAllPerThreads_direct()\n");
  }
  if (!r) eh_fail(st, "Exception in CPerThread_GetAllPerThreads()\n");
  return r;
}

// Replaces the policy callback and makes the existing records forget the answers of the old one.
// None, the default, removes the callback.
static PyObject *CPerThread_SetDebugPolicyCallback(PyObject *cls, PyObject *const *args, Py_ssize_t nargs,
                                                   PyObject *kwnames) {
  EhState *st = eh_state_of_type(cls);
  if (!st) return nullptr;
  PyObject *cb = nullptr;
  FastcallArg spec[] = {{"callback", 0, D._Py_NoneStruct, &cb}, {nullptr, 0, nullptr, nullptr}};
  if (ParseFastcallArgs(spec, args, nargs, kwnames) < 0) {
    eh_fail(st, "Exception in CPerThread_SetDebugPolicyCallback()\n");
    return nullptr;
  }
  // The callback is stored before the cached policies are reset, so a record asked after its reset
  // gets its answer from the new one.
  int ok = eh_set_class_attr(st->per_thread_type, "_fDebugPolicyCallback", cb) == 0;
  PyObject *d = ok ? per_thread_dict(st) : nullptr;
  PyObject *values = d ? D.PyMapping_Values(d) : nullptr;
  xpy_xdecref(d);
  if (values) {
    Py_ssize_t n = D.PyList_Size(values);
    for (Py_ssize_t i = 0; i < n; ++i) {
      // The item is borrowed from the list, which keeps the record alive until the list is
      // released.
      PyObject *rec = D.PyList_GetItem(values, i);
      if (rec && xpy_type_check_exact(rec, st->per_thread_type)) TF(rec)->fDebugPolicy = -1;
    }
    xpy_decref(values);
  } else {
    ok = 0;
  }
  if (!ok) {
    eh_fail(st, "Exception in CPerThread_SetDebugPolicyCallback_direct()\n");
    eh_fail(st, "Exception in CPerThread_SetDebugPolicyCallback()\n");
    return nullptr;
  }
  return xpy_new_none();
}

// Shared body of the two setters below: `attr` is the class attribute to write, `what` the name
// used in failure lines. Records keep what they already have, so a thread name found earlier
// stays.
static PyObject *set_class_callback(PyObject *cls, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                                    const char *attr, const char *what) {
  EhState *st = eh_state_of_type(cls);
  if (!st) return nullptr;
  PyObject *cb = nullptr;
  FastcallArg spec[] = {{"callback", 0, D._Py_NoneStruct, &cb}, {nullptr, 0, nullptr, nullptr}};
  if (ParseFastcallArgs(spec, args, nargs, kwnames) < 0) {
    eh_fail(st, "Exception in %s()\n", what);
    return nullptr;
  }
  if (eh_set_class_attr(st->per_thread_type, attr, cb) < 0) {
    eh_fail(st, "Exception in %s_direct()\n", what);
    return nullptr;
  }
  return xpy_new_none();
}

static PyObject *CPerThread_SetNewPerThreadCreatedCallback(PyObject *cls, PyObject *const *args, Py_ssize_t nargs,
                                                           PyObject *kwnames) {
  return set_class_callback(cls, args, nargs, kwnames, "_fNewPerThreadCreatedCallback",
                            "CPerThread_SetNewPerThreadCreatedCallback");
}

static PyObject *CPerThread_SetGetThreadNameCallback(PyObject *cls, PyObject *const *args, Py_ssize_t nargs,
                                                     PyObject *kwnames) {
  return set_class_callback(cls, args, nargs, kwnames, "_fGetThreadNameCallback",
                            "CPerThread_SetGetThreadNameCallback");
}

static PyObject *CPerThread_GetDebugPolicy(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                           PyObject *kwnames) {
  EhState *st = eh_state_of(self);
  if (!st) return nullptr;
  FastcallArg spec[] = {{nullptr, 0, nullptr, nullptr}};
  // The class pointer is checked up front because the direct function reads the callback from it.
  // The error text is set only if argument parsing has not raised one.
  if (ParseFastcallArgs(spec, args, nargs, kwnames) < 0 || !st->per_thread_type) {
    if (!D.PyErr_Occurred()) D.PyErr_SetString(D.PyExc_RuntimeError, "eventhooks module has been cleared");
    eh_fail(st, "Exception in CPerThread_GetDebugPolicy()\n");
    return nullptr;
  }
  int p = CPerThread_GetDebugPolicy_direct(st, self);
  // A policy of -1 without an exception is a valid answer and is returned as a number.
  if (p == -1 && D.PyErr_Occurred()) return nullptr;
  return new_int(p);
}

static PyObject *CPerThread_FindThreadName(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                           PyObject *kwnames) {
  EhState *st = eh_state_of(self);
  if (!st) return nullptr;
  FastcallArg spec[] = {{nullptr, 0, nullptr, nullptr}};
  if (ParseFastcallArgs(spec, args, nargs, kwnames) < 0 || !st->per_thread_type) {
    if (!D.PyErr_Occurred()) D.PyErr_SetString(D.PyExc_RuntimeError, "eventhooks module has been cleared");
    eh_fail(st, "Exception in CPerThread_FindThreadName()\n");
    return nullptr;
  }
  if (CPerThread_FindThreadName_direct(st, self) < 0) return nullptr;
  // The number only signals success; Python code reads the name itself from the fThreadName
  // member.
  return new_int(0);
}

// The offset is relative to the field struct; the object header's size is added to it later, once,
// before the table is used.
#define TMEMBER(name, type, flags) {#name, type, offsetof(PerThreadFields, name), flags, nullptr}
// Fields visible from Python, and also the list that CPerThread_Clear_direct walks to release
// objects, so each owned object field needs an entry here. An object member that is NULL, as after
// clearing, raises AttributeError when read.
EhMemberDef gPerThreadMembers[] = {
    TMEMBER(mod, kEhMemberObjectEx, kEhMemberReadOnly),
    TMEMBER(fThreadId, kEhMemberObjectEx, kEhMemberReadOnly),
    TMEMBER(fCallSecondCallbackForEveryLine, kEhMemberBool, 0),
    TMEMBER(fOuterMostFrame, kEhMemberObjectEx, 0),
    TMEMBER(fStopFrame, kEhMemberObjectEx, 0),
    TMEMBER(fDontStopLinenoRange, kEhMemberObjectEx, 0),
    TMEMBER(fReturnFrame, kEhMemberObjectEx, 0),
    TMEMBER(fStopAtNextLine, kEhMemberObjectEx, 0),
    TMEMBER(fDebugPolicy, kEhMemberInt, 0),
    TMEMBER(fSuspendLock, kEhMemberObjectEx, 0),
    TMEMBER(fCheckSuspendLock, kEhMemberInt, 0),
    TMEMBER(fThreadName, kEhMemberObjectEx, kEhMemberReadOnly),
    TMEMBER(fExitingWithException, kEhMemberInt, 0),
    TMEMBER(fSteppingCodeObjects, kEhMemberObjectEx, 0),
    {nullptr, 0, 0, 0, nullptr},
};
#undef TMEMBER

// Lets the clearing code above reach the table, which is defined only after it.
static EhMemberDef *members() { return gPerThreadMembers; }

// Entries flagged EH_METH_CLASS receive the class as first argument and so find the module state
// through eh_state_of_type; the last two receive a record.
static PyMethodDef gPerThreadMethods[] = {
    {"GetPerThread", AS_METH(CPerThread_GetPerThread), FASTCALL_KW | EH_METH_CLASS, nullptr},
    {"GetAllPerThreads", AS_METH(CPerThread_GetAllPerThreads), FASTCALL_KW | EH_METH_CLASS, nullptr},
    {"SetDebugPolicyCallback", AS_METH(CPerThread_SetDebugPolicyCallback), FASTCALL_KW | EH_METH_CLASS, nullptr},
    {"SetNewPerThreadCreatedCallback", AS_METH(CPerThread_SetNewPerThreadCreatedCallback), FASTCALL_KW | EH_METH_CLASS,
     nullptr},
    {"SetGetThreadNameCallback", AS_METH(CPerThread_SetGetThreadNameCallback), FASTCALL_KW | EH_METH_CLASS, nullptr},
    {"GetDebugPolicy", AS_METH(CPerThread_GetDebugPolicy), FASTCALL_KW, nullptr},
    {"FindThreadName", AS_METH(CPerThread_FindThreadName), FASTCALL_KW, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

static EhTypeSlot gPerThreadSlots[] = {
    {kEhTpInit, reinterpret_cast<void *>(CPerThread_init)},
    {kEhTpMembers, gPerThreadMembers},
    {kEhTpMethods, gPerThreadMethods},
    {kEhTpFinalize, reinterpret_cast<void *>(CPerThread_finalize)},
    {0, nullptr},
};

// The size given here covers the fields alone and must be increased by the object header before
// the type is created. The base type flag permits subclasses, which the non-exact type checks
// above accept as records.
EhTypeSpec gPerThreadSpec = {"eventhooks.CPerThread", (int)sizeof(PerThreadFields), 0,
                             (unsigned)(EH_TPFLAGS_DEFAULT | EH_TPFLAGS_BASETYPE), gPerThreadSlots};
