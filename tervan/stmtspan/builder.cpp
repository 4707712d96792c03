// The span builder _CStmtSpanBuilder and the factory CreateLogical: token
// conversion, f-string joins, nested expression spans (f-string fields, type
// comments, string annotations) and the line-type finder.
#include "tervan/stmtspan/internal.h"

#include <string>

namespace stmtspan::impl {

using quickreach::TokenId;
namespace qr = quickreach;

_CStmtSpanBuilderVtab gBuilderVtab;
PyTypeObject BuilderType = {PyVarObject_HEAD_INIT(nullptr, 0) "tervan.stmtspan._CStmtSpanBuilder"};

using Builder = _CStmtSpanBuilder;

static constexpr ObjectFieldList<Builder, 9> kBuilderFields = {
    &Builder::fOrigToks,  &Builder::fOrigTokTypes, &Builder::fOrigPositions,
    &Builder::fToks,      &Builder::fTokTypes,     &Builder::fPositions,
    &Builder::fLineText,  &Builder::fListOfBytesForLineText, &Builder::_fExpLogicals};

// ---------------------------------------------------------------------------
// List access helpers (the working lists are lists or None).

static int NeedList(PyObject *l) {
  if (PyList_Check(l)) return 0;
  if (l == Py_None)
    RaiseNoneHasNoLen();
  else
    tvb::RaiseExpected("list", l);
  return -1;
}

// Python-style item access (negative counts from the end); borrowed.
static PyObject *ListItem(PyObject *l, Py_ssize_t i) {
  if (NeedList(l) < 0) return nullptr;
  Py_ssize_t n = PyList_GET_SIZE(l);
  if (i < 0) i += n;
  if (i < 0 || i >= n) {
    PyErr_SetString(PyExc_IndexError, "list index out of range");
    return nullptr;
  }
  return PyList_GET_ITEM(l, i);
}

// A token id as a C long; -1 with an exception set.
static inline int LongOf(PyObject *o, long *out) {
  long v = PyLong_AsLong(o);
  if (v == -1 && PyErr_Occurred()) return -1;
  *out = v;
  return 0;
}

static int IdAt(PyObject *ids, Py_ssize_t i, long *out) {
  PyObject *o = ListItem(ids, i);
  return o ? LongOf(o, out) : -1;
}

static int PosAt(PyObject *positions, Py_ssize_t i, Py_ssize_t *row, Py_ssize_t *col) {
  PyObject *o = ListItem(positions, i);
  if (!o) return -1;
  return UnpackPair(o, row, col);
}

static PyObject *StrTokAt(PyObject *toks, Py_ssize_t i) {
  PyObject *t = ListItem(toks, i);
  if (!t) return nullptr;
  if (!PyUnicode_CheckExact(t)) {
    tvb::RaiseExpected("unicode", t);
    return nullptr;
  }
  return t;
}

// ---------------------------------------------------------------------------
// Pool and factory

static PyObject *NewBuilder() {
  Builder *b = AllocRecord(&BuilderType, &gBuilderVtab, kBuilderFields);
  if (!b) return nullptr;
  b->fFirstLine = 0;
  return reinterpret_cast<PyObject *>(b);
}

static PyObject *ObtainBuilder() {
  if (!PyList_Check(gFreeBuilders)) {
    PyErr_SetString(PyExc_TypeError, "the builder pool is not a list");
    return nullptr;
  }
  Py_ssize_t n = PyList_GET_SIZE(gFreeBuilders);
  if (n == 0) return NewBuilder();
  // the last item leaves the list with its reference (as list.pop() does
  // without giving the storage back)
  PyObject *b = PyList_GET_ITEM(gFreeBuilders, n - 1);
  PyList_SET_ITEM(gFreeBuilders, n - 1, nullptr);
  Py_SET_SIZE(gFreeBuilders, n - 1);
  return b;
}

static int ReleaseBuilder(PyObject *b) {
  if (!PyList_Check(gFreeBuilders)) {
    PyErr_SetString(PyExc_TypeError, "the builder pool is not a list");
    return -1;
  }
  return PyList_Append(gFreeBuilders, b);
}

// Runs `make` with a builder taken from the pool and gives the builder back
// once it made a span.
template <class F>
static PyObject *WithPooledBuilder(F &&make) {
  if (tvb::EnterDeepCall(" while building nested spans")) return nullptr;
  PyObject *b = ObtainBuilder();
  if (!b) {
    Py_LeaveRecursiveCall();
    return nullptr;
  }
  if (!Py_IS_TYPE(b, &BuilderType)) {
    PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to tervan.stmtspan._CStmtSpanBuilder",
                 Py_TYPE(b)->tp_name);
    Py_DECREF(b);
    Py_LeaveRecursiveCall();
    return nullptr;
  }
  auto *builder = reinterpret_cast<Builder *>(b);
  PyObject *span = make(builder);
  if (span && ReleaseBuilder(b) < 0) Py_CLEAR(span);
  Py_DECREF(b);
  Py_LeaveRecursiveCall();
  return span;
}

PyObject *CreateLogicalImpl(PyObject *indent, PyObject *start_line, PyObject *line_count, PyObject *toks,
                            PyObject *ttypes, PyObject *positions, PyObject *spaces, PyObject *tabs,
                            PyObject *incomplete, PyObject *line_text, const CreateLogicalOpt *opt) {
  // Nested spans come back here directly (a type comment inside a type
  // comment, an f-string inside a field, ...): deep nesting ends in
  // RecursionError rather than in a stack overflow.
  return WithPooledBuilder([&](Builder *builder) {
    return builder->vtab->CreateLogical(builder, indent, start_line, line_count, toks, ttypes, positions, spaces,
                                        tabs, incomplete, line_text, 0, opt);
  });
}

// The splitter's direct road (see SplitterLine in the module header).
extern "C" __attribute__((visibility("default"))) PyObject *TvStmtspanCreateLogicalForSplitter(
    const SplitterLine *line);
extern "C" __attribute__((visibility("default"))) int TvStmtspanIsFactory(PyObject *factory);

static PyObject *B_CreateLogicalForSplitter(Builder *self, const SplitterLine *in);

static PyObject *CreatePlainLineForSplitter(const SplitterLine *in);
static int IsPlainSplitterLine(const SplitterLine *in);

// A plain line (see IsPlainSplitterLine) is built without a builder. The
// pooled builder is to be left as building the last line leaves it, so the
// span of the last plain line waits here until a line goes through a builder
// (and sets the builder's values anew) or the splitter finishes. The span
// holds the very values it was made of, which no one changes before then (it
// is seen by the splitter alone until the split ends).
struct PendingPlainLine {
  CStmtSpan *span = nullptr;
  void Clear() { Py_CLEAR(span); }
  void Set(CStmtSpan *s) {
    Py_INCREF(s);
    Py_XSETREF(span, s);
  }
};
static PendingPlainLine gPendingPlain;

extern "C" __attribute__((visibility("default"))) int TvStmtspanSplitterDone();

// The builder steps 1 to 4 of the last plain line on a pooled builder, as a
// build of that line leaves it; 0, or -1 with an exception set.
int TvStmtspanSplitterDone() {
  // taken from the slot: the lists below may run code that splits again
  CStmtSpan *const last = gPendingPlain.span;
  if (!last) return 0;
  gPendingPlain.span = nullptr;
  PyObject *result = WithPooledBuilder([&](Builder *b) -> PyObject * {
    PyObject *lists[3] = {PySequence_List(last->fToks), PySequence_List(last->fTokTypes),
                          PySequence_List(last->fPositions)};
    if (!lists[0] || !lists[1] || !lists[2]) {
      for (PyObject *l : lists) Py_XDECREF(l);
      return nullptr;
    }
    SetField(&b->fOrigToks, lists[0]);
    SetField(&b->fOrigTokTypes, lists[1]);
    SetField(&b->fOrigPositions, lists[2]);
    Py_SETREF(b->fToks, lists[0]);
    Py_SETREF(b->fTokTypes, lists[1]);
    Py_SETREF(b->fPositions, lists[2]);
    b->fFirstLine = last->fFirstLine;
    SetField(&b->fLineText, last->fLineText);
    SetField(&b->fListOfBytesForLineText, Py_None);
    SetField(&b->_fExpLogicals, Py_None);
    Py_RETURN_NONE;
  });
  Py_DECREF(last);
  if (!result) return -1;
  Py_DECREF(result);
  return 0;
}

PyObject *TvStmtspanCreateLogicalForSplitter(const SplitterLine *line) {
  if (PyTuple_CheckExact(line->toks)) {
    int plain = IsPlainSplitterLine(line);
    if (plain > 0) {
      // a plain line's values take the place of the waiting ones
      PyObject *span = CreatePlainLineForSplitter(line);
      if (!span) gPendingPlain.Clear();
      return span;
    }
    gPendingPlain.Clear();
    if (plain < 0) return nullptr;
    // The builder works on lists of its own.
    SplitterLine copy = *line;
    copy.toks = PySequence_List(line->toks);
    copy.ttypes = copy.toks ? PySequence_List(line->ttypes) : nullptr;
    copy.positions = copy.ttypes ? PySequence_List(line->positions) : nullptr;
    PyObject *r = copy.positions ? WithPooledBuilder([&](Builder *builder) {
      return B_CreateLogicalForSplitter(builder, &copy);
    })
                                 : nullptr;
    Py_XDECREF(copy.toks);
    Py_XDECREF(copy.ttypes);
    Py_XDECREF(copy.positions);
    return r;
  }
  gPendingPlain.Clear();
  return WithPooledBuilder([&](Builder *builder) { return B_CreateLogicalForSplitter(builder, line); });
}

static const char *const kCreateKw[] = {"indent",     "start_line",   "line_count",       "toks",
                                        "ttypes",     "positions",    "spaces_in_indent", "tabs_in_indent",
                                        "incomplete", "line_text",    "ltype",            "end_position",
                                        "first_col",  "local_scope",  nullptr};

static int ParseCreateArgs(const char *fname, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                           PyObject **a, CreateLogicalOpt *opt) {
  if (tvb::ParseArgs(fname, args, nargs, kwnames, kCreateKw, 10, 14, a) < 0) return -1;
  opt->n = 4;
  opt->ltype = a[10];
  opt->end_position = a[11];
  opt->first_col = a[12];
  opt->local_scope = a[13];
  return 0;
}

static PyObject *Py_CreateLogical(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  PyObject *a[14];
  CreateLogicalOpt opt;
  if (ParseCreateArgs("CreateLogical", args, nargs, kwnames, a, &opt) < 0) return nullptr;
  return CreateLogicalImpl(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], &opt);
}

int TvStmtspanIsFactory(PyObject *factory) {
  return PyCFunction_Check(factory) &&
         PyCFunction_GET_FUNCTION(factory) == reinterpret_cast<PyCFunction>(tvb::Fast<&Py_CreateLogical>());
}

static PyObject *Py_ObtainBuilder(PyObject *, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
  if (tvb::NoArgs("_ObtainStmtSpanBuilder", nargs, kwnames) < 0) return nullptr;
  return ObtainBuilder();
}

