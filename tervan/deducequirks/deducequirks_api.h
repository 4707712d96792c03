// Shared declarations of module tervan.deducequirks, the special cases of the
// inference engine: the instance layouts of its classes and the slot orders of
// their native method tables.
//
//     deducequirks::Imports dq;  if (deducequirks::Bind(&dq) < 0) fail;
//     auto *sup = reinterpret_cast<deducequirks::CSpecialCasedTypesSupport *>(obj);
//     deducequirks::SupportVtab(sup)->ResolveGetItem(sup, left, trailer, ctx, 0);
//
// Conventions (those of the whole package): every slot takes a trailing int
// `skip_dispatch`; object results are new references, or null with an
// exception set; int results are -2 with an exception set on error.
//
// Field order and slot order are a contract with every importing module.
#pragma once

#include "tervan/binding/tvbind.h"
#include "host/destroyable/destroyable_api.h"

namespace deducequirks {

inline constexpr const char kModuleName[] = "tervan.deducequirks";

struct CSpecialCasedTypesSupport;
struct _CSingleSpecialCasedSupport;

// ---------------------------------------------------------------------------
// CSpecialCasedTypesSupport (base CDestroyable): the dispatcher.

struct CSpecialCasedTypesSupport_vtab {
  destroyable::CDestroyable_vtab base;  // 0-2
  // 3: destroys every handler of the list.
  PyObject *(*_destroy_impl)(CSpecialCasedTypesSupport *self, int skip_dispatch);
  // 4-6: the union of the handlers' answers (a new set) or None.
  PyObject *(*ResolveGetItem)(CSpecialCasedTypesSupport *self, PyObject *left_resolved, PyObject *trailer,
                              PyObject *ctx, int skip_dispatch);
  PyObject *(*ResolveGetAttr)(CSpecialCasedTypesSupport *self, PyObject *left_resolved, PyObject *trailer,
                              PyObject *ctx, int skip_dispatch);
  PyObject *(*ResolveCall)(CSpecialCasedTypesSupport *self, PyObject *left_resolved, PyObject *trailer,
                           PyObject *ctx, int skip_dispatch);
  // 7: lets every handler add its names to the builder; None.
  PyObject *(*AddCompletions)(CSpecialCasedTypesSupport *self, PyObject *resolved, PyObject *builder,
                              PyObject *ctx, int skip_dispatch);
};

struct CSpecialCasedTypesSupport {
  destroyable::CDestroyable base;
  PyObject *_fEngine;                  // CDeduceCore or None
  PyObject *_fTypingSupport;           // CTypingGenericSupport or None
  PyObject *_fSingleSpecialCasedList;  // list of handlers or None
};

// ---------------------------------------------------------------------------
// _CSingleSpecialCasedSupport (base CDestroyable): the handler base.

struct _CSingleSpecialCasedSupport_vtab {
  destroyable::CDestroyable_vtab base;  // 0-2
  // 3-5: a set of CSingleResolvedInfo, or None for no answer.
  PyObject *(*ResolveGetAttr)(_CSingleSpecialCasedSupport *self, PyObject *left_resolved, PyObject *trailer,
                              PyObject *ctx, int skip_dispatch);
  PyObject *(*ResolveGetItem)(_CSingleSpecialCasedSupport *self, PyObject *left_resolved, PyObject *trailer,
                              PyObject *ctx, int skip_dispatch);
  PyObject *(*ResolveCall)(_CSingleSpecialCasedSupport *self, PyObject *left_resolved, PyObject *trailer,
                           PyObject *ctx, int skip_dispatch);
  // 6: None.
  PyObject *(*AddCompletions)(_CSingleSpecialCasedSupport *self, PyObject *resolved, PyObject *builder,
                              PyObject *ctx, int skip_dispatch);
};

struct _CSingleSpecialCasedSupport {
  destroyable::CDestroyable base;
  PyObject *_fEngine;         // CDeduceCore or None
  PyObject *_fTypingSupport;  // CTypingGenericSupport or None
  PyObject *_fLocCache;       // CLocationCache or None
};

using _CHandler = _CSingleSpecialCasedSupport;

struct _CTypeVarSupport_vtab {
  _CSingleSpecialCasedSupport_vtab base;  // 0-6
};

struct _CNamedTupleSupport_vtab {
  _CSingleSpecialCasedSupport_vtab base;  // 0-6
  PyObject *(*_ResolveField)(_CHandler *self, PyObject *nt_defn, PyObject *trailer, PyObject *ctx,
                             int skip_dispatch);                                                        // 7
  PyObject *(*_GetDefnFromSubclass)(_CHandler *self, PyObject *single, PyObject *ctx, int skip_dispatch);  // 8
  PyObject *(*_GetSpecializedClassName)(_CHandler *self, PyObject *nt_defn, PyObject *ctx,
                                        int skip_dispatch);  // 9
  PyObject *(*_ResolveCollectionsFunctionCall)(_CHandler *self, PyObject *call_info, PyObject *trailer,
                                               PyObject *ctx, int skip_dispatch);  // 10
  PyObject *(*_GetDefnFromCollectionsFunctionCall)(_CHandler *self, PyObject *trailer, PyObject *ctx,
                                                   int skip_dispatch);  // 11
  PyObject *(*_FindNameListFromNode)(_CHandler *self, PyObject *node, PyObject *loc, PyObject *scope,
                                     PyObject *ctx, int skip_dispatch);  // 12
  PyObject *(*_GetDefnFromTypingNamedTupleTrailer)(_CHandler *self, PyObject *trailer, PyObject *loc,
                                                   PyObject *scope, int skip_dispatch);  // 13
  PyObject *(*_GetDefnFromSpecializedClsSingle)(_CHandler *self, PyObject *nt_single, int skip_dispatch);  // 14
  int (*_IsTypingNamedTupleInstance)(_CHandler *self, PyObject *single, int skip_dispatch);              // 15
  int (*_IsTypingNamedTuple)(_CHandler *self, PyObject *single, int generic_ok, int specialized_ok,
                             int skip_dispatch);  // 16
};

struct _CEnumSupport_vtab {
  _CSingleSpecialCasedSupport_vtab base;  // 0-6
  int (*_IsEnumSubClass)(_CHandler *self, PyObject *cls_details, int skip_dispatch);  // 7
  PyObject *(*_GetClsDetailsIfEnumSubClass)(_CHandler *self, PyObject *single_r, PyObject *ctx,
                                            int skip_dispatch);  // 8
  PyObject *(*_GetFullyScopedForEnumValue)(_CHandler *self, PyObject *cls_details, PyObject *name,
                                           PyObject *ctx, int skip_dispatch);  // 9
};

struct _CSpecializedTupleSupport_vtab {
  _CSingleSpecialCasedSupport_vtab base;  // 0-6
  PyObject *(*_ResolveGetItemSingleArg)(_CHandler *self, PyObject *single, PyObject *arg0, PyObject *ctx,
                                        int skip_dispatch);                                      // 7
  PyObject *(*_FindIntVals)(_CHandler *self, PyObject *s, PyObject *ctx, int skip_dispatch);  // 8
  PyObject *(*_NormalizeIndexVal)(_CHandler *self, PyObject *index, PyObject *length, int for_slice,
                                  int skip_dispatch);  // 9
  PyObject *(*_ResolveGetItemSingleSliceArg)(_CHandler *self, PyObject *single, PyObject *arg0, PyObject *ctx,
                                             int skip_dispatch);  // 10
};

// ---------------------------------------------------------------------------
// CNamedTupleDefn (base object, no native method table).

struct CNamedTupleDefn {
  PyObject_HEAD
  PyObject *loc;
  PyObject *cls_name;         // str or None
  PyObject *field_name_list;  // list or None
  PyObject *field_hint_list;  // list or None
};

inline CSpecialCasedTypesSupport_vtab *SupportVtab(CSpecialCasedTypesSupport *self) {
  return reinterpret_cast<CSpecialCasedTypesSupport_vtab *>(self->base.vtab);
}
inline _CSingleSpecialCasedSupport_vtab *HandlerVtab(_CSingleSpecialCasedSupport *self) {
  return reinterpret_cast<_CSingleSpecialCasedSupport_vtab *>(self->base.vtab);
}

// ---------------------------------------------------------------------------
// Binding from an importer: the dispatcher class, by layout.

struct Imports {
  PyTypeObject *supportType = nullptr;
  CSpecialCasedTypesSupport_vtab *supportVtab = nullptr;
};

inline int Bind(Imports *imp) {
  if (imp->supportType) return 0;
  return tvb::ImportTypeAndVtable(kModuleName, "CSpecialCasedTypesSupport", sizeof(CSpecialCasedTypesSupport),
                                  &imp->supportType, &imp->supportVtab);
}

}  // namespace deducequirks
