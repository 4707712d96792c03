// The dispatch walker and the type-hint walker built on it: what their source
// files (dispatchwalker.cpp, hintwalker.cpp, typecomments.cpp) share.
#pragma once

#include "tervan/treeprobe/tp_parser.h"
#include "tervan/treeprobe/tp_methods.h"

namespace treeprobe {

using DW = CDispatchWalkerObject;
using TW = CTypeHintWalkerObject;

// ---------------------------------------------------------------------------
// CDispatchWalker (dispatchwalker.cpp): the pieces a derived class reuses.

// Sets the base fields as the constructor leaves them (dictionary None).
int InitDispatchFields(DW *w);
// _fDispatchDict = d after checking it is a dict or None.
int SetDispatchDict(DW *w, PyObject *d);
int DispatchTraverse(PyObject *o, visitproc visit, void *arg);
int DispatchClear(PyObject *o);
// The fields of the dispatch walker set to None (tp_clear) or to null (the
// walker's release).
int DispatchReset(PyObject *o, bool to_none);
// The base walk of slot 0 (no override lookup).
PyObject *DispatchWalkImpl(DW *self, PyObject *node, PyObject *logical, int first_in_def);
// Pickling: the base's part of the state, and restoring it from a tuple
// starting at `start`.
PyObject *DispatchState(DW *w);
int SetDispatchState(DW *w, PyObject *state, Py_ssize_t start);
inline constexpr Py_ssize_t kDispatchStateLen = 7;
// Prints one line through the interpreter's print function.
void PrintLine(PyObject *text);
// Interpreter-style "'NoneType' object has no attribute" for a None span.
PyObject *RequireSpan(PyObject *logical, const char *attr);

extern PyMethodDef kDispatchWalkerFunctions[];  // _RestoreCDispatchWalker

// ---------------------------------------------------------------------------
// CTypeHintWalker (hintwalker.cpp, typecomments.cpp).

inline CTypeHintWalkerVtab *HV(TW *self) { return reinterpret_cast<CTypeHintWalkerVtab *>(self->base.vtab); }
inline TW *AsTW(PyObject *o) { return reinterpret_cast<TW *>(o); }
inline TW *AsTW(DW *o) { return reinterpret_cast<TW *>(o); }

// Slots of typecomments.cpp (also entered in the table by FillHintWalkerTable).
PyObject *HintFindComment(TW *self, Py_ssize_t row, PyObject *logical);
int HintGetRowRange(TW *self, PyObject *node, Py_ssize_t *first, Py_ssize_t *end);
PyObject *HintFindEndingTypeComment(TW *self, PyObject *node);
PyObject *HintGetHintFromComment(TW *self, PyObject *comment);
PyObject *HintRewriteFuncdefCommentHint(TW *self, PyObject *hint);
PyObject *HintParseFuncdefCommentHint(TW *self, PyObject *hint, Py_ssize_t tok_i);
PyObject *HintProcessFuncdefComment(TW *self, PyObject *hint, Py_ssize_t tok_i, PyObject *funcdef_logical,
                                    int is_arg);
PyObject *HintProcessArgSpecificComment(TW *self, PyObject *arg);
extern PyMethodDef kTypeCommentMethods[];  // their Python forms

// True when `base` is of this class itself with its own handlers and at rest
// (no walk under way, no counts): a walk of it then runs no code but its own.
bool HintWalkerOwnAtRest(DW *base);

// True when the exact tuple `ids` holds small exact ints (0 to 2**30-1)
// only, none a comment's id. The few tuples of token ids met again and again
// (the splitter shares equal ones) are looked into once and held when plain.
bool PlainTokenIds(PyObject *ids);

// Shared by both files (hintwalker.cpp).
// The span being walked, as a CStmtSpan (null with an error when there is none).
stmtspan::CStmtSpan *CurrentSpan(TW *self, const char *attr);
// Hands a parsed hint back to the hint parser's free lists.
int DiscardHint(TW *self, PyObject *node);
// (hint, tok_i) pair of a comment lookup, unpacked: *hint borrowed.
int UnpackHintPair(PyObject *pair, PyObject **hint, Py_ssize_t *tok_i);
// The accessors of the node classes the handlers read, with class checks.
PyObject *CallGetter0(PyObject *node, PyTypeObject *type, PyObject *(*fn)(CNodeObject *, int));

}  // namespace treeprobe
