// tervan.recencymap: CRecencyMap, a dictionary whose entries stand in use order.
//
// A dict maps each key to its item; the items form a doubly linked list from
// the front (`_fFirst`, most recently used) to the back (`_fLast`, least
// recently used). Every operation is O(1) except those that walk the whole
// map (keys, items, clear). By default `get` moves a found entry to the front
// and `Set` stores at the front, so `PopLastItem` takes the entry least
// recently stored or read.
#include "host/recencymap/recencymap_api.h"

namespace recencymap {
namespace {

// Set once in Exec, before any type is readied; PyReduce hands it on together with the name of the
// restore function.
PyObject *g_module = nullptr;  // borrowed; for the pickling restore function

// Declared ahead because the item and map functions below take the addresses of types that are
// defined after them.
extern PyTypeObject ItemType;
extern PyTypeObject IterType;
extern PyTypeObject MapType;

// One table shared by every map: InitTypes fills it before Exec readies the map type, and Map_new
// passes its address to each new object.
CRecencyMap_vtab gVtab;

using Item = _CRecencyMapItem;
using Map = CRecencyMap;

// ---------------------------------------------------------------------------
// _CRecencyMapItem

int Item_traverse(PyObject *o, visitproc visit, void *arg) {
  // The two links are not visited: they hold no references, and the collector must be told only of
  // references the item owns.
  Item *it = reinterpret_cast<Item *>(o);
  Py_VISIT(it->key);
  Py_VISIT(it->value);
  return 0;
}

// Keeps both fields valid objects: a cleared item holds None.
int Item_clear(PyObject *o) {
  // Each field gets None before its old object is released, so code run by that release still
  // reads a valid object here.
  Item *it = reinterpret_cast<Item *>(o);
  Py_INCREF(Py_None);
  Py_XSETREF(it->key, Py_None);
  Py_INCREF(Py_None);
  Py_XSETREF(it->value, Py_None);
  return 0;
}

// Untracked first, so that the collector cannot traverse an item whose fields are being released.
// The links need no release, but neighbours must have stopped naming this item by now, which is
// the job of Unlink and DetachAll.
void Item_dealloc(PyObject *o) {
  PyObject_GC_UnTrack(o);
  Item *it = reinterpret_cast<Item *>(o);
  Py_CLEAR(it->key);
  Py_CLEAR(it->value);
  Py_TYPE(o)->tp_free(o);
}

PyObject *Item_repr(PyObject *o) {
  Item *it = reinterpret_cast<Item *>(o);
  return PyUnicode_FromFormat("<_CRecencyMapItem %R: %R>", it->key, it->value);
}

// Turns a borrowed link into a new reference for Python, with None standing for a null link. An
// item that has left the map therefore shows None on both sides.
PyObject *Item_link(Item *link) {
  PyObject *o = link ? reinterpret_cast<PyObject *>(link) : Py_None;
  Py_INCREF(o);
  return o;
}
PyObject *Item_get_next(PyObject *o, void *) { return Item_link(reinterpret_cast<Item *>(o)->_fNext); }
PyObject *Item_get_prev(PyObject *o, void *) { return Item_link(reinterpret_cast<Item *>(o)->_fPrev); }

// Read-only, so Python code can replace a value only through the map's own methods.
PyMemberDef Item_members[] = {{"key", T_OBJECT, offsetof(Item, key), READONLY, nullptr},
                              {"value", T_OBJECT, offsetof(Item, value), READONLY, nullptr},
                              {nullptr}};

PyGetSetDef Item_getset[] = {{"_fNext", Item_get_next, nullptr, nullptr, nullptr},
                             {"_fPrev", Item_get_prev, nullptr, nullptr, nullptr},
                             {nullptr}};

PyTypeObject ItemType = {PyVarObject_HEAD_INIT(nullptr, 0) "tervan.recencymap._CRecencyMapItem", sizeof(Item)};

// Returns a new reference to an item that is in no list yet. PyObject_GC_New leaves the fields
// uninitialised, so all of them are set before tracking: from then on a collection may traverse
// the item.
Item *NewItem(PyObject *key, PyObject *value) {
  Item *it = PyObject_GC_New(Item, &ItemType);
  if (!it) return nullptr;
  Py_INCREF(key);
  it->key = key;
  Py_INCREF(value);
  it->value = value;
  it->_fNext = nullptr;
  it->_fPrev = nullptr;
  PyObject_GC_Track(it);
  return it;
}

// ---------------------------------------------------------------------------
// Linking

Item *Last(Map *m) { return m->_fLast == Py_None ? nullptr : reinterpret_cast<Item *>(m->_fLast); }

// The two end slots own their references, unlike the links between items. Null is stored as None.
// The new object is counted before the old one is let go, so setting a slot to what it already
// holds does no harm.
void SetEnd(PyObject **slot, Item *it) {
  PyObject *o = it ? reinterpret_cast<PyObject *>(it) : Py_None;
  Py_INCREF(o);
  Py_SETREF(*slot, o);
}

// Requires an item that is in the list: one with two null links is taken for the sole entry, and
// both ends become None. The caller or the dict must also hold a reference, since the ends give
// theirs up here. With A, B, C in order, removing B joins A and C and leaves the ends alone;
// removing A makes B the front.
void Unlink(Map *m, Item *it) {
  Item *prev = it->_fPrev, *next = it->_fNext;
  it->_fPrev = it->_fNext = nullptr;
  if (prev)
    prev->_fNext = next;
  else
    SetEnd(&m->_fFirst, next);
  if (next)
    next->_fPrev = prev;
  else
    SetEnd(&m->_fLast, prev);
}

// The item must be unlinked, as its old links are overwritten without repairing its neighbours. In
// an empty map it becomes the back as well as the front. Callers bump `_fChanges` themselves.
void PushFront(Map *m, Item *it) {
  Item *first = FirstItem(m);
  it->_fPrev = nullptr;
  it->_fNext = first;
  if (first)
    first->_fPrev = it;
  else
    SetEnd(&m->_fLast, it);
  SetEnd(&m->_fFirst, it);
}

// The mirror of PushFront, with the same demand for an unlinked item; in an empty map it sets both
// ends.
void PushBack(Map *m, Item *it) {
  Item *last = Last(m);
  it->_fNext = nullptr;
  it->_fPrev = last;
  if (last)
    last->_fNext = it;
  else
    SetEnd(&m->_fFirst, it);
  SetEnd(&m->_fLast, it);
}

// Detaches every item from the list and empties the ends; the dict keeps
// the items until it is cleared. The items are reached through the dict and
// the ends, which hold them, not through the links: the collector may have
// cleared the dict first (a map in a cycle), and freed the items between the
// ends that the links still name.
void DetachAll(Map *m) {
  // Nothing in this loop runs Python code or changes the dict, as PyDict_Next requires. The dict
  // may be null when Map_new failed to create it.
  if (m->_fDict && PyDict_Check(m->_fDict)) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(m->_fDict, &pos, &key, &value)) {
      if (Py_TYPE(value) != &ItemType) continue;
      Item *it = reinterpret_cast<Item *>(value);
      it->_fNext = it->_fPrev = nullptr;
    }
  }
  // An end may hold an item that the dict no longer has, so the ends are treated separately. Items
  // met twice are simply cleared twice.
  PyObject *ends[2] = {m->_fFirst, m->_fLast};
  for (PyObject *end : ends) {
    if (!end || Py_TYPE(end) != &ItemType) continue;
    Item *it = reinterpret_cast<Item *>(end);
    it->_fNext = it->_fPrev = nullptr;
  }
  // Released only after all the links are cleared: this may free an item, and no other item should
  // still name it.
  SetEnd(&m->_fFirst, nullptr);
  SetEnd(&m->_fLast, nullptr);
}

