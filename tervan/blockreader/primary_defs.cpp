// CSingleScopePrimaryScanner: the defining line of the scanned scope (its
// decorators, parameters, self name and own info bytes), the rewriting of
// type-comment pairs, and the infos of nested def and class statements met
// in the body.
#include "tervan/blockreader/primary_defs.h"
#include "tervan/blockreader/primary_internal.h"
#include "tervan/blockreader/primary_names.h"

#include <cstring>
#include <string>
#include <vector>

namespace blockreader::impl::defs {

// ---------------------------------------------------------------------------
// Shared helpers

PyObject *SpanField(PyObject *logical, PyObject *CStmtSpan::*field, const char *name) {
  if (IsSpan(logical)) {
    PyObject *v = reinterpret_cast<CStmtSpan *>(logical)->*field;
    return NewRef(v ? v : Py_None);
  }
  return PyObject_GetAttrString(logical, name);
}

int TypeIs(PyObject *t, PyObject **var) {
  if (!var) return 0;
  if (t == *var) return 1;
  // Line types are short texts of different lengths: most tests end here.
  if (PyUnicode_CheckExact(t) && PyUnicode_CheckExact(*var) && PyUnicode_GET_LENGTH(t) != PyUnicode_GET_LENGTH(*var))
    return 0;
  return PyObject_RichCompareBool(t, *var, Py_EQ);
}

int SpanTypeIs(PyObject *logical, PyObject **var) {
  PyObject *t = SpanField(logical, &CStmtSpan::fType, "fType");
  if (!t) return -1;
  int r = TypeIs(t, var);
  Py_DECREF(t);
  return r;
}

int SpanIndent(PyObject *logical, long *out) {
  if (IsSpan(logical)) {
    *out = reinterpret_cast<CStmtSpan *>(logical)->fIndentLevel;
    return 0;
  }
  PyObject *v = PyObject_GetAttrString(logical, "fIndentLevel");
  if (!v) return -1;
  *out = PyLong_AsLong(v);
  Py_DECREF(v);
  return (*out == -1 && PyErr_Occurred()) ? -1 : 0;
}

// A line-continuation token: the single backslash.
static bool IsContinuation(PyObject *tok) {
  return PyUnicode_Check(tok) && PyUnicode_GET_LENGTH(tok) == 1 && PyUnicode_READ_CHAR(tok, 0) == '\\';
}

PyObject *TokenList(PyObject *logical) {
  PyObject *toks = SpanField(logical, &CStmtSpan::fToks, "fToks");
  if (!toks) return nullptr;
  if (toks == Py_None) {
    Py_DECREF(toks);
    PyErr_SetString(PyExc_TypeError, "the span has no token sequence");
    return nullptr;
  }
  PyObject *lst = PySequence_List(toks);
  Py_DECREF(toks);
  if (!lst) return nullptr;
  // A line continued with a backslash keeps the mark as a token of its own;
  // it is no part of a name, a parameter list or a condition.
  Py_ssize_t n = PyList_GET_SIZE(lst), marks = 0;
  for (Py_ssize_t i = 0; i < n; i++) marks += IsContinuation(PyList_GET_ITEM(lst, i));
  if (marks == 0) return lst;
  PyObject *kept = PyList_New(n - marks);
  if (!kept) {
    Py_DECREF(lst);
    return nullptr;
  }
  for (Py_ssize_t i = 0, k = 0; i < n; i++) {
    PyObject *tok = PyList_GET_ITEM(lst, i);
    if (!IsContinuation(tok)) PyList_SET_ITEM(kept, k++, Py_NewRef(tok));
  }
  Py_DECREF(lst);
  return kept;
}

bool TokIs(PyObject *tok, const char *s) { return PyUnicode_Check(tok) && PyUnicode_CompareWithASCIIString(tok, s) == 0; }

PyObject *CallNamefacts(const char *name, std::initializer_list<PyObject *> args) {
  static PyObject *mod = nullptr;
  if (!mod) {
    mod = PyImport_ImportModule("tervan.namefacts");
    if (!mod) return nullptr;
  }
  // The few functions called here are looked up once per name (the names are
  // literals) and kept while the module's namespace keeps its version; a
  // rebound name is looked up again.
  static tvb::ModuleAttrSlot slots[8];
  PyObject *key = tvb::InternStatic(name);
  if (!key) return nullptr;
  PyObject *fn = tvb::CachedModuleAttr(mod, name, key, slots, 8);
  if (!fn) return nullptr;
  PyObject *argv[8];
  size_t k = 0;
  for (PyObject *a : args) argv[k++] = a;
  PyObject *r = PyObject_Vectorcall(fn, argv, k, nullptr);
  Py_DECREF(fn);
  return r;
}

PyObject *Override(SP *self, const char *name, void *py_impl) {
  // The native class itself overrides nothing: no name is looked up.
  if (Py_IS_TYPE(reinterpret_cast<PyObject *>(self), &CSingleScopePrimaryScannerType)) return nullptr;
  return tvb::FindOverride(reinterpret_cast<PyObject *>(self), &CSingleScopePrimaryScannerType,
                           tvb::InternStatic(name), py_impl);
}

_CPerFileInfo *PerFile(SP *self, const char *attr) {
  PyObject *pf = self->fPerFileInfo;
  if (pf && PyObject_TypeCheck(pf, &PerFileInfoType)) return reinterpret_cast<_CPerFileInfo *>(pf);
  PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%s'", pf ? Py_TYPE(pf)->tp_name : "NoneType",
               attr);
  return nullptr;
}

int AddSinglePrimaryMethods(const PyMethodDef *extra) {
  // Kept for the life of the process, as the class is.
  static std::vector<PyMethodDef> *table = nullptr;
  std::vector<PyMethodDef> merged;
  for (const PyMethodDef *m = CSingleScopePrimaryScannerType.tp_methods; m && m->ml_name; m++) merged.push_back(*m);
  for (const PyMethodDef *m = extra; m->ml_name; m++) merged.push_back(*m);
  merged.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
  auto *next = new std::vector<PyMethodDef>(std::move(merged));
  CSingleScopePrimaryScannerType.tp_methods = next->data();
  delete table;
  table = next;
  return 0;
}

