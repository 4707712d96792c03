// tervan.treeprobe: CTypeHintWalker, the walker that records the explicit
// type hints of a span (annotations, and the hints of '# type:' comments) as
// ':y' infos. It is a CDispatchWalker whose dictionary sends def headers,
// expression statements, for and with headers to the handlers here and skips
// name leaves; hint texts are parsed by its own grammar parser, and the node
// walker given at construction records the names they use.
#include "tervan/treeprobe/tp_hintwalk.h"
#include "tervan/treeprobe/tp_walker.h"

#include <array>
#include <string_view>

namespace treeprobe {

CTypeHintWalkerVtab gCTypeHintWalkerVtab;
HintWalkOfParsedLine gHintWalkOfParsedLine;
PyTypeObject CTypeHintWalker_Type = {PyVarObject_HEAD_INIT(nullptr, 0)};

namespace {

constexpr long kCommentTokenId = 202;

}  // namespace

bool PlainTokenIds(PyObject *ids) {
  static PyObject *plain[1024];  // held; tuples of ints
  const uintptr_t a = reinterpret_cast<uintptr_t>(ids);
  PyObject *&known = plain[((a >> 4) ^ (a >> 14)) & 1023];
  if (known == ids) return true;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(ids); i++) {
    PyObject *id = PyTuple_GET_ITEM(ids, i);
    if (!PyLong_CheckExact(id) || Py_SIZE(id) < 0 || Py_SIZE(id) > 1) return false;
    if (Py_SIZE(id) == 1 && reinterpret_cast<PyLongObject *>(id)->ob_digit[0] == kCommentTokenId) return false;
  }
  Py_XSETREF(known, NewRef(ids));  // freeing a tuple of ints runs no code
  return true;
}

namespace {

PyObject *Busy() {
  PyErr_SetString(PyExc_ValueError, "Only one logical may be walked at a time");
  return nullptr;
}

// The native method table of a node checked to be an instance of `type`.
template <class V>
V *NodeVt(PyObject *node, PyTypeObject *type) {
  if (!PyObject_TypeCheck(node, type)) {
    CannotConvert(node, type);
    return nullptr;
  }
  return reinterpret_cast<V *>(N(node)->vtab);
}

CNodeToTextConverterObject *Converter(PyObject *conv) {
  if (!PyObject_TypeCheck(conv, &CNodeToTextConverter_Type)) {
    if (conv == Py_None)
      NoneHasNoAttr("TextForNode");
    else
      CannotConvert(conv, &CNodeToTextConverter_Type);
    return nullptr;
  }
  return reinterpret_cast<CNodeToTextConverterObject *>(conv);
}

// conv.TextForNode(node[, dotted_name_only]) as UTF-8 bytes or None.
PyObject *TextFor(PyObject *conv_obj, PyObject *node, int dotted_name_only) {
  CNodeToTextConverterObject *conv = Converter(conv_obj);
  if (!conv) return nullptr;
  if (node == Py_None) return NoneRef();
  if (!IsNode(node)) return CannotConvert(node, &CNode_Type);
  TextForNodeOpt opt{1, dotted_name_only, 1, 0};
  return conv->vtab->TextForNode(conv, N(node), 0, dotted_name_only ? &opt : nullptr);
}

CPGenParserImplObject *HintParser(TW *self) {
  if (!PyObject_TypeCheck(self->_fHintParser, &CPGenParserImpl_Type)) {
    if (self->_fHintParser == Py_None)
      NoneHasNoAttr("ParseToNode");
    else
      CannotConvert(self->_fHintParser, &CPGenParserImpl_Type);
    return nullptr;
  }
  return reinterpret_cast<CPGenParserImplObject *>(self->_fHintParser);
}

PyObject *ErrorContext() {  // the pending ParseError's context (new ref), or null
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  PyErr_NormalizeException(&t, &v, &tb);
  PyObject *ctx = v ? PyObject_GetAttrString(v, "context") : nullptr;
  Py_XDECREF(t);
  Py_XDECREF(v);
  Py_XDECREF(tb);
  return ctx;
}

int PendingParseError() {
  PyObject *cls = GetParseErrorClass();
  if (!cls) return -1;
  int m = PyErr_ExceptionMatches(cls);
  Py_DECREF(cls);
  return m;
}

// ---------------------------------------------------------------------------
// Hint infos and recording.

// The info of a hint's text (`prefix` and `utf8` joined). Hints repeat from
// def to def: one info is kept per text, in a small table by the text's
// characters, each slot holding the info made last for its texts with its
// prefix. New reference, or null with the exception set.
PyObject *HintInfo(PyObject *prefix, PyObject *utf8) {
  if (!PyBytes_CheckExact(prefix) || !PyBytes_CheckExact(utf8)) return walker::Concat(prefix, utf8);
  constexpr unsigned kBits = 10;
  struct Slot {
    PyObject *prefix, *info;  // owned
  };
  static Slot slots[size_t{1} << kBits];
  const char *p = PyBytes_AS_STRING(utf8);
  const Py_ssize_t n = PyBytes_GET_SIZE(utf8), pl = PyBytes_GET_SIZE(prefix);
  Slot &slot = slots[tvb::memo::TextHash(p, n) >> (32 - kBits)];
  if (slot.info && slot.prefix == prefix && PyBytes_GET_SIZE(slot.info) == pl + n &&
      memcmp(PyBytes_AS_STRING(slot.info) + pl, p, static_cast<size_t>(n)) == 0)
    return NewRef(slot.info);
  PyObject *info = walker::Concat(prefix, utf8);  // bytes joined in place
  if (!info) return nullptr;
  const Slot old = slot;
  slot = Slot{NewRef(prefix), NewRef(info)};
  Py_XDECREF(old.prefix);  // bytes: freeing them runs no code
  Py_XDECREF(old.info);
  return info;
}

// Slot 16.
PyObject *GetHintInfoStr(TW *self, PyObject *hint_node) {
  if (hint_node == Py_None) return NoneRef();
  PyObject *text;
  if (PyObject_TypeCheck(hint_node, &CStringLiteral_Type))
    text = Vt<CStringLiteralVtab>(N(hint_node))->GetStringContents(N(hint_node), 0);
  else
    text = TextFor(self->_fHintConv, hint_node, 0);
  if (!text || text == Py_None) return text;
  PyObject *utf8 = textkit::api.AsUtf8(text, 0, nullptr);
  Py_DECREF(text);
  if (!utf8) return nullptr;
  PyObject *r = HintInfo(*gNf.kTypeHintPrefix, utf8);
  Py_DECREF(utf8);
  return r;
}

}  // namespace

stmtspan::CStmtSpan *CurrentSpan(TW *self, const char *attr) {
  PyObject *logical = self->base._fLogical;
  if (!PyObject_TypeCheck(logical, gCStmtSpanType)) {
    RequireSpan(logical, attr);
    return nullptr;
  }
  return reinterpret_cast<stmtspan::CStmtSpan *>(logical);
}

