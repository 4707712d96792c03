// Private declarations shared by the sources of tervan.blocktextstore.
#pragma once

#include "tervan/blocktextstore/blocktextstore_api.h"
#include "tervan/namefacts/namefacts_api.h"
#include "tervan/stmtspan/stmtspan_api.h"
#include "tervan/textkit/textkit_api.h"

namespace blocktextstore::impl {

using stmtspan::CStmtSpan;

// What the module binds and keeps (filled by the exec step).
struct Globals {
  PyObject *module = nullptr;      // borrowed: the module outlives its code
  PyObject *moduleDict = nullptr;  // borrowed
  // Module objects kept as attributes; functions of theirs that have no
  // native export are looked up on them at each call.
  PyObject *stmtspanMod = nullptr;
  PyObject *stmtspanDict = nullptr;  // its dictionary when it is a plain module, else null
  PyObject *quickreachMod = nullptr;
  PyObject *namefactsMod = nullptr;
  // The functions as they were when the module was loaded: while a lookup
  // still finds the same object, its work is done here without a call.
  PyObject *origIsScopeStart = nullptr;
  PyObject *origIsWhitespace = nullptr;
  PyObject *origGetFullName = nullptr;
  PyObject *origLeafHasIndex = nullptr;  // namefacts.LeafScopeNameHasIndex
  namefacts::Imports nf;
  destroyable::Imports d;
  // Interned names.
  PyObject *sIsScopeStartLogical = nullptr;
  PyObject *sIsWhitespaceLogical = nullptr;
  PyObject *sGetFullNameForScopeDef = nullptr;
  PyObject *sLeafScopeNameHasIndex = nullptr;
  PyObject *sFindIndexOfLogical = nullptr;
  PyObject *sIndexForLineno = nullptr;
  PyObject *sFScopeName = nullptr;
  PyObject *sFLocalScopeName = nullptr;
};
extern Globals g;

extern PyTypeObject CChangeFinderType;
extern PyTypeObject CBlockTextStoreType;
extern CChangeFinderVtab gFinderVtab;
extern CBlockTextStoreVtab gStoreVtab;

int InitFinderType();
int InitStoreType();

// ---------------------------------------------------------------------------
// Shared helpers (helpers.cpp).

inline PyObject *NewRef(PyObject *o) {
  Py_INCREF(o);
  return o;
}
inline PyObject *ModuleScopeName() { return *g.nf.kModuleScopeName; }
inline PyTypeObject *SpanType() { return stmtspan::api.CStmtSpanType; }
inline bool IsSpan(PyObject *o) { return Py_IS_TYPE(o, SpanType()); }

// TypeError "Cannot convert <type> to tervan.stmtspan.CStmtSpan"; -1.
int RaiseCannotConvertToSpan(PyObject *o);
// AttributeError "'NoneType' object has no attribute '<attr>'"; -1.
int RaiseNoneAttribute(const char *attr);
// IndexError "list index out of range"; -1.
int RaiseIndexError();
// len() of a list field: TypeError "object of type 'NoneType' has no len()"
// for None. -1 with an exception set.
Py_ssize_t ListLen(PyObject *list);
// list[i] as a span, bounds-checked (no wrapping of negative positions) and
// type-checked. New reference, or null with an exception set.
CStmtSpan *SpanAtChecked(PyObject *list, Py_ssize_t i);
inline CStmtSpan *SpanAt(PyObject *list, Py_ssize_t i) {
  if (PyList_Check(list) && i >= 0 && i < PyList_GET_SIZE(list)) {
    PyObject *o = PyList_GET_ITEM(list, i);
    if (IsSpan(o)) {
      Py_INCREF(o);
      return reinterpret_cast<CStmtSpan *>(o);
    }
  }
  return SpanAtChecked(list, i);
}

// fType equals one of two line types: 1, 0, -1.
int TypeIsOneOfSlow(CStmtSpan *s, PyObject *t1, PyObject *t2);
inline int TypeIsOneOf(CStmtSpan *s, PyObject *t1, PyObject *t2) {
  PyObject *t = s->fType;
  if (t == t1 || t == t2) return 1;
  // Two interned str objects are equal only when they are the same object.
  if (PyUnicode_CheckExact(t) && PyUnicode_CHECK_INTERNED(t) && PyUnicode_CheckExact(t1) &&
      PyUnicode_CHECK_INTERNED(t1) && PyUnicode_CheckExact(t2) && PyUnicode_CHECK_INTERNED(t2))
    return 0;
  return TypeIsOneOfSlow(s, t1, t2);
}
// The version of the span module's dictionary at which both line-type
// tests were last found to be the module's own functions (0: not known).
extern uint64_t gOwnTestsVersion;
// True while both tests are known to be the module's own (nothing rebound
// since they were last looked up): their answers then follow from a span's
// line type alone.
inline bool OwnLineTypeTests() {
  PyObject *d = g.stmtspanDict;
  return gOwnTestsVersion != 0 && d && reinterpret_cast<PyDictObject *>(d)->ma_version_tag == gOwnTestsVersion;
}
// tervan.stmtspan.IsScopeStartLogical / IsWhitespaceLogical, looked up on
// the module at each call: 1, 0, -1.
int IsScopeStartLookedUp(CStmtSpan *s);
int IsWhitespaceLookedUp(CStmtSpan *s);
inline int IsScopeStart(CStmtSpan *s) {
  return OwnLineTypeTests() ? TypeIsOneOf(s, *stmtspan::api.kClassDef, *stmtspan::api.kFunctionDef)
                            : IsScopeStartLookedUp(s);
}
inline int IsWhitespace(CStmtSpan *s) {
  return OwnLineTypeTests() ? TypeIsOneOf(s, *stmtspan::api.kComment, *stmtspan::api.kBlankLine)
                            : IsWhitespaceLookedUp(s);
}
// tervan.namefacts.LeafScopeNameHasIndex(name): 1, 0, -1.
// `plain` (when given) is set when the answer came from the name alone: a
// non-empty exact ASCII str of letters, digits and "_".
int LeafHasIndex(PyObject *name, bool *plain = nullptr);
// GetFullNameForScopeDef as found among the module's globals at this call.
PyObject *CallGetFullNameForScopeDef(PyObject *logical);
// The native GetFullNameForScopeDef.
PyObject *GetFullNameForScopeDef(PyObject *logical);
// tervan._quickreach.FindIndexOfLogical(list, logical) / IndexForLineno(list,
// lineno) by attribute: the index, or -2 with an exception set.
Py_ssize_t FindIndexOfLogical(PyObject *list, PyObject *logical);
Py_ssize_t IndexForLineno(PyObject *list, Py_ssize_t lineno);
// The Python-visible form of a position argument: an int with 0 <= i < len
// (or <= len when `end_ok`), IndexError otherwise.
int CheckPosition(PyObject *list, Py_ssize_t i, bool end_ok = false);
// A `logical` argument of a Python-visible form: a CStmtSpan.
int CheckSpanArg(PyObject *o, const char *argname);

}  // namespace blocktextstore::impl
