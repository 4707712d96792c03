// syntaxshed.stmtspan: the logical-line splitter.
//
// Reads a file's lines through a readline callable, tokenizes them with the
// tokenizer core of tervan._quickreach (one buffer per physical row, the
// token state carried across rows), cuts the token stream into logical lines
// and calls the registered factory once per logical line with
//   (indent, start_line, line_count, toks, ttypes, positions,
//    spaces_in_indent, tabs_in_indent, incomplete, line_text, ltype, end_position)
// where positions are (row from the line's first row, UTF-8 column) pairs.
//
// How lines are cut:
//  - a logical line ends at a line break outside brackets, outside f-strings
//    and not continued by a backslash, or after a comment outside brackets;
//  - blank rows and comment-only rows are logical lines of their own;
//  - a row inside open brackets whose first token is a keyword that only
//    begins a statement ("def", "class", "return", ...) ends the open line
//    there (marked incomplete), so that one unclosed bracket does not swallow
//    the rest of a file being edited;
//  - a single-quoted f-string still open at the end of its row (no
//    continuation) ends there: the tokenizer starts over on the next row;
//  - text that ends inside brackets, a string or a continuation gives a last
//    line marked incomplete.
// Every physical row belongs to exactly one logical line (unless blank and
// comment lines are skipped), and the lines come in source order.
//
// Values handed to the factory: indent is the width of the first row's
// leading blanks (a tab advances to the next multiple of 8, a form feed
// starts over at 0); the token texts are str (interned when short), or UTF-8
// bytes when the parser was made with copy_strings false; an error token's
// text is "<errortoken> " followed by its source text; line_text is the text
// of the line's rows with their line breaks; end_position is the end of the
// last row, its line break excluded. Parser options: skip_whitespace_lines
// leaves out blank and comment-only lines, remove_comments leaves out comment
// tokens, skip_blank_lines leaves out the lines whose span is of the blank
// line type (no factory call for a line without tokens). Text holding a NUL byte, or of 2 GiB or more, is refused with
// ValueError. Bytes that are not valid UTF-8 are read as U+FFFD (positions
// count the bytes of the text as re-encoded, as the line text does).
#include "tervan/binding/tvbind.h"
#include "tervan/quickreach/quickreach_api.h"
#include "tervan/stmtspan/stmtspan_api.h"

#include <dlfcn.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

namespace qr = quickreach;

constexpr const char kModName[] = "syntaxshed.stmtspan";
constexpr const char kErrorPrefix[] = "<errortoken> ";

// ---------------------------------------------------------------------------
// The tokenizer core, bound from tervan._quickreach's shared library.

struct Core {
  const qr::tOperatorTables *ops = nullptr;
  void (*InitSrcBuffer)(qr::tSrcBuffer *, int, const char *, const char *) = nullptr;
  void (*InitTokState)(qr::tTokState *) = nullptr;
  void (*NextToken)(const qr::tOperatorTables *, qr::tTokState *, qr::tSrcBuffer *) = nullptr;
};
Core gCore;

int BindCore() {
  PyObject *mod = PyImport_ImportModule("tervan._quickreach");
  if (!mod) return -1;
  PyObject *file = PyObject_GetAttrString(mod, "__file__");
  Py_DECREF(mod);
  if (!file) return -1;
  const char *path = PyUnicode_Check(file) ? PyUnicode_AsUTF8(file) : nullptr;
  if (!path) {
    Py_DECREF(file);
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "tervan._quickreach has no file name");
    return -1;
  }
  void *h = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  if (!h) h = dlopen(path, RTLD_NOW);
  Py_DECREF(file);
  if (!h) {
    PyErr_Format(PyExc_ImportError, "cannot open the tokenizer library: %s", dlerror());
    return -1;
  }
  auto sym = [&](const char *name) -> void * {
    void *p = dlsym(h, name);
    if (!p) PyErr_Format(PyExc_ImportError, "tervan._quickreach does not export %s", name);
    return p;
  };
  void *ops = sym("kPython3Ops");
  void *isb = ops ? sym("InitSrcBuffer") : nullptr;
  void *its = isb ? sym("InitTokState") : nullptr;
  void *nt = its ? sym("NextToken") : nullptr;
  if (!nt) return -1;
  gCore.ops = *static_cast<const qr::tOperatorTables *const *>(ops);
  gCore.InitSrcBuffer = reinterpret_cast<decltype(gCore.InitSrcBuffer)>(isb);
  gCore.InitTokState = reinterpret_cast<decltype(gCore.InitTokState)>(its);
  gCore.NextToken = reinterpret_cast<decltype(gCore.NextToken)>(nt);
  return 0;
}

// ---------------------------------------------------------------------------
// Shared objects

PyObject *gFactory = nullptr;  // the registered factory (or None)
// The native road into the factory when gFactory is tervan.stmtspan's
// CreateLogical (null otherwise).
stmtspan::SplitterCreateLogicalFn gFactoryNative = nullptr;
stmtspan::SplitterDoneFn gFactoryDone = nullptr;  // its end-of-text call
// Its library's maker of the line tuples handed to it (null with the
// interpreter's own): the tuples of spans let go are made again there.
stmtspan::SplitterNewTupleFn gNewTupleOfFactory = nullptr;
stmtspan::SplitterReleaseTupleFn gReleaseTupleOfFactory = nullptr;  // and its release

// Releases a reference to a tuple handed to the native factory.
inline void ReleaseLineTuple(PyObject *t) {
  if (gReleaseTupleOfFactory)
    gReleaseTupleOfFactory(t);
  else
    Py_DECREF(t);
}

// A new tuple of n null items for the native factory, off the collector's
// lists; null with an exception set.
inline PyObject *NewLineTuple(Py_ssize_t n) {
  if (gNewTupleOfFactory) return gNewTupleOfFactory(n);
  PyObject *t = PyTuple_New(n);
  if (t) PyObject_GC_UnTrack(t);
  return t;
}

// The native road of a factory: found through the library of the module
// that defines it; null (no error) for any other callable.
stmtspan::SplitterCreateLogicalFn NativeFactoryOf(PyObject *factory, stmtspan::SplitterDoneFn *done,
                                                  stmtspan::SplitterNewTupleFn *new_tuple,
                                                  stmtspan::SplitterReleaseTupleFn *release_tuple) {
  *done = nullptr;
  *new_tuple = nullptr;
  *release_tuple = nullptr;
  if (!PyCFunction_Check(factory)) return nullptr;
  PyObject *mod = PyCFunction_GET_SELF(factory);
  if (!mod || !PyModule_Check(mod)) return nullptr;
  PyObject *file = PyModule_GetFilenameObject(mod);
  if (!file) {
    PyErr_Clear();
    return nullptr;
  }
  const char *path = PyUnicode_AsUTF8(file);
  void *h = path ? dlopen(path, RTLD_NOW | RTLD_NOLOAD) : nullptr;
  Py_DECREF(file);
  if (!path) PyErr_Clear();
  if (!h) return nullptr;
  auto is_factory = reinterpret_cast<stmtspan::SplitterIsFactoryFn>(dlsym(h, stmtspan::kSplitterIsFactorySym));
  auto create = reinterpret_cast<stmtspan::SplitterCreateLogicalFn>(dlsym(h, stmtspan::kSplitterCreateLogicalSym));
  auto done_fn = reinterpret_cast<stmtspan::SplitterDoneFn>(dlsym(h, stmtspan::kSplitterDoneSym));
  stmtspan::SplitterCreateLogicalFn result =
      is_factory && create && done_fn && is_factory(factory) ? create : nullptr;
  if (result) {
    *done = done_fn;
    *new_tuple = reinterpret_cast<stmtspan::SplitterNewTupleFn>(dlsym(h, stmtspan::kSplitterNewTupleSym));
    *release_tuple = reinterpret_cast<stmtspan::SplitterReleaseTupleFn>(dlsym(h, stmtspan::kSplitterReleaseTupleSym));
    if (!*new_tuple || !*release_tuple) *new_tuple = nullptr, *release_tuple = nullptr;
  }
  dlclose(h);  // the module keeps its library loaded
  return result;
}

// Interned token texts by their bytes (short tokens only): a direct-mapped
// cache, so that the many repeated tokens of a project are decoded once and
// the memory it keeps stays fixed.
constexpr Py_ssize_t kCachedTokenMaxLen = 40;
constexpr uint32_t kTokenCacheBits = 16;

// A slot is half a cache line (a look-up reads one line): the UTF-8 form of
// its text, needed only for the bytes between the first and the last 8 of a
// token longer than 16 bytes, is read from the str itself (see Utf8Of).
struct alignas(32) TokenSlot {
  PyObject *s;      // interned, compact str (reference held), or null
  Py_ssize_t n;     // its length in UTF-8 bytes
  uint64_t head;    // its first 8 bytes, zero-padded
  uint64_t tail;    // its last 8 bytes when it is longer than 8 bytes, else 0
};
static_assert(sizeof(TokenSlot) == 32, "two slots a cache line");
TokenSlot *gTokenCache = nullptr;

