// vornbase.destroyable: CDestroyable, the base class of objects that carry
// named signals and are released through an explicit destroy protocol.
//
// Signals. An instance declares its signal names when it is initialised (a
// sequence handed to the initializer, else the class attribute kSignals);
// "destroy" is always declared. `emit(name, *values)` calls every handler
// connected to that signal of the instance, then every class-wide handler of
// the instance's class and its bases, each with the values unchanged (the
// emitter passes itself first by convention), synchronously; an exception of
// a handler stops the emission and propagates to the emitter.
//
// Connections. `connect` lasts as long as the emitter; the `_while_alive`
// forms take an owner and end when the owner is destroyed or dies (the owner
// is held weakly when its class allows weak references). Ended connections
// are removed lazily, on the next emission or connection of that signal.
//
// Destroy. `destroy()` runs once: marks the object destroyed, calls its
// `_destroy_impl` when it has one (looked up by attribute, so native and
// Python implementations both serve), emits "destroy" and drops the object's
// connections.
#include "host/destroyable/destroyable_api.h"

#include <cstdint>
#include <cstring>
#include <utility>

namespace destroyable {
namespace {

// Published variables.
PyObject *v_gEmissionStack = nullptr;        // list of _CEmissionStackItem
PyObject *v_gClassSignalHandlers = nullptr;  // dict: class -> dict: name -> list of records
PyObject *v_gSignalsForCls = nullptr;        // dict: class -> tuple of its kSignals names
PyObject *v_kEmptyFrozenset = nullptr;
int v_gLogAllEmissions = 0;
PyObject *v_gGuiObjectClass = nullptr;       // reserved for GUI-aware owners; None here
int v_gTriedToImportGuiObject = 0;
PyObject *v_gGuiMainloopMod = nullptr;       // screenkit.widgetglue, imported on first need
int v_gTriedToImportGuiMainloopMod = 0;

Py_ssize_t gNextConnectionId = 1;

PyObject *s_destroy = nullptr;
PyObject *s_destroy_impl = nullptr;
PyObject *s_kSignals = nullptr;
PyObject *s_idle_add = nullptr;

extern PyTypeObject CDestroyableType;
extern PyTypeObject HandlerRecordType;
extern PyTypeObject EmissionStackItemType;

CDestroyable_vtab gVtab;

// ---------------------------------------------------------------------------
// _CHandlerRecord

int Record_traverse(PyObject *o, visitproc visit, void *arg) {
  _CHandlerRecord *r = reinterpret_cast<_CHandlerRecord *>(o);
  Py_VISIT(r->fSignal);
  Py_VISIT(r->fCallback);
  Py_VISIT(r->fExtraArgs);
  Py_VISIT(r->fOwner);
  return 0;
}

int Record_clear(PyObject *o) {
  _CHandlerRecord *r = reinterpret_cast<_CHandlerRecord *>(o);
  Py_CLEAR(r->fSignal);
  Py_CLEAR(r->fCallback);
  Py_CLEAR(r->fExtraArgs);
  Py_CLEAR(r->fOwner);
  return 0;
}

PyObject *Record_repr(PyObject *o) {
  _CHandlerRecord *r = reinterpret_cast<_CHandlerRecord *>(o);
  return PyUnicode_FromFormat("<_CHandlerRecord %zd %R%s>", r->fId, r->fSignal ? r->fSignal : Py_None,
                              r->fDisconnected ? " (ended)" : "");
}

PyObject *Record_get_owner(PyObject *o, void *) {
  _CHandlerRecord *r = reinterpret_cast<_CHandlerRecord *>(o);
  PyObject *owner = r->fOwner;
  if (!owner) Py_RETURN_NONE;
  if (r->fOwnerIsWeak) owner = PyWeakref_GetObject(owner);
  Py_INCREF(owner);
  return owner;
}

PyMemberDef Record_members[] = {
    {"fId", T_PYSSIZET, offsetof(_CHandlerRecord, fId), READONLY, nullptr},
    {"fSignal", T_OBJECT, offsetof(_CHandlerRecord, fSignal), READONLY, nullptr},
    {"fCallback", T_OBJECT, offsetof(_CHandlerRecord, fCallback), READONLY, nullptr},
    {"fExtraArgs", T_OBJECT, offsetof(_CHandlerRecord, fExtraArgs), READONLY, nullptr},
    {"fDisconnected", T_INT, offsetof(_CHandlerRecord, fDisconnected), READONLY, nullptr},
    {nullptr}};

PyGetSetDef Record_getset[] = {{"fOwner", Record_get_owner, nullptr, nullptr, nullptr}, {nullptr}};

PyTypeObject HandlerRecordType = {
    PyVarObject_HEAD_INIT(nullptr, 0) "vornbase.destroyable._CHandlerRecord",
    sizeof(_CHandlerRecord),
};

// Makes a record; owner may be null (no owner) and extra null (no extra values).
_CHandlerRecord *NewRecord(PyObject *name, PyObject *callback, PyObject *owner, PyObject *extra) {
  _CHandlerRecord *r = PyObject_GC_New(_CHandlerRecord, &HandlerRecordType);
  if (!r) return nullptr;
  r->fId = gNextConnectionId++;
  Py_INCREF(name);
  r->fSignal = name;
  Py_INCREF(callback);
  r->fCallback = callback;
  r->fExtraArgs = nullptr;
  if (extra && PyTuple_GET_SIZE(extra) > 0) {
    Py_INCREF(extra);
    r->fExtraArgs = extra;
  }
  r->fOwner = nullptr;
  r->fOwnerIsWeak = 0;
  r->fDisconnected = 0;
  if (owner && owner != Py_None) {
    if (PyType_SUPPORTS_WEAKREFS(Py_TYPE(owner))) {
      r->fOwner = PyWeakref_NewRef(owner, nullptr);
      if (!r->fOwner) {
        Py_DECREF(r);
        return nullptr;
      }
      r->fOwnerIsWeak = 1;
    } else {
      Py_INCREF(owner);
      r->fOwner = owner;
    }
  }
  PyObject_GC_Track(r);
  return r;
}

// A connection is live while it has not been ended and its owner (if any)
// is alive and not destroyed. Marks a connection found dead as ended.
bool RecordLive(_CHandlerRecord *r) {
  if (r->fDisconnected) return false;
  if (r->fOwner) {
    PyObject *owner = r->fOwnerIsWeak ? PyWeakref_GetObject(r->fOwner) : r->fOwner;
    if (owner == Py_None ||
        (PyObject_TypeCheck(owner, &CDestroyableType) &&
         reinterpret_cast<CDestroyable *>(owner)->fDestroyed)) {
      r->fDisconnected = 1;
      return false;
    }
  }
  return true;
}

bool IsRecord(PyObject *o) { return Py_IS_TYPE(o, &HandlerRecordType); }

// A handler entry of a signal is None or a list of records (the dicts are
// reachable from Python, so this is checked where an entry is used).
int RaiseBadEntry() {
  PyErr_SetString(PyExc_TypeError, "signal catchers map names to None or lists of _CHandlerRecord");
  return -1;
}

int CheckEntry(PyObject *entry) {
  if (entry == Py_None) return 0;
  if (!PyList_Check(entry)) return RaiseBadEntry();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entry); i++)
    if (!IsRecord(PyList_GET_ITEM(entry, i))) return RaiseBadEntry();
  return 0;
}

