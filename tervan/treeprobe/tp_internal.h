// Declarations shared by the source files of tervan.treeprobe.
#pragma once

#include <cstdint>
#include <new>
#include <vector>

#include "tervan/treeprobe/treeprobe_api.h"
#include "tervan/textkit/textkit_api.h"
#include "tervan/namefacts/namefacts_api.h"

namespace treeprobe {

// ---------------------------------------------------------------------------
// Classes of the module (all readied by the exec step in module.cpp).

#define TP_NODE_CLASSES(X)       \
  X(CNode)                       \
  X(CExpression)                 \
  X(CAtom)                       \
  X(COperatorExpression)         \
  X(CStmt)                       \
  X(CIfElseExpression)           \
  X(CStarExpression)             \
  X(CImportNamesStmt)            \
  X(CFromImportStmt)             \
  X(CSingleUsedArgumentNode)     \
  X(CFunctionParameterDef)       \
  X(CDefiningArglistNode)        \
  X(CUsedArglistNode)            \
  X(CParametersNode)             \
  X(CClassdefStmt)               \
  X(CFuncdefStmt)                \
  X(CIfStmt)                     \
  X(CMatchStmt)                  \
  X(CCaseStmt)                   \
  X(CPatternNode)                \
  X(CSequencePatternNode)        \
  X(CMappingPatternNode)         \
  X(CClassArgumentPatternNode)   \
  X(CClassPatternNode)           \
  X(CDelStmt)                    \
  X(CSingleDecorator)            \
  X(CDottedName)                 \
  X(CMultipleDecorators)         \
  X(CLambdaExpr)                 \
  X(CGlobalStmt)                 \
  X(CNonlocalStmt)               \
  X(CForStmt)                    \
  X(CWithStmt)                   \
  X(CWithItem)                   \
  X(CPassStmt)                   \
  X(CExceptClause)               \
  X(CExprStmt)                   \
  X(CAnnotatedAssignNode)        \
  X(CBinaryOp)                   \
  X(CTestExpr)                   \
  X(CReturnStmt)                 \
  X(CYieldExpr)                  \
  X(CYieldArg)                   \
  X(CTestListStarExpr)           \
  X(CNameLiteral)                \
  X(CKeywordLiteral)             \
  X(CCompForNode)                \
  X(CListmakerNode)              \
  X(CTrailer)                    \
  X(CAtomExpr)                   \
  X(CPower)                      \
  X(CNumberLiteral)              \
  X(CStringLiteral)              \
  X(CFactorExpr)                 \
  X(CNamedExpr)                  \
  X(CTypeParameter)              \
  X(CWithTypeParameters)

#define TP_DECLARE_TYPE_(name) extern PyTypeObject name##_Type;
TP_NODE_CLASSES(TP_DECLARE_TYPE_)
#undef TP_DECLARE_TYPE_
extern PyTypeObject CNodeClassInfo_Type;
extern PyTypeObject CNodeFactory_Type;
extern PyTypeObject CArgInfo_Type;
extern PyTypeObject CAsName_Type;
extern PyTypeObject CNodeToTextConverter_Type;
extern PyTypeObject CNodeToTextConverterImpl_Type;

// Native method tables (filled by FillNodeTables before the classes are readied).
extern CNodeVtab gCNodeVtab;
extern CExpressionVtab gCExpressionVtab;
extern CAtomVtab gCAtomVtab;
extern COperatorExpressionVtab gCOperatorExpressionVtab;
extern CStarExpressionVtab gCStarExpressionVtab;
extern CTestListStarExprVtab gCTestListStarExprVtab;
extern CNamedExprVtab gCNamedExprVtab;
extern CFactorExprVtab gCFactorExprVtab;
extern CPowerVtab gCPowerVtab;
extern CAtomExprVtab gCAtomExprVtab;
extern CLambdaExprVtab gCLambdaExprVtab;
extern CYieldExprVtab gCYieldExprVtab;
extern CYieldArgVtab gCYieldArgVtab;
extern CStringLiteralVtab gCStringLiteralVtab;
extern CNumberLiteralVtab gCNumberLiteralVtab;
extern CListmakerNodeVtab gCListmakerNodeVtab;
extern CCompForNodeVtab gCCompForNodeVtab;
extern CFunctionParameterDefVtab gCFunctionParameterDefVtab;
extern CSingleUsedArgumentNodeVtab gCSingleUsedArgumentNodeVtab;
extern CExprStmtVtab gCExprStmtVtab;
extern CAnnotatedAssignNodeVtab gCAnnotatedAssignNodeVtab;
extern CReturnStmtVtab gCReturnStmtVtab;
extern CDelStmtVtab gCDelStmtVtab;
extern CNameListStmtVtab gCGlobalStmtVtab;
extern CNameListStmtVtab gCNonlocalStmtVtab;
extern CTestStmtVtab gCIfStmtVtab;
extern CTestStmtVtab gCMatchStmtVtab;
extern CForStmtVtab gCForStmtVtab;
extern CWithStmtVtab gCWithStmtVtab;
extern CWithItemVtab gCWithItemVtab;
extern CExceptClauseVtab gCExceptClauseVtab;
extern CFuncdefStmtVtab gCFuncdefStmtVtab;
extern CClassdefStmtVtab gCClassdefStmtVtab;
extern CSingleDecoratorVtab gCSingleDecoratorVtab;
extern CCaseStmtVtab gCCaseStmtVtab;
extern CNodeFactoryVtab gCNodeFactoryVtab;
extern CNodeToTextConverterVtab gCNodeToTextConverterVtab;
extern CNodeToTextConverterImplVtab gCNodeToTextConverterImplVtab;

// The native method table of each node class (by its type object), for the
// exec step. Fills every table; null for a class without one.
void FillNodeTables();
void *NodeVtabFor(PyTypeObject *type);
void RegisterNodeVtab(PyTypeObject *type, void *vtab);
// Finishes the type objects of the node classes (slots shared by all).
int InitNodeTypes();

// Python-visible module functions, by file (each table null-terminated).
extern PyMethodDef kNodeBaseFunctions[];    // nodebase.cpp
extern PyMethodDef kFactoryFunctions[];     // factory.cpp
extern PyMethodDef kExprFunctions[];        // exprnodes.cpp
extern PyMethodDef kArgFunctions[];         // argnodes.cpp
extern PyMethodDef kImportFunctions[];      // stmtnodes.cpp
extern PyMethodDef kConverterFunctions[];   // converter.cpp

// Python methods of the classes with Python-only methods and of the classes
// whose methods are attached by their own file (set on the type objects by
// those files before readying).
int InitExprTypes();
int InitStmtTypes();
int InitArgTypes();
int InitFactoryTypes();
int InitConverterTypes();

// ---------------------------------------------------------------------------
// Module state.

extern PyObject *gModule;
extern PyObject *gKeywordLiteralNames;  // frozenset {"None", "True", "False"}
extern PyObject *gJoinTokens;           // namefacts.JoinTokens
extern namefacts::Imports gNf;

// ---------------------------------------------------------------------------
// Helpers.

inline PyObject *NewRef(PyObject *o) {
  Py_INCREF(o);
  return o;
}
inline PyObject *NoneRef() { return NewRef(Py_None); }

// The ASCII characters of a string literal's text that the converter writes
// as they are: letters, digits, the space and " ' , . _ (line analysis takes
// placeholders for literals of these only).
inline bool PlainLiteralChar(unsigned char c) {
  return ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '"' || c == '\'' ||
         c == ',' || c == '.' || c == '_';
}
// A converter's _fIncludeStringContents for hint texts: string literals are
// written with the brackets and bars of the type expressions they hold too
// ('List[Leaf]', 'int | None'), which a hint's reader reads again.
constexpr int kHintStringContents = 2;
inline bool HintLiteralChar(Py_UCS4 c) { return c == '[' || c == ']' || c == '|'; }
inline PyObject *Bool(int v) { return NewRef(v ? Py_True : Py_False); }
// Python form of a truth result (1 / 0, -2 with the exception set).
inline PyObject *TruthResult(int v) {
  if (v < 0) return nullptr;
  return Bool(v);
}
inline CNodeObject *N(PyObject *o) { return reinterpret_cast<CNodeObject *>(o); }
inline PyObject *O(CNodeObject *n) { return reinterpret_cast<PyObject *>(n); }
// Every native node class shares CNode's traverse function (Python
// subclasses have their own), so that test settles most objects without a
// walk over the type's bases.
inline bool IsNode(PyObject *o) {
  PyTypeObject *t = Py_TYPE(o);
  traverseproc tr = t->tp_traverse;
  return (tr && tr == CNode_Type.tp_traverse) || PyType_IsSubtype(t, &CNode_Type);
}
// Instance test (subclasses included). A class defined in C has one base, so
// its base chain is its method resolution order; Python classes take the
// interpreter's test.
inline bool IsA(PyObject *o, PyTypeObject *t) {
  PyTypeObject *tp = Py_TYPE(o);
  if (tp == t) return true;
  if (PyType_HasFeature(tp, Py_TPFLAGS_HEAPTYPE)) return PyType_IsSubtype(tp, t);
#if PY_VERSION_HEX < 0x030C0000
  // A class that no class was ever made from (most node classes) is no base
  // of another one: every class readied with a base is entered in that
  // base's table of subclasses, which then exists.
  if (!t->tp_subclasses) return false;
#endif
  for (tp = tp->tp_base; tp; tp = tp->tp_base)
    if (tp == t) return true;
  return false;
}
// A Python subclass of a node class (the only case where dispatch can find an override).
inline bool MayOverride(CNodeObject *self) { return PyType_HasFeature(Py_TYPE(self), Py_TPFLAGS_HEAPTYPE); }
template <class V>
inline V *Vt(CNodeObject *n) {
  return reinterpret_cast<V *>(n->vtab);
}
inline PyObject *S(const char *s) { return tvb::InternStatic(s); }

// Errors with the interpreter's texts.
PyObject *NotSubscriptable();  // TypeError "'NoneType' object is not subscriptable"
PyObject *NoLen();             // TypeError "object of type 'NoneType' has no len()"
PyObject *NotIterable();       // TypeError "'NoneType' object is not iterable"
PyObject *NoneHasNoAttr(const char *attr);
PyObject *CannotConvert(PyObject *obj, PyTypeObject *to);  // "Cannot convert %.200s to %.200s"
PyObject *IndexOutOfRange();

// `obj` must be an instance of `type` or None: 0, or -1 with "Cannot convert".
inline int CheckTyped(PyObject *obj, PyTypeObject *type) {
  if (obj == Py_None || PyObject_TypeCheck(obj, type)) return 0;
  CannotConvert(obj, type);
  return -1;
}
// Argument test of Python-visible forms (subclasses accepted, None when none_ok).
int CheckArg(PyObject *obj, PyTypeObject *type, const char *argname, bool none_ok = true);

// Children access with list semantics. Each returns a new reference or null.
//  ChildAt:  fChildren[i] (negative counts from the end); None list ->
//            not subscriptable, out of range -> IndexError.
PyObject *ChildAt(CNodeObject *n, Py_ssize_t i);
//  TypedChildAt: the same, then checks the child is an instance of `type` or None.
PyObject *TypedChildAt(CNodeObject *n, Py_ssize_t i, PyTypeObject *type);
// GetAtom and GetTrailers of a CAtomExpr node in one step: 0 with both new
// references, or -1 with both null and an exception set.
int AtomExprParts(CNodeObject *self, PyObject **atom, PyObject **trailers);
// The same without copying the trailers: they are the items of `*list` from
// `*start` on (the node's own children list, or the list GetTrailers gave
// with `*start` 0). The list is read at each step, never kept past the call.
int AtomExprSplit(CNodeObject *self, PyObject **atom, PyObject **list, Py_ssize_t *start);
// len(fChildren): -1 with "has no len()" when None.
Py_ssize_t ChildLen(CNodeObject *n);
// Number of children, 0 for None (no dispatch).
inline Py_ssize_t Count(CNodeObject *n) { return _GetChildCount(n); }
// fText of a child object, checked to be a node (borrowed; null with the
// exception set). None raises AttributeError naming fText.
PyObject *ChildTextOf(PyObject *child);
// Text of child i as GetChildText (no dispatch) gives it: borrowed reference to
// the str or to None; null with the exception set.
PyObject *ChildText(CNodeObject *n, Py_ssize_t i);

// str equality with an ASCII literal (false for non-str).
// Always inline: the literal's length is then known when compiling.
[[gnu::always_inline]] inline bool TextIs(PyObject *s, const char *lit) {
  if (!s || !PyUnicode_Check(s)) return false;
  if (PyUnicode_IS_COMPACT_ASCII(s)) {
    size_t n = strlen(lit);
    return static_cast<size_t>(PyUnicode_GET_LENGTH(s)) == n && memcmp(PyUnicode_DATA(s), lit, n) == 0;
  }
  return PyUnicode_CompareWithASCIIString(s, lit) == 0;
}
// Object equality as str ==: identity first, then str content (false otherwise).
bool TextEquals(PyObject *a, PyObject *b);

// Override dispatch: when `self` belongs to a Python subclass that redefines
// `name` (its attribute is not the C function `impl`), calls it with `args` and
// returns 1 with *out its result (new reference, or null with the exception
// set); 0 when the native body should run.
int CallOverride(PyObject *self, PyTypeObject *native_type, const char *name, void *impl, PyObject *const *args,
                 size_t nargs, PyObject **out);
// Truth and count forms of an override's result.
int OverrideTruth(PyObject *r);     // 1 / 0, -2
int OverrideInt(PyObject *r);       // int, -2 (TypeError / OverflowError)

// Shared node operations used across files.
PyObject *DropSimpleParens(PyObject *node);                     // new reference
Py_ssize_t GetMatchingChildToken(CNodeObject *node, PyObject *text);  // -1, -2 on error
PyObject *TextForImportName(PyObject *node_list);               // str
PyObject *GetUsedArgInfoListImpl(PyObject *node);               // list of CArgInfo
PyObject *GetDefiningArgInfoListImpl(PyObject *node);           // list
// The fields of one parameter record (strong references; None when unset).
struct ParamFields {
  PyObject *name, *value, *prefix, *type_expr;
};
// Receives the records of a defining parameter list in order: Record takes
// the fields (their references move to it, also on failure), Nested a nested
// parameter list (stolen). Each returns 0, or -1 with the exception set.
struct ParamSink {
  virtual int Record(ParamFields &f) = 0;
  virtual int Nested(PyObject *sub) = 0;
 protected:
  ~ParamSink() = default;
};
// The scan of GetDefiningArgInfoListImpl, handing its records to `sink`
// rather than making CArgInfo objects: 0, or -1 with the exception set.
int ScanDefiningParams(PyObject *node, ParamSink &sink);
// Stores `v` (a new reference, or null for a failed call) into an argument
// record's prefix field, which takes None or a str: 0, or -1 with the
// exception set; `v` is released either way.
int PutPrefixField(PyObject **field, PyObject *v);
// Releases the four fields.
void ClearFields(ParamFields &f);
// The records of a def's own parameter node, held as their fields (no
// CArgInfo objects made) for the length of a visit, for a node that no visit
// reaches; a nested parameter list stays a list of records.
class DefParams final : public ParamSink {
 public:
  DefParams() = default;
  DefParams(const DefParams &) = delete;
  DefParams &operator=(const DefParams &) = delete;
  ~DefParams() { Release(); }
  int Record(ParamFields &f) override {
    try {
      entries_.push_back(Entry{f, nullptr});
    } catch (const std::bad_alloc &) {
      ClearFields(f);
      PyErr_NoMemory();
      return -1;
    }
    return 0;
  }
  int Nested(PyObject *sub) override {
    try {
      entries_.push_back(Entry{ParamFields{}, sub});
    } catch (const std::bad_alloc &) {
      Py_DECREF(sub);
      PyErr_NoMemory();
      return -1;
    }
    return 0;
  }
  struct Entry {
    ParamFields f;  // owned unless `sub` is set
    PyObject *sub;  // a nested list (owned), or null
  };
  const std::vector<Entry> &entries() const { return entries_; }
  // Exchanges the records of two scans.
  void Swap(DefParams &other) noexcept { entries_.swap(other.entries_); }
  // Releases the records, keeping the room they took for the next scan.
  void Clear() {
    Release();
    entries_.clear();
  }
  size_t capacity() const { return entries_.capacity(); }