// Whether an item stands in the map's list (an item that has left the map
// has no links and is at neither end).
bool Linked(Map *m, Item *it) {
  // The last test is for a sole entry, which has two null links and yet is in the list as its
  // front.
  return it->_fPrev || it->_fNext || m->_fFirst == reinterpret_cast<PyObject *>(it);
}

// Moves an item to the front unless it is there already (a change of order).
void MoveToFront(Map *m, Item *it) {
  // A null `_fPrev` means the front item, or one that has left the list; neither may be moved, and
  // the latter must not be linked in again. Leaving the front item alone also spares running
  // iterators, because `_fChanges` stays the same.
  if (!it->_fPrev) return;
  Unlink(m, it);
  PushFront(m, it);
  m->_fChanges++;
}

// The item stored under a key, as the dict lookup gave it (borrowed): null
// with an exception when the stored value is not an item.
Item *AsItem(PyObject *found) {
  if (Py_IS_TYPE(found, &ItemType)) return reinterpret_cast<Item *>(found);
  PyErr_SetString(PyExc_SystemError, "CRecencyMap holds a value that is not an entry");
  return nullptr;
}

// Removes the dict entry under a key and unlinks the item that was actually
// removed (comparing keys may run code that changes the map, so that need not
// be the item a caller looked up earlier). The list only ever holds items the
// dict owns. Returns the removed item (new reference); null without an
// exception when the key is missing, null with one on failure.
Item *TakeEntry(Map *m, PyObject *key) {
  PyObject *missing = reinterpret_cast<PyObject *>(&ItemType);  // never a stored value
#if PY_VERSION_HEX >= 0x030D0000
  PyObject *removed = nullptr;
  int rc = PyDict_Pop(m->_fDict, key, &removed);
  if (rc < 0) return nullptr;
  // Brings this branch to the same result as the older call: an owned reference in `removed`,
  // either to the item or to the marker.
  if (rc == 0) removed = Py_NewRef(missing);
#else
  PyObject *removed = _PyDict_Pop(m->_fDict, key, missing);
  if (!removed) return nullptr;
#endif
  if (removed == missing) {
    Py_DECREF(removed);
    return nullptr;
  }
  Item *it = AsItem(removed);
  if (!it) {
    Py_DECREF(removed);
    return nullptr;
  }
  // The reference taken over from the dict keeps the item alive while Unlink drops those of the
  // ends. The test matters because Unlink on an item outside the list would empty both ends.
  if (Linked(m, it)) Unlink(m, it);
  m->_fChanges++;
  return it;
}

