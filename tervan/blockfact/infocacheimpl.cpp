// CInfoCacheImpl: construction and destruction, the per-file entries'
// bookkeeping, needs-scan and change signals, database writes, idle work,
// trimming, scans done, clearing and discarding, and the current
// modification time of a file.
#include "tervan/blockfact/bf_internal.h"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

namespace blockfact {

namespace {

using Impl = CInfoCacheImpl;
using PF = _CPerFileEntry;

// AsImpl and AsPF cast without a check, so the type must be settled before they are used: by
// NeedType, by PyObject_TypeCheck, or, for the Python forms near the end, by Python itself, which
// checks the receiver before it calls a method from a type's method table.
inline Impl *AsImpl(PyObject *o) { return reinterpret_cast<Impl *>(o); }
inline PF *AsPF(PyObject *o) { return reinterpret_cast<PF *>(o); }
inline PyObject *O(void *p) { return reinterpret_cast<PyObject *>(p); }
// Calls made through IV take the function from the instance's own table and not the Impl_ function
// of this file directly, so an instance whose table holds another entry gets that one. Code here
// that calls a sibling method should keep going through it.
inline CInfoCacheImpl_vtab *IV(Impl *self) {
  return reinterpret_cast<CInfoCacheImpl_vtab *>(self->base.base.vtab);
}
// The stores a cache or a per-file entry holds (null with TypeError for one
// never initialised).
inline _CSerializedRecordStore *Store(Impl *self) {
  return Held<_CSerializedRecordStore>(self->_fSerializedStore, &_CSerializedRecordStore_Type);
}
inline CScopeDependantCache *Merged(Impl *self) {
  return Held<CScopeDependantCache>(self->_fMergedInfoCache, &CScopeDependantCache_Type);
}
inline _CSerializedRecordStore_vtab *StoreV(_CSerializedRecordStore *s) {
  return reinterpret_cast<_CSerializedRecordStore_vtab *>(s->base.vtab);
}
inline _CCrossFileData *Cross(PyObject *o) { return Held<_CCrossFileData>(o, &_CCrossFileData_Type); }
inline _CCrossFileData_vtab *CrossV(_CCrossFileData *c) { return reinterpret_cast<_CCrossFileData_vtab *>(c->base.vtab); }

// Turns the new reference returned by a call into a status: 0 once the result is released, -1 for
// null with the exception left set. It fits calls whose value does not matter, since the result
// may be gone afterwards.
int Drop(PyObject *r) {
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

// Slot 0 holds the receiver, and the count passed on includes it, as PyObject_VectorcallMethod
// requires. The eight slots therefore leave room for at most seven arguments. The arguments are
// only borrowed; the caller still owns them and receives a new reference to the result.
PyObject *CallM(PyObject *obj, const char *name, std::initializer_list<PyObject *> args = {}) {
  PyObject *a[8];
  size_t n = 0;
  a[n++] = obj;
  for (PyObject *x : args) a[n++] = x;
  return PyObject_VectorcallMethod(S(name), a, n, nullptr);
}

PyObject *Singletons() { return PyObject_CallMethod(gSingletonModule, "GetSingletons", nullptr); }

// With a null attr the module itself is returned instead of one of its attributes. Either way the
// caller gets a new reference, or null with the import or attribute error set.
PyObject *ModuleObj(const char *mod, const char *attr) {
  PyObject *m = PyImport_ImportModule(mod);
  if (!m) return nullptr;
  PyObject *r = attr ? PyObject_GetAttrString(m, attr) : NewRef(m);
  Py_DECREF(m);
  return r;
}

// The bound method holds a reference to the cache, so whatever keeps the callback also keeps the
// cache alive until it lets go of it.
PyObject *Bound(Impl *self, const char *name) { return PyObject_GetAttrString(O(self), name); }

// ===========================================================================
// Current modification time of a file.

double Impl_GetDiskMTime(CInfoCache *ic, PyObject *loc, int) {
  // Asks three sources in turn and returns at the first that applies: an existing cache buffer, an
  // asynchronously inspected location with inspect time 0, then the savable manager. Failure is
  // reported as -2.0 with an exception set, and callers test for both together.
  Impl *self = reinterpret_cast<Impl *>(ic);
  PyObject *buf = CallM(self->fCacheMgr, "DoesCacheBufferExist", {loc, Py_True});
  if (!buf) return -2.0;
  int has = PyObject_IsTrue(buf);
  if (has < 0) {
    Py_DECREF(buf);
    return -2.0;
  }
  if (has) {
    PyObject *m = CallM(buf, "IsModified");
    int mod = m ? PyObject_IsTrue(m) : -1;
    Py_XDECREF(m);
    if (mod < 0) {
      Py_DECREF(buf);
      return -2.0;
    }
    // A buffer with unsaved changes yields a marker instead of a time. _GetPerFile compares
    // entries with such markers to decide whether the database describes the file at all, so the
    // buffer's last known time must not be returned here.
    if (mod) {
      Py_DECREF(buf);
      return kFileModifiedInMemoryMtime;
    }
    PyObject *t = CallM(buf, "_GetLastKnownModTime");
    Py_DECREF(buf);
    if (!t) return -2.0;
    double d = PyFloat_AsDouble(t);
    Py_DECREF(t);
    // PyFloat_AsDouble returns -1.0 for an error as well as for a real -1.0, and only
    // PyErr_Occurred tells them apart. The error is then recoded as -2.0, the value this method's
    // callers look for.
    return d == -1.0 && PyErr_Occurred() ? -2.0 : d;
  }
  Py_DECREF(buf);
  PyObject *async = PyObject_CallMethod(gLocationModule, "IsAsyncInspectLocation", "O", loc);
  int is_async = async ? PyObject_IsTrue(async) : -1;
  Py_XDECREF(async);
  if (is_async < 0) return -2.0;
  // An inspect time of 0 gives kValidMtimeFloor without asking the savable manager. With any other
  // inspect time the location goes on to the ordinary look-up below.
  if (is_async) {
    PyObject *it = PyObject_GetAttrString(loc, "fInspectTime");
    if (!it) return -2.0;
    double t = PyFloat_AsDouble(it);
    Py_DECREF(it);
    if (t == -1.0 && PyErr_Occurred()) return -2.0;
    int zero = t == 0.0;
    if (zero) return kValidMtimeFloor;
  }
  PyObject *list = PyList_New(1);
  if (!list) return -2.0;
  // PyList_SET_ITEM takes over the reference it is given, hence the NewRef: without it, releasing
  // the list would release the caller's loc.
  PyList_SET_ITEM(list, 0, NewRef(loc));
  PyObject *times = CallM(self->fSavableMgr, "GetLastModTimes", {list, Py_True});
  Py_DECREF(list);
  if (!times) return -2.0;
  PyObject *first = PySequence_GetItem(times, 0);
  Py_DECREF(times);
  if (!first) return -2.0;
  double d = PyFloat_AsDouble(first);
  Py_DECREF(first);
  if (d == -1.0 && PyErr_Occurred()) return -2.0;
  // A reported time of 0 becomes the marker for a missing file, which other methods compare
  // against by equality. A result of 1234.5 is passed on unchanged, while 0 never leaves this line
  // as a plain time.
  return d == 0 ? kFileDoesNotExistMtime : d;
}

// ===========================================================================
// Per-file entries.

PyObject *Impl_GetPerFile(Impl *self, PyObject *loc, PyObject *create, int) {
  // Returns a new reference to the file's entry, None when there is no entry and create is false,
  // or null with an exception. Database state is read here, on demand: for an entry just made, and
  // for an old one whose fDatabaseChanged is set. Even a call with create false can therefore read
  // the database and fail.
  if (NeedDict(self->_fPerFileDict) < 0) return nullptr;
  PyObject *e = PyDict_GetItemWithError(self->_fPerFileDict, loc);
  if (!e && PyErr_Occurred()) return nullptr;
  bool is_new = false;
  if (e) {
    if (NeedType(e, &_CPerFileEntry_Type) < 0) return nullptr;
    Py_INCREF(e);
  } else {
    int c = PyObject_IsTrue(create);
    if (c < 0) return nullptr;
    if (!c) return None();
    double mt = InfoCacheVtab(&self->base)->GetDiskMTime(&self->base, loc, 0);
    if (mt == -2.0 && PyErr_Occurred()) return nullptr;
    PyObject *m = PyFloat_FromDouble(mt);
    // The time just measured is given to the entry's constructor together with the cache and the
    // location; disk_mtime is then what the database look-ups below are keyed on.
    e = m ? PyObject_CallFunctionObjArgs(O(&_CPerFileEntry_Type), O(self), loc, m, nullptr) : nullptr;
    Py_XDECREF(m);
    if (!e) return nullptr;
    // The entry goes into the dict before its database state is read. If that read fails, the
    // entry is still there with fDatabaseChanged set, so the next call finds it and tries the read
    // again instead of making another one.
    if (PyDict_SetItem(self->_fPerFileDict, loc, e) < 0 || Drop(CallM(self->fSavableMgr, "AddFileLocToWatch", {loc})) < 0) {
      Py_DECREF(e);
      return nullptr;
    }
    is_new = true;
  }
  PF *pf = AsPF(e);
  // An entry whose time is neither valid nor the marker of a missing file, such as one modified in
  // memory, is returned with its database state unread. fDatabaseChanged keeps its value, so the
  // read can still happen once the time has changed.
  if (!ValidOnDiskMtime(pf->disk_mtime) && pf->disk_mtime != kFileDoesNotExistMtime) return e;
  if (!is_new && !pf->fDatabaseChanged) return e;
  pf->fDatabaseChanged = 0;
  PyObject *db = nullptr, *names = nullptr, *primary = nullptr, *mt = nullptr;
  int rc = -1;
  {
    PyObject *mgr = self->_fAnaMgr;
    db = PyObject_GetAttrString(mgr, "fFactBase");
    // The first scan name is the primary one, and stored scope names are looked up under it. The
    // list must not be empty for this: the constructor puts in one name, and SetScanNames accepts
    // no fewer than two.
    primary = db ? PySequence_GetItem(self->fScanNames, 0) : nullptr;
    mt = primary ? PyFloat_FromDouble(pf->disk_mtime) : nullptr;
    PyObject *read = mt ? CallM(db, "ReadScopeNames", {pf->loc, primary, mt}) : nullptr;
    names = read ? PySet_New(read) : nullptr;
    Py_XDECREF(read);
    if (!names) goto done;
    // SetField takes over the reference it is given, so the entry gets one of its own and the
    // local one stays valid for the tests below until it is released at done.
    SetField(&pf->all_db_scope_names, NewRef(names));
    PyObject *empty = PyUnicode_FromString("");
    if (!empty) goto done;
    // Without any stored scope name the scans-done value is not even asked for: the file counts as
    // having no scan done.
    if (PySet_GET_SIZE(names) == 0) {
      int r = Drop(pf->vtab->SetScansDone(pf, empty, 0));
      Py_DECREF(empty);
      if (r < 0) goto done;
    } else {
      // The query is a dict from location to the time the records must match, here with a single
      // item; the answer is read back by the same location.
      PyObject *d = Py_BuildValue("{OO}", pf->loc, mt);
      PyObject *got = d ? CallM(db, "GetScansDone", {d}) : nullptr;
      Py_XDECREF(d);
      if (!got) {
        Py_DECREF(empty);
        goto done;
      }
      PyObject *v = PyObject_CallMethod(got, "get", "OO", pf->loc, empty);
      Py_DECREF(got);
      // A location missing from the answer gives the empty string through get's default. None is
      // passed on to SetScansDone as it is, and any other type that is not a string raises before
      // it can reach the entry.
      if (v && v != Py_None && !PyUnicode_Check(v)) {
        tvb::RaiseExpected("unicode", v);
        Py_CLEAR(v);
      }
      int r = v ? Drop(pf->vtab->SetScansDone(pf, v, 0)) : -1;
      Py_XDECREF(v);
      if (r < 0) {
        Py_DECREF(empty);
        goto done;
      }
      int done_p = pf->vtab->IsPrimaryScanDone(pf, 0);
      if (done_p < 0) {
        Py_DECREF(empty);
        goto done;
      }
      // A primary scan that is done should have left a record for the module's top scope. If the
      // scope names lack it, the two stored facts contradict each other: the location, the names
      // and the scans done are logged as critical lines, and scans done is then emptied so that
      // the file counts as not scanned.
      if (done_p) {
        int has = PySet_Contains(names, *gNf.kModuleScopeName);
        if (has < 0) {
          Py_DECREF(empty);
          goto done;
        }
        if (!has) {
          const char *fmts[3] = {"_GetPerFile(%r): no top level module scope in all_db_scope_names",
                                 "  all_db_scope_names = %r", "  fScansDone = %r"};
          PyObject *vals[3] = {pf->loc, pf->all_db_scope_names, pf->fScansDone};
          for (int i = 0; i < 3; i++) {
            PyObject *f = PyUnicode_FromString(fmts[i]);
            PyObject *t = f ? PyTuple_Pack(1, vals[i]) : nullptr;
            PyObject *line = t ? PyUnicode_Format(f, t) : nullptr;
            Py_XDECREF(f);
            Py_XDECREF(t);
            if (!line || CriticalLogText(line) < 0) {
              Py_XDECREF(line);
              Py_DECREF(empty);
              goto done;
            }
            Py_DECREF(line);
          }
          if (Drop(pf->vtab->SetScansDone(pf, empty, 0)) < 0) {
            Py_DECREF(empty);
            goto done;
          }
        }
      }
    }
    Py_DECREF(empty);
    // SetScansDone was used above to load state, not to report a new scan. Lowering the flag keeps
    // the loading alone from making the entry look as if it had scans done to write.
    pf->fScansDoneNeedsToBeWritten = 0;
    rc = 0;
  }
done:
  Py_XDECREF(db);
  Py_XDECREF(names);
  Py_XDECREF(primary);
  Py_XDECREF(mt);
  if (rc < 0) {
    // The database could not be read this time (busy, an I/O error): the
    // entry's database state stays unread, and the next call reads it again
    // instead of taking the file for one without stored records.
    pf->fDatabaseChanged = 1;
    Py_DECREF(e);
    return nullptr;
  }
  return e;
}

// The form for C++ callers, with a plain bool for create. It shares the contract of _GetPerFile:
// None for no entry, null for an error, and a reference the caller must release in the other
// cases, None included.
PyObject *GetPerFile(Impl *self, PyObject *loc, bool create) {
  return IV(self)->_GetPerFile(self, loc, create ? Py_True : Py_False, 0);
}

// Removes the entry only when nothing depends on it: no database clear is pending, the serialized
// store holds no scopes for the file, and the cross-file data counts no infos for it under the
// wildcard scope. Each test runs only if the ones before found no reason to keep the entry. A
// missing entry is no error and gives None.
PyObject *Impl_MaybeDiscardPerFile(Impl *self, PyObject *loc, int) {
  PyObject *e = GetPerFile(self, loc, false);
  if (!e || e == Py_None) return e;
  PF *pf = AsPF(e);
  int keep = pf->clear_db;
  if (!keep) {
    // The leading 1 is the number of optional arguments that follow, as the member n is for the
    // options read in Impl_WriteToDatabase. An argument beyond the count is treated as not given.
    _CSerializedRecordStore_GetScopesForLoc_opt o{1, Py_True};
    _CSerializedRecordStore *st = Store(self);
    PyObject *scopes = st ? StoreV(st)->GetScopesForLoc(st, loc, 0, &o) : nullptr;
    if (!scopes) {
      Py_DECREF(e);
      return nullptr;
    }
    keep = PySet_GET_SIZE(scopes) > 0;
    Py_DECREF(scopes);
  }
  if (!keep) {
    _CCrossFileData *c = Cross(self->_fCrossFileData);
    int64_t n = c ? CrossV(c)->GetInfoCountForScope(c, loc, *gNf.kWildcardScope, 0, nullptr) : -1;
    if (n < 0) {
      Py_DECREF(e);
      return nullptr;
    }
    keep = n != 0;
  }
  // This gives up only the reference from the look-up. The entry lives on in the dict until the
  // deletion below, after which pf must not be used.
  Py_DECREF(e);
  if (keep) return None();
  if (NeedDict(self->_fPerFileDict) < 0 || PyDict_DelItem(self->_fPerFileDict, loc) < 0) return nullptr;
  PyObject *list = Py_BuildValue("[O]", loc);
  int rc = list ? Drop(CallM(self->fSavableMgr, "RemoveFileLocsToWatch", {list})) : -1;
  Py_XDECREF(list);
  return rc ? nullptr : None();
}

// ===========================================================================
// Changed dicts, needs-scan sets and the two signals.

int AddToChangedDict(PyObject *changed, PyObject *loc, PyObject *scope) {
  // The scope's type is checked only while assertions are on; otherwise whatever can be hashed
  // goes into the set.
  if (AssertOn() && !PyUnicode_Check(scope) && !PyBytes_Check(scope)) {
    tvb::RaiseAssertion();
    return -1;
  }
  PyObject *s = PyDict_GetItemWithError(changed, loc);
  if (!s && PyErr_Occurred()) return -1;
  // A location not yet in the dict and one mapped to None are treated alike: both get a new set.
  // The local reference is dropped once the dict holds the set, and s stays usable as a borrowed
  // reference for the add at the end.
  if (!s || s == Py_None) {
    PyObject *ns = PySet_New(nullptr);
    if (!ns || PyDict_SetItem(changed, loc, ns) < 0) {
      Py_XDECREF(ns);
      return -1;
    }
    s = ns;
    Py_DECREF(ns);
  } else if (!PyAnySet_Check(s)) {
    tvb::RaiseExpected("set", s);
    return -1;
  }
  return PySet_Add(s, scope);
}

// Both collections are filled by calling their add method by name, so they need not be sets. needs
// receives (loc, scope, scan) and all_seen only (loc, scope): two scans of one scope in two sets
// give two items in needs but one in all_seen.
int AddToNeedsScan(PyObject *needs, PyObject *loc, PyObject *scope, PyObject *scan, PyObject *all_seen) {
  PyObject *t = PyTuple_Pack(3, loc, scope, scan);
  PyObject *p = t ? PyTuple_Pack(2, loc, scope) : nullptr;
  int rc = p ? Drop(CallM(needs, "add", {t})) : -1;
  if (rc == 0) rc = Drop(CallM(all_seen, "add", {p}));
  Py_XDECREF(t);
  Py_XDECREF(p);
  return rc;
}

// Extends the dict in place so that a change in a file also counts as a change in the files listed
// for it in _fReverseSecondaryFiles. With {B: {s}} changed and A listed under B, the result is {B:
// {s}, A: {s}}. The loop runs over the items copied at the start, so a file it adds is not looked
// up in turn.
PyObject *Impl_AddPrimaryFileToChangedDict(Impl *self, PyObject *changed, int) {
  if (!PyDict_Check(changed)) {
    tvb::RaiseExpected("dict", changed);
    return nullptr;
  }
  // Most changes name no file that records of other files come from: the
  // items are copied (the loop adds to the dict) only when one does.
  {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    bool any = false;
    while (!any && PyDict_Next(changed, &pos, &k, &v)) {
      // The key is borrowed from the dict. It is held during the look-up because hashing and
      // comparing locations may run Python code.
      Py_INCREF(k);
      PyObject *prims = PyDict_GetItemWithError(self->_fReverseSecondaryFiles, k);
      Py_DECREF(k);
      if (prims) any = true;
      else if (PyErr_Occurred()) return nullptr;
    }
    if (!any) return None();
  }
  PyObject *items = PyDict_Items(changed);
  if (!items) return nullptr;
  int rc = 0;
  for (Py_ssize_t i = 0; rc == 0 && i < PyList_GET_SIZE(items); i++) {
    PyObject *loc = PyTuple_GET_ITEM(PyList_GET_ITEM(items, i), 0);
    PyObject *names = PyTuple_GET_ITEM(PyList_GET_ITEM(items, i), 1);
    // A missing key must not be created: look the map up as a plain dict.
    PyObject *prims = PyDict_GetItemWithError(self->_fReverseSecondaryFiles, loc);
    if (!prims) {
      if (PyErr_Occurred()) rc = -1;
      continue;
    }
    PyObject *list = PySequence_List(prims);
    if (!list) {
      rc = -1;
      break;
    }
    for (Py_ssize_t j = 0; rc == 0 && j < PyList_GET_SIZE(list); j++) {
      PyObject *p = PyList_GET_ITEM(list, j);
      PyObject *cur = PyDict_GetItemWithError(changed, p);
      if (cur) rc = _PySet_Update(cur, names);
      else if (PyErr_Occurred()) rc = -1;
      else rc = PyDict_SetItem(changed, p, names);
    }
    Py_DECREF(list);
  }
  Py_DECREF(items);
  return rc ? nullptr : None();
}

// Both dicts are extended with primary files before the signal goes out, so its handlers see those
// files too. This happens in the caller's own dicts, not in copies. A null or None
// incomplete_changed is replaced by an empty dict, so a handler does not have to deal with None
// there.
PyObject *Impl_EmitScopesModified(Impl *self, PyObject *info_changed, PyObject *incomplete_changed, int) {
  PyObject *inc = incomplete_changed && incomplete_changed != Py_None ? NewRef(incomplete_changed) : PyDict_New();
  if (!inc) return nullptr;
  int rc = Drop(IV(self)->_AddPrimaryFileToChangedDict(self, info_changed, 0));
  if (rc == 0) rc = Drop(IV(self)->_AddPrimaryFileToChangedDict(self, inc, 0));
  if (rc == 0) {
    PyObject *args[3] = {O(self), info_changed, inc};
    rc = Drop(destroyable::Emit(O(self), S("scopes-modified"), args, 3));
  }
  Py_DECREF(inc);
  return rc ? nullptr : None();
}

int EmitNeedsScan(Impl *self, PyObject *set, PyObject *priority) {
  PyObject *args[3] = {O(self), set, priority};
  return Drop(destroyable::Emit(O(self), S("needs-scan-added"), args, 3));
}

// Expands scan keys and whole files into one set of (loc, scope, scan name) triples. A whole file
// gives one triple with the wildcard scope for each name in fScanNames, so a file and two scan
// names give two triples.
PyObject *Impl_EmitNeedsScanAdded(Impl *self, PyObject *scan_keys, PyObject *whole_files, PyObject *priority, int) {
  if (!PyAnySet_Check(scan_keys) || !PyAnySet_Check(whole_files)) {
    tvb::RaiseExpected("set", PyAnySet_Check(scan_keys) ? whole_files : scan_keys);
    return nullptr;
  }
  PyObject *needs = PySet_New(nullptr);
  if (!needs) return nullptr;
  int rc = 0;
  PyObject *names = PySequence_List(self->fScanNames);
  if (!names) rc = -1;
  PyObject *it = rc ? nullptr : PyObject_GetIter(whole_files);
  PyObject *loc;
  if (!rc && !it) rc = -1;
  while (rc == 0 && (loc = PyIter_Next(it))) {
    for (Py_ssize_t i = 0; rc == 0 && i < PyList_GET_SIZE(names); i++) {
      PyObject *t = PyTuple_Pack(3, loc, *gNf.kWildcardScope, PyList_GET_ITEM(names, i));
      rc = t ? PySet_Add(needs, t) : -1;
      Py_XDECREF(t);
    }
    Py_DECREF(loc);
  }
  Py_XDECREF(it);
  // PyIter_Next returns null at the end of the iteration as well as on an error, so the pending
  // exception has to be checked before the second iterator is created.
  if (rc == 0 && PyErr_Occurred()) rc = -1;
  it = rc ? nullptr : PyObject_GetIter(scan_keys);
  PyObject *key;
  if (!rc && !it) rc = -1;
  while (rc == 0 && (key = PyIter_Next(it))) {
    if (!PyObject_TypeCheck(key, &CBlockFactKey_Type)) {
      PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(key)->tp_name, "CBlockFactKey");
      rc = -1;
    } else {
      CBlockFactKey *k = reinterpret_cast<CBlockFactKey *>(key);
      // A key whose scanned file is in whole_files adds nothing, since the wildcard triples made
      // above already cover that file. With files A and B scanned and A given as whole, only B's
      // key produces a triple of its own.
      int whole = PySet_Contains(whole_files, k->scanned_loc);
      if (whole < 0) rc = -1;
      else if (!whole) {
        PyObject *t = PyTuple_Pack(3, k->scanned_loc, k->scanned_scope, k->scan_name);
        rc = t ? PySet_Add(needs, t) : -1;
        Py_XDECREF(t);
      }
    }
    Py_DECREF(key);
  }
  Py_XDECREF(it);
  Py_XDECREF(names);
  if (rc == 0 && PyErr_Occurred()) rc = -1;
  // An empty set sends no signal. Otherwise handlers receive the set and the priority exactly as
  // the caller gave it.
  if (rc == 0 && PySet_GET_SIZE(needs) > 0) rc = EmitNeedsScan(self, needs, priority);
  Py_DECREF(needs);
  return rc ? nullptr : None();
}

// Marks the keys as needing a scan and adds their triples to the set. A set passed as needs_scan
// is extended in place, so a caller can gather several batches with emit false and send one signal
// at the end. A null emit counts as true and a null priority as None.
PyObject *Impl_AddDepKeysToNeedsScan(Impl *self, PyObject *dep_keys, PyObject *needs_scan, PyObject *priority,
                                     PyObject *emit, int) {
  if (!PyAnySet_Check(dep_keys)) {
    tvb::RaiseExpected("set", dep_keys);
    return nullptr;
  }
  PyObject *needs = needs_scan && needs_scan != Py_None ? NewRef(needs_scan) : PySet_New(nullptr);
  if (!needs) return nullptr;
  _CCrossFileData *c = Cross(self->_fCrossFileData);
  // The marking comes before the signal at the end, so a handler that asks the cross-file data
  // already finds these keys marked.
  int rc = c ? Drop(CrossV(c)->AddNeedsScanInfoKeySet(c, dep_keys)) : -1;
  PyObject *it = rc ? nullptr : PyObject_GetIter(dep_keys);
  PyObject *key;
  if (!rc && !it) rc = -1;
  while (rc == 0 && (key = PyIter_Next(it))) {
    CBlockFactKey *k = reinterpret_cast<CBlockFactKey *>(key);
    PyObject *t = PyTuple_Pack(3, k->scanned_loc, k->scanned_scope, k->scan_name);
    rc = t ? Drop(CallM(needs, "add", {t})) : -1;
    Py_XDECREF(t);
    Py_DECREF(key);
  }
  Py_XDECREF(it);
  if (rc == 0 && PyErr_Occurred()) rc = -1;
  if (rc == 0) {
    int e = emit ? PyObject_IsTrue(emit) : 1;
    if (e < 0) rc = -1;
    else if (e) rc = EmitNeedsScan(self, needs, priority ? priority : Py_None);
  }
  Py_DECREF(needs);
  return rc ? nullptr : None();
}

// ===========================================================================
// Database writes, idle work and trimming.

PyObject *Impl_WritePerFileToDatabase(Impl *self, PyObject *per_file, int) {
  if (!PyObject_TypeCheck(per_file, &_CPerFileEntry_Type)) {
    PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(per_file)->tp_name, "_CPerFileEntry");
    return nullptr;
  }
  // An entry without a valid time on disk is passed over and None is returned as for a success.
  // Its records stay waiting and its flags stay as they are, so callers that need to know whether
  // something was written must look at those, as ClearFiles does with clear_db.
  if (!ValidOnDiskMtime(AsPF(per_file)->disk_mtime)) return None();
  _CSerializedRecordStore *st = Store(self);
  return st ? StoreV(st)->WriteOneFileToDatabase(st, per_file, 0) : nullptr;
}

// Does nothing when no timeout is pending. The tag is forgotten only after its removal has worked,
// so a failure leaves the field naming the timeout that still exists.
PyObject *Impl_CancelWriteToDatabaseTimeout(Impl *self, int) {
  if (self->_fTimeoutForWriteToDatabase == Py_None) return None();
  PyObject *r = PyObject_CallMethod(gWidgetglue, "timeout_remove", "O", self->_fTimeoutForWriteToDatabase);
  if (!r) return nullptr;
  Py_DECREF(r);
  SetField(&self->_fTimeoutForWriteToDatabase, None());
  return None();
}

// The entries of the files (not among `entries`) that hold records waiting
// to be written that a scan of one of the files of `entries` made (a derived
// scan stores records into the files whose scopes it reads), put before
// `entries`: a scan counts as done once its file's scans done are written,
// and a session that ended after that write and before the one of those
// records (their files are written in a later idle call) left the scan done
// for good and its records lost. Returns the new list (a new reference), or
// null with an exception set.
PyObject *WithFilesOfRecordsMadeBy(Impl *self, PyObject *entries) {
  _CSerializedRecordStore *st = Store(self);
  if (!st) return nullptr;
  PyObject *to_write = st->_fToWriteByLoc;
  // With nothing waiting there is nothing to put in front, and the caller's own list is returned
  // with a new reference instead of a copy. The caller must therefore treat the result as possibly
  // being the same list.
  if (!PyDict_CheckExact(to_write) || PyDict_GET_SIZE(to_write) == 0) return Py_NewRef(entries);
  PyObject *listed = PySet_New(nullptr);
  if (!listed) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries); i++) {
    PyObject *e = PyList_GET_ITEM(entries, i);
    if (PyObject_TypeCheck(e, &_CPerFileEntry_Type) && PySet_Add(listed, AsPF(e)->loc) < 0) {
      Py_DECREF(listed);
      return nullptr;
    }
  }
  PyObject *out = PyList_New(0);
  Py_ssize_t pos = 0;
  PyObject *loc, *recs;
  // (the dict is not changed by the look-ups below)
  while (out && PyDict_Next(to_write, &pos, &loc, &recs)) {
    int in = PySet_Contains(listed, loc);
    if (in < 0) {
      Py_CLEAR(out);
      break;
    }
    if (in || !PyDict_Check(recs)) continue;
    Py_ssize_t kpos = 0;
    PyObject *key, *rec;
    bool made_here = false;
    while (!made_here && PyDict_Next(recs, &kpos, &key, &rec)) {
      if (!PyObject_TypeCheck(key, &CBlockFactKey_Type)) continue;
      PyObject *scanned = reinterpret_cast<CBlockFactKey *>(key)->scanned_loc;
      // loc is known not to be listed at this point, so a record made by scanning its own file
      // cannot be a match. The identity test merely saves a set look-up; an equal but distinct
      // location object goes through the look-up and is not found there either.
      if (!scanned || scanned == Py_None || scanned == loc) continue;
      int made = PySet_Contains(listed, scanned);
      if (made < 0) {
        Py_CLEAR(out);
        break;
      }
      made_here = made > 0;
    }
    // On an error the inner loop is left with out set to null, and this continue then ends the
    // outer loop through its own condition.
    if (!out || !made_here) continue;
    // A file with waiting records but no entry in the dict is left out, as the writes are made
    // entry by entry.
    PyObject *e = PyDict_GetItemWithError(self->_fPerFileDict, loc);
    if ((!e && PyErr_Occurred()) || (e && PyList_Append(out, e) < 0)) Py_CLEAR(out);
  }
  Py_DECREF(listed);
  // The given entries are appended behind those found. If entries is [A] and a record waiting in B
  // came from a scan of A, the list becomes [B, A], and B's record is offered before A's scans
  // done.
  if (out && PyList_SetSlice(out, PyList_GET_SIZE(out), PyList_GET_SIZE(out), entries) < 0) Py_CLEAR(out);
  return out;
}

