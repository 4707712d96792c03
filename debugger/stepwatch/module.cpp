// The stepwatch module: creation and its Python-visible functions.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "dprint.h"
#include "fileops.h"
#include "pyaccess.h"
#include "tracer.h"
#include "xpy_c_api.h"

// Carries requests from Python into the tracer: the functions unpack arguments, find the record of
// the thread concerned, and change gSelf or that record or call the tracer core. create_module has
// to run first, since it fills the shared type pointers and starts the core; m_init then hands
// over the callbacks, and starting, stopping and resetting are refused before that. A step request
// merely writes its wish into the thread's record and refreshes the trace functions, so the stop
// itself comes at a later trace event. Breakpoint changes likewise end by scheduling a refresh.
static XPy_C_API_Data &D = global_XPy_C_API_Data;

// Set by create_module and handed to __tracer_init by m_init.
static PyObject *gModule = nullptr;
// The O! argument format compares against these three types, so create_module fills them before a
// function that uses them can be called.
static PyObject *gTupleType = nullptr;
static PyObject *gFrameType = nullptr;
static PyObject *gListType = nullptr;

#define RETURN_NONE return xpy_new_none()
#define DP(domain, ...)                                \
  do {                                                 \
    if (gDPrintfFile) do_dprintf(domain, __VA_ARGS__); \
  } while (0)

static PyThreadState *current_tstate() { return D.PyThreadState_Get(); }

// ---- thread-state counters -------------------------------------------------------

static PyObject *m_add_to_tstate_tracing(PyObject *, PyObject *args) {
  int value;
  if (!D.PyArg_ParseTuple(args, "i:add_to_tstate_tracing", &value)) return nullptr;
  // Each unit is one interpreter call: keep the count sane, and never let the
  // counter go below zero, which would hold trace events off for good.
  if (value > 1000000 || value < -1000000) {
    D.PyErr_SetString(D.PyExc_ValueError, "count out of range");
    return nullptr;
  }
  PyThreadState *ts = current_tstate();
  // With the counter at 2, a value of -3 would give -1 and is refused, while -2 gives 0 and is
  // accepted. A negative offset means that the counter's place in the thread state is unknown, and
  // the test is skipped.
  if (value < 0 && D.tstate_tracing_offset >= 0 && get_thread_state_tracing(ts) + value < 0) {
    D.PyErr_SetString(D.PyExc_ValueError, "count would make the thread's tracing counter negative");
    return nullptr;
  }
  add_to_thread_state_tracing(ts, value);
  RETURN_NONE;
}

static PyObject *m_get_tstate_tracing(PyObject *, PyObject *args) {
  if (!D.PyArg_ParseTuple(args, ":get_tstate_tracing")) return nullptr;
  return new_int(get_thread_state_tracing(current_tstate()));
}

static PyObject *m_set_tstate_use_tracing(PyObject *, PyObject *args) {
  int value;
  if (!D.PyArg_ParseTuple(args, "i:set_tstate_use_tracing", &value)) return nullptr;
  set_thread_state_use_tracing(current_tstate(), value);
  RETURN_NONE;
}

static PyObject *m_get_tstate_use_tracing(PyObject *, PyObject *args) {
  if (!D.PyArg_ParseTuple(args, ":get_tstate_use_tracing")) return nullptr;
  return new_int(get_thread_state_use_tracing(current_tstate()));
}

static PyObject *m_PyFrame_LocalsToFast(PyObject *, PyObject *args) {
  PyObject *frame;
  int clear;
  // The O! format refuses an object that is not a frame, which matters because the pointer is cast
  // for the interpreter call below. A non-zero clear also empties fast slots whose names are
  // missing from the locals.
  if (!D.PyArg_ParseTuple(args, "O!i:PyFrame_LocalsToFast", gFrameType, &frame, &clear)) return nullptr;
  D.PyFrame_LocalsToFast(reinterpret_cast<PyFrameObject *>(frame), clear);
  RETURN_NONE;
}

static PyObject *m_getpid(PyObject *, PyObject *) { return new_int((long long)getpid()); }

// ---- pathnames and debug output ----------------------------------------------------

static PyObject *m_lookup_canonical_pathname(PyObject *, PyObject *args) {
  const char *pathname;
  const char *checksum = nullptr;
  if (!D.PyArg_ParseTuple(args, "s|z:lookup_canonical_pathname", &pathname, &checksum)) return nullptr;
  // A pseudo filename stands for no file on disk, so it is its own canonical name and comes back
  // unchanged.
  if (is_pseudo_filename(pathname)) return new_str_from_utf8(pathname);
  const char *found = lookup_canonical_pathname(gSelf.file_ops_data, pathname, checksum);
  if (found) return new_str_from_utf8(found);
  // A null result has two meanings: with an exception pending it is a failure, without one the
  // pathname is unknown and None is returned.
  if (D.PyErr_Occurred()) return nullptr;
  RETURN_NONE;
}

static PyObject *m_register_canonical_pathname(PyObject *, PyObject *args) {
  const char *pathname;
  const char *checksum = nullptr;
  if (!D.PyArg_ParseTuple(args, "s|z:register_canonical_pathname", &pathname, &checksum)) return nullptr;
  // Stays 0 for a pseudo filename, since the registering call that could change it is not made.
  uint16_t is_new = 0;
  const char *canonical;
  if (is_pseudo_filename(pathname))
    canonical = pathname;  // never looked up on disk
  else
    canonical = register_canonical_pathname(gSelf.file_ops_data, pathname, checksum, &is_new);
  if (!canonical && D.PyErr_Occurred()) return nullptr;
  // A null name without an exception is not a failure; the pair then holds None in its first
  // place.
  PyObject *name = canonical ? new_str_from_utf8(canonical) : xpy_new_none();
  if (!name) return nullptr;
  PyObject *flag = new_int(is_new);
  PyObject *result = flag ? D.PyTuple_New(2) : nullptr;
  if (!result) {
    xpy_decref(name);
    xpy_xdecref(flag);
    return nullptr;
  }
  // PyTuple_SetItem takes over the references to name and flag, so neither is released after this
  // point. The failure path above has to release them itself because no tuple owns them yet.
  D.PyTuple_SetItem(result, 0, name);
  D.PyTuple_SetItem(result, 1, flag);
  return result;
}

static PyObject *m_set_use_canonical_pathnames(PyObject *, PyObject *args) {
  int value;
  if (!D.PyArg_ParseTuple(args, "i:set_use_canonical_pathnames", &value)) return nullptr;
  gUseCanonicalPathnames = (uint16_t)value;
  RETURN_NONE;
}

static PyObject *m_get_use_canonical_pathnames(PyObject *, PyObject *args) {
  if (!D.PyArg_ParseTuple(args, ":get_use_canonical_pathnames")) return nullptr;
  return new_int(gUseCanonicalPathnames);
}

static PyObject *m_set_dprintf_file(PyObject *, PyObject *args) {
  PyObject *file;
  // The n format writes a Py_ssize_t, so both variables need that width here and are converted
  // just for the call.
  Py_ssize_t fileno, handle;
  if (!D.PyArg_ParseTuple(args, "Onn:set_dprintf_file", &file, &fileno, &handle)) return nullptr;
  set_dprintf_file(file, (int)fileno, (int64_t)handle);
  RETURN_NONE;
}

static PyObject *m_set_dprintf_mask(PyObject *, PyObject *args) {
  int mask;
  if (!D.PyArg_ParseTuple(args, "i:set_dprintf_mask", &mask)) return nullptr;
  set_dprintf_mask((uint32_t)mask);
  RETURN_NONE;
}

static PyObject *m_get_dprintf_mask(PyObject *, PyObject *args) {
  if (!D.PyArg_ParseTuple(args, ":get_dprintf_mask")) return nullptr;
  return new_int(get_dprintf_mask());
}