static PyObject *Py_ReleaseBuilder(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"builder", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("_ReleaseStmtSpanBuilder", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  if (ReleaseBuilder(a[0]) < 0) return nullptr;
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// slot 1: token conversion

static PyObject *B_ConvertTokens(Builder *, PyObject *toks, int) {
  if (NeedList(toks) < 0) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(toks); i++) {
    PyObject *item = PyList_GET_ITEM(toks, i);
    PyObject *s;
    if (PyUnicode_CheckExact(item)) {
      Py_INCREF(item);
      s = item;
    } else {
      s = textkit::api.AsStr(item, 0, nullptr);
      if (!s) return nullptr;
      if (s == Py_None) {
        Py_DECREF(s);
        RaiseNoneHasNoLen();
        return nullptr;
      }
    }
    if (PyUnicode_GET_LENGTH(s) < kInternMaxLen && !PyUnicode_CHECK_INTERNED(s)) {
      PyObject *t = textkit::api.Intern(s, 0);
      Py_DECREF(s);
      if (!t) return nullptr;
      s = t;
    }
    if (i >= PyList_GET_SIZE(toks)) {  // the list shrank under us
      Py_DECREF(s);
      break;
    }
    PyObject *old = PyList_GET_ITEM(toks, i);
    PyList_SET_ITEM(toks, i, s);
    Py_DECREF(old);
  }
  Py_RETURN_NONE;
}

// Whether an ASCII str is one of the language's keywords (soft keywords are
// names).
static bool IsHardKeyword(PyObject *u) {
  static const char *const kKeywords[] = {
      "False", "None",   "True",    "and",      "as",     "assert", "async", "await", "break",
      "class", "continue", "def",   "del",      "elif",   "else",   "except", "finally", "for",
      "from",  "global", "if",      "import",   "in",     "is",     "lambda", "nonlocal", "not",
      "or",    "pass",   "raise",   "return",   "try",    "while",  "with",   "yield"};
  for (const char *k : kKeywords)
    if (PyUnicode_CompareWithASCIIString(u, k) == 0) return true;
  return false;
}

// Names as the interpreter binds them: it folds every identifier to its
// NFKC form when it compiles, so "\ufb01le" (a ligature) and "file" are one
// name. Each NAME token of `toks` (ids parallel in `ids`) that holds a
// non-ASCII character and is not in that form is replaced by the form,
// interned like any converted token. The token stays as written when its
// form is no identifier (the interpreter refuses the name) or a keyword (the
// interpreter binds a fullwidth "if" as a name, which the folded text would
// no longer parse as). 0, or -1 with an exception set.
static int NormalizeNameTokens(PyObject *toks, PyObject *ids) {
  static PyObject *normalize = nullptr;  // unicodedata.normalize, kept for the process
  static PyObject *form = nullptr;
  const Py_ssize_t n = std::min(PyList_GET_SIZE(toks), PyList_GET_SIZE(ids));
  for (Py_ssize_t i = 0; i < n; i++) {
    PyObject *t = PyList_GET_ITEM(toks, i);
    if (!PyUnicode_Check(t) || PyUnicode_IS_ASCII(t)) continue;
    long id = -1;
    if (!SmallIntValue(PyList_GET_ITEM(ids, i), &id) || id != qr::kTokenId_NAME) continue;
    if (!normalize) {
      PyObject *m = PyImport_ImportModule("unicodedata");
      if (!m) return -1;
      PyObject *f = PyObject_GetAttrString(m, "normalize");
      Py_DECREF(m);
      if (!f) return -1;
      form = PyUnicode_InternFromString("NFKC");
      if (!form) {
        Py_DECREF(f);
        return -1;
      }
      normalize = f;
    }
    PyObject *u = PyObject_CallFunctionObjArgs(normalize, form, t, nullptr);
    if (!u) return -1;
    if (!PyUnicode_CheckExact(u) || PyUnicode_Compare(u, t) == 0 || !PyUnicode_IsIdentifier(u) ||
        (PyUnicode_IS_ASCII(u) && IsHardKeyword(u))) {
      Py_DECREF(u);
      continue;
    }
    if (PyUnicode_GET_LENGTH(u) < kInternMaxLen) {
      PyObject *v = textkit::api.Intern(u, 0);
      Py_DECREF(u);
      if (!v) return -1;
      u = v;
    }
    if (i >= PyList_GET_SIZE(toks)) {
      Py_DECREF(u);
      break;
    }
    PyObject *old = PyList_GET_ITEM(toks, i);
    PyList_SET_ITEM(toks, i, u);
    Py_DECREF(old);
  }
  return 0;
}

// slot 5
static PyObject *B_PrepForListChanges(Builder *self, int) {
  PyObject **work[3] = {&self->fToks, &self->fTokTypes, &self->fPositions};
  PyObject *orig[3] = {self->fOrigToks, self->fOrigTokTypes, self->fOrigPositions};
  for (int k = 0; k < 3; k++) {
    if (*work[k] != orig[k]) continue;
    PyObject *c = PySequence_List(*work[k]);
    if (!c) return nullptr;
    Py_SETREF(*work[k], c);
  }
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Rows and source text (slots 9 to 11)

// Calls on_row(start, end) for each row of p[0:n], a row ending just after
// "\n", "\r\n" or a lone "\r" (the last row may have no line break); stops
// at the first negative result and returns it, else 0.
template <typename OnRow>
static int ForEachRow(const char *p, Py_ssize_t n, OnRow on_row) {
  Py_ssize_t start = 0;
  for (Py_ssize_t i = 0; i < n; i++) {
    Py_ssize_t cut = -1;
    if (p[i] == '\n')
      cut = i + 1;
    else if (p[i] == '\r')
      cut = (i + 1 < n && p[i + 1] == '\n') ? i + 2 : i + 1;
    if (cut < 0) continue;
    int rc = on_row(start, cut);
    if (rc < 0) return rc;
    start = cut;
    i = cut - 1;
  }
  return start < n ? on_row(start, n) : 0;
}

static int BuildRows(Builder *self) {
  if (self->fListOfBytesForLineText != Py_None) {
    // normally built here; a restored builder may hold anything
    PyObject *rows = self->fListOfBytesForLineText;
    if (PyList_CheckExact(rows)) {
      Py_ssize_t k = 0;
      while (k < PyList_GET_SIZE(rows) && PyBytes_CheckExact(PyList_GET_ITEM(rows, k))) k++;
      if (k == PyList_GET_SIZE(rows)) return 0;
    }
    PyErr_SetString(PyExc_TypeError, "the rows of the line text must be a list of bytes");
    return -1;
  }
  PyObject *b = textkit::api.AsUtf8(self->fLineText, 0, nullptr);
  if (!b) return -1;
  if (b == Py_None) {
    Py_DECREF(b);
    PyErr_SetString(PyExc_TypeError, "line text is None");
    return -1;
  }
  PyObject *rows = PyList_New(0);
  if (!rows) {
    Py_DECREF(b);
    return -1;
  }
  const char *p = PyBytes_AS_STRING(b);
  int rc = ForEachRow(p, PyBytes_GET_SIZE(b), [&](Py_ssize_t start, Py_ssize_t end) {
    return tvb::AppendNew(rows, PyBytes_FromStringAndSize(p + start, end - start));
  });
  Py_DECREF(b);
  if (rc < 0) {
    Py_DECREF(rows);
    return -1;
  }
  Py_SETREF(self->fListOfBytesForLineText, rows);
  return 0;
}

// slot 10
static PyObject *B_GetBytesForRow(Builder *self, Py_ssize_t row, int) {
  if (BuildRows(self) < 0) return nullptr;
  PyObject *r = ListItem(self->fListOfBytesForLineText, row);
  Py_XINCREF(r);
  return r;
}

// Blank prefixes of nested spans. Each nested span's line text begins with
// one blank per character in front of its piece, so a single row holding
// many pieces (thousands of f-string fields or string annotations on one
// long line) would cost the square of the row's length in blanks, and as
// much time to tokenize them. While a scan runs (and the scans of the nested
// spans it makes), the blanks it may still make are counted down from a
// budget that no real source row comes near; a piece whose prefix would
// overdraw it gets no nested span.
static constexpr Py_ssize_t kNestedPrefixBudget = Py_ssize_t{1} << 22;
static int gScanDepth = 0;
static Py_ssize_t gPrefixLeft = kNestedPrefixBudget;

struct ScanBudgetScope {
  ScanBudgetScope() {
    if (gScanDepth++ == 0) gPrefixLeft = kNestedPrefixBudget;
  }
  ~ScanBudgetScope() { gScanDepth--; }
};

// False when a scan runs and a prefix of `col` bytes would overdraw the
// budget; otherwise true, the prefix counted.
static bool TakePrefixBudget(Py_ssize_t col) {
  if (gScanDepth == 0 || col <= 0) return true;
  if (col > gPrefixLeft) return false;
  gPrefixLeft -= col;
  return true;
}

// slot 9
static PyObject *B_GetSpacePrefix(Builder *self, Py_ssize_t row, Py_ssize_t col, int) {
  PyObject *b = B_GetBytesForRow(self, row, 0);
  if (!b) return nullptr;
  Py_ssize_t n = textkit::api.CharOffsetForUtf8Offset(b, col, 0);
  Py_DECREF(b);
  if (n == -1 && PyErr_Occurred()) return nullptr;
  std::string s((size_t)n, ' ');
  return PyUnicode_FromStringAndSize(s.data(), (Py_ssize_t)s.size());
}

// Python slice of a bytes object into `out`.
static void AppendSlice(std::string &out, PyObject *bytes, Py_ssize_t from, Py_ssize_t to) {
  Py_ssize_t n = PyBytes_GET_SIZE(bytes);
  if (from < 0) from = from + n < 0 ? 0 : from + n;
  if (to < 0) to = to + n < 0 ? 0 : to + n;
  if (from > n) from = n;
  if (to > n) to = n;
  if (from < to) out.append(PyBytes_AS_STRING(bytes) + from, (size_t)(to - from));
}

static PyObject *RowAt(Builder *self, Py_ssize_t row) { return ListItem(self->fListOfBytesForLineText, row); }

// The source text from the start of token start_i to the end of token
// end_i - 1. With to_line_end, an end_i at or past the token count takes the
// text to the end of the line text.
static PyObject *OrigStrForTokens(Builder *self, Py_ssize_t start_i, Py_ssize_t end_i, bool to_line_end) {
  if (BuildRows(self) < 0) return nullptr;
  Py_ssize_t sr, sc;
  if (PosAt(self->fPositions, start_i, &sr, &sc) < 0) return nullptr;
  if (NeedList(self->fToks) < 0) return nullptr;
  std::string out;
  if (to_line_end && end_i >= PyList_GET_SIZE(self->fToks)) {
    PyObject *first = RowAt(self, sr);
    if (!first) return nullptr;
    AppendSlice(out, first, sc, PY_SSIZE_T_MAX);
    Py_ssize_t nrows = PyList_GET_SIZE(self->fListOfBytesForLineText);
    Py_ssize_t r0 = sr < 0 ? sr + nrows : sr;
    for (Py_ssize_t r = r0 + 1; r < nrows; r++) {
      PyObject *row = PyList_GET_ITEM(self->fListOfBytesForLineText, r);
      out.append(PyBytes_AS_STRING(row), (size_t)PyBytes_GET_SIZE(row));
    }
  } else {
    Py_ssize_t er, ec;
    if (PosAt(self->fPositions, end_i - 1, &er, &ec) < 0) return nullptr;
    PyObject *last = ListItem(self->fToks, end_i - 1);
    if (!last) return nullptr;
    PyObject *b = textkit::api.AsUtf8(last, 0, nullptr);
    if (!b) return nullptr;
    if (b == Py_None) {
      Py_DECREF(b);
      PyErr_SetString(PyExc_TypeError, "token text is None");
      return nullptr;
    }
    const char *p = PyBytes_AS_STRING(b);
    Py_ssize_t n = PyBytes_GET_SIZE(b);
    if (!memchr(p, '\n', (size_t)n)) {
      ec += n;
    } else {
      // split after the line breaks as the rows are: count the segments and
      // find the length of the last one
      Py_ssize_t segments = 0, last_len = 0;
      ForEachRow(p, n, [&](Py_ssize_t start, Py_ssize_t end) {
        segments++;
        last_len = end - start;
        return 0;
      });
      if (segments <= 1) {
        ec += n;
      } else {
        er += segments - 1;
        ec = last_len;
      }
    }
    Py_DECREF(b);
    Py_ssize_t nrows = PyList_GET_SIZE(self->fListOfBytesForLineText);
    Py_ssize_t sr0 = sr < 0 ? sr + nrows : sr, er0 = er < 0 ? er + nrows : er;
    if (sr0 == er0) {
      PyObject *row = RowAt(self, sr);
      if (!row) return nullptr;
      AppendSlice(out, row, sc, ec);
    } else {
      PyObject *row = RowAt(self, sr);
      if (!row) return nullptr;
      AppendSlice(out, row, sc, PY_SSIZE_T_MAX);
      for (Py_ssize_t r = sr0 + 1; r < er0; r++) {
        PyObject *mid = RowAt(self, r);
        if (!mid) return nullptr;
        out.append(PyBytes_AS_STRING(mid), (size_t)PyBytes_GET_SIZE(mid));
      }
      PyObject *erow = RowAt(self, er);
      if (!erow) return nullptr;
      AppendSlice(out, erow, 0, ec);
    }
  }
  return PyUnicode_DecodeUTF8(out.data(), (Py_ssize_t)out.size(), "replace");
}

// slot 11
static PyObject *B_GetOrigStrForTokens(Builder *self, Py_ssize_t start_i, Py_ssize_t end_i, int) {
  return OrigStrForTokens(self, start_i, end_i, true);
}

// ---------------------------------------------------------------------------
// Nested spans from text (slot 16)

// A nested span through the factory: indent 0, no indent flags, complete.
static PyObject *CreateNestedSpan(PyObject *ltype, Py_ssize_t start_line, Py_ssize_t line_count,
                                  Py_ssize_t first_col, PyObject *toks, PyObject *ttypes, PyObject *positions,
                                  PyObject *line_text, PyObject *end_position) {
  PyObject *span = nullptr;
  PyObject *zero = PyLong_FromLong(0), *start = PyLong_FromSsize_t(start_line);
  PyObject *count = PyLong_FromSsize_t(line_count), *fcol = PyLong_FromSsize_t(first_col);
  if (zero && start && count && fcol) {
    CreateLogicalOpt opt = {3, ltype, end_position, fcol, nullptr};
    span = CreateLogicalImpl(zero, start, count, toks, ttypes, positions, Py_False, Py_False, Py_False, line_text,
                             &opt);
  }
  Py_XDECREF(zero);
  Py_XDECREF(start);
  Py_XDECREF(count);
  Py_XDECREF(fcol);
  return span;
}

static PyObject *B_CreateExpLogicalFromText(Builder *self, PyObject *text, PyObject *ltype,
                                            Py_ssize_t first_lineno, Py_ssize_t first_col, int) {
  if (!TakePrefixBudget(first_col)) Py_RETURN_NONE;
  PyObject *prefix = B_GetSpacePrefix(self, first_lineno - self->fFirstLine, first_col, 0);
  if (!prefix) return nullptr;
  if (!PyUnicode_Check(text)) {
    Py_DECREF(prefix);
    tvb::RaiseExpected("unicode", text);
    return nullptr;
  }
  PyObject *line_text = PyUnicode_Concat(prefix, text);
  Py_DECREF(prefix);
  if (!line_text) return nullptr;
  PyObject *toks = PyList_New(0), *ttypes = PyList_New(0), *positions = PyList_New(0);
  PyObject *tokenizer = nullptr, *end_position = nullptr, *result = nullptr;
  Py_ssize_t end_line, end_col;
  if (!toks || !ttypes || !positions) goto done;
  tokenizer = PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject *>(qr::api.CStringTokenizerType),
                                           line_text, Py_True, nullptr);
  if (!tokenizer) goto done;
  {
    auto *tk = reinterpret_cast<qr::CStringTokenizer *>(tokenizer);
    while (!tk->fDone) {
      if (tvb::AppendNew(toks, tk->vtab->CurrTokAsStr(tk, 0)) < 0 ||
          tvb::AppendNew(ttypes, PyLong_FromLong(tk->fTokenID)) < 0 ||
          tvb::AppendNew(positions, NewPair(0, tk->fStartPos)) < 0)
        goto done;
      PyObject *r = tk->vtab->Next(tk, 0);
      if (!r) goto done;
      Py_DECREF(r);
    }
  }
  if (AdvancePos(0, -1, first_col, text, &end_line, &end_col) < 0) goto done;
  end_position = NewPair(end_line, end_col);
  if (!end_position) goto done;
  result = CreateNestedSpan(ltype, first_lineno, 1, first_col, toks, ttypes, positions, line_text, end_position);
done:
  Py_XDECREF(tokenizer);
  Py_XDECREF(end_position);
  Py_XDECREF(toks);
  Py_XDECREF(ttypes);
  Py_XDECREF(positions);
  Py_DECREF(line_text);
  return result;
}

// ---------------------------------------------------------------------------
// Type hints (slots 6, 13, 14, 15)

static Py_ssize_t B_FindCommentedTypeHintOffset(Builder *, PyObject *s, int) {
  if (NeedStr(s) < 0) return -2;
  Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  if (n == 0 || PyUnicode_READ_CHAR(s, 0) != '#') return -1;
  // The first "type:" after the "#" counts when only blanks come before it:
  // it is there exactly when the first character that is not a blank begins
  // it (an earlier one would have that character before it).
  const int kind = PyUnicode_KIND(s);
  const void *data = PyUnicode_DATA(s);
  Py_ssize_t at = 1;
  while (at < n && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, at))) at++;
  static constexpr char kTag[] = "type:";
  if (n - at < 5) return -1;
  for (Py_ssize_t j = 0; j < 5; j++)
    if (PyUnicode_READ(kind, data, at + j) != (Py_UCS4)(unsigned char)kTag[j]) return -1;
  return at + 5;
}

