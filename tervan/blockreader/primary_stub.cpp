// CSingleScopePrimaryScanner: simple conditionals of stub files. While the
// body walk is inside an `if` on sys.version_info or hasattr (or its
// `else`), every info added to a per-name dictionary carries the condition.
#include "tervan/blockreader/primary_defs.h"

namespace blockreader::impl::defs {

namespace {

// Empty strings and objects that are not str answer false with no exception set, so callers use
// the result directly.
bool IsCommentTok(PyObject *tok) {
  return PyUnicode_Check(tok) && PyUnicode_GET_LENGTH(tok) > 0 && PyUnicode_READ_CHAR(tok, 0) == '#';
}

// A result of -1 may come with an exception set, so callers pair it with PyErr_Occurred before
// trusting it as a type.
int TokType(PyObject *tok) { return quickreach::api.GetTokenType(tok, 0, nullptr); }

bool OneOf(PyObject *tok, std::initializer_list<const char *> texts) {
  for (const char *t : texts)
    if (TokIs(tok, t)) return true;
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Slot 17

PyObject *Py_IsSimpleConditionParsable(PyObject *o, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);

// Returns 1, 0 or -1 with an exception set. A Python override decides first. Otherwise the tokens
// are handed to the per-file fPGenAnalyzer, and the truth of the node it returns is the answer.
int SP_IsSimpleConditionParsable(SP *self, PyObject *tok_list, int skip_dispatch) {
  if (!skip_dispatch) {
    if (PyObject *ov = Override(self, "_IsSimpleConditionParsable",
                                reinterpret_cast<void *>(Py_IsSimpleConditionParsable))) {
      PyObject *r = PyObject_CallOneArg(ov, tok_list);
      Py_DECREF(ov);
      if (!r) return -1;
      int b = PyObject_IsTrue(r);
      Py_DECREF(r);
      return b;
    }
    if (PyErr_Occurred()) return -1;
  }
  // Whatever goes wrong on the way rejects the list.
  PyObject *semi = PyUnicode_FromString(";");
  if (!semi) return -1;
  // A ";" anywhere rejects the list before the parser is asked, because the parse is only
  // attempted when has_semi is exactly 0.
  int has_semi = PySequence_Contains(tok_list, semi);
  Py_DECREF(semi);
  int ok = 0;
  if (has_semi == 0) {
    _CPerFileInfo *pf = PerFile(self, "fPGenAnalyzer");
    // argv[0] is the receiver of the method call, so the count of 3 covers the analyzer, the
    // tokens and False.
    PyObject *argv[3] = {pf ? pf->fPGenAnalyzer : nullptr, tok_list, Py_False};
    PyObject *node = pf ? PyObject_VectorcallMethod(tvb::InternStatic("ParseTokenListToNode"), argv,
                                                    3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr)
                        : nullptr;
    if (node) {
      ok = PyObject_IsTrue(node);
      Py_DECREF(node);
    }
  }
  if (has_semi < 0 || ok < 0 || PyErr_Occurred()) {
    // Only subclasses of Exception turn into a plain "no". KeyboardInterrupt and SystemExit derive
    // from BaseException alone, so they still reach the caller as -1.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return -1;
    PyErr_Clear();
    return 0;
  }
  return ok;
}

// ---------------------------------------------------------------------------
// Slot 18

PyObject *Py_IsSimpleCondition(PyObject *o, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);

// Checks the shape of the tokens by position and leaves the grammar to _IsSimpleConditionParsable,
// called through the table so that an override counts. Returns 1, 0 or -1. The list must already
// lack the leading `if` and the closing colon.
int SP_IsSimpleCondition(SP *self, PyObject *tok_list, int skip_dispatch) {
  if (!skip_dispatch) {
    if (PyObject *ov = Override(self, "_IsSimpleCondition", reinterpret_cast<void *>(Py_IsSimpleCondition))) {
      PyObject *r = PyObject_CallOneArg(ov, tok_list);
      Py_DECREF(ov);
      if (!r) return -1;
      int b = PyObject_IsTrue(r);
      Py_DECREF(r);
      return b;
    }
    if (PyErr_Occurred()) return -1;
  }
  // Indexing below uses the unchecked list macros, so any other sequence is copied into a list
  // first.
  PyObject *seq = PyList_Check(tok_list) ? NewRef(tok_list) : PySequence_List(tok_list);
  if (!seq) return -1;
  Py_ssize_t n = PyList_GET_SIZE(seq);
  PyObject **t = PySequence_Fast_ITEMS(seq);
  int result = 0;
  if (n >= 3 && TokIs(t[0], "sys") && TokIs(t[1], ".") && TokIs(t[2], "version_info")) {
    // op is the index of the comparison operator. For `sys.version_info >= (a, b)` it is 3. For
    // `sys.version_info[:k] >= (a, b)` the first "]" is token 6, so op becomes 7. A "[" that is
    // never closed rejects the condition.
    Py_ssize_t op = 3;
    bool ok = true;
    if (n >= 4 && TokIs(t[3], "[")) {
      ok = false;
      for (Py_ssize_t i = 0; i < n; i++) {
        if (TokIs(t[i], "]")) {
          op = i + 1;
          ok = true;
          break;
        }
      }
    }
    ok = ok && op < n && OneOf(t[op], {">", ">=", "<", "<=", "==", "!="});
    // The compared value: a bracketed display of at least three tokens.
    Py_ssize_t v = op + 1;
    // With `sys.version_info[0] == x`, op is 6, v is 7 and n is 8, so n - v is 1 and the condition
    // is refused. A display `(a, b)` has five tokens and passes. The length test also keeps t[v]
    // inside the list. Whether the brackets match is left to the parse.
    ok = ok && n - v >= 3 && OneOf(t[v], {"(", "["}) && OneOf(t[n - 1], {")", "]"});
    if (ok) result = VT(self)->_IsSimpleConditionParsable(self, seq, 0);
  } else if (n >= 1 && TokIs(t[0], "hasattr")) {
    // In `hasattr(a, "b")` the tokens at 2 and 4 are `a` and `"b"`. n > 4 makes both indexes
    // valid, and the separator at index 3 is left to the parse.
    if (n > 4 && TokIs(t[1], "(") && TokIs(t[n - 1], ")")) {
      int k2 = TokType(t[2]);
      // When the first type query failed, the second is skipped, so no call is made with an
      // exception pending.
      int k4 = k2 == -1 && PyErr_Occurred() ? -1 : TokType(t[4]);
      if (k4 == -1 && PyErr_Occurred()) {
        result = -1;
      } else if (k2 == quickreach::kTokenId_NAME && k4 == 3) {
        result = VT(self)->_IsSimpleConditionParsable(self, seq, 0);
      }
    }
  }
  Py_DECREF(seq);
  return result;
}

// ---------------------------------------------------------------------------
// Slot 16

PyObject *Py_UpdateSimpleConditional(PyObject *o, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);

// Keeps _fInSimpleConditional in step with the body walk, so it must see the spans in order. The
// state is None or a 3-tuple of condition bytes, the indentation of its `if` or `else` line, and
// an empty tuple. Returns None on success, or null with an exception set.
PyObject *SP_UpdateSimpleConditional(SP *self, PyObject *logical, int skip_dispatch) {
  if (!skip_dispatch) {
    if (PyObject *ov = Override(self, "_UpdateSimpleConditional",
                                reinterpret_cast<void *>(Py_UpdateSimpleConditional))) {
      PyObject *r = PyObject_CallOneArg(ov, logical);
      Py_DECREF(ov);
      return r;
    }
    if (PyErr_Occurred()) return nullptr;
  }
  _CPerFileInfo *pf = PerFile(self, "fPyiFile");
  if (!pf) return nullptr;
  if (!pf->fPyiFile) Py_RETURN_NONE;
  PyObject *type = SpanField(logical, &CStmtSpan::fType, "fType");
  if (!type) return nullptr;
  // Blank lines have indentation 0 whatever their place: like comments, they
  // neither end nor start a condition.
  int is_comment = TypeIs(type, stmtspan::api.kComment);
  if (is_comment == 0) is_comment = TypeIs(type, stmtspan::api.kBlankLine);
  int is_if = is_comment == 0 ? TypeIs(type, stmtspan::api.kIfBeginning) : 0;
  int is_elif = is_if == 0 ? TypeIs(type, stmtspan::api.kElifBeginning) : 0;
  int is_else = is_elif == 0 && is_if == 0 ? TypeIs(type, stmtspan::api.kElseBeginning) : 0;
  Py_DECREF(type);
  if (is_comment < 0 || is_if < 0 || is_elif < 0 || is_else < 0) return nullptr;
  if (is_comment) Py_RETURN_NONE;
  long indent;
  if (SpanIndent(logical, &indent) < 0) return nullptr;
  // A reference to the field itself, so each Py_SETREF below changes the scanner and not a local
  // copy.
  PyObject *&state = self->_fInSimpleConditional;
  long level = 0;
  if (state != Py_None) {
    if (!PyTuple_Check(state) || PyTuple_GET_SIZE(state) != 3) {
      PyErr_SetString(PyExc_TypeError, "the simple-condition state must be a 3-tuple");
      return nullptr;
    }
    level = PyLong_AsLong(PyTuple_GET_ITEM(state, 1));
    if (level == -1 && PyErr_Occurred()) return nullptr;
  }
  if (!is_if && !is_elif && !is_else) {
    // An ordinary line at or left of the condition's own indentation has left its block. With
    // level 0, a line at indentation 4 keeps the state and one at 0 clears it.
    if (state != Py_None && indent <= level) Py_SETREF(state, NewRef(Py_None));
    Py_RETURN_NONE;
  }
  if (state != Py_None) {
    // A conditional nested inside the tracked block changes nothing: the outer condition stays in
    // force for its lines too.
    if (indent > level) Py_RETURN_NONE;
    // An `else` or `elif` at exactly the same level keeps the state for now, because the `else`
    // branch below needs the old condition to negate it. A new `if` there, or any conditional
    // further left, drops it.
    if (indent < level || is_if) Py_SETREF(state, NewRef(Py_None));
  }
  // The line's tokens without its trailing comment.
  PyObject *all = TokenList(logical);
  if (!all) return nullptr;
  PyObject *toks = PyList_New(0);
  for (Py_ssize_t i = 0; toks && i < PyList_GET_SIZE(all); i++) {
    PyObject *tok = PyList_GET_ITEM(all, i);
    if (!IsCommentTok(tok) && PyList_Append(toks, tok) < 0) Py_CLEAR(toks);
  }
  Py_DECREF(all);
  if (!toks) return nullptr;
  Py_ssize_t n = PyList_GET_SIZE(toks);
  PyObject *cond = nullptr;
  // Requires the colon to be last, so an `if` with its body on the same line starts no tracking.
  // Stripping comments first lets `if c:  # note` still qualify.
  if (n == 0 || !TokIs(PyList_GET_ITEM(toks, n - 1), ":")) {
    Py_DECREF(toks);
    Py_RETURN_NONE;
  }
  if (is_else) {
    // There is nothing to negate when the `if` was not simple or an `elif` came in between, since
    // both leave None behind.
    if (state == Py_None) {
      Py_DECREF(toks);
      Py_RETURN_NONE;
    }
    PyObject *prev = PyTuple_GET_ITEM(state, 0);
    if (!PyBytes_Check(prev)) {
      Py_DECREF(toks);
      PyErr_Format(PyExc_TypeError, "Expected bytes, got %.200s", Py_TYPE(prev)->tp_name);
      return nullptr;
    }
    cond = PyBytes_FromFormat("not %s", PyBytes_AS_STRING(prev));
    // "%s" stops at the first NUL, so a length other than 4 plus that of prev shows that text was
    // cut off.
    if (cond && PyBytes_GET_SIZE(cond) != 4 + PyBytes_GET_SIZE(prev)) {
      // A condition holding a NUL byte: join without formatting.
      Py_SETREF(cond, PyBytes_FromStringAndSize("not ", 4));
      if (cond) PyBytes_Concat(&cond, prev);
    }
  } else if (is_if) {
    // Drops the leading keyword and the final colon: the 8 tokens of `if hasattr(a, "b"):` become
    // the 6 that _IsSimpleCondition expects.
    PyObject *ctoks = PyList_GetSlice(toks, 1, n - 1);
    int simple = ctoks ? VT(self)->_IsSimpleCondition(self, ctoks, 0) : -1;
    if (simple > 0) {
      cond = CallNamefacts("JoinTokens", {ctoks});
      // The `else` branch reads this value with the bytes macros, so another type is refused
      // before it can enter the state.
      if (cond && !PyBytes_Check(cond)) {
        PyErr_Format(PyExc_TypeError, "Expected bytes, got %.200s", Py_TYPE(cond)->tp_name);
        Py_CLEAR(cond);
      }
    }
    Py_XDECREF(ctoks);
    if (simple <= 0) {
      Py_DECREF(toks);
      if (simple < 0) return nullptr;
      Py_SETREF(state, NewRef(Py_None));
      Py_RETURN_NONE;
    }
  } else {
    // An elif ends the tracking and starts none.
    Py_DECREF(toks);
    Py_SETREF(state, NewRef(Py_None));
    Py_RETURN_NONE;
  }
  Py_DECREF(toks);
  if (!cond) return nullptr;
  // Each step runs only if the one before succeeded, and the old state is replaced only once the
  // whole tuple exists.
  PyObject *empty = PyTuple_New(0);
  PyObject *lvl = empty ? PyLong_FromLong(indent) : nullptr;
  PyObject *st = lvl ? PyTuple_Pack(3, cond, lvl, empty) : nullptr;
  Py_DECREF(cond);
  Py_XDECREF(empty);
  Py_XDECREF(lvl);
  if (!st) return nullptr;
  Py_SETREF(state, st);
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Python-visible forms

PyObject *Py_IsSimpleConditionParsable(PyObject *o, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"tok_list", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("_IsSimpleConditionParsable", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  // Passing 1 skips the override lookup. An override that calls the base method arrives here, and
  // looking it up again would recurse without end.
  int r = SP_IsSimpleConditionParsable(Self(o), a[0], 1);
  return r < 0 ? nullptr : PyBool_FromLong(r);
}

PyObject *Py_IsSimpleCondition(PyObject *o, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"tok_list", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("_IsSimpleCondition", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  int r = SP_IsSimpleCondition(Self(o), a[0], 1);
  return r < 0 ? nullptr : PyBool_FromLong(r);
}

PyObject *Py_UpdateSimpleConditional(PyObject *o, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"logical", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("_UpdateSimpleConditional", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  return SP_UpdateSimpleConditional(Self(o), a[0], 1);
}

namespace {

const PyMethodDef kStubMethods[] = {
    {"_UpdateSimpleConditional", TVB_FAST(Py_UpdateSimpleConditional), METH_FASTCALL | METH_KEYWORDS,
     "Follows the simple condition of a stub file over one span of the body."},
    {"_IsSimpleConditionParsable", TVB_FAST(Py_IsSimpleConditionParsable), METH_FASTCALL | METH_KEYWORDS,
     "Whether the condition's tokens parse."},
    {"_IsSimpleCondition", TVB_FAST(Py_IsSimpleCondition), METH_FASTCALL | METH_KEYWORDS,
     "Whether the condition compares sys.version_info with a display or is a hasattr call."},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

// Fills the table slots through which the functions above call each other, so it must run before a
// scanner uses them. Returns what adding the Python methods returns.
int InitSinglePrimaryStub() {
  gSinglePrimaryVtab._UpdateSimpleConditional = SP_UpdateSimpleConditional;
  gSinglePrimaryVtab._IsSimpleConditionParsable = SP_IsSimpleConditionParsable;
  gSinglePrimaryVtab._IsSimpleCondition = SP_IsSimpleCondition;
  return AddSinglePrimaryMethods(kStubMethods);
}

}  // namespace blockreader::impl::defs
