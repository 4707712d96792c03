// Test-only module: binds tervan.treeprobe through its shared declarations and
// exposes the native entries that Python cannot reach: the node factory's
// table, the converter's table, the native-only accessors, the published
// functions and the inline helpers.
#include "tervan/treeprobe/treeprobe_api.h"

namespace {

using namespace treeprobe;

Imports gTp;
// Doubles as the "already bound" mark for EnsureBound, so nothing else may set it.
PyTypeObject *gFactoryType = nullptr;
PyTypeObject *gImplType = nullptr;
int (*gIsTupleLiteralNode)(CNodeObject *, int) = nullptr;

int EnsureBound() {
  // The factory type is assigned last, so a non-null value means that gTp, the function pointer
  // and gImplType are ready too. A failure halfway leaves it null, and the next call repeats all
  // the steps.
  if (gFactoryType) return 0;
  if (Bind(&gTp, tvb::SizeCheck::Error) < 0) return -1;
  if (tvb::ImportFunc(kModuleName, "IsTupleLiteralNode", &gIsTupleLiteralNode, IsTupleLiteralNode_sig) < 0)
    return -1;
  gImplType = tvb::ImportType(kModuleName, "CNodeToTextConverterImpl", sizeof(CNodeToTextConverterImplObject),
                              tvb::SizeCheck::Error);
  if (!gImplType) return -1;
  gFactoryType = tvb::ImportType(kModuleName, "CNodeFactory", sizeof(CNodeFactoryObject), tvb::SizeCheck::Error);
  return gFactoryType ? 0 : -1;
}

// Returns the same object under its native type, without a new reference. Binding comes first
// because the type check needs gFactoryType. Callers use it once in their argument condition,
// where it binds, checks and raises, and again to get the pointer; the repeated calls give the
// same result.
CNodeFactoryObject *Factory(PyObject *o) {
  if (EnsureBound() < 0) return nullptr;
  if (!PyObject_TypeCheck(o, gFactoryType)) {
    PyErr_SetString(PyExc_TypeError, "a CNodeFactory is required");
    return nullptr;
  }
  return reinterpret_cast<CNodeFactoryObject *>(o);
}

// Returns a borrowed pointer, or null with an exception set. With none_ok, None passes through
// cast as a node, so such a result may only go to a function that accepts None; its vtab must not
// be read.
CNodeObject *Node(PyObject *o, bool none_ok = false) {
  if (EnsureBound() < 0) return nullptr;
  if ((none_ok && o == Py_None) || PyObject_TypeCheck(o, gTp.CNode)) return reinterpret_cast<CNodeObject *>(o);
  PyErr_SetString(PyExc_TypeError, "a node is required");
  return nullptr;
}

// A null from a slot stays null, so the slot's exception reaches Python without a separate check.
PyObject *Obj(CNodeObject *n) { return reinterpret_cast<PyObject *>(n); }

PyObject *Convert(PyObject *, PyObject *args) {
  PyObject *f, *raw;
  if (!PyArg_ParseTuple(args, "OO", &f, &raw) || !Factory(f)) return nullptr;
  return Obj(Factory(f)->vtab->RecursiveConvert(Factory(f), raw));
}

PyObject *Single(PyObject *, PyObject *args) {
  PyObject *f, *text, *ctx, *children;
  int nodetype;
  if (!PyArg_ParseTuple(args, "OiOOO", &f, &nodetype, &text, &ctx, &children) || !Factory(f)) return nullptr;
  return Obj(Factory(f)->vtab->ConvertSingleNode(Factory(f), nodetype, text, ctx, children));
}

PyObject *NewNode(PyObject *, PyObject *args) {
  PyObject *f, *info, *text, *ctx, *children;
  int nodetype;
  if (!PyArg_ParseTuple(args, "OOiOOO", &f, &info, &nodetype, &text, &ctx, &children) || !Factory(f)) return nullptr;
  // None is allowed in place of a class info and is passed on as the None object, not as a null
  // pointer.
  if (info != Py_None && !PyObject_TypeCheck(info, gTp.CNodeClassInfo)) {
    PyErr_SetString(PyExc_TypeError, "a CNodeClassInfo is required");
    return nullptr;
  }
  return Obj(Factory(f)->vtab->NewNode(Factory(f), reinterpret_cast<CNodeClassInfoObject *>(info), nodetype, text,
                                       ctx, children));
}

PyObject *Keyword(PyObject *, PyObject *args) {
  PyObject *f, *text, *ctx;
  if (!PyArg_ParseTuple(args, "OOO", &f, &text, &ctx) || !Factory(f)) return nullptr;
  return Obj(Factory(f)->vtab->NewKeywordNode(Factory(f), text, ctx));
}

PyObject *Name(PyObject *, PyObject *args) {
  PyObject *f, *text, *ctx;
  if (!PyArg_ParseTuple(args, "OOO", &f, &text, &ctx) || !Factory(f)) return nullptr;
  return Obj(Factory(f)->vtab->NewNameNode(Factory(f), text, ctx));
}

PyObject *Operator(PyObject *, PyObject *args) {
  PyObject *f, *text, *ctx;
  if (!PyArg_ParseTuple(args, "OOO", &f, &text, &ctx) || !Factory(f)) return nullptr;
  // This entry already returns a plain object pointer, so unlike its neighbours it needs no Obj
  // conversion.
  return Factory(f)->vtab->CreateOperatorNode(Factory(f), text, ctx);
}

PyObject *Discard(PyObject *, PyObject *args) {
  PyObject *f, *node;
  if (!PyArg_ParseTuple(args, "OO", &f, &node) || !Factory(f)) return nullptr;
  return Factory(f)->vtab->DiscardNodes(Factory(f), reinterpret_cast<CNodeObject *>(node));
}

PyObject *Finished(PyObject *, PyObject *args) {
  PyObject *node;
  Py_ssize_t depth = 0;
  if (!PyArg_ParseTuple(args, "O|n", &node, &depth) || EnsureBound() < 0) return nullptr;
  // A depth of zero, which is also the default, takes the inline helper; any other depth calls the
  // bound function directly. So finished(n) and finished(n, 0) test one path and finished(n, 2)
  // the other.
  if (depth == 0) return FinishedWithNode(gTp, reinterpret_cast<CNodeObject *>(node));
  return gTp.FinishedWithNodeFn(reinterpret_cast<CNodeObject *>(node), depth, 0);
}

PyObject *IsTuple(PyObject *, PyObject *arg) {
  // The only caller that lets None through, so the imported function can be tried with None as
  // well as with a node.
  CNodeObject *n = Node(arg, true);
  if (!n) return nullptr;
  int r = gIsTupleLiteralNode(n, 0);
  if (r < 0) return nullptr;
  return PyBool_FromLong(r);
}

PyObject *InlineChildren(PyObject *, PyObject *args) {
  PyObject *node;
  Py_ssize_t i;
  if (!PyArg_ParseTuple(args, "On", &node, &i) || !Node(node)) return nullptr;
  CNodeObject *n = Node(node);
  // The inline helper is given the bound node type along with the node and index. Its result is an
  // owned reference, which N passes to the tuple below.
  PyObject *t = _GetChildText(n, i, gTp.CNode);
  if (!t) return nullptr;
  return Py_BuildValue("(nN)", _GetChildCount(n), t);
}

// Slots reached with dispatch (a Python redefinition runs).
PyObject *Slots(PyObject *, PyObject *arg) {
  CNodeObject *n = Node(arg);
  if (!n) return nullptr;
  Py_ssize_t count = n->vtab->GetChildCount(n, 0);
  // Zero is the normal count for a node without children, so it means failure only when an
  // exception is pending.
  if (count == 0 && PyErr_Occurred()) return nullptr;
  PyObject *state = n->vtab->GetStateName(n, 0);
  if (!state) return nullptr;
  // The result has None here for nodes that are not expressions. Taking a real reference to it
  // lets the tuple consume sub with N in both cases.
  PyObject *sub = Py_None;
  Py_INCREF(sub);
  if (PyObject_TypeCheck(arg, gTp.CExpression)) {
    // The table may be read as an expression table only after the type check above. This slot
    // signals failure with -2, unlike GetChildCount, which uses 0.
    int c = reinterpret_cast<CExpressionVtab *>(n->vtab)->GetSubExprCount(n, 0);
    if (c == -2 && PyErr_Occurred()) {
      Py_DECREF(state);
      Py_DECREF(sub);
      return nullptr;
    }
    // Stores the number and then drops the reference to None that sub held.
    Py_SETREF(sub, PyLong_FromLong(c));
  }
  return Py_BuildValue("(nNN)", count, state, sub);
}

PyObject *OperatorSlots(PyObject *, PyObject *args) {
  PyObject *node;
  Py_ssize_t i;
  if (!PyArg_ParseTuple(args, "On", &node, &i) || EnsureBound() < 0) return nullptr;
  if (!PyObject_TypeCheck(node, gTp.COperatorExpression)) {
    PyErr_SetString(PyExc_TypeError, "an operator expression is required");
    return nullptr;
  }
  CNodeObject *n = reinterpret_cast<CNodeObject *>(node);
  auto *vt = reinterpret_cast<COperatorExpressionVtab *>(n->vtab);
  Py_ssize_t c = vt->GetTermCount(n, 0);
  // The failure marker of this slot is -1, again confirmed by a pending exception.
  if (c == -1 && PyErr_Occurred()) return nullptr;
  PyObject *term = vt->GetTerm(n, i, 0);
  // The same index i is used for the term and the operator. The operator is asked for only if the
  // term was found, so the first exception is not overwritten, and the shared exit below copes
  // with a null term.
  PyObject *op = term ? vt->GetOperatorStr(n, i, 0) : nullptr;
  if (!op) {
    Py_XDECREF(term);
    return nullptr;
  }
  return Py_BuildValue("(nNN)", c, term, op);
}

// Converter table entries.
int Flags(PyObject *tuple, int *out, int nmax) {
  // Writes the truth values of the tuple over the defaults in out and returns how many were given,
  // or -1 on error. Entries beyond the tuple's length keep their defaults. The limit check must
  // come before the loop, since out has room for only nmax values.
  Py_ssize_t n = PyTuple_GET_SIZE(tuple);
  if (n > nmax) {
    PyErr_SetString(PyExc_TypeError, "too many flags");
    return -1;
  }
  for (Py_ssize_t i = 0; i < n; i++) {
    int t = PyObject_IsTrue(PyTuple_GET_ITEM(tuple, i));
    if (t < 0) return -1;
    out[i] = t;
  }
  return static_cast<int>(n);
}

PyObject *TextForNode(PyObject *, PyObject *args) {
  PyObject *conv, *node, *flags = nullptr;
  if (!PyArg_ParseTuple(args, "OO|O!", &conv, &node, &PyTuple_Type, &flags) || EnsureBound() < 0) return nullptr;
  if (!PyObject_TypeCheck(conv, gTp.CNodeToTextConverter)) {
    PyErr_SetString(PyExc_TypeError, "a converter is required");
    return nullptr;
  }
  // Defaults for flags the caller leaves out. With flags (1, 0), f becomes {1, 0, 0} and n is 2,
  // so the record is {2, 1, 0, 0}. Without a tuple n is 0, and the record is still passed, holding
  // {0, 0, 1, 0}.
  int f[3] = {0, 1, 0};
  int n = flags ? Flags(flags, f, 3) : 0;
  if (n < 0) return nullptr;
  TextForNodeOpt opt{n, f[0], f[1], f[2]};
  auto *c = reinterpret_cast<CNodeToTextConverterObject *>(conv);
  return c->vtab->TextForNode(c, reinterpret_cast<CNodeObject *>(node), 0, &opt);
}

// Works like Factory: binds, checks against gImplType and returns a borrowed pointer, or null with
// a TypeError set.
CNodeToTextConverterImplObject *Impl(PyObject *o) {
  if (EnsureBound() < 0) return nullptr;
  if (!PyObject_TypeCheck(o, gImplType)) {
    PyErr_SetString(PyExc_TypeError, "a CNodeToTextConverterImpl is required");
    return nullptr;
  }
  return reinterpret_cast<CNodeToTextConverterImplObject *>(o);
}

// The table pointer is stored in the base part of the object and typed as the base table. The cast
// gives access to the entries of the derived table, so it holds only for objects that Impl has
// accepted.
CNodeToTextConverterImplVtab *ImplVtab(CNodeToTextConverterImplObject *c) {
  return reinterpret_cast<CNodeToTextConverterImplVtab *>(c->base.vtab);
}

PyObject *StringLiteralText(PyObject *, PyObject *args) {
  PyObject *conv, *node;
  if (!PyArg_ParseTuple(args, "OO", &conv, &node) || !Impl(conv)) return nullptr;
  CNodeToTextConverterImplObject *c = Impl(conv);
  return ImplVtab(c)->_TextForStringLiteral(c, reinterpret_cast<CNodeObject *>(node));
}

PyObject *AtomPlusTrailers(PyObject *, PyObject *args) {
  PyObject *conv, *atom, *trailers, *flags = nullptr;
  if (!PyArg_ParseTuple(args, "OOO|O!", &conv, &atom, &trailers, &PyTuple_Type, &flags) || !Impl(conv))
    return nullptr;
  // The same defaults and count rule as in TextForNode, so one flags tuple means the same to both
  // functions.
  int f[3] = {0, 1, 0};
  int n = flags ? Flags(flags, f, 3) : 0;
  if (n < 0) return nullptr;
  TextForNodeOpt opt{n, f[0], f[1], f[2]};
  CNodeToTextConverterImplObject *c = Impl(conv);
  return ImplVtab(c)->TextForAtomPlusTrailers(c, reinterpret_cast<CNodeObject *>(atom), trailers, &opt);
}

// Native-only accessors, by the node's class name.
PyObject *NativeOnly(PyObject *, PyObject *arg) {
  CNodeObject *n = Node(arg);
  if (!n) return nullptr;
  // The type name may carry its module path, so only the part after the last dot is compared:
  // "tervan.treeprobe.CWithItem" becomes "CWithItem". The match is on the exact name, so a
  // subclass with another name ends in the TypeError at the bottom.
  const char *cls = Py_TYPE(arg)->tp_name;
  const char *dot = strrchr(cls, '.');
  cls = dot ? dot + 1 : cls;
  if (!strcmp(cls, "CWithStmt")) return reinterpret_cast<CWithStmtVtab *>(n->vtab)->GetWithItems(n);
  // Takes ownership of both references. If either is null, the other is released and the pending
  // exception goes on; otherwise N moves both into the tuple.
  auto pair = [](PyObject *a, PyObject *b) -> PyObject * {
    if (!a || !b) {
      Py_XDECREF(a);
      Py_XDECREF(b);
      return nullptr;
    }
    return Py_BuildValue("(NN)", a, b);
  };
  if (!strcmp(cls, "CWithItem")) {
    auto *vt = reinterpret_cast<CWithItemVtab *>(n->vtab);
    PyObject *a = vt->GetExpression(n);
    // The second accessor runs only if the first succeeded, so it is never called with an
    // exception pending. The pairs below follow the same pattern.
    return pair(a, a ? vt->GetTarget(n) : nullptr);
  }
  if (!strcmp(cls, "CExceptClause")) {
    auto *vt = reinterpret_cast<CExceptClauseVtab *>(n->vtab);
    PyObject *a = vt->GetExceptionType(n);
    return pair(a, a ? vt->GetTarget(n) : nullptr);
  }
  if (!strcmp(cls, "CFuncdefStmt")) return reinterpret_cast<CFuncdefStmtVtab *>(n->vtab)->GetFunctionName(n);
  if (!strcmp(cls, "CSingleDecorator")) {
    auto *vt = reinterpret_cast<CSingleDecoratorVtab *>(n->vtab);
    PyObject *a = vt->GetDottedName(n);
    return pair(a, a ? vt->GetUsedArgList(n) : nullptr);
  }
  if (!strcmp(cls, "CLambdaExpr")) {
    auto *vt = reinterpret_cast<CLambdaExprVtab *>(n->vtab);
    PyObject *a = vt->GetArgumentsNode(n);
    return pair(a, a ? vt->GetBodyExpr(n) : nullptr);
  }
  PyErr_Format(PyExc_TypeError, "no native-only accessors for %s", cls);
  return nullptr;
}

PyMethodDef kMethods[] = {
    {"convert", Convert, METH_VARARGS, nullptr},
    {"single", Single, METH_VARARGS, nullptr},
    {"new_node", NewNode, METH_VARARGS, nullptr},
    {"keyword", Keyword, METH_VARARGS, nullptr},
    {"name", Name, METH_VARARGS, nullptr},
    {"operator", Operator, METH_VARARGS, nullptr},
    {"discard", Discard, METH_VARARGS, nullptr},
    {"finished", Finished, METH_VARARGS, nullptr},
    {"is_tuple", IsTuple, METH_O, nullptr},
    {"inline_children", InlineChildren, METH_VARARGS, nullptr},
    {"slots", Slots, METH_O, nullptr},
    {"operator_slots", OperatorSlots, METH_VARARGS, nullptr},
    {"text_for_node", TextForNode, METH_VARARGS, nullptr},
    {"string_literal_text", StringLiteralText, METH_VARARGS, nullptr},
    {"atom_plus_trailers", AtomPlusTrailers, METH_VARARGS, nullptr},
    {"native_only", NativeOnly, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// A size of -1 tells Python that the module keeps its state in C globals, here the bound table and
// the imported types, so it has no state per interpreter.
PyModuleDef kDef = {PyModuleDef_HEAD_INIT, "_tpnative", nullptr, -1, kMethods, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__tpnative(void) { return PyModule_Create(&kDef); }