static PyObject *B_CreateCommentedTypeExpLogical(Builder *self, Py_ssize_t tok_i, int) {
  PyObject *t = StrTokAt(self->fToks, tok_i);
  if (!t) return nullptr;
  Py_INCREF(t);
  PyObject *result = nullptr;
  Py_ssize_t offset = B_FindCommentedTypeHintOffset(self, t, 0);
  Py_ssize_t r, c;
  if (offset == -2 || PosAt(self->fPositions, tok_i, &r, &c) < 0) {
    Py_DECREF(t);
    return nullptr;
  }
  if (offset < 0) offset = PyUnicode_GET_LENGTH(t);
  textkit::Utf8LenOpt lo = {2, 0, offset};
  Py_ssize_t ulen = textkit::api.Utf8Len(t, 0, &lo);
  PyObject *hint_text = ulen < 0 ? nullptr : PyUnicode_Substring(t, offset, PyUnicode_GET_LENGTH(t));
  if (hint_text) {
    result = B_CreateExpLogicalFromText(self, hint_text, kCommentedTypeHint, self->fFirstLine + r, c + ulen, 0);
    Py_DECREF(hint_text);
  }
  Py_DECREF(t);
  return result;
}

static int B_IsTypeHintColonOrArrow(Builder *self, Py_ssize_t token_i, Py_ssize_t sqb, Py_ssize_t curly,
                                    Py_ssize_t paren, int) {
  if (token_i < 1) return 0;
  if (NeedList(self->fToks) < 0) return -2;
  if (token_i >= PyList_GET_SIZE(self->fToks) || sqb != 0 || curly != 0 || paren > 1) return 0;
  if (paren == 1) {
    PyObject *first = ListItem(self->fToks, 0);
    if (!first) return -2;
    if (!StrEq(first, gStr_def)) {
      int eq = PyObject_RichCompareBool(first, gStr_def, Py_EQ);
      if (eq < 0) return -2;
      if (!eq) return 0;
    }
  }
  long id;
  if (IdAt(self->fTokTypes, token_i, &id) < 0) return -2;
  if (id == qr::kTokenId_RARROW) return 1;
  if (id != qr::kTokenId_COLON) return 0;
  if (IdAt(self->fTokTypes, token_i - 1, &id) < 0) return -2;
  return id == qr::kTokenId_NAME;
}

static PyObject *B_CreateStringifiedTypeHintExpLogical(Builder *self, Py_ssize_t tok_i, int) {
  PyObject *t = StrTokAt(self->fToks, tok_i);
  if (!t) return nullptr;
  Py_INCREF(t);
  PyObject *parts = StripPyQuotes(t, 1, 0);
  Py_DECREF(t);
  if (!parts) return nullptr;
  PyObject *result = nullptr;
  Py_ssize_t r, c;
  if (PosAt(self->fPositions, tok_i, &r, &c) == 0) {
    Py_ssize_t plen = textkit::api.Utf8Len(PyTuple_GET_ITEM(parts, 1), 0, nullptr);
    if (plen >= 0)
      result = B_CreateExpLogicalFromText(self, PyTuple_GET_ITEM(parts, 0), kStringifiedTypeHint,
                                          self->fFirstLine + r, c + plen, 0);
  }
  Py_DECREF(parts);
  return result;
}

// ---------------------------------------------------------------------------
// F-strings (slots 4, 7, 8, 12)

static PyObject *B_AddToExpLogicals(Builder *self, PyObject *to_add, int) {
  if (to_add == Py_None) Py_RETURN_NONE;
  if (!PyList_Check(to_add)) {
    tvb::RaiseExpected("list", to_add);
    return nullptr;
  }
  if (self->_fExpLogicals == Py_None) {
    PyObject *l = PyList_New(0);
    if (!l) return nullptr;
    Py_SETREF(self->_fExpLogicals, l);
  }
  // The spans given at the call: a list that grows while it is walked (the
  // collection itself, passed back in) is not followed into its new items.
  Py_ssize_t count = PyList_GET_SIZE(to_add);
  for (Py_ssize_t k = 0; k < count && k < PyList_GET_SIZE(to_add); k++) {
    PyObject *span = PyList_GET_ITEM(to_add, k);
    if (PyList_Append(self->_fExpLogicals, span) < 0) return nullptr;
    PyObject *nested;
    if (Py_IS_TYPE(span, &CStmtSpanType)) {
      nested = SpanExpLogicalsOf(span);
      if (!nested) return nullptr;
      Py_INCREF(nested);
    } else {
      Py_INCREF(span);
      nested = PyObject_CallMethod(span, "GetExpLogicals", nullptr);
      Py_DECREF(span);
      if (!nested) return nullptr;
    }
    Py_ssize_t n = PyObject_Length(nested);
    int rc = n < 0 ? -1 : 0;
    if (n > 0 && !PyList_Check(self->_fExpLogicals)) {
      PyErr_SetString(PyExc_TypeError, "the collected nested spans must be a list");
      rc = -1;
    } else if (n > 0) {
      rc = PyList_SetSlice(self->_fExpLogicals, PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, nested);
    }
    Py_DECREF(nested);
    if (rc < 0) return nullptr;
  }
  Py_RETURN_NONE;
}

