// tervan.treeprobe: CMatchCaseStatementParser, the hand-written parser of
// match statements, case statements and their patterns.
#include "tervan/treeprobe/tp_parser.h"

namespace treeprobe {

// The parsing steps call each other through this table, reached as self->vtab, and not directly.
// FillMatchCaseTable stores the function pointers, so it has to run before the first parse.
CMatchCaseStatementParserVtab gCMatchCaseStatementParserVtab;
PyTypeObject CMatchCaseStatementParser_Type = {PyVarObject_HEAD_INIT(nullptr, 0)};

namespace {

// Compared with the results of TokType, so these values have to agree with its numbering.
enum : int { kName = 1, kNumber = 2, kString = 3, kDot = 23 };

// Interned text lets NonNestedFind match many tokens by pointer alone. The result is treated as
// borrowed: code that stores it in a tuple takes NewRef first.
inline PyObject *Str(const char *s) { return tvb::InternStatic(s); }

PyObject *NotSubscriptableNone() {
  PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
  return nullptr;
}

// _fToks[i] (borrowed), tuple indexing; null with the exception set.
PyObject *TokAt(M *self, Py_ssize_t i) {
  // WithToks sets _fToks back to None when a parse ends, so a node method called outside one stops
  // here instead of reading None as a tuple.
  if (self->_fToks == Py_None) return NotSubscriptableNone();
  Py_ssize_t n = PyTuple_GET_SIZE(self->_fToks);
  // A negative index counts from the end, as in Python: with 5 tokens, -1 becomes 4, while -6
  // becomes -1 and fails the range test.
  if (i < 0) i += n;
  if (i < 0 || i >= n) {
    PyErr_SetString(PyExc_IndexError, "tuple index out of range");
    return nullptr;
  }
  return PyTuple_GET_ITEM(self->_fToks, i);
}

// Follows the rules of TokAt, borrowed result included. The length is checked again here because
// _fPositions is a separate tuple.
PyObject *PosAt(M *self, Py_ssize_t i) {
  if (self->_fPositions == Py_None) return NotSubscriptableNone();
  Py_ssize_t n = PyTuple_GET_SIZE(self->_fPositions);
  if (i < 0) i += n;
  if (i < 0 || i >= n) {
    PyErr_SetString(PyExc_IndexError, "tuple index out of range");
    return nullptr;
  }
  return PyTuple_GET_ITEM(self->_fPositions, i);
}

// 1 when the token at i equals lit, 0 when not, -1 on error.
int TokIs(M *self, Py_ssize_t i, const char *lit) {
  // Callers have to test for -1 before using the result as a truth value, since -1 counts as true.
  PyObject *t = TokAt(self, i);
  if (!t) return -1;
  return TextIs(t, lit) ? 1 : 0;
}

int TokTypeAt(M *self, Py_ssize_t i) {
  PyObject *t = TokAt(self, i);
  if (!t) return -1;
  return TokType(t);
}

Py_ssize_t TokCount(M *self) {
  if (self->_fToks == Py_None) {
    PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
    return -1;
  }
  return PyTuple_GET_SIZE(self->_fToks);
}

// The field is a plain object pointer that MC_init may fill from a Python attribute, so the type
// is checked before the cast gives access to C fields. The result is borrowed.
CNodeFactoryObject *Fac(M *self) {
  if (!PyObject_TypeCheck(self->_fNodeFactory, &CNodeFactory_Type)) {
    CannotConvert(self->_fNodeFactory, &CNodeFactory_Type);
    return nullptr;
  }
  return reinterpret_cast<CNodeFactoryObject *>(self->_fNodeFactory);
}

// _fPGenParser is None until __init__ stores a parser. The check turns that state into a
// conversion error, where the bare cast would read None as a parser.
P *PGen(M *self) {
  if (!PyObject_TypeCheck(self->_fPGenParser, &CPGenParserImpl_Type)) {
    CannotConvert(self->_fPGenParser, &CPGenParserImpl_Type);
    return nullptr;
  }
  return reinterpret_cast<P *>(self->_fPGenParser);
}

// A node of `type` made without the factory, with `children` (stolen) as its list.
PyObject *MakeNode(PyTypeObject *type, PyObject *children) {
  // The reference to children is used up on every path, so a caller must not release the list
  // after this call, even when it fails.
  if (!children) return nullptr;
  PyObject *node = PyObject_CallNoArgs(reinterpret_cast<PyObject *>(type));
  if (!node) {
    Py_DECREF(children);
    return nullptr;
  }
  Py_SETREF(N(node)->fChildren, children);
  return node;
}

// Appends a new reference (null: failure) to a list.
inline int Add(PyObject *list, PyObject *item) { return tvb::AppendNew(list, item); }

// Gives null in every case, so an error path can return the call itself. If the error object can't
// be built, for instance because i is out of range, the exception from that failure stays set
// instead.
PyObject *RaiseAtIndex(M *self, Py_ssize_t i) {
  PyObject *idx = PyLong_FromSsize_t(i);
  if (!idx) return nullptr;
  PyObject *exc = self->vtab->_ParseExceptionAt(self, idx);
  Py_DECREF(idx);
  if (!exc) return nullptr;
  PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc)), exc);
  Py_DECREF(exc);
  return nullptr;
}

// ---------------------------------------------------------------------------
// Token methods

Py_ssize_t NonNestedFind(M *self, PyObject *tok, Py_ssize_t start_i, Py_ssize_t end_i) {
  // Looks for tok in [start_i, end_i) at bracket depth 0. The result is its index, -1 when it is
  // absent or the range is empty, or -2 with an exception set. A range that starts just after an
  // opening bracket has that bracket's content at depth 0.
  if (end_i <= start_i) return -1;
  Py_ssize_t depth = 0;
  for (Py_ssize_t i = start_i; i < end_i; i++) {
    PyObject *t = TokAt(self, i);
    if (!t) return -2;
    // The comparison comes before the depth change, so an opening bracket can itself be found: in
    // `Point(x)` a search for "(" from 0 gives 1, while x lies at depth 1 and is passed over.
    if (depth == 0) {
      int eq = (t == tok) ? 1 : PyObject_RichCompareBool(t, tok, Py_EQ);
      if (eq < 0) return -2;
      if (eq) return i;
    }
    if (PyUnicode_Check(t) && PyUnicode_GET_LENGTH(t) == 1) {
      Py_UCS4 c = PyUnicode_READ_CHAR(t, 0);
      if (c == '(' || c == '[' || c == '{') depth++;
      else if (c == ')' || c == ']' || c == '}') depth--;
    }
  }
  return -1;
}

