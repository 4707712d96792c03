// Expression text shapes, token-list helpers and literal values of text, of
// module tervan.namefacts.
#include "tervan/namefacts/nf_nonnested.h"

#include <cstring>
#include <string>

// ---------------------------------------------------------------------------
// Expression text shapes, token-list helpers and literal values of text.

namespace namefacts {

using namespace scopetext;
using quickreach::CStringTokenizer;

// Character tests at a UTF-8 position: 1, 0, or -1 with the exception set.
static inline int SpaceAt(const char *p, Py_ssize_t pos, Py_ssize_t end) {
  // A zero from textkit is ambiguous, so the error indicator decides between "no" and failure. An
  // exception already pending on entry would turn a plain 0 into -1, so call these three helpers
  // with none set.
  int r = textkit::IsSpaceAtUtf8Pos(p, pos, end);
  return (!r && PyErr_Occurred()) ? -1 : r;
}
static inline int AlnumAt(const char *p, Py_ssize_t pos, Py_ssize_t end) {
  int r = textkit::IsAlnumAtUtf8Pos(p, pos, end);
  return (!r && PyErr_Occurred()) ? -1 : r;
}
static inline int IdentCharAt(const char *p, Py_ssize_t pos, Py_ssize_t end, bool initial) {
  int r = textkit::IsIdentifierCharAtUtf8Pos(p, pos, end, initial);
  return (!r && PyErr_Occurred()) ? -1 : r;
}

// Name of the module-level slot of SplitTrailers' spare tokenizer (None when empty).
static PyObject *gSpareTrailerTokenizerKey = nullptr;

// Values compared with the tokenizer's fTokenID and with the ids in a token type list. They also
// serve as bit numbers in the 64-bit masks further down, so an id used there has to stay below 64.
enum : int {
  kTokName = 1,
  kTokNumber = 2,
  kTokString = 3,
  kTokLpar = 7,
  kTokRpar = 8,
  kTokLsqb = 9,
  kTokRsqb = 10,
  kTokPlus = 14,
  kTokMinus = 15,
  kTokDot = 23,
  kTokLbrace = 26,
  kTokRbrace = 27,
  kTokFstringStart = 61,
  kTokFstringEnd = 63,
};

// F-string start and end are not counted by this pair, so SplitTrailers sees no nesting in them;
// the masks used by NextMatchingTokTypeIndex do count them.
static inline bool IsOpenerId(int id) { return id == kTokLpar || id == kTokLsqb || id == kTokLbrace; }
static inline bool IsCloserId(int id) { return id == kTokRpar || id == kTokRsqb || id == kTokRbrace; }

static inline bool IsAsciiNameByte(unsigned char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Offset of the lead byte of the character that ends just before `pos`
// (never before `floor`).
static inline Py_ssize_t PrevCharStart(const char *p, Py_ssize_t pos, Py_ssize_t floor) {
  // Continuation bytes have the form 10xxxxxx, which is what the mask 0xC0 against 0x80 detects.
  // For the bytes 61 C3 A9 and pos 3, the step lands on A9, moves back to C3 and returns 1.
  // Callers pass pos greater than floor; with pos equal to floor the result would be floor - 1.
  Py_ssize_t i = pos - 1;
  while (i > floor && (static_cast<unsigned char>(p[i]) & 0xC0) == 0x80) i--;
  return i;
}

// Offset just after the character whose lead byte is at `pos`.
static inline Py_ssize_t NextCharStart(const char *p, Py_ssize_t pos, Py_ssize_t end) {
  // The `end` bound keeps the scan inside the text when the last character is cut short.
  Py_ssize_t i = pos + 1;
  while (i < end && (static_cast<unsigned char>(p[i]) & 0xC0) == 0x80) i++;
  return i;
}

// ---------------------------------------------------------------------------
// Shape tests

static int IsAtomExpr(PyObject *s) {
  // Judges just the tokens whose fPriorNestingCount is 0, so whatever stands inside brackets is
  // accepted unseen. `prev` holds the last judged token id, or -1 before the first. "a.b(c d)"
  // gives 1, while "a b" gives 0 because the second name follows a name. With no tokens at all the
  // answer stays 1. Errors give -2.
  PyObject *b = tk::AsUtf8(s);
  if (!b) return -2;
  CStringTokenizer *tok = NewTokenizer(b);
  Py_DECREF(b);
  if (!tok) return -2;
  int result = 1;
  int prev = -1;
  while (!tok->fDone) {
    if (tok->fPriorNestingCount == 0) {
      int id = tok->fTokenID;
      // A sign is accepted as the very first token and just when a number touches it: "-1" passes,
      // "- 1" fails because the number starts after sign_end, and "-x" fails on the token id.
      // Anywhere else a sign falls through to the refusal below, which is how "a + b" is turned
      // down.
      if (prev == -1 && (id == kTokPlus || id == kTokMinus)) {
        Py_ssize_t sign_end = tok->fEndPos;
        if (TokNext(tok) < 0) goto error;
        if (tok->fDone || tok->fTokenID != kTokNumber || tok->fStartPos != sign_end) {
          result = 0;
          break;
        }
        // The sign and its number count as one number from here on, so a name that follows is
        // refused.
        id = kTokNumber;
      } else if (id == kTokDot || id == kTokLpar || id == kTokLsqb || id == kTokLbrace) {
      } else if (id == kTokName) {
        // A name may open the expression or follow a dot. After a bracket group `prev` still holds
        // the opener's id, so a name straight after the group is refused too.
        if (prev != -1 && prev != kTokDot) {
          result = 0;
          break;
        }
      } else if (id != kTokString && id != kTokNumber) {
        result = 0;
        break;
      }
      prev = id;
    }
    if (TokNext(tok) < 0) goto error;
  }
  Py_DECREF(reinterpret_cast<PyObject *>(tok));
  return result;
error:
  Py_DECREF(reinterpret_cast<PyObject *>(tok));
  return -2;
}

// Answers by elimination: the token type must be a name, tokenizing must give a single token, and
// that token must be as long in UTF-8 as the whole text. The length test catches surrounding
// blanks: for "x " a token "x" has length 1 against 2, so the result is 0.
static int IsSingleNameToken(PyObject *s) {
  PyObject *b = tk::AsUtf8(s);
  if (!b && PyErr_Occurred()) return -2;
  int t = qr::GetTokenType(b);
  if (t == -1 && PyErr_Occurred()) {
    Py_XDECREF(b);
    return -2;
  }
  if (t != kTokName) {
    Py_XDECREF(b);
    return 0;
  }
  PyObject *toks = qr::Tokenize(b);
  if (!toks) {
    Py_DECREF(b);
    return -2;
  }
  int r = 0;
  if (PyList_GET_SIZE(toks) == 1) {
    Py_ssize_t tl = tk::Utf8Len(PyList_GET_ITEM(toks, 0));
    if (tl < 0)
      r = -2;
    else
      r = tl == PyBytes_GET_SIZE(b);
  }
  Py_DECREF(toks);
  Py_DECREF(b);
  return r;
}

// Reads characters through PyObject_Length and OrdAt instead of str macros, so the argument need
// not be a str. Returns 1, 0, or -2 on error. "()" and "( )" are empty tuples and give 1; "(a, b)"
// gives 1 for its comma; "(a)" gives 0.
int IsTupleLiteral(PyObject *code, int) {
  if (code == Py_None) {
    NoneHasNoLen();
    return -2;
  }
  Py_ssize_t n = PyObject_Length(code);
  if (n < 0) return -2;
  if (n < 2) return 0;
  Py_ssize_t first = textkit::OrdAt(code, 0);
  if (first < 0) return -2;
  Py_ssize_t last = textkit::OrdAt(code, -1);
  if (last < 0) return -2;
  if (first != '(' || last != ')') return 0;
  bool blank = true;
  for (Py_ssize_t i = 1; i < n - 1; i++) {
    Py_ssize_t c = textkit::OrdAt(code, i);
    if (c < 0) return -2;
    // Just space and tab count as blank here, so "(\n)" is not taken as empty and goes on to the
    // comma search. IsDictLiteral is wider and accepts any Unicode whitespace.
    if (c != ' ' && c != '\t') {
      blank = false;
      break;
    }
  }
  if (blank) return 1;
  PyObject *comma = PyBytes_FromString(",");
  if (!comma) return -2;
  // The search starts at 1, past the opening parenthesis, so that one is not seen as nesting
  // around the comma. The -2 test must come before the comparison with 0, or an error would read
  // as "no comma".
  Py_ssize_t p = Find(code, comma, 1, -1);
  Py_DECREF(comma);
  if (p == -2) return -2;
  return p >= 0;
}

// Same plan as IsTupleLiteral with braces and a colon: "{}" and "{ }" give 1, "{1: 2}" gives 1,
// and "{1, 2}" gives 0. NeedStr has to stay first, because the lines after it use unchecked str
// macros.
int IsDictLiteral(PyObject *s, int) {
  if (NeedStr(s, "startswith") < 0) return -2;
  Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  if (n == 0 || PyUnicode_READ_CHAR(s, 0) != '{' || PyUnicode_READ_CHAR(s, n - 1) != '}') return 0;
  // With length 2 the first and last characters are the two braces, so nothing lies between them.
  // A lone "{" has already failed the test of the last character.
  if (n <= 2) return 1;
  bool blank = true;
  for (Py_ssize_t i = 1; i < n - 1; i++)
    if (!Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(s, i))) {
      blank = false;
      break;
    }
  if (blank) return 1;
  PyObject *colon = S(":");
  if (!colon) return -2;
  Py_ssize_t p = Find(s, colon, 1, -1);
  if (p == -2) return -2;
  return p >= 0;
}

// Takes off one sign, turns away pure digit runs as integers, then lets Python's float parser
// decide. "1.5", "-1.5" and "1e5" give 1; "12" and "0x10" give 0. A failed conversion of the
// object to text is an error, -2, whereas a failed parse of that text is just 0.
int IsFloat(PyObject *o, int) {
  PyObject *s = tk::AsStr(o);
  if (!s) return -2;
  if (s == Py_None) {
    Py_DECREF(s);
    NoneHasNoLen();
    return -2;
  }
  Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  Py_ssize_t i = 0;
  if (n > 0) {
    Py_UCS4 c = PyUnicode_READ_CHAR(s, 0);
    if (c == '+' || c == '-') i = 1;
  }
  // Empty text and a lone sign end here. The space test applies after a sign because
  // PyFloat_FromString skips leading whitespace, so "- 1.5" would otherwise pass.
  if (i >= n || (i && Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(s, i)))) {
    Py_DECREF(s);
    return 0;
  }
  // Both branches yield a reference of their own, which lets `s` be released right away.
  PyObject *rest = i ? PyUnicode_Substring(s, i, n) : (Py_INCREF(s), s);
  Py_DECREF(s);
  if (!rest) return -2;
  bool digits = true;
  for (Py_ssize_t k = 0; k < PyUnicode_GET_LENGTH(rest); k++)
    if (!Py_UNICODE_ISDIGIT(PyUnicode_READ_CHAR(rest, k))) {
      digits = false;
      break;
    }
  if (digits) {
    Py_DECREF(rest);
    return 0;
  }
  int result = 0;
  PyObject *v = PyFloat_FromString(rest);
  Py_DECREF(rest);
  if (v) {
    PyObject *t = PyObject_Str(v);
    if (t) {
      PyObject *w = PyFloat_FromString(t);
      if (w) {
        // Python's float text reads back to the same value, so the comparison holds for finite
        // numbers and infinities. It fails for nan, which is unequal to itself, so "nan" gives 0.
        result = PyFloat_AS_DOUBLE(v) == PyFloat_AS_DOUBLE(w);
        Py_DECREF(w);
      }
      Py_DECREF(t);
    }
    Py_DECREF(v);
  }
  // Whatever the conversion raised only means "not a float".
  if (PyErr_Occurred()) PyErr_Clear();
  return result;
}