// The UTF-8 form of a compact str whose UTF-8 form was asked for once (a
// cached token's str): its characters when ASCII, else the form it keeps.
inline const char *Utf8Of(PyObject *s) {
  if (PyUnicode_IS_COMPACT_ASCII(s)) return reinterpret_cast<const char *>(reinterpret_cast<PyASCIIObject *>(s) + 1);
  return reinterpret_cast<PyCompactUnicodeObject *>(s)->utf8;
}

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "HeadBytes keeps the low bytes of a load");

// The first 8 bytes of a token, zero-padded: one load when 8 bytes can be
// read before `limit` (the end of the text).
inline uint64_t HeadBytes(const char *p, Py_ssize_t n, const char *limit) {
  uint64_t w = 0;
  if (limit - p >= 8) {
    memcpy(&w, p, 8);
    if (n < 8) w &= (uint64_t{1} << (8 * n)) - 1;  // little-endian: the first n bytes are the low ones
    return w;
  }
  memcpy(&w, p, (size_t)(n < 8 ? n : 8));
  return w;
}

// The last 8 bytes of a token longer than 8 bytes, else 0.
inline uint64_t TailBytes(const char *p, Py_ssize_t n) {
  uint64_t x = 0;
  if (n > 8) memcpy(&x, p + n - 8, 8);
  return x;
}

// The first 8 bytes of a token (zero-padded), its last 8 and its length
// mixed; tokens of up to 8 bytes (most) are read in one load when the text
// allows it.
inline uint32_t HashBytes(uint64_t head, uint64_t tail, Py_ssize_t n) {
  uint64_t w = head ^ tail * 0x9E3779B97F4A7C15ull;
  w ^= (uint64_t)n << 59;
  w *= 0x9E3779B97F4A7C15ull;
  return (uint32_t)(w >> 32);
}

// The str of UTF-8 bytes; `ascii` when they are known to be ASCII.
inline PyObject *DecodeText(const char *p, Py_ssize_t n, bool ascii) {
  if (!ascii) return PyUnicode_DecodeUTF8(p, n, "replace");
  PyObject *s = PyUnicode_New(n, 127);
  if (s) memcpy(PyUnicode_1BYTE_DATA(s), p, (size_t)n);
  return s;
}

// Asks for the cache line at p from memory (p need not point to anything
// valid). A volatile instruction: the compiler may leave out a bare
// __builtin_prefetch whose function has no other effect.
inline void Prefetch(const void *p) {
#if defined(__x86_64__) || defined(__i386__)
  asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char *>(p)));
#else
  __builtin_prefetch(p);
#endif
}

// One-character ASCII tokens (nearly half of all: brackets, dots, commas,
// ...) by their byte: the interned str, once made (reference held).
PyObject *gOneByteTokens[128];

// Where a token of 2 to kCachedTokenMaxLen - 1 bytes is looked for in the
// cache: its first and last 8 bytes (HeadBytes, TailBytes) and its slot.
constexpr uint32_t kNoSlot = UINT32_MAX;
struct TokenKey {
  uint64_t head;
  uint64_t tail;
  uint32_t slot;
};
inline TokenKey KeyOfToken(const char *p, Py_ssize_t n, const char *limit) {
  const uint64_t head = HeadBytes(p, n, limit);
  const uint64_t tail = TailBytes(p, n);
  return {head, tail, HashBytes(head, tail, n) >> (32 - kTokenCacheBits)};
}

static_assert(kCachedTokenMaxLen == stmtspan::kInternMaxLen, "the texts the factory interns are the ones cached");

// The str of a token; `key` is its KeyOfToken when it is of a length the
// cache keeps and was found before (key.slot kNoSlot otherwise). *converted
// is cleared when the str is shorter than kInternMaxLen characters and not
// interned (both caches keep only interned strs).
PyObject *TokenStr(const char *p, Py_ssize_t n, bool ascii, const char *limit, TokenKey key, bool *converted) {
  if (n == 1 && (unsigned char)*p < 0x80) {
    PyObject *one = gOneByteTokens[(unsigned char)*p];
    if (!one) {
      PyObject *s = DecodeText(p, 1, true);
      if (!s) return nullptr;
      PyUnicode_InternInPlace(&s);
      if (!PyUnicode_CHECK_INTERNED(s)) {
        *converted = false;
        return s;
      }
      gOneByteTokens[(unsigned char)*p] = one = s;
    }
    Py_INCREF(one);
    return one;
  }
  if (n >= kCachedTokenMaxLen) {
    // as many characters as bytes when ASCII; else perhaps fewer
    if (!ascii) *converted = false;
    return DecodeText(p, n, ascii);
  }
  if (key.slot == kNoSlot) key = KeyOfToken(p, n, limit);
  const uint64_t head = key.head;
  const uint64_t tail = key.tail;
  TokenSlot &slot = gTokenCache[key.slot];
  // the first and the last 8 bytes compared as words (together all of a
  // token of up to 16 bytes), the bytes between them (if any) by memcmp
  if (slot.s && slot.head == head && slot.n == n && slot.tail == tail &&
      (n <= 16 || memcmp(Utf8Of(slot.s) + 8, p + 8, (size_t)(n - 16)) == 0)) {
    Py_INCREF(slot.s);
    return slot.s;
  }
  PyObject *s = DecodeText(p, n, ascii);
  if (!s) return nullptr;
  PyUnicode_InternInPlace(&s);
  if (!PyUnicode_CHECK_INTERNED(s)) {  // no memory for the interned table's entry
    *converted = false;
    return s;
  }
  Py_ssize_t un;
  const char *u = PyUnicode_AsUTF8AndSize(s, &un);
  if (!u) {
    PyErr_Clear();
    return s;
  }
  // replaced bytes, or a str whose UTF-8 form is not kept where Utf8Of reads
  // it: not cached
  if (un != n || memcmp(u, p, (size_t)n) != 0 || !PyUnicode_IS_COMPACT(s) || Utf8Of(s) != u) return s;
  PyObject *old = slot.s;
  Py_INCREF(s);
  slot = {s, un, head, tail};
  Py_XDECREF(old);
  return s;
}

// A new (row, column) pair. A tuple of two ints is never part of a cycle:
// it leaves the collector's list at once rather than at its next pass.
PyObject *NewPair(Py_ssize_t row, Py_ssize_t col) {
  PyObject *r = PyLong_FromSsize_t(row);
  PyObject *c = r ? PyLong_FromSsize_t(col) : nullptr;
  PyObject *p = c ? PyTuple_New(2) : nullptr;
  if (!p) {
    Py_XDECREF(r);
    Py_XDECREF(c);
    return nullptr;
  }
  PyTuple_SET_ITEM(p, 0, r);
  PyTuple_SET_ITEM(p, 1, c);
  PyObject_GC_UnTrack(p);
  return p;
}

// Cached (row, column) pairs for small values.
constexpr int kPairRows = 32, kPairCols = 256;
PyObject *gPairs[kPairRows][kPairCols];

inline PyObject *Pair(Py_ssize_t row, Py_ssize_t col) {
  if (row >= 0 && row < kPairRows && col >= 0 && col < kPairCols) {
    PyObject *&slot = gPairs[row][col];
    if (!slot) {
      slot = NewPair(row, col);
      if (!slot) return nullptr;
    }
    Py_INCREF(slot);
    return slot;
  }
  return NewPair(row, col);
}

// Token ids as int objects (the small ids held here).
PyObject *gTokenIds[256];

inline PyObject *TokenIdObject(int id) {
  if (id < 0 || id >= 256) return PyLong_FromLong(id);
  PyObject *&slot = gTokenIds[id];
  if (!slot && !(slot = PyLong_FromLong(id))) return nullptr;
  Py_INCREF(slot);
  return slot;
}

