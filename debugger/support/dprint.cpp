// Debug printing (see dprint.h).
#include "dprint.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "pyaccess.h"

// Formats diagnostic lines and writes them to the process-wide debug file object while the
// program's pending exception is set aside. do_dprintf filters by gDPrintfMask and do_dp by a
// target pointer that is null when its domain is off; both end in do_dp_write, which writes to
// gDPrintfFile whichever target it was given. The target supplies the reentrancy count, and
// gGuardHolder lets a function that has raised that count still print its own lines. Exceptions
// take another path: log_exception_to displays them through a temporary sys.stderr.
// set_dprintf_file and set_dprintf_mask update the globals and the global record together.
static XPy_C_API_Data &D = global_XPy_C_API_Data;

// An owned reference, or null while printing is off. set_dprintf_file never stores None here, so a
// null test is enough elsewhere.
PyObject *gDPrintfFile = nullptr;
int32_t gDPrintfNativeFileno = -1;
// The default 84 is 64 + 16 + 4: internal failures, exceptions and core lines.
uint32_t gDPrintfMask = kDefaultDPrintfMask;
// Starts with initialized at 0; global_record fills it on first use, because init_dp_data needs
// None from the API table.
DPRecord gUnsafeGlobalDPData = {0, kDefaultDPrintfMask, {nullptr, -1, 0, 0}, nullptr, nullptr, nullptr,
                                nullptr, nullptr, nullptr, nullptr, nullptr};

// The writer's own lines while a print holds the guard of this target.
static DPTarget *gGuardHolder = nullptr;

// The calling thread's state, or none.  PyThreadState_Get ends the process
// when the thread has no state; every print must instead drop its output.
static PyThreadState *current_tstate_or_none() {
  static PyThreadState *(*unchecked)(void) = nullptr;
  static PyThreadState **current_var = nullptr;
  static bool resolved = false;
  if (!resolved) {
    // The same function has a public name in newer interpreters and an underscored one in older
    // ones, so both are tried.
    unchecked = reinterpret_cast<PyThreadState *(*)(void)>(XPy_LookupPythonFunction("PyThreadState_GetUnchecked"));
    if (!unchecked)
      unchecked = reinterpret_cast<PyThreadState *(*)(void)>(XPy_LookupPythonFunction("_PyThreadState_UncheckedGet"));
    // Python 2 keeps the current state in a plain variable.
    if (!unchecked && xpy_is_py2())
      current_var = static_cast<PyThreadState **>(XPy_LookupPythonFunction("_PyThreadState_Current"));
    // Set even when no lookup succeeded, so the search runs once and later calls go straight to
    // the fallback.
    resolved = true;
  }
  if (unchecked) return unchecked();
  if (current_var) return *current_var;
  return D.PyThreadState_Get ? D.PyThreadState_Get() : nullptr;
}

static DPRecord *global_record() {
  if (!gUnsafeGlobalDPData.initialized) init_dp_data(&gUnsafeGlobalDPData);
  return &gUnsafeGlobalDPData;
}

// Turns the mask into pointers: an entry is the record's target when its domain is on and a real
// file is set, else null, so callers just test the pointer. With mask 84 and a file, core and
// internal_failures are set and the other four are null. Must run after each change of mask or
// file_obj, or the entries go stale.
static void recompute_entries(DPRecord *r) {
  bool valid = valid_dp_file_obj(r);
  DPTarget *t = &r->target;
  r->core = (valid && (r->mask & kLogCore)) ? t : nullptr;
  r->filenames = (valid && (r->mask & kLogFilenames)) ? t : nullptr;
  r->internal_failures = (valid && (r->mask & kLogInternalFailures)) ? t : nullptr;
  r->threading = (valid && (r->mask & kLogThreading)) ? t : nullptr;
  r->initial_monitoring_callbacks = (valid && (r->mask & kLogInitialMonitoringCallbacks)) ? t : nullptr;
  r->second_monitoring_callbacks = (valid && (r->mask & kLogSecondMonitoringCallbacks)) ? t : nullptr;
}

// ---- records ---------------------------------------------------------------------

