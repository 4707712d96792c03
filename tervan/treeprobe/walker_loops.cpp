// The node walker's visits of the other binding constructs: for targets,
// with-items, comprehension for clauses, except clauses, named expressions,
// and the match and case lines (capture names of patterns).
#include "tervan/treeprobe/tp_parser.h"
#include "tervan/treeprobe/tp_walker.h"

namespace treeprobe {
namespace walker {

namespace {

// The four accessors of one node read through its native table: each
// returns a new reference or null.
template <class V>
V *Table(PyObject *node) {
  return reinterpret_cast<V *>(N(node)->vtab);
}

int VisitIfAny(W *self, PyObject *node) {
  if (!node) return -1;
  int rc = node == Py_None ? 0 : Done(VisitNode(self, node));
  Py_DECREF(node);
  return rc;
}

}  // namespace

// for target in iterable: the target is bound and equated with one element
// of the iterable ("[]" trailer); iterable, body and else part are visited.
PyObject *VisitForStmt(W *self, PyObject *node) {
  if (node == Py_None) return NoneHasNoAttr("GetTarget");
  auto *vt = Table<CForStmtVtab>(node);
  PyObject *target = vt->GetTarget(N(node), 0);
  if (!target) return nullptr;
  PyObject *iterable = vt->GetInExpression(N(node), 0);
  int rc = iterable ? Done(VisitStoreContextNode(self, target, 0)) : -1;
  if (rc == 0) rc = Done(VisitNode(self, iterable));
  if (rc == 0) rc = Done(ProcessTargets(self, target, iterable, *gNf.kIterationSubscript));
  Py_DECREF(target);
  Py_XDECREF(iterable);
  if (rc == 0) rc = VisitIfAny(self, vt->GetBody(N(node), 0));
  if (rc == 0) rc = VisitIfAny(self, vt->GetElseBody(N(node), 0));
  if (rc < 0) return nullptr;
  Py_RETURN_NONE;
}

namespace {

// The trailer of a with-item's target: the statement binds what the
// manager's __enter__ returns (an async with awaits its __aenter__; the
// statement's line then starts with async, as nothing else on a line that
// holds with-items can). Borrowed; null with an exception.
PyObject *EnterTrailer(W *self) {
  static PyObject *enter = nullptr, *aenter = nullptr;
  if (!enter && !(enter = PyBytes_FromString(".__enter__()"))) return nullptr;
  if (!aenter && !(aenter = PyBytes_FromString(".__aenter__()"))) return nullptr;
  PyObject *span = self->_fLogical;
  if (span && span != Py_None && PyObject_TypeCheck(span, gCStmtSpanType)) {
    PyObject *toks = reinterpret_cast<stmtspan::CStmtSpan *>(span)->fToks;
    if (toks && PyTuple_Check(toks) && PyTuple_GET_SIZE(toks) > 0 && TextIs(PyTuple_GET_ITEM(toks, 0), "async"))
      return aenter;
  }
  return enter;
}

}  // namespace

// expression as target: the target is equated with what entering the
// manager gives, expr.__enter__() (not visited in store context); then the
// expression is visited.
PyObject *VisitWithItem(W *self, PyObject *node) {
  if (node == Py_None) return NoneHasNoAttr("GetExpression");
  auto *vt = Table<CWithItemVtab>(node);
  PyObject *expr = vt->GetExpression(N(node));
  if (!expr) return nullptr;
  PyObject *target = vt->GetTarget(N(node));
  PyObject *trailer = target && target != Py_None ? EnterTrailer(self) : Py_None;
  int rc = target && trailer ? Done(ProcessTargets(self, target, expr, trailer)) : -1;
  Py_XDECREF(target);
  if (rc == 0) rc = Done(VisitNode(self, expr));
  Py_DECREF(expr);
  if (rc < 0) return nullptr;
  Py_RETURN_NONE;
}

// for clause of a comprehension: its target's names are bound inside the
// expression (":h" infos); the iterated expression and the next clause are
// visited.
PyObject *VisitCompForNode(W *self, PyObject *node) {
  if (node == Py_None) return NoneHasNoAttr("GetTargetNode");
  auto *vt = Table<CCompForNodeVtab>(node);
  PyObject *target = vt->GetTargetNode(N(node), 0);
  if (!target) return nullptr;
  int rc = Done(VisitStoreContextNode(self, target, 1));
  Py_DECREF(target);
  if (rc == 0) rc = VisitIfAny(self, vt->GetInNode(N(node), 0));
  if (rc == 0) rc = VisitIfAny(self, vt->GetCompIterNode(N(node), 0));
  if (rc < 0) return nullptr;
  Py_RETURN_NONE;
}

namespace {

// (target, instance name of the class named by `node`'s dotted text) when
// there is such a text; *recorded tells whether there was one.
int AddInstanceOf(W *self, PyObject *target, PyObject *node, int discard_parens, bool *recorded) {
  PyObject *text = Text(self, node, 1, discard_parens, 0, 0);
  if (!text) return -1;
  *recorded = text != Py_None;
  if (text == Py_None) {
    Py_DECREF(text);
    return 0;
  }
  PyObject *inst = gNf.GetInstanceNameForClass(text, 0);
  Py_DECREF(text);
  if (!inst) return -1;
  int rc = Done(AddNodeInfoStr(self, target, inst));
  Py_DECREF(inst);
  return rc;
}

int ExceptTarget(W *self, PyObject *exc, PyObject *target) {
  // 2.x code may catch into any assignment target ('except E, (errno, msg):',
  // 'except E, self.e:'): it is bound as such, without an equivalence (a
  // tuple target unpacks the exception, not an instance of the class).
  if (!self->_fPy3 && !IsA(target, &CNameLiteral_Type)) return Done(ProcessTargets(self, target, Py_None, Py_None));
  if (!IsA(target, &CNameLiteral_Type)) {
    PyObject *msg = PyUnicode_FromString("Name in except clause must be a simple name");
    PyObject *err = msg ? CreateSyntaxErrorImpl(msg, self->_fLogical, N(target)->fContext, Py_None) : nullptr;
    Py_XDECREF(msg);
    if (err) {
      PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(err)), err);
      Py_DECREF(err);
    }
    return -1;
  }
  if (Done(ProcessTargets(self, target, Py_None, Py_None)) < 0) return -1;
  bool recorded = false;
  if (AddInstanceOf(self, target, exc, 1, &recorded) < 0) return -1;
  if (recorded) return 0;
  PyObject *elements = ExpandSeqLiteral(exc);
  if (!elements) return -1;
  int rc = 0;
  if (elements != Py_None) {
    PyObject *seq = PySequence_Fast(elements, "the elements of a display must be a sequence");
    if (!seq) rc = -1;
    for (Py_ssize_t i = 0; rc == 0 && i < PySequence_Fast_GET_SIZE(seq); i++) {
      PyObject *el = PySequence_Fast_GET_ITEM(seq, i);
      Py_INCREF(el);
      rc = AddInstanceOf(self, target, el, 1, &recorded);
      Py_DECREF(el);
    }
    Py_XDECREF(seq);
  }
  Py_DECREF(elements);
  return rc;
}

}  // namespace

