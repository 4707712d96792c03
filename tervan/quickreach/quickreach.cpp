// Module tervan._quickreach: token functions, info-bytes merge, span index,
// and the module's exec step.
#include "tervan/octetpad/octetpad_api.h"
#include "tervan/quickreach/qr_internal.h"

namespace quickreach {

// Offers token lookups in Python source text, a merge of sorted semicolon-separated byte strings,
// a search for the span covering a line, and the step that sets up the module. The native
// functions work on C values and report failure by -1, -2 or null; the Py forms check Python
// arguments first. Exec has to run before the rest, because it creates the shared byte constants,
// fills the api table and binds the textkit functions used here. Tokenize keeps one tokenizer
// between calls, and the merge finds its separators with the non-nested search.
PyObject *gModule = nullptr;
PyObject *gTimeFuncVar = nullptr;
PyObject *gEmptyBytes = nullptr;
PyObject *gSemicolonBytes = nullptr;

namespace {

// The tokenizer that Tokenize reuses (None until the first call).
PyObject *gTokenizer = nullptr;

inline int MapFstringIds(int id, int fstring_types_ok) {
  // A caller that did not ask for f-string ids sees the pieces of an f-string as plain STRING, id
  // 3.
  if (!fstring_types_ok && IsFstringToken(id)) return kTokenId_STRING;
  return id;
}

}  // namespace

// ---------------------------------------------------------------------------
// Token functions.

int GetTokenType(PyObject *s, int, GetTokenTypeOpt *opt) {
  // opt->n counts the optional fields the caller filled in, so a field is read when n reaches it
  // and otherwise has its default.
  Py_ssize_t start = (opt && opt->n >= 1) ? opt->start : 0;
  int ok = (opt && opt->n >= 2) ? opt->fstring_types_ok : 0;
  const char *p = textkit::GetUtf8Ptr(s);
  if (!p) return -1;
  Py_ssize_t len = textkit::api.Utf8Len(s, 0, nullptr);
  if (len < 0) return -1;
  // start is a UTF-8 byte offset and is clamped, not rejected: 9 in a text of 5 bytes becomes 5,
  // and an empty range is classified.
  if (start < 0) start = 0;
  if (start > len) start = len;
  return MapFstringIds(GetIdForTokenStart(kPython3Ops, p + start, p + len), ok);
}

int GetTokenTypeFromUtf8Ptr(const char *utf8_ptr, Py_ssize_t start_pos, Py_ssize_t end_pos, int fstring_types_ok,
                            int) {
  if (!utf8_ptr) return kTokenId_ERRORTOKEN;  // no text: nothing starts a token
  // The end is settled first because the start is then capped by it: start 7 with end -1 becomes 0
  // and 0.
  if (end_pos < 0) end_pos = 0;
  if (start_pos < 0) start_pos = 0;
  if (start_pos > end_pos) start_pos = end_pos;
  return MapFstringIds(GetIdForTokenStart(kPython3Ops, utf8_ptr + start_pos, utf8_ptr + end_pos),
                       fstring_types_ok);
}

Py_ssize_t GetTokenEndUtf8PtrAndLen(const char *utf8_ptr, Py_ssize_t remaining, Py_ssize_t start,
                                    int split_fstrings, int) {
  // remaining counts from utf8_ptr and not from start, so the part examined runs from start up to
  // remaining. Clamping comes before the pointer arithmetic below and keeps start within 0 to
  // remaining.
  if (remaining < 0) remaining = 0;
  if (start < 0) start = 0;
  if (start > remaining) start = remaining;
  // Token positions count from start, so the limit applies to the part being examined and not to
  // the whole text.
  if (remaining - start > kMaxTextLen) {
    RaiseTooLong(remaining - start);
    return -2;
  }
  // A local state: only the top-level slot needs clearing, since every
  // nesting slot is cleared when a replacement field opens it.
  tTokState st;
  st.id = 0;
  st.start_pos = -1;
  st.end_pos = -1;
  st.complete = 0;
  memset(&st.slots[0], 0, sizeof st.slots[0]);
  st.cur = &st.slots[0];
  tSrcBuffer sb;
  InitSrcBuffer(&sb, 0, utf8_ptr + start, utf8_ptr + remaining);
  NextToken(kPython3Ops, &st, &sb);
  // No token came out of the first call, so the end of the text is the answer.
  if (sb.done) return remaining;
  if (!split_fstrings && st.id == kTokenId_FSTRING_START) {
    // n counts the f-strings that are open. In f"{f'a'}" the two starts bring it to 1 and 2, the
    // two ends back to 1 and 0, and the second end closes the whole literal. Stopping at the first
    // end would cut the token off inside the replacement field.
    int n = 1;
    for (;;) {
      NextToken(kPython3Ops, &st, &sb);
      if (sb.done) break;
      if (st.id == kTokenId_FSTRING_START)
        n++;
      else if (st.id == kTokenId_FSTRING_END && --n == 0)
        break;
    }
  }
  // end_pos counts from start, where the source buffer begins; adding start gives the caller an
  // offset from utf8_ptr.
  return start + st.end_pos;
}

Py_ssize_t GetTokenEnd(PyObject *s, Py_ssize_t start, int split_fstrings, int) {
  if (start < 0) start = 0;
  // For bytes the offsets in and out are byte offsets; for str they are character offsets.
  if (PyBytes_Check(s)) {
    if (!PyBytes_CheckExact(s)) {
      RaiseExpected("bytes", s);
      return -1;
    }
    Py_ssize_t r = GetTokenEndUtf8PtrAndLen(PyBytes_AS_STRING(s), PyBytes_GET_SIZE(s), start, split_fstrings, 0);
    // The inner function reports failure as -2, this one as -1, so the value is translated on the
    // way out.
    return r < 0 ? -1 : r;
  }
  if (PyUnicode_CheckExact(s)) {
    Py_ssize_t ulen;
    const char *u = PyUnicode_AsUTF8AndSize(s, &ulen);
    if (!u) return -1;
    // Equal byte and character counts mean pure ASCII, where both kinds of offset agree and no
    // conversion is needed.
    if (ulen == PyUnicode_GET_LENGTH(s)) {
      Py_ssize_t r = GetTokenEndUtf8PtrAndLen(u, ulen, start, split_fstrings, 0);
      return r < 0 ? -1 : r;
    }
    // Turns the character offset into a byte offset by measuring the characters before it. In "é =
    // 1" the equals sign is character 2 but byte 3; its token ends at byte 4, which the last step
    // turns back into character 3.
    textkit::Utf8LenOpt o{2, 0, start};
    Py_ssize_t bstart = textkit::api.Utf8Len(s, 0, &o);
    if (bstart < 0) return -1;
    Py_ssize_t r = GetTokenEndUtf8PtrAndLen(u, ulen, bstart, split_fstrings, 0);
    if (r < 0) return -1;
    return textkit::api.CharOffsetForUtf8Offset(s, r, 0);
  }
  if (s == Py_None) {
    // The wording is that of Python's own len(None).
    PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
    return -1;
  }
  RaiseExpected("unicode", s);
  return -1;
}

PyObject *Tokenize(PyObject *s, int, TokenizeOpt *opt) {
  // None stands for a list the caller does not want. It passes the type check below and is then
  // turned into null, which the loop tests.
  PyObject *start_list = (opt && opt->n >= 1) ? opt->start_list : Py_None;
  PyObject *tok_type_list = (opt && opt->n >= 2) ? opt->tok_type_list : Py_None;
  int split = (opt && opt->n >= 3) ? opt->split_fstrings : 0;
  if (tvb::CheckArgType(start_list, &PyList_Type, "start_list") < 0 ||
      tvb::CheckArgType(tok_type_list, &PyList_Type, "tok_type_list") < 0)
    return nullptr;
  if (start_list == Py_None) start_list = nullptr;
  if (tok_type_list == Py_None) tok_type_list = nullptr;

  // Take the reusable tokenizer out of the module while it is in use, so
  // that a nested call can never share it.
  CStringTokenizer *tok;
  bool created = false;
  if (gTokenizer && gTokenizer != Py_None) {
    tok = reinterpret_cast<CStringTokenizer *>(gTokenizer);
    // The module's reference passes to tok without an increment, and None takes its place with a
    // reference of its own. From here the tokenizer has to go back into gTokenizer on failure as
    // well as on success.
    gTokenizer = Py_None;
    Py_INCREF(Py_None);
    InitWithOpt o{1, split};
    PyObject *r = tok->vtab->InitWith(tok, s, 0, &o);
    if (!r) {
      Py_SETREF(gTokenizer, reinterpret_cast<PyObject *>(tok));
      return nullptr;
    }
    Py_DECREF(r);
  } else {
    tok = NewStringTokenizer(s, split);
    if (!tok) return nullptr;
    created = true;
  }
  PyObject *result = PyList_New(0);
  if (!result) goto fail;
  // One entry goes to each list per token, so an index means the same token in the result and in
  // lists that were passed in empty. The caller's lists are appended to and not cleared, and
  // entries already added stay there if a later step fails.
  while (!tok->fDone) {
    if (tvb::AppendNew(result, tok->vtab->CurrTokAsStr(tok, 0)) < 0) goto fail;
    if (start_list && tvb::AppendNew(start_list, PyLong_FromSsize_t(tok->fStartPos)) < 0) goto fail;
    if (tok_type_list && tvb::AppendNew(tok_type_list, PyLong_FromLong(tok->fTokenID)) < 0) goto fail;
    PyObject *n = tok->vtab->Next(tok, 0);
    if (!n) goto fail;
    Py_DECREF(n);
  }
  // Releases what the slot holds by now, which is None or a tokenizer that a nested call has
  // stored meanwhile. A tokenizer created by this call becomes the reusable one here.
  Py_SETREF(gTokenizer, reinterpret_cast<PyObject *>(tok));
  return result;
fail:
  Py_XDECREF(result);
  // A tokenizer made by this call is dropped on failure; a borrowed one returns to its slot for
  // the next call.
  if (created)
    Py_DECREF(tok);
  else
    Py_SETREF(gTokenizer, reinterpret_cast<PyObject *>(tok));
  return nullptr;
}

// ---------------------------------------------------------------------------
// Sorted info-bytes merge.

namespace {

// One input of the merge with its current piece, the bytes from start up to end. The pieces are
// divided by semicolons found at bracket depth 0 outside literals, so a semicolon within brackets
// or quotes is part of its piece.
struct InfoCursor {
  const char *text;
  Py_ssize_t len;
  Py_ssize_t start;
  Py_ssize_t end;  // -1: exhausted
  tNonNestedStruct rec;
};

// Moves the cursor to the piece that starts at `offset`. -2 on error.
int GetNextInfoBytes(InfoCursor *c, Py_ssize_t offset) {
  // The merge passes the previous end + 1 to step over a separator. In "a;b" the offsets 0, 2 and
  // 4 give a, then b, then exhaustion. An offset equal to len also ends the input, so "a;" has no
  // empty last piece.
  if (offset >= c->len) {
    c->start = offset;
    c->end = -1;
    return 0;
  }
  c->start = offset;
  // The search resumes at the new piece, past the separator it found before.
  c->rec.fPos = offset;
  int64_t r = FindNextNonNestedStruct(&c->rec);
  if (r == -2) return -2;
  // Without a further separator the last piece runs to the end of the text.
  c->end = r == -1 ? c->len : (Py_ssize_t)r;
  return 0;
}

int ComparePieces(const InfoCursor &a, const InfoCursor &b) {
  // Orders by unsigned byte value and then by length, so "ab" comes before "abc". Both inputs must
  // already be sorted this way, since the merge compares just their current pieces.
  Py_ssize_t la = a.end - a.start, lb = b.end - b.start;
  Py_ssize_t n = la < lb ? la : lb;
  int c = n > 0 ? memcmp(a.text + a.start, b.text + b.start, (size_t)n) : 0;
  if (c != 0) return c;
  return la < lb ? -1 : (la > lb ? 1 : 0);
}

int LenOf(PyObject *o, Py_ssize_t *len) {
  if (o == Py_None) {
    PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
    return -1;
  }
  if (!PyBytes_Check(o)) {
    RaiseExpected("bytes", o);
    return -1;
  }
  *len = PyBytes_GET_SIZE(o);
  return 0;
}

}  // namespace

PyObject *JoinSortedInfoBytes(PyObject *a, PyObject *b, int) {
  Py_ssize_t la, lb;
  if (LenOf(a, &la) < 0) return nullptr;
  // When one input is empty the other object itself is returned as a new reference, without a
  // copy. For an empty a this happens before the type of b is tested.
  if (la == 0) {
    Py_INCREF(b);
    return b;
  }
  if (LenOf(b, &lb) < 0) return nullptr;
  if (lb == 0) {
    Py_INCREF(a);
    return a;
  }
  constexpr Py_ssize_t kLocal = 4000;
  char local[kLocal];
  // Room for both texts and one more separator: merging k and m pieces takes k + m - 1 semicolons,
  // and the inputs already contain k - 1 and m - 1 of them.
  Py_ssize_t need = la + lb + 1;
  char *out = local;
  // A need of up to 3999 bytes stays in the stack buffer; from 4000 the heap is used, and the exit
  // at done releases it.
  if (need >= kLocal) {
    out = static_cast<char *>(PyMem_Malloc((size_t)need));
    if (!out) return PyErr_NoMemory();
  }
  PyObject *result = nullptr;
  Py_ssize_t n = 0;
  InfoCursor ca{PyBytes_AS_STRING(a), la, 0, 0, {}};
  InfoCursor cb{PyBytes_AS_STRING(b), lb, 0, 0, {}};
  if (InitNonNestedStruct(&ca.rec, ca.text, gSemicolonBytes, 0, la) < 0 ||
      InitNonNestedStruct(&cb.rec, cb.text, gSemicolonBytes, 0, lb) < 0 || GetNextInfoBytes(&ca, 0) < 0 ||
      GetNextInfoBytes(&cb, 0) < 0)
    goto done;
  while (ca.end >= 0 && cb.end >= 0) {
    // The smaller piece is written and its cursor advances; equal pieces are written once and both
    // cursors advance. "a;c" with "b;c" yields a, then b, then a single c: "a;b;c". Repeats within
    // one input are not removed.
    int c = ComparePieces(ca, cb);
    // w refers to the cursor itself, so the piece has to be copied out before the cursors move.
    const InfoCursor &w = c <= 0 ? ca : cb;
    Py_ssize_t plen = w.end - w.start;
    if (n > 0) out[n++] = ';';
    memcpy(out + n, w.text + w.start, (size_t)plen);
    n += plen;
    if (c <= 0 && GetNextInfoBytes(&ca, ca.end + 1) < 0) goto done;
    if (c >= 0 && GetNextInfoBytes(&cb, cb.end + 1) < 0) goto done;
  }
  {
    // At most one cursor still has pieces, and they are in order, so the remainder is copied in
    // one go together with its own separators.
    const InfoCursor *rest = ca.end >= 0 ? &ca : (cb.end >= 0 ? &cb : nullptr);
    if (rest) {
      if (n > 0) out[n++] = ';';
      Py_ssize_t rl = rest->len - rest->start;
      memcpy(out + n, rest->text + rest->start, (size_t)rl);
      n += rl;
    }
  }
  result = PyBytes_FromStringAndSize(out, n);
done:
  if (out != local) PyMem_Free(out);
  return result;
}

// ---------------------------------------------------------------------------
// Span index by line.

namespace {

int CheckSpanList(PyObject *lst) {
  if (lst == Py_None) {
    PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
    return -1;
  }
  return tvb::CheckArgType(lst, &PyList_Type, "logical_list", false);
}

// Item i of the list as a new reference (the list may change while its
// items' attributes are read); null with IndexError when it shrank.
PyObject *ItemAt(PyObject *lst, Py_ssize_t i) {
  if (i < 0 || i >= PyList_GET_SIZE(lst)) {
    PyErr_SetString(PyExc_IndexError, "list changed size during the search");
    return nullptr;
  }
  PyObject *o = PyList_GET_ITEM(lst, i);
  Py_INCREF(o);
  return o;
}

// Compares attribute fFirstLine of item i with `line` (op). -1 on error.
int FirstLineCompare(PyObject *lst, Py_ssize_t i, PyObject *line, int op, PyObject **first_out = nullptr) {
  PyObject *item = ItemAt(lst, i);
  if (!item) return -1;
  PyObject *first = PyObject_GetAttrString(item, "fFirstLine");
  Py_DECREF(item);
  if (!first) return -1;
  // With first_out the caller receives the attribute and must release it, but just on success:
  // after -1 it has been released here and *first_out is untouched.
  int r = PyObject_RichCompareBool(first, line, op);
  if (first_out && r >= 0)
    *first_out = first;
  else
    Py_DECREF(first);
  return r;
}

Py_ssize_t IndexForLinenoObj(PyObject *lst, PyObject *line) {
  Py_ssize_t lo = 0, hi = PyList_GET_SIZE(lst);
  while (lo < hi) {
    Py_ssize_t mid = lo + (hi - lo) / 2;
    PyObject *first = nullptr;
    int gt = FirstLineCompare(lst, mid, line, Py_GT, &first);
    if (gt < 0) return -1;
    if (gt) {
      Py_DECREF(first);
      hi = mid;
      continue;
    }
    int eq = PyObject_RichCompareBool(first, line, Py_EQ);
    if (eq < 0) {
      Py_DECREF(first);
      return -1;
    }
    if (eq) {
      Py_DECREF(first);
      // Several spans may begin on the same line, and the leftmost is wanted. If the left
      // neighbour begins there too, the search goes on below mid; otherwise mid is the answer.
      // PyFindIndexOfLogical depends on this, as it scans to the right from the index it gets.
      if (mid == 0) return 0;
      int peq = FirstLineCompare(lst, mid - 1, line, Py_EQ);
      if (peq < 0) return -1;
      if (peq)
        hi = mid;
      else
        return mid;
      continue;
    }
    // The span begins before the line at this point, so it covers the line unless its last line,
    // fFirstLine + fLineCount - 1, comes earlier. The sum is done on Python objects, so each step
    // can fail and must release what it holds.
    PyObject *item = ItemAt(lst, mid);
    if (!item) {
      Py_DECREF(first);
      return -1;
    }
    PyObject *count = PyObject_GetAttrString(item, "fLineCount");
    Py_DECREF(item);
    if (!count) {
      Py_DECREF(first);
      return -1;
    }
    PyObject *sum = PyNumber_Add(first, count);
    Py_DECREF(first);
    Py_DECREF(count);
    if (!sum) return -1;
    PyObject *one = PyLong_FromLong(1);
    PyObject *last = one ? PyNumber_Subtract(sum, one) : nullptr;
    Py_XDECREF(one);
    Py_DECREF(sum);
    if (!last) return -1;
    int before = PyObject_RichCompareBool(last, line, Py_LT);
    Py_DECREF(last);
    if (before < 0) return -1;
    if (before)
      lo = mid + 1;
    else
      return mid;
  }
  return hi;
}

}  // namespace

Py_ssize_t IndexForLineno(PyObject *logical_list, int64_t lineno, int) {
  if (CheckSpanList(logical_list) < 0) return -1;
  PyObject *line = PyLong_FromLongLong(lineno);
  if (!line) return -1;
  Py_ssize_t r = IndexForLinenoObj(logical_list, line);
  Py_DECREF(line);
  return r;
}

namespace {

PyObject *PyIndexForLineno(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"logical_list", "lineno", nullptr};
  PyObject *a[2];
  int64_t lineno;
  if (tvb::ParseArgs("IndexForLineno", args, nargs, kwnames, kw, 2, 2, a) < 0 || CheckSpanList(a[0]) < 0 ||
      tvb::AsInt64(a[1], &lineno) < 0)
    return nullptr;
  Py_ssize_t r = IndexForLineno(a[0], lineno, 0);
  if (r < 0) return nullptr;
  return PyLong_FromSsize_t(r);
}

PyObject *PyFindIndexOfLogical(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"logical_list", "logical", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("FindIndexOfLogical", args, nargs, kwnames, kw, 2, 2, a) < 0 || CheckSpanList(a[0]) < 0)
    return nullptr;
  PyObject *lst = a[0], *logical = a[1];
  PyObject *first = PyObject_GetAttrString(logical, "fFirstLine");
  if (!first) return nullptr;
  int64_t lineno;
  if (tvb::AsInt64(first, &lineno) < 0) {
    Py_DECREF(first);
    return nullptr;
  }
  // Begins at the leftmost span with this first line. If no span begins there, the index may be
  // that of a covering or later span, whose differing fFirstLine ends the loop, or the list
  // length, which keeps the loop from starting; found then stays -1.
  Py_ssize_t i = IndexForLineno(lst, lineno, 0);
  if (i < 0) {
    Py_DECREF(first);
    return nullptr;
  }
  Py_ssize_t found = -1;
  // The size is read anew on each round, because reading and comparing attributes can run Python
  // code that changes the list.
  while (i < PyList_GET_SIZE(lst)) {
    PyObject *item = PyList_GET_ITEM(lst, i);
    // Identity decides, not equality, since several spans may share a first line. item is borrowed
    // and serves for nothing but this pointer test.
    if (item == logical) {
      found = i;
      break;
    }
    int ne = FirstLineCompare(lst, i, first, Py_NE);
    if (ne < 0) {
      Py_DECREF(first);
      return nullptr;
    }
    if (ne) break;
    i++;
  }
  Py_DECREF(first);
  return PyLong_FromSsize_t(found);
}

