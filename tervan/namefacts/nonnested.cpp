// Non-nested search and split of tervan.namefacts: finding and cutting text
// at bracket depth 0, outside string literals, by byte or character positions.
#include "tervan/namefacts/nf_nonnested.h"

// ---------------------------------------------------------------------------
// Non-nested search and split: find and cut text at depth 0 of brackets,
// outside string literals.

namespace namefacts {

// Name of the module-level slot of the split's spare search (None while in use).
static PyObject *gSpareNonNestedSearchKey = nullptr;

namespace scopetext {

// The pending exception decides failure, not the sign alone: a negative r without one comes out as
// True.
PyObject *Truth(int r) {
  if (r < 0 && PyErr_Occurred()) return nullptr;
  return PyBool_FromLong(r != 0);
}

// A bytes or bytearray argument that stands for a raw UTF-8 pointer.
int BufferArg(PyObject *obj, const char **p, Py_ssize_t *n) {
  // The pointer is borrowed from the object: it holds only while obj is alive and, for a
  // bytearray, only until it is resized.
  if (PyBytes_Check(obj)) {
    *p = PyBytes_AS_STRING(obj);
    *n = PyBytes_GET_SIZE(obj);
    return 0;
  }
  if (PyByteArray_Check(obj)) {
    *p = PyByteArray_AS_STRING(obj);
    *n = PyByteArray_GET_SIZE(obj);
    return 0;
  }
  // Called for the TypeError it sets; its null result is dropped because this function reports
  // failure as -1.
  BytesExpected(obj);
  return -1;
}

// Python-visible forms that take raw offsets never read outside the buffer.
int CheckPtrRange(Py_ssize_t n, Py_ssize_t pos, Py_ssize_t end_pos) {
  // Does not compare pos with end_pos. Callers here run it only when pos < end_pos, and then both
  // lie within 0..n: for 5 bytes, 2..5 passes and 2..6 raises.
  if (pos < 0 || end_pos > n) {
    PyErr_Format(PyExc_ValueError,
                 "offsets out of range: pos %zd, end_pos %zd for a buffer of %zd bytes", pos,
                 end_pos, n);
    return -1;
  }
  return 0;
}

// The caller owns the result; a failed construction comes back as null with the exception still
// set.
quickreach::CStringTokenizer *NewTokenizer(PyObject *s) {
  PyObject *t = PyObject_CallOneArg(reinterpret_cast<PyObject *>(quickreach::api.CStringTokenizerType), s);
  return reinterpret_cast<quickreach::CStringTokenizer *>(t);
}

// The method answers with an object only to signal success, so the reference is dropped at once
// and the outcome becomes 0 or -1. TokNext does the same.
int TokInitWith(quickreach::CStringTokenizer *tok, PyObject *s) {
  PyObject *r = tok->vtab->InitWith(tok, s, 0, nullptr);
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

int TokNext(quickreach::CStringTokenizer *tok) {
  PyObject *r = tok->vtab->Next(tok, 0);
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

// Sets up a scan of [start, end) of `text`: 0, or -2 with the error set. The
// range is checked against the text in every mode, so that a bad start never
// makes the scan read outside the buffer (with assertions on, the record's
// own check runs first and raises AssertionError).
static int StartScan(quickreach::tNonNestedStruct *rec, const char *text, Py_ssize_t len, PyObject *s_bytes,
                     Py_ssize_t start, Py_ssize_t end) {
  // start == len is allowed, since it is merely an empty range at the end of the text.
  if (!tvb::AssertionsEnabled() && (start < 0 || start > len || end < 0 || end > len)) {
    PyErr_Format(PyExc_ValueError, "search range %zd..%zd out of range for a text of %zd bytes",
                 start, end, len);
    return -2;
  }
  if (quickreach::InitNonNestedStruct(rec, text, s_bytes, start, end) < 0) return -2;
  return 0;
}

// The record lives on the stack and is used for one search; the result passes through unchanged,
// so -1 still means no match and -2 an error.
Py_ssize_t ScanOnce(const char *text, Py_ssize_t len, PyObject *s_bytes, Py_ssize_t start,
                    Py_ssize_t end) {
  quickreach::tNonNestedStruct rec;
  if (StartScan(&rec, text, len, s_bytes, start, end) < 0) return -2;
  return static_cast<Py_ssize_t>(quickreach::FindNextNonNestedStruct(&rec));
}

// The 2 says that only start and end are given, so the reverse member is not read. Both are UTF-8
// byte offsets even though the result for a str is a character index.
Py_ssize_t Find(PyObject *text, PyObject *s, Py_ssize_t start, Py_ssize_t end) {
  NonNestedFindOpt opt{2, start, end, 0};
  return NonNestedFind(text, s, 0, &opt);
}

Py_ssize_t FindBytes(PyObject *text, PyObject *s, Py_ssize_t start, Py_ssize_t end) {
  NonNestedFindOpt opt{2, start, end, 0};
  return NonNestedFindBytes(text, s, 0, &opt);
}

// Without options the whole text is split and the parts are not stripped.
PyObject *Split(PyObject *text, PyObject *sep) { return NonNestedSplit(text, sep, 0, nullptr); }

}  // namespace scopetext

using namespace scopetext;

// ---------------------------------------------------------------------------
// Search

// One forward scan over [start, end) of a bytes object; end already bounded.
static Py_ssize_t ForwardScan(PyObject *text_bytes, PyObject *s_bytes, Py_ssize_t start,
                              Py_ssize_t end) {
  return ScanOnce(PyBytes_AS_STRING(text_bytes), PyBytes_GET_SIZE(text_bytes), s_bytes, start, end);
}

// The last match in [start, end), as a search started one byte past each
// match finds them, in one pass over the text: a match is found at depth 0,
// so going on from the byte after it is what a fresh search from there does,
// and the range is checked once.
static Py_ssize_t LastScan(const char *text, Py_ssize_t len, PyObject *s_bytes, Py_ssize_t start,
                           Py_ssize_t end) {
  // In "a.b(c.d).e" a search for "." stops at 1 and at 8; the dot at 5 lies inside the brackets.
  // The next search gives -1, so the answer is 8.
  quickreach::tNonNestedStruct rec;
  if (StartScan(&rec, text, len, s_bytes, start, end) < 0) return -2;
  Py_ssize_t last = -1;
  for (;;) {
    int64_t pos = quickreach::FindNextNonNestedStruct(&rec);
    // Tested before the general negative case, otherwise an error would be returned as the last
    // match found, with its exception pending.
    if (pos == -2) return -2;
    if (pos < 0) return last;
    last = static_cast<Py_ssize_t>(pos);
    // Moves one byte past the start of the match, not past its whole length, and sets the depth
    // back to 0 as a new search would have it.
    rec.fPos = pos + 1;
    rec.fDepth = 0;
  }
}

Py_ssize_t scopetext::LastScanOnce(const char *text, Py_ssize_t len, PyObject *s_bytes, Py_ssize_t start,
                                   Py_ssize_t end) {
  return LastScan(text, len, s_bytes, start, end);
}

// opt->n tells how many leading members of the record count; the others keep the defaults set
// here, even if the caller filled them in.
Py_ssize_t NonNestedFindBytes(PyObject *text_bytes, PyObject *s_bytes, int, NonNestedFindOpt *opt) {
  Py_ssize_t start = 0, end = -1;
  int reverse = 0;
  if (opt) {
    if (opt->n > 0) start = opt->start;
    if (opt->n > 1) end = opt->end;
    if (opt->n > 2) reverse = opt->reverse;
  }
  if (text_bytes == Py_None) {
    NoneHasNoLen();
    return -2;
  }
  if (!PyBytes_Check(text_bytes)) {
    BytesExpected(text_bytes);
    return -2;
  }
  // None is not refused here but goes on to the set-up of the scan.
  if (s_bytes != Py_None && !PyBytes_Check(s_bytes)) {
    BytesExpected(s_bytes);
    return -2;
  }
  Py_ssize_t n = PyBytes_GET_SIZE(text_bytes);
  // Any negative end means the end of the text and is not counted back from it: with n = 10, both
  // -1 and -3 become 10. start is not adjusted, so one out of range is reported by StartScan.
  if (end < 0 || end > n) end = n;
  if (!reverse) return ForwardScan(text_bytes, s_bytes, start, end);
  return LastScan(PyBytes_AS_STRING(text_bytes), n, s_bytes, start, end);
}

// Searches the UTF-8 form and turns the match into a character index, while start and end in opt
// go through unconverted as byte offsets. In "é.a.b" the first dot is at byte 2 and is returned as
// 1; to search on after it, start must be 3, the next byte, and not 2, the next character.
Py_ssize_t NonNestedFind(PyObject *text, PyObject *s, int, NonNestedFindOpt *opt) {
  PyObject *text_b = tk::AsUtf8(text);
  if (!text_b) return -2;
  PyObject *s_b = tk::AsUtf8(s);
  if (!s_b) {
    Py_DECREF(text_b);
    return -2;
  }
  Py_ssize_t pos = NonNestedFindBytes(text_b, s_b, 0, opt);
  // Skips the conversion where it would change nothing: for 0, for the negative results, for bytes
  // text, and for a str whose byte and character counts agree, which means it is all ASCII.
  if (pos > 0 && text_b != text && PyUnicode_Check(text) &&
      PyBytes_GET_SIZE(text_b) != PyUnicode_GET_LENGTH(text)) {
    pos = tk::CharOffsetForUtf8Offset(text, pos);
    // The conversion fails with -1, which would read as "not found" to the caller.
    if (pos < 0) pos = -2;
  }
  Py_DECREF(text_b);
  Py_DECREF(s_b);
  return pos;
}

// ---------------------------------------------------------------------------
// Split

static PyObject *ObtainNonNestedSearch() {
  PyObject *s = TakeSpare(gSpareNonNestedSearchKey, quickreach::api.CNonNestedSearchType);
  // Null alone only means that the slot was empty; with an exception it means that the slot held
  // something of another type.
  if (s || PyErr_Occurred()) return s;
  return PyObject_CallNoArgs(reinterpret_cast<PyObject *>(quickreach::api.CNonNestedSearchType));
}

// Overwrites whatever the slot holds, so when several searches are released the last one stays as
// the spare.
static int ReleaseNonNestedSearch(PyObject *non_nested) {
  return PutSpare(gSpareNonNestedSearchKey, non_nested, false);
}

// start_i and end_i are byte offsets into ptr for both kinds of result. Stripping is done by
// Python's own strip method on the finished part, so a part of blanks becomes empty but is still
// returned.
static PyObject *CreateSinglePart(const char *ptr, Py_ssize_t start_i, Py_ssize_t end_i, int as_str,
                                  int strip) {
  PyObject *part = as_str ? tk::AsStrFromPtr(ptr, start_i, end_i) : tk::AsUtf8FromPtr(ptr, start_i, end_i);
  if (!part || !strip) return part;
  PyObject *stripped = PyObject_CallMethod(part, "strip", nullptr);
  Py_DECREF(part);
  return stripped;
}

// Cuts text at each separator found at depth 0 and returns a list of str or bytes parts, following
// the type of text. For "f(a,b),c" the comma at 3 is nested and the one at 6 is not, which gives
// "f(a,b)" and "c".
static PyObject *NonNestedSplitImpl(PyObject *text, PyObject *sep_bytes, Py_ssize_t start,
                                    Py_ssize_t end, int strip) {
  if (sep_bytes == Py_None) return NoneHasNoLen();
  Py_ssize_t seplen = PyObject_Length(sep_bytes);
  if (seplen < 0) return nullptr;
  // One byte is required because the loop below steps over a separator with pos + 1. A str
  // separator such as "é" arrives here as two bytes and is refused.
  if (seplen != 1 || !PyBytes_Check(sep_bytes)) {
    PyErr_SetString(PyExc_ValueError, "sep must be a single ascii char with ord() < 128");
    return nullptr;
  }
  int as_str = PyUnicode_Check(text);
  if (text == Py_None) return NoneHasNoLen();
  Py_ssize_t n = PyObject_Length(text);
  if (n < 0) return nullptr;
  // Empty text gives a list with one empty part, as str.split does with a separator. The code
  // below would give an empty list, which is what a non-empty text with an empty range gets.
  if (n == 0) {
    PyObject *empty = as_str ? PyUnicode_New(0, 0) : PyBytes_FromStringAndSize("", 0);
    if (!empty) return nullptr;
    PyObject *res = PyList_New(1);
    if (!res) {
      Py_DECREF(empty);
      return nullptr;
    }
    // PyList_SET_ITEM takes over the reference to empty, so it is not released here.
    PyList_SET_ITEM(res, 0, empty);
    return res;
  }
  // Nothing here frees ptr: it belongs to text, which the caller must keep alive until the last
  // part is cut.
  const char *ptr = textkit::GetUtf8Ptr(text);
  if (!ptr) return nullptr;
  // Slice rules, unlike in the searches: negative values count from the end and out-of-range ones
  // are clamped. With n = 6, -2 becomes 4, -9 becomes 0 and sys.maxsize becomes 6.
  if (start < 0) {
    start += n;
    if (start < 0) start = 0;
  }
  if (end < 0) {
    end += n;
    if (end < 0) end = 0;
  }
  if (start > n) start = n;
  if (end > n) end = n;
  // Up to here the positions of a str are characters, but the search and ptr work in bytes. For
  // "é,b" the range 0..3 becomes 0..4; the comma is then found at byte 2 and the parts are bytes
  // 0..2 and 3..4. This has to follow the clamping, which compares with the character count n.
  if (as_str) {
    start = tk::Utf8Len(text, 0, start);
    if (start < 0) return nullptr;
    end = tk::Utf8Len(text, 0, end);
    if (end < 0) return nullptr;
  }
  PyObject *parts = PyList_New(0);
  if (!parts) return nullptr;
  PyObject *search = ObtainNonNestedSearch();
  auto *srch = reinterpret_cast<quickreach::CNonNestedSearch *>(search);
  if (!search) {
    Py_DECREF(parts);
    return nullptr;
  }
  // A spare search still carries the state of its previous split, so it must be pointed at this
  // text and range before the first FindNext.
  if (srch->vtab->InitWith(srch, text, sep_bytes, start, end, 0) < 0) goto fail;
  for (;;) {
    Py_ssize_t pos = static_cast<Py_ssize_t>(srch->vtab->FindNext(srch, 0));
    // -1 is the normal end of the matches; the other negative results are errors.
    if (pos == -1) break;
    if (pos < 0) goto fail;
    PyObject *part = CreateSinglePart(ptr, start, pos, as_str, strip);
    if (!part) goto fail;
    int rc = PyList_Append(parts, part);
    Py_DECREF(part);
    if (rc < 0) goto fail;
    // The next part begins after the separator. Neighbouring separators therefore give an empty
    // part: "a,,b" becomes "a", "" and "b".
    start = pos + 1;
  }
  // Handed back before our own reference is dropped. From the next line on, the failure paths must
  // not jump to fail, which would release search a second time.
  if (ReleaseNonNestedSearch(search) < 0) goto fail;
  Py_DECREF(search);
  // A separator at the very end adds no empty part, unlike str.split: "a,b," gives "a" and "b". An
  // empty part at the start is kept, so ",a" gives "" and "a".
  if (end > start) {
    PyObject *part = CreateSinglePart(ptr, start, end, as_str, strip);
    if (!part) {
      Py_DECREF(parts);
      return nullptr;
    }
    int rc = PyList_Append(parts, part);
    Py_DECREF(part);
    if (rc < 0) {
      Py_DECREF(parts);
      return nullptr;
    }
  }
  return parts;
fail:
  // The search is dropped, not handed back: the spare slot stays empty.
  Py_DECREF(search);
  Py_DECREF(parts);
  return nullptr;
}

// Only the separator is encoded. text goes on as it is, because its type decides the type of the
// parts.
static PyObject *SplitWithSep(PyObject *text, PyObject *sep, Py_ssize_t start, Py_ssize_t end,
                              int strip) {
  PyObject *sep_b = tk::AsUtf8(sep);
  if (!sep_b) return nullptr;
  PyObject *res = NonNestedSplitImpl(text, sep_b, start, end, strip);
  Py_DECREF(sep_b);
  return res;
}

PyObject *NonNestedSplit(PyObject *text, PyObject *sep, int, NonNestedSplitOpt *opt) {
  // The default end is larger than any text and is clamped to the length by the split itself.
  Py_ssize_t start = 0, end = gSysMaxsize;
  int strip = 0;
  if (opt) {
    if (opt->n > 0) start = opt->start;
    if (opt->n > 1) end = opt->end;
    if (opt->n > 2) strip = opt->strip;
  }
  return SplitWithSep(text, sep, start, end, strip);
}

// Takes the same path as NonNestedSplitUnicode and checks no types: bytes parts come from bytes
// text, not from the choice of this function. The Python-visible forms do the type checks.
PyObject *NonNestedSplitBytes(PyObject *text, PyObject *sep, Py_ssize_t start, Py_ssize_t end,
                              int strip, int) {
  return SplitWithSep(text, sep, start, end, strip);
}

PyObject *NonNestedSplitUnicode(PyObject *text, PyObject *sep, Py_ssize_t start, Py_ssize_t end,
                                int strip, int) {
  return SplitWithSep(text, sep, start, end, strip);
}

// ---------------------------------------------------------------------------
// Index step over one bracket group or string literal

Py_ssize_t _NonInlineNextNonNestedUtf8PtrIndex(const char *utf8_ptr, Py_ssize_t pos,
                                               Py_ssize_t end_pos, int) {
  // Steps over one item: a bracket group, a string literal, or a single byte at depth 0. For
  // "(a)b" from 0 the depth goes to 1 and returns to 0 at the closing bracket, so the result is 3;
  // for "ab" it is 1. One counter serves the three bracket kinds, so which kind closes a group is
  // not compared.
  int depth = 0;
  Py_ssize_t i = pos;
  for (;;) {
    // Also reached when a group is still open at the end of the range, so an unclosed bracket
    // takes in everything up to end_pos.
    if (i >= end_pos) return end_pos;
    char c = utf8_ptr[i];
    if (c == '"' || c == '\'') {
      // The tokenizer has to start at the f or fr prefix to see an f-string, so the start moves
      // back by one or two bytes. This can look at bytes before pos, so utf8_ptr must be the start
      // of the buffer and not a pointer to pos.
      Py_ssize_t tok_start = i;
      if (i >= 1 && (utf8_ptr[i - 1] == 'f' || utf8_ptr[i - 1] == 'F'))
        tok_start = i - 1;
      else if (i >= 2 && (utf8_ptr[i - 1] == 'r' || utf8_ptr[i - 1] == 'R') &&
               (utf8_ptr[i - 2] == 'f' || utf8_ptr[i - 2] == 'F'))
        tok_start = i - 2;
      // end_pos is passed as the length, which makes the end of the range the end of the text for
      // the tokenizer.
      Py_ssize_t e = qr::GetTokenEndUtf8PtrAndLen(utf8_ptr, end_pos, tok_start, 0);
      if (e < 0 && PyErr_Occurred()) return -1;
      // A token that does not reach past the quote would leave i standing still and the loop
      // without an end, so the rest of the range is taken instead.
      if (e <= i) return end_pos;
      // The literal is skipped whole, so brackets inside it do not count. In "(')')x" the quote at
      // 1 leads to 4, the bracket there closes the group, and the result is 5.
      i = e;
      if (depth == 0) return i;
      continue;
    }
    if (c == '(' || c == '[' || c == '{')
      depth++;
    else if (c == ')' || c == ']' || c == '}')
      depth--;
    i++;
    if (depth == 0) return i;
  }
}

// ---------------------------------------------------------------------------
// Python-visible forms

static int OptSsize(PyObject *o, Py_ssize_t *out) { return o ? tvb::AsSsize(o, out) : 0; }
// An argument that was not given is null and leaves the default already in *out.
static int OptBool(PyObject *o, int *out) {
  if (!o) return 0;
  int b = tvb::AsBool(o);
  if (b < 0) return -1;
  *out = b;
  return 0;
}

// Shared body of the three find forms; bytes_only selects the keyword names, the type checks and
// the search that is called.
static PyObject *FindForm(const char *fname, bool bytes_only, PyObject *const *args,
                          Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kwb[] = {"text_bytes", "s_bytes", "start", "end", "reverse", nullptr};
  static const char *const kw[] = {"text", "s", "start", "end", "reverse", nullptr};
  PyObject *a[5];
  if (tvb::ParseArgs(fname, args, nargs, kwnames, bytes_only ? kwb : kw, 2, 5, a) < 0)
    return nullptr;
  if (bytes_only) {
    if (tvb::CheckArgType(a[0], &PyBytes_Type, "text_bytes") < 0 ||
        tvb::CheckArgType(a[1], &PyBytes_Type, "s_bytes") < 0)
      return nullptr;
  }
  // All three members count, so the defaults must be valid themselves: an end of -1 searches to
  // the end of the text.
  NonNestedFindOpt opt{3, 0, -1, 0};
  if (OptSsize(a[2], &opt.start) < 0 || OptSsize(a[3], &opt.end) < 0 || OptBool(a[4], &opt.reverse) < 0)
    return nullptr;
  Py_ssize_t r = bytes_only ? NonNestedFindBytes(a[0], a[1], 0, &opt) : NonNestedFind(a[0], a[1], 0, &opt);
  // Only -2 is a failure; -1 goes back to Python as the number for "not found".
  if (r == -2 && PyErr_Occurred()) return nullptr;
  return PyLong_FromSsize_t(r);
}

TV_FAST(Py_NonNestedFindBytes) { return FindForm("NonNestedFindBytes", true, args, nargs, kwnames); }
TV_FAST(Py_NonNestedFind) { return FindForm("NonNestedFind", false, args, nargs, kwnames); }
TV_FAST(Py_NonNestedFindStr) { return FindForm("NonNestedFindStr", false, args, nargs, kwnames); }

TV_FAST(Py_NonNestedSplit) {
  static const char *const kw[] = {"text", "sep", "start", "end", "strip", nullptr};
  PyObject *a[5];
  if (tvb::ParseArgs("NonNestedSplit", args, nargs, kwnames, kw, 2, 5, a) < 0) return nullptr;
  // For a str, start and end are character positions here, whereas NonNestedFind takes byte
  // offsets.
  NonNestedSplitOpt opt{3, 0, gSysMaxsize, 0};
  if (OptSsize(a[2], &opt.start) < 0 || OptSsize(a[3], &opt.end) < 0 || OptBool(a[4], &opt.strip) < 0)
    return nullptr;
  return NonNestedSplit(a[0], a[1], 0, &opt);
}

// which selects the target: 0 the str form, 1 the bytes form, 2 the implementation itself. All
// five arguments are required.
static PyObject *SplitForm(const char *fname, PyTypeObject *type, const char *sepname,
                           PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, int which) {
  const char *kw[] = {"text", sepname, "start", "end", "strip", nullptr};
  PyObject *a[5];
  if (tvb::ParseArgs(fname, args, nargs, kwnames, kw, 5, 5, a) < 0) return nullptr;
  // The implementation form takes both str and bytes text, so its text is not checked against
  // type, which there describes the separator only.
  if (which != 2 && tvb::CheckArgType(a[0], type, "text") < 0) return nullptr;
  if (tvb::CheckArgType(a[1], type, sepname) < 0) return nullptr;
  Py_ssize_t start, end;
  int strip;
  if (tvb::AsSsize(a[2], &start) < 0 || tvb::AsSsize(a[3], &end) < 0) return nullptr;
  if ((strip = tvb::AsBool(a[4])) < 0) return nullptr;
  if (which == 0) return NonNestedSplitUnicode(a[0], a[1], start, end, strip, 0);
  if (which == 1) return NonNestedSplitBytes(a[0], a[1], start, end, strip, 0);
  // Skips SplitWithSep, because the separator of this form is already bytes.
  return NonNestedSplitImpl(a[0], a[1], start, end, strip);
}

TV_FAST(Py_NonNestedSplitUnicode) {
  return SplitForm("NonNestedSplitUnicode", &PyUnicode_Type, "sep", args, nargs, kwnames, 0);
}
TV_FAST(Py_NonNestedSplitBytes) {
  return SplitForm("NonNestedSplitBytes", &PyBytes_Type, "sep", args, nargs, kwnames, 1);
}
TV_FAST(Py_NonNestedSplitImpl) {
  return SplitForm("_NonNestedSplitImpl", &PyBytes_Type, "sep_bytes", args, nargs, kwnames, 2);
}

TV_FAST(Py_CreateSinglePart) {
  static const char *const kw[] = {"ptr", "start_i", "end_i", "as_str", "strip", nullptr};
  PyObject *a[5];
  if (tvb::ParseArgs("_CreateSinglePart", args, nargs, kwnames, kw, 5, 5, a) < 0) return nullptr;
  const char *p;
  Py_ssize_t n, start_i, end_i;
  if (tvb::AsSsize(a[1], &start_i) < 0 || tvb::AsSsize(a[2], &end_i) < 0) return nullptr;
  int as_str = tvb::AsBool(a[3]);
  if (as_str < 0) return nullptr;
  int strip = tvb::AsBool(a[4]);
  if (strip < 0) return nullptr;
  // The buffer is taken after the conversions, which may resize a bytearray.
  if (BufferArg(a[0], &p, &n) < 0) return nullptr;
  // The range check is made only when there is something to cut; a start at or after the end
  // passes without it.
  if (start_i < end_i && CheckPtrRange(n, start_i, end_i) < 0) return nullptr;
  return CreateSinglePart(p, start_i, end_i, as_str, strip);
}

// The caller owns the object and the slot stays None until something is put back, so without a
// release the next split has to create a new search.
TV_FAST(Py_ObtainNonNestedSearch) {
  if (tvb::NoArgs("_ObtainNonNestedSearch", nargs, kwnames) < 0) return nullptr;
  return ObtainNonNestedSearch();
}

TV_FAST(Py_ReleaseNonNestedSearch) {
  static const char *const kw[] = {"non_nested", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("_ReleaseNonNestedSearch", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  // Refuses other types here, since a wrong object in the slot would make the next split fail in
  // TakeSpare. None is accepted and simply empties the slot.
  if (a[0] != Py_None && !PyObject_TypeCheck(a[0], quickreach::api.CNonNestedSearchType)) {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 "non_nested", "tervan._quickreach.CNonNestedSearch", Py_TYPE(a[0])->tp_name);
    return nullptr;
  }
  if (ReleaseNonNestedSearch(a[0]) < 0) return nullptr;
  Py_RETURN_NONE;
}

static PyObject *PtrIndexForm(const char *fname, bool inline_form, PyObject *const *args,
                              Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"utf8_ptr", "pos", "end_pos", nullptr};
  PyObject *a[3];
  if (tvb::ParseArgs(fname, args, nargs, kwnames, kw, 3, 3, a) < 0) return nullptr;
  const char *p;
  Py_ssize_t n, pos, end_pos;
  if (tvb::AsSsize(a[1], &pos) < 0 || tvb::AsSsize(a[2], &end_pos) < 0) return nullptr;
  if (BufferArg(a[0], &p, &n) < 0) return nullptr;  // after the conversions, which may resize a bytearray
  if (pos < end_pos && CheckPtrRange(n, pos, end_pos) < 0) return nullptr;
  Py_ssize_t r;
  // The inline helper is handed the out-of-line function to call. The other form answers end_pos
  // itself for an empty range, so the buffer is not read there.
  if (inline_form)
    r = NextNonNestedUtf8PtrIndex(p, pos, end_pos, &_NonInlineNextNonNestedUtf8PtrIndex);
  else
    r = pos < end_pos ? _NonInlineNextNonNestedUtf8PtrIndex(p, pos, end_pos, 0) : end_pos;
  // -1 can also be an ordinary answer at the end of the range, so only a pending exception makes
  // it a failure.
  if (r == -1 && PyErr_Occurred()) return nullptr;
  return PyLong_FromSsize_t(r);
}

TV_FAST(Py_NextNonNestedUtf8PtrIndex) {
  return PtrIndexForm("NextNonNestedUtf8PtrIndex", true, args, nargs, kwnames);
}
TV_FAST(Py_NonInlineNextNonNestedUtf8PtrIndex) {
  return PtrIndexForm("_NonInlineNextNonNestedUtf8PtrIndex", false, args, nargs, kwnames);
}

TV_FAST(Py_FindStringEnd) {
  static const char *const kw[] = {"text", "pos", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("FindStringEnd", args, nargs, kwnames, kw, 1, 2, a) < 0) return nullptr;
  Py_ssize_t pos = 0;
  if (OptSsize(a[1], &pos) < 0) return nullptr;
  PyObject *idx = PyLong_FromSsize_t(pos);
  if (!idx) return nullptr;
  // Goes through Python indexing, so a negative pos counts from the end and one out of range
  // raises the error of text itself.
  PyObject *c = PyObject_GetItem(a[0], idx);
  Py_DECREF(idx);
  if (!c) return nullptr;
  // Anything but a one-character quote returns pos unchanged. That includes bytes text, whose
  // items are ints.
  bool quote = PyUnicode_Check(c) && PyUnicode_GET_LENGTH(c) == 1 &&
               (PyUnicode_READ_CHAR(c, 0) == '"' || PyUnicode_READ_CHAR(c, 0) == '\'');
  Py_DECREF(c);
  if (!quote) return PyLong_FromSsize_t(pos);
  if (pos < 0) {
    // The quote was found counting from the end: hand the tokenizer the
    // same position counted from the start.
    Py_ssize_t n = PyObject_Length(a[0]);
    if (n < 0) return nullptr;
    // With 8 characters and pos -4, the tokenizer gets 4.
    pos += n;
  }
  Py_ssize_t r = qr::GetTokenEnd(a[0], pos, 0);
  if (r < 0 && PyErr_Occurred()) return nullptr;
  return PyLong_FromSsize_t(r);
}

TV_FAST(Py_CountPriorSlashesUnicode) {
  static const char *const kw[] = {"text", "i", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("_CountPriorSlashesUnicode", args, nargs, kwnames, kw, 2, 2, a) < 0)
    return nullptr;
  if (tvb::CheckArgType(a[0], &PyUnicode_Type, "text") < 0) return nullptr;
  Py_ssize_t i;
  if (tvb::AsSsize(a[1], &i) < 0) return nullptr;
  if (a[0] == Py_None) {
    PyErr_SetString(PyExc_ValueError, "text cannot be None");
    return nullptr;
  }
  Py_ssize_t n = PyUnicode_GET_LENGTH(a[0]);
  // i == n is allowed and counts the backslashes at the end of the text. For i of 0 or less the
  // loop does not run and the count is 0.
  if (i > n) {
    PyErr_SetString(PyExc_IndexError, "string index out of range");
    return nullptr;
  }
  Py_ssize_t count = 0;
  // Walks left from i - 1 and stops at the first other character. For the four characters a,
  // backslash, backslash, quote and i = 3 the count is 2; an even count means that the character
  // at i is not escaped.
  for (Py_ssize_t j = i - 1; j >= 0 && PyUnicode_READ_CHAR(a[0], j) == '\\'; j--) count++;
  return PyLong_FromSsize_t(count);
}

static PyMethodDef kNonNestedMethods[] = {
    {"NextNonNestedUtf8PtrIndex", NF_FASTCALL(Py_NextNonNestedUtf8PtrIndex),
     "Index after the bracket group or string literal at pos, else pos + 1; -1 at the end"},
    {"_NonInlineNextNonNestedUtf8PtrIndex", NF_FASTCALL(Py_NonInlineNextNonNestedUtf8PtrIndex),
     "Index after the bracket group or string literal that starts at pos"},
    {"FindStringEnd", NF_FASTCALL(Py_FindStringEnd), "End of the string literal whose quote is at pos"},
    {"_ObtainNonNestedSearch", NF_FASTCALL(Py_ObtainNonNestedSearch), "Takes the spare search object"},
    {"_ReleaseNonNestedSearch", NF_FASTCALL(Py_ReleaseNonNestedSearch), "Stores the spare search object"},
    {"NonNestedFindBytes", NF_FASTCALL(Py_NonNestedFindBytes),
     "Index of s_bytes at bracket depth 0 outside string literals, or -1"},
    {"NonNestedFind", NF_FASTCALL(Py_NonNestedFind),
     "Index of s at bracket depth 0 outside string literals, or -1 (start and end are UTF-8 offsets)"},
    {"NonNestedFindStr", NF_FASTCALL(Py_NonNestedFindStr), "Same as NonNestedFind"},
    {"_CountPriorSlashesUnicode", NF_FASTCALL(Py_CountPriorSlashesUnicode),
     "Number of backslashes directly before index i"},
    {"NonNestedSplitUnicode", NF_FASTCALL(Py_NonNestedSplitUnicode), "Splits str text at depth 0"},
    {"_NonNestedSplitImpl", NF_FASTCALL(Py_NonNestedSplitImpl), "Splits text at a one-byte separator at depth 0"},
    {"NonNestedSplitBytes", NF_FASTCALL(Py_NonNestedSplitBytes), "Splits bytes text at depth 0"},
    {"NonNestedSplit", NF_FASTCALL(Py_NonNestedSplit),
     "Splits text at sep where it stands at bracket depth 0 outside string literals"},
    {"_CreateSinglePart", NF_FASTCALL(Py_CreateSinglePart), "One part of a split"},
    {nullptr, nullptr, 0, nullptr},
};

namespace scopetext {
// Module body step of this file: the Python-visible forms and the spare search.
int InitNonNested(PyObject *m) {
  if (PyModule_AddFunctions(m, kNonNestedMethods) < 0) return -1;
  // The key must exist before the first take or release of the spare. It is made once and kept, so
  // running this step again reuses it.
  if (!gSpareNonNestedSearchKey) {
    gSpareNonNestedSearchKey = PyUnicode_InternFromString("gSpareNonNestedSearch");
    if (!gSpareNonNestedSearchKey) return -1;
  }
  PyObject *search =
      PyObject_CallNoArgs(reinterpret_cast<PyObject *>(quickreach::api.CNonNestedSearchType));
  if (!search) return -1;
  // Replaces any spare already in the slot. The local reference is dropped afterwards whether or
  // not storing worked, and rc carries the outcome.
  int rc = PutSpare(gSpareNonNestedSearchKey, search, false);
  Py_DECREF(search);
  return rc;
}
}  // namespace scopetext

}  // namespace namefacts