// An empty or inverted range gives 1 without reading `s`. The bounds are not clipped as a Python
// slice would clip them: each index goes to OrdAt as it stands, and a negative answer from it ends
// the call with -2.
int AllDotsInSlice(PyObject *s, Py_ssize_t start, Py_ssize_t end, int) {
  for (Py_ssize_t i = start; i < end; i++) {
    Py_ssize_t c = textkit::OrdAt(s, i);
    if (c < 0) return -2;
    if (c != '.') return 0;
  }
  return 1;
}

// Works in two halves: the character at after_pos must not carry the token on, and the run of
// identifier characters before it must begin with one that can start a name. The function does no
// bounds check of its own, so the positions must lie inside the buffer.
int IsAfterNameTok(const char *utf8_ptr, Py_ssize_t after_pos, Py_ssize_t end_pos, int) {
  if (after_pos <= 0) return 0;  // nothing stands before it (and nothing is read)
  if (after_pos < end_pos) {
    unsigned char c = static_cast<unsigned char>(utf8_ptr[after_pos]);
    if (c < 0x80) {
      // A letter or digit here means the token goes on past after_pos.
      if (IsAsciiNameByte(c) && c != '_') return 0;
      // A quote makes the preceding letters a string prefix: in "rb'x'" with after_pos 2, "rb" is
      // part of the literal and no name.
      if (c == '"' || c == '\'') return 0;
    } else {
      int r = AlnumAt(utf8_ptr, after_pos, end_pos);
      if (r < 0) return -2;
      if (r) return 0;
    }
  }
  Py_ssize_t i = PrevCharStart(utf8_ptr, after_pos, 0);
  int r = IdentCharAt(utf8_ptr, i, after_pos, 0);
  if (r < 0) return -2;
  if (!r) return 0;
  // The last character alone cannot settle it: the "1" ends a name in "x1" and a number in "21".
  // So the scan goes back to the start of the run and tests that character as an initial one. "x1"
  // starts with "x" and gives 1; "21" and "12ab" start with a digit and give 0.
  Py_ssize_t leftmost = i;
  while (leftmost > 0) {
    Py_ssize_t j = PrevCharStart(utf8_ptr, leftmost, 0);
    r = IdentCharAt(utf8_ptr, j, after_pos, 0);
    if (r < 0) return -2;
    if (!r) break;
    leftmost = j;
  }
  r = IdentCharAt(utf8_ptr, leftmost, after_pos, 1);
  if (r < 0) return -2;
  return r;
}

