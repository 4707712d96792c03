// tervan.treeprobe: CDispatchWalker, the walker driven by a dictionary from
// exact node class to visit callable (or False to skip a whole subtree).
// It may be subclassed: Walk and _VisitNode go through the method table, and
// a Python subclass may redefine Walk.
#include "tervan/treeprobe/tp_hintwalk.h"
#include "tervan/treeprobe/tp_walker.h"

namespace treeprobe {

CDispatchWalkerVtab gCDispatchWalkerVtab;
PyTypeObject CDispatchWalker_Type = {PyVarObject_HEAD_INIT(nullptr, 0)};

void PrintLine(PyObject *text) {
  PyObject *builtins = PyEval_GetBuiltins();
  PyObject *print = builtins ? PyDict_GetItemString(builtins, "print") : nullptr;
  if (!print) return;
  PyObject *r = PyObject_CallOneArg(print, text);
  if (r)
    Py_DECREF(r);
  else
    PyErr_Clear();
}

PyObject *RequireSpan(PyObject *logical, const char *attr) {
  if (logical == Py_None) return NoneHasNoAttr(attr);
  return CannotConvert(logical, gCStmtSpanType);
}

namespace {

PyObject *Busy() {
  PyErr_SetString(PyExc_ValueError, "Only one logical may be walked at a time");
  return nullptr;
}

void ClearStack(DW *self) {
  if (PyList_Check(self->_fNodeStack) && PyList_GET_SIZE(self->_fNodeStack))
    PyList_SetSlice(self->_fNodeStack, 0, PyList_GET_SIZE(self->_fNodeStack), nullptr);
}

// The entry of a node class in a dispatch dictionary (borrowed; null when
// absent, then with an exception only on failure). Walkers share a few
// dictionaries that rarely change: the answers are kept by the dictionary's
// version, which every change of any dictionary renews, so a kept answer is
// used only while its dictionary is unchanged (and so still holds it).
PyObject *DispatchEntry(PyObject *dict, PyTypeObject *type) {
#if PY_VERSION_HEX >= 0x030C0000
  return PyDict_GetItemWithError(dict, reinterpret_cast<PyObject *>(type));
#else
  // A class of a metaclass of its own may hash and compare as it likes.
  if (!Py_IS_TYPE(type, &PyType_Type)) return PyDict_GetItemWithError(dict, reinterpret_cast<PyObject *>(type));
  struct Memo {
    uint64_t version;
    PyTypeObject *type;
    PyObject *entry;  // borrowed from the dictionary of that version
  };
  static Memo memo[256];
  uint64_t version = reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
  uintptr_t a = reinterpret_cast<uintptr_t>(type);
  Memo &m = memo[((a >> 4) ^ (a >> 12) ^ version) & 255];
  if (m.version == version && m.type == type) return m.entry;
  PyObject *entry = PyDict_GetItemWithError(dict, reinterpret_cast<PyObject *>(type));
  if (!entry && PyErr_Occurred()) return nullptr;
  // Kept only when the lookup left the dictionary as it was.
  if (reinterpret_cast<PyDictObject *>(dict)->ma_version_tag == version) m = Memo{version, type, entry};
  return entry;
#endif
}

PyObject *VisitNode(DW *self, PyObject *node);

// The number of nodes a walk of the subtree at `node` visits, when that walk
// would call no visit callable and stay within both limits: every node of it
// is a node of a plain class whose entry is absent or None (children walked)
// or False (skipped). Such a walk only counts its visits, so the count is all
// it leaves. -1 when the subtree needs the full walk (a callable, a limit
// reached, anything that is not a node), -2 with an exception set.
// `depth` is the stack size the node's visit would reach, `budget` the
// visits left before the limit.
// The entries of a small dispatch dictionary whose keys are all classes of
// the plain metaclass, as the dictionary is at one version: such keys hash by
// address and compare by identity, so a class's entry is the one under that
// very class. Kept for the dictionary met last (the walkers share one).
struct EntryTable {
  PyObject *dict = nullptr;  // borrowed: used only while its version holds
  uint64_t version = 0;
  bool usable = false;
  int n = 0;
  PyTypeObject *types[8];
  PyObject *entries[8];
};

// The table of `dict` as it is now, or null when it cannot stand for the
// dictionary (then DispatchEntry looks up each class).
const EntryTable *EntriesOf(PyObject *dict) {
#if PY_VERSION_HEX >= 0x030C0000
  (void)dict;
  return nullptr;
#else
  static EntryTable table;
  uint64_t version = reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
  if (table.dict != dict || table.version != version) {
    table.dict = dict;
    table.version = version;
    table.usable = false;
    table.n = 0;
    if (PyDict_GET_SIZE(dict) <= 8) {
      Py_ssize_t pos = 0;
      PyObject *key, *value;
      bool plain = true;
      while (plain && PyDict_Next(dict, &pos, &key, &value)) {
        plain = Py_IS_TYPE(key, &PyType_Type);
        if (plain) {
          table.types[table.n] = reinterpret_cast<PyTypeObject *>(key);
          table.entries[table.n++] = value;
        }
      }
      table.usable = plain;
    }
  }
  return table.usable ? &table : nullptr;
#endif
}

// The entry of a class of the plain metaclass: 0 with `*entry` set (null
// when absent), -2 with an exception set.
inline int QuietEntry(PyObject *dict, const EntryTable *table, PyTypeObject *type, PyObject **entry) {
  *entry = nullptr;
  if (table) {
    for (int i = 0; i < table->n; i++)
      if (table->types[i] == type) {
        *entry = table->entries[i];
        break;
      }
    return 0;
  }
  *entry = DispatchEntry(dict, type);
  return !*entry && PyErr_Occurred() ? -2 : 0;
}

Py_ssize_t QuietSubtreeSize(DW *self, PyObject *dict, const EntryTable *table, PyObject *node, Py_ssize_t depth,
                            Py_ssize_t budget) {
  if (depth > self->_fMaxRecurseCount || budget < 1 || node == Py_None || !IsNode(node)) return -1;
  if (StackCheck(" while walking a tree")) return -2;
  PyTypeObject *type = Py_TYPE(node);
  if (!Py_IS_TYPE(type, &PyType_Type)) return -1;
  PyObject *entry;
  if (QuietEntry(dict, table, type, &entry) < 0) return -2;
  if (entry == Py_False) return 1;
  if (entry && entry != Py_None) return -1;
  PyObject *children = N(node)->fChildren;
  if (!PyList_Check(children)) return 1;
  Py_INCREF(children);
  Py_ssize_t total = 1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(children); i++) {
    PyObject *c = PyList_GET_ITEM(children, i);
    Py_ssize_t n;
    if (c != Py_None && IsNode(c) && !PyList_Check(N(c)->fChildren) && Py_IS_TYPE(Py_TYPE(c), &PyType_Type) &&
        depth + 1 <= self->_fMaxRecurseCount && budget - total >= 1) {
      // A leaf, counted in place: 1 unless its class has a callable entry.
      PyObject *e;
      n = QuietEntry(dict, table, Py_TYPE(c), &e) < 0 ? -2 : !e || e == Py_None || e == Py_False ? 1 : -1;
    } else {
      n = QuietSubtreeSize(self, dict, table, c, depth + 1, budget - total);
    }
    if (n < 0) {
      total = n;
      break;
    }
    total += n;
  }
  Py_DECREF(children);
  return total;
}

// Slot 1.
PyObject *VisitNode(DW *self, PyObject *node) {
  if (++self->_fVisitCount > self->_fMaxVisits) {
    PyErr_SetString(PyExc_RuntimeError, "Maximum number of calls to _VisitNode exceeded");
    return nullptr;
  }
  // The limits may be restored from a saved walker with any values.
  if (StackCheck(" while walking a tree")) return nullptr;
  if (!PyList_Check(self->_fNodeStack)) return CannotConvert(self->_fNodeStack, &PyList_Type);
  if (PyList_Append(self->_fNodeStack, node) < 0) return nullptr;
  if (PyList_GET_SIZE(self->_fNodeStack) > self->_fMaxRecurseCount) {
    PyList_SetSlice(self->_fNodeStack, PyList_GET_SIZE(self->_fNodeStack) - 1, PyList_GET_SIZE(self->_fNodeStack),
                    nullptr);
    PyErr_SetString(PyExc_RuntimeError, "Maximum recurse count in _VisitNode exceeded");
    return nullptr;
  }
  int failed = 0;
  PyObject *entry = nullptr;
  if (self->_fDispatchDict == Py_None) {
    NoneHasNoAttr("get");
    failed = 1;
  } else if (!PyDict_Check(self->_fDispatchDict)) {
    CannotConvert(self->_fDispatchDict, &PyDict_Type);
    failed = 1;
  } else {
    // A key's __eq__ may replace the walker's dictionary during the lookup.
    PyObject *dict = NewRef(self->_fDispatchDict);
    entry = DispatchEntry(dict, Py_TYPE(node));
    if (!entry && PyErr_Occurred()) failed = 1;
    Py_XINCREF(entry);
    Py_DECREF(dict);
  }
  int visit_children = 0;
  if (!failed) {
    if (!entry || entry == Py_None) {
      visit_children = 1;
    } else if (entry != Py_False) {
      PyObject *argv[2] = {reinterpret_cast<PyObject *>(self), node};
      PyObject *r = PyObject_Vectorcall(entry, argv, 2, nullptr);
      if (!r) {
        failed = 1;
      } else {
        visit_children = PyObject_IsTrue(r);
        Py_DECREF(r);
        if (visit_children < 0) failed = 1;
      }
    }
  }
  Py_XDECREF(entry);
  if (!failed && visit_children) {
    if (node == Py_None) {
      NoneHasNoAttr("fChildren");
      failed = 1;
    } else {
      PyObject *children = N(node)->fChildren;
      // Counting stands in for the walk only under this table's own visit.
      const bool quiet = self->vtab->_VisitNode == VisitNode;
      if (children != Py_None) {
        Py_INCREF(children);
        for (Py_ssize_t i = 0; PyList_Check(children) && i < PyList_GET_SIZE(children); i++) {
          PyObject *c = PyList_GET_ITEM(children, i);
          if (quiet && PyDict_Check(self->_fDispatchDict) && PyList_Check(self->_fNodeStack)) {
            // A subtree that only counts its visits is counted, not walked.
            // The dictionary is held: a key's __eq__ may replace it.
            PyObject *dict = NewRef(self->_fDispatchDict);
            Py_ssize_t n = QuietSubtreeSize(self, dict, EntriesOf(dict), c, PyList_GET_SIZE(self->_fNodeStack) + 1,
                                            static_cast<Py_ssize_t>(self->_fMaxVisits) - self->_fVisitCount);
            Py_DECREF(dict);
            if (n == -2) {
              failed = 1;
              break;
            }
            if (n > 0) {
              self->_fVisitCount += static_cast<int32_t>(n);
              continue;
            }
          }
          if (CheckTyped(c, &CNode_Type) < 0) {
            failed = 1;
            break;
          }
          Py_INCREF(c);
          PyObject *r = self->vtab->_VisitNode(self, c);
          Py_DECREF(c);
          if (!r) {
            failed = 1;
            break;
          }
          Py_DECREF(r);
        }
        Py_DECREF(children);
      }
    }
  }
  // The top of the stack is this node (a visit callable may have changed the
  // list: the assertion reports it, and the stack is unwound anyway).
  if (PyList_Check(self->_fNodeStack)) {
    Py_ssize_t n = PyList_GET_SIZE(self->_fNodeStack);
    if (!failed && tvb::AssertionsEnabled() && (n == 0 || PyList_GET_ITEM(self->_fNodeStack, n - 1) != node)) {
      tvb::RaiseAssertion();
      failed = 1;
    }
    if (n > 0) {
      // As list.pop(): the size shrinks first, then the item is released.
      PyObject *last = PyList_GET_ITEM(self->_fNodeStack, n - 1);
      Py_SET_SIZE(self->_fNodeStack, n - 1);
      if (Py_REFCNT(last) > 1) {
        Py_DECREF(last);
      } else {
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        Py_DECREF(last);
        PyErr_Restore(t, v, tb);
      }
    }
  }
  if (failed) return nullptr;
  return NoneRef();
}

void ResetWalk(DW *self) {
  Py_INCREF(Py_None);
  Py_SETREF(self->_fLogical, Py_None);
  self->_fVisitCount = 0;
  self->_fRecurseCount = 0;
  ClearStack(self);
}

}  // namespace