// ---- interpreter pass-throughs and file functions -------------------------------------

static PyObject *m_PyFile_SetEncoding(PyObject *, PyObject *args) {
  PyObject *file;
  const char *encoding;
  if (!D.PyArg_ParseTuple(args, "Os", &file, &encoding)) return nullptr;
  // Python 3 files carry their encoding themselves: nothing to set there.
  // The Python 2 call takes any object for a file without a check, so
  // anything that is not a file is refused here.
  if (D.PyFile_SetEncoding && xpy_is_py2()) {
    // Looked up at the first call and kept for later ones. If the type cannot be found, the file
    // is refused and the lookup is tried again next time.
    static PyObject *file_type = nullptr;
    if (!file_type) file_type = reinterpret_cast<PyObject *>(lookup_python_function("PyFile_Type"));
    if (!file_type || !xpy_type_check(file, file_type)) {
      D.PyErr_SetString(D.PyExc_TypeError, "PyFile_SetEncoding() argument 1 must be file");
      return nullptr;
    }
  }
  // This interpreter call returns 0 for failure and 1 for success, the reverse of
  // PyFile_WriteObject below, where a non-zero result is the failure.
  if (D.PyFile_SetEncoding && D.PyFile_SetEncoding(file, encoding) == 0) return nullptr;
  RETURN_NONE;
}

static PyObject *m_PyFile_WriteObject(PyObject *, PyObject *args) {
  PyObject *obj, *file;
  int flags;
  if (!D.PyArg_ParseTuple(args, "OOi", &obj, &file, &flags)) return nullptr;
  if (D.PyFile_WriteObject(obj, file, flags) != 0) return nullptr;
  RETURN_NONE;
}

static FILE *(*gPyFile_AsFile)(PyObject *) = nullptr;

// Answers -1 whenever no count can be given: on Python 3, whose file objects are not built on a C
// stream, when the interpreter function is not found, or when the object yields no stream. None of
// these raises an exception.
static PyObject *m_GetFileBufferCount(PyObject *, PyObject *args) {
  PyObject *file;
  if (!D.PyArg_ParseTuple(args, "O", &file)) return nullptr;
  if (gDPrintfFile) do_dprintf(kLogCore, "Entering WrapGetFileBufferCount\n");
  if (!xpy_is_py2()) {
    D.PyErr_Clear();
    return new_int(-1);
  }
  if (!gPyFile_AsFile)
    gPyFile_AsFile = reinterpret_cast<FILE *(*)(PyObject *)>(XPy_LookupPythonFunction("PyFile_AsFile"));
  if (!gPyFile_AsFile) return new_int(-1);
  FILE *stream = gPyFile_AsFile(file);
  if (!stream) {
    D.PyErr_Clear();
    return new_int(-1);
  }
  int count = GetFileBufferCount(stream);
  if (gDPrintfFile) do_dprintf(kLogCore, "Current file buffer count = %d\n", count);
  return new_int(count);
}

// Buffers are taken through the buffer interface ("w*" and "s*"), which
// every supported interpreter accepts; the old "#" forms are refused by the
// newer argument parsers.
struct XPyBufferView {
  // Overlays the interpreter's own buffer structure, whose first three fields are the ones named
  // here. The argument parser fills in the interpreter's full structure, so rest must be big
  // enough to take its remaining fields; on a 64-bit system the whole comes to 256 bytes.
  void *buf;
  PyObject *obj;
  Py_ssize_t len;
  char rest[232];  // the remaining fields differ between versions
};

static PyObject *m_CopyIntoBuffer(PyObject *, PyObject *args) {
  static void (*release)(XPyBufferView *) = nullptr;
  // Found by name at run time and kept after the first success. The lookup comes before the
  // arguments are parsed, since buffers taken without a way to release them would stay locked.
  if (!release) release = reinterpret_cast<void (*)(XPyBufferView *)>(lookup_python_function("PyBuffer_Release"));
  if (!release) {
    D.PyErr_SetString(D.PyExc_RuntimeError, "buffer interface not available");
    return nullptr;
  }
  XPyBufferView target = {}, data = {};
  int offset;
  if (!D.PyArg_ParseTuple(args, "w*is*", &target, &offset, &data)) return nullptr;
  long long count = 0;
  // Copies as much as fits and reports that number. With a target of 10 bytes, offset 8 and 5
  // bytes of data, 2 bytes are copied and 2 is returned. A negative offset, or one beyond the end,
  // copies nothing and gives 0 without an exception; an offset equal to the length is allowed and
  // gives 0 too.
  if (offset >= 0 && offset <= target.len) {
    count = data.len;
    if (count > target.len - offset) count = target.len - offset;
    // The source may be the target itself.
    if (count > 0) memmove(static_cast<char *>(target.buf) + offset, data.buf, (size_t)count);
    else count = 0;
  }
  // Until it is released, a buffer keeps its owner pinned: a bytearray, for instance, refuses to
  // change size. Both are released here whether or not bytes were copied.
  release(&target);
  release(&data);
  return new_int(count);
}


// ---- set-up, tracing and global switches ---------------------------------------------------

static bool require_init(const char *what) {
  // On false a RuntimeError naming the function is pending, so callers simply return null.
  if (gSelf.initialized) return true;
  D.PyErr_Format(D.PyExc_RuntimeError, "%s called before init", what);
  return false;
}

static PyObject *m_init(PyObject *, PyObject *args) {
  DP(kLogCore, "STARTING WATCHCORE INIT\n");
  fflush(stdout);
  fflush(stderr);
  // Must be a C float, because the f format writes exactly that type through the pointer.
  float idle_period;
  int exception_mode;
  PyObject *o[10];
  // The parser lends these objects without adding references; they stay alive for this call
  // through the argument tuple.
  if (!D.PyArg_ParseTuple(args, "fiOOOOOOOOOO:tracer_init", &idle_period, &exception_mode, &o[0], &o[1], &o[2],
                          &o[3], &o[4], &o[5], &o[6], &o[7], &o[8], &o[9]))
    return nullptr;
  static const char *const callable_msgs[7] = {
      "install_thread_hooks_cb must be callable", "get_checksum_cb must be callable", "idle_cb must be callable",
      "line_cb must be callable", "return_cb must be callable", "exception_cb must be callable",
      "quit_cb must be callable"};
  // The message table follows the argument order, so o[i] and callable_msgs[i] have to be changed
  // together. Checking goes on through the later arguments before __tracer_init is called, so a
  // wrong argument leaves the tracer as it was.
  for (int i = 0; i < 7; ++i)
    if (!D.PyCallable_Check(o[i])) {
      D.PyErr_SetString(D.PyExc_TypeError, callable_msgs[i]);
      return nullptr;
    }
  // import_cb is the one callback that may be None; the import hook and register_module_direct
  // then leave out the call.
  if (o[7] != XPY_None && !D.PyCallable_Check(o[7])) {
    D.PyErr_SetString(D.PyExc_TypeError, "import_cb must be None or callable");
    return nullptr;
  }
  if (!D.PyCallable_Check(o[8])) {
    D.PyErr_SetString(D.PyExc_TypeError, "default_import must be callable");
    return nullptr;
  }
  if (!xpy_type_check(o[9], D.PyDict_Type)) {
    D.PyErr_SetString(D.PyExc_TypeError, "internal_modules_map must be a dict");
    return nullptr;
  }
  if (!__tracer_init(gModule, exception_mode, o, idle_period)) return nullptr;
  DP(kLogCore, "DONE WITH INIT WATCHCORE\n");
  RETURN_NONE;
}

static PyObject *m_reset(PyObject *, PyObject *) {
  DP(kLogCore, "RESET REACHED\n");
  if (!require_init("reset")) return nullptr;
  __tracer_reset();
  RETURN_NONE;
}

