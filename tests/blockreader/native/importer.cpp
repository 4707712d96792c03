// Test-only module: binds tervan.blockreader as the scan coordinator does
// (the five state variables and CScanner by layout) and calls Scan through
// the bound native method table.
#include "tervan/blockreader/blockreader_api.h"

#include <string>

namespace {

// Filled only by Bind. States and Scan read it without binding on demand, so Python has to call
// bind() before either of them.
blockreader::Imports gBr;
// Cached by whichever of ItemFields and SetItemFields runs first. It is imported separately from
// gBr, so those two work without bind().
PyTypeObject *gItemType = nullptr;

PyObject *Bind(PyObject *, PyObject *) {
  if (blockreader::Bind(&gBr, tvb::SizeCheck::Error) < 0) return nullptr;
  // The caller gets its own reference to the class and the table keeps the one it holds.
  return Py_NewRef(reinterpret_cast<PyObject *>(gBr.CScannerType));
}

// The current values of the bound variables, in publication order.
PyObject *States(PyObject *, PyObject *) {
  // A null entry means Bind has not filled the table. PyErr_Format returns null itself, so it can
  // be returned directly as the failure.
  if (!gBr.kReadyToScan) return PyErr_Format(PyExc_RuntimeError, "not bound");
  // The table holds addresses of the module's variables. Dereferencing them on each call shows a
  // value that was rebound after binding.
  return Py_BuildValue("(OOOOO)", *gBr.kReadyToScan, *gBr.kWaitingForData, *gBr.kFinishedScanning, *gBr.kTimedOut,
                       *gBr.kScanAbandoned);
}

PyObject *Scan(PyObject *, PyObject *args) {
  PyObject *scanner;
  double end_time;
  // "O!" admits subclasses of the bound CScanner, and "d" accepts a Python int for end_time as
  // well as a float.
  if (!PyArg_ParseTuple(args, "O!d", gBr.CScannerType, &scanner, &end_time)) return nullptr;
  return blockreader::Scan(scanner, end_time);
}

// The fields of a scope-stack item (only scope_name is visible from Python).
PyObject *ItemFields(PyObject *, PyObject *item) {
  if (!gItemType) {
    // The struct's size goes along with the type name because everything below reads fields by
    // that struct's layout.
    gItemType = tvb::ImportType(blockreader::kModuleName, "_CScopeStackItem", sizeof(blockreader::_CScopeStackItem),
                                tvb::SizeCheck::Error);
    if (!gItemType) return nullptr;
  }
  // Requires the exact type, so a subclass instance is refused.
  if (!Py_IS_TYPE(item, gItemType)) return PyErr_Format(PyExc_TypeError, "not a _CScopeStackItem");
  auto *it = reinterpret_cast<blockreader::_CScopeStackItem *>(item);
  // The dict holds new references to the live objects, while the three "i" entries are copies. A
  // null object field makes Py_BuildValue fail and does not show up as None.
  return Py_BuildValue("{s:O,s:O,s:O,s:O,s:O,s:O,s:i,s:i,s:O,s:i}", "scope_name", it->scope_name, "scope_def",
                       it->scope_def, "decorator_logicals", it->decorator_logicals, "body", it->body, "scanner",
                       it->scanner, "child_method_list", it->child_method_list, "is_async_def", it->is_async_def,
                       "not_parsed_count", it->not_parsed_count, "containing_class_def", it->containing_class_def,
                       "scope_index", it->scope_index);
}

// Sets fields of a scope-stack item by keyword (scope_def, body,
// decorator_logicals, containing_class_def: objects; is_async_def: int).
PyObject *SetItemFields(PyObject *, PyObject *args, PyObject *kwds) {
  PyObject *item;
  // Only the item is parsed here; keywords are walked by hand below, since their names choose
  // which field to write.
  if (!PyArg_ParseTuple(args, "O", &item)) return nullptr;
  if (!gItemType) {
    gItemType = tvb::ImportType(blockreader::kModuleName, "_CScopeStackItem", sizeof(blockreader::_CScopeStackItem),
                                tvb::SizeCheck::Error);
    if (!gItemType) return nullptr;
  }
  if (!Py_IS_TYPE(item, gItemType)) return PyErr_Format(PyExc_TypeError, "not a _CScopeStackItem");
  auto *it = reinterpret_cast<blockreader::_CScopeStackItem *>(item);
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  // kwds is null when no keyword was passed, in which case nothing is changed. PyDict_Next lends
  // key and value and needs pos to start at 0.
  while (kwds && PyDict_Next(kwds, &pos, &key, &value)) {
    // Stays null unless the key names one of the four object fields, which separates them from the
    // int field and from unknown names.
    PyObject **slot = nullptr;
    if (PyUnicode_CompareWithASCIIString(key, "scope_def") == 0) slot = &it->scope_def;
    if (PyUnicode_CompareWithASCIIString(key, "body") == 0) slot = &it->body;
    if (PyUnicode_CompareWithASCIIString(key, "decorator_logicals") == 0) slot = &it->decorator_logicals;
    if (PyUnicode_CompareWithASCIIString(key, "containing_class_def") == 0) slot = &it->containing_class_def;
    if (slot) {
      // The value is borrowed, so the field takes its own reference. The X form allows a field
      // that was null before.
      Py_XSETREF(*slot, Py_NewRef(value));
    } else if (PyUnicode_CompareWithASCIIString(key, "is_async_def") == 0) {
      // Stored by truth value: 5 becomes 1 and an empty list becomes 0.
      it->is_async_def = PyObject_IsTrue(value);
    } else {
      // Keys are applied one by one, so those handled before the unknown one have already been
      // written when the TypeError is raised.
      return PyErr_Format(PyExc_TypeError, "unknown field %R", key);
    }
  }
  Py_RETURN_NONE;
}

// 0 when `o` is a single-scope primary scanner, else -1 with TypeError.
int CheckPrimary(PyObject *o) {
  // Looks the class up by name on each call. A failed import or lookup leaves cls null and r at
  // -1, which keeps the original exception; only a clean "no" (r of 0) raises the TypeError.
  // Subclasses pass.
  PyObject *mod = PyImport_ImportModule(blockreader::kModuleName);
  PyObject *cls = mod ? PyObject_GetAttrString(mod, "CSingleScopePrimaryScanner") : nullptr;
  Py_XDECREF(mod);
  int r = cls ? PyObject_IsInstance(o, cls) : -1;
  Py_XDECREF(cls);
  if (r == 0) PyErr_SetString(PyExc_TypeError, "not a CSingleScopePrimaryScanner");
  return r == 1 ? 0 : -1;
}

// Private fields of a single-scope primary scanner that Python cannot read.
PyObject *PrimaryFields(PyObject *, PyObject *scanner) {
  // The cast below is valid only after this check, because the fields are read by layout.
  if (CheckPrimary(scanner) < 0) return nullptr;
  auto *sc = reinterpret_cast<blockreader::CSingleScopePrimaryScanner *>(scanner);
  // logical_index uses "n" because it is a Py_ssize_t; "i" would read the wrong width on 64-bit
  // platforms.
  return Py_BuildValue("{s:O,s:i,s:n,s:O,s:O,s:O,s:O}", "self_dot_name", sc->__fSelfDotName, "scope_def_scanned",
                       sc->__fScopeDefScanned, "logical_index", sc->__fLogicalIndex, "type_equivs",
                       sc->__fTypeEquivs, "domains", sc->__fDomains, "first_name_set", sc->__fFirstNameSet,
                       "decorator_logicals", sc->fDecoratorLogicals);
}

// Native slots 16-22 and 25 of a single-scope primary scanner (reaching
// Python overrides): name of the slot, then its arguments.
PyObject *CallSlot(PyObject *, PyObject *args) {
  PyObject *scanner;
  const char *slot;
  PyObject *a = nullptr, *b = nullptr, *c = nullptr;
  if (!PyArg_ParseTuple(args, "Os|OOO", &scanner, &slot, &a, &b, &c)) return nullptr;
  if (CheckPrimary(scanner) < 0) return nullptr;
  auto *sc = reinterpret_cast<blockreader::CSingleScopePrimaryScanner *>(scanner);
  // The table pointer sits in the root object, three bases down, and is cast to the derived table
  // type to reach the later slots.
  auto *vt = reinterpret_cast<blockreader::CSingleScopePrimaryScannerVtab *>(sc->base.base.base.vtab);
  std::string s(slot);
  // Adapts slots returning a C int: negative becomes null for failure, 0 becomes False and
  // anything above becomes True. Slots that already return an object skip it.
  auto as_bool = [](int r) -> PyObject * { return r < 0 ? nullptr : PyBool_FromLong(r); };
  if (s == "ScanDefiningScopeDef") return as_bool(vt->__ScanDefiningScopeDef(sc, PyFloat_AsDouble(a), 0));
  if (s == "UpdateSimpleConditional") return vt->_UpdateSimpleConditional(sc, a, 0);
  if (s == "IsSimpleConditionParsable") return as_bool(vt->_IsSimpleConditionParsable(sc, a, 0));
  if (s == "IsSimpleCondition") return as_bool(vt->_IsSimpleCondition(sc, a, 0));
  // Here b is a position and is converted to Py_ssize_t, while a is passed on as an object.
  if (s == "ScanSingleScopeDefInBody") return vt->_ScanSingleScopeDefInBody(sc, a, PyLong_AsSsize_t(b), 0);
  if (s == "GetScopeDefInfoBytes") return vt->_GetScopeDefInfoBytes(sc, 0);
  if (s == "RewriteCommentInfo") return vt->_RewriteCommentInfo(sc, a, b, c, 0);
  if (s == "RewriteCommentInfoForMethod") return vt->_RewriteCommentInfoForMethod(sc, a, b, c, 0);
  if (s == "FindDecoratorDottedName") return vt->_FindDecoratorDottedName(sc, a, 0);
  return PyErr_Format(PyExc_ValueError, "unknown slot %s", slot);
}

// Slot 24 then slot 12 of a single-scope primary scanner's native table:
// records `name` in `first` and adds `info` for it to `by_name`.
PyObject *AddNative(PyObject *, PyObject *args) {
  PyObject *scanner, *name, *first, *by_name, *info;
  if (!PyArg_ParseTuple(args, "OOOOO", &scanner, &name, &first, &by_name, &info)) return nullptr;
  auto *sc = reinterpret_cast<blockreader::CSingleScopePrimaryScanner *>(scanner);
  auto *vt = reinterpret_cast<blockreader::CSingleScopePrimaryScannerVtab *>(sc->base.base.base.vtab);
  // The order matters: if recording the name fails, by_name is left untouched. The first call's
  // result serves only as a success signal and is released before the second call, whose result is
  // returned.
  PyObject *r = vt->_AddToFirstDict(sc, name, first, 0);
  if (!r) return nullptr;
  Py_DECREF(r);
  return vt->__AddPerName(sc, by_name, name, info, 0);
}

// set_item_fields is the one entry with METH_KEYWORDS; its three-parameter function is cast
// through a generic function pointer to fit the table.
PyMethodDef kMethods[] = {
    {"add_native", AddNative, METH_VARARGS, nullptr},
    {"item_fields", ItemFields, METH_O, nullptr},
    {"primary_fields", PrimaryFields, METH_O, nullptr},
    {"call_slot", CallSlot, METH_VARARGS, nullptr},
    {"set_item_fields", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(SetItemFields)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"bind", Bind, METH_NOARGS, nullptr},
    {"states", States, METH_NOARGS, nullptr},
    {"scan", Scan, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Size -1 again means state in C globals: gBr and gItemType are shared by the whole process.
PyModuleDef kDef = {PyModuleDef_HEAD_INIT, "_brimporter", nullptr, -1, kMethods,
                    nullptr, nullptr, nullptr, nullptr};

}  // namespace

// Python finds this by PyInit_ plus the module name, so it must change together with the name in
// kDef; extern "C" keeps it unmangled.
extern "C" __attribute__((visibility("default"))) PyObject *PyInit__brimporter() { return PyModule_Create(&kDef); }