void init_dp_data(DPRecord *r) {
  // Overwrites the fields without releasing what they held, so the record must not own a file
  // reference or buffers yet.
  r->target.file_obj = D._Py_NoneStruct;
  if (r->target.file_obj) xpy_incref(r->target.file_obj);
  r->target.fileno = -1;
  r->target.win32_handle = 0;
  r->target.in_dprint_count = 0;
  r->mask = kDefaultDPrintfMask;
  recompute_entries(r);
  // A failed allocation leaves null here; the get_dprintf_repr_str functions test for it and
  // return a fixed text instead.
  r->_repr_str1 = static_cast<char *>(malloc(kDPReprBufferSize));
  if (r->_repr_str1) r->_repr_str1[0] = 0;
  r->_repr_str2 = static_cast<char *>(malloc(kDPReprBufferSize));
  if (r->_repr_str2) r->_repr_str2[0] = 0;
  r->initialized = 1;
}

DPRecord *create_dp_data(void) {
  DPRecord *r = static_cast<DPRecord *>(calloc(1, sizeof(DPRecord)));
  if (r) init_dp_data(r);
  return r;
}

void clear_dp_data(DPRecord *r) {
  xpy_clear(r->target.file_obj);
  r->target.fileno = -1;
  r->target.win32_handle = 0;
  // file_obj is null by now, so this turns all the entries off.
  recompute_entries(r);
  free(r->_repr_str1);
  free(r->_repr_str2);
  // Nulling the buffers makes a second clear harmless.
  r->_repr_str1 = r->_repr_str2 = nullptr;
}

void free_dp_data(DPRecord *r) {
  if (!r) return;
  clear_dp_data(r);
  free(r);
}

void set_dp_data_mask(DPRecord *r, uint32_t mask) {
  r->mask = (int32_t)mask;
  recompute_entries(r);
}
uint32_t get_dp_data_mask(DPRecord *r) { return (uint32_t)r->mask; }

void set_dp_data_file_obj(DPRecord *r, PyObject *file_obj, int fileno, int64_t win32_handle) {
  PyObject *old = r->target.file_obj;
  // The new reference is taken before the old one is dropped, so passing the object already stored
  // cannot free it. The field is replaced before the release too, since a release may run Python
  // code.
  xpy_xincref(file_obj);
  r->target.file_obj = file_obj;
  xpy_xdecref(old);
  r->target.fileno = fileno;
  r->target.win32_handle = win32_handle;
  recompute_entries(r);
}

int valid_dp_file_obj(DPRecord *r) {
  return r->target.file_obj != nullptr && r->target.file_obj != D._Py_NoneStruct;
}

// ---- process-wide values ---------------------------------------------------------------

uint32_t get_dprintf_mask(void) { return gDPrintfMask; }

void set_dprintf_mask(uint32_t mask) {
  gDPrintfMask = mask;
  // do_dprintf tests the global mask while the record's entries follow its own mask, so both have
  // to change together.
  set_dp_data_mask(global_record(), mask);
}

void set_dprintf_file(PyObject *file_obj, int fileno, int64_t win32_handle) {
  xpy_clear(gDPrintfFile);
  gDPrintfNativeFileno = -1;
  // Null or None turns printing off: gDPrintfFile stays null and the descriptor stays -1, which
  // silences dprint_no_tstate as well.
  if (file_obj && file_obj != D._Py_NoneStruct) {
    xpy_incref(file_obj);
    gDPrintfFile = file_obj;
    gDPrintfNativeFileno = fileno;
  }
  set_dp_data_file_obj(global_record(), file_obj, fileno, win32_handle);
}

// ---- the writer ------------------------------------------------------------------------

static PyObject *make_text(const char *format, va_list args) {
  // The format follows the interpreter's FromFormat rules, not those of printf.
  if (xpy_is_py2()) return D.PyString_FromFormatV(format, args);
  return D.PyUnicode_FromFormatV(format, args);
}
static PyObject *make_plain(const char *text) { return new_str_from_utf8(text); }

