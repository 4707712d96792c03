// Expression nodes: sub-expressions of displays, atoms and literals, operator
// chains, atom expressions, power expressions and trailers, starred, named,
// lambda and yield expressions, comprehension clauses, and the module
// functions on displays (tuple, set and generator tests, parentheses).
#include "tervan/treeprobe/tp_methods.h"

namespace treeprobe {

// Gives each node class a table of function pointers, so native code can call through
// Vt<...>(node) and land on the implementation for that class. The tables are empty until
// InitExprTypes fills them, so it must run before a call goes through one. Most slots have two
// halves here: a Py... wrapper for Python callers, which calls the slot with skip_dispatch set to
// 1, and a native implementation, which with skip_dispatch 0 first looks for a Python subclass
// override. Int slots report failure as -2 with an exception set, object slots as null.
CExpressionVtab gCExpressionVtab;
CAtomVtab gCAtomVtab;
COperatorExpressionVtab gCOperatorExpressionVtab;
CStarExpressionVtab gCStarExpressionVtab;
CTestListStarExprVtab gCTestListStarExprVtab;
CNamedExprVtab gCNamedExprVtab;
CFactorExprVtab gCFactorExprVtab;
CPowerVtab gCPowerVtab;
CAtomExprVtab gCAtomExprVtab;
CLambdaExprVtab gCLambdaExprVtab;
CYieldExprVtab gCYieldExprVtab;
CYieldArgVtab gCYieldArgVtab;
CStringLiteralVtab gCStringLiteralVtab;
CNumberLiteralVtab gCNumberLiteralVtab;
CListmakerNodeVtab gCListmakerNodeVtab;
CCompForNodeVtab gCCompForNodeVtab;

namespace {

// Calls a no-argument method of `obj` by Python attribute.
PyObject *CallAttr0(PyObject *obj, const char *name) { return PyObject_CallMethodNoArgs(obj, S(name)); }

// Python int of an object returned by a Python attribute (-1 with the exception set).
Py_ssize_t SsizeOf(PyObject *r) {
  // Consumes the reference to r. A null r passes straight through as -1, so a call such as
  // CallAttr0 can be nested here without a check of its own.
  if (!r) return -1;
  Py_ssize_t v;
  int rc = tvb::AsSsize(r, &v);
  Py_DECREF(r);
  // -1 can also be a real value, so callers have to pair it with PyErr_Occurred before treating it
  // as a failure.
  return rc < 0 ? -1 : v;
}

// The Python forms of the slots taking an int index.
PyObject *SubExprArg(const char *fname, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, int *i) {
  static const char *const kw[] = {"i", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs(fname, args, nargs, kwnames, kw, 1, 1, a) < 0 || tvb::AsInt(a[0], i) < 0) return nullptr;
  // None stands here for success only. It carries no new reference, so callers test it against
  // null and must not release or return it.
  return Py_None;
}

// ---------------------------------------------------------------------------
// CExpression.

PyObject *PyExprGetSubExpr(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  int i;
  if (!SubExprArg("GetSubExpr", args, nargs, kwnames, &i)) return nullptr;
  // The final 1 skips the override lookup. A Python override that calls the inherited method
  // arrives here, and a second lookup would find that same override again and recurse without end.
  return Vt<CExpressionVtab>(N(self))->GetSubExpr(N(self), i, 1);
}
TP_PYFORM0_INT(PyExprGetSubExprCount, CExpressionVtab, GetSubExprCount)

// Dispatch of GetSubExpr(i) with the result checked to be an expression or None.
int DispatchSubExpr(CNodeObject *self, PyTypeObject *type, void *impl, int i, PyObject **out) {
  // Returns 1 when the call is settled, with *out holding the result or null for a failure, and 0
  // when there is no override and the caller should go on with its own code.
  PyObject *arg = PyLong_FromLong(i);
  // Failing to build the argument also counts as settled, so the caller returns null with the
  // exception instead of running native code while one is pending.
  if (!arg) {
    *out = nullptr;
    return 1;
  }
  int found = CallOverride(O(self), type, "GetSubExpr", impl, &arg, 1, out);
  Py_DECREF(arg);
  // A result of the wrong type is released and turned into null, which the caller passes on as a
  // failure.
  if (found && *out && CheckTyped(*out, &CExpression_Type) < 0) Py_CLEAR(*out);
  return found;
}

// The default for expressions with nothing to unpack: the item is None for every index, matching
// the count of 0 below. Atoms and expression lists replace both slots in InitExprTypes.
PyObject *ExprGetSubExpr(CNodeObject *self, int i, int skip_dispatch) {
  PyObject *r;
  if (!skip_dispatch && MayOverride(self) &&
      DispatchSubExpr(self, &CExpression_Type, reinterpret_cast<void *>(PyExprGetSubExpr), i, &r))
    return r;
  return NoneRef();
}

int ExprGetSubExprCount(CNodeObject *self, int skip_dispatch) {
  TP_DISPATCH0_INT(CExpression_Type, GetSubExprCount, PyExprGetSubExprCount)
  return 0;
}

// ---------------------------------------------------------------------------
// CAtom.

PyObject *PyAtomGetSubExpr(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  int i;
  if (!SubExprArg("GetSubExpr", args, nargs, kwnames, &i)) return nullptr;
  return Vt<CAtomVtab>(N(self))->base.GetSubExpr(N(self), i, 1);
}
TP_PYFORM0_INT(PyAtomGetSubExprCount, CAtomVtab, base.GetSubExprCount)
TP_PYFORM0(PyGetInitialBracket, CAtomVtab, GetInitialBracket)
TP_PYFORM0_TRUTH(PyIsLiteral, CAtomVtab, IsLiteral)
TP_PYFORM0(PyIsComprehension, CAtomVtab, IsComprehension)
TP_PYFORM0_TRUTH(PyIsTwoPlusStringLiterals, CAtomVtab, IsTwoPlusStringLiterals)

PyObject *GetInitialBracketImpl(CNodeObject *self, int skip_dispatch) {
  TP_DISPATCH0(CAtom_Type, GetInitialBracket, PyGetInitialBracket)
  Py_ssize_t n = ChildLen(self);
  if (n < 0) return nullptr;
  if (n == 0) {
    PyErr_SetString(PyExc_ValueError, "Atom node with no children");
    return nullptr;
  }
  // ChildTextOf lends its reference, so a bracket found here needs NewRef before it is returned.
  // For the children "(", middle, ")" the result is "("; for a lone string literal it is None.
  PyObject *t = ChildTextOf(PyList_GET_ITEM(self->fChildren, 0));
  if (!t) return nullptr;
  if (TextIs(t, "(") || TextIs(t, "[") || TextIs(t, "{")) return NewRef(t);
  return NoneRef();
}

// Counts the items of a ( ) or [ ] display by asking the node between the brackets. For (1, 2) the
// middle list has the children 1, comma, 2 and answers 2; () has two children and gives 0; a dict
// or set gives 0 because of its brace.
int AtomGetSubExprCount(CNodeObject *self, int skip_dispatch) {
  TP_DISPATCH0_INT(CAtom_Type, GetSubExprCount, PyAtomGetSubExprCount)
  if (StackCheck(" while counting the items of a bracket")) return -2;
  PyObject *b = Vt<CAtomVtab>(self)->GetInitialBracket(self, 0);
  if (!b) return -2;
  bool paren = TextIs(b, "("), square = TextIs(b, "[");
  Py_DECREF(b);
  Py_ssize_t n = ChildLen(self);
  if (n < 0) return -2;
  // Strings and numbers stop here as well, since their bracket is None and neither flag is set.
  if (n != 3 || (!paren && !square)) return 0;
  // Needed after the bracket test: a comprehension has three children too, but no fixed number of
  // items.
  int lit = Vt<CAtomVtab>(self)->IsLiteral(self, 0);
  if (lit < 0) return -2;
  if (!lit) return 0;
  PyObject *m = ChildAt(self, 1);
  if (!m) return -2;
  int r = 0;
  if (IsA(m, &CExpression_Type)) {
    r = Vt<CExpressionVtab>(N(m))->GetSubExprCount(N(m), 0);
    // A middle with no parts of its own is a single item in square brackets but mere grouping in
    // round ones, so [x] counts 1 and (x) counts 0. The error test matters because the rule
    // applies to a real zero only.
    if (r == 0 && !PyErr_Occurred()) r = square ? 1 : 0;
  } else if (IsA(m, &CListmakerNode_Type)) {
    Py_ssize_t c = SsizeOf(CallAttr0(m, "GetSubExprCount"));
    // Translates the failure code of SsizeOf, -1, into the -2 that int slots use. The count comes
    // from a Python attribute, so an override on the middle node is honoured.
    r = (c == -1 && PyErr_Occurred()) ? -2 : static_cast<int>(c);
  }
  Py_DECREF(m);
  return r;
}

// Fetches item i by delegating to the middle node, using the count to reject atoms without items.
// In (1, 2), item 1 is found by the middle list as its child 2.
PyObject *AtomGetSubExpr(CNodeObject *self, int i, int skip_dispatch) {
  PyObject *r;
  if (!skip_dispatch && MayOverride(self) &&
      DispatchSubExpr(self, &CAtom_Type, reinterpret_cast<void *>(PyAtomGetSubExpr), i, &r))
    return r;
  if (StackCheck(" while finding an item of a bracket")) return nullptr;
  int c = Vt<CAtomVtab>(self)->base.GetSubExprCount(self, 0);
  if (c == -2 && PyErr_Occurred()) return nullptr;
  // Covers (), (x), dicts, sets, comprehensions and plain literals in one test, so the code below
  // can take child 1 as the content of the brackets.
  if (c == 0) return NoneRef();
  PyObject *m = ChildAt(self, 1);
  if (!m) return nullptr;
  if (IsA(m, &CExpression_Type)) {
    // Index 0 of [x] is x itself, because x reports no parts of its own. The reference held in m
    // then passes to the caller, which is why this return does not release it.
    if (i == 0) {
      int mc = Vt<CExpressionVtab>(N(m))->GetSubExprCount(N(m), 0);
      if (mc == -2 && PyErr_Occurred()) {
        Py_DECREF(m);
        return nullptr;
      }
      if (mc == 0) return m;
    }
    r = Vt<CExpressionVtab>(N(m))->GetSubExpr(N(m), i, 0);
  } else if (IsA(m, &CListmakerNode_Type)) {
    // The list node's slot takes its index as a Python object, unlike the int taken by the
    // expression slot, so i is boxed for the call.
    PyObject *arg = PyLong_FromLong(i);
    r = arg ? Vt<CListmakerNodeVtab>(N(m))->GetSubExpr(N(m), arg, 0) : nullptr;
    Py_XDECREF(arg);
  } else {
    r = NoneRef();
  }
  Py_DECREF(m);
  return r;
}

PyObject *IsComprehensionImpl(CNodeObject *self, int skip_dispatch) {
  TP_DISPATCH0(CAtom_Type, IsComprehension, PyIsComprehension)
  if (Count(self) != 3) return Bool(0);
  // Count has just confirmed three children, which makes the unchecked list access valid. The kind
  // of bracket is not examined, so a generator in round brackets also answers true.
  PyObject *m = PyList_GET_ITEM(self->fChildren, 1);
  if (!IsNode(m)) return CannotConvert(m, &CNode_Type);
  PyObject *mc = N(m)->fChildren;
  // A leaf such as the x in [x] has no child list, and the size macro below must not be applied to
  // None.
  if (mc == Py_None) return Bool(0);
  Py_ssize_t k = PyList_GET_SIZE(mc);
  // The clause follows the element directly in "x for x in y", at position 1.
  if (k >= 2 && IsA(PyList_GET_ITEM(mc, 1), &CCompForNode_Type)) return Bool(1);
  // In a dict comprehension the key, colon and value come first, which puts the clause at position
  // 3.
  if (k >= 4 && IsA(PyList_GET_ITEM(mc, 3), &CCompForNode_Type)) return Bool(1);
  return Bool(0);
}

int IsLiteralImpl(CNodeObject *self, int skip_dispatch) {
  TP_DISPATCH0_TRUTH(CAtom_Type, IsLiteral, PyIsLiteral)
  int t = OverrideTruth(Vt<CAtomVtab>(self)->IsComprehension(self, 0));
  // The plain negation of IsComprehension, with failure kept apart as -2. An atom without
  // brackets, such as a run of strings, therefore also answers 1, and callers that need a display
  // must test the bracket themselves.
  return t < 0 ? -2 : !t;
}

int IsTwoPlusStringLiteralsImpl(CNodeObject *self, int skip_dispatch) {
  TP_DISPATCH0_TRUTH(CAtom_Type, IsTwoPlusStringLiterals, PyIsTwoPlusStringLiterals)
  Py_ssize_t n = self->vtab->GetChildCount(self, 0);
  // Zero is both a valid count and the failure value of GetChildCount, so the pending exception
  // decides which one it is.
  if (n == 0 && PyErr_Occurred()) return -2;
  if (n <= 0) return 0;
  PyObject *c = ChildAt(self, 0);
  if (!c) return -2;
  // Only the first child is looked at; an atom without children has already answered 0.
  int r = IsA(c, &CStringLiteral_Type);
  Py_DECREF(c);
  return r;
}

// ---------------------------------------------------------------------------
// COperatorExpression.

PyObject *PyGetOperatorStr(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"operator_i", nullptr};
  PyObject *a[1];
  Py_ssize_t i;
  if (tvb::ParseArgs("GetOperatorStr", args, nargs, kwnames, kw, 1, 1, a) < 0 || tvb::AsSsize(a[0], &i) < 0)
    return nullptr;
  return Vt<COperatorExpressionVtab>(N(self))->GetOperatorStr(N(self), i, 1);
}
PyObject *PyGetTermCount(PyObject *self, PyObject *) {
  Py_ssize_t n = Vt<COperatorExpressionVtab>(N(self))->GetTermCount(N(self), 1);
  // GetTermCount is one of the slots returning Py_ssize_t, where failure is -1 rather than -2.
  if (n == -1 && PyErr_Occurred()) return nullptr;
  return PyLong_FromSsize_t(n);
}
PyObject *PyGetTerm(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"term_index", nullptr};
  PyObject *a[1];
  Py_ssize_t i;
  if (tvb::ParseArgs("GetTerm", args, nargs, kwnames, kw, 1, 1, a) < 0 || tvb::AsSsize(a[0], &i) < 0)
    return nullptr;
  return Vt<COperatorExpressionVtab>(N(self))->GetTerm(N(self), i, 1);
}

