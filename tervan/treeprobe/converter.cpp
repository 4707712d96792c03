// Node-to-text conversion: CNodeToTextConverter (the interface other modules
// call through slot 0) and CNodeToTextConverterImpl.
#include "tervan/treeprobe/tp_methods.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace treeprobe {

CNodeToTextConverterVtab gCNodeToTextConverterVtab;
CNodeToTextConverterImplVtab gCNodeToTextConverterImplVtab;

namespace {

using Impl = CNodeToTextConverterImplObject;

Impl *I(PyObject *o) { return reinterpret_cast<Impl *>(o); }

// Bytes constants (made once, kept for the process).
PyObject *B(PyObject **slot, const char *s) {
  if (!*slot) *slot = PyBytes_FromString(s);
  return *slot;
}
#define TP_BYTES(fn, text)         \
  PyObject *fn() {                 \
    static PyObject *v = nullptr;  \
    return B(&v, text);            \
  }
TP_BYTES(kPlainQuotes, "''")
TP_BYTES(kUnicodeQuotes, "u''")
TP_BYTES(kBytesQuotes, "b''")
TP_BYTES(kBraces, "{}")
TP_BYTES(kSquares, "[]")
TP_BYTES(kEmptyTuple, "( )")
#undef TP_BYTES

PyObject *Ref(PyObject *o) { return o ? NewRef(o) : nullptr; }

// The bytes of a text under way, on the stack while they are few. A text
// that memory cannot hold leaves it failed (its bytes are then not used).
class TextBuf {
 public:
  TextBuf() = default;
  TextBuf(const TextBuf &) = delete;
  TextBuf &operator=(const TextBuf &) = delete;
  ~TextBuf() {
    if (d_ != inline_) std::free(d_);
  }
  void append(const char *p, size_t n) {
    if (n > cap_ - n_ && !Grow(n_, n)) return;
    std::memcpy(d_ + n_, p, n);
    n_ += n;
  }
  void push_back(char c) {
    if (n_ == cap_ && !Grow(n_, 1)) return;
    d_[n_++] = c;
  }
  const char *data() const { return d_; }
  size_t size() const { return n_; }
  bool failed() const { return failed_; }

 private:
  [[gnu::noinline]] bool Grow(size_t have, size_t more) {
    if (failed_ || more > SIZE_MAX / 2 - have) {
      failed_ = true;
      return false;
    }
    const size_t need = have + more;
    size_t cap = cap_ * 2;
    while (cap < need) cap *= 2;
    char *d = static_cast<char *>(std::malloc(cap));
    if (!d) {
      failed_ = true;
      return false;
    }
    std::memcpy(d, d_, n_);
    if (d_ != inline_) std::free(d_);
    d_ = d;
    cap_ = cap;
    return true;
  }
  char inline_[240];
  char *d_ = inline_;
  size_t n_ = 0, cap_ = sizeof inline_;
  bool failed_ = false;
};

// The texts of a node's children (strong references, released with it),
// inline while they are few.
class ChildTexts {
 public:
  ChildTexts() = default;
  ChildTexts(const ChildTexts &) = delete;
  ChildTexts &operator=(const ChildTexts &) = delete;
  ~ChildTexts() {
    for (size_t i = 0; i < n_; i++) Py_DECREF((*this)[i]);
  }
  // Takes `t`: 0, or -1 with MemoryError (`t` released).
  int push_back(PyObject *t) {
    if (n_ < kInline) {
      small_[n_] = t;
    } else {
      try {
        big_.push_back(t);
      } catch (const std::bad_alloc &) {
        Py_DECREF(t);
        PyErr_NoMemory();
        return -1;
      }
    }
    n_++;
    return 0;
  }
  size_t size() const { return n_; }
  PyObject *operator[](size_t i) const { return i < kInline ? small_[i] : big_[i - kInline]; }
  PyObject *&at(size_t i) { return i < kInline ? small_[i] : big_[i - kInline]; }

 private:
  static constexpr size_t kInline = 16;
  PyObject *small_[kInline];
  std::vector<PyObject *> big_;
  size_t n_ = 0;
};

}  // namespace

// The UTF-8 bytes of the texts of names repeat from line to line: one bytes
// object per text is kept (with its hash once computed), up to a bound.
PyObject *Utf8Name(PyObject *s) {
  if (PyBytes_CheckExact(s)) return NewRef(s);
  if (!PyUnicode_CheckExact(s)) return textkit::api.AsUtf8(s, 0, nullptr);
  return tvb::MemoText<PyUnicode_AsUTF8String>(s);
}

