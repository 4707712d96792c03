// Declarations shared by the logical-line parser's source files of
// tervan.treeprobe: the grammar parser, the match/case parser, the analyzer
// and the walker classes' layouts.
#pragma once

#include "tervan/treeprobe/analyzer_api.h"
#include "tervan/treeprobe/tp_internal.h"
#include "tervan/quickreach/quickreach_api.h"
#include "tervan/stmtspan/stmtspan_api.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

namespace treeprobe {

// ---------------------------------------------------------------------------
// CPGenParserImpl

struct CPGenParserImplObject;
using P = CPGenParserImplObject;

struct CPGenParserImplVtab {
  CPGenAnalyzerVtab base;                                                                          // 0, 1
  PyObject *(*_BuildClsForStateList)(P *self);                                                     // 2
  PyObject *(*DiscardNode)(P *self, PyObject *node);                                               // 3
  PyObject *(*ParseToNode)(P *self, PyObject *logical, int in_async_def);                          // 4
  PyObject *(*ParseToksToNode)(P *self, PyObject *toks, int in_async_def, PyObject *positions);    // 5
  PyObject *(*_ParseToksToNodeImpl)(P *self, PyObject *toks, int in_async_def, PyObject *positions);  // 6
  Py_ssize_t (*_FindNextNonSkipIndex)(P *self, PyObject *toks, Py_ssize_t i);                      // 7
  Py_ssize_t (*_FindPrevNonSkipIndex)(P *self, PyObject *toks, Py_ssize_t i);                      // 8
  Py_ssize_t (*_NonNestedFindTokenIndex)(P *self, PyObject *tok, PyObject *toks, Py_ssize_t start,
                                         Py_ssize_t end);                                          // 9
  PyObject *(*_ParseSpecialCases)(P *self, PyObject *toks, int in_async_def, PyObject *positions);  // 10
  PyObject *(*_ParseSpecialCaseParenthesizedWith)(P *self, PyObject *toks, int in_async_def, PyObject *positions,
                                                  Py_ssize_t with_i);                              // 11
  PyObject *(*_ParseSpecialCaseExceptStar)(P *self, PyObject *toks, int in_async_def, PyObject *positions,
                                           Py_ssize_t except_i);                                   // 12
  PyObject *(*_ParseSpecialCaseWithTypeParameter)(P *self, PyObject *toks, int in_async_def,
                                                  PyObject *positions, Py_ssize_t kw_i);           // 13
  PyObject *(*_NodesForTypeParameters)(P *self, PyObject *toks, int in_async_def, PyObject *positions,
                                       Py_ssize_t open_i, Py_ssize_t close_i, int raise_errors);   // 14
  PyObject *(*_CreateSingleTypeParameterNode)(P *self, PyObject *toks, int in_async_def, PyObject *positions,
                                              Py_ssize_t start_i, Py_ssize_t end_i, int raise_errors);  // 15
  PyObject *(*_RaiseParseError)(P *self, PyObject *context);                                       // 16
  PyObject *(*ParseTokenListToNode)(P *self, PyObject *toks, int in_async_def);                    // 17
  PyObject *(*_AddTokenList)(P *self, PyObject *tok_list, PyObject *context);                      // 18
  int (*_ShouldSkipSlash)(P *self, int tok_i, PyObject *positions);                                // 19
  PyObject *(*GetTypeParameterNodes)(P *self, PyObject *toks);                                     // 20
};

struct CPGenParserImplObject {
  CPGenAnalyzerObject base;
  PyObject *_fGrammar;
  int _fPy3Grammar;
  int _fFileInputNumber;
  PyObject *_fKeywords;
  PyObject *_fParser;  // quickgrammar Parser, or None
  PyObject *_fNodeFactory;
  PyObject *_fClsForStateList;
  PyObject *_fVersionTriple;
  int _fAsyncAlwaysKeyword;
  PyObject *_fMatchCaseStatementParser;
};

inline CPGenParserImplVtab *PV(P *self) { return reinterpret_cast<CPGenParserImplVtab *>(self->base.vtab); }

// ---------------------------------------------------------------------------
// CMatchCaseStatementParser

struct CMatchCaseStatementParserObject;
using M = CMatchCaseStatementParserObject;

struct CMatchCaseStatementParserVtab {
  Py_ssize_t (*_NonNestedFindTokenIndex)(M *self, PyObject *tok, Py_ssize_t start_i, Py_ssize_t end_i);  // 0
  PyObject *(*_RemoveSkipToks)(M *self, PyObject *toks, PyObject *positions);                           // 1
  PyObject *(*ParseMatchStmt)(M *self, PyObject *toks, PyObject *positions);                             // 2
  PyObject *(*_ParseMatchStmtImpl)(M *self);                                                             // 3
  PyObject *(*ParseCaseStmt)(M *self, PyObject *toks, PyObject *positions);                              // 4
  PyObject *(*_ParseCaseStmtImpl)(M *self);                                                              // 5
  PyObject *(*_NodeForPattern)(M *self, Py_ssize_t start_i, Py_ssize_t end_i, int allow_as);            // 6
  PyObject *(*_NodeForClassPattern)(M *self, Py_ssize_t start_i, Py_ssize_t end_i);                      // 7
  PyObject *(*_NodeForDottedNameValue)(M *self, Py_ssize_t start_i, Py_ssize_t end_i);                   // 8
  PyObject *(*_NodeForNumberPattern)(M *self, Py_ssize_t start_i, Py_ssize_t end_i);                     // 9
  PyObject *(*_TokNode)(M *self, Py_ssize_t tok_i);                                                      // 10
  PyObject *(*_NodeForSequencePattern)(M *self, Py_ssize_t start_i, Py_ssize_t end_i);                   // 11
  PyObject *(*_NodeForMappingPattern)(M *self, Py_ssize_t start_i, Py_ssize_t end_i);                    // 12
  PyObject *(*_ParseExceptionAt)(M *self, PyObject *error_i);                                            // 13
};

struct CMatchCaseStatementParserObject {
  PyObject_HEAD
  CMatchCaseStatementParserVtab *vtab;
  PyObject *_fPGenParser;
  PyObject *_fNodeFactory;
  PyObject *_fToks;
  PyObject *_fPositions;
  // Internal, not part of the class's fields: while ParseMatchStmt or
  // ParseCaseStmt runs, the statement's own tokens and positions and, for
  // each entry of _fToks, its index among them (null otherwise), so that the
  // grammar parses of subject, guard and body keep the statement's indices.
  PyObject *fStmtToks;
  PyObject *fStmtPositions;
  PyObject *fStmtIndex;  // tuple of int, parallel to _fToks
};

// ---------------------------------------------------------------------------
// CPGenAnalyzerImpl

struct CPGenAnalyzerImplObject;

struct InspectSingleLogicalOpt {  // in_embedded_expression=False, first_in_def=False
  int n;
  int in_embedded_expression;
  int first_in_def;
};

struct CPGenAnalyzerImplVtab {
  CPGenAnalyzerVtab base;  // 0, 1
  PyObject *(*_InspectSingleLogical)(CPGenAnalyzerImplObject *self, PyObject *logical, int in_async_def,
                                     const InspectSingleLogicalOpt *opt);  // 2
  PyObject *(*_InspectEmbeddedExpressions)(CPGenAnalyzerImplObject *self, PyObject *logical, PyObject *node,
                                           int in_async_def, int first_in_def);  // 3
};

struct CPGenAnalyzerImplObject {
  CPGenAnalyzerObject base;
  PyObject *_fLogicalParser;
  PyObject *_fNodeWalker;
  PyObject *_fTypeHintWalker;
};

// ---------------------------------------------------------------------------
// Walker classes: layouts and method tables (their visits belong to the walker
// files; the analyzer calls Walk of each).

struct CDispatchWalkerObject;
struct CDispatchWalkerVtab {
  PyObject *(*Walk)(CDispatchWalkerObject *self, PyObject *node, PyObject *logical, int first_in_def,
                    int skip_dispatch);                                  // 0
  PyObject *(*_VisitNode)(CDispatchWalkerObject *self, PyObject *node);  // 1
};

struct CDispatchWalkerObject {
  PyObject_HEAD
  CDispatchWalkerVtab *vtab;
  PyObject *_fLogical;
  PyObject *_fDispatchDict;
  int32_t _fVisitCount;
  int32_t _fRecurseCount;
  int32_t _fMaxVisits;
  int32_t _fMaxRecurseCount;
  PyObject *_fNodeStack;
};

// Slot of the walker tables whose operation lives in the walker files.
using WalkerSlot = void (*)();

struct CTypeHintWalkerObject;
struct CTypeHintWalkerVtab {
  CDispatchWalkerVtab base;  // 0 Walk (replaced), 1 _VisitNode
  using T = CTypeHintWalkerObject;
  PyObject *(*_VisitFuncdefStmt)(T *self, PyObject *node);                                    // 2
  PyObject *(*_RewriteFuncdefCommentHint)(T *self, PyObject *hint);                           // 3
  PyObject *(*_ProcessFuncdefComment)(T *self, PyObject *hint, Py_ssize_t tok_i, PyObject *funcdef_logical,
                                      int is_arg);                                            // 4
  PyObject *(*_ProcessArgSpecificComment)(T *self, PyObject *arg);                            // 5
  PyObject *(*_VisitForStmt)(T *self, PyObject *node);                                        // 6
  PyObject *(*_VisitWithStmt)(T *self, PyObject *node);                                       // 7
  PyObject *(*_VisitExprStmt)(T *self, PyObject *node);                                       // 8
  PyObject *(*_ProcessTarget)(T *self, PyObject *stmt, PyObject *target);                     // 9
  PyObject *(*_ProcessNameAndHintNodes)(T *self, PyObject *name_node, PyObject *hint_node, int is_arg);  // 10
  PyObject *(*_FindEndingTypeComment)(T *self, PyObject *node);                               // 11
  PyObject *(*_GetHintFromComment)(T *self, PyObject *comment);                               // 12
  int (*_GetRowRange)(T *self, PyObject *node, Py_ssize_t *first_row, Py_ssize_t *end_row);   // 13: 0 / -1
  int (*_IsDottedName)(T *self, PyObject *s);                                                 // 14: 1 / 0 / -2
  PyObject *(*_FindComment)(T *self, Py_ssize_t row, PyObject *logical);                      // 15
  PyObject *(*_GetHintInfoStr)(T *self, PyObject *hint_node);                                 // 16
  PyObject *(*_AddSymInfo)(T *self, PyObject *name, PyObject *istr, int is_arg);              // 17
  PyObject *(*_ParseHint)(T *self, PyObject *hint, Py_ssize_t tok_i, int call_general_node_walker);  // 18
  PyObject *(*_RaiseHintSyntaxError)(T *self, Py_ssize_t tok_i, Py_ssize_t utf8_offset_in_hint);     // 19
  PyObject *(*_ParseFuncdefCommentHint)(T *self, PyObject *hint, Py_ssize_t tok_i);           // 20
};

struct CTypeHintWalkerObject {
  CDispatchWalkerObject base;
  PyObject *_fNameConv;
  PyObject *_fHintConv;
  int32_t _fCommentHintCount;
  PyObject *_fHintParser;
  PyObject *_fGeneralNodeWalker;
};

// CNodeWalkerObject and CNodeWalkerVtab: treeprobe_api.h.

// ---------------------------------------------------------------------------
// Types and tables of these classes (parser.cpp, matchcase.cpp, analyzer.cpp,
// walkers.cpp).

extern PyTypeObject CPGenAnalyzer_Type;
extern PyTypeObject CPGenParserImpl_Type;
extern PyTypeObject CPGenAnalyzerImpl_Type;
extern PyTypeObject CMatchCaseStatementParser_Type;
extern PyTypeObject CNodeWalker_Type;
extern PyTypeObject CDispatchWalker_Type;
extern PyTypeObject CTypeHintWalker_Type;

extern CPGenAnalyzerVtab gCPGenAnalyzerVtab;
extern CPGenParserImplVtab gCPGenParserImplVtab;
extern CPGenAnalyzerImplVtab gCPGenAnalyzerImplVtab;
extern CMatchCaseStatementParserVtab gCMatchCaseStatementParserVtab;
extern CNodeWalkerVtab gCNodeWalkerVtab;
extern CDispatchWalkerVtab gCDispatchWalkerVtab;
extern CTypeHintWalkerVtab gCTypeHintWalkerVtab;

// The tree and span of the hint walk under way when the analyzer's own
// parser has just made that tree from that span's tokens (set by the
// analyzer around its hint walk, both null otherwise): the walk may then
// judge the tree by the tokens.
struct HintWalkOfParsedLine {
  PyObject *node = nullptr;     // compared only
  PyObject *logical = nullptr;  // compared only
};
extern HintWalkOfParsedLine gHintWalkOfParsedLine;

// Readying steps, in the exec step's order: the analyzer base needs
// NodeConverter's table (imported just before it), the others need their
// bases readied.
int FillAnalyzerBase(quickgrammar::NodeConverter_vtab *converter_vtab);  // CPGenAnalyzer
void FillParserTables();     // CPGenParserImpl, CMatchCaseStatementParser, CPGenAnalyzerImpl
void FillWalkerTables();     // CNodeWalker, CDispatchWalker, CTypeHintWalker
int InitParserTypes();       // slots and methods of the types above
int InitWalkerTypes();
// Their parts in dispatchwalker.cpp and hintwalker.cpp; the hint walker's
// handler types are readied after the published classes.
void FillDispatchWalkerTable();
void FillHintWalkerTable();
int InitDispatchWalkerType();
int InitHintWalkerType();
int ReadyHintHandlers();
extern PyMethodDef kDispatchWalkerFunctions[];
extern PyMethodDef kHintWalkerFunctions[];
// Binds what the parser side uses of other modules: quickgrammar's Parser,
// GetTokenType, FindMatchOrCaseType, CStmtSpan.
int BindParserImports();
// Module body part: the grammar constants and the rule tables.
int SetParserModuleBody(PyObject *module);

// While _ParseToksToNodeImpl feeds the end marker of a statement: the parser
// whose converter leaves the end marker out (the statement's node then
// becomes the root itself, promoted, instead of being taken out of a
// file_input node made only to be released), and what it did.
//
// It also serves while the closing NEWLINE of a statement whose last simple
// statement stands alone on its line is fed (`newline`): that NEWLINE makes
// no node either, so the simple_stmt holding the statement and the NEWLINE
// has one child and is promoted away, instead of being converted only for
// its NEWLINE to be dropped.
struct EndmarkerDrop {
  P *parser;
  bool dropped = false;         // the end marker was left out
  PyObject *multi = nullptr;    // the file_input node made for more than one child (borrowed)
  bool newline = false;         // the NEWLINE fed now makes no node
  bool newline_left = false;    // it was left out; its simple_stmt not yet ended
};
extern EndmarkerDrop *gEndmarkerDrop;

// The converter callback of CPGenParserImpl (its native slot 0): the node of
// one token or grammar symbol, made by the parser's node factory.
PyObject *ParserConvert(quickgrammar::NodeConverter *conv, PyObject *first, int type, PyObject *value,
                        PyObject *context, PyObject *children, int skip_dispatch);
// ParserConvert's work without the recording below.
PyObject *ParserConvertUnrecorded(quickgrammar::NodeConverter *conv, PyObject *first, int type, PyObject *value,
                                  PyObject *context, PyObject *children);
// While _ParseToksToNodeImpl has the grammar parser parse a statement whose
// conversions it keeps for statements of the same tokens' kinds: the
// recording (parser.cpp), which ParserConvert hands every conversion of that
// parser to.
struct ParseRecorder;
extern ParseRecorder *gParseRecorder;
PyObject *RecordConvert(ParseRecorder *rec, quickgrammar::NodeConverter *conv, PyObject *first, int type,
                        PyObject *value, PyObject *context, PyObject *children);

// Module functions (CreateSyntaxError).
extern PyMethodDef kAnalyzerFunctions[];

// ---------------------------------------------------------------------------
// State bound at initialisation.

extern quickreach::GetTokenType_fn gGetTokenType;
extern stmtspan::FindMatchOrCaseType_fn gFindMatchOrCaseType;
extern PyTypeObject *gParserType;           // quickgrammar.Parser
extern PyTypeObject *gNodeConverterType;    // quickgrammar.NodeConverter
extern PyTypeObject *gCStmtSpanType;
extern stmtspan::CStmtSpanVtab *gCStmtSpanVtab;
extern PyObject *gDefaultGrammar;           // kPy3DefaultGrammar when the module was loaded

// quickgrammar.ParseError, looked up on the module each time.
PyObject *GetParseErrorClass();
// CreateSyntaxError(msg, logical, context, pos_info_in_tok).
PyObject *CreateSyntaxErrorImpl(PyObject *msg, PyObject *logical, PyObject *context, PyObject *pos_info);

// Token texts.
inline bool IsSkipTok(PyObject *t) {
  if (!PyUnicode_Check(t)) return true;
  if (PyUnicode_GET_LENGTH(t) == 0) return true;
  Py_UCS4 c = PyUnicode_READ_CHAR(t, 0);
  return c == '#' || c == '\\';
}
// Token id of a text (GetTokenType); -1 with an exception set.
int TokTypeCached(PyObject *tok);
inline int TokType(PyObject *tok) { return TokTypeCached(tok); }

}  // namespace treeprobe
