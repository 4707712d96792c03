// The memory layers under the info cache: the keyed usage dictionary, the
// serialized record store with its database reads and writes, and the
// cross-file data of records in active use.
#include "tervan/blockfact/bf_internal.h"

#include <initializer_list>
#include <type_traits>
#include <unordered_map>

namespace blockfact {

// Groups values in recency-ordered maps keyed by (location, scope) pairs, with an index of value
// counts per location and scope beside each map, and builds two larger stores on that dictionary.
// Serialized records enter the record store's main dictionary, pending ones are also listed by
// location until a database write succeeds, and trimming moves transient or pending records into
// side dictionaries. Live facts take a similar path in the cross-file data, which also indexes
// their keys by for_loc and by scanned_loc. When a location's last value goes, "loc-removed" lets
// the owner offer its per-file entry for discarding. FillStoreVtabs must run before an instance is
// made, since it installs the type slots and native method tables.
_CKeyedUsageDictByLocScope_vtab g_CKeyedUsageDictByLocScopeVtab;
_CSerializedRecordStore_vtab g_CSerializedRecordStoreVtab;
_CCrossFileData_vtab g_CCrossFileDataVtab;

namespace {

using KU = _CKeyedUsageDictByLocScope;
using SRS = _CSerializedRecordStore;
using CFD = _CCrossFileData;

inline PyObject *O(void *p) { return reinterpret_cast<PyObject *>(p); }
// Address of the object field at a byte offset. The templated type slots near the end walk lists
// of offsets through it, so one body serves three different structs.
inline PyObject **At(PyObject *o, size_t off) {
  return reinterpret_cast<PyObject **>(reinterpret_cast<char *>(o) + off);
}
inline KU *AsKU(PyObject *o) { return reinterpret_cast<KU *>(o); }
inline SRS *AsSRS(PyObject *o) { return reinterpret_cast<SRS *>(o); }
inline CFD *AsCFD(PyObject *o) { return reinterpret_cast<CFD *>(o); }
inline _CSerializedRecord *AsRecord(PyObject *o) { return reinterpret_cast<_CSerializedRecord *>(o); }
inline _CPerFileEntry *AsPF(PyObject *o) { return reinterpret_cast<_CPerFileEntry *>(o); }

// Emits `name` with (self, arg) to the handlers. 0 / -1.
int Emit2(PyObject *self, const char *name, PyObject *arg) {
  PyObject *args[2] = {self, arg};
  PyObject *r = destroyable::Emit(self, S(name), args, 2);
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}
// Used for "needs-scan-keys-updated" with (self, added, removed). The calls here pass a set for
// one of the two and None for the other, so a handler must be ready for None in either place.
int Emit3(PyObject *self, const char *name, PyObject *a, PyObject *b) {
  PyObject *args[3] = {self, a, b};
  PyObject *r = destroyable::Emit(self, S(name), args, 3);
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

// Raises the error that Python gives for reading an attribute of None, and returns null so that a
// caller with an object result can return it directly. Callers with an int result ignore the null
// and return their own error code.
PyObject *NoneAttr(const char *attr) {
  PyErr_Format(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'", attr);
  return nullptr;
}

// A record key's (location, scope). `strict` requires a CBlockFactKey (its
// fields read in place), else the attributes are read by name. New references.
int KeyLocScope(PyObject *key, bool strict, PyObject **loc, PyObject **scope) {
  // None is tested before the type so that it gives an AttributeError in strict mode too, where
  // other foreign objects give a TypeError.
  if (key == Py_None) {
    NoneAttr("for_loc");
    return -1;
  }
  if (PyObject_TypeCheck(key, &CBlockFactKey_Type)) {
    CBlockFactKey *k = reinterpret_cast<CBlockFactKey *>(key);
    *loc = NewRef(k->for_loc);
    *scope = NewRef(k->for_scope);
    return 0;
  }
  if (strict) {
    PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(key)->tp_name, "CBlockFactKey");
    return -1;
  }
  *loc = PyObject_GetAttrString(key, "for_loc");
  if (!*loc) return -1;
  *scope = PyObject_GetAttrString(key, "for_scope");
  // On failure no reference is left with the caller: the location already fetched is released
  // here. Callers therefore release the two outputs after a success alone.
  if (!*scope) {
    Py_CLEAR(*loc);
    return -1;
  }
  return 0;
}

// Builds the tuple under which the maps file a group. The scan name and the scanned location are
// not part of it, so keys that differ in those alone share a group and are told apart by the dict
// inside it.
PyObject *KeyPair(PyObject *key, bool strict) {
  PyObject *loc, *scope;
  if (KeyLocScope(key, strict, &loc, &scope) < 0) return nullptr;
  PyObject *p = PyTuple_Pack(2, loc, scope);
  Py_DECREF(loc);
  Py_DECREF(scope);
  return p;
}

// Guards the PyDict calls made on group values. None passes because it stands for a missing group
// throughout this code; the callers test for it before they treat the value as a dict.
int NeedDictOrNone(PyObject *v) {
  if (v == Py_None || PyDict_Check(v)) return 0;
  tvb::RaiseExpected("dict", v);
  return -1;
}

int NeedMap(PyObject *m) {
  if (PyObject_TypeCheck(m, gRm.type)) return 0;
  PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(m)->tp_name, "CRecencyMap");
  return -1;
}

// A value dict of the map, without moving it (new reference, None or dict).
PyObject *ValueDict(PyObject *map, PyObject *pair, int move_to_first) {
  // None is given as the default, so a missing group comes back as None and null is left to mean
  // an error. With move_to_first set the look-up counts as a use of the whole group, which puts
  // off its trimming.
  PyObject *vd = MapGet(map, pair, Py_None, move_to_first);
  if (vd && NeedDictOrNone(vd) < 0) Py_CLEAR(vd);
  return vd;
}

// ===========================================================================
// _SetInLocScopeKeyedDict

// The store and removal below on the key's (loc, scope) pair, made by the
// caller.
PyObject *SetInPair(PyObject *map, PyObject *pair, PyObject *key, PyObject *value) {
  // Returns the value held before, or None. Storing None means removal: with the group {k: v1}, a
  // None for k returns v1, empties the dict and takes the group out of the map.
  PyObject *vd = ValueDict(map, pair, 0);
  if (!vd) return nullptr;
  PyObject *res = nullptr;
  if (value == Py_None) {
    if (vd == Py_None) {
      res = None();
    } else {
      PyObject *old = PyDict_GetItemWithError(vd, key);
      if (old) {
        // The look-up gives a borrowed reference which the deletion may free, so the old value
        // gets its own reference first. If the deletion then fails, that reference is dropped and
        // null reports the error.
        res = NewRef(old);
        if (PyDict_DelItem(vd, key) < 0) Py_CLEAR(res);
      } else if (!PyErr_Occurred()) {
        res = None();
      }
      // An emptied group is taken out of the map, because the map's length is used as the number
      // of groups that hold something. MapPop gets a default, so a null from it is an error and
      // not a missing pair.
      if (res && PyDict_GET_SIZE(vd) == 0) {
        PyObject *gone = MapPop(map, pair, Py_None);
        if (!gone) Py_CLEAR(res);
        Py_XDECREF(gone);
      }
    }
  } else {
    if (vd == Py_None) {
      Py_DECREF(vd);
      vd = PyDict_New();
      // The dict goes into the map while still empty and receives the value further down through
      // vd. This relies on the map keeping the very dict it was given.
      if (vd && MapSet(map, pair, vd, 0) < 0) Py_CLEAR(vd);
      if (vd) res = None();
    } else {
      PyObject *prev = PyDict_GetItemWithError(vd, key);
      if (prev) res = NewRef(prev);
      else if (!PyErr_Occurred()) res = None();
    }
    if (res && PyDict_SetItem(vd, key, value) < 0) Py_CLEAR(res);
  }
  Py_XDECREF(vd);
  return res;
}

// Works on a bare map: no scope counts are kept and no signal is emitted. Used on the map inside a
// keyed usage dictionary it would leave that dictionary's scope index out of step. The key's
// attributes are read by name, so it need not be a CBlockFactKey.
PyObject *SetInLocScopeKeyedDict(PyObject *map, PyObject *key, PyObject *value) {
  if (NeedMap(map) < 0) return nullptr;
  PyObject *pair = KeyPair(key, false);
  if (!pair) return nullptr;
  PyObject *res = SetInPair(map, pair, key, value);
  Py_DECREF(pair);
  return res;
}

// ===========================================================================
// _CKeyedUsageDictByLocScope

PyObject *Map(KU *self) { return self->_fRecencyMap; }

// Empties the map and the scope index together, the index only once the map has been cleared
// without error. No "loc-removed" is emitted, so owners are not told of the locations that go this
// way.
PyObject *KU_Clear(KU *self, int) {
  PyObject *r = gRm.vtab->clear(AsMap(Map(self)), 0);
  if (!r) return nullptr;
  Py_DECREF(r);
  PyDict_Clear(self->_fScopesForLoc);
  return None();
}

// Counts one more value of (loc, scope) in the scope index; *added tells
// that the location was new to it ("loc-added" was emitted). 0 / -1.
int AddToScopes(KU *self, PyObject *loc, PyObject *scope, bool *added) {
  *added = false;
  // The index maps a location to a dict of scope to value count. Two keys in scope f and one in
  // scope g of a location give {f: 2, g: 1}.
  PyObject *sd = PyDict_GetItemWithError(self->_fScopesForLoc, loc);
  if (!sd) {
    if (PyErr_Occurred()) return -1;
    PyObject *d = PyDict_New();
    if (!d || PyDict_SetItem(self->_fScopesForLoc, loc, d) < 0) {
      Py_XDECREF(d);
      return -1;
    }
    sd = d;
    Py_DECREF(d);
    *added = true;
  }
  PyObject *cnt = PyDict_GetItemWithError(sd, scope);
  long c = 0;
  if (cnt) c = PyLong_AsLong(cnt);
  // A missing scope is no error and goes on with c at 0. A count of -1 is ambiguous, since
  // PyLong_AsLong also returns it on failure, so the pending exception decides.
  if ((c == -1 || !cnt) && PyErr_Occurred()) return -1;
  PyObject *nc = PyLong_FromLong(c + 1);
  int rc = nc ? PyDict_SetItem(sd, scope, nc) : -1;
  Py_XDECREF(nc);
  // The signal goes out after the count is stored, so handlers find the location in the index.
  // When KU_SetValue is the caller, the value itself is not in the map yet at this point.
  if (rc == 0 && *added) rc = Emit2(O(self), "loc-added", loc);
  return rc;
}

// Changes the index alone. The map is not touched, so a caller has to store a matching value
// itself or the counts no longer agree with the groups.
PyObject *KU_AddToScopesForLoc(KU *self, PyObject *key, int) {
  PyObject *loc, *scope;
  if (KeyLocScope(key, false, &loc, &scope) < 0) return nullptr;
  bool added;
  int rc = AddToScopes(self, loc, scope, &added);
  Py_DECREF(loc);
  Py_DECREF(scope);
  return rc ? nullptr : None();
}

// Counts one value of (loc, scope) less in the scope index; *removed tells
// that the location left it ("loc-removed" was emitted). 0 / -1.
int DiscardFromScopes(KU *self, PyObject *loc, PyObject *scope, bool *removed) {
  *removed = false;
  PyObject *sd = PyDict_GetItemWithError(self->_fScopesForLoc, loc);
  // A location that is not in the index is no error: *removed stays false and no signal goes out.
  if (!sd) return PyErr_Occurred() ? -1 : 0;
  int rc = 0;
  // Held because the removal of the location further down may drop the index's own reference, and
  // the handlers of "loc-removed" run before the function is done.
  Py_INCREF(sd);
  PyObject *cnt = PyDict_GetItemWithError(sd, scope);
  if (cnt) {
    long c = PyLong_AsLong(cnt) - 1;
    // The count was already lowered by one, so the -1 that PyLong_AsLong returns on failure shows
    // up as -2 here.
    if (c == -2 && PyErr_Occurred()) {
      rc = -1;
    } else if (c <= 0) {
      // A scope whose count reaches zero is deleted instead of being kept at 0. The methods that
      // list scopes depend on this, since they take the presence of a name to mean that it has
      // values.
      rc = PyDict_DelItem(sd, scope);
    } else {
      PyObject *nc = PyLong_FromLong(c);
      rc = nc ? PyDict_SetItem(sd, scope, nc) : -1;
      Py_XDECREF(nc);
    }
  } else if (PyErr_Occurred()) {
    rc = -1;
  }
  // The location leaves the index before the signal is sent, so a handler that asks for its scopes
  // gets none. With {f: 1}, one discard deletes f, then the location, and then emits; with {f: 2}
  // it stops at {f: 1}.
  if (rc == 0 && PyDict_GET_SIZE(sd) == 0) {
    rc = PyDict_DelItem(self->_fScopesForLoc, loc);
    if (rc == 0) {
      *removed = true;
      rc = Emit2(O(self), "loc-removed", loc);
    }
  }
  Py_DECREF(sd);
  return rc;
}

// Index-only counterpart of KU_AddToScopesForLoc. It insists on a CBlockFactKey, while the adding
// side accepts an object that merely has the two attributes.
PyObject *KU_DiscardFromScopesForLoc(KU *self, PyObject *key, int) {
  PyObject *loc, *scope;
  if (KeyLocScope(key, true, &loc, &scope) < 0) return nullptr;
  bool removed;
  int rc = DiscardFromScopes(self, loc, scope, &removed);
  Py_DECREF(loc);
  Py_DECREF(scope);
  return rc ? nullptr : None();
}

// Returns the value held before, or None for a new key. None is refused as a value while
// assertions are on, because the getters use it for "nothing held". The index is raised first and
// the value stored second, so the work after the signal has to look at the map afresh.
PyObject *KU_SetValue(KU *self, PyObject *key, PyObject *value, int) {
  if (value == Py_None && AssertOn()) return AssertFail();
  PyObject *loc, *scope;
  if (KeyLocScope(key, false, &loc, &scope) < 0) return nullptr;
  PyObject *pair = PyTuple_Pack(2, loc, scope);
  // Held: a handler of "loc-added" may give the dictionary a new map.
  PyObject *map = NewRef(Map(self));
  // The group is looked up once: the key's hash is taken once for the test,
  // the previous value and the store.
  PyObject *vd = pair ? ValueDict(map, pair, 0) : nullptr;
  PyObject *res = nullptr;
  // PyObject_Hash returns -1 for an error alone, and the same -1 is used when the pair or its
  // group could not be had. One test thus covers the failures up to here, with the exception
  // already set.
  Py_hash_t h = vd ? PyObject_Hash(key) : -1;
  if (h == -1) goto done;
  {
    PyObject *prev = nullptr;
    if (vd != Py_None) {
      prev = _PyDict_GetItem_KnownHash(vd, key, h);
      if (!prev && PyErr_Occurred()) goto done;
    }
    // The index counts values: only a key new to its group raises its count.
    if (!prev) {
      bool added;
      // With a key already in its group this step is skipped, so overwriting a value ten times
      // leaves its scope count at 1.
      if (AddToScopes(self, loc, scope, &added) < 0) goto done;
      if (added) {
        // The handlers of "loc-added" may have changed the map meanwhile
        // (or replaced it: the value goes to the map the dictionary has now).
        Py_SETREF(map, NewRef(Map(self)));
        Py_SETREF(vd, ValueDict(map, pair, 0));
        if (!vd) goto done;
        if (vd != Py_None) {
          prev = _PyDict_GetItem_KnownHash(vd, key, h);
          if (!prev && PyErr_Occurred()) goto done;
        }
      }
    }
    if (NeedMap(map) < 0) goto done;
    if (vd == Py_None) {
      Py_SETREF(vd, PyDict_New());
      if (!vd || MapSet(map, pair, vd, 0) < 0) goto done;
    }
    // prev is borrowed from the group's dict, and the store on the next line may free it. The
    // result therefore takes its own reference first.
    res = NewRef(prev ? prev : Py_None);
    if (_PyDict_SetItem_KnownHash(vd, key, value, h) < 0) Py_CLEAR(res);
  }
done:
  Py_XDECREF(vd);
  Py_DECREF(map);
  Py_XDECREF(pair);
  Py_DECREF(loc);
  Py_DECREF(scope);
  return res;
}

// Returns the value removed, or None. The count falls first, then the key leaves its group, then
// an empty group leaves the map. For the last value of a location this means that the handlers of
// "loc-removed" run while the value is still in the map, which is why the group is looked up again
// afterwards.
PyObject *KU_DiscardValueForKey(KU *self, PyObject *key, int) {
  PyObject *loc, *scope;
  if (KeyLocScope(key, true, &loc, &scope) < 0) return nullptr;
  PyObject *pair = PyTuple_Pack(2, loc, scope);
  // Held: a handler of "loc-removed" may give the dictionary a new map.
  PyObject *map = NewRef(Map(self));
  PyObject *vd = pair ? ValueDict(map, pair, 0) : nullptr;
  PyObject *res = nullptr;
  if (vd == Py_None) {
    res = None();  // nothing to remove, and no group to drop
    goto done;
  }
  {
    // The group is looked up once and the key hashed once.
    Py_hash_t h = vd ? PyObject_Hash(key) : -1;
    if (h == -1) goto done;
    PyObject *old = _PyDict_GetItem_KnownHash(vd, key, h);
    if (!old && PyErr_Occurred()) goto done;
    if (old) {
      bool removed;
      // The count is lowered only for a key that was found, so discarding the same key twice takes
      // one off the index and not two.
      if (DiscardFromScopes(self, loc, scope, &removed) < 0) goto done;
      if (removed) {
        // The handlers of "loc-removed" may have changed the map meanwhile
        // (or replaced it: the key is removed from the map it has now).
        Py_SETREF(map, NewRef(Map(self)));
        Py_SETREF(vd, ValueDict(map, pair, 0));
        if (!vd) goto done;
        old = nullptr;
        if (vd != Py_None) {
          old = _PyDict_GetItem_KnownHash(vd, key, h);
          if (!old && PyErr_Occurred()) goto done;
        }
      }
    }
    if (NeedMap(map) < 0) goto done;
    if (vd == Py_None) {
      res = None();
      goto done;
    }
    res = NewRef(old ? old : Py_None);
    // A handler may have removed the key already; old is then null, None is returned and there is
    // nothing left to delete.
    if (old && _PyDict_DelItem_KnownHash(vd, key, h) < 0) {
      Py_CLEAR(res);
      goto done;
    }
    // The group is dropped from the map as soon as it is empty, so KU_Length and the trims do not
    // count scopes without values.
    if (PyDict_GET_SIZE(vd) == 0) {
      PyObject *gone = MapPop(map, pair, Py_None);
      if (!gone) Py_CLEAR(res);
      Py_XDECREF(gone);
    }
  }
done:
  Py_XDECREF(vd);
  Py_DECREF(map);
  Py_XDECREF(pair);
  Py_DECREF(loc);
  Py_DECREF(scope);
  return res;
}

// The recency order is kept per (location, scope) group and not per key: looking up one key
// protects its neighbours in the same scope from trimming as well.
PyObject *KU_GetValueForKey(KU *self, PyObject *key, int, _CKeyedUsageDictByLocScope_GetValueForKey_opt *opt) {
  // Optional arguments arrive in a struct whose n tells how many of its fields are set, so a field
  // is read only when n reaches it. With no options the look-up counts as a use.
  int mtf = opt && opt->n > 0 ? opt->move_to_first : 1;
  PyObject *pair = KeyPair(key, true);
  if (!pair) return nullptr;
  PyObject *vd = ValueDict(Map(self), pair, mtf);
  Py_DECREF(pair);
  if (!vd) return nullptr;
  PyObject *r = nullptr;
  if (vd == Py_None) {
    r = None();
  } else {
    r = PyDict_GetItemWithError(vd, key);
    if (r) r = NewRef(r);
    else if (!PyErr_Occurred()) r = None();
  }
  Py_DECREF(vd);
  return r;
}

PyObject *Pair(PyObject *a, PyObject *b) { return PyTuple_Pack(2, a, b); }

// Hands out the dict that the map holds, or None, and counts this as a use. The dict is not a
// copy: a caller that adds or removes entries in it has to keep the scope counts in step itself.
PyObject *KU_GetValueDictForScope(KU *self, PyObject *loc, PyObject *scope, int) {
  PyObject *pair = Pair(loc, scope);
  if (!pair) return nullptr;
  PyObject *vd = ValueDict(Map(self), pair, 1);
  Py_DECREF(pair);
  return vd;
}

// Returns -2 on error. With a scope it gives the size of that group; with None it adds up the
// scopes that the index lists for the location, so groups of 2 and 1 give 3. Neither form changes
// the recency order, so counting does not protect a group from being trimmed.
int64_t KU_GetValueCount(KU *self, PyObject *loc, int, _CKeyedUsageDictByLocScope_GetValueCount_opt *opt) {
  PyObject *scope = opt && opt->n > 0 ? opt->scope : Py_None;
  if (scope != Py_None) {
    PyObject *pair = Pair(loc, scope);
    if (!pair) return -2;
    PyObject *vd = ValueDict(Map(self), pair, 0);
    Py_DECREF(pair);
    if (!vd) return -2;
    int64_t n = vd == Py_None ? 0 : PyDict_GET_SIZE(vd);
    Py_DECREF(vd);
    return n;
  }
  PyObject *sd = PyDict_GetItemWithError(self->_fScopesForLoc, loc);
  if (!sd) return PyErr_Occurred() ? -2 : 0;
  // The names are copied into a list first, because the look-ups made while summing can run hash
  // and comparison code of the location, and that must not disturb the iteration.
  PyObject *names = PyDict_Keys(sd);
  if (!names) return -2;
  int64_t total = 0;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names); i++) {
    PyObject *name = PyList_GET_ITEM(names, i);
    // None as a scope means the whole location to this very function, so passing such a name on
    // would recurse without end.
    if (name == Py_None) continue;
    _CKeyedUsageDictByLocScope_GetValueCount_opt o{1, name};
    int64_t c = KU_GetValueCount(self, loc, 0, &o);
    if (c < 0) {
      Py_DECREF(names);
      return -2;
    }
    total += c;
  }
  Py_DECREF(names);
  return total;
}

