// eventhooks: module creation, module state, module functions and the
// argument matching shared by every fast-call function and method.
#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <pthread.h>
#include <unistd.h>

#include "eh_module.h"

// Builds the eventhooks extension module and holds helpers its classes and functions share. On
// first import PyInit_eventhooks prepares the API pointers and class layouts, then registers one
// module definition; eventhooks_exec, run from it, fills the EhState kept in the module object.
// Python calls enter through the m_ functions, which fetch that state, match their arguments, do
// the work and return a new reference, or null with an error set. Log output passes through
// eh_target, which checks the state's mask. eventhooks_mod_clear takes the state apart, and
// state_ready then refuses calls that need the log record or file operations.
static XPy_C_API_Data &D = global_XPy_C_API_Data;

EhApi gEhApi;
// Set once, by the first successful PyInit_eventhooks. It is also the key that eh_state_of_type
// hands to PyType_GetModuleByDef, so it has to be the very definition the modules were made from.
void *gEhModuleDef = nullptr;
// Bytes taken by the interpreter's object header. It is 0 until fix_up_layouts runs, so no
// instance field may be located through it before then.
Py_ssize_t gEhHeaderSize = 0;
// Process id kept up to date by the fork handler, unlike the pid in each EhState, which stays as
// eventhooks_exec set it until UpdateThisProcessPid is called.
long gEhProcessId = 0;

static void refresh_process_id(void) { gEhProcessId = (long)getpid(); }

// ---- small helpers ----------------------------------------------------------------

DPTarget *eh_target(EhState *st, int domain) {
  // Null state and null dp_data both mean "do not log", so the logging helpers can be called early
  // in eventhooks_exec or after the clear.
  if (!st || !st->dp_data) return nullptr;
  DPRecord *r = st->dp_data;
  // One shared bit is enough: with mask 6, domain 2 passes and domain 8 does not. A domain of 0
  // never passes.
  if (!valid_dp_file_obj(r) || !(r->mask & domain)) return nullptr;
  // Points inside the record, so it must not be used once dp_data has been freed.
  return &r->target;
}

void eh_dp(EhState *st, int domain, const char *format, ...) {
  DPTarget *t = eh_target(st, domain);
  if (!t) return;
  va_list args;
  va_start(args, format);
  do_dp_v(t, format, args);
  va_end(args);
}

// Adds to the log and sets no Python error itself. Callers set the error first, call this, and
// then still return their failure value. With the kLogInternalFailures bit off it does nothing.
void eh_fail(EhState *st, const char *format, ...) {
  DPTarget *t = eh_target(st, kLogInternalFailures);
  if (!t) return;
  va_list args;
  va_start(args, format);
  do_dp_v(t, format, args);
  va_end(args);
  do_dp_logexception(t);
}

// Finds the module state from a class instead of from a module object, which is what code holding
// only a type needs. PyType_GetModuleByDef also searches base classes, so a Python subclass of one
// of the module's classes works. The module it returns is borrowed and is not released here.
EhState *eh_state_of_type(PyObject *type) {
  if (!type || !gEhApi.PyType_GetModuleByDef || !gEhModuleDef) {
    D.PyErr_SetString(D.PyExc_RuntimeError, "eventhooks module state is not available");
    return nullptr;
  }
  PyObject *mod = gEhApi.PyType_GetModuleByDef(type, gEhModuleDef);
  if (!mod) return nullptr;
  EhState *st = static_cast<EhState *>(D.PyModule_GetState(mod));
  // A module without state may come back as null with no error set; one is added so that a null
  // result always carries an exception.
  if (!st && !D.PyErr_Occurred()) D.PyErr_SetString(D.PyExc_RuntimeError, "eventhooks module state is not available");
  return st;
}

// Returns 1, 0, or -1 with an error set. The singletons are answered by pointer comparison, which
// avoids a call, and a null pointer counts as false so that unset object fields can be passed
// directly.
int eh_truth(PyObject *o) {
  if (!o || o == D._Py_NoneStruct || o == D._Py_FalseStruct) return 0;
  if (o == D._Py_TrueStruct) return 1;
  return D.PyObject_IsTrue(o);
}

bool eh_is_code(PyObject *o) { return xpy_type_check(o, D.PyCode_Type); }

// A null class means the state field holding it has been emptied by eventhooks_mod_clear, or was
// not yet filled, so it is reported as an error and not dereferenced.
PyObject *eh_class_attr(PyObject *cls, const char *name) {
  if (!cls) {
    D.PyErr_SetString(D.PyExc_RuntimeError, "eventhooks module has been cleared");
    return nullptr;
  }
  return D.PyObject_GetAttrString(cls, name);
}

int eh_set_class_attr(PyObject *cls, const char *name, PyObject *value) {
  if (!cls) {
    D.PyErr_SetString(D.PyExc_RuntimeError, "eventhooks module has been cleared");
    return -1;
  }
  return D.PyObject_SetAttrString(cls, name, value);
}

// False when no error is pending. The exception from PyErr_Occurred is borrowed and stays set, so
// the caller still has to clear or pass it on.
bool eh_error_is(PyObject *exc_type) {
  PyObject *e = D.PyErr_Occurred();
  return e && D.PyErr_GivenExceptionMatches(e, exc_type);
}

PyObject *eh_call0(PyObject *callable) { return D.PyObject_CallObject(callable, nullptr); }

PyObject *eh_current_frame(void) {
  PyThreadState *ts = D.PyThreadState_Get();
  // PyThreadState_GetFrame gives a new reference, or null when no Python frame is running.
  // Swapping null for a new None means the caller releases the result in the same way in both
  // cases.
  PyObject *f = ts ? reinterpret_cast<PyObject *>(D.PyThreadState_GetFrame(ts)) : nullptr;
  return f ? f : xpy_new_none();
}