PyObject *DispatchWalkImpl(DW *self, PyObject *node, PyObject *logical, int) {
  if (self->_fLogical != Py_None) return Busy();
  Py_INCREF(logical);
  Py_SETREF(self->_fLogical, logical);
  ClearStack(self);
  PyObject *r = nullptr;
  // Held: a key's __eq__ may replace the walker's dictionary while it is read.
  PyObject *dict = NewRef(self->_fDispatchDict);
  if (self->vtab->_VisitNode == VisitNode && PyDict_Check(dict) && PyList_Check(self->_fNodeStack)) {
    // A tree that calls no visit callable leaves nothing once its visits are
    // counted (the counts are reset below).
    Py_ssize_t n = QuietSubtreeSize(self, dict, EntriesOf(dict), node, PyList_GET_SIZE(self->_fNodeStack) + 1,
                                    static_cast<Py_ssize_t>(self->_fMaxVisits) - self->_fVisitCount);
    if (n > 0) r = NoneRef();
    else if (n == -2) r = nullptr;
    else r = self->vtab->_VisitNode(self, node);
  } else {
    r = self->vtab->_VisitNode(self, node);
  }
  Py_DECREF(dict);
  if (!r && PyErr_ExceptionMatches(PyExc_RuntimeError)) {
    gWalkReports++;
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    PyObject *rep = v ? PyObject_Repr(v) : nullptr;
    Py_XDECREF(t);
    Py_XDECREF(v);
    Py_XDECREF(tb);
    if (rep) {
      if (!QuietNote()) PrintLine(rep);
      Py_DECREF(rep);
    }
    if (PyErr_Occurred()) PyErr_Clear();
    r = NoneRef();
  }
  if (r) {
    // Nothing to keep aside: a failure of the reset itself is dropped.
    ResetWalk(self);
    if (PyErr_Occurred()) PyErr_Clear();
    Py_DECREF(r);
    return NoneRef();
  }
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  ResetWalk(self);
  PyErr_Restore(t, v, tb);
  return nullptr;
}

