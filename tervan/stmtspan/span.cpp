// The statement span record CStmtSpan and its companion _CEmbeddedExpInfo.
#include "tervan/stmtspan/internal.h"

#include <algorithm>
#include <climits>
#include <vector>


#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace stmtspan::impl {

// ---------------------------------------------------------------------------
// Conversions

static int ToIntRange(PyObject *o, long long lo, long long hi, const char *tname, long long *out) {
  PyObject *num;
  if (PyLong_Check(o) && Py_SIZE(o) >= -1 && Py_SIZE(o) <= 1) {
    // an int (or bool) of at most one digit, read in place
    const Py_ssize_t size = Py_SIZE(o);
    const long long v = size == 0 ? 0 : size * static_cast<long long>(reinterpret_cast<PyLongObject *>(o)->ob_digit[0]);
    if (v < lo || v > hi) {
      PyErr_Format(PyExc_OverflowError, "value too large to convert to %s", tname);
      return -1;
    }
    *out = v;
    return 0;
  }
  if (PyLong_Check(o)) {
    Py_INCREF(o);
    num = o;
  } else {
    PyNumberMethods *nb = Py_TYPE(o)->tp_as_number;
    if (!nb || (!nb->nb_int && !nb->nb_index)) {
      PyErr_SetString(PyExc_TypeError, "an integer is required");
      return -1;
    }
    num = nb->nb_index ? PyNumber_Index(o) : PyNumber_Long(o);
    if (!num) return -1;
  }
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(num, &overflow);
  Py_DECREF(num);
  if (v == -1 && PyErr_Occurred()) return -1;
  if (overflow || v < lo || v > hi) {
    PyErr_Format(PyExc_OverflowError, "value too large to convert to %s", tname);
    return -1;
  }
  *out = v;
  return 0;
}

int ToInt32(PyObject *o, int32_t *out) {
  long long v;
  if (ToIntRange(o, INT32_MIN, INT32_MAX, "int32_t", &v) < 0) return -1;
  *out = (int32_t)v;
  return 0;
}

int ToInt8(PyObject *o, int8_t *out) {
  long long v;
  if (ToIntRange(o, INT8_MIN, INT8_MAX, "int8_t", &v) < 0) return -1;
  *out = (int8_t)v;
  return 0;
}

int RaiseNotStrOrNone(PyObject *o, const char *argname) {
  return tvb::CheckArgType(o, &PyUnicode_Type, argname, true);
}

int CheckTupleOrNone(PyObject *o, const char *argname) {
  return tvb::CheckArgType(o, &PyTuple_Type, argname, true);
}

int RaiseNotTokenText(PyObject *o) {
  tvb::RaiseExpected("unicode", o);
  return -1;
}

int UnpackPair(PyObject *pair, Py_ssize_t *row, Py_ssize_t *col) {
  PyObject *a, *b;
  if (PyTuple_CheckExact(pair) && PyTuple_GET_SIZE(pair) == 2) {
    a = PyTuple_GET_ITEM(pair, 0);
    b = PyTuple_GET_ITEM(pair, 1);
    if (PyLong_CheckExact(a) && PyLong_CheckExact(b)) {
      *row = PyLong_AsSsize_t(a);
      if (*row == -1 && PyErr_Occurred()) return -1;
      *col = PyLong_AsSsize_t(b);
      if (*col == -1 && PyErr_Occurred()) return -1;
      return 0;
    }
  }
  PyObject *seq = PySequence_Fast(pair, "cannot unpack non-iterable object");
  if (!seq) return -1;
  Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
  if (n != 2) {
    if (n > 2)
      PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", (Py_ssize_t)2);
    else
      PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", n, n == 1 ? "" : "s");
    Py_DECREF(seq);
    return -1;
  }
  // Both held first: converting the first may change a list holding them.
  PyObject *first = PySequence_Fast_GET_ITEM(seq, 0), *second = PySequence_Fast_GET_ITEM(seq, 1);
  Py_INCREF(first);
  Py_INCREF(second);
  Py_DECREF(seq);
  int rc = tvb::AsSsize(first, row);
  if (rc == 0) rc = tvb::AsSsize(second, col);
  Py_DECREF(first);
  Py_DECREF(second);
  return rc;
}

PyObject *NewPair(Py_ssize_t a, Py_ssize_t b) {
  PyObject *t = PyTuple_New(2);
  if (!t) return nullptr;
  PyObject *x = PyLong_FromSsize_t(a);
  PyObject *y = x ? PyLong_FromSsize_t(b) : nullptr;
  if (!y) {
    Py_XDECREF(x);
    Py_DECREF(t);
    return nullptr;
  }
  PyTuple_SET_ITEM(t, 0, x);
  PyTuple_SET_ITEM(t, 1, y);
  return t;
}

int AdvancePos(Py_ssize_t lineno, Py_ssize_t char_col, Py_ssize_t utf8_col, PyObject *text,
               Py_ssize_t *out_line, Py_ssize_t *out_col) {
  textkit::TextPosInfoOpt o = {3, lineno, char_col, utf8_col};
  textkit::_CTextPosInfo *rec = textkit::api.TextPosInfo(0, &o);
  if (!rec) return -1;
  Py_ssize_t r = rec->vtab->Advance(rec, text, 0);
  if (r == -1 && PyErr_Occurred()) {
    Py_DECREF(rec);
    return -1;
  }
  *out_line = rec->lineno;
  *out_col = rec->utf8_col;
  Py_DECREF(rec);
  return 0;
}

int TokenTypeOfText(PyObject *text) { return quickreach::api.GetTokenType(text, 0, nullptr); }

// ---------------------------------------------------------------------------
// CStmtSpan

CStmtSpanVtab gSpanVtab;
_CEmbeddedExpInfoVtab gEmbeddedVtab;
PyTypeObject CStmtSpanType = {PyVarObject_HEAD_INIT(nullptr, 0) "tervan.stmtspan.CStmtSpan"};
PyTypeObject EmbeddedType = {PyVarObject_HEAD_INIT(nullptr, 0) "tervan.stmtspan._CEmbeddedExpInfo"};

static constexpr ObjectFieldList<CStmtSpan, 11> kSpanFields = {
    &CStmtSpan::fType,           &CStmtSpan::fToks,          &CStmtSpan::fTokTypes,
    &CStmtSpan::fPositions,      &CStmtSpan::fTypeEquivs,    &CStmtSpan::fArgTypeEquivs,
    &CStmtSpan::fLocalScopeName, &CStmtSpan::fLineText,      &CStmtSpan::fScopeName,
    &CStmtSpan::fEndPosition,    &CStmtSpan::_fEmbeddedExpInfo};

static PyObject *Span_alloc_empty(PyTypeObject *type) {
  return reinterpret_cast<PyObject *>(AllocRecord(type, &gSpanVtab, kSpanFields));
}

void UntrackSpanIfAtomic(CStmtSpan *self) {
  auto untracked = [](PyObject *o) { return o == Py_None || !PyObject_GC_IsTracked(o); };
  auto str_or_none = [](PyObject *o) { return o == Py_None || PyUnicode_CheckExact(o); };
  if (untracked(self->fToks) && untracked(self->fTokTypes) && untracked(self->fPositions) &&
      untracked(self->fEndPosition) && self->fTypeEquivs == Py_None && self->fArgTypeEquivs == Py_None &&
      self->_fEmbeddedExpInfo == Py_None && str_or_none(self->fType) && str_or_none(self->fLocalScopeName) &&
      str_or_none(self->fLineText) && str_or_none(self->fScopeName) && PyObject_GC_IsTracked(reinterpret_cast<PyObject *>(self)))
    PyObject_GC_UnTrack(self);
}

// The numbers and flags a span takes from its line, as a new span and a
// span made again both set them (the parse is not done).
static inline void SetLineNumbers(CStmtSpan *self, int32_t indent, int32_t start_line, int32_t line_count,
                                  int spaces, int tabs, int incomplete) {
  self->fParsed = 0;
  self->fTabsInIndent = tabs ? 1 : 0;
  self->fSpacesInIndent = spaces ? 1 : 0;
  self->fIncomplete = incomplete ? 1 : 0;
  self->fIndentLevel = indent;
  self->fFirstLine = start_line;
  self->fLineCount = line_count;
}

CStmtSpan *AllocSpan() { return reinterpret_cast<CStmtSpan *>(Span_alloc_empty(&CStmtSpanType)); }

// Spans freed, kept for the splitter's new spans (see NewLineSpan): a
// file's spans most often die together when its cache goes, and the next
// file's spans are made soon after. Their memory stays fixed.
constexpr int kSpanPoolMax = 2048;
static CStmtSpan *gSpanPool[kSpanPoolMax];
static int gSpanPoolCount = 0;

CStmtSpan *NewLineSpan(int32_t indent, int32_t start_line, int32_t line_count, PyObject *toks, PyObject *ttypes,
                       PyObject *positions, int spaces, int tabs, int incomplete, PyObject *line_text,
                       PyObject *ltype, PyObject *end_position, PyObject *local_scope, bool track) {
  // Every field is written below: the memory need not be cleared first, nor
  // the object fields set to None and then replaced. A span of the pool is
  // taken first, as the interpreter's own free lists are: untracked, of this
  // very type.
  CStmtSpan *self;
  if (gSpanPoolCount > 0) {
    self = gSpanPool[--gSpanPoolCount];
    _Py_NewReference(reinterpret_cast<PyObject *>(self));
  } else {
    self = PyObject_GC_New(CStmtSpan, &CStmtSpanType);
    if (!self) return nullptr;
  }
  self->vtab = &gSpanVtab;
  self->fType = Py_NewRef(ltype);
  self->fToks = Py_NewRef(toks);
  self->fTokTypes = Py_NewRef(ttypes);
  self->fPositions = Py_NewRef(positions);
  SetLineNumbers(self, indent, start_line, line_count, spaces, tabs, incomplete);
  self->fFirstCol = 0;
  self->fTokenCount = (int32_t)PyTuple_GET_SIZE(toks);
  self->fTypeEquivs = Py_NewRef(Py_None);
  self->fArgTypeEquivs = Py_NewRef(Py_None);
  self->fLocalScopeName = Py_NewRef(local_scope);
  self->fLineText = Py_NewRef(line_text);
  self->fScopeName = Py_NewRef(Py_None);
  self->fEndPosition = Py_NewRef(end_position);
  self->_fEmbeddedExpInfo = Py_NewRef(Py_None);
  if (track) PyObject_GC_Track(self);
  return self;
}

static PyObject *Span_new(PyTypeObject *type, PyObject *, PyObject *) { return Span_alloc_empty(type); }

static int Span_traverse(CStmtSpan *self, visitproc visit, void *arg) {
  return VisitFields(self, kSpanFields, visit, arg);
}

static int Span_clear(CStmtSpan *self) {
  ClearFieldsToNone(self, kSpanFields);
  return 0;
}

// Asks for the cache line at p from memory (p need not point to anything
// valid). A volatile instruction: the compiler leaves out a bare
// __builtin_prefetch in a function with no other effect.
static inline void Prefetch(const void *p) {
#if defined(__x86_64__) || defined(__i386__)
  asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char *>(p)));
#else
  __builtin_prefetch(p);
#endif
}

// The pair lists of spans let go (see NewPairList): most spans that get
// pairs get a list, and most lists die with their spans, a file's worth at
// a time. A list no one else holds, that never left this module (still
// untracked: it holds pairs of strings and bytes only) and that did not
// grow past kPairListPoolRoomMax, is emptied into this pool instead of being freed,
// and the next span that needs a list takes it as it would take a new one:
// empty, untracked, with room for four pairs. The pool's memory stays fixed.
constexpr Py_ssize_t kPairListRoom = 4;
constexpr Py_ssize_t kPairListPoolRoomMax = 24;  // the room a list of up to 24 pairs grows to
constexpr int kPairListPoolMax = 1024;
static PyObject *gPairListPool[kPairListPoolMax];
static int gPairListPoolCount = 0;

// Takes the reference to `l` (a span's pair list field, or anything else
// such a field held) into the pool and returns true when the list can go
// there; false (the reference left to the caller) otherwise.
// `untracked`: the list is known to be off the collector's lists (see
// Span_dealloc), which is then not read from its header.
static inline bool PoolPairList(PyObject *l, bool untracked = false) {
  auto *list = reinterpret_cast<PyListObject *>(l);
  if (gPairListPoolCount == kPairListPoolMax || !PyList_CheckExact(l) || Py_REFCNT(l) != 1 ||
      (!untracked && PyObject_GC_IsTracked(l)) || list->allocated < kPairListRoom ||
      list->allocated > kPairListPoolRoomMax)
    return false;
  // emptied first, so that nothing a released item runs sees its items
  const Py_ssize_t n = Py_SIZE(l);
  PyObject *held[kPairListPoolRoomMax];
  memcpy(held, list->ob_item, (size_t)n * sizeof(PyObject *));
  Py_SET_SIZE(l, 0);
  // A list that grew keeps its block but counts the room of a new list (its
  // size in memory reads the same): its next resize goes through the
  // allocator, which knows the block's real size.
  list->allocated = kPairListRoom;
  gPairListPool[gPairListPoolCount++] = l;
  for (Py_ssize_t i = 0; i < n; i++) Py_DECREF(held[i]);
  return true;
}

// The token, id and position tuples of spans let go: a tuple no one else
// holds, off the collector's lists, of 1 to kTuplePoolMaxLen items, is
// emptied into this pool instead of being freed, and the splitter's next
// lines take it (TvStmtspanNewTuple) as they would take a new tuple: the
// interpreter's own free lists are drained by the tuples other work keeps,
// and a tuple made afresh counts towards the collector's next pass. A
// file's spans most often die together and the next file's lines are made
// soon after. The pool's memory stays fixed (kTuplePoolMax tuples of at most
// kTuplePoolMaxItems items in all). The tuples of one length wait on a stack
// of their own, so that taking one reads nothing in the tuple (most often
// out of the caches by then): the line takes it by writing its items.
constexpr Py_ssize_t kTuplePoolMaxLen = 64;
constexpr int kTuplePoolMax = 4096;
constexpr Py_ssize_t kTuplePoolMaxItems = 65536;
struct TupleStack {
  PyObject **items = nullptr;
  int size = 0;
  int room = 0;
};
static TupleStack gTuplePool[kTuplePoolMaxLen + 1];
static int gTuplePoolCount = 0;
static Py_ssize_t gTuplePoolItems = 0;