namespace {

// ---------------------------------------------------------------------------
// The base class.

PyObject *PyBaseTextForNode(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);

PyObject *BaseTextForNode(CNodeToTextConverterObject *self, CNodeObject *node, int skip_dispatch,
                          const TextForNodeOpt *opt) {
  if (!skip_dispatch && PyType_HasFeature(Py_TYPE(self), Py_TPFLAGS_HEAPTYPE)) {
    int dno = opt && opt->n > 0 ? opt->dotted_name_only : 0;
    int dsp = opt && opt->n > 1 ? opt->discard_simple_parens : 1;
    int lo = opt && opt->n > 2 ? opt->literal_only : 0;
    PyObject *args[4] = {O(node), dno ? Py_True : Py_False, dsp ? Py_True : Py_False, lo ? Py_True : Py_False};
    PyObject *r;
    if (CallOverride(reinterpret_cast<PyObject *>(self), &CNodeToTextConverter_Type, "TextForNode",
                     reinterpret_cast<void *>(PyBaseTextForNode), args, 4, &r))
      return r;
  }
  return NoneRef();
}

// Parses (node, flags...) of the Python forms; the flags by their truth.
int ParseTextArgs(const char *const *kw, Py_ssize_t nmax, PyObject *const *args, Py_ssize_t nargs,
                  PyObject *kwnames, PyObject **node, int *flags, const int *defaults) {
  PyObject *a[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
  if (tvb::ParseArgs("TextForNode", args, nargs, kwnames, kw, 1, nmax, a) < 0 ||
      CheckArg(a[0], &CNode_Type, "node") < 0)
    return -1;
  *node = a[0];
  for (Py_ssize_t i = 1; i < nmax; i++) {
    if (!a[i]) {
      flags[i - 1] = defaults[i - 1];
      continue;
    }
    int t = PyObject_IsTrue(a[i]);
    if (t < 0) return -1;
    flags[i - 1] = t;
  }
  return 0;
}

PyObject *PyBaseTextForNode(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"node", "dotted_name_only", "discard_simple_parens", "literal_only", nullptr};
  static const int defaults[] = {0, 1, 0};
  PyObject *node;
  int f[3];
  if (ParseTextArgs(kw, 4, args, nargs, kwnames, &node, f, defaults) < 0) return nullptr;
  TextForNodeOpt opt{3, f[0], f[1], f[2]};
  auto *c = reinterpret_cast<CNodeToTextConverterObject *>(self);
  return c->vtab->TextForNode(c, N(node), 1, &opt);
}

// ---------------------------------------------------------------------------
// The implementation.

PyObject *TextFull(Impl *self, PyObject *node, int dno, int dsp, int lo, int addp);

// The text that stands for a string literal whose contents are not written:
// b'', u'' or ''.
PyObject *StringPlaceholder(CNodeObject *node) {
  CStringLiteralVtab *vt = Vt<CStringLiteralVtab>(node);
  int b = vt->IsBytes(node, 0);
  if (b < 0) return nullptr;
  if (b) return Ref(kBytesQuotes());
  int u = vt->IsUnicode(node, 0);
  if (u < 0) return nullptr;
  return Ref(u ? kUnicodeQuotes() : kPlainQuotes());
}

PyObject *StringLiteralText(Impl *self, CNodeObject *node) {
  if (!IsA(O(node), &CStringLiteral_Type)) return CannotConvert(O(node), &CStringLiteral_Type);
  CStringLiteralVtab *vt = Vt<CStringLiteralVtab>(node);
  if (!self->_fIncludeStringContents) {
    int u = vt->IsUnicode(node, 0);
    if (u < 0) return nullptr;
    return Ref(u ? kUnicodeQuotes() : kPlainQuotes());
  }
  PyObject *t = node->fText;
  if (!PyUnicode_Check(t)) return CannotConvert(t, &PyUnicode_Type);
  Py_ssize_t len = PyUnicode_GET_LENGTH(t);
  bool simple = true;
  const bool hint = self->_fIncludeStringContents == kHintStringContents;
  if (PyUnicode_IS_ASCII(t)) {
    // The same test for ASCII text: letters, digits and the few marks.
    const unsigned char *p = static_cast<const unsigned char *>(PyUnicode_DATA(t));
    for (Py_ssize_t i = 0; simple && i < len; i++) simple = PlainLiteralChar(p[i]) || (hint && HintLiteralChar(p[i]));
    // Such a text holds no ':' nor ';', which its encoding as a literal would
    // replace: it is its own UTF-8, one bytes object per text as a name's.
    if (simple) return Utf8Name(t);
    len = 0;  // tested
  }
  for (Py_ssize_t i = 0; simple && i < len; i++) {
    Py_UCS4 c = PyUnicode_READ_CHAR(t, i);
    simple = Py_UNICODE_ISALPHA(c) || Py_UNICODE_ISDECIMAL(c) || Py_UNICODE_ISDIGIT(c) || Py_UNICODE_ISNUMERIC(c) ||
             c == ' ' || c == '"' || c == '\'' || c == ',' || c == '.' || c == '_' || (hint && HintLiteralChar(c));
  }
  if (simple) return gNf.EncodeStringLiteral(t, 0);
  return StringPlaceholder(node);
}

// Appends the bytes of `piece` to `out` (bytes, or another object with the
// buffer interface, as a bytes join takes them): 0, or -1 with TypeError.
int AppendPiece(TextBuf &out, PyObject *piece, Py_ssize_t index) {
  if (PyBytes_Check(piece)) {
    out.append(PyBytes_AS_STRING(piece), static_cast<size_t>(PyBytes_GET_SIZE(piece)));
    return 0;
  }
  Py_buffer view;
  if (PyObject_GetBuffer(piece, &view, PyBUF_SIMPLE) != 0) {
    PyErr_Format(PyExc_TypeError, "sequence item %zd: expected a bytes-like object, %.80s found", index,
                 Py_TYPE(piece)->tp_name);
    return -1;
  }
  out.append(static_cast<const char *>(view.buf), static_cast<size_t>(view.len));
  PyBuffer_Release(&view);
  return 0;
}

// Appends the UTF-8 form of a name (str or bytes) to `out`: 0, or -1.
int AppendUtf8(TextBuf &out, PyObject *name) {
  if (PyUnicode_CheckExact(name)) {
    Py_ssize_t len;
    const char *p = PyUnicode_AsUTF8AndSize(name, &len);
    if (!p) return -1;
    out.append(p, static_cast<size_t>(len));
    return 0;
  }
  if (PyBytes_CheckExact(name)) {
    out.append(PyBytes_AS_STRING(name), static_cast<size_t>(PyBytes_GET_SIZE(name)));
    return 0;
  }
  PyObject *u = textkit::api.AsUtf8(name, 0, nullptr);
  if (!u) return -1;
  out.append(PyBytes_AS_STRING(u), static_cast<size_t>(PyBytes_GET_SIZE(u)));
  Py_DECREF(u);
  return 0;
}

// Appends the text of a bracketed trailer's contents (when `include`).
int AppendNested(Impl *self, TextBuf &out, Py_ssize_t *npieces, PyObject *trailer, bool include, int lo) {
  if (!include) return 0;
  PyObject *inner = CallOrNative(trailer, &CTrailer_Type, "GetNestedNode", TrailerNestedNode);
  if (!inner) return -1;
  int rc = 0;
  if (inner != Py_None) {
    if (!IsNode(inner)) {
      CannotConvert(inner, &CNode_Type);
      rc = -1;
    } else {
      PyObject *t = TextFull(self, inner, lo, 1, 0, 0);
      if (!t) rc = -1;
      else if (t != Py_None) rc = AppendPiece(out, t, (*npieces)++);
      Py_XDECREF(t);
    }
  }
  Py_DECREF(inner);
  return rc;
}

// A bytes object of the `n` bytes at `p` (new reference, or null). The
// texts of atoms with trailers ("self.x", "os.path.join", "f()") repeat from
// line to line: a short one is taken from a small table by its bytes (a
// slot per text, the last one made keeping it), so that a text met again
// costs no new object, and its hash, once computed, is computed again by
// none of its readers.
PyObject *SharedText(const char *p, Py_ssize_t n) {
  if (n > 64) return PyBytes_FromStringAndSize(p, n);
  constexpr unsigned kBits = 12;
  static PyObject *slots[size_t{1} << kBits];  // bytes; their release runs no code
  PyObject *&slot = slots[tvb::memo::TextHash(p, n) >> (32 - kBits)];
  if (slot && PyBytes_GET_SIZE(slot) == n && memcmp(PyBytes_AS_STRING(slot), p, static_cast<size_t>(n)) == 0)
    return NewRef(slot);
  PyObject *b = PyBytes_FromStringAndSize(p, n);
  if (b) Py_XSETREF(slot, NewRef(b));
  return b;
}

// The text of the atom followed by the first `count` trailers of the list
// from index `start` on.
PyObject *AtomPlusTrailersN(Impl *self, PyObject *atom, PyObject *trailers, Py_ssize_t start, Py_ssize_t count,
                            int dno, int dsp, int lo) {
  if (count > 0) dsp = 0;
  if (atom != Py_None && !IsNode(atom)) return CannotConvert(atom, &CNode_Type);
  TextBuf out;
  Py_ssize_t npieces = 1;
  PyObject *name = count > 0 && !lo && Py_IS_TYPE(atom, &CNameLiteral_Type) ? N(atom)->fText : nullptr;
  if (name && PyUnicode_CheckExact(name) && PyUnicode_IS_COMPACT_ASCII(name)) {
    // A plain name: its text is its characters.
    out.append(static_cast<const char *>(PyUnicode_DATA(name)), static_cast<size_t>(PyUnicode_GET_LENGTH(name)));
  } else {
    PyObject *text = TextFull(self, atom, dno, dsp, lo, 0);
    if (!text || text == Py_None || count == 0) return text;
    if (AppendPiece(out, text, 0) < 0) {
      Py_DECREF(text);
      return nullptr;
    }
    Py_DECREF(text);
  }
  bool none = false;
  int rc = 0;
  for (Py_ssize_t i = 0; rc == 0 && !none && i < count && start + i < PyList_GET_SIZE(trailers); i++) {
    PyObject *trailer = NewRef(PyList_GET_ITEM(trailers, start + i));
    PyObject *tok = CallOrNative(trailer, &CTrailer_Type, "GetInitialToken", TrailerInitialToken);
    if (!tok) {
      rc = -1;
    } else if (dno && !TextIs(tok, ".")) {
      none = true;
    } else if (TextIs(tok, ".")) {
      if (lo) {
        none = true;
      } else {
        PyObject *name = CallOrNative(trailer, &CTrailer_Type, "GetDotName", TrailerDotName);
        if (!name) {
          rc = -1;
        } else if (name != Py_None) {
          out.push_back('.');
          rc = AppendUtf8(out, name);
          npieces += 2;
        }
        Py_XDECREF(name);
      }
    } else if (TextIs(tok, "(")) {
      out.push_back('(');
      npieces++;
      rc = AppendNested(self, out, &npieces, trailer, self->_fIncludeArgText, lo);
      out.push_back(')');
      npieces++;
    } else if (TextIs(tok, "[")) {
      out.push_back('[');
      npieces++;
      rc = AppendNested(self, out, &npieces, trailer, self->_fIncludeBracketText, lo);
      out.push_back(']');
      npieces++;
    } else {
      PyErr_SetString(PyExc_ValueError, "Bad trailer node");
      rc = -1;
    }
    Py_XDECREF(tok);
    Py_DECREF(trailer);
  }
  if (rc < 0) return nullptr;
  if (none) return NoneRef();
  if (out.failed()) return PyErr_NoMemory();
  return SharedText(out.data(), static_cast<Py_ssize_t>(out.size()));
}

PyObject *AtomPlusTrailers(Impl *self, PyObject *atom, PyObject *trailers, int dno, int dsp, int lo) {
  if (trailers == Py_None) return NoLen();
  if (!PyList_Check(trailers)) {
    tvb::RaiseExpected("list", trailers);
    return nullptr;
  }
  return AtomPlusTrailersN(self, atom, trailers, 0, PyList_GET_SIZE(trailers), dno, dsp, lo);
}

// The text of a token whose text converts to its own characters: an exact
// ASCII str, of a node that is no string literal, nor a name when only
// literals are wanted. TextFull(node, 0, 0, lo, 0) is then the bytes of that
// str, which is used as it is (borrowed); null for any other node.
PyObject *PlainTokenText(PyObject *node, int lo) {
  if (node == Py_None || !IsNode(node)) return nullptr;
  PyObject *t = N(node)->fText;
  if (!PyUnicode_CheckExact(t) || !PyUnicode_IS_COMPACT_ASCII(t)) return nullptr;
  if (IsA(node, &CStringLiteral_Type) || (lo && IsA(node, &CNameLiteral_Type))) return nullptr;
  return t;
}

// The characters of a text piece: bytes, or an exact ASCII str of
// PlainTokenText.
inline const char *PieceData(PyObject *p, Py_ssize_t *len) {
  if (PyBytes_CheckExact(p)) {
    *len = PyBytes_GET_SIZE(p);
    return PyBytes_AS_STRING(p);
  }
  *len = PyUnicode_GET_LENGTH(p);
  return static_cast<const char *>(PyUnicode_DATA(p));
}

// The bytes object of a text piece (new reference).
PyObject *PieceBytes(PyObject *p) { return PyBytes_CheckExact(p) ? NewRef(p) : PyUnicode_AsUTF8String(p); }

// The token joiner's text of texts that are all exact bytes objects, joined
// in place (the joiner itself is called for anything else): comments and
// error tokens are left out, names and numbers next to each other keep a
// space between them, and a ':' after the first text gets one after it.
PyObject *JoinBytesTexts(const ChildTexts &texts) {  // pieces: see PieceData
  size_t n = texts.size();
  if (n == 0) return PyBytes_FromStringAndSize("", 0);
  if (n == 1) {
    PyObject *b = texts[0];
    Py_ssize_t bl;
    const char *d = PieceData(b, &bl);
    if (bl > 0 && d[0] == '#') return PyBytes_FromStringAndSize("", 0);
    return PieceBytes(b);
  }
  // One string, kept from call to call (nothing here runs other code), so
  // that a join costs no allocation once it has grown.
  static std::string out;
  out.clear();
  namefacts::TokenJoiner joiner;
  try {
    for (size_t i = 0; i < n; i++) {
      Py_ssize_t bl;
      const char *d = PieceData(texts[i], &bl);
      if (bl > 0) joiner.Add(out, d, bl);
    }
  } catch (const std::bad_alloc &) {
    std::string().swap(out);
    return PyErr_NoMemory();
  }
  PyObject *r = PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
  if (out.capacity() > (size_t{1} << 16)) std::string().swap(out);
  return r;
}

PyObject *JoinChildTexts(Impl *self, CNodeObject *node, int lo, int addp) {
  if (node->fChildren == Py_None) return NotIterable();
  ChildTexts texts;
  bool all_bytes = true;
  for (Py_ssize_t i = 0; node->fChildren != Py_None && i < PyList_GET_SIZE(node->fChildren); i++) {
    PyObject *child = NewRef(PyList_GET_ITEM(node->fChildren, i));
    // While every text is bytes, a plain token's text is its str (see
    // PlainTokenText); once one is not, they are all bytes objects again,
    // as the token join is then given them.
    PyObject *t = all_bytes ? PlainTokenText(child, lo) : nullptr;
    if (t) {
      Py_INCREF(t);
    } else {
      t = child == Py_None || IsNode(child) ? TextFull(self, child, 0, 0, lo, 0) : CannotConvert(child, &CNode_Type);
      if (t && t != Py_None && all_bytes && !PyBytes_CheckExact(t)) {
        all_bytes = false;
        for (size_t k = 0; k < texts.size(); k++) {
          PyObject *b = PieceBytes(texts.at(k));
          if (!b) {
            Py_DECREF(t);
            Py_DECREF(child);
            return nullptr;
          }
          Py_SETREF(texts.at(k), b);
        }
      }
    }
    Py_DECREF(child);
    if (!t || t == Py_None) return t;
    if (texts.push_back(t) < 0) return nullptr;
  }
  PyObject *joined;
  Py_ssize_t count = static_cast<Py_ssize_t>(texts.size());
  if (all_bytes) {
    joined = JoinBytesTexts(texts);
  } else {
    PyObject *list = PyList_New(count);
    for (Py_ssize_t i = 0; list && i < count; i++) PyList_SET_ITEM(list, i, NewRef(texts[static_cast<size_t>(i)]));
    joined = list ? PyObject_CallOneArg(gJoinTokens, list) : nullptr;
    Py_XDECREF(list);
  }
  if (!joined || !addp || count == 1) return joined;
  if (!PyBytes_Check(joined)) {
    tvb::RaiseExpected("bytes", joined);
    Py_DECREF(joined);
    return nullptr;
  }
  Py_ssize_t jl = PyBytes_GET_SIZE(joined);
  PyObject *r = PyBytes_FromStringAndSize(nullptr, jl + 2);
  if (r) {
    char *p = PyBytes_AS_STRING(r);
    p[0] = '(';
    memcpy(p + 1, PyBytes_AS_STRING(joined), jl);
    p[jl + 1] = ')';
  }
  Py_DECREF(joined);
  return r;
}

PyObject *CompoundText(Impl *self, CNodeObject *node, int dno, int dsp, int lo, int addp) {
  if (!dno && self->_fIncludeBracketText && IsA(O(node), &CPower_Type)) {
    // Where the text of compound expressions is wanted, a power is written
    // whole: its base alone would stand for another value (2**31-1 is no
    // 2-1, x[2**3] no x[2]).
    PyObject *exponent = Vt<CPowerVtab>(node)->GetExponentNode(node, 0);
    if (!exponent) return nullptr;
    bool has_exponent = exponent != Py_None;
    Py_DECREF(exponent);
    if (has_exponent) return JoinChildTexts(self, node, lo, addp);
  }
  if (IsA(O(node), &CAtomExpr_Type) || IsA(O(node), &CPower_Type)) {
    PyObject *atom, *trailers;
    Py_ssize_t start = 0;
    if (IsA(O(node), &CAtomExpr_Type)) {
      if (AtomExprSplit(node, &atom, &trailers, &start) < 0) return nullptr;
    } else {
      atom = Vt<CPowerVtab>(node)->GetAtom(node, 0);
      trailers = atom ? Vt<CPowerVtab>(node)->GetTrailers(node, 0) : nullptr;
    }
    PyObject *r = !trailers ? nullptr
                  : start ? AtomPlusTrailersN(self, atom, trailers, start, PyList_GET_SIZE(trailers) - start, dno,
                                              dsp, lo)
                          : AtomPlusTrailers(self, atom, trailers, dno, dsp, lo);
    Py_XDECREF(atom);
    Py_XDECREF(trailers);
    return r;
  }
  if (dno) return NoneRef();
  const bool bt = self->_fIncludeBracketText != 0;
  if (IsA(O(node), &CAtom_Type)) {
    PyObject *bracket = Vt<CAtomVtab>(node)->GetInitialBracket(node, 0);
    if (!bracket) return nullptr;
    bool brace = TextIs(bracket, "{"), square = TextIs(bracket, "["), paren = TextIs(bracket, "(");
    Py_DECREF(bracket);
    if (brace && !bt) return Ref(kBraces());
    if (square && !bt) return Ref(kSquares());
    if (node->fChildren != Py_None) {
      Py_ssize_t n = PyList_GET_SIZE(node->fChildren);
      bool all_strings = true;
      for (Py_ssize_t i = 0; all_strings && i < n; i++)
        all_strings = IsA(PyList_GET_ITEM(node->fChildren, i), &CStringLiteral_Type);
      if (all_strings) {
        PyObject *first = nullptr;
        for (Py_ssize_t i = 0; node->fChildren != Py_None && i < PyList_GET_SIZE(node->fChildren); i++) {
          PyObject *child = NewRef(PyList_GET_ITEM(node->fChildren, i));
          PyObject *t = IsA(child, &CStringLiteral_Type) ? StringLiteralText(self, N(child))
                                                         : CannotConvert(child, &CStringLiteral_Type);
          Py_DECREF(child);
          if (!t) {
            Py_XDECREF(first);
            return nullptr;
          }
          if (first)
            Py_DECREF(t);
          else
            first = t;
        }
        // Where compound texts are written with their strings, the first of
        // adjacent literals would stand for their whole value ('a' 'b' is
        // no 'a'): they are written as the placeholder of a string whose
        // contents are not known.
        if (first && n > 1 && bt && self->_fIncludeStringContents && node->fChildren != Py_None &&
            PyList_GET_SIZE(node->fChildren) > 0 && IsA(PyList_GET_ITEM(node->fChildren, 0), &CStringLiteral_Type)) {
          Py_DECREF(first);
          PyObject *child = NewRef(PyList_GET_ITEM(node->fChildren, 0));
          first = StringPlaceholder(N(child));
          Py_DECREF(child);
          if (!first) return nullptr;
        }
        return first ? first : NoneRef();
      }
    }
    if (paren) {
      Py_ssize_t c = node->vtab->GetChildCount(node, 0);
      if (c == 0 && PyErr_Occurred()) return nullptr;
      if (c == 2) {
        PyObject *t = node->vtab->GetChildText(node, 1, 0);
        if (!t) return nullptr;
        bool close = TextIs(t, ")");
        Py_DECREF(t);
        if (close) return bt ? Ref(kEmptyTuple()) : NoneRef();
      }
    }
  }
  if (!bt) return NoneRef();
  return JoinChildTexts(self, node, lo, addp);
}

PyObject *TextFull(Impl *self, PyObject *node_in, int dno, int dsp, int lo, int addp) {
  // A name of the native class, the most common node here, has no parens to
  // drop: its text is its UTF-8.
  if (!lo && Py_IS_TYPE(node_in, &CNameLiteral_Type) && N(node_in)->fText != Py_None)
    return Utf8Name(N(node_in)->fText);
  PyObject *node = dsp ? DropSimpleParens(node_in) : NewRef(node_in);
  if (!node) return nullptr;
  PyObject *r = nullptr;
  if (node == Py_None) {
    NoneHasNoAttr("fText");
  } else if (!IsNode(node)) {
    CannotConvert(node, &CNode_Type);
  } else if (N(node)->fText != Py_None) {
    PyObject *text = N(node)->fText;
    bool is_name = IsA(node, &CNameLiteral_Type);
    if (dno && !is_name) {
      r = NoneRef();
    } else if (lo && is_name) {
      int lit = PySet_Contains(gKeywordLiteralNames, text);
      if (lit > 0) r = textkit::api.AsUtf8(text, 0, nullptr);
      else if (lit == 0) r = NoneRef();
    } else if (IsA(node, &CStringLiteral_Type)) {
      r = StringLiteralText(self, N(node));
    } else if (is_name) {
      r = Utf8Name(text);
    } else {
      r = textkit::api.AsUtf8(text, 0, nullptr);
    }
  } else if (!EnterDeepCall(" while converting a node to text")) {
    r = CompoundText(self, N(node), dno, dsp, lo, addp);
    Py_LeaveRecursiveCall();
  }
  Py_DECREF(node);
  return r;
}

// Native table entries.

PyObject *ImplTextForNodeBase(CNodeToTextConverterObject *self, CNodeObject *node, int skip_dispatch,
                              const TextForNodeOpt *opt) {
  TextForNodeFullOpt full{opt ? opt->n : 0, opt ? opt->dotted_name_only : 0, opt ? opt->discard_simple_parens : 1,
                          opt ? opt->literal_only : 0, 0};
  auto *impl = reinterpret_cast<Impl *>(self);
  return reinterpret_cast<CNodeToTextConverterImplVtab *>(self->vtab)->TextForNodeFull(impl, node, skip_dispatch,
                                                                                       &full);
}

PyObject *ImplTextForNodeFull(Impl *self, CNodeObject *node, int, const TextForNodeFullOpt *opt) {
  int n = opt ? opt->n : 0;
  return TextFull(self, O(node), n > 0 ? opt->dotted_name_only : 0, n > 1 ? opt->discard_simple_parens : 1,
                  n > 2 ? opt->literal_only : 0, n > 3 ? opt->add_parens_if_operator : 0);
}

PyObject *ImplTextForStringLiteral(Impl *self, CNodeObject *node) { return StringLiteralText(self, node); }

PyObject *ImplTextForAtomPlusTrailers(Impl *self, CNodeObject *atom, PyObject *trailers, const TextForNodeOpt *opt) {
  int n = opt ? opt->n : 0;
  return AtomPlusTrailers(self, O(atom), trailers, n > 0 ? opt->dotted_name_only : 0,
                          n > 1 ? opt->discard_simple_parens : 1, n > 2 ? opt->literal_only : 0);
}

PyObject *PyImplTextForNode(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"node", "dotted_name_only", "discard_simple_parens", "literal_only",
                                   "add_parens_if_operator", nullptr};
  static const int defaults[] = {0, 1, 0, 0};
  PyObject *node;
  int f[4];
  if (ParseTextArgs(kw, 5, args, nargs, kwnames, &node, f, defaults) < 0) return nullptr;
  TextForNodeFullOpt opt{4, f[0], f[1], f[2], f[3]};
  return gCNodeToTextConverterImplVtab.TextForNodeFull(I(self), N(node), 1, &opt);
}