namespace {

PyObject *PyDispatchWalk(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);

// Slot 0: a Python subclass's own Walk is reached unless skip_dispatch.
PyObject *DispatchWalk(DW *self, PyObject *node, PyObject *logical, int first_in_def, int skip_dispatch) {
  if (!skip_dispatch && PyType_HasFeature(Py_TYPE(self), Py_TPFLAGS_HEAPTYPE)) {
    PyObject *flag = first_in_def ? Py_True : Py_False;
    PyObject *args[3] = {node, logical, flag};
    PyObject *r;
    if (CallOverride(reinterpret_cast<PyObject *>(self), &CDispatchWalker_Type, "Walk",
                     reinterpret_cast<void *>(PyDispatchWalk), args, 3, &r))
      return r;
  }
  return DispatchWalkImpl(self, node, logical, first_in_def);
}

PyObject *PyDispatchWalk(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"node", "logical", "first_in_def", nullptr};
  PyObject *a[3];
  if (tvb::ParseArgs("Walk", args, nargs, kwnames, kw, 3, 3, a) < 0) return nullptr;
  if (CheckArg(a[0], &CNode_Type, "node") < 0 || CheckArg(a[1], gCStmtSpanType, "logical") < 0) return nullptr;
  int first = tvb::AsBool(a[2]);
  if (first < 0) return nullptr;
  DW *w = reinterpret_cast<DW *>(self);
  return w->vtab->Walk(w, a[0], a[1], first, 1);
}

}  // namespace

