// CScopeDependantCache: values kept with the (location, scope) pairs they were
// computed from, dropped when one of those scopes changes, trimmed in idle time.
#include "tervan/blockfact/bf_internal.h"

namespace blockfact {

// Calls between the cache's own methods go through this table, as do those from the Python
// wrappers. Its entries stay null until FillDepCacheVtab runs, so that must happen before any
// cache is used.
CScopeDependantCache_vtab gCScopeDependantCacheVtab;

namespace {

inline CScopeDependantCache *AsDC(PyObject *o) { return reinterpret_cast<CScopeDependantCache *>(o); }
inline PyObject *MapObj(CScopeDependantCache *c) { return reinterpret_cast<PyObject *>(c->_fCache); }

// Whether fLogIfInKeyRepr is set and occurs in repr(key). 1/0/-1.
int KeyLogged(CScopeDependantCache *self, PyObject *key) {
  // Tested first so that repr(key), which can be slow or raise, is not computed while the log
  // filter is unset.
  if (self->fLogIfInKeyRepr == Py_None) return 0;
  PyObject *r = PyObject_Repr(key);
  if (!r) return -1;
  int c = PySequence_Contains(r, self->fLogIfInKeyRepr);
  Py_DECREF(r);
  return c;
}

// Prints "<fmt with {} for name and repr(key)>".
int LogKey(CScopeDependantCache *self, const char *fmt, PyObject *key) {
  int on = KeyLogged(self, key);
  // Passes both 0 (not logged) and -1 (error set) straight back, so callers need only test for a
  // negative result.
  if (on <= 0) return on;
  PyObject *r = PyObject_Repr(key);
  if (!r) return -1;
  PyObject *f = PyUnicode_FromString(fmt);
  // str.format fills the placeholders in order, so fmt needs the cache name's {} before the key's
  // {}.
  PyObject *line = f ? PyObject_CallMethod(f, "format", "OO", self->fName, r) : nullptr;
  Py_XDECREF(f);
  Py_DECREF(r);
  if (!line) return -1;
  int rc = PrintLine(line);
  Py_DECREF(line);
  return rc;
}

// Splits a (location, scope) tuple, raising the errors Python gives for a failed two-way unpack.
// The two results are borrowed from pair, so they are good only while the caller holds pair.
int CheckPair(PyObject *pair, PyObject **loc, PyObject **scope) {
  if (!PyTuple_Check(pair)) {
    tvb::RaiseExpected("tuple", pair);
    return -1;
  }
  if (PyTuple_GET_SIZE(pair) != 2) {
    Py_ssize_t n = PyTuple_GET_SIZE(pair);
    if (n > 2)
      PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    else
      PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", n);
    return -1;
  }
  *loc = PyTuple_GET_ITEM(pair, 0);
  *scope = PyTuple_GET_ITEM(pair, 1);
  return 0;
}

// Takes key out of the index _fCacheKeysForLoc, which maps location to scope to the set of
// dependent keys, for each pair in scopes_seen. A set that becomes empty is deleted, and so is the
// location's dict if that was its last scope. For example, with {a: {f: {k}}}, discarding k for
// (a, f) removes f and then a.
PyObject *DC_DiscardKeysFromKeysForLoc(CScopeDependantCache *self, PyObject *key, PyObject *scopes_seen) {
  PyObject *it = PyObject_GetIter(scopes_seen);
  if (!it) return nullptr;
  PyObject *pair;
  int rc = 0;
  while (rc == 0 && (pair = PyIter_Next(it))) {
    PyObject *loc, *scope;
    if (CheckPair(pair, &loc, &scope) < 0) {
      Py_DECREF(pair);
      rc = -1;
      break;
    }
    // A location or scope absent from the index is skipped without error. The invalidation code
    // relies on this, because it detaches key sets from the index before it discards their keys.
    PyObject *loc_dict = PyDict_GetItemWithError(self->_fCacheKeysForLoc, loc);
    if (loc_dict) {
      if (!PyDict_Check(loc_dict)) {
        tvb::RaiseExpected("dict", loc_dict);
        rc = -1;
      } else {
        PyObject *keys = PyDict_GetItemWithError(loc_dict, scope);
        if (keys) {
          if (!PySet_Check(keys)) {
            tvb::RaiseExpected("set", keys);
            rc = -1;
          } else if (PySet_Discard(keys, key) < 0) {
            rc = -1;
          } else if (PySet_GET_SIZE(keys) == 0) {
            // The index may hold the last reference to keys and to loc_dict, so neither can be
            // touched once its own entry is deleted. That is why the scope goes first and the
            // location second.
            if (PyDict_DelItem(loc_dict, scope) < 0) rc = -1;
            if (rc == 0 && PyDict_GET_SIZE(loc_dict) == 0 && PyDict_DelItem(self->_fCacheKeysForLoc, loc) < 0)
              rc = -1;
          }
        } else if (PyErr_Occurred()) {
          rc = -1;
        }
      }
    } else if (PyErr_Occurred()) {
      rc = -1;
    }
    // Released only here because loc and scope are borrowed from the pair.
    Py_DECREF(pair);
  }
  Py_DECREF(it);
  // PyIter_Next returns null both at the end and on failure, so only the error indicator tells a
  // finished loop from a broken one.
  if (rc == 0 && PyErr_Occurred()) rc = -1;
  return rc ? nullptr : None();
}

// Returns the second half of a stored (value, scopes) item as a borrowed reference, valid while
// the item is held.
PyObject *ScopesOf(PyObject *item) {
  if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) {
    tvb::RaiseExpected("tuple", item);
    return nullptr;
  }
  return PyTuple_GET_ITEM(item, 1);
}

// Drops the index entries for a key whose item has already been taken out of the map. The caller
// must still hold item, since the scopes are read from it.
int DiscardItemKey(CScopeDependantCache *self, PyObject *key, PyObject *item) {
  PyObject *scopes = ScopesOf(item);
  if (!scopes) return -1;
  PyObject *r = self->vtab->__DiscardKeysFromKeysForLoc(self, key, scopes);
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

// Asks for one idle callback when the map holds more than _fTrimCount items. With a trim count of
// 100, 100 items schedule nothing, 101 schedule a trim, and from 200 on a critical message is
// logged as well. A trim count of zero or less turns this off.
PyObject *DC_ScheduleIdleTrim(CScopeDependantCache *self) {
  if (self->_fTrimCount <= 0) return None();
  int64_t n = MapLength(MapObj(self));
  if (n < 0) return nullptr;
  // Checked before the pending tag, so the message is still logged when a trim is already
  // scheduled but has not had a chance to run. The product is widened to 64 bits so that a large
  // trim count cannot overflow it.
  if (n >= 2 * static_cast<int64_t>(self->_fTrimCount)) {
    PyObject *name = self->fName == Py_None ? PyUnicode_FromString("None") : PyObject_Str(self->fName);
    PyObject *msg = name ? PyUnicode_FromFormat("CScopeDependantCache(%U has > 2 * trim count items", name) : nullptr;
    Py_XDECREF(name);
    if (!msg) return nullptr;
    int rc = CriticalLogText(msg);
    Py_DECREF(msg);
    if (rc < 0) return nullptr;
  }
  // A tag other than None means a callback is pending, which keeps it to one at a time. The tag is
  // reset by the callback itself or by DC_ClearImpl.
  if (self->__fIdleTrimTag != Py_None) return None();
  if (n <= self->_fTrimCount) return None();
  PyObject *cb = PyObject_GetAttrString(reinterpret_cast<PyObject *>(self), "_CScopeDependantCache__CB_IdleTrim");
  if (!cb) return nullptr;
  PyObject *tag = PyObject_CallMethod(gWidgetglue, "idle_add", "O", cb);
  Py_DECREF(cb);
  if (!tag) return nullptr;
  SetField(&self->__fIdleTrimTag, tag);
  return None();
}

// Pops each key of key_set from the map and removes it from the index under the other pairs its
// item recorded. When invalidated is a set, it then receives the whole of key_set, including keys
// that were no longer in the map. Callers must detach key_set from the index first: otherwise the
// discard would change the set while it is being iterated.
PyObject *DC_ScopeKeysDifferenceUpdate(CScopeDependantCache *self, PyObject *key_set, PyObject *invalidated) {
  PyObject *it = PyObject_GetIter(key_set);
  if (!it) return nullptr;
  PyObject *key;
  int rc = 0;
  while (rc == 0 && (key = PyIter_Next(it))) {
    if (LogKey(self, "Deleting key from {} cache: {}", key) < 0) rc = -1;
    // The default None marks a key that is already gone, for which there is nothing to discard.
    // Stored items are tuples, so None cannot be mistaken for one.
    PyObject *item = rc ? nullptr : MapPop(MapObj(self), key, Py_None);
    if (!item) {
      rc = -1;
    } else {
      if (item != Py_None && DiscardItemKey(self, key, item) < 0) rc = -1;
      Py_DECREF(item);
    }
    Py_DECREF(key);
  }
  Py_DECREF(it);
  if (rc == 0 && PyErr_Occurred()) rc = -1;
  // Reached only if every key was handled, so a failure part way leaves the caller's set as it
  // was.
  if (rc == 0 && invalidated != Py_None) {
    if (!PySet_Check(invalidated)) {
      tvb::RaiseExpected("set", invalidated);
      return nullptr;
    }
    PyObject *r = PyObject_CallMethod(invalidated, "update", "O", key_set);
    if (!r) return nullptr;
    Py_DECREF(r);
  }
  return rc ? nullptr : None();
}

// Drops the keys that depend on one scope of the location whose dict is passed in. A scope that
// nobody depends on is not an error.
PyObject *DC_InvalidateSingleScopeKey(CScopeDependantCache *self, PyObject *scope, PyObject *loc_dict,
                                      PyObject *invalidated) {
  if (!PyDict_Check(loc_dict)) {
    tvb::RaiseExpected("dict", loc_dict);
    return nullptr;
  }
  PyObject *keys = PyDict_GetItemWithError(loc_dict, scope);
  if (!keys) {
    if (PyErr_Occurred()) return nullptr;
    return None();
  }
  // The reference keeps the set alive once its dict entry is deleted. Deleting the entry first
  // means the discards made for each key cannot find this set and change it during the iteration.
  Py_INCREF(keys);
  if (PyDict_DelItem(loc_dict, scope) < 0) {
    Py_DECREF(keys);
    return nullptr;
  }
  PyObject *r = self->vtab->_ScopeKeysDifferenceUpdate(self, keys, invalidated);
  Py_DECREF(keys);
  return r;
}

// Returns a new set of the keys recorded for the location under the named scopes, without changing
// the cache. Take an entry {f: {k1}, g: {k2}, W: {k3}}, where W is the wildcard scope: asking for
// {f} gives {k1, k3}, and asking for {W} gives {k1, k2, k3}. An unknown location gives an empty
// set.
PyObject *DC_GetDependentKeys(CScopeDependantCache *self, PyObject *loc, PyObject *scope_name_set, int) {
  PyObject *result = PySet_New(nullptr);
  if (!result) return nullptr;
  PyObject *loc_dict = PyDict_GetItemWithError(self->_fCacheKeysForLoc, loc);
  if (!loc_dict) {
    // Clearing result turns the return below into null for a failed lookup, while a plain miss
    // returns the empty set.
    if (PyErr_Occurred()) Py_CLEAR(result);
    return result;
  }
  PyObject *star = *gNf.kWildcardScope;
  int has_star = PySequence_Contains(scope_name_set, star);
  if (has_star < 0) {
    Py_DECREF(result);
    return nullptr;
  }
  int rc = 0;
  if (has_star) {
    // The wildcard stands for the whole location, so the sets of all its scopes are merged,
    // including those whose names were not asked for.
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (rc == 0 && PyDict_Next(loc_dict, &pos, &k, &v))
      if (_PySet_Update(result, v) < 0) rc = -1;
  } else {
    PyObject *it = PyObject_GetIter(scope_name_set);
    PyObject *name;
    if (!it) rc = -1;
    while (rc == 0 && (name = PyIter_Next(it))) {
      PyObject *v = PyDict_GetItemWithError(loc_dict, name);
      if (v) {
        if (_PySet_Update(result, v) < 0) rc = -1;
      } else if (PyErr_Occurred()) {
        rc = -1;
      }
      Py_DECREF(name);
    }
    Py_XDECREF(it);
    if (rc == 0 && PyErr_Occurred()) rc = -1;
    if (rc == 0) {
      // Keys recorded under the wildcard depend on the location as a whole, so they are added
      // whichever scopes were named.
      PyObject *v = PyDict_GetItemWithError(loc_dict, star);
      if (v) {
        if (_PySet_Update(result, v) < 0) rc = -1;
      } else if (PyErr_Occurred()) {
        rc = -1;
      }
    }
  }
  if (rc < 0) Py_CLEAR(result);
  return result;
}

// Drops the cached values recorded for the given scopes of one location; a location missing from
// the index means nothing depends on it. If invalidated is a set rather than None, it collects the
// affected keys.
PyObject *DC_InvalidateScopes(CScopeDependantCache *self, PyObject *loc, PyObject *scope_names, PyObject *invalidated,
                              int) {
  PyObject *loc_dict = PyDict_GetItemWithError(self->_fCacheKeysForLoc, loc);
  if (!loc_dict) {
    if (PyErr_Occurred()) return nullptr;
    return None();
  }
  if (!PyAnySet_Check(scope_names)) {
    tvb::RaiseExpected("set", scope_names);
    return nullptr;
  }
  if (!PyDict_Check(loc_dict)) {
    tvb::RaiseExpected("dict", loc_dict);
    return nullptr;
  }
  // Held for the rest of the call because discarding a key can delete this location's entry from
  // the index, which might be the last reference to the dict.
  Py_INCREF(loc_dict);
  int has_star = PySet_Contains(scope_names, *gNf.kWildcardScope);
  int rc = has_star < 0 ? -1 : 0;
  if (rc == 0 && has_star) {
    // The list holds its own references to the key sets, so they survive the PyDict_Clear below.
    // Clearing before the loop keeps the discards from reaching a set that is being iterated, and
    // covers a key that sits in several of them.
    PyObject *sets = PyDict_Values(loc_dict);
    if (!sets) {
      rc = -1;
    } else {
      PyDict_Clear(loc_dict);
      for (Py_ssize_t i = 0; rc == 0 && i < PyList_GET_SIZE(sets); i++) {
        PyObject *r = self->vtab->_ScopeKeysDifferenceUpdate(self, PyList_GET_ITEM(sets, i), invalidated);
        if (!r) rc = -1;
        Py_XDECREF(r);
      }
      Py_DECREF(sets);
      if (rc == 0) {
        // Looked up again rather than deleted outright, because the entry may have gone while the
        // keys were being processed and PyDict_DelItem raises KeyError for a missing key.
        PyObject *cur = PyDict_GetItemWithError(self->_fCacheKeysForLoc, loc);
        if (cur && PyDict_DelItem(self->_fCacheKeysForLoc, loc) < 0) rc = -1;
        if (!cur && PyErr_Occurred()) rc = -1;
      }
    }
  } else if (rc == 0) {
    // Works from a list copy, so the loop does not depend on scope_names staying unchanged while
    // logging and key comparisons run Python code.
    PyObject *names = PySequence_List(scope_names);
    if (!names) rc = -1;
    for (Py_ssize_t i = 0; rc == 0 && i < PyList_GET_SIZE(names); i++) {
      PyObject *r = self->vtab->__InvalidateSingleScopeKey(self, PyList_GET_ITEM(names, i), loc_dict, invalidated);
      if (!r) rc = -1;
      Py_XDECREF(r);
    }
    Py_XDECREF(names);
  }
  Py_DECREF(loc_dict);
  if (rc < 0) return nullptr;
  // Checked only now, since in mid-invalidation the index and the map do not agree.
  if (self->vtab->_AssertValid(self) < 0) return nullptr;
  return None();
}

// Applies InvalidateScopes to each location of a {location: set of scopes} dict. The first failure
// stops the loop, and locations handled before it stay invalidated.
PyObject *DC_InvalidateScopesInChangedDict(CScopeDependantCache *self, PyObject *changed, PyObject *invalidated, int) {
  // None is not read as an empty change: it raises the same error as calling items() on None in
  // Python.
  if (changed == Py_None) {
    PyErr_SetString(PyExc_AttributeError, "'NoneType' object has no attribute 'items'");
    return nullptr;
  }
  if (!PyDict_Check(changed)) {
    tvb::RaiseExpected("dict", changed);
    return nullptr;
  }
  // A change names one file nearly always: its entry is held while the
  // scopes are invalidated, with no list of the items made for it.
  if (PyDict_GET_SIZE(changed) <= 1) {
    Py_ssize_t pos = 0;
    PyObject *loc, *scopes;
    if (!PyDict_Next(changed, &pos, &loc, &scopes)) return None();
    if (!PySet_Check(scopes)) {
      tvb::RaiseExpected("set", scopes);
      return nullptr;
    }
    // PyDict_Next gives borrowed references, and the calls below can run Python code that alters
    // the dict, so both objects are held across them.
    Py_INCREF(loc);
    Py_INCREF(scopes);
    PyObject *r = self->vtab->InvalidateScopes(self, loc, scopes, invalidated, 0);
    Py_DECREF(scopes);
    Py_DECREF(loc);
    if (!r) return nullptr;
    Py_DECREF(r);
    return None();
  }
  // The list of item tuples owns its locations and scope sets, so the loop is unaffected if the
  // dict changes during an invalidation.
  PyObject *items = PyDict_Items(changed);
  if (!items) return nullptr;
  int rc = 0;
  for (Py_ssize_t i = 0; rc == 0 && i < PyList_GET_SIZE(items); i++) {
    PyObject *loc = PyTuple_GET_ITEM(PyList_GET_ITEM(items, i), 0);
    PyObject *scopes = PyTuple_GET_ITEM(PyList_GET_ITEM(items, i), 1);
    if (!PySet_Check(scopes)) {
      tvb::RaiseExpected("set", scopes);
      rc = -1;
      break;
    }
    PyObject *r = self->vtab->InvalidateScopes(self, loc, scopes, invalidated, 0);
    if (!r) rc = -1;
    Py_XDECREF(r);
  }
  Py_DECREF(items);
  return rc ? nullptr : None();
}

// Pops items from the map's last end until three quarters of the count are left, and removes each
// popped key from the index. A missing, zero or negative count falls back to _fTrimCount. With a
// count of 100 and 101 items the target is 75, so 26 items go; with 99 items nothing happens.
PyObject *DC_Trim(CScopeDependantCache *self, int, CScopeDependantCache_Trim_opt *opt) {
  int64_t count = opt && opt->n > 0 ? opt->count : -1;
  if (count <= 0) count = self->_fTrimCount;
  if (count < 0) return None();  // a cache made with a negative trim count never trims
  int64_t n = MapLength(MapObj(self));
  if (n < 0) return nullptr;
  if (n < count) return None();
  // Going below the limit leaves room for new keys, so the next few additions do not each schedule
  // another trim. Integer division rounds down: a count of 10 gives a target of 7.
  int64_t target = (count * 3) / 4;
  while (n > target) {
    PyObject *item = gRm.vtab->PopLastItem(AsMap(MapObj(self)), 0);
    if (!item) return nullptr;
    int rc = 0;
    if (PyTuple_Check(item) && PyTuple_GET_SIZE(item) == 2) {
      // A popped item is (key, (value, scopes)), so the scopes needed to find the index entries
      // are one level further in.
      PyObject *value = PyTuple_GET_ITEM(item, 1);
      if (PyTuple_Check(value) && PyTuple_GET_SIZE(value) == 2)
        rc = DiscardItemKey(self, PyTuple_GET_ITEM(item, 0), value);
    }
    Py_DECREF(item);
    if (rc < 0) return nullptr;
    // The length is read again instead of being counted down, so the loop follows the map's real
    // size even if a discard runs code that changes it.
    n = MapLength(MapObj(self));
    if (n < 0) return nullptr;
  }
  return None();
}

// Returns the stored (value, scopes) tuple, or (None, empty frozenset) for a missing key, so
// callers can always unpack two parts. A key stored with the value None and no scopes therefore
// looks the same as a missing one.
PyObject *DC_LookupInCache(CScopeDependantCache *self, PyObject *key, int) {
  PyObject *item = MapGet(MapObj(self), key, Py_None);
  if (!item) return nullptr;
  if (item == Py_None) {
    Py_DECREF(item);
    return PyTuple_Pack(2, Py_None, kEmptyFrozenset);
  }
  if (!PyTuple_Check(item) && AssertOn()) {
    Py_DECREF(item);
    return AssertFail();
  }
  return item;
}

// Stores (value, scopes) under key and brings the index into line. The key is added under its new
// pairs first, and then removed from those pairs that only the old item had. If it goes from {(a,
// f), (a, g)} to {(a, g), (b, h)}, it is added to (a, g) and (b, h), and (a, f) is what remains to
// be discarded.
PyObject *DC_AddToCache(CScopeDependantCache *self, PyObject *key, PyObject *value, PyObject *scopes_seen, int) {
  if (self->vtab->_AssertValid(self) < 0) return nullptr;
  PyObject *scopes;
  if (scopes_seen == Py_None)
    scopes = PyFrozenSet_New(nullptr);
  else if (PyFrozenSet_CheckExact(scopes_seen))
    scopes = NewRef(scopes_seen);
  else
    scopes = PyFrozenSet_New(scopes_seen);
  if (!scopes) return nullptr;
  PyObject *item = PyTuple_Pack(2, value, scopes);
  Py_DECREF(scopes);
  if (!item) return nullptr;
  PyObject *old = MapGet(MapObj(self), key, Py_None);
  if (!old) {
    Py_DECREF(item);
    return nullptr;
  }
  PyObject *old_pairs = nullptr;
  int rc = 0;
  if (old != Py_None) {
    // Compares value and scopes together. If they are equal the old item stays, along with its
    // value object, and neither fModified nor the index is touched.
    int same = Eq(old, item);
    if (same < 0) rc = -1;
    if (same > 0) {
      Py_DECREF(old);
      Py_DECREF(item);
      return None();
    }
  }
  if (rc == 0 && LogKey(self, "Setting key in {} cache: {}", key) < 0) rc = -1;
  if (rc == 0) {
    self->fModified = 1;
    if (MapSet(MapObj(self), key, item) < 0) rc = -1;
  }
  if (rc == 0 && old != Py_None) {
    PyObject *os = ScopesOf(old);
    // A mutable copy of the old scopes. The loop below strikes out each pair that the new item
    // also has, leaving the ones that need discarding.
    old_pairs = os ? PySet_New(os) : nullptr;
    if (!old_pairs) rc = -1;
  }
  if (rc == 0) {
    PyObject *it = PyObject_GetIter(PyTuple_GET_ITEM(item, 1));
    PyObject *pair;
    if (!it) rc = -1;
    while (rc == 0 && (pair = PyIter_Next(it))) {
      PyObject *loc, *scope;
      if (CheckPair(pair, &loc, &scope) < 0) {
        rc = -1;
      } else {
        PyObject *loc_dict = PyDict_GetItemWithError(self->_fCacheKeysForLoc, loc);
        if (!loc_dict && !PyErr_Occurred()) {
          PyObject *d = PyDict_New();
          // PyDict_SetItem takes its own reference, so loc_dict remains valid as a borrowed
          // pointer after d is released. The new key set below is handled in the same way.
          if (d && PyDict_SetItem(self->_fCacheKeysForLoc, loc, d) == 0) loc_dict = d;
          Py_XDECREF(d);
        }
        if (!loc_dict) {
          rc = -1;
        } else {
          PyObject *keys = PyDict_GetItemWithError(loc_dict, scope);
          if (!keys && !PyErr_Occurred()) {
            PyObject *s = PySet_New(nullptr);
            if (s && PyDict_SetItem(loc_dict, scope, s) == 0) keys = s;
            Py_XDECREF(s);
          }
          if (!keys || PySet_Add(keys, key) < 0) rc = -1;
          if (rc == 0 && old_pairs && PySet_Discard(old_pairs, pair) < 0) rc = -1;
        }
      }
      Py_DECREF(pair);
    }
    Py_XDECREF(it);
    if (rc == 0 && PyErr_Occurred()) rc = -1;
  }
  if (rc == 0 && old_pairs && PySet_GET_SIZE(old_pairs) > 0) {
    PyObject *fs = PyFrozenSet_New(old_pairs);
    PyObject *r = fs ? self->vtab->__DiscardKeysFromKeysForLoc(self, key, fs) : nullptr;
    Py_XDECREF(fs);
    if (!r) rc = -1;
    Py_XDECREF(r);
  }
  // Only a key that was not there before makes the map grow, so replacing a value never schedules
  // a trim.
  if (rc == 0 && old == Py_None && self->_fTrimCount > 0) {
    int64_t n = MapLength(MapObj(self));
    if (n < 0) {
      rc = -1;
    } else if (n > self->_fTrimCount) {
      PyObject *r = self->vtab->__ScheduleIdleTrim(self);
      if (!r) rc = -1;
      Py_XDECREF(r);
    }
  }
  Py_XDECREF(old_pairs);
  Py_DECREF(old);
  Py_DECREF(item);
  if (rc < 0) return nullptr;
  if (self->vtab->_AssertValid(self) < 0) return nullptr;
  return None();
}

// Pops the key and then clears its index entries using the scopes stored with it. Removing a key
// that is not cached succeeds and does nothing.
PyObject *DC_RemoveFromCache(CScopeDependantCache *self, PyObject *key, int) {
  if (self->vtab->_AssertValid(self) < 0) return nullptr;
  PyObject *item = MapPop(MapObj(self), key, Py_None);
  if (!item) return nullptr;
  if (item == Py_None) {
    Py_DECREF(item);
    return None();
  }
  int rc = DiscardItemKey(self, key, item);
  Py_DECREF(item);
  if (rc < 0) return nullptr;
  if (self->vtab->_AssertValid(self) < 0) return nullptr;
  return None();
}

// Turns the full check into an int result for internal callers. It costs two flag tests unless
// both assertions and _fEnableValidityChecks are on, which matters because the check walks the
// whole cache.
int DC_AssertValid(CScopeDependantCache *self) {
  if (!AssertOn() || !self->_fEnableValidityChecks) return 0;
  PyObject *r = self->vtab->_AssertValidImpl(self);
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

// Checks that the map and the index agree, in both directions. First, each pair in a stored item
// must lead to an index set containing that item's key; then each key found in the index must
// still be in the map. The first mismatch raises AssertionError.
PyObject *DC_AssertValidImpl(CScopeDependantCache *self) {
  if (!AssertOn() || !self->_fEnableValidityChecks) return None();
  PyObject *items = gRm.vtab->items(AsMap(MapObj(self)), 0);
  if (!items) return nullptr;
  int rc = 0;
  for (Py_ssize_t i = 0; rc == 0 && i < PyList_GET_SIZE(items); i++) {
    PyObject *key = PyTuple_GET_ITEM(PyList_GET_ITEM(items, i), 0);
    PyObject *item = PyTuple_GET_ITEM(PyList_GET_ITEM(items, i), 1);
    if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2 || !PyFrozenSet_Check(PyTuple_GET_ITEM(item, 1))) {
      tvb::RaiseAssertion();
      rc = -1;
      break;
    }
    Py_ssize_t pos = 0;
    PyObject *pair;
    Py_hash_t h;
    // Walks the frozenset's table directly and yields borrowed pairs, so there is no iterator to
    // release on the early exits.
    while (rc == 0 && _PySet_NextEntry(PyTuple_GET_ITEM(item, 1), &pos, &pair, &h)) {
      PyObject *loc, *scope;
      if (CheckPair(pair, &loc, &scope) < 0) {
        rc = -1;
        break;
      }
      PyObject *loc_dict = PyDict_GetItemWithError(self->_fCacheKeysForLoc, loc);
      if (!loc_dict) {
        if (!PyErr_Occurred()) {
          PyObject *f = PyUnicode_FromString("{} cache -- no loc_dict: {}");
          PyObject *msg = f ? PyObject_CallMethod(f, "format", "OO", self->fName, loc) : nullptr;
          Py_XDECREF(f);
          if (msg) {
            PyErr_SetObject(PyExc_AssertionError, msg);
            Py_DECREF(msg);
          }
        }
        rc = -1;
        break;
      }
      PyObject *keys = PyDict_GetItemWithError(loc_dict, scope);
      int has = keys ? PySequence_Contains(keys, key) : (PyErr_Occurred() ? -1 : 0);
      if (has <= 0) {
        if (has == 0) tvb::RaiseAssertion();
        rc = -1;
      }
    }
  }
  Py_DECREF(items);
  Py_ssize_t pos = 0;
  PyObject *loc, *loc_dict;
  while (rc == 0 && PyDict_Next(self->_fCacheKeysForLoc, &pos, &loc, &loc_dict)) {
    Py_ssize_t p2 = 0;
    PyObject *scope, *keys;
    while (rc == 0 && PyDict_Next(loc_dict, &p2, &scope, &keys)) {
      PyObject *it = PyObject_GetIter(keys);
      PyObject *key;
      if (!it) rc = -1;
      while (rc == 0 && (key = PyIter_Next(it))) {
        PyObject *v = MapGet(MapObj(self), key, Py_None, 0);
        if (!v) {
          rc = -1;
        } else {
          // None here is the default for a missing key, so the index names a key whose value is
          // gone.
          if (v == Py_None) {
            tvb::RaiseAssertion();
            rc = -1;
          }
          Py_DECREF(v);
        }
        Py_DECREF(key);
      }
      Py_XDECREF(it);
    }
  }
  return rc ? nullptr : None();
}

// ---------------------------------------------------------------------------
// Construction, Python-visible methods, handlers.

PyObject *DC_new(PyTypeObject *type, PyObject *, PyObject *) {
  CScopeDependantCache *c = tvb::AllocWithVtable<CScopeDependantCache>(type, &gCScopeDependantCacheVtab);
  if (!c) return nullptr;
  // Object fields start as None rather than null, because the methods compare them with Py_None.
  // Live uses this to detect an object whose __init__ has not run.
  c->fName = None();
  c->_fCache = reinterpret_cast<recencymap::CRecencyMap *>(None());
  c->__fIdleTrimTag = None();
  c->_fCacheKeysForLoc = None();
  c->__fClassConnList = None();
  c->fLogIfInKeyRepr = None();
  return reinterpret_cast<PyObject *>(c);
}

// Connects callback to a class-level signal and records (cls, connection) in __fClassConnList,
// which destroy uses to undo it. The list must therefore exist before the first call.
int Connect(CScopeDependantCache *self, PyObject *cls, const char *signal, PyObject *callback) {
  PyObject *conn = PyObject_CallMethod(cls, "class_connect", "sO", signal, callback);
  if (!conn) return -1;
  PyObject *pair = PyTuple_Pack(2, cls, conn);
  Py_DECREF(conn);
  if (!pair) return -1;
  int rc = PyList_Append(self->__fClassConnList, pair);
  Py_DECREF(pair);
  return rc;
}

// Imports the module when called and returns a new reference to the named attribute, or null with
// the error set.
PyObject *ModuleClass(const char *mod, const char *cls) {
  PyObject *m = PyImport_ImportModule(mod);
  if (!m) return nullptr;
  PyObject *c = PyObject_GetAttrString(m, cls);
  Py_DECREF(m);
  return c;
}

// Shared by __init__ and NewScopeDependantCache. It gives the cache a fresh map, index and
// connection list, and with watch set connects the three handlers that drop values on a change. A
// failure can leave the object partly set up; its fields then still hold valid objects, so it can
// be released normally.
int InitCache(CScopeDependantCache *self, PyObject *name, PyObject *cache_size, int watch, int track) {
  PyObject *map = NewRecencyMap();
  if (!map) return -1;
  SetField(reinterpret_cast<PyObject **>(&self->_fCache), map);
  if (name != Py_None && !PyUnicode_Check(name)) {
    tvb::RaiseExpected("unicode", name);
    return -1;
  }
  SetField(&self->fName, NewRef(name));
  self->fModified = 0;
  SetField(&self->__fIdleTrimTag, None());
  self->_fEnableValidityChecks = 0;
  self->_fTrackIncompleteChanges = track ? 1 : 0;
  int size;
  if (tvb::AsInt(cache_size, &size) < 0) return -1;
  self->_fTrimCount = size;
  SetField(&self->fLogIfInKeyRepr, None());
  PyObject *d = PyDict_New();
  if (!d) return -1;
  SetField(&self->_fCacheKeysForLoc, d);
  // Both classes are looked up even when watch is 0, so construction fails if either module cannot
  // be imported.
  PyObject *ana = ModuleClass("tervan.analysis", "CTervanAnalysis");
  PyObject *fac = ana ? ModuleClass("tervan.manager", "CAnalysisFactory") : nullptr;
  PyObject *lst = fac ? PyList_New(0) : nullptr;
  int rc = lst ? 0 : -1;
  if (lst) SetField(&self->__fClassConnList, lst);
  if (rc == 0 && watch) {
    PyObject *self_o = reinterpret_cast<PyObject *>(self);
    PyObject *m1 = PyObject_GetAttrString(self_o, "_CScopeDependantCache__CB_ImportResolutionChanged");
    // This handler is registered as taking no arguments, so it is wrapped before being connected.
    // The other two read the signal's arguments and are connected directly.
    PyObject *cb1 = m1 ? PyObject_CallMethod(gWidgetglue, "NoArgCallback", "O", m1) : nullptr;
    Py_XDECREF(m1);
    rc = cb1 ? Connect(self, fac, "import-resolution-changed", cb1) : -1;
    Py_XDECREF(cb1);
    if (rc == 0) {
      PyObject *m2 = PyObject_GetAttrString(self_o, "_CScopeDependantCache__CB_ScopeLogicalsModified");
      rc = m2 ? Connect(self, ana, "scope-logicals-modified", m2) : -1;
      Py_XDECREF(m2);
    }
    if (rc == 0) {
      PyObject *m3 = PyObject_GetAttrString(self_o, "_CScopeDependantCache__CB_BlockFactModified");
      rc = m3 ? Connect(self, reinterpret_cast<PyObject *>(&CInfoCache_Type), "scopes-modified", m3) : -1;
      Py_XDECREF(m3);
    }
  }
  Py_XDECREF(ana);
  Py_XDECREF(fac);
  return rc;
}

// Name and cache size are required. Left out, watch_for_changes counts as true and
// track_incomplete_changes as false.
int DC_init(PyObject *self, PyObject *args, PyObject *kwds) {
  static const char *const kw[] = {"name", "cache_size", "watch_for_changes", "track_incomplete_changes", nullptr};
  PyObject *a[4] = {};
  if (tvb::ParseTupleArgs("__init__", args, kwds, kw, 2, 4, a) < 0) return -1;
  int watch = a[2] ? PyObject_IsTrue(a[2]) : 1;
  if (watch < 0) return -1;
  int track = a[3] ? PyObject_IsTrue(a[3]) : 0;
  if (track < 0) return -1;
  return InitCache(AsDC(self), a[0], a[1], watch, track);
}

int DC_traverse(PyObject *o, visitproc visit, void *arg) {
  CScopeDependantCache *c = AsDC(o);
  Py_VISIT(reinterpret_cast<PyObject *>(c->_fCache));
  Py_VISIT(c->__fIdleTrimTag);
  Py_VISIT(c->_fCacheKeysForLoc);
  Py_VISIT(c->__fClassConnList);
  Py_VISIT(c->fLogIfInKeyRepr);
  return 0;
}

// Breaks reference cycles by putting None in the fields instead of null. A method called on the
// object afterwards then gets an exception from Live rather than following a null pointer.
int DC_clear(PyObject *o) {
  CScopeDependantCache *c = AsDC(o);
  SetField(reinterpret_cast<PyObject **>(&c->_fCache), None());
  SetField(&c->__fIdleTrimTag, None());
  SetField(&c->_fCacheKeysForLoc, None());
  SetField(&c->__fClassConnList, None());
  SetField(&c->fLogIfInKeyRepr, None());
  return 0;
}

void DC_dealloc(PyObject *o) {
  // Untracked before any field is released, since releasing one can start a collection that would
  // otherwise visit a half-destroyed object.
  PyObject_GC_UnTrack(o);
  CScopeDependantCache *c = AsDC(o);
  Py_CLEAR(c->fName);
  Py_CLEAR(c->_fCache);
  Py_CLEAR(c->__fIdleTrimTag);
  Py_CLEAR(c->_fCacheKeysForLoc);
  Py_CLEAR(c->__fClassConnList);
  Py_CLEAR(c->fLogIfInKeyRepr);
  Py_TYPE(o)->tp_free(o);
}

// Guards the Python entry points against an object that was never initialised or has been through
// DC_clear. The methods in the table do not check this themselves, so native callers need an
// initialised cache.
int Live(CScopeDependantCache *c) {
  if (reinterpret_cast<PyObject *>(c->_fCache) == Py_None || !PyDict_Check(c->_fCacheKeysForLoc)) {
    PyErr_SetString(PyExc_AttributeError, "'NoneType' object has no attribute 'get'");
    return -1;
  }
  return 0;
}

PyObject *PyDC_GetDependentKeys(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"loc", "scope_name_set", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("GetDependentKeys", args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  if (ArgType(a[1], &PySet_Type, "scope_name_set") < 0 || Live(AsDC(self)) < 0) return nullptr;
  return AsDC(self)->vtab->GetDependentKeys(AsDC(self), a[0], a[1], 1);
}

PyObject *PyDC_InvalidateScopes(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"loc", "scope_names", "invalidated_keys", nullptr};
  PyObject *a[3];
  if (tvb::ParseArgs("InvalidateScopes", args, nargs, kwnames, kw, 3, 3, a) < 0) return nullptr;
  if (ArgType(a[1], &PySet_Type, "scope_names") < 0 || ArgType(a[2], &PySet_Type, "invalidated_keys") < 0 ||
      Live(AsDC(self)) < 0)
    return nullptr;
  return AsDC(self)->vtab->InvalidateScopes(AsDC(self), a[0], a[1], a[2], 1);
}

PyObject *PyDC_InvalidateChanged(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"changed_dict", "invalidated_keys", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("InvalidateScopesInChangedDict", args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  if (ArgType(a[0], &PyDict_Type, "changed_dict") < 0 || ArgType(a[1], &PySet_Type, "invalidated_keys") < 0 ||
      Live(AsDC(self)) < 0)
    return nullptr;
  return AsDC(self)->vtab->InvalidateScopesInChangedDict(AsDC(self), a[0], a[1], 1);
}

PyObject *PyDC_Trim(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"count", nullptr};
  PyObject *a[1] = {};
  if (tvb::ParseArgs("Trim", args, nargs, kwnames, kw, 0, 1, a) < 0) return nullptr;
  // The -1 stands for an omitted count, which makes DC_Trim use the cache's own trim count.
  CScopeDependantCache_Trim_opt opt{1, -1};
  if (a[0] && tvb::AsInt64(a[0], &opt.count) < 0) return nullptr;
  if (Live(AsDC(self)) < 0) return nullptr;
  return AsDC(self)->vtab->Trim(AsDC(self), 1, &opt);
}

PyObject *PyDC_LookupInCache(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"key", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("LookupInCache", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  if (Live(AsDC(self)) < 0) return nullptr;
  return AsDC(self)->vtab->LookupInCache(AsDC(self), a[0], 1);
}

PyObject *PyDC_AddToCache(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"key", "value", "scopes_seen", nullptr};
  PyObject *a[3];
  if (tvb::ParseArgs("AddToCache", args, nargs, kwnames, kw, 3, 3, a) < 0) return nullptr;
  if (Live(AsDC(self)) < 0) return nullptr;
  return AsDC(self)->vtab->AddToCache(AsDC(self), a[0], a[1], a[2], 1);
}

PyObject *PyDC_RemoveFromCache(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"key", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("RemoveFromCache", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  if (Live(AsDC(self)) < 0) return nullptr;
  return AsDC(self)->vtab->RemoveFromCache(AsDC(self), a[0], 1);
}

// Empties the map and the index together, so that neither refers to keys the other has lost, and
// then cancels a pending idle trim. With a log filter set, matching keys are printed first, while
// they can still be listed.
PyObject *DC_ClearImpl(CScopeDependantCache *self) {
  if (Live(self) < 0) return nullptr;
  if (self->fLogIfInKeyRepr != Py_None) {
    PyObject *keys = gRm.vtab->keys(self->_fCache, 0);
    if (!keys) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys); i++) {
      if (LogKey(self, "Clearing {} cache that contains {}", PyList_GET_ITEM(keys, i)) < 0) {
        Py_DECREF(keys);
        return nullptr;
      }
    }
    Py_DECREF(keys);
  }
  PyObject *r = gRm.vtab->clear(self->_fCache, 0);
  if (!r) return nullptr;
  Py_DECREF(r);
  PyDict_Clear(self->_fCacheKeysForLoc);
  if (self->__fIdleTrimTag != Py_None) {
    r = PyObject_CallMethod(gWidgetglue, "idle_remove", "O", self->__fIdleTrimTag);
    if (!r) return nullptr;
    Py_DECREF(r);
    // Reset only after idle_remove has succeeded. With the tag back at None, a later AddToCache
    // can schedule a trim again.
    SetField(&self->__fIdleTrimTag, None());
  }
  return None();
}

PyObject *PyDC_Clear(PyObject *self, PyObject *) { return DC_ClearImpl(AsDC(self)); }

// Disconnects the class signals recorded by Connect, so that they no longer call this cache, and
// then clears it. An error from a disconnect stops the work before the clear.
PyObject *PyDC_destroy(PyObject *self, PyObject *) {
  CScopeDependantCache *c = AsDC(self);
  if (PyList_Check(c->__fClassConnList)) {
    // Iterates over a copy, since class_disconnect runs outside code that could alter the list.
    PyObject *conns = PySequence_List(c->__fClassConnList);
    if (!conns) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(conns); i++) {
      PyObject *pair = PyList_GET_ITEM(conns, i);
      if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) continue;
      PyObject *r = PyObject_CallMethod(PyTuple_GET_ITEM(pair, 0), "class_disconnect", "O", PyTuple_GET_ITEM(pair, 1));
      if (!r) {
        Py_DECREF(conns);
        return nullptr;
      }
      Py_DECREF(r);
    }
    Py_DECREF(conns);
  }
  return DC_ClearImpl(c);
}

