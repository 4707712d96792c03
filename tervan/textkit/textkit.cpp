// tervan.textkit: conversions between str and UTF-8 bytes, lengths and
// offsets in bytes and characters, positions in UTF-8 buffers, and joining
// text pieces. The bottom module of the analysis package.
#include "tervan/textkit/textkit_internal.h"
#include "tervan/octetpad/octetpad_api.h"

#include <type_traits>

namespace textkit {

// Assigned in the first step of Exec, without taking a reference; null until then.
PyObject *gModule = nullptr;

namespace {

PyObject *gIntern = nullptr;  // sys.intern, kept at import

// Slice-bound adjustment: negative counts from the end (floor 0), past the
// end becomes the length.
inline Py_ssize_t Clamp(Py_ssize_t v, Py_ssize_t len) {
  // With len 5, -2 becomes 3, -9 becomes -4 and then 0, and 8 becomes 5. Adding len to a negative
  // v cannot overflow, so even the smallest Py_ssize_t is accepted.
  if (v < 0) {
    v += len;
    if (v < 0) v = 0;
  } else if (v > len) {
    v = len;
  }
  return v;
}

// A template because each function has its own option record type, all with the members n, start
// and end. Values beyond the count n are not read, so a record with n == 1 leaves the end at
// kEndOfText whatever its end member holds.
template <class Opt>
inline void RangeOf(const Opt *opt, Py_ssize_t *start, Py_ssize_t *end) {
  *start = 0;
  *end = kEndOfText;
  if (opt) {
    if (opt->n > 0) *start = opt->start;
    if (opt->n > 1) *end = opt->end;
  }
}

inline PyObject *NewRef(PyObject *o) {
  Py_INCREF(o);
  return o;
}

inline PyObject *EmptyBytes() { return PyBytes_FromStringAndSize(nullptr, 0); }
inline PyObject *EmptyStr() { return PyUnicode_New(0, 0); }

// What the range start..end-1 takes of an object of n items: all of them,
// none, or the part *e..*f-1 (the bounds clamped; set for kPart only).
enum class Take { kAll, kNone, kPart };
inline Take TakeRange(Py_ssize_t n, Py_ssize_t start, Py_ssize_t end, Py_ssize_t *e, Py_ssize_t *f) {
  // The default range ends here without any clamping, and *e and *f stay unset. An empty object
  // with the default range is also kAll, not kNone, so callers can hand back the object itself.
  if (start == 0 && end >= n) return Take::kAll;
  *e = Clamp(start, n);
  *f = Clamp(end, n);
  // An empty or reversed range, for example 3..1, counts as nothing rather than as an error, as in
  // Python slicing.
  if (*e >= *f) return Take::kNone;
  // Bounds that cover everything only after clamping are caught here: with n 5, the range -7..9
  // becomes 0..5 and is kAll.
  return *e == 0 && *f == n ? Take::kAll : Take::kPart;
}

// A bytes or str of a subclass: TypeError naming the exact type expected,
// and true. False (nothing raised) for any other object.
bool RaiseForSubclass(PyObject *s) {
  // Does not test for exact types itself, so it is meant to be called after the exact bytes and
  // str cases have been handled; an exact bytes object passed here would raise too.
  if (PyBytes_Check(s)) {
    tvb::RaiseExpected("bytes", s);
    return true;
  }
  if (PyUnicode_Check(s)) {
    tvb::RaiseExpected("unicode", s);
    return true;
  }
  return false;
}

// The failure of the length functions for anything but an exact bytes or str.
Py_ssize_t RaiseNoLength(PyObject *s) {
  // None gets the message that len(None) gives. Any object that is neither None nor bytes, an int
  // for instance, is reported as "unicode" expected. The result is -1 so that callers can return
  // it directly.
  if (s == Py_None)
    PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
  else
    tvb::RaiseExpected(PyBytes_Check(s) ? "bytes" : "unicode", s);
  return -1;
}

// Strict UTF-8 decoding, repeated with "replace" when it fails. Plain ASCII
// (most names and texts) is copied into a new str directly; one character
// goes the decoder's way, which hands back the interpreter's shared str.
PyObject *DecodeLenient(const char *p, Py_ssize_t n) {
  // A maximum character of 127 gives a str stored with one byte per character, so copying n bytes
  // fills it exactly. Empty input also goes to the decoder, since the test needs n > 1.
  if (n > 1 && tvb::AllAscii(p, n)) {
    PyObject *u = PyUnicode_New(n, 127);
    if (u) memcpy(PyUnicode_DATA(u), p, static_cast<size_t>(n));
    return u;
  }
  PyObject *r = PyUnicode_DecodeUTF8(p, n, nullptr);
  // A non-null r ends the test first, so the exception is examined only after a failure.
  // Exceptions outside Exception, such as KeyboardInterrupt, are passed on instead of being
  // cleared and hidden by the second attempt.
  if (r || !PyErr_ExceptionMatches(PyExc_Exception)) return r;
  PyErr_Clear();
  return PyUnicode_DecodeUTF8(p, n, "replace");
}

// In valid UTF-8 each character has exactly one lead byte, so this is the character count.
// Continuation bytes at the start of a range add nothing: 61 C3 A9 counts 2, but the same bytes
// from offset 2 count 0.
Py_ssize_t CountLeadBytes(const unsigned char *p, Py_ssize_t n) {
  Py_ssize_t count = 0;
  for (Py_ssize_t i = 0; i < n; i++) count += IsLeadByte(p[i]);
  return count;
}

// Number of UTF-8 bytes of characters e..f-1 of a str that can be encoded.
Py_ssize_t Utf8Width(PyObject *s, Py_ssize_t e, Py_ssize_t f) {
  // Works from the stored characters, so no substring or encoded copy is made. For "aé€" the range
  // 1..3 gives 2 + 3 = 5. Utf8Len calls it only after the whole str has been encoded successfully,
  // which rules out lone surrogates.
  const int kind = PyUnicode_KIND(s);
  const void *data = PyUnicode_DATA(s);
  Py_ssize_t n = 0;
  for (Py_ssize_t i = e; i < f; i++) n += Utf8BytesOf(PyUnicode_READ(kind, data, i));
  return n;
}

inline bool IsCont(unsigned char b) { return (b & 0xC0) == 0x80; }

// Decodes one valid UTF-8 sequence at p[0..n); returns false for anything
// that is not a complete, well-formed character.
bool DecodeOne(const unsigned char *p, Py_ssize_t n, Py_UCS4 *out) {
  // Needs n >= 1, because the first byte is read before any length test. ASCII bytes return false
  // as well; the caller deals with them beforehand. Bytes after the first complete character are
  // ignored.
  unsigned char b0 = p[0];
  // C0 and C1 are left out because they could only start overlong forms of ASCII. Example: C3 A9
  // gives (3 << 6) | 0x29 = 0xE9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (n < 2 || !IsCont(p[1])) return false;
    *out = ((b0 & 0x1Fu) << 6) | (p[1] & 0x3Fu);
    return true;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (n < 3 || !IsCont(p[1]) || !IsCont(p[2])) return false;
    // E0 9F BF would give 0x7FF, which fits in two bytes; the smallest value that needs three is
    // 0x800, written E0 A0 80.
    if (b0 == 0xE0 && p[1] < 0xA0) return false;  // overlong
    // ED A0 80 would give 0xD800, the first surrogate; ED 9F BF, which is 0xD7FF, is still
    // accepted.
    if (b0 == 0xED && p[1] > 0x9F) return false;  // surrogate
    *out = ((b0 & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
    return true;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (n < 4 || !IsCont(p[1]) || !IsCont(p[2]) || !IsCont(p[3])) return false;
    if (b0 == 0xF0 && p[1] < 0x90) return false;  // overlong
    // F4 8F BF BF is exactly 0x10FFFF, so a larger second byte goes past the last code point. Lead
    // bytes F5 and up are excluded by the range test above.
    if (b0 == 0xF4 && p[1] > 0x8F) return false;  // above U+10FFFF
    *out = ((b0 & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
    return true;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Conversions

PyObject *AsUtf8(PyObject *s, int, AsUtf8Opt *opt) {
  Py_ssize_t start, end;
  RangeOf(opt, &start, &end);
  // None is passed through whatever range was given, so callers can convert optional values
  // without testing them first.
  if (s == Py_None) return NewRef(Py_None);
  Py_ssize_t e, f;
  if (PyBytes_CheckExact(s)) {
    switch (TakeRange(PyBytes_GET_SIZE(s), start, end, &e, &f)) {
      // The same object comes back with one more reference and no copy. The caller owns a
      // reference on every successful path, so it releases the result the same way whichever path
      // was taken.
      case Take::kAll: return NewRef(s);
      case Take::kNone: return EmptyBytes();
      case Take::kPart: break;
    }
    return PyBytes_FromStringAndSize(PyBytes_AS_STRING(s) + e, f - e);
  }
  if (PyUnicode_CheckExact(s)) {
    // For a str the range counts characters, not bytes of the result: characters 1..2 of "aéb"
    // give the two bytes C3 A9.
    switch (TakeRange(PyUnicode_GET_LENGTH(s), start, end, &e, &f)) {
      case Take::kAll: return PyUnicode_AsUTF8String(s);
      case Take::kNone: return EmptyBytes();
      case Take::kPart: break;
    }
    // In an ASCII str character offsets and byte offsets are equal, so the part is copied straight
    // from the storage without a temporary substring.
    if (PyUnicode_IS_ASCII(s))
      return PyBytes_FromStringAndSize(static_cast<const char *>(PyUnicode_DATA(s)) + e, f - e);
    PyObject *part = PyUnicode_Substring(s, e, f);
    if (!part) return nullptr;
    // Only the selected part is encoded, so a lone surrogate elsewhere in s does no harm, while
    // one inside the part makes this null with the exception set. The temporary is released in
    // both cases.
    PyObject *r = PyUnicode_AsUTF8String(part);
    Py_DECREF(part);
    return r;
  }
  if (RaiseForSubclass(s)) return nullptr;
  PyErr_Format(PyExc_ValueError, "Not bytes or unicode: %R", s);
  return nullptr;
}

PyObject *AsUnicode(PyObject *s, int, AsUnicodeOpt *opt) {
  Py_ssize_t start, end;
  RangeOf(opt, &start, &end);
  if (s == Py_None) return NewRef(Py_None);
  if (PyUnicode_CheckExact(s)) {
    Py_ssize_t e, f;
    switch (TakeRange(PyUnicode_GET_LENGTH(s), start, end, &e, &f)) {
      case Take::kAll: return NewRef(s);
      case Take::kNone: return EmptyStr();
      case Take::kPart: break;
    }
    return PyUnicode_Substring(s, e, f);
  }
  if (PyBytes_CheckExact(s)) {
    Py_ssize_t n = PyBytes_GET_SIZE(s);
    // For bytes the range counts bytes and may cut through a character. The strict decoding then
    // fails and the replacing one takes over: the first byte alone of C3 A9 becomes U+FFFD. Even
    // the full range has to be decoded, so there is no shortcut for taking everything.
    Py_ssize_t e = Clamp(start, n), f = Clamp(end, n);
    if (e >= f) return EmptyStr();
    return DecodeLenient(PyBytes_AS_STRING(s) + e, f - e);
  }
  if (RaiseForSubclass(s)) return nullptr;
  PyErr_SetString(PyExc_ValueError, "Not a bytes or unicode instance");
  return nullptr;
}

PyObject *AsStr(PyObject *s, int, AsStrOpt *opt) {
  AsUnicodeOpt uopt = {0, 0, kEndOfText};
  if (opt) uopt = {opt->n, opt->start, opt->end};
  if (s == Py_None) return NewRef(Py_None);
  // The bytes test here admits subclasses, which AsUnicode then refuses with its TypeError; str
  // subclasses are refused just below. The count n is copied along with the bounds, so omitted
  // arguments keep their defaults.
  if (PyUnicode_CheckExact(s) || PyBytes_Check(s)) return AsUnicode(s, 0, &uopt);
  if (PyUnicode_Check(s)) {
    tvb::RaiseExpected("unicode", s);
    return nullptr;
  }
  // Reached for objects that are neither None, str nor bytes. With assertions disabled, control
  // goes on to AsUtf8, which raises its ValueError with the object's repr.
  if (tvb::AssertionsEnabled()) {
    tvb::RaiseAssertion();
    return nullptr;
  }
  AsUtf8Opt bopt = {uopt.n, uopt.start, uopt.end};
  return AsUtf8(s, 0, &bopt);
}

PyObject *AsStrFromPtr(const char *ptr, Py_ssize_t start, Py_ssize_t end, int) {
  // An empty or reversed range returns before ptr is touched. Unlike the functions taking objects,
  // negative offsets are not counted from the end; there is no length here to count from.
  if (start >= end) return EmptyStr();
  return DecodeLenient(ptr + start, end - start);
}

PyObject *AsUtf8FromPtr(const char *ptr, Py_ssize_t start, Py_ssize_t end, int) {
  if (start >= end) return EmptyBytes();
  return PyBytes_FromStringAndSize(ptr + start, end - start);
}

// The decimal digits of i (with '-' for a negative value), as "%zd" writes them.
PyObject *BytesForInteger(Py_ssize_t i, int) {
  // A 64-bit value needs at most 19 digits and a sign, so 24 bytes are enough. The digits are
  // written from the back of the buffer: -305 stores 5, 0, 3 and then '-', and the length is end -
  // p, with no terminating NUL needed.
  char buf[24];
  char *end = buf + sizeof buf, *p = end;
  // Unsigned arithmetic: the most negative value has no positive twin.
  size_t u = i < 0 ? 0 - static_cast<size_t>(i) : static_cast<size_t>(i);
  // The body runs at least once so that 0 gives "0" and not an empty result.
  do {
    *--p = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u);
  if (i < 0) *--p = '-';
  return PyBytes_FromStringAndSize(p, end - p);
}

// 255 is also a legitimate byte value, so a caller that gets it must look at PyErr_Occurred() to
// tell the byte 0xFF from a failure. Subclasses of bytes are accepted here.
unsigned char GetOneByte(PyObject *s, Py_ssize_t i, int) {
  if (s == Py_None) {
    PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
    return 255;
  }
  if (!PyBytes_Check(s)) {
    tvb::RaiseExpected("bytes", s);
    return 255;
  }
  Py_ssize_t n = PyBytes_GET_SIZE(s);
  // One adjustment only: with n 4, -1 becomes 3, while -5 becomes -1 and is refused by the test
  // that follows.
  if (i < 0) i += n;
  if (i < 0 || i >= n) {
    PyErr_SetString(PyExc_IndexError, "string index out of range");
    return 255;
  }
  return static_cast<unsigned char>(PyBytes_AS_STRING(s)[i]);
}

// Every piece is copied whole (its full length, NUL bytes included).
PyObject *Utf8Concat5(PyObject *s0, PyObject *s1, PyObject *s2, PyObject *s3, PyObject *s4, int) {
  // Two passes: the first records pointer and length of each piece and adds up the size, the
  // second copies into one exact allocation. The pointers refer to storage owned by the pieces, so
  // the caller must keep the arguments alive during the call.
  PyObject *pieces[5] = {s0, s1, s2, s3, s4};
  const char *data[5];
  Py_ssize_t len[5];
  Py_ssize_t total = 0;
  for (int i = 0; i < 5; i++) {
    PyObject *p = pieces[i];
    len[i] = 0;
    data[i] = nullptr;
    if (p == Py_None) continue;
    // Bytes subclasses are taken as they are, whereas a str must be of the exact type; a str
    // subclass ends in the TypeError below.
    if (PyBytes_Check(p)) {
      data[i] = PyBytes_AS_STRING(p);
      len[i] = PyBytes_GET_SIZE(p);
    } else if (PyUnicode_CheckExact(p)) {
      data[i] = PyUnicode_AsUTF8AndSize(p, &len[i]);
      if (!data[i]) return nullptr;
    } else {
      tvb::RaiseExpected("unicode", p);
      return nullptr;
    }
    // Written as a subtraction because total + len[i] could overflow before being compared; total
    // never exceeds PY_SSIZE_T_MAX, so the subtraction cannot.
    if (len[i] > PY_SSIZE_T_MAX - total) return PyErr_NoMemory();
    total += len[i];
  }
  PyObject *r = PyBytes_FromStringAndSize(nullptr, total);
  if (!r || total == 0) return r;
  char *out = PyBytes_AS_STRING(r);
  for (int i = 0; i < 5; i++) {
    // None pieces have a null data pointer and length 0; skipping them keeps null out of memcpy.
    if (len[i]) memcpy(out, data[i], static_cast<size_t>(len[i]));
    out += len[i];
  }
  return r;
}

// ---------------------------------------------------------------------------
// Lengths and offsets

Py_ssize_t Utf8Len(PyObject *s, int, Utf8LenOpt *opt) {
  Py_ssize_t start, end;
  RangeOf(opt, &start, &end);
  if (PyBytes_CheckExact(s)) {
    Py_ssize_t n = PyBytes_GET_SIZE(s);
    Py_ssize_t e = Clamp(start, n), f = Clamp(end, n);
    return f > e ? f - e : 0;
  }
  if (PyUnicode_CheckExact(s)) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    Py_ssize_t e = Clamp(start, n), f = Clamp(end, n);
    Py_ssize_t u;
    // Encoding comes before any look at the range, so a str with a lone surrogate gives -1 even
    // for an empty range. The encoded form is cached in the str, which makes later calls cheap.
    if (!PyUnicode_AsUTF8AndSize(s, &u)) return -1;
    if (e == 0 && f == n) return u;
    if (f <= e) return 0;
    // As many bytes as characters means that all are ASCII, so the range is its own byte count.
    // Otherwise the characters are summed: "aéb" has n 3 and u 4, and its range 0..2 gives 3.
    if (u == n) return f - e;
    return Utf8Width(s, e, f);
  }
  return RaiseNoLength(s);
}

Py_ssize_t CharLen(PyObject *s, int, CharLenOpt *opt) {
  Py_ssize_t start, end;
  RangeOf(opt, &start, &end);
  if (PyUnicode_CheckExact(s)) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    Py_ssize_t e = Clamp(start, n), f = Clamp(end, n);
    return f > e ? f - e : 0;
  }
  if (PyBytes_CheckExact(s)) {
    // Bounds are byte offsets here but character offsets for a str. A character counts if its lead
    // byte lies in the range: in 61 C3 A9 62, start 2 skips the lead byte C3 and gives 1.
    Py_ssize_t n = PyBytes_GET_SIZE(s);
    Py_ssize_t e = Clamp(start, n), f = Clamp(end, n);
    if (f <= e) return 0;
    return CountLeadBytes(reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(s)) + e, f - e);
  }
  return RaiseNoLength(s);
}

int IsUtf8LeadByte(unsigned char b, int) { return IsLeadByte(b) ? 1 : 0; }

Py_ssize_t _CountCharsInUtf8Ptr(const unsigned char *ptr, Py_ssize_t length, int) {
  // ptr is not read when the length is zero or negative, so it may be null then.
  if (length <= 0) return 0;
  return CountLeadBytes(ptr, length);
}

Py_ssize_t CharOffsetForUtf8Offset(PyObject *s, Py_ssize_t offset, int) {
  const char *text;
  Py_ssize_t u;
  if (PyBytes_CheckExact(s)) {
    text = PyBytes_AS_STRING(s);
    u = PyBytes_GET_SIZE(s);
  } else if (PyUnicode_CheckExact(s)) {
    text = PyUnicode_AsUTF8AndSize(s, &u);
    if (!text) return -1;
    // For ASCII text both offsets are the same, so clamping replaces the scan.
    if (u == PyUnicode_GET_LENGTH(s)) return Clamp(offset, u);
  } else if (RaiseForSubclass(s)) {
    return -1;
  } else {
    PyErr_SetString(PyExc_ValueError, "s must be a bytes or unicode instance");
    return -1;
  }
  // Counts the lead bytes before the offset, so an offset inside a character includes that
  // character: in 61 C3 A9 62 both 2 and 3 give 2. Negative offsets count from the end in bytes:
  // -1 becomes 3 and gives 2 as well.
  return CountLeadBytes(reinterpret_cast<const unsigned char *>(text), Clamp(offset, u));
}

// The character whose bytes hold `pos`, decoded from `pos` up to the next
// lead byte or to end_pos. A character that ends exactly at end_pos (the last
// one of the range) is decoded as well.
Py_UCS4 _NonInlineUcs4CharAtUtf8Pos(const char *utf8_ptr, Py_ssize_t pos, Py_ssize_t end_pos, int) {
  if (pos < 0 || pos >= end_pos) return 0;
  // When pos is on a continuation byte, AdjustUtf8Pos first steps back to the lead byte and then
  // forward to the next one. Either way next lies beyond pos, so n below is at least 1 and p[0]
  // can be read.
  Py_ssize_t next = AdjustUtf8Pos(utf8_ptr, pos, 1, end_pos);
  Py_ssize_t stop = next < end_pos ? next : end_pos;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(utf8_ptr) + pos;
  Py_ssize_t n = stop - pos;
  if (p[0] < 0x80) return p[0];
  Py_UCS4 c;
  if (DecodeOne(p, n, &c)) return c;
  // Malformed: let the interpreter's decoder say what the first character is.
  PyObject *text = AsStrFromPtr(utf8_ptr, pos, stop, 0);
  if (!text) return kBadCodePoint;
  // Starting on a continuation byte ends up here: pos 1 of C3 A9 leaves only A9, which decodes to
  // U+FFFD. kBadCodePoint lies far above 0x10FFFF and so cannot be confused with a decoded
  // character.
  c = PyUnicode_GET_LENGTH(text) ? PyUnicode_READ_CHAR(text, 0) : 0;
  Py_DECREF(text);
  return c;
}

PyObject *Intern(PyObject *s, int) {
  if (!gIntern) {  // only before the module body has run
    PyErr_SetString(PyExc_RuntimeError, "tervan.textkit is not initialised");
    return nullptr;
  }
  return PyObject_CallOneArg(gIntern, s);
}

int IsSequenceOfStrings(PyObject *o, int) {
  // Exact lists and tuples are read by index with borrowed items, which avoids creating an
  // iterator. An empty one gives 1.
  if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
    const bool is_list = PyList_CheckExact(o);
    for (Py_ssize_t i = 0; i < (is_list ? PyList_GET_SIZE(o) : PyTuple_GET_SIZE(o)); i++) {
      PyObject *item = is_list ? PyList_GET_ITEM(o, i) : PyTuple_GET_ITEM(o, i);
      if (!PyUnicode_Check(item) && !PyBytes_Check(item)) return 0;
    }
    return 1;
  }
  // An iterator passed in is consumed up to and including the first item that is not a string. A
  // str qualifies itself, since iterating it yields str, while non-empty bytes yield ints and give
  // 0.
  PyObject *it = PyObject_GetIter(o);
  if (!it) return -1;
  PyObject *item;
  while ((item = PyIter_Next(it)) != nullptr) {
    bool ok = PyUnicode_Check(item) || PyBytes_Check(item);
    Py_DECREF(item);
    if (!ok) {
      Py_DECREF(it);
      return 0;
    }
  }
  Py_DECREF(it);
  // PyIter_Next returns null both at the end and on an error; only the pending exception tells the
  // two apart.
  return PyErr_Occurred() ? -1 : 1;
}

// ---------------------------------------------------------------------------
// Python-visible forms

namespace {

const char *const kRangeKw[] = {"s", "start", "end", nullptr};

// (s, start=0, end=max)
int RangeArgs(const char *fname, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
              PyObject **s, Py_ssize_t *start, Py_ssize_t *end) {
  PyObject *a[3];
  if (tvb::ParseArgs(fname, args, nargs, kwnames, kRangeKw, 1, 3, a) < 0) return -1;
  *s = a[0];
  *start = 0;
  *end = kEndOfText;
  // A null entry means that the argument was omitted, which leaves the default set above in place.
  if (a[1] && tvb::AsSsize(a[1], start) < 0) return -1;
  if (a[2] && tvb::AsSsize(a[2], end) < 0) return -1;
  return 0;
}

// The record says that both optional arguments were given, because RangeArgs has already filled in
// the defaults. Name supplies the native function, its record type and the name used in argument
// errors.
#define TEXTKIT_RANGE_OBJ_FORM(Name)                                                        \
  PyObject *py_##Name(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) { \
    PyObject *s;                                                                            \
    Name##Opt opt = {2, 0, kEndOfText};                                                     \
    if (RangeArgs(#Name, args, nargs, kw, &s, &opt.start, &opt.end) < 0) return nullptr;    \
    return Name(s, 0, &opt);                                                                \
  }
TEXTKIT_RANGE_OBJ_FORM(AsUtf8)
TEXTKIT_RANGE_OBJ_FORM(AsUnicode)
TEXTKIT_RANGE_OBJ_FORM(AsStr)
#undef TEXTKIT_RANGE_OBJ_FORM

#define TEXTKIT_RANGE_LEN_FORM(Name)                                                        \
  PyObject *py_##Name(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) { \
    PyObject *s;                                                                            \
    Name##Opt opt = {2, 0, kEndOfText};                                                     \
    if (RangeArgs(#Name, args, nargs, kw, &s, &opt.start, &opt.end) < 0) return nullptr;    \
    Py_ssize_t r = Name(s, 0, &opt);                                                        \
    if (r == -1) return nullptr;                                                            \
    return PyLong_FromSsize_t(r);                                                           \
  }
TEXTKIT_RANGE_LEN_FORM(Utf8Len)
TEXTKIT_RANGE_LEN_FORM(CharLen)
#undef TEXTKIT_RANGE_LEN_FORM

// (c_ptr, start, end) over a bytes or bytearray; never reads outside it.
const char *const kPtrKw[] = {"c_ptr", "start", "end", nullptr};
int PtrArgs(const char *fname, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
            const char **p, Py_ssize_t *start, Py_ssize_t *end) {
  PyObject *a[3];
  Py_ssize_t len;
  if (tvb::ParseArgs(fname, args, nargs, kwnames, kPtrKw, 3, 3, a) < 0 ||
      pyforms::CheckBufferArg(a[0], "c_ptr") < 0 || tvb::AsSsize(a[1], start) < 0 ||
      tvb::AsSsize(a[2], end) < 0)
    return -1;
  pyforms::BufferData(a[0], p, &len);  // after the conversions, which may resize a bytearray
  // Only a non-empty range has to fit the buffer. An empty or reversed one, such as 9..3 over four
  // bytes, passes because the native functions return an empty result without reading.
  if (*start < *end && (*start < 0 || *end > len)) {
    PyErr_Format(PyExc_ValueError, "range %zd to %zd is outside the buffer of %zd bytes", *start, *end,
                 len);
    return -1;
  }
  return 0;
}

#define TEXTKIT_PTR_FORM(Name)                                                              \
  PyObject *py_##Name(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) { \
    const char *p;                                                                          \
    Py_ssize_t start, end;                                                                  \
    if (PtrArgs(#Name, args, nargs, kw, &p, &start, &end) < 0) return nullptr;              \
    return Name(p, start, end, 0);                                                          \
  }
TEXTKIT_PTR_FORM(AsStrFromPtr)
TEXTKIT_PTR_FORM(AsUtf8FromPtr)
#undef TEXTKIT_PTR_FORM

const char *const kByteKw[] = {"b", nullptr};
PyObject *py_IsUtf8LeadByte(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
  PyObject *a[1];
  uint8_t b;
  if (tvb::ParseArgs("IsUtf8LeadByte", args, nargs, kw, kByteKw, 1, 1, a) < 0 ||
      tvb::AsUInt8(a[0], &b) < 0)
    return nullptr;
  return PyBool_FromLong(IsUtf8LeadByte(b, 0));
}

const char *const kOffsetKw[] = {"s", "offset", nullptr};
PyObject *py_CharOffsetForUtf8Offset(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
  PyObject *a[2];
  Py_ssize_t offset;
  if (tvb::ParseArgs("CharOffsetForUtf8Offset", args, nargs, kw, kOffsetKw, 2, 2, a) < 0 ||
      tvb::AsSsize(a[1], &offset) < 0)
    return nullptr;
  Py_ssize_t r = CharOffsetForUtf8Offset(a[0], offset, 0);
  // A character count cannot be negative, so -1 means failure without a further look at
  // PyErr_Occurred().
  if (r == -1) return nullptr;
  return PyLong_FromSsize_t(r);
}

const char *const kIntKw[] = {"i", nullptr};
PyObject *py_BytesForInteger(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
  PyObject *a[1];
  Py_ssize_t i;
  if (tvb::ParseArgs("BytesForInteger", args, nargs, kw, kIntKw, 1, 1, a) < 0 ||
      tvb::AsSsize(a[0], &i) < 0)
    return nullptr;
  return BytesForInteger(i, 0);
}

const char *const kStrKw[] = {"s", nullptr};
PyObject *py_Intern(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
  PyObject *a[1];
  if (tvb::ParseArgs("Intern", args, nargs, kw, kStrKw, 1, 1, a) < 0 ||
      tvb::CheckArgType(a[0], &PyUnicode_Type, "s", true) < 0)
    return nullptr;
  return Intern(a[0], 0);
}

const char *const kObjKw[] = {"o", nullptr};
PyObject *py_IsSequenceOfStrings(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
  PyObject *a[1];
  if (tvb::ParseArgs("IsSequenceOfStrings", args, nargs, kw, kObjKw, 1, 1, a) < 0) return nullptr;
  int r = IsSequenceOfStrings(a[0], 0);
  if (r < 0) return nullptr;
  return PyBool_FromLong(r);
}

const char *const kConcat5Kw[] = {"s0", "s1", "s2", "s3", "s4", nullptr};
PyObject *py_Utf8Concat5(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
  PyObject *a[5];
  if (tvb::ParseArgs("Utf8Concat5", args, nargs, kw, kConcat5Kw, 5, 5, a) < 0) return nullptr;
  return Utf8Concat5(a[0], a[1], a[2], a[3], a[4], 0);
}

PyObject *py_NonInlineUcs4CharAtUtf8Pos(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                                        PyObject *kw) {
  const char *p;
  Py_ssize_t pos, end_pos;
  if (pyforms::PosArgs("_NonInlineUcs4CharAtUtf8Pos", args, nargs, kw, false, &p, &pos, &end_pos, nullptr) < 0)
    return nullptr;
  // Goes directly to the slow path, which therefore has its own ASCII case. PosArgs lets pos equal
  // end_pos; the result is then 0 and Python receives a str holding one NUL character.
  Py_UCS4 c = _NonInlineUcs4CharAtUtf8Pos(p, pos, end_pos, 0);
  if (c == kBadCodePoint) return nullptr;
  return PyUnicode_FromOrdinal(static_cast<int>(c));
}

// GetOneByte for Python code: s[i:i+1] by the object's own slicing, after
// adding len(s) once to a negative i (an index still negative gives the
// empty slice). Never raises IndexError.
const char *const kOneByteKw[] = {"s", "i", nullptr};
PyObject *py_GetOneByteForPythonCode(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                                     PyObject *kw) {
  PyObject *a[2];
  Py_ssize_t i;
  if (tvb::ParseArgs("_GetOneByteForPythonCode", args, nargs, kw, kOneByteKw, 2, 2, a) < 0 ||
      tvb::AsSsize(a[1], &i) < 0)
    return nullptr;
  PyObject *s = a[0];
  Py_ssize_t stop;
  if (i < 0) {
    Py_ssize_t n = PyObject_Length(s);
    if (n < 0) return nullptr;
    i += n;
    // With length 4, -1 becomes the slice 3:4. For -6 the sum is -2, and a slice -2:-1 would count
    // from the end a second time and return an item, so it is turned into 0:0.
    if (i < 0) i = stop = 0;
    else stop = i + 1;
  } else {
    // Adding 1 to the largest value would overflow; equal bounds give the empty slice, which is
    // right for an index that far out.
    stop = i < PY_SSIZE_T_MAX ? i + 1 : i;
  }
  PyObject *lo = PyLong_FromSsize_t(i);
  // Each object is created only if the one before it succeeded, so one test of slice covers all
  // three failures. The slice holds its own references to the bounds.
  PyObject *hi = lo ? PyLong_FromSsize_t(stop) : nullptr;
  PyObject *slice = hi ? PySlice_New(lo, hi, nullptr) : nullptr;
  Py_XDECREF(lo);
  Py_XDECREF(hi);
  if (!slice) return nullptr;
  PyObject *r = PyObject_GetItem(s, slice);
  Py_DECREF(slice);
  return r;
}

// Module functions, in the order the module defines them.
PyMethodDef kGetOneByteDef[] = {
    {"_GetOneByteForPythonCode", Fast<&py_GetOneByteForPythonCode>(), METH_FASTCALL | METH_KEYWORDS,
     nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Added by Exec after the GetOneByte alias and before sys.intern is looked up; Intern itself is in
// the last table.
PyMethodDef kFirstDefs[] = {
    {"AsUtf8", Fast<&py_AsUtf8>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"AsUnicode", Fast<&py_AsUnicode>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"AsStrFromPtr", Fast<&py_AsStrFromPtr>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"AsUtf8FromPtr", Fast<&py_AsUtf8FromPtr>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"AsStr", Fast<&py_AsStr>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"Utf8Len", Fast<&py_Utf8Len>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"CharLen", Fast<&py_CharLen>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"IsUtf8LeadByte", Fast<&py_IsUtf8LeadByte>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"CharOffsetForUtf8Offset", Fast<&py_CharOffsetForUtf8Offset>(), METH_FASTCALL | METH_KEYWORDS,
     nullptr},
    {"BytesForInteger", Fast<&py_BytesForInteger>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"TextPosInfo", Fast<&py_TextPosInfo>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_Restore_CTextPosInfo", Fast<&py_RestoreTextPosInfo>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef kLastDefs[] = {
    {"Intern", Fast<&py_Intern>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"Utf8Concat5", Fast<&py_Utf8Concat5>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_NonInlineUcs4CharAtUtf8Pos", Fast<&py_NonInlineUcs4CharAtUtf8Pos>(),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"IsSequenceOfStrings", Fast<&py_IsSequenceOfStrings>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The published functions, in publication order (types checked against the
// declarations every importer binds with).
#define TEXTKIT_CHECK_(name) static_assert(std::is_same_v<decltype(&name), name##_fn>, #name);
TEXTKIT_CHECK_(AsUtf8)
TEXTKIT_CHECK_(AsUnicode)
TEXTKIT_CHECK_(AsStr)
TEXTKIT_CHECK_(AsStrFromPtr)
TEXTKIT_CHECK_(AsUtf8FromPtr)
TEXTKIT_CHECK_(BytesForInteger)
TEXTKIT_CHECK_(GetOneByte)
TEXTKIT_CHECK_(Utf8Concat5)
TEXTKIT_CHECK_(Utf8Len)
TEXTKIT_CHECK_(CharLen)
TEXTKIT_CHECK_(IsUtf8LeadByte)
TEXTKIT_CHECK_(_CountCharsInUtf8Ptr)
TEXTKIT_CHECK_(CharOffsetForUtf8Offset)
TEXTKIT_CHECK_(_NonInlineUcs4CharAtUtf8Pos)
TEXTKIT_CHECK_(TextPosInfo)
TEXTKIT_CHECK_(Intern)
TEXTKIT_CHECK_(IsSequenceOfStrings)
#undef TEXTKIT_CHECK_

const tvb::FuncExport kExports[] = {
    TVB_EXPORT_FUNC(textkit, AsUtf8),
    TVB_EXPORT_FUNC(textkit, AsUnicode),
    TVB_EXPORT_FUNC(textkit, AsStr),
    TVB_EXPORT_FUNC(textkit, AsStrFromPtr),
    TVB_EXPORT_FUNC(textkit, AsUtf8FromPtr),
    TVB_EXPORT_FUNC(textkit, BytesForInteger),
    TVB_EXPORT_FUNC(textkit, GetOneByte),
    TVB_EXPORT_FUNC(textkit, Utf8Concat5),
    TVB_EXPORT_FUNC(textkit, Utf8Len),
    TVB_EXPORT_FUNC(textkit, CharLen),
    TVB_EXPORT_FUNC(textkit, IsUtf8LeadByte),
    TVB_EXPORT_FUNC(textkit, _CountCharsInUtf8Ptr),
    TVB_EXPORT_FUNC(textkit, CharOffsetForUtf8Offset),
    TVB_EXPORT_FUNC(textkit, _NonInlineUcs4CharAtUtf8Pos),
    TVB_EXPORT_FUNC(textkit, TextPosInfo),
    TVB_EXPORT_FUNC(textkit, Intern),
    TVB_EXPORT_FUNC(textkit, IsSequenceOfStrings),
};

// This module's own copy of the pointers its inline helpers call.
void FillOwnApi() {
  // The inline helpers call through these pointers, even inside this module. A pointer added to
  // Api needs a line here too, since the record starts out zeroed and a call through a missing
  // entry would go through null.
  api.CTextPosInfoType = &CTextPosInfoType;
  api.TextPosInfoVtab = &gTextPosInfoVtab;
  api.AsUtf8 = AsUtf8;
  api.AsUnicode = AsUnicode;
  api.AsStr = AsStr;
  api.AsStrFromPtr = AsStrFromPtr;
  api.AsUtf8FromPtr = AsUtf8FromPtr;
  api.BytesForInteger = BytesForInteger;
  api.GetOneByte = GetOneByte;
  api.Utf8Concat5 = Utf8Concat5;
  api.Utf8Len = Utf8Len;
  api.CharLen = CharLen;
  api.IsUtf8LeadByte = IsUtf8LeadByte;
  api._CountCharsInUtf8Ptr = _CountCharsInUtf8Ptr;
  api.CharOffsetForUtf8Offset = CharOffsetForUtf8Offset;
  api._NonInlineUcs4CharAtUtf8Pos = _NonInlineUcs4CharAtUtf8Pos;
  api.TextPosInfo = TextPosInfo;
  api.Intern = Intern;
  api.IsSequenceOfStrings = IsSequenceOfStrings;
}

constexpr const char kName[] = "tervan.textkit";

int Exec(PyObject *m) {
  // The order matters from here on: the own pointers are filled first, then the functions are
  // published and the class readied, so that a module importing this one during the steps below
  // can already bind to it.
  gModule = m;
  FillOwnApi();
  if (tvb::CheckRuntimeVersion(kName) < 0) return tvb::FailInit(kName);
  if (tvb::EnterSysModules(m, kName) < 0) return tvb::FailInit(kName);
  // Publish, then ready the class, before importing anything.
  if (tvb::PublishFunctions(m, kExports, sizeof kExports / sizeof kExports[0]) < 0)
    return tvb::FailInit(kName);
  if (tvb::ReadyType(m, &CTextPosInfoType, &gTextPosInfoVtab) < 0) return tvb::FailInit(kName);
  // tervan.octetpad imports this module in turn; it finds everything above.
  if (octetpad::BindOctetpad() < 0) return tvb::FailInit(kName);
  if (AddHelperFunctions(m) < 0) return tvb::FailInit(kName);
  // Module body.
  PyObject *sys = nullptr;
  if (tvb::ImportModuleInto(m, "traceback", "traceback") < 0 ||
      tvb::ImportModuleInto(m, "sys", "sys", &sys) < 0)
    return tvb::FailInit(kName);
  if (PyModule_AddFunctions(m, kGetOneByteDef) < 0) {
    Py_DECREF(sys);
    return tvb::FailInit(kName);
  }
  PyObject *gob = PyObject_GetAttrString(m, "_GetOneByteForPythonCode");
  // PyModule_AddObject takes over the reference only when it succeeds, so the failure branch must
  // release gob; it may also be null there if the lookup failed.
  if (!gob || PyModule_AddObject(m, "GetOneByte", gob) < 0) {
    Py_XDECREF(gob);
    Py_DECREF(sys);
    return tvb::FailInit(kName);
  }
  if (PyModule_AddFunctions(m, kFirstDefs) < 0) {
    Py_DECREF(sys);
    return tvb::FailInit(kName);
  }
  // The reference is kept in a static variable and is not fetched again if Exec runs a second
  // time. Intern raises RuntimeError until this has been done.
  if (!gIntern) {
    gIntern = PyObject_GetAttrString(sys, "intern");
    if (!gIntern) {
      Py_DECREF(sys);
      return tvb::FailInit(kName);
    }
  }
  Py_DECREF(sys);
  // sys has already been released at this point, so this failure needs no cleanup of its own.
  if (PyModule_AddFunctions(m, kLastDefs) < 0) return tvb::FailInit(kName);
  return 0;
}

PyModuleDef_Slot kSlots[] = {{Py_mod_exec, reinterpret_cast<void *>(Exec)}, {0, nullptr}};

PyModuleDef kDef = {PyModuleDef_HEAD_INIT, kName, nullptr, 0, nullptr, kSlots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace textkit

// Returns the definition, not a finished module: the import machinery creates the module from it
// and then runs Exec through the slot table.
PyMODINIT_FUNC PyInit_textkit() { return PyModuleDef_Init(&textkit::kDef); }
