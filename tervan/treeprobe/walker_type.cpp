// The node walker class: construction, options, garbage collection,
// pickling, its native method table and the Python-visible forms of its
// operations.
#include "tervan/stmtspan/stmtspan_api.h"
#include "tervan/treeprobe/tp_walker.h"

#include <array>
#include <utility>

namespace treeprobe {

namespace {

using walker::W;

// A plain cast with no type check, so the object must already be known to be a walker: a slot's or
// method's own self, or one that WalkerNew has just allocated.
W *Wk(PyObject *o) { return reinterpret_cast<W *>(o); }

// ---------------------------------------------------------------------------
// Python-visible forms: one table row per operation.

enum class Kind { Node, Span, Any, List, BytesOrNone, Str, Int32, Flag };

// One parameter of an operation. Its name serves both as the keyword accepted from Python and as
// the name handed to CheckArg for type errors.
struct Arg {
  const char *name;
  Kind kind;
  PyTypeObject *type;  // for Kind::Node
  // For Kind::Node: the attribute the operation reads first from its node,
  // named in the AttributeError of a None node (null: the operation itself
  // takes None).
  const char *uses;
};

// One operation. Positions nreq to nmax - 1 are optional, and invoke finds a null pointer in a[]
// for each one the caller left out. The entries of a[] are borrowed, so an invoke function must
// not release them.
struct Spec {
  const char *name;
  int nreq;
  int nmax;
  Arg args[4];
  PyObject *(*invoke)(W *self, PyObject *const *a);
};

// Returns 0, or -1 with an exception set. The None test comes before CheckArg so that a row with a
// uses name gives the same kind of AttributeError as reading an attribute of None in Python.
int CheckWalkerArg(const Arg &arg, PyObject *v) {
  switch (arg.kind) {
    case Kind::Node:
      if (v == Py_None && arg.uses) {
        PyErr_Format(PyExc_AttributeError, "'NoneType' object has no attribute '%s'", arg.uses);
        return -1;
      }
      return CheckArg(v, arg.type, arg.name);
    case Kind::Span:
      return CheckArg(v, stmtspan::api.CStmtSpanType, arg.name);
    case Kind::List:
      return CheckArg(v, &PyList_Type, arg.name);
    case Kind::BytesOrNone:
      return CheckArg(v, &PyBytes_Type, arg.name);
    case Kind::Str:
      return CheckArg(v, &PyUnicode_Type, arg.name);
    case Kind::Int32: {
      int i;
      // Only tests that the object converts to an int; the number is dropped here and Int32Of
      // reads it again when the operation is invoked.
      return tvb::AsInt(v, &i);
    }
    // Any and Flag accept whatever object is passed. The truth value of a Flag is taken later, in
    // the row's own invoke function, where a failing truth test is handled.
    default:
      return 0;
  }
}

// For Kind::Int32 arguments only: CheckWalkerArg has already converted the same object, which is
// why the status of this second conversion is not looked at.
int32_t Int32Of(PyObject *v) {
  int i = 0;
  tvb::AsInt(v, &i);
  return i;
}

// Turns an omitted optional argument into None, the value the operations take for "no extra
// trailer". The result is borrowed in both cases.
PyObject *Opt(PyObject *v) { return v ? v : Py_None; }

// Leaves uses out of the initializer, so it becomes null and CheckWalkerArg hands a None node on
// to CheckArg instead of raising the AttributeError itself.
#define TP_NODE(n, t) \
  { n, Kind::Node, &t }
#define TP_NODE_USES(n, t, attr) \
  { n, Kind::Node, &t, attr }
#define TP_ARG(n, k) \
  { n, k, nullptr }
// The lambda captures nothing, so it converts to the plain function pointer that Spec::invoke
// holds. It passes a[0] alone and therefore suits only rows with a single argument.
#define TP_ONE(fn) [](W *s, PyObject *const *a) -> PyObject * { return walker::fn(s, a[0]); }

constexpr Spec kSpecs[] = {
    {"Walk", 2, 2, {TP_NODE("node", CNode_Type), TP_ARG("logical", Kind::Span)},
     [](W *s, PyObject *const *a) -> PyObject * { return walker::Walk(s, a[0], a[1]); }},
    {"_ProcessNamesFound", 1, 1, {TP_NODE("node", CNode_Type)}, TP_ONE(ProcessNamesFound)},
    {"_VisitChildren", 1, 1, {TP_NODE("node", CNode_Type)}, TP_ONE(VisitChildren)},
    {"_RaiseIfNotInstance", 2, 2, {TP_NODE("node", CNode_Type), TP_ARG("cls", Kind::Any)},
     [](W *s, PyObject *const *a) -> PyObject * { return walker::RaiseIfNotInstance(s, a[0], a[1]); }},
    {"_VisitNode", 1, 1, {TP_NODE("node", CNode_Type)}, TP_ONE(VisitNode)},
    {"_VisitStoreContextNode", 1, 2, {TP_NODE("node", CNode_Type), TP_ARG("within_sub_expr", Kind::Flag)},
     [](W *s, PyObject *const *a) -> PyObject * {
       // A missing flag counts as 0. PyObject_IsTrue gives -1 when the object's own truth test
       // raises, and that must end the call before the value is used as a flag.
       int w = a[1] ? PyObject_IsTrue(a[1]) : 0;
       return w < 0 ? nullptr : walker::VisitStoreContextNode(s, a[0], w);
     }},
    {"_VisitLoadContextNode", 1, 1, {TP_NODE("node", CNode_Type)}, TP_ONE(VisitLoadContextNode)},
    {"_VisitCompForNode", 1, 1, {TP_NODE("node", CCompForNode_Type)}, TP_ONE(VisitCompForNode)},
    {"_VisitNameLiteral", 4, 4,
     {TP_NODE("node", CNameLiteral_Type), TP_NODE("atom_node", CNode_Type), TP_ARG("all_trailers", Kind::List),
      TP_ARG("trailer_i", Kind::Int32)},
     [](W *s, PyObject *const *a) -> PyObject * {
       return walker::VisitNameLiteral(s, a[0], a[1], a[2], Int32Of(a[3]));
     }},
    {"_VisitDottedName", 1, 1, {TP_NODE_USES("node", CDottedName_Type, "fChildren")}, TP_ONE(VisitDottedName)},
    {"_ProcessLoadName", 1, 1, {TP_ARG("name", Kind::Str)}, TP_ONE(ProcessLoadName)},
    {"_VisitImportNames", 1, 1, {TP_NODE("node", CImportNamesStmt_Type)}, TP_ONE(VisitImportNames)},
    {"_VisitFromImport", 1, 1, {TP_NODE("node", CFromImportStmt_Type)}, TP_ONE(VisitFromImport)},
    {"_VisitExprStmt", 1, 1, {TP_NODE_USES("node", CExprStmt_Type, "GetAnnotatedAssignNode")}, TP_ONE(VisitExprStmt)},
    {"_VisitWithItem", 1, 1, {TP_NODE("node", CWithItem_Type)}, TP_ONE(VisitWithItem)},
    {"_VisitFuncdef", 1, 1, {TP_NODE_USES("node", CFuncdefStmt_Type, "GetFunctionName")}, TP_ONE(VisitFuncdef)},
    {"_VisitLambdaExpr", 1, 1, {TP_NODE_USES("node", CLambdaExpr_Type, "GetArgumentsNode")}, TP_ONE(VisitLambdaExpr)},
    {"_ProcessLambdaDefiningArgList", 1, 1, {TP_ARG("arg_list", Kind::List)}, TP_ONE(ProcessLambdaDefiningArgList)},
    {"_VisitGlobalStmt", 1, 1, {TP_NODE_USES("node", CGlobalStmt_Type, "GetUtf8NameList")}, TP_ONE(VisitGlobalStmt)},
    {"_VisitNonlocalStmt", 1, 1, {TP_NODE_USES("node", CNonlocalStmt_Type, "GetUtf8NameList")}, TP_ONE(VisitNonlocalStmt)},
    {"_VisitParameters", 1, 1, {TP_NODE("node", CParametersNode_Type)}, TP_ONE(VisitParameters)},
    {"_ProcessDefiningArgList", 1, 1, {TP_ARG("arg_list", Kind::List)}, TP_ONE(ProcessDefiningArgList)},
    {"_VisitAssignment", 1, 1, {TP_NODE_USES("node", CExprStmt_Type, "GetEqualCount")}, TP_ONE(VisitAssignment)},
    {"_VisitForStmt", 1, 1, {TP_NODE("node", CForStmt_Type)}, TP_ONE(VisitForStmt)},
    {"_ProcessTargets", 2, 3,
     {TP_NODE("lhs", CNode_Type), TP_NODE("rhs", CNode_Type), TP_ARG("extra_trailer", Kind::BytesOrNone)},
     [](W *s, PyObject *const *a) -> PyObject * { return walker::ProcessTargets(s, a[0], a[1], Opt(a[2])); }},
    {"_VisitAugAssign", 1, 1, {TP_NODE("node", CNode_Type)}, TP_ONE(VisitAugAssign)},
    {"_VisitAnnotatedAssign", 1, 1, {TP_NODE_USES("node", CExprStmt_Type, "GetInitialTestExpr")}, TP_ONE(VisitAnnotatedAssign)},
    {"_VisitReturn", 1, 1, {TP_ARG("return_stmt", Kind::Any)}, TP_ONE(VisitReturn)},
    {"_VisitYield", 1, 1, {TP_ARG("yield_expr", Kind::Any)}, TP_ONE(VisitYield)},
    {"_VisitPower", 1, 1, {TP_NODE_USES("node", CPower_Type, "GetAtom")}, TP_ONE(VisitPower)},
    {"_VisitAtomExpr", 1, 1, {TP_NODE_USES("node", CAtomExpr_Type, "GetAtom")}, TP_ONE(VisitAtomExpr)},
    {"_VisitAtomPlusTrailers", 2, 2, {TP_NODE("atom_node", CNode_Type), TP_ARG("all_trailers", Kind::List)},
     [](W *s, PyObject *const *a) -> PyObject * { return walker::VisitAtomPlusTrailers(s, a[0], a[1]); }},
    {"_VisitCall", 3, 3,
     {TP_NODE("atom", CExpression_Type), TP_ARG("prev_trailers", Kind::List), TP_NODE("arglist", CNode_Type)},
     [](W *s, PyObject *const *a) -> PyObject * { return walker::VisitCall(s, a[0], a[1], a[2]); }},
    {"_ProcessFunctionCall", 2, 2, {TP_ARG("func_name", Kind::BytesOrNone), TP_ARG("arg_list", Kind::List)},
     [](W *s, PyObject *const *a) -> PyObject * { return walker::ProcessFunctionCall(s, a[0], a[1]); }},
    {"_VisitSingleDecorator", 1, 1, {TP_NODE_USES("node", CSingleDecorator_Type, "GetDottedName")}, TP_ONE(VisitSingleDecorator)},
    {"_ProcessIsInstanceCall", 1, 1, {TP_ARG("arg_list", Kind::List)}, TP_ONE(ProcessIsInstanceCall)},
    {"_VisitClassdef", 1, 1, {TP_NODE_USES("classdef_node", CClassdefStmt_Type, "GetClassName")}, TP_ONE(VisitClassdef)},
    {"_VisitExceptClause", 1, 1, {TP_NODE("exc_clause", CExceptClause_Type)}, TP_ONE(VisitExceptClause)},
    {"_AppendEquivNode", 2, 3,
     {TP_NODE("name_node", CNode_Type), TP_NODE("equiv_node", CNode_Type), TP_ARG("extra_trailer", Kind::BytesOrNone)},
     [](W *s, PyObject *const *a) -> PyObject * { return walker::AppendEquivNode(s, a[0], a[1], Opt(a[2])); }},
    {"_AppendSubscriptedEquivNode", 3, 3,
     {TP_NODE("name_node", CNode_Type), TP_NODE("equiv_node", CNode_Type), TP_ARG("subscript", Kind::Int32)},
     [](W *s, PyObject *const *a) -> PyObject * {
       return walker::AppendSubscriptedEquivNode(s, a[0], a[1], Int32Of(a[2]));
     }},
    {"_AddNodeInfoStr", 2, 2, {TP_NODE("name_node", CNode_Type), TP_ARG("istr", Kind::Any)},
     [](W *s, PyObject *const *a) -> PyObject * { return walker::AddNodeInfoStr(s, a[0], a[1]); }},
    {"_TypeEquivForNode", 1, 2, {TP_NODE("node", CNode_Type), TP_ARG("extra_trailer", Kind::BytesOrNone)},
     [](W *s, PyObject *const *a) -> PyObject * { return walker::TypeEquivForNode(s, a[0], Opt(a[1])); }},
    {"_TypeEquivForOperatorExpression", 1, 1, {TP_NODE("op_expr", COperatorExpression_Type)},
     TP_ONE(TypeEquivForOperatorExpression)},
    {"_VisitNamedExpr", 1, 1, {TP_NODE("node", CNode_Type)}, TP_ONE(VisitNamedExpr)},
    {"_VisitCaseStmt", 1, 1, {TP_NODE("case_stmt", CCaseStmt_Type)}, TP_ONE(VisitCaseStmt)},
    {"_VisitMatchStmt", 1, 1, {TP_NODE("match_stmt", CMatchStmt_Type)}, TP_ONE(VisitMatchStmt)},
    {"_VisitPatternNode", 1, 1, {TP_NODE("pattern_node", CPatternNode_Type)}, TP_ONE(VisitPatternNode)},
    {"_VisitTypeParameter", 1, 1, {TP_NODE("type_param", CTypeParameter_Type)}, TP_ONE(VisitTypeParameter)},
    {"_AddNameDefined", 1, 1, {TP_ARG("name", Kind::Any)}, TP_ONE(AddNameDefined)},
    {"_AddArgNameDefined", 1, 1, {TP_ARG("name", Kind::Any)}, TP_ONE(AddArgNameDefined)},
    {"_AddTypeEquiv", 2, 2, {TP_ARG("name", Kind::Any), TP_ARG("equiv", Kind::Any)},
     [](W *s, PyObject *const *a) -> PyObject * { return walker::AddTypeEquiv(s, a[0], a[1]); }},
    {"_AddArgInfoBytes", 2, 2, {TP_ARG("name", Kind::Any), TP_ARG("ibytes", Kind::Any)},
     [](W *s, PyObject *const *a) -> PyObject * { return walker::AddArgInfoBytes(s, a[0], a[1]); }},
};
constexpr size_t kNumSpecs = sizeof kSpecs / sizeof kSpecs[0];
// Stops the build when a row is added or dropped without changing this number, a reminder that
// InitNodeWalkerType lists the same operations, in the same order, for the native table.
static_assert(kNumSpecs == 52);

// The Python entry point of row I. A method's C function receives only self and the call's
// arguments, nothing that says which table row it stands for, so the row number is built in as a
// template argument. The steps are parse, check, invoke. For _ProcessTargets(x, y), with nreq 2
// and nmax 3, a becomes {x, y, null, null}, the two given values are checked, and the row's lambda
// passes None as the third operand.
template <size_t I>
PyObject *PyOperation(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  const Spec &s = kSpecs[I];
  // One slot more than the four arguments a row can have, so the list of names still ends in a
  // null when all four are used, as in _VisitNameLiteral.
  const char *kw[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
  for (int i = 0; i < s.nmax; i++) kw[i] = s.args[i].name;
  PyObject *a[4] = {nullptr, nullptr, nullptr, nullptr};
  if (tvb::ParseArgs(s.name, args, nargs, kwnames, kw, s.nreq, s.nmax, a) < 0) return nullptr;
  // Omitted optional arguments are still null here and must be skipped, as the check works on a
  // real object.
  for (int i = 0; i < s.nmax; i++)
    if (a[i] && CheckWalkerArg(s.args[i], a[i]) < 0) return nullptr;
  return s.invoke(Wk(self), a);
}

// Expands the index pack into one method entry per row, each with its own PyOperation instance.
// The array has no terminating null entry; InitNodeWalkerType adds that after the pickling
// methods.
template <size_t... I>
constexpr std::array<PyMethodDef, sizeof...(I)> MethodDefs(std::index_sequence<I...>) {
  return {PyMethodDef{kSpecs[I].name, TVB_FAST(PyOperation<I>), METH_FASTCALL | METH_KEYWORDS, nullptr}...};
}

// ---------------------------------------------------------------------------
// Type slots.

PyObject *WalkerNew(PyTypeObject *type, PyObject *, PyObject *) {
  // The inherited allocator zero-fills the object and lets the collector track it at once. A
  // collection set off by the dict allocations below can thus meet a half-built walker, which is
  // harmless because Py_VISIT skips null fields.
  PyObject *o = type->tp_alloc(type, 0);
  if (!o) return nullptr;
  W *w = Wk(o);
  w->vtab = &gCNodeWalkerVtab;
  w->_fLogical = NoneRef();
  w->_fLoadedNames = PyDict_New();
  w->_fStoredNames = PyDict_New();
  w->_fToText = NoneRef();
  // Both dicts are tested only after every field has been assigned. WalkerDealloc uses Py_CLEAR,
  // so it copes with whichever of them is null.
  if (!w->_fLoadedNames || !w->_fStoredNames) {
    Py_DECREF(o);
    return nullptr;
  }
  return o;
}

// Everything that can fail, namely the version comparison and the building of the converter, is
// done before the first field is changed. A failing second __init__ call therefore leaves the
// walker as it was.
int WalkerInit(PyObject *self, PyObject *args, PyObject *kwds) {
  static const char *const kw[] = {"version_triple", nullptr};
  PyObject *a[1];
  if (tvb::ParseTupleArgs("__init__", args, kwds, kw, 1, 1, a) < 0) return -1;
  W *w = Wk(self);
  PyObject *three = Py_BuildValue("(ii)", 3, 0);
  // Tuples compare item by item and a longer one wins on an equal prefix: (2, 7, 18) gives 0 and
  // (3, 0, 0) gives 1, but the bare (3,) sorts below (3, 0) and gives 0. A value that cannot be
  // compared with a tuple gives -1 and the exception goes to the caller.
  int py3 = three ? PyObject_RichCompareBool(a[0], three, Py_GE) : -1;
  Py_XDECREF(three);
  if (py3 < 0) return -1;
  PyObject *flag = Bool(1);
  // The O format takes its own reference for each use of flag, so the one held here can be
  // released right after, whether or not the dict was built.
  PyObject *kwargs = Py_BuildValue("{sOsOsO}", "include_string_contents", flag, "include_bracket_text", flag,
                                   "include_arg_text", flag);
  Py_DECREF(flag);
  PyObject *empty = kwargs ? PyTuple_New(0) : nullptr;
  PyObject *conv = empty ? PyObject_Call(reinterpret_cast<PyObject *>(&CNodeToTextConverterImpl_Type), empty, kwargs)
                         : nullptr;
  Py_XDECREF(kwargs);
  Py_XDECREF(empty);
  if (!conv) return -1;
  Py_SETREF(w->_fLogical, NoneRef());
  w->_fLoadNameContext = 1;
  w->_fStoreWithinSubExpr = 0;
  // The loaded names are dropped here because the dict is emptied too. WalkerReduce and
  // WalkerSetState call FlushLoadedNames instead, before they read or replace the dict.
  walker::DropLoadedNames(w);
  // The dicts are emptied in place, not replaced, so anyone else holding the same dict object sees
  // it become empty.
  PyDict_Clear(w->_fLoadedNames);
  PyDict_Clear(w->_fStoredNames);
  w->_fVisitCount = 0;
  w->_fRecurseCount = 0;
  // The visit and recursion limits have no entry in kWalkerGetSet; of the code here, only __init__
  // and __setstate__ assign them. The operator expression length below can also be set as an
  // attribute.
  w->_fMaxVisits = 10000;
  w->_fMaxRecurseCount = 40;
  Py_SETREF(w->_fToText, conv);
  w->_fIncludeExprText = 1;
  w->_fIncludeOperatorExpressions = 1;
  w->_fMaxOperatorExpressionLength = 120;
  w->_fPy3 = py3;
  w->_fUnicodeLiterals = 0;
  return 0;
}

// Reports the object fields the walker owns. A new owned field has to be added here and in
// WalkerDealloc, and in WalkerClear if it can be part of a cycle.
int WalkerTraverse(PyObject *self, visitproc visit, void *arg) {
  W *w = Wk(self);
  Py_VISIT(w->_fLogical);
  Py_VISIT(w->_fLoadedNames);
  Py_VISIT(w->_fStoredNames);
  Py_VISIT(w->_fToText);
  return 0;
}

// Breaks cycles without leaving null fields behind: the logical line becomes None and the dicts
// are emptied but kept, so code that still reaches the walker finds valid objects. The X form of
// the macro and the null tests cover a walker whose construction has not finished.
int WalkerClear(PyObject *self) {
  W *w = Wk(self);
  Py_XSETREF(w->_fLogical, NoneRef());
  walker::DropLoadedNames(w);
  if (w->_fLoadedNames) PyDict_Clear(w->_fLoadedNames);
  if (w->_fStoredNames) PyDict_Clear(w->_fStoredNames);
  return 0;
}

void WalkerDealloc(PyObject *self) {
  // Must come first: releasing the fields can run other code and start a collection, which must
  // not traverse an object that is being taken apart.
  PyObject_GC_UnTrack(self);
  W *w = Wk(self);
  Py_CLEAR(w->_fLogical);
  Py_CLEAR(w->_fLoadedNames);
  Py_CLEAR(w->_fStoredNames);
  Py_CLEAR(w->_fToText);
  Py_TYPE(self)->tp_free(self);
}

// Pickles the walker as a call of _RestoreCNodeWalker with a 15-item state tuple. The order and
// the format letters must stay in step with WalkerSetState, which unpacks the tuple by position; n
// stands for the Py_ssize_t length limit, i for the int fields.
PyObject *WalkerReduce(PyObject *self, PyObject *) {
  W *w = Wk(self);
  // Brings _fLoadedNames up to date before it goes into the state.
  if (walker::FlushLoadedNames(w) < 0) return nullptr;
  return Reduce(self, "_RestoreCNodeWalker",
                Py_BuildValue("(OiiOOiiiiOiinii)", w->_fLogical, w->_fLoadNameContext, w->_fStoreWithinSubExpr,
                              w->_fLoadedNames, w->_fStoredNames, w->_fVisitCount, w->_fRecurseCount, w->_fMaxVisits,
                              w->_fMaxRecurseCount, w->_fToText, w->_fIncludeExprText,
                              w->_fIncludeOperatorExpressions, w->_fMaxOperatorExpressionLength, w->_fPy3,
                              w->_fUnicodeLiterals));
}

// Counterpart of WalkerReduce, used both as __setstate__ and by PyRestoreWalker. All checks of the
// state come before the first assignment. The parsed objects are borrowed from the tuple, hence
// the NewRef on each one stored.
PyObject *WalkerSetState(PyObject *self, PyObject *state) {
  PyObject *logical, *loaded, *stored, *to_text;
  // Only unicode_literals has a starting value, because it follows the bar in the format: a
  // 14-item state without it is accepted and leaves the flag 0.
  int load, within, visits, recurse, max_visits, max_recurse, expr_text, op_exprs, py3, unicode_literals = 0;
  Py_ssize_t max_len;
  if (!PyTuple_Check(state) ||
      !PyArg_ParseTuple(state, "OiiO!O!iiiiO!iini|i", &logical, &load, &within, &PyDict_Type, &loaded, &PyDict_Type,
                        &stored, &visits, &recurse, &max_visits, &max_recurse, &CNodeToTextConverterImpl_Type,
                        &to_text, &expr_text, &op_exprs, &max_len, &py3, &unicode_literals))
    return nullptr;
  // None is allowed here beside a span, which the O! format could not express, so the type of this
  // item is tested by hand.
  if (logical != Py_None && !PyObject_TypeCheck(logical, stmtspan::api.CStmtSpanType)) {
    PyErr_SetString(PyExc_TypeError, "invalid state of a node walker");
    return nullptr;
  }
  W *w = Wk(self);
  // Has to run while the old dict is still in place, since that dict is replaced just below.
  if (walker::FlushLoadedNames(w) < 0) return nullptr;
  Py_SETREF(w->_fLogical, NewRef(logical));
  w->_fLoadNameContext = load;
  w->_fStoreWithinSubExpr = within;
  // The dicts from the state are stored themselves, not copied, so the walker and the state tuple
  // share them afterwards.
  Py_SETREF(w->_fLoadedNames, NewRef(loaded));
  Py_SETREF(w->_fStoredNames, NewRef(stored));
  w->_fVisitCount = visits;
  w->_fRecurseCount = recurse;
  w->_fMaxVisits = max_visits;
  w->_fMaxRecurseCount = max_recurse;
  Py_SETREF(w->_fToText, NewRef(to_text));
  w->_fIncludeExprText = expr_text;
  w->_fIncludeOperatorExpressions = op_exprs;
  w->_fMaxOperatorExpressionLength = max_len;
  w->_fPy3 = py3;
  w->_fUnicodeLiterals = unicode_literals;
  Py_RETURN_NONE;
}

// Options visible from Python.
PyObject *GetToText(PyObject *self, void *) { return NewRef(Wk(self)->_fToText); }

// The field is a template argument, so each int option gets its own getter without needing the
// closure pointer.
template <int W::*Field>
PyObject *GetFlag(PyObject *self, void *) {
  return Bool(Wk(self)->*Field);
}

template <int W::*Field>
int SetFlag(PyObject *self, PyObject *v, void *) {
  // Python calls a setter with a null value for del walker.option; these options cannot be
  // removed.
  if (!v) {
    PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
    return -1;
  }
  int t = PyObject_IsTrue(v);
  if (t < 0) return -1;
  // Stores the result of the truth test, so the field holds 0 or 1 whatever object was assigned.
  Wk(self)->*Field = t;
  return 0;
}

PyObject *GetMaxLen(PyObject *self, void *) { return PyLong_FromSsize_t(Wk(self)->_fMaxOperatorExpressionLength); }

int SetMaxLen(PyObject *self, PyObject *v, void *) {
  if (!v) {
    PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
    return -1;
  }
  // With an exception type given, a number too large for Py_ssize_t raises OverflowError instead
  // of being clamped. As -1 is also a valid input, PyErr_Occurred is needed to tell it from a
  // failure. Negative limits are stored as they are.
  Py_ssize_t n = PyNumber_AsSsize_t(v, PyExc_OverflowError);
  if (n == -1 && PyErr_Occurred()) return -1;
  Wk(self)->_fMaxOperatorExpressionLength = n;
  return 0;
}

// A null setter makes _fToText read-only from Python; the other options can be read and assigned.
PyGetSetDef kWalkerGetSet[] = {
    {"_fToText", GetToText, nullptr, nullptr, nullptr},
    {"_fIncludeExprText", GetFlag<&W::_fIncludeExprText>, SetFlag<&W::_fIncludeExprText>, nullptr, nullptr},
    {"_fIncludeOperatorExpressions", GetFlag<&W::_fIncludeOperatorExpressions>,
     SetFlag<&W::_fIncludeOperatorExpressions>, nullptr, nullptr},
    {"_fMaxOperatorExpressionLength", GetMaxLen, SetMaxLen, nullptr, nullptr},
    {"_fPy3", GetFlag<&W::_fPy3>, SetFlag<&W::_fPy3>, nullptr, nullptr},
    {"_fUnicodeLiterals", GetFlag<&W::_fUnicodeLiterals>, SetFlag<&W::_fUnicodeLiterals>, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Room for 55 entries: the 52 operations, __reduce__, __setstate__ and the null terminator. It has
// static storage because the type keeps pointing into it.
PyMethodDef gWalkerMethods[kNumSpecs + 3];

// ---------------------------------------------------------------------------
// Module functions.

PyObject *PyGetTokenEndIndex(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  // An empty kwnames tuple is let through; only an actual keyword is refused.
  if (kwnames && PyTuple_GET_SIZE(kwnames)) {
    PyErr_SetString(PyExc_TypeError, "GetTokenEndIndex() takes no keyword arguments");
    return nullptr;
  }
  if (nargs != 1) {
    tvb::RaiseArgCount("GetTokenEndIndex", true, 1, 1, nargs);
    return nullptr;
  }
  Py_ssize_t r = GetTokenEndIndex(args[0]);
  // Only -2 signals an exception. Any other result, -1 included, is returned to Python as a
  // number.
  if (r == -2) return nullptr;
  return PyLong_FromSsize_t(r);
}

PyObject *PyRestoreWalker(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"cls", "state", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("_RestoreCNodeWalker", args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  // The class must be CNodeWalker itself, as the object built below is of that type whatever was
  // passed.
  if (a[0] != reinterpret_cast<PyObject *>(&CNodeWalker_Type)) {
    PyErr_SetString(PyExc_TypeError, "_RestoreCNodeWalker: not CNodeWalker");
    return nullptr;
  }
  PyObject *self = WalkerNew(&CNodeWalker_Type, nullptr, nullptr);
  if (!self) return nullptr;
  // The walker comes straight from WalkerNew and its __init__ never runs, so the state has to
  // supply the options, limits and converter that __init__ would set.
  PyObject *r = WalkerSetState(self, a[1]);
  if (!r) {
    Py_DECREF(self);
    return nullptr;
  }
  // On success the state setter returns a new reference to None, which is not needed here.
  Py_DECREF(r);
  return self;
}

}  // namespace

// WalkerReduce refers to _RestoreCNodeWalker by this name, so the two strings have to change
// together; pickles already written hold the old name.
PyMethodDef kWalkerFunctions[] = {
    {"GetTokenEndIndex", TVB_FAST(PyGetTokenEndIndex), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_RestoreCNodeWalker", TVB_FAST(PyRestoreWalker), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE Python code cannot subclass the walker. The method table is missing
// here because InitNodeWalkerType fills it in at run time, which has to happen before
// PyType_Ready, the step that turns tp_methods into attributes.
PyTypeObject CNodeWalker_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tervan.treeprobe.CNodeWalker",
    .tp_basicsize = sizeof(CNodeWalkerObject),
    .tp_dealloc = WalkerDealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = WalkerTraverse,
    .tp_clear = WalkerClear,
    .tp_getset = kWalkerGetSet,
    .tp_init = WalkerInit,
    .tp_new = WalkerNew,
};

int InitNodeWalkerType() {
  using namespace walker;
  // The initializer is positional and many of the functions share one signature, so two swapped
  // entries would compile and call the wrong operation. Assigning the contents keeps the table's
  // address, the one WalkerNew stores in each walker.
  gCNodeWalkerVtab = CNodeWalkerVtab{
      Walk,
      ProcessNamesFound,
      VisitChildren,
      RaiseIfNotInstance,
      VisitNode,
      VisitStoreContextNode,
      VisitLoadContextNode,
      VisitCompForNode,
      VisitNameLiteral,
      VisitDottedName,
      ProcessLoadName,
      VisitImportNames,
      VisitFromImport,
      VisitExprStmt,
      VisitWithItem,
      VisitFuncdef,
      VisitLambdaExpr,
      ProcessLambdaDefiningArgList,
      VisitGlobalStmt,
      VisitNonlocalStmt,
      VisitParameters,
      ProcessDefiningArgList,
      VisitAssignment,
      VisitForStmt,
      ProcessTargets,
      VisitAugAssign,
      VisitAnnotatedAssign,
      VisitReturn,
      VisitYield,
      VisitPower,
      VisitAtomExpr,
      VisitAtomPlusTrailers,
      VisitCall,
      ProcessFunctionCall,
      VisitSingleDecorator,
      ProcessIsInstanceCall,
      VisitClassdef,
      VisitExceptClause,
      AppendEquivNode,
      AppendSubscriptedEquivNode,
      AddNodeInfoStr,
      TypeEquivForNode,
      TypeEquivForOperatorExpression,
      VisitNamedExpr,
      VisitCaseStmt,
      VisitMatchStmt,
      VisitPatternNode,
      VisitTypeParameter,
      AddNameDefined,
      AddArgNameDefined,
      AddTypeEquiv,
      AddArgInfoBytes,
  };
  static const auto defs = MethodDefs(std::make_index_sequence<kNumSpecs>());
  // The generated entries are copied because the final table needs three more: rows 0 to 51 come
  // from kSpecs, 52 and 53 are the pickling methods and 54 is the terminator.
  for (size_t i = 0; i < kNumSpecs; i++) gWalkerMethods[i] = defs[i];
  gWalkerMethods[kNumSpecs] = {"__reduce__", WalkerReduce, METH_NOARGS, nullptr};
  gWalkerMethods[kNumSpecs + 1] = {"__setstate__", WalkerSetState, METH_O, nullptr};
  gWalkerMethods[kNumSpecs + 2] = {nullptr, nullptr, 0, nullptr};
  CNodeWalker_Type.tp_methods = gWalkerMethods;
  return 0;
}

}  // namespace treeprobe