int DiscardHint(TW *self, PyObject *node) {
  CPGenParserImplObject *p = HintParser(self);
  if (!p) return -1;
  PyObject *r = PV(p)->DiscardNode(p, node);
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

int UnpackHintPair(PyObject *pair, PyObject **hint, Py_ssize_t *tok_i) {
  if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
    CannotConvert(pair, &PyTuple_Type);
    return -1;
  }
  *hint = PyTuple_GET_ITEM(pair, 0);
  return tvb::AsSsize(PyTuple_GET_ITEM(pair, 1), tok_i);
}

namespace {

// Slot 17.
PyObject *AddSymInfo(TW *self, PyObject *name, PyObject *istr, int is_arg) {
  PyObject *n = textkit::api.AsUtf8(name, 0, nullptr);
  if (!n) return nullptr;
  PyObject *i = textkit::api.AsUtf8(istr, 0, nullptr);
  if (!i) {
    Py_DECREF(n);
    return nullptr;
  }
  PyObject *r = nullptr;
  stmtspan::CStmtSpan *sp = CurrentSpan(self, is_arg ? "AppendArgTypeEquiv" : "AppendTypeEquiv");
  if (sp)
    r = is_arg ? sp->vtab->AppendArgTypeEquiv(sp, n, i, 0) : sp->vtab->AppendTypeEquiv(sp, n, i, 0);
  Py_DECREF(n);
  Py_DECREF(i);
  return r;
}

// Slot 19.
PyObject *RaiseHintSyntaxError(TW *self, Py_ssize_t tok_i, Py_ssize_t offset) {
  textkit::TextPosInfoOpt opt{3, 0, -1, offset};
  PyObject *pos = reinterpret_cast<PyObject *>(textkit::api.TextPosInfo(0, &opt));
  if (!pos) return nullptr;
  PyObject *msg = PyUnicode_FromString("invalid syntax");
  PyObject *ctx = msg ? PyLong_FromSsize_t(tok_i) : nullptr;
  PyObject *err = ctx ? CreateSyntaxErrorImpl(msg, self->base._fLogical, ctx, pos) : nullptr;
  Py_XDECREF(msg);
  Py_XDECREF(ctx);
  Py_DECREF(pos);
  if (err) {
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(err)), err);
    Py_DECREF(err);
  }
  return nullptr;
}

// Byte offset in the hint of token k of its span; the hint's end when the
// parser failed past the last token.
int HintOffset(PyObject *span, PyObject *hint, PyObject *k_obj, Py_ssize_t *out) {
  PyObject *positions = reinterpret_cast<stmtspan::CStmtSpan *>(span)->fPositions;
  Py_ssize_t n = PyTuple_Check(positions) ? PyTuple_GET_SIZE(positions) : 0;
  Py_ssize_t k = -1;
  if (k_obj && PyLong_Check(k_obj)) {
    k = PyLong_AsSsize_t(k_obj);
    if (k == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      k = -1;
    }
  }
  if (k >= 0 && k < n) {
    PyObject *pos = PyTuple_GET_ITEM(positions, k);
    if (PyTuple_Check(pos) && PyTuple_GET_SIZE(pos) >= 2) return tvb::AsSsize(PyTuple_GET_ITEM(pos, 1), out);
    PyErr_SetString(PyExc_TypeError, "token position must be a (row, column) tuple");
    return -1;
  }
  Py_ssize_t len = textkit::api.Utf8Len(hint, 0, nullptr);
  if (len < 0) return -1;
  *out = len;
  return 0;
}

// Slot 18.
PyObject *ParseHint(TW *self, PyObject *hint, Py_ssize_t tok_i, int call_general_node_walker) {
  CPGenParserImplObject *parser = HintParser(self);
  if (!parser) return nullptr;
  PyObject *utils = PyObject_GetAttrString(gModule, "utils");
  PyObject *spans = utils ? PyObject_CallMethod(utils, "GetLogicalsFromText", "O", hint) : nullptr;
  Py_XDECREF(utils);
  if (!spans) return nullptr;
  Py_ssize_t n = PyObject_Length(spans);
  if (n != 1) {
    Py_DECREF(spans);
    return n < 0 ? nullptr : NoneRef();
  }
  PyObject *span = PySequence_GetItem(spans, 0);
  Py_DECREF(spans);
  if (!span) return nullptr;
  if (!PyObject_TypeCheck(span, gCStmtSpanType)) {
    CannotConvert(span, gCStmtSpanType);
    Py_DECREF(span);
    return nullptr;
  }
  PyObject *node = PV(parser)->ParseToNode(parser, span, 0);
  if (!node) {
    int pe = PendingParseError();
    if (pe <= 0) {
      Py_DECREF(span);
      return nullptr;
    }
    PyObject *k = ErrorContext();
    PyErr_Clear();
    Py_ssize_t offset = 0;
    int rc = HintOffset(span, hint, k, &offset);
    Py_XDECREF(k);
    Py_DECREF(span);
    if (rc < 0) return nullptr;
    return HV(self)->_RaiseHintSyntaxError(self, tok_i, offset);
  }
  Py_DECREF(span);
  if (call_general_node_walker && node != Py_None) {
    PyObject *gw = self->_fGeneralNodeWalker;
    PyObject *r;
    if (!PyObject_TypeCheck(gw, &CNodeWalker_Type)) {
      r = gw == Py_None ? NoneHasNoAttr("Walk") : CannotConvert(gw, &CNodeWalker_Type);
    } else {
      CNodeWalkerObject *w = reinterpret_cast<CNodeWalkerObject *>(gw);
      r = w->vtab->Walk(w, node, self->base._fLogical);
    }
    if (!r) {
      // The caller never sees the node: hand it back here.
      PyObject *t, *v, *tb;
      PyErr_Fetch(&t, &v, &tb);
      if (DiscardHint(self, node) < 0) PyErr_Clear();
      PyErr_Restore(t, v, tb);
      Py_DECREF(node);
      return nullptr;
    }
    Py_DECREF(r);
  }
  return node;
}

// Slot 14.
int IsDottedName(TW *, PyObject *s) {
  if (!PyBytes_Check(s)) {
    tvb::RaiseExpected("bytes", s);
    return -2;
  }
  const unsigned char *p = reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(s));
  Py_ssize_t n = PyBytes_GET_SIZE(s);
  bool at_start = true;
  for (Py_ssize_t i = 0; i < n; i++) {
    unsigned char c = p[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (at_start) {
      if (!alpha) return 0;
      at_start = false;
    } else if (c == '.') {
      at_start = true;
    } else if (!alpha && !(c >= '0' && c <= '9')) {
      return 0;
    }
  }
  return 1;
}

// ---------------------------------------------------------------------------
// Handlers and the target pairing.

