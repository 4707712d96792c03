// tervan.treeprobe: the abstract analyzer CPGenAnalyzer and the grammar parser
// CPGenParserImpl (set-up, token feeding and tree building, special-case
// dispatch, parenthesized with, except*, type parameter lists).
#include "tervan/treeprobe/tp_parser.h"

namespace treeprobe {

quickreach::GetTokenType_fn gGetTokenType = nullptr;

// Token ids of recently seen short token texts, by object. A slot holds a
// reference to its text, so an object found in a slot is that very text and
// its id is still right (a str never changes).
namespace {
struct TokTypeSlot {
  PyObject *text;
  int type;
};
constexpr size_t kTokTypeSlots = 4096;
constexpr Py_ssize_t kTokTypeMaxLen = 64;
TokTypeSlot gTokTypeCache[kTokTypeSlots];
}  // namespace

namespace {
// The id of an ASCII text that starts with a letter or '_' and is no string
// start (no quote after a prefix of up to two letters): a name, as
// GetTokenType finds; -1 for any other text.
inline int PlainNameType(PyObject *tok) {
  if (!PyUnicode_IS_COMPACT_ASCII(tok)) return -1;
  Py_ssize_t len = PyUnicode_GET_LENGTH(tok);
  if (len < 1) return -1;
  const unsigned char *d = static_cast<const unsigned char *>(PyUnicode_DATA(tok));
  unsigned char c = d[0];
  if (!(c == '_' || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'))) return -1;
  for (Py_ssize_t i = 1; i < len && i < 3; i++)
    if (d[i] == '\'' || d[i] == '"') return -1;
  return 1;
}
}  // namespace

namespace {
inline TokTypeSlot &TokTypeSlotOf(PyObject *tok) {
  uintptr_t k = reinterpret_cast<uintptr_t>(tok);
  return gTokTypeCache[((k >> 4) ^ (k >> 16)) & (kTokTypeSlots - 1)];
}
}  // namespace

namespace {
// The texts a slot lets go are released a batch at a time: each lies
// anywhere in memory and is most often out of the cache, and the releases
// of a batch wait for memory side by side rather than one after another.
// (Only exact str objects are kept, whose release runs no code.)
constexpr int kTokTypeDropBatch = 16;
PyObject *gTokTypeDropped[kTokTypeDropBatch];
int gTokTypeDroppedN = 0;

inline void DropTokTypeText(PyObject *text) {
  if (!text) return;
  gTokTypeDropped[gTokTypeDroppedN++] = text;
  if (gTokTypeDroppedN < kTokTypeDropBatch) return;
  gTokTypeDroppedN = 0;
  for (PyObject *o : gTokTypeDropped) Py_DECREF(o);
}
}  // namespace

namespace {
// Whether a text that GetTokenType finds to be the operator '<' is a span's
// error token: kErrorTokenPrefix ("<errortoken> ") and the source text.
[[gnu::noinline]] bool IsErrorTokenText(PyObject *tok) {
  static constexpr char kPrefix[] = "<errortoken> ";
  constexpr Py_ssize_t kLen = sizeof kPrefix - 1;
  static_assert(kLen == stmtspan::kErrorTokenPrefixLen, "error token prefix");
  if (!PyUnicode_Check(tok) || PyUnicode_GET_LENGTH(tok) < kLen) return false;
  const int kind = PyUnicode_KIND(tok);
  const void *d = PyUnicode_DATA(tok);
  for (Py_ssize_t i = 0; i < kLen; i++)
    if (PyUnicode_READ(kind, d, i) != static_cast<Py_UCS4>(kPrefix[i])) return false;
  return true;
}

// The id of a token text: GetTokenType's, except that an error token is the
// error token (201), never the operator '<' (20) its text starts with, which
// the grammar would take.
inline int TokTypeOfText(PyObject *tok) {
  int type = gGetTokenType(tok, 0, nullptr);
  if (type == 20 && IsErrorTokenText(tok)) return 201;
  return type;
}
}  // namespace

int TokTypeCached(PyObject *tok) {
  if (!PyUnicode_CheckExact(tok) || PyUnicode_GET_LENGTH(tok) > kTokTypeMaxLen) return TokTypeOfText(tok);
  TokTypeSlot &slot = TokTypeSlotOf(tok);
  if (slot.text == tok) return slot.type;
  int type = PlainNameType(tok);
  if (type < 0) type = TokTypeOfText(tok);
  if (type < 0 && PyErr_Occurred()) return type;
  PyObject *old = slot.text;
  slot.text = NewRef(tok);
  slot.type = type;
  DropTokTypeText(old);
  return type;
}
stmtspan::FindMatchOrCaseType_fn gFindMatchOrCaseType = nullptr;
PyTypeObject *gParserType = nullptr;
PyTypeObject *gNodeConverterType = nullptr;
PyTypeObject *gCStmtSpanType = nullptr;
stmtspan::CStmtSpanVtab *gCStmtSpanVtab = nullptr;
PyObject *gDefaultGrammar = nullptr;

CPGenAnalyzerVtab gCPGenAnalyzerVtab;
CPGenParserImplVtab gCPGenParserImplVtab;

PyTypeObject CPGenAnalyzer_Type = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject CPGenParserImpl_Type = {PyVarObject_HEAD_INIT(nullptr, 0)};

PyObject *GetParseErrorClass() {
  // Called while an exception is pending too (to test it): that exception is
  // kept unless the lookup itself fails.
  static PyObject *mod = nullptr;
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  if (!mod) mod = PyImport_ImportModule("tervan.quickgrammar");
  PyObject *cls = mod ? PyObject_GetAttrString(mod, "ParseError") : nullptr;
  if (!cls) {
    Py_XDECREF(t);
    Py_XDECREF(v);
    Py_XDECREF(tb);
    return nullptr;
  }
  PyErr_Restore(t, v, tb);
  return cls;
}

namespace {

// Token ids (tervan._quickreach).
enum : int {
  kEndmarker = 0,
  kName = 1,
  kNumber = 2,
  kNewline = 4,
  kColon = 11,
  kDot = 23,
  kAt = 50,
  kEllipsis = 52,
  kAwait = 55,
  kAsync = 56,
  kComment = 202,
  kBackslash = 203,
};

// Ids of the tokens after which a statement's closing NEWLINE may not sit
// alone with one simple statement in its simple_stmt: those that end or
// open statements and blocks (ENDMARKER, NEWLINE, INDENT, DEDENT) and ';'.
// The ids fed are gathered as bits of their values modulo 64 (an id of 64 or
// more can only take a bit of these spuriously, which costs the shortcut).
constexpr uint64_t kSplitsSimpleStmt = (uint64_t{1} << 0) | (uint64_t{1} << 4) | (uint64_t{1} << 5) |
                                       (uint64_t{1} << 6) | (uint64_t{1} << 13);
inline uint64_t IdBit(int id) { return uint64_t{1} << (static_cast<unsigned>(id) & 63); }

// Items of a tuple or list (borrowed array); other sequences are refused.
struct Items {
  PyObject *const *v = nullptr;
  Py_ssize_t n = 0;
};

[[gnu::noinline]] int GetItemsOfOther(PyObject *seq, Items *out) {
  if (PyList_Check(seq)) {
    out->v = PySequence_Fast_ITEMS(seq);
    out->n = PyList_GET_SIZE(seq);
    return 0;
  }
  if (seq == Py_None) {
    PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
    return -1;
  }
  tvb::RaiseExpected("tuple", seq);
  return -1;
}

// A statement's tokens come as a tuple: their items are taken inline.
inline int GetItems(PyObject *seq, Items *out) {
  if (PyTuple_Check(seq)) [[likely]] {
    out->v = &PyTuple_GET_ITEM(seq, 0);
    out->n = PyTuple_GET_SIZE(seq);
    return 0;
  }
  return GetItemsOfOther(seq, out);
}

inline PyObject *Str(const char *s) { return tvb::InternStatic(s); }
[[gnu::always_inline]] inline bool Eq(PyObject *tok, const char *lit) { return TextIs(tok, lit); }

// A tuple of toks with None at the given indices (negative ones ignored).
PyObject *CopyWithout(const Items &it, std::initializer_list<Py_ssize_t> drop, Py_ssize_t from = -1,
                      Py_ssize_t to = -1) {
  PyObject *t = PyTuple_New(it.n);
  if (!t) return nullptr;
  for (Py_ssize_t i = 0; i < it.n; i++) {
    PyObject *v = it.v[i];
    bool gone = (from >= 0 && i >= from && i <= to);
    for (Py_ssize_t d : drop)
      if (d == i) gone = true;
    if (gone) v = Py_None;
    Py_INCREF(v);
    PyTuple_SET_ITEM(t, i, v);
  }
  return t;
}

CNodeFactoryObject *Factory(P *self) { return reinterpret_cast<CNodeFactoryObject *>(self->_fNodeFactory); }

// ---------------------------------------------------------------------------
// CPGenAnalyzer

PyObject *PyAnalyzeSingleLogicalAbstract(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                         PyObject *kwnames);

PyObject *AnalyzeSingleLogicalAbstract(CPGenAnalyzerObject *self, PyObject *logical, int in_async_def,
                                       int skip_dispatch, const AnalyzeSingleLogicalOpt *opt) {
  int first_in_def = (opt && opt->n >= 1) ? opt->first_in_def : 0;
  if (!skip_dispatch) {
    PyTypeObject *t = Py_TYPE(self);
    if ((t->tp_flags & Py_TPFLAGS_HEAPTYPE) || t->tp_dictoffset != 0) {
      PyObject *attr = PyObject_GetAttrString(reinterpret_cast<PyObject *>(self), "AnalyzeSingleLogical");
      if (!attr) return nullptr;
      bool native = PyCFunction_Check(attr) &&
                    PyCFunction_GET_FUNCTION(attr) == reinterpret_cast<PyCFunction>(
                                                          reinterpret_cast<void (*)()>(PyAnalyzeSingleLogicalAbstract));
      if (!native) {
        PyObject *res = PyObject_CallFunction(attr, "OOO", logical, in_async_def ? Py_True : Py_False,
                                              first_in_def ? Py_True : Py_False);
        Py_DECREF(attr);
        return res;
      }
      Py_DECREF(attr);
    }
  }
  PyErr_SetNone(PyExc_NotImplementedError);
  return nullptr;
}

PyObject *PyAnalyzeSingleLogicalAbstract(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                         PyObject *kwnames) {
  static const char *const kw[] = {"logical", "in_async_def", "first_in_def", nullptr};
  PyObject *a[3] = {nullptr, nullptr, nullptr};
  if (tvb::ParseArgs("AnalyzeSingleLogical", args, nargs, kwnames, kw, 2, 3, a) < 0) return nullptr;
  int flag = tvb::AsBool(a[1]);
  if (flag < 0) return nullptr;
  AnalyzeSingleLogicalOpt opt{0, 0};
  if (a[2]) {
    opt.n = 1;
    if ((opt.first_in_def = tvb::AsBool(a[2])) < 0) return nullptr;
  }
  return AnalyzeSingleLogicalAbstract(reinterpret_cast<CPGenAnalyzerObject *>(self), a[0], flag, 1, &opt);
}

PyObject *AnalyzerNew(PyTypeObject *type, PyObject *, PyObject *) {
  CPGenAnalyzerObject *self = reinterpret_cast<CPGenAnalyzerObject *>(type->tp_alloc(type, 0));
  if (self) self->vtab = &gCPGenAnalyzerVtab;
  return reinterpret_cast<PyObject *>(self);
}

PyMethodDef kAnalyzerMethods[] = {
    {"AnalyzeSingleLogical", TVB_FAST(PyAnalyzeSingleLogicalAbstract), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

// ---------------------------------------------------------------------------
// CPGenParserImpl: set-up

int Parser_traverse(PyObject *o, visitproc visit, void *arg) {
  P *p = reinterpret_cast<P *>(o);
  Py_VISIT(p->_fGrammar);
  Py_VISIT(p->_fKeywords);
  Py_VISIT(p->_fParser);
  Py_VISIT(p->_fNodeFactory);
  Py_VISIT(p->_fClsForStateList);
  Py_VISIT(p->_fVersionTriple);
  Py_VISIT(p->_fMatchCaseStatementParser);
  return 0;
}

static int ParserReset(PyObject *o, bool to_none) {
  P *p = reinterpret_cast<P *>(o);
  PyObject **const fields[] = {&p->_fGrammar,         &p->_fKeywords,      &p->_fParser,
                               &p->_fNodeFactory,     &p->_fClsForStateList, &p->_fVersionTriple,
                               &p->_fMatchCaseStatementParser};
  tvb::ResetFields(fields, to_none);
  return 0;
}

int Parser_clear(PyObject *o) { return ParserReset(o, true); }
static int Parser_release(PyObject *o) { return ParserReset(o, false); }

PyObject *ParserNew(PyTypeObject *type, PyObject *, PyObject *) {
  P *p = reinterpret_cast<P *>(type->tp_alloc(type, 0));
  if (!p) return nullptr;
  p->base.vtab = reinterpret_cast<CPGenAnalyzerVtab *>(&gCPGenParserImplVtab);
  PyObject **fields[] = {&p->_fGrammar,         &p->_fKeywords,      &p->_fParser,
                         &p->_fNodeFactory,     &p->_fClsForStateList, &p->_fVersionTriple,
                         &p->_fMatchCaseStatementParser};
  for (PyObject **f : fields) {
    Py_INCREF(Py_None);
    *f = Py_None;
  }
  return reinterpret_cast<PyObject *>(p);
}

void SetField(PyObject **field, PyObject *value) {  // steals value
  PyObject *old = *field;
  *field = value;
  Py_XDECREF(old);
}

PyObject *ModuleAttr(const char *name) { return PyObject_GetAttrString(gModule, name); }

// tok_number2name from the kTokenId_ constants of tervan._quickreach.
PyObject *TokNumberToName() {
  PyObject *mod = PyImport_ImportModule("tervan._quickreach");
  if (!mod) return nullptr;
  PyObject *d = PyModule_GetDict(mod);
  PyObject *out = PyDict_New();
  if (!out) {
    Py_DECREF(mod);
    return nullptr;
  }
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  while (PyDict_Next(d, &pos, &k, &v)) {
    if (!PyUnicode_Check(k) || !PyLong_Check(v)) continue;
    Py_ssize_t len;
    const char *s = PyUnicode_AsUTF8AndSize(k, &len);
    if (!s) {
      PyErr_Clear();
      continue;
    }
    if (len < 9 || strncmp(s, "kTokenId_", 9) != 0) continue;
    PyObject *name = PyUnicode_FromStringAndSize(s + 9, len - 9);
    if (!name || PyDict_SetItem(out, v, name) < 0) {
      Py_XDECREF(name);
      Py_DECREF(out);
      Py_DECREF(mod);
      return nullptr;
    }
    Py_DECREF(name);
  }
  Py_DECREF(mod);
  return out;
}

PyObject *OpTextToNumber() {
  PyObject *pgen = ModuleAttr("pgen");
  if (!pgen) return nullptr;
  PyObject *gram = PyObject_GetAttrString(pgen, "grammar");
  Py_DECREF(pgen);
  if (!gram) return nullptr;
  PyObject *opmap = PyObject_GetAttrString(gram, "opmap");
  Py_DECREF(gram);
  if (!opmap) return nullptr;
  PyObject *out = PyDict_New();
  if (!out || PyDict_Update(out, opmap) < 0) {
    Py_XDECREF(out);
    Py_DECREF(opmap);
    return nullptr;
  }
  Py_DECREF(opmap);
  struct {
    const char *op;
    long num;
  } extra[] = {{"...", kEllipsis}, {"->", 51}, {":=", 53}};
  for (auto &e : extra) {
    PyObject *n = PyLong_FromLong(e.num);
    if (!n || PyDict_SetItemString(out, e.op, n) < 0) {
      Py_XDECREF(n);
      Py_DECREF(out);
      return nullptr;
    }
    Py_DECREF(n);
  }
  return out;
}

int Parser_init(PyObject *o, PyObject *args, PyObject *kwds) {
  static const char *const kw[] = {"version_triple", "grammar_file", "keyword_seq", "py3_grammar", nullptr};
  PyObject *a[4] = {nullptr, nullptr, nullptr, nullptr};
  if (tvb::ParseTupleArgs("__init__", args, kwds, kw, 1, 4, a) < 0) return -1;
  P *self = reinterpret_cast<P *>(o);
  PyObject *version_triple = a[0];
  PyObject *grammar_file = a[1] ? a[1] : gDefaultGrammar;
  PyObject *keyword_seq = a[2] ? a[2] : Py_None;
  PyObject *py3_grammar = a[3] ? a[3] : Py_True;
  Py_INCREF(grammar_file);
  PyObject *tok_names = nullptr, *ops = nullptr, *gen = nullptr, *tmp = nullptr;
  int rc = -1;
  // 1. Grammar file name.
  {
    PyObject *os = ModuleAttr("os");
    if (!os) goto done;
    PyObject *path = PyObject_GetAttrString(os, "path");
    Py_DECREF(os);
    if (!path) goto done;
    PyObject *isabs = PyObject_CallMethod(path, "isabs", "O", grammar_file);
    Py_DECREF(path);
    if (!isabs) goto done;
    int abs = PyObject_IsTrue(isabs);
    Py_DECREF(isabs);
    if (abs < 0) goto done;
    if (!abs) {
      PyObject *rel = PyUnicode_Concat(Str("resources/pgen-grammars/"), grammar_file);
      if (!rel) goto done;
      PyObject *config = ModuleAttr("config");
      if (!config) {
        Py_DECREF(rel);
        goto done;
      }
      PyObject *full = PyObject_CallMethod(config, "GetVornFilename", "O", rel);
      Py_DECREF(config);
      Py_DECREF(rel);
      if (!full) goto done;
      Py_SETREF(grammar_file, full);
    }
  }
  // 2. Keywords.
  if (keyword_seq == Py_None) {
    PyObject *keyword = ModuleAttr("keyword");
    if (!keyword) goto done;
    tmp = PyObject_GetAttrString(keyword, "kwlist");
    Py_DECREF(keyword);
    if (!tmp) goto done;
    keyword_seq = tmp;  // owned through tmp until the end
  } else {
    Py_INCREF(keyword_seq);
    tmp = keyword_seq;
  }
  // 3, 4. Token and operator tables.
  if (!(tok_names = TokNumberToName())) goto done_tmp;
  if (!(ops = OpTextToNumber())) goto done_tmp;
  // 5. The grammar.
  {
    PyObject *qg = ModuleAttr("quickgrammar");
    if (!qg) goto done_tmp;
    PyObject *cls = PyObject_GetAttrString(qg, "ParserGenerator");
    if (!cls) {
      Py_DECREF(qg);
      goto done_tmp;
    }
    PyObject *cargs = PyTuple_Pack(1, grammar_file);
    PyObject *ckw = cargs ? Py_BuildValue("{sOsO}", "tok_number2name", tok_names, "op_text2number", ops) : nullptr;
    gen = ckw ? PyObject_Call(cls, cargs, ckw) : nullptr;
    Py_XDECREF(cargs);
    Py_XDECREF(ckw);
    Py_DECREF(cls);
    if (!gen) {
      Py_DECREF(qg);
      goto done_tmp;
    }
    PyObject *gram = PyObject_CallMethod(gen, "make_grammar", nullptr);
    if (!gram) {
      Py_DECREF(qg);
      goto done_tmp;
    }
    SetField(&self->_fGrammar, gram);
    // 6, 7, 8.
    int py3 = PyObject_IsTrue(py3_grammar);
    if (py3 < 0) {
      Py_DECREF(qg);
      goto done_tmp;
    }
    self->_fPy3Grammar = py3;
    if (version_triple != Py_None && !PyTuple_Check(version_triple)) {
      tvb::RaiseExpected("tuple", version_triple);
      Py_DECREF(qg);
      goto done_tmp;
    }
    Py_INCREF(version_triple);
    SetField(&self->_fVersionTriple, version_triple);
    {
      PyObject *v37 = Py_BuildValue("(ii)", 3, 7);
      int ge = v37 ? PyObject_RichCompareBool(version_triple, v37, Py_GE) : -1;
      Py_XDECREF(v37);
      if (ge < 0) {
        Py_DECREF(qg);
        goto done_tmp;
      }
      self->_fAsyncAlwaysKeyword = ge;
    }
    // 9. Keywords as str keys.
    {
      PyObject *kws = PyDict_New();
      PyObject *it = kws ? PyObject_GetIter(keyword_seq) : nullptr;
      PyObject *k;
      while (it && (k = PyIter_Next(it))) {
        PyObject *s;
        if (PyUnicode_Check(k)) {
          s = k;
        } else if (PyBytes_Check(k)) {
          s = PyUnicode_DecodeUTF8(PyBytes_AS_STRING(k), PyBytes_GET_SIZE(k), "replace");
          Py_DECREF(k);
        } else {
          PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "unicode", Py_TYPE(k)->tp_name);
          Py_DECREF(k);
          s = nullptr;
        }
        if (!s || PyDict_SetItem(kws, s, Py_None) < 0) {
          Py_XDECREF(s);
          Py_CLEAR(it);
          break;
        }
        Py_DECREF(s);
      }
      Py_XDECREF(it);
      if (!kws || PyErr_Occurred()) {
        Py_XDECREF(kws);
        Py_DECREF(qg);
        goto done_tmp;
      }
      SetField(&self->_fKeywords, kws);
    }
    // 10. The parser object, with this instance as its converter.
    {
      PyObject *parser = PyObject_CallMethod(qg, "CreateParser", "OOO", self->_fGrammar, o, Py_True);
      Py_DECREF(qg);
      if (!parser) goto done_tmp;
      if (parser != Py_None && !PyObject_TypeCheck(parser, gParserType)) {
        tvb::RaiseExpected("Parser", parser);
        Py_DECREF(parser);
        goto done_tmp;
      }
      SetField(&self->_fParser, parser);
    }
  }
  // 11. Start symbol.
  {
    PyObject *s2n = PyObject_GetAttrString(self->_fGrammar, "symbol2number");
    if (!s2n) goto done_tmp;
    PyObject *num = PyObject_GetItem(s2n, Str("file_input"));
    Py_DECREF(s2n);
    if (!num) goto done_tmp;
    int v;
    int bad = tvb::AsInt(num, &v);
    Py_DECREF(num);
    if (bad < 0) goto done_tmp;
    self->_fFileInputNumber = v;
  }
  // 12. Node classes by number.
  {
    PyObject *lst = PV(self)->_BuildClsForStateList(self);
    if (!lst) goto done_tmp;
    SetField(&self->_fClsForStateList, lst);
  }
  // 13. Node factory.
  {
    PyObject *fac = PyObject_CallFunction(reinterpret_cast<PyObject *>(&CNodeFactory_Type), "OOOOO", self->_fGrammar,
                                          self->_fClsForStateList, self->_fKeywords, tok_names, ops);
    if (!fac) goto done_tmp;
    SetField(&self->_fNodeFactory, fac);
  }
  // 14. Match and case parser.
  {
    PyObject *mc = PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject *>(&CMatchCaseStatementParser_Type), o,
                                                nullptr);
    if (!mc) goto done_tmp;
    SetField(&self->_fMatchCaseStatementParser, mc);
  }
  rc = 0;
done_tmp:
  Py_XDECREF(tmp);
done:
  Py_XDECREF(tok_names);
  Py_XDECREF(ops);
  Py_XDECREF(gen);
  Py_DECREF(grammar_file);
  return rc;
}

PyObject *BuildClsForStateList(P *self) {
  PyObject *result = nullptr, *cls_for_state = nullptr, *n2s = nullptr, *tok_name = nullptr;
  PyObject *modict = PyModule_GetDict(gModule);
  PyObject *rules_name = Str("kSupportedRules");
  cls_for_state = PyObject_GetAttrString(reinterpret_cast<PyObject *>(self), "kClsForState");
  if (!cls_for_state) return nullptr;
  // 1, 2: the node classes of the namespace, in its order, and their rules.
  {
    PyObject *items = PyDict_Items(modict);  // a snapshot: rule texts may run code
    if (!items) goto fail;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items); i++) {
      PyObject *v = PyTuple_GET_ITEM(PyList_GET_ITEM(items, i), 1);
      if (Py_TYPE(v) != &PyType_Type ||
          !PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(v), &CNode_Type))
        continue;
      PyObject *rules = PyObject_GetAttr(v, rules_name);
      PyObject *it = rules ? PyObject_GetIter(rules) : nullptr;
      Py_XDECREF(rules);
      if (!it) {
        Py_DECREF(items);
        goto fail;
      }
      PyObject *rule;
      while ((rule = PyIter_Next(it))) {
        PyObject *parts = PyUnicode_Split(rule, Str(":"), 1);
        Py_DECREF(rule);
        PyObject *name = parts ? PyObject_CallMethod(PyList_GET_ITEM(parts, 0), "strip", nullptr) : nullptr;
        Py_XDECREF(parts);
        if (!name || PyObject_SetItem(cls_for_state, name, v) < 0) {
          Py_XDECREF(name);
          break;
        }
        Py_DECREF(name);
      }
      Py_DECREF(it);
      if (PyErr_Occurred()) {
        Py_DECREF(items);
        goto fail;
      }
    }
    Py_DECREF(items);
  }
  // 3-5.
  {
    n2s = PyObject_GetAttrString(self->_fGrammar, "number2symbol");
    if (!n2s) goto fail;
    PyObject *keys = PyMapping_Keys(n2s);
    if (!keys) goto fail;
    Py_ssize_t top = -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys); i++) {
      Py_ssize_t k = PyLong_AsSsize_t(PyList_GET_ITEM(keys, i));
      if (k == -1 && PyErr_Occurred()) {
        Py_DECREF(keys);
        goto fail;
      }
      if (k > top) top = k;
    }
    Py_DECREF(keys);
    if (top < 0) {
      PyErr_SetString(PyExc_ValueError, "max() arg is an empty sequence");
      goto fail;
    }
    PyObject *token = ModuleAttr("token");
    if (!token) goto fail;
    tok_name = PyObject_GetAttrString(token, "tok_name");
    Py_DECREF(token);
    if (!tok_name) goto fail;
    result = PyList_New(top + 1);
    if (!result) goto fail;
    for (Py_ssize_t i = 0; i <= top; i++) {
      PyObject *num = PyLong_FromSsize_t(i);
      if (!num) goto fail;
      PyObject *name = PyObject_CallMethod(n2s, "get", "O", num);
      if (name == Py_None) {
        Py_DECREF(name);
        name = PyObject_CallMethod(tok_name, "get", "O", num);
      }
      Py_DECREF(num);
      if (!name) goto fail;
      PyObject *cls = PyObject_CallMethod(cls_for_state, "get", "OO", name, reinterpret_cast<PyObject *>(&CNode_Type));
      // An ellipsis is an atom of its own, and the tree keeps it as its
      // token alone: it is an expression like a name or a number leaf, not
      // a plain node (a hint "x: ...", a tuple "..., ..." were refused).
      const bool ellipsis = cls == reinterpret_cast<PyObject *>(&CNode_Type) && PyUnicode_Check(name) &&
                            PyUnicode_CompareWithASCIIString(name, "ELLIPSIS") == 0;
      Py_DECREF(name);
      if (!cls) goto fail;
      if (cls == Py_None || ellipsis) {
        Py_DECREF(cls);
        cls = NewRef(reinterpret_cast<PyObject *>(&CExpression_Type));
      }
      PyList_SET_ITEM(result, i, cls);
    }
  }
  Py_DECREF(cls_for_state);
  Py_DECREF(n2s);
  Py_DECREF(tok_name);
  return result;
