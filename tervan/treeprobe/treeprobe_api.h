// Shared declarations of module tervan.treeprobe: the instance layouts and
// native method tables of the parse-tree node classes, the node class record,
// the node factory and the node-to-text converter (field order and slot order
// are read by other modules: do not change them), the published native
// functions, the inline helpers every importer compiles in, and the binding
// step importers run from their exec step.
//
// Calling conventions:
//  - A native method that Python code can also reach (and that a Python
//    subclass may therefore redefine) takes a trailing `int skip_dispatch`:
//    pass 0 to reach a redefinition, 1 to run the native body. Native-only
//    methods take no such flag.
//  - Object results are new references, or null with an exception set.
//  - Truth results are 1 / 0, or -2 with an exception set.
//  - Counts (GetSubExprCount, GetEqualCount) are -2 with an exception set on
//    failure; GetChildCount reports a failure as 0 with an exception set, so
//    test PyErr_Occurred() after it. GetTermCount is -1 with an exception set.
//  - Optional arguments travel after the flag in a record whose first member
//    `n` counts the optional arguments given (the pointer may be null).
//  - Published functions take their declared arguments and then an int flag
//    (pass 0).
//
// Node fields: fChildren is a list of nodes or None, fText a str or None,
// fClsInfo a CNodeClassInfo or None, fNextFree a node or None. Native code that
// writes fChildren (pattern nodes) must store a list or None.
//
// Importer:   treeprobe::Imports tp;  if (treeprobe::Bind(&tp) < 0) fail;
//             ... treeprobe::FinishedWithNode(tp, node) ...
#pragma once

#include "tervan/binding/tvbind.h"

#include <cstdint>

