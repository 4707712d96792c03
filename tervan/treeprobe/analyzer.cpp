// tervan.treeprobe: the logical-line analyzer CPGenAnalyzerImpl (analysis of
// one statement span and of its embedded expressions) and CreateSyntaxError.
#include "tervan/treeprobe/tp_hintwalk.h"
#include "tervan/treeprobe/tp_parser.h"
#include "tervan/treeprobe/tp_walker.h"

#include <new>

namespace treeprobe {

CPGenAnalyzerImplVtab gCPGenAnalyzerImplVtab;
PyTypeObject CPGenAnalyzerImpl_Type = {PyVarObject_HEAD_INIT(nullptr, 0)};

namespace {

using A = CPGenAnalyzerImplObject;

inline PyObject *Str(const char *s) { return tvb::InternStatic(s); }

// fType == lit for a span's type (None is never equal): 1 / 0, -1 with an
// exception set. A str is compared by its characters.
[[gnu::always_inline]] inline int SpanTypeIs(PyObject *type, const char *lit) {
  if (type == Py_None) return 0;
  if (PyUnicode_CheckExact(type)) return TextIs(type, lit) ? 1 : 0;
  return PyObject_RichCompareBool(type, Str(lit), Py_EQ);
}
inline CPGenAnalyzerImplVtab *AV(A *self) { return reinterpret_cast<CPGenAnalyzerImplVtab *>(self->base.vtab); }

// Sets the exception being handled (what sys.exc_info() reports) for the
// duration of a call made from a native handler.
struct HandledScope {
  PyObject *old_t = nullptr, *old_v = nullptr, *old_tb = nullptr;
  HandledScope(PyObject *t, PyObject *v, PyObject *tb) {
    PyErr_GetExcInfo(&old_t, &old_v, &old_tb);
    Py_XINCREF(t);
    Py_XINCREF(v);
    Py_XINCREF(tb);
    PyErr_SetExcInfo(t, v, tb);
  }
  ~HandledScope() { PyErr_SetExcInfo(old_t, old_v, old_tb); }
};

// A saved exception (normalized).
struct Caught {
  PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
  void Fetch() {
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    if (tb && v) PyException_SetTraceback(v, tb);
  }
  void Restore() {
    PyErr_Restore(t, v, tb);
    t = v = tb = nullptr;
  }
  ~Caught() {
    Py_XDECREF(t);
    Py_XDECREF(v);
    Py_XDECREF(tb);
  }
  bool Is(PyObject *cls) const { return t && PyErr_GivenExceptionMatches(t, cls); }
};

P *LogicalParser(A *self) {
  if (!PyObject_TypeCheck(self->_fLogicalParser, &CPGenParserImpl_Type)) {
    CannotConvert(self->_fLogicalParser, &CPGenParserImpl_Type);
    return nullptr;
  }
  return reinterpret_cast<P *>(self->_fLogicalParser);
}

stmtspan::CStmtSpan *Span(PyObject *o) {
  if (o == Py_None || !PyObject_TypeCheck(o, gCStmtSpanType)) {
    if (o == Py_None) return nullptr;
    CannotConvert(o, gCStmtSpanType);
    return nullptr;
  }
  return reinterpret_cast<stmtspan::CStmtSpan *>(o);
}

int ClearDerived(PyObject *logical) {
  PyObject *r;
  if (Py_IS_TYPE(logical, gCStmtSpanType)) {
    auto *span = reinterpret_cast<stmtspan::CStmtSpan *>(logical);
    r = span->vtab->ClearDerivedInfo(span, 0);
  } else {
    r = PyObject_CallMethod(logical, "ClearDerivedInfo", nullptr);
  }
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

PyObject *ReflectAttr(const char *name) {
  PyObject *reflect = PyObject_GetAttrString(gModule, "reflect");
  if (!reflect) return nullptr;
  PyObject *fn = PyObject_GetAttrString(reflect, name);
  Py_DECREF(reflect);
  return fn;
}

// ---------------------------------------------------------------------------
// Walks

int WalkNode(A *self, PyObject *node, PyObject *logical) {
  PyObject *w = self->_fNodeWalker;
  if (!PyObject_TypeCheck(w, &CNodeWalker_Type)) {
    CannotConvert(w, &CNodeWalker_Type);
    return -1;
  }
  auto *nw = reinterpret_cast<CNodeWalkerObject *>(w);
  PyObject *r = nw->vtab->Walk(nw, node, logical);
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

int WalkHints(A *self, PyObject *node, PyObject *logical, int first_in_def) {
  PyObject *w = self->_fTypeHintWalker;
  if (!PyObject_TypeCheck(w, &CTypeHintWalker_Type)) {
    CannotConvert(w, &CTypeHintWalker_Type);
    return -1;
  }
  auto *hw = reinterpret_cast<CDispatchWalkerObject *>(w);
  PyObject *r = hw->vtab->Walk(hw, node, logical, first_in_def, 0);
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

// ---------------------------------------------------------------------------
// Lines analysed before.
//
// Many lines are the same token for token ("else:", "try:", "return None",
// "self.close()"). All that the parse and both walks of such a line leave
// behind are the pairs they append to the span's two lists, and these follow
// from the texts of its tokens and from the analyzer's parts and settings
// alone when the line has no comment, no line join, no removed token, no
// nested span and none of the statements whose parse reads the tokens'
// positions. Such a line's pairs are kept in a table by its token objects
// (held, so that an address names the same text while kept: the splitter
// gives equal short texts one interned object), and a later line with the
// same tokens, analysed by the same parts with the same settings, gets the
// same pairs appended instead of being parsed and walked again (a line its
// name pattern serves, below, is not kept: its pattern serves it again). The
// table is emptied when the analyzer, any of its parts or any of their settings
// is not the one it was filled for; it keeps every part it compares alive,
// so that none can be replaced by another at its address. The analyzer itself
// is not kept: its clearing (and so its release) empties its table, so that
// an analyzer no one uses any more goes, with its parts, at once.

// What a line's analysis depends on besides its texts: the parts and their
// settings. Filled by Of, which leaves `ok` false when any part is not of
// its native class with its own table, or a walker is not at rest; it then
// holds the parts and watches the fields whose values the analysis reads
// (settings, the parts it reaches through others, the versions of the
// dictionaries it looks into, the fields that tell a walker is at rest).
// The classes and tables of held objects of native classes never change.
struct LineContext {
  static constexpr int kMaxObjs = 32, kMaxFields = 32, kMaxRegions = 12, kRegionBytes = 512;
  PyObject *objs[kMaxObjs];
  // The watched fields of 8 bytes and of 4, and their values.
  const char *at8[kMaxFields];
  uint64_t v8[kMaxFields];
  const char *at4[kMaxFields];
  uint32_t v4[kMaxFields];
  // The watched runs of fields (the ends of objects) and their bytes.
  const char *region_at[kMaxRegions];
  uint32_t region_size[kMaxRegions];
  char region_bytes[kRegionBytes];
  int nobjs = 0, n8 = 0, n4 = 0, nregions = 0;
  uint32_t region_used = 0;
  bool ok = true;

  void Obj(PyObject *o) {
    if (nobjs < kMaxObjs) objs[nobjs++] = o;
    else ok = false;
  }
  // (An lvalue: the field itself, never a copy of its value.)
  template <class T>
  void Watch(T &f) {
    static_assert(sizeof(T) == 4 || sizeof(T) == 8, "a watched field is 4 or 8 bytes");
    if constexpr (sizeof(T) == 8) {
      if (n8 == kMaxFields) {
        ok = false;
        return;
      }
      at8[n8] = reinterpret_cast<const char *>(&f);
      memcpy(&v8[n8++], &f, 8);
    } else {
      if (n4 == kMaxFields) {
        ok = false;
        return;
      }
      at4[n4] = reinterpret_cast<const char *>(&f);
      memcpy(&v4[n4++], &f, 4);
    }
  }
  // The fields of `*o` from `first` to the end of its struct, together (a
  // short run of whole words as watched words, which cost no call).
  template <class T, class F>
  void WatchRest(T *o, F &first) {
    const char *from = reinterpret_cast<const char *>(&first), *to = reinterpret_cast<const char *>(o + 1);
    const uint32_t size = static_cast<uint32_t>(to - from);
    if (size <= 32 && size % 8 == 0 && reinterpret_cast<uintptr_t>(from) % 8 == 0) {
      for (const char *at = from; at < to; at += 8) {
        if (n8 == kMaxFields) {
          ok = false;
          return;
        }
        at8[n8] = at;
        memcpy(&v8[n8++], at, 8);
      }
      return;
    }
    if (nregions == kMaxRegions || size > kRegionBytes - region_used) {
      ok = false;
      return;
    }
    region_at[nregions] = from;
    region_size[nregions++] = size;
    memcpy(region_bytes + region_used, from, size);
    region_used += size;
  }
  // True when every watched field has the value it had.
  bool Current() const {
    uint64_t d = 0;
    for (int i = 0; i < n8; i++) {
      uint64_t v;
      memcpy(&v, at8[i], 8);
      d |= v ^ v8[i];
    }
    uint32_t d4 = 0;
    for (int i = 0; i < n4; i++) {
      uint32_t v;
      memcpy(&v, at4[i], 4);
      d4 |= v ^ v4[i];
    }
    if ((d | d4) != 0) return false;
    const char *saved = region_bytes;
    for (int i = 0; i < nregions; i++) {
      if (memcmp(region_at[i], saved, region_size[i]) != 0) return false;
      saved += region_size[i];
    }
    return true;
  }
  // A dictionary read by the parts (an exact dict): its version, renewed by
  // every change of it.
  void Dict(PyObject *d) {
    Obj(d);
    if (!PyDict_CheckExact(d)) {
      ok = false;
      return;
    }
    Watch(reinterpret_cast<PyDictObject *>(d)->ma_version_tag);
  }
  void Converter(PyObject *c) {
    if (c == Py_None) return;
    Obj(c);
    if (!Py_IS_TYPE(c, &CNodeToTextConverterImpl_Type) ||
        reinterpret_cast<CNodeToTextConverterObject *>(c)->vtab != &gCNodeToTextConverterImplVtab.base) {
      ok = false;
      return;
    }
    auto *i = reinterpret_cast<CNodeToTextConverterImplObject *>(c);
    WatchRest(i, i->_fIncludeBracketText);
  }
  // The node walker, at rest.
  void Walker(PyObject *w) {
    Obj(w);
    if (!Py_IS_TYPE(w, &CNodeWalker_Type) || reinterpret_cast<CNodeWalkerObject *>(w)->vtab != &gCNodeWalkerVtab) {
      ok = false;
      return;
    }
    auto *nw = reinterpret_cast<CNodeWalkerObject *>(w);
    if (nw->_fLogical != Py_None || nw->_fVisitCount != 0 || nw->_fRecurseCount != 0) {
      ok = false;
      return;
    }
    // All but the two context fields a walk leaves as they were at its end.
    Watch(nw->_fLogical);
    WatchRest(nw, nw->_fLoadedNames);
    for (PyObject *d : {nw->_fLoadedNames, nw->_fStoredNames}) {
      Obj(d);
      if (!PyDict_CheckExact(d) || PyDict_GET_SIZE(d) != 0) {
        ok = false;
        return;
      }
      Watch(reinterpret_cast<PyDictObject *>(d)->ma_used);
    }
    Converter(nw->_fToText);
  }
  // The parser and its node factory.
  void Parser(PyObject *o) {
    Obj(o);
    if (!Py_IS_TYPE(o, &CPGenParserImpl_Type) ||
        reinterpret_cast<P *>(o)->base.vtab != reinterpret_cast<CPGenAnalyzerVtab *>(&gCPGenParserImplVtab)) {
      ok = false;
      return;
    }
    P *p = reinterpret_cast<P *>(o);
    WatchRest(p, p->_fGrammar);
    // Held for the parser's reads of them.
    Obj(p->_fGrammar);
    Obj(p->_fParser);
    Obj(p->_fClsForStateList);
    Obj(p->_fVersionTriple);
    Obj(p->_fMatchCaseStatementParser);
    Dict(p->_fKeywords);
    PyObject *f = p->_fNodeFactory;
    Obj(f);
    if (!Py_IS_TYPE(f, &CNodeFactory_Type) || reinterpret_cast<CNodeFactoryObject *>(f)->vtab != &gCNodeFactoryVtab) {
      ok = false;
      return;
    }
    auto *fac = reinterpret_cast<CNodeFactoryObject *>(f);
    WatchRest(fac, fac->_fClassInfoList);
    Obj(fac->_fClassInfoList);
    Obj(fac->_fKeywordClassInfo);
    Dict(fac->_fKeywords);
    Dict(fac->_fOperatorStrToNumber);
  }
  // Fills this for the analyzer `a`.
  void Of(A *a) {
    Obj(reinterpret_cast<PyObject *>(a));
    if (!Py_IS_TYPE(a, &CPGenAnalyzerImpl_Type) ||
        a->base.vtab != reinterpret_cast<CPGenAnalyzerVtab *>(&gCPGenAnalyzerImplVtab)) {
      ok = false;
      return;
    }
    WatchRest(a, a->_fLogicalParser);
    Parser(a->_fLogicalParser);
    if (ok) Walker(a->_fNodeWalker);
    PyObject *h = a->_fTypeHintWalker;
    if (!ok || !Py_IS_TYPE(h, &CTypeHintWalker_Type) || !HintWalkerOwnAtRest(reinterpret_cast<DW *>(h))) {
      ok = false;
      return;
    }
    Obj(h);
    TW *tw = AsTW(h);
    WatchRest(tw, tw->base._fLogical);
    Obj(tw->base._fNodeStack);
    Watch(reinterpret_cast<PyVarObject *>(tw->base._fNodeStack)->ob_size);
    Dict(tw->base._fDispatchDict);
    Converter(tw->_fNameConv);
    Converter(tw->_fHintConv);
    // (Its hint parser and general walker serve type comments only.)
    // The module's constants some visits read.
    if (ok) Dict(PyModule_GetDict(gModule));
  }
  // The parts, the analyzer (the first object) apart.
  void Hold() const {
    for (int i = 1; i < nobjs; i++) Py_INCREF(objs[i]);
  }
  void Release() const {
    for (int i = 1; i < nobjs; i++) Py_DECREF(objs[i]);
  }
};

// What is kept for a line, in one block of PyMem memory: the name and info
// objects of the pairs appended to the type-equivalence list, then those of
// the argument list's, then its tokens (exact str objects; none for a lone
// string line), all held.
struct LineBlock {
  uint32_t n_items, type_items, n_toks, unused;
  PyObject **items() { return reinterpret_cast<PyObject **>(this + 1); }
  PyObject **toks() { return items() + n_items; }
  static size_t Size(size_t n_items, size_t n_toks) {
    return sizeof(LineBlock) + (n_items + n_toks) * sizeof(PyObject *);
  }
};

// One kept line: its hash, its block, the flags of its analysis and the
// number of its tokens. 32 bytes: the four ways of a set fill two cache
// lines.
struct LineEntry {
  uint64_t hash;
  LineBlock *block;  // null: an empty entry
  uint32_t n_toks, unused;
  uint32_t used;  // the table's count of lookups when kept or last served
  uint8_t flags;
  uint8_t hits;  // lines served from it since kept, at most 255
  // Releases bytes and exact str objects only: runs no other code.
  void Clear() {
    if (LineBlock *p = block) {
      block = nullptr;
      PyObject **items = p->items();
      for (uint32_t i = 0, n = p->n_items + p->n_toks; i < n; i++) Py_DECREF(items[i]);
      PyMem_Free(p);
    }
    hash = 0;
    n_toks = 0;
    used = 0;
    flags = 0;
    hits = 0;
  }
};
static_assert(sizeof(LineEntry) == 32, "two entries to a cache line");

// What is kept for a pattern of lines (see "Lines by name pattern"), in one
// block of PyMem memory: for each token of the pattern, the token (held) or
// its slot (odd: SlotWord, the index of its name or string and the string's
// form); then the texts of the pairs
// the pattern's analysis appended (bytes, held; the type-equivalence list's
// first); then how each text is made for a line: kTplText, as it is; >= 0,
// it is the placeholder of that name alone; else its plan, at -2 - kind in
// the plans: the number of its placeholders, then for each the length of the
// text before it, its name and its own length (a string's with its prefix
// and quotes), then the length of the rest.
constexpr int32_t kTplText = -1;
struct TplBlock {
  uint32_t n_toks, n_names, n_items, type_items;
  uint32_t measured;  // the analysis measured an operator expression's text
  uint32_t unused;
  uintptr_t *skel() { return reinterpret_cast<uintptr_t *>(this + 1); }
  PyObject **items() { return reinterpret_cast<PyObject **>(skel() + n_toks); }
  int32_t *kinds() { return reinterpret_cast<int32_t *>(items() + n_items); }
  uint32_t *plans() { return reinterpret_cast<uint32_t *>(kinds() + n_items); }
  static size_t Size(size_t n_toks, size_t n_items, size_t plan_words) {
    return sizeof(TplBlock) + (n_toks + n_items) * sizeof(PyObject *) + n_items * sizeof(int32_t) +
           plan_words * sizeof(uint32_t);
  }
};

// One kept pattern: its hash, its block, the flags of its analysis; or,
// with no block, a pattern met once (`seen`).
struct TplEntry {
  uint64_t hash;
  TplBlock *block;  // null: an empty entry, or one `seen`
  uint32_t used;
  uint8_t flags, hits;
  uint8_t seen, unused0;
  uint64_t unused1;
  // Releases bytes and exact str objects only: runs no other code.
  void Clear() {
    if (TplBlock *p = block) {
      block = nullptr;
      uintptr_t *skel = p->skel();
      for (uint32_t i = 0; i < p->n_toks; i++)
        if (!(skel[i] & 1)) Py_DECREF(reinterpret_cast<PyObject *>(skel[i]));
      PyObject **items = p->items();
      for (uint32_t i = 0; i < p->n_items; i++) Py_DECREF(items[i]);
      PyMem_Free(p);
    }
    *this = TplEntry{};
  }
};
static_assert(sizeof(TplEntry) == 32, "two entries to a cache line");

// The way of `set` (of either kind of entry) a new entry takes: a free one,
// else the one that served the fewest lines, the one used longest ago of
// those.
template <class E, class Free>
E *VictimWay(E *set, int ways, Free free) {
  E *e = &set[0];
  for (int w = 1; w < ways && !free(*e); w++) {
    E &x = set[w];
    if (free(x) || (x.hits != e->hits ? x.hits < e->hits : static_cast<int32_t>(x.used - e->used) < 0)) e = &x;
  }
  return e;
}

// Sets of four ways: a line is kept in any entry of the set its hash picks
// (KeepLine chooses which), so that the lines met again and again stay while
// the lines met once come and go.
constexpr int kLineWayBits = 2, kLineWays = 1 << kLineWayBits, kLineSetBits = 15 - kLineWayBits;
// What a token is to a pattern of lines, kept by the token (an exact str,
// held): kTokPlain, a token PlainTokens takes (exact ASCII str, not empty, no
// comment, no line join); kTokName, the text of a plain name (a name the
// table's fixed words do not hold); kTokMark, a text holding the mark of a
// placeholder; kTokOperator, a token that may stand in an operator
// expression (OperatorToken); kTokString, a string literal a pattern may
// stand for by a placeholder string (StringForm), its form in the bits
// kTokFormShift and up.
constexpr uint32_t kTokPlain = 1, kTokName = 2, kTokMark = 4, kTokOperator = 8, kTokString = 16;
constexpr int kTokFormShift = 8;
struct TokKindSlot {
  PyObject *tok;
  uint32_t kind;
  uint32_t unused;
};
constexpr int kTokKindBits = 13;
constexpr int kTplWayBits = 2, kTplWays = 1 << kTplWayBits, kTplSetBits = 14 - kTplWayBits;
struct LineTable {
  LineContext context;  // held while `filled`
  bool filled = false;
  uint64_t last_use = 0;
  // The words no pattern replaces (a dict of str keys), or null: no pattern
  // is kept.
  PyObject *fixed = nullptr;
  alignas(64) LineEntry slots[size_t{kLineWays} << kLineSetBits] = {};
  alignas(64) TplEntry tpls[size_t{kTplWays} << kTplSetBits] = {};
  alignas(64) TokKindSlot tok_kinds[size_t{1} << kTokKindBits] = {};
  // Empties every entry (and lets the fixed words go): releases bytes, str
  // objects and a dict of str keys only.
  void ClearEntries() {
    for (LineEntry &e : slots) e.Clear();
    for (TplEntry &e : tpls) e.Clear();
    for (TokKindSlot &k : tok_kinds) Py_CLEAR(k.tok);
    Py_CLEAR(fixed);
  }
};
// A table for each of the few analyzers used in turn (those of source and
// of stub files); made when first needed, never freed.
LineTable *gLineTables[4] = {};
uint64_t gLineUses = 0;
uint64_t gLineGeneration = 0;  // counts the emptyings of any table

inline uint64_t MixWord(uint64_t h, uint64_t v) {
  h = (h ^ v) * 0x9E3779B97F4A7C15ull;
  return h ^ (h >> 31);
}

// A statement's first token whose parse reads the tokens' positions.
bool PositionsWord(PyObject *first, PyObject *const *toks, Py_ssize_t n) {
  const char *p = static_cast<const char *>(PyUnicode_DATA(first));
  const Py_ssize_t len = PyUnicode_GET_LENGTH(first);
  auto is = [&](const char *w) { return static_cast<Py_ssize_t>(strlen(w)) == len && memcmp(p, w, len) == 0; };
  if (is("match") || is("case") || is("type")) return true;
  // A def or a class with type parameters.
  Py_ssize_t open = is("def") || is("class") ? 2 : is("async") && n > 1 && TextIs(toks[1], "def") ? 3 : -1;
  return open >= 0 && open < n && TextIs(toks[open], "[");
}

// A line that is one string token (a docstring, most often) and no nested
// span parses to the same tree whatever the string's characters, as no step
// of the parse or of either walk reads them, and records nothing: all such
// lines share one entry, kept by a flag of their own with no tokens. A line
// of the kind that appended anything is not kept.
constexpr int kLoneStringLine = 4;

// The hash of the line of `span` with the flags, by the addresses of its
// tokens, when the line may be one whose pairs are kept (above; the texts of
// its tokens are looked into by KeepLine only: a line served from the table
// has the very tokens of one it took); else false. The flags of a lone
// string line get kLoneStringLine.
bool LineHash(stmtspan::CStmtSpan *span, int *flags, uint64_t *out) {
  PyObject *toks = span->fToks, *types = span->fTokTypes;
  if (!PyTuple_CheckExact(toks) || !PyTuple_CheckExact(types) || span->_fEmbeddedExpInfo != Py_None) return false;
  const Py_ssize_t n = PyTuple_GET_SIZE(toks);
  if (n == 0) return false;
  if (n == 1 && PyTuple_GET_SIZE(types) == 1 && PyUnicode_CheckExact(PyTuple_GET_ITEM(toks, 0))) {
    PyObject *id = PyTuple_GET_ITEM(types, 0);
    if (PyLong_CheckExact(id) && Py_SIZE(id) == 1 &&
        reinterpret_cast<PyLongObject *>(id)->ob_digit[0] == quickreach::kTokenId_STRING) {
      *flags |= kLoneStringLine;
      *out = MixWord(static_cast<uint64_t>(*flags) * 0x5851F42D4C957F2Dull, quickreach::kTokenId_STRING);
      return true;
    }
  }
  // No comment's id (as the hint walk reads them); anything but a small
  // exact int is not looked into.
  if (!PlainTokenIds(types)) return false;
  PyObject *const *items = &PyTuple_GET_ITEM(toks, 0);
  uint64_t h = static_cast<uint64_t>(*flags) * 0x5851F42D4C957F2Dull;
  for (Py_ssize_t i = 0; i < n; i++) h = MixWord(h, reinterpret_cast<uintptr_t>(items[i]));
  *out = h;
  return true;
}

// True when the tokens of a line may be kept: exact ASCII str objects, none
// empty, a comment or a line join, and the statement none whose parse reads
// the tokens' positions.
bool PlainToken(PyObject *t) {
  if (!PyUnicode_CheckExact(t) || !PyUnicode_IS_COMPACT_ASCII(t)) return false;
  const char *p = static_cast<const char *>(PyUnicode_DATA(t));
  return PyUnicode_GET_LENGTH(t) != 0 && p[0] != '#' && p[0] != '\\';
}
bool PlainTokens(PyObject *const *items, Py_ssize_t n) {
  for (Py_ssize_t i = 0; i < n; i++)
    if (!PlainToken(items[i])) return false;
  return !PositionsWord(items[0], items, n);
}

// True when `toks` (of a line LineHash took, as many as the block's, which
// keeps none for a lone string line) are the tokens kept in `block`.
bool SameToks(PyObject *toks, LineBlock *block) {
  PyObject *const *kept = block->toks();
  PyObject *const *items = &PyTuple_GET_ITEM(toks, 0);
  for (uint32_t i = 0; i < block->n_toks; i++)
    if (items[i] != kept[i]) return false;
  return true;
}

// A pair of two bytes objects (an exact tuple), as every kept pair is.
bool BytesPair(PyObject *pair) {
  return PyTuple_CheckExact(pair) && PyTuple_GET_SIZE(pair) == 2 && PyBytes_CheckExact(PyTuple_GET_ITEM(pair, 0)) &&
         PyBytes_CheckExact(PyTuple_GET_ITEM(pair, 1));
}

// The number of pairs in a span's list (None: none); -1 for anything else.
Py_ssize_t PairCount(PyObject *list) {
  if (list == Py_None) return 0;
  return PyList_CheckExact(list) ? PyList_GET_SIZE(list) : -1;
}

// The words of the analyzer `self` that no pattern of lines replaces: the
// keywords of its parser and of its node factory, and the names some step of
// the parse or of a walk looks for. A new dict of str keys, or null (no
// exception) when it cannot be made.
PyObject *FixedWords(A *self) {
  PyObject *d = PyDict_New();
  if (!d) {
    PyErr_Clear();
    return nullptr;
  }
  static const char *const kNamed[] = {"None", "True",  "False", "isinstance", "async", "await", "match",
                                       "case", "type",  "_",     "print",      "exec",  "nonlocal"};
  bool ok = true;
  for (const char *w : kNamed) ok = ok && PyDict_SetItem(d, Str(w), Py_None) == 0;
  P *p = reinterpret_cast<P *>(self->_fLogicalParser);
  auto *fac = reinterpret_cast<CNodeFactoryObject *>(p->_fNodeFactory);
  // (The grammar's keywords are those its parse tells from names.)
  PyObject *grammar_kws = ok ? PyObject_GetAttrString(p->_fGrammar, "keywords") : nullptr;
  for (PyObject *kw : {p->_fKeywords, fac->_fKeywords, grammar_kws}) {
    if (!ok || !kw || !PyDict_CheckExact(kw)) {
      ok = false;
      break;
    }
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (ok && PyDict_Next(kw, &pos, &k, &v)) ok = PyUnicode_CheckExact(k) && PyDict_SetItem(d, k, Py_None) == 0;
  }
  Py_XDECREF(grammar_kws);
  if (!ok) {
    PyErr_Clear();
    Py_DECREF(d);  // str keys only: runs no other code
    return nullptr;
  }
  return d;
}

// The set of entries for a line of the analyzer `self` in its table,
// after making sure the table was filled for its parts and settings (emptied
// and taken for them when not); null when no line of it is kept.
// The table of the analyzer `self` filled for its parts and settings as they
// are now: `t`, its table filled for others, emptied and taken for them; or
// when it has none, a new table or the one used longest ago. Null when no
// line of it is kept.
[[gnu::cold, gnu::noinline]] LineTable *TakeTable(A *self, LineTable *t) {
  LineTable *spare = nullptr;
  if (!t) {
    for (LineTable *&x : gLineTables) {
      if (!x) {
        if (!(x = new (std::nothrow) LineTable())) return nullptr;
        spare = x;
        break;
      }
      if (!spare || x->last_use < spare->last_use) spare = x;
    }
  }
  LineContext now;
  now.Of(self);
  if (!now.ok) return nullptr;
  if (!t) t = spare;
  // The entries release bytes and str objects only; the old parts are let go once
  // the table is the new context's.
  gLineGeneration++;
  t->ClearEntries();
  // (No line takes a pattern if reading the words changed a part.)
  t->fixed = FixedWords(self);
  if (t->fixed && !now.Current()) Py_CLEAR(t->fixed);
  now.Hold();
  const bool had = t->filled;
  const LineContext old = t->context;
  t->context = now;
  t->filled = true;
  if (had) old.Release();
  return t;
}

// Empties the table filled for the analyzer `self` (being cleared) and lets
// its parts go.
void ForgetLineTable(A *self) {
  for (LineTable *t : gLineTables) {
    if (!t || !t->filled || t->context.objs[0] != reinterpret_cast<PyObject *>(self)) continue;
    gLineGeneration++;
    t->ClearEntries();
    const LineContext old = t->context;
    t->filled = false;
    old.Release();
  }
}

LineEntry *LineSet(A *self, uint64_t hash, LineTable **table) {
  LineTable *t = nullptr;
  for (LineTable *x : gLineTables)
    if (x && x->filled && x->context.objs[0] == reinterpret_cast<PyObject *>(self)) {
      t = x;
      break;
    }
  if ((!t || !t->context.Current()) && !(t = TakeTable(self, t))) return nullptr;
  t->last_use = ++gLineUses;
  *table = t;
  return &t->slots[(hash >> (64 - kLineSetBits)) << kLineWayBits];
}

// The entry of `set` kept for the line of `toks` with the flags, or null.
LineEntry *FindLine(LineEntry *set, uint64_t hash, int flags, PyObject *toks) {
  const uint64_t n = static_cast<uint64_t>(PyTuple_GET_SIZE(toks));
  for (int w = 0; w < kLineWays; w++) {
    LineEntry &e = set[w];
    if (e.hash == hash && e.flags == flags && e.block && e.n_toks == n && SameToks(toks, e.block))
      return &e;
  }
  return nullptr;
}

// Appends the kept pairs of `e` to the span: the span's lists then hold
// what the parse and walks of the line would have appended.
[[gnu::noinline]] int ReplayLine(LineEntry &e, stmtspan::CStmtSpan *span) {
  e.used = static_cast<uint32_t>(gLineUses);
  if (e.hits < 255) e.hits++;
  LineBlock *p = e.block;
  PyObject **items = p->items();
  for (uint32_t i = 0; i + 1 < p->n_items; i += 2) {
    PyObject *r = i < p->type_items ? span->vtab->AppendTypeEquiv(span, items[i], items[i + 1], 0)
                                    : span->vtab->AppendArgTypeEquiv(span, items[i], items[i + 1], 0);
    if (!r) return -1;
    Py_DECREF(r);
  }
  return 0;
}

// Keeps in a way of `set` the tokens `toks` (those LineHash took, still the
// span's) when they may be kept, and the pairs appended to the span's lists
// past the counts they had before the line was analysed (nothing is kept
// unless all are pairs of two bytes objects), in the way VictimWay gives.
[[gnu::noinline]] void KeepLine(LineEntry *set, uint64_t hash, stmtspan::CStmtSpan *span, PyObject *toks, int flags,
                                Py_ssize_t type0, Py_ssize_t arg0) {
  if (span->fToks != toks) return;
  const Py_ssize_t type1 = PairCount(span->fTypeEquivs), arg1 = PairCount(span->fArgTypeEquivs);
  if (type1 < type0 || arg1 < arg0) return;
  const Py_ssize_t n = 2 * (type1 - type0 + arg1 - arg0), n_toks = PyTuple_GET_SIZE(toks);
  if (n > UINT32_MAX / 4 || n_toks > UINT32_MAX / 4) return;
  const bool lone = (flags & kLoneStringLine) != 0;
  if (lone ? n != 0 : !PlainTokens(&PyTuple_GET_ITEM(toks, 0), n_toks)) return;
  const Py_ssize_t kept_toks = lone ? 0 : n_toks;
  for (int which = 0; which < 2; which++) {
    PyObject *list = which == 0 ? span->fTypeEquivs : span->fArgTypeEquivs;
    for (Py_ssize_t i = which == 0 ? type0 : arg0; i < (which == 0 ? type1 : arg1); i++)
      if (!BytesPair(PyList_GET_ITEM(list, i))) return;
  }
  auto *p = static_cast<LineBlock *>(PyMem_Malloc(LineBlock::Size(n, kept_toks)));
  if (!p) return;
  p->n_items = static_cast<uint32_t>(n);
  p->n_toks = static_cast<uint32_t>(kept_toks);
  p->unused = 0;
  PyObject **items = p->items();
  uint32_t k = 0;
  for (int which = 0; which < 2; which++) {
    PyObject *list = which == 0 ? span->fTypeEquivs : span->fArgTypeEquivs;
    for (Py_ssize_t i = which == 0 ? type0 : arg0; i < (which == 0 ? type1 : arg1); i++) {
      PyObject *pair = PyList_GET_ITEM(list, i);
      items[k++] = NewRef(PyTuple_GET_ITEM(pair, 0));
      items[k++] = NewRef(PyTuple_GET_ITEM(pair, 1));
    }
    if (which == 0) p->type_items = k;
  }
  PyObject **kept = p->toks();
  for (Py_ssize_t i = 0; i < kept_toks; i++) kept[i] = NewRef(PyTuple_GET_ITEM(toks, i));
  LineEntry *e = VictimWay(set, kLineWays, [](const LineEntry &x) { return !x.block; });
  e->Clear();
  e->hash = hash;
  e->block = p;
  e->n_toks = static_cast<uint32_t>(n_toks);
  e->used = static_cast<uint32_t>(gLineUses);
  e->flags = static_cast<uint8_t>(flags);
  e->hits = 0;
}

// ---------------------------------------------------------------------------
// _InspectSingleLogical

// 1 when a span's line type is "comment", 0, -1. Line types are short texts
// that differ in length or are the very same object: the text comparison
// runs only for a text of the same length.
int IsCommentType(PyObject *t) {
  if (t == Py_None) return 0;
  static PyObject *comment = nullptr;
  if (!comment && !(comment = Str("comment"))) return -1;
  if (t == comment) return 1;
  if (PyUnicode_CheckExact(t) && PyUnicode_GET_LENGTH(t) != PyUnicode_GET_LENGTH(comment)) return 0;
  return PyObject_RichCompareBool(t, comment, Py_EQ);
}

// Replaces the exception of a failed analysis of the line of `span` by a
// ValueError naming it and its tokens (raised with the traceback of the
// first), unless it is a SyntaxError or no Exception.
[[gnu::cold, gnu::noinline]] void WrapFailure(stmtspan::CStmtSpan *span) {
  Caught c;
  c.Fetch();
  if (!c.Is(PyExc_SyntaxError) && c.Is(PyExc_Exception)) {
    // Wrap the failure: ValueError with the inner exception and the tokens.
    PyObject *rep = PyObject_Repr(c.v ? c.v : Py_None);
    PyObject *joined = rep ? PyUnicode_Join(Str(" "), span->fToks) : nullptr;
    PyObject *msg = joined ? PyUnicode_FromFormat("Could not analyze logical -- inner exception is %U\n  logical tokens: %U",
                                                  rep, joined)
                           : nullptr;
    Py_XDECREF(rep);
    Py_XDECREF(joined);
    PyObject *verr = msg ? PyObject_CallOneArg(PyExc_ValueError, msg) : nullptr;
    Py_XDECREF(msg);
    PyObject *fn = verr ? ReflectAttr("RaiseWithTraceback") : nullptr;
    if (fn) {
      HandledScope h(c.t, c.v, c.tb);
      PyObject *r = PyObject_CallFunctionObjArgs(fn, verr, c.tb ? c.tb : Py_None, nullptr);
      Py_XDECREF(r);
      if (r) PyErr_SetString(PyExc_SystemError, "RaiseWithTraceback returned");
    }
    Py_XDECREF(fn);
    Py_XDECREF(verr);
  } else {
    c.Restore();
  }
}

// Lets the parser discard the tree of a failed analysis, the exception kept
// unless the discarding fails.
[[gnu::cold, gnu::noinline]] void DiscardAfterFailure(P *parser, PyObject *node) {
  Caught c;
  c.Fetch();
  PyObject *d = PV(parser)->DiscardNode(parser, node);
  if (d) {
    Py_DECREF(d);
    c.Restore();
  }
}

// Parses the line of `span` (none for a comment line) and walks its tree
// with both walkers, then its nested spans unless `embedded`: 1, or 2 when
// the parse gave no tree (nothing walked), or -1 with the exception set.
int ParseAndWalk(A *self, P *parser, PyObject *logical, stmtspan::CStmtSpan *span, int is_comment, int embedded,
                 int in_async_def, int first_in_def) {
  PyObject *node;
  if (is_comment) {
    node = NewRef(Py_None);
  } else {
    node = PV(parser)->ParseToNode(parser, logical, in_async_def);
    if (!node) return -1;
    if (node == Py_None) {
      Py_DECREF(node);
      return 2;
    }
    if (!IsNode(node)) {
      CannotConvert(node, &CNode_Type);
      Py_DECREF(node);
      return -1;
    }
  }
  int failed = WalkNode(self, node, logical) < 0;
  if (!failed) {
    // The hint walk may judge a tree this class's own parser made by the
    // span's tokens.
    const HintWalkOfParsedLine outer = gHintWalkOfParsedLine;
    if (node != Py_None && Py_IS_TYPE(parser, &CPGenParserImpl_Type) &&
        parser->base.vtab == reinterpret_cast<decltype(parser->base.vtab)>(&gCPGenParserImplVtab))
      gHintWalkOfParsedLine = HintWalkOfParsedLine{node, logical};
    else
      gHintWalkOfParsedLine = HintWalkOfParsedLine{};
    failed = WalkHints(self, node, logical, first_in_def) < 0;
    gHintWalkOfParsedLine = outer;
  }
  if (!failed && !embedded) {
    PyObject *r = AV(self)->_InspectEmbeddedExpressions(self, logical, node, in_async_def, first_in_def);
    if (!r) failed = 1;
    Py_XDECREF(r);
  }
  if (failed) WrapFailure(span);
  if (node != Py_None) {
    if (failed) {
      DiscardAfterFailure(parser, node);
    } else {
      PyObject *d = PV(parser)->DiscardNode(parser, node);
      if (!d) failed = 1;
      Py_XDECREF(d);
    }
  }
  Py_DECREF(node);
  return failed ? -1 : 1;
}

// ---------------------------------------------------------------------------
// Lines by name pattern.
//
// Most lines met for the first time differ from a line met before in their
// plain names only ("self.x = x" and "self.y = y"). The pairs of such a line
// copy the texts of its plain names as written, and depend on them no
// further than by which of them are equal, but for two things: the words
// some step of the parse or of a walk looks for (the keywords, the names in
// FixedWords), which are no plain names here; and the length limit of an
// operator expression's text, which the bounds below keep out of reach. So
// a line may be analysed in its pattern form, each plain name replaced by a
// placeholder name (equal names by the same one): the pairs of that
// analysis, with the placeholders replaced by the line's names, are the
// line's pairs, and a later line of the same pattern (the same other tokens,
// its names equal where the first's are) takes them the same way. As most
// patterns are met once, the first line of a pattern is analysed as itself
// and the pattern noted; the second is analysed in pattern form. A
// placeholder ("_tvq<index>_") is in no other token of a line that takes
// this road, so a placeholder in the pairs came from a name. Plain strings
// (StringForm) take placeholder strings the same way. A pattern
// analysis that failed, or that reported an error or noted a tree too deep
// (which the line itself then prints), is dropped and the line analysed as
// itself.

constexpr int kTplMaxToks = 64, kTplMaxNames = 32;
static_assert(kTplMaxNames <= 100, "placeholder indexes have at most two digits");
constexpr char kTplMark[] = "_tvq";
constexpr Py_ssize_t kTplMarkLen = 4;
// A bound of the length of any node's text per token besides the token's
// own: room for the spaces, brackets and quotes a text may add.
constexpr Py_ssize_t kTextPerToken = 4;

PyObject *gPlaceholders[kTplMaxNames];  // made when first needed, kept for the process

PyObject *Placeholder(int i) {
  PyObject *&p = gPlaceholders[i];
  if (!p) {
    p = PyUnicode_FromFormat("_tvq%d_", i);
    if (!p) return nullptr;
    PyUnicode_InternInPlace(&p);
  }
  return p;
}

// An ASCII text that a name token may have: a letter or '_', then letters,
// digits and '_'.
bool IdentifierText(const char *p, Py_ssize_t n) {
  auto alpha = [](unsigned char c) { return c == '_' || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); };
  if (n < 1 || !alpha(static_cast<unsigned char>(p[0]))) return false;
  for (Py_ssize_t i = 1; i < n; i++) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (!alpha(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

// A plain string: a string literal of PlainLiteralChar characters only, with
// a prefix of at most two of the letters r, b and u. The converter writes
// such a literal's text as it is, and no step of the parse or of either walk
// reads its characters but for its prefix and quotes and for a hint's
// contents, which then stand in the pairs without them: a pattern takes a
// placeholder string for it ("'_tvq<index>_'", with the literal's own prefix
// and quotes), and a placeholder found in its pairs without them takes no
// pattern. Its form: 1 + its prefix and quotes as a number; 0 for any other
// text.
constexpr int kStrQuoteKinds = 4;  // one or three single or double quotes
uint8_t StringForm(const char *p, Py_ssize_t n) {
  static const char kLetters[] = "rRbBuU";
  int code = 0;
  Py_ssize_t i = 0;
  for (const char *l; i < 2 && i < n && (l = static_cast<const char *>(memchr(kLetters, p[i], 6))); i++)
    code = code * 7 + static_cast<int>(l - kLetters) + 1;
  if (i >= n || (p[i] != '\'' && p[i] != '"')) return 0;
  const char q = p[i];
  const bool triple = n - i >= 6 && p[i + 1] == q && p[i + 2] == q;
  const Py_ssize_t ql = triple ? 3 : 1;
  if (n - i < 2 * ql) return 0;
  for (Py_ssize_t j = n - ql; j < n; j++)
    if (p[j] != q) return 0;
  for (Py_ssize_t j = i + ql; j < n - ql; j++)
    if (!PlainLiteralChar(static_cast<unsigned char>(p[j]))) return 0;
  return static_cast<uint8_t>(1 + code * kStrQuoteKinds + (q == '"' ? 1 : 0) + (triple ? 2 : 0));
}

// The lengths of the prefix and opening quotes, and of the closing quotes,
// of a plain string of the form `form`.
struct StrForm {
  int open, close;
};
inline StrForm FormParts(uint8_t form) {
  const int f = form - 1, code = f / kStrQuoteKinds, quotes = f % kStrQuoteKinds >= 2 ? 3 : 1;
  return {(code == 0 ? 0 : code <= 6 ? 1 : 2) + quotes, quotes};
}

// The placeholder string `k` of the form of the plain string `tok`.
PyObject *gStrPlaceholders[1 + 49 * kStrQuoteKinds][kTplMaxNames];  // made when first needed, kept for the process

PyObject *StrPlaceholder(PyObject *tok, uint8_t form, int k) {
  PyObject *&p = gStrPlaceholders[form][k];
  if (!p) {
    const StrForm f = FormParts(form);
    const char *t = static_cast<const char *>(PyUnicode_DATA(tok));
    char text[16];  // at most 2 + 3 + 7 + 3 bytes
    char *o = text;
    memcpy(o, t, static_cast<size_t>(f.open));
    o += f.open;
    o += snprintf(o, 8, "_tvq%d_", k);
    memcpy(o, t + PyUnicode_GET_LENGTH(tok) - f.close, static_cast<size_t>(f.close));
    o += f.close;
    p = PyUnicode_FromStringAndSize(text, o - text);
    if (!p) return nullptr;
    PyUnicode_InternInPlace(&p);
  }
  return p;
}

// The tokens that may stand in an operator expression.
bool OperatorToken(const char *p, Py_ssize_t n) {
  switch (n) {
    case 1:
      return memchr("<>|^&+-*/%~", p[0], 11) != nullptr;
    case 2: {
      static const char kTwo[][3] = {"or", "in", "is", "==", ">=", "<=", "!=", "<>", "<<", ">>", "//"};
      for (const char *o : kTwo)
        if (o[0] == p[0] && o[1] == p[1]) return true;
      return false;
    }
    case 3:
      return memcmp(p, "and", 3) == 0 || memcmp(p, "not", 3) == 0;
    default:
      return false;
  }
}

// The first mark of a placeholder in [p, end), or null.
inline const char *FindMark(const char *p, const char *end) {
  while (end - p >= kTplMarkLen) {
    const char *u = static_cast<const char *>(memchr(p, '_', static_cast<size_t>(end - p - (kTplMarkLen - 1))));
    if (!u) return nullptr;
    if (memcmp(u + 1, kTplMark + 1, kTplMarkLen - 1) == 0) return u;
    p = u + 1;
  }
  return nullptr;
}

// A line seen as a pattern: its plain names and plain strings (by index, in
// order of first appearance; a string's form, StringForm, is kept with it, a
// name's is 0), the name index of each token (-1: kept as it is), the hash
// of the pattern with the flags, and bounds of the length of any text of
// its nodes as written and in pattern form.
struct Pattern {
  int n_toks = 0, n_names = 0;
  PyObject *names[kTplMaxNames];  // borrowed from the line's tokens
  uint8_t form[kTplMaxNames];
  int8_t name_at[kTplMaxToks];
  uint64_t hash = 0;
  Py_ssize_t bound = 0, pattern_bound = 0;
  bool operators = false;
};

// What the token `tok` is to a pattern (TokKindSlot) for the table `t`;
// 0 for anything but a token PlainTokens takes.
uint32_t TokKind(LineTable *t, PyObject *tok) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(tok);
  TokKindSlot &slot = t->tok_kinds[((a >> 4) ^ (a >> 16)) & ((size_t{1} << kTokKindBits) - 1)];
  if (slot.tok == tok) return slot.kind;
  if (!PlainToken(tok)) return 0;
  const char *p = static_cast<const char *>(PyUnicode_DATA(tok));
  const Py_ssize_t len = PyUnicode_GET_LENGTH(tok);
  uint32_t kind = kTokPlain;
  if (IdentifierText(p, len)) {
    const int fixed = PyDict_Contains(t->fixed, tok);
    if (fixed < 0) {
      PyErr_Clear();
      return 0;
    }
    if (!fixed) kind |= kTokName;
  } else if (const uint8_t form = StringForm(p, len)) {
    kind |= kTokString | uint32_t{form} << kTokFormShift;
  }
  if (FindMark(p, p + len)) kind |= kTokMark;
  if (len <= 3 && OperatorToken(p, len)) kind |= kTokOperator;
  Py_XSETREF(slot.tok, NewRef(tok));  // an exact str: its release runs no code
  slot.kind = kind;
  return kind;
}

// Fills `pat` for the tokens `items` with their ids `types` (small ints,
// PlainTokenIds): false when the line takes no pattern.
bool MakePattern(LineTable *t, PyObject *const *items, PyObject *types, Py_ssize_t n, int flags, Pattern *pat) {
  if (n > kTplMaxToks || PyTuple_GET_SIZE(types) != n) return false;
  uint64_t h = MixWord(static_cast<uint64_t>(flags) * 0x5851F42D4C957F2Dull, static_cast<uint64_t>(n));
  pat->n_toks = static_cast<int>(n);
  for (Py_ssize_t i = 0; i < n; i++) {
    PyObject *tok = items[i];
    const uint32_t kind = TokKind(t, tok);
    if (!(kind & kTokPlain)) return false;
    const Py_ssize_t len = PyUnicode_GET_LENGTH(tok);
    PyObject *id = PyTuple_GET_ITEM(types, i);
    int k = -1;
    const uint32_t tid = Py_SIZE(id) == 1 ? reinterpret_cast<PyLongObject *>(id)->ob_digit[0] : ~0u;
    // (A name's form is 0, a plain string's its StringForm.)
    const bool name = (kind & kTokName) && tid == quickreach::kTokenId_NAME;
    if (name || ((kind & kTokString) && !(kind & kTokMark) && tid == quickreach::kTokenId_STRING)) {
      const uint8_t form = name ? 0 : static_cast<uint8_t>(kind >> kTokFormShift);
      const Py_hash_t hash = reinterpret_cast<PyASCIIObject *>(tok)->hash;
      for (int j = 0; j < pat->n_names; j++) {
        PyObject *o = pat->names[j];
        const Py_hash_t oh = reinterpret_cast<PyASCIIObject *>(o)->hash;
        if (pat->form[j] == form &&
            (o == tok || ((oh == hash || oh == -1 || hash == -1) && PyUnicode_GET_LENGTH(o) == len &&
                          memcmp(PyUnicode_DATA(o), PyUnicode_DATA(tok), static_cast<size_t>(len)) == 0))) {
          k = j;
          break;
        }
      }
      if (k < 0) {
        if (pat->n_names == kTplMaxNames) return false;
        k = pat->n_names++;
        pat->names[k] = tok;
        pat->form[k] = form;
      }
    }
    pat->name_at[i] = static_cast<int8_t>(k);
    if (k >= 0) {
      const uint8_t form = pat->form[k];
      h = MixWord(h, 0xD6E8FEB86659FD93ull * static_cast<uint64_t>(k + 1) + form);
      pat->pattern_bound += kTplMarkLen + (k < 10 ? 2 : 3);  // "_tvq<k>_"
      if (form) {
        const StrForm f = FormParts(form);
        pat->pattern_bound += f.open + f.close;
      }
    } else {
      if (kind & kTokMark) return false;
      h = MixWord(h, reinterpret_cast<uintptr_t>(tok));
      pat->pattern_bound += len;
      if (kind & kTokOperator) pat->operators = true;
    }
    pat->bound += len + kTextPerToken;
    pat->pattern_bound += kTextPerToken;
  }
  pat->hash = h;
  return true;
}

// The skeleton word (TplBlock) of the slot `k` of `pat`: its index and form.
inline uintptr_t SlotWord(const Pattern &pat, int k) {
  return ((static_cast<uintptr_t>(k) | static_cast<uintptr_t>(pat.form[k]) << 8) << 1) | 1;
}

// The entry of `set` kept for the pattern `pat` of the tokens `items` with
// the flags, or null.
TplEntry *FindPattern(TplEntry *set, const Pattern &pat, int flags, PyObject *const *items) {
  for (int w = 0; w < kTplWays; w++) {
    TplEntry &e = set[w];
    TplBlock *b = e.block;
    if (e.hash != pat.hash || e.flags != flags || !b || b->n_toks != static_cast<uint32_t>(pat.n_toks) ||
        b->n_names != static_cast<uint32_t>(pat.n_names))
      continue;
    const uintptr_t *skel = b->skel();
    bool same = true;
    for (int i = 0; same && i < pat.n_toks; i++)
      same = (skel[i] & 1) ? pat.name_at[i] >= 0 && skel[i] == SlotWord(pat, pat.name_at[i])
                           : pat.name_at[i] < 0 && reinterpret_cast<PyObject *>(skel[i]) == items[i];
    if (same) return &e;
  }
  return nullptr;
}

// The index of the placeholder that starts at `p` (before `end`), its
// length in *len; -1 when none starts there.
int PlaceholderAt(const char *p, const char *end, int n_names, Py_ssize_t *len) {
  if (end - p < kTplMarkLen + 2 || memcmp(p, kTplMark, kTplMarkLen) != 0) return -1;
  const char *q = p + kTplMarkLen;
  int k = 0, digits = 0;
  while (q < end && *q >= '0' && *q <= '9' && digits < 3) {
    k = k * 10 + (*q++ - '0');
    digits++;
  }
  if (!digits || q >= end || *q != '_' || (digits > 1 && p[kTplMarkLen] == '0') || k >= n_names) return -1;
  *len = q + 1 - p;
  return k;
}

// The slot of `pat` whose placeholder has its mark at `at` in the text
// [p, end): its index, with *start at the placeholder's first byte and *len
// its length (a plain string's with its prefix and quotes, which must stand
// around it as in the string); -1 when no placeholder starts there.
int SlotAt(const char *p, const char *at, const char *end, const Pattern &pat, const char **start, Py_ssize_t *len) {
  const int k = PlaceholderAt(at, end, pat.n_names, len);
  *start = at;
  if (k < 0 || !pat.form[k]) return k;
  const StrForm f = FormParts(pat.form[k]);
  const char *t = static_cast<const char *>(PyUnicode_DATA(pat.names[k]));
  const char *after = at + *len;
  if (at - p < f.open || end - after < f.close || memcmp(at - f.open, t, static_cast<size_t>(f.open)) != 0 ||
      memcmp(after, t + PyUnicode_GET_LENGTH(pat.names[k]) - f.close, static_cast<size_t>(f.close)) != 0)
    return -1;
  *start = at - f.open;
  *len += f.open + f.close;
  return k;
}

// Looks into a text of a pattern's pairs: the number of its placeholders
// (in *count) and whether it is one placeholder alone (its slot; else -1);
// -3 when it holds the mark other than as a placeholder.
int32_t TextKind(PyObject *b, const Pattern &pat, uint32_t *count) {
  const char *p = PyBytes_AS_STRING(b), *end = p + PyBytes_GET_SIZE(b);
  int32_t kind = kTplText;
  *count = 0;
  for (const char *at = p; (at = FindMark(at, end));) {
    const char *start;
    Py_ssize_t len;
    const int k = SlotAt(p, at, end, pat, &start, &len);
    if (k < 0) return -3;
    ++*count;
    kind = (start == p && len == end - p) ? k : kTplText;
    at = start + len;
  }
  return kind;
}

// Writes the plan of the text `b` (TplBlock) at `plan`: the words written.
uint32_t WritePlan(PyObject *b, const Pattern &pat, uint32_t *plan) {
  const char *p = PyBytes_AS_STRING(b), *end = p + PyBytes_GET_SIZE(b), *from = p;
  uint32_t w = 1;
  plan[0] = 0;
  for (const char *at = p; (at = FindMark(at, end));) {
    const char *start;
    Py_ssize_t len;
    const int k = SlotAt(p, at, end, pat, &start, &len);
    plan[0]++;
    plan[w++] = static_cast<uint32_t>(start - from);
    plan[w++] = static_cast<uint32_t>(k);
    plan[w++] = static_cast<uint32_t>(len);
    at = start + len;
    from = at;
  }
  plan[w++] = static_cast<uint32_t>(end - from);
  return w;
}

// The text `b` of a pattern's pairs made by its plan for the names of `pat`.
// New reference.
PyObject *FillText(PyObject *b, const uint32_t *plan, const Pattern &pat) {
  const uint32_t n = plan[0];
  size_t size = plan[1 + 3 * n];
  for (uint32_t i = 0; i < n; i++) size += plan[1 + 3 * i] + static_cast<size_t>(PyUnicode_GET_LENGTH(pat.names[plan[2 + 3 * i]]));
  PyObject *r = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
  if (!r) return nullptr;
  char *out = PyBytes_AS_STRING(r);
  const char *from = PyBytes_AS_STRING(b);
  for (uint32_t i = 0; i < n; i++) {
    const uint32_t lit = plan[1 + 3 * i];
    PyObject *name = pat.names[plan[2 + 3 * i]];
    const size_t nlen = static_cast<size_t>(PyUnicode_GET_LENGTH(name));
    memcpy(out, from, lit);
    out += lit;
    memcpy(out, PyUnicode_DATA(name), nlen);
    out += nlen;
    from += lit + plan[3 + 3 * i];
  }
  memcpy(out, from, plan[1 + 3 * n]);
  return r;
}

// Appends to the span the pairs of the pattern kept in `b`, made for the line
// of `pat`: 0, or -1 with the exception set.
int FillPairs(TplBlock *b, const Pattern &pat, stmtspan::CStmtSpan *span) {
  PyObject **items = b->items();
  const int32_t *kinds = b->kinds();
  const uint32_t *plans = b->plans();
  auto make = [&](uint32_t i) -> PyObject * {
    const int32_t k = kinds[i];
    if (k == kTplText) return NewRef(items[i]);
    if (k >= 0) return Utf8Name(pat.names[k]);
    return FillText(items[i], plans + (-2 - k), pat);
  };
  for (uint32_t i = 0; i + 1 < b->n_items; i += 2) {
    PyObject *name = make(i);
    if (!name) return -1;
    PyObject *info = make(i + 1);
    if (!info) {
      Py_DECREF(name);
      return -1;
    }
    PyObject *r = i < b->type_items ? span->vtab->AppendTypeEquiv(span, name, info, 0)
                                    : span->vtab->AppendArgTypeEquiv(span, name, info, 0);
    Py_DECREF(name);
    Py_DECREF(info);
    if (!r) return -1;
    Py_DECREF(r);
  }
  return 0;
}

// The block of a pattern whose analysis appended the pairs of `type_list`
// and `arg_list` (None or lists) for the tokens `items`; null (no exception)
// when they cannot serve: a pair of anything but two bytes objects, or a
// text holding the mark other than as a placeholder.
TplBlock *MakeTplBlock(const Pattern &pat, PyObject *const *items, PyObject *type_list, PyObject *arg_list,
                       bool measured) {
  const Py_ssize_t nt = PairCount(type_list), na = PairCount(arg_list);
  if (nt < 0 || na < 0) return nullptr;
  const Py_ssize_t n = 2 * (nt + na);
  if (n > UINT32_MAX / 4) return nullptr;
  // The pairs looked into, and the words of their texts' plans counted.
  size_t plan_words = 0;
  for (PyObject *list : {type_list, arg_list}) {
    if (list == Py_None) continue;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); i++) {
      PyObject *pair = PyList_GET_ITEM(list, i);
      if (!BytesPair(pair)) return nullptr;
      for (int j = 0; j < 2; j++) {
        uint32_t count;
        const int32_t kind = TextKind(PyTuple_GET_ITEM(pair, j), pat, &count);
        if (kind == -3) return nullptr;
        if (kind == kTplText && count) plan_words += 2 + 3 * size_t{count};
      }
    }
  }
  if (plan_words > INT32_MAX / 2) return nullptr;
  auto *b = static_cast<TplBlock *>(PyMem_Malloc(TplBlock::Size(pat.n_toks, n, plan_words)));
  if (!b) return nullptr;
  b->n_toks = static_cast<uint32_t>(pat.n_toks);
  b->n_names = static_cast<uint32_t>(pat.n_names);
  b->n_items = static_cast<uint32_t>(n);
  b->type_items = static_cast<uint32_t>(2 * nt);
  b->measured = measured;
  b->unused = 0;
  uintptr_t *skel = b->skel();
  for (int i = 0; i < pat.n_toks; i++)
    skel[i] = pat.name_at[i] >= 0 ? SlotWord(pat, pat.name_at[i]) : reinterpret_cast<uintptr_t>(NewRef(items[i]));
  PyObject **texts = b->items();
  int32_t *kinds = b->kinds();
  uint32_t *plans = b->plans();
  uint32_t k = 0, at = 0;
  for (PyObject *list : {type_list, arg_list}) {
    if (list == Py_None) continue;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); i++) {
      PyObject *pair = PyList_GET_ITEM(list, i);
      for (int j = 0; j < 2; j++, k++) {
        PyObject *text = texts[k] = NewRef(PyTuple_GET_ITEM(pair, j));
        uint32_t count;
        int32_t kind = TextKind(text, pat, &count);
        if (kind == kTplText && count) {
          kind = -2 - static_cast<int32_t>(at);
          at += WritePlan(text, pat, plans + at);
        }
        kinds[k] = kind;
      }
    }
  }
  return b;
}

// Keeps `b` for `pat` in a way of `set`, or with no block notes the pattern
// as seen: in `at` when given (the note of its first line), else in the way
// VictimWay gives (a free way being one neither kept nor noted).
void KeepPattern(TplEntry *set, TplEntry *at, const Pattern &pat, int flags, TplBlock *b) {
  TplEntry *e = at ? at : VictimWay(set, kTplWays, [](const TplEntry &x) { return !x.block && !x.seen; });
  e->Clear();
  e->hash = pat.hash;
  e->block = b;
  e->seen = b == nullptr;
  e->used = static_cast<uint32_t>(gLineUses);
  e->flags = static_cast<uint8_t>(flags);
  e->hits = 0;
}

// The way of `set` that notes `pat` (with the flags) as seen, or null.
TplEntry *SeenPattern(TplEntry *set, const Pattern &pat, int flags) {
  for (int w = 0; w < kTplWays; w++)
    if (set[w].seen && set[w].hash == pat.hash && set[w].flags == flags) return &set[w];
  return nullptr;
}

// The pairs of the line of `span` (one LineHash took, not a lone string,
// with the flags) by its pattern, from the table `t` or from an analysis of
// its pattern form: 1 when they were appended, 0 when the line is to be
// analysed as itself (nothing appended, no exception), -1 with the
// exception set.
[[gnu::noinline]] int AnalyzeByPattern(A *self, P *parser, PyObject *logical, stmtspan::CStmtSpan *span, LineTable *t,
                                       int flags, int in_async_def, int first_in_def) {
  if (!t->fixed) return 0;
  PyObject *toks = span->fToks;
  const Py_ssize_t n = PyTuple_GET_SIZE(toks);
  PyObject *const *items = &PyTuple_GET_ITEM(toks, 0);
  Pattern pat;
  if (!MakePattern(t, items, span->fTokTypes, n, flags, &pat) || pat.n_names == 0 || PositionsWord(items[0], items, n))
    return 0;
  // An operator expression's text may reach the length limit in one form
  // and not in the other.
  const bool near_limit = pat.bound > kMaxOperatorText || pat.pattern_bound > kMaxOperatorText;
  if (near_limit && pat.operators) return 0;
  // So may an attribute chain's.
  if (pat.bound > kMaxReadChainText || pat.pattern_bound > kMaxReadChainText) return 0;
  TplEntry *set = &t->tpls[(pat.hash >> (64 - kTplSetBits)) << kTplWayBits];
  if (TplEntry *e = FindPattern(set, pat, flags, items)) {
    if (e->block->measured && near_limit) return 0;
    e->used = static_cast<uint32_t>(gLineUses);
    if (e->hits < 255) e->hits++;
    // (As a walk would, the parameters a walk kept are let go.)
    walker::DropKeptDefParams();
    return FillPairs(e->block, pat, span) < 0 ? -1 : 1;
  }
  // A pattern met for the first time is only noted: most are never met
  // again. Met again, its form is analysed, on the span with its tokens in
  // that form and its pair lists put aside.
  TplEntry *seen = SeenPattern(set, pat, flags);
  if (!seen) {
    KeepPattern(set, nullptr, pat, flags, nullptr);
    return 0;
  }
  PyObject *placeholders[kTplMaxNames];  // borrowed: kept for the process
  for (int k = 0; k < pat.n_names; k++)
    if (!(placeholders[k] = pat.form[k] ? StrPlaceholder(pat.names[k], pat.form[k], k) : Placeholder(k))) {
      PyErr_Clear();
      return 0;
    }
  PyObject *form = PyTuple_New(n);
  if (!form) return -1;
  for (Py_ssize_t i = 0; i < n; i++)
    PyTuple_SET_ITEM(form, i, NewRef(pat.name_at[i] >= 0 ? placeholders[pat.name_at[i]] : items[i]));
  const uint64_t reports = gWalkReports, notes = gQuietNotes, measures = gOpTextMeasures, generation = gLineGeneration;
  PyObject *own_toks = span->fToks, *own_types = span->fTypeEquivs, *own_args = span->fArgTypeEquivs;
  span->fToks = form;
  span->fTypeEquivs = NewRef(Py_None);
  span->fArgTypeEquivs = NewRef(Py_None);
  gQuietWalkReports++;
  const int rc = ParseAndWalk(self, parser, logical, span, 0, 0, in_async_def, first_in_def);
  gQuietWalkReports--;
  PyObject *got_toks = span->fToks, *got_types = span->fTypeEquivs, *got_args = span->fArgTypeEquivs;
  span->fToks = own_toks;
  span->fTypeEquivs = own_types;
  span->fArgTypeEquivs = own_args;
  struct Drop {
    PyObject *a, *b, *c;
    ~Drop() {
      Py_XDECREF(a);
      Py_XDECREF(b);
      Py_XDECREF(c);
    }
  } drop{got_toks, got_types, got_args};
  if (rc < 0) {
    // Another form may fail where the line does not: the line is analysed
    // as itself, unless the failure is no Exception (an interrupt).
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return -1;
    PyErr_Clear();
    return 0;
  }
  if (rc != 1 || got_toks != form || reports != gWalkReports || notes != gQuietNotes || generation != gLineGeneration)
    return 0;
  const bool measured = measures != gOpTextMeasures;
  if (measured && near_limit) return 0;
  TplBlock *b = MakeTplBlock(pat, items, got_types, got_args, measured);
  if (!b) return 0;
  KeepPattern(set, seen->seen && seen->hash == pat.hash && seen->flags == flags ? seen : nullptr, pat, flags, b);
  return FillPairs(b, pat, span) < 0 ? -1 : 1;
}

PyObject *InspectSingleLogical(A *self, PyObject *logical, int in_async_def, const InspectSingleLogicalOpt *opt) {
  int embedded = (opt && opt->n >= 1) ? opt->in_embedded_expression : 0;
  int first_in_def = (opt && opt->n >= 2) ? opt->first_in_def : 0;
  if (logical == Py_None) return NoneHasNoAttr("fType");
  stmtspan::CStmtSpan *span = Span(logical);
  if (!span) return nullptr;
  P *parser = LogicalParser(self);
  if (!parser) return nullptr;
  // The type-hint walk reads the span's token ids after the parse and the
  // walk: asked for now, they are in the cache by then.
  __builtin_prefetch(span->fTokTypes);
  // A line analysed before, or one to keep.
  int flags = (in_async_def ? 1 : 0) | (first_in_def ? 2 : 0);
  uint64_t hash = 0;
  LineEntry *set = nullptr;
  LineTable *table = nullptr;
  // The tokens hashed, held while the line is analysed when it may be kept.
  struct Held {
    PyObject *o = nullptr;
    ~Held() { Py_XDECREF(o); }
  } toks;
  Py_ssize_t type0 = -1, arg0 = -1;
  const uint64_t reports = gWalkReports;
  int is_comment = IsCommentType(span->fType);
  if (is_comment < 0) return nullptr;
  if (!embedded && !is_comment && LineHash(span, &flags, &hash) && (set = LineSet(self, hash, &table))) {
    if (LineEntry *e = FindLine(set, hash, flags, span->fToks)) {
      // (As a walk would, the parameters a walk kept are let go.)
      walker::DropKeptDefParams();
      if (ReplayLine(*e, span) < 0) return nullptr;
      return NewRef(Py_True);
    }
    type0 = PairCount(span->fTypeEquivs);
    arg0 = PairCount(span->fArgTypeEquivs);
    if (type0 < 0 || arg0 < 0) set = nullptr;
  }
  const uint64_t generation = gLineGeneration;
  if (set && !(flags & kLoneStringLine)) {
    // A line its pattern served is not kept as it is: most such lines are
    // never met again, and their pattern serves those that are.
    const int r = AnalyzeByPattern(self, parser, logical, span, table, flags, in_async_def, first_in_def);
    if (r < 0) return nullptr;
    if (r > 0) return NewRef(Py_True);
  }
  if (set) toks.o = NewRef(span->fToks);
  const int rc = ParseAndWalk(self, parser, logical, span, is_comment, embedded, in_async_def, first_in_def);
  if (rc < 0) return nullptr;
  // Kept unless a walk passed over an error (and reported it).
  if (rc == 1 && toks.o && reports == gWalkReports && gLineGeneration == generation)
    KeepLine(set, hash, span, toks.o, flags, type0, arg0);
  return NewRef(Py_True);
}

// ---------------------------------------------------------------------------
// _InspectEmbeddedExpressions

PyObject *InspectEmbeddedExpressions(A *self, PyObject *logical, PyObject *node, int in_async_def,
                                     int first_in_def) {
  // A plain span without nested spans has none to inspect.
  if (Py_IS_TYPE(logical, gCStmtSpanType) &&
      reinterpret_cast<stmtspan::CStmtSpan *>(logical)->_fEmbeddedExpInfo == Py_None)
    return NoneRef();
  PyObject *embedded = PyObject_CallMethod(logical, "GetExpLogicals", nullptr);
  if (!embedded) return nullptr;
  if (embedded == Py_None) {
    Py_DECREF(embedded);
    return NotIterable();
  }
  if (!PyTuple_Check(embedded)) {
    tvb::RaiseExpected("tuple", embedded);
    Py_DECREF(embedded);
    return nullptr;
  }
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(embedded); i++) {
    PyObject *item = PyTuple_GET_ITEM(embedded, i);
    if (item == Py_None) {
      Py_DECREF(embedded);
      return NoneHasNoAttr("fType");
    }
    stmtspan::CStmtSpan *span = Span(item);
    if (!span) {
      Py_DECREF(embedded);
      return nullptr;
    }
    int skip = SpanTypeIs(span->fType, "commented type hint");
    if (skip < 0) {
      Py_DECREF(embedded);
      return nullptr;
    }
    if (skip) continue;
    InspectSingleLogicalOpt opt{2, 1, first_in_def};
    PyObject *r = AV(self)->_InspectSingleLogical(self, item, in_async_def, &opt);
    if (!r) {
      PyObject *pe = GetParseErrorClass();
      if (!pe || !PyErr_ExceptionMatches(pe)) {
        Py_XDECREF(pe);
        Py_DECREF(embedded);
        return nullptr;
      }
      Py_DECREF(pe);
      // A string after `name:` is taken for an annotation without knowing
      // the statement (`f = lambda s: ', '.join(s)`, `class E: 'doc'`), and
      // Python never parses a string annotation when it compiles: one that
      // is no expression is a plain string, not an error of the statement,
      // whose names and equivalences are kept.
      Caught c;
      c.Fetch();
      int stringified = span->fType == Py_None
                            ? 0
                            : PyObject_RichCompareBool(span->fType, Str("stringified type hint"), Py_EQ);
      if (stringified > 0) continue;
      if (stringified == 0 && ClearDerived(logical) == 0) {
        PyObject *ctx = PyObject_GetAttrString(c.v, "context");
        PyObject *msg = ctx ? PyUnicode_FromString("invalid syntax") : nullptr;
        PyObject *err = msg ? CreateSyntaxErrorImpl(msg, item, ctx, Py_None) : nullptr;
        PyObject *lineno = err ? PyObject_GetAttrString(err, "lineno") : nullptr;
        PyObject *offset = lineno ? PyObject_GetAttrString(err, "offset") : nullptr;
        PyObject *text = offset ? PyObject_GetAttrString(err, "text") : nullptr;
        PyObject *outer_first = text ? PyObject_GetAttrString(logical, "fFirstLine") : nullptr;
        PyObject *line = nullptr;
        if (outer_first) {
          PyObject *delta = PyLong_FromLong(static_cast<long>(span->fFirstLine));
          PyObject *d2 = delta ? PyNumber_Subtract(delta, outer_first) : nullptr;
          line = d2 ? PyNumber_Add(d2, lineno) : nullptr;
          Py_XDECREF(delta);
          Py_XDECREF(d2);
        }
        if (line) {
          PyObject *exc = PyObject_CallFunction(PyExc_SyntaxError, "O(sOOO)", msg, "<string>", line, offset, text);
          if (exc) {
            PyErr_SetObject(PyExc_SyntaxError, exc);
            Py_DECREF(exc);
          }
        }
        Py_XDECREF(ctx);
        Py_XDECREF(msg);
        Py_XDECREF(err);
        Py_XDECREF(lineno);
        Py_XDECREF(offset);
        Py_XDECREF(text);
        Py_XDECREF(outer_first);
        Py_XDECREF(line);
      }
      Py_DECREF(embedded);
      return nullptr;
    }
    Py_DECREF(r);
    PyObject *equivs = span->fTypeEquivs;
    if (equivs != Py_None) {
      Py_INCREF(equivs);
      PyObject *it = PyObject_GetIter(equivs);
      Py_DECREF(equivs);
      if (!it) {
        Py_DECREF(embedded);
        return nullptr;
      }
      PyObject *entry;
      while ((entry = PyIter_Next(it))) {
        PyObject *fast = PySequence_Fast(entry, "cannot unpack non-iterable object");
        Py_DECREF(entry);
        if (!fast) break;
        Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
        if (n != 2) {
          if (n > 2)
            PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", (Py_ssize_t)2);
          else
            PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", n, n == 1 ? "" : "s");
          Py_DECREF(fast);
          break;
        }
        PyObject *r2 = PyObject_CallMethod(logical, "AppendTypeEquiv", "OO", PySequence_Fast_GET_ITEM(fast, 0),
                                           PySequence_Fast_GET_ITEM(fast, 1));
        Py_DECREF(fast);
        if (!r2) break;
        Py_DECREF(r2);
      }
      Py_DECREF(it);
      if (PyErr_Occurred()) {
        Py_DECREF(embedded);
        return nullptr;
      }
    }
  }
  Py_DECREF(embedded);
  return NoneRef();
}

// ---------------------------------------------------------------------------
// AnalyzeSingleLogical

PyObject *AnalyzeSingleLogical(CPGenAnalyzerObject *base, PyObject *logical, int in_async_def, int,
                               const AnalyzeSingleLogicalOpt *opt) {
  A *self = reinterpret_cast<A *>(base);
  int first_in_def = (opt && opt->n >= 1) ? opt->first_in_def : 0;
  if (logical == Py_None) return NoneHasNoAttr("fParsed");
  stmtspan::CStmtSpan *span = Span(logical);
  if (!span) return nullptr;
  if (span->fParsed) return NoneRef();
  {
    PyObject *r = span->vtab->SetParsed(span, Py_True, 0);
    if (!r) return nullptr;
    Py_DECREF(r);
  }
  int ok = ClearDerived(logical) == 0;
  if (ok) {
    InspectSingleLogicalOpt iopt{2, 0, first_in_def};
    PyObject *r = AV(self)->_InspectSingleLogical(self, logical, in_async_def, &iopt);
    ok = r != nullptr;
    Py_XDECREF(r);
  }
  if (ok) return NoneRef();
  Caught c;
  c.Fetch();
  PyObject *pe = GetParseErrorClass();
  if (!pe) return nullptr;
  bool is_parse_error = c.Is(pe);
  Py_DECREF(pe);
  if (ClearDerived(logical) < 0) return nullptr;
  if (is_parse_error) {
    PyObject *ctx = PyObject_GetAttrString(c.v, "context");
    if (!ctx) return nullptr;
    PyObject *msg = Str("invalid syntax");
    PyObject *err = CreateSyntaxErrorImpl(msg, logical, ctx, Py_None);
    Py_DECREF(ctx);
    return err;
  }
  if (c.Is(PyExc_SyntaxError)) return NewRef(c.v);
  PyObject *fn = ReflectAttr("ReportCurrentException");
  if (!fn) return nullptr;
  PyObject *kw = Py_BuildValue("{sO}", "suppress_gui", Py_True);
  PyObject *empty = PyTuple_New(0);
  PyObject *r = nullptr;
  if (kw && empty) {
    HandledScope h(c.t, c.v, c.tb);
    r = PyObject_Call(fn, empty, kw);
  }
  Py_XDECREF(kw);
  Py_XDECREF(empty);
  Py_DECREF(fn);
  if (!r) return nullptr;
  Py_DECREF(r);
  return NoneRef();
}

// ---------------------------------------------------------------------------
// Construction and class object

int A_traverse(PyObject *o, visitproc visit, void *arg) {
  A *a = reinterpret_cast<A *>(o);
  Py_VISIT(a->_fLogicalParser);
  Py_VISIT(a->_fNodeWalker);
  Py_VISIT(a->_fTypeHintWalker);
  return 0;
}

static int AReset(PyObject *o, bool to_none) {
  A *a = reinterpret_cast<A *>(o);
  ForgetLineTable(a);
  PyObject **const fields[] = {&a->_fLogicalParser, &a->_fNodeWalker, &a->_fTypeHintWalker};
  tvb::ResetFields(fields, to_none);
  return 0;
}

int A_clear(PyObject *o) { return AReset(o, true); }
static int A_release(PyObject *o) { return AReset(o, false); }

PyObject *A_new(PyTypeObject *type, PyObject *, PyObject *) {
  A *a = reinterpret_cast<A *>(type->tp_alloc(type, 0));
  if (!a) return nullptr;
  a->base.vtab = reinterpret_cast<CPGenAnalyzerVtab *>(&gCPGenAnalyzerImplVtab);
  a->_fLogicalParser = NewRef(Py_None);
  a->_fNodeWalker = NewRef(Py_None);
  a->_fTypeHintWalker = NewRef(Py_None);
  return reinterpret_cast<PyObject *>(a);
}

int A_init(PyObject *o, PyObject *args, PyObject *kwds) {
  static const char *const kw[] = {"version_triple", "grammar_file", "keyword_seq", "py3_grammar",
                                   "hint_grammar_file", nullptr};
  PyObject *v[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
  if (tvb::ParseTupleArgs("__init__", args, kwds, kw, 1, 5, v) < 0) return -1;
  A *self = reinterpret_cast<A *>(o);
  PyObject *grammar = v[1] ? v[1] : gDefaultGrammar;
  PyObject *keyword_seq = v[2] ? v[2] : Py_None;
  PyObject *py3 = v[3] ? v[3] : Py_True;
  PyObject *hint_grammar = v[4] ? v[4] : gDefaultGrammar;
  PyObject *parser = PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject *>(&CPGenParserImpl_Type), v[0], grammar,
                                                  keyword_seq, py3, nullptr);
  if (!parser) return -1;
  Py_SETREF(self->_fLogicalParser, parser);
  PyObject *walker = PyObject_CallOneArg(reinterpret_cast<PyObject *>(&CNodeWalker_Type), v[0]);
  if (!walker) return -1;
  Py_SETREF(self->_fNodeWalker, walker);
  PyObject *hints = PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject *>(&CTypeHintWalker_Type), v[0],
                                                 hint_grammar, self->_fNodeWalker, nullptr);
  if (!hints) return -1;
  Py_SETREF(self->_fTypeHintWalker, hints);
  return 0;
}