 private:
  void Release() {
    for (Entry &e : entries_) {
      if (e.sub) Py_DECREF(e.sub);
      else ClearFields(e.f);
    }
  }
  std::vector<Entry> entries_;
};
// A CArgInfo record holding these fields (new reference).
PyObject *ArgInfoFromFields(const ParamFields &f);
PyObject *ProcessAsNamesList(PyObject *node);                   // list of CAsName
PyObject *ProcessSingleModuleNameAs(PyObject *node);            // CAsName
int IsTupleLiteralNodeImpl(PyObject *node);                     // 1 / 0, -2
PyObject *ExpandSeqLiteral(PyObject *node);                     // list or None
int IsSetLiteralImpl(PyObject *atom);                           // 1 / 0, -2
PyObject *ReleaseNode(PyObject *node, Py_ssize_t depth);        // None

// Recursion over deep trees: the shared stack-guarded recursion check.
using tvb::EnterDeepCall;
using tvb::StackCheck;

// The Python methods of CTrailer (GetInitialToken, GetNestedNode, GetDotName),
// for callers that find the trailer's class is CTrailer itself.
PyObject *TrailerInitialToken(PyObject *trailer);
PyObject *TrailerNestedNode(PyObject *trailer);
PyObject *TrailerDotName(PyObject *trailer);
// Python-only methods of the statement classes (stmtnodes.cpp).
PyObject *ExprStmtAugAssignOp(PyObject *stmt);
PyObject *ImportNamesAsNameList(PyObject *stmt);
PyObject *FromImportStar(PyObject *stmt);
PyObject *FromImportFromString(PyObject *stmt);
PyObject *FromImportAsNameList(PyObject *stmt);
// `name` of obj by Python attribute, or `native(obj)` when obj's class is
// exactly `type` (so no redefinition can exist).
inline PyObject *CallOrNative(PyObject *obj, PyTypeObject *type, const char *name, PyObject *(*native)(PyObject *)) {
  if (Py_IS_TYPE(obj, type)) return native(obj);
  return PyObject_CallMethodNoArgs(obj, S(name));
}

// Published native functions.
PyObject *__FinishedWithNode(CNodeObject *node, Py_ssize_t depth, int);
int IsTupleLiteralNode(CNodeObject *node, int);

// The converter's conversions for other parts of the module (the flags of
// TextForNode: dotted_name_only, discard_simple_parens, literal_only,
// add_parens_if_operator). New reference (bytes or None), or null.
PyObject *ConvertNode(CNodeToTextConverterImplObject *conv, PyObject *node, int dno, int dsp, int lo, int addp);
PyObject *ConvertAtomPlusTrailers(CNodeToTextConverterImplObject *conv, PyObject *atom, PyObject *trailers, int dno,
                                  int dsp, int lo);
// The same for the first `count` trailers of the list `trailers` (a list; 0 <= count <= its length).
PyObject *ConvertAtomPlusFirstTrailers(CNodeToTextConverterImplObject *conv, PyObject *atom, PyObject *trailers,
                                       Py_ssize_t count, int dno, int dsp, int lo);
// The same for `count` trailers of the list `trailers` from index `start` on
// (a list; 0 <= start, start + count <= its length).
PyObject *ConvertAtomPlusTrailersAt(CNodeToTextConverterImplObject *conv, PyObject *atom, PyObject *trailers,
                                    Py_ssize_t start, Py_ssize_t count, int dno, int dsp, int lo);

// textkit's AsUtf8 of a text (None passes); for a str, the bytes of an equal
// text made before are given again.
PyObject *Utf8Name(PyObject *s);

// Pickling helpers: (restore_fn, (cls, state)).
PyObject *Reduce(PyObject *self, const char *restore_name, PyObject *state);

}  // namespace treeprobe