// except type as name: the type is visited; the name is bound and equated
// with an instance of each class the type names.
PyObject *VisitExceptClause(W *self, PyObject *exc_clause) {
  if (exc_clause == Py_None) return NoneHasNoAttr("GetTarget");
  auto *vt = Table<CExceptClauseVtab>(exc_clause);
  PyObject *target = vt->GetTarget(N(exc_clause));
  if (!target) return nullptr;
  PyObject *exc = vt->GetExceptionType(N(exc_clause));
  int rc = exc ? 0 : -1;
  if (exc && exc != Py_None) {
    rc = Done(VisitNode(self, exc));
    if (rc == 0 && target != Py_None) rc = ExceptTarget(self, exc, target);
  }
  Py_XDECREF(exc);
  Py_DECREF(target);
  if (rc < 0) return nullptr;
  Py_RETURN_NONE;
}

// name := value, also as a call argument: the name is bound like an
// assignment target; the value is visited.
PyObject *VisitNamedExpr(W *self, PyObject *node) {
  PyObject *name, *value;
  if (IsA(node, &CNamedExpr_Type)) {
    auto *vt = Table<CNamedExprVtab>(node);
    name = vt->GetAssignedName(N(node), 0);
    value = name ? vt->GetRightHandExpression(N(node), 0) : nullptr;
  } else if (IsA(node, &CSingleUsedArgumentNode_Type)) {
    auto *vt = Table<CSingleUsedArgumentNodeVtab>(node);
    name = vt->GetNameAssigned(N(node), 0);
    value = name ? vt->GetNamedRightHandExpression(N(node), 0) : nullptr;
  } else {
    if (tvb::AssertionsEnabled()) {
      tvb::RaiseAssertion();
      return nullptr;
    }
    Py_RETURN_NONE;
  }
  int rc = value ? Done(ProcessTargets(self, name, value, Py_None)) : -1;
  if (rc == 0) rc = Done(VisitNode(self, value));
  Py_XDECREF(name);
  Py_XDECREF(value);
  if (rc < 0) return nullptr;
  Py_RETURN_NONE;
}

