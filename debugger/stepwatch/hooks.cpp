// Frame-evaluation hook, import hook, module registration and sub-language
// hooks.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "pyaccess.h"
#include "tracer.h"

// Gives the tracer to threads and modules that turn up while tracing runs, and lets sub-language
// hooks take part in deciding stops. The evaluation hooks equip an untraced thread at its
// outermost frame and then pass the frame on to the evaluator they replaced; the import hook does
// the same before an import and reports the module after it. Sub-language hooks wait in a pending
// list, are loaded into code-keyed dictionaries on a later call event, and are then asked about
// frames and stops. The parts share gSelf, the saved evaluator pointers and those dictionaries.
static XPy_C_API_Data &D = global_XPy_C_API_Data;

// The arguments are evaluated only while a debug file is set, so the code must not rely on side
// effects in them. The do/while shape makes the macro a single statement that can stand after an
// else.
#define DP(domain, ...)                                \
  do {                                                 \
    if (gDPrintfFile) do_dprintf(domain, __VA_ARGS__); \
  } while (0)
#define DP_EXC(domain, msg)              \
  do {                                   \
    if (gDPrintfFile) {                  \
      do_dprintf(domain, "%s", msg);     \
      do_dlogexception();                \
    }                                    \
  } while (0)

static PyObject *None() { return D._Py_NoneStruct; }

// ---- frame-evaluation hook ------------------------------------------------------------

typedef PyObject *(*EvalWithTstate)(PyThreadState *, PyFrameObject *, int);
typedef PyObject *(*EvalNoTstate)(PyFrameObject *, int);
typedef PyObject *(*EvalInterpFrame)(PyThreadState *, XPyInterpreterFrame *, int);

// At most one of these is set, because install_eval_frame_hook returns at once when it finds one
// non-null. A non-null pointer means our function is installed and names the evaluator to which it
// passes frames.
static EvalWithTstate saved_eval_frame_with_tstate = nullptr;
static EvalNoTstate saved_eval_frame_no_tstate = nullptr;
static EvalInterpFrame saved_eval_frame_interp_frame = nullptr;

// A thread that starts running Python code while tracing gets the tracer.
static void maybe_trace_new_thread(PyThreadState *ts) {
  // Nothing is done for a thread that has a trace object already, while tracing is off, or while
  // the thread's tracing counter holds events off. The first test keeps repeated calls cheap.
  if (borrow_thread_state_traceobj(ts) || !gSelf.tracing || get_thread_state_tracing(ts) != 0) return;
  thread_data *td = get_current_thread_data();
  if (!td) {
    D.PyErr_Clear();
    return;
  }
  ThreadDataUse use(td);
  if (!thread_debug_policy(td)) return;
  // _tracer_import_hook makes the same three calls in the same order; a change to this sequence
  // belongs in both places.
  reinit_thread_data_for_tstate(td, ts);
  install_tracer_into_frames(ts);
  install_trace_func_in_tstate(ts);
}

// The frames handed to the hooks of 3.6-3.10 are frame objects whose f_back
// is a plain field.
static inline bool outermost(PyFrameObject *frame) {
  if (D.frame_f_back_offset >= 0) return xpy_field<PyObject *>(frame, D.frame_f_back_offset) == nullptr;
  return is_outermost_frame(reinterpret_cast<PyObject *>(frame));
}

// Adds work for an outermost frame alone, so nested calls cost one extra test. The replaced
// evaluator gets the arguments unchanged, and its result goes back as it is, a null with its
// pending exception included.
static PyObject *vorndb_eval_frame(PyThreadState *ts, PyFrameObject *frame, int throwflag) {
  if (outermost(frame)) {
    DP(kLogCore, "In vorndb_eval_frame(); thread:%ld\n", (long)get_thread_ident());
    maybe_trace_new_thread(ts);
  }
  EvalWithTstate saved = saved_eval_frame_with_tstate;
  return saved(ts, frame, throwflag);
}

