// Small helpers shared by the sources of tervan.passplanner.
#pragma once

#include "tervan/passplanner/pp_internal.h"
#include "tervan/binding/tvref.h"

namespace passplanner {

using tvb::Ref;

inline PyObject *NewRef(PyObject *o) {
  Py_INCREF(o);
  return o;
}

inline PyObject *RetNone() { Py_RETURN_NONE; }

// A module-level name of tervan.passplanner (new reference); NameError when
// it is missing. The host modules are reached this way at call time.
PyObject *ModuleGlobal(const char *name);

}  // namespace passplanner
