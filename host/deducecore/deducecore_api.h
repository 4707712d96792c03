// Shared declarations of module tervan.deducecore, the type-inference engine:
// the instance layouts of its four classes, the slot orders of their native
// method tables, the optional-argument records of the slots, and the binding
// step importers run from their exec step.
//
//     deducecore::Imports dc;  if (deducecore::Bind(&dc) < 0) fail;
//     auto *eng = reinterpret_cast<deducecore::CDeduceCore *>(obj);
//     deducecore::CoreVtab(eng)->Resolve(eng, term, 0, &opt);
//
// Classes, in the order the module readies them (and importers bind them):
// CSimpleConditionEvaluator, CClassDetails, CTypingGenericSupport,
// CDeduceCore. All but CClassDetails derive from CDestroyable, whose three
// slots come first in their tables.
//
// Conventions (those of the whole package): every slot takes a trailing int
// `skip_dispatch` before its optional-argument record; pass 0 so that a
// Python subclass's override of the method runs. Optional arguments travel as
// one record pointer (null for none given) whose first member counts the
// values given. Object results are new references, or null with an exception
// set; int results are -2 with an exception set on error.
//
// Field order and slot order are a contract with every importing module.
#pragma once

#include "tervan/binding/tvbind.h"
#include "host/destroyable/destroyable_api.h"