// Has the same effect as m_reset and the same need for an earlier init; only the log line and the
// name in the error differ.
static PyObject *m_destroy(PyObject *, PyObject *) {
  DP(kLogCore, "DESTROY REACHED\n");
  if (!require_init("destroy")) return nullptr;
  __tracer_reset();
  RETURN_NONE;
}

static PyObject *m_start_trace(PyObject *, PyObject *) {
  if (!require_init("start_trace")) return nullptr;
  // The function is relied on to leave an exception pending when it returns 0, since null goes
  // back to the interpreter here without one being set.
  if (!__tracer_start_trace()) return nullptr;
  RETURN_NONE;
}

static PyObject *m_stop_trace(PyObject *, PyObject *args) {
  // The counters are logged before the arguments and the init state are checked, so a refused call
  // leaves these lines in the log too.
  DP(kLogCore, "STOP TRACE AFTER %i INSTRUCTIONS\n", gSelf.event_count);
  DP(kLogCore, "%i IMPORT HOOK CALLS WERE MADE\n", gSelf.import_hook_calls);
  DP(kLogCore, "%i UNIQUE IMPORTS WERE MADE\n", gSelf.registered_module_count);
  if (!D.PyArg_ParseTuple(args, ":tracer_stop_trace")) return nullptr;
  if (!require_init("stop_trace")) return nullptr;
  __tracer_stop_trace();
  RETURN_NONE;
}

// Generates a function that stores an integer and does nothing else. A setting whose change needs
// a follow-up action, such as use_eval_frame, is written out by hand instead. The text after the
// colon in fmt is the name shown in argument errors.
#define INT_SETTER(fname, fmt, field, cast)                       \
  static PyObject *m_##fname(PyObject *, PyObject *args) {       \
    int v;                                                        \
    if (!D.PyArg_ParseTuple(args, fmt, &v)) return nullptr;       \
    field = (cast)v;                                              \
    RETURN_NONE;                                                  \
  }
// The expression is evaluated at each call, so a getter may compute its answer and not just read a
// field.
#define INT_GETTER(fname, fmt, expr)                              \
  static PyObject *m_##fname(PyObject *, PyObject *args) {       \
    if (!D.PyArg_ParseTuple(args, fmt)) return nullptr;           \
    return new_int((long long)(expr));                            \
  }

INT_SETTER(set_autoquit, "i:set_autoquit", gSelf.autoquit, int32_t)
INT_SETTER(set_debug_all_threads, "i:set_debug_all_threads", gSelf.debug_all_threads, int32_t)
INT_SETTER(set_save_and_restore_errno, "i:set_save_and_restore_errno", gSelf.save_and_restore_errno, uint16_t)
INT_GETTER(get_save_and_restore_errno, ":get_save_and_restore_errno", gSelf.save_and_restore_errno)
static PyObject *m_set_use_eval_frame(PyObject *, PyObject *args) {
  int v;
  if (!D.PyArg_ParseTuple(args, "i:set_use_eval_frame", &v)) return nullptr;
  // Stores the flag and also installs or removes the evaluation hook at once, which is why
  // INT_SETTER does not serve here.
  tracer_set_use_eval_frame(v);
  RETURN_NONE;
}
// get_tracing below answers from the number of thread records and not from gSelf.tracing, so it
// gives 1 as long as one record exists.
INT_GETTER(get_use_eval_frame, ":get_use_eval_frame", gSelf.use_eval_frame)
INT_GETTER(get_use_idle_thread, ":get_use_idle_thread", gSelf.idle_thread_data.use)
INT_GETTER(get_tracing, ":get_tracing", gSelf.thread_table.numEntries > 0 ? 1 : 0)
INT_SETTER(set_exception_mode, "i:tracer_set_exception_mode", gSelf.exception_mode, int32_t)

static PyObject *m_get_exception_mode(PyObject *, PyObject *) { return new_int(gSelf.exception_mode); }

static PyObject *m_set_idle_period(PyObject *, PyObject *args) {
  float seconds;
  if (!D.PyArg_ParseTuple(args, "f:tracer_set_idle_period", &seconds)) return nullptr;
  tracer_set_idle_period(seconds);
  RETURN_NONE;
}

static PyObject *m_set_use_idle_thread(PyObject *, PyObject *args) {
  int v;
  if (!D.PyArg_ParseTuple(args, "i:set_use_idle_thread", &v)) return nullptr;
  // Goes through the tracer's own function and not a plain assignment, unlike the switches made
  // with INT_SETTER.
  tracer_set_use_idle_thread((uint16_t)v);
  RETURN_NONE;
}

static PyObject *m_set_debug_thread_cb(PyObject *, PyObject *args) {
  PyObject *cb;
  if (!D.PyArg_ParseTuple(args, "O:set_debug_thread_cb", &cb)) return nullptr;
  // The new callback gets its reference first and is stored before the old one is released.
  // Releasing can run Python code, which must not find a dead object in the field.
  xpy_incref(cb);
  PyObject *old = gSelf.debug_thread_cb;
  gSelf.debug_thread_cb = cb;
  xpy_xdecref(old);
  CU_HashSearch s;
  // Puts the policy of each thread record back to -1, so that no answer obtained under the former
  // callback stays in force. The findProc test keeps the walk away from a table that has not been
  // set up.
  if (gSelf.thread_table.findProc)
    for (CU_HashEntry *e = CU_FirstHashEntry(&gSelf.thread_table, &s); e; e = CU_NextHashEntry(&s))
      static_cast<thread_data *>(e->value)->debug_policy = -1;
  RETURN_NONE;
}

static PyObject *m_fork_ok(PyObject *, PyObject *) {
  __tracer_fork_ok();
  RETURN_NONE;
}

static PyObject *m_atexit_func(PyObject *, PyObject *args) {
  if (!D.PyArg_ParseTuple(args, ":atexit_func")) return nullptr;
  idle_thread_atexit_func();
  RETURN_NONE;
}

// ---- stepping requests ------------------------------------------------------------------------

static void set_obj(PyObject *&field, PyObject *value) {
  // The reference to value is taken before the old one is dropped, so storing the object already
  // in the field is safe. The field is changed before the release because destroying the old
  // object can run code that reads it. Both value and the old content may be null.
  xpy_xincref(value);
  PyObject *old = field;
  field = value;
  xpy_xdecref(old);
}

// Ends the step requests: the trace functions of the thread's frames are brought into line with
// the record just written. On failure the record keeps the new request, and an exception is made
// sure of before null is returned.
static PyObject *finish_step(thread_data *td) {
  if (update_all_f_trace_in_thread(D.PyThreadState_Get(), td) != 0) {
    if (!D.PyErr_Occurred()) D.PyErr_SetString(D.PyExc_RuntimeError, "Failed to set update_all_f_ftrace_in_thread");
    return nullptr;
  }
  RETURN_NONE;
}

// Writes a whole step request into the thread's record. A null stop frame means run freely, None
// means stop anywhere, and a frame names the place to stop. keep_ret leaves the return frame
// untouched and makes ret irrelevant. A first and last line of -1 mean that no line range applies.
// Resetting yielded_to and the lines each time keeps parts of an earlier request from mixing with
// the new one.
static void set_step(thread_data *td, PyObject *stop, PyObject *ret, bool keep_ret, int frame_only, int first,
                     int last) {
  set_obj(td->stop_frame, stop);
  if (!keep_ret) set_obj(td->return_frame, ret);
  xpy_clear(td->yielded_to);
  td->frame_only = frame_only;
  td->first_line = first;
  td->last_line = last;
}