// The number of records waiting to be written, of all files; -1 with an
// exception set.
int64_t ToWrite(Impl *self) {
  _CSerializedRecordStore *st = Store(self);
  PyObject *n = st ? StoreV(st)->GetToWriteCount(st, 0, nullptr) : nullptr;
  if (!n) return -1;
  int64_t v = PyLong_AsLongLong(n);
  Py_DECREF(n);
  return v;
}

// Offers entries to the database: all of them without loc_seq, otherwise those of the given
// locations and those that WithFilesOfRecordsMadeBy puts before them. Locations without an entry
// are ignored. The pending write timeout is cancelled first, as its work is being done now.
// Besides writing, the call decides _fWritesRefused, on which the idle work and the timeout rely.
PyObject *Impl_WriteToDatabase(CInfoCache *ic, int, CInfoCache_WriteToDatabase_opt *opt) {
  Impl *self = reinterpret_cast<Impl *>(ic);
  PyObject *loc_seq = opt && opt->n > 0 && opt->loc_seq ? opt->loc_seq : Py_None;
  if (Drop(IV(self)->_CancelWriteToDatabaseTimeout(self, 0)) < 0) return nullptr;
  if (NeedDict(self->_fPerFileDict) < 0) return nullptr;
  PyObject *entries;
  if (loc_seq == Py_None) {
    // PyDict_Values makes a list of its own that holds references to the entries, so the loop
    // below does not depend on the dict staying unchanged while entries are written.
    entries = PyDict_Values(self->_fPerFileDict);
  } else {
    entries = PyList_New(0);
    PyObject *it = entries ? PyObject_GetIter(loc_seq) : nullptr;
    PyObject *loc;
    if (!it) Py_CLEAR(entries);
    while (entries && (loc = PyIter_Next(it))) {
      PyObject *e = PyDict_GetItemWithError(self->_fPerFileDict, loc);
      if ((!e && PyErr_Occurred()) || (e && PyList_Append(entries, e) < 0)) Py_CLEAR(entries);
      Py_DECREF(loc);
    }
    Py_XDECREF(it);
    if (entries && PyErr_Occurred()) Py_CLEAR(entries);
    if (entries) {
      PyObject *all = WithFilesOfRecordsMadeBy(self, entries);
      // If the look-up failed, this sets entries to null, and the check after the block reports
      // the error.
      Py_SETREF(entries, all);
    }
  }
  if (!entries) return nullptr;
  int rc = 0;
  ToWriteHashes waiting;
  // Whether the database took anything offered: a record written, a clear
  // or a scans-done value of a file done.
  int64_t before = -1;
  bool offered = false, took = false;
  for (Py_ssize_t i = 0; rc == 0 && i < PyList_GET_SIZE(entries); i++) {
    // Most files have nothing to write: they are passed over without the
    // write's calls (which would leave them as they are).
    PyObject *e = PyList_GET_ITEM(entries, i);
    if (!PyObject_TypeCheck(e, &_CPerFileEntry_Type)) {
      rc = Drop(IV(self)->_WritePerFileToDatabase(self, e, 0));  // raises there
      continue;
    }
    _CPerFileEntry *pf = AsPF(e);
    // The same test as in _WritePerFileToDatabase, made here as well so that a file that call
    // would pass over does not count as offered.
    if (!ValidOnDiskMtime(pf->disk_mtime)) continue;
    if (Py_IS_TYPE(self->_fSerializedStore, &_CSerializedRecordStore_Type) &&
        StoreHasNothingToWrite(reinterpret_cast<_CSerializedRecordStore *>(self->_fSerializedStore), pf, &waiting))
      continue;
    // The count is taken once, just before the first entry is offered. A pass in which no entry
    // has anything to write thus needs no count at all.
    if (before < 0 && (before = ToWrite(self)) < 0) {
      rc = -1;
      break;
    }
    offered = true;
    // The flags are noted before the write and compared after it. One that went from set to clear
    // shows that the database took the clear or the scans done, which the number of waiting
    // records would not reveal.
    int clear = pf->clear_db, scans_done = pf->fScansDoneNeedsToBeWritten;
    rc = Drop(IV(self)->_WritePerFileToDatabase(self, e, 0));  // (the list holds the entry)
    if ((clear && !pf->clear_db) || (scans_done && !pf->fScansDoneNeedsToBeWritten)) took = true;
  }
  Py_DECREF(entries);
  if (rc) return nullptr;
  if (offered) {
    int64_t after = ToWrite(self);
    if (after < 0) return nullptr;
    // With 12 records waiting before and 12 after, and no flag cleared, the writes count as
    // refused. With 9 after, or with a cleared flag and still 12, they do not: one success is
    // enough.
    self->_fWritesRefused = !(took || after < before);
  } else if (loc_seq == Py_None) {
    // Nothing waits that the database could be offered (the records left
    // are of files modified in memory, say).
    self->_fWritesRefused = 0;
  }
  return None();
}

