// The scan queues of the planner: _CSingleScanQueue (the scans of one scan
// name at one priority) and _CScanQueue (every single queue, the per-location
// bookkeeping, locations waiting for inspection or for data, visible
// documents and the location signals).
#include "tervan/passplanner/pp_util.h"

#include <initializer_list>

namespace passplanner {

namespace {

using Q = _CScanQueue;
using SQ = _CSingleScanQueue;
using Map = recencymap::CRecencyMap;

// ---------------------------------------------------------------------------
// Interned texts.

PyObject *s_loc, *s_scope_name, *s_scan_name, *s_priority;
// These pointers are null until InitQueueStrings has filled them. They serve as attribute names,
// method names and signal names, so no queue may be created or used before that call has
// succeeded.
PyObject *s_locations_added, *s_locations_removed;
PyObject *s_now_tree_branch_ready, *s_inspect_failed, *s_cleared, *s_changed, *s_active_document_changed;
PyObject *s_connect_while_alive, *s_idle_add, *s_idle_remove, *s_NoArgCallback;
PyObject *s_IsAsyncInspectLocation, *s_TreeBranchReady, *s_GetSingletons, *s_fGuiMgr;
PyObject *s_GetActiveDocument, *s_GetDocuments, *s_CSourceEditor, *s_fCache, *s_fLocation;
PyObject *s_CB_TreeBranchesNowReady, *s_CB_InspectFailed, *s_CB_LocReadyCleared;
PyObject *s_CB_SingletonChanged, *s_CB_ActiveDocChanged, *s_SignalEmitIdle;
PyObject *s_popitem, *s_format, *s_write, *s_stdout, *s_scan_without_order;
// A tuple of keyword names rather than a text: the vectorcall in CBActiveDocChanged takes its
// keywords in this form, with the values in the same order.
PyObject *s_kw_visible_only_include_help;  // ("visible_only", "include_help")

// Wildcard scope "*" as namefacts publishes it (borrowed from its variable).
inline PyObject *Wildcard() { return *gNamefacts.kWildcardScope; }

// ---------------------------------------------------------------------------
// Small helpers.

// Equality of two scope or scan names (str fast path).
int NamesEqual(PyObject *a, PyObject *b) {
  // Identity settles the common case, where both names are the same interned object, without
  // looking at the characters. Names that are not plain str fall through to Python's ==, which may
  // run code and fail; callers must therefore handle -1 as well as 0 and 1.
  if (a == b) return 1;
  if (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b)) return PyUnicode_Compare(a, b) == 0;
  return PyObject_RichCompareBool(a, b, Py_EQ);
}

// a < b for names (str fast path); 1/0/-1.
int NamesLess(PyObject *a, PyObject *b) {
  // This order is the one scope lists are sorted by. BisectLeft and GetSingleQueue both depend on
  // it, so a change here would make existing lists unsearchable.
  if (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b)) return PyUnicode_Compare(a, b) < 0;
  return PyObject_RichCompareBool(a, b, Py_LT);
}

// a > b for priorities (int fast path); 1/0/-1.
int PriorityGreater(PyObject *a, PyObject *b) {
  // A larger number means a less urgent scan, so a result of 1 says that a is the less urgent of
  // the two. Plain integers that fit a long long are compared in C; on overflow the values in va
  // and vb are meaningless and Python's own comparison decides.
  if (PyLong_CheckExact(a) && PyLong_CheckExact(b)) {
    int oa = 0, ob = 0;
    long long va = PyLong_AsLongLongAndOverflow(a, &oa), vb = PyLong_AsLongLongAndOverflow(b, &ob);
    if (!oa && !ob) return va > vb;
    PyErr_Clear();
  }
  return PyObject_RichCompareBool(a, b, Py_GT);
}

// The wildcard scope stands for the whole file. Scope lists, pending keys and completion counts
// treat it as covering the other scopes of the same location and scan name.
int IsWildcard(PyObject *name) { return NamesEqual(name, Wildcard()); }

// Unpacks `obj` into exactly n values (new references), with the
// interpreter's unpacking messages.
int Unpack(PyObject *obj, Py_ssize_t n, PyObject **out) {
  // Both lambdas set the exception and return -1, so they can be used directly in a return
  // statement.
  auto too_many = [n]() {
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
    return -1;
  };
  auto need_more = [](Py_ssize_t got) {
    // The precision in the format prints at most one character for the plural: one value found
    // gives "need more than 1 value to unpack", two give "need more than 2 values to unpack".
    PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", got, got == 1 ? "" : "s");
    return -1;
  };
  // Exact tuples and lists have a known size, so the length is checked before a reference is taken
  // and a failure has nothing to undo.
  if (PyTuple_CheckExact(obj) || PyList_CheckExact(obj)) {
    Py_ssize_t size = PySequence_Fast_GET_SIZE(obj);
    if (size > n) return too_many();
    if (size < n) return need_more(size);
    for (Py_ssize_t i = 0; i < n; i++) out[i] = NewRef(PySequence_Fast_GET_ITEM(obj, i));
    return 0;
  }
  // Other iterables are read one value at a time. Whatever was stored in out is released again on
  // a failure, so the caller owns n references after 0 and none after -1.
  Ref it(PyObject_GetIter(obj));
  if (!it) return -1;
  Py_ssize_t got = 0;
  for (; got < n; got++) {
    PyObject *v = PyIter_Next(it.get());
    if (!v) {
      for (Py_ssize_t j = 0; j < got; j++) Py_CLEAR(out[j]);
      return PyErr_Occurred() ? -1 : need_more(got);
    }
    out[got] = v;
  }
  // One further step is needed to tell a fitting iterable from one that is too long. It may also
  // raise, and then that exception is kept instead of the unpacking message.
  PyObject *extra = PyIter_Next(it.get());
  if (extra || PyErr_Occurred()) {
    Py_XDECREF(extra);
    for (Py_ssize_t j = 0; j < n; j++) Py_CLEAR(out[j]);
    return extra ? too_many() : -1;
  }
  return 0;
}

