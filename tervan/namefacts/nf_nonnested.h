// Helpers shared by the scope-name, non-nested search and expression-text
// files of tervan.namefacts (defined in nonnested.cpp unless noted).
#pragma once

#include "tervan/namefacts/nf_internal.h"

namespace namefacts {
namespace scopetext {
// Forward non-nested search / split with the usual defaults.
Py_ssize_t Find(PyObject *text, PyObject *s, Py_ssize_t start, Py_ssize_t end);
Py_ssize_t FindBytes(PyObject *text, PyObject *s, Py_ssize_t start, Py_ssize_t end);
PyObject *Split(PyObject *text, PyObject *sep);
// One forward scan over text[start:end) (end within the text); -1, or -2 with the exception set.
Py_ssize_t ScanOnce(const char *text, Py_ssize_t len, PyObject *s_bytes, Py_ssize_t start, Py_ssize_t end);
// The last match in text[start:end) (end within the text), as the reverse
// NonNestedFindBytes finds it; -1, or -2 with the exception set.
Py_ssize_t LastScanOnce(const char *text, Py_ssize_t len, PyObject *s_bytes, Py_ssize_t start, Py_ssize_t end);
// A new CStringTokenizer standing on the first token of `s` (f-strings not split).
quickreach::CStringTokenizer *NewTokenizer(PyObject *s);
int TokInitWith(quickreach::CStringTokenizer *tok, PyObject *s);
int TokNext(quickreach::CStringTokenizer *tok);
// Python-visible forms: a bytes or bytearray object standing for a UTF-8 pointer,
// and the check that raw offsets stay within it.
int BufferArg(PyObject *obj, const char **p, Py_ssize_t *n);
int CheckPtrRange(Py_ssize_t n, Py_ssize_t pos, Py_ssize_t end_pos);
// True / False of a truth result; null when it failed.
PyObject *Truth(int r);
// Interned str of a string literal, made once per use site (borrowed; null
// only when memory ran out making it).
#define S(lit)                                                    \
  ([]() -> PyObject * {                                           \
    static PyObject *const kObj = PyUnicode_InternFromString(lit); \
    return kObj;                                                  \
  }())

// Module body steps of nonnested.cpp and exprtext.cpp (run by ExecScopeNames):
// each adds its Python-visible forms and sets up its spare objects.
int InitNonNested(PyObject *m);
int InitExprText(PyObject *m);
}  // namespace scopetext
}  // namespace namefacts

// Signature of a Python-visible form (METH_FASTCALL | METH_KEYWORDS).
#define TV_FAST(fn) \
  static PyObject *fn(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