// Drops comment tokens and backslashes that join lines, keeping tokens and positions parallel.
// When nothing is dropped, the pair holds the two arguments themselves; otherwise it holds two new
// tuples.
PyObject *RemoveSkipToks(M *, PyObject *toks, PyObject *positions) {
  Py_ssize_t n = PyObject_Length(toks);
  if (n < 0) return nullptr;
  PyObject *out_toks = nullptr, *out_pos = nullptr;
  for (Py_ssize_t i = 0; i < n; i++) {
    PyObject *t = PySequence_GetItem(toks, i);
    if (!t) goto fail;
    if (!PyUnicode_Check(t)) {
      tvb::RaiseExpected("unicode", t);
      Py_DECREF(t);
      goto fail;
    }
    if (PyUnicode_GET_LENGTH(t) == 0) {
      PyErr_SetString(PyExc_IndexError, "string index out of range");
      Py_DECREF(t);
      goto fail;
    }
    Py_UCS4 c = PyUnicode_READ_CHAR(t, 0);
    bool skip = c == '#';
    // A backslash is dropped when it is the last token or when its position starts with a smaller
    // number than the next one's. Positions (1, 8) and (2, 4) drop it, since 1 < 2; two positions
    // that both start with 1 keep it.
    if (c == '\\') {
      if (i == n - 1) {
        skip = true;
      } else {
        PyObject *a = PySequence_GetItem(positions, i);
        PyObject *b = a ? PySequence_GetItem(positions, i + 1) : nullptr;
        PyObject *ra = b ? PySequence_GetItem(a, 0) : nullptr;
        PyObject *rb = ra ? PySequence_GetItem(b, 0) : nullptr;
        int lt = rb ? PyObject_RichCompareBool(ra, rb, Py_LT) : -1;
        Py_XDECREF(a);
        Py_XDECREF(b);
        Py_XDECREF(ra);
        Py_XDECREF(rb);
        if (lt < 0) {
          Py_DECREF(t);
          goto fail;
        }
        skip = lt;
      }
    }
    // The output lists are made at the first dropped token and start with all that came before it.
    // A first drop at index 3 copies items 0 to 2; later kept tokens are appended one at a time.
    if (skip && !out_toks) {
      out_toks = PySequence_GetSlice(toks, 0, i);
      if (out_toks) Py_SETREF(out_toks, PySequence_List(out_toks));
      out_pos = out_toks ? PySequence_GetSlice(positions, 0, i) : nullptr;
      if (out_pos) Py_SETREF(out_pos, PySequence_List(out_pos));
      if (!out_pos) {
        Py_DECREF(t);
        goto fail;
      }
    } else if (!skip && out_toks) {
      PyObject *p = PySequence_GetItem(positions, i);
      if (!p || PyList_Append(out_toks, t) < 0 || PyList_Append(out_pos, p) < 0) {
        Py_XDECREF(p);
        Py_DECREF(t);
        goto fail;
      }
      Py_DECREF(p);
    }
    Py_DECREF(t);
  }
  if (!out_toks) return PyTuple_Pack(2, toks, positions);
  {
    PyObject *a = PyList_AsTuple(out_toks);
    PyObject *b = a ? PyList_AsTuple(out_pos) : nullptr;
    Py_DECREF(out_toks);
    Py_DECREF(out_pos);
    if (!b) {
      Py_XDECREF(a);
      return nullptr;
    }
    PyObject *r = PyTuple_Pack(2, a, b);
    Py_DECREF(a);
    Py_DECREF(b);
    return r;
  }
fail:
  Py_XDECREF(out_toks);
  Py_XDECREF(out_pos);
  return nullptr;
}

// Makes the leaf node for one token. Token and position are borrowed from the tuples in self, so
// the early returns have nothing to release.
PyObject *TokNode(M *self, Py_ssize_t tok_i) {
  PyObject *tok = TokAt(self, tok_i);
  if (!tok) return nullptr;
  PyObject *pos = PosAt(self, tok_i);
  if (!pos) return nullptr;
  int type = TokType(tok);
  if (type < 0) return nullptr;
  CNodeFactoryObject *f = Fac(self);
  if (!f) return nullptr;
  // A name listed in the factory's keyword dict becomes a keyword node. Other tokens, and names
  // when _fKeywords is not a dict, go to ConvertSingleNode.
  if (type == kName && PyDict_Check(f->_fKeywords)) {
    int has = PyDict_Contains(f->_fKeywords, tok);
    if (has < 0) return nullptr;
    if (has) return O(f->vtab->NewKeywordNode(f, tok, pos));
  }
  return O(f->vtab->ConvertSingleNode(f, type, tok, pos, Py_None));
}

// Builds the parse error but does not raise it; RaiseAtIndex does that. A failed lookup returns
// null with its own exception, such as an IndexError for an index out of range.
PyObject *ParseExceptionAt(M *self, PyObject *error_i) {
  if (self->_fToks == Py_None) return NotSubscriptableNone();
  PyObject *tok = PyObject_GetItem(self->_fToks, error_i);
  if (!tok) return nullptr;
  PyObject *pos = self->_fPositions == Py_None ? NotSubscriptableNone() : PyObject_GetItem(self->_fPositions, error_i);
  if (!pos) {
    Py_DECREF(tok);
    return nullptr;
  }
  PyObject *cls = GetParseErrorClass();
  PyObject *exc = cls ? PyObject_CallFunction(cls, "siOO", "Invalid syntax", 0, tok, pos) : nullptr;
  Py_XDECREF(cls);
  Py_DECREF(tok);
  Py_DECREF(pos);
  return exc;
}

// Accepts names joined by single dots, one leaf per token. expect_dot flips after each token: for
// `a.b` it goes false, true, false and ends true, which means that the last token was a name.
PyObject *NodeForDottedNameValue(M *self, Py_ssize_t start_i, Py_ssize_t end_i) {
  PyObject *children = PyList_New(0);
  if (!children) return nullptr;
  bool expect_dot = false;
  for (Py_ssize_t i = start_i; i < end_i; i++) {
    int type = TokTypeAt(self, i);
    if (type < 0) {
      Py_DECREF(children);
      return nullptr;
    }
    // In `a..b` starting at 0, the second dot comes where a name is due, so the error points at
    // index 2.
    if ((!expect_dot && type != kName) || (expect_dot && type != kDot)) {
      Py_DECREF(children);
      return RaiseAtIndex(self, i);
    }
    expect_dot = !expect_dot;
    if (Add(children, self->vtab->_TokNode(self, i)) < 0) {
      Py_DECREF(children);
      return nullptr;
    }
  }
  // Still waiting for a name here means that the range was empty or ended in a dot. `a.` at [0, 2)
  // is reported at index 1.
  if (!expect_dot) {
    Py_DECREF(children);
    // The index before end_i, wrapping rather than overflowing for the
    // lowest index a caller may pass.
    return RaiseAtIndex(self, static_cast<Py_ssize_t>(static_cast<size_t>(end_i) - 1));
  }
  return MakeNode(&CExpression_Type, children);
}

// ---------------------------------------------------------------------------
// Match statement

