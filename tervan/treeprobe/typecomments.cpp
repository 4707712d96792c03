// tervan.treeprobe: type comments of the type-hint walker -- finding the
// comment that belongs to a statement, a row or a parameter, cutting the
// hint out of it, and reading function signature comments by rewriting them
// into a def header that the hint parser parses.
#include "tervan/treeprobe/tp_hintwalk.h"
#include "tervan/treeprobe/tp_walker.h"

namespace treeprobe {

namespace {

// Token type ids as the span's GetTokenType returns them. HintProcessArgSpecificComment compares
// against them, while HintFindComment recognises a comment by its leading '#' instead.
constexpr int kCommentTokenId = 202;
constexpr int kCommaTokenId = 12;
// Must match the text that HintRewriteFuncdefCommentHint puts before the hint, since it is
// subtracted from each token's start. Change the two together, or syntax errors will point at the
// wrong column.
constexpr Py_ssize_t kDefPrefixLen = 13;  // UTF-8 length of "def function "

// (None, -1): one tuple made once and shared, as a line without a type
// comment (most lines) asks for it at every def and target.
PyObject *NoComment() {
  static PyObject *none = nullptr;  // kept for the process
  // A failed build leaves the static null, so the next call tries again.
  if (!none && !(none = Py_BuildValue("(Oi)", Py_None, -1))) return nullptr;
  return NewRef(none);
}

// Item i of a tuple field of the span, as Python's indexing gives it.
PyObject *SpanItem(PyObject *tuple, Py_ssize_t i) {
  if (!PyTuple_Check(tuple)) return CannotConvert(tuple, &PyTuple_Type);
  Py_ssize_t n = PyTuple_GET_SIZE(tuple);
  // Negative indexes count from the end: with five items, -1 becomes 4, while -6 becomes -1 and
  // raises the index error. The caller owns the returned reference.
  if (i < 0) i += n;
  if (i < 0 || i >= n) return IndexOutOfRange();
  return NewRef(PyTuple_GET_ITEM(tuple, i));
}

// Element k of a position pair as an integer.
int PositionPart(PyObject *pos, Py_ssize_t k, Py_ssize_t *out) {
  // On failure the result is -1 with a Python exception set. Unlike SpanItem, k is not wrapped, so
  // it must not be negative.
  if (!PyTuple_Check(pos)) {
    CannotConvert(pos, &PyTuple_Type);
    return -1;
  }
  if (k >= PyTuple_GET_SIZE(pos)) {
    IndexOutOfRange();
    return -1;
  }
  return tvb::AsSsize(PyTuple_GET_ITEM(pos, k), out);
}

}  // namespace

// Slot 15: the first comment token on `row` of the span, (text, index).
PyObject *HintFindComment(TW *self, Py_ssize_t row, PyObject *logical) {
  // A null or None span means the one the walker is on now. The reference is borrowed, so nothing
  // here releases it.
  if (!logical || logical == Py_None) logical = self->base._fLogical;
  if (!PyObject_TypeCheck(logical, gCStmtSpanType)) return RequireSpan(logical, "fTokenCount");
  auto *sp = reinterpret_cast<stmtspan::CStmtSpan *>(logical);
  for (Py_ssize_t i = 0; i < sp->fTokenCount; i++) {
    PyObject *pos = SpanItem(sp->fPositions, i);
    if (!pos) return nullptr;
    Py_ssize_t r;
    int rc = PositionPart(pos, 0, &r);
    Py_DECREF(pos);
    if (rc < 0) return nullptr;
    // Positions are taken to be in ascending row order, so the first token beyond the wanted row
    // ends the search. Unordered positions would make this miss comments.
    if (r > row) break;
    if (r == row) {
      PyObject *tok = SpanItem(sp->fToks, i);
      if (!tok) return nullptr;
      if (!PyUnicode_Check(tok)) {
        CannotConvert(tok, &PyUnicode_Type);
        Py_DECREF(tok);
        return nullptr;
      }
      // The length test comes first because an empty token has no character 0 to read. "N" hands
      // our reference to tok over to the tuple, which is why this path does not release it.
      if (PyUnicode_GET_LENGTH(tok) > 0 && PyUnicode_READ_CHAR(tok, 0) == '#') return Py_BuildValue("(Nn)", tok, i);
      Py_DECREF(tok);
    }
  }
  return NoComment();
}

// Slot 13: (first row, end row) of a node; end is one past its last row.
int HintGetRowRange(TW *self, PyObject *node, Py_ssize_t *first, Py_ssize_t *end) {
  if (node == Py_None) {
    NoneHasNoAttr("fText");
    return -1;
  }
  if (!IsNode(node)) {
    CannotConvert(node, &CNode_Type);
    return -1;
  }
  CNodeObject *n = N(node);
  // A node without text is an inner node: its first row comes from its first child and its end
  // from its last child. With children on rows 3 and 5, the result is first 3 and end 6.
  if (n->fText == Py_None) {
    // Guards the recursion below against very deep trees. Once it succeeds, every path must reach
    // Py_LeaveRecursiveCall, so errors are collected in rc rather than returned at once.
    if (EnterDeepCall(" while finding the rows of a node")) return -1;
    PyObject *a = ChildAt(n, 0);
    PyObject *b = a ? ChildAt(n, -1) : nullptr;
    // Takes the half of each child's range that is not wanted, so the first child cannot set the
    // end nor the last child the start.
    Py_ssize_t unused;
    int rc = b ? HintGetRowRange(self, a, first, &unused) : -1;
    if (rc == 0) rc = HintGetRowRange(self, b, &unused, end);
    Py_XDECREF(a);
    Py_XDECREF(b);
    Py_LeaveRecursiveCall();
    return rc;
  }
  PyObject *pos;
  // A tuple context is read as the position itself, with the row as item 0. Any other context has
  // to be an integer, the token's index in the current span.
  if (PyTuple_Check(n->fContext)) {
    pos = NewRef(n->fContext);
  } else {
    stmtspan::CStmtSpan *sp = CurrentSpan(self, "fTokenCount");
    if (!sp) return -1;
    Py_ssize_t i;
    if (tvb::AsSsize(n->fContext, &i) < 0) return -1;
    // An index past the last token is pulled back to the last one, so such a node gets that
    // token's row instead of an index error.
    if (i > sp->fTokenCount - 1) i = sp->fTokenCount - 1;
    pos = SpanItem(sp->fPositions, i);
    if (!pos) return -1;
  }
  Py_ssize_t row;
  int rc = PositionPart(pos, 0, &row);
  Py_DECREF(pos);
  if (rc < 0) return -1;
  Py_ssize_t rows = 1;
  if (!PyUnicode_Check(n->fText)) {
    CannotConvert(n->fText, &PyUnicode_Type);
    return -1;
  }
  // A token such as a triple-quoted string can cover several rows. Text of three lines starting on
  // row 4 gives rows 3 and end 7. A final newline adds no row, because splitlines yields no empty
  // last item. A result of -2 is an error, -1 means no newline.
  Py_ssize_t nl = PyUnicode_FindChar(n->fText, '\n', 0, PyUnicode_GET_LENGTH(n->fText), 1);
  if (nl == -2) return -1;
  if (nl >= 0) {
    PyObject *lines = PyUnicode_Splitlines(n->fText, 0);
    if (!lines) return -1;
    rows = PyList_GET_SIZE(lines);
    Py_DECREF(lines);
  }
  *first = row;
  *end = row + rows;
  return 0;
}

// Slot 11: (hint or None, comment index) of the comment on the node's last
// row, (None, -1) when there is none or the span has no "type:" comment.
PyObject *HintFindEndingTypeComment(TW *self, PyObject *node) {
  // Skips the row and token search entirely when the span has no type comment to find.
  if (self->_fCommentHintCount == 0) return NoComment();
  Py_ssize_t first, end;
  if (HV(self)->_GetRowRange(self, node, &first, &end) < 0) return nullptr;
  // The end row is exclusive, so end - 1 is the row the node finishes on. For a statement spread
  // over rows 3 to 5, only a comment on row 5 counts.
  PyObject *pair = HV(self)->_FindComment(self, end - 1, self->base._fLogical);
  if (!pair) return nullptr;
  PyObject *comment;
  Py_ssize_t i;
  if (UnpackHintPair(pair, &comment, &i) < 0) {
    Py_DECREF(pair);
    return nullptr;
  }
  if (comment == Py_None) return pair;
  PyObject *hint = HV(self)->_GetHintFromComment(self, comment);
  // The comment is not released separately in this function, so the pair is kept until the hint
  // has been cut out of it.
  Py_DECREF(pair);
  if (!hint) return nullptr;
  // The hint can be None here while the index is real: a plain comment gives (None, i), which
  // differs from the (None, -1) of a row without a comment.
  return Py_BuildValue("(Nn)", hint, i);
}

// Slot 12: the hint of a '# type:' comment, kept at its columns in the
// comment (the text up to "type:" turned to blanks); None for a plain
// comment and for an ignore comment ("ignore", "ignore[code, ...]").
PyObject *HintGetHintFromComment(TW *, PyObject *comment) {
  if (!PyUnicode_Check(comment)) {
    if (comment == Py_None) return NoneHasNoAttr("find");
    tvb::RaiseExpected("unicode", comment);
    return nullptr;
  }
  Py_ssize_t len = PyUnicode_GET_LENGTH(comment);
  // Example: in "# type: int  # why", p is 2, start is 7 and the second '#' is at 13. The rest is
  // " int  ", and with seven blanks in front and the right end stripped, "int" stands at column 8,
  // just as in the comment.
  Py_ssize_t p = PyUnicode_Find(comment, S("type:"), 0, len, 1);
  if (p == -2) return nullptr;
  if (p == -1) return NoneRef();
  PyObject *before = PyUnicode_Substring(comment, 0, p);
  PyObject *stripped = before ? PyObject_CallMethod(before, "strip", nullptr) : nullptr;
  Py_XDECREF(before);
  if (!stripped) return nullptr;
  Py_ssize_t sl = PyUnicode_GET_LENGTH(stripped);
  // Apart from whitespace, "type:" must directly follow a '#'. "#   type: int" passes, but "# see
  // type: int" leaves "# see" before it and counts as a plain comment.
  bool ok = sl > 0 && PyUnicode_READ_CHAR(stripped, sl - 1) == '#';
  Py_DECREF(stripped);
  if (!ok) return NoneRef();
  Py_ssize_t start = p + 5;
  Py_ssize_t stop = len;
  // A second '#' starts a remark after the hint, which must not reach the hint parser.
  Py_ssize_t hash = PyUnicode_FindChar(comment, '#', start, len, 1);
  if (hash == -2) return nullptr;
  if (hash >= 0) stop = hash;
  PyObject *rest = PyUnicode_Substring(comment, start, stop);
  if (!rest) return nullptr;
  // A maximum character of 127 gives a compact ASCII string with one byte per character, so the
  // memset below fills exactly start characters. The buffer has no defined content until then.
  PyObject *blanks = PyUnicode_New(start, 127);
  if (!blanks) {
    Py_DECREF(rest);
    return nullptr;
  }
  memset(PyUnicode_DATA(blanks), ' ', start);
  PyObject *joined = PyUnicode_Concat(blanks, rest);
  Py_DECREF(blanks);
  Py_DECREF(rest);
  PyObject *hint = joined ? PyObject_CallMethod(joined, "rstrip", nullptr) : nullptr;
  Py_XDECREF(joined);
  if (!hint) return nullptr;
  // The fully stripped copy serves just the ignore test. The returned hint keeps its leading
  // blanks, because they carry the column.
  PyObject *core = PyObject_CallMethod(hint, "strip", nullptr);
  if (!core) {
    Py_DECREF(hint);
    return nullptr;
  }
  bool ignore = false;
  if (PyUnicode_Tailmatch(core, S("ignore"), 0, PY_SSIZE_T_MAX, -1) == 1) {
    // "ignore" alone, or followed by its bracketed error codes.
    PyObject *tail = PyUnicode_Substring(core, 6, PyUnicode_GET_LENGTH(core));
    PyObject *tl = tail ? PyObject_CallMethod(tail, "lstrip", nullptr) : nullptr;
    Py_XDECREF(tail);
    if (!tl) {
      Py_DECREF(core);
      Py_DECREF(hint);
      return nullptr;
    }
    Py_ssize_t n = PyUnicode_GET_LENGTH(tl);
    // "ignore" and "ignore [a, b]" are dropped, but "ignored" leaves the tail "d" and stays a
    // hint, so a type whose name merely begins with "ignore" still works.
    ignore = n == 0 || (PyUnicode_READ_CHAR(tl, 0) == '[' && PyUnicode_READ_CHAR(tl, n - 1) == ']');
    Py_DECREF(tl);
  }
  Py_DECREF(core);
  if (ignore) {
    Py_DECREF(hint);
    return NoneRef();
  }
  return hint;
}

// Slot 3: the tokens of "def function <hint>:" with "a" ":" before each
// parameter type, and each token's UTF-8 offset in the hint.
PyObject *HintRewriteFuncdefCommentHint(TW *, PyObject *hint) {
  if (!PyUnicode_Check(hint)) {
    tvb::RaiseExpected("unicode", hint);
    return nullptr;
  }
  // The closing colon completes the header for the parser. For "(int, *str)" the tokens after "def
  // function" become ( a : int , * a : str ) : with offsets 0 1 1 1 4 6 6 6 7 10 11.
  PyObject *text = PyUnicode_FromFormat("def function %U:", hint);
  PyObject *utf8 = text ? textkit::api.AsUtf8(text, 0, nullptr) : nullptr;
  Py_XDECREF(text);
  if (!utf8) return nullptr;
  PyObject *tokenizer =
      PyObject_CallOneArg(reinterpret_cast<PyObject *>(quickreach::api.CStringTokenizerType), utf8);
  Py_DECREF(utf8);
  if (!tokenizer) return nullptr;
  auto *tz = reinterpret_cast<quickreach::CStringTokenizer *>(tokenizer);
  PyObject *texts = PyList_New(0);
  PyObject *offsets = PyList_New(0);
  PyObject *prev = nullptr;  // previous token text (owned)
  // Counts round brackets only, whereas count below is the number of source tokens already passed,
  // not of tokens written out.
  int depth = 0;
  Py_ssize_t count = 0;
  bool failed = !texts || !offsets;
  // Keeps both lists the same length, so that index k means the same token in each.
  // HintParseFuncdefCommentHint relies on this to turn a parser's token index into an offset.
  auto append = [&](PyObject *t, Py_ssize_t o) {
    if (PyList_Append(texts, t) < 0 || tvb::AppendNew(offsets, PyLong_FromSsize_t(o)) < 0) return false;
    return true;
  };
  while (!failed && !tz->fDone) {
    PyObject *t = tz->vtab->CurrTokAsStr(tz, 0);
    if (!t) {
      failed = true;
      break;
    }
    if (t == Py_None) {
      Py_DECREF(t);
      break;
    }
    // Read before Next moves the tokenizer on. The two words of the prefix get negative offsets:
    // -13 for "def" and -9 for "function".
    Py_ssize_t o = tz->fStartPos - kDefPrefixLen;
    bool ok = true;
    if (TextIs(t, "(")) {
      depth++;
      ok = append(t, o);
    } else if (TextIs(t, ")")) {
      depth--;
      ok = append(t, o);
    } else if (depth == 1 && tz->fPriorNestingCount == 1) {
      bool after_open = prev && TextIs(prev, "(");
      // Three tokens come before the dots: "def", "function" and "(". Nothing is appended, so
      // "(...)" is parsed as an empty parameter list.
      if (TextIs(t, "...") && after_open && count == 3) {
        // "(...)": the parameters are not given.
      } else if ((after_open || (prev && TextIs(prev, ","))) && (TextIs(t, "*") || TextIs(t, "**"))) {
        // '*Other' and '**Leaf' are the types of the star parameters: the
        // star goes before the name ('* a : Other'), as the header writes it.
        ok = append(t, o) && append(S("a"), o) && append(S(":"), o);
      } else if (after_open || (prev && TextIs(prev, ","))) {
        ok = append(S("a"), o) && append(S(":"), o) && append(t, o);
      } else {
        ok = append(t, o);
      }
    } else {
      ok = append(t, o);
    }
    // prev takes over the reference to t, on failure too, so t is not released separately. It
    // holds the source token, not the last one written, so after "*" the following type is copied
    // without a second "a" ":".
    Py_XSETREF(prev, t);
    if (!ok) {
      failed = true;
      break;
    }
    PyObject *r = tz->vtab->Next(tz, 0);
    if (!r) {
      failed = true;
      break;
    }
    Py_DECREF(r);
    count++;
  }
  Py_XDECREF(prev);
  Py_DECREF(tokenizer);
  if (failed) {
    Py_XDECREF(texts);
    Py_XDECREF(offsets);
    return nullptr;
  }
  return Py_BuildValue("(NN)", texts, offsets);
}

// Slot 20: the rewritten header parsed; a parse error becomes "invalid
// syntax" at the offending token's offset inside the comment.
PyObject *HintParseFuncdefCommentHint(TW *self, PyObject *hint, Py_ssize_t tok_i) {
  PyObject *pair = HV(self)->_RewriteFuncdefCommentHint(self, hint);
  if (!pair) return nullptr;
  PyObject *texts = PyTuple_GET_ITEM(pair, 0);
  PyObject *offsets = PyTuple_GET_ITEM(pair, 1);
  if (!PyObject_TypeCheck(self->_fHintParser, &CPGenParserImpl_Type)) {
    Py_DECREF(pair);
    return self->_fHintParser == Py_None ? NoneHasNoAttr("ParseTokenListToNode")
                                         : CannotConvert(self->_fHintParser, &CPGenParserImpl_Type);
  }
  auto *parser = reinterpret_cast<CPGenParserImplObject *>(self->_fHintParser);
  // The parser gets the token texts only. The offsets stay here and are needed just when parsing
  // fails.
  PyObject *node = PV(parser)->ParseTokenListToNode(parser, texts, 0);
  if (node) {
    Py_DECREF(pair);
    return node;
  }
  PyObject *cls = GetParseErrorClass();
  int is_parse_error = cls ? PyErr_ExceptionMatches(cls) : -1;
  Py_XDECREF(cls);
  // Errors of other kinds, such as running out of memory, stay set and go to the caller unchanged.
  if (is_parse_error <= 0) {
    Py_DECREF(pair);
    return nullptr;
  }
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  // Turns the fetched value into a real exception instance, so that its "context" attribute can be
  // read.
  PyErr_NormalizeException(&t, &v, &tb);
  PyObject *ctx = v ? PyObject_GetAttrString(v, "context") : nullptr;
  Py_XDECREF(t);
  Py_XDECREF(v);
  Py_XDECREF(tb);
  // A missing "context" attribute is not fatal. Its error is dropped and the last token is blamed
  // instead.
  PyErr_Clear();
  Py_ssize_t n = PyList_GET_SIZE(offsets);
  Py_ssize_t k = n - 1;
  if (ctx && PyLong_Check(ctx)) {
    int overflow = 0;
    long long kk = PyLong_AsLongLongAndOverflow(ctx, &overflow);
    // The context is taken as an index into the token list and brought into range. With 10 tokens,
    // 3 stays 3, -1 becomes 0, and 12 or a number too big for long long keeps the default of 9. An
    // added "a" or ":" has its type's offset, so an error there points at the type.
    if (overflow < 0 || (!overflow && kk < 0))
      k = 0;
    else if (!overflow && kk < n)
      k = static_cast<Py_ssize_t>(kk);
  }
  Py_XDECREF(ctx);
  Py_ssize_t off = 0;
  int rc = n > 0 ? tvb::AsSsize(PyList_GET_ITEM(offsets, k < 0 ? 0 : k), &off) : 0;
  Py_DECREF(pair);
  if (rc < 0) return nullptr;
  return HV(self)->_RaiseHintSyntaxError(self, tok_i, off);
}

namespace {

// The names recorded as parameters (":n" argument infos) of a def's span.
PyObject *RecordedParamNames(PyObject *funcdef_logical) {
  PyObject *names = PyList_New(0);
  // Without a def span, or without recorded equivalences, the list is empty and RecordSignature
  // falls back to placeholder names.
  if (!names || funcdef_logical == Py_None) return names;
  if (!PyObject_TypeCheck(funcdef_logical, gCStmtSpanType)) {
    Py_DECREF(names);
    return CannotConvert(funcdef_logical, gCStmtSpanType);
  }
  PyObject *equivs = reinterpret_cast<stmtspan::CStmtSpan *>(funcdef_logical)->fArgTypeEquivs;
  if (equivs == Py_None) return names;
  PyObject *seq = PySequence_Fast(equivs, "argument type equivalences must be a sequence");
  if (!seq) {
    Py_DECREF(names);
    return nullptr;
  }
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq); i++) {
    PyObject *e = PySequence_Fast_GET_ITEM(seq, i);
    if (!PyTuple_Check(e) || PyTuple_GET_SIZE(e) < 2) {
      CannotConvert(e, &PyTuple_Type);
      Py_DECREF(seq);
      Py_DECREF(names);
      return nullptr;
    }
    // Names keep the order of the equivalences, which matters because RecordSignature matches
    // types to names by position.
    int eq = PyObject_RichCompareBool(PyTuple_GET_ITEM(e, 1), *gNf.kSetPrefix, Py_EQ);
    if (eq < 0 || (eq && PyList_Append(names, PyTuple_GET_ITEM(e, 0)) < 0)) {
      Py_DECREF(seq);
      Py_DECREF(names);
      return nullptr;
    }
  }
  Py_DECREF(seq);
  return names;
}