// Whether utf8_ptr[start_pos:end_pos] is one name: 1, 0, or -1 with an exception.
static int IsSingleName(const char *utf8_ptr, Py_ssize_t start_pos, Py_ssize_t end_pos) {
  // An empty range uses character 0, which is no identifier, so it gives 0 before the buffer is
  // read.
  Py_UCS4 c = start_pos < end_pos ? textkit::Ucs4CharAtUtf8Pos(utf8_ptr, start_pos, end_pos) : 0;
  if (c == static_cast<Py_UCS4>(-1) && PyErr_Occurred()) return -1;
  PyObject *one = PyUnicode_FromOrdinal(static_cast<int>(c));
  if (!one) return -1;
  int ident = PyUnicode_IsIdentifier(one);
  Py_DECREF(one);
  if (ident < 0) return -1;
  if (!ident) return 0;
  // The first character was valid, so what is left to check is that the token starting there runs
  // to end_pos. For "a.b" the token ends at 1, not 3, and the answer is 0.
  Py_ssize_t e = qr::GetTokenEndUtf8PtrAndLen(utf8_ptr, end_pos, start_pos, 0);
  if (e < 0 && PyErr_Occurred()) return -1;
  return e == end_pos;
}

// An exact list takes the fast path. A list subclass, or another object with an `append` method,
// is called through that method, so its override takes effect and Python code may run.
static int AppendToList(PyObject *trailer_list, PyObject *item) {
  if (PyList_CheckExact(trailer_list)) return PyList_Append(trailer_list, item);
  PyObject *r = PyObject_CallMethod(trailer_list, "append", "O", item);
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

// Appends one cut piece, trimmed and tested: 1 appended, 0 refused, -2 error.
static int AppendOneTrailer(PyObject *trailer_list, const char *p, Py_ssize_t start_pos,
                            Py_ssize_t end_pos) {
  // Trims whitespace from both ends by whole UTF-8 characters, then treats the piece as a head or
  // a trailer by its first byte. A blank piece is refused.
  Py_ssize_t i = start_pos;
  while (i < end_pos) {
    int r = SpaceAt(p, i, end_pos);
    if (r < 0) return -2;
    if (!r) break;
    i = NextCharStart(p, i, end_pos);
  }
  if (i >= end_pos) return 0;
  Py_ssize_t e = end_pos;
  while (e > i) {
    Py_ssize_t j = PrevCharStart(p, e, i);
    int r = SpaceAt(p, j, e);
    if (r < 0) return -2;
    if (!r) break;
    e = j;
  }
  char c = p[i];
  PyObject *piece;
  if (c != '.' && c != '(' && c != '[' && c != '{') {
    // A piece that opens with none of . ( [ { can just be the head, and the head must begin at
    // offset 0 of the text. The test uses start_pos, not the trimmed position, so leading blanks
    // before the head do no harm. Apart from trimming, the head's text is taken as it stands.
    if (start_pos != 0) return 0;
    piece = tk::AsStrFromPtr(p, i, e);
  } else {
    // Blanks right after the opening character are dropped, so ". b" becomes ".b" and "( a )"
    // becomes "(a )". The blank before the closer stays.
    Py_ssize_t k = i + 1;
    while (k < e) {
      int r = SpaceAt(p, k, e);
      if (r < 0) return -2;
      if (!r) break;
      k = NextCharStart(p, k, e);
    }
    // A dot or bracket with nothing behind it is refused.
    if (k >= e) return 0;
    if (c == '.') {
      // Attribute names are checked in full, which refuses ".1" as well as ".b c".
      int r = IsSingleName(p, k, e);
      if (r < 0) return -2;
      if (!r) return 0;
    } else {
      // Just the last byte is compared. This is enough to refuse "(a) b", which SplitTrailers
      // hands over as one piece because no cut falls before "b".
      char want = c == '(' ? ')' : c == '[' ? ']' : '}';
      if (p[e - 1] != want) return 0;
    }
    // The opening character and the rest may be separated by dropped blanks, so they are put side
    // by side in a fresh buffer before conversion to str.
    PyObject *bytes = PyBytes_FromStringAndSize(nullptr, 1 + (e - k));
    if (!bytes) return -2;
    char *d = PyBytes_AS_STRING(bytes);
    d[0] = c;
    memcpy(d + 1, p + k, e - k);
    piece = tk::AsStrFromPtr(PyBytes_AS_STRING(bytes), 0, PyBytes_GET_SIZE(bytes));
    Py_DECREF(bytes);
  }
  if (!piece) return -2;
  int rc = AppendToList(trailer_list, piece);
  Py_DECREF(piece);
  return rc < 0 ? -2 : 1;
}

// Cuts the text at each dot and opening bracket found at depth 0 and passes the pieces to
// AppendOneTrailer. For "a.b(c)[0]" the cuts at 1, 3 and 6 leave "a", ".b" and "(c)", and the rest
// from 6 to 9 gives "[0]". One refused piece makes the whole result None; an error returns null.
PyObject *SplitTrailers(PyObject *s, int) {
  CStringTokenizer *tok;
  PyObject *spare = TakeSpare(gSpareTrailerTokenizerKey, quickreach::api.CStringTokenizerType);
  if (spare) {
    // The slot's reference moves here.
    tok = reinterpret_cast<CStringTokenizer *>(spare);
    if (TokInitWith(tok, s) < 0) {
      Py_DECREF(reinterpret_cast<PyObject *>(tok));
      return nullptr;
    }
  } else {
    // A null from TakeSpare means either an empty slot or a failure, and the error indicator tells
    // which. On an empty slot a new tokenizer is made.
    if (PyErr_Occurred()) return nullptr;
    tok = NewTokenizer(s);
    if (!tok) return nullptr;
  }
  PyObject *result = PyList_New(0);
  if (!result) {
    Py_DECREF(reinterpret_cast<PyObject *>(tok));
    return nullptr;
  }
  int depth = 0;
  Py_ssize_t start = 0;
  // Starts at 1 so that text without pieces counts as success: empty text gives an empty list, not
  // None.
  int r = 1;
  while (!tok->fDone) {
    int id = tok->fTokenID;
    Py_ssize_t ts = tok->fStartPos;
    if (depth == 0) {
      // A number such as ".1" begins with a dot: it cuts like one, and the
      // piece it leaves is no attribute name.
      bool dot = id == kTokDot || (id == kTokNumber && tok->_fSrcBuffer.start[ts] == '.');
      // The test ts > start skips the dot that opens the current piece. A dot at offset 0
      // therefore makes no empty head piece.
      if (dot && ts > start) {
        r = AppendOneTrailer(result, tok->_fSrcBuffer.start, start, ts);
        if (r <= 0) break;
        start = ts;
      }
      if (IsOpenerId(id)) {
        // An opener at the start of the text makes no cut, so in "(a).b" the group "(a)" becomes
        // the head. `depth` then hides dots and brackets inside the group from the cutting code.
        if (ts > start) {
          r = AppendOneTrailer(result, tok->_fSrcBuffer.start, start, ts);
          if (r <= 0) break;
          start = ts;
        }
        depth++;
      } else if (IsCloserId(id)) {
        depth--;
      }
    } else if (IsOpenerId(id)) {
      depth++;
    } else if (IsCloserId(id)) {
      depth--;
    }
    if (TokNext(tok) < 0) {
      r = -2;
      break;
    }
  }
  if (r > 0) {
    // The last piece has no token after it to trigger a cut, so it is taken here up to the UTF-8
    // length of the text, in the same byte units as fStartPos.
    Py_ssize_t end = tk::Utf8Len(s);
    if (end < 0) {
      r = -2;
    } else if (end > start) {
      r = AppendOneTrailer(result, tok->_fSrcBuffer.start, start, end);
    }
  }
  if (r <= 0) {
    Py_DECREF(reinterpret_cast<PyObject *>(tok));
    Py_DECREF(result);
    if (r < 0) return nullptr;
    Py_RETURN_NONE;
  }
  // The tokenizer is set to None before it goes back to the slot, so the spare is not parked while
  // still bound to `s`. The refusal and error paths above drop the tokenizer instead of storing
  // it.
  if (TokInitWith(tok, Py_None) < 0) {
    Py_DECREF(reinterpret_cast<PyObject *>(tok));
    Py_DECREF(result);
    return nullptr;
  }
  // PutSpare does not consume this function's reference, which is released next whatever the
  // outcome. If storing fails, the finished list is discarded and the error is reported.
  int rc = PutSpare(gSpareTrailerTokenizerKey, reinterpret_cast<PyObject *>(tok), true);
  Py_DECREF(reinterpret_cast<PyObject *>(tok));
  if (rc < 0) Py_CLEAR(result);
  return result;
}

// Peels one pair of parentheses per round and strips the blanks inside, so "( a )" becomes "a".
// The extra reference taken on `s` lets the loop replace it with Py_SETREF without touching the
// caller's.
static PyObject *DropParens(PyObject *s) {
  if (NeedStr(s, "startswith") < 0) return nullptr;
  Py_INCREF(s);
  while (PyUnicode_GET_LENGTH(s) > 0 && PyUnicode_READ_CHAR(s, 0) == '(') {
    PyObject *closer = S(")");
    if (!closer) goto fail;
    Py_ssize_t p = Find(s, closer, 1, -1);
    if (p == -2) goto fail;
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    // The first closer found from offset 1 has to be the last character, or the outer parentheses
    // do not enclose the whole text. In "(a)(b)" it is found at 2, not 5, and the text is returned
    // as it is.
    if (p != n - 1) return s;
    int t = IsTupleLiteral(s, 0);
    if (t == -2 && PyErr_Occurred()) goto fail;
    // Parentheses that make a tuple carry meaning, so "(a, b)" and "()" keep theirs.
    if (t) return s;
    PyObject *inner = PyUnicode_Substring(s, 1, n - 1);
    if (!inner) goto fail;
    PyObject *stripped = PyObject_CallMethod(inner, "strip", nullptr);
    Py_DECREF(inner);
    if (!stripped) goto fail;
    Py_SETREF(s, stripped);
  }
  return s;
fail:
  Py_DECREF(s);
  return nullptr;
}

// ---------------------------------------------------------------------------
// Token-list helpers

static const uint64_t kOpenerMask = (1ull << kTokLpar) | (1ull << kTokLsqb) | (1ull << kTokLbrace) |
                                    (1ull << kTokFstringStart);
// Bit n stands for token id n, which lets one AND test an id against the whole group. F-string
// start and end are included, so tokens inside an f-string count as nested.
static const uint64_t kCloserMask = (1ull << kTokRpar) | (1ull << kTokRsqb) | (1ull << kTokRbrace) |
                                    (1ull << kTokFstringEnd);

// Returns the index, -1 when nothing matches, or -2 with an exception. `opt->n` tells how many of
// start_i, end_i and non_nested are filled in, in that order; the others keep their defaults.
Py_ssize_t NextMatchingTokTypeIndex(PyObject *tok_type_list, Py_ssize_t to_find, int,
                                    NextMatchingTokTypeIndexOpt *opt) {
  Py_ssize_t start_i = 0, end_i = gSysMaxsize;
  int non_nested = 0;
  if (opt) {
    if (opt->n > 0) start_i = opt->start_i;
    if (opt->n > 1) end_i = opt->end_i;
    if (opt->n > 2) non_nested = opt->non_nested;
  }
  if (tok_type_list == Py_None) {
    NoneHasNoLen();
    return -2;
  }
  if (!PyList_Check(tok_type_list)) {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 "tok_type_list", "list", Py_TYPE(tok_type_list)->tp_name);
    return -2;
  }
  Py_ssize_t end = PyList_GET_SIZE(tok_type_list);
  if (end_i < end) end = end_i;
  if (end <= start_i) return -1;
  int depth = 0;
  for (Py_ssize_t i = start_i; i < end; i++) {
    // PyNumber_Index may run an item's own __index__, which could shrink the list. So the size is
    // read again each round and the item is held during the call.
    Py_ssize_t n = PyList_GET_SIZE(tok_type_list);
    // A negative index counts from the end of the list, but the value returned on a match is `i`
    // itself, not the converted index.
    Py_ssize_t idx = i < 0 ? i + n : i;
    if (idx < 0 || idx >= n) {
      PyErr_SetString(PyExc_IndexError, "list index out of range");
      return -2;
    }
    PyObject *item = PyList_GET_ITEM(tok_type_list, idx);
    Py_INCREF(item);
    PyObject *num = PyNumber_Index(item);
    Py_DECREF(item);
    if (!num) return -2;
    Py_ssize_t id = PyLong_AsSsize_t(num);
    Py_DECREF(num);
    if (id == -1 && PyErr_Occurred()) return -2;
    // The match comes before the depth change, so an opener at depth 0 can be found, and so can a
    // closer whose opener lies before start_i. With ids 1, 7, 1, 8, 8 and to_find 8, the first 8
    // is met at depth 1 and just closes the group; the second, at index 4, is returned.
    if (id == to_find && depth == 0) return i;
    // The range test protects the shift, which is undefined for a negative count or one of 64 and
    // more.
    if (non_nested && id >= 0 && id <= 63) {
      uint64_t bit = 1ull << id;
      if (kOpenerMask & bit)
        depth++;
      else if (kCloserMask & bit)
        depth--;
    }
  }
  return -1;
}