// Index of each entry of _fToks among the statement's own tokens: the kept
// tokens in order (the skip tokens are the only ones removed).
int SetStatementIndex(M *self, PyObject *toks, PyObject *positions) {
  // Both indices only move forward, so repeated tokens pair up in order. For the tokens `match`,
  // `x`, `\`, `:` with the backslash dropped, the entries are 0, 1 and 3.
  Py_ssize_t n = PyTuple_GET_SIZE(self->_fToks);
  Py_ssize_t total = PyObject_Length(toks);
  if (total < 0) return -1;
  PyObject *index = PyTuple_New(n);
  if (!index) return -1;
  Py_ssize_t j = 0;
  for (Py_ssize_t i = 0; i < n; i++) {
    PyObject *want = PyTuple_GET_ITEM(self->_fToks, i);
    for (; j < total; j++) {
      PyObject *t = PySequence_GetItem(toks, j);
      if (!t) {
        Py_DECREF(index);
        return -1;
      }
      // Identity is the right test because RemoveSkipToks passes on the token objects themselves;
      // equal text could belong to another token.
      bool same = t == want;
      Py_DECREF(t);
      if (same) break;
    }
    if (j >= total) {  // not found in order: fall back to the indices of _fToks
      // This counts as success with fStmtIndex left null. ParseMatchStmtImpl and ParseTail test
      // that field to choose between the two ways of building their token tuple.
      Py_DECREF(index);
      return 0;
    }
    PyObject *num = PyLong_FromSsize_t(j++);
    if (!num) {
      Py_DECREF(index);
      return -1;
    }
    PyTuple_SET_ITEM(index, i, num);
  }
  // Converted to tuples because later code reads them with the unchecked tuple macros. The three
  // fields are set together only after everything has succeeded, so a non-null fStmtIndex means
  // that the other two are present.
  PyObject *st = PySequence_Tuple(toks);
  PyObject *sp = st ? PySequence_Tuple(positions) : nullptr;
  if (!sp) {
    Py_XDECREF(st);
    Py_DECREF(index);
    return -1;
  }
  Py_XSETREF(self->fStmtToks, st);
  Py_XSETREF(self->fStmtPositions, sp);
  Py_XSETREF(self->fStmtIndex, index);
  return 0;
}

// Sets the token fields for one parse and clears them on every way out.
PyObject *WithToks(M *self, PyObject *toks, PyObject *positions, PyObject *(*impl)(M *)) {
  PyObject *pair = self->vtab->_RemoveSkipToks(self, toks, positions);
  if (!pair) return nullptr;
  PyObject *t = PyTuple_GET_ITEM(pair, 0), *p = PyTuple_GET_ITEM(pair, 1);
  // When nothing is dropped, _RemoveSkipToks hands back its arguments as they came, so a list can
  // arrive here. TokAt and PosAt use unchecked tuple macros and depend on this test.
  if (!PyTuple_Check(t) || !PyTuple_Check(p)) {
    tvb::RaiseExpected("tuple", PyTuple_Check(t) ? p : t);
    Py_DECREF(pair);
    return nullptr;
  }
  // t and p are borrowed from pair, so they need their own references before pair is released.
  Py_INCREF(t);
  Py_INCREF(p);
  Py_DECREF(pair);
  Py_SETREF(self->_fToks, t);
  Py_SETREF(self->_fPositions, p);
  PyObject *r = nullptr;
  if (SetStatementIndex(self, toks, positions) == 0) r = impl(self);
  // Runs after a failed parse too, with the exception still set. None is the empty state that
  // TokAt, PosAt and TokCount test for; without this reset, a later call would read the tokens of
  // a finished statement.
  Py_INCREF(Py_None);
  Py_SETREF(self->_fToks, Py_None);
  Py_INCREF(Py_None);
  Py_SETREF(self->_fPositions, Py_None);
  Py_CLEAR(self->fStmtToks);
  Py_CLEAR(self->fStmtPositions);
  Py_CLEAR(self->fStmtIndex);
  return r;
}

// Gives a node with the keyword, the subject and the colon. None means that the tokens are not a
// match statement or have no colon outside brackets; null means that an exception is set.
PyObject *ParseMatchStmtImpl(M *self) {
  Py_ssize_t n = TokCount(self);
  if (n < 0) return nullptr;
  PyObject *kind = gFindMatchOrCaseType(self->_fToks, 0, n, 0);
  if (!kind) return nullptr;
  int is_match = PyObject_RichCompareBool(kind, Str("match"), Py_EQ);
  Py_DECREF(kind);
  if (is_match < 0) return nullptr;
  if (!is_match) return NoneRef();
  // Starting at 1 skips the keyword, and the depth count skips colons inside brackets: for `match
  // d[1:2]:` the result is 7, not the slice colon at 4.
  Py_ssize_t colon_i = self->vtab->_NonNestedFindTokenIndex(self, Str(":"), 1, n);
  if (colon_i == -2) return nullptr;
  if (colon_i == -1) return NoneRef();
  P *pg = PGen(self);
  if (!pg) return nullptr;
  PyObject *sub, *sub_pos;
  if (self->fStmtIndex) {
    // The statement's own tuple with skip tokens removed and the brackets in
    // place of "match" and of the last token.
    Py_ssize_t total = PyTuple_GET_SIZE(self->fStmtToks);
    sub = PyTuple_New(total);
    if (!sub) return nullptr;
    // Fills each slot so that the tuple holds no null. The slots that are still None after the
    // next loop belong to the dropped tokens.
    for (Py_ssize_t i = 0; i < total; i++) PyTuple_SET_ITEM(sub, i, NewRef(Py_None));
    for (Py_ssize_t i = 0; i < n; i++) {
      Py_ssize_t k = PyLong_AsSsize_t(PyTuple_GET_ITEM(self->fStmtIndex, i));
      PyObject *tok = i == 0 ? Str("(") : i == n - 1 ? Str(")") : PyTuple_GET_ITEM(self->_fToks, i);
      Py_SETREF(PyTuple_GET_ITEM(sub, k), NewRef(tok));
    }
    sub_pos = NewRef(self->fStmtPositions);
  } else {
    sub = PyTuple_New(n);
    if (!sub) return nullptr;
    for (Py_ssize_t i = 0; i < n; i++)
      PyTuple_SET_ITEM(sub, i, NewRef(i == 0 ? Str("(") : i == n - 1 ? Str(")") : PyTuple_GET_ITEM(self->_fToks, i)));
    sub_pos = NewRef(self->_fPositions);
  }
  PyObject *node = PV(pg)->_ParseToksToNodeImpl(pg, sub, 1, sub_pos);
  Py_DECREF(sub);
  Py_DECREF(sub_pos);
  // A None result is passed on as this method's result, and null as its error.
  if (!node || node == Py_None) return node;
  // subject takes over the reference of node. If the brackets are taken off below, it gets a
  // reference of its own and node is released, so a single release of subject fits both cases.
  PyObject *subject = node;
  CNodeObject *nn = N(node);
  // `match x:` was parsed as `(x)`, which gives three children with the subject in the middle. A
  // result of another shape is used whole as the subject.
  if (IsNode(node) && Count(nn) == 3) {
    PyObject *t0 = ChildText(nn, 0), *t2 = t0 ? ChildText(nn, 2) : nullptr;
    if (!t2) {
      Py_DECREF(node);
      return nullptr;
    }
    if (TextIs(t0, "(") && TextIs(t2, ")")) {
      subject = NewRef(PyList_GET_ITEM(nn->fChildren, 1));
      // The subject leaves the child list before __FinishedWithNode receives the bracket node, so
      // that call no longer finds it among the children. The reference taken just above keeps it
      // alive.
      if (PySequence_DelItem(nn->fChildren, 1) < 0) {
        Py_DECREF(subject);
        Py_DECREF(node);
        return nullptr;
      }
      PyObject *d = __FinishedWithNode(nn, 0, 0);
      Py_DECREF(node);
      if (!d) {
        Py_DECREF(subject);
        return nullptr;
      }
      Py_DECREF(d);
    }
  }
  PyObject *children = PyList_New(0);
  // These leaves are made from _fToks, which still holds the keyword and the colon; the brackets
  // were only put in the copy given to the grammar parser.
  if (!children || Add(children, self->vtab->_TokNode(self, 0)) < 0 || PyList_Append(children, subject) < 0 ||
      Add(children, self->vtab->_TokNode(self, colon_i)) < 0) {
    Py_XDECREF(children);
    Py_DECREF(subject);
    return nullptr;
  }
  Py_DECREF(subject);
  return MakeNode(&CMatchStmt_Type, children);
}