// Slot 10.
PyObject *ProcessNameAndHintNodes(TW *self, PyObject *name_node, PyObject *hint_node, int is_arg) {
  if (name_node == Py_None || hint_node == Py_None) return NoneRef();
  auto *nv = NodeVt<CExpressionVtab>(name_node, &CExpression_Type);
  auto *hv = nv ? NodeVt<CExpressionVtab>(hint_node, &CExpression_Type) : nullptr;
  if (!hv) return nullptr;
  int n = nv->GetSubExprCount(N(name_node), 0);
  if (n == -2 && PyErr_Occurred()) return nullptr;
  int m = hv->GetSubExprCount(N(hint_node), 0);
  if (m == -2 && PyErr_Occurred()) return nullptr;
  if (n == 0) {
    PyObject *name = TextFor(self->_fNameConv, name_node, 1);
    if (!name) return nullptr;
    PyObject *info = name == Py_None ? NoneRef() : HV(self)->_GetHintInfoStr(self, hint_node);
    PyObject *r = info ? NoneRef() : nullptr;
    if (info && name != Py_None && info != Py_None) {
      Py_DECREF(r);
      r = HV(self)->_AddSymInfo(self, name, info, is_arg);
    }
    Py_DECREF(name);
    Py_XDECREF(info);
    return r;
  }
  if (EnterDeepCall(" while pairing targets with type hints")) return nullptr;
  int k = n < m ? n : m;
  PyObject *r = NoneRef();
  for (int i = 0; i < k && r; i++) {
    PyObject *a = nv->GetSubExpr(N(name_node), i, 0);
    PyObject *b = a ? hv->GetSubExpr(N(hint_node), i, 0) : nullptr;
    Py_CLEAR(r);
    if (b) r = HV(self)->_ProcessNameAndHintNodes(self, a, b, is_arg);
    Py_XDECREF(a);
    Py_XDECREF(b);
  }
  Py_LeaveRecursiveCall();
  return r;
}

// Slot 9.
PyObject *ProcessTarget(TW *self, PyObject *stmt, PyObject *target) {
  if (CheckTyped(target, &CExpression_Type) < 0) return nullptr;
  PyObject *pair = HV(self)->_FindEndingTypeComment(self, stmt);
  if (!pair) return nullptr;
  PyObject *hint;
  Py_ssize_t tok_i;
  if (UnpackHintPair(pair, &hint, &tok_i) < 0) {
    Py_DECREF(pair);
    return nullptr;
  }
  if (hint == Py_None) {
    Py_DECREF(pair);
    return NoneRef();
  }
  PyObject *hint_node = HV(self)->_ParseHint(self, hint, tok_i, 1);
  Py_DECREF(pair);
  if (!hint_node || hint_node == Py_None) return hint_node;
  PyObject *r = CheckTyped(hint_node, &CExpression_Type) < 0
                    ? nullptr
                    : HV(self)->_ProcessNameAndHintNodes(self, target, hint_node, 0);
  PyObject *t, *v, *tb;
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

// One parameter of a def: its annotation, else a type comment after it.
PyObject *HintParam(TW *self, const ParamFields &f) {
  if (f.type_expr != Py_None) return HV(self)->_ProcessNameAndHintNodes(self, f.name, f.type_expr, 1);
  if (f.name == Py_None) return NoneRef();
  if (HV(self)->_ProcessArgSpecificComment == HintProcessArgSpecificComment && self->_fCommentHintCount == 0)
    return NoneRef();  // the handler's answer for a line without type comments
  PyObject *item = ArgInfoFromFields(f);
  PyObject *r = item ? HV(self)->_ProcessArgSpecificComment(self, item) : nullptr;
  Py_XDECREF(item);
  return r;
}

// The parameters of a parenthesized group (def f(a, (b, c)) of the 2.x
// grammar), in place, as those of the list around it.
PyObject *HintNestedParams(TW *self, PyObject *sub) {
  if (!PyList_CheckExact(sub)) return CannotConvert(sub, &CArgInfo_Type);
  if (EnterDeepCall(" while reading a parameter list")) return nullptr;
  PyObject *r = NoneRef();
  for (Py_ssize_t i = 0; r && i < PyList_GET_SIZE(sub); i++) {
    PyObject *item = PyList_GET_ITEM(sub, i);
    Py_INCREF(item);
    Py_DECREF(r);
    if (PyList_CheckExact(item)) {
      r = HintNestedParams(self, item);
    } else if (IsA(item, &CArgInfo_Type)) {
      auto *a = reinterpret_cast<CArgInfoObject *>(item);
      r = HintParam(self, ParamFields{a->name, a->value, a->prefix, a->type_expr});
    } else {
      r = CannotConvert(item, &CArgInfo_Type);
    }
    Py_DECREF(item);
  }
  Py_LeaveRecursiveCall();
  return r;
}

// Slot 2.
PyObject *VisitFuncdefStmt(TW *self, PyObject *node) {
  auto *vt = NodeVt<CFuncdefStmtVtab>(node, &CFuncdefStmt_Type);
  if (!vt) return nullptr;
  PyObject *params = vt->GetParameters(N(node), 0);
  if (!params) return nullptr;
  // The records of GetDefiningArgInfoList(params), held as their fields: a
  // record is made only for a handler that is given one.
  DefParams args;
  int scanned = 0;
  if (!walker::TakeKeptDefParams(params, self->base._fLogical, args)) {
    walker::ReuseDefParams(args);
    scanned = ScanDefiningParams(params, args);
  }
  Py_DECREF(params);
  if (scanned < 0) return nullptr;
  for (const DefParams::Entry &e : args.entries()) {
    PyObject *r = e.sub ? HintNestedParams(self, e.sub) : HintParam(self, e.f);
    if (!r) return nullptr;
    Py_DECREF(r);
  }
  walker::RecycleDefParams(args);
  PyObject *ret = vt->GetReturnType(N(node), 0);
  if (!ret) return nullptr;
  PyObject *info = HV(self)->_GetHintInfoStr(self, ret);
  Py_DECREF(ret);
  if (!info) return nullptr;
  if (info != Py_None) {
    PyObject *r = HV(self)->_AddSymInfo(self, S("return"), info, 1);
    Py_DECREF(info);
    if (!r) return nullptr;
    Py_DECREF(r);
  } else {
    Py_DECREF(info);
  }
  PyObject *pair = HV(self)->_FindEndingTypeComment(self, node);
  if (!pair) return nullptr;
  PyObject *hint;
  Py_ssize_t tok_i;
  PyObject *r = nullptr;
  if (UnpackHintPair(pair, &hint, &tok_i) == 0) {
    if (hint == Py_None)
      r = NoneRef();
    else
      r = HV(self)->_ProcessFuncdefComment(self, hint, tok_i, self->base._fLogical, 1);
  }
  Py_DECREF(pair);
  if (!r) return nullptr;
  Py_DECREF(r);
  return NoneRef();
}

PyObject *Done(PyObject *r, PyObject *result) {
  if (!r) return nullptr;
  Py_DECREF(r);
  return NewRef(result);
}

// Slot 8.
PyObject *VisitExprStmt(TW *self, PyObject *node) {
  auto *vt = NodeVt<CExprStmtVtab>(node, &CExprStmt_Type);
  if (!vt) return nullptr;
  PyObject *ann = vt->GetAnnotatedAssignNode(N(node), 0);
  if (!ann) return nullptr;
  if (ann != Py_None) {
    auto *av = NodeVt<CAnnotatedAssignNodeVtab>(ann, &CAnnotatedAssignNode_Type);
    PyObject *target = av ? vt->GetInitialTestExpr(N(node), 0) : nullptr;
    PyObject *hint = target ? av->GetTypeHintNode(N(ann), 0) : nullptr;
    PyObject *r = hint ? HV(self)->_ProcessNameAndHintNodes(self, target, hint, 0) : nullptr;
    Py_XDECREF(target);
    Py_XDECREF(hint);
    Py_DECREF(ann);
    if (!r) return nullptr;
    Py_DECREF(r);
  } else {
    Py_DECREF(ann);
  }
  if (self->_fCommentHintCount != 0) {
    int eq = vt->GetEqualCount(N(node), 0);
    if (eq == -2 && PyErr_Occurred()) return nullptr;
    if (eq != 0) {
      PyObject *target = vt->GetInitialTestExpr(N(node), 0);
      if (!target) return nullptr;
      PyObject *r = HV(self)->_ProcessTarget(self, node, target);
      Py_DECREF(target);
      if (!r) return nullptr;
      Py_DECREF(r);
    }
  }
  return NewRef(Py_False);
}

// Slot 6.
PyObject *VisitForStmt(TW *self, PyObject *node) {
  auto *vt = NodeVt<CForStmtVtab>(node, &CForStmt_Type);
  if (!vt) return nullptr;
  if (self->_fCommentHintCount == 0) return NewRef(Py_False);
  PyObject *target = vt->GetTarget(N(node), 0);
  if (!target) return nullptr;
  PyObject *r = HV(self)->_ProcessTarget(self, node, target);
  Py_DECREF(target);
  return Done(r, Py_False);
}

// Slot 7.
PyObject *VisitWithStmt(TW *self, PyObject *node) {
  auto *vt = NodeVt<CWithStmtVtab>(node, &CWithStmt_Type);
  if (!vt) return nullptr;
  if (self->_fCommentHintCount == 0) return NewRef(Py_False);
  PyObject *items = vt->GetWithItems(N(node));
  if (!items) return nullptr;
  PyObject *seq = PySequence_Fast(items, "with items must be a sequence");
  Py_DECREF(items);
  if (!seq) return nullptr;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq); i++) {
    PyObject *item = PySequence_Fast_GET_ITEM(seq, i);
    auto *iv = NodeVt<CWithItemVtab>(item, &CWithItem_Type);
    PyObject *target = iv ? iv->GetTarget(N(item)) : nullptr;
    PyObject *r = target ? HV(self)->_ProcessTarget(self, node, target) : nullptr;
    Py_XDECREF(target);
    if (!r) {
      Py_DECREF(seq);
      return nullptr;
    }
    Py_DECREF(r);
  }
  Py_DECREF(seq);
  return NewRef(Py_False);
}