static inline int BracketDelta(Py_UCS4 c) {
  if (c == '(' || c == '[' || c == '{') return 1;
  if (c == ')' || c == ']' || c == '}') return -1;
  return 0;
}

// Adds up bracket changes from `pos` and returns the first index at which the depth is back to 0.
// In f ( a ) from 1 the depth runs 1, 1, 0, giving 3. If the token at `pos` is no bracket, `pos`
// itself is returned. An unclosed group gives the list's length. The argument must already be
// known to be a list.
static PyObject *FindNestingEnd(PyObject *tok_list, Py_ssize_t pos) {
  if (tok_list == Py_None) return NoneHasNoLen();
  int depth = 0;
  while (pos < PyList_GET_SIZE(tok_list)) {
    Py_ssize_t n = PyList_GET_SIZE(tok_list);
    Py_ssize_t idx = pos < 0 ? pos + n : pos;
    if (idx < 0) {
      PyErr_SetString(PyExc_IndexError, "list index out of range");
      return nullptr;
    }
    PyObject *tok = PyList_GET_ITEM(tok_list, idx);
    if (tok == Py_None) return NoneHasNoLen();
    if (!PyUnicode_CheckExact(tok)) return ExpectedType("unicode", tok);
    // Just the first character of a token is looked at, so a string token holding a bracket adds
    // no depth. Empty tokens are passed over.
    if (PyUnicode_GET_LENGTH(tok) > 0) {
      depth += BracketDelta(PyUnicode_READ_CHAR(tok, 0));
      if (depth == 0) return PyLong_FromSsize_t(pos);
    }
    pos++;
  }
  return PyLong_FromSsize_t(PyList_GET_SIZE(tok_list));
}