// A direct-mapped cache of the tuples of short lines by the codes of their
// items (at most kMaxLen, zero-padded after the n of the line), for tuples no
// one changes, so that a line shares the tuple of an earlier line with the
// same items. `Item` makes the item of a code (a new reference, or null with
// an exception set); `kUntrack` takes the tuples it makes out of the
// collector. Its memory stays fixed.
template <typename Code, int kLen, uint32_t kSlotBits, PyObject *(*Item)(Code), bool kUntrack>
struct TupleCache {
  static constexpr int kMaxLen = kLen;
  static_assert(kMaxLen * sizeof(Code) % 8 == 0, "codes compared as whole words");
  // A slot on a cache line of its own (a look-up reads one line): 32 bytes
  // aligned when its fields fit, else 64.
  struct alignas(sizeof(PyObject *) + sizeof(int) + kMaxLen * sizeof(Code) <= 32 ? 32 : 64) Slot {
    PyObject *t = nullptr;  // reference held
    int n = -1;
    Code codes[kMaxLen];  // zero-padded
  };
  Slot *slots = nullptr;
  static bool SameCodes(const Code *a, const Code *b) {
    constexpr int kWords = kMaxLen * sizeof(Code) / 8;
    uint64_t x[kWords], y[kWords];
    memcpy(x, a, sizeof x);
    memcpy(y, b, sizeof y);
    uint64_t d = 0;
    for (int k = 0; k < kWords; k++) d |= x[k] ^ y[k];
    return d == 0;
  }
  // Asks for the slot of codes with this hash from memory.
  void PrefetchSlot(uint32_t hash) const {
    if (slots) Prefetch(&slots[hash >> (32 - kSlotBits)]);
  }
  // A new reference to the tuple of these codes (`hash` their hash): the
  // cached one, or a new one (then cached); null with an exception set.
  PyObject *Get(const Code *codes, int n, uint32_t hash) {
    if (!slots) slots = new (std::nothrow) Slot[(size_t)1 << kSlotBits]();
    Slot *s = slots ? &slots[hash >> (32 - kSlotBits)] : nullptr;
    if (s && s->t && s->n == n && SameCodes(s->codes, codes)) {
      Py_INCREF(s->t);
      return s->t;
    }
    PyObject *t = PyTuple_New(n);
    if (!t) return nullptr;
    for (int i = 0; i < n; i++) {
      PyObject *item = Item(codes[i]);
      if (!item) {
        Py_DECREF(t);
        return nullptr;
      }
      PyTuple_SET_ITEM(t, i, item);
    }
    if (kUntrack) PyObject_GC_UnTrack(t);
    if (s) {
      Py_INCREF(t);
      PyObject *old = s->t;
      s->t = t;
      s->n = n;
      memcpy(s->codes, codes, sizeof s->codes);
      Py_XDECREF(old);
    }
    return t;
  }
};

// Id tuples by their ids (below 256): most lines share the tuple of an
// earlier line. The tuples hold ints only, out of the collector.
inline PyObject *IdItem(uint8_t id) { return TokenIdObject(id); }
struct IdTupleCache : TupleCache<uint8_t, 24, 12, IdItem, true> {
  // The hash of n ids: HashStart(n), then HashStep with each id in turn.
  static uint32_t HashStart(int n) { return 2166136261u ^ (uint32_t)n; }
  static uint32_t HashStep(uint32_t h, uint8_t id) { return (h ^ id) * 16777619u; }
};
IdTupleCache gIdTuples;

// Position tuples by their positions, for lines whose positions are all
// pairs of the pair cache (Pair), which no one changes: about half of all
// lines share the tuple of an earlier line. A position is kept as
// row << 8 | column; the tuples hold pairs of ints only, out of the collector.
inline PyObject *PosItem(uint16_t pos) { return Pair(pos >> 8, pos & 0xFF); }
struct PosTupleCache : TupleCache<uint16_t, 8, 11, PosItem, true> {
  static_assert(kPairRows <= 256 && kPairCols <= 256, "a position kept in 16 bits");
  static uint16_t Packed(Py_ssize_t row, Py_ssize_t col) { return (uint16_t)(row << 8 | col); }
  static bool Keeps(Py_ssize_t row, Py_ssize_t col) {
    return row >= 0 && row < kPairRows && col >= 0 && col < kPairCols;
  }
  // The hash of n positions (kMaxLen of them, zero-padded after the n).
  static uint32_t Hash(const uint16_t *pos, int n) {
    uint64_t x[kMaxLen / 4];
    memcpy(x, pos, sizeof x);
    uint64_t w = (x[0] ^ (uint64_t)n << 59) * 0x9E3779B97F4A7C15ull;
    for (int k = 1; k < kMaxLen / 4; k++) w = (w ^ x[k]) * 0xC2B2AE3D27D4EB4Full;
    return (uint32_t)(w >> 32);
  }
};
PosTupleCache gPosTuples;

// Keywords that only ever begin a statement.
bool IsStatementOnlyKeyword(const char *p, Py_ssize_t n) {
  auto is = [&](const char *w) { return memcmp(p, w, (size_t)n) == 0; };
  switch (n) {
    case 3:
      return is("def") || is("try") || is("del");
    case 4:
      return is("pass") || is("with") || is("elif");
    case 5:
      return is("class") || is("raise") || is("while") || is("break");
    case 6:
      return is("return") || is("except") || is("assert") || is("global") || is("import");
    case 7:
      return is("finally");
    case 8:
      return is("nonlocal") || is("continue");
    default:
      return false;
  }
}

// Lines of one row met before, by the row's bytes: a row that begins a line
// with nothing carried over from the rows before it (no open bracket,
// string, f-string or continuation, the tokenizer at the top level) and
// that is a whole line of its own gives the same tokens, positions, line
// text and indentation wherever it is met, so that a row met again (a
// "return None", an "else:", a closing bracket, ...) hands the factory the
// tuples and texts of its last meeting without being read again. Only rows of
// ASCII text are kept (the line text's characters are then the row's bytes,
// compared in place); the tuples are ones no one changes. A direct-mapped
// cache: its memory stays fixed.
constexpr uint32_t kLineCacheBits = 12;
constexpr Py_ssize_t kLineCacheMaxLen = 200;  // longer rows are seldom met again

struct LineSlot {
  uint64_t hash = 0;
  Py_ssize_t n = 0;               // the row's length in bytes (0: empty slot)
  PyObject *line_text = nullptr;  // the references of a full slot are held
  PyObject *toks = nullptr;
  PyObject *ttypes = nullptr;
  PyObject *positions = nullptr;
  PyObject *end_position = nullptr;
  int32_t indent = 0;
  int32_t flags = 0;  // kSplitterLine* bits the line was handed with
  int8_t spaces = 0;
  int8_t tabs = 0;
  void Clear() {
    n = 0;
    if (!line_text) return;
    Py_CLEAR(line_text);
    Py_CLEAR(end_position);
    for (PyObject **t : {&toks, &ttypes, &positions}) {
      PyObject *o = *t;
      *t = nullptr;
      ReleaseLineTuple(o);
    }
  }
};
// The slots, and beside them in a table of their own (a line for eight
// slots, which most rows read alone) each slot's tag: the tag of the row
// whose line the slot keeps (if any, else of one it kept) and the tag of the
// last row that missed the slot. A row's line takes a slot only when the row
// is met a second time (most rows are met once, and their lines would push
// out the lines met again). A tag is part of the row's hash: a slot whose
// kept tag differs does not keep the row, and one that matches is compared
// in full.
struct LineTags {
  uint32_t kept;
  uint32_t seen;
};
LineSlot *gLineCache = nullptr;
LineTags *gLineTags = nullptr;
inline uint32_t RowTag(uint64_t h) { return (uint32_t)h | 1; }  // never the 0 of a new table

// The hash of a row's bytes [p, p + n), 2 <= n; `limit` is the end of the
// text: its first, middle and last 8 bytes (rows that differ elsewhere only
// share a slot) and its length mixed.
inline uint64_t RowHash(const char *p, Py_ssize_t n, const char *limit) {
  uint64_t h = HeadBytes(p, n, limit) ^ (uint64_t)n << 56;
  if (n > 8) {
    uint64_t mid, tail;
    memcpy(&mid, p + (n - 8) / 2, 8);
    memcpy(&tail, p + n - 8, 8);
    h = (h * 0x9E3779B97F4A7C15ull ^ mid) * 0xC2B2AE3D27D4EB4Full ^ tail;
  }
  h *= 0x9E3779B97F4A7C15ull;
  return h ^ h >> 31;
}

// ---------------------------------------------------------------------------
// The parser object

struct Parser {
  PyObject_HEAD
  int copy_strings;
  int skip_whitespace_lines;
  int remove_comments;
  int skip_blank_lines;
};

PyObject *gBlankLineType = nullptr;  // tervan.stmtspan.kBlankLine, once needed
PyTypeObject *gSpanType = nullptr;    // tervan.stmtspan.CStmtSpan, the same
PyObject *gStr_fType = nullptr;

PyTypeObject ParserType = {PyVarObject_HEAD_INIT(nullptr, 0) "syntaxshed.stmtspan.CStmtSpanParser"};

struct Tok {
  int id;
  int start;  // absolute byte offsets
  int end;
  int row;    // absolute row of the start
  // its text's token cache key, when it is of a length the cache keeps and
  // was found as the token was read (key.slot kNoSlot otherwise)
  TokenKey key = {0, 0, kNoSlot};
};

struct Splitter {
  Parser *opts;
  bool copy_strings = true;  // opts->copy_strings
  const char *text = nullptr;
  Py_ssize_t len = 0;
  std::vector<int> row_start;  // row_start[r]; row_start[nrows] == len
  Py_ssize_t first_lineno = 0;
  bool ascii = false;  // the text is all ASCII
  PyObject *out = nullptr;