// ---------------------------------------------------------------------------
// Native methods

PyObject *Get(Map *self, PyObject *key, PyObject *dflt, int, CRecencyMap_get_opt *opt) {
  // The option is read only when n says it was given; a null record or n = 0 means move. With A,
  // B, C in order, reading C gives C, A, B, and B becomes the next entry for PopLastItem.
  int move = (opt && opt->n > 0) ? opt->move_to_first : 1;
  PyObject *found = PyDict_GetItemWithError(self->_fDict, key);
  if (!found) {
    // A null result can mean a missing key or a failed hash or comparison; only the pending
    // exception tells them apart.
    if (PyErr_Occurred()) return nullptr;
    if (!dflt) dflt = Py_None;  // a native caller may pass none
    Py_INCREF(dflt);
    return dflt;
  }
  Item *it = AsItem(found);
  if (!it) return nullptr;
  if (move) MoveToFront(self, it);
  // The dict and item only lend the value, so the caller gets a reference of its own.
  Py_INCREF(it->value);
  return it->value;
}

// Gives an entry found under the key its new value (and the front place
// when first).
PyObject *Update(Map *self, PyObject *found, PyObject *value, int first) {
  Item *it = AsItem(found);
  if (!it) return nullptr;
  // Holds the item through the whole update, since releasing the old value can run code that
  // removes the entry.
  Py_INCREF(it);
  // Without `first` the entry keeps its place. A new value alone does not bump `_fChanges`, as
  // neither membership nor order has changed, so running iterators carry on.
  if (first) MoveToFront(self, it);
  // Releasing the old value may run code that changes the map: do it last.
  Py_INCREF(value);
  Py_SETREF(it->value, value);
  Py_DECREF(it);
  Py_RETURN_NONE;
}

// Starting empty, Set(a), Set(b) gives b, a; Set(c) with first = 0 gives b, a, c; a further Set(a)
// goes through Update and gives a, b, c.
PyObject *Set(Map *self, PyObject *key, PyObject *value, int, CRecencyMap_Set_opt *opt) {
  int first = (opt && opt->n > 0) ? opt->first : 1;
  // The key is looked up once, by the insert (most keys set are new ones):
  // the item made for it is let go when the key is there already.
  Item *it = NewItem(key, value);
  if (!it) return nullptr;
  // Inserting compares keys, which may run code that stores under the same
  // key meanwhile: never replace an entry, take the one that is there.
  PyObject *have = PyDict_SetDefault(self->_fDict, key, reinterpret_cast<PyObject *>(it));
  // Either the key was there already, or `have` is null because the insert failed; in the second
  // case `res` stays null and the exception is passed on.
  if (have != reinterpret_cast<PyObject *>(it)) {
    PyObject *res = nullptr;
    if (have) {
      // The dict only lends `have`, so it is held while Update runs.
      Py_INCREF(have);
      res = Update(self, have, value, first);
      Py_DECREF(have);
    }
    Py_DECREF(it);
    return res;
  }
  // The item is in the dict but not yet in the list. Nothing between the insert and this linking
  // runs Python code, so no other operation sees that state.
  if (first)
    PushFront(self, it);
  else
    PushBack(self, it);
  self->_fChanges++;
  Py_DECREF(it);  // the dict holds it
  Py_RETURN_NONE;
}

// A null `dflt` asks for KeyError when the key is missing; None is an ordinary default and is
// returned.
PyObject *Pop(Map *self, PyObject *key, PyObject *dflt, int) {
  Item *it = TakeEntry(self, key);
  if (!it) {
    if (PyErr_Occurred()) return nullptr;
    if (!dflt) {
      PyErr_SetObject(PyExc_KeyError, key);
      return nullptr;
    }
    Py_INCREF(dflt);
    return dflt;
  }
  // Takes its own reference before letting the item go, as the item may be freed here and release
  // the value with it.
  PyObject *value = it->value;
  Py_INCREF(value);
  Py_DECREF(it);
  return value;
}