// The step passed on takes only self, because WithToks has stored the tokens in the object by the
// time it runs.
PyObject *ParseMatchStmt(M *self, PyObject *toks, PyObject *positions) {
  return WithToks(self, toks, positions, self->vtab->_ParseMatchStmtImpl);
}

// ---------------------------------------------------------------------------
// Case statement and patterns

// Grammar parse of the tokens [from, to) of _fToks (guard or body). While a
// statement is installed, its own token tuple is parsed with every other
// token removed, so the nodes and a ParseError carry the statement's indices.
PyObject *ParseTail(M *self, Py_ssize_t from, Py_ssize_t to) {
  P *pg = PGen(self);
  if (!pg) return nullptr;
  PyObject *t, *p;
  if (self->fStmtIndex) {
    Py_ssize_t total = PyTuple_GET_SIZE(self->fStmtToks);
    t = PyTuple_New(total);
    if (!t) return nullptr;
    for (Py_ssize_t i = 0; i < total; i++) PyTuple_SET_ITEM(t, i, NewRef(Py_None));
    for (Py_ssize_t i = from; i < to; i++) {
      // i counts the kept tokens and k is the same token's place in the whole statement. With
      // index (0, 1, 3, 4), token 2 goes to slot 3, and slots outside the requested range stay
      // None.
      Py_ssize_t k = PyLong_AsSsize_t(PyTuple_GET_ITEM(self->fStmtIndex, i));
      PyObject *tok = PyTuple_GET_ITEM(self->_fToks, i);
      Py_SETREF(PyTuple_GET_ITEM(t, k), NewRef(tok));
    }
    p = NewRef(self->fStmtPositions);
  } else {
    // Here the parser gets a plain slice, numbered from 0: for a body that starts at token 4, that
    // token has index 0.
    t = PyTuple_GetSlice(self->_fToks, from, to);
    p = t ? PyTuple_GetSlice(self->_fPositions, from, to) : nullptr;
  }
  PyObject *r = p ? PV(pg)->_ParseToksToNodeImpl(pg, t, 1, p) : nullptr;
  Py_XDECREF(t);
  Py_XDECREF(p);
  return r;
}

// Declared early so that a case statement's open sequence is split by the same code as a bracketed
// one.
int AddSequenceElements(M *self, PyObject *ch, Py_ssize_t cur, Py_ssize_t end);

// Works from the outside in: the colon, then a guard before it, then a comma before the guard. In
// `case a, *rest if a:` the colon is at 7, the guard at 5 and the comma at 2, so the elements fill
// [1, 5). None and null mean the same as in ParseMatchStmtImpl.
PyObject *ParseCaseStmtImpl(M *self) {
  Py_ssize_t n = TokCount(self);
  if (n < 0) return nullptr;
  PyObject *kind = gFindMatchOrCaseType(self->_fToks, 0, n, 0);
  if (!kind) return nullptr;
  int is_case = PyObject_RichCompareBool(kind, Str("case"), Py_EQ);
  Py_DECREF(kind);
  if (is_case < 0) return nullptr;
  if (!is_case) return NoneRef();
  Py_ssize_t colon = self->vtab->_NonNestedFindTokenIndex(self, Str(":"), 1, n);
  if (colon == -2) return nullptr;
  if (colon == -1) return NoneRef();
  // The search stops at the colon, so an `if` in a body on the same line is not taken for a guard.
  Py_ssize_t guard_i = self->vtab->_NonNestedFindTokenIndex(self, Str("if"), 1, colon);
  if (guard_i == -2) return nullptr;
  Py_ssize_t pattern_end = guard_i >= 0 ? guard_i : colon;
  // A comma at the top level makes the pattern an open sequence (case a, *rest:):
  // a sequence pattern of its elements and commas, without brackets.
  Py_ssize_t top_comma = self->vtab->_NonNestedFindTokenIndex(self, Str(","), 1, pattern_end);
  if (top_comma == -2) return nullptr;
  PyObject *pattern;
  if (top_comma >= 0) {
    PyObject *elems = PyList_New(0);
    if (!elems) return nullptr;
    if (AddSequenceElements(self, elems, 1, pattern_end) < 0) {
      Py_DECREF(elems);
      return nullptr;
    }
    pattern = MakeNode(&CSequencePatternNode_Type, elems);
  } else {
    pattern = self->vtab->_NodeForPattern(self, 1, pattern_end, 1);
  }
  if (!pattern) return nullptr;
  PyObject *guard = nullptr;
  if (guard_i >= 0) {
    // The range ends at colon + 1, so the grammar parser receives the guard with its colon. The
    // case node's own colon leaf is made separately below.
    guard = ParseTail(self, guard_i, colon + 1);
    if (!guard) {
      Py_DECREF(pattern);
      return nullptr;
    }
  }
  PyObject *children = PyList_New(0);
  if (!children || Add(children, self->vtab->_TokNode(self, 0)) < 0 || PyList_Append(children, pattern) < 0 ||
      (guard && guard != Py_None && PyList_Append(children, guard) < 0) ||
      Add(children, self->vtab->_TokNode(self, colon)) < 0) {
    Py_XDECREF(children);
    Py_DECREF(pattern);
    Py_XDECREF(guard);
    return nullptr;
  }
  Py_DECREF(pattern);
  Py_XDECREF(guard);
  // `case x:` has its colon at 2 and n is 3, so there is no body to parse. A body that parses to
  // None adds no child.
  if (colon + 1 < n) {
    PyObject *body = ParseTail(self, colon + 1, n);
    if (!body || (body != Py_None && PyList_Append(children, body) < 0)) {
      Py_XDECREF(body);
      Py_DECREF(children);
      return nullptr;
    }
    Py_DECREF(body);
  }
  return MakeNode(&CCaseStmt_Type, children);
}

PyObject *ParseCaseStmt(M *self, PyObject *toks, PyObject *positions) {
  return WithToks(self, toks, positions, self->vtab->_ParseCaseStmtImpl);
}

