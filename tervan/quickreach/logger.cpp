// CLogger: levelled logger that costs nothing while it has no output file.
#include "tervan/quickreach/qr_internal.h"

namespace quickreach {

// Builds one text line per message and hands it to the write method of an output object. The
// numbered level methods go through LogAtLevel, and LogAnyLevel drops messages above fMaxLevel;
// calling the logger object skips that test. Emit returns at once while fOutputFile is None,
// otherwise BuildLine formats the text, ends it with a newline and adds the name. A message that
// cannot be formatted is replaced by a failure line, while an exception from write reaches the
// caller. LoggerNew and LoggerInit both leave the output at None, so SetOutputFile has to follow
// construction.
CLoggerVtab gCLoggerVtab;
// Holds just the object header until SetUpLoggerType fills it; the module's exec step takes a null
// tp_name as the sign that this has not happened yet.
PyTypeObject CLoggerType = {PyVarObject_HEAD_INIT(nullptr, 0)};

namespace {

PyObject *LoggerNew(PyTypeObject *type, PyObject *, PyObject *) {
  CLogger *self = tvb::AllocWithVtable<CLogger>(type, &gCLoggerVtab);
  if (!self) return nullptr;
  // The object fields start as None rather than null, so later code can compare with Py_None. With
  // fMaxLevel 0 a message at level 1 is dropped until LoggerInit or PyRestoreCLogger stores a
  // level.
  Py_INCREF(Py_None);
  self->fOutputFile = Py_None;
  Py_INCREF(Py_None);
  self->fName = Py_None;
  self->fUseFormat = 0;
  self->fMaxLevel = 0;
  return reinterpret_cast<PyObject *>(self);
}

int LoggerTraverse(PyObject *o, visitproc visit, void *arg) {
  // The output object can lead back to the logger, for instance when it stores the logger it
  // serves, so the collector has to see it.
  Py_VISIT(reinterpret_cast<CLogger *>(o)->fOutputFile);
  return 0;
}

int LoggerClear(PyObject *o) {
  CLogger *self = reinterpret_cast<CLogger *>(o);
  // Py_SETREF takes over the reference it stores, hence the increment first. Storing None instead
  // of null breaks the cycle and still leaves a logger that Emit can handle.
  Py_INCREF(Py_None);
  Py_SETREF(self->fOutputFile, Py_None);
  return 0;
}

void LoggerDealloc(PyObject *o) {
  CLogger *self = reinterpret_cast<CLogger *>(o);
  // Untracking comes first: releasing the output object can run Python code and start a
  // collection, which must not walk a half-cleared logger.
  PyObject_GC_UnTrack(o);
  Py_CLEAR(self->fOutputFile);
  Py_CLEAR(self->fName);
  Py_TYPE(o)->tp_free(o);
}

// "<name>: " + text when the name is a non-empty str; text itself otherwise.
// New reference, or null with an exception.
PyObject *WithPrefix(CLogger *self, PyObject *text) {
  if (self->fName == Py_None || !PyUnicode_Check(self->fName) || PyUnicode_GET_LENGTH(self->fName) == 0) {
    Py_INCREF(text);
    return text;
  }
  PyObject *prefix = PyUnicode_FromFormat("%U: ", self->fName);
  if (!prefix) return nullptr;
  PyObject *line = PyNumber_Add(prefix, text);
  Py_DECREF(prefix);
  return line;
}

// The line for a message that could not be formatted: never fails but for
// lack of memory.
PyObject *FailureLine(CLogger *self, PyObject *text) {
  // The repr runs the object's own code and may fail in turn; the type name, cut to 200 bytes,
  // then stands in for it.
  PyObject *r = PyObject_Repr(text);
  if (!r) {
    PyErr_Clear();
    r = PyUnicode_FromFormat("<%.200s object>", Py_TYPE(text)->tp_name);
    if (!r) return nullptr;
  }
  // The message carries its own newline because it skips the step in BuildLine that adds a missing
  // one. With the name db and the text %d the line reads: db: Exception occurred while logging:
  // text = '%d'.
  PyObject *msg = PyUnicode_FromFormat("Exception occurred while logging: text = %U\n", r);
  Py_DECREF(r);
  if (!msg) return nullptr;
  PyObject *line = WithPrefix(self, msg);
  Py_DECREF(msg);
  return line;
}

// The whole line for text and args (args a tuple, or null when the caller's
// argument record was unusable).
PyObject *BuildLine(CLogger *self, PyObject *text, PyObject *args) {
  // cur owns one reference throughout and is replaced after a step succeeds, so the failure line
  // shows how far the work got: "%d" % ("x",) fails with cur still "%d", a later failure shows the
  // formatted text.
  Py_INCREF(text);
  PyObject *cur = text;  // the text as it stands
  PyObject *line = nullptr;
  if (!args) goto fail;
  // An empty tuple skips formatting, so a text such as "100% done" is logged as it stands instead
  // of failing on its percent sign.
  if (PyTuple_GET_SIZE(args) > 0) {
    PyObject *r;
    // Both styles take the same tuple: "{} of {}".format and "%d of %d" with (2, 5) each give "2
    // of 5".
    if (self->fUseFormat) {
      PyObject *fmt = PyObject_GetAttrString(cur, "format");
      if (!fmt) goto fail;
      r = PyObject_Call(fmt, args, nullptr);
      Py_DECREF(fmt);
    } else {
      r = PyNumber_Remainder(cur, args);
    }
    if (!r) goto fail;
    Py_SETREF(cur, r);
  }
  {
    // Called through the object protocol because text need not be a str: an int has no endswith,
    // which leads to the failure line and not to an exception for the caller.
    PyObject *ends = PyObject_CallMethod(cur, "endswith", "s", "\n");
    if (!ends) goto fail;
    int t = PyObject_IsTrue(ends);
    Py_DECREF(ends);
    if (t < 0) goto fail;
    if (!t) {
      PyObject *nl = PyUnicode_FromString("\n");
      if (!nl) goto fail;
      PyObject *r = PyNumber_Add(cur, nl);
      Py_DECREF(nl);
      if (!r) goto fail;
      Py_SETREF(cur, r);
    }
  }
  line = WithPrefix(self, cur);
  if (!line) goto fail;
  Py_DECREF(cur);
  return line;
fail:
  // Drops the pending exception so that a bad log call does not stop the program; the jump for
  // null args arrives without one.
  PyErr_Clear();
  line = FailureLine(self, cur);
  Py_DECREF(cur);
  return line;
}

// Formats and writes one message regardless of the level.
PyObject *Emit(CLogger *self, PyObject *text, PyObject *args) {
  // Tested before BuildLine, so a logger without output runs none of the arguments' code.
  if (self->fOutputFile == Py_None) Py_RETURN_NONE;
  PyObject *line = BuildLine(self, text, args);
  if (!line) return nullptr;
  PyObject *out = self->fOutputFile;
  // write may call SetOutputFile on this same logger, which would release the object in the middle
  // of its own method; the extra reference keeps it alive until the call returns.
  Py_INCREF(out);
  PyObject *r = PyObject_CallMethod(out, "write", "O", line);
  Py_DECREF(out);
  Py_DECREF(line);
  if (!r) return nullptr;
  Py_DECREF(r);
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Native methods.

PyObject *LogAnyLevel(CLogger *self, int64_t level, PyObject *text, PyObject *args, int) {
  // Levels up to and including fMaxLevel pass: with fMaxLevel 1, level 1 is written and level 2
  // returns None. Args that are not a tuple become null below, which BuildLine turns into the
  // failure line.
  if (self->fMaxLevel < level) Py_RETURN_NONE;
  // A native caller's missing text is logged as None.
  return Emit(self, text ? text : Py_None, (args && PyTuple_Check(args)) ? args : nullptr);
}

PyObject *LevelMethod(CLogger *self, int64_t level, PyObject *text, LogOpt *opt) {
  // opt->n says how many optional arguments the caller filled in, so opt->args may be read from 1
  // upward.
  return LogAtLevel(self, level, text, (opt && opt->n >= 1) ? opt->args : nullptr);
}
PyObject *NLog1(CLogger *self, PyObject *text, int, LogOpt *opt) { return LevelMethod(self, 1, text, opt); }
PyObject *NLog2(CLogger *self, PyObject *text, int, LogOpt *opt) { return LevelMethod(self, 2, text, opt); }
PyObject *NLog3(CLogger *self, PyObject *text, int, LogOpt *opt) { return LevelMethod(self, 3, text, opt); }

// ---------------------------------------------------------------------------
// Python-visible forms.

int StoreName(CLogger *self, PyObject *name) {
  if (tvb::CheckArgType(name, &PyUnicode_Type, "name") < 0) return -1;
  Py_INCREF(name);
  Py_SETREF(self->fName, name);
  return 0;
}

int LoggerInit(PyObject *o, PyObject *args, PyObject *kwds) {
  CLogger *self = reinterpret_cast<CLogger *>(o);
  // The output is detached before the arguments are parsed, so even an __init__ call that then
  // fails leaves the logger switched off. fUseFormat and fMaxLevel are stored last and keep their
  // old values on failure.
  Py_INCREF(Py_None);
  Py_SETREF(self->fOutputFile, Py_None);
  static const char *const kw[] = {"name", "use_format", "max_level", nullptr};
  PyObject *a[3];
  if (tvb::ParseTupleArgs("__init__", args, kwds, kw, 0, 3, a) < 0) return -1;
  int64_t max_level = 1;
  int use_format = 0;
  if (a[1] && (use_format = tvb::AsBool(a[1])) < 0) return -1;
  if (a[2] && tvb::AsInt64(a[2], &max_level) < 0) return -1;
  if (a[0]) {
    if (StoreName(self, a[0]) < 0) return -1;
  } else {
    PyObject *empty = PyUnicode_New(0, 0);
    if (!empty) return -1;
    Py_SETREF(self->fName, empty);
  }
  self->fUseFormat = use_format;
  self->fMaxLevel = max_level;
  return 0;
}

PyObject *LoggerCall(PyObject *o, PyObject *args, PyObject *kwds) {
  CLogger *self = reinterpret_cast<CLogger *>(o);
  // What follows text belongs to the message, so the arguments are taken apart by hand: log("%d of
  // %d", 2, 5) gives the text "%d of %d" and rest (2, 5). Emit is called directly, so fMaxLevel
  // plays no part.
  Py_ssize_t n = PyTuple_GET_SIZE(args);
  PyObject *text = nullptr;
  if (kwds && PyDict_GET_SIZE(kwds) > 0) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(kwds, &pos, &k, &v)) {
      if (!PyUnicode_Check(k) || PyUnicode_CompareWithASCIIString(k, "text") != 0) {
        PyErr_Format(PyExc_TypeError, "__call__() got an unexpected keyword argument '%S'", k);
        return nullptr;
      }
      // With a positional argument present, the first one is already the text. Past this test args
      // is the empty tuple, which is why it can serve as rest below.
      if (n > 0) {
        PyErr_SetString(PyExc_TypeError, "__call__() got multiple values for keyword argument 'text'");
        return nullptr;
      }
      text = v;
    }
  }
  PyObject *rest;
  if (text) {
    rest = args;
    Py_INCREF(rest);
  } else {
    if (n < 1) {
      tvb::RaiseArgCount("__call__", false, 1, PY_SSIZE_T_MAX, n);
      return nullptr;
    }
    text = PyTuple_GET_ITEM(args, 0);
    rest = PyTuple_GetSlice(args, 1, n);
    if (!rest) return nullptr;
  }
  // text is borrowed from args or kwds; this reference covers the Python code that Emit may run.
  Py_INCREF(text);
  PyObject *r = Emit(self, text, rest);
  Py_DECREF(text);
  Py_DECREF(rest);
  return r;
}

// Both results are borrowed from the caller's arguments, and *targs is null when args was left
// out. Unlike __call__, these methods take the format arguments as one tuple, as in Log1("%d",
// (5,)).
int TextAndArgs(const char *fname, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, PyObject **text,
                PyObject **targs) {
  static const char *const kw[] = {"s", "args", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs(fname, args, nargs, kwnames, kw, 1, 2, a) < 0) return -1;
  if (tvb::CheckArgType(a[0], &PyUnicode_Type, "s") < 0) return -1;
  if (a[1] && tvb::CheckArgType(a[1], &PyTuple_Type, "args") < 0) return -1;
  *text = a[0];
  *targs = a[1];
  return 0;
}

template <int64_t N>
PyObject *PyLogN(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  // The level is the index; the empty entry fills slot 0 so that levels 1 to 3 find their own
  // names for argument errors.
  static const char *const names[] = {"", "Log1", "Log2", "Log3"};
  PyObject *text, *targs;
  if (TextAndArgs(names[N], args, nargs, kwnames, &text, &targs) < 0) return nullptr;
  return LogAtLevel(reinterpret_cast<CLogger *>(self), N, text, targs);
}

PyObject *PyLogAnyLevel(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"level", "s", "args", nullptr};
  PyObject *a[3];
  int64_t level;
  if (tvb::ParseArgs("_LogAnyLevel", args, nargs, kwnames, kw, 3, 3, a) < 0 || tvb::AsInt64(a[0], &level) < 0 ||
      tvb::CheckArgType(a[1], &PyUnicode_Type, "s") < 0 || tvb::CheckArgType(a[2], &PyTuple_Type, "args") < 0)
    return nullptr;
  return LogAnyLevel(reinterpret_cast<CLogger *>(self), level, a[1], a[2], 0);
}