// ---------------------------------------------------------------------------
// Type slots.

PyObject *ConverterNew(PyTypeObject *type, PyObject *, PyObject *) {
  PyObject *o = type->tp_alloc(type, 0);
  if (!o) return nullptr;
  reinterpret_cast<CNodeToTextConverterObject *>(o)->vtab =
      PyType_IsSubtype(type, &CNodeToTextConverterImpl_Type) ? &gCNodeToTextConverterImplVtab.base
                                                             : &gCNodeToTextConverterVtab;
  return o;
}

int ImplInit(PyObject *self, PyObject *args, PyObject *kwds) {
  static const char *const kw[] = {"include_bracket_text", "include_string_contents", "include_arg_text", nullptr};
  PyObject *a[3] = {nullptr, nullptr, nullptr};
  if (tvb::ParseTupleArgs("__init__", args, kwds, kw, 0, 3, a) < 0) return -1;
  int v[3] = {0, 0, 0};
  for (int i = 0; i < 3; i++) {
    if (a[i] && (v[i] = PyObject_IsTrue(a[i])) < 0) return -1;
  }
  I(self)->_fIncludeBracketText = v[0];
  I(self)->_fIncludeStringContents = v[1];
  I(self)->_fIncludeArgText = v[2];
  return 0;
}

