// Declarations of module tervan._quickreach shared with its importers.
//
// Contents:
//  - the tokenizer core (token ids, operator tables, source buffer and token
//    state records, NextToken & co.), exported by the module's shared library
//    under plain C names;
//  - the instance layouts and native method tables of CLogger,
//    CStringTokenizer and CNonNestedSearch (field order, widths and slot order
//    are read by other modules: do not change them);
//  - the published native functions and the published variable __TimeFunc;
//  - inline helpers compiled into every importer (logger level methods,
//    non-nested search record, clock and time budget, small byte tests, bit
//    conversions) and their Python-visible forms (AddHelperForms);
//  - BindQuickreach(): the importer's binding step.
#pragma once

#include "tervan/binding/tvbind.h"

#include <cctype>
#include <cstdint>
#include <cstring>

#define TVQR_EXPORT __attribute__((visibility("default")))

namespace quickreach {

inline constexpr const char kModuleName[] = "tervan._quickreach";

// ---------------------------------------------------------------------------
// Token ids.
enum TokenId : int {
  kTokenId_ENDMARKER = 0,
  kTokenId_NAME = 1,
  kTokenId_NUMBER = 2,
  kTokenId_STRING = 3,
  kTokenId_NEWLINE = 4,
  kTokenId_INDENT = 5,
  kTokenId_DEDENT = 6,
  kTokenId_LPAR = 7,
  kTokenId_RPAR = 8,
  kTokenId_LSQB = 9,
  kTokenId_RSQB = 10,
  kTokenId_COLON = 11,
  kTokenId_COMMA = 12,
  kTokenId_SEMI = 13,
  kTokenId_PLUS = 14,
  kTokenId_MINUS = 15,
  kTokenId_STAR = 16,
  kTokenId_SLASH = 17,
  kTokenId_VBAR = 18,
  kTokenId_AMPER = 19,
  kTokenId_LESS = 20,
  kTokenId_GREATER = 21,
  kTokenId_EQUAL = 22,
  kTokenId_DOT = 23,
  kTokenId_PERCENT = 24,
  kTokenId_BACKQUOTE = 25,
  kTokenId_LBRACE = 26,
  kTokenId_RBRACE = 27,
  kTokenId_EQEQUAL = 28,
  kTokenId_NOTEQUAL = 29,
  kTokenId_LESSEQUAL = 30,
  kTokenId_GREATEREQUAL = 31,
  kTokenId_TILDE = 32,
  kTokenId_CIRCUMFLEX = 33,
  kTokenId_LEFTSHIFT = 34,
  kTokenId_RIGHTSHIFT = 35,
  kTokenId_DOUBLESTAR = 36,
  kTokenId_PLUSEQUAL = 37,
  kTokenId_MINEQUAL = 38,
  kTokenId_STAREQUAL = 39,
  kTokenId_SLASHEQUAL = 40,
  kTokenId_PERCENTEQUAL = 41,
  kTokenId_AMPEREQUAL = 42,
  kTokenId_VBAREQUAL = 43,
  kTokenId_CIRCUMFLEXEQUAL = 44,
  kTokenId_LEFTSHIFTEQUAL = 45,
  kTokenId_RIGHTSHIFTEQUAL = 46,
  kTokenId_DOUBLESTAREQUAL = 47,
  kTokenId_DOUBLESLASH = 48,
  kTokenId_DOUBLESLASHEQUAL = 49,
  kTokenId_AT = 50,
  kTokenId_RARROW = 51,
  kTokenId_ELLIPSIS = 52,
  kTokenId_COLONEQUAL = 53,
  kTokenId_OP = 54,
  kTokenId_AWAIT = 55,
  kTokenId_ASYNC = 56,
  kTokenId_TYPE_IGNORE = 57,
  kTokenId_TYPE_COMMENT = 58,
  kTokenId_EXCLAMATION = 59,
  kTokenId_FSTRING_START = 61,
  kTokenId_FSTRING_MIDDLE = 62,
  kTokenId_FSTRING_END = 63,
  kTokenId_ERRORTOKEN = 201,
  kTokenId_COMMENT = 202,
  kTokenId_BACKSLASH = 203,
};

// ---------------------------------------------------------------------------
// Tokenizer core (plain C records and functions).

extern "C" {

struct tOperatorEntry {
  int id;
  const char *text;
};

struct tOperatorTables {
  const tOperatorEntry *sorted_ops;  // recognition table
  int num_sorted_ops;
  const tOperatorEntry *ops_by_id;   // naming table
  int num_ops_by_id;
};

// Number of nesting slots of a token state: slot 0 is the top level, each
// open f-string replacement field takes the next one.
enum { kNumNestingSlots = 151 };

struct tNestingSlot {
  int brace_depth;
  int bracket_depth;
  int paren_depth;
  char quote;
  char raw;  // the string most recently started in this slot has an "r" prefix
  int triple;
  int in_fstring;
  int after_conversion;
  int in_format_spec;
};

struct tSrcBuffer {
  int start_pos;      // position of `start` in the whole text
  const char *start;
  const char *end;    // the byte at end must be readable (a NUL byte)
  const char *next;
  int done;
};

struct tTokState {
  int id;
  int start_pos;
  int end_pos;
  int complete;
  tNestingSlot slots[kNumNestingSlots];
  tNestingSlot *cur;
};

// The operator record of Python 3 (a pointer to the one instance).
TVQR_EXPORT extern const tOperatorTables *const kPython3Ops;

TVQR_EXPORT const char *GetStringForTokenId(const tOperatorTables *ops, int id);
TVQR_EXPORT int IsFstringToken(int id);
TVQR_EXPORT void InitSrcBuffer(tSrcBuffer *buf, int start_pos, const char *begin, const char *end);
TVQR_EXPORT void InitTokState(tTokState *state);
TVQR_EXPORT uint32_t GetFirstCodeUnit(const char *first, const char *last);
TVQR_EXPORT int GetIdForTokenStart(const tOperatorTables *ops, const char *begin, const char *end);
TVQR_EXPORT const char *ConsumeToken(const tOperatorTables *ops, tTokState *state, tSrcBuffer *buf,
                                     const char *p);
TVQR_EXPORT void NextToken(const tOperatorTables *ops, tTokState *state, tSrcBuffer *buf);
TVQR_EXPORT int TokStateInFstring(const tTokState *state);
TVQR_EXPORT int TokStateInFstringField(const tTokState *state);

}  // extern "C"

// Token positions are 32-bit: texts of this many bytes or more are refused.
inline constexpr Py_ssize_t kMaxTextLen = 0x7FFFFFFF;

// ---------------------------------------------------------------------------
// Non-nested search record.
struct tNonNestedStruct {
  const char *fToSearch;
  const char *fToFind;
  int64_t fToFindLen;
  char fFirstToFindByte;
  int64_t fPos;
  int64_t fEnd;
  int32_t fDepth;
};

// ---------------------------------------------------------------------------
// Classes (instance layouts and native method tables).

struct CLogger;
struct CStringTokenizer;
struct CNonNestedSearch;

// Optional tail of the level methods: the argument tuple (default ()).
struct LogOpt {
  int n;
  PyObject *args;
};

struct CLoggerVtab {
  // slot 0: logs `text` % / .format(*args) when level <= fMaxLevel.
  PyObject *(*_LogAnyLevel)(CLogger *self, int64_t level, PyObject *text, PyObject *args,
                            int skip_dispatch);
  // slots 1-3: the level methods (opt may be null: args ()).
  PyObject *(*Log1)(CLogger *self, PyObject *text, int skip_dispatch, LogOpt *opt);
  PyObject *(*Log2)(CLogger *self, PyObject *text, int skip_dispatch, LogOpt *opt);
  PyObject *(*Log3)(CLogger *self, PyObject *text, int skip_dispatch, LogOpt *opt);
};

struct CLogger {
  PyObject_HEAD
  CLoggerVtab *vtab;
  PyObject *fOutputFile;
  PyObject *fName;
  int fUseFormat;
  int64_t fMaxLevel;
};

// Optional tail of CStringTokenizer.InitWith: split_fstrings (default 0).
struct InitWithOpt {
  int n;
  int split_fstrings;
};

struct CStringTokenizerVtab {
  PyObject *(*Next)(CStringTokenizer *self, int skip_dispatch);                          // 0
  PyObject *(*InitWith)(CStringTokenizer *self, PyObject *s, int skip_dispatch,
                        InitWithOpt *opt);                                                // 1
  PyObject *(*CurrTokAsStr)(CStringTokenizer *self, int skip_dispatch);                  // 2
};

struct CStringTokenizer {
  PyObject_HEAD
  CStringTokenizerVtab *vtab;
  PyObject *fBytes;
  PyObject *fStr;
  int fDone;
  int fTokenID;
  Py_ssize_t fStartPos;
  Py_ssize_t fEndPos;
  int fSplitFstrings;
  tTokState _fTokState;
  tSrcBuffer _fSrcBuffer;
  int fPriorNestingCount;
};

struct CNonNestedSearchVtab {
  int (*InitWith)(CNonNestedSearch *self, PyObject *to_search, PyObject *to_find_bytes, int64_t start,
                  int64_t end, int skip_dispatch);                                        // 0
  int64_t (*FindNext)(CNonNestedSearch *self, int skip_dispatch);                        // 1
  PyObject *(*Clear)(CNonNestedSearch *self, int skip_dispatch);                         // 2
};

struct CNonNestedSearch {
  PyObject_HEAD
  CNonNestedSearchVtab *vtab;
  tNonNestedStruct fState;
  PyObject *_fToSearchBytes;
  PyObject *_fToSearchStr;
};

// ---------------------------------------------------------------------------
// Published variable and functions (in publication order).

TVB_VAR(__TimeFunc, PyObject *)

struct GetTokenTypeOpt {
  int n;
  Py_ssize_t start;
  int fstring_types_ok;
};
struct TokenizeOpt {
  int n;
  PyObject *start_list;
  PyObject *tok_type_list;
  int split_fstrings;
};

TVB_FUNC(GetTokenType, int, (PyObject *, int, quickreach::GetTokenTypeOpt *))
TVB_FUNC(GetTokenTypeFromUtf8Ptr, int, (const char *, Py_ssize_t, Py_ssize_t, int, int))
TVB_FUNC(Tokenize, PyObject *, (PyObject *, int, quickreach::TokenizeOpt *))
TVB_FUNC(GetTokenEnd, Py_ssize_t, (PyObject *, Py_ssize_t, int, int))
TVB_FUNC(GetTokenEndUtf8PtrAndLen, Py_ssize_t, (const char *, Py_ssize_t, Py_ssize_t, int, int))
TVB_FUNC(_FindStringEndNonNested, Py_ssize_t, (quickreach::tNonNestedStruct *, Py_ssize_t, int))
TVB_FUNC(JoinSortedInfoBytes, PyObject *, (PyObject *, PyObject *, int))

// What an importer binds (filled by BindQuickreach; the module fills it for
// itself while it loads).
struct Api {
  PyObject **TimeFunc = nullptr;  // address of the published variable
  GetTokenType_fn GetTokenType = nullptr;
  GetTokenTypeFromUtf8Ptr_fn GetTokenTypeFromUtf8Ptr = nullptr;
  Tokenize_fn Tokenize = nullptr;
  GetTokenEnd_fn GetTokenEnd = nullptr;
  GetTokenEndUtf8PtrAndLen_fn GetTokenEndUtf8PtrAndLen = nullptr;
  _FindStringEndNonNested_fn FindStringEndNonNested = nullptr;
  JoinSortedInfoBytes_fn JoinSortedInfoBytes = nullptr;
  PyTypeObject *CLoggerType = nullptr;
  PyTypeObject *CStringTokenizerType = nullptr;
  PyTypeObject *CNonNestedSearchType = nullptr;
  CLoggerVtab *CLoggerVtable = nullptr;
  CStringTokenizerVtab *CStringTokenizerVtable = nullptr;
  CNonNestedSearchVtab *CNonNestedSearchVtable = nullptr;
};
// One copy per module (the build hides symbols, so each module has its own).
inline Api api{};

// ---------------------------------------------------------------------------
// Inline helpers.

// Level methods of CLogger: the output-file test runs in the caller, the rest
// through slot 0 of the logger's native method table.
inline PyObject *LogAtLevel(CLogger *lg, int64_t level, PyObject *text, PyObject *args) {
  if (lg->fOutputFile == Py_None) Py_RETURN_NONE;
  if (args) return lg->vtab->_LogAnyLevel(lg, level, text, args, 0);
  PyObject *empty = PyTuple_New(0);
  if (!empty) return nullptr;
  PyObject *r = lg->vtab->_LogAnyLevel(lg, level, text, empty, 0);
  Py_DECREF(empty);
  return r;
}
inline PyObject *Log1(CLogger *lg, PyObject *text, PyObject *args = nullptr) {
  return LogAtLevel(lg, 1, text, args);
}
inline PyObject *Log2(CLogger *lg, PyObject *text, PyObject *args = nullptr) {
  return LogAtLevel(lg, 2, text, args);
}
inline PyObject *Log3(CLogger *lg, PyObject *text, PyObject *args = nullptr) {
  return LogAtLevel(lg, 3, text, args);
}

// Sets up a non-nested search of `to_find_bytes` in text[start:end].
// Returns 0, or -1 with an exception set.
inline int InitNonNestedStruct(tNonNestedStruct *rec, const char *text, PyObject *to_find_bytes,
                               int64_t start, int64_t end) {
  if (text && tvb::AssertionsEnabled()) {
    int64_t len = (int64_t)strlen(text);
    if (!(0 <= start && start <= len)) return tvb::RaiseAssertion();
    if (!(0 <= end && end <= len)) return tvb::RaiseAssertion();
  }
  if (to_find_bytes == Py_None) {
    PyErr_SetString(PyExc_TypeError, "expected bytes, NoneType found");
    return -1;
  }
  if (!PyBytes_Check(to_find_bytes)) {
    PyErr_Format(PyExc_TypeError, "expected bytes, %.200s found", Py_TYPE(to_find_bytes)->tp_name);
    return -1;
  }
  rec->fToSearch = text;
  rec->fToFind = PyBytes_AS_STRING(to_find_bytes);
  rec->fToFindLen = PyBytes_GET_SIZE(to_find_bytes);
  if (rec->fToFindLen > 0) {
    rec->fFirstToFindByte = rec->fToFind[0];
    rec->fEnd = end;
  } else {
    rec->fEnd = 0;
  }
  rec->fPos = start;
  rec->fDepth = 0;
  return 0;
}

// The bytes at which a non-nested search stops to look (quotes and
// brackets); any other byte but the first one sought is passed over.
struct NonNestedStops {
  bool stop[256] = {};
  constexpr NonNestedStops() {
    for (const char *c = "'\"([{)]}"; *c; c++) stop[static_cast<unsigned char>(*c)] = true;
  }
};
inline constexpr NonNestedStops kNonNestedStops{};

// Offset of the next match, -1 when there is none, -2 with an exception set.
inline int64_t FindNextNonNestedStruct(tNonNestedStruct *rec) {
  const char *t = rec->fToSearch;
  if (!t) return -1;
  int64_t p = rec->fPos;
  if (p >= rec->fEnd) return -1;
  const char first = rec->fFirstToFindByte;
  while (p < rec->fEnd) {
    const char c = t[p];
    if (c != first && !kNonNestedStops.stop[static_cast<unsigned char>(c)]) {
      p++;
      continue;
    }
    rec->fPos = p + 1;
    if (rec->fDepth == 0 && c == first) {
      if (rec->fToFindLen == 1) return p;
      if (p + rec->fToFindLen <= rec->fEnd && memcmp(t + p, rec->fToFind, (size_t)rec->fToFindLen) == 0) {
        rec->fPos = p + rec->fToFindLen;
        return p;
      }
    }
    switch (c) {
      case '\'':
      case '"': {
        Py_ssize_t e = api.FindStringEndNonNested(rec, (Py_ssize_t)p, 0);
        if (e == -2) return -2;
        rec->fPos = e > p + 1 ? e : p + 1;
        break;
      }
      case '(':
      case '[':
      case '{':
        rec->fDepth++;
        break;
      case ')':
      case ']':
      case '}':
        rec->fDepth--;
        break;
      default:
        break;
    }
    p = rec->fPos;
  }
  rec->fPos = p;
  return -1;
}

// The shared clock: calls __TimeFunc. -1.0 with an exception set on failure.
inline double GetNowTime() {
  PyObject *f = api.TimeFunc ? *api.TimeFunc : nullptr;
  if (!f) {
    PyErr_SetString(PyExc_RuntimeError, "the clock of tervan._quickreach is not bound");
    return -1.0;
  }
  PyObject *r = PyObject_CallNoArgs(f);
  if (!r) return -1.0;
  double d = PyFloat_CheckExact(r) ? PyFloat_AS_DOUBLE(r) : PyFloat_AsDouble(r);
  Py_DECREF(r);
  return d;
}

// 1 when the clock has reached end_time, 0 when not, -1 with an exception set.
inline int OutOfTime(double end_time) {
  double now = GetNowTime();
  if (now == -1.0 && PyErr_Occurred()) return -1;
  return now >= end_time ? 1 : 0;
}

inline int LocationsEqual(PyObject *loc1, PyObject *loc2) { return loc1 == loc2; }

// 1 / 0, or -1 with TypeError when either is not exactly bytes.
inline int StrInStr(PyObject *sub, PyObject *whole) {
  if (!PyBytes_CheckExact(sub) || !PyBytes_CheckExact(whole)) {
    PyErr_SetString(PyExc_TypeError, "Both sub and whole must be strings");
    return -1;
  }
  return strstr(PyBytes_AS_STRING(whole), PyBytes_AS_STRING(sub)) != nullptr;
}

// Character classes of one byte (the code is taken as an unsigned byte, so
// negative codes are well defined).
inline int IsAlnum(signed char c) { return isalnum((unsigned char)c) != 0; }
inline int IsDigit(signed char c) { return isdigit((unsigned char)c) != 0; }

inline double DoubleValueForULongLongBits(uint64_t l) {
  double d;
  memcpy(&d, &l, sizeof d);
  return d;
}
inline uint64_t ULongLongValueForDoubleBits(double f) {
  uint64_t l;
  memcpy(&l, &f, sizeof l);
  return l;
}
// The low 64 bits of any int as a double's bit pattern; -1.0 with an
// exception set when l is no integer.
inline double DoubleValueForPyIntBits(PyObject *l) {
  if (!PyLong_Check(l)) {
    if (PyFloat_Check(l) || !Py_TYPE(l)->tp_as_number || !Py_TYPE(l)->tp_as_number->nb_index) {
      PyErr_Format(PyExc_TypeError, "an integer is required (got type %.200s)", Py_TYPE(l)->tp_name);
      return -1.0;
    }
  }
  PyObject *i = PyNumber_Index(l);
  if (!i) return -1.0;
  unsigned long long v = PyLong_AsUnsignedLongLongMask(i);
  Py_DECREF(i);
  if (v == (unsigned long long)-1 && PyErr_Occurred()) return -1.0;
  return DoubleValueForULongLongBits(v);
}

// ---------------------------------------------------------------------------
// Python-visible forms of the inline helpers, added to an importer's module
// by AddHelperForms (tervan._quickreach itself does the same).
namespace helper_forms {

inline PyObject *PyGetNowTime(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  if (tvb::NoArgs("GetNowTime", nargs, kwnames) < 0) return nullptr;
  double d = GetNowTime();
  if (d == -1.0 && PyErr_Occurred()) return nullptr;
  return PyFloat_FromDouble(d);
}
inline PyObject *PyOutOfTime(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"end_time", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("OutOfTime", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  double e;
  if (tvb::AsDouble(a[0], &e) < 0) return nullptr;
  int r = OutOfTime(e);
  if (r < 0) return nullptr;
  return PyBool_FromLong(r);
}
inline PyObject *PyLocationsEqual(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"loc1", "loc2", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("LocationsEqual", args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  return PyBool_FromLong(LocationsEqual(a[0], a[1]));
}
inline PyObject *PyStrInStr(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"sub", "whole", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("StrInStr", args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  int r = StrInStr(a[0], a[1]);
  if (r < 0) return nullptr;
  return PyBool_FromLong(r);
}
// Form of a character-code test taking (c).
inline PyObject *CharTestForm(const char *fname, int (*test)(signed char), PyObject *const *args,
                              Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"c", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs(fname, args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  int8_t c;
  if (tvb::AsInt8(a[0], &c) < 0) return nullptr;
  return PyBool_FromLong(test((signed char)c));
}
inline PyObject *PyIsAlnum(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  return CharTestForm("IsAlnum", IsAlnum, args, nargs, kwnames);
}
inline PyObject *PyIsDigit(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  return CharTestForm("IsDigit", IsDigit, args, nargs, kwnames);
}
inline PyObject *PyDoubleValueForPyIntBits(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                                           PyObject *kwnames) {
  static const char *const kw[] = {"l", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("DoubleValueForPyIntBits", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  double d = DoubleValueForPyIntBits(a[0]);
  if (d == -1.0 && PyErr_Occurred()) return nullptr;
  return PyFloat_FromDouble(d);
}
inline PyObject *PyDoubleValueForULongLongBits(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                                               PyObject *kwnames) {
  static const char *const kw[] = {"l", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("DoubleValueForULongLongBits", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  if (!PyLong_Check(a[0])) {
    int64_t dummy;
    if (tvb::AsInt64(a[0], &dummy) < 0) return nullptr;  // the usual conversion error
  }
  PyObject *i = PyNumber_Index(a[0]);
  if (!i) return nullptr;
  unsigned long long v = PyLong_AsUnsignedLongLong(i);
  Py_DECREF(i);
  if (v == (unsigned long long)-1 && PyErr_Occurred()) return nullptr;
  return PyFloat_FromDouble(DoubleValueForULongLongBits(v));
}
inline PyObject *PyULongLongValueForDoubleBits(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                                               PyObject *kwnames) {
  static const char *const kw[] = {"f", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("ULongLongValueForDoubleBits", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  double f;
  if (tvb::AsDouble(a[0], &f) < 0) return nullptr;
  return PyLong_FromUnsignedLongLong(ULongLongValueForDoubleBits(f));
}

inline PyMethodDef *Table() {
  static PyMethodDef defs[] = {
      {"GetNowTime", TVB_FAST(PyGetNowTime), METH_FASTCALL | METH_KEYWORDS,
       "Returns the current time of the shared clock"},
      {"OutOfTime", TVB_FAST(PyOutOfTime), METH_FASTCALL | METH_KEYWORDS,
       "True when the shared clock has reached end_time"},
      {"LocationsEqual", TVB_FAST(PyLocationsEqual), METH_FASTCALL | METH_KEYWORDS,
       "True when both are the same object"},
      {"StrInStr", TVB_FAST(PyStrInStr), METH_FASTCALL | METH_KEYWORDS,
       "True when bytes sub occurs in bytes whole"},
      {"IsAlnum", TVB_FAST(PyIsAlnum), METH_FASTCALL | METH_KEYWORDS,
       "isalnum of a character code"},
      {"IsDigit", TVB_FAST(PyIsDigit), METH_FASTCALL | METH_KEYWORDS,
       "isdigit of a character code"},
      {"DoubleValueForPyIntBits", TVB_FAST(PyDoubleValueForPyIntBits), METH_FASTCALL | METH_KEYWORDS,
       "Float with the bit pattern of the low 64 bits of an int"},
      {"DoubleValueForULongLongBits", TVB_FAST(PyDoubleValueForULongLongBits), METH_FASTCALL | METH_KEYWORDS,
       "Float with the bit pattern of an unsigned 64-bit int"},
      {"ULongLongValueForDoubleBits", TVB_FAST(PyULongLongValueForDoubleBits), METH_FASTCALL | METH_KEYWORDS,
       "Unsigned 64-bit int with the bit pattern of a float"},
      {nullptr, nullptr, 0, nullptr},
  };
  return defs;
}

}  // namespace helper_forms

// Adds the Python-visible forms of the inline helpers to `module`.
inline int AddHelperForms(PyObject *module) { return PyModule_AddFunctions(module, helper_forms::Table()); }

// ---------------------------------------------------------------------------
// Binding step of an importer: the published variable and functions, and the
// three classes with their native method tables.
inline int BindQuickreach() {
  Api &q = api;
  if (TVB_IMPORT_VAR(kModuleName, quickreach, __TimeFunc, q.TimeFunc) < 0) return -1;
  if (TVB_IMPORT_FUNC(kModuleName, quickreach, GetTokenType, q.GetTokenType) < 0) return -1;
  if (TVB_IMPORT_FUNC(kModuleName, quickreach, GetTokenTypeFromUtf8Ptr, q.GetTokenTypeFromUtf8Ptr) < 0)
    return -1;
  if (TVB_IMPORT_FUNC(kModuleName, quickreach, Tokenize, q.Tokenize) < 0) return -1;
  if (TVB_IMPORT_FUNC(kModuleName, quickreach, GetTokenEnd, q.GetTokenEnd) < 0) return -1;
  if (TVB_IMPORT_FUNC(kModuleName, quickreach, GetTokenEndUtf8PtrAndLen, q.GetTokenEndUtf8PtrAndLen) < 0)
    return -1;
  if (tvb::ImportFunc(kModuleName, "_FindStringEndNonNested", &q.FindStringEndNonNested,
                      _FindStringEndNonNested_sig) < 0)
    return -1;
  if (TVB_IMPORT_FUNC(kModuleName, quickreach, JoinSortedInfoBytes, q.JoinSortedInfoBytes) < 0) return -1;
  if (tvb::ImportTypeAndVtable(kModuleName, "CLogger", sizeof(CLogger), &q.CLoggerType, &q.CLoggerVtable) < 0 ||
      tvb::ImportTypeAndVtable(kModuleName, "CStringTokenizer", sizeof(CStringTokenizer), &q.CStringTokenizerType,
                               &q.CStringTokenizerVtable) < 0 ||
      tvb::ImportTypeAndVtable(kModuleName, "CNonNestedSearch", sizeof(CNonNestedSearch), &q.CNonNestedSearchType,
                               &q.CNonNestedSearchVtable) < 0)
    return -1;
  return 0;
}

}  // namespace quickreach
