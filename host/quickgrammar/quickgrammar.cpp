// tervan.quickgrammar: table-driven LL(1) parser over grammars made by
// ParserGenerator (tervan.quickgrammar_pgen), building trees through a
// NodeConverter.
//
// A Grammar compiles the generator's automata into one action table: for
// every automaton state and every label, either "shift the token and go to
// state s", "push the automaton of symbol X and come back to state s", or
// nothing. A token then costs one table lookup per push plus the converter
// calls; nothing is looked up by name while parsing.
#include "host/quickgrammar/quickgrammar_api.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace quickgrammar {
namespace {

PyObject *gModule = nullptr;        // borrowed; the module lives for the process
PyObject *gParseError = nullptr;    // class, strong
PyObject *gStr_convert = nullptr;

// ---------------------------------------------------------------------------
// ParseError

[[gnu::cold, gnu::noinline]] void RaiseParseError(const char *msg, int type, PyObject *value, PyObject *context) {
  PyObject *exc = PyObject_CallFunction(gParseError, "siOO", msg, type, value ? value : Py_None,
                                        context ? context : Py_None);
  if (!exc) return;
  PyErr_SetObject(gParseError, exc);
  Py_DECREF(exc);
}

// ---------------------------------------------------------------------------
// NodeConverter

extern PyTypeObject NodeConverterType;
PyObject *py_NodeConverter_convert(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);

PyObject *RawNode(int type, PyObject *value, PyObject *context, PyObject *children) {
  return Py_BuildValue("(iOOO)", type, value ? value : Py_None, context ? context : Py_None,
                       children ? children : Py_None);
}

PyObject *NodeConverter_convert(NodeConverter *self, PyObject *first, int type, PyObject *value, PyObject *context,
                                PyObject *children, int skip_dispatch) {
  if (!skip_dispatch) {
    PyObject *ov = tvb::FindOverride(reinterpret_cast<PyObject *>(self), &NodeConverterType, gStr_convert,
                                     reinterpret_cast<void *>(py_NodeConverter_convert));
    if (ov) {
      PyObject *res = PyObject_CallFunction(ov, "OiOOO", first ? first : Py_None, type, value ? value : Py_None,
                                            context ? context : Py_None, children ? children : Py_None);
      Py_DECREF(ov);
      return res;
    }
    if (PyErr_Occurred()) return nullptr;
  }
  return RawNode(type, value, context, children);
}

NodeConverter_vtab gConverterVtab = {NodeConverter_convert};

PyObject *NodeConverter_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
  NodeConverter *self = reinterpret_cast<NodeConverter *>(type->tp_alloc(type, 0));
  if (self) self->vtab = &gConverterVtab;
  return reinterpret_cast<PyObject *>(self);
}

PyObject *py_NodeConverter_convert(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"first", "type", "value", "context", "children", nullptr};
  PyObject *a[5];
  if (tvb::ParseArgs("convert", args, nargs, kwnames, kw, 5, 5, a) < 0) return nullptr;
  int type;
  if (tvb::AsInt(a[1], &type) < 0) return nullptr;
  NodeConverter *c = reinterpret_cast<NodeConverter *>(self);
  return c->vtab->convert(c, a[0], type, a[2], a[3], a[4], 1);
}

PyMethodDef NodeConverter_methods[] = {
    {"convert", TVB_FAST(py_NodeConverter_convert), METH_FASTCALL | METH_KEYWORDS,
     "convert(first, type, value, context, children): the object that stands for a token or a\n"
     "completed grammar symbol. The base class returns the raw node (type, value, context, children)."},
    {nullptr, nullptr, 0, nullptr}};

PyTypeObject NodeConverterType = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    "tervan.quickgrammar.NodeConverter",  // tp_name
    sizeof(NodeConverter),                // tp_basicsize
};

// ---------------------------------------------------------------------------
// Grammar

// Keywords: exact ASCII texts of up to kMaxKeywordLen characters, bucketed by
// length and first character, so that telling a name from a keyword costs a
// comparison or two and no hashing.
constexpr int kMaxKeywordLen = 16;

struct Keyword {
  char text[kMaxKeywordLen];
  int len;
  int label;
};

struct KeywordTable {
  std::vector<Keyword> entries;  // sorted by (length, first character)
  // [len][first char] -> [begin, end) of entries, side by side so that a
  // look-up reads one cache line of the table
  struct Range {
    uint16_t begin = 0, end = 0;
  };
  Range range[kMaxKeywordLen + 1][128] = {};
  bool native = true;  // false: some keyword is not a short ASCII str, look them up in the dict

  // Label of an exact ASCII str, or -1.
  int Find(PyObject *s) const {
    Py_ssize_t len = PyUnicode_GET_LENGTH(s);
    if (len < 1 || len > kMaxKeywordLen) return -1;
    const char *d = static_cast<const char *>(PyUnicode_DATA(s));
    unsigned char c = static_cast<unsigned char>(d[0]);
    if (c >= 128) return -1;
    const Range r = range[len][c];
    for (int i = r.begin, e = r.end; i < e; i++) {
      // Keywords are short: compared here, without a call.
      const char *k = entries[i].text;
      Py_ssize_t j = 1;  // the first characters are equal (same bucket)
      while (j < len && k[j] == d[j]) j++;
      if (j == len) return entries[i].label;
    }
    return -1;
  }
};

// Parse action of a (global state, label) pair: go to state `next` of the
// current automaton, then, when `chain` >= 0, push the automata of that chain
// (its first frame times kChainLenLimit plus its length); the token is
// shifted into the innermost one. `next` kPopAction: the state has no arc for
// the label but may end its symbol; kNoAction: the label is an error there.
struct Action {
  int32_t next;
  int32_t chain;
};
constexpr int32_t kNoAction = -1;
constexpr int32_t kPopAction = -2;
constexpr int32_t kChainLenLimit = 256;

// One automaton pushed by a chain: its symbol and its state after the token.
struct ChainFrame {
  int32_t state;  // global state
  int32_t type;
};

enum : uint8_t { kAccepts = 1, kOnlyAccept = 2 };

struct Tables {
  int nlabels = 0;
  int nstates = 0;                   // global states of all automata
  int name_type = 1;                 // token number of names (keywords are names)
  std::vector<int> dfa_symbol;       // automaton index -> symbol number
  std::vector<int> dfa_offset;       // automaton index -> first global state
  std::vector<int> symbol_dfa;       // symbol number -> automaton index (-1)
  std::vector<int> token_label;      // token number -> label (-1)
  static constexpr int kSmallTokens = 256;
  int32_t small_token_label[kSmallTokens];  // the same for the token numbers below kSmallTokens
  std::vector<uint8_t> flags;        // global state: kAccepts (may end its symbol), kOnlyAccept (must end it)
  // label * nstates + global state: the actions of one label lie together,
  // so that a token's column is found once and each frame costs one load.
  std::vector<Action> actions;
  std::vector<ChainFrame> chain_frames;
  std::vector<int32_t> chain_begin;  // while compiling: where each chain begins
  std::vector<int32_t> frame_chain;  // chain frame -> the first frame of its chain
  // Chain frame i -> the first of the frames below it in its chain (i
  // included) that all must end their symbols once their states are reached;
  // i + 1 when frame i itself need not.
  std::vector<int32_t> ending_from;
  KeywordTable keywords;
  // Recent answers of TakerInRun: (frame, label) -> the frame found.
  // A slot's key is hi * nlabels + label + 1 (0: empty).
  struct TakerSlot {
    uint32_t key = 0;
    int32_t taker = 0;
  };
  static constexpr size_t kTakerSlots = 4096;
  std::vector<TakerSlot> taker_memo = std::vector<TakerSlot>(kTakerSlots);
  bool taker_keys = false;  // every (frame, label) pair has a key that fits