static PyObject *vorndb_eval_frame_no_tstate(PyFrameObject *frame, int throwflag) {
  if (outermost(frame)) maybe_trace_new_thread(D.PyThreadState_Get());
  EvalNoTstate saved = saved_eval_frame_no_tstate;
  return saved(frame, throwflag);
}

// Follows the thread state to its cframe and on to the current frame; a null on the way means that
// no frame is running yet. With an unknown offset the answer is true, so maybe_trace_new_thread is
// tried for every frame and its own first test ends the call once the thread has a tracer.
static bool thread_has_no_frames(PyThreadState *ts) {
  if (D.tstate_cframe_offset < 0 || D.cframe_current_frame_offset < 0) return true;
  void *cframe = xpy_field<void *>(ts, D.tstate_cframe_offset);
  if (!cframe) return true;
  return xpy_field<void *>(cframe, D.cframe_current_frame_offset) == nullptr;
}

// The new frame is not yet the thread's current one when this is called, so an empty chain marks
// it as the outermost.
static PyObject *vorndb_eval_frame_py_interpreter_frame(PyThreadState *ts, XPyInterpreterFrame *frame, int throwflag) {
  if (thread_has_no_frames(ts)) {
    DP(kLogCore, "In vorndb_eval_frame_py_interpreter_frame(); thread:%ld\n", (long)get_thread_ident());
    maybe_trace_new_thread(ts);
  }
  EvalInterpFrame saved = saved_eval_frame_interp_frame;
  return saved(ts, frame, throwflag);
}

static bool is_ours(void *fn) {
  return fn == reinterpret_cast<void *>(vorndb_eval_frame) || fn == reinterpret_cast<void *>(vorndb_eval_frame_no_tstate) ||
         fn == reinterpret_cast<void *>(vorndb_eval_frame_py_interpreter_frame);
}

// Prefers an evaluator working on frame objects, with a thread state before without one, and falls
// back to the interpreter-frame shape. A pointer is saved after its setter has returned 0, so a
// failed attempt leaves the pointers null and a later sync can try again.
static void install_eval_frame_hook(void) {
  if (saved_eval_frame_with_tstate || saved_eval_frame_no_tstate || saved_eval_frame_interp_frame) return;
  void *with = XPy_GetEvalFrameFunctionWithThreadState();
  void *without = XPy_GetEvalFrameFunctionNoThreadState();
  void *interp = XPy_GetEvalFrameFunctionPyInterpreterFrame();
  if (with || without) {
    // Saving one of our own functions as the replaced evaluator would make it call itself without
    // end.
    if (is_ours(with) || is_ours(without) || is_ours(interp)) return;
    if (with) {
      if (XPy_SetEvalFrameFunctionWithThreadState(reinterpret_cast<void *>(vorndb_eval_frame)) == 0) {
        saved_eval_frame_with_tstate = reinterpret_cast<EvalWithTstate>(with);
        DP(kLogCore, "Succeeded to set eval_frame_with_thread_state function\n");
      } else {
        DP(kLogCore, "Failed to set eval_frame_with_thread_state function\n");
      }
    } else if (XPy_SetEvalFrameFunctionNoThreadState(reinterpret_cast<void *>(vorndb_eval_frame_no_tstate)) == 0) {
      saved_eval_frame_no_tstate = reinterpret_cast<EvalNoTstate>(without);
      DP(kLogCore, "Succeeded to set eval_frame_no_thread_state function (no tstate)\n");
    } else {
      DP(kLogCore, "Failed to set eval_frame_no_thread_state function (no tstate)\n");
    }
  } else if (interp && !is_ours(interp)) {
    if (XPy_SetEvalFrameFunctionPyInterpreterFrame(reinterpret_cast<void *>(vorndb_eval_frame_py_interpreter_frame)) == 0) {
      saved_eval_frame_interp_frame = reinterpret_cast<EvalInterpFrame>(interp);
      DP(kLogCore, "Succeeded to set eval_frame_py_interpreter_frame function\n");
    } else {
      DP(kLogCore, "Failed to set eval_frame_py_interpreter_frame function\n");
    }
  }
}