// Null options mean that no loc_seq is given, so every entry of the dict is considered.
PyObject *WriteAll(Impl *self) { return InfoCacheVtab(&self->base)->WriteToDatabase(&self->base, 0, nullptr); }

// Trims the merged records, then the serialized store, then the cross-file data, with the default
// options of each. A failure ends the sequence and leaves the later parts untrimmed.
PyObject *Impl_Trim(CInfoCache *ic, int) {
  Impl *self = reinterpret_cast<Impl *>(ic);
  CScopeDependantCache *m = Merged(self);
  if (!m || Drop(m->vtab->Trim(m, 0, nullptr)) < 0) return nullptr;
  _CSerializedRecordStore *st = Store(self);
  if (!st || Drop(StoreV(st)->Trim(st, 0, nullptr)) < 0) return nullptr;
  _CCrossFileData *c = Cross(self->_fCrossFileData);
  if (!c || Drop(CrossV(c)->Trim(c, 0, nullptr)) < 0) return nullptr;
  return None();
}

// At most one write timeout is pending at a time, and a tag other than None stands for it. Calling
// again while one is pending neither adds a second nor postpones the first, so a steady flow of
// stores cannot keep pushing the write back.
PyObject *Impl_ScheduleWriteToDatabaseTimeout(Impl *self, int) {
  if (self->_fTimeoutForWriteToDatabase != Py_None) return None();
  PyObject *cb = Bound(self, "_CB_WriteToDatabaseTimeout");
  PyObject *tag = cb ? PyObject_CallMethod(gWidgetglue, "timeout_add", "iO", 500, cb) : nullptr;
  Py_XDECREF(cb);
  if (!tag) return nullptr;
  SetField(&self->_fTimeoutForWriteToDatabase, tag);
  return None();
}

PyObject *Impl_CB_WriteToDatabaseTimeout(Impl *self, int) {
  // The tag is forgotten before anything else. Otherwise the write would try to remove the very
  // timeout that is running, and the scheduling further down would take it for one still pending
  // and add nothing.
  SetField(&self->_fTimeoutForWriteToDatabase, None());
  int64_t n = ToWrite(self);
  if (n < 0) return nullptr;
  if (n != 0 && Drop(WriteAll(self)) < 0) return nullptr;
  // Records the database refused are offered again by a new timeout: with
  // no scan storing any more, nothing else would offer them before the
  // cache is destroyed, though the file may be writable again by then.
  if (n != 0 && self->_fWritesRefused) {
    // The count is taken again because it may have changed during the write; a new timeout is
    // needed only if records are still waiting.
    if ((n = ToWrite(self)) < 0) return nullptr;
    if (n != 0 && Drop(IV(self)->_ScheduleWriteToDatabaseTimeout(self, 0)) < 0) return nullptr;
  }
  return None();
}

// Decides between writing now and writing later, then trims in either case. With 51 records
// waiting and no refusal they are written at once; with 50 a timeout is scheduled; with 0 neither
// happens. After a refusal even 51 go to the timeout.
PyObject *Impl_DoIdle(Impl *self, int) {
  int64_t n = ToWrite(self);
  if (n < 0) return nullptr;
  // Once the database refused a write (a file it cannot write, a lock held
  // elsewhere), the records wait for the write timeout, which tries again:
  // a scan stores with its idle work after each record, and each of them
  // offered every waiting file again.
  if (n > 50 && !self->_fWritesRefused) {
    if (Drop(WriteAll(self)) < 0) return nullptr;
    if (self->_fWritesRefused && Drop(IV(self)->_ScheduleWriteToDatabaseTimeout(self, 0)) < 0) return nullptr;
  } else {
    if (n != 0 && Drop(IV(self)->_ScheduleWriteToDatabaseTimeout(self, 0)) < 0) return nullptr;
  }
  return InfoCacheVtab(&self->base)->Trim(&self->base, 0);
}