// Makes one node from [start_i, end_i). The order of the tests sets how tightly things bind: `as`
// is split off first, then `|`, and only then does the first token decide the form. allow_as is 0
// to the left of `as` and between bars, and 1 again inside brackets.
PyObject *NodeForPattern(M *self, Py_ssize_t start_i, Py_ssize_t end_i, int allow_as) {
  // Nested patterns recurse through this method, so the depth is limited here. Each exit after
  // this line goes through `done`, which gives the level back; returning directly would leave the
  // count too high.
  if (EnterDeepCall(" while parsing a pattern")) return nullptr;
  PyObject *result = nullptr;
  PyObject *tok = TokAt(self, start_i);
  int tok_type = tok ? TokType(tok) : -1;
  // Declared without a value because C++ does not allow the jumps to `done` to pass over an
  // initialized variable in the same scope.
  Py_ssize_t bar;
  if (tok_type < 0) goto done;
  // 1. As-pattern.
  if (allow_as && start_i + 2 < end_i) {
    int is_as = TokIs(self, end_i - 2, "as");
    if (is_as < 0) goto done;
    if (is_as) {
      // Passing 0 rejects a chain such as `a as b as c`: the inner `a as b` is no longer split at
      // its `as`, reaches NodeForDottedNameValue and fails where a dot is due.
      PyObject *inner = self->vtab->_NodeForPattern(self, start_i, end_i - 2, 0);
      if (!inner) goto done;
      int ct = TokTypeAt(self, end_i - 1);
      if (ct < 0) {
        Py_DECREF(inner);
        goto done;
      }
      if (ct != kName) {
        Py_DECREF(inner);
        RaiseAtIndex(self, end_i - 1);
        goto done;
      }
      PyObject *ch = PyList_New(0);
      if (!ch || PyList_Append(ch, inner) < 0 || Add(ch, self->vtab->_TokNode(self, end_i - 2)) < 0 ||
          Add(ch, self->vtab->_TokNode(self, end_i - 1)) < 0) {
        Py_XDECREF(ch);
        Py_DECREF(inner);
        goto done;
      }
      Py_DECREF(inner);
      result = MakeNode(&CPatternNode_Type, ch);
      goto done;
    }
  }
  // 2. Or-pattern.
  bar = self->vtab->_NonNestedFindTokenIndex(self, Str("|"), start_i, end_i);
  if (bar == -2) goto done;
  // Splitting at bars has to come before the bracket tests, as `[a] | [b]` also starts with a
  // bracket and would be taken for one sequence.
  if (bar >= 0) {
    PyObject *ch = PyList_New(0);
    if (!ch) goto done;
    Py_ssize_t cur = start_i;
    while (cur < end_i) {
      // bar is the bar that closes the current alternative, or -1 for the last one. `a | b | c` at
      // [0, 5) gives [0, 1), [2, 3) and [4, 5); cur then becomes 6, the search on that empty range
      // gives -1 and the loop ends.
      Py_ssize_t alt_end = bar >= 0 ? bar : end_i;
      if (Add(ch, self->vtab->_NodeForPattern(self, cur, alt_end, 0)) < 0 ||
          (bar >= 0 && Add(ch, self->vtab->_TokNode(self, bar)) < 0)) {
        Py_DECREF(ch);
        goto done;
      }
      cur = alt_end + 1;
      bar = self->vtab->_NonNestedFindTokenIndex(self, Str("|"), cur, end_i);
      if (bar == -2) {
        Py_DECREF(ch);
        goto done;
      }
    }
    result = MakeNode(&CPatternNode_Type, ch);
    goto done;
  }
  // 3-6. Brackets.
  if (TextIs(tok, "[")) {
    result = self->vtab->_NodeForSequencePattern(self, start_i, end_i);
    goto done;
  }
  if (TextIs(tok, "(")) {
    // The search starts inside the bracket, so the comma of `(a, b)` is at depth 0 and makes a
    // sequence. `(a | b)` has none and goes on to the group case below.
    Py_ssize_t comma = self->vtab->_NonNestedFindTokenIndex(self, Str(","), start_i + 1, end_i);
    if (comma == -2) goto done;
    if (comma >= 0) {
      result = self->vtab->_NodeForSequencePattern(self, start_i, end_i);
      goto done;
    }
  }
  if (TextIs(tok, "{")) {
    result = self->vtab->_NodeForMappingPattern(self, start_i, end_i);
    goto done;
  }
  if (TextIs(tok, "(")) {
    // The content is parsed before the closing bracket is checked, so an error inside the group is
    // the one reported.
    PyObject *inner = self->vtab->_NodeForPattern(self, start_i + 1, end_i - 1, 1);
    if (!inner) goto done;
    int close = TokIs(self, end_i - 1, ")");
    if (close <= 0) {
      Py_DECREF(inner);
      if (close == 0) RaiseAtIndex(self, end_i - 1);
      goto done;
    }
    PyObject *ch = PyList_New(0);
    if (!ch || Add(ch, self->vtab->_TokNode(self, start_i)) < 0 || PyList_Append(ch, inner) < 0 ||
        Add(ch, self->vtab->_TokNode(self, end_i - 1)) < 0) {
      Py_XDECREF(ch);
      Py_DECREF(inner);
      goto done;
    }
    Py_DECREF(inner);
    result = MakeNode(&CPatternNode_Type, ch);
    goto done;
  }
  // 7. One token.
  if (end_i == start_i + 1) {
    // A lone name, number or string is returned as its leaf, with no pattern node around it.
    if (tok_type == kName || tok_type == kNumber || tok_type == kString)
      result = self->vtab->_TokNode(self, start_i);
    else
      RaiseAtIndex(self, start_i);
    goto done;
  }
  // 8. Several tokens, or none.
  if (TextIs(tok, "+") || TextIs(tok, "-") || tok_type == kNumber) {
    result = self->vtab->_NodeForNumberPattern(self, start_i, end_i);
    goto done;
  }
  if (tok_type == kName) {
    // With a parenthesis outside other brackets, as in `a.b(c)`, the name is a class pattern.
    // Without one, the tokens have to form a dotted name.
    Py_ssize_t paren = self->vtab->_NonNestedFindTokenIndex(self, Str("("), start_i + 1, end_i);
    if (paren == -2) goto done;
    result = paren >= 0 ? self->vtab->_NodeForClassPattern(self, start_i, end_i)
                        : self->vtab->_NodeForDottedNameValue(self, start_i, end_i);
    goto done;
  }
  if (TextIs(tok, "*") && start_i + 1 < TokCount(self) && end_i == start_i + 2) {
    // Only a star and one name that fill the range exactly, such as `*rest`, are accepted. The
    // count test in the condition keeps this lookup inside the token tuple.
    int nt = TokTypeAt(self, start_i + 1);
    if (nt < 0) goto done;
    if (nt == kName) {
      PyObject *ch = PyList_New(0);
      if (!ch || Add(ch, self->vtab->_TokNode(self, start_i)) < 0 ||
          Add(ch, self->vtab->_TokNode(self, start_i + 1)) < 0) {
        Py_XDECREF(ch);
        goto done;
      }
      result = MakeNode(&CPatternNode_Type, ch);
      goto done;
    }
  }
  // Empty ranges end here as well. In `[, a]` starting at 0 the first element is [1, 1), tok is
  // the comma itself, and the error points at index 1.
  RaiseAtIndex(self, start_i);
done:
  Py_LeaveRecursiveCall();
  return result;
}