// ---------------------------------------------------------------------------
// Python-visible forms of the token functions.


PyObject *PyGetTokenType(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"s", "start", "fstring_types_ok", nullptr};
  PyObject *a[3];
  if (tvb::ParseArgs("GetTokenType", args, nargs, kwnames, kw, 1, 3, a) < 0) return nullptr;
  // n is 2 from the start and both fields default to 0, so left-out arguments need no further
  // handling.
  GetTokenTypeOpt opt{2, 0, 0};
  if (a[1] && tvb::AsSsize(a[1], &opt.start) < 0) return nullptr;
  if (a[2] && (opt.fstring_types_ok = tvb::AsBool(a[2])) < 0) return nullptr;
  int r = GetTokenType(a[0], 0, &opt);
  // The error indicator is consulted as well, so -1 counts as failure when an exception is really
  // set.
  if (r == -1 && PyErr_Occurred()) return nullptr;
  return PyLong_FromLong(r);
}

PyObject *PyGetTokenTypeFromUtf8Ptr(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"utf8_ptr", "start_pos", "end_pos", "fstring_types_ok", nullptr};
  PyObject *a[4];
  const char *p;
  Py_ssize_t len, start, end;
  int ok;
  if (tvb::ParseArgs("GetTokenTypeFromUtf8Ptr", args, nargs, kwnames, kw, 4, 4, a) < 0 ||
      textkit::pyforms::CheckBufferArg(a[0], "utf8_ptr") < 0 || tvb::AsSsize(a[1], &start) < 0 ||
      tvb::AsSsize(a[2], &end) < 0 || (ok = tvb::AsBool(a[3])) < 0)
    return nullptr;
  // Taken only now: converting the other arguments may resize a bytearray.
  textkit::pyforms::BufferData(a[0], &p, &len);
  // The classification may look at the byte at end_pos and, for an operator,
  // a few bytes after it: the buffer's terminating NUL byte stops it there.
  if (end < 0 || end > len) {
    PyErr_Format(PyExc_ValueError, "end_pos %zd is outside the buffer of %zd bytes", end, len);
    return nullptr;
  }
  // start has no range test above because the callee limits it to 0 through end.
  return PyLong_FromLong(GetTokenTypeFromUtf8Ptr(p, start, end, ok, 0));
}