// Keeps at most one idle callback pending, in the same way as the write timeout: a tag other than
// None means that one is already there. The tag is stored only if every step worked, so after a
// failure the next call tries again.
PyObject *Impl_ScheduleIdle(Impl *self, int) {
  if (self->__fIdleCallbackTag != Py_None) return None();
  PyObject *cb = Bound(self, "_CB_OnIdle");
  PyObject *prio = cb ? PyObject_GetAttrString(gWidgetglue, "PRIORITY_LOW_IDLE") : nullptr;
  PyObject *tag = nullptr;
  if (prio) {
    PyObject *kw = Py_BuildValue("{sO}", "priority", prio);
    PyObject *fn = kw ? PyObject_GetAttrString(gWidgetglue, "idle_add") : nullptr;
    PyObject *args = fn ? PyTuple_Pack(1, cb) : nullptr;
    tag = args ? PyObject_Call(fn, args, kw) : nullptr;
    Py_XDECREF(kw);
    Py_XDECREF(fn);
    Py_XDECREF(args);
  }
  Py_XDECREF(cb);
  Py_XDECREF(prio);
  if (!tag) return nullptr;
  SetField(&self->__fIdleCallbackTag, tag);
  return None();
}

// This callback is entered from Python directly and does not go through the virtual table, so it
// does its own check for a cache that was destroyed in the meantime: an assertion failure while
// assertions are on, otherwise no work at all.
PyObject *PyImpl_CB_OnIdle(PyObject *self_o, PyObject *) {
  Impl *self = AsImpl(self_o);
  if (destroyable::IsDestroyed(self_o)) {
    if (AssertOn()) return AssertFail();
    return None();
  }
  // Cleared before the idle work so that a call of _ScheduleIdle made during that work can
  // register the next callback.
  SetField(&self->__fIdleCallbackTag, None());
  if (Drop(IV(self)->_DoIdle(self, 0)) < 0) return nullptr;
  return None();
}

PyObject *Impl_PrintCacheUse(Impl *self, PyObject *output, int) {
  CScopeDependantCache *merged = Merged(self);
  if (!merged) return nullptr;
  PyObject *out = output && output != Py_None ? NewRef(output) : PySys_GetObject("stdout");
  if (!out) return nullptr;
  // PySys_GetObject returns a borrowed reference, unlike NewRef above. The extra reference makes
  // the single release of out below right for both cases.
  if (!(output && output != Py_None)) Py_INCREF(out);
  int64_t n = MapLength(O(merged->_fCache));
  PyObject *line = PyUnicode_FromFormat(" _fMergedInfoCache size: %lld", (long long)n);
  // The line goes through Python's own print with file=out, so output can be whatever object print
  // accepts there. The size is that of the merged cache's map alone.
  PyObject *builtins = PyEval_GetBuiltins();
  PyObject *print = builtins ? PyDict_GetItemString(builtins, "print") : nullptr;
  PyObject *kw = Py_BuildValue("{sO}", "file", out);
  PyObject *args = line ? PyTuple_Pack(1, line) : nullptr;
  PyObject *r = print && kw && args ? PyObject_Call(print, args, kw) : nullptr;
  Py_XDECREF(line);
  Py_XDECREF(kw);
  Py_XDECREF(args);
  Py_DECREF(out);
  return r ? (Py_DECREF(r), None()) : nullptr;
}

// ===========================================================================
// Scans done, clearing and discarding.

PyObject *Impl_SetScanNames(Impl *self, PyObject *scan_names, int) {
  // Copies the sequence to a list and compares it with the current one; equal names change
  // nothing. Different names clear the whole cache, because the first name decides which scan
  // counts as primary when entries are read and when scans done change.
  PyObject *list = PySequence_List(scan_names);
  if (!list) return nullptr;
  if (PyList_GET_SIZE(list) < 2) {
    Py_DECREF(list);
    PyErr_SetString(PyExc_ValueError, "scan names sequence must have 2+ item");
    return nullptr;
  }
  int same = Eq(list, self->fScanNames);
  if (same < 0) {
    Py_DECREF(list);
    return nullptr;
  }
  if (same) {
    Py_DECREF(list);
    return None();
  }
  // The new names are in place before Clear runs, so signal handlers called from Clear already see
  // them. The field takes over the list's reference, so it is not released here.
  SetField(&self->fScanNames, list);
  return IV(self)->Clear(self, 0);
}

namespace {

// Drops every merged record computed from a scope of the file.
int InvalidateMergedForFile(Impl *self, PyObject *loc) {
  CScopeDependantCache *m = Merged(self);
  if (!m) return -1;
  PyObject *changed = PyDict_New();
  int rc = changed ? AddToChangedDict(changed, loc, *gNf.kWildcardScope) : -1;
  if (rc == 0) rc = Drop(m->vtab->InvalidateScopesInChangedDict(m, changed, Py_None, 0));
  Py_XDECREF(changed);
  return rc;
}

}  // namespace

// Adds one scan name to the file's scans done or removes it, making the entry if there is none.
// The names are kept as one comma-separated string, which is taken apart, changed and joined
// again. All exits after the look-up go through done_, where a null res means that an exception is
// set.
PyObject *Impl_ChangeScansDone(Impl *self, PyObject *loc, PyObject *scan_name, PyObject *done, PyObject *mtime, int) {
  PyObject *e = GetPerFile(self, loc, true);
  if (!e) return nullptr;
  PF *pf = AsPF(e);
  PyObject *res = nullptr;
  PyObject *set = nullptr, *sorted = nullptr, *joined = nullptr;
  int d = PyObject_IsTrue(done);
  if (d < 0) goto done_;
  // A caller can name the time its scan was based on. If the entry has moved on, say to 200.0
  // while the scan saw 100.0, the report is about older contents and is dropped without an error.
  // With no mtime, or None, the change is made regardless.
  if (mtime && mtime != Py_None) {
    PyObject *cur = PyFloat_FromDouble(pf->disk_mtime);
    int eq = cur ? Eq(mtime, cur) : -1;
    Py_XDECREF(cur);
    if (eq < 0) goto done_;
    if (!eq) {
      res = None();
      goto done_;
    }
  }
  // An empty value needs its own branch: splitting an empty string at commas gives a list with one
  // empty name, which would then end up among the scans done.
  if (!PyUnicode_Check(pf->fScansDone) || PyUnicode_GET_LENGTH(pf->fScansDone) == 0) {
    set = PySet_New(nullptr);
  } else {
    PyObject *parts = PyUnicode_Split(pf->fScansDone, S(","), -1);
    set = parts ? PySet_New(parts) : nullptr;
    Py_XDECREF(parts);
  }
  if (!set) goto done_;
  {
    int in = PySet_Contains(set, scan_name);
    if (in < 0) goto done_;
    // If the name is already in the wanted state, nothing below runs: SetScansDone is not called
    // and the merged records are kept.
    if ((d != 0) == (in != 0)) {
      res = None();
      goto done_;
    }
    if ((d ? PySet_Add(set, scan_name) : PySet_Discard(set, scan_name)) < 0) goto done_;
  }
  // Sorting gives the same set of scans the same string every time, whatever order the set yields.
  // Adding b to \"a,c\" stores \"a,b,c\".
  sorted = PySequence_List(set);
  if (!sorted || PyList_Sort(sorted) < 0) goto done_;
  joined = PyUnicode_Join(S(","), sorted);
  if (!joined || Drop(pf->vtab->SetScansDone(pf, joined, 0)) < 0) goto done_;
  {
    // A merged record of the file tells, with its value, whether the file
    // still needs its primary scan: a scope asked for before that scan was
    // done, and which the file turns out not to have, gets no record to
    // drop the answer, and would go on asking for a scan already done. The
    // file's merged records go when that scan's state changes.
    PyObject *primary = PySequence_GetItem(self->fScanNames, 0);
    int is_primary = primary ? Eq(scan_name, primary) : -1;
    Py_XDECREF(primary);
    if (is_primary < 0) goto done_;
    if (is_primary && InvalidateMergedForFile(self, pf->loc) < 0) goto done_;
  }
  res = None();
done_:
  Py_DECREF(e);
  Py_XDECREF(set);
  Py_XDECREF(sorted);
  Py_XDECREF(joined);
  return res;
}

// Prefers the time the entry was made or last updated with over the file's present one, so the
// answer matches the records held in the cache. The file is measured only when it has no entry,
// and no entry is made for it. With read_if_needed false the answer is then None; without options
// it counts as true.
PyObject *Impl_GetDiskModTimeUsed(CInfoCache *ic, PyObject *loc, int, CInfoCache_GetDiskModTimeUsed_opt *opt) {
  Impl *self = reinterpret_cast<Impl *>(ic);
  int read = opt && opt->n > 0 ? opt->read_if_needed : 1;
  PyObject *e = GetPerFile(self, loc, false);
  if (!e) return nullptr;
  if (e != Py_None) {
    double d = AsPF(e)->disk_mtime;
    Py_DECREF(e);
    return PyFloat_FromDouble(d);
  }
  Py_DECREF(e);
  if (!read) return None();
  double d = InfoCacheVtab(ic)->GetDiskMTime(ic, loc, 0);
  if (d == -2.0 && PyErr_Occurred()) return nullptr;
  return PyFloat_FromDouble(d);
}

// Returns early when there is no logger or it has no output file, which saves building the text
// and the argument tuple. The format and its arguments are handed to the logger separately; null
// args become an empty tuple.
PyObject *Log(Impl *self, const char *fmt, PyObject *args) {
  auto *lg = reinterpret_cast<quickreach::CLogger *>(self->fLog);
  if (O(lg) == Py_None || lg->fOutputFile == Py_None) return None();
  PyObject *text = PyUnicode_FromString(fmt);
  if (!text) return nullptr;
  PyObject *a = args ? NewRef(args) : PyTuple_New(0);
  PyObject *r = a ? lg->vtab->_LogAnyLevel(lg, 1, text, a, 0) : nullptr;
  Py_DECREF(text);
  Py_XDECREF(a);
  return r;
}

// Builds the changed dict that says all scopes of these files changed: each location is mapped to
// a set with just the wildcard. Each file gets a set of its own because
// _AddPrimaryFileToChangedDict later updates such sets in place, and a shared one would pass names
// from file to file.
PyObject *StarChanged(PyObject *entries) {
  PyObject *changed = PyDict_New();
  if (!changed) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries); i++) {
    if (NeedType(PyList_GET_ITEM(entries, i), &_CPerFileEntry_Type) < 0) {
      Py_DECREF(changed);
      return nullptr;
    }
    PyObject *s = PySet_New(nullptr);
    if (s && PySet_Add(s, *gNf.kWildcardScope) < 0) Py_CLEAR(s);
    if (!s || PyDict_SetItem(changed, AsPF(PyList_GET_ITEM(entries, i))->loc, s) < 0) {
      Py_XDECREF(s);
      Py_DECREF(changed);
      return nullptr;
    }
    Py_DECREF(s);
  }
  return changed;
}

// The signal is sent first, while the entries and their records are still there, and names just
// the files that have an entry. After that the per-file dict, the merged records, the cross-file
// data and the store are emptied in this order; a failure on the way leaves the rest as it was.
PyObject *Impl_Clear(Impl *self, int) {
  if (Drop(Log(self, "CInfoCache.Clear() called", nullptr)) < 0) return nullptr;
  if (NeedDict(self->_fPerFileDict) < 0) return nullptr;
  PyObject *entries = PyDict_Values(self->_fPerFileDict);
  PyObject *changed = entries ? StarChanged(entries) : nullptr;
  Py_XDECREF(entries);
  if (!changed) return nullptr;
  int rc = Drop(IV(self)->_EmitScopesModified(self, changed, Py_None, 0));
  Py_DECREF(changed);
  if (rc < 0) return nullptr;
  PyObject *d = PyDict_New();
  if (!d) return nullptr;
  // The dict is replaced, not emptied, so whoever got the old one from _DbgGetPerFileDict still
  // has its contents but no longer sees the cache's entries.
  SetField(&self->_fPerFileDict, d);
  if (Drop(PyObject_CallMethod(self->_fMergedInfoCache, "Clear", nullptr)) < 0) return nullptr;
  _CCrossFileData *c = Cross(self->_fCrossFileData);
  if (!c || Drop(CrossV(c)->Clear(c, 0)) < 0) return nullptr;
  _CSerializedRecordStore *st = Store(self);
  return st ? StoreV(st)->Clear(st, 0) : nullptr;
}

// Extends a list of scope names in place with the instance scopes that go with them. A name that
// is not a top-level module scope adds its own instance name and, if its parent is not top-level
// either, the parent's too: a class directly in a module adds one name, a nested one up to two.
PyObject *Impl_AddInstanceScopesToDiscard(Impl *, PyObject *list, int) {
  if (!PyList_Check(list)) {
    tvb::RaiseExpected("list", list);
    return nullptr;
  }
  PyObject *extra = PySet_New(nullptr);
  if (!extra) return nullptr;
  int rc = 0;
  Py_ssize_t n = PyList_GET_SIZE(list);
  for (Py_ssize_t i = 0; rc == 0 && i < n; i++) {
    PyObject *name = PyList_GET_ITEM(list, i);
    int top = namefacts::IsTopLevelModuleScope(name);
    if (top < 0) {
      rc = -1;
      break;
    }
    if (top) continue;
    PyObject *inst = gNf.GetInstanceNameForClass(name, 0);
    if (!inst || PySet_Add(extra, inst) < 0) rc = -1;
    Py_XDECREF(inst);
    PyObject *parent = rc ? nullptr : gNf.ParentScopeName(name, 0);
    if (!rc && !parent) rc = -1;
    if (parent && parent != Py_None) {
      int ptop = namefacts::IsTopLevelModuleScope(parent);
      if (ptop < 0) rc = -1;
      else if (!ptop) {
        PyObject *pi = gNf.GetInstanceNameForClass(parent, 0);
        if (!pi || PySet_Add(extra, pi) < 0) rc = -1;
        Py_XDECREF(pi);
      }
    }
    Py_XDECREF(parent);
  }
  // The names were collected apart from the list and are appended only now, so they are not
  // expanded themselves. The list may end up with duplicates if it already held one;
  // DiscardInfoForScannedScopes makes a set of it.
  if (rc == 0 && PySet_GET_SIZE(extra) > 0) {
    PyObject *more = PySequence_List(extra);
    rc = more ? PyList_SetSlice(list, PyList_GET_SIZE(list), PyList_GET_SIZE(list), more) : -1;
    Py_XDECREF(more);
  }
  Py_DECREF(extra);
  return rc ? nullptr : None();
}

