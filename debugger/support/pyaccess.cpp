// Version-independent object access (see pyaccess.h).
#include "pyaccess.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "dprint.h"

// Reads and changes frames, tracebacks, thread states, code objects, generators and strings
// through the function table D, so one build can serve several Python versions. Where D records a
// field offset the field is used in place, and a negative offset means it is unavailable;
// otherwise an API function or an attribute lookup by name does the work. Object results of the
// get_ functions belong to the caller, while borrow_ results must not be released. Failure
// reporting differs: the borrowing lookups log and clear the Python error, but get_attrib and its
// direct users leave it pending.
static XPy_C_API_Data &D = global_XPy_C_API_Data;

// ---- helpers -------------------------------------------------------------------

PyObject *attr_name(PyObject *&cache, const char *name) {
  // The name object is kept for later calls and never released here. If creation fails the cache
  // stays null, so the next call tries again.
  if (!cache) cache = xpy_is_py2() ? D.PyString_FromString(name) : D.PyUnicode_FromString(name);
  return cache;
}

// Each use of the macro is a separate lambda with its own static, so the cached name belongs to
// that place in the code and must be a fixed string there.
#define ATTR(name)                        \
  ([]() -> PyObject * {                   \
    static PyObject *cache = nullptr;     \
    return attr_name(cache, name);        \
  }())

bool is_string_object(PyObject *o) {
  if (!o) return false;
  // On 2.x both str and unicode count as strings. The byte-string type is tested for null first
  // because it may not be available.
  if (D.PyString_Type && xpy_type_check(o, D.PyString_Type)) return true;
  return xpy_type_check(o, D.PyUnicode_Type);
}

PyObject *new_str_from_utf8(const char *s) {
  return xpy_is_py2() ? D.PyString_FromString(s) : D.PyUnicode_FromString(s);
}

PyObject *new_int(long long v) {
  // On 2.x a value that fits a C long becomes a plain int. With a 32-bit long, 3000000000 exceeds
  // LONG_MAX and becomes a Python long instead.
  if (xpy_is_py2() && v >= LONG_MIN && v <= LONG_MAX) return D.PyInt_FromLong((long)v);
  return D.PyLong_FromLongLong(v);
}

// A result of -1 is either the value or a failed conversion; only PyErr_Occurred tells them apart.
long long int_as_long_long(PyObject *o) {
  if (xpy_is_py2() && !xpy_type_check(o, D.PyLong_Type)) return D.PyInt_AsLong(o);
  return D.PyLong_AsLongLong(o);
}

// Only logs, and does nothing without a log file. Callers that clear the Python error do so after
// this call, so the exception is still there to be logged.
static void report_internal(const char *what) {
  if (!gDPrintfFile) return;
  do_dprintf(kLogInternalFailures, "%s", what);
  do_dlogexception();
}

// Borrowed attribute: never hand out a pointer whose only owner was our own
// reference.
static PyObject *borrow_attrib(PyObject *o, PyObject *name) {
  if (!name) {
    report_internal("borrow_attrib failed\n");
    D.PyErr_Clear();
    return nullptr;
  }
  PyObject *v = D.PyObject_GetAttr(o, name);
  if (!v) {
    report_internal("borrow_attrib failed\n");
    D.PyErr_Clear();
    return nullptr;
  }
  // A count of 1 means the lookup built the object just for us, as a computed property can.
  // Releasing it would free it, so the lookup is treated as failed.
  if (xpy_refcnt(v) == 1) {
    report_internal("borrow_attrib failed\n");
    xpy_decref(v);
    D.PyErr_Clear();
    return nullptr;
  }
  // Someone else still owns the value, so our reference can go. The pointer is good only while
  // that owner keeps it; callers that need it longer must take a reference.
  xpy_decref(v);
  return v;
}

static PyObject *get_attrib(PyObject *o, PyObject *name) {
  // A null name means its creation failed, and that error is left for the caller just like a
  // failed lookup.
  if (!name) return nullptr;
  return D.PyObject_GetAttr(o, name);
}

// ---- calls -------------------------------------------------------------------

