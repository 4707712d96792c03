// Call argument nodes, parameter nodes, and the argument records of calls and
// parameter lists (CArgInfo, GetUsedArgInfoList, GetDefiningArgInfoList).
#include "tervan/treeprobe/tp_methods.h"

namespace treeprobe {

CSingleUsedArgumentNodeVtab gCSingleUsedArgumentNodeVtab;
CFunctionParameterDefVtab gCFunctionParameterDefVtab;

namespace {

int ChildTextIs(CNodeObject *n, Py_ssize_t i, const char *lit) {
  PyObject *t = n->vtab->GetChildText(n, i, 0);
  if (!t) return -2;
  int r = TextIs(t, lit);
  Py_DECREF(t);
  return r;
}

// ---------------------------------------------------------------------------
// CSingleUsedArgumentNode (closed: no redefinition can exist).

PyObject *ArgGetPrefixImpl(CNodeObject *self, int) {
  PyObject *t = self->vtab->GetChildText(self, 0, 0);
  if (!t || TextIs(t, "*") || TextIs(t, "**")) return t;
  Py_DECREF(t);
  return NoneRef();
}

PyObject *ArgGetNameImpl(CNodeObject *self, int) {
  int eq = ChildTextIs(self, 1, "=");
  if (eq < 0) return nullptr;
  if (!eq) return NoneRef();
  return TypedChildAt(self, 0, &CNode_Type);
}

PyObject *ArgGetValueImpl(CNodeObject *self, int) {
  int eq = ChildTextIs(self, 1, "=");
  if (eq < 0) return nullptr;
  if (!eq) return NewRef(O(self));
  return TypedChildAt(self, 2, &CNode_Type);
}

int IsUnparenthesizedGenExprImpl(CNodeObject *self, int) {
  Py_ssize_t c = self->vtab->GetChildCount(self, 0);
  if (c == 0 && PyErr_Occurred()) return -2;
  return c == 2 && Count(self) == 2 && IsA(PyList_GET_ITEM(self->fChildren, 1), &CCompForNode_Type);
}

PyObject *GetNameAssignedImpl(CNodeObject *self, int) {
  int ce = ChildTextIs(self, 1, ":=");
  if (ce < 0) return nullptr;
  if (!ce) return NoneRef();
  return self->vtab->GetChild(self, 0, 0);
}

PyObject *GetNamedRightHandExpressionImpl(CNodeObject *self, int) {
  int ce = ChildTextIs(self, 1, ":=");
  if (ce < 0) return nullptr;
  if (!ce) return NoneRef();
  return self->vtab->GetChild(self, 2, 0);
}

TP_PYFORM0(PyArgGetPrefix, CSingleUsedArgumentNodeVtab, GetPrefix)
TP_PYFORM0(PyArgGetName, CSingleUsedArgumentNodeVtab, GetName)
TP_PYFORM0(PyArgGetValue, CSingleUsedArgumentNodeVtab, GetValue)
TP_PYFORM0_TRUTH(PyIsUnparenthesizedGenExpr, CSingleUsedArgumentNodeVtab, IsUnparenthesizedGenExpr)
TP_PYFORM0(PyGetNameAssigned, CSingleUsedArgumentNodeVtab, GetNameAssigned)
TP_PYFORM0(PyGetNamedRightHandExpression, CSingleUsedArgumentNodeVtab, GetNamedRightHandExpression)

// ---------------------------------------------------------------------------
// CFunctionParameterDef (closed).

PyObject *GetNestedListNodeImpl(CNodeObject *self, int) {
  if (Count(self) != 3) return NoneRef();
  int open = ChildTextIs(self, 0, "(");
  if (open < 0) return nullptr;
  if (!open) return NoneRef();
  return ChildAt(self, 1);
}

PyObject *ParamGetNameImpl(CNodeObject *self, int) {
  PyObject *nested = Vt<CFunctionParameterDefVtab>(self)->GetNestedListNode(self, 0);
  if (!nested) return nullptr;
  bool none = nested == Py_None;
  Py_DECREF(nested);
  if (!none) return NoneRef();
  return self->vtab->GetChild(self, 0, 0);
}

PyObject *GetTypeExprImpl(CNodeObject *self, int) {
  if (Count(self) != 3) return NoneRef();
  int colon = ChildTextIs(self, 1, ":");
  if (colon < 0) return nullptr;
  if (!colon) return NoneRef();
  return ChildAt(self, 2);
}

TP_PYFORM0(PyGetNestedListNode, CFunctionParameterDefVtab, GetNestedListNode)
TP_PYFORM0(PyParamGetName, CFunctionParameterDefVtab, GetName)
TP_PYFORM0(PyGetTypeExpr, CFunctionParameterDefVtab, GetTypeExpr)

// ---------------------------------------------------------------------------
// CArgInfo.

CArgInfoObject *AI(PyObject *o) { return reinterpret_cast<CArgInfoObject *>(o); }

PyObject *ArgInfoNew(PyTypeObject *type, PyObject *, PyObject *) {
  PyObject *o = type->tp_alloc(type, 0);
  if (!o) return nullptr;
  CArgInfoObject *a = AI(o);
  a->name = NoneRef();
  a->value = NoneRef();
  a->prefix = NoneRef();
  a->type_expr = NoneRef();
  return o;
}

int ArgInfoInit(PyObject *self, PyObject *args, PyObject *kwds) {
  if (tvb::ParseTupleArgs("__init__", args, kwds, nullptr, 0, 0, nullptr) < 0) return -1;
  CArgInfoObject *a = AI(self);
  Py_SETREF(a->name, NoneRef());
  Py_SETREF(a->value, NoneRef());
  Py_SETREF(a->prefix, NoneRef());
  Py_SETREF(a->type_expr, NoneRef());
  return 0;
}

int ArgInfoTraverse(PyObject *self, visitproc visit, void *arg) {
  CArgInfoObject *a = AI(self);
  Py_VISIT(a->name);
  Py_VISIT(a->value);
  Py_VISIT(a->prefix);
  Py_VISIT(a->type_expr);
  return 0;
}

int ArgInfoClear(PyObject *self) {
  CArgInfoObject *a = AI(self);
  Py_XSETREF(a->name, NoneRef());
  Py_XSETREF(a->value, NoneRef());
  Py_XSETREF(a->prefix, NoneRef());
  Py_XSETREF(a->type_expr, NoneRef());
  return 0;
}

void ArgInfoDealloc(PyObject *self) {
  PyObject_GC_UnTrack(self);
  CArgInfoObject *a = AI(self);
  Py_CLEAR(a->name);
  Py_CLEAR(a->value);
  Py_CLEAR(a->prefix);
  Py_CLEAR(a->type_expr);
  Py_TYPE(self)->tp_free(self);
}

// Field setters (deleting stores None).
int SetNodeField(PyObject **field, PyObject *v) {
  if (!v) v = Py_None;
  if (CheckTyped(v, &CNode_Type) < 0) return -1;
  Py_SETREF(*field, NewRef(v));
  return 0;
}

PyObject *GetName(PyObject *self, void *) { return NewRef(AI(self)->name); }
PyObject *GetValue(PyObject *self, void *) { return NewRef(AI(self)->value); }
PyObject *GetPrefix(PyObject *self, void *) { return NewRef(AI(self)->prefix); }
PyObject *GetTypeExpr(PyObject *self, void *) { return NewRef(AI(self)->type_expr); }
int SetName(PyObject *self, PyObject *v, void *) { return SetNodeField(&AI(self)->name, v); }
int SetValue(PyObject *self, PyObject *v, void *) { return SetNodeField(&AI(self)->value, v); }
int SetTypeExpr(PyObject *self, PyObject *v, void *) { return SetNodeField(&AI(self)->type_expr, v); }
int SetPrefix(PyObject *self, PyObject *v, void *) {
  if (!v) v = Py_None;
  if (v != Py_None && !PyUnicode_Check(v)) {
    tvb::RaiseExpected("unicode", v);
    return -1;
  }
  Py_SETREF(AI(self)->prefix, NewRef(v));
  return 0;
}

PyGetSetDef kArgInfoGetSet[] = {
    {"name", GetName, SetName, nullptr, nullptr},
    {"value", GetValue, SetValue, nullptr, nullptr},
    {"prefix", GetPrefix, SetPrefix, nullptr, nullptr},
    {"type_expr", GetTypeExpr, SetTypeExpr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject *ArgInfoReduce(PyObject *self, PyObject *) {
  CArgInfoObject *a = AI(self);
  return Reduce(self, "_RestoreCArgInfo", PyTuple_Pack(4, a->name, a->value, a->prefix, a->type_expr));
}

PyObject *ArgInfoSetState(PyObject *self, PyObject *state) {
  if (!PyTuple_Check(state) || PyTuple_GET_SIZE(state) != 4) {
    PyErr_SetString(PyExc_ValueError, "invalid state of an argument record");
    return nullptr;
  }
  if (SetName(self, PyTuple_GET_ITEM(state, 0), nullptr) < 0 ||
      SetValue(self, PyTuple_GET_ITEM(state, 1), nullptr) < 0 ||
      SetPrefix(self, PyTuple_GET_ITEM(state, 2), nullptr) < 0 ||
      SetTypeExpr(self, PyTuple_GET_ITEM(state, 3), nullptr) < 0)
    return nullptr;
  Py_RETURN_NONE;
}

PyMethodDef kArgInfoMethods[] = {
    {"__reduce__", ArgInfoReduce, METH_NOARGS, nullptr},
    {"__setstate__", ArgInfoSetState, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyObject *NewArgInfo() { return ArgInfoNew(&CArgInfo_Type, nullptr, nullptr); }

// Stores `v` (a new reference or null) into a node field of the record.
int PutNode(PyObject *rec, PyObject **field, PyObject *v) {
  if (!v) return -1;
  (void)rec;
  int rc = SetNodeField(field, v);
  Py_DECREF(v);
  return rc;
}

int PutPrefix(PyObject *rec, PyObject *v) {
  if (!v) return -1;
  int rc = SetPrefix(rec, v, nullptr);
  Py_DECREF(v);
  return rc;
}

// ---------------------------------------------------------------------------
// Module functions.

PyObject *PyGetUsedArgInfoList(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"node", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("GetUsedArgInfoList", args, nargs, kwnames, kw, 1, 1, a) < 0 ||
      CheckArg(a[0], &CNode_Type, "node") < 0)
    return nullptr;
  return GetUsedArgInfoListImpl(a[0]);
}

PyObject *PyGetDefiningArgInfoList(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"node", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("GetDefiningArgInfoList", args, nargs, kwnames, kw, 1, 1, a) < 0 ||
      CheckArg(a[0], &CNode_Type, "node") < 0)
    return nullptr;
  return GetDefiningArgInfoListImpl(a[0]);
}

// The fields of a record under way: fresh Nones, taken by a sink, released.
void FreshFields(ParamFields &f) { f = ParamFields{NoneRef(), NoneRef(), NoneRef(), NoneRef()}; }

// Stores `v` (a new reference or null) into a node field, as the record's
// setter does: 0, or -1.
int PutNodeField(PyObject **field, PyObject *v) {
  if (!v) return -1;
  int rc = SetNodeField(field, v);
  Py_DECREF(v);
  return rc;
}

// Hands a finished record's fields to the sink, which takes them; `f` is
// left fresh.
int EmitRecord(ParamSink &sink, ParamFields &f) {
  ParamFields taken = f;
  FreshFields(f);
  return sink.Record(taken);
}

// Scans a defining argument list node (steps of the parameter scan).
int ScanDefiningList(CNodeObject *node, ParamSink &sink) {
  if (node->fChildren == Py_None) {
    NotIterable();
    return -1;
  }
  ParamFields cur;
  FreshFields(cur);
  bool after_eq = false, after_colon = false;
  int rc = 0;
  for (Py_ssize_t i = 0; rc == 0 && node->fChildren != Py_None && i < PyList_GET_SIZE(node->fChildren); i++) {
    PyObject *child = NewRef(PyList_GET_ITEM(node->fChildren, i));
    PyObject *text = ChildTextOf(child);
    if (!text) {
      rc = -1;
    } else if (IsA(child, &CFunctionParameterDef_Type)) {
      CFunctionParameterDefVtab *vt = Vt<CFunctionParameterDefVtab>(N(child));
      PyObject *nested = vt->GetNestedListNode(N(child), 0);
      if (!nested) {
        rc = -1;
      } else if (nested == Py_None) {
        rc = PutNodeField(&cur.name, vt->GetName(N(child), 0));
        if (rc == 0) rc = PutNodeField(&cur.type_expr, vt->GetTypeExpr(N(child), 0));
      } else {
        PyObject *inner = ChildAt(N(child), 1);
        PyObject *sub = inner ? GetDefiningArgInfoListImpl(inner) : nullptr;
        Py_XDECREF(inner);
        rc = sub ? sink.Nested(sub) : -1;
      }
      Py_XDECREF(nested);
    } else if (TextIs(text, ",")) {
      if (cur.name != Py_None || cur.prefix != Py_None) rc = EmitRecord(sink, cur);
      after_eq = after_colon = false;
    } else if (TextIs(text, "*") || TextIs(text, "**")) {
      rc = PutPrefixField(&cur.prefix, NewRef(text));
    } else if (TextIs(text, "=")) {
      after_eq = true;
    } else if (TextIs(text, ":")) {
      after_colon = true;
    } else if (TextIs(text, "/")) {
      // the end of the positional-only parameters leaves no record
    } else if (after_eq) {
      rc = PutNodeField(&cur.value, NewRef(child));
    } else if (after_colon) {
      rc = PutNodeField(&cur.type_expr, NewRef(child));
    } else if (IsA(child, &CNameLiteral_Type)) {
      rc = PutNodeField(&cur.name, NewRef(child));
    } else if (tvb::AssertionsEnabled() && !TextIs(text, "(") && !TextIs(text, ")")) {
      PyObject *msg = PyUnicode_FromFormat("Text is not ( or ): text = %R, type(child) = %R", text,
                                           reinterpret_cast<PyObject *>(Py_TYPE(child)));
      if (msg) {
        PyErr_SetObject(PyExc_AssertionError, msg);
        Py_DECREF(msg);
      }
      rc = -1;
    }
    Py_DECREF(child);
  }
  if (rc == 0 && (cur.name != Py_None || cur.prefix != Py_None)) rc = EmitRecord(sink, cur);
  ClearFields(cur);
  return rc;
}

// The sink of GetDefiningArgInfoList: a CArgInfo record per record, the
// nested lists as they are.
struct RecordListSink final : ParamSink {
  PyObject *list;
  explicit RecordListSink(PyObject *l) : list(l) {}
  int Record(ParamFields &f) override {
    PyObject *rec = NewArgInfo();
    if (!rec) {
      ClearFields(f);
      return -1;
    }
    CArgInfoObject *a = AI(rec);
    Py_SETREF(a->name, f.name);
    Py_SETREF(a->value, f.value);
    Py_SETREF(a->prefix, f.prefix);
    Py_SETREF(a->type_expr, f.type_expr);
    int rc = PyList_Append(list, rec);
    Py_DECREF(rec);
    return rc;
  }
  int Nested(PyObject *sub) override { return tvb::AppendNew(list, sub); }
};

}  // namespace

void ClearFields(ParamFields &f) {
  Py_DECREF(f.name);
  Py_DECREF(f.value);
  Py_DECREF(f.prefix);
  Py_DECREF(f.type_expr);
}

int PutPrefixField(PyObject **field, PyObject *v) {
  if (!v) return -1;
  int rc = 0;
  if (v != Py_None && !PyUnicode_Check(v)) {
    tvb::RaiseExpected("unicode", v);
    rc = -1;
  } else {
    Py_SETREF(*field, NewRef(v));
  }
  Py_DECREF(v);
  return rc;
}

PyObject *GetUsedArgInfoListImpl(PyObject *node) {
  PyObject *result = PyList_New(0);
  if (!result) return nullptr;
  if (IsA(node, &CUsedArglistNode_Type) || IsA(node, &CTestListStarExpr_Type)) {
    CNodeObject *n = N(node);
    if (n->fChildren == Py_None) {
      Py_DECREF(result);
      return NotIterable();
    }
    PyObject *cur = NewArgInfo();
    int rc = cur ? 0 : -1;
    for (Py_ssize_t i = 0; rc == 0 && n->fChildren != Py_None && i < PyList_GET_SIZE(n->fChildren); i++) {
      PyObject *child = NewRef(PyList_GET_ITEM(n->fChildren, i));
      CArgInfoObject *c = AI(cur);
      if (!IsNode(child)) {
        CannotConvert(child, &CNode_Type);
        rc = -1;
      } else if (TextIs(N(child)->fText, ",")) {
        PyObject *fresh = NewArgInfo();
        if (!fresh || PyList_Append(result, cur) < 0) {
          Py_XDECREF(fresh);
          rc = -1;
        } else {
          Py_SETREF(cur, fresh);
        }
      } else if (TextIs(N(child)->fText, "*") || TextIs(N(child)->fText, "**")) {
        rc = PutPrefix(cur, NewRef(N(child)->fText));
      } else if (IsA(child, &CSingleUsedArgumentNode_Type)) {
        CSingleUsedArgumentNodeVtab *vt = Vt<CSingleUsedArgumentNodeVtab>(N(child));
        rc = PutPrefix(cur, vt->GetPrefix(N(child), 0));
        if (rc == 0) rc = PutNode(cur, &c->name, vt->GetName(N(child), 0));
        if (rc == 0) rc = PutNode(cur, &c->value, vt->GetValue(N(child), 0));
      } else {
        rc = PutNode(cur, &c->value, NewRef(child));
      }
      Py_DECREF(child);
    }
    if (rc == 0 && AI(cur)->value != Py_None && PyList_Append(result, cur) < 0) rc = -1;
    Py_XDECREF(cur);
    if (rc < 0) Py_CLEAR(result);
    return result;
  }
  PyObject *rec = NewArgInfo();
  int rc = rec ? 0 : -1;
  if (rc == 0 && IsA(node, &CSingleUsedArgumentNode_Type)) {
    CSingleUsedArgumentNodeVtab *vt = Vt<CSingleUsedArgumentNodeVtab>(N(node));
    rc = PutNode(rec, &AI(rec)->name, vt->GetName(N(node), 0));
    if (rc == 0) rc = PutNode(rec, &AI(rec)->value, vt->GetValue(N(node), 0));
  } else if (rc == 0) {
    rc = PutNode(rec, &AI(rec)->value, NewRef(node));
  }
  if (rc == 0) rc = PyList_Append(result, rec);
  Py_XDECREF(rec);
  if (rc < 0) Py_CLEAR(result);
  return result;
}

int ScanDefiningParams(PyObject *node_in, ParamSink &sink) {
  if (EnterDeepCall(" while reading a parameter list")) return -1;
  PyObject *node = NewRef(node_in);
  int rc = -1;
  if (IsA(node, &CParametersNode_Type)) {
    Py_ssize_t n = ChildLen(N(node));
    if (n < 0) goto done;
    if (n == 2) {
      rc = 0;
      goto done;
    }
    PyObject *inner = ChildAt(N(node), 1);
    if (!inner) goto done;
    Py_SETREF(node, inner);
  }
  if (IsA(node, &CDefiningArglistNode_Type)) {
    rc = ScanDefiningList(N(node), sink);
  } else if (IsA(node, &CFunctionParameterDef_Type)) {
    CFunctionParameterDefVtab *vt = Vt<CFunctionParameterDefVtab>(N(node));
    PyObject *nested = vt->GetNestedListNode(N(node), 0);
    if (!nested) goto done;
    if (nested == Py_None) {
      ParamFields f;
      FreshFields(f);
      rc = PutNodeField(&f.name, vt->GetName(N(node), 0));
      if (rc == 0) rc = PutNodeField(&f.type_expr, vt->GetTypeExpr(N(node), 0));
      if (rc == 0) rc = EmitRecord(sink, f);
      ClearFields(f);
    } else {
      PyObject *sub = GetDefiningArgInfoListImpl(nested);
      rc = sub ? sink.Nested(sub) : -1;
    }
    Py_DECREF(nested);
  } else {
    if (tvb::AssertionsEnabled() && !IsA(node, &CNameLiteral_Type)) {
      if (node == Py_None) {
        NoneHasNoAttr("fText");
      } else {
        PyObject *t = PyTuple_Pack(2, node, N(node)->fText);
        if (t) {
          PyErr_SetObject(PyExc_AssertionError, t);
          Py_DECREF(t);
        }
      }
      goto done;
    }
    ParamFields f;
    FreshFields(f);
    rc = PutNodeField(&f.name, NewRef(node));
    if (rc == 0) rc = EmitRecord(sink, f);
    ClearFields(f);
  }
done:
  Py_DECREF(node);
  Py_LeaveRecursiveCall();
  return rc;
}

PyObject *ArgInfoFromFields(const ParamFields &f) {
  PyObject *rec = NewArgInfo();
  if (!rec) return nullptr;
  CArgInfoObject *a = AI(rec);
  Py_SETREF(a->name, NewRef(f.name));
  Py_SETREF(a->value, NewRef(f.value));
  Py_SETREF(a->prefix, NewRef(f.prefix));
  Py_SETREF(a->type_expr, NewRef(f.type_expr));
  return rec;
}

PyObject *GetDefiningArgInfoListImpl(PyObject *node) {
  PyObject *list = PyList_New(0);
  if (!list) return nullptr;
  RecordListSink sink(list);
  if (ScanDefiningParams(node, sink) < 0) Py_CLEAR(list);
  return list;
}

PyMethodDef kArgFunctions[] = {
    {"GetDefiningArgInfoList", TP_FASTCALL(PyGetDefiningArgInfoList),
     " Get an arg info list from a node that defines arg names -- after\n    def <name> or lambda "},
    {"GetUsedArgInfoList", TP_FASTCALL(PyGetUsedArgInfoList),
     " Get an arg info list from a node that uses args -- <value>(<arg-list>) "},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject CArgInfo_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tervan.treeprobe.CArgInfo",
    .tp_basicsize = sizeof(CArgInfoObject),
    .tp_dealloc = ArgInfoDealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = " Plain data object to contain info about a single argument.  Used for \n    both defining arg lists and "
              "used arg list. ",
    .tp_traverse = ArgInfoTraverse,
    .tp_clear = ArgInfoClear,
    .tp_methods = kArgInfoMethods,
    .tp_getset = kArgInfoGetSet,
    .tp_init = ArgInfoInit,
    .tp_new = ArgInfoNew,
};

namespace {

PyMethodDef kUsedArgMethods[] = {
    {"GetPrefix", PyArgGetPrefix, METH_NOARGS, nullptr},
    {"GetName", PyArgGetName, METH_NOARGS, nullptr},
    {"GetValue", PyArgGetValue, METH_NOARGS,
     " Get the value; note that it can return self in the case of a\n        generator expression such as "
     "foo(i for i in range(9)). "},
    {"IsUnparenthesizedGenExpr", PyIsUnparenthesizedGenExpr, METH_NOARGS,
     " Returns whether this arg is a gen expression with no () of its own\n        -- e.g. the 2nd arg in foo(a, i "
     "for i in range(9)) but not\n        foo(a, (i for i in range(9)))"},
    {"GetNameAssigned", PyGetNameAssigned, METH_NOARGS, nullptr},
    {"GetNamedRightHandExpression", PyGetNamedRightHandExpression, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef kParamMethods[] = {
    {"GetNestedListNode", PyGetNestedListNode, METH_NOARGS, nullptr},
    {"GetName", PyParamGetName, METH_NOARGS, nullptr},
    {"GetTypeExpr", PyGetTypeExpr, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int InitArgTypes() {
  for (PyTypeObject *t : {&CDefiningArglistNode_Type, &CUsedArglistNode_Type, &CParametersNode_Type})
    RegisterNodeVtab(t, &gCNodeVtab);
  gCSingleUsedArgumentNodeVtab = {gCNodeVtab,      ArgGetPrefixImpl,    ArgGetNameImpl,
                                  ArgGetValueImpl, IsUnparenthesizedGenExprImpl, GetNameAssignedImpl,
                                  GetNamedRightHandExpressionImpl};
  RegisterNodeVtab(&CSingleUsedArgumentNode_Type, &gCSingleUsedArgumentNodeVtab);
  CSingleUsedArgumentNode_Type.tp_methods = kUsedArgMethods;
  gCFunctionParameterDefVtab = {gCNodeVtab, GetNestedListNodeImpl, ParamGetNameImpl, GetTypeExprImpl};
  RegisterNodeVtab(&CFunctionParameterDef_Type, &gCFunctionParameterDefVtab);
  CFunctionParameterDef_Type.tp_methods = kParamMethods;
  return 0;
}

}  // namespace treeprobe