// Takes a whole group out and hands its dict to the caller, or None when there is none. The scope
// leaves the index whatever its count was. No "loc-removed" goes out even when the location's last
// scope leaves, so a caller that depends on the signal must act by itself.
PyObject *KU_PopValueDictForScope(KU *self, PyObject *loc, PyObject *scope, int) {
  PyObject *sd = PyDict_GetItemWithError(self->_fScopesForLoc, loc);
  if (sd) {
    Py_INCREF(sd);
    int rc = 0;
    int has = PyDict_Contains(sd, scope);
    if (has < 0 || (has && PyDict_DelItem(sd, scope) < 0)) rc = -1;
    // An index entry with no scopes is removed at once, so that a location found in the index has
    // at least one scope.
    if (rc == 0 && PyDict_GET_SIZE(sd) == 0 && PyDict_DelItem(self->_fScopesForLoc, loc) < 0) rc = -1;
    Py_DECREF(sd);
    if (rc) return nullptr;
  } else if (PyErr_Occurred()) {
    return nullptr;
  }
  PyObject *pair = Pair(loc, scope);
  if (!pair) return nullptr;
  PyObject *r = MapPop(Map(self), pair, Py_None);
  Py_DECREF(pair);
  return r;
}

PyObject *KU_GetScopesForLoc(KU *self, PyObject *loc, int, _CKeyedUsageDictByLocScope_GetScopesForLoc_opt *) {
  PyObject *sd = PyDict_GetItemWithError(self->_fScopesForLoc, loc);
  if (!sd && PyErr_Occurred()) return nullptr;
  // Iterating the inner dict gives the scope names. A null argument makes an empty set, which is
  // the answer for an unknown location. The set is new, so callers may add to it, as the record
  // store does.
  return PySet_New(sd);
}

PyObject *KU_GetScopeDictForLoc(KU *self, PyObject *loc, int) {
  PyObject *sd = PyDict_GetItemWithError(self->_fScopesForLoc, loc);
  if (!sd && PyErr_Occurred()) return nullptr;
  // This is the index's own dict and not a copy: it changes as values come and go, and its numbers
  // are the value counts. An unknown location gives None.
  return NewRef(sd ? sd : Py_None);
}

// Reads the pairs to remove from the index, takes them out of the map in one call, and then drops
// the location and emits "loc-removed" once, however many scopes it had. A location that the index
// does not hold emits nothing.
PyObject *KU_RemoveValuesForLoc(KU *self, PyObject *loc, int) {
  PyObject *sd = PyDict_GetItemWithError(self->_fScopesForLoc, loc);
  if (!sd && PyErr_Occurred()) return nullptr;
  PyObject *pairs = PySet_New(nullptr);
  if (!pairs) return nullptr;
  if (sd) {
    Py_ssize_t pos = 0;
    PyObject *name, *cnt;
    while (PyDict_Next(sd, &pos, &name, &cnt)) {
      PyObject *p = Pair(loc, name);
      if (!p || PySet_Add(pairs, p) < 0) {
        Py_XDECREF(p);
        Py_DECREF(pairs);
        return nullptr;
      }
      Py_DECREF(p);
    }
  }
  // The map gets the complete set of pairs, for example {(loc, f), (loc, g)}, so its other
  // locations need not be walked here.
  PyObject *r = PyObject_CallMethod(Map(self), "_DifferenceUpdate", "O", pairs);
  Py_DECREF(pairs);
  if (!r) return nullptr;
  Py_DECREF(r);
  // From here on sd only tells whether the location was indexed. It is a borrowed pointer and is
  // not read again after the call above.
  if (sd) {
    if (PyDict_DelItem(self->_fScopesForLoc, loc) < 0 || Emit2(O(self), "loc-removed", loc) < 0) return nullptr;
  }
  return None();
}

// Counts (location, scope) groups and not the values in them. The trim limits are compared with
// this number, so a limit of 100 means 100 scopes, whatever number of records each holds.
int64_t KU_Length(KU *self, int) { return MapLength(Map(self)); }

// Takes out the least recently used group and returns it as ((location, scope), dict). The index
// is brought into step before the return, and "loc-removed" goes out when this was the location's
// last scope. The returned item keeps the group's dict alive, so the trim can still look at the
// values.
PyObject *KU_PopLastItem(KU *self, int) {
  PyObject *item = gRm.vtab->PopLastItem(AsMap(Map(self)), 0);
  if (!item) return nullptr;
  // A result of another shape, None included, ends in a TypeError here, because the two levels of
  // the tuple are read below without further tests.
  if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2 || !PyTuple_Check(PyTuple_GET_ITEM(item, 0)) ||
      PyTuple_GET_SIZE(PyTuple_GET_ITEM(item, 0)) != 2) {
    Py_DECREF(item);
    PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
    return nullptr;
  }
  PyObject *loc = PyTuple_GET_ITEM(PyTuple_GET_ITEM(item, 0), 0);
  PyObject *scope = PyTuple_GET_ITEM(PyTuple_GET_ITEM(item, 0), 1);
  PyObject *sd = PyDict_GetItemWithError(self->_fScopesForLoc, loc);
  int rc = 0;
  if (sd) {
    Py_INCREF(sd);
    // The scope's count leaves the index (one lookup whether or not it is there).
#if PY_VERSION_HEX >= 0x030D0000
    if (PyDict_Pop(sd, scope, nullptr) < 0) rc = -1;
#else
    PyObject *count = _PyDict_Pop(sd, scope, Py_None);
    if (!count) rc = -1;
    Py_XDECREF(count);
#endif
    // The other scopes of the location may still have groups, so the location and its signal wait
    // until the last one goes: with f and g indexed, popping f is silent and popping g emits.
    if (rc == 0 && PyDict_GET_SIZE(sd) == 0) {
      rc = PyDict_DelItem(self->_fScopesForLoc, loc);
      if (rc == 0) rc = Emit2(O(self), "loc-removed", loc);
    }
    Py_DECREF(sd);
  } else if (PyErr_Occurred()) {
    rc = -1;
  }
  if (rc) {
    Py_DECREF(item);
    return nullptr;
  }
  return item;
}

// Native calls on another keyed usage dictionary held in a field.
inline KU *K(PyObject *o) { return AsKU(o); }
// The calls that emit hold the dictionary: a handler may make its owner drop it.
PyObject *KSet(PyObject *ku, PyObject *key, PyObject *value) {
  Py_INCREF(ku);
  PyObject *r = KU_SetValue(K(ku), key, value, 0);
  Py_DECREF(ku);
  return r;
}
bool KEmpty(PyObject *ku);
PyObject *KDiscard(PyObject *ku, PyObject *key) {
  // An empty dictionary has nothing to remove: a key of its own class (whose
  // location hashes in native code) is not made into a group and looked up.
  // The dictionaries of trimmed records are empty nearly always, and each
  // record written is removed from them.
  if (Py_IS_TYPE(key, &CBlockFactKey_Type) &&
      !(Py_TYPE(reinterpret_cast<CBlockFactKey *>(key)->for_loc)->tp_flags & Py_TPFLAGS_HEAPTYPE) && KEmpty(ku))
    return None();
  Py_INCREF(ku);
  PyObject *r = KU_DiscardValueForKey(K(ku), key, 0);
  Py_DECREF(ku);
  return r;
}
// Passes the move flag explicitly, so the default of moving the group does not apply. The
// dictionary is not held here, unlike in the two calls above that can emit.
PyObject *KGet(PyObject *ku, PyObject *key, int move) {
  _CKeyedUsageDictByLocScope_GetValueForKey_opt o{1, move};
  return KU_GetValueForKey(K(ku), key, 0, &o);
}
int64_t KCount(PyObject *ku, PyObject *loc, PyObject *scope) {
  _CKeyedUsageDictByLocScope_GetValueCount_opt o{1, scope};
  return KU_GetValueCount(K(ku), loc, 0, &o);
}
// Turns a call with an object result into the 0 / -1 form, for callers that care about success
// alone.
int DropResult(PyObject *r) {
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

// ===========================================================================
// _CSerializedRecordStore: memory side.

PyObject *DBObject(SRS *self) {
  // The database is reached through the info cache at each call and not kept in the store, so a
  // replaced manager or database object is picked up by the next read or write.
  PyObject *name = S("_fAnaMgr");
  PyObject *mgr = name ? PyObject_GetAttr(self->_fInfoCache, name) : nullptr;
  if (!mgr) return nullptr;
  name = S("fFactBase");
  PyObject *db = name ? PyObject_GetAttr(mgr, name) : nullptr;
  Py_DECREF(mgr);
  return db;
}

// A store may be made with None for the info cache, so None is tested here and gives the usual
// AttributeError instead of a look-up on it.
PyObject *ICAttr(PyObject *ic, const char *name) {
  if (ic == Py_None) return NoneAttr(name);
  PyObject *s = S(name);
  return s ? PyObject_GetAttr(ic, s) : nullptr;
}

// Takes one key out of the to-write table. The record's own to_write flag and the record
// dictionaries stay as they are, and a key that is not listed is no error.
PyObject *SRS_DiscardFromToWrite(SRS *self, PyObject *key, int) {
  PyObject *loc, *scope;
  if (KeyLocScope(key, true, &loc, &scope) < 0) return nullptr;
  Py_DECREF(scope);
  PyObject *d = PyDict_GetItemWithError(self->_fToWriteByLoc, loc);
  int rc = 0;
  if (d) {
    if (!PyDict_Check(d)) {
      tvb::RaiseExpected("dict", d);
      rc = -1;
    } else {
      Py_INCREF(d);
      // The key's hash made once for the look-up and the removal.
      Py_hash_t h = PyObject_Hash(key);
      int has = h == -1 ? -1 : _PyDict_Contains_KnownHash(d, key, h);
      if (has < 0 || (has && _PyDict_DelItem_KnownHash(d, key, h) < 0)) rc = -1;
      // The counter falls only for a key that was listed. It stands for the sum of the sizes of
      // the dicts by location, which SRS_GetToWriteCount returns without walking them.
      if (rc == 0 && has) self->_fToWriteRecordCount--;
      // An empty dict is not left behind: SRS_WriteOneFileToDatabase takes the presence of a
      // location in this table as a sign that it has rows to make.
      if (rc == 0 && PyDict_GET_SIZE(d) == 0) rc = PyDict_DelItem(self->_fToWriteByLoc, loc);
      Py_DECREF(d);
    }
  } else if (PyErr_Occurred()) {
    rc = -1;
  }
  Py_DECREF(loc);
  return rc ? nullptr : None();
}

void ForgetRefusedRows(SRS *self, PyObject *loc);
void PruneRefusedRows(SRS *self);

// Drops the records in memory, including those still waiting to be written; nothing is offered to
// the database first. The tests for None and for the container types let it run on a store whose
// __init__ never ran as well.
PyObject *SRS_Clear(SRS *self, int) {
  for (PyObject *k : {self->_fRecordsByForScope, self->_fTrimmedToWriteRecordsForScope,
                      self->_fTrimmedTransientRecordsForScope})
    if (k != Py_None && DropResult(KU_Clear(K(k), 0)) < 0) return nullptr;
  if (PyDict_Check(self->_fToWriteByLoc)) PyDict_Clear(self->_fToWriteByLoc);
  self->_fToWriteRecordCount = 0;
  ForgetRefusedRows(self, nullptr);
  if (PySet_Check(self->_fMaybeDiscardLocs)) PySet_Clear(self->_fMaybeDiscardLocs);
  // The idle call is withdrawn and its field goes back to None. With a stale tag left there,
  // SRS_MaybeDiscardLocInIdle would believe a call to be scheduled and would not make a new one.
  if (self->_fScheduledIdleToMaybeDiscardLocs != Py_None) {
    PyObject *r = PyObject_CallMethod(gWidgetglue, "idle_remove", "O", self->_fScheduledIdleToMaybeDiscardLocs);
    if (!r) return nullptr;
    Py_DECREF(r);
    SetField(&self->_fScheduledIdleToMaybeDiscardLocs, None());
  }
  return None();
}

// Puts the record in the main dictionary and then brings the to-write table in line with its
// to_write flag. Returns the result of IsEquivalent for the new record against the previous one,
// or -2 on error.
int SRS_StoreSerializedRecord(SRS *self, PyObject *record, int) {
  if (record == Py_None) {
    if (AssertOn())
      tvb::RaiseAssertion();
    else
      NoneAttr("key");
    return -2;
  }
  if (!PyObject_TypeCheck(record, &_CSerializedRecord_Type)) {
    PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(record)->tp_name, "_CSerializedRecord");
    return -2;
  }
  _CSerializedRecord *rec = AsRecord(record);
  PyObject *prev = KSet(self->_fRecordsByForScope, rec->key, record);
  if (!prev) return -2;
  // prev is None for a key that the main dictionary did not hold, and is handed on in that form.
  // Records that were set aside by a trim are not consulted for this comparison.
  int change = rec->vtab->IsEquivalent(rec, prev, 0);
  Py_DECREF(prev);
  if (change < 0) return -2;
  // A record that needs no write also takes the place of an older pending one with the same key,
  // so that one is struck from the table and will not be written later.
  if (!rec->to_write) {
    if (DropResult(SRS_DiscardFromToWrite(self, rec->key, 0)) < 0) return -2;
    return change;
  }
  PyObject *loc = reinterpret_cast<CBlockFactKey *>(rec->key)->for_loc;
  PyObject *d = PyDict_GetItemWithError(self->_fToWriteByLoc, loc);
  if (!d) {
    if (PyErr_Occurred()) return -2;
    PyObject *nd = PyDict_New();
    if (!nd || PyDict_SetItem(self->_fToWriteByLoc, loc, nd) < 0) {
      Py_XDECREF(nd);
      return -2;
    }
    // The table now owns the new dict, so the local reference can go. From here d is borrowed in
    // both cases, freshly made or found.
    d = nd;
    Py_DECREF(nd);
  } else if (!PyDict_Check(d)) {
    tvb::RaiseExpected("dict", d);
    return -2;
  }
  // A key not held before makes the dict one larger (one look-up for both).
  const Py_ssize_t before = PyDict_GET_SIZE(d);
  // Storing over an equal key keeps the first key object in the dict, so the key held there may be
  // a different object from the record's own. WholeToWrite tests for exactly this.
  if (PyDict_SetItem(d, rec->key, record) < 0) return -2;
  if (PyDict_GET_SIZE(d) != before) self->_fToWriteRecordCount++;
  return change;
}

// Returns 1 when the main dictionary held the key, otherwise 0. A record that was merely set aside
// is removed too but still gives 0. The to-write table is cleared of the key last, so no later
// write brings it up again.
int SRS_RemoveRecordForKey(SRS *self, PyObject *key, int, _CSerializedRecordStore_RemoveRecordForKey_opt *) {
  PyObject *prev = KDiscard(self->_fRecordsByForScope, key);
  if (!prev) return -2;
  int found = prev != Py_None;
  Py_DECREF(prev);
  if (DropResult(KDiscard(self->_fTrimmedToWriteRecordsForScope, key)) < 0 ||
      DropResult(KDiscard(self->_fTrimmedTransientRecordsForScope, key)) < 0 ||
      DropResult(SRS_DiscardFromToWrite(self, key, 0)) < 0)
    return -2;
  return found;
}

// Searches the main dictionary first and, when trimmed records are wanted, the pending ones set
// aside and then the transient ones. The first hit wins. A record found among those set aside
// stays where it is. By default only the main dictionary is searched.
PyObject *SRS_LookupSerializedRecord(SRS *self, PyObject *key, int, _CSerializedRecordStore_Lookup_opt *opt) {
  int mtf = opt && opt->n > 0 ? opt->move_to_first : 1;
  int trimmed = opt && opt->n > 1 ? opt->include_trimmed : 0;
  PyObject *found = KGet(self->_fRecordsByForScope, key, mtf);
  if (!found || found != Py_None || !trimmed) return found;
  Py_DECREF(found);
  found = KGet(self->_fTrimmedToWriteRecordsForScope, key, mtf);
  if (!found || found != Py_None) return found;
  Py_DECREF(found);
  return KGet(self->_fTrimmedTransientRecordsForScope, key, mtf);
}

// Removes a location from the three record dictionaries and from the to-write table. Its pending
// records go unwritten. The main dictionary's signal queues the location for the idle discard.
PyObject *SRS_RemoveRecordsForLoc(SRS *self, PyObject *loc, int) {
  // Each dictionary is read when its turn comes and held while its
  // "loc-removed" handlers run (they may make the store drop it).
  for (PyObject **f : {&self->_fRecordsByForScope, &self->_fTrimmedToWriteRecordsForScope,
                       &self->_fTrimmedTransientRecordsForScope}) {
    PyObject *k = NewRef(*f);
    int rc = DropResult(KU_RemoveValuesForLoc(K(k), loc, 0));
    Py_DECREF(k);
    if (rc < 0) return nullptr;
  }
  PyObject *d = PyDict_GetItemWithError(self->_fToWriteByLoc, loc);
  if (d) {
    // The whole dict goes at once, so its size comes off the counter: with 5 records pending in
    // total and 2 of them for this location, 3 remain.
    self->_fToWriteRecordCount -= PyDict_Check(d) ? PyDict_GET_SIZE(d) : 0;
    if (PyDict_DelItem(self->_fToWriteByLoc, loc) < 0) return nullptr;
  } else if (PyErr_Occurred()) {
    return nullptr;
  }
  return None();
}

// Assigning to the empty slice at the end of the list appends the items of the other list in one
// call.
int Extend(PyObject *list, PyObject *more) {
  Py_ssize_t n = PyList_GET_SIZE(list);
  return PyList_SetSlice(list, n, n, more);
}

// Whether a keyed usage dictionary holds nothing: its groups need no
// lookup then (the stores set aside are empty nearly always).
bool KEmpty(PyObject *ku) {
  // Answers true only for what it can prove: the exact dictionary type, a real recency map and
  // length 0. A subclass or an odd map counts as not empty and takes the ordinary look-up, so a
  // false answer costs time and nothing else.
  return Py_IS_TYPE(ku, &_CKeyedUsageDictByLocScope_Type) && PyObject_TypeCheck(Map(K(ku)), gRm.type) &&
         MapLength(Map(K(ku))) == 0;
}

// The value dict of the (loc, scope) group `pair` of a store, moved to the
// front of its use order (new reference, None or dict).
PyObject *GroupValues(PyObject *ku, PyObject *pair) {
  if (KEmpty(ku)) return None();
  return ValueDict(Map(K(ku)), pair, 1);
}

// The values are copied to a list and checked before they are appended, so a foreign object in the
// group leaves the target list unchanged and its TypeError is passed on.
int ExtendValues(PyObject *list, PyObject *ku, PyObject *pair) {
  PyObject *vd = GroupValues(ku, pair);
  if (!vd) return -1;
  int rc = 0;
  if (vd != Py_None) {
    PyObject *vals = PyDict_Values(vd);
    for (Py_ssize_t i = 0; vals && i < PyList_GET_SIZE(vals); i++)
      if (NeedType(PyList_GET_ITEM(vals, i), &_CSerializedRecord_Type) < 0) Py_CLEAR(vals);
    rc = vals ? Extend(list, vals) : -1;
    Py_XDECREF(vals);
  }
  Py_DECREF(vd);
  return rc;
}

// The default comes from the caller, since methods differ in whether records set aside are
// included when nothing is said.
int TrimmedFlag(_CSerializedRecordStore_IncludeTrimmed_opt *opt, int dflt) {
  return opt && opt->n > 0 ? opt->include_trimmed : dflt;
}

// Joins the groups in a fixed order: main, pending set aside, transient set aside. The lists are
// put together without comparing keys. Reading moves the group to the front in each dictionary
// that has it, so listing a scope protects it from the next trim.
PyObject *SRS_GetRecordsForScope(SRS *self, PyObject *loc, PyObject *scope, int,
                                 _CSerializedRecordStore_IncludeTrimmed_opt *opt) {
  PyObject *pair = Pair(loc, scope);
  if (!pair) return nullptr;
  PyObject *list = PyList_New(0);
  int rc = list ? ExtendValues(list, self->_fRecordsByForScope, pair) : -1;
  if (rc == 0 && TrimmedFlag(opt, 1)) {
    rc = ExtendValues(list, self->_fTrimmedToWriteRecordsForScope, pair);
    if (rc == 0) rc = ExtendValues(list, self->_fTrimmedTransientRecordsForScope, pair);
  }
  Py_DECREF(pair);
  if (rc) Py_CLEAR(list);
  return list;
}

