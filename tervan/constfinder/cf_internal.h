// tervan.constfinder: what the module's sources share.
#pragma once

#include "tervan/constfinder/constfinder_api.h"
#include "host/deducecore/deducecore_api.h"
#include "tervan/deduceframe/deduceframe_api.h"
#include "tervan/namefacts/namefacts_api.h"
#include "tervan/quickreach/quickreach_api.h"
#include "tervan/textkit/textkit_api.h"
#include "tervan/treeprobe/treeprobe_api.h"

namespace constfinder {

inline constexpr const char kFullName[] = "tervan.constfinder";

// Bound at import.
extern destroyable::Imports gD;
extern deducecore::Imports gDc;
extern deduceframe::Imports gDf;
extern namefacts::Imports gNf;
extern treeprobe::Imports gTp;
extern PyObject *gModule;

// Node classes looked up as attributes of tervan.treeprobe.
extern PyTypeObject *gStringLiteralType;
extern PyTypeObject *gNumberLiteralType;
extern PyTypeObject *gFactorExprType;

// Module-level values.
extern PyObject *gValueKindFilter;      // CKindFilter of ":t", ":!", ":O"
extern PyObject *gLongType;             // vornbase.pyutils.long
extern PyObject *gSingletonModule;      // singleton

extern PyTypeObject CLiteralSupport_Type;
extern PyTypeObject CValueFinder_Type;
extern PyTypeObject CValueFinderImpl_Type;
extern CLiteralSupportVtab gLiteralVtab;
extern CValueFinderVtab gFinderVtab;
extern CValueFinderImplVtab gImplVtab;

inline PyObject *S(const char *s) { return tvb::InternStatic(s); }
inline PyObject *OrNone(PyObject *o) { return o ? o : Py_None; }

// AttributeError "'NoneType' object has no attribute '<name>'"; null.
inline PyObject *NoneAttr(const char *name) {
  PyErr_Format(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'", name);
  return nullptr;
}

// Whether `o` is the str `lit` (ASCII).
inline bool StrIs(PyObject *o, const char *lit) {
  return o && PyUnicode_Check(o) && PyUnicode_CompareWithASCIIString(o, lit) == 0;
}

// Text parsing (module.cpp).
PyObject *ParseTextToNode(PyObject *text);
// Whether v ends an iterator the engine handed out: 1 / 0, -1 on error.
int IsIterEnd(PyObject *v);

// How a list or tuple atom holds its elements: kShapeNone (no such display,
// or a comprehension),
// kShapeElements (GetSubExpr gives them), kShapeInner (a parenthesised single
// expression, *middle), kShapeAtomElement (a list display whose one element
// is a bracketed atom, *middle). *middle is a new reference; -1 on error.
enum { kShapeNone = 0, kShapeElements = 1, kShapeInner = 2, kShapeAtomElement = 3 };
int DisplayShape(PyObject *node, int *paren, PyObject **middle);

// Set-up of the classes (finder.cpp, literals.cpp).
void SetUpFinderTypes();
void SetUpLiteralType();
PyObject *ValueFinder(PyObject *engine, int);

// Restore functions of pickled instances.
PyObject *PyRestoreCValueFinder(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
PyObject *PyRestoreCLiteralSupport(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);

// Type tests of arguments.
int CheckEngine(PyObject *engine);  // CDeduceCore or None; 0 / -1
int CheckCtx(PyObject *ctx);        // CInferContext or None; 0 / -1

}  // namespace constfinder