bool NothingToHint(DW *base, PyObject *toks, PyObject *node, PyObject *logical);
bool OwnHandlers(DW *base);

// Lets the def handler take the parameters the node walk kept of this tree
// when `quiet` (the tree is the parser's own, with no type comment to parse)
// and the walk runs this class's own handlers only, else drops them.
__attribute__((noinline)) void OpenKeptParams(DW *base, PyObject *node, PyObject *logical, bool quiet) {
  if (quiet && OwnHandlers(base))
    walker::OpenKeptDefParams(node, logical);
  else
    walker::DropKeptDefParams();
}

// Slot 0 (replaces the base's): counts the span's comments that hold
// "type:", then walks the tree, or reads the signature comment of a
// comment-only first line of a body.
PyObject *HintWalk(DW *base, PyObject *node, PyObject *logical, int first_in_def, int) {
  TW *self = AsTW(base);
  if (base->_fLogical != Py_None) return Busy();
  if (!PyObject_TypeCheck(logical, gCStmtSpanType)) return RequireSpan(logical, "fTokTypes");
  auto *sp = reinterpret_cast<stmtspan::CStmtSpan *>(logical);
  PyObject *types = sp->fTokTypes, *toks = sp->fToks;
  if (!PyTuple_Check(types)) return CannotConvert(types, &PyTuple_Type);
  if (!PyTuple_Check(toks)) return CannotConvert(toks, &PyTuple_Type);
  int32_t count = 0;
  // (Plain ids: no comment, no count.)
  for (Py_ssize_t i = 0, n = PyTuple_CheckExact(types) && PlainTokenIds(types) ? 0 : PyTuple_GET_SIZE(types); i < n;
       i++) {
    PyObject *id = PyTuple_GET_ITEM(types, i);
    if (PyLong_CheckExact(id) && Py_SIZE(id) == 1) {
      // One positive digit: the usual small token id.
      if (static_cast<long>(reinterpret_cast<PyLongObject *>(id)->ob_digit[0]) != kCommentTokenId) continue;
    } else {
      if (!PyLong_Check(id)) continue;
      int overflow = 0;
      if (PyLong_AsLongAndOverflow(id, &overflow) != kCommentTokenId || overflow) continue;
    }
    if (i >= PyTuple_GET_SIZE(toks)) return IndexOutOfRange();
    PyObject *tok = PyTuple_GET_ITEM(toks, i);
    if (!PyUnicode_Check(tok)) continue;
    if (PyUnicode_IS_COMPACT_ASCII(tok)) {
      // (Most comments: their bytes are searched for a ':' after "type".)
      const Py_ssize_t len = PyUnicode_GET_LENGTH(tok);
      if (len < 5) continue;
      const char *d = static_cast<const char *>(PyUnicode_DATA(tok)), *end = d + len;
      for (const char *q = d + 4; q < end; q++) {
        if (!(q = static_cast<const char *>(memchr(q, ':', static_cast<size_t>(end - q))))) break;
        if (memcmp(q - 4, "type", 4) == 0) {
          count++;
          break;
        }
      }
      continue;
    }
    static PyObject *type_text = nullptr;  // interned, kept for the process
    if (!type_text && !(type_text = S("type:"))) return nullptr;
    Py_ssize_t at = PyUnicode_Find(tok, type_text, 0, PY_SSIZE_T_MAX, 1);
    if (at == -2) return nullptr;
    if (at >= 0) count++;
  }
  self->_fCommentHintCount = count;
  PyObject *r;
  if (node != Py_None) {
    const bool parsed_here = gHintWalkOfParsedLine.node == node && gHintWalkOfParsedLine.logical == logical;
    // The parameters the node walk just read of this tree serve the def
    // handler when the walk runs no code but this class's own (no type
    // comment to parse): nothing can have changed the tree in between.
    if (walker::HasKeptDefParams()) OpenKeptParams(base, node, logical, parsed_here && count == 0);
    r = parsed_here && count == 0 && NothingToHint(base, toks, node, logical) ? NoneRef()
                                                                : DispatchWalkImpl(base, node, logical, first_in_def);
    walker::DropKeptDefParams();
  } else if (count == 0) {
    r = NoneRef();
  } else {
    Py_INCREF(logical);
    Py_SETREF(base->_fLogical, logical);
    r = nullptr;
    PyObject *pair = HV(self)->_FindComment(self, 0, logical);
    PyObject *comment;
    Py_ssize_t tok_i;
    if (pair && UnpackHintPair(pair, &comment, &tok_i) == 0) {
      PyObject *hint = comment == Py_None ? NoneRef() : HV(self)->_GetHintFromComment(self, comment);
      if (hint && hint != Py_None && first_in_def)
        r = HV(self)->_ProcessFuncdefComment(self, hint, tok_i, Py_None, 0);
      else if (hint)
        r = NoneRef();
      Py_XDECREF(hint);
    }
    Py_XDECREF(pair);
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    Py_INCREF(Py_None);
    Py_SETREF(base->_fLogical, Py_None);
    PyErr_Restore(t, v, tb);
  }
  self->_fCommentHintCount = 0;
  if (!r) return nullptr;
  Py_DECREF(r);
  return NoneRef();
}