// The list is emptied and the change counted before the dict lets the items go. Releasing them can
// run code that uses this map, which then finds no stale links, and iterators notice the change.
PyObject *Clear(Map *self, int) {
  DetachAll(self);
  self->_fChanges++;
  PyDict_Clear(self->_fDict);
  Py_RETURN_NONE;
}

// kind 0 keys, 1 values, 2 (key, value) pairs.
PyObject *ListOf(Map *self, int kind) {
  // Noted before the list is allocated, since that allocation may itself run code that changes the
  // map.
  uint64_t changes = self->_fChanges;
  PyObject *list = PyList_New(PyDict_GET_SIZE(self->_fDict));
  if (!list) return nullptr;
  Py_ssize_t i = 0;
  // The list has one slot for each dict entry, and the bound keeps a longer chain of links from
  // writing past its end.
  for (Item *it = FirstItem(self); it && i < PyList_GET_SIZE(list); i++) {
    PyObject *o;
    if (kind == 0) {
      o = it->key;
      Py_INCREF(o);
    } else if (kind == 1) {
      o = it->value;
      Py_INCREF(o);
    } else {
      // Key and value are held before the tuple is allocated, because the allocation may run code
      // that frees the item or replaces its value.
      PyObject *k = it->key, *v = it->value;
      Py_INCREF(k);
      Py_INCREF(v);
      o = PyTuple_New(2);
      if (!o) {
        Py_DECREF(k);
        Py_DECREF(v);
        Py_DECREF(list);
        return nullptr;
      }
      // The tuple takes over both references, so they are not released here.
      PyTuple_SET_ITEM(o, 0, k);
      PyTuple_SET_ITEM(o, 1, v);
    }
    PyList_SET_ITEM(list, i, o);
    // An allocation may run finalizers that change the map (and free `it`):
    // check before following the link.
    if (self->_fChanges != changes) break;
    it = it->_fNext;
  }
  if (self->_fChanges != changes) {
    Py_DECREF(list);
    PyErr_SetString(PyExc_RuntimeError, "CRecencyMap changed during iteration");
    return nullptr;
  }
  // Dict and list should hold the same items. If the dict counts 3 and the walk ends after 2, the
  // last slot is still null, and such a list must not reach Python.
  if (i != PyList_GET_SIZE(list)) {
    Py_DECREF(list);
    PyErr_SetString(PyExc_RuntimeError, "CRecencyMap order and contents disagree");
    return nullptr;
  }
  return list;
}

PyObject *Keys(Map *self, int) { return ListOf(self, 0); }
PyObject *Items(Map *self, int) { return ListOf(self, 2); }

// Removes the back entry by its key through TakeEntry, so the dict and the list change together.
PyObject *PopLastItem(Map *self, int) {
  Item *last = Last(self);
  if (!last) {
    PyErr_SetString(PyExc_KeyError, "PopLastItem(): CRecencyMap is empty");
    return nullptr;
  }
  PyObject *key = last->key;
  // The item may be freed while the key is being looked up, so the key needs a reference of its
  // own.
  Py_INCREF(key);
  Item *it = TakeEntry(self, key);
  if (!it && !PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);  // the key no longer finds itself
  Py_DECREF(key);
  if (!it) return nullptr;
  // Built from the item that was really removed, which need not be `last` if a comparison changed
  // the map.
  PyObject *res = PyTuple_Pack(2, it->key, it->value);
  Py_DECREF(it);
  return res;
}

int64_t Length(Map *self, int) { return (int64_t)PyDict_GET_SIZE(self->_fDict); }

// ---------------------------------------------------------------------------
// Map type slots

PyObject *Map_new(PyTypeObject *type, PyObject *, PyObject *) {
  Map *m = tvb::AllocWithVtable<Map>(type, &gVtab);
  if (!m) return nullptr;
  PyObject *o = reinterpret_cast<PyObject *>(m);
  m->_fDict = PyDict_New();
  // Both ends become None before the dict is checked: when its creation failed, the release below
  // runs Map_dealloc, and DetachAll needs valid ends.
  Py_INCREF(Py_None);
  m->_fFirst = Py_None;
  Py_INCREF(Py_None);
  m->_fLast = Py_None;
  m->_fChanges = 0;
  if (!m->_fDict) {
    Py_DECREF(o);
    return nullptr;
  }
  return o;
}

// Touches no field, since Map_new has already set them up; calling `__init__` again keeps the
// entries.
int Map_init(PyObject *, PyObject *args, PyObject *kwds) {
  PyObject *none[1];
  return tvb::ParseTupleArgs("CRecencyMap", args, kwds, nullptr, 0, 0, none);
}