void ConverterDealloc(PyObject *self) { Py_TYPE(self)->tp_free(self); }

PyObject *BaseReduce(PyObject *self, PyObject *) { return Reduce(self, "_RestoreCNodeToTextConverter", PyTuple_New(0)); }

PyObject *BaseSetState(PyObject *, PyObject *) { Py_RETURN_NONE; }

PyObject *ImplReduce(PyObject *self, PyObject *) {
  return Reduce(self, "_RestoreCNodeToTextConverter",
                Py_BuildValue("(iii)", I(self)->_fIncludeBracketText, I(self)->_fIncludeStringContents,
                              I(self)->_fIncludeArgText));
}

PyObject *ImplSetState(PyObject *self, PyObject *state) {
  int v[3];
  if (!PyTuple_Check(state) || PyTuple_GET_SIZE(state) != 3) {
    PyErr_SetString(PyExc_ValueError, "invalid state of a node-to-text converter");
    return nullptr;
  }
  for (int i = 0; i < 3; i++)
    if ((v[i] = PyObject_IsTrue(PyTuple_GET_ITEM(state, i))) < 0) return nullptr;
  I(self)->_fIncludeBracketText = v[0];
  I(self)->_fIncludeStringContents = v[1];
  I(self)->_fIncludeArgText = v[2];
  Py_RETURN_NONE;
}