  // The innermost frame at or below chain frame `hi` of its chain whose state
  // has an action other than ending its symbol for `label`; below the
  // chain's first frame when every one of them ends. Depends on the tables
  // alone, so answers are kept.
  int32_t TakerInRun(int32_t hi, int label) {
    TakerSlot *slot = nullptr;
    uint32_t key = 0;
    if (taker_keys) [[likely]] {
      key = static_cast<uint32_t>(hi) * static_cast<uint32_t>(nlabels) + static_cast<uint32_t>(label) + 1u;
      slot = &taker_memo[(static_cast<uint32_t>(hi) * 257u + static_cast<uint32_t>(label)) & (kTakerSlots - 1)];
      if (slot->key == key) [[likely]] return slot->taker;
    }
    return FindTaker(hi, label, slot, key);
  }

  [[gnu::noinline]] int32_t FindTaker(int32_t hi, int label, TakerSlot *slot, uint32_t key) {
    const Action *col = actions.data() + static_cast<size_t>(label) * static_cast<size_t>(nstates);
    const int32_t lo = frame_chain[hi];
    int32_t i = hi;
    while (i >= lo && col[chain_frames[i].state].next == kPopAction) i--;
    if (slot) *slot = TakerSlot{key, i};
    return i;
  }
};

struct Grammar {
  PyObject_HEAD
  PyObject *symbol2number;
  PyObject *number2symbol;
  PyObject *states;
  PyObject *dfas;
  PyObject *labels;
  PyObject *keywords;
  PyObject *tokens;
  int start;
  Tables *tables;
};

extern PyTypeObject GrammarType;

int Grammar_clear(PyObject *o) {
  Grammar *g = reinterpret_cast<Grammar *>(o);
  Py_CLEAR(g->symbol2number);
  Py_CLEAR(g->number2symbol);
  Py_CLEAR(g->states);
  Py_CLEAR(g->dfas);
  Py_CLEAR(g->labels);
  Py_CLEAR(g->keywords);
  Py_CLEAR(g->tokens);
  return 0;
}

int Grammar_traverse(PyObject *o, visitproc visit, void *arg) {
  Grammar *g = reinterpret_cast<Grammar *>(o);
  Py_VISIT(g->symbol2number);
  Py_VISIT(g->number2symbol);
  Py_VISIT(g->states);
  Py_VISIT(g->dfas);
  Py_VISIT(g->labels);
  Py_VISIT(g->keywords);
  Py_VISIT(g->tokens);
  return 0;
}

void Grammar_dealloc(PyObject *o) {
  PyObject_GC_UnTrack(o);
  Grammar_clear(o);
  delete reinterpret_cast<Grammar *>(o)->tables;
  Py_TYPE(o)->tp_free(o);
}

int GetIntItem(PyObject *seq, Py_ssize_t i, long *out) {
  PyObject *item = PySequence_GetItem(seq, i);
  if (!item) return -1;
  *out = PyLong_AsLong(item);
  Py_DECREF(item);
  return (*out == -1 && PyErr_Occurred()) ? -1 : 0;
}

int BadGrammar(const char *what) {
  PyErr_Format(PyExc_ValueError, "bad grammar tables: %s", what);
  return -1;
}

constexpr long kMaxNumber = 1 << 20;

// Adds a keyword to the native table; false when it cannot be held there.
bool AddKeyword(std::vector<Keyword> &out, PyObject *text, int label) {
  if (!PyUnicode_CheckExact(text) || !PyUnicode_IS_COMPACT_ASCII(text)) return false;
  Py_ssize_t len = PyUnicode_GET_LENGTH(text);
  if (len < 1 || len > kMaxKeywordLen) return false;
  Keyword k{};
  std::memcpy(k.text, PyUnicode_DATA(text), static_cast<size_t>(len));
  k.len = static_cast<int>(len);
  k.label = label;
  out.push_back(k);
  return true;
}

void IndexKeywords(KeywordTable &kt) {
  std::sort(kt.entries.begin(), kt.entries.end(), [](const Keyword &a, const Keyword &b) {
    if (a.len != b.len) return a.len < b.len;
    return static_cast<unsigned char>(a.text[0]) < static_cast<unsigned char>(b.text[0]);
  });
  for (size_t i = 0; i < kt.entries.size(); i++) {
    const Keyword &k = kt.entries[i];
    unsigned char c = static_cast<unsigned char>(k.text[0]);
    KeywordTable::Range &r = kt.range[k.len][c];
    if (r.begin == r.end) r.begin = static_cast<uint16_t>(i);
    r.end = static_cast<uint16_t>(i + 1);
  }
}

