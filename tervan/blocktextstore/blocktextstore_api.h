// Declarations of module tervan.blocktextstore shared with native callers.
//
// Contents: the instance layouts and native method tables of CChangeFinder
// and CBlockTextStore. Both classes derive from CDestroyable: its three fields
// come first in every instance and its three native methods fill slots 0-2.
// Field order and slot order are a contract with every module that binds the
// classes: change them only together with those modules.
//
// The module publishes no native functions or constants; GetFullNameForScopeDef
// is a Python-level module function only.
//
// Calling conventions: every native method takes the instance, its declared
// arguments, then an int dispatch flag (pass 0; neither class can be
// subclassed, so it changes nothing); optional trailing arguments travel after
// it in a record whose first member `n` counts the optional arguments given
// (the pointer may be null). Object results are new references, or null with
// an exception set. Methods with a Py_ssize_t result return -1 with an
// exception set on failure (their regular results are never negative); those
// with a flag result return 1 / 0, or -1 with an exception set.
//
// Position arguments are indices into the finder's `_fLogicalList`. Spans are
// passed as stmtspan::CStmtSpan pointers; callers must pass real CStmtSpan
// instances.
#pragma once

#include "host/destroyable/destroyable_api.h"
#include "tervan/binding/tvbind.h"
#include "tervan/stmtspan/stmtspan_api.h"