// Dispatch with one Py_ssize_t argument.
int DispatchSsize(CNodeObject *self, PyTypeObject *type, const char *name, void *impl, Py_ssize_t i,
                  PyObject **out) {
  // Follows the same protocol as DispatchSubExpr, 1 for settled and 0 for no override, but leaves
  // the type of the result unchecked, since operators are strings and terms are nodes.
  PyObject *arg = PyLong_FromSsize_t(i);
  if (!arg) {
    *out = nullptr;
    return 1;
  }
  int found = CallOverride(O(self), type, name, impl, &arg, 1, out);
  Py_DECREF(arg);
  return found;
}

Py_ssize_t GetTermCountImpl(CNodeObject *self, int skip_dispatch) {
  if (!skip_dispatch && MayOverride(self)) {
    PyObject *r;
    if (CallOverride(O(self), &COperatorExpression_Type, "GetTermCount", reinterpret_cast<void *>(PyGetTermCount),
                     nullptr, 0, &r))
      return SsizeOf(r);
  }
  Py_ssize_t n = Count(self);
  // Fewer than two children cannot hold an operator with a term.
  if (n < 2) return 0;
  // Two children are an operator followed by its operand, as in "not x". The other methods take a
  // count of 1 as the sign of this layout.
  if (n == 2) return 1;
  // Terms and operators alternate, so "a + b - c" has 5 children and 5 / 2 + 1 = 3 terms.
  return n / 2 + 1;
}

PyObject *GetTermImpl(CNodeObject *self, Py_ssize_t term_index, int skip_dispatch) {
  PyObject *r;
  if (!skip_dispatch && MayOverride(self) &&
      DispatchSsize(self, &COperatorExpression_Type, "GetTerm", reinterpret_cast<void *>(PyGetTerm), term_index, &r))
    return r;
  Py_ssize_t c = Vt<COperatorExpressionVtab>(self)->GetTermCount(self, 0);
  if (c == -1 && PyErr_Occurred()) return nullptr;
  // With an operator in front, the single term is child 1 whatever index is given.
  if (c == 1) return TypedChildAt(self, 1, &CNode_Type);
  // The child's position 2 * term_index must be an int (tested before the
  // product, which could overflow).
  if (term_index > INT32_MAX / 2 || term_index < INT32_MIN / 2) {
    PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
    return nullptr;
  }
  // Terms sit at the even positions: in "a + b - c", term 1 is child 2, which is b.
  return self->vtab->GetChild(self, static_cast<int32_t>(2 * term_index), 0);
}

PyObject *GetOperatorStrImpl(CNodeObject *self, Py_ssize_t operator_i, int skip_dispatch) {
  PyObject *r;
  if (!skip_dispatch && MayOverride(self) &&
      DispatchSsize(self, &COperatorExpression_Type, "GetOperatorStr", reinterpret_cast<void *>(PyGetOperatorStr),
                    operator_i, &r))
    return r;
  Py_ssize_t c = Vt<COperatorExpressionVtab>(self)->GetTermCount(self, 0);
  if (c == -1 && PyErr_Occurred()) return nullptr;
  Py_ssize_t p;
  // In the operator-first layout there is just operator 0, at child 0.
  if (c == 1) {
    if (operator_i != 0) return NoneRef();
    p = 0;
  } else {
    // No operator there for a negative index or one past any child list.
    if (operator_i < 0 || operator_i > (PY_SSIZE_T_MAX - 1) / 2) return NoneRef();
    // Operators sit at the odd positions: in "a + b - c", operator 1 is child 2 * 1 + 1 = 3, the
    // minus sign.
    p = 2 * operator_i + 1;
  }
  Py_ssize_t n = ChildLen(self);
  if (n < 0) return nullptr;
  // An index past the last operator gives None rather than an error. Operator 2 of "a + b - c"
  // would be child 5 of 5.
  if (p >= n) return NoneRef();
  PyObject *child = PyList_GET_ITEM(self->fChildren, p);
  if (child == Py_None) return NoneRef();
  if (!IsNode(child)) return CannotConvert(child, &CNode_Type);
  CNodeObject *op = N(child);
  // A one-token operator is a leaf and carries its own text.
  if (op->fText != Py_None) return NewRef(op->fText);
  // Two-word operators such as "not in" and "is not" are nodes with two leaves; their texts are
  // joined with a space below.
  if (Count(op) != 2) return NoneRef();
  // The list only lends this reference, and the GetChildText calls can reach Python overrides that
  // change the list, so the operator node is kept alive across them.
  Py_INCREF(child);
  PyObject *t0 = op->vtab->GetChildText(op, 0, 0);
  // Skipped when the first text failed, so that no further call runs with an exception pending.
  // The single null test below then covers both calls.
  PyObject *t1 = t0 ? op->vtab->GetChildText(op, 1, 0) : nullptr;
  Py_DECREF(child);
  if (!t1) {
    Py_XDECREF(t0);
    return nullptr;
  }
  if (t0 == Py_None || t1 == Py_None) r = NoneRef();
  else r = PyUnicode_FromFormat("%S %S", t0, t1);
  Py_DECREF(t0);
  Py_DECREF(t1);
  return r;
}

// ---------------------------------------------------------------------------
// CStarExpression, CNamedExpr, CFactorExpr.