// Goes through the general length and item calls, so other sequences than lists work. An empty
// token raises IndexError here, whereas FindNestingEnd skips it.
static PyObject *FindNonNestedTokenInList(PyObject *tok_list, PyObject *tok, int start) {
  PyObject *want = tk::AsStr(tok);
  if (!want) return nullptr;
  int depth = 0;
  Py_ssize_t i = start;
  PyObject *res = nullptr;
  for (;;) {
    Py_ssize_t n = PyObject_Length(tok_list);
    if (n < 0) goto done;
    if (i >= n) {
      res = PyLong_FromSsize_t(n);
      goto done;
    }
    PyObject *item = PySequence_GetItem(tok_list, i);
    if (!item) goto done;
    PyObject *t = tk::AsStr(item);
    Py_DECREF(item);
    if (!t) goto done;
    if (t == Py_None) {
      Py_DECREF(t);
      PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
      goto done;
    }
    if (PyUnicode_GET_LENGTH(t) == 0) {
      Py_DECREF(t);
      PyErr_SetString(PyExc_IndexError, "string index out of range");
      goto done;
    }
    // The depth changes before the comparison, the reverse of NextMatchingTokTypeIndex. An opener
    // met at depth 0 is thus already at depth 1 and not compared, while the closer that ends its
    // group is. In ( , ) , a search from 0 for "," gives 3 and for ")" gives 2.
    depth += BracketDelta(PyUnicode_READ_CHAR(t, 0));
    if (depth == 0) {
      int eq = PyObject_RichCompareBool(t, want, Py_EQ);
      Py_DECREF(t);
      if (eq < 0) goto done;
      if (eq) {
        res = PyLong_FromSsize_t(i);
        goto done;
      }
    } else {
      Py_DECREF(t);
    }
    i++;
  }
done:
  Py_DECREF(want);
  return res;
}

// An empty list gives empty bytes and a single token gives its own bytes, without a joiner. For
// more tokens one TokenJoiner sees them in order and writes into `out`. The argument must be a
// list or None, since unchecked list macros are used.
static PyObject *JoinTokens(PyObject *tok_list) {
  if (tok_list == Py_None) return NoneHasNoLen();
  Py_ssize_t n = PyList_GET_SIZE(tok_list);
  if (n == 0) return PyBytes_FromStringAndSize("", 0);
  if (n == 1) {
    PyObject *b = tk::AsUtf8(PyList_GET_ITEM(tok_list, 0));
    if (!b) return nullptr;
    if (!PyBytes_Check(b)) {
      Py_DECREF(b);
      return NoneHasNoLen();
    }
    // A list holding nothing but a comment has no expression text, so the result is empty.
    if (PyBytes_GET_SIZE(b) > 0 && PyBytes_AS_STRING(b)[0] == '#') {
      Py_DECREF(b);
      return PyBytes_FromStringAndSize("", 0);
    }
    return b;
  }
  std::string out;
  namefacts::TokenJoiner joiner;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(tok_list); i++) {
    PyObject *tok = PyList_GET_ITEM(tok_list, i);
    Py_INCREF(tok);
    // None has no length and fails here, before AsUtf8 could return something other than bytes for
    // the unchecked macros below.
    Py_ssize_t tl = PyObject_Length(tok);
    if (tl < 0) {
      Py_DECREF(reinterpret_cast<PyObject *>(tok));
      return nullptr;
    }
    // Empty tokens do not reach the joiner, so they cannot affect how their neighbours are joined.
    if (tl == 0) {
      Py_DECREF(reinterpret_cast<PyObject *>(tok));
      continue;
    }
    PyObject *b = tk::AsUtf8(tok);
    Py_DECREF(reinterpret_cast<PyObject *>(tok));
    if (!b) return nullptr;
    const char *d = PyBytes_AS_STRING(b);
    Py_ssize_t bl = PyBytes_GET_SIZE(b);
    if (bl == 0) {
      Py_DECREF(b);
      continue;
    }
    joiner.Add(out, d, bl);
    Py_DECREF(b);
  }
  return PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
}