  // the logical line being collected
  int line_first_row = 0;
  std::vector<Tok> toks;
  std::vector<Tok> spare;  // the previous line's tokens, kept for their storage
  int depth = 0;
  std::vector<char> fstack;  // open f-strings: 1 when triple-quoted
  bool pending_string = false;
  bool backslash_pending = false;

  // the line cache: used with the native factory and the options that do
  // not change what a line is made of (see LineSlot)
  bool use_line_cache = false;
  int clean_row = -1;            // the row being read began with nothing carried over
  uint64_t clean_hash = 0;       // its RowHash (when its length is one the cache keeps)
  LineSlot *recorded = nullptr;  // the slot the line of row clean_row went to

  std::unique_ptr<qr::tTokState> state;  // the tokenizer's state (made by Run when not given)

  int RowEndNoBreak(int r) const {
    int e = row_start[r + 1];
    if (e > row_start[r] && text[e - 1] == '\n') e--;
    if (e > row_start[r] && text[e - 1] == '\r') e--;
    return e;
  }

  // The token cache key of the text [start, end) when the line's fill will
  // look it up, with the slot asked for from memory at once (the table is
  // larger than the caches, and most slots are out of them by then).
  TokenKey KeyAhead(int start, int end) const {
    const Py_ssize_t n = end - start;
    if (n < 2 || n >= kCachedTokenMaxLen || !copy_strings) return {0, 0, kNoSlot};
    const TokenKey k = KeyOfToken(text + start, n, text + len);
    Prefetch(&gTokenCache[k.slot]);
    return k;
  }

  int FillLine(const std::vector<Tok> &line_toks, int first_row, bool tuples, PyObject *ltoks, PyObject **lpos,
               PyObject **ltypes, bool *converted);
  int Emit(int last_row, bool incomplete);
  int HandOver(int first_row, int last_row, bool incomplete, int indent, int spaces, int tabs, int32_t flags,
               PyObject *ltoks, PyObject *ltypes, PyObject *lpos, PyObject *line_text, PyObject *end_position);
  int EmitCached(int r, const LineSlot &slot);
  bool CleanAt(int r, const qr::tTokState &st) const;
  int Run();
};

// The items of a line's token texts (a new, empty tuple, or a list when
// `tuples` is false) and positions (for tuples *lpos is set: a short line's
// positions take the tuple of an earlier line with the same positions; for
// lists *lpos is a new, empty list), and *ltypes, its token ids: for tuples a
// short line's ids take the tuple of an earlier line with the same ids. The
// tuples are off the collector's lists. *converted tells whether every text
// is a str as the factory's token conversion leaves it (see
// kSplitterLineConvertedTexts). 0, or -1 with an exception set (the items
// made so far stay in the sequences).
int Splitter::FillLine(const std::vector<Tok> &line_toks, int first_row, bool tuples, PyObject *ltoks,
                       PyObject **lpos, PyObject **ltypes, bool *converted) {
  const Py_ssize_t n = (Py_ssize_t)line_toks.size();
  // a new tuple's items and a new list's, written in place alike
  PyObject **tok_items = tuples ? reinterpret_cast<PyTupleObject *>(ltoks)->ob_item
                                : reinterpret_cast<PyListObject *>(ltoks)->ob_item;
  const bool copy = opts->copy_strings;
  *converted = copy;
  const char *const limit = text + len;
  uint8_t ids[IdTupleCache::kMaxLen] = {};
  bool share_ids = tuples && n <= IdTupleCache::kMaxLen;
  uint32_t ids_hash = IdTupleCache::HashStart((int)n);
  uint16_t pos[PosTupleCache::kMaxLen] = {};
  bool share_pos = tuples && n <= PosTupleCache::kMaxLen;
  // The texts found in the cache slots asked for as the tokens were read
  // are asked for from memory first (the fill takes a reference to each),
  // and the id and position tuples' slots: most are out of the caches since
  // their last use, and their waits then overlap instead of coming one after
  // another.
  for (Py_ssize_t i = 0; i < n; i++) {
    const Tok &t = line_toks[(size_t)i];
    if (t.key.slot != kNoSlot)
      if (PyObject *cached = gTokenCache[t.key.slot].s) Prefetch(cached);
    if (share_ids) {
      if ((unsigned)t.id < 256) {
        ids[i] = (uint8_t)t.id;
        ids_hash = IdTupleCache::HashStep(ids_hash, ids[i]);
      } else {
        share_ids = false;  // an id the cache does not keep
      }
    }
    if (share_pos) {
      const Py_ssize_t row = t.row - first_row, col = t.start - row_start[t.row];
      if (PosTupleCache::Keeps(row, col)) {
        pos[i] = PosTupleCache::Packed(row, col);
      } else {
        share_pos = false;  // a position the cache does not keep
      }
    }
  }
  if (share_ids) gIdTuples.PrefetchSlot(ids_hash);
  const uint32_t pos_hash = share_pos ? PosTupleCache::Hash(pos, (int)n) : 0;
  if (share_pos) gPosTuples.PrefetchSlot(pos_hash);
  PyObject **pos_items = nullptr;
  if (!tuples) {
    pos_items = reinterpret_cast<PyListObject *>(*lpos)->ob_item;
  } else if (!share_pos) {
    if (!(*lpos = NewLineTuple(n))) return -1;
    pos_items = reinterpret_cast<PyTupleObject *>(*lpos)->ob_item;
  }
  for (Py_ssize_t i = 0; i < n; i++) {
    const Tok &t = line_toks[(size_t)i];
    const char *p = text + t.start;
    const Py_ssize_t tl = t.end - t.start;
    PyObject *s;
    if (t.id == qr::kTokenId_ERRORTOKEN) {
      std::string e(kErrorPrefix);
      e.append(p, (size_t)tl);
      s = copy ? PyUnicode_DecodeUTF8(e.data(), (Py_ssize_t)e.size(), "replace")
               : PyBytes_FromStringAndSize(e.data(), (Py_ssize_t)e.size());
      *converted = false;
    } else {
      s = copy ? TokenStr(p, tl, ascii, limit, t.key, converted) : PyBytes_FromStringAndSize(p, tl);
    }
    if (!s) return -1;
    tok_items[i] = s;
    if (pos_items) {
      PyObject *pair = Pair(t.row - first_row, t.start - row_start[t.row]);
      if (!pair) return -1;
      pos_items[i] = pair;
    }
  }
  if (share_pos && !(*lpos = gPosTuples.Get(pos, (int)n, pos_hash))) return -1;
  if (share_ids) {
    *ltypes = gIdTuples.Get(ids, (int)n, ids_hash);
    return *ltypes ? 0 : -1;
  }
  PyObject *seq = tuples ? NewLineTuple(n) : PyList_New(n);
  if (!seq) return -1;
  *ltypes = seq;
  PyObject **id_items = tuples ? reinterpret_cast<PyTupleObject *>(seq)->ob_item
                               : reinterpret_cast<PyListObject *>(seq)->ob_item;
  for (Py_ssize_t i = 0; i < n; i++)
    if (!(id_items[i] = TokenIdObject(line_toks[(size_t)i].id))) return -1;
  return 0;
}