// Builds the tables from the generator's data: `dfas` maps every symbol
// number to (states, first), states[i] being a list of (label, next) arcs
// with (0, i) marking a final state; labels[i] is (type, value).
int CompileTables(Grammar *g) {
  auto t = new Tables();
  delete g->tables;
  g->tables = t;
  if (!PyList_Check(g->labels) || !PyDict_Check(g->dfas) || !PyDict_Check(g->keywords) || !PyDict_Check(g->tokens))
    return BadGrammar("labels must be a list, dfas, keywords and tokens dicts");
  Py_ssize_t nlabels = PyList_GET_SIZE(g->labels);
  if (nlabels < 1 || nlabels > 32767) return BadGrammar("label count");
  t->nlabels = static_cast<int>(nlabels);
  std::vector<int> label_type(nlabels);
  for (Py_ssize_t i = 0; i < nlabels; i++) {
    long ty;
    if (GetIntItem(PyList_GET_ITEM(g->labels, i), 0, &ty) < 0) return -1;
    if (ty < 0 || ty > kMaxNumber) return BadGrammar("label type out of range");
    label_type[i] = static_cast<int>(ty);
  }
  // Keywords are labels of the name token.
  {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    if (PyDict_GET_SIZE(g->keywords) > 30000) t->keywords.native = false;
    while (PyDict_Next(g->keywords, &pos, &k, &v)) {
      long lab = PyLong_AsLong(v);
      if (lab == -1 && PyErr_Occurred()) return -1;
      if (lab <= 0 || lab >= nlabels) return BadGrammar("keyword label out of range");
      t->name_type = label_type[lab];
      if (t->keywords.native && !AddKeyword(t->keywords.entries, k, static_cast<int>(lab))) t->keywords.native = false;
    }
    if (t->keywords.native)
      IndexKeywords(t->keywords);
    else
      t->keywords.entries.clear();
  }
  {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(g->tokens, &pos, &k, &v)) {
      long num = PyLong_AsLong(k);
      if (num == -1 && PyErr_Occurred()) return -1;
      long lab = PyLong_AsLong(v);
      if (lab == -1 && PyErr_Occurred()) return -1;
      if (num < 0 || num > kMaxNumber || lab <= 0 || lab >= nlabels) return BadGrammar("token label out of range");
      if (static_cast<size_t>(num) >= t->token_label.size()) t->token_label.resize(num + 1, -1);
      t->token_label[num] = static_cast<int>(lab);
    }
  }
  for (int i = 0; i < Tables::kSmallTokens; i++)
    t->small_token_label[i] = static_cast<size_t>(i) < t->token_label.size() ? t->token_label[i] : -1;
  // Automata, in symbol-number order.
  PyObject *keys = PyDict_Keys(g->dfas);
  if (!keys) return -1;
  if (PyList_Sort(keys) < 0) {
    Py_DECREF(keys);
    return -1;
  }
  Py_ssize_t ndfas = PyList_GET_SIZE(keys);
  std::vector<PyObject *> dfa_states(ndfas);  // borrowed from g->dfas values
  std::vector<PyObject *> dfa_first(ndfas);
  int total = 0;
  for (Py_ssize_t d = 0; d < ndfas; d++) {
    PyObject *key = PyList_GET_ITEM(keys, d);
    long sym = PyLong_AsLong(key);
    if (sym == -1 && PyErr_Occurred()) break;
    if (sym < 0 || sym > kMaxNumber) {
      BadGrammar("symbol number out of range");
      break;
    }
    PyObject *entry = PyDict_GetItemWithError(g->dfas, key);
    if (!entry) break;
    if (!PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) != 2 || !PyList_Check(PyTuple_GET_ITEM(entry, 0)) ||
        !PyDict_Check(PyTuple_GET_ITEM(entry, 1))) {
      BadGrammar("a dfas entry must be (list of states, dict of first labels)");
      break;
    }
    dfa_states[d] = PyTuple_GET_ITEM(entry, 0);
    dfa_first[d] = PyTuple_GET_ITEM(entry, 1);
    if (PyList_GET_SIZE(dfa_states[d]) < 1) {
      BadGrammar("an automaton without states");
      break;
    }
    t->dfa_symbol.push_back(static_cast<int>(sym));
    t->dfa_offset.push_back(total);
    if (static_cast<size_t>(sym) >= t->symbol_dfa.size()) t->symbol_dfa.resize(sym + 1, -1);
    t->symbol_dfa[sym] = static_cast<int>(d);
    total += static_cast<int>(PyList_GET_SIZE(dfa_states[d]));
  }
  Py_DECREF(keys);
  if (PyErr_Occurred()) return -1;
  if (static_cast<long long>(total) * nlabels > 50000000LL) return BadGrammar("tables too large");
  std::vector<uint8_t> accepts(total, 0);
  t->flags.assign(total, 0);
  // First the plain table of the automata: shift to a state, or push an
  // automaton (in its own state numbers).
  struct Plain {
    int32_t next;  // state of the same automaton; -1: no action
    int32_t push;  // automaton to push, or -1 for a shift
  };
  std::vector<Plain> plain(static_cast<size_t>(total) * nlabels, Plain{-1, -1});
  // First sets as label lists.
  std::vector<std::vector<int>> firsts(ndfas);
  for (Py_ssize_t d = 0; d < ndfas; d++) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(dfa_first[d], &pos, &k, &v)) {
      long lab = PyLong_AsLong(k);
      if (lab == -1 && PyErr_Occurred()) return -1;
      if (lab <= 0 || lab >= nlabels) return BadGrammar("first label out of range");
      firsts[d].push_back(static_cast<int>(lab));
    }
  }
  for (Py_ssize_t d = 0; d < ndfas; d++) {
    PyObject *states = dfa_states[d];
    Py_ssize_t nstates = PyList_GET_SIZE(states);
    for (Py_ssize_t s = 0; s < nstates; s++) {
      int gs = t->dfa_offset[d] + static_cast<int>(s);
      PyObject *arcs = PyList_GET_ITEM(states, s);
      if (!PyList_Check(arcs)) return BadGrammar("a state must be a list of arcs");
      Py_ssize_t narcs = PyList_GET_SIZE(arcs);
      int other_arcs = 0;
      for (Py_ssize_t a = 0; a < narcs; a++) {
        long lab, nxt;
        PyObject *arc = PyList_GET_ITEM(arcs, a);
        if (GetIntItem(arc, 0, &lab) < 0 || GetIntItem(arc, 1, &nxt) < 0) return -1;
        if (lab < 0 || lab >= nlabels || nxt < 0 || nxt >= nstates) return BadGrammar("arc out of range");
        if (lab == 0) {
          if (nxt != s) return BadGrammar("a final arc must loop");
          accepts[gs] = 1;
          continue;
        }
        other_arcs++;
        int ty = label_type[lab];
        Plain *row = &plain[static_cast<size_t>(gs) * nlabels];
        if (ty < 256 || static_cast<size_t>(ty) >= t->symbol_dfa.size() || t->symbol_dfa[ty] < 0) {
          // A token: shift. The first arc with a label wins.
          if (row[lab].next < 0) row[lab] = Plain{static_cast<int32_t>(nxt), -1};
        } else {
          int sub = t->symbol_dfa[ty];
          for (int fl : firsts[sub])
            if (row[fl].next < 0) row[fl] = Plain{static_cast<int32_t>(nxt), sub};
        }
      }
      t->flags[gs] = static_cast<uint8_t>((accepts[gs] ? kAccepts : 0) | ((accepts[gs] && other_arcs == 0) ? kOnlyAccept : 0));
    }
  }
  // Then the pushes: pushing automaton X for a label always goes on the same
  // way (X's start state pushes Y for that label, Y's pushes Z, ... until one
  // shifts the token), so each (automaton, label) pair gets that chain once.
  std::vector<int32_t> chain_of(static_cast<size_t>(ndfas) * nlabels, -1);
  t->chain_begin.push_back(0);
  t->nstates = total;
  t->actions.assign(static_cast<size_t>(total) * nlabels, Action{kNoAction, -1});
  for (size_t i = 0; i < plain.size(); i++) {
    const Plain &pa = plain[i];
    if (pa.next < 0) continue;
    int gs = static_cast<int>(i / nlabels);
    int lab = static_cast<int>(i % nlabels);
    // The automaton of this state: the last whose offset is not above gs.
    int d = static_cast<int>(std::upper_bound(t->dfa_offset.begin(), t->dfa_offset.end(), gs) - t->dfa_offset.begin()) - 1;
    Action act{t->dfa_offset[d] + pa.next, -1};
    if (pa.push >= 0) {
      int32_t &memo = chain_of[static_cast<size_t>(pa.push) * nlabels + lab];
      if (memo < 0) {
        int cur = pa.push;
        for (Py_ssize_t depth = 0;; depth++) {
          if (depth > ndfas) return BadGrammar("left-recursive automata");
          const Plain &sa = plain[static_cast<size_t>(t->dfa_offset[cur]) * nlabels + lab];
          if (sa.next < 0) return BadGrammar("a first label without an arc");
          t->chain_frames.push_back(ChainFrame{t->dfa_offset[cur] + sa.next, t->dfa_symbol[cur]});
          if (sa.push < 0) break;
          cur = sa.push;
        }
        int32_t begin = t->chain_begin.back();
        int32_t len = static_cast<int32_t>(t->chain_frames.size()) - begin;
        if (len >= kChainLenLimit || begin > INT32_MAX / kChainLenLimit - 1) return BadGrammar("rules nested too deeply");
        memo = begin * kChainLenLimit + len;
        t->chain_begin.push_back(static_cast<int32_t>(t->chain_frames.size()));
        t->frame_chain.resize(t->chain_frames.size(), begin);
      }
      act.chain = memo;
    }
    t->actions[static_cast<size_t>(lab) * total + gs] = act;
  }
  t->ending_from.resize(t->chain_frames.size());
  for (size_t i = 0; i < t->chain_frames.size(); i++) {
    const int32_t fi = static_cast<int32_t>(i);
    if (!(t->flags[t->chain_frames[i].state] & kOnlyAccept))
      t->ending_from[i] = fi + 1;
    else
      t->ending_from[i] = fi > t->frame_chain[i] ? t->ending_from[i - 1] : fi;
  }
  for (int gs = 0; gs < total; gs++)
    if (accepts[gs]) {
      for (Py_ssize_t lab = 0; lab < nlabels; lab++) {
        Action &a = t->actions[static_cast<size_t>(lab) * total + gs];
        if (a.next == kNoAction) a.next = kPopAction;
      }
    }
  t->taker_keys = static_cast<uint64_t>(t->chain_frames.size()) * static_cast<uint64_t>(nlabels) < UINT32_MAX;
  return 0;
}

