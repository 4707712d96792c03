// Macros for the native method slots and their Python-visible forms.
#pragma once

#include "tervan/treeprobe/tp_internal.h"

#include <initializer_list>

#define TP_FASTCALL(fn) TVB_FAST(fn), METH_FASTCALL | METH_KEYWORDS

// Runs a Python redefinition of NAME (no arguments) when `self` belongs to a
// Python subclass that has one; the Python form PYFN identifies the native one.
#define TP_DISPATCH0(TYPE, NAME, PYFN)                                                                 \
  if (!skip_dispatch && MayOverride(self)) {                                                           \
    PyObject *r_;                                                                                      \
    if (CallOverride(O(self), &TYPE, #NAME, reinterpret_cast<void *>(PYFN), nullptr, 0, &r_)) return r_; \
  }
// The same for a slot whose override result must be an instance of CHECK or None.
#define TP_DISPATCH0_TYPED(TYPE, NAME, PYFN, CHECK)                                                  \
  if (!skip_dispatch && MayOverride(self)) {                                                         \
    PyObject *r_;                                                                                    \
    if (CallOverride(O(self), &TYPE, #NAME, reinterpret_cast<void *>(PYFN), nullptr, 0, &r_)) {      \
      if (r_ && CheckTyped(r_, CHECK) < 0) Py_CLEAR(r_);                                             \
      return r_;                                                                                     \
    }                                                                                                \
  }
// The same for a truth slot (1 / 0 / -2).
#define TP_DISPATCH0_TRUTH(TYPE, NAME, PYFN)                                                              \
  if (!skip_dispatch && MayOverride(self)) {                                                              \
    PyObject *r_;                                                                                         \
    if (CallOverride(O(self), &TYPE, #NAME, reinterpret_cast<void *>(PYFN), nullptr, 0, &r_))            \
      return OverrideTruth(r_);                                                                           \
  }
// The same for an int slot (-2 on error).
#define TP_DISPATCH0_INT(TYPE, NAME, PYFN)                                                                \
  if (!skip_dispatch && MayOverride(self)) {                                                              \
    PyObject *r_;                                                                                         \
    if (CallOverride(O(self), &TYPE, #NAME, reinterpret_cast<void *>(PYFN), nullptr, 0, &r_))            \
      return OverrideInt(r_);                                                                             \
  }

// Python-visible forms of no-argument slots (they run the native body).
#define TP_PYFORM0(FN, VT, SLOT) \
  PyObject *FN(PyObject *self, PyObject *) { return Vt<VT>(N(self))->SLOT(N(self), 1); }
#define TP_PYFORM0_TRUTH(FN, VT, SLOT) \
  PyObject *FN(PyObject *self, PyObject *) { return TruthResult(Vt<VT>(N(self))->SLOT(N(self), 1)); }
#define TP_PYFORM0_INT(FN, VT, SLOT)                    \
  PyObject *FN(PyObject *self, PyObject *) {            \
    int v_ = Vt<VT>(N(self))->SLOT(N(self), 1);        \
    if (v_ == -2 && PyErr_Occurred()) return nullptr;   \
    return PyLong_FromLong(v_);                         \
  }