// The elements of a sequence pattern in [cur, end), each followed by its
// comma when one follows it, appended to ch.
int AddSequenceElements(M *self, PyObject *ch, Py_ssize_t cur, Py_ssize_t end) {
  // `a, b,` at [0, 4) gives the elements [0, 1) and [2, 3); cur then reaches 4, so a trailing
  // comma adds no empty element. On failure ch still belongs to the caller, which has to release
  // it.
  while (cur < end) {
    Py_ssize_t comma = self->vtab->_NonNestedFindTokenIndex(self, Str(","), cur, end);
    if (comma == -2) return -1;
    Py_ssize_t elem_end = comma >= 0 ? comma : end;
    if (Add(ch, self->vtab->_NodeForPattern(self, cur, elem_end, 1)) < 0) return -1;
    if (comma >= 0 && Add(ch, self->vtab->_TokNode(self, comma)) < 0) return -1;
    cur = elem_end + 1;
  }
  return 0;
}

// Serves both `[...]` and `(...)`, and needs at least two tokens, for the two brackets. Children
// keep source order; `[]` gives a node with just its brackets.
PyObject *NodeForSequencePattern(M *self, Py_ssize_t start_i, Py_ssize_t end_i) {
  if (start_i + 1 >= end_i) return RaiseAtIndex(self, start_i);
  PyObject *open = TokAt(self, start_i);
  if (!open) return nullptr;
  bool square = TextIs(open, "[");
  PyObject *ch = PyList_New(0);
  if (!ch || Add(ch, self->vtab->_TokNode(self, start_i)) < 0) {
    Py_XDECREF(ch);
    return nullptr;
  }
  Py_ssize_t last = end_i - 1;
  if (AddSequenceElements(self, ch, start_i + 1, last) < 0) goto fail;
  {
    // The closing token has to match the opening one: `[a)` is reported at its last token.
    int ok = TokIs(self, last, square ? "]" : ")");
    if (ok < 0) goto fail;
    if (!ok) {
      Py_DECREF(ch);
      return RaiseAtIndex(self, last);
    }
  }
  if (Add(ch, self->vtab->_TokNode(self, last)) < 0) goto fail;
  return MakeNode(&CSequencePatternNode_Type, ch);
fail:
  Py_DECREF(ch);
  return nullptr;
}

// The result has the same node type as a sequence pattern, so code that needs to tell the two
// apart can't do it by type.
PyObject *NodeForMappingPattern(M *self, Py_ssize_t start_i, Py_ssize_t end_i) {
  if (start_i + 1 >= end_i) return RaiseAtIndex(self, start_i);
  PyObject *ch = PyList_New(0);
  if (!ch || Add(ch, self->vtab->_TokNode(self, start_i)) < 0) {
    Py_XDECREF(ch);
    return nullptr;
  }
  Py_ssize_t last = end_i - 1, cur = start_i + 1;
  while (cur < last) {
    Py_ssize_t comma = self->vtab->_NonNestedFindTokenIndex(self, Str(","), cur, last);
    if (comma == -2) goto fail;
    // Take `{"k": v, **rest}` at [0, 8), where last is 7. The first round has its comma at 4 and
    // colon at 2, so the key is [1, 2) and the value [3, 4). The second starts at 5, finds
    // neither, and runs to 7.
    Py_ssize_t item_end = comma >= 0 ? comma : last;
    Py_ssize_t colon = self->vtab->_NonNestedFindTokenIndex(self, Str(":"), cur, last);
    if (colon == -2) goto fail;
    if (colon >= 0) {
      if (Add(ch, self->vtab->_NodeForPattern(self, cur, colon, 1)) < 0 ||
          Add(ch, self->vtab->_TokNode(self, colon)) < 0 ||
          Add(ch, self->vtab->_NodeForPattern(self, colon + 1, item_end, 1)) < 0)
        goto fail;
    } else {
      // An item without a colon has to start with `**`; the tokens after it are parsed as a
      // pattern of their own.
      int rest = TokIs(self, cur, "**");
      if (rest < 0) goto fail;
      if (!rest) {
        Py_DECREF(ch);
        return RaiseAtIndex(self, cur);
      }
      if (Add(ch, self->vtab->_TokNode(self, cur)) < 0 ||
          Add(ch, self->vtab->_NodeForPattern(self, cur + 1, item_end, 1)) < 0)
        goto fail;
    }
    cur = item_end + 1;
  }
  {
    int ok = TokIs(self, last, "}");
    if (ok < 0) goto fail;
    if (!ok) {
      Py_DECREF(ch);
      return RaiseAtIndex(self, last);
    }
  }
  if (Add(ch, self->vtab->_TokNode(self, last)) < 0) goto fail;
  return MakeNode(&CSequencePatternNode_Type, ch);
fail:
  Py_DECREF(ch);
  return nullptr;
}

// The class name fills [start_i, paren) and the arguments run from paren + 1 up to the last token,
// which has to be the closing parenthesis.
PyObject *NodeForClassPattern(M *self, Py_ssize_t start_i, Py_ssize_t end_i) {
  Py_ssize_t paren = self->vtab->_NonNestedFindTokenIndex(self, Str("("), start_i, end_i);
  if (paren == -2) return nullptr;
  // NodeForPattern has already found a parenthesis when it calls this, but the method is also
  // callable from Python with a range that has none.
  if (paren < 0) return RaiseAtIndex(self, start_i);
  PyObject *ch = PyList_New(0);
  if (!ch || Add(ch, self->vtab->_NodeForDottedNameValue(self, start_i, paren)) < 0 ||
      Add(ch, self->vtab->_TokNode(self, paren)) < 0) {
    Py_XDECREF(ch);
    return nullptr;
  }
  Py_ssize_t last = end_i - 1, cur = paren + 1;
  while (cur < last) {
    Py_ssize_t comma = self->vtab->_NonNestedFindTokenIndex(self, Str(","), cur, end_i);
    if (comma == -2) goto fail;
    Py_ssize_t arg_end = comma >= 0 ? comma : last;
    // In `Point(x=0, y)` at [0, 8) the first argument is [2, 5) with its `=` at 3, and the second
    // is [6, 7) with none. The depth count hides the `=` in `A(B(x=1))` from A, so A sees a
    // positional argument.
    Py_ssize_t eq = self->vtab->_NonNestedFindTokenIndex(self, Str("="), cur, arg_end);
    if (eq == -2) goto fail;
    PyObject *arg;
    if (eq < 0) {
      arg = self->vtab->_NodeForPattern(self, cur, arg_end, 1);
    } else {
      // Just one token may stand before `=`. `A(a.b=1)` has cur at 2 and `=` at 5, so it is
      // rejected at 5.
      if (eq != cur + 1) {
        Py_DECREF(ch);
        return RaiseAtIndex(self, eq);
      }
      PyObject *ach = PyList_New(0);
      if (!ach || Add(ach, self->vtab->_TokNode(self, cur)) < 0 || Add(ach, self->vtab->_TokNode(self, eq)) < 0 ||
          Add(ach, self->vtab->_NodeForPattern(self, eq + 1, arg_end, 1)) < 0) {
        Py_XDECREF(ach);
        goto fail;
      }
      arg = MakeNode(&CClassArgumentPatternNode_Type, ach);
    }
    if (Add(ch, arg) < 0) goto fail;
    if (comma >= 0 && Add(ch, self->vtab->_TokNode(self, comma)) < 0) goto fail;
    cur = arg_end + 1;
  }
  {
    int ok = TokIs(self, last, ")");
    if (ok < 0) goto fail;
    if (!ok) {
      Py_DECREF(ch);
      return RaiseAtIndex(self, last);
    }
  }
  return MakeNode(&CClassPatternNode_Type, ch);
fail:
  Py_DECREF(ch);
  return nullptr;
}