// Raises the thread's tracing counter around the call so that the callable does not set off trace
// events of its own. The counter is lowered on failure too, since r is only returned and not
// tested; an early return between the two changes would leave it raised.
PyObject *eh_call_untraced(PyObject *callable, PyObject *arg) {
  PyThreadState *ts = D.PyThreadState_Get();
  add_to_thread_state_tracing(ts, 1);
  PyObject *r = do_one_arg_call(callable, arg);
  add_to_thread_state_tracing(ts, -1);
  return r;
}

// ---- argument matching ----------------------------------------------------------------

static bool kwname_equals(PyObject *kw, const char *name) {
  // The length is compared before the bytes, so a keyword that merely starts with the name, or has
  // a NUL inside it, does not match.
  Py_ssize_t n = 0;
  const char *text = D.PyUnicode_AsUTF8AndSize(kw, &n);
  if (!text) {
    // A keyword that cannot be read as UTF-8 just matches nothing. It then stays unused and
    // ParseFastcallArgs rejects it as an excess keyword.
    D.PyErr_Clear();
    return false;
  }
  return (size_t)n == strlen(name) && memcmp(text, name, (size_t)n) == 0;
}

// An error already pending says more about the cause than a general message, so it is kept.
static void type_error_unless_pending(const char *message) {
  if (!D.PyErr_Occurred()) D.PyErr_SetString(D.PyExc_TypeError, message);
}

// Matches a vectorcall argument list against a table that ends with a null name. In args the
// keyword values follow the positional ones, in the order of kwnames. For entries a (position 0)
// and b (position 1) called as f(1, b=2), nargs is 1, a takes args[0] and b takes args[1 + 0].
// Values stored through dest are borrowed, and some may already be stored when -1 is returned.
int ParseFastcallArgs(FastcallArg *entries, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  // Vectorcall callers may set a flag in the top bit of the count. Left in, it would spoil both
  // the bounds test and the index of the keyword values.
  nargs &= ~(Py_ssize_t)EH_VECTORCALL_OFFSET;
  Py_ssize_t nkw = kwnames ? D.PyTuple_Size(kwnames) : 0;
  if (nkw < 0) return -1;
  Py_ssize_t used_kw = 0;
  int highest = -1;
  for (FastcallArg *e = entries; e->name; ++e) {
    PyObject *pos_value = nullptr;
    // An entry with a negative position can be given by keyword only.
    if (e->position >= 0 && e->position < nargs) pos_value = args[e->position];
    if (e->position > highest) highest = e->position;
    PyObject *kw_value = nullptr;
    for (Py_ssize_t i = 0; i < nkw; ++i) {
      PyObject *kw = D.PyTuple_GetItem(kwnames, i);
      if (kw && kwname_equals(kw, e->name)) {
        kw_value = args[nargs + i];
        break;
      }
    }
    if (kw_value && !pos_value) {
      *e->dest = kw_value;
      ++used_kw;
    } else if (pos_value && !kw_value) {
      *e->dest = pos_value;
    } else if (!pos_value && !kw_value) {
      // A null default marks the argument as required. An optional one passes a real object such
      // as None, which its function then recognises.
      if (!e->default_value) {
        type_error_unless_pending("argument is missing");
        return -1;
      }
      *e->dest = e->default_value;
    } else {
      type_error_unless_pending("argument has both a positional value and a keyword value");
      return -1;
    }
  }
  // Each keyword that was matched raised used_kw, so any shortfall is a name the table does not
  // know.
  if (nkw > 0 && used_kw < nkw) {
    type_error_unless_pending("Excess keyword arguments passed to function");
    return -1;
  }
  // With no entries highest stays -1, and even one positional argument is too many: 0 < 1. With a
  // last position of 0, two arguments fail because 1 < 2.
  if (highest + 1 < nargs) {
    type_error_unless_pending("Excess positional arguments passed to function");
    return -1;
  }
  return 0;
}

// Returns 0 for a missing or empty dict, so f(**{}) is accepted, and -1 with an error set
// otherwise. snprintf cuts a long function name to fit the buffer.
int eh_no_keywords(PyObject *kw, const char *function) {
  if (!kw) return 0;
  Py_ssize_t n = D.PyDict_Size(kw);
  if (n < 0) return -1;
  if (n == 0) return 0;
  char message[200];
  snprintf(message, sizeof message, "%s() takes no keyword arguments", function);
  D.PyErr_SetString(D.PyExc_TypeError, message);
  return -1;
}

// ---- pathname kinds and internal code ---------------------------------------------------

int GetPathnameKind_direct(EhState *st, PyObject *pathname) {
  Py_ssize_t n = 0;
  const char *text = is_string_object(pathname) ? D.PyUnicode_AsUTF8AndSize(pathname, &n) : nullptr;
  if (!text) {
    if (!D.PyErr_Occurred()) D.PyErr_SetString(D.PyExc_TypeError, "pathname must be a str");
    eh_fail(st, "Exception in GetPathnameKind_direct\n");
    return -1;
  }
  // Must come before the bracket test, which reads text[n - 1].
  if (n == 0) return kPseudoPathname;
  // Both brackets are needed. "<string>" is a pseudo pathname and "<frozen importlib._bootstrap>"
  // a frozen one, while "<frozen" or "<abc" without the closing bracket falls through and ends up
  // as a regular pathname.
  if (text[0] == '<') {
    bool frozen = n >= 7 && memcmp(text, "<frozen", 7) == 0;
    bool closed = text[n - 1] == '>';
    if (frozen && closed) return kFrozenImportLibPathname;
    if (!frozen && closed) return kPseudoPathname;
  }
  static const char kShell[] = "x-vornide-python-shell://";
  // 25 is the length of the prefix without its NUL; the two must change together.
  if (n >= 25 && memcmp(text, kShell, 25) == 0) return kVornShellPathname;
  return kRegularPathname;
}

