// Shared declarations of module tervan.suggestmaker, the completion builder:
// the layouts of CSuggestMaker, _CIsDefinedSupport and CSingleScopeNameFinder,
// the slot orders of their native method tables, the request and walk records
// of the is-defined support, and the binding step importers run from their
// exec step.
//
//     suggestmaker::Imports sm;  if (suggestmaker::Bind(&sm) < 0) fail;
//     auto *b = reinterpret_cast<suggestmaker::CSuggestMaker *>(obj);
//     suggestmaker::MakerVtab(b)->_AddAllNamesFromResolved(b, one_value_set, depth, ctx, 0);
//
// Conventions (those of the whole package): every slot takes a trailing int
// `skip_dispatch`; CSuggestMaker and _CIsDefinedSupport are final (it has no
// effect), CSingleScopeNameFinder's own slots run a Python subclass's
// override unless it is set. Object results are new references, or null with
// an exception set; int results are -2 with an exception set on error.
//
// Field order and slot order are a contract with every importing module.
#pragma once

#include <cstdint>

#include "tervan/binding/tvbind.h"
#include "host/destroyable/destroyable_api.h"

namespace suggestmaker {

inline constexpr const char kModuleName[] = "tervan.suggestmaker";

struct CSuggestMaker;
struct _CIsDefinedSupport;
struct CSingleScopeNameFinder;

// ---------------------------------------------------------------------------
// Records of the is-defined support.

// A caller's request: flags, non-zero is on.
struct tIsDefinedFlags {
  int32_t include_used;         // reads count (index weight 4)
  int32_t local_only;           // global / nonlocal declarations are walked (8)
  int32_t pyi_only;             // only matches in stub files count (no weight)
  int32_t include_names;        // assignments, imports, arguments (1)
  int32_t include_type_params;  // type parameters (2)
};

// The state of one name's walk (zero it before the walk).
struct tIsDefinedLoopData {
  int32_t set_seen;
  int32_t set_seen_in_pyi;
  int32_t nonlocal_seen;
  int32_t import_seen;
  int32_t import_as_seen;
  int32_t last_was_set_in_pyi;
  int32_t pyi_file_only;
  int32_t arg_seen;
};

// ---------------------------------------------------------------------------
// CSuggestMaker (final, base CDestroyable): the completion builder.

struct CSuggestMaker_vtab {
  destroyable::CDestroyable_vtab base;  // 0-2
  // 3: fills the result from a resolved set (a set or None). None.
  PyObject *(*Build)(CSuggestMaker *self, PyObject *resolved, PyObject *ctx, int skip_dispatch);
  // 4: the keyword names usable in calls of the reduced values: a new set.
  PyObject *(*_FindInvocationKeywordArgs)(CSuggestMaker *self, PyObject *reduced, PyObject *ctx,
                                          int skip_dispatch);
  // 5: one pass over a resolved set; depth 0 for the request's own values.
  //    None, or the empty reduced set.
  PyObject *(*_AddAllNamesFromResolved)(CSuggestMaker *self, PyObject *resolved, PyObject *depth, PyObject *ctx,
                                        int skip_dispatch);
  // 6: the result dict itself.
  PyObject *(*GetCompletionsDict)(CSuggestMaker *self, int skip_dispatch);
  // 7: the names of every record an iterable of records gives. None.
  PyObject *(*_AddToCompletionNames)(CSuggestMaker *self, PyObject *info_iter, PyObject *ctx, int skip_dispatch);
  // 8: the names of one name dictionary of a record. None.
  PyObject *(*_AddNamesFromInfoBytesDict)(CSuggestMaker *self, PyObject *info_iter, PyObject *info, int inst_names,
                                          int include_private, PyObject *imported, PyObject *ctx,
                                          int skip_dispatch);
  // 9: one name: None when stored, False when not.
  PyObject *(*_MaybeAddSingleName)(CSuggestMaker *self, PyObject *info_iter, PyObject *info, PyObject *name,
                                   PyObject *compound_ibytes, int inst_names, PyObject *scope, PyObject *imported,
                                   PyObject *from_base_cls, PyObject *ctx, int skip_dispatch);
  // 10: stores a name with its domain words. None.
  PyObject *(*_AddFullyScopedToDicts)(CSuggestMaker *self, PyObject *fully_scoped, PyObject *domains,
                                      PyObject *resolved, PyObject *incomplete_reason, int skip_dispatch);
  // 11: adds the domain words of resolved values to `domains`. None.
  PyObject *(*_AddToDomainsFromSingleNameResolved)(CSuggestMaker *self, PyObject *domains, PyObject *resolved,
                                                   int skip_dispatch);
};

struct CSuggestMaker {
  destroyable::CDestroyable base;
  PyObject *_fEngine;                   // CDeduceCore or None
  PyObject *_fVisibleFrom;              // CFullyScopedName or None
  int _fForAttrib;
  int _fLeafOnly;
  int _fInvocationKeywordArgsOnly;
  int _fIncludeBuiltins;
  int _fIncludeUsed;
  int _fIncludePosOnlyArgs;
  PyObject *_fOnlyTheseNames;           // set of str or None
  PyObject *_fFullyScopedDict;          // dict or None (the caller's)
  PyObject *_fResolvedDict;             // dict or None (the caller's)
  PyObject *_fCompletionsDict;          // dict: name -> tuple of domain words
  PyObject *_fIncompleteDict;           // dict or None (the caller's)
  int _fRewriteScopesIfInstanceScope;
  PyObject *_fIsDefinedSupport;         // _CIsDefinedSupport or None
};

inline CSuggestMaker_vtab *MakerVtab(CSuggestMaker *self) {
  return reinterpret_cast<CSuggestMaker_vtab *>(self->base.vtab);
}

// ---------------------------------------------------------------------------
// _CIsDefinedSupport (final, no base): the is-defined test.

struct _CIsDefinedSupport_vtab {
  // 0: index 0-31 of the filter for a request; -2 on error (never fails).
  int (*_GetInfoFilterIndex)(_CIsDefinedSupport *self, const tIsDefinedFlags *flags, int completion,
                             int skip_dispatch);
  // 1: the cached CKindFilter of a request.
  PyObject *(*_GetInfoFilter)(_CIsDefinedSupport *self, const tIsDefinedFlags *flags, int completion,
                              int skip_dispatch);
  // 2: a new CKindFilter for a request.
  PyObject *(*_BuildInfoFilter)(_CIsDefinedSupport *self, const tIsDefinedFlags *flags, int completion,
                                int skip_dispatch);
  // 3: the whole test for one name: a location or None.
  PyObject *(*_IsDefinedInBytes)(_CIsDefinedSupport *self, PyObject *fully_scoped, PyObject *ibytes,
                                 PyObject *info, const tIsDefinedFlags *flags, PyObject *ctx, int skip_dispatch);
  // 4: the decision once a walk is over: a location or None.
  PyObject *(*_IsDefinedFromCompleteLoopData)(_CIsDefinedSupport *self, PyObject *name, PyObject *key,
                                              PyObject *first_other_loc, tIsDefinedLoopData *loop,
                                              int skip_dispatch);
  // 5: classifies the iterator's current info: a location or None.
  PyObject *(*_IsDefinedProcessCurrentMatch)(_CIsDefinedSupport *self, PyObject *it, PyObject *for_loc,
                                             tIsDefinedLoopData *loop, int skip_dispatch);
};

struct _CIsDefinedSupport {
  PyObject_HEAD
  _CIsDefinedSupport_vtab *vtab;
  PyObject *_fEngine;          // CDeduceCore or None
  PyObject *_fLocCache;        // CLocationCache or None
  PyObject *_fInfoFilterList;  // list of 32 CKindFilter
};

// ---------------------------------------------------------------------------
// CSingleScopeNameFinder (base CDestroyable, subclassable).

struct CSingleScopeNameFinder_vtab {
  destroyable::CDestroyable_vtab base;  // 0-2
  // 3: offers every name of one name dictionary of a record. None.
  PyObject *(*Find)(CSingleScopeNameFinder *self, PyObject *info, PyObject *inst_names, PyObject *ctx,
                    int skip_dispatch);
  // 4: walks one name's infos and updates the sets. None.
  PyObject *(*_MaybeAddSingleName)(CSingleScopeNameFinder *self, PyObject *info, PyObject *name,
                                   PyObject *compound_ibytes, PyObject *scope, PyObject *ctx, int skip_dispatch);
  // 5: whether info bytes are a from-import of module __future__. 1 / 0 / -2.
  int (*_IsFromFutureImportName)(CSingleScopeNameFinder *self, PyObject *ibytes, int skip_dispatch);
};

struct CSingleScopeNameFinder {
  destroyable::CDestroyable base;
  PyObject *_fEngine;            // CDeduceCore or None
  PyObject *fNamesUsed;          // set of str
  PyObject *fDefinedNames;       // set of str
  PyObject *fFromFutureNames;    // set of str
  PyObject *_fNamesForKind;      // list of 256: None or set of str
  int _fIncludeDotted;
  int _fIncludeSubscripted;
  int _fIncludePrivate;
  PyObject *_fNamesToSkip;       // set of str
  PyObject *_fIsDefinedSupport;  // _CIsDefinedSupport
};

inline CSingleScopeNameFinder_vtab *FinderVtab(CSingleScopeNameFinder *self) {
  return reinterpret_cast<CSingleScopeNameFinder_vtab *>(self->base.vtab);
}

// ---------------------------------------------------------------------------
// Binding from an importer.

struct Imports {
  PyTypeObject *makerType = nullptr;  // CSuggestMaker
  CSuggestMaker_vtab *makerVtab = nullptr;
  PyTypeObject *isDefinedType = nullptr;  // _CIsDefinedSupport
  _CIsDefinedSupport_vtab *isDefinedVtab = nullptr;
  PyTypeObject *finderType = nullptr;  // CSingleScopeNameFinder
  CSingleScopeNameFinder_vtab *finderVtab = nullptr;
};

// Binds the three classes in order, each by expected instance size with its
// native method table. 0, or -1 with an exception set.
inline int Bind(Imports *imp) {
  if (!imp->makerType && tvb::ImportTypeAndVtable(kModuleName, "CSuggestMaker", sizeof(CSuggestMaker),
                                                  &imp->makerType, &imp->makerVtab) < 0)
    return -1;
  if (!imp->isDefinedType && tvb::ImportTypeAndVtable(kModuleName, "_CIsDefinedSupport", sizeof(_CIsDefinedSupport),
                                                      &imp->isDefinedType, &imp->isDefinedVtab) < 0)
    return -1;
  if (!imp->finderType &&
      tvb::ImportTypeAndVtable(kModuleName, "CSingleScopeNameFinder", sizeof(CSingleScopeNameFinder),
                               &imp->finderType, &imp->finderVtab) < 0)
    return -1;
  return 0;
}

}  // namespace suggestmaker