// Leftmost insertion point of `name` in an ascending list (bisect_left);
// -1 with an exception set.
Py_ssize_t BisectLeft(PyObject *list, PyObject *name) {
  // With the list a, c, e and the name c, the first middle is index 1; c is not less than c, so hi
  // becomes 1. Index 0 holds a, which is less, so lo becomes 1 and the result is 1. For d the
  // result is 2, the place where it would be inserted.
  Py_ssize_t lo = 0, hi = PyList_GET_SIZE(list);
  while (lo < hi) {
    Py_ssize_t mid = lo + (hi - lo) / 2;
    // Comparing names may run Python code that shortens the list, so the index is tested again in
    // each round rather than trusted from the size read at the start.
    if (mid >= PyList_GET_SIZE(list)) {
      PyErr_SetString(PyExc_IndexError, "list index out of range");
      return -1;
    }
    // The element is held during the comparison, because code run by the comparison could remove
    // it from the list and release it.
    Ref item(NewRef(PyList_GET_ITEM(list, mid)));
    int lt = NamesLess(item.get(), name);
    if (lt < 0) return -1;
    if (lt)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// Whether list[i] exists and equals name; 1/0/-1.
int ListHoldsAt(PyObject *list, Py_ssize_t i, PyObject *name) {
  // Follows a BisectLeft call: the insertion point may lie at the end of the list or at a
  // different name, and both mean that the name is absent. It is also used with index 0 to test
  // for the wildcard, which stands alone in its list.
  if (i < 0 || i >= PyList_GET_SIZE(list)) return 0;
  Ref item(NewRef(PyList_GET_ITEM(list, i)));
  return NamesEqual(item.get(), name);
}

// Builds the (scope, scan) keys of the pending dictionaries, among other pairs. The order of the
// two values matters, since a key with them swapped would simply not be found.
PyObject *MakeTuple2(PyObject *a, PyObject *b) { return PyTuple_Pack(2, a, b); }

// A new CScanItem (loc, scope_name, scan_name, priority): the named tuple's
// own construction, a tuple of its type holding the four values.
PyObject *MakeItem(PyObject *loc, PyObject *scope, PyObject *scan, PyObject *prio) {
  // The type is bound while the module is initialised; without it there is nothing to allocate.
  if (!gScanItemType) {
    PyErr_SetString(PyExc_RuntimeError, "tervan.passplanner is not initialised");
    return nullptr;
  }
  PyTypeObject *t = reinterpret_cast<PyTypeObject *>(gScanItemType);
  // Allocates the tuple subclass with four slots and fills them directly, which skips the
  // Python-level constructor. The slots must be filled in the order loc, scope_name, scan_name,
  // priority, because equality and hashing of the item depend on position.
  PyObject *o = t->tp_alloc(t, 4);
  if (!o) return nullptr;
  PyObject *vals[4] = {loc, scope, scan, prio};
  for (int i = 0; i < 4; i++) PyTuple_SET_ITEM(o, i, NewRef(vals[i]));
  return o;
}

// The fields of a scan item: a CScanItem is read in place, anything else by
// attribute. `which` holds indexes 0-3 (loc, scope_name, scan_name,
// priority) in the order they are read.
int ReadItemFields(PyObject *item, const int *which, int n, PyObject **out) {
  static PyObject **names[4] = {&s_loc, &s_scope_name, &s_scan_name, &s_priority};
  // Reading by position is allowed only for the exact type with four values. A subclass could
  // redefine an attribute, so it takes the slower path.
  bool fast = gScanItemType && Py_TYPE(item) == reinterpret_cast<PyTypeObject *>(gScanItemType) &&
              PyTuple_GET_SIZE(item) == 4;
  // The results follow the order of which and not the order of the item: with which = {1, 2},
  // out[0] is the scope name and out[1] the scan name. When an attribute fails, the values read
  // before it are released, so the caller has nothing to free after -1.
  for (int i = 0; i < n; i++) {
    out[i] = fast ? NewRef(PyTuple_GET_ITEM(item, which[i])) : PyObject_GetAttr(item, *names[which[i]]);
    if (!out[i]) {
      for (int j = 0; j < i; j++) Py_CLEAR(out[j]);
      return -1;
    }
  }
  return 0;
}

// Truth of a call result (consumed); -1 on failure.
int TruthOf(PyObject *r) {
  // Accepting null lets a call be wrapped directly, as in TruthOf(CallMethod(...)): a failed call
  // comes out as -1 with its exception still set. Callers that need no answer just test for a
  // negative result.
  if (!r) return -1;
  int t = PyObject_IsTrue(r);
  Py_DECREF(r);
  return t;
}

Py_ssize_t AsCount(PyObject *o) {
  // A count of -1 is ambiguous by itself, so callers ask PyErr_Occurred as well before they treat
  // it as a failure.
  Py_ssize_t v = PyLong_AsSsize_t(o);
  if (v == -1 && PyErr_Occurred()) return -1;
  return v;
}

// A new collections.defaultdict(int).
PyObject *NewCounts() {
  // Used for the completion counts and for the scan-name counts of a location. The code in this
  // file reads these dicts through the C API, which does not create missing entries, so a lookup
  // leaves the dict unchanged.
  if (!gDefaultDictType) {
    PyErr_SetString(PyExc_RuntimeError, "tervan.passplanner is not initialised");
    return nullptr;
  }
  return PyObject_CallOneArg(gDefaultDictType, reinterpret_cast<PyObject *>(&PyLong_Type));
}

// Sets the exception and returns null. Functions with an int result call it for the exception
// alone and then return -1 themselves.
PyObject *Broken(const char *what) {
  PyErr_Format(PyExc_TypeError, "scan queue bookkeeping holds an invalid %s", what);
  return nullptr;
}

// ---------------------------------------------------------------------------
// Field checks and lookups.

// Every container field of a queue has its type (false for an object made
// without __init__ or cleared by the collector).
int CheckReady(Q *self) {
  // Operations call this first, because the code after it uses the list, dict and set macros
  // without further checks. QueueNew and QueueClear put None in these fields, and None fails the
  // test, so such an object raises a RuntimeError instead of being read as the wrong type.
  if (PyList_CheckExact(self->_fOrderedQueues) && PyDict_Check(self->_fPerLocationInfo) &&
      PyDict_Check(self->_fPerScanNameCounts) && PyDict_Check(self->_fCompletedCount) &&
      PySet_Check(self->_fPendingLocationsAdded) && PySet_Check(self->_fPendingLocationsRemoved) &&
      PyDict_Check(self->_fWaitingForInspectByLoc) && PySet_Check(self->_fScanItemsWaitingForData) &&
      PySet_Check(self->_fVisibleDocLocs) && PyDict_Check(self->_fWholeFilesToCheck))
    return 0;
  PyErr_SetString(PyExc_RuntimeError, "_CScanQueue is not initialised");
  return -1;
}

// The queue's map, held in *hold for as long as the caller uses it; null
// with an exception for a queue made without __init__.
Map *MapOf(SQ *q, Ref *hold) {
  // The check against the map type covers both null and None, the two values the field can have
  // outside the initialised state. The hold keeps the map alive when code run by a key comparison
  // destroys or clears the queue in the middle of an operation.
  PyObject *m = reinterpret_cast<PyObject *>(q->fOrderedDict);
  if (m && PyObject_TypeCheck(m, gRecency.type)) {
    hold->reset(NewRef(m));
    return reinterpret_cast<Map *>(m);
  }
  PyErr_SetString(PyExc_AttributeError, "'NoneType' object has no attribute 'get'");
  return nullptr;
}

// Operations on the queue's container fields. The container is held for the
// call: hashing and comparing keys runs their code, which may replace the
// field (and release the container) meanwhile.
PyObject *FieldGet(PyObject *field, PyObject *key) {  // new reference; null, with or without an exception
  // The value is returned with its own reference, since the entry may be replaced as soon as other
  // code runs. A null result without an exception means that the key is absent; callers must ask
  // PyErr_Occurred to tell the two apart.
  Ref d(NewRef(field));
  PyObject *v = PyDict_GetItemWithError(d.get(), key);
  return v ? NewRef(v) : nullptr;
}
int FieldSet(PyObject *field, PyObject *key, PyObject *value) {
  Ref d(NewRef(field));
  return PyDict_SetItem(d.get(), key, value);
}
int FieldDel(PyObject *field, PyObject *key) {
  // Raises KeyError for a missing key, so callers look the entry up first.
  Ref d(NewRef(field));
  return PyDict_DelItem(d.get(), key);
}
int FieldHas(PyObject *field, PyObject *key) {
  Ref d(NewRef(field));
  return PyDict_Contains(d.get(), key);
}
int FieldSetHas(PyObject *field, PyObject *key) {
  Ref d(NewRef(field));
  return PySet_Contains(d.get(), key);
}
int FieldSetAdd(PyObject *field, PyObject *key) {
  Ref d(NewRef(field));
  return PySet_Add(d.get(), key);
}
int FieldSetDiscard(PyObject *field, PyObject *key) {
  Ref d(NewRef(field));
  return PySet_Discard(d.get(), key);
}
int FieldSetUpdate(PyObject *field, PyObject *iterable) {
  // Adds the elements of the iterable to the set in place, so the set object in the field stays
  // the same.
  Ref d(NewRef(field));
  return _PySet_Update(d.get(), iterable);
}

PyObject *MapGet(Map *m, PyObject *key, int move_to_first) {
  // The leading 1 in the option struct says that one optional argument is given. With
  // move_to_first set, a location that is present also goes to the front of its queue, so this
  // read can change the scanning order.
  recencymap::CRecencyMap_get_opt opt = {1, move_to_first};
  // None is passed as the default, which is how callers see that a location has no scope list in
  // this queue.
  return m->vtab->get(m, key, Py_None, 0, &opt);
}
// Passes no options, for a lookup that does not ask for the location to be moved.
PyObject *MapGetDefault(Map *m, PyObject *key) { return m->vtab->get(m, key, Py_None, 0, nullptr); }
int MapSet(Map *m, PyObject *key, PyObject *value, int first) {
  // The option places the location at the front when first is set. The list handed over as value
  // is later edited in place through the map, so it must not be shared with another queue.
  recencymap::CRecencyMap_Set_opt opt = {1, first};
  PyObject *r = m->vtab->Set(m, key, value, 0, &opt);
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}
Py_ssize_t MapLen(Map *m) { return static_cast<Py_ssize_t>(m->vtab->length(m, 0)); }

// The single queue at position i of the list (new reference), null at the
// end (no exception) or with an exception for an element of another type.
SQ *QueueAt(PyObject *list, Py_ssize_t i) {
  // Reaching the end is no error. Loops therefore stop on null and then ask PyErr_Occurred whether
  // an element of the wrong type was the cause. The size is read on each call, so a list that
  // changes during a walk is not read past its end.
  if (i >= PyList_GET_SIZE(list)) return nullptr;
  PyObject *o = PyList_GET_ITEM(list, i);
  if (!PyObject_TypeCheck(o, &SingleScanQueue_Type)) {
    PyErr_Format(PyExc_TypeError, "Expected _CSingleScanQueue, got %.200s", Py_TYPE(o)->tp_name);
    return nullptr;
  }
  Py_INCREF(o);
  return reinterpret_cast<SQ *>(o);
}

// The per-location entry of loc: 1 with *entry a new reference to the
// checked 2-tuple (scan-name counts, pending dict), 0 when absent, -1.
int LocEntry(Q *self, PyObject *loc, PyObject **entry) {
  // The output is written only when the result is 1. Callers start with a null pointer and wrap it
  // in a Ref, which then either owns the entry or owns nothing.
  Ref e(FieldGet(self->_fPerLocationInfo, loc));
  if (!e) return PyErr_Occurred() ? -1 : 0;
  if (e.get() == Py_None) return 0;
  PyObject *t = e.get();
  // The two dicts are checked here once, so that Counts and Pending can take them out of the tuple
  // without a test.
  if (!PyTuple_CheckExact(t) || PyTuple_GET_SIZE(t) != 2 || !PyDict_Check(PyTuple_GET_ITEM(t, 0)) ||
      !PyDict_Check(PyTuple_GET_ITEM(t, 1))) {
    Broken("per-location entry");
    return -1;
  }
  *entry = e.release();
  return 1;
}
// Both accessors return borrowed pointers that live as long as the entry tuple, so the caller must
// keep its reference to the entry while using them, even after the entry has been deleted from
// _fPerLocationInfo.
inline PyObject *Counts(PyObject *entry) { return PyTuple_GET_ITEM(entry, 0); }
inline PyObject *Pending(PyObject *entry) { return PyTuple_GET_ITEM(entry, 1); }

// The waiting-for-inspection entry of loc: 1 with *entry (new reference,
// a checked 2-tuple (set, check priority)), 0 when absent, -1.
int WaitEntry(Q *self, PyObject *loc, PyObject **entry) {
  // The set holds scan items with their own priorities. The second value is the priority of a
  // whole-file check that is to follow the inspection, or None when no check was asked for.
  Ref e(FieldGet(self->_fWaitingForInspectByLoc, loc));
  if (!e) return PyErr_Occurred() ? -1 : 0;
  if (e.get() == Py_None) return 0;
  PyObject *t = e.get();
  if (!PyTuple_CheckExact(t) || PyTuple_GET_SIZE(t) != 2 || !PySet_Check(PyTuple_GET_ITEM(t, 0))) {
    Broken("waiting entry");
    return -1;
  }
  *entry = e.release();
  return 1;
}

// Whether loc has a waiting-for-inspection entry; 1/0/-1.
int HasWaitEntry(Q *self, PyObject *loc) { return FieldHas(self->_fWaitingForInspectByLoc, loc); }

// Calls a method of an object with positional arguments; new reference.
PyObject *CallMethod(PyObject *obj, PyObject *name, std::initializer_list<PyObject *> args) {
  // Room for the object and up to seven arguments. The object itself is the first element and is
  // included in n, as a vectorcall of a method requires.
  PyObject *a[8];
  size_t n = 0;
  a[n++] = obj;
  for (PyObject *x : args) a[n++] = x;
  return PyObject_VectorcallMethod(name, a, n, nullptr);
}

// ---------------------------------------------------------------------------
// Forward declarations of the table operations.

PyObject *DestroyImpl(Q *self, int);
// The unnamed int at the end of these signatures is 1 when the call comes from a Python-visible
// form and 0 when it comes from another operation here. The definitions below do not use it, but
// it has to stay because the functions are stored in gScanQueueVtab.
PyObject *UpdateForVisibleDocuments(Q *self, PyObject *active_loc, PyObject *visible_locs, int);
PyObject *MoveScansBetweenQueues(Q *self, PyObject *loc, PyObject *names_to_move, SQ *from_queue, SQ *to_queue,
                                 int);
PyObject *CBActiveDocChanged(Q *self, int);
PyObject *CBSingletonChanged(Q *self, int);
// Option structs begin with n, the number of optional arguments given. A null pointer or a smaller
// n selects the default, so a value stored in a field beyond n has no effect.
int Empty(Q *self, int, const EmptyOpt *opt);
int LocationInQueue(Q *self, PyObject *loc, int, const LocationInQueueOpt *opt);
PyObject *GetPendingDictForLoc(Q *self, PyObject *loc, int);
PyObject *MoveScansForLocToWaitingForInspect(Q *self, PyObject *loc, int,
                                             const MoveScansForLocToWaitingForInspectOpt *opt);
Py_ssize_t GetFileCount(Q *self, PyObject *scan_name, PyObject *priority, int);
Py_ssize_t GetWaitingCount(Q *self, int);
PyObject *AddScanToPerLocationMap(Q *self, PyObject *loc, PyObject *scope, PyObject *scan, PyObject *prio, int);
int RemoveScanFromPerLocationMap(Q *self, PyObject *loc, PyObject *scope, PyObject *scan, PyObject *prio, int);
PyObject *FindScanPriority(Q *self, PyObject *loc, PyObject *scope, PyObject *scan, int);
PyObject *SetScansToOrder(Q *self, PyObject *scans_to_order, int);
SQ *GetSingleQueue(Q *self, PyObject *scan_name, Py_ssize_t priority, int);
PyObject *AddScanPairs(Q *self, PyObject *pair_seq, PyObject *scan_name, int, const AddScanPairsOpt *opt);
PyObject *PopWholeFilesToCheck(Q *self, int, const PopWholeFilesToCheckOpt *opt);
PyObject *AddItemsWaitingForInspect(Q *self, PyObject *loc, PyObject *item_seq, int);
PyObject *SetWholeFileCheckWaitingForInspect(Q *self, PyObject *loc, PyObject *prio, int);
PyObject *AddReadyScanPairs(Q *self, PyObject *ready_pair_list, PyObject *scan_name, Py_ssize_t priority,
                            int add_to_check, int);
PyObject *FirstOrNone(Q *self, int);
PyObject *First(Q *self, int);
PyObject *GetScanCount(Q *self, PyObject *scan_item, int);
PyObject *ScanCompleted(Q *self, PyObject *scan_item, int);
int RemoveScanTriple(Q *self, PyObject *scan_triple, int, const RemoveScanTripleOpt *opt);
PyObject *RemoveAllForLocations(Q *self, PyObject *loc_seq, int, const RemoveAllForLocationsOpt *opt);
PyObject *Clear(Q *self, int);
PyObject *CBTreeBranchesNowReady(Q *self, PyObject *data, PyObject *ready_set, int);
PyObject *CBInspectFailed(Q *self, PyObject *loc_data_cache, PyObject *loc_set, int);
PyObject *CBLocReadyCleared(Q *self, PyObject *loc_data_cache, int);
PyObject *StartWaitingForData(Q *self, PyObject *scan_item, int);
PyObject *FinishedWaitingForData(Q *self, PyObject *scan_item, int);
PyObject *UpdatePendingSets(Q *self, PyObject *added_set, PyObject *removed_set, int);
PyObject *SignalEmitIdle(Q *self, int);
int IsTreeBranchReady(Q *self, PyObject *leaf_loc, int);

// RemoveScanTriple with its arguments as separate values (the triple is
// built for the call).
int RemoveTriple(Q *self, PyObject *loc, PyObject *scope, PyObject *scan, PyObject *prio, int remove_waiting) {
  Ref triple(PyTuple_Pack(3, loc, scope, scan));
  if (!triple) return -1;
  // Both options count as given. A priority of None still makes RemoveScanTriple look the priority
  // up.
  RemoveScanTripleOpt opt = {2, prio, remove_waiting};
  return RemoveScanTriple(self, triple.get(), 0, &opt);
}

// Takes a scan out of the queue wherever it is. RemoveScanTriple with
// remove_waiting true works only on the parked scans of a location that has
// a waiting entry, so a location that was parked and has since been queued
// again would keep the queued scan: the queued one is removed as well.
int RemoveTripleEverywhere(Q *self, PyObject *loc, PyObject *scope, PyObject *scan, PyObject *prio,
                           int remove_waiting) {
  // The waiting entry has to be looked for before the first removal, since that removal deletes
  // the entry when its last parked item goes, and the need for a second pass would then be missed.
  int had_waiting = remove_waiting ? HasWaitEntry(self, loc) : 0;
  if (had_waiting < 0) return -1;
  // Without a waiting entry remove_waiting changes nothing (saves a lookup).
  int r = RemoveTriple(self, loc, scope, scan, prio, had_waiting);
  if (r < 0 || !had_waiting) return r;
  // The first pass ended at the parked items. This one runs with remove_waiting off and so goes on
  // to the queued copy, at the same priority.
  int r2 = RemoveTriple(self, loc, scope, scan, prio, 0);
  if (r2 < 0) return -1;
  return r || r2;
}

// ---------------------------------------------------------------------------
// _CSingleScanQueue

// The single queue's table: CDestroyable's three slots.
destroyable::CDestroyable_vtab gSingleQueueVtab = {};

int SingleInitFields(SQ *self, PyObject *scan_name, PyObject *priority, PyObject *order) {
  Py_ssize_t prio, ord;
  // Conversions and the new map come first, so a bad argument leaves the queue with its former
  // name, priority and map.
  if (tvb::AsSsize(priority, &prio) < 0 || tvb::AsSsize(order, &ord) < 0) return -1;
  PyObject *m = PyObject_CallNoArgs(reinterpret_cast<PyObject *>(gRecency.type));
  if (!m) return -1;
  Py_INCREF(scan_name);
  Py_SETREF(self->fScanName, scan_name);
  self->fPriority = prio;
  self->fOrder = ord;
  // The new map is stored before the old one is released, because releasing it can run code that
  // looks at this queue.
  PyObject *old = reinterpret_cast<PyObject *>(self->fOrderedDict);
  self->fOrderedDict = reinterpret_cast<Map *>(m);
  Py_XDECREF(old);
  return 0;
}

// Gives the base an empty tuple of signal names: a single queue emits nothing itself, and the
// location signals belong to _CScanQueue.
int InitNoSignals(PyObject *self) {
  Ref none(PyTuple_New(0));
  if (!none) return -1;
  return destroyable::InitBase(&gDestroyable, self, none.get());
}

// The fields get None instead of null, so an object created without __init__ can be read from
// Python, and MapOf turns its use as a queue into an exception.
PyObject *SingleNew(PyTypeObject *type, PyObject *args, PyObject *kwds) {
  PyObject *o = gDestroyable.type->tp_new(type, args, kwds);
  if (!o) return nullptr;
  SQ *q = reinterpret_cast<SQ *>(o);
  q->base.vtab = &gSingleQueueVtab;
  q->fScanName = NewRef(Py_None);
  q->fPriority = 0;
  q->fOrder = 0;
  q->fOrderedDict = reinterpret_cast<Map *>(NewRef(Py_None));
  return o;
}

// All three arguments are required. The base is set up before the fields, and running __init__
// again gives the queue a new, empty map.
int SingleInit(PyObject *self, PyObject *args, PyObject *kwds) {
  static const char *const kw[] = {"scan_name", "priority", "order", nullptr};
  PyObject *a[3];
  if (tvb::ParseTupleArgs("__init__", args, kwds, kw, 3, 3, a) < 0) return -1;
  if (InitNoSignals(self) < 0) return -1;
  return SingleInitFields(reinterpret_cast<SQ *>(self), a[0], a[1], a[2]);
}

// The scan name and the map are the references this class adds. The base reports its own, so
// leaving out that call would hide cycles that run through signal handlers.
int SingleTraverse(PyObject *self, visitproc visit, void *arg) {
  SQ *q = reinterpret_cast<SQ *>(self);
  Py_VISIT(q->fScanName);
  Py_VISIT(reinterpret_cast<PyObject *>(q->fOrderedDict));
  return destroyable::TraverseBase(&gDestroyable, self, visit, arg);
}

// Breaks reference cycles by putting None in the fields, not null, because methods may still be
// called on the object before it is finally released.
int SingleClear(PyObject *self) {
  SQ *q = reinterpret_cast<SQ *>(self);
  Py_SETREF(q->fScanName, NewRef(Py_None));
  PyObject *old = reinterpret_cast<PyObject *>(q->fOrderedDict);
  q->fOrderedDict = reinterpret_cast<Map *>(NewRef(Py_None));
  Py_XDECREF(old);
  return destroyable::ClearBase(&gDestroyable, self);
}

void SingleDealloc(PyObject *self) {
  // Untracking comes first, so that a collection started by the releases below does not visit a
  // half-dismantled object. DeallocBase comes last because it ends the life of the object.
  PyObject_GC_UnTrack(self);
  SQ *q = reinterpret_cast<SQ *>(self);
  Py_CLEAR(q->fScanName);
  PyObject *m = reinterpret_cast<PyObject *>(q->fOrderedDict);
  q->fOrderedDict = nullptr;
  Py_XDECREF(m);
  destroyable::DeallocBase(&gDestroyable, self);
}

PyObject *SingleReduce(PyObject *self, PyObject *) {
  SQ *q = reinterpret_cast<SQ *>(self);
  // The four values are in the order that SingleSetState reads them: name, priority, order, map.
  Ref state(Py_BuildValue("(OnnO)", q->fScanName ? q->fScanName : Py_None, q->fPriority, q->fOrder,
                          q->fOrderedDict ? reinterpret_cast<PyObject *>(q->fOrderedDict) : Py_None));
  if (!state) return nullptr;
  return tvb::ReduceWith(gModule, "_Restore_CSingleScanQueue", self, state.get());
}

PyObject *SingleSetState(PyObject *self, PyObject *state) {
  PyObject *a[4];
  // The state is checked completely, and the two numbers are converted, before a field is changed;
  // a rejected state leaves the queue as it was.
  if (!PyTuple_Check(state) || PyTuple_GET_SIZE(state) != 4 ||
      !PyObject_TypeCheck(PyTuple_GET_ITEM(state, 3), gRecency.type)) {
    PyErr_SetString(PyExc_ValueError, "invalid state of _CSingleScanQueue");
    return nullptr;
  }
  for (int i = 0; i < 4; i++) a[i] = PyTuple_GET_ITEM(state, i);
  SQ *q = reinterpret_cast<SQ *>(self);
  Py_ssize_t prio, ord;
  if (tvb::AsSsize(a[1], &prio) < 0 || tvb::AsSsize(a[2], &ord) < 0) return nullptr;
  // An object being restored has not been through __init__, so its base has no signal table yet.
  // One that is already initialised keeps its table.
  if (!q->base.fSignalCatchers && InitNoSignals(self) < 0) return nullptr;
  Py_SETREF(q->fScanName, NewRef(a[0]));
  q->fPriority = prio;
  q->fOrder = ord;
  PyObject *old = reinterpret_cast<PyObject *>(q->fOrderedDict);
  q->fOrderedDict = reinterpret_cast<Map *>(NewRef(a[3]));
  Py_XDECREF(old);
  Py_RETURN_NONE;
}

PyMethodDef kSingleMethods[] = {
    {"__reduce__", SingleReduce, METH_NOARGS, nullptr},
    {"__setstate__", SingleSetState, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Read-only, because the name, priority and order decide the queue's place in _fOrderedQueues;
// changing them in place would break the sorting that GetSingleQueue walks along.
PyMemberDef kSingleMembers[] = {
    {"fScanName", T_OBJECT, offsetof(SQ, fScanName), READONLY, nullptr},
    {"fPriority", T_PYSSIZET, offsetof(SQ, fPriority), READONLY, nullptr},
    {"fOrder", T_PYSSIZET, offsetof(SQ, fOrder), READONLY, nullptr},
    {"fOrderedDict", T_OBJECT, offsetof(SQ, fOrderedDict), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// A new single queue (the class called with the three values).
SQ *NewSingleQueue(PyObject *scan_name, Py_ssize_t priority, Py_ssize_t order) {
  // Builds the queue without going through Python argument parsing. Until the final release the
  // Ref owns the object, so each early return frees it together with what it already holds.
  Ref args(PyTuple_New(0));
  if (!args) return nullptr;
  Ref o(SingleNew(&SingleScanQueue_Type, args.get(), nullptr));
  if (!o || InitNoSignals(o.get()) < 0) return nullptr;
  SQ *q = reinterpret_cast<SQ *>(o.get());
  PyObject *m = PyObject_CallNoArgs(reinterpret_cast<PyObject *>(gRecency.type));
  if (!m) return nullptr;
  Py_SETREF(q->fScanName, NewRef(scan_name));
  q->fPriority = priority;
  q->fOrder = order;
  PyObject *old = reinterpret_cast<PyObject *>(q->fOrderedDict);
  q->fOrderedDict = reinterpret_cast<Map *>(m);
  Py_XDECREF(old);
  return reinterpret_cast<SQ *>(o.release());
}

// ---------------------------------------------------------------------------
// _CScanQueue: the model (construction, order numbers, single queues,
// priorities, the per-location map).

PyObject **OwnFields(Q *self) { return &self->_fScansToOrder; }
// Counts the object fields from _fScansToOrder to _fWholeFilesToCheck. Construction, traversal,
// clearing, release and the saved state all walk them as one array, so a new field must lie in
// that range and this number must grow with it.
constexpr int kNumOwnFields = 15;
// Fifteen pointers in a row put the last one 14 pointers after the first. A field of another size
// in between, or a field added without adjusting the count, stops the build here.
static_assert(offsetof(Q, _fWholeFilesToCheck) == offsetof(Q, _fScansToOrder) + 14 * sizeof(PyObject *));

void SetField(PyObject **f, PyObject *v) {
  // Takes over the reference in v. The field already holds the new value when the old one is
  // released, so code that runs during the release does not find a dead pointer.
  PyObject *old = *f;
  *f = v;
  Py_XDECREF(old);
}

PyObject *QueueNew(PyTypeObject *type, PyObject *args, PyObject *kwds) {
  PyObject *o = gDestroyable.type->tp_new(type, args, kwds);
  if (!o) return nullptr;
  Q *q = reinterpret_cast<Q *>(o);
  // Points at the base part of the queue's own table, so that code which knows the object only as
  // the base class reaches this class's entries.
  q->base.vtab = &gScanQueueVtab.base;
  q->fAnyAsyncInspectLocation = 0;
  PyObject **f = OwnFields(q);
  // With None in the container fields CheckReady fails, which is how the operations recognise an
  // object whose __init__ has not run.
  for (int i = 0; i < kNumOwnFields; i++) f[i] = NewRef(Py_None);
  return o;
}

// Connects a signal of `emitter` to a handler through its connect_while_alive,
// with the queue as owner.
int ConnectWhileAlive(PyObject *emitter, PyObject *signal, PyObject *handler, PyObject *owner) {
  // The owner is passed so that the connection can end with the queue. The value returned by the
  // emitter is dropped; only a failure counts.
  return TruthOf(CallMethod(emitter, s_connect_while_alive, {signal, handler, owner})) < 0 ? -1 : 0;
}

// widgetglue.NoArgCallback(bound method `name` of self).
PyObject *NoArgHandler(PyObject *self, PyObject *name) {
  // Wraps the bound method for signals whose arguments the handler does not take: both
  // _CB_SingletonChanged and _CB_ActiveDocChanged are called without arguments.
  Ref glue(ModuleGlobal("widgetglue"));
  if (!glue) return nullptr;
  Ref bound(PyObject_GetAttr(self, name));
  if (!bound) return nullptr;
  return CallMethod(glue.get(), s_NoArgCallback, {bound.get()});
}

int QueueInit(PyObject *me, PyObject *args, PyObject *kwds) {
  static const char *const kw[] = {"location_data_cache", nullptr};
  PyObject *a[1];
  if (tvb::ParseTupleArgs("__init__", args, kwds, kw, 1, 1, a) < 0) return -1;
  Q *self = reinterpret_cast<Q *>(me);
  // 1. The base with the two signals.
  Ref signals(PyTuple_Pack(2, s_locations_added, s_locations_removed));
  if (!signals || destroyable::InitBase(&gDestroyable, me, signals.get()) < 0) return -1;
  // 2. The model.
  self->fAnyAsyncInspectLocation = 0;
  // These nine values belong to the first nine fields in dst. _fSignalEmitIdle starts as None,
  // which means that no idle call is scheduled, and the last value is the cache passed by the
  // caller.
  PyObject *vals[9] = {PyDict_New(), PyList_New(0), PyDict_New(), PyDict_New(),
                       NewCounts(),
                       PySet_New(nullptr), PySet_New(nullptr), NewRef(Py_None), NewRef(a[0])};
  PyObject **dst[9] = {&self->_fScansToOrder,        &self->_fOrderedQueues,        &self->_fPerLocationInfo,
                       &self->_fPerScanNameCounts,   &self->_fCompletedCount,       &self->_fPendingLocationsAdded,
                       &self->_fPendingLocationsRemoved, &self->_fSignalEmitIdle, &self->_fLocationDataCache};
  bool ok = true;
  for (int i = 0; i < 9; i++) {
    // A value that could not be created is replaced by None, so the loop sets all the fields
    // before the failure is reported and leaves no null behind.
    if (!vals[i]) ok = false;
    SetField(dst[i], vals[i] ? vals[i] : NewRef(Py_None));
  }
  if (!ok) {
    if (!PyErr_Occurred()) PyErr_NoMemory();
    return -1;
  }
  // 3. The location data cache's signals.
  struct {
    // Names the signal of the location data cache and the method that receives it.
    // _CB_TreeBranchesNowReady is the one that brings parked scans back into the queues.
    PyObject *signal, *handler;
  } conns[3] = {{s_now_tree_branch_ready, s_CB_TreeBranchesNowReady},
                {s_inspect_failed, s_CB_InspectFailed},
                {s_cleared, s_CB_LocReadyCleared}};
  for (auto &c : conns) {
    // The handler is fetched from the Python object as an ordinary bound method, since the emitter
    // calls it through Python.
    Ref bound(PyObject_GetAttr(me, c.handler));
    if (!bound || ConnectWhileAlive(a[0], c.signal, bound.get(), me) < 0) return -1;
  }
  // 4. Visible documents and the waiting tables.
  PyObject *vals2[5] = {NewRef(Py_None), PySet_New(nullptr), PyDict_New(), PySet_New(nullptr), NewRef(Py_None)};
  PyObject **dst2[5] = {&self->_fActiveDocLoc, &self->_fVisibleDocLocs, &self->_fWaitingForInspectByLoc,
                        &self->_fScanItemsWaitingForData, &self->_fGuiMgr};
  for (int i = 0; i < 5; i++) {
    if (!vals2[i]) ok = false;
    SetField(dst2[i], vals2[i] ? vals2[i] : NewRef(Py_None));
  }
  if (!ok) return -1;
  // 5. The singleton registry's "changed", to find the GUI manager.
  {
    // The GUI manager may not exist when the queue is made. The queue therefore listens for
    // changes of the registry and lets CBSingletonChanged pick the manager up when it appears.
    Ref singleton(ModuleGlobal("singleton"));
    if (!singleton) return -1;
    Ref registry(CallMethod(singleton.get(), s_GetSingletons, {}));
    if (!registry) return -1;
    Ref cb(NoArgHandler(me, s_CB_SingletonChanged));
    if (!cb || ConnectWhileAlive(registry.get(), s_changed, cb.get(), me) < 0) return -1;
  }
  // 6. Whole-file checks.
  PyObject *wf = PyDict_New();
  if (!wf) return -1;
  SetField(&self->_fWholeFilesToCheck, wf);
  return 0;
}

// Visits the whole field range. The single queues and their maps are reached through the list in
// it and are visited by their own type.
int QueueTraverse(PyObject *self, visitproc visit, void *arg) {
  PyObject **f = OwnFields(reinterpret_cast<Q *>(self));
  for (int i = 0; i < kNumOwnFields; i++) Py_VISIT(f[i]);
  return destroyable::TraverseBase(&gDestroyable, self, visit, arg);
}

// Leaves None in each field, so an operation called on the object afterwards fails in CheckReady
// and not on a null pointer.
int QueueClear(PyObject *self) {
  PyObject **f = OwnFields(reinterpret_cast<Q *>(self));
  for (int i = 0; i < kNumOwnFields; i++) SetField(&f[i], NewRef(Py_None));
  return destroyable::ClearBase(&gDestroyable, self);
}

void QueueDealloc(PyObject *self) {
  // Same order as for a single queue: untrack, release the fields, then let the base finish the
  // object.
  PyObject_GC_UnTrack(self);
  PyObject **f = OwnFields(reinterpret_cast<Q *>(self));
  for (int i = 0; i < kNumOwnFields; i++) Py_CLEAR(f[i]);
  destroyable::DeallocBase(&gDestroyable, self);
}

PyObject *QueueReduce(PyObject *me, PyObject *) {
  Q *self = reinterpret_cast<Q *>(me);
  // One slot more than there are fields: slot 0 holds the async flag, and field i goes to slot i +
  // 1, which makes 16 values. QueueSetState depends on this layout.
  Ref state(PyTuple_New(kNumOwnFields + 1));
  if (!state) return nullptr;
  PyTuple_SET_ITEM(state.get(), 0, PyBool_FromLong(self->fAnyAsyncInspectLocation));
  PyObject **f = OwnFields(self);
  for (int i = 0; i < kNumOwnFields; i++) PyTuple_SET_ITEM(state.get(), i + 1, NewRef(f[i] ? f[i] : Py_None));
  return tvb::ReduceWith(gModule, "_Restore_CScanQueue", me, state.get());
}

PyObject *QueueSetState(PyObject *me, PyObject *state) {
  Q *self = reinterpret_cast<Q *>(me);
  // A state of another length cannot be matched to the fields, so it is refused before an element
  // is read.
  if (!PyTuple_Check(state) || PyTuple_GET_SIZE(state) != kNumOwnFields + 1) {
    PyErr_SetString(PyExc_ValueError, "invalid state of _CScanQueue");
    return nullptr;
  }
  // Skips the flag, so that v[i] corresponds to field i.
  PyObject *const *v = &PyTuple_GET_ITEM(state, 1);
  PyObject *sto = v[0];
  // Tests the same container types as CheckReady, plus the order dict, which may also be None.
  // Fields 7, 8, 11 and 13 may hold any object, so they are not tested: the idle id, the cache,
  // the active location and the GUI manager.
  bool valid = (sto == Py_None || PyDict_CheckExact(sto)) && PyList_CheckExact(v[1]) && PyDict_Check(v[2]) &&
               PyDict_Check(v[3]) && PyDict_Check(v[4]) && PySet_Check(v[5]) && PySet_Check(v[6]) &&
               PyDict_Check(v[9]) && PySet_Check(v[10]) && PySet_Check(v[12]) && PyDict_Check(v[14]);
  // QueueAt would raise for a foreign element much later, in the middle of an operation, so a list
  // that contains one is refused here.
  for (Py_ssize_t i = 0; valid && i < PyList_GET_SIZE(v[1]); i++)
    valid = PyObject_TypeCheck(PyList_GET_ITEM(v[1], i), &SingleScanQueue_Type);
  if (!valid) {
    PyErr_SetString(PyExc_ValueError, "invalid state of _CScanQueue");
    return nullptr;
  }
  // Evaluating the flag may fail, which is why it is done before the first change to the object.
  int flag = PyObject_IsTrue(PyTuple_GET_ITEM(state, 0));
  if (flag < 0) return nullptr;
  // The base needs its two signal names before UpdatePendingSets can lead to an emission, and a
  // restored object has not been through QueueInit.
  if (!self->base.fSignalCatchers) {
    Ref signals(PyTuple_Pack(2, s_locations_added, s_locations_removed));
    if (!signals || destroyable::InitBase(&gDestroyable, me, signals.get()) < 0) return nullptr;
  }
  self->fAnyAsyncInspectLocation = flag;
  PyObject **f = OwnFields(self);
  // The containers are taken over as they are, without copying, so the state tuple and the queue
  // share them afterwards.
  for (int i = 0; i < kNumOwnFields; i++) SetField(&f[i], NewRef(v[i]));
  Py_RETURN_NONE;
}

// SetScansToOrder(scans_to_order)
PyObject *SetScansToOrder(Q *self, PyObject *scans_to_order, int) {
  // None is accepted here but makes GetSingleQueue raise, so a dict has to be set before scans are
  // added. Set it before queues exist as well: a queue keeps the order number it was made with,
  // and a number changed later no longer matches it.
  if (scans_to_order != Py_None && !PyDict_CheckExact(scans_to_order)) {
    tvb::RaiseExpected("dict", scans_to_order);
    return nullptr;
  }
  Py_INCREF(scans_to_order);
  SetField(&self->_fScansToOrder, scans_to_order);
  Py_RETURN_NONE;
}

// "Scan without order: " and the scan name, through the interpreter's print.
int PrintWithoutOrder(PyObject *scan_name) {
  // The text is printed through Python's print function, so it goes wherever sys.stdout points at
  // the time, including a replacement made by the program.
  Ref text(textkit::api.AsStr(scan_name, 0, nullptr));
  if (!text) return -1;
  Ref line(PyNumber_Add(s_scan_without_order, text.get()));
  if (!line) return -1;
  PyObject *print = PyDict_GetItemString(PyEval_GetBuiltins(), "print");  // borrowed
  if (!print) {
    PyErr_SetString(PyExc_NameError, "name 'print' is not defined");
    return -1;
  }
  return TruthOf(PyObject_CallOneArg(print, line.get())) < 0 ? -1 : 0;
}

// _GetSingleQueue(scan_name, priority)
SQ *GetSingleQueue(Q *self, PyObject *scan_name, Py_ssize_t priority, int) {
  if (CheckReady(self) < 0) return nullptr;
  Ref order_map(NewRef(self->_fScansToOrder));
  // 1. A scan name without an order number is reported while assertions run.
  if (tvb::AssertionsEnabled()) {
    int has = PySequence_Contains(order_map.get(), scan_name);
    if (has < 0) return nullptr;
    if (!has && PrintWithoutOrder(scan_name) < 0) return nullptr;
  }
  // 2. Its order number.
  Py_ssize_t order = 0;
  if (order_map.get() == Py_None) {
    PyErr_SetString(PyExc_AttributeError, "'NoneType' object has no attribute 'get'");
    return nullptr;
  }
  {
    // A missing name leaves order at 0. The value is held during the conversion, since converting
    // an arbitrary object may run code that changes the dict.
    PyObject *o = PyDict_GetItemWithError(order_map.get(), scan_name);
    if (!o && PyErr_Occurred()) return nullptr;
    if (o) {
      Ref keep(NewRef(o));
      if (tvb::AsSsize(o, &order) < 0) return nullptr;
    }
  }
  // 3. The walk: the list stays ascending by (priority, order, scan name).
  Ref list(NewRef(self->_fOrderedQueues));
  // Take the queues (10, 1, a), (10, 2, b) and (20, 0, c) and a request for priority 10, order 2,
  // name ab. Position 0 has a smaller order and is passed; at position 1 the numbers are equal and
  // ab sorts before b, so the walk stops and the new queue is inserted at 1.
  Py_ssize_t pos = 0;
  for (;; pos++) {
    SQ *q = QueueAt(list.get(), pos);
    if (!q) {
      if (PyErr_Occurred()) return nullptr;
      break;
    }
    Ref keep(reinterpret_cast<PyObject *>(q));
    // The first queue that sorts after the request ends the search. As the list is sorted, no
    // match can follow, and this position is where the new queue belongs.
    if (priority < q->fPriority || (priority == q->fPriority && order < q->fOrder)) break;
    if (priority == q->fPriority && order == q->fOrder) {
      Ref qname(NewRef(q->fScanName));
      int eq = NamesEqual(qname.get(), scan_name);
      if (eq < 0) return nullptr;
      // Hands the reference held by keep to the caller, so an existing queue and a new one are
      // both returned with a reference to be released.
      if (eq) return reinterpret_cast<SQ *>(keep.release());
      int lt = NamesLess(scan_name, qname.get());
      if (lt < 0) return nullptr;
      if (lt) break;
    }
  }
  // 4-5. A new queue at the place found.
  SQ *q = NewSingleQueue(scan_name, priority, order);
  if (!q) return nullptr;
  // Comparing names may have run code that shortened the list, so the position is brought back to
  // its present end.
  if (pos > PyList_GET_SIZE(list.get())) pos = PyList_GET_SIZE(list.get());
  // The list takes its own reference and the caller keeps the one from NewSingleQueue. Empty
  // queues stay in the list, so a later request for the same name and priority finds this one
  // again.
  if (PyList_Insert(list.get(), pos, reinterpret_cast<PyObject *>(q)) < 0) {
    Py_DECREF(q);
    return nullptr;
  }
  return q;
}

// _FindScanPriority(loc, scope_name, scan_name)
// The priority under (scope, scan) in a location's pending dictionary, or None.
PyObject *PendingPriority(PyObject *entry, PyObject *scope, PyObject *scan) {
  // The pending dict maps (scope, scan) to a priority, so one scan of a location is queued at one
  // priority at a time. Adding a scan again means moving it and not having it twice.
  Ref key(MakeTuple2(scope, scan));
  if (!key) return nullptr;
  PyObject *p = PyDict_GetItemWithError(Pending(entry), key.get());
  if (!p) return PyErr_Occurred() ? nullptr : RetNone();
  return NewRef(p);
}

// The priority at which every scan of a location without queued scans
// counts as parked, or None when it has no waiting entry.
PyObject *ParkedPriority(Q *self, PyObject *loc) {
  // Does not look at scope or scan name: one parked item makes the whole location count as parked.
  // The priority of a pending whole-file check is preferred; without it, that of whichever item
  // the set yields first is used.
  PyObject *e = nullptr;
  int has = WaitEntry(self, loc, &e);
  if (has < 0) return nullptr;
  if (!has) Py_RETURN_NONE;
  Ref entry(e);
  PyObject *check = PyTuple_GET_ITEM(e, 1);
  if (check != Py_None) return NewRef(check);
  Ref it(PyObject_GetIter(PyTuple_GET_ITEM(e, 0)));
  if (!it) return nullptr;
  Ref first(PyIter_Next(it.get()));
  if (first) {
    static const int kPrio[] = {3};
    PyObject *prio;
    if (ReadItemFields(first.get(), kPrio, 1, &prio) < 0) return nullptr;
    return prio;
  }
  if (PyErr_Occurred()) return nullptr;
  // An entry with neither a check priority nor an item says nothing about urgency. With assertions
  // on this is an error, otherwise it counts as not parked.
  if (tvb::AssertionsEnabled()) {
    tvb::RaiseAssertion("should not be reached");
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject *FindScanPriority(Q *self, PyObject *loc, PyObject *scope, PyObject *scan, int) {
  if (CheckReady(self) < 0) return nullptr;
  PyObject *e = nullptr;
  int has = LocEntry(self, loc, &e);
  if (has < 0) return nullptr;
  // Queued scans take precedence: when the location has an entry, a scan missing from it gives
  // None and the waiting table is not consulted. Parked scans count only for a location without an
  // entry.
  if (has) {
    Ref entry(e);
    return PendingPriority(e, scope, scan);
  }
  return ParkedPriority(self, loc);
}

// Adds `delta` to the count under key of a counts dict (a missing count
// counts 0); deletes the entry when it reaches 0. The new count, or -1.
Py_ssize_t AddToCount(PyObject *counts, PyObject *key, Py_ssize_t delta) {
  Py_ssize_t n = 0;
  // Examples: a missing key with delta 1 gives 1; a count of 2 with delta -1 is stored as 1; a
  // count of 1 with delta -1 is deleted and 0 is returned. Deleting at zero lets other code test
  // for the mere presence of a key.
  PyObject *v = PyDict_GetItemWithError(counts, key);
  if (!v && PyErr_Occurred()) return -1;
  if (v) {
    // The value is held while it is converted, since the dict's own reference might go away in the
    // meantime.
    Ref keep(NewRef(v));
    n = AsCount(v);
    if (n == -1 && PyErr_Occurred()) return -1;
  }
  n += delta;
  if (n == 0 && delta < 0) {
    if (PyDict_DelItem(counts, key) < 0) return -1;
    return 0;
  }
  Ref nv(PyLong_FromSsize_t(n));
  if (!nv || PyDict_SetItem(counts, key, nv.get()) < 0) return -1;
  return n;
}

// The (scans, locations) pair of a scan name in _fPerScanNameCounts:
// 1 found, 0 absent (or None), -1.
int ScanNamePair(Q *self, PyObject *scan, Py_ssize_t *scans, Py_ssize_t *locs) {
  // The outputs are left untouched when the name is absent, so callers set them to 0 beforehand
  // and can go on counting from there.
  Ref keep(FieldGet(self->_fPerScanNameCounts, scan));
  if (!keep) return PyErr_Occurred() ? -1 : 0;
  PyObject *p = keep.get();
  if (p == Py_None) return 0;
  if (!PyTuple_CheckExact(p) || PyTuple_GET_SIZE(p) != 2) {
    Broken("scan-name count");
    return -1;
  }
  *scans = AsCount(PyTuple_GET_ITEM(p, 0));
  if (*scans == -1 && PyErr_Occurred()) return -1;
  *locs = AsCount(PyTuple_GET_ITEM(p, 1));
  if (*locs == -1 && PyErr_Occurred()) return -1;
  return 1;
}

int StoreScanNamePair(Q *self, PyObject *scan, Py_ssize_t scans, Py_ssize_t locs) {
  // The pair is a tuple and cannot be changed, so each update stores a fresh one.
  Ref pair(Py_BuildValue("(nn)", scans, locs));
  if (!pair) return -1;
  return FieldSet(self->_fPerScanNameCounts, scan, pair.get());
}

// _AddScanToPerLocationMap(loc, scope_name, scan_name, priority)
PyObject *AddScanToPerLocationMap(Q *self, PyObject *loc, PyObject *scope, PyObject *scan, PyObject *prio, int) {
  if (CheckReady(self) < 0) return nullptr;
  // Records a scan in three places that must agree: the pending dict of the location, its count
  // per scan name, and the totals per scan name. RemoveScanFromPerLocationMap undoes exactly these
  // steps.
  PyObject *e = nullptr;
  int has = LocEntry(self, loc, &e);
  if (has < 0) return nullptr;
  Ref entry(e);
  if (!has) {
    // First scan of this location. The entry is stored before the location is reported as added,
    // so that the report is made about a location which really has an entry.
    Ref counts(NewCounts());
    if (!counts) return nullptr;
    Ref pending(PyDict_New());
    if (!pending) return nullptr;
    entry.reset(MakeTuple2(counts.get(), pending.get()));
    if (!entry || FieldSet(self->_fPerLocationInfo, loc, entry.get()) < 0) return nullptr;
    Ref added(PySet_New(nullptr));
    Ref removed(PySet_New(nullptr));
    if (!added || !removed || PySet_Add(added.get(), loc) < 0) return nullptr;
    Ref r(UpdatePendingSets(self, added.get(), removed.get(), 0));
    if (!r) return nullptr;
  }
  PyObject *counts = Counts(entry.get()), *pending = Pending(entry.get());
  Ref key(MakeTuple2(scope, scan));
  if (!key) return nullptr;
  // The caller must have removed an older record of the same scan. Storing over it would keep one
  // pending key but count the scan twice, and the totals would not return to zero.
  if (tvb::AssertionsEnabled()) {
    int in = PyDict_Contains(pending, key.get());
    if (in < 0) return nullptr;
    if (in) {
      tvb::RaiseAssertion();
      return nullptr;
    }
  }
  if (PyDict_SetItem(pending, key.get(), prio) < 0) return nullptr;
  // The result tells whether the location is new for this scan name. Two scans named n in one
  // location raise the totals from (0, 0) to (1, 1) and then to (2, 1): two scans, one location.
  Py_ssize_t loc_count = AddToCount(counts, scan, 1);
  if (loc_count < 0) return nullptr;
  Py_ssize_t scans = 0, locs = 0;
  if (ScanNamePair(self, scan, &scans, &locs) < 0) return nullptr;
  scans += 1;
  if (loc_count == 1) locs += 1;
  // Each counted location has at least one scan, so fewer scans than locations means that the
  // totals have gone wrong.
  if (tvb::AssertionsEnabled() && scans < locs) {
    tvb::RaiseAssertion();
    return nullptr;
  }
  if (StoreScanNamePair(self, scan, scans, locs) < 0) return nullptr;
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Adding scans.

// AddScanPairs(pair_seq, scan_name, priority=None, add_to_check=False)
PyObject *AddScanPairs(Q *self, PyObject *pair_seq, PyObject *scan_name, int, const AddScanPairsOpt *opt) {
  // Sorts the pairs into those whose location can be read now and those that must wait. The first
  // kind is gathered and queued in one go at the end; the second is parked at once, together with
  // its priority.
  if (CheckReady(self) < 0) return nullptr;
  PyObject *priority = (opt && opt->n > 0) ? opt->priority : Py_None;
  int add_to_check = (opt && opt->n > 1) ? opt->add_to_check : 0;
  // None as priority selects the background priority. The value stays a Python object here because
  // parked items store it, and it is converted to C only for the queues.
  Ref prio(priority == Py_None ? PyLong_FromSsize_t(kBackgroundPriority) : NewRef(priority));
  if (!prio) return nullptr;
  Ref ready(PyList_New(0));
  if (!ready) return nullptr;
  Ref it(PyObject_GetIter(pair_seq));
  if (!it) return nullptr;
  Ref location_mod;
  for (;;) {
    Ref pair(PyIter_Next(it.get()));
    if (!pair) {
      if (PyErr_Occurred()) return nullptr;
      break;
    }
    // None gets past this test, but Unpack then raises because None cannot be iterated.
    if (pair.get() != Py_None && !PyTuple_CheckExact(pair.get())) {
      tvb::RaiseExpected("tuple", pair.get());
      return nullptr;
    }
    PyObject *lv[2];
    if (Unpack(pair.get(), 2, lv) < 0) return nullptr;
    Ref loc(lv[0]), scope(lv[1]);
    // The flag records that a location of the asynchronous kind has been seen. As long as it is
    // off, IsTreeBranchReady answers without asking, so the test must come before that call. Once
    // it is on, the question is not repeated here; Clear turns it off.
    if (!self->fAnyAsyncInspectLocation) {
      if (!location_mod) {
        location_mod.reset(ModuleGlobal("location"));
        if (!location_mod) return nullptr;
      }
      int async = TruthOf(CallMethod(location_mod.get(), s_IsAsyncInspectLocation, {loc.get()}));
      if (async < 0) return nullptr;
      if (async) self->fAnyAsyncInspectLocation = 1;
    }
    int is_ready = IsTreeBranchReady(self, loc.get(), 0);
    if (is_ready < 0) return nullptr;
    if (is_ready) {
      // Keeps the original tuple, so the pair need not be built again for AddReadyScanPairs.
      if (PyList_Append(ready.get(), pair.get()) < 0) return nullptr;
      continue;
    }
    // The parked item carries scan name and priority, which is what CBTreeBranchesNowReady needs
    // to queue it later without help from the caller.
    Ref item(MakeItem(loc.get(), scope.get(), scan_name, prio.get()));
    if (!item) return nullptr;
    Ref one(PyList_New(1));
    if (!one) return nullptr;
    PyList_SET_ITEM(one.get(), 0, item.release());
    Ref r(AddItemsWaitingForInspect(self, loc.get(), one.get(), 0));
    if (!r) return nullptr;
    if (add_to_check) {
      // Must follow the parking call: it keeps the set of items found in the waiting entry and
      // replaces the check priority beside it.
      r.reset(SetWholeFileCheckWaitingForInspect(self, loc.get(), prio.get(), 0));
      if (!r) return nullptr;
    }
  }
  // With nothing ready the function ends without GetSingleQueue, so no empty queue is created for
  // scans that are merely parked.
  if (PyList_GET_SIZE(ready.get()) > 0) {
    Py_ssize_t p;
    if (tvb::AsSsize(prio.get(), &p) < 0) return nullptr;
    return AddReadyScanPairs(self, ready.get(), scan_name, p, add_to_check, 0);
  }
  Py_RETURN_NONE;
}

// One pair of _AddReadyScanPairs: 0 done (queued or skipped), -1.
int AddOneReadyPair(Q *self, SQ *queue, PyObject *loc, PyObject *scope, PyObject *scan, PyObject *prio,
                    int add_to_check) {
  // 3. A scan already queued stays unless it is queued less urgently.
  // (_FindScanPriority, with the location looked up once for both steps.)
  PyObject *e = nullptr;
  int has = LocEntry(self, loc, &e);
  if (has < 0) return -1;
  Ref entry(e);
  // A location without queued scans may still be parked, so its parked priority is compared
  // instead. The result None means that the scan is neither queued nor parked.
  Ref current(has ? PendingPriority(e, scope, scan) : ParkedPriority(self, loc));
  if (!current) return -1;
  bool removed = false;
  if (current.get() != Py_None) {
    // A scan queued at 20 and asked for at 10 is more urgent now, so the old record goes and a new
    // one is made at 10. Asked for at 20 or 30 it stays where it is.
    int gt = PriorityGreater(current.get(), prio);
    if (gt < 0) return -1;
    if (!gt) return 0;
    // The old record has to go first, since AddScanToPerLocationMap expects a scan that is not
    // recorded. Parked items are removed too, because the priority may have come from them.
    if (RemoveTripleEverywhere(self, loc, scope, scan, current.get(), 1) < 0) return -1;
    removed = true;
  }
  // 4. A whole-file scan at the same or a more urgent priority covers it.
  // Without a removal nothing has changed since step 3: a location without
  // queued scans answered None there and answers None here.
  int wild = IsWildcard(scope);
  if (wild < 0) return -1;
  // Skipped for the wildcard itself, which no other scope covers.
  if (!wild && (removed || has)) {
    // After a removal the entry in e may no longer be the one in _fPerLocationInfo, because
    // removing the last scan deletes it, so the priority is looked up afresh.
    Ref whole(removed ? FindScanPriority(self, loc, Wildcard(), scan, 0) : PendingPriority(e, Wildcard(), scan));
    if (!whole) return -1;
    if (whole.get() != Py_None) {
      int gt = PriorityGreater(whole.get(), prio);
      if (gt < 0) return -1;
      // A whole file queued at 10 includes a scope asked for at 10 or 20. If the whole file waits
      // at 30 and the scope is wanted at 10, the scope is queued as well, to be scanned sooner.
      if (!gt) return 0;
    }
  }
  // 5-6. The location's list in this queue; visible documents go first.
  int first = FieldSetHas(self->_fVisibleDocLocs, loc);
  if (first < 0) return -1;
  Ref map_hold;
  Map *map = MapOf(queue, &map_hold);
  if (!map) return -1;
  // Also moves a location that is already in the queue to the front when its document is visible,
  // even if no scope is added to it below.
  Ref scopes(MapGet(map, loc, first));
  if (!scopes) return -1;
  if (scopes.get() == Py_None) {
    // 7. A location new to the queue.
    Ref list(PyList_New(1));
    if (!list) return -1;
    PyList_SET_ITEM(list.get(), 0, NewRef(scope));
    // A location new to the queue gets a list of its own. Lists in a map are sorted and not empty,
    // or consist of the wildcard alone; the steps below and the removals keep them that way.
    if (MapSet(map, loc, list.get(), first) < 0) return -1;
  } else {
    if (!PyList_Check(scopes.get())) {
      Broken("scope list");
      return -1;
    }
    PyObject *list = scopes.get();
    if (PyList_GET_SIZE(list) == 0) {
      PyErr_SetString(PyExc_IndexError, "list index out of range");
      return -1;
    }
    // 8. The whole file is queued here already.
    int head_wild = ListHoldsAt(list, 0, Wildcard());
    if (head_wild < 0) return -1;
    // Nothing is recorded, because the wildcard at index 0 already includes this scope.
    if (head_wild) return 0;
    if (wild) {
      // 9.1 The whole file replaces the scopes queued here.
      Ref names(PyList_GetSlice(list, 0, PyList_GET_SIZE(list)));
      if (!names) return -1;
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.get()); i++) {
        PyObject *name = PyList_GET_ITEM(names.get(), i);
        // The scopes replaced by the wildcard must leave the pending dict and the totals too. If
        // the list was a, b, the two records go here, the list becomes the wildcard alone, and
        // step 10 adds one record for it.
        if (RemoveScanFromPerLocationMap(self, loc, name, scan, prio, 0) < 0) return -1;
      }
      Ref only(PyList_New(1));
      if (!only) return -1;
      PyList_SET_ITEM(only.get(), 0, NewRef(Wildcard()));
      // Changes the list in place: the map keeps the same object, and the location keeps its
      // position in the queue.
      if (PyList_SetSlice(list, 0, PyList_GET_SIZE(list), only.get()) < 0) return -1;
    } else {
      // 9.2 Sorted insertion.
      Py_ssize_t i = BisectLeft(list, scope);
      if (i < 0) return -1;
      // BisectLeft gives either the index of the same name or the place before the next greater
      // one. An equal name means that the scope is already listed, so neither the list nor the
      // records change.
      if (i < PyList_GET_SIZE(list)) {
        int same = ListHoldsAt(list, i, scope);
        if (same < 0) return -1;
        if (same) return 0;
        if (PyList_Insert(list, i, scope) < 0) return -1;
      } else if (PyList_Append(list, scope) < 0) {
        return -1;
      }
    }
  }
  // 10. Record the scan.
  Ref r(AddScanToPerLocationMap(self, loc, scope, scan, prio, 0));
  // The record comes after the list was changed. A scan that ended at one of the earlier returns
  // does not get here, so it is not counted a second time.
  if (!r) return -1;
  // 11. The whole-file check.
  if (add_to_check && FieldSet(self->_fWholeFilesToCheck, loc, prio) < 0) return -1;
  // Asking for a check again replaces the priority under the location, as the dict has one entry
  // per location.
  return 0;
}

// _AddReadyScanPairs(ready_pair_list, scan_name, priority, add_to_check)
PyObject *AddReadyScanPairs(Q *self, PyObject *ready_pair_list, PyObject *scan_name, Py_ssize_t priority,
                            int add_to_check, int) {
  if (CheckReady(self) < 0) return nullptr;
  // Gets or creates the queue for this name and priority once; the pairs below share both. The
  // queue is held for the loop, because a handler could clear the list that contains it.
  Ref queue(reinterpret_cast<PyObject *>(GetSingleQueue(self, scan_name, priority, 0)));
  if (!queue) return nullptr;
  Ref prio(PyLong_FromSsize_t(priority));
  if (!prio) return nullptr;
  Ref it(PyObject_GetIter(ready_pair_list));
  if (!it) return nullptr;
  for (;;) {
    Ref pair(PyIter_Next(it.get()));
    if (!pair) {
      if (PyErr_Occurred()) return nullptr;
      break;
    }
    PyObject *lv[2];
    if (Unpack(pair.get(), 2, lv) < 0) return nullptr;
    Ref loc(lv[0]), scope(lv[1]);
    // Pairs are handled one by one, so a failure in the middle leaves the earlier pairs queued.
    if (AddOneReadyPair(self, reinterpret_cast<SQ *>(queue.get()), loc.get(), scope.get(), scan_name, prio.get(),
                        add_to_check) < 0)
      return nullptr;
  }
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Taking, completing and removing scans.

// One attempt to take the head scan. *progress is set false when the head
// location was found not ready and is still the head afterwards.
PyObject *FirstOrNoneStep(Q *self, bool *progress) {
  *progress = true;
  if (CheckReady(self) < 0) return nullptr;
  // Walks the queues in sorted order, so the smallest priority number with a waiting location
  // wins, and among equal priorities the smallest order number.
  Ref list(NewRef(self->_fOrderedQueues));
  for (Py_ssize_t i = 0;; i++) {
    SQ *q = QueueAt(list.get(), i);
    if (!q) {
      if (PyErr_Occurred()) return nullptr;
      break;
    }
    Ref keep(reinterpret_cast<PyObject *>(q));
    Ref map_hold;
    Map *map = MapOf(q, &map_hold);
    if (!map) return nullptr;
    recencymap::_CRecencyMapItem *head = recencymap::FirstItem(map);
    // Queues that ran empty remain in the list and are passed over here.
    if (!head) continue;
    // The node is held as well as its key and value. Without that it could be freed and its
    // address used again by a new node, and the comparison below would take the new head for the
    // old one.
    Ref head_ref(NewRef(reinterpret_cast<PyObject *>(head)));
    Ref loc(NewRef(head->key)), scopes(NewRef(head->value));
    int ready = IsTreeBranchReady(self, loc.get(), 0);
    if (ready < 0) return nullptr;
    if (!ready) {
      // The location was queued as ready but is not ready any more, so its scans, in whatever
      // queue they are, go back to the waiting table with their priorities.
      Ref r(MoveScansForLocToWaitingForInspect(self, loc.get(), 0, nullptr));
      if (!r) return nullptr;
      Ref after_hold;
      Map *after = MapOf(q, &after_hold);
      if (!after) return nullptr;
      // Parking should have taken the location out of this queue. If the same node still leads,
      // another attempt would find it again, so the caller is told that there was no progress.
      if (after->_fFirst == head_ref.get()) {
        *progress = false;
        if (tvb::AssertionsEnabled()) {
          tvb::RaiseAssertion();
          return nullptr;
        }
      }
      // None stands for an attempt that changed the queues but produced no item. It differs from
      // an empty queue, which gives an item made of four None values.
      Py_RETURN_NONE;
    }
    if (!PyList_Check(scopes.get()) || PyList_GET_SIZE(scopes.get()) == 0) {
      Broken("scope list");
      return nullptr;
    }
    // Takes the first name of the sorted list. The scan is not removed: it stays queued until
    // ScanCompleted, StartWaitingForData or a removal takes it out, so two calls in a row can
    // return the same item.
    Ref scope(NewRef(PyList_GET_ITEM(scopes.get(), 0)));
    Ref prio(PyLong_FromSsize_t(q->fPriority));
    if (!prio) return nullptr;
    return MakeItem(loc.get(), scope.get(), q->fScanName, prio.get());
  }
  // An item full of None tells the caller that nothing is queued, while the result still has the
  // four fields of a scan item.
  return MakeItem(Py_None, Py_None, Py_None, Py_None);
}

// _FirstOrNone()
PyObject *FirstOrNone(Q *self, int) {
  bool progress;
  // The progress flag is of use only to the loop in First; a single attempt ignores it.
  return FirstOrNoneStep(self, &progress);
}

// First()
PyObject *First(Q *self, int) {
  for (;;) {
    bool progress;
    PyObject *r = FirstOrNoneStep(self, &progress);
    // A null pointer differs from None too, so a failure leaves the loop here with its exception
    // set.
    if (r != Py_None) return r;
    Py_DECREF(r);
    if (!progress) {
      // Only with broken bookkeeping (the head location has no pending
      // scans); taking again would find the same head for ever.
      PyErr_SetString(PyExc_RuntimeError, "scan queue bookkeeping is inconsistent: the head location stays queued");
      return nullptr;
    }
  }
}

// GetScanCount(scan_item)
PyObject *GetScanCount(Q *self, PyObject *scan_item, int) {
  if (CheckReady(self) < 0) return nullptr;
  static const int kPrio[] = {3};
  PyObject *pv;
  if (ReadItemFields(scan_item, kPrio, 1, &pv) < 0) return nullptr;
  Ref prio(pv);
  Ref item(NewRef(scan_item));
  // Completions are counted under the item with priority None, so that a scan has one count
  // whatever its priority was. An item that has a priority is therefore rebuilt without it before
  // the lookup.
  if (prio.get() != Py_None) {
    static const int kFields[] = {0, 1, 2};
    PyObject *f[3];
    if (ReadItemFields(scan_item, kFields, 3, f) < 0) return nullptr;
    Ref a(f[0]), b(f[1]), c(f[2]);
    item.reset(MakeItem(f[0], f[1], f[2], Py_None));
    if (!item) return nullptr;
  }
  Ref count(FieldGet(self->_fCompletedCount, item.get()));
  if (!count && PyErr_Occurred()) return nullptr;
  if (!count) count.reset(PyLong_FromLong(0));
  if (!count) return nullptr;
  static const int kScope[] = {1};
  PyObject *sv;
  if (ReadItemFields(item.get(), kScope, 1, &sv) < 0) return nullptr;
  Ref scope(sv);
  int wild = IsWildcard(scope.get());
  if (wild < 0) return nullptr;
  // A finished whole-file scan also scanned each scope in the file. With 2 completions of scope f
  // and 1 of the wildcard, the count for f is 3, while a question about the wildcard gives 1.
  if (!wild) {
    static const int kLocScan[] = {0, 2};
    PyObject *f[2];
    if (ReadItemFields(item.get(), kLocScan, 2, f) < 0) return nullptr;
    Ref loc(f[0]), scan(f[1]);
    Ref whole(MakeItem(loc.get(), Wildcard(), scan.get(), Py_None));
    if (!whole) return nullptr;
    Ref c1(FieldGet(self->_fCompletedCount, whole.get()));
    if (!c1 && PyErr_Occurred()) return nullptr;
    if (c1) {
      count.reset(PyNumber_Add(count.get(), c1.get()));
      if (!count) return nullptr;
    }
  }
  return count.release();
}

// ScanCompleted(scan_item)
PyObject *ScanCompleted(Q *self, PyObject *scan_item, int) {
  if (CheckReady(self) < 0) return nullptr;
  static const int kFields[] = {0, 1, 2};
  PyObject *f[3];
  if (ReadItemFields(scan_item, kFields, 3, f) < 0) return nullptr;
  Ref loc(f[0]), scope(f[1]), scan(f[2]);
  // Must have the same form as the key in GetScanCount: the three names and None as priority.
  Ref key(MakeItem(loc.get(), scope.get(), scan.get(), Py_None));
  if (!key) return nullptr;
  Ref c(FieldGet(self->_fCompletedCount, key.get()));
  if (!c && PyErr_Occurred()) return nullptr;
  Ref one(PyLong_FromLong(1));
  if (!one) return nullptr;
  // The first completion stores 1; later ones add to the value found. The sum is made with Python
  // integers, so it cannot overflow.
  Ref n(c ? PyNumber_Add(c.get(), one.get()) : NewRef(one.get()));
  if (!n || FieldSet(self->_fCompletedCount, key.get(), n.get()) < 0) return nullptr;
  static const int kPrio[] = {3};
  PyObject *pv;
  if (ReadItemFields(scan_item, kPrio, 1, &pv) < 0) return nullptr;
  Ref prio(pv);
  // Removes the scan at the priority given in the item. If it was queued again at another priority
  // in the meantime, the recorded priority differs and that newer request stays. An item with
  // priority None is removed at whatever priority it has.
  if (RemoveTripleEverywhere(self, loc.get(), scope.get(), scan.get(), prio.get(), 1) < 0) return nullptr;
  Py_RETURN_NONE;
}

// RemoveScanTriple(scan_triple, priority=None, remove_waiting=True)
int RemoveScanTriple(Q *self, PyObject *scan_triple, int, const RemoveScanTripleOpt *opt) {
  if (CheckReady(self) < 0) return -1;
  PyObject *priority = (opt && opt->n > 0) ? opt->priority : Py_None;
  int remove_waiting = (opt && opt->n > 1) ? opt->remove_waiting : 1;
  PyObject *tv[3];
  if (Unpack(scan_triple, 3, tv) < 0) return -1;
  Ref loc(tv[0]), scope(tv[1]), scan(tv[2]);
  // 2. A location waiting for inspection: only its parked items.
  if (remove_waiting) {
    // For a location that has a waiting entry the work ends in this block. Callers that also want
    // the queued copy removed go through RemoveTripleEverywhere.
    PyObject *e = nullptr;
    int has = WaitEntry(self, loc.get(), &e);
    if (has < 0) return -1;
    if (has) {
      Ref entry(e);
      PyObject *items = PyTuple_GET_ITEM(e, 0);
      Ref removal(PyList_New(0));
      if (!removal) return -1;
      // With a known priority the parked item can be rebuilt, and the set finds it by equality.
      // Without one, the items are searched for scope and scan name, and matches at different
      // priorities are all removed.
      if (priority != Py_None) {
        Ref item(MakeItem(loc.get(), scope.get(), scan.get(), priority));
        if (!item || PyList_Append(removal.get(), item.get()) < 0) return -1;
      } else {
        // The search runs over a copy, since comparing names may run code that changes the set,
        // and a set must not change while it is iterated.
        Ref snapshot(PySequence_List(items));
        if (!snapshot) return -1;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(snapshot.get()); i++) {
          PyObject *it = PyList_GET_ITEM(snapshot.get(), i);
          static const int kScopeScan[] = {1, 2};
          PyObject *f[2];
          if (ReadItemFields(it, kScopeScan, 2, f) < 0) return -1;
          Ref iscope(f[0]), iscan(f[1]);
          int m = NamesEqual(iscope.get(), scope.get());
          if (m > 0) m = NamesEqual(iscan.get(), scan.get());
          if (m < 0) return -1;
          if (m && PyList_Append(removal.get(), it) < 0) return -1;
        }
      }
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(removal.get()); i++)
        if (PySet_Discard(items, PyList_GET_ITEM(removal.get(), i)) < 0) return -1;
      if (PySet_GET_SIZE(items) == 0) {
        Ref cur(FieldGet(self->_fWaitingForInspectByLoc, loc.get()));
        if (!cur && PyErr_Occurred()) return -1;
        // Compares identity before deleting, because code run above may have stored a new entry
        // for the location, and that one has to stay.
        if (cur.get() == entry.get() && FieldDel(self->_fWaitingForInspectByLoc, loc.get()) < 0) return -1;
      }
      return PyList_GET_SIZE(removal.get()) > 0;
    }
  }
  // 3. The priority at which it is queued.
  Ref prio(NewRef(priority));
  // No priority given means that the scan is to be found wherever it is queued. None as the answer
  // means that it is not queued, which is reported as 0 and not as an error.
  if (priority == Py_None) {
    prio.reset(FindScanPriority(self, loc.get(), scope.get(), scan.get(), 0));
    if (!prio) return -1;
    if (prio.get() == Py_None) return 0;
  }
  // 4. Forget it in the per-location map.
  int removed = RemoveScanFromPerLocationMap(self, loc.get(), scope.get(), scan.get(), prio.get(), 0);
  // If the scan is not recorded at this priority the queue is left alone. The map decides, and the
  // scope list merely follows it.
  if (removed <= 0) return removed;
  // 5-7. Take the scope name out of its queue.
  Py_ssize_t p;
  if (tvb::AsSsize(prio.get(), &p) < 0) return -1;
  Ref queue(reinterpret_cast<PyObject *>(GetSingleQueue(self, scan.get(), p, 0)));
  if (!queue) return -1;
  Ref map_hold;
  Map *map = MapOf(reinterpret_cast<SQ *>(queue.get()), &map_hold);
  if (!map) return -1;
  Ref scopes(MapGetDefault(map, loc.get()));
  if (!scopes) return -1;
  // The location has no list in this queue, so there is no name to take out.
  if (!PyList_Check(scopes.get())) return 0;
  PyObject *list = scopes.get();
  Py_ssize_t i = BisectLeft(list, scope.get());
  if (i < 0) return -1;
  int there = ListHoldsAt(list, i, scope.get());
  if (there <= 0) return there;
  // A null replacement deletes the slice, here one name. The rest of the list stays sorted.
  if (PyList_SetSlice(list, i, i + 1, nullptr) < 0) return -1;
  if (PyList_GET_SIZE(list) == 0) {
    // An empty list must not stay in the map: FirstOrNoneStep would find the location at the head
    // without a scope to return, and it treats that as an error.
    Ref r(map->vtab->pop(map, loc.get(), nullptr, 0));
    if (!r) return -1;
  }
  return 1;
}

// RemoveAllForLocations(loc_seq, scan_name_set=None, remove_waiting=True)
PyObject *RemoveAllForLocations(Q *self, PyObject *loc_seq, int, const RemoveAllForLocationsOpt *opt) {
  if (CheckReady(self) < 0) return nullptr;
  PyObject *scan_name_set = (opt && opt->n > 0) ? opt->scan_name_set : Py_None;
  int remove_waiting = (opt && opt->n > 1) ? opt->remove_waiting : 1;
  Ref it(PyObject_GetIter(loc_seq));
  if (!it) return nullptr;
  for (;;) {
    Ref loc(PyIter_Next(it.get()));
    if (!loc) {
      if (PyErr_Occurred()) return nullptr;
      break;
    }
    // Notes whether a scan was spared because its name is not in scan_name_set. In that case the
    // waiting entry of the location is spared as well.
    bool kept = false;
    PyObject *e = nullptr;
    int has = LocEntry(self, loc.get(), &e);
    if (has < 0) return nullptr;
    if (has) {
      Ref entry(e);
      // A copy of the pending entries, because the removals below delete from that dict.
      Ref items(PyDict_Items(Pending(e)));
      if (!items) return nullptr;
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); i++) {
        PyObject *kv = PyList_GET_ITEM(items.get(), i);
        PyObject *key = PyTuple_GET_ITEM(kv, 0), *prio = PyTuple_GET_ITEM(kv, 1);
        PyObject *ks[2];
        if (Unpack(key, 2, ks) < 0) return nullptr;
        Ref scope(ks[0]), scan(ks[1]);
        if (scan_name_set != Py_None) {
          // A set of names restricts the removal to these scans; None removes the scans of the
          // location whatever their names.
          int in = PySequence_Contains(scan_name_set, scan.get());
          if (in < 0) return nullptr;
          if (!in) {
            kept = true;
            continue;
          }
        }
        if (RemoveTripleEverywhere(self, loc.get(), scope.get(), scan.get(), prio, remove_waiting) < 0)
          return nullptr;
      }
    }
    if (remove_waiting && !kept) {
      // Drops what is still parked for the location. MoveScansForLocToWaitingForInspect turns this
      // off, since items parked earlier have to stay beside those it is about to add.
      int in = FieldHas(self->_fWaitingForInspectByLoc, loc.get());
      if (in < 0) return nullptr;
      if (in && FieldDel(self->_fWaitingForInspectByLoc, loc.get()) < 0) return nullptr;
    }
  }
  Py_RETURN_NONE;
}

// _RemoveScanFromPerLocationMap(loc, scope_name, scan_name, priority)
int RemoveScanFromPerLocationMap(Q *self, PyObject *loc, PyObject *scope, PyObject *scan, PyObject *prio, int) {
  if (CheckReady(self) < 0) return -1;
  PyObject *e = nullptr;
  int has = LocEntry(self, loc, &e);
  if (has <= 0) return has;
  Ref entry(e);
  // Both dicts belong to the entry tuple held by entry, so they can still be used after the
  // location has been deleted from _fPerLocationInfo below.
  PyObject *counts = Counts(e), *pending = Pending(e);
  Ref key(MakeTuple2(scope, scan));
  if (!key) return -1;
  PyObject *cur = PyDict_GetItemWithError(pending, key.get());
  if (!cur) return PyErr_Occurred() ? -1 : 0;
  {
    Ref keep(NewRef(cur));
    // A different priority means that the caller speaks of an older request for the scan. The
    // result 0 leaves the present record in place, and callers then leave the queue alone too.
    int ne = PyObject_RichCompareBool(cur, prio, Py_NE);
    if (ne < 0) return -1;
    if (ne) return 0;
  }
  if (PyDict_DelItem(pending, key.get()) < 0) return -1;
  // With its last scan gone the location is no longer queued. Empty and LocationInQueue rely on
  // the entry being deleted, because they look only at whether there is one.
  if (PyDict_GET_SIZE(pending) == 0) {
    Ref now(FieldGet(self->_fPerLocationInfo, loc));
    if (!now && PyErr_Occurred()) return -1;
    // Deletes the entry only if it is still the one worked on here, so that an entry created in
    // the meantime by other code survives.
    if (now.get() == entry.get() && FieldDel(self->_fPerLocationInfo, loc) < 0) return -1;
    Ref removed(PySet_New(nullptr));
    if (!removed || PySet_Add(removed.get(), loc) < 0) return -1;
    Ref r(UpdatePendingSets(self, Py_None, removed.get(), 0));
    if (!r) return -1;
  }
  // Reverses the count made when the scan was added. The key disappears when the count reaches
  // zero, which is what the test of still below looks for.
  Py_ssize_t loc_count = AddToCount(counts, scan, -1);
  if (loc_count == -1 && PyErr_Occurred()) return -1;
  Py_ssize_t scans = 0, locs = 0;
  int found = ScanNamePair(self, scan, &scans, &locs);
  if (found < 0) return -1;
  if (!found) {
    if (tvb::AssertionsEnabled()) return tvb::RaiseAssertion();
    return 1;
  }
  // The reverse of the example for adding: totals of (2, 1) become (1, 1) when the location keeps
  // another scan of this name. The next removal brings both numbers to 0, and the name is dropped.
  scans -= 1;
  int still = PyDict_Contains(counts, scan);
  if (still < 0) return -1;
  if (!still) locs -= 1;
  if (scans == 0) {
    if (tvb::AssertionsEnabled() && locs != 0) return tvb::RaiseAssertion();
    if (FieldDel(self->_fPerScanNameCounts, scan) < 0) return -1;
  } else {
    if (tvb::AssertionsEnabled() && scans < locs) return tvb::RaiseAssertion();
    if (StoreScanNamePair(self, scan, scans, locs) < 0) return -1;
  }
  return 1;
}

// Clear()
PyObject *Clear(Q *self, int) {
  if (CheckReady(self) < 0) return nullptr;
  // 1. The locations with queued scans.
  Ref per_loc(NewRef(self->_fPerLocationInfo));
  // Making a set from the dict takes its keys, the locations. This has to happen before the maps
  // are emptied, as they are reported as removed at the end.
  Ref locs(PySet_New(per_loc.get()));
  if (!locs) return nullptr;
  // 2. Destroy the single queues; a new empty list.
  Ref old(NewRef(self->_fOrderedQueues));
  // Destroying a queue can run handlers that change the list, so the loop goes through a copy.
  Ref snapshot(PyList_GetSlice(old.get(), 0, PyList_GET_SIZE(old.get())));
  if (!snapshot) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(snapshot.get()); i++) {
    SQ *q = QueueAt(snapshot.get(), i);
    if (!q) return nullptr;
    Ref keep(reinterpret_cast<PyObject *>(q));
    Ref r(q->base.vtab->destroy(&q->base, 0));
    if (!r) return nullptr;
  }
  PyObject *fresh = PyList_New(0);
  if (!fresh) return nullptr;
  // The field gets a new list instead of having the old one emptied, so a walk that still holds
  // the old list does not see it shrink.
  SetField(&self->_fOrderedQueues, fresh);
  // 3. The maps.
  // Held all at once: releasing the keys of one may run code that replaces another.
  Ref dicts[5] = {Ref(NewRef(self->_fPerLocationInfo)), Ref(NewRef(self->_fPerScanNameCounts)),
                  Ref(NewRef(self->_fWaitingForInspectByLoc)), Ref(NewRef(self->_fCompletedCount)),
                  Ref(NewRef(self->_fWholeFilesToCheck))};
  // Clearing in place keeps the dict objects, so other holders of them see them empty as well.
  for (Ref &d : dicts) PyDict_Clear(d.get());
  // 4. Report the locations as removed.
  Ref r(UpdatePendingSets(self, Py_None, locs.get(), 0));
  // The records were dropped without RemoveScanFromPerLocationMap, so the removal has to be
  // announced here. The call also schedules the idle emission if none is pending.
  if (!r) return nullptr;
  // 5.
  self->fAnyAsyncInspectLocation = 0;
  Py_RETURN_NONE;
}

// Empty(include_waiting=True)
int Empty(Q *self, int, const EmptyOpt *opt) {
  if (CheckReady(self) < 0) return -1;
  int include_waiting = (opt && opt->n > 0) ? opt->include_waiting : 1;
  // A location is in this dict exactly while it has queued scans, so its size answers the question
  // without visiting the queues, some of which may be empty.
  if (PyDict_GET_SIZE(self->_fPerLocationInfo) != 0) return 0;
  if (!include_waiting) return 1;
  // Parked locations and scans waiting for data will come back into the queues, so by default the
  // queue does not count as empty while there are some.
  return PyDict_GET_SIZE(self->_fWaitingForInspectByLoc) == 0 && PySet_GET_SIZE(self->_fScanItemsWaitingForData) == 0;
}

// PopWholeFilesToCheck(max_files=25)
PyObject *PopWholeFilesToCheck(Q *self, int, const PopWholeFilesToCheckOpt *opt) {
  if (CheckReady(self) < 0) return nullptr;
  Py_ssize_t max_files = (opt && opt->n > 0) ? opt->max_files : gPopWholeFilesDefault;
  Ref files(NewRef(self->_fWholeFilesToCheck));
  // None says that no check was requested at all. An empty list can still be returned further
  // down, when the locations taken out are not ready.
  if (PyDict_GET_SIZE(files.get()) == 0) Py_RETURN_NONE;
  Ref batch(PyList_New(0));
  if (!batch) return nullptr;
  while (PyList_GET_SIZE(batch.get()) <= max_files && PyDict_GET_SIZE(files.get()) > 0) {
    // Takes the entry out of the dict, so a check is handed out once. For a plain dict popitem
    // returns the entry added last.
    Ref pair(CallMethod(files.get(), s_popitem, {}));
    if (!pair) return nullptr;
    if (!PyTuple_CheckExact(pair.get()) || PyTuple_GET_SIZE(pair.get()) != 2) {
      Broken("whole-file check");
      return nullptr;
    }
    if (PyList_Append(batch.get(), pair.get()) < 0) return nullptr;
  }
  // Without asynchronous locations each one is ready, so the second pass can be skipped.
  if (!self->fAnyAsyncInspectLocation) return batch.release();
  Ref kept(PyList_New(0));
  if (!kept) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(batch.get()); i++) {
    PyObject *pair = PyList_GET_ITEM(batch.get(), i);
    PyObject *loc = PyTuple_GET_ITEM(pair, 0), *prio = PyTuple_GET_ITEM(pair, 1);
    int ready = IsTreeBranchReady(self, loc, 0);
    if (ready < 0) return nullptr;
    if (ready) {
      if (PyList_Append(kept.get(), pair) < 0) return nullptr;
    } else {
      // The priority must be passed along. The check has just been popped from
      // _fWholeFilesToCheck, so the lookup made there when no priority is given would find nothing
      // and the request would be lost.
      MoveScansForLocToWaitingForInspectOpt mo = {1, prio};
      Ref r(MoveScansForLocToWaitingForInspect(self, loc, 0, &mo));
      if (!r) return nullptr;
    }
  }
  return kept.release();
}

// ---------------------------------------------------------------------------
// Locations waiting for inspection.

// IsTreeBranchReady(leaf_loc)
int IsTreeBranchReady(Q *self, PyObject *leaf_loc, int) {
  // Until AddScanPairs has seen an asynchronous location, the answer is yes without a call into
  // Python, which keeps the common case cheap.
  if (!self->fAnyAsyncInspectLocation) return 1;
  Ref location_mod(ModuleGlobal("location"));
  if (!location_mod) return -1;
  int async = TruthOf(CallMethod(location_mod.get(), s_IsAsyncInspectLocation, {leaf_loc}));
  // An ordinary location needs no inspection and counts as ready. A negative value means that the
  // question itself failed.
  if (async <= 0) return async < 0 ? -1 : 1;
  Ref cache(NewRef(self->_fLocationDataCache));
  // For the remaining locations the cache decides. It is held during the call, since the call
  // could lead to a change of the field.
  return TruthOf(CallMethod(cache.get(), s_TreeBranchReady, {leaf_loc, Py_True}));
}

// _AddItemsWaitingForInspect(loc, item_seq)
PyObject *AddItemsWaitingForInspect(Q *self, PyObject *loc, PyObject *item_seq, int) {
  if (CheckReady(self) < 0) return nullptr;
  PyObject *e = nullptr;
  int has = WaitEntry(self, loc, &e);
  if (has < 0) return nullptr;
  Ref entry(e);
  // A new entry starts without a whole-file check. An existing one keeps its check priority, as
  // the items are added to the set already in it.
  if (!has) {
    Ref items(PySet_New(nullptr));
    if (!items) return nullptr;
    entry.reset(MakeTuple2(items.get(), Py_None));
    if (!entry || FieldSet(self->_fWaitingForInspectByLoc, loc, entry.get()) < 0) return nullptr;
  }
  PyObject *items = PyTuple_GET_ITEM(entry.get(), 0);
  Ref it(PyObject_GetIter(item_seq));
  if (!it) return nullptr;
  for (;;) {
    Ref item(PyIter_Next(it.get()));
    if (!item) return PyErr_Occurred() ? nullptr : RetNone();
    // Being in a set, an item parked twice counts once. The same scan at two priorities makes two
    // items, because the priority is part of the item.
    if (PySet_Add(items, item.get()) < 0) return nullptr;
  }
}

// _SetWholeFileCheckWaitingForInspect(loc, check_whole_file_priority)
PyObject *SetWholeFileCheckWaitingForInspect(Q *self, PyObject *loc, PyObject *prio, int) {
  if (CheckReady(self) < 0) return nullptr;
  PyObject *e = nullptr;
  int has = WaitEntry(self, loc, &e);
  if (has < 0) return nullptr;
  Ref entry(e);
  // The set object is carried over to the new tuple, so items parked before are kept. A location
  // not yet parked gets an empty set, and its entry then consists of the check alone.
  Ref items(has ? NewRef(PyTuple_GET_ITEM(e, 0)) : PySet_New(nullptr));
  if (!items) return nullptr;
  // The entry is a tuple, so changing the priority means storing a new pair. Passing None takes
  // the check away.
  Ref fresh(MakeTuple2(items.get(), prio));
  if (!fresh || FieldSet(self->_fWaitingForInspectByLoc, loc, fresh.get()) < 0) return nullptr;
  Py_RETURN_NONE;
}

// _MoveScansForLocToWaitingForInspect(loc, check_whole_file_priority=None)
PyObject *MoveScansForLocToWaitingForInspect(Q *self, PyObject *loc, int,
                                             const MoveScansForLocToWaitingForInspectOpt *opt) {
  if (CheckReady(self) < 0) return nullptr;
  PyObject *check_prio = (opt && opt->n > 0) ? opt->check_whole_file_priority : Py_None;
  // The dict returned is the live one and is emptied by the removal further down, so its contents
  // are copied into items before that.
  Ref pending(GetPendingDictForLoc(self, loc, 0));
  if (!pending) return nullptr;
  if (pending.get() == Py_None) Py_RETURN_NONE;
  Ref snapshot(PyDict_Items(pending.get()));
  if (!snapshot) return nullptr;
  Ref items(PyList_New(0));
  if (!items) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(snapshot.get()); i++) {
    PyObject *kv = PyList_GET_ITEM(snapshot.get(), i);
    PyObject *ks[2];
    if (Unpack(PyTuple_GET_ITEM(kv, 0), 2, ks) < 0) return nullptr;
    Ref scope(ks[0]), scan(ks[1]);
    // Each parked item keeps the priority it was queued at, so that it can return to the same
    // queue later.
    if (tvb::AppendNew(items.get(), MakeItem(loc, scope.get(), scan.get(), PyTuple_GET_ITEM(kv, 1))) < 0)
      return nullptr;
  }
  Ref check(NewRef(check_prio));
  // Looks for a check still waiting in _fWholeFilesToCheck, so that the request goes along with
  // the scans. PopWholeFilesToCheck passes the priority itself.
  if (check_prio == Py_None) {
    Ref p(FieldGet(self->_fWholeFilesToCheck, loc));
    if (!p && PyErr_Occurred()) return nullptr;
    if (p) check = std::move(p);
  }
  Ref one(PyList_New(1));
  if (!one) return nullptr;
  PyList_SET_ITEM(one.get(), 0, NewRef(loc));
  // Two options given: no restriction to certain scan names, and remove_waiting off, so that scans
  // of this location parked earlier are left in their entry.
  RemoveAllForLocationsOpt ro = {2, Py_None, 0};
  // The removal must come before the parking. Once the location is parked, the scans would count
  // as queued and waiting at the same time, and the records in the queues would outlive the move.
  Ref r(RemoveAllForLocations(self, one.get(), 0, &ro));
  if (!r) return nullptr;
  r.reset(AddItemsWaitingForInspect(self, loc, items.get(), 0));
  if (!r) return nullptr;
  return SetWholeFileCheckWaitingForInspect(self, loc, check.get(), 0);
}

// _CB_TreeBranchesNowReady(data, ready_set)
PyObject *CBTreeBranchesNowReady(Q *self, PyObject *data, PyObject *ready_set, int) {
  if (CheckReady(self) < 0) return nullptr;
  // 1. The parked locations among those reported.
  Ref parked(PyList_New(0));
  if (!parked) return nullptr;
  {
    Ref it(PyObject_GetIter(ready_set));
    if (!it) return nullptr;
    for (;;) {
      Ref loc(PyIter_Next(it.get()));
      if (!loc) {
        if (PyErr_Occurred()) return nullptr;
        break;
      }
      // Looks up the reported locations one at a time, since the signal may name many that have
      // nothing parked here.
      int in = FieldHas(self->_fWaitingForInspectByLoc, loc.get());
      if (in < 0) return nullptr;
      if (in && PyList_Append(parked.get(), loc.get()) < 0) return nullptr;
    }
  }
  // Ends before the grouping, so a report without parked locations costs no more than the lookups.
  if (PyList_GET_SIZE(parked.get()) == 0) Py_RETURN_NONE;
  // 2-3. Group the parked scans by (scan name, priority, has check).
  Ref groups(PyDict_New());
  if (!groups) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parked.get()); i++) {
    PyObject *loc = PyList_GET_ITEM(parked.get(), i);
    PyObject *e = nullptr;
    int has = WaitEntry(self, loc, &e);
    if (has < 0) return nullptr;
    if (!has) continue;
    Ref entry(e);
    // The entry must be gone before the scans are queued. Otherwise AddOneReadyPair would find the
    // location parked at the very priority it asks for, take the scan as already present and skip
    // it.
    if (FieldDel(self->_fWaitingForInspectByLoc, loc) < 0) return nullptr;
    PyObject *has_check = PyTuple_GET_ITEM(e, 1) != Py_None ? Py_True : Py_False;
    Ref items(PySequence_List(PyTuple_GET_ITEM(e, 0)));
    if (!items) return nullptr;
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(items.get()); j++) {
      static const int kAll[] = {0, 1, 2, 3};
      PyObject *f[4];
      if (ReadItemFields(PyList_GET_ITEM(items.get(), j), kAll, 4, f) < 0) return nullptr;
      Ref iloc(f[0]), iscope(f[1]), iscan(f[2]), iprio(f[3]);
      // AddReadyScanPairs takes one scan name, one priority and one check flag per call. Two
      // locations parked for scan n at 20 without a check share the key (n, 20, False) and are
      // queued in one call.
      Ref key(PyTuple_Pack(3, iscan.get(), iprio.get(), has_check));
      if (!key) return nullptr;
      PyObject *pairs = PyDict_GetItemWithError(groups.get(), key.get());
      if (!pairs) {
        if (PyErr_Occurred()) return nullptr;
        Ref fresh(PyList_New(0));
        if (!fresh || PyDict_SetItem(groups.get(), key.get(), fresh.get()) < 0) return nullptr;
        // The dict now holds the new list, so the plain pointer remains valid after fresh has gone
        // out of scope.
        pairs = fresh.get();
      }
      if (tvb::AppendNew(pairs, MakeTuple2(iloc.get(), iscope.get())) < 0) return nullptr;
    }
  }
  // 4. Queue each group at its parked priority.
  Ref groups_list(PyDict_Items(groups.get()));
  if (!groups_list) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(groups_list.get()); i++) {
    PyObject *kv = PyList_GET_ITEM(groups_list.get(), i);
    PyObject *key = PyTuple_GET_ITEM(kv, 0), *pairs = PyTuple_GET_ITEM(kv, 1);
    Py_ssize_t p;
    // The queues work with C integers, so a parked priority that does not convert ends the call
    // here.
    if (tvb::AsSsize(PyTuple_GET_ITEM(key, 1), &p) < 0) return nullptr;
    // These pairs skip the readiness test of AddScanPairs, because the signal has just reported
    // their locations as ready. If one is not ready after all, FirstOrNoneStep parks it again when
    // it reaches the head.
    Ref r(AddReadyScanPairs(self, pairs, PyTuple_GET_ITEM(key, 0), p, PyTuple_GET_ITEM(key, 2) == Py_True, 0));
    if (!r) return nullptr;
  }
  Py_RETURN_NONE;
}