// These are the map's three owned references. Items between the ends are reached through the dict.
int Map_traverse(PyObject *o, visitproc visit, void *arg) {
  Map *m = reinterpret_cast<Map *>(o);
  Py_VISIT(m->_fDict);
  Py_VISIT(m->_fFirst);
  Py_VISIT(m->_fLast);
  return 0;
}

// Empties the map but keeps the dict object and None in the ends, so methods called on it later
// during the same collection still work.
int Map_clear(PyObject *o) {
  Map *m = reinterpret_cast<Map *>(o);
  if (m->_fFirst) DetachAll(m);
  m->_fChanges++;
  if (m->_fDict) PyDict_Clear(m->_fDict);
  return 0;
}

void Map_dealloc(PyObject *o) {
  PyObject_GC_UnTrack(o);
  Map *m = reinterpret_cast<Map *>(o);
  // Python code may still hold items after the map is gone. Clearing their links first keeps them
  // from naming items that are freed with the dict.
  if (m->_fFirst) DetachAll(m);
  Py_CLEAR(m->_fFirst);
  Py_CLEAR(m->_fLast);
  Py_CLEAR(m->_fDict);
  Py_TYPE(o)->tp_free(o);
}

Py_ssize_t Map_len(PyObject *o) { return PyDict_GET_SIZE(reinterpret_cast<Map *>(o)->_fDict); }

// A membership test leaves the order as it is.
int Map_contains(PyObject *o, PyObject *key) { return PyDict_Contains(reinterpret_cast<Map *>(o)->_fDict, key); }

// Indexing does not move the entry, unlike `get` with its defaults, so it has no influence on what
// PopLastItem takes next.
PyObject *Map_subscript(PyObject *o, PyObject *key) {
  PyObject *found = PyDict_GetItemWithError(reinterpret_cast<Map *>(o)->_fDict, key);
  if (!found) {
    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
    return nullptr;
  }
  Item *it = AsItem(found);
  if (!it) return nullptr;
  Py_INCREF(it->value);
  return it->value;
}