// Goes through GroupValues, so counting here counts as a use and moves the group to the front,
// unlike KU_GetValueCount.
int64_t CountScope(PyObject *ku, PyObject *pair) {
  PyObject *vd = GroupValues(ku, pair);
  if (!vd) return -1;
  int64_t n = vd == Py_None ? 0 : PyDict_GET_SIZE(vd);
  Py_DECREF(vd);
  return n;
}

// Adds up the same three groups that SRS_GetRecordsForScope would list, without building the list:
// 3 in the main dictionary, 1 pending and 0 transient set aside give 4. Returns -1 on error.
int64_t SRS_GetRecordCountForScope(SRS *self, PyObject *loc, PyObject *scope, int,
                                   _CSerializedRecordStore_IncludeTrimmed_opt *opt) {
  PyObject *pair = Pair(loc, scope);
  if (!pair) return -1;
  int64_t n = CountScope(self->_fRecordsByForScope, pair);
  if (n >= 0 && TrimmedFlag(opt, 1)) {
    for (PyObject *k : {self->_fTrimmedToWriteRecordsForScope, self->_fTrimmedTransientRecordsForScope}) {
      int64_t m = CountScope(k, pair);
      if (m < 0) {
        n = -1;
        break;
      }
      n += m;
    }
  }
  Py_DECREF(pair);
  return n;
}

// The option is a Python object and is tested for truth here. Left out, it means the main
// dictionary alone, while the record getters include what was set aside by default.
PyObject *SRS_GetScopesForLoc(SRS *self, PyObject *loc, int, _CSerializedRecordStore_GetScopesForLoc_opt *opt) {
  PyObject *set = KU_GetScopesForLoc(K(self->_fRecordsByForScope), loc, 0, nullptr);
  if (!set) return nullptr;
  int trimmed = 0;
  if (opt && opt->n > 0 && opt->include_trimmed) {
    trimmed = PyObject_IsTrue(opt->include_trimmed);
    if (trimmed < 0) {
      Py_DECREF(set);
      return nullptr;
    }
  }
  if (trimmed) {
    for (PyObject *k : {self->_fTrimmedToWriteRecordsForScope, self->_fTrimmedTransientRecordsForScope}) {
      PyObject *sd = PyDict_GetItemWithError(K(k)->_fScopesForLoc, loc);
      // Updating a set from a dict adds its keys, so scope names enter and the counts do not. A
      // scope present in several dictionaries appears once.
      if ((!sd && PyErr_Occurred()) || (sd && _PySet_Update(set, sd) < 0)) {
        Py_DECREF(set);
        return nullptr;
      }
    }
  }
  return set;
}

// Collects the scope names first and then reads the scopes one after another with the same flag.
// The order of the result follows a set and is therefore not defined. Each scope read counts as
// used.
PyObject *SRS_GetRecordsForLoc(SRS *self, PyObject *loc, int, _CSerializedRecordStore_IncludeTrimmed_opt *opt) {
  int trimmed = TrimmedFlag(opt, 1);
  _CSerializedRecordStore_GetScopesForLoc_opt so{1, trimmed ? Py_True : Py_False};
  PyObject *scopes = SRS_GetScopesForLoc(self, loc, 0, &so);
  if (!scopes) return nullptr;
  PyObject *list = PyList_New(0);
  PyObject *it = list ? PyObject_GetIter(scopes) : nullptr;
  PyObject *scope;
  int rc = it ? 0 : -1;
  _CSerializedRecordStore_IncludeTrimmed_opt io{1, trimmed};
  while (rc == 0 && (scope = PyIter_Next(it))) {
    PyObject *part = SRS_GetRecordsForScope(self, loc, scope, 0, &io);
    if (!part || Extend(list, part) < 0) rc = -1;
    Py_XDECREF(part);
    Py_DECREF(scope);
  }
  // PyIter_Next returns null both at the end and on an error, so the pending exception has to be
  // tested after the loop.
  if (rc == 0 && PyErr_Occurred()) rc = -1;
  Py_XDECREF(it);
  Py_DECREF(scopes);
  if (rc) Py_CLEAR(list);
  return list;
}

// Without a location the running counter is returned. With one, the size of its dict is the
// answer, and 0 when nothing of it waits.
PyObject *SRS_GetToWriteCount(SRS *self, int, _CSerializedRecordStore_GetToWriteCount_opt *opt) {
  PyObject *loc = opt && opt->n > 0 ? opt->loc : Py_None;
  if (loc == Py_None) return PyLong_FromLongLong(self->_fToWriteRecordCount);
  PyObject *d = PyDict_GetItemWithError(self->_fToWriteByLoc, loc);
  if (!d && PyErr_Occurred()) return nullptr;
  return PyLong_FromSsize_t(d && PyDict_Check(d) ? PyDict_GET_SIZE(d) : 0);
}

// Asks the info cache for the entry of a location. Without create the answer may be None, which
// callers must test before they cast. A subclass of the cache is called through its attribute, so
// that an overriding method is respected.
PyObject *SRS_GetPerFile(SRS *self, PyObject *loc, int create, int) {
  PyObject *ic = self->_fInfoCache;
  PyObject *r;
  if (Py_IS_TYPE(ic, &CInfoCacheImpl_Type)) {
    // The cache's own class: its table entry, as its method would call it.
    auto *impl = reinterpret_cast<CInfoCacheImpl *>(ic);
    r = reinterpret_cast<CInfoCacheImpl_vtab *>(impl->base.base.vtab)
            ->_GetPerFile(impl, loc, create ? Py_True : Py_False, 1);
  } else {
    PyObject *fn = ICAttr(ic, "_GetPerFile");
    if (!fn) return nullptr;
    r = PyObject_CallFunctionObjArgs(fn, loc, create ? Py_True : Py_False, nullptr);
    Py_DECREF(fn);
  }
  // The result is checked because callers cast it and read its fields directly. None is let
  // through.
  if (r && r != Py_None && !PyObject_TypeCheck(r, &_CPerFileEntry_Type)) {
    PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(r)->tp_name, "_CPerFileEntry");
    Py_CLEAR(r);
  }
  return r;
}

// Returns 1 when a read is needed, 0 when not and -2 on error. The order of the tests matters:
// pending records that were set aside come first, since SRS_ReadRecordsFromDb is also what brings
// those back, even for a scope that the database does not have.
int SRS_GetDatabaseReadNeeded(SRS *self, PyObject *loc, PyObject *scope, int) {
  PyObject *sd = PyDict_GetItemWithError(K(self->_fTrimmedToWriteRecordsForScope)->_fScopesForLoc, loc);
  if (!sd && PyErr_Occurred()) return -2;
  if (sd) {
    int has = PyDict_Contains(sd, scope);
    if (has < 0) return -2;
    if (has) return 1;
  }
  // The entry is created if needed, so None is not expected here and is reported as an error.
  PyObject *pf = SRS_GetPerFile(self, loc, 1, 0);
  if (!pf) return -2;
  if (pf == Py_None) {
    Py_DECREF(pf);
    NoneAttr("all_db_scope_names");
    return -2;
  }
  int in_db = PySequence_Contains(AsPF(pf)->all_db_scope_names, scope);
  Py_DECREF(pf);
  if (in_db < 0) return -2;
  // A scope that the database is not known to hold needs no read, whether or not it is in memory.
  if (!in_db) return 0;
  PyObject *mem = PyDict_GetItemWithError(K(self->_fRecordsByForScope)->_fScopesForLoc, loc);
  // Nothing of the location is in memory while the database has the scope, so a read is needed. A
  // failed look-up looks the same and is told apart by the exception.
  if (!mem) return PyErr_Occurred() ? -2 : 1;
  int has = PyDict_Contains(mem, scope);
  if (has < 0) return -2;
  return !has;
}

PyObject *SRS_TrimMain(SRS *self, KU *main, int64_t count);

PyObject *SRS_Trim(SRS *self, int, _CSerializedRecordStore_Trim_opt *opt) {
  int64_t count = opt && opt->n > 0 ? opt->count : -1;
  if (count < 0) count = self->fMaxRecordCount;  // any negative count means the default
  PruneRefusedRows(self);
  // Held: the "loc-removed" handlers of the trim may make the store drop it.
  PyObject *held = NewRef(self->_fRecordsByForScope);
  PyObject *r = SRS_TrimMain(self, K(held), count);
  Py_DECREF(held);
  return r;
}

// Pops groups in order of least recent use until the target is reached, and sets aside what must
// not be lost. Records that are neither transient nor pending simply go. The limit counts scopes,
// as KU_Length does.
PyObject *SRS_TrimMain(SRS *self, KU *main, int64_t count) {
  int64_t n = KU_Length(main, 0);
  if (n < 0) return nullptr;
  if (n < count) return None();
  // Trimming starts at the limit but goes down to three quarters of it, so that it does not run
  // again after each new scope. With a count of 100, 99 groups are left alone, and 100 groups are
  // cut to 75. A count of 0 empties the dictionary.
  int64_t target = (3 * count) / 4;
  while (n > target) {
    // The pop can emit "loc-removed" before the records of the group are set aside. The handler
    // connected in SRS_init merely queues the location for an idle call, so it does not look for
    // them at this moment.
    PyObject *item = KU_PopLastItem(main, 0);
    if (!item) return nullptr;
    PyObject *vd = PyTuple_GET_ITEM(item, 1);
    int rc = 0;
    if (PyDict_Check(vd)) {
      // The records are held while they are set aside; a group of one (the
      // usual one) needs no list of its values for that.
      PyObject *vals = nullptr, *one = nullptr;
      Py_ssize_t count = 0;
      if (PyDict_GET_SIZE(vd) == 1) {
        Py_ssize_t pos = 0;
        PyObject *k;
        if (PyDict_Next(vd, &pos, &k, &one)) {
          Py_INCREF(one);
          count = 1;
        }
      } else {
        vals = PyDict_Values(vd);
        if (!vals) rc = -1;
        else count = PyList_GET_SIZE(vals);
      }
      for (Py_ssize_t i = 0; rc == 0 && i < count; i++) {
        PyObject *rec = vals ? PyList_GET_ITEM(vals, i) : one;
        if (!PyObject_TypeCheck(rec, &_CSerializedRecord_Type)) continue;
        // The transient test comes first, so a record that is both transient and pending goes to
        // the transient dictionary.
        int t = AsRecord(rec)->vtab->IsTransient(AsRecord(rec), 0);
        if (t < 0) {
          rc = -1;
        } else if (t) {
          rc = DropResult(KSet(self->_fTrimmedTransientRecordsForScope, AsRecord(rec)->key, rec));
        } else if (AsRecord(rec)->to_write) {
          // The record also stays in the to-write table, so it is still counted and written. The
          // second place lets look-ups by key and scope find it, and a later read moves it back to
          // the main dictionary.
          rc = DropResult(KSet(self->_fTrimmedToWriteRecordsForScope, AsRecord(rec)->key, rec));
        }
      }
      Py_XDECREF(vals);
      Py_XDECREF(one);
    }
    Py_DECREF(item);
    if (rc) return nullptr;
    // The length is read again and not just lowered by one, because the signal handlers and the
    // dictionary calls above may have changed the dictionary.
    n = KU_Length(main, 0);
    if (n < 0) return nullptr;
  }
  return None();
}

// ---------------------------------------------------------------------------
// _CSerializedRecordStore: database side.

PyObject *SerializerOf(SRS *self) { return ICAttr(self->_fInfoCache, "fInfoSerializer"); }

PyObject *SRS_DbgCheckAllScopeNames(SRS *, PyObject *, double, int, _CSerializedRecordStore_DbgCheck_opt *) {
  // The slow checks run only while kVerifyScopesWritten is true; it is false.
  return None();
}

// None is reported as a failed read of loc, other objects as a failed conversion, since the
// callers go on to use the entry's fields directly.
int PFCheck(PyObject *pf) {
  if (PyObject_TypeCheck(pf, &_CPerFileEntry_Type)) return 0;
  if (pf == Py_None) NoneAttr("loc");
  else PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(pf)->tp_name, "_CPerFileEntry");
  return -1;
}

// The first scan name decides which records make a scope count as stored: after a write, only
// records of this scan add their scope to all_db_scope_names.
PyObject *PrimaryScanName(SRS *self) {
  PyObject *names = ICAttr(self->_fInfoCache, "fScanNames");
  if (!names) return nullptr;
  PyObject *first = PySequence_GetItem(names, 0);
  Py_DECREF(names);
  return first;
}

// Whether the to-write dict of `loc` is `to_write` holding exactly
// `records` (in their order), each keyed by a key of `loc` itself.
bool WholeToWrite(SRS *self, PyObject *loc, PyObject *to_write, PyObject *records) {
  // Lets the write drop a location's pending records with a single deletion. The same size is
  // required as well as the same dict, since a record that arrived during the write must stay
  // pending.
  if (!to_write || !PyDict_CheckExact(to_write) || PyDict_GET_SIZE(to_write) != PyList_GET_SIZE(records)) return false;
  PyObject *d = PyDict_GetItemWithError(self->_fToWriteByLoc, loc);
  // A failed look-up counts as "no". The exception is cleared because the caller then removes the
  // records key by key, which is correct in either case.
  if (d != to_write) {
    PyErr_Clear();
    return false;
  }
  Py_ssize_t pos = 0, i = 0;
  PyObject *k, *v;
  while (PyDict_Next(to_write, &pos, &k, &v)) {
    // Walking the dict gives the order in which PyDict_Values made the list, so comparing position
    // by position is enough. Identity is used throughout: a record replaced meanwhile, or a key
    // with another location object, sends the write down the slower path.
    if (v != PyList_GET_ITEM(records, i++) || k != AsRecord(v)->key ||
        reinterpret_cast<CBlockFactKey *>(k)->for_loc != loc)
      return false;
  }
  return true;
}

// Rows of files whose last offer the database refused (a database that
// cannot be written refuses every offer for a while, and the idle writer
// offers every file again after each stored record): offered again with
// nothing of them changed, the file's rows are taken from here in place of
// being packed again from every pending record. Per store: a dict location ->
// (to-write dict, its version, records, rows, gRecordFieldsEpoch when the rows
// were known to match their records); an entry lives from a refused
// offer to the file's next offer, or until its to-write dict goes.
std::unordered_map<SRS *, PyObject *> gRefusedRows;

// CPython gives a dict a new version tag when it is modified, so the same dict with the same tag
// has not been changed in between. Changes inside the records do not show here, which is why
// gRecordFieldsEpoch is needed beside it.
inline uint64_t DictVersion(PyObject *d) { return reinterpret_cast<PyDictObject *>(d)->ma_version_tag; }

// Drops the kept rows of `loc` (null: of every file of the store); a pending
// exception is left as it was.
void ForgetRefusedRows(SRS *self, PyObject *loc) {
  auto it = gRefusedRows.find(self);
  if (it == gRefusedRows.end()) return;
  PyObject *et, *ev, *etb;
  // The exception is put away first, because the dict calls below must not run with one pending,
  // and their own failures are cleared before it is restored.
  PyErr_Fetch(&et, &ev, &etb);
  if (!loc) {
    PyObject *d = it->second;
    // The entry leaves the map before its dict is released, since freeing the rows can run other
    // code, which may reach gRefusedRows again.
    gRefusedRows.erase(it);
    Py_DECREF(d);
  } else if (PyDict_GET_SIZE(it->second) != 0) {
    PyObject *entry = PyDict_GetItemWithError(it->second, loc);
    if (!entry || PyDict_DelItem(it->second, loc) < 0) PyErr_Clear();
  }
  PyErr_Restore(et, ev, etb);
}

// Drops the kept rows of files whose to-write dict is no longer the one they
// were made from.
void PruneRefusedRows(SRS *self) {
  auto it = gRefusedRows.find(self);
  if (it == gRefusedRows.end() || PyDict_GET_SIZE(it->second) == 0) return;
  PyObject *kept = it->second;
  // The locations are collected first and removed afterwards, because a dict must not lose entries
  // while PyDict_Next walks it.
  PyObject *gone = PyList_New(0);
  Py_ssize_t pos = 0;
  PyObject *loc, *entry;
  while (gone && PyDict_Next(kept, &pos, &loc, &entry)) {
    PyObject *d = PyDict_Check(self->_fToWriteByLoc) ? PyDict_GetItemWithError(self->_fToWriteByLoc, loc) : nullptr;
    if (!d) PyErr_Clear();
    // Covers a to-write dict that has gone and one that was replaced by a new dict for the same
    // location. In both cases the kept rows describe records that no longer wait in that form.
    if (d != PyTuple_GET_ITEM(entry, 0) && PyList_Append(gone, loc) < 0) Py_CLEAR(gone);
  }
  if (!gone) {
    PyErr_Clear();
    return;
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(gone); i++) ForgetRefusedRows(self, PyList_GET_ITEM(gone, i));
  Py_DECREF(gone);
}

// The rows kept for `loc` when its to-write dict is still `to_write`,
// unmodified since, and each row still holds exactly what its record's
// fields hold (what DatabaseTupleForSerializedRecord would make of it): rows
// and records are compared one by one only when fields of existing records
// or keys were set since the rows were last found matching.
// 1 with new references to the records and to a new list of the rows (and
// `checked` true when they were compared one by one), 0 when there are none,
// -1 on error.
int KeptRows(SRS *self, PyObject *loc, PyObject *to_write, PyObject **records, PyObject **tuples, bool *checked) {
  auto it = gRefusedRows.find(self);
  if (it == gRefusedRows.end() || PyDict_GET_SIZE(it->second) == 0 || !PyDict_CheckExact(to_write)) return 0;
  PyObject *entry = PyDict_GetItemWithError(it->second, loc);
  if (!entry) {
    PyErr_Clear();
    return 0;
  }
  PyObject *recs = PyTuple_GET_ITEM(entry, 2), *rows = PyTuple_GET_ITEM(entry, 3);
  // The entry holds a reference to its to-write dict, so another dict cannot turn up at the same
  // address and pass the identity test by accident.
  if (PyTuple_GET_ITEM(entry, 0) != to_write ||
      PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(entry, 1)) != DictVersion(to_write))
    return 0;
  Py_ssize_t n = PyList_GET_SIZE(recs);
  if (n != PyList_GET_SIZE(rows) || n != PyDict_GET_SIZE(to_write)) return 0;
  // With the epoch unchanged, no field of an existing record or key was set since the rows were
  // last matched, and the comparison below is skipped altogether.
  bool same_fields = PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(entry, 4)) == gRecordFieldsEpoch;
  *checked = !same_fields;
  for (Py_ssize_t i = 0; !same_fields && i < n; i++) {
    PyObject *rec = PyList_GET_ITEM(recs, i), *row = PyList_GET_ITEM(rows, i);
    if (!Py_IS_TYPE(rec, &_CSerializedRecord_Type) || !PyTuple_CheckExact(row) || PyTuple_GET_SIZE(row) != 10)
      return 0;
    _CSerializedRecord *r = AsRecord(rec);
    if (!r->key || !Py_IS_TYPE(r->key, &CBlockFactKey_Type)) return 0;
    CBlockFactKey *k = reinterpret_cast<CBlockFactKey *>(r->key);
    // The order follows the first nine columns of a database row. The comparison is by identity,
    // so a field that was replaced by an equal object also makes the rows count as outdated; they
    // are then packed again, which costs time but gives the same content.
    PyObject *items[9] = {k->for_loc,     k->for_scope,    k->scan_name,     k->scanned_loc,    k->scanned_scope,
                          r->scopes_seen, r->class_ibytes, r->import_ibytes, r->serialized_data};
    for (int j = 0; j < 9; j++)
      if (PyTuple_GET_ITEM(row, j) != (items[j] ? items[j] : Py_None)) return 0;
    PyObject *last = PyTuple_GET_ITEM(row, 9);
    // The tenth column does not come from a field and has to be the integer -1. A row with
    // something else there is packed anew.
    if (!PyLong_CheckExact(last) || PyLong_AsLong(last) != -1) return 0;
  }
  // The database gets a copy of the list, so that a change it makes to the list cannot reach the
  // kept rows.
  PyObject *copy = PyList_GetSlice(rows, 0, n);
  if (!copy) return -1;
  *records = NewRef(recs);
  *tuples = copy;
  return 1;
}

// Keeps the rows a refused offer of `loc` was made of.
void KeepRefusedRows(SRS *self, PyObject *loc, PyObject *to_write, uint64_t version, uint64_t epoch,
                     PyObject *records, PyObject *tuples) {
  auto it = gRefusedRows.find(self);
  // Keeping rows only saves work later, so failures in this function are cleared and the next
  // offer packs the rows again.
  PyObject *kept = it != gRefusedRows.end() ? it->second : PyDict_New();
  if (!kept) {
    PyErr_Clear();
    return;
  }
  if (it == gRefusedRows.end()) gRefusedRows.emplace(self, kept);
  // Version and epoch were read before the rows were packed, not now. A change made during packing
  // or during the offer thus leaves old numbers in the entry, and KeptRows will notice.
  PyObject *v = PyLong_FromUnsignedLongLong(version), *e = PyLong_FromUnsignedLongLong(epoch);
  PyObject *entry = v && e ? PyTuple_Pack(5, to_write, v, records, tuples, e) : nullptr;
  Py_XDECREF(v);
  Py_XDECREF(e);
  if (!entry || PyDict_SetItem(kept, loc, entry) < 0) PyErr_Clear();
  Py_XDECREF(entry);
}

}  // namespace