// Drops ended connections (and anything that is not a record) from a list.
// Releasing a record may run code that changes the list: every index is
// checked again.
int PurgeList(PyObject *list) {
  Py_INCREF(list);
  int rc = 0;
  for (Py_ssize_t i = PyList_GET_SIZE(list) - 1; i >= 0; i--) {
    if (i >= PyList_GET_SIZE(list)) continue;
    PyObject *o = PyList_GET_ITEM(list, i);
    if (IsRecord(o) && RecordLive(reinterpret_cast<_CHandlerRecord *>(o))) continue;
    if (PyList_SetSlice(list, i, i + 1, nullptr) < 0) {
      rc = -1;
      break;
    }
  }
  Py_DECREF(list);
  return rc;
}

// ---------------------------------------------------------------------------
// _CEmissionStackItem

int StackItem_traverse(PyObject *o, visitproc visit, void *arg) {
  _CEmissionStackItem *s = reinterpret_cast<_CEmissionStackItem *>(o);
  Py_VISIT(s->fEmitter);
  Py_VISIT(s->fSignal);
  return 0;
}

int StackItem_clear(PyObject *o) {
  _CEmissionStackItem *s = reinterpret_cast<_CEmissionStackItem *>(o);
  Py_CLEAR(s->fEmitter);
  Py_CLEAR(s->fSignal);
  return 0;
}

PyObject *StackItem_repr(PyObject *o) {
  _CEmissionStackItem *s = reinterpret_cast<_CEmissionStackItem *>(o);
  return PyUnicode_FromFormat("<_CEmissionStackItem %R from %s>", s->fSignal ? s->fSignal : Py_None,
                              s->fEmitter ? Py_TYPE(s->fEmitter)->tp_name : "?");
}

PyMemberDef StackItem_members[] = {
    {"fEmitter", T_OBJECT, offsetof(_CEmissionStackItem, fEmitter), READONLY, nullptr},
    {"fSignal", T_OBJECT, offsetof(_CEmissionStackItem, fSignal), READONLY, nullptr},
    {nullptr}};

PyTypeObject EmissionStackItemType = {
    PyVarObject_HEAD_INIT(nullptr, 0) "vornbase.destroyable._CEmissionStackItem",
    sizeof(_CEmissionStackItem),
};

// ---------------------------------------------------------------------------
// Helpers

int RaiseUndeclared(PyObject *self_or_cls, PyObject *name) {
  const char *cname = PyType_Check(self_or_cls) ? reinterpret_cast<PyTypeObject *>(self_or_cls)->tp_name
                                                 : Py_TYPE(self_or_cls)->tp_name;
  PyErr_Format(PyExc_ValueError, "%.200s has no signal named %R", cname, name);
  return -1;
}

int CheckCallable(PyObject *cb) {
  if (PyCallable_Check(cb)) return 0;
  PyErr_Format(PyExc_TypeError, "signal handler must be callable, not %.200s", Py_TYPE(cb)->tp_name);
  return -1;
}

// The signal names of a class's kSignals (tuple, cached per class). New reference.
PyObject *SignalsForClass(PyTypeObject *cls) {
  PyObject *have = PyDict_GetItemWithError(v_gSignalsForCls, reinterpret_cast<PyObject *>(cls));
  if (have && PyTuple_Check(have)) {
    Py_INCREF(have);
    return have;
  }
  if (!have && PyErr_Occurred()) return nullptr;
  PyObject *attr = PyObject_GetAttr(reinterpret_cast<PyObject *>(cls), s_kSignals);
  PyObject *names;
  if (!attr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
    PyErr_Clear();
    names = PyTuple_New(0);
  } else if (attr == Py_None) {
    Py_DECREF(attr);
    names = PyTuple_New(0);
  } else if (PyUnicode_Check(attr)) {
    names = PyTuple_Pack(1, attr);
    Py_DECREF(attr);
  } else {
    names = PySequence_Tuple(attr);
    Py_DECREF(attr);
  }
  if (!names) return nullptr;
  if (PyDict_SetItem(v_gSignalsForCls, reinterpret_cast<PyObject *>(cls), names) < 0) {
    Py_DECREF(names);
    return nullptr;
  }
  return names;
}

// Whether the class (through kSignals) accepts a class-wide connection to
// `name`: classes without kSignals accept every name.
int ClassAcceptsSignal(PyTypeObject *cls, PyObject *name) {
  if (PyUnicode_Check(name) && PyUnicode_Compare(name, s_destroy) == 0) return 1;
  PyObject *attr = PyObject_GetAttr(reinterpret_cast<PyObject *>(cls), s_kSignals);
  if (!attr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 1;
  }
  int rc;
  if (attr == Py_None || (PyTuple_Check(attr) && PyTuple_GET_SIZE(attr) == 0)) {
    // CDestroyable's own empty kSignals: instances declare through the initializer.
    rc = 1;
  } else if (PyUnicode_Check(attr)) {
    rc = PyUnicode_Compare(attr, name) == 0;
    if (PyErr_Occurred()) rc = -1;
  } else {
    rc = PySequence_Contains(attr, name);
  }
  Py_DECREF(attr);
  return rc;
}

PyObject *MainloopModule() {
  if (!v_gTriedToImportGuiMainloopMod) {
    v_gTriedToImportGuiMainloopMod = 1;
    PyObject *m = PyImport_ImportModule("screenkit.widgetglue");
    if (m) {
      Py_SETREF(v_gGuiMainloopMod, m);
    } else {
      PyErr_Clear();
    }
  }
  return v_gGuiMainloopMod == Py_None ? nullptr : v_gGuiMainloopMod;
}

// Appends a record to the handler list stored under `name` in `d` (creating
// the list when the entry is None or missing). Returns the connection id.
PyObject *AddRecord(PyObject *d, PyObject *name, PyObject *cb, PyObject *owner, PyObject *extra) {
  PyObject *list = PyDict_GetItemWithError(d, name);
  if (!list && PyErr_Occurred()) return nullptr;
  if (list && CheckEntry(list) < 0) return nullptr;
  if (list && list != Py_None) {
    Py_INCREF(list);
    if (PurgeList(list) < 0) {
      Py_DECREF(list);
      return nullptr;
    }
  } else {
    list = PyList_New(0);
    if (!list || PyDict_SetItem(d, name, list) < 0) {
      Py_XDECREF(list);
      return nullptr;
    }
  }
  _CHandlerRecord *r = NewRecord(name, cb, owner, extra);
  if (!r) {
    Py_DECREF(list);
    return nullptr;
  }
  int rc = PyList_Append(list, reinterpret_cast<PyObject *>(r));
  Py_DECREF(list);
  Py_ssize_t id = r->fId;
  Py_DECREF(r);
  if (rc < 0) return nullptr;
  return PyLong_FromSsize_t(id);
}

// Ends the connection `id` found in the lists that are values of `d`.
// Returns 1 when found, 0 when not, -1 on error.
int RemoveRecord(PyObject *d, Py_ssize_t id) {
  Py_ssize_t pos = 0;
  PyObject *k, *list;
  while (PyDict_Next(d, &pos, &k, &list)) {
    if (!PyList_Check(list)) continue;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); i++) {
      PyObject *o = PyList_GET_ITEM(list, i);
      if (!IsRecord(o)) continue;
      _CHandlerRecord *r = reinterpret_cast<_CHandlerRecord *>(o);
      if (r->fId != id) continue;
      r->fDisconnected = 1;
      return PyList_SetSlice(list, i, i + 1, nullptr) < 0 ? -1 : 1;
    }
  }
  return 0;
}

