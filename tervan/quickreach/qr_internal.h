// Internal declarations shared by the source files of tervan._quickreach.
#pragma once

#include "tervan/quickreach/quickreach_api.h"
#include "tervan/textkit/textkit_api.h"

namespace quickreach {

extern PyObject *gModule;          // borrowed: the module object
extern PyObject *gTimeFuncVar;     // storage of the published variable __TimeFunc
extern PyObject *gEmptyBytes;      // b""
extern PyObject *gSemicolonBytes;  // b";"

extern PyTypeObject CLoggerType;
extern PyTypeObject CStringTokenizerType;
extern PyTypeObject CNonNestedSearchType;
extern CLoggerVtab gCLoggerVtab;
extern CStringTokenizerVtab gCStringTokenizerVtab;
extern CNonNestedSearchVtab gCNonNestedSearchVtab;

// Fill the method tables and type objects (before readying).
void SetUpLoggerType();
void SetUpTokenizerType();
void SetUpNonNestedType();

// A new tokenizer on `s` (None: no text). Null with an exception on failure.
CStringTokenizer *NewStringTokenizer(PyObject *s, int split_fstrings);

// Published functions.
int GetTokenType(PyObject *s, int flag, GetTokenTypeOpt *opt);
int GetTokenTypeFromUtf8Ptr(const char *utf8_ptr, Py_ssize_t start_pos, Py_ssize_t end_pos,
                            int fstring_types_ok, int flag);
PyObject *Tokenize(PyObject *s, int flag, TokenizeOpt *opt);
Py_ssize_t GetTokenEnd(PyObject *s, Py_ssize_t start, int split_fstrings, int flag);
Py_ssize_t GetTokenEndUtf8PtrAndLen(const char *utf8_ptr, Py_ssize_t remaining, Py_ssize_t start,
                                    int split_fstrings, int flag);
Py_ssize_t _FindStringEndNonNested(tNonNestedStruct *rec, Py_ssize_t pos, int flag);
PyObject *JoinSortedInfoBytes(PyObject *a, PyObject *b, int flag);

// Module functions of the logger file (pickling restore).
PyObject *PyRestoreCLogger(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);

// TypeError "Expected %s, got %.200s".
using tvb::RaiseExpected;

inline void RaiseTooLong(Py_ssize_t len) {
  PyErr_Format(PyExc_ValueError,
               "text of %zd bytes is too long to tokenize (token positions are 32-bit; the limit is "
               "%zd bytes)",
               len, kMaxTextLen);
}

}  // namespace quickreach