namespace deducecore {

inline constexpr const char kModuleName[] = "tervan.deducecore";

struct CSimpleConditionEvaluator;
struct CClassDetails;
struct CTypingGenericSupport;
struct CDeduceCore;

// ---------------------------------------------------------------------------
// Optional-argument records.

struct CtxOpt {  // ctx=None
  int n;
  PyObject *ctx;
};
struct NewContextOpt {  // end_time=-1.0, ignore_cache=False
  int n;
  double end_time;
  int ignore_cache;
};
struct SingleResolvedInfoOpt {  // conditional=None, flags=0
  int n;
  PyObject *conditional;
  int flags;
};
struct ReduceResolvedOpt {  // values_only=False, keep_hints=False, ctx=None
  int n;
  int values_only;
  int keep_hints;
  PyObject *ctx;
};
struct LookupNameOpt {  // ctx=None, first_only=False
  int n;
  PyObject *ctx;
  int first_only;
};

// ---------------------------------------------------------------------------
// CSimpleConditionEvaluator (base CDestroyable).

struct CSimpleConditionEvaluator_vtab {
  destroyable::CDestroyable_vtab base;  // 0-2
  // 3: releases the evaluator's references (the destroy protocol's hook).
  PyObject *(*_destroy_impl)(CSimpleConditionEvaluator *self, int skip_dispatch);
  // 4: 0 false, 1 true (also for a condition it cannot decide), -2 error.
  int (*EvaluateSimpleCondition)(CSimpleConditionEvaluator *self, PyObject *loc, PyObject *scope_name,
                                 PyObject *condition, PyObject *ctx, int skip_dispatch);
};

struct CSimpleConditionEvaluator {
  destroyable::CDestroyable base;
  PyObject *_fEngine;  // the CDeduceCore or None
};

// ---------------------------------------------------------------------------
// CClassDetails (base object): what the engine knows of one class.

struct CClassDetails_vtab {
  // 0: the single, or its specialisation for this class's type variables.
  PyObject *(*SpecializeSingle)(CClassDetails *self, PyObject *single, int skip_dispatch);
};

struct CClassDetails {
  PyObject_HEAD
  CClassDetails_vtab *vtab;
  PyObject *fDefinedScopeName;     // str: the class scope name
  PyObject *fPrimarySingle;        // the class's CSingleResolvedInfo
  PyObject *fBaseDetailsList;      // list of CClassDetails or None (bases, search order), or None
  PyObject *fOrderedTypeVars;      // list of str
  PyObject *fPyiOrderedTypeVars;   // list of str
};

// ---------------------------------------------------------------------------
// CTypingGenericSupport (base CDestroyable): the typing library as the engine
// understands it.

struct CTypingGenericSupport_vtab {
  destroyable::CDestroyable_vtab base;  // 0-2
  // 3: whether a single (or a name, str) is a special form of the typing
  //    module. 1 / 0 / -2.
  int (*IsSpecialForm)(CTypingGenericSupport *self, PyObject *term, int skip_dispatch);
  // 4: the single of the typing module's special form `name`, or None.
  PyObject *(*GetSingleForSpecialFormName)(CTypingGenericSupport *self, PyObject *name, int skip_dispatch);
  // 5: the CClassDetails of class `class_name` at `loc`, or None.
  PyObject *(*GetClassDetailsByName)(CTypingGenericSupport *self, PyObject *loc, PyObject *class_name,
                                     PyObject *ctx, int skip_dispatch);
  // 6: the CClassDetails of a class single (or a set of them), or None.
  PyObject *(*GetClassDetails)(CTypingGenericSupport *self, PyObject *symbol, PyObject *ctx, int skip_dispatch);
  // 7: the str standing for hint text `hint` written at loc / scope_name.
  PyObject *(*_HintTextForLocation)(CTypingGenericSupport *self, PyObject *hint, PyObject *loc,
                                    PyObject *scope_name, PyObject *ctx, int skip_dispatch);
  // 8: the CClassDetails of the class of an instance single (or a set), or None.
  PyObject *(*GetClassDetailsForInstance)(CTypingGenericSupport *self, PyObject *symbol, PyObject *ctx,
                                          int skip_dispatch);
  // 9: whether a single is a specialised tuple instance. 1 / 0 / -2.
  int (*IsSpecializedTupleSingle)(CTypingGenericSupport *self, PyObject *single, int skip_dispatch);
  // 10: whether a single stands for the typing module's Any. 1 / 0 / -2.
  int (*IsSingleResolvedAny)(CTypingGenericSupport *self, PyObject *single, int flags, PyObject *ctx,
                             int skip_dispatch);
};

struct CTypingGenericSupport {
  destroyable::CDestroyable base;
  PyObject *_fLocCache;           // CLocationCache or None
  PyObject *_fEngine;             // the CDeduceCore or None
  PyObject *_fClassDetailsCache;  // dict (loc, class scope name) -> CClassDetails being built
};

// ---------------------------------------------------------------------------
// CDeduceCore (base CDestroyable): the engine.

struct CDeduceCore_vtab {
  destroyable::CDestroyable_vtab base;  // 0-2
  // 3: a new top-level CInferContext.
  PyObject *(*NewContext)(CDeduceCore *self, int skip_dispatch, NewContextOpt *opt);
  // 4: the set of CSingleResolvedInfo a CFullyScopedName stands for, or None.
  PyObject *(*Resolve)(CDeduceCore *self, PyObject *term, int skip_dispatch, CtxOpt *opt);
  // 5: the CBlockFact of a scope, or None.
  PyObject *(*GetBlockFact)(CDeduceCore *self, PyObject *loc, PyObject *scope_name, int skip_dispatch,
                            CtxOpt *opt);
  // 6: the location of a module imported by name from `loc`, or None.
  PyObject *(*GetLocForNameInImportNamespace)(CDeduceCore *self, PyObject *module_name, PyObject *loc,
                                              int skip_dispatch, CtxOpt *opt);
  // 7: list of CBlockFact (instance, class, bases' instance and class), or None.
  PyObject *(*_GetInstanceScopeList)(CDeduceCore *self, PyObject *loc, PyObject *leaf_scope,
                                     PyObject *fallback_leaf_loc, PyObject *ctx, int skip_dispatch);
  // 8: a CSingleResolvedInfo, or None for no info bytes.
  PyObject *(*_SingleResolvedInfo)(CDeduceCore *self, PyObject *ibytes, PyObject *loc, PyObject *scope_name,
                                   int skip_dispatch, SingleResolvedInfoOpt *opt);
  // 9: the set of singles a type-hint single denotes.
  PyObject *(*_ResolveTypeHintSingle)(CDeduceCore *self, PyObject *single, PyObject *ctx, int skip_dispatch);
  // 10: the reduced set.
  PyObject *(*ReduceResolved)(CDeduceCore *self, PyObject *resolved, int skip_dispatch, ReduceResolvedOpt *opt);
  // 11: the hint text (bytes) naming a resolved set.
  PyObject *(*_TypeHintForResolved)(CDeduceCore *self, PyObject *resolved, PyObject *loc, PyObject *scope_name,
                                    PyObject *ctx, int skip_dispatch);
  // 12: list of (CFullyScopedName or None, CBlockFactKey, info bytes).
  PyObject *(*LookupName)(CDeduceCore *self, PyObject *term, int skip_dispatch, LookupNameOpt *opt);
  // 13: an iterator over the singles of lookup results.
  PyObject *(*SingleIterFromLookupResults)(CDeduceCore *self, PyObject *lookup_results, PyObject *prefix_filter,
                                           PyObject *ctx, int skip_dispatch);
};

struct CDeduceCore {
  destroyable::CDestroyable base;
  PyObject *_fLocCache;                   // CLocationCache or None
  PyObject *_fSimpleConditionEvaluator;   // CSimpleConditionEvaluator or None
  PyObject *_fTypingGenericSupport;       // CTypingGenericSupport or None
  PyObject *fValueFinder;                 // CValueFinder or None
  PyObject *fLog;                         // CLogger or None
  PyObject *fAnalysisMgr;                 // the analysis manager
  PyObject *_fLiteralSupport;             // CLiteralSupport or None
  PyObject *_fSpecialCasedTypesSupport;   // CSpecialCasedTypesSupport or None
  PyObject *_fResolveCache;               // CContextAwareCache of attribute scopes and returns, or None
};

inline CDeduceCore_vtab *CoreVtab(CDeduceCore *self) {
  return reinterpret_cast<CDeduceCore_vtab *>(self->base.vtab);
}
inline CTypingGenericSupport_vtab *TypingVtab(CTypingGenericSupport *self) {
  return reinterpret_cast<CTypingGenericSupport_vtab *>(self->base.vtab);
}
inline CSimpleConditionEvaluator_vtab *EvaluatorVtab(CSimpleConditionEvaluator *self) {
  return reinterpret_cast<CSimpleConditionEvaluator_vtab *>(self->base.vtab);
}

// ---------------------------------------------------------------------------
// Binding from an importer.

struct Imports {
  PyTypeObject *evaluatorType = nullptr;  // CSimpleConditionEvaluator
  CSimpleConditionEvaluator_vtab *evaluatorVtab = nullptr;
  PyTypeObject *classDetailsType = nullptr;  // CClassDetails
  CClassDetails_vtab *classDetailsVtab = nullptr;
  PyTypeObject *typingType = nullptr;  // CTypingGenericSupport
  CTypingGenericSupport_vtab *typingVtab = nullptr;
  PyTypeObject *coreType = nullptr;  // CDeduceCore
  CDeduceCore_vtab *coreVtab = nullptr;
};

// Binds the four classes in order, each by expected instance size with its
// native method table. 0, or -1 with an exception set.
inline int Bind(Imports *imp) {
  if (!imp->evaluatorType &&
      tvb::ImportTypeAndVtable(kModuleName, "CSimpleConditionEvaluator", sizeof(CSimpleConditionEvaluator),
                               &imp->evaluatorType, &imp->evaluatorVtab) < 0)
    return -1;
  if (!imp->classDetailsType &&
      tvb::ImportTypeAndVtable(kModuleName, "CClassDetails", sizeof(CClassDetails), &imp->classDetailsType,
                               &imp->classDetailsVtab) < 0)
    return -1;
  if (!imp->typingType &&
      tvb::ImportTypeAndVtable(kModuleName, "CTypingGenericSupport", sizeof(CTypingGenericSupport),
                               &imp->typingType, &imp->typingVtab) < 0)
    return -1;
  if (!imp->coreType &&
      tvb::ImportTypeAndVtable(kModuleName, "CDeduceCore", sizeof(CDeduceCore), &imp->coreType, &imp->coreVtab) < 0)
    return -1;
  return 0;
}

}  // namespace deducecore