namespace treeprobe {

inline constexpr const char kModuleName[] = "tervan.treeprobe";

// Depth at which releasing a tree stops ("depth too great").
inline constexpr Py_ssize_t kMaxReleaseDepth = 100;

// Token numbers the factory tests.
inline constexpr int32_t kNameTokenType = 1;
inline constexpr int32_t kNewlineTokenType = 4;
inline constexpr int32_t kAwaitTokenType = 55;
inline constexpr int32_t kAsyncTokenType = 56;

// ---------------------------------------------------------------------------
// Layouts.

struct CNodeVtab;

// Every node of every class has exactly this layout.
struct CNodeObject {
  PyObject_HEAD
  CNodeVtab *vtab;
  PyObject *fChildren;  // list of CNodeObject, or None
  PyObject *fText;      // str or None
  PyObject *fContext;   // any object
  PyObject *fClsInfo;   // CNodeClassInfoObject or None
  PyObject *fNextFree;  // CNodeObject or None (free-list link)
};

// One record per node type; no native method table.
struct CNodeClassInfoObject {
  PyObject_HEAD
  PyObject *fCls;        // callable making a node from the record
  int32_t fNodeType;     // grammar symbol or token number
  PyObject *fName;       // str or None
  PyObject *fFirstFree;  // CNodeObject or None (free-list head)
};

struct CNodeFactoryVtab;
struct CNodeFactoryObject {
  PyObject_HEAD
  CNodeFactoryVtab *vtab;
  PyObject *_fClassInfoList;        // list of CNodeClassInfoObject, indexed by node type
  PyObject *_fKeywordClassInfo;     // CNodeClassInfoObject or None
  PyObject *_fKeywords;             // dict (membership of keys only)
  PyObject *_fOperatorStrToNumber;  // dict: operator text -> token number
};

// Argument or parameter record; no native method table.
struct CArgInfoObject {
  PyObject_HEAD
  PyObject *name;       // CNodeObject or None
  PyObject *value;      // CNodeObject or None
  PyObject *prefix;     // str or None
  PyObject *type_expr;  // CNodeObject or None
};

// One imported name; no native method table, fields read natively only.
struct CAsNameObject {
  PyObject_HEAD
  PyObject *module_name;  // str or None
  PyObject *as_name;      // any object (a str) or None
};

struct CNodeToTextConverterVtab;
struct CNodeToTextConverterObject {
  PyObject_HEAD
  CNodeToTextConverterVtab *vtab;
};

struct CNodeToTextConverterImplObject {
  CNodeToTextConverterObject base;
  int _fIncludeBracketText;
  int _fIncludeStringContents;
  int _fIncludeArgText;
};

// ---------------------------------------------------------------------------
// Native method tables of the node classes. A class's table begins with its
// base's table; the slot numbers in the comments count from the start.

struct CNodeVtab {
  Py_ssize_t (*GetChildCount)(CNodeObject *self, int skip_dispatch);                   // 0
  Py_ssize_t (*_GetChildCount)(CNodeObject *self);                                     // 1
  PyObject *(*GetChildText)(CNodeObject *self, Py_ssize_t child_i, int skip_dispatch); // 2
  PyObject *(*_GetChildText)(CNodeObject *self, Py_ssize_t i);                         // 3
  PyObject *(*GetChild)(CNodeObject *self, int32_t child_i, int skip_dispatch);        // 4
  PyObject *(*GetStateName)(CNodeObject *self, int skip_dispatch);                     // 5
  int (*_DoesChildTextMatch)(CNodeObject *self, PyObject *text, int skip_dispatch);    // 6
};

struct CExpressionVtab {
  CNodeVtab base;                                                        // 0-6
  PyObject *(*GetSubExpr)(CNodeObject *self, int i, int skip_dispatch);  // 7
  int (*GetSubExprCount)(CNodeObject *self, int skip_dispatch);          // 8
};

struct CAtomVtab {
  CExpressionVtab base;                                                  // 0-8
  PyObject *(*GetInitialBracket)(CNodeObject *self, int skip_dispatch);  // 9
  int (*IsLiteral)(CNodeObject *self, int skip_dispatch);                // 10
  PyObject *(*IsComprehension)(CNodeObject *self, int skip_dispatch);    // 11: True / False
  int (*IsTwoPlusStringLiterals)(CNodeObject *self, int skip_dispatch);  // 12
};

struct COperatorExpressionVtab {
  CExpressionVtab base;                                                                     // 0-8
  PyObject *(*GetOperatorStr)(CNodeObject *self, Py_ssize_t operator_i, int skip_dispatch); // 9
  Py_ssize_t (*GetTermCount)(CNodeObject *self, int skip_dispatch);                         // 10
  PyObject *(*GetTerm)(CNodeObject *self, Py_ssize_t term_index, int skip_dispatch);        // 11
};

struct CStarExpressionVtab {
  CExpressionVtab base;
  PyObject *(*GetStarredExpression)(CNodeObject *self, int skip_dispatch);  // 9
};

struct CTestListStarExprVtab {
  CExpressionVtab base;                                 // 7, 8 replaced
  int (*IsTuple)(CNodeObject *self, int skip_dispatch);    // 9
  int (*IsGenExpr)(CNodeObject *self, int skip_dispatch);  // 10
};

struct CNamedExprVtab {
  CExpressionVtab base;
  PyObject *(*GetAssignedName)(CNodeObject *self, int skip_dispatch);         // 9
  PyObject *(*GetRightHandExpression)(CNodeObject *self, int skip_dispatch);  // 10
};

struct CFactorExprVtab {
  CExpressionVtab base;
  PyObject *(*GetUnaryOperator)(CNodeObject *self, int skip_dispatch);  // 9
};

struct CPowerVtab {
  CExpressionVtab base;
  PyObject *(*GetAtom)(CNodeObject *self, int skip_dispatch);          // 9
  PyObject *(*GetTrailers)(CNodeObject *self, int skip_dispatch);      // 10
  PyObject *(*GetExponentNode)(CNodeObject *self, int skip_dispatch);  // 11
};

struct CAtomExprVtab {
  CExpressionVtab base;
  PyObject *(*GetPrefix)(CNodeObject *self, int skip_dispatch);    // 9
  PyObject *(*GetAtom)(CNodeObject *self, int skip_dispatch);      // 10
  PyObject *(*GetTrailers)(CNodeObject *self, int skip_dispatch);  // 11
};

struct CLambdaExprVtab {
  CExpressionVtab base;
  PyObject *(*GetArgumentsNode)(CNodeObject *self);  // 9 (native only)
  PyObject *(*GetBodyExpr)(CNodeObject *self);       // 10 (native only)
};

struct CYieldExprVtab {
  CExpressionVtab base;
  PyObject *(*GetValue)(CNodeObject *self, int skip_dispatch);  // 9
  int (*IsYieldFrom)(CNodeObject *self, int skip_dispatch);     // 10
};

struct CYieldArgVtab {
  CNodeVtab base;
  PyObject *(*GetValue)(CNodeObject *self, int skip_dispatch);  // 7
  int (*IsYieldFrom)(CNodeObject *self, int skip_dispatch);     // 8
};

struct CStringLiteralVtab {
  CExpressionVtab base;
  int (*IsUnicode)(CNodeObject *self, int skip_dispatch);                 // 9
  int (*IsBytes)(CNodeObject *self, int skip_dispatch);                   // 10
  PyObject *(*GetStringContents)(CNodeObject *self, int skip_dispatch);  // 11
  PyObject *(*GetStringValue)(CNodeObject *self, int skip_dispatch);     // 12
};

struct CNumberLiteralVtab {
  CExpressionVtab base;
  int (*IsFloat)(CNodeObject *self, int skip_dispatch);                 // 9
  PyObject *(*GetNumericValue)(CNodeObject *self, int skip_dispatch);  // 10
};

struct CListmakerNodeVtab {
  CNodeVtab base;
  int (*GetSubExprCount)(CNodeObject *self, int skip_dispatch);                 // 7
  PyObject *(*GetSubExpr)(CNodeObject *self, PyObject *i, int skip_dispatch);  // 8
};

struct CCompForNodeVtab {
  CNodeVtab base;
  int (*IsAsync)(CNodeObject *self, int skip_dispatch);                 // 7
  PyObject *(*GetTargetNode)(CNodeObject *self, int skip_dispatch);    // 8
  PyObject *(*GetInNode)(CNodeObject *self, int skip_dispatch);        // 9
  PyObject *(*GetCompIterNode)(CNodeObject *self, int skip_dispatch);  // 10
};

struct CFunctionParameterDefVtab {
  CNodeVtab base;
  PyObject *(*GetNestedListNode)(CNodeObject *self, int skip_dispatch);  // 7
  PyObject *(*GetName)(CNodeObject *self, int skip_dispatch);            // 8
  PyObject *(*GetTypeExpr)(CNodeObject *self, int skip_dispatch);        // 9
};

struct CSingleUsedArgumentNodeVtab {
  CNodeVtab base;
  PyObject *(*GetPrefix)(CNodeObject *self, int skip_dispatch);                    // 7
  PyObject *(*GetName)(CNodeObject *self, int skip_dispatch);                      // 8
  PyObject *(*GetValue)(CNodeObject *self, int skip_dispatch);                     // 9
  int (*IsUnparenthesizedGenExpr)(CNodeObject *self, int skip_dispatch);           // 10
  PyObject *(*GetNameAssigned)(CNodeObject *self, int skip_dispatch);              // 11
  PyObject *(*GetNamedRightHandExpression)(CNodeObject *self, int skip_dispatch);  // 12
};

struct CExprStmtVtab {
  CNodeVtab base;
  int (*GetEqualCount)(CNodeObject *self, int skip_dispatch);                                    // 7
  PyObject *(*GetAnnotatedAssignNode)(CNodeObject *self, int skip_dispatch);                     // 8
  PyObject *(*GetInitialTestExpr)(CNodeObject *self, int skip_dispatch);                         // 9
  PyObject *(*GetPostEqualsTestExpr)(CNodeObject *self, PyObject *equal_num, int skip_dispatch); // 10
};

struct CAnnotatedAssignNodeVtab {
  CNodeVtab base;
  PyObject *(*GetTypeHintNode)(CNodeObject *self, int skip_dispatch);        // 7
  PyObject *(*GetPostEqualsTestExpr)(CNodeObject *self, int skip_dispatch);  // 8
};

struct CReturnStmtVtab {
  CNodeVtab base;
  PyObject *(*GetValue)(CNodeObject *self, int skip_dispatch);  // 7
};

struct CDelStmtVtab {
  CNodeVtab base;
  PyObject *(*GetExpressions)(CNodeObject *self, int skip_dispatch);  // 7
};

// CGlobalStmt and CNonlocalStmt.
struct CNameListStmtVtab {
  CNodeVtab base;
  PyObject *(*GetUtf8NameList)(CNodeObject *self, int skip_dispatch);  // 7
};

// CIfStmt and CMatchStmt.
struct CTestStmtVtab {
  CNodeVtab base;
  PyObject *(*GetTestExpression)(CNodeObject *self, int skip_dispatch);  // 7
};

struct CForStmtVtab {
  CNodeVtab base;
  PyObject *(*GetTarget)(CNodeObject *self, int skip_dispatch);        // 7
  PyObject *(*GetInExpression)(CNodeObject *self, int skip_dispatch);  // 8
  PyObject *(*GetBody)(CNodeObject *self, int skip_dispatch);          // 9
  PyObject *(*GetElseBody)(CNodeObject *self, int skip_dispatch);      // 10
};

struct CWithStmtVtab {
  CNodeVtab base;
  PyObject *(*GetWithItems)(CNodeObject *self);  // 7 (native only)
};

struct CWithItemVtab {
  CNodeVtab base;
  PyObject *(*GetExpression)(CNodeObject *self);  // 7 (native only)
  PyObject *(*GetTarget)(CNodeObject *self);      // 8 (native only)
};

struct CExceptClauseVtab {
  CNodeVtab base;
  PyObject *(*GetExceptionType)(CNodeObject *self);  // 7 (native only)
  PyObject *(*GetTarget)(CNodeObject *self);         // 8 (native only)
};

struct CFuncdefStmtVtab {
  CNodeVtab base;
  PyObject *(*GetFunctionName)(CNodeObject *self);                   // 7 (native only)
  PyObject *(*GetParameters)(CNodeObject *self, int skip_dispatch);  // 8
  PyObject *(*GetReturnType)(CNodeObject *self, int skip_dispatch);  // 9
  PyObject *(*GetSuite)(CNodeObject *self, int skip_dispatch);       // 10
};

struct CClassdefStmtVtab {
  CNodeVtab base;
  PyObject *(*GetClassName)(CNodeObject *self, int skip_dispatch);      // 7
  PyObject *(*GetBaseClassList)(CNodeObject *self, int skip_dispatch);  // 8
};

struct CSingleDecoratorVtab {
  CNodeVtab base;
  PyObject *(*GetDottedName)(CNodeObject *self);   // 7 (native only)
  PyObject *(*GetUsedArgList)(CNodeObject *self);  // 8 (native only)
};

struct CCaseStmtVtab {
  CNodeVtab base;
  PyObject *(*GetPattern)(CNodeObject *self, int skip_dispatch);  // 7
  PyObject *(*GetGuard)(CNodeObject *self, int skip_dispatch);    // 8
  PyObject *(*GetBody)(CNodeObject *self, int skip_dispatch);     // 9
};

// ---------------------------------------------------------------------------
// The node factory (no slot is reachable from Python).

struct CNodeFactoryVtab {
  // 0: the node of one raw node whose children are converted already.
  CNodeObject *(*ConvertSingleNode)(CNodeFactoryObject *self, int32_t nodetype, PyObject *text,
                                    PyObject *context, PyObject *children);
  // 1: a node of the record's class (from its free list when one is there).
  CNodeObject *(*NewNode)(CNodeFactoryObject *self, CNodeClassInfoObject *cls_info, int32_t nodetype,
                          PyObject *text, PyObject *context, PyObject *children);
  // 2, 3: keyword and name token nodes.
  CNodeObject *(*NewKeywordNode)(CNodeFactoryObject *self, PyObject *text, PyObject *context);
  CNodeObject *(*NewNameNode)(CNodeFactoryObject *self, PyObject *text, PyObject *context);
  // 4: an operator token node, or None for an unknown operator text.
  PyObject *(*CreateOperatorNode)(CNodeFactoryObject *self, PyObject *text, PyObject *context);
  // 5: releases a tree; None.
  PyObject *(*DiscardNodes)(CNodeFactoryObject *self, CNodeObject *node);
  // 6: converts a raw (type, text, context, children) tuple tree.
  CNodeObject *(*RecursiveConvert)(CNodeFactoryObject *self, PyObject *raw);
};

// ---------------------------------------------------------------------------
// The node-to-text converter.

struct TextForNodeOpt {  // dotted_name_only=False, discard_simple_parens=True, literal_only=False
  int n;
  int dotted_name_only;
  int discard_simple_parens;
  int literal_only;
};
struct TextForNodeFullOpt {  // ... and add_parens_if_operator=False
  int n;
  int dotted_name_only;
  int discard_simple_parens;
  int literal_only;
  int add_parens_if_operator;
};

struct CNodeToTextConverterVtab {
  // 0: bytes or None; the base class answers None.
  PyObject *(*TextForNode)(CNodeToTextConverterObject *self, CNodeObject *node, int skip_dispatch,
                           const TextForNodeOpt *opt);
};

struct CNodeToTextConverterImplVtab {
  CNodeToTextConverterVtab base;  // 0: passes its options on to slot 1
  // 1: the full form (no Python override is looked for).
  PyObject *(*TextForNodeFull)(CNodeToTextConverterImplObject *self, CNodeObject *node, int skip_dispatch,
                               const TextForNodeFullOpt *opt);
  // 2: placeholder or text of a CStringLiteral.
  PyObject *(*_TextForStringLiteral)(CNodeToTextConverterImplObject *self, CNodeObject *node);
  // 3: atom text followed by the texts of a list of trailers.
  PyObject *(*TextForAtomPlusTrailers)(CNodeToTextConverterImplObject *self, CNodeObject *atom,
                                       PyObject *trailers, const TextForNodeOpt *opt);
};

// ---------------------------------------------------------------------------
// The node walker (final class: its operations are never redefined, so its
// slots take no dispatch flag). Every slot returns a new reference (None, or
// the result named) or null with an exception set.

struct CNodeWalkerObject;
using WalkerFn1 = PyObject *(*)(CNodeWalkerObject *self, PyObject *a);

struct CNodeWalkerVtab {
  PyObject *(*Walk)(CNodeWalkerObject *self, PyObject *node, PyObject *logical);                          // 0
  WalkerFn1 _ProcessNamesFound;                                                                          // 1
  WalkerFn1 _VisitChildren;                                                                              // 2
  PyObject *(*_RaiseIfNotInstance)(CNodeWalkerObject *self, PyObject *node, PyObject *cls);              // 3
  WalkerFn1 _VisitNode;                                                                                  // 4
  PyObject *(*_VisitStoreContextNode)(CNodeWalkerObject *self, PyObject *node, int within_sub_expr);    // 5
  WalkerFn1 _VisitLoadContextNode;                                                                       // 6
  WalkerFn1 _VisitCompForNode;                                                                           // 7
  PyObject *(*_VisitNameLiteral)(CNodeWalkerObject *self, PyObject *node, PyObject *atom_node,
                                 PyObject *all_trailers, int32_t trailer_i);                            // 8
  WalkerFn1 _VisitDottedName;                                                                            // 9
  WalkerFn1 _ProcessLoadName;                                                                            // 10
  WalkerFn1 _VisitImportNames;                                                                           // 11
  WalkerFn1 _VisitFromImport;                                                                            // 12
  WalkerFn1 _VisitExprStmt;                                                                              // 13
  WalkerFn1 _VisitWithItem;                                                                              // 14
  WalkerFn1 _VisitFuncdef;                                                                               // 15
  WalkerFn1 _VisitLambdaExpr;                                                                            // 16
  WalkerFn1 _ProcessLambdaDefiningArgList;                                                               // 17
  WalkerFn1 _VisitGlobalStmt;                                                                            // 18
  WalkerFn1 _VisitNonlocalStmt;                                                                          // 19
  WalkerFn1 _VisitParameters;                                                                            // 20
  WalkerFn1 _ProcessDefiningArgList;                                                                     // 21
  WalkerFn1 _VisitAssignment;                                                                            // 22
  WalkerFn1 _VisitForStmt;                                                                               // 23
  PyObject *(*_ProcessTargets)(CNodeWalkerObject *self, PyObject *lhs, PyObject *rhs,
                               PyObject *extra_trailer);                                                // 24
  WalkerFn1 _VisitAugAssign;                                                                             // 25
  WalkerFn1 _VisitAnnotatedAssign;                                                                       // 26
  WalkerFn1 _VisitReturn;                                                                                // 27
  WalkerFn1 _VisitYield;                                                                                 // 28
  WalkerFn1 _VisitPower;                                                                                 // 29
  WalkerFn1 _VisitAtomExpr;                                                                              // 30
  PyObject *(*_VisitAtomPlusTrailers)(CNodeWalkerObject *self, PyObject *atom_node, PyObject *all_trailers);  // 31
  PyObject *(*_VisitCall)(CNodeWalkerObject *self, PyObject *atom, PyObject *prev_trailers,
                          PyObject *arglist);                                                           // 32
  PyObject *(*_ProcessFunctionCall)(CNodeWalkerObject *self, PyObject *func_name, PyObject *arg_list);  // 33
  WalkerFn1 _VisitSingleDecorator;                                                                       // 34
  WalkerFn1 _ProcessIsInstanceCall;                                                                      // 35
  WalkerFn1 _VisitClassdef;                                                                              // 36
  WalkerFn1 _VisitExceptClause;                                                                          // 37
  PyObject *(*_AppendEquivNode)(CNodeWalkerObject *self, PyObject *name_node, PyObject *equiv_node,
                                PyObject *extra_trailer);                                               // 38
  PyObject *(*_AppendSubscriptedEquivNode)(CNodeWalkerObject *self, PyObject *name_node, PyObject *equiv_node,
                                           int32_t subscript);                                          // 39
  PyObject *(*_AddNodeInfoStr)(CNodeWalkerObject *self, PyObject *name_node, PyObject *istr);           // 40
  PyObject *(*_TypeEquivForNode)(CNodeWalkerObject *self, PyObject *node, PyObject *extra_trailer);     // 41
  WalkerFn1 _TypeEquivForOperatorExpression;                                                             // 42
  WalkerFn1 _VisitNamedExpr;                                                                             // 43
  WalkerFn1 _VisitCaseStmt;                                                                              // 44
  WalkerFn1 _VisitMatchStmt;                                                                             // 45
  WalkerFn1 _VisitPatternNode;                                                                           // 46
  WalkerFn1 _VisitTypeParameter;                                                                         // 47
  WalkerFn1 _AddNameDefined;                                                                             // 48
  WalkerFn1 _AddArgNameDefined;                                                                          // 49
  PyObject *(*_AddTypeEquiv)(CNodeWalkerObject *self, PyObject *name, PyObject *equiv);                 // 50
  PyObject *(*_AddArgInfoBytes)(CNodeWalkerObject *self, PyObject *name, PyObject *ibytes);             // 51
};

struct CNodeWalkerObject {
  PyObject_HEAD
  CNodeWalkerVtab *vtab;
  PyObject *_fLogical;      // CStmtSpan or None
  int _fLoadNameContext;
  int _fStoreWithinSubExpr;
  PyObject *_fLoadedNames;  // dict: str -> ""
  PyObject *_fStoredNames;  // dict: str -> bytes
  int32_t _fVisitCount;
  int32_t _fRecurseCount;
  int32_t _fMaxVisits;
  int32_t _fMaxRecurseCount;
  PyObject *_fToText;  // CNodeToTextConverterImpl
  int _fIncludeExprText;
  int _fIncludeOperatorExpressions;
  Py_ssize_t _fMaxOperatorExpressionLength;
  int _fPy3;
  // 2.x code that imports unicode_literals: a string literal without a
  // prefix is unicode.
  int _fUnicodeLiterals;
};

// ---------------------------------------------------------------------------
// Published functions, in publication order.

#define TREEPROBE_FUNCTIONS(X)                                     \
  X(__FinishedWithNode, PyObject *, (CNodeObject *, Py_ssize_t, int)) \
  X(IsTupleLiteralNode, int, (CNodeObject *, int))

#define TREEPROBE_DECLARE_FUNC_(name, ret, args) TVB_FUNC(name, ret, args)
TREEPROBE_FUNCTIONS(TREEPROBE_DECLARE_FUNC_)
#undef TREEPROBE_DECLARE_FUNC_

// ---------------------------------------------------------------------------
// Binding from an importer.

struct Imports {
  __FinishedWithNode_fn FinishedWithNodeFn = nullptr;
  PyTypeObject *CNodeClassInfo = nullptr;
  PyTypeObject *CNode = nullptr;
  PyTypeObject *CExpression = nullptr;
  PyTypeObject *CAtom = nullptr;
  PyTypeObject *COperatorExpression = nullptr;
  PyTypeObject *CNodeToTextConverter = nullptr;
  CNodeVtab *CNode_vtab = nullptr;
  CExpressionVtab *CExpression_vtab = nullptr;
  CAtomVtab *CAtom_vtab = nullptr;
  COperatorExpressionVtab *COperatorExpression_vtab = nullptr;
  CNodeToTextConverterVtab *CNodeToTextConverter_vtab = nullptr;
};

inline int Bind(Imports *im, tvb::SizeCheck check = tvb::SizeCheck::Warn) {
  struct TypeRow {
    const char *name;
    size_t size;
    PyTypeObject **out;
    void **vtab;
  };
  const TypeRow rows[] = {
      {"CNodeClassInfo", sizeof(CNodeClassInfoObject), &im->CNodeClassInfo, nullptr},
      {"CNode", sizeof(CNodeObject), &im->CNode, reinterpret_cast<void **>(&im->CNode_vtab)},
      {"CExpression", sizeof(CNodeObject), &im->CExpression, reinterpret_cast<void **>(&im->CExpression_vtab)},
      {"CAtom", sizeof(CNodeObject), &im->CAtom, reinterpret_cast<void **>(&im->CAtom_vtab)},
      {"COperatorExpression", sizeof(CNodeObject), &im->COperatorExpression,
       reinterpret_cast<void **>(&im->COperatorExpression_vtab)},
      {"CNodeToTextConverter", sizeof(CNodeToTextConverterObject), &im->CNodeToTextConverter,
       reinterpret_cast<void **>(&im->CNodeToTextConverter_vtab)},
  };
  for (const TypeRow &r : rows) {
    PyTypeObject *t = tvb::ImportType(kModuleName, r.name, r.size, check);
    if (!t) return -1;
    Py_XSETREF(*r.out, t);
    if (r.vtab) {
      *r.vtab = tvb::GetVtable(t);
      if (!*r.vtab) return -1;
    }
  }
  return tvb::ImportFunc(kModuleName, "__FinishedWithNode", &im->FinishedWithNodeFn, __FinishedWithNode_sig);
}

// ---------------------------------------------------------------------------
// Inline helpers.

// Number of children: 0 when fChildren is None.
inline Py_ssize_t _GetChildCount(const CNodeObject *node) {
  return node->fChildren == Py_None ? 0 : PyList_GET_SIZE(node->fChildren);
}

// fText of child i (a negative i counts from the end), None when the node has
// no more than i children. New reference, or null with TypeError / IndexError.
inline PyObject *_GetChildText(const CNodeObject *node, Py_ssize_t i, PyTypeObject *node_type) {
  Py_ssize_t n = _GetChildCount(node);
  if (i >= n) {
    Py_INCREF(Py_None);
    return Py_None;
  }
  if (node->fChildren == Py_None) {
    PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
    return nullptr;
  }
  Py_ssize_t k = i < 0 ? i + n : i;
  if (k < 0) {
    PyErr_SetString(PyExc_IndexError, "list index out of range");
    return nullptr;
  }
  PyObject *child = PyList_GET_ITEM(node->fChildren, k);
  if (!PyObject_TypeCheck(child, node_type)) {
    PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(child)->tp_name, node_type->tp_name);
    return nullptr;
  }
  PyObject *t = reinterpret_cast<CNodeObject *>(child)->fText;
  Py_INCREF(t);
  return t;
}

// Releases a tree from its root (depth 0). New reference to None, or null.
inline PyObject *FinishedWithNode(const Imports &im, CNodeObject *node) {
  return im.FinishedWithNodeFn(node, 0, 0);
}

}  // namespace treeprobe
