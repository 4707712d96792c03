// Module-level functions of tervan.stmtspan: token searches, the soft-keyword
// test, span words helpers and span queries.
#include "tervan/stmtspan/internal.h"

namespace stmtspan::impl {

// ---------------------------------------------------------------------------
// Token sequences

// Item i of a token sequence (Python indexing), checked to be str or None.
// New reference; null with an exception set.
static PyObject *TokenItem(PyObject *toks, Py_ssize_t i) {
  // The exact list and tuple path makes no index object. The length is read again on each call
  // rather than taken from the caller, because a comparison run between two calls may be Python
  // code that shortens the list.
  PyObject *t;
  if (PyList_CheckExact(toks) || PyTuple_CheckExact(toks)) {
    bool is_list = PyList_CheckExact(toks);
    Py_ssize_t n = is_list ? PyList_GET_SIZE(toks) : PyTuple_GET_SIZE(toks);
    Py_ssize_t j = i < 0 ? i + n : i;
    if (j < 0 || j >= n) {
      PyErr_SetString(PyExc_IndexError, is_list ? "list index out of range" : "tuple index out of range");
      return nullptr;
    }
    // The macros give a borrowed reference, so it is raised here to match the new reference that
    // PyObject_GetItem returns on the other path. The callers can then release the token in the
    // same way for either kind of sequence.
    t = is_list ? PyList_GET_ITEM(toks, j) : PyTuple_GET_ITEM(toks, j);
    Py_INCREF(t);
  } else {
    PyObject *idx = PyLong_FromSsize_t(i);
    if (!idx) return nullptr;
    t = PyObject_GetItem(toks, idx);
    Py_DECREF(idx);
    if (!t) return nullptr;
  }
  if (CheckTokenText(t) < 0) {
    Py_DECREF(t);
    return nullptr;
  }
  return t;
}

// Walks the tokens with a running bracket depth and accepts a match only at depth 0. Searching ":"
// in f ( a : ) : skips index 3, where the depth is 1, and returns 5. An unmatched closing bracket
// makes the depth negative, which also blocks matches until an opening bracket brings it back to
// 0.
Py_ssize_t NonNestedFindTokenIndexImpl(PyObject *search_tok, PyObject *toks, Py_ssize_t start_i,
                                       Py_ssize_t end_i) {
  Py_ssize_t n = PyObject_Length(toks);
  if (n < 0) return -2;
  // Only the upper bound is clipped. A negative start_i stays as it is and TokenItem counts it
  // from the end, so -2 can be a real index; that is why callers also ask PyErr_Occurred before
  // they treat -2 as a failure.
  if (n < end_i) end_i = n;
  if (start_i >= end_i) return -1;
  Py_ssize_t depth = 0;
  for (Py_ssize_t i = start_i; i < end_i; i++) {
    PyObject *tok = TokenItem(toks, i);
    if (!tok) return -2;
    // The match is tested before the depth changes, so an opening bracket at depth 0 can itself be
    // found, while the bracket that closes it is still seen at depth 1 and is passed over.
    if (depth == 0 && (tok == search_tok || (tok != Py_None && search_tok != Py_None && StrEq(tok, search_tok)))) {
      Py_DECREF(tok);
      return i;
    }
    // A None token is accepted only as a match for a None search_tok at depth 0. Anywhere else it
    // raises the same TypeError as len(None), even inside brackets.
    if (tok == Py_None) {
      Py_DECREF(tok);
      RaiseNoneHasNoLen();
      return -2;
    }
    if (PyUnicode_GET_LENGTH(tok) == 1) {
      Py_UCS4 c = PyUnicode_READ_CHAR(tok, 0);
      if (c == '(' || c == '[' || c == '{')
        depth++;
      else if (c == ')' || c == ']' || c == '}')
        depth--;
    }
    Py_DECREF(tok);
  }
  return -1;
}

// Skips lone backslash tokens in every case and, when extra_ignored is given, the tokens it
// contains. When nothing is left it returns the clipped end, not -1: with 3 tokens and start_i 5
// the result is 3, so callers compare the result with their end.
Py_ssize_t NextNonIgnoredIndexImpl(PyObject *toks, Py_ssize_t start_i, Py_ssize_t end_i, PyObject *extra_ignored) {
  Py_ssize_t n = PyObject_Length(toks);
  if (n < 0) return -2;
  if (n < end_i) end_i = n;
  if (start_i >= end_i) return end_i;
  int hash_ignored = -1;  // looked up on first need
  for (Py_ssize_t i = start_i; i < end_i; i++) {
    PyObject *tok = TokenItem(toks, i);
    if (!tok) return -2;
    if (tok != Py_None && PyUnicode_GET_LENGTH(tok) == 1 && PyUnicode_READ_CHAR(tok, 0) == '\\') {
      Py_DECREF(tok);
      continue;
    }
    // Without extra_ignored, a None token or a comment counts as a token to stop at, and its index
    // is returned.
    if (extra_ignored && extra_ignored != Py_None) {
      int in = PySequence_Contains(extra_ignored, tok);
      if (in < 0) {
        Py_DECREF(tok);
        return -2;
      }
      if (in) {
        Py_DECREF(tok);
        continue;
      }
      // None can be skipped by listing it in extra_ignored. If it is not listed, it fails here
      // with an AttributeError, before its text is read below.
      if (tok == Py_None) {
        Py_DECREF(tok);
        PyErr_Format(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'", "startswith");
        return -2;
      }
      // A comment token carries its whole text, such as "# note", so it would not equal a plain
      // "#" entry. Having "#" in extra_ignored therefore stands for every token that starts with
      // that character.
      if (PyUnicode_GET_LENGTH(tok) > 0 && PyUnicode_READ_CHAR(tok, 0) == '#') {
        // -1 means not asked yet; 0 or 1 is the remembered answer. The container is searched for
        // "#" at most once per call, however many comments are passed.
        if (hash_ignored < 0) {
          hash_ignored = PySequence_Contains(extra_ignored, gStr_hash);
          if (hash_ignored < 0) {
            Py_DECREF(tok);
            return -2;
          }
        }
        if (hash_ignored) {
          Py_DECREF(tok);
          continue;
        }
      }
    }
    Py_DECREF(tok);
    return i;
  }
  return end_i;
}

PyObject *FindTokenEndPositionImpl(PyObject *tok, Py_ssize_t row, Py_ssize_t col) {
  if (tok != Py_None && !PyUnicode_CheckExact(tok)) {
    tvb::RaiseExpected("unicode", tok);
    return nullptr;
  }
  Py_ssize_t end_row, end_col;
  // The column counts UTF-8 bytes, and the character column is passed as -1 because the caller
  // gives none. A None token gets through the check above and is left to AdvancePos.
  if (AdvancePos(row, -1, col, tok, &end_row, &end_col) < 0) return nullptr;
  return NewPair(end_row, end_col);
}

// ---------------------------------------------------------------------------
// Soft keywords

// Tokens after "match" / "case" that no subject or pattern can begin with:
// the line is then an assignment or an expression using the name.
static bool CannotBeginSubject(PyObject *tok) {
  // Brackets, "-", "*" and "~" are absent on purpose of the test: a subject or pattern can start
  // with them, so they do not rule out a soft keyword. The null at the end stops the loop below.
  static const char *const kTexts[] = {
      "=",  "+=", "-=", "*=",  "/=",  "//=", "%=", "&=", "|=", "^=", ">>=", "<<=", "**=", ".",   ",",
      ")",  "]",  "}",  ";",   "==",  "!=",  "<>", "<",  ">",  "<=", ">=",  "/",   "//",  "%",   "@",
      "|",  "&",  "^",  "<<",  ">>",  "**",  "->", ":=", "!",  "in", "is",  "and", "or",  "if",  "else",
      "for", "as", nullptr};
  // Every text in the table is ASCII, so a token with any other character cannot match and skips
  // the whole scan. A null or None token is likewise not refused.
  if (!tok || !PyUnicode_CheckExact(tok) || !PyUnicode_IS_ASCII(tok)) return false;
  for (const char *const *t = kTexts; *t; t++)
    if (StrIsAscii(tok, *t)) return true;
  return false;
}

// Decides from three things: the first word, a colon at bracket depth 0, and the token after the
// word. For match x : the colon is at 2 and the next token at 1, so the result is kMatch. For
// match = { a : b } the only colon is nested, so the result is None.
PyObject *FindMatchOrCaseType(PyObject *toks, Py_ssize_t start_i, Py_ssize_t end_i, int) {
  Py_ssize_t n = PyObject_Length(toks);
  if (n < 0) return nullptr;
  if (end_i > n) end_i = n;
  // Unlike the two searches, which return quietly on an empty range, this read raises IndexError
  // when start_i lies outside the tokens. It is not compared with end_i either.
  PyObject *tok = TokenItem(toks, start_i);
  if (!tok) return nullptr;
  // Holds a borrowed pointer to a module constant. The reference for the caller is added only at
  // the end, so the early None returns have nothing to release.
  PyObject *r = nullptr;
  if (StrEq(tok, gStr_match))
    r = kMatch;
  else if (StrEq(tok, gStr_case))
    r = kCase;
  Py_DECREF(tok);
  if (!r) Py_RETURN_NONE;
  Py_ssize_t c = NonNestedFindTokenIndexImpl(gStr_colon, toks, start_i + 1, end_i);
  if (c == -2 && PyErr_Occurred()) return nullptr;
  if (c == -1) Py_RETURN_NONE;
  Py_ssize_t k = NextNonIgnoredIndexImpl(toks, start_i + 1, end_i, Py_None);
  if (k == -2 && PyErr_Occurred()) return nullptr;
  // The colon follows the word directly, as in the annotation match: int = 3, so there is no
  // subject.
  if (k == c) Py_RETURN_NONE;
  if (k < end_i) {
    PyObject *next = TokenItem(toks, k);
    if (!next) return nullptr;
    // Needed because a colon at depth 0 is not proof enough: match = lambda x: x has one at index
    // 4, and only the "=" after the name shows that this is an assignment.
    bool refuse = CannotBeginSubject(next);
    Py_DECREF(next);
    if (refuse) Py_RETURN_NONE;
  }
  Py_INCREF(r);
  return r;
}

static PyObject *Py_FindMatchOrCaseType(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"toks", "start_i", "end_i", nullptr};
  PyObject *a[3];
  Py_ssize_t s, e;
  if (tvb::ParseArgs("FindMatchOrCaseType", args, nargs, kwnames, kw, 3, 3, a) < 0 || tvb::AsSsize(a[1], &s) < 0 ||
      tvb::AsSsize(a[2], &e) < 0)
    return nullptr;
  return FindMatchOrCaseType(a[0], s, e, 0);
}

// ---------------------------------------------------------------------------
// Token searches (Python-visible)

static int OptSsize(PyObject *o, Py_ssize_t *out) {
  // An argument that was not passed leaves *out untouched, so the caller must set its default
  // first. An explicit None is not the same as a missing argument: it fails the index check with
  // TypeError.
  if (!o) return 0;
  if (!PyIndex_Check(o)) {
    PyErr_SetString(PyExc_TypeError, "an integer is required");
    return -1;
  }
  // Values beyond Py_ssize_t raise OverflowError instead of being clipped. As -1 is also a valid
  // value, the error check has to go with it.
  Py_ssize_t v = PyNumber_AsSsize_t(o, PyExc_OverflowError);
  if (v == -1 && PyErr_Occurred()) return -1;
  *out = v;
  return 0;
}

static PyObject *Py_NonNestedFindTokenIndex(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                                            PyObject *kwnames) {
  static const char *const kw[] = {"search_tok", "toks", "start_i", "end_i", nullptr};
  PyObject *a[4];
  // The default end is larger than any sequence and is cut down to the real length by the search
  // itself.
  Py_ssize_t s = 0, e = gMaxSize;
  if (tvb::ParseArgs("NonNestedFindTokenIndex", args, nargs, kwnames, kw, 2, 4, a) < 0 ||
      CheckStrOrNone(a[0], "search_tok") < 0 || OptSsize(a[2], &s) < 0 || OptSsize(a[3], &e) < 0)
    return nullptr;
  Py_ssize_t r = NonNestedFindTokenIndexImpl(a[0], a[1], s, e);
  if (r == -2 && PyErr_Occurred()) return nullptr;
  return PyLong_FromSsize_t(r);
}

static PyObject *Py_NextNonIgnoredIndex(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"toks", "start_i", "end_i", "extra_ignored", nullptr};
  PyObject *a[4];
  Py_ssize_t s = 0, e = gMaxSize;
  if (tvb::ParseArgs("NextNonIgnoredIndex", args, nargs, kwnames, kw, 1, 4, a) < 0 || OptSsize(a[1], &s) < 0 ||
      OptSsize(a[2], &e) < 0)
    return nullptr;
  Py_ssize_t r = NextNonIgnoredIndexImpl(a[0], s, e, a[3] ? a[3] : Py_None);
  if (r == -2 && PyErr_Occurred()) return nullptr;
  return PyLong_FromSsize_t(r);
}

