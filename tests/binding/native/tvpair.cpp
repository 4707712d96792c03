// Two small modules that import each other; used by the binding layer tests.
#include "tests/binding/native/tvpair_api.h"

#ifdef TVPAIR_SIDE_A
// The same source is built twice: with TVPAIR_SIDE_A defined it becomes _tvpair_a and binds to
// _tvpair_b, otherwise the reverse. TVPAIR_INIT must stay PyInit_ plus TVPAIR_NAME, because Python
// derives the entry point from the module name.
#define TVPAIR_NAME "_tvpair_a"
#define TVPAIR_OTHER "_tvpair_b"
#define TVPAIR_INIT PyInit__tvpair_a
#else
#define TVPAIR_NAME "_tvpair_b"
#define TVPAIR_OTHER "_tvpair_a"
#define TVPAIR_INIT PyInit__tvpair_b
#endif

namespace {

// Exported by address in Exec, so the other module sees each increment at once through its own
// gOtherCounter.
Py_ssize_t gCounter = 0;
// These four pointers are filled by the last steps of Exec, and the methods below use them without
// a null test, so they rely on Exec having succeeded.
tvpair::Echo_fn gOtherEcho = nullptr;
tvpair::Twice_fn gOtherTwice = nullptr;
Py_ssize_t *gOtherCounter = nullptr;
PyTypeObject *gOtherThing = nullptr;

// Tags the result with the name of the module that owns this copy, which shows which side ran:
// Echo(5) in _tvpair_a gives ("_tvpair_a", 5).
PyObject *Echo(PyObject *obj, int) {
  gCounter++;
  return Py_BuildValue("(sO)", TVPAIR_NAME, obj);
}

Py_ssize_t Twice(Py_ssize_t v, int) { return 2 * v; }

Py_ssize_t ThingValue(tvpair::ThingObject *self) { return self->value; }
tvpair::ThingVtab gThingVtab = {ThingValue};

// Allocates through the type passed in, so a Python subclass gets its own, possibly larger, size.
// A failed allocation returns null with the exception already set.
PyObject *Thing_new(PyTypeObject *type, PyObject *, PyObject *) {
  auto *self = reinterpret_cast<tvpair::ThingObject *>(type->tp_alloc(type, 0));
  if (self) {
    self->vtab = &gThingVtab;
    self->value = 7;
  }
  return reinterpret_cast<PyObject *>(self);
}

PyTypeObject ThingType = {
    PyVarObject_HEAD_INIT(nullptr, 0) TVPAIR_NAME ".Thing",
    sizeof(tvpair::ThingObject),
};

PyObject *py_call_other_echo(PyObject *, PyObject *arg) { return gOtherEcho(arg, 0); }
PyObject *py_other_twice(PyObject *, PyObject *arg) {
  Py_ssize_t v = PyLong_AsSsize_t(arg);
  // -1 is also a legal input, so only a pending exception marks failure: -1 yields -2, while a str
  // raises TypeError.
  if (v == -1 && PyErr_Occurred()) return nullptr;
  return PyLong_FromSsize_t(gOtherTwice(v, 0));
}
PyObject *py_other_counter(PyObject *, PyObject *) { return PyLong_FromSsize_t(*gOtherCounter); }
PyObject *py_other_thing_value(PyObject *, PyObject *) {
  PyObject *o = PyObject_CallNoArgs(reinterpret_cast<PyObject *>(gOtherThing));
  if (!o) return nullptr;
  // Takes the table from the imported class rather than from the instance. The value must be read
  // before o is released; a fresh Thing gives 7.
  auto *vt = static_cast<tvpair::ThingVtab *>(tvb::GetVtable(gOtherThing));
  Py_ssize_t v = vt ? vt->Value(reinterpret_cast<tvpair::ThingObject *>(o)) : -1;
  Py_DECREF(o);
  if (!vt) return nullptr;
  return PyLong_FromSsize_t(v);
}

const char *const kParseKw[] = {"a", "b", "c", nullptr};
PyObject *py_parse(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  PyObject *out[3];
  if (tvb::ParseArgs("parse", args, nargs, kwnames, kParseKw, 1, 3, out) < 0) return nullptr;
  // Omitted optional arguments are null in out and become None, so parse(1, c=3) returns (1, None,
  // 3). "O" takes new references, so out needs no release.
  return Py_BuildValue("(OOO)", out[0], out[1] ? out[1] : Py_None, out[2] ? out[2] : Py_None);
}

PyMethodDef kMethods[] = {
    {"call_other_echo", py_call_other_echo, METH_O, nullptr},
    {"other_twice", py_other_twice, METH_O, nullptr},
    {"other_counter", py_other_counter, METH_NOARGS, nullptr},
    {"other_thing_value", py_other_thing_value, METH_NOARGS, nullptr},
    {"parse", TVB_FAST(py_parse),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

int Exec(PyObject *m) {
  if (tvb::CheckRuntimeVersion(TVPAIR_NAME) < 0) return tvb::FailInit(TVPAIR_NAME);
  if (tvb::EnterSysModules(m, TVPAIR_NAME) < 0) return tvb::FailInit(TVPAIR_NAME);
  static const tvb::VarExport vars[] = {TVB_EXPORT_VAR(tvpair, gCounter, &gCounter)};
  static const tvb::FuncExport funcs[] = {TVB_EXPORT_FUNC(tvpair, Echo), TVB_EXPORT_FUNC(tvpair, Twice)};
  // The counts 1 and 2 must match the lengths of the arrays above.
  if (tvb::PublishVariables(m, vars, 1) < 0 || tvb::PublishFunctions(m, funcs, 2) < 0)
    return tvb::FailInit(TVPAIR_NAME);
  // Flags and tp_new have to be in place before ReadyType, since readying a type reads them.
  ThingType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
  ThingType.tp_new = Thing_new;
  if (tvb::ReadyType(m, &ThingType, &gThingVtab) < 0) return tvb::FailInit(TVPAIR_NAME);
  // Bind from the other module only after everything of ours is published.
  if (TVB_IMPORT_FUNC(TVPAIR_OTHER, tvpair, Echo, gOtherEcho) < 0 ||
      TVB_IMPORT_FUNC(TVPAIR_OTHER, tvpair, Twice, gOtherTwice) < 0 ||
      TVB_IMPORT_VAR(TVPAIR_OTHER, tvpair, gCounter, gOtherCounter) < 0)
    return tvb::FailInit(TVPAIR_NAME);
  gOtherThing = tvb::ImportType(TVPAIR_OTHER, "Thing", sizeof(tvpair::ThingObject));
  if (!gOtherThing) return tvb::FailInit(TVPAIR_NAME);
  return 0;
}

PyModuleDef_Slot kSlots[] = {{Py_mod_exec, reinterpret_cast<void *>(Exec)}, {0, nullptr}};
PyModuleDef kDef = {PyModuleDef_HEAD_INIT, TVPAIR_NAME, nullptr, 0, kMethods, kSlots, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC TVPAIR_INIT(void) { return PyModuleDef_Init(&kDef); }
