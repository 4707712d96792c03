// Declarations shared by the source files of tervan.stmtspan (not for importers).
#pragma once

#include "tervan/stmtspan/stmtspan_api.h"
#include "tervan/quickreach/quickreach_api.h"
#include "tervan/textkit/textkit_api.h"

#include <utility>

namespace stmtspan::impl {

inline constexpr const char kFullName[] = "tervan.stmtspan";

// Storage of the published constants (values set while the module loads).
#define STMTSPAN_DECLARE_CONST_(name) extern PyObject *name;
STMTSPAN_CONSTANTS(STMTSPAN_DECLARE_CONST_)
#undef STMTSPAN_DECLARE_CONST_

// Module-level objects (None until the module body sets them).
extern PyObject *gKeywordLineTypes;    // dict str -> line type
extern PyObject *gIgnoredLeadTokens;   // frozenset({"async"})
extern PyObject *gFreeBuilders;        // list: the builder pool
extern PyObject *gLocalScopeNotGiven;  // unique marker
extern PyObject *gWordPattern;         // re.compile("\w+")
extern PyObject *gWordFindall;         // its bound findall
extern Py_ssize_t gMaxSize;            // sys.maxsize at import
extern PyObject *gModule;              // borrowed: the module object

// Interned texts used on hot paths.
extern PyObject *gStr_def;
extern PyObject *gStr_type;
extern PyObject *gStr_match;
extern PyObject *gStr_case;
extern PyObject *gStr_colon;
extern PyObject *gStr_backslash;
extern PyObject *gStr_hash;

extern PyTypeObject CStmtSpanType;
extern PyTypeObject EmbeddedType;
extern PyTypeObject BuilderType;
extern CStmtSpanVtab gSpanVtab;
extern _CEmbeddedExpInfoVtab gEmbeddedVtab;
extern _CStmtSpanBuilderVtab gBuilderVtab;

extern PyMethodDef kSpanFunctionDefs[];  // module functions of the span record
extern PyMethodDef kBuilderFunctionDefs[];
extern PyMethodDef kSearchFunctionDefs[];

int ReadyTypes(PyObject *module);
int InitSpanTypes();
int InitBuilderType();

// A METH_FASTCALL | METH_KEYWORDS function as the two middle members of a
// method table entry.
#define TV_FAST(fn) tvb::Fast<&fn>(), METH_FASTCALL | METH_KEYWORDS

// Object fields of the records: never null while the object is alive.
inline void SetField(PyObject **field, PyObject *value) {
  PyObject *old = *field;
  Py_INCREF(value);
  *field = value;
  Py_XDECREF(old);
}
inline void ClearToNone(PyObject **field) { SetField(field, Py_None); }

// The object fields of a record type as one list of members, in layout
// order: allocation, the collector's traverse and clear, deallocation and
// restoring from a pickled state all walk the same list.
template <typename T, size_t N>
using ObjectFieldList = PyObject *T::*const[N];

// f(field) for every field, as straight-line code (these run for every span
// made and freed: a loop over the member list costs measurably more).
template <typename T, size_t N, typename F, size_t... I>
inline void EachFieldImpl(T *self, const ObjectFieldList<T, N> &fields, F &f, std::index_sequence<I...>) {
  (f(self->*fields[I]), ...);
}
template <typename T, size_t N, typename F>
inline void EachField(T *self, const ObjectFieldList<T, N> &fields, F f) {
  EachFieldImpl(self, fields, f, std::make_index_sequence<N>{});
}

template <typename T, size_t N>
inline void FieldsToNone(T *self, const ObjectFieldList<T, N> &fields) {
  EachField(self, fields, [](PyObject *&field) {
    Py_INCREF(Py_None);
    field = Py_None;
  });
}

// A new record of `type` with its native method table and every object
// field None.
template <typename T, typename Vtab, size_t N>
inline T *AllocRecord(PyTypeObject *type, Vtab *vtab, const ObjectFieldList<T, N> &fields) {
  T *self = tvb::AllocWithVtable<T>(type, vtab);
  if (self) FieldsToNone(self, fields);
  return self;
}

template <typename T, size_t N>
inline int VisitFields(T *self, const ObjectFieldList<T, N> &fields, visitproc visit, void *arg) {
  int r = 0;
  EachField(self, fields, [&](PyObject *field) {
    if (r == 0 && field) r = visit(field, arg);
  });
  return r;
}
template <typename T, size_t N>
inline void ReleaseFields(T *self, const ObjectFieldList<T, N> &fields) {
  EachField(self, fields, [](PyObject *&field) { Py_CLEAR(field); });
}
// The collector breaks cycles through here: the fields become None (never
// null), so that code still holding the object reads valid objects.
template <typename T, size_t N>
inline void ClearFieldsToNone(T *self, const ObjectFieldList<T, N> &fields) {
  EachField(self, fields, [](PyObject *&field) { ClearToNone(&field); });
}
// Field k takes item idx[k] of a state tuple (the caller checked its size).
template <typename T, size_t N>
inline void SetFieldsFromState(T *self, const ObjectFieldList<T, N> &fields, PyObject *state,
                               const int (&idx)[N]) {
  for (size_t k = 0; k < N; k++) SetField(&(self->*fields[k]), PyTuple_GET_ITEM(state, idx[k]));
}

// 0 when a pickled state is a tuple of n items; -1 with ValueError otherwise.
inline int StateTuple(PyObject *state, Py_ssize_t n) {
  if (PyTuple_Check(state) && PyTuple_GET_SIZE(state) == n) return 0;
  PyErr_Format(PyExc_ValueError, "invalid state: a tuple of %zd items is expected", n);
  return -1;
}

// The slots every record type here shares: a collected, not subclassable
// instance layout with native methods and read-only members.
template <typename T>
inline void SetRecordTypeSlots(PyTypeObject &t, const char *doc, newfunc new_fn, void (*dealloc)(T *),
                               int (*traverse)(T *, visitproc, void *), int (*clear)(T *),
                               PyMethodDef *methods, PyMemberDef *members) {
  t.tp_basicsize = sizeof(T);
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  t.tp_doc = doc;
  t.tp_new = new_fn;
  t.tp_dealloc = reinterpret_cast<destructor>(dealloc);
  t.tp_traverse = reinterpret_cast<traverseproc>(traverse);
  t.tp_clear = reinterpret_cast<inquiry>(clear);
  t.tp_methods = methods;
  t.tp_members = members;
}

// The TypeError len() raises for None.
inline void RaiseNoneHasNoLen() {
  PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
}
// 0 for a str (subclasses too); -1 with the TypeError len() or the record's
// "Expected unicode" raises.
inline int NeedStr(PyObject *s) {
  if (s == Py_None) {
    RaiseNoneHasNoLen();
    return -1;
  }
  if (PyUnicode_Check(s)) return 0;
  tvb::RaiseExpected("unicode", s);
  return -1;
}

// ---------------------------------------------------------------------------
// Conversions with the record's messages.
int ToInt32(PyObject *o, int32_t *out);  // "value too large to convert to int32_t"
int ToInt8(PyObject *o, int8_t *out);    // "value too large to convert to int8_t"
// The TypeErrors of the checks below (their slow paths).
int RaiseNotStrOrNone(PyObject *o, const char *argname);
int RaiseNotTokenText(PyObject *o);
// TypeError "Argument ... has incorrect type" unless o is an exact str or None.
inline int CheckStrOrNone(PyObject *o, const char *argname) {
  return o == Py_None || PyUnicode_CheckExact(o) ? 0 : RaiseNotStrOrNone(o, argname);
}
int CheckTupleOrNone(PyObject *o, const char *argname);
// TypeError "Expected unicode, got %.200s" unless o is an exact str or None.
inline int CheckTokenText(PyObject *o) { return o == Py_None || PyUnicode_CheckExact(o) ? 0 : RaiseNotTokenText(o); }
// Exact-str equality without creating objects.
inline bool StrEq(PyObject *a, PyObject *b) {
  if (a == b) return true;
  if (!a || !b || !PyUnicode_CheckExact(a) || !PyUnicode_CheckExact(b)) return false;
  Py_ssize_t n = PyUnicode_GET_LENGTH(a);
  if (n != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b)) return false;
  return memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), (size_t)n * PyUnicode_KIND(a)) == 0;
}
inline bool StrIsAscii(PyObject *s, const char *text) {
  if (!s || !PyUnicode_CheckExact(s) || !PyUnicode_IS_ASCII(s)) return false;
  size_t n = strlen(text);
  return (size_t)PyUnicode_GET_LENGTH(s) == n && memcmp(PyUnicode_DATA(s), text, n) == 0;
}
// Reads a (row, column) pair; -1 with an exception set.
int UnpackPair(PyObject *pair, Py_ssize_t *row, Py_ssize_t *col);
// A new (a, b) tuple of ints.
PyObject *NewPair(Py_ssize_t a, Py_ssize_t b);
// Where text ends when it starts at (lineno, utf8_col) (char_col -1 when not
// known), through tervan.textkit's position record; -1 with an exception set.
int AdvancePos(Py_ssize_t lineno, Py_ssize_t char_col, Py_ssize_t utf8_col, PyObject *text,
               Py_ssize_t *out_line, Py_ssize_t *out_col);

