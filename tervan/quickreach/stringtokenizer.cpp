// CStringTokenizer: walks the tokens of one bytes or str text.
#include "tervan/quickreach/qr_internal.h"

namespace quickreach {

// Wraps the byte-level scanner as a Python type that holds one text at a time. InitWith stores the
// text object in fBytes or fStr, aims _fSrcBuffer at its bytes and calls Next, so the first token
// is current as soon as it returns. Next copies each scanner result into the fields that
// CurrTokAsStr and the Python attributes read. Native callers go through the vtab and Python
// callers through argument-parsing wrappers, both ending in the same functions. SetUpTokenizerType
// has to fill the vtab and the type slots before either route works.
CStringTokenizerVtab gCStringTokenizerVtab;
PyTypeObject CStringTokenizerType = {PyVarObject_HEAD_INIT(nullptr, 0)};

namespace {

FreeList<CStringTokenizer> gFree(&CStringTokenizerType);

// No text: done, nothing current, the buffer empty.
void SetNoText(CStringTokenizer *self) {
  self->fDone = 1;
  self->fTokenID = -1;
  self->fStartPos = -1;
  self->fEndPos = -1;
  InitSrcBuffer(&self->_fSrcBuffer, 0, nullptr, nullptr);
  // Must follow InitSrcBuffer, which resets done to 0.
  self->_fSrcBuffer.done = 1;
}

// Assigns the references without releasing old ones, so it fits only a new or recycled object
// whose fields own nothing. It leaves a usable tokenizer even if __init__ never runs: Next reports
// done and CurrTokAsStr gives None.
void ClearFields(CStringTokenizer *self) {
  self->vtab = &gCStringTokenizerVtab;
  Py_INCREF(Py_None);
  self->fBytes = Py_None;
  Py_INCREF(Py_None);
  self->fStr = Py_None;
  self->fSplitFstrings = 0;
  self->fPriorNestingCount = 0;
  InitTokState(&self->_fTokState);
  SetNoText(self);
}

PyObject *TokNew(PyTypeObject *type, PyObject *, PyObject *) {
  CStringTokenizer *self = gFree.New(type);
  if (!self) return nullptr;
  ClearFields(self);
  return reinterpret_cast<PyObject *>(self);
}

void TokDealloc(PyObject *o) {
  CStringTokenizer *self = reinterpret_cast<CStringTokenizer *>(o);
  // The references go before the free list is offered the object, because a kept object skips
  // tp_free and is later refilled by ClearFields without any release.
  Py_CLEAR(self->fBytes);
  Py_CLEAR(self->fStr);
  if (!gFree.Keep(o)) Py_TYPE(o)->tp_free(o);
}

// ---------------------------------------------------------------------------
// Native methods (slots 0 to 2).

PyObject *Next(CStringTokenizer *self, int) {
  // Counts the token being left, not the one being entered, so fPriorNestingCount is the depth
  // before the current token. For "(a)" it reads 0 at "(", 1 at "a", 1 at ")" and 0 once done.
  // Unmatched closers take it below zero.
  switch (self->fTokenID) {
    case kTokenId_LPAR:
    case kTokenId_LSQB:
    case kTokenId_LBRACE:
      self->fPriorNestingCount++;
      break;
    case kTokenId_RPAR:
    case kTokenId_RSQB:
    case kTokenId_RBRACE:
      self->fPriorNestingCount--;
      break;
    default:
      break;
  }
  tTokState *st = &self->_fTokState;
  tSrcBuffer *sb = &self->_fSrcBuffer;
  NextToken(kPython3Ops, st, sb);
  // Taken before the f-string loop below. If that loop hits the end of the text, fDone stays 0 so
  // the error token can still be read, and the following call reports done.
  self->fDone = sb->done;
  if (sb->done) {
    self->fTokenID = -1;
    self->fStartPos = -1;
    self->fEndPos = -1;
    Py_RETURN_NONE;
  }
  int id = st->id;
  // Saved now because each NextToken call in the loop overwrites start_pos.
  int start = st->start_pos;
  if (!self->fSplitFstrings && id == kTokenId_FSTRING_START) {
    // The whole f-string, nested ones included, as one token.
    int n = 1;
    for (;;) {
      NextToken(kPython3Ops, st, sb);
      if (sb->done) break;
      if (st->id == kTokenId_FSTRING_START)
        n++;
      else if (st->id == kTokenId_FSTRING_END && --n == 0)
        break;
    }
    // An f-string still open when the text ends becomes one ERRORTOKEN.
    id = sb->done ? kTokenId_ERRORTOKEN : kTokenId_STRING;
  }
  self->fTokenID = id;
  self->fStartPos = start;
  self->fEndPos = st->end_pos;
  Py_RETURN_NONE;
}

// Returns None, or null with an exception set. A bytes subclass or a text that is too long is
// refused before any field changes, so the previous text stays current. An object that is neither
// bytes nor str is accepted as having no text.
PyObject *InitWith(CStringTokenizer *self, PyObject *s, int, InitWithOpt *opt) {
  int split = (opt && opt->n >= 1) ? opt->split_fstrings : 0;
  const char *text = nullptr;
  Py_ssize_t len = 0;
  if (PyBytes_Check(s)) {
    if (!PyBytes_CheckExact(s)) {
      RaiseExpected("bytes", s);
      return nullptr;
    }
    len = PyBytes_GET_SIZE(s);
    if (len > kMaxTextLen) {
      RaiseTooLong(len);
      return nullptr;
    }
    text = PyBytes_AS_STRING(s);
    Py_INCREF(s);
    Py_SETREF(self->fBytes, s);
    Py_INCREF(Py_None);
    Py_SETREF(self->fStr, Py_None);
  } else {
    bool exact_str = PyUnicode_CheckExact(s);
    if (exact_str) {
      // The UTF-8 form is cached inside the str object, so the pointer lives as long as fStr holds
      // it. Positions are therefore byte offsets: in "é=1" the "=" starts at 2.
      text = PyUnicode_AsUTF8AndSize(s, &len);
      if (!text) {
        PyErr_Clear();  // lone surrogates: no text
        len = 0;
      } else if (len > kMaxTextLen) {
        RaiseTooLong(len);
        return nullptr;
      }
    }
    // The bytes text goes first. When the buffer pointed into it, it must
    // not any more; a str text stays alive in fStr and keeps its position.
    bool dropped_text = self->fBytes != Py_None;
    Py_INCREF(Py_None);
    Py_SETREF(self->fBytes, Py_None);
    if (!exact_str && PyUnicode_Check(s)) {
      if (dropped_text) SetNoText(self);
      RaiseExpected("unicode", s);
      return nullptr;
    }
    PyObject *keep = exact_str ? s : Py_None;
    Py_INCREF(keep);
    Py_SETREF(self->fStr, keep);
  }
  self->fSplitFstrings = split ? 1 : 0;
  self->fPriorNestingCount = 0;
  self->fDone = 0;
  // Keeps the last token of the previous text from being counted as a bracket by the Next call
  // below.
  self->fTokenID = -1;
  // Needed because a text abandoned midway can leave the state inside an f-string field or an
  // unfinished string, which the scanner would try to continue.
  InitTokState(&self->_fTokState);
  if (!text) {
    SetNoText(self);
    Py_RETURN_NONE;
  }
  // Start position 0 makes token positions plain offsets from text, which CurrTokAsStr relies on.
  // The scanner may look at the byte at the end pointer, which is the NUL that closes both bytes
  // and cached UTF-8 data.
  InitSrcBuffer(&self->_fSrcBuffer, 0, text, text + len);
  return Next(self, 0);
}

PyObject *CurrTokAsStr(CStringTokenizer *self, int) {
  if (self->fEndPos == -1 || self->fDone) Py_RETURN_NONE;
  const char *text = self->_fSrcBuffer.start;
  Py_ssize_t len = self->_fSrcBuffer.end - text;
  Py_ssize_t s = self->fStartPos, e = self->fEndPos;
  // One token spans the whole text, so a str input is handed back as the same object without
  // decoding.
  if (s == 0 && e == len) {
    if (self->fStr != Py_None) {
      Py_INCREF(self->fStr);
      return self->fStr;
    }
    return textkit::api.AsStr(self->fBytes, 0, nullptr);
  }
  if (!(e > s && s >= 0 && s < len)) {
    if (tvb::AssertionsEnabled()) {
      PyObject *info = Py_BuildValue("(Onn)", self->fBytes, s, e);
      if (!info) return nullptr;
      // Built explicitly so that the tuple stays a single argument; PyErr_SetObject would spread a
      // bare tuple over several.
      PyObject *exc = PyObject_CallOneArg(PyExc_AssertionError, info);
      Py_DECREF(info);
      if (!exc) return nullptr;
      PyErr_SetObject(PyExc_AssertionError, exc);
      Py_DECREF(exc);
      return nullptr;
    }
    // Keep inside the text.
    if (s < 0) s = 0;
    if (s > len) s = len;
    // With s = 5, e = 3 and a length of 10, e becomes 5 and the result is an empty str.
    if (e < s) e = s;
  }
  if (e > len) e = len;
  // A token from a bytes text that is not valid UTF-8 raises UnicodeDecodeError here.
  return PyUnicode_DecodeUTF8(text + s, e - s, "strict");
}

// ---------------------------------------------------------------------------
// Python-visible methods and attributes.

PyObject *PyNext(PyObject *self, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
  if (tvb::NoArgs("Next", nargs, kwnames) < 0) return nullptr;
  return Next(reinterpret_cast<CStringTokenizer *>(self), 0);
}

PyObject *PyInitWith(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"s", "split_fstrings", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("InitWith", args, nargs, kwnames, kw, 1, 2, a) < 0) return nullptr;
  // The leading 1 tells InitWith that split_fstrings is supplied; 0 is its value when the caller
  // leaves it out.
  InitWithOpt opt{1, 0};
  if (a[1]) {
    int t = tvb::AsBool(a[1]);
    if (t < 0) return nullptr;
    opt.split_fstrings = t;
  }
  return InitWith(reinterpret_cast<CStringTokenizer *>(self), a[0], 0, &opt);
}

PyObject *PyCurrTokAsStr(PyObject *self, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
  if (tvb::NoArgs("CurrTokAsStr", nargs, kwnames) < 0) return nullptr;
  return CurrTokAsStr(reinterpret_cast<CStringTokenizer *>(self), 0);
}

PyObject *PyReduce(PyObject *self, PyObject *) {
  PyErr_Format(PyExc_TypeError, "cannot pickle '%.200s' object", Py_TYPE(self)->tp_name);
  return nullptr;
}

// Calling __init__ again restarts the object on the new text, just as InitWith does.
int TokInit(PyObject *self, PyObject *args, PyObject *kwds) {
  static const char *const kw[] = {"s", "split_fstrings", nullptr};
  PyObject *a[2];
  if (tvb::ParseTupleArgs("__init__", args, kwds, kw, 1, 2, a) < 0) return -1;
  InitWithOpt opt{1, 0};
  if (a[1]) {
    int t = tvb::AsBool(a[1]);
    if (t < 0) return -1;
    opt.split_fstrings = t;
  }
  PyObject *r = InitWith(reinterpret_cast<CStringTokenizer *>(self), a[0], 0, &opt);
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

PyObject *GetDone(PyObject *self, void *) {
  return PyBool_FromLong(reinterpret_cast<CStringTokenizer *>(self)->fDone);
}
PyObject *GetSplit(PyObject *self, void *) {
  return PyBool_FromLong(reinterpret_cast<CStringTokenizer *>(self)->fSplitFstrings);
}

// The returned d only signals success and carries no new reference, so callers must not release
// it.
PyObject *SetItemInt(PyObject *d, const char *key, long v) {
  PyObject *o = PyLong_FromLong(v);
  if (!o) return nullptr;
  int rc = PyDict_SetItemString(d, key, o);
  Py_DECREF(o);
  return rc < 0 ? nullptr : d;
}

PyObject *GetTokState(PyObject *o, void *) {
  const tTokState &st = reinterpret_cast<CStringTokenizer *>(o)->_fTokState;
  PyObject *d = PyDict_New();
  if (!d) return nullptr;
  if (!SetItemInt(d, "id", st.id) || !SetItemInt(d, "start_pos", st.start_pos) ||
      !SetItemInt(d, "end_pos", st.end_pos) || !SetItemInt(d, "complete", st.complete)) {
    Py_DECREF(d);
    return nullptr;
  }
  return d;
}

// The text from p up to the text's terminating NUL byte at `end` (NUL bytes
// inside the text included); None for a buffer without text.
int SetItemPtr(PyObject *d, const char *key, const char *p, const char *end) {
  // Both branches yield an owned reference, which the Py_DECREF below balances.
  PyObject *o = p && end >= p ? PyBytes_FromStringAndSize(p, end - p) : (Py_INCREF(Py_None), Py_None);
  if (!o) return -1;
  int rc = PyDict_SetItemString(d, key, o);
  Py_DECREF(o);
  return rc;
}

// Builds a fresh snapshot, with pointers shown as the remaining text. For b"a b" at its first
// token, "start" is b"a b", "next" is b" b" and "end" is b"".
PyObject *GetSrcBuffer(PyObject *o, void *) {
  const tSrcBuffer &sb = reinterpret_cast<CStringTokenizer *>(o)->_fSrcBuffer;
  PyObject *d = PyDict_New();
  if (!d) return nullptr;
  if (!SetItemInt(d, "start_pos", sb.start_pos) || SetItemPtr(d, "start", sb.start, sb.end) < 0 ||
      SetItemPtr(d, "end", sb.end, sb.end) < 0 || SetItemPtr(d, "next", sb.next, sb.end) < 0 ||
      !SetItemInt(d, "done", sb.done)) {
    Py_DECREF(d);
    return nullptr;
  }
  return d;
}

PyMethodDef kMethods[] = {
    {"Next", TVB_FAST(PyNext), METH_FASTCALL | METH_KEYWORDS, "Moves to the next token"},
    {"InitWith", TVB_FAST(PyInitWith), METH_FASTCALL | METH_KEYWORDS, "Starts over on a new text"},
    {"CurrTokAsStr", TVB_FAST(PyCurrTokAsStr), METH_FASTCALL | METH_KEYWORDS,
     "Returns str instance for current token. Returns None if fDone"},
    {"__reduce__", PyReduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Each type code must match the width of its C field, since the value is read straight from the
// object's memory.
PyMemberDef kMembers[] = {
    {"fBytes", T_OBJECT, offsetof(CStringTokenizer, fBytes), READONLY, nullptr},
    {"fStr", T_OBJECT, offsetof(CStringTokenizer, fStr), READONLY, nullptr},
    {"fTokenID", T_INT, offsetof(CStringTokenizer, fTokenID), READONLY, nullptr},
    {"fStartPos", T_PYSSIZET, offsetof(CStringTokenizer, fStartPos), READONLY, nullptr},
    {"fEndPos", T_PYSSIZET, offsetof(CStringTokenizer, fEndPos), READONLY, nullptr},
    {"fPriorNestingCount", T_INT, offsetof(CStringTokenizer, fPriorNestingCount), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// fDone and fSplitFstrings are C integers, so getters turn them into bool. The null setters make
// all four read-only.
PyGetSetDef kGetSets[] = {
    {"fDone", GetDone, nullptr, nullptr, nullptr},
    {"fSplitFstrings", GetSplit, nullptr, nullptr, nullptr},
    {"_fTokState", GetTokState, nullptr, nullptr, nullptr},
    {"_fSrcBuffer", GetSrcBuffer, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// Returns a new reference, or null with the exception from InitWith left set.
CStringTokenizer *NewStringTokenizer(PyObject *s, int split_fstrings) {
  PyObject *o = TokNew(&CStringTokenizerType, nullptr, nullptr);
  if (!o) return nullptr;
  CStringTokenizer *t = reinterpret_cast<CStringTokenizer *>(o);
  InitWithOpt opt{1, split_fstrings};
  PyObject *r = InitWith(t, s, 0, &opt);
  if (!r) {
    Py_DECREF(o);
    return nullptr;
  }
  Py_DECREF(r);
  return t;
}

void SetUpTokenizerType() {
  gCStringTokenizerVtab.Next = Next;
  gCStringTokenizerVtab.InitWith = InitWith;
  gCStringTokenizerVtab.CurrTokAsStr = CurrTokAsStr;
  PyTypeObject &t = CStringTokenizerType;
  t.tp_name = "tervan._quickreach.CStringTokenizer";
  t.tp_basicsize = sizeof(CStringTokenizer);
  // Without the base-type flag Python code cannot subclass this, so the vtab set in ClearFields
  // stays right. Garbage collection support is not needed while the object fields hold only exact
  // bytes, exact str or None, which cannot form cycles.
  t.tp_flags = Py_TPFLAGS_DEFAULT;
  t.tp_doc =
      " Tokenizer: attributes access the current token and the Next method\n"
      "  advances to the next token. If split fstrings is true, the fstring tokens\n"
      "  (FSTRING_START, FSTRING_MIDDLE, FSTRING_END) and sub-expression tokens\n"
      "  will be found; if split fstrings is false, then a single STRING token\n"
      "  will be returned for a top-level f string. ";
  t.tp_new = TokNew;
  t.tp_init = TokInit;
  t.tp_dealloc = TokDealloc;
  t.tp_methods = kMethods;
  t.tp_members = kMembers;
  t.tp_getset = kGetSets;
}

}  // namespace quickreach