// Takes the reference to `t` (a span's tuple field) and returns true when
// the tuple is emptied into the pool or freed here; false (the reference left
// to the caller) when it is not the pool's kind.
// `untracked`: as for PoolPairList.
static inline bool PoolTuple(PyObject *t, bool untracked = false) {
  if (!PyTuple_CheckExact(t) || Py_REFCNT(t) != 1 || (!untracked && PyObject_GC_IsTracked(t))) return false;
  const Py_ssize_t n = PyTuple_GET_SIZE(t);
  if (n == 0 || n > kTuplePoolMaxLen) return false;
  // No one else sees the tuple: its items are released in place (what their
  // release runs cannot reach it), and it goes to the pool once empty.
  PyObject **items = reinterpret_cast<PyTupleObject *>(t)->ob_item;
  for (Py_ssize_t i = n; --i >= 0;) {
    PyObject *o = items[i];
    items[i] = nullptr;
    Py_XDECREF(o);
  }
  TupleStack &stack = gTuplePool[n];
  if (gTuplePoolCount == kTuplePoolMax || gTuplePoolItems + n > kTuplePoolMaxItems) {
    Py_DECREF(t);
    return true;
  }
  if (stack.size == stack.room) {
    const int room = stack.room ? std::min(2 * stack.room, kTuplePoolMax) : 16;
    auto **grown = static_cast<PyObject **>(PyMem_RawRealloc(stack.items, sizeof(PyObject *) * (size_t)room));
    if (!grown) {  // no memory for a longer stack: the tuple is let go
      Py_DECREF(t);
      return true;
    }
    stack.items = grown;
    stack.room = room;
  }
  stack.items[stack.size++] = t;
  gTuplePoolCount++;
  gTuplePoolItems += n;
  return true;
}

extern "C" __attribute__((visibility("default"))) PyObject *TvStmtspanNewTuple(Py_ssize_t n);
extern "C" __attribute__((visibility("default"))) void TvStmtspanReleaseTuple(PyObject *t);

void TvStmtspanReleaseTuple(PyObject *t) {
  if (!PoolTuple(t)) Py_DECREF(t);
}

PyObject *TvStmtspanNewTuple(Py_ssize_t n) {
  if (n > 0 && n <= kTuplePoolMaxLen && gTuplePool[n].size > 0) {
    gTuplePoolCount--;
    gTuplePoolItems -= n;
    return gTuplePool[n].items[--gTuplePool[n].size];
  }
  PyObject *t = PyTuple_New(n);
  if (t) PyObject_GC_UnTrack(t);
  return t;
}

static void Span_dealloc(CStmtSpan *self) {
  // A span off the collector's list holds only strings, numbers and tuples
  // of them (see UntrackSpanIfAtomic): its release cannot nest, and it needs
  // no guard against deep nesting (most spans of a file are such spans).
  const bool may_nest = PyObject_GC_IsTracked(reinterpret_cast<PyObject *>(self));
  if (may_nest) PyObject_GC_UnTrack(self);
#ifdef Py_TRASHCAN_BEGIN_CONDITION
  Py_TRASHCAN_BEGIN_CONDITION(self, may_nest && _PyTrash_cond(reinterpret_cast<PyObject *>(self),
                                                              reinterpret_cast<destructor>(Span_dealloc)));
#else
  Py_TRASHCAN_BEGIN(self, Span_dealloc);
#endif
  // A span is most often freed long after it was last used: its fields'
  // objects are asked for from memory together before they are released
  // one by one.
  EachField(self, kSpanFields, [](PyObject *field) {
    if (field && field != Py_None) Prefetch(field);
  });
  // A span off the collector's list holds its tuples and pair lists off it
  // too (a span is taken off only when its tuples are, and its pair lists
  // are put on together with it): their headers' collector links, on a cache
  // line of their own for most of them, need not be read.
  const bool parts_untracked = !may_nest;
  for (PyObject **field : {&self->fTypeEquivs, &self->fArgTypeEquivs})
    if (*field && PoolPairList(*field, parts_untracked)) *field = nullptr;
  for (PyObject **field : {&self->fToks, &self->fTokTypes, &self->fPositions})
    if (*field && PoolTuple(*field, parts_untracked)) *field = nullptr;
  ReleaseFields(self, kSpanFields);
  if (gSpanPoolCount < kSpanPoolMax && Py_TYPE(self) == &CStmtSpanType && CStmtSpanType.tp_free == PyObject_GC_Del)
    gSpanPool[gSpanPoolCount++] = self;  // (untracked above)
  else
    Py_TYPE(self)->tp_free(reinterpret_cast<PyObject *>(self));
  Py_TRASHCAN_END;
}

// Field k takes tuple(src[k]) (the same object for a tuple); -1 with an
// exception set.
template <size_t N>
static inline int StoreAsTuples(PyObject **const (&dst)[N], PyObject *const (&src)[N]) {
  for (size_t k = 0; k < N; k++) {
    PyObject *t = PyTuple_CheckExact(src[k]) ? Py_NewRef(src[k]) : PySequence_Tuple(src[k]);
    if (!t) return -1;
    Py_SETREF(*dst[k], t);
  }
  return 0;
}

// slot 0
PyObject *SpanInit(CStmtSpan *self, int32_t indent, int32_t start_line, int32_t line_count,
                                 PyObject *toks, PyObject *ttypes, PyObject *positions, int spaces,
                                 int tabs, int incomplete, PyObject *line_text, PyObject *ltype,
                                 PyObject *embedded, PyObject *end_position, int32_t first_col,
                                 PyObject *local_scope, int) {
  TrackSpan(self);
  // 1. line type (a str or None stays as it is)
  if (ltype == Py_None || PyUnicode_CheckExact(ltype)) {
    SetField(&self->fType, ltype);
  } else {
    PyObject *t = textkit::api.AsStr(ltype, 0, nullptr);
    if (!t) return nullptr;
    Py_SETREF(self->fType, t);
  }
  // 2. token tuples
  if (StoreAsTuples({&self->fToks, &self->fTokTypes, &self->fPositions}, {toks, ttypes, positions}) < 0)
    return nullptr;
  // 3. numbers and flags
  SetLineNumbers(self, indent, start_line, line_count, spaces, tabs, incomplete);
  // 4.
  self->fTokenCount = (int32_t)PyTuple_GET_SIZE(self->fToks);
  // 5.
  SetField(&self->fTypeEquivs, Py_None);
  SetField(&self->fArgTypeEquivs, Py_None);
  SetField(&self->fLocalScopeName, local_scope);
  SetField(&self->fLineText, line_text);
  SetField(&self->fScopeName, Py_None);
  SetField(&self->fEndPosition, end_position);
  self->fFirstCol = first_col;
  SetField(&self->_fEmbeddedExpInfo, embedded);
  Py_RETURN_NONE;
}

PyObject *InitSpanFromObjects(CStmtSpan *self, PyObject *indent, PyObject *start_line, PyObject *line_count,
                              PyObject *toks, PyObject *ttypes, PyObject *positions, PyObject *spaces,
                              PyObject *tabs, PyObject *incomplete, PyObject *line_text, PyObject *ltype,
                              PyObject *embedded, PyObject *end_position, PyObject *first_col,
                              PyObject *local_scope, bool tuples_required) {
  int32_t i_indent, i_start, i_count, i_col = 0;
  if (ToInt32(indent, &i_indent) < 0 || ToInt32(start_line, &i_start) < 0 ||
      ToInt32(line_count, &i_count) < 0)
    return nullptr;
  PyObject *tuples[3] = {nullptr, nullptr, nullptr};
  PyObject *src[3] = {toks, ttypes, positions};
  static const char *const names[3] = {"toks", "ttypes", "positions"};
  PyObject *result = nullptr;
  int f_sp, f_tb, f_inc;
  for (int k = 0; k < 3; k++) {
    if (tuples_required) {
      if (tvb::CheckArgType(src[k], &PyTuple_Type, names[k], false) < 0) goto done;
      Py_INCREF(src[k]);
      tuples[k] = src[k];
    } else {
      tuples[k] = PySequence_Tuple(src[k]);
      if (!tuples[k]) goto done;
    }
  }
  if ((f_sp = tvb::AsBool(spaces)) < 0 || (f_tb = tvb::AsBool(tabs)) < 0 ||
      (f_inc = tvb::AsBool(incomplete)) < 0)
    goto done;
  if (CheckStrOrNone(line_text, "line_text") < 0 || CheckStrOrNone(ltype, "ltype") < 0 ||
      CheckTupleOrNone(end_position, "end_position") < 0 || ToInt32(first_col, &i_col) < 0 ||
      CheckStrOrNone(local_scope, "local_scope") < 0)
    goto done;
  result = SpanInit(self, i_indent, i_start, i_count, tuples[0], tuples[1], tuples[2], f_sp, f_tb,
                           f_inc, line_text, ltype, embedded, end_position, i_col, local_scope, 0);
done:
  for (PyObject *t : tuples) Py_XDECREF(t);
  return result;
}

static const char *const kInitKw[] = {"indent",        "start_line",      "line_count",   "toks",
                                      "ttypes",        "positions",       "spaces_in_indent",
                                      "tabs_in_indent", "incomplete",     "line_text",    "ltype",
                                      "embedded_exp_info", "end_position", "first_col",   "local_scope",
                                      nullptr};

static int Span_init(CStmtSpan *self, PyObject *args, PyObject *kwds) {
  PyObject *a[15];
  if (tvb::ParseTupleArgs("__init__", args, kwds, kInitKw, 10, 15, a) < 0) return -1;
  PyObject *zero = PyLong_FromLong(0);
  PyObject *r = InitSpanFromObjects(self, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9],
                                    a[10] ? a[10] : Py_None, a[11] ? a[11] : Py_None,
                                    a[12] ? a[12] : Py_None, a[13] ? a[13] : zero,
                                    a[14] ? a[14] : Py_None, false);
  Py_DECREF(zero);
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

static PyObject *Py_Span_Init(CStmtSpan *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  PyObject *a[15];
  if (tvb::ParseArgs("_Init", args, nargs, kwnames, kInitKw, 15, 15, a) < 0) return nullptr;
  return InitSpanFromObjects(self, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11],
                             a[12], a[13], a[14], true);
}

// Copying. The flat tuple of nested spans holds every depth and each nested
// span's own tuple holds its descendants again, so a walk that follows both
// reaches a span at depth d about 2^d times. One copy is made per original
// span within one Copy (`memo`: id of the original -> its copy), so the copy
// has the structure of the original (a nested span and the entry for it in
// its parent's tuple are one object, as the factory makes them) and the time
// stays linear. Entries that are not exact spans are copied through their
// own Copy.
static PyObject *EmbCopyMemo(_CEmbeddedExpInfo *self, PyObject *memo);

static PyObject *SpanCopyMemo(CStmtSpan *self, PyObject *memo) {
  PyObject *key = PyLong_FromVoidPtr(self);
  if (!key) return nullptr;
  PyObject *done = PyDict_GetItemWithError(memo, key);  // (original, copy)
  if (done || PyErr_Occurred()) {
    Py_DECREF(key);
    if (!done) return nullptr;
    PyObject *c = PyTuple_GET_ITEM(done, 1);
    Py_INCREF(c);
    return c;
  }
  // a span that holds itself ends in RecursionError
  if (tvb::EnterDeepCall(" while copying nested spans")) {
    Py_DECREF(key);
    return nullptr;
  }
  PyObject *emb;
  PyObject *own = self->_fEmbeddedExpInfo;
  Py_INCREF(own);
  if (own == Py_None) {
    Py_INCREF(Py_None);
    emb = Py_None;
  } else if (Py_IS_TYPE(own, &EmbeddedType)) {
    emb = EmbCopyMemo(reinterpret_cast<_CEmbeddedExpInfo *>(own), memo);
  } else {
    emb = PyObject_CallMethod(own, "Copy", nullptr);
  }
  Py_DECREF(own);
  Py_LeaveRecursiveCall();
  if (!emb) {
    Py_DECREF(key);
    return nullptr;
  }
  CStmtSpan *c = AllocSpan();
  if (!c) {
    Py_DECREF(emb);
    Py_DECREF(key);
    return nullptr;
  }
  PyObject *r = SpanInit(c, self->fIndentLevel, self->fFirstLine, self->fLineCount, self->fToks,
                                self->fTokTypes, self->fPositions, self->fSpacesInIndent, self->fTabsInIndent,
                                self->fIncomplete, self->fLineText, self->fType, emb, self->fEndPosition,
                                self->fFirstCol, self->fLocalScopeName, 0);
  Py_DECREF(emb);
  if (!r) {
    Py_DECREF(c);
    Py_DECREF(key);
    return nullptr;
  }
  Py_DECREF(r);
  SetField(&c->fScopeName, self->fScopeName);
  SetField(&c->fLocalScopeName, self->fLocalScopeName);
  c->fParsed = self->fParsed;
  PyObject *lists[2] = {self->fTypeEquivs, self->fArgTypeEquivs};
  PyObject **dst[2] = {&c->fTypeEquivs, &c->fArgTypeEquivs};
  for (int k = 0; k < 2; k++) {
    if (lists[k] == Py_None) continue;
    PyObject *l = PySequence_List(lists[k]);
    if (!l) {
      Py_DECREF(c);
      Py_DECREF(key);
      return nullptr;
    }
    Py_SETREF(*dst[k], l);
  }
  // the entry keeps the original alive, so that its address stays its own
  PyObject *entry = PyTuple_Pack(2, reinterpret_cast<PyObject *>(self), reinterpret_cast<PyObject *>(c));
  int rc = entry ? PyDict_SetItem(memo, key, entry) : -1;
  Py_XDECREF(entry);
  Py_DECREF(key);
  if (rc < 0) {
    Py_DECREF(c);
    return nullptr;
  }
  return reinterpret_cast<PyObject *>(c);
}

// A copy through copy_memo with a memo of its own (a span reached twice is
// copied once).
template <typename T>
static PyObject *CopyWithOwnMemo(T *self, PyObject *(*copy_memo)(T *, PyObject *)) {
  PyObject *memo = PyDict_New();
  if (!memo) return nullptr;
  PyObject *r = copy_memo(self, memo);
  Py_DECREF(memo);
  return r;
}