static PyObject *call_with(PyObject *callable, int n, PyObject *a, PyObject *b, PyObject *c) {
  // Passes the first n of a, b and c, with n at most 3. The result is a new reference, or null
  // with the exception pending.
  PyObject *args = D.PyTuple_New(n);
  if (!args) return nullptr;
  PyObject *items[3] = {a, b, c};
  for (int i = 0; i < n; ++i) {
    // PyTuple_SetItem takes over one reference per item, so one is added first; otherwise
    // releasing the tuple would drop the caller's own.
    xpy_incref(items[i]);
    D.PyTuple_SetItem(args, i, items[i]);
  }
  PyObject *r = D.PyObject_CallObject(callable, args);
  xpy_decref(args);
  return r;
}
PyObject *do_one_arg_call(PyObject *f, PyObject *a) { return call_with(f, 1, a, nullptr, nullptr); }
PyObject *do_two_arg_call(PyObject *f, PyObject *a, PyObject *b) { return call_with(f, 2, a, b, nullptr); }
PyObject *do_three_arg_call(PyObject *f, PyObject *a, PyObject *b, PyObject *c) { return call_with(f, 3, a, b, c); }

// ---- frames --------------------------------------------------------------------

bool is_frame(PyObject *o) { return xpy_type_check(o, D.PyFrame_Type); }

PyObject *get_frame_back(PyObject *frame) {
  if (is_frame(frame)) return reinterpret_cast<PyObject *>(XPyFrame_GetBack(reinterpret_cast<PyFrameObject *>(frame)));
  PyObject *b = get_attrib(frame, ATTR("f_back"));
  // A frame-like object ends its chain with None, which becomes null here so that callers walking
  // outward need only one end test. A failed lookup also gives null, with the error pending.
  if (b == D._Py_NoneStruct) {
    xpy_decref(b);
    return nullptr;
  }
  return b;
}

int is_outermost_frame(PyObject *frame) {
  PyObject *b = get_frame_back(frame);
  if (!b) return 1;
  xpy_decref(b);
  return 0;
}

// The interpreter's frame functions read frame internals: they only ever see
// interpreter frames.
int get_frame_lineno(PyObject *frame) {
  if (!is_frame(frame)) return -1;
  return D.PyFrame_GetLineNumber(reinterpret_cast<PyFrameObject *>(frame));
}

int get_frame_iblock(PyObject *frame) {
  if (D.frame_f_iblock_offset < 0 || !is_frame(frame)) return -1;
  return xpy_field<int>(frame, D.frame_f_iblock_offset);
}

PyObject *get_frame_code(PyObject *frame) {
  if (!is_frame(frame)) return nullptr;
  return D.PyFrame_GetCode(reinterpret_cast<PyFrameObject *>(frame));
}
PyObject *get_frame_generator(PyObject *frame) {
  if (!is_frame(frame)) return nullptr;
  return D.PyFrame_GetGenerator(reinterpret_cast<PyFrameObject *>(frame));
}
PyObject *get_frame_globals(PyObject *frame) {
  // Objects that only imitate a frame are asked for the attribute, so the interpreter function
  // never receives them.
  if (is_frame(frame)) return D.PyFrame_GetGlobals(reinterpret_cast<PyFrameObject *>(frame));
  return get_attrib(frame, ATTR("f_globals"));
}
PyObject *get_frame_locals(PyObject *frame) {
  if (is_frame(frame)) return D.PyFrame_GetLocals(reinterpret_cast<PyFrameObject *>(frame));
  return get_attrib(frame, ATTR("f_locals"));
}
PyObject *get_frame_builtins(PyObject *frame) {
  if (!is_frame(frame)) return nullptr;
  return D.PyFrame_GetBuiltins(reinterpret_cast<PyFrameObject *>(frame));
}

PyObject *borrow_frame_trace(PyObject *frame) {
  // Read straight from the slot, this may be null or None when no trace is set; the attribute path
  // below maps None to null.
  if (D.frame_object_f_trace_offset >= 0 && is_frame(frame))
    return xpy_field<PyObject *>(frame, D.frame_object_f_trace_offset);
  PyObject *t = borrow_attrib(frame, ATTR("f_trace"));
  return t == D._Py_NoneStruct ? nullptr : t;
}

bool frame_has_trace(PyObject *frame) {
  int64_t off = D.frame_object_f_trace_offset;
  if (off >= 0 && is_frame(frame)) {
    PyObject *t = xpy_field<PyObject *>(frame, off);
    // Both an empty slot and None count as having no trace.
    return t && t != D._Py_NoneStruct;
  }
  return borrow_frame_trace(frame) != nullptr;
}