// ---------------------------------------------------------------------------
// The handler objects of the dispatch dictionary: four internal callable
// types, each calling one native handler with (walker, node).

struct HandlerObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
};

template <int Slot>
PyObject *CallHandler(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (kwnames && PyTuple_GET_SIZE(kwnames)) {
    PyErr_SetString(PyExc_TypeError, "a hint handler takes no keyword arguments");
    return nullptr;
  }
  if (nargs != 2) {
    PyErr_Format(PyExc_TypeError, "a hint handler takes exactly 2 arguments (%zd given)", nargs);
    return nullptr;
  }
  if (!PyObject_TypeCheck(args[0], &CTypeHintWalker_Type)) return CannotConvert(args[0], &CTypeHintWalker_Type);
  TW *w = AsTW(args[0]);
  CTypeHintWalkerVtab *vt = HV(w);
  switch (Slot) {
    case 2:
      return vt->_VisitFuncdefStmt(w, args[1]);
    case 6:
      return vt->_VisitForStmt(w, args[1]);
    case 7:
      return vt->_VisitWithStmt(w, args[1]);
    default:
      return vt->_VisitExprStmt(w, args[1]);
  }
}

PyTypeObject gHandlerTypes[4] = {{PyVarObject_HEAD_INIT(nullptr, 0)},
                                 {PyVarObject_HEAD_INIT(nullptr, 0)},
                                 {PyVarObject_HEAD_INIT(nullptr, 0)},
                                 {PyVarObject_HEAD_INIT(nullptr, 0)}};
PyObject *gHandlers[4] = {nullptr, nullptr, nullptr, nullptr};

struct HandlerRow {
  const char *type_name;
  vectorcallfunc call;
  PyTypeObject *node_type;
};
const HandlerRow kHandlerRows[4] = {
    {"tervan.treeprobe._CVisitFuncdefStmtHandler", CallHandler<2>, &CFuncdefStmt_Type},
    {"tervan.treeprobe._CVisitExprStmtHandler", CallHandler<8>, &CExprStmt_Type},
    {"tervan.treeprobe._CVisitForStmtHandler", CallHandler<6>, &CForStmt_Type},
    {"tervan.treeprobe._CVisitWithStmtHandler", CallHandler<7>, &CWithStmt_Type},
};

void HandlerDealloc(PyObject *o) { Py_TYPE(o)->tp_free(o); }

// True when the dispatch dictionary of `base` holds just the entries a new
// walker starts with. The answer is kept by the dictionary's version, which
// every change of any dictionary renews.
__attribute__((always_inline)) inline bool HasOwnDispatch(DW *base) {
  PyObject *d = base->_fDispatchDict;
  if (!PyDict_CheckExact(d)) return false;
  static PyObject *known = nullptr;  // compared only, never dereferenced
  static uint64_t known_version = 0;
  const uint64_t version = reinterpret_cast<PyDictObject *>(d)->ma_version_tag;
  if (d == known && version == known_version) return true;
  if (PyDict_GET_SIZE(d) != 5) return false;
  bool own = true;
  for (int i = 0; own && i < 4; i++)
    own = gHandlers[i] &&
          PyDict_GetItemWithError(d, reinterpret_cast<PyObject *>(kHandlerRows[i].node_type)) == gHandlers[i];
  own = own && PyDict_GetItemWithError(d, reinterpret_cast<PyObject *>(&CNameLiteral_Type)) == Py_False;
  if (PyErr_Occurred()) {
    // A key of the dictionary failed to compare: the walk itself looks
    // again and reports it.
    PyErr_Clear();
    return false;
  }
  if (!own || reinterpret_cast<PyDictObject *>(d)->ma_version_tag != version) return false;
  known = d;
  known_version = version;
  return true;
}

// True when `base` is of this class itself with its own table of handlers.
__attribute__((always_inline)) inline bool OwnClass(DW *base) {
  if (!Py_IS_TYPE(base, &CTypeHintWalker_Type) ||
      base->vtab != reinterpret_cast<CDispatchWalkerVtab *>(&gCTypeHintWalkerVtab))
    return false;
  const CTypeHintWalkerVtab &t = gCTypeHintWalkerVtab;
  return t.base._VisitNode == gCDispatchWalkerVtab._VisitNode && t._VisitFuncdefStmt == VisitFuncdefStmt &&
         t._VisitForStmt == VisitForStmt && t._VisitWithStmt == VisitWithStmt && t._VisitExprStmt == VisitExprStmt;
}

// True when a walk of `base` runs this class's own handlers only.
bool OwnHandlers(DW *base) { return OwnClass(base) && HasOwnDispatch(base); }

// The first token of a compound statement whose header line, ending at its
// ':', holds nothing for the hint walker.
bool IsPlainHeaderWord(PyObject *tok) {
  if (!PyUnicode_IS_COMPACT_ASCII(tok)) return false;
  static const std::string_view kWords[] = {"if", "elif", "else", "while", "for", "try", "except", "finally", "with", "class"};
  const std::string_view text(static_cast<const char *>(PyUnicode_DATA(tok)),
                              static_cast<size_t>(PyUnicode_GET_LENGTH(tok)));
  for (const std::string_view w : kWords)
    if (w == text) return true;
  return false;
}

// The first token of a def header ("async def" too).
bool IsDefWord(PyObject *tok) {
  if (!PyUnicode_IS_COMPACT_ASCII(tok)) return false;
  const std::string_view text(static_cast<const char *>(PyUnicode_DATA(tok)),
                              static_cast<size_t>(PyUnicode_GET_LENGTH(tok)));
  return text == "def" || text == "async";
}

// A comment or a line join (a token the parser is not fed as such).
bool IsSkipText(PyObject *tok) {
  if (!PyUnicode_Check(tok) || PyUnicode_GET_LENGTH(tok) == 0) return false;
  const Py_UCS4 c = PyUnicode_READ_CHAR(tok, 0);
  return c == '#' || c == '\\';
}

// True when a walk of every node of the tree at `node` stays within both
// limits: `depth` is the walk's stack size at `node`, `budget` the visits left.
bool TreeWithinLimits(PyObject *node, int32_t depth, int32_t max_depth, Py_ssize_t &budget) {
  if (depth > max_depth || --budget < 0 || !IsNode(node)) return false;
  // Too deep for this thread's stack: the walk itself then stops there.
  if (StackCheck("")) {
    PyErr_Clear();
    return false;
  }
  PyObject *children = N(node)->fChildren;
  if (children == Py_None) return true;
  if (!PyList_CheckExact(children)) return false;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(children); i++)
    if (!TreeWithinLimits(PyList_GET_ITEM(children, i), depth + 1, max_depth, budget)) return false;
  return true;
}