// Index of the f-string end token matching the f-string start token at
// start, reading ids from start + 1 while j < size(); -1 when none, -2 with an
// exception set. id_at(j, &id) is 0, or -1 with an exception set.
template <typename Size, typename IdAt>
static Py_ssize_t MatchFstringEnd(Py_ssize_t start, Size size, IdAt id_at) {
  if (start >= size()) return -1;  // also keeps start + 1 from overflowing
  Py_ssize_t depth = 1;
  for (Py_ssize_t j = start + 1; j < size(); j++) {
    long id;
    if (id_at(j, &id) < 0) return -2;
    if (id == qr::kTokenId_FSTRING_START) {
      depth++;
    } else if (id == qr::kTokenId_FSTRING_END) {
      if (depth == 1) return j;
      depth--;
    }
  }
  return -1;
}

// The same over a token id sequence.
static Py_ssize_t FstringEndIn(PyObject *ids, Py_ssize_t start) {
  // A start below -1 reads items counted from the end (Python indexing), so
  // only the general path below takes it.
  if (PyList_CheckExact(ids) && start >= -1) {
    return MatchFstringEnd(
        start, [ids] { return PyList_GET_SIZE(ids); },
        [ids](Py_ssize_t j, long *id) { return LongOf(PyList_GET_ITEM(ids, j), id); });
  }
  Py_ssize_t n = PyObject_Length(ids);
  if (n < 0) return -2;
  return MatchFstringEnd(
      start, [n] { return n; },
      [ids](Py_ssize_t j, long *id) {
        PyObject *o = PySequence_GetItem(ids, j);
        if (!o) return -1;
        int rc = LongOf(o, id);
        Py_DECREF(o);
        return rc;
      });
}

static PyObject *B_FindFstringEnd(Builder *, PyObject *tok_type_list, PyObject *fstring_start_i, int) {
  Py_ssize_t start;
  if (tvb::AsSsize(fstring_start_i, &start) < 0) return nullptr;
  Py_ssize_t r = FstringEndIn(tok_type_list, start);
  if (r == -2) return nullptr;
  return PyLong_FromSsize_t(r);
}

static int ExtendList(PyObject *dst, PyObject *src) {
  if (!src) return -1;
  int rc = PyList_SetSlice(dst, PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, src);
  Py_DECREF(src);
  return rc;
}

static PyObject *B_FindFromSingleFstringField(Builder *self, Py_ssize_t start_i, Py_ssize_t end_i, int);

static PyObject *B_FindFstringFields(Builder *self, Py_ssize_t start_i, Py_ssize_t end_i, int) {
  PyObject *result = PyList_New(0);
  if (!result) return nullptr;
  Py_ssize_t field_start = -1, fdepth = 0, bdepth = 0;
  for (Py_ssize_t i = start_i; i < end_i; i++) {
    long id;
    if (IdAt(self->fTokTypes, i, &id) < 0) goto fail;
    if (id == qr::kTokenId_FSTRING_START) {
      fdepth++;
    } else if (id == qr::kTokenId_FSTRING_END) {
      fdepth--;
    } else if (id == qr::kTokenId_ERRORTOKEN) {
      if (bdepth > 0) {
        if (ExtendList(result, B_FindFromSingleFstringField(self, field_start + 1, i + 1, 0)) < 0) goto fail;
      }
      return result;
    } else if (fdepth == 0) {
      if (id == qr::kTokenId_LBRACE) {
        if (bdepth == 0) field_start = i;
        bdepth++;
      } else if (id == qr::kTokenId_RBRACE) {
        bdepth--;
        if (bdepth == 0) {
          if (ExtendList(result, B_FindFromSingleFstringField(self, field_start + 1, i, 0)) < 0) goto fail;
        }
      }
    }
  }
  if (bdepth > 0) {
    if (ExtendList(result, B_FindFromSingleFstringField(self, field_start + 1, end_i, 0)) < 0) goto fail;
  }
  return result;
fail:
  Py_DECREF(result);
  return nullptr;
}

static PyObject *SliceList(PyObject *l, Py_ssize_t a, Py_ssize_t b) {
  if (NeedList(l) < 0) return nullptr;
  return PyList_GetSlice(l, a, b);
}

static PyObject *B_FindFromSingleFstringField(Builder *self, Py_ssize_t start_i, Py_ssize_t end_i, int) {
  PyObject *result = PyList_New(0);
  if (!result) return nullptr;
  Py_ssize_t exp_end = -1, colon = -1;
  PyObject *toks = nullptr, *ttypes = nullptr, *positions = nullptr, *line_text = nullptr;
  PyObject *end_position = nullptr, *span = nullptr;
  Py_ssize_t start_line, first_col, shift, er, ec, line_count;
  if (start_i < end_i) {
    Py_ssize_t depth = 0;
    for (Py_ssize_t i = start_i; i < end_i; i++) {
      long id;
      if (IdAt(self->fTokTypes, i, &id) < 0) goto fail;
      switch (id) {
        case qr::kTokenId_LPAR:
        case qr::kTokenId_LSQB:
        case qr::kTokenId_LBRACE:
          depth++;
          break;
        case qr::kTokenId_RPAR:
        case qr::kTokenId_RSQB:
        case qr::kTokenId_RBRACE:
          depth--;
          break;
        case qr::kTokenId_COLON:
        case qr::kTokenId_EQUAL:
        case qr::kTokenId_EXCLAMATION:
          if (depth == 0) {
            if (exp_end == -1) exp_end = i;
            if (id == qr::kTokenId_COLON && colon == -1) colon = i;
          }
          break;
        default:
          break;
      }
    }
    if (colon != -1 && colon + 1 < end_i) {
      if (ExtendList(result, B_FindFstringFields(self, colon + 1, end_i, 0)) < 0) goto fail;
    }
    if (exp_end == -1) exp_end = end_i;
  } else {
    exp_end = end_i;
  }
  toks = SliceList(self->fToks, start_i, exp_end);
  ttypes = toks ? SliceList(self->fTokTypes, start_i, exp_end) : nullptr;
  positions = ttypes ? SliceList(self->fPositions, start_i, exp_end) : nullptr;
  if (!positions) goto fail;
  if (start_i != 0) {
    PyObject *brace = ListItem(self->fToks, start_i - 1);
    Py_ssize_t br, bc;
    if (!brace || PosAt(self->fPositions, start_i - 1, &br, &bc) < 0) goto fail;
    PyObject *endp = FindTokenEndPositionImpl(brace, br, bc);
    if (!endp) goto fail;
    Py_ssize_t r, c;
    int rc = UnpackPair(endp, &r, &c);
    Py_DECREF(endp);
    if (rc < 0) goto fail;
    start_line = self->fFirstLine + r;
    first_col = c;
    shift = -r;
  } else {
    start_line = self->fFirstLine;
    first_col = 0;
    shift = 0;
  }
  if (NeedList(self->fPositions) < 0) goto fail;
  if (exp_end < PyList_GET_SIZE(self->fPositions)) {
    if (PosAt(self->fPositions, exp_end, &er, &ec) < 0) goto fail;
  } else {
    if (AdvancePos(0, 0, 0, self->fLineText, &er, &ec) < 0) goto fail;
  }
  end_position = NewPair(er + shift, ec);
  if (!end_position) goto fail;
  if (PyList_GET_SIZE(toks) == 0) {
    line_text = PyUnicode_FromString("");
    line_count = 1;
    if (!line_text) goto fail;
  } else {
    Py_ssize_t r0, c0;
    if (UnpackPair(PyList_GET_ITEM(positions, 0), &r0, &c0) < 0) goto fail;
    if (!TakePrefixBudget(c0)) {
      // no span for this field's expression; the spans of the fields
      // nested after its ':', made before, stay
      Py_DECREF(toks);
      Py_DECREF(ttypes);
      Py_DECREF(positions);
      Py_DECREF(end_position);
      return result;
    }
    line_text = OrigStrForTokens(self, start_i, exp_end, true);
    if (!line_text) goto fail;
    if (c0 != 0) {
      PyObject *prefix = B_GetSpacePrefix(self, r0, c0, 0);
      if (!prefix) goto fail;
      PyObject *joined = PyUnicode_Concat(prefix, line_text);
      Py_DECREF(prefix);
      if (!joined) goto fail;
      Py_SETREF(line_text, joined);
    }
    if (r0 + shift > 0) {
      // The expression starts on a row after the "{": the rows in between
      // stay in the text (empty), so that the rows of the positions, counted
      // from the row of the "{", index the rows of the line text.
      std::string breaks((size_t)(r0 + shift), '\n');
      PyObject *pad = PyUnicode_FromStringAndSize(breaks.data(), (Py_ssize_t)breaks.size());
      PyObject *joined = pad ? PyUnicode_Concat(pad, line_text) : nullptr;
      Py_XDECREF(pad);
      if (!joined) goto fail;
      Py_SETREF(line_text, joined);
    }
    if (shift != 0) {
      for (Py_ssize_t k = 0; k < PyList_GET_SIZE(positions); k++) {
        Py_ssize_t pr, pc;
        if (UnpackPair(PyList_GET_ITEM(positions, k), &pr, &pc) < 0) goto fail;
        PyObject *np = NewPair(pr + shift, pc);
        if (!np) goto fail;
        PyList_SetItem(positions, k, np);
      }
    }
    line_count = er + shift + 1;
  }
  span = CreateNestedSpan(kFstringFieldExp, start_line, line_count, first_col, toks, ttypes, positions, line_text,
                          end_position);
  if (!span) goto fail;
  if (PyList_Insert(result, 0, span) < 0) goto fail;
  Py_DECREF(span);
  Py_DECREF(toks);
  Py_DECREF(ttypes);
  Py_DECREF(positions);
  Py_DECREF(line_text);
  Py_DECREF(end_position);
  return result;
fail:
  Py_XDECREF(span);
  Py_XDECREF(toks);
  Py_XDECREF(ttypes);
  Py_XDECREF(positions);
  Py_XDECREF(line_text);
  Py_XDECREF(end_position);
  Py_DECREF(result);
  return nullptr;
}

// ---------------------------------------------------------------------------
// slot 3: the scan