int Grammar_init(PyObject *o, PyObject *args, PyObject *kwds) {
  static const char *const kw[] = {"symbol2number", "number2symbol", "states", "dfas", "labels",
                                   "keywords",      "tokens",        "start",  nullptr};
  PyObject *a[8];
  if (tvb::ParseTupleArgs("Grammar", args, kwds, kw, 8, 8, a) < 0) return -1;
  int start;
  if (tvb::AsInt(a[7], &start) < 0) return -1;
  Grammar *g = reinterpret_cast<Grammar *>(o);
  if (g->tables) {
    PyErr_SetString(PyExc_RuntimeError, "Grammar is already initialised");
    return -1;
  }
  PyObject **fields[] = {&g->symbol2number, &g->number2symbol, &g->states, &g->dfas,
                         &g->labels,        &g->keywords,      &g->tokens};
  for (int i = 0; i < 7; i++) {
    Py_INCREF(a[i]);
    Py_XSETREF(*fields[i], a[i]);
  }
  g->start = start;
  if (CompileTables(g) < 0) {
    // Half-made tables are never used: the grammar stays uninitialised.
    delete g->tables;
    g->tables = nullptr;
    return -1;
  }
  return 0;
}

PyMemberDef Grammar_members[] = {
    {"symbol2number", T_OBJECT, offsetof(Grammar, symbol2number), READONLY, "symbol name -> number"},
    {"number2symbol", T_OBJECT, offsetof(Grammar, number2symbol), READONLY, "symbol number -> name"},
    {"states", T_OBJECT, offsetof(Grammar, states), READONLY, "the automata, by symbol in number order"},
    {"dfas", T_OBJECT, offsetof(Grammar, dfas), READONLY, "symbol number -> (states, first labels)"},
    {"labels", T_OBJECT, offsetof(Grammar, labels), READONLY, "label -> (type, keyword text or None)"},
    {"keywords", T_OBJECT, offsetof(Grammar, keywords), READONLY, "keyword text -> label"},
    {"tokens", T_OBJECT, offsetof(Grammar, tokens), READONLY, "token number -> label"},
    {"start", T_INT, offsetof(Grammar, start), READONLY, "number of the first rule's symbol"},
    {nullptr, 0, 0, 0, nullptr}};

PyTypeObject GrammarType = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    "tervan.quickgrammar.Grammar",  // tp_name
    sizeof(Grammar),                // tp_basicsize
};

// ---------------------------------------------------------------------------
// Parser (abstract interface) and GrammarParser (the implementation)

extern PyTypeObject ParserType;
extern PyTypeObject GrammarParserType;

// An open symbol, or a run of them: the outer frames of a pushed chain stand
// as one entry while nothing has been added to them since the push (only the
// innermost frame of a chain takes the token). Such a frame is still in the
// state the chain gave it, so the run keeps just where it lies in the
// grammar's chain frames; a frame of the run gets an entry of its own once it
// is to change. Popping the frames of a run costs nothing when they are
// promoted: all of them have the same single child.
struct Frame {
  PyObject *context;   // borrowed: the parser's `held` list keeps it, unless it lasts anyway
  int32_t state;       // global state (a single frame)
  int32_t type;        // symbol number (a single frame)
  size_t first_child;  // index of its first child in the parser's child stack
  int32_t run_lo;      // a run: chain frames run_lo..run_hi, innermost last
  int32_t run_hi;      // -1: a single frame
};

// A plain growable array, so that the pushes and pops of a token stay inline.
template <class T>
class Stack {
 public:
  Stack() = default;
  Stack(const Stack &) = delete;
  Stack &operator=(const Stack &) = delete;
  ~Stack() { std::free(data_); }
  bool empty() const { return n_ == 0; }
  size_t size() const { return n_; }
  T &back() { return data_[n_ - 1]; }
  T &operator[](size_t i) { return data_[i]; }
  T *data() { return data_; }
  void pop_back() { n_--; }
  void push_back(const T &v) {
    if (n_ == cap_) Grow(n_ + 1);
    data_[n_++] = v;
  }
  // Room for `more` further items; returns where they go (the caller fills
  // them and then calls commit).
  T *extend(size_t more) {
    if (n_ + more > cap_) Grow(n_ + more);
    return data_ + n_;
  }
  void commit(size_t more) { n_ += more; }
  void truncate(size_t n) { n_ = n; }
  const T *begin() const { return data_; }
  const T *end() const { return data_ + n_; }
  void reserve(size_t cap) {
    if (cap > cap_) Grow(cap);
  }
  // Room for `cap` items in all; false (and nothing changed) when memory is
  // wanting.
  bool try_reserve(size_t cap) noexcept { return cap <= cap_ || TryGrow(cap); }

 private:
  // The growths throw std::bad_alloc when memory is wanting: the parser's
  // entry points turn it into MemoryError (see Guarded).
  [[gnu::noinline, gnu::cold]] void Grow(size_t need) {
    if (!TryGrow(need)) throw std::bad_alloc();
  }
  bool TryGrow(size_t need) noexcept {
    size_t cap = cap_ ? cap_ * 2 : 64;
    while (cap < need) cap *= 2;
    if (cap > PY_SSIZE_T_MAX / sizeof(T)) return false;
    void *d = std::realloc(data_, cap * sizeof(T));
    if (!d) return false;
    data_ = static_cast<T *>(d);
    cap_ = cap;
    return true;
  }
  T *data_ = nullptr;
  size_t n_ = 0, cap_ = 0;
};

struct GrammarParser {
  Parser base;
  PyObject *grammar;    // Grammar
  PyObject *converter;  // NodeConverter
  PyObject *rootnode;   // null until a parse completes
  int promote;
  int done;
  int busy;  // a parse step is under way (its converter runs)
  // The stacks lie in the parser object itself (made in place when it is
  // created, ended when it is freed), so that a token reaches them without a
  // pointer to follow.
  Stack<Frame> stack;
  // The children of every open symbol, innermost last (strong references).
  // A symbol's list is only made when it ends and is not promoted away.
  Stack<PyObject *> kids;
  // The contexts of the tokens of this parse (strong references), which the
  // frames borrow; contexts that outlive any parse (see Lasting) are not held.
  Stack<PyObject *> held;
  PyObject *last_context;  // borrowed (held or lasting): that of the last token, or null
  // Children lists made by this parser (strong references), handed out again
  // once nothing but this pool holds them, so that a symbol's node does not
  // cost a list allocation and release each time.
  Stack<PyObject *> lists;
  size_t list_next;   // where the next look for a free list starts
  size_t list_first;  // where the looks of the current parse started
};