// Asks for a stop anywhere, like m_step_into, but leaves the return frame of an earlier request in
// place.
static PyObject *m_stop(PyObject *, PyObject *) {
  thread_data *td = get_current_thread_data();
  if (!td) return nullptr;
  set_step(td, XPY_None, nullptr, true, 0, -1, -1);
  return finish_step(td);
}

// Clears the stop frame to null, where m_step_into uses None. The two must not be confused: null
// asks for no step stop, None for a stop anywhere.
static PyObject *m_continue_run(PyObject *, PyObject *) {
  thread_data *td = get_current_thread_data();
  if (!td) return nullptr;
  set_step(td, nullptr, XPY_None, false, 0, -1, -1);
  return finish_step(td);
}

// None in both places means no particular frame to stop in and none to return from, so a called
// function can be stopped in as well as the current one.
static PyObject *m_step_into(PyObject *, PyObject *args) {
  if (!D.PyArg_ParseTuple(args, ":step_into")) return nullptr;
  thread_data *td = get_current_thread_data();
  if (!td) return nullptr;
  set_step(td, XPY_None, XPY_None, false, 0, -1, -1);
  return finish_step(td);
}

// Names the current frame as both the stop and the return frame and sets frame_only, so the
// request is tied to this frame and not to the functions it calls.
static PyObject *m_step_over(PyObject *, PyObject *) {
  thread_data *td = get_current_thread_data();
  if (!td) return nullptr;
  set_step(td, td->curr_frame, td->curr_frame, false, 1, -1, -1);
  return finish_step(td);
}

static PyObject *m_step_over_line(PyObject *, PyObject *) {
  thread_data *td = get_current_thread_data();
  if (!td) return nullptr;
  int line = (td->curr_frame && is_frame(td->curr_frame)) ? get_frame_lineno(td->curr_frame) : -1;
  set_step(td, td->curr_frame, td->curr_frame, false, 1, line, line);
  return finish_step(td);
}

static PyObject *m_step_over_line_range(PyObject *, PyObject *args) {
  int first, last;
  // The two numbers go into the record as given. Their order and whether they lie in the current
  // file are not checked here.
  if (!D.PyArg_ParseTuple(args, "ii", &first, &last)) return nullptr;
  thread_data *td = get_current_thread_data();
  if (!td) return nullptr;
  set_step(td, td->curr_frame, td->curr_frame, false, 1, first, last);
  return finish_step(td);
}

// Stops in the caller, with the current frame as the return frame. A sub-language hook may name
// another target, since the Python caller need not be the caller in its own language. The
// outermost frame has no caller, so None is used and the next stop can come anywhere.
static PyObject *m_step_out(PyObject *, PyObject *) {
  thread_data *td = get_current_thread_data();
  if (!td) return nullptr;
  PyObject *target;
  if (td->sub_language_hook) {
    target = D.PyObject_CallMethod(td->sub_language_hook, "_GetStepOutFrame", "O", td->curr_frame);
    if (!target) return nullptr;
  } else {
    target = (td->curr_frame && td->curr_frame != XPY_None) ? get_frame_back(td->curr_frame) : nullptr;
    if (!target) {
      // Having no caller is an expected outcome here, so whatever the lookup left pending is
      // dropped.
      D.PyErr_Clear();
      target = xpy_new_none();
    }
  }
  set_step(td, target, td->curr_frame, false, 1, -1, -1);
  // Each branch above leaves us owning a reference to target. set_step has taken its own by now,
  // so ours goes.
  xpy_decref(target);
  return finish_step(td);
}

// The caller picks the frame, so no hook is asked and no return frame is set: None takes its
// place, unlike in m_step_out, which records the current frame there.
static PyObject *m_step_out_to_frame(PyObject *, PyObject *args) {
  PyObject *frame;
  if (!D.PyArg_ParseTuple(args, "O:step_out_to_frame", &frame)) return nullptr;
  thread_data *td = get_current_thread_data();
  if (!td) return nullptr;
  set_step(td, frame, XPY_None, false, 1, -1, -1);
  return finish_step(td);
}

// ---- threads and frames --------------------------------------------------------------------------

static thread_data *record_for_id(PyObject *id) {
  PyThreadState *ts = tstate_ptr_for_id(id);
  // An id that cannot be turned into a thread state comes back as the pointer value -1 with an
  // exception. It is cleared here, so callers see a bad id and a thread without a record alike as
  // null and choose their own answer.
  if (ts == reinterpret_cast<PyThreadState *>(-1)) {
    D.PyErr_Clear();
    return nullptr;
  }
  return find_thread_data(ts);
}

// Serves functions that use just the first argument and tolerate extra ones. The result is
// borrowed from args and must be given its own reference before it is handed out.
static PyObject *item0(PyObject *args) {
  if (!xpy_type_check(args, D.PyTuple_Type) || D.PyTuple_Size(args) < 1) {
    D.PyErr_SetString(D.PyExc_TypeError, "function takes at least 1 argument");
    return nullptr;
  }
  return D.PyTuple_GetItem(args, 0);
}

static PyObject *m_get_threads(PyObject *, PyObject *) {
  PyObject *list = D.PyList_New(0);
  // The inner block keeps the search state out of the scope into which this jump leads.
  if (!list) goto oom;
  {
    CU_HashSearch s;
    for (CU_HashEntry *e = CU_FirstHashEntry(&gSelf.thread_table, &s); e; e = CU_NextHashEntry(&s)) {
      PyObject *id = id_for_tstate_ptr(static_cast<thread_data *>(e->value)->tstate);
      if (!id || D.PyList_Append(list, id) != 0) {
        xpy_xdecref(id);
        xpy_decref(list);
        goto oom;
      }
      // PyList_Append adds its own reference, so the one from creating the id is released in the
      // good case as well as in the failing one.
      xpy_decref(id);
    }
  }
  return list;
oom:
  // Whatever went wrong is replaced by a MemoryError, so callers meet a single kind of failure.
  D.PyErr_Clear();
  D.PyErr_SetString(D.PyExc_MemoryError, "Out of memory");
  return nullptr;
}

static PyObject *m_get_curr_frame(PyObject *, PyObject *args) {
  PyObject *id = item0(args);
  if (!id) return nullptr;
  thread_data *td = record_for_id(id);
  if (!td) {
    // An unknown thread is an error here, while m_get_thread_name and
    // m_get_thread_ident_for_tstate_id answer None for it.
    D.PyErr_SetString(D.PyExc_IndexError, "get_curr_frame called for unknown or terminated thread");
    return nullptr;
  }
  xpy_incref(td->curr_frame);
  return td->curr_frame;
}

static PyObject *m_get_thread_name(PyObject *, PyObject *args) {
  PyObject *id;
  if (!D.PyArg_ParseTuple(args, "O:get_thread_name", &id)) return nullptr;
  thread_data *td = record_for_id(id);
  // None covers both a thread without a record and a record whose name has not been filled in.
  if (!td || !td->thread_name) RETURN_NONE;
  xpy_incref(td->thread_name);
  return td->thread_name;
}

static PyObject *m_get_thread_ident_for_tstate_id(PyObject *, PyObject *args) {
  PyObject *id;
  if (!D.PyArg_ParseTuple(args, "O:get_thread_ident_for_tstate_id", &id)) return nullptr;
  thread_data *td = record_for_id(id);
  if (!td) RETURN_NONE;
  return new_int((long long)td->thread_id);  // the major version's int, as threading's ident
}

static PyObject *m_get_current_tstate_id(PyObject *, PyObject *args) {
  if (!D.PyArg_ParseTuple(args, ":get_current_tstate_id")) return nullptr;
  return id_for_tstate_ptr(D.PyThreadState_Get());
}

// Compares by identity with the bottom frame in the calling thread's record. A thread without a
// record gives 0 and no exception.
static PyObject *m_is_botframe(PyObject *, PyObject *args) {
  PyObject *frame = item0(args);
  if (!frame) return nullptr;
  thread_data *td = find_current_thread_data();
  return new_int(td && td->bot_frame == frame ? 1 : 0);
}