// Adds one new nested span (the reference is consumed; a null one passes its
// error on; None adds nothing).
static int AddNewOne(Builder *self, PyObject *span) {
  if (!span) return -1;
  PyObject *r = nullptr;
  if (span == Py_None) {
    Py_DECREF(span);
    return 0;
  }
  PyObject *l = PyList_New(1);
  if (l) {
    PyList_SET_ITEM(l, 0, span);  // takes the reference
    r = B_AddToExpLogicals(self, l, 0);
    Py_DECREF(l);
  } else {
    Py_DECREF(span);
  }
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

static int JoinFstring(Builder *self, Py_ssize_t i) {
  Py_ssize_t end = FstringEndIn(self->fTokTypes, i);
  if (end == -2) return -1;
  Py_ssize_t n = PyList_GET_SIZE(self->fToks);
  Py_ssize_t stop = end == -1 ? n : end + 1;
  PyObject *fields = B_FindFstringFields(self, i + 1, end == -1 ? n : end, 0);
  if (!fields) return -1;
  PyObject *r = B_AddToExpLogicals(self, fields, 0);
  Py_DECREF(fields);
  if (!r) return -1;
  Py_DECREF(r);
  r = B_PrepForListChanges(self, 0);
  if (!r) return -1;
  Py_DECREF(r);
  // The joined text ends at the f-string's closing quote; only an
  // unterminated f-string takes the rest of the line text.
  PyObject *s = OrigStrForTokens(self, i, stop, end == -1);
  if (!s) return -1;
  long new_id = qr::kTokenId_STRING;
  if (end == -1) {
    PyObject *t = PyUnicode_Concat(kErrorTokenPrefix, s);
    Py_DECREF(s);
    if (!t) return -1;
    s = t;
    new_id = qr::kTokenId_ERRORTOKEN;
  }
  if (PyList_SetItem(self->fToks, i, s) < 0) return -1;
  PyObject *idobj = PyLong_FromLong(new_id);
  if (!idobj || PyList_SetItem(self->fTokTypes, i, idobj) < 0) return -1;
  if (PyList_SetSlice(self->fToks, i + 1, stop, nullptr) < 0 ||
      PyList_SetSlice(self->fTokTypes, i + 1, stop, nullptr) < 0 ||
      PyList_SetSlice(self->fPositions, i + 1, stop, nullptr) < 0)
    return -1;
  return 0;
}

static PyObject *B_FindAllExpLogicals(Builder *self, int) {
  if (NeedList(self->fToks) < 0 || NeedList(self->fTokTypes) < 0) return nullptr;
  ScanBudgetScope budget;
  Py_ssize_t paren = 0, sqb = 0, curly = 0;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(self->fToks); i++) {
    long id;
    PyObject *ids = self->fTokTypes;
    if (!(PyList_CheckExact(ids) && i < PyList_GET_SIZE(ids) && SmallIntValue(PyList_GET_ITEM(ids, i), &id)) &&
        IdAt(ids, i, &id) < 0)
      return nullptr;
    switch (id) {
      case qr::kTokenId_LPAR: paren++; break;
      case qr::kTokenId_RPAR: paren--; break;
      case qr::kTokenId_LSQB: sqb++; break;
      case qr::kTokenId_RSQB: sqb--; break;
      case qr::kTokenId_LBRACE: curly++; break;
      case qr::kTokenId_RBRACE: curly--; break;
      case qr::kTokenId_FSTRING_START:
        if (JoinFstring(self, i) < 0) return nullptr;
        break;
      case qr::kTokenId_COMMENT: {
        PyObject *t = StrTokAt(self->fToks, i);
        if (!t) return nullptr;
        Py_ssize_t off = B_FindCommentedTypeHintOffset(self, t, 0);
        if (off == -2) return nullptr;
        if (off == -1) break;
        if (AddNewOne(self, B_CreateCommentedTypeExpLogical(self, i, 0)) < 0) return nullptr;
        break;
      }
      case qr::kTokenId_STRING: {
        int hint = B_IsTypeHintColonOrArrow(self, i - 1, sqb, curly, paren, 0);
        if (hint == -2) return nullptr;
        if (!hint) break;
        if (AddNewOne(self, B_CreateStringifiedTypeHintExpLogical(self, i, 0)) < 0) return nullptr;
        break;
      }
      default:
        break;
    }
  }
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// slot 2: line type

// The line type and the local scope name (new references; null stands for
// None), as slot 2 returns them.
struct TypePair {
  PyObject *ltype = nullptr;
  PyObject *local = nullptr;
  int Set(PyObject *t, PyObject *l) {
    ltype = t ? t : Py_None;
    local = l ? l : Py_None;
    Py_INCREF(ltype);
    Py_INCREF(local);
    return 0;
  }
};

// False when a token text cannot be a string literal: a literal begins with
// a quote or a prefix letter.
static bool MayStartString(PyObject *t) {
  if (PyUnicode_GET_LENGTH(t) == 0) return true;
  switch (PyUnicode_READ_CHAR(t, 0)) {
    case '\'': case '"': case 'r': case 'R': case 'b': case 'B': case 'u': case 'U': case 'f': case 'F':
      return true;
    default:
      return false;
  }
}

// 0 with *out set, or -1 with an exception set.
// len() and item access (a new reference) of a sequence, direct for an
// exact tuple or list.
static inline Py_ssize_t SeqLength(PyObject *seq) {
  if (PyTuple_CheckExact(seq)) return PyTuple_GET_SIZE(seq);
  if (PyList_CheckExact(seq)) return PyList_GET_SIZE(seq);
  return PyObject_Length(seq);
}
static inline PyObject *SeqItem(PyObject *seq, Py_ssize_t i) {
  if (i >= 0) {
    if (PyTuple_CheckExact(seq) && i < PyTuple_GET_SIZE(seq)) return Py_NewRef(PyTuple_GET_ITEM(seq, i));
    if (PyList_CheckExact(seq) && i < PyList_GET_SIZE(seq)) return Py_NewRef(PyList_GET_ITEM(seq, i));
  }
  return PySequence_GetItem(seq, i);
}

// NextNonIgnoredIndexImpl(toks, 0, n, gIgnoredLeadTokens) for a tuple of
// exact strs, read in place: the first token that is neither a backslash nor
// "async" (the one ignored lead token; "#" is not ignored). -2 (no error set)
// when a token is not an exact str.
static Py_ssize_t FirstLeadIndexOfStrTuple(PyObject *toks, Py_ssize_t n) {
  for (Py_ssize_t i = 0; i < n; i++) {
    PyObject *t = PyTuple_GET_ITEM(toks, i);
    if (!PyUnicode_CheckExact(t)) return -2;
    const Py_ssize_t len = PyUnicode_GET_LENGTH(t);
    if (len == 1 && PyUnicode_READ_CHAR(t, 0) == '\\') continue;
    if (len == 5 && StrIsAscii(t, "async")) continue;
    return i;
  }
  return n;
}

// False when a token cannot be a key of the keyword line-type table (every
// key is 2 to 8 lowercase ASCII letters and begins with one of "abcdefiprtw"):
// most first tokens need no lookup.
static inline bool MayBeLineKeyword(PyObject *tok) {
  if (!PyUnicode_CheckExact(tok)) return true;
  if (!PyUnicode_IS_ASCII(tok)) return false;
  const Py_ssize_t n = PyUnicode_GET_LENGTH(tok);
  if (n < 2 || n > 8) return false;
  const unsigned char c = PyUnicode_1BYTE_DATA(tok)[0];
  if (c < 'a' || c > 'z') return false;
  constexpr uint32_t kFirstLetters = (1u << ('a' - 'a')) | (1u << ('b' - 'a')) | (1u << ('c' - 'a')) |
                                     (1u << ('d' - 'a')) | (1u << ('e' - 'a')) | (1u << ('f' - 'a')) |
                                     (1u << ('i' - 'a')) | (1u << ('p' - 'a')) | (1u << ('r' - 'a')) |
                                     (1u << ('t' - 'a')) | (1u << ('w' - 'a'));
  return (kFirstLetters >> (c - 'a')) & 1u;
}

// The keyword line-type table (filled once when the module loads and never
// changed after) read natively for an exact ASCII str: its keys (exact ASCII
// strs of at most 8 characters, held with their values) by length, each
// compared as one word of its characters, as the dictionary compares an
// exact str key.
struct KeywordLineTypes {
  static constexpr int kMaxEntries = 32;
  PyObject *dict = nullptr;  // the table the entries were read from (borrowed)
  bool native = false;       // false: the table is looked up as a dictionary
  struct Entry {
    uint64_t chars;   // the key's characters, zero-padded
    PyObject *ltype;  // reference held
  } entries[kMaxEntries];
  int count = 0;
  int first[10] = {};  // entries of key length n: [first[n], first[n + 1])
  PyObject *keys[kMaxEntries];  // references held while the entries are used
  bool keys_interned = false;   // every key an interned str

  void Clear() {
    for (int k = 0; k < count; k++) {
      Py_DECREF(keys[k]);
      Py_DECREF(entries[k].ltype);
    }
    count = 0;
    native = false;
  }
  void Load() {
    Clear();
    dict = gKeywordLineTypes;
    if (!PyDict_CheckExact(dict) || PyDict_GET_SIZE(dict) > kMaxEntries) return;
    // keys by length: one pass per length keeps them grouped
    for (Py_ssize_t len = 0; len <= 8; len++) {
      first[len] = count;
      Py_ssize_t pos = 0;
      PyObject *key, *value;
      while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key) || !PyUnicode_IS_ASCII(key) || PyUnicode_GET_LENGTH(key) > 8) {
          Clear();
          return;
        }
        if (PyUnicode_GET_LENGTH(key) != len) continue;
        uint64_t chars = 0;
        memcpy(&chars, PyUnicode_1BYTE_DATA(key), (size_t)len);
        Py_INCREF(key);
        Py_INCREF(value);
        keys[count] = key;
        entries[count++] = {chars, value};
      }
    }
    first[9] = count;
    keys_interned = true;
    for (int k = 0; k < count; k++)
      if (!PyUnicode_CHECK_INTERNED(keys[k])) keys_interned = false;
    native = true;
  }
  // The line type of `tok`, an exact ASCII str (borrowed), or null (no
  // error) when it is not a key.
  PyObject *Find(PyObject *tok) const {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(tok);
    if (n > 8) return nullptr;
    const int b = first[n], e = first[n + 1];
    for (int k = b; k < e; k++)
      if (keys[k] == tok) return entries[k].ltype;
    // an interned text equal to an interned key would be that very key
    if (keys_interned && PyUnicode_CHECK_INTERNED(tok)) return nullptr;
    uint64_t chars = 0;
    memcpy(&chars, PyUnicode_1BYTE_DATA(tok), (size_t)n);
    for (int k = b; k < e; k++)
      if (entries[k].chars == chars) return entries[k].ltype;
    return nullptr;
  }
};
static KeywordLineTypes gKeywordTypes;

// The line type the keyword table gives a token (borrowed), or null, with
// an exception set when the lookup failed.
static PyObject *KeywordLineTypeOf(PyObject *tok) {
  if (PyUnicode_CheckExact(tok) && PyUnicode_IS_ASCII(tok)) {
    if (gKeywordTypes.dict != gKeywordLineTypes) gKeywordTypes.Load();
    if (gKeywordTypes.native) return gKeywordTypes.Find(tok);
  }
  return PyDict_GetItemWithError(gKeywordLineTypes, tok);
}