PyObject *PySetOutputFile(PyObject *o, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"output_file", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("SetOutputFile", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  CLogger *self = reinterpret_cast<CLogger *>(o);
  // There is no type test: an object without a write method is accepted here and fails at the
  // first message that Emit tries to write.
  Py_INCREF(a[0]);
  Py_SETREF(self->fOutputFile, a[0]);
  Py_RETURN_NONE;
}

PyObject *PySetMaxLevel(PyObject *o, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"max_level", nullptr};
  PyObject *a[1];
  int64_t v;
  if (tvb::ParseArgs("SetMaxLevel", args, nargs, kwnames, kw, 1, 1, a) < 0 || tvb::AsInt64(a[0], &v) < 0)
    return nullptr;
  reinterpret_cast<CLogger *>(o)->fMaxLevel = v;
  Py_RETURN_NONE;
}

PyObject *PyReduce(PyObject *o, PyObject *) {
  CLogger *self = reinterpret_cast<CLogger *>(o);
  // The order output, name, use_format, max_level is the contract with PyRestoreCLogger, which
  // reads the items by index. N hands over the new reference from PyBool_FromLong, while O adds
  // one of its own.
  PyObject *state = Py_BuildValue("(OONL)", self->fOutputFile, self->fName, PyBool_FromLong(self->fUseFormat),
                                  (long long)self->fMaxLevel);
  if (!state) return nullptr;
  PyObject *r = tvb::ReduceWith(gModule, "_RestoreCLogger", o, state);
  Py_DECREF(state);
  return r;
}