// Discards a file's infos either completely or for some scopes. whole means that the sequence is
// exactly one item, the wildcard; a wildcard among other names does not count. goes means that the
// entry itself leaves the cache, which is considered only with remove_if_empty. The two are
// decided first, and nothing but a flag of a missing file changes before that.
PyObject *Impl_DiscardBlockFact(Impl *self, PyObject *per_file, PyObject *scope_seq, PyObject *scopes_changed,
                                PyObject *remove_if_empty, int) {
  if (!PyObject_TypeCheck(per_file, &_CPerFileEntry_Type)) {
    PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(per_file)->tp_name, "_CPerFileEntry");
    return nullptr;
  }
  PF *pf = AsPF(per_file);
  Py_ssize_t n = PyObject_Length(scope_seq);
  if (n < 0) return nullptr;
  int whole = 0;
  if (n == 1) {
    PyObject *first = PySequence_GetItem(scope_seq, 0);
    if (!first) return nullptr;
    whole = Eq(first, *gNf.kWildcardScope);
    Py_DECREF(first);
    if (whole < 0) return nullptr;
  }
  int remove = PyObject_IsTrue(remove_if_empty);
  if (remove < 0) return nullptr;
  int goes = 0;
  if (remove) {
    // The tests are ordered. A pending database clear keeps the entry whatever else holds, since
    // the clear is recorded nowhere else. A missing file lets it go and gives up its unwritten
    // scans done. Unwritten scans done of other files keep it, even when the whole file is
    // discarded.
    if (pf->clear_db) {
      goes = 0;
    } else if (pf->disk_mtime == kFileDoesNotExistMtime) {
      pf->fScansDoneNeedsToBeWritten = 0;
      goes = 1;
    } else if (pf->fScansDoneNeedsToBeWritten) {
      goes = 0;
    } else if (whole) {
      goes = 1;
    } else {
      PyObject *mem = pf->vtab->GetScopeNamesInMemory(pf, 0);
      if (!mem) return nullptr;
      // The entry may go if the scopes being discarded cover every scope in memory. The size test
      // settles obvious cases without a loop: two names cannot cover three scopes. Otherwise each
      // name in memory is looked for in the sequence, and the first one missing keeps the entry.
      goes = n >= PySet_GET_SIZE(mem);
      PyObject *it = goes ? PyObject_GetIter(mem) : nullptr;
      PyObject *name;
      if (goes && !it) goes = -1;
      while (goes == 1 && (name = PyIter_Next(it))) {
        int in = PySequence_Contains(scope_seq, name);
        if (in < 0) goes = -1;
        else if (!in) goes = 0;
        Py_DECREF(name);
      }
      Py_XDECREF(it);
      Py_DECREF(mem);
      if (goes < 0 || PyErr_Occurred()) return nullptr;
      // Even with all scopes covered, records of this file that still wait to be written keep the
      // entry, because writing goes by the entries in the dict.
      if (goes) {
        _CSerializedRecordStore_GetToWriteCount_opt o{1, pf->loc};
        _CSerializedRecordStore *st = Store(self);
        PyObject *c = st ? StoreV(st)->GetToWriteCount(st, 0, &o) : nullptr;
        if (!c) return nullptr;
        goes = PyLong_AsLong(c) == 0;
        Py_DECREF(c);
      }
    }
  }
  PyObject *list = nullptr;
  if (!whole) {
    // Only a partial discard needs the instance scopes added. The caller's sequence is copied
    // first, so it is not changed by the extension.
    list = PySequence_List(scope_seq);
    if (!list || Drop(IV(self)->_AddInstanceScopesToDiscard(self, list, 0)) < 0) {
      Py_XDECREF(list);
      return nullptr;
    }
  }
  int rc = 0;
  // When the entry goes, everything is cleared even if only some scopes were named: at that point
  // they were found to cover all that is in memory, or the file does not exist.
  if (whole || goes) {
    rc = Drop(pf->vtab->ClearAllInfo(pf));
    if (rc == 0 && goes) {
      // The entry may have left the dict already; then there is nothing to delete and no watch to
      // remove, and the call still succeeds.
      PyObject *cur = NeedDict(self->_fPerFileDict) < 0 ? nullptr : PyDict_GetItemWithError(self->_fPerFileDict, pf->loc);
      if (!cur && PyErr_Occurred()) rc = -1;
      if (rc == 0 && cur) {
        // The location is held separately because deleting the item drops a reference to the entry
        // that owns it, and it is needed once more for ending the watch.
        PyObject *loc = NewRef(pf->loc);
        rc = PyDict_DelItem(self->_fPerFileDict, loc);
        if (rc == 0) rc = Drop(CallM(self->fSavableMgr, "RemoveLocToWatch", {loc}));
        Py_DECREF(loc);
      }
    }
  } else {
    rc = Drop(pf->vtab->DiscardInfoForScannedScopes(pf, list, scopes_changed));
  }
  Py_XDECREF(list);
  return rc ? nullptr : None();
}

// Locations without an entry are skipped when create is false, so the result can be shorter than
// locs and its positions do not match those of the locations.
PyObject *EntriesFor(Impl *self, PyObject *locs, bool create) {
  PyObject *out = PyList_New(0);
  if (!out) return nullptr;
  PyObject *it = PyObject_GetIter(locs);
  PyObject *loc;
  if (!it) Py_CLEAR(out);
  while (out && (loc = PyIter_Next(it))) {
    PyObject *e = GetPerFile(self, loc, create);
    if (!e || (e != Py_None && PyList_Append(out, e) < 0)) Py_CLEAR(out);
    Py_XDECREF(e);
    Py_DECREF(loc);
  }
  Py_XDECREF(it);
  if (out && PyErr_Occurred()) Py_CLEAR(out);
  return out;
}

// Clears the given files in memory and, with clear_db, in the database too. The locations are
// first made a set, so one given twice is handled once. The changed signal covers the files that
// have an entry at the start and goes out before anything is discarded.
PyObject *Impl_ClearFiles(Impl *self, PyObject *loc_seq, PyObject *clear_db, int) {
  PyObject *loc_set = PySet_New(loc_seq);
  if (!loc_set) return nullptr;
  PyObject *res = nullptr, *entries = nullptr, *changed = nullptr, *star = nullptr;
  int cdb = PyObject_IsTrue(clear_db);
  if (cdb < 0) goto out;
  {
    PyObject *a = PyTuple_Pack(2, clear_db, loc_set);
    int rc = a ? Drop(Log(self, "CInfoCache.ClearFiles called (clear_db=%r): %r", a)) : -1;
    Py_XDECREF(a);
    if (rc < 0) goto out;
  }
  entries = EntriesFor(self, loc_set, false);
  changed = entries ? StarChanged(entries) : nullptr;
  if (!changed || Drop(IV(self)->_EmitScopesModified(self, changed, Py_None, 0)) < 0) goto out;
  // The entries are collected again below, because handlers of the signal have run in between and
  // may have added or removed some.
  Py_CLEAR(entries);
  star = Py_BuildValue("[O]", *gNf.kWildcardScope);
  if (!star) goto out;
  if (cdb) {
    // Entries are created here for files that have none, since the database may hold records for a
    // file that is not in memory, and a clear is carried out through an entry.
    entries = EntriesFor(self, loc_set, true);
    if (!entries) goto out;
    PyObject *empty = PyUnicode_FromString("");
    if (!empty) goto out;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries); i++) {
      PyObject *e = PyList_GET_ITEM(entries, i);
      PF *pf = AsPF(e);
      if (Drop(IV(self)->__DiscardBlockFact(self, e, star, Py_True, Py_True, 0)) < 0 ||
          Drop(pf->vtab->SetScansDone(pf, empty, 0)) < 0) {
        Py_DECREF(empty);
        goto out;
      }
      // Raised only after the discard: __DiscardBlockFact keeps an entry whose clear_db is set, so
      // raising it earlier would hold every entry in the dict. The write that follows carries the
      // clear out, and clear_db still being set afterwards shows that it was not done.
      pf->clear_db = 1;
      if (Drop(IV(self)->_WritePerFileToDatabase(self, e, 0)) < 0) {
        Py_DECREF(empty);
        goto out;
      }
      // A clear not done (time not on disk, or the database refused) keeps
      // the entry, watched, with the clear pending.
      if (pf->clear_db) {
        PyObject *cur = NeedDict(self->_fPerFileDict) < 0 ? nullptr : PyDict_GetItemWithError(self->_fPerFileDict, pf->loc);
        if (!cur && PyErr_Occurred()) {
          Py_DECREF(empty);
          goto out;
        }
        if (!cur) {
          if (PyDict_SetItem(self->_fPerFileDict, pf->loc, e) < 0 ||
              Drop(CallM(self->fSavableMgr, "AddFileLocToWatch", {pf->loc})) < 0) {
            Py_DECREF(empty);
            goto out;
          }
        }
      }
    }
    Py_DECREF(empty);
  } else {
    // Without clear_db only memory is affected. The list keeps its entries alive even if the
    // discard takes them out of the dict, so the second loop can still look at them.
    entries = EntriesFor(self, loc_set, false);
    if (!entries) goto out;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries); i++)
      if (Drop(IV(self)->__DiscardBlockFact(self, PyList_GET_ITEM(entries, i), star, Py_False, Py_True, 0)) < 0)
        goto out;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries); i++) {
      PF *pf = AsPF(PyList_GET_ITEM(entries, i));
      // An entry marked as modified in memory whose buffer no longer exists would keep a marker
      // that makes _GetPerFile stop before the database. With the marker of a missing file, that
      // method can go on to the read when one is due.
      if (pf->disk_mtime != kFileModifiedInMemoryMtime) continue;
      PyObject *buf = CallM(self->fCacheMgr, "DoesCacheBufferExist", {pf->loc, Py_True});
      int has = buf ? PyObject_IsTrue(buf) : -1;
      Py_XDECREF(buf);
      if (has < 0) goto out;
      if (!has) pf->disk_mtime = kFileDoesNotExistMtime;
    }
  }
  res = None();
out:
  Py_DECREF(loc_set);
  Py_XDECREF(entries);
  Py_XDECREF(changed);
  Py_XDECREF(star);
  return res;
}

// ===========================================================================
// Handlers.

PyObject *Impl_CB_NeedsScanKeysUpdated(Impl *self, PyObject *, PyObject *added, PyObject *removed, int) {
  // Called when the cross-file data's set of keys needing a scan changes. It drops the merged
  // records for the scopes the keys are for, not for the scopes they were scanned from. Added and
  // removed keys are treated alike, and either set may be None. An exception in the first set
  // skips the second and the invalidation.
  PyObject *changed = PyDict_New();
  if (!changed) return nullptr;
  int rc = 0;
  for (PyObject *s : {added, removed}) {
    if (rc || s == Py_None) continue;
    PyObject *it = PyObject_GetIter(s);
    PyObject *key;
    if (!it) rc = -1;
    while (rc == 0 && (key = PyIter_Next(it))) {
      if (!PyObject_TypeCheck(key, &CBlockFactKey_Type)) {
        PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(key)->tp_name, "CBlockFactKey");
        rc = -1;
      } else {
        CBlockFactKey *k = reinterpret_cast<CBlockFactKey *>(key);
        rc = AddToChangedDict(changed, k->for_loc, k->for_scope);
      }
      Py_DECREF(key);
    }
    Py_XDECREF(it);
    if (rc == 0 && PyErr_Occurred()) rc = -1;
  }
  if (rc == 0) {
    CScopeDependantCache *m = Merged(self);
    rc = m ? Drop(m->vtab->InvalidateScopesInChangedDict(m, changed, Py_None, 0)) : -1;
  }
  Py_DECREF(changed);
  return rc ? nullptr : None();
}

PyObject *NoOp0(Impl *, int) { return None(); }
PyObject *NoOp2(Impl *, PyObject *, PyObject *, int) { return None(); }

// Runs the last write first, while the entries, the store and the database connection are all
// still usable. The callbacks are removed next so that none fires later, and the three data
// holders are destroyed after that. The timeout is cancelled again because the write may have left
// one behind.
PyObject *Impl_destroy_impl(Impl *self, int) {
  if (Drop(WriteAll(self)) < 0) return nullptr;
  if (self->__fIdleCallbackTag != Py_None) {
    if (Drop(PyObject_CallMethod(gWidgetglue, "idle_remove", "O", self->__fIdleCallbackTag)) < 0) return nullptr;
    SetField(&self->__fIdleCallbackTag, None());
  }
  if (Drop(IV(self)->_CancelWriteToDatabaseTimeout(self, 0)) < 0) return nullptr;
  if (Drop(CallM(self->_fCrossFileData, "destroy")) < 0) return nullptr;
  if (Drop(CallM(self->_fSerializedStore, "destroy")) < 0) return nullptr;
  // The merged-record cache ends its class-wide connections too.
  if (Drop(CallM(self->_fMergedInfoCache, "destroy")) < 0) return nullptr;
  return None();
}