static int FindStmtSpanTypeOf(PyObject *toks, PyObject *tok_types, TypePair *out) {
  if (toks == Py_None) {
    RaiseNoneHasNoLen();
    return -1;
  }
  Py_ssize_t n = SeqLength(toks);
  if (n < 0) return -1;
  Py_ssize_t i = PyTuple_CheckExact(toks) ? FirstLeadIndexOfStrTuple(toks, n) : -2;
  if (i == -2) i = NextNonIgnoredIndexImpl(toks, 0, n, gIgnoredLeadTokens);
  if (i == -2 && PyErr_Occurred()) return -1;
  if (i >= n) return out->Set(kBlankLine, nullptr);
  PyObject *tok = SeqItem(toks, i);
  if (!tok) return -1;
  int rc = -1;
  if (CheckTokenText(tok) < 0) goto done;
  {
    PyObject *t = tok == Py_None || !MayBeLineKeyword(tok) ? nullptr : KeywordLineTypeOf(tok);
    if (!t && PyErr_Occurred()) goto done;
    if (t == kClassDef || t == kFunctionDef) {
      for (Py_ssize_t j = i + 1; j < n; j++) {
        PyObject *nt = SeqItem(toks, j);
        if (!nt) goto done;
        if (CheckTokenText(nt) < 0) {
          Py_DECREF(nt);
          goto done;
        }
        if (StrEq(nt, gStr_backslash) || (nt != Py_None && PySet_Contains(gIgnoredLeadTokens, nt) == 1)) {
          Py_DECREF(nt);
          continue;
        }
        if (nt == Py_None) {
          Py_DECREF(nt);
          rc = out->Set(kUnknown, nullptr);
          goto done;
        }
        int id = TokenTypeOfText(nt);
        if (id == -1 && PyErr_Occurred()) {
          Py_DECREF(nt);
          goto done;
        }
        rc = id == qr::kTokenId_NAME ? out->Set(t, nt) : out->Set(kUnknown, nullptr);
        Py_DECREF(nt);
        goto done;
      }
      rc = out->Set(kUnknown, nullptr);
      goto done;
    }
    if (t) {
      rc = out->Set(t, nullptr);
      goto done;
    }
  }
  if (tok != Py_None && PyUnicode_GET_LENGTH(tok) > 0 && PyUnicode_READ_CHAR(tok, 0) == '#') {
    rc = out->Set(kComment, nullptr);
    goto done;
  }
  if (StrEq(tok, gStr_type)) {
    Py_ssize_t j = NextNonIgnoredIndexImpl(toks, i + 1, n, Py_None);
    if (j == -2 && PyErr_Occurred()) goto done;
    if (j < n) {
      PyObject *ido = SeqItem(tok_types, j);
      if (!ido) goto done;
      long id = PyLong_AsLong(ido);
      Py_DECREF(ido);
      if (id == -1 && PyErr_Occurred()) goto done;
      if (id == qr::kTokenId_NAME) {
        rc = out->Set(kTypeStatement, nullptr);
        goto done;
      }
    }
  } else if (StrEq(tok, gStr_match) || StrEq(tok, gStr_case)) {
    PyObject *r = FindMatchOrCaseType(toks, i, n, 0);
    if (!r) goto done;
    if (r != Py_None) {
      rc = out->Set(r, nullptr);
      Py_DECREF(r);
      goto done;
    }
    Py_DECREF(r);
  }
  {
    // step 9: "=" at depth 0, or strings only
    Py_ssize_t d = 0;
    bool only_strings = true;
    Py_ssize_t j = i;
    if (PyTuple_CheckExact(toks)) {
      // exact strs read in place; the loop below takes over at the first
      // token that is not one (and raises for it)
      for (; j < n; j++) {
        PyObject *t = PyTuple_GET_ITEM(toks, j);
        if (!PyUnicode_CheckExact(t)) break;
        const Py_ssize_t len = PyUnicode_GET_LENGTH(t);
        const Py_UCS4 c = len == 1 ? PyUnicode_READ(PyUnicode_KIND(t), PyUnicode_DATA(t), 0) : 0;
        if (c == '=' && d == 0) {
          rc = out->Set(kAssignment, nullptr);
          goto done;
        }
        if (c == '\\') continue;
        if (only_strings && !MayStartString(t)) {
          only_strings = false;
        } else if (only_strings) {
          int id = TokenTypeOfText(t);
          if (id == -1 && PyErr_Occurred()) goto done;
          if (id != qr::kTokenId_STRING) only_strings = false;
        }
        if (c == '(' || c == '[' || c == '{')
          d++;
        else if (c == ')' || c == ']' || c == '}')
          d--;
      }
    }
    for (; j < n; j++) {
      PyObject *t = SeqItem(toks, j);
      if (!t) goto done;
      if (CheckTokenText(t) < 0) {
        Py_DECREF(t);
        goto done;
      }
      if (t == Py_None) {
        Py_DECREF(t);
        RaiseNoneHasNoLen();
        goto done;
      }
      Py_ssize_t len = PyUnicode_GET_LENGTH(t);
      Py_UCS4 c = len == 1 ? PyUnicode_READ_CHAR(t, 0) : 0;
      if (c == '=' && d == 0) {
        Py_DECREF(t);
        rc = out->Set(kAssignment, nullptr);
        goto done;
      }
      if (c == '\\') {
        Py_DECREF(t);
        continue;
      }
      if (only_strings && !MayStartString(t)) {
        only_strings = false;
      } else if (only_strings) {
        int id = TokenTypeOfText(t);
        if (id == -1 && PyErr_Occurred()) {
          Py_DECREF(t);
          goto done;
        }
        if (id != qr::kTokenId_STRING) only_strings = false;
      }
      if (c == '(' || c == '[' || c == '{')
        d++;
      else if (c == ')' || c == ']' || c == '}')
        d--;
      Py_DECREF(t);
    }
    rc = out->Set(only_strings ? kStringExpression : kUnknown, nullptr);
  }
done:
  Py_DECREF(tok);
  return rc;
}

static int FindStmtSpanType(Builder *self, TypePair *out) {
  return FindStmtSpanTypeOf(self->fToks, self->fTokTypes, out);
}

static PyObject *B_FindStmtSpanType(Builder *self, int) {
  TypePair found;
  if (FindStmtSpanType(self, &found) < 0) return nullptr;
  PyObject *r = PyTuple_Pack(2, found.ltype, found.local);
  Py_DECREF(found.ltype);
  Py_DECREF(found.local);
  return r;
}

// ---------------------------------------------------------------------------
// slot 0: building one span

// What steps 2 to 7 leave for step 8 (new references).
struct PreparedLine {
  PyObject *type_used = nullptr;
  PyObject *local_used = nullptr;
  PyObject *emb = nullptr;
  PreparedLine() = default;
  PreparedLine(const PreparedLine &) = delete;
  PreparedLine &operator=(const PreparedLine &) = delete;
  ~PreparedLine() {
    Py_XDECREF(type_used);
    Py_XDECREF(local_used);
    Py_XDECREF(emb);
  }
};

// Steps 2 to 7 over three new lists (the references are consumed: the
// builder keeps them). The start line is converted from `start_line` when
// it is given, else `first` is used. 0, or -1 with an exception set.
static int PrepareLine(Builder *self, PyObject *tl, PyObject *il, PyObject *pl, PyObject *start_line,
                       Py_ssize_t first, PyObject *line_text, PyObject *ltype, PyObject *local_scope,
                       PreparedLine *out) {
  // 2.
  PyObject *r = B_ConvertTokens(self, tl, 0);
  if (r && PyList_Check(il) && NormalizeNameTokens(tl, il) < 0) Py_CLEAR(r);
  if (!r) {
    Py_DECREF(tl);
    Py_DECREF(il);
    Py_DECREF(pl);
    return -1;
  }
  Py_DECREF(r);
  // 3.
  SetField(&self->fOrigToks, tl);
  SetField(&self->fOrigTokTypes, il);
  SetField(&self->fOrigPositions, pl);
  Py_SETREF(self->fToks, tl);
  Py_SETREF(self->fTokTypes, il);
  Py_SETREF(self->fPositions, pl);
  // 4.
  if (start_line) {
    if (!PyLong_Check(start_line) && !PyIndex_Check(start_line)) {
      PyErr_SetString(PyExc_TypeError, "an integer is required");
      return -1;
    }
    if (tvb::AsSsize(start_line, &first) < 0) return -1;
  }
  if (CheckStrOrNone(line_text, "line_text") < 0) return -1;
  self->fFirstLine = first;
  SetField(&self->fLineText, line_text);
  SetField(&self->fListOfBytesForLineText, Py_None);
  SetField(&self->_fExpLogicals, Py_None);
  // 5.
  r = self->vtab->_FindAllExpLogicals(self, 0);
  if (!r) return -1;
  Py_DECREF(r);
  // 6.
  bool local_missing = local_scope == gLocalScopeNotGiven;
  if (ltype == Py_None || local_missing) {
    TypePair found;
    if (self->vtab->_FindStmtSpanType == B_FindStmtSpanType) {
      if (FindStmtSpanType(self, &found) < 0) return -1;
    } else {
      PyObject *pair = self->vtab->_FindStmtSpanType(self, 0);
      if (!pair) return -1;
      found.Set(PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1));
      Py_DECREF(pair);
    }
    out->type_used = found.ltype;
    out->local_used = found.local;
    if (ltype != Py_None) {
      Py_INCREF(ltype);
      Py_SETREF(out->type_used, ltype);
    }
    if (!local_missing) {
      Py_INCREF(local_scope);
      Py_SETREF(out->local_used, local_scope);
    }
  } else {
    Py_INCREF(ltype);
    out->type_used = ltype;
    Py_INCREF(local_scope);
    out->local_used = local_scope;
  }
  // 7.
  if (self->fToks != self->fOrigToks || self->_fExpLogicals != Py_None) {
    out->emb = NewEmbedded(self->_fExpLogicals, self->fOrigToks, self->fOrigTokTypes, self->fOrigPositions);
    if (!out->emb) return -1;
  } else {
    Py_INCREF(Py_None);
    out->emb = Py_None;
  }
  return 0;
}

// Step 8 up to the values of _Init: a new empty span and the tuples of the
// working lists; -1 with an exception set.
struct SpanTuples {
  CStmtSpan *span = nullptr;
  PyObject *toks = nullptr, *ids = nullptr, *positions = nullptr;
  SpanTuples() = default;
  SpanTuples(const SpanTuples &) = delete;
  SpanTuples &operator=(const SpanTuples &) = delete;
  int Make(Builder *self) {
    span = AllocSpan();
    if (!span) return -1;
    toks = PyList_AsTuple(self->fToks);
    ids = toks ? PyList_AsTuple(self->fTokTypes) : nullptr;
    if (ids)
      positions = PyList_CheckExact(self->fPositions) ? PyList_AsTuple(self->fPositions)
                                                      : PySequence_Tuple(self->fPositions);
    if (!positions) return -1;
    UntrackAtomicTuple(toks);
    UntrackAtomicTuple(ids);
    UntrackAtomicTuple(positions);
    return 0;
  }
  // The span when `init_result` (the result of _Init) is not null.
  PyObject *Finish(PyObject *init_result) {
    if (!init_result) return nullptr;
    Py_DECREF(init_result);
    UntrackSpanIfAtomic(span);
    PyObject *r = reinterpret_cast<PyObject *>(span);
    span = nullptr;
    return r;
  }
  ~SpanTuples() {
    Py_XDECREF(span);
    Py_XDECREF(toks);
    Py_XDECREF(ids);
    Py_XDECREF(positions);
  }
};

static PyObject *B_CreateLogical(Builder *self, PyObject *indent, PyObject *start_line, PyObject *line_count,
                                 PyObject *toks, PyObject *ttypes, PyObject *positions, PyObject *spaces,
                                 PyObject *tabs, PyObject *incomplete, PyObject *line_text, int, const CreateLogicalOpt *opt) {
  PyObject *ltype = (opt && opt->n > 0 && opt->ltype) ? opt->ltype : Py_None;
  PyObject *end_position = (opt && opt->n > 1 && opt->end_position) ? opt->end_position : Py_None;
  PyObject *first_col = (opt && opt->n > 2) ? opt->first_col : nullptr;
  PyObject *local_scope = (opt && opt->n > 3 && opt->local_scope) ? opt->local_scope : gLocalScopeNotGiven;

  // 1. the three lists
  PyObject *tl = PySequence_List(toks);
  if (!tl) return nullptr;
  PyObject *il = PySequence_List(ttypes);
  if (!il) {
    Py_DECREF(tl);
    return nullptr;
  }
  PyObject *pl = PySequence_List(positions);
  if (!pl) {
    Py_DECREF(tl);
    Py_DECREF(il);
    return nullptr;
  }
  PreparedLine line;
  if (PrepareLine(self, tl, il, pl, start_line, 0, line_text, ltype, local_scope, &line) < 0) return nullptr;
  // 8.
  SpanTuples st;
  if (st.Make(self) < 0) return nullptr;
  PyObject *zero = nullptr;
  if (!first_col) {
    zero = PyLong_FromLong(0);
    if (!zero) return nullptr;
    first_col = zero;
  }
  PyObject *r = InitSpanFromObjects(st.span, indent, start_line, line_count, st.toks, st.ids, st.positions, spaces,
                                    tabs, incomplete, line_text, line.type_used, line.emb, end_position, first_col,
                                    line.local_used, true);
  Py_XDECREF(zero);
  return st.Finish(r);
}