// The one-character tokens the look at a line's tokens below counts, by
// character.
enum HeaderCharKind : uint8_t { kOtherChar, kOpenChar, kCloseChar, kAtChar, kColonChar };
constexpr std::array<uint8_t, 128> kHeaderCharKinds = [] {
  std::array<uint8_t, 128> k{};
  k['('] = k['['] = k['{'] = kOpenChar;
  k[')'] = k[']'] = k['}'] = kCloseChar;
  k['@'] = kAtChar;
  k[':'] = kColonChar;
  return k;
}();

// The def of a def line's tree: the root itself, or the one def among
// leaves of a root that no handler takes (the 'async' before it); else null.
PyObject *LoneDef(PyObject *root) {
  if (Py_IS_TYPE(root, &CFuncdefStmt_Type)) return root;
  if (!Py_IS_TYPE(root, &CNode_Type) || !PyList_CheckExact(N(root)->fChildren)) return nullptr;
  PyObject *children = N(root)->fChildren, *def = nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(children); i++) {
    PyObject *c = PyList_GET_ITEM(children, i);
    if (Py_IS_TYPE(c, &CFuncdefStmt_Type) && !def) {
      def = c;
      continue;
    }
    if (!IsNode(c) || N(c)->fChildren != Py_None || !Py_IS_TYPE(Py_TYPE(c), &PyType_Type)) return nullptr;
    for (const HandlerRow &r : kHandlerRows)
      if (Py_TYPE(c) == r.node_type) return nullptr;
  }
  return def;
}

// True when the def handler, called on `def` by a walk of `logical` with
// this class's own handlers and no type comment, records nothing and fails
// in nothing: it takes the parameters the node walk kept of this very tree
// (none annotated, none a nested list), and the def has no '->'.
bool QuietDef(PyObject *def, PyObject *logical) {
  const CTypeHintWalkerVtab &t = gCTypeHintWalkerVtab;
  if (t._ProcessArgSpecificComment != HintProcessArgSpecificComment || t._GetHintInfoStr != GetHintInfoStr ||
      t._FindEndingTypeComment != HintFindEndingTypeComment)
    return false;
  PyObject *children = N(def)->fChildren;
  if (!PyList_CheckExact(children) || PyList_GET_SIZE(children) < 4) return false;
  PyObject *params = PyList_GET_ITEM(children, 2), *after = PyList_GET_ITEM(children, 3);
  if (!PyObject_TypeCheck(params, &CParametersNode_Type) || !PyObject_TypeCheck(after, &CNode_Type) ||
      !PyUnicode_Check(N(after)->fText) || TextIs(N(after)->fText, "->"))
    return false;
  const walker::KeptParams &k = walker::gKeptParams;
  if (!k.node || !k.open || k.node != params || k.logical != logical || !k.scan) return false;
  for (const DefParams::Entry &e : k.scan->entries())
    if (e.sub || e.f.type_expr != Py_None) return false;
  return true;
}

// True when walking the tree the parser made of a line without type comments
// can record nothing: the walker is this class's own with its own handlers
// and at rest; the line has no '@' (a decorator line is parsed with a
// made-up def after it) and no ':' outside brackets but the one that ends
// the header of an if, while, for, try, with or class statement (so no
// annotation: the handlers of for, with and assignment statements then look
// for type comments only) or of a def whose handler has nothing to record
// (QuietDef; its children are not walked); and the walk cannot reach either
// limit. Such a walk only counts its visits and resets the counts; the
// parameters kept for the def's handler are taken as it would take them.
bool NothingToHint(DW *base, PyObject *toks, PyObject *node, PyObject *logical) {
  if (!OwnClass(base)) return false;
  if (base->_fVisitCount != 0 || base->_fRecurseCount != 0 || !PyList_CheckExact(base->_fNodeStack) ||
      PyList_GET_SIZE(base->_fNodeStack) != 0)
    return false;
  const Py_ssize_t n = PyTuple_GET_SIZE(toks);
  Py_ssize_t depth = 0, top_colon = -1;
  PyObject *def = nullptr;
  for (Py_ssize_t i = 0; i < n; i++) {
    PyObject *tok = PyTuple_GET_ITEM(toks, i);
    if (!PyUnicode_Check(tok)) return false;
    if (PyUnicode_GET_LENGTH(tok) != 1) continue;
    // A one-character token is nearly always an ASCII str, whose character
    // follows its header.
    const Py_UCS4 c = PyUnicode_IS_COMPACT_ASCII(tok)
                          ? *reinterpret_cast<const Py_UCS1 *>(reinterpret_cast<PyASCIIObject *>(tok) + 1)
                          : PyUnicode_READ_CHAR(tok, 0);
    switch (c < kHeaderCharKinds.size() ? kHeaderCharKinds[c] : uint8_t{kOtherChar}) {
      case kOpenChar: depth++; break;
      case kCloseChar: depth--; break;
      case kAtChar: return false;
      case kColonChar:
        if (depth <= 0) {
          if (top_colon >= 0) return false;
          top_colon = i;
        }
        break;
      default: break;
    }
  }
  if (top_colon >= 0) {
    // It must end the line (comments and line joins aside) and the line
    // must start with one of the words.
    for (Py_ssize_t i = top_colon + 1; i < n; i++)
      if (!IsSkipText(PyTuple_GET_ITEM(toks, i))) return false;
    Py_ssize_t first = 0;
    while (first < top_colon && IsSkipText(PyTuple_GET_ITEM(toks, first))) first++;
    PyObject *word = PyTuple_GET_ITEM(toks, first);
    if (!IsPlainHeaderWord(word)) {
      if (!IsDefWord(word) || !(def = LoneDef(node)) || !QuietDef(def, logical)) return false;
    }
  }
  if (!HasOwnDispatch(base)) return false;
  // A tree made by the parser has at most about one level per token (a
  // symbol of one child is its child): a short line cannot reach a limit.
  bool within = n + 16 <= base->_fMaxRecurseCount && 2 * (n + 16) <= base->_fMaxVisits;
  if (!within) {
    Py_ssize_t budget = base->_fMaxVisits;
    within = TreeWithinLimits(node, 1, base->_fMaxRecurseCount, budget);
  }
  if (within && def) {
    DefParams args;
    if (walker::TakeKeptDefParams(PyList_GET_ITEM(N(def)->fChildren, 2), logical, args))
      walker::RecycleDefParams(args);
  }
  return within;
}


// The dispatch dictionary of a new walker, in its entry order.
PyObject *NewDispatchDict() {
  PyObject *d = PyDict_New();
  if (!d) return nullptr;
  for (int i = 0; i < 4; i++) {
    if (!gHandlers[i]) {
      PyErr_SetString(PyExc_RuntimeError, "the type-hint walker's handlers are not ready");
      Py_DECREF(d);
      return nullptr;
    }
    if (PyDict_SetItem(d, reinterpret_cast<PyObject *>(kHandlerRows[i].node_type), gHandlers[i]) < 0) {
      Py_DECREF(d);
      return nullptr;
    }
  }
  if (PyDict_SetItem(d, reinterpret_cast<PyObject *>(&CNameLiteral_Type), Py_False) < 0) {
    Py_DECREF(d);
    return nullptr;
  }
  return d;
}

// ---------------------------------------------------------------------------
// Construction, GC, pickling.

