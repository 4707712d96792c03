// CNonNestedSearch and the string skip of the non-nested search.
#include "tervan/quickreach/qr_internal.h"

#include <cctype>

namespace quickreach {

// Searches a text for a byte string at bracket depth 0 and outside string literals, with a native
// and a Python form of each step. InitWith comes first: it stores the range and holds the text
// object, whose buffer fState points into. Repeated FindNext calls then return byte offsets until
// -1, when the search empties itself and lets the text go. Failure is -1 from InitWith but -2 from
// FindNext. A search started from Python also pins the bytes to find, because fState has no
// reference to them.
CNonNestedSearchVtab gCNonNestedSearchVtab;
PyTypeObject CNonNestedSearchType = {PyVarObject_HEAD_INIT(nullptr, 0)};

Py_ssize_t _FindStringEndNonNested(tNonNestedStruct *rec, Py_ssize_t pos, int) {
  const char *t = rec->fToSearch;
  // The bounds are tested before t is indexed. The error value is -2 because -1 means no match in
  // this search.
  if (!t || pos < 0 || pos >= rec->fEnd) {
    PyErr_Format(PyExc_ValueError, "no string literal starts at offset %zd of the searched range", pos);
    return -2;
  }
  Py_ssize_t start = pos;
  // With pos at the opening quote, an f prefix before it is brought in so that the tokenizer sees
  // an f-string; otherwise a quote inside a replacement field could end the skip early. For fr"x"
  // at offset 10 the quote is at 12 and start becomes 10; for f"x" there the quote is at 11 and
  // start is again 10.
  if (pos >= 1 && tolower((unsigned char)t[pos - 1]) == 'f')
    start = pos - 1;
  else if (pos >= 2 && tolower((unsigned char)t[pos - 1]) == 'r' && tolower((unsigned char)t[pos - 2]) == 'f')
    start = pos - 2;
  // With split_fstrings 0 an f-string is passed over as one token, replacement fields included.
  // The result counts from t, not from start.
  Py_ssize_t r = GetTokenEndUtf8PtrAndLen(t, (Py_ssize_t)rec->fEnd, start, 0, 0);
  if (r < 0) return -2;
  return r;
}

namespace {

FreeList<CNonNestedSearch> gFree(&CNonNestedSearchType);

// Byte strings to find that came from Python callers, kept alive while a
// search uses them (native callers keep their own alive): address of the
// search -> the bytes object.
PyObject *gPinnedFind = nullptr;

void Unpin(CNonNestedSearch *self) {
  if (!gPinnedFind || PyDict_GET_SIZE(gPinnedFind) == 0) return;
  // This runs on error paths and during deallocation, where an exception may be pending. It is set
  // aside so that the KeyError for a search without a pin cannot replace it.
  PyObject *exc_type, *exc_value, *exc_tb;
  PyErr_Fetch(&exc_type, &exc_value, &exc_tb);
  PyObject *key = PyLong_FromVoidPtr(self);
  if (key) {
    if (PyDict_DelItem(gPinnedFind, key) < 0) PyErr_Clear();
    Py_DECREF(key);
  } else {
    PyErr_Clear();
  }
  PyErr_Restore(exc_type, exc_value, exc_tb);
}

int Pin(CNonNestedSearch *self, PyObject *to_find) {
  if (!gPinnedFind && !(gPinnedFind = PyDict_New())) return -1;
  PyObject *key = PyLong_FromVoidPtr(self);
  if (!key) return -1;
  // An entry already stored under this address is replaced, so a search pins at most one object.
  int rc = PyDict_SetItem(gPinnedFind, key, to_find);
  Py_DECREF(key);
  return rc;
}

// Empty search: no text, the empty byte string to find, range 0..0.
void MakeEmpty(CNonNestedSearch *self) {
  Unpin(self);
  Py_INCREF(Py_None);
  Py_SETREF(self->_fToSearchBytes, Py_None);
  Py_INCREF(Py_None);
  Py_SETREF(self->_fToSearchStr, Py_None);
  tNonNestedStruct &r = self->fState;
  r.fToSearch = nullptr;
  // The module keeps its empty bytes object alive, so the emptied struct is left with no pointer
  // into a released one.
  r.fToFind = PyBytes_AS_STRING(gEmptyBytes);
  r.fToFindLen = 0;
  r.fFirstToFindByte = 0;
  r.fPos = 0;
  r.fEnd = 0;
  r.fDepth = 0;
}

PyObject *SearchNew(PyTypeObject *type, PyObject *args, PyObject *kwds) {
  // Construction takes no arguments; InitWith sets up the search. New returns zeroed fields, so
  // the table and both None references must be stored here, and FindNext on such an object returns
  // -1.
  if (tvb::ParseTupleArgs("__init__", args, kwds, nullptr, 0, 0, nullptr) < 0) return nullptr;
  CNonNestedSearch *self = gFree.New(type);
  if (!self) return nullptr;
  self->vtab = &gCNonNestedSearchVtab;
  Py_INCREF(Py_None);
  self->_fToSearchBytes = Py_None;
  Py_INCREF(Py_None);
  self->_fToSearchStr = Py_None;
  return reinterpret_cast<PyObject *>(self);
}

void SearchDealloc(PyObject *o) {
  CNonNestedSearch *self = reinterpret_cast<CNonNestedSearch *>(o);
  // The pin is keyed by address, and the free list may soon give this address to another search,
  // so the entry has to go first.
  Unpin(self);
  Py_CLEAR(self->_fToSearchBytes);
  Py_CLEAR(self->_fToSearchStr);
  // The references are cleared by now, as Keep requires: New zeroes the fields of a reused object
  // without releasing them.
  if (!gFree.Keep(o)) Py_TYPE(o)->tp_free(o);
}

// ---------------------------------------------------------------------------
// Native methods.

int InitWith(CNonNestedSearch *self, PyObject *to_search, PyObject *to_find_bytes, int64_t start, int64_t end,
             int) {
  const char *text = nullptr;
  Py_ssize_t len = 0;
  PyObject *as_bytes = Py_None, *as_str = Py_None;
  // Subclasses of bytes and str are refused. None and other types leave text null and both
  // references None.
  if (PyBytes_Check(to_search)) {
    if (!PyBytes_CheckExact(to_search)) {
      RaiseExpected("bytes", to_search);
      goto fail;
    }
    text = PyBytes_AS_STRING(to_search);
    len = PyBytes_GET_SIZE(to_search);
    as_bytes = to_search;
  } else if (PyUnicode_Check(to_search)) {
    if (!PyUnicode_CheckExact(to_search)) {
      RaiseExpected("unicode", to_search);
      goto fail;
    }
    // The UTF-8 form is cached inside the str, so holding the str keeps text valid. Offsets count
    // bytes: in "é;" the semicolon is at 2, not 1.
    text = PyUnicode_AsUTF8AndSize(to_search, &len);
    if (!text) goto fail;
    as_str = to_search;
  }
  // The range is always tested against the real length of the text (the
  // assertion test below only sees the text up to its first NUL byte).
  if (text && !tvb::AssertionsEnabled() && !(0 <= start && start <= len && 0 <= end && end <= len)) {
    PyErr_Format(PyExc_ValueError, "search range %lld to %lld lies outside the text of %zd bytes",
                 (long long)start, (long long)end, len);
    goto fail;
  }
  Unpin(self);
  Py_INCREF(as_bytes);
  Py_SETREF(self->_fToSearchBytes, as_bytes);
  Py_INCREF(as_str);
  Py_SETREF(self->_fToSearchStr, as_str);
  if (InitNonNestedStruct(&self->fState, text, to_find_bytes, start, end) < 0) goto fail;
  return 0;
fail:
  // A failed start also discards the search that was in progress, so FindNext cannot go on with
  // the old text.
  MakeEmpty(self);
  return -1;
}

int64_t FindNext(CNonNestedSearch *self, int) {
  if (self->_fToSearchBytes == Py_None && self->_fToSearchStr == Py_None) return -1;
  int64_t r = FindNextNonNestedStruct(&self->fState);
  if (r == -2) return -2;
  // Emptying releases the text at the end of the search; later calls return -1 from the test at
  // the top. After -2 the state is left as it is.
  if (r == -1) MakeEmpty(self);
  return r;
}

PyObject *Clear(CNonNestedSearch *self, int) {
  MakeEmpty(self);
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Python-visible forms.

PyObject *PyInitWith(PyObject *o, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"to_search", "to_find_bytes", "start", "end", nullptr};
  PyObject *a[4];
  int64_t start, end;
  if (tvb::ParseArgs("InitWith", args, nargs, kwnames, kw, 4, 4, a) < 0 ||
      tvb::CheckArgType(a[1], &PyBytes_Type, "to_find_bytes") < 0 || tvb::AsInt64(a[2], &start) < 0 ||
      tvb::AsInt64(a[3], &end) < 0)
    return nullptr;
  CNonNestedSearch *self = reinterpret_cast<CNonNestedSearch *>(o);
  if (InitWith(self, a[0], a[1], start, end, 0) < 0) return nullptr;
  // Pinning has to follow InitWith, whose Unpin would otherwise remove the new entry. The module's
  // own empty bytes need no pin.
  if (a[1] != gEmptyBytes && Pin(self, a[1]) < 0) {
    MakeEmpty(self);
    return nullptr;
  }
  return PyLong_FromLong(0);
}

PyObject *PyFindNext(PyObject *o, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
  if (tvb::NoArgs("FindNext", nargs, kwnames) < 0) return nullptr;
  int64_t r = FindNext(reinterpret_cast<CNonNestedSearch *>(o), 0);
  // An ordinary "not found" is -1 and goes to Python as an int; only -2 stands for an exception.
  if (r == -2) return nullptr;
  return PyLong_FromLongLong(r);
}

PyObject *PyClear(PyObject *o, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
  if (tvb::NoArgs("Clear", nargs, kwnames) < 0) return nullptr;
  return Clear(reinterpret_cast<CNonNestedSearch *>(o), 0);
}

PyMethodDef kMethods[] = {
    {"InitWith", TVB_FAST(PyInitWith), METH_FASTCALL | METH_KEYWORDS,
     "Starts a search for to_find_bytes in to_search[start:end]; start and end are UTF-8 byte "
     "offsets even when to_search is a str"},
    {"FindNext", TVB_FAST(PyFindNext), METH_FASTCALL | METH_KEYWORDS,
     "Offset of the next match at bracket depth 0 outside string literals, or -1"},
    {"Clear", TVB_FAST(PyClear), METH_FASTCALL | METH_KEYWORDS, "Makes the search empty"},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef kMembers[] = {
    {"_fToSearchBytes", T_OBJECT, offsetof(CNonNestedSearch, _fToSearchBytes), READONLY, nullptr},
    {"_fToSearchStr", T_OBJECT, offsetof(CNonNestedSearch, _fToSearchStr), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

}  // namespace

void SetUpNonNestedType() {
  gCNonNestedSearchVtab.InitWith = InitWith;
  gCNonNestedSearchVtab.FindNext = FindNext;
  gCNonNestedSearchVtab.Clear = Clear;
  PyTypeObject &t = CNonNestedSearchType;
  t.tp_name = "tervan._quickreach.CNonNestedSearch";
  t.tp_basicsize = sizeof(CNonNestedSearch);
  // The collector is not involved, since the two references are to plain bytes or str objects,
  // which cannot form a cycle.
  t.tp_flags = Py_TPFLAGS_DEFAULT;
  t.tp_doc = "Search for a byte string at bracket depth 0 of a text, outside string literals";
  t.tp_new = SearchNew;
  t.tp_dealloc = SearchDealloc;
  t.tp_methods = kMethods;
  t.tp_members = kMembers;
}

}  // namespace quickreach
