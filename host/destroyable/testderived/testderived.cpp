// _tvtest_derived: a test-only module that derives a class from CDestroyable
// natively through destroyable_api.h, and calls the native method tables of
// CDestroyable and CRecencyMap by slot, so tests can check both contracts.
#include "host/destroyable/destroyable_api.h"
#include "host/recencymap/recencymap_api.h"

namespace tvtest_derived {
namespace {

// Builds a Python type at import whose instances start with a CDestroyable, and exposes functions
// that call native slots directly. Exec fills gD and gR first, since the base type, the copied
// method table and the type checks come from them. Each instance then points at gVtab, so a call
// through its table finds the base's slots followed by Fire. The Slot and Map functions check
// their argument's type, cast it and call through the object's own table, handing the result or
// the exception back to Python.
destroyable::Imports gD;
recencymap::Imports gR;

// A class derived natively from CDestroyable: two signals, a native
// _destroy_impl that counts its calls, and one native method of its own.
struct CDerivedProbe;

// The base table must stay the first member: instances store a pointer to it, and PyFire casts
// that pointer back to the whole table to reach Fire.
struct CDerivedProbe_vtab {
  destroyable::CDestroyable_vtab base;
  PyObject *(*Fire)(CDerivedProbe *self, PyObject *value, int flag);
};

// The base struct comes first, so one address serves as PyObject, CDestroyable and CDerivedProbe
// in the casts below.
struct CDerivedProbe {
  destroyable::CDestroyable base;
  int fDestroyImplCount;
  // An owned reference: None from Probe_new on, then the value of the latest Fire, and null once
  // Probe_clear has run.
  PyObject *fLastValue;
};

CDerivedProbe_vtab gVtab;
PyTypeObject ProbeType = {PyVarObject_HEAD_INIT(nullptr, 0) "_tvtest_derived.CDerivedProbe", sizeof(CDerivedProbe)};
PyObject *s_changed = nullptr;

// Slot 3: emits "changed" with (self, value) through the base's slot 2.
PyObject *Fire(CDerivedProbe *self, PyObject *value, int) {
  // The field takes its own reference before the old value is released, so firing the same object
  // twice in a row cannot free it in between.
  Py_INCREF(value);
  Py_XSETREF(self->fLastValue, value);
  PyObject *args[2] = {reinterpret_cast<PyObject *>(self), value};
  return self->base.vtab->emit(&self->base, s_changed, args, 2, 0);
}

PyObject *Probe_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
  PyObject *o = gD.type->tp_new(type, args, kwds);
  if (!o) return nullptr;
  CDerivedProbe *p = reinterpret_cast<CDerivedProbe *>(o);
  // Set after the base's tp_new, replacing whatever table that left. With a plain base table here,
  // PyFire would read a slot past its end.
  p->base.vtab = &gVtab.base;
  p->fDestroyImplCount = 0;
  Py_INCREF(Py_None);
  p->fLastValue = Py_None;
  return o;
}

int Probe_init(PyObject *self, PyObject *args, PyObject *kwds) {
  static const char *const kwlist[] = {"signals", nullptr};
  PyObject *signals = nullptr;
  if (tvb::ParseTupleArgs("CDerivedProbe", args, kwds, kwlist, 0, 1, &signals) < 0) return -1;
  // A missing argument and an explicit None both reach InitBase as nullptr.
  return destroyable::InitBase(&gD, self, signals == Py_None ? nullptr : signals);
}

// Reports the one reference this type adds, then leaves the base's to TraverseBase; an owned field
// added to the struct must be visited here and dropped in both Probe_clear and Probe_dealloc.
int Probe_traverse(PyObject *self, visitproc visit, void *arg) {
  Py_VISIT(reinterpret_cast<CDerivedProbe *>(self)->fLastValue);
  return destroyable::TraverseBase(&gD, self, visit, arg);
}

int Probe_clear(PyObject *self) {
  Py_CLEAR(reinterpret_cast<CDerivedProbe *>(self)->fLastValue);
  return destroyable::ClearBase(&gD, self);
}

void Probe_dealloc(PyObject *self) {
  // Untracked first, so the collector cannot traverse a half-dismantled object. The own field goes
  // next, while the struct still stands, and the base part last.
  PyObject_GC_UnTrack(self);
  Py_CLEAR(reinterpret_cast<CDerivedProbe *>(self)->fLastValue);
  destroyable::DeallocBase(&gD, self);
}

// Calls slot 3 of the object's own table.
PyObject *PyFire(PyObject *self, PyObject *value) {
  CDerivedProbe *p = reinterpret_cast<CDerivedProbe *>(self);
  return reinterpret_cast<CDerivedProbe_vtab *>(p->base.vtab)->Fire(p, value, 1);
}

PyObject *PyDestroyImpl(PyObject *self, PyObject *) {
  reinterpret_cast<CDerivedProbe *>(self)->fDestroyImplCount++;
  Py_RETURN_NONE;
}

PyMethodDef Probe_methods[] = {
    {"Fire", PyFire, METH_O, "Emits \"changed\" natively with (self, value)."},
    {"_destroy_impl", PyDestroyImpl, METH_NOARGS, "Counts the calls of the destroy protocol."},
    {nullptr}};

// Both are read-only from Python. T_OBJECT reads a null pointer as None, so fLastValue stays
// readable after a clear.
PyMemberDef Probe_members[] = {
    {"fDestroyImplCount", T_INT, offsetof(CDerivedProbe, fDestroyImplCount), READONLY, nullptr},
    {"fLastValue", T_OBJECT, offsetof(CDerivedProbe, fLastValue), READONLY, nullptr},
    {nullptr}};

// ---------------------------------------------------------------------------
// Calls through the base slots of any CDestroyable.

destroyable::CDestroyable *AsDestroyable(PyObject *o) {
  // Subclasses pass too, CDerivedProbe among them. The check must precede the cast, because the
  // callers read a table pointer at a fixed place in the struct. The result is borrowed; null
  // means a TypeError is set.
  if (!PyObject_TypeCheck(o, gD.type)) {
    PyErr_Format(PyExc_TypeError, "expected a CDestroyable, got %.200s", Py_TYPE(o)->tp_name);
    return nullptr;
  }
  return reinterpret_cast<destroyable::CDestroyable *>(o);
}

PyObject *SlotDestroy(PyObject *, PyObject *o) {
  destroyable::CDestroyable *d = AsDestroyable(o);
  return d ? d->vtab->destroy(d, 0) : nullptr;
}

PyObject *SlotDestroyed(PyObject *, PyObject *o) {
  destroyable::CDestroyable *d = AsDestroyable(o);
  return d ? PyLong_FromLong(d->vtab->destroyed(d, 0)) : nullptr;
}

PyObject *SlotEmit(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
  if (nargs < 2) {
    tvb::RaiseArgCount("SlotEmit", false, 2, PY_SSIZE_T_MAX, nargs);
    return nullptr;
  }
  destroyable::CDestroyable *d = AsDestroyable(args[0]);
  // The first two arguments are the object and the signal, the rest the payload: SlotEmit(d, s, 5,
  // 6) emits with a count of 2, and SlotEmit(d, s) with a count of 0.
  return d ? d->vtab->emit(d, args[1], args + 2, nargs - 2, 0) : nullptr;
}

PyObject *BaseFields(PyObject *, PyObject *o) {
  destroyable::CDestroyable *d = AsDestroyable(o);
  if (!d) return nullptr;
  // Reads the fields straight from the struct. A null catcher pointer is turned into None, as
  // Py_BuildValue's "O" fails on null.
  return Py_BuildValue("(iiO)", d->fAlwaysDestroyOnMainThread, d->fDestroyed,
                       d->fSignalCatchers ? d->fSignalCatchers : Py_None);
}

PyObject *SharesBaseSlots(PyObject *, PyObject *) {
  auto *base = gD.vtab;
  // Looked up through the type rather than taken from gVtab, so the comparison also covers the
  // table registered by ReadyType.
  auto *mine = static_cast<destroyable::CDestroyable_vtab *>(tvb::GetVtable(&ProbeType));
  if (!mine) return nullptr;
  return PyBool_FromLong(mine->destroy == base->destroy && mine->destroyed == base->destroyed &&
                         mine->emit == base->emit);
}

// ---------------------------------------------------------------------------
// Calls through the slots of CRecencyMap.

recencymap::CRecencyMap *AsMap(PyObject *o) {
  if (!PyObject_TypeCheck(o, gR.type)) {
    PyErr_Format(PyExc_TypeError, "expected a CRecencyMap, got %.200s", Py_TYPE(o)->tp_name);
    return nullptr;
  }
  return reinterpret_cast<recencymap::CRecencyMap *>(o);
}

// MapGet(m, key, default[, move_to_first])
PyObject *MapGet(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
  if (nargs < 3 || nargs > 4) {
    tvb::RaiseArgCount("MapGet", false, 3, 4, nargs);
    return nullptr;
  }
  auto *m = AsMap(args[0]);
  if (!m) return nullptr;
  // The optional argument travels in a struct: with three arguments a null pointer is passed,
  // while MapGet(m, k, None, True) passes n = 1 and move_to_first = 1.
  recencymap::CRecencyMap_get_opt opt = {0, 0};
  if (nargs == 4) {
    opt.n = 1;
    opt.move_to_first = PyObject_IsTrue(args[3]);
  }
  return m->vtab->get(m, args[1], args[2], 0, nargs == 4 ? &opt : nullptr);
}

// MapSet(m, key, value[, first])
PyObject *MapSet(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
  if (nargs < 3 || nargs > 4) {
    tvb::RaiseArgCount("MapSet", false, 3, 4, nargs);
    return nullptr;
  }
  auto *m = AsMap(args[0]);
  if (!m) return nullptr;
  recencymap::CRecencyMap_Set_opt opt = {0, 0};
  if (nargs == 4) {
    opt.n = 1;
    opt.first = PyObject_IsTrue(args[3]);
  }
  return m->vtab->Set(m, args[1], args[2], 0, nargs == 4 ? &opt : nullptr);
}

PyObject *MapPop(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
  if (nargs != 3) {
    tvb::RaiseArgCount("MapPop", true, 3, 3, nargs);
    return nullptr;
  }
  auto *m = AsMap(args[0]);
  return m ? m->vtab->pop(m, args[1], args[2], 0) : nullptr;
}

PyObject *MapClear(PyObject *, PyObject *o) {
  auto *m = AsMap(o);
  return m ? m->vtab->clear(m, 0) : nullptr;
}
PyObject *MapKeys(PyObject *, PyObject *o) {
  auto *m = AsMap(o);
  return m ? m->vtab->keys(m, 0) : nullptr;
}
PyObject *MapItems(PyObject *, PyObject *o) {
  auto *m = AsMap(o);
  return m ? m->vtab->items(m, 0) : nullptr;
}
PyObject *MapPopLastItem(PyObject *, PyObject *o) {
  auto *m = AsMap(o);
  return m ? m->vtab->PopLastItem(m, 0) : nullptr;
}
PyObject *MapLength(PyObject *, PyObject *o) {
  auto *m = AsMap(o);
  return m ? PyLong_FromLongLong(m->vtab->length(m, 0)) : nullptr;
}
// The key of the front item read in place, or None.
PyObject *MapFirstKey(PyObject *, PyObject *o) {
  auto *m = AsMap(o);
  if (!m) return nullptr;
  recencymap::_CRecencyMapItem *it = recencymap::FirstItem(m);
  // An empty map has no front item and gives None. The item's key is borrowed, so it needs a new
  // reference before it is returned.
  PyObject *k = it ? it->key : Py_None;
  Py_INCREF(k);
  return k;
}

PyMethodDef module_methods[] = {
    {"SlotDestroy", SlotDestroy, METH_O, nullptr},
    {"SlotDestroyed", SlotDestroyed, METH_O, nullptr},
    {"SlotEmit", TVB_FAST(SlotEmit), METH_FASTCALL, nullptr},
    {"BaseFields", BaseFields, METH_O, nullptr},
    {"SharesBaseSlots", SharesBaseSlots, METH_NOARGS, nullptr},
    {"MapGet", TVB_FAST(MapGet), METH_FASTCALL, nullptr},
    {"MapSet", TVB_FAST(MapSet), METH_FASTCALL, nullptr},
    {"MapPop", TVB_FAST(MapPop), METH_FASTCALL, nullptr},
    {"MapClear", MapClear, METH_O, nullptr},
    {"MapKeys", MapKeys, METH_O, nullptr},
    {"MapItems", MapItems, METH_O, nullptr},
    {"MapPopLastItem", MapPopLastItem, METH_O, nullptr},
    {"MapLength", MapLength, METH_O, nullptr},
    {"MapFirstKey", MapFirstKey, METH_O, nullptr},
    {nullptr}};

int Exec(PyObject *m) {
  const char *full = "_tvtest_derived";
  if (tvb::CheckRuntimeVersion(full) < 0) return tvb::FailInit(full);
  if (tvb::EnterSysModules(m, full) < 0) return tvb::FailInit(full);
  s_changed = tvb::InternStatic("changed");
  if (!s_changed) return tvb::FailInit(full);
  // Must come before the lines below, which copy the table behind gD.vtab and take gD.type as the
  // base.
  if (destroyable::BindBaseType(&gD) < 0) return tvb::FailInit(full);

  // A copy by value: adding Fire leaves the base's own table untouched, and the inherited slots
  // keep the same function pointers, which SharesBaseSlots compares.
  gVtab.base = *gD.vtab;
  gVtab.Fire = Fire;
  ProbeType.tp_base = gD.type;
  ProbeType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
  ProbeType.tp_new = Probe_new;
  ProbeType.tp_init = Probe_init;
  ProbeType.tp_traverse = Probe_traverse;
  ProbeType.tp_clear = Probe_clear;
  ProbeType.tp_dealloc = Probe_dealloc;
  ProbeType.tp_methods = Probe_methods;
  ProbeType.tp_members = Probe_members;
  // Runs once the type's slots are filled in and before kSignals is stored, since that needs the
  // type's tp_dict.
  if (tvb::ReadyType(m, &ProbeType, &gVtab) < 0) return tvb::FailInit(full);
  PyObject *signals = Py_BuildValue("[ss]", "changed", "closed");
  // The dict takes its own reference, so the local one is released on both paths; Py_XDECREF also
  // covers a list that could not be built.
  if (!signals || PyDict_SetItemString(ProbeType.tp_dict, "kSignals", signals) < 0) {
    Py_XDECREF(signals);
    return tvb::FailInit(full);
  }
  Py_DECREF(signals);
  // Writing to tp_dict directly bypasses the type's attribute cache, which has to be invalidated
  // by hand.
  PyType_Modified(&ProbeType);

  if (destroyable::BindCompanions(&gD) < 0) return tvb::FailInit(full);
  if (recencymap::Bind(&gR) < 0) return tvb::FailInit(full);
  return 0;
}

PyModuleDef_Slot module_slots[] = {{Py_mod_exec, reinterpret_cast<void *>(Exec)}, {0, nullptr}};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_tvtest_derived", "Test-only native derivation checks.", 0,
                          module_methods, module_slots};

}  // namespace
}  // namespace tvtest_derived

// Returns only the definition; the import system then creates the module and runs Exec on it.
PyMODINIT_FUNC PyInit__tvtest_derived(void) { return PyModuleDef_Init(&tvtest_derived::module_def); }