// A saved pointer is forgotten once its setter has succeeded. After a failure our function is
// still installed and needs the pointer to pass frames on, and keeping it lets the next sync try
// again.
static void reset_eval_frame_hook(void) {
  if (saved_eval_frame_with_tstate) {
    if (XPy_SetEvalFrameFunctionWithThreadState(reinterpret_cast<void *>(saved_eval_frame_with_tstate)) != 0) {
      DP(kLogCore, "Failed to reset eval_frame_with_thread_state function back to the default\n");
      return;
    }
    saved_eval_frame_with_tstate = nullptr;
  }
  if (saved_eval_frame_no_tstate) {
    if (XPy_SetEvalFrameFunctionNoThreadState(reinterpret_cast<void *>(saved_eval_frame_no_tstate)) != 0) {
      DP(kLogCore, "Failed to reset eval_frame_no_thread_state function back to the default\n");
      return;
    }
    saved_eval_frame_no_tstate = nullptr;
  }
  if (saved_eval_frame_interp_frame) {
    if (XPy_SetEvalFrameFunctionPyInterpreterFrame(reinterpret_cast<void *>(saved_eval_frame_interp_frame)) != 0) {
      DP(kLogCore, "Failed to reset eval_frame_py_interpreter_frame function back to the default\n");
      return;
    }
    saved_eval_frame_interp_frame = nullptr;
  }
}

// Both switches must be on: with use_eval_frame 1 and tracing 0 the hook is taken out. Repeated
// calls are harmless, since installing stops at a saved pointer and resetting does nothing without
// one.
void sync_eval_frame_hook(void) {
  if (gSelf.use_eval_frame && gSelf.tracing) install_eval_frame_hook();
  else reset_eval_frame_hook();
}

void tracer_set_use_eval_frame(int flag) {
  gSelf.use_eval_frame = flag;
  sync_eval_frame_hook();
}

// ---- import hook and module registration ---------------------------------------------------------

static void call_import_cb(PyObject *module) {
  // While this is set, the callers skip import_cb, so modules imported or registered by the
  // callback itself do not call it again.
  gSelf.import_cb_active = 1;
  PyObject *r = do_one_arg_call(gSelf.import_cb, module);
  if (r) xpy_decref(r);
  else {
    // The import itself succeeded; the server's failure stays in the log.
    DP_EXC(kLogInternalFailures, "Failure in import_cb\n");
    D.PyErr_Clear();
  }
  gSelf.import_cb_active = 0;
}

