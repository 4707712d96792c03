// Test-only module: lets the Python tests bind published functions, variables
// and classes exactly as a native importer would, and exercise the binding
// layer's helpers.
#include "tervan/binding/tvbind.h"

namespace {

// Returns the bound address as a Python integer, so tests can compare addresses without calling
// through them. A failed import passes its exception on.
PyObject *py_bind_function(PyObject *, PyObject *args) {
  const char *mod, *name, *sig;
  if (!PyArg_ParseTuple(args, "sss", &mod, &name, &sig)) return nullptr;
  void *p = nullptr;
  if (tvb::ImportFunction(mod, name, &p, sig) < 0) return nullptr;
  return PyLong_FromVoidPtr(p);
}

PyObject *py_bind_variable(PyObject *, PyObject *args) {
  const char *mod, *name, *sig;
  if (!PyArg_ParseTuple(args, "sss", &mod, &name, &sig)) return nullptr;
  void *p = nullptr;
  if (tvb::ImportVariable(mod, name, &p, sig) < 0) return nullptr;
  return PyLong_FromVoidPtr(p);
}

// import_type(module, name, size, check) with check 0 error, 1 warn, 2 ignore.
PyObject *py_import_type(PyObject *, PyObject *args) {
  const char *mod, *name;
  Py_ssize_t size;
  // Stays 1, the warning mode, when the caller leaves out the optional fourth argument.
  int check = 1;
  if (!PyArg_ParseTuple(args, "ssn|i", &mod, &name, &size, &check)) return nullptr;
  // Any value other than 0 or 1 selects Ignore, negative ones included.
  tvb::SizeCheck c = check == 0 ? tvb::SizeCheck::Error : check == 1 ? tvb::SizeCheck::Warn : tvb::SizeCheck::Ignore;
  return reinterpret_cast<PyObject *>(tvb::ImportType(mod, name, (size_t)size, c));
}

PyObject *py_vtable_address(PyObject *, PyObject *arg) {
  // METH_O does no type checking, so this test must come before the cast to PyTypeObject.
  if (!PyType_Check(arg)) {
    PyErr_SetString(PyExc_TypeError, "a class is required");
    return nullptr;
  }
  void *p = tvb::GetVtable(reinterpret_cast<PyTypeObject *>(arg));
  if (!p) return nullptr;
  return PyLong_FromVoidPtr(p);
}

// Reads the pointer stored in slot `index` of a class's native method table.
PyObject *py_vtable_slot(PyObject *, PyObject *args) {
  PyObject *type;
  Py_ssize_t index;
  // "O!" rejects anything that is not a class and gives a borrowed reference, so type is not
  // released here.
  if (!PyArg_ParseTuple(args, "O!n", &PyType_Type, &type, &index)) return nullptr;
  void **p = static_cast<void **>(tvb::GetVtable(reinterpret_cast<PyTypeObject *>(type)));
  if (!p) return nullptr;
  // The index counts pointers, not bytes: with 8-byte pointers, index 2 reads the pointer 16 bytes
  // into the table.
  return PyLong_FromVoidPtr(p[index]);
}

PyObject *py_basicsize(PyObject *, PyObject *arg) {
  if (!PyType_Check(arg)) {
    PyErr_SetString(PyExc_TypeError, "a class is required");
    return nullptr;
  }
  return PyLong_FromSsize_t(reinterpret_cast<PyTypeObject *>(arg)->tp_basicsize);
}

PyObject *py_assertions_enabled(PyObject *, PyObject *) { return PyBool_FromLong(tvb::AssertionsEnabled()); }

// ready_with_bases(bases): makes a heap class with those bases and runs the
// vtable conflict check of the binding layer on it.
PyObject *py_ready_with_bases(PyObject *, PyObject *bases) {
  static PyType_Slot slots[] = {{0, nullptr}};
  // A basic size of 0 makes the class inherit its instance size from its base, and the empty slot
  // list adds no behaviour of its own.
  static PyType_Spec spec = {"_tvtest.Multi", 0, 0, Py_TPFLAGS_DEFAULT, slots};
  PyObject *t = PyType_FromSpecWithBases(&spec, bases);
  if (!t) return nullptr;
  // On failure the new class is still owned here and must be dropped before the error is returned.
  if (tvb::ReadyType(nullptr, reinterpret_cast<PyTypeObject *>(t), nullptr, false) < 0) {
    Py_DECREF(t);
    return nullptr;
  }
  return t;
}

// with_own_vtable(base, name): a subclass of `base` with the same layout and a
// native method table of its own (as a native class adding only methods).
PyObject *py_with_own_vtable(PyObject *, PyObject *args) {
  PyObject *base;
  const char *name;
  if (!PyArg_ParseTuple(args, "O!s", &PyType_Type, &base, &name)) return nullptr;
  // Equivalent to type(name, (base,), {}): the parentheses in the format build the one-element
  // bases tuple and the braces an empty namespace.
  PyObject *t = PyObject_CallFunction(reinterpret_cast<PyObject *>(&PyType_Type), "s(O){}", name, base);
  if (!t) return nullptr;
  // Static storage keeps each table alive after the call, as the class goes on referring to it.
  // Every class gets its own row of four null slots, so table addresses differ between classes.
  // Rows are not handed back, so after 16 are used the next call raises RuntimeError.
  static void *tables[16][4];
  static int used = 0;
  if (used >= 16) {
    Py_DECREF(t);
    PyErr_SetString(PyExc_RuntimeError, "too many tables");
    return nullptr;
  }
  if (tvb::SetVtable(reinterpret_cast<PyTypeObject *>(t), tables[used++]) < 0) {
    Py_DECREF(t);
    return nullptr;
  }
  return t;
}

// A native class with an overridable method returning bytes.
struct NamedObject {
  PyObject_HEAD
};
PyTypeObject NamedType = {PyVarObject_HEAD_INIT(nullptr, 0) "_tvtest.Named", sizeof(NamedObject)};
// Set by Exec; NativeName looks up overrides by this name.
PyObject *gNameStr = nullptr;

// Serves both as the Python-visible method and as the fallback that NativeName calls directly.
PyObject *Named_Name(PyObject *self, PyObject *) { return PyBytes_FromString("native"); }

// What a native caller does: dispatch to a Python override, type-check it.
PyObject *NativeName(PyObject *self) {
  // The native implementation is passed along so that finding the inherited Name can be told apart
  // from finding a Python override.
  PyObject *ov = tvb::FindOverride(self, &NamedType, gNameStr, reinterpret_cast<void *>(Named_Name));
  if (ov) {
    PyObject *r = PyObject_CallNoArgs(ov);
    Py_DECREF(ov);
    // An override returning, say, a str instead of bytes fails the check; clearing r then turns
    // the result into null, so the caller sees the exception.
    if (r && tvb::CheckResultType(r, &PyBytes_Type) < 0) Py_CLEAR(r);
    return r;
  }
  // A null override means either that there is none or that the lookup failed. Only a pending
  // exception tells them apart, and it must be tested before falling back to the native method.
  if (PyErr_Occurred()) return nullptr;
  return Named_Name(self, nullptr);
}

PyObject *py_native_name(PyObject *, PyObject *obj) {
  // Accepts subclasses of Named too, which is how an instance with a Python override gets through
  // to NativeName.
  if (!PyObject_TypeCheck(obj, &NamedType)) {
    PyErr_SetString(PyExc_TypeError, "Named instance required");
    return nullptr;
  }
  return NativeName(obj);
}

PyMethodDef kNamedMethods[] = {{"Name", Named_Name, METH_NOARGS, nullptr}, {nullptr, nullptr, 0, nullptr}};

const char *const kConvKw[] = {"value", "kind", nullptr};
// convert(value, kind): runs one of the binding layer's integer conversions.
PyObject *py_convert(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  PyObject *a[2];
  // Both arguments are required, so minimum and maximum are both 2 and neither entry of a needs a
  // null test afterwards.
  if (tvb::ParseArgs("convert", args, nargs, kwnames, kConvKw, 2, 2, a) < 0) return nullptr;
  // The text buffer belongs to the string object and must not be freed; a kind that is not a str
  // fails here with an exception.
  const char *kind = PyUnicode_AsUTF8(a[1]);
  if (!kind) return nullptr;
  // long long can hold every result of the kinds below, so a uint32 of 4294967295 comes back as
  // that number and not as -1.
  long long v = 0;
  int rc = -1;
  if (!strcmp(kind, "char")) { char c; rc = tvb::AsChar(a[0], &c); v = c; }
  else if (!strcmp(kind, "int8")) { int8_t c; rc = tvb::AsInt8(a[0], &c); v = c; }
  else if (!strcmp(kind, "int")) { int c; rc = tvb::AsInt(a[0], &c); v = c; }
  else if (!strcmp(kind, "uint32")) { uint32_t c; rc = tvb::AsUInt32(a[0], &c); v = c; }
  else if (!strcmp(kind, "ssize")) { Py_ssize_t c; rc = tvb::AsSsize(a[0], &c); v = c; }
  else { PyErr_SetString(PyExc_ValueError, "unknown kind"); return nullptr; }
  // v carries a result only when rc is not negative, so this test has to come before v is used.
  if (rc < 0) return nullptr;
  return PyLong_FromLongLong(v);
}

PyMethodDef kMethods[] = {
    {"bind_function", py_bind_function, METH_VARARGS, nullptr},
    {"bind_variable", py_bind_variable, METH_VARARGS, nullptr},
    {"import_type", py_import_type, METH_VARARGS, nullptr},
    {"vtable_address", py_vtable_address, METH_O, nullptr},
    {"vtable_slot", py_vtable_slot, METH_VARARGS, nullptr},
    {"basicsize", py_basicsize, METH_O, nullptr},
    {"assertions_enabled", py_assertions_enabled, METH_NOARGS, nullptr},
    {"with_own_vtable", py_with_own_vtable, METH_VARARGS, nullptr},
    {"ready_with_bases", py_ready_with_bases, METH_O, nullptr},
    {"native_name", py_native_name, METH_O, nullptr},
    {"convert", TVB_FAST(py_convert),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

int Exec(PyObject *m) {
  // The name is created before the type is readied, so NativeName has it by the time an instance
  // can exist.
  gNameStr = tvb::InternStatic("Name");
  if (!gNameStr) return tvb::FailInit("_tvtest");
  // These fields must be filled before ReadyType: BASETYPE lets Python code subclass Named, which
  // overriding Name needs, and tp_methods is read when the type's dictionary is built.
  NamedType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
  NamedType.tp_new = PyType_GenericNew;
  NamedType.tp_methods = kNamedMethods;
  if (tvb::ReadyType(m, &NamedType, nullptr) < 0) return tvb::FailInit("_tvtest");
  return 0;
}

PyModuleDef_Slot kSlots[] = {{Py_mod_exec, reinterpret_cast<void *>(Exec)}, {0, nullptr}};
PyModuleDef kDef = {PyModuleDef_HEAD_INIT, "_tvtest", nullptr, 0, kMethods, kSlots, nullptr, nullptr, nullptr};

}  // namespace

// Only hands back the definition; Exec runs later, when the import system executes the new module.
PyMODINIT_FUNC PyInit__tvtest(void) { return PyModuleDef_Init(&kDef); }