PyObject *PyGetTokenEndUtf8PtrAndLen(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"utf8_ptr", "remaining", "start", "split_fstrings", nullptr};
  PyObject *a[4];
  const char *p;
  Py_ssize_t len, remaining, start;
  int split;
  if (tvb::ParseArgs("GetTokenEndUtf8PtrAndLen", args, nargs, kwnames, kw, 4, 4, a) < 0 ||
      textkit::pyforms::CheckBufferArg(a[0], "utf8_ptr") < 0 || tvb::AsSsize(a[1], &remaining) < 0 ||
      tvb::AsSsize(a[2], &start) < 0 || (split = tvb::AsBool(a[3])) < 0)
    return nullptr;
  // Taken only now: converting the other arguments may resize a bytearray.
  textkit::pyforms::BufferData(a[0], &p, &len);
  // The native function trusts its caller about the buffer size, so a remaining beyond len would
  // let it read past the end. Numbers out of range raise here instead of being clamped.
  if (remaining < 0 || remaining > len) {
    PyErr_Format(PyExc_ValueError, "remaining %zd is outside the buffer of %zd bytes", remaining, len);
    return nullptr;
  }
  if (start < 0 || start > remaining) {
    PyErr_Format(PyExc_ValueError, "start %zd is outside 0 to remaining (%zd)", start, remaining);
    return nullptr;
  }
  Py_ssize_t r = GetTokenEndUtf8PtrAndLen(p, remaining, start, split, 0);
  if (r < 0) return nullptr;
  return PyLong_FromSsize_t(r);
}