// Gives 1 or 0 and never an error: null, None, non-strings and failed lookups all count as not
// internal, so callers need no failure branch for it.
int IsInternalPathname(EhState *st, PyObject *pathname) {
  if (!pathname || pathname == D._Py_NoneStruct) return 0;
  if (!is_string_object(pathname)) {
    // The target is tested first so that the repr is built only when it will be written.
    if (eh_target(st, kLogInternalFailures))
      eh_dp(st, kLogInternalFailures, "IsInternalPathname() called with non-str instance: %s\n",
            get_dprintf_repr_str1(st->dp_data, pathname));
    return 0;
  }
  if (!st->internal_pathname_dict) return 0;
  int r = gEhApi.PySequence_Contains(st->internal_pathname_dict, pathname);
  if (r < 0) {
    // A key that cannot be tested is not one of ours.
    D.PyErr_Clear();
    return 0;
  }
  return r;
}

// Returns 1, 0, or -1 with an error set. The cached answer in the per-code record is used when
// there is one; when the lookup gives None, the code's pathname is looked up in the internal
// pathname dict instead. Anything that is not a frame counts as not internal.
int IsInternalFrame_direct(EhState *st, PyObject *frame) {
  if (!is_frame(frame)) return 0;
  PyObject *code = D.PyFrame_GetCode(reinterpret_cast<PyFrameObject *>(frame));
  if (!code) {
    eh_fail(st, "Exception in IsInternalFrame_direct\n");
    return -1;
  }
  // Starts as failure, so a null record or a null pathname needs no branch of its own.
  int result = -1;
  PyObject *rec = CPerCodeObject_GetPerCodeObject_direct(st, code, D._Py_TrueStruct, frame);
  if (rec && rec != D._Py_NoneStruct) {
    result = eh_truth(eh_fields<PerCodeObjectFields>(rec)->fIsInternal);
  } else if (rec) {
    PyObject *canonical = CPerCodeObject_GetPathnameToUse_direct(st, code, frame, 1);
    if (canonical) {
      result = IsInternalPathname(st, canonical);
      xpy_decref(canonical);
    }
  }
  // The record is released only after its field has been read, since that field belongs to the
  // record.
  xpy_xdecref(rec);
  xpy_decref(code);
  if (result < 0) eh_fail(st, "Exception in IsInternalFrame_direct\n");
  return result;
}

// ---- module functions ------------------------------------------------------------------

static EhState *mod_state(PyObject *mod) { return static_cast<EhState *>(D.PyModule_GetState(mod)); }

// Guards the functions that pass file_ops or dp_data on, because both are null once
// eventhooks_mod_clear has run while Python code may still hold the module.
static bool state_ready(EhState *st) {
  if (st && st->file_ops && st->dp_data) return true;
  if (!D.PyErr_Occurred()) D.PyErr_SetString(D.PyExc_RuntimeError, "eventhooks module has been cleared");
  return false;
}

// Shared by the three canonical pathname functions, so its order must fit the "O|O" format in each
// of them. The null ends the list.
static char *kPathnameKw[] = {(char *)"pathname", (char *)"checksum", nullptr};

static PyObject *m_lookup_canonical_pathname(PyObject *mod, PyObject *args, PyObject *kw) {
  PyObject *pathname, *checksum = D._Py_NoneStruct;
  if (!D.PyArg_ParseTupleAndKeywords(args, kw, "O|O:lookup_canonical_pathname", kPathnameKw, &pathname, &checksum))
    return nullptr;
  EhState *st = mod_state(mod);
  if (!state_ready(st)) return nullptr;
  return lookup_canonical_pathname_pystr(st->file_ops, pathname, checksum);
}

static PyObject *m_register_canonical_pathname(PyObject *mod, PyObject *args, PyObject *kw) {
  PyObject *pathname, *checksum = D._Py_NoneStruct;
  if (!D.PyArg_ParseTupleAndKeywords(args, kw, "O|O:register_canonical_pathname", kPathnameKw, &pathname,
                                     &checksum))
    return nullptr;
  EhState *st = mod_state(mod);
  if (!state_ready(st)) return nullptr;
  return register_canonical_pathname_pystr(st->file_ops, pathname, checksum);
}

static PyObject *m_set_dprintf_file(PyObject *mod, PyObject *args) {
  PyObject *file_obj;
  Py_ssize_t fileno, handle;
  if (!D.PyArg_ParseTuple(args, "Onn:set_dprintf_file", &file_obj, &fileno, &handle)) return nullptr;
  if (fileno < INT_MIN || fileno > INT_MAX) {
    // Cut to an int, a number such as (1 << 32) + 1 would name another file.
    D.PyErr_SetString(*gEhApi.PyExc_OverflowError, "fileno does not fit in a C int");
    return nullptr;
  }
  EhState *st = mod_state(mod);
  if (!state_ready(st)) return nullptr;
  // The file is set twice: through a call that takes no module state, and in this module's own
  // record, the one eh_target reads.
  set_dprintf_file(file_obj, (int)fileno, (int64_t)handle);
  set_dp_data_file_obj(st->dp_data, file_obj, (int)fileno, (int64_t)handle);
  return xpy_new_none();
}

static PyObject *m_set_dprintf_mask(PyObject *mod, PyObject *args) {
  int mask;
  if (!D.PyArg_ParseTuple(args, "i:set_dprintf_mask", &mask)) return nullptr;
  EhState *st = mod_state(mod);
  if (!state_ready(st)) return nullptr;
  set_dp_data_mask(st->dp_data, (uint32_t)mask);
  return xpy_new_none();
}