namespace {

// A bytes constant made on first use and kept for the process (borrowed).
PyObject *BytesConst(PyObject **slot, const char *text) {
  if (!*slot) *slot = PyBytes_FromString(text);
  return *slot;
}

// A str constant of the process (new reference), or null with an exception.
PyObject *StrConst(const char *text) {
  PyObject *s = tvb::InternStatic(text);
  Py_XINCREF(s);
  return s;
}

char KindOf(PyObject *info) {
  const char *s = PyBytes_AS_STRING(info);
  return PyBytes_GET_SIZE(info) >= 1 ? namefacts::GetInfoBytesKind(s) : namefacts::kPlainEquivKindValue;
}

PyObject *AddPerName(SP *self, PyObject *dict, PyObject *name, PyObject *info) {
  return VT(self)->__AddPerName(self, dict, name, info, 0);
}

// Adds and drops the result: 0 or -1.
int Add(SP *self, PyObject *dict, PyObject *name, PyObject *info) {
  PyObject *r = AddPerName(self, dict, name, info);
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

// Position of the parameter list's "(": after the name (token 2), one later
// on a line that starts with async and def, and after the type-parameter
// list of a generic definition.
Py_ssize_t ParamListStart(PyObject *toks) {
  Py_ssize_t n = PyList_GET_SIZE(toks);
  Py_ssize_t start = n >= 2 && TokIs(PyList_GET_ITEM(toks, 0), "async") && TokIs(PyList_GET_ITEM(toks, 1), "def") ? 3 : 2;
  // A generic definition (def f[T](...), class C[T](B)): the parameter or
  // base list follows the closed type-parameter list.
  if (start < n && TokIs(PyList_GET_ITEM(toks, start), "[")) {
    int depth = 0;
    for (Py_ssize_t i = start; i < n; i++) {
      PyObject *t = PyList_GET_ITEM(toks, i);
      if (TokIs(t, "(") || TokIs(t, "[") || TokIs(t, "{")) depth++;
      else if (TokIs(t, ")") || TokIs(t, "]") || TokIs(t, "}")) depth--;
      if (depth == 0) return TokIs(t, "]") ? i + 1 : start;
    }
  }
  return start;
}

// AsStr of JoinTokens of toks[lo:hi] (new reference).
PyObject *JoinedText(PyObject *toks, Py_ssize_t lo, Py_ssize_t hi) {
  PyObject *part = PyList_GetSlice(toks, lo, hi);
  if (!part) return nullptr;
  PyObject *joined = CallNamefacts("JoinTokens", {part});
  Py_DECREF(part);
  if (!joined) return nullptr;
  PyObject *text = textkit::api.AsStr(joined, 0, nullptr);
  Py_DECREF(joined);
  return text;
}

// The signature text in one pass over the span's own token tuple, when every
// token is a non-empty ASCII str (the tokens of nearly every def and class
// line): the same text as the general path below, without a list copy, token
// slices, calls through the module or bytes made per token. 1 with *out set
// (new reference), 0 when the general path must run, -1 with the exception.
namespace fastsig {

inline int Delta(char c) {
  if (c == '(' || c == '[' || c == '{') return 1;
  if (c == ')' || c == ']' || c == '}') return -1;
  return 0;
}

struct Tok {
  const char *p;
  Py_ssize_t n;
};

inline bool Is(const Tok &t, const char *s) {
  size_t k = strlen(s);
  return static_cast<size_t>(t.n) == k && memcmp(t.p, s, k) == 0;
}

// The joined text of toks[lo:hi] as the token joiner writes it.
void Join(const std::vector<Tok> &toks, Py_ssize_t lo, Py_ssize_t hi, std::string &out) {
  Py_ssize_t n = static_cast<Py_ssize_t>(toks.size());
  if (hi > n) hi = n;
  if (lo < 0) lo = 0;
  if (hi - lo <= 0) return;
  if (hi - lo == 1) {
    if (toks[lo].p[0] != '#') out.append(toks[lo].p, static_cast<size_t>(toks[lo].n));
    return;
  }
  namefacts::TokenJoiner joiner;
  for (Py_ssize_t i = lo; i < hi; i++) joiner.Add(out, toks[i].p, toks[i].n);
}

int Signature(PyObject *logical, bool with_return, PyObject **out) {
  if (!IsSpan(logical)) return 0;
  PyObject *tup = reinterpret_cast<CStmtSpan *>(logical)->fToks;
  if (!tup || !PyTuple_CheckExact(tup)) return 0;
  Py_ssize_t n = PyTuple_GET_SIZE(tup);
  // The token table and the text keep their storage from call to call (no
  // Python code runs in here, so no call can start while one is under way).
  static std::vector<Tok> toks;
  static std::string text;
  toks.clear();
  text.clear();
  for (Py_ssize_t i = 0; i < n; i++) {
    PyObject *t = PyTuple_GET_ITEM(tup, i);
    if (!PyUnicode_CheckExact(t) || !PyUnicode_IS_ASCII(t) || PyUnicode_GET_LENGTH(t) == 0) return 0;
    // a line-continuation mark (see TokenList)
    if (PyUnicode_GET_LENGTH(t) == 1 && PyUnicode_1BYTE_DATA(t)[0] == '\\') continue;
    toks.push_back(Tok{reinterpret_cast<const char *>(PyUnicode_1BYTE_DATA(t)), PyUnicode_GET_LENGTH(t)});
  }
  n = static_cast<Py_ssize_t>(toks.size());
  Py_ssize_t start = n >= 2 && Is(toks[0], "async") && Is(toks[1], "def") ? 3 : 2;
  if (start < n && Is(toks[start], "[")) {  // a type-parameter list first
    int depth = 0;
    for (Py_ssize_t i = start; i < n; i++) {
      depth += Delta(toks[i].p[0]);
      if (depth == 0) {
        if (Is(toks[i], "]")) start = i + 1;
        break;
      }
    }
  }
  bool has_params = false;
  Py_ssize_t close = -1;
  if (n > start + 1 && Is(toks[start], "(")) {
    int depth = 0;
    close = n;
    for (Py_ssize_t i = start; i < n; i++) {
      depth += Delta(toks[i].p[0]);
      if (depth == 0) {
        close = i;
        break;
      }
    }
    if (close < n && Is(toks[close], ")")) {
      Join(toks, start, close + 1, text);
      has_params = true;
    }
  }
  if (!has_params) text.append("()", 2);
  if (with_return && close != -1 && close + 1 < n && Is(toks[close + 1], "->")) {
    Py_ssize_t end = n;
    int depth = 0;
    for (Py_ssize_t i = close + 2; i < n; i++) {
      depth += Delta(toks[i].p[0]);
      if (depth == 0 && Is(toks[i], ":")) {
        end = i;
        break;
      }
    }
    Join(toks, close + 1, end, text);
  }
  *out = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  return *out ? 1 : -1;
}

}  // namespace fastsig

// The signature text of a def or class line: the joined parameter or base
// list ("()" when there is none) and, with `with_return`, the joined return
// annotation after it. New reference.
PyObject *SignatureText(PyObject *logical, bool with_return) {
  {
    PyObject *fast = nullptr;
    int r = fastsig::Signature(logical, with_return, &fast);
    if (r != 0) return r > 0 ? fast : nullptr;
  }
  PyObject *toks = TokenList(logical);
  if (!toks) return nullptr;
  PyObject *sig = StrConst("()");
  Py_ssize_t n = PyList_GET_SIZE(toks);
  Py_ssize_t start = ParamListStart(toks);
  Py_ssize_t close = -1;
  if (sig && n > start + 1 && TokIs(PyList_GET_ITEM(toks, start), "(")) {
    PyObject *pos = PyLong_FromSsize_t(start);
    PyObject *end = pos ? CallNamefacts("FindNestingEnd", {toks, pos}) : nullptr;
    Py_XDECREF(pos);
    close = end ? PyLong_AsSsize_t(end) : -1;
    Py_XDECREF(end);
    if (!end || (close == -1 && PyErr_Occurred())) {
      Py_CLEAR(sig);
    } else if (close < n && close >= 0 && TokIs(PyList_GET_ITEM(toks, close), ")")) {
      Py_SETREF(sig, JoinedText(toks, start, close + 1));
    }
  }
  if (sig && with_return && close != -1 && close + 1 < n && TokIs(PyList_GET_ITEM(toks, close + 1), "->")) {
    static PyObject *colon_const = nullptr;
    PyObject *colon = Py_XNewRef(BytesConst(&colon_const, ":"));
    PyObject *from = colon ? PyLong_FromSsize_t(close + 2) : nullptr;
    PyObject *at = from ? CallNamefacts("FindNonNestedTokenInList", {toks, colon, from}) : nullptr;
    Py_XDECREF(colon);
    Py_XDECREF(from);
    Py_ssize_t end = at ? PyLong_AsSsize_t(at) : -1;
    Py_XDECREF(at);
    PyObject *ret = (at && !(end == -1 && PyErr_Occurred())) ? JoinedText(toks, close + 1, end) : nullptr;
    if (!ret) {
      Py_CLEAR(sig);
    } else {
      PyObject *both = PyUnicode_Concat(sig, ret);
      Py_DECREF(ret);
      Py_SETREF(sig, both);
    }
  }
  Py_DECREF(toks);
  return sig;
}

PyObject *DottedName(SP *self, PyObject *logical) { return VT(self)->_FindDecoratorDottedName(self, logical, 0); }

// The dotted names of decorator spans from the last to the first, spans
// without one left out; the empty tuple for no spans (None counts as none).
PyObject *DecoratorNamesNearestFirst(SP *self, PyObject *decorators) {
  if (decorators == Py_None) return PyTuple_New(0);
  PyObject *seq = PySequence_Fast(decorators, "decorator spans must be a sequence");
  if (!seq) return nullptr;
  Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
  PyObject *result = n == 0 ? PyTuple_New(0) : PyList_New(0);
  for (Py_ssize_t i = n - 1; result && i >= 0; i--) {
    PyObject *name = DottedName(self, PySequence_Fast_GET_ITEM(seq, i));
    if (!name) {
      Py_CLEAR(result);
    } else if (name == Py_None) {
      Py_DECREF(name);
    } else if (tvb::AppendNew(result, name) < 0) {
      Py_CLEAR(result);
    }
  }
  Py_DECREF(seq);
  return result;
}

// The (name, info) pair of a recorded sequence: borrowed items of a new
// tuple kept in *holder.
int UnpackPair(PyObject *pair, PyObject **holder, PyObject **name, PyObject **info) {
  PyObject *t = PySequence_Tuple(pair);
  if (!t) return -1;
  if (PyTuple_GET_SIZE(t) != 2) {
    PyErr_Format(PyExc_ValueError, "expected a (name, info) pair, got %zd items", PyTuple_GET_SIZE(t));
    Py_DECREF(t);
    return -1;
  }
  *holder = t;
  *name = PyTuple_GET_ITEM(t, 0);
  *info = PyTuple_GET_ITEM(t, 1);
  return 0;
}

PyObject *NewTuple2(PyObject *a, PyObject *b) { return PyTuple_Pack(2, a, b); }

// A direct store into a first-position dictionary.
int SetFirst(SP *self, PyObject *dict, PyObject *name, PyObject *pos) {
  if (int t = names::SetPosition(self, dict, name, pos)) return t < 0 ? -1 : 0;
  if (!PyDict_Check(dict)) {
    PyErr_Format(PyExc_TypeError, "a first-position dictionary must be a dict, got %.200s", Py_TYPE(dict)->tp_name);
    return -1;
  }
  return PyDict_SetItem(dict, name, pos);
}

}  // namespace

// ---------------------------------------------------------------------------
// Slot 25: the dotted name of a decorator span

PyObject *Py_FindDecoratorDottedName(PyObject *o, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);

PyObject *SP_FindDecoratorDottedName(SP *self, PyObject *logical, int skip_dispatch) {
  if (!skip_dispatch) {
    if (PyObject *ov = Override(self, "_FindDecoratorDottedName", reinterpret_cast<void *>(Py_FindDecoratorDottedName))) {
      PyObject *r = PyObject_CallOneArg(ov, logical);
      Py_DECREF(ov);
      if (r && r != Py_None && !PyUnicode_Check(r)) {
        PyErr_Format(PyExc_TypeError, "Expected str, got %.200s", Py_TYPE(r)->tp_name);
        Py_CLEAR(r);
      }
      return r;
    }
    if (PyErr_Occurred()) return nullptr;
  }
  PyObject *toks = SpanField(logical, &CStmtSpan::fToks, "fToks");
  if (!toks) return nullptr;
  PyObject *seq = PySequence_Fast(toks, "the span's tokens must be a sequence");
  Py_DECREF(toks);
  if (!seq) return nullptr;
  PyObject *parts = PyList_New(0);
  bool none = false;
  for (Py_ssize_t i = 0; parts && !none && i < PySequence_Fast_GET_SIZE(seq); i++) {
    PyObject *tok = PySequence_Fast_GET_ITEM(seq, i);
    if (!PyUnicode_Check(tok)) {
      PyErr_Format(PyExc_TypeError, "Expected str token, got %.200s", Py_TYPE(tok)->tp_name);
      Py_CLEAR(parts);
      break;
    }
    Py_ssize_t len = PyUnicode_GET_LENGTH(tok);
    Py_UCS4 c = len ? PyUnicode_READ_CHAR(tok, 0) : 0;
    if (len && (Py_UNICODE_ISALPHA(c) || c == '_')) {
      if (PyList_Append(parts, tok) < 0) Py_CLEAR(parts);
    } else if (TokIs(tok, ".")) {
      if (PyList_Append(parts, tok) < 0) Py_CLEAR(parts);
    } else if (c == '#') {
      // A trailing comment is no part of the decorator.
    } else if (!TokIs(tok, "@")) {
      none = true;
    }
  }
  Py_DECREF(seq);
  if (!parts) return nullptr;
  PyObject *result;
  if (none || PyList_GET_SIZE(parts) == 0) {
    result = NewRef(Py_None);
  } else {
    PyObject *empty = PyUnicode_FromString("");
    result = empty ? PyUnicode_Join(empty, parts) : nullptr;
    Py_XDECREF(empty);
  }
  Py_DECREF(parts);
  return result;
}

// ---------------------------------------------------------------------------
// Def-line infos handed from a nested scope to the scope that holds it

namespace {

// What a def line's info was made from, beside the info. The signature is
// read from the span alone, so the same span with the same prefix, full
// scope name and decorator names gives the same info.
struct NestedDefInfo {
  PyObject *span, *prefix, *scope, *names, *info;
};

constexpr size_t kNestedDefSlots = 512;
NestedDefInfo gNestedDefInfos[kNestedDefSlots];
// Slots that hold an info, and the indices of the slots filled since the
// table was last forgotten (a slot may be listed twice, or be empty again):
// forgetting visits those, not the whole table (20 KiB, cold by a scan's
// end). A full list is made again from the table itself.
size_t gNestedDefsHeld = 0;
uint16_t gNestedDefsFilled[2 * kNestedDefSlots];
size_t gNestedDefsFilledCount = 0;

void NoteNestedDefFilled(size_t at) {
  if (gNestedDefsFilledCount == 2 * kNestedDefSlots) {
    gNestedDefsFilledCount = 0;
    for (size_t i = 0; i < kNestedDefSlots; i++)
      if (gNestedDefInfos[i].span && i != at) gNestedDefsFilled[gNestedDefsFilledCount++] = static_cast<uint16_t>(i);
  }
  gNestedDefsFilled[gNestedDefsFilledCount++] = static_cast<uint16_t>(at);
}

NestedDefInfo &NestedDefSlot(PyObject *span) {
  uintptr_t a = reinterpret_cast<uintptr_t>(span);
  return gNestedDefInfos[((a >> 4) ^ (a >> 13)) & (kNestedDefSlots - 1)];
}

void ClearNestedDefSlot(NestedDefInfo &e) {
  NestedDefInfo old = e;
  if (old.span) gNestedDefsHeld--;
  e = NestedDefInfo{nullptr, nullptr, nullptr, nullptr, nullptr};
  Py_XDECREF(old.span);
  Py_XDECREF(old.prefix);
  Py_XDECREF(old.scope);
  Py_XDECREF(old.names);
  Py_XDECREF(old.info);
}

// Decorator names that compare by their text alone: None (a class), or a
// tuple or list of exact str.
bool PlainNames(PyObject *names) {
  if (names == Py_None) return true;
  if (!PyTuple_CheckExact(names) && !PyList_CheckExact(names)) return false;
  Py_ssize_t n = PySequence_Fast_GET_SIZE(names);
  for (Py_ssize_t i = 0; i < n; i++)
    if (!PyUnicode_CheckExact(PySequence_Fast_ITEMS(names)[i])) return false;
  return true;
}

bool SameText(PyObject *a, PyObject *b) {
  return a == b || (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b) && PyUnicode_Compare(a, b) == 0);
}

// True when the two name sequences are of one kind and hold the same texts
// in the same order.
bool SameNames(PyObject *a, PyObject *b) {
  if (a == b) return true;
  if (Py_TYPE(a) != Py_TYPE(b) || !PlainNames(a) || !PlainNames(b)) return false;
  Py_ssize_t n = PySequence_Fast_GET_SIZE(a);
  if (PySequence_Fast_GET_SIZE(b) != n) return false;
  for (Py_ssize_t i = 0; i < n; i++)
    if (!SameText(PySequence_Fast_ITEMS(a)[i], PySequence_Fast_ITEMS(b)[i])) return false;
  return true;
}

void RememberNestedDefInfo(PyObject *span, PyObject *prefix, PyObject *scope, PyObject *names, PyObject *info) {
  if (!PyBytes_CheckExact(info) || !PyUnicode_CheckExact(scope) || !PlainNames(names)) return;
  NestedDefInfo &e = NestedDefSlot(span);
  ClearNestedDefSlot(e);
  e = NestedDefInfo{NewRef(span), NewRef(prefix), NewRef(scope), NewRef(names), NewRef(info)};
  gNestedDefsHeld++;
  NoteNestedDefFilled(static_cast<size_t>(&e - gNestedDefInfos));
}

// The info kept for this def line and these inputs (new reference, taken
// out of the table), or null (never with an exception).
PyObject *TakeNestedDefInfo(PyObject *span, PyObject *prefix, PyObject *scope, PyObject *names) {
  NestedDefInfo &e = NestedDefSlot(span);
  if (e.span != span || e.prefix != prefix || !SameText(e.scope, scope) || !SameNames(e.names, names))
    return nullptr;
  PyObject *info = NewRef(e.info);
  ClearNestedDefSlot(e);
  return info;
}

}  // namespace