constexpr size_t kListPoolSize = 512;

// The small ints the interpreter keeps for its whole life (their counts
// start near a billion) stand side by side in one array, [gLastingLo,
// gLastingHi); the range is empty when they are not found laid out so.
const char *gLastingLo = nullptr;
const char *gLastingHi = nullptr;

void FindLastingInts() {
  constexpr long kFirst = -5, kLast = 256;
  const char *base = nullptr;
  for (long k = kFirst; k <= kLast; k++) {
    PyObject *o = PyLong_FromLong(k);
    if (!o) {
      PyErr_Clear();
      return;
    }
    const char *a = reinterpret_cast<const char *>(o);
    if (k == kFirst) base = a;
    bool ok = a == base + static_cast<size_t>(k - kFirst) * sizeof(PyLongObject) && Py_REFCNT(o) >= 500000000;
    Py_DECREF(o);
    if (!ok) return;
  }
  gLastingLo = base;
  gLastingHi = base + static_cast<size_t>(kLast - kFirst + 1) * sizeof(PyLongObject);
}

// A token context that lives as long as the interpreter (None, a small
// int): the frames may borrow it without a reference held.
inline bool Lasting(PyObject *o) {
  const char *a = reinterpret_cast<const char *>(o);
  return o == Py_None || (a >= gLastingLo && a < gLastingHi);
}

void ClearStack(GrammarParser *p) {
  p->stack.truncate(0);
  p->last_context = nullptr;
  while (!p->kids.empty()) {
    PyObject *o = p->kids.back();
    p->kids.pop_back();
    Py_XDECREF(o);
  }
  while (!p->held.empty()) {
    PyObject *o = p->held.back();
    p->held.pop_back();
    Py_XDECREF(o);
  }
}

void ClearLists(GrammarParser *p) {
  while (!p->lists.empty()) {
    PyObject *o = p->lists.back();
    p->lists.pop_back();
    Py_DECREF(o);
  }
  p->list_next = 0;
  p->list_first = 0;
}

int GrammarParser_clear(PyObject *o) {
  GrammarParser *p = reinterpret_cast<GrammarParser *>(o);
  ClearStack(p);
  ClearLists(p);
  Py_CLEAR(p->grammar);
  Py_CLEAR(p->converter);
  Py_CLEAR(p->rootnode);
  return 0;
}

int GrammarParser_traverse(PyObject *o, visitproc visit, void *arg) {
  GrammarParser *p = reinterpret_cast<GrammarParser *>(o);
  Py_VISIT(p->grammar);
  Py_VISIT(p->converter);
  Py_VISIT(p->rootnode);
  for (PyObject *o : p->held) Py_VISIT(o);
  for (PyObject *o : p->kids) Py_VISIT(o);
  for (PyObject *o : p->lists) Py_VISIT(o);
  return 0;
}

void GrammarParser_dealloc(PyObject *o) {
  PyObject_GC_UnTrack(o);
  GrammarParser_clear(o);
  GrammarParser *p = reinterpret_cast<GrammarParser *>(o);
  p->stack.~Stack();
  p->kids.~Stack();
  p->held.~Stack();
  p->lists.~Stack();
  Py_TYPE(o)->tp_free(o);
}

inline PyObject *Convert(GrammarParser *p, int type, PyObject *value, PyObject *context, PyObject *children) {
  NodeConverter *c = reinterpret_cast<NodeConverter *>(p->converter);
  return c->vtab->convert(c, p->grammar, type, value, context, children, 0);
}

inline Tables *TablesOf(GrammarParser *p) { return reinterpret_cast<Grammar *>(p->grammar)->tables; }

[[gnu::cold, gnu::noinline]] int RaiseBusy() {
  PyErr_SetString(PyExc_RuntimeError, "the parser is already running (called from its converter)");
  return -1;
}

inline int RefuseReentry(GrammarParser *p) {
  if (!p->busy) [[likely]] return 0;
  return RaiseBusy();
}

struct BusyScope {
  GrammarParser *p;
  explicit BusyScope(GrammarParser *q) : p(q) { p->busy = 1; }
  ~BusyScope() { p->busy = 0; }
};

PyObject *SetupImpl(Parser *self, int start) {
  GrammarParser *p = reinterpret_cast<GrammarParser *>(self);
  if (RefuseReentry(p) < 0) return nullptr;
  Tables *t = TablesOf(p);
  if (start < 0 || static_cast<size_t>(start) >= t->symbol_dfa.size() || t->symbol_dfa[start] < 0) {
    PyErr_Format(PyExc_ValueError, "%d is not a symbol of the grammar", start);
    return nullptr;
  }
  ClearStack(p);
  Py_CLEAR(p->rootnode);
  p->done = 0;
  // A parse's tree is most often let go just before the next parse starts:
  // its lists then come back first, while they and the nodes they still
  // hold are in the cache (the lists further round the pool were last used
  // many parses ago, and releasing what they hold reads cold memory).
  {
    Stack<PyObject *> &pool = p->lists;
    if (p->list_first < pool.size() && Py_REFCNT(pool[p->list_first]) == 1)
      p->list_next = p->list_first;
    else
      p->list_first = p->list_next < pool.size() ? p->list_next : 0;
  }
  p->stack.push_back(Frame{Py_None, t->dfa_offset[t->symbol_dfa[start]], start, p->kids.size(), 0, -1});
  Py_RETURN_NONE;
}

// Makes the node of a symbol that ends with other than one child (or
// without promotion) and hands it to the parent, or makes it the root.
// A list of n items taken from `items` (their references move into it): a
// pooled list that nothing else holds any more, or a new one.
PyObject *ChildrenList(GrammarParser *p, PyObject **items, size_t n) {
  Stack<PyObject *> &pool = p->lists;
  size_t np = pool.size();
  for (int tries = 0; tries < 2 && np; tries++) {
    size_t i = p->list_next < np ? p->list_next : 0;
    p->list_next = i + 1;
    PyObject *l = pool[i];
    if (Py_REFCNT(l) != 1) continue;
    PyListObject *lo = reinterpret_cast<PyListObject *>(l);
    // The list is emptied before its old items are let go, so that code run
    // by their release sees an empty list, never a half-filled one; should
    // that code take a reference to it, the list is left to its new holder.
    size_t m = static_cast<size_t>(Py_SIZE(l));
    Py_SET_SIZE(l, 0);
    for (size_t k = 0; k < m; k++) Py_DECREF(lo->ob_item[k]);
    if (Py_REFCNT(l) != 1 || Py_SIZE(l) != 0) continue;
    if (static_cast<size_t>(lo->allocated) < n) {
      PyObject **grown = static_cast<PyObject **>(PyMem_Realloc(lo->ob_item, n * sizeof(PyObject *)));
      if (!grown) break;  // the list is unchanged (empty): make a new one
      lo->ob_item = grown;
      lo->allocated = static_cast<Py_ssize_t>(n);
    }
    for (size_t k = 0; k < n; k++) lo->ob_item[k] = items[k];
    Py_SET_SIZE(l, static_cast<Py_ssize_t>(n));
    Py_INCREF(l);
    return l;
  }
  PyObject *l = PyList_New(static_cast<Py_ssize_t>(n));
  if (!l) return nullptr;
  for (size_t i = 0; i < n; i++) PyList_SET_ITEM(l, static_cast<Py_ssize_t>(i), items[i]);
  // The items' references are the list's now: nothing may throw before the
  // caller takes them off the children stack (a pool without room stays as
  // it is).
  if (np < kListPoolSize && pool.try_reserve(np + 1)) {
    Py_INCREF(l);
    pool.push_back(l);
  }
  return l;
}

