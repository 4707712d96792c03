// Shared declarations of module tervan.constfinder: the instance layouts and
// native method tables of its three classes (CLiteralSupport, CValueFinder,
// CValueFinderImpl), the published function, and the binding step importers
// run from their exec step.
//
//     constfinder::Imports cf;  if (constfinder::Bind(&cf) < 0) fail;
//     auto *vf = reinterpret_cast<constfinder::CValueFinderObject *>(engine->fValueFinder);
//     PyObject *values = constfinder::FinderVtab(vf)->FindValues(vf, fully_scoped, ctx, 0);
//
// Conventions (those of the whole package):
//  - Slots that Python code can also reach, on a class that may be subclassed,
//    take a trailing `int skip_dispatch`: pass 0 so that a Python subclass's
//    redefinition runs. CValueFinderImpl is final: its own slots (5 on) take
//    no such flag.
//  - Object results are new references, or null with an exception set. The
//    finder's evaluation slots (5-9) return 0, or -1 with an exception set.
//  - Optional arguments travel after the flag in a record whose first member
//    `n` counts the optional arguments given (the pointer may be null).
//
// Field order and slot order are a contract with every importing module.
#pragma once

#include "tervan/binding/tvbind.h"
#include "host/destroyable/destroyable_api.h"

namespace constfinder {

inline constexpr const char kModuleName[] = "tervan.constfinder";

struct CLiteralSupportObject;
struct CValueFinderObject;
struct CValueFinderImplObject;

// ---------------------------------------------------------------------------
// CLiteralSupport (base CDestroyable): the engine's support for literals.

struct ClassNameForLiteralOpt {  // initial_tok_type=-1
  int n;
  int initial_tok_type;
};

struct CLiteralSupportVtab {
  destroyable::CDestroyable_vtab base;  // 0-2
  // 3: adds the builtins instance of the literal's class (and the specialised
  //    tuple or inferred dict single) to `resolved`. None.
  PyObject *(*_AddResolvedsForLiteral)(CLiteralSupportObject *self, PyObject *resolved, PyObject *cls_name,
                                       PyObject *literal, PyObject *loc, PyObject *scope, PyObject *ctx,
                                       int skip_dispatch);
  // 4: the specialised tuple single of a tuple display, or None.
  PyObject *(*_SpecializedTupleSingle)(CLiteralSupportObject *self, PyObject *literal, PyObject *loc,
                                       PyObject *scope, PyObject *ctx, int skip_dispatch);
  // 5: the hint (str) of the tokens start_i up to end_i.
  PyObject *(*_HintForToks)(CLiteralSupportObject *self, PyObject *tok_list, PyObject *tok_type_list,
                            Py_ssize_t start_i, Py_ssize_t end_i, PyObject *loc, PyObject *scope, PyObject *ctx,
                            int skip_dispatch);
  // 6: the inferred dict single of a dict display, or None.
  PyObject *(*_InferredHintForDict)(CLiteralSupportObject *self, PyObject *literal, PyObject *loc,
                                    PyObject *scope, PyObject *ctx, int skip_dispatch);
  // 7: one hint (str) for a set of hints.
  PyObject *(*_HintSetToSingleHint)(CLiteralSupportObject *self, PyObject *hint_set, int skip_dispatch);
  // 8: adds what a one-token term is to `resolved`. None.
  PyObject *(*_AddForSingleToken)(CLiteralSupportObject *self, PyObject *resolved, PyObject *tok, PyObject *loc,
                                  PyObject *scope, PyObject *ctx, int skip_dispatch);
  // 9: adds what a typed-literal single is to `resolved`. None.
  PyObject *(*_AddResolvedsForLiteralSingle)(CLiteralSupportObject *self, PyObject *resolved, PyObject *single,
                                             PyObject *ctx, int skip_dispatch);
  // 10: the builtins class scope name of a literal (str), or None.
  PyObject *(*_ClassNameForLiteral)(CLiteralSupportObject *self, PyObject *literal, int skip_dispatch,
                                    const ClassNameForLiteralOpt *opt);
};

struct CLiteralSupportObject {
  destroyable::CDestroyable base;
  PyObject *_fEngine;    // CDeduceCore or None
  PyObject *_fLocCache;  // CLocationCache or None
};

inline CLiteralSupportVtab *LiteralVtab(CLiteralSupportObject *self) {
  return reinterpret_cast<CLiteralSupportVtab *>(self->base.vtab);
}

// ---------------------------------------------------------------------------
// CValueFinder (base CDestroyable): the abstract value finder; slots 3 and 4
// raise NotImplementedError unless a Python subclass redefines them.

struct CValueFinderVtab {
  destroyable::CDestroyable_vtab base;  // 0-2
  // 3: new list of the values of a CFullyScopedName.
  PyObject *(*FindValues)(CValueFinderObject *self, PyObject *fully_scoped, PyObject *ctx, int skip_dispatch);
  // 4: new list of the values of a parse node at loc / scope.
  PyObject *(*FindValuesFromNode)(CValueFinderObject *self, PyObject *node, PyObject *loc, PyObject *scope,
                                  PyObject *ctx, int skip_dispatch);
};

struct CValueFinderObject {
  destroyable::CDestroyable base;
  PyObject *_fToText;  // CNodeToTextConverter or None
};

inline CValueFinderVtab *FinderVtab(CValueFinderObject *self) {
  return reinterpret_cast<CValueFinderVtab *>(self->base.vtab);
}

// ---------------------------------------------------------------------------
// CValueFinderImpl (base CValueFinder, final).

struct CValueFinderImplVtab {
  CValueFinderVtab base;  // 0-4
  // 5-8: the evaluation; 0, or -1 with an exception set.
  int (*_AddValuesFromTerm)(CValueFinderImplObject *self, PyObject *value_list, PyObject *term,
                            PyObject *terms_seen, PyObject *ctx);
  int (*_AddValuesFromSingleResolved)(CValueFinderImplObject *self, PyObject *value_list, PyObject *single_r,
                                      PyObject *terms_seen, PyObject *ctx);
  int (*_AddValuesFromNode)(CValueFinderImplObject *self, PyObject *value_list, PyObject *node, PyObject *loc,
                            PyObject *scope, PyObject *terms_seen, PyObject *ctx);
  int (*_AddValuesFromOperatorExpressionNode)(CValueFinderImplObject *self, PyObject *value_list, PyObject *node,
                                              PyObject *loc, PyObject *scope, PyObject *terms_seen,
                                              PyObject *ctx);
  // 9: adds one value (no duplicates, at most kMaxValueCount); 0 / -1.
  int (*_AddValue)(CValueFinderImplObject *self, PyObject *value_list, PyObject *value);
  // 10, 11: the resulting value or the finder's _kNoValue (new reference).
  PyObject *(*_ApplyUnaryOperator)(CValueFinderImplObject *self, PyObject *op_str, PyObject *value);
  PyObject *(*_ApplyBinaryOperator)(CValueFinderImplObject *self, PyObject *first_value, PyObject *op_bytes,
                                    PyObject *second_value);
};

struct CValueFinderImplObject {
  CValueFinderObject base;
  PyObject *_fEngine;          // CDeduceCore or None
  Py_ssize_t kMaxValueCount;   // 5 once constructed
  PyObject *_kNoValue;         // the finder's own no-value marker
};

inline CValueFinderImplVtab *ImplVtab(CValueFinderImplObject *self) {
  return reinterpret_cast<CValueFinderImplVtab *>(self->base.base.vtab);
}

// ---------------------------------------------------------------------------
// Published function: ValueFinder(engine) -> a new CValueFinderImpl.

TVB_FUNC(ValueFinder, PyObject *, (PyObject *, int))

// ---------------------------------------------------------------------------
// Binding from an importer.

struct Imports {
  PyTypeObject *CLiteralSupport = nullptr;
  PyTypeObject *CValueFinder = nullptr;
  PyTypeObject *CValueFinderImpl = nullptr;
  CLiteralSupportVtab *CLiteralSupport_vtab = nullptr;
  CValueFinderVtab *CValueFinder_vtab = nullptr;
  CValueFinderImplVtab *CValueFinderImpl_vtab = nullptr;
  ValueFinder_fn ValueFinder = nullptr;
};

// Imports the three classes by layout with their native method tables, then
// the published function. 0, or -1 with an exception set.
inline int Bind(Imports *im, tvb::SizeCheck check = tvb::SizeCheck::Warn) {
  struct TypeRow {
    const char *name;
    size_t size;
    PyTypeObject **out;
    void **vtab;
  };
  const TypeRow rows[] = {
      {"CLiteralSupport", sizeof(CLiteralSupportObject), &im->CLiteralSupport,
       reinterpret_cast<void **>(&im->CLiteralSupport_vtab)},
      {"CValueFinder", sizeof(CValueFinderObject), &im->CValueFinder,
       reinterpret_cast<void **>(&im->CValueFinder_vtab)},
      {"CValueFinderImpl", sizeof(CValueFinderImplObject), &im->CValueFinderImpl,
       reinterpret_cast<void **>(&im->CValueFinderImpl_vtab)},
  };
  for (const TypeRow &r : rows) {
    PyTypeObject *t = tvb::ImportType(kModuleName, r.name, r.size, check);
    if (!t) return -1;
    Py_XSETREF(*r.out, t);
    *r.vtab = tvb::GetVtable(t);
    if (!*r.vtab) return -1;
  }
  return TVB_IMPORT_FUNC(kModuleName, constfinder, ValueFinder, im->ValueFinder);
}

}  // namespace constfinder