static void do_dp_write(DPTarget *target, const char *format, va_list args) {
  PyThreadState *ts = current_tstate_or_none();
  if (!ts || !gDPrintfFile) return;
  // A nonzero count means a print on this target is under way, so a nested one is dropped unless
  // the count's owner is printing. For example, do_dprintf_repr sets the count to 1 and names the
  // target as holder, and its own line then passes and raises the count to 2. The count belongs to
  // one target, so a nested print through another target is not stopped here.
  if (target->in_dprint_count != 0 && gGuardHolder != target) return;
  target->in_dprint_count++;
  // Nothing the formatting or the file's own code prints may get through.
  DPTarget *saved_holder = gGuardHolder;
  gGuardHolder = nullptr;
  // Holds trace events off while the file's own Python code runs.
  increment_thread_state_tracing(ts);
  PyObject *et, *ev, *etb;
  // Takes the program's pending exception out of the way, so that an error seen below comes from
  // the print itself. It is put back before returning.
  D.PyErr_Fetch(&et, &ev, &etb);

  PyObject *text = nullptr;
  if (!xpy_is_py2() && !D.PyUnicode_FromFormatV) {
    text = make_plain("DPRINTF error: PyUnicode_FromFormatV is NULL\n");
  } else {
    va_list copy;
    // Formatting consumes a va_list, so it works on a copy and leaves the caller's intact.
    va_copy(copy, args);
    text = make_text(format, copy);
    va_end(copy);
  }
  // Each fallback is plainer than the one before, and each failure is cleared. If even the last
  // text cannot be made, text stays null and nothing is written.
  if (!text) {
    // Writes nothing when this is the process-wide target, whose guard the
    // writer holds; a record's own target is logged through the global one.
    do_dlogexception();
    D.PyErr_Clear();
    text = make_plain("DPRINTF error: exception while formatting string\n");
    if (!text) {
      D.PyErr_Clear();
      text = make_plain("DPRINTF error: unable to create output string\n");
      if (!text) D.PyErr_Clear();
    }
  }
  // Tested again because formatting can run Python code that switches the debug file off.
  if (text && gDPrintfFile) {
    PyObject *file = gDPrintfFile;
    xpy_incref(file);  // the file's own code may replace the debug file
    // The flag 1 (Py_PRINT_RAW) writes the text's str() form; 0 would write its repr, with quotes.
    if (D.PyFile_WriteObject(text, file, 1) != 0) D.PyErr_Clear();
    PyObject *r = D.PyObject_CallMethod(file, "flush", nullptr);
    // A file without a flush method only causes an error that is cleared here.
    if (r) xpy_decref(r);
    else D.PyErr_Clear();
    xpy_decref(file);
  }
  xpy_xdecref(text);
  D.PyErr_Restore(et, ev, etb);
  decrement_thread_state_tracing(ts);
  gGuardHolder = saved_holder;
  target->in_dprint_count--;
}

void do_dprintf(int domain, const char *format, ...) {
  if (!gDPrintfFile || !(domain & gDPrintfMask)) return;
  DPRecord *r = global_record();
  va_list args;
  va_start(args, format);
  do_dp_write(&r->target, format, args);
  va_end(args);
}

void do_dp(DPTarget *target, const char *format, ...) {
  if (!target) return;
  va_list args;
  va_start(args, format);
  do_dp_write(target, format, args);
  va_end(args);
}

void do_dp_v(DPTarget *target, const char *format, va_list args) {
  if (!target) return;
  do_dp_write(target, format, args);
}

void dprint_no_tstate(int domain, const char *text) {
  if (!(domain & gDPrintfMask)) return;
  int fd = gDPrintfNativeFileno;
  if (fd == -1) return;
  // Goes straight to the descriptor and touches no Python object, so it works on a thread without
  // a thread state. The text is written as it stands, with no formatting, and a failed or short
  // write is ignored.
  ssize_t n = write(fd, text, strlen(text));
  (void)n;
}

// ---- printable texts ------------------------------------------------------------------------

const char *dp_printable(const char *text) {
  if (!text) return "(NULL)";
  if (gDPrintfFile)
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p)
      if (*p >= 0x80) return "(non-ascii string)";
  return text;
}

const char *dp_printable_obj(PyObject *o) {
  if (!o) return "(NULL)";
  const char *text;
  if (D.PyString_Type && xpy_type_check(o, D.PyString_Type)) text = D.PyString_AsString(o);
  else if (xpy_type_check(o, D.PyUnicode_Type)) text = D.PyUnicode_AsString(o);
  else return "(non-PyString PyObject*)";
  // A failed conversion leaves text null, which dp_printable turns into "(NULL)".
  if (!text) D.PyErr_Clear();
  return dp_printable(text);
}

static void copy_cut(char *buf, const char *text) {
  size_t n = strlen(text);
  // Keeps at most 4000 bytes plus the NUL, so buf must hold kDPReprBufferSize (4001) bytes. A text
  // of 5000 bytes loses its last 1000.
  if (n > kDPReprBufferSize - 1) n = kDPReprBufferSize - 1;
  memcpy(buf, text, n);
  buf[n] = 0;
}