void set_frame_trace(PyObject *frame, PyObject *trace) {
  // The frame object's f_trace is a plain reference on every version (its
  // setter only maps None to empty), so it is written in place.
  if (D.frame_object_f_trace_offset >= 0 && is_frame(frame)) {
    PyObject *&slot = xpy_field<PyObject *>(frame, D.frame_object_f_trace_offset);
    if (trace == D._Py_NoneStruct) trace = nullptr;
    if (slot == trace) return;
    PyObject *old = slot;
    // The slot is emptied before the old trace is released, because that release can run Python
    // code that looks at this frame and would otherwise find a dying object. The new trace gets
    // its reference only afterwards, so the caller must hold one of its own throughout.
    slot = nullptr;
    xpy_xdecref(old);
    if (trace) {
      xpy_incref(trace);
      slot = trace;
    }
    return;
  }
  PyObject *name = ATTR("f_trace");
  // A null trace is stored as None here, since passing null to SetAttr would ask for deletion of
  // the attribute. A failure is logged and cleared, as the caller gets no result to check.
  if (!name || D.PyObject_SetAttr(frame, name, trace ? trace : D._Py_NoneStruct) != 0) {
    if (gDPrintfFile) {
      do_dprintf(kLogInternalFailures, "Exception raised when setting f_trace on frame");
      do_dlogexception();
    }
    D.PyErr_Clear();
  }
}

// Frames have f_trace_lines from 3.7 on.
int is_frame_trace_lines_supported(void) { return (D.version_major == 3 && D.version_minor > 6) || D.version_major > 3; }

int set_frame_trace_lines(PyObject *frame, int flag) {
  // On older versions there is nothing to set, and that counts as success.
  if (!is_frame_trace_lines_supported()) return 0;
  if (D.frame_object_f_trace_lines_offset >= 0 && is_frame(frame)) {
    // The field is a single char in the frame struct, so a wider write would overwrite its
    // neighbours.
    xpy_field<char>(frame, D.frame_object_f_trace_lines_offset) = flag ? 1 : 0;
    return 0;
  }
  PyObject *name = ATTR("f_trace_lines");
  if (!name) return -1;
  return D.PyObject_SetAttr(frame, name, flag ? D._Py_TrueStruct : D._Py_FalseStruct);
}

PyObject *get_frame_filename(PyObject *frame) {
  PyObject *code = get_frame_code(frame);
  if (!code) return nullptr;
  PyObject *r = get_attrib(code, ATTR("co_filename"));
  xpy_decref(code);
  return r;
}

PyObject *get_frame_code_name(PyObject *frame) {
  PyObject *code = get_frame_code(frame);
  // Without a code object the answer is None rather than null, unlike get_frame_filename. Null is
  // still possible when the co_name lookup fails.
  if (!code) return xpy_new_none();
  PyObject *r = get_attrib(code, ATTR("co_name"));
  xpy_decref(code);
  return r;
}

// The source of the answer depends on the version: the saved stack top up to 3.9, the frame state
// byte on 3.10, and the owning generator's own attribute after that. A field with no known offset
// gives 0.
int get_frame_suspended_generator(PyObject *frame) {
  if (!is_frame(frame)) return 0;
  if (D.version_major == 2 || (D.version_major == 3 && D.version_minor <= 9)) {
    if (D.frame_f_stacktop_offset < 0) return 0;
    void *top = xpy_field<void *>(frame, D.frame_f_stacktop_offset);
    if (gDPrintfFile) do_dprintf(kLogCore, "STACKTOP OF FRAME: %x\n", (unsigned)(uintptr_t)top);
    // The interpreter clears the saved stack top while a frame runs and sets it when the frame
    // yields, so a non-null pointer marks a frame that is not executing.
    return top != nullptr;
  }
  if (D.version_major == 3 && D.version_minor == 10) {
    if (D.frame_f_state_offset < 0) return 0;
    signed char st = xpy_field<signed char>(frame, D.frame_f_state_offset);
    if (gDPrintfFile) do_dprintf(kLogCore, "STATE OF FRAME: %i\n", (int)st);
    return st == -1 || st == 0;
  }
  PyObject *gen = get_frame_generator(frame);
  int r = 0;
  if (gen) {
    r = get_generator_suspended(gen);
    xpy_decref(gen);
    // Callers get a plain yes or no, so a failed query counts as not suspended and its error is
    // cleared below.
    if (r == -1) r = 0;
  }
  if (D.PyErr_Occurred()) {
    report_internal("Failure in get_frame_suspended_generator()\n");
    D.PyErr_Clear();
  }
  return r;
}

// ---- tracebacks ----------------------------------------------------------------

