// Source tokenizer core: operator tables, token classification and the
// token-by-token scan over caller-owned buffer and state records.
//
// Nothing here allocates, raises or calls back; every decision is made on the
// bytes alone. The functions are exported under their plain names.
#include "tervan/quickreach/quickreach_api.h"

namespace quickreach {
namespace {

// Recognition table: entries that share a first byte stand together, groups
// in ascending order of that byte, and every entry stands after each entry
// whose text is a prefix of its own (so the last match is the longest).
constexpr tOperatorEntry kSortedOps[] = {
    {59, "!"},   {29, "!="},  {24, "%"},   {41, "%="},  {19, "&"},   {42, "&="},  {7, "("},
    {8, ")"},    {16, "*"},   {36, "**"},  {47, "**="}, {39, "*="},  {14, "+"},   {37, "+="},
    {12, ","},   {15, "-"},   {38, "-="},  {51, "->"},  {23, "."},   {52, "..."}, {17, "/"},
    {40, "/="},  {48, "//"},  {49, "//="}, {11, ":"},   {53, ":="},  {13, ";"},   {20, "<"},
    {34, "<<"},  {45, "<<="}, {30, "<="},  {29, "<>"},  {22, "="},   {28, "=="},  {21, ">"},
    {31, ">="},  {35, ">>"},  {46, ">>="}, {50, "@"},   {9, "["},    {203, "\\"}, {10, "]"},
    {33, "^"},   {44, "^="},  {25, "`"},   {26, "{"},   {18, "|"},   {43, "|="},  {27, "}"},
    {32, "~"},
};

// Naming table: ids 7 to 53 with their single text, then the backslash and "!".
const tOperatorEntry kOpsById[] = {
    {7, "("},    {8, ")"},    {9, "["},    {10, "]"},   {11, ":"},   {12, ","},   {13, ";"},
    {14, "+"},   {15, "-"},   {16, "*"},   {17, "/"},   {18, "|"},   {19, "&"},   {20, "<"},
    {21, ">"},   {22, "="},   {23, "."},   {24, "%"},   {25, "`"},   {26, "{"},   {27, "}"},
    {28, "=="},  {29, "!="},  {30, "<="},  {31, ">="},  {32, "~"},   {33, "^"},   {34, "<<"},
    {35, ">>"},  {36, "**"},  {37, "+="},  {38, "-="},  {39, "*="},  {40, "/="},  {41, "%="},
    {42, "&="},  {43, "|="},  {44, "^="},  {45, "<<="}, {46, ">>="}, {47, "**="}, {48, "//"},
    {49, "//="}, {50, "@"},   {51, "->"},  {52, "..."}, {53, ":="},  {203, "\\"}, {59, "!"},
};

static_assert(sizeof(kSortedOps) / sizeof(kSortedOps[0]) == 50);
static_assert(sizeof(kOpsById) / sizeof(kOpsById[0]) == 49);

const tOperatorTables kTables = {kSortedOps, 50, kOpsById, 49};

struct FallbackName {
  int id;
  const char *text;
};
const FallbackName kFallbackNames[] = {
    {1, "<name>"},   {2, "<token>"}, {3, "'<string>'"},   {4, "\n"},         {5, "<indent>"},
    {6, "<dedent>"}, {54, "<op>"},   {201, "<errortoken>"}, {202, "#<comment>"},
};

inline bool IsAsciiAlpha(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
inline bool IsAsciiDigit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool IsHexLetter(unsigned char c) { return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
inline bool IsQuote(unsigned char c) { return c == '\'' || c == '"'; }
inline unsigned char Lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// Bytes a character takes by its first byte (a stray continuation byte
// counts as the start of a 2-byte character).
inline int CharLenOf(unsigned char c) {
  if (c < 0x80) return 1;
  if (c < 0xE0) return 2;
  if (c < 0xF0) return 3;
  if (c < 0xF8) return 4;
  return 3;
}

inline int Pos(const tSrcBuffer *buf, const char *p) { return buf->start_pos + (int)(p - buf->start); }

// The built-in table indexed by bytes: the entry of each one-byte text, and
// for each first byte that longer texts begin with, the entries of its two-
// and three-byte texts by their second byte (entry numbers plus one, 0: none).
// A match then reads the bytes the entry-by-entry comparison would read, and
// no more.
struct BuiltinOpIndex {
  static constexpr int kMaxGroups = 16;
  static constexpr int kEntries = sizeof(kSortedOps) / sizeof(kSortedOps[0]);
  struct Longer {
    uint8_t two;    // the entry of text (first, second)
    uint8_t three;  // the entry of text (first, second, third)
    char third;
  };
  uint8_t one[256];    // first byte -> the entry of that one-byte text
  uint8_t group[256];  // first byte -> its row of `longer` plus one, 0: no longer text begins with it
  Longer longer[kMaxGroups][256];
  unsigned char length[kEntries];
  bool ok;  // the table fits this index
  constexpr BuiltinOpIndex() : one(), group(), longer(), length(), ok(kEntries < 255) {
    for (auto &row : longer)
      for (Longer &l : row) l = Longer{0, 0, 0};
    int groups = 0;
    for (int i = 0; i < kEntries; i++) {
      const char *t = kSortedOps[i].text;
      int n = 0;
      while (t[n]) n++;
      length[i] = static_cast<unsigned char>(n);
      const unsigned char c = static_cast<unsigned char>(t[0]);
      const uint8_t e = static_cast<uint8_t>(i + 1);
      if (n < 1 || n > 3) {
        ok = false;
      } else if (n == 1) {
        if (one[c]) ok = false;
        one[c] = e;
      } else {
        if (!group[c]) {
          if (groups == kMaxGroups) {
            ok = false;
            continue;
          }
          group[c] = static_cast<uint8_t>(++groups);
        }
        Longer &l = longer[group[c] - 1][static_cast<unsigned char>(t[1])];
        if (n == 2) {
          if (l.two) ok = false;
          l.two = e;
        } else {
          if (l.three) ok = false;
          l.three = e;
          l.third = t[2];
        }
      }
    }
  }
};
constexpr BuiltinOpIndex kBuiltinOps;
static_assert(kBuiltinOps.ok, "the built-in operators fit their byte index");

// Longest operator match at p; returns the entry or null.
const tOperatorEntry *MatchOperator(const tOperatorTables *ops, const char *p) {
  unsigned char c = (unsigned char)*p;
  if (ops == &kTables) {
    int best = kBuiltinOps.one[c];
    const int g = kBuiltinOps.group[c];
    if (g) {
      const BuiltinOpIndex::Longer &l = kBuiltinOps.longer[g - 1][(unsigned char)p[1]];
      if (l.two) best = l.two;
      if (l.three && p[2] == l.third) best = l.three;
    }
    return best ? &kSortedOps[best - 1] : nullptr;
  }
  int n = ops->num_sorted_ops;
  const tOperatorEntry *t = ops->sorted_ops;
  int i = 0;
  while (i < n && (unsigned char)t[i].text[0] != c) i++;
  const tOperatorEntry *best = nullptr;
  for (; i < n && (unsigned char)t[i].text[0] == c; i++) {
    // Byte-wise comparison: stops at the first difference, so it never
    // passes the NUL byte that ends every text.
    const char *x = t[i].text;
    const char *y = p;
    while (*x && *x == *y) {
      x++;
      y++;
    }
    if (!*x) best = &t[i];
  }
  return best;
}

// A string (or f-string) starting at p: records quote, triple and in_fstring
// in `slot` and returns the position after the opening quote(s); null when
// no string starts at p.
const char *MatchStringStart(const char *p, const char *end, tNestingSlot *slot) {
  unsigned char b0 = (unsigned char)p[0];
  const char *q = nullptr;
  bool fstr = false;
  bool raw = false;
  if (IsQuote(b0)) {
    q = p;
  } else {
    unsigned char c0 = Lower(b0);
    int c1 = p + 1 < end ? Lower((unsigned char)p[1]) : -1;
    int c2 = p + 2 < end ? Lower((unsigned char)p[2]) : -1;
    bool q1 = c1 == '\'' || c1 == '"';
    bool q2 = c2 == '\'' || c2 == '"';
    if (c0 == 'r') {
      raw = true;
      if (q1) q = p + 1;
      else if ((c1 == 'b' || c1 == 'u') && q2) q = p + 2;
      else if (c1 == 'f' && q2) q = p + 2, fstr = true;
    } else if (c0 == 'b' || c0 == 'u') {
      if (q1) q = p + 1;
      else if (c1 == 'r' && q2) q = p + 2, raw = true;
    } else if (c0 == 'f') {
      if (q1) q = p + 1, fstr = true;
      else if (c1 == 'r' && q2) q = p + 2, fstr = true, raw = true;
    }
    if (!q) return nullptr;
  }
  char quote = *q;
  slot->quote = quote;
  slot->raw = raw ? 1 : 0;
  slot->in_fstring = fstr ? 1 : 0;
  if (q + 2 < end && q[1] == quote && q[2] == quote) {
    slot->triple = 1;
    return q + 3;
  }
  slot->triple = 0;
  return q + 1;
}

// Number of `ch` bytes immediately before i, looking no further back than from.
inline int RunBefore(const char *from, const char *i, char ch) {
  int n = 0;
  while (i > from && i[-1] == ch) {
    i--;
    n++;
  }
  return n;
}

const char *ScanStringEnd(tTokState *st, tSrcBuffer *buf, const char *from) {
  const char *end = buf->end;
  const tNestingSlot *s = st->cur;
  char quote = s->quote;
  if (!s->triple) {
    for (const char *i = from; i < end; i++) {
      i = static_cast<const char *>(memchr(i, quote, (size_t)(end - i)));
      if (!i) break;
      if ((RunBefore(from, i, '\\') & 1) == 0) {
        st->complete = 1;
        return i + 1;
      }
    }
  } else {
    for (const char *i = from + 2; i < end; i++) {
      const char *hit = static_cast<const char *>(memchr(i, quote, (size_t)(end - i)));
      if (!hit) break;
      i = hit;
      if (i[-1] == quote && i[-2] == quote && (RunBefore(from, i - 2, '\\') & 1) == 0) {
        st->complete = 1;
        return i + 1;
      }
    }
    st->complete = 0;
    return end;
  }
  // Single-quoted and not closed in this buffer.
  if (end - 1 >= from && (end[-1] == '\n' || end[-1] == '\r')) {
    const char *brk = end - 1;
    if (end[-1] == '\n' && end - 2 >= from && end[-2] == '\r') brk = end - 2;
    if (RunBefore(from, brk, '\\') & 1) {
      st->complete = 0;  // continued on the next line
      return end;
    }
    st->id = kTokenId_ERRORTOKEN;
    st->complete = 1;
    return brk;
  }
  st->complete = 0;
  return end;
}

// In the literal text of an f-string that is not raw, "\N{...}" is a named
// character escape and its braces open no replacement field. At the "{" of
// such an escape (i, with `from` the earliest byte to look back at), returns
// the "}" that closes the name, or null when i is no such brace. A name holds
// no quote, brace or line break, so a "}" only counts before any of those.
inline const char *NamedEscapeClose(const tNestingSlot *fstr, const char *from, const char *i,
                                    const char *end) {
  if (fstr->raw || i - 1 < from || i[-1] != 'N' || (RunBefore(from, i - 1, '\\') & 1) == 0) return nullptr;
  for (const char *q = i + 1; q < end; q++) {
    char c = *q;
    if (c == '}') return q;
    if (c == '{' || c == '\'' || c == '"' || c == '\n' || c == '\r') return nullptr;
  }
  return nullptr;
}

// The brace run before a position (the "{" bytes immediately before it, from
// `from` on) is kept while scanning forward, so a long run of braces costs one
// pass and not one backward count per brace.
const char *ScanFstringMiddle(tTokState *st, tSrcBuffer *buf, const char *from) {
  const char *end = buf->end;
  const tNestingSlot *s = st->cur;
  int run = 0;
  if (!s->in_format_spec) {
    char quote = s->quote;
    for (const char *i = from; i < end; i++) {
      char c = *i;
      if (c == '{') {
        if (run == 0) {
          if (const char *close = NamedEscapeClose(s, from, i, end)) {
            i = close;
            continue;
          }
        }
        int before = run++;
        if (before & 1) continue;                // second brace of a "{{"
        if (i + 1 < end && i[1] == '{') continue;  // first brace of a "{{"
        st->complete = 1;
        return i;
      }
      run = 0;
      if (c == quote && (!s->triple || (i + 2 < end && i[1] == quote && i[2] == quote)) &&
          (RunBefore(from, i, '\\') & 1) == 0) {
        st->complete = 1;
        return i;
      }
    }
    return end;
  }
  // The format after a field's ':' is literal text of the f-string that
  // holds the field, whose slot is the one before the field's.
  const tNestingSlot *fstr = s > st->slots ? s - 1 : s;
  int depth = 0;
  for (const char *i = from; i < end; i++) {
    char c = *i;
    if (c == '{') {
      if (run == 0) {
        if (const char *close = NamedEscapeClose(fstr, from, i, end)) {
          i = close;
          continue;
        }
      }
      int before = run++;
      if ((before & 1) || (i + 1 < end && i[1] == '{')) {
        depth++;
        continue;
      }
      st->complete = 1;
      return i;
    }
    run = 0;
    if (c == '}') {
      if (depth == 0) {
        st->complete = 1;
        return i;
      }
      depth--;
    }
  }
  return end;
}

// What the first byte of a token tells (see GetIdForTokenStart): most tokens
// are told by it alone, without trying a string prefix first.
enum : unsigned char {
  kStartOther = 0,   // quote-prefix letters, '.', non-ASCII bytes: the full road
  kStartName,        // a letter that begins no string literal, or '_'
  kStartDigit,
  kStartNewline,
  kStartHash,
  kStartQuote,
  kStartOperator,    // any other ASCII byte: an operator or an error token
};
struct StartClassTable {
  unsigned char c[256];
  bool name_byte[256];   // ASCII bytes that continue a name
  bool blank_byte[256];  // the blanks between tokens: space, tab, vertical tab, form feed
  constexpr StartClassTable() : c(), name_byte(), blank_byte() {
    for (int b = 0; b < 128; b++) c[b] = kStartOperator;
    for (int b = 'a'; b <= 'z'; b++) c[b] = c[b - 32] = kStartName;
    c[(int)'_'] = kStartName;
    for (const char *q = "rRbBuUfF"; *q; q++) c[(int)*q] = kStartOther;
    for (int b = '0'; b <= '9'; b++) c[b] = kStartDigit;
    c[(int)'\n'] = c[(int)'\r'] = kStartNewline;
    c[(int)'#'] = kStartHash;
    c[(int)'\''] = c[(int)'"'] = kStartQuote;
    c[(int)'.'] = kStartOther;
    for (int b = 0; b < 128; b++)
      name_byte[b] = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '_';
    blank_byte[(int)' '] = blank_byte[(int)'\t'] = blank_byte[(int)'\v'] = blank_byte[(int)'\f'] = true;
  }
};
constexpr StartClassTable kStart;

// The text length of an operator entry (of the built-in table without a
// string scan).
inline int OperatorLength(const tOperatorTables *ops, const tOperatorEntry *e) {
  if (ops == &kTables) return kBuiltinOps.length[e - kSortedOps];
  return (int)strlen(e->text);
}

// GetIdForTokenStart, also giving the operator entry an operator id came
// from (null for any other id). begin < end.
inline int ClassifyTokenStart(const tOperatorTables *ops, const char *begin, const char *end,
                              const tOperatorEntry **op);

// A non-ASCII character that starts a name: a letter, or any other
// character the interpreter's identifiers may start with (XID_Start: letter
// numbers such as U+2160, the Other_ID_Start characters U+2118 and U+212E).
inline bool IsNonAsciiNameStart(Py_UCS4 cp) { return _PyUnicode_IsAlpha(cp) || _PyUnicode_IsXidStart(cp); }

// A character that continues a name: besides letters and numbers, what the
// interpreter's identifiers may go on with (XID_Continue: combining marks
// such as the vowel signs of the Indic scripts, U+00B7, connector
// punctuation such as U+203F).
inline bool IsNameContinuation(const char *p, const char *end) {
  unsigned char c = (unsigned char)*p;
  if (c < 0x80) return c == '_' || IsAsciiAlpha(c) || IsAsciiDigit(c);
  Py_UCS4 cp = GetFirstCodeUnit(p, end);
  return _PyUnicode_IsAlpha(cp) || _PyUnicode_IsNumeric(cp) || _PyUnicode_IsXidContinue(cp);
}

inline bool IsOctalOrBinaryDigit(unsigned char c) { return IsAsciiDigit(c); }
inline bool IsHexDigit(unsigned char c) { return IsAsciiDigit(c) || IsHexLetter(c); }

// The end of a run of digits from q on (none at all is an empty run), where
// a "_" stands between two digits or, with `lead`, right before the first
// one (the "_" after the base of «0x_1f»).
template <bool (*Digit)(unsigned char)>
inline const char *ScanDigits(const char *q, const char *end, bool lead) {
  bool after_digit = lead;
  while (q < end) {
    unsigned char c = (unsigned char)*q;
    if (Digit(c)) {
      after_digit = true;
      q++;
    } else if (c == '_' && after_digit && q + 1 < end && Digit((unsigned char)q[1])) {
      q++;
    } else {
      break;
    }
  }
  return q;
}

// The end of the number that starts at p (a digit, or a "." before a
// digit), as the interpreter reads it: «0x1f», «0o17», «0b101», «0777»,
// «1_000», «1.5», «1.», «.5», «1e-5», «3.5j», and the 2.x long «10L»,
// «0x7fL». Whatever follows a complete number begins the next token:
// «1if», «1else», «7L.__index__», «3.0.__format__», «0xE+1».
inline const char *ScanNumber(const char *p, const char *end) {
  const char *q = p;
  unsigned char c = (unsigned char)*q;
  if (c == '0' && q + 1 < end) {
    unsigned char b = (unsigned char)q[1] | 0x20;
    if (b == 'x' || b == 'o' || b == 'b') {
      q = b == 'x' ? ScanDigits<IsHexDigit>(q + 2, end, true) : ScanDigits<IsOctalOrBinaryDigit>(q + 2, end, true);
      if (q < end && ((unsigned char)*q | 0x20) == 'l') q++;
      return q;
    }
  }
  bool integer = c != '.';
  if (integer) q = ScanDigits<IsAsciiDigit>(q, end, false);
  if (q < end && *q == '.') {
    integer = false;
    q = ScanDigits<IsAsciiDigit>(q + 1, end, false);
  }
  if (q < end && ((unsigned char)*q | 0x20) == 'e') {
    const char *e = q + 1;
    if (e < end && (*e == '+' || *e == '-')) e++;
    if (e < end && IsAsciiDigit((unsigned char)*e)) {
      integer = false;
      q = ScanDigits<IsAsciiDigit>(e, end, false);
    }
  }
  if (q < end && ((unsigned char)*q | 0x20) == 'j') return q + 1;
  if (integer && q < end && ((unsigned char)*q | 0x20) == 'l') return q + 1;
  return q;
}

}  // namespace

extern "C" {

const tOperatorTables *const kPython3Ops = &kTables;

TVQR_EXPORT const char *GetStringForTokenId(const tOperatorTables *ops, int id) {
  if (ops) {
    for (int i = 0; i < ops->num_ops_by_id; i++)
      if (ops->ops_by_id[i].id == id) return ops->ops_by_id[i].text;
  }
  for (const FallbackName &f : kFallbackNames)
    if (f.id == id) return f.text;
  return nullptr;
}

TVQR_EXPORT int IsFstringToken(int id) { return id >= 61 && id <= 63 ? 1 : 0; }

TVQR_EXPORT void InitSrcBuffer(tSrcBuffer *buf, int start_pos, const char *begin, const char *end) {
  buf->start_pos = start_pos;
  buf->start = begin;
  buf->end = end;
  buf->next = begin;
  buf->done = 0;
}

// Only the top-level slot is cleared: a nesting slot is cleared when a
// replacement field opens it, and none is read before.
TVQR_EXPORT void InitTokState(tTokState *state) {
  state->id = 0;
  state->start_pos = -1;
  state->end_pos = -1;
  state->complete = 0;
  memset(&state->slots[0], 0, sizeof state->slots[0]);
  state->cur = &state->slots[0];
}

TVQR_EXPORT uint32_t GetFirstCodeUnit(const char *first, const char *last) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(first);
  Py_ssize_t n = last - first;
  if (n <= 0) return 0;  // nothing before last to look at
  unsigned char b0 = p[0];
  if (b0 < 0x80) return b0;
  int need;
  uint32_t v;
  if (b0 < 0xC0) return 0;
  if (b0 < 0xE0) {
    need = 2;
    v = b0 & 0x1F;
  } else if (b0 < 0xF0) {
    need = 3;
    v = b0 & 0x0F;
  } else if (b0 < 0xF8) {
    need = 4;
    v = b0 & 0x07;
  } else {
    return 0;
  }
  if (n < need) return 0;
  for (int k = 1; k < need; k++) {
    if ((p[k] & 0xC0) != 0x80) return 0;
    v = (v << 6) | (p[k] & 0x3F);
  }
  return v;
}

}  // extern "C"

namespace {

inline int ClassifyTokenStart(const tOperatorTables *ops, const char *begin, const char *end,
                              const tOperatorEntry **op) {
  *op = nullptr;
  unsigned char c = (unsigned char)*begin;
  switch (kStart.c[c]) {
    case kStartName:
      return kTokenId_NAME;
    case kStartDigit:
      return kTokenId_NUMBER;
    case kStartNewline:
      return kTokenId_NEWLINE;
    case kStartHash:
      return kTokenId_COMMENT;
    case kStartQuote:
      return kTokenId_STRING;
    case kStartOperator: {
      const tOperatorEntry *e = ops ? MatchOperator(ops, begin) : nullptr;
      if (!e) return kTokenId_ERRORTOKEN;
      *op = e;
      return e->id;
    }
    default:
      break;
  }
  tNestingSlot scratch = {};
  if (MatchStringStart(begin, end, &scratch)) return scratch.in_fstring ? kTokenId_FSTRING_START : kTokenId_STRING;
  if (c == '_' || IsAsciiAlpha(c)) return kTokenId_NAME;
  if (c >= 0x80 && IsNonAsciiNameStart(GetFirstCodeUnit(begin, end))) return kTokenId_NAME;
  if (c == '.' && IsAsciiDigit((unsigned char)begin[1])) return kTokenId_NUMBER;
  if (ops) {
    const tOperatorEntry *e = MatchOperator(ops, begin);
    if (e) {
      *op = e;
      return e->id;
    }
  }
  return kTokenId_ERRORTOKEN;
}

}  // namespace

extern "C" {

TVQR_EXPORT int GetIdForTokenStart(const tOperatorTables *ops, const char *begin, const char *end) {
  if (begin < end) {
    const tOperatorEntry *op;
    return ClassifyTokenStart(ops, begin, end, &op);
  }
  tNestingSlot scratch = {};
  if (MatchStringStart(begin, end, &scratch)) return scratch.in_fstring ? kTokenId_FSTRING_START : kTokenId_STRING;
  unsigned char c = (unsigned char)*begin;
  bool nonempty = begin < end;
  if (nonempty && (c == '_' || IsAsciiAlpha(c))) return kTokenId_NAME;
  if (nonempty && c >= 0x80 && IsNonAsciiNameStart(GetFirstCodeUnit(begin, end))) return kTokenId_NAME;
  if (c == '\n' || c == '\r') return kTokenId_NEWLINE;
  if (IsAsciiDigit(c)) return kTokenId_NUMBER;
  if (c == '.' && IsAsciiDigit((unsigned char)begin[1])) return kTokenId_NUMBER;
  if (c == '#') return kTokenId_COMMENT;
  if (ops) {
    const tOperatorEntry *e = MatchOperator(ops, begin);
    if (e) return e->id;
  }
  return kTokenId_ERRORTOKEN;
}

}  // extern "C"

namespace {

// ConsumeToken's work, inlined into NextToken (the exported function is
// reached through the symbol table).
[[gnu::always_inline]] inline const char *ConsumeTokenAt(const tOperatorTables *ops, tTokState *state, tSrcBuffer *buf, const char *p) {
  const char *end = buf->end;
  switch (state->id) {
    case kTokenId_NAME: {
      const char *q = p + CharLenOf((unsigned char)*p);
      while (q < end && kStart.name_byte[(unsigned char)*q]) q++;
      while (q < end && IsNameContinuation(q, end)) q += CharLenOf((unsigned char)*q);
      return q;
    }
    case kTokenId_NUMBER:
      return ScanNumber(p, end);
    case kTokenId_STRING: {
      const char *q = MatchStringStart(p, end, state->cur);
      if (!q) {  // cannot happen for a classified string start; keep going safely
        state->id = kTokenId_ERRORTOKEN;
        return p + CharLenOf((unsigned char)*p);
      }
      state->cur->in_fstring = 0;
      return ScanStringEnd(state, buf, q);
    }
    case kTokenId_NEWLINE:
      if (p[0] == '\r' && p + 1 < end && p[1] == '\n') return p + 2;
      return p + 1;
    case kTokenId_FSTRING_START: {
      const char *q = MatchStringStart(p, end, state->cur);
      if (!q) {
        state->id = kTokenId_ERRORTOKEN;
        return p + CharLenOf((unsigned char)*p);
      }
      state->cur->in_fstring = 1;
      return q;
    }
    case kTokenId_FSTRING_MIDDLE:
      return ScanFstringMiddle(state, buf, p);
    case kTokenId_FSTRING_END: {
      const char *q = p + (state->cur->triple ? 3 : 1);
      state->cur->in_fstring = 0;
      return q;
    }
    case kTokenId_ERRORTOKEN:
      return p + CharLenOf((unsigned char)*p);
    case kTokenId_COMMENT: {
      // The first line break: the first '\n', or a '\r' before it.
      const char *q = p + 1;
      const char *nl = q < end ? static_cast<const char *>(memchr(q, '\n', (size_t)(end - q))) : nullptr;
      const char *lim = nl ? nl : end;
      const char *cr = q < lim ? static_cast<const char *>(memchr(q, '\r', (size_t)(lim - q))) : nullptr;
      q = cr ? cr : lim;
      if (q < end) {
        if (q[0] == '\r' && q + 1 < end && q[1] == '\n') return q + 2;
        return q + 1;
      }
      return end;
    }
    default: {
      const tOperatorEntry *e = ops ? MatchOperator(ops, p) : nullptr;
      if (e) return p + strlen(e->text);
      state->id = kTokenId_ERRORTOKEN;
      return p + CharLenOf((unsigned char)*p);
    }
  }
}

}  // namespace

extern "C" {

TVQR_EXPORT const char *ConsumeToken(const tOperatorTables *ops, tTokState *state, tSrcBuffer *buf,
                                     const char *p) {
  return ConsumeTokenAt(ops, state, buf, p);
}

}  // extern "C"

namespace {

// The blanks before a token: runs of 8 spaces (indentation) a word at a
// time, then single blanks.
[[gnu::always_inline]] inline const char *SkipBlanks(const char *p, const char *end) {
  for (uint64_t w; end - p >= 8 && (memcpy(&w, p, 8), w == 0x2020202020202020ull);) p += 8;
  while (p < end && kStart.blank_byte[(unsigned char)*p]) p++;
  return p;
}

// NextToken's work for every token (see NextToken for the usual ones).
[[gnu::noinline]] void NextTokenFull(const tOperatorTables *ops, tTokState *state, tSrcBuffer *buf) {
  const char *p = buf->next;
  const char *end = buf->end;
  const char *q;
  if (p >= end) {
    buf->next = end;
    buf->done = 1;
    state->end_pos = Pos(buf, end);
    return;
  }
  if (state->id == kTokenId_STRING && state->complete == 0) {
    q = ScanStringEnd(state, buf, p);
  } else {
    tNestingSlot *s = state->cur;
    int id;
    bool open_field = false;
    const tOperatorEntry *op = nullptr;  // the operator matched for id, if any
    if (s->in_fstring) {
      char quote = s->quote;
      if (*p == quote && (!s->triple || (p + 2 < end && p[1] == quote && p[2] == quote))) {
        id = kTokenId_FSTRING_END;
      } else if (*p == '{' && !(p + 1 < end && p[1] == '{')) {
        open_field = true;
        id = kTokenId_LBRACE;
      } else {
        id = kTokenId_FSTRING_MIDDLE;
      }
    } else if (s->in_format_spec) {
      if (*p == '{') {
        if (p + 1 < end && p[1] == '{') {
          id = kTokenId_FSTRING_MIDDLE;
        } else {
          open_field = true;
          id = kTokenId_LBRACE;
        }
      } else if (*p == '}') {
        id = kTokenId_RBRACE;
      } else {
        id = kTokenId_FSTRING_MIDDLE;
      }
    } else {
      p = SkipBlanks(p, end);
      if (p >= end) {
        buf->next = end;
        buf->done = 1;
        return;
      }
      id = ClassifyTokenStart(ops, p, end, &op);
    }
    if (open_field) {
      if (s == &state->slots[kNumNestingSlots - 1]) {
        state->id = kTokenId_ERRORTOKEN;
        state->start_pos = Pos(buf, p);
        state->end_pos = Pos(buf, end);
        state->complete = 1;
        buf->next = end;
        buf->done = 1;
        return;
      }
      s = ++state->cur;
      memset(s, 0, sizeof *s);
    }
    if (id == kTokenId_COLONEQUAL && s != &state->slots[0] && s->brace_depth == 1 && s->paren_depth == 0 &&
        s->bracket_depth == 0) {
      // At a field's top level ":" always ends the expression and starts the
      // field's format (f"{x:=^10}" pads with "="): a walrus there needs
      // parentheses.
      id = kTokenId_COLON;
      op = nullptr;
    }
    state->id = id;
    state->start_pos = Pos(buf, p);
    state->complete = 1;
    if (s != &state->slots[0]) {
      switch (id) {
        case kTokenId_LPAR: s->paren_depth++; break;
        case kTokenId_RPAR: s->paren_depth--; break;
        case kTokenId_LSQB: s->bracket_depth++; break;
        case kTokenId_RSQB: s->bracket_depth--; break;
        case kTokenId_LBRACE: s->brace_depth++; break;
        case kTokenId_RBRACE: s->brace_depth--; break;
        default: break;
      }
      if (s->brace_depth == 1 && s->paren_depth == 0 && s->bracket_depth == 0) {
        if (id == kTokenId_EXCLAMATION) {
          s->after_conversion = 1;
          s->in_format_spec = 0;
        } else if (id == kTokenId_COLON) {
          s->after_conversion = 0;
          s->in_format_spec = 1;
        }
      } else if (id == kTokenId_RBRACE && s->brace_depth == 0) {
        memset(s, 0, sizeof *s);
        state->cur = s - 1;
      }
    }
    // An operator's length is known from its match.
    q = op ? p + OperatorLength(ops, op) : id == kTokenId_COLON ? p + 1 : ConsumeTokenAt(ops, state, buf, p);
  }
  if (q > end) q = end;
  buf->next = q;
  state->end_pos = Pos(buf, q);
}

}  // namespace

extern "C" {

// The usual token at the top level of a line of the built-in operators, a
// name of ASCII characters, an operator, a number or a line break after
// blanks, and the end of the text, is found here without the registers
// the full work needs; anything else is left to NextTokenFull from the same
// place.
TVQR_EXPORT void NextToken(const tOperatorTables *ops, tTokState *state, tSrcBuffer *buf) {
  const char *p = buf->next;
  const char *end = buf->end;
  const tNestingSlot *s = state->cur;
  if (p >= end) {
    buf->next = end;
    buf->done = 1;
    state->end_pos = Pos(buf, end);
    return;
  }
  if (ops == &kTables && s == &state->slots[0] && !s->in_fstring && !s->in_format_spec &&
      !(state->id == kTokenId_STRING && state->complete == 0)) {
    p = SkipBlanks(p, end);
    if (p >= end) {
      buf->next = end;
      buf->done = 1;
      return;
    }
    {
      const unsigned char c = (unsigned char)*p;
      const char *q = nullptr;
      int id = 0;
      // A letter that may begin a string prefix begins a name when no quote
      // follows within the two bytes a prefix can take.
      if (kStart.c[c] == kStartName ||
          (kStart.c[c] == kStartOther && IsAsciiAlpha(c) && !(p + 1 < end && IsQuote((unsigned char)p[1])) &&
           !(p + 2 < end && IsQuote((unsigned char)p[2])))) {
        q = p + 1;
        while (q < end && kStart.name_byte[(unsigned char)*q]) q++;
        if (q < end && (unsigned char)*q >= 0x80) q = nullptr;  // may go on with non-ASCII letters
        id = kTokenId_NAME;
      } else if (kStart.c[c] == kStartOperator) {
        if (const tOperatorEntry *e = MatchOperator(ops, p)) {
          q = p + OperatorLength(ops, e);
          id = e->id;
        }
      } else if (kStart.c[c] == kStartNewline) {
        q = p[0] == '\r' && p + 1 < end && p[1] == '\n' ? p + 2 : p + 1;
        id = kTokenId_NEWLINE;
      } else if (kStart.c[c] == kStartDigit) {
        q = ScanNumber(p, end);
        id = kTokenId_NUMBER;
      }
      if (q) {
        if (q > end) q = end;
        state->id = id;
        state->start_pos = Pos(buf, p);
        state->complete = 1;
        buf->next = q;
        state->end_pos = Pos(buf, q);
        return;
      }
    }
  }
  NextTokenFull(ops, state, buf);
}

TVQR_EXPORT int TokStateInFstring(const tTokState *state) { return state->cur->in_fstring; }

TVQR_EXPORT int TokStateInFstringField(const tTokState *state) {
  return state->cur != &state->slots[0] ? 1 : 0;
}

}  // extern "C"

}  // namespace quickreach