// ---------------------------------------------------------------------------
// Slot 20: the scope's own info bytes

PyObject *Py_GetScopeDefInfoBytes(PyObject *o, PyObject *);

PyObject *SP_GetScopeDefInfoBytes(SP *self, int skip_dispatch) {
  if (!skip_dispatch) {
    if (PyObject *ov = Override(self, "_GetScopeDefInfoBytes", reinterpret_cast<void *>(Py_GetScopeDefInfoBytes))) {
      PyObject *r = PyObject_CallNoArgs(ov);
      Py_DECREF(ov);
      if (r && RequireBytes(r) < 0) Py_CLEAR(r);
      return r;
    }
    if (PyErr_Occurred()) return nullptr;
  }
  PyObject *scope = self->base.fScopeName;
  if (scope == Py_None || PyObject_Length(scope) == 0) {
    if (PyErr_Occurred()) return nullptr;
    return PyBytes_FromStringAndSize(nullptr, 0);
  }
  PyObject *def = self->fScopeDef;
  PyObject *local = SpanField(def, &CStmtSpan::fLocalScopeName, "fLocalScopeName");
  if (!local) return nullptr;
  Py_ssize_t local_len = local == Py_None ? 0 : PyObject_Length(local);
  Py_DECREF(local);
  if (local_len < 0) return nullptr;
  if (local_len == 0) return PyBytes_FromStringAndSize(nullptr, 0);
  int is_func = SpanTypeIs(def, stmtspan::api.kFunctionDef);
  if (is_func < 0) return nullptr;
  int is_class = is_func ? 0 : SpanTypeIs(def, stmtspan::api.kClassDef);
  if (is_class < 0) return nullptr;
  if (!is_func && !is_class) {
    PyObject *t = SpanField(def, &CStmtSpan::fType, "fType");
    if (t) {
      PyErr_Format(PyExc_ValueError, "no scope info for a span of type %R", t);
      Py_DECREF(t);
    }
    return nullptr;
  }
  PyObject *sig = SignatureText(def, is_func);
  if (!sig) return nullptr;
  PyObject *result;
  PyObject *prefix = Py_None, *names = nullptr;
  if (is_func) {
    prefix = self->fContainingClassDef == Py_None ? *g.nf.kFunctionPrefix : *g.nf.kUnboundMethodPrefix;
    names = DecoratorNamesNearestFirst(self, self->fDecoratorLogicals);
    result = names ? CallNamefacts("BuildDefInfoStr", {prefix, scope, sig, names}) : nullptr;
  } else {
    result = CallNamefacts("BuildClassInfo", {scope, Py_None, Py_None, sig});
  }
  Py_DECREF(sig);
  if (result && RequireBytes(result) < 0) Py_CLEAR(result);
  // A scope of a whole-file scan is done before the scope that holds it,
  // which makes the same info for its def line again: it is kept for it.
  if (result && self->_fStackItem != Py_None) RememberNestedDefInfo(def, prefix, scope, names ? names : Py_None, result);
  Py_XDECREF(names);
  return result;
}