static void fill_str_with_repr(DPRecord *r, char *buf, PyObject *o) {
  PyThreadState *ts = current_tstate_or_none();
  if (!ts) {
    copy_cut(buf, "fill_str_with_repr() failed: tstate is NULL");
    return;
  }
  // The repr may run Python code, so it is refused during a print on this record; the caller gets
  // the reason as text instead.
  if (r->target.in_dprint_count != 0) {
    copy_cut(buf, "fill_str_with_repr() failed: in_dprint_count is not 0");
    return;
  }
  increment_thread_state_tracing(ts);
  PyObject *et, *ev, *etb;
  D.PyErr_Fetch(&et, &ev, &etb);
  PyObject *repr = D.PyObject_Repr(o);
  if (!repr) {
    copy_cut(buf, "exception getting repr in fill_str_with_repr()");
    D.PyErr_Clear();
  } else {
    // The text may live inside repr, so it is copied before repr is released.
    copy_cut(buf, dp_printable_obj(repr));
    xpy_decref(repr);
    D.PyErr_Clear();
  }
  D.PyErr_Restore(et, ev, etb);
  decrement_thread_state_tracing(ts);
}

const char *get_dprintf_repr_str1(DPRecord *r, PyObject *o) {
  if (!r) r = global_record();
  if (!r->_repr_str1) return "get_dprintf_repr_str1() failure: _repr_str1 is NULL";
  fill_str_with_repr(r, r->_repr_str1, o);
  // The result is the record's own buffer, valid until the next call for the same record. The
  // second function has a separate buffer, so one line can show two reprs.
  return r->_repr_str1;
}

const char *get_dprintf_repr_str2(DPRecord *r, PyObject *o) {
  if (!r) r = global_record();
  if (!r->_repr_str2) return "<error generating repr: no buffer available>";
  fill_str_with_repr(r, r->_repr_str2, o);
  return r->_repr_str2;
}

void do_dprintf_repr(int domain, const char *prefix, PyObject *o, const char *suffix) {
  if (!gDPrintfFile || !(domain & gDPrintfMask)) return;
  PyThreadState *ts = current_tstate_or_none();
  if (!ts) return;
  DPRecord *r = global_record();
  DPTarget *t = &r->target;
  // Stricter than do_dp_write: even the guard holder is refused here.
  if (t->in_dprint_count != 0) return;
  t->in_dprint_count++;
  DPTarget *saved_holder = gGuardHolder;
  PyObject *et, *ev, *etb;
  D.PyErr_Fetch(&et, &ev, &etb);
  PyObject *repr = D.PyObject_Repr(o);  // nested prints from the repr are dropped
  // Named as holder only once the repr is finished, so that the line below passes the guard
  // although the count is already 1.
  gGuardHolder = t;
  if (repr) {
    do_dprintf(domain, "%s%s%s", prefix, dp_printable_obj(repr), suffix);
    xpy_decref(repr);
  } else {
    D.PyErr_Clear();
    do_dprintf(domain, "%s", "exception getting repr in DPRINTF_REPR\n");
  }
  gGuardHolder = saved_holder;
  D.PyErr_Clear();
  D.PyErr_Restore(et, ev, etb);
  t->in_dprint_count--;
}

// ---- exception logs ----------------------------------------------------------------------------

// While an exception is displayed into a debug file, sys.stderr is this
// sink around the file: the display never meets a failing write, which the
// interpreter would otherwise report (with a dump of the exception) on the
// process's own standard error.
static const char kSinkSource[] =
    "class DebugFileSink(object):\n"
    "    def __init__(self, f):\n"
    "        self.f = f\n"
    "    def write(self, s):\n"
    "        try:\n"
    "            self.f.write(s)\n"
    "        except BaseException:\n"
    "            pass\n"
    "    def flush(self):\n"
    "        try:\n"
    "            self.f.flush()\n"
    "        except BaseException:\n"
    "            pass\n";

// A new sink around `file`, or none (no error left set).
static PyObject *new_display_sink(PyObject *file) {
  static PyObject *sink_class = nullptr;
  // The class is built once and kept for the life of the process; after a failure it stays null
  // and the next call tries again.
  if (!sink_class) {
    PyObject *globals = D.PyDict_New();
    PyObject *builtins = D.PyEval_GetBuiltins();
    PyObject *name = new_str_from_utf8("stepwatch_debug_output");
    if (globals && builtins && name && D.PyDict_SetItemString(globals, "__builtins__", builtins) == 0 &&
        D.PyDict_SetItemString(globals, "__name__", name) == 0) {
      PyObject *r = D.PyRun_String(kSinkSource, XPY_FILE_INPUT, globals, globals);
      if (r) {
        xpy_decref(r);
        PyObject *cls = D.PyDict_GetItemString(globals, "DebugFileSink");
        if (cls) {
          // PyDict_GetItemString returns a borrowed reference, so the class needs its own before
          // globals is released.
          xpy_incref(cls);
          sink_class = cls;
        }
      }
    }
    xpy_xdecref(name);
    xpy_xdecref(globals);
  }
  PyObject *sink = sink_class ? do_one_arg_call(sink_class, file) : nullptr;
  // Also clears an error left by a failed attempt to build the class.
  if (!sink) D.PyErr_Clear();
  return sink;
}