PyObject *Impl_DbgGetPerFileDict(Impl *self, int) { return NewRef(self->_fPerFileDict); }
PyObject *Impl_DbgGetCrossFileData(Impl *self, int) { return NewRef(self->_fCrossFileData); }

// ===========================================================================
// Construction.

int Impl_init(PyObject *self_o, PyObject *args, PyObject *kwds) {
  // Builds the cache from the analysis manager and a location cache that may be None. The parts
  // are created first and the signal connections made last, so handlers find the fields filled. On
  // failure -1 is returned with an exception set, and the fields set so far stay with the object.
  static const char *const kw[] = {"ana_mgr", "loc_cache", nullptr};
  PyObject *a[2];
  if (tvb::ParseTupleArgs("__init__", args, kwds, kw, 2, 2, a) < 0) return -1;
  Impl *self = AsImpl(self_o);
  PyObject *signals = PyObject_GetAttrString(self_o, "kSignals");
  if (!signals) return -1;
  int rc = destroyable::InitBase(&gDestroyable, self_o, signals);
  Py_DECREF(signals);
  if (rc < 0) return -1;
  if (a[1] != Py_None && !PyObject_TypeCheck(a[1], gNf.CLocationCache)) {
    PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(a[1])->tp_name,
                 gNf.CLocationCache->tp_name);
    return -1;
  }
  SetField(&self->fLocCache, NewRef(a[1]));
  // The limits are read as attributes of the instance, so a subclass can change them by defining
  // the same name.
  PyObject *v = PyObject_GetAttrString(self_o, "kMaxForAllScopeRead");
  if (!v) return -1;
  Py_ssize_t mx = PyLong_AsSsize_t(v);
  Py_DECREF(v);
  if (mx == -1 && PyErr_Occurred()) return -1;
  self->_fMaxForAllScopeRead = mx;
  PyObject *cnt = PyObject_GetAttrString(self_o, "kCrossDataScopeTrimCount");
  // The cache passes itself to the cross-file data, and later to the store, while it is still half
  // built: the analysis manager, the savable and cache managers and the per-file dict are not set
  // yet. Their constructors must not rely on those fields.
  PyObject *cfd = cnt ? PyObject_CallFunctionObjArgs(O(&_CCrossFileData_Type), self_o, cnt, nullptr) : nullptr;
  Py_XDECREF(cnt);
  if (!cfd) return -1;
  SetField(&self->_fCrossFileData, cfd);
  // Python stores a name with two leading underscores, used inside a class, under a name prefixed
  // with the class. The handler must be looked up in that longer form, which is also how the
  // method table lists it.
  PyObject *h = Bound(self, "_CInfoCacheImpl__CB_NeedsScanKeysUpdated");
  // A plain connection is used here, as the cross-file data belongs to this cache and is destroyed
  // along with it. The connections to outside emitters below use the while-alive forms, which are
  // given the cache as the object they are tied to.
  rc = h ? Drop(CallM(cfd, "connect", {S("needs-scan-keys-updated"), h})) : -1;
  Py_XDECREF(h);
  if (rc < 0) return -1;
  PyObject *rtc = PyObject_GetAttrString(self_o, "kSerializeRecordScopeTrimCount");
  PyObject *mfr = rtc ? PyObject_GetAttrString(self_o, "kMaxForAllScopeRead") : nullptr;
  PyObject *store = mfr ? PyObject_CallFunctionObjArgs(O(&_CSerializedRecordStore_Type), self_o, rtc, mfr, nullptr)
                        : nullptr;
  Py_XDECREF(rtc);
  Py_XDECREF(mfr);
  if (!store) return -1;
  SetField(&self->_fSerializedStore, store);
  SetField(&self->_fAnaMgr, NewRef(a[0]));
  PyObject *s = Singletons();
  PyObject *sm = s ? PyObject_GetAttrString(s, "fSavableMgr") : nullptr;
  Py_XDECREF(s);
  if (!sm) return -1;
  SetField(&self->fSavableMgr, sm);
  s = Singletons();
  PyObject *cm = s ? PyObject_GetAttrString(s, "fCacheMgr") : nullptr;
  Py_XDECREF(s);
  if (!cm) return -1;
  SetField(&self->fCacheMgr, cm);
  // A list of one name until SetScanNames is called, so that code taking the first name as the
  // primary one finds something there.
  PyObject *names = Py_BuildValue("[s]", ":unset");
  if (!names) return -1;
  SetField(&self->fScanNames, names);
  PyObject *d1 = PyDict_New(), *d2 = d1 ? PyDict_New() : nullptr;
  if (!d2) {
    Py_XDECREF(d1);
    return -1;
  }
  SetField(&self->_fPerFileDict, d1);
  SetField(&self->__fSecondaryFiles, d2);
  PyObject *dd = ModuleObj("collections", "defaultdict");
  // A defaultdict makes a set when a missing key is indexed from Python. The look-ups in this file
  // use PyDict_GetItemWithError, which does not do that.
  PyObject *rev = dd ? PyObject_CallOneArg(dd, O(&PySet_Type)) : nullptr;
  Py_XDECREF(dd);
  if (!rev) return -1;
  SetField(&self->_fReverseSecondaryFiles, rev);
  PyObject *mcount = PyObject_GetAttrString(self_o, "kMergedInfoTrimCount");
  if (!mcount) return -1;
  int mc;
  rc = tvb::AsInt(mcount, &mc);
  Py_DECREF(mcount);
  if (rc < 0) return -1;
  PyObject *mname = PyUnicode_FromString("_fMergedInfoCache");
  CScopeDependantCache *merged = mname ? NewScopeDependantCache(mname, mc, 1, 1) : nullptr;
  Py_XDECREF(mname);
  if (!merged) return -1;
  SetField(&self->_fMergedInfoCache, O(merged));
  // None, not null, stands for no pending callback: the schedule and cancel methods compare both
  // tags with Py_None, so they must be set before any of those methods can run.
  SetField(&self->__fIdleCallbackTag, None());
  SetField(&self->_fTimeoutForWriteToDatabase, None());
  PyObject *ser = PyObject_CallNoArgs(O(&CBlockFactSerializer_Type));
  if (!ser) return -1;
  SetField(&self->fInfoSerializer, ser);
  PyObject *lg = PyObject_CallFunction(O(quickreach::api.CLoggerType), "s", "InfoCache");
  if (!lg) return -1;
  SetField(&self->fLog, lg);
  PyObject *ana = ModuleObj("tervan.analysis", "CTervanAnalysis");
  PyObject *fac = ana ? ModuleObj("tervan.manager", "CAnalysisFactory") : nullptr;
  PyObject *sav = fac ? ModuleObj("vornutils.savable", "CSavable") : nullptr;
  // Each import is tried only if the one before worked, so a null in the last place covers a
  // failure of any of the three. The references are released at the end whether or not the
  // connections were made.
  rc = sav ? 0 : -1;
  if (rc == 0) {
    PyObject *h2 = Bound(self, "_CInfoCacheImpl__CB_ScopesChanged");
    rc = h2 ? Drop(CallM(ana, "class_connect_while_alive", {S("scope-logicals-modified"), h2, self_o})) : -1;
    Py_XDECREF(h2);
  }
  if (rc == 0) {
    PyObject *h3 = Bound(self, "_CInfoCacheImpl__CB_ImportResolutionChanged");
    // The handler accepts no arguments, so it is connected through a NoArgCallback wrapper and not
    // directly.
    PyObject *w = h3 ? PyObject_CallMethod(gWidgetglue, "NoArgCallback", "O", h3) : nullptr;
    rc = w ? Drop(CallM(fac, "class_connect_while_alive", {S("import-resolution-changed"), w, self_o})) : -1;
    Py_XDECREF(h3);
    Py_XDECREF(w);
  }
  if (rc == 0) {
    PyObject *h4 = Bound(self, "_CInfoCacheImpl__CB_SavableSavePoint");
    rc = h4 ? Drop(CallM(sav, "class_connect_while_alive", {S("save-point"), h4, self_o})) : -1;
    Py_XDECREF(h4);
  }
  if (rc == 0) {
    PyObject *h5 = Bound(self, "_CInfoCacheImpl__CB_ExternalChanges");
    rc = h5 ? Drop(CallM(self->fSavableMgr, "connect_while_alive", {S("external-files-changed"), h5, self_o})) : -1;
    Py_XDECREF(h5);
  }
  if (rc == 0) {
    PyObject *db = PyObject_GetAttrString(a[0], "fFactBase");
    PyObject *h6 = db ? Bound(self, "_CB_ExternalDatabaseChanged") : nullptr;
    rc = h6 ? Drop(CallM(db, "connect_while_alive", {S("external-db-contents-changed"), h6, self_o})) : -1;
    Py_XDECREF(db);
    Py_XDECREF(h6);
  }
  Py_XDECREF(ana);
  Py_XDECREF(fac);
  Py_XDECREF(sav);
  return rc;
}


// ===========================================================================
// Per-file entry operations.

inline _CSerializedRecordStore *PFStore(PF *pf) {
  return Held<_CSerializedRecordStore>(pf->_fSerializedStore, &_CSerializedRecordStore_Type);
}
inline _CCrossFileData *PFCross(PF *pf) { return Cross(pf->_fCrossFileData); }

// Removes the file's records from the serialized store and then its infos from the cross-file
// data. The entry itself, its scans done and its database scope names are left alone; callers
// reset those where needed.
PyObject *PF_ClearAllInfo(PF *self) {
  _CSerializedRecordStore *st = PFStore(self);
  if (!st || Drop(StoreV(st)->RemoveRecordsForLoc(st, self->loc, 0)) < 0) return nullptr;
  _CCrossFileData *c = PFCross(self);
  PyObject *keys = c ? CrossV(c)->GetInfoKeysByForLoc(c, self->loc, nullptr) : nullptr;
  if (!keys) return nullptr;
  int rc = Drop(CrossV(c)->RemoveInfoKeySet(c, keys));
  Py_DECREF(keys);
  return rc ? nullptr : None();
}

// Removes from the cross-file data what scanning the given scopes of this file produced. If the
// scopes changed, the scans that depend on them are marked as needing a scan before the infos are
// removed. The serialized store is not touched here.
PyObject *PF_DiscardInfoForScannedScopes(PF *self, PyObject *scope_names, PyObject *scopes_changed) {
  PyObject *names = PySet_New(scope_names);
  if (!names) return nullptr;
  _CCrossFileData *c = PFCross(self);
  int rc = c ? 0 : -1;
  int changed = PyObject_IsTrue(scopes_changed);
  if (changed < 0) rc = -1;
  if (rc == 0 && changed) {
    PyObject *dep = CrossV(c)->GetDependentScanKeys(c, self->loc, names);
    rc = dep ? Drop(CrossV(c)->AddNeedsScanInfoKeySet(c, dep)) : -1;
    Py_XDECREF(dep);
  }
  if (rc == 0) {
    // The count of 1 says that only the names are given; the None after them fills the slot of the
    // second option.
    _CCrossFileData_ScopesScans_opt o{1, names, Py_None};
    PyObject *keys = CrossV(c)->GetScannedLocInfoKeys(c, self->loc, &o);
    rc = keys ? Drop(CrossV(c)->RemoveInfoKeySet(c, keys)) : -1;
    Py_XDECREF(keys);
  }
  Py_DECREF(names);
  return rc ? nullptr : None();
}

// The info cache's serializer: the field of an info cache of the final
// class, the attribute otherwise.
PyObject *InfoSerializerOf(PyObject *ic) {
  if (Py_IS_TYPE(ic, &CInfoCacheImpl_Type)) {
    PyObject *ser = reinterpret_cast<Impl *>(ic)->fInfoSerializer;
    return NewRef(ser ? ser : Py_None);
  }
  return PyObject_GetAttrString(ic, "fInfoSerializer");
}

// Stores a record in one or both of two places. A scope that is active, meaning the cross-file
// data has a dict for it, gets the record there, and a transient record goes there even without
// one. A record that is not transient is serialized as well. Returns -2 with an exception on
// failure.
int PF_StoreBlockFact(PF *self, PyObject *info, int) {
  if (!PyObject_TypeCheck(info, &CBlockFact_Type)) {
    PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(info)->tp_name, "CBlockFact");
    return -2;
  }
  CBlockFact *r = reinterpret_cast<CBlockFact *>(info);
  _CCrossFileData *c = PFCross(self);
  PyObject *d = c ? CrossV(c)->GetInfoDictForScope(c, r->key->for_loc, r->key->for_scope, 0) : nullptr;
  if (!d) return -2;
  int active = d != Py_None;
  Py_DECREF(d);
  auto transient = [&]() -> int {
    PyObject *t = RecordIsTransient(info);  // info is a CBlockFact, a final class
    int v = t ? PyObject_IsTrue(t) : -1;
    Py_XDECREF(t);
    return v;
  };
  // A record of no active scope is tested once: when it is not transient
  // either, nothing runs before the second test.
  int t = -1;
  // A transient record is never handed to the serialized store, so with no active scope it would
  // be lost; it is therefore treated as active. For any other record t stays 0 here, and the
  // second test below is skipped.
  if (!active) {
    active = t = transient();
    if (active < 0) return -2;
  }
  int result = kNoChange;
  if (active) {
    t = -1;
    PyObject *key = O(r->key);
    if (Drop(CrossV(c)->AddInfoKey(c, key)) < 0) return -2;
    // The record has now arrived, so its key must not stay marked as needing a scan. The mark is
    // looked up first, and the removal is called only if there is one.
    int marked = PySet_Contains(c->_fAllNeedsScanInfoKeys, key);
    if (marked < 0 || (marked && Drop(CrossV(c)->RemoveNeedsScanInfoKey(c, key)) < 0)) return -2;
    PyObject *prev = CrossV(c)->UpdateExistingSourceInfo(c, key, info);
    if (!prev) return -2;
    // UpdateExistingSourceInfo returns what was there before, and the new record is compared with
    // that. The outcome is what the caller learns about the change.
    result = r->vtab->IsEquivalent(r, prev, 0);
    Py_DECREF(prev);
    if (result < 0) return -2;
  }
  // t was reset on the active path, because the calls made there may have altered the record; the
  // test is then made afresh.
  if (t < 0) t = transient();
  if (t < 0) return -2;
  if (t) return result;
  PyObject *ser = InfoSerializerOf(self->fInfoCache);
  PyObject *rec = !ser ? nullptr
                  : Py_IS_TYPE(ser, &CBlockFactSerializer_Type)
                      ? reinterpret_cast<CBlockFactSerializer *>(ser)->vtab->SerializedRecordForInfo(
                            reinterpret_cast<CBlockFactSerializer *>(ser), info, 1)
                      : CallM(ser, "SerializedRecordForInfo", {info});
  Py_XDECREF(ser);
  if (!rec) return -2;
  _CSerializedRecordStore *st = PFStore(self);
  int stored = st ? StoreV(st)->StoreSerializedRecord(st, rec, 0) : -1;
  Py_DECREF(rec);
  if (stored < 0) return -2;
  // For an active scope the answer comes from the comparison with the earlier record, otherwise
  // from the serialized store, which is the only place that saw the record.
  return active ? result : stored;
}

