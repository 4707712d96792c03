// Shared declarations of module tervan.deducewalkers, the result iterators:
// the layouts of CInfoBytesIter, CSingleResolvedIter and CBlockFactIter, the
// slot orders of their native method tables, the published factories and
// end value, and the binding step importers run from their exec step.
//
//     deducewalkers::Imports dw;  if (deducewalkers::Bind(&dw) < 0) fail;
//     PyObject *it = dw.InfoBytesIter(ibytes, loc, scope, engine, ctx, 0, nullptr);
//     auto *ib = reinterpret_cast<deducewalkers::CInfoBytesIter *>(it);
//     while ((r = ib->vtab->AdvanceToNext(ib, 0)) == 1) ...;   // -2: error
//     ib->vtab->Done(ib, 0);
//     ... item == *dw.kExhaustedIterValue ...   (read at the time of use)
//
// Conventions (those of the whole package): every slot takes a trailing int
// `skip_dispatch` (the classes are final: it has no effect) before its
// optional-argument record. Object results are new references, or null with
// an exception set; int results are -2 with an exception set on error;
// GetCurrentKind gives 0xFF with an exception set on error.
//
// Field order and slot order are a contract with every importing module.
#pragma once

#include "tervan/binding/tvbind.h"

namespace deducewalkers {

inline constexpr const char kModuleName[] = "tervan.deducewalkers";

struct CInfoBytesIter;
struct CSingleResolvedIter;
struct CBlockFactIter;

// ---------------------------------------------------------------------------
// Optional-argument records of the factories.

struct PrefixFilterOpt {  // prefix_filter=None
  int n;
  PyObject *prefix_filter;
};
struct BlockFactIterOpt {  // leaf_only=False, skip_import_star=False, fallback_leaf_loc=None
  int n;
  int leaf_only;
  int skip_import_star;
  PyObject *fallback_leaf_loc;
};

// ---------------------------------------------------------------------------
// CInfoBytesIter: the single infos of a compound info-bytes string as
// (location, scope, info bytes) triples.

struct CInfoBytesIter_vtab {
  PyObject *(*Done)(CInfoBytesIter *self, int skip_dispatch);                                       // 0
  PyObject *(*_Init)(CInfoBytesIter *self, PyObject *compound_ibytes, PyObject *default_loc,
                     PyObject *default_scope, PyObject *engine, PyObject *ctx, PyObject *prefix_filter,
                     int skip_dispatch);                                                            // 1
  PyObject *(*GetNext)(CInfoBytesIter *self, int skip_dispatch);                                    // 2
  PyObject *(*GetCurrentLocation)(CInfoBytesIter *self, int skip_dispatch);                         // 3
  PyObject *(*GetCurrentScope)(CInfoBytesIter *self, int skip_dispatch);                            // 4
  PyObject *(*GetCurrentInfoBytes)(CInfoBytesIter *self, int skip_dispatch);                        // 5
  char (*GetCurrentKind)(CInfoBytesIter *self, int skip_dispatch);                                  // 6
  int (*AdvanceToNext)(CInfoBytesIter *self, int skip_dispatch);                                    // 7
  PyObject *(*_ProcessSingleInfoBytesStart)(CInfoBytesIter *self, int skip_dispatch);               // 8
  PyObject *(*_GetLocFromBytes)(CInfoBytesIter *self, Py_ssize_t start, Py_ssize_t end,
                                int skip_dispatch);                                                 // 9
  Py_ssize_t (*_FindStringLiteralEnd)(CInfoBytesIter *self, Py_ssize_t pos, int skip_dispatch);     // 10
};

struct CInfoBytesIter {
  PyObject_HEAD
  CInfoBytesIter_vtab *vtab;
  PyObject *_fCompoundInfoBytes;  // bytes or None
  PyObject *_fDefaultLoc;
  PyObject *_fDefaultScope;       // str or None
  PyObject *_fEngine;             // CDeduceCore or None
  PyObject *_fCtx;                // CInferContext or None
  PyObject *_fPrefixFilter;       // CKindFilter or None
  Py_ssize_t _fNextPosition;
  PyObject *_fCurrentTriple;      // 3-tuple or one of the two markers
};

// ---------------------------------------------------------------------------
// CSingleResolvedIter: resolved symbols from info bytes or lookup results.

struct CSingleResolvedIter_vtab {
  PyObject *(*Done)(CSingleResolvedIter *self, int skip_dispatch);                                  // 0
  PyObject *(*_Clear)(CSingleResolvedIter *self, int skip_dispatch);                                // 1
  PyObject *(*_Init)(CSingleResolvedIter *self, PyObject *compound_ibytes, PyObject *default_loc,
                     PyObject *default_scope, PyObject *engine, PyObject *ctx, PyObject *prefix_filter,
                     int skip_dispatch);                                                            // 2
  PyObject *(*_InitWithNameLookupResults)(CSingleResolvedIter *self, PyObject *lookup_results,
                                          PyObject *engine, PyObject *ctx, PyObject *prefix_filter,
                                          int skip_dispatch);                                       // 3
  PyObject *(*_PopNextLookupResultAndGetNext)(CSingleResolvedIter *self, int skip_dispatch);        // 4
  PyObject *(*GetNext)(CSingleResolvedIter *self, int skip_dispatch);                               // 5
  PyObject *(*_InitSpecializedClsInfo)(CSingleResolvedIter *self, PyObject *default_loc,
                                       PyObject *default_scope_name, PyObject *engine, PyObject *ctx,
                                       int skip_dispatch);                                          // 6
};

struct CSingleResolvedIter {
  PyObject_HEAD
  CSingleResolvedIter_vtab *vtab;
  PyObject *_fInfoBytesIter;          // CInfoBytesIter or None
  PyObject *_fSpecializedClsDetails;  // CClassDetails or None
  PyObject *_fPendingSingleList;      // list or None
  PyObject *_fRemainingLookupResults; // list or None
  PyObject *_fEngine;                 // CDeduceCore or None
  PyObject *_fCtx;                    // CInferContext or None
  PyObject *_fPrefixFilter;           // CKindFilter or None
};

// ---------------------------------------------------------------------------
// CBlockFactIter: per-scope records in name-resolution order.

struct CBlockFactIter_vtab {
  PyObject *(*Done)(CBlockFactIter *self, int skip_dispatch);                                       // 0
  PyObject *(*_Init)(CBlockFactIter *self, PyObject *loc, PyObject *scope, PyObject *engine, PyObject *ctx,
                     int include_builtins, int attrib_resolution, int leaf_only, int skip_import_star,
                     PyObject *fallback_leaf_loc, int skip_dispatch);                               // 1
  PyObject *(*_InitNonBlank)(CBlockFactIter *self, int skip_dispatch);                              // 2
  PyObject *(*_AddInstanceScopesToExtraList)(CBlockFactIter *self, PyObject *loc, PyObject *leaf_scope,
                                             PyObject *fallback_leaf_loc, int skip_dispatch);       // 3
  PyObject *(*_InitForClassAttribResolution)(CBlockFactIter *self, PyObject *maybe_leaf_info,
                                             int skip_dispatch);                                    // 4
  PyObject *(*GetNext)(CBlockFactIter *self, int skip_dispatch);                                    // 5
  int (*_IsDefScope)(CBlockFactIter *self, PyObject *block_fact, int skip_dispatch);                // 6
  PyObject *(*_GetNextScope)(CBlockFactIter *self, PyObject *scope, PyObject *block_fact,
                             int skip_dispatch);                                                    // 7
  PyObject *(*_AddNonInstanceScopeBasesToExtraList)(CBlockFactIter *self, int is_def,
                                                    int skip_dispatch);                             // 8
  PyObject *(*_FetchScope)(CBlockFactIter *self, PyObject *loc, PyObject *scope, int add_extra,
                           int skip_dispatch);                                                      // 9
  PyObject *(*_FetchNonGlobalNoIndexScope)(CBlockFactIter *self, PyObject *loc, PyObject *scope,
                                           int add_extra, int skip_dispatch);                       // 10
  PyObject *(*_AddToPendingList)(CBlockFactIter *self, PyObject *info, int add_extra,
                                 int skip_dispatch);                                                // 11
  PyObject *(*_AddExtraToPendingList)(CBlockFactIter *self, PyObject *info, int skip_dispatch);     // 12
  PyObject *(*_FetchBuiltins)(CBlockFactIter *self, int skip_dispatch);                             // 13
  PyObject *(*_AddImportStarInfoToExtraList)(CBlockFactIter *self, PyObject *info, int skip_dispatch);  // 14
  PyObject *(*_GetBlockFactForImportStar)(CBlockFactIter *self, PyObject *imp_loc, PyObject *info,
                                          int skip_dispatch);                                       // 15
  PyObject *(*_AddImplicitPackageInfoToExtraList)(CBlockFactIter *self, PyObject *init_loc,
                                                  PyObject *init_info, int skip_dispatch);          // 16
};

struct CBlockFactIter {
  PyObject_HEAD
  CBlockFactIter_vtab *vtab;
  PyObject *_fEngine;
  PyObject *_fCtx;
  PyObject *fLeafLoc;
  PyObject *fLeafScope;
  int fLeafIsInstance;
  int fLeafIsClass;
  int fLeafIsDefLine;
  PyObject *fFallbackLeafLoc;
  int _fIncludeBuiltins;
  PyObject *_fNextScope;
  PyObject *_fInfoForNextScope;
  PyObject *_fPendingNextInfoList;
  int _fAttribResolution;
  PyObject *_fRemainingClassScopeList;
  int _fLeafOnly;
  int _fSkipImportStar;
  int _fLexicalDefSeen;
  PyObject *_fPairsSeen;
  PyObject *fCurrBlockFact;
  int fCurrIncludeNames;
  int fCurrIncludeTypeParams;
};

// ---------------------------------------------------------------------------
// Published variable and functions, in publication order.

TVB_VAR(kExhaustedIterValue, PyObject *)
TVB_FUNC(InfoBytesIter, PyObject *,
         (PyObject *, PyObject *, PyObject *, PyObject *, PyObject *, int, deducewalkers::PrefixFilterOpt *))
TVB_FUNC(ClearedSingleResolvedIter, PyObject *, (int))
TVB_FUNC(SingleResolvedIter, PyObject *,
         (PyObject *, PyObject *, PyObject *, PyObject *, PyObject *, int, deducewalkers::PrefixFilterOpt *))
TVB_FUNC(SingleResolvedIterForLookupResults, PyObject *,
         (PyObject *, PyObject *, PyObject *, int, deducewalkers::PrefixFilterOpt *))
TVB_FUNC(BlockFactIter, PyObject *,
         (PyObject *, PyObject *, PyObject *, PyObject *, int, int, int, deducewalkers::BlockFactIterOpt *))

// ---------------------------------------------------------------------------
// Binding from an importer.

struct Imports {
  PyTypeObject *CInfoBytesIterType = nullptr;
  CInfoBytesIter_vtab *CInfoBytesIterVtab = nullptr;
  PyTypeObject *CSingleResolvedIterType = nullptr;
  CSingleResolvedIter_vtab *CSingleResolvedIterVtab = nullptr;
  PyTypeObject *CBlockFactIterType = nullptr;
  CBlockFactIter_vtab *CBlockFactIterVtab = nullptr;
  PyObject **kExhaustedIterValue = nullptr;  // read *kExhaustedIterValue at the time of use
  InfoBytesIter_fn InfoBytesIter = nullptr;
  ClearedSingleResolvedIter_fn ClearedSingleResolvedIter = nullptr;
  SingleResolvedIter_fn SingleResolvedIter = nullptr;
  SingleResolvedIterForLookupResults_fn SingleResolvedIterForLookupResults = nullptr;
  BlockFactIter_fn BlockFactIter = nullptr;
};

// Binds the end value and the five factories by name and signature, then the
// three classes by layout with their native method tables. 0, or -1 with the
// exception set. Call after publishing and readying the importer's own content.
inline int Bind(Imports *im, tvb::SizeCheck check = tvb::SizeCheck::Warn) {
  if (TVB_IMPORT_VAR(kModuleName, deducewalkers, kExhaustedIterValue, im->kExhaustedIterValue) < 0 ||
      TVB_IMPORT_FUNC(kModuleName, deducewalkers, InfoBytesIter, im->InfoBytesIter) < 0 ||
      TVB_IMPORT_FUNC(kModuleName, deducewalkers, ClearedSingleResolvedIter, im->ClearedSingleResolvedIter) < 0 ||
      TVB_IMPORT_FUNC(kModuleName, deducewalkers, SingleResolvedIter, im->SingleResolvedIter) < 0 ||
      TVB_IMPORT_FUNC(kModuleName, deducewalkers, SingleResolvedIterForLookupResults,
                      im->SingleResolvedIterForLookupResults) < 0 ||
      TVB_IMPORT_FUNC(kModuleName, deducewalkers, BlockFactIter, im->BlockFactIter) < 0)
    return -1;
  struct Row {
    const char *name;
    size_t size;
    PyTypeObject **type;
    void **vtab;
  };
  const Row rows[] = {
      {"CInfoBytesIter", sizeof(CInfoBytesIter), &im->CInfoBytesIterType,
       reinterpret_cast<void **>(&im->CInfoBytesIterVtab)},
      {"CSingleResolvedIter", sizeof(CSingleResolvedIter), &im->CSingleResolvedIterType,
       reinterpret_cast<void **>(&im->CSingleResolvedIterVtab)},
      {"CBlockFactIter", sizeof(CBlockFactIter), &im->CBlockFactIterType,
       reinterpret_cast<void **>(&im->CBlockFactIterVtab)},
  };
  for (const Row &r : rows) {
    PyTypeObject *t = tvb::ImportType(kModuleName, r.name, r.size, check);
    if (!t) return -1;
    void *vt = tvb::GetVtable(t);
    if (!vt) {
      Py_DECREF(t);
      return -1;
    }
    Py_XSETREF(*r.type, t);
    *r.vtab = vt;
  }
  return 0;
}

}  // namespace deducewalkers