// Calls one handler with the emitted values and its extra values.
int CallRecord(_CHandlerRecord *r, PyObject *const *args, Py_ssize_t nargs) {
  if (!r->fCallback) return 0;  // cleared by the collector
  PyObject *cb = r->fCallback;
  Py_INCREF(cb);  // the record may be cleared while the handler runs
  PyObject *res;
  if (!r->fExtraArgs) {
    res = PyObject_Vectorcall(cb, args, (size_t)nargs, nullptr);
  } else {
    Py_ssize_t nextra = PyTuple_GET_SIZE(r->fExtraArgs);
    Py_ssize_t n = nargs + nextra;
    PyObject *small[16];
    PyObject **buf = n <= 16 ? small : static_cast<PyObject **>(PyMem_Malloc(sizeof(PyObject *) * n));
    if (!buf) {
      Py_DECREF(cb);
      PyErr_NoMemory();
      return -1;
    }
    for (Py_ssize_t i = 0; i < nargs; i++) buf[i] = args[i];
    for (Py_ssize_t i = 0; i < nextra; i++) buf[nargs + i] = PyTuple_GET_ITEM(r->fExtraArgs, i);
    // The record may be ended by the call; keep the extra values alive.
    PyObject *extra = r->fExtraArgs;
    Py_INCREF(extra);
    res = PyObject_Vectorcall(cb, buf, (size_t)n, nullptr);
    Py_DECREF(extra);
    if (buf != small) PyMem_Free(buf);
  }
  Py_DECREF(cb);
  if (!res) return -1;
  Py_DECREF(res);
  return 0;
}

// Calls every live record of `list` (a snapshot is taken first, so handlers
// may connect and disconnect freely); ended records are purged afterwards.
int CallList(PyObject *list, PyObject *const *args, Py_ssize_t nargs) {
  if (CheckEntry(list) < 0) return -1;
  Py_ssize_t n = PyList_GET_SIZE(list);
  if (n == 1) {
    // One handler (the usual case): holding its record is the snapshot.
    PyObject *o = PyList_GET_ITEM(list, 0);
    Py_INCREF(o);
    _CHandlerRecord *r = reinterpret_cast<_CHandlerRecord *>(o);
    int rc = RecordLive(r) ? CallRecord(r, args, nargs) : 1;
    Py_DECREF(o);
    if (rc == 1) rc = PurgeList(list);
    return rc;
  }
  // The snapshot holds every record of the list; a few fit on the stack.
  PyObject *small[8];
  PyObject **snap = n <= 8 ? small : static_cast<PyObject **>(PyMem_Malloc(sizeof(PyObject *) * n));
  if (!snap) {
    PyErr_NoMemory();
    return -1;
  }
  for (Py_ssize_t i = 0; i < n; i++) {
    snap[i] = PyList_GET_ITEM(list, i);
    Py_INCREF(snap[i]);
  }
  int rc = 0;
  bool purge = false;
  for (Py_ssize_t i = 0; i < n; i++) {
    _CHandlerRecord *r = reinterpret_cast<_CHandlerRecord *>(snap[i]);
    if (!RecordLive(r)) {
      purge = true;
      continue;
    }
    if (CallRecord(r, args, nargs) < 0) {
      rc = -1;
      break;
    }
  }
  // Released last to first, as a tuple releases its items.
  for (Py_ssize_t i = n - 1; i >= 0; i--) Py_DECREF(snap[i]);
  if (snap != small) PyMem_Free(snap);
  if (purge && rc == 0) rc = PurgeList(list);
  return rc;
}

// Signal-name lookups. Every emission looks its name up in the emitter's
// catchers and in the class-wide handler dicts of its class order, and these
// dicts seldom change: answers are remembered by dict, name and the dict's
// version (which every change of a dict renews and no other dict ever had, so
// a dict freed and another made at its address never match). An answer is
// given from memory only for a lookup that runs no code: an exact str name in
// an exact dict whose keys are all exact str, whose answer depends on the
// dict's contents alone. The keys are checked when an entry is first matched
// again, so that dicts looked up once (most emitters emit a few times) cost
// little. The name is held; the answer is borrowed from the dict, unchanged
// while the entry matches.
struct NameLookup {
  PyObject *dict;  // not held: matched together with the version
  uint64_t version;
  PyObject *name;   // held
  PyObject *value;  // borrowed; null when the name is missing
  bool checked;     // the dict's keys are known to be all exact str
};
NameLookup gNameLookups[128];

bool OnlyExactStrKeys(PyObject *dict) {
  if (PyDict_GET_SIZE(dict) > 64) return false;
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  while (PyDict_Next(dict, &pos, &k, &v))
    if (!PyUnicode_CheckExact(k)) return false;
  return true;
}

// The value under `name` in `dict` (borrowed), or null: with an exception on
// failure, without one when missing. `remember` false looks up without
// taking a slot (for dicts met once, as at destroy).
PyObject *LookUpName(PyObject *dict, PyObject *name, bool remember) {
  if (!PyUnicode_CheckExact(name) || !PyDict_CheckExact(dict)) return PyDict_GetItemWithError(dict, name);
  uint64_t version = reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
  uintptr_t h = (reinterpret_cast<uintptr_t>(dict) >> 4) ^ (reinterpret_cast<uintptr_t>(name) >> 3);
  NameLookup &e = gNameLookups[(h ^ (h >> 7)) & 127];
  if (e.dict == dict && e.name == name && e.version == version) {
    if (e.checked) return e.value;
    if (OnlyExactStrKeys(dict)) {
      e.checked = true;
      return e.value;
    }
    e.dict = nullptr;  // never answered from memory
    return PyDict_GetItemWithError(dict, name);
  }
  PyObject *value = PyDict_GetItemWithError(dict, name);
  if (!value && PyErr_Occurred()) return nullptr;
  if (remember) {
    Py_INCREF(name);
    PyObject *old = e.name;
    e.dict = dict;
    e.version = version;
    e.name = name;
    e.value = value;
    e.checked = false;
    Py_XDECREF(old);  // an exact str: releasing it runs no code
  }
  return value;
}

// The emission stack. Items leave the stack with no other holder almost
// always: a few are kept for the next emissions (untracked, fields cleared).
_CEmissionStackItem *gSpareItems[8];
int gSpareCount = 0;

_CEmissionStackItem *NewStackItem(PyObject *emitter, PyObject *name) {
  _CEmissionStackItem *item;
  if (gSpareCount > 0) {
    item = gSpareItems[--gSpareCount];
  } else {
    item = PyObject_GC_New(_CEmissionStackItem, &EmissionStackItemType);
    if (!item) return nullptr;
  }
  Py_INCREF(emitter);
  item->fEmitter = emitter;
  Py_INCREF(name);
  item->fSignal = name;
  PyObject_GC_Track(item);
  return item;
}

void ReleaseStackItem(_CEmissionStackItem *item) {
  if (Py_REFCNT(item) != 1 || gSpareCount == (int)(sizeof gSpareItems / sizeof gSpareItems[0])) {
    Py_DECREF(item);
    return;
  }
  PyObject_GC_UnTrack(item);
  PyObject *emitter = item->fEmitter, *name = item->fSignal;
  item->fEmitter = nullptr;
  item->fSignal = nullptr;
  gSpareItems[gSpareCount++] = item;
  // Released after the item is put away: this may run code that emits.
  Py_XDECREF(emitter);
  Py_XDECREF(name);
}