[[gnu::noinline]] int PopConvert(GrammarParser *p, const Frame &f) {
  Stack<PyObject *> &kids = p->kids;
  size_t n = kids.size() - f.first_child;
  PyObject *children = ChildrenList(p, &kids[f.first_child], n);
  if (!children) return -1;
  kids.truncate(f.first_child);
  // Room for the node before it is made, so that its reference is never
  // lost to a failed growth.
  if (!kids.try_reserve(f.first_child + 1)) {
    Py_DECREF(children);
    PyErr_NoMemory();
    return -1;
  }
  PyObject *node = Convert(p, f.type, Py_None, f.context, children);
  Py_DECREF(children);
  if (!node) return -1;
  if (node == Py_None) {
    Py_DECREF(node);
    return 0;
  }
  if (p->stack.empty()) {
    Py_XSETREF(p->rootnode, node);
    return 0;
  }
  kids.push_back(node);
  return 0;
}

// Label of a name in the grammar's keyword dict (keywords the native table
// cannot hold): the label, -1 when it is no keyword, -2 with an exception
// set.
[[gnu::noinline]] int KeywordLabelFromDict(GrammarParser *p, Tables *t, PyObject *value) {
  PyObject *kw = PyDict_GetItemWithError(reinterpret_cast<Grammar *>(p->grammar)->keywords, value);
  if (!kw) return PyErr_Occurred() ? -2 : -1;
  int lab = static_cast<int>(PyLong_AsLong(kw));
  if (lab == -1 && PyErr_Occurred()) return -2;
  return lab >= 0 && lab < t->nlabels ? lab : -1;
}

// Label of a token number that is not among the small ones with a label;
// -1 with an exception set when it has none.
[[gnu::noinline]] int OtherTokenLabel(Tables *t, int type, PyObject *value, PyObject *context) {
  if (type >= 0 && static_cast<size_t>(type) < t->token_label.size() && t->token_label[type] >= 0)
    return t->token_label[type];
  RaiseParseError("bad token", type, value, context);
  return -1;
}

// Label of a token: a keyword, else its token number's label; -1 with an
// exception set when it has none.
[[gnu::always_inline]] inline int LabelOf(GrammarParser *p, Tables *t, int type, PyObject *value, PyObject *context) {
  if (type == t->name_type && PyUnicode_Check(value)) {
    if (t->keywords.native && PyUnicode_CheckExact(value)) [[likely]] {
      if (PyUnicode_IS_COMPACT_ASCII(value)) {
        int lab = t->keywords.Find(value);
        if (lab >= 0) return lab;
      }
    } else {
      int lab = KeywordLabelFromDict(p, t, value);
      if (lab >= 0) return lab;
      if (lab == -2) return -1;
    }
  }
  if (static_cast<unsigned>(type) < static_cast<unsigned>(Tables::kSmallTokens)) [[likely]] {
    int lab = t->small_token_label[type];
    if (lab >= 0) [[likely]] return lab;
  }
  return OtherTokenLabel(t, type, value, context);
}

// Spreads the run on top of the first nf frames of the stack (frame nf - 1)
// out into single frames, which then end one by one: for a run that cannot
// be dropped as promoted (promotion off, or no child when the converter
// made none). The new top frame.
[[gnu::noinline, gnu::cold]] Frame *SpreadRun(Stack<Frame> &stack, const ChainFrame *chain_frames, size_t nf) {
  const Frame run = stack.data()[nf - 1];
  const size_t len = static_cast<size_t>(run.run_hi - run.run_lo + 1);
  stack.truncate(nf - 1);
  Frame *out = stack.extend(len);
  for (size_t i = 0; i < len; i++) {
    const ChainFrame &c = chain_frames[run.run_lo + static_cast<int32_t>(i)];
    out[i] = Frame{run.context, c.state, c.type, run.first_child, 0, -1};
  }
  return out + len - 1;
}