PyObject *PyDC_CB_ImportResolutionChanged(PyObject *self, PyObject *) { return DC_ClearImpl(AsDC(self)); }

// Drops the values that depend on the changed scopes. The incomplete changes are applied too, but
// only if the cache was made with track_incomplete_changes. None is passed for the key set because
// nothing here needs to know which keys went.
PyObject *PyDC_CB_BlockFactModified(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"info_cache", "changed", "incomplete_changed", nullptr};
  PyObject *a[3];
  if (tvb::ParseArgs("__CB_BlockFactModified", args, nargs, kwnames, kw, 3, 3, a) < 0) return nullptr;
  CScopeDependantCache *c = AsDC(self);
  if (Live(c) < 0) return nullptr;
  PyObject *r = c->vtab->InvalidateScopesInChangedDict(c, a[1], Py_None, 0);
  if (!r) return nullptr;
  Py_DECREF(r);
  if (c->_fTrackIncompleteChanges) return c->vtab->InvalidateScopesInChangedDict(c, a[2], Py_None, 0);
  return None();
}

PyObject *PyDC_CB_ScopeLogicalsModified(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"ana", "scope_names", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("__CB_ScopeLogicalsModified", args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  CScopeDependantCache *c = AsDC(self);
  if (Live(c) < 0) return nullptr;
  if (!PySet_Check(a[1])) {
    tvb::RaiseExpected("set", a[1]);
    return nullptr;
  }
  // The signal passes the analysis object, while the index is keyed by location, so the location
  // is read from the object first.
  PyObject *loc = PyObject_GetAttrString(a[0], "fLocation");
  if (!loc) return nullptr;
  PyObject *r = c->vtab->InvalidateScopes(c, loc, a[1], Py_None, 0);
  Py_DECREF(loc);
  return r;
}

PyObject *PyDC_CB_IdleTrim(PyObject *self, PyObject *) {
  CScopeDependantCache *c = AsDC(self);
  // Reset before trimming, so that if the trim fails a later AddToCache can still schedule another
  // one.
  SetField(&c->__fIdleTrimTag, None());
  if (Live(c) < 0) return nullptr;
  PyObject *r = c->vtab->Trim(c, 0, nullptr);
  if (!r) return nullptr;
  Py_DECREF(r);
  return None();
}

// Packs the state in the order that DC_setstate unpacks it. The two format strings and argument
// lists must be changed together.
PyObject *DC_reduce(PyObject *self, PyObject *) {
  CScopeDependantCache *c = AsDC(self);
  PyObject *state = Py_BuildValue("(OOiiOiOOOi)", c->fName, c->_fCache, c->fModified, c->_fTrackIncompleteChanges,
                                  c->__fIdleTrimTag, (int)c->_fTrimCount, c->_fCacheKeysForLoc, c->__fClassConnList,
                                  c->fLogIfInKeyRepr, c->_fEnableValidityChecks);
  if (!state) return nullptr;
  return Reduce(self, "_RestoreCScopeDependantCache", state);
}

PyObject *DC_setstate(PyObject *self, PyObject *state) {
  PyObject *name, *map, *tag, *index, *conns, *logf;
  int mod, track, trim, checks;
  if (!PyTuple_Check(state) ||
      !PyArg_ParseTuple(state, "OOiiOiOOOi", &name, &map, &mod, &track, &tag, &trim, &index, &conns, &logf, &checks))
    return nullptr;
  // Types are checked before any field is assigned, so a rejected state leaves the object as it
  // was. The rest of the code uses the map and the index without checking them again.
  if (!PyObject_TypeCheck(map, gRm.type) || !PyDict_Check(index) || !PyList_Check(conns)) {
    PyErr_SetString(PyExc_TypeError, "bad CScopeDependantCache state");
    return nullptr;
  }
  CScopeDependantCache *c = AsDC(self);
  SetField(&c->fName, NewRef(name));
  SetField(reinterpret_cast<PyObject **>(&c->_fCache), NewRef(map));
  c->fModified = mod != 0;
  c->_fTrackIncompleteChanges = track != 0;
  SetField(&c->__fIdleTrimTag, NewRef(tag));
  c->_fTrimCount = trim;
  SetField(&c->_fCacheKeysForLoc, NewRef(index));
  SetField(&c->__fClassConnList, NewRef(conns));
  SetField(&c->fLogIfInKeyRepr, NewRef(logf));
  c->_fEnableValidityChecks = checks != 0;
  return None();
}

// The handlers are registered under Python's mangled private names, _Class__name. InitCache and
// DC_ScheduleIdleTrim look them up by these exact strings, so a rename has to be made in both
// places.
PyMethodDef kDCMethods[] = {
    {"GetDependentKeys", BF_FASTCALL(PyDC_GetDependentKeys), nullptr},
    {"InvalidateScopes", BF_FASTCALL(PyDC_InvalidateScopes), nullptr},
    {"InvalidateScopesInChangedDict", BF_FASTCALL(PyDC_InvalidateChanged), nullptr},
    {"Trim", BF_FASTCALL(PyDC_Trim), nullptr},
    {"LookupInCache", BF_FASTCALL(PyDC_LookupInCache), nullptr},
    {"AddToCache", BF_FASTCALL(PyDC_AddToCache), nullptr},
    {"RemoveFromCache", BF_FASTCALL(PyDC_RemoveFromCache), "Remove any value for the key"},
    {"Clear", PyDC_Clear, METH_NOARGS, "Clear all values from cache."},
    {"destroy", PyDC_destroy, METH_NOARGS, "Remove idle call on destroy"},
    {"_CScopeDependantCache__CB_ImportResolutionChanged", PyDC_CB_ImportResolutionChanged, METH_NOARGS,
     "Called when how imports resolve changes."},
    {"_CScopeDependantCache__CB_BlockFactModified", BF_FASTCALL(PyDC_CB_BlockFactModified), nullptr},
    {"_CScopeDependantCache__CB_ScopeLogicalsModified", BF_FASTCALL(PyDC_CB_ScopeLogicalsModified),
     "Called when logical lines in a scope changes."},
    {"_CScopeDependantCache__CB_IdleTrim", PyDC_CB_IdleTrim, METH_NOARGS, nullptr},
    {"__reduce__", DC_reduce, METH_NOARGS, nullptr},
    {"__setstate__", DC_setstate, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyObject *GetModified(PyObject *self, void *) { return Bool(AsDC(self)->fModified); }
PyObject *GetTrack(PyObject *self, void *) { return Bool(AsDC(self)->_fTrackIncompleteChanges); }
PyObject *GetChecks(PyObject *self, void *) { return Bool(AsDC(self)->_fEnableValidityChecks); }
int SetChecks(PyObject *self, PyObject *v, void *) {
  // A null value means the attribute is being deleted, which a plain flag does not support.
  if (!v) {
    PyErr_SetNone(PyExc_NotImplementedError);
    return -1;
  }
  int t = PyObject_IsTrue(v);
  if (t < 0) return -1;
  AsDC(self)->_fEnableValidityChecks = t;
  return 0;
}
PyObject *GetLogIf(PyObject *self, void *) { return NewRef(AsDC(self)->fLogIfInKeyRepr); }
int SetLogIf(PyObject *self, PyObject *v, void *) {
  // Deleting the attribute sets the filter back to None, which turns key logging off. Any other
  // value is used as the left side of an "in" test against repr(key), so it needs to be a string.
  SetField(&AsDC(self)->fLogIfInKeyRepr, NewRef(v ? v : Py_None));
  return 0;
}

// A null setter makes an attribute read-only, so from Python only the validity checks and the log
// filter can be changed.
PyGetSetDef kDCGetSet[] = {
    {"fModified", GetModified, nullptr, nullptr, nullptr},
    {"_fTrackIncompleteChanges", GetTrack, nullptr, nullptr, nullptr},
    {"_fEnableValidityChecks", GetChecks, SetChecks, nullptr, nullptr},
    {"fLogIfInKeyRepr", GetLogIf, SetLogIf, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Each entry reads the struct directly at its offset, so the type code must match the field's C
// type: T_INT needs _fTrimCount to stay a C int.
PyMemberDef kDCMembers[] = {
    {"fName", T_OBJECT, offsetof(CScopeDependantCache, fName), READONLY, nullptr},
    {"_fCache", T_OBJECT, offsetof(CScopeDependantCache, _fCache), READONLY, nullptr},
    {"_CScopeDependantCache__fIdleTrimTag", T_OBJECT, offsetof(CScopeDependantCache, __fIdleTrimTag), READONLY,
     nullptr},
    {"_fTrimCount", T_INT, offsetof(CScopeDependantCache, _fTrimCount), READONLY, nullptr},
    {"_fCacheKeysForLoc", T_OBJECT, offsetof(CScopeDependantCache, _fCacheKeysForLoc), READONLY, nullptr},
    {"_CScopeDependantCache__fClassConnList", T_OBJECT, offsetof(CScopeDependantCache, __fClassConnList), READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

}  // namespace

// Only the name and size are set here. FillDepCacheVtab supplies the slots and must run before
// PyType_Ready, which works from them.
PyTypeObject CScopeDependantCache_Type = {
    PyVarObject_HEAD_INIT(nullptr, 0) "tervan.blockfact.CScopeDependantCache",
    sizeof(CScopeDependantCache),
};

// Creates a cache from native code and returns a new reference, or null with an error set. It
// calls DC_new directly, which does not run __init__, so InitCache has to be called here. The size
// is boxed because InitCache takes it as a Python object.
CScopeDependantCache *NewScopeDependantCache(PyObject *name, int32_t cache_size, int watch, int track) {
  PyObject *o = DC_new(&CScopeDependantCache_Type, nullptr, nullptr);
  if (!o) return nullptr;
  PyObject *size = PyLong_FromLong(cache_size);
  int rc = size ? InitCache(AsDC(o), name, size, watch, track) : -1;
  Py_XDECREF(size);
  if (rc < 0) {
    Py_DECREF(o);
    return nullptr;
  }
  return AsDC(o);
}

// Fills the method table and the type's slots. It belongs to module start-up, before the type is
// readied or a cache is made.
void FillDepCacheVtab() {
  CScopeDependantCache_vtab &v = gCScopeDependantCacheVtab;
  v.__ScheduleIdleTrim = DC_ScheduleIdleTrim;
  v.__InvalidateSingleScopeKey = DC_InvalidateSingleScopeKey;
  v._ScopeKeysDifferenceUpdate = DC_ScopeKeysDifferenceUpdate;
  v.__DiscardKeysFromKeysForLoc = DC_DiscardKeysFromKeysForLoc;
  v.GetDependentKeys = DC_GetDependentKeys;
  v.InvalidateScopes = DC_InvalidateScopes;
  v.InvalidateScopesInChangedDict = DC_InvalidateScopesInChangedDict;
  v.Trim = DC_Trim;
  v.LookupInCache = DC_LookupInCache;
  v.AddToCache = DC_AddToCache;
  v.RemoveFromCache = DC_RemoveFromCache;
  v._AssertValid = DC_AssertValid;
  v._AssertValidImpl = DC_AssertValidImpl;
  PyTypeObject &t = CScopeDependantCache_Type;
  // Py_TPFLAGS_HAVE_GC requires the tp_traverse set below. The collector is needed because a cache
  // can be part of a cycle, for instance through cached values that refer back to it.
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE;
  t.tp_doc = nullptr;
  t.tp_new = DC_new;
  t.tp_init = DC_init;
  t.tp_dealloc = DC_dealloc;
  t.tp_traverse = DC_traverse;
  t.tp_clear = DC_clear;
  t.tp_methods = kDCMethods;
  t.tp_members = kDCMembers;
  t.tp_getset = kDCGetSet;
}

}  // namespace blockfact