// Python-visible forms.

int LogicalArg(PyObject *o) { return CheckArg(o, gCStmtSpanType, "logical"); }

PyObject *PyAnalyze(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"logical", "in_async_def", "first_in_def", nullptr};
  PyObject *a[3] = {nullptr, nullptr, nullptr};
  if (tvb::ParseArgs("AnalyzeSingleLogical", args, nargs, kwnames, kw, 2, 3, a) < 0) return nullptr;
  if (LogicalArg(a[0]) < 0) return nullptr;
  int flag = tvb::AsBool(a[1]);
  if (flag < 0) return nullptr;
  AnalyzeSingleLogicalOpt opt{0, 0};
  if (a[2]) {
    opt.n = 1;
    if ((opt.first_in_def = tvb::AsBool(a[2])) < 0) return nullptr;
  }
  return AnalyzeSingleLogical(reinterpret_cast<CPGenAnalyzerObject *>(self), a[0], flag, 1, &opt);
}

PyObject *PyInspect(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"logical", "in_async_def", "in_embedded_expression", "first_in_def", nullptr};
  PyObject *a[4] = {nullptr, nullptr, nullptr, nullptr};
  if (tvb::ParseArgs("_InspectSingleLogical", args, nargs, kwnames, kw, 2, 4, a) < 0) return nullptr;
  if (LogicalArg(a[0]) < 0) return nullptr;
  int flag = tvb::AsBool(a[1]);
  if (flag < 0) return nullptr;
  InspectSingleLogicalOpt opt{2, 0, 0};
  if (a[2] && (opt.in_embedded_expression = tvb::AsBool(a[2])) < 0) return nullptr;
  if (a[3] && (opt.first_in_def = tvb::AsBool(a[3])) < 0) return nullptr;
  return InspectSingleLogical(reinterpret_cast<A *>(self), a[0], flag, &opt);
}