static PyObject *m_exiting_on_exception(PyObject *, PyObject *args) {
  if (!D.PyArg_ParseTuple(args, ":exiting_on_exception")) return nullptr;
  // Without autoquit the answer is 0 whatever the record says, so the flag has an effect only
  // together with that switch.
  if (!gSelf.autoquit) return new_int(0);
  thread_data *td = find_current_thread_data();
  return new_int(td && td->exiting_on_exception ? 1 : 0);
}

// The exception goes to the thread whose id is given; an unknown id fails.
static PyObject *m_raise_exception(PyObject *, PyObject *args) {
  PyObject *id, *exc;
  if (!D.PyArg_ParseTuple(args, "OO:raise_exception", &id, &exc)) return nullptr;
  PyThreadState *ts = tstate_ptr_for_id(id);
  // Unlike record_for_id, this keeps the exception that describes the bad id and passes it on to
  // the caller.
  if (ts == reinterpret_cast<PyThreadState *>(-1)) return nullptr;
  thread_data *td = find_thread_data(ts);
  if (!td) {
    D.PyErr_SetString(D.PyExc_ValueError, "raise_exception called for unknown or terminated thread");
    return nullptr;
  }
  // Only an exception instance or class can be raised in the program; a
  // refused value leaves the pending one in place.
  if (exc != XPY_None) {
    PyObject *base = D.PyDict_GetItemString(D.PyEval_GetBuiltins(), "BaseException");
    // PyType_IsSubtype needs a real type object, so the type check has to come first in this
    // expression. An instance is accepted by the second test below. Both base and the builtins
    // dictionary are borrowed and are not released.
    bool is_class = xpy_type_check(exc, D.PyType_Type) && base && D.PyType_IsSubtype(exc, base);
    if (!base || !(is_class || xpy_type_check(exc, base))) {
      D.PyErr_SetString(D.PyExc_TypeError, "raise_exception needs an exception instance or class, or None");
      return nullptr;
    }
  }
  // The count must equal the number of records that hold a pending exception. Replacing one
  // therefore goes down and up again, from 1 to 0 and back to 1, while passing None ends at 0.
  if (td->pending_exception) {
    xpy_clear(td->pending_exception);
    gSelf.pending_exception_count--;
  }
  if (exc == XPY_None) {
    DP(kLogCore, "Clearing pending exception\n");
    RETURN_NONE;
  }
  DP(kLogCore, "Setting pending exception to %p\n", exc);
  // The record owns this reference until the exception is cleared or replaced.
  xpy_incref(exc);
  td->pending_exception = exc;
  gSelf.pending_exception_count++;
  // Frames whose line events are off get them back, so that the exception
  // is raised at the thread's next line as before.
  if (td->tracing && update_all_f_trace_in_thread(ts, td) != 0) D.PyErr_Clear();
  RETURN_NONE;
}

static PyObject *m_get_frame_file(PyObject *, PyObject *args) {
  PyObject *frame;
  if (!D.PyArg_ParseTuple(args, "O!:get_frame_file", gFrameType, &frame)) return nullptr;
  PyObject *r = __tracer_get_full_path(frame);
  // Null without an exception means that the frame has no known file, which is reported as None.
  if (!r && !D.PyErr_Occurred()) RETURN_NONE;
  return r;
}

static PyObject *m_is_internal_frame(PyObject *, PyObject *args) {
  PyObject *frame;
  if (!D.PyArg_ParseTuple(args, "O!:is_internal_frame", gFrameType, &frame)) return nullptr;
  int r = is_internal_frame(frame);
  // A negative answer means that the test itself failed, and its exception is passed on.
  if (r < 0) return nullptr;
  return new_int(r);
}

// ---- server mutex ------------------------------------------------------------------------------

static thread_data *mutex_record() {
  // A null result comes with an exception in every case, so the mutex functions below can return
  // null directly.
  thread_data *td = get_current_thread_data();
  if (!td && !D.PyErr_Occurred()) D.PyErr_SetString(D.PyExc_RuntimeError, "Unable to get debugger per-thread data");
  return td;
}

static PyObject *m_acquire_debughub_mutex(PyObject *, PyObject *args) {
  if (!D.PyArg_ParseTuple(args, ":acquire_debughub_mutex")) return nullptr;
  thread_data *td = mutex_record();
  if (!td) return nullptr;
  // A failed attempt shows as 0 in the result and not as an exception, so the Python caller has to
  // look at it before relying on the mutex.
  return new_int(acquire_debughub_mutex(td));
}

static PyObject *m_release_debughub_mutex(PyObject *, PyObject *args) {
  if (!D.PyArg_ParseTuple(args, ":release_debughub_mutex")) return nullptr;
  thread_data *td = mutex_record();
  if (!td) return nullptr;
  release_debughub_mutex(td);
  RETURN_NONE;
}

static PyObject *m_is_debughub_mutex_held(PyObject *, PyObject *args) {
  if (!D.PyArg_ParseTuple(args, ":is_debughub_mutex_held")) return nullptr;
  thread_data *td = mutex_record();
  if (!td) return nullptr;
  // Both conditions are needed for a 1: the mutex is held by this thread and its count is above
  // zero. The import hook uses the same test before deciding to take the mutex.
  return new_int(debughub_mutex_held(td) && td->mutex_count > 0 ? 1 : 0);
}

// ---- exception lists ---------------------------------------------------------------------------

static PyObject *set_excepts(PyObject *args, const char *fmt, PyObject *&field) {
  // field is a reference to the gSelf member, so this replaces the stored tuple itself. An empty
  // tuple is stored as null, which lets other code test for a list with a plain null check.
  // Clearing first is safe even when the same tuple is passed again, because the argument tuple
  // still holds it.
  PyObject *tuple;
  if (!D.PyArg_ParseTuple(args, fmt, gTupleType, &tuple)) return nullptr;
  xpy_clear(field);
  if (D.PyTuple_Size(tuple) > 0) {
    xpy_incref(tuple);
    field = tuple;
  }
  RETURN_NONE;
}
static PyObject *get_excepts(PyObject *args, const char *fmt, PyObject *field) {
  if (!D.PyArg_ParseTuple(args, fmt)) return nullptr;
  if (field) {
    xpy_incref(field);
    return field;
  }
  // Turns the stored null back into an empty tuple, so what was set as empty reads back as empty.
  return D.PyTuple_New(0);
}
static PyObject *m_set_always_stop_excepts(PyObject *, PyObject *a) {
  return set_excepts(a, "O!:set_always_stop_excepts", gSelf.always_stop_excepts);
}
static PyObject *m_get_always_stop_excepts(PyObject *, PyObject *a) {
  return get_excepts(a, ":get_always_stop_excepts", gSelf.always_stop_excepts);
}
static PyObject *m_set_never_stop_excepts(PyObject *, PyObject *a) {
  return set_excepts(a, "O!:set_never_stop_excepts", gSelf.never_stop_excepts);
}
static PyObject *m_get_never_stop_excepts(PyObject *, PyObject *a) {
  return get_excepts(a, ":get_never_stop_excepts", gSelf.never_stop_excepts);
}

static PyObject *m_get_new_imports(PyObject *, PyObject *) {
  PyObject *fresh = D.PyList_New(0);
  if (!fresh) return nullptr;
  // The new list is in place before the old one is handed out, so a module recorded later goes
  // into the next answer. The reference held by gSelf passes to the caller, which is why none is
  // added. If the first allocation fails, the collected list stays untouched.
  PyObject *old = gSelf.new_imports;
  gSelf.new_imports = fresh;
  if (!old) return D.PyList_New(0);
  return old;
}