int Splitter::Emit(int last_row, bool incomplete) {
  int first_row = line_first_row;
  line_first_row = last_row + 1;
  std::vector<Tok> &line_toks = spare;
  line_toks.swap(toks);
  toks.clear();
  depth = 0;
  backslash_pending = false;
  if (last_row < first_row) return 0;
  if (opts->skip_whitespace_lines) {
    bool only_comments = true;
    for (const Tok &t : line_toks)
      if (t.id != qr::kTokenId_COMMENT) only_comments = false;
    if (only_comments) return 0;
  }
  if (opts->skip_blank_lines && line_toks.empty()) return 0;
  // indentation of the first row
  int indent = 0;
  int spaces = 0, tabs = 0;
  int p = row_start[first_row];
  const int row_end = row_start[first_row + 1];
  // eight spaces at a time first (most indentation is spaces only)
  for (uint64_t w; row_end - p >= 8 && (memcpy(&w, text + p, 8), w == 0x2020202020202020ull); p += 8) {
    indent += 8;
    spaces = 1;
  }
  for (; p < row_end; p++) {
    char c = text[p];
    if (c == ' ') {
      indent++;
      spaces = 1;
    } else if (c == '\t') {
      indent = (indent / 8 + 1) * 8;
      tabs = 1;
    } else if (c == '\f') {
      indent = 0;
    } else {
      break;
    }
  }
  Py_ssize_t n = (Py_ssize_t)line_toks.size();
  // The native factory takes tuples (kept by the span as they are); a Python
  // factory gets lists.
  const bool tuples = gFactoryNative != nullptr;
  PyObject *ltoks = tuples ? NewLineTuple(n) : PyList_New(n);
  // (for tuples, FillLine makes or finds the position tuple)
  PyObject *lpos = !ltoks || tuples ? nullptr : PyList_New(n);
  PyObject *ltypes = nullptr;
  PyObject *line_text = nullptr, *end_position = nullptr;
  int rc = -1;
  bool converted = false;
  if (!ltoks || (!tuples && !lpos) ||
      FillLine(line_toks, first_row, tuples, ltoks, &lpos, &ltypes, &converted) < 0)
    goto done;
  line_text = DecodeText(text + row_start[first_row], row_start[last_row + 1] - row_start[first_row], ascii);
  end_position = Pair(last_row - first_row, RowEndNoBreak(last_row) - row_start[last_row]);
  if (!line_text || !end_position) goto done;
  {
    // the end position is a pair as those of lpos
    const int32_t flags = stmtspan::kSplitterLineAtomic | (converted ? stmtspan::kSplitterLineConvertedTexts : 0);
    rc = HandOver(first_row, last_row, incomplete, indent, spaces, tabs, flags, ltoks, ltypes, lpos, line_text,
                  end_position);
    if (rc == 0 && first_row == clean_row && last_row == first_row && !incomplete && tuples && n > 0 &&
        PyUnicode_IS_ASCII(line_text)) {
      // a whole line of one row read from a clean start (of a length the
      // cache keeps): kept for the rows with the same bytes
      LineSlot &slot = gLineCache[clean_hash >> (64 - kLineCacheBits)];
      gLineTags[clean_hash >> (64 - kLineCacheBits)].kept = RowTag(clean_hash);
      slot.Clear();
      slot.hash = clean_hash;
      slot.n = PyUnicode_GET_LENGTH(line_text);
      slot.line_text = Py_NewRef(line_text);
      slot.toks = Py_NewRef(ltoks);
      slot.ttypes = Py_NewRef(ltypes);
      slot.positions = Py_NewRef(lpos);
      slot.end_position = Py_NewRef(end_position);
      slot.indent = indent;
      slot.flags = flags;
      slot.spaces = (int8_t)spaces;
      slot.tabs = (int8_t)tabs;
      recorded = &slot;
    }
  }
done:
  Py_XDECREF(line_text);
  Py_XDECREF(end_position);
  Py_XDECREF(ltoks);
  Py_XDECREF(ltypes);
  Py_XDECREF(lpos);
  return rc;
}

// Hands a line's values to the factory and puts the span it makes in the
// result list (or not, for a blank line when blank lines are skipped); the
// sequences are ones the factory takes (tuples for the native one, lists
// otherwise). 0, or -1 with an exception set.
int Splitter::HandOver(int first_row, int last_row, bool incomplete, int indent, int spaces, int tabs,
                       int32_t flags, PyObject *ltoks, PyObject *ltypes, PyObject *lpos, PyObject *line_text,
                       PyObject *end_position) {
  if (!gFactory || gFactory == Py_None) {
    PyErr_SetString(PyExc_RuntimeError, "no logical-line factory is registered (SetLogicalCreateFunction)");
    return -1;
  }
  // the Python factory's arguments (only the entries released at the end are
  // cleared, without a block clear of all twelve, which the compiler makes a
  // slow string store)
  PyObject *args[12];
  args[0] = args[1] = args[2] = nullptr;
  PyObject *span = nullptr;
  int rc = -1;
  if (gFactoryNative && first_lineno + first_row <= INT32_MAX && first_lineno + first_row >= INT32_MIN) {
    // strings, ints and untracked pairs: no cycle can go through them (the
    // tuples are made, or cached, out of the collector)
    const stmtspan::SplitterLine line = {
        indent,    (int32_t)(first_lineno + first_row),
        last_row - first_row + 1,
        flags,
        ltoks,     ltypes,
        lpos,      spaces,
        tabs,      incomplete,
        line_text, end_position};
    span = gFactoryNative(&line);
  } else {
    args[0] = PyLong_FromLong(indent);
    args[1] = PyLong_FromSsize_t(first_lineno + first_row);
    args[2] = PyLong_FromLong(last_row - first_row + 1);
    args[3] = ltoks;
    args[4] = ltypes;
    args[5] = lpos;
    args[6] = spaces ? Py_True : Py_False;
    args[7] = tabs ? Py_True : Py_False;
    args[8] = incomplete ? Py_True : Py_False;
    args[9] = line_text;
    args[10] = Py_None;
    args[11] = end_position;
    if (!args[0] || !args[1] || !args[2]) goto done;
    PyObject *factory = gFactory;  // the factory may replace itself while it runs
    Py_INCREF(factory);
    span = PyObject_Vectorcall(factory, args, 12, nullptr);
    Py_DECREF(factory);
  }
  if (!span) goto done;
  if (opts->skip_blank_lines) {
    // a span record's type read in place, anything else's by its attribute
    PyObject *t = Py_TYPE(span) == gSpanType ? reinterpret_cast<stmtspan::CStmtSpan *>(span)->fType
                                              : PyObject_GetAttr(span, gStr_fType);
    if (Py_TYPE(span) == gSpanType) Py_INCREF(t);
    int blank;
    if (t == gBlankLineType)
      blank = 1;
    else if (t && PyUnicode_CheckExact(t) && PyUnicode_CHECK_INTERNED(t) && PyUnicode_CheckExact(gBlankLineType) &&
             PyUnicode_CHECK_INTERNED(gBlankLineType))
      blank = 0;  // two interned strs: equal only when the same object
    else
      blank = t ? PyObject_RichCompareBool(t, gBlankLineType, Py_EQ) : -1;
    Py_XDECREF(t);
    if (blank) {
      Py_DECREF(span);
      rc = blank < 0 ? -1 : 0;
      goto done;
    }
  }
  rc = tvb::AppendNew(out, span);  // the reference goes to the list
done:
  Py_XDECREF(args[0]);
  Py_XDECREF(args[1]);
  Py_XDECREF(args[2]);
  return rc;
}

// The line of row r from its cache slot, as reading the row from a clean
// start makes it; 0, or -1 with an exception set.
int Splitter::EmitCached(int r, const LineSlot &slot) {
  line_first_row = r + 1;
  // held here: the slot may take another row's line while the factory runs
  PyObject *held[5] = {Py_NewRef(slot.line_text), Py_NewRef(slot.toks), Py_NewRef(slot.ttypes),
                       Py_NewRef(slot.positions), Py_NewRef(slot.end_position)};
  const int rc =
      HandOver(r, r, false, slot.indent, slot.spaces, slot.tabs, slot.flags, held[1], held[2], held[3], held[0], held[4]);
  for (PyObject *o : held) Py_DECREF(o);
  return rc;
}

// Nothing carried over to the next row: no line begun, no open bracket,
// string, f-string or continuation, the tokenizer at the top level.
inline bool Splitter::CleanAt(int r, const qr::tTokState &st) const {
  const qr::tNestingSlot &top = st.slots[0];
  return line_first_row == r && toks.empty() && depth == 0 && fstack.empty() && !pending_string &&
         !backslash_pending && st.cur == &top && !top.in_fstring && !top.in_format_spec &&
         !(st.id == qr::kTokenId_STRING && !st.complete);
}