// ---------------------------------------------------------------------------
// Slot 10: the def-line scan

PyObject *Py_ScanDefiningScopeDef(PyObject *o, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);

namespace {

// The info of the parameter at `index` (new reference): the infos of the
// first parameters are made once and kept for the process, as their bytes
// never change.
PyObject *ArgInfoOf(Py_ssize_t index) {
  constexpr Py_ssize_t kKept = 32;
  static PyObject *kept[kKept];
  if (index < 0 || index >= kKept) return g.nf.BuildArgInfo(index, Py_None, 0);
  if (!kept[index]) {
    PyObject *info = g.nf.BuildArgInfo(index, Py_None, 0);
    if (!info || !PyBytes_CheckExact(info)) return info;
    kept[index] = info;
  }
  return Py_NewRef(kept[index]);
}

// True when the parent of `scope` can be found at its first use rather than
// up front: an exact ASCII str without a NUL, whose parent is found without
// any error but a lack of memory.
bool ParentFoundLater(PyObject *scope) {
  return PyUnicode_CheckExact(scope) && PyUnicode_IS_COMPACT_ASCII(scope) &&
         !memchr(PyUnicode_DATA(scope), 0, static_cast<size_t>(PyUnicode_GET_LENGTH(scope)));
}

// "<first>." for the name of a method's first parameter (new reference):
// nearly always the same name, whose joined text is kept.
PyObject *SelfDotName(PyObject *first) {
  static PyObject *last_first = nullptr, *last_dot = nullptr;
  if (first == last_first && last_dot) return Py_NewRef(last_dot);
  PyObject *stop = tvb::InternStatic(".");
  PyObject *dot = !stop ? nullptr
                  : PyUnicode_Check(first) ? PyUnicode_Concat(first, stop)
                                           : PyUnicode_FromFormat("%U.", first);
  if (dot && PyUnicode_CheckExact(first) && PyUnicode_CheckExact(dot)) {
    Py_XSETREF(last_first, Py_NewRef(first));
    Py_XSETREF(last_dot, Py_NewRef(dot));
  }
  return dot;
}

int ScanFunctionLine(SP *self, PyObject *def, int is_static, int is_class) {
  // The parent scope's name is read only by parameters with a hint or an
  // equivalence (few): found then, unless finding it could fail.
  PyObject *parent = nullptr;
  if (!ParentFoundLater(self->base.fScopeName) && !(parent = g.nf.ParentScopeName(self->base.fScopeName, 0)))
    return -1;
  int rc = -1;
  PyObject *pairs = nullptr, *seq = nullptr, *first = NewRef(Py_None);
  if (self->fContainingClassDef != Py_None) {
    PyObject *local = SpanField(def, &CStmtSpan::fLocalScopeName, "fLocalScopeName");
    if (!local) goto done;
    if (PyUnicode_Check(local)) {
      PyObject *pre = StrConst("__new__|");
      Py_ssize_t m = pre ? PyUnicode_Tailmatch(local, pre, 0, PY_SSIZE_T_MAX, -1) : -1;
      Py_XDECREF(pre);
      if (m < 0) {
        Py_DECREF(local);
        goto done;
      }
      if (m) is_class = 1;
    }
    Py_DECREF(local);
  }
  pairs = SpanField(def, &CStmtSpan::fArgTypeEquivs, "fArgTypeEquivs");
  if (!pairs) goto done;
  if (pairs == Py_None) {
    rc = 0;
    goto done;
  }
  seq = PySequence_Fast(pairs, "recorded pairs must be a sequence");
  if (!seq) goto done;
  {
    // The argument index of a parameter: its position in the parameter list
    // (the set pairs before its own), as type comments number them.
    Py_ssize_t arg_i = 0;
    for (Py_ssize_t k = 0; k < PySequence_Fast_GET_SIZE(seq); k++) {
      PyObject *holder, *raw, *info;
      if (UnpackPair(PySequence_Fast_GET_ITEM(seq, k), &holder, &raw, &info) < 0) goto done;
      PyObject *name = PairNameText(raw);
      int ok = name && RequireBytes(info) == 0;
      if (ok) {
        char kind = KindOf(info);
        if (kind == *g.nf.kSetKind) {
          if (first == Py_None) Py_SETREF(first, NewRef(name));
          static PyObject *word_const = nullptr;
          PyObject *word = Py_XNewRef(BytesConst(&word_const, "argument"));
          PyObject *arg = word ? ArgInfoOf(arg_i) : nullptr;
          PyObject *minus = arg ? StrConst("-1") : nullptr;
          ok = minus && Add(self, self->__fDomains, name, word) == 0 &&
               Add(self, self->__fTypeEquivs, name, arg) == 0 &&
               SetFirst(self, self->__fFirstNameSet, name, minus) == 0;
          Py_XDECREF(word);
          Py_XDECREF(arg);
          Py_XDECREF(minus);
          arg_i++;
        } else if (kind == *g.nf.kTypeHintKind || kind == *g.nf.kPlainEquivKind) {
          if (!parent) parent = g.nf.ParentScopeName(self->base.fScopeName, 0);
          PyObject *scoped = parent ? g.nf.PrefixWithLocationAndScope(info, Py_None, parent, 0) : nullptr;
          ok = scoped && Add(self, self->__fTypeEquivs, name, scoped) == 0;
          Py_XDECREF(scoped);
        } else {
          ok = Add(self, self->__fTypeEquivs, name, info) == 0;
        }
      }
      Py_XDECREF(name);
      Py_DECREF(holder);
      if (!ok) goto done;
    }
  }
  if (self->fContainingClassDef != Py_None && first != Py_None && !is_static) {
    if (is_class) {
      PyObject *ccd = self->fContainingClassDef;
      PyObject *cs = SpanField(ccd, &CStmtSpan::fScopeName, "fScopeName");
      PyObject *cl = cs ? SpanField(ccd, &CStmtSpan::fLocalScopeName, "fLocalScopeName") : nullptr;
      PyObject *full = cl ? g.nf.JoinTwoScopeNames(cs, cl, 0) : nullptr;
      PyObject *utf8 = full ? textkit::api.AsUtf8(full, 0, nullptr) : nullptr;
      int ok = utf8 && RequireBytes(utf8) == 0 && Add(self, self->__fTypeEquivs, first, utf8) == 0;
      Py_XDECREF(cs);
      Py_XDECREF(cl);
      Py_XDECREF(full);
      Py_XDECREF(utf8);
      if (!ok) goto done;
    } else {
      PyObject *dot = SelfDotName(first);
      if (!dot) goto done;
      Py_XSETREF(self->__fSelfDotName, dot);
      if (Add(self, self->__fTypeEquivs, first, *g.nf.kSelfPrefix) < 0) goto done;
    }
  }
  rc = 0;
done:
  Py_XDECREF(parent);
  Py_XDECREF(pairs);
  Py_XDECREF(seq);
  Py_DECREF(first);
  return rc;
}

int ScanClassLine(SP *self, PyObject *def) {
  PyObject *ret = StrConst("return");
  if (!ret) return -1;
  int rc = Add(self, self->__fTypeEquivs, ret, *g.nf.kInstancePrefix);
  Py_DECREF(ret);
  if (rc < 0) return -1;
  PyObject *pairs = SpanField(def, &CStmtSpan::fArgTypeEquivs, "fArgTypeEquivs");
  if (!pairs) return -1;
  PyObject *seq = pairs == Py_None ? nullptr : PySequence_Fast(pairs, "recorded pairs must be a sequence");
  Py_DECREF(pairs);
  if (!seq) return PyErr_Occurred() ? -1 : 0;
  for (Py_ssize_t k = 0; rc == 0 && k < PySequence_Fast_GET_SIZE(seq); k++) {
    PyObject *holder, *raw, *info;
    if (UnpackPair(PySequence_Fast_GET_ITEM(seq, k), &holder, &raw, &info) < 0) {
      rc = -1;
      break;
    }
    PyObject *name = PairNameText(raw);
    rc = name ? Add(self, self->__fTypeEquivs, name, info) : -1;
    Py_XDECREF(name);
    Py_DECREF(holder);
  }
  Py_DECREF(seq);
  return rc;
}

}  // namespace