// Quick answer for a location that the dependency cache does not list: an empty frozenset. Null
// means that this shortcut gives no answer and the full query is needed.
PyObject *NoDependentScanKeys(CFD *self, PyObject *loc) {
  PyObject *ds = self->_fDependentScans;
  // Locations of classes defined in Python are left out, since hashing or comparing them could run
  // Python code. The cache must be of its exact class because its table is read here directly.
  if (!Py_IS_TYPE(ds, &CScopeDependantCache_Type) || (Py_TYPE(loc)->tp_flags & Py_TPFLAGS_HEAPTYPE)) return nullptr;
  PyObject *by_loc = reinterpret_cast<CScopeDependantCache *>(ds)->_fCacheKeysForLoc;
  if (!PyDict_CheckExact(by_loc)) return nullptr;
  PyObject *found = PyDict_GetItemWithError(by_loc, loc);
  if (found || PyErr_Occurred()) return nullptr;
  // One empty frozenset is made on the first call and shared after that. Each caller gets its own
  // reference to it.
  static PyObject *empty = PyFrozenSet_New(nullptr);
  if (!empty) PyErr_Clear();
  return empty ? NewRef(empty) : nullptr;
}

// Tells whether a write of this file would surely do nothing, so that the caller can spare it.
// False means "not certain" and not that something waits. The memo carries the hashes of the
// waiting locations from one file to the next while the to-write table stays the same.
bool StoreHasNothingToWrite(SRS *self, _CPerFileEntry *pf, ToWriteHashes *memo) {
  if (pf->clear_db || pf->fScansDoneNeedsToBeWritten) return false;
  PyObject *d = self->_fToWriteByLoc;
  if (!PyDict_CheckExact(d) || (Py_TYPE(pf->loc)->tp_flags & Py_TPFLAGS_HEAPTYPE)) return false;
  // With rows kept from a refused offer the write has to run, because it is also the place where
  // outdated rows of a file are dropped.
  if (!gRefusedRows.empty()) {
    auto kept = gRefusedRows.find(self);
    if (kept != gRefusedRows.end() && PyDict_GET_SIZE(kept->second) != 0) return false;
  }
  if (PyDict_GET_SIZE(d) == 0) return true;
  // The memo is rebuilt when the table is another dict or has changed since. Asking about many
  // files in a row then reads the table's hashes once.
  if (memo->dict != d || memo->version != DictVersion(d)) {
    // Few files wait at a time: their stored hashes are compared in place
    // of a look-up.
    memo->dict = d;
    memo->version = DictVersion(d);
    memo->n = -1;
    // With more than 16 locations waiting no hashes are taken and n stays at -1, which makes the
    // answer false for the files that follow. The same limit in the loop below keeps it within 16
    // entries.
    if (PyDict_GET_SIZE(d) <= 16) {
      Py_ssize_t pos = 0, i = 0;
      PyObject *k, *v;
      Py_hash_t kh;
      while (i < 16 && _PyDict_Next(d, &pos, &k, &v, &kh)) memo->hashes[i++] = kh;
      memo->n = i;
    }
  }
  if (memo->n < 0) return false;
  Py_hash_t h = PyObject_Hash(pf->loc);
  if (h == -1) {
    PyErr_Clear();  // the write raises it
    return false;
  }
  // Equal locations have equal hashes, so a hash that differs from those stored proves that the
  // location is not waiting. An equal hash may still belong to another location, and the answer is
  // then false to let the write decide by a real look-up.
  for (Py_ssize_t i = 0; i < memo->n; i++)
    if (memo->hashes[i] == h) return false;
  return true;
}

namespace {

// Makes the rows of the file's pending records, offers them to the database and, once they are
// accepted, marks the records written and strikes them from the tables. A refusal is not an error:
// the result is None all the same and the records keep waiting for the next call.
PyObject *SRS_WriteOneFileToDatabase(SRS *self, PyObject *per_file, int) {
  if (PFCheck(per_file) < 0) return nullptr;
  _CPerFileEntry *pf = AsPF(per_file);
  PyObject *to_write = PyDict_GetItemWithError(self->_fToWriteByLoc, pf->loc);
  if (!to_write && PyErr_Occurred()) return nullptr;
  // With nothing pending for the file any more, rows from an earlier refusal have no use.
  if (!to_write) ForgetRefusedRows(self, pf->loc);
  if (!to_write && !pf->clear_db && !pf->fScansDoneNeedsToBeWritten) return None();
  Py_XINCREF(to_write);
  PyObject *tuples = nullptr, *db = nullptr, *ser = nullptr, *records = nullptr, *mt = nullptr;
  PyObject *res = nullptr;
  // Whether the rows are what the native serializer makes of records and
  // keys of their own classes (so that they may be kept when refused), and
  // the version of the to-write dict they were made from.
  bool keepable = false, kept_checked = false;
  int kept = 0;
  // The epoch is read before the rows are compared or packed, so that a field set in the meantime
  // makes the stored number old and forces a comparison at the next offer.
  uint64_t version = 0, epoch = gRecordFieldsEpoch;
  if (to_write) {
    ser = SerializerOf(self);
    if (!ser) goto done;
    // Rows are reused only with the serializer's exact class, since a subclass or another object
    // could make different rows from the same records.
    kept = Py_IS_TYPE(ser, &CBlockFactSerializer_Type)
               ? KeptRows(self, pf->loc, to_write, &records, &tuples, &kept_checked)
               : 0;
    if (kept < 0) goto done;
    if (kept) {
      keepable = true;
      version = DictVersion(to_write);
    } else {
      tuples = PyList_New(0);
      if (!tuples) goto done;
      records = PyDict_Values(to_write);
      if (!records) goto done;
      keepable = Py_IS_TYPE(ser, &CBlockFactSerializer_Type) && PyDict_CheckExact(to_write);
      // Taken before the first row is made. If making a row changes the dict, the kept entry
      // carries the older version and will not be used.
      if (keepable) version = DictVersion(to_write);
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(records); i++) {
        if (NeedType(PyList_GET_ITEM(records, i), &_CSerializedRecord_Type) < 0 ||
            NeedType(AsRecord(PyList_GET_ITEM(records, i))->key, &CBlockFactKey_Type) < 0)
          goto done;
        // One record or key of a subclass is enough to keep the rows from being reused, because
        // KeptRows can compare only fields of the exact classes.
        keepable = keepable && Py_IS_TYPE(PyList_GET_ITEM(records, i), &_CSerializedRecord_Type) &&
                   Py_IS_TYPE(AsRecord(PyList_GET_ITEM(records, i))->key, &CBlockFactKey_Type);
        // The exact class is called through its native table; another serializer goes by method
        // name, so its own form of the method runs.
        PyObject *t = Py_IS_TYPE(ser, &CBlockFactSerializer_Type)
                          ? reinterpret_cast<CBlockFactSerializer *>(ser)->vtab->DatabaseTupleForSerializedRecord(
                                reinterpret_cast<CBlockFactSerializer *>(ser), PyList_GET_ITEM(records, i), 1)
                          : PyObject_CallMethod(ser, "DatabaseTupleForSerializedRecord", "O", PyList_GET_ITEM(records, i));
        if (tvb::AppendNew(tuples, t) < 0) goto done;
      }
    }
  } else {
    // Nothing waits, but a clear request or an unwritten scans-done value brought the call here.
    // The offer then goes out with an empty list of rows.
    tuples = PyList_New(0);
    if (!tuples) goto done;
  }
  // Rows not taken from the kept ones replace them if this offer is refused;
  // kept rows stay kept only while the file's offers are refused.
  if (!kept) ForgetRefusedRows(self, pf->loc);
  db = DBObject(self);
  if (!db) goto done;
  mt = PyFloat_FromDouble(pf->disk_mtime);
  if (!mt) goto done;
  // A clear request is handled alone: this call removes the file's old data and returns, and the
  // pending rows are offered by a later call. Writing them in the same call is not attempted.
  if (pf->clear_db) {
    if (kept) ForgetRefusedRows(self, pf->loc);
    PyObject *locs = PyList_New(1);
    if (!locs) goto done;
    PyList_SET_ITEM(locs, 0, NewRef(pf->loc));
    PyObject *ok = PyObject_CallMethod(db, "ClearInfoForFiles", "O", locs);
    Py_DECREF(locs);
    if (!ok) goto done;
    int t = PyObject_IsTrue(ok);
    Py_DECREF(ok);
    if (t < 0) goto done;
    // The request is given up only when the database reports success. Otherwise clear_db stays set
    // and the next write tries again.
    if (t) {
      pf->clear_db = 0;
      SetField(&pf->all_db_scope_names, NewRef(kEmptyFrozenset));
      // Clearing also removed the stored scans-done value, so a value that is not empty has to be
      // written again.
      int empty = PyUnicode_Check(pf->fScansDone) && PyUnicode_GET_LENGTH(pf->fScansDone) == 0;
      if (!empty) pf->fScansDoneNeedsToBeWritten = 1;
    }
    res = None();
    goto done;
  }
  if (PyList_GET_SIZE(tuples) == 0 && !pf->fScansDoneNeedsToBeWritten) {
    res = None();
    goto done;
  }
  {
    PyObject *name = S("SaveDataForFile");
    // The first argument is the object whose method is called, so the method itself receives four:
    // location, rows, scans-done value and time on disk.
    PyObject *args[5] = {db, pf->loc, tuples, pf->fScansDone, mt};
    PyObject *ok = name ? PyObject_VectorcallMethod(name, args, 5, nullptr) : nullptr;
    if (!ok && kept) ForgetRefusedRows(self, pf->loc);
    if (!ok) goto done;
    int t = PyObject_IsTrue(ok);
    Py_DECREF(ok);
    // Kept rows go when the offer was accepted, because the records are no longer pending, and
    // also when the answer could not be read as true or false. After a plain refusal they stay.
    if (t < 0 || (t && kept)) ForgetRefusedRows(self, pf->loc);
    if (t < 0) goto done;
    if (!t) {
      // Rows just packed are kept for the next offer. Reused rows are stored again only when they
      // had to be compared one by one, which renews the epoch and spares the next offer that
      // comparison. When the epoch already matched, the entry is current as it is.
      if (keepable && records && (!kept || kept_checked))
        KeepRefusedRows(self, pf->loc, to_write, version, epoch, records, tuples);
      res = None();
      goto done;
    }
  }
  pf->fScansDoneNeedsToBeWritten = 0;
  if (records) {
    PyObject *primary = PrimaryScanName(self);
    if (!primary) goto done;
    // The set has to be the entry's own and changeable before names are added. After a clear the
    // field holds the shared empty frozenset, and adding to that one would affect its other
    // holders. Names in a frozenset are carried over.
    if (!PyAnySet_Check(pf->all_db_scope_names) || PyFrozenSet_Check(pf->all_db_scope_names) ||
        PySet_GET_SIZE(pf->all_db_scope_names) == 0) {
      PyObject *s = PyFrozenSet_Check(pf->all_db_scope_names) ? PySet_New(pf->all_db_scope_names) : PySet_New(nullptr);
      if (!s) {
        Py_DECREF(primary);
        goto done;
      }
      SetField(&pf->all_db_scope_names, s);
    }
    int rc = 0;
    // When the file's to-write dict still holds just the records written
    // (and they are of this file's location), it leaves whole once they are
    // done, instead of key by key.
    bool whole = WholeToWrite(self, pf->loc, to_write, records);
    for (Py_ssize_t i = 0; rc == 0 && i < PyList_GET_SIZE(records); i++) {
      _CSerializedRecord *r = AsRecord(PyList_GET_ITEM(records, i));
      // The flag falls only after the database has accepted the rows, so a refused record is still
      // pending for trims and later writes.
      r->to_write = 0;
      CBlockFactKey *k = reinterpret_cast<CBlockFactKey *>(r->key);
      int eq = Eq(k->scan_name, primary);
      // A scope counts as stored when a record of the primary scan was written for it. Records of
      // other scans alone do not add their scope.
      if (eq < 0 || (eq && PySet_Add(pf->all_db_scope_names, k->for_scope) < 0)) rc = -1;
      if (rc == 0 && !whole) rc = DropResult(SRS_DiscardFromToWrite(self, r->key, 0));
      // The copy that a trim set aside because it was pending has served its purpose and goes,
      // too.
      if (rc == 0) rc = DropResult(KDiscard(self->_fTrimmedToWriteRecordsForScope, r->key));
    }
    if (rc == 0 && whole) {
      // Tested a second time because the loop ran comparisons and dictionary calls that may have
      // changed the table. If a new record joined, only the keys that were written are removed and
      // the new one stays pending.
      if (WholeToWrite(self, pf->loc, to_write, records)) {
        self->_fToWriteRecordCount -= PyList_GET_SIZE(records);
        rc = PyDict_DelItem(self->_fToWriteByLoc, pf->loc);
      } else {
        for (Py_ssize_t i = 0; rc == 0 && i < PyList_GET_SIZE(records); i++)
          rc = DropResult(SRS_DiscardFromToWrite(self, AsRecord(PyList_GET_ITEM(records, i))->key, 0));
      }
    }
    Py_DECREF(primary);
    if (rc) goto done;
  }
  res = None();
done:
  Py_XDECREF(to_write);
  Py_XDECREF(tuples);
  Py_XDECREF(db);
  Py_XDECREF(ser);
  Py_XDECREF(records);
  Py_XDECREF(mt);
  return res;
}

// Decides what to fetch when one scope is asked for: nothing, the scope, the scope with the module
// scope, or the whole file by the wildcard. Widening the request saves later reads of the same
// file.
PyObject *SRS_GetScopeNamesToReadFromDb(SRS *self, PyObject *per_file, PyObject *scope_name, int) {
  if (PFCheck(per_file) < 0) return nullptr;
  _CPerFileEntry *pf = AsPF(per_file);
  int64_t groups = KU_Length(K(self->_fRecordsByForScope), 0);
  if (groups < 0) return nullptr;
  PyObject *names = pf->all_db_scope_names;
  // A changeable set is required. The frozenset that an entry holds before its first write or
  // after a clear counts as "no stored scopes" and gives an empty list.
  if (!PySet_CheckExact(names) && !(PyAnySet_Check(names) && !PyFrozenSet_Check(names))) return PyList_New(0);
  int has = PySet_Contains(names, scope_name);
  if (has < 0) return nullptr;
  if (!has) return PyList_New(0);
  PyObject *in_memory = PyDict_GetItemWithError(K(self->_fRecordsByForScope)->_fScopesForLoc, pf->loc);
  if (!in_memory && PyErr_Occurred()) return nullptr;
  int64_t count = PySet_GET_SIZE(names);
  // The whole file is read if it has few scopes, the main dictionary has room for them and nothing
  // of the file is in memory. With fMaxForAllScopeRead 50, fMaxRecordCount 1000 and 980 groups
  // held, a file of 10 scopes passes since 20 >= 10, while one of 30 scopes does not.
  if (count < self->fMaxForAllScopeRead && self->fMaxRecordCount - groups >= count && !in_memory)
    return Py_BuildValue("[O]", *gNf.kWildcardScope);
  PyObject *module = *gNf.kModuleScopeName;
  int is_module = Eq(scope_name, module);
  if (is_module < 0) return nullptr;
  if (is_module) return Py_BuildValue("[O]", module);
  int mem_module = in_memory ? PyDict_Contains(in_memory, module) : 0;
  if (mem_module < 0) return nullptr;
  // The module scope is fetched along with the first other scope of a file, so a request for it
  // afterwards needs no second read.
  if (!mem_module) return Py_BuildValue("[OO]", scope_name, module);
  return Py_BuildValue("[O]", scope_name);
}

// Whether a key waits to be written (in the to-write table) or is set aside.
int Pending(SRS *self, PyObject *loc, PyObject *key) {
  PyObject *d = PyDict_GetItemWithError(self->_fToWriteByLoc, loc);
  if (!d && PyErr_Occurred()) return -1;
  if (d && PyDict_Check(d)) {
    // Both 1 and -1 are final here. A 0 goes on to the records set aside, which can hold a pending
    // record of their own.
    int has = PyDict_Contains(d, key);
    if (has) return has;
  }
  // Nothing set aside (the usual case): no key pair to make and look up.
  if (MapLength(Map(K(self->_fTrimmedToWriteRecordsForScope))) == 0) return 0;
  // The look-up does not move the group, because asking whether something is pending is no use of
  // it.
  PyObject *aside = KGet(self->_fTrimmedToWriteRecordsForScope, key, 0);
  if (!aside) return -1;
  int r = aside != Py_None;
  Py_DECREF(aside);
  return r;
}

// Makes room, works out which scopes to fetch, reads them and stores the records that neither are
// in memory already nor wait to be written. After that, the pending records set aside for these
// scopes return to the main dictionary.
PyObject *SRS_ReadRecordsFromDb(SRS *self, PyObject *per_file, PyObject *scope_name_list, int) {
  if (PFCheck(per_file) < 0) return nullptr;
  _CPerFileEntry *pf = AsPF(per_file);
  PyObject *db = DBObject(self);
  if (!db) return nullptr;
  // Trimming comes before the read. Done afterwards it could remove records just fetched, and the
  // room tested in SRS_GetScopeNamesToReadFromDb would be judged from the old length.
  if (DropResult(SRS_Trim(self, 0, nullptr)) < 0) {
    Py_DECREF(db);
    return nullptr;
  }
  PyObject *names = PySequence_List(scope_name_list);
  PyObject *read = nullptr, *records = nullptr, *ser = nullptr, *mt = nullptr, *res = nullptr, *scan_names = nullptr;
  if (!names) goto done;
  // A single name may be found unnecessary or be widened. A longer list is taken as the caller's
  // own choice and read as it stands.
  if (PyList_GET_SIZE(names) == 1) {
    int need = SRS_GetDatabaseReadNeeded(self, pf->loc, PyList_GET_ITEM(names, 0), 0);
    if (need < 0) goto done;
    PyObject *wider = need ? SRS_GetScopeNamesToReadFromDb(self, per_file, PyList_GET_ITEM(names, 0), 0)
                           : PyList_New(0);
    if (!wider) goto done;
    Py_SETREF(names, wider);
  }
  if (PyList_GET_SIZE(names) == 0) {
    res = None();
    goto done;
  }
  read = PySet_New(nullptr);
  ser = SerializerOf(self);
  scan_names = ser ? ICAttr(self->_fInfoCache, "fScanNames") : nullptr;
  mt = scan_names ? PyFloat_FromDouble(pf->disk_mtime) : nullptr;
  if (!read || !mt) goto done;
  records = PyObject_CallMethod(db, "ReadScopeDataRecords", "OOOO", pf->loc, scan_names, names, mt);
  if (!records) goto done;
  if (records == Py_None) {
    PyErr_SetString(PyExc_TypeError, "'NoneType' object is not iterable");
    goto done;
  }
  if (!PyList_Check(records)) {
    tvb::RaiseExpected("list", records);
    goto done;
  }
  {
    // This is the live index dict of the location, so it grows while the loop below stores
    // records. A location with nothing in memory gives null here, and then no scope is skipped.
    PyObject *in_memory = PyDict_GetItemWithError(K(self->_fRecordsByForScope)->_fScopesForLoc, pf->loc);
    if (!in_memory && PyErr_Occurred()) goto done;
    Py_XINCREF(in_memory);
    int rc = 0;
    for (Py_ssize_t i = 0; rc == 0 && i < PyList_GET_SIZE(records); i++) {
      PyObject *t = PyList_GET_ITEM(records, i);
      if (!PyTuple_Check(t)) {
        tvb::RaiseExpected("tuple", t);
        rc = -1;
        break;
      }
      PyObject *rec = Py_IS_TYPE(ser, &CBlockFactSerializer_Type)
                          ? reinterpret_cast<CBlockFactSerializer *>(ser)->vtab->SerializedRecordForDatabaseTuple(
                                reinterpret_cast<CBlockFactSerializer *>(ser), t, pf->disk_mtime, 1)
                          : PyObject_CallMethod(ser, "SerializedRecordForDatabaseTuple", "OO", t, mt);
      if (!rec) {
        rc = -1;
        break;
      }
      if (!PyObject_TypeCheck(rec, &_CSerializedRecord_Type)) {
        PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(rec)->tp_name, "_CSerializedRecord");
        Py_DECREF(rec);
        rc = -1;
        break;
      }
      CBlockFactKey *k = reinterpret_cast<CBlockFactKey *>(AsRecord(rec)->key);
      // Only with assertions on is it checked that a record belongs to the file that was read. An
      // error in the comparison itself passes on with its own exception.
      if (AssertOn()) {
        int same = Eq(k->for_loc, pf->loc);
        if (same <= 0) {
          if (same == 0) tvb::RaiseAssertion();
          Py_DECREF(rec);
          rc = -1;
          break;
        }
      }
      PyObject *scope = k->for_scope;
      int skip = 0;
      if (in_memory) {
        // A scope that was in memory before the read is newer and is skipped. A scope that is in
        // memory because this loop put it there is not: after the first of two records of f is
        // stored, f is in the index and in the set of scopes read, so the second is stored too.
        int mem = PyDict_Contains(in_memory, scope);
        int got = mem > 0 ? PySet_Contains(read, scope) : 0;
        if (mem < 0 || got < 0) rc = -1;
        skip = mem > 0 && !got;
      }
      // A read never replaces or ends a record that waits to be written.
      if (rc == 0 && !skip) {
        int pend = Pending(self, pf->loc, AsRecord(rec)->key);
        if (pend < 0) rc = -1;
        skip = pend > 0;
      }
      if (rc == 0 && !skip) {
        if (SRS_StoreSerializedRecord(self, rec, 0) < 0 || PySet_Add(read, scope) < 0) rc = -1;
      }
      Py_DECREF(rec);
    }
    Py_XDECREF(in_memory);
    if (rc) goto done;
  }
  {
    // Set-aside records of the scopes read come back, still waiting.
    KU *aside = K(self->_fTrimmedToWriteRecordsForScope);
    // With the map empty and no index entry for the file, nothing was set aside for it and the
    // call is done.
    if (MapLength(Map(aside)) == 0) {
      PyObject *sd = PyDict_GetItemWithError(aside->_fScopesForLoc, pf->loc);
      if (!sd && PyErr_Occurred()) goto done;
      if (!sd) {
        res = None();
        goto done;
      }
    }
    PyObject *aside_names = names;
    PyObject *all = nullptr;
    // A wildcard names no scope to look up, so the scopes set aside for this location are taken
    // instead. Their names are copied to a list because the pops below change the index.
    int star = PySequence_Contains(names, *gNf.kWildcardScope);
    if (star < 0) goto done;
    if (star) {
      PyObject *sd = PyDict_GetItemWithError(K(self->_fTrimmedToWriteRecordsForScope)->_fScopesForLoc, pf->loc);
      if (!sd && PyErr_Occurred()) goto done;
      all = sd ? PyDict_Keys(sd) : PyList_New(0);
      if (!all) goto done;
      aside_names = all;
    }
    int rc = 0;
    for (Py_ssize_t i = 0; rc == 0 && i < PyList_GET_SIZE(aside_names); i++) {
      // The pop takes the group and its index entry away in one step and emits no signal.
      PyObject *vd = KU_PopValueDictForScope(K(self->_fTrimmedToWriteRecordsForScope), pf->loc,
                                             PyList_GET_ITEM(aside_names, i), 0);
      if (!vd) {
        rc = -1;
        break;
      }
      if (PyDict_Check(vd)) {
        PyObject *vals = PyDict_Values(vd);
        if (!vals) rc = -1;
        for (Py_ssize_t j = 0; rc == 0 && j < PyList_GET_SIZE(vals); j++) {
          PyObject *r = PyList_GET_ITEM(vals, j);
          rc = NeedType(r, &_CSerializedRecord_Type);
          // The record goes straight into the main dictionary. It was never struck from the
          // to-write table when it was set aside, so it needs no new entry there, and the counter
          // stays right.
          if (rc == 0) rc = DropResult(KSet(self->_fRecordsByForScope, AsRecord(r)->key, r));
        }
        Py_XDECREF(vals);
      }
      Py_DECREF(vd);
    }
    Py_XDECREF(all);
    if (rc) goto done;
  }
  res = None();
