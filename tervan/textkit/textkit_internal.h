// What the source files of tervan.textkit share among themselves.
#pragma once

#include "tervan/textkit/textkit_api.h"

namespace textkit {

using tvb::Fast;

// Number of UTF-8 bytes of a code point (a lone surrogate counts 3).
inline Py_ssize_t Utf8BytesOf(Py_UCS4 c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// The published functions (definitions in textkit.cpp and posinfo.cpp).
PyObject *AsUtf8(PyObject *s, int, AsUtf8Opt *opt);
PyObject *AsUnicode(PyObject *s, int, AsUnicodeOpt *opt);
PyObject *AsStr(PyObject *s, int, AsStrOpt *opt);
PyObject *AsStrFromPtr(const char *ptr, Py_ssize_t start, Py_ssize_t end, int);
PyObject *AsUtf8FromPtr(const char *ptr, Py_ssize_t start, Py_ssize_t end, int);
PyObject *BytesForInteger(Py_ssize_t i, int);
unsigned char GetOneByte(PyObject *s, Py_ssize_t i, int);
PyObject *Utf8Concat5(PyObject *s0, PyObject *s1, PyObject *s2, PyObject *s3, PyObject *s4, int);
Py_ssize_t Utf8Len(PyObject *s, int, Utf8LenOpt *opt);
Py_ssize_t CharLen(PyObject *s, int, CharLenOpt *opt);
int IsUtf8LeadByte(unsigned char b, int);
Py_ssize_t _CountCharsInUtf8Ptr(const unsigned char *ptr, Py_ssize_t length, int);
Py_ssize_t CharOffsetForUtf8Offset(PyObject *s, Py_ssize_t offset, int);
Py_UCS4 _NonInlineUcs4CharAtUtf8Pos(const char *utf8_ptr, Py_ssize_t pos, Py_ssize_t end_pos, int);
_CTextPosInfo *TextPosInfo(int, TextPosInfoOpt *opt);
PyObject *Intern(PyObject *s, int);
int IsSequenceOfStrings(PyObject *o, int);

// The position record class and its native method table (posinfo.cpp).
extern PyTypeObject CTextPosInfoType;
extern _CTextPosInfoVtab gTextPosInfoVtab;

// The module object (borrowed; set by the exec step) for the pickling restore.
extern PyObject *gModule;

// Python-visible module functions of the position record (posinfo.cpp).
PyObject *py_TextPosInfo(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
PyObject *py_RestoreTextPosInfo(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);

}  // namespace textkit