int SP_ScanDefiningScopeDef(SP *self, double end_time, int skip_dispatch) {
  if (!skip_dispatch) {
    if (PyObject *ov = Override(self, "_CSingleScopePrimaryScanner__ScanDefiningScopeDef",
                                reinterpret_cast<void *>(Py_ScanDefiningScopeDef))) {
      PyObject *t = PyFloat_FromDouble(end_time);
      PyObject *r = t ? PyObject_CallOneArg(ov, t) : nullptr;
      Py_XDECREF(t);
      Py_DECREF(ov);
      if (!r) return -1;
      int b = PyObject_IsTrue(r);
      Py_DECREF(r);
      return b;
    }
    if (PyErr_Occurred()) return -1;
  }
  if (self->__fScopeDefScanned) return 0;
  self->__fScopeDefScanned = 1;
  PyObject *def = self->fScopeDef;
  if (def == Py_None || def == g.kNotLookedUpSpan) return 0;
  Py_INCREF(def);
  int rc = -1;
  PyObject *parsed = VT(self)->_TryAnalyzeSingleLogical(self, def, 0);
  if (!parsed) {
    Py_DECREF(def);
    return -1;
  }
  Py_DECREF(parsed);
  int is_static = 0, is_class = 0;
  PyObject *decorators = self->fDecoratorLogicals;
  PyObject *seq = decorators == Py_None ? nullptr : PySequence_Fast(decorators, "decorator spans must be a sequence");
  if (decorators != Py_None && !seq) {
    Py_DECREF(def);
    return -1;
  }
  bool failed = false;
  PyObject *empty = StrConst("");
  if (!empty) failed = true;
  for (Py_ssize_t i = 0; seq && !failed && i < PySequence_Fast_GET_SIZE(seq); i++) {
    PyObject *name = DottedName(self, PySequence_Fast_GET_ITEM(seq, i));
    if (!name) {
      failed = true;
      break;
    }
    if (name != Py_None) {
      PyObject *info = g.nf.BuildDecoratorInfo(i, name, 0);
      failed = !info || Add(self, self->__fTypeEquivs, empty, info) < 0;
      Py_XDECREF(info);
      if (TokIs(name, "staticmethod")) is_static = 1;
      if (TokIs(name, "classmethod")) is_class = 1;
    }
    Py_DECREF(name);
  }
  Py_XDECREF(seq);
  Py_XDECREF(empty);
  if (!failed) {
    int is_func = SpanTypeIs(def, stmtspan::api.kFunctionDef);
    int is_cls = is_func == 0 ? SpanTypeIs(def, stmtspan::api.kClassDef) : 0;
    if (is_func < 0 || is_cls < 0)
      rc = -1;
    else if (is_func)
      rc = ScanFunctionLine(self, def, is_static, is_class);
    else if (is_cls)
      rc = ScanClassLine(self, def);
    else
      rc = 0;
  }
  Py_DECREF(def);
  return rc;
}

