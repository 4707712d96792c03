// tervan.recencymap: a dictionary whose entries stand in use order.
//
// Shared by the module and its importers. The map keeps a dict from key to
// item and a doubly linked list of the items from the front (`_fFirst`, the
// most recently used entry) to the back (`_fLast`, the least recently used).
// Layouts and slot orders are a contract with every importer.
#pragma once

#include "tervan/binding/tvbind.h"

#include <cstdint>

namespace recencymap {

inline constexpr const char kModuleName[] = "tervan.recencymap";

// One entry. Owned by the map's dict while it is in the map; the links are
// borrowed and null at the ends (and once the item has left the map).
struct _CRecencyMapItem {
  PyObject_HEAD
  PyObject *key;
  PyObject *value;
  _CRecencyMapItem *_fNext;  // towards the back
  _CRecencyMapItem *_fPrev;  // towards the front
};

struct CRecencyMap;

// Optional-argument records: n is the number of optional values given.
struct CRecencyMap_get_opt {
  int n;
  int move_to_first;
};
struct CRecencyMap_Set_opt {
  int n;
  int first;
};

// Native method table of CRecencyMap.
struct CRecencyMap_vtab {
  // 0: value under key, else dflt (new reference); move_to_first (default
  //    true) makes a found entry the front entry.
  PyObject *(*get)(CRecencyMap *self, PyObject *key, PyObject *dflt, int flag, CRecencyMap_get_opt *opt);
  // 1: stores value under key (new reference to None); first (default true)
  //    puts the entry at the front, else a new entry goes to the back and an
  //    existing one keeps its place.
  PyObject *(*Set)(CRecencyMap *self, PyObject *key, PyObject *value, int flag, CRecencyMap_Set_opt *opt);
  // 2: removes the entry and returns its value, else dflt; dflt null raises
  //    KeyError for a missing key.
  PyObject *(*pop)(CRecencyMap *self, PyObject *key, PyObject *dflt, int flag);
  // 3: removes every entry; new reference to None.
  PyObject *(*clear)(CRecencyMap *self, int flag);
  // 4: new list of the keys, front to back.
  PyObject *(*keys)(CRecencyMap *self, int flag);
  // 5: new list of the (key, value) pairs, front to back.
  PyObject *(*items)(CRecencyMap *self, int flag);
  // 6: removes the back entry and returns (key, value); KeyError when empty.
  PyObject *(*PopLastItem)(CRecencyMap *self, int flag);
  // 7: the number of entries.
  int64_t (*length)(CRecencyMap *self, int flag);
};

struct CRecencyMap {
  PyObject_HEAD
  CRecencyMap_vtab *vtab;
  PyObject *_fDict;   // key -> _CRecencyMapItem
  PyObject *_fFirst;  // front item, or None when empty
  PyObject *_fLast;   // back item, or None when empty
  uint64_t _fChanges; // bumped by every change of membership or order
};

// Iterator over a map, front to back (keys, values or items).
struct _CRecencyMapIter {
  PyObject_HEAD
  CRecencyMap *fMap;
  _CRecencyMapItem *fNext;  // strong reference, or null at the end
  uint64_t fChanges;
  int fKind;                // 0 keys, 1 values, 2 items
};

struct Imports {
  PyTypeObject *itemType = nullptr;
  PyTypeObject *iterType = nullptr;
  PyTypeObject *type = nullptr;
  CRecencyMap_vtab *vtab = nullptr;
};

// Binds the three classes by layout and the map's native method table.
inline int Bind(Imports *imp) {
  if (!imp->itemType) {
    imp->itemType = tvb::ImportType(kModuleName, "_CRecencyMapItem", sizeof(_CRecencyMapItem));
    if (!imp->itemType) return -1;
  }
  if (!imp->iterType) {
    imp->iterType = tvb::ImportType(kModuleName, "_CRecencyMapIter", sizeof(_CRecencyMapIter));
    if (!imp->iterType) return -1;
  }
  if (!imp->type &&
      tvb::ImportTypeAndVtable(kModuleName, "CRecencyMap", sizeof(CRecencyMap), &imp->type, &imp->vtab) < 0)
    return -1;
  return 0;
}

// The front item, or null when the map is empty (borrowed).
inline _CRecencyMapItem *FirstItem(CRecencyMap *m) {
  return m->_fFirst == Py_None ? nullptr : reinterpret_cast<_CRecencyMapItem *>(m->_fFirst);
}

}  // namespace recencymap