// Runs the general walker over a hint expression against this walker's current span. The type
// check comes first because the call goes straight through the C vtable, which needs an object of
// that layout.
PyObject *WalkHintExpr(TW *self, PyObject *expr) {
  PyObject *gw = self->_fGeneralNodeWalker;
  if (!PyObject_TypeCheck(gw, &CNodeWalker_Type))
    return gw == Py_None ? NoneHasNoAttr("Walk") : CannotConvert(gw, &CNodeWalker_Type);
  auto *w = reinterpret_cast<CNodeWalkerObject *>(gw);
  return w->vtab->Walk(w, expr, self->base._fLogical);
}

// Records the hint of one annotation under `name`.
int RecordHint(TW *self, PyObject *name, PyObject *expr, int is_arg) {
  PyObject *r = WalkHintExpr(self, expr);
  if (!r) return -1;
  Py_DECREF(r);
  PyObject *info = HV(self)->_GetHintInfoStr(self, expr);
  if (!info) return -1;
  // An expression with no info string has been walked but records nothing, and this still counts
  // as success.
  if (info == Py_None) {
    Py_DECREF(info);
    return 0;
  }
  r = HV(self)->_AddSymInfo(self, name, info, is_arg);
  Py_DECREF(info);
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

// Pairs the parameter types of the parsed header with the def's recorded names, then records the
// return type under "return". The node must be a CFuncdefStmt, as its vtable is cast without a
// test; HintProcessFuncdefComment checks that beforehand.
int RecordSignature(TW *self, PyObject *node, PyObject *funcdef_logical, int is_arg) {
  auto *vt = reinterpret_cast<CFuncdefStmtVtab *>(N(node)->vtab);
  PyObject *params = vt->GetParameters(N(node), 0);
  if (!params) return -1;
  PyObject *args = GetDefiningArgInfoListImpl(params);
  Py_DECREF(params);
  if (!args) return -1;
  PyObject *names = PyList_Check(args) ? RecordedParamNames(funcdef_logical) : CannotConvert(args, &PyList_Type);
  if (!names) {
    Py_DECREF(args);
    return -1;
  }
  int rc = 0;
  // A method's comment leaves its self or class parameter out: one type
  // fewer than the def's parameters, and the types go to the parameters
  // after the first.
  Py_ssize_t count = 0;
  for (Py_ssize_t j = 0; j < PyList_GET_SIZE(args); j++)
    if (PyObject_TypeCheck(PyList_GET_ITEM(args, j), &CArgInfo_Type)) count++;
  // For a def with names self, x, y and the comment "(int, str)", count is 2 and there are 3
  // names, so pos starts at 1: int goes to x and str to y. With equal counts it starts at 0.
  Py_ssize_t pos = PyList_GET_SIZE(names) == count + 1 ? 1 : 0;
  for (Py_ssize_t j = 0; rc == 0 && j < PyList_GET_SIZE(args); j++) {
    PyObject *item = PyList_GET_ITEM(args, j);
    if (!PyObject_TypeCheck(item, &CArgInfo_Type)) continue;
    // Advanced before the test for a missing type, so a parameter without one still uses up its
    // place and later types do not slip onto the wrong name.
    Py_ssize_t i = pos++;
    PyObject *expr = reinterpret_cast<CArgInfoObject *>(item)->type_expr;
    if (expr == Py_None) continue;
    // The expression is borrowed from the argument info, so a reference of our own keeps it alive
    // while the walkers run.
    Py_INCREF(expr);
    PyObject *name = i < PyList_GET_SIZE(names) ? NewRef(PyList_GET_ITEM(names, i)) : gNf.BuildArgInfo(i, Py_None, 0);
    rc = name ? RecordHint(self, name, expr, is_arg) : -1;
    Py_XDECREF(name);
    Py_DECREF(expr);
  }
  Py_DECREF(names);
  Py_DECREF(args);
  if (rc < 0) return -1;
  PyObject *ret = vt->GetReturnType(N(node), 0);
  if (!ret) return -1;
  if (ret != Py_None) rc = RecordHint(self, S("return"), ret, is_arg);
  Py_DECREF(ret);
  return rc;
}

}  // namespace