PyObject *PyGetTokenEnd(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"s", "start", "split_fstrings", nullptr};
  PyObject *a[3];
  Py_ssize_t start;
  int split;
  if (tvb::ParseArgs("GetTokenEnd", args, nargs, kwnames, kw, 3, 3, a) < 0 || tvb::AsSsize(a[1], &start) < 0 ||
      (split = tvb::AsBool(a[2])) < 0)
    return nullptr;
  Py_ssize_t r = GetTokenEnd(a[0], start, split, 0);
  if (r < 0) return nullptr;
  return PyLong_FromSsize_t(r);
}

PyObject *PyTokenize(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"s", "start_list", "tok_type_list", "split_fstrings", nullptr};
  PyObject *a[4];
  if (tvb::ParseArgs("Tokenize", args, nargs, kwnames, kw, 1, 4, a) < 0) return nullptr;
  // All three fields count as given; None is what Tokenize expects for a list that is not wanted.
  TokenizeOpt opt{3, a[1] ? a[1] : Py_None, a[2] ? a[2] : Py_None, 0};
  if (a[3] && (opt.split_fstrings = tvb::AsBool(a[3])) < 0) return nullptr;
  return Tokenize(a[0], 0, &opt);
}

// _RestoreCLogger has to stay a module function under this very name, because CLogger's __reduce__
// refers to it by that name.
PyMethodDef kModuleFunctions[] = {
    {"GetTokenTypeFromUtf8Ptr", TVB_FAST(PyGetTokenTypeFromUtf8Ptr), METH_FASTCALL | METH_KEYWORDS,
     "Id of the token that begins at utf8_ptr[start_pos], looking no further than end_pos"},
    {"GetTokenType", TVB_FAST(PyGetTokenType), METH_FASTCALL | METH_KEYWORDS,
     "Id of the token that begins at UTF-8 offset start of s"},
    {"Tokenize", TVB_FAST(PyTokenize), METH_FASTCALL | METH_KEYWORDS,
     "List of the tokens of s as str; start offsets and token ids go to the given lists"},
    {"GetTokenEnd", TVB_FAST(PyGetTokenEnd), METH_FASTCALL | METH_KEYWORDS,
     " Get the end of the initial token in s.  Returns len(s) if token\n  is incomplete "},
    {"GetTokenEndUtf8PtrAndLen", TVB_FAST(PyGetTokenEndUtf8PtrAndLen), METH_FASTCALL | METH_KEYWORDS,
     " Get the end of the initial token in utf8_ptr + start.  The remaining arg is \n  the number of bytes in "
     "the string after utf8_ptr. Returns remaining\n  if token is incomplete "},
    {"IndexForLineno", TVB_FAST(PyIndexForLineno), METH_FASTCALL | METH_KEYWORDS,
     "Index of the span covering lineno, or of the first span after it"},
    {"FindIndexOfLogical", TVB_FAST(PyFindIndexOfLogical), METH_FASTCALL | METH_KEYWORDS,
     "Index of this very span object in the list, or -1"},
    {"_RestoreCLogger", TVB_FAST(PyRestoreCLogger), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

struct TokenIdName {
  int id;
  const char *name;
};
// Exec turns these entries into module constants. The ids have gaps, with 60 and 64 to 200 absent,
// so the number is written out and not derived from the position.
const TokenIdName kTokenIdNames[] = {
    {0, "kTokenId_ENDMARKER"},        {1, "kTokenId_NAME"},
    {2, "kTokenId_NUMBER"},           {3, "kTokenId_STRING"},
    {4, "kTokenId_NEWLINE"},          {5, "kTokenId_INDENT"},
    {6, "kTokenId_DEDENT"},           {7, "kTokenId_LPAR"},
    {8, "kTokenId_RPAR"},             {9, "kTokenId_LSQB"},
    {10, "kTokenId_RSQB"},            {11, "kTokenId_COLON"},
    {12, "kTokenId_COMMA"},           {13, "kTokenId_SEMI"},
    {14, "kTokenId_PLUS"},            {15, "kTokenId_MINUS"},
    {16, "kTokenId_STAR"},            {17, "kTokenId_SLASH"},
    {18, "kTokenId_VBAR"},            {19, "kTokenId_AMPER"},
    {20, "kTokenId_LESS"},            {21, "kTokenId_GREATER"},
    {22, "kTokenId_EQUAL"},           {23, "kTokenId_DOT"},
    {24, "kTokenId_PERCENT"},         {25, "kTokenId_BACKQUOTE"},
    {26, "kTokenId_LBRACE"},          {27, "kTokenId_RBRACE"},
    {28, "kTokenId_EQEQUAL"},         {29, "kTokenId_NOTEQUAL"},
    {30, "kTokenId_LESSEQUAL"},       {31, "kTokenId_GREATEREQUAL"},
    {32, "kTokenId_TILDE"},           {33, "kTokenId_CIRCUMFLEX"},
    {34, "kTokenId_LEFTSHIFT"},       {35, "kTokenId_RIGHTSHIFT"},
    {36, "kTokenId_DOUBLESTAR"},      {37, "kTokenId_PLUSEQUAL"},
    {38, "kTokenId_MINEQUAL"},        {39, "kTokenId_STAREQUAL"},
    {40, "kTokenId_SLASHEQUAL"},      {41, "kTokenId_PERCENTEQUAL"},
    {42, "kTokenId_AMPEREQUAL"},      {43, "kTokenId_VBAREQUAL"},
    {44, "kTokenId_CIRCUMFLEXEQUAL"}, {45, "kTokenId_LEFTSHIFTEQUAL"},
    {46, "kTokenId_RIGHTSHIFTEQUAL"}, {47, "kTokenId_DOUBLESTAREQUAL"},
    {48, "kTokenId_DOUBLESLASH"},     {49, "kTokenId_DOUBLESLASHEQUAL"},
    {50, "kTokenId_AT"},              {51, "kTokenId_RARROW"},
    {52, "kTokenId_ELLIPSIS"},        {53, "kTokenId_COLONEQUAL"},
    {54, "kTokenId_OP"},              {55, "kTokenId_AWAIT"},
    {56, "kTokenId_ASYNC"},           {57, "kTokenId_TYPE_IGNORE"},
    {58, "kTokenId_TYPE_COMMENT"},    {59, "kTokenId_EXCLAMATION"},
    {61, "kTokenId_FSTRING_START"},   {62, "kTokenId_FSTRING_MIDDLE"},
    {63, "kTokenId_FSTRING_END"},     {201, "kTokenId_ERRORTOKEN"},
    {202, "kTokenId_COMMENT"},        {203, "kTokenId_BACKSLASH"},
};
// Stops the build when an entry is added or lost without this count being adjusted.
static_assert(sizeof(kTokenIdNames) / sizeof(kTokenIdNames[0]) == 66);

// ---------------------------------------------------------------------------
// Exec step.

constexpr const char kFullName[] = "tervan._quickreach";

int Exec(PyObject *m) {
  gModule = m;
  // 1-2. Version check, registration, constants.
  if (tvb::CheckRuntimeVersion(kFullName) < 0) return tvb::FailInit(kFullName);
  if (tvb::EnterSysModules(m, kFullName) < 0) return tvb::FailInit(kFullName);
  // Created on the first run and kept if Exec runs again, since search structs may still point
  // into the empty object's buffer.
  if (!gEmptyBytes && !(gEmptyBytes = PyBytes_FromStringAndSize("", 0))) return tvb::FailInit(kFullName);
  if (!gSemicolonBytes && !(gSemicolonBytes = PyBytes_FromStringAndSize(";", 1)))
    return tvb::FailInit(kFullName);
  // 3. Module-level object variables.
  Py_INCREF(Py_None);
  // The X form is needed because the variable is null on the first run. None holds the place until
  // the last step stores time.time.
  Py_XSETREF(gTimeFuncVar, Py_None);
  Py_INCREF(Py_None);
  Py_XSETREF(gTokenizer, Py_None);
  // The module's own view of what it publishes (used by the inline helpers).
  api.TimeFunc = &gTimeFuncVar;
  api.GetTokenType = GetTokenType;
  api.GetTokenTypeFromUtf8Ptr = GetTokenTypeFromUtf8Ptr;
  api.Tokenize = Tokenize;
  api.GetTokenEnd = GetTokenEnd;
  api.GetTokenEndUtf8PtrAndLen = GetTokenEndUtf8PtrAndLen;
  api.FindStringEndNonNested = _FindStringEndNonNested;
  api.JoinSortedInfoBytes = JoinSortedInfoBytes;
  // 4. Publishing.
  static const tvb::VarExport kVars[] = {TVB_EXPORT_VAR(quickreach, __TimeFunc, &gTimeFuncVar)};
  static const tvb::FuncExport kFuncs[] = {
      TVB_EXPORT_FUNC(quickreach, GetTokenType),
      TVB_EXPORT_FUNC(quickreach, GetTokenTypeFromUtf8Ptr),
      TVB_EXPORT_FUNC(quickreach, Tokenize),
      TVB_EXPORT_FUNC(quickreach, GetTokenEnd),
      TVB_EXPORT_FUNC(quickreach, GetTokenEndUtf8PtrAndLen),
      TVB_EXPORT_FUNC(quickreach, _FindStringEndNonNested),
      TVB_EXPORT_FUNC(quickreach, JoinSortedInfoBytes),
  };
  // The counts 1 and 7 must match the two tables above; a new entry needs its number raised too.
  if (tvb::PublishVariables(m, kVars, 1) < 0 || tvb::PublishFunctions(m, kFuncs, 7) < 0)
    return tvb::FailInit(kFullName);
  // 5. Classes.
  if (!CLoggerType.tp_name) SetUpLoggerType();
  // A null tp_name shows that the type has not been filled in, so a second run of Exec leaves a
  // finished type alone.
  if (!CStringTokenizerType.tp_name) SetUpTokenizerType();
  if (!CNonNestedSearchType.tp_name) SetUpNonNestedType();
  // The SetUp functions fill both the type and its method table, so they have to come before this
  // step, which takes the two together.
  if (tvb::ReadyType(m, &CLoggerType, &gCLoggerVtab) < 0 ||
      tvb::ReadyType(m, &CStringTokenizerType, &gCStringTokenizerVtab) < 0 ||
      tvb::ReadyType(m, &CNonNestedSearchType, &gCNonNestedSearchVtab) < 0)
    return tvb::FailInit(kFullName);
  api.CLoggerType = &CLoggerType;
  api.CStringTokenizerType = &CStringTokenizerType;
  api.CNonNestedSearchType = &CNonNestedSearchType;
  api.CLoggerVtable = &gCLoggerVtab;
  api.CStringTokenizerVtable = &gCStringTokenizerVtab;
  api.CNonNestedSearchVtable = &gCNonNestedSearchVtab;
  // 6. Binding from below.
  if (octetpad::BindOctetpad() < 0) return tvb::FailInit(kFullName);
  // Names the two textkit functions called through its api table by GetTokenType and GetTokenEnd;
  // using another one here means adding its flag.
  if (textkit::BindTextkit(textkit::kUtf8Len | textkit::kCharOffsetForUtf8Offset) < 0)
    return tvb::FailInit(kFullName);
  // 7. Module body.
  if (textkit::AddHelperFunctions(m) < 0 || AddHelperForms(m) < 0) return tvb::FailInit(kFullName);
  // Owned from the import until its time attribute has been read, so the failure exits in between
  // have to release it.
  PyObject *time_mod = nullptr;
  if (tvb::ImportModuleInto(m, "time", "time", &time_mod) < 0) return tvb::FailInit(kFullName);
  if (tvb::ImportModuleInto(m, "traceback", "traceback") < 0) {
    Py_DECREF(time_mod);
    return tvb::FailInit(kFullName);
  }
  for (const TokenIdName &t : kTokenIdNames) {
    if (PyModule_AddIntConstant(m, t.name, t.id) < 0) {
      Py_DECREF(time_mod);
      return tvb::FailInit(kFullName);
    }
  }
  if (PyModule_AddFunctions(m, kModuleFunctions) < 0) {
    Py_DECREF(time_mod);
    return tvb::FailInit(kFullName);
  }
  PyObject *tf = PyObject_GetAttrString(time_mod, "time");
  Py_DECREF(time_mod);
  if (!tf) return tvb::FailInit(kFullName);
  // The variable was published by its address, so replacing the object here also reaches users
  // that hold that address.
  Py_SETREF(gTimeFuncVar, tf);
  return 0;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(Exec)},
    {0, nullptr},
};

// Multi-phase initialization: PyInit__quickreach returns this definition, and the import system
// creates the module and then runs Exec on it. The size 0 means no per-module state; the state
// lives in file-level variables, which repeated runs of Exec share.
PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT,
    "tervan._quickreach",
    "Tokenizer of Python source text and fast shared helpers of the analysis modules",
    0,
    nullptr,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace quickreach

PyMODINIT_FUNC PyInit__quickreach() { return PyModuleDef_Init(&quickreach::kModuleDef); }