// slot 1
static PyObject *Span_Copy(CStmtSpan *self, int) { return CopyWithOwnMemo(self, SpanCopyMemo); }

// Item i of the token tuple (negative counts from the end once); borrowed.
static PyObject *TokenAt(CStmtSpan *self, Py_ssize_t i) {
  if (!PyTuple_Check(self->fToks)) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object is not subscriptable", Py_TYPE(self->fToks)->tp_name);
    return nullptr;
  }
  Py_ssize_t n = PyTuple_GET_SIZE(self->fToks);
  if (i < 0) i += n;
  if (i < 0 || i >= n) {
    PyErr_SetString(PyExc_IndexError, "tuple index out of range");
    return nullptr;
  }
  return PyTuple_GET_ITEM(self->fToks, i);
}

static PyObject *StripErrorPrefix(PyObject *tok) {
  if (PyUnicode_Check(tok) && kErrorTokenPrefix && PyUnicode_Check(kErrorTokenPrefix)) {
    Py_ssize_t plen = PyUnicode_GET_LENGTH(kErrorTokenPrefix);
    if (PyUnicode_GET_LENGTH(tok) >= plen && PyUnicode_Tailmatch(tok, kErrorTokenPrefix, 0, plen, -1) == 1)
      return PyUnicode_Substring(tok, plen, PyUnicode_GET_LENGTH(tok));
  }
  Py_INCREF(tok);
  return tok;
}

// slot 2
static PyObject *Span_GetTokenString(CStmtSpan *self, Py_ssize_t i, int, const GetTokenStringOpt *opt) {
  PyObject *tok = TokenAt(self, i);
  if (!tok) return nullptr;
  if (opt && opt->n > 0 && opt->skip_error_prefix) return StripErrorPrefix(tok);
  Py_INCREF(tok);
  return tok;
}

// slot 3
static int Span_GetTokenType(CStmtSpan *self, Py_ssize_t i, int, const GetTokenTypeOpt *opt) {
  GetTokenStringOpt o = {1, (opt && opt->n > 0) ? opt->skip_error_prefix : 0};
  PyObject *s = Span_GetTokenString(self, i, 0, &o);
  if (!s) return -1;
  int r = TokenTypeOfText(s);
  Py_DECREF(s);
  return r;
}

// Pairs of two short bytes objects recur from line to line (a name read and
// the read mark, a name set and the set mark): one tuple serves every list
// that holds that very pair of objects. A slot keeps its tuple, and with it
// both items, so an item found there by identity is that very object.
// Every look-up reads the slot's tuple: few slots keep the tuples read in
// the caches, which pays more than the pairs more slots would share.
constexpr int kSharedPairBits = 10;
constexpr size_t kSharedPairSlots = size_t{1} << kSharedPairBits;
constexpr Py_ssize_t kSharedPairMaxLen = 64;
static PyObject *gSharedPairs[kSharedPairSlots];

// The items a shared pair lets go when it takes new ones (bytes objects,
// whose freeing runs no code) are released a batch at a time: each is most
// often out of the caches, and it is asked for from memory when it is let
// go, so that its release finds it there.
constexpr int kPairReleaseBatch = 16;
static PyObject *gPairReleases[kPairReleaseBatch];
static int gPairReleaseCount = 0;

static inline void ReleaseLater(PyObject *o) {
  Prefetch(o);
  gPairReleases[gPairReleaseCount++] = o;
  if (gPairReleaseCount == kPairReleaseBatch) {
    gPairReleaseCount = 0;
    for (PyObject *r : gPairReleases) Py_DECREF(r);
  }
}

inline PyObject *NewNamePair(PyObject *name, PyObject *ibytes) {
  PyObject *pair = PyTuple_New(2);
  if (!pair) return nullptr;
  Py_INCREF(name);
  Py_INCREF(ibytes);
  PyTuple_SET_ITEM(pair, 0, name);
  PyTuple_SET_ITEM(pair, 1, ibytes);
  return pair;
}

// A pair list made here starts out unwatched by the collector, and so does
// its span: while it holds only untracked pairs (pairs of bytes objects,
// nearly all of them) no cycle can go through it. Both are tracked as soon
// as the list takes a tracked pair or is handed to Python code
// (HandOutPairList), which may put anything in it.
static inline void TrackPairList(CStmtSpan *self, PyObject *list) {
  if (!PyObject_GC_IsTracked(list)) PyObject_GC_Track(list);
  TrackSpan(self);
}

// A pair list is made with room for four pairs: as many as the list's own
// first append gives an empty list, so that the list reads the same (its
// size in memory too), and most lines' pairs fit in it without a
// resize. It starts out untracked (see TrackPairList); a list of the pool
// is taken first.
static PyObject *NewPairList() {
  if (gPairListPoolCount > 0) return gPairListPool[--gPairListPoolCount];
  PyObject *l = PyList_New(0);
  if (!l) return nullptr;
  // The room is taken as the list's resize takes it (its items past the
  // size are never read): cheaper than the cleared room of PyList_New(4).
  PyObject **items = PyMem_New(PyObject *, kPairListRoom);
  if (!items) {
    Py_DECREF(l);
    return PyErr_NoMemory();
  }
  auto *list = reinterpret_cast<PyListObject *>(l);
  list->ob_item = items;
  list->allocated = kPairListRoom;
  PyObject_GC_UnTrack(l);
  return l;
}

static PyObject *AppendPair(CStmtSpan *self, PyObject **list, PyObject *name, PyObject *ibytes) {
  // (A list the collector watches has its span watched too: TrackPairList
  // tracks both, and a span is untracked only while its lists are None.)
  if (*list == Py_None) {
    PyObject *l = NewPairList();
    if (!l) return nullptr;
    Py_SETREF(*list, l);
  }
  PyObject *pair;
  if (PyBytes_CheckExact(name) && PyBytes_CheckExact(ibytes)) {
    // A pair of two bytes objects (nearly every one) is never watched by the
    // collector; a short one is shared.
    if (PyBytes_GET_SIZE(name) <= kSharedPairMaxLen && PyBytes_GET_SIZE(ibytes) <= kSharedPairMaxLen) {
      const uintptr_t a = reinterpret_cast<uintptr_t>(name), b = reinterpret_cast<uintptr_t>(ibytes);
      const uint64_t h = (((a >> 4) * 0x9E3779B97F4A7C15ull) + (b >> 4)) * 0xC2B2AE3D27D4EB4Full;
      PyObject *&slot = gSharedPairs[h >> (64 - kSharedPairBits)];
      if (slot && PyTuple_GET_ITEM(slot, 0) == name && PyTuple_GET_ITEM(slot, 1) == ibytes) {
        pair = slot;
        Py_INCREF(pair);
      } else if (slot && Py_REFCNT(slot) == 1) {
        // No list holds the slot's pair any more (its span's pairs were
        // cleared): the tuple, seen by no one else, takes the new items.
        PyObject *old_name = PyTuple_GET_ITEM(slot, 0), *old_ibytes = PyTuple_GET_ITEM(slot, 1);
        Py_INCREF(name);
        Py_INCREF(ibytes);
        PyTuple_SET_ITEM(slot, 0, name);
        PyTuple_SET_ITEM(slot, 1, ibytes);
        ReleaseLater(old_name);
        ReleaseLater(old_ibytes);
        pair = slot;
        Py_INCREF(pair);
      } else {
        if (!(pair = NewNamePair(name, ibytes))) return nullptr;
        PyObject_GC_UnTrack(pair);
        Py_INCREF(pair);
        Py_XSETREF(slot, pair);
      }
    } else {
      if (!(pair = NewNamePair(name, ibytes))) return nullptr;
      PyObject_GC_UnTrack(pair);
    }
  } else {
    if (!(pair = NewNamePair(name, ibytes))) return nullptr;
    if (!UntrackAtomicTuple(pair)) TrackPairList(self, *list);
  }
  if (tvb::AppendNew(*list, pair) < 0) return nullptr;
  Py_RETURN_NONE;
}

// The pair list `list` of this span about to be seen by Python code: from
// now on the collector watches it and the span (see AppendPair).
static inline void HandOutPairList(CStmtSpan *self, PyObject *list) {
  if (list && PyList_CheckExact(list)) TrackPairList(self, list);
}

// slots 4, 5
static PyObject *Span_AppendTypeEquiv(CStmtSpan *self, PyObject *name, PyObject *ibytes, int) {
  return AppendPair(self, &self->fTypeEquivs, name, ibytes);
}
static PyObject *Span_AppendArgTypeEquiv(CStmtSpan *self, PyObject *name, PyObject *ibytes, int) {
  return AppendPair(self, &self->fArgTypeEquivs, name, ibytes);
}

// slot 6
static PyObject *Span_SetLineRange(CStmtSpan *self, PyObject *first_lineno, PyObject *line_count, int) {
  int32_t v;
  if (ToInt32(first_lineno, &v) < 0) return nullptr;
  self->fFirstLine = v;
  if (ToInt32(line_count, &v) < 0) return nullptr;
  self->fLineCount = v;
  Py_RETURN_NONE;
}

// slot 7
static PyObject *Span_SetParsed(CStmtSpan *self, PyObject *parsed, int) {
  int8_t v;
  if (parsed == Py_True) {  // what the analyzer passes for every span it parses
    v = 1;
  } else if (ToInt8(parsed, &v) < 0) {
    return nullptr;
  }
  self->fParsed = v;
  Py_RETURN_NONE;
}

// slot 8. The flat tuple holds every depth and each nested span passes the
// name on to its own nested spans; followed as such, a span at depth d would
// be reached about 2^d times. Each span is named once per call (`seen`), which
// leaves every nested span with the name, as that walk does, in linear time.
static PyObject *SetScopeNameWalk(CStmtSpan *self, PyObject *scope_name, PyObject *seen) {
  SetField(&self->fScopeName, scope_name);
  PyObject *emb = self->_fEmbeddedExpInfo;
  if (emb == Py_None) Py_RETURN_NONE;
  if (!Py_IS_TYPE(emb, &EmbeddedType)) {
    PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to tervan.stmtspan._CEmbeddedExpInfo",
                 Py_TYPE(emb)->tp_name);
    return nullptr;
  }
  if (tvb::EnterDeepCall(" while setting the scope name of nested spans")) return nullptr;
  Py_INCREF(emb);
  PyObject *nested = reinterpret_cast<_CEmbeddedExpInfo *>(emb)->fExpLogicals;
  Py_INCREF(nested);
  PyObject *result = Py_None;
  Py_ssize_t n = PyTuple_Check(nested) ? PyTuple_GET_SIZE(nested) : 0;
  for (Py_ssize_t k = 0; k < n; k++) {
    PyObject *e = PyTuple_GET_ITEM(nested, k);
    PyObject *r;
    if (Py_IS_TYPE(e, &CStmtSpanType)) {
      int known = PySet_Contains(seen, e);
      if (known > 0) continue;
      if (known < 0 || PySet_Add(seen, e) < 0) {
        result = nullptr;
        break;
      }
      r = SetScopeNameWalk(reinterpret_cast<CStmtSpan *>(e), scope_name, seen);
    } else {
      r = PyObject_CallMethod(e, "SetScopeName", "O", scope_name);
    }
    if (!r) {
      result = nullptr;
      break;
    }
    Py_DECREF(r);
  }
  Py_DECREF(nested);
  Py_DECREF(emb);
  Py_LeaveRecursiveCall();
  if (!result) return nullptr;
  Py_RETURN_NONE;
}

static PyObject *Span_SetScopeName(CStmtSpan *self, PyObject *scope_name, int) {
  if (CheckStrOrNone(scope_name, "scope_name") < 0) return nullptr;
  if (self->_fEmbeddedExpInfo == Py_None) {
    SetField(&self->fScopeName, scope_name);
    Py_RETURN_NONE;
  }
  PyObject *seen = PySet_New(nullptr);
  if (!seen) return nullptr;
  PyObject *r = PySet_Add(seen, reinterpret_cast<PyObject *>(self)) < 0 ? nullptr
                                                                          : SetScopeNameWalk(self, scope_name, seen);
  Py_DECREF(seen);
  return r;
}

// slot 9
static PyObject *Span_SetLocalScopeName(CStmtSpan *self, PyObject *scope_name, int) {
  if (CheckStrOrNone(scope_name, "scope_name") < 0) return nullptr;
  SetField(&self->fLocalScopeName, scope_name);
  Py_RETURN_NONE;
}