// Slot 4: a signature comment's types recorded under the def's parameter
// names (by position) or under the placeholders ':a0', ':a1', ...
PyObject *HintProcessFuncdefComment(TW *self, PyObject *hint, Py_ssize_t tok_i, PyObject *funcdef_logical,
                                    int is_arg) {
  if (CheckTyped(funcdef_logical, gCStmtSpanType) < 0) return nullptr;
  PyObject *node = HV(self)->_ParseFuncdefCommentHint(self, hint, tok_i);
  if (!node || node == Py_None) return node == Py_None ? node : nullptr;
  int rc = 0;
  // Any other kind of node records nothing, but it is still discarded below and the call succeeds.
  if (PyObject_TypeCheck(node, &CFuncdefStmt_Type)) rc = RecordSignature(self, node, funcdef_logical, is_arg);
  PyObject *t, *v, *tb;
  // Any pending exception is set aside so that DiscardHint runs with a clear error state and
  // cannot overwrite it. If both fail, the recording error is the one the caller sees.
  PyErr_Fetch(&t, &v, &tb);
  int drc = DiscardHint(self, node);
  Py_DECREF(node);
  if (t) {
    if (drc < 0) PyErr_Clear();
    PyErr_Restore(t, v, tb);
    return nullptr;
  }
  if (rc < 0 || drc < 0) return nullptr;
  return NoneRef();
}