fail:
  Py_XDECREF(result);
  Py_XDECREF(cls_for_state);
  Py_XDECREF(n2s);
  Py_XDECREF(tok_name);
  return nullptr;
}

// ---------------------------------------------------------------------------
// Token feeding and tree building

PyObject *DiscardNode(P *self, PyObject *node) {
  if (!PyObject_TypeCheck(self->_fNodeFactory, &CNodeFactory_Type)) {
    CannotConvert(self->_fNodeFactory, &CNodeFactory_Type);
    return nullptr;
  }
  if (node != Py_None && !IsNode(node)) {
    CannotConvert(node, &CNode_Type);
    return nullptr;
  }
  if (node == Py_None) return NoneHasNoAttr("fClsInfo");
  CNodeFactoryObject *f = Factory(self);
  return f->vtab->DiscardNodes(f, N(node));
}

// The last type of a parser object found to be a Parser, when it is a static
// type (whose bases never change and which is never freed).
PyTypeObject *gKnownParserType = nullptr;

quickgrammar::Parser *GrammarParser(P *self) {
  PyTypeObject *tp = Py_TYPE(self->_fParser);
  if (tp != gKnownParserType) {
    if (!PyObject_TypeCheck(self->_fParser, gParserType)) {
      CannotConvert(self->_fParser, gParserType);
      return nullptr;
    }
    if (!(tp->tp_flags & Py_TPFLAGS_HEAPTYPE)) gKnownParserType = tp;
  }
  return reinterpret_cast<quickgrammar::Parser *>(self->_fParser);
}

