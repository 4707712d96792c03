// Module-internal declarations of tervan.canonicalize.
#pragma once

#include "tervan/canonicalize/canonicalize_api.h"
#include "tervan/deduceframe/deduceframe_api.h"
#include "tervan/namefacts/namefacts_api.h"
#include "host/deducecore/deducecore_api.h"

namespace canonicalizer {

// The published factory (module.cpp).
PyObject *ResolvedReducer(PyObject *engine, int keep_hints, int keep_any, int flag);

namespace impl {

using Self = CResolvedReducerImplObject;

extern PyTypeObject CResolvedReducer_Type;
extern PyTypeObject CResolvedReducerImpl_Type;
extern CResolvedReducerVtab gReducerVtab;
extern CResolvedReducerImplVtab gImplVtab;

extern PyObject *gModule;
extern PyObject *gNamefactsModule;  // tervan.namefacts, for AppendScopeIndex
extern namefacts::Imports gNf;
extern deduceframe::Imports gDf;
extern deducecore::Imports gDc;

// Kind letters bound from tervan.namefacts.
struct Kinds {
  char function, method, unbound_method, klass, instance, module, def_line_scope, type_hint, inferred_type_hint,
      typed_literal;
};
extern Kinds gKinds;

inline PyObject *S(const char *s) { return tvb::InternStatic(s); }

// AttributeError "'NoneType' object has no attribute '<name>'"; returns null.
PyObject *NoneAttr(const char *name);
// TypeError "Cannot convert <type of v> to <to>"; returns -1.
int CannotConvert(PyObject *v, PyTypeObject *to);
// v is None or an instance of `type` (subclasses too): 0, else the
// "Cannot convert" TypeError and -1.
int ConvertCheck(PyObject *v, PyTypeObject *type, bool none_ok = true);

// The native bodies, in slot order (reduce.cpp).
PyObject *ReduceResolved(Self *self, PyObject *resolved, int skip, ReduceResolvedOpt *opt);
PyObject *Init(Self *self, PyObject *engine, int skip, InitOpt *opt);
PyObject *Clear(Self *self, int skip);
int IsAlwaysCanonicalKind(Self *self, char kind, int skip);
int IsTypeHintKind(Self *self, char kind, int skip);
PyObject *AddToReducedSet(Self *self, PyObject *resolved, PyObject *ctx, int skip);
PyObject *AddSingleToReducedSet(Self *self, PyObject *single, PyObject *ctx, int skip);
PyObject *ReduceGenerics(Self *self, PyObject *ctx, int skip);
PyObject *ReduceSpecializedList(Self *self, PyObject *loc, PyObject *no_subscripts, PyObject *specialized_list,
                                PyObject *ctx, int skip);
int AllSubscriptsSubset(Self *self, PyObject *list1, PyObject *list2, int skip);
PyObject *GetUnionChoices(Self *self, PyObject *loc, PyObject *no_subscripts, PyObject *hint, PyObject *ctx,
                          int skip);
PyObject *GetClassNameOfClassOrInstance(Self *self, PyObject *single, int skip);
PyObject *ReduceSpecialFormSingle(Self *self, PyObject *single, PyObject *ctx, int skip,
                                  ReduceSpecialFormSingleOpt *opt);
PyObject *ReduceTypeHintSingleResolved(Self *self, PyObject *single, PyObject *ctx, int skip);
PyObject *ReduceGenericSubscripts(Self *self, PyObject *subscripts_text, int is_hint, PyObject *loc,
                                  PyObject *scope, PyObject *ctx, int skip);
PyObject *ConvertSingleResolvedFromHint(Self *self, PyObject *single, int skip);

}  // namespace impl
}  // namespace canonicalizer
