// Declarations of module tervan.textkit, shared by the module and by every
// module that imports it.
//
//  - the position record class `_CTextPosInfo` (instance layout and native
//    method table; both are a contract between modules),
//  - the 17 published native functions, in publication order,
//  - the inline helpers compiled into every importer (byte positions in UTF-8
//    text, character classes, concatenation, `GetUtf8Ptr`),
//  - the Python-visible forms of those helpers, which every importer adds to
//    its own namespace with AddHelperFunctions(),
//  - `api`: this module's copy of the bound pointers, filled by BindTextkit().
//
// Calling convention of the published functions: declared arguments, then
// the int flag (pass 0); optional trailing arguments travel in a record whose
// first member `n` counts the optional arguments given (0, 1 or all), the
// pointer itself may be null.
//
// Importer's exec step (after publishing and readying its own things):
//     if (textkit::BindTextkit(textkit::kAsUtf8 | textkit::kUtf8Len) < 0) return tvb::FailInit(...);
//     ...
//     if (textkit::AddHelperFunctions(module) < 0) return tvb::FailInit(...);
// Calls then go through the bound pointers, e.g.
//     PyObject *b = textkit::api.AsUtf8(s, 0, nullptr);
#pragma once

#include "tervan/binding/tvbind.h"

#include <cstdint>
#include <cstring>