// An untraced thread gets its tracer before the real import, so that the module's own code can be
// traced. Afterwards a module obtained by a traced thread is passed to the breakpoint code and to
// import_cb. The import's own result is what the caller receives.
PyObject *_tracer_import_hook(PyObject *self, PyObject *args, PyObject *kwargs) {
  int saved_errno = errno;
  PyThreadState *ts = D.PyThreadState_Get();
  bool traced = false;
  if (borrow_thread_state_traceobj(ts)) {
    traced = get_current_thread_data() != nullptr;
    D.PyErr_Clear();
  } else if (gSelf.tracing && get_thread_state_tracing(ts) == 0) {
    thread_data *td = get_current_thread_data();
    ThreadDataUse use(td);
    if (td && thread_debug_policy(td)) {
      reinit_thread_data_for_tstate(td, ts);
      install_tracer_into_frames(ts);
      install_trace_func_in_tstate(ts);
      traced = true;
    }
    D.PyErr_Clear();
  }
  gSelf.import_hook_calls++;
  if (!gSelf.default_import) {
    D.PyErr_SetString(D.PyExc_RuntimeError, "import hook used before init");
    return nullptr;
  }
  PyObject *module = D.PyEval_CallObjectWithKeywords(gSelf.default_import, args, kwargs);
  if (gSelf.tracing && traced) {
    if (module) {
      thread_data *td = get_current_thread_data();
      bool taken = false;
      // The mutex is taken here only if this thread does not hold it yet. If it came in holding
      // it, taken stays false and the release below is skipped, so the outer hold survives.
      if (td && !(debughub_mutex_held(td) && td->mutex_count > 0)) {
        if (acquire_debughub_mutex(td)) taken = true;
        else DP(kLogCore, "Failed to acquire mutex in process_imported_module!");
      }
      PyObject *et, *ev, *etb;
      D.PyErr_Fetch(&et, &ev, &etb);
      // The raised counter holds trace events off while the debugger's own code runs on this
      // thread. The decrement below must be reached on the same path, or the thread would stay
      // untraced.
      increment_thread_state_tracing(ts);
      __tracer_xfer_module_bps(module);
      if (!gSelf.import_cb_active && gSelf.import_cb && gSelf.import_cb != None()) call_import_cb(module);
      decrement_thread_state_tracing(ts);
      D.PyErr_Clear();
      D.PyErr_Restore(et, ev, etb);
      if (taken) release_debughub_mutex(td);
    } else if (gDPrintfFile) {
      do_dprintf(kLogInternalFailures, "IMPORT HOOK returning NULL\n");
      do_dlogexception();
      do_dprintf(kLogInternalFailures, "\n");
    }
  }
  errno = saved_errno;
  return module;
}

// Returns a new reference: the module's full path, or None when there is no path and no error.
// Null comes with a pending exception. The callback runs first, then the path is worked out, then
// breakpoints are handed over.
PyObject *register_module_direct(PyObject *module) {
  DP(kLogCore, "Entering register_module_direct()\n");
  if (gDPrintfFile) do_dprintf_repr(kLogCore, "mod = ", module, "\n");
  if (!gSelf.import_cb_active && gSelf.import_cb && gSelf.import_cb != None()) call_import_cb(module);
  PyObject *dict = D.PyModule_GetDict(module);
  if (!dict) return nullptr;
  bool ok = false;
  std::string full = resolve_module_full_path(dict, nullptr, nullptr, true, ok);
  __tracer_xfer_module_bps(module);
  gSelf.registered_module_count = gRegisteredModuleCount;
  DP(kLogCore, "Leaving register_module_direct()\n");
  if (!ok) return D.PyErr_Occurred() ? nullptr : xpy_new_none();
  return new_str_from_utf8(full.c_str());
}

// Works on a list of the values in sys.modules and not on the dictionary, because registering runs
// a callback that may import more modules, and a dictionary must not change while it is walked.
void initial_module_scan(void) {
  PyObject *modules = D.PySys_GetObject("modules");
  PyObject *values = nullptr;
  if (modules) values = D.PyMapping_Values ? D.PyMapping_Values(modules) : D.PyObject_CallMethod(modules, "values", nullptr);
  if (values && !xpy_type_check(values, D.PyList_Type)) {
    PyObject *l = D.PySequence_Length(values) >= 0 ? D.PyObject_CallMethod(values, "__iter__", nullptr) : nullptr;
    xpy_decref(values);
    values = nullptr;
    if (l) {
      PyObject *list = D.PyList_New(0);
      for (PyObject *item; list && (item = D.PyIter_Next(l));) {
        D.PyList_Append(list, item);
        xpy_decref(item);
      }
      xpy_decref(l);
      values = list;
    }
  }
  if (!values) {
    DP_EXC(kLogInternalFailures, "Failure in initial_module_scan\n");
    D.PyErr_Clear();
    return;
  }
  Py_ssize_t n = D.PyList_Size(values);
  DP(kLogCore, "INITIAL MODULE SCAN: %i PREVIOUSLY LOADED MODULES\n", (int)n);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject *m = D.PyList_GetItem(values, i);
    // Programs may put None or other objects into sys.modules; register_module_direct needs a real
    // module to get its dictionary.
    if (!m || !xpy_type_check(m, D.PyModule_Type)) continue;
    PyObject *r = register_module_direct(m);
    if (!r) {
      DP_EXC(kLogInternalFailures, "Failure in initial_module_scan\n");
      D.PyErr_Clear();
      break;
    }
    xpy_decref(r);
  }
  xpy_decref(values);
}