TP_PYFORM0(PyGetStarredExpression, CStarExpressionVtab, GetStarredExpression)
PyObject *GetStarredExpressionImpl(CNodeObject *self, int skip_dispatch) {
  // Child 0 is the star, which makes child 1 the starred operand.
  TP_DISPATCH0(CStarExpression_Type, GetStarredExpression, PyGetStarredExpression)
  return TypedChildAt(self, 1, &CExpression_Type);
}

TP_PYFORM0(PyGetAssignedName, CNamedExprVtab, GetAssignedName)
TP_PYFORM0(PyGetRightHandExpression, CNamedExprVtab, GetRightHandExpression)
PyObject *GetAssignedNameImpl(CNodeObject *self, int skip_dispatch) { return ChildAt(self, 0); }
// In "name := value" the operator is child 1, so the value is child 2. Neither of these two
// implementations consults skip_dispatch, so a call through the table does not look for a Python
// override.
PyObject *GetRightHandExpressionImpl(CNodeObject *self, int skip_dispatch) { return ChildAt(self, 2); }

TP_PYFORM0(PyGetUnaryOperator, CFactorExprVtab, GetUnaryOperator)
PyObject *GetUnaryOperatorImpl(CNodeObject *self, int skip_dispatch) {
  TP_DISPATCH0(CFactorExpr_Type, GetUnaryOperator, PyGetUnaryOperator)
  PyObject *t = self->vtab->GetChildText(self, 0, 0);
  if (!t) return nullptr;
  // GetChildText hands over its own reference, unlike ChildTextOf, so a matching text is returned
  // as it is and a non-matching one has to be released.
  if (TextIs(t, "+") || TextIs(t, "-") || TextIs(t, "~")) return t;
  Py_DECREF(t);
  return NoneRef();
}

// ---------------------------------------------------------------------------
// CTestListStarExpr.

PyObject *PyTLGetSubExpr(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  int i;
  if (!SubExprArg("GetSubExpr", args, nargs, kwnames, &i)) return nullptr;
  return Vt<CTestListStarExprVtab>(N(self))->base.GetSubExpr(N(self), i, 1);
}
TP_PYFORM0_INT(PyTLGetSubExprCount, CTestListStarExprVtab, base.GetSubExprCount)
TP_PYFORM0_TRUTH(PyIsTuple, CTestListStarExprVtab, IsTuple)
TP_PYFORM0_TRUTH(PyIsGenExpr, CTestListStarExprVtab, IsGenExpr)

int IsGenExprImpl(CNodeObject *self, int skip_dispatch) {
  TP_DISPATCH0_TRUTH(CTestListStarExpr_Type, IsGenExpr, PyIsGenExpr)
  return Count(self) >= 2 && IsA(PyList_GET_ITEM(self->fChildren, 1), &CCompForNode_Type);
}

// Counts items from the number of children, where items and commas alternate. "1, 2" has 3
// children and gives 4 / 2 = 2; "1, 2," has 4 and gives 5 / 2 = 2, so a trailing comma adds
// nothing. A generator has no fixed items and gives 0.
int TLGetSubExprCount(CNodeObject *self, int skip_dispatch) {
  TP_DISPATCH0_INT(CTestListStarExpr_Type, GetSubExprCount, PyTLGetSubExprCount)
  int g = Vt<CTestListStarExprVtab>(self)->IsGenExpr(self, 0);
  if (g < 0) return -2;
  if (g) return 0;
  Py_ssize_t n = ChildLen(self);
  if (n < 0) return -2;
  return static_cast<int>((n + 1) / 2);
}

PyObject *TLGetSubExpr(CNodeObject *self, int i, int skip_dispatch) {
  PyObject *r;
  if (!skip_dispatch && MayOverride(self) &&
      DispatchSubExpr(self, &CTestListStarExpr_Type, reinterpret_cast<void *>(PyTLGetSubExpr), i, &r))
    return r;
  int g = Vt<CTestListStarExprVtab>(self)->IsGenExpr(self, 0);
  if (g < 0) return nullptr;
  if (g) return NoneRef();
  // The index is widened before it is doubled, because 2 * i could overflow an int.
  Py_ssize_t k = static_cast<Py_ssize_t>(i) * 2;
  Py_ssize_t n = ChildLen(self);
  if (n < 0) return nullptr;
  // Here an index past the end is an error, unlike the None of the base class: for "1, 2", item 2
  // would be child 4 of 3.
  if (k >= n) {
    PyErr_SetString(PyExc_ValueError, "Not enough expressions in list");
    return nullptr;
  }
  PyObject *child = ChildAt(self, k);
  if (!child) return nullptr;
  // Even positions must hold expressions. A comma or a None there means the children do not
  // alternate as the index arithmetic assumes.
  if (!IsA(child, &CExpression_Type)) {
    PyObject *kk = PyLong_FromSsize_t(k);
    // If the position could not be boxed, that earlier exception stays in place instead of this
    // message.
    if (kk)
      PyErr_Format(PyExc_ValueError, "Elenment %S of %R needs to be a CExpression; fChildren = %R", kk, O(self),
                   self->fChildren);
    Py_XDECREF(kk);
    Py_DECREF(child);
    return nullptr;
  }
  return child;
}

// A comma among the children makes the tuple, not the number of items, so "1," is a tuple with one
// item. Generators are ruled out first.
int IsTupleImpl(CNodeObject *self, int skip_dispatch) {
  TP_DISPATCH0_TRUTH(CTestListStarExpr_Type, IsTuple, PyIsTuple)
  int g = Vt<CTestListStarExprVtab>(self)->IsGenExpr(self, 0);
  if (g < 0) return -2;
  if (g) return 0;
  return self->vtab->_DoesChildTextMatch(self, S(","), 0);
}

// ---------------------------------------------------------------------------
// CPower and CAtomExpr.

TP_PYFORM0(PyPowerGetAtom, CPowerVtab, GetAtom)
TP_PYFORM0(PyPowerGetTrailers, CPowerVtab, GetTrailers)
TP_PYFORM0(PyGetExponentNode, CPowerVtab, GetExponentNode)
TP_PYFORM0(PyGetPrefix, CAtomExprVtab, GetPrefix)
TP_PYFORM0(PyAtomExprGetAtom, CAtomExprVtab, GetAtom)
TP_PYFORM0(PyAtomExprGetTrailers, CAtomExprVtab, GetTrailers)

PyObject *PowerGetAtomImpl(CNodeObject *self, int skip_dispatch) {
  TP_DISPATCH0(CPower_Type, GetAtom, PyPowerGetAtom)
  PyObject *c0 = TypedChildAt(self, 0, &CNode_Type);
  // The first child may be an atom expression that bundles atom and trailers, or the atom itself
  // with the trailers as its siblings. In the second case the child is the answer; a null from the
  // lookup leaves by the same return.
  if (!c0 || !IsA(c0, &CAtomExpr_Type)) return c0;
  PyObject *r = Vt<CAtomExprVtab>(N(c0))->GetAtom(N(c0), 0);
  Py_DECREF(c0);
  return r;
}

// Handles both tree shapes that GetAtom knows. A bundled atom expression is asked for its
// trailers; otherwise they are gathered from the siblings after child 0.
PyObject *PowerGetTrailersImpl(CNodeObject *self, int skip_dispatch) {
  TP_DISPATCH0(CPower_Type, GetTrailers, PyPowerGetTrailers)
  PyObject *c0 = TypedChildAt(self, 0, &CNode_Type);
  if (!c0) return nullptr;
  if (IsA(c0, &CAtomExpr_Type)) {
    PyObject *r = Vt<CAtomExprVtab>(N(c0))->GetTrailers(N(c0), 0);
    Py_DECREF(c0);
    return r;
  }
  Py_DECREF(c0);
  PyObject *list = PyList_New(0);
  // The condition on list ends the loop after a failed allocation or append, so null is returned
  // with the exception still set.
  for (Py_ssize_t i = 1; list && i < Count(self); i++) {
    PyObject *c = PyList_GET_ITEM(self->fChildren, i);
    PyObject *t = ChildTextOf(c);
    if (!t) {
      Py_CLEAR(list);
      break;
    }
    // What follows "**" is the exponent. For the children x, .y, **, 2 the result holds just .y.
    if (TextIs(t, "**")) break;
    if (PyList_Append(list, c) < 0) Py_CLEAR(list);
  }
  return list;
}

PyObject *GetExponentNodeImpl(CNodeObject *self, int skip_dispatch) {
  TP_DISPATCH0(CPower_Type, GetExponentNode, PyGetExponentNode)
  int m = self->vtab->_DoesChildTextMatch(self, S("**"), 0);
  // Without this test the last child of "x.y" would be a trailer and be mistaken for an exponent.
  // When "**" is present, the exponent is the last child.
  if (m < 0) return nullptr;
  if (!m) return NoneRef();
  return TypedChildAt(self, -1, &CNode_Type);
}

PyObject *GetPrefixImpl(CNodeObject *self, int skip_dispatch) {
  TP_DISPATCH0(CAtomExpr_Type, GetPrefix, PyGetPrefix)
  if (self->vtab->GetChildCount(self, 0) < 2) {
    if (PyErr_Occurred()) return nullptr;
    return NoneRef();
  }
  // GetChildCount can be overridden in Python, so its answer proves nothing about the real list.
  // The length is tested again before the unchecked accesses below.
  if (Count(self) < 2) return NoneRef();
  PyObject *c0 = PyList_GET_ITEM(self->fChildren, 0), *c1 = PyList_GET_ITEM(self->fChildren, 1);
  if (c0 == Py_None) return NoneRef();
  if (!IsNode(c0)) return CannotConvert(c0, &CNode_Type);
  // "await" is a prefix only when an operand follows it. If the next child is a trailer, as in a
  // call await(x) on something named await, the word is the atom itself and there is no prefix.
  if (IsA(c0, &CKeywordLiteral_Type) && TextIs(N(c0)->fText, "await") && !IsA(c1, &CTrailer_Type))
    return NewRef(c0);
  return NoneRef();
}