done:
  Py_DECREF(db);
  Py_XDECREF(names);
  Py_XDECREF(read);
  Py_XDECREF(records);
  Py_XDECREF(ser);
  Py_XDECREF(mt);
  Py_XDECREF(scan_names);
  return res;
}

// Reads the scopes that the database holds for a file and the main dictionary does not: with {f,
// g, h} stored and {g} in memory, f and h are read. If a single scope is missing, the rules for
// one name apply and the read may be widened.
PyObject *SRS_ReadUnreadRecordsFromDb(SRS *self, PyObject *loc, int) {
  PyObject *pf = SRS_GetPerFile(self, loc, 1, 0);
  if (!pf) return nullptr;
  if (PFCheck(pf) < 0) {
    Py_DECREF(pf);
    return nullptr;
  }
  PyObject *in_memory = KU_GetScopesForLoc(K(self->_fRecordsByForScope), loc, 0, nullptr);
  PyObject *unread = in_memory ? PyObject_CallMethod(AsPF(pf)->all_db_scope_names, "difference", "O", in_memory)
                               : nullptr;
  PyObject *res = nullptr;
  if (unread) {
    if (PySet_GET_SIZE(unread) == 0) {
      res = None();
    } else {
      PyObject *list = PySequence_List(unread);
      if (list) res = SRS_ReadRecordsFromDb(self, pf, list, 0);
      Py_XDECREF(list);
    }
  }
  Py_XDECREF(unread);
  Py_XDECREF(in_memory);
  Py_DECREF(pf);
  return res;
}

// Gathers locations and schedules one idle call for the lot, so three files leaving memory in a
// row cost a single call. The set also removes repeats.
PyObject *SRS_MaybeDiscardLocInIdle(SRS *self, PyObject *loc, int) {
  if (PySet_Add(self->_fMaybeDiscardLocs, loc) < 0) return nullptr;
  if (self->_fScheduledIdleToMaybeDiscardLocs == Py_None) {
    PyObject *cb = PyObject_GetAttrString(O(self), "_IdleToMaybeDiscardLocs");
    PyObject *tag = cb ? PyObject_CallMethod(gWidgetglue, "idle_add", "O", cb) : nullptr;
    Py_XDECREF(cb);
    if (!tag) return nullptr;
    SetField(&self->_fScheduledIdleToMaybeDiscardLocs, tag);
  }
  return None();
}

// Writes out and offers for discarding the files that were queued when they left memory. The tag
// goes back to None first, so a location that is queued while this runs schedules a call of its
// own.
PyObject *SRS_IdleToMaybeDiscardLocs(SRS *self, int) {
  SetField(&self->_fScheduledIdleToMaybeDiscardLocs, None());
  PyObject *locs = self->_fMaybeDiscardLocs;
  PyObject *fresh = PySet_New(nullptr);
  if (!fresh) return nullptr;
  // The full set is exchanged for a new one before the work begins. Locations added by handlers
  // during the loop land in the new set and are left for the next call.
  self->_fMaybeDiscardLocs = fresh;
  PyObject *list = PySequence_List(locs);
  Py_DECREF(locs);
  if (!list) return nullptr;
  int rc = 0;
  for (Py_ssize_t i = 0; rc == 0 && i < PyList_GET_SIZE(list); i++) {
    PyObject *loc = PyList_GET_ITEM(list, i);
    PyObject *pf = SRS_GetPerFile(self, loc, 0, 0);
    if (!pf) {
      rc = -1;
      break;
    }
    // The entry is asked for without creating it. A file that has none by now needs neither a
    // write nor a discard.
    if (pf == Py_None) {
      Py_DECREF(pf);
      continue;
    }
    // A file whose records came back into memory is left to the info cache.
    PyObject *scopes = KU_GetScopesForLoc(K(self->_fRecordsByForScope), loc, 0, nullptr);
    if (!scopes) rc = -1;
    bool back = scopes && PySet_GET_SIZE(scopes) > 0;
    Py_XDECREF(scopes);
    if (rc == 0 && !back) {
      // Only a time on disk can be written (a file modified in memory or
      // missing has nothing the database could keep).
      if (ValidOnDiskMtime(AsPF(pf)->disk_mtime)) rc = DropResult(SRS_WriteOneFileToDatabase(self, pf, 0));
      // The discard is offered after the write attempt, so the info cache sees the entry as the
      // write left it. A failed write ends the loop with its error.
      if (rc == 0) {
        PyObject *r = PyObject_CallMethod(self->_fInfoCache, "MaybeDiscardPerFile", "O", loc);
        rc = DropResult(r);
      }
    }
    Py_DECREF(pf);
  }
  Py_DECREF(list);
  return rc ? nullptr : None();
}

// ===========================================================================
// _CCrossFileData

int NeedKey(PyObject *key) {
  if (PyObject_TypeCheck(key, &CBlockFactKey_Type)) return 0;
  if (key == Py_None)
    NoneAttr("for_loc");
  else
    PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(key)->tp_name, "CBlockFactKey");
  return -1;
}
inline CBlockFactKey *Key(PyObject *k) { return reinterpret_cast<CBlockFactKey *>(k); }

int NeedSetOrNone(PyObject *s) {
  if (s == Py_None || PyAnySet_Check(s)) return 0;
  tvb::RaiseExpected("set", s);
  return -1;
}

// Builds the two-level index location, then scope, then set of keys, and creates the levels that
// are missing. Adding a key twice changes nothing.
PyObject *CF_AddToByDict(CFD *, PyObject *by_dict, PyObject *loc, PyObject *scope, PyObject *key) {
  PyObject *sd = PyDict_GetItemWithError(by_dict, loc);
  if (!sd) {
    if (PyErr_Occurred()) return nullptr;
    PyObject *d = PyDict_New();
    if (!d || PyDict_SetItem(by_dict, loc, d) < 0) {
      Py_XDECREF(d);
      return nullptr;
    }
    sd = d;
    Py_DECREF(d);
  }
  PyObject *ks = PyDict_GetItemWithError(sd, scope);
  if (!ks) {
    if (PyErr_Occurred()) return nullptr;
    PyObject *s = PySet_New(nullptr);
    if (!s || PyDict_SetItem(sd, scope, s) < 0) {
      Py_XDECREF(s);
      return nullptr;
    }
    ks = s;
    Py_DECREF(s);
  }
  if (PySet_Add(ks, key) < 0) return nullptr;
  return None();
}

// Takes the key out and removes levels that became empty: with {loc: {f: {k}}}, discarding k
// leaves an empty index. Keys, scopes or locations that are not there are no error.
PyObject *CF_DiscardFromByDict(CFD *, PyObject *by_dict, PyObject *loc, PyObject *scope, PyObject *key) {
  if (!PyDict_Check(by_dict)) {
    tvb::RaiseExpected("dict", by_dict);
    return nullptr;
  }
  PyObject *sd = PyDict_GetItemWithError(by_dict, loc);
  if (!sd) return PyErr_Occurred() ? nullptr : None();
  PyObject *ks = PyDict_GetItemWithError(sd, scope);
  if (!ks) return PyErr_Occurred() ? nullptr : None();
  if (PySet_Discard(ks, key) < 0) return nullptr;
  if (PySet_GET_SIZE(ks) != 0) return None();
  // Held because deleting the location's entry below may free the inner dict whose size was just
  // read.
  Py_INCREF(sd);
  int rc = PyDict_DelItem(sd, scope);
  if (rc == 0 && PyDict_GET_SIZE(sd) == 0) rc = PyDict_DelItem(by_dict, loc);
  Py_DECREF(sd);
  return rc ? nullptr : None();
}

// Files one key in two indexes of a pair: under the location and scope it describes, and under
// those that were scanned for it. The two must change together, or queries by one side would miss
// keys that the other side returns.
int AddBoth(CFD *self, PyObject *for_idx, PyObject *scanned_idx, PyObject *key) {
  CBlockFactKey *k = Key(key);
  if (DropResult(CF_AddToByDict(self, for_idx, k->for_loc, k->for_scope, key)) < 0) return -1;
  return DropResult(CF_AddToByDict(self, scanned_idx, k->scanned_loc, k->scanned_scope, key));
}
int DiscardBoth(CFD *self, PyObject *for_idx, PyObject *scanned_idx, PyObject *key) {
  CBlockFactKey *k = Key(key);
  if (DropResult(CF_DiscardFromByDict(self, for_idx, k->for_loc, k->for_scope, key)) < 0) return -1;
  return DropResult(CF_DiscardFromByDict(self, scanned_idx, k->scanned_loc, k->scanned_scope, key));
}

// The set of registered keys is the test for "already indexed", so it and the two indexes must
// hold the same keys. A known key returns at once.
PyObject *CF_AddInfoKey(CFD *self, PyObject *key) {
  if (NeedKey(key) < 0) return nullptr;
  int has = PySet_Contains(self->_fAllInfoKeys, key);
  if (has < 0) return nullptr;
  if (has) return None();
  if (PySet_Add(self->_fAllInfoKeys, key) < 0 ||
      AddBoth(self, self->_fInfoKeysByForLoc, self->_fInfoKeysByScannedLoc, key) < 0)
    return nullptr;
  return None();
}

// Casts without a test. This holds once CF_init has set the field, which is what CFMade checks for
// the Python forms.
CScopeDependantCache *DS(CFD *self) { return reinterpret_cast<CScopeDependantCache *>(self->_fDependentScans); }

// Stores, replaces or (with None) removes the fact of a registered key and returns the one held
// before, or None. The dependency cache is updated in the same call, so that it matches the fact
// now held.
PyObject *CF_UpdateExistingSourceInfo(CFD *self, PyObject *key, PyObject *info) {
  if (NeedKey(key) < 0) return nullptr;
  if (AssertOn()) {
    int reg = PySet_Contains(self->_fAllInfoKeys, key);
    if (reg <= 0) {
      if (reg == 0) tvb::RaiseAssertion();
      return nullptr;
    }
  }
  PyObject *old = info == Py_None ? KDiscard(self->_fInfoDictByScope, key) : KSet(self->_fInfoDictByScope, key, info);
  if (!old) return nullptr;
  // If the active store had nothing under the key, the former fact may be a transient one set
  // aside by a trim. It is then returned as the old one and removed there, so it does not stay
  // beside its successor.
  if (old == Py_None && !KEmpty(self->_fTrimmedTransientInfoDict)) {
    Py_DECREF(old);
    old = KGet(self->_fTrimmedTransientInfoDict, key, 1);
    if (!old) return nullptr;
    if (old != Py_None && DropResult(KDiscard(self->_fTrimmedTransientInfoDict, key)) < 0) {
      Py_DECREF(old);
      return nullptr;
    }
  }
  PyObject *seen = Py_None;
  if (info != Py_None) {
    if (!PyObject_TypeCheck(info, &CBlockFact_Type)) {
      Py_DECREF(old);
      PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(info)->tp_name, "CBlockFact");
      return nullptr;
    }
    seen = reinterpret_cast<CBlockFact *>(info)->scope_seen_dict;
  }
  CScopeDependantCache *ds = DS(self);
  // A fact without a dictionary of seen scopes has no dependencies, and so does a removed fact.
  // Both leave the cache; otherwise the entry is made from the scopes seen.
  PyObject *r = seen != Py_None ? ds->vtab->AddToCache(ds, key, Py_True, seen, 0) : ds->vtab->RemoveFromCache(ds, key, 0);
  if (!r) {
    Py_DECREF(old);
    return nullptr;
  }
  Py_DECREF(r);
  return old;
}

// Takes the mark off one key and tells the handlers with a set of that one key. The set and both
// indexes are in their new state before the signal goes out. A key that is not marked gives no
// signal.
PyObject *CF_RemoveNeedsScanInfoKey(CFD *self, PyObject *key) {
  if (NeedKey(key) < 0) return nullptr;
  int has = PySet_Contains(self->_fAllNeedsScanInfoKeys, key);
  if (has < 0) return nullptr;
  if (!has) return None();
  if (PySet_Discard(self->_fAllNeedsScanInfoKeys, key) < 0 ||
      DiscardBoth(self, self->_fNeedsScanInfoKeyByForLoc, self->_fNeedsScanInfoKeyByScannedLoc, key) < 0)
    return nullptr;
  PyObject *removed = PySet_New(nullptr);
  if (!removed || PySet_Add(removed, key) < 0) {
    Py_XDECREF(removed);
    return nullptr;
  }
  int rc = Emit3(O(self), "needs-scan-keys-updated", Py_None, removed);
  Py_DECREF(removed);
  return rc ? nullptr : None();
}

// Unmarks the keys of a set in one go and emits one signal for the lot. Keys that are not marked
// are ignored, and if none is, there is no signal.
PyObject *CF_RemoveNeedsScanInfoKeySet(CFD *self, PyObject *key_set) {
  if (!PyAnySet_Check(key_set)) {
    tvb::RaiseExpected("set", key_set);
    return nullptr;
  }
  // The usual call passes a few keys, none of them marked: tested one by one
  // without building the (empty) intersection.
  if (PySet_CheckExact(self->_fAllNeedsScanInfoKeys) && PyAnySet_CheckExact(key_set) &&
      PySet_GET_SIZE(key_set) <= 8) {
    Py_ssize_t pos = 0;
    Py_hash_t hash;
    PyObject *key;
    bool any = false;
    while (!any && _PySet_NextEntry(key_set, &pos, &key, &hash)) {
      int has = PySet_Contains(self->_fAllNeedsScanInfoKeys, key);
      if (has < 0) return nullptr;
      any = has != 0;
    }
    // The small loop only finds out whether there is something to do. One marked key ends it, and
    // the full intersection below then determines which keys are concerned.
    if (!any) return None();
  }
  // A separate set is needed: it drives the loop after the keys have left the marked set, and it
  // is also what the signal reports.
  PyObject *removed = PyNumber_And(self->_fAllNeedsScanInfoKeys, key_set);
  if (!removed) return nullptr;
  int rc = 0;
  if (PySet_GET_SIZE(removed) > 0) {
    PyObject *r = PyObject_CallMethod(self->_fAllNeedsScanInfoKeys, "difference_update", "O", removed);
    rc = DropResult(r);
    PyObject *it = rc ? nullptr : PyObject_GetIter(removed);
    PyObject *key;
    if (!rc && !it) rc = -1;
    while (rc == 0 && (key = PyIter_Next(it))) {
      rc = DiscardBoth(self, self->_fNeedsScanInfoKeyByForLoc, self->_fNeedsScanInfoKeyByScannedLoc, key);
      Py_DECREF(key);
    }
    Py_XDECREF(it);
    if (rc == 0 && PyErr_Occurred()) rc = -1;
    if (rc == 0) rc = Emit3(O(self), "needs-scan-keys-updated", Py_None, removed);
  }
  Py_DECREF(removed);
  return rc ? nullptr : None();
}

// Registration goes last on purpose. CF_UpdateExistingSourceInfo asserts that the key is
// registered, so striking it first would make the removal of its fact fail while assertions are
// on.
PyObject *CF_RemoveInfoKey(CFD *self, PyObject *key) {
  PyObject *r = CF_UpdateExistingSourceInfo(self, key, Py_None);
  if (DropResult(r) < 0 || DropResult(CF_RemoveNeedsScanInfoKey(self, key)) < 0) return nullptr;
  if (PySet_Discard(self->_fAllInfoKeys, key) < 0 ||
      DiscardBoth(self, self->_fInfoKeysByForLoc, self->_fInfoKeysByScannedLoc, key) < 0)
    return nullptr;
  return None();
}

// Same order as for a single key, but the marks go first in one batch, which gives one signal
// instead of one per key. The keys stay registered until the loop over their facts is finished.
PyObject *CF_RemoveInfoKeySet(CFD *self, PyObject *key_set) {
  if (DropResult(CF_RemoveNeedsScanInfoKeySet(self, key_set)) < 0) return nullptr;
  PyObject *it = PyObject_GetIter(key_set);
  if (!it) return nullptr;
  PyObject *key;
  int rc = 0;
  while (rc == 0 && (key = PyIter_Next(it))) {
    if (NeedKey(key) < 0 || DropResult(CF_UpdateExistingSourceInfo(self, key, Py_None)) < 0 ||
        DiscardBoth(self, self->_fInfoKeysByForLoc, self->_fInfoKeysByScannedLoc, key) < 0)
      rc = -1;
    Py_DECREF(key);
  }
  Py_DECREF(it);
  if (rc == 0 && PyErr_Occurred()) rc = -1;
  if (rc == 0) {
    // The set passed in may be the set of registered keys itself. A set must not lose entries
    // while it is walked this way, so that case is left to difference_update, as are subclasses.
    if (PySet_CheckExact(self->_fAllInfoKeys) && PyAnySet_CheckExact(key_set) && key_set != self->_fAllInfoKeys) {
      Py_ssize_t pos = 0;
      Py_hash_t hash;
      while (rc == 0 && _PySet_NextEntry(key_set, &pos, &key, &hash))
        if (PySet_Discard(self->_fAllInfoKeys, key) < 0) rc = -1;
    } else {
      rc = DropResult(PyObject_CallMethod(self->_fAllInfoKeys, "difference_update", "O", key_set));
    }
  }
  return rc ? nullptr : None();
}

// Returns 1 for a newly marked key, 0 for one that is unknown or already marked, and -2 on error.
// Since unknown keys are refused, this function adds registered keys alone to the marked set. The
// signal is off unless asked for.
int CF_AddNeedsScanInfoKey(CFD *self, PyObject *key, _CCrossFileData_AddNeedsScan_opt *opt) {
  int emit = opt && opt->n > 0 ? opt->emit : 0;
  if (NeedKey(key) < 0) return -2;
  int reg = PySet_Contains(self->_fAllInfoKeys, key);
  if (reg < 0) return -2;
  if (!reg) return 0;
  int marked = PySet_Contains(self->_fAllNeedsScanInfoKeys, key);
  if (marked < 0) return -2;
  if (marked) return 0;
  if (PySet_Add(self->_fAllNeedsScanInfoKeys, key) < 0 ||
      AddBoth(self, self->_fNeedsScanInfoKeyByForLoc, self->_fNeedsScanInfoKeyByScannedLoc, key) < 0)
    return -2;
  if (emit) {
    PyObject *added = PySet_New(nullptr);
    if (!added || PySet_Add(added, key) < 0) {
      Py_XDECREF(added);
      return -2;
    }
    int rc = Emit3(O(self), "needs-scan-keys-updated", added, Py_None);
    Py_DECREF(added);
    if (rc) return -2;
  }
  return 1;
}