// ---------------------------------------------------------------------------
// Literal values of text (parsed by the interpreter's own parser, never run)

static PyObject *ParseEval(PyObject *text, PyObject **ast_out) {
  // Calls ast.parse in "eval" mode and returns the tree. On success the caller owns both the node
  // and the module reference in *ast_out; on failure *ast_out is left untouched and there is
  // nothing to release. A SyntaxError from the parser is passed on.
  PyObject *ast = ModuleAttr("ast");
  if (!ast) return nullptr;
  PyObject *parse = PyObject_GetAttrString(ast, "parse");
  if (!parse) {
    Py_DECREF(ast);
    return nullptr;
  }
  PyObject *args = PyTuple_Pack(1, text);
  PyObject *kw = args ? Py_BuildValue("{s:s}", "mode", "eval") : nullptr;
  PyObject *node = kw ? PyObject_Call(parse, args, kw) : nullptr;
  Py_XDECREF(kw);
  Py_XDECREF(args);
  Py_DECREF(parse);
  if (!node) {
    Py_DECREF(ast);
    return nullptr;
  }
  *ast_out = ast;
  return node;
}

static int IsInstanceOfAstClass(PyObject *obj, PyObject *ast, const char *cls_name) {
  PyObject *cls = PyObject_GetAttrString(ast, cls_name);
  if (!cls) return -1;
  int r = PyObject_IsInstance(obj, cls);
  Py_DECREF(cls);
  return r;
}

// Has three outcomes: the string's value, None when the text parses but is no string literal, such
// as "12", and an exception when it does not parse.
PyObject *ObjectForStringLiteral(PyObject *s, int) {
  PyObject *b = tk::AsUtf8(s);
  if (!b) return nullptr;
  if (!PyBytes_Check(b)) {
    Py_DECREF(b);
    return NoneHasNoLen();
  }
  const char *d = PyBytes_AS_STRING(b);
  Py_ssize_t n = PyBytes_GET_SIZE(b);
  // Shortcut for plain literals: same quote at both ends, no backslash, and no such quote in
  // between. "'ab'" is cut to "ab" directly. Triple quotes and adjacent literals such as "'a' 'b'"
  // contain the quote again and go to the parser, as do prefixed and very short ones.
  if (n > 3 && (d[0] == '\'' || d[0] == '"') && d[n - 1] == d[0] && !memchr(d, '\\', n) &&
      !memchr(d + 1, d[0], n - 2)) {
    PyObject *r = tk::AsStr(b, 1, -1);
    Py_DECREF(b);
    return r;
  }
  PyObject *ast = nullptr;
  PyObject *node = ParseEval(b, &ast);
  Py_DECREF(b);
  if (!node) return nullptr;
  PyObject *res = nullptr;
  // A negative answer leaves `res` null with the exception set, so errors pass through to the
  // common release code.
  int r = IsInstanceOfAstClass(node, ast, "Expression");
  if (r == 0) {
    Py_INCREF(Py_None);
    res = Py_None;
  } else if (r > 0) {
    PyObject *body = PyObject_GetAttrString(node, "body");
    if (body) {
      r = IsInstanceOfAstClass(body, ast, "Str");
      if (r > 0) {
        res = PyObject_GetAttrString(body, "s");
      } else if (r == 0) {
        Py_INCREF(Py_None);
        res = Py_None;
      }
      Py_DECREF(body);
    }
  }
  Py_DECREF(node);
  Py_DECREF(ast);
  return res;
}

// Unlike ObjectForStringLiteral, it raises SyntaxError instead of returning None when the text is
// no constant. "-5" loses its sign, parses as 5 and is negated to -5.
static PyObject *ObjectForConstantLiteral(PyObject *s) {
  PyObject *t = tk::AsStr(s);
  if (!t) return nullptr;
  if (t == Py_None) {
    Py_DECREF(t);
    return NoneHasNoLen();
  }
  Py_ssize_t n = PyUnicode_GET_LENGTH(t);
  if (n == 0) {
    Py_DECREF(t);
    PyErr_SetString(PyExc_SyntaxError, "not a constant");
    return nullptr;
  }
  bool negate = false;
  // The sign is removed by hand because the parser turns "-5" into a unary operation, not a
  // Constant. One sign is taken, so "--5" is still refused. A lone sign is left in place and fails
  // in the parser.
  if (n >= 2) {
    Py_UCS4 c = PyUnicode_READ_CHAR(t, 0);
    if (c == '-' || c == '+') {
      negate = c == '-';
      Py_SETREF(t, PyUnicode_Substring(t, 1, n));
      if (!t) return nullptr;
    }
  }
  PyObject *ast = nullptr;
  PyObject *node = ParseEval(t, &ast);
  Py_DECREF(t);
  if (!node) return nullptr;
  // These are declared ahead of the first goto, so the cleanup at `done` can release them in
  // whatever state the jump leaves them.
  PyObject *res = nullptr;
  PyObject *body = nullptr;
  PyObject *value = nullptr;
  int r = IsInstanceOfAstClass(node, ast, "Expression");
  if (r < 0) goto done;
  if (!r) {
    PyErr_SetString(PyExc_SyntaxError, "not an expression");
    goto done;
  }
  body = PyObject_GetAttrString(node, "body");
  if (!body) goto done;
  r = IsInstanceOfAstClass(body, ast, "Constant");
  if (r < 0) goto done;
  if (!r) {
    PyErr_SetString(PyExc_SyntaxError, "not a constant");
    goto done;
  }
  value = PyObject_GetAttrString(body, "value");
  if (!value) goto done;
  if (!negate) {
    // Ownership moves to `res`; clearing `value` keeps the cleanup from releasing it.
    res = value;
    // A plus sign ends up here as well and is simply dropped, so "+5" gives 5.
    value = nullptr;
  } else if (PyLong_Check(value) || PyFloat_Check(value)) {
    res = PyNumber_Negative(value);
  } else {
    // Negation is limited to int and float values, so "-'a'" raises SyntaxError instead of the
    // TypeError that PyNumber_Negative would give.
    PyErr_SetString(PyExc_SyntaxError, "not a constant");
  }
done:
  Py_XDECREF(value);
  Py_XDECREF(body);
  Py_DECREF(node);
  Py_DECREF(ast);
  return res;
}