// Pushes an item on the stack (a new reference for the stack).
int PushStackItem(_CEmissionStackItem *item) {
  PyObject *stack = v_gEmissionStack;
  PyObject *o = reinterpret_cast<PyObject *>(item);
  if (!PyList_CheckExact(stack)) return PyList_Append(stack, o);
  PyListObject *l = reinterpret_cast<PyListObject *>(stack);
  Py_ssize_t n = Py_SIZE(l);
  if (n >= l->allocated) return PyList_Append(stack, o);
  Py_INCREF(o);
  PyList_SET_ITEM(stack, n, o);
  Py_SET_SIZE(l, n + 1);
  return 0;
}

// Takes the item off the top of the stack when it is there (handlers leave
// the stack balanced); the caller still holds its own reference.
void PopStackItem(_CEmissionStackItem *item) {
  PyObject *stack = v_gEmissionStack;
  if (!PyList_Check(stack)) return;
  Py_ssize_t n = PyList_GET_SIZE(stack);
  if (n == 0 || PyList_GET_ITEM(stack, n - 1) != reinterpret_cast<PyObject *>(item)) return;
  Py_SET_SIZE(stack, n - 1);
  Py_DECREF(item);  // the stack's reference: never the last
}

// ---------------------------------------------------------------------------
// CDestroyable: native methods

PyObject *PyDestroy(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);

// The class-wide handler dicts (values of the registry) of a class and its
// bases, in class order, as a tuple (new reference). Every emission needs
// them and the registry rarely changes: they are kept per class together with
// the registry's version, which any change of the registry renews, and the
// class order they were gathered along, which a change of the class's bases
// (or of a base's bases) replaces. The cached class and class order are held,
// so neither address can come back as another object.
struct ClassDictsEntry {
  PyTypeObject *type;
  PyObject *mro;
  uint64_t version;
  PyObject *dicts;
};
// Sets of two entries, the one used last first: the classes that emit in
// turn during a scan (an info cache, its scanners) keep their entries even
// when their addresses pick the same set.
ClassDictsEntry gClassDicts[32][2];

PyObject *ClassHandlerDicts(PyTypeObject *type) {
  PyDictObject *reg = reinterpret_cast<PyDictObject *>(v_gClassSignalHandlers);
  const uintptr_t a = reinterpret_cast<uintptr_t>(type);
  ClassDictsEntry *set = gClassDicts[((a >> 4) ^ (a >> 10) ^ (a >> 16)) & 31];
  for (int way = 0; way < 2; way++) {
    ClassDictsEntry &e = set[way];
    if (e.type == type && e.mro == type->tp_mro && e.version == reg->ma_version_tag) {
      if (way == 1) std::swap(set[0], set[1]);
      Py_INCREF(set[0].dicts);
      return set[0].dicts;
    }
  }
  // Looking the classes up may run code that changes the registry: the
  // version read first then no longer matches, and the next emission looks
  // again.
  uint64_t version = reg->ma_version_tag;
  PyObject *mro = type->tp_mro;
  Py_INCREF(mro);
  PyObject *found = PyList_New(0);
  for (Py_ssize_t i = 0; found && i < PyTuple_GET_SIZE(mro); i++) {
    PyObject *by_name = PyDict_GetItemWithError(v_gClassSignalHandlers, PyTuple_GET_ITEM(mro, i));
    if (by_name ? PyList_Append(found, by_name) < 0 : PyErr_Occurred() != nullptr) Py_CLEAR(found);
  }
  PyObject *dicts = found ? PyList_AsTuple(found) : nullptr;
  Py_XDECREF(found);
  if (!dicts) {
    Py_DECREF(mro);
    return nullptr;
  }
  // The entry takes the class order held above: if a lookup changed the
  // class's bases meanwhile, it no longer matches and the next emission
  // gathers again. It goes first in its set; the other entry's class is let
  // go.
  std::swap(set[0], set[1]);
  ClassDictsEntry &e = set[0];
  PyObject *old_type = reinterpret_cast<PyObject *>(e.type), *old_mro = e.mro, *old_dicts = e.dicts;
  Py_INCREF(type);
  Py_INCREF(dicts);
  e.type = type;
  e.mro = mro;
  e.version = version;
  e.dicts = dicts;
  Py_XDECREF(old_type);
  Py_XDECREF(old_mro);
  Py_XDECREF(old_dicts);
  return dicts;
}

PyObject *Emit(CDestroyable *self, PyObject *name, PyObject *const *args, Py_ssize_t nargs, int) {
  PyObject *catchers = self->fSignalCatchers;
  Py_XINCREF(catchers);  // the name's __eq__ may replace it during the lookup
  // "destroy" is emitted once per object: its lookup is not remembered.
  PyObject *entry = catchers ? LookUpName(catchers, name, name != s_destroy) : nullptr;
  Py_XINCREF(entry);
  Py_XDECREF(catchers);
  if (!entry) {
    if (PyErr_Occurred()) return nullptr;
    RaiseUndeclared(reinterpret_cast<PyObject *>(self), name);
    return nullptr;
  }
  if (CheckEntry(entry) < 0) {
    Py_DECREF(entry);
    return nullptr;
  }
  // Gather the class-wide handler lists of the class and its bases. Lookups
  // may run code (a metaclass's __eq__, a name's __eq__): the dicts of the
  // class order and every list found are held.
  PyObject *class_lists[32];
  PyObject **lists = class_lists;
  Py_ssize_t nclass = 0;
  PyObject *dicts = nullptr;
  auto release = [&]() {
    for (Py_ssize_t i = 0; i < nclass; i++) Py_DECREF(lists[i]);
    if (lists != class_lists) PyMem_Free(lists);
    Py_XDECREF(dicts);
    Py_DECREF(entry);
  };
  if (PyDict_Check(v_gClassSignalHandlers) && PyDict_GET_SIZE(v_gClassSignalHandlers) > 0 &&
      Py_TYPE(self)->tp_mro) {
    dicts = ClassHandlerDicts(Py_TYPE(self));
    if (!dicts) {
      release();
      return nullptr;
    }
    Py_ssize_t ndicts = PyTuple_GET_SIZE(dicts);
    if (ndicts > 32) {
      lists = static_cast<PyObject **>(PyMem_Malloc(sizeof(PyObject *) * ndicts));
      if (!lists) {
        lists = class_lists;
        release();
        PyErr_NoMemory();
        return nullptr;
      }
    }
    for (Py_ssize_t i = 0; i < ndicts; i++) {
      PyObject *by_name = PyTuple_GET_ITEM(dicts, i);
      PyObject *list = PyDict_Check(by_name) ? LookUpName(by_name, name, true) : nullptr;
      if (!list) {
        if (PyErr_Occurred()) {
          release();
          return nullptr;
        }
        continue;
      }
      Py_INCREF(list);  // kept alive while its handlers run
      if (CheckEntry(list) < 0) {
        Py_DECREF(list);
        release();
        return nullptr;
      }
      if (list != Py_None && PyList_GET_SIZE(list) > 0)
        lists[nclass++] = list;
      else
        Py_DECREF(list);
    }
  }
  bool have_own = entry != Py_None && PyList_GET_SIZE(entry) > 0;
  if (v_gLogAllEmissions) {
    // Nested emissions are indented by two blanks per level.
    static const char kBlanks[] = "                                        ";
    Py_ssize_t depth = 2 * PyList_GET_SIZE(v_gEmissionStack);
    if (depth > (Py_ssize_t)(sizeof kBlanks - 1)) depth = sizeof kBlanks - 1;
    PySys_FormatStderr("%sdestroyable: emit %R from %s (%zd values)\n", kBlanks + (sizeof kBlanks - 1 - depth),
                       name, Py_TYPE(self)->tp_name, nargs);
  }
  if (!have_own && nclass == 0) {
    release();
    Py_RETURN_NONE;
  }

  _CEmissionStackItem *item = NewStackItem(reinterpret_cast<PyObject *>(self), name);
  if (!item) {
    release();
    return nullptr;
  }
  int rc = PushStackItem(item);
  if (rc == 0 && have_own) rc = CallList(entry, args, nargs);
  for (Py_ssize_t i = 0; rc == 0 && i < nclass; i++) rc = CallList(lists[i], args, nargs);
  release();
  PopStackItem(item);
  ReleaseStackItem(item);
  if (rc < 0) return nullptr;
  Py_RETURN_NONE;
}