int DispatchTraverse(PyObject *o, visitproc visit, void *arg) {
  DW *w = reinterpret_cast<DW *>(o);
  Py_VISIT(w->_fLogical);
  Py_VISIT(w->_fDispatchDict);
  Py_VISIT(w->_fNodeStack);
  return 0;
}

int DispatchReset(PyObject *o, bool to_none) {
  DW *w = reinterpret_cast<DW *>(o);
  PyObject **const fields[] = {&w->_fLogical, &w->_fDispatchDict, &w->_fNodeStack};
  tvb::ResetFields(fields, to_none);
  return 0;
}

int DispatchClear(PyObject *o) { return DispatchReset(o, true); }
static int DispatchRelease(PyObject *o) { return DispatchReset(o, false); }

int InitDispatchFields(DW *w) {
  w->_fLogical = NewRef(Py_None);
  w->_fDispatchDict = NewRef(Py_None);
  w->_fNodeStack = PyList_New(0);
  w->_fVisitCount = 0;
  w->_fRecurseCount = 0;
  w->_fMaxVisits = 10000;
  w->_fMaxRecurseCount = 40;
  return w->_fNodeStack ? 0 : -1;
}

int SetDispatchDict(DW *w, PyObject *d) {
  if (d != Py_None && !PyDict_Check(d)) {
    tvb::RaiseExpected("dict", d);
    return -1;
  }
  Py_INCREF(d);
  Py_SETREF(w->_fDispatchDict, d);
  return 0;
}

PyObject *DispatchState(DW *w) {
  return Py_BuildValue("(OOiiiiO)", w->_fLogical, w->_fDispatchDict, w->_fVisitCount, w->_fRecurseCount,
                       w->_fMaxVisits, w->_fMaxRecurseCount, w->_fNodeStack);
}