// Leaves the parked scans of the failed locations in place. The method has to exist because
// QueueInit connects it to the signal.
PyObject *CBInspectFailed(Q *, PyObject *, PyObject *, int) { Py_RETURN_NONE; }
// Likewise connected in QueueInit and without effect on the parked scans.
PyObject *CBLocReadyCleared(Q *, PyObject *, int) { Py_RETURN_NONE; }

// ---------------------------------------------------------------------------
// Waiting for data, location signals and queries.

// StartWaitingForData(scan_item)
PyObject *StartWaitingForData(Q *self, PyObject *scan_item, int) {
  if (CheckReady(self) < 0) return nullptr;
  // A second call for the same item changes nothing, so callers need not remember whether they
  // have already reported it.
  int in = FieldSetHas(self->_fScanItemsWaitingForData, scan_item);
  if (in < 0) return nullptr;
  if (in) Py_RETURN_NONE;
  static const int kAll[] = {0, 1, 2, 3};
  PyObject *f[4];
  if (ReadItemFields(scan_item, kAll, 4, f) < 0) return nullptr;
  Ref loc(f[0]), scope(f[1]), scan(f[2]), prio(f[3]);
  // The scan leaves the queues while its data is on the way; otherwise First would keep returning
  // it.
  if (RemoveTripleEverywhere(self, loc.get(), scope.get(), scan.get(), prio.get(), 1) < 0) return nullptr;
  // The item is stored as it was passed, priority included. FinishedWaitingForData must be called
  // with an equal item to find it again.
  if (FieldSetAdd(self->_fScanItemsWaitingForData, scan_item) < 0) return nullptr;
  Py_RETURN_NONE;
}