// A null value is how Python asks for deletion. Assignment passes no options and so stores at the
// front; deletion passes no default, so a missing key raises KeyError.
int Map_ass_subscript(PyObject *o, PyObject *key, PyObject *value) {
  Map *m = reinterpret_cast<Map *>(o);
  if (value) {
    PyObject *r = Set(m, key, value, 1, nullptr);
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
  }
  PyObject *r = Pop(m, key, nullptr, 1);
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

PyObject *Map_repr(PyObject *o) {
  Map *m = reinterpret_cast<Map *>(o);
  // A positive result means this map is already being printed further up, as when it contains
  // itself; the short form ends the recursion. Once entered, Py_ReprLeave must run even if
  // building the text fails.
  int rc = Py_ReprEnter(o);
  if (rc != 0) return rc > 0 ? PyUnicode_FromString("CRecencyMap(...)") : nullptr;
  PyObject *items = ListOf(m, 2);
  PyObject *res = items ? PyUnicode_FromFormat("CRecencyMap(%R)", items) : nullptr;
  Py_XDECREF(items);
  Py_ReprLeave(o);
  return res;
}

// Declared here because Map_iter needs it before the iterator type is defined.
PyObject *MakeIter(Map *m, int kind);

PyObject *Map_iter(PyObject *o) { return MakeIter(reinterpret_cast<Map *>(o), 0); }

// ---------------------------------------------------------------------------
// Python-visible methods

Map *AsM(PyObject *o) { return reinterpret_cast<Map *>(o); }

PyObject *PyGet(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kwlist[] = {"key", "default", "move_to_first", nullptr};
  PyObject *a[3];
  if (tvb::ParseArgs("get", args, nargs, kwnames, kwlist, 1, 3, a) < 0) return nullptr;
  // Starts as "nothing given"; n becomes 1 only when the third argument is present.
  CRecencyMap_get_opt opt = {0, 1};
  if (a[2]) {
    int v = tvb::AsBool(a[2]);
    if (v < 0) return nullptr;
    opt.n = 1;
    opt.move_to_first = v;
  }
  return Get(AsM(self), a[0], a[1] ? a[1] : Py_None, 1, &opt);
}

PyObject *PySet(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kwlist[] = {"key", "value", "first", nullptr};
  PyObject *a[3];
  if (tvb::ParseArgs("Set", args, nargs, kwnames, kwlist, 2, 3, a) < 0) return nullptr;
  CRecencyMap_Set_opt opt = {0, 1};
  if (a[2]) {
    int v = tvb::AsBool(a[2]);
    if (v < 0) return nullptr;
    opt.n = 1;
    opt.first = v;
  }
  return Set(AsM(self), a[0], a[1], 1, &opt);
}

PyObject *PyPop(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kwlist[] = {"key", "default", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("pop", args, nargs, kwnames, kwlist, 1, 2, a) < 0) return nullptr;
  // An omitted default stays null here, so that Pop can tell pop(key), which raises for a missing
  // key, from pop(key, None), which returns None.
  return Pop(AsM(self), a[0], a[1], 1);
}

PyObject *PyClear(PyObject *self, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
  if (tvb::NoArgs("clear", nargs, kwnames) < 0) return nullptr;
  return Clear(AsM(self), 1);
}

PyObject *PyKeys(PyObject *self, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
  if (tvb::NoArgs("keys", nargs, kwnames) < 0) return nullptr;
  return Keys(AsM(self), 1);
}

PyObject *PyValues(PyObject *self, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
  if (tvb::NoArgs("values", nargs, kwnames) < 0) return nullptr;
  // The native table has no slot for values, so this calls ListOf directly.
  return ListOf(AsM(self), 1);
}

PyObject *PyItems(PyObject *self, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
  if (tvb::NoArgs("items", nargs, kwnames) < 0) return nullptr;
  return Items(AsM(self), 1);
}

PyObject *PyIterItems(PyObject *self, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
  if (tvb::NoArgs("iteritems", nargs, kwnames) < 0) return nullptr;
  // Walks the live map, not a copy: a store of a new key, a removal or a `get` that moves an entry
  // makes the next step raise RuntimeError. `items` returns a separate list that later changes do
  // not affect.
  return MakeIter(AsM(self), 2);
}

PyObject *PyPopLastItem(PyObject *self, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
  if (tvb::NoArgs("PopLastItem", nargs, kwnames) < 0) return nullptr;
  return PopLastItem(AsM(self), 1);
}

PyObject *PyLength(PyObject *self, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
  if (tvb::NoArgs("length", nargs, kwnames) < 0) return nullptr;
  return PyLong_FromLongLong(Length(AsM(self), 1));
}

PyObject *PyDifferenceUpdate(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kwlist[] = {"keys", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("_DifferenceUpdate", args, nargs, kwnames, kwlist, 1, 1, a) < 0) return nullptr;
  Map *m = AsM(self);
  PyObject *iter = PyObject_GetIter(a[0]);
  if (!iter) return nullptr;
  PyObject *key;
  while ((key = PyIter_Next(iter))) {
    // A key that occurs twice in the collection is missing the second time and is passed over.
    // Keys handled before a failure stay removed.
    Item *it = TakeEntry(m, key);
    int rc = 0;
    if (it)
      Py_DECREF(it);
    else if (PyErr_Occurred())
      rc = -1;
    Py_DECREF(key);
    if (rc < 0) {
      Py_DECREF(iter);
      return nullptr;
    }
  }
  Py_DECREF(iter);
  // PyIter_Next returns null both at the end and on failure, so the exception has to be checked
  // after the loop.
  if (PyErr_Occurred()) return nullptr;
  Py_RETURN_NONE;
}

PyObject *PyReduce(PyObject *self, PyObject *) {
  // The state lists the pairs front to back, and ModRestore appends them in that order, so the
  // copy has the same use order.
  PyObject *state = ListOf(AsM(self), 2);
  if (!state) return nullptr;
  PyObject *res = tvb::ReduceWith(g_module, "_RestoreCRecencyMap", self, state);
  Py_DECREF(state);
  return res;
}

PyMethodDef Map_methods[] = {
    {"get", TVB_FAST(PyGet), METH_FASTCALL | METH_KEYWORDS,
     "get(key, default=None, move_to_first=True): the value under key, else default."},
    {"Set", TVB_FAST(PySet), METH_FASTCALL | METH_KEYWORDS,
     "Set(key, value, first=True): stores value; at the front when first, else a new entry goes to the back."},
    {"pop", TVB_FAST(PyPop), METH_FASTCALL | METH_KEYWORDS,
     "pop(key[, default]): removes the entry and returns its value."},
    {"clear", TVB_FAST(PyClear), METH_FASTCALL | METH_KEYWORDS, "Removes every entry."},
    {"keys", TVB_FAST(PyKeys), METH_FASTCALL | METH_KEYWORDS, "List of the keys, front to back."},
    {"values", TVB_FAST(PyValues), METH_FASTCALL | METH_KEYWORDS, "List of the values, front to back."},
    {"items", TVB_FAST(PyItems), METH_FASTCALL | METH_KEYWORDS, "List of the (key, value) pairs, front to back."},
    {"iteritems", TVB_FAST(PyIterItems), METH_FASTCALL | METH_KEYWORDS,
     "Iterator over the (key, value) pairs, front to back."},
    {"PopLastItem", TVB_FAST(PyPopLastItem), METH_FASTCALL | METH_KEYWORDS,
     "Removes the back entry and returns (key, value)."},
    {"length", TVB_FAST(PyLength), METH_FASTCALL | METH_KEYWORDS, "The number of entries."},
    {"_DifferenceUpdate", TVB_FAST(PyDifferenceUpdate), METH_FASTCALL | METH_KEYWORDS,
     "Removes the entry of every key of the given collection; missing keys are passed over."},
    {"__reduce__", PyReduce, METH_NOARGS, nullptr},
    {nullptr}};

PyMemberDef Map_members[] = {{"_fFirst", T_OBJECT, offsetof(Map, _fFirst), READONLY, "The front item, or None."},
                             {"_fLast", T_OBJECT, offsetof(Map, _fLast), READONLY, "The back item, or None."},
                             {nullptr}};

PyMappingMethods Map_as_mapping = {Map_len, Map_subscript, Map_ass_subscript};
// Carries only `sq_contains`, set in InitTypes; without it `in` would walk the iterator key by key
// and not use the dict.
PySequenceMethods Map_as_sequence = {};

PyTypeObject MapType = {PyVarObject_HEAD_INIT(nullptr, 0) "tervan.recencymap.CRecencyMap", sizeof(Map)};

// ---------------------------------------------------------------------------
// Iterator

int Iter_traverse(PyObject *o, visitproc visit, void *arg) {
  _CRecencyMapIter *i = reinterpret_cast<_CRecencyMapIter *>(o);
  // Both fields are strong references, so both are reported; this differs from the links inside an
  // item.
  Py_VISIT(i->fMap);
  Py_VISIT(i->fNext);
  return 0;
}

int Iter_clear(PyObject *o) {
  _CRecencyMapIter *i = reinterpret_cast<_CRecencyMapIter *>(o);
  Py_CLEAR(i->fMap);
  Py_CLEAR(i->fNext);
  return 0;
}

// Returning null with no exception set ends the iteration. The reference to the next item keeps
// that item alive between calls, but its link can be trusted only while the change count matches.
PyObject *Iter_next(PyObject *o) {
  _CRecencyMapIter *i = reinterpret_cast<_CRecencyMapIter *>(o);
  if (!i->fMap || !i->fNext) return nullptr;
  if (i->fMap->_fChanges != i->fChanges) {
    // Dropping the next item makes the iterator finished: the error is raised once, and later
    // calls simply end.
    Py_CLEAR(i->fNext);
    PyErr_SetString(PyExc_RuntimeError, "CRecencyMap changed during iteration");
    return nullptr;
  }
  Item *it = i->fNext;  // reference moves to the local
  // The following item is held at once, before `it` is released or any allocation can run other
  // code.
  i->fNext = it->_fNext;
  Py_XINCREF(i->fNext);
  PyObject *res;
  if (i->fKind == 0) {
    res = it->key;
    Py_INCREF(res);
  } else if (i->fKind == 1) {
    res = it->value;
    Py_INCREF(res);
  } else {
    // Hold both: the allocation may run code that stores a new value.
    PyObject *k = it->key, *v = it->value;
    Py_INCREF(k);
    Py_INCREF(v);
    // PyTuple_Pack takes references of its own, so the two held here are released whether it
    // succeeds or returns null.
    res = PyTuple_Pack(2, k, v);
    Py_DECREF(k);
    Py_DECREF(v);
  }
  Py_DECREF(it);
  return res;
}

PyTypeObject IterType = {PyVarObject_HEAD_INIT(nullptr, 0) "tervan.recencymap._CRecencyMapIter",
                         sizeof(_CRecencyMapIter)};

// Records the front item and the change count as they are now. An empty map gives a null `fNext`,
// so the first step ends the iteration. Tracking comes last, when every field is set.
PyObject *MakeIter(Map *m, int kind) {
  _CRecencyMapIter *i = PyObject_GC_New(_CRecencyMapIter, &IterType);
  if (!i) return nullptr;
  Py_INCREF(m);
  i->fMap = m;
  i->fNext = FirstItem(m);
  Py_XINCREF(i->fNext);
  i->fChanges = m->_fChanges;
  i->fKind = kind;
  PyObject_GC_Track(i);
  return reinterpret_cast<PyObject *>(i);
}

// ---------------------------------------------------------------------------
// Module

PyObject *ModRestore(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
  if (nargs != 2) {
    tvb::RaiseArgCount("_RestoreCRecencyMap", true, 2, 2, nargs);
    return nullptr;
  }
  // The result is cast to a map below, so the argument must be the map class or a subclass of it.
  if (!PyType_Check(args[0]) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(args[0]), &MapType)) {
    PyErr_SetString(PyExc_TypeError, "_RestoreCRecencyMap() needs the CRecencyMap class");
    return nullptr;
  }
  PyObject *m = PyObject_CallNoArgs(args[0]);
  if (!m) return nullptr;
  PyObject *iter = PyObject_GetIter(args[1]);
  if (!iter) {
    Py_DECREF(m);
    return nullptr;
  }
  PyObject *pair;
  // n = 1 makes Set read the option, and first = 0 sends each new entry to the back. State a, b, c
  // is thus rebuilt as a, b, c; storing at the front would reverse it.
  CRecencyMap_Set_opt back = {1, 0};
  while ((pair = PyIter_Next(iter))) {
    PyObject *r = nullptr;
    if (PyTuple_Check(pair) && PyTuple_GET_SIZE(pair) == 2)
      r = Set(AsM(m), PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1), 1, &back);
    else
      PyErr_SetString(PyExc_TypeError, "CRecencyMap state must hold (key, value) pairs");
    Py_DECREF(pair);
    if (!r) break;
    Py_DECREF(r);
  }
  Py_DECREF(iter);
  // Reached after a normal end, a failed iterator, a malformed pair or a failed Set; only the
  // pending exception separates the first from the others, and the partly filled map is then
  // dropped.
  if (PyErr_Occurred()) {
    Py_DECREF(m);
    return nullptr;
  }
  return m;
}

