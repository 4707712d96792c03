// Helpers shared by the sources of the single-scope primary scanner that deal
// with definition lines (primary_defs.cpp) and stub-file conditionals
// (primary_stub.cpp).
#pragma once

#include "tervan/blockreader/br_internal.h"

namespace blockreader::impl::defs {

using SP = CSingleScopePrimaryScanner;

inline SP *Self(PyObject *o) { return reinterpret_cast<SP *>(o); }
inline CSingleScopePrimaryScannerVtab *VT(SP *self) {
  return reinterpret_cast<CSingleScopePrimaryScannerVtab *>(self->base.base.base.vtab);
}

// A field of a statement span (new reference): read in place for a
// CStmtSpan, by attribute for any other object (None raises AttributeError).
PyObject *SpanField(PyObject *logical, PyObject *CStmtSpan::*field, const char *name);

// 1 when `t` equals the line-type constant `*var`, 0 when not, -1 on error.
int TypeIs(PyObject *t, PyObject **var);
// fType of a span compared with a line-type constant: 1, 0, -1.
int SpanTypeIs(PyObject *logical, PyObject **var);

// fIndentLevel of a span: 0 with *out set, -1 with an exception set.
int SpanIndent(PyObject *logical, long *out);

// The span's tokens as a new list (TypeError when they are None).
PyObject *TokenList(PyObject *logical);

// 1 when `tok` is a str equal to the ASCII text `s`, else 0.
bool TokIs(PyObject *tok, const char *s);

// tervan.namefacts.<name>(args...) looked up on the module at each call.
PyObject *CallNamefacts(const char *name, std::initializer_list<PyObject *> args);

// A Python subclass's override of a method named `name` (new reference), or
// null when the native implementation runs (check PyErr_Occurred()).
PyObject *Override(SP *self, const char *name, void *py_impl);

// The scanner's per-file data, or null with AttributeError naming `attr`
// (a scanner whose constructor never ran has none).
_CPerFileInfo *PerFile(SP *self, const char *attr);

// Adds Python-visible methods to the scanner class (before it is readied).
int AddSinglePrimaryMethods(const PyMethodDef *extra);

// Native implementations of the stub-file slots 16-18 (primary_stub.cpp).
int InitSinglePrimaryStub();

}  // namespace blockreader::impl::defs