// FinishedWaitingForData(scan_item)
PyObject *FinishedWaitingForData(Q *self, PyObject *scan_item, int) {
  if (CheckReady(self) < 0) return nullptr;
  int in = FieldSetHas(self->_fScanItemsWaitingForData, scan_item);
  // An item that is not waiting is ignored, so a late or repeated notice does not queue a scan.
  if (in <= 0) return in < 0 ? nullptr : RetNone();
  // Taken out of the set before it is queued again, so the scan is not counted in both places.
  if (FieldSetDiscard(self->_fScanItemsWaitingForData, scan_item) < 0) return nullptr;
  static const int kAll[] = {0, 1, 2, 3};
  PyObject *f[4];
  if (ReadItemFields(scan_item, kAll, 4, f) < 0) return nullptr;
  Ref loc(f[0]), scope(f[1]), scan(f[2]), prio(f[3]);
  Ref pair(MakeTuple2(loc.get(), scope.get()));
  if (!pair) return nullptr;
  Ref pairs(PyList_New(1));
  if (!pairs) return nullptr;
  PyList_SET_ITEM(pairs.get(), 0, pair.release());
  // One option given, the priority the item had before. The zero after it is not used, and no
  // whole-file check is requested.
  AddScanPairsOpt ao = {1, prio.get(), 0};
  // Goes through AddScanPairs and not directly to the queue, so a location that has become unready
  // in the meantime is parked.
  return AddScanPairs(self, pairs.get(), scan.get(), 0, &ao);
}