inline int Feed(quickgrammar::Parser *gp, int type, PyObject *text, PyObject *context) {
  return gp->vtab->addtoken(gp, type, text, context, 0) == -2 ? -1 : 0;
}

// Token indices as int objects, made once each when first asked for (new
// reference; null with an exception set). The bound covers the long
// statements (tables of literals) too, whose tokens would otherwise each
// make and release an int; the slots of indices never reached stay empty.
constexpr Py_ssize_t kIndexInts = Py_ssize_t{1} << 14;
PyObject *gIndexInts[kIndexInts];

inline PyObject *IndexInt(Py_ssize_t i) {
  if (i < 0 || i >= kIndexInts) return PyLong_FromSsize_t(i);
  PyObject *o = gIndexInts[i];
  if (!o) {
    o = PyLong_FromSsize_t(i);
    if (!o) return nullptr;
    gIndexInts[i] = o;
  }
  return NewRef(o);
}

[[gnu::noinline]] int FeedIndexedSlow(quickgrammar::Parser *gp, int type, PyObject *text, Py_ssize_t i) {
  PyObject *ctx = IndexInt(i);
  if (!ctx) return -1;
  int rc = Feed(gp, type, text, ctx);
  Py_DECREF(ctx);
  return rc;
}

// Feeds a token whose context is its index: the parser takes its own
// reference to what it keeps, so a table int is passed borrowed.
inline int FeedIndexed(quickgrammar::Parser *gp, int type, PyObject *text, Py_ssize_t i) {
  if (i >= 0 && i < kIndexInts && gIndexInts[i]) return Feed(gp, type, text, gIndexInts[i]);
  return FeedIndexedSlow(gp, type, text, i);
}

PyObject *AddTokenList(P *self, PyObject *tok_list, PyObject *context) {
  quickgrammar::Parser *gp = GrammarParser(self);
  if (!gp) return nullptr;
  if (tok_list == Py_None) return NotIterable();
  Items it;
  if (GetItems(tok_list, &it) < 0) return nullptr;
  PyObject *keep = NewRef(tok_list);
  for (Py_ssize_t i = 0; i < it.n && i < Py_SIZE(keep); i++) {
    PyObject *text = it.v[i];
    Py_INCREF(text);
    int ty = TokType(text);
    if (ty < 0 || Feed(gp, ty, text, context) < 0) {
      Py_DECREF(text);
      Py_DECREF(keep);
      return nullptr;
    }
    Py_DECREF(text);
    if (PyList_Check(keep)) GetItems(keep, &it);
  }
  Py_DECREF(keep);
  return NoneRef();
}

// Synthetic tokens fed around a statement (texts the grammar needs to accept
// it on its own). Each text's interned object and token id are found once.
struct SynthTokens {
  const char *texts[8];
  PyObject *objs[8] = {};
  int types[8] = {};
  int n = 0;
  bool ready = false;
};

// 0, or -1 with an exception set.
[[gnu::noinline]] int MakeSynth(SynthTokens &s) {
  int n = 0;
  for (; n < 8 && s.texts[n]; n++) {
    PyObject *o = Str(s.texts[n]);
    if (!o) return -1;
    int ty = TokType(o);
    if (ty < 0) return -1;
    s.objs[n] = o;
    s.types[n] = ty;
  }
  s.n = n;
  s.ready = true;
  return 0;
}

// 0, or -1 with an exception set.
inline int ReadySynth(SynthTokens &s) { return s.ready ? 0 : MakeSynth(s); }