PyObject *borrow_traceback_frame(PyObject *tb) {
  PyObject *f = borrow_attrib(tb, ATTR("tb_frame"));
  // A traceback holds its frame, so the borrowed pointer lasts as long as the traceback does.
  return (f && is_frame(f)) ? f : nullptr;
}
PyObject *get_traceback_frame(PyObject *tb) {
  PyObject *f = get_attrib(tb, ATTR("tb_frame"));
  if (f && !is_frame(f)) {
    xpy_decref(f);
    return nullptr;
  }
  return f;
}
PyObject *borrow_traceback_next(PyObject *tb) {
  PyObject *n = borrow_attrib(tb, ATTR("tb_next"));
  // The last traceback has None as tb_next; it fails the type test and so becomes null, which ends
  // a walk.
  return (n && xpy_type_check(n, D.PyTraceBack_Type)) ? n : nullptr;
}

// ---- thread states ---------------------------------------------------------------

PyObject *get_thread_state_frame(PyThreadState *ts) {
  return reinterpret_cast<PyObject *>(D.PyThreadState_GetFrame(ts));
}

int get_stack_depth(PyThreadState *ts) {
  // A null thread state stands for the current thread.
  if (!ts) ts = D.PyThreadState_Get();
  int depth = 0;
  PyObject *f = get_thread_state_frame(ts);
  while (f) {
    ++depth;
    // The outer frame is fetched before the inner one is released, because the inner one may be
    // what keeps it alive. For a module calling f, which calls g, the count taken inside g is 3.
    PyObject *b = get_frame_back(f);
    xpy_decref(f);
    f = b;
  }
  return depth;
}

PyObject *borrow_thread_state_traceobj(PyThreadState *ts) {
  if (D.tstate_c_traceobj_offset < 0) return nullptr;
  return xpy_field<PyObject *>(ts, D.tstate_c_traceobj_offset);
}
PyInterpreterState *borrow_thread_state_interp(PyThreadState *ts) { return D.PyThreadState_GetInterpreter(ts); }
uint64_t get_thread_state_thread_id(PyThreadState *ts) {
  if (D.tstate_thread_id_offset < 0) return 0;
  return xpy_field<uint64_t>(ts, D.tstate_thread_id_offset);
}
int get_thread_state_use_tracing(PyThreadState *ts) {
  // Without the field, tracing is reported as on and the setter below does nothing, so saving and
  // restoring the value still works.
  if (D.tstate_use_tracing_offset < 0) return 1;
  return xpy_field<int>(ts, D.tstate_use_tracing_offset);
}
void set_thread_state_use_tracing(PyThreadState *ts, int value) {
  if (D.tstate_use_tracing_offset < 0) return;
  xpy_field<int>(ts, D.tstate_use_tracing_offset) = value;
}
int get_thread_state_tracing(PyThreadState *ts) {
  if (D.tstate_tracing_offset < 0) return 0;
  return xpy_field<int>(ts, D.tstate_tracing_offset);
}
void increment_thread_state_tracing(PyThreadState *ts) { D.PyThreadState_EnterTracing(ts); }
void decrement_thread_state_tracing(PyThreadState *ts) { D.PyThreadState_LeaveTracing(ts); }
void add_to_thread_state_tracing(PyThreadState *ts, int n) {
  // Only one of the loops runs: n = 2 enters twice, n = -2 leaves twice, and 0 does nothing.
  // Enters and leaves must balance over time for tracing to resume.
  for (; n > 0; --n) D.PyThreadState_EnterTracing(ts);
  for (; n < 0; ++n) D.PyThreadState_LeaveTracing(ts);
}

int set_thread_state_trace_cfunc(PyThreadState *ts, Py_tracefunc fn, PyObject *obj) {
  // PyEval_SetTrace acts only on the calling thread, so it fits only when ts is the current state.
  // It returns nothing, hence the fixed 0.
  if (ts == D.PyThreadState_Get()) {
    D.PyEval_SetTrace(fn, obj);
    return 0;
  }
  // Another thread's trace function is set through the internal call that takes a thread state,
  // used for 3.10 to 3.12 only. On other versions -1 tells the caller that nothing was changed.
  if (D.version_major == 3 && D.version_minor >= 10 && D.version_minor <= 12) {
    int r = D._PyEval_SetTrace(ts, fn, obj);
    if (r != 0 && D.PyErr_Occurred()) {
      report_internal("_PyEval_SetTrace raised exception\n");
      D.PyErr_Clear();
    }
    return r;
  }
  return -1;
}

// ---- code objects and generators ---------------------------------------------------

