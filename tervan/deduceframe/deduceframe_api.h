// Shared declarations of module tervan.deduceframe: the layouts of
// CInferContext and CContextAwareCache, the slot orders of their native
// method tables, the published variables, the isolation test every importer
// evaluates inline, and the binding step importers run from their exec step.
//
// Importers:   deduceframe::Imports df;  if (deduceframe::Bind(&df) < 0) fail;
//              then df.CInferContext_vtab->SubContext(ctx, 0, nullptr),
//              *df.kMaxInferenceTime, ...
//
// Field order, field widths and slot order are a contract with every
// importing module: change them only together with all of them.
#pragma once

#include "tervan/binding/tvbind.h"
#include "host/destroyable/destroyable_api.h"

#include <cstdint>

namespace deduceframe {

inline constexpr const char kModuleName[] = "tervan.deduceframe";

struct CInferContextObject;
struct CContextAwareCacheObject;

// ---------------------------------------------------------------------------
// Optional argument records of the native slots: the count of optional
// arguments given first, then the values in signature order; arguments
// beyond the count take their defaults. A null record means none given.

// _Init: end_time=-1.0, fTermsLookedFor=(), parent_ctx=None, logger=None,
// ignore_cache=False, dont_scan=False, max_terms_to_look_for=16,
// isolated=False, whole_expr=None. Object members may be null (= default).
struct InitOpt {
  int n;
  double end_time;
  PyObject *fTermsLookedFor;
  PyObject *parent_ctx;
  PyObject *logger;
  int ignore_cache;
  int dont_scan;
  int max_terms_to_look_for;
  int isolated;
  PyObject *whole_expr;
};
struct SubContextOpt {  // isolated=False
  int n;
  int isolated;
};
struct MarkAsIncompleteOpt {  // stop_at_isolated=True
  int n;
  int stop_at_isolated;
};
struct EndIsolatingOpt {  // propagate_incomplete_up=True
  int n;
  int propagate_incomplete_up;
};
struct AddResolutionStepOpt {  // sub_steps=()
  int n;
  PyObject *sub_steps;
};
struct LogOpt {  // args=()
  int n;
  PyObject *args;
};
struct StoreCachedResultOpt {  // ignore_scopes_seen=False
  int n;
  int ignore_scopes_seen;
};

// ---------------------------------------------------------------------------
// CInferContext: no base class, 30 slots. Every slot takes a trailing
// skip_dispatch int (the class is final: it is ignored). Results: PyObject *
// slots return a new reference (None for procedures) or null with an
// exception set; flag slots return 1 / 0, or -2 with an exception set.
struct CInferContextVtab {
  PyObject *(*_Init)(CInferContextObject *self, int skip_dispatch, InitOpt *opt);                      // 0
  PyObject *(*Done)(CInferContextObject *self, int skip_dispatch);                                     // 1
  CInferContextObject *(*SubContext)(CInferContextObject *self, int skip_dispatch,
                                     SubContextOpt *opt);                                             // 2
  PyObject *(*SetWholeExpr)(CInferContextObject *self, PyObject *whole_expr, int add_to_terms_looked_for,
                            int skip_dispatch);                                                       // 3
  int (*IsolatedIgnoringTermLookedFor)(CInferContextObject *self, PyObject *term, int skip_dispatch);  // 4
  // Python name _CInferContext__Isolated.
  int (*_CInferContext__Isolated)(CInferContextObject *self, PyObject *reason, int skip_dispatch);     // 5
  PyObject *(*MarkIncompleteForRecursiveInference)(CInferContextObject *self, PyObject *term,
                                                   int skip_dispatch);                                // 6
  PyObject *(*MarkIncompleteForTooManyTerms)(CInferContextObject *self, int skip_dispatch);           // 7
  PyObject *(*MarkIncompleteForUnresolvedBaseClass)(CInferContextObject *self, int skip_dispatch);    // 8
  PyObject *(*ClearIncomplete)(CInferContextObject *self, int skip_dispatch);                          // 9
  PyObject *(*StartIsolating)(CInferContextObject *self, PyObject *reason, int skip_dispatch);        // 10
  PyObject *(*EndIsolating)(CInferContextObject *self, PyObject *reason, int skip_dispatch,
                            EndIsolatingOpt *opt);                                                    // 11
  PyObject *(*_FindTopExpr)(CInferContextObject *self, int isolated_only, int skip_dispatch);         // 12
  int (*OutOfTime)(CInferContextObject *self, int skip_dispatch);                                      // 13
  // The context's depth, or -1 with an exception set.
  Py_ssize_t (*_PrintCtxStack)(CInferContextObject *self, int skip_dispatch);                          // 14
  PyObject *(*_Abandon)(CInferContextObject *self, int skip_dispatch);                                 // 15
  PyObject *(*MarkAsIncomplete)(CInferContextObject *self, PyObject *reason, int skip_dispatch,
                                MarkAsIncompleteOpt *opt);                                            // 16
  PyObject *(*AddScopeSeen)(CInferContextObject *self, PyObject *loc, PyObject *scope_name,
                            int skip_dispatch);                                                       // 17
  PyObject *(*UpdateScopesSeen)(CInferContextObject *self, PyObject *scopes_seen, int skip_dispatch); // 18
  PyObject *(*AddToNeedsScan)(CInferContextObject *self, PyObject *to_add_set, int skip_dispatch);    // 19
  PyObject *(*AddResolutionStep)(CInferContextObject *self, PyObject *fully_scoped, PyObject *resolved,
                                 int skip_dispatch, AddResolutionStepOpt *opt);                       // 20
  PyObject *(*IncreaseLogIndent)(CInferContextObject *self, int skip_dispatch);                        // 21
  PyObject *(*DecreaseLogIndent)(CInferContextObject *self, int skip_dispatch);                        // 22
  PyObject *(*BeginSubStep)(CInferContextObject *self, PyObject *fully_scoped_part, int skip_dispatch); // 23
  PyObject *(*EndSubStep)(CInferContextObject *self, PyObject *resolved, int skip_dispatch);          // 24
  PyObject *(*Log)(CInferContextObject *self, PyObject *text, int skip_dispatch, LogOpt *opt);        // 25
  PyObject *(*GetResolutionStepList)(CInferContextObject *self, int skip_dispatch);                    // 26
  PyObject *(*GetLastResolutionStep)(CInferContextObject *self, int skip_dispatch);                    // 27
  PyObject *(*GetCurrentPartStepList)(CInferContextObject *self, int skip_dispatch);                   // 28
  PyObject *(*_DbgDisableTimeChecks)(CInferContextObject *self, int skip_dispatch);                    // 29
};

// Instance layout. Flags are ints used as booleans. Object fields are never
// null on an allocated context: None stands for "no value".
struct CInferContextObject {
  PyObject_HEAD
  CInferContextVtab *vtab;
  int fIncomplete;                      // 1
  double end_time;                      // 2
  PyObject *fScopesSeen;                // 3  set of (loc, scope name)
  PyObject *fTermsLookedFor;            // 4  set
  int32_t fMaxTermsToLookFor;           // 5
  int abandoned;                        // 6
  PyObject *fParentCtx;                 // 7  CInferContext or None
  PyObject *fScopeStack;                // 8  list
  PyObject *fWholeExpr;                 // 9  CFullyScopedName or None
  PyObject *fReasonIncomplete;          // 10 any object
  int fIgnoreCache;                     // 11
  int fDontScan;                        // 12
  PyObject *fNeedsScan;                 // 13 set or None
  PyObject *fLog;                       // 14 CLogger or None
  int fLoggingEnabled;                  // 15
  PyObject *fLoggingPrefix;             // 16 str
  PyObject *_fCurrentSubTerm;           // 17 CFullyScopedName or None
  PyObject *_fCurrentSubTermStepList;   // 18 list or None
  PyObject *_fResolutionStepList;       // 19 list
  double _fStartTime;                   // 20
  Py_ssize_t _fIsolatedCount;           // 21
  PyObject *_fIsolatedFromReasons;      // 22 dict or None
};

// The isolation test, evaluated inline by every module from the context's
// two isolation fields: isolated for `reason` when the count is not 0 and the
// context is isolated from every reason (no reason dict), or the reason is
// None, or the reason is a key of the dict. 1 / 0, or -1 with an exception
// set (a reason that cannot be hashed).
inline int IsIsolatedFor(const CInferContextObject *ctx, PyObject *reason) {
  if (ctx->_fIsolatedCount == 0) return 0;
  PyObject *reasons = ctx->_fIsolatedFromReasons;
  if (!reasons || reasons == Py_None || reason == Py_None) return 1;
  // The reason's __eq__ may replace the field: hold the dict while looking.
  Py_INCREF(reasons);
  int r = PyDict_Contains(reasons, reason);
  Py_DECREF(reasons);
  return r;
}

// ---------------------------------------------------------------------------
// CContextAwareCache: CDestroyable's three slots, then four of its own.
struct CContextAwareCacheVtab {
  destroyable::CDestroyable_vtab base;                                                               // 0-2
  PyObject *(*_destroy_impl)(CContextAwareCacheObject *self, int skip_dispatch);                     // 3
  PyObject *(*Clear)(CContextAwareCacheObject *self, int skip_dispatch);                             // 4
  PyObject *(*FindCachedResult)(CContextAwareCacheObject *self, PyObject *key, PyObject *parent_ctx,
                                int skip_dispatch);                                                  // 5
  PyObject *(*StoreCachedResult)(CContextAwareCacheObject *self, PyObject *key, PyObject *result,
                                 PyObject *sub_ctx, int skip_dispatch, StoreCachedResultOpt *opt);   // 6
};

struct CContextAwareCacheObject {
  destroyable::CDestroyable base;  // object header, table pointer, base fields
  PyObject *_fScopeDependentCache;  // the CScopeDependantCache holding the entries
};

inline CContextAwareCacheVtab *CacheVtab(CContextAwareCacheObject *self) {
  return reinterpret_cast<CContextAwareCacheVtab *>(self->base.vtab);
}

// ---------------------------------------------------------------------------
// Published variables, in publication order: X(name, type).
#define DF_VARIABLES(X)                   \
  X(kMaxInferenceTime, double)            \
  X(kMaxTriplesToLookFor, Py_ssize_t)     \
  X(kLogIndent, PyObject *)               \
  X(_gUnusedInferContextImpl, PyObject *)

#define DF_DECLARE_VAR_(name, type) TVB_VAR(name, type)
DF_VARIABLES(DF_DECLARE_VAR_)
#undef DF_DECLARE_VAR_

// ---------------------------------------------------------------------------
// Binding from an importer.

struct Imports {
#define DF_FIELD_VAR_(name, type) type *name = nullptr;
  DF_VARIABLES(DF_FIELD_VAR_)
#undef DF_FIELD_VAR_
  PyTypeObject *CInferContext = nullptr;
  PyTypeObject *CContextAwareCache = nullptr;
  CInferContextVtab *CInferContext_vtab = nullptr;
  CContextAwareCacheVtab *CContextAwareCache_vtab = nullptr;
};

// Imports both classes by layout (with their native method tables), then the
// variables by name and signature. 0, or -1 with the exception set. Call from
// the exec step, after publishing and readying the importer's own content.
inline int Bind(Imports *im, tvb::SizeCheck check = tvb::SizeCheck::Warn) {
  PyTypeObject *t = tvb::ImportType(kModuleName, "CInferContext", sizeof(CInferContextObject), check);
  if (!t) return -1;
  Py_XSETREF(im->CInferContext, t);
  im->CInferContext_vtab = static_cast<CInferContextVtab *>(tvb::GetVtable(t));
  if (!im->CInferContext_vtab) return -1;
  t = tvb::ImportType(kModuleName, "CContextAwareCache", sizeof(CContextAwareCacheObject), check);
  if (!t) return -1;
  Py_XSETREF(im->CContextAwareCache, t);
  im->CContextAwareCache_vtab = static_cast<CContextAwareCacheVtab *>(tvb::GetVtable(t));
  if (!im->CContextAwareCache_vtab) return -1;
#define DF_BIND_VAR_(name, type) \
  if (TVB_IMPORT_VAR(kModuleName, deduceframe, name, im->name) < 0) return -1;
  DF_VARIABLES(DF_BIND_VAR_)
#undef DF_BIND_VAR_
  return 0;
}

}  // namespace deduceframe
