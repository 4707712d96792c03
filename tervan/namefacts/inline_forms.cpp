// Python-visible forms of the inline scope-name helpers of the shared
// declarations. They are added to the module only where the scope-name code
// has not added its own.
#include "tervan/namefacts/nf_own.h"

namespace namefacts {

namespace {

// Exposes four scope-name helpers to Python under their own names. Each wrapper parses its
// arguments, gives up with a null result when a check fails, calls the C++ helper of the same name
// and turns the answer into a Python bool or int. The wrappers share no state, and the method
// table at the end gathers them for registration.
PyObject *PyIsTopLevelModuleScope(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"scope", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("IsTopLevelModuleScope", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  return TruthResult(IsTopLevelModuleScope(a[0]));
}

PyObject *PyIsDefLineScope(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"scope", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("IsDefLineScope", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  if (ArgType(a[0], &PyUnicode_Type, "scope") < 0) return nullptr;
  return TruthResult(IsDefLineScope(a[0]));
}

PyObject *PyIsParentOfDefLineScope(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"maybe_parent", "def_line_scope", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("IsParentOfDefLineScope", args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  // The arguments are tested left to right, so when both have a wrong type the error names
  // maybe_parent.
  if (ArgType(a[0], &PyUnicode_Type, "maybe_parent") < 0 || ArgType(a[1], &PyUnicode_Type, "def_line_scope") < 0)
    return nullptr;
  return TruthResult(IsParentOfDefLineScope(a[0], a[1]));
}

PyObject *PyNextNonNestedUtf8PtrIndex(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"utf8_ptr", "pos", "end_pos", nullptr};
  PyObject *a[3];
  if (tvb::ParseArgs("NextNonNestedUtf8PtrIndex", args, nargs, kwnames, kw, 3, 3, a) < 0) return nullptr;
  const char *p;
  Py_ssize_t len;
  Py_ssize_t pos, end;
  // Convert the numbers before taking the buffer: a conversion may resize a bytearray.
  if (textkit::pyforms::CheckBufferArg(a[0], "utf8_ptr") < 0 || tvb::AsSsize(a[1], &pos) < 0 ||
      tvb::AsSsize(a[2], &end) < 0)
    return nullptr;
  textkit::pyforms::BufferData(a[0], &p, &len);
  // The end may equal the length: with a 10-byte buffer, end 10 passes, while end 11 or pos -1
  // raises ValueError.
  if (pos < 0 || end > len) {
    PyErr_SetString(PyExc_ValueError, "position outside the buffer");
    return nullptr;
  }
  Py_ssize_t r = NextNonNestedUtf8PtrIndex(p, pos, end, _NonInlineNextNonNestedUtf8PtrIndex);
  // -1 counts as a failure just when an exception is set; otherwise it is an ordinary answer and
  // goes back as an int.
  if (r == -1 && PyErr_Occurred()) return nullptr;
  return PyLong_FromSsize_t(r);
}

}  // namespace

// The all-null last row marks the end of the table for CPython, so new entries go above it.
PyMethodDef kScopeFallbackMethods[] = {
    {"IsTopLevelModuleScope", NF_FASTCALL(PyIsTopLevelModuleScope), nullptr},
    {"IsDefLineScope", NF_FASTCALL(PyIsDefLineScope), nullptr},
    {"IsParentOfDefLineScope", NF_FASTCALL(PyIsParentOfDefLineScope), nullptr},
    {"NextNonNestedUtf8PtrIndex", NF_FASTCALL(PyNextNonNestedUtf8PtrIndex), nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace namefacts