// kPromote: the parser's promotion setting, a constant in each of the two
// versions, so that the usual one has a register more for its frames.
template <bool kPromote>
[[gnu::always_inline]] inline int AddTokenImpl(Parser *self, int type, PyObject *value, PyObject *context) {
  GrammarParser *p = reinterpret_cast<GrammarParser *>(self);
  if (RefuseReentry(p) < 0) return -2;
  BusyScope busy(p);
  Tables *t = TablesOf(p);
  if (!value) value = Py_None;
  if (!context) context = Py_None;
  // The context of every token fed since the set-up is held, unless it
  // lives on anyway (the last one for finish's error), and the frames pushed
  // for this token borrow it.
  if (context != p->last_context) {
    if (!Lasting(context)) {
      p->held.push_back(context);
      Py_INCREF(context);
    }
    p->last_context = context;
  }
  if (p->stack.empty()) [[unlikely]] {
    RaiseParseError(p->done ? "too much input" : "parser not set up", type, value, context);
    return -2;
  }
  int ilabel = LabelOf(p, t, type, value, context);
  if (ilabel < 0) [[unlikely]] return -2;
  const Action *actions = t->actions.data() + static_cast<size_t>(ilabel) * static_cast<size_t>(t->nstates);
  constexpr bool promote = kPromote;
  Stack<Frame> &stack = p->stack;
  Stack<PyObject *> &kids = p->kids;
  // The top frame and the child count are worked on through these locals;
  // the stacks' own sizes are brought up to date before anything else runs
  // (converter calls). `top` is never below `base` while it is used.
  Frame *base = stack.data();
  Frame *top = base + stack.size() - 1;
  size_t nk = kids.size();
  auto depth = [&]() { return static_cast<size_t>(top - base) + 1; };
  // Ends the symbol on top (a single frame): 1 when it was the root, 0, -1
  // with an exception set. A symbol with one child that is promoted costs
  // nothing: the child already stands where the parent's next child goes.
  auto pop = [&]() -> int {
    Frame *f = top;
    if (promote && nk - f->first_child == 1) {
      if (f != base) {
        top = f - 1;
        return 0;
      }
      Py_XSETREF(p->rootnode, kids.back());  // the child's reference moves to the root
      kids.pop_back();
      stack.truncate(0);
      return 1;
    }
    const size_t nf = static_cast<size_t>(f - base);
    stack.truncate(nf);
    int rc = PopConvert(p, *f);
    nk = kids.size();
    if (rc < 0) return -1;
    if (!nf) return 1;
    top = f - 1;
    return 0;
  };
  for (;;) {
    if (top->run_hi >= 0) {
      if (!promote || nk - top->first_child != 1) [[unlikely]] {
        top = SpreadRun(stack, t->chain_frames.data(), depth());
        base = stack.data();
        continue;
      }
      // The frames of the run that end before this token, innermost first.
      const int32_t i = t->TakerInRun(top->run_hi, ilabel);
      const int32_t lo = top->run_lo;
      if (i < lo) {
        top--;  // a run never lies at the bottom of the stack
        continue;
      }
      // Frame i takes the token: it becomes a frame of its own.
      const ChainFrame &c = t->chain_frames[i];
      const Frame single{top->context, c.state, c.type, top->first_child, 0, -1};
      if (i == lo) {
        *top = single;
      } else {
        top->run_hi = i - 1;
        const size_t nf = depth();
        stack.truncate(nf);
        *stack.extend(1) = single;
        base = stack.data();
        top = base + nf;
      }
      continue;
    }
    const Action a = actions[top->state];
    if (a.next >= 0) [[likely]] {
      top->state = a.next;
      if (a.chain >= 0) {
        const int32_t begin = a.chain / kChainLenLimit;
        const ChainFrame *cf = t->chain_frames.data() + begin;
        size_t len = static_cast<size_t>(a.chain % kChainLenLimit);
        const size_t nf = depth();
        stack.truncate(nf);
        if (promote && len >= 3) {
          // The outer frames as one run, the innermost on its own.
          Frame *out = stack.extend(2);
          out[0] = Frame{context, 0, 0, nk, begin, begin + static_cast<int32_t>(len) - 2};
          out[1] = Frame{context, cf[len - 1].state, cf[len - 1].type, nk, 0, -1};
          len = 2;
        } else {
          Frame *out = stack.extend(len);
          for (size_t i = 0; i < len; i++) out[i] = Frame{context, cf[i].state, cf[i].type, nk, 0, -1};
        }
        base = stack.data();
        top = base + nf + len - 1;
      }
      stack.truncate(depth());
      kids.reserve(nk + 1);  // room for the token's node before it is made
      PyObject *node = Convert(p, type, value, context, Py_None);
      if (!node) [[unlikely]] return -2;
      if (node != Py_None) [[likely]]
        kids.push_back(node);
      else
        Py_DECREF(node);
      nk = kids.size();
      // The symbols that this token completes.
      const uint8_t *flags = t->flags.data();
      const int32_t *ending_from = t->ending_from.data();
      for (;;) {
        if (top->run_hi >= 0) {
          if (!promote || nk - top->first_child != 1) [[unlikely]] {
            top = SpreadRun(stack, t->chain_frames.data(), depth());
            base = stack.data();
            continue;
          }
          const int32_t lo = top->run_lo;
          const int32_t i = std::max(ending_from[top->run_hi], lo) - 1;
          if (i < lo) {
            top--;
            continue;
          }
          top->run_hi = i;  // the rest of the run stays as it is
          break;
        }
        if (!(flags[top->state] & kOnlyAccept)) break;
        int r = pop();
        if (r < 0) [[unlikely]] return -2;
        if (r) {
          p->done = 1;
          return 1;
        }
      }
      stack.truncate(depth());
      return 0;
    }
    if (a.next == kPopAction) {
      int r = pop();
      if (r < 0) [[unlikely]] return -2;
      if (r) [[unlikely]] {
        p->done = 1;
        RaiseParseError("too much input", type, value, context);
        return -2;
      }
      continue;
    }
    stack.truncate(depth());
    RaiseParseError("bad input", type, value, context);
    return -2;
  }
}

// The token step of a parser that does not promote, apart from the usual
// one.
[[gnu::noinline]] int AddTokenPlain(Parser *self, int type, PyObject *value, PyObject *context) {
  return AddTokenImpl<false>(self, type, value, context);
}

// A parser whose references the collector cleared (reachable again only from
// code run while its cycle is freed) has no grammar to parse with.
int RefuseCleared(GrammarParser *p) {
  if (p->grammar && p->converter) return 0;
  PyErr_SetString(PyExc_RuntimeError, "the parser was cleared");
  return -1;
}

// A growth of the parser's stacks that finds no memory ends the parse under
// way (what it held is let go) with MemoryError.
void FailForMemory(GrammarParser *p) {
  ClearStack(p);
  p->done = 0;
  PyErr_NoMemory();
}

PyObject *GrammarParser_setup(Parser *self, int start, int) {
  GrammarParser *p = reinterpret_cast<GrammarParser *>(self);
  if (RefuseCleared(p) < 0) return nullptr;
  try {
    return SetupImpl(self, start);
  } catch (const std::bad_alloc &) {
    FailForMemory(p);
    return nullptr;
  }
}

int GrammarParser_addtoken(Parser *self, int type, PyObject *value, PyObject *context, int) {
  GrammarParser *p = reinterpret_cast<GrammarParser *>(self);
  if (RefuseCleared(p) < 0) return -2;
  try {
    return p->promote ? AddTokenImpl<true>(self, type, value, context) : AddTokenPlain(self, type, value, context);
  } catch (const std::bad_alloc &) {
    FailForMemory(p);
    return -2;
  }
}

PyObject *GrammarParser_finish(Parser *self, int skip_dispatch) {
  GrammarParser *p = reinterpret_cast<GrammarParser *>(self);
  if (RefuseReentry(p) < 0) return nullptr;
  if (!p->done || !p->rootnode) {
    RaiseParseError("incomplete input", 0, Py_None, p->last_context ? p->last_context : Py_None);
    return nullptr;
  }
  Py_INCREF(p->rootnode);
  return p->rootnode;
}

Parser_vtab gGrammarParserVtab = {GrammarParser_setup, GrammarParser_addtoken, GrammarParser_finish};

PyObject *Parser_setup_abstract(Parser *, int, int) {
  PyErr_SetString(PyExc_NotImplementedError, "Parser.setup");
  return nullptr;
}
int Parser_addtoken_abstract(Parser *, int, PyObject *, PyObject *, int) {
  PyErr_SetString(PyExc_NotImplementedError, "Parser.addtoken");
  return -2;
}
PyObject *Parser_finish_abstract(Parser *, int) {
  PyErr_SetString(PyExc_NotImplementedError, "Parser.finish");
  return nullptr;
}
Parser_vtab gParserVtab = {Parser_setup_abstract, Parser_addtoken_abstract, Parser_finish_abstract};

PyObject *py_Parser_setup(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"start", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("setup", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  int start;
  if (tvb::AsInt(a[0], &start) < 0) return nullptr;
  Parser *p = reinterpret_cast<Parser *>(self);
  return p->vtab->setup(p, start, 1);
}

PyObject *py_Parser_addtoken(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"type", "value", "context", nullptr};
  PyObject *a[3];
  if (tvb::ParseArgs("addtoken", args, nargs, kwnames, kw, 3, 3, a) < 0) return nullptr;
  int type;
  if (tvb::AsInt(a[0], &type) < 0) return nullptr;
  Parser *p = reinterpret_cast<Parser *>(self);
  int rc = p->vtab->addtoken(p, type, a[1], a[2], 1);
  if (rc == -2) return nullptr;
  return PyBool_FromLong(rc);
}

PyObject *py_Parser_finish(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  if (tvb::NoArgs("finish", nargs, kwnames) < 0) return nullptr;
  Parser *p = reinterpret_cast<Parser *>(self);
  return p->vtab->finish(p, 1);
}