// slot 10
static PyObject *Span_ClearDerivedInfo(CStmtSpan *self, int) {
  for (PyObject **field : {&self->fTypeEquivs, &self->fArgTypeEquivs}) {
    PyObject *old = *field;
    if (old == Py_None) continue;
    *field = Py_NewRef(Py_None);
    if (!PoolPairList(old)) Py_DECREF(old);
  }
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Words (slots 11 to 13)

// A growable array of owned references with room for the words of a
// typical span inline (no allocation for most spans).
class WordVec {
 public:
  WordVec() = default;
  WordVec(const WordVec &) = delete;
  WordVec &operator=(const WordVec &) = delete;
  ~WordVec() {
    for (size_t i = 0; i < n_; i++) Py_DECREF(p_[i]);
    if (p_ != inline_) PyMem_Free(p_);
  }
  size_t size() const { return n_; }
  // Drops the items from index n on.
  void Truncate(size_t n) {
    while (n_ > n) Py_DECREF(p_[--n_]);
  }
  PyObject *operator[](size_t i) const { return p_[i]; }
  PyObject *const *begin() const { return p_; }
  PyObject *const *end() const { return p_ + n_; }
  // Takes the reference; -1 (the reference dropped) when out of memory.
  int PushNew(PyObject *o) {
    if (n_ == cap_ && Grow() < 0) {
      Py_DECREF(o);
      return -1;
    }
    p_[n_++] = o;
    return 0;
  }

 private:
  int Grow() {
    size_t cap = cap_ * 2;
    PyObject **p = static_cast<PyObject **>(PyMem_Malloc(cap * sizeof(PyObject *)));
    if (!p) {
      PyErr_NoMemory();
      return -1;
    }
    memcpy(p, p_, n_ * sizeof(PyObject *));
    if (p_ != inline_) PyMem_Free(p_);
    p_ = p;
    cap_ = cap;
    return 0;
  }
  static constexpr size_t kInline = 48;
  PyObject *inline_[kInline];
  PyObject **p_ = inline_;
  size_t n_ = 0, cap_ = kInline;
};

// The words of a span as three sequences (code, strings, comments), each
// word held by a reference of its own. With `shared`, the words of ASCII
// texts come from a cache of word objects (counting only compares them);
// otherwise every word is a new str.
struct WordLists {
  WordVec w[3];
  bool shared = false;
  WordLists() = default;
  explicit WordLists(bool share) : shared(share) {}
  WordLists(const WordLists &) = delete;
  WordLists &operator=(const WordLists &) = delete;
  int Add(int k, PyObject *o) {
    Py_INCREF(o);
    return w[k].PushNew(o);
  }
  // Appends the items of a list (or any sequence).
  int Extend(int k, PyObject *seq) {
    PyObject *fast = PySequence_Fast(seq, "can only assign an iterable");
    if (!fast) return -1;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
    PyObject **items = PySequence_Fast_ITEMS(fast);
    int rc = 0;
    for (Py_ssize_t i = 0; i < n && rc == 0; i++) rc = Add(k, items[i]);
    Py_DECREF(fast);
    return rc;
  }
  PyObject *AsList(int k) const {
    PyObject *l = PyList_New(static_cast<Py_ssize_t>(w[k].size()));
    if (!l) return nullptr;
    for (size_t i = 0; i < w[k].size(); i++) {
      Py_INCREF(w[k][i]);
      PyList_SET_ITEM(l, static_cast<Py_ssize_t>(i), w[k][i]);
    }
    return l;
  }
};

static int ExtendWithWords(WordLists &out, int k, PyObject *text) {
  PyObject *words = _GetWordsFromText(text, 0);
  if (!words) return -1;
  int rc = out.Extend(k, words);
  Py_DECREF(words);
  return rc;
}

// Word objects of ASCII text by their characters: a direct-mapped cache, so
// that the words a project repeats are made (and hashed) once and the
// counting dictionaries find them by identity. Its memory stays fixed.
constexpr Py_ssize_t kCachedWordMaxLen = 48;
constexpr uint32_t kWordCacheBits = 14;
struct WordSlot {
  PyObject *s;    // exact ASCII str (reference held), or null
  uint64_t head;  // its first 8 characters, zero-padded
};
static WordSlot *gWordCache = nullptr;

// Zeroed memory for the tables of word objects and word spots, which are
// read at random places (a word or a span each time): they share one block
// mapped in a huge page where the system gives one, so that their look-ups
// need one address translation instead of one per 4 KiB page, which most
// of them missed. Null when the block cannot be had or is used up.
static void *TableMemory(size_t bytes) {
  static char *next = nullptr, *end = nullptr;
  static bool mapped = false;
  if (!mapped) {
    mapped = true;
    if (void *p = tvb::MapHugeAligned(tvb::kHugePageSize)) {
      next = static_cast<char *>(p);
      end = next + tvb::kHugePageSize;
    }
  }
  bytes = (bytes + 63) & ~size_t{63};
  if (!next || static_cast<size_t>(end - next) < bytes) return nullptr;
  void *r = next;
  next += bytes;
  return r;
}

struct AsciiWordCharTable {
  bool t[256];
  constexpr AsciiWordCharTable() : t() {
    for (int c = 0; c < 256; c++)
      t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }
};
static constexpr AsciiWordCharTable kAsciiWordChars;

static inline bool IsAsciiWordChar(unsigned char c) { return kAsciiWordChars.t[c]; }

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "WordHead keeps the low bytes of a load");

// The first 8 characters of the word p[0:n] (zero-padded), read in one load
// when 8 bytes can be read before `limit`.
static inline uint64_t WordHead(const unsigned char *p, Py_ssize_t n, const unsigned char *limit) {
  uint64_t w = 0;
  if (limit - p >= 8) {
    memcpy(&w, p, 8);
    if (n < 8) w &= (uint64_t{1} << (8 * n)) - 1;
    return w;
  }
  for (Py_ssize_t k = 0; k < n && k < 8; k++) w |= static_cast<uint64_t>(p[k]) << (8 * k);
  return w;
}

// The cache's hash of a word: its first 8 characters, its last 8 and its
// length mixed (`head` from WordHead).
static inline uint32_t WordHash(uint64_t head, const unsigned char *p, Py_ssize_t n) {
  uint64_t w = head;
  if (n > 8) {
    uint64_t x;
    memcpy(&x, p + n - 8, 8);
    w ^= x * 0x9E3779B97F4A7C15ull;
  }
  w ^= static_cast<uint64_t>(n) << 56;
  w *= 0x9E3779B97F4A7C15ull;
  return static_cast<uint32_t>(w >> 32);
}

static PyObject *NewAsciiStr(const unsigned char *p, Py_ssize_t n) {
  PyObject *w = PyUnicode_New(n, 127);
  if (w) memcpy(PyUnicode_DATA(w), p, static_cast<size_t>(n));
  return w;
}

// The word object of characters p[0:n]; `limit` is the end of the text
// they are read from.
static PyObject *AsciiWord(const unsigned char *p, Py_ssize_t n, const unsigned char *limit, bool shared) {
  if (!shared || n > kCachedWordMaxLen) return NewAsciiStr(p, n);
  if (!gWordCache) {
    gWordCache = static_cast<WordSlot *>(TableMemory((size_t{1} << kWordCacheBits) * sizeof(WordSlot)));
    if (!gWordCache)
      gWordCache = static_cast<WordSlot *>(PyMem_Calloc(size_t{1} << kWordCacheBits, sizeof(WordSlot)));
    if (!gWordCache) return NewAsciiStr(p, n);
  }
  const uint64_t head = WordHead(p, n, limit);
  const uint32_t h = WordHash(head, p, n);
  WordSlot &slot = gWordCache[h >> (32 - kWordCacheBits)];
  // the first 8 characters compared as one word, the rest (if any) by memcmp
  if (slot.s && slot.head == head && PyUnicode_GET_LENGTH(slot.s) == n &&
      (n <= 8 || memcmp(static_cast<const unsigned char *>(PyUnicode_DATA(slot.s)) + 8, p + 8,
                        static_cast<size_t>(n - 8)) == 0)) {
    Py_INCREF(slot.s);
    return slot.s;
  }
  PyObject *w = NewAsciiStr(p, n);
  if (!w) return nullptr;
  PyObject *old = slot.s;
  Py_INCREF(w);
  slot = {w, head};
  Py_XDECREF(old);
  return w;
}

#if defined(__SSE2__)
// Bit j set when p[j] is a word character (a letter, a digit or '_'), for
// the 16 bytes at p.
static inline uint32_t WordCharBits16(const unsigned char *p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  // x in [lo, lo + span] as unsigned bytes: min(x - lo, span) == x - lo
  auto in_range = [](__m128i x, char lo, char span) {
    const __m128i d = _mm_sub_epi8(x, _mm_set1_epi8(lo));
    return _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(span)), d);
  };
  // a letter of either case: its byte with bit 5 set is in 'a'..'z'
  const __m128i letter = in_range(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 25);
  const __m128i digit = in_range(v, '0', 9);
  const __m128i under = _mm_cmpeq_epi8(v, _mm_set1_epi8('_'));
  return static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(letter, digit), under)));
}
#endif

// Bit j set when p[pos + j] is a word character and pos + j < to, for the
// 64 positions from pos; no byte at or past `to` is read. With
// `read_before`, the 16 bytes before p may be read (the header of a compact
// str): a last piece of fewer than 16 characters is then read as the 16
// bytes that end with it.
static inline uint64_t WordCharBits(const unsigned char *p, Py_ssize_t pos, Py_ssize_t to, bool read_before) {
  uint64_t m = 0;
  Py_ssize_t j = 0;
#if defined(__SSE2__)
  for (; j < 64 && pos + j + 16 <= to; j += 16) m |= static_cast<uint64_t>(WordCharBits16(p + pos + j)) << j;
  if (j < 64 && pos + j < to && read_before) {
    const int rest = static_cast<int>(to - (pos + j));  // 1 to 15
    return m | static_cast<uint64_t>(WordCharBits16(p + to - 16) >> (16 - rest)) << j;
  }
#endif
  for (; j < 64 && pos + j < to; j++) m |= static_cast<uint64_t>(IsAsciiWordChar(p[pos + j])) << j;
  return m;
}

// The \w+ runs of characters [from, to) of an ASCII str (in ASCII, \w is a
// letter, a digit or '_': the word pattern finds the same runs). The text is
// read 64 characters at a time as a mask of its word characters, and a run's
// start and end are the next set and the next clear bit.
static int AddAsciiWords(WordLists &out, int k, PyObject *text, Py_ssize_t from, Py_ssize_t to) {
  const unsigned char *p = static_cast<const unsigned char *>(PyUnicode_DATA(text));
  const unsigned char *limit = p + PyUnicode_GET_LENGTH(text);
  if (from >= to) return 0;
  // the characters of a compact ASCII str follow its header
  static_assert(sizeof(PyASCIIObject) >= 16, "a compact str's header is at least 16 bytes");
  const bool read_before = PyUnicode_IS_COMPACT_ASCII(text);
  Py_ssize_t base = from;  // m holds the word characters of [base, base + 64)
  uint64_t m = WordCharBits(p, base, to, read_before);
  for (;;) {
    while (m == 0) {
      base += 64;
      if (base >= to) return 0;
      m = WordCharBits(p, base, to, read_before);
    }
    const Py_ssize_t start = base + __builtin_ctzll(m);
    // the first position from the start on that is not a word character
    // (there is one at `to` at the latest: the mask has no bits past it)
    uint64_t rest = ~m & (~uint64_t{0} << (start - base));
    while (rest == 0) {
      base += 64;
      m = base < to ? WordCharBits(p, base, to, read_before) : 0;
      rest = ~m;
    }
    const int at = __builtin_ctzll(rest);
    const Py_ssize_t end = base + at;
    PyObject *w = AsciiWord(p + start, end - start, limit, out.shared);
    if (!w || out.w[k].PushNew(w) < 0) return -1;
    m &= ~uint64_t{0} << at;  // the run's bits: [start, end) is done
  }
}

// The content of a string literal as StripPyQuotes(tok, True) cuts it, as a
// character range of an ASCII str.
static void StrippedRange(PyObject *tok, Py_ssize_t *from, Py_ssize_t *to) {
  const unsigned char *t = static_cast<const unsigned char *>(PyUnicode_DATA(tok));
  Py_ssize_t n = PyUnicode_GET_LENGTH(tok);
  Py_ssize_t p = 0;
  while (p < n && strchr("rRbBuUfF", t[p]) && t[p]) p++;
  Py_ssize_t rest = n - p;
  *from = 0;
  *to = n;
  if (rest < 2) return;
  unsigned char q = t[p];
  if (q != '"' && q != '\'') return;
  if (rest > 2 && t[p + 1] == q && t[p + 2] == q) {
    *from = p + 3;
    *to = (rest >= 6 && t[n - 1] == q && t[n - 2] == q && t[n - 3] == q) ? n - 3 : n;
    return;
  }
  *from = p + 1;
  *to = t[n - 1] == q ? n - 1 : n;
}

// A token id as an int (exact ints without the general conversion).
static inline int TokIdOf(PyObject *o, int *out) {
  long small;
  if (SmallIntValue(o, &small)) {
    *out = static_cast<int>(small);
    return 0;
  }
  if (PyLong_CheckExact(o)) {
    int overflow = 0;
    long v = PyLong_AsLongAndOverflow(o, &overflow);
    if (!overflow && v >= INT_MIN && v <= INT_MAX) {
      *out = static_cast<int>(v);
      return 0;
    }
  }
  return tvb::AsInt(o, out);
}

static PyObject *Span_GetWords(CStmtSpan *self, int include_exp_logicals, int);