// CreateLogical for a line of the host splitter (see SplitterLine): the steps
// of B_CreateLogical with the values the splitter gives, without turning
// them into objects and back; the splitter's lists are fresh, so the builder
// takes them in place of its copies.
static PyObject *B_CreateLogicalForSplitter(Builder *self, const SplitterLine *in) {
  Py_INCREF(in->toks);
  Py_INCREF(in->ttypes);
  Py_INCREF(in->positions);
  PreparedLine line;
  if (PrepareLine(self, in->toks, in->ttypes, in->positions, nullptr, in->start_line, in->line_text, Py_None,
                  gLocalScopeNotGiven, &line) < 0)
    return nullptr;
  SpanTuples st;
  if (st.Make(self) < 0) return nullptr;
  if (CheckStrOrNone(line.type_used, "ltype") < 0 || CheckStrOrNone(line.local_used, "local_scope") < 0)
    return nullptr;
  return st.Finish(SpanInit(st.span, in->indent, in->start_line, in->line_count, st.toks, st.ids, st.positions,
                            in->spaces_in_indent, in->tabs_in_indent, in->incomplete, in->line_text,
                            line.type_used, line.emb, in->end_position, 0, line.local_used));
}

// What the token ids of a line alone tell about its being plain: kNotPlain,
// kPlainIds (every id an int of one digit, no f-string, error token,
// comment, or string right after ":" or "->"), or kSeeComments (as
// kPlainIds, but with comments, whose texts decide).
enum IdsVerdict { kNotPlain = 0, kPlainIds = 1, kSeeComments = 2 };

static IdsVerdict VerdictOfIds(PyObject *ttypes) {
  IdsVerdict verdict = kPlainIds;
  long prev = -1;
  for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(ttypes); i < n; i++) {
    long id;
    if (!SmallIntValue(PyTuple_GET_ITEM(ttypes, i), &id)) return kNotPlain;
    switch (id) {
      case qr::kTokenId_FSTRING_START:
      case qr::kTokenId_FSTRING_MIDDLE:
      case qr::kTokenId_FSTRING_END:
      case qr::kTokenId_ERRORTOKEN:
        return kNotPlain;
      case qr::kTokenId_STRING:
        if (prev == qr::kTokenId_COLON || prev == qr::kTokenId_RARROW) return kNotPlain;
        break;
      case qr::kTokenId_COMMENT:
        verdict = kSeeComments;
        break;
      default:
        break;
    }
    prev = id;
  }
  return verdict;
}

// The verdicts of recent id tuples by the tuple (the splitter gives lines
// with the same ids one shared tuple): a direct-mapped cache holding each
// tuple it keeps, so that an address found there is that very tuple (which
// no one changes: a tuple is shared once it is here). Its memory stays fixed.
struct IdsVerdictSlot {
  PyObject *ids;  // reference held, or null
  IdsVerdict verdict;
};
static constexpr size_t kIdsVerdictSlots = 1024;
static IdsVerdictSlot gIdsVerdicts[kIdsVerdictSlots];

static IdsVerdict CachedVerdictOfIds(PyObject *ttypes) {
  // a tuple only the splitter's line holds is shared with no other line
  if (Py_REFCNT(ttypes) <= 1) return VerdictOfIds(ttypes);
  const uintptr_t a = reinterpret_cast<uintptr_t>(ttypes);
  IdsVerdictSlot &slot = gIdsVerdicts[((a >> 4) * 0x9E3779B97F4A7C15ull) >> 54];
  if (slot.ids == ttypes) return slot.verdict;
  const IdsVerdict verdict = VerdictOfIds(ttypes);
  Py_INCREF(ttypes);
  Py_XSETREF(slot.ids, ttypes);
  slot.verdict = verdict;
  return verdict;
}

// A splitter line (tuples) on which the builder's steps 2, 5 and 7 change
// nothing: every token an exact str that token conversion leaves as it is
// (interned, or too long to be), no f-string, no error token, no comment
// holding a type hint, no string right after a ":" or "->" (a possible
// stringified hint), and the builder's own scan in the method table. 1 when
// plain, 0 when not, -1 with an exception set.
static int IsPlainSplitterLine(const SplitterLine *in) {
  if (gBuilderVtab._FindAllExpLogicals != B_FindAllExpLogicals ||
      gBuilderVtab._FindStmtSpanType != B_FindStmtSpanType || !PyTuple_CheckExact(in->ttypes) ||
      !PyTuple_CheckExact(in->positions))
    return 0;
  const Py_ssize_t n = PyTuple_GET_SIZE(in->toks);
  if (PyTuple_GET_SIZE(in->ttypes) != n || PyTuple_GET_SIZE(in->positions) != n) return 0;
  const IdsVerdict verdict = CachedVerdictOfIds(in->ttypes);
  if (verdict == kNotPlain) return 0;
  if (!(in->flags & kSplitterLineConvertedTexts)) {
    for (Py_ssize_t i = 0; i < n; i++) {
      PyObject *t = PyTuple_GET_ITEM(in->toks, i);
      if (!PyUnicode_CheckExact(t)) return 0;
      if (!PyUnicode_CHECK_INTERNED(t) && PyUnicode_GET_LENGTH(t) < kInternMaxLen) return 0;
    }
  }
  // A name with a character outside ASCII may need its NFKC form.
  if (PyUnicode_Check(in->line_text) && !PyUnicode_IS_ASCII(in->line_text)) {
    for (Py_ssize_t i = 0; i < n; i++) {
      PyObject *t = PyTuple_GET_ITEM(in->toks, i);
      long id = -1;
      if (PyUnicode_Check(t) && !PyUnicode_IS_ASCII(t) &&
          (!SmallIntValue(PyTuple_GET_ITEM(in->ttypes, i), &id) || id == qr::kTokenId_NAME))
        return 0;
    }
  }
  if (verdict == kSeeComments) {
    for (Py_ssize_t i = 0; i < n; i++) {
      long id = -1;
      if (!SmallIntValue(PyTuple_GET_ITEM(in->ttypes, i), &id)) return 0;  // not so when the verdict was made
      if (id != qr::kTokenId_COMMENT) continue;
      Py_ssize_t off = B_FindCommentedTypeHintOffset(nullptr, PyTuple_GET_ITEM(in->toks, i), 0);
      if (off == -2) return -1;
      if (off != -1) return 0;
    }
  }
  return 1;
}

// CreateLogical for a plain splitter line: the span takes the splitter's
// tuples as they are, and only the line type is looked for.
static PyObject *CreatePlainLineForSplitter(const SplitterLine *in) {
  TypePair found;
  if (FindStmtSpanTypeOf(in->toks, in->ttypes, &found) < 0) return nullptr;
  PreparedLine line;
  line.type_used = found.ltype;
  line.local_used = found.local;
  if (CheckStrOrNone(in->line_text, "line_text") < 0 || CheckStrOrNone(line.type_used, "ltype") < 0 ||
      CheckStrOrNone(line.local_used, "local_scope") < 0)
    return nullptr;
  // The span holds these very objects, and otherwise None or strs (checked
  // above): the collector needs to see it only when one of them stays tracked
  // (the splitter may have said that none does).
  const bool atomic = (in->flags & kSplitterLineAtomic) ||
                      (UntrackAtomicTuple(in->toks) & UntrackAtomicTuple(in->ttypes) &
                       UntrackAtomicTuple(in->positions) & !PyObject_GC_IsTracked(in->end_position));
  CStmtSpan *span = NewLineSpan(in->indent, in->start_line, in->line_count, in->toks, in->ttypes, in->positions,
                                in->spaces_in_indent, in->tabs_in_indent, in->incomplete, in->line_text,
                                line.type_used, in->end_position, line.local_used, !atomic);
  if (!span) return nullptr;
  gPendingPlain.Set(span);
  return reinterpret_cast<PyObject *>(span);
}

// ---------------------------------------------------------------------------
// Class plumbing and Python-visible methods

static int B_traverse(Builder *self, visitproc visit, void *arg) {
  return VisitFields(self, kBuilderFields, visit, arg);
}

static int B_clear(Builder *self) {
  ClearFieldsToNone(self, kBuilderFields);
  return 0;
}

static void B_dealloc(Builder *self) {
  PyObject_GC_UnTrack(self);
  ReleaseFields(self, kBuilderFields);
  Py_TYPE(self)->tp_free(reinterpret_cast<PyObject *>(self));
}

static PyObject *B_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
  if (type != &BuilderType) {
    PyErr_SetString(PyExc_TypeError, "_CStmtSpanBuilder cannot be subclassed");
    return nullptr;
  }
  if (tvb::NoArgs("_CStmtSpanBuilder", args ? PyTuple_GET_SIZE(args) : 0, nullptr) < 0) return nullptr;
  if (kwds && PyDict_GET_SIZE(kwds)) {
    PyErr_SetString(PyExc_TypeError, "_CStmtSpanBuilder() takes no keyword arguments");
    return nullptr;
  }
  return NewBuilder();
}

static PyObject *Py_B_CreateLogical(Builder *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  PyObject *a[14];
  CreateLogicalOpt opt;
  if (ParseCreateArgs("CreateLogical", args, nargs, kwnames, a, &opt) < 0) return nullptr;
  return self->vtab->CreateLogical(self, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], 0, &opt);
}

static PyObject *Py_B_ConvertTokens(Builder *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"toks", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("_ConvertTokens", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  return self->vtab->_ConvertTokens(self, a[0], 0);
}

#define NOARG_METHOD(pyname, slot)                                                                   \
  static PyObject *Py_B_##slot(Builder *self, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) { \
    if (tvb::NoArgs(pyname, nargs, kwnames) < 0) return nullptr;                                     \
    return self->vtab->slot(self, 0);                                                                 \
  }
NOARG_METHOD("_FindStmtSpanType", _FindStmtSpanType)
NOARG_METHOD("_FindAllExpLogicals", _FindAllExpLogicals)
NOARG_METHOD("_PrepForListChanges", _PrepForListChanges)

static PyObject *Py_B_AddToExpLogicals(Builder *self, PyObject *const *args, Py_ssize_t nargs,
                                       PyObject *kwnames) {
  static const char *const kw[] = {"to_add_list", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("_AddToExpLogicals", args, nargs, kwnames, kw, 1, 1, a) < 0 ||
      tvb::CheckArgType(a[0], &PyList_Type, "to_add_list") < 0)
    return nullptr;
  return self->vtab->_AddToExpLogicals(self, a[0], 0);
}

