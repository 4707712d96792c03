// Declarations of module tervan.blockreader shared with native callers.
//
// Contents: the five scan-state variables (object references published by
// address: bind the variable, read its current value at each use -- the
// module body stores the constants only after publishing them), and the
// instance layouts and native method tables of the module's classes. The scan
// coordinator binds the states and CScanner (whose instances have exactly the
// layout of a CDestroyable) and calls Scan through slot 3.
//
// Every class except _CScopeStackItem and _CSharedObjectsForSecondaryScanners
// derives from CDestroyable: its three fields come first in every instance
// and its three native methods fill slots 0-2. A derived native method table
// starts with its base's table, so slot numbers of a base stay valid. Field
// order and slot order are a contract with every module that binds the
// classes: change them only together with those modules.
//
// Calling conventions: every native method takes the instance, its declared
// arguments, then an int dispatch flag (pass 0 from native code; a Python
// override of the method is then honoured); optional trailing arguments
// travel after it in a record whose first member `n` counts the optional
// arguments given (the pointer may be null). Object results are new
// references, or null with an exception set. Flag results (the step methods'
// "out of time") are 1 / 0, or -1 with an exception set. Methods with an int
// result whose regular values may be negative return that value, and the
// caller tests PyErr_Occurred() when it is -1.
#pragma once

#include "host/destroyable/destroyable_api.h"
#include "tervan/binding/tvbind.h"