PyObject *AtomExprGetAtomImpl(CNodeObject *self, int skip_dispatch) {
  TP_DISPATCH0(CAtomExpr_Type, GetAtom, PyAtomExprGetAtom)
  if (self->fChildren == Py_None) return NoneRef();
  PyObject *p = Vt<CAtomExprVtab>(self)->GetPrefix(self, 0);
  if (!p) return nullptr;
  // A prefix pushes the atom one place to the right: f(x) has it at child 0, "await f(x)" at child
  // 1.
  Py_ssize_t pos = p == Py_None ? 0 : 1;
  Py_DECREF(p);
  return TypedChildAt(self, pos, &CNode_Type);
}

PyObject *AtomExprGetTrailersImpl(CNodeObject *self, int skip_dispatch) {
  TP_DISPATCH0(CAtomExpr_Type, GetTrailers, PyAtomExprGetTrailers)
  if (self->fChildren == Py_None) return PyList_New(0);
  PyObject *p = Vt<CAtomExprVtab>(self)->GetPrefix(self, 0);
  if (!p) return nullptr;
  // Trailers begin right after the atom, at child 1 without a prefix and at child 2 behind
  // "await".
  Py_ssize_t start = p == Py_None ? 1 : 2;
  Py_DECREF(p);
  // Tested a second time because GetPrefix can run Python code that changes the node. The slice
  // call below needs a real list and cuts its upper bound down to the list's length.
  if (self->fChildren == Py_None) return PyList_New(0);
  return PyList_GetSlice(self->fChildren, start, PY_SSIZE_T_MAX);
}

// ---------------------------------------------------------------------------
// CTrailer (Python methods only).

}  // namespace

// Gives the caller new references to the atom and to a trailer list that it may change freely. On
// failure both outputs are null, so there is nothing to release.
int AtomExprParts(CNodeObject *self, PyObject **atom, PyObject **trailers) {
  Py_ssize_t start;
  if (AtomExprSplit(self, atom, trailers, &start) < 0) return -1;
  // A start of 0 means the split already produced a separate trailer list. Any other start means
  // the list is the node's own child list and has to be copied from that position.
  if (start == 0) return 0;
  // The trailers stand after the atom in the children: a list of their own.
  Py_SETREF(*trailers, PyList_GetSlice(*trailers, start, PY_SSIZE_T_MAX));
  if (*trailers) return 0;
  Py_CLEAR(*atom);
  return -1;
}

// Gets atom and trailers in one pass without building a slice: the trailers are the elements of
// *list from *start on. When *start is not 0, *list is the node's live child list, so callers must
// treat it as read-only. Both outputs are new references.
int AtomExprSplit(CNodeObject *self, PyObject **atom, PyObject **list, Py_ssize_t *start) {
  auto *vt = Vt<CAtomExprVtab>(self);
  *start = 0;
  // The shortcut is valid only while these three methods mean what this code says. A possible
  // Python override, or a table with another function in one of the slots, takes the route through
  // the slots.
  if (MayOverride(self) || vt->GetPrefix != GetPrefixImpl || vt->GetAtom != AtomExprGetAtomImpl ||
      vt->GetTrailers != AtomExprGetTrailersImpl) {
    *atom = vt->GetAtom(self, 0);
    *list = *atom ? vt->GetTrailers(self, 0) : nullptr;
  } else if (self->fChildren == Py_None) {
    *atom = NoneRef();
    *list = PyList_New(0);
  } else {
    // GetAtom and GetTrailers of this class, the prefix found once.
    PyObject *p = GetPrefixImpl(self, 1);
    if (!p) {
      *atom = *list = nullptr;
      return -1;
    }
    // With a prefix the atom is child 1 and the trailers start at 2; without one these are 0 and
    // 1. The start is thus at least 1 here, which keeps it distinct from the 0 of a separate list.
    Py_ssize_t pos = p == Py_None ? 0 : 1;
    Py_DECREF(p);
    *atom = TypedChildAt(self, pos, &CNode_Type);
    if (*atom && self->fChildren != Py_None) {
      *list = NewRef(self->fChildren);
      *start = pos + 1;
    } else {
      *list = *atom ? PyList_New(0) : nullptr;
    }
  }
  // Reached by each branch. A null list, whether from its own failure or a failed atom, means the
  // atom must be dropped as well.
  if (*list) return 0;
  Py_CLEAR(*atom);
  return -1;
}

// Returns a new reference to the text of the first child, which tells a call, an index and an
// attribute apart. A trailer without children is an error, not None.
PyObject *TrailerInitialToken(PyObject *self) {
  CNodeObject *n = N(self);
  if (Count(n) == 0) {
    PyErr_SetString(PyExc_ValueError, "Trailer node with no children");
    return nullptr;
  }
  PyObject *t = ChildTextOf(PyList_GET_ITEM(n->fChildren, 0));
  return t ? NewRef(t) : nullptr;
}

PyObject *TrailerNestedNode(PyObject *self) {
  CNodeObject *n = N(self);
  Py_ssize_t c = n->vtab->GetChildCount(n, 0);
  if (c == 0 && PyErr_Occurred()) return nullptr;
  // (a) has three children with the content in the middle. The empty () and the attribute .name
  // have two each, so both give None.
  if (c != 3) return NoneRef();
  PyObject *t = n->vtab->GetChildText(n, 0, 0);
  if (!t) return nullptr;
  bool open = TextIs(t, "[") || TextIs(t, "(");
  Py_DECREF(t);
  if (!open) return NoneRef();
  return n->vtab->GetChild(n, 1, 0);
}

PyObject *TrailerDotName(PyObject *self) {
  CNodeObject *n = N(self);
  Py_ssize_t c = n->vtab->GetChildCount(n, 0);
  if (c == 0 && PyErr_Occurred()) return nullptr;
  // The list's real length is tested as well as the reported count, since the latter can come from
  // an override and the list is read directly below.
  if (c != 2 || Count(n) != 2) return NoneRef();
  PyObject *c0 = PyList_GET_ITEM(n->fChildren, 0);
  if (c0 == Py_None) return NoneRef();
  if (!IsNode(c0)) return CannotConvert(c0, &CNode_Type);
  if (!TextIs(N(c0)->fText, ".")) return NoneRef();
  PyObject *c1 = PyList_GET_ITEM(n->fChildren, 1);
  if (c1 == Py_None) return NoneRef();
  if (!IsNode(c1)) return CannotConvert(c1, &CNode_Type);
  // The text is returned for a name token only; another kind of node after the dot gives None.
  if (IsA(c1, &CNameLiteral_Type)) return NewRef(N(c1)->fText);
  return NoneRef();
}