// The words of one token of a span, by its id, collected into `out`; 0, or
// -1 with an exception set.
__attribute__((noinline)) static int TokenWords(WordLists &out, PyObject *tok, int id) {
  switch (id) {
    case quickreach::kTokenId_STRING: {
      if (tok != Py_None && PyUnicode_IS_ASCII(tok)) {
        Py_ssize_t from, to;
        StrippedRange(tok, &from, &to);
        return AddAsciiWords(out, 1, tok, from, to);
      }
      PyObject *parts = StripPyQuotes(tok, 1, 0);
      if (!parts) return -1;
      int rc = ExtendWithWords(out, 1, PyTuple_GET_ITEM(parts, 0));
      Py_DECREF(parts);
      return rc;
    }
    case quickreach::kTokenId_NAME:
      return out.Add(0, tok);
    case quickreach::kTokenId_FSTRING_MIDDLE:
      if (tok != Py_None && PyUnicode_IS_ASCII(tok)) return AddAsciiWords(out, 1, tok, 0, PyUnicode_GET_LENGTH(tok));
      return ExtendWithWords(out, 1, tok);
    case quickreach::kTokenId_COMMENT: {
      if (tok == Py_None) {
        PyErr_Format(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'", "startswith");
        return -1;
      }
      Py_ssize_t len = PyUnicode_GET_LENGTH(tok);
      if (PyUnicode_IS_ASCII(tok)) {
        const bool hash = len > 0 && PyUnicode_1BYTE_DATA(tok)[0] == '#';
        return AddAsciiWords(out, 2, tok, hash ? 1 : 0, len);
      }
      PyObject *rest;
      if (len > 0 && PyUnicode_READ_CHAR(tok, 0) == '#')
        rest = PyUnicode_Substring(tok, 1, len);
      else {
        Py_INCREF(tok);
        rest = tok;
      }
      int rc = !rest || ExtendWithWords(out, 2, rest) < 0 ? -1 : 0;
      Py_XDECREF(rest);
      return rc;
    }
    default:
      return 0;
  }
}

// Where the words of a line are, by its token ids: the indexes of its name,
// string, f-string text and comment tokens with their ids, kept per id tuple
// (the splitter gives lines with the same ids one shared tuple) in a
// direct-mapped cache that holds each tuple it keeps, so that an address found
// there is that very tuple. Its memory stays fixed.
struct WordSpots {
  static constexpr Py_ssize_t kMaxIds = 32;
  PyObject *ids;  // reference held, or null
  int count;      // -1: an id that is not an int of one digit, or too many ids
  uint8_t index[kMaxIds];
  uint8_t id[kMaxIds];
};
static constexpr size_t kWordSpotSlots = 2048;
static WordSpots *gWordSpots = nullptr;

static inline size_t WordSpotsSlotOf(PyObject *ids) {
  return ((reinterpret_cast<uintptr_t>(ids) >> 4) * 0x9E3779B97F4A7C15ull) >> 53;
}

// The word spots of an exact tuple of ids, or null (no error) when it has none
// to give. Only a tuple held elsewhere besides the span being read and the
// caller (`holders` references) is kept: one that no other line shares is not
// looked up again, and the cache would keep it after its span is gone.
static const WordSpots *WordSpotsOf(PyObject *ids, Py_ssize_t holders) {
  if (Py_REFCNT(ids) <= holders || PyTuple_GET_SIZE(ids) > WordSpots::kMaxIds) return nullptr;
  if (!gWordSpots) {
    gWordSpots = static_cast<WordSpots *>(TableMemory(kWordSpotSlots * sizeof(WordSpots)));
    if (!gWordSpots) gWordSpots = static_cast<WordSpots *>(PyMem_Calloc(kWordSpotSlots, sizeof(WordSpots)));
    if (!gWordSpots) {
      PyErr_Clear();
      return nullptr;
    }
  }
  WordSpots &slot = gWordSpots[WordSpotsSlotOf(ids)];
  if (slot.ids != ids) {
    const Py_ssize_t n = PyTuple_GET_SIZE(ids);
    int count = n <= WordSpots::kMaxIds ? 0 : -1;
    for (Py_ssize_t i = 0; i < n && count >= 0; i++) {
      long id;
      if (!SmallIntValue(PyTuple_GET_ITEM(ids, i), &id)) {
        count = -1;
        break;
      }
      switch (id) {
        case quickreach::kTokenId_STRING:
        case quickreach::kTokenId_NAME:
        case quickreach::kTokenId_FSTRING_MIDDLE:
        case quickreach::kTokenId_COMMENT:
          static_assert(quickreach::kTokenId_COMMENT < 256, "ids kept in a byte");
          slot.index[count] = static_cast<uint8_t>(i);
          slot.id[count] = static_cast<uint8_t>(id);
          count++;
          break;
        default:
          break;
      }
    }
    Py_INCREF(ids);
    Py_XSETREF(slot.ids, ids);
    slot.count = count;
  }
  return slot.count >= 0 ? &slot : nullptr;
}

// The words of _GetWords, collected into `out`; 0, or -1 with an exception set.
static int CollectWords(CStmtSpan *self, int include_exp_logicals, WordLists &out) {
  PyObject *toks = nullptr, *ids = nullptr;
  PyObject *emb = self->_fEmbeddedExpInfo;
  Py_INCREF(emb);
  int rc = -1;
  const bool from_field = emb == Py_None || Py_IS_TYPE(emb, &EmbeddedType);
  if (emb == Py_None) {
    toks = self->fToks;
    ids = self->fTokTypes;
    Py_INCREF(toks);
    Py_INCREF(ids);
  } else if (Py_IS_TYPE(emb, &EmbeddedType)) {
    toks = reinterpret_cast<_CEmbeddedExpInfo *>(emb)->fAllToks;
    ids = reinterpret_cast<_CEmbeddedExpInfo *>(emb)->fAllTokTypes;
    Py_INCREF(toks);
    Py_INCREF(ids);
  } else {
    toks = PyObject_GetAttrString(emb, "fAllToks");
    ids = toks ? PyObject_GetAttrString(emb, "fAllTokTypes") : nullptr;
    if (!ids) goto done;
  }
  {
    // Tuples (the same object for a tuple): reading an id may run code
    // (__index__) that must not change the sequences under the loop.
    PyObject *tok_seq = PyTuple_CheckExact(toks) ? Py_NewRef(toks) : PySequence_Tuple(toks);
    if (!tok_seq) goto done;
    PyObject *id_seq = PyTuple_CheckExact(ids) ? Py_NewRef(ids) : PySequence_Tuple(ids);
    if (!id_seq) {
      Py_DECREF(tok_seq);
      goto done;
    }
    Py_ssize_t n = PyTuple_GET_SIZE(tok_seq);
    Py_ssize_t nid = PyTuple_GET_SIZE(id_seq);
    bool ok = true;
    // A line whose ids are known by their tuple: every token an exact str
    // (the loop below checks them one by one), then only the tokens that
    // hold words, in order.
    // An id tuple read from a field is held by the field, `ids` and id_seq
    // (three references) when no other line shares it.
    const WordSpots *spots = n == nid && id_seq == ids && from_field ? WordSpotsOf(id_seq, 3) : nullptr;
    Py_ssize_t i = 0;
    if (spots) {
      PyObject **items = &PyTuple_GET_ITEM(tok_seq, 0);
      while (i < n && PyUnicode_CheckExact(items[i])) i++;
      if (i == n) {
        for (int k = 0; k < spots->count && ok; k++) {
          PyObject *tok = items[spots->index[k]];
          const int id = spots->id[k];
          if ((id == quickreach::kTokenId_NAME ? out.Add(0, tok) : TokenWords(out, tok, id)) < 0) ok = false;
        }
      } else {
        i = 0;
      }
    }
    if (!spots || i < n) {
      for (i = 0; i < n && ok; i++) {
        PyObject *tok = PyTuple_GET_ITEM(tok_seq, i);
        if (CheckTokenText(tok) < 0) {
          ok = false;
          break;
        }
        if (i >= nid) {
          PyErr_SetString(PyExc_IndexError, "tuple index out of range");
          ok = false;
          break;
        }
        int id;
        if (TokIdOf(PyTuple_GET_ITEM(id_seq, i), &id) < 0 ||
            (id == quickreach::kTokenId_NAME ? out.Add(0, tok) : TokenWords(out, tok, id)) < 0)
          ok = false;
      }
    }
    Py_DECREF(tok_seq);
    Py_DECREF(id_seq);
    if (!ok) goto done;
  }
  if (include_exp_logicals && emb != Py_None) {
    PyObject *nested = SpanExpLogicalsOf(reinterpret_cast<PyObject *>(self));
    if (!nested) goto done;
    Py_INCREF(nested);
    Py_ssize_t n = PyTuple_Check(nested) ? PyTuple_GET_SIZE(nested) : 0;
    for (Py_ssize_t k = 0; k < n; k++) {
      PyObject *e = PyTuple_GET_ITEM(nested, k);
      PyObject *etype = PyObject_GetAttrString(e, "fType");
      if (!etype) {
        Py_DECREF(nested);
        goto done;
      }
      int hit = PyObject_RichCompareBool(etype, kStringifiedTypeHint, Py_EQ);
      if (hit == 0) hit = PyObject_RichCompareBool(etype, kCommentedTypeHint, Py_EQ);
      Py_DECREF(etype);
      if (hit < 0) {
        Py_DECREF(nested);
        goto done;
      }
      if (!hit) continue;
      if (Py_IS_TYPE(e, &CStmtSpanType)) {
        if (CollectWords(reinterpret_cast<CStmtSpan *>(e), 0, out) < 0) {
          Py_DECREF(nested);
          goto done;
        }
        continue;
      }
      PyObject *w = PyObject_CallMethod(e, "_GetWords", "O", Py_False);
      if (!w) {
        Py_DECREF(nested);
        goto done;
      }
      bool bad = !PyTuple_Check(w) || PyTuple_GET_SIZE(w) != 3 || out.Extend(0, PyTuple_GET_ITEM(w, 0)) < 0 ||
                 out.Extend(1, PyTuple_GET_ITEM(w, 1)) < 0 || out.Extend(2, PyTuple_GET_ITEM(w, 2)) < 0;
      Py_DECREF(w);
      if (bad) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "_GetWords must return three lists");
        Py_DECREF(nested);
        goto done;
      }
    }
    Py_DECREF(nested);
  }
  rc = 0;
done:
  Py_XDECREF(toks);
  Py_XDECREF(ids);
  Py_DECREF(emb);
  return rc;
}

static PyObject *Span_GetWords(CStmtSpan *self, int include_exp_logicals, int) {
  WordLists out;
  if (CollectWords(self, include_exp_logicals, out) < 0) return nullptr;
  PyObject *res = PyTuple_New(3);
  if (!res) return nullptr;
  for (int k = 0; k < 3; k++) {
    PyObject *l = out.AsList(k);
    if (!l) {
      Py_DECREF(res);
      return nullptr;
    }
    PyTuple_SET_ITEM(res, k, l);
  }
  return res;
}