static PyObject *m_breakpointhook(PyObject *, PyObject *args) {
  if (!D.PyArg_ParseTuple(args, ":breakpointhook")) return nullptr;
  // A failure of the debugger must not surface in the program that called breakpoint(), so it is
  // logged and cleared, and None is returned. An argument error is the one exception that gets
  // out.
  if (tracer_break_at_current_line(1) != 0) {
    if (gDPrintfFile) {
      do_dprintf(kLogInternalFailures, "Exception in breakpointhook");
      do_dlogexception();
    }
  }
  D.PyErr_Clear();
  RETURN_NONE;
}


// ---- breakpoints -------------------------------------------------------------------------------

static PyObject *then_refresh(void) {
  // The functions that change breakpoints finish here, since frames whose line events are off
  // would otherwise miss a new or changed breakpoint. The result is None or null, ready to be
  // returned as it is.
  if (schedule_f_trace_update() != 0) {
    if (!D.PyErr_Occurred()) D.PyErr_SetString(D.PyExc_RuntimeError, "Failed to schedule_f_trace_update");
    return nullptr;
  }
  RETURN_NONE;
}

static PyObject *m_set_break(PyObject *, PyObject *args) {
  DP(kLogCore, "SETTING BREAK\n");
  const char *file, *checksum;
  int line, enabled, temporary, ignore;
  PyObject *cond;
  if (!D.PyArg_ParseTuple(args, "ssiiiOi:tracer_set_break", &file, &checksum, &line, &enabled, &temporary, &cond,
                          &ignore))
    return nullptr;
  DP(kLogCore, "  line = %d, filename = %s\n", line, dp_printable(file));
  // A condition the breakpoint cannot keep is the caller's error, not a
  // lack of memory.
  if (cond != XPY_None) {
    // The type is checked before the conversion, so that a wrong type and text that cannot be
    // converted give different errors.
    if (!is_string_object(cond)) {
      D.PyErr_SetString(D.PyExc_TypeError, "condition must be a string or None");
      return nullptr;
    }
    if (!_pystring_to_c_string(cond)) {
      D.PyErr_SetString(D.PyExc_ValueError, "condition cannot be converted to text");
      return nullptr;
    }
  }
  int id = __tracer_set_break(file, checksum, line, enabled, temporary, cond, ignore);
  // -1 is the failure mark; any exception that came with it is replaced by a MemoryError.
  if (id == -1) {
    D.PyErr_Clear();
    D.PyErr_SetString(D.PyExc_MemoryError, "Out of memory");
    return nullptr;
  }
  // The None from the refresh is only a sign of success here; it is released because the
  // breakpoint's id is the real answer.
  PyObject *r = then_refresh();
  if (!r) return nullptr;
  xpy_decref(r);
  return new_int(id);
}

static PyObject *m_clear_breaks(PyObject *, PyObject *args) {
  const char *file;
  int line;
  if (!D.PyArg_ParseTuple(args, "si:tracer_clear_breaks", &file, &line)) return nullptr;
  __tracer_clear_breaks(file, line);
  // No result comes back from clearing, so a line without breakpoints looks the same to the caller
  // as one that had some. The same holds for enabling, ignoring and changing conditions.
  return then_refresh();
}

static PyObject *m_enable_breaks(PyObject *, PyObject *args) {
  const char *file;
  int line, flag;
  if (!D.PyArg_ParseTuple(args, "sii:tracer_enable_breaks", &file, &line, &flag)) return nullptr;
  __tracer_enable_breaks(file, line, flag);
  return then_refresh();
}

static PyObject *m_ignore_breaks(PyObject *, PyObject *args) {
  const char *file;
  int line, count;
  if (!D.PyArg_ParseTuple(args, "sii:tracer_ignore_breaks", &file, &line, &count)) return nullptr;
  __tracer_ignore_breaks(file, line, count);
  return then_refresh();
}

static PyObject *m_set_breaks_cond(PyObject *, PyObject *args) {
  const char *file;
  int line;
  PyObject *cond;
  if (!D.PyArg_ParseTuple(args, "siO:tracer_set_breaks_cond", &file, &line, &cond)) return nullptr;
  // Stays null when None is passed, which tells __tracer_set_breaks_cond that there is no
  // condition. Otherwise it points to text obtained from cond, which the argument tuple keeps
  // alive during the call.
  const char *text = nullptr;
  if (cond != XPY_None) {
    if (!is_string_object(cond)) {
      D.PyErr_SetString(D.PyExc_TypeError, "condition must be a string or None");
      return nullptr;
    }
    text = _pystring_to_c_string(cond);
    if (!text) {
      D.PyErr_SetString(D.PyExc_ValueError, "condition cannot be converted to text");
      return nullptr;
    }
  }
  __tracer_set_breaks_cond(file, line, text);
  return then_refresh();
}

static PyObject *m_clear_all_breaks(PyObject *, PyObject *) {
  __tracer_clear_all_breaks();
  return then_refresh();
}

static PyObject *m_get_breaks(PyObject *, PyObject *args) {
  const char *file;
  int line;
  if (!D.PyArg_ParseTuple(args, "si:tracer_get_breaks", &file, &line)) return nullptr;
  // Reading breakpoints changes nothing, so no refresh follows here or in the two functions below.
  return __tracer_get_breaks(file, line);
}

static PyObject *m_get_file_breaks(PyObject *, PyObject *args) {
  const char *file;
  if (!D.PyArg_ParseTuple(args, "s:tracer_get_file_breaks", &file)) return nullptr;
  return __tracer_get_file_breaks(file);
}

static PyObject *m_get_changed_bps_lists(PyObject *, PyObject *args) {
  if (!D.PyArg_ParseTuple(args, ":get_changed_bps_lists")) return nullptr;
  return __tracer_get_changed_bps_lists();
}

static PyObject *m_enable_checksums(PyObject *, PyObject *args) {
  int flag;
  if (!D.PyArg_ParseTuple(args, "i:enable_checksums", &flag)) return nullptr;
  __tracer_enable_checksums(flag);
  RETURN_NONE;
}

// ---- exception filters and catch info ------------------------------------------------------------

static PyObject *m_ignore_exception_loc(PyObject *, PyObject *args) {
  const char *file;
  PyObject *line;
  int ignore;
  if (!D.PyArg_ParseTuple(args, "sOi:tracer_ignore_exception_loc", &file, &line, &ignore)) return nullptr;
  // One function serves both directions: non-zero adds the location to the filters and zero
  // removes it. Adding can fail and is reported as a MemoryError; removal gives no result to
  // check.
  if (ignore) {
    if (__tracer_add_exc_filter(file, line) != 0) {
      D.PyErr_Clear();
      D.PyErr_SetString(D.PyExc_MemoryError, "Out of memory");
      return nullptr;
    }
  } else {
    __tracer_del_exc_filter(file, line);
  }
  RETURN_NONE;
}

static PyObject *m_exception_loc_ignored(PyObject *, PyObject *args) {
  const char *file;
  PyObject *line;
  if (!D.PyArg_ParseTuple(args, "sO:tracer_exception_loc_ignored", &file, &line)) return nullptr;
  return new_int(__tracer_exc_filtered(file, line));
}

static PyObject *m_clear_exception_ignores(PyObject *, PyObject *) {
  __tracer_clear_exception_filters();
  RETURN_NONE;
}

static PyObject *m_set_exc_catch_info_list(PyObject *, PyObject *args) {
  PyObject *list;
  if (!D.PyArg_ParseTuple(args, "O!:set_exc_catch_info_list", gListType, &list)) return nullptr;
  // The setter is expected to have left an exception pending when it returns non-zero.
  if (set_catch_info_list(list) != 0) return nullptr;
  RETURN_NONE;
}