int TW_traverse(PyObject *o, visitproc visit, void *arg) {
  TW *w = AsTW(o);
  Py_VISIT(w->_fNameConv);
  Py_VISIT(w->_fHintConv);
  Py_VISIT(w->_fHintParser);
  Py_VISIT(w->_fGeneralNodeWalker);
  return DispatchTraverse(o, visit, arg);
}

static int TWReset(PyObject *o, bool to_none) {
  TW *w = AsTW(o);
  PyObject **const fields[] = {&w->_fNameConv, &w->_fHintConv, &w->_fHintParser, &w->_fGeneralNodeWalker};
  tvb::ResetFields(fields, to_none);
  return DispatchReset(o, to_none);
}

int TW_clear(PyObject *o) { return TWReset(o, true); }
static int TW_release(PyObject *o) { return TWReset(o, false); }

PyObject *TW_new(PyTypeObject *type, PyObject *, PyObject *) {
  TW *w = reinterpret_cast<TW *>(type->tp_alloc(type, 0));
  if (!w) return nullptr;
  w->base.vtab = reinterpret_cast<CDispatchWalkerVtab *>(&gCTypeHintWalkerVtab);
  w->_fNameConv = NewRef(Py_None);
  w->_fHintConv = NewRef(Py_None);
  w->_fHintParser = NewRef(Py_None);
  w->_fGeneralNodeWalker = NewRef(Py_None);
  w->_fCommentHintCount = 0;
  if (InitDispatchFields(&w->base) < 0) {
    Py_DECREF(w);
    return nullptr;
  }
  return reinterpret_cast<PyObject *>(w);
}

int TW_init(PyObject *o, PyObject *args, PyObject *kwds) {
  static const char *const kw[] = {"version_triple", "grammar_file", "general_node_walker", nullptr};
  PyObject *a[3];
  if (tvb::ParseTupleArgs("__init__", args, kwds, kw, 3, 3, a) < 0) return -1;
  TW *w = AsTW(o);
  if (CheckArg(a[2], &CNodeWalker_Type, "general_node_walker") < 0) return -1;
  PyObject *d = NewDispatchDict();
  if (!d) return -1;
  int rc = SetDispatchDict(&w->base, d);
  Py_DECREF(d);
  if (rc < 0) return -1;
  PyObject *conv = reinterpret_cast<PyObject *>(&CNodeToTextConverterImpl_Type);
  PyObject *name_conv = PyObject_CallNoArgs(conv);
  if (!name_conv) return -1;
  Py_SETREF(w->_fNameConv, name_conv);
  PyObject *empty = PyTuple_New(0);
  PyObject *kw2 = empty ? Py_BuildValue("{sOsO}", "include_bracket_text", Py_True, "include_string_contents", Py_True)
                        : nullptr;
  PyObject *hint_conv = kw2 ? PyObject_Call(conv, empty, kw2) : nullptr;
  Py_XDECREF(empty);
  Py_XDECREF(kw2);
  if (!hint_conv) return -1;
  // A string in a hint ('List[Leaf]' inside Optional[...]) is a forward
  // reference, read again as a hint: its brackets and bars are kept.
  reinterpret_cast<CNodeToTextConverterImplObject *>(hint_conv)->_fIncludeStringContents = kHintStringContents;
  Py_SETREF(w->_fHintConv, hint_conv);
  w->_fCommentHintCount = 0;
  Py_INCREF(a[2]);
  Py_SETREF(w->_fGeneralNodeWalker, a[2]);
  PyObject *parser =
      PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject *>(&CPGenParserImpl_Type), a[0], a[1], nullptr);
  if (!parser) return -1;
  Py_SETREF(w->_fHintParser, parser);
  return 0;
}

PyObject *TW_reduce(PyObject *self, PyObject *) {
  TW *w = AsTW(self);
  PyObject *base = DispatchState(&w->base);
  if (!base) return nullptr;
  PyObject *own = Py_BuildValue("(OOiOO)", w->_fNameConv, w->_fHintConv, w->_fCommentHintCount, w->_fHintParser,
                                w->_fGeneralNodeWalker);
  PyObject *state = own ? PySequence_Concat(base, own) : nullptr;
  Py_DECREF(base);
  Py_XDECREF(own);
  return Reduce(self, "_RestoreCDispatchWalker", state);
}

PyObject *TW_setstate(PyObject *self, PyObject *state) {
  TW *w = AsTW(self);
  const Py_ssize_t k = kDispatchStateLen;
  if (!PyTuple_Check(state) || PyTuple_GET_SIZE(state) != k + 5) {
    PyErr_SetString(PyExc_ValueError, "invalid state of a type-hint walker");
    return nullptr;
  }
  PyObject *name_conv = PyTuple_GET_ITEM(state, k), *hint_conv = PyTuple_GET_ITEM(state, k + 1);
  PyObject *parser = PyTuple_GET_ITEM(state, k + 3), *gw = PyTuple_GET_ITEM(state, k + 4);
  int count;
  if (CheckTyped(name_conv, &CNodeToTextConverter_Type) < 0 || CheckTyped(hint_conv, &CNodeToTextConverter_Type) < 0 ||
      CheckTyped(parser, &CPGenParserImpl_Type) < 0 || CheckTyped(gw, &CNodeWalker_Type) < 0 ||
      tvb::AsInt(PyTuple_GET_ITEM(state, k + 2), &count) < 0 || SetDispatchState(&w->base, state, 0) < 0)
    return nullptr;
  PyObject *vals[] = {name_conv, hint_conv, parser, gw};
  PyObject **fields[] = {&w->_fNameConv, &w->_fHintConv, &w->_fHintParser, &w->_fGeneralNodeWalker};
  for (int i = 0; i < 4; i++) {
    Py_INCREF(vals[i]);
    Py_SETREF(*fields[i], vals[i]);
  }
  w->_fCommentHintCount = count;
  Py_RETURN_NONE;
}

PyObject *HandlerReduce(PyObject *self, PyObject *) {
  for (int i = 0; i < 4; i++)
    if (self == gHandlers[i]) return Py_BuildValue("(N(i))", PyObject_GetAttrString(gModule, "_HintWalkerHandler"), i);
  PyErr_SetString(PyExc_TypeError, "cannot pickle an unregistered hint handler");
  return nullptr;
}

PyMethodDef kHandlerMethods[] = {{"__reduce__", HandlerReduce, METH_NOARGS, nullptr},
                                 {nullptr, nullptr, 0, nullptr}};

PyObject *PyHintWalkerHandler(PyObject *, PyObject *arg) {
  int i;
  if (tvb::AsInt(arg, &i) < 0) return nullptr;
  if (i < 0 || i >= 4 || !gHandlers[i]) {
    PyErr_SetString(PyExc_ValueError, "no such hint handler");
    return nullptr;
  }
  return NewRef(gHandlers[i]);
}

// ---------------------------------------------------------------------------
// Python forms.

TW *Self(PyObject *o) { return AsTW(o); }

PyObject *PyWalk(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"node", "logical", "first_in_def", nullptr};
  PyObject *a[3];
  if (tvb::ParseArgs("Walk", args, nargs, kwnames, kw, 3, 3, a) < 0) return nullptr;
  if (CheckArg(a[0], &CNode_Type, "node") < 0 || CheckArg(a[1], gCStmtSpanType, "logical") < 0) return nullptr;
  int first = tvb::AsBool(a[2]);
  if (first < 0) return nullptr;
  TW *w = Self(self);
  return w->base.vtab->Walk(&w->base, a[0], a[1], first, 1);
}