int Destroyed(CDestroyable *self, int) { return self->fDestroyed ? 1 : 0; }

// Ends every connection made to the object's own signals.
void DropConnections(CDestroyable *self) {
  PyObject *catchers = self->fSignalCatchers;
  if (!catchers) return;
  // Releasing the lists may run code (finalizers of handlers) that changes
  // the object: hold the dict.
  Py_INCREF(catchers);
  Py_ssize_t pos = 0;
  PyObject *k, *list;
  bool any = false;  // an entry other than None
  while (PyDict_Next(catchers, &pos, &k, &list)) {
    if (list == Py_None) continue;
    any = true;
    if (!PyList_Check(list)) continue;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); i++) {
      PyObject *o = PyList_GET_ITEM(list, i);
      if (IsRecord(o)) reinterpret_cast<_CHandlerRecord *>(o)->fDisconnected = 1;
    }
  }
  // Replace the lists (not the dict) so that the declared names stay. An
  // entry that is None already stays as it is (most objects never had a
  // handler).
  PyObject *keys = any ? PyDict_Keys(catchers) : nullptr;
  if (!keys) {
    if (any) PyErr_Clear();
    Py_DECREF(catchers);
    return;
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys); i++) {
    PyObject *key = PyList_GET_ITEM(keys, i);
    PyObject *cur = PyDict_GetItemWithError(catchers, key);
    if (cur == Py_None) continue;
    if (!cur) PyErr_Clear();
    if (PyDict_SetItem(catchers, key, Py_None) < 0) PyErr_Clear();
  }
  Py_DECREF(keys);
  Py_DECREF(catchers);
}