namespace textkit {

inline constexpr const char kModuleName[] = "tervan.textkit";

// Default `end` of the ranged functions: to the end of the text.
inline constexpr Py_ssize_t kEndOfText = PY_SSIZE_T_MAX;

// Failure result of _NonInlineUcs4CharAtUtf8Pos (always with an exception set).
inline constexpr Py_UCS4 kBadCodePoint = 0xFFFFFFFFu;

// ---------------------------------------------------------------------------
// The position record.

struct _CTextPosInfo;

// Native method table of _CTextPosInfo, slots in order.
struct _CTextPosInfoVtab {
  // slot 0: moves the position over `text` (str; None fails with ValueError);
  // returns the number of characters of text, -1 with an exception set.
  Py_ssize_t (*Advance)(_CTextPosInfo *self, PyObject *text, int skip_dispatch);
  // slot 1: a new record with the same values; null on failure.
  _CTextPosInfo *(*Copy)(_CTextPosInfo *self, int skip_dispatch);
};

struct _CTextPosInfo {
  PyObject_HEAD
  _CTextPosInfoVtab *vtab;
  Py_ssize_t lineno;
  Py_ssize_t char_col;
  Py_ssize_t utf8_col;
};

// ---------------------------------------------------------------------------
// Optional-argument records (count of optional arguments given, then values).

struct AsUtf8Opt {
  int n;
  Py_ssize_t start;
  Py_ssize_t end;
};
struct AsUnicodeOpt {
  int n;
  Py_ssize_t start;
  Py_ssize_t end;
};
struct AsStrOpt {
  int n;
  Py_ssize_t start;
  Py_ssize_t end;
};
struct Utf8LenOpt {
  int n;
  Py_ssize_t start;
  Py_ssize_t end;
};
struct CharLenOpt {
  int n;
  Py_ssize_t start;
  Py_ssize_t end;
};
struct TextPosInfoOpt {
  int n;
  Py_ssize_t lineno;
  Py_ssize_t char_col;
  Py_ssize_t utf8_col;
};

// ---------------------------------------------------------------------------
// Published native functions, in publication order.
//
//  1 AsUtf8(s[, start, end])        bytes or None; null on failure
//  2 AsUnicode(s[, start, end])     str or None; null on failure
//  3 AsStr(s[, start, end])         str or None; null on failure
//  4 AsStrFromPtr(ptr, start, end)  str of ptr[start:end] (caller guarantees the range)
//  5 AsUtf8FromPtr(ptr, start, end) bytes copy of ptr[start:end]
//  6 BytesForInteger(i)             decimal bytes of i
//  7 GetOneByte(s, i)               byte value; 255 with an exception set on failure
//  8 Utf8Concat5(s0..s4)            bytes join of str/bytes/None pieces
//  9 Utf8Len(s[, start, end])       UTF-8 byte count of the range; -1 on failure
// 10 CharLen(s[, start, end])       character count of the range; -1 on failure
// 11 IsUtf8LeadByte(b)              1 lead byte, 0 continuation byte
// 12 _CountCharsInUtf8Ptr(p, len)   number of lead bytes among the first len bytes
// 13 CharOffsetForUtf8Offset(s, o)  character offset of a UTF-8 byte offset; -1 on failure
// 14 _NonInlineUcs4CharAtUtf8Pos(p, pos, end_pos)  code point; kBadCodePoint on failure
// 15 TextPosInfo([lineno, char_col, utf8_col])     new record; null on failure
// 16 Intern(s)                      interned str; null on failure
// 17 IsSequenceOfStrings(o)         1 / 0; -1 on failure
TVB_FUNC(AsUtf8, PyObject *, (PyObject *, int, AsUtf8Opt *))
TVB_FUNC(AsUnicode, PyObject *, (PyObject *, int, AsUnicodeOpt *))
TVB_FUNC(AsStr, PyObject *, (PyObject *, int, AsStrOpt *))
TVB_FUNC(AsStrFromPtr, PyObject *, (const char *, Py_ssize_t, Py_ssize_t, int))
TVB_FUNC(AsUtf8FromPtr, PyObject *, (const char *, Py_ssize_t, Py_ssize_t, int))
TVB_FUNC(BytesForInteger, PyObject *, (Py_ssize_t, int))
TVB_FUNC(GetOneByte, unsigned char, (PyObject *, Py_ssize_t, int))
TVB_FUNC(Utf8Concat5, PyObject *, (PyObject *, PyObject *, PyObject *, PyObject *, PyObject *, int))
TVB_FUNC(Utf8Len, Py_ssize_t, (PyObject *, int, Utf8LenOpt *))
TVB_FUNC(CharLen, Py_ssize_t, (PyObject *, int, CharLenOpt *))
TVB_FUNC(IsUtf8LeadByte, int, (unsigned char, int))
TVB_FUNC(_CountCharsInUtf8Ptr, Py_ssize_t, (const unsigned char *, Py_ssize_t, int))
TVB_FUNC(CharOffsetForUtf8Offset, Py_ssize_t, (PyObject *, Py_ssize_t, int))
TVB_FUNC(_NonInlineUcs4CharAtUtf8Pos, Py_UCS4, (const char *, Py_ssize_t, Py_ssize_t, int))
TVB_FUNC(TextPosInfo, _CTextPosInfo *, (int, TextPosInfoOpt *))
TVB_FUNC(Intern, PyObject *, (PyObject *, int))
TVB_FUNC(IsSequenceOfStrings, int, (PyObject *, int))

// Bit per published function, in table order, for BindTextkit().
enum : uint32_t {
  kAsUtf8 = 1u << 0,
  kAsUnicode = 1u << 1,
  kAsStr = 1u << 2,
  kAsStrFromPtr = 1u << 3,
  kAsUtf8FromPtr = 1u << 4,
  kBytesForInteger = 1u << 5,
  kGetOneByte = 1u << 6,
  kUtf8Concat5 = 1u << 7,
  kUtf8Len = 1u << 8,
  kCharLen = 1u << 9,
  kIsUtf8LeadByte = 1u << 10,
  k_CountCharsInUtf8Ptr = 1u << 11,
  kCharOffsetForUtf8Offset = 1u << 12,
  k_NonInlineUcs4CharAtUtf8Pos = 1u << 13,
  kTextPosInfo = 1u << 14,
  kIntern = 1u << 15,
  kIsSequenceOfStrings = 1u << 16,
  // What every importer binds: the functions the inline helpers need, and AsStr.
  kBindCore = kAsStr | kUtf8Concat5 | kIsUtf8LeadByte | k_NonInlineUcs4CharAtUtf8Pos,
  kBindAll = (1u << 17) - 1,
};

// The bound pointers of one module (each extension module has its own copy).
// tervan.textkit fills it with its own functions; importers with BindTextkit().
struct Api {
  PyTypeObject *CTextPosInfoType;  // the class _CTextPosInfo (reference held)
  _CTextPosInfoVtab *TextPosInfoVtab;
  AsUtf8_fn AsUtf8;
  AsUnicode_fn AsUnicode;
  AsStr_fn AsStr;
  AsStrFromPtr_fn AsStrFromPtr;
  AsUtf8FromPtr_fn AsUtf8FromPtr;
  BytesForInteger_fn BytesForInteger;
  GetOneByte_fn GetOneByte;
  Utf8Concat5_fn Utf8Concat5;
  Utf8Len_fn Utf8Len;
  CharLen_fn CharLen;
  IsUtf8LeadByte_fn IsUtf8LeadByte;
  _CountCharsInUtf8Ptr_fn _CountCharsInUtf8Ptr;
  CharOffsetForUtf8Offset_fn CharOffsetForUtf8Offset;
  _NonInlineUcs4CharAtUtf8Pos_fn _NonInlineUcs4CharAtUtf8Pos;
  TextPosInfo_fn TextPosInfo;
  Intern_fn Intern;
  IsSequenceOfStrings_fn IsSequenceOfStrings;
};
inline Api api{};

// Binds the class _CTextPosInfo (by instance size, with its method table),
// then the core functions and those named in `funcs`, in table order.
inline int BindTextkit(uint32_t funcs = kBindCore) {
  funcs |= kBindCore;
  if (!api.CTextPosInfoType &&
      tvb::ImportTypeAndVtable(kModuleName, "_CTextPosInfo", sizeof(_CTextPosInfo), &api.CTextPosInfoType,
                               &api.TextPosInfoVtab) < 0)
    return -1;
#define TEXTKIT_BIND_(name) \
  if ((funcs & k##name) && TVB_IMPORT_FUNC(kModuleName, textkit, name, api.name) < 0) return -1;
  TEXTKIT_BIND_(AsUtf8)
  TEXTKIT_BIND_(AsUnicode)
  TEXTKIT_BIND_(AsStr)
  TEXTKIT_BIND_(AsStrFromPtr)
  TEXTKIT_BIND_(AsUtf8FromPtr)
  TEXTKIT_BIND_(BytesForInteger)
  TEXTKIT_BIND_(GetOneByte)
  TEXTKIT_BIND_(Utf8Concat5)
  TEXTKIT_BIND_(Utf8Len)
  TEXTKIT_BIND_(CharLen)
  TEXTKIT_BIND_(IsUtf8LeadByte)
  TEXTKIT_BIND_(_CountCharsInUtf8Ptr)
  TEXTKIT_BIND_(CharOffsetForUtf8Offset)
  TEXTKIT_BIND_(_NonInlineUcs4CharAtUtf8Pos)
  TEXTKIT_BIND_(TextPosInfo)
  TEXTKIT_BIND_(Intern)
  TEXTKIT_BIND_(IsSequenceOfStrings)
#undef TEXTKIT_BIND_
  return 0;
}

// ---------------------------------------------------------------------------
// Inline helpers.

// Lead byte: 0x00-0x7F or 0xC0-0xFF (the test IsUtf8LeadByte publishes).
inline bool IsLeadByte(unsigned char b) { return (b & 0x80) == 0 || (b & 0x40) != 0; }

// Character classes of the ASCII bytes, by table.
enum : unsigned char { kClsAlpha = 1, kClsDigit = 2, kClsSpace = 4, kClsUnderscore = 8 };
struct AsciiClassTable {
  unsigned char c[128];
  constexpr AsciiClassTable() : c() {
    for (int i = 0; i < 128; i++) {
      unsigned char v = 0;
      if ((i >= 'a' && i <= 'z') || (i >= 'A' && i <= 'Z')) v |= kClsAlpha;
      if (i >= '0' && i <= '9') v |= kClsDigit;
      if (i == ' ' || (i >= 0x09 && i <= 0x0D)) v |= kClsSpace;
      if (i == '_') v |= kClsUnderscore;
      c[i] = v;
    }
  }
};
inline constexpr AsciiClassTable kAsciiClass{};

// UTF-8 bytes of a str (exact type; the interpreter's cached form) or of a
// bytes object (subclasses too), without copying; valid while `u` lives.
// `size` receives the byte length. Null with an exception on failure.
inline const char *GetUtf8PtrAndSize(PyObject *u, Py_ssize_t *size) {
  if (PyBytes_Check(u)) {
    *size = PyBytes_GET_SIZE(u);
    return PyBytes_AS_STRING(u);
  }
  if (PyUnicode_CheckExact(u)) return PyUnicode_AsUTF8AndSize(u, size);
  if (u == Py_None) {
    PyErr_BadArgument();
    return nullptr;
  }
  tvb::RaiseExpected("unicode", u);
  return nullptr;
}

inline const char *GetUtf8Ptr(PyObject *u) {
  Py_ssize_t size;
  return GetUtf8PtrAndSize(u, &size);
}

// Byte position of the lead byte `diff` characters after (before, when diff
// is negative) the character holding `pos`. end_pos when a forward move runs
// out, -1 when a backward one does. Cannot fail.
inline Py_ssize_t AdjustUtf8Pos(const char *utf8_ptr, Py_ssize_t pos, Py_ssize_t diff,
                                Py_ssize_t end_pos) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(utf8_ptr);
  while (pos >= 0 && pos < end_pos && !IsLeadByte(p[pos])) pos--;
  if (diff > 0) {
    Py_ssize_t count = 0;
    for (;;) {
      pos++;
      if (pos >= end_pos) break;
      if (IsLeadByte(p[pos]) && ++count == diff) break;
    }
  } else if (diff < 0) {
    Py_ssize_t count = 0;
    for (;;) {
      pos--;
      if (pos < 0) break;
      if (IsLeadByte(p[pos]) && ++count + diff == 0) break;
    }
  }
  return pos;
}

// Code point at `pos`: 0 when there is no character there (pos outside
// 0..end_pos-1); an ASCII byte inline; anything else through the published
// slow path. kBadCodePoint with an exception set on failure.
inline Py_UCS4 Ucs4CharAtUtf8Pos(const char *utf8_ptr, Py_ssize_t pos, Py_ssize_t end_pos) {
  if (pos < 0 || pos >= end_pos) return 0;
  unsigned char b = static_cast<unsigned char>(utf8_ptr[pos]);
  if (b < 0x80) return b;
  return api._NonInlineUcs4CharAtUtf8Pos(utf8_ptr, pos, end_pos, 0);
}

// The four character-class tests: 1 true, 0 false; 0 with an exception set
// when the non-ASCII path fails (callers test PyErr_Occurred()).

// Their common path: 0 outside 0..end_pos-1, the ASCII table (any class of
// `ascii_classes`) for a byte below 0x80, else test(c) of the code point the
// slow path decodes.
template <class Test>
inline int ClassAtUtf8Pos(const char *utf8_ptr, Py_ssize_t pos, Py_ssize_t end_pos,
                          unsigned char ascii_classes, Test test) {
  if (pos < 0 || pos >= end_pos) return 0;
  unsigned char b = static_cast<unsigned char>(utf8_ptr[pos]);
  if (b < 0x80) return (kAsciiClass.c[b] & ascii_classes) != 0;
  Py_UCS4 c = api._NonInlineUcs4CharAtUtf8Pos(utf8_ptr, pos, end_pos, 0);
  if (c == kBadCodePoint) return 0;
  return test(c);
}

inline int IsIdentifierCharAtUtf8Pos(const char *utf8_ptr, Py_ssize_t pos, Py_ssize_t end_pos,
                                     bool initial) {
  unsigned char want = kClsAlpha | kClsUnderscore | (initial ? 0 : kClsDigit);
  return ClassAtUtf8Pos(utf8_ptr, pos, end_pos, want, [initial](Py_UCS4 c) -> int {
    // A one-character str is an identifier when the character can start a name.
    if (c == '_' || _PyUnicode_IsXidStart(c)) return 1;
    return !initial && _PyUnicode_IsDigit(c);
  });
}

inline int IsAlnumAtUtf8Pos(const char *utf8_ptr, Py_ssize_t pos, Py_ssize_t end_pos) {
  return ClassAtUtf8Pos(utf8_ptr, pos, end_pos, kClsAlpha | kClsDigit, [](Py_UCS4 c) -> int {
    return _PyUnicode_IsAlpha(c) || _PyUnicode_IsDecimalDigit(c) || _PyUnicode_IsDigit(c) ||
           _PyUnicode_IsNumeric(c);
  });
}

inline int IsDigitAtUtf8Pos(const char *utf8_ptr, Py_ssize_t pos, Py_ssize_t end_pos) {
  return ClassAtUtf8Pos(utf8_ptr, pos, end_pos, kClsDigit,
                        [](Py_UCS4 c) -> int { return _PyUnicode_IsDigit(c) != 0; });
}

inline int IsSpaceAtUtf8Pos(const char *utf8_ptr, Py_ssize_t pos, Py_ssize_t end_pos) {
  return ClassAtUtf8Pos(utf8_ptr, pos, end_pos, kClsSpace, [](Py_UCS4 c) -> int {
    if (c < 128) return _Py_ascii_whitespace[c] != 0;
    return _PyUnicode_IsWhitespace(c) != 0;
  });
}

// Byte value (bytes, exact type) or code point (str, exact type) of item i;
// a negative i counts from the end. -1 with an exception set on failure.
inline Py_ssize_t OrdAt(PyObject *s, Py_ssize_t i) {
  if (PyBytes_Check(s)) {
    if (!PyBytes_CheckExact(s)) {
      tvb::RaiseExpected("bytes", s);
      return -1;
    }
    Py_ssize_t n = PyBytes_GET_SIZE(s);
    if (i < 0) i += n;
    if (i < 0 || i >= n) {
      PyErr_SetString(PyExc_IndexError, "index out of range");
      return -1;
    }
    return static_cast<unsigned char>(PyBytes_AS_STRING(s)[i]);
  }
  if (!PyUnicode_CheckExact(s)) {
    tvb::RaiseExpected("unicode", s);
    return -1;
  }
  Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  if (i < 0) i += n;
  if (i < 0 || i >= n) {
    PyErr_SetString(PyExc_IndexError, "string index out of range");
    return -1;
  }
  return static_cast<Py_ssize_t>(PyUnicode_READ_CHAR(s, i));
}

// Index of the first byte equal to c (taken as unsigned) in ptr[start:length],
// or -1; ValueError "Invalid start" (result -2) unless 0 <= start < length.
inline Py_ssize_t PtrFindByte(const char *ptr, Py_ssize_t length, signed char c, Py_ssize_t start) {
  if (start < 0 || start >= length) {
    PyErr_SetString(PyExc_ValueError, "Invalid start");
    return -2;
  }
  const void *hit = memchr(ptr + start, static_cast<unsigned char>(c), static_cast<size_t>(length - start));
  return hit ? static_cast<const char *>(hit) - ptr : -1;
}

inline Py_ssize_t BytesFindByte(PyObject *b, signed char c, Py_ssize_t start = 0) {
  if (!PyBytes_Check(b)) {
    if (b == Py_None)
      PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
    else
      tvb::RaiseExpected("bytes", b);
    return -2;
  }
  return PtrFindByte(PyBytes_AS_STRING(b), PyBytes_GET_SIZE(b), c, start);
}

// Concatenations of fewer pieces (None pieces add nothing).
inline PyObject *Utf8Concat4(PyObject *s0, PyObject *s1, PyObject *s2, PyObject *s3) {
  return api.Utf8Concat5(s0, s1, s2, s3, Py_None, 0);
}
inline PyObject *Utf8Concat3(PyObject *s0, PyObject *s1, PyObject *s2) {
  return api.Utf8Concat5(s0, s1, s2, Py_None, Py_None, 0);
}
inline PyObject *Utf8Concat2(PyObject *s0, PyObject *s1) {
  return api.Utf8Concat5(s0, s1, Py_None, Py_None, Py_None, 0);
}

// ---------------------------------------------------------------------------
// Python-visible forms of the inline helpers (added to every importing
// module by AddHelperFunctions, in this order: OrdAt, Utf8Concat2,
// Utf8Concat3, Utf8Concat4, GetUtf8Ptr, AdjustUtf8Pos, Ucs4CharAtUtf8Pos,
// IsSpaceAtUtf8Pos, IsDigitAtUtf8Pos, IsAlnumAtUtf8Pos,
// IsIdentifierCharAtUtf8Pos, PtrFindByte, BytesFindByte).
//
// Unlike the native helpers, the forms taking a buffer and positions check
// them against the buffer they are given and never read outside it.

namespace pyforms {

// A bytes or bytearray argument (subclasses too). The type is tested first;
// the data pointer and length are taken only after every other argument has
// been converted, since a conversion (__index__, __bool__) may run Python code
// that resizes a bytearray and moves or frees its storage.
inline int CheckBufferArg(PyObject *o, const char *argname) {
  if (PyBytes_Check(o) || PyByteArray_Check(o)) return 0;
  PyErr_Format(PyExc_TypeError,
               "Argument '%.200s' has incorrect type (expected bytes or bytearray, got %.200s)",
               argname, Py_TYPE(o)->tp_name);
  return -1;
}

// Data and length of an argument that passed CheckBufferArg.
inline void BufferData(PyObject *o, const char **data, Py_ssize_t *len) {
  if (PyBytes_Check(o)) {
    *data = PyBytes_AS_STRING(o);
    *len = PyBytes_GET_SIZE(o);
  } else {
    *data = PyByteArray_AS_STRING(o);
    *len = PyByteArray_GET_SIZE(o);
  }
}

// Both steps at once: call it after the other arguments have been converted.
inline int BufferArg(PyObject *o, const char *argname, const char **data, Py_ssize_t *len) {
  if (CheckBufferArg(o, argname) < 0) return -1;
  BufferData(o, data, len);
  return 0;
}

// 0 <= pos <= end_pos <= len, else ValueError (end_pos) / IndexError (pos).
inline int CheckPositions(Py_ssize_t pos, Py_ssize_t end_pos, Py_ssize_t len) {
  if (end_pos < 0 || end_pos > len) {
    PyErr_Format(PyExc_ValueError, "end_pos %zd is outside the buffer of %zd bytes", end_pos, len);
    return -1;
  }
  if (pos < 0 || pos > end_pos) {
    PyErr_Format(PyExc_IndexError, "pos %zd is outside 0 to end_pos (%zd)", pos, end_pos);
    return -1;
  }
  return 0;
}

inline PyObject *Bool(int v) {
  if (v == 0 && PyErr_Occurred()) return nullptr;
  return PyBool_FromLong(v);
}

inline PyObject *OrdAt(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"s", "i", nullptr};
  PyObject *a[2];
  Py_ssize_t i;
  if (tvb::ParseArgs("OrdAt", args, nargs, kwnames, kw, 2, 2, a) < 0 || tvb::AsSsize(a[1], &i) < 0)
    return nullptr;
  Py_ssize_t r = textkit::OrdAt(a[0], i);
  if (r == -1 && PyErr_Occurred()) return nullptr;
  return PyLong_FromSsize_t(r);
}

inline PyObject *Utf8Concat2(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"s0", "s1", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("Utf8Concat2", args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  return textkit::Utf8Concat2(a[0], a[1]);
}

inline PyObject *Utf8Concat3(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"s0", "s1", "s2", nullptr};
  PyObject *a[3];
  if (tvb::ParseArgs("Utf8Concat3", args, nargs, kwnames, kw, 3, 3, a) < 0) return nullptr;
  return textkit::Utf8Concat3(a[0], a[1], a[2]);
}

inline PyObject *Utf8Concat4(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"s0", "s1", "s2", "s3", nullptr};
  PyObject *a[4];
  if (tvb::ParseArgs("Utf8Concat4", args, nargs, kwnames, kw, 4, 4, a) < 0) return nullptr;
  return textkit::Utf8Concat4(a[0], a[1], a[2], a[3]);
}

// The bytes up to the first NUL of the UTF-8 form.
inline PyObject *GetUtf8Ptr(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"u", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("GetUtf8Ptr", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  const char *p = textkit::GetUtf8Ptr(a[0]);
  if (!p) return nullptr;
  return PyBytes_FromString(p);
}

inline PyObject *AdjustUtf8Pos(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"utf8_ptr", "pos", "diff", "end_pos", nullptr};
  PyObject *a[4];
  const char *p;
  Py_ssize_t len, pos, diff, end_pos;
  if (tvb::ParseArgs("AdjustUtf8Pos", args, nargs, kwnames, kw, 4, 4, a) < 0 ||
      CheckBufferArg(a[0], "utf8_ptr") < 0 || tvb::AsSsize(a[1], &pos) < 0 ||
      tvb::AsSsize(a[2], &diff) < 0 || tvb::AsSsize(a[3], &end_pos) < 0)
    return nullptr;
  BufferData(a[0], &p, &len);
  if (CheckPositions(pos, end_pos, len) < 0) return nullptr;
  return PyLong_FromSsize_t(textkit::AdjustUtf8Pos(p, pos, diff, end_pos));
}

// Shared argument handling of (utf8_ptr, pos, end_pos[, initial]).
inline int PosArgs(const char *fname, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                   bool with_initial, const char **p, Py_ssize_t *pos, Py_ssize_t *end_pos,
                   bool *initial) {
  static const char *const kw[] = {"utf8_ptr", "pos", "end_pos", "initial", nullptr};
  PyObject *a[4];
  Py_ssize_t n = with_initial ? 4 : 3;
  Py_ssize_t len;
  if (tvb::ParseArgs(fname, args, nargs, kwnames, kw, n, n, a) < 0 ||
      CheckBufferArg(a[0], "utf8_ptr") < 0 || tvb::AsSsize(a[1], pos) < 0 ||
      tvb::AsSsize(a[2], end_pos) < 0)
    return -1;
  if (with_initial) {
    int t = tvb::AsBool(a[3]);
    if (t < 0) return -1;
    *initial = t != 0;
  }
  BufferData(a[0], p, &len);
  return CheckPositions(*pos, *end_pos, len);
}

inline PyObject *Ucs4CharAtUtf8Pos(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                                   PyObject *kwnames) {
  const char *p;
  Py_ssize_t pos, end_pos;
  if (PosArgs("Ucs4CharAtUtf8Pos", args, nargs, kwnames, false, &p, &pos, &end_pos, nullptr) < 0)
    return nullptr;
  Py_UCS4 c = textkit::Ucs4CharAtUtf8Pos(p, pos, end_pos);
  if (c == kBadCodePoint && PyErr_Occurred()) return nullptr;
  return PyUnicode_FromOrdinal(static_cast<int>(c));
}

// Form of a class test taking (utf8_ptr, pos, end_pos).
inline PyObject *ClassForm(const char *fname, int (*test)(const char *, Py_ssize_t, Py_ssize_t),
                           PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  const char *p;
  Py_ssize_t pos, end_pos;
  if (PosArgs(fname, args, nargs, kwnames, false, &p, &pos, &end_pos, nullptr) < 0) return nullptr;
  return Bool(test(p, pos, end_pos));
}

inline PyObject *IsSpaceAtUtf8Pos(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                                  PyObject *kwnames) {
  return ClassForm("IsSpaceAtUtf8Pos", textkit::IsSpaceAtUtf8Pos, args, nargs, kwnames);
}

inline PyObject *IsDigitAtUtf8Pos(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                                  PyObject *kwnames) {
  return ClassForm("IsDigitAtUtf8Pos", textkit::IsDigitAtUtf8Pos, args, nargs, kwnames);
}

inline PyObject *IsAlnumAtUtf8Pos(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                                  PyObject *kwnames) {
  return ClassForm("IsAlnumAtUtf8Pos", textkit::IsAlnumAtUtf8Pos, args, nargs, kwnames);
}

inline PyObject *IsIdentifierCharAtUtf8Pos(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                                           PyObject *kwnames) {
  const char *p;
  Py_ssize_t pos, end_pos;
  bool initial = false;
  if (PosArgs("IsIdentifierCharAtUtf8Pos", args, nargs, kwnames, true, &p, &pos, &end_pos,
              &initial) < 0)
    return nullptr;
  return Bool(textkit::IsIdentifierCharAtUtf8Pos(p, pos, end_pos, initial));
}

inline PyObject *PtrFindByte(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"ptr", "length", "c", "start", nullptr};
  PyObject *a[4];
  const char *p;
  Py_ssize_t len, length, start;
  int8_t c;
  if (tvb::ParseArgs("PtrFindByte", args, nargs, kwnames, kw, 4, 4, a) < 0 ||
      CheckBufferArg(a[0], "ptr") < 0 || tvb::AsSsize(a[1], &length) < 0 ||
      tvb::AsInt8(a[2], &c) < 0 || tvb::AsSsize(a[3], &start) < 0)
    return nullptr;
  BufferData(a[0], &p, &len);
  // A negative length reads nothing: the search itself refuses every start.
  if (length > len) {
    PyErr_Format(PyExc_ValueError, "length %zd is outside the buffer of %zd bytes", length, len);
    return nullptr;
  }
  Py_ssize_t r = textkit::PtrFindByte(p, length, c, start);
  if (r == -2) return nullptr;
  return PyLong_FromSsize_t(r);
}