// Adds diff to the count of one word in `word_dict`, as one step of
// _UpdateSingleWordDict does; 0, or -1 with an exception set.
static int CountOneWord(Py_ssize_t diff, PyObject *w, PyObject *word_dict) {
  if (word_dict == Py_None) {
    PyErr_Format(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'", "get");
    return -1;
  }
  if (!PyDict_Check(word_dict)) {
    tvb::RaiseExpected("dict", word_dict);
    return -1;
  }
  PyObject *cur = PyDict_GetItemWithError(word_dict, w);
  Py_XINCREF(cur);
  Py_ssize_t count = 0;
  if (cur) {
    int rc;
    if (PyLong_CheckExact(cur)) {
      count = PyLong_AsSsize_t(cur);
      rc = count == -1 && PyErr_Occurred() ? -1 : 0;
      if (rc < 0 && PyErr_ExceptionMatches(PyExc_OverflowError)) {
        PyErr_Clear();
        rc = tvb::AsSsize(cur, &count);
      }
    } else {
      rc = tvb::AsSsize(cur, &count);
    }
    if (rc < 0) {
      Py_DECREF(cur);
      return -1;
    }
  } else if (PyErr_Occurred()) {
    return -1;
  }
  if ((diff > 0 && count > PY_SSIZE_T_MAX - diff) || (diff < 0 && count < PY_SSIZE_T_MIN - diff)) {
    Py_XDECREF(cur);
    PyErr_SetString(PyExc_OverflowError, "word count out of range");
    return -1;
  }
  count += diff;
  int rc;
  if (count == 0) {
    rc = cur ? PyDict_DelItem(word_dict, w) : 0;
    // the entry may have gone while the word was compared
    if (rc < 0 && PyErr_ExceptionMatches(PyExc_KeyError)) {
      PyErr_Clear();
      rc = 0;
    }
  } else {
    PyObject *v = PyLong_FromSsize_t(count);
    rc = v ? PyDict_SetItem(word_dict, w, v) : -1;
    Py_XDECREF(v);
  }
  Py_XDECREF(cur);
  return rc;
}

// Adds diff to the count of every word of `words` in `word_dict`, as
// _UpdateSingleWordDict does for a list; 0, or -1 with an exception set.
// A word that is an exact str going into an exact dict is first put in with
// the count diff when it is not there yet (one lookup for a new word, and
// nothing changed for a word that is there); a word that is there then takes
// the step as usual.
static int CountWords(Py_ssize_t diff, PyObject *const *words, size_t nwords, PyObject *word_dict) {
  if (nwords == 0) return 0;
  if (diff == 0 || !PyDict_CheckExact(word_dict)) {
    for (size_t wi = 0; wi < nwords; wi++)
      if (CountOneWord(diff, words[wi], word_dict) < 0) return -1;
    return 0;
  }
  PyObject *first = PyLong_FromSsize_t(diff);
  if (!first) return -1;
  int rc = 0;
  for (size_t wi = 0; wi < nwords && rc == 0; wi++) {
    PyObject *w = words[wi];
    if (!PyUnicode_CheckExact(w)) {
      rc = CountOneWord(diff, w, word_dict);
      continue;
    }
    const Py_ssize_t before = PyDict_GET_SIZE(word_dict);
    PyObject *cur = PyDict_SetDefault(word_dict, w, first);  // borrowed
    if (!cur) {
      rc = -1;
      break;
    }
    if (PyDict_GET_SIZE(word_dict) != before) continue;  // a new word
    Py_ssize_t count;
    if (PyLong_CheckExact(cur) && ((count = PyLong_AsSsize_t(cur)) != -1 || !PyErr_Occurred()) &&
        !__builtin_add_overflow(count, diff, &count)) {
      if (count == 0) {
        rc = PyDict_DelItem(word_dict, w);
      } else {
        PyObject *v = PyLong_FromSsize_t(count);
        rc = v ? PyDict_SetItem(word_dict, w, v) : -1;
        Py_XDECREF(v);
      }
      continue;
    }
    PyErr_Clear();
    rc = CountOneWord(diff, w, word_dict);  // the step with its checks and errors
  }
  Py_DECREF(first);
  return rc;
}

// slot 13
static PyObject *Span_UpdateSingleWordDict(CStmtSpan *, Py_ssize_t diff, PyObject *word_list,
                                           PyObject *word_dict, int) {
  if (word_list == Py_None) {
    PyErr_SetString(PyExc_TypeError, "'NoneType' object is not iterable");
    return nullptr;
  }
  // A tuple (the same object for a tuple): hashing or comparing a word may
  // run code that changes a list under the loop.
  PyObject *seq = PySequence_Tuple(word_list);
  if (!seq) return nullptr;
  PyObject **items = &PyTuple_GET_ITEM(seq, 0);
  int rc = CountWords(diff, items, static_cast<size_t>(PyTuple_GET_SIZE(seq)), word_dict);
  Py_DECREF(seq);
  if (rc < 0) return nullptr;
  Py_RETURN_NONE;
}

// slot 12
static PyObject *Span_UpdateWordDicts(CStmtSpan *self, Py_ssize_t diff, PyObject *code_dict,
                                      PyObject *str_dict, PyObject *comment_dict, int) {
  if (self->vtab->_GetWords == Span_GetWords && self->vtab->_UpdateSingleWordDict == Span_UpdateSingleWordDict) {
    // The same steps without the intermediate lists.
    WordLists words(true);
    if (CollectWords(self, 1, words) < 0) return nullptr;
    PyObject *dicts[3] = {code_dict, str_dict, comment_dict};
    for (int k = 0; k < 3; k++)
      if (CountWords(diff, words.w[k].begin(), words.w[k].size(), dicts[k]) < 0) return nullptr;
    Py_RETURN_NONE;
  }
  PyObject *w = self->vtab->_GetWords(self, 1, 0);
  if (!w) return nullptr;
  PyObject *dicts[3] = {code_dict, str_dict, comment_dict};
  for (int k = 0; k < 3; k++) {
    PyObject *r = self->vtab->_UpdateSingleWordDict(self, diff, PyTuple_GET_ITEM(w, k), dicts[k], 0);
    if (!r) {
      Py_DECREF(w);
      return nullptr;
    }
    Py_DECREF(r);
  }
  Py_DECREF(w);
  Py_RETURN_NONE;
}

// CountWords for a long list: into a dict that starts out empty (a file's
// words counted into new dicts) with a positive diff, every word is first
// counted in a table keyed by the word object, and the dict then takes one
// entry per word object, in the order the words first come: the entries,
// their order and their counts are those CountWords gives, with one dict
// step per distinct word instead of two per word.
static int CountWordsOfList(Py_ssize_t diff, PyObject *const *words, size_t nwords, PyObject *word_dict) {
  if (nwords < 16 || diff <= 0 || !PyDict_CheckExact(word_dict) || PyDict_GET_SIZE(word_dict) != 0 ||
      nwords > (size_t{1} << 28))
    return CountWords(diff, words, nwords, word_dict);
  for (size_t i = 0; i < nwords; i++)
    if (!PyUnicode_CheckExact(words[i])) return CountWords(diff, words, nwords, word_dict);
  struct Distinct {
    PyObject *w;
    Py_ssize_t n;
  };
  // An open-addressing table by object address (index + 1, 0 when free),
  // kept at most half full. A file repeats most of its words: the table
  // starts at half the words' count and grows with the distinct words.
  size_t cap = 256, ndistinct = 0;
  int shift = 64 - 8;
  while (cap < nwords / 2) {
    cap <<= 1;
    shift--;
  }
  uint32_t *table = static_cast<uint32_t *>(PyMem_Calloc(cap, sizeof(uint32_t)));
  Distinct *distinct = table ? static_cast<Distinct *>(PyMem_Malloc(cap / 2 * sizeof(Distinct))) : nullptr;
  if (!distinct) {
    PyMem_Free(table);
    PyErr_NoMemory();
    return -1;
  }
  auto slot_of = [&](PyObject *w) {
    return static_cast<size_t>((reinterpret_cast<uintptr_t>(w) >> 4) * 0x9E3779B97F4A7C15ull) >> shift;
  };
  for (size_t i = 0; i < nwords; i++) {
    PyObject *w = words[i];
    for (size_t h = slot_of(w);; h = (h + 1) & (cap - 1)) {
      uint32_t at = table[h];
      if (at == 0) {
        distinct[ndistinct] = {w, 1};
        table[h] = static_cast<uint32_t>(++ndistinct);
        break;
      }
      if (distinct[at - 1].w == w) {
        distinct[at - 1].n++;
        break;
      }
    }
    if (ndistinct * 2 < cap) continue;
    // full to half: twice the size, the distinct words filed again
    const size_t new_cap = cap * 2;
    uint32_t *t2 = static_cast<uint32_t *>(PyMem_Calloc(new_cap, sizeof(uint32_t)));
    Distinct *d2 = t2 ? static_cast<Distinct *>(PyMem_Realloc(distinct, new_cap / 2 * sizeof(Distinct))) : nullptr;
    if (!d2) {
      PyMem_Free(t2);
      PyMem_Free(table);
      PyMem_Free(distinct);
      PyErr_NoMemory();
      return -1;
    }
    PyMem_Free(table);
    table = t2;
    distinct = d2;
    cap = new_cap;
    shift--;
    for (size_t k = 0; k < ndistinct; k++) {
      size_t h = slot_of(distinct[k].w);
      while (table[h] != 0) h = (h + 1) & (cap - 1);
      table[h] = static_cast<uint32_t>(k + 1);
    }
  }
  PyMem_Free(table);
  // The entries go into a dict sized for them at once and are then taken
  // over by the (empty) dict given: one table, no growth step by step, and
  // the same entries in the same order.
  PyObject *fresh = _PyDict_NewPresized(static_cast<Py_ssize_t>(ndistinct));
  if (!fresh) {
    PyMem_Free(distinct);
    return -1;
  }
  int rc = 0;
  for (size_t k = 0; k < ndistinct && rc == 0; k++) {
    Py_ssize_t total;
    if (__builtin_mul_overflow(distinct[k].n, diff, &total)) {
      PyErr_SetString(PyExc_OverflowError, "word count out of range");
      rc = -1;
      break;
    }
    PyObject *v = PyLong_FromSsize_t(total);
    if (!v) {
      rc = -1;
      break;
    }
    const Py_ssize_t before = PyDict_GET_SIZE(fresh);
    PyObject *cur = PyDict_SetDefault(fresh, distinct[k].w, v);  // borrowed
    Py_DECREF(v);
    if (!cur) {
      rc = -1;
    } else if (PyDict_GET_SIZE(fresh) == before) {
      // an equal word held by another object came first
      Py_ssize_t count;
      if (!PyLong_CheckExact(cur) || ((count = PyLong_AsSsize_t(cur)) == -1 && PyErr_Occurred()) ||
          __builtin_add_overflow(count, total, &count)) {
        PyErr_Clear();
        PyErr_SetString(PyExc_OverflowError, "word count out of range");
        rc = -1;
      } else {
        PyObject *sum = PyLong_FromSsize_t(count);
        rc = sum ? PyDict_SetItem(fresh, distinct[k].w, sum) : -1;
        Py_XDECREF(sum);
      }
    }
  }
  // the given dict is still empty: nothing above runs code of its own
  if (rc == 0) rc = PyDict_Update(word_dict, fresh);
  Py_DECREF(fresh);
  PyMem_Free(distinct);
  return rc;
}

static bool HasOwnWordSteps(CStmtSpan *span) {
  return Py_IS_TYPE(span, &CStmtSpanType) && span->vtab->UpdateWordDicts == Span_UpdateWordDicts &&
         span->vtab->_GetWords == Span_GetWords && span->vtab->_UpdateSingleWordDict == Span_UpdateSingleWordDict;
}

// What the words of the spans of `seq` after the i-th are read from is
// asked for from memory, the nearer spans a step further: a span 8 ahead
// (the object), 4 ahead (its token and id tuples and the word spots' slot of
// its ids) and 2 ahead (the tokens that hold its words, or its first ones).
// A file's spans were most often made long before their words are counted
// and are out of the caches; the waits then overlap instead of coming one
// after another. Only the objects the spans hold now are read.
static inline void PrefetchWordsAhead(PyObject *seq, Py_ssize_t i, Py_ssize_t n) {
  if (i + 8 < n) {
    const char *o = reinterpret_cast<const char *>(PyTuple_GET_ITEM(seq, i + 8));
    Prefetch(o);
    Prefetch(o + 64);
  }
  if (i + 4 < n) {
    PyObject *o = PyTuple_GET_ITEM(seq, i + 4);
    if (Py_IS_TYPE(o, &CStmtSpanType)) {
      CStmtSpan *span = reinterpret_cast<CStmtSpan *>(o);
      const char *toks = reinterpret_cast<const char *>(span->fToks);
      Prefetch(toks);
      Prefetch(toks + 64);
      Prefetch(span->fTokTypes);
      if (gWordSpots) Prefetch(&gWordSpots[WordSpotsSlotOf(span->fTokTypes)]);
    }
  }
  if (i + 2 < n) {
    PyObject *o = PyTuple_GET_ITEM(seq, i + 2);
    if (Py_IS_TYPE(o, &CStmtSpanType)) {
      CStmtSpan *span = reinterpret_cast<CStmtSpan *>(o);
      PyObject *toks = span->fToks;
      if (PyTuple_CheckExact(toks)) {
        const Py_ssize_t nt = PyTuple_GET_SIZE(toks);
        const WordSpots *spots = gWordSpots ? &gWordSpots[WordSpotsSlotOf(span->fTokTypes)] : nullptr;
        if (spots && spots->ids == span->fTokTypes && spots->count >= 0) {
          for (int k = 0; k < spots->count; k++)
            if (spots->index[k] < nt) Prefetch(PyTuple_GET_ITEM(toks, spots->index[k]));
        } else {
          for (Py_ssize_t k = 0; k < nt && k < 8; k++) Prefetch(PyTuple_GET_ITEM(toks, k));
        }
      }
    }
  }
}

// span.UpdateWordDicts(diff, code_dict, str_dict, comment_dict) for every
// span of a sequence, in order. When the three dicts are distinct, the words
// of consecutive spans of this type are gathered and counted as one list
// per dict (the same counts, in the same order, as span after span); any
// other span has its own method called, after the words gathered before it
// are counted. Returns None, or null with an exception set (the spans before
// the one that failed are counted).
extern "C" __attribute__((visibility("default"))) PyObject *TvStmtspanUpdateWordDictsOfSpans(
    PyObject *spans, Py_ssize_t diff, PyObject *code_dict, PyObject *str_dict, PyObject *comment_dict);

PyObject *TvStmtspanUpdateWordDictsOfSpans(PyObject *spans, Py_ssize_t diff, PyObject *code_dict,
                                           PyObject *str_dict, PyObject *comment_dict) {
  PyObject *dicts[3] = {code_dict, str_dict, comment_dict};
  for (PyObject *d : dicts)
    if (!PyDict_Check(d)) {
      tvb::RaiseExpected("dict", d);
      return nullptr;
    }
  PyObject *seq = PySequence_Tuple(spans);
  if (!seq) return nullptr;
  const bool gather = code_dict != str_dict && code_dict != comment_dict && str_dict != comment_dict;
  WordLists words(true);
  auto count_gathered = [&]() -> int {
    for (int k = 0; k < 3; k++) {
      int rc = CountWordsOfList(diff, words.w[k].begin(), words.w[k].size(), dicts[k]);
      words.w[k].Truncate(0);
      if (rc < 0) return -1;
    }
    return 0;
  };
  PyObject *diff_obj = nullptr;
  int rc = 0;
  for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(seq); i < n && rc == 0; i++) {
    PrefetchWordsAhead(seq, i, n);
    PyObject *item = PyTuple_GET_ITEM(seq, i);
    CStmtSpan *span = reinterpret_cast<CStmtSpan *>(item);
    if (gather && HasOwnWordSteps(span)) {
      const size_t before[3] = {words.w[0].size(), words.w[1].size(), words.w[2].size()};
      if (CollectWords(span, 1, words) < 0) {
        // the span counts nothing; the ones before it are counted
        for (int k = 0; k < 3; k++) words.w[k].Truncate(before[k]);
        PyObject *et, *ev, *tb;
        PyErr_Fetch(&et, &ev, &tb);
        if (count_gathered() < 0) PyErr_Clear();
        PyErr_Restore(et, ev, tb);
        rc = -1;
      }
      continue;
    }
    if (count_gathered() < 0) {
      rc = -1;
      break;
    }
    PyObject *r;
    if (Py_IS_TYPE(item, &CStmtSpanType)) {
      r = span->vtab->UpdateWordDicts(span, diff, code_dict, str_dict, comment_dict, 0);
    } else {
      if (!diff_obj && !(diff_obj = PyLong_FromSsize_t(diff))) {
        rc = -1;
        break;
      }
      static PyObject *name = nullptr;
      if (!name && !(name = PyUnicode_InternFromString("UpdateWordDicts"))) {
        rc = -1;
        break;
      }
      PyObject *args[5] = {item, diff_obj, code_dict, str_dict, comment_dict};
      r = PyObject_VectorcallMethod(name, args, 5 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    }
    if (!r) rc = -1;
    Py_XDECREF(r);
  }
  if (rc == 0) rc = count_gathered();
  Py_XDECREF(diff_obj);
  Py_DECREF(seq);
  if (rc < 0) return nullptr;
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Python-visible methods

static PyObject *Py_Span_Copy(CStmtSpan *self, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
  if (tvb::NoArgs("Copy", nargs, kwnames) < 0) return nullptr;
  return self->vtab->Copy(self, 0);
}

static PyObject *Py_Span_deepcopy(CStmtSpan *self, PyObject *const *args, Py_ssize_t nargs,
                                  PyObject *kwnames) {
  static const char *const kw[] = {"memo", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("__deepcopy__", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  return self->vtab->Copy(self, 0);
}

static int IndexAndFlag(const char *fname, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                        Py_ssize_t *i, int *flag) {
  static const char *const kw[] = {"i", "skip_error_prefix", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs(fname, args, nargs, kwnames, kw, 1, 2, a) < 0) return -1;
  if (!PyIndex_Check(a[0])) {
    PyErr_Format(PyExc_TypeError, "an integer is required");
    return -1;
  }
  *i = PyNumber_AsSsize_t(a[0], PyExc_IndexError);
  if (*i == -1 && PyErr_Occurred()) return -1;
  *flag = 0;
  if (a[1] && (*flag = tvb::AsBool(a[1])) < 0) return -1;
  return 0;
}

static PyObject *Py_Span_GetTokenString(CStmtSpan *self, PyObject *const *args, Py_ssize_t nargs,
                                        PyObject *kwnames) {
  Py_ssize_t i;
  int flag;
  if (IndexAndFlag("GetTokenString", args, nargs, kwnames, &i, &flag) < 0) return nullptr;
  GetTokenStringOpt o = {1, flag};
  return self->vtab->GetTokenString(self, i, 0, &o);
}

static PyObject *Py_Span_GetTokenType(CStmtSpan *self, PyObject *const *args, Py_ssize_t nargs,
                                      PyObject *kwnames) {
  Py_ssize_t i;
  int flag;
  if (IndexAndFlag("GetTokenType", args, nargs, kwnames, &i, &flag) < 0) return nullptr;
  GetTokenTypeOpt o = {1, flag};
  int r = self->vtab->GetTokenType(self, i, 0, &o);
  if (r == -1 && PyErr_Occurred()) return nullptr;
  return PyLong_FromLong(r);
}

static PyObject *Py_Span_AppendTypeEquiv(CStmtSpan *self, PyObject *const *args, Py_ssize_t nargs,
                                         PyObject *kwnames) {
  static const char *const kw[] = {"name", "ibytes", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("AppendTypeEquiv", args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  return self->vtab->AppendTypeEquiv(self, a[0], a[1], 0);
}

static PyObject *Py_Span_AppendArgTypeEquiv(CStmtSpan *self, PyObject *const *args, Py_ssize_t nargs,
                                            PyObject *kwnames) {
  static const char *const kw[] = {"name", "ibytes", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("AppendArgTypeEquiv", args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  return self->vtab->AppendArgTypeEquiv(self, a[0], a[1], 0);
}

static PyObject *Py_Span_SetLineRange(CStmtSpan *self, PyObject *const *args, Py_ssize_t nargs,
                                      PyObject *kwnames) {
  static const char *const kw[] = {"first_lineno", "line_count", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("SetLineRange", args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  return self->vtab->SetLineRange(self, a[0], a[1], 0);
}

static PyObject *Py_Span_SetParsed(CStmtSpan *self, PyObject *const *args, Py_ssize_t nargs,
                                   PyObject *kwnames) {
  static const char *const kw[] = {"parsed", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("SetParsed", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  return self->vtab->SetParsed(self, a[0], 0);
}

static PyObject *Py_Span_SetScopeName(CStmtSpan *self, PyObject *const *args, Py_ssize_t nargs,
                                      PyObject *kwnames) {
  static const char *const kw[] = {"scope_name", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("SetScopeName", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  return self->vtab->SetScopeName(self, a[0], 0);
}

static PyObject *Py_Span_SetLocalScopeName(CStmtSpan *self, PyObject *const *args, Py_ssize_t nargs,
                                           PyObject *kwnames) {
  static const char *const kw[] = {"scope_name", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("SetLocalScopeName", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  return self->vtab->SetLocalScopeName(self, a[0], 0);
}

static PyObject *Py_Span_ClearDerivedInfo(CStmtSpan *self, PyObject *const *, Py_ssize_t nargs,
                                          PyObject *kwnames) {
  if (tvb::NoArgs("ClearDerivedInfo", nargs, kwnames) < 0) return nullptr;
  return self->vtab->ClearDerivedInfo(self, 0);
}

PyObject *SpanExpLogicalsOf(PyObject *span) {
  static PyObject *empty = nullptr;
  if (!empty && !(empty = PyTuple_New(0))) return nullptr;
  PyObject *emb = Py_IS_TYPE(span, &CStmtSpanType) ? reinterpret_cast<CStmtSpan *>(span)->_fEmbeddedExpInfo
                                                   : Py_None;
  if (emb == Py_None) return empty;
  if (!Py_IS_TYPE(emb, &EmbeddedType)) {
    PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to tervan.stmtspan._CEmbeddedExpInfo",
                 Py_TYPE(emb)->tp_name);
    return nullptr;
  }
  PyObject *nested = reinterpret_cast<_CEmbeddedExpInfo *>(emb)->fExpLogicals;
  if (!PyTuple_Check(nested) || PyTuple_GET_SIZE(nested) == 0) return empty;
  return nested;
}

static int IntAttr(PyObject *o, const char *name, Py_ssize_t *out) {
  PyObject *v = PyObject_GetAttrString(o, name);
  if (!v) return -1;
  int rc = tvb::AsSsize(v, out);
  Py_DECREF(v);
  return rc;
}

static PyObject *Py_Span_GetExpLogicals(CStmtSpan *self, PyObject *const *args, Py_ssize_t nargs,
                                        PyObject *kwnames) {
  static const char *const kw[] = {"lineno", "col", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("GetExpLogicals", args, nargs, kwnames, kw, 0, 2, a) < 0) return nullptr;
  Py_ssize_t lineno = -1, col = -1;
  if ((a[0] && tvb::AsSsize(a[0], &lineno) < 0) || (a[1] && tvb::AsSsize(a[1], &col) < 0)) return nullptr;
  if (col != -1 && lineno == -1) {
    PyErr_SetString(PyExc_ValueError, "Must specify a lineno when specifying a col");
    return nullptr;
  }
  PyObject *nested = SpanExpLogicalsOf(reinterpret_cast<PyObject *>(self));
  if (!nested) return nullptr;
  if (PyTuple_GET_SIZE(nested) == 0 || lineno == -1) {
    Py_INCREF(nested);
    return nested;
  }
  Py_INCREF(nested);
  PyObject *out = PyList_New(0);
  if (!out) {
    Py_DECREF(nested);
    return nullptr;
  }
  for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(nested); k++) {
    PyObject *e = PyTuple_GET_ITEM(nested, k);
    Py_ssize_t first, count, fcol, rel;
    if (IntAttr(e, "fFirstLine", &first) < 0) goto fail;
    bool pass;
    if (col == -1) {
      if (IntAttr(e, "fLineCount", &count) < 0) goto fail;
      // wide arithmetic: the attributes of a restored entry may be any ints
      pass = first <= lineno && (__int128)lineno <= (__int128)first + count - 1;
    } else {
      if (first < lineno) {
        pass = true;
      } else if (first == lineno) {
        if (IntAttr(e, "fFirstCol", &fcol) < 0) goto fail;
        pass = fcol <= col;
      } else {
        pass = false;
      }
      if (pass) {
        PyObject *endpos = PyObject_CallMethod(e, "_GetEndPosition", nullptr);
        if (!endpos) goto fail;
        PyObject *here;
        if (__builtin_sub_overflow(lineno, first, &rel)) {
          PyObject *a = PyLong_FromSsize_t(lineno), *b = a ? PyLong_FromSsize_t(first) : nullptr;
          PyObject *d = b ? PyNumber_Subtract(a, b) : nullptr;
          PyObject *c = d ? PyLong_FromSsize_t(col) : nullptr;
          here = c ? PyTuple_Pack(2, d, c) : nullptr;
          Py_XDECREF(a);
          Py_XDECREF(b);
          Py_XDECREF(d);
          Py_XDECREF(c);
        } else {
          here = NewPair(rel, col);
        }
        if (!here) {
          Py_DECREF(endpos);
          goto fail;
        }
        int before = PyObject_RichCompareBool(endpos, here, Py_LT);
        Py_DECREF(endpos);
        Py_DECREF(here);
        if (before < 0) goto fail;
        pass = !before;
      }
    }
    if (pass && PyList_Append(out, e) < 0) goto fail;
  }
  Py_DECREF(nested);
  {
    PyObject *t = PyList_AsTuple(out);
    Py_DECREF(out);
    return t;
  }
fail:
  Py_DECREF(nested);
  Py_DECREF(out);
  return nullptr;
}

static PyObject *Py_Span_GetEndPosition(CStmtSpan *self, PyObject *const *args, Py_ssize_t nargs,
                                        PyObject *kwnames) {
  static const char *const kw[] = {"token_i", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("_GetEndPosition", args, nargs, kwnames, kw, 0, 1, a) < 0) return nullptr;
  Py_ssize_t token_i = -1;
  if (a[0] && tvb::AsSsize(a[0], &token_i) < 0) return nullptr;
  if (token_i == -1 && self->fEndPosition != Py_None) {
    Py_INCREF(self->fEndPosition);
    return self->fEndPosition;
  }
  Py_ssize_t n = PyTuple_Check(self->fToks) ? PyTuple_GET_SIZE(self->fToks) : 0;
  if (token_i < 0 || token_i >= n) token_i = n - 1;
  if (token_i < 0) {
    PyErr_SetString(PyExc_IndexError, "tuple index out of range");
    return nullptr;
  }
  if (!PyTuple_Check(self->fPositions) || token_i >= PyTuple_GET_SIZE(self->fPositions)) {
    PyErr_SetString(PyExc_IndexError, "tuple index out of range");
    return nullptr;
  }
  Py_ssize_t row, col;
  PyObject *tok = PyTuple_GET_ITEM(self->fToks, token_i);  // held across the conversion of the pair
  Py_INCREF(tok);
  PyObject *r = UnpackPair(PyTuple_GET_ITEM(self->fPositions, token_i), &row, &col) < 0
                    ? nullptr
                    : FindTokenEndPositionImpl(tok, row, col);
  Py_DECREF(tok);
  return r;
}

static PyObject *Py_Span_ConvertTokens(CStmtSpan *, PyObject *const *args, Py_ssize_t nargs,
                                       PyObject *kwnames) {
  static const char *const kw[] = {"toks", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("_ConvertTokens", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  Py_RETURN_NONE;
}

static PyObject *Py_Span_JoinAndReplace(CStmtSpan *, PyObject *const *args, Py_ssize_t nargs,
                                        PyObject *kwnames) {
  static const char *const kw[] = {"tok_str_list", "tok_type_list", "positions_list", "line_text", nullptr};
  PyObject *a[4];
  if (tvb::ParseArgs("_JoinAndReplaceFstringTokens", args, nargs, kwnames, kw, 4, 4, a) < 0) return nullptr;
  Py_RETURN_NONE;
}

static PyObject *Py_Span_GetWords(CStmtSpan *self, PyObject *const *args, Py_ssize_t nargs,
                                  PyObject *kwnames) {
  static const char *const kw[] = {"include_exp_logicals", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("_GetWords", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  int inc = tvb::AsBool(a[0]);
  if (inc < 0) return nullptr;
  return self->vtab->_GetWords(self, inc, 0);
}

static PyObject *Py_Span_UpdateWordDicts(CStmtSpan *self, PyObject *const *args, Py_ssize_t nargs,
                                         PyObject *kwnames) {
  static const char *const kw[] = {"diff", "code_word_dict", "str_word_dict", "comment_word_dict", nullptr};
  PyObject *a[4];
  Py_ssize_t diff;
  long small_diff;
  if (nargs == 4 && !kwnames && SmallIntValue(args[0], &small_diff) && PyDict_CheckExact(args[1]) &&
      PyDict_CheckExact(args[2]) && PyDict_CheckExact(args[3]))  // the usual call: no conversions to make
    return self->vtab->UpdateWordDicts(self, small_diff, args[1], args[2], args[3], 0);
  if (tvb::ParseArgs("UpdateWordDicts", args, nargs, kwnames, kw, 4, 4, a) < 0 || tvb::AsSsize(a[0], &diff) < 0 ||
      tvb::CheckArgType(a[1], &PyDict_Type, "code_word_dict") < 0 ||
      tvb::CheckArgType(a[2], &PyDict_Type, "str_word_dict") < 0 ||
      tvb::CheckArgType(a[3], &PyDict_Type, "comment_word_dict") < 0)
    return nullptr;
  return self->vtab->UpdateWordDicts(self, diff, a[1], a[2], a[3], 0);
}

static PyObject *Py_Span_UpdateSingleWordDict(CStmtSpan *self, PyObject *const *args, Py_ssize_t nargs,
                                              PyObject *kwnames) {
  static const char *const kw[] = {"diff", "word_list", "word_dict", nullptr};
  PyObject *a[3];
  Py_ssize_t diff;
  if (tvb::ParseArgs("_UpdateSingleWordDict", args, nargs, kwnames, kw, 3, 3, a) < 0 ||
      tvb::AsSsize(a[0], &diff) < 0 || tvb::CheckArgType(a[1], &PyList_Type, "word_list") < 0 ||
      tvb::CheckArgType(a[2], &PyDict_Type, "word_dict") < 0)
    return nullptr;
  return self->vtab->_UpdateSingleWordDict(self, diff, a[1], a[2], 0);
}

static PyObject *Span_GetTokens(CStmtSpan *self, void *) {
  if (!PyTuple_Check(self->fToks) || !PyTuple_Check(self->fPositions)) return PyTuple_New(0);
  Py_ssize_t n = PyTuple_GET_SIZE(self->fToks);
  if (PyTuple_GET_SIZE(self->fPositions) < n) n = PyTuple_GET_SIZE(self->fPositions);
  PyObject *t = PyTuple_New(n);
  if (!t) return nullptr;
  for (Py_ssize_t i = 0; i < n; i++) {
    PyObject *p = PyTuple_Pack(2, PyTuple_GET_ITEM(self->fToks, i), PyTuple_GET_ITEM(self->fPositions, i));
    if (!p) {
      Py_DECREF(t);
      return nullptr;
    }
    PyTuple_SET_ITEM(t, i, p);
  }
  return t;
}

static PyObject *Span_reduce(CStmtSpan *self, PyObject *) {
  HandOutPairList(self, self->fTypeEquivs);
  HandOutPairList(self, self->fArgTypeEquivs);
  PyObject *state = Py_BuildValue(
      "(OOOOiiiiiiiiiOOOOOOO)", self->fType, self->fToks, self->fTokTypes, self->fPositions, (int)self->fParsed,
      (int)self->fTabsInIndent, (int)self->fSpacesInIndent, (int)self->fIncomplete, (int)self->fIndentLevel,
      (int)self->fFirstLine, (int)self->fFirstCol, (int)self->fLineCount, (int)self->fTokenCount,
      self->fTypeEquivs, self->fArgTypeEquivs, self->fLocalScopeName, self->fLineText, self->fScopeName,
      self->fEndPosition, self->_fEmbeddedExpInfo);
  if (!state) return nullptr;
  PyObject *r = tvb::ReduceWith(gModule, "_RestoreCStmtSpan", reinterpret_cast<PyObject *>(self), state);
  Py_DECREF(state);
  return r;
}

static PyMethodDef kSpanMethods[] = {
    {"_Init", TV_FAST(Py_Span_Init), nullptr},
    {"Copy", TV_FAST(Py_Span_Copy), nullptr},
    {"__deepcopy__", TV_FAST(Py_Span_deepcopy), nullptr},
    {"GetTokenString", TV_FAST(Py_Span_GetTokenString), nullptr},
    {"GetTokenType", TV_FAST(Py_Span_GetTokenType), nullptr},
    {"AppendTypeEquiv", TV_FAST(Py_Span_AppendTypeEquiv), nullptr},
    {"AppendArgTypeEquiv", TV_FAST(Py_Span_AppendArgTypeEquiv), nullptr},
    {"SetLineRange", TV_FAST(Py_Span_SetLineRange), nullptr},
    {"SetParsed", TV_FAST(Py_Span_SetParsed), nullptr},
    {"SetScopeName", TV_FAST(Py_Span_SetScopeName), nullptr},
    {"SetLocalScopeName", TV_FAST(Py_Span_SetLocalScopeName), nullptr},
    {"ClearDerivedInfo", TV_FAST(Py_Span_ClearDerivedInfo), nullptr},
    {"GetExpLogicals", TV_FAST(Py_Span_GetExpLogicals), nullptr},
    {"_GetEndPosition", TV_FAST(Py_Span_GetEndPosition), nullptr},
    {"_ConvertTokens", TV_FAST(Py_Span_ConvertTokens), nullptr},
    {"_JoinAndReplaceFstringTokens", TV_FAST(Py_Span_JoinAndReplace), nullptr},
    {"_GetWords", TV_FAST(Py_Span_GetWords), nullptr},
    {"UpdateWordDicts", TV_FAST(Py_Span_UpdateWordDicts), nullptr},
    {"_UpdateSingleWordDict", TV_FAST(Py_Span_UpdateSingleWordDict), nullptr},
    {"__reduce__", reinterpret_cast<PyCFunction>(Span_reduce), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

#define SPAN_OBJ(name) {#name, T_OBJECT, offsetof(CStmtSpan, name), READONLY, nullptr}
#define SPAN_I8(name) {#name, T_BYTE, offsetof(CStmtSpan, name), READONLY, nullptr}
#define SPAN_I32(name) {#name, T_INT, offsetof(CStmtSpan, name), READONLY, nullptr}
static PyMemberDef kSpanMembers[] = {
    SPAN_OBJ(fType),          SPAN_OBJ(fToks),          SPAN_OBJ(fTokTypes),   SPAN_OBJ(fPositions),
    SPAN_I8(fParsed),         SPAN_I8(fTabsInIndent),   SPAN_I8(fSpacesInIndent), SPAN_I8(fIncomplete),
    SPAN_I32(fIndentLevel),   SPAN_I32(fFirstLine),     SPAN_I32(fFirstCol),   SPAN_I32(fLineCount),
    SPAN_I32(fTokenCount),    SPAN_OBJ(fLocalScopeName),
    SPAN_OBJ(fLineText),      SPAN_OBJ(fScopeName),     SPAN_OBJ(fEndPosition), SPAN_OBJ(_fEmbeddedExpInfo),
    {nullptr, 0, 0, 0, nullptr}};

// The pair lists, read by Python code (see HandOutPairList); read-only as
// the other fields.
template <PyObject *CStmtSpan::*kField>
static PyObject *Span_GetPairList(CStmtSpan *self, void *) {
  PyObject *list = self->*kField;
  if (!list) Py_RETURN_NONE;
  HandOutPairList(self, list);
  return Py_NewRef(list);
}

static int Span_SetReadOnly(CStmtSpan *, PyObject *, void *) {
  PyErr_SetString(PyExc_AttributeError, "readonly attribute");
  return -1;
}

static PyGetSetDef kSpanGetSet[] = {
    {"fTokens", reinterpret_cast<getter>(Span_GetTokens), nullptr, nullptr, nullptr},
    {"fTypeEquivs", reinterpret_cast<getter>(Span_GetPairList<&CStmtSpan::fTypeEquivs>),
     reinterpret_cast<setter>(Span_SetReadOnly), nullptr, nullptr},
    {"fArgTypeEquivs", reinterpret_cast<getter>(Span_GetPairList<&CStmtSpan::fArgTypeEquivs>),
     reinterpret_cast<setter>(Span_SetReadOnly), nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// ---------------------------------------------------------------------------
// _CEmbeddedExpInfo

static constexpr ObjectFieldList<_CEmbeddedExpInfo, 4> kEmbFields = {
    &_CEmbeddedExpInfo::fAllToks, &_CEmbeddedExpInfo::fAllTokTypes, &_CEmbeddedExpInfo::fAllPositions,
    &_CEmbeddedExpInfo::fExpLogicals};

static PyObject *Emb_alloc(PyTypeObject *type) {
  return reinterpret_cast<PyObject *>(AllocRecord(type, &gEmbeddedVtab, kEmbFields));
}

static PyObject *Emb_new(PyTypeObject *type, PyObject *, PyObject *) { return Emb_alloc(type); }

static int Emb_fill(_CEmbeddedExpInfo *self, PyObject *exp_logicals, PyObject *toks, PyObject *tok_types,
                    PyObject *positions) {
  if (StoreAsTuples({&self->fAllToks, &self->fAllTokTypes, &self->fAllPositions}, {toks, tok_types, positions}) < 0)
    return -1;
  PyObject *e = exp_logicals == Py_None ? PyTuple_New(0) : PySequence_Tuple(exp_logicals);
  if (!e) return -1;
  Py_SETREF(self->fExpLogicals, e);
  return 0;
}

PyObject *NewEmbedded(PyObject *exp_logicals, PyObject *toks, PyObject *tok_types, PyObject *positions) {
  PyObject *o = Emb_alloc(&EmbeddedType);
  if (!o) return nullptr;
  if (Emb_fill(reinterpret_cast<_CEmbeddedExpInfo *>(o), exp_logicals, toks, tok_types, positions) < 0) {
    Py_DECREF(o);
    return nullptr;
  }
  return o;
}

static int Emb_init(_CEmbeddedExpInfo *self, PyObject *args, PyObject *kwds) {
  static const char *const kw[] = {"exp_logicals", "toks", "tok_types", "positions", nullptr};
  PyObject *a[4];
  if (tvb::ParseTupleArgs("__init__", args, kwds, kw, 4, 4, a) < 0) return -1;
  return Emb_fill(self, a[0], a[1], a[2], a[3]);
}

static int Emb_traverse(_CEmbeddedExpInfo *self, visitproc visit, void *arg) {
  return VisitFields(self, kEmbFields, visit, arg);
}

static int Emb_clear(_CEmbeddedExpInfo *self) {
  ClearFieldsToNone(self, kEmbFields);
  return 0;
}

static void Emb_dealloc(_CEmbeddedExpInfo *self) {
  PyObject_GC_UnTrack(self);
  ReleaseFields(self, kEmbFields);
  Py_TYPE(self)->tp_free(reinterpret_cast<PyObject *>(self));
}

static PyObject *EmbCopyMemo(_CEmbeddedExpInfo *self, PyObject *memo) {
  PyObject *nested;
  PyObject *flat = self->fExpLogicals;
  Py_INCREF(flat);
  if (!PyTuple_Check(flat) || PyTuple_GET_SIZE(flat) == 0) {
    nested = PyTuple_New(0);
  } else {
    Py_ssize_t n = PyTuple_GET_SIZE(flat);
    nested = PyTuple_New(n);
    for (Py_ssize_t k = 0; nested && k < n; k++) {
      PyObject *e = PyTuple_GET_ITEM(flat, k);
      PyObject *c = Py_IS_TYPE(e, &CStmtSpanType) ? SpanCopyMemo(reinterpret_cast<CStmtSpan *>(e), memo)
                                                  : PyObject_CallMethod(e, "Copy", nullptr);
      if (!c) {
        Py_CLEAR(nested);
        break;
      }
      PyTuple_SET_ITEM(nested, k, c);
    }
  }
  Py_DECREF(flat);
  if (!nested) return nullptr;
  PyObject *r = NewEmbedded(nested, self->fAllToks, self->fAllTokTypes, self->fAllPositions);
  Py_DECREF(nested);
  return r;
}

// slot 0 of _CEmbeddedExpInfo
static PyObject *Emb_Copy(_CEmbeddedExpInfo *self, int) { return CopyWithOwnMemo(self, EmbCopyMemo); }

static PyObject *Py_Emb_Copy(_CEmbeddedExpInfo *self, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
  if (tvb::NoArgs("Copy", nargs, kwnames) < 0) return nullptr;
  return self->vtab->Copy(self, 0);
}

static PyObject *Emb_reduce(_CEmbeddedExpInfo *self, PyObject *) {
  PyObject *state = PyTuple_Pack(4, self->fAllToks, self->fAllTokTypes, self->fAllPositions, self->fExpLogicals);
  if (!state) return nullptr;
  PyObject *r = tvb::ReduceWith(gModule, "_RestoreCEmbeddedExpInfo", reinterpret_cast<PyObject *>(self), state);
  Py_DECREF(state);
  return r;
}

static PyMethodDef kEmbMethods[] = {
    {"Copy", TV_FAST(Py_Emb_Copy), nullptr},
    {"__reduce__", reinterpret_cast<PyCFunction>(Emb_reduce), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

#define EMB_OBJ(name) {#name, T_OBJECT, offsetof(_CEmbeddedExpInfo, name), READONLY, nullptr}
static PyMemberDef kEmbMembers[] = {EMB_OBJ(fAllToks), EMB_OBJ(fAllTokTypes), EMB_OBJ(fAllPositions),
                                    EMB_OBJ(fExpLogicals), {nullptr, 0, 0, 0, nullptr}};

// ---------------------------------------------------------------------------
// Restore functions (pickling)

static int CheckSubtype(PyObject *cls, PyTypeObject *type) {
  if (PyType_Check(cls) && PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(cls), type)) return 0;
  PyErr_Format(PyExc_TypeError, "%.200s is not a subtype of %.200s", Py_TYPE(cls)->tp_name, type->tp_name);
  return -1;
}

static PyObject *Py_RestoreSpan(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"cls", "state", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("_RestoreCStmtSpan", args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  if (CheckSubtype(a[0], &CStmtSpanType) < 0 || StateTuple(a[1], 20) < 0) return nullptr;
  PyObject *st = a[1];
  // The state comes from outside: the record's invariants are checked
  // (modules built against the layout trust fTokenCount == len(fToks)).
  {
    static const int str_idx[] = {0, 15, 16, 17};
    static const int tuple_idx[] = {1, 2, 3, 18};
    static const int list_idx[] = {13, 14};
    for (int k : str_idx)
      if (CheckStrOrNone(PyTuple_GET_ITEM(st, k), "state") < 0) return nullptr;
    for (int k : tuple_idx)
      if (CheckTupleOrNone(PyTuple_GET_ITEM(st, k), "state") < 0) return nullptr;
    for (int k : list_idx)
      if (tvb::CheckArgType(PyTuple_GET_ITEM(st, k), &PyList_Type, "state") < 0) return nullptr;
    PyObject *toks = PyTuple_GET_ITEM(st, 1);
    Py_ssize_t ntoks = toks == Py_None ? 0 : PyTuple_GET_SIZE(toks);
    int32_t count;
    if (ToInt32(PyTuple_GET_ITEM(st, 12), &count) < 0) return nullptr;
    if (count != ntoks) {
      PyErr_SetString(PyExc_ValueError, "invalid state: the token count does not match the tokens");
      return nullptr;
    }
  }
  auto *s = reinterpret_cast<CStmtSpan *>(Span_alloc_empty(reinterpret_cast<PyTypeObject *>(a[0])));
  if (!s) return nullptr;
  int8_t *i8[4] = {&s->fParsed, &s->fTabsInIndent, &s->fSpacesInIndent, &s->fIncomplete};
  int32_t *i32[5] = {&s->fIndentLevel, &s->fFirstLine, &s->fFirstCol, &s->fLineCount, &s->fTokenCount};
  for (int k = 0; k < 4; k++)
    if (ToInt8(PyTuple_GET_ITEM(st, 4 + k), i8[k]) < 0) goto fail;
  for (int k = 0; k < 5; k++)
    if (ToInt32(PyTuple_GET_ITEM(st, 8 + k), i32[k]) < 0) goto fail;
  {
    static const int idx[11] = {0, 1, 2, 3, 13, 14, 15, 16, 17, 18, 19};
    SetFieldsFromState(s, kSpanFields, st, idx);
  }
  return reinterpret_cast<PyObject *>(s);
fail:
  Py_DECREF(s);
  return nullptr;
}

static PyObject *Py_RestoreEmbedded(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"cls", "state", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("_RestoreCEmbeddedExpInfo", args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  if (CheckSubtype(a[0], &EmbeddedType) < 0 || StateTuple(a[1], 4) < 0) return nullptr;
  for (Py_ssize_t k = 0; k < 4; k++)
    if (tvb::CheckArgType(PyTuple_GET_ITEM(a[1], k), &PyTuple_Type, "state", false) < 0) return nullptr;
  auto *e = reinterpret_cast<_CEmbeddedExpInfo *>(Emb_alloc(reinterpret_cast<PyTypeObject *>(a[0])));
  if (!e) return nullptr;
  static const int idx[4] = {0, 1, 2, 3};
  SetFieldsFromState(e, kEmbFields, a[1], idx);
  return reinterpret_cast<PyObject *>(e);
}

PyMethodDef kSpanFunctionDefs[] = {
    {"_RestoreCStmtSpan", TV_FAST(Py_RestoreSpan), nullptr},
    {"_RestoreCEmbeddedExpInfo", TV_FAST(Py_RestoreEmbedded), nullptr},
    {nullptr, nullptr, 0, nullptr}};

int InitSpanTypes() {
  gSpanVtab._Init = SpanInit;
  gSpanVtab.Copy = Span_Copy;
  gSpanVtab.GetTokenString = Span_GetTokenString;
  gSpanVtab.GetTokenType = Span_GetTokenType;
  gSpanVtab.AppendTypeEquiv = Span_AppendTypeEquiv;
  gSpanVtab.AppendArgTypeEquiv = Span_AppendArgTypeEquiv;
  gSpanVtab.SetLineRange = Span_SetLineRange;
  gSpanVtab.SetParsed = Span_SetParsed;
  gSpanVtab.SetScopeName = Span_SetScopeName;
  gSpanVtab.SetLocalScopeName = Span_SetLocalScopeName;
  gSpanVtab.ClearDerivedInfo = Span_ClearDerivedInfo;
  gSpanVtab._GetWords = Span_GetWords;
  gSpanVtab.UpdateWordDicts = Span_UpdateWordDicts;
  gSpanVtab._UpdateSingleWordDict = Span_UpdateSingleWordDict;
  gEmbeddedVtab.Copy = Emb_Copy;

  SetRecordTypeSlots(CStmtSpanType,
                     "One logical line of Python source: line type, tokens, positions and nested spans.",
                     Span_new, Span_dealloc, Span_traverse, Span_clear, kSpanMethods, kSpanMembers);
  CStmtSpanType.tp_init = reinterpret_cast<initproc>(Span_init);
  CStmtSpanType.tp_getset = kSpanGetSet;

  SetRecordTypeSlots(EmbeddedType, "Tokens of a statement before its f-strings were joined, and its nested spans.",
                     Emb_new, Emb_dealloc, Emb_traverse, Emb_clear, kEmbMethods, kEmbMembers);
  EmbeddedType.tp_init = reinterpret_cast<initproc>(Emb_init);
  return 0;
}

}  // namespace stmtspan::impl