static PyObject *m_get_dprintf_mask(PyObject *mod, PyObject *args) {
  if (!D.PyArg_ParseTuple(args, ":get_dprintf_mask")) return nullptr;
  EhState *st = mod_state(mod);
  if (!state_ready(st)) return nullptr;
  // The cast through int32_t gives the mask back in the signed form that set_dprintf_mask accepts:
  // -1 is stored as 0xFFFFFFFF and read as -1, not 4294967295.
  return new_int((long long)(int32_t)get_dp_data_mask(st->dp_data));
}

static PyObject *m_dprintf(PyObject *mod, PyObject *args, PyObject *kw) {
  static char *kwlist[] = {(char *)"domain", (char *)"s", nullptr};
  int domain;
  PyObject *s;
  if (!D.PyArg_ParseTupleAndKeywords(args, kw, "iO:dprintf", kwlist, &domain, &s)) return nullptr;
  EhState *st = mod_state(mod);
  if (!state_ready(st)) return nullptr;
  DPTarget *t = eh_target(st, domain);
  // Leaving here, before s is looked at, is what makes a callable cheap: it is not called when its
  // domain is off. A wrong type for s also goes unnoticed in that case.
  if (!t) return xpy_new_none();
  PyObject *text = nullptr;
  if (is_string_object(s)) {
    // Takes a reference so that text is owned on both paths and can be released in the same way
    // below.
    xpy_incref(s);
    text = s;
  } else {
    text = eh_call0(s);
    if (!text) {
      eh_fail(st, "Failure in dprintf_wrap()\n");
      return nullptr;
    }
    if (!is_string_object(text)) {
      xpy_decref(text);
      D.PyErr_SetString(D.PyExc_TypeError, "s must be a string or a callable that returns a string");
      eh_fail(st, "Failure in dprintf_wrap()\n");
      return nullptr;
    }
  }
  const char *utf8 = D.PyUnicode_AsUTF8AndSize(text, nullptr);
  if (!utf8) {
    xpy_decref(text);
    eh_fail(st, "Failure in dprintf_wrap()\n");
    return nullptr;
  }
  // Going through "%s" keeps percent signs in the message from being read as formats. The buffer
  // belongs to text, so text is released only after the write.
  do_dp(t, "%s", utf8);
  xpy_decref(text);
  return xpy_new_none();
}

static PyObject *m_get_canonical_pathname(PyObject *mod, PyObject *args, PyObject *kw) {
  PyObject *pathname, *checksum = D._Py_NoneStruct;
  if (!D.PyArg_ParseTupleAndKeywords(args, kw, "O|O:get_canonical_pathname", kPathnameKw, &pathname, &checksum))
    return nullptr;
  EhState *st = mod_state(mod);
  if (!state_ready(st)) return nullptr;
  int kind = GetPathnameKind_direct(st, pathname);
  if (kind < 0) return nullptr;
  // Pseudo pathnames have no file behind them and give None. Frozen and shell pathnames are
  // returned as they are, and only regular ones go on to the file operations.
  if (kind == kPseudoPathname) return xpy_new_none();
  if (kind != kRegularPathname) {
    xpy_incref(pathname);
    return pathname;
  }
  PyObject *r = lookup_canonical_pathname_pystr(st->file_ops, pathname, checksum);
  // None from the lookup means not registered yet, so the pathname is registered now. A null
  // result is a failure, skips this step and is logged below.
  if (r == D._Py_NoneStruct) {
    xpy_decref(r);
    r = register_canonical_pathname_pystr(st->file_ops, pathname, checksum);
  }
  if (!r) eh_fail(st, "Failure in get_canonical_pathname()\n");
  return r;
}

static PyObject *m_set_checksum_callback(PyObject *mod, PyObject *args, PyObject *kw) {
  static char *kwlist[] = {(char *)"callback", nullptr};
  PyObject *cb;
  if (!D.PyArg_ParseTupleAndKeywords(args, kw, "O:set_checksum_callback", kwlist, &cb)) return nullptr;
  EhState *st = mod_state(mod);
  if (!state_ready(st)) return nullptr;
  if (set_checksum_callback(st->file_ops, cb) != 0) {
    eh_fail(st, "Failure in set_checksum_callback()\n");
    return nullptr;
  }
  return xpy_new_none();
}

static PyObject *m_get_checksum_callback(PyObject *mod, PyObject *args, PyObject *kw) {
  static char *kwlist[] = {nullptr};
  if (!D.PyArg_ParseTupleAndKeywords(args, kw, ":get_checksum_callback", kwlist)) return nullptr;
  EhState *st = mod_state(mod);
  if (!state_ready(st)) return nullptr;
  PyObject *cb = st->file_ops->checksum_callback ? st->file_ops->checksum_callback : D._Py_NoneStruct;
  xpy_incref(cb);
  return cb;
}

static PyObject *m_SetInternalPathnameDict(PyObject *mod, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  EhState *st = mod_state(mod);
  PyObject *d = nullptr;
  FastcallArg spec[] = {{"d", 0, nullptr, &d}, {nullptr, 0, nullptr, nullptr}};
  if (ParseFastcallArgs(spec, args, nargs, kwnames) < 0) {
    eh_fail(st, "Exception in SetInternalPathnameDict\n");
    return nullptr;
  }
  // The new object is held and stored before the old one is dropped. This keeps passing the
  // current dict again harmless, and any code run by the release already sees the new value.
  xpy_incref(d);
  PyObject *old = st->internal_pathname_dict;
  st->internal_pathname_dict = d;
  xpy_xdecref(old);
  return xpy_new_none();
}

static PyObject *m_IsInternalFrame(PyObject *mod, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  EhState *st = mod_state(mod);
  PyObject *frame = nullptr;
  FastcallArg spec[] = {{"frame", 0, nullptr, &frame}, {nullptr, 0, nullptr, nullptr}};
  if (ParseFastcallArgs(spec, args, nargs, kwnames) < 0) {
    eh_fail(st, "Exception in IsInternalFrame\n");
    return nullptr;
  }
  int r = IsInternalFrame_direct(st, frame);
  if (r < 0) {
    eh_fail(st, "Exception in IsInternalFrame\n");
    return nullptr;
  }
  return xpy_new_bool(r != 0);
}