// Marks the keys without a signal each and reports those newly marked with one signal at the end.
// The signal goes out even when that set is empty, so handlers should expect an empty set.
PyObject *CF_AddNeedsScanInfoKeySet(CFD *self, PyObject *key_set) {
  if (!PyAnySet_Check(key_set)) {
    tvb::RaiseExpected("set", key_set);
    return nullptr;
  }
  PyObject *added = PySet_New(nullptr);
  PyObject *it = added ? PyObject_GetIter(key_set) : nullptr;
  if (!it) {
    Py_XDECREF(added);
    return nullptr;
  }
  PyObject *key;
  int rc = 0;
  while (rc == 0 && (key = PyIter_Next(it))) {
    int r = CF_AddNeedsScanInfoKey(self, key, nullptr);
    if (r < 0) rc = -1;
    else if (r == 1 && PySet_Add(added, key) < 0) rc = -1;
    Py_DECREF(key);
  }
  Py_DECREF(it);
  if (rc == 0 && PyErr_Occurred()) rc = -1;
  if (rc == 0) rc = Emit3(O(self), "needs-scan-keys-updated", added, Py_None);
  Py_DECREF(added);
  return rc ? nullptr : None();
}

PyObject *CF_GetInfoKeys(CFD *self, PyObject *by_dict, PyObject *loc, _CCrossFileData_ScopesScans_opt *opt);

// Marks the keys whose scanned location is the given one, optionally limited to some scopes. No
// signal is emitted, so a caller that wants handlers to know has to tell them. The query returns a
// set of its own, which the marking does not change.
PyObject *CF_InvalidateForScannedLoc(CFD *self, PyObject *scanned_loc, _CCrossFileData_Scopes_opt *opt) {
  _CCrossFileData_ScopesScans_opt o{2, opt && opt->n > 0 ? opt->scopes : Py_None, Py_None};
  PyObject *keys = CF_GetInfoKeys(self, self->_fInfoKeysByScannedLoc, scanned_loc, &o);
  if (!keys) return nullptr;
  PyObject *it = PyObject_GetIter(keys);
  PyObject *key;
  int rc = it ? 0 : -1;
  while (rc == 0 && (key = PyIter_Next(it))) {
    if (CF_AddNeedsScanInfoKey(self, key, nullptr) < 0) rc = -1;
    Py_DECREF(key);
  }
  Py_XDECREF(it);
  Py_DECREF(keys);
  if (rc == 0 && PyErr_Occurred()) rc = -1;
  return rc ? nullptr : None();
}

// Step 1-3 of the key queries: the location check and the wildcards.
int QueryArgs(PyObject *loc, PyObject **scopes, PyObject **scan_names) {
  // The class of the location is checked with assertions on alone. The filters are checked for
  // being sets in either case, because PySet_Contains is called on them.
  if (AssertOn()) {
    int ok = PyObject_IsInstance(loc, gCResourceLocation);
    if (ok <= 0) {
      if (ok == 0) tvb::RaiseAssertion();
      return -1;
    }
  }
  if (NeedSetOrNone(*scopes) < 0 || NeedSetOrNone(*scan_names) < 0) return -1;
  PyObject *star = *gNf.kWildcardScope;
  if (*scopes != Py_None) {
    int s = PySet_Contains(*scopes, star);
    if (s < 0) return -1;
    // A wildcard anywhere in the set makes it match everything, so it becomes None, meaning no
    // filter: a set of f and the wildcard finds the same keys as no set at all. The two filters
    // are reduced separately.
    if (s) *scopes = Py_None;
  }
  if (*scan_names != Py_None) {
    int s = PySet_Contains(*scan_names, star);
    if (s < 0) return -1;
    if (s) *scan_names = Py_None;
  }
  return 0;
}

// Adds the keys of one scope to the result. Without a filter the sets are united in one call; with
// one, each key is tested by its scan name.
PyObject *CF_AddKeysFromSingleScopeKeySet(CFD *, PyObject *keys, PyObject *key_set, PyObject *scan_names) {
  if (scan_names == Py_None) {
    if (_PySet_Update(keys, key_set) < 0) return nullptr;
    return None();
  }
  PyObject *it = PyObject_GetIter(key_set);
  if (!it) return nullptr;
  PyObject *key;
  int rc = 0;
  while (rc == 0 && (key = PyIter_Next(it))) {
    if (NeedKey(key) < 0) {
      rc = -1;
    } else {
      int in = PySequence_Contains(scan_names, Key(key)->scan_name);
      if (in < 0 || (in && PySet_Add(keys, key) < 0)) rc = -1;
    }
    Py_DECREF(key);
  }
  Py_DECREF(it);
  if (rc == 0 && PyErr_Occurred()) rc = -1;
  return rc ? nullptr : None();
}

// Counts what CF_AddKeysFromSingleScopeKeySet would add, without building a set. A negative n ends
// the loop and doubles as the error result.
int64_t CF_GetSingleScopeKeySetCount(CFD *, PyObject *key_set, PyObject *scan_names) {
  if (scan_names == Py_None) {
    Py_ssize_t n = PyObject_Length(key_set);
    return n < 0 ? -1 : n;
  }
  PyObject *it = PyObject_GetIter(key_set);
  if (!it) return -1;
  PyObject *key;
  int64_t n = 0;
  while (n >= 0 && (key = PyIter_Next(it))) {
    if (NeedKey(key) < 0) {
      n = -1;
    } else {
      int in = PySequence_Contains(scan_names, Key(key)->scan_name);
      // The membership test gives 1 or 0, which is added as it is.
      if (in < 0) n = -1;
      else n += in;
    }
    Py_DECREF(key);
  }
  Py_DECREF(it);
  if (n >= 0 && PyErr_Occurred()) n = -1;
  return n;
}

// Visits the key sets `_GetInfoKeys` would use. `fn` returns 0 / -1.
template <class Fn>
int VisitKeySets(PyObject *by_dict, PyObject *loc, PyObject *scopes, Fn fn) {
  // An unknown location is no error and visits nothing. Without a scope filter the callback gets
  // each key set of the location; with one, only the sets of the scopes named, and names that have
  // no keys are passed over.
  PyObject *sd = PyDict_GetItemWithError(by_dict, loc);
  if (!sd) return PyErr_Occurred() ? -1 : 0;
  Py_INCREF(sd);
  int rc = 0;
  if (scopes == Py_None) {
    // The key sets are copied to a list, so the callback may run code that changes the index
    // without upsetting the loop.
    PyObject *sets = PyDict_Values(sd);
    if (!sets) rc = -1;
    for (Py_ssize_t i = 0; rc == 0 && i < PyList_GET_SIZE(sets); i++) rc = fn(PyList_GET_ITEM(sets, i));
    Py_XDECREF(sets);
  } else {
    PyObject *it = PyObject_GetIter(scopes);
    PyObject *name;
    if (!it) rc = -1;
    while (rc == 0 && (name = PyIter_Next(it))) {
      PyObject *ks = PyDict_GetItemWithError(sd, name);
      if (ks) rc = fn(ks);
      else if (PyErr_Occurred()) rc = -1;
      Py_DECREF(name);
    }
    Py_XDECREF(it);
    if (rc == 0 && PyErr_Occurred()) rc = -1;
  }
  Py_DECREF(sd);
  return rc;
}

// The common query behind the four getters below. The result is a new set, so the caller may
// change it or mark keys while walking it.
PyObject *CF_GetInfoKeys(CFD *self, PyObject *by_dict, PyObject *loc, _CCrossFileData_ScopesScans_opt *opt) {
  PyObject *scopes = opt && opt->n > 0 ? opt->scopes : Py_None;
  PyObject *scans = opt && opt->n > 1 ? opt->scan_names : Py_None;
  if (QueryArgs(loc, &scopes, &scans) < 0) return nullptr;
  PyObject *result = PySet_New(nullptr);
  if (!result) return nullptr;
  int rc = VisitKeySets(by_dict, loc, scopes, [&](PyObject *ks) {
    return DropResult(CF_AddKeysFromSingleScopeKeySet(self, result, ks, scans));
  });
  if (rc) Py_CLEAR(result);
  return result;
}

// Adds up the sizes of the key sets. CF_AddToByDict files a key under one scope of an index, so
// the sum counts it once: scopes with 4 and 2 matching keys give 6.
int64_t CF_GetInfoKeyCount(CFD *self, PyObject *by_dict, PyObject *loc, _CCrossFileData_ScopesScans_opt *opt) {
  PyObject *scopes = opt && opt->n > 0 ? opt->scopes : Py_None;
  PyObject *scans = opt && opt->n > 1 ? opt->scan_names : Py_None;
  if (QueryArgs(loc, &scopes, &scans) < 0) return -1;
  int64_t total = 0;
  int rc = VisitKeySets(by_dict, loc, scopes, [&](PyObject *ks) {
    int64_t c = CF_GetSingleScopeKeySetCount(self, ks, scans);
    if (c < 0) return -1;
    total += c;
    return 0;
  });
  return rc ? -1 : total;
}

// This getter and the three after it differ only in the index they hand over: registered keys or
// keys that need a scan, by for_loc or by scanned_loc.
PyObject *CF_GetInfoKeysByForLoc(CFD *self, PyObject *loc, _CCrossFileData_ScopesScans_opt *opt) {
  return CF_GetInfoKeys(self, self->_fInfoKeysByForLoc, loc, opt);
}
PyObject *CF_GetScannedLocInfoKeys(CFD *self, PyObject *loc, _CCrossFileData_ScopesScans_opt *opt) {
  return CF_GetInfoKeys(self, self->_fInfoKeysByScannedLoc, loc, opt);
}
PyObject *CF_GetScannedLocNeedsScanInfoKeys(CFD *self, PyObject *loc, _CCrossFileData_ScopesScans_opt *opt) {
  return CF_GetInfoKeys(self, self->_fNeedsScanInfoKeyByScannedLoc, loc, opt);
}
PyObject *CF_GetForLocNeedsScanInfoKeys(CFD *self, PyObject *loc, _CCrossFileData_ScopesScans_opt *opt) {
  return CF_GetInfoKeys(self, self->_fNeedsScanInfoKeyByForLoc, loc, opt);
}
// Returns the inner dict of the index, scope to key set, and not a copy. It must be treated as
// read-only, since a change to it would bypass the set of registered keys and the second index.
PyObject *CF_GetForLocDict(CFD *self, PyObject *loc) {
  PyObject *sd = PyDict_GetItemWithError(self->_fInfoKeysByForLoc, loc);
  if (!sd && PyErr_Occurred()) return nullptr;
  return NewRef(sd ? sd : Py_None);
}

PyObject *CF_GetInfoDictForScope(CFD *self, PyObject *loc, PyObject *scope, int) {
  // No scope is in active use (while files are scanned nearly always): a
  // location hashed by the location class's own hash and a str name hash
  // without running code or failing, so no group is made and looked up.
  if (PyUnicode_CheckExact(scope) && PyType_Check(gCResourceLocation) &&
      Py_TYPE(loc)->tp_hash == reinterpret_cast<PyTypeObject *>(gCResourceLocation)->tp_hash &&
      PyObject_TypeCheck(loc, reinterpret_cast<PyTypeObject *>(gCResourceLocation)) && KEmpty(self->_fInfoDictByScope))
    return None();
  return KU_GetValueDictForScope(K(self->_fInfoDictByScope), loc, scope, 0);
}

// None and the wildcard both ask for the whole location. Transient facts set aside count by
// default: 3 active and 2 set aside give 5. Returns -2 on error.
int64_t CF_GetInfoCountForScope(CFD *self, PyObject *loc, PyObject *scope, int, _CCrossFileData_IncludeTrimmed_opt *opt) {
  int trimmed = opt && opt->n > 0 ? opt->include_trimmed : 1;
  if (scope != Py_None) {
    int star = Eq(scope, *gNf.kWildcardScope);
    if (star < 0) return -2;
    if (star) scope = Py_None;
  }
  int64_t n = KCount(self->_fInfoDictByScope, loc, scope);
  if (n < 0) return -2;
  if (trimmed && !KEmpty(self->_fTrimmedTransientInfoDict)) {
    int64_t m = KCount(self->_fTrimmedTransientInfoDict, loc, scope);
    if (m < 0) return -2;
    n += m;
  }
  return n;
}

// A transient fact found among those set aside is returned but not moved back to the active store.
// The look-up counts as a use of its group in the dictionary where it was found.
PyObject *CF_LookupExistingSourceInfo(CFD *self, PyObject *key) {
  PyObject *r = KGet(self->_fInfoDictByScope, key, 1);
  if (!r || r != Py_None || KEmpty(self->_fTrimmedTransientInfoDict)) return r;
  Py_DECREF(r);
  return KGet(self->_fTrimmedTransientInfoDict, key, 1);
}

PyObject *CF_GetScopesWithExistingInfo(CFD *self, PyObject *loc, int, _CCrossFileData_IncludeTrimmed_opt *opt) {
  int trimmed = opt && opt->n > 0 ? opt->include_trimmed : 1;
  PyObject *set = PySet_New(nullptr);
  if (!set) return nullptr;
  for (PyObject *k : {self->_fInfoDictByScope, self->_fTrimmedTransientInfoDict}) {
    PyObject *sd = PyDict_GetItemWithError(K(k)->_fScopesForLoc, loc);
    if ((!sd && PyErr_Occurred()) || (sd && _PySet_Update(set, sd) < 0)) {
      Py_DECREF(set);
      return nullptr;
    }
    // The active store comes first in the list, so stopping after one round leaves out the names
    // of the facts set aside.
    if (!trimmed) break;
  }
  return set;
}

// Hands the group over to the caller and forgets it. No signal is emitted, even when it was the
// location's last group set aside.
PyObject *CF_PopTrimmedTransientInfoDictForScope(CFD *self, PyObject *loc, PyObject *scope, int) {
  return KU_PopValueDictForScope(K(self->_fTrimmedTransientInfoDict), loc, scope, 0);
}

PyObject *CF_GetDependentScanKeys(CFD *self, PyObject *loc, PyObject *scope_name_set) {
  if (!PyAnySet_Check(scope_name_set)) {
    tvb::RaiseExpected("set", scope_name_set);
    return nullptr;
  }
  CScopeDependantCache *ds = DS(self);
  return ds->vtab->GetDependentKeys(ds, loc, scope_name_set, 0);
}

PyObject *CF_TrimStore(CFD *self, KU *store, int64_t count);

PyObject *CF_Trim(CFD *self, int, _CCrossFileData_Trim_opt *opt) {
  int64_t count = opt && opt->n > 0 ? opt->count : -1;
  if (count < 0) count = self->_fActiveScopeTrimCount;
  // Held: the trim runs handlers and record tests that may make the data drop it.
  PyObject *held = NewRef(self->_fInfoDictByScope);
  PyObject *r = CF_TrimStore(self, K(held), count);
  Py_DECREF(held);
  return r;
}

// Cuts the active store down in order of least recent use. Transient facts move aside and their
// keys stay registered. Keys of other facts are removed altogether, with their marks, index
// entries and dependencies.
PyObject *CF_TrimStore(CFD *self, KU *store, int64_t count) {
  int64_t n = KU_Length(store, 0);
  if (n < 0) return nullptr;
  if (n < count) return None();
  // Integer arithmetic rounds down: a count of 10 gives 30 / 4 = 7, so at 10 scopes three are
  // removed, and at 9 none.
  int64_t target = (3 * count) / 4;
  while (n > target) {
    // The least recently used entry's transient records are set aside before
    // the entry leaves, so a "loc-removed" of the last entry of a file finds
    // them still held.
    auto *map = AsMap(store->_fRecencyMap);
    auto *last = reinterpret_cast<recencymap::_CRecencyMapItem *>(map->_fLast);
    // An empty map has None as its last item. The loop ends there instead of reading a value from
    // it.
    if (O(last) == Py_None) break;
    PyObject *info_dict = NewRef(last->value);
    PyObject *key_set = PySet_New(nullptr);
    int rc = key_set ? 0 : -1;
    if (rc == 0 && PyDict_Check(info_dict)) {
      // The items are copied to a list because testing and storing a fact can run other code while
      // the group is still in the store.
      PyObject *items = PyDict_Items(info_dict);
      if (!items) rc = -1;
      for (Py_ssize_t i = 0; rc == 0 && i < PyList_GET_SIZE(items); i++) {
        PyObject *key = PyTuple_GET_ITEM(PyList_GET_ITEM(items, i), 0);
        PyObject *rec = PyTuple_GET_ITEM(PyList_GET_ITEM(items, i), 1);
        // Records of the table are final-class facts: their test is called
        // directly.
        PyObject *t = Py_IS_TYPE(rec, &CBlockFact_Type) ? RecordIsTransient(rec)
                                                        : PyObject_CallMethod(rec, "IsTransient", nullptr);
        // The result is tested for truth, since a fact of another class may answer with something
        // other than a bool. A failed call gives -1 and ends the trim.
        int tr = t ? PyObject_IsTrue(t) : -1;
        Py_XDECREF(t);
        if (tr < 0) rc = -1;
        else if (tr) rc = DropResult(KSet(self->_fTrimmedTransientInfoDict, key, rec));
        else rc = PySet_Add(key_set, key);
      }
      Py_XDECREF(items);
    }
    if (rc == 0) {
      // Here the group really leaves the store, and "loc-removed" goes out if it was the
      // location's last one. The popped item is not needed, because info_dict was taken from the
      // group beforehand.
      PyObject *item = KU_PopLastItem(store, 0);
      if (!item) rc = -1;
      Py_XDECREF(item);
    }
    // The keys are unregistered after the pop. Their facts have left the active store by then, so
    // this step mainly clears marks, indexes and dependencies.
    if (rc == 0) rc = DropResult(CF_RemoveInfoKeySet(self, key_set));
    Py_XDECREF(key_set);
    Py_DECREF(info_dict);
    if (rc) return nullptr;
    n = KU_Length(store, 0);
    if (n < 0) return nullptr;
  }
  return None();
}

// Empties the key sets, the indexes, the stores and the dependency cache without a signal: neither
// "loc-removed" nor "needs-scan-keys-updated" goes out. The type tests let it pass over fields
// that still hold None.
PyObject *CF_Clear(CFD *self, int) {
  for (PyObject *s : {self->_fAllInfoKeys, self->_fAllNeedsScanInfoKeys})
    if (PySet_Check(s)) PySet_Clear(s);
  for (PyObject *d : {self->_fInfoKeysByScannedLoc, self->_fInfoKeysByForLoc, self->_fNeedsScanInfoKeyByScannedLoc,
                      self->_fNeedsScanInfoKeyByForLoc})
    if (PyDict_Check(d)) PyDict_Clear(d);
  for (PyObject *k : {self->_fInfoDictByScope, self->_fTrimmedTransientInfoDict})
    if (k != Py_None && DropResult(KU_Clear(K(k), 0)) < 0) return nullptr;
  if (self->_fDependentScans != Py_None &&
      DropResult(PyObject_CallMethod(self->_fDependentScans, "Clear", nullptr)) < 0)
    return nullptr;
  return None();
}

// ===========================================================================
// Construction and type slots.

template <const size_t *Offs, size_t N, auto *Vt>
PyObject *DNew(PyTypeObject *type, PyObject *args, PyObject *kwds) {
  // The base makes the object and may run its own set-up, so the class's native method table is
  // put in afterwards and replaces the base's.
  PyObject *o = gDestroyable.type->tp_new(type, args, kwds);
  if (!o) return nullptr;
  reinterpret_cast<destroyable::CDestroyable *>(o)->vtab = reinterpret_cast<destroyable::CDestroyable_vtab *>(Vt);
  // Object fields start as None and not as null. Code that reads them before __init__ has run then
  // finds a real object, which the Initialised wrapper can recognise.
  for (size_t i = 0; i < N; i++) *At(o, Offs[i]) = None();
  return o;
}
template <const size_t *Offs, size_t N>
int DTraverse(PyObject *self, visitproc visit, void *arg) {
  for (size_t i = 0; i < N; i++) Py_VISIT(*At(self, Offs[i]));
  return destroyable::TraverseBase(&gDestroyable, self, visit, arg);
}
template <const size_t *Offs, size_t N>
int DClear(PyObject *self) {
  // The fields go back to None when the collector breaks a cycle, because other code may still
  // reach the object afterwards and must find something it can test.
  for (size_t i = 0; i < N; i++) SetField(At(self, Offs[i]), None());
  return destroyable::ClearBase(&gDestroyable, self);
}
template <const size_t *Offs, size_t N>
void DDealloc(PyObject *self) {
  // The object leaves the collector's lists first. A collection started while the fields are being
  // released would otherwise visit an object that is half taken apart.
  PyObject_GC_UnTrack(self);
  for (size_t i = 0; i < N; i++) Py_CLEAR(*At(self, Offs[i]));
  destroyable::DeallocBase(&gDestroyable, self);
}