PyObject *GetUseFormat(PyObject *o, void *) { return PyBool_FromLong(reinterpret_cast<CLogger *>(o)->fUseFormat); }
PyObject *GetMaxLevel(PyObject *o, void *) {
  return PyLong_FromLongLong(reinterpret_cast<CLogger *>(o)->fMaxLevel);
}

PyMethodDef kMethods[] = {
    {"_LogAnyLevel", TVB_FAST(PyLogAnyLevel), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"Log1", TVB_FAST(PyLogN<1>), METH_FASTCALL | METH_KEYWORDS, "Logs s % args at level 1"},
    {"Log2", TVB_FAST(PyLogN<2>), METH_FASTCALL | METH_KEYWORDS, "Logs s % args at level 2"},
    {"Log3", TVB_FAST(PyLogN<3>), METH_FASTCALL | METH_KEYWORDS, "Logs s % args at level 3"},
    {"SetOutputFile", TVB_FAST(PySetOutputFile), METH_FASTCALL | METH_KEYWORDS,
     "Sets the object whose write method receives the messages; None switches logging off"},
    {"SetMaxLevel", TVB_FAST(PySetMaxLevel), METH_FASTCALL | METH_KEYWORDS,
     "Sets the highest level the level methods log"},
    {"__reduce__", PyReduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef kMembers[] = {
    {"fOutputFile", T_OBJECT, offsetof(CLogger, fOutputFile), READONLY, nullptr},
    {"fName", T_OBJECT, offsetof(CLogger, fName), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef kGetSets[] = {
    {"fUseFormat", GetUseFormat, nullptr, nullptr, nullptr},
    {"fMaxLevel", GetMaxLevel, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyObject *PyRestoreCLogger(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"cls", "state", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("_RestoreCLogger", args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  if (a[0] != reinterpret_cast<PyObject *>(&CLoggerType)) {
    PyErr_SetString(PyExc_TypeError, "_RestoreCLogger() restores CLogger instances only");
    return nullptr;
  }
  PyObject *st = a[1];
  if (!PyTuple_Check(st) || PyTuple_GET_SIZE(st) != 4) {
    PyErr_SetString(PyExc_TypeError, "invalid state for CLogger (expected a tuple of 4 items)");
    return nullptr;
  }
  int64_t max_level;
  // The two values that need conversion are read before the object exists, so a bad one fails with
  // nothing to release. LoggerInit is bypassed because it takes no output object and would reset
  // that field to None.
  int use_format = tvb::AsBool(PyTuple_GET_ITEM(st, 2));
  if (use_format < 0 || tvb::AsInt64(PyTuple_GET_ITEM(st, 3), &max_level) < 0) return nullptr;
  PyObject *o = LoggerNew(&CLoggerType, nullptr, nullptr);
  if (!o) return nullptr;
  CLogger *self = reinterpret_cast<CLogger *>(o);
  if (StoreName(self, PyTuple_GET_ITEM(st, 1)) < 0) {
    Py_DECREF(o);
    return nullptr;
  }
  PyObject *out = PyTuple_GET_ITEM(st, 0);
  Py_INCREF(out);
  Py_SETREF(self->fOutputFile, out);
  self->fUseFormat = use_format;
  self->fMaxLevel = max_level;
  return o;
}

void SetUpLoggerType() {
  gCLoggerVtab._LogAnyLevel = LogAnyLevel;
  gCLoggerVtab.Log1 = NLog1;
  gCLoggerVtab.Log2 = NLog2;
  gCLoggerVtab.Log3 = NLog3;
  PyTypeObject &t = CLoggerType;
  t.tp_name = "tervan._quickreach.CLogger";
  t.tp_basicsize = sizeof(CLogger);
  // The collector flag belongs together with tp_traverse, tp_clear and the untracking in
  // LoggerDealloc; change them as a set.
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  t.tp_doc = "Levelled logger: writes nothing while it has no output file";
  t.tp_new = LoggerNew;
  t.tp_init = LoggerInit;
  t.tp_dealloc = LoggerDealloc;
  t.tp_traverse = LoggerTraverse;
  t.tp_clear = LoggerClear;
  t.tp_call = LoggerCall;
  t.tp_methods = kMethods;
  t.tp_members = kMembers;
  t.tp_getset = kGetSets;
}

}  // namespace quickreach