// Feeds the texts, all with the context ctx_i, through _AddTokenList (its
// work done here directly while it is this class's own).
int AddTokenTexts(P *self, SynthTokens &synth, Py_ssize_t ctx_i) {
  if (ReadySynth(synth) < 0) return -1;
  if (PV(self)->_AddTokenList == AddTokenList) {
    quickgrammar::Parser *gp = GrammarParser(self);
    if (!gp) return -1;
    PyObject *ctx = IndexInt(ctx_i);
    if (!ctx) return -1;
    for (int i = 0; i < synth.n; i++)
      if (Feed(gp, synth.types[i], synth.objs[i], ctx) < 0) {
        Py_DECREF(ctx);
        return -1;
      }
    Py_DECREF(ctx);
    return 0;
  }
  PyObject *lst = PyList_New(synth.n);
  if (!lst) return -1;
  for (int i = 0; i < synth.n; i++) PyList_SET_ITEM(lst, i, NewRef(synth.objs[i]));
  PyObject *ctx = PyLong_FromSsize_t(ctx_i);
  PyObject *r = ctx ? PV(self)->_AddTokenList(self, lst, ctx) : nullptr;
  Py_XDECREF(ctx);
  Py_DECREF(lst);
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

SynthTokens gSynthTry{{"try", ":", "pass", "\n"}};
SynthTokens gSynthIf{{"if", "0", ":", "pass", "\n"}};
SynthTokens gSynthDots{{".", ".", "."}};
SynthTokens gSynthPassFinally{{"pass", "\n", "finally", ":", "pass"}};
SynthTokens gSynthFinally{{"\n", "finally", ":", "pass"}};
SynthTokens gSynthFunction{{"\n", "def", "function", "(", ")", ":", "pass"}};
SynthTokens gSynthPass{{"pass"}};
SynthTokens gSynthNewline{{"\n"}};

int ShouldSkipSlash(P *self, int tok_i, PyObject *positions) {
  if (positions == Py_None) return 1;
  Py_ssize_t n = PyObject_Length(positions);
  if (n < 0) return -2;
  if (tok_i >= n) return 0;
  if (tok_i + 1 == n) return 1;
  auto row_of = [&](Py_ssize_t i, PyObject **out) -> int {
    PyObject *pos = PySequence_GetItem(positions, i);
    if (!pos) return -1;
    *out = PySequence_GetItem(pos, 0);
    Py_DECREF(pos);
    return *out ? 0 : -1;
  };
  PyObject *a, *b;
  if (row_of(tok_i + 1, &b) < 0) return -2;
  if (row_of(tok_i, &a) < 0) {
    Py_DECREF(b);
    return -2;
  }
  int gt = PyObject_RichCompareBool(b, a, Py_GT);
  Py_DECREF(a);
  Py_DECREF(b);
  return gt < 0 ? -2 : gt;
}

// The next non-skip token from start, for the "async def" test.
PyObject *NextNonRemovedTokenInTuple(const Items &it, Py_ssize_t start) {
  for (Py_ssize_t j = start; j < it.n; j++) {
    PyObject *t = it.v[j];
    if (PyUnicode_Check(t) && PyUnicode_GET_LENGTH(t) > 0) {
      Py_UCS4 c = PyUnicode_READ_CHAR(t, 0);
      if (c == '\\' || c == '#') continue;
    }
    return t;
  }
  return nullptr;
}

// del children[0] of a node's children list. An exact list is shifted in
// place, keeping its storage; 0, or -1 with an exception set.
int PopFirstChild(PyObject *children) {
  if (!PyList_CheckExact(children)) return PySequence_DelItem(children, 0);
  Py_ssize_t n = PyList_GET_SIZE(children);
  if (n < 1) {
    PyErr_SetString(PyExc_IndexError, "list assignment index out of range");
    return -1;
  }
  PyObject **items = reinterpret_cast<PyListObject *>(children)->ob_item;
  PyObject *gone = items[0];
  for (Py_ssize_t i = 1; i < n; i++) items[i - 1] = items[i];
  Py_SET_SIZE(children, n - 1);
  Py_DECREF(gone);
  return 0;
}

// A decorator statement's node (owned; stolen): when it has two children,
// the first one taken out and the rest given back to the factory. The node
// to return, or null with an exception set.
PyObject *UnwrapDecorated(CNodeFactoryObject *fac, PyObject *node) {
  if (!IsNode(node) || Count(N(node)) != 2) return node;
  PyObject *inner = NewRef(PyList_GET_ITEM(N(node)->fChildren, 0));
  if (PopFirstChild(N(node)->fChildren) < 0) {
    Py_DECREF(inner);
    Py_DECREF(node);
    return nullptr;
  }
  PyObject *d = fac->vtab->DiscardNodes(fac, N(node));
  Py_DECREF(node);
  if (!d) {
    Py_DECREF(inner);
    return nullptr;
  }
  Py_DECREF(d);
  return inner;
}

// The symbol number of simple_stmt in a grammar, -1 when it has none; a few
// grammars' answers are kept (each with a reference to its grammar).
int SimpleStmtNumber(PyObject *grammar) {
  struct Slot {
    PyObject *grammar = nullptr;
    int number = -1;
  };
  static Slot slots[4];
  static int next = 0;
  for (const Slot &s : slots)
    if (s.grammar == grammar) return s.number;
  int number = -1;
  PyObject *s2n = PyObject_GetAttrString(grammar, "symbol2number");
  PyObject *num = s2n ? PyObject_GetItem(s2n, Str("simple_stmt")) : nullptr;
  if (num && tvb::AsInt(num, &number) < 0) number = -1;
  Py_XDECREF(num);
  Py_XDECREF(s2n);
  PyErr_Clear();
  Slot &s = slots[next];
  next = (next + 1) % 4;
  Py_INCREF(grammar);
  Py_XSETREF(s.grammar, grammar);
  s.number = number;
  return number;
}

// Whether the closing NEWLINE of a statement whose simple statement stands
// alone may make no node: the converter is this parser's native factory, and
// the simple_stmt that the NEWLINE would have been dropped from has a class
// record (its conversion could fail otherwise).
bool NewlineMayBeLeftOut(P *self) {
  PyObject *fo = self->_fNodeFactory;
  if (!Py_IS_TYPE(fo, &CNodeFactory_Type)) return false;
  int s = SimpleStmtNumber(self->_fGrammar);
  PyObject *list = Factory(self)->_fClassInfoList;
  return s >= 0 && PyList_Check(list) && s < PyList_GET_SIZE(list) &&
         Py_IS_TYPE(PyList_GET_ITEM(list, s), &CNodeClassInfo_Type);
}

// What the token loop of a statement found: its first token fed, whether it
// is a decorator, the last id fed and the ids fed (IdBit).
struct StatementFeed {
  PyObject *first = nullptr;  // borrowed from toks (or a static text)
  bool decorator = false;
  int last = -1;
  uint64_t fed_ids = 0;
};

// The tokens of a statement fed straight to the grammar parser.
struct ParserSink {
  P *self;
  quickgrammar::Parser *gp;
  int Feed(int id, PyObject *text, Py_ssize_t i) { return FeedIndexed(gp, id, text, i); }
  int Texts(SynthTokens &synth, Py_ssize_t i) { return AddTokenTexts(self, synth, i); }
};

// A token to feed: its id, text (borrowed) and the index its context is,
// with that index's int of the table.
struct FedTok {
  int id;
  PyObject *text;
  Py_ssize_t ctx;
  PyObject *ctx_int;
};

// Statements of up to this many tokens fed (the closing NEWLINE and end
// marker apart) may have their conversions kept.
constexpr int kMemoMaxToks = 48;
constexpr int kMemoMaxFed = kMemoMaxToks + 2;
constexpr int kMemoMaxOps = 2 * kMemoMaxFed;

// A grammar whose statements' conversions may be kept: held while it has a
// slot here; `gen` tells a slot's grammars apart.
struct MemoGrammar {
  PyObject *grammar = nullptr;
  uint32_t gen = 0;
  bool usable = false;
  int name_type = -1;
  struct Keyword {
    char text[16];
    int len;
    int label;
  };
  std::vector<Keyword> keywords;  // by length, then first character
  // [length][first character] -> [begin, end) of keywords, as begin | end << 16
  uint32_t range[17][128];

  // The label of a keyword text (an exact str), or -1.
  int Find(PyObject *s) const {
    if (!PyUnicode_IS_COMPACT_ASCII(s)) return -1;
    Py_ssize_t len = PyUnicode_GET_LENGTH(s);
    if (len < 1 || len > 16) return -1;
    const char *d = static_cast<const char *>(PyUnicode_DATA(s));
    const uint32_t r = range[len][static_cast<unsigned char>(d[0]) & 127];
    for (uint32_t i = r & 0xffff, e = r >> 16; i < e; i++)
      if (std::memcmp(keywords[i].text, d, static_cast<size_t>(len)) == 0) return keywords[i].label;
    return -1;
  }

  void Index() {
    std::sort(keywords.begin(), keywords.end(), [](const Keyword &a, const Keyword &b) {
      return a.len != b.len ? a.len < b.len : static_cast<unsigned char>(a.text[0]) < static_cast<unsigned char>(b.text[0]);
    });
    std::memset(range, 0, sizeof range);
    for (size_t i = 0; i < keywords.size(); i++) {
      uint32_t &r = range[keywords[i].len][static_cast<unsigned char>(keywords[i].text[0]) & 127];
      if ((r & 0xffff) == (r >> 16)) r = static_cast<uint32_t>(i);
      r = (r & 0xffff) | static_cast<uint32_t>(i + 1) << 16;
    }
  }
};

// The label of a name token that is a keyword of the grammar, -1 for any
// other token, -2 for a name that is no exact str.
inline int MemoKeywordLabel(const MemoGrammar *mg, int id, PyObject *text) {
  if (id != mg->name_type || !PyUnicode_Check(text)) return -1;
  if (!PyUnicode_CheckExact(text)) return -2;
  return mg->Find(text);
}


// The tokens of a statement gathered instead of fed, with the words of
// their labels (see ParseKept); -3 (no exception) when they cannot be kept.
struct GatherSink {
  const MemoGrammar *mg;
  int n = 0;
  int room = kMemoMaxToks;  // kMemoMaxFed for the closing NEWLINE and end marker
  Py_ssize_t last_ctx = -1;
  FedTok v[kMemoMaxFed];
  uint32_t key[kMemoMaxFed];
  [[gnu::always_inline]] int Feed(int id, PyObject *text, Py_ssize_t i) {
    if (n >= room || static_cast<unsigned>(id) >= (1u << 24) || static_cast<size_t>(i) >= kIndexInts) return -3;
    int lab = -1;
    if (id == kName) {
      lab = MemoKeywordLabel(mg, id, text);
      if (lab == -2) return -3;
    }
    PyObject *ctx = gIndexInts[i];
    if (!ctx) [[unlikely]] {
      if (!(ctx = IndexInt(i))) return -1;
      Py_DECREF(ctx);  // the table keeps it
    }
    const uint32_t w = lab >= 0 ? (1u << 24) | static_cast<uint32_t>(lab) : static_cast<uint32_t>(id);
    key[n] = (w << 1) | (last_ctx == i ? 1u : 0u);
    last_ctx = i;
    v[n++] = FedTok{id, text, i, ctx};
    return 0;
  }
  int Texts(SynthTokens &synth, Py_ssize_t i) {
    if (ReadySynth(synth) < 0) return -1;
    for (int k = 0; k < synth.n; k++)
      if (Feed(synth.types[k], synth.objs[k], i) < 0) return -3;
    return 0;
  }
};

// The tokens of a statement and the synthetic ones around them, up to the
// closing NEWLINE, given to `sink`: 0, -1 with an exception set, or the
// sink's own failure.
template <class Sink>
int FeedStatement(P *self, const Items &it, int in_async_def, PyObject *positions, Sink &sink, StatementFeed &sf) {
  const Py_ssize_t n = it.n;
  // The token objects were made when the file was split, most often long
  // before, and the slots of their ids lie anywhere in the table: both are
  // asked for a few tokens ahead, so that they are in the cache when their
  // turn comes. The slots found so are kept for the tokens' turns.
  constexpr Py_ssize_t kAhead = 4;
  TokTypeSlot *ahead[kAhead];
  auto ask = [&](Py_ssize_t j) {
    __builtin_prefetch(it.v[j]);
    TokTypeSlot *s = &TokTypeSlotOf(it.v[j]);
    __builtin_prefetch(s);
    ahead[j & (kAhead - 1)] = s;
  };
  for (Py_ssize_t i = 0; i < n && i < kAhead; i++) ask(i);
  int rc;
  for (Py_ssize_t i = 0; i < n; i++) {
    TokTypeSlot &slot = *ahead[i & (kAhead - 1)];  // TokTypeSlotOf(it.v[i])
    if (i + kAhead < n) ask(i + kAhead);
    PyObject *tok = it.v[i];
    if (tok == Py_None) continue;
    if (!PyUnicode_Check(tok)) {
      tvb::RaiseExpected("unicode", tok);
      return -1;
    }
    // TokType, its cache looked up here first.
    int t = slot.text == tok ? slot.type : TokType(tok);
    if (t < 0) return -1;
    int id = -1;
    bool fed_async = false;
    if (!sf.first) {
      // The names tested here all start with 'e', 'f' or 'a'.
      bool maybe_kw = t == kName;
      if (maybe_kw && PyUnicode_IS_COMPACT_ASCII(tok)) {
        char c = static_cast<const char *>(PyUnicode_DATA(tok))[0];
        maybe_kw = c == 'e' || c == 'f' || c == 'a';
      }
      if (!maybe_kw) {
        if (t == kAt) sf.decorator = true;
      } else if (Eq(tok, "elif")) {
        tok = Str("if");
      } else if (Eq(tok, "except") || Eq(tok, "finally")) {
        if ((rc = sink.Texts(gSynthTry, i)) < 0) return rc;
      } else if (Eq(tok, "else")) {
        if ((rc = sink.Texts(gSynthIf, i)) < 0) return rc;
      } else if (!in_async_def && Eq(tok, "async")) {
        PyObject *nxt = NextNonRemovedTokenInTuple(it, i + 1);
        id = (nxt && Eq(nxt, "def")) ? kAsync : t;
        fed_async = true;
      }
    }
    if (!fed_async) {
      if (in_async_def && t == kName) {
        id = Eq(tok, "async") ? kAsync : Eq(tok, "await") ? kAwait : kName;
      } else if (t == kComment) {
        continue;
      } else if (t == kBackslash) {
        int skip = PV(self)->_ShouldSkipSlash(self, static_cast<int>(i), positions);
        if (skip == -2) return -1;
        if (skip) continue;
        id = kBackslash;
      } else if (t == kEllipsis && !self->_fPy3Grammar) {
        if ((rc = sink.Texts(gSynthDots, i)) < 0) return rc;
        if (!sf.first) sf.first = tok;
        continue;
      } else {
        id = t;
      }
    }
    if ((rc = sink.Feed(id, tok, i)) < 0) return rc;
    sf.last = id;
    sf.fed_ids |= IdBit(id);
    if (!sf.first) sf.first = tok;
  }
  // Trailing synthetic tokens.
  if (sf.first && Eq(sf.first, "try")) {
    if ((rc = sink.Texts(sf.last == kColon ? gSynthPassFinally : gSynthFinally, n)) < 0) return rc;
  } else if (sf.decorator) {
    if ((rc = sink.Texts(gSynthFunction, n)) < 0) return rc;
  } else if (sf.last == kColon) {
    if (ReadySynth(gSynthPass) < 0) return -1;
    if ((rc = sink.Feed(kName, gSynthPass.objs[0], n)) < 0) return rc;
  }
  if (ReadySynth(gSynthNewline) < 0) return -1;
  return 0;
}

// The statement's node from the root the grammar parser gave (owned;
// stolen): the statement's own node when file_input was left out, else the
// first child of the file_input node before its end marker.
PyObject *StatementNode(P *self, PyObject *result, const EndmarkerDrop &drop, bool decorator) {
  PyObject *root;
  CNodeFactoryObject *fac = Factory(self);
  if (drop.dropped && result != drop.multi && IsNode(result)) {
    // The statement's own node: what the file_input node would have held
    // before the end marker.
    return decorator ? UnwrapDecorated(fac, result) : result;
  }
  if (Py_TYPE(result) == &PyTuple_Type) {
    root = O(fac->vtab->RecursiveConvert(fac, result));
    Py_DECREF(result);
    if (!root) return nullptr;
  } else {
    root = result;
  }
  if (!IsNode(root)) {
    CannotConvert(root, &CNode_Type);
    Py_DECREF(root);
    return nullptr;
  }
  CNodeObject *r = N(root);
  PyObject *node = nullptr;
  if (Count(r) == 2) {
    PyObject *second = PyList_GET_ITEM(r->fChildren, 1);
    if (IsNode(second) && N(second)->fClsInfo != Py_None &&
        reinterpret_cast<CNodeClassInfoObject *>(N(second)->fClsInfo)->fNodeType == kEndmarker) {
      node = NewRef(PyList_GET_ITEM(r->fChildren, 0));
      if (PopFirstChild(r->fChildren) < 0) {
        Py_DECREF(node);
        Py_DECREF(root);
        return nullptr;
      }
    }
  }
  PyObject *d = fac->vtab->DiscardNodes(fac, r);
  Py_DECREF(root);
  if (!d) {
    Py_XDECREF(node);
    return nullptr;
  }
  Py_DECREF(d);
  if (!node) return NoneRef();
  return decorator ? UnwrapDecorated(fac, node) : node;
}

// ---------------------------------------------------------------------------
// Kept conversions.
//
// The grammar parser's steps depend on nothing but the grammar labels of the
// tokens fed: two statements whose tokens have the same labels are parsed
// alike, and the converter is asked for the same nodes in the same order
// (the texts and contexts of their tokens apart). For the parser's own
// converter and node factory, the conversions asked for while a statement is
// parsed are kept, by the labels of its tokens; a later statement with the
// same labels has its nodes made by those conversions again, without the
// grammar parser.

constexpr int kMemoGrammars = 4;
MemoGrammar gMemoGrammars[kMemoGrammars];
int gMemoGrammarNext = 0;
uint32_t gMemoGen = 0;

// Reads the keywords of a grammar: false when one is not a short ASCII text
// with a label of the name token (or the grammar has no such tables).
bool ReadMemoKeywords(PyObject *grammar, MemoGrammar &g) {
  PyObject *kws = PyObject_GetAttrString(grammar, "keywords");
  PyObject *labels = kws ? PyObject_GetAttrString(grammar, "labels") : nullptr;
  bool ok = kws && labels && PyDict_CheckExact(kws) && PyList_CheckExact(labels);
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  while (ok && PyDict_Next(kws, &pos, &k, &v)) {
    long lab = PyLong_Check(v) ? PyLong_AsLong(v) : -1;
    ok = PyUnicode_CheckExact(k) && PyUnicode_IS_COMPACT_ASCII(k) && PyUnicode_GET_LENGTH(k) >= 1 &&
         PyUnicode_GET_LENGTH(k) <= 16 && lab >= 0 && lab < PyList_GET_SIZE(labels);
    if (!ok) break;
    PyObject *entry = PyList_GET_ITEM(labels, lab);
    long ty = -1;
    if (PyTuple_CheckExact(entry) && PyTuple_GET_SIZE(entry) >= 1 && PyLong_Check(PyTuple_GET_ITEM(entry, 0)))
      ty = PyLong_AsLong(PyTuple_GET_ITEM(entry, 0));
    ok = ty >= 0 && (g.name_type < 0 || g.name_type == ty);
    if (!ok) break;
    g.name_type = static_cast<int>(ty);
    MemoGrammar::Keyword kw{};
    kw.len = static_cast<int>(PyUnicode_GET_LENGTH(k));
    std::memcpy(kw.text, PyUnicode_DATA(k), static_cast<size_t>(kw.len));
    kw.label = static_cast<int>(lab);
    g.keywords.push_back(kw);
  }
  Py_XDECREF(kws);
  Py_XDECREF(labels);
  PyErr_Clear();
  ok = ok && g.name_type == kName && g.keywords.size() < 30000;
  if (ok) g.Index();
  return ok;
}

// The slot of a grammar (taking the oldest when it has none), or null when
// its statements' conversions are not kept.
[[gnu::noinline]] MemoGrammar *NewMemoGrammar(PyObject *grammar) {
  MemoGrammar &g = gMemoGrammars[gMemoGrammarNext];
  gMemoGrammarNext = (gMemoGrammarNext + 1) % kMemoGrammars;
  PyObject *old = g.grammar;
  g.grammar = NewRef(grammar);
  g.gen = ++gMemoGen;
  g.name_type = -1;
  g.keywords.clear();
  g.usable = ReadMemoKeywords(grammar, g);
  Py_XDECREF(old);
  return &g;
}

inline MemoGrammar *MemoGrammarOf(PyObject *grammar) {
  for (MemoGrammar &g : gMemoGrammars)
    if (g.grammar == grammar) return g.usable ? &g : nullptr;
  MemoGrammar *g = NewMemoGrammar(grammar);
  return g->usable ? g : nullptr;
}

// One conversion: of fed token `ref` (n < 0), or of a symbol of `type` with
// the last n nodes made as its children and the context of fed token `ref`
// (-1: None).
struct MemoOp {
  int32_t type;
  int16_t n;
  int16_t ref;
};

struct MemoEntry {
  uint64_t hash = 0;
  uint64_t seen = 0;  // the labels last parsed here without being kept: kept when they come again
  uint32_t gen = 0;  // of the grammar; 0: empty
  int32_t start = 0;
  uint8_t flags = 0;
  uint8_t nkey = 0;
  uint8_t nops = 0;
  uint8_t newline_at = 0;  // the conversions before the closing NEWLINE is fed
  uint8_t end_at = 0;      // and before the end marker is
  uint32_t *key = nullptr;  // nkey label words, then the conversions
  const MemoOp *Ops() const { return reinterpret_cast<const MemoOp *>(key + nkey); }
};
constexpr size_t kMemoSlots = 8192;
MemoEntry gMemo[kMemoSlots];

}  // namespace

