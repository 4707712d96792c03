// The named-tuple handler and the argument parser it uses.
#include "tervan/deducequirks/dq_internal.h"

namespace deducequirks {

PyObject *ParseArgsToNodes(PyObject *, int) {
  PyErr_SetString(PyExc_NotImplementedError, "_ParseArgsToNodes");
  return nullptr;
}

static PyMethodDef NT_methods[] = {{nullptr}};

void SetupNamedTuple() {
  SetupFinalHandler(NamedTupleType, NT_methods, " NamedTuple support methods ");
}

}  // namespace deducequirks
