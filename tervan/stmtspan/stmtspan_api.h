// Declarations of module tervan.stmtspan shared with its importers.
//
// Contents:
//  - the instance layouts and native method tables of CStmtSpan,
//    _CEmbeddedExpInfo and _CStmtSpanBuilder (field order, field widths and
//    slot order are read by other modules: do not change them);
//  - the 33 published constants (line types and the error-token prefix) and
//    the three published native functions, in publication order;
//  - BindStmtspan(): the importer's binding step.
//
// Calling conventions: the native methods of the classes take the instance,
// the declared arguments, then an int dispatch flag (pass 0; none of the
// classes can be subclassed, so it changes nothing); an optional trailing
// argument travels after it in a record whose first member `n` counts the
// optional arguments given (the pointer may be null). Published functions
// take their declared arguments and then the int flag (pass 0).
// Object results are new references or null with an exception set.
#pragma once

#include "tervan/binding/tvbind.h"

#include <cstddef>
#include <cstdint>

namespace stmtspan {

inline constexpr const char kModuleName[] = "tervan.stmtspan";

// Length in characters of kErrorTokenPrefix ("<errortoken> ").
inline constexpr Py_ssize_t kErrorTokenPrefixLen = 13;
// Token texts shorter than this are interned by the span factory.
inline constexpr Py_ssize_t kInternMaxLen = 40;

struct CStmtSpan;
struct _CEmbeddedExpInfo;
struct _CStmtSpanBuilder;

// ---------------------------------------------------------------------------
// CStmtSpan: one logical line.

struct GetTokenStringOpt {
  int n;
  int skip_error_prefix;  // default 0
};
struct GetTokenTypeOpt {
  int n;
  int skip_error_prefix;  // default 0
};

struct CStmtSpanVtab {
  // slot 0: sets every field; returns None.
  PyObject *(*_Init)(CStmtSpan *self, int32_t indent, int32_t start_line, int32_t line_count,
                     PyObject *toks, PyObject *ttypes, PyObject *positions, int spaces_in_indent,
                     int tabs_in_indent, int incomplete, PyObject *line_text, PyObject *ltype,
                     PyObject *embedded_exp_info, PyObject *end_position, int32_t first_col,
                     PyObject *local_scope, int skip_dispatch);
  // slot 1: a new span sharing the tuples and strings.
  PyObject *(*Copy)(CStmtSpan *self, int skip_dispatch);
  // slot 2: token text at i (negative counts from the end once).
  PyObject *(*GetTokenString)(CStmtSpan *self, Py_ssize_t i, int skip_dispatch,
                              const GetTokenStringOpt *opt);
  // slot 3: token id recomputed from the text at i; -1 with an exception set.
  int (*GetTokenType)(CStmtSpan *self, Py_ssize_t i, int skip_dispatch,
                              const GetTokenTypeOpt *opt);
  // slots 4, 5: append (name, ibytes) to fTypeEquivs / fArgTypeEquivs; None.
  PyObject *(*AppendTypeEquiv)(CStmtSpan *self, PyObject *name, PyObject *ibytes, int skip_dispatch);
  PyObject *(*AppendArgTypeEquiv)(CStmtSpan *self, PyObject *name, PyObject *ibytes, int skip_dispatch);
  // slot 6: fFirstLine, fLineCount (converted to int32); None.
  PyObject *(*SetLineRange)(CStmtSpan *self, PyObject *first_lineno, PyObject *line_count, int skip_dispatch);
  // slot 7: fParsed (converted to int8); None.
  PyObject *(*SetParsed)(CStmtSpan *self, PyObject *parsed, int skip_dispatch);
  // slot 8: fScopeName, passed on to every nested span; None.
  PyObject *(*SetScopeName)(CStmtSpan *self, PyObject *scope_name, int skip_dispatch);
  // slot 9: fLocalScopeName; None.
  PyObject *(*SetLocalScopeName)(CStmtSpan *self, PyObject *scope_name, int skip_dispatch);
  // slot 10: fTypeEquivs = fArgTypeEquivs = None; None.
  PyObject *(*ClearDerivedInfo)(CStmtSpan *self, int skip_dispatch);
  // slot 11: (code words, string words, comment words), three new lists.
  PyObject *(*_GetWords)(CStmtSpan *self, int include_exp_logicals, int skip_dispatch);
  // slot 12: adds diff per word occurrence to the three dictionaries; None.
  PyObject *(*UpdateWordDicts)(CStmtSpan *self, Py_ssize_t diff, PyObject *code_word_dict,
                               PyObject *str_word_dict, PyObject *comment_word_dict, int skip_dispatch);
  // slot 13: the same for one word list and one dictionary; None.
  PyObject *(*_UpdateSingleWordDict)(CStmtSpan *self, Py_ssize_t diff, PyObject *word_list,
                                     PyObject *word_dict, int skip_dispatch);
};

struct CStmtSpan {
  PyObject_HEAD
  CStmtSpanVtab *vtab;
  PyObject *fType;             // str or None
  PyObject *fToks;             // tuple of str
  PyObject *fTokTypes;         // tuple of int
  PyObject *fPositions;        // tuple of (row, utf8 column)
  int8_t fParsed;
  int8_t fTabsInIndent;
  int8_t fSpacesInIndent;
  int8_t fIncomplete;
  int32_t fIndentLevel;
  int32_t fFirstLine;
  int32_t fFirstCol;
  int32_t fLineCount;
  int32_t fTokenCount;
  PyObject *fTypeEquivs;       // list or None
  PyObject *fArgTypeEquivs;    // list or None
  PyObject *fLocalScopeName;   // str or None
  PyObject *fLineText;         // str or None
  PyObject *fScopeName;        // str or None
  PyObject *fEndPosition;      // tuple or None
  PyObject *_fEmbeddedExpInfo; // _CEmbeddedExpInfo or None
};

// ---------------------------------------------------------------------------
// _CEmbeddedExpInfo: the tokens before the f-string joins and the nested spans.

struct _CEmbeddedExpInfoVtab {
  // slot 0: a new record; the nested spans are copied.
  PyObject *(*Copy)(_CEmbeddedExpInfo *self, int skip_dispatch);
};

struct _CEmbeddedExpInfo {
  PyObject_HEAD
  _CEmbeddedExpInfoVtab *vtab;
  PyObject *fAllToks;      // tuple
  PyObject *fAllTokTypes;  // tuple
  PyObject *fAllPositions; // tuple
  PyObject *fExpLogicals;  // tuple of CStmtSpan (flat, depth first)
};

// ---------------------------------------------------------------------------
// _CStmtSpanBuilder: the pooled worker behind CreateLogical.

// Optional tail of CreateLogical: ltype, end_position, first_col, local_scope.
// A null member means "not given" (its default applies).
struct CreateLogicalOpt {
  int n;
  PyObject *ltype;         // default None
  PyObject *end_position;  // default None
  PyObject *first_col;     // default 0
  PyObject *local_scope;   // default: not given
};

struct _CStmtSpanBuilderVtab {
  // slot 0
  PyObject *(*CreateLogical)(_CStmtSpanBuilder *self, PyObject *indent, PyObject *start_line,
                             PyObject *line_count, PyObject *toks, PyObject *ttypes,
                             PyObject *positions, PyObject *spaces_in_indent,
                             PyObject *tabs_in_indent, PyObject *incomplete, PyObject *line_text, int skip_dispatch,
                              const CreateLogicalOpt *opt);
  // slot 1: converts the list in place; None.
  PyObject *(*_ConvertTokens)(_CStmtSpanBuilder *self, PyObject *toks, int skip_dispatch);
  // slot 2: (line type, local scope name or None).
  PyObject *(*_FindStmtSpanType)(_CStmtSpanBuilder *self, int skip_dispatch);
  // slot 3: joins f-strings, collects nested spans; None.
  PyObject *(*_FindAllExpLogicals)(_CStmtSpanBuilder *self, int skip_dispatch);
  // slot 4: None.
  PyObject *(*_AddToExpLogicals)(_CStmtSpanBuilder *self, PyObject *to_add_list, int skip_dispatch);
  // slot 5: None.
  PyObject *(*_PrepForListChanges)(_CStmtSpanBuilder *self, int skip_dispatch);
  // slot 6: 1 / 0, -2 with an exception set.
  int (*_IsTypeHintColonOrArrow)(_CStmtSpanBuilder *self, Py_ssize_t token_i, Py_ssize_t sqb_count,
                                 Py_ssize_t curly_count, Py_ssize_t paren_count, int skip_dispatch);
  // slot 7: new list of spans.
  PyObject *(*_FindFstringFields)(_CStmtSpanBuilder *self, Py_ssize_t start_i, Py_ssize_t end_i, int skip_dispatch);
  // slot 8: new list of spans.
  PyObject *(*_FindFromSingleFstringField)(_CStmtSpanBuilder *self, Py_ssize_t start_i,
                                           Py_ssize_t end_i, int skip_dispatch);
  // slot 9: str of blanks.
  PyObject *(*_GetSpacePrefix)(_CStmtSpanBuilder *self, Py_ssize_t row, Py_ssize_t col, int skip_dispatch);
  // slot 10: bytes of one row.
  PyObject *(*_GetBytesForRow)(_CStmtSpanBuilder *self, Py_ssize_t row, int skip_dispatch);
  // slot 11: source text of a token range.
  PyObject *(*_GetOrigStrForTokens)(_CStmtSpanBuilder *self, Py_ssize_t start_i, Py_ssize_t end_i, int skip_dispatch);
  // slot 12: index (int object) of the matching f-string end token, or -1.
  PyObject *(*_FindFstringEnd)(_CStmtSpanBuilder *self, PyObject *tok_type_list,
                               PyObject *fstring_start_i, int skip_dispatch);
  // slot 13: index after "type:", -1, or -2 with an exception set.
  Py_ssize_t (*_FindCommentedTypeHintOffset)(_CStmtSpanBuilder *self, PyObject *s, int skip_dispatch);
  // slot 14
  PyObject *(*_CreateCommentedTypeExpLogical)(_CStmtSpanBuilder *self, Py_ssize_t tok_i, int skip_dispatch);
  // slot 15
  PyObject *(*_CreateStringifiedTypeHintExpLogical)(_CStmtSpanBuilder *self, Py_ssize_t tok_i, int skip_dispatch);
  // slot 16
  PyObject *(*_CreateExpLogicalFromText)(_CStmtSpanBuilder *self, PyObject *text, PyObject *ltype,
                                         Py_ssize_t first_lineno, Py_ssize_t first_col, int skip_dispatch);
};

struct _CStmtSpanBuilder {
  PyObject_HEAD
  _CStmtSpanBuilderVtab *vtab;
  PyObject *fOrigToks;
  PyObject *fOrigTokTypes;
  PyObject *fOrigPositions;
  PyObject *fToks;
  PyObject *fTokTypes;
  PyObject *fPositions;
  Py_ssize_t fFirstLine;
  PyObject *fLineText;
  PyObject *fListOfBytesForLineText;
  PyObject *_fExpLogicals;
};

// ---------------------------------------------------------------------------
// Published constants (each a PyObject * variable holding a str), in
// publication order, and the published functions.

#define STMTSPAN_CONSTANTS(X) \
  X(kUnknown)                 \
  X(kClassDef)                \
  X(kFunctionDef)             \
  X(kStringExpression)        \
  X(kAssignment)              \
  X(kIfBeginning)             \
  X(kElseBeginning)           \
  X(kWhileBeginning)          \
  X(kForBeginning)            \
  X(kPass)                    \
  X(kRaise)                   \
  X(kTry)                     \
  X(kExcept)                  \
  X(kFinally)                 \
  X(kAssert)                  \
  X(kReturn)                  \
  X(kImport)                  \
  X(kFromImport)              \
  X(kPrint)                   \
  X(kDelete)                  \
  X(kElifBeginning)           \
  X(kComment)                 \
  X(kBlankLine)               \
  X(kBreak)                   \
  X(kContinue)                \
  X(kWith)                    \
  X(kMatch)                   \
  X(kCase)                    \
  X(kFstringFieldExp)         \
  X(kCommentedTypeHint)       \
  X(kStringifiedTypeHint)     \
  X(kTypeStatement)           \
  X(kErrorTokenPrefix)

TVB_VAR(kUnknown, PyObject *)
TVB_VAR(kClassDef, PyObject *)
TVB_VAR(kFunctionDef, PyObject *)
TVB_VAR(kStringExpression, PyObject *)
TVB_VAR(kAssignment, PyObject *)
TVB_VAR(kIfBeginning, PyObject *)
TVB_VAR(kElseBeginning, PyObject *)
TVB_VAR(kWhileBeginning, PyObject *)
TVB_VAR(kForBeginning, PyObject *)
TVB_VAR(kPass, PyObject *)
TVB_VAR(kRaise, PyObject *)
TVB_VAR(kTry, PyObject *)
TVB_VAR(kExcept, PyObject *)
TVB_VAR(kFinally, PyObject *)
TVB_VAR(kAssert, PyObject *)
TVB_VAR(kReturn, PyObject *)
TVB_VAR(kImport, PyObject *)
TVB_VAR(kFromImport, PyObject *)
TVB_VAR(kPrint, PyObject *)
TVB_VAR(kDelete, PyObject *)
TVB_VAR(kElifBeginning, PyObject *)
TVB_VAR(kComment, PyObject *)
TVB_VAR(kBlankLine, PyObject *)
TVB_VAR(kBreak, PyObject *)
TVB_VAR(kContinue, PyObject *)
TVB_VAR(kWith, PyObject *)
TVB_VAR(kMatch, PyObject *)
TVB_VAR(kCase, PyObject *)
TVB_VAR(kFstringFieldExp, PyObject *)
TVB_VAR(kCommentedTypeHint, PyObject *)
TVB_VAR(kStringifiedTypeHint, PyObject *)
TVB_VAR(kTypeStatement, PyObject *)
TVB_VAR(kErrorTokenPrefix, PyObject *)

// FindMatchOrCaseType(toks, start_i, end_i): kMatch, kCase or None (new
// reference); null with an exception set on failure.
TVB_FUNC(FindMatchOrCaseType, PyObject *, (PyObject *, Py_ssize_t, Py_ssize_t, int))
// StripPyQuotes(txt, unterminated_ok): (stripped, prefix, suffix).
TVB_FUNC(StripPyQuotes, PyObject *, (PyObject *, int, int))
// _GetWordsFromText(txt): new list of the words of txt.
TVB_FUNC(_GetWordsFromText, PyObject *, (PyObject *, int))

// ---------------------------------------------------------------------------
// What an importer binds (filled by BindStmtspan; each module has its own copy).
struct Api {
#define STMTSPAN_IMPORT_MEMBER_(name) PyObject **name = nullptr;
  STMTSPAN_CONSTANTS(STMTSPAN_IMPORT_MEMBER_)
#undef STMTSPAN_IMPORT_MEMBER_
  FindMatchOrCaseType_fn FindMatchOrCaseType = nullptr;
  StripPyQuotes_fn StripPyQuotes = nullptr;
  _GetWordsFromText_fn GetWordsFromText = nullptr;
  PyTypeObject *CStmtSpanType = nullptr;
  CStmtSpanVtab *CStmtSpanVtable = nullptr;
  PyTypeObject *CEmbeddedExpInfoType = nullptr;
  _CEmbeddedExpInfoVtab *CEmbeddedExpInfoVtable = nullptr;
};
// One copy per module (the build hides symbols, so each module has its own).
inline Api api{};

// Binding step of an importer: the 33 constants (their addresses: read the
// current value at use), the three functions, and CStmtSpan and
// _CEmbeddedExpInfo with their native method tables.
inline int BindStmtspan() {
  Api &s = api;
#define STMTSPAN_BIND_VAR_(name) \
  if (TVB_IMPORT_VAR(kModuleName, stmtspan, name, s.name) < 0) return -1;
  STMTSPAN_CONSTANTS(STMTSPAN_BIND_VAR_)
#undef STMTSPAN_BIND_VAR_
  if (TVB_IMPORT_FUNC(kModuleName, stmtspan, FindMatchOrCaseType, s.FindMatchOrCaseType) < 0) return -1;
  if (TVB_IMPORT_FUNC(kModuleName, stmtspan, StripPyQuotes, s.StripPyQuotes) < 0) return -1;
  if (tvb::ImportFunc(kModuleName, "_GetWordsFromText", &s.GetWordsFromText, _GetWordsFromText_sig) < 0)
    return -1;
  s.CStmtSpanType = tvb::ImportType(kModuleName, "CStmtSpan", sizeof(CStmtSpan));
  if (!s.CStmtSpanType) return -1;
  s.CStmtSpanVtable = static_cast<CStmtSpanVtab *>(tvb::GetVtable(s.CStmtSpanType));
  if (!s.CStmtSpanVtable) return -1;
  s.CEmbeddedExpInfoType = tvb::ImportType(kModuleName, "_CEmbeddedExpInfo", sizeof(_CEmbeddedExpInfo));
  if (!s.CEmbeddedExpInfoType) return -1;
  s.CEmbeddedExpInfoVtable = static_cast<_CEmbeddedExpInfoVtab *>(tvb::GetVtable(s.CEmbeddedExpInfoType));
  if (!s.CEmbeddedExpInfoVtable) return -1;
  return 0;
}

// ---------------------------------------------------------------------------
// The host splitter's direct road into the factory: two symbols of the
// module's library (looked up by name with dlsym; they are not published).
// TvStmtspanIsFactory(f) is 1 when f is this module's CreateLogical; then
// TvStmtspanCreateLogicalForSplitter(line) makes the same span as calling f
// with the line's values (ltype None, first_col and local_scope not given).
struct SplitterLine {
  int32_t indent;
  int32_t start_line;
  int32_t line_count;
  int32_t flags;        // kSplitterLine* bits: what the splitter knows of its values
  PyObject *toks;       // new tuples (or lists) that only the caller holds: the
  PyObject *ttypes;     // span of a line the builder would not change keeps the
  PyObject *positions;  // tuples; otherwise the builder takes list copies (lists
                        // as its copies)
  int spaces_in_indent;
  int tabs_in_indent;
  int incomplete;
  PyObject *line_text;     // str
  PyObject *end_position;  // tuple
};
// The flags sit in what was padding: the other members keep their places.
static_assert(offsetof(SplitterLine, toks) == 16 && offsetof(SplitterLine, spaces_in_indent) == 40 &&
                  offsetof(SplitterLine, line_text) == 56 && sizeof(SplitterLine) == 72,
              "SplitterLine keeps its layout");
// toks, ttypes and positions are exact tuples off the collector's lists
// (holding only strs or bytes, ints and pairs of ints that are off them too),
// and end_position is off them: a span holding them need not be watched.
inline constexpr int32_t kSplitterLineAtomic = 1;
// Every token text is an exact str, interned when shorter than kInternMaxLen
// characters (as the builder's token conversion leaves it).
inline constexpr int32_t kSplitterLineConvertedTexts = 2;
using SplitterIsFactoryFn = int (*)(PyObject *factory);
using SplitterCreateLogicalFn = PyObject *(*)(const SplitterLine *line);
inline constexpr const char kSplitterIsFactorySym[] = "TvStmtspanIsFactory";
inline constexpr const char kSplitterCreateLogicalSym[] = "TvStmtspanCreateLogicalForSplitter";
// Called once the splitter made its last line (or failed): leaves the pooled
// builder as the last line's build does. 0, or -1 with an exception set.
using SplitterDoneFn = int (*)();
inline constexpr const char kSplitterDoneSym[] = "TvStmtspanSplitterDone";
// TvStmtspanNewTuple(n): a new tuple of n null items (to be filled by the
// caller) off the collector's lists, taken from the tuples that spans let
// go when one fits; null with an exception set.
using SplitterNewTupleFn = PyObject *(*)(Py_ssize_t n);
inline constexpr const char kSplitterNewTupleSym[] = "TvStmtspanNewTuple";
// TvStmtspanReleaseTuple(t): releases a reference to a tuple; the last one
// gives the pool of TvStmtspanNewTuple the tuple when it is of its kind.
using SplitterReleaseTupleFn = void (*)(PyObject *t);
inline constexpr const char kSplitterReleaseTupleSym[] = "TvStmtspanReleaseTuple";
// TvStmtspanUpdateWordDictsOfSpans(spans, diff, code, strs, comments):
// span.UpdateWordDicts(diff, code, strs, comments) for every span of a
// sequence, in order, in one call; None, or null with an exception set.
using UpdateWordDictsOfSpansFn = PyObject *(*)(PyObject *spans, Py_ssize_t diff, PyObject *code_dict,
                                               PyObject *str_dict, PyObject *comment_dict);
inline constexpr const char kUpdateWordDictsOfSpansSym[] = "TvStmtspanUpdateWordDictsOfSpans";

}  // namespace stmtspan
