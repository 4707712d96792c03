// The lookup side of the engine of tervan.deducecore: where a name is found
// (the per-scope records read through the info cache in the interpreter's
// order), what compound info bytes hold, the attribute order of classes and
// the locations of imported modules. Shared by the module's sources;
// the Python side of the engine (tervan._deducecore_engine) reaches the same
// operations as functions of the module.
//
// Object results are new references, or null with an exception set; flag
// results are 1 / 0, or -1 with an exception set.
#pragma once

#include <Python.h>

namespace deducecore {

// The engine's class (an exact instance serves its own records).
PyTypeObject *CoreTypeObject();

namespace lookup {

// The record of a scope through the engine's info cache (the module's own
// GetBlockFact); the context gains the scope as seen and any scopes that
// need a scan. None for a missing scope.
PyObject *GetBlockFact(PyObject *engine, PyObject *loc, PyObject *scope_name, PyObject *ctx);
// The engine's GetBlockFact (a subclass's own when it serves one).
PyObject *Record(PyObject *engine, PyObject *loc, PyObject *scope_name, PyObject *ctx);
// Compound info bytes taken apart, kept per bytes: a tuple (parts, defines)
// whose parts are (info, leading prefixes, info without them, kind, whether
// it gives no value). New reference, or null.
PyObject *ParsedInfo(PyObject *ibytes);
// Whether info bytes define the name (not only read or declare it).
int InfoDefines(PyObject *ibytes);
// The scope name an info defines, or None.
PyObject *DefinedScope(PyObject *ibytes);

// [(record, info bytes)] of the scopes in resolution order that define
// `name` (the first only when first_only): the scope, the enclosing function
// scopes, the module, the builtins. A resolver (the engine module's
// _Resolver; null for none) reads each record once.
PyObject *FindNameRecords(PyObject *engine, PyObject *loc, PyObject *scope_name, PyObject *name, PyObject *ctx,
                          int first_only, PyObject *resolver);

// Classes: the parts of a class scope name (None when it cannot be taken
// apart), a scope name with indices, (class single, base texts) of a class,
// whether a file has the class's record, its base classes (resolved through
// the resolver, made when null), and the (record, inst flag) pairs of its
// attribute order (instance flag `instance`, kept in the resolution's key).
PyObject *ClassNameParts(PyObject *cls_name);
PyObject *WithIndices(PyObject *scope_name);
PyObject *ClassInfo(PyObject *engine, PyObject *loc, PyObject *cls_name, PyObject *ctx);
int HasClassRecord(PyObject *engine, PyObject *loc, PyObject *cls_name, PyObject *ctx);
PyObject *BaseClasses(PyObject *engine, PyObject *loc, PyObject *cls_name, PyObject *ctx, PyObject *resolver);
PyObject *ClassScopes(PyObject *engine, PyObject *loc, PyObject *cls_name, PyObject *ctx, PyObject *instance,
                      PyObject *resolver);
// Whether a class is a TypedDict class, whose body declares the keys of its
// dicts (through its bases too): 1 / 0, or -1.
int TypedDictClass(PyObject *engine, PyObject *loc, PyObject *cls_name, PyObject *ctx, PyObject *resolver);

// The location of the module `module_name` imported from `loc` (the module's
// own GetLocForNameInImportNamespace): relative names from the importing
// file's package directory, others through the analysis factory (its primary
// location first), then beside the importing file. None when not found.
PyObject *GetLocForName(PyObject *engine, PyObject *module_name, PyObject *loc, PyObject *ctx);

// Whether the analysed interpreter is 2.x: 1 / 0, or -1 with an exception.
int AnalysesPython2x(PyObject *engine);

// Whether the module of `loc` imports `feature` (division, unicode_literals,
// ...) from __future__, as its module record tells: 1 / 0, or -1.
int ImportsFutureFeature(PyObject *engine, PyObject *loc, const char *feature, PyObject *ctx);

// Runs from the module's exec step: adds the lookup functions to the module.
// 0, or -1.
int Exec(PyObject *module);

}  // namespace lookup

// values.cpp: compute(arg, nullptr) shared through the resolver's Shared when
// the resolver is of the resolver class itself (*handled set), else nothing
// done (*handled clear).
PyObject *ResolverShared(PyObject *resolver, PyObject *key, PyObject *(*compute)(PyObject *, PyObject *),
                         PyObject *arg, bool *handled);
// values.cpp: the key tuple (a, b) or (a, b, c) (c null for two items), the
// tuple made last for the same item objects given again, so that the tables
// keyed by it find their key by identity; its hash in *hash when asked for
// (null: not). A new reference, or null.
PyObject *RecentKey(PyObject *a, PyObject *b, PyObject *c, Py_hash_t *hash);
// values.cpp: the resolver's Record(loc, scope_name) and Term(term) (a nested
// term), called in place when the resolver is of the resolver class itself
// (*handled set), else nothing done (*handled clear).
PyObject *ResolverRecordNative(PyObject *resolver, PyObject *loc, PyObject *scope_name, bool *handled);
PyObject *ResolverTermNative(PyObject *resolver, PyObject *term, bool *handled);
// values.cpp: the resolver's (record, info bytes) of the module that gives
// `name` to the top level whose record is `rec` through its import-stars, or
// None; called in place when the resolver is of the resolver class itself
// (*handled set), else nothing done (*handled clear).
PyObject *ResolverStarNameRecordNative(PyObject *resolver, PyObject *rec, PyObject *name, bool *handled);
// values.cpp: a field of the resolver (a new reference) read in place when
// the resolver is of the resolver class itself (*handled set), else nothing
// done (*handled clear).
enum class ResolverField { kCtx, kBases, kClassScopes };
PyObject *ResolverFieldNative(PyObject *resolver, ResolverField field, bool *handled);

}  // namespace deducecore