// Skip internal frames from `frame` (a new reference, consumed); the first
// frame that is not internal (new reference), None, or NULL on failure.
static PyObject *skip_internal(EhState *st, PyObject *frame) {
  while (frame) {
    int internal = IsInternalFrame_direct(st, frame);
    if (internal < 0) {
      xpy_decref(frame);
      return nullptr;
    }
    if (!internal) return frame;
    // The older frame is fetched before this one is released, since it is reached through it.
    PyObject *back = get_frame_back(frame);
    xpy_decref(frame);
    // Null without an error is simply the end of the stack; the loop then stops and None is
    // returned.
    if (!back && D.PyErr_Occurred()) return nullptr;
    frame = back;
  }
  return xpy_new_none();
}

// Walks back by frames that are not internal. With the stack I1, A, I2, B, newest first and I1 and
// I2 internal, back_count 0 gives A, and 1 steps to I2, skips it and gives B. None or a negative
// count acts like 0, and running off the stack gives None.
static PyObject *m_GetNonInternalFrame(PyObject *mod, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  EhState *st = mod_state(mod);
  PyObject *back_count_obj = nullptr;
  FastcallArg spec[] = {{"back_count", 0, D._Py_NoneStruct, &back_count_obj}, {nullptr, 0, nullptr, nullptr}};
  if (ParseFastcallArgs(spec, args, nargs, kwnames) < 0) {
    eh_fail(st, "Exception in GetNonInternalFrame\n");
    return nullptr;
  }
  long long back_count = 0;
  if (back_count_obj != D._Py_NoneStruct) {
    back_count = int_as_long_long(back_count_obj);
    // -1 is also a valid count, so only a pending error tells a failed conversion apart.
    if (back_count == -1 && D.PyErr_Occurred()) {
      eh_fail(st, "Exception in GetNonInternalFrame\n");
      return nullptr;
    }
  }
  PyThreadState *ts = D.PyThreadState_Get();
  PyObject *frame = ts ? reinterpret_cast<PyObject *>(D.PyThreadState_GetFrame(ts)) : nullptr;
  if (!frame) return xpy_new_none();
  frame = skip_internal(st, frame);
  // Both ways for skip_internal to end early, null for failure and None for the end of the stack,
  // stop the loop. skip_internal consumes the reference it is given, so exactly one reference is
  // held at a time.
  for (long long i = 0; frame && frame != D._Py_NoneStruct && i < back_count; ++i) {
    PyObject *back = get_frame_back(frame);
    xpy_decref(frame);
    if (!back) {
      if (D.PyErr_Occurred()) {
        frame = nullptr;
        break;
      }
      return xpy_new_none();
    }
    frame = skip_internal(st, back);
  }
  if (!frame) {
    eh_fail(st, "Exception in GetNonInternalFrame_direct\n");
    eh_fail(st, "Exception in GetNonInternalFrame\n");
  }
  return frame;
}

static PyObject *m_GetPathnameKind(PyObject *mod, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  EhState *st = mod_state(mod);
  PyObject *pathname = nullptr;
  FastcallArg spec[] = {{"pathname", 0, nullptr, &pathname}, {nullptr, 0, nullptr, nullptr}};
  if (ParseFastcallArgs(spec, args, nargs, kwnames) < 0) {
    eh_fail(st, "Exception in GetPathnameKind\n");
    return nullptr;
  }
  int kind = GetPathnameKind_direct(st, pathname);
  if (kind < 0) {
    eh_fail(st, "Exception in GetPathnameKind\n");
    return nullptr;
  }
  return new_int(kind);
}

static PyObject *m_UpdateThisProcessPid(PyObject *mod, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  EhState *st = mod_state(mod);
  FastcallArg spec[] = {{nullptr, 0, nullptr, nullptr}};
  if (ParseFastcallArgs(spec, args, nargs, kwnames) < 0) {
    eh_fail(st, "Exception in UpdateThisProcessPid\n");
    return nullptr;
  }
  // Also the value the callbacks compare with, in case the process was
  // forked without the fork handlers (a raw clone) and it is stale.
  refresh_process_id();
  // Both values now agree, which also adopts the current process as this module's own after a
  // fork.
  st->pid = gEhProcessId;
  return xpy_new_none();
}

static PyObject *m_AddToThreadStateTracing(PyObject *mod, PyObject *const *args, Py_ssize_t nargs,
                                           PyObject *kwnames) {
  EhState *st = mod_state(mod);
  PyObject *count_obj = nullptr;
  FastcallArg spec[] = {{"count", 0, nullptr, &count_obj}, {nullptr, 0, nullptr, nullptr}};
  if (ParseFastcallArgs(spec, args, nargs, kwnames) < 0) {
    eh_fail(st, "Exception in AddToThreadStateTracing\n");
    return nullptr;
  }
  long long count = int_as_long_long(count_obj);
  if (count == -1 && D.PyErr_Occurred()) {
    eh_fail(st, "Exception in AddToThreadStateTracing\n");
    return nullptr;
  }
  // The limits themselves are accepted. They keep the sum below small and let the later cast to
  // int lose nothing.
  if (count > 1000000 || count < -1000000) {
    D.PyErr_SetString(D.PyExc_ValueError, "count out of range");
    eh_fail(st, "Exception in AddToThreadStateTracing\n");
    return nullptr;
  }
  PyThreadState *ts = D.PyThreadState_Get();
  // A negative counter would hold events off for good: refuse it.
  if (count < 0 && D.tstate_tracing_offset >= 0 && get_thread_state_tracing(ts) + count < 0) {
    D.PyErr_SetString(D.PyExc_ValueError, "count would make the thread's tracing counter negative");
    eh_fail(st, "Exception in AddToThreadStateTracing\n");
    return nullptr;
  }
  // With the counter at 2, a count of -2 arrives here and brings it to 0, while -3 was refused
  // above.
  add_to_thread_state_tracing(ts, (int)count);
  return xpy_new_none();
}