int Splitter::Run() {
  int nrows = (int)row_start.size() - 1;
  if (!state) {
    state.reset(new (std::nothrow) qr::tTokState());
    if (!state) {
      PyErr_NoMemory();
      return -1;
    }
  }
  gCore.InitTokState(state.get());
  qr::tTokState &st = *state;
  qr::tSrcBuffer buf;
  const char *const limit = text + len;
  const bool cache_lines = use_line_cache && gFactoryNative;
  auto cacheable = [](Py_ssize_t n) { return n >= 2 && n <= kLineCacheMaxLen; };
  int hashed_row = -1;  // the row whose RowHash next_hash is
  uint64_t next_hash = 0;
  for (int r = 0; r < nrows; r++) {
    const char *rb = text + row_start[r];
    const char *re = text + row_start[r + 1];
    uint64_t h = 0;
    if (cache_lines && cacheable(re - rb)) h = hashed_row == r ? next_hash : RowHash(rb, re - rb, limit);
    if (cache_lines && r + 1 < nrows && cacheable(row_start[r + 2] - row_start[r + 1])) {
      // the next row's tags asked for from memory now: reading this row
      // hides the wait
      next_hash = RowHash(re, row_start[r + 2] - row_start[r + 1], limit);
      hashed_row = r + 1;
      Prefetch(&gLineTags[next_hash >> (64 - kLineCacheBits)]);
    }
    if (cache_lines && cacheable(re - rb) && CleanAt(r, st)) {
      const Py_ssize_t n = re - rb;
      const size_t i = h >> (64 - kLineCacheBits);
      LineTags &tags = gLineTags[i];
      const uint32_t tag = RowTag(h);
      if (tags.kept == tag) {
        const LineSlot &slot = gLineCache[i];
        if (slot.n == n && slot.hash == h && memcmp(PyUnicode_1BYTE_DATA(slot.line_text), rb, (size_t)n) == 0) {
          if (EmitCached(r, slot) < 0) return -1;
          continue;
        }
      }
      if (tags.seen == tag) {
        clean_row = r;
        clean_hash = h;
      } else {
        tags.seen = tag;
      }
    }
    gCore.InitSrcBuffer(&buf, row_start[r], rb, re);
    bool first_in_row = true;
    bool row_ended_line = false;
    for (;;) {
      gCore.NextToken(gCore.ops, &st, &buf);
      if (buf.done) break;
      if (pending_string) {
        Tok &t = toks.back();
        t.end = st.end_pos;
        t.id = st.id;
        t.key.slot = kNoSlot;  // found again for the whole text
        if (st.complete) pending_string = false;
        first_in_row = false;
        continue;
      }
      int id = st.id;
      if (first_in_row && depth > 0 && fstack.empty() && id == qr::kTokenId_NAME &&
          IsStatementOnlyKeyword(text + st.start_pos, st.end_pos - st.start_pos)) {
        // an unclosed bracket: the statement starting here is a new line
        if (Emit(r - 1, true) < 0) return -1;
      }
      first_in_row = false;
      bool in_fstring = !fstack.empty();
      if (id == qr::kTokenId_NEWLINE) {
        if (in_fstring || depth > 0) continue;
        if (backslash_pending) {
          backslash_pending = false;
          continue;
        }
        if (Emit(r, false) < 0) return -1;
        row_ended_line = true;
        continue;
      }
      if (id == qr::kTokenId_COMMENT) {
        if (!opts->remove_comments) toks.push_back({id, st.start_pos, st.end_pos, r});
        backslash_pending = false;
        if (!in_fstring && depth <= 0) {
          if (Emit(r, false) < 0) return -1;
          row_ended_line = true;
        }
        continue;
      }
      toks.push_back({id, st.start_pos, st.end_pos, r, KeyAhead(st.start_pos, st.end_pos)});
      backslash_pending = id == qr::kTokenId_BACKSLASH;
      switch (id) {
        case qr::kTokenId_FSTRING_START: {
          int n = st.end_pos - st.start_pos;
          const char *p = text + st.start_pos;
          bool triple = n >= 3 && (p[n - 1] == '\'' || p[n - 1] == '"') && p[n - 2] == p[n - 1] && p[n - 3] == p[n - 1];
          fstack.push_back(triple ? 1 : 0);
          break;
        }
        case qr::kTokenId_FSTRING_END:
          if (!fstack.empty()) fstack.pop_back();
          break;
        case qr::kTokenId_LPAR:
        case qr::kTokenId_LSQB:
        case qr::kTokenId_LBRACE:
          if (!in_fstring) depth++;
          break;
        case qr::kTokenId_RPAR:
        case qr::kTokenId_RSQB:
        case qr::kTokenId_RBRACE:
          if (!in_fstring) depth--;
          break;
        case qr::kTokenId_STRING:
          if (!st.complete) pending_string = true;
          break;
        default:
          break;
      }
    }
    // Replacement fields nested too deep: the rest of the row is one error token.
    if (st.id == qr::kTokenId_ERRORTOKEN && st.cur == &st.slots[qr::kNumNestingSlots - 1] &&
        st.start_pos >= row_start[r] && (toks.empty() || st.start_pos > toks.back().start)) {
      toks.push_back({qr::kTokenId_ERRORTOKEN, st.start_pos, st.end_pos, r});
      gCore.InitTokState(&st);
      fstack.clear();
      pending_string = false;
      backslash_pending = false;
      if (depth <= 0) {  // the row's line break went into the error token
        if (Emit(r, true) < 0) return -1;
        row_ended_line = true;
      }
    }
    // A single-quoted f-string cannot run past its row unless continued.
    if (!fstack.empty() && !pending_string) {
      bool single = false;
      for (char t : fstack)
        if (!t) single = true;
      if (single) {
        const int e = row_start[r + 1];
        const int q = RowEndNoBreak(r);
        int bs = 0;
        while (q - 1 - bs >= row_start[r] && text[q - 1 - bs] == '\\') bs++;
        bool continued = (bs % 2) == 1 && q < e;
        if (!continued) {
          gCore.InitTokState(&st);
          fstack.clear();
          if (depth <= 0 && !row_ended_line) {
            if (Emit(r, true) < 0) return -1;
            row_ended_line = true;
          }
        }
      }
    }
    if (recorded) {
      // a row kept in the cache leaves nothing over, as its hits do
      if (!CleanAt(r + 1, st)) recorded->Clear();
      recorded = nullptr;
    }
    clean_row = -1;
  }
  if (line_first_row < nrows) {
    if (pending_string && !toks.empty()) toks.back().end = (int)len;
    bool incomplete = pending_string || depth > 0 || !fstack.empty() || backslash_pending;
    if (Emit(nrows - 1, incomplete) < 0) return -1;
  }
  return 0;
}

PyObject *gBytesIOType = nullptr;  // io.BytesIO

// The stream of an in-memory byte stream's own readline (borrowed), else
// null: its lines joined are what one read() gives.
PyObject *BytesIOOfReadline(PyObject *readline) {
  if (!gBytesIOType || !PyCFunction_Check(readline)) return nullptr;
  PyObject *self = PyCFunction_GET_SELF(readline);
  auto *fn = reinterpret_cast<PyCFunctionObject *>(readline);
  if (!self || Py_TYPE(self) != reinterpret_cast<PyTypeObject *>(gBytesIOType) ||
      strcmp(fn->m_ml->ml_name, "readline") != 0)
    return nullptr;
  return self;
}

// The text to split: the bytes object an in-memory stream holds, read in
// place, or the lines a readline callable gives, joined here.
struct Source {
  PyObject *owner = nullptr;  // the bytes read in place (reference held), or null
  std::string buf;            // the text when it is not read in place
  const char *data = nullptr;
  size_t size = 0;
  Source() = default;
  Source(const Source &) = delete;
  Source &operator=(const Source &) = delete;
  ~Source() { Py_XDECREF(owner); }
  void TakeBuffer() {
    Py_CLEAR(owner);
    data = buf.data();
    size = buf.size();
  }
};

// Reads everything the readline callable gives.
int ReadAll(PyObject *readline, Source &out) {
  if (PyObject *stream = BytesIOOfReadline(readline)) {
    PyObject *data = PyObject_CallMethod(stream, "read", nullptr);
    if (!data) return -1;
    if (!PyBytes_Check(data)) {
      Py_DECREF(data);
      PyErr_SetString(PyExc_TypeError, "read() must return bytes");
      return -1;
    }
    // bytes never change: the text is read where it is
    out.owner = data;
    out.data = PyBytes_AS_STRING(data);
    out.size = (size_t)PyBytes_GET_SIZE(data);
    if ((Py_ssize_t)out.size >= qr::kMaxTextLen) {
      PyErr_SetString(PyExc_ValueError, "source text too long");
      return -1;
    }
    return 0;
  }
  std::string &buf = out.buf;
  for (;;) {
    PyObject *line = PyObject_CallNoArgs(readline);
    if (!line) {
      if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyErr_Clear();
        break;
      }
      return -1;
    }
    const char *p;
    Py_ssize_t n;
    if (PyBytes_Check(line)) {
      p = PyBytes_AS_STRING(line);
      n = PyBytes_GET_SIZE(line);
    } else if (PyByteArray_Check(line)) {
      p = PyByteArray_AS_STRING(line);
      n = PyByteArray_GET_SIZE(line);
    } else if (PyUnicode_Check(line)) {
      p = PyUnicode_AsUTF8AndSize(line, &n);
      if (!p) {
        Py_DECREF(line);
        return -1;
      }
    } else {
      PyErr_Format(PyExc_TypeError, "readline() must return bytes or str, not %.200s", Py_TYPE(line)->tp_name);
      Py_DECREF(line);
      return -1;
    }
    if (n == 0) {
      Py_DECREF(line);
      break;
    }
    buf.append(p, (size_t)n);
    Py_DECREF(line);
    if ((Py_ssize_t)buf.size() >= qr::kMaxTextLen) {
      PyErr_SetString(PyExc_ValueError, "source text too long");
      return -1;
    }
  }
  out.TakeBuffer();
  return 0;
}