// ---------------------------------------------------------------------------
// Python-visible forms

#define TV_ONE_ARG(fname, argname)                                                   \
  static const char *const kw[] = {argname, nullptr};                               \
  PyObject *a[1];                                                                    \
  if (tvb::ParseArgs(fname, args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;

TV_FAST(Py_IsAtomExpr) {
  TV_ONE_ARG("IsAtomExpr", "s");
  return Truth(IsAtomExpr(a[0]));
}

TV_FAST(Py_TokenBytePartOfAlnum) {
  TV_ONE_ARG("_TokenBytePartOfAlnum", "b");
  char b;
  if (tvb::AsChar(a[0], &b) < 0) return nullptr;
  unsigned char u = static_cast<unsigned char>(b);
  // The underscore counts as part of a name here; bytes of 0x80 and above do not.
  return PyBool_FromLong(b >= 0 && IsAsciiNameByte(u));
}

TV_FAST(Py_IsSingleNameToken) {
  TV_ONE_ARG("IsSingleNameToken", "s");
  return Truth(IsSingleNameToken(a[0]));
}

TV_FAST(Py_IsTupleLiteral) {
  TV_ONE_ARG("IsTupleLiteral", "code");
  return Truth(IsTupleLiteral(a[0], 0));
}

TV_FAST(Py_IsDictLiteral) {
  TV_ONE_ARG("IsDictLiteral", "s");
  if (tvb::CheckArgType(a[0], &PyUnicode_Type, "s") < 0) return nullptr;
  return Truth(IsDictLiteral(a[0], 0));
}

TV_FAST(Py_IsFloat) {
  TV_ONE_ARG("IsFloat", "o");
  return Truth(IsFloat(a[0], 0));
}

TV_FAST(Py_AllDotsInSlice) {
  static const char *const kw[] = {"s", "start", "end", nullptr};
  PyObject *a[3];
  if (tvb::ParseArgs("AllDotsInSlice", args, nargs, kwnames, kw, 3, 3, a) < 0) return nullptr;
  Py_ssize_t start, end;
  if (tvb::AsSsize(a[1], &start) < 0 || tvb::AsSsize(a[2], &end) < 0) return nullptr;
  return Truth(AllDotsInSlice(a[0], start, end, 0));
}

TV_FAST(Py_IsAfterNameTok) {
  static const char *const kw[] = {"utf8_ptr", "after_pos", "end_pos", nullptr};
  PyObject *a[3];
  if (tvb::ParseArgs("IsAfterNameTok", args, nargs, kwnames, kw, 3, 3, a) < 0) return nullptr;
  const char *p;
  Py_ssize_t n, after_pos, end_pos;
  if (tvb::AsSsize(a[1], &after_pos) < 0 || tvb::AsSsize(a[2], &end_pos) < 0) return nullptr;
  if (BufferArg(a[0], &p, &n) < 0) return nullptr;  // after the conversions, which may resize a bytearray
  // IsAfterNameTok reads raw memory, so both positions are checked against the buffer here. Equal
  // positions are allowed and ask about the text that ends at end_pos.
  if (CheckPtrRange(n, after_pos, end_pos) < 0) return nullptr;
  if (after_pos > end_pos) {
    PyErr_Format(PyExc_ValueError, "after_pos %zd lies beyond end_pos %zd", after_pos, end_pos);
    return nullptr;
  }
  return Truth(IsAfterNameTok(p, after_pos, end_pos, 0));
}

TV_FAST(Py_SplitTrailers) {
  TV_ONE_ARG("SplitTrailers", "s");
  return SplitTrailers(a[0], 0);
}

TV_FAST(Py_AppendOneTrailer) {
  static const char *const kw[] = {"trailer_list", "utf8_ptr", "start_pos", "end_pos", nullptr};
  PyObject *a[4];
  if (tvb::ParseArgs("_AppendOneTrailer", args, nargs, kwnames, kw, 4, 4, a) < 0) return nullptr;
  const char *p;
  Py_ssize_t n, start_pos, end_pos;
  if (tvb::AsSsize(a[2], &start_pos) < 0 || tvb::AsSsize(a[3], &end_pos) < 0) return nullptr;
  if (BufferArg(a[1], &p, &n) < 0) return nullptr;  // after the conversions, which may resize a bytearray
  // An empty or inverted range skips the check because AppendOneTrailer then refuses it without
  // reading a byte.
  if (start_pos < end_pos && CheckPtrRange(n, start_pos, end_pos) < 0) return nullptr;
  // The piece is copied first: appending may run code that changes a bytearray.
  PyObject *copy = PyBytes_FromStringAndSize(p, n);
  if (!copy) return nullptr;
  int r = AppendOneTrailer(a[0], PyBytes_AS_STRING(copy), start_pos, end_pos);
  Py_DECREF(copy);
  return Truth(r);
}

TV_FAST(Py_IsSingleName) {
  static const char *const kw[] = {"utf8_ptr", "start_pos", "end_pos", nullptr};
  PyObject *a[3];
  if (tvb::ParseArgs("_IsSingleName", args, nargs, kwnames, kw, 3, 3, a) < 0) return nullptr;
  const char *p;
  Py_ssize_t n, start_pos, end_pos;
  if (tvb::AsSsize(a[1], &start_pos) < 0 || tvb::AsSsize(a[2], &end_pos) < 0) return nullptr;
  if (BufferArg(a[0], &p, &n) < 0) return nullptr;  // after the conversions, which may resize a bytearray
  // The range check can be skipped for an empty range, for which IsSingleName answers 0 without
  // touching the buffer.
  if (start_pos < end_pos && CheckPtrRange(n, start_pos, end_pos) < 0) return nullptr;
  int r = IsSingleName(p, start_pos, end_pos);
  if (r < 0) return nullptr;
  return PyBool_FromLong(r);
}

TV_FAST(Py_DropParens) {
  TV_ONE_ARG("_DropParens", "s");
  if (tvb::CheckArgType(a[0], &PyUnicode_Type, "s") < 0) return nullptr;
  return DropParens(a[0]);
}

TV_FAST(Py_JoinTokens) {
  TV_ONE_ARG("JoinTokens", "tok_list");
  // JoinTokens uses list macros that do not check their argument, so the type is settled before
  // the call.
  if (tvb::CheckArgType(a[0], &PyList_Type, "tok_list") < 0) return nullptr;
  return JoinTokens(a[0]);
}

TV_FAST(Py_FindNestingEnd) {
  static const char *const kw[] = {"tok_list", "pos", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("FindNestingEnd", args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  if (tvb::CheckArgType(a[0], &PyList_Type, "tok_list") < 0) return nullptr;
  Py_ssize_t pos;
  if (tvb::AsSsize(a[1], &pos) < 0) return nullptr;
  return FindNestingEnd(a[0], pos);
}

TV_FAST(Py_FindNonNestedTokenInList) {
  static const char *const kw[] = {"tok_list", "tok", "start", nullptr};
  PyObject *a[3];
  if (tvb::ParseArgs("FindNonNestedTokenInList", args, nargs, kwnames, kw, 3, 3, a) < 0)
    return nullptr;
  int start;
  if (tvb::AsInt(a[2], &start) < 0) return nullptr;
  // No list check is needed here, since the function works through the sequence protocol.
  return FindNonNestedTokenInList(a[0], a[1], start);
}

TV_FAST(Py_NextMatchingTokTypeIndex) {
  static const char *const kw[] = {"tok_type_list", "to_find", "start_i", "end_i", "non_nested",
                                   nullptr};
  PyObject *a[5];
  if (tvb::ParseArgs("NextMatchingTokTypeIndex", args, nargs, kwnames, kw, 2, 5, a) < 0)
    return nullptr;
  if (tvb::CheckArgType(a[0], &PyList_Type, "tok_type_list") < 0) return nullptr;
  Py_ssize_t to_find;
  if (tvb::AsSsize(a[1], &to_find) < 0) return nullptr;
  // Marks the three options as given, with defaults that cover the whole list and ignore nesting.
  // Arguments the caller leaves out are null in `a` and keep these values.
  NextMatchingTokTypeIndexOpt opt{3, 0, gSysMaxsize, 0};
  if (a[2] && tvb::AsSsize(a[2], &opt.start_i) < 0) return nullptr;
  if (a[3] && tvb::AsSsize(a[3], &opt.end_i) < 0) return nullptr;
  if (a[4] && (opt.non_nested = tvb::AsBool(a[4])) < 0) return nullptr;
  Py_ssize_t r = NextMatchingTokTypeIndex(a[0], to_find, 0, &opt);
  // -2 alone is not proof of failure: with start_i -2 a match at that position returns -2 as its
  // index. The pending exception tells them apart.
  if (r == -2 && PyErr_Occurred()) return nullptr;
  return PyLong_FromSsize_t(r);
}

TV_FAST(Py_ObjectForStringLiteral) {
  TV_ONE_ARG("ObjectForStringLiteral", "s");
  return ObjectForStringLiteral(a[0], 0);
}

TV_FAST(Py_ObjectForConstantLiteral) {
  TV_ONE_ARG("ObjectForConstantLiteral", "s");
  return ObjectForConstantLiteral(a[0]);
}

// The function objects made from this table keep pointing into it, so it has to outlive the
// module; the null entry ends it.
static PyMethodDef kExprTextMethods[] = {
    {"IsAfterNameTok", NF_FASTCALL(Py_IsAfterNameTok),
     "True when the text just before after_pos ends a name token"},
    {"_AppendOneTrailer", NF_FASTCALL(Py_AppendOneTrailer), "Appends one trimmed trailer piece"},
    {"SplitTrailers", NF_FASTCALL(Py_SplitTrailers),
     "Head and trailers of a primary expression as a list of str, or None"},
    {"IsAtomExpr", NF_FASTCALL(Py_IsAtomExpr), "True when s is a primary followed by trailers"},
    {"_TokenBytePartOfAlnum", NF_FASTCALL(Py_TokenBytePartOfAlnum), "True for an ASCII letter, digit or _"},
    {"IsSingleNameToken", NF_FASTCALL(Py_IsSingleNameToken), "True when s is exactly one name token"},
    {"IsFloat", NF_FASTCALL(Py_IsFloat), "True when the number text is a float literal"},
    {"IsDictLiteral", NF_FASTCALL(Py_IsDictLiteral), "True when the brace display holds key/value pairs"},
    {"AllDotsInSlice", NF_FASTCALL(Py_AllDotsInSlice), "True when s[start:end] holds only dots"},
    {"IsTupleLiteral", NF_FASTCALL(Py_IsTupleLiteral), "True when code is a parenthesised tuple display"},
    {"_DropParens", NF_FASTCALL(Py_DropParens), "s without redundant enclosing parentheses"},
    {"_IsSingleName", NF_FASTCALL(Py_IsSingleName), "True when utf8_ptr[start_pos:end_pos] is one name"},
    {"JoinTokens", NF_FASTCALL(Py_JoinTokens), "Token texts joined into compact expression bytes"},
    {"FindNestingEnd", NF_FASTCALL(Py_FindNestingEnd), "Index of the token that ends the nesting begun at pos"},
    {"FindNonNestedTokenInList", NF_FASTCALL(Py_FindNonNestedTokenInList),
     "Index of the first token equal to tok at bracket depth 0, or the list's length"},
    {"NextMatchingTokTypeIndex", NF_FASTCALL(Py_NextMatchingTokTypeIndex),
     "Index of the next token of id to_find, or -1"},
    {"ObjectForStringLiteral", NF_FASTCALL(Py_ObjectForStringLiteral),
     "Value of a string literal's text, or None"},
    {"ObjectForConstantLiteral", NF_FASTCALL(Py_ObjectForConstantLiteral),
     "Value of a constant literal's text with an optional sign"},
    {nullptr, nullptr, 0, nullptr},
};

namespace scopetext {
// Module body step of this file: the Python-visible forms and the empty
// slot of the spare trailer tokenizer.
int InitExprText(PyObject *m) {
  // Must run before SplitTrailers is used, since the slot's key is null until then. The key is
  // created once and kept if the step runs again, while the slot is set back to None so that
  // TakeSpare finds it empty.
  if (PyModule_AddFunctions(m, kExprTextMethods) < 0) return -1;
  if (!gSpareTrailerTokenizerKey) {
    gSpareTrailerTokenizerKey = PyUnicode_InternFromString("gSpareTrailerTokenizer");
    if (!gSpareTrailerTokenizerKey) return -1;
  }
  return PutSpare(gSpareTrailerTokenizerKey, Py_None, false);
}
}  // namespace scopetext

}  // namespace namefacts