// Slot 5: the '# type:' comment right after one parameter (one comma
// between them allowed) gives that parameter's hint.
PyObject *HintProcessArgSpecificComment(TW *self, PyObject *arg) {
  if (!PyObject_TypeCheck(arg, &CArgInfo_Type)) return CannotConvert(arg, &CArgInfo_Type);
  auto *a = reinterpret_cast<CArgInfoObject *>(arg);
  if (a->name == Py_None || self->_fCommentHintCount == 0) return NoneRef();
  // The last part of the parameter in source order, as in "name: type = value". For "x=1,  # type:
  // int" that is the value 1, so the search starts at the comma after it.
  PyObject *last = a->value != Py_None ? a->value : a->type_expr != Py_None ? a->type_expr : a->name;
  Py_ssize_t e = GetTokenEndIndex(last);
  if (e == -2 && PyErr_Occurred()) return nullptr;
  stmtspan::CStmtSpan *sp = CurrentSpan(self, "fToks");
  if (!sp) return nullptr;
  if (!PyTuple_Check(sp->fToks)) return CannotConvert(sp->fToks, &PyTuple_Type);
  Py_ssize_t n = PyTuple_GET_SIZE(sp->fToks);
  // No token follows the parameter, or it has no usable end index: there is no comment to read,
  // which is not an error.
  if (e < 0 || e >= n) return NoneRef();
  // -1 alone does not prove failure, so the exception state is checked as well.
  int type = sp->vtab->GetTokenType(sp, e, 0, nullptr);
  if (type == -1 && PyErr_Occurred()) return nullptr;
  if (type == kCommaTokenId) {
    if (++e >= n) return NoneRef();
    type = sp->vtab->GetTokenType(sp, e, 0, nullptr);
    if (type == -1 && PyErr_Occurred()) return nullptr;
  }
  if (type != kCommentTokenId) return NoneRef();
  PyObject *hint = HV(self)->_GetHintFromComment(self, PyTuple_GET_ITEM(sp->fToks, e));
  if (!hint || hint == Py_None) return hint;
  // Held across the calls below, which do further work before the name is last used.
  PyObject *name = NewRef(a->name);
  PyObject *hint_node = HV(self)->_ParseHint(self, hint, e, 1);
  Py_DECREF(hint);
  if (!hint_node || hint_node == Py_None) {
    Py_DECREF(name);
    return hint_node;
  }
  PyObject *r = HV(self)->_ProcessNameAndHintNodes(self, name, hint_node, 1);
  Py_DECREF(name);
  PyObject *t, *v, *tb;
  // As in HintProcessFuncdefComment, the hint tree is discarded on success and failure alike, and
  // an earlier error wins over one from the clean-up. A clean-up error on its own still fails the
  // call, and r is then released.
  PyErr_Fetch(&t, &v, &tb);
  int drc = DiscardHint(self, hint_node);
  Py_DECREF(hint_node);
  if (t) {
    if (drc < 0) PyErr_Clear();
    PyErr_Restore(t, v, tb);
    Py_XDECREF(r);
    return nullptr;
  }
  if (drc < 0) {
    Py_XDECREF(r);
    return nullptr;
  }
  return r;
}