// Takes an optional sign and a number, optionally followed by `+` or `-` and a second number, as
// in `-1+2j`. Each token becomes a leaf of one pattern node.
PyObject *NodeForNumberPattern(M *self, Py_ssize_t start_i, Py_ssize_t end_i) {
  PyObject *ch = PyList_New(0);
  if (!ch) return nullptr;
  Py_ssize_t i = start_i, next;
  int sign = TokIs(self, i, "+");
  // The second test runs only after a plain mismatch. A result of -1 skips it, so the exception
  // already set reaches the check below.
  if (sign == 0) sign = TokIs(self, i, "-");
  if (sign < 0) goto fail;
  if (sign) {
    if (Add(ch, self->vtab->_TokNode(self, i)) < 0) goto fail;
    i++;
  }
  {
    int t = TokTypeAt(self, i);
    if (t < 0) goto fail;
    if (t != kNumber) {
      Py_DECREF(ch);
      return RaiseAtIndex(self, i);
    }
    if (Add(ch, self->vtab->_TokNode(self, i)) < 0) goto fail;
  }
  {
    // This looks at the token after the number, which may lie at end_i. In a case statement the
    // index stays valid because the colon follows the pattern.
    int op = TokIs(self, i + 1, "+");
    if (op == 0) op = TokIs(self, i + 1, "-");
    if (op < 0) goto fail;
    if (op) {
      if (Add(ch, self->vtab->_TokNode(self, i + 1)) < 0) goto fail;
      int t = TokTypeAt(self, i + 2);
      if (t < 0) goto fail;
      if (t != kNumber) {
        Py_DECREF(ch);
        return RaiseAtIndex(self, i + 2);
      }
      if (Add(ch, self->vtab->_TokNode(self, i + 2)) < 0) goto fail;
      next = i + 3;
    } else {
      next = i + 1;
    }
  }
  // The form has to end exactly at end_i. For `1 2` at [0, 2) next is 1, so the error points at
  // the second number.
  if (next != end_i) {
    Py_DECREF(ch);
    return RaiseAtIndex(self, next);
  }
  return MakeNode(&CPatternNode_Type, ch);
fail:
  Py_DECREF(ch);
  return nullptr;
}

// ---------------------------------------------------------------------------
// Class object

int MC_traverse(PyObject *o, visitproc visit, void *arg) {
  // Each object reference that the instance owns has to be visited, or the garbage collector can't
  // find cycles through it. Py_VISIT passes over the statement fields while they are null.
  M *m = reinterpret_cast<M *>(o);
  Py_VISIT(m->_fPGenParser);
  Py_VISIT(m->_fNodeFactory);
  Py_VISIT(m->_fToks);
  Py_VISIT(m->_fPositions);
  Py_VISIT(m->fStmtToks);
  Py_VISIT(m->fStmtPositions);
  Py_VISIT(m->fStmtIndex);
  return 0;
}

// The two groups have different empty states: the first four fields are compared with Py_None by
// the methods above, while the statement fields are null when unused.
static int MCReset(PyObject *o, bool to_none) {
  M *m = reinterpret_cast<M *>(o);
  PyObject **const fields[] = {&m->_fPGenParser, &m->_fNodeFactory, &m->_fToks, &m->_fPositions};
  tvb::ResetFields(fields, to_none);
  Py_CLEAR(m->fStmtToks);
  Py_CLEAR(m->fStmtPositions);
  Py_CLEAR(m->fStmtIndex);
  return 0;
}

// An object can still be reached after tp_clear, so this form asks for None in the four fields
// that the methods compare with it.
int MC_clear(PyObject *o) { return MCReset(o, true); }
// Used for deallocation, after which no method can read the fields, so they need not hold None.
static int MC_release(PyObject *o) { return MCReset(o, false); }

PyObject *MC_new(PyTypeObject *type, PyObject *, PyObject *) {
  M *m = reinterpret_cast<M *>(type->tp_alloc(type, 0));
  if (!m) return nullptr;
  m->vtab = &gCMatchCaseStatementParserVtab;
  PyObject **fields[] = {&m->_fPGenParser, &m->_fNodeFactory, &m->_fToks, &m->_fPositions};
  // Set before __init__ runs, so that a method called on an object that was never initialized
  // meets None, which the lookups test for, and not null. The statement fields stay null from the
  // zeroed memory of tp_alloc.
  for (PyObject **f : fields) *f = NewRef(Py_None);
  return reinterpret_cast<PyObject *>(m);
}

int MC_init(PyObject *o, PyObject *args, PyObject *kwds) {
  static const char *const kw[] = {"pgen_parser", nullptr};
  PyObject *a[1];
  if (tvb::ParseTupleArgs("__init__", args, kwds, kw, 1, 1, a) < 0) return -1;
  // None passes this test but has no _fNodeFactory attribute, so __init__ then fails with the
  // AttributeError from that lookup.
  if (a[0] != Py_None && !PyObject_TypeCheck(a[0], &CPGenParserImpl_Type)) {
    CannotConvert(a[0], &CPGenParserImpl_Type);
    return -1;
  }
  M *m = reinterpret_cast<M *>(o);
  // a[0] is borrowed from the arguments, so a reference is taken before it is stored. Py_SETREF
  // releases the earlier value, which matters when __init__ is called a second time.
  Py_INCREF(a[0]);
  Py_SETREF(m->_fPGenParser, a[0]);
  PyObject *fac = PyObject_GetAttrString(a[0], "_fNodeFactory");
  if (!fac) {
    // The factory is not a Python attribute of the parser: read the field.
    if (a[0] == Py_None) return -1;
    PyErr_Clear();
    fac = NewRef(reinterpret_cast<P *>(a[0])->_fNodeFactory);
  }
  Py_SETREF(m->_fNodeFactory, fac);
  Py_INCREF(Py_None);
  Py_SETREF(m->_fToks, Py_None);
  Py_INCREF(Py_None);
  Py_SETREF(m->_fPositions, Py_None);
  return 0;
}

// Python-visible forms.
M *Self(PyObject *o) { return reinterpret_cast<M *>(o); }

