// _CTextPosInfo: a line number and a column counted both in characters and
// in UTF-8 bytes, advanced over pieces of text without encoding them.
#include "tervan/textkit/textkit_internal.h"

namespace textkit {

namespace {

// The constructor, Copy, TextPosInfo and the pickling restore all make their records here, so the
// method table is set in one place. The three numbers are stored as given, with no range check;
// null means the allocation failed.
_CTextPosInfo *NewRecord(Py_ssize_t lineno, Py_ssize_t char_col, Py_ssize_t utf8_col) {
  auto *self = tvb::AllocWithVtable<_CTextPosInfo>(&CTextPosInfoType, &gTextPosInfoVtab);
  if (!self) return nullptr;
  self->lineno = lineno;
  self->char_col = char_col;
  self->utf8_col = utf8_col;
  return self;
}

Py_ssize_t Advance(_CTextPosInfo *self, PyObject *text, int) {
  if (text == Py_None) {
    PyErr_SetNone(PyExc_ValueError);
    return -1;
  }
  if (!PyUnicode_Check(text)) {
    tvb::RaiseExpected("unicode", text);
    return -1;
  }
  const int kind = PyUnicode_KIND(text);
  const void *data = PyUnicode_DATA(text);
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  Py_ssize_t lineno = self->lineno, char_col = self->char_col, utf8_col = self->utf8_col;
  for (Py_ssize_t i = 0; i < n; i++) {
    Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (c == '\n') {
      lineno++;
      char_col = 0;
      utf8_col = 0;
    } else if (c == '\r') {
      // The bound check keeps the look-ahead inside this text, so a carriage return that is its
      // last character ends the line at once, as one followed by any other character does.
      if (i + 1 < n && PyUnicode_READ(kind, data, i + 1) == '\n') {
        // The carriage return takes a column; the line feed ends the line.
        char_col++;
        utf8_col++;
      } else {
        lineno++;
        char_col = 0;
        utf8_col = 0;
      }
    } else {
      // Only line feed and carriage return end a line. Other separators take a column like
      // ordinary characters: U+2028 adds 1 to char_col and 3 to utf8_col.
      char_col++;
      utf8_col += Utf8BytesOf(c);
    }
  }
  self->lineno = lineno;
  self->char_col = char_col;
  self->utf8_col = utf8_col;
  return n;
}

// The copy shares nothing with its source, so a caller can keep a position and advance the other
// record.
_CTextPosInfo *Copy(_CTextPosInfo *self, int) {
  return NewRecord(self->lineno, self->char_col, self->utf8_col);
}

// Calling the class makes a record at 0, 0, 0; arguments are not used.
PyObject *TextPosInfo_new(PyTypeObject *, PyObject *, PyObject *) {
  return reinterpret_cast<PyObject *>(NewRecord(0, 0, 0));
}

PyObject *TextPosInfo_repr(PyObject *o) {
  auto *self = reinterpret_cast<_CTextPosInfo *>(o);
  return PyUnicode_FromFormat("TextPosInfo(lineno=%zd, char_col=%zd, utf8_col=%zd)", self->lineno,
                              self->char_col, self->utf8_col);
}

const char *const kAdvanceKw[] = {"text", nullptr};
PyObject *py_Advance(PyObject *o, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  PyObject *a[1];
  if (tvb::ParseArgs("Advance", args, nargs, kwnames, kAdvanceKw, 1, 1, a) < 0 ||
      tvb::CheckArgType(a[0], &PyUnicode_Type, "text", true) < 0)
    return nullptr;
  Py_ssize_t n = Advance(reinterpret_cast<_CTextPosInfo *>(o), a[0], 1);
  // A length is never negative, so -1 can only mean that an exception is set.
  if (n == -1) return nullptr;
  return PyLong_FromSsize_t(n);
}

PyObject *py_Copy(PyObject *o, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
  if (tvb::NoArgs("Copy", nargs, kwnames) < 0) return nullptr;
  return reinterpret_cast<PyObject *>(Copy(reinterpret_cast<_CTextPosInfo *>(o), 1));
}

// The state order lineno, char_col, utf8_col must stay the one py_RestoreTextPosInfo reads back.
PyObject *py_reduce(PyObject *o, PyObject *) {
  auto *self = reinterpret_cast<_CTextPosInfo *>(o);
  PyObject *state = Py_BuildValue("(nnn)", self->lineno, self->char_col, self->utf8_col);
  if (!state) return nullptr;
  PyObject *r = tvb::ReduceWith(gModule, "_Restore_CTextPosInfo", o, state);
  Py_DECREF(state);
  return r;
}

PyMethodDef kMethods[] = {
    {"Advance", Fast<&py_Advance>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"Copy", Fast<&py_Copy>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"__reduce__", py_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Read-only to Python code, which moves a position through Advance.
PyMemberDef kMembers[] = {
    {"lineno", T_PYSSIZET, offsetof(_CTextPosInfo, lineno), READONLY, nullptr},
    {"char_col", T_PYSSIZET, offsetof(_CTextPosInfo, char_col), READONLY, nullptr},
    {"utf8_col", T_PYSSIZET, offsetof(_CTextPosInfo, utf8_col), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Filling the slots by name avoids depending on their order in PyTypeObject. No tp_dealloc is set
// because a record holds only integers and has no references to release.
PyTypeObject MakeType() {
  PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0) "tervan.textkit._CTextPosInfo"};
  t.tp_basicsize = sizeof(_CTextPosInfo);
  t.tp_flags = Py_TPFLAGS_DEFAULT;  // final, not tracked by the cycle collector
  t.tp_repr = TextPosInfo_repr;
  t.tp_methods = kMethods;
  t.tp_members = kMembers;
  t.tp_new = TextPosInfo_new;
  return t;
}

}  // namespace

// Initialized by position, so the order must match the slots of _CTextPosInfoVtab.
_CTextPosInfoVtab gTextPosInfoVtab = {Advance, Copy};
PyTypeObject CTextPosInfoType = MakeType();

// `opt->n` tells how many leading fields the caller filled; later ones are not read and stay 0.
// With n = 1 and lineno = 5 the record is 5, 0, 0, and a null `opt` gives 0, 0, 0.
_CTextPosInfo *TextPosInfo(int, TextPosInfoOpt *opt) {
  Py_ssize_t lineno = 0, char_col = 0, utf8_col = 0;
  if (opt) {
    if (opt->n > 0) lineno = opt->lineno;
    if (opt->n > 1) char_col = opt->char_col;
    if (opt->n > 2) utf8_col = opt->utf8_col;
  }
  return NewRecord(lineno, char_col, utf8_col);
}

const char *const kTextPosInfoKw[] = {"lineno", "char_col", "utf8_col", nullptr};
PyObject *py_TextPosInfo(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  PyObject *a[3];
  Py_ssize_t v[3] = {0, 0, 0};
  if (tvb::ParseArgs("TextPosInfo", args, nargs, kwnames, kTextPosInfoKw, 0, 3, a) < 0) return nullptr;
  for (int i = 0; i < 3; i++)
    if (a[i] && tvb::AsSsize(a[i], &v[i]) < 0) return nullptr;
  // Omitted arguments are already 0 in `v`, so all three can be passed as filled:
  // TextPosInfo(char_col=4) gives 0, 4, 0.
  TextPosInfoOpt opt = {3, v[0], v[1], v[2]};
  return reinterpret_cast<PyObject *>(TextPosInfo(0, &opt));
}

// _Restore_CTextPosInfo(cls, state): the pickling counterpart of __reduce__.
const char *const kRestoreKw[] = {"cls", "state", nullptr};
PyObject *py_RestoreTextPosInfo(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  PyObject *a[2];
  if (tvb::ParseArgs("_Restore_CTextPosInfo", args, nargs, kwnames, kRestoreKw, 2, 2, a) < 0)
    return nullptr;
  // An identity test is enough because the type cannot be subclassed.
  if (a[0] != reinterpret_cast<PyObject *>(&CTextPosInfoType)) {
    PyErr_Format(PyExc_TypeError, "%R is not _CTextPosInfo", a[0]);
    return nullptr;
  }
  // Type and size are checked first because PyTuple_GET_ITEM below checks neither.
  if (!PyTuple_Check(a[1]) || PyTuple_GET_SIZE(a[1]) != 3) {
    PyErr_SetString(PyExc_ValueError, "state of a _CTextPosInfo must be a tuple of 3 integers");
    return nullptr;
  }
  Py_ssize_t v[3];
  for (int i = 0; i < 3; i++)
    if (tvb::AsSsize(PyTuple_GET_ITEM(a[1], i), &v[i]) < 0) return nullptr;
  return reinterpret_cast<PyObject *>(NewRecord(v[0], v[1], v[2]));
}

}  // namespace textkit