// ---------------------------------------------------------------------------
// Python forms.

namespace {

TW *Self(PyObject *o) { return AsTW(o); }

// Returns -1 with an exception set for anything but a str, None included.
int StrArg(PyObject *o) {
  if (PyUnicode_Check(o)) return 0;
  tvb::RaiseExpected("unicode", o);
  return -1;
}

// Like the other Python forms here, it checks its arguments and then calls through the vtable
// rather than the Hint function directly, so a subclass that replaces the slot is respected.
PyObject *PyFindEndingTypeComment(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"node", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("_FindEndingTypeComment", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  if (CheckArg(a[0], &CNode_Type, "node") < 0) return nullptr;
  return HV(Self(self))->_FindEndingTypeComment(Self(self), a[0]);
}

PyObject *PyGetHintFromComment(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"comment", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("_GetHintFromComment", args, nargs, kwnames, kw, 1, 1, a) < 0 || StrArg(a[0]) < 0)
    return nullptr;
  return HV(Self(self))->_GetHintFromComment(Self(self), a[0]);
}

PyObject *PyRewrite(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"hint", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("_RewriteFuncdefCommentHint", args, nargs, kwnames, kw, 1, 1, a) < 0 || StrArg(a[0]) < 0)
    return nullptr;
  return HV(Self(self))->_RewriteFuncdefCommentHint(Self(self), a[0]);
}