// True when p[0:n] is UTF-8 that the strict decoder takes: no overlong form,
// no surrogate, nothing above U+10FFFF, every sequence complete.
bool IsValidUtf8(const unsigned char *p, size_t n) {
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      i++;
      continue;
    }
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (n - i < len || p[i + 1] < lo || p[i + 1] > hi) return false;
    for (size_t k = 2; k < len; k++)
      if ((p[i + k] & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

// Text that is not valid UTF-8 is read as its decoding with U+FFFD for the
// bad bytes, re-encoded: token positions, token texts and line texts then all
// count the same bytes.
// 1 when the text is all ASCII (nothing to do), else 0; -1 with an exception set.
int NormalizeUtf8(Source &src, size_t skip) {
  const char *d = src.data;
  const size_t size = src.size;
  size_t i = skip;
  for (uint64_t w; i + 8 <= size; i += 8) {
    memcpy(&w, d + i, 8);
    if (w & 0x8080808080808080ull) break;
  }
  while (i < size && (unsigned char)d[i] < 0x80) i++;
  if (i == size) return 1;
  // the ASCII head needs no second look
  if (IsValidUtf8(reinterpret_cast<const unsigned char *>(d) + i, size - i)) return 0;
  const char *p = d + skip;
  Py_ssize_t n = (Py_ssize_t)(size - skip);
  PyObject *u = PyUnicode_DecodeUTF8(p, n, "replace");
  if (!u) return -1;
  Py_ssize_t un;
  const char *up = PyUnicode_AsUTF8AndSize(u, &un);
  if (!up) {
    Py_DECREF(u);
    return -1;
  }
  if (un >= qr::kMaxTextLen) {
    Py_DECREF(u);
    PyErr_SetString(PyExc_ValueError, "source text too long");
    return -1;
  }
  std::string fixed(d, skip);
  fixed.append(up, (size_t)un);
  Py_DECREF(u);
  src.buf.swap(fixed);
  src.TakeBuffer();
  return 0;
}

// The storage of the last split's rows, tokens and tokenizer state, kept for
// the next split (a file after another): its rows and its lines' tokens then
// go into room already taken, instead of growing from nothing in fresh
// memory each time. A split that begins while another runs (the factory may
// split again) makes room of its own. Room past the limits below is let go,
// so that the memory kept stays bounded.
struct SplitterRoom {
  std::vector<int> row_start;
  std::vector<Tok> toks, spare;
  std::vector<char> fstack;
  std::unique_ptr<qr::tTokState> state;
  bool lent = false;
};
SplitterRoom gRoom;
constexpr size_t kKeptRowsMax = size_t{1} << 18;
constexpr size_t kKeptToksMax = size_t{1} << 15;

// Lends the kept room to a split (when no other split holds it).
void LendRoom(Splitter &sp) {
  if (gRoom.lent) return;
  gRoom.lent = true;
  sp.row_start.swap(gRoom.row_start);
  sp.toks.swap(gRoom.toks);
  sp.spare.swap(gRoom.spare);
  sp.fstack.swap(gRoom.fstack);
  sp.state.swap(gRoom.state);
  sp.row_start.clear();
  sp.toks.clear();
  sp.spare.clear();
  sp.fstack.clear();
}

// Takes the room of the split that borrowed it back (emptied).
template <typename V>
void KeepRoom(V &from, V &into, size_t max) {
  if (from.capacity() > max) {
    V().swap(from);
  } else {
    from.clear();
  }
  into.swap(from);
}
void ReturnRoom(Splitter &sp, bool borrowed) {
  if (!borrowed) return;
  KeepRoom(sp.row_start, gRoom.row_start, kKeptRowsMax);
  KeepRoom(sp.toks, gRoom.toks, kKeptToksMax);
  KeepRoom(sp.spare, gRoom.spare, kKeptToksMax);
  KeepRoom(sp.fstack, gRoom.fstack, kKeptToksMax);
  gRoom.state.swap(sp.state);
  gRoom.lent = false;
}

// A split with the kept room while it runs.
struct RoomLoan {
  Splitter &sp;
  bool borrowed;
  explicit RoomLoan(Splitter &s) : sp(s), borrowed(!gRoom.lent) { LendRoom(sp); }
  ~RoomLoan() { ReturnRoom(sp, borrowed); }
  RoomLoan(const RoomLoan &) = delete;
  RoomLoan &operator=(const RoomLoan &) = delete;
};

PyObject *Parser_GetStmtSpanList(Parser *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"readline", "first_lineno", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("GetStmtSpanList", args, nargs, kwnames, kw, 1, 2, a) < 0) return nullptr;
  Py_ssize_t first = 0;
  if (a[1] && tvb::AsSsize(a[1], &first) < 0) return nullptr;
  Source src;
  if (ReadAll(a[0], src) < 0) return nullptr;
  size_t skip = 0;
  if (src.size >= 3 && (unsigned char)src.data[0] == 0xEF && (unsigned char)src.data[1] == 0xBB &&
      (unsigned char)src.data[2] == 0xBF)
    skip = 3;
  if (memchr(src.data, '\0', src.size)) {
    PyErr_SetString(PyExc_ValueError, "source code cannot contain null bytes");
    return nullptr;
  }
  const int all_ascii = NormalizeUtf8(src, skip);
  if (all_ascii < 0) return nullptr;
  Splitter sp;
  RoomLoan loan(sp);
  sp.ascii = all_ascii == 1;
  sp.opts = self;
  sp.copy_strings = self->copy_strings != 0;
  sp.use_line_cache = gLineCache && self->copy_strings && !self->remove_comments && !self->skip_whitespace_lines;
  sp.text = src.data + skip;
  sp.len = (Py_ssize_t)(src.size - skip);
  sp.first_lineno = first;
  // rows: split after \n, \r\n and a lone \r
  sp.row_start.push_back(0);
  if (!memchr(sp.text, '\r', (size_t)sp.len)) {
    // only \n breaks
    for (const char *q = sp.text, *e = sp.text + sp.len; (q = static_cast<const char *>(memchr(q, '\n', e - q)));)
      sp.row_start.push_back((int)(++q - sp.text));
  } else {
    for (Py_ssize_t i = 0; i < sp.len; i++) {
      char c = sp.text[i];
      if (c == '\n') {
        sp.row_start.push_back((int)i + 1);
      } else if (c == '\r') {
        if (i + 1 < sp.len && sp.text[i + 1] == '\n') i++;
        sp.row_start.push_back((int)i + 1);
      }
    }
  }
  if (sp.row_start.back() != sp.len) sp.row_start.push_back((int)sp.len);
  if (first > PY_SSIZE_T_MAX - (Py_ssize_t)sp.row_start.size()) {
    PyErr_SetString(PyExc_OverflowError, "first_lineno too large");
    return nullptr;
  }
  sp.out = PyList_New(0);
  if (!sp.out) return nullptr;
  stmtspan::SplitterDoneFn done = gFactoryDone;
  int rc = sp.Run();
  if (!done) done = gFactoryDone;  // the factory may have been set while the text was split
  if (done) {
    if (rc < 0) {
      PyObject *et, *ev, *tb;
      PyErr_Fetch(&et, &ev, &tb);
      done();
      PyErr_Clear();
      PyErr_Restore(et, ev, tb);
    } else {
      rc = done();
    }
  }
  if (rc < 0) {
    Py_DECREF(sp.out);
    return nullptr;
  }
  return sp.out;
}

PyObject *Parser_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
  static const char *const kw[] = {"copy_strings", "skip_whitespace_lines", "remove_comments",
                                   "skip_blank_lines", nullptr};
  PyObject *a[4];
  if (tvb::ParseTupleArgs("CStmtSpanParser", args, kwds, kw, 0, 4, a) < 0) return nullptr;
  int v[4] = {1, 0, 0, 0};
  for (int k = 0; k < 4; k++)
    if (a[k] && (v[k] = tvb::AsBool(a[k])) < 0) return nullptr;
  if (v[3] && !gBlankLineType) {
    PyObject *mod = PyImport_ImportModule("tervan.stmtspan");
    PyObject *blank = mod ? PyObject_GetAttrString(mod, "kBlankLine") : nullptr;
    PyObject *type = blank ? PyObject_GetAttrString(mod, "CStmtSpan") : nullptr;
    Py_XDECREF(mod);
    if (type && !PyType_Check(type)) {
      PyErr_SetString(PyExc_TypeError, "tervan.stmtspan.CStmtSpan is not a type");
      Py_CLEAR(type);
    }
    if (!type) {
      Py_XDECREF(blank);
      return nullptr;
    }
    gSpanType = reinterpret_cast<PyTypeObject *>(type);
    gBlankLineType = blank;
  }
  if (!gStr_fType && !(gStr_fType = PyUnicode_InternFromString("fType"))) return nullptr;
  auto *self = reinterpret_cast<Parser *>(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  self->copy_strings = v[0];
  self->skip_whitespace_lines = v[1];
  self->remove_comments = v[2];
  self->skip_blank_lines = v[3];
  return reinterpret_cast<PyObject *>(self);
}

#define FAST(fn) tvb::Fast<&fn>(), METH_FASTCALL | METH_KEYWORDS

PyMethodDef kParserMethods[] = {
    {"GetStmtSpanList", FAST(Parser_GetStmtSpanList),
     "GetStmtSpanList(readline, first_lineno=0): the logical lines of the text, as the registered factory "
     "makes them"},
    {nullptr, nullptr, 0, nullptr}};

PyMemberDef kParserMembers[] = {
    {"copy_strings", T_INT, offsetof(Parser, copy_strings), READONLY, nullptr},
    {"skip_whitespace_lines", T_INT, offsetof(Parser, skip_whitespace_lines), READONLY, nullptr},
    {"remove_comments", T_INT, offsetof(Parser, remove_comments), READONLY, nullptr},
    {"skip_blank_lines", T_INT, offsetof(Parser, skip_blank_lines), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

// ---------------------------------------------------------------------------
// Module functions

PyObject *Py_SetLogicalCreateFunction(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"create_function", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("SetLogicalCreateFunction", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  if (a[0] != Py_None && !PyCallable_Check(a[0])) {
    PyErr_SetString(PyExc_TypeError, "the logical-line factory must be callable or None");
    return nullptr;
  }
  stmtspan::SplitterDoneFn done = nullptr;
  stmtspan::SplitterNewTupleFn new_tuple = nullptr;
  stmtspan::SplitterReleaseTupleFn release_tuple = nullptr;
  stmtspan::SplitterCreateLogicalFn native =
      a[0] == Py_None ? nullptr : NativeFactoryOf(a[0], &done, &new_tuple, &release_tuple);
  Py_INCREF(a[0]);
  Py_XSETREF(gFactory, a[0]);
  gFactoryNative = native;
  gFactoryDone = done;
  gNewTupleOfFactory = new_tuple;
  gReleaseTupleOfFactory = release_tuple;
  Py_RETURN_NONE;
}

PyObject *Py_GetLogicalCreateFunction(PyObject *, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
  if (tvb::NoArgs("GetLogicalCreateFunction", nargs, kwnames) < 0) return nullptr;
  PyObject *f = gFactory ? gFactory : Py_None;
  Py_INCREF(f);
  return f;
}

// The word counting of tervan.stmtspan's library for a whole list of spans
// (bound on first use; null when the library does not have it).
stmtspan::UpdateWordDictsOfSpansFn gWordDictsOfSpans = nullptr;
bool gWordDictsOfSpansLooked = false;

stmtspan::UpdateWordDictsOfSpansFn WordDictsOfSpans() {
  if (gWordDictsOfSpansLooked) return gWordDictsOfSpans;
  gWordDictsOfSpansLooked = true;
  PyObject *mod = PyImport_ImportModule("tervan.stmtspan");
  PyObject *file = mod ? PyModule_GetFilenameObject(mod) : nullptr;
  Py_XDECREF(mod);
  const char *path = file ? PyUnicode_AsUTF8(file) : nullptr;
  void *h = path ? dlopen(path, RTLD_NOW | RTLD_NOLOAD) : nullptr;
  Py_XDECREF(file);
  PyErr_Clear();
  if (!h) return nullptr;
  gWordDictsOfSpans =
      reinterpret_cast<stmtspan::UpdateWordDictsOfSpansFn>(dlsym(h, stmtspan::kUpdateWordDictsOfSpansSym));
  dlclose(h);  // the module keeps its library loaded
  return gWordDictsOfSpans;
}

PyObject *Py_UpdateWordDictsOfSpans(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"spans", "diff", "code_word_dict", "str_word_dict", "comment_word_dict",
                                   nullptr};
  PyObject *a[5];
  if (tvb::ParseArgs("UpdateWordDictsOfSpans", args, nargs, kwnames, kw, 5, 5, a) < 0) return nullptr;
  Py_ssize_t diff;
  if (tvb::AsSsize(a[1], &diff) < 0) return nullptr;
  if (stmtspan::UpdateWordDictsOfSpansFn fn = WordDictsOfSpans()) return fn(a[0], diff, a[2], a[3], a[4]);
  // span after span through their methods
  PyObject *seq = PySequence_Tuple(a[0]);
  if (!seq) return nullptr;
  PyObject *name = PyUnicode_InternFromString("UpdateWordDicts");
  int rc = name ? 0 : -1;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(seq) && rc == 0; i++) {
    PyObject *cargs[5] = {PyTuple_GET_ITEM(seq, i), a[1], a[2], a[3], a[4]};
    PyObject *r = PyObject_VectorcallMethod(name, cargs, 5 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!r) rc = -1;
    Py_XDECREF(r);
  }
  Py_XDECREF(name);
  Py_DECREF(seq);
  if (rc < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject *Py_CreateStmtSpanParser(PyObject *, PyObject *args, PyObject *kwds) {
  return Parser_new(&ParserType, args, kwds);
}

PyMethodDef kModuleMethods[] = {
    {"SetLogicalCreateFunction", FAST(Py_SetLogicalCreateFunction),
     "Registers the callable that makes one span per logical line"},
    {"GetLogicalCreateFunction", FAST(Py_GetLogicalCreateFunction), "The registered factory, or None"},
    {"UpdateWordDictsOfSpans", FAST(Py_UpdateWordDictsOfSpans),
     "UpdateWordDictsOfSpans(spans, diff, code_word_dict, str_word_dict, comment_word_dict): "
     "span.UpdateWordDicts(diff, code_word_dict, str_word_dict, comment_word_dict) for every span, in order"},
    {"CreateStmtSpanParser", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Py_CreateStmtSpanParser)),
     METH_VARARGS | METH_KEYWORDS,
     "CreateStmtSpanParser(copy_strings=True, skip_whitespace_lines=False, remove_comments=False, "
     "skip_blank_lines=False)"},
    {nullptr, nullptr, 0, nullptr}};

int Exec(PyObject *m) {
  if (tvb::CheckRuntimeVersion(kModName) < 0) return tvb::FailInit(kModName);
  if (!gTokenCache) {
    // an empty slot is all zero bits
    const size_t n = (size_t)1 << kTokenCacheBits;
    gTokenCache = static_cast<TokenSlot *>(tvb::MapHugeAligned(n * sizeof(TokenSlot)));
    if (!gTokenCache) gTokenCache = new (std::nothrow) TokenSlot[n]();
    if (!gTokenCache) {
      PyErr_NoMemory();
      return -1;
    }
  }
  if (!gLineCache) {
    gLineCache = new (std::nothrow) LineSlot[(size_t)1 << kLineCacheBits]();
    gLineTags = gLineCache ? new (std::nothrow) LineTags[(size_t)1 << kLineCacheBits]() : nullptr;
    if (!gLineTags) {
      delete[] gLineCache;
      gLineCache = nullptr;
    }
  }
  if (!gFactory) {
    Py_INCREF(Py_None);
    gFactory = Py_None;
  }
  ParserType.tp_basicsize = sizeof(Parser);
  ParserType.tp_flags = Py_TPFLAGS_DEFAULT;
  ParserType.tp_doc = "Splits the text that a readline callable gives into logical lines.";
  ParserType.tp_new = Parser_new;
  ParserType.tp_methods = kParserMethods;
  ParserType.tp_members = kParserMembers;
  if (tvb::ReadyType(m, &ParserType, nullptr) < 0) return tvb::FailInit(kModName);
  if (PyModule_AddIntConstant(m, "COMMENT_TOKEN", qr::kTokenId_COMMENT) < 0 ||
      PyModule_AddStringConstant(m, "kFunctionAttribKind", "function") < 0 ||
      PyModule_AddStringConstant(m, "kClassAttribKind", "class") < 0 ||
      PyModule_AddStringConstant(m, "kGenericAttribKind", "generic") < 0 ||
      PyModule_AddStringConstant(m, "kImportedAttribKind", "imported") < 0)
    return tvb::FailInit(kModName);
  if (BindCore() < 0) return tvb::FailInit(kModName);
  if (!gBytesIOType) {
    PyObject *io = PyImport_ImportModule("io");
    gBytesIOType = io ? PyObject_GetAttrString(io, "BytesIO") : nullptr;
    Py_XDECREF(io);
    if (!gBytesIOType) return tvb::FailInit(kModName);
  }
  return 0;
}

PyModuleDef_Slot kSlots[] = {{Py_mod_exec, reinterpret_cast<void *>(Exec)}, {0, nullptr}};
PyModuleDef kDef = {PyModuleDef_HEAD_INIT,
                    kModName,
                    "The logical-line splitter: cuts Python source into logical lines and hands each to the "
                    "registered factory.",
                    0,
                    kModuleMethods,
                    kSlots,
                    nullptr,
                    nullptr,
                    nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_stmtspan(void) { return PyModuleDef_Init(&kDef); }