// ---- sub-language hooks ----------------------------------------------------------------------------------

PyObject *gPendingSubLanguageHooks = nullptr;  // list
PyObject *gMarkerFrames = nullptr;             // marker code -> hook
PyObject *gModulePaths = nullptr;              // hook -> [(prefix, value), ...]
PyObject *gSubLanguageFrames = nullptr;        // key-frame code -> hook
int32_t gSubLanguageHooksRegistered = 0;

// Returns 1 when each code object the hook gave was stored, and 0 otherwise, an empty answer
// included. An exception already pending is set aside first, since Python code should not be run
// with one pending.
static int __tracer_load_sub_language_frames(PyObject *hook) {
  if (!gSubLanguageFrames) return 0;
  PyObject *et, *ev, *etb;
  D.PyErr_Fetch(&et, &ev, &etb);
  PyObject *frames = D.PyObject_CallMethod(hook, "_GetSubLanguageFrames", nullptr);
  if (!frames || D.PySequence_Length(frames) <= 0) {
    DP_EXC(kLogCore, "Exception from _GetSubLanguageFrames in __tracer_load_sub_language_frames\n");
    xpy_xdecref(frames);
    D.PyErr_Clear();
    D.PyErr_Restore(et, ev, etb);
    return 0;
  }
  D.PyErr_Restore(et, ev, etb);
  Py_ssize_t n = D.PySequence_Length(frames);
  int r = 1;
  for (Py_ssize_t i = 0; i < n && r; ++i) {
    PyObject *code = D.PySequence_GetItem(frames, i);
    if (!code || D.PyDict_SetItem(gSubLanguageFrames, code, hook) != 0) r = 0;
    xpy_xdecref(code);
  }
  xpy_decref(frames);
  D.PyErr_Clear();
  return r;
}

// A hook counts as loaded when it gave at least one marker frame, one module path and one key
// frame. After a failure the entries stored by earlier stages remain, and a later attempt simply
// stores over them.
static bool load_one_hook(DispatchCtx *ctx, PyObject *hook) {
  PyObject *markers = D.PyObject_CallMethod(hook, "_GetMarkerFrames", nullptr);
  Py_ssize_t n = markers ? D.PySequence_Length(markers) : -1;
  bool ok = n > 0;
  for (Py_ssize_t i = 0; ok && i < n; ++i) {
    PyObject *code = D.PySequence_GetItem(markers, i);
    if (!code || D.PyDict_SetItem(gMarkerFrames, code, hook) != 0) ok = false;
    xpy_xdecref(code);
  }
  xpy_xdecref(markers);
  if (ok) {
    PyObject *paths = D.PyObject_CallMethod(hook, "_GetModulePaths", nullptr);
    ok = paths && D.PySequence_Length(paths) > 0 && D.PyDict_SetItem(gModulePaths, hook, paths) == 0;
    xpy_xdecref(paths);
  }
  if (ok) ok = __tracer_load_sub_language_frames(hook) == 1;
  D.PyErr_Clear();
  return ok;
}