PyObject *PyParseFuncdef(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"hint", "tok_i", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("_ParseFuncdefCommentHint", args, nargs, kwnames, kw, 2, 2, a) < 0 || StrArg(a[0]) < 0)
    return nullptr;
  Py_ssize_t tok_i;
  if (tvb::AsSsize(a[1], &tok_i) < 0) return nullptr;
  return HV(Self(self))->_ParseFuncdefCommentHint(Self(self), a[0], tok_i);
}

// is_arg is judged by AsBool, whose negative result means that the conversion itself raised. The
// arguments are checked from left to right, so the first bad one decides the error.
PyObject *PyProcessFuncdefComment(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"hint", "tok_i", "funcdef_logical", "is_arg", nullptr};
  PyObject *a[4];
  if (tvb::ParseArgs("_ProcessFuncdefComment", args, nargs, kwnames, kw, 4, 4, a) < 0 || StrArg(a[0]) < 0)
    return nullptr;
  Py_ssize_t tok_i;
  if (tvb::AsSsize(a[1], &tok_i) < 0 || CheckArg(a[2], gCStmtSpanType, "funcdef_logical") < 0) return nullptr;
  int is_arg = tvb::AsBool(a[3]);
  if (is_arg < 0) return nullptr;
  return HV(Self(self))->_ProcessFuncdefComment(Self(self), a[0], tok_i, a[2], is_arg);
}

PyObject *PyProcessArgSpecificComment(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"arg", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("_ProcessArgSpecificComment", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  if (CheckArg(a[0], &CArgInfo_Type, "arg", false) < 0) return nullptr;
  return HV(Self(self))->_ProcessArgSpecificComment(Self(self), a[0]);
}

}  // namespace

// The names are the ones Python callers use, and the null entry ends the table. HintFindComment
// and HintGetRowRange have no entry in it.
PyMethodDef kTypeCommentMethods[] = {
    {"_FindEndingTypeComment", TP_FASTCALL(PyFindEndingTypeComment), nullptr},
    {"_GetHintFromComment", TP_FASTCALL(PyGetHintFromComment), nullptr},
    {"_RewriteFuncdefCommentHint", TP_FASTCALL(PyRewrite), nullptr},
    {"_ParseFuncdefCommentHint", TP_FASTCALL(PyParseFuncdef), nullptr},
    {"_ProcessFuncdefComment", TP_FASTCALL(PyProcessFuncdefComment), nullptr},
    {"_ProcessArgSpecificComment", TP_FASTCALL(PyProcessArgSpecificComment), nullptr},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace treeprobe