// ---------------------------------------------------------------------------
// Span record.
CStmtSpan *AllocSpan();  // empty: every object field None, numbers 0
// A new span with the fields slot 0 gives it for these values, with no
// embedded info, first column 0 and no type pairs: `toks`, `ttypes` and
// `positions` are exact tuples, `ltype`, `local_scope` and `line_text` exact
// strs or None (not checked here). Watched by the collector only when
// `track`; null with an exception set.
CStmtSpan *NewLineSpan(int32_t indent, int32_t start_line, int32_t line_count, PyObject *toks, PyObject *ttypes,
                       PyObject *positions, int spaces, int tabs, int incomplete, PyObject *line_text,
                       PyObject *ltype, PyObject *end_position, PyObject *local_scope, bool track);
PyObject *NewEmbedded(PyObject *exp_logicals, PyObject *toks, PyObject *tok_types, PyObject *positions);
// Spans made by the factory hold only strings, numbers and tuples of them,
// and the collector need not watch them: such a span is taken off its list
// and put back before a field may take any other object.
void UntrackSpanIfAtomic(CStmtSpan *self);
inline void TrackSpan(CStmtSpan *self) {
  PyObject *o = reinterpret_cast<PyObject *>(self);
  if (!PyObject_GC_IsTracked(o)) PyObject_GC_Track(o);
}
// A tuple of strings, numbers, bytes, None and untracked tuples cannot be part of a
// cycle: the collector would untrack it at its next pass anyway.
// True when `t` is left untracked.
inline bool UntrackAtomicTuple(PyObject *t) {
  if (!t || !PyObject_GC_IsTracked(t)) return true;
  if (!PyTuple_CheckExact(t)) return false;
  for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(t); i < n; i++) {
    PyObject *e = PyTuple_GET_ITEM(t, i);
    if (!PyUnicode_CheckExact(e) && !PyLong_CheckExact(e) && !PyBytes_CheckExact(e) && e != Py_None &&
        !(PyTuple_CheckExact(e) && !PyObject_GC_IsTracked(e)))
      return false;
  }
  PyObject_GC_UnTrack(t);
  return true;
}
// The value of an exact int of at most one digit (every token id), read
// without a call; false for anything else (the caller converts it then).
inline bool SmallIntValue(PyObject *o, long *out) {
  if (!PyLong_CheckExact(o)) return false;
  const Py_ssize_t size = Py_SIZE(o);
  if (size == 0) {
    *out = 0;
    return true;
  }
  if (size != 1) return false;
  *out = static_cast<long>(reinterpret_cast<PyLongObject *>(o)->ob_digit[0]);
  return true;
}
// Slot 0 of the span record.
PyObject *SpanInit(CStmtSpan *self, int32_t indent, int32_t start_line, int32_t line_count, PyObject *toks,
                   PyObject *ttypes, PyObject *positions, int spaces, int tabs, int incomplete,
                   PyObject *line_text, PyObject *ltype, PyObject *embedded, PyObject *end_position,
                   int32_t first_col, PyObject *local_scope, int = 0);