PyObject *GetIncludeArgText(PyObject *self, void *) { return Bool(I(self)->_fIncludeArgText); }

PyMethodDef kBaseMethods[] = {
    {"TextForNode", TP_FASTCALL(PyBaseTextForNode), nullptr},
    {"__reduce__", BaseReduce, METH_NOARGS, nullptr},
    {"__setstate__", BaseSetState, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef kImplMethods[] = {
    {"TextForNode", TP_FASTCALL(PyImplTextForNode), nullptr},
    {"__reduce__", ImplReduce, METH_NOARGS, nullptr},
    {"__setstate__", ImplSetState, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kImplGetSet[] = {
    {"_fIncludeArgText", GetIncludeArgText, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyObject *ConvertNode(CNodeToTextConverterImplObject *conv, PyObject *node, int dno, int dsp, int lo, int addp) {
  return TextFull(conv, node, dno, dsp, lo, addp);
}

PyObject *ConvertAtomPlusTrailers(CNodeToTextConverterImplObject *conv, PyObject *atom, PyObject *trailers, int dno,
                                  int dsp, int lo) {
  return AtomPlusTrailers(conv, atom, trailers, dno, dsp, lo);
}

PyObject *ConvertAtomPlusFirstTrailers(CNodeToTextConverterImplObject *conv, PyObject *atom, PyObject *trailers,
                                       Py_ssize_t count, int dno, int dsp, int lo) {
  return AtomPlusTrailersN(conv, atom, trailers, 0, count, dno, dsp, lo);
}

PyObject *ConvertAtomPlusTrailersAt(CNodeToTextConverterImplObject *conv, PyObject *atom, PyObject *trailers,
                                    Py_ssize_t start, Py_ssize_t count, int dno, int dsp, int lo) {
  return AtomPlusTrailersN(conv, atom, trailers, start, count, dno, dsp, lo);
}

PyTypeObject CNodeToTextConverter_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tervan.treeprobe.CNodeToTextConverter",
    .tp_basicsize = sizeof(CNodeToTextConverterObject),
    .tp_dealloc = ConverterDealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_methods = kBaseMethods,
    .tp_new = ConverterNew,
};

PyTypeObject CNodeToTextConverterImpl_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tervan.treeprobe.CNodeToTextConverterImpl",
    .tp_basicsize = sizeof(CNodeToTextConverterImplObject),
    .tp_dealloc = ConverterDealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_methods = kImplMethods,
    .tp_getset = kImplGetSet,
    .tp_base = &CNodeToTextConverter_Type,
    .tp_init = ImplInit,
    .tp_new = ConverterNew,
};

int InitConverterTypes() {
  gCNodeToTextConverterVtab.TextForNode = BaseTextForNode;
  gCNodeToTextConverterImplVtab.base.TextForNode = ImplTextForNodeBase;
  gCNodeToTextConverterImplVtab.TextForNodeFull = ImplTextForNodeFull;
  gCNodeToTextConverterImplVtab._TextForStringLiteral = ImplTextForStringLiteral;
  gCNodeToTextConverterImplVtab.TextForAtomPlusTrailers = ImplTextForAtomPlusTrailers;
  return 0;
}

}  // namespace treeprobe
