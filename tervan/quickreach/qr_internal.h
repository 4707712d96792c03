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

// Up to 10 released instances of exactly one class (not of its subclasses),
// kept for reuse by the class's tp_new.
template <class T>
class FreeList {
 public:
  explicit constexpr FreeList(PyTypeObject *type) : type_(type) {}

  // A kept instance made new (every field after the object header zero) when
  // `type` is the class and one is kept, else a new one from tp_alloc. Null
  // with an exception set on failure.
  T *New(PyTypeObject *type) {
    if (type == type_ && count_ > 0) {
      T *self = items_[--count_];
      memset(reinterpret_cast<char *>(self) + sizeof(PyObject), 0, sizeof(T) - sizeof(PyObject));
      PyObject_Init(reinterpret_cast<PyObject *>(self), type);
      return self;
    }
    return reinterpret_cast<T *>(type->tp_alloc(type, 0));
  }

  // Keeps a released instance whose references are cleared. False when it is
  // of another class or the list is full: the caller then frees it.
  bool Keep(PyObject *o) {
    if (Py_TYPE(o) != type_ || count_ >= kMax) return false;
    items_[count_++] = reinterpret_cast<T *>(o);
    return true;
  }

 private:
  static constexpr int kMax = 10;
  PyTypeObject *type_;
  T *items_[kMax] = {};
  int count_ = 0;
};

inline void RaiseTooLong(Py_ssize_t len) {
  PyErr_Format(PyExc_ValueError,
               "text of %zd bytes is too long to tokenize (token positions are 32-bit; the limit is "
               "%zd bytes)",
               len, kMaxTextLen);
}

}  // namespace quickreach