PyMethodDef module_methods[] = {
    {"_RestoreCRecencyMap", TVB_FAST(ModRestore),
     METH_FASTCALL, "Rebuilds a pickled CRecencyMap."},
    {nullptr}};

// Fills in the slots and the native table; Exec must call this before it readies the types, as
// readying works from these slots.
void InitTypes() {
  ItemType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  ItemType.tp_dealloc = Item_dealloc;
  ItemType.tp_traverse = Item_traverse;
  ItemType.tp_clear = Item_clear;
  ItemType.tp_repr = Item_repr;
  ItemType.tp_members = Item_members;
  ItemType.tp_getset = Item_getset;
  ItemType.tp_doc = "One entry of a CRecencyMap: key and value.";

  IterType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  IterType.tp_dealloc = tvb::DeallocByClear<Iter_clear>;
  IterType.tp_traverse = Iter_traverse;
  IterType.tp_clear = Iter_clear;
  IterType.tp_iter = PyObject_SelfIter;
  IterType.tp_iternext = Iter_next;
  IterType.tp_doc = "Iterator over a CRecencyMap, front to back.";

  Map_as_sequence.sq_contains = Map_contains;
  MapType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  MapType.tp_new = Map_new;
  MapType.tp_init = Map_init;
  MapType.tp_dealloc = Map_dealloc;
  MapType.tp_traverse = Map_traverse;
  MapType.tp_clear = Map_clear;
  MapType.tp_repr = Map_repr;
  MapType.tp_iter = Map_iter;
  MapType.tp_as_mapping = &Map_as_mapping;
  MapType.tp_as_sequence = &Map_as_sequence;
  MapType.tp_methods = Map_methods;
  MapType.tp_members = Map_members;
  // The map can change, so it is marked unhashable and cannot serve as a dict key.
  MapType.tp_hash = PyObject_HashNotImplemented;
  MapType.tp_doc = "CRecencyMap(): dictionary whose entries stand in use order (front = most recent).";

  gVtab.get = Get;
  gVtab.Set = Set;
  gVtab.pop = Pop;
  gVtab.clear = Clear;
  gVtab.keys = Keys;
  gVtab.items = Items;
  gVtab.PopLastItem = PopLastItem;
  gVtab.length = Length;
}