namespace {

// The value of a context that may be a token index int of the table, or -1.
inline Py_ssize_t ContextIndex(PyObject *ctx) {
  if (!PyLong_CheckExact(ctx)) return -1;
  const Py_ssize_t size = Py_SIZE(ctx);
  if (size == 0) return 0;
  if (size != 1) return -1;  // negative, or above the table's bound
  return static_cast<Py_ssize_t>(reinterpret_cast<PyLongObject *>(ctx)->ob_digit[0]);
}

}  // namespace

// The recording of a statement's conversions (see gParseRecorder).
struct ParseRecorder {
  P *parser;
  const FedTok *fed;
  int cur = -1;       // the fed token being fed
  bool ok = true;     // what was recorded may be kept
  int nops = 0;
  MemoOp ops[kMemoMaxOps];
  int nsim = 0;
  PyObject *sim[kMemoMaxFed];  // the nodes made and not yet taken as children (borrowed)
};
ParseRecorder *gParseRecorder = nullptr;

PyObject *RecordConvert(ParseRecorder *rec, quickgrammar::NodeConverter *conv, PyObject *first, int type,
                        PyObject *value, PyObject *context, PyObject *children) {
  PyObject *r = ParserConvertUnrecorded(conv, first, type, value, context, children);
  if (!r || !rec->ok || reinterpret_cast<P *>(conv) != rec->parser) return r;
  MemoOp op{type, -1, 0};
  if (!children || children == Py_None) {
    rec->ok = rec->cur >= 0 && rec->fed[rec->cur].id == type &&
              rec->fed[rec->cur].text == (value ? value : Py_None) && context &&
              rec->fed[rec->cur].ctx_int == context;
    op.ref = static_cast<int16_t>(rec->cur);
  } else {
    // The children are the last nodes made, in order.
    Py_ssize_t n = PyList_CheckExact(children) ? PyList_GET_SIZE(children) : -1;
    rec->ok = n >= 0 && n <= rec->nsim;
    for (Py_ssize_t k = 0; rec->ok && k < n; k++)
      rec->ok = PyList_GET_ITEM(children, k) == rec->sim[rec->nsim - n + k];
    if (rec->ok) {
      rec->nsim -= static_cast<int>(n);
      op.n = static_cast<int16_t>(n);
      op.ref = -1;
      if (context && context != Py_None) {
        // The contexts fed go up with the tokens: the first token fed with
        // this one, found by halves.
        const Py_ssize_t v = ContextIndex(context);
        int lo = 0, hi = rec->cur;
        while (lo < hi) {
          int mid = (lo + hi) / 2;
          if (rec->fed[mid].ctx < v)
            lo = mid + 1;
          else
            hi = mid;
        }
        rec->ok = v >= 0 && rec->cur >= 0 && rec->fed[lo].ctx == v && gIndexInts[v] == context;
        op.ref = static_cast<int16_t>(lo);
      } else {
        rec->ok = context == Py_None;
      }
    }
  }
  if (rec->ok && rec->nops < kMemoMaxOps && (r == Py_None || rec->nsim < kMemoMaxFed)) {
    rec->ops[rec->nops++] = op;
    if (r != Py_None) rec->sim[rec->nsim++] = r;
  } else {
    rec->ok = false;
  }
  return r;
}

