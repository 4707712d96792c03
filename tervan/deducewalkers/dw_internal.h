// Module-internal declarations of tervan.deducewalkers.
#pragma once

#include "tervan/deducewalkers/deducewalkers_api.h"
#include "tervan/blockfact/blockfact_api.h"
#include "tervan/deduceframe/deduceframe_api.h"
#include "tervan/namefacts/namefacts_api.h"
#include "tervan/quickreach/quickreach_api.h"
#include "tervan/textkit/textkit_api.h"
#include "host/deducecore/deducecore_api.h"

namespace deducewalkers {

PyObject *InfoBytesIter(PyObject *compound_ibytes, PyObject *default_loc, PyObject *default_scope, PyObject *engine,
                        PyObject *ctx, int flag, PrefixFilterOpt *opt);
PyObject *ClearedSingleResolvedIter(int flag);
PyObject *SingleResolvedIter(PyObject *compound_ibytes, PyObject *default_loc, PyObject *default_scope,
                             PyObject *engine, PyObject *ctx, int flag, PrefixFilterOpt *opt);
PyObject *SingleResolvedIterForLookupResults(PyObject *lookup_results, PyObject *engine, PyObject *ctx, int flag,
                                             PrefixFilterOpt *opt);
PyObject *BlockFactIter(PyObject *loc, PyObject *scope, PyObject *engine, PyObject *ctx, int include_builtins,
                        int attrib_resolution, int flag, BlockFactIterOpt *opt);

namespace dw {

inline constexpr Py_ssize_t kMaxUnusedIters = 100;

extern PyObject *gModule;
extern PyObject *gExhausted;     // kExhaustedIterValue
extern PyObject *gNotStarted;    // kNotStartedIterValue
extern PyObject *gUnusedInfoBytesIters;
extern PyObject *gUnusedSingleResolvedIters;
extern PyObject *gUnusedBlockFactIters;
extern PyObject *gFromImportKindFilter;
extern PyObject *gGetKindFilter;  // the loaded-name kind only

extern namefacts::Imports gNf;
extern blockfact::Imports gBf;
extern deduceframe::Imports gDf;
extern deducecore::Imports gDc;

extern PyTypeObject InfoBytesIterType;
extern PyTypeObject SingleResolvedIterType;
extern PyTypeObject BlockFactIterType;
extern CInfoBytesIter_vtab gIbVtab;
extern CSingleResolvedIter_vtab gSrVtab;
extern CBlockFactIter_vtab gBfVtab;

inline PyObject *S(const char *s) { return tvb::InternStatic(s); }

// AttributeError "'NoneType' object has no attribute '<name>'"; null.
PyObject *NoneAttr(const char *name);
// None, or an instance of `type` (subclasses too); else TypeError naming the
// argument. 0 / -1.
int ArgType(PyObject *obj, PyTypeObject *type, const char *argname);
// A result that must be None or an instance of `type`: 0, else TypeError
// "Expected <type>, got <type of obj>" and -1.
int ResultType(PyObject *obj, PyTypeObject *type);

// The engine's location cache (a CLocationCache), borrowed; null with
// AttributeError naming `what` when the engine or its cache is None.
namefacts::CLocationCacheObject *LocCacheOf(PyObject *engine, const char *what);

// The module-level flag of assertions, read at each call.
inline bool Asserts() { return tvb::AssertionsEnabled(); }

// Appends a cleared iterator to its list of unused ones unless that list is
// full. 0 / -1.
int KeepUnused(PyObject *list, PyObject *it);

int SetUpBlockFactIterType();
extern PyMethodDef kBlockFactIterModuleMethods[];

}  // namespace dw
}  // namespace deducewalkers