PyObject *PyAddSymInfo(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"name", "istr", "is_arg", nullptr};
  PyObject *a[3];
  if (tvb::ParseArgs("_AddSymInfo", args, nargs, kwnames, kw, 3, 3, a) < 0) return nullptr;
  int is_arg = tvb::AsBool(a[2]);
  if (is_arg < 0) return nullptr;
  return HV(Self(self))->_AddSymInfo(Self(self), a[0], a[1], is_arg);
}

PyObject *PyParseHint(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"hint", "tok_i", "call_general_node_walker", nullptr};
  PyObject *a[3];
  if (tvb::ParseArgs("_ParseHint", args, nargs, kwnames, kw, 3, 3, a) < 0) return nullptr;
  if (!PyUnicode_CheckExact(a[0])) {
    tvb::RaiseExpected("unicode", a[0]);
    return nullptr;
  }
  Py_ssize_t tok_i;
  if (tvb::AsSsize(a[1], &tok_i) < 0) return nullptr;
  int call = tvb::AsBool(a[2]);
  if (call < 0) return nullptr;
  return HV(Self(self))->_ParseHint(Self(self), a[0], tok_i, call);
}

PyObject *PyRaiseHintSyntaxError(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"tok_i", "utf8_offset_in_hint", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("_RaiseHintSyntaxError", args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  Py_ssize_t tok_i, off;
  if (tvb::AsSsize(a[0], &tok_i) < 0 || tvb::AsSsize(a[1], &off) < 0) return nullptr;
  return HV(Self(self))->_RaiseHintSyntaxError(Self(self), tok_i, off);
}

PyObject *PyProcessNameAndHintNodes(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"name_node", "hint_node", "is_arg", nullptr};
  PyObject *a[3];
  if (tvb::ParseArgs("_ProcessNameAndHintNodes", args, nargs, kwnames, kw, 3, 3, a) < 0) return nullptr;
  if (CheckArg(a[0], &CExpression_Type, "name_node") < 0 || CheckArg(a[1], &CExpression_Type, "hint_node") < 0)
    return nullptr;
  int is_arg = tvb::AsBool(a[2]);
  if (is_arg < 0) return nullptr;
  return HV(Self(self))->_ProcessNameAndHintNodes(Self(self), a[0], a[1], is_arg);
}

PyMethodDef kHintMethods[] = {
    {"Walk", TP_FASTCALL(PyWalk), nullptr},
    {"_AddSymInfo", TP_FASTCALL(PyAddSymInfo), nullptr},
    {"_ParseHint", TP_FASTCALL(PyParseHint), nullptr},
    {"_RaiseHintSyntaxError", TP_FASTCALL(PyRaiseHintSyntaxError), nullptr},
    {"_ProcessNameAndHintNodes", TP_FASTCALL(PyProcessNameAndHintNodes), nullptr},
    {"__reduce__", TW_reduce, METH_NOARGS, nullptr},
    {"__setstate__", TW_setstate, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyMemberDef kHintMembers[] = {
    {"_fGeneralNodeWalker", T_OBJECT, offsetof(TW, _fGeneralNodeWalker), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

}  // namespace

bool HintWalkerOwnAtRest(DW *base) {
  TW *self = AsTW(base);
  return OwnHandlers(base) && base->_fLogical == Py_None && base->_fVisitCount == 0 && base->_fRecurseCount == 0 &&
         PyList_CheckExact(base->_fNodeStack) && PyList_GET_SIZE(base->_fNodeStack) == 0 &&
         self->_fCommentHintCount == 0;
}

PyMethodDef kHintWalkerFunctions[] = {
    {"_HintWalkerHandler", PyHintWalkerHandler, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

void FillHintWalkerTable() {
  CTypeHintWalkerVtab &t = gCTypeHintWalkerVtab;
  t.base = gCDispatchWalkerVtab;
  t.base.Walk = HintWalk;
  t._VisitFuncdefStmt = VisitFuncdefStmt;
  t._RewriteFuncdefCommentHint = HintRewriteFuncdefCommentHint;
  t._ProcessFuncdefComment = HintProcessFuncdefComment;
  t._ProcessArgSpecificComment = HintProcessArgSpecificComment;
  t._VisitForStmt = VisitForStmt;
  t._VisitWithStmt = VisitWithStmt;
  t._VisitExprStmt = VisitExprStmt;
  t._ProcessTarget = ProcessTarget;
  t._ProcessNameAndHintNodes = ProcessNameAndHintNodes;
  t._FindEndingTypeComment = HintFindEndingTypeComment;
  t._GetHintFromComment = HintGetHintFromComment;
  t._GetRowRange = HintGetRowRange;
  t._IsDottedName = IsDottedName;
  t._FindComment = HintFindComment;
  t._GetHintInfoStr = GetHintInfoStr;
  t._AddSymInfo = AddSymInfo;
  t._ParseHint = ParseHint;
  t._RaiseHintSyntaxError = RaiseHintSyntaxError;
  t._ParseFuncdefCommentHint = HintParseFuncdefCommentHint;
}

int InitHintWalkerType() {
  PyTypeObject &tw = CTypeHintWalker_Type;
  tw.tp_name = "tervan.treeprobe.CTypeHintWalker";
  tw.tp_basicsize = sizeof(TW);
  tw.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  tw.tp_base = &CDispatchWalker_Type;
  tw.tp_new = TW_new;
  tw.tp_init = TW_init;
  tw.tp_traverse = TW_traverse;
  tw.tp_clear = TW_clear;
  tw.tp_dealloc = tvb::DeallocByClear<TW_release>;
  tw.tp_members = kHintMembers;
  // The Python forms of both files, in one table.
  static PyMethodDef all[32];
  size_t n = 0;
  for (PyMethodDef *t : {kHintMethods, kTypeCommentMethods})
    for (PyMethodDef *d = t; d->ml_name; d++) all[n++] = *d;
  all[n] = PyMethodDef{nullptr, nullptr, 0, nullptr};
  tw.tp_methods = all;
  return 0;
}

// After the published classes: the four handler types (not published) and
// one handler object of each.
int ReadyHintHandlers() {
  for (int i = 0; i < 4; i++) {
    PyTypeObject &t = gHandlerTypes[i];
    if (!gHandlers[i]) {
      t.tp_name = kHandlerRows[i].type_name;
      t.tp_basicsize = sizeof(HandlerObject);
      t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL;
      t.tp_vectorcall_offset = offsetof(HandlerObject, vectorcall);
      t.tp_call = PyVectorcall_Call;
      t.tp_dealloc = HandlerDealloc;
      t.tp_methods = kHandlerMethods;
      if (PyType_Ready(&t) < 0) return -1;
      auto *h = PyObject_New(HandlerObject, &t);
      if (!h) return -1;
      h->vectorcall = kHandlerRows[i].call;
      gHandlers[i] = reinterpret_cast<PyObject *>(h);
    }
  }
  return 0;
}

}  // namespace treeprobe