static void log_exception_to(DPTarget *t, PyObject *file) {
  PyThreadState *ts = current_tstate_or_none();
  // A tracing level of 1 is accepted because do_dp_write raises it once before logging its own
  // formatting failure; a higher level means deeper nesting, and the log is dropped.
  if (!D.PyErr_Occurred() || !ts || get_thread_state_tracing(ts) > 1 || t->in_dprint_count != 0) return;
  t->in_dprint_count = 1;
  DPTarget *saved_holder = gGuardHolder;
  gGuardHolder = t;
  increment_thread_state_tracing(ts);
  PyObject *et, *ev, *etb;
  D.PyErr_Fetch(&et, &ev, &etb);
  // The header goes through the process-wide record, as the guard holder's
  // own line.
  do_dprintf(kLogCore, "EXCEPTION IN DEBUG TRACER:\n");
  // A fetched exception may still be a bare type and value; the display needs a real instance.
  D.PyErr_NormalizeException(&et, &ev, &etb);
  PyObject *err = D.PySys_GetObject("stderr");
  if (err && err != D._Py_NoneStruct && file && file != D._Py_NoneStruct) {
    // PySys_GetObject returns a borrowed reference, and replacing sys.stderr may drop the last
    // one, so the old stream is held until it is put back.
    xpy_incref(err);
    if (PyObject *sink = new_display_sink(file)) {
      if (D.PySys_SetObject("stderr", sink) == 0) {
        D.PyErr_Display(et, ev, etb);
        D.PySys_SetObject("stderr", err);
      }
      xpy_decref(sink);
    }
    xpy_decref(err);
    D.PyErr_Clear();
  }
  // The logged exception becomes pending again, so logging does not consume it; callers such as
  // get_dprintf_frame_str1 clear it themselves.
  D.PyErr_Restore(et, ev, etb);
  decrement_thread_state_tracing(ts);
  gGuardHolder = saved_holder;
  t->in_dprint_count = 0;
}

void do_dlogexception(void) {
  if (!gDPrintfFile) return;
  DPRecord *r = global_record();
  log_exception_to(&r->target, gDPrintfFile);
}

void do_dp_logexception(DPTarget *target) {
  if (!target) return;
  // The display goes to the target's own file, whereas lines from do_dp go to gDPrintfFile.
  log_exception_to(target, target->file_obj);
}

// ---- frame text ------------------------------------------------------------------------------------

static char gFrameStr[4000];

static void append(const char *fmt, ...) {
  size_t used = strlen(gFrameStr);
  // Once 3999 characters are stored there is no room left and further text is dropped; vsnprintf
  // cuts a text that fits only in part and still ends it with a NUL.
  if (used >= sizeof gFrameStr - 1) return;
  va_list args;
  va_start(args, fmt);
  vsnprintf(gFrameStr + used, sizeof gFrameStr - used, fmt, args);
  va_end(args);
}

const char *get_dprintf_frame_str1(PyObject *frame) {
  gFrameStr[0] = 0;
  if (!frame) {
    append("<NULL>");
    return gFrameStr;
  }
  append("line %d of ", get_frame_lineno(frame));
  PyObject *code = get_frame_code(frame);
  if (!code) {
    append("<NULL>");
    return gFrameStr;
  }
  PyObject *name = get_code_name(code);
  // Not asked for after a failed name, so the error logged below is the one from the name.
  PyObject *file = name ? get_code_filename(code) : nullptr;
  if (!name || !file) {
    if (gDPrintfFile) {
      do_dprintf(kLogInternalFailures, "Failure in append_code_static_str()\n");
      do_dlogexception();
    }
    D.PyErr_Clear();
  } else {
    int64_t first = get_code_firstlineno(code);
    // -1 may signal an error, so any error is cleared; the text then shows -1 as the first line.
    if (first == -1) D.PyErr_Clear();
    append("%s (%s: %lld)", dp_printable_obj(name), dp_printable_obj(file), (long long)first);
  }
  // Either may be null after a failure, hence the null-tolerant release.
  xpy_xdecref(name);
  xpy_xdecref(file);
  xpy_decref(code);
  return gFrameStr;
}