static PyObject *Py_FindTokenEndPosition(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"tok", "start_pair", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("FindTokenEndPosition", args, nargs, kwnames, kw, 1, 2, a) < 0) return nullptr;
  Py_ssize_t row = 0, col = 0;
  if (a[1] && a[1] != Py_None && UnpackPair(a[1], &row, &col) < 0) return nullptr;
  return FindTokenEndPositionImpl(a[0], row, col);
}

// ---------------------------------------------------------------------------
// Words

PyObject *StripPyQuotes(PyObject *txt, int unterminated_ok, int) {
  // None and non-str values fail here with a TypeError, before the macros below read the object as
  // a str.
  if (NeedStr(txt) < 0) return nullptr;
  Py_ssize_t n = PyUnicode_GET_LENGTH(txt);
  int kind = PyUnicode_KIND(txt);
  const void *data = PyUnicode_DATA(txt);
  Py_ssize_t p = 0;
  // Passes over any run of prefix letters without checking that the combination is a valid one. A
  // bare word such as buf is used up completely, which leaves rest at 0 and returns the text
  // whole.
  while (p < n) {
    Py_UCS4 c = PyUnicode_READ(kind, data, p);
    if (c == 'r' || c == 'R' || c == 'b' || c == 'B' || c == 'u' || c == 'U' || c == 'f' || c == 'F')
      p++;
    else
      break;
  }
  Py_ssize_t rest = n - p;
  // The result for text that is not a complete literal: the text itself and two empty strings. "O"
  // adds a reference to txt, which the caller still owns, while "N" hands over the two new
  // strings.
  auto whole = [&]() { return Py_BuildValue("(ONN)", txt, PyUnicode_New(0, 0), PyUnicode_New(0, 0)); };
  // Cuts at two points, so that prefix + content + suffix always gives txt back. For rb'ab' the
  // cuts are 3 and 5, giving ab, rb' and '. Each piece is made only if the one before it
  // succeeded, so a null suffix covers a failure of any of the three.
  auto parts = [&](Py_ssize_t open_end, Py_ssize_t close_start) -> PyObject * {
    PyObject *stripped = PyUnicode_Substring(txt, open_end, close_start);
    PyObject *prefix = stripped ? PyUnicode_Substring(txt, 0, open_end) : nullptr;
    PyObject *suffix = prefix ? PyUnicode_Substring(txt, close_start, n) : nullptr;
    if (!suffix) {
      Py_XDECREF(stripped);
      Py_XDECREF(prefix);
      return nullptr;
    }
    return Py_BuildValue("(NNN)", stripped, prefix, suffix);
  };
  if (rest < 2) return whole();
  Py_UCS4 q = PyUnicode_READ(kind, data, p);
  if (q != '"' && q != '\'') return whole();
  // The empty literal '' has a rest of 2 and must not count as triple; it goes on to the
  // single-quote case and gives three parts with empty content.
  bool triple = rest > 2 && PyUnicode_READ(kind, data, p + 1) == q && PyUnicode_READ(kind, data, p + 2) == q;
  if (triple) {
    // At least 6 characters are needed so that the opening and closing quotes do not share any. A
    // bare ''' has only 3: it is an opening without an end, not a closed literal.
    if (rest >= 6 && PyUnicode_READ(kind, data, n - 1) == q && PyUnicode_READ(kind, data, n - 2) == q &&
        PyUnicode_READ(kind, data, n - 3) == q)
      return parts(p + 3, n - 3);
    if (unterminated_ok) return parts(p + 3, n);
    return whole();
  }
  if (PyUnicode_READ(kind, data, n - 1) == q) return parts(p + 1, n - 1);
  // The opening quote is still split off and the closing part is empty: 'abc gives abc, ' and an
  // empty string.
  if (unterminated_ok) return parts(p + 1, n);
  return whole();
}