// The reverse of the serialization in StoreBlockFact, with the entry's current disk_mtime passed
// on as the record's time. The record is cast without a check, so callers must pass a
// _CSerializedRecord.
PyObject *PF_CreateInfoFromSerializedRecord(PF *self, PyObject *record) {
  PyObject *ser = InfoSerializerOf(self->fInfoCache);
  if (!ser) return nullptr;
  if (!PyObject_TypeCheck(ser, &CBlockFactSerializer_Type)) {
    PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(ser)->tp_name, "CBlockFactSerializer");
    Py_DECREF(ser);
    return nullptr;
  }
  auto *rec = reinterpret_cast<_CSerializedRecord *>(record);
  auto *bs = reinterpret_cast<CBlockFactSerializer *>(ser);
  PyObject *r = bs->vtab->ReadBlockFact(bs, rec->key, self->disk_mtime, rec->incomplete, rec->serialized_data);
  Py_DECREF(ser);
  return r;
}

// Unites the scopes of the serialized store with those of the cross-file data. Updating a set from
// a dict adds the dict's keys, which are the scope names here. None instead of a dict means that
// the cross-file data has nothing for the file.
PyObject *PF_GetScopeNamesInMemory(PF *self, int) {
  _CSerializedRecordStore_GetScopesForLoc_opt o{1, Py_True};
  _CSerializedRecordStore *st = PFStore(self);
  PyObject *set = st ? StoreV(st)->GetScopesForLoc(st, self->loc, 0, &o) : nullptr;
  if (!set) return nullptr;
  _CCrossFileData *c = PFCross(self);
  PyObject *d = c ? CrossV(c)->GetForLocDict(c, self->loc) : nullptr;
  if (!d || (d != Py_None && _PySet_Update(set, d) < 0)) Py_CLEAR(set);
  Py_XDECREF(d);
  return set;
}

// While the file is modified in memory, the names stored in the database do not count. The answer
// is then an empty tuple and not a set, so callers should do no more than iterate over it, measure
// it or test for membership.
PyObject *PF_GetScopeNamesNotInMemory(PF *self, int) {
  if (self->disk_mtime == kFileModifiedInMemoryMtime) return PyTuple_New(0);
  PyObject *mem = PF_GetScopeNamesInMemory(self, 0);
  if (!mem) return nullptr;
  PyObject *r = CallM(self->all_db_scope_names, "difference", {mem});
  Py_DECREF(mem);
  return r;
}

// The same rule as above: for a file modified in memory only the names in memory count. The early
// return also passes on a null with its exception.
PyObject *PF_GetAllScopeNames(PF *self, int) {
  PyObject *mem = PF_GetScopeNamesInMemory(self, 0);
  if (!mem || self->disk_mtime == kFileModifiedInMemoryMtime) return mem;
  PyObject *r = CallM(self->all_db_scope_names, "union", {mem});
  Py_DECREF(mem);
  return r;
}

// Tells how close a scope is, testing the nearest place first: 2 for the cross-file data, 1 for
// the serialized store, 0 for a name known only from the database, -1 for unknown and -2 for an
// error. A scope present in both the cross-file data and the database gives 2.
int PF_GetScopeCacheStatus(PF *self, PyObject *scope, int) {
  _CCrossFileData *c = PFCross(self);
  if (!c) return -2;
  PyObject *d = PyDict_GetItemWithError(c->_fInfoKeysByForLoc, self->loc);
  if (!d && PyErr_Occurred()) return -2;
  if (d) {
    int in = PySequence_Contains(d, scope);
    if (in < 0) return -2;
    if (in) return 2;
  }
  _CSerializedRecordStore *st = PFStore(self);
  if (!st) return -2;
  int64_t n = StoreV(st)->GetRecordCountForScope(st, self->loc, scope, 0, nullptr);
  if (n < 0) return -2;
  if (n > 0) return 1;
  int in = PySequence_Contains(self->all_db_scope_names, scope);
  if (in < 0) return -2;
  return in ? 0 : -1;
}

// ===========================================================================
// Python-visible forms.

#define IC_FORM(name) PyObject *name(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
// Declares kw and a in the wrapper that uses it, so it can appear just once in a function, and it
// returns from that function when parsing fails. Optional arguments that were not passed stay null
// in a, which is why the wrappers replace them with None or True.
#define IC_PARSE(fname, nreq, nmax, ...)                                                  \
  static const char *const kw[] = {__VA_ARGS__, nullptr};                                \
  PyObject *a[nmax > 0 ? nmax : 1] = {};                                                  \
  if (tvb::ParseArgs(fname, args, nargs, kwnames, kw, nreq, nmax, a) < 0) return nullptr;
#define IC_NOARG(fname) \
  if (tvb::NoArgs(fname, nargs, kwnames) < 0) return nullptr;
#define IMPL AsImpl(self)

// The wrappers go through the virtual table like the C++ callers. They pass 1 as the last argument
// where code in this file passes 0; the implementations shown here ignore that argument.
IC_FORM(PyImpl_destroy_impl) { IC_NOARG("_destroy_impl") return IV(IMPL)->_destroy_impl(IMPL, 1); }
IC_FORM(PyImpl_CB_ImportResolutionChanged) {
  IC_NOARG("__CB_ImportResolutionChanged") return IV(IMPL)->__CB_ImportResolutionChanged(IMPL, 1);
}
IC_FORM(PyImpl_CB_ScopesChanged) {
  IC_PARSE("__CB_ScopesChanged", 2, 2, "ana", "scopes")
  return IV(IMPL)->__CB_ScopesChanged(IMPL, a[0], a[1], 1);
}
IC_FORM(PyImpl_CB_SavableSavePoint) {
  IC_PARSE("__CB_SavableSavePoint", 2, 2, "savable", "not_modified")
  return IV(IMPL)->__CB_SavableSavePoint(IMPL, a[0], a[1], 1);
}
IC_FORM(PyImpl_CB_ExternalChanges) {
  IC_PARSE("__CB_ExternalChanges", 2, 2, "s_mgr", "locs_changed")
  return IV(IMPL)->__CB_ExternalChanges(IMPL, a[0], a[1], 1);
}
IC_FORM(PyImpl_CB_NeedsScanKeysUpdated) {
  IC_PARSE("__CB_NeedsScanKeysUpdated", 3, 3, "cross_data", "added_set", "removed_set")
  return IV(IMPL)->__CB_NeedsScanKeysUpdated(IMPL, a[0], a[1], a[2], 1);
}
IC_FORM(PyImpl_DbgGetPerFileDict) { IC_NOARG("_DbgGetPerFileDict") return IV(IMPL)->_DbgGetPerFileDict(IMPL, 1); }
IC_FORM(PyImpl_DbgGetCrossFileData) {
  IC_NOARG("_DbgGetCrossFileData") return IV(IMPL)->_DbgGetCrossFileData(IMPL, 1);
}
IC_FORM(PyImpl_MaybeDiscardPerFile) {
  IC_PARSE("MaybeDiscardPerFile", 1, 1, "loc")
  return IV(IMPL)->MaybeDiscardPerFile(IMPL, a[0], 1);
}
IC_FORM(PyImpl_GetPerFile) {
  IC_PARSE("_GetPerFile", 2, 2, "loc", "create")
  return IV(IMPL)->_GetPerFile(IMPL, a[0], a[1], 1);
}
IC_FORM(PyImpl_SetScanNames) {
  IC_PARSE("SetScanNames", 1, 1, "scan_names")
  return IV(IMPL)->SetScanNames(IMPL, a[0], 1);
}
IC_FORM(PyImpl_AddPrimaryFileToChangedDict) {
  IC_PARSE("_AddPrimaryFileToChangedDict", 1, 1, "changed")
  return IV(IMPL)->_AddPrimaryFileToChangedDict(IMPL, a[0], 1);
}
IC_FORM(PyImpl_EmitScopesModified) {
  IC_PARSE("_EmitScopesModified", 1, 2, "info_changed_dict", "incomplete_changed_dict")
  return IV(IMPL)->_EmitScopesModified(IMPL, a[0], a[1] ? a[1] : Py_None, 1);
}
IC_FORM(PyImpl_AddDepKeysToNeedsScan) {
  IC_PARSE("_AddDepKeysToNeedsScan", 1, 4, "dep_keys", "needs_scan", "priority", "emit_needs_scan_added")
  return IV(IMPL)->_AddDepKeysToNeedsScan(IMPL, a[0], a[1] ? a[1] : Py_None, a[2] ? a[2] : Py_None,
                                          a[3] ? a[3] : Py_True, 1);
}
IC_FORM(PyImpl_EmitNeedsScanAdded) {
  IC_PARSE("_EmitNeedsScanAdded", 2, 3, "scan_key_set", "whole_files_set", "priority")
  return IV(IMPL)->_EmitNeedsScanAdded(IMPL, a[0], a[1], a[2] ? a[2] : Py_None, 1);
}
IC_FORM(PyImpl_WritePerFileToDatabase) {
  IC_PARSE("_WritePerFileToDatabase", 1, 1, "per_file")
  if (ArgType(a[0], &_CPerFileEntry_Type, "per_file") < 0) return nullptr;
  return IV(IMPL)->_WritePerFileToDatabase(IMPL, a[0], 1);
}
IC_FORM(PyImpl_ChangeScansDone) {
  IC_PARSE("ChangeScansDone", 3, 4, "loc", "scan_name", "done", "mtime")
  return IV(IMPL)->ChangeScansDone(IMPL, a[0], a[1], a[2], a[3] ? a[3] : Py_None, 1);
}
IC_FORM(PyImpl_Clear) { IC_NOARG("Clear") return IV(IMPL)->Clear(IMPL, 1); }
IC_FORM(PyImpl_ClearFiles) {
  IC_PARSE("ClearFiles", 2, 2, "loc_seq", "clear_db")
  return IV(IMPL)->ClearFiles(IMPL, a[0], a[1], 1);
}
// Calls the implementation directly, unlike its neighbours, because the table's entry for it has
// no parameter for output.
IC_FORM(PyImpl_PrintCacheUse) {
  IC_PARSE("_PrintCacheUse", 0, 1, "output")
  return Impl_PrintCacheUse(IMPL, a[0] ? a[0] : Py_None, 1);
}
IC_FORM(PyImpl_DiscardBlockFact) {
  IC_PARSE("__DiscardBlockFact", 4, 4, "per_file", "scope_name_seq", "scopes_changed", "remove_if_empty")
  if (ArgType(a[0], &_CPerFileEntry_Type, "per_file") < 0) return nullptr;
  return IV(IMPL)->__DiscardBlockFact(IMPL, a[0], a[1], a[2], a[3], 1);
}
IC_FORM(PyImpl_AddInstanceScopesToDiscard) {
  IC_PARSE("_AddInstanceScopesToDiscard", 1, 1, "scope_name_list")
  return IV(IMPL)->_AddInstanceScopesToDiscard(IMPL, a[0], 1);
}
IC_FORM(PyImpl_ScheduleIdle) { IC_NOARG("_ScheduleIdle") return IV(IMPL)->_ScheduleIdle(IMPL, 1); }
IC_FORM(PyImpl_DoIdle) { IC_NOARG("_DoIdle") return IV(IMPL)->_DoIdle(IMPL, 1); }
IC_FORM(PyImpl_ScheduleWriteTimeout) {
  IC_NOARG("_ScheduleWriteToDatabaseTimeout") return IV(IMPL)->_ScheduleWriteToDatabaseTimeout(IMPL, 1);
}
IC_FORM(PyImpl_CancelWriteTimeout) {
  IC_NOARG("_CancelWriteToDatabaseTimeout") return IV(IMPL)->_CancelWriteToDatabaseTimeout(IMPL, 1);
}
IC_FORM(PyImpl_CB_WriteTimeout) {
  IC_NOARG("_CB_WriteToDatabaseTimeout") return IV(IMPL)->_CB_WriteToDatabaseTimeout(IMPL, 1);
}
IC_FORM(PyImpl_CB_ExternalDatabaseChanged) {
  IC_PARSE("_CB_ExternalDatabaseChanged", 2, 2, "db", "changed_loc_set")
  return IV(IMPL)->_CB_ExternalDatabaseChanged(IMPL, a[0], a[1], 1);
}
PyObject *PyImpl_NotYet(PyObject *, PyObject *, PyObject *) { return NotImpl(); }