inline PyObject *BytesFindByte(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"b", "c", "start", nullptr};
  PyObject *a[3];
  Py_ssize_t start = 0;
  int8_t c;
  if (tvb::ParseArgs("BytesFindByte", args, nargs, kwnames, kw, 2, 3, a) < 0 ||
      tvb::CheckArgType(a[0], &PyBytes_Type, "b", false) < 0 || tvb::AsInt8(a[1], &c) < 0 ||
      (a[2] && tvb::AsSsize(a[2], &start) < 0))
    return nullptr;
  Py_ssize_t r = textkit::BytesFindByte(a[0], c, start);
  if (r == -2) return nullptr;
  return PyLong_FromSsize_t(r);
}

using tvb::Fast;

inline PyMethodDef kHelperDefs[] = {
    {"OrdAt", Fast<&OrdAt>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"Utf8Concat2", Fast<&Utf8Concat2>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"Utf8Concat3", Fast<&Utf8Concat3>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"Utf8Concat4", Fast<&Utf8Concat4>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"GetUtf8Ptr", Fast<&GetUtf8Ptr>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"AdjustUtf8Pos", Fast<&AdjustUtf8Pos>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"Ucs4CharAtUtf8Pos", Fast<&Ucs4CharAtUtf8Pos>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"IsSpaceAtUtf8Pos", Fast<&IsSpaceAtUtf8Pos>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"IsDigitAtUtf8Pos", Fast<&IsDigitAtUtf8Pos>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"IsAlnumAtUtf8Pos", Fast<&IsAlnumAtUtf8Pos>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"IsIdentifierCharAtUtf8Pos", Fast<&IsIdentifierCharAtUtf8Pos>(), METH_FASTCALL | METH_KEYWORDS,
     nullptr},
    {"PtrFindByte", Fast<&PtrFindByte>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"BytesFindByte", Fast<&BytesFindByte>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace pyforms

// Adds the Python-visible forms of the inline helpers to `module`.
// Call after BindTextkit() (they use the bound slow paths).
inline int AddHelperFunctions(PyObject *module) {
  return PyModule_AddFunctions(module, pyforms::kHelperDefs);
}

}  // namespace textkit