// First tries to load the pending hooks, then checks whether the called frame runs marker code,
// which makes the matching hook the thread's active one.
void sub_language_call_event(DispatchCtx *ctx) {
  if (gPendingSubLanguageHooks) {
    PyObject *kept = D.PyList_New(0);
    if (!kept) {
      D.PyErr_Clear();
      return;
    }
    Py_ssize_t n = D.PyList_Size(gPendingSubLanguageHooks);
    bool stopped = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject *hook = D.PyList_GetItem(gPendingSubLanguageHooks, i);
      // Once the mutex cannot be had, no more hooks are tried in this pass and the pending list
      // stays as it was. Hooks loaded earlier in the pass are then loaded again later, which
      // rewrites the same entries.
      if (stopped || !dispatch_ctx_acquire_mutex(ctx)) {
        stopped = true;
        D.PyList_Append(kept, hook);
        continue;
      }
      if (!load_one_hook(ctx, hook)) D.PyList_Append(kept, hook);
    }
    if (stopped) {
      xpy_decref(kept);
    } else if (D.PyList_Size(kept) > 0) {
      // Hooks that failed to load become the new pending list and get another try at a later call
      // event.
      xpy_decref(gPendingSubLanguageHooks);
      gPendingSubLanguageHooks = kept;
    } else {
      xpy_decref(kept);
      xpy_clear(gPendingSubLanguageHooks);
    }
    D.PyErr_Clear();
  }
  thread_data *td = ctx->td;
  if (gMarkerFrames && !td->marker_frame) {
    PyObject *code = get_frame_code(ctx->frame);
    PyObject *hook = code ? D.PyDict_GetItem(gMarkerFrames, code) : nullptr;
    if (hook) {
      // The record owns a reference to the frame and to the hook. The dictionary lookup merely
      // lends the hook, so it needs its own increment.
      xpy_incref(ctx->frame);
      td->marker_frame = ctx->frame;
      xpy_incref(hook);
      xpy_xdecref(td->sub_language_hook);
      td->sub_language_hook = hook;
    }
    xpy_xdecref(code);
    D.PyErr_Clear();
  }
}

// A code object's in-implementation value is kept in slot 1 of its pathname
// entry, so that it lives and dies with the code object.  A table keyed by
// the code object's address would hand the value of a dead code object to
// the next one made at that address (a frame of the program hidden as the
// implementation's, or one of the implementation's shown), and would grow
// with every code object ever seen.  Only code that has its pathname has a
// value worth keeping: without one the value is 0 and cheap to find again.
static bool cached_in_impl(PyObject *code, int *value) {
  PyObject *e = LookupCOEntry(code, 0);
  if (!e) {
    D.PyErr_Clear();
    return false;
  }
  bool found = false;
  if (e != None()) {
    PyObject *v = D.PyList_GetItem(e, 1);
    if (v && v != None()) {
      long long n = int_as_long_long(v);
      if (!(n == -1 && D.PyErr_Occurred())) {
        *value = (int)n;
        found = true;
      }
    }
    D.PyErr_Clear();
  }
  xpy_decref(e);
  return found;
}

static void cache_in_impl(PyObject *code, int value) {
  PyObject *e = LookupCOEntry(code, 0);
  if (e && e != None()) {
    PyObject *v = D.PyLong_FromLongLong(value);
    if (v) D.PyList_SetItem(e, 1, v);
  }
  xpy_xdecref(e);
  D.PyErr_Clear();
}

