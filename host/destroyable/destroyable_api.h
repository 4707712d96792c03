// vornbase.destroyable: the signal-carrying base class with the destroy protocol.
//
// Shared by the module itself and by every module that derives a class from
// CDestroyable natively or binds its companions. Layouts and slot orders here
// are a contract: change them only together with every importer.
//
// A native derived class:
//   - starts its instance struct with `destroyable::CDestroyable base;`
//     (so the three base fields come first),
//   - starts its vtable struct with `destroyable::CDestroyable_vtab base;`
//     and copies the base slots from Imports::vtab before readying,
//   - sets tp_base to Imports::type, calls Imports::type->tp_new from its own
//     tp_new (then stores its own vtable pointer), runs InitBase() from its
//     tp_init, and chains traverse / clear / dealloc to the base.
#pragma once

#include "tervan/binding/tvbind.h"

namespace destroyable {

inline constexpr const char kModuleName[] = "vornbase.destroyable";

struct CDestroyable;

// Native method table of CDestroyable; slots 0-2 of every derived class.
struct CDestroyable_vtab {
  // 0: runs the destroy protocol (a Python override of `destroy` is honoured
  //    unless skip_dispatch is set). New reference to None, or null.
  PyObject *(*destroy)(CDestroyable *self, int skip_dispatch);
  // 1: 1 once destroyed, else 0.
  int (*destroyed)(CDestroyable *self, int skip_dispatch);
  // 2: emits `name` with the values args[0..nargs) handed unchanged to every
  //    handler (the emitter passes itself first by convention). New reference
  //    to None, or null (undeclared name, or a handler raised).
  PyObject *(*emit)(CDestroyable *self, PyObject *name, PyObject *const *args, Py_ssize_t nargs,
                    int skip_dispatch);
};

// Instance layout of CDestroyable.
struct CDestroyable {
  PyObject_HEAD
  CDestroyable_vtab *vtab;
  // _CDestroyable__fAlwaysDestroyOnMainThread: destroy() called on another
  // thread is handed to the main loop.
  int fAlwaysDestroyOnMainThread;
  // _CDestroyable__fDestroyed: set once the destroy protocol has started.
  int fDestroyed;
  // _CDestroyable__fSignalCatchers: dict, declared signal name -> None (no
  // handler yet) or list of _CHandlerRecord; null before initialisation.
  PyObject *fSignalCatchers;
};

// One connection of a handler to a signal (of one instance or of a class).
struct _CHandlerRecord {
  PyObject_HEAD
  Py_ssize_t fId;          // connection id, > 0
  PyObject *fSignal;       // signal name
  PyObject *fCallback;     // the handler
  PyObject *fExtraArgs;    // tuple appended to the emitted values, or null
  PyObject *fOwner;        // owner (weak reference when fOwnerIsWeak), or null
  int fOwnerIsWeak;
  int fDisconnected;       // set when the connection has ended
};

// One running emission, kept on _gEmissionStack while its handlers run.
struct _CEmissionStackItem {
  PyObject_HEAD
  PyObject *fEmitter;
  PyObject *fSignal;
};

// Published variables (by address).
TVB_VAR(_gEmissionStack, PyObject *)
TVB_VAR(_gClassSignalHandlers, PyObject *)
TVB_VAR(_gSignalsForCls, PyObject *)
TVB_VAR(_kEmptyFrozenset, PyObject *)
TVB_VAR(_gLogAllEmissions, int)
TVB_VAR(_gGuiObjectClass, PyObject *)
TVB_VAR(_gTriedToImportGuiObject, int)
TVB_VAR(_gGuiMainloopMod, PyObject *)
TVB_VAR(_gTriedToImportGuiMainloopMod, int)

// What an importer binds.
struct Imports {
  PyTypeObject *type = nullptr;  // CDestroyable
  CDestroyable_vtab *vtab = nullptr;
  PyTypeObject *handlerRecordType = nullptr;
  PyTypeObject *emissionStackItemType = nullptr;
  PyObject **gEmissionStack = nullptr;
  PyObject **gClassSignalHandlers = nullptr;
  PyObject **gSignalsForCls = nullptr;
  PyObject **kEmptyFrozenset = nullptr;
  int *gLogAllEmissions = nullptr;
  PyObject **gGuiObjectClass = nullptr;
  int *gTriedToImportGuiObject = nullptr;
  PyObject **gGuiMainloopMod = nullptr;
  int *gTriedToImportGuiMainloopMod = nullptr;
};

// Step 1 for a module deriving from CDestroyable: the class and its native
// method table (call before readying the derived classes).
inline int BindBaseType(Imports *imp) {
  if (imp->type) return 0;
  // The class is kept for the life of the process.
  return tvb::ImportTypeAndVtable(kModuleName, "CDestroyable", sizeof(CDestroyable), &imp->type, &imp->vtab);
}

// Step 2: the companion classes and the published variables.
inline int BindCompanions(Imports *imp) {
  if (!imp->handlerRecordType) {
    imp->handlerRecordType = tvb::ImportType(kModuleName, "_CHandlerRecord", sizeof(_CHandlerRecord));
    if (!imp->handlerRecordType) return -1;
  }
  if (!imp->emissionStackItemType) {
    imp->emissionStackItemType =
        tvb::ImportType(kModuleName, "_CEmissionStackItem", sizeof(_CEmissionStackItem));
    if (!imp->emissionStackItemType) return -1;
  }
  if (TVB_IMPORT_VAR(kModuleName, destroyable, _gEmissionStack, imp->gEmissionStack) < 0 ||
      TVB_IMPORT_VAR(kModuleName, destroyable, _gClassSignalHandlers, imp->gClassSignalHandlers) < 0 ||
      TVB_IMPORT_VAR(kModuleName, destroyable, _gSignalsForCls, imp->gSignalsForCls) < 0 ||
      TVB_IMPORT_VAR(kModuleName, destroyable, _kEmptyFrozenset, imp->kEmptyFrozenset) < 0 ||
      TVB_IMPORT_VAR(kModuleName, destroyable, _gLogAllEmissions, imp->gLogAllEmissions) < 0 ||
      TVB_IMPORT_VAR(kModuleName, destroyable, _gGuiObjectClass, imp->gGuiObjectClass) < 0 ||
      TVB_IMPORT_VAR(kModuleName, destroyable, _gTriedToImportGuiObject, imp->gTriedToImportGuiObject) < 0 ||
      TVB_IMPORT_VAR(kModuleName, destroyable, _gGuiMainloopMod, imp->gGuiMainloopMod) < 0 ||
      TVB_IMPORT_VAR(kModuleName, destroyable, _gTriedToImportGuiMainloopMod,
                     imp->gTriedToImportGuiMainloopMod) < 0)
    return -1;
  return 0;
}

inline int Bind(Imports *imp) { return BindBaseType(imp) < 0 ? -1 : BindCompanions(imp); }

// Runs the CDestroyable initializer on `self` with the given signal names (a
// list or tuple of str), or, when `signals` is null, with the class attribute
// kSignals of the object's class (none when it has no such attribute).
inline int InitBase(const Imports *imp, PyObject *self, PyObject *signals) {
  PyObject *args = signals ? PyTuple_Pack(1, signals) : PyTuple_New(0);
  if (!args) return -1;
  int rc = imp->type->tp_init(self, args, nullptr);
  Py_DECREF(args);
  return rc;
}

// Convenience wrappers over the base slots.
inline PyObject *Emit(PyObject *self, PyObject *name, PyObject *const *args, Py_ssize_t nargs) {
  CDestroyable *d = reinterpret_cast<CDestroyable *>(self);
  return d->vtab->emit(d, name, args, nargs, 0);
}
inline int IsDestroyed(PyObject *self) { return reinterpret_cast<CDestroyable *>(self)->fDestroyed != 0; }

// Chaining for derived classes: call from the derived class's slots after
// handling its own fields.
inline int TraverseBase(const Imports *imp, PyObject *self, visitproc visit, void *arg) {
  return imp->type->tp_traverse ? imp->type->tp_traverse(self, visit, arg) : 0;
}
inline int ClearBase(const Imports *imp, PyObject *self) {
  return imp->type->tp_clear ? imp->type->tp_clear(self) : 0;
}
// Releases the base fields and frees the object (untracks it from the
// collector first): the last step of a derived tp_dealloc.
inline void DeallocBase(const Imports *imp, PyObject *self) { imp->type->tp_dealloc(self); }

}  // namespace destroyable