// The \w+ runs of an ASCII str, as the word pattern finds them: in ASCII,
// \w is a letter, a digit or '_'.
static PyObject *AsciiWords(PyObject *txt) {
  // The table is filled on the first call and only read after that.
  static bool word[256];
  static bool ready = false;
  if (!ready) {
    for (int c = 0; c < 256; c++)
      word[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    ready = true;
  }
  // An ASCII str stores one byte per character, so byte i is character i. The caller must have
  // checked PyUnicode_IS_ASCII; with wider storage this loop would read the wrong units.
  const unsigned char *p = static_cast<const unsigned char *>(PyUnicode_DATA(txt));
  Py_ssize_t n = PyUnicode_GET_LENGTH(txt);
  PyObject *out = PyList_New(0);
  if (!out) return nullptr;
  Py_ssize_t i = 0;
  while (i < n) {
    if (!word[p[i]]) {
      i++;
      continue;
    }
    Py_ssize_t start = i;
    while (i < n && word[p[i]]) i++;
    // A maximum character of 127 makes the new str ASCII as well, with the same one-byte layout,
    // so the run can be copied in directly. For "a_1 + b" the runs are a_1 and b.
    PyObject *w = PyUnicode_New(i - start, 127);
    if (!w) {
      Py_DECREF(out);
      return nullptr;
    }
    memcpy(PyUnicode_DATA(w), p + start, static_cast<size_t>(i - start));
    int rc = PyList_Append(out, w);
    // The list holds its own reference after the append, so this one is dropped whether or not the
    // append worked.
    Py_DECREF(w);
    if (rc < 0) {
      Py_DECREF(out);
      return nullptr;
    }
  }
  return out;
}

PyObject *_GetWordsFromText(PyObject *txt, int) {
  // Checked before the ASCII shortcut too, although that path does not use the pattern, so a call
  // made too early fails in the same way for every text.
  if (!gWordFindall || gWordFindall == Py_None) {
    PyErr_SetString(PyExc_RuntimeError, "the word pattern is not ready");
    return nullptr;
  }
  // Other text goes to the pattern, where \w also covers letters and digits outside ASCII that the
  // table does not know. None goes there as well and gets the pattern's own error.
  if (txt && PyUnicode_CheckExact(txt) && PyUnicode_IS_ASCII(txt)) return AsciiWords(txt);
  return PyObject_CallOneArg(gWordFindall, txt);
}

static PyObject *Py_StripPyQuotes(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"txt", "unterminated_ok", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("StripPyQuotes", args, nargs, kwnames, kw, 2, 2, a) < 0 || CheckStrOrNone(a[0], "txt") < 0)
    return nullptr;
  int ok = tvb::AsBool(a[1]);
  if (ok < 0) return nullptr;
  return StripPyQuotes(a[0], ok, 0);
}