// These lists must name each object field that the struct owns, since the collector and the
// destructor work from them alone. Their lengths (2, 7 and 10) are repeated in the template
// arguments and have to be changed with them.
constexpr size_t kKUObj[] = {offsetof(KU, _fRecencyMap), offsetof(KU, _fScopesForLoc)};
constexpr size_t kSRSObj[] = {
    offsetof(SRS, _fInfoCache),        offsetof(SRS, _fRecordsByForScope),
    offsetof(SRS, _fToWriteByLoc),     offsetof(SRS, _fTrimmedToWriteRecordsForScope),
    offsetof(SRS, _fTrimmedTransientRecordsForScope), offsetof(SRS, _fMaybeDiscardLocs),
    offsetof(SRS, _fScheduledIdleToMaybeDiscardLocs),
};
constexpr size_t kCFObj[] = {
    offsetof(CFD, _fInfoCache),       offsetof(CFD, _fAllInfoKeys),
    offsetof(CFD, _fInfoKeysByScannedLoc), offsetof(CFD, _fInfoKeysByForLoc),
    offsetof(CFD, _fAllNeedsScanInfoKeys), offsetof(CFD, _fNeedsScanInfoKeyByScannedLoc),
    offsetof(CFD, _fNeedsScanInfoKeyByForLoc), offsetof(CFD, _fInfoDictByScope),
    offsetof(CFD, _fDependentScans),  offsetof(CFD, _fTrimmedTransientInfoDict),
};

// The store's kept rows go with it.
int SRSClear(PyObject *self) {
  ForgetRefusedRows(AsSRS(self), nullptr);
  return DClear<kSRSObj, 7>(self);
}
void SRSDealloc(PyObject *self) {
  // Kept rows are filed under the store's address. If they outlived it, a later store at the same
  // address would find rows that are not its own, and the references in them would not be
  // released.
  ForgetRefusedRows(AsSRS(self), nullptr);
  DDealloc<kSRSObj, 7>(self);
}

int InitWithSignals(PyObject *self, PyObject *signals) { return destroyable::InitBase(&gDestroyable, self, signals); }

PyObject *NewKU() {
  return PyObject_CallNoArgs(O(&_CKeyedUsageDictByLocScope_Type));
}

// The map and the index are both made before either field is set, so a failure leaves the object
// as it was.
int KU_init(PyObject *self, PyObject *args, PyObject *kwds) {
  if (PyTuple_GET_SIZE(args) || (kwds && PyDict_GET_SIZE(kwds))) {
    PyErr_SetString(PyExc_TypeError, "__init__() takes no arguments");
    return -1;
  }
  if (InitWithSignals(self, nullptr) < 0) return -1;
  PyObject *m = NewRecencyMap();
  PyObject *d = m ? PyDict_New() : nullptr;
  if (!d) {
    Py_XDECREF(m);
    return -1;
  }
  SetField(&AsKU(self)->_fRecencyMap, m);
  SetField(&AsKU(self)->_fScopesForLoc, d);
  return 0;
}

// "loc-removed" handler of the store's main record dictionary: m_self is the store.
PyObject *SRSLocRemoved(PyObject *store, PyObject *const *args, Py_ssize_t nargs) {
  // A handler receives the emitting dictionary and the location, so args[1] is the location and
  // args[0] is not used.
  if (nargs != 2) {
    tvb::RaiseArgCount("cb_loc_removed", true, 2, 2, nargs);
    return nullptr;
  }
  return SRS_MaybeDiscardLocInIdle(AsSRS(store), args[1], 0);
}
PyMethodDef kSRSLocRemovedDef = {"cb_loc_removed", TVB_FAST(SRSLocRemoved), METH_FASTCALL, nullptr};

// "loc-removed" handler of the cross-file data's stores: m_self is the cross-file data.
PyObject *CFLocRemoved(PyObject *cfd, PyObject *const *args, Py_ssize_t nargs) {
  if (nargs != 2) {
    tvb::RaiseArgCount("cb_loc_removed", true, 2, 2, nargs);
    return nullptr;
  }
  // Unlike the record store, which waits for an idle call, this handler offers the entry for
  // discarding at once, while the removal that caused it is still under way. Callers further up
  // must not rely on the per-file entry still being there afterwards.
  PyObject *ic = AsCFD(cfd)->_fInfoCache;
  if (ic == Py_None) return NoneAttr("MaybeDiscardPerFile");
  PyObject *r = PyObject_CallMethod(ic, "MaybeDiscardPerFile", "O", args[1]);
  if (!r) return nullptr;
  Py_DECREF(r);
  return None();
}
PyMethodDef kCFLocRemovedDef = {"cb_loc_removed", TVB_FAST(CFLocRemoved), METH_FASTCALL, nullptr};

int ConnectLocRemoved(PyObject *ku, PyMethodDef *def, PyObject *owner) {
  // The function object holds a reference to the owner. While the dictionary keeps the callback
  // and the owner keeps the dictionary, they hold each other, and only the collector can free
  // them, through the traverse and clear slots above.
  PyObject *cb = PyCFunction_New(def, owner);
  if (!cb) return -1;
  PyObject *r = PyObject_CallMethod(ku, "connect", "sO", "loc-removed", cb);
  Py_DECREF(cb);
  return DropResult(r);
}

int NeedInfoCache(PyObject *ic) {
  // None is accepted, so a store can be made without a cache. The methods that need one then raise
  // an AttributeError when they are called.
  if (ic == Py_None || PyObject_TypeCheck(ic, &CInfoCache_Type)) return 0;
  PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", "info_cache",
               "CInfoCache", Py_TYPE(ic)->tp_name);
  return -1;
}

// Sets the limits, then makes the three record dictionaries and the to-write bookkeeping. It stops
// at the first failure, leaving None in the fields that were not reached yet on a new object.
int SRS_init(PyObject *self, PyObject *args, PyObject *kwds) {
  static const char *const kw[] = {"info_cache", "record_trim_count", "all_scope_read_max", nullptr};
  PyObject *a[3];
  if (tvb::ParseTupleArgs("__init__", args, kwds, kw, 3, 3, a) < 0) return -1;
  if (InitWithSignals(self, nullptr) < 0) return -1;
  SRS *s = AsSRS(self);
  int64_t maxrec, maxread;
  if (tvb::AsInt64(a[2], &maxread) < 0 || tvb::AsInt64(a[1], &maxrec) < 0) return -1;
  s->fMaxForAllScopeRead = maxread;
  s->fMaxRecordCount = maxrec;
  if (NeedInfoCache(a[0]) < 0) return -1;
  SetField(&s->_fInfoCache, NewRef(a[0]));
  PyObject *main = NewKU();
  if (!main) return -1;
  SetField(&s->_fRecordsByForScope, main);
  // Only the main dictionary is connected. A location that leaves one of the two side dictionaries
  // does not queue an idle discard.
  if (ConnectLocRemoved(main, &kSRSLocRemovedDef, self) < 0) return -1;
  PyObject *t1 = NewKU();
  if (!t1) return -1;
  SetField(&s->_fTrimmedToWriteRecordsForScope, t1);
  PyObject *t2 = NewKU();
  if (!t2) return -1;
  SetField(&s->_fTrimmedTransientRecordsForScope, t2);
  PyObject *d = PyDict_New(), *set = d ? PySet_New(nullptr) : nullptr;
  if (!set) {
    Py_XDECREF(d);
    return -1;
  }
  SetField(&s->_fToWriteByLoc, d);
  s->_fToWriteRecordCount = 0;
  SetField(&s->_fMaybeDiscardLocs, set);
  SetField(&s->_fScheduledIdleToMaybeDiscardLocs, None());
  return 0;
}

int CF_init(PyObject *self, PyObject *args, PyObject *kwds) {
  if (kwds && PyDict_GET_SIZE(kwds)) {
    PyErr_SetString(PyExc_TypeError, "__init__() takes no keyword arguments");
    return -1;
  }
  if (PyTuple_GET_SIZE(args) != 2) {
    tvb::RaiseArgCount("__init__", true, 2, 2, PyTuple_GET_SIZE(args));
    return -1;
  }
  // Declares the signal that the needs-scan functions emit, so that it is known to the object
  // before a handler connects.
  PyObject *signals = Py_BuildValue("(s)", "needs-scan-keys-updated");
  if (!signals) return -1;
  int rc = InitWithSignals(self, signals);
  Py_DECREF(signals);
  if (rc < 0) return -1;
  CFD *c = AsCFD(self);
  PyObject *ic = PyTuple_GET_ITEM(args, 0);
  if (NeedInfoCache(ic) < 0) return -1;
  SetField(&c->_fInfoCache, NewRef(ic));
  int64_t count;
  if (tvb::AsInt64(PyTuple_GET_ITEM(args, 1), &count) < 0) return -1;
  c->_fActiveScopeTrimCount = count;
  PyObject **sets[] = {&c->_fAllInfoKeys, &c->_fAllNeedsScanInfoKeys};
  PyObject **dicts[] = {&c->_fInfoKeysByScannedLoc, &c->_fInfoKeysByForLoc, &c->_fNeedsScanInfoKeyByScannedLoc,
                        &c->_fNeedsScanInfoKeyByForLoc};
  // Fields 3 to 8 in field order.
  PyObject *s = PySet_New(nullptr);
  if (!s) return -1;
  SetField(sets[0], s);
  for (int i = 0; i < 2; i++) {
    PyObject *d = PyDict_New();
    if (!d) return -1;
    SetField(dicts[i], d);
  }
  if (!(s = PySet_New(nullptr))) return -1;
  SetField(sets[1], s);
  for (int i = 2; i < 4; i++) {
    PyObject *d = PyDict_New();
    if (!d) return -1;
    SetField(dicts[i], d);
  }
  PyObject *store = NewKU();
  if (!store) return -1;
  SetField(&c->_fInfoDictByScope, store);
  // Both fact dictionaries get the same handler, here and for the side dictionary below, so the
  // per-file entry is offered for discarding when the location's last fact leaves either of them.
  if (ConnectLocRemoved(store, &kCFLocRemovedDef, self) < 0) return -1;
  PyObject *aside = NewKU();
  if (!aside) return -1;
  SetField(&c->_fTrimmedTransientInfoDict, aside);
  if (ConnectLocRemoved(aside, &kCFLocRemovedDef, self) < 0) return -1;
  PyObject *name = PyUnicode_FromString("_CCrossFileData._fDependentScans");
  if (!name) return -1;
  CScopeDependantCache *ds = NewScopeDependantCache(name, -1, 0, 0);
  Py_DECREF(name);
  if (!ds) return -1;
  SetField(&c->_fDependentScans, O(ds));
  return 0;
}

// ---------------------------------------------------------------------------
// Python-visible forms.

#define BF_SELF_KU AsKU(self)
// Declares the names kw and a in the calling function and returns from it when parsing fails, so
// it can be used once in a function, and before other work that would need cleaning up. Optional
// arguments that were not passed leave null in a.
#define BF_PARSE(fname, nreq, nmax, ...)                                                       \
  static const char *const kw[] = {__VA_ARGS__, nullptr};                                     \
  PyObject *a[nmax > 0 ? nmax : 1] = {};                                                       \
  if (tvb::ParseArgs(fname, args, nargs, kwnames, kw, nreq, nmax, a) < 0) return nullptr;
#define BF_FORM(name) PyObject *name(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)

