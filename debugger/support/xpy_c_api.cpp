// Interpreter-API layer: name resolution, fallbacks, module creation.
#include "xpy_c_api.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Finds the interpreter's functions, objects and types by name at run time and keeps them in one
// table that the rest of the layer calls through. XPy_InitializeWithDllPtr drives the work:
// ResolveApiTable reads the version and fills the slots, putting Backup_ functions where a name is
// missing, then the layout step supplies structure offsets, and only then is the table marked
// initialized. Module creation starts this on first use. The frame evaluation and frame walking
// functions read the same table and expect it to be filled. No lock is taken here, so callers must
// hold the interpreter lock.
XPy_C_API_Data global_XPy_C_API_Data;

// The same object as the global, so the inline helpers of the header see a slot as soon as it is
// filled here, even halfway through initialisation.
static XPy_C_API_Data &D = global_XPy_C_API_Data;

// ---- lookups ---------------------------------------------------------------

static void *raw_lookup(const char *path, const char *name) {
  // A null path gives a handle for the running program and the libraries loaded with global
  // visibility, which is how XPy_Initialize searches the whole process.
  void *handle = dlopen(path, RTLD_LAZY | RTLD_GLOBAL);
  if (!handle) return nullptr;
  void *sym = dlsym(handle, name);
  // This drops only the reference taken above. The address stays usable while something else keeps
  // the library loaded, so the path should name a library the process already uses.
  dlclose(handle);
  return sym;
}

// A miss is printed but does not stop the resolver. The slot becomes null, and the end of
// ResolveApiTable decides which nulls it cannot go on with.
static void *GetPtr(const char *path, const char *name) {
  void *p = raw_lookup(path, name);
  if (!p) fprintf(stderr, "GetPtr() failed for %s\n", name);
  return p;
}

// For names whose absence is normal on some versions: the caller gets null and tries another name
// or a fallback.
static void *GetPtrMissingOk(const char *path, const char *name) { return raw_lookup(path, name); }

// Interpreters with a fixed Unicode width export these functions with the width in the name.
// Prefix "_" and suffix "_AsString" try _PyUnicode_AsString, _PyUnicodeUCS2_AsString and
// _PyUnicodeUCS4_AsString in that order, and the first hit wins. A nonzero quiet suppresses the
// message when none exists.
static void *GetUnicodeFunction(const char *path, const char *suffix, const char *prefix, int quiet) {
  static const char *const variants[] = {"", "UCS2", "UCS4"};
  char buf[4096];
  for (const char *variant : variants) {
    snprintf(buf, sizeof buf, "%sPyUnicode%s%s", prefix, variant, suffix);
    void *p = raw_lookup(path, buf);
    if (p) return p;
  }
  if (!quiet) fprintf(stderr, "GetUnicodeFunction() failed for: %s\n", suffix);
  return nullptr;
}

void *XPy_LookupPythonFunction(const char *name) { return raw_lookup(D.library_path, name); }
void *lookup_python_function(const char *name) { return raw_lookup(nullptr, name); }

int XPy_GetMajorVersion(void) { return D.version_major; }
int XPy_GetMinorVersion(void) { return D.version_minor; }

// ---- fallbacks ---------------------------------------------------------------

static void report(const char *msg) { fputs(msg, stderr); }
// The text goes to stderr first because the exception can be raised only once both slots it needs
// are filled.
static void report_raise(const char *msg) {
  fputs(msg, stderr);
  if (D.PyErr_SetString && D.PyExc_RuntimeError) D.PyErr_SetString(D.PyExc_RuntimeError, msg);
}

// Answers "not finalizing" when the interpreter offers no way to ask.
static int Backup__Py_IsFinalizing(void) { return 0; }
static void *Backup_PyCapsule_GetPointer(PyObject *, const char *) { report_raise("PyCapsule not available"); return nullptr; }
static PyObject *Backup_PyCapsule_New(void *, const char *, XPyDestructor) { report_raise("PyCapsule not available"); return nullptr; }
static int Backup_PyCapsule_SetDestructor(PyObject *, XPyDestructor) { report_raise("PyCapsule not available"); return -1; }
static int Backup__PyCode_GetExtra(PyObject *, Py_ssize_t, void **) { report_raise("_PyCode_GetExtra not available"); return -1; }
static int Backup__PyCode_SetExtra(PyObject *, Py_ssize_t, void *) { report_raise("_PyCode_SetExtra not available"); return -1; }
static Py_ssize_t Backup__PyEval_RequestCodeExtraIndex(XPyFreeFunc) { report_raise("_PyEval_RequestCodeExtraIndex not available"); return -1; }
// Here a null comes with a message but no exception, so callers must not go on to fetch an error
// after it.
static PyObject *Backup_PyErr_GetHandledException(void) { report("PyErr_GetHandledException not available"); return nullptr; }
static PyObject *Backup_PyErr_GetRaisedException(void) { report("PyErr_GetRaisedException not available"); return nullptr; }
static void Backup_PyErr_SetHandledException(PyObject *) { report("PyErr_SetHandledException not available"); }
static void Backup_PyErr_SetRaisedException(PyObject *) { report("PyErr_SetRaisedException not available"); }
static void Backup_PyEval_SetTraceAllThreads(Py_tracefunc, PyObject *) { report("Backup_PyEval_SetTraceAllThreads called\n"); }
static int Backup__PyEval_SetTrace(PyThreadState *, Py_tracefunc, PyObject *) { report("Backup__PyEval_SetTrace() called\n"); return -1; }