static PyObject *Py_GetWordsFromText(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"txt", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("_GetWordsFromText", args, nargs, kwnames, kw, 1, 1, a) < 0 || CheckStrOrNone(a[0], "txt") < 0)
    return nullptr;
  return _GetWordsFromText(a[0], 0);
}

// ---------------------------------------------------------------------------
// Span queries

static PyObject *TypeIsOneOf(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, const char *fname,
                             PyObject *t1, PyObject *t2) {
  static const char *const kw[] = {"logical", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs(fname, args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  // Any object with an fType attribute is accepted here, not just a span; without one, the
  // AttributeError is passed on.
  PyObject *ft = PyObject_GetAttrString(a[0], "fType");
  if (!ft) return nullptr;
  int r = PyObject_RichCompareBool(ft, t1, Py_EQ);
  // The second comparison runs only after a clear "not equal". A failed first one (-1) must keep
  // its exception and reach the check below.
  if (r == 0) r = PyObject_RichCompareBool(ft, t2, Py_EQ);
  Py_DECREF(ft);
  if (r < 0) return nullptr;
  return PyBool_FromLong(r);
}

static PyObject *Py_IsEitherKindOfImport(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  return TypeIsOneOf(args, nargs, kwnames, "IsEitherKindOfImport", kImport, kFromImport);
}
static PyObject *Py_IsScopeStartLogical(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  return TypeIsOneOf(args, nargs, kwnames, "IsScopeStartLogical", kClassDef, kFunctionDef);
}
static PyObject *Py_IsWhitespaceLogical(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  return TypeIsOneOf(args, nargs, kwnames, "IsWhitespaceLogical", kComment, kBlankLine);
}

static PyObject *Py_FindMatchingTokenIndices(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                                             PyObject *kwnames) {
  static const char *const kw[] = {"logical", "to_match", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("FindMatchingTokenIndices", args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  PyObject *logical = a[0], *to_match = a[1];
  if (logical == Py_None) {
    PyErr_Format(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'", "fToks");
    return nullptr;
  }
  // The cast below reads fToks straight from the object's memory, so the type has to be proved
  // first; a lookalike object with an fToks attribute is refused.
  if (!PyObject_TypeCheck(logical, &CStmtSpanType)) {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", "logical",
                 CStmtSpanType.tp_name, Py_TYPE(logical)->tp_name);
    return nullptr;
  }
  PyObject *toks = reinterpret_cast<CStmtSpan *>(logical)->fToks;
  PyObject *out = PyList_New(0);
  if (!out) return nullptr;
  // A span whose fToks is not a tuple, such as None, has no tokens to match and gives an empty
  // list.
  if (!PyTuple_Check(toks)) return out;
  // Comparisons in the loop can run Python code that gives the span another fToks. This reference
  // keeps the tuple being walked alive until the end.
  Py_INCREF(toks);
  // A str is compared as a whole text. Sent through PySequence_Contains it would be a substring
  // test, and the token in would match "int".
  bool by_text = PyUnicode_Check(to_match);
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(toks); i++) {
    PyObject *tok = PyTuple_GET_ITEM(toks, i);
    if (CheckTokenText(tok) < 0) goto fail;
    int hit;
    if (by_text) {
      // StrEq settles the usual case of two exact strs; PyUnicode_Compare is there for a to_match
      // that is a str subclass. It returns -1 both for "less" and for an error, hence the separate
      // error check.
      hit = tok != Py_None && (StrEq(tok, to_match) || PyUnicode_Compare(tok, to_match) == 0);
      if (PyErr_Occurred()) goto fail;
    } else {
      hit = PySequence_Contains(to_match, tok);
      if (hit < 0) goto fail;
    }
    if (hit && tvb::AppendNew(out, PyLong_FromSsize_t(i)) < 0) goto fail;
  }
  Py_DECREF(toks);
  return out;
fail:
  Py_DECREF(toks);
  Py_DECREF(out);
  return nullptr;
}

static PyObject *Py_LogicalsForText(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"text", "first_lineno", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("LogicalsForText", args, nargs, kwnames, kw, 1, 2, a) < 0) return nullptr;
  PyObject *first_lineno = a[1];
  PyObject *zero = nullptr;
  if (!first_lineno) {
    zero = PyLong_FromLong(0);
    if (!zero) return nullptr;
    first_lineno = zero;
  }
  // Everything the exit code releases is set to null before the first goto, so a jump from any
  // step frees just what exists by then. The inner blocks keep later variables in their own scope,
  // since C++ does not let a goto jump forward past an initialization into the same scope.
  PyObject *result = nullptr, *stream = nullptr, *parser = nullptr, *io = nullptr, *splitter = nullptr;
  PyObject *b = textkit::api.AsUtf8(a[0], 0, nullptr);
  if (!b) goto done;
  io = PyObject_GetAttrString(gModule, "io");
  if (!io) goto done;
  // If the conversion gives None, the parser gets an empty stream rather than an error.
  stream = b == Py_None ? PyObject_CallMethod(io, "BytesIO", nullptr) : PyObject_CallMethod(io, "BytesIO", "O", b);
  if (!stream) goto done;
  splitter = PyObject_GetAttrString(gModule, "_stmtspan");
  if (!splitter) goto done;
  {
    PyObject *create = PyObject_GetAttrString(splitter, "CreateStmtSpanParser");
    if (!create) goto done;
    PyObject *kwargs = Py_BuildValue("{sOsOsO}", "copy_strings", Py_True, "skip_whitespace_lines", Py_False,
                                     "remove_comments", Py_False);
    if (!kwargs) {
      Py_DECREF(create);
      goto done;
    }
    PyObject *noargs = PyTuple_New(0);
    parser = noargs ? PyObject_Call(create, noargs, kwargs) : nullptr;
    Py_XDECREF(noargs);
    Py_DECREF(kwargs);
    Py_DECREF(create);
    if (!parser) goto done;
  }
  {
    PyObject *get = PyObject_GetAttrString(parser, "GetStmtSpanList");
    PyObject *readline = get ? PyObject_GetAttrString(stream, "readline") : nullptr;
    if (readline) {
      // Hands over the bound readline, so the parser pulls the text line by line from the stream,
      // with first_lineno or the default 0 as its second argument.
      result = PyObject_CallFunctionObjArgs(get, readline, first_lineno, nullptr);
    }
    Py_XDECREF(get);
    Py_XDECREF(readline);
    // A ValueError, subclasses included, becomes an empty list, but only when raised within this
    // block. Errors from the conversion or from creating the parser jump past it and reach the
    // caller, as do other exception types raised here.
    if (!result && PyErr_ExceptionMatches(PyExc_ValueError)) {
      PyErr_Clear();
      result = PyList_New(0);
    }
  }
done:
  Py_XDECREF(zero);
  Py_XDECREF(b);
  Py_XDECREF(io);
  Py_XDECREF(stream);
  Py_XDECREF(splitter);
  Py_XDECREF(parser);
  return result;
}

static PyObject *Py_SingleLogicalForText(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"text", "first_lineno", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("SingleLogicalForText", args, nargs, kwnames, kw, 1, 2, a) < 0) return nullptr;
  // Looked up on the module at call time instead of calling the C++ function directly, so a
  // replacement set on the module is used here too.
  PyObject *fn = PyObject_GetAttrString(gModule, "LogicalsForText");
  if (!fn) return nullptr;
  PyObject *zero = a[1] ? nullptr : PyLong_FromLong(0);
  PyObject *res = (a[1] || zero) ? PyObject_CallFunctionObjArgs(fn, a[0], a[1] ? a[1] : zero, nullptr) : nullptr;
  Py_XDECREF(zero);
  Py_DECREF(fn);
  if (!res) return nullptr;
  Py_ssize_t n = PyObject_Length(res);
  if (n < 0) {
    Py_DECREF(res);
    return nullptr;
  }
  // No span and several spans both give None. A text for which LogicalsForText turned a ValueError
  // into an empty list therefore ends here as well, without an exception.
  if (n != 1) {
    Py_DECREF(res);
    Py_RETURN_NONE;
  }
  // This is a new reference, so the item outlives the list released on the next line.
  PyObject *item = PySequence_GetItem(res, 0);
  Py_DECREF(res);
  return item;
}

// TV_FAST fills two members, the function and its flags, so each entry sets four although it reads
// as three. The all-null entry ends the table and must stay last. Renaming LogicalsForText here
// would break SingleLogicalForText, which finds it by that name.
PyMethodDef kSearchFunctionDefs[] = {
    {"_GetWordsFromText", TV_FAST(Py_GetWordsFromText), "The words (\\w+ matches) of a text"},
    {"StripPyQuotes", TV_FAST(Py_StripPyQuotes),
     "Splits a string literal into (content, prefix and opening quotes, closing quotes)"},
    {"IsWhitespaceLogical", TV_FAST(Py_IsWhitespaceLogical), "True for comment and blank-line spans"},
    {"IsScopeStartLogical", TV_FAST(Py_IsScopeStartLogical), "True for class and def spans"},
    {"NonNestedFindTokenIndex", TV_FAST(Py_NonNestedFindTokenIndex),
     "Index of the first token equal to search_tok at bracket depth 0, or -1"},
    {"NextNonIgnoredIndex", TV_FAST(Py_NextNonIgnoredIndex),
     "Index of the first token that is no continuation and not ignored, or the end"},
    {"FindMatchOrCaseType", TV_FAST(Py_FindMatchOrCaseType), "kMatch, kCase or None for a soft keyword"},
    {"IsEitherKindOfImport", TV_FAST(Py_IsEitherKindOfImport), "True for import and from-import spans"},
    {"LogicalsForText", TV_FAST(Py_LogicalsForText), "The spans of a source text"},
    {"SingleLogicalForText", TV_FAST(Py_SingleLogicalForText), "The one span of a source text, or None"},
    {"FindTokenEndPosition", TV_FAST(Py_FindTokenEndPosition), "(row, utf8 column) where a token ends"},
    {"FindMatchingTokenIndices", TV_FAST(Py_FindMatchingTokenIndices),
     "Indices of the tokens of a span that match a text or a collection"},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace stmtspan::impl
