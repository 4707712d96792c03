// Statement nodes (assignments, definitions, compound statements and their
// clauses, declarations, decorators), import statements with their name
// records, match and case statements, and type parameters.
#include "tervan/treeprobe/tp_methods.h"

namespace treeprobe {

// Answers questions about parsed statements by child position: a getter checks the child count or
// a marker token, then returns a child, its text or a list, with None or an empty list for many
// absent optional parts. Typed getters sit in vtables that begin with a copy of the common node
// vtable, and many look for a Python override first unless skip_dispatch is set. Import getters
// find their names and pass them to shared helpers that build CAsName records. InitStmtTypes must
// run after gCNodeVtab is filled and before the types are readied.
CExprStmtVtab gCExprStmtVtab;
CAnnotatedAssignNodeVtab gCAnnotatedAssignNodeVtab;
CReturnStmtVtab gCReturnStmtVtab;
CDelStmtVtab gCDelStmtVtab;
CNameListStmtVtab gCGlobalStmtVtab;
CNameListStmtVtab gCNonlocalStmtVtab;
CTestStmtVtab gCIfStmtVtab;
CTestStmtVtab gCMatchStmtVtab;
CForStmtVtab gCForStmtVtab;
CWithStmtVtab gCWithStmtVtab;
CWithItemVtab gCWithItemVtab;
CExceptClauseVtab gCExceptClauseVtab;
CFuncdefStmtVtab gCFuncdefStmtVtab;
CClassdefStmtVtab gCClassdefStmtVtab;
CSingleDecoratorVtab gCSingleDecoratorVtab;
CCaseStmtVtab gCCaseStmtVtab;

namespace {

// Text of child i through the node's GetChildText slot (new reference).
PyObject *SlotChildText(CNodeObject *n, Py_ssize_t i) { return n->vtab->GetChildText(n, i, 0); }

// Whether the text of child i (GetChildText) is `lit`: 1 / 0, -2.
int ChildTextIs(CNodeObject *n, Py_ssize_t i, const char *lit) {
  // The slot returns a new reference, released once the comparison is done. The error value -2 is
  // negative so that callers can separate it from both answers with a single test below zero.
  PyObject *t = SlotChildText(n, i);
  if (!t) return -2;
  int r = TextIs(t, lit);
  Py_DECREF(t);
  return r;
}

// ---------------------------------------------------------------------------
// CExprStmt and CAnnotatedAssignNode.

TP_PYFORM0_INT(PyGetEqualCount, CExprStmtVtab, GetEqualCount)
TP_PYFORM0(PyGetAnnotatedAssignNode, CExprStmtVtab, GetAnnotatedAssignNode)
TP_PYFORM0(PyGetInitialTestExpr, CExprStmtVtab, GetInitialTestExpr)
PyObject *PyExprStmtGetPostEqualsTestExpr(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                          PyObject *kwnames) {
  static const char *const kw[] = {"equal_num", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("GetPostEqualsTestExpr", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  // The final 1 turns off the override lookup. Without it, a Python override calling the base
  // method would arrive here, be dispatched back to itself and recurse without end.
  return Vt<CExprStmtVtab>(N(self))->GetPostEqualsTestExpr(N(self), a[0], 1);
}

// Counts direct children whose text is exactly "=": "a = b = c" gives 2, and "a += b" gives 0
// because "+=" is a different token. An "=" inside a call's arguments sits deeper in the tree and
// is not seen. Errors return -2, since 0 is a valid count.
int GetEqualCountImpl(CNodeObject *self, int skip_dispatch) {
  TP_DISPATCH0_INT(CExprStmt_Type, GetEqualCount, PyGetEqualCount)
  if (self->fChildren == Py_None) {
    NotIterable();
    return -2;
  }
  int count = 0;
  for (Py_ssize_t i = 0; i < Count(self); i++) {
    PyObject *c = PyList_GET_ITEM(self->fChildren, i);
    // The children are held in an ordinary Python list, so the type is checked before the element
    // is cast to a node.
    if (!IsNode(c)) {
      CannotConvert(c, &CNode_Type);
      return -2;
    }
    if (TextIs(N(c)->fText, "=")) count++;
  }
  return count;
}

// In "x: int = 3" the annotation part is one node at index 1, after the target. In "x = 3" index 1
// holds the "=" token, which fails the type test and becomes None.
PyObject *GetAnnotatedAssignNodeImpl(CNodeObject *self, int skip_dispatch) {
  TP_DISPATCH0(CExprStmt_Type, GetAnnotatedAssignNode, PyGetAnnotatedAssignNode)
  PyObject *c = ChildAt(self, 1);
  if (c && !IsA(c, &CAnnotatedAssignNode_Type)) Py_SETREF(c, NoneRef());
  return c;
}

PyObject *GetInitialTestExprImpl(CNodeObject *self, int skip_dispatch) {
  TP_DISPATCH0(CExprStmt_Type, GetInitialTestExpr, PyGetInitialTestExpr)
  return ChildAt(self, 0);
}

// Operands and "=" signs alternate, so the expression after sign k, counted from 0, is at 2k + 2.
// In "a = b = c" k = 0 gives index 2, which is b, and k = 1 gives index 4, which is c; k = 2 gives
// 6, past the five children, and raises ValueError.
PyObject *ExprStmtGetPostEqualsTestExprImpl(CNodeObject *self, PyObject *equal_num, int skip_dispatch) {
  if (!skip_dispatch && MayOverride(self)) {
    PyObject *r;
    if (CallOverride(O(self), &CExprStmt_Type, "GetPostEqualsTestExpr",
                     reinterpret_cast<void *>(PyExprStmtGetPostEqualsTestExpr), &equal_num, 1, &r))
      return r;
  }
  if (PyLong_CheckExact(equal_num) && PyList_CheckExact(self->fChildren)) {
    // The usual small index, worked out without int objects.
    int overflow = 0;
    long k = PyLong_AsLongAndOverflow(equal_num, &overflow);
    // The bound of 2^28 keeps 2k + 2 well inside Py_ssize_t even where that is 32 bits wide.
    // Negative numbers and larger ones take the general path below.
    if (!overflow && k >= 0 && k < (1L << 28)) {
      const Py_ssize_t pos = 2 * static_cast<Py_ssize_t>(k) + 2;
      if (pos >= PyList_GET_SIZE(self->fChildren)) {
        PyErr_SetString(PyExc_ValueError, "Not enough ='s");
        return nullptr;
      }
      return NewRef(PyList_GET_ITEM(self->fChildren, pos));
    }
  }
  // The general path repeats the formula with Python arithmetic, so it also accepts int subclasses
  // and values too big for a C long.
  PyObject *two = PyLong_FromLong(2);
  PyObject *twice = two ? PyNumber_Multiply(equal_num, two) : nullptr;
  PyObject *pos = twice ? PyNumber_Add(twice, two) : nullptr;
  Py_XDECREF(two);
  Py_XDECREF(twice);
  if (!pos) return nullptr;
  Py_ssize_t n = ChildLen(self);
  PyObject *r = nullptr;
  if (n >= 0) {
    PyObject *len = PyLong_FromSsize_t(n);
    // Comparing as Python objects lets an enormous index raise the same ValueError as a slightly
    // too large one, before the subscript could fail with a different exception.
    int ge = len ? PyObject_RichCompareBool(pos, len, Py_GE) : -1;
    Py_XDECREF(len);
    if (ge > 0)
      PyErr_SetString(PyExc_ValueError, "Not enough ='s");
    else if (ge == 0)
      r = PyObject_GetItem(self->fChildren, pos);
  }
  Py_DECREF(pos);
  return r;
}

PyObject *PyGetAugAssignOp(PyObject *self, PyObject *) {
  return ExprStmtAugAssignOp(self);
}

}  // namespace

// Compares the token at index 1 with the listed operators. On a match the text reference already
// held is handed to the caller; otherwise it is released and None is returned, as happens for the
// "=" of a plain assignment.
PyObject *ExprStmtAugAssignOp(PyObject *self) {
  static const char *const kOps[] = {"+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=", "<<=", ">>=", "**=", "//="};
  PyObject *t = SlotChildText(N(self), 1);
  if (!t) return nullptr;
  for (const char *op : kOps)
    if (TextIs(t, op)) return t;
  Py_DECREF(t);
  return NoneRef();
}

namespace {

TP_PYFORM0(PyGetTypeHintNode, CAnnotatedAssignNodeVtab, GetTypeHintNode)
TP_PYFORM0(PyAnnGetPostEqualsTestExpr, CAnnotatedAssignNodeVtab, GetPostEqualsTestExpr)

PyObject *GetTypeHintNodeImpl(CNodeObject *self, int skip_dispatch) {
  TP_DISPATCH0(CAnnotatedAssignNode_Type, GetTypeHintNode, PyGetTypeHintNode)
  return ChildAt(self, 1);
}

// The annotation node holds ":", the type, "=" and the value. With "x: int = 3" there are four
// children and the value is at index 3; with "x: int" there are two, so the result is None.
PyObject *AnnGetPostEqualsTestExprImpl(CNodeObject *self, int skip_dispatch) {
  TP_DISPATCH0(CAnnotatedAssignNode_Type, GetPostEqualsTestExpr, PyAnnGetPostEqualsTestExpr)
  Py_ssize_t n = ChildLen(self);
  if (n < 0) return nullptr;
  if (n < 4) return NoneRef();
  return ChildAt(self, 3);
}

// ---------------------------------------------------------------------------
// CReturnStmt, CDelStmt, CGlobalStmt, CNonlocalStmt, CIfStmt, CMatchStmt.

TP_PYFORM0(PyReturnGetValue, CReturnStmtVtab, GetValue)
PyObject *ReturnGetValueImpl(CNodeObject *self, int skip_dispatch) {
  TP_DISPATCH0(CReturnStmt_Type, GetValue, PyReturnGetValue)
  Py_ssize_t n = ChildLen(self);
  if (n < 0) return nullptr;
  // A "return" without a value has no child at index 1, which is reported as None and not as an
  // error.
  if (n < 2) return NoneRef();
  return ChildAt(self, 1);
}

TP_PYFORM0(PyGetExpressions, CDelStmtVtab, GetExpressions)
PyObject *GetExpressionsImpl(CNodeObject *self, int skip_dispatch) {
  TP_DISPATCH0(CDelStmt_Type, GetExpressions, PyGetExpressions)
  Py_ssize_t n = ChildLen(self);
  if (n < 0) return nullptr;
  // "del" followed by its target part makes exactly two children, so another count yields an empty
  // list.
  if (n != 2) return PyList_New(0);
  PyObject *e = ChildAt(self, 1);
  if (!e) return nullptr;
  PyObject *list = nullptr;
  // A single target, as in "del a", is wrapped in a one-element list. For "del a, b" the targets
  // share one CTestListStarExpr node, and its subexpressions are listed separately. Callers get a
  // list in both cases.
  if (!IsA(e, &CTestListStarExpr_Type)) {
    list = PyList_New(1);
    if (list) PyList_SET_ITEM(list, 0, NewRef(e));
  } else {
    // Count and elements are fetched by Python method name, so overrides in a subclass take part.
    // The list is created only after the count converts cleanly, and this also keeps the loop from
    // running after a failure.
    PyObject *cnt = PyObject_CallMethodNoArgs(e, S("GetSubExprCount"));
    Py_ssize_t c = -1;
    if (cnt && tvb::AsSsize(cnt, &c) == 0) list = PyList_New(0);
    Py_XDECREF(cnt);
    for (Py_ssize_t i = 0; list && i < c; i++) {
      PyObject *x = PyObject_CallMethod(e, "GetSubExpr", "n", i);
      if (tvb::AppendNew(list, x) < 0) Py_CLEAR(list);
    }
  }
  Py_DECREF(e);
  return list;
}

// Shared by the global and nonlocal getters, which differ in the type used for override lookup.
// For "global a, b" the scan starts at 1 to pass the keyword, keeps the name literals a and b, and
// drops the comma because it is not a CNameLiteral.
PyObject *NameListImpl(CNodeObject *self) {
  Py_ssize_t n = ChildLen(self);
  if (n < 0) return nullptr;
  PyObject *list = PyList_New(0);
  for (Py_ssize_t i = 1; list && i < Count(self); i++) {
    PyObject *c = PyList_GET_ITEM(self->fChildren, i);
    if (!IsNode(c)) {
      CannotConvert(c, &CNode_Type);
      Py_CLEAR(list);
    } else if (IsA(c, &CNameLiteral_Type) && PyList_Append(list, N(c)->fText) < 0) {
      Py_CLEAR(list);
    }
  }
  return list;
}

TP_PYFORM0(PyGlobalNames, CNameListStmtVtab, GetUtf8NameList)
TP_PYFORM0(PyNonlocalNames, CNameListStmtVtab, GetUtf8NameList)
PyObject *GlobalNamesImpl(CNodeObject *self, int skip_dispatch) {
  TP_DISPATCH0(CGlobalStmt_Type, GetUtf8NameList, PyGlobalNames)
  return NameListImpl(self);
}
PyObject *NonlocalNamesImpl(CNodeObject *self, int skip_dispatch) {
  TP_DISPATCH0(CNonlocalStmt_Type, GetUtf8NameList, PyNonlocalNames)
  return NameListImpl(self);
}

// The tested expression follows the "if" or "match" keyword at index 1. The two slot functions
// ignore skip_dispatch: they read the child directly and do no override lookup.
TP_PYFORM0(PyIfTest, CTestStmtVtab, GetTestExpression)
TP_PYFORM0(PyMatchTest, CTestStmtVtab, GetTestExpression)
PyObject *IfTestImpl(CNodeObject *self, int skip_dispatch) { return TypedChildAt(self, 1, &CExpression_Type); }
PyObject *MatchTestImpl(CNodeObject *self, int skip_dispatch) { return TypedChildAt(self, 1, &CExpression_Type); }

// ---------------------------------------------------------------------------
// CForStmt, CWithStmt, CWithItem, CExceptClause.

TP_PYFORM0(PyForGetTarget, CForStmtVtab, GetTarget)
TP_PYFORM0(PyForGetInExpression, CForStmtVtab, GetInExpression)
TP_PYFORM0(PyForGetBody, CForStmtVtab, GetBody)
TP_PYFORM0(PyForGetElseBody, CForStmtVtab, GetElseBody)

PyObject *ForGetTargetImpl(CNodeObject *self, int skip_dispatch) {
  // The fixed layout is "for", target, "in", expression, ":", body, at indices 0 to 5. The target,
  // expression and body getters therefore read 1, 3 and 5.
  TP_DISPATCH0_TYPED(CForStmt_Type, GetTarget, PyForGetTarget, &CNode_Type)
  return TypedChildAt(self, 1, &CNode_Type);
}
PyObject *ForGetInExpressionImpl(CNodeObject *self, int skip_dispatch) {
  TP_DISPATCH0_TYPED(CForStmt_Type, GetInExpression, PyForGetInExpression, &CNode_Type)
  return TypedChildAt(self, 3, &CNode_Type);
}
PyObject *ForGetBodyImpl(CNodeObject *self, int skip_dispatch) {
  TP_DISPATCH0_TYPED(CForStmt_Type, GetBody, PyForGetBody, &CNode_Type)
  return TypedChildAt(self, 5, &CNode_Type);
}
PyObject *ForGetElseBodyImpl(CNodeObject *self, int skip_dispatch) {
  TP_DISPATCH0_TYPED(CForStmt_Type, GetElseBody, PyForGetElseBody, &CNode_Type)
  Py_ssize_t n = ChildLen(self);
  if (n < 0) return nullptr;
  // An else branch adds "else", ":" and its body to the six children of a plain loop, giving nine,
  // with the else body last.
  if (n != 9) return NoneRef();
  return TypedChildAt(self, -1, &CNode_Type);
}

// Picks out items by type, so the keyword, commas, colon and body are passed over without relying
// on positions. The list takes its own references to the items, in source order.
PyObject *GetWithItemsImpl(CNodeObject *self) {
  if (self->fChildren == Py_None) return NotIterable();
  PyObject *list = PyList_New(0);
  for (Py_ssize_t i = 0; list && i < Count(self); i++) {
    PyObject *c = PyList_GET_ITEM(self->fChildren, i);
    if (IsA(c, &CWithItem_Type) && PyList_Append(list, c) < 0) Py_CLEAR(list);
  }
  return list;
}

// An item such as "f() as g" holds the expression at 0, "as" at 1 and the target at 2.
PyObject *WithItemGetExpressionImpl(CNodeObject *self) { return TypedChildAt(self, 0, &CNode_Type); }
PyObject *WithItemGetTargetImpl(CNodeObject *self) { return TypedChildAt(self, 2, &CNode_Type); }

PyObject *GetExceptionTypeImpl(CNodeObject *self) { return self->vtab->GetChild(self, 1, 0); }

PyObject *ExceptGetTargetImpl(CNodeObject *self) {
  if (self->fChildren == Py_None) return NoneRef();
  Py_ssize_t n = Count(self);
  // A target needs a separator at n - 2 with something before it besides the keyword. "except E as
  // e" has n = 4, so index 2 is "as" and index 3 is the target. "except E" has n = 2 and a bare
  // "except" has n = 1; both stop here with None.
  if (n - 2 < 1) return NoneRef();
  PyObject *t = SlotChildText(self, n - 2);
  if (!t) return nullptr;
  // Both the comma form and the "as" form of naming the exception are accepted.
  bool match = TextIs(t, ",") || TextIs(t, "as");
  Py_DECREF(t);
  if (!match) return NoneRef();
  // The child slot takes a 32-bit index. A larger position is refused here, as the cast below
  // would otherwise change its value.
  if (n - 1 > INT32_MAX) return IndexOutOfRange();
  return self->vtab->GetChild(self, static_cast<int32_t>(n - 1), 0);
}

// ---------------------------------------------------------------------------
// CFuncdefStmt, CClassdefStmt, CSingleDecorator.

TP_PYFORM0(PyGetParameters, CFuncdefStmtVtab, GetParameters)
TP_PYFORM0(PyGetReturnType, CFuncdefStmtVtab, GetReturnType)
TP_PYFORM0(PyGetSuite, CFuncdefStmtVtab, GetSuite)

PyObject *GetFunctionNameImpl(CNodeObject *self) {
  PyObject *t = ChildText(self, 1);
  // ChildText's result is not owned here, in contrast to SlotChildText, so a reference is added
  // before it is returned.
  return t ? NewRef(t) : nullptr;
}

PyObject *GetParametersImpl(CNodeObject *self, int skip_dispatch) {
  return TypedChildAt(self, 2, &CParametersNode_Type);
}

PyObject *GetReturnTypeImpl(CNodeObject *self, int skip_dispatch) {
  // In "def f() -> int: ..." index 3 is "->" and index 4 the type. Without an annotation index 3
  // is the colon, so None results. The count test makes sure that something follows the arrow
  // before index 4 is read.
  PyObject *t = _GetChildText(self, 3, &CNode_Type);
  if (!t) return nullptr;
  bool arrow = TextIs(t, "->");
  Py_DECREF(t);
  if (!arrow || Count(self) < 5) return NoneRef();
  return TypedChildAt(self, 4, &CExpression_Type);
}

PyObject *GetSuiteImpl(CNodeObject *self, int skip_dispatch) {
  // The body is the last child; an empty node has no last child, so it is answered before index -1
  // is used.
  if (Count(self) == 0) return NoneRef();
  return TypedChildAt(self, -1, &CNode_Type);
}

TP_PYFORM0(PyGetClassName, CClassdefStmtVtab, GetClassName)
TP_PYFORM0(PyGetBaseClassList, CClassdefStmtVtab, GetBaseClassList)

PyObject *GetClassNameImpl(CNodeObject *self, int skip_dispatch) { return SlotChildText(self, 1); }

// Separates three headers by their tokens. "class C:" has ":" at index 2 and "class C():" has ")"
// at index 3, and both give an empty list. "class C(A):" has the arguments at index 3, and
// GetUsedArgInfoListImpl turns them into the result.
PyObject *GetBaseClassListImpl(CNodeObject *self, int skip_dispatch) {
  Py_ssize_t n = ChildLen(self);
  if (n < 0) return nullptr;
  // Below four children index 3 does not exist, so this test has to come before the reads of 2 and
  // 3.
  if (n < 4) return PyList_New(0);
  int open = ChildTextIs(self, 2, "(");
  if (open < 0) return nullptr;
  if (!open) return PyList_New(0);
  int close = ChildTextIs(self, 3, ")");
  if (close < 0) return nullptr;
  if (close) return PyList_New(0);
  PyObject *args = TypedChildAt(self, 3, &CNode_Type);
  if (!args) return nullptr;
  PyObject *r = GetUsedArgInfoListImpl(args);
  Py_DECREF(args);
  return r;
}

PyObject *GetDottedNameImpl(CNodeObject *self) { return TypedChildAt(self, 1, &CNode_Type); }

// A decorator with arguments has "@", the name, "(", the arguments and ")" at indices 0 to 4. For
// "@f()" the ")" moves up to index 3, the test at index 4 fails and the list is empty, the same
// answer as for "@f".
PyObject *GetUsedArgListImpl(CNodeObject *self) {
  if (Count(self) <= 4) return PyList_New(0);
  int open = ChildTextIs(self, 2, "(");
  // The closing parenthesis is looked up only after the opening one matched. Errors from either
  // lookup are negative and are checked before the plain "no match" cases.
  int close = open > 0 ? ChildTextIs(self, 4, ")") : 0;
  if (open < 0 || close < 0) return nullptr;
  if (!open || !close) return PyList_New(0);
  PyObject *args = TypedChildAt(self, 3, &CNode_Type);
  if (!args) return nullptr;
  PyObject *r = GetUsedArgInfoListImpl(args);
  Py_DECREF(args);
  return r;
}

// ---------------------------------------------------------------------------
// CCaseStmt, CWithTypeParameters, CTypeParameter.

TP_PYFORM0(PyGetPattern, CCaseStmtVtab, GetPattern)
TP_PYFORM0(PyGetGuard, CCaseStmtVtab, GetGuard)
TP_PYFORM0(PyCaseGetBody, CCaseStmtVtab, GetBody)

PyObject *GetPatternImpl(CNodeObject *self, int skip_dispatch) { return TypedChildAt(self, 1, &CNode_Type); }

// With a guard, the guard node comes right after the pattern: "case", pattern, guard, ":", body.
// Without one, index 2 is the colon. A bare "case x:" line has three children and gives None
// through the count test.
PyObject *GetGuardImpl(CNodeObject *self, int skip_dispatch) {
  Py_ssize_t n = ChildLen(self);
  if (n < 0) return nullptr;
  if (n < 4) return NoneRef();
  int colon = ChildTextIs(self, 2, ":");
  if (colon < 0) return nullptr;
  if (colon) return NoneRef();
  return TypedChildAt(self, 2, &CNode_Type);
}

PyObject *CaseGetBodyImpl(CNodeObject *self, int skip_dispatch) {
  // A case line parsed without its body ends in the colon, so the last child is tested first.
  // Without this check the colon token would be returned as the body.
  PyObject *t = _GetChildText(self, -1, &CNode_Type);
  if (!t) return nullptr;
  bool colon = TextIs(t, ":");
  Py_DECREF(t);
  if (colon) return NoneRef();
  return TypedChildAt(self, -1, &CNode_Type);
}

PyObject *PyGetTypeParameters(PyObject *self, PyObject *) {
  CNodeObject *n = N(self);
  if (n->fChildren == Py_None) return NotSubscriptable();
  // The last child is the statement that the parameters belong to, which
  // GetTypeParameterScopedStatement returns; what precedes it forms the parameter list. The clamp
  // to 0 keeps an empty node from producing a negative slice end.
  Py_ssize_t c = Count(n);
  return PyList_GetSlice(n->fChildren, 0, c > 0 ? c - 1 : 0);
}

PyObject *PyGetTypeParameterScopedStatement(PyObject *self, PyObject *) { return ChildAt(N(self), -1); }

PyObject *PyTypeParamGetName(PyObject *self, PyObject *) {
  CNodeObject *n = N(self);
  Py_ssize_t c = ChildLen(n);
  if (c < 0) return nullptr;
  // One child is a plain name such as "T" at 0, and two are a prefix and name such as "*Ts", with
  // the name at 1. Longer forms end in a sign and a node, so the name is third from the end: index
  // 0 in "T: int", index 1 in "*Ts = X".
  return SlotChildText(n, c == 1 ? 0 : c == 2 ? 1 : -3);
}

PyObject *PyTypeParamGetPrefix(PyObject *self, PyObject *) {
  PyObject *t = SlotChildText(N(self), 0);
  // Joins two exits: a null text passes the exception on, and a star prefix is returned with the
  // reference already held. For an ordinary parameter index 0 is the name itself, which is
  // released in favour of None.
  if (!t || TextIs(t, "*") || TextIs(t, "**")) return t;
  Py_DECREF(t);
  return NoneRef();
}

PyObject *PyGetSpecNode(PyObject *self, PyObject *) {
  CNodeObject *n = N(self);
  Py_ssize_t c = ChildLen(n);
  if (c < 0) return nullptr;
  // A bound or default needs a sign and a node after the name, so three children are the least
  // that can hold one. "*Ts" has two and gives None.
  if (c < 3) return NoneRef();
  return ChildAt(n, -1);
}

// ---------------------------------------------------------------------------
// CAsName.

CAsNameObject *A(PyObject *o) { return reinterpret_cast<CAsNameObject *>(o); }

// Both fields are set to None on creation, so they are not null even when a subclass skips
// __init__. The other methods here use the fields without null checks and depend on that.
PyObject *AsNameNew(PyTypeObject *type, PyObject *, PyObject *) {
  PyObject *o = type->tp_alloc(type, 0);
  if (!o) return nullptr;
  A(o)->module_name = NoneRef();
  A(o)->as_name = NoneRef();
  return o;
}

int AsNameInit(PyObject *self, PyObject *args, PyObject *kwds) {
  if (tvb::ParseTupleArgs("__init__", args, kwds, nullptr, 0, 0, nullptr) < 0) return -1;
  // The constructor takes no arguments. Calling __init__ again on a filled record resets both
  // names to None, and Py_SETREF releases the old values.
  Py_SETREF(A(self)->module_name, NoneRef());
  Py_SETREF(A(self)->as_name, NoneRef());
  return 0;
}

void AsNameDealloc(PyObject *self) {
  Py_CLEAR(A(self)->module_name);
  Py_CLEAR(A(self)->as_name);
  Py_TYPE(self)->tp_free(self);
}

PyObject *AsNameReduce(PyObject *self, PyObject *) {
  // The pair is packed in the order that __setstate__ reads it: module name, then alias. A change
  // to one has to be made to the other.
  return Reduce(self, "_RestoreCAsName", PyTuple_Pack(2, A(self)->module_name, A(self)->as_name));
}

PyObject *AsNameSetState(PyObject *self, PyObject *state) {
  // Shape and name type are both checked before a field is replaced, so a rejected state leaves
  // the record as it was.
  if (!PyTuple_Check(state) || PyTuple_GET_SIZE(state) != 2) {
    PyErr_SetString(PyExc_ValueError, "invalid state of an imported name record");
    return nullptr;
  }
  PyObject *mod = PyTuple_GET_ITEM(state, 0);
  if (mod != Py_None && !PyUnicode_Check(mod)) {
    tvb::RaiseExpected("unicode", mod);
    return nullptr;
  }
  Py_SETREF(A(self)->module_name, NewRef(mod));
  Py_SETREF(A(self)->as_name, NewRef(PyTuple_GET_ITEM(state, 1)));
  Py_RETURN_NONE;
}

PyMethodDef kAsNameMethods[] = {
    {"__reduce__", AsNameReduce, METH_NOARGS, nullptr},
    {"__setstate__", AsNameSetState, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------
// Import statements.

PyObject *ImportNamesGetAsNameList(PyObject *self, PyObject *) {
  return ImportNamesAsNameList(self);
}

}  // namespace

// The names follow the "import" keyword at index 1, either as one name node or as a
// comma-separated list node; ProcessAsNamesList tells the two apart.
PyObject *ImportNamesAsNameList(PyObject *self) {
  PyObject *names = ChildAt(N(self), 1);
  if (!names) return nullptr;
  PyObject *r = ProcessAsNamesList(names);
  Py_DECREF(names);
  return r;
}

namespace {

// self._GetImportIndex() by Python attribute (-2 with the exception set).
Py_ssize_t ImportIndexOf(PyObject *self) {
  // The exact type cannot have a subclass override, so the token search is called directly. A
  // subclass goes through the Python method, and its answer is converted back. Here -1 means that
  // the token was not found and -2 that an exception is set.
  if (Py_IS_TYPE(self, &CFromImportStmt_Type)) return GetMatchingChildToken(N(self), S("import"));
  PyObject *r = PyObject_CallMethodNoArgs(self, S("_GetImportIndex"));
  if (!r) return -2;
  Py_ssize_t i;
  int rc = tvb::AsSsize(r, &i);
  Py_DECREF(r);
  return rc < 0 ? -2 : i;
}

PyObject *PyGetImportIndex(PyObject *self, PyObject *) {
  // Not finding the token is an ordinary result and reaches Python as -1; only -2 becomes an
  // exception.
  Py_ssize_t i = GetMatchingChildToken(N(self), S("import"));
  if (i == -2) return nullptr;
  return PyLong_FromSsize_t(i);
}

PyObject *PyGetImportStar(PyObject *self, PyObject *) {
  return FromImportStar(self);
}

}  // namespace

PyObject *FromImportStar(PyObject *self) {
  CNodeObject *n = N(self);
  Py_ssize_t c = n->vtab->GetChildCount(n, 0);
  // A count of 0 can mean no children or a failure, so the error indicator decides which it is.
  if (c == 0 && PyErr_Occurred()) return nullptr;
  // A star import needs at least "from", "import" and the star, so shorter nodes answer False
  // without looking at the last child.
  if (c < 3) return Bool(0);
  PyObject *last = TypedChildAt(n, -1, &CNode_Type);
  if (!last) return nullptr;
  // The last element is tested for None before its text field is read through the node layout.
  if (last == Py_None) {
    Py_DECREF(last);
    return NoneHasNoAttr("fText");
  }
  int star = TextIs(N(last)->fText, "*");
  Py_DECREF(last);
  return Bool(star);
}

namespace {

PyObject *PyGetFromString(PyObject *self, PyObject *) {
  return FromImportFromString(self);
}

}  // namespace

PyObject *FromImportFromString(PyObject *self) {
  Py_ssize_t i = ImportIndexOf(self);
  if (i == -2) return nullptr;
  // Something must stand between "from" at 0 and "import", so the lowest useful index is 2. The -1
  // for a missing token also ends here with None.
  if (i < 2) return NoneRef();
  CNodeObject *n = N(self);
  if (n->fChildren == Py_None) return NotSubscriptable();
  // The slice takes in the dots as well as the name. "from ..a import b" with its dots as separate
  // tokens has "import" at index 4, and children 1 to 3 join to "..a".
  PyObject *part = PyList_GetSlice(n->fChildren, 1, i);
  if (!part) return nullptr;
  PyObject *r = TextForImportName(part);
  Py_DECREF(part);
  return r;
}

namespace {

PyObject *FromImportGetAsNameList(PyObject *self, PyObject *) {
  return FromImportAsNameList(self);
}

}  // namespace

PyObject *FromImportAsNameList(PyObject *self) {
  Py_ssize_t i = ImportIndexOf(self);
  if (i == -2) return nullptr;
  CNodeObject *n = N(self);
  // The names normally come right after the "import" token.
  PyObject *names = ChildAt(n, i + 1);
  if (!names) return nullptr;
  PyObject *t = ChildTextOf(names);
  if (!t) {
    Py_DECREF(names);
    return nullptr;
  }
  // With parentheses, index i + 1 is "(" and the names are one further on. In "from a import (b,
  // c)" i is 2, so index 3 is the parenthesis and index 4 the name list.
  if (TextIs(t, "(")) {
    Py_SETREF(names, ChildAt(n, i + 2));
    if (!names) return nullptr;
  }
  PyObject *r = ProcessAsNamesList(names);
  Py_DECREF(names);
  return r;
}

namespace {

// ---------------------------------------------------------------------------
// Module functions on import names.

PyObject *OneArg(const char *fname, const char *argname, PyObject *const *args, Py_ssize_t nargs,
                 PyObject *kwnames) {
  // Parses the single required argument for the wrappers below, which use the result without
  // releasing it.
  const char *const kw[] = {argname, nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs(fname, args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  return a[0];
}

PyObject *PyTextForImportName(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  PyObject *a = OneArg("_TextForImportName", "node_list", args, nargs, kwnames);
  return a ? TextForImportName(a) : nullptr;
}

PyObject *PyProcessSingleModuleNameAs(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  PyObject *a = OneArg("_ProcessSingleModuleNameAs", "node", args, nargs, kwnames);
  // The type check comes before the helper, which casts its argument to a node without testing it
  // again. None is dealt with in the helper itself.
  if (!a || CheckArg(a, &CNode_Type, "node") < 0) return nullptr;
  return ProcessSingleModuleNameAs(a);
}

PyObject *PyProcessAsNamesList(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  PyObject *a = OneArg("_ProcessAsNamesList", "node", args, nargs, kwnames);
  if (!a || CheckArg(a, &CNode_Type, "node") < 0) return nullptr;
  return ProcessAsNamesList(a);
}

PyObject *PyGetMatchingChildToken(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"node", "text", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("_GetMatchingChildToken", args, nargs, kwnames, kw, 2, 2, a) < 0 ||
      CheckArg(a[0], &CNode_Type, "node") < 0 || CheckArg(a[1], &PyUnicode_Type, "text") < 0)
    return nullptr;
  // None has to be caught here because GetMatchingChildToken reads the children field straight
  // away.
  if (a[0] == Py_None) return NoneHasNoAttr("fChildren");
  Py_ssize_t i = GetMatchingChildToken(N(a[0]), a[1]);
  if (i == -2) return nullptr;
  return PyLong_FromSsize_t(i);
}

}  // namespace

// Returns the index of the first direct child with the given text, so a repeated token gives its
// earliest position. A node without children gives -1, the same as no match, and -2 reports a
// failed text lookup. The text from ChildTextOf is not owned and is not released.
Py_ssize_t GetMatchingChildToken(CNodeObject *node, PyObject *text) {
  if (node->fChildren == Py_None) return -1;
  for (Py_ssize_t i = 0; i < Count(node); i++) {
    PyObject *t = ChildTextOf(PyList_GET_ITEM(node->fChildren, i));
    if (!t) return -2;
    if (TextEquals(t, text)) return i;
  }
  return -1;
}

namespace {
// Walks the nodes depth first and collects token texts in source order. A node with text is a leaf
// and contributes it; one without text is entered through its children; one with neither adds
// nothing.
int AppendImportText(PyObject *parts, PyObject *node_list) {
  PyObject *it = PyObject_GetIter(node_list);
  if (!it) return -1;
  // Nesting depth follows the input, so the recursion is counted against the interpreter's limit
  // and ends in an exception instead of exhausting the C stack. Once entered, the code has to
  // reach the matching leave call below.
  if (EnterDeepCall(" while joining the names of an import")) {
    Py_DECREF(it);
    return -1;
  }
  int rc = 0;
  for (PyObject *node; rc == 0 && (node = PyIter_Next(it));) {
    if (node == Py_None) {
      NoneHasNoAttr("fText");
      rc = -1;
    } else if (!IsNode(node)) {
      CannotConvert(node, &CNode_Type);
      rc = -1;
    } else if (N(node)->fText != Py_None) {
      rc = PyList_Append(parts, N(node)->fText);
    } else if (N(node)->fChildren != Py_None) {
      // The child list is kept alive by its own reference while the recursion iterates over it.
      PyObject *ch = NewRef(N(node)->fChildren);
      rc = AppendImportText(parts, ch);
      Py_DECREF(ch);
    }
    Py_DECREF(node);
  }
  Py_LeaveRecursiveCall();
  Py_DECREF(it);
  // PyIter_Next returns null both at the end and on error, so an exception raised by the iterator
  // has to be looked for after the loop.
  if (rc == 0 && PyErr_Occurred()) rc = -1;
  return rc;
}
}  // namespace

PyObject *TextForImportName(PyObject *node_list) {
  PyObject *parts = PyList_New(0);
  if (!parts) return nullptr;
  PyObject *r = nullptr;
  if (AppendImportText(parts, node_list) == 0) {
    // Joins with an empty separator, so the tokens "os", "." and "path" become "os.path". An empty
    // node list gives an empty string.
    PyObject *empty = PyUnicode_New(0, 0);
    r = empty ? PyUnicode_Join(empty, parts) : nullptr;
    Py_XDECREF(empty);
  }
  Py_DECREF(parts);
  return r;
}

// Builds one record from a single imported name. "os.path as p" gives module_name "os.path" and
// as_name "p"; "os.path" alone gives the same module name and None as alias.
PyObject *ProcessSingleModuleNameAs(PyObject *node) {
  if (node == Py_None) return NoneHasNoAttr("GetChildCount");
  CNodeObject *n = N(node);
  PyObject *rec = AsNameNew(&CAsName_Type, nullptr, nullptr);
  if (!rec) return nullptr;
  Py_ssize_t c = n->vtab->GetChildCount(n, 0);
  int as = 0;
  // Three children are not enough to show an alias, since "a.b" also has three, with "." in the
  // middle. The token at index 1 has to be "as".
  if (!(c == 0 && PyErr_Occurred()) && c == 3) as = ChildTextIs(n, 1, "as");
  // Catches a failed child count and a failed text comparison together. It must precede the use of
  // the flag below, because the error value -2 would count as true there.
  if (PyErr_Occurred()) {
    Py_DECREF(rec);
    return nullptr;
  }
  // With an alias, only the part before "as" supplies the module name; otherwise the whole node
  // does. It is wrapped in a one-element list because TextForImportName expects something to
  // iterate over.
  PyObject *first = as ? n->vtab->GetChild(n, 0, 0) : NewRef(node);
  PyObject *one = first ? PyList_New(1) : nullptr;
  if (one) PyList_SET_ITEM(one, 0, NewRef(first));
  Py_XDECREF(first);
  PyObject *mod = one ? TextForImportName(one) : nullptr;
  Py_XDECREF(one);
  // Null here means that the module text or the alias text failed, so one check covers both, while
  // a missing alias is None.
  PyObject *as_name = (mod && as) ? SlotChildText(n, 2) : (mod ? NoneRef() : nullptr);
  if (!as_name) {
    Py_XDECREF(mod);
    Py_DECREF(rec);
    return nullptr;
  }
  if (mod != Py_None && !PyUnicode_Check(mod)) {
    tvb::RaiseExpected("unicode", mod);
    Py_DECREF(mod);
    Py_DECREF(as_name);
    Py_DECREF(rec);
    return nullptr;
  }
  // The record takes over the references to both strings, so they are not released afterwards.
  Py_SETREF(A(rec)->module_name, mod);
  Py_SETREF(A(rec)->as_name, as_name);
  return rec;
}

PyObject *ProcessAsNamesList(PyObject *node) {
  if (node == Py_None) return NoneHasNoAttr("GetChildCount");
  CNodeObject *n = N(node);
  Py_ssize_t c = n->vtab->GetChildCount(n, 0);
  if (c == 0 && PyErr_Occurred()) return nullptr;
  // A node with fewer than two children cannot be a comma-separated list, so it is taken as one
  // name.
  bool single = c < 2;
  if (!single) {
    PyObject *second = ChildAt(n, 1);
    PyObject *t = second ? ChildTextOf(second) : nullptr;
    // The second child settles the rest: "a, b" has a comma there, while "a as b" has "as" and
    // "a.b" has a dot, and those two are single names. The text belongs to the child, so it is
    // compared before the child is released; afterwards only its pointer is tested.
    single = t && !TextIs(t, ",");
    Py_XDECREF(second);
    if (!t) return nullptr;
  }
  PyObject *list = PyList_New(0);
  if (single) {
    if (tvb::AppendNew(list, ProcessSingleModuleNameAs(node)) < 0) Py_CLEAR(list);
    return list;
  }
  for (Py_ssize_t i = 0; list && i < Count(n); i++) {
    // A reference to the child is held while its record is built, so the child survives even if
    // the list changes meanwhile. Commas are skipped, and so "a, b," yields two records and not
    // three.
    PyObject *ch = NewRef(PyList_GET_ITEM(n->fChildren, i));
    PyObject *t = ChildTextOf(ch);
    if (!t) Py_CLEAR(list);
    else if (!TextIs(t, ",") && tvb::AppendNew(list, ProcessSingleModuleNameAs(ch)) < 0) Py_CLEAR(list);
    Py_DECREF(ch);
  }
  return list;
}

// Python entry points for the import helpers. They check argument types first, except for
// _TextForImportName, which accepts an iterable and leaves it to the walk to check the elements.
PyMethodDef kImportFunctions[] = {
    {"_ProcessAsNamesList", TP_FASTCALL(PyProcessAsNamesList), nullptr},
    {"_ProcessSingleModuleNameAs", TP_FASTCALL(PyProcessSingleModuleNameAs), nullptr},
    {"_TextForImportName", TP_FASTCALL(PyTextForImportName),
     " Return text from a name that can be used in an import / from import\n    statement. "},
    {"_GetMatchingChildToken", TP_FASTCALL(PyGetMatchingChildToken), nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The type is open to subclassing, which is why creation and reset live in separate tp_new and
// tp_init functions.
PyTypeObject CAsName_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tervan.treeprobe.CAsName",
    .tp_basicsize = sizeof(CAsNameObject),
    .tp_dealloc = AsNameDealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_methods = kAsNameMethods,
    .tp_init = AsNameInit,
    .tp_new = AsNameNew,
};

namespace {

const char kPostEqualsDoc[] =
    " Get the test expression that comes after the equal_num's = sign\n        (the right hand side of any equal or "
    "augmented assignment operator).\n        Will raise ValueError if not enough = signs. ";

// GetAugAssignOp has no vtable slot of its own: its wrapper calls ExprStmtAugAssignOp directly,
// without an override lookup. The other four entries have a matching slot in CExprStmtVtab.
PyMethodDef kExprStmtMethods[] = {
    {"GetEqualCount", PyGetEqualCount, METH_NOARGS, " Returns number of ='s not in arg lists "},
    {"GetAnnotatedAssignNode", PyGetAnnotatedAssignNode, METH_NOARGS,
     " Get the annassign node or None if no annassign "},
    {"GetInitialTestExpr", PyGetInitialTestExpr, METH_NOARGS,
     " Get the test expression that starts the statement (on the left\n        hand side of any equal or augmented "
     "assignment operator). "},
    {"GetPostEqualsTestExpr", TP_FASTCALL(PyExprStmtGetPostEqualsTestExpr), kPostEqualsDoc},
    {"GetAugAssignOp", PyGetAugAssignOp, METH_NOARGS,
     " Return text literal of the augassignment op or None if no\n        augassignment is part of the expression.  "
     "Note that equal count will\n        be 0 if augmented assignment op is not None "},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef kAnnAssignMethods[] = {
    {"GetTypeHintNode", PyGetTypeHintNode, METH_NOARGS, nullptr},
    {"GetPostEqualsTestExpr", PyAnnGetPostEqualsTestExpr, METH_NOARGS,
     " Get the test expression that comes after the type annotation and\n        the = sign.  Returns None if no = and "
     "no rhs. "},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef kReturnMethods[] = {{"GetValue", PyReturnGetValue, METH_NOARGS, nullptr}, {nullptr, nullptr, 0, nullptr}};
PyMethodDef kDelMethods[] = {{"GetExpressions", PyGetExpressions, METH_NOARGS, nullptr},
                             {nullptr, nullptr, 0, nullptr}};
PyMethodDef kGlobalMethods[] = {{"GetUtf8NameList", PyGlobalNames, METH_NOARGS, nullptr},
                                {nullptr, nullptr, 0, nullptr}};
PyMethodDef kNonlocalMethods[] = {{"GetUtf8NameList", PyNonlocalNames, METH_NOARGS, nullptr},
                                  {nullptr, nullptr, 0, nullptr}};
PyMethodDef kIfMethods[] = {{"GetTestExpression", PyIfTest, METH_NOARGS, nullptr}, {nullptr, nullptr, 0, nullptr}};
PyMethodDef kMatchMethods[] = {{"GetTestExpression", PyMatchTest, METH_NOARGS, nullptr},
                               {nullptr, nullptr, 0, nullptr}};

PyMethodDef kForMethods[] = {
    {"GetTarget", PyForGetTarget, METH_NOARGS, nullptr},
    {"GetInExpression", PyForGetInExpression, METH_NOARGS, nullptr},
    {"GetBody", PyForGetBody, METH_NOARGS, nullptr},
    {"GetElseBody", PyForGetElseBody, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef kFuncdefMethods[] = {
    {"GetParameters", PyGetParameters, METH_NOARGS, nullptr},
    {"GetReturnType", PyGetReturnType, METH_NOARGS, nullptr},
    {"GetSuite", PyGetSuite, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef kClassdefMethods[] = {
    {"GetClassName", PyGetClassName, METH_NOARGS, nullptr},
    {"GetBaseClassList", PyGetBaseClassList, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef kCaseMethods[] = {
    {"GetPattern", PyGetPattern, METH_NOARGS, nullptr},
    {"GetGuard", PyGetGuard, METH_NOARGS, nullptr},
    {"GetBody", PyCaseGetBody, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef kImportNamesMethods[] = {
    {"GetAsNameList", ImportNamesGetAsNameList, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// _GetImportIndex is exposed because the other import getters look it up by name on subclasses, so
// an override of it changes what GetFromString and GetAsNameList find.
PyMethodDef kFromImportMethods[] = {
    {"GetFromString", PyGetFromString, METH_NOARGS, nullptr},
    {"GetImportStar", PyGetImportStar, METH_NOARGS, nullptr},
    {"GetAsNameList", FromImportGetAsNameList, METH_NOARGS, nullptr},
    {"_GetImportIndex", PyGetImportIndex, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef kWithTypeParamsMethods[] = {
    {"GetTypeParameters", PyGetTypeParameters, METH_NOARGS, nullptr},
    {"GetTypeParameterScopedStatement", PyGetTypeParameterScopedStatement, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef kTypeParamMethods[] = {
    {"GetName", PyTypeParamGetName, METH_NOARGS, nullptr},
    {"GetPrefix", PyTypeParamGetPrefix, METH_NOARGS, nullptr},
    {"GetSpecNode", PyGetSpecNode, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Attaches the vtable and the Python methods together. The method table has to be in place before
// the type is readied, since that is when its entries are copied into the class dictionary.
template <class V>
void Reg(PyTypeObject *t, V *vt, PyMethodDef *methods) {
  RegisterNodeVtab(t, vt);
  t->tp_methods = methods;
}

}  // namespace

int InitStmtTypes() {
  // These types add no slots of their own, so they share the common node vtable itself and not a
  // copy. The four that have Python methods get their tables just below.
  for (PyTypeObject *t : {&CStmt_Type, &CPassStmt_Type, &CWithTypeParameters_Type, &CImportNamesStmt_Type,
                          &CFromImportStmt_Type, &CTypeParameter_Type, &CMultipleDecorators_Type,
                          &CPatternNode_Type, &CSequencePatternNode_Type, &CMappingPatternNode_Type,
                          &CClassPatternNode_Type, &CClassArgumentPatternNode_Type, &CBinaryOp_Type})
    RegisterNodeVtab(t, &gCNodeVtab);
  CWithTypeParameters_Type.tp_methods = kWithTypeParamsMethods;
  CImportNamesStmt_Type.tp_methods = kImportNamesMethods;
  CFromImportStmt_Type.tp_methods = kFromImportMethods;
  CTypeParameter_Type.tp_methods = kTypeParamMethods;

  // The initialisers are matched to slots by position, so they must follow the order of the vtable
  // struct. The leading member is a copy of gCNodeVtab, and later changes to that table would not
  // reach these copies.
  gCExprStmtVtab = {gCNodeVtab, GetEqualCountImpl, GetAnnotatedAssignNodeImpl, GetInitialTestExprImpl,
                    ExprStmtGetPostEqualsTestExprImpl};
  Reg(&CExprStmt_Type, &gCExprStmtVtab, kExprStmtMethods);
  gCAnnotatedAssignNodeVtab = {gCNodeVtab, GetTypeHintNodeImpl, AnnGetPostEqualsTestExprImpl};
  Reg(&CAnnotatedAssignNode_Type, &gCAnnotatedAssignNodeVtab, kAnnAssignMethods);
  gCReturnStmtVtab = {gCNodeVtab, ReturnGetValueImpl};
  Reg(&CReturnStmt_Type, &gCReturnStmtVtab, kReturnMethods);
  gCDelStmtVtab = {gCNodeVtab, GetExpressionsImpl};
  Reg(&CDelStmt_Type, &gCDelStmtVtab, kDelMethods);
  // Global and nonlocal share a vtable layout but need separate tables, as their slot functions
  // look for overrides against different types.
  gCGlobalStmtVtab = {gCNodeVtab, GlobalNamesImpl};
  Reg(&CGlobalStmt_Type, &gCGlobalStmtVtab, kGlobalMethods);
  gCNonlocalStmtVtab = {gCNodeVtab, NonlocalNamesImpl};
  Reg(&CNonlocalStmt_Type, &gCNonlocalStmtVtab, kNonlocalMethods);
  gCIfStmtVtab = {gCNodeVtab, IfTestImpl};
  Reg(&CIfStmt_Type, &gCIfStmtVtab, kIfMethods);
  gCMatchStmtVtab = {gCNodeVtab, MatchTestImpl};
  Reg(&CMatchStmt_Type, &gCMatchStmtVtab, kMatchMethods);
  gCForStmtVtab = {gCNodeVtab, ForGetTargetImpl, ForGetInExpressionImpl, ForGetBodyImpl, ForGetElseBodyImpl};
  Reg(&CForStmt_Type, &gCForStmtVtab, kForMethods);
  gCWithStmtVtab = {gCNodeVtab, GetWithItemsImpl};
  // With statements, with items, except clauses and decorators receive a vtable but no method
  // table here, so their getters are reached through slots from C++ code.
  RegisterNodeVtab(&CWithStmt_Type, &gCWithStmtVtab);
  gCWithItemVtab = {gCNodeVtab, WithItemGetExpressionImpl, WithItemGetTargetImpl};
  RegisterNodeVtab(&CWithItem_Type, &gCWithItemVtab);
  gCExceptClauseVtab = {gCNodeVtab, GetExceptionTypeImpl, ExceptGetTargetImpl};
  RegisterNodeVtab(&CExceptClause_Type, &gCExceptClauseVtab);
  gCFuncdefStmtVtab = {gCNodeVtab, GetFunctionNameImpl, GetParametersImpl, GetReturnTypeImpl, GetSuiteImpl};
  Reg(&CFuncdefStmt_Type, &gCFuncdefStmtVtab, kFuncdefMethods);
  gCClassdefStmtVtab = {gCNodeVtab, GetClassNameImpl, GetBaseClassListImpl};
  Reg(&CClassdefStmt_Type, &gCClassdefStmtVtab, kClassdefMethods);
  gCSingleDecoratorVtab = {gCNodeVtab, GetDottedNameImpl, GetUsedArgListImpl};
  RegisterNodeVtab(&CSingleDecorator_Type, &gCSingleDecoratorVtab);
  gCCaseStmtVtab = {gCNodeVtab, GetPatternImpl, GetGuardImpl, CaseGetBodyImpl};
  Reg(&CCaseStmt_Type, &gCCaseStmtVtab, kCaseMethods);
  return 0;
}

}  // namespace treeprobe