// ---------------------------------------------------------------------------
// Slots 21, 22: type-comment pairs

PyObject *Py_RewriteCommentInfoForMethod(PyObject *o, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
PyObject *Py_RewriteCommentInfo(PyObject *o, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);

namespace {

// The result of an overriding rewrite: a 2-tuple.
PyObject *CallRewriteOverride(PyObject *ov, PyObject *logical, PyObject *name, PyObject *istr) {
  PyObject *argv[3] = {logical, name, istr};
  PyObject *r = PyObject_Vectorcall(ov, argv, 3, nullptr);
  Py_DECREF(ov);
  if (r && !(PyTuple_Check(r) && PyTuple_GET_SIZE(r) == 2)) {
    PyErr_SetString(PyExc_TypeError, "a comment-info rewrite must return a (name, info) tuple");
    Py_CLEAR(r);
  }
  return r;
}

// Text after leading white space, from position `from`.
Py_ssize_t SkipSpace(PyObject *s, Py_ssize_t from) {
  Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  while (from < n && Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(s, from))) from++;
  return from;
}

// 1 when the comment text is a signature comment ("# type: (...)").
int IsSignatureComment(PyObject *comment) {
  if (!PyUnicode_Check(comment)) return 0;
  Py_ssize_t n = PyUnicode_GET_LENGTH(comment);
  if (n == 0 || PyUnicode_READ_CHAR(comment, 0) != '#') return 0;
  Py_ssize_t i = SkipSpace(comment, 1);
  static const char kType[] = "type:";
  for (int k = 0; k < 5; k++, i++)
    if (i >= n || PyUnicode_READ_CHAR(comment, i) != static_cast<Py_UCS4>(kType[k])) return 0;
  i = SkipSpace(comment, i);
  return i < n && PyUnicode_READ_CHAR(comment, i) == '(';
}

}  // namespace