// Runs when the module is executed. The version check and module registration come before any type
// is touched, and the item and iterator types are readied before the map type. Each failure
// returns the result of FailInit.
int Exec(PyObject *m) {
  const char *full = kModuleName;
  if (tvb::CheckRuntimeVersion(full) < 0) return tvb::FailInit(full);
  if (tvb::EnterSysModules(m, full) < 0) return tvb::FailInit(full);
  g_module = m;
  InitTypes();
  if (tvb::ReadyType(m, &ItemType, nullptr) < 0) return tvb::FailInit(full);
  if (tvb::ReadyType(m, &IterType, nullptr) < 0) return tvb::FailInit(full);
  if (tvb::ReadyType(m, &MapType, &gVtab) < 0) return tvb::FailInit(full);
  return 0;
}

PyModuleDef_Slot module_slots[] = {{Py_mod_exec, reinterpret_cast<void *>(Exec)}, {0, nullptr}};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "tervan.recencymap", "Dictionary whose entries stand in use order.", 0,
    module_methods, module_slots,
};

}  // namespace
}  // namespace recencymap

// Only hands the definition to the interpreter, which creates the module and then runs Exec
// through the slot table.
PyMODINIT_FUNC PyInit_recencymap(void) { return PyModuleDef_Init(&recencymap::module_def); }