// _UpdatePendingSets(added_set, removed_set)
PyObject *UpdatePendingSets(Q *self, PyObject *added_set, PyObject *removed_set, int) {
  if (CheckReady(self) < 0) return nullptr;
  if (added_set != Py_None) {
    int nonempty = PyObject_IsTrue(added_set);
    if (nonempty < 0) return nullptr;
    if (nonempty) {
      Ref pending_removed(NewRef(self->_fPendingLocationsRemoved));
      Ref remaining(PySet_New(nullptr));
      if (!remaining) return nullptr;
      Ref it(PyObject_GetIter(added_set));
      if (!it) return nullptr;
      for (;;) {
        Ref loc(PyIter_Next(it.get()));
        if (!loc) {
          if (PyErr_Occurred()) return nullptr;
          break;
        }
        // A location that was removed and comes back before the idle call has not changed from a
        // listener's point of view. It is dropped from the removed set and not entered in the
        // added one, so neither signal mentions it.
        int was_removed = PySet_Discard(pending_removed.get(), loc.get());
        if (was_removed < 0) return nullptr;
        if (!was_removed && PySet_Add(remaining.get(), loc.get()) < 0) return nullptr;
      }
      if (FieldSetUpdate(self->_fPendingLocationsAdded, remaining.get()) < 0) return nullptr;
    }
  }
  if (removed_set != Py_None) {
    int nonempty = PyObject_IsTrue(removed_set);
    if (nonempty < 0) return nullptr;
    // A removal does not cancel an earlier addition: the location is then in both sets and is
    // reported as added first and as removed afterwards.
    if (nonempty && FieldSetUpdate(self->_fPendingLocationsRemoved, removed_set) < 0) return nullptr;
  }
  // One idle call serves the changes made until it runs. The id in the field shows that it is
  // pending, so adding many scans in a row schedules a single emission.
  if (self->_fSignalEmitIdle == Py_None) {
    Ref glue(ModuleGlobal("widgetglue"));
    if (!glue) return nullptr;
    Ref bound(PyObject_GetAttr(reinterpret_cast<PyObject *>(self), s_SignalEmitIdle));
    if (!bound) return nullptr;
    PyObject *id = CallMethod(glue.get(), s_idle_add, {bound.get()});
    if (!id) return nullptr;
    // The id is kept because DestroyImpl needs it to cancel the call.
    SetField(&self->_fSignalEmitIdle, id);
  }
  Py_RETURN_NONE;
}