PyObject *PyInspectEmbedded(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"logical", "node", "in_async_def", "first_in_def", nullptr};
  PyObject *a[4];
  if (tvb::ParseArgs("_InspectEmbeddedExpressions", args, nargs, kwnames, kw, 4, 4, a) < 0) return nullptr;
  int flag = tvb::AsBool(a[2]);
  if (flag < 0) return nullptr;
  int first = tvb::AsBool(a[3]);
  if (first < 0) return nullptr;
  return InspectEmbeddedExpressions(reinterpret_cast<A *>(self), a[0], a[1], flag, first);
}

PyObject *PyParseToNode(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"logical", "in_async_def", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("ParseToNode", args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  if (LogicalArg(a[0]) < 0) return nullptr;
  int flag = tvb::AsBool(a[1]);
  if (flag < 0) return nullptr;
  P *p = LogicalParser(reinterpret_cast<A *>(self));
  if (!p) return nullptr;
  return PV(p)->ParseToNode(p, a[0], flag);
}

PyObject *PyParseTokenListToNode(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"logical", "in_async_def", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("ParseTokenListToNode", args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  if (a[0] != Py_None && !PyList_Check(a[0])) {
    tvb::RaiseExpected("list", a[0]);
    return nullptr;
  }
  int flag = tvb::AsBool(a[1]);
  if (flag < 0) return nullptr;
  P *p = LogicalParser(reinterpret_cast<A *>(self));
  if (!p) return nullptr;
  return PV(p)->ParseTokenListToNode(p, a[0], flag);
}

PyObject *PyGetTypeParameterNodes(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"toks", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("GetTypeParameterNodes", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  if (a[0] != Py_None && !PyTuple_Check(a[0])) {
    tvb::RaiseExpected("tuple", a[0]);
    return nullptr;
  }
  P *p = LogicalParser(reinterpret_cast<A *>(self));
  if (!p) return nullptr;
  if (a[0] == Py_None) {
    PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
    return nullptr;
  }
  return PV(p)->GetTypeParameterNodes(p, a[0]);
}

PyMethodDef kAnalyzerImplMethods[] = {
    {"_InspectSingleLogical", TVB_FAST(PyInspect), METH_FASTCALL | METH_KEYWORDS,
     " Inspect given logical.  Raises SyntaxError or ValueError on\n        unparsable logical "},
    {"AnalyzeSingleLogical", TVB_FAST(PyAnalyze), METH_FASTCALL | METH_KEYWORDS,
     " Analyze a single logical and return any exception (typically\n        SyntaxError, but can be other errors). "
     "Note that exception is only\n        returned if logical has not previously been parsed. "},
    {"_InspectEmbeddedExpressions", TVB_FAST(PyInspectEmbedded), METH_FASTCALL | METH_KEYWORDS,
     " Inspect all embedded expressions.  Will raise exceptions on parse errors "},
    {"ParseToNode", TVB_FAST(PyParseToNode), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"ParseTokenListToNode", TVB_FAST(PyParseTokenListToNode), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"GetTypeParameterNodes", TVB_FAST(PyGetTypeParameterNodes), METH_FASTCALL | METH_KEYWORDS,
     " Get type parameters defined in toks. Tries to ignore parse errors\n        and get all names if possible "},
    {nullptr, nullptr, 0, nullptr}};

PyMemberDef kAnalyzerImplMembers[] = {
    {"_fNodeWalker", T_OBJECT, offsetof(A, _fNodeWalker), READONLY, nullptr},
    {"_fTypeHintWalker", T_OBJECT, offsetof(A, _fTypeHintWalker), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

// ---------------------------------------------------------------------------
// CreateSyntaxError

int UnpackPair(PyObject *obj, PyObject **a, PyObject **b) {
  PyObject *fast = PySequence_Fast(obj, "cannot unpack non-iterable object");
  if (!fast) return -1;
  Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
  if (n != 2) {
    if (n > 2)
      PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", (Py_ssize_t)2);
    else
      PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", n);
    Py_DECREF(fast);
    return -1;
  }
  *a = NewRef(PySequence_Fast_GET_ITEM(fast, 0));
  *b = NewRef(PySequence_Fast_GET_ITEM(fast, 1));
  Py_DECREF(fast);
  return 0;
}

PyObject *PyCreateSyntaxError(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"msg", "logical", "context", "pos_info_in_tok", nullptr};
  PyObject *a[4] = {nullptr, nullptr, nullptr, nullptr};
  if (tvb::ParseArgs("CreateSyntaxError", args, nargs, kwnames, kw, 3, 4, a) < 0) return nullptr;
  return CreateSyntaxErrorImpl(a[0], a[1], a[2], a[3] ? a[3] : Py_None);
}

}  // namespace

PyObject *CreateSyntaxErrorImpl(PyObject *msg, PyObject *logical, PyObject *context, PyObject *pos_info) {
  PyObject *line = nullptr, *col = nullptr, *result = nullptr;
  PyObject *count_obj = PyObject_GetAttrString(logical, "fTokenCount");
  if (!count_obj) return nullptr;
  Py_ssize_t n = PyLong_AsSsize_t(count_obj);
  Py_DECREF(count_obj);
  if (n == -1 && PyErr_Occurred()) return nullptr;
  if (n == 0) {
    line = PyLong_FromLong(0);
    col = PyLong_FromLong(0);
  } else if (PyTuple_Check(context)) {
    if (UnpackPair(context, &line, &col) < 0) return nullptr;
  } else {
    PyObject *n_obj = PyLong_FromSsize_t(n);
    int lt = n_obj ? PyObject_RichCompareBool(context, n_obj, Py_LT) : -1;
    Py_XDECREF(n_obj);
    if (lt < 0) return nullptr;
    PyObject *positions = PyObject_GetAttrString(logical, "fPositions");
    if (!positions) return nullptr;
    if (lt) {
      PyObject *pos = PyObject_GetItem(positions, context);
      Py_DECREF(positions);
      if (!pos || UnpackPair(pos, &line, &col) < 0) {
        Py_XDECREF(pos);
        return nullptr;
      }
      Py_DECREF(pos);
      if (pos_info != Py_None) {
        PyObject *pl = PyObject_GetAttrString(pos_info, "lineno");
        PyObject *pc = pl ? PyObject_GetAttrString(pos_info, "utf8_col") : nullptr;
        int zero = pc ? PyObject_Not(pl) : -1;
        if (zero < 0) {
          Py_XDECREF(pl);
          Py_XDECREF(pc);
          goto done;
        }
        if (zero) {
          Py_SETREF(col, PyNumber_Add(col, pc));
        } else {
          Py_SETREF(line, PyNumber_Add(line, pl));
          Py_SETREF(col, NewRef(pc));
        }
        Py_DECREF(pl);
        Py_DECREF(pc);
        if (!line || !col) goto done;
      }
    } else {
      PyObject *last = PySequence_GetItem(positions, -1);
      Py_DECREF(positions);
      if (!last || UnpackPair(last, &line, &col) < 0) {
        Py_XDECREF(last);
        return nullptr;
      }
      Py_DECREF(last);
      PyObject *toks = PyObject_GetAttrString(logical, "fToks");
      PyObject *tok = toks ? PySequence_GetItem(toks, -1) : nullptr;
      Py_XDECREF(toks);
      if (!tok) goto done;
      Py_ssize_t len;
      if (PyUnicode_Check(tok)) {
        if (!PyUnicode_AsUTF8AndSize(tok, &len)) {
          Py_DECREF(tok);
          goto done;
        }
      } else if (PyBytes_Check(tok)) {
        len = PyBytes_GET_SIZE(tok);
      } else {
        Py_DECREF(tok);
        tvb::RaiseExpected("unicode", tok);
        goto done;
      }
      Py_DECREF(tok);
      PyObject *l = PyLong_FromSsize_t(len);
      if (!l) goto done;
      Py_SETREF(col, PyNumber_Add(col, l));
      Py_DECREF(l);
      if (!col) goto done;
    }
  }
  if (!line || !col) goto done;
  {
    PyObject *spanprobe = PyObject_GetAttrString(gModule, "spanprobe");
    PyObject *text = spanprobe ? PyObject_CallMethod(spanprobe, "TextFromTokens", "O", logical) : nullptr;
    Py_XDECREF(spanprobe);
    if (!text) goto done;
    PyObject *one = PyLong_FromLong(1);
    PyObject *l1 = one ? PyNumber_Add(line, one) : nullptr;
    PyObject *c1 = l1 ? PyNumber_Add(col, one) : nullptr;
    if (c1) result = PyObject_CallFunction(PyExc_SyntaxError, "O(sOOO)", msg, "<string>", l1, c1, text);
    Py_XDECREF(one);
    Py_XDECREF(l1);
    Py_XDECREF(c1);
    Py_DECREF(text);
  }
done:
  Py_XDECREF(line);
  Py_XDECREF(col);
  return result;
}

PyMethodDef kAnalyzerFunctions[] = {
    {"CreateSyntaxError", TVB_FAST(PyCreateSyntaxError), METH_FASTCALL | METH_KEYWORDS,
     " Create a SyntaxError exception instance for an error occuring at the\n    given token index of the logical "},
    {nullptr, nullptr, 0, nullptr}};

void FillAnalyzerImplTable() {
  CPGenAnalyzerImplVtab &v = gCPGenAnalyzerImplVtab;
  v.base = gCPGenAnalyzerVtab;  // convert: NodeConverter's
  v.base.AnalyzeSingleLogical = AnalyzeSingleLogical;
  v._InspectSingleLogical = InspectSingleLogical;
  v._InspectEmbeddedExpressions = InspectEmbeddedExpressions;
}

int InitAnalyzerImplType() {
  PyTypeObject &t = CPGenAnalyzerImpl_Type;
  t.tp_name = "tervan.treeprobe.CPGenAnalyzerImpl";
  t.tp_basicsize = sizeof(A);
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  t.tp_base = &CPGenAnalyzer_Type;
  t.tp_new = A_new;
  t.tp_init = A_init;
  t.tp_traverse = A_traverse;
  t.tp_clear = A_clear;
  t.tp_dealloc = tvb::DeallocByClear<A_release>;
  t.tp_methods = kAnalyzerImplMethods;
  t.tp_members = kAnalyzerImplMembers;
  return 0;
}

}  // namespace treeprobe