namespace {

// Children lists of kept conversions, handed out again once nothing but
// this pool holds them. Each statement's replay takes them from the first
// on: those of the statement before, let go with its tree, are still in the
// cache with the nodes they held, where the lists handed out longest ago
// are not.
constexpr size_t kReplayLists = 256;
PyObject *gReplayLists[kReplayLists];
size_t gReplayListNext = 0;

// A list of the n items (their references move into it), or null with an
// exception set (the items then let go).
PyObject *ReplayChildren(PyObject **items, Py_ssize_t n) {
  for (int tries = 0; tries < 2; tries++) {
    size_t i = gReplayListNext;
    gReplayListNext = (i + 1) % kReplayLists;
    PyObject *l = gReplayLists[i];
    if (!l) {
      l = PyList_New(n);
      if (!l) break;
      for (Py_ssize_t k = 0; k < n; k++) PyList_SET_ITEM(l, k, items[k]);
      gReplayLists[i] = NewRef(l);
      return l;
    }
    if (Py_REFCNT(l) != 1) continue;
    PyListObject *lo = reinterpret_cast<PyListObject *>(l);
    // Emptied before its old items are let go, as the grammar parser's
    // pooled lists are.
    Py_ssize_t m = Py_SIZE(l);
    Py_SET_SIZE(l, 0);
    for (Py_ssize_t k = 0; k < m; k++) Py_DECREF(lo->ob_item[k]);
    if (Py_REFCNT(l) != 1 || Py_SIZE(l) != 0) continue;
    if (lo->allocated < n) {
      PyObject **grown = static_cast<PyObject **>(PyMem_Realloc(lo->ob_item, static_cast<size_t>(n) * sizeof(PyObject *)));
      if (!grown) break;
      lo->ob_item = grown;
      lo->allocated = n;
    }
    for (Py_ssize_t k = 0; k < n; k++) lo->ob_item[k] = items[k];
    Py_SET_SIZE(l, n);
    return NewRef(l);
  }
  PyObject *l = PyList_New(n);
  if (!l) {
    for (Py_ssize_t k = 0; k < n; k++) Py_DECREF(items[k]);
    return nullptr;
  }
  for (Py_ssize_t k = 0; k < n; k++) PyList_SET_ITEM(l, k, items[k]);
  return l;
}

PyObject *const kNotKept = reinterpret_cast<PyObject *>(&gMemo[0]);  // a result that is no object

// Makes a statement's nodes by kept conversions: the root (new reference),
// null with an exception set, or kNotKept when they do not fit (nothing is
// left made then).
PyObject *Replay(P *self, const MemoEntry &e, const FedTok *fed, EndmarkerDrop &drop, bool drop_newline) {
  quickgrammar::NodeConverter *conv = reinterpret_cast<quickgrammar::NodeConverter *>(self);
  PyObject *grammar = self->_fGrammar;
  PyObject *made[kMemoMaxFed];
  int nm = 0;
  EndmarkerDrop *outer = gEndmarkerDrop;
  // The conversions are copied: code run by a conversion (a node class of
  // Python's) may parse statements whose conversions take this entry's place.
  MemoOp ops[kMemoMaxOps];
  const int nops = e.nops, newline_at = e.newline_at, end_at = e.end_at;
  std::memcpy(ops, e.Ops(), sizeof(MemoOp) * static_cast<size_t>(nops));
  PyObject *failed = kNotKept;  // until all are made; null once one fails
  gReplayListNext = 0;
  for (int i = 0;; i++) {
    if (i == newline_at) {
      drop.newline = drop_newline;
      if (drop.newline) gEndmarkerDrop = &drop;
    }
    if (i == end_at) {
      drop.newline = drop.newline_left = false;
      gEndmarkerDrop = &drop;
    }
    if (i == nops) {
      if (nm == 1) {
        gEndmarkerDrop = outer;
        return made[0];
      }
      break;
    }
    const MemoOp &op = ops[i];
    PyObject *r;
    if (op.n < 0) {
      const FedTok &f = fed[op.ref];
      r = ParserConvertUnrecorded(conv, grammar, f.id, f.text, f.ctx_int, Py_None);
    } else {
      if (op.n > nm) break;
      PyObject *ctx = op.ref < 0 ? Py_None : fed[op.ref].ctx_int;
      nm -= op.n;
      PyObject *children = ReplayChildren(made + nm, op.n);
      if (!children) {
        failed = nullptr;
        break;
      }
      r = ParserConvertUnrecorded(conv, grammar, op.type, Py_None, ctx, children);
      Py_DECREF(children);
    }
    if (!r) {
      failed = nullptr;
      break;
    }
    if (r == Py_None) {
      Py_DECREF(r);
    } else if (nm < kMemoMaxFed) {
      made[nm++] = r;
    } else {
      Py_DECREF(r);
      break;
    }
  }
  gEndmarkerDrop = outer;
  for (int k = 0; k < nm; k++) Py_DECREF(made[k]);
  return failed;
}

uint64_t HashWords(const uint32_t *w, int n, uint64_t h) {
  for (int i = 0; i < n; i++) h = (h + w[i]) * 0x9e3779b97f4a7c15ull;
  return h ^ (h >> 29);
}

// Whether this parser's statements may have their conversions kept: its own
// class's methods, its own converter and node factory, and a grammar parser
// of the built-in kind.
PyTypeObject *gMemoParserType = nullptr;

bool MemoUsable(P *self, quickgrammar::Parser *gp, PyObject *positions) {
  if (!Py_IS_TYPE(self, &CPGenParserImpl_Type) || PV(self) != &gCPGenParserImplVtab ||
      !Py_IS_TYPE(self->_fNodeFactory, &CNodeFactory_Type) || (positions != Py_None && !PyTuple_CheckExact(positions)))
    return false;
  PyTypeObject *tp = Py_TYPE(reinterpret_cast<PyObject *>(gp));
  if (tp != gMemoParserType) {
    if ((tp->tp_flags & Py_TPFLAGS_HEAPTYPE) || std::strcmp(tp->tp_name, "tervan.quickgrammar.GrammarParser") != 0)
      return false;
    gMemoParserType = tp;
  }
  return true;
}

// _ParseToksToNodeImpl by kept conversions, or by the grammar parser while
// its conversions are recorded: the statement's node, null with an
// exception set, or kNotKept when the usual road is to be taken (nothing
// has been fed then).
PyObject *ParseKept(P *self, quickgrammar::Parser *gp, const Items &it, int in_async_def, PyObject *positions) {
  MemoGrammar *mg = MemoGrammarOf(self->_fGrammar);
  if (!mg) return kNotKept;
  const uint32_t gen = mg->gen;
  GatherSink g;
  g.mg = mg;
  StatementFeed sf;
  int rc = FeedStatement(self, it, in_async_def, positions, g, sf);
  g.room = kMemoMaxFed;
  if (rc == 0) rc = g.Feed(kNewline, gSynthNewline.objs[0], it.n);
  if (rc == 0) rc = g.Feed(kEndmarker, Py_None, it.n);
  if (rc < 0) {
    // Gathered again by the usual road, which raises where it should.
    if (rc == -1) PyErr_Clear();
    return kNotKept;
  }
  const int nfed = g.n - 2;
  const uint32_t *key = g.key;
  EndmarkerDrop drop{self};
  const bool drop_newline = sf.first && !(sf.fed_ids & kSplitsSimpleStmt) && NewlineMayBeLeftOut(self);
  const int32_t start = self->_fFileInputNumber;
  const uint8_t flags = drop_newline ? 1 : 0;
  const uint64_t hash = HashWords(key, g.n, (static_cast<uint64_t>(gen) << 33) ^ (static_cast<uint64_t>(start) << 1) ^ flags);
  MemoEntry &e = gMemo[hash & (kMemoSlots - 1)];
  if (e.hash == hash && e.gen == gen && e.start == start && e.flags == flags && e.nkey == g.n &&
      std::memcmp(e.key, key, sizeof(uint32_t) * static_cast<size_t>(g.n)) == 0) {
    PyObject *result = Replay(self, e, g.v, drop, drop_newline);
    if (result != kNotKept) return result ? StatementNode(self, result, drop, sf.decorator) : nullptr;
    drop = EndmarkerDrop{self};
  }
  // Parsed, the conversions recorded.
  {
    PyObject *r = gp->vtab->setup(gp, start, 0);
    if (!r) return nullptr;
    Py_DECREF(r);
  }
  // Labels seen once are only noted: most statements' labels never come
  // again, and recording costs.
  const bool record = e.seen == hash;
  e.seen = hash;
  ParseRecorder rec;
  rec.parser = self;
  rec.fed = g.v;
  rec.ok = record;
  ParseRecorder *outer_rec = gParseRecorder;
  EndmarkerDrop *outer = gEndmarkerDrop;
  if (record) gParseRecorder = &rec;
  int newline_at = -1, end_at = -1;
  int frc = 0;
  for (int j = 0; j < nfed && frc == 0; j++) {
    rec.cur = j;
    frc = Feed(gp, g.v[j].id, g.v[j].text, g.v[j].ctx_int);
  }
  if (frc == 0) {
    // Nothing fed that could give the closing NEWLINE other company than
    // the one simple statement before it (see EndmarkerDrop).
    drop.newline = drop_newline;
    if (drop.newline) gEndmarkerDrop = &drop;
    newline_at = rec.nops;
    rec.cur = nfed;
    frc = Feed(gp, kNewline, gSynthNewline.objs[0], g.v[nfed].ctx_int);
    drop.newline = drop.newline_left = false;
    gEndmarkerDrop = &drop;
    end_at = rec.nops;
    rec.cur = nfed + 1;
    if (frc == 0) frc = Feed(gp, kEndmarker, Py_None, g.v[nfed + 1].ctx_int);
  }
  gEndmarkerDrop = outer;
  gParseRecorder = outer_rec;
  if (frc < 0) return nullptr;
  PyObject *result = gp->vtab->finish(gp, 0);
  if (!result) return nullptr;
  // (Kept unless the grammar lost its slot meanwhile, to code run by a
  // conversion.)
  if (rec.ok && rec.nsim == 1 && rec.sim[0] == result && rec.nops > 0 && mg->gen == gen) {
    size_t words = static_cast<size_t>(g.n) + (sizeof(MemoOp) / sizeof(uint32_t)) * static_cast<size_t>(rec.nops);
    uint32_t *data = static_cast<uint32_t *>(PyMem_RawMalloc(words * sizeof(uint32_t)));
    if (data) {
      std::memcpy(data, key, sizeof(uint32_t) * static_cast<size_t>(g.n));
      std::memcpy(data + g.n, rec.ops, sizeof(MemoOp) * static_cast<size_t>(rec.nops));
      PyMem_RawFree(e.key);
      e.key = data;
      e.hash = hash;
      e.gen = gen;
      e.start = start;
      e.flags = flags;
      e.nkey = static_cast<uint8_t>(g.n);
      e.nops = static_cast<uint8_t>(rec.nops);
      e.newline_at = static_cast<uint8_t>(newline_at);
      e.end_at = static_cast<uint8_t>(end_at);
    }
  }
  return StatementNode(self, result, drop, sf.decorator);
}

PyObject *ParseToksToNodeImpl(P *self, PyObject *toks, int in_async_def, PyObject *positions) {
  if (self->_fAsyncAlwaysKeyword) in_async_def = 1;
  if (toks == Py_None) return NotIterable();
  if (!PyTuple_Check(toks)) {
    tvb::RaiseExpected("tuple", toks);
    return nullptr;
  }
  Items it;
  GetItems(toks, &it);
  const Py_ssize_t n = it.n;
  if (n == 0) return NoneRef();
  quickgrammar::Parser *gp = GrammarParser(self);
  if (!gp) return nullptr;
  if (MemoUsable(self, gp, positions)) {
    PyObject *r = ParseKept(self, gp, it, in_async_def, positions);
    if (r != kNotKept) return r;
  }
  {
    PyObject *r = gp->vtab->setup(gp, self->_fFileInputNumber, 0);
    if (!r) return nullptr;
    Py_DECREF(r);
  }
  StatementFeed sf;
  ParserSink sink{self, gp};
  if (FeedStatement(self, it, in_async_def, positions, sink, sf) < 0) return nullptr;
  EndmarkerDrop drop{self};
  {
    EndmarkerDrop *outer = gEndmarkerDrop;
    // Nothing fed that could give the closing NEWLINE other company than
    // the one simple statement before it (see EndmarkerDrop).
    drop.newline = sf.first && !(sf.fed_ids & kSplitsSimpleStmt) && NewlineMayBeLeftOut(self);
    if (drop.newline) gEndmarkerDrop = &drop;
    int rc = FeedIndexed(gp, kNewline, gSynthNewline.objs[0], n);
    drop.newline = drop.newline_left = false;
    gEndmarkerDrop = &drop;
    if (rc == 0) rc = FeedIndexed(gp, kEndmarker, Py_None, n);
    gEndmarkerDrop = outer;
    if (rc < 0) return nullptr;
  }
  PyObject *result = gp->vtab->finish(gp, 0);
  if (!result) return nullptr;
  return StatementNode(self, result, drop, sf.decorator);
}

PyObject *ParseToksToNode(P *self, PyObject *toks, int in_async_def, PyObject *positions) {
  PyObject *node = PV(self)->_ParseSpecialCases(self, toks, in_async_def, positions);
  if (node != Py_None) return node;
  Py_DECREF(node);
  PyObject *tup = PyTuple_CheckExact(toks) ? NewRef(toks) : PySequence_Tuple(toks);
  if (!tup) return nullptr;
  PyObject *r = PV(self)->_ParseToksToNodeImpl(self, tup, in_async_def, positions);
  Py_DECREF(tup);
  return r;
}

PyObject *ParseToNode(P *self, PyObject *logical, int in_async_def) {
  if (logical == Py_None) return NoneHasNoAttr("fToks");
  PyObject *toks, *positions;
  if (PyObject_TypeCheck(logical, gCStmtSpanType)) {
    auto *span = reinterpret_cast<stmtspan::CStmtSpan *>(logical);
    toks = NewRef(span->fToks);
    positions = NewRef(span->fPositions);
  } else {
    toks = PyObject_GetAttrString(logical, "fToks");
    if (!toks) return nullptr;
    positions = PyObject_GetAttrString(logical, "fPositions");
    if (!positions) {
      Py_DECREF(toks);
      return nullptr;
    }
  }
  PyObject *r = PV(self)->ParseToksToNode(self, toks, in_async_def, positions);
  Py_DECREF(toks);
  Py_DECREF(positions);
  return r;
}

PyObject *ParseTokenListToNode(P *self, PyObject *toks, int in_async_def) {
  if (toks == Py_None) return NotIterable();
  PyObject *tup = PySequence_Tuple(toks);
  if (!tup) return nullptr;
  PyObject *r = PV(self)->_ParseToksToNodeImpl(self, tup, in_async_def, Py_None);
  Py_DECREF(tup);
  return r;
}

// ---------------------------------------------------------------------------
// Token index helpers

Py_ssize_t FindNextNonSkipIndex(P *, PyObject *toks, Py_ssize_t i) {
  Items it;
  if (GetItems(toks, &it) < 0) return -2;
  for (Py_ssize_t j = i + 1; j < it.n; j++)
    if (!IsSkipTok(it.v[j])) return j;
  return it.n;
}

Py_ssize_t FindPrevNonSkipIndex(P *, PyObject *toks, Py_ssize_t i) {
  Items it;
  if (GetItems(toks, &it) < 0) return -2;
  for (Py_ssize_t j = std::min(i, it.n) - 1; j >= 0; j--)
    if (!IsSkipTok(it.v[j])) return j;
  return it.n;
}

// Bracket depth change of a one-character token.
inline int BracketDelta(PyObject *t) {
  if (!PyUnicode_Check(t) || PyUnicode_GET_LENGTH(t) != 1) return 0;
  switch (PyUnicode_READ_CHAR(t, 0)) {
    case '(': case '[': case '{': return 1;
    case ')': case ']': case '}': return -1;
    default: return 0;
  }
}

Py_ssize_t NonNestedFindTokenIndex(P *, PyObject *tok, PyObject *toks, Py_ssize_t start, Py_ssize_t end) {
  if (end <= start) return -1;
  Items it;
  if (GetItems(toks, &it) < 0) return -2;
  if (start < 0 || end > it.n) {
    PyErr_SetString(PyExc_IndexError, "tuple index out of range");
    return -2;
  }
  Py_ssize_t depth = 0;
  for (Py_ssize_t j = start; j < end; j++) {
    PyObject *t = it.v[j];
    if (t == Py_None) {
      PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
      return -2;
    }
    if (depth == 0) {
      if (t == tok) return j;
      int eq = PyObject_RichCompareBool(t, tok, Py_EQ);
      if (eq < 0) return -2;
      if (eq) return j;
    }
    depth += BracketDelta(t);
  }
  return -1;
}

PyObject *RaiseParseError(P *, PyObject *context) {
  PyObject *cls = GetParseErrorClass();
  if (!cls) return nullptr;
  PyObject *exc = PyObject_CallFunction(cls, "sOOO", "syntax error", Py_None, Py_None, context);
  if (exc) {
    PyErr_SetObject(cls, exc);
    Py_DECREF(exc);
  }
  Py_DECREF(cls);
  return nullptr;
}

PyObject *RaiseAt(P *self, Py_ssize_t i) {
  PyObject *ctx = PyLong_FromSsize_t(i);
  if (!ctx) return nullptr;
  PV(self)->_RaiseParseError(self, ctx);
  Py_DECREF(ctx);
  return nullptr;
}

// ---------------------------------------------------------------------------
// Special cases

PyObject *ParseSpecialCases(P *self, PyObject *toks, int in_async_def, PyObject *positions) {
  Items it;
  if (GetItems(toks, &it) < 0) return nullptr;
  Py_ssize_t n = it.n;
  // The first token, as _FindNextNonSkipIndex finds it (without the call
  // while it is this class's own and the statement starts with no skip token).
  Py_ssize_t i = PV(self)->_FindNextNonSkipIndex == FindNextNonSkipIndex && n > 0 && !IsSkipTok(it.v[0])
                     ? 0
                     : PV(self)->_FindNextNonSkipIndex(self, toks, -1);
  if (i == -2) return nullptr;
  if (i >= n) return NoneRef();
  PyObject *t = it.v[i];
  if (!PyUnicode_Check(t)) {
    tvb::RaiseExpected("unicode", t);
    return nullptr;
  }
  // Every text tested below is 3 to 6 ASCII letters starting with one of
  // these: anything else is a plain statement.
  if (PyUnicode_IS_COMPACT_ASCII(t)) {
    Py_ssize_t len = PyUnicode_GET_LENGTH(t);
    if (len < 3 || len > 6) return NoneRef();
    switch (static_cast<const char *>(PyUnicode_DATA(t))[0]) {
      case 'w': case 'm': case 'c': case 'e': case 't': case 'd': case 'a': break;
      default: return NoneRef();
    }
  }
  if (Eq(t, "with")) return PV(self)->_ParseSpecialCaseParenthesizedWith(self, toks, in_async_def, positions, i);
  if (Eq(t, "match") || Eq(t, "case")) {
    PyObject *mc = self->_fMatchCaseStatementParser;
    if (!PyObject_TypeCheck(mc, &CMatchCaseStatementParser_Type)) {
      CannotConvert(mc, &CMatchCaseStatementParser_Type);
      return nullptr;
    }
    M *m = reinterpret_cast<M *>(mc);
    return Eq(t, "match") ? m->vtab->ParseMatchStmt(m, toks, positions) : m->vtab->ParseCaseStmt(m, toks, positions);
  }
  if (Eq(t, "except")) return PV(self)->_ParseSpecialCaseExceptStar(self, toks, in_async_def, positions, i);
  if (Eq(t, "type") || Eq(t, "def") || Eq(t, "class"))
    return PV(self)->_ParseSpecialCaseWithTypeParameter(self, toks, in_async_def, positions, i);
  if (Eq(t, "async")) {
    Py_ssize_t j = PV(self)->_FindNextNonSkipIndex(self, toks, i);
    if (j == -2) return nullptr;
    if (j < n && Eq(it.v[j], "def"))
      return PV(self)->_ParseSpecialCaseWithTypeParameter(self, toks, in_async_def, positions, j);
  }
  return NoneRef();
}

PyObject *ParseSpecialCaseParenthesizedWith(P *self, PyObject *toks, int in_async_def, PyObject *positions,
                                            Py_ssize_t with_i) {
  Items it;
  if (GetItems(toks, &it) < 0) return nullptr;
  Py_ssize_t n = it.n;
  Py_ssize_t o = PV(self)->_FindNextNonSkipIndex(self, toks, with_i);
  if (o == -2) return nullptr;
  if (o >= n || !Eq(it.v[o], "(")) return NoneRef();
  Py_ssize_t c = PV(self)->_NonNestedFindTokenIndex(self, Str(")"), toks, o + 1, n);
  if (c == -2) return nullptr;
  if (!(o < c && c < n)) return NoneRef();
  Py_ssize_t p = PV(self)->_FindPrevNonSkipIndex(self, toks, c);
  if (p == -2) return nullptr;
  bool trailing = p >= 0 && p < n && Eq(it.v[p], ",");
  PyObject *copy = CopyWithout(it, {o, c, trailing ? p : -1});
  if (!copy) return nullptr;
  PyObject *r = PV(self)->_ParseToksToNodeImpl(self, copy, in_async_def, positions);
  Py_DECREF(copy);
  if (r) return r;
  // Parentheses that hold one expression the items cannot do without,
  // `with (lock := get()):` or `with (yield):`, are the expression's own:
  // the statement as it stands is parsed then. When that fails too, the
  // error is the one of the rewritten statement.
  PyObject *pe = GetParseErrorClass();
  if (!pe) return nullptr;
  int is_parse_error = PyErr_ExceptionMatches(pe);
  Py_DECREF(pe);
  if (!is_parse_error) return nullptr;
  PyObject *et, *ev, *etb;
  PyErr_Fetch(&et, &ev, &etb);
  r = PV(self)->_ParseToksToNodeImpl(self, toks, in_async_def, positions);
  if (r) {
    Py_XDECREF(et);
    Py_XDECREF(ev);
    Py_XDECREF(etb);
    return r;
  }
  pe = GetParseErrorClass();
  int again = pe ? PyErr_ExceptionMatches(pe) : 0;
  Py_XDECREF(pe);
  if (!again) {
    Py_XDECREF(et);
    Py_XDECREF(ev);
    Py_XDECREF(etb);
    return nullptr;
  }
  PyErr_Clear();
  PyErr_Restore(et, ev, etb);
  return nullptr;
}

PyObject *ParseSpecialCaseExceptStar(P *self, PyObject *toks, int in_async_def, PyObject *positions,
                                     Py_ssize_t except_i) {
  Items it;
  if (GetItems(toks, &it) < 0) return nullptr;
  Py_ssize_t n = it.n;
  Py_ssize_t s = PV(self)->_FindNextNonSkipIndex(self, toks, except_i);
  if (s == -2) return nullptr;
  if (s >= n || !Eq(it.v[s], "*")) return NoneRef();
  Py_ssize_t t = PV(self)->_FindNextNonSkipIndex(self, toks, s);
  if (t == -2) return nullptr;
  if (t >= n || Eq(it.v[t], ":")) return NoneRef();
  PyObject *copy = CopyWithout(it, {s});
  if (!copy) return nullptr;
  PyObject *r = PV(self)->_ParseToksToNodeImpl(self, copy, in_async_def, positions);
  Py_DECREF(copy);
  return r;
}

PyObject *ParseSpecialCaseWithTypeParameter(P *self, PyObject *toks, int in_async_def, PyObject *positions,
                                            Py_ssize_t k) {
  Items it;
  if (GetItems(toks, &it) < 0) return nullptr;
  Py_ssize_t n = it.n;
  PyObject *kw = it.v[k];
  bool is_type = Eq(kw, "type");
  Py_ssize_t m = PV(self)->_FindNextNonSkipIndex(self, toks, k);
  if (m == -2) return nullptr;
  if (m >= n) return NoneRef();
  int mt = TokType(it.v[m]);
  if (mt < 0) return nullptr;
  if (mt != kName) return NoneRef();
  Py_ssize_t o = PV(self)->_FindNextNonSkipIndex(self, toks, m);
  if (o == -2) return nullptr;
  if (o < 0 || o >= n) return NoneRef();
  PyObject *params = nullptr;
  Py_ssize_t c = -1;
  if (Eq(it.v[o], "[")) {
    c = PV(self)->_NonNestedFindTokenIndex(self, Str("]"), toks, o + 1, n);
    if (c == -2) return nullptr;
    if (c < 0 || c >= n) return RaiseAt(self, o);
    if (positions != Py_None && !PyTuple_Check(positions)) {
      tvb::RaiseExpected("tuple", positions);
      return nullptr;
    }
    params = PV(self)->_NodesForTypeParameters(self, toks, in_async_def, positions, o, c, 1);
    if (!params) return nullptr;
  }
  if (!is_type && !params) return NoneRef();
  PyObject *copy = PyTuple_New(n);
  if (!copy) {
    Py_XDECREF(params);
    return nullptr;
  }
  for (Py_ssize_t i = 0; i < n; i++) {
    PyObject *v = it.v[i];
    if ((is_type && i == k) || (params && i >= o && i <= c)) v = Py_None;
    PyTuple_SET_ITEM(copy, i, NewRef(v));
  }
  PyObject *node = PV(self)->_ParseToksToNodeImpl(self, copy, in_async_def, positions);
  Py_DECREF(copy);
  if (!node || !params) {
    Py_XDECREF(params);
    return node;
  }
  PyObject *wrapper = PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&CWithTypeParameters_Type));
  if (!wrapper || PyList_Append(params, node) < 0) {
    Py_XDECREF(wrapper);
    Py_DECREF(params);
    Py_DECREF(node);
    return nullptr;
  }
  Py_DECREF(node);
  Py_SETREF(N(wrapper)->fChildren, params);
  return wrapper;
}