// _SignalEmitIdle()
PyObject *SignalEmitIdle(Q *self, int) {
  if (CheckReady(self) < 0) return nullptr;
  // Both new sets are made before a field is changed, so running out of memory here loses no
  // pending change.
  Ref added_new(PySet_New(nullptr)), removed_new(PySet_New(nullptr));
  if (!added_new || !removed_new) return nullptr;
  Ref added(NewRef(self->_fPendingLocationsAdded));
  // The fields are switched to new sets before anything is emitted. A handler that adds or removes
  // scans then writes to the new sets and not to the one being delivered.
  SetField(&self->_fPendingLocationsAdded, added_new.release());
  Ref removed(NewRef(self->_fPendingLocationsRemoved));
  SetField(&self->_fPendingLocationsRemoved, removed_new.release());
  // Has to be reset before the emissions as well, so that changes made by a handler schedule an
  // idle call of their own.
  SetField(&self->_fSignalEmitIdle, NewRef(Py_None));
  PyObject *me = reinterpret_cast<PyObject *>(self);
  if (PySet_GET_SIZE(added.get()) > 0) {
    PyObject *args[2] = {me, added.get()};
    // Added locations are reported before removed ones, which gives the right final state for a
    // location that is in both sets.
    Ref r(self->base.vtab->emit(&self->base, s_locations_added, args, 2, 0));
    if (!r) return nullptr;
  }
  if (PySet_GET_SIZE(removed.get()) > 0) {
    PyObject *args[2] = {me, removed.get()};
    Ref r(self->base.vtab->emit(&self->base, s_locations_removed, args, 2, 0));
    if (!r) return nullptr;
  }
  Py_RETURN_NONE;
}

// LocationInQueue(loc, scan_name=None)
int LocationInQueue(Q *self, PyObject *loc, int, const LocationInQueueOpt *opt) {
  if (CheckReady(self) < 0) return -1;
  PyObject *scan_name = (opt && opt->n > 0) ? opt->scan_name : Py_None;
  PyObject *e = nullptr;
  int has = LocEntry(self, loc, &e);
  // No entry means no queued scan, whatever the name. Parked scans and those waiting for data are
  // not considered.
  if (has <= 0) return has;
  Ref entry(e);
  if (scan_name == Py_None) return 1;
  // Presence is enough, because AddToCount deletes a scan name when its count reaches zero.
  return PyDict_Contains(Counts(e), scan_name);
}

// GetPendingDictForLoc(loc)
PyObject *GetPendingDictForLoc(Q *self, PyObject *loc, int) {
  if (CheckReady(self) < 0) return nullptr;
  PyObject *e = nullptr;
  int has = LocEntry(self, loc, &e);
  if (has < 0) return nullptr;
  if (!has) Py_RETURN_NONE;
  Ref entry(e);
  // Returns the dict itself and not a copy. Code that removes scans while going through it must
  // copy the items first, as MoveScansForLocToWaitingForInspect does.
  return NewRef(Pending(e));
}

// GetFileCount(scan_name, priority)
Py_ssize_t GetFileCount(Q *self, PyObject *scan_name, PyObject *priority, int) {
  if (CheckReady(self) < 0) return -1;
  Py_ssize_t count = 0;
  Ref list(NewRef(self->_fOrderedQueues));
  for (Py_ssize_t i = 0;; i++) {
    SQ *q = QueueAt(list.get(), i);
    if (!q) {
      if (PyErr_Occurred()) return -1;
      break;
    }
    Ref keep(reinterpret_cast<PyObject *>(q));
    // None as priority or as scan name accepts every queue in that respect; with both None the
    // whole list is counted.
    if (priority != Py_None) {
      Ref qp(PyLong_FromSsize_t(q->fPriority));
      if (!qp) return -1;
      int ne = PyObject_RichCompareBool(qp.get(), priority, Py_NE);
      if (ne < 0) return -1;
      if (ne) continue;
    }
    if (scan_name != Py_None) {
      Ref qn(NewRef(q->fScanName));
      int ne = PyObject_RichCompareBool(qn.get(), scan_name, Py_NE);
      if (ne < 0) return -1;
      if (ne) continue;
    }
    Ref map_hold;
    Map *map = MapOf(q, &map_hold);
    if (!map) return -1;
    // Adds the number of locations in the queue and not the number of scopes. A location that is
    // in two matching queues counts twice.
    count += MapLen(map);
  }
  return count;
}

// GetWaitingCount()
Py_ssize_t GetWaitingCount(Q *self, int) {
  if (CheckReady(self) < 0) return -1;
  // Adds two different units: locations waiting for inspection, however many scans each has, and
  // single scans waiting for data.
  return PyDict_GET_SIZE(self->_fWaitingForInspectByLoc) + PySet_GET_SIZE(self->_fScanItemsWaitingForData);
}

// ---------------------------------------------------------------------------
// Visible documents and destruction.

// UpdateForVisibleDocuments(active_loc, visible_locs)
PyObject *UpdateForVisibleDocuments(Q *self, PyObject *active_loc, PyObject *visible_locs, int) {
  if (CheckReady(self) < 0) return nullptr;
  // 1-3. The recorded locations.
  Ref visible(PySet_New(visible_locs));
  if (!visible) return nullptr;
  // The active document belongs to the visible set even if the caller's list leaves it out.
  if (active_loc != Py_None && PySet_Add(visible.get(), active_loc) < 0) return nullptr;
  {
    Ref cur_active(NewRef(self->_fActiveDocLoc)), cur_visible(NewRef(self->_fVisibleDocLocs));
    // Nothing has to be moved when neither the active location nor the visible set has changed.
    int same = PyObject_RichCompareBool(active_loc, cur_active.get(), Py_EQ);
    if (same > 0) same = PyObject_RichCompareBool(visible.get(), cur_visible.get(), Py_EQ);
    if (same < 0) return nullptr;
    if (same) Py_RETURN_NONE;
  }
  SetField(&self->_fActiveDocLoc, NewRef(active_loc));
  // Stored before the scans are moved, so that scans added from now on already see the new set;
  // AddOneReadyPair uses it to decide who goes first.
  SetField(&self->_fVisibleDocLocs, NewRef(visible.get()));
  // 4. The active location first, then the other visible ones.
  Ref order(PyList_New(0));
  // None as the active location may be in this list. It has no entry of its own and is passed over
  // in the walk below.
  if (!order || PyList_Append(order.get(), active_loc) < 0) return nullptr;
  {
    Ref it(PyObject_GetIter(visible.get()));
    if (!it) return nullptr;
    for (;;) {
      Ref loc(PyIter_Next(it.get()));
      if (!loc) {
        if (PyErr_Occurred()) return nullptr;
        break;
      }
      int ne = PyObject_RichCompareBool(loc.get(), active_loc, Py_NE);
      if (ne < 0) return nullptr;
      if (ne && PyList_Append(order.get(), loc.get()) < 0) return nullptr;
    }
  }
  // 5. Last to first, so the active location ends at the front.
  Ref interactive(PyLong_FromSsize_t(kInteractivePriority));
  if (!interactive) return nullptr;
  // Each step puts its location at the front, so the one handled last ends up first. With active A
  // and visible B and C, the order list is A, B, C, the walk goes C, B, A, and the queue then
  // begins with A, B, C.
  for (Py_ssize_t i = PyList_GET_SIZE(order.get()) - 1; i >= 0; i--) {
    PyObject *loc = PyList_GET_ITEM(order.get(), i);
    PyObject *e = nullptr;
    int has = LocEntry(self, loc, &e);
    if (has < 0) return nullptr;
    // Parked locations have no entry and stay parked. They go to the front when they are queued
    // later, since they are in the visible set.
    if (!has) continue;
    Ref entry(e);
    Ref handled(PySet_New(nullptr));
    // The moves below rewrite priorities in the pending dict, so the loop runs over a copy taken
    // beforehand.
    Ref items(PyDict_Items(Pending(e)));
    if (!handled || !items) return nullptr;
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(items.get()); j++) {
      PyObject *kv = PyList_GET_ITEM(items.get(), j);
      PyObject *ks[2];
      if (Unpack(PyTuple_GET_ITEM(kv, 0), 2, ks) < 0) return nullptr;
      Ref scope(ks[0]), scan(ks[1]);
      PyObject *prio = PyTuple_GET_ITEM(kv, 1);
      // Scans of one name at one priority share a queue, and one move takes the whole scope list
      // of the location. Two scopes with scan n at the same priority are therefore dealt with by
      // the first, and the second is skipped.
      Ref hkey(MakeTuple2(scan.get(), prio));
      if (!hkey) return nullptr;
      int done = PySet_Contains(handled.get(), hkey.get());
      if (done < 0) return nullptr;
      if (done) continue;
      if (PySet_Add(handled.get(), hkey.get()) < 0) return nullptr;
      Py_ssize_t p;
      if (tvb::AsSsize(prio, &p) < 0) return nullptr;
      Ref from(reinterpret_cast<PyObject *>(GetSingleQueue(self, scan.get(), p, 0)));
      if (!from) return nullptr;
      if (p <= kInteractivePriority) {
        Ref map_hold;
        Map *map = MapOf(reinterpret_cast<SQ *>(from.get()), &map_hold);
        if (!map) return nullptr;
        // Scans that are at least as urgent as interactive ones keep their priority. The lookup is
        // made for its side effect, moving the location to the front of its queue; the list it
        // returns is not used.
        Ref r(MapGet(map, loc, 1));
        if (!r) return nullptr;
      } else {
        // Less urgent scans of a visible document are raised to the interactive queue of the same
        // scan name, which is created if it does not exist yet.
        Ref to(reinterpret_cast<PyObject *>(GetSingleQueue(self, scan.get(), kInteractivePriority, 0)));
        if (!to) return nullptr;
        // None for the names means that the whole scope list moves.
        Ref r(MoveScansBetweenQueues(self, loc, Py_None, reinterpret_cast<SQ *>(from.get()),
                                     reinterpret_cast<SQ *>(to.get()), 0));
        if (!r) return nullptr;
      }
    }
  }
  Py_RETURN_NONE;
}