PyObject *Destroy(CDestroyable *self, int skip_dispatch) {
  PyObject *me = reinterpret_cast<PyObject *>(self);
  if (!skip_dispatch) {
    PyObject *ov = tvb::FindOverride(me, &CDestroyableType, s_destroy, reinterpret_cast<void *>(PyDestroy));
    if (ov) {
      PyObject *res = PyObject_CallNoArgs(ov);
      Py_DECREF(ov);
      return res;
    }
    if (PyErr_Occurred()) return nullptr;
  }
  if (self->fDestroyed) Py_RETURN_NONE;
  if (self->fAlwaysDestroyOnMainThread && !_PyOS_IsMainThread()) {
    // Hand the destruction to the main loop.
    PyObject *mod = MainloopModule();
    if (!mod) {
      PyErr_SetString(PyExc_RuntimeError,
                      "destroy() off the main thread needs the main loop (screenkit.widgetglue)");
      return nullptr;
    }
    PyObject *bound = PyObject_GetAttr(me, s_destroy);
    if (!bound) return nullptr;
    PyObject *res = PyObject_CallMethodOneArg(mod, s_idle_add, bound);
    Py_DECREF(bound);
    if (!res) return nullptr;
    Py_DECREF(res);
    Py_RETURN_NONE;
  }
  self->fDestroyed = 1;
  Py_INCREF(me);  // the object may lose its last other reference on the way
  // Most objects have no _destroy_impl: the lookup answers "absent" without
  // making an AttributeError first (any other error still fails).
  PyObject *impl = nullptr;
  int failed = _PyObject_LookupAttr(me, s_destroy_impl, &impl) < 0;
  if (impl) {
    PyObject *res = PyObject_CallNoArgs(impl);
    Py_DECREF(impl);
    if (!res)
      failed = 1;
    else
      Py_DECREF(res);
  }
  if (!failed && self->fSignalCatchers) {
    PyObject *res = Emit(self, s_destroy, &me, 1, 0);
    if (!res)
      failed = 1;
    else
      Py_DECREF(res);
  }
  if (failed) {
    PyObject *etype, *evalue, *etb;
    PyErr_Fetch(&etype, &evalue, &etb);
    DropConnections(self);
    PyErr_Restore(etype, evalue, etb);
  } else {
    DropConnections(self);
  }
  Py_DECREF(me);
  if (failed) return nullptr;
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// CDestroyable: type slots

PyObject *CD_new(PyTypeObject *type, PyObject *, PyObject *) {
  CDestroyable *d = tvb::AllocWithVtable<CDestroyable>(type, &gVtab);
  if (!d) return nullptr;
  PyObject *o = reinterpret_cast<PyObject *>(d);
  d->fAlwaysDestroyOnMainThread = 0;
  d->fDestroyed = 0;
  d->fSignalCatchers = nullptr;
  return o;
}

int DeclareSignal(PyObject *catchers, PyObject *name) {
  if (!PyUnicode_Check(name)) {
    PyErr_Format(PyExc_TypeError, "signal names must be str, not %.200s", Py_TYPE(name)->tp_name);
    return -1;
  }
  PyObject *have = PyDict_SetDefault(catchers, name, Py_None);
  return have ? 0 : -1;
}

// The catchers an instance starts with: "destroy", then its names, each
// None. Instances of a class declare the same name objects over and over
// (its kSignals, or the one list a native class hands its initializer), so
// the dict made for a sequence of names is kept and an instance gets a copy.
// Kept dicts are found by the identity of the names (the kept tuple holds
// them, so an address never names another object); only exact str names are
// kept this way, since declaring them runs no code.
struct CatchersTemplate {
  PyObject *names;  // tuple
  PyObject *dict;
};
CatchersTemplate gCatchersTemplates[32];

bool SameNames(PyObject *kept, PyObject *const *names, Py_ssize_t n) {
  if (PyTuple_GET_SIZE(kept) != n) return false;
  for (Py_ssize_t i = 0; i < n; i++)
    if (PyTuple_GET_ITEM(kept, i) != names[i]) return false;
  return true;
}

// A new catchers dict for the names names[0..n), or null: with an exception
// on failure, without one when the names are to be declared one by one.
// Without `may_keep` (names of a list, which code run by an allocation could
// change under us) only a kept dict serves.
PyObject *CatchersFromTemplate(PyObject *const *names, Py_ssize_t n, bool may_keep) {
  uintptr_t h = (uintptr_t)n;
  for (Py_ssize_t i = 0; i < n; i++) h = h * 31 + (reinterpret_cast<uintptr_t>(names[i]) >> 4);
  CatchersTemplate &t = gCatchersTemplates[(h ^ (h >> 5)) & 31];
  if (!t.names || !SameNames(t.names, names, n)) {
    if (!may_keep) return nullptr;
    for (Py_ssize_t i = 0; i < n; i++)
      if (!PyUnicode_CheckExact(names[i])) return nullptr;
    PyObject *kept = PyTuple_New(n);
    if (!kept) return nullptr;
    for (Py_ssize_t i = 0; i < n; i++) {
      Py_INCREF(names[i]);
      PyTuple_SET_ITEM(kept, i, names[i]);
    }
    PyObject *dict = PyDict_New();
    int rc = dict ? DeclareSignal(dict, s_destroy) : -1;
    for (Py_ssize_t i = 0; rc == 0 && i < n; i++) rc = DeclareSignal(dict, names[i]);
    if (rc < 0) {
      Py_DECREF(kept);
      Py_XDECREF(dict);
      return nullptr;
    }
    PyObject *old_names = t.names, *old_dict = t.dict;
    t.names = kept;
    t.dict = dict;
    Py_XDECREF(old_names);  // str and None only: releasing runs no code
    Py_XDECREF(old_dict);
  }
  return PyDict_Copy(t.dict);
}

// A tuple of a list's items. They are all held before the tuple is made: its
// allocation may run a collection, whose finalizers may change the list.
PyObject *TupleOfListItems(PyObject *list) {
  const Py_ssize_t n = PyList_GET_SIZE(list);
  PyObject **items = PyMem_New(PyObject *, n > 0 ? n : 1);
  if (!items) return PyErr_NoMemory();
  for (Py_ssize_t i = 0; i < n; i++) items[i] = Py_NewRef(PyList_GET_ITEM(list, i));
  PyObject *t = PyTuple_New(n);
  for (Py_ssize_t i = 0; i < n; i++) {
    if (t) PyTuple_SET_ITEM(t, i, items[i]);
    else Py_DECREF(items[i]);
  }
  PyMem_Free(items);
  return t;
}

int CD_init(PyObject *self, PyObject *args, PyObject *kwds) {
  static const char *const kwlist[] = {"signals", nullptr};
  PyObject *signals = nullptr;
  if (tvb::ParseTupleArgs("__init__", args, kwds, kwlist, 0, 1, &signals) < 0) return -1;
  CDestroyable *d = reinterpret_cast<CDestroyable *>(self);
  if (!d->fSignalCatchers && signals && (PyList_CheckExact(signals) || PyTuple_CheckExact(signals))) {
    // The names as given, without a tuple of them.
    d->fSignalCatchers = CatchersFromTemplate(PySequence_Fast_ITEMS(signals), PySequence_Fast_GET_SIZE(signals),
                                              PyTuple_CheckExact(signals));
    if (d->fSignalCatchers) return 0;
    if (PyErr_Occurred()) return -1;
  }
  PyObject *names;
  if (!signals || signals == Py_None) {
    names = SignalsForClass(Py_TYPE(self));
  } else if (PyUnicode_Check(signals)) {
    names = PyTuple_Pack(1, signals);
  } else {
    names = PyList_CheckExact(signals) ? TupleOfListItems(signals) : PySequence_Tuple(signals);
    if (!names && PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Format(PyExc_TypeError, "signals must be a sequence of str, not %.200s",
                   Py_TYPE(signals)->tp_name);
    }
  }
  if (!names) return -1;
  if (!d->fSignalCatchers && PyTuple_CheckExact(names)) {
    d->fSignalCatchers = CatchersFromTemplate(PySequence_Fast_ITEMS(names), PyTuple_GET_SIZE(names), true);
    if (d->fSignalCatchers || PyErr_Occurred()) {
      Py_DECREF(names);
      return d->fSignalCatchers ? 0 : -1;
    }
  }
  if (!d->fSignalCatchers) {
    d->fSignalCatchers = PyDict_New();
    if (!d->fSignalCatchers) {
      Py_DECREF(names);
      return -1;
    }
  }
  int rc = DeclareSignal(d->fSignalCatchers, s_destroy);
  for (Py_ssize_t i = 0; rc == 0 && i < PyTuple_GET_SIZE(names); i++)
    rc = DeclareSignal(d->fSignalCatchers, PyTuple_GET_ITEM(names, i));
  Py_DECREF(names);
  return rc;
}

int CD_traverse(PyObject *self, visitproc visit, void *arg) {
  Py_VISIT(reinterpret_cast<CDestroyable *>(self)->fSignalCatchers);
  return 0;
}

int CD_clear(PyObject *self) {
  Py_CLEAR(reinterpret_cast<CDestroyable *>(self)->fSignalCatchers);
  return 0;
}

// ---------------------------------------------------------------------------
// CDestroyable: Python-visible methods

CDestroyable *AsD(PyObject *self) { return reinterpret_cast<CDestroyable *>(self); }

PyObject *PyDestroy(PyObject *self, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
  if (tvb::NoArgs("destroy", nargs, kwnames) < 0) return nullptr;
  return Destroy(AsD(self), 1);
}

PyObject *PyDestroyed(PyObject *self, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
  if (tvb::NoArgs("destroyed", nargs, kwnames) < 0) return nullptr;
  return PyBool_FromLong(AsD(self)->fDestroyed);
}

PyObject *PyEmit(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  if (kwnames && PyTuple_GET_SIZE(kwnames)) {
    PyErr_Format(PyExc_TypeError, "emit() got an unexpected keyword argument '%U'", PyTuple_GET_ITEM(kwnames, 0));
    return nullptr;
  }
  if (nargs < 1) {
    tvb::RaiseArgCount("emit", false, 1, PY_SSIZE_T_MAX, nargs);
    return nullptr;
  }
  return Emit(AsD(self), args[0], args + 1, nargs - 1, 1);
}

// Splits (name, callback[, owner], *extra) of the connect forms.
int ParseConnect(const char *fname, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, bool with_owner,
                 PyObject **name, PyObject **cb, PyObject **owner, PyObject **extra) {
  Py_ssize_t nfixed = with_owner ? 3 : 2;
  if (kwnames && PyTuple_GET_SIZE(kwnames)) {
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname,
                 PyTuple_GET_ITEM(kwnames, 0));
    return -1;
  }
  if (nargs < nfixed) {
    tvb::RaiseArgCount(fname, false, nfixed, PY_SSIZE_T_MAX, nargs);
    return -1;
  }
  *name = args[0];
  *cb = args[1];
  *owner = with_owner ? args[2] : nullptr;
  if (CheckCallable(*cb) < 0) return -1;
  *extra = PyTuple_New(nargs - nfixed);
  if (!*extra) return -1;
  for (Py_ssize_t i = nfixed; i < nargs; i++) {
    Py_INCREF(args[i]);
    PyTuple_SET_ITEM(*extra, i - nfixed, args[i]);
  }
  return 0;
}

PyObject *ConnectImpl(PyObject *self, const char *fname, PyObject *const *args, Py_ssize_t nargs,
                      PyObject *kwnames, bool with_owner) {
  PyObject *name, *cb, *owner, *extra;
  if (ParseConnect(fname, args, nargs, kwnames, with_owner, &name, &cb, &owner, &extra) < 0) return nullptr;
  PyObject *catchers = AsD(self)->fSignalCatchers;
  Py_XINCREF(catchers);  // connecting may run code that replaces it
  PyObject *entry = catchers ? PyDict_GetItemWithError(catchers, name) : nullptr;
  PyObject *res = nullptr;
  if (!entry) {
    if (!PyErr_Occurred()) RaiseUndeclared(self, name);
  } else {
    res = AddRecord(catchers, name, cb, owner, extra);
  }
  Py_XDECREF(catchers);
  Py_DECREF(extra);
  return res;
}

PyObject *PyConnect(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  return ConnectImpl(self, "connect", args, nargs, kwnames, false);
}

PyObject *PyConnectWhileAlive(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  return ConnectImpl(self, "connect_while_alive", args, nargs, kwnames, true);
}