int SetDispatchState(DW *w, PyObject *state, Py_ssize_t start) {
  if (!PyTuple_Check(state) || PyTuple_GET_SIZE(state) < start + kDispatchStateLen) {
    PyErr_SetString(PyExc_ValueError, "invalid state of a dispatch walker");
    return -1;
  }
  PyObject *logical = PyTuple_GET_ITEM(state, start);
  PyObject *d = PyTuple_GET_ITEM(state, start + 1);
  PyObject *stack = PyTuple_GET_ITEM(state, start + 6);
  int counts[4];
  for (int i = 0; i < 4; i++)
    if (tvb::AsInt(PyTuple_GET_ITEM(state, start + 2 + i), &counts[i]) < 0) return -1;
  if (CheckTyped(logical, gCStmtSpanType) < 0) return -1;
  if (!PyList_Check(stack)) {
    CannotConvert(stack, &PyList_Type);
    return -1;
  }
  if (SetDispatchDict(w, d) < 0) return -1;
  Py_INCREF(logical);
  Py_SETREF(w->_fLogical, logical);
  Py_INCREF(stack);
  Py_SETREF(w->_fNodeStack, stack);
  w->_fVisitCount = counts[0];
  w->_fRecurseCount = counts[1];
  w->_fMaxVisits = counts[2];
  w->_fMaxRecurseCount = counts[3];
  return 0;
}

namespace {

PyObject *DW_new(PyTypeObject *type, PyObject *, PyObject *) {
  DW *w = reinterpret_cast<DW *>(type->tp_alloc(type, 0));
  if (!w) return nullptr;
  w->vtab = &gCDispatchWalkerVtab;
  if (InitDispatchFields(w) < 0) {
    Py_DECREF(w);
    return nullptr;
  }
  return reinterpret_cast<PyObject *>(w);
}

int DW_init(PyObject *o, PyObject *args, PyObject *kwds) {
  static const char *const kw[] = {"dispatch_dict", nullptr};
  PyObject *a[1];
  if (tvb::ParseTupleArgs("__init__", args, kwds, kw, 1, 1, a) < 0) return -1;
  return SetDispatchDict(reinterpret_cast<DW *>(o), a[0]);
}

PyObject *DW_reduce(PyObject *self, PyObject *) {
  return Reduce(self, "_RestoreCDispatchWalker", DispatchState(reinterpret_cast<DW *>(self)));
}

PyObject *DW_setstate(PyObject *self, PyObject *state) {
  if (SetDispatchState(reinterpret_cast<DW *>(self), state, 0) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyMethodDef kDispatchMethods[] = {
    {"Walk", TVB_FAST(PyDispatchWalk), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"__reduce__", DW_reduce, METH_NOARGS, nullptr},
    {"__setstate__", DW_setstate, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr}};

// _RestoreCDispatchWalker(cls, state): cls.__new__(cls), then __setstate__.
PyObject *PyRestoreDispatchWalker(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"cls", "state", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("_RestoreCDispatchWalker", args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  if (!PyType_Check(a[0]) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(a[0]), &CDispatchWalker_Type)) {
    PyErr_Format(PyExc_TypeError, "_RestoreCDispatchWalker: %.200R is not a subclass of %.200s", a[0],
                 CDispatchWalker_Type.tp_name);
    return nullptr;
  }
  PyTypeObject *cls = reinterpret_cast<PyTypeObject *>(a[0]);
  PyObject *empty = PyTuple_New(0);
  PyObject *self = empty ? cls->tp_new(cls, empty, nullptr) : nullptr;
  Py_XDECREF(empty);
  if (!self) return nullptr;
  PyObject *r = PyObject_CallMethodOneArg(self, S("__setstate__"), a[1]);
  if (!r) {
    Py_DECREF(self);
    return nullptr;
  }
  Py_DECREF(r);
  return self;
}

}  // namespace

PyMethodDef kDispatchWalkerFunctions[] = {
    {"_RestoreCDispatchWalker", TP_FASTCALL(PyRestoreDispatchWalker), nullptr},
    {nullptr, nullptr, 0, nullptr},
};

void FillDispatchWalkerTable() {
  gCDispatchWalkerVtab.Walk = DispatchWalk;
  gCDispatchWalkerVtab._VisitNode = VisitNode;
}

int InitDispatchWalkerType() {
  PyTypeObject &dw = CDispatchWalker_Type;
  dw.tp_name = "tervan.treeprobe.CDispatchWalker";
  dw.tp_basicsize = sizeof(DW);
  dw.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE;
  dw.tp_new = DW_new;
  dw.tp_init = DW_init;
  dw.tp_traverse = DispatchTraverse;
  dw.tp_clear = DispatchClear;
  dw.tp_dealloc = tvb::DeallocByClear<DispatchRelease>;
  dw.tp_methods = kDispatchMethods;
  return 0;
}

}  // namespace treeprobe