namespace blockreader {

inline constexpr const char kModuleName[] = "tervan.blockreader";

// ---------------------------------------------------------------------------
// Published variables, in publication order.

#define BLOCKREADER_VARIABLES(X) \
  X(kReadyToScan)                \
  X(kWaitingForData)             \
  X(kFinishedScanning)           \
  X(kTimedOut)                   \
  X(kScanAbandoned)

TVB_VAR(kReadyToScan, PyObject *)
TVB_VAR(kWaitingForData, PyObject *)
TVB_VAR(kFinishedScanning, PyObject *)
TVB_VAR(kTimedOut, PyObject *)
TVB_VAR(kScanAbandoned, PyObject *)

struct CScanner;
struct _CScannerBase;
struct _CScopeStackItem;
struct CBlockTextStore;
struct _CPerFileInfo;
struct _CScopeBodyFinder;
struct CSingleScopePrimaryScanner;
struct CWholeFilePrimaryScanner;
struct _CSharedObjectsForSecondaryScanners;
struct CSingleScopeSecondaryScanner;
struct CWholeFileSecondaryScanner;

// A slot whose signature the class's own methods fix when they are built;
// null until then.
using PendingSlot = void (*)();

// ---------------------------------------------------------------------------
// CScanner: the abstract scanner (layout of CDestroyable).

struct CScannerVtab {
  destroyable::CDestroyable_vtab base;  // slots 0-2
  // 3: one slice of work up to end_time (absolute seconds of the shared
  //    clock): a scan state. Abstract here (NotImplementedError).
  PyObject *(*Scan)(CScanner *self, double end_time, int skip_dispatch);
};

struct CScanner {
  destroyable::CDestroyable base;
};

// ---------------------------------------------------------------------------
// _CScannerBase: base of the four scanners.

struct _CScannerBaseVtab {
  CScannerVtab base;  // slots 0-3
  // 4: stores a new state, logs and emits "scan-state-changed"; None.
  PyObject *(*_SetScanState)(_CScannerBase *self, PyObject *state, int skip_dispatch);
};

struct _CScannerBase {
  CScanner base;
  PyObject *fScanState;  // one of the states
  int _fScanCalled;      // Scan is running (scanners that refuse nesting)
  PyObject *_fLog;       // CLogger
  PyObject *fLocation;
  PyObject *fScopeName;  // str or None; "*" for a whole file
  PyObject *fScanName;   // str or None
};

// ---------------------------------------------------------------------------
// _CScopeStackItem: one scope of the body finder (plain class).

struct _CScopeStackItemVtab {
  // 0: back to the values of a new item (lists emptied in place, the
  //    scanner destroyed); None.
  PyObject *(*Clear)(_CScopeStackItem *self, int skip_dispatch);
};

struct _CScopeStackItem {
  PyObject_HEAD
  _CScopeStackItemVtab *vtab;
  PyObject *scope_name;          // str or None
  PyObject *scope_def;           // CStmtSpan or None
  PyObject *decorator_logicals;  // list
  PyObject *body;                // list
  PyObject *scanner;             // object or None
  PyObject *child_method_list;   // list
  int is_async_def;
  int not_parsed_count;
  PyObject *containing_class_def;  // CStmtSpan or None
  int scope_index;
};

// ---------------------------------------------------------------------------
// CBlockTextStore: bodies of any scope of any file by (location, scope name).

// Optional tail of GetBody (slot 3); both default to true.
struct GetBodyOpt {
  int n;
  int include_comments;
  int create;
};

struct CBlockTextStoreVtab {
  destroyable::CDestroyable_vtab base;  // slots 0-2
  // 3: the body (a list of spans), or None.
  PyObject *(*GetBody)(CBlockTextStore *self, PyObject *loc, PyObject *scope_name, int skip_dispatch,
                       const GetBodyOpt *opt);
  // 4: stores a body; None.
  PyObject *(*SetScopeBodyInCache)(CBlockTextStore *self, PyObject *loc, PyObject *scope_name, PyObject *body,
                                   int skip_dispatch);
  // 5: the body computed from the host's analysis, or None; not stored.
  PyObject *(*_FindScope)(CBlockTextStore *self, PyObject *loc, PyObject *scope_name, int skip_dispatch);
  // 6: a new list of the spans that are not comments.
  PyObject *(*_StripComments)(CBlockTextStore *self, PyObject *logical_list, int skip_dispatch);
};

struct CBlockTextStore {
  destroyable::CDestroyable base;
  PyObject *_fScopeDependantCache;  // CScopeDependantCache
};

// ---------------------------------------------------------------------------
// _CPerFileInfo: what every scan of one file shares.

struct _CPerFileInfoVtab {
  destroyable::CDestroyable_vtab base;  // slots 0-2
  // 3: the file's analysis object, or None (fetched once).
  PyObject *(*GetAnalysis)(_CPerFileInfo *self, int skip_dispatch);
  // 4: the line being edited, or -1 (also -1 with an exception set).
  int (*GetActiveEditLineno)(_CPerFileInfo *self, int skip_dispatch);
  // 5: handler of "active-edit-lineno-changed"; None.
  PyObject *(*_CB_ActiveEditLinenoChanged)(_CPerFileInfo *self, PyObject *ana, PyObject *lineno,
                                           int skip_dispatch);
};

struct _CPerFileInfo {
  destroyable::CDestroyable base;
  PyObject *fLocation;
  PyObject *fInfoCache;  // CInfoCache or None
  PyObject *fAstAnalyzer;
  PyObject *fPGenAnalyzer;  // CPGenAnalyzer or None
  PyObject *fPrimaryScanName;
  PyObject *fBlockTextStore;  // CBlockTextStore or None
  PyObject *_fAnalysis;
  int _fAttemptedToGetAnalysis;
  int _fConnectedToActiveLinenoSignal;
  int32_t _fActiveEditLineno;
  PyObject *fMatchedDiskMTime;    // float or None
  PyObject *fIncompleteScopeSet;  // set or None
  int fPyiFile;
  // fPGenAnalyzer was taken for the __future__ features the file imports.
  int _fForFutureFeatures;
};

// ---------------------------------------------------------------------------
// _CScopeBodyFinder: scope bodies of a span list by indentation.

struct _CScopeBodyFinderVtab {
  destroyable::CDestroyable_vtab base;  // slots 0-2
  PyObject *(*_destroy_impl)(_CScopeBodyFinder *self, int skip_dispatch);           // 3
  PyObject *(*PopCompletedScopeBody)(_CScopeBodyFinder *self, int skip_dispatch);   // 4
  PyObject *(*ProcessNextLogical)(_CScopeBodyFinder *self, int skip_dispatch);      // 5
  PyObject *(*ProcessUntilEnd)(_CScopeBodyFinder *self, int skip_dispatch);         // 6
  // 7: the item that receives `logical`, or None (new reference).
  PyObject *(*_MaybeEndNestedScope)(_CScopeBodyFinder *self, PyObject *current, PyObject *logical,
                                    int skip_dispatch);
  PyObject *(*_MaybeStartNestedScope)(_CScopeBodyFinder *self, PyObject *current, PyObject *logical,
                                      int skip_dispatch);                             // 8
  PyObject *(*_DiscardIgnoredComments)(_CScopeBodyFinder *self, int skip_dispatch);  // 9
  // 10: an index or -1.
  int (*_FindLastPendingCommentForIndent)(_CScopeBodyFinder *self, int split_level, int skip_dispatch);
  PyObject *(*_CompleteScope)(_CScopeBodyFinder *self, int skip_dispatch);  // 11
  // 12: an index or -1.
  int (*_FindPriorScopeDefIndex)(_CScopeBodyFinder *self, int pos, int skip_dispatch);
  // 13: a new item for a definition span (None: the module root).
  PyObject *(*_NewStackItemForScopeDef)(_CScopeBodyFinder *self, PyObject *parent, PyObject *logical,
                                        int logical_i, int skip_dispatch);
};

struct _CScopeBodyFinder {
  destroyable::CDestroyable base;
  PyObject *fCompletedScopeList;  // list of _CScopeStackItem
  PyObject *_fLogicalList;        // the caller's list
  int _fScanPos;
  PyObject *_fScopeStack;  // list of _CScopeStackItem
  int _fIgnoreSubScopes;
  int _fIgnoredIndent;
  PyObject *_fPendingCommentLogicals;  // list of CStmtSpan
};

// ---------------------------------------------------------------------------
// CSingleScopePrimaryScanner

// Optional tail of SaveToInfoCache (slot 26): can_write, default false.
struct SaveToInfoCacheOpt {
  int n;
  int can_write;
};

struct CSingleScopePrimaryScannerVtab {
  _CScannerBaseVtab base;  // slots 0-4
  int (*__GetAnalysis)(CSingleScopePrimaryScanner *self, double end_time, int skip_dispatch);  // 5
  PyObject *(*_CB_LogicalCacheModified)(CSingleScopePrimaryScanner *self, PyObject *logical_cache,
                                        PyObject *delta, int skip_dispatch);                   // 6
  int (*__GetScopeDef)(CSingleScopePrimaryScanner *self, double end_time, int skip_dispatch);  // 7
  PyObject *(*_FindDecoratorLogicals)(CSingleScopePrimaryScanner *self, int skip_dispatch);    // 8
  int (*_GetBody)(CSingleScopePrimaryScanner *self, double end_time, int skip_dispatch);       // 9
  int (*__ScanDefiningScopeDef)(CSingleScopePrimaryScanner *self, double end_time, int skip_dispatch);  // 10
  PyObject *(*__ProcessSingleInfoStr)(CSingleScopePrimaryScanner *self, PyObject *name, PyObject *istr,
                                      int skip_dispatch);                                    // 11
  PyObject *(*__AddPerName)(CSingleScopePrimaryScanner *self, PyObject *by_name_dict, PyObject *name,
                            PyObject *single_equiv, int skip_dispatch);                      // 12
  PyObject *(*__FinalizeNameDict)(CSingleScopePrimaryScanner *self, PyObject *by_name_dict,
                                  PyObject *defined_by_name, PyObject *used_by_name,
                                  PyObject *type_hint_set_dict, int skip_dispatch);          // 13
  PyObject *(*_TryAnalyzeSingleLogical)(CSingleScopePrimaryScanner *self, PyObject *logical,
                                        int skip_dispatch);                                  // 14
  int (*__ScanBodyLogicals)(CSingleScopePrimaryScanner *self, double end_time, int skip_dispatch);  // 15
  // 16-18: None / 1 or 0 (-1 with an exception set).
  PyObject *(*_UpdateSimpleConditional)(CSingleScopePrimaryScanner *self, PyObject *logical,
                                        int skip_dispatch);                                  // 16
  int (*_IsSimpleConditionParsable)(CSingleScopePrimaryScanner *self, PyObject *tok_list,
                                    int skip_dispatch);                                      // 17
  int (*_IsSimpleCondition)(CSingleScopePrimaryScanner *self, PyObject *tok_list, int skip_dispatch);  // 18
  PyObject *(*_ScanSingleScopeDefInBody)(CSingleScopePrimaryScanner *self, PyObject *logical,
                                         Py_ssize_t logical_i, int skip_dispatch);           // 19
  PyObject *(*_GetScopeDefInfoBytes)(CSingleScopePrimaryScanner *self, int skip_dispatch);  // 20
  // 21-22: a new (name, info) tuple.
  PyObject *(*_RewriteCommentInfo)(CSingleScopePrimaryScanner *self, PyObject *logical, PyObject *name,
                                   PyObject *istr, int skip_dispatch);                       // 21
  PyObject *(*_RewriteCommentInfoForMethod)(CSingleScopePrimaryScanner *self, PyObject *logical, PyObject *name,
                                            PyObject *istr, int skip_dispatch);              // 22
  PyObject *(*_AddStandardModuleNames)(CSingleScopePrimaryScanner *self, int skip_dispatch);  // 23
  PyObject *(*_AddToFirstDict)(CSingleScopePrimaryScanner *self, PyObject *name, PyObject *first_dict,
                               int skip_dispatch);                                           // 24
  // 25: str or None.
  PyObject *(*_FindDecoratorDottedName)(CSingleScopePrimaryScanner *self, PyObject *logical,
                                        int skip_dispatch);                                  // 25
  PyObject *(*SaveToInfoCache)(CSingleScopePrimaryScanner *self, int skip_dispatch,
                               const SaveToInfoCacheOpt *opt);                                 // 26
};

struct CSingleScopePrimaryScanner {
  _CScannerBase base;
  PyObject *fScopeDef;            // CStmtSpan, None or kNotLookedUpSpan
  PyObject *fContainingClassDef;  // CStmtSpan, None or kNotLookedUpSpan
  int fFileDoesntExist;
  PyObject *fInfo;  // CBlockFact or None
  PyObject *_fInSimpleConditional;
  PyObject *fPerFileInfo;  // _CPerFileInfo
  PyObject *__fAnalysis;   // analysis, None or kNotFetched
  PyObject *fBody;         // list or None
  PyObject *fDecoratorLogicals;
  int fIsAsyncDef;
  Py_ssize_t __fNotParsedCount;
  PyObject *__fSelfDotName;
  Py_ssize_t __fLogicalIndex;
  PyObject *__fTypeEquivs;
  PyObject *__fInstTypeEquivs;
  PyObject *__fDomains;
  int __fBodyLogicalsScanned;
  int __fScopeDefScanned;
  PyObject *__fFirstNameSet;
  PyObject *__fFirstNameGet;
  PyObject *__fFirstAttribSet;
  PyObject *__fFirstTypeHintSet;
  PyObject *_fStackItem;  // _CScopeStackItem or None
  int _fNotFound;
};

// ---------------------------------------------------------------------------
// CWholeFilePrimaryScanner

struct CWholeFilePrimaryScannerVtab {
  _CScannerBaseVtab base;  // slots 0-4
  PyObject *(*__PrepareLogicalList)(CWholeFilePrimaryScanner *self, double end_time, int skip_dispatch);  // 5
  PyObject *(*__GetLogicalCache)(CWholeFilePrimaryScanner *self, int skip_dispatch);                      // 6
  PyObject *(*_CB_LogicalCacheModified)(CWholeFilePrimaryScanner *self, PyObject *logical_cache,
                                        PyObject *delta, int skip_dispatch);                             // 7
  PyObject *(*AbandonScan)(CWholeFilePrimaryScanner *self, int skip_dispatch);                           // 8
  PyObject *(*GetMatchedDiskMTime)(CWholeFilePrimaryScanner *self, int skip_dispatch);                   // 9
  PyObject *(*__GetClsItemOfLeafMethod)(CWholeFilePrimaryScanner *self, PyObject *method_def,
                                        int skip_dispatch);                                              // 10
  int (*_IsScopeDefForClsName)(CWholeFilePrimaryScanner *self, PyObject *scope_def, PyObject *maybe_cls_name,
                               int skip_dispatch);                                                       // 11
  int (*_ScanCompletedScopes)(CWholeFilePrimaryScanner *self, double end_time, int skip_dispatch);       // 12
  int (*_ScanSingleStackItem)(CWholeFilePrimaryScanner *self, PyObject *item, double end_time,
                              int skip_dispatch);                                                        // 13
};

struct CWholeFilePrimaryScanner {
  _CScannerBase base;
  PyObject *fPerFileInfo;  // _CPerFileInfo
  PyObject *__fLogicalCache;
  int __fDestroyLogicalCache;
  PyObject *__fAnalysis;
  PyObject *_fBodyFinder;  // _CScopeBodyFinder or None
  int __fUpdateFromCacheCalled;
  PyObject *_fAllScopeNames;  // set
};

// ---------------------------------------------------------------------------
// Secondary scanners.

// Plain class without a native method table.
struct _CSharedObjectsForSecondaryScanners {
  PyObject_HEAD
  PyObject *fAnalysisMgr;
  PyObject *fInfoCache;  // CInfoCache
  PyObject *fDeduceCore;
  PyObject *fTypingSupport;
  PyObject *fLocCache;
  int fScanFunctionCalls;
  PyObject *fDerivedScanName;
};

// Native method table of the secondary scanner of one scope. Flag results
// ("stopped early, retry the item" / yes-no tests) are 1 / 0, or -1 with an
// exception set. Every slot is also a Python method of the same name
// (__DerivedInfo under _CSingleScopeSecondaryScanner__DerivedInfo).
using SS_ = CSingleScopeSecondaryScanner;
struct CSingleScopeSecondaryScannerVtab {
  _CScannerBaseVtab base;  // slots 0-4
  // 5: splits every ';'-joined info of a list of (name, info) pairs into
  //    items of the same name, in place; None.
  PyObject *(*ExpandInfoPairList)(SS_ *self, PyObject *item_list, int skip_dispatch);
  // 6: whether derived records may be written for loc.
  int (*_AddDerivedFor)(SS_ *self, PyObject *loc, int skip_dispatch);
  // 7: adds what method_name resolves to in class scope `scope_name` of loc
  //    to `resolved` (a set, changed in place); None.
  PyObject *(*_AddMethodToResolved)(SS_ *self, PyObject *loc, PyObject *scope_name, PyObject *method_name,
                                    PyObject *resolved, PyObject *ctx, int skip_dispatch);
  // 8: the callables of a fully scoped name: a set, or None (incomplete
  //    resolution outside the final try).
  PyObject *(*_GetCallables)(SS_ *self, PyObject *fully_scoped, PyObject *ctx, int skip_dispatch);
  // 9: (derived record or None, existing record or None) for a target scope.
  PyObject *(*__DerivedInfo)(SS_ *self, PyObject *for_scope, PyObject *ctx, int skip_dispatch);
  // 10: the class name of a named-tuple class hint, or None.
  PyObject *(*_FindNamedTupleClassName)(SS_ *self, PyObject *hint_info, int skip_dispatch);
  // 11: attribute assignment target; flag (stop and retry).
  int (*_ScanForSetAttr)(SS_ *self, PyObject *name, PyObject *set_ibytes, PyObject *parent_ctx, int skip_dispatch);
  // 12: adds info bytes for one name to a derived record; None.
  PyObject *(*_AddDerivedInfoForName)(SS_ *self, PyObject *derived, int inst, PyObject *name, PyObject *ibytes,
                                      int skip_dispatch);
  // 13: an expression resolved in the scanned scope: a set, or None.
  PyObject *(*_ResolveInThisScope)(SS_ *self, PyObject *expr_text, int reduce_resolved, PyObject *ctx,
                                   int skip_dispatch);
  // 14: item assignment target; flag (stop and retry).
  int (*_ScanSubscriptTarget)(SS_ *self, PyObject *name, PyObject *compound_ibytes, PyObject *parent_ctx,
                              int skip_dispatch);
  // 15: the value is a method with a parameter annotated by one of its
  //     class's type variables.
  int (*_MethodWithTypeVariable)(SS_ *self, PyObject *single_method, PyObject *ctx, int skip_dispatch);
  // 16: argument info bytes for a stripped argument text, or None.
  PyObject *(*_GetInfoBytesForResolvedArgText)(SS_ *self, PyObject *arg_text, PyObject *ctx, int skip_dispatch);
  // 17: compound info bytes for a reduced resolved set, or None.
  PyObject *(*_GetInfoBytesForReducedResolved)(SS_ *self, PyObject *resolved, int skip_dispatch);
  // 18: the argument list of a called info (list of bytes or None).
  PyObject *(*_GetArgInfoBytesList)(SS_ *self, PyObject *called_ibytes, PyObject *ctx, int skip_dispatch);
  // 19: None.
  PyObject *(*_ScanCalledNameForArgsUsed)(SS_ *self, PyObject *callable_resolved, PyObject *arg_text_list,
                                          PyObject *ctx, int skip_dispatch);
  // 20: writes argument entries into the derived records; None.
  PyObject *(*_AddInfoForUsedArgs)(SS_ *self, PyObject *derived_list, PyObject *arg_ibytes_list, PyObject *ctx,
                                   int skip_dispatch);
  // 21: a called item; flag (stop and retry).
  int (*_ScanCalledName)(SS_ *self, PyObject *name, PyObject *called_ibytes, PyObject *parent_ctx,
                         int skip_dispatch);
  // 22: the members of `resolved` that are type-variable methods (a list).
  PyObject *(*_GetTypevarMethodList)(SS_ *self, PyObject *resolved, PyObject *ctx, int skip_dispatch);
  // 23: flag: stopped early (out of time, or the object's resolution incomplete).
  int (*_AddInfoForSpecializedGenerics)(SS_ *self, PyObject *name, PyObject *callable_resolved,
                                        PyObject *arg_ibytes_list, PyObject *ctx, int skip_dispatch);
  // 24: the derived list (list of triples) for a set of callables.
  PyObject *(*_GetDerivedListForCallables)(SS_ *self, PyObject *resolved, PyObject *ctx, int skip_dispatch);
  // 25: flag: out of time before the arguments were looked at.
  int (*_ProcessSingleCalledTypevarMethod)(SS_ *self, PyObject *obj_name, PyObject *obj_cls_details,
                                           PyObject *single_method, PyObject *arg_ibytes_list, PyObject *ctx,
                                           int skip_dispatch);
  // 26: a bool object: the argument's values fit the parameter's annotation.
  PyObject *(*_OneArgMatches)(SS_ *self, PyObject *callable_single, PyObject *arg_def, PyObject *value_resolved,
                              PyObject *ctx, int skip_dispatch);
  // 27: hint bytes for a resolved set.
  PyObject *(*_GetHintFromResolved)(SS_ *self, PyObject *resolved, int skip_dispatch);
  // 28: info bytes prefixed for reading in the derived record's scope.
  PyObject *(*_PrefixInfoBytes)(SS_ *self, PyObject *ibytes, PyObject *derived, int skip_dispatch);
  // 29, 30: a global / nonlocal name of the scanned scope; None.
  PyObject *(*_AddInfoForGlobal)(SS_ *self, PyObject *name, PyObject *ctx, int skip_dispatch);
  PyObject *(*_AddInfoForNonlocal)(SS_ *self, PyObject *name, PyObject *ctx, int skip_dispatch);
  // 31: stores the non-empty derived records; None.
  PyObject *(*_SaveDerivedInfoDict)(SS_ *self, int skip_dispatch);
};

struct CSingleScopeSecondaryScanner {
  _CScannerBase base;
  PyObject *fPrimaryInfo;  // CBlockFact
  PyObject *fDerivedInfoDict;
  PyObject *fPossibleNamedTupleClasses;
  PyObject *_fItemsToScan;
  PyObject *_fInterruptedItem;
  int _fFinalTry;
  PyObject *_fSharedObjects;
  int _fScanningWholeFile;
};

struct CWholeFileSecondaryScannerVtab {
  _CScannerBaseVtab base;  // slots 0-4
  PyObject *(*__ScanOneScope)(CWholeFileSecondaryScanner *self, PyObject *scope_name, double end_time,
                              int skip_dispatch);                                            // 5
  PyObject *(*FilterNeedsScan)(CWholeFileSecondaryScanner *self, PyObject *needs_scan, int skip_dispatch);  // 6
};

struct CWholeFileSecondaryScanner {
  _CScannerBase base;
  PyObject *_fActiveBlockReader;
  PyObject *fToScan;
  PyObject *fToScanSet;
  PyObject *fScanCompletedCount;
  PyObject *_fSharedObjects;
  PyObject *fDiskMTime;
  Py_ssize_t fIncompleteCount;
};

// ---------------------------------------------------------------------------
// What the scan coordinator binds: the five states (their addresses) and
// CScanner with its native method table.

struct Imports {
#define BLOCKREADER_IMPORT_MEMBER_(name) PyObject **name = nullptr;
  BLOCKREADER_VARIABLES(BLOCKREADER_IMPORT_MEMBER_)
#undef BLOCKREADER_IMPORT_MEMBER_
  PyTypeObject *CScannerType = nullptr;
  CScannerVtab *CScannerVtable = nullptr;
};

inline int Bind(Imports *im, tvb::SizeCheck check = tvb::SizeCheck::Warn) {
#define BLOCKREADER_BIND_VAR_(name) \
  if (TVB_IMPORT_VAR(kModuleName, blockreader, name, im->name) < 0) return -1;
  BLOCKREADER_VARIABLES(BLOCKREADER_BIND_VAR_)
#undef BLOCKREADER_BIND_VAR_
  PyTypeObject *t = tvb::ImportType(kModuleName, "CScanner", sizeof(CScanner), check);
  if (!t) return -1;
  void *vt = tvb::GetVtable(t);
  if (!vt) {
    Py_DECREF(t);
    return -1;
  }
  Py_XSETREF(im->CScannerType, t);
  im->CScannerVtable = static_cast<CScannerVtab *>(vt);
  return 0;
}

// Scan through the native method table.
inline PyObject *Scan(PyObject *scanner, double end_time) {
  CScanner *s = reinterpret_cast<CScanner *>(scanner);
  return reinterpret_cast<CScannerVtab *>(s->base.vtab)->Scan(s, end_time, 0);
}

}  // namespace blockreader
