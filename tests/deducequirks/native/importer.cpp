// Test-only module: binds tervan.deducequirks through its shared declarations
// and calls the dispatcher's native slots as the engine and the completion
// builder do.
#include "tervan/deducequirks/deducequirks_api.h"

#include <cstring>

namespace {

// Each Dispatch call runs Bind on this table before reading anything from it, so no setup call has
// to come first.
deducequirks::Imports gDq;

// Dispatch(support, op, left_resolved, trailer_or_builder, ctx)
PyObject *Dispatch(PyObject *, PyObject *args) {
  PyObject *sup, *left, *second, *ctx;
  const char *op;
  if (!PyArg_ParseTuple(args, "OsOOO", &sup, &op, &left, &second, &ctx)) return nullptr;
  if (deducequirks::Bind(&gDq) < 0) return nullptr;
  // The cast below is only valid after this check, because every slot is reached through the
  // object's own native layout.
  if (!PyObject_TypeCheck(sup, gDq.supportType)) {
    PyErr_SetString(PyExc_TypeError, "not a CSpecialCasedTypesSupport");
    return nullptr;
  }
  auto *s = reinterpret_cast<deducequirks::CSpecialCasedTypesSupport *>(sup);
  auto *vt = deducequirks::SupportVtab(s);
  // The slot's result goes back unchanged, so a null return carries the exception the slot raised.
  if (!strcmp(op, "ResolveGetItem")) return vt->ResolveGetItem(s, left, second, ctx, 0);
  if (!strcmp(op, "ResolveGetAttr")) return vt->ResolveGetAttr(s, left, second, ctx, 0);
  if (!strcmp(op, "ResolveCall")) return vt->ResolveCall(s, left, second, ctx, 0);
  if (!strcmp(op, "AddCompletions")) return vt->AddCompletions(s, left, second, ctx, 0);
  // This slot takes only the support object, but the argument format still demands left, second
  // and ctx, so callers must pass placeholders for them.
  if (!strcmp(op, "_destroy_impl")) return vt->_destroy_impl(s, 0);
  PyErr_SetString(PyExc_ValueError, op);
  return nullptr;
}

PyMethodDef methods[] = {{"Dispatch", Dispatch, METH_VARARGS, nullptr}, {nullptr}};
PyModuleDef def = {PyModuleDef_HEAD_INIT, "_dqimporter", nullptr, -1, methods};

}  // namespace

PyMODINIT_FUNC PyInit__dqimporter(void) { return PyModule_Create(&def); }