PyObject *NodesForTypeParameters(P *self, PyObject *toks, int in_async_def, PyObject *positions, Py_ssize_t o,
                                 Py_ssize_t c, int raise_errors) {
  PyObject *nodes = PyList_New(0);
  if (!nodes) return nullptr;
  Py_ssize_t s = o + 1;
  while (s < c) {
    Py_ssize_t e = PV(self)->_NonNestedFindTokenIndex(self, Str(","), toks, s, c);
    if (e == -2) {
      Py_DECREF(nodes);
      return nullptr;
    }
    if (e < 0) e = c;
    PyObject *p = PV(self)->_CreateSingleTypeParameterNode(self, toks, in_async_def, positions, s, e, raise_errors);
    if (!p) {
      Py_DECREF(nodes);
      return nullptr;
    }
    if (p != Py_None && PyList_Append(nodes, p) < 0) {
      Py_DECREF(p);
      Py_DECREF(nodes);
      return nullptr;
    }
    Py_DECREF(p);
    s = e + 1;
  }
  return nodes;
}

PyObject *CreateSingleTypeParameterNode(P *self, PyObject *toks, int in_async_def, PyObject *positions,
                                        Py_ssize_t s, Py_ssize_t e, int raise_errors) {
  if (s >= e) return NoneRef();
  Items it;
  if (GetItems(toks, &it) < 0) return nullptr;
  CNodeFactoryObject *fac = Factory(self);
  PyObject *prefix = nullptr, *colon = nullptr, *spec = nullptr, *result = nullptr;
  Py_ssize_t name_i = -1, t;
  int st = TokType(it.v[s]);
  if (st < 0) return nullptr;
  auto malformed = [&](Py_ssize_t at) -> PyObject * {
    if (raise_errors) return RaiseAt(self, at);
    return NoneRef();
  };
  if (st == kName) {
    name_i = s;
  } else if (Eq(it.v[s], "*") || Eq(it.v[s], "**")) {
    PyObject *ctx = PyLong_FromSsize_t(s);
    prefix = ctx ? fac->vtab->CreateOperatorNode(fac, it.v[s], ctx) : nullptr;
    Py_XDECREF(ctx);
    if (!prefix) return nullptr;
    Py_ssize_t m = PV(self)->_FindNextNonSkipIndex(self, toks, s);
    if (m == -2) goto done;
    if (m < it.n) {
      int mt = TokType(it.v[m]);
      if (mt < 0) goto done;
      if (mt == kName) name_i = m;
    }
  }
  if (name_i < 0) {
    result = malformed(s);
    goto done;
  }
  t = PV(self)->_FindNextNonSkipIndex(self, toks, name_i);
  if (t == -2) goto done;
  if (t < e) {
    if (!Eq(it.v[t], ":") || t + 1 >= e) {
      result = malformed(t);
      goto done;
    }
    {
      PyObject *ctx = PyLong_FromSsize_t(t);
      colon = ctx ? fac->vtab->CreateOperatorNode(fac, Str(":"), ctx) : nullptr;
      Py_XDECREF(ctx);
      if (!colon) goto done;
    }
    PyObject *spec_toks = PyTuple_New(e);
    if (!spec_toks) goto done;
    for (Py_ssize_t i = 0; i < e; i++) PyTuple_SET_ITEM(spec_toks, i, NewRef(i <= t ? Py_None : it.v[i]));
    PyObject *spec_pos;
    if (positions == Py_None) {
      spec_pos = NewRef(Py_None);
    } else {
      spec_pos = PySequence_GetSlice(positions, 0, e);
      if (spec_pos && !PyTuple_Check(spec_pos)) Py_SETREF(spec_pos, PySequence_Tuple(spec_pos));
    }
    if (!spec_pos) {
      Py_DECREF(spec_toks);
      goto done;
    }
    spec = PV(self)->ParseToksToNode(self, spec_toks, in_async_def, spec_pos);
    Py_DECREF(spec_toks);
    Py_DECREF(spec_pos);
    if (!spec) {
      PyObject *cls = GetParseErrorClass();
      if (!cls) goto done;
      bool parse_error = PyErr_ExceptionMatches(cls);
      Py_DECREF(cls);
      if (!parse_error || raise_errors) goto done;
      PyErr_Clear();
      spec = NewRef(Py_None);
    }
  }
  {
    PyObject *ctx = PyLong_FromSsize_t(name_i);
    PyObject *name = ctx ? O(fac->vtab->NewNameNode(fac, it.v[name_i], ctx)) : nullptr;
    Py_XDECREF(ctx);
    if (!name) goto done;
    PyObject *node = PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&CTypeParameter_Type));
    PyObject *children = node ? PyList_New(0) : nullptr;
    if (!children || (prefix && PyList_Append(children, prefix) < 0) || PyList_Append(children, name) < 0 ||
        (spec && spec != Py_None && (PyList_Append(children, colon) < 0 || PyList_Append(children, spec) < 0))) {
      Py_XDECREF(children);
      Py_XDECREF(node);
      Py_DECREF(name);
      goto done;
    }
    Py_DECREF(name);
    Py_SETREF(N(node)->fChildren, children);
    result = node;
  }