PyObject *SP_RewriteCommentInfoForMethod(SP *self, PyObject *logical, PyObject *name, PyObject *istr,
                                         int skip_dispatch) {
  if (!skip_dispatch) {
    if (PyObject *ov = Override(self, "_RewriteCommentInfoForMethod",
                                reinterpret_cast<void *>(Py_RewriteCommentInfoForMethod)))
      return CallRewriteOverride(ov, logical, name, istr);
    if (PyErr_Occurred()) return nullptr;
  }
  PyObject *is_arg = CallNamefacts("IsIndexedArgName", {name});
  if (!is_arg) return nullptr;
  int t = PyObject_IsTrue(is_arg);
  Py_DECREF(is_arg);
  if (t < 0) return nullptr;
  if (!t) return NewTuple2(name, istr);
  if (RequireBytes(istr) < 0) return nullptr;
  PyObject *split = g.nf.PopLeadingPrefixes(istr, 0);
  if (!split) return nullptr;
  PyObject *rest = PyTuple_Check(split) && PyTuple_GET_SIZE(split) == 2 ? PyTuple_GET_ITEM(split, 1) : nullptr;
  PyObject *hint = *g.nf.kTypeHintPrefix;
  bool is_hint = rest && PyBytes_Check(rest) && PyBytes_GET_SIZE(rest) >= PyBytes_GET_SIZE(hint) &&
                 memcmp(PyBytes_AS_STRING(rest), PyBytes_AS_STRING(hint), PyBytes_GET_SIZE(hint)) == 0;
  Py_DECREF(split);
  if (!is_hint) return NewTuple2(name, istr);
  PyObject *unpacked = CallNamefacts("UnpackArgInfo", {name});
  if (!unpacked) return nullptr;
  PyObject *idx_obj = PySequence_GetItem(unpacked, 0);
  Py_DECREF(unpacked);
  if (!idx_obj) return nullptr;
  Py_ssize_t idx = PyLong_AsSsize_t(idx_obj);
  Py_DECREF(idx_obj);
  if (idx == -1 && PyErr_Occurred()) return nullptr;
  PyObject *arg = g.nf.BuildArgInfo(idx + 1, Py_None, 0);
  PyObject *new_name = arg ? textkit::api.AsStr(arg, 0, nullptr) : nullptr;
  Py_XDECREF(arg);
  if (!new_name) return nullptr;
  PyObject *r = NewTuple2(new_name, istr);
  Py_DECREF(new_name);
  return r;
}

PyObject *SP_RewriteCommentInfo(SP *self, PyObject *logical, PyObject *name, PyObject *istr, int skip_dispatch) {
  if (!skip_dispatch) {
    if (PyObject *ov = Override(self, "_RewriteCommentInfo", reinterpret_cast<void *>(Py_RewriteCommentInfo)))
      return CallRewriteOverride(ov, logical, name, istr);
    if (PyErr_Occurred()) return nullptr;
  }
  int is_comment = SpanTypeIs(logical, stmtspan::api.kComment);
  if (is_comment < 0) return nullptr;
  if (!is_comment) return NewTuple2(name, istr);
  Py_INCREF(name);
  Py_INCREF(istr);
  PyObject *result = nullptr;
  if (self->fContainingClassDef != Py_None) {
    bool is_static = false;
    PyObject *decorators = self->fDecoratorLogicals;
    PyObject *seq =
        decorators == Py_None ? nullptr : PySequence_Fast(decorators, "decorator spans must be a sequence");
    if (decorators != Py_None && !seq) goto fail;
    for (Py_ssize_t i = 0; seq && !is_static && i < PySequence_Fast_GET_SIZE(seq); i++) {
      PyObject *dn = DottedName(self, PySequence_Fast_GET_ITEM(seq, i));
      if (!dn) {
        Py_DECREF(seq);
        goto fail;
      }
      is_static = TokIs(dn, "staticmethod");
      Py_DECREF(dn);
    }
    Py_XDECREF(seq);
    if (!is_static) {
      PyObject *pair = VT(self)->_RewriteCommentInfoForMethod(self, logical, name, istr, 0);
      if (!pair) goto fail;
      Py_SETREF(name, NewRef(PyTuple_GET_ITEM(pair, 0)));
      Py_SETREF(istr, NewRef(PyTuple_GET_ITEM(pair, 1)));
      Py_DECREF(pair);
    }
  }
  {
    Py_ssize_t scope_len = PyObject_Length(self->base.fScopeName);
    if (scope_len < 0) goto fail;
    if (scope_len > 0) {
      PyObject *toks = SpanField(logical, &CStmtSpan::fToks, "fToks");
      if (!toks) goto fail;
      Py_ssize_t nt = toks == Py_None ? 0 : PyObject_Length(toks);
      PyObject *comment = nt > 0 ? PySequence_GetItem(toks, 0) : (nt == 0 ? PyUnicode_FromString("") : nullptr);
      Py_DECREF(toks);
      if (!comment) goto fail;
      int sig = IsSignatureComment(comment);
      Py_DECREF(comment);
      if (sig) {
        if (RequireBytes(istr) < 0) goto fail;
        PyObject *parent = g.nf.ParentScopeName(self->base.fScopeName, 0);
        PyObject *scoped = parent ? g.nf.PrefixWithLocationAndScope(istr, Py_None, parent, 0) : nullptr;
        Py_XDECREF(parent);
        if (!scoped) goto fail;
        Py_SETREF(istr, scoped);
      }
    }
  }
  result = NewTuple2(name, istr);
fail:
  Py_DECREF(name);
  Py_DECREF(istr);
  return result;
}

// ---------------------------------------------------------------------------
// Slot 19: a nested def or class statement of the body

PyObject *Py_ScanSingleScopeDefInBody(PyObject *o, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);

