// Shared declarations of module tervan.canonicalize, the result reducer: the
// layouts of CResolvedReducer and CResolvedReducerImpl, the slot orders of
// their native method tables, the published factory and the binding step
// importers run from their exec step.
//
// Importers:   canonicalizer::Imports cz;  if (canonicalizer::Bind(&cz) < 0) fail;
//              then cz.CResolvedReducer_vtab->ReduceResolved(r, resolved, 0, &opt)
//              (through the object's own table: ReducerVtab(r)->...), and
//              cz.ResolvedReducer(engine, keep_hints, keep_any, 0) when bound
//              with the factory.
//
// Conventions (those of the whole package): every slot takes a trailing int
// `skip_dispatch` before its optional-argument record; pass 0 so that a
// Python subclass's ReduceResolved runs. Optional arguments travel as one
// record pointer (null for none given) whose first member counts the values
// given. Object results are new references, or null with an exception set;
// int results are -2 with an exception set on error.
//
// Field order and slot order are a contract with every importing module.
#pragma once

#include "tervan/binding/tvbind.h"

// (The namespace is not named after the module: glibc's math.h declares a
// function canonicalize.)
namespace canonicalizer {

inline constexpr const char kModuleName[] = "tervan.canonicalize";

struct CResolvedReducerObject;
struct CResolvedReducerImplObject;

// ---------------------------------------------------------------------------
// Optional-argument records.

struct ReduceResolvedOpt {  // ctx=None
  int n;
  PyObject *ctx;
};
struct InitOpt {  // keep_hints=False, keep_any=False
  int n;
  int keep_hints;
  int keep_any;
};
struct ReduceSpecialFormSingleOpt {  // ignore_type_var=False
  int n;
  int ignore_type_var;
};

// ---------------------------------------------------------------------------
// CResolvedReducer: the interface. No base class, no fields, one slot.

struct CResolvedReducerVtab {
  // 0: the reduced set (a set or None). A Python subclass's ReduceResolved
  //    replaces it unless skip_dispatch is set; its result must be a set or
  //    None. The class's own operation raises NotImplementedError.
  PyObject *(*ReduceResolved)(CResolvedReducerObject *self, PyObject *resolved, int skip_dispatch,
                              ReduceResolvedOpt *opt);
};

struct CResolvedReducerObject {
  PyObject_HEAD
  CResolvedReducerVtab *vtab;
};

inline CResolvedReducerVtab *ReducerVtab(CResolvedReducerObject *self) { return self->vtab; }

// ---------------------------------------------------------------------------
// CResolvedReducerImpl (base CResolvedReducer): the implementation. The class
// is final; its slots never look for a Python replacement.

struct CResolvedReducerImplVtab {
  CResolvedReducerVtab base;  // 0 ReduceResolved
  PyObject *(*_Init)(CResolvedReducerImplObject *self, PyObject *engine, int skip_dispatch,
                     InitOpt *opt);                                                                   // 1
  PyObject *(*Clear)(CResolvedReducerImplObject *self, int skip_dispatch);                            // 2
  int (*_IsAlwaysCanonicalKind)(CResolvedReducerImplObject *self, char kind, int skip_dispatch);      // 3
  int (*_IsTypeHintKind)(CResolvedReducerImplObject *self, char kind, int skip_dispatch);             // 4
  PyObject *(*_AddToReducedSet)(CResolvedReducerImplObject *self, PyObject *resolved, PyObject *ctx,
                                int skip_dispatch);                                                   // 5
  PyObject *(*_AddSingleToReducedSet)(CResolvedReducerImplObject *self, PyObject *single, PyObject *ctx,
                                      int skip_dispatch);                                             // 6
  PyObject *(*_ReduceGenerics)(CResolvedReducerImplObject *self, PyObject *ctx, int skip_dispatch);  // 7
  PyObject *(*_ReduceSpecializedList)(CResolvedReducerImplObject *self, PyObject *loc, PyObject *no_subscripts,
                                      PyObject *specialized_list, PyObject *ctx, int skip_dispatch);  // 8
  int (*_AllSubscriptsSubset)(CResolvedReducerImplObject *self, PyObject *union_choices_list,
                              PyObject *other_union_choices_list, int skip_dispatch);                 // 9
  PyObject *(*_GetUnionChoices)(CResolvedReducerImplObject *self, PyObject *loc, PyObject *no_subscripts,
                                PyObject *hint, PyObject *ctx, int skip_dispatch);                    // 10
  PyObject *(*_GetClassNameOfClassOrInstance)(CResolvedReducerImplObject *self, PyObject *single,
                                              int skip_dispatch);                                     // 11
  PyObject *(*_ReduceSpecialFormSingle)(CResolvedReducerImplObject *self, PyObject *single, PyObject *ctx,
                                        int skip_dispatch, ReduceSpecialFormSingleOpt *opt);          // 12
  PyObject *(*_ReduceTypeHintSingleResolved)(CResolvedReducerImplObject *self, PyObject *single,
                                             PyObject *ctx, int skip_dispatch);                       // 13
  PyObject *(*_ReduceGenericSubscripts)(CResolvedReducerImplObject *self, PyObject *subscripts_text,
                                        int is_hint, PyObject *loc, PyObject *scope, PyObject *ctx,
                                        int skip_dispatch);                                           // 14
  PyObject *(*_ConvertSingleResolvedFromHint)(CResolvedReducerImplObject *self, PyObject *single,
                                              int skip_dispatch);                                     // 15
};

// Object fields are never null on an allocated reducer: None stands for "no
// value". The flags are 0 or 1.
struct CResolvedReducerImplObject {
  CResolvedReducerObject base;          // object header, table pointer
  PyObject *_fEngine;                   // CDeduceCore or None
  PyObject *_fTypingSupportImpl;        // CTypingGenericSupport or None
  PyObject *_fLocCache;                 // CLocationCache or None
  int _fKeepHints;
  int _fKeepAny;
  PyObject *_fReducedSet;               // set of CSingleResolvedInfo
  PyObject *_fGenericDict;              // dict (kind code, loc, name) -> set
  PyObject *_fPrimitivesForAddedHints;  // set of CSingleResolvedInfo
  PyObject *_fSubscriptReducer;         // CResolvedReducerImpl or None
};

inline CResolvedReducerImplVtab *ImplVtab(CResolvedReducerImplObject *self) {
  return reinterpret_cast<CResolvedReducerImplVtab *>(self->base.vtab);
}

// ---------------------------------------------------------------------------
// Published function: ResolvedReducer(engine, keep_hints, keep_any) -> a new
// CResolvedReducerImpl (new reference), or null with an exception set.
TVB_FUNC(ResolvedReducer, PyObject *, (PyObject *, int, int, int))

// ---------------------------------------------------------------------------
// Binding from an importer.

struct Imports {
  PyTypeObject *CResolvedReducer = nullptr;
  CResolvedReducerVtab *CResolvedReducer_vtab = nullptr;
  ResolvedReducer_fn ResolvedReducer = nullptr;
};

// Imports CResolvedReducer by layout with its native method table, and the
// factory when `with_factory` is set. 0, or -1 with the exception set. Call
// from the exec step, after publishing and readying the importer's own
// content.
inline int Bind(Imports *im, bool with_factory = false, tvb::SizeCheck check = tvb::SizeCheck::Warn) {
  PyTypeObject *t = tvb::ImportType(kModuleName, "CResolvedReducer", sizeof(CResolvedReducerObject), check);
  if (!t) return -1;
  Py_XSETREF(im->CResolvedReducer, t);
  im->CResolvedReducer_vtab = static_cast<CResolvedReducerVtab *>(tvb::GetVtable(t));
  if (!im->CResolvedReducer_vtab) return -1;
  if (with_factory && TVB_IMPORT_FUNC(kModuleName, canonicalizer, ResolvedReducer, im->ResolvedReducer) < 0)
    return -1;
  return 0;
}

}  // namespace canonicalizer