namespace {

// CTrailer has no table of its own: InitExprTypes registers it with the plain node table. Native
// callers use the Trailer... functions directly, and these wrappers exist for Python alone.
PyObject *PyGetInitialToken(PyObject *self, PyObject *) { return TrailerInitialToken(self); }
PyObject *PyGetNestedNode(PyObject *self, PyObject *) { return TrailerNestedNode(self); }
PyObject *PyGetDotName(PyObject *self, PyObject *) { return TrailerDotName(self); }

// ---------------------------------------------------------------------------
// CLambdaExpr (native only).

PyObject *GetArgumentsNodeImpl(CNodeObject *self) {
  PyObject *t = self->vtab->GetChildText(self, 1, 0);
  if (!t) return nullptr;
  // In "lambda: x" the colon stands right after the keyword, so child 1 is not an argument node.
  // In "lambda a: x" child 1 is the argument.
  bool colon = TextIs(t, ":");
  Py_DECREF(t);
  if (colon) return NoneRef();
  return TypedChildAt(self, 1, &CNode_Type);
}

// Taken from the end because the position varies: the body is child 2 of "lambda: x" but child 3
// of "lambda a: x".
PyObject *GetBodyExprImpl(CNodeObject *self) { return TypedChildAt(self, -1, &CNode_Type); }

// ---------------------------------------------------------------------------
// CYieldExpr and CYieldArg.

TP_PYFORM0(PyYieldGetValue, CYieldExprVtab, GetValue)
TP_PYFORM0_TRUTH(PyYieldIsYieldFrom, CYieldExprVtab, IsYieldFrom)
TP_PYFORM0(PyYieldArgGetValue, CYieldArgVtab, GetValue)
TP_PYFORM0_TRUTH(PyYieldArgIsYieldFrom, CYieldArgVtab, IsYieldFrom)

PyObject *YieldGetValueImpl(CNodeObject *self, int skip_dispatch) {
  TP_DISPATCH0(CYieldExpr_Type, GetValue, PyYieldGetValue)
  Py_ssize_t n = ChildLen(self);
  if (n < 0) return nullptr;
  if (n < 2) return NoneRef();
  PyObject *c1 = TypedChildAt(self, 1, &CNode_Type);
  // A plain value stands directly in child 1 and is returned as it is. An argument node is
  // unwrapped, so "yield from x" gives x and not the node that holds "from" and x.
  if (!c1 || !IsA(c1, &CYieldArg_Type)) return c1;
  PyObject *r = Vt<CYieldArgVtab>(N(c1))->GetValue(N(c1), 0);
  Py_DECREF(c1);
  return r;
}

int YieldIsYieldFromImpl(CNodeObject *self, int skip_dispatch) {
  TP_DISPATCH0_TRUTH(CYieldExpr_Type, IsYieldFrom, PyYieldIsYieldFrom)
  Py_ssize_t n = ChildLen(self);
  if (n < 0) return -2;
  if (n < 2) return 0;
  PyObject *c1 = TypedChildAt(self, 1, &CNode_Type);
  if (!c1) return -2;
  // Only an argument node can carry "from", so a plain value answers 0 without being asked.
  int r = IsA(c1, &CYieldArg_Type) ? Vt<CYieldArgVtab>(N(c1))->IsYieldFrom(N(c1), 0) : 0;
  Py_DECREF(c1);
  return r;
}

PyObject *YieldArgGetValueImpl(CNodeObject *self, int skip_dispatch) {
  TP_DISPATCH0(CYieldArg_Type, GetValue, PyYieldArgGetValue)
  Py_ssize_t n = ChildLen(self);
  if (n < 0) return nullptr;
  // With a single child that child is the value; with two, child 0 is "from" and the value follows
  // it.
  return ChildAt(self, n < 2 ? 0 : 1);
}

int YieldArgIsYieldFromImpl(CNodeObject *self, int skip_dispatch) {
  TP_DISPATCH0_TRUTH(CYieldArg_Type, IsYieldFrom, PyYieldArgIsYieldFrom)
  Py_ssize_t n = ChildLen(self);
  if (n < 0) return -2;
  if (n < 2) return 0;
  PyObject *c0 = PyList_GET_ITEM(self->fChildren, 0);
  if (CheckTyped(c0, &CNode_Type) < 0) return -2;
  // The node type is tested along with the text, so a string or name whose text happens to be
  // "from" does not count.
  return IsA(c0, &CKeywordLiteral_Type) && TextIs(N(c0)->fText, "from");
}

// ---------------------------------------------------------------------------
// CStringLiteral and CNumberLiteral.

TP_PYFORM0_TRUTH(PyIsUnicode, CStringLiteralVtab, IsUnicode)
TP_PYFORM0_TRUTH(PyIsBytes, CStringLiteralVtab, IsBytes)
TP_PYFORM0(PyGetStringContents, CStringLiteralVtab, GetStringContents)
TP_PYFORM0(PyGetStringValue, CStringLiteralVtab, GetStringValue)

// The literal's text (a str), or null with TypeError.
PyObject *LiteralText(CNodeObject *self) {
  // The reference returned is borrowed from the node and must not be released. Checking for a str
  // here is what allows the callers to use the PyUnicode macros, which do no checking.
  if (!PyUnicode_Check(self->fText)) {
    if (self->fText == Py_None) return NoLen();
    return CannotConvert(self->fText, &PyUnicode_Type);
  }
  return self->fText;
}

// Returns null so that functions yielding an object can set the error and leave in one statement.
PyObject *StringIndexError() {
  PyErr_SetString(PyExc_IndexError, "string index out of range");
  return nullptr;
}

// The letters that can stand before the opening quote, in either case. Their order and combination
// are not checked.
bool IsPrefixLetter(Py_UCS4 c) {
  return c == 'B' || c == 'F' || c == 'R' || c == 'U' || c == 'b' || c == 'f' || c == 'r' || c == 'u';
}

// First character after one optional leading r/R compared with two letters.
int PrefixLetterIs(CNodeObject *self, Py_UCS4 a, Py_UCS4 b) {
  PyObject *t = LiteralText(self);
  if (!t) return -2;
  Py_ssize_t len = PyUnicode_GET_LENGTH(t);
  // An empty text has no prefix, so the answer is no rather than an index error.
  if (len == 0) return 0;
  Py_UCS4 c = PyUnicode_READ_CHAR(t, 0);
  // One raw marker is stepped over, so rb'x' is judged by its b. In br'x' the b comes first and is
  // seen at once, and in r'x' the quote is compared and matches neither letter.
  if (c == 'r' || c == 'R') {
    // A text consisting of a lone r has no second character to look at, and that is reported as an
    // error.
    if (len < 2) {
      StringIndexError();
      return -2;
    }
    c = PyUnicode_READ_CHAR(t, 1);
  }
  return c == a || c == b;
}

int IsUnicodeImpl(CNodeObject *self, int skip_dispatch) {
  // Looks for an explicit u or U. An unprefixed literal answers 0 both here and in IsBytes, so the
  // two are not opposites.
  TP_DISPATCH0_TRUTH(CStringLiteral_Type, IsUnicode, PyIsUnicode)
  return PrefixLetterIs(self, 'u', 'U');
}

int IsBytesImpl(CNodeObject *self, int skip_dispatch) {
  TP_DISPATCH0_TRUTH(CStringLiteral_Type, IsBytes, PyIsBytes)
  return PrefixLetterIs(self, 'b', 'B');
}

PyObject *GetStringContentsImpl(CNodeObject *self, int skip_dispatch) {
  TP_DISPATCH0(CStringLiteral_Type, GetStringContents, PyGetStringContents)
  PyObject *t = LiteralText(self);
  if (!t) return nullptr;
  Py_ssize_t len = PyUnicode_GET_LENGTH(t), i = 0;
  while (i < len && IsPrefixLetter(PyUnicode_READ_CHAR(t, i))) i++;
  // Nothing but prefix letters, or no text at all, means there is no quote to start from.
  if (i >= len) return StringIndexError();
  Py_UCS4 q = PyUnicode_READ_CHAR(t, i);
  if (q != '\'' && q != '"') return PyUnicode_New(0, 0);
  // k is the width of the quote mark, 1 or 3. Two quotes without a third are an empty literal, so
  // '' returns early.
  Py_ssize_t k = 1;
  if (i + 1 < len && PyUnicode_READ_CHAR(t, i + 1) == q) {
    if (i + 2 < len && PyUnicode_READ_CHAR(t, i + 2) == q)
      k = 3;
    else
      return PyUnicode_New(0, 0);
  }
  // An unterminated literal is accepted: if the last k characters are not the quote mark, the
  // contents run to the end of the text, so 'ab without its closing quote gives ab.
  bool closed = len >= k;
  for (Py_ssize_t j = 0; closed && j < k; j++) closed = PyUnicode_READ_CHAR(t, len - 1 - j) == q;
  Py_ssize_t end = closed ? len - k : len;
  // The closing test can match the opening quote itself. For a lone ' the end comes out as 1 - 1 =
  // 0, before the contents start at 1, and raising it to 1 gives an empty result.
  if (end < i + k) end = i + k;
  // Escapes are left as written. For rb'ab' the quote is at 2 and the length is 6, so characters 3
  // to 4 are cut out, giving ab.
  return PyUnicode_Substring(t, i + k, end);
}

PyObject *GetStringValueImpl(CNodeObject *self, int skip_dispatch) {
  TP_DISPATCH0(CStringLiteral_Type, GetStringValue, PyGetStringValue)
  PyObject *t = LiteralText(self);
  if (!t) return nullptr;
  Py_ssize_t len = PyUnicode_GET_LENGTH(t);
  for (Py_ssize_t i = 0; i < len; i++) {
    Py_UCS4 c = PyUnicode_READ_CHAR(t, i);
    // Stops at the quote, so an f inside the string is not taken for a prefix.
    if (!IsPrefixLetter(c)) break;
    // An f-string has no fixed value. The letter may stand at any place in the prefix, as in
    // rf'x'.
    if (c == 'f' || c == 'F') return NoneRef();
  }
  return gNf.ObjectForStringLiteral(t, 0);
}

TP_PYFORM0_TRUTH(PyIsFloat, CNumberLiteralVtab, IsFloat)
TP_PYFORM0(PyGetNumericValue, CNumberLiteralVtab, GetNumericValue)

int IsFloatImpl(CNodeObject *self, int skip_dispatch) {
  TP_DISPATCH0_TRUTH(CNumberLiteral_Type, IsFloat, PyIsFloat)
  PyObject *t = LiteralText(self);
  if (!t) return -2;
  Py_ssize_t len = PyUnicode_GET_LENGTH(t);
  // A hexadecimal literal is an int, whatever 'e' or 'E' digits it holds.
  if (len >= 2 && PyUnicode_READ_CHAR(t, 0) == '0' && (PyUnicode_READ_CHAR(t, 1) | 0x20) == 'x') return 0;
  for (Py_ssize_t i = 0; i < len; i++) {
    Py_UCS4 c = PyUnicode_READ_CHAR(t, i);
    // A point or an exponent makes a float, so 1.5 and 1e5 both answer 1.
    if (c == '.' || c == 'e' || c == 'E') return 1;
  }
  return 0;
}

namespace {
// An integer of digits after a leading 0 that are not all zeros: octal in 2.x
// code (0777 is 511), and no valid literal of 3.x.
bool IsOldOctal(PyObject *t) {
  Py_ssize_t len = PyUnicode_GET_LENGTH(t);
  // A lone 0 is the same in both dialects and is left to the normal parser.
  if (len < 2 || PyUnicode_READ_CHAR(t, 0) != '0') return false;
  for (Py_ssize_t i = 1; i < len; i++) {
    Py_UCS4 c = PyUnicode_READ_CHAR(t, i);
    // One nonzero digit is enough. Runs of zeros such as 00 pass through the loop and count as an
    // ordinary zero.
    if (c >= '1' && c <= '9') return true;
  }
  return false;
}
}  // namespace

PyObject *GetNumericValueImpl(CNodeObject *self, int skip_dispatch) {
  TP_DISPATCH0(CNumberLiteral_Type, GetNumericValue, PyGetNumericValue)
  int f = Vt<CNumberLiteralVtab>(self)->IsFloat(self, 0);
  if (f < 0) return nullptr;
  PyObject *t = LiteralText(self);
  if (!t) return nullptr;
  // Parsing 0777 in base 10 would quietly give 777, so such a literal yields None instead. Floats
  // must stay out of this test, because 0.5 also has a nonzero digit after a leading 0.
  if (!f && IsOldOctal(t)) return NoneRef();
  PyObject *r = f ? PyFloat_FromString(t) : PyLong_FromUnicodeObject(t, 10);
  // Text that the chosen parser rejects, such as 1j, gives None. Exceptions outside Exception,
  // such as KeyboardInterrupt, are left set and propagate.
  if (!r && PyErr_ExceptionMatches(PyExc_Exception)) {
    PyErr_Clear();
    return NoneRef();
  }
  return r;
}

// ---------------------------------------------------------------------------
// CListmakerNode.

TP_PYFORM0_INT(PyLMGetSubExprCount, CListmakerNodeVtab, GetSubExprCount)
PyObject *PyLMGetSubExpr(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"i", nullptr};
  PyObject *a[1];
  // The index is passed on as the object it came as, because the list node's slot takes a Python
  // object and converts it later.
  if (tvb::ParseArgs("GetSubExpr", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  return Vt<CListmakerNodeVtab>(N(self))->GetSubExpr(N(self), a[0], 1);
}

// Whether child 1 is a comprehension clause (1 / 0, -2 with the exception set).
int ChildOneIsCompFor(CNodeObject *self) {
  PyObject *c = ChildAt(self, 1);
  if (!c) return -2;
  int r = IsA(c, &CCompForNode_Type);
  Py_DECREF(c);
  return r;
}

int LMGetSubExprCount(CNodeObject *self, int skip_dispatch) {
  TP_DISPATCH0_INT(CListmakerNode_Type, GetSubExprCount, PyLMGetSubExprCount)
  int cf = ChildOneIsCompFor(self);
  // A comprehension has no fixed items and counts 0, while a failed lookup is passed on as -2.
  if (cf != 0) return cf < 0 ? -2 : 0;
  Py_ssize_t n = Count(self);
  // Items and commas alternate. "1, 2" has 3 children, giving 2 / 2 + 1 = 2; with a trailing comma
  // there are 4, giving 3 / 2 + 1 = 2 again.
  return static_cast<int>((n - 1) / 2 + 1);
}

// Finds item i at child 2 * i, after trying an override and ruling out a comprehension. A result
// from either route must pass the check for an expression, or it becomes null.
PyObject *LMGetSubExpr(CNodeObject *self, PyObject *i, int skip_dispatch) {
  if (!skip_dispatch && MayOverride(self)) {
    PyObject *r;
    if (CallOverride(O(self), &CListmakerNode_Type, "GetSubExpr", reinterpret_cast<void *>(PyLMGetSubExpr), &i, 1,
                     &r)) {
      // The same check that DispatchSubExpr makes. That helper cannot be used here, since it takes
      // its index as an int.
      if (r && CheckTyped(r, &CExpression_Type) < 0) Py_CLEAR(r);
      return r;
    }
  }
  int cf = ChildOneIsCompFor(self);
  if (cf < 0) return nullptr;
  if (cf) return NoneRef();
  PyObject *two = PyLong_FromLong(2);
  // Doubling as a Python object cannot overflow; an index that is too large is caught by the
  // conversion to int that follows.
  PyObject *k = two ? PyNumber_Multiply(two, i) : nullptr;
  Py_XDECREF(two);
  if (!k) return nullptr;
  int pos;
  int rc = tvb::AsInt(k, &pos);
  Py_DECREF(k);
  if (rc < 0) return nullptr;
  PyObject *r = self->vtab->GetChild(self, pos, 0);
  if (r && CheckTyped(r, &CExpression_Type) < 0) Py_CLEAR(r);
  return r;
}

// ---------------------------------------------------------------------------
// CCompForNode.

TP_PYFORM0_TRUTH(PyIsAsync, CCompForNodeVtab, IsAsync)
TP_PYFORM0(PyGetTargetNode, CCompForNodeVtab, GetTargetNode)
TP_PYFORM0(PyGetInNode, CCompForNodeVtab, GetInNode)
TP_PYFORM0(PyGetCompIterNode, CCompForNodeVtab, GetCompIterNode)

int IsAsyncImpl(CNodeObject *self, int skip_dispatch) {
  TP_DISPATCH0_TRUTH(CCompForNode_Type, IsAsync, PyIsAsync)
  PyObject *t = self->vtab->GetChildText(self, 0, 0);
  if (!t) return -2;
  int r = TextIs(t, "async");
  Py_DECREF(t);
  return r;
}

// Names the parts by their role: Target is the loop variable, In the expression after the "in"
// keyword rather than the keyword itself, and Iter the clause that follows, if there is one.
enum class ClausePart { Target, In, Iter };

// Serves the three getters below for both layouts of an async clause: the keyword with a complete
// clause nested after it, or the keyword followed by the parts in one flat list.
PyObject *ClauseChild(CNodeObject *self, ClausePart part) {
  int a = Vt<CCompForNodeVtab>(self)->IsAsync(self, 0);
  if (a < 0) return nullptr;
  Py_ssize_t base = 0;
  if (a) {
    if (Count(self) == 2 && IsA(PyList_GET_ITEM(self->fChildren, 1), &CCompForNode_Type)) {
      // The inner clause is asked through its own table, which can reach Python overrides, so it
      // is held by a reference for the length of the call.
      PyObject *inner = NewRef(PyList_GET_ITEM(self->fChildren, 1));
      CCompForNodeVtab *vt = Vt<CCompForNodeVtab>(N(inner));
      PyObject *r = part == ClausePart::Target ? vt->GetTargetNode(N(inner), 0)
                    : part == ClausePart::In   ? vt->GetInNode(N(inner), 0)
                                               : vt->GetCompIterNode(N(inner), 0);
      Py_DECREF(inner);
      return r;
    }
    // In the flat layout "async" is child 0 and moves the other parts one place to the right.
    base = 1;
  }
  // A clause "for x in y" holds x at 1, y at 3 and a following clause at 4; behind a flat "async"
  // these become 2, 4 and 5.
  Py_ssize_t pos = base + (part == ClausePart::Target ? 1 : part == ClausePart::In ? 3 : 4);
  if (part == ClausePart::Iter) {
    Py_ssize_t n = ChildLen(self);
    if (n < 0) return nullptr;
    // The following clause is optional and comes last. With 4 children there is none and the
    // answer is None; with 5 it is child 4.
    if (n != pos + 1) return NoneRef();
  }
  return ChildAt(self, pos);
}

PyObject *GetTargetNodeImpl(CNodeObject *self, int skip_dispatch) {
  TP_DISPATCH0(CCompForNode_Type, GetTargetNode, PyGetTargetNode)
  return ClauseChild(self, ClausePart::Target);
}
PyObject *GetInNodeImpl(CNodeObject *self, int skip_dispatch) {
  TP_DISPATCH0(CCompForNode_Type, GetInNode, PyGetInNode)
  return ClauseChild(self, ClausePart::In);
}
PyObject *GetCompIterNodeImpl(CNodeObject *self, int skip_dispatch) {
  TP_DISPATCH0(CCompForNode_Type, GetCompIterNode, PyGetCompIterNode)
  return ClauseChild(self, ClausePart::Iter);
}

// ---------------------------------------------------------------------------
// Module functions.

PyObject *NodeArg(const char *fname, const char *argname, PyTypeObject *type, PyObject *const *args,
                  Py_ssize_t nargs, PyObject *kwnames) {
  const char *const kw[] = {argname, nullptr};
  PyObject *a[1];
  // The result is borrowed from the caller's arguments. None can still come through, which is why
  // the functions that read the node's fields test for it.
  if (tvb::ParseArgs(fname, args, nargs, kwnames, kw, 1, 1, a) < 0 || CheckArg(a[0], type, argname) < 0)
    return nullptr;
  return a[0];
}

PyObject *PyIsTupleLiteralNode(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  PyObject *node = NodeArg("IsTupleLiteralNode", "node", &CNode_Type, args, nargs, kwnames);
  return node ? TruthResult(IsTupleLiteralNodeImpl(node)) : nullptr;
}

PyObject *PyIsSetLiteral(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  PyObject *node = NodeArg("IsSetLiteral", "atom_node", &CAtom_Type, args, nargs, kwnames);
  return node ? TruthResult(IsSetLiteralImpl(node)) : nullptr;
}

PyObject *PyIsGenExpression(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  PyObject *node = NodeArg("IsGenExpression", "atom_node", &CAtom_Type, args, nargs, kwnames);
  if (!node) return nullptr;
  // Raises the error that Python code would get from reading the attribute on None.
  if (node == Py_None) return NoneHasNoAttr("fChildren");
  CNodeObject *atom = N(node);
  Py_ssize_t n = ChildLen(atom);
  if (n < 0) return nullptr;
  if (n != 3) return Bool(0);
  PyObject *b = Vt<CAtomVtab>(atom)->GetInitialBracket(atom, 0);
  if (!b) return nullptr;
  bool paren = TextIs(b, "(");
  Py_DECREF(b);
  // Only round brackets can enclose a generator expression; the other brackets make
  // comprehensions.
  if (!paren) return Bool(0);
  PyObject *m = TypedChildAt(atom, 1, &CNode_Type);
  if (!m) return nullptr;
  if (m == Py_None) {
    Py_DECREF(m);
    return NoneHasNoAttr("GetChildCount");
  }
  Py_ssize_t mc = N(m)->vtab->GetChildCount(N(m), 0);
  // Holds 0 while nothing is found, 1 for a match and -2 for a failure. The loop runs only while
  // it is 0, so a failed count skips it.
  int found = 0;
  if (mc == 0 && PyErr_Occurred()) found = -2;
  // "for" among the middle node's children, or the comprehension clause that
  // carries it in the trees the factory builds.
  for (Py_ssize_t i = 0; found == 0 && i < Count(N(m)); i++) {
    PyObject *c = PyList_GET_ITEM(N(m)->fChildren, i);
    PyObject *t = ChildTextOf(c);
    if (!t) found = -2;
    else if (TextIs(t, "for") || IsA(c, &CCompForNode_Type)) found = 1;
  }
  Py_DECREF(m);
  return TruthResult(found);
}

PyObject *PyDropSimpleParens(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  PyObject *node = NodeArg("DropSimpleParens", "node", &CNode_Type, args, nargs, kwnames);
  return node ? DropSimpleParens(node) : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared operations.

PyObject *DropSimpleParens(PyObject *node) {
  // From here on the function owns its reference to node, and the loop swaps it for the inner one
  // at each step. For ((x)) it goes through (x) to x.
  Py_INCREF(node);
  while (IsA(node, &CAtom_Type)) {
    CNodeObject *n = N(node);
    Py_ssize_t c = n->vtab->GetChildCount(n, 0);
    // Failures leave by break, to be cleaned up in one place after the loop.
    if (c == 0 && PyErr_Occurred()) break;
    // () has just two children and stays as it is, being a value and not a grouping.
    if (c != 3) return node;
    PyObject *t = n->vtab->GetChildText(n, 0, 0);
    if (!t) break;
    bool paren = TextIs(t, "(");
    Py_DECREF(t);
    if (!paren) return node;
    PyObject *m = n->vtab->GetChild(n, 1, 0);
    if (!m) break;
    // Here the brackets belong to the value, as in (1, 2) or a generator, so the atom itself is
    // the result.
    if (IsA(m, &CTestListStarExpr_Type) || IsA(m, &CCompForNode_Type)) {
      Py_DECREF(m);
      return node;
    }
    Py_SETREF(node, m);
  }
  // The loop also ends normally at a node that is not an atom, so the pending exception is what
  // separates failure from success. Callers must therefore not arrive with an exception already
  // set.
  if (PyErr_Occurred()) {
    Py_DECREF(node);
    return nullptr;
  }
  return node;
}

int IsTupleLiteralNodeImpl(PyObject *node) {
  Py_INCREF(node);
  // -1 means undecided: the loop keeps unwrapping while the value is -1, and the comma test runs
  // if it is still -1 at the end.
  int r = -1;
  while (r == -1 && IsA(node, &CAtom_Type)) {
    CNodeObject *n = N(node);
    PyObject *b = Vt<CAtomVtab>(n)->GetInitialBracket(n, 0);
    if (!b) {
      r = -2;
      break;
    }
    bool paren = TextIs(b, "(");
    Py_DECREF(b);
    // Two children are (), a tuple. Three mean going on with the middle node, so ((1, 2)) is
    // unwrapped twice. Another count raises an assertion error, or is taken for a tuple when
    // assertions are disabled.
    Py_ssize_t c = Count(n);
    if (!paren) r = 0;
    else if (c == 2) r = 1;
    else if (c != 3) r = tvb::AssertionsEnabled() ? (tvb::RaiseAssertion(), -2) : 1;
    else Py_SETREF(node, NewRef(PyList_GET_ITEM(n->fChildren, 1)));
  }
  if (r == -1) {
    r = 0;
    // What is left is either the content of the brackets or the node as given. A comma in an
    // expression list makes it a tuple, so (1,) qualifies and (1) does not.
    if (IsA(node, &CTestListStarExpr_Type)) {
      CNodeObject *n = N(node);
      for (Py_ssize_t i = 0; i < Count(n); i++) {
        PyObject *t = ChildTextOf(PyList_GET_ITEM(n->fChildren, i));
        if (!t) {
          r = -2;
          break;
        }
        if (TextIs(t, ",")) {
          r = 1;
          break;
        }
      }
    }
  }
  Py_DECREF(node);
  return r;
}

int IsTupleLiteralNode(CNodeObject *node, int) { return IsTupleLiteralNodeImpl(O(node)); }

int IsSetLiteralImpl(PyObject *atom_obj) {
  if (atom_obj == Py_None) {
    NoneHasNoAttr("GetInitialBracket");
    return -2;
  }
  CNodeObject *atom = N(atom_obj);
  PyObject *b = Vt<CAtomVtab>(atom)->GetInitialBracket(atom, 0);
  if (!b) return -2;
  bool brace = TextIs(b, "{");
  Py_DECREF(b);
  if (!brace) return 0;
  Py_ssize_t n = ChildLen(atom);
  if (n < 0) return -2;
  // {} has only two children and is an empty dict, so it is not a set.
  if (n != 3) return 0;
  PyObject *m = PyList_GET_ITEM(atom->fChildren, 1);
  if (!IsNode(m)) {
    CannotConvert(m, &CNode_Type);
    return -2;
  }
  // The single item of {x} is a leaf without children, which leaves no place for a colon.
  if (N(m)->fChildren == Py_None) return 1;
  for (Py_ssize_t i = 0; i < Count(N(m)); i++) {
    PyObject *t = ChildTextOf(PyList_GET_ITEM(N(m)->fChildren, i));
    if (!t) return -2;
    // A colon among the middle node's children marks a dict, as in {a: b}.
    if (TextIs(t, ":")) return 0;
  }
  return 1;
}

// Turns a tuple in round brackets into a new list of its item nodes. Input that is not in round
// brackets gives None, which differs from null, the failure result. Redundant brackets go first,
// so ((1, 2)) gives the nodes 1 and 2.
PyObject *ExpandSeqLiteral(PyObject *node_in) {
  PyObject *node = DropSimpleParens(node_in);
  if (!node) return nullptr;
  PyObject *r = nullptr;
  if (!IsA(node, &CAtom_Type)) {
    r = NoneRef();
  } else {
    CNodeObject *n = N(node);
    PyObject *t = n->vtab->GetChildText(n, 0, 0);
    if (t) {
      bool paren = TextIs(t, "(");
      Py_DECREF(t);
      // Square brackets and braces are atoms too, but they are not expanded.
      if (!paren) {
        r = NoneRef();
      } else if (Count(n) == 2) {
        r = PyList_New(0);
      } else {
        PyObject *m = n->vtab->GetChild(n, 1, 0);
        if (m && IsA(m, &CTestListStarExpr_Type)) {
          Py_ssize_t c = SsizeOf(CallAttr0(m, "GetSubExprCount"));
          // The result stays null when the count failed, and the shared cleanup below then returns
          // it with the exception.
          if (!(c == -1 && PyErr_Occurred())) {
            r = PyList_New(0);
            for (Py_ssize_t k = 0; r && k < c; k++) {
              PyObject *e = PyObject_CallMethod(m, "GetSubExpr", "n", k);
              if (tvb::AppendNew(r, e) < 0) Py_CLEAR(r);
            }
          }
        } else if (m) {
          r = PyList_New(1);
          // SET_ITEM takes over a reference, while m is still released below, so the list needs
          // one of its own.
          if (r) PyList_SET_ITEM(r, 0, NewRef(m));
        }
        Py_XDECREF(m);
      }
    }
  }
  Py_DECREF(node);
  return r;
}

PyMethodDef kExprFunctions[] = {
    {"IsSetLiteral", TP_FASTCALL(PyIsSetLiteral), " Returns whether atom is clearly a set literal.  "},
    {"IsGenExpression", TP_FASTCALL(PyIsGenExpression), nullptr},
    {"IsTupleLiteralNode", TP_FASTCALL(PyIsTupleLiteralNode), nullptr},
    {"DropSimpleParens", TP_FASTCALL(PyDropSimpleParens),
     " If node is a parenthesized expression ( test ), return the\n    inner test node.  Otherwise, return the "
     "original node. "},
    {nullptr, nullptr, 0, nullptr},
};

namespace {

const char kGetSubExprDoc[] = " Get the i'th sub expression that can be syntactically unpacked.\n        e.g. (1, 2) ";

// The type keeps a pointer to this array, and so it is with the method tables after it. They must
// live as long as the program and end with the null entry that stops the scan.
PyMethodDef kExpressionMethods[] = {
    {"GetSubExpr", TP_FASTCALL(PyExprGetSubExpr), kGetSubExprDoc},
    {"GetSubExprCount", PyExprGetSubExprCount, METH_NOARGS, " Get the number of sub expressions "},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef kAtomMethods[] = {
    {"GetSubExpr", TP_FASTCALL(PyAtomGetSubExpr), nullptr},
    {"GetSubExprCount", PyAtomGetSubExprCount, METH_NOARGS, nullptr},
    {"GetInitialBracket", PyGetInitialBracket, METH_NOARGS,
     " Returns [, (, or { if the leading token is a bracket or None\n        if it isn't "},
    {"IsLiteral", PyIsLiteral, METH_NOARGS,
     " Returns if this is a tuple, dict, list, or set literal with a\n        fixed number of elements.  False is "
     "returned if this is a generator\n        expression or a list/dict/set comprehension "},
    {"IsComprehension", PyIsComprehension, METH_NOARGS, " Returns if this is a list / dict / set comprehension"},
    {"IsTwoPlusStringLiterals", PyIsTwoPlusStringLiterals, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef kOperatorMethods[] = {
    {"GetOperatorStr", TP_FASTCALL(PyGetOperatorStr), nullptr},
    {"GetTermCount", PyGetTermCount, METH_NOARGS, nullptr},
    {"GetTerm", TP_FASTCALL(PyGetTerm), nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef kStarMethods[] = {
    {"GetStarredExpression", PyGetStarredExpression, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef kTestListMethods[] = {
    {"GetSubExpr", TP_FASTCALL(PyTLGetSubExpr), nullptr},
    {"GetSubExprCount", PyTLGetSubExprCount, METH_NOARGS, nullptr},
    {"IsTuple", PyIsTuple, METH_NOARGS, nullptr},
    {"IsGenExpr", PyIsGenExpr, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef kNamedMethods[] = {
    {"GetAssignedName", PyGetAssignedName, METH_NOARGS, nullptr},
    {"GetRightHandExpression", PyGetRightHandExpression, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef kFactorMethods[] = {
    {"GetUnaryOperator", PyGetUnaryOperator, METH_NOARGS, " Return leading -, +, or ~ "},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef kPowerMethods[] = {
    {"GetAtom", PyPowerGetAtom, METH_NOARGS, nullptr},
    {"GetTrailers", PyPowerGetTrailers, METH_NOARGS, nullptr},
    {"GetExponentNode", PyGetExponentNode, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef kAtomExprMethods[] = {
    {"GetPrefix", PyGetPrefix, METH_NOARGS,
     " Returns the prefix to the atom; as of 3.5, the only prefix is\n        await.  None is returned if there is no "
     "prefix. "},
    {"GetAtom", PyAtomExprGetAtom, METH_NOARGS, nullptr},
    {"GetTrailers", PyAtomExprGetTrailers, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef kTrailerMethods[] = {
    {"GetDotName", PyGetDotName, METH_NOARGS,
     " Return name of attribute as string if trailer is a .name \n        or None if trailer isn't a .name "},
    {"GetNestedNode", PyGetNestedNode, METH_NOARGS,
     " Get node nested in () or [].  Returns None if trailer isn't a\n        (), [], or if there's nothing inside () "
     "or [] "},
    {"GetInitialToken", PyGetInitialToken, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef kYieldMethods[] = {
    {"GetValue", PyYieldGetValue, METH_NOARGS, nullptr},
    {"IsYieldFrom", PyYieldIsYieldFrom, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef kYieldArgMethods[] = {
    {"GetValue", PyYieldArgGetValue, METH_NOARGS, nullptr},
    {"IsYieldFrom", PyYieldArgIsYieldFrom, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef kStringMethods[] = {
    {"IsUnicode", PyIsUnicode, METH_NOARGS, nullptr},
    {"IsBytes", PyIsBytes, METH_NOARGS, nullptr},
    {"GetStringContents", PyGetStringContents, METH_NOARGS, " Get the utf8 text between the quotes "},
    {"GetStringValue", PyGetStringValue, METH_NOARGS, " Get bytes or unicode instance.  Returns None if a f-string "},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef kNumberMethods[] = {
    {"IsFloat", PyIsFloat, METH_NOARGS, nullptr},
    {"GetNumericValue", PyGetNumericValue, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef kListmakerMethods[] = {
    {"GetSubExprCount", PyLMGetSubExprCount, METH_NOARGS, nullptr},
    {"GetSubExpr", TP_FASTCALL(PyLMGetSubExpr), nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef kCompForMethods[] = {
    {"IsAsync", PyIsAsync, METH_NOARGS, nullptr},
    {"GetTargetNode", PyGetTargetNode, METH_NOARGS, nullptr},
    {"GetInNode", PyGetInNode, METH_NOARGS, nullptr},
    {"GetCompIterNode", PyGetCompIterNode, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Ties a type to its native table and its Python methods together. CPython turns tp_methods into
// attributes when the type is readied, so this has to happen before PyType_Ready.
template <class V>
void Reg(PyTypeObject *t, V *vt, PyMethodDef *methods) {
  RegisterNodeVtab(t, vt);
  t->tp_methods = methods;
}

}  // namespace

// Fills and registers the tables from base to derived. Tables are copied by value, so gCNodeVtab
// must be complete before this runs, and gCExpressionVtab before the classes built on it; a later
// change to a base table would not reach the copies.
int InitExprTypes() {
  gCExpressionVtab.base = gCNodeVtab;
  gCExpressionVtab.GetSubExpr = ExprGetSubExpr;
  gCExpressionVtab.GetSubExprCount = ExprGetSubExprCount;
  Reg(&CExpression_Type, &gCExpressionVtab, kExpressionMethods);
  // classes with CExpression's table unchanged
  for (PyTypeObject *t : {&CIfElseExpression_Type, &CDottedName_Type, &CNameLiteral_Type, &CKeywordLiteral_Type,
                          &CTestExpr_Type})
    RegisterNodeVtab(t, &gCExpressionVtab);

  // The copy of the base has to come first, since it would overwrite slots assigned earlier. The
  // same order holds in each block below.
  gCAtomVtab.base = gCExpressionVtab;
  // Replaces the inherited slot inside the base part, so a call through the plain CExpression view
  // of an atom also reaches the atom's version.
  gCAtomVtab.base.GetSubExpr = AtomGetSubExpr;
  gCAtomVtab.base.GetSubExprCount = AtomGetSubExprCount;
  gCAtomVtab.GetInitialBracket = GetInitialBracketImpl;
  gCAtomVtab.IsLiteral = IsLiteralImpl;
  gCAtomVtab.IsComprehension = IsComprehensionImpl;
  gCAtomVtab.IsTwoPlusStringLiterals = IsTwoPlusStringLiteralsImpl;
  Reg(&CAtom_Type, &gCAtomVtab, kAtomMethods);

  gCOperatorExpressionVtab.base = gCExpressionVtab;
  gCOperatorExpressionVtab.GetOperatorStr = GetOperatorStrImpl;
  gCOperatorExpressionVtab.GetTermCount = GetTermCountImpl;
  gCOperatorExpressionVtab.GetTerm = GetTermImpl;
  Reg(&COperatorExpression_Type, &gCOperatorExpressionVtab, kOperatorMethods);

  gCStarExpressionVtab.base = gCExpressionVtab;
  gCStarExpressionVtab.GetStarredExpression = GetStarredExpressionImpl;
  Reg(&CStarExpression_Type, &gCStarExpressionVtab, kStarMethods);

  gCTestListStarExprVtab.base = gCExpressionVtab;
  gCTestListStarExprVtab.base.GetSubExpr = TLGetSubExpr;
  gCTestListStarExprVtab.base.GetSubExprCount = TLGetSubExprCount;
  gCTestListStarExprVtab.IsTuple = IsTupleImpl;
  gCTestListStarExprVtab.IsGenExpr = IsGenExprImpl;
  Reg(&CTestListStarExpr_Type, &gCTestListStarExprVtab, kTestListMethods);

  gCNamedExprVtab.base = gCExpressionVtab;
  gCNamedExprVtab.GetAssignedName = GetAssignedNameImpl;
  gCNamedExprVtab.GetRightHandExpression = GetRightHandExpressionImpl;
  Reg(&CNamedExpr_Type, &gCNamedExprVtab, kNamedMethods);

  gCFactorExprVtab.base = gCExpressionVtab;
  gCFactorExprVtab.GetUnaryOperator = GetUnaryOperatorImpl;
  Reg(&CFactorExpr_Type, &gCFactorExprVtab, kFactorMethods);

  gCPowerVtab.base = gCExpressionVtab;
  gCPowerVtab.GetAtom = PowerGetAtomImpl;
  gCPowerVtab.GetTrailers = PowerGetTrailersImpl;
  gCPowerVtab.GetExponentNode = GetExponentNodeImpl;
  Reg(&CPower_Type, &gCPowerVtab, kPowerMethods);

  gCAtomExprVtab.base = gCExpressionVtab;
  gCAtomExprVtab.GetPrefix = GetPrefixImpl;
  gCAtomExprVtab.GetAtom = AtomExprGetAtomImpl;
  gCAtomExprVtab.GetTrailers = AtomExprGetTrailersImpl;
  Reg(&CAtomExpr_Type, &gCAtomExprVtab, kAtomExprMethods);

  // Trailers add no native slots and so share the node table unchanged. Their Python methods are
  // attached by hand for that reason.
  RegisterNodeVtab(&CTrailer_Type, &gCNodeVtab);
  CTrailer_Type.tp_methods = kTrailerMethods;

  gCLambdaExprVtab.base = gCExpressionVtab;
  gCLambdaExprVtab.GetArgumentsNode = GetArgumentsNodeImpl;
  gCLambdaExprVtab.GetBodyExpr = GetBodyExprImpl;
  // Registered without a method table, so the two lambda accessors can be reached from native code
  // only.
  RegisterNodeVtab(&CLambdaExpr_Type, &gCLambdaExprVtab);

  gCYieldExprVtab.base = gCExpressionVtab;
  gCYieldExprVtab.GetValue = YieldGetValueImpl;
  gCYieldExprVtab.IsYieldFrom = YieldIsYieldFromImpl;
  Reg(&CYieldExpr_Type, &gCYieldExprVtab, kYieldMethods);

  // Built on the node table, not the expression table: the argument of a yield is a wrapper, and
  // it lacks the GetSubExpr slots.
  gCYieldArgVtab.base = gCNodeVtab;
  gCYieldArgVtab.GetValue = YieldArgGetValueImpl;
  gCYieldArgVtab.IsYieldFrom = YieldArgIsYieldFromImpl;
  Reg(&CYieldArg_Type, &gCYieldArgVtab, kYieldArgMethods);

  gCStringLiteralVtab.base = gCExpressionVtab;
  gCStringLiteralVtab.IsUnicode = IsUnicodeImpl;
  gCStringLiteralVtab.IsBytes = IsBytesImpl;
  gCStringLiteralVtab.GetStringContents = GetStringContentsImpl;
  gCStringLiteralVtab.GetStringValue = GetStringValueImpl;
  Reg(&CStringLiteral_Type, &gCStringLiteralVtab, kStringMethods);

  gCNumberLiteralVtab.base = gCExpressionVtab;
  gCNumberLiteralVtab.IsFloat = IsFloatImpl;
  gCNumberLiteralVtab.GetNumericValue = GetNumericValueImpl;
  Reg(&CNumberLiteral_Type, &gCNumberLiteralVtab, kNumberMethods);

  // Also built on the node table, so its sub-expression slots are separate from those of
  // CExpression. This is why the atom code has a branch of its own for list nodes.
  gCListmakerNodeVtab.base = gCNodeVtab;
  gCListmakerNodeVtab.GetSubExprCount = LMGetSubExprCount;
  gCListmakerNodeVtab.GetSubExpr = LMGetSubExpr;
  Reg(&CListmakerNode_Type, &gCListmakerNodeVtab, kListmakerMethods);

  gCCompForNodeVtab.base = gCNodeVtab;
  gCCompForNodeVtab.IsAsync = IsAsyncImpl;
  gCCompForNodeVtab.GetTargetNode = GetTargetNodeImpl;
  gCCompForNodeVtab.GetInNode = GetInNodeImpl;
  gCCompForNodeVtab.GetCompIterNode = GetCompIterNodeImpl;
  Reg(&CCompForNode_Type, &gCCompForNodeVtab, kCompForMethods);
  return 0;
}

}  // namespace treeprobe
