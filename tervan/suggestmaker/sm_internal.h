// Internal declarations shared by the sources of tervan.suggestmaker.
#pragma once

#include "tervan/suggestmaker/suggestmaker_api.h"
#include "tervan/binding/tvref.h"

#include "host/deducecore/deducecore_api.h"
#include "host/recencymap/recencymap_api.h"
#include "tervan/blockfact/blockfact_api.h"
#include "tervan/canonicalize/canonicalize_api.h"
#include "tervan/constfinder/constfinder_api.h"
#include "tervan/deduceframe/deduceframe_api.h"
#include "tervan/deducequirks/deducequirks_api.h"
#include "tervan/deducewalkers/deducewalkers_api.h"
#include "tervan/namefacts/namefacts_api.h"
#include "tervan/quickreach/quickreach_api.h"
#include "tervan/stmtspan/stmtspan_api.h"
#include "tervan/textkit/textkit_api.h"
#include "tervan/treeprobe/treeprobe_api.h"

#include <utility>

namespace suggestmaker {

using tvb::Ref;

inline PyObject *NewRef(PyObject *o) {
  Py_INCREF(o);
  return o;
}
inline PyObject *NoneRef() { return NewRef(Py_None); }

// What the module binds, and its own module-level objects.
struct Globals {
  PyObject *module = nullptr;
  destroyable::Imports d;
  namefacts::Imports nf;
  blockfact::Imports bf;
  recencymap::Imports rm;
  treeprobe::Imports tp;
  deducecore::Imports dc;
  deduceframe::Imports df;
  deducewalkers::Imports dw;
  deducequirks::Imports dq;
  canonicalizer::Imports cz;
  constfinder::Imports cf;
  PyTypeObject *nodeConverterType = nullptr;
  PyTypeObject *parserType = nullptr;
  // tervan.namefacts' IsSingleNameToken (a Python function of the module).
  PyObject *isSingleNameToken = nullptr;
  // vornbase.location's GetLocalName.
  PyObject *getLocalName = nullptr;
  // The set 'dict', 'list', ... 'exception' (None until the module body runs).
  PyObject *kBasicTypeDomains = nullptr;
  // _CIsDefinedSupport._kCompletionPrefixes (the list of six prefixes).
  PyObject *completionPrefixes = nullptr;
};
extern Globals g;

// Interned texts.
struct Names {
  PyObject *empty, *dot, *bracket, *ret, *invalid, *dir, *init_dot;
  PyObject *function, *ellipsis, *str, *unicode, *Error;
  PyObject *method, *w_function, *instance, *cls, *module, *package, *string, *exception, *imported, *inherited,
      *attrib;
  PyObject *future_prefix;  // b"__future__ "
  PyObject *_GetScopeIter, *BlockFactIter, *GetIsDef, *_AddResolvedsForProperty, *_fLiteralSupport,
      *_AddResolvedsForLiteralSingle, *_fTypingSupportImpl, *_FindAllClsOrDefSingles, *fLeafIsInstance,
      *IsModule, *IsLiteral, *IsInstance, *IsTypeHint, *IsDef, *kind, *loc, *ibytes, *GetDefinedScopeName,
      *GetClassNameOfInstance, *GetTypeHintBytes, *include_builtins, *leaf_only, *ctx, *add, *update, *get,
      *intersection, *name, *arg_info_list, *prefix, *pos_only, *pos_index, *Done, *GetNamesForKind, *Find,
      *_MaybeAddSingleName, *_IsFromFutureImportName;
};
extern Names n;

// Kind letters, read from namefacts' published variables.
inline char K(char *const *p) { return **p; }

// Raises AttributeError "'NoneType' object has no attribute '<attr>'" when
// `o` is None. 0, or -1.
int NotNone(PyObject *o, const char *attr);
// TypeError unless `o` is None or an instance of `t` (argument named).
int CheckArg(PyObject *o, PyTypeObject *t, const char *argname);
// The text form of a name: None, str unchanged, bytes decoded; TypeError for
// anything else. New reference or null.
PyObject *AsStr(PyObject *o);
// Whether the location cache calls succeed: IsPyiLocation / IsBuiltinLoc of
// a cache object (None gives AttributeError). 1 / 0 / -2.
int LocCacheIsPyi(PyObject *cache, PyObject *loc);
int LocCacheIsBuiltin(PyObject *cache, PyObject *loc);
// The engine's slots (engine None gives AttributeError naming the slot).
PyObject *EngineNewContext(PyObject *engine);
PyObject *EngineResolve(PyObject *engine, PyObject *term, PyObject *ctx);
PyObject *EngineSingle(PyObject *engine, PyObject *ibytes, PyObject *loc, PyObject *scope);
PyObject *EngineReduce(PyObject *engine, PyObject *resolved, PyObject *ctx);
// Iterator helpers: the info-bytes iterator of the walkers (checked type).
PyObject *NewInfoBytesIter(PyObject *ibytes, PyObject *loc, PyObject *scope, PyObject *engine, PyObject *ctx,
                           PyObject *filter);
inline deducewalkers::CInfoBytesIter *IB(PyObject *o) { return reinterpret_cast<deducewalkers::CInfoBytesIter *>(o); }
// Gives the iterator back to its pool, keeping any pending exception.
void IterDone(PyObject *it);
// The record's key (a CBlockFactKey), borrowed; AttributeError when None.
blockfact::CBlockFactKey *KeyOf(PyObject *info);

// Classes.
extern PyTypeObject MakerType;
extern PyTypeObject IsDefinedType;
extern PyTypeObject FinderType;
extern CSuggestMaker_vtab gMakerVtab;
extern _CIsDefinedSupport_vtab gIsDefinedVtab;
extern CSingleScopeNameFinder_vtab gFinderVtab;
int SetupMaker();
int SetupIsDefined();
int SetupFinder();
// A new _CIsDefinedSupport for an engine (AttributeError for None).
PyObject *NewIsDefinedSupport(PyObject *engine);

// Pickling support shared by the classes: state tuples and restoration.
PyObject *DestroyableState(PyObject *self);
int RestoreDestroyable(PyObject *self, PyObject *state);

}  // namespace suggestmaker