// ---- modules and sub-languages ---------------------------------------------------------------------

static PyObject *m_register_module(PyObject *, PyObject *args) {
  PyObject *module;
  if (!D.PyArg_ParseTuple(args, "O:register_module", &module)) return nullptr;
  // The O format accepts anything, while register_module_direct asks the object for its module
  // dictionary, so other types are stopped here.
  if (!xpy_type_check(module, D.PyModule_Type)) {
    D.PyErr_SetString(D.PyExc_TypeError, "object is not a module instance");
    return nullptr;
  }
  return register_module_direct(module);
}

static PyObject *m_get_registered_module_count(PyObject *, PyObject *args) {
  if (!D.PyArg_ParseTuple(args, ":get_registered_module_count")) return nullptr;
  return new_int(gRegisteredModuleCount);
}

static PyObject *m_register_sub_language_hook(PyObject *, PyObject *args) {
  PyObject *hook;
  if (!D.PyArg_ParseTuple(args, "O:register_sub_language_hook", &hook)) return nullptr;
  // The containers are made at the first registration, so a debugger without sub-languages passes
  // the null tests in the hook code at almost no cost. Afterwards they are reused, except for the
  // pending list, which is dropped when it has been emptied and made again here.
  if (!gPendingSubLanguageHooks) gPendingSubLanguageHooks = D.PyList_New(0);
  if (!gMarkerFrames) gMarkerFrames = D.PyDict_New();
  if (!gModulePaths) gModulePaths = D.PyDict_New();
  if (!gSubLanguageFrames) gSubLanguageFrames = D.PyDict_New();
  // If one container is missing or the hook cannot be queued, everything is given up, earlier
  // hooks included, so the rest of the code does not meet a partial set. The caller still gets
  // None. A queued hook is not active yet: it is loaded by sub_language_call_event at a later call
  // event.
  if (!gPendingSubLanguageHooks || !gMarkerFrames || !gModulePaths || !gSubLanguageFrames ||
      D.PyList_Append(gPendingSubLanguageHooks, hook) != 0) {
    xpy_clear(gPendingSubLanguageHooks);
    xpy_clear(gMarkerFrames);
    xpy_clear(gModulePaths);
    xpy_clear(gSubLanguageFrames);
    gSubLanguageHooksRegistered = 0;
    D.PyErr_Clear();
    RETURN_NONE;
  }
  gSubLanguageHooksRegistered = 1;
  RETURN_NONE;
}

static PyObject *m_sub_language_get_active_hook(PyObject *, PyObject *args) {
  PyObject *id = item0(args);
  if (!id) return nullptr;
  // Without a registration that succeeded, the thread is not even looked up. A bad id, an unknown
  // thread and a thread without an active hook all give None.
  thread_data *td = gSubLanguageHooksRegistered ? record_for_id(id) : nullptr;
  if (!td || !td->sub_language_hook) RETURN_NONE;
  xpy_incref(td->sub_language_hook);
  return td->sub_language_hook;
}

static PyObject *m_sub_language_get_frame_category(PyObject *, PyObject *args) {
  // Two arguments must be present before the borrowed items are read below. Extra ones are
  // ignored.
  if (!xpy_type_check(args, D.PyTuple_Type) || D.PyTuple_Size(args) < 2) {
    D.PyErr_SetString(D.PyExc_TypeError, "function takes 2 arguments");
    return nullptr;
  }
  // An unknown thread gives a null record, which the category function accepts and answers with
  // -1.
  thread_data *td = record_for_id(D.PyTuple_GetItem(args, 0));
  return new_int(__tracer_sub_language_get_frame_category(td, D.PyTuple_GetItem(args, 1)));
}

// ---- method table --------------------------------------------------------------------------

