// Operations of the node walker shared by its source files (walker*.cpp).
#pragma once

#include "tervan/treeprobe/tp_methods.h"

namespace treeprobe {

extern PyTypeObject CNodeWalker_Type;
extern CNodeWalkerVtab gCNodeWalkerVtab;
// Fills the node walker's table and type (called while the walker classes are readied).
int InitNodeWalkerType();

// Counts the RuntimeErrors a walk reported and passed over (either walker
// class): a walk that left it as it was passed over none.
extern uint64_t gWalkReports;
// While above zero, a walk's report of a RuntimeError, and a release's note
// of a tree too deep, are counted but not printed (gQuietNotes counts those
// notes): a line analysed under another form of itself prints nothing.
extern int gQuietWalkReports;
extern uint64_t gQuietNotes;
// True (the note counted) when a note is not to be printed now.
inline bool QuietNote() {
  if (gQuietWalkReports <= 0) return false;
  gQuietNotes++;
  return true;
}
// The length limit of an operator expression's text in a type equivalence,
// and the count of the texts measured against it by any walk.
constexpr Py_ssize_t kMaxOperatorText = 120;
extern uint64_t gOpTextMeasures;
// The length limit of the text of an attribute chain or dotted name read on
// a line (a name followed by '.' names, each prefix of which is read): a
// longer prefix is not recorded, nor any longer one after it, so that a chain
// of thousands of names does not cost the square of its length.
constexpr Py_ssize_t kMaxReadChainText = 1024;

// Index just past the last token of a node; -2 with the exception set.
Py_ssize_t GetTokenEndIndex(PyObject *node);
extern PyMethodDef kWalkerFunctions[];

namespace walker {

using W = CNodeWalkerObject;

inline CNodeToTextConverterImplObject *Conv(W *self) {
  return reinterpret_cast<CNodeToTextConverterImplObject *>(self->_fToText);
}

// helpers (walker.cpp)
PyObject *ModuleConst(const char *name);  // borrowed module global, null with NameError
PyObject *Utf8(PyObject *s);
PyObject *Concat(PyObject *a, PyObject *b);
PyObject *ConcatC(PyObject *a, const char *b);
PyObject *Text(W *self, PyObject *node, int dno, int dsp, int lo, int addp);
int Done(PyObject *r);

// Walk, dispatch, names (walker.cpp)
// The names read so far in a walk of `self`, gathered apart from the
// walker's dictionary while the walk runs: FlushLoadedNames moves them into
// the dictionary (0, or -1 with the exception set), DropLoadedNames forgets
// them; the walk then goes on with the dictionary.
int FlushLoadedNames(W *self);
void DropLoadedNames(W *self);
PyObject *Walk(W *self, PyObject *node, PyObject *logical);
// The records of a def's parameter node read by a walk of `self`, kept for
// the type-hint walk of the same tree (taken from `scan`, which is left
// empty; nothing is kept unless the walk is this class's own over a native
// span and a plain node). A hint walk of the walked tree and span opens them
// to TakeKeptDefParams (else drops them), which hands them to `into` when
// they are those of `node` read in the span `logical`.
void KeepDefParams(W *self, PyObject *node, DefParams &scan);
void OpenKeptDefParams(PyObject *root, PyObject *logical);
bool TakeKeptDefParams(PyObject *node, PyObject *logical, DefParams &into);
struct KeptParams {
  const void *owner;   // the walk that read them, until it ends (compared only)
  PyObject *node;      // the parameter node (owned); null: nothing kept
  PyObject *root;      // the tree and span of the ended walk (owned)
  PyObject *logical;
  bool open;           // a hint walk of that tree may take them
  DefParams *scan;     // made once, never freed
};
extern KeptParams gKeptParams;
// The room of the parameter records read last, passed from scan to scan:
// ReuseDefParams gives it to an empty `p` about to be filled,
// RecycleDefParams releases the records of `p` and keeps its room.
void ReuseDefParams(DefParams &p);
void RecycleDefParams(DefParams &p);
void DropKeptParamsNow();
inline bool HasKeptDefParams() { return gKeptParams.node != nullptr; }
inline void DropKeptDefParams() {
  if (gKeptParams.node) DropKeptParamsNow();
}
// The read of a name node (a CNameLiteral) whose text is an exact ASCII str
// other than "None", "True" and "False" put straight in the walk's table, as
// the name's visit in a load context puts it: true when done so; false when
// nothing was done (the name is then visited as usual).
bool TablePlainName(W *self, PyObject *node);
PyObject *ProcessNamesFound(W *self, PyObject *node);
PyObject *VisitChildren(W *self, PyObject *node);
PyObject *RaiseIfNotInstance(W *self, PyObject *node, PyObject *cls);
PyObject *VisitNode(W *self, PyObject *node);
PyObject *VisitStoreContextNode(W *self, PyObject *node, int within_sub_expr);
PyObject *VisitLoadContextNode(W *self, PyObject *node);
PyObject *VisitNameLiteral(W *self, PyObject *node, PyObject *atom_node, PyObject *all_trailers, int32_t trailer_i);
// VisitNameLiteral with the trailers the items of `all_trailers` from `start`
// on. `prev`, when given, is the text of the atom and the trailers before
// this one (all '.' names, at least one): the name's text extends it. When
// `dotted` is given and the name's text was made of the atom and the
// trailers up to this one, that text (bytes) is handed back there.
PyObject *VisitNameLiteralAt(W *self, PyObject *node, PyObject *atom_node, PyObject *all_trailers, Py_ssize_t start,
                             int32_t trailer_i, PyObject *prev, PyObject **dotted);
PyObject *VisitDottedName(W *self, PyObject *node);
PyObject *ProcessLoadName(W *self, PyObject *name);
PyObject *VisitImportNames(W *self, PyObject *node);
PyObject *VisitFromImport(W *self, PyObject *node);
PyObject *VisitGlobalStmt(W *self, PyObject *node);
PyObject *VisitNonlocalStmt(W *self, PyObject *node);
PyObject *AddNameDefined(W *self, PyObject *name);
PyObject *AddArgNameDefined(W *self, PyObject *name);
PyObject *AddTypeEquiv(W *self, PyObject *name, PyObject *equiv);
PyObject *AddArgInfoBytes(W *self, PyObject *name, PyObject *ibytes);
PyObject *VisitCompForNode(W *self, PyObject *node);
PyObject *VisitWithItem(W *self, PyObject *node);
PyObject *VisitForStmt(W *self, PyObject *node);
PyObject *VisitExceptClause(W *self, PyObject *node);
PyObject *VisitNamedExpr(W *self, PyObject *node);
PyObject *VisitCaseStmt(W *self, PyObject *node);
PyObject *VisitMatchStmt(W *self, PyObject *node);
PyObject *VisitPatternNode(W *self, PyObject *node);

// Expressions, assignments, definitions, calls (walker_visits.cpp)
PyObject *TypeEquivForNode(W *self, PyObject *node, PyObject *extra_trailer);
PyObject *TypeEquivForOperatorExpression(W *self, PyObject *op_expr);
PyObject *AppendEquivNode(W *self, PyObject *name_node, PyObject *equiv_node, PyObject *extra_trailer);
PyObject *AppendSubscriptedEquivNode(W *self, PyObject *name_node, PyObject *equiv_node, int32_t subscript);
PyObject *AddNodeInfoStr(W *self, PyObject *name_node, PyObject *istr);
PyObject *VisitExprStmt(W *self, PyObject *node);
PyObject *VisitAssignment(W *self, PyObject *node);
PyObject *VisitAugAssign(W *self, PyObject *node);
PyObject *VisitAnnotatedAssign(W *self, PyObject *node);
PyObject *ProcessTargets(W *self, PyObject *lhs, PyObject *rhs, PyObject *extra_trailer);
PyObject *VisitFuncdef(W *self, PyObject *node);
PyObject *VisitParameters(W *self, PyObject *node);
PyObject *ProcessDefiningArgList(W *self, PyObject *arg_list);
PyObject *VisitLambdaExpr(W *self, PyObject *node);
PyObject *ProcessLambdaDefiningArgList(W *self, PyObject *arg_list);
PyObject *VisitClassdef(W *self, PyObject *node);
PyObject *VisitSingleDecorator(W *self, PyObject *node);
PyObject *VisitReturn(W *self, PyObject *node);
PyObject *VisitYield(W *self, PyObject *node);
PyObject *VisitTypeParameter(W *self, PyObject *node);
PyObject *VisitPower(W *self, PyObject *node);
PyObject *VisitAtomExpr(W *self, PyObject *node);
PyObject *VisitAtomPlusTrailers(W *self, PyObject *atom_node, PyObject *all_trailers);
// The same for the trailers that are the items of `all_trailers` from `start` on.
PyObject *VisitAtomPlusTrailersAt(W *self, PyObject *atom_node, PyObject *all_trailers, Py_ssize_t start);
PyObject *VisitCall(W *self, PyObject *atom, PyObject *prev_trailers, PyObject *arglist);
PyObject *VisitCallAfter(W *self, PyObject *atom, PyObject *all_trailers, Py_ssize_t count, PyObject *arglist);
PyObject *ProcessFunctionCall(W *self, PyObject *func_name, PyObject *arg_list);
PyObject *ProcessIsInstanceCall(W *self, PyObject *arg_list);

}  // namespace walker
}  // namespace treeprobe