// _MoveScansBetweenQueues(loc, names_to_move, from_queue, to_queue)
PyObject *MoveScansBetweenQueues(Q *self, PyObject *loc, PyObject *names_to_move, SQ *from_queue, SQ *to_queue,
                                 int) {
  if (CheckReady(self) < 0) return nullptr;
  // Both queues are held for the call, because code run by the moves could drop them from
  // _fOrderedQueues.
  Ref from_keep(NewRef(reinterpret_cast<PyObject *>(from_queue)));
  Ref to_keep(NewRef(reinterpret_cast<PyObject *>(to_queue)));
  Ref to_name(NewRef(to_queue->fScanName));
  // 1.
  if (tvb::AssertionsEnabled()) {
    Ref from_name(NewRef(from_queue->fScanName));
    // Pending keys contain the scan name, so scans can move between two priorities of one name but
    // not between names.
    int eq = PyObject_RichCompareBool(from_name.get(), to_name.get(), Py_EQ);
    if (eq < 0) return nullptr;
    if (!eq) {
      tvb::RaiseAssertion();
      return nullptr;
    }
  }
  // 2.
  PyObject *e = nullptr;
  int has = LocEntry(self, loc, &e);
  if (has < 0) return nullptr;
  if (!has) Py_RETURN_NONE;
  Ref entry(e);
  PyObject *pending = Pending(e);
  Ref from_hold;
  Map *from_map = MapOf(from_queue, &from_hold);
  if (!from_map) return nullptr;
  // 3. The names that move.
  Ref moved;
  if (names_to_move == Py_None) {
    // Takes the list itself out of the map, so it can be reused as the list of the destination
    // without copying. None comes back when the location is not in this queue.
    moved.reset(from_map->vtab->pop(from_map, loc, Py_None, 0));
    if (!moved) return nullptr;
  } else {
    moved.reset(PyList_New(0));
    if (!moved) return nullptr;
    // Reads the source list without moving the location; the names found are cut out of this same
    // list in place.
    Ref src(MapGet(from_map, loc, 0));
    if (!src) return nullptr;
    if (src.get() == Py_None) Py_RETURN_NONE;
    if (!PyList_Check(src.get())) {
      Broken("scope list");
      return nullptr;
    }
    if (PyList_GET_SIZE(src.get()) == 0) Py_RETURN_NONE;
    Ref it(PyObject_GetIter(names_to_move));
    if (!it) return nullptr;
    for (;;) {
      Ref name(PyIter_Next(it.get()));
      if (!name) {
        if (PyErr_Occurred()) return nullptr;
        break;
      }
      Py_ssize_t i = BisectLeft(src.get(), name.get());
      if (i < 0) return nullptr;
      int there = ListHoldsAt(src.get(), i, name.get());
      if (there < 0) return nullptr;
      // Names that are not queued here are ignored, so the caller may pass more names than the
      // location has in this queue.
      if (!there) continue;
      if (PyList_Append(moved.get(), name.get()) < 0 || PyList_SetSlice(src.get(), i, i + 1, nullptr) < 0)
        return nullptr;
    }
    if (PyList_GET_SIZE(src.get()) == 0) {
      // Keeps the rule that a location in a map has a scope list that is not empty.
      Ref r(from_map->vtab->pop(from_map, loc, Py_None, 0));
      if (!r) return nullptr;
    }
    // The names come in the caller's order; the list they may become must be
    // ascending like every scope list.
    if (PyList_Sort(moved.get()) < 0) return nullptr;
  }
  // 4.
  if (moved.get() == Py_None) Py_RETURN_NONE;
  if (!PyList_Check(moved.get())) {
    Broken("scope list");
    return nullptr;
  }
  if (PyList_GET_SIZE(moved.get()) == 0) Py_RETURN_NONE;
  // 5-6. Place them in the destination.
  Ref to_hold;
  Map *to_map = MapOf(to_queue, &to_hold);
  if (!to_map) return nullptr;
  Ref dst(MapGet(to_map, loc, 1));
  // Moves the location to the front of the destination if it is already there; a new one is placed
  // at the front by MapSet.
  if (!dst) return nullptr;
  if (dst.get() != Py_None && !PyList_Check(dst.get())) {
    Broken("scope list");
    return nullptr;
  }
  if (dst.get() == Py_None || PyList_GET_SIZE(dst.get()) == 0) {
    // The moved list becomes the destination's list, which requires it to be sorted and to belong
    // to no other map.
    if (MapSet(to_map, loc, moved.get(), 1) < 0) return nullptr;
  } else {
    int dst_wild = ListHoldsAt(dst.get(), 0, Wildcard());
    if (dst_wild < 0) return nullptr;
    int moved_wild = dst_wild ? 0 : ListHoldsAt(moved.get(), 0, Wildcard());
    if (moved_wild < 0) return nullptr;
    // The destination already has the whole file, so the moved scopes are not needed there. They
    // have left the source list, and their records, which still carry the source priority, must go
    // as well.
    if (dst_wild) {
      Ref from_prio(PyLong_FromSsize_t(from_queue->fPriority));
      if (!from_prio) return nullptr;
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(moved.get()); i++)
        if (RemoveScanFromPerLocationMap(self, loc, PyList_GET_ITEM(moved.get(), i), to_name.get(), from_prio.get(),
                                         0) < 0)
          return nullptr;
      Py_RETURN_NONE;
    }
    // The opposite case: the whole file arrives and replaces single scopes. These are recorded at
    // the destination priority, so that is the one to remove them by. The record of the wildcard
    // itself remains and gets its new priority at the end.
    if (moved_wild) {
      Ref to_prio(PyLong_FromSsize_t(to_queue->fPriority));
      Ref names(PyList_GetSlice(dst.get(), 0, PyList_GET_SIZE(dst.get())));
      if (!to_prio || !names) return nullptr;
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.get()); i++)
        if (RemoveScanFromPerLocationMap(self, loc, PyList_GET_ITEM(names.get(), i), to_name.get(), to_prio.get(),
                                         0) < 0)
          return nullptr;
      Ref only(PyList_New(1));
      if (!only) return nullptr;
      PyList_SET_ITEM(only.get(), 0, NewRef(Wildcard()));
      // Replaced in place, so the map of the destination keeps its list object.
      if (PyList_SetSlice(dst.get(), 0, PyList_GET_SIZE(dst.get()), only.get()) < 0) return nullptr;
    } else {
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(moved.get()); i++) {
        Ref name(NewRef(PyList_GET_ITEM(moved.get(), i)));
        Py_ssize_t at = BisectLeft(dst.get(), name.get());
        // Inserts name by name at the sorted place, after which both lists are merged in order.
        if (at < 0 || PyList_Insert(dst.get(), at, name.get()) < 0) return nullptr;
      }
    }
  }
  // 7. Their pending entries now name the destination's priority.
  Ref to_prio(PyLong_FromSsize_t(to_queue->fPriority));
  if (!to_prio) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(moved.get()); i++) {
    Ref key(MakeTuple2(PyList_GET_ITEM(moved.get(), i), to_name.get()));
    // Overwrites the priority under keys that are already there. The number of scans does not
    // change, so the counts must not be touched, and AddScanToPerLocationMap would be wrong here.
    if (!key || PyDict_SetItem(pending, key.get(), to_prio.get()) < 0) return nullptr;
  }
  Py_RETURN_NONE;
}

// _CB_SingletonChanged()
PyObject *CBSingletonChanged(Q *self, int) {
  if (CheckReady(self) < 0) return nullptr;
  // Once the manager has been found, later changes of the registry are ignored, which also
  // prevents a second connection to its signal.
  if (self->_fGuiMgr != Py_None) Py_RETURN_NONE;
  Ref singleton(ModuleGlobal("singleton"));
  if (!singleton) return nullptr;
  Ref registry(CallMethod(singleton.get(), s_GetSingletons, {}));
  if (!registry) return nullptr;
  PyObject *gui = PyObject_GetAttr(registry.get(), s_fGuiMgr);
  if (!gui) return nullptr;
  SetField(&self->_fGuiMgr, gui);
  // The registry may change for other reasons while there is no GUI manager yet. The field stays
  // None and the next signal tries again.
  if (gui == Py_None) Py_RETURN_NONE;
  // Held during the connection, since the field could be replaced by code that runs meanwhile.
  Ref gui_keep(NewRef(gui));
  PyObject *me = reinterpret_cast<PyObject *>(self);
  Ref cb(NoArgHandler(me, s_CB_ActiveDocChanged));
  if (!cb || ConnectWhileAlive(gui, s_active_document_changed, cb.get(), me) < 0) return nullptr;
  Py_RETURN_NONE;
}

// _CB_ActiveDocChanged()
PyObject *CBActiveDocChanged(Q *self, int) {
  if (CheckReady(self) < 0) return nullptr;
  // Imported at the time of the call, so this module does not need the editor when it is loaded.
  Ref editor(PyImport_ImportModule("edit.editor"));
  if (!editor) return nullptr;
  Ref gui(NewRef(self->_fGuiMgr));
  Ref doc(CallMethod(gui.get(), s_GetActiveDocument, {}));
  if (!doc) return nullptr;
  Ref editor_cls(PyObject_GetAttr(editor.get(), s_CSourceEditor));
  if (!editor_cls) return nullptr;
  int is_editor = PyObject_IsInstance(doc.get(), editor_cls.get());
  // When something other than a source editor becomes active, the recorded visible locations stay
  // as they are.
  if (is_editor <= 0) return is_editor < 0 ? nullptr : RetNone();
  Ref cache(PyObject_GetAttr(doc.get(), s_fCache));
  if (!cache) return nullptr;
  Ref active(PyObject_GetAttr(cache.get(), s_fLocation));
  if (!active) return nullptr;
  Ref get_docs(PyObject_GetAttr(gui.get(), s_GetDocuments));
  if (!get_docs) return nullptr;
  // The values for visible_only and include_help, in the order of the names tuple: visible
  // documents, without help pages.
  PyObject *kwargs[2] = {Py_True, Py_False};
  // The count of 0 is for positional arguments; the two values are passed as keywords.
  Ref visible(PyObject_Vectorcall(get_docs.get(), kwargs, 0, s_kw_visible_only_include_help));
  if (!visible) return nullptr;
  // The documents are passed on as returned; the set that is compared and stored is built by the
  // function called.
  return UpdateForVisibleDocuments(self, active.get(), visible.get(), 0);
}

// _destroy_impl()
PyObject *DestroyImpl(Q *self, int) {
  // Clear has to come first, because it may schedule an idle emission itself, and the code below
  // then cancels that one too.
  Ref r(Clear(self, 0));
  if (!r) return nullptr;
  if (self->_fSignalEmitIdle != Py_None) {
    Ref id(NewRef(self->_fSignalEmitIdle));
    Ref glue(ModuleGlobal("widgetglue"));
    if (!glue) return nullptr;
    // A call still pending would run _SignalEmitIdle on a destroyed queue.
    r.reset(CallMethod(glue.get(), s_idle_remove, {id.get()}));
    if (!r) return nullptr;
  }
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// The queue dump (callable from Python only).

int WriteText(PyObject *write, PyObject *text) { return TruthOf(PyObject_CallOneArg(write, text)) < 0 ? -1 : 0; }

// str.format of a literal with the given values; new reference.
PyObject *Format(const char *fmt, std::initializer_list<PyObject *> args) {
  // Uses Python's own str.format, so conversions such as {!r} work on arbitrary objects.
  Ref f(PyUnicode_FromString(fmt));
  if (!f) return nullptr;
  return CallMethod(f.get(), s_format, args);
}

int WriteFormat(PyObject *write, const char *fmt, std::initializer_list<PyObject *> args) {
  Ref text(Format(fmt, args));
  if (!text) return -1;
  return WriteText(write, text.get());
}

// The lines of one location: its repr, then its scope names up to the
// limit. The number of lines counted, or -1.
Py_ssize_t WriteForLoc(PyObject *write, PyObject *loc, PyObject *name_list, Py_ssize_t loc_limit) {
  if (WriteFormat(write, "  {!r}\n", {loc}) < 0) return -1;
  // The line with the location counts too, so a limit of 3 leaves room for two scope names. If
  // there is a third, dots are written in its place and 3 is returned.
  Py_ssize_t count = 1;
  Ref it(PyObject_GetIter(name_list));
  if (!it) return -1;
  for (;;) {
    Ref name(PyIter_Next(it.get()));
    if (!name) return PyErr_Occurred() ? -1 : count;
    // The dots are not counted, so the caller's total stays within the limit.
    if (count >= loc_limit) {
      Ref dots(PyUnicode_FromString("    ...\n"));
      if (!dots || WriteText(write, dots.get()) < 0) return -1;
      return count;
    }
    if (WriteFormat(write, "    {}\n", {name.get()}) < 0) return -1;
    count++;
  }
}

// Indented less than the dots of a location, as it marks whole locations that were left out.
int WriteDots(PyObject *write) {
  Ref dots(PyUnicode_FromString("  ...\n"));
  if (!dots) return -1;
  return WriteText(write, dots.get());
}

PyObject *PyPrintScanQueues(PyObject *me, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"write", "limit", nullptr};
  PyObject *a[2] = {nullptr, nullptr};
  if (tvb::ParseArgs("PrintScanQueues", args, nargs, kwnames, kw, 0, 2, a) < 0) return nullptr;
  Q *self = reinterpret_cast<Q *>(me);
  if (CheckReady(self) < 0) return nullptr;
  // Limits the lines printed for the queues to 100 in total, not per queue. The two waiting lists
  // below apply the same number to themselves separately.
  Py_ssize_t limit = 100;
  if (a[1] && tvb::AsSsize(a[1], &limit) < 0) return nullptr;
  Ref write(a[0] && a[0] != Py_None ? NewRef(a[0]) : nullptr);
  if (!write) {
    // Looked up at the time of the call, so the output follows a replaced sys.stdout.
    PyObject *out = PySys_GetObject("stdout");  // borrowed
    if (!out) {
      PyErr_SetString(PyExc_RuntimeError, "lost sys.stdout");
      return nullptr;
    }
    write.reset(PyObject_GetAttr(out, s_write));
    if (!write) return nullptr;
  }
  PyObject *w = write.get();
  Ref head(PyUnicode_FromString("_CScanQueue contents:\n"));
  if (!head || WriteText(w, head.get()) < 0) return nullptr;
  Py_ssize_t total = 0;
  Ref list(NewRef(self->_fOrderedQueues));
  for (Py_ssize_t i = 0;; i++) {
    SQ *q = QueueAt(list.get(), i);
    if (!q) {
      if (PyErr_Occurred()) return nullptr;
      break;
    }
    Ref keep(reinterpret_cast<PyObject *>(q));
    Ref map_hold;
    Map *map = MapOf(q, &map_hold);
    if (!map) return nullptr;
    Ref prio(PyLong_FromSsize_t(q->fPriority)), count(PyLong_FromSsize_t(MapLen(map)));
    if (!prio || !count) return nullptr;
    Ref name(NewRef(q->fScanName));
    if (WriteFormat(w, " Scan queue for {}; priority={} count={}\n", {name.get(), prio.get(), count.get()}) < 0)
      return nullptr;
    // The heading of a queue is written even when the limit is reached, so the dump shows the
    // counts of all the queues.
    if (total >= limit) {
      if (WriteDots(w) < 0) return nullptr;
      continue;
    }
    Ref items(map->vtab->items(map, 0));
    if (!items) return nullptr;
    for (Py_ssize_t j = 0;; j++) {
      // Tested before the end of the list, so a queue whose last location just reaches the limit
      // is also followed by dots.
      if (total >= limit) {
        if (WriteDots(w) < 0) return nullptr;
        break;
      }
      if (j >= PyList_GET_SIZE(items.get())) break;
      PyObject *kv = PyList_GET_ITEM(items.get(), j);
      // Receives what is left of the limit, so one location with many scopes cannot go beyond the
      // total.
      Py_ssize_t n = WriteForLoc(w, PyTuple_GET_ITEM(kv, 0), PyTuple_GET_ITEM(kv, 1), limit - total);
      if (n < 0) return nullptr;
      total += n;
    }
  }
  Ref waiting(NewRef(self->_fWaitingForInspectByLoc));
  Py_ssize_t nwait = PyDict_GET_SIZE(waiting.get());
  if (nwait > 0) {
    Ref line(PyUnicode_FromFormat("Waiting for %zd remote files to be inspected\n", nwait));
    if (!line || WriteText(w, line.get()) < 0) return nullptr;
    // The keys are copied first, because formatting a location runs its repr, which may change the
    // dict.
    Ref keys(PyDict_Keys(waiting.get()));
    if (!keys) return nullptr;
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(keys.get()) && j < limit; j++)
      if (WriteFormat(w, "  File: {!r}\n", {PyList_GET_ITEM(keys.get(), j)}) < 0) return nullptr;
    if (nwait >= limit && WriteDots(w) < 0) return nullptr;
  }
  Ref data(NewRef(self->_fScanItemsWaitingForData));
  Py_ssize_t ndata = PySet_GET_SIZE(data.get());
  if (ndata > 0) {
    Ref n(PyLong_FromSsize_t(ndata));
    if (!n || WriteFormat(w, "Waiting for remote on {} scans\n", {n.get()}) < 0) return nullptr;
    // Copied for the same reason: the repr of an item runs foreign code, and a set must not change
    // during iteration.
    Ref items(PySequence_List(data.get()));
    if (!items) return nullptr;
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(items.get()) && j < limit; j++)
      if (WriteFormat(w, "  Scan: {!r}\n", {PyList_GET_ITEM(items.get(), j)}) < 0) return nullptr;
    if (ndata >= limit && WriteDots(w) < 0) return nullptr;
  }
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Python-visible forms of the table operations.

Q *AsQ(PyObject *o) { return reinterpret_cast<Q *>(o); }

// Turns the results 1, 0 and -1 into a Python bool or a raised exception.
PyObject *BoolResult(int r) {
  if (r < 0) return nullptr;
  return PyBool_FromLong(r);
}
PyObject *SsizeResult(Py_ssize_t r) {
  // -1 is a failure only together with an exception, since it could also be a plain number.
  if (r == -1 && PyErr_Occurred()) return nullptr;
  return PyLong_FromSsize_t(r);
}
int Truth(PyObject *o, int *out) {
  // The output is written only on success, so a default stored by the caller survives a failure.
  int t = PyObject_IsTrue(o);
  if (t < 0) return -1;
  *out = t;
  return 0;
}
int SingleQueueArg(PyObject *o, const char *name) {
  // The operation reads the fields of the queue directly, so an argument of another type has to be
  // stopped here.
  if (PyObject_TypeCheck(o, &SingleScanQueue_Type)) return 0;
  PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name,
               SingleScanQueue_Type.tp_name, Py_TYPE(o)->tp_name);
  return -1;
}

// Declares the array a, with null for each optional argument that was not given. The forms below
// test for null to tell an omitted argument from an explicit None. The macro returns from the
// function on an error, and its fixed names mean that it can be used once per function.
#define PP_ARGS(fname, nreq, nmax, ...)                                                    \
  static const char *const kw[] = {__VA_ARGS__, nullptr};                                  \
  PyObject *a[(nmax) > 0 ? (nmax) : 1] = {};                                               \
  if (tvb::ParseArgs(fname, args, nargs, kwnames, kw, nreq, nmax, a) < 0) return nullptr;
#define PP_NOARGS(fname) \
  if (tvb::NoArgs(fname, nargs, kwnames) < 0) return nullptr;
#define PP_SIG PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames

PyObject *Py_destroy_impl(PP_SIG) {
  // An argument given to a method that takes none raises before the operation starts.
  PP_NOARGS("_destroy_impl")
  return DestroyImpl(AsQ(self), 1);
}
PyObject *PyUpdateForVisibleDocuments(PP_SIG) {
  PP_ARGS("UpdateForVisibleDocuments", 2, 2, "active_loc", "visible_locs")
  return UpdateForVisibleDocuments(AsQ(self), a[0], a[1], 1);
}
PyObject *Py_MoveScansBetweenQueues(PP_SIG) {
  PP_ARGS("_MoveScansBetweenQueues", 4, 4, "loc", "names_to_move", "from_queue", "to_queue")
  if (SingleQueueArg(a[2], "from_queue") < 0 || SingleQueueArg(a[3], "to_queue") < 0) return nullptr;
  return MoveScansBetweenQueues(AsQ(self), a[0], a[1], reinterpret_cast<SQ *>(a[2]), reinterpret_cast<SQ *>(a[3]), 1);
}
PyObject *Py_CB_ActiveDocChanged(PP_SIG) {
  PP_NOARGS("_CB_ActiveDocChanged")
  return CBActiveDocChanged(AsQ(self), 1);
}
PyObject *Py_CB_SingletonChanged(PP_SIG) {
  PP_NOARGS("_CB_SingletonChanged")
  return CBSingletonChanged(AsQ(self), 1);
}
PyObject *PyEmpty(PP_SIG) {
  PP_ARGS("Empty", 0, 1, "include_waiting")
  EmptyOpt o = {0, 1};
  // n stays 0 when the argument is missing, and the operation then uses its own default.
  if (a[0]) {
    o.n = 1;
    if (Truth(a[0], &o.include_waiting) < 0) return nullptr;
  }
  return BoolResult(Empty(AsQ(self), 1, &o));
}
PyObject *PyLocationInQueue(PP_SIG) {
  PP_ARGS("LocationInQueue", 1, 2, "loc", "scan_name")
  LocationInQueueOpt o = {a[1] ? 1 : 0, a[1] ? a[1] : Py_None};
  // An omitted scan name and None both ask whether the location has a queued scan at all.
  return BoolResult(LocationInQueue(AsQ(self), a[0], 1, &o));
}
PyObject *PyGetPendingDictForLoc(PP_SIG) {
  PP_ARGS("GetPendingDictForLoc", 1, 1, "loc")
  return GetPendingDictForLoc(AsQ(self), a[0], 1);
}
PyObject *Py_MoveScansForLocToWaitingForInspect(PP_SIG) {
  PP_ARGS("_MoveScansForLocToWaitingForInspect", 1, 2, "loc", "check_whole_file_priority")
  MoveScansForLocToWaitingForInspectOpt o = {a[1] ? 1 : 0, a[1] ? a[1] : Py_None};
  return MoveScansForLocToWaitingForInspect(AsQ(self), a[0], 1, &o);
}
PyObject *PyGetFileCount(PP_SIG) {
  PP_ARGS("GetFileCount", 2, 2, "scan_name", "priority")
  return SsizeResult(GetFileCount(AsQ(self), a[0], a[1], 1));
}
PyObject *PyGetWaitingCount(PP_SIG) {
  PP_NOARGS("GetWaitingCount")
  return SsizeResult(GetWaitingCount(AsQ(self), 1));
}
PyObject *Py_AddScanToPerLocationMap(PP_SIG) {
  PP_ARGS("_AddScanToPerLocationMap", 4, 4, "loc", "scope_name", "scan_name", "priority")
  return AddScanToPerLocationMap(AsQ(self), a[0], a[1], a[2], a[3], 1);
}
PyObject *Py_RemoveScanFromPerLocationMap(PP_SIG) {
  PP_ARGS("_RemoveScanFromPerLocationMap", 4, 4, "loc", "scope_name", "scan_name", "priority")
  return BoolResult(RemoveScanFromPerLocationMap(AsQ(self), a[0], a[1], a[2], a[3], 1));
}
PyObject *Py_FindScanPriority(PP_SIG) {
  PP_ARGS("_FindScanPriority", 3, 3, "loc", "scope_name", "scan_name")
  return FindScanPriority(AsQ(self), a[0], a[1], a[2], 1);
}
PyObject *PySetScansToOrder(PP_SIG) {
  PP_ARGS("SetScansToOrder", 1, 1, "scans_to_order")
  return SetScansToOrder(AsQ(self), a[0], 1);
}
PyObject *Py_GetSingleQueue(PP_SIG) {
  PP_ARGS("_GetSingleQueue", 2, 2, "scan_name", "priority")
  Py_ssize_t p;
  // The priority becomes a C integer here, because queues store and compare it in that form.
  if (tvb::AsSsize(a[1], &p) < 0) return nullptr;
  return reinterpret_cast<PyObject *>(GetSingleQueue(AsQ(self), a[0], p, 1));
}
PyObject *PyAddScanPairs(PP_SIG) {
  PP_ARGS("AddScanPairs", 2, 4, "pair_seq", "scan_name", "priority", "add_to_check")
  AddScanPairsOpt o = {a[3] ? 2 : (a[2] ? 1 : 0), a[2] ? a[2] : Py_None, 0};
  // n counts up to the last argument given, so add_to_check alone also marks the priority as
  // given; it is then None, which means background.
  if (a[3] && Truth(a[3], &o.add_to_check) < 0) return nullptr;
  return AddScanPairs(AsQ(self), a[0], a[1], 1, &o);
}
PyObject *PyPopWholeFilesToCheck(PP_SIG) {
  PP_ARGS("PopWholeFilesToCheck", 0, 1, "max_files")
  PopWholeFilesToCheckOpt o = {0, gPopWholeFilesDefault};
  if (a[0]) {
    o.n = 1;
    // The default bound is taken from gPopWholeFilesDefault, a separate variable, so an explicit
    // value here does not alter it.
    if (tvb::AsSsize(a[0], &o.max_files) < 0) return nullptr;
  }
  return PopWholeFilesToCheck(AsQ(self), 1, &o);
}
PyObject *Py_AddItemsWaitingForInspect(PP_SIG) {
  PP_ARGS("_AddItemsWaitingForInspect", 2, 2, "loc", "item_seq")
  return AddItemsWaitingForInspect(AsQ(self), a[0], a[1], 1);
}
PyObject *Py_SetWholeFileCheckWaitingForInspect(PP_SIG) {
  PP_ARGS("_SetWholeFileCheckWaitingForInspect", 2, 2, "loc", "check_whole_file_priority")
  return SetWholeFileCheckWaitingForInspect(AsQ(self), a[0], a[1], 1);
}
PyObject *Py_AddReadyScanPairs(PP_SIG) {
  PP_ARGS("_AddReadyScanPairs", 4, 4, "ready_pair_list", "scan_name", "priority", "add_to_check")
  Py_ssize_t p;
  int add = 0;
  // Both conversions must succeed before the queue is touched.
  if (tvb::AsSsize(a[2], &p) < 0 || Truth(a[3], &add) < 0) return nullptr;
  return AddReadyScanPairs(AsQ(self), a[0], a[1], p, add, 1);
}
PyObject *Py_FirstOrNone(PP_SIG) {
  PP_NOARGS("_FirstOrNone")
  return FirstOrNone(AsQ(self), 1);
}
PyObject *PyFirst(PP_SIG) {
  PP_NOARGS("First")
  return First(AsQ(self), 1);
}
PyObject *PyGetScanCount(PP_SIG) {
  PP_ARGS("GetScanCount", 1, 1, "scan_item")
  return GetScanCount(AsQ(self), a[0], 1);
}
PyObject *PyScanCompleted(PP_SIG) {
  PP_ARGS("ScanCompleted", 1, 1, "scan_item")
  return ScanCompleted(AsQ(self), a[0], 1);
}
PyObject *PyRemoveScanTriple(PP_SIG) {
  PP_ARGS("RemoveScanTriple", 1, 3, "scan_triple", "priority", "remove_waiting")
  RemoveScanTripleOpt o = {a[2] ? 2 : (a[1] ? 1 : 0), a[1] ? a[1] : Py_None, 1};
  // The initial value 1 is the default of remove_waiting and is replaced only when the argument is
  // present.
  if (a[2] && Truth(a[2], &o.remove_waiting) < 0) return nullptr;
  return BoolResult(RemoveScanTriple(AsQ(self), a[0], 1, &o));
}
PyObject *PyRemoveAllForLocations(PP_SIG) {
  PP_ARGS("RemoveAllForLocations", 1, 3, "loc_seq", "scan_name_set", "remove_waiting")
  RemoveAllForLocationsOpt o = {a[2] ? 2 : (a[1] ? 1 : 0), a[1] ? a[1] : Py_None, 1};
  // Read in the same way as for a single triple, including the default of 1.
  if (a[2] && Truth(a[2], &o.remove_waiting) < 0) return nullptr;
  return RemoveAllForLocations(AsQ(self), a[0], 1, &o);
}
PyObject *PyClear(PP_SIG) {
  PP_NOARGS("Clear")
  return Clear(AsQ(self), 1);
}
PyObject *Py_CB_TreeBranchesNowReady(PP_SIG) {
  PP_ARGS("_CB_TreeBranchesNowReady", 2, 2, "data", "ready_set")
  return CBTreeBranchesNowReady(AsQ(self), a[0], a[1], 1);
}
PyObject *Py_CB_InspectFailed(PP_SIG) {
  PP_ARGS("_CB_InspectFailed", 2, 2, "loc_data_cache", "loc_set")
  return CBInspectFailed(AsQ(self), a[0], a[1], 1);
}
PyObject *Py_CB_LocReadyCleared(PP_SIG) {
  PP_ARGS("_CB_LocReadyCleared", 1, 1, "loc_data_cache")
  return CBLocReadyCleared(AsQ(self), a[0], 1);
}
PyObject *PyStartWaitingForData(PP_SIG) {
  PP_ARGS("StartWaitingForData", 1, 1, "scan_item")
  return StartWaitingForData(AsQ(self), a[0], 1);
}
PyObject *PyFinishedWaitingForData(PP_SIG) {
  PP_ARGS("FinishedWaitingForData", 1, 1, "scan_item")
  return FinishedWaitingForData(AsQ(self), a[0], 1);
}
PyObject *Py_UpdatePendingSets(PP_SIG) {
  PP_ARGS("_UpdatePendingSets", 2, 2, "added_set", "removed_set")
  return UpdatePendingSets(AsQ(self), a[0], a[1], 1);
}
PyObject *Py_SignalEmitIdle(PP_SIG) {
  PP_NOARGS("_SignalEmitIdle")
  return SignalEmitIdle(AsQ(self), 1);
}
PyObject *PyIsTreeBranchReady(PP_SIG) {
  PP_ARGS("IsTreeBranchReady", 1, 1, "leaf_loc")
  if (CheckReady(AsQ(self)) < 0) return nullptr;
  return BoolResult(IsTreeBranchReady(AsQ(self), a[0], 1));
}

#undef PP_ARGS
#undef PP_NOARGS
#undef PP_SIG

// Pairs a Python name with its form for the fast calling convention with keywords, which is the
// signature the functions above share.
#define PP_METHOD(name, fn) {name, TVB_FAST(fn), METH_FASTCALL | METH_KEYWORDS, nullptr}
// These are the names Python sees. Handlers such as _CB_TreeBranchesNowReady and _SignalEmitIdle
// are looked up here by name when they are connected, so their spelling must match the texts in
// InitQueueStrings.
PyMethodDef kQueueMethods[] = {
    PP_METHOD("_destroy_impl", Py_destroy_impl),
    PP_METHOD("UpdateForVisibleDocuments", PyUpdateForVisibleDocuments),
    PP_METHOD("_MoveScansBetweenQueues", Py_MoveScansBetweenQueues),
    PP_METHOD("_CB_ActiveDocChanged", Py_CB_ActiveDocChanged),
    PP_METHOD("_CB_SingletonChanged", Py_CB_SingletonChanged),
    PP_METHOD("Empty", PyEmpty),
    PP_METHOD("LocationInQueue", PyLocationInQueue),
    PP_METHOD("GetPendingDictForLoc", PyGetPendingDictForLoc),
    PP_METHOD("_MoveScansForLocToWaitingForInspect", Py_MoveScansForLocToWaitingForInspect),
    PP_METHOD("GetFileCount", PyGetFileCount),
    PP_METHOD("GetWaitingCount", PyGetWaitingCount),
    PP_METHOD("_AddScanToPerLocationMap", Py_AddScanToPerLocationMap),
    PP_METHOD("_RemoveScanFromPerLocationMap", Py_RemoveScanFromPerLocationMap),
    PP_METHOD("_FindScanPriority", Py_FindScanPriority),
    PP_METHOD("SetScansToOrder", PySetScansToOrder),
    PP_METHOD("_GetSingleQueue", Py_GetSingleQueue),
    PP_METHOD("AddScanPairs", PyAddScanPairs),
    PP_METHOD("PopWholeFilesToCheck", PyPopWholeFilesToCheck),
    PP_METHOD("_AddItemsWaitingForInspect", Py_AddItemsWaitingForInspect),
    PP_METHOD("_SetWholeFileCheckWaitingForInspect", Py_SetWholeFileCheckWaitingForInspect),
    PP_METHOD("_AddReadyScanPairs", Py_AddReadyScanPairs),
    PP_METHOD("_FirstOrNone", Py_FirstOrNone),
    PP_METHOD("First", PyFirst),
    PP_METHOD("GetScanCount", PyGetScanCount),
    PP_METHOD("ScanCompleted", PyScanCompleted),
    PP_METHOD("RemoveScanTriple", PyRemoveScanTriple),
    PP_METHOD("RemoveAllForLocations", PyRemoveAllForLocations),
    PP_METHOD("Clear", PyClear),
    PP_METHOD("_CB_TreeBranchesNowReady", Py_CB_TreeBranchesNowReady),
    PP_METHOD("_CB_InspectFailed", Py_CB_InspectFailed),
    PP_METHOD("_CB_LocReadyCleared", Py_CB_LocReadyCleared),
    PP_METHOD("StartWaitingForData", PyStartWaitingForData),
    PP_METHOD("FinishedWaitingForData", PyFinishedWaitingForData),
    PP_METHOD("_UpdatePendingSets", Py_UpdatePendingSets),
    PP_METHOD("_SignalEmitIdle", Py_SignalEmitIdle),
    PP_METHOD("IsTreeBranchReady", PyIsTreeBranchReady),
    PP_METHOD("PrintScanQueues", PyPrintScanQueues),
    {"__reduce__", QueueReduce, METH_NOARGS, nullptr},
    {"__setstate__", QueueSetState, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
#undef PP_METHOD

// The flag is a C int and not an object, so it needs a getter to appear as a bool.
PyObject *GetAnyAsync(PyObject *self, void *) { return PyBool_FromLong(AsQ(self)->fAnyAsyncInspectLocation); }

PyGetSetDef kQueueGetSets[] = {
    {"fAnyAsyncInspectLocation", GetAnyAsync, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Uses the field name for the Python name as well, so renaming a field renames the attribute.
#define PP_MEMBER(f) {#f, T_OBJECT, offsetof(Q, f), READONLY, nullptr}
// Python can read these fields but not replace them. The containers themselves are handed out
// without a copy, so changing one from Python changes the queue's own bookkeeping.
PyMemberDef kQueueMembers[] = {
    PP_MEMBER(_fScansToOrder),
    PP_MEMBER(_fOrderedQueues),
    PP_MEMBER(_fPerLocationInfo),
    PP_MEMBER(_fPerScanNameCounts),
    PP_MEMBER(_fCompletedCount),
    PP_MEMBER(_fPendingLocationsAdded),
    PP_MEMBER(_fPendingLocationsRemoved),
    PP_MEMBER(_fSignalEmitIdle),
    PP_MEMBER(_fLocationDataCache),
    PP_MEMBER(_fWaitingForInspectByLoc),
    PP_MEMBER(_fScanItemsWaitingForData),
    PP_MEMBER(_fActiveDocLoc),
    PP_MEMBER(_fVisibleDocLocs),
    PP_MEMBER(_fGuiMgr),
    PP_MEMBER(_fWholeFilesToCheck),
    {nullptr, 0, 0, 0, nullptr},
};
#undef PP_MEMBER

}  // namespace

// ---------------------------------------------------------------------------
// Classes and tables.

_CScanQueue_vtab gScanQueueVtab = {
    {},  // CDestroyable's slots, copied while the class is readied
    DestroyImpl,
    UpdateForVisibleDocuments,
    MoveScansBetweenQueues,
    CBActiveDocChanged,
    CBSingletonChanged,
    Empty,
    LocationInQueue,
    GetPendingDictForLoc,
    MoveScansForLocToWaitingForInspect,
    GetFileCount,
    GetWaitingCount,
    AddScanToPerLocationMap,
    RemoveScanFromPerLocationMap,
    FindScanPriority,
    SetScansToOrder,
    GetSingleQueue,
    AddScanPairs,
    PopWholeFilesToCheck,
    AddItemsWaitingForInspect,
    SetWholeFileCheckWaitingForInspect,
    AddReadyScanPairs,
    FirstOrNone,
    First,
    GetScanCount,
    ScanCompleted,
    RemoveScanTriple,
    RemoveAllForLocations,
    Clear,
    CBTreeBranchesNowReady,
    CBInspectFailed,
    CBLocReadyCleared,
    StartWaitingForData,
    FinishedWaitingForData,
    UpdatePendingSets,
    SignalEmitIdle,
    IsTreeBranchReady,
};

// May be subclassed from Python. tp_base is not set here, because the base type becomes known only
// when the modules below have been bound; ReadyQueueClasses fills it in.
PyTypeObject SingleScanQueue_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tervan.passplanner._CSingleScanQueue",
    .tp_basicsize = sizeof(SQ),
    .tp_dealloc = SingleDealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = SingleTraverse,
    .tp_clear = SingleClear,
    .tp_methods = kSingleMethods,
    .tp_members = kSingleMembers,
    .tp_init = SingleInit,
    .tp_new = SingleNew,
};

// Lacks the flag for subclassing, so the operations here can call one another directly without
// looking for an override.
PyTypeObject ScanQueue_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tervan.passplanner._CScanQueue",
    .tp_basicsize = sizeof(Q),
    .tp_dealloc = QueueDealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = QueueTraverse,
    .tp_clear = QueueClear,
    .tp_methods = kQueueMethods,
    .tp_members = kQueueMembers,
    .tp_getset = kQueueGetSets,
    .tp_init = QueueInit,
    .tp_new = QueueNew,
};

int ReadyQueueClasses(PyObject *module) {
  // The base's slots are copied by value, so gDestroyable must have been bound before this runs.
  // Instances made earlier would have a table of null slots.
  gSingleQueueVtab = *gDestroyable.vtab;
  SingleScanQueue_Type.tp_base = gDestroyable.type;
  // The type is readied after its base is set, since it inherits from the base at that moment. The
  // table is handed over along with it for C++ callers.
  if (tvb::ReadyType(module, &SingleScanQueue_Type, &gSingleQueueVtab) < 0) return -1;
  // Fills the empty first part of the queue's table; the operations after it are already set in
  // the initialiser.
  gScanQueueVtab.base = *gDestroyable.vtab;
  ScanQueue_Type.tp_base = gDestroyable.type;
  return tvb::ReadyType(module, &ScanQueue_Type, &gScanQueueVtab);
}

int InitQueueStrings() {
  struct Row {
    PyObject **out;
    const char *text;
  };
  // The texts are spelled exactly as the Python side uses them. Signal names contain hyphens, and
  // handler names begin with an underscore that the variable names do not repeat in the same way.
  const Row rows[] = {
      {&s_loc, "loc"},
      {&s_scope_name, "scope_name"},
      {&s_scan_name, "scan_name"},
      {&s_priority, "priority"},
      {&s_locations_added, "locations-added"},
      {&s_locations_removed, "locations-removed"},
      {&s_now_tree_branch_ready, "now-tree-branch-ready"},
      {&s_inspect_failed, "inspect-failed"},
      {&s_cleared, "cleared"},
      {&s_changed, "changed"},
      {&s_active_document_changed, "active-document-changed"},
      {&s_connect_while_alive, "connect_while_alive"},
      {&s_idle_add, "idle_add"},
      {&s_idle_remove, "idle_remove"},
      {&s_NoArgCallback, "NoArgCallback"},
      {&s_IsAsyncInspectLocation, "IsAsyncInspectLocation"},
      {&s_TreeBranchReady, "TreeBranchReady"},
      {&s_GetSingletons, "GetSingletons"},
      {&s_fGuiMgr, "fGuiMgr"},
      {&s_GetActiveDocument, "GetActiveDocument"},
      {&s_GetDocuments, "GetDocuments"},
      {&s_CSourceEditor, "CSourceEditor"},
      {&s_fCache, "fCache"},
      {&s_fLocation, "fLocation"},
      {&s_CB_TreeBranchesNowReady, "_CB_TreeBranchesNowReady"},
      {&s_CB_InspectFailed, "_CB_InspectFailed"},
      {&s_CB_LocReadyCleared, "_CB_LocReadyCleared"},
      {&s_CB_SingletonChanged, "_CB_SingletonChanged"},
      {&s_CB_ActiveDocChanged, "_CB_ActiveDocChanged"},
      {&s_SignalEmitIdle, "_SignalEmitIdle"},
      {&s_popitem, "popitem"},
      {&s_format, "format"},
      {&s_write, "write"},
      {&s_stdout, "stdout"},
      {&s_scan_without_order, "Scan without order: "},
  };
  // Stops at the first text that cannot be made, leaving the later pointers null, so the module
  // must not go on after -1.
  for (const Row &r : rows)
    if (!(*r.out = tvb::InternStatic(r.text))) return -1;
  // Made once and kept; a repeated call would otherwise leave the former tuple without an owner.
  if (!s_kw_visible_only_include_help) {
    s_kw_visible_only_include_help = Py_BuildValue("(ss)", "visible_only", "include_help");
    if (!s_kw_visible_only_include_help) return -1;
  }
  return 0;
}

}  // namespace passplanner