PyObject *borrow_code_name(PyObject *code) { return borrow_attrib(code, ATTR("co_name")); }
PyObject *borrow_code_filename(PyObject *code) { return borrow_attrib(code, ATTR("co_filename")); }
// Built on the borrowed lookup, so a failure gives null with the error cleared, whereas
// get_code_filename leaves its error pending.
PyObject *get_code_name(PyObject *code) {
  PyObject *n = borrow_code_name(code);
  xpy_xincref(n);
  return n;
}
PyObject *get_code_filename(PyObject *code) { return get_attrib(code, ATTR("co_filename")); }

int64_t get_code_firstlineno(PyObject *code) {
  PyObject *v = get_attrib(code, ATTR("co_firstlineno"));
  Py_ssize_t n = -1;
  if (v) {
    n = xpy_is_py2() ? D.PyInt_AsSsize_t(v) : D.PyLong_AsSsize_t(v);
    xpy_decref(v);
  }
  // -1 alone does not prove failure; it is logged as one only if the attribute was missing or the
  // conversion raised an error.
  if (n == -1 && (!v || D.PyErr_Occurred())) {
    report_internal("get_code_firstlineno");
    return -1;
  }
  return n;
}

// Takes over the reference to v and releases it on every path. Returns 1 or 0, or -1 with an
// exception pending if the truth test fails.
static int truth_of(PyObject *v) {
  int r;
  if (v == D._Py_TrueStruct) r = 1;
  else if (v == D._Py_FalseStruct) r = 0;
  else r = D.PyObject_IsTrue(v);
  xpy_decref(v);
  return r;
}

// An asynchronous generator has "ag_suspended" from 3.12 on.  On 3.11 it
// shares the generator's head (state field included), so the generator's
// own "gi_suspended" getter reads it; NULL without an error when there is
// no such getter.
static PyObject *async_gen_suspended(PyObject *o) {
  if (xpy_at_least(3, 12)) {
    PyObject *name = ATTR("ag_suspended");
    return name ? D.PyObject_GetAttr(o, name) : nullptr;
  }
  if (!xpy_at_least(3, 11) || !D.PyGen_Type) return nullptr;
  // Mirrors the layout of the interpreter's PyGetSetDef. The order and size of the fields must
  // match, since the table is read from the interpreter's own memory; the setter is never called,
  // so a plain pointer is enough.
  struct GetSetDef {
    const char *name;
    PyObject *(*get)(PyObject *, void *);
    void *set;
    const char *doc;
    void *closure;
  };
  const int kTpGetset = 73;
  auto *defs = static_cast<GetSetDef *>(D.PyType_GetSlot(D.PyGen_Type, kTpGetset));
  // The table ends with an entry whose name is null. The getter is called directly on o, bypassing
  // the type check that a normal attribute lookup would make.
  for (; defs && defs->name; ++defs)
    if (strcmp(defs->name, "gi_suspended") == 0 && defs->get) return defs->get(o, defs->closure);
  return nullptr;
}

// Returns 1 if suspended, 0 if not or if o is no kind of generator, and -1 with the exception
// pending when the query fails. Each type pointer is tested first, as it may be null.
int get_generator_suspended(PyObject *o) {
  PyObject *v;
  if (D.PyGen_Type && xpy_type_check(o, D.PyGen_Type)) {
    PyObject *name = ATTR("gi_suspended");
    if (!name) return -1;
    v = D.PyObject_GetAttr(o, name);
  } else if (D.PyCoro_Type && xpy_type_check(o, D.PyCoro_Type)) {
    PyObject *name = ATTR("cr_suspended");
    if (!name) return -1;
    v = D.PyObject_GetAttr(o, name);
  } else if (D.PyAsyncGen_Type && xpy_type_check(o, D.PyAsyncGen_Type)) {
    v = async_gen_suspended(o);
    // Null without an error means this version has no way to ask, which is answered as not
    // suspended.
    if (!v) return D.PyErr_Occurred() ? -1 : 0;
  } else {
    return 0;
  }
  if (!v) return -1;
  return truth_of(v);
}

// ---- strings, modules, equality ---------------------------------------------------------

static const char *describe_for_failure(PyObject *o) {
  // Always returns printable text for the log, never null. The conversion can itself raise an
  // error, so callers clear errors after using it.
  if (!o) return "(NULL PyObject*)";
  const char *text;
  if (D.PyString_Type && xpy_type_check(o, D.PyString_Type)) text = D.PyString_AsString(o);
  else if (xpy_type_check(o, D.PyUnicode_Type)) text = D.PyUnicode_AsString(o);
  else return "(non-PyString PyObject*)";
  if (!text) return "(NULL)";
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p)
    if (*p >= 0x80) return "(non-ascii string)";
  return text;
}

