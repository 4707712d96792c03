// tervan.treeprobe: the logical-line analyzer CPGenAnalyzerImpl (analysis of
// one statement span and of its embedded expressions) and CreateSyntaxError.
#include "tervan/treeprobe/tp_parser.h"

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
  PyObject *node;
  int is_comment = IsCommentType(span->fType);
  if (is_comment < 0) return nullptr;
  if (is_comment) {
    node = NewRef(Py_None);
  } else {
    node = PV(parser)->ParseToNode(parser, logical, in_async_def);
    if (!node) return nullptr;
    if (node == Py_None) {
      Py_DECREF(node);
      return NewRef(Py_True);
    }
    if (!IsNode(node)) {
      CannotConvert(node, &CNode_Type);
      Py_DECREF(node);
      return nullptr;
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
  if (failed) {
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
  if (node != Py_None) {
    if (failed) {
      Caught c;
      c.Fetch();
      PyObject *d = PV(parser)->DiscardNode(parser, node);
      if (d) {
        Py_DECREF(d);
        c.Restore();
      }
    } else {
      PyObject *d = PV(parser)->DiscardNode(parser, node);
      if (!d) failed = 1;
      Py_XDECREF(d);
    }
  }
  Py_DECREF(node);
  if (failed) return nullptr;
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
      Caught c;
      c.Fetch();
      if (ClearDerived(logical) == 0) {
        int stringified = span->fType == Py_None
                              ? 0
                              : PyObject_RichCompareBool(span->fType, Str("stringified type hint"), Py_EQ);
        PyObject *ctx = stringified >= 0 ? PyObject_GetAttrString(c.v, "context") : nullptr;
        PyObject *msg = ctx ? PyUnicode_FromString(stringified ? "invalid syntax in stringified type hint"
                                                               : "invalid syntax")
                            : nullptr;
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

int A_clear(PyObject *o) {
  A *a = reinterpret_cast<A *>(o);
  PyObject **fields[] = {&a->_fLogicalParser, &a->_fNodeWalker, &a->_fTypeHintWalker};
  for (PyObject **f : fields) {
    PyObject *old = *f;
    *f = NewRef(Py_None);
    Py_XDECREF(old);
  }
  return 0;
}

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
  t.tp_dealloc = tvb::DeallocByClear<A_clear>;
  t.tp_methods = kAnalyzerImplMethods;
  t.tp_members = kAnalyzerImplMembers;
  return 0;
}

}  // namespace treeprobe