// The checks and conversions of the Python-visible _Init, then slot 0.
PyObject *InitSpanFromObjects(CStmtSpan *self, PyObject *indent, PyObject *start_line,
                              PyObject *line_count, PyObject *toks, PyObject *ttypes,
                              PyObject *positions, PyObject *spaces, PyObject *tabs,
                              PyObject *incomplete, PyObject *line_text, PyObject *ltype,
                              PyObject *embedded, PyObject *end_position, PyObject *first_col,
                              PyObject *local_scope, bool tuples_required);
// All nested spans of a span (borrowed tuple, or the empty tuple); null on error.
PyObject *SpanExpLogicalsOf(PyObject *span);

// ---------------------------------------------------------------------------
// Module functions used across files.
PyObject *CreateLogicalImpl(PyObject *indent, PyObject *start_line, PyObject *line_count,
                            PyObject *toks, PyObject *ttypes, PyObject *positions,
                            PyObject *spaces, PyObject *tabs, PyObject *incomplete,
                            PyObject *line_text, const CreateLogicalOpt *opt);
// -1 not found, -2 with an exception set.
Py_ssize_t NonNestedFindTokenIndexImpl(PyObject *search_tok, PyObject *toks, Py_ssize_t start_i,
                                       Py_ssize_t end_i);
// -2 with an exception set.
Py_ssize_t NextNonIgnoredIndexImpl(PyObject *toks, Py_ssize_t start_i, Py_ssize_t end_i,
                                   PyObject *extra_ignored);
PyObject *FindTokenEndPositionImpl(PyObject *tok, Py_ssize_t row, Py_ssize_t col);
PyObject *FindMatchOrCaseType(PyObject *toks, Py_ssize_t start_i, Py_ssize_t end_i, int);
PyObject *StripPyQuotes(PyObject *txt, int unterminated_ok, int);
PyObject *_GetWordsFromText(PyObject *txt, int);
// Token id of a token text (f-string ids as STRING); -1 with an exception set.
int TokenTypeOfText(PyObject *text);

}  // namespace stmtspan::impl
