// Test-only module: binds tervan.suggestmaker through its shared declarations
// and calls the native-only slots of _CIsDefinedSupport and the builder's
// slot 5, as other modules do.
#include "tervan/suggestmaker/suggestmaker_api.h"

namespace {

suggestmaker::Imports gSm;

// Callers run this after parsing their arguments and before any type check, since those checks
// read type pointers from gSm. A parsing error is therefore reported before a binding error.
int BindAll() { return suggestmaker::Bind(&gSm); }

suggestmaker::_CIsDefinedSupport *Support(PyObject *o) {
  if (!PyObject_TypeCheck(o, gSm.isDefinedType)) {
    PyErr_SetString(PyExc_TypeError, "not an _CIsDefinedSupport");
    return nullptr;
  }
  return reinterpret_cast<suggestmaker::_CIsDefinedSupport *>(o);
}

// Flags from a tuple (include_used, local_only, pyi_only, include_names, include_type_params).
int Flags(PyObject *t, suggestmaker::tIsDefinedFlags *f) {
  // PyArg_ParseTuple returns nonzero on success, which is turned into the 0 or -1 used here. The
  // tuple must hold exactly five integers, and callers ensure with O! that it is a tuple at all.
  return PyArg_ParseTuple(t, "iiiii", &f->include_used, &f->local_only, &f->pyi_only, &f->include_names,
                          &f->include_type_params)
             ? 0
             : -1;
}

// FilterIndex(support, flags, completion) -> (index, filter)
PyObject *FilterIndex(PyObject *, PyObject *args) {
  PyObject *sup, *flags;
  int completion;
  if (!PyArg_ParseTuple(args, "OO!p", &sup, &PyTuple_Type, &flags, &completion) || BindAll() < 0) return nullptr;
  suggestmaker::tIsDefinedFlags f;
  auto *s = Support(sup);
  if (!s || Flags(flags, &f) < 0) return nullptr;
  // All three slots get the same flags and completion value, so the results can be compared. The
  // function returns a triple: the index, the filter from _GetInfoFilter and the one from
  // _BuildInfoFilter.
  int index = s->vtab->_GetInfoFilterIndex(s, &f, completion, 0);
  PyObject *filter = s->vtab->_GetInfoFilter(s, &f, completion, 0);
  if (!filter) return nullptr;
  PyObject *built = s->vtab->_BuildInfoFilter(s, &f, completion, 0);
  if (!built) {
    // The filter is still owned here, as no tuple has taken it over yet.
    Py_DECREF(filter);
    return nullptr;
  }
  // N passes both owned references to the tuple, so neither is released afterwards.
  return Py_BuildValue("(iNN)", index, filter, built);
}

// IsDefinedInBytes(support, fully_scoped, ibytes, info, flags, ctx)
PyObject *IsDefinedInBytes(PyObject *, PyObject *args) {
  PyObject *sup, *fs, *ibytes, *info, *flags, *ctx;
  if (!PyArg_ParseTuple(args, "OOOOO!O", &sup, &fs, &ibytes, &info, &PyTuple_Type, &flags, &ctx) || BindAll() < 0)
    return nullptr;
  suggestmaker::tIsDefinedFlags f;
  auto *s = Support(sup);
  if (!s || Flags(flags, &f) < 0) return nullptr;
  // The slot receives the address of a local, so the flags are valid only for the length of this
  // call.
  return s->vtab->_IsDefinedInBytes(s, fs, ibytes, info, &f, ctx, 0);
}

// AddAllNames(builder, resolved, depth, ctx): slot 5, as the special cases call it.
PyObject *AddAllNames(PyObject *, PyObject *args) {
  PyObject *b, *resolved, *depth, *ctx;
  if (!PyArg_ParseTuple(args, "OOOO", &b, &resolved, &depth, &ctx) || BindAll() < 0) return nullptr;
  if (!PyObject_TypeCheck(b, gSm.makerType)) {
    PyErr_SetString(PyExc_TypeError, "not a CSuggestMaker");
    return nullptr;
  }
  auto *m = reinterpret_cast<suggestmaker::CSuggestMaker *>(b);
  // The depth is handed on as a Python object, not converted to a C integer, so its type is not
  // checked here.
  return suggestmaker::MakerVtab(m)->_AddAllNamesFromResolved(m, resolved, depth, ctx, 0);
}

PyMethodDef methods[] = {{"FilterIndex", FilterIndex, METH_VARARGS, nullptr},
                         {"IsDefinedInBytes", IsDefinedInBytes, METH_VARARGS, nullptr},
                         {"AddAllNames", AddAllNames, METH_VARARGS, nullptr},
                         {nullptr}};
PyModuleDef def = {PyModuleDef_HEAD_INIT, "_smimporter", nullptr, -1, methods};

}  // namespace

PyMODINIT_FUNC PyInit__smimporter(void) { return PyModule_Create(&def); }