// Turns a borrowed frame field into a new reference, as the real accessors return. An unknown
// offset or null frame gives null without an exception. An empty field gives null or, with
// none_for_null, a new reference to None.
static PyObject *frame_field_new_ref(PyFrameObject *f, int64_t off, bool none_for_null) {
  if (off < 0 || !f) return nullptr;
  PyObject *v = xpy_field<PyObject *>(f, off);
  if (!v) {
    if (!none_for_null) return nullptr;
    v = D._Py_NoneStruct;
  }
  xpy_incref(v);
  return v;
}
// A missing code object stays null so the caller can notice it, while the builtins, globals and
// locals versions below hand out None instead.
static PyObject *Backup_PyFrame_GetCode(PyFrameObject *f) { return frame_field_new_ref(f, D.frame_f_code_offset, false); }
static PyObject *Backup_PyFrame_GetBuiltins(PyFrameObject *f) { return frame_field_new_ref(f, D.frame_f_builtins_offset, true); }
static PyObject *Backup_PyFrame_GetGlobals(PyFrameObject *f) { return frame_field_new_ref(f, D.frame_f_globals_offset, true); }
static PyObject *Backup_PyFrame_GetLocals(PyFrameObject *f) { return frame_field_new_ref(f, D.frame_f_locals_offset, true); }
// Null means "no generator known" and sets no exception.
static PyObject *Backup_PyFrame_GetGenerator(PyFrameObject *) { return nullptr; }
static int Backup_PyFrame_GetLineNumber(PyFrameObject *f) {
  // Goes through the attribute rather than the raw field, because the interpreter computes the
  // current line when f_lineno is read. If the lookup fails the error is cleared and -1 is the
  // only sign of it.
  PyObject *v = D.PyObject_GetAttrString(reinterpret_cast<PyObject *>(f), "f_lineno");
  if (!v) {
    D.PyErr_Clear();
    return -1;
  }
  // Python 2 line numbers are int objects, so its int conversion is used whenever that slot is
  // filled.
  Py_ssize_t n = D.PyInt_AsSsize_t ? D.PyInt_AsSsize_t(v) : D.PyLong_AsSsize_t(v);
  xpy_decref(v);
  return (int)n;
}
static Py_ssize_t Backup_PyLong_AsSsize_t(PyObject *o) { return (Py_ssize_t)D.PyLong_AsLongLong(o); }
static PyObject *Backup_PyLong_FromSsize_t(Py_ssize_t n) { return D.PyInt_FromLong((long)n); }
static void *Backup_PyModule_GetState(PyObject *) { report("PyModule_GetState() not available before 3.9"); return nullptr; }
static PyObject *Backup_PyObject_VectorcallDict(PyObject *, PyObject *const *, size_t, PyObject *) {
  report("Backup_PyObject_VectorcallDict called\n");
  return nullptr;
}
static PyObject *Backup_PyThreadState_GetDict(void) { report("Backup_PyThreadState_GetDict called\n"); return nullptr; }
// The thread state keeps its own reference to the frame, so one is added here to match the new
// reference that PyThreadState_GetFrame returns. Null means no frame is running or the offset is
// unknown.
static PyFrameObject *Backup_PyThreadState_GetFrame(PyThreadState *ts) {
  if (!ts || D.tstate_frame_offset < 0) return nullptr;
  PyObject *f = xpy_field<PyObject *>(ts, D.tstate_frame_offset);
  if (!f) return nullptr;
  xpy_incref(f);
  return reinterpret_cast<PyFrameObject *>(f);
}
static PyInterpreterState *Backup_PyThreadState_GetInterpreter(PyThreadState *ts) {
  if (D.tstate_interp_offset < 0) {
    report("Backup_PyThreadState_GetInterpreter called\n");
    return nullptr;
  }
  return xpy_field<PyInterpreterState *>(ts, D.tstate_interp_offset);
}
static void Backup__PyThreadState_SetCurrent(PyThreadState *ts) {
  // Python 2 and 3.0 to 3.10 go through _PyThreadState_Init; from 3.11 on this does nothing.
  if (D.version_major != 3 || D.version_minor <= 10) D._PyThreadState_Init(ts);
}