static int SsizeArgs(const char *fname, const char *const *kw, Py_ssize_t n, PyObject *const *args,
                     Py_ssize_t nargs, PyObject *kwnames, Py_ssize_t *out) {
  PyObject *a[4];
  if (tvb::ParseArgs(fname, args, nargs, kwnames, kw, n, n, a) < 0) return -1;
  for (Py_ssize_t k = 0; k < n; k++)
    if (tvb::AsSsize(a[k], &out[k]) < 0) return -1;
  return 0;
}

static PyObject *Py_B_IsTypeHintColonOrArrow(Builder *self, PyObject *const *args, Py_ssize_t nargs,
                                             PyObject *kwnames) {
  static const char *const kw[] = {"token_i", "sqb_count", "curly_count", "paren_count", nullptr};
  Py_ssize_t v[4];
  if (SsizeArgs("_IsTypeHintColonOrArrow", kw, 4, args, nargs, kwnames, v) < 0) return nullptr;
  int r = self->vtab->_IsTypeHintColonOrArrow(self, v[0], v[1], v[2], v[3], 0);
  if (r == -2) return nullptr;
  return PyBool_FromLong(r);
}

#define TWO_INDEX_METHOD(pyname, slot, n1, n2)                                                           \
  static PyObject *Py_B_##slot(Builder *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) { \
    static const char *const kw[] = {n1, n2, nullptr};                                                   \
    Py_ssize_t v[2];                                                                                     \
    if (SsizeArgs(pyname, kw, 2, args, nargs, kwnames, v) < 0) return nullptr;                           \
    return self->vtab->slot(self, v[0], v[1], 0);                                                         \
  }
TWO_INDEX_METHOD("_FindFstringFields", _FindFstringFields, "start_i", "end_i")
TWO_INDEX_METHOD("_FindFromSingleFstringField", _FindFromSingleFstringField, "start_i", "end_i")
TWO_INDEX_METHOD("_GetSpacePrefix", _GetSpacePrefix, "row", "col")
TWO_INDEX_METHOD("_GetOrigStrForTokens", _GetOrigStrForTokens, "start_i", "end_i")

static PyObject *Py_B_GetBytesForRow(Builder *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"row", nullptr};
  Py_ssize_t v[1];
  if (SsizeArgs("_GetBytesForRow", kw, 1, args, nargs, kwnames, v) < 0) return nullptr;
  return self->vtab->_GetBytesForRow(self, v[0], 0);
}

static PyObject *Py_B_FindFstringEnd(Builder *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"tok_type_list", "fstring_start_i", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("_FindFstringEnd", args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  return self->vtab->_FindFstringEnd(self, a[0], a[1], 0);
}

static PyObject *Py_B_FindCommentedTypeHintOffset(Builder *self, PyObject *const *args, Py_ssize_t nargs,
                                                  PyObject *kwnames) {
  static const char *const kw[] = {"s", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("_FindCommentedTypeHintOffset", args, nargs, kwnames, kw, 1, 1, a) < 0 ||
      CheckStrOrNone(a[0], "s") < 0)
    return nullptr;
  Py_ssize_t r = self->vtab->_FindCommentedTypeHintOffset(self, a[0], 0);
  if (r == -2) return nullptr;
  return PyLong_FromSsize_t(r);
}

#define ONE_INDEX_METHOD(pyname, slot, n1)                                                               \
  static PyObject *Py_B_##slot(Builder *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) { \
    static const char *const kw[] = {n1, nullptr};                                                       \
    Py_ssize_t v[1];                                                                                     \
    if (SsizeArgs(pyname, kw, 1, args, nargs, kwnames, v) < 0) return nullptr;                           \
    return self->vtab->slot(self, v[0], 0);                                                               \
  }
ONE_INDEX_METHOD("_CreateCommentedTypeExpLogical", _CreateCommentedTypeExpLogical, "tok_i")
ONE_INDEX_METHOD("_CreateStringifiedTypeHintExpLogical", _CreateStringifiedTypeHintExpLogical, "tok_i")

static PyObject *Py_B_CreateExpLogicalFromText(Builder *self, PyObject *const *args, Py_ssize_t nargs,
                                               PyObject *kwnames) {
  static const char *const kw[] = {"text", "ltype", "first_lineno", "first_col", nullptr};
  PyObject *a[4];
  Py_ssize_t line, col;
  if (tvb::ParseArgs("_CreateExpLogicalFromText", args, nargs, kwnames, kw, 4, 4, a) < 0 ||
      tvb::AsSsize(a[2], &line) < 0 || tvb::AsSsize(a[3], &col) < 0)
    return nullptr;
  return self->vtab->_CreateExpLogicalFromText(self, a[0], a[1], line, col, 0);
}

static PyObject *B_reduce(Builder *self, PyObject *) {
  PyObject *state = Py_BuildValue("(OOOOOOnOOO)", self->fOrigToks, self->fOrigTokTypes, self->fOrigPositions,
                                  self->fToks, self->fTokTypes, self->fPositions, self->fFirstLine,
                                  self->fLineText, self->fListOfBytesForLineText, self->_fExpLogicals);
  if (!state) return nullptr;
  PyObject *r = tvb::ReduceWith(gModule, "_RestoreCStmtSpanBuilder", reinterpret_cast<PyObject *>(self), state);
  Py_DECREF(state);
  return r;
}

static PyMethodDef kBuilderMethods[] = {
    {"CreateLogical", TV_FAST(Py_B_CreateLogical), nullptr},
    {"_ConvertTokens", TV_FAST(Py_B_ConvertTokens), nullptr},
    {"_FindStmtSpanType", TV_FAST(Py_B__FindStmtSpanType), nullptr},
    {"_FindAllExpLogicals", TV_FAST(Py_B__FindAllExpLogicals), nullptr},
    {"_AddToExpLogicals", TV_FAST(Py_B_AddToExpLogicals), nullptr},
    {"_PrepForListChanges", TV_FAST(Py_B__PrepForListChanges), nullptr},
    {"_IsTypeHintColonOrArrow", TV_FAST(Py_B_IsTypeHintColonOrArrow), nullptr},
    {"_FindFstringFields", TV_FAST(Py_B__FindFstringFields), nullptr},
    {"_FindFromSingleFstringField", TV_FAST(Py_B__FindFromSingleFstringField), nullptr},
    {"_GetSpacePrefix", TV_FAST(Py_B__GetSpacePrefix), nullptr},
    {"_GetBytesForRow", TV_FAST(Py_B_GetBytesForRow), nullptr},
    {"_GetOrigStrForTokens", TV_FAST(Py_B__GetOrigStrForTokens), nullptr},
    {"_FindFstringEnd", TV_FAST(Py_B_FindFstringEnd), nullptr},
    {"_FindCommentedTypeHintOffset", TV_FAST(Py_B_FindCommentedTypeHintOffset), nullptr},
    {"_CreateCommentedTypeExpLogical", TV_FAST(Py_B__CreateCommentedTypeExpLogical), nullptr},
    {"_CreateStringifiedTypeHintExpLogical", TV_FAST(Py_B__CreateStringifiedTypeHintExpLogical), nullptr},
    {"_CreateExpLogicalFromText", TV_FAST(Py_B_CreateExpLogicalFromText), nullptr},
    {"__reduce__", reinterpret_cast<PyCFunction>(B_reduce), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

#define B_OBJ(name) {#name, T_OBJECT, offsetof(Builder, name), READONLY, nullptr}
static PyMemberDef kBuilderMembers[] = {
    B_OBJ(fOrigToks), B_OBJ(fOrigTokTypes), B_OBJ(fOrigPositions), B_OBJ(fToks), B_OBJ(fTokTypes),
    B_OBJ(fPositions), {"fFirstLine", T_PYSSIZET, offsetof(Builder, fFirstLine), READONLY, nullptr},
    B_OBJ(fLineText), B_OBJ(fListOfBytesForLineText), B_OBJ(_fExpLogicals), {nullptr, 0, 0, 0, nullptr}};

static PyObject *Py_RestoreBuilder(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"cls", "state", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("_RestoreCStmtSpanBuilder", args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  if (a[0] != reinterpret_cast<PyObject *>(&BuilderType)) {
    PyErr_SetString(PyExc_TypeError, "cls must be _CStmtSpanBuilder");
    return nullptr;
  }
  if (StateTuple(a[1], 10) < 0) return nullptr;
  for (int k : {0, 1, 2, 3, 4, 5, 8, 9})
    if (tvb::CheckArgType(PyTuple_GET_ITEM(a[1], k), &PyList_Type, "state") < 0) return nullptr;
  if (CheckStrOrNone(PyTuple_GET_ITEM(a[1], 7), "state") < 0) return nullptr;
  Py_ssize_t first;
  if (tvb::AsSsize(PyTuple_GET_ITEM(a[1], 6), &first) < 0) return nullptr;
  auto *b = reinterpret_cast<Builder *>(NewBuilder());
  if (!b) return nullptr;
  static const int idx[9] = {0, 1, 2, 3, 4, 5, 7, 8, 9};
  SetFieldsFromState(b, kBuilderFields, a[1], idx);
  b->fFirstLine = first;
  return reinterpret_cast<PyObject *>(b);
}

PyMethodDef kBuilderFunctionDefs[] = {
    {"_ObtainStmtSpanBuilder", TV_FAST(Py_ObtainBuilder), nullptr},
    {"_ReleaseStmtSpanBuilder", TV_FAST(Py_ReleaseBuilder), nullptr},
    {"CreateLogical", TV_FAST(Py_CreateLogical), nullptr},
    {"_RestoreCStmtSpanBuilder", TV_FAST(Py_RestoreBuilder), nullptr},
    {nullptr, nullptr, 0, nullptr}};

int InitBuilderType() {
  gBuilderVtab.CreateLogical = B_CreateLogical;
  gBuilderVtab._ConvertTokens = B_ConvertTokens;
  gBuilderVtab._FindStmtSpanType = B_FindStmtSpanType;
  gBuilderVtab._FindAllExpLogicals = B_FindAllExpLogicals;
  gBuilderVtab._AddToExpLogicals = B_AddToExpLogicals;
  gBuilderVtab._PrepForListChanges = B_PrepForListChanges;
  gBuilderVtab._IsTypeHintColonOrArrow = B_IsTypeHintColonOrArrow;
  gBuilderVtab._FindFstringFields = B_FindFstringFields;
  gBuilderVtab._FindFromSingleFstringField = B_FindFromSingleFstringField;
  gBuilderVtab._GetSpacePrefix = B_GetSpacePrefix;
  gBuilderVtab._GetBytesForRow = B_GetBytesForRow;
  gBuilderVtab._GetOrigStrForTokens = B_GetOrigStrForTokens;
  gBuilderVtab._FindFstringEnd = B_FindFstringEnd;
  gBuilderVtab._FindCommentedTypeHintOffset = B_FindCommentedTypeHintOffset;
  gBuilderVtab._CreateCommentedTypeExpLogical = B_CreateCommentedTypeExpLogical;
  gBuilderVtab._CreateStringifiedTypeHintExpLogical = B_CreateStringifiedTypeHintExpLogical;
  gBuilderVtab._CreateExpLogicalFromText = B_CreateExpLogicalFromText;

  SetRecordTypeSlots(BuilderType, "Pooled worker that turns the tokens of one logical line into a CStmtSpan.",
                     B_new, B_dealloc, B_traverse, B_clear, kBuilderMethods, kBuilderMembers);
  return 0;
}

}  // namespace stmtspan::impl
