// Declarations shared by the symbol-kind, info-bytes, resolved-info and
// location-cache files of tervan.namefacts (not needed by the scope-name code).
#pragma once

#include "tervan/namefacts/nf_internal.h"

namespace namefacts {

// Python-visible functions, by file (each table null-terminated).
extern PyMethodDef kKindMethods[];      // kinds.cpp: symbol kinds, kind tests over compound infos
extern PyMethodDef kBuilderMethods[];   // builders.cpp: info builders and unpackers
extern PyMethodDef kPrefixMethods[];    // prefixes.cpp: text escapes and leading prefixes
extern PyMethodDef kResolvedMethods[];  // resolved.cpp: resolved infos
extern PyMethodDef kDefInfoMethods[];   // definfo.cpp: definition infos and argument text
extern PyMethodDef kLocCacheMethods[];  // loccache.cpp: module functions of the location cache
extern PyMethodDef kTypeHintMethods[];  // typehints.cpp: type-hint text and named-tuple display
extern PyMethodDef kRestoreMethods[];   // namefacts.cpp: unpickling of the classes
// Python-visible forms of the inline scope-name helpers, added only where the
// scope-name code has not provided them (inline_forms.cpp).
extern PyMethodDef kScopeFallbackMethods[];

// The Python-visible form of IsDefKind (created, then rebound to _ByteCodeIsDefKind).
extern PyMethodDef kIsDefKindWrapperDef;

// Internal classes readied but not published: the closure records of MatchingInfo.
extern PyTypeObject MatchingInfoGen_Type;
extern PyTypeObject MatchingInfoAny_Type;

// Native method tables filled statically (CLocationCache's base slots are
// copied from CDestroyable's table while the classes are readied).
extern CSingleResolvedInfoVtab gCSingleResolvedInfoVtab;
extern CLocationCacheVtab gCLocationCacheVtab;
extern CInfoBytesBuilderVtab gCInfoBytesBuilderVtab;
extern CKindFilterVtab gCKindFilterVtab;

// Interned str of a static C string (borrowed; lives for the process).
inline PyObject *S(const char *s) { return tvb::InternStatic(s); }

// Override dispatch of a native method-table slot: runs the Python method
// `name` that a subclass of `native_type` defines in place of the native
// `impl`. 1 with *out set to its result (new reference, or null with the
// exception set) when there is one; 0 when the native body should run.
int CallOverride(PyObject *self, PyTypeObject *native_type, const char *name, void *impl,
                 PyObject *const *args, size_t nargs, PyObject **out);
// Same for a truth slot: *out is 1/0, or -2 with the exception set.
int CallOverrideTruth(PyObject *self, PyTypeObject *native_type, const char *name, void *impl,
                      PyObject *const *args, size_t nargs, int *out);

// Object result helpers.
inline PyObject *Bool(int v) { return NewRef(v ? Py_True : Py_False); }
// Python-visible form of a truth result (1/0, -2 with the exception set).
inline PyObject *TruthResult(int v) {
  if (v < 0) return nullptr;
  return Bool(v);
}
// a + b with the interpreter's addition (so errors are the interpreter's own).
PyObject *Add(PyObject *a, PyObject *b);
// Concatenates up to five bytes objects (the list ends at the first null).
PyObject *JoinBytes(PyObject *a, PyObject *b, PyObject *c = nullptr, PyObject *d = nullptr,
                    PyObject *e = nullptr);
// Argument of a Python-visible form declared as exactly `type` (None allowed).
inline int ArgType(PyObject *o, PyTypeObject *type, const char *name) {
  return tvb::CheckArgType(o, type, name, true);
}
// bytes startswith a C prefix (no Python call).
inline bool BytesStartsWith(PyObject *b, const char *prefix, Py_ssize_t at = 0) {
  Py_ssize_t n = PyBytes_GET_SIZE(b);
  size_t pl = strlen(prefix);
  if (at < 0 || at + (Py_ssize_t)pl > n) return false;
  return memcmp(PyBytes_AS_STRING(b) + at, prefix, pl) == 0;
}
// Raises AssertionError (no message) and returns null.
inline PyObject *AssertFail() {
  tvb::RaiseAssertion();
  return nullptr;
}

// SplitScopeNameFromSuffixes(text), checked to be its (name, index, subscripts)
// tuple: new reference, or null with the exception set.
PyObject *SplitSuffixes3(PyObject *text);

// The running analysis manager (singleton.GetSingletons().fAnalysisMgr), new reference.
PyObject *AnalysisMgr();
// Location cache: the default one of the running analysis manager
// (its fLocCache), new reference.
PyObject *DefaultLocCache();

}  // namespace namefacts