// Usable without a parse in progress, since RemoveSkipToks reads nothing from self.
PyObject *PyRemoveSkipToks(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"toks", "positions", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("_RemoveSkipToks", args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  return RemoveSkipToks(Self(self), a[0], a[1]);
}

PyObject *PyParseMatchStmtImpl(PyObject *self, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
  if (tvb::NoArgs("_ParseMatchStmtImpl", nargs, kwnames) < 0) return nullptr;
  // The step takes its tokens from self and not from arguments, so calling it from Python outside
  // a parse ends in this TypeError.
  if (Self(self)->_fToks == Py_None) {
    PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
    return nullptr;
  }
  return ParseMatchStmtImpl(Self(self));
}

PyObject *PyParseCaseStmtImpl(PyObject *self, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
  if (tvb::NoArgs("_ParseCaseStmtImpl", nargs, kwnames) < 0) return nullptr;
  if (Self(self)->_fToks == Py_None) {
    PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
    return nullptr;
  }
  return ParseCaseStmtImpl(Self(self));
}

// Shared by the three range methods that Python can call. Negative values within the limit pass,
// and TokAt later counts them from the end.
int TwoSizes(const char *fname, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, Py_ssize_t *a,
             Py_ssize_t *b) {
  static const char *const kw[] = {"start_i", "end_i", nullptr};
  PyObject *v[2];
  if (tvb::ParseArgs(fname, args, nargs, kwnames, kw, 2, 2, v) < 0) return -1;
  if (tvb::AsSsize(v[0], a) < 0 || tvb::AsSsize(v[1], b) < 0) return -1;
  // No token list is this long: refused here, such an index would overflow
  // the steps from one token to the next.
  constexpr Py_ssize_t kFar = PY_SSIZE_T_MAX / 4;
  if (*a < -kFar || *a > kFar || *b < -kFar || *b > kFar) {
    PyErr_SetString(PyExc_IndexError, "tuple index out of range");
    return -1;
  }
  return 0;
}

// Calls the C++ function directly and not through the table; the node methods that it calls in
// turn do go through self->vtab.
PyObject *PyNodeForClassPattern(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  Py_ssize_t a, b;
  if (TwoSizes("_NodeForClassPattern", args, nargs, kwnames, &a, &b) < 0) return nullptr;
  return NodeForClassPattern(Self(self), a, b);
}

PyObject *PyNodeForNumberPattern(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  Py_ssize_t a, b;
  if (TwoSizes("_NodeForNumberPattern", args, nargs, kwnames, &a, &b) < 0) return nullptr;
  return NodeForNumberPattern(Self(self), a, b);
}

PyObject *PyNodeForDottedNameValue(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  Py_ssize_t a, b;
  if (TwoSizes("_NodeForDottedNameValue", args, nargs, kwnames, &a, &b) < 0) return nullptr;
  return NodeForDottedNameValue(Self(self), a, b);
}

// A single index needs no distance limit: TokAt only adds the tuple length to a negative value,
// which can't overflow.
PyObject *PyTokNode(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"tok_i", nullptr};
  PyObject *v[1];
  Py_ssize_t i;
  if (tvb::ParseArgs("_TokNode", args, nargs, kwnames, kw, 1, 1, v) < 0 || tvb::AsSsize(v[0], &i) < 0)
    return nullptr;
  return TokNode(Self(self), i);
}

// Hands the exception object back as a normal result, without raising it. The index stays a Python
// object because ParseExceptionAt looks it up as one.
PyObject *PyParseExceptionAt(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"error_i", nullptr};
  PyObject *v[1];
  if (tvb::ParseArgs("_ParseExceptionAt", args, nargs, kwnames, kw, 1, 1, v) < 0) return nullptr;
  return ParseExceptionAt(Self(self), v[0]);
}

// Holds only part of the function table. ParseMatchStmt, ParseCaseStmt, the token search and the
// general, sequence and mapping pattern methods are reached through the vtab alone.
PyMethodDef kMCMethods[] = {
    {"_RemoveSkipToks", TVB_FAST(PyRemoveSkipToks), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_ParseMatchStmtImpl", TVB_FAST(PyParseMatchStmtImpl), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_ParseCaseStmtImpl", TVB_FAST(PyParseCaseStmtImpl), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_NodeForClassPattern", TVB_FAST(PyNodeForClassPattern), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_NodeForDottedNameValue", TVB_FAST(PyNodeForDottedNameValue), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_NodeForNumberPattern", TVB_FAST(PyNodeForNumberPattern), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_TokNode", TVB_FAST(PyTokNode), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_ParseExceptionAt", TVB_FAST(PyParseExceptionAt), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

// Read-only, because the methods rely on _fToks and _fPositions being None or a tuple.
PyMemberDef kMCMembers[] = {
    {"_fPGenParser", T_OBJECT, offsetof(M, _fPGenParser), READONLY, nullptr},
    {"_fNodeFactory", T_OBJECT, offsetof(M, _fNodeFactory), READONLY, nullptr},
    {"_fToks", T_OBJECT, offsetof(M, _fToks), READONLY, nullptr},
    {"_fPositions", T_OBJECT, offsetof(M, _fPositions), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

}  // namespace

// A new step needs an entry here as well as in the vtab type, since calls through self->vtab use
// whatever pointer is stored.
void FillMatchCaseTable() {
  CMatchCaseStatementParserVtab &v = gCMatchCaseStatementParserVtab;
  v._NonNestedFindTokenIndex = NonNestedFind;
  v._RemoveSkipToks = RemoveSkipToks;
  v.ParseMatchStmt = ParseMatchStmt;
  v._ParseMatchStmtImpl = ParseMatchStmtImpl;
  v.ParseCaseStmt = ParseCaseStmt;
  v._ParseCaseStmtImpl = ParseCaseStmtImpl;
  v._NodeForPattern = NodeForPattern;
  v._NodeForClassPattern = NodeForClassPattern;
  v._NodeForDottedNameValue = NodeForDottedNameValue;
  v._NodeForNumberPattern = NodeForNumberPattern;
  v._TokNode = TokNode;
  v._NodeForSequencePattern = NodeForSequencePattern;
  v._NodeForMappingPattern = NodeForMappingPattern;
  v._ParseExceptionAt = ParseExceptionAt;
}

// Only fills the slots. PyType_Ready has to run on the type after this and before the first
// instance is made.
int InitMatchCaseType() {
  PyTypeObject &t = CMatchCaseStatementParser_Type;
  t.tp_name = "tervan.treeprobe.CMatchCaseStatementParser";
  t.tp_basicsize = sizeof(M);
  // Py_TPFLAGS_HAVE_GC goes together with the tp_traverse and tp_clear slots set below. Without
  // Py_TPFLAGS_BASETYPE, Python code can't subclass the type.
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  t.tp_new = MC_new;
  t.tp_init = MC_init;
  t.tp_traverse = MC_traverse;
  t.tp_clear = MC_clear;
  t.tp_dealloc = tvb::DeallocByClear<MC_release>;
  t.tp_methods = kMCMethods;
  t.tp_members = kMCMembers;
  return 0;
}

}  // namespace treeprobe