// The one argument (connection_id) of disconnect and class_disconnect.
int ParseConnectionId(const char *fname, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                      Py_ssize_t *id) {
  static const char *const kwlist[] = {"connection_id", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs(fname, args, nargs, kwnames, kwlist, 1, 1, a) < 0) return -1;
  return tvb::AsSsize(a[0], id);
}

PyObject *PyDisconnect(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  Py_ssize_t id;
  if (ParseConnectionId("disconnect", args, nargs, kwnames, &id) < 0) return nullptr;
  CDestroyable *d = AsD(self);
  if (d->fSignalCatchers && RemoveRecord(d->fSignalCatchers, id) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject *ClassConnectImpl(PyObject *cls, const char *fname, PyObject *const *args, Py_ssize_t nargs,
                           PyObject *kwnames, bool with_owner) {
  PyObject *name, *cb, *owner, *extra;
  if (ParseConnect(fname, args, nargs, kwnames, with_owner, &name, &cb, &owner, &extra) < 0) return nullptr;
  PyObject *res = nullptr;
  int ok = ClassAcceptsSignal(reinterpret_cast<PyTypeObject *>(cls), name);
  if (ok == 0) RaiseUndeclared(cls, name);
  if (ok > 0) {
    PyObject *by_name = PyDict_GetItemWithError(v_gClassSignalHandlers, cls);
    if (by_name) {
      Py_INCREF(by_name);
    } else if (!PyErr_Occurred()) {
      by_name = PyDict_New();
      if (by_name && PyDict_SetItem(v_gClassSignalHandlers, cls, by_name) < 0) Py_CLEAR(by_name);
    }
    if (by_name) {
      res = AddRecord(by_name, name, cb, owner, extra);
      Py_DECREF(by_name);
    }
  }
  Py_DECREF(extra);
  return res;
}

PyObject *PyClassConnect(PyObject *cls, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  return ClassConnectImpl(cls, "class_connect", args, nargs, kwnames, false);
}

PyObject *PyClassConnectWhileAlive(PyObject *cls, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  return ClassConnectImpl(cls, "class_connect_while_alive", args, nargs, kwnames, true);
}

PyObject *PyClassDisconnect(PyObject *cls, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  Py_ssize_t id;
  if (ParseConnectionId("class_disconnect", args, nargs, kwnames, &id) < 0) return nullptr;
  // The class it was made on first, then any class.
  PyObject *by_name = PyDict_GetItemWithError(v_gClassSignalHandlers, cls);
  int found = 0;
  if (by_name) {
    found = RemoveRecord(by_name, id);
    if (found < 0) return nullptr;
  } else if (PyErr_Occurred()) {
    return nullptr;
  }
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  while (!found && PyDict_Next(v_gClassSignalHandlers, &pos, &k, &v)) {
    found = RemoveRecord(v, id);
    if (found < 0) return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject *PySignalNames(PyObject *self, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
  if (tvb::NoArgs("_GetSignalNames", nargs, kwnames) < 0) return nullptr;
  CDestroyable *d = AsD(self);
  if (!d->fSignalCatchers) return PyFrozenSet_New(nullptr);
  return PyFrozenSet_New(d->fSignalCatchers);
}

PyObject *PyHandlerCount(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kwlist[] = {"name", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("_GetHandlerCount", args, nargs, kwnames, kwlist, 1, 1, a) < 0) return nullptr;
  CDestroyable *d = AsD(self);
  PyObject *entry = d->fSignalCatchers ? PyDict_GetItemWithError(d->fSignalCatchers, a[0]) : nullptr;
  if (!entry) {
    if (!PyErr_Occurred()) RaiseUndeclared(self, a[0]);
    return nullptr;
  }
  Py_ssize_t n = 0;
  if (PyList_Check(entry)) {
    Py_INCREF(entry);
    int rc = PurgeList(entry);
    n = PyList_GET_SIZE(entry);
    Py_DECREF(entry);
    if (rc < 0) return nullptr;
  }
  return PyLong_FromSsize_t(n);
}

PyMethodDef CD_methods[] = {
    {"destroy", TVB_FAST(PyDestroy), METH_FASTCALL | METH_KEYWORDS,
     "Runs the destroy protocol once: _destroy_impl, the \"destroy\" signal, then drops connections."},
    {"destroyed", TVB_FAST(PyDestroyed), METH_FASTCALL | METH_KEYWORDS, "True once destroy() has run."},
    {"emit", TVB_FAST(PyEmit), METH_FASTCALL | METH_KEYWORDS,
     "emit(name, *values): calls every handler of the signal with the values unchanged."},
    {"connect", TVB_FAST(PyConnect), METH_FASTCALL | METH_KEYWORDS,
     "connect(name, callback, *extra) -> id: connects a handler to this object's signal."},
    {"connect_while_alive", TVB_FAST(PyConnectWhileAlive), METH_FASTCALL | METH_KEYWORDS,
     "connect_while_alive(name, callback, owner, *extra) -> id: as connect, until the owner is destroyed or dies."},
    {"disconnect", TVB_FAST(PyDisconnect), METH_FASTCALL | METH_KEYWORDS, "disconnect(id): ends a connection."},
    {"class_connect", TVB_FAST(PyClassConnect), METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "class_connect(name, callback, *extra) -> id: receives the signal from every instance of the class."},
    {"class_connect_while_alive", TVB_FAST(PyClassConnectWhileAlive), METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "class_connect_while_alive(name, callback, owner, *extra) -> id: as class_connect, until the owner is "
     "destroyed or dies."},
    {"class_disconnect", TVB_FAST(PyClassDisconnect), METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "class_disconnect(id): ends a class-wide connection."},
    {"_GetSignalNames", TVB_FAST(PySignalNames), METH_FASTCALL | METH_KEYWORDS,
     "The declared signal names (a frozenset)."},
    {"_GetHandlerCount", TVB_FAST(PyHandlerCount), METH_FASTCALL | METH_KEYWORDS,
     "The number of live connections to one of this object's signals."},
    {nullptr}};

PyMemberDef CD_members[] = {
    {"_CDestroyable__fAlwaysDestroyOnMainThread", T_INT, offsetof(CDestroyable, fAlwaysDestroyOnMainThread), 0,
     nullptr},
    {"_CDestroyable__fDestroyed", T_INT, offsetof(CDestroyable, fDestroyed), 0, nullptr},
    {nullptr}};

PyObject *CD_get_catchers(PyObject *self, void *) {
  PyObject *c = AsD(self)->fSignalCatchers;
  if (!c) Py_RETURN_NONE;
  Py_INCREF(c);
  return c;
}

int CD_set_catchers(PyObject *self, PyObject *value, void *) {
  if (!value || value == Py_None) {
    Py_CLEAR(AsD(self)->fSignalCatchers);
    return 0;
  }
  if (!PyDict_CheckExact(value)) {
    PyErr_Format(PyExc_TypeError, "Expected dict, got %.200s", Py_TYPE(value)->tp_name);
    return -1;
  }
  // Every value must be None or a plain list of handler records.
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  while (PyDict_Next(value, &pos, &k, &v)) {
    if (v != Py_None && !PyList_CheckExact(v)) return RaiseBadEntry();
    if (CheckEntry(v) < 0) return -1;
  }
  Py_INCREF(value);
  Py_XSETREF(AsD(self)->fSignalCatchers, value);
  return 0;
}

PyGetSetDef CD_getset[] = {
    {"_CDestroyable__fSignalCatchers", CD_get_catchers, CD_set_catchers, nullptr, nullptr}, {nullptr}};

PyTypeObject CDestroyableType = {
    PyVarObject_HEAD_INIT(nullptr, 0) "vornbase.destroyable.CDestroyable",
    sizeof(CDestroyable),
};

// ---------------------------------------------------------------------------
// Module

PyObject *ModSetLogAllEmissions(PyObject *, PyObject *arg) {
  int v = tvb::AsBool(arg);
  if (v < 0) return nullptr;
  v_gLogAllEmissions = v;
  Py_RETURN_NONE;
}

PyObject *ModCurrentEmission(PyObject *, PyObject *) {
  Py_ssize_t n = PyList_GET_SIZE(v_gEmissionStack);
  if (n == 0) Py_RETURN_NONE;
  PyObject *item = PyList_GET_ITEM(v_gEmissionStack, n - 1);
  Py_INCREF(item);
  return item;
}

PyMethodDef module_methods[] = {
    {"SetLogAllEmissions", ModSetLogAllEmissions, METH_O,
     "Turns the printing of every emission to standard error on or off."},
    {"GetCurrentEmission", ModCurrentEmission, METH_NOARGS,
     "The innermost running emission (_CEmissionStackItem), or None."},
    {nullptr}};

void InitTypes() {
  HandlerRecordType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  HandlerRecordType.tp_dealloc = tvb::DeallocByClear<Record_clear>;
  HandlerRecordType.tp_traverse = Record_traverse;
  HandlerRecordType.tp_clear = Record_clear;
  HandlerRecordType.tp_repr = Record_repr;
  HandlerRecordType.tp_members = Record_members;
  HandlerRecordType.tp_getset = Record_getset;
  HandlerRecordType.tp_doc = "One connection of a handler to a signal.";

  EmissionStackItemType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  EmissionStackItemType.tp_dealloc = tvb::DeallocByClear<StackItem_clear>;
  EmissionStackItemType.tp_traverse = StackItem_traverse;
  EmissionStackItemType.tp_clear = StackItem_clear;
  EmissionStackItemType.tp_repr = StackItem_repr;
  EmissionStackItemType.tp_members = StackItem_members;
  EmissionStackItemType.tp_doc = "One running emission.";

  CDestroyableType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
  CDestroyableType.tp_new = CD_new;
  CDestroyableType.tp_init = CD_init;
  CDestroyableType.tp_dealloc = tvb::DeallocByClear<CD_clear>;
  CDestroyableType.tp_traverse = CD_traverse;
  CDestroyableType.tp_clear = CD_clear;
  CDestroyableType.tp_methods = CD_methods;
  CDestroyableType.tp_members = CD_members;
  CDestroyableType.tp_getset = CD_getset;
  CDestroyableType.tp_doc =
      "CDestroyable(signals=None): base of objects with named signals and a destroy protocol.";

  gVtab.destroy = Destroy;
  gVtab.destroyed = Destroyed;
  gVtab.emit = Emit;
}

int SetNone(PyObject **slot) {
  Py_INCREF(Py_None);
  Py_XSETREF(*slot, Py_None);
  return 0;
}

int Exec(PyObject *m) {
  const char *full = kModuleName;
  if (tvb::CheckRuntimeVersion(full) < 0) return tvb::FailInit(full);
  if (tvb::EnterSysModules(m, full) < 0) return tvb::FailInit(full);
  s_destroy = tvb::InternStatic("destroy");
  s_destroy_impl = tvb::InternStatic("_destroy_impl");
  s_kSignals = tvb::InternStatic("kSignals");
  s_idle_add = tvb::InternStatic("idle_add");
  if (!s_destroy || !s_destroy_impl || !s_kSignals || !s_idle_add) return tvb::FailInit(full);

  SetNone(&v_gEmissionStack);
  SetNone(&v_gClassSignalHandlers);
  SetNone(&v_gSignalsForCls);
  SetNone(&v_kEmptyFrozenset);
  SetNone(&v_gGuiObjectClass);
  SetNone(&v_gGuiMainloopMod);

  const tvb::VarExport vars[] = {
      TVB_EXPORT_VAR(destroyable, _gEmissionStack, &v_gEmissionStack),
      TVB_EXPORT_VAR(destroyable, _gClassSignalHandlers, &v_gClassSignalHandlers),
      TVB_EXPORT_VAR(destroyable, _gSignalsForCls, &v_gSignalsForCls),
      TVB_EXPORT_VAR(destroyable, _kEmptyFrozenset, &v_kEmptyFrozenset),
      TVB_EXPORT_VAR(destroyable, _gLogAllEmissions, &v_gLogAllEmissions),
      TVB_EXPORT_VAR(destroyable, _gGuiObjectClass, &v_gGuiObjectClass),
      TVB_EXPORT_VAR(destroyable, _gTriedToImportGuiObject, &v_gTriedToImportGuiObject),
      TVB_EXPORT_VAR(destroyable, _gGuiMainloopMod, &v_gGuiMainloopMod),
      TVB_EXPORT_VAR(destroyable, _gTriedToImportGuiMainloopMod, &v_gTriedToImportGuiMainloopMod),
  };
  if (tvb::PublishVariables(m, vars, sizeof vars / sizeof vars[0]) < 0) return tvb::FailInit(full);

  InitTypes();
  if (tvb::ReadyType(m, &CDestroyableType, &gVtab) < 0) return tvb::FailInit(full);
  if (tvb::ReadyType(m, &HandlerRecordType, nullptr) < 0) return tvb::FailInit(full);
  if (tvb::ReadyType(m, &EmissionStackItemType, nullptr) < 0) return tvb::FailInit(full);

  // Module body.
  PyObject *empty = PyTuple_New(0);
  if (!empty || PyDict_SetItemString(CDestroyableType.tp_dict, "kSignals", empty) < 0) {
    Py_XDECREF(empty);
    return tvb::FailInit(full);
  }
  Py_DECREF(empty);
  PyType_Modified(&CDestroyableType);

  Py_XSETREF(v_gEmissionStack, PyList_New(0));
  Py_XSETREF(v_gClassSignalHandlers, PyDict_New());
  Py_XSETREF(v_gSignalsForCls, PyDict_New());
  Py_XSETREF(v_kEmptyFrozenset, PyFrozenSet_New(nullptr));
  if (!v_gEmissionStack || !v_gClassSignalHandlers || !v_gSignalsForCls || !v_kEmptyFrozenset)
    return tvb::FailInit(full);
  if (PyModule_AddObjectRef(m, "_gEmissionStack", v_gEmissionStack) < 0 ||
      PyModule_AddObjectRef(m, "_gClassSignalHandlers", v_gClassSignalHandlers) < 0 ||
      PyModule_AddObjectRef(m, "_gSignalsForCls", v_gSignalsForCls) < 0 ||
      PyModule_AddObjectRef(m, "_kEmptyFrozenset", v_kEmptyFrozenset) < 0)
    return tvb::FailInit(full);
  return 0;
}

PyModuleDef_Slot module_slots[] = {{Py_mod_exec, reinterpret_cast<void *>(Exec)}, {0, nullptr}};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "vornbase.destroyable",
    "Base class of objects with named signals and an explicit destroy protocol.", 0, module_methods,
    module_slots,
};

}  // namespace
}  // namespace destroyable

PyMODINIT_FUNC PyInit_destroyable(void) { return PyModuleDef_Init(&destroyable::module_def); }