done:
  Py_XDECREF(prefix);
  Py_XDECREF(colon);
  Py_XDECREF(spec);
  return result;
}

PyObject *GetTypeParameterNodes(P *self, PyObject *toks) {
  Items it;
  if (GetItems(toks, &it) < 0) return nullptr;
  Py_ssize_t n = it.n;
  auto next = [&](Py_ssize_t i) { return PV(self)->_FindNextNonSkipIndex(self, toks, i); };
  Py_ssize_t i = next(-1);
  if (i == -2) return nullptr;
  if (i < 0 || i >= n) return PyList_New(0);
  if (Eq(it.v[i], "async")) {
    i = next(i);
    if (i == -2) return nullptr;
    if (i < 0 || i >= n) return PyList_New(0);
  }
  if (!Eq(it.v[i], "type") && !Eq(it.v[i], "class") && !Eq(it.v[i], "def")) return PyList_New(0);
  Py_ssize_t m = next(i);
  if (m == -2) return nullptr;
  if (m < 0 || m >= n) return PyList_New(0);
  int mt = TokType(it.v[m]);
  if (mt < 0) return nullptr;
  if (mt != kName) return PyList_New(0);
  Py_ssize_t o = next(m);
  if (o == -2) return nullptr;
  if (o < 0 || o >= n || !Eq(it.v[o], "[")) return PyList_New(0);
  Py_ssize_t c = PV(self)->_NonNestedFindTokenIndex(self, Str("]"), toks, o + 1, n);
  if (c == -2) return nullptr;
  if (c < 0 || c >= n) return RaiseAt(self, o);
  return PV(self)->_NodesForTypeParameters(self, toks, 0, Py_None, o, c, 0);
}

PyObject *AnalyzeSingleLogicalInherited(CPGenAnalyzerObject *self, PyObject *logical, int in_async_def,
                                        int skip_dispatch, const AnalyzeSingleLogicalOpt *opt) {
  return gCPGenAnalyzerVtab.AnalyzeSingleLogical(self, logical, in_async_def, skip_dispatch, opt);
}

// ---------------------------------------------------------------------------
// Python-visible forms

PyObject *PyBuildClsForStateList(PyObject *self, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
  if (tvb::NoArgs("_BuildClsForStateList", nargs, kwnames) < 0) return nullptr;
  P *p = reinterpret_cast<P *>(self);
  return BuildClsForStateList(p);
}

PyObject *PyDiscardNode(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"node", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("DiscardNode", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  if (CheckArg(a[0], &CNode_Type, "node") < 0) return nullptr;
  return DiscardNode(reinterpret_cast<P *>(self), a[0]);
}

PyObject *PyShouldSkipSlash(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"tok_i", "positions", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("_ShouldSkipSlash", args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  int tok_i;
  if (tvb::AsInt(a[0], &tok_i) < 0) return nullptr;
  return TruthResult(ShouldSkipSlash(reinterpret_cast<P *>(self), tok_i, a[1]));
}

PyObject *GetAsyncAlwaysKeyword(PyObject *self, void *) {
  return Bool(reinterpret_cast<P *>(self)->_fAsyncAlwaysKeyword);
}

PyMethodDef kParserMethods[] = {
    {"_BuildClsForStateList", TVB_FAST(PyBuildClsForStateList), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"DiscardNode", TVB_FAST(PyDiscardNode), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_ShouldSkipSlash", TVB_FAST(PyShouldSkipSlash), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyMemberDef kParserMembers[] = {
    {"_fVersionTriple", T_OBJECT, offsetof(CPGenParserImplObject, _fVersionTriple), READONLY, nullptr},
    {"_fMatchCaseStatementParser", T_OBJECT, offsetof(CPGenParserImplObject, _fMatchCaseStatementParser), READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyGetSetDef kParserGetSet[] = {{"_fAsyncAlwaysKeyword", GetAsyncAlwaysKeyword, nullptr, nullptr, nullptr},
                               {nullptr, nullptr, nullptr, nullptr, nullptr}};

}  // namespace

int FillAnalyzerBase(quickgrammar::NodeConverter_vtab *converter_vtab) {
  gCPGenAnalyzerVtab.convert = converter_vtab->convert;
  gCPGenAnalyzerVtab.AnalyzeSingleLogical = AnalyzeSingleLogicalAbstract;
  CPGenAnalyzer_Type.tp_name = "tervan.treeprobe.CPGenAnalyzer";
  CPGenAnalyzer_Type.tp_basicsize = sizeof(CPGenAnalyzerObject);
  CPGenAnalyzer_Type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
  CPGenAnalyzer_Type.tp_base = gNodeConverterType;
  CPGenAnalyzer_Type.tp_new = AnalyzerNew;
  CPGenAnalyzer_Type.tp_methods = kAnalyzerMethods;
  return 0;
}

void FillParserTableOwn() {
  CPGenParserImplVtab &v = gCPGenParserImplVtab;
  v.base = gCPGenAnalyzerVtab;
  v.base.convert = ParserConvert;
  v.base.AnalyzeSingleLogical = AnalyzeSingleLogicalInherited;
  v._BuildClsForStateList = BuildClsForStateList;
  v.DiscardNode = DiscardNode;
  v.ParseToNode = ParseToNode;
  v.ParseToksToNode = ParseToksToNode;
  v._ParseToksToNodeImpl = ParseToksToNodeImpl;
  v._FindNextNonSkipIndex = FindNextNonSkipIndex;
  v._FindPrevNonSkipIndex = FindPrevNonSkipIndex;
  v._NonNestedFindTokenIndex = NonNestedFindTokenIndex;
  v._ParseSpecialCases = ParseSpecialCases;
  v._ParseSpecialCaseParenthesizedWith = ParseSpecialCaseParenthesizedWith;
  v._ParseSpecialCaseExceptStar = ParseSpecialCaseExceptStar;
  v._ParseSpecialCaseWithTypeParameter = ParseSpecialCaseWithTypeParameter;
  v._NodesForTypeParameters = NodesForTypeParameters;
  v._CreateSingleTypeParameterNode = CreateSingleTypeParameterNode;
  v._RaiseParseError = RaiseParseError;
  v.ParseTokenListToNode = ParseTokenListToNode;
  v._AddTokenList = AddTokenList;
  v._ShouldSkipSlash = ShouldSkipSlash;
  v.GetTypeParameterNodes = GetTypeParameterNodes;
}

int InitParserType() {
  PyTypeObject &t = CPGenParserImpl_Type;
  t.tp_name = "tervan.treeprobe.CPGenParserImpl";
  t.tp_basicsize = sizeof(CPGenParserImplObject);
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  t.tp_doc = " Analyzes logical using a parser implemented via the pgen2 package ";
  t.tp_base = &CPGenAnalyzer_Type;
  t.tp_new = ParserNew;
  t.tp_init = Parser_init;
  t.tp_traverse = Parser_traverse;
  t.tp_clear = Parser_clear;
  t.tp_dealloc = tvb::DeallocByClear<Parser_release>;
  t.tp_methods = kParserMethods;
  t.tp_members = kParserMembers;
  t.tp_getset = kParserGetSet;
  return 0;
}

int BindParserImports() {
  if (!gGetTokenType &&
      tvb::ImportFunc("tervan._quickreach", "GetTokenType", &gGetTokenType, quickreach::GetTokenType_sig) < 0)
    return -1;
  if (!gFindMatchOrCaseType && tvb::ImportFunc("tervan.stmtspan", "FindMatchOrCaseType", &gFindMatchOrCaseType,
                                               stmtspan::FindMatchOrCaseType_sig) < 0)
    return -1;
  if (!gCStmtSpanType) {
    void *vt = nullptr;
    PyTypeObject *t = nullptr;
    if (tvb::ImportTypeAndVtable("tervan.stmtspan", "CStmtSpan", sizeof(stmtspan::CStmtSpan), &t,
                                 reinterpret_cast<stmtspan::CStmtSpanVtab **>(&vt)) < 0)
      return -1;
    gCStmtSpanType = t;
    gCStmtSpanVtab = static_cast<stmtspan::CStmtSpanVtab *>(vt);
  }
  if (!gParserType) {
    quickgrammar::Parser_vtab *vt = nullptr;
    if (tvb::ImportTypeAndVtable(quickgrammar::kModuleName, "Parser", sizeof(quickgrammar::Parser), &gParserType,
                                 &vt) < 0)
      return -1;
  }
  return 0;
}

}  // namespace treeprobe