PyObject *SP_ScanSingleScopeDefInBody(SP *self, PyObject *logical, Py_ssize_t logical_i, int skip_dispatch) {
  if (!skip_dispatch) {
    if (PyObject *ov = Override(self, "_ScanSingleScopeDefInBody",
                                reinterpret_cast<void *>(Py_ScanSingleScopeDefInBody))) {
      PyObject *i = PyLong_FromSsize_t(logical_i);
      PyObject *argv[2] = {logical, i};
      PyObject *r = i ? PyObject_Vectorcall(ov, argv, 2, nullptr) : nullptr;
      Py_XDECREF(i);
      Py_DECREF(ov);
      return r;
    }
    if (PyErr_Occurred()) return nullptr;
  }
  PyObject *local = SpanField(logical, &CStmtSpan::fLocalScopeName, "fLocalScopeName");
  if (!local) return nullptr;
  if (local == Py_None) return local;
  PyObject *result = nullptr;
  PyObject *split = nullptr, *full = nullptr, *decorators = nullptr, *sig = nullptr, *info = nullptr;
  PyObject *name;
  int is_func, is_class;
  split = g.nf.SplitScopeNameFromSuffixes(local, 0);
  if (!split) goto done;
  name = PySequence_GetItem(split, 0);
  if (!name) goto done;
  Py_SETREF(split, name);  // keeps the name alive
  {
    Py_ssize_t scope_len = PyObject_Length(self->base.fScopeName);
    if (scope_len < 0) goto done;
    full = scope_len ? g.nf.JoinTwoScopeNames(self->base.fScopeName, local, 0) : NewRef(local);
    if (!full) goto done;
  }
  {
    PyObject *r = VT(self)->_AddToFirstDict(self, name, self->__fFirstNameSet, 0);
    if (!r) goto done;
    Py_DECREF(r);
  }
  decorators = FindDecoratorLogicals(logical_i, self->fBody);
  if (!decorators) goto done;
  is_func = SpanTypeIs(logical, stmtspan::api.kFunctionDef);
  if (is_func < 0) goto done;
  is_class = is_func ? 0 : SpanTypeIs(logical, stmtspan::api.kClassDef);
  if (is_class < 0) goto done;
  if (!is_func && !is_class) {
    result = NewRef(Py_None);
    goto done;
  }
  if (is_func) {
    PyObject *def = self->fScopeDef;
    int in_class = 0;
    if (def != Py_None) {
      in_class = SpanTypeIs(def, stmtspan::api.kClassDef);
      if (in_class < 0) goto done;
    }
    PyObject *prefix = in_class ? *g.nf.kUnboundMethodPrefix : *g.nf.kFunctionPrefix;
    PyObject *names = DecoratorNamesNearestFirst(self, decorators);
    if (!names) goto done;
    info = TakeNestedDefInfo(logical, prefix, full, names);
    if (!info) {
      sig = SignatureText(logical, is_func);
      info = sig ? CallNamefacts("BuildDefInfoStr", {prefix, full, sig, names}) : nullptr;
    }
    Py_DECREF(names);
  } else {
    info = TakeNestedDefInfo(logical, Py_None, full, Py_None);
    if (!info) {
      sig = SignatureText(logical, is_func);
      info = sig ? CallNamefacts("BuildClassInfo", {full, Py_None, Py_None, sig}) : nullptr;
    }
  }
  if (!info || RequireBytes(info) < 0) goto done;
  if (Add(self, self->__fTypeEquivs, name, info) < 0) goto done;
  result = NewRef(Py_None);
done:
  Py_DECREF(local);
  Py_XDECREF(split);
  Py_XDECREF(full);
  Py_XDECREF(decorators);
  Py_XDECREF(sig);
  Py_XDECREF(info);
  return result;
}

// ---------------------------------------------------------------------------
// Python-visible forms

PyObject *Py_FindDecoratorDottedName(PyObject *o, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"logical", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("_FindDecoratorDottedName", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  return SP_FindDecoratorDottedName(Self(o), a[0], 1);
}

PyObject *Py_GetScopeDefInfoBytes(PyObject *o, PyObject *) { return SP_GetScopeDefInfoBytes(Self(o), 1); }

PyObject *Py_ScanDefiningScopeDef(PyObject *o, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"end_time", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("__ScanDefiningScopeDef", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  double t;
  if (tvb::AsDouble(a[0], &t) < 0) return nullptr;
  int r = SP_ScanDefiningScopeDef(Self(o), t, 1);
  if (r < 0) return nullptr;
  return PyBool_FromLong(r);
}

PyObject *Py_RewriteCommentInfo(PyObject *o, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"logical", "name", "istr", nullptr};
  PyObject *a[3];
  if (tvb::ParseArgs("_RewriteCommentInfo", args, nargs, kwnames, kw, 3, 3, a) < 0) return nullptr;
  return SP_RewriteCommentInfo(Self(o), a[0], a[1], a[2], 1);
}

PyObject *Py_RewriteCommentInfoForMethod(PyObject *o, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"logical", "name", "istr", nullptr};
  PyObject *a[3];
  if (tvb::ParseArgs("_RewriteCommentInfoForMethod", args, nargs, kwnames, kw, 3, 3, a) < 0) return nullptr;
  return SP_RewriteCommentInfoForMethod(Self(o), a[0], a[1], a[2], 1);
}

PyObject *Py_ScanSingleScopeDefInBody(PyObject *o, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"logical", "logical_i", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("_ScanSingleScopeDefInBody", args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  Py_ssize_t i;
  if (tvb::AsSsize(a[1], &i) < 0) return nullptr;
  return SP_ScanSingleScopeDefInBody(Self(o), a[0], i, 1);
}

namespace {

const PyMethodDef kDefsMethods[] = {
    {"_CSingleScopePrimaryScanner__ScanDefiningScopeDef", TVB_FAST(Py_ScanDefiningScopeDef),
     METH_FASTCALL | METH_KEYWORDS, "Scans the scope's defining line once; always false."},
    {"_ScanSingleScopeDefInBody", TVB_FAST(Py_ScanSingleScopeDefInBody), METH_FASTCALL | METH_KEYWORDS,
     "Adds the info of a nested def or class statement of the body."},
    {"_GetScopeDefInfoBytes", Py_GetScopeDefInfoBytes, METH_NOARGS, "The scope's own info bytes."},
    {"_RewriteCommentInfo", TVB_FAST(Py_RewriteCommentInfo), METH_FASTCALL | METH_KEYWORDS,
     "The (name, info) pair of a type comment as the scope reads it."},
    {"_RewriteCommentInfoForMethod", TVB_FAST(Py_RewriteCommentInfoForMethod), METH_FASTCALL | METH_KEYWORDS,
     "Shifts a type comment's argument position past the self parameter."},
    {"_FindDecoratorDottedName", TVB_FAST(Py_FindDecoratorDottedName), METH_FASTCALL | METH_KEYWORDS,
     "The dotted name of a decorator span, or None."},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

}  // namespace blockreader::impl::defs

namespace blockreader::impl {

int InitSinglePrimaryDefs() {
  using namespace defs;
  gSinglePrimaryVtab.__ScanDefiningScopeDef = SP_ScanDefiningScopeDef;
  gSinglePrimaryVtab._ScanSingleScopeDefInBody = SP_ScanSingleScopeDefInBody;
  gSinglePrimaryVtab._GetScopeDefInfoBytes = SP_GetScopeDefInfoBytes;
  gSinglePrimaryVtab._RewriteCommentInfo = SP_RewriteCommentInfo;
  gSinglePrimaryVtab._RewriteCommentInfoForMethod = SP_RewriteCommentInfoForMethod;
  gSinglePrimaryVtab._FindDecoratorDottedName = SP_FindDecoratorDottedName;
  if (AddSinglePrimaryMethods(kDefsMethods) < 0) return -1;
  return InitSinglePrimaryStub();
}

void ForgetNestedDefInfos() {
  for (size_t i = 0; i < defs::gNestedDefsFilledCount && defs::gNestedDefsHeld; i++) {
    defs::NestedDefInfo &e = defs::gNestedDefInfos[defs::gNestedDefsFilled[i]];
    if (e.span) defs::ClearNestedDefSlot(e);
  }
  defs::gNestedDefsFilledCount = 0;
}

}  // namespace blockreader::impl