// match subject: only the subject is visited.
PyObject *VisitMatchStmt(W *self, PyObject *match_stmt) {
  if (match_stmt == Py_None) return NoneHasNoAttr("GetTestExpression");
  if (VisitIfAny(self, Table<CTestStmtVtab>(match_stmt)->GetTestExpression(N(match_stmt), 0)) < 0) return nullptr;
  Py_RETURN_NONE;
}

// case pattern [if guard]: [body]: the capture names of a pattern node are
// bound, and so is a pattern that is one capture name (`case x:`, which
// matches anything); the guard and a body on the line are visited.
PyObject *VisitCaseStmt(W *self, PyObject *case_stmt) {
  if (case_stmt == Py_None) return NoneHasNoAttr("GetPattern");
  auto *vt = Table<CCaseStmtVtab>(case_stmt);
  PyObject *pattern = vt->GetPattern(N(case_stmt), 0);
  if (!pattern) return nullptr;
  int rc = 0;
  if (IsA(pattern, &CPatternNode_Type))
    rc = Done(VisitPatternNode(self, pattern));
  else if (IsA(pattern, &CNameLiteral_Type) && !TextIs(N(pattern)->fText, "_"))
    rc = Done(AddNameDefined(self, N(pattern)->fText));
  Py_DECREF(pattern);
  if (rc == 0) rc = VisitIfAny(self, vt->GetGuard(N(case_stmt), 0));
  if (rc == 0) rc = VisitIfAny(self, vt->GetBody(N(case_stmt), 0));
  if (rc < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject *VisitPatternNode(W *self, PyObject *pattern_node) {
  if (pattern_node == Py_None) return NoneHasNoAttr("fChildren");
  CNodeObject *n = N(pattern_node);
  Py_ssize_t start = 0;
  if (IsA(pattern_node, &CClassPatternNode_Type)) {
    PyObject *cls = n->vtab->GetChild(n, 0, 0);
    if (VisitIfAny(self, cls) < 0) return nullptr;
    start = 1;
  } else if (IsA(pattern_node, &CClassArgumentPatternNode_Type)) {
    PyObject *t = n->vtab->GetChildText(n, 1, 0);
    if (!t) return nullptr;
    if (TextIs(t, "=")) start = 2;
    Py_DECREF(t);
  }
  Py_ssize_t count = ChildLen(n);
  if (count < 0) return nullptr;
  if (EnterDeepCall(" while visiting a case pattern")) return nullptr;
  int rc = 0;
  for (Py_ssize_t i = start; rc == 0 && i < count; i++) {
    PyObject *child = n->vtab->GetChild(n, static_cast<int32_t>(i), 0);
    if (!child) {
      rc = -1;
      break;
    }
    if (child == Py_None) {
      NoneHasNoAttr("fText");
      rc = -1;
    } else if (TextIs(N(child)->fText, "_")) {
      // the wildcard binds nothing
    } else if (IsA(child, &CNameLiteral_Type)) {
      rc = Done(AddNameDefined(self, N(child)->fText));
    } else if (IsA(child, &CExpression_Type)) {
      rc = Done(VisitNode(self, child));
    } else if (IsA(child, &CPatternNode_Type)) {
      rc = Done(VisitPatternNode(self, child));
    }
    Py_DECREF(child);
  }
  Py_LeaveRecursiveCall();
  if (rc < 0) return nullptr;
  Py_RETURN_NONE;
}

}  // namespace walker
}  // namespace treeprobe