static PyMethodDef gMethods[] = {
    {"init", m_init, METH_VARARGS, "Initialise the tracer with the server's callbacks."},
    {"reset", m_reset, METH_VARARGS, "Stop tracing and return to a blank state."},
    {"destroy", m_destroy, METH_VARARGS, "Reset the tracer."},
    {"start_trace", m_start_trace, METH_VARARGS, "Start tracing every thread."},
    {"stop_trace", m_stop_trace, METH_VARARGS, "Stop tracing."},
    {"set_autoquit", m_set_autoquit, METH_VARARGS, "Call quit_cb when the bottom frame returns."},
    {"set_idle_period", m_set_idle_period, METH_VARARGS, "Idle callback period in seconds."},
    {"set_debug_all_threads", m_set_debug_all_threads, METH_VARARGS, "Stop all threads while one is stopped."},
    {"set_debug_thread_cb", m_set_debug_thread_cb, METH_VARARGS, "Per-thread debug policy callback."},
    {"get_tracing", m_get_tracing, METH_VARARGS, "1 when any thread has a record."},
    {"fork_ok", m_fork_ok, METH_VARARGS, "Accept a forked child."},
    {"atexit_func", m_atexit_func, METH_VARARGS, "Stop the idle thread at program exit."},
    {"set_use_eval_frame", m_set_use_eval_frame, METH_VARARGS, "Use the frame-evaluation hook."},
    {"get_use_eval_frame", m_get_use_eval_frame, METH_VARARGS, "Frame-evaluation hook switch."},
    {"set_use_idle_thread", m_set_use_idle_thread, METH_VARARGS, "Use the idle thread."},
    {"get_use_idle_thread", m_get_use_idle_thread, METH_VARARGS, "Idle thread switch."},
    {"set_save_and_restore_errno", m_set_save_and_restore_errno, METH_VARARGS, "Keep errno across events."},
    {"get_save_and_restore_errno", m_get_save_and_restore_errno, METH_VARARGS, "errno switch."},
    {"stop", m_stop, METH_VARARGS, "Stop at the next stop point."},
    {"continue_run", m_continue_run, METH_VARARGS, "Run freely."},
    {"step_into", m_step_into, METH_VARARGS, "Step into."},
    {"step_over", m_step_over, METH_VARARGS, "Step over."},
    {"step_over_line", m_step_over_line, METH_VARARGS, "Step over the current line."},
    {"step_over_line_range", m_step_over_line_range, METH_VARARGS, "Step over a range of lines."},
    {"step_out", m_step_out, METH_VARARGS, "Step out."},
    {"step_out_to_frame", m_step_out_to_frame, METH_VARARGS, "Step out to a frame."},
    {"get_threads", m_get_threads, METH_VARARGS, "Thread-state ids of all records."},
    {"get_curr_frame", m_get_curr_frame, METH_VARARGS, "Current frame of a thread."},
    {"get_thread_name", m_get_thread_name, METH_VARARGS, "Name of a thread."},
    {"get_thread_ident_for_tstate_id", m_get_thread_ident_for_tstate_id, METH_VARARGS, "Thread ident of a thread."},
    {"get_current_tstate_id", m_get_current_tstate_id, METH_VARARGS, "Id of the calling thread."},
    {"is_botframe", m_is_botframe, METH_VARARGS, "Whether a frame is the calling thread's bottom frame."},
    {"exiting_on_exception", m_exiting_on_exception, METH_VARARGS, "Whether an exception leaves the bottom frame."},
    {"raise_exception", m_raise_exception, METH_VARARGS, "Raise an exception in a thread at its next event."},
    {"get_frame_file", m_get_frame_file, METH_VARARGS, "Full pathname of a frame's file."},
    {"is_internal_frame", m_is_internal_frame, METH_VARARGS, "Whether a frame belongs to the server."},
    {"acquire_debughub_mutex", m_acquire_debughub_mutex, METH_VARARGS, "Take the server mutex."},
    {"release_debughub_mutex", m_release_debughub_mutex, METH_VARARGS, "Release the server mutex."},
    {"is_debughub_mutex_held", m_is_debughub_mutex_held, METH_VARARGS, "Whether the calling thread holds it."},
    {"set_exception_mode", m_set_exception_mode, METH_VARARGS, "Exception mode."},
    {"get_exception_mode", m_get_exception_mode, METH_VARARGS, "Exception mode."},
    {"set_always_stop_excepts", m_set_always_stop_excepts, METH_VARARGS, "Exception types that always stop."},
    {"get_always_stop_excepts", m_get_always_stop_excepts, METH_VARARGS, "Exception types that always stop."},
    {"set_never_stop_excepts", m_set_never_stop_excepts, METH_VARARGS, "Exception types that never stop."},
    {"get_never_stop_excepts", m_get_never_stop_excepts, METH_VARARGS, "Exception types that never stop."},
    {"get_new_imports", m_get_new_imports, METH_VARARGS, "Modules loaded since the last call."},
    {"breakpointhook", m_breakpointhook, METH_VARARGS, "Stop at the current line."},
    {"trace_dispatch", _tracer_trace_dispatch, METH_VARARGS, "Trace function."},
    {"bootstrap_new_thread", _tracer_bootstrap_new_thread, METH_VARARGS, "Trace function of new threads."},
    {"thread_exiting", _tracer_thread_exiting, METH_VARARGS, "Forget the calling thread."},
    {"__import__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(_tracer_import_hook)),
     METH_VARARGS | METH_KEYWORDS, "Import hook."},
    {"set_break", m_set_break, METH_VARARGS, "Set a breakpoint; gives its id."},
    {"clear_breaks", m_clear_breaks, METH_VARARGS, "Clear the breakpoints of a file's line."},
    {"enable_breaks", m_enable_breaks, METH_VARARGS, "Enable or disable the breakpoints of a line."},
    {"ignore_breaks", m_ignore_breaks, METH_VARARGS, "Set the ignore count of the breakpoints of a line."},
    {"set_breaks_cond", m_set_breaks_cond, METH_VARARGS, "Set the condition of the breakpoints of a line."},
    {"clear_all_breaks", m_clear_all_breaks, METH_VARARGS, "Clear every breakpoint."},
    {"get_breaks", m_get_breaks, METH_VARARGS, "Breakpoints of a file's line."},
    {"get_file_breaks", m_get_file_breaks, METH_VARARGS, "Breakpoints of a file."},
    {"get_changed_bps_lists", m_get_changed_bps_lists, METH_VARARGS, "(deleted ids, changed breakpoints)."},
    {"enable_checksums", m_enable_checksums, METH_VARARGS, "Match files by checksum too."},
    {"ignore_exception_loc", m_ignore_exception_loc, METH_VARARGS, "Ignore or stop ignoring an exception location."},
    {"exception_loc_ignored", m_exception_loc_ignored, METH_VARARGS, "Whether an exception location is ignored."},
    {"clear_exception_ignores", m_clear_exception_ignores, METH_VARARGS, "Forget every ignored location."},
    {"set_exc_catch_info_list", m_set_exc_catch_info_list, METH_VARARGS, "Functions that report exceptions."},
    {"register_module", m_register_module, METH_VARARGS, "Register a loaded module."},
    {"get_registered_module_count", m_get_registered_module_count, METH_VARARGS, "Number of module files seen."},
    {"register_sub_language_hook", m_register_sub_language_hook, METH_VARARGS, "Register a sub-language hook."},
    {"sub_language_get_active_hook", m_sub_language_get_active_hook, METH_VARARGS, "A thread's active hook."},
    {"sub_language_get_frame_category", m_sub_language_get_frame_category, METH_VARARGS, "Category of a frame."},
    {"getpid", m_getpid, METH_VARARGS, "Process id."},
    {"add_to_tstate_tracing", m_add_to_tstate_tracing, METH_VARARGS, "Add to the thread state's tracing counter."},
    {"get_tstate_tracing", m_get_tstate_tracing, METH_VARARGS, "The thread state's tracing counter."},
    {"set_tstate_use_tracing", m_set_tstate_use_tracing, METH_VARARGS, "Set the thread state's use_tracing."},
    {"get_tstate_use_tracing", m_get_tstate_use_tracing, METH_VARARGS, "The thread state's use_tracing."},
    {"PyFrame_LocalsToFast", m_PyFrame_LocalsToFast, METH_VARARGS, "Copy a frame's locals back to its fast slots."},
    {"lookup_canonical_pathname", m_lookup_canonical_pathname, METH_VARARGS, "Canonical pathname or None."},
    {"register_canonical_pathname", m_register_canonical_pathname, METH_VARARGS,
     "Register a pathname: (canonical pathname, is-new)."},
    {"set_use_canonical_pathnames", m_set_use_canonical_pathnames, METH_VARARGS, "Switch canonical pathnames."},
    {"get_use_canonical_pathnames", m_get_use_canonical_pathnames, METH_VARARGS, "Canonical pathnames switch."},
    {"set_dprintf_file", m_set_dprintf_file, METH_VARARGS, "Set the debug output file."},
    {"set_dprintf_mask", m_set_dprintf_mask, METH_VARARGS, "Set the debug output mask."},
    {"get_dprintf_mask", m_get_dprintf_mask, METH_VARARGS, "The debug output mask."},
    {"PyFile_SetEncoding", m_PyFile_SetEncoding, METH_VARARGS, "Set a file's encoding (Python 2)."},
    {"PyFile_WriteObject", m_PyFile_WriteObject, METH_VARARGS, "Write an object to a file."},
    {"GetFileBufferCount", m_GetFileBufferCount, METH_VARARGS, "Bytes waiting in a file's read buffer."},
    {"CopyIntoBuffer", m_CopyIntoBuffer, METH_VARARGS, "Copy bytes into a writable buffer."},
    {nullptr, nullptr, 0, nullptr}};

// ---- module creation -------------------------------------------------------------------------

static PyObject *create_module() {
  // Failures from here on return null with an exception pending. The order matters: the module is
  // created first because later steps set an attribute on it, and the tracer core is started last.
  PyObject *m = XPy_InitModule("stepwatch", gMethods);
  if (!m) return nullptr;
  gModule = m;
  if (gDPrintfFile) do_dprintf(kLogCore, "Initialize watchcore module started\n");
  gTupleType = D.PyTuple_Type;
  gFrameType = D.PyFrame_Type;
  gListType = D.PyList_Type;
  // The numbers are compared as a pair: 2.5 is refused, while 2.6 and the versions of Python 3
  // pass. This stands before the tracer is started, so an unsupported interpreter does not get
  // that far.
  if (D.version_major == 2 && D.version_minor <= 5) {
    D.PyErr_SetString(D.PyExc_RuntimeError, "Python 2.5 and before are not supported");
    return nullptr;
  }
  // Lets Python code see from an attribute that this module does not work through sys.monitoring.
  if (D.PyObject_SetAttrString(m, "kUsesSysMonitoring", D._Py_FalseStruct) != 0) return nullptr;
  init_threadops();
  if (init_tracercore() != 0) {
    // Python needs an exception whenever an import fails, so a MemoryError is set if the failing
    // step left none.
    if (!D.PyErr_Occurred()) D.PyErr_SetString(D.PyExc_MemoryError, "Out of memory");
    return nullptr;
  }
  if (gDPrintfFile) do_dprintf(kLogCore, "Initialize watchcore module complete\n");
  return m;
}

// Python 3 derives this name from the module's name and takes the returned module, or null with
// the pending exception, as the result of the import.
extern "C" __attribute__((visibility("default"))) PyObject *PyInit_stepwatch(void) { return create_module(); }

// Python 2 calls this name instead and expects no return value. It finds a failure by looking for
// a pending exception, so dropping the pointer loses nothing.
extern "C" __attribute__((visibility("default"))) void initstepwatch(void) { (void)create_module(); }