// A text with an embedded NUL has no NUL-terminated form: handing out the
// part before the NUL would name another file, module or condition.
const char *_pystring_to_c_string(PyObject *o) {
  if (xpy_is_py2()) {
    const char *s = D.PyString_AsString(o);
    // as on 3.x: no text, and no error left for callers that have none to
    // expect from a str (a module whose __file__ holds a NUL is still run)
    if (s && xpy_type_check(o, D.PyString_Type) && strlen(s) != (size_t)D.PyString_Size(o)) return nullptr;
    return s;
  }
  const char *s;
  if (xpy_at_least(3, 3)) {
    Py_ssize_t n = 0;
    // The UTF-8 text is cached inside the string object, so the pointer is valid only while o
    // lives and must not be freed.
    s = D.PyUnicode_AsUTF8AndSize(o, &n);
    // For the three characters a, NUL, b, strlen gives 1 but n is 3, so the text is refused. The
    // ValueError set here is cleared below, leaving callers only the null.
    if (s && strlen(s) != (size_t)n) {
      D.PyErr_SetString(D.PyExc_ValueError, "embedded null character");
      s = nullptr;
    }
  } else {
    s = D.PyUnicode_AsString(o);
  }
  if (!s) {
    if (gDPrintfFile) {
      // Describing the object converts it again, so the first error is cleared beforehand and any
      // new one afterwards.
      D.PyErr_Clear();
      do_dprintf(kLogFilenames, "FAILURE: Could not convert unicode to UTF-8: %s", describe_for_failure(o));
    }
    D.PyErr_Clear();
  }
  return s;
}

char *_pystring_to_c_string_copy(PyObject *o) {
  const char *s = _pystring_to_c_string(o);
  if (!s) return nullptr;
  // The copy outlives the Python object and belongs to the caller, who releases it with free.
  char *c = strdup(s);
  if (!c) {
    if (gDPrintfFile)
      do_dprintf(kLogFilenames, "FAILURE: Out of memory copying string: %s", describe_for_failure(o));
    D.PyErr_Clear();
  }
  return c;
}

// The text of a string object with its length in bytes (which tells a text
// with an embedded NUL from a shorter one); none with the error cleared.
static const char *text_and_size(PyObject *o, Py_ssize_t *n) {
  const char *s;
  if (!xpy_is_py2()) {
    s = D.PyUnicode_AsUTF8AndSize(o, n);
  } else if (xpy_type_check(o, D.PyString_Type)) {
    s = D.PyString_AsString(o);
    if (s) *n = D.PyString_Size(o);
  } else {
    // A unicode object on 2.x is converted by the general function above, and its length is that
    // of the converted text.
    s = _pystring_to_c_string(o);
    if (s) *n = (Py_ssize_t)strlen(s);
  }
  if (!s) D.PyErr_Clear();
  return s;
}

int string_objects_equal(PyObject *a, PyObject *b) {
  if (!is_string_object(a) || !is_string_object(b)) return 0;
  Py_ssize_t na = 0, nb = 0;
  const char *sa = text_and_size(a, &na);
  if (!sa) return 0;
  const char *sb = text_and_size(b, &nb);
  if (!sb) return 0;
  // Lengths are compared first, which keeps memcmp within both texts. "ab" against "ab", NUL, "c"
  // is 2 against 4 bytes, so they differ although strlen would call them equal.
  return na == nb && memcmp(sa, sb, (size_t)na) == 0;
}

int pyobjects_equal(PyObject *a, PyObject *b) { return XPy_PyObjectsEqual(a, b); }

// Looks the name up in sys.modules without importing anything and returns a new reference. An
// absent module gives null with the lookup's error pending, so callers must clear or handle it.
PyObject *get_imported_module(const char *name) {
  PyObject *modules = D.PySys_GetObject("modules");
  if (!modules) return nullptr;
  // PySys_GetObject returns a borrowed reference. The lookup can run Python code that replaces
  // sys.modules, so the mapping is held until it is done.
  xpy_incref(modules);
  PyObject *key = new_str_from_utf8(name);
  PyObject *m = nullptr;
  if (key) {
    m = D.PyObject_GetItem(modules, key);
    xpy_decref(key);
  }
  xpy_decref(modules);
  return m;
}