#define NY(name) {name, reinterpret_cast<PyCFunction>(PyImpl_NotYet), METH_VARARGS | METH_KEYWORDS, nullptr}
// Methods whose names begin with two underscores are listed with the class prefix that Python adds
// to such names. A handler missing here could not be found by the attribute look-ups in the
// constructor.
PyMethodDef kImplMethods[] = {
    {"_destroy_impl", BF_FASTCALL(PyImpl_destroy_impl), nullptr},
    {"_CInfoCacheImpl__CB_ImportResolutionChanged", BF_FASTCALL(PyImpl_CB_ImportResolutionChanged), nullptr},
    {"_CInfoCacheImpl__CB_ScopesChanged", BF_FASTCALL(PyImpl_CB_ScopesChanged), nullptr},
    {"_CInfoCacheImpl__CB_SavableSavePoint", BF_FASTCALL(PyImpl_CB_SavableSavePoint), nullptr},
    {"_CInfoCacheImpl__CB_ExternalChanges", BF_FASTCALL(PyImpl_CB_ExternalChanges), nullptr},
    {"_CInfoCacheImpl__CB_NeedsScanKeysUpdated", BF_FASTCALL(PyImpl_CB_NeedsScanKeysUpdated), nullptr},
    {"_DbgGetPerFileDict", BF_FASTCALL(PyImpl_DbgGetPerFileDict), nullptr},
    {"_DbgGetCrossFileData", BF_FASTCALL(PyImpl_DbgGetCrossFileData), nullptr},
    {"MaybeDiscardPerFile", BF_FASTCALL(PyImpl_MaybeDiscardPerFile), nullptr},
    {"_GetPerFile", BF_FASTCALL(PyImpl_GetPerFile), " Get file specific info.  Create new one iff create is true. "},
    {"SetScanNames", BF_FASTCALL(PyImpl_SetScanNames), nullptr},
    NY("_GetInfoListToMerge"),
    NY("_GetInfoDictForScope"),
    NY("_IsPrimaryKey"),
    NY("GetMultipleBlockFacts"),
    NY("GetAllScopeNames"),
    NY("_GetSecondaryFiles"),
    {"_AddPrimaryFileToChangedDict", BF_FASTCALL(PyImpl_AddPrimaryFileToChangedDict), nullptr},
    {"_EmitScopesModified", BF_FASTCALL(PyImpl_EmitScopesModified), nullptr},
    {"_AddDepKeysToNeedsScan", BF_FASTCALL(PyImpl_AddDepKeysToNeedsScan), nullptr},
    {"_EmitNeedsScanAdded", BF_FASTCALL(PyImpl_EmitNeedsScanAdded), nullptr},
    NY("_MaybeInvalidateDependantScans"),
    {"_WritePerFileToDatabase", BF_FASTCALL(PyImpl_WritePerFileToDatabase), nullptr},
    NY("GetScansDoneForMultipleFiles"),
    {"ChangeScansDone", BF_FASTCALL(PyImpl_ChangeScansDone), nullptr},
    NY("GetAllImports"),
    NY("_CInfoCacheImpl__GetAllInMemoryImports"),
    NY("GetAllClasses"),
    NY("_CInfoCacheImpl__GetAllInMemoryClasses"),
    {"Clear", BF_FASTCALL(PyImpl_Clear), nullptr},
    {"ClearFiles", BF_FASTCALL(PyImpl_ClearFiles), nullptr},
    {"_PrintCacheUse", BF_FASTCALL(PyImpl_PrintCacheUse), nullptr},
    {"_CInfoCacheImpl__DiscardBlockFact", BF_FASTCALL(PyImpl_DiscardBlockFact), nullptr},
    {"_AddInstanceScopesToDiscard", BF_FASTCALL(PyImpl_AddInstanceScopesToDiscard), nullptr},
    {"_ScheduleIdle", BF_FASTCALL(PyImpl_ScheduleIdle), nullptr},
    {"_DoIdle", BF_FASTCALL(PyImpl_DoIdle), nullptr},
    {"_ScheduleWriteToDatabaseTimeout", BF_FASTCALL(PyImpl_ScheduleWriteTimeout), nullptr},
    {"_CancelWriteToDatabaseTimeout", BF_FASTCALL(PyImpl_CancelWriteTimeout), nullptr},
    {"_CB_WriteToDatabaseTimeout", BF_FASTCALL(PyImpl_CB_WriteTimeout), nullptr},
    {"_CB_ExternalDatabaseChanged", BF_FASTCALL(PyImpl_CB_ExternalDatabaseChanged), nullptr},
    {"_CB_OnIdle", PyImpl_CB_OnIdle, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

#define IM_RO(field, type) {#field, type, offsetof(Impl, field), READONLY, nullptr}
// Python code can read these fields but not assign them; the objects they refer to can still be
// changed. T_OBJECT gives None for a field that is still null, so reading one on a half-built
// cache raises nothing.
PyMemberDef kImplMembers[] = {
    IM_RO(fScanNames, T_OBJECT),
    IM_RO(fLocCache, T_OBJECT),
    IM_RO(_fMaxForAllScopeRead, T_PYSSIZET),
    IM_RO(_fAnaMgr, T_OBJECT),
    IM_RO(fSavableMgr, T_OBJECT),
    IM_RO(fCacheMgr, T_OBJECT),
    IM_RO(_fPerFileDict, T_OBJECT),
    IM_RO(_fCrossFileData, T_OBJECT),
    IM_RO(_fSerializedStore, T_OBJECT),
    IM_RO(_fMergedInfoCache, T_OBJECT),
    {"_CInfoCacheImpl__fSecondaryFiles", T_OBJECT, offsetof(Impl, __fSecondaryFiles), READONLY, nullptr},
    IM_RO(_fReverseSecondaryFiles, T_OBJECT),
    {"_CInfoCacheImpl__fIdleCallbackTag", T_OBJECT, offsetof(Impl, __fIdleCallbackTag), READONLY, nullptr},
    IM_RO(_fTimeoutForWriteToDatabase, T_OBJECT),
    IM_RO(fInfoSerializer, T_OBJECT),
    IM_RO(fLog, T_OBJECT),
    {nullptr, 0, 0, 0, nullptr},
};

// Per-file entry forms.
IC_FORM(PyPF_StoreBlockFact) {
  IC_PARSE("StoreBlockFact", 1, 1, "info")
  if (ArgType(a[0], &CBlockFact_Type, "info") < 0) return nullptr;
  int r = PF_StoreBlockFact(AsPF(self), a[0], 1);
  // Every negative result is an error here. The wrapper for GetScopeCacheStatus must test for -2
  // alone instead, since -1 is one of its regular answers.
  if (r < 0) return nullptr;
  return PyLong_FromLong(r);
}
IC_FORM(PyPF_InMemory) { IC_NOARG("GetScopeNamesInMemory") return PF_GetScopeNamesInMemory(AsPF(self), 1); }
IC_FORM(PyPF_NotInMemory) { IC_NOARG("GetScopeNamesNotInMemory") return PF_GetScopeNamesNotInMemory(AsPF(self), 1); }
IC_FORM(PyPF_AllScopeNames) { IC_NOARG("GetAllScopeNames") return PF_GetAllScopeNames(AsPF(self), 1); }
IC_FORM(PyPF_CacheStatus) {
  IC_PARSE("GetScopeCacheStatus", 1, 1, "scope")
  int r = PF_GetScopeCacheStatus(AsPF(self), a[0], 1);
  if (r == -2) return nullptr;
  return PyLong_FromLong(r);
}

// A separate table for the entry's methods defined in this file; PerFileMoreMethods hands it out.
// The null entry at the end marks where a reader of the table has to stop.
PyMethodDef kPFMoreMethods[] = {
    {"StoreBlockFact", BF_FASTCALL(PyPF_StoreBlockFact), nullptr},
    {"GetScopeNamesInMemory", BF_FASTCALL(PyPF_InMemory), nullptr},
    {"GetScopeNamesNotInMemory", BF_FASTCALL(PyPF_NotInMemory), nullptr},
    {"GetScopeCacheStatus", BF_FASTCALL(PyPF_CacheStatus), nullptr},
    {"GetAllScopeNames", BF_FASTCALL(PyPF_AllScopeNames), nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyObject *PyAddToChangedDict(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  IC_PARSE("_AddToChangedDict", 3, 3, "changed_dict", "loc", "scope")
  if (!PyDict_Check(a[0])) {
    // AddToChangedDict uses the dict functions of the C API on its first argument without a check,
    // so the Python form has to refuse other types. _AddToNeedsScan needs no such test, as it
    // calls add by name.
    tvb::RaiseExpected("dict", a[0]);
    return nullptr;
  }
  if (AddToChangedDict(a[0], a[1], a[2]) < 0) return nullptr;
  return None();
}

PyObject *PyAddToNeedsScan(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  IC_PARSE("_AddToNeedsScan", 5, 5, "needs_scan_set", "loc", "scope_name", "scan_name", "all_scopes_seen")
  if (AddToNeedsScan(a[0], a[1], a[2], a[3], a[4]) < 0) return nullptr;
  return None();
}

}  // namespace

PyMethodDef kInfoCacheImplFunctions[] = {
    {"_AddToChangedDict", BF_FASTCALL(PyAddToChangedDict), nullptr},
    {"_AddToNeedsScan", BF_FASTCALL(PyAddToNeedsScan), nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Fills the tables through which the methods of both classes are called and sets the cache type's
// constructor, methods and members. PyType_Ready turns tp_methods and tp_members into attributes,
// so this has to run before the type is made ready.
void FillInfoCacheImplVtab() {
  CInfoCacheImpl_vtab &v = gCInfoCacheImplVtab;
  v.base.GetDiskMTime = Impl_GetDiskMTime;
  v.base.GetDiskModTimeUsed = Impl_GetDiskModTimeUsed;
  v.base.WriteToDatabase = Impl_WriteToDatabase;
  v.base.Trim = Impl_Trim;
  v._destroy_impl = Impl_destroy_impl;
  v.__CB_ImportResolutionChanged = NoOp0;
  v.__CB_ScopesChanged = NoOp2;
  v.__CB_SavableSavePoint = NoOp2;
  v.__CB_ExternalChanges = NoOp2;
  v.__CB_NeedsScanKeysUpdated = Impl_CB_NeedsScanKeysUpdated;
  v._DbgGetPerFileDict = Impl_DbgGetPerFileDict;
  v._DbgGetCrossFileData = Impl_DbgGetCrossFileData;
  v.MaybeDiscardPerFile = Impl_MaybeDiscardPerFile;
  v._GetPerFile = Impl_GetPerFile;
  v.SetScanNames = Impl_SetScanNames;
  v._AddPrimaryFileToChangedDict = Impl_AddPrimaryFileToChangedDict;
  v._EmitScopesModified = Impl_EmitScopesModified;
  v._AddDepKeysToNeedsScan = Impl_AddDepKeysToNeedsScan;
  v._EmitNeedsScanAdded = Impl_EmitNeedsScanAdded;
  v._WritePerFileToDatabase = Impl_WritePerFileToDatabase;
  v.ChangeScansDone = Impl_ChangeScansDone;
  v.Clear = Impl_Clear;
  v.ClearFiles = Impl_ClearFiles;
  // The table's entry takes no output argument, so the lambda supplies None, which means standard
  // output. The plus sign turns the lambda, which captures nothing, into a function pointer that
  // can be cast.
  v._PrintCacheUse = reinterpret_cast<InfoCacheImplFn0>(+[](Impl *self, int) { return Impl_PrintCacheUse(self, Py_None, 0); });
  v.__DiscardBlockFact = Impl_DiscardBlockFact;
  v._AddInstanceScopesToDiscard = Impl_AddInstanceScopesToDiscard;
  v._ScheduleIdle = Impl_ScheduleIdle;
  v._DoIdle = Impl_DoIdle;
  v._ScheduleWriteToDatabaseTimeout = Impl_ScheduleWriteToDatabaseTimeout;
  v._CancelWriteToDatabaseTimeout = Impl_CancelWriteToDatabaseTimeout;
  v._CB_WriteToDatabaseTimeout = Impl_CB_WriteToDatabaseTimeout;
  v._CB_ExternalDatabaseChanged = NoOp2;
  CInfoCacheImpl_Type.tp_init = Impl_init;
  CInfoCacheImpl_Type.tp_methods = kImplMethods;
  CInfoCacheImpl_Type.tp_members = kImplMembers;

  _CPerFileEntry_vtab &p = g_CPerFileEntryVtab;
  p.ClearAllInfo = PF_ClearAllInfo;
  p.DiscardInfoForScannedScopes = PF_DiscardInfoForScannedScopes;
  p.StoreBlockFact = PF_StoreBlockFact;
  p.CreateInfoFromSerializedRecord = PF_CreateInfoFromSerializedRecord;
  p.GetScopeNamesInMemory = PF_GetScopeNamesInMemory;
  p.GetScopeNamesNotInMemory = PF_GetScopeNamesNotInMemory;
  p.GetScopeCacheStatus = PF_GetScopeCacheStatus;
  p.GetAllScopeNames = PF_GetAllScopeNames;
}

PyMethodDef *PerFileMoreMethods() { return kPFMoreMethods; }

}  // namespace blockfact