PyMethodDef Parser_methods[] = {
    {"setup", TVB_FAST(py_Parser_setup), METH_FASTCALL | METH_KEYWORDS,
     "setup(start): begins a new parse with the symbol number start."},
    {"addtoken", TVB_FAST(py_Parser_addtoken), METH_FASTCALL | METH_KEYWORDS,
     "addtoken(type, value, context): feeds one token; True once the parse is complete.\n"
     "Raises ParseError for a token the grammar does not accept there."},
    {"finish", TVB_FAST(py_Parser_finish), METH_FASTCALL | METH_KEYWORDS,
     "finish(): the root of the completed parse."},
    {nullptr, nullptr, 0, nullptr}};

PyTypeObject ParserType = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    "tervan.quickgrammar.Parser",  // tp_name
    sizeof(Parser),                // tp_basicsize
};

PyMemberDef GrammarParser_members[] = {
    {"grammar", T_OBJECT, offsetof(GrammarParser, grammar), READONLY, "the grammar"},
    {"converter", T_OBJECT, offsetof(GrammarParser, converter), READONLY, "the converter"},
    {"promotesinglechild", T_INT, offsetof(GrammarParser, promote), READONLY,
     "whether a symbol with one child is replaced by that child"},
    {nullptr, 0, 0, 0, nullptr}};

PyTypeObject GrammarParserType = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    "tervan.quickgrammar.GrammarParser",  // tp_name
    sizeof(GrammarParser),                // tp_basicsize
};

// ---------------------------------------------------------------------------
// Module functions

PyObject *py_CreateParser(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"grammar", "converter", "promotesinglechild", nullptr};
  PyObject *a[3] = {nullptr, nullptr, nullptr};
  if (tvb::ParseArgs("CreateParser", args, nargs, kwnames, kw, 2, 3, a) < 0) return nullptr;
  if (!PyObject_TypeCheck(a[0], &GrammarType)) {
    tvb::RaiseExpected("Grammar", a[0]);
    return nullptr;
  }
  if (!PyObject_TypeCheck(a[1], &NodeConverterType)) {
    tvb::RaiseExpected("NodeConverter", a[1]);
    return nullptr;
  }
  if (!reinterpret_cast<Grammar *>(a[0])->tables) {
    PyErr_SetString(PyExc_ValueError, "grammar is not initialised");
    return nullptr;
  }
  int promote = 1;
  if (a[2] && (promote = tvb::AsBool(a[2])) < 0) return nullptr;
  GrammarParser *p = PyObject_GC_New(GrammarParser, &GrammarParserType);
  if (!p) return nullptr;
  p->base.vtab = &gGrammarParserVtab;
  Py_INCREF(a[0]);
  p->grammar = a[0];
  Py_INCREF(a[1]);
  p->converter = a[1];
  p->rootnode = nullptr;
  p->promote = promote;
  p->done = 0;
  p->busy = 0;
  new (&p->stack) Stack<Frame>();
  new (&p->kids) Stack<PyObject *>();
  new (&p->held) Stack<PyObject *>();
  p->last_context = nullptr;
  new (&p->lists) Stack<PyObject *>();
  p->list_next = 0;
  p->list_first = 0;
  if (!p->stack.try_reserve(64) || !p->kids.try_reserve(256) || !p->held.try_reserve(64)) {
    Py_DECREF(p);
    return PyErr_NoMemory();
  }
  PyObject_GC_Track(p);
  return reinterpret_cast<PyObject *>(p);
}

PyMethodDef module_methods[] = {
    {"CreateParser", TVB_FAST(py_CreateParser), METH_FASTCALL | METH_KEYWORDS,
     "CreateParser(grammar, converter, promotesinglechild=True): a new Parser over grammar whose\n"
     "nodes are made by converter (a NodeConverter)."},
    {nullptr, nullptr, 0, nullptr}};

int Exec(PyObject *m) {
  const char *full = kModuleName;
  if (tvb::CheckRuntimeVersion(full) < 0) return tvb::FailInit(full);
  if (tvb::EnterSysModules(m, full) < 0) return tvb::FailInit(full);
  gModule = m;
  if (!(gStr_convert = PyUnicode_InternFromString("convert"))) return tvb::FailInit(full);
  FindLastingInts();

  NodeConverterType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
  NodeConverterType.tp_doc = "Base of the converters that make the nodes of a parse.";
  NodeConverterType.tp_new = NodeConverter_new;
  NodeConverterType.tp_methods = NodeConverter_methods;
  if (tvb::ReadyType(m, &NodeConverterType, &gConverterVtab) < 0) return tvb::FailInit(full);

  GrammarType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  GrammarType.tp_doc = "Parse tables of one grammar (made by ParserGenerator.make_grammar).";
  GrammarType.tp_new = PyType_GenericNew;
  GrammarType.tp_init = Grammar_init;
  GrammarType.tp_dealloc = Grammar_dealloc;
  GrammarType.tp_traverse = Grammar_traverse;
  GrammarType.tp_clear = Grammar_clear;
  GrammarType.tp_members = Grammar_members;
  if (tvb::ReadyType(m, &GrammarType, nullptr) < 0) return tvb::FailInit(full);

  ParserType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
  ParserType.tp_doc = "A grammar-driven parser; made by CreateParser.";
  ParserType.tp_methods = Parser_methods;
  if (tvb::ReadyType(m, &ParserType, &gParserVtab) < 0) return tvb::FailInit(full);

  GrammarParserType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  GrammarParserType.tp_doc = "The parser CreateParser makes.";
  GrammarParserType.tp_base = &ParserType;
  GrammarParserType.tp_dealloc = GrammarParser_dealloc;
  GrammarParserType.tp_traverse = GrammarParser_traverse;
  GrammarParserType.tp_clear = GrammarParser_clear;
  GrammarParserType.tp_members = GrammarParser_members;
  if (tvb::ReadyType(m, &GrammarParserType, &gGrammarParserVtab) < 0) return tvb::FailInit(full);

  PyObject *gen = PyImport_ImportModule("tervan.quickgrammar_pgen");
  if (!gen) return tvb::FailInit(full);
  gParseError = PyObject_GetAttrString(gen, "ParseError");
  PyObject *pg = PyObject_GetAttrString(gen, "ParserGenerator");
  PyObject *gfe = PyObject_GetAttrString(gen, "GrammarFileError");
  Py_DECREF(gen);
  if (!gParseError || !pg || !gfe) {
    Py_XDECREF(pg);
    Py_XDECREF(gfe);
    return tvb::FailInit(full);
  }
  Py_INCREF(gParseError);
  if (PyModule_AddObject(m, "ParseError", gParseError) < 0) {
    Py_DECREF(gParseError);
    Py_DECREF(pg);
    Py_DECREF(gfe);
    return tvb::FailInit(full);
  }
  if (PyModule_AddObject(m, "ParserGenerator", pg) < 0) {
    Py_DECREF(pg);
    Py_DECREF(gfe);
    return tvb::FailInit(full);
  }
  if (PyModule_AddObject(m, "GrammarFileError", gfe) < 0) {
    Py_DECREF(gfe);
    return tvb::FailInit(full);
  }
  return 0;
}

PyModuleDef_Slot module_slots[] = {{Py_mod_exec, reinterpret_cast<void *>(Exec)}, {0, nullptr}};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "tervan.quickgrammar", "Table-driven grammar parser building trees through a converter.",
    0, module_methods, module_slots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace quickgrammar

PyMODINIT_FUNC PyInit_quickgrammar(void) { return PyModuleDef_Init(&quickgrammar::module_def); }