// 3.10 keeps the effective flag in its cframe record; setting the trace
// function again makes the interpreter recompute it.
static void RefreshUseTracing(PyThreadState *ts) {
  if (D.tstate_c_tracefunc_offset < 0 || D.tstate_c_traceobj_offset < 0) return;
  Py_tracefunc fn = xpy_field<Py_tracefunc>(ts, D.tstate_c_tracefunc_offset);
  PyObject *obj = xpy_field<PyObject *>(ts, D.tstate_c_traceobj_offset);
  // PyEval_SetTrace releases the object the thread state holds before it stores the new one. Both
  // are the same object here, so without this extra reference it could be freed in between. The
  // setter acts on the calling thread, so ts must be the current thread state.
  xpy_xincref(obj);
  D.PyEval_SetTrace(fn, obj);
  xpy_xdecref(obj);
}
static void Backup_PyThreadState_EnterTracing(PyThreadState *ts) {
  // On 3.11 and later the counter is left alone, as it is when its offset is unknown.
  if (xpy_at_least(3, 11) || D.tstate_tracing_offset < 0) return;
  int &tracing = xpy_field<int>(ts, D.tstate_tracing_offset);
  int before = tracing;
  // The count is changed before the refresh so that the trace function is set again under the new
  // value.
  tracing += 1;
  // Only steps that reach or leave zero need a refresh on 3.10: 0 to 1 and -1 to 0. A nested step
  // such as 1 to 2 leaves the effective state as it was.
  if (D.version_major == 3 && D.version_minor == 10 && (before == 0 || before == -1)) RefreshUseTracing(ts);
}
static void Backup_PyThreadState_LeaveTracing(PyThreadState *ts) {
  if (xpy_at_least(3, 11) || D.tstate_tracing_offset < 0) return;
  int &tracing = xpy_field<int>(ts, D.tstate_tracing_offset);
  int before = tracing;
  tracing -= 1;
  // The mirror of entering: 1 to 0 and 0 to -1 trigger the refresh, 2 to 1 does not.
  if (D.version_major == 3 && D.version_minor == 10 && (before == 0 || before == 1)) RefreshUseTracing(ts);
}
// Zero tells the caller that the lock was not obtained, so it must not release it.
static int Backup_PyThread_acquire_lock_timed(void *, long long, int) {
  report("Backup_PyThread_acquire_lock_timed() called\n");
  return 0;
}
static Py_tss_t *Backup_PyThread_tss_alloc(void) { report_raise("PyThread_tss_alloc not available"); return nullptr; }
static void *Backup_PyThread_tss_get(Py_tss_t *) { report_raise("PyThread_tss_get not available"); return nullptr; }
static int Backup_PyThread_tss_create(Py_tss_t *) { report_raise("PyThread_tss_create not available"); return -1; }
static int Backup_PyThread_tss_set(Py_tss_t *, void *) { report_raise("PyThread_tss_set not available"); return -1; }
static void Backup_PyThread_tss_free(Py_tss_t *) { report("PyThread_tss_free not available"); }
static void Backup_PyThread_tss_delete(Py_tss_t *) { report("PyThread_tss_delete not available"); }
static PyObject *Backup_PyType_FromModuleAndSpec(PyObject *, PyType_Spec *, PyObject *) {
  report("PyType_FromModuleAndSpec() not available before 3.9");
  return nullptr;
}
static PyObject *Backup_PyType_GetModule(PyObject *) { report("PyType_GetModule() not available before 3.9"); return nullptr; }
static void *Backup_PyType_GetModuleState(PyObject *) { report("PyType_GetModuleState() not available before 3.9"); return nullptr; }
static void *Backup_PyType_GetSlot(PyObject *, int) { report_raise("PyType_GetSlot not available"); return nullptr; }
// Gets the text of a unicode object by letting the argument parser convert it with the "s" format,
// for interpreters that export no direct function. Other objects, null included, get an
// internal-call error and a null result.
static const char *Backup_PyUnicode_AsString(PyObject *o) {
  if (o && D.PyUnicode_Type && xpy_type_check(o, D.PyUnicode_Type)) {
    PyObject *tuple = D.PyTuple_New(1);
    if (!tuple) return nullptr;
    // PyTuple_SetItem takes over a reference, so one is added first; otherwise dropping the tuple
    // would release the caller's own.
    xpy_incref(o);
    D.PyTuple_SetItem(tuple, 0, o);
    const char *text = nullptr;
    int ok = D.PyArg_ParseTuple(tuple, "s", &text);
    xpy_decref(tuple);  // the object itself keeps the text alive
    return ok ? text : nullptr;
  }
  D._PyErr_BadInternalCall("xpy_c_api", 1511);
  return nullptr;
}
static const char *Backup_PyUnicode_AsUTF8AndSize(PyObject *, Py_ssize_t *) {
  report_raise("PyUnicode_AsUTF8AndSize not available");
  return nullptr;
}

// ---- resolution --------------------------------------------------------------

static int GetVersionInfoItem(PyObject *seq, Py_ssize_t i) {
  PyObject *idx = D.PyLong_FromSsize_t(i);
  if (!idx) return -1;
  PyObject *item = D.PyObject_GetItem(seq, idx);
  // This runs while most slots are still empty. With inline_refcounts at 0, xpy_decref needs
  // nothing but Py_DecRef, which the resolver therefore fetches first.
  xpy_decref(idx);
  if (!item) return -1;
  Py_ssize_t v = D.PyInt_AsSsize_t ? D.PyInt_AsSsize_t(item) : D.PyLong_AsSsize_t(item);
  xpy_decref(item);
  return (int)v;
}

template <typename T>
static void set_slot(T &slot, void *p) {
  // The slot's declared type decides the cast, so no signature is repeated at the call. A null
  // address is stored as a null slot.
  slot = reinterpret_cast<T>(p);
}