// The flags have to fit each handler's signature, because AS_METH hides the real type from the
// compiler: two parameters for METH_VARARGS, three with METH_KEYWORDS, four for FASTCALL_KW. The
// null row ends the table.
static PyMethodDef gModuleMethods[] = {
    {"lookup_canonical_pathname", AS_METH(m_lookup_canonical_pathname), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"register_canonical_pathname", AS_METH(m_register_canonical_pathname), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"set_dprintf_file", AS_METH(m_set_dprintf_file), METH_VARARGS,
     "Set the dprintf file. Args are (file_obj, fileno, win32_handle), Invalid fileno is -1; invalid win32_handle "
     "is 0"},
    {"set_dprintf_mask", AS_METH(m_set_dprintf_mask), METH_VARARGS,
     "Set the dprintf mask -- use bitwise or'd (|'d) kLog* constants"},
    {"get_dprintf_mask", AS_METH(m_get_dprintf_mask), METH_VARARGS, nullptr},
    {"dprintf", AS_METH(m_dprintf), METH_VARARGS | METH_KEYWORDS,
     "dprintf(domain: int, s: str | callable) -- writes s to dprintf log if enabled for given domain. The s arg mayy "
     "be a callback to be called if domain is enabled; callable will be called w/o args and needs to return a str"},
    {"get_canonical_pathname", AS_METH(m_get_canonical_pathname), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"set_checksum_callback", AS_METH(m_set_checksum_callback), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"get_checksum_callback", AS_METH(m_get_checksum_callback), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"SetInternalPathnameDict", AS_METH(m_SetInternalPathnameDict), FASTCALL_KW, nullptr},
    {"IsInternalFrame", AS_METH(m_IsInternalFrame), FASTCALL_KW, nullptr},
    {"GetNonInternalFrame", AS_METH(m_GetNonInternalFrame), FASTCALL_KW, nullptr},
    {"GetPathnameKind", AS_METH(m_GetPathnameKind), FASTCALL_KW, nullptr},
    {"UpdateThisProcessPid", AS_METH(m_UpdateThisProcessPid), FASTCALL_KW, nullptr},
    {"AddToThreadStateTracing", AS_METH(m_AddToThreadStateTracing), FASTCALL_KW, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ---- exec and clear --------------------------------------------------------------------

static int set_int_attr(PyObject *mod, const char *name, long long v) {
  PyObject *o = new_int(v);
  if (!o) return -1;
  int r = D.PyObject_SetAttrString(mod, name, o);
  xpy_decref(o);
  return r;
}

// Saves one event id twice: as a C long in the state, and as the original object under attr on the
// module. Returns -1 with the error set if the event is missing or is not an integer.
static int read_event_id(PyObject *mod, PyObject *events, const char *name, const char *attr, long *dest) {
  PyObject *v = D.PyObject_GetAttrString(events, name);
  if (!v) return -1;
  long long n = int_as_long_long(v);
  if (n == -1 && D.PyErr_Occurred()) {
    xpy_decref(v);
    return -1;
  }
  *dest = (long)n;
  int r = D.PyObject_SetAttrString(mod, attr, v);
  xpy_decref(v);
  return r;
}

// Creates a class tied to mod, which is what lets PyType_GetModuleByDef find its way back later.
// The module attribute is the part of the spec's name after the last dot, so "pkg.Thing" becomes
// Thing. The result is a reference of the caller's own, besides the one the module holds.
static PyObject *make_class(PyObject *mod, EhTypeSpec *spec) {
  PyObject *t = D.PyType_FromModuleAndSpec(mod, reinterpret_cast<PyType_Spec *>(spec), nullptr);
  if (!t) return nullptr;
  const char *dot = strrchr(spec->name, '.');
  if (D.PyObject_SetAttrString(mod, dot ? dot + 1 : spec->name, t) < 0) {
    xpy_decref(t);
    return nullptr;
  }
  return t;
}

// Takes over the reference to value. A null value gives -1, so a call that creates the object can
// be written straight into the argument list and its failure is still caught.
static int set_new_attr(PyObject *cls, const char *name, PyObject *value) {
  if (!value) return -1;
  int r = D.PyObject_SetAttrString(cls, name, value);
  xpy_decref(value);
  return r;
}

extern "C" __attribute__((visibility("default"))) int eventhooks_exec(PyObject *mod) {
  EhState *st = mod_state(mod);
  if (!st) return -1;
  // Zeroing comes first, so that after an early return each field is either filled or null, which
  // eventhooks_mod_clear can handle.
  memset(st, 0, sizeof(*st));
  // 0 is a valid extra index, so "none" has to be -1.
  st->code_extra_index = -1;
  // A borrowed reference, not released here. PySys_GetObject sets no error for a missing name, so
  // one is supplied below.
  PyObject *monitoring = D.PySys_GetObject("monitoring");
  if (!monitoring) {
    if (!D.PyErr_Occurred()) D.PyErr_SetString(D.PyExc_AttributeError, "No sys.monitoring attribute");
    return -1;
  }
  // Checked once here because later code uses these pointers without testing them, as
  // IsInternalPathname does with PySequence_Contains.
  if (!gEhApi.PyType_GetModuleByDef || !gEhApi.PySequence_Contains || !gEhApi.PyObject_Vectorcall ||
      !gEhApi.PyThreadState_GetID || !gEhApi.PyExc_OverflowError) {
    D.PyErr_SetString(D.PyExc_RuntimeError, "eventhooks: interpreter functions missing");
    return -1;
  }
  st->disable = D.PyObject_GetAttrString(monitoring, "DISABLE");
  if (!st->disable) return -1;
  PyObject *events = D.PyObject_GetAttrString(monitoring, "events");
  if (!events) return -1;
  // The chain stops at the first failure, so no further call is made with an error pending. events
  // is released on both outcomes.
  int ok = read_event_id(mod, events, "PY_START", "kPyStartEventId", &st->py_start_event_id) == 0 &&
           read_event_id(mod, events, "PY_RETURN", "kPyReturnEventId", &st->py_return_event_id) == 0 &&
           read_event_id(mod, events, "PY_YIELD", "kPyYieldEventId", &st->py_yield_event_id) == 0 &&
           read_event_id(mod, events, "PY_RESUME", "kPyResumeEventId", &st->py_resume_event_id) == 0;
  xpy_decref(events);
  if (!ok) return -1;

  // The log record comes first because the file operations are created from it.
  st->dp_data = create_dp_data();
  st->file_ops = st->dp_data ? create_file_ops_data(st->dp_data) : nullptr;
  if (!st->dp_data || !st->file_ops) {
    D.PyErr_NoMemory();
    return -1;
  }
  st->threading_module = D.PyImport_ImportModule("threading");
  if (!st->threading_module) return -1;

  st->initial_callback_type = make_class(mod, &gInitialCallbackSpec);
  if (!st->initial_callback_type) return -1;

  st->per_code_object_type = make_class(mod, &gPerCodeObjectSpec);
  if (!st->per_code_object_type) return -1;
  // The registry lives in a class attribute, made anew for each module object. None in the
  // callback attribute means that no callback is set yet.
  if (set_new_attr(st->per_code_object_type, "_fPerCodeObjectDict", D.PyDict_New()) < 0 ||
      D.PyObject_SetAttrString(st->per_code_object_type, "_fNewPerCodeObjectCreatedCallback", D._Py_NoneStruct) < 0) {
    eh_fail(st, "Exception in CPerCodeObject_ClsInit\n");
    return -1;
  }

  st->per_file_type = make_class(mod, &gPerFileSpec);
  if (!st->per_file_type) return -1;
  if (set_new_attr(st->per_file_type, "_fPerFilesDict", D.PyDict_New()) < 0 ||
      set_new_attr(st->per_file_type, "_fByChecksum", D.PyDict_New()) < 0 ||
      D.PyObject_SetAttrString(st->per_file_type, "_fNewPerFileCreatedCallback", D._Py_NoneStruct) < 0) {
    eh_fail(st, "Exception in CPerFile_ClsInit\n");
    return -1;
  }

  st->per_thread_type = make_class(mod, &gPerThreadSpec);
  if (!st->per_thread_type) return -1;
  if (eh_init_per_thread_class(st, st->per_thread_type) < 0) {
    eh_fail(st, "Exception in CPerThread_ClsInit\n");
    return -1;
  }

  // Reserves a slot on code objects. The interpreter calls FreeCodeObjectExtra with the slot's
  // value when a code object is destroyed, so that function must stay loaded as long as code
  // objects do.
  st->code_extra_index = D._PyEval_RequestCodeExtraIndex(FreeCodeObjectExtra);
  if (st->code_extra_index == -1) {
    if (!D.PyErr_Occurred()) D.PyErr_SetString(D.PyExc_RuntimeError, "no code-object extra index available");
    return -1;
  }
  st->internal_pathname_dict = D.PyDict_New();
  if (!st->internal_pathname_dict) return -1;
  st->save_and_restore_errno = 1;
  st->pid = (long)getpid();

  // Published on the module so that Python code can build masks for set_dprintf_mask and compare
  // results of GetPathnameKind without repeating the numbers.
  static const struct {
    const char *name;
    int value;
  } kInts[] = {
      {"kLogOther", kLogOther},
      {"kLogFilenames", kLogFilenames},
      {"kLogCore", kLogCore},
      {"kLogBreakpoints", kLogBreakpoints},
      {"kLogExceptions", kLogExceptions},
      {"kLogIO", kLogIO},
      {"kLogInternalFailures", kLogInternalFailures},
      {"kLogThreading", kLogThreading},
      {"kLogInitialMonitoringCallbacks", kLogInitialMonitoringCallbacks},
      {"kLogSecondMonitoringCallbacks", kLogSecondMonitoringCallbacks},
      {"kRegularPathname", kRegularPathname},
      {"kFrozenImportLibPathname", kFrozenImportLibPathname},
      {"kPseudoPathname", kPseudoPathname},
      {"kVornShellPathname", kVornShellPathname},
  };
  for (const auto &c : kInts)
    if (set_int_attr(mod, c.name, c.value) < 0) return -1;

  PyObject *dlog = D.PyImport_ImportModule("vornbase.dlog");
  if (!dlog) return -1;
  st->log = D.PyObject_GetAttrString(dlog, "Log");
  // Looked up only if Log was found, so the first error is not overwritten. Both objects hold
  // references of their own, and dlog can be released.
  st->log_exception = st->log ? D.PyObject_GetAttrString(dlog, "LogException") : nullptr;
  xpy_decref(dlog);
  if (!st->log || !st->log_exception) return -1;

  st->tss_key = D.PyThread_tss_alloc();
  if (!st->tss_key) {
    if (!D.PyErr_Occurred()) D.PyErr_NoMemory();
    return -1;
  }
  // An allocated key cannot hold values until it has been created; tss_create returns nonzero on
  // failure.
  if (D.PyThread_tss_create(st->tss_key) != 0) {
    if (!D.PyErr_Occurred()) D.PyErr_SetString(D.PyExc_RuntimeError, "PyThread_tss_create failed");
    return -1;
  }
  return 0;
}

// Empties the state and can be run again, since each field is null afterwards. Pointers with their
// own destroy function are set to null before it is called, so code that runs meanwhile finds null
// and not a half-destroyed object.
static int eventhooks_mod_clear(PyObject *mod) {
  EhState *st = mod_state(mod);
  if (!st) {
    D.PyErr_Clear();
    return 0;
  }
  // Has to precede the release of dp_data, after which nothing more can be logged through this
  // state.
  eh_dp(st, kLogCore, "In eventhooks_mod_clear\n");
  // Goes before dp_data, the record it was created from.
  if (FileOps *fo = st->file_ops) {
    st->file_ops = nullptr;
    destroy_file_ops_data(fo);
  }
  if (DPRecord *dp = st->dp_data) {
    st->dp_data = nullptr;
    free_dp_data(dp);
  }
  xpy_clear(st->initial_callback_type);
  xpy_clear(st->disable);
  xpy_clear(st->threading_module);
  xpy_clear(st->per_code_object_type);
  xpy_clear(st->per_file_type);
  xpy_clear(st->per_thread_type);
  xpy_clear(st->internal_pathname_dict);
  xpy_clear(st->log);
  xpy_clear(st->log_exception);
  if (Py_tss_t *key = st->tss_key) {
    st->tss_key = nullptr;
    // PyThread_tss_free also deletes a key that was created, so no separate delete call is needed.
    D.PyThread_tss_free(key);
  }
  xpy_clear(st->tstate_dict_key);
  return 0;
}

// ---- entry point ---------------------------------------------------------------------

static void fix_up_layouts(void) {
  static int calls = 0;
  // The offsets are raised in place in static tables, so a second pass would shift them again.
  if (calls++ != 0) return;
  // The type pointer is the last header field and takes 8 bytes: with ob_type_offset 8 the header
  // is 16 bytes.
  gEhHeaderSize = (Py_ssize_t)(D.ob_type_offset + 8);
  EhTypeSpec *specs[] = {&gInitialCallbackSpec, &gPerThreadSpec, &gPerCodeObjectSpec, &gPerFileSpec};
  EhMemberDef *members[] = {gInitialCallbackMembers, gPerThreadMembers, gPerCodeObjectMembers, gPerFileMembers};
  for (int i = 0; i < 4; ++i) {
    // The tables are written as if the fields began at 0. With a 16-byte header, a basicsize of 40
    // becomes 56 and a member at offset 8 moves to 24. This has to happen before make_class hands
    // the specs to the interpreter. specs and members are parallel arrays, and the loop count must
    // match their length.
    specs[i]->basicsize += (int)gEhHeaderSize;
    for (EhMemberDef *m = members[i]; m->name; ++m) m->offset += gEhHeaderSize;
  }
}

// Looks up by name the interpreter functions that this module needs besides those in D. Nothing is
// reported here for a name that is not found; eventhooks_exec tests the required ones, where a
// Python error can be raised.
static void resolve_extra_api(void) {
  gEhApi.PyType_GetModuleByDef =
      reinterpret_cast<PyObject *(*)(PyObject *, void *)>(XPy_LookupPythonFunction("PyType_GetModuleByDef"));
  gEhApi.PySequence_Contains =
      reinterpret_cast<int (*)(PyObject *, PyObject *)>(XPy_LookupPythonFunction("PySequence_Contains"));
  gEhApi.PyObject_Vectorcall = reinterpret_cast<PyObject *(*)(PyObject *, PyObject *const *, size_t, PyObject *)>(
      XPy_LookupPythonFunction("PyObject_Vectorcall"));
  gEhApi.PyUnicode_CompareWithASCIIString = reinterpret_cast<int (*)(PyObject *, const char *)>(
      XPy_LookupPythonFunction("PyUnicode_CompareWithASCIIString"));
  gEhApi.PyThreadState_GetID =
      reinterpret_cast<uint64_t (*)(PyThreadState *)>(XPy_LookupPythonFunction("PyThreadState_GetID"));
  // The symbol is a variable holding the exception class, not the class itself, hence the extra
  // pointer level and the dereference where it is used.
  gEhApi.PyExc_OverflowError = static_cast<PyObject **>(XPy_LookupPythonFunction("PyExc_OverflowError"));
}

static XPyModuleDef gModuleDef;

extern "C" __attribute__((visibility("default"))) PyObject *PyInit_eventhooks(void) {
  static int first = 1;
  if (first) {
    // first is lowered only after this succeeds, so a failed import can be tried again. The steps
    // below read D and the lookup function, so they have to follow it.
    if (XPy_Initialize() != 0) return nullptr;
    first = 0;
    fix_up_layouts();
    resolve_extra_api();
    refresh_process_id();
    // Only the child handler is given: the child refreshes its own id, while the parent's has not
    // changed.
    pthread_atfork(nullptr, nullptr, refresh_process_id);
  }
  // One definition for the life of the process: the classes of every module
  // object made from it find their module state through it.
  if (gEhModuleDef) return D.PyModuleDef_Init(gEhModuleDef);
  gModuleDef = XPyModuleDef{};
  gModuleDef.name = "eventhooks";
  gModuleDef.doc = nullptr;
  // A size above zero makes the interpreter set aside one EhState for each module object, which
  // mod_state then returns.
  gModuleDef.size = (int64_t)sizeof(EhState);
  gModuleDef.methods = gModuleMethods;
  gModuleDef.create = nullptr;
  gModuleDef.exec = reinterpret_cast<void *>(eventhooks_exec);
  gModuleDef.multiple_interpreters = 0;
  gModuleDef.traverse = nullptr;
  gModuleDef.clear = reinterpret_cast<void *>(eventhooks_mod_clear);
  gModuleDef.free = nullptr;
  PyObject *def = XPyModuleDef_Init(&gModuleDef);
  // Stored only on success, so that after a failure the next import builds the definition again.
  if (def) gEhModuleDef = def;
  return def;
}