// Returns the number paired with the first prefix that the code's path starts with, 0 when none
// fits, or -1. Given the pairs (/app/tpl/, 2) and (/app/, 3), the path /app/tpl/a.py gives 2 and
// /app/run.py gives 3, so a narrower prefix has to come before a wider one.
int __tracer_sub_language_in_impl(thread_data *td, PyObject *frame) {
  PyObject *code = get_frame_code(frame);
  if (!code) {
    D.PyErr_Clear();
    return 0;
  }
  int value = 0;
  if (cached_in_impl(code, &value)) {
    xpy_decref(code);
    return value;
  }
  PyObject *paths = (gModulePaths && td->sub_language_hook) ? D.PyDict_GetItem(gModulePaths, td->sub_language_hook) : nullptr;
  if (paths) {
    const char *path = lookup_co_pathname(code);
    if (!path) {
      if (D.PyErr_Occurred()) {
        DP_EXC(kLogCore, "Could not find code object in __tracer_sub_language_in_impl\n");
        D.PyErr_Clear();
        xpy_decref(code);
        return -1;
      }
    } else {
      Py_ssize_t n = D.PySequence_Length(paths);
      for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *pair = D.PySequence_GetItem(paths, i);
        PyObject *prefix = pair ? D.PySequence_GetItem(pair, 0) : nullptr;
        PyObject *val = pair ? D.PySequence_GetItem(pair, 1) : nullptr;
        const char *p = prefix && is_string_object(prefix) ? _pystring_to_c_string(prefix) : nullptr;
        bool match = p && strncmp(path, p, strlen(p)) == 0;
        long long v = match && val ? int_as_long_long(val) : 0;
        xpy_xdecref(pair);
        xpy_xdecref(prefix);
        xpy_xdecref(val);
        if (match) {
          // Returning before the cache is written means that a -1 is worked out afresh at the next
          // call.
          if (v == -1) {
            xpy_decref(code);
            return -1;
          }
          value = (int)v;
          break;
        }
      }
      D.PyErr_Clear();
      cache_in_impl(code, value);
    }
  }
  xpy_decref(code);
  return value;
}

// Gives 1 for a key frame, 0 for a frame inside the sub-language's implementation, and -1 for
// other frames or a thread without an active hook. Key frames are tested first, so a frame that is
// both gives 1.
int __tracer_sub_language_get_frame_category(thread_data *td, PyObject *frame) {
  if (!td || !td->sub_language_hook) return -1;
  if (gSubLanguageFrames && frame && frame != None()) {
    PyObject *code = get_frame_code(frame);
    bool key = code && D.PyDict_GetItem(gSubLanguageFrames, code) != nullptr;
    xpy_xdecref(code);
    D.PyErr_Clear();
    if (key) return 1;
  }
  int v = __tracer_sub_language_in_impl(td, frame);
  if (v == 0) return -1;
  if (v != -1) return 0;
  if (D.PyErr_Occurred()) {
    DP_EXC(kLogInternalFailures, "__tracer_sub_language_get_frame_category failed");
    D.PyErr_Clear();
    return -1;
  }
  return 0;
}

// Returns 1 to stop. For a key frame the hook's _StopHere is asked first; if it declines or
// raises, __tracer_break_here still checks for a breakpoint. A frame without a hook, or a mutex
// that cannot be taken, gives 0 before either is asked.
int __tracer_sub_language_stop_here(DispatchCtx *ctx, int code) {
  thread_data *td = ctx->td;
  if (!td->sub_language_hook || !gSubLanguageFrames || !ctx->frame || ctx->frame == None()) return 0;
  PyObject *co = get_frame_code(ctx->frame);
  PyObject *hook = co ? D.PyDict_GetItem(gSubLanguageFrames, co) : nullptr;
  // Tells the hook what kind of step is pending: 2 with a return frame set, as after step over or
  // step out; 0 when the stop frame is None, as after step into; 1 when the stop frame runs key
  // code; -1 for free running or another stop frame.
  int step_kind = -1;
  if (!td->stop_frame) step_kind = -1;
  else if (td->return_frame && td->return_frame != None()) step_kind = 2;
  else if (td->stop_frame == None()) step_kind = 0;
  else {
    PyObject *sc = get_frame_code(td->stop_frame);
    if (sc && D.PyDict_GetItem(gSubLanguageFrames, sc)) step_kind = 1;
    xpy_xdecref(sc);
  }
  xpy_xdecref(co);
  D.PyErr_Clear();
  if (!hook || !dispatch_ctx_acquire_mutex(ctx)) return 0;
  PyObject *r = D.PyObject_CallMethod(hook, "_StopHere", "Oii", ctx->frame, code, step_kind);
  int truth = r ? D.PyObject_IsTrue(r) : 0;
  xpy_xdecref(r);
  D.PyErr_Clear();
  if (truth > 0) return 1;
  return __tracer_break_here(code, td, ctx->frame, 1);
}