// Fills the table and returns 0, or -1 with init_failed set when module creation or another
// indispensable item is missing. The order matters: the kind of interpreter first, then the few
// functions that read the version, then everything that depends on either.
static int ResolveApiTable(const char *path) {
  XPy_C_API_Data &d = D;
  bool py2 = false;
  d.trace_refs = 0;
  // Python 2 is recognised by this symbol, before any version number can be read. The TraceRefs
  // spelling is tried only when the plain one is absent, and finding it also tells that objects
  // carry two extra link pointers.
  void *create = GetPtrMissingOk(path, "Py_InitModule4_64");
  if (!create && (create = GetPtrMissingOk(path, "Py_InitModule4TraceRefs_64"))) d.trace_refs = 1;
  if (create) {
    py2 = true;
    set_slot(d.Py_InitModule4_64, create);
  } else {
    create = GetPtrMissingOk(path, "PyModule_Create2");
    if (!create && (create = GetPtrMissingOk(path, "PyModule_Create2TraceRefs"))) d.trace_refs = 1;
    if (!create) {
      d.init_failed = 1;
      fprintf(stderr, "Failed to find module init function\n");
      return -1;
    }
    set_slot(d.PyModule_Create2, create);
  }
  // Only the pointer is kept, and XPy_LookupPythonFunction uses it later, so the caller's string
  // must outlive the table.
  d.library_path = path;
  // Keeps reference changes inside the interpreter's own functions until the version is known.
  d.inline_refcounts = 0;
  d.ob_type_offset = 0;
  d.ob_refcnt_offset = FindFieldOffsetMissingOk("ob_refcnt", xpy_layouts::kObjectHeader);
  d.ob_type_offset = FindFieldOffsetMissingOk("ob_type", xpy_layouts::kObjectHeader);
  if (d.ob_refcnt_offset < 0) fprintf(stderr, "Unable to find field offset for: ob_refcnt\n");
  if (d.ob_type_offset < 0) fprintf(stderr, "Unable to find field offset for: ob_type\n");
  if (d.trace_refs) {
    // The two link pointers take 2 * 8 = 16 bytes in front of the header, so fields at 0 and 8
    // move to 16 and 24.
    d.ob_refcnt_offset += 16;
    d.ob_type_offset += 16;
  }

  // Version numbers first: several lookups depend on them.
  set_slot(d.Py_DecRef, GetPtr(path, "Py_DecRef"));
  set_slot(d.PyErr_Occurred, GetPtr(path, "PyErr_Occurred"));
  if (py2) set_slot(d.PyInt_AsSsize_t, GetPtr(path, "PyInt_AsSsize_t"));
  set_slot(d.PyLong_AsSsize_t, GetPtrMissingOk(path, "PyLong_AsSsize_t"));
  set_slot(d.PyLong_FromSsize_t, GetPtrMissingOk(path, "PyLong_FromSsize_t"));
  set_slot(d.PyLong_AsLongLong, GetPtr(path, "PyLong_AsLongLong"));
  if (py2) set_slot(d.PyInt_FromLong, GetPtr(path, "PyInt_FromLong"));
  // Needed now rather than with the other fallbacks, because GetVersionInfoItem below calls both
  // of these slots.
  if (!d.PyLong_AsSsize_t) d.PyLong_AsSsize_t = Backup_PyLong_AsSsize_t;
  if (!d.PyLong_FromSsize_t) d.PyLong_FromSsize_t = Backup_PyLong_FromSsize_t;
  set_slot(d.PyObject_GetItem, GetPtr(path, "PyObject_GetItem"));
  set_slot(d.PySys_GetObject, GetPtr(path, "PySys_GetObject"));
  bool version_ok = false;
  // The version can be read only if these four were found; the test keeps the block from calling
  // through a null slot.
  if (d.Py_DecRef && d.PyErr_Occurred && d.PyObject_GetItem && d.PySys_GetObject) {
    PyObject *vi = d.PySys_GetObject("version_info");
    if (vi && !d.PyErr_Occurred()) {
      d.version_major = GetVersionInfoItem(vi, 0);
      // An error in one item skips the rest, so no further interpreter call is made with an
      // exception pending.
      if (!d.PyErr_Occurred()) d.version_minor = GetVersionInfoItem(vi, 1);
      if (!d.PyErr_Occurred()) d.version_micro = GetVersionInfoItem(vi, 2);
      PyObject *api = d.PyErr_Occurred() ? nullptr : d.PySys_GetObject("api_version");
      if (api && !d.PyErr_Occurred()) {
        d.api_version = (int)(d.PyInt_AsSsize_t ? d.PyInt_AsSsize_t(api) : d.PyLong_AsSsize_t(api));
        version_ok = !d.PyErr_Occurred();
      }
    }
  }
  if (!version_ok) {
    fprintf(stderr, "Unable to get version numbers\n");
    set_slot(d.PyErr_Print, GetPtr(path, "PyErr_Print"));
    // Printing also clears the pending exception, which would otherwise surface in some unrelated
    // later call.
    if (d.PyErr_Print && d.PyErr_Occurred && d.PyErr_Occurred()) d.PyErr_Print();
  }

  // Every other function slot, by kind.
#define XPY_RESOLVE(kind, name, ret, params) XPY_RESOLVE_##kind(name)
// The kind in the slot list picks one of these by token pasting: R prints a message on a miss, O
// stays silent, and P2 and P3 look up only on their own major version, leaving the slot as it was
// on the other.
#define XPY_RESOLVE_R(name) set_slot(d.name, GetPtr(path, #name));
#define XPY_RESOLVE_O(name) set_slot(d.name, GetPtrMissingOk(path, #name));
#define XPY_RESOLVE_P2(name) if (py2) set_slot(d.name, GetPtr(path, #name));
#define XPY_RESOLVE_P3(name) if (!py2) set_slot(d.name, GetPtr(path, #name));
// Expands to nothing, so a slot of kind S stays null unless it is assigned by hand in this
// function.
#define XPY_RESOLVE_S(name)
  XPY_FUNCTION_SLOTS(XPY_RESOLVE)
#undef XPY_RESOLVE
#undef XPY_RESOLVE_R
#undef XPY_RESOLVE_O
#undef XPY_RESOLVE_P2
#undef XPY_RESOLVE_P3
#undef XPY_RESOLVE_S
  if (!d.PyLong_AsSsize_t) d.PyLong_AsSsize_t = Backup_PyLong_AsSsize_t;
  if (!d.PyLong_FromSsize_t) d.PyLong_FromSsize_t = Backup_PyLong_FromSsize_t;

  // Optional slots with alternative names or fallbacks.
#define OPT_OR(slot, fallback) \
  do { if (!d.slot) set_slot(d.slot, GetPtrMissingOk(path, #slot)); if (!d.slot) d.slot = fallback; } while (0)
// Tries the slot's own name and then a second one, for functions that were renamed.
// _PyCode_GetExtra, for example, is also looked for as PyUnstable_Code_GetExtra. Unlike OPT_OR it
// may leave the slot null, so the fallback is assigned separately.
#define ALT(slot, altname) \
  do { if (!d.slot) set_slot(d.slot, GetPtrMissingOk(path, #slot)); if (!d.slot) set_slot(d.slot, GetPtrMissingOk(path, altname)); } while (0)
  ALT(_Py_IsFinalizing, "Py_IsFinalizing");
  if (!d._Py_IsFinalizing) d._Py_IsFinalizing = Backup__Py_IsFinalizing;
  if (!d.PyCapsule_GetPointer) d.PyCapsule_GetPointer = Backup_PyCapsule_GetPointer;
  if (!d.PyCapsule_New) d.PyCapsule_New = Backup_PyCapsule_New;
  if (!d.PyCapsule_SetDestructor) d.PyCapsule_SetDestructor = Backup_PyCapsule_SetDestructor;
  ALT(_PyCode_GetExtra, "PyUnstable_Code_GetExtra");
  if (!d._PyCode_GetExtra) d._PyCode_GetExtra = Backup__PyCode_GetExtra;
  ALT(_PyCode_SetExtra, "PyUnstable_Code_SetExtra");
  if (!d._PyCode_SetExtra) d._PyCode_SetExtra = Backup__PyCode_SetExtra;
  ALT(_PyEval_RequestCodeExtraIndex, "PyUnstable_Eval_RequestCodeExtraIndex");
  if (!d._PyEval_RequestCodeExtraIndex) d._PyEval_RequestCodeExtraIndex = Backup__PyEval_RequestCodeExtraIndex;
  OPT_OR(PyErr_GetHandledException, Backup_PyErr_GetHandledException);
  OPT_OR(PyErr_SetHandledException, Backup_PyErr_SetHandledException);
  OPT_OR(PyErr_GetRaisedException, Backup_PyErr_GetRaisedException);
  OPT_OR(PyErr_SetRaisedException, Backup_PyErr_SetRaisedException);
  // The version test avoids a misleading "failed" message on interpreters that never had this
  // function; they get the fallback quietly.
  if (d.version_major > 3 || (d.version_major == 3 && d.version_minor >= 12))
    set_slot(d.PyEval_SetTraceAllThreads, GetPtr(path, "PyEval_SetTraceAllThreads"));
  if (!d.PyEval_SetTraceAllThreads) d.PyEval_SetTraceAllThreads = Backup_PyEval_SetTraceAllThreads;
  OPT_OR(_PyEval_SetTrace, Backup__PyEval_SetTrace);
  // The frame and thread-state fallbacks read offsets that are filled only after this function
  // returns. Until then the offsets are zero, which passes their "less than 0" checks, so these
  // slots must not be called during resolution.
  OPT_OR(PyFrame_GetCode, Backup_PyFrame_GetCode);
  OPT_OR(PyFrame_GetBuiltins, Backup_PyFrame_GetBuiltins);
  OPT_OR(PyFrame_GetGenerator, Backup_PyFrame_GetGenerator);
  OPT_OR(PyFrame_GetGlobals, Backup_PyFrame_GetGlobals);
  OPT_OR(PyFrame_GetLocals, Backup_PyFrame_GetLocals);
  OPT_OR(PyFrame_GetLineNumber, Backup_PyFrame_GetLineNumber);
  OPT_OR(PyModule_GetState, Backup_PyModule_GetState);
  OPT_OR(PyObject_VectorcallDict, Backup_PyObject_VectorcallDict);
  OPT_OR(PyThreadState_GetDict, Backup_PyThreadState_GetDict);
  OPT_OR(PyThreadState_GetFrame, Backup_PyThreadState_GetFrame);
  OPT_OR(PyThreadState_GetInterpreter, Backup_PyThreadState_GetInterpreter);
  OPT_OR(_PyThreadState_SetCurrent, Backup__PyThreadState_SetCurrent);
  OPT_OR(PyThreadState_EnterTracing, Backup_PyThreadState_EnterTracing);
  OPT_OR(PyThreadState_LeaveTracing, Backup_PyThreadState_LeaveTracing);
  OPT_OR(PyThread_acquire_lock_timed, Backup_PyThread_acquire_lock_timed);
  OPT_OR(PyThread_tss_alloc, Backup_PyThread_tss_alloc);
  OPT_OR(PyThread_tss_free, Backup_PyThread_tss_free);
  OPT_OR(PyThread_tss_create, Backup_PyThread_tss_create);
  OPT_OR(PyThread_tss_delete, Backup_PyThread_tss_delete);
  OPT_OR(PyThread_tss_set, Backup_PyThread_tss_set);
  OPT_OR(PyThread_tss_get, Backup_PyThread_tss_get);
  OPT_OR(PyType_FromModuleAndSpec, Backup_PyType_FromModuleAndSpec);
  OPT_OR(PyType_GetModule, Backup_PyType_GetModule);
  OPT_OR(PyType_GetModuleState, Backup_PyType_GetModuleState);
  OPT_OR(PyType_GetSlot, Backup_PyType_GetSlot);
#undef OPT_OR
#undef ALT

  // Unicode functions.
  set_slot(d.PyUnicode_AsString, GetUnicodeFunction(path, "_AsString", "_", 1));
  // Python 3 can supply the same text under the public _AsUTF8 name. Only when both are absent
  // does the parser-based fallback go in.
  if (!d.PyUnicode_AsString && !py2) set_slot(d.PyUnicode_AsString, GetUnicodeFunction(path, "_AsUTF8", "", 1));
  if (!d.PyUnicode_AsString) d.PyUnicode_AsString = Backup_PyUnicode_AsString;
  set_slot(d.PyUnicode_AsEncodedString, GetUnicodeFunction(path, "_AsEncodedString", "", 0));
  set_slot(d.PyUnicode_FromEncodedObject, GetUnicodeFunction(path, "_FromEncodedObject", "", 0));
  if (!py2) {
    set_slot(d.PyUnicode_FromFormatV, GetUnicodeFunction(path, "_FromFormatV", "", 0));
    set_slot(d.PyUnicode_FromFormat, GetUnicodeFunction(path, "_FromFormat", "", 0));
    set_slot(d.PyUnicode_FromString, GetUnicodeFunction(path, "_FromString", "", 0));
    set_slot(d.PyUnicode_FromStringAndSize, GetUnicodeFunction(path, "_FromStringAndSize", "", 0));
    set_slot(d.PyUnicode_FromWideChar, GetUnicodeFunction(path, "_FromWideChar", "", 0));
  } else {
    // On Python 2 the first three of these are allowed to be missing without a message, so callers
    // there must be ready for null slots.
    set_slot(d.PyUnicode_FromFormatV, GetUnicodeFunction(path, "_FromFormatV", "", 1));
    set_slot(d.PyUnicode_FromString, GetUnicodeFunction(path, "_FromString", "", 1));
    set_slot(d.PyUnicode_FromStringAndSize, GetUnicodeFunction(path, "_FromStringAndSize", "", 1));
    set_slot(d.PyUnicode_FromWideChar, GetUnicodeFunction(path, "_FromWideChar", "", 0));
    d.PyUnicode_FromFormat = nullptr;
  }
  set_slot(d.PyUnicode_AsUTF8AndSize, GetUnicodeFunction(path, "_AsUTF8AndSize", "", 1));
  if (!d.PyUnicode_AsUTF8AndSize) d.PyUnicode_AsUTF8AndSize = Backup_PyUnicode_AsUTF8AndSize;

  // Objects and values.
  set_slot(d._Py_NoneStruct, GetPtr(path, "_Py_NoneStruct"));
  set_slot(d._Py_TrueStruct, GetPtr(path, "_Py_TrueStruct"));
  // Python 2 exports its False object under the name of the integer zero.
  set_slot(d._Py_FalseStruct, GetPtr(path, py2 ? "_Py_ZeroStruct" : "_Py_FalseStruct"));
  bool values_ok = d._Py_NoneStruct && d._Py_TrueStruct && d._Py_FalseStruct;
  {
    void *p = GetPtr(path, "Py_FileSystemDefaultEncoding");
    // The symbol is a variable holding a pointer, so it is read once here. A later change of that
    // variable is not seen through the table.
    if (p) d.Py_FileSystemDefaultEncoding = *static_cast<const char **>(p);
    else values_ok = false;
  }
#define XPY_RESOLVE_VALUE(name)                               \
  {                                                           \
    void *p = GetPtr(path, #name);                            \
    if (p) d.name = *static_cast<PyObject **>(p);             \
    else values_ok = false;                                   \
  }
  // Each PyExc_ symbol is likewise a variable that points to the exception class, so its contents
  // are stored, not its address.
  XPY_VALUE_SLOTS(XPY_RESOLVE_VALUE)
#undef XPY_RESOLVE_VALUE

  // Types last.
#define XPY_RESOLVE_TYPE(kind, name) XPY_RESOLVE_T_##kind(name)
#define XPY_RESOLVE_T_R(name) set_slot(d.name, GetPtr(path, #name));
#define XPY_RESOLVE_T_O(name) set_slot(d.name, GetPtrMissingOk(path, #name));
#define XPY_RESOLVE_T_P2(name) if (py2) set_slot(d.name, GetPtr(path, #name));
#define XPY_RESOLVE_T_P3(name) if (!py2) set_slot(d.name, GetPtr(path, #name));
  XPY_TYPE_SLOTS(XPY_RESOLVE_TYPE)
#undef XPY_RESOLVE_TYPE
#undef XPY_RESOLVE_T_R
#undef XPY_RESOLVE_T_O
#undef XPY_RESOLVE_T_P2
#undef XPY_RESOLVE_T_P3

  if (py2) {
    // In Python 2 str is the byte string, so code written against the bytes slots works on both
    // major versions.
    d.PyBytes_AsString = d.PyString_AsString;
    d.PyBytes_FromString = d.PyString_FromString;
    d.PyBytes_Size = d.PyString_Size;
    d.PyBytes_Type = d.PyString_Type;
  }
  // Without these the layer cannot report anything or run at all: fail
  // module initialisation in an orderly way rather than crash later.
  if (!values_ok || !d.Py_IncRef || !d.PyErr_SetString || !d.PyType_IsSubtype || !d.PyArg_ParseTuple) {
    d.init_failed = 1;
    return -1;
  }
  d.init_failed = 0;
  return 0;
}

int XPy_InitializeWithDllPtr(const char *library_path) {
  // The first success is final: later calls return 0 and ignore their path. A failed attempt
  // leaves the flag clear, so the next call tries again.
  if (D.initialized) return 0;
  if (ResolveApiTable(library_path) != 0) return -1;
  // Runs after resolution so that the version numbers are already in the table it receives.
  XPy_FillLayoutOffsets(&D);
  D.initialized = 1;
  // Python 3.12 introduced immortal objects, whose counts must not be changed by plain arithmetic.
  // So 2.7 and 3.11 give 1, while 3.12 gives 0, and so does any build with the extra link
  // pointers.
  D.inline_refcounts = (!D.trace_refs && (D.version_major == 2 || D.version_minor <= 11)) ? 1 : 0;
  return 0;
}

int XPy_Initialize(void) { return XPy_InitializeWithDllPtr(nullptr); }

// ---- objects -----------------------------------------------------------------

PyObject *XPy_BorrowType(PyObject *o) {
  PyObject *t = D.PyObject_Type(o);
  if (!t) return nullptr;
  // PyObject_Type returned a new reference. Giving it back leaves a borrowed one, kept alive by
  // the object that has this type.
  D.Py_DecRef(t);
  return t;
}

int XPy_PyObjectsEqual(PyObject *a, PyObject *b) {
  if (D.PyObject_RichCompareBool) return D.PyObject_RichCompareBool(a, b, XPY_EQ);
  int r = D.PyObject_Compare(a, b);
  // PyObject_Compare also returns -1 for "less than", so only a pending exception separates a
  // failure from two unequal objects.
  if (r == -1 && D.PyErr_Occurred()) return -1;
  return r == 0 ? 1 : 0;
}

// ---- module creation -----------------------------------------------------------

struct XPySlotEntry {
  // The array goes to the interpreter as it is, so the members must keep the order and widths of
  // its own slot record: an int, then a pointer.
  int id;
  void *value;
};

// Builds the interpreter's module definition in raw memory, placing fields by name from a layout
// table. Null means failure, with no exception set. On success the block is kept for the life of
// the process, because the module goes on pointing to it.
static void *BuildPyModuleDef(XPyModuleDef *def) {
  // Zeroed memory makes the fields that are not written below read as null or 0.
  char *block = static_cast<char *>(calloc(1, 2048));
  // Room for the longest case: create, exec, the interpreter setting and the terminator, 3 + 1 =
  // 4.
  XPySlotEntry *slots = static_cast<XPySlotEntry *>(calloc(4, sizeof(XPySlotEntry)));
  if (!block || !slots) {
    free(block);
    free(slots);
    return nullptr;
  }
  // A statically allocated definition holds one reference, as the
  // interpreter's own initialiser gives it.
  xpy_field<Py_ssize_t>(block, D.ob_refcnt_offset) = 1;
  const XPyFieldEntry *t = xpy_layouts::kModuleDef;
  auto put = [&](const char *field, auto value) -> bool {
    int64_t off = FindFieldOffsetMissingOk(field, t);
    if (off < 0) {
      fprintf(stderr, "Unable to find field offset for: %s\n", field);
      return false;
    }
    // The argument's type fixes how many bytes are written, which is why the size is cast to
    // Py_ssize_t before it is passed.
    xpy_field<decltype(value)>(block, off) = value;
    return true;
  };
  bool ok = put("m_name", def->name) && put("m_doc", def->doc) && put("m_size", (Py_ssize_t)def->size) &&
            put("m_methods", def->methods);
  if (!ok) {
    free(block);
    free(slots);
    return nullptr;
  }
  // Up to 3.4 there are no slots, so the definition is complete after the first four fields. A
  // create function is reported and dropped, and the module must use single-phase loading.
  if (D.version_major == 3 && D.version_minor <= 4) {
    if (def->create) fprintf(stderr, "Setting multi-phase module loading functions not supported before 3.5");
    free(slots);
    return block;
  }
  ok = put("m_traverse", def->traverse) && put("m_clear", def->clear) && put("m_free", def->free);
  // Without create or exec the slot array is left out altogether, and with it the
  // multiple-interpreters setting.
  if (ok && (def->create || def->exec)) {
    int n = 0;
    if (def->create) slots[n++] = {1, def->create};
    if (def->exec) slots[n++] = {2, def->exec};
    if (xpy_at_least(3, 12)) slots[n++] = {3, reinterpret_cast<void *>((intptr_t)def->multiple_interpreters)};
    // The zero id ends the list. With only exec on 3.11 the array is {2, exec}, {0, null}; with
    // both functions on 3.12 the terminator lands at index 3, the last one.
    slots[n] = {0, nullptr};
    ok = put("m_slots", static_cast<void *>(slots));
  } else {
    free(slots);
    // Cleared after the free so that the shared failure path below cannot free it twice.
    slots = nullptr;
  }
  if (!ok) {
    free(block);
    free(slots);
    return nullptr;
  }
  return block;
}

// Single-phase creation. Returns null on failure; on success the reference is borrowed on Python 2
// and new on Python 3, as the underlying calls define it. The name and the method table are passed
// on as pointers and must outlive the module.
PyObject *XPy_InitModule(const char *name, PyMethodDef *methods) {
  static XPyModuleDef def;
  def = XPyModuleDef{};
  def.name = name;
  // -1 declares that the module keeps its state in globals and cannot be set up a second time for
  // a sub-interpreter.
  def.size = -1;
  def.methods = methods;
  if (!D.initialized && XPy_Initialize() != 0) return nullptr;
  if (D.version_major <= 2) return D.Py_InitModule4_64(name, methods, nullptr, nullptr, D.api_version);
  void *pydef = BuildPyModuleDef(&def);
  if (!pydef) return nullptr;
  return D.PyModule_Create2(pydef, D.api_version);
}

// Multi-phase creation: the result is the prepared definition, which the module's init function
// returns for the import system to finish. Interpreters without PyModuleDef_Init get null and no
// exception.
PyObject *XPyModuleDef_Init(XPyModuleDef *def) {
  if (!D.initialized && XPy_Initialize() != 0) return nullptr;
  if (!D.PyModuleDef_Init) return nullptr;
  void *pydef = BuildPyModuleDef(def);
  if (!pydef) return nullptr;
  return D.PyModuleDef_Init(pydef);
}

// ---- frame evaluation hook ---------------------------------------------------------

static PyInterpreterState *current_interp() {
  // PyThreadState_Get ends the process when the calling thread has no thread state, so the
  // functions below may be used only while the interpreter lock is held.
  PyThreadState *ts = D.PyThreadState_Get();
  if (!ts || D.tstate_interp_offset < 0) return nullptr;
  return xpy_field<PyInterpreterState *>(ts, D.tstate_interp_offset);
}

// Reads the hook straight from the interpreter state, for versions where the offset is known. Null
// can mean an unknown offset as well as an empty field.
void *XPy_GetEvalFrameFunctionNoThreadState(void) {
  PyInterpreterState *in = current_interp();
  if (!in || D.interp_eval_frame_offset < 0) return nullptr;
  return xpy_field<void *>(in, D.interp_eval_frame_offset);
}
int XPy_SetEvalFrameFunctionNoThreadState(void *fn) {
  PyInterpreterState *in = current_interp();
  if (!in || D.interp_eval_frame_offset < 0) return -1;
  // Takes effect for the current interpreter only. The previous hook is not kept, so a caller that
  // wants to restore it reads it first.
  xpy_field<void *>(in, D.interp_eval_frame_offset) = fn;
  return 0;
}
// The hook's signature changed between versions, and calling one with the wrong frame type would
// corrupt memory. The interpreter-frame form passes only on 3.11, the other only on 3.9 and 3.10;
// on 3.12 both are refused.
static bool eval_frame_api_usable(bool interpreter_frame_form) {
  if (D.version_major != 3) return false;
  return interpreter_frame_form ? D.version_minor == 11 : (D.version_minor == 9 || D.version_minor == 10);
}
static void *get_eval_frame_api(bool form) {
  if (!eval_frame_api_usable(form) || !D._PyInterpreterState_GetEvalFrameFunc) return nullptr;
  PyInterpreterState *in = current_interp();
  return in ? D._PyInterpreterState_GetEvalFrameFunc(in) : nullptr;
}
// Returns -1 without touching the hook when the version gate, the API function or the interpreter
// is not available.
static int set_eval_frame_api(bool form, void *fn) {
  if (!eval_frame_api_usable(form) || !D._PyInterpreterState_SetEvalFrameFunc) return -1;
  PyInterpreterState *in = current_interp();
  if (!in) return -1;
  D._PyInterpreterState_SetEvalFrameFunc(in, fn);
  return 0;
}
void *XPy_GetEvalFrameFunctionWithThreadState(void) { return get_eval_frame_api(false); }
int XPy_SetEvalFrameFunctionWithThreadState(void *fn) { return set_eval_frame_api(false, fn); }
void *XPy_GetEvalFrameFunctionPyInterpreterFrame(void) { return get_eval_frame_api(true); }
int XPy_SetEvalFrameFunctionPyInterpreterFrame(void *fn) { return set_eval_frame_api(true, fn); }

// Returns a new reference to the calling frame. Null covers both the outermost frame and an
// interpreter where neither the function nor the field offset is known, and no exception tells
// them apart.
PyFrameObject *XPyFrame_GetBack(PyFrameObject *frame) {
  if (D.PyFrame_GetBack) return D.PyFrame_GetBack(frame);
  if (D.frame_f_back_offset < 0) return nullptr;
  PyObject *b = xpy_field<PyObject *>(frame, D.frame_f_back_offset);
  if (!b) return nullptr;
  xpy_incref(b);
  return reinterpret_cast<PyFrameObject *>(b);
}
