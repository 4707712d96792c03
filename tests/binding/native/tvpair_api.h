// Declarations shared by the two test modules _tvpair_a and _tvpair_b.
#pragma once
#include "tervan/binding/tvbind.h"

namespace tvpair {

TVB_FUNC(Echo, PyObject *, (PyObject *, int))
TVB_FUNC(Twice, Py_ssize_t, (Py_ssize_t, int))
TVB_VAR(gCounter, Py_ssize_t)

struct ThingObject;
struct ThingVtab {
  Py_ssize_t (*Value)(ThingObject *self);
};
struct ThingObject {
  PyObject_HEAD
  ThingVtab *vtab;
  Py_ssize_t value;
};

}  // namespace tvpair