// A store allocated but never initialised (cls.__new__(cls)) holds None
// where its dictionaries and maps belong: its Python forms refuse it. Each
// test reads the field its __init__ sets last.
using Form = PyObject *(*)(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
template <Form Fn, bool (*Made)(PyObject *)>
PyObject *Initialised(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  if (!Made(self)) {
    PyErr_Format(PyExc_TypeError, "%.200s object is not initialised", Py_TYPE(self)->tp_name);
    return nullptr;
  }
  return Fn(self, args, nargs, kwnames);
}
bool KUMade(PyObject *o) { return PyDict_Check(AsKU(o)->_fScopesForLoc); }
bool SRSMade(PyObject *o) { return PyAnySet_Check(AsSRS(o)->_fMaybeDiscardLocs); }
bool CFMade(PyObject *o) { return PyObject_TypeCheck(AsCFD(o)->_fDependentScans, &CScopeDependantCache_Type); }

int ArgKey(PyObject *o) { return ArgType(o, &CBlockFactKey_Type, "key"); }
// A missing argument gives the default. A value whose truth test fails gives -1, which the forms
// check before they call on.
int Flag(PyObject *o, int dflt) { return o ? PyObject_IsTrue(o) : dflt; }
// The error code alone proves nothing, as it could be a result. Null is returned only when an
// exception is pending as well.
PyObject *Int64Result(int64_t v, int64_t err) {
  if (v == err && PyErr_Occurred()) return nullptr;
  return PyLong_FromLongLong(v);
}

BF_FORM(PyKU_Clear) {
  if (tvb::NoArgs("Clear", nargs, kwnames) < 0) return nullptr;
  return KU_Clear(BF_SELF_KU, 1);
}
// The key is not checked for its class here, since KU_SetValue reads its two attributes by name.
// The forms that discard or get by key do check it, because their native functions want a
// CBlockFactKey.
BF_FORM(PyKU_SetValue) {
  BF_PARSE("SetValue", 2, 2, "key", "value")
  return KU_SetValue(BF_SELF_KU, a[0], a[1], 1);
}
BF_FORM(PyKU_DiscardValueForKey) {
  BF_PARSE("DiscardValueForKey", 1, 1, "key")
  if (ArgKey(a[0]) < 0) return nullptr;
  return KU_DiscardValueForKey(BF_SELF_KU, a[0], 1);
}
BF_FORM(PyKU_GetValueForKey) {
  BF_PARSE("GetValueForKey", 1, 2, "key", "move_to_first")
  if (ArgKey(a[0]) < 0) return nullptr;
  int m = Flag(a[1], 1);
  if (m < 0) return nullptr;
  _CKeyedUsageDictByLocScope_GetValueForKey_opt o{1, m};
  return KU_GetValueForKey(BF_SELF_KU, a[0], 1, &o);
}
BF_FORM(PyKU_GetValueDictForScope) {
  BF_PARSE("GetValueDictForScope", 2, 2, "loc", "scope")
  return KU_GetValueDictForScope(BF_SELF_KU, a[0], a[1], 1);
}
BF_FORM(PyKU_GetValueCount) {
  BF_PARSE("GetValueCount", 1, 2, "loc", "scope")
  _CKeyedUsageDictByLocScope_GetValueCount_opt o{1, a[1] ? a[1] : Py_None};
  return Int64Result(KU_GetValueCount(BF_SELF_KU, a[0], 1, &o), -2);
}
BF_FORM(PyKU_PopValueDictForScope) {
  BF_PARSE("PopValueDictForScope", 2, 2, "loc", "scope")
  return KU_PopValueDictForScope(BF_SELF_KU, a[0], a[1], 1);
}
BF_FORM(PyKU_GetScopesForLoc) {
  BF_PARSE("GetScopesForLoc", 1, 2, "loc", "include_trimmed")
  return KU_GetScopesForLoc(BF_SELF_KU, a[0], 1, nullptr);
}
BF_FORM(PyKU_GetScopeDictForLoc) {
  BF_PARSE("GetScopeDictForLoc", 1, 1, "loc")
  return KU_GetScopeDictForLoc(BF_SELF_KU, a[0], 1);
}
BF_FORM(PyKU_RemoveValuesForLoc) {
  BF_PARSE("RemoveValuesForLoc", 1, 1, "loc")
  return KU_RemoveValuesForLoc(BF_SELF_KU, a[0], 1);
}
BF_FORM(PyKU_Length) {
  if (tvb::NoArgs("Length", nargs, kwnames) < 0) return nullptr;
  return Int64Result(KU_Length(BF_SELF_KU, 1), -2);
}
BF_FORM(PyKU_PopLastItem) {
  if (tvb::NoArgs("PopLastItem", nargs, kwnames) < 0) return nullptr;
  return KU_PopLastItem(BF_SELF_KU, 1);
}
BF_FORM(PyKU_AddToScopesForLoc) {
  BF_PARSE("_AddToScopesForLoc", 1, 1, "key")
  return KU_AddToScopesForLoc(BF_SELF_KU, a[0], 1);
}
BF_FORM(PyKU_DiscardFromScopesForLoc) {
  BF_PARSE("_DiscardFromScopesForLoc", 1, 1, "key")
  if (ArgKey(a[0]) < 0) return nullptr;
  return KU_DiscardFromScopesForLoc(BF_SELF_KU, a[0], 1);
}

// An entry added here needs the Initialised wrapper: the native functions use the index as a dict
// without testing it, and an object that skipped __init__ has None there.
PyMethodDef kKUMethods[] = {
    {"Clear", BF_FASTCALL((Initialised<PyKU_Clear, KUMade>)), nullptr},
    {"SetValue", BF_FASTCALL((Initialised<PyKU_SetValue, KUMade>)), nullptr},
    {"DiscardValueForKey", BF_FASTCALL((Initialised<PyKU_DiscardValueForKey, KUMade>)), nullptr},
    {"GetValueForKey", BF_FASTCALL((Initialised<PyKU_GetValueForKey, KUMade>)), nullptr},
    {"GetValueDictForScope", BF_FASTCALL((Initialised<PyKU_GetValueDictForScope, KUMade>)), nullptr},
    {"GetValueCount", BF_FASTCALL((Initialised<PyKU_GetValueCount, KUMade>)), nullptr},
    {"PopValueDictForScope", BF_FASTCALL((Initialised<PyKU_PopValueDictForScope, KUMade>)), nullptr},
    {"GetScopesForLoc", BF_FASTCALL((Initialised<PyKU_GetScopesForLoc, KUMade>)), nullptr},
    {"GetScopeDictForLoc", BF_FASTCALL((Initialised<PyKU_GetScopeDictForLoc, KUMade>)), nullptr},
    {"RemoveValuesForLoc", BF_FASTCALL((Initialised<PyKU_RemoveValuesForLoc, KUMade>)), nullptr},
    {"Length", BF_FASTCALL((Initialised<PyKU_Length, KUMade>)), nullptr},
    {"PopLastItem", BF_FASTCALL((Initialised<PyKU_PopLastItem, KUMade>)), nullptr},
    {"_AddToScopesForLoc", BF_FASTCALL((Initialised<PyKU_AddToScopesForLoc, KUMade>)), nullptr},
    {"_DiscardFromScopesForLoc", BF_FASTCALL((Initialised<PyKU_DiscardFromScopesForLoc, KUMade>)), nullptr},
    {nullptr, nullptr, 0, nullptr},
};

#define BF_SELF_SRS AsSRS(self)
int ArgPF(PyObject *o) { return ArgType(o, &_CPerFileEntry_Type, "per_file"); }

BF_FORM(PySRS_Clear) {
  if (tvb::NoArgs("Clear", nargs, kwnames) < 0) return nullptr;
  return SRS_Clear(BF_SELF_SRS, 1);
}
BF_FORM(PySRS_Store) {
  BF_PARSE("StoreSerializedRecord", 1, 1, "record")
  if (ArgType(a[0], &_CSerializedRecord_Type, "record") < 0) return nullptr;
  // The native result is handed on as a number and not made into a bool, unlike in the removal
  // form below.
  int r = SRS_StoreSerializedRecord(BF_SELF_SRS, a[0], 1);
  if (r < 0) return nullptr;
  return PyLong_FromLong(r);
}
BF_FORM(PySRS_RemoveRecordForKey) {
  BF_PARSE("RemoveRecordForKey", 1, 2, "key", "remove_from_db")
  if (ArgKey(a[0]) < 0) return nullptr;
  int f = Flag(a[1], 0);
  if (f < 0) return nullptr;
  _CSerializedRecordStore_RemoveRecordForKey_opt o{1, f};
  int r = SRS_RemoveRecordForKey(BF_SELF_SRS, a[0], 1, &o);
  if (r < 0) return nullptr;
  return Bool(r);
}
BF_FORM(PySRS_Lookup) {
  BF_PARSE("LookupSerializedRecord", 1, 3, "key", "move_to_first", "include_trimmed")
  if (ArgKey(a[0]) < 0) return nullptr;
  // The second flag is looked at only when the first could be read, so no Python code runs with an
  // exception pending.
  int m = Flag(a[1], 1), t = m < 0 ? -1 : Flag(a[2], 0);
  if (t < 0) return nullptr;
  _CSerializedRecordStore_Lookup_opt o{2, m, t};
  return SRS_LookupSerializedRecord(BF_SELF_SRS, a[0], 1, &o);
}
BF_FORM(PySRS_RemoveRecordsForLoc) {
  BF_PARSE("RemoveRecordsForLoc", 1, 1, "loc")
  return SRS_RemoveRecordsForLoc(BF_SELF_SRS, a[0], 1);
}
BF_FORM(PySRS_GetRecordsForScope) {
  BF_PARSE("GetRecordsForScope", 2, 3, "loc", "scope", "include_trimmed")
  int t = Flag(a[2], 1);
  if (t < 0) return nullptr;
  _CSerializedRecordStore_IncludeTrimmed_opt o{1, t};
  return SRS_GetRecordsForScope(BF_SELF_SRS, a[0], a[1], 1, &o);
}
BF_FORM(PySRS_GetRecordCountForScope) {
  BF_PARSE("GetRecordCountForScope", 2, 3, "loc", "scope", "include_trimmed")
  int t = Flag(a[2], 1);
  if (t < 0) return nullptr;
  _CSerializedRecordStore_IncludeTrimmed_opt o{1, t};
  return Int64Result(SRS_GetRecordCountForScope(BF_SELF_SRS, a[0], a[1], 1, &o), -1);
}
BF_FORM(PySRS_GetRecordsForLoc) {
  BF_PARSE("GetRecordsForLoc", 1, 2, "loc", "include_trimmed")
  int t = Flag(a[1], 1);
  if (t < 0) return nullptr;
  _CSerializedRecordStore_IncludeTrimmed_opt o{1, t};
  return SRS_GetRecordsForLoc(BF_SELF_SRS, a[0], 1, &o);
}
BF_FORM(PySRS_GetToWriteCount) {
  BF_PARSE("GetToWriteCount", 0, 1, "loc")
  _CSerializedRecordStore_GetToWriteCount_opt o{1, a[0] ? a[0] : Py_None};
  return SRS_GetToWriteCount(BF_SELF_SRS, 1, &o);
}
BF_FORM(PySRS_DiscardFromToWrite) {
  BF_PARSE("_DiscardFromToWrite", 1, 1, "key")
  if (ArgKey(a[0]) < 0) return nullptr;
  return SRS_DiscardFromToWrite(BF_SELF_SRS, a[0], 1);
}
BF_FORM(PySRS_GetScopesForLoc) {
  BF_PARSE("GetScopesForLoc", 1, 2, "loc", "include_trimmed")
  _CSerializedRecordStore_GetScopesForLoc_opt o{1, a[1] ? a[1] : Py_False};
  return SRS_GetScopesForLoc(BF_SELF_SRS, a[0], 1, &o);
}
BF_FORM(PySRS_GetDatabaseReadNeeded) {
  BF_PARSE("GetDatabaseReadNeeded", 2, 2, "loc", "scope")
  int r = SRS_GetDatabaseReadNeeded(BF_SELF_SRS, a[0], a[1], 1);
  if (r < 0) return nullptr;
  return Bool(r);
}
BF_FORM(PySRS_Trim) {
  BF_PARSE("Trim", 0, 1, "count")
  _CSerializedRecordStore_Trim_opt o{1, -1};
  if (a[0] && tvb::AsInt64(a[0], &o.count) < 0) return nullptr;
  return SRS_Trim(BF_SELF_SRS, 1, &o);
}
BF_FORM(PySRS_Write) {
  BF_PARSE("WriteOneFileToDatabase", 1, 1, "per_file")
  if (ArgPF(a[0]) < 0) return nullptr;
  return SRS_WriteOneFileToDatabase(BF_SELF_SRS, a[0], 1);
}
BF_FORM(PySRS_Read) {
  // The Python form wants a real list, while the native function copies whatever sequence it is
  // given.
  BF_PARSE("ReadRecordsFromDb", 2, 2, "per_file", "scope_name_list")
  if (ArgPF(a[0]) < 0 || tvb::CheckArgType(a[1], &PyList_Type, "scope_name_list", false) < 0) return nullptr;
  return SRS_ReadRecordsFromDb(BF_SELF_SRS, a[0], a[1], 1);
}
BF_FORM(PySRS_ReadUnread) {
  BF_PARSE("ReadUnreadRecordsFromDb", 1, 1, "loc")
  return SRS_ReadUnreadRecordsFromDb(BF_SELF_SRS, a[0], 1);
}
BF_FORM(PySRS_GetPerFile) {
  BF_PARSE("_GetPerFile", 2, 2, "loc", "create")
  int c = Flag(a[1], 0);
  if (c < 0) return nullptr;
  return SRS_GetPerFile(BF_SELF_SRS, a[0], c, 1);
}
BF_FORM(PySRS_NamesToRead) {
  BF_PARSE("__GetScopeNamesToReadFromDb", 2, 2, "per_file", "scope_name")
  if (ArgPF(a[0]) < 0 || tvb::CheckArgType(a[1], &PyUnicode_Type, "scope_name", false) < 0) return nullptr;
  return SRS_GetScopeNamesToReadFromDb(BF_SELF_SRS, a[0], a[1], 1);
}
BF_FORM(PySRS_MaybeDiscard) {
  BF_PARSE("_MaybeDiscardLocInIdle", 1, 1, "loc")
  return SRS_MaybeDiscardLocInIdle(BF_SELF_SRS, a[0], 1);
}
BF_FORM(PySRS_IdleDiscard) {
  if (tvb::NoArgs("_IdleToMaybeDiscardLocs", nargs, kwnames) < 0) return nullptr;
  return SRS_IdleToMaybeDiscardLocs(BF_SELF_SRS, 1);
}
BF_FORM(PySRS_DbgCheck) {
  BF_PARSE("_DbgCheckAllScopeNames", 2, 3, "loc", "mtime", "check_file")
  double mt = PyFloat_AsDouble(a[1]);
  if (mt == -1.0 && PyErr_Occurred()) return nullptr;
  return SRS_DbgCheckAllScopeNames(BF_SELF_SRS, a[0], mt, 1, nullptr);
}
// This form is entered in the method table without the Initialised wrapper, so that destroying an
// object whose __init__ never ran does not raise. SRS_Clear tests its fields for that case.
PyObject *PySRS_destroy_impl(PyObject *self, PyObject *) { return SRS_Clear(BF_SELF_SRS, 1); }

// The long entry with the class name in front is the form into which Python turns a name with two
// leading underscores inside a class. Code in a Python class body of that name finds the method
// under it.
PyMethodDef kSRSMethods[] = {
    {"Clear", BF_FASTCALL((Initialised<PySRS_Clear, SRSMade>)), nullptr},
    {"StoreSerializedRecord", BF_FASTCALL((Initialised<PySRS_Store, SRSMade>)), nullptr},
    {"RemoveRecordForKey", BF_FASTCALL((Initialised<PySRS_RemoveRecordForKey, SRSMade>)), nullptr},
    {"LookupSerializedRecord", BF_FASTCALL((Initialised<PySRS_Lookup, SRSMade>)), nullptr},
    {"RemoveRecordsForLoc", BF_FASTCALL((Initialised<PySRS_RemoveRecordsForLoc, SRSMade>)), nullptr},
    {"GetRecordsForScope", BF_FASTCALL((Initialised<PySRS_GetRecordsForScope, SRSMade>)), nullptr},
    {"GetRecordCountForScope", BF_FASTCALL((Initialised<PySRS_GetRecordCountForScope, SRSMade>)), nullptr},
    {"GetRecordsForLoc", BF_FASTCALL((Initialised<PySRS_GetRecordsForLoc, SRSMade>)), nullptr},
    {"GetToWriteCount", BF_FASTCALL((Initialised<PySRS_GetToWriteCount, SRSMade>)), nullptr},
    {"_DiscardFromToWrite", BF_FASTCALL((Initialised<PySRS_DiscardFromToWrite, SRSMade>)), nullptr},
    {"GetScopesForLoc", BF_FASTCALL((Initialised<PySRS_GetScopesForLoc, SRSMade>)), nullptr},
    {"GetDatabaseReadNeeded", BF_FASTCALL((Initialised<PySRS_GetDatabaseReadNeeded, SRSMade>)), nullptr},
    {"Trim", BF_FASTCALL((Initialised<PySRS_Trim, SRSMade>)), nullptr},
    {"WriteOneFileToDatabase", BF_FASTCALL((Initialised<PySRS_Write, SRSMade>)), nullptr},
    {"ReadRecordsFromDb", BF_FASTCALL((Initialised<PySRS_Read, SRSMade>)), nullptr},
    {"ReadUnreadRecordsFromDb", BF_FASTCALL((Initialised<PySRS_ReadUnread, SRSMade>)), nullptr},
    {"_GetPerFile", BF_FASTCALL((Initialised<PySRS_GetPerFile, SRSMade>)), nullptr},
    {"_CSerializedRecordStore__GetScopeNamesToReadFromDb", BF_FASTCALL((Initialised<PySRS_NamesToRead, SRSMade>)),
     " Return list of names to read from db -- list will include the\n    scope_name but may include others to "
     "optimize reading data from the db."},
    {"_MaybeDiscardLocInIdle", BF_FASTCALL((Initialised<PySRS_MaybeDiscard, SRSMade>)), nullptr},
    {"_IdleToMaybeDiscardLocs", BF_FASTCALL((Initialised<PySRS_IdleDiscard, SRSMade>)), nullptr},
    {"_DbgCheckAllScopeNames", BF_FASTCALL((Initialised<PySRS_DbgCheck, SRSMade>)), nullptr},
    {"_destroy_impl", PySRS_destroy_impl, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

#define BF_SELF_CF AsCFD(self)
BF_FORM(PyCF_Clear) {
  if (tvb::NoArgs("Clear", nargs, kwnames) < 0) return nullptr;
  return CF_Clear(BF_SELF_CF, 1);
}
BF_FORM(PyCF_GetInfoDictForScope) {
  BF_PARSE("GetInfoDictForScope", 2, 2, "loc", "scope")
  return CF_GetInfoDictForScope(BF_SELF_CF, a[0], a[1], 1);
}
BF_FORM(PyCF_GetInfoCountForScope) {
  BF_PARSE("GetInfoCountForScope", 2, 3, "loc", "scope", "include_trimmed")
  int t = Flag(a[2], 1);
  if (t < 0) return nullptr;
  _CCrossFileData_IncludeTrimmed_opt o{1, t};
  return Int64Result(CF_GetInfoCountForScope(BF_SELF_CF, a[0], a[1], 1, &o), -2);
}
BF_FORM(PyCF_GetScopesWithExistingInfo) {
  BF_PARSE("GetScopesWithExistingInfo", 1, 2, "loc", "include_trimmed")
  int t = Flag(a[1], 1);
  if (t < 0) return nullptr;
  _CCrossFileData_IncludeTrimmed_opt o{1, t};
  return CF_GetScopesWithExistingInfo(BF_SELF_CF, a[0], 1, &o);
}
BF_FORM(PyCF_PopTrimmed) {
  BF_PARSE("PopTrimmedTransientInfoDictForScope", 2, 2, "loc", "scope")
  return CF_PopTrimmedTransientInfoDictForScope(BF_SELF_CF, a[0], a[1], 1);
}
BF_FORM(PyCF_Trim) {
  BF_PARSE("Trim", 0, 1, "count")
  _CCrossFileData_Trim_opt o{1, -1};
  if (a[0] && tvb::AsInt64(a[0], &o.count) < 0) return nullptr;
  return CF_Trim(BF_SELF_CF, 1, &o);
}

// Registering, marking and querying keys is not offered to Python through this table. Those
// functions are reached through the native method table that FillStoreVtabs fills.
PyMethodDef kCFMethods[] = {
    {"Clear", BF_FASTCALL((Initialised<PyCF_Clear, CFMade>)), nullptr},
    {"GetInfoDictForScope", BF_FASTCALL((Initialised<PyCF_GetInfoDictForScope, CFMade>)), nullptr},
    {"GetInfoCountForScope", BF_FASTCALL((Initialised<PyCF_GetInfoCountForScope, CFMade>)), nullptr},
    {"GetScopesWithExistingInfo", BF_FASTCALL((Initialised<PyCF_GetScopesWithExistingInfo, CFMade>)),
     " Returns set with all scopes that have 1+ existing info instances "},
    {"PopTrimmedTransientInfoDictForScope", BF_FASTCALL((Initialised<PyCF_PopTrimmed, CFMade>)), nullptr},
    {"Trim", BF_FASTCALL((Initialised<PyCF_Trim, CFMade>)), nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Python can read these fields but not assign to them. The objects behind them are the live ones,
// though, so changing a dict obtained this way changes the store.
#define BF_RO(cls, field, type) {#field, type, offsetof(cls, field), READONLY, nullptr}
PyMemberDef kKUMembers[] = {
    BF_RO(KU, _fRecencyMap, T_OBJECT),
    BF_RO(KU, _fScopesForLoc, T_OBJECT),
    {nullptr, 0, 0, 0, nullptr},
};
PyMemberDef kSRSMembers[] = {
    BF_RO(SRS, fMaxRecordCount, T_LONGLONG),
    BF_RO(SRS, fMaxForAllScopeRead, T_LONGLONG),
    BF_RO(SRS, _fInfoCache, T_OBJECT),
    BF_RO(SRS, _fRecordsByForScope, T_OBJECT),
    BF_RO(SRS, _fToWriteByLoc, T_OBJECT),
    BF_RO(SRS, _fTrimmedToWriteRecordsForScope, T_OBJECT),
    BF_RO(SRS, _fTrimmedTransientRecordsForScope, T_OBJECT),
    BF_RO(SRS, _fToWriteRecordCount, T_LONGLONG),
    BF_RO(SRS, _fMaybeDiscardLocs, T_OBJECT),
    BF_RO(SRS, _fScheduledIdleToMaybeDiscardLocs, T_OBJECT),
    {nullptr, 0, 0, 0, nullptr},
};
PyMemberDef kCFMembers[] = {
    BF_RO(CFD, _fInfoCache, T_OBJECT),
    BF_RO(CFD, _fActiveScopeTrimCount, T_LONGLONG),
    BF_RO(CFD, _fAllInfoKeys, T_OBJECT),
    BF_RO(CFD, _fInfoKeysByScannedLoc, T_OBJECT),
    BF_RO(CFD, _fInfoKeysByForLoc, T_OBJECT),
    BF_RO(CFD, _fAllNeedsScanInfoKeys, T_OBJECT),
    BF_RO(CFD, _fNeedsScanInfoKeyByScannedLoc, T_OBJECT),
    BF_RO(CFD, _fNeedsScanInfoKeyByForLoc, T_OBJECT),
    BF_RO(CFD, _fInfoDictByScope, T_OBJECT),
    BF_RO(CFD, _fDependentScans, T_OBJECT),
    BF_RO(CFD, _fTrimmedTransientInfoDict, T_OBJECT),
    {nullptr, 0, 0, 0, nullptr},
};

PyObject *PySetInLocScopeKeyedDict(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  BF_PARSE("_SetInLocScopeKeyedDict", 3, 3, "loc_scope_dict", "key", "value")
  return SetInLocScopeKeyedDict(a[0], a[1], a[2]);
}

}  // namespace

// The three type objects start with name and size alone. FillStoreVtabs adds the slots, and it has
// to do so before PyType_Ready is called on them, since that call derives the type's dictionary
// from the slots and tables.
PyTypeObject _CKeyedUsageDictByLocScope_Type = {
    PyVarObject_HEAD_INIT(nullptr, 0) "tervan.blockfact._CKeyedUsageDictByLocScope",
    sizeof(_CKeyedUsageDictByLocScope),
};
PyTypeObject _CSerializedRecordStore_Type = {
    PyVarObject_HEAD_INIT(nullptr, 0) "tervan.blockfact._CSerializedRecordStore",
    sizeof(_CSerializedRecordStore),
};
PyTypeObject _CCrossFileData_Type = {
    PyVarObject_HEAD_INIT(nullptr, 0) "tervan.blockfact._CCrossFileData",
    sizeof(_CCrossFileData),
};

PyMethodDef kStoreFunctions[] = {
    {"_SetInLocScopeKeyedDict", BF_FASTCALL(PySetInLocScopeKeyedDict), nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The native method tables are zeroed globals until this runs. A method added to one of the
// structs needs its line here as well, or a call through the table would jump to a null pointer.
void FillStoreVtabs() {
  _CKeyedUsageDictByLocScope_vtab &k = g_CKeyedUsageDictByLocScopeVtab;
  k.Clear = KU_Clear;
  k.SetValue = KU_SetValue;
  k.DiscardValueForKey = KU_DiscardValueForKey;
  k.GetValueForKey = KU_GetValueForKey;
  k.GetValueDictForScope = KU_GetValueDictForScope;
  k.GetValueCount = KU_GetValueCount;
  k.PopValueDictForScope = KU_PopValueDictForScope;
  k.GetScopesForLoc = KU_GetScopesForLoc;
  k.GetScopeDictForLoc = KU_GetScopeDictForLoc;
  k.RemoveValuesForLoc = KU_RemoveValuesForLoc;
  k.Length = KU_Length;
  k.PopLastItem = KU_PopLastItem;
  k._AddToScopesForLoc = KU_AddToScopesForLoc;
  k._DiscardFromScopesForLoc = KU_DiscardFromScopesForLoc;
  _CSerializedRecordStore_vtab &s = g_CSerializedRecordStoreVtab;
  s.Clear = SRS_Clear;
  s.StoreSerializedRecord = SRS_StoreSerializedRecord;
  s.RemoveRecordForKey = SRS_RemoveRecordForKey;
  s.LookupSerializedRecord = SRS_LookupSerializedRecord;
  s.RemoveRecordsForLoc = SRS_RemoveRecordsForLoc;
  s.GetRecordsForScope = SRS_GetRecordsForScope;
  s.GetRecordCountForScope = SRS_GetRecordCountForScope;
  s.GetRecordsForLoc = SRS_GetRecordsForLoc;
  s.GetToWriteCount = SRS_GetToWriteCount;
  s._DiscardFromToWrite = SRS_DiscardFromToWrite;
  s.GetScopesForLoc = SRS_GetScopesForLoc;
  s.GetDatabaseReadNeeded = SRS_GetDatabaseReadNeeded;
  s.Trim = SRS_Trim;
  s.WriteOneFileToDatabase = SRS_WriteOneFileToDatabase;
  s.ReadRecordsFromDb = SRS_ReadRecordsFromDb;
  s.ReadUnreadRecordsFromDb = SRS_ReadUnreadRecordsFromDb;
  s._GetPerFile = SRS_GetPerFile;
  s.__GetScopeNamesToReadFromDb = SRS_GetScopeNamesToReadFromDb;
  s._MaybeDiscardLocInIdle = SRS_MaybeDiscardLocInIdle;
  s._IdleToMaybeDiscardLocs = SRS_IdleToMaybeDiscardLocs;
  s._DbgCheckAllScopeNames = SRS_DbgCheckAllScopeNames;
  _CCrossFileData_vtab &c = g_CCrossFileDataVtab;
  c.Clear = CF_Clear;
  c.AddInfoKey = CF_AddInfoKey;
  c.RemoveInfoKey = CF_RemoveInfoKey;
  c.RemoveInfoKeySet = CF_RemoveInfoKeySet;
  c.AddNeedsScanInfoKey = CF_AddNeedsScanInfoKey;
  c.AddNeedsScanInfoKeySet = CF_AddNeedsScanInfoKeySet;
  c.RemoveNeedsScanInfoKey = CF_RemoveNeedsScanInfoKey;
  c.RemoveNeedsScanInfoKeySet = CF_RemoveNeedsScanInfoKeySet;
  c.InvalidateForScannedLoc = CF_InvalidateForScannedLoc;
  c.GetInfoKeysByForLoc = CF_GetInfoKeysByForLoc;
  c.GetForLocDict = CF_GetForLocDict;
  c.GetScannedLocInfoKeys = CF_GetScannedLocInfoKeys;
  c.GetScannedLocNeedsScanInfoKeys = CF_GetScannedLocNeedsScanInfoKeys;
  c.GetForLocNeedsScanInfoKeys = CF_GetForLocNeedsScanInfoKeys;
  c._GetInfoKeys = CF_GetInfoKeys;
  c._AddKeysFromSingleScopeKeySet = CF_AddKeysFromSingleScopeKeySet;
  c._GetInfoKeyCount = CF_GetInfoKeyCount;
  c._GetSingleScopeKeySetCount = CF_GetSingleScopeKeySetCount;
  c._AddToByDict = CF_AddToByDict;
  c._DiscardFromByDict = CF_DiscardFromByDict;
  c.UpdateExistingSourceInfo = CF_UpdateExistingSourceInfo;
  c.GetInfoDictForScope = CF_GetInfoDictForScope;
  c.GetInfoCountForScope = CF_GetInfoCountForScope;
  c.LookupExistingSourceInfo = CF_LookupExistingSourceInfo;
  c.GetScopesWithExistingInfo = CF_GetScopesWithExistingInfo;
  c.PopTrimmedTransientInfoDictForScope = CF_PopTrimmedTransientInfoDictForScope;
  c.GetDependentScanKeys = CF_GetDependentScanKeys;
  c.Trim = CF_Trim;

  struct Row {
    PyTypeObject *t;
    newfunc n;
    initproc in;
    traverseproc tr;
    inquiry cl;
    destructor de;
    PyMethodDef *methods;
    PyMemberDef *members;
  };
  // The record store has clear and dealloc functions of its own in its row, because its kept rows
  // live outside the object and have to be dropped with it. The other two types use the templates
  // directly.
  const Row rows[] = {
      {&_CKeyedUsageDictByLocScope_Type, DNew<kKUObj, 2, &g_CKeyedUsageDictByLocScopeVtab>, KU_init,
       DTraverse<kKUObj, 2>, DClear<kKUObj, 2>, DDealloc<kKUObj, 2>, kKUMethods, kKUMembers},
      {&_CSerializedRecordStore_Type, DNew<kSRSObj, 7, &g_CSerializedRecordStoreVtab>, SRS_init,
       DTraverse<kSRSObj, 7>, SRSClear, SRSDealloc, kSRSMethods, kSRSMembers},
      {&_CCrossFileData_Type, DNew<kCFObj, 10, &g_CCrossFileDataVtab>, CF_init, DTraverse<kCFObj, 10>,
       DClear<kCFObj, 10>, DDealloc<kCFObj, 10>, kCFMethods, kCFMembers},
  };
  for (const Row &r : rows) {
    // The flags are set without Py_TPFLAGS_BASETYPE, so as set here these types cannot be
    // subclassed from Python. Garbage collection is on because stores, dictionaries and callbacks
    // can refer to one another in a ring.
    r.t->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    r.t->tp_new = r.n;
    r.t->tp_init = r.in;
    r.t->tp_traverse = r.tr;
    r.t->tp_clear = r.cl;
    r.t->tp_dealloc = r.de;
    r.t->tp_methods = r.methods;
    r.t->tp_members = r.members;
  }
}

}  // namespace blockfact