namespace blocktextstore {

inline constexpr const char kModuleName[] = "tervan.blocktextstore";

struct CChangeFinder;
struct CBlockTextStore;

using stmtspan::CStmtSpan;

// ---------------------------------------------------------------------------
// CChangeFinder

// Optional tail of _LogicalInScopeChanged (slot 12); null members mean None.
struct LogicalInScopeChangedOpt {
  int n;
  PyObject *old_containing_scope;  // default None
  PyObject *old_leaf_scope;        // default None
};

struct CChangeFinderVtab {
  destroyable::CDestroyable_vtab base;  // slots 0-2
  // 3: back to the between-searches state; None.
  PyObject *(*_Clear)(CChangeFinder *self, int skip_dispatch);
  // 4: starts a search: three new sets, a new dict, indices reset; None.
  PyObject *(*_PrepareForFind)(CChangeFinder *self, int skip_dispatch);
  // 5: (contents changes, class changes, function changes), three new sets.
  PyObject *(*FindChanges)(CChangeFinder *self, PyObject *added_list, PyObject *removed_list, int skip_dispatch);
  // 6: the whole-list path; None.
  PyObject *(*_FindChangesEntireListAdded)(CChangeFinder *self, int skip_dispatch);
  // 7: the span's leaf name with the index, or None.
  PyObject *(*_GetLeafScopeWithIndex)(CChangeFinder *self, CStmtSpan *logical, Py_ssize_t scope_index,
                                      int skip_dispatch);
  // 8: new list of int: the indices to check for the removed spans.
  PyObject *(*_ProcessRemovedLogicals)(CChangeFinder *self, PyObject *removed_list, int skip_dispatch);
  // 9: extends, sorts and visits indicies_to_check; None.
  PyObject *(*_ProcessAddedLogicals)(CChangeFinder *self, PyObject *added_list, PyObject *indicies_to_check,
                                     int skip_dispatch);
  // 10: names one span that is not a dedented comment; None.
  PyObject *(*_ProcessNonDedentedComment)(CChangeFinder *self, CStmtSpan *logical, Py_ssize_t logical_i,
                                          int skip_dispatch);
  // 11: names a run of whitespace spans; the index to go on at, or -1.
  Py_ssize_t (*_ProcessDedentedComments)(CChangeFinder *self, Py_ssize_t first_comment_i, int skip_dispatch);
  // 12: records a change in the three change sets; None.
  PyObject *(*_LogicalInScopeChanged)(CChangeFinder *self, CStmtSpan *logical, PyObject *scope_name,
                                      int skip_dispatch, const LogicalInScopeChangedOpt *opt);
  // 13: renames the spans from first_i on whose scope changed; None.
  PyObject *(*_ScanForwardForChangedScopes)(CChangeFinder *self, Py_ssize_t first_i, int skip_dispatch);
  // 14: sets both names from the pair; 1 when anything changed, 0, or -1.
  int (*_SetLogicalScopeNames)(CChangeFinder *self, CStmtSpan *logical, Py_ssize_t i, PyObject *scope_name_pair,
                               int skip_dispatch);
  // 15: sets fScopeName and brings the local name's index up to date; scope_name.
  PyObject *(*_UpdateLogicalScopeName)(CChangeFinder *self, CStmtSpan *logical, Py_ssize_t i,
                                       PyObject *scope_name, int skip_dispatch);
  // 16: sets fScopeName only; None.
  PyObject *(*_UpdateContainingScope)(CChangeFinder *self, CStmtSpan *logical, Py_ssize_t i,
                                      PyObject *scope_name, int skip_dispatch);
  // 17: enters the definitions before end_i in the scopes-seen index; None.
  PyObject *(*_UpdateScopesSeen)(CChangeFinder *self, Py_ssize_t end_i, int skip_dispatch);
  // 18: replaces a scope-name prefix over start_i .. end_i - 1; None.
  PyObject *(*_PropagateScopeIndexChangeForward)(CChangeFinder *self, PyObject *old_scope_name,
                                                 PyObject *new_scope_name, Py_ssize_t start_i, Py_ssize_t end_i,
                                                 int skip_dispatch);
  // 19: the scope index the definition at i gets, or -1.
  Py_ssize_t (*_FindScopeIndexForLogical)(CChangeFinder *self, CStmtSpan *logical, Py_ssize_t i,
                                          int skip_dispatch);
  // 20: enters one definition; its scope index, or -1.
  Py_ssize_t (*_UpdateScopesSeenWithStartScopeLogical)(CChangeFinder *self, CStmtSpan *logical,
                                                       PyObject *containing_scope, int no_index_in_existing_name,
                                                       int skip_dispatch);
  // 21: the full name of the scope span i lies in, or None.
  PyObject *(*_FindScopeNameContainingLogical)(CChangeFinder *self, Py_ssize_t i, int skip_dispatch);
  // 22: True.
  PyObject *(*_DbgAssertScopeNamesCorrect)(CChangeFinder *self, int skip_dispatch);
};

struct CChangeFinder {
  destroyable::CDestroyable base;
  PyObject *_fLogicalList;             // list or None
  PyObject *_fCurrentClassChanges;     // set or None
  PyObject *_fCurrentFunctionChanges;  // set or None
  PyObject *_fCurrentContentsChanges;  // set or None
  PyObject *_fScopesSeen;              // dict str -> int, or None
  Py_ssize_t _fEndIndexForScopesSeen;
  Py_ssize_t _fNextChangeIndex;
  Py_ssize_t _fLastProcessedIndex;
  Py_ssize_t _fLastAddedScopeIndentLevel;
};

// ---------------------------------------------------------------------------
// CBlockTextStore

// Optional tail of GetBodyOfScope (slot 3).
struct GetBodyOfScopeOpt {
  int n;
  int include_comments;  // default 0
};
// Optional tail of Clear (slot 4); null means the default (kWildcardScope,).
struct ClearOpt {
  int n;
  PyObject *scope_names;
};

struct CBlockTextStoreVtab {
  destroyable::CDestroyable_vtab base;  // slots 0-2
  // 3: the cached body of a scope (a list held by the store).
  PyObject *(*GetBodyOfScope)(CBlockTextStore *self, PyObject *scope_name, int skip_dispatch,
                              const GetBodyOfScopeOpt *opt);
  // 4: drops cached entries by exact name, or all of them; None.
  PyObject *(*Clear)(CBlockTextStore *self, int skip_dispatch, const ClearOpt *opt);
  // 5: the def span of a scope, or None for the module scope.
  PyObject *(*GetScopeDef)(CBlockTextStore *self, PyObject *scope_name, int skip_dispatch);
  // 6: the def span found without the def cache, or None.
  PyObject *(*_FindScopeDef)(CBlockTextStore *self, PyObject *scope_name, int skip_dispatch);
  // 7: a new body list of scope_def (a span, or None for the module scope).
  PyObject *(*_FindBodyOfScopeDef)(CBlockTextStore *self, PyObject *scope_def, int include_comments,
                                   int skip_dispatch);
};

struct CBlockTextStore {
  destroyable::CDestroyable base;
  PyObject *_fLogicalList;                 // list or None
  PyObject *_fBlockTextStore;              // dict: normalized name -> body without comments
  PyObject *_fScopeBodyWithCommentsCache;  // dict: normalized name -> body with comments
  PyObject *_fScopeDefCache;               // dict: normalized name -> def span or None
  PyObject *fChildIndex;                   // NULL or dict: parent name -> (body, length, {leaf: first def span})
};

// ---------------------------------------------------------------------------
// Binding from a native caller.

struct Imports {
  PyTypeObject *CChangeFinderType = nullptr;
  CChangeFinderVtab *CChangeFinderVtable = nullptr;
  PyTypeObject *CBlockTextStoreType = nullptr;
  CBlockTextStoreVtab *CBlockTextStoreVtable = nullptr;
};

inline int Bind(Imports *im) {
  if (!im->CChangeFinderType &&
      tvb::ImportTypeAndVtable(kModuleName, "CChangeFinder", sizeof(CChangeFinder), &im->CChangeFinderType,
                               &im->CChangeFinderVtable) < 0)
    return -1;
  if (!im->CBlockTextStoreType &&
      tvb::ImportTypeAndVtable(kModuleName, "CBlockTextStore", sizeof(CBlockTextStore), &im->CBlockTextStoreType,
                               &im->CBlockTextStoreVtable) < 0)
    return -1;
  return 0;
}

}  // namespace blocktextstore
