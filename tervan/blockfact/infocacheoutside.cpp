// The info cache's reactions to outside changes and its whole-file queries.
#include "tervan/blockfact/bf_internal.h"

#include <initializer_list>

namespace blockfact {

namespace {

using Impl = CInfoCacheImpl;
using PF = _CPerFileEntry;

// These casts check nothing, so the object has to be known to be of the right type already, as
// Entry makes sure with NeedType and the Python forms with ArgType.
inline Impl *AsImpl(PyObject *o) { return reinterpret_cast<Impl *>(o); }
inline PF *AsPF(PyObject *o) { return reinterpret_cast<PF *>(o); }
inline PyObject *O(void *p) { return reinterpret_cast<PyObject *>(p); }
inline CInfoCacheImpl_vtab *IV(Impl *self) { return reinterpret_cast<CInfoCacheImpl_vtab *>(self->base.base.vtab); }
// The stores a cache or a per-file entry holds (null with TypeError for one
// never initialised).
inline _CSerializedRecordStore *StoreOf(PyObject *o) {
  return Held<_CSerializedRecordStore>(o, &_CSerializedRecordStore_Type);
}
inline _CSerializedRecordStore_vtab *SV(_CSerializedRecordStore *s) {
  return reinterpret_cast<_CSerializedRecordStore_vtab *>(s->base.vtab);
}
inline _CCrossFileData *CrossOf(PyObject *o) { return Held<_CCrossFileData>(o, &_CCrossFileData_Type); }
inline _CCrossFileData_vtab *CV(_CCrossFileData *c) { return reinterpret_cast<_CCrossFileData_vtab *>(c->base.vtab); }

// Turns an owned call result into a status: null gives -1 with the exception left set, and
// anything else is released and gives 0. That suits slots whose result object carries no
// information.
int Drop(PyObject *r) {
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

// Calls a method by name with borrowed arguments and returns a new reference, or null with an
// exception. The array has room for the receiver and seven arguments, so a longer list needs a
// bigger array.
PyObject *CallM(PyObject *obj, const char *name, std::initializer_list<PyObject *> args = {}) {
  PyObject *a[8];
  size_t n = 0;
  a[n++] = obj;
  for (PyObject *x : args) a[n++] = x;
  return PyObject_VectorcallMethod(S(name), a, n, nullptr);
}

// A file without an entry gives null with no exception, which callers treat as nothing to do. The
// entry belongs to the dict, so a caller that runs code able to change the dict must take its own
// reference first.
PyObject *Entry(Impl *self, PyObject *loc) {  // borrowed, or null (check PyErr_Occurred)
  if (NeedDict(self->_fPerFileDict) < 0) return nullptr;
  PyObject *e = PyDict_GetItemWithError(self->_fPerFileDict, loc);
  if (e && NeedType(e, &_CPerFileEntry_Type) < 0) return nullptr;
  return e;
}

// Returns a new set holding just the item, or null with the exception set if either step fails.
PyObject *Set1(PyObject *item) {
  PyObject *s = PySet_New(nullptr);
  if (s && PySet_Add(s, item) < 0) Py_CLEAR(s);
  return s;
}

// ===========================================================================
// Reactions to outside changes.

PyObject *CB_ScopesChanged(Impl *self, PyObject *ana, PyObject *scopes, int) {
  // A file the cache has no entry for is ignored. Otherwise the entry's scans are marked undone,
  // the scanned keys of the changed scopes are queued for a new scan, and listeners are told
  // through _EmitNeedsScanAdded, in that order.
  PyObject *loc = PyObject_GetAttrString(ana, "fLocation");
  if (!loc) return nullptr;
  PyObject *e = Entry(self, loc);
  if (!e) {
    Py_DECREF(loc);
    return PyErr_Occurred() ? nullptr : None();
  }
  // Entry gave a borrowed reference; this one keeps pf valid through the calls below, which may
  // reach back into the cache.
  Py_INCREF(e);
  PF *pf = AsPF(e);
  // All of these start as null so that the shared exit can release whatever was made so far. The
  // inner braces end the scope of later locals before the out label, because C++ forbids a goto
  // that enters the scope of an initialised variable.
  PyObject *res = nullptr, *whole = nullptr, *keys = nullptr, *scope_set = nullptr;
  {
    PyObject *lc = PyObject_GetAttrString(ana, "fLogicalCache");
    PyObject *matched = lc ? PyObject_GetAttrString(lc, "fMatchedDiskMTime") : nullptr;
    Py_XDECREF(lc);
    if (!matched) goto out;
    PyObject *cur = PyFloat_FromDouble(pf->disk_mtime);
    int same = cur ? Eq(matched, cur) : -1;
    Py_XDECREF(cur);
    Py_DECREF(matched);
    if (same < 0) goto out;
    // Equal times mean the entry already describes the file the analysis matched. The in-memory
    // marker is excepted: two different unsaved states carry the same marker, so equality there
    // says nothing about the content.
    if (same && pf->disk_mtime != kFileModifiedInMemoryMtime) {
      res = None();
      goto out;
    }
  }
  {
    PyObject *empty = PyUnicode_FromString("");
    int rc = empty ? Drop(pf->vtab->SetScansDone(pf, empty, 0)) : -1;
    Py_XDECREF(empty);
    if (rc) goto out;
  }
  scope_set = PySet_New(scopes);
  if (!scope_set) goto out;
  {
    // The wildcard stands for the whole file, so its presence passes {loc} to the emit as the
    // second set; with named scopes only, that set is empty.
    int star = PySet_Contains(scope_set, *gNf.kWildcardScope);
    if (star < 0) goto out;
    whole = star ? Set1(loc) : PySet_New(nullptr);
    if (!whole) goto out;
  }
  {
    _CCrossFileData *c = CrossOf(self->_fCrossFileData);
    if (!c) goto out;
    _CCrossFileData_ScopesScans_opt o{1, scope_set, Py_None};
    keys = CV(c)->GetScannedLocInfoKeys(c, loc, &o);
    if (!keys || Drop(CV(c)->AddNeedsScanInfoKeySet(c, keys)) < 0) goto out;
    // Checks that the keys just added are all in the pending set, by subtracting the one from the
    // other. For example, keys {a, b} against pending {a, b, c} leave nothing and pass, while
    // pending {a, c} would leave b and raise. The size is read before the difference is released.
    if (AssertOn()) {
      PyObject *missing = PyNumber_Subtract(keys, c->_fAllNeedsScanInfoKeys);
      if (!missing) goto out;
      Py_ssize_t n = PySet_GET_SIZE(missing);
      Py_DECREF(missing);
      if (n) {
        tvb::RaiseAssertion();
        goto out;
      }
    }
    PyObject *prio = PyLong_FromLong(1);
    int rc = prio ? Drop(IV(self)->_EmitNeedsScanAdded(self, keys, whole, prio, 0)) : -1;
    Py_XDECREF(prio);
    if (rc) goto out;
  }
  res = None();
out:
  Py_DECREF(e);
  Py_DECREF(loc);
  Py_XDECREF(whole);
  Py_XDECREF(keys);
  Py_XDECREF(scope_set);
  return res;
}

// Brings the entry's time in line with a savable at a save point: the last known file time if it
// is unmodified, or the in-memory marker if it has unsaved changes. Keys that this makes stale are
// then announced for scanning.
PyObject *CB_SavableSavePoint(Impl *self, PyObject *savable, PyObject *not_modified, int) {
  PyObject *loc = PyObject_GetAttrString(savable, "fLocation");
  if (!loc) return nullptr;
  // Asked with Py_False, the lookup may answer None for a file without an entry. Both null and
  // None are handed on as they are, with their reference, since they already are the right result
  // for this callback.
  PyObject *e = IV(self)->_GetPerFile(self, loc, Py_False, 0);
  PyObject *res = nullptr;
  if (!e || e == Py_None) {
    res = e;
    Py_DECREF(loc);
    return res;
  }
  PF *pf = AsPF(e);
  {
    PyObject *done = CallM(savable, "_GetInitialReadCompleted");
    int d = done ? PyObject_IsTrue(done) : -1;
    Py_XDECREF(done);
    if (d < 0) goto out;
    // Until the first read has finished, the savable's state says nothing reliable about the file,
    // so the entry keeps its time.
    if (!d) {
      res = None();
      goto out;
    }
    int nm = PyObject_IsTrue(not_modified);
    if (nm < 0) goto out;
    double t = kFileModifiedInMemoryMtime;
    if (nm) {
      PyObject *lk = CallM(savable, "_GetLastKnownModTime");
      if (!lk) goto out;
      t = PyFloat_AsDouble(lk);
      Py_DECREF(lk);
      // A time of -1.0 is also what a failed conversion returns, so only a pending exception tells
      // the two apart.
      if (t == -1.0 && PyErr_Occurred()) goto out;
    }
    // Nothing changes when the entry already has this time. A second save point with unsaved edits
    // ends here, for instance, because both carry the in-memory marker.
    if (pf->disk_mtime == t) {
      res = None();
      goto out;
    }
    // Records still only in the database are read in before the entry moves to the in-memory time.
    // The order matters: if the read fails, the callback leaves with the entry's time untouched.
    if (t == kFileModifiedInMemoryMtime) {
      _CSerializedRecordStore *st = StoreOf(self->_fSerializedStore);
      if (!st || Drop(SV(st)->ReadUnreadRecordsFromDb(st, loc, 0)) < 0) goto out;
    }
    // UpdateDiskMtime fills this set with the keys that need a scan. If it stays empty there is
    // nothing to announce and the emit is skipped.
    PyObject *keys = PySet_New(nullptr);
    if (!keys) goto out;
    int rc = Drop(pf->vtab->UpdateDiskMtime(pf, keys, t));
    if (rc == 0 && PySet_GET_SIZE(keys) > 0) {
      PyObject *none = PySet_New(nullptr);
      rc = none ? Drop(IV(self)->_EmitNeedsScanAdded(self, keys, none, Py_None, 0)) : -1;
      Py_XDECREF(none);
    }
    Py_DECREF(keys);
    if (rc) goto out;
  }
  res = None();
out:
  Py_DECREF(e);
  Py_DECREF(loc);
  return res;
}

// Works in two passes over the changed locations: the first picks out those the cache has entries
// for, the second updates the entries whose time really differs. One emit then covers all of them,
// and a change touching no held file ends without any.
PyObject *CB_ExternalChanges(Impl *self, PyObject *, PyObject *changed, int) {
  PyObject *held = PySet_New(nullptr);
  if (!held) return nullptr;
  PyObject *locs = PyMapping_Keys(changed);
  int rc = locs ? 0 : -1;
  for (Py_ssize_t i = 0; rc == 0 && i < PyList_GET_SIZE(locs); i++) {
    PyObject *e = Entry(self, PyList_GET_ITEM(locs, i));
    if (e) rc = PySet_Add(held, PyList_GET_ITEM(locs, i));
    else if (PyErr_Occurred()) rc = -1;
  }
  Py_XDECREF(locs);
  PyObject *keys = nullptr;
  if (rc == 0 && PySet_GET_SIZE(held) > 0) {
    keys = PySet_New(nullptr);
    PyObject *list = keys ? PySequence_List(held) : nullptr;
    if (!list) rc = -1;
    for (Py_ssize_t i = 0; rc == 0 && i < PyList_GET_SIZE(list); i++) {
      PyObject *loc = PyList_GET_ITEM(list, i);
      // The entry is looked up again because updating an earlier file may have removed it; a
      // location that has gone is skipped. On a real error rc stops the loop at its next test.
      PyObject *e = Entry(self, loc);
      if (!e) {
        if (PyErr_Occurred()) rc = -1;
        continue;
      }
      PF *pf = AsPF(e);
      // Unsaved content in memory takes precedence over what happened on disk, so such an entry
      // keeps its marker. Its location stays in held all the same and is part of the emit.
      if (pf->disk_mtime == kFileModifiedInMemoryMtime) continue;
      // Each value in changed is a sequence whose item at index 1 is the new time.
      PyObject *pair = PyObject_GetItem(changed, loc);
      PyObject *nt = pair ? PySequence_GetItem(pair, 1) : nullptr;
      Py_XDECREF(pair);
      double t = nt ? PyFloat_AsDouble(nt) : -1.0;
      Py_XDECREF(nt);
      if (!nt || (t == -1.0 && PyErr_Occurred())) {
        rc = -1;
        break;
      }
      // Any negative time is folded into the one marker for a missing file, so that the comparison
      // below and the entry see a single value for it.
      if (t < 0) t = kFileDoesNotExistMtime;
      // A missing file is always passed on, even if the entry already has that marker. For an
      // existing file, an entry at 100.0 is left alone by a reported 100.0 and updated by 120.0.
      if (t == kFileDoesNotExistMtime || t != pf->disk_mtime) {
        // The entry is only borrowed from the dict, so it is held while the update runs in case
        // that drops it.
        Py_INCREF(e);
        rc = Drop(pf->vtab->UpdateDiskMtime(pf, keys, t));
        Py_DECREF(e);
      }
    }
    Py_XDECREF(list);
    if (rc == 0) {
      // This emit runs even when no key was collected, since held itself carries the changed
      // locations. It uses priority 2, where a change of scopes uses 1.
      PyObject *prio = PyLong_FromLong(2);
      rc = prio ? Drop(IV(self)->_EmitNeedsScanAdded(self, keys, held, prio, 0)) : -1;
      Py_XDECREF(prio);
    }
  }
  Py_XDECREF(keys);
  Py_DECREF(held);
  return rc ? nullptr : None();
}

// The number of the file's records waiting to be written (-1 with an
// exception set).
Py_ssize_t RecordsToWrite(Impl *self, PyObject *loc) {
  _CSerializedRecordStore *st = StoreOf(self->_fSerializedStore);
  if (!st) return -1;
  _CSerializedRecordStore_GetToWriteCount_opt o{1, loc};
  PyObject *n = SV(st)->GetToWriteCount(st, 0, &o);
  if (!n) return -1;
  Py_ssize_t count = PyLong_AsSsize_t(n);
  Py_DECREF(n);
  return count;
}

// Empties the entries of files whose database contents changed elsewhere and reports each as
// changed in full, under the wildcard scope. Locations without an entry are passed over, and the
// report goes out once, after the loop.
PyObject *CB_ExternalDatabaseChanged(Impl *self, PyObject *, PyObject *locs, int) {
  PyObject *changed = PyDict_New();
  if (!changed) return nullptr;
  PyObject *list = PySequence_List(locs);
  int rc = list ? 0 : -1;
  for (Py_ssize_t i = 0; rc == 0 && i < PyList_GET_SIZE(list); i++) {
    PyObject *e = Entry(self, PyList_GET_ITEM(list, i));
    if (!e) {
      if (PyErr_Occurred()) rc = -1;
      continue;
    }
    PF *pf = AsPF(e);
    // Only entries with a valid on-disk time or the missing-file marker go on. Others, such as
    // files with unsaved changes, keep what they hold.
    if (!(ValidOnDiskMtime(pf->disk_mtime) || pf->disk_mtime == kFileDoesNotExistMtime)) continue;
    Py_INCREF(e);
    // Records of the file that this process made and has not written yet
    // go to the database before the entry is emptied: another process's
    // write of the file holds none of them, and the scans that made them
    // count as done. While the database refuses them, the entry is left as
    // it is, with its records still to be written.
    if (ValidOnDiskMtime(pf->disk_mtime)) {
      // With 3 records pending, a write that brings the count to 0 lets the entry be emptied,
      // while one that leaves any behind keeps it. A negative count is an error from
      // RecordsToWrite and ends the loop through rc.
      Py_ssize_t pending = RecordsToWrite(self, pf->loc);
      if (pending > 0) {
        rc = Drop(IV(self)->_WritePerFileToDatabase(self, e, 0));
        if (rc == 0) pending = RecordsToWrite(self, pf->loc);
      }
      if (rc == 0 && pending < 0) rc = -1;
      if (rc || pending > 0) {
        Py_DECREF(e);
        continue;
      }
    }
    // The flag is already set when ClearAllInfo runs, and the location is added to the report only
    // once the clearing has succeeded.
    pf->fDatabaseChanged = 1;
    rc = Drop(pf->vtab->ClearAllInfo(pf));
    PyObject *star = rc ? nullptr : Set1(*gNf.kWildcardScope);
    if (!rc) rc = star ? PyDict_SetItem(changed, pf->loc, star) : -1;
    Py_XDECREF(star);
    Py_DECREF(e);
  }
  Py_XDECREF(list);
  if (rc == 0 && PyDict_GET_SIZE(changed)) rc = Drop(IV(self)->_EmitScopesModified(self, changed, Py_None, 0));
  Py_DECREF(changed);
  return rc ? nullptr : None();
}

PyObject *CB_ImportResolutionChanged(Impl *self, int) {
  // Both directions of the secondary-file relation are dropped together, so that neither keeps a
  // link the other has lost. The reverse one is checked first because it need not be a dict.
  PyDict_Clear(self->__fSecondaryFiles);
  if (PyDict_Check(self->_fReverseSecondaryFiles)) PyDict_Clear(self->_fReverseSecondaryFiles);
  return None();
}

// ===========================================================================
// Whole-file queries.

PyObject *GetAllScopeNamesImpl(Impl *self, PyObject *loc, int inst, int secondary) {
  // Asked with Py_True, the lookup has to give a real entry: the result is used without a test for
  // None.
  PyObject *e = IV(self)->_GetPerFile(self, loc, Py_True, 0);
  if (!e) return nullptr;
  PyObject *names = AsPF(e)->vtab->GetAllScopeNames(AsPF(e), 0);
  Py_DECREF(e);
  // Names are gathered in a set of their own, so adding those of secondary files does not alter
  // what the entry returned.
  PyObject *set = names ? PySet_New(names) : nullptr;
  Py_XDECREF(names);
  if (!set) return nullptr;
  if (secondary) {
    PyObject *secs = IV(self)->_GetSecondaryFiles(self, loc, 0);
    if (!secs) {
      Py_DECREF(set);
      return nullptr;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(secs); i++) {
      // The inner call passes 0 for both flags. Secondary files of secondary files are therefore
      // not followed, which also rules out endless recursion, and their instance scopes stay out
      // even when the caller asked for instance scopes.
      PyObject *more = GetAllScopeNamesImpl(self, PyTuple_GET_ITEM(secs, i), 0, 0);
      if (!more || _PySet_Update(set, more) < 0) {
        Py_XDECREF(more);
        Py_DECREF(secs);
        Py_DECREF(set);
        return nullptr;
      }
      Py_DECREF(more);
    }
    Py_DECREF(secs);
  }
  if (inst) return set;
  // The filtered names go to a second set because a Python set must not change size while it is
  // being iterated.
  PyObject *out = PySet_New(nullptr);
  PyObject *it = out ? PyObject_GetIter(set) : nullptr;
  PyObject *name;
  int rc = it ? 0 : -1;
  while (rc == 0 && (name = PyIter_Next(it))) {
    int is_inst = gNf.IsInstanceScope(name, 0);
    if (is_inst < 0) rc = -1;
    else if (!is_inst) rc = PySet_Add(out, name);
    Py_DECREF(name);
  }
  // PyIter_Next returns null both at the end and on failure, so the exception state has to be
  // checked after the loop.
  if (rc == 0 && PyErr_Occurred()) rc = -1;
  Py_XDECREF(it);
  Py_DECREF(set);
  if (rc) Py_CLEAR(out);
  return out;
}

PyObject *Impl_GetAllScopeNames(Impl *self, PyObject *loc, int) { return GetAllScopeNamesImpl(self, loc, 0, 0); }

// The first scan name is the primary one. Returns a new reference, and fails with an exception if
// there are no scan names.
PyObject *PrimaryName(Impl *self) { return PySequence_GetItem(self->fScanNames, 0); }

// Lists (location, scope, imports) for the scopes known to the record store or to the cross-file
// data. Each scope's serialized record is preferred; without one, the imports are extracted from
// the live source info. Scopes with no imports are left out of the result.
PyObject *InMemoryImports(Impl *self, PyObject *per_file, int) {
  PF *pf = AsPF(per_file);
  _CSerializedRecordStore *st = StoreOf(self->_fSerializedStore);
  _CCrossFileData *c = st ? CrossOf(self->_fCrossFileData) : nullptr;
  if (!c) return nullptr;
  _CSerializedRecordStore_GetScopesForLoc_opt so{1, Py_True};
  PyObject *scopes = SV(st)->GetScopesForLoc(st, pf->loc, 0, &so);
  PyObject *more = scopes ? CV(c)->GetScopesWithExistingInfo(c, pf->loc, 0, nullptr) : nullptr;
  PyObject *primary = more ? PrimaryName(self) : nullptr;
  PyObject *out = primary ? PyList_New(0) : nullptr;
  int rc = out && _PySet_Update(scopes, more) == 0 ? 0 : -1;
  // The two sources may name the same scope, and the union above makes sure it is looked up only
  // once.
  PyObject *list = rc ? nullptr : PySequence_List(scopes);
  if (!rc && !list) rc = -1;
  auto *ser = reinterpret_cast<CBlockFactSerializer *>(self->fInfoSerializer);
  for (Py_ssize_t i = 0; rc == 0 && i < PyList_GET_SIZE(list); i++) {
    PyObject *scope = PyList_GET_ITEM(list, i);
    // The same location and scope fill both halves of the key, so this is the scope's own fact
    // under the primary scan name.
    PyObject *key = O(BlockFactKey(pf->loc, scope, primary, pf->loc, scope, 0));
    if (!key) {
      rc = -1;
      break;
    }
    _CSerializedRecordStore_Lookup_opt lo{2, 0, 1};
    PyObject *rec = SV(st)->LookupSerializedRecord(st, key, 0, &lo);
    PyObject *imp = nullptr;
    if (!rec) {
      rc = -1;
    } else if (rec != Py_None) {
      if (NeedType(rec, &_CSerializedRecord_Type) < 0) rc = -1;
      else imp = NewRef(reinterpret_cast<_CSerializedRecord *>(rec)->import_ibytes);
    } else {
      PyObject *info = CV(c)->LookupExistingSourceInfo(c, key);
      if (!info) {
        rc = -1;
      } else if (info != Py_None) {
        PyObject *pair = ser->vtab->_ExtractClassesAndImports(ser, info, 0);
        if (!pair) rc = -1;
        else imp = NewRef(PyTuple_GET_ITEM(pair, 1));
        Py_XDECREF(pair);
      }
      Py_XDECREF(info);
    }
    Py_XDECREF(rec);
    if (rc == 0 && imp && imp != Py_None && PyObject_Length(imp) > 0) {
      PyObject *t = PyTuple_Pack(3, pf->loc, scope, imp);
      rc = tvb::AppendNew(out, t);
    }
    Py_XDECREF(imp);
    Py_DECREF(key);
  }
  Py_XDECREF(list);
  Py_XDECREF(scopes);
  Py_XDECREF(more);
  Py_XDECREF(primary);
  if (rc) Py_CLEAR(out);
  return out;
}

PyObject *GetBlockFact(Impl *self, PyObject *loc, PyObject *scope, int merge_secondary) {
  CInfoCache_GetBlockFact_opt o{1, merge_secondary, nullptr};
  return InfoCacheVtab(&self->base)->GetBlockFact(&self->base, loc, scope, 0, &o);
}

// Lists (location, info bytes) for classes among the scopes in memory. Module and instance scopes
// are skipped. A scope's own fact decides if there is one; otherwise the class is sought in the
// parent's type_equivs.
PyObject *InMemoryClasses(Impl *self, PyObject *per_file, int) {
  PF *pf = AsPF(per_file);
  PyObject *names = pf->vtab->GetScopeNamesInMemory(pf, 0);
  PyObject *list = names ? PySequence_List(names) : nullptr;
  Py_XDECREF(names);
  PyObject *out = list ? PyList_New(0) : nullptr;
  int rc = out ? 0 : -1;
  const char ck = *gNf.kClassKind;
  for (Py_ssize_t i = 0; rc == 0 && i < PyList_GET_SIZE(list); i++) {
    PyObject *scope = PyList_GET_ITEM(list, i);
    int top = namefacts::IsTopLevelModuleScope(scope);
    int inst = top == 0 ? gNf.IsInstanceScope(scope, 0) : 0;
    if (top < 0 || inst < 0) {
      rc = -1;
      break;
    }
    if (top || inst) continue;
    PyObject *r = GetBlockFact(self, pf->loc, scope, 0);
    if (!r) {
      rc = -1;
      break;
    }
    // A fact that exists but is not of the class kind adds nothing, and the parent is not
    // consulted. The size test comes before the kind test because the latter reads the first
    // bytes.
    if (r != Py_None) {
      PyObject *ib = reinterpret_cast<CBlockFact *>(r)->scope_ibytes;
      if (PyBytes_Check(ib) && PyBytes_GET_SIZE(ib) > 0 && namefacts::GetInfoBytesKind(PyBytes_AS_STRING(ib)) == ck)
        rc = tvb::AppendNew(out, PyTuple_Pack(2, pf->loc, ib));
      Py_DECREF(r);
      continue;
    }
    Py_DECREF(r);
    PyObject *pl = gNf.ParentAndLeafScopeNames(scope, 0);
    if (!pl) {
      rc = -1;
      break;
    }
    PyObject *parent = PySequence_GetItem(pl, 0), *leaf = parent ? PySequence_GetItem(pl, 1) : nullptr;
    Py_DECREF(pl);
    // The parent is looked up with secondary files merged in, unlike the scope itself above.
    PyObject *prec = leaf ? GetBlockFact(self, pf->loc, parent, 1) : nullptr;
    if (!prec) rc = -1;
    if (rc == 0 && prec != Py_None) {
      // The leaf name loses its indices first, as type_equivs is searched by bare name.
      PyObject *bare = gNf.RemoveAllScopeIndicies(leaf, 0, nullptr);
      PyObject *te = bare ? reinterpret_cast<CBlockFact *>(prec)->type_equivs : nullptr;
      PyObject *ib = te && PyDict_Check(te) ? PyDict_GetItemWithError(te, bare) : nullptr;
      // A null from the dict lookup can mean either a missing name or a failure. Only a failure
      // leaves an exception, and a missing name simply adds no class.
      if (!bare || PyErr_Occurred()) rc = -1;
      if (rc == 0 && ib) {
        PyObject *sep = PyBytes_FromStringAndSize(";", 1);
        PyObject *parts = sep ? gNf.NonNestedSplit(ib, sep, 0, nullptr) : nullptr;
        Py_XDECREF(sep);
        if (!parts) rc = -1;
        // One name may stand for several types joined by semicolons, so each part is tested by
        // itself. Of a class part and a non-class part, only the first is listed.
        for (Py_ssize_t j = 0; rc == 0 && j < PyList_GET_SIZE(parts); j++) {
          PyObject *part = PyList_GET_ITEM(parts, j);
          if (PyBytes_Check(part) && PyBytes_GET_SIZE(part) > 0 &&
              namefacts::GetInfoBytesKind(PyBytes_AS_STRING(part)) == ck)
            rc = tvb::AppendNew(out, PyTuple_Pack(2, pf->loc, part));
        }
        Py_XDECREF(parts);
      }
      Py_XDECREF(bare);
    }
    // The parent fact is released only here because ib is borrowed from its type_equivs and is in
    // use until the split is done.
    Py_XDECREF(prec);
    Py_XDECREF(parent);
    Py_XDECREF(leaf);
  }
  Py_XDECREF(list);
  if (rc) Py_CLEAR(out);
  return out;
}

// Calls a method of the analysis manager's fact database and returns a new reference or null. The
// database is fetched anew on each call; with_primary adds the primary scan name as second
// argument.
PyObject *DbCall(Impl *self, const char *name, PyObject *arg, bool with_primary) {
  PyObject *db = PyObject_GetAttrString(self->_fAnaMgr, "fFactBase");
  if (!db) return nullptr;
  PyObject *r;
  if (with_primary) {
    PyObject *primary = PrimaryName(self);
    r = primary ? CallM(db, name, {arg, primary}) : nullptr;
    Py_XDECREF(primary);
  } else {
    r = CallM(db, name, {arg});
  }
  Py_DECREF(db);
  return r;
}

// Appends the items of any iterable by assigning to the empty slice at the end, so a list of 3 has
// its slice 3:3 replaced. The argument more stays the caller's.
int ExtendBy(PyObject *list, PyObject *more) {
  PyObject *seq = PySequence_List(more);
  if (!seq) return -1;
  Py_ssize_t n = PyList_GET_SIZE(list);
  int rc = PyList_SetSlice(list, n, n, seq);
  Py_DECREF(seq);
  return rc;
}

// A file held in memory may have records that only the database still holds
// (written and then trimmed away, or never read in): its imports come from
// memory first and, for the scopes memory did not answer, from the database,
// or the imports of those scopes would never be followed.
PyObject *Impl_GetAllImports(Impl *self, PyObject *loc_seq, int) {
  PyObject *out = PyList_New(0), *db_locs = out ? PyList_New(0) : nullptr;
  // location -> scopes answered from memory, for files asked of both.
  PyObject *answered = db_locs ? PyDict_New() : nullptr;
  PyObject *it = answered ? PyObject_GetIter(loc_seq) : nullptr;
  PyObject *loc;
  int rc = it ? 0 : -1;
  while (rc == 0 && (loc = PyIter_Next(it))) {
    PyObject *e = IV(self)->_GetPerFile(self, loc, Py_False, 0);
    if (!e) {
      rc = -1;
    } else if (e == Py_None) {
      // No entry means memory knows nothing of the file, so the database alone answers for it.
      rc = PyList_Append(db_locs, loc);
    } else {
      PyObject *m = IV(self)->__GetAllInMemoryImports(self, e, 0);
      rc = m ? ExtendBy(out, m) : -1;
      PyObject *not_mem = rc ? nullptr : AsPF(e)->vtab->GetScopeNamesNotInMemory(AsPF(e), 0);
      if (!rc && !not_mem) rc = -1;
      Py_ssize_t n = rc ? 0 : PyObject_Length(not_mem);
      if (n < 0) rc = -1;
      // A file with all its scopes in memory never reaches the database. One with scopes missing
      // is asked of both, and the scopes memory gave entries for are noted so their database rows
      // can be dropped later.
      if (rc == 0 && n > 0) {
        PyObject *scopes = PySet_New(nullptr);
        for (Py_ssize_t j = 0; scopes && rc == 0 && j < PyList_GET_SIZE(m); j++)
          rc = PySet_Add(scopes, PyTuple_GET_ITEM(PyList_GET_ITEM(m, j), 1));
        if (!scopes || rc || PyDict_SetItem(answered, loc, scopes) < 0 || PyList_Append(db_locs, loc) < 0) rc = -1;
        Py_XDECREF(scopes);
      }
      Py_XDECREF(not_mem);
      Py_XDECREF(m);
    }
    Py_XDECREF(e);
    Py_DECREF(loc);
  }
  if (rc == 0 && PyErr_Occurred()) rc = -1;
  Py_XDECREF(it);
  if (rc == 0 && PyList_GET_SIZE(db_locs) > 0) {
    PyObject *r = DbCall(self, "GetAllImports", db_locs, true);
    if (r && PyDict_GET_SIZE(answered) > 0) {
      // Leave out what memory answered already.
      PyObject *kept = PyList_New(0), *rit = kept ? PyObject_GetIter(r) : nullptr, *entry;
      int krc = rit ? 0 : -1;
      while (krc == 0 && (entry = PyIter_Next(rit))) {
        // If memory gave (F, s1) and the database returns (F, s1) and (F, s2), only the second is
        // kept. Rows of files not in answered, and rows that do not have three items, pass through
        // unfiltered.
        PyObject *t = PySequence_Tuple(entry);
        PyObject *scopes = t && PyTuple_GET_SIZE(t) == 3 ? PyDict_GetItemWithError(answered, PyTuple_GET_ITEM(t, 0))
                                                          : nullptr;
        int have = 0;
        if (!t || PyErr_Occurred()) krc = -1;
        else if (scopes && (have = PySet_Contains(scopes, PyTuple_GET_ITEM(t, 1))) < 0) krc = -1;
        if (krc == 0 && !have) krc = PyList_Append(kept, entry);
        Py_XDECREF(t);
        Py_DECREF(entry);
      }
      if (krc == 0 && PyErr_Occurred()) krc = -1;
      Py_XDECREF(rit);
      Py_DECREF(r);
      // From here r owns either the filtered list or nothing, so the code below treats both paths
      // alike.
      r = krc ? nullptr : kept;
      if (krc) Py_XDECREF(kept);
    }
    rc = r ? ExtendBy(out, r) : -1;
    Py_XDECREF(r);
  }
  Py_XDECREF(answered);
  Py_XDECREF(db_locs);
  if (rc) Py_CLEAR(out);
  return out;
}

PyObject *Impl_GetAllClasses(Impl *self, PyObject *loc_seq, int) {
  PyObject *out = PyList_New(0), *db_locs = out ? PyList_New(0) : nullptr;
  PyObject *it = db_locs ? PyObject_GetIter(loc_seq) : nullptr;
  PyObject *loc;
  int rc = it ? 0 : -1, mixed = 0;
  while (rc == 0 && (loc = PyIter_Next(it))) {
    PyObject *e = IV(self)->_GetPerFile(self, loc, Py_False, 0);
    if (!e) {
      rc = -1;
    } else if (e == Py_None) {
      rc = PyList_Append(db_locs, loc);
    } else {
      PyObject *m = IV(self)->__GetAllInMemoryClasses(self, e, 0);
      rc = m ? ExtendBy(out, m) : -1;
      Py_XDECREF(m);
      PyObject *not_mem = rc ? nullptr : AsPF(e)->vtab->GetScopeNamesNotInMemory(AsPF(e), 0);
      if (!rc && !not_mem) rc = -1;
      if (rc == 0) {
        Py_ssize_t n = PyObject_Length(not_mem);
        if (n < 0) rc = -1;
        else if (n > 0) {
          // The whole file is asked of the database although memory answered in part, so the same
          // class can come back twice. The mixed flag records that duplicates are possible.
          rc = PyList_Append(db_locs, loc);
          mixed = 1;
        }
      }
      Py_XDECREF(not_mem);
    }
    Py_XDECREF(e);
    Py_DECREF(loc);
  }
  if (rc == 0 && PyErr_Occurred()) rc = -1;
  Py_XDECREF(it);
  if (rc == 0 && PyList_GET_SIZE(db_locs) > 0) {
    PyObject *r = DbCall(self, "GetAllClasses", db_locs, true);
    rc = r ? ExtendBy(out, r) : -1;
    Py_XDECREF(r);
    if (rc == 0 && mixed) {
      // Passing through a set removes the duplicates but loses the order, and sorting makes the
      // result repeatable. Entries must therefore be hashable and comparable with each other.
      // Without mixed files the gathered order is kept.
      PyObject *uniq = PySet_New(out);
      PyObject *sorted = uniq ? PySequence_List(uniq) : nullptr;
      Py_XDECREF(uniq);
      if (!sorted || PyList_Sort(sorted) < 0) {
        Py_XDECREF(sorted);
        rc = -1;
      } else {
        Py_SETREF(out, sorted);
      }
    }
  }
  Py_XDECREF(db_locs);
  if (rc) Py_CLEAR(out);
  return out;
}

PyObject *Impl_GetScansDoneForMultipleFiles(Impl *self, PyObject *d, int) {
  // The Python form lets None through, so it is turned away here with the error that calling items
  // on it would give.
  if (d == Py_None) {
    PyErr_SetString(PyExc_AttributeError, "'NoneType' object has no attribute 'items'");
    return nullptr;
  }
  PyObject *out = PyDict_New(), *db = out ? PyDict_New() : nullptr;
  PyObject *items = db ? PyDict_Items(d) : nullptr;
  int rc = items ? 0 : -1;
  for (Py_ssize_t i = 0; rc == 0 && i < PyList_GET_SIZE(items); i++) {
    PyObject *loc = PyTuple_GET_ITEM(PyList_GET_ITEM(items, i), 0);
    PyObject *t = PyTuple_GET_ITEM(PyList_GET_ITEM(items, i), 1);
    PyObject *e = Entry(self, loc);
    if (!e && PyErr_Occurred()) {
      rc = -1;
      break;
    }
    int same = 0;
    if (e) {
      PyObject *cur = PyFloat_FromDouble(AsPF(e)->disk_mtime);
      same = cur ? Eq(t, cur) : -1;
      Py_XDECREF(cur);
      if (same < 0) {
        rc = -1;
        break;
      }
    }
    // Memory answers only when its entry has exactly the time asked about. Asked for 100.0, an
    // entry at 100.0 supplies its fScansDone, while one at 120.0 or no entry at all sends the
    // location and 100.0 to the database.
    rc = same ? PyDict_SetItem(out, loc, AsPF(e)->fScansDone) : PyDict_SetItem(db, loc, t);
  }
  Py_XDECREF(items);
  if (rc == 0 && PyDict_GET_SIZE(db) > 0) {
    PyObject *r = DbCall(self, "GetScansDone", db, false);
    if (!r) rc = -1;
    else if (!PyDict_Check(r)) {
      tvb::RaiseExpected("dict", r);
      rc = -1;
    } else {
      rc = PyDict_Update(out, r);
    }
    Py_XDECREF(r);
  }
  Py_XDECREF(db);
  if (rc) Py_CLEAR(out);
  return out;
}

// ---------------------------------------------------------------------------
// Python-visible forms.

#define OX_FORM(name) PyObject *name(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
// Declares kw and a in the enclosing function and returns null from it when parsing fails, so it
// can be used once per function. Optional arguments that were not given stay null in a, which is
// why they are tested before use.
#define OX_PARSE(fname, nreq, nmax, ...)                                                  \
  static const char *const kw[] = {__VA_ARGS__, nullptr};                                \
  PyObject *a[nmax > 0 ? nmax : 1] = {};                                                  \
  if (tvb::ParseArgs(fname, args, nargs, kwnames, kw, nreq, nmax, a) < 0) return nullptr;

OX_FORM(PyGetAllScopeNames) {
  OX_PARSE("GetAllScopeNames", 1, 3, "loc", "include_inst_scopes", "include_secondary_files")
  int inst = a[1] ? PyObject_IsTrue(a[1]) : 0, sec = a[2] ? PyObject_IsTrue(a[2]) : 0;
  if (inst < 0 || sec < 0) return nullptr;
  return GetAllScopeNamesImpl(AsImpl(self), a[0], inst, sec);
}
OX_FORM(PyGetAllImports) {
  OX_PARSE("GetAllImports", 1, 1, "loc_seq")
  return IV(AsImpl(self))->GetAllImports(AsImpl(self), a[0], 1);
}
OX_FORM(PyGetAllClasses) {
  OX_PARSE("GetAllClasses", 1, 1, "loc_seq")
  return IV(AsImpl(self))->GetAllClasses(AsImpl(self), a[0], 1);
}
OX_FORM(PyInMemoryImports) {
  OX_PARSE("__GetAllInMemoryImports", 1, 1, "per_file")
  if (ArgType(a[0], &_CPerFileEntry_Type, "per_file") < 0) return nullptr;
  // None gets past the ArgType check, but the implementation reads the entry's fields at once, so
  // it is refused here with the matching AttributeError.
  if (a[0] == Py_None) {
    PyErr_SetString(PyExc_AttributeError, "'NoneType' object has no attribute 'loc'");
    return nullptr;
  }
  return IV(AsImpl(self))->__GetAllInMemoryImports(AsImpl(self), a[0], 1);
}
OX_FORM(PyInMemoryClasses) {
  OX_PARSE("__GetAllInMemoryClasses", 1, 1, "per_file")
  if (ArgType(a[0], &_CPerFileEntry_Type, "per_file") < 0) return nullptr;
  if (a[0] == Py_None) {
    PyErr_SetString(PyExc_AttributeError, "'NoneType' object has no attribute 'GetScopeNamesInMemory'");
    return nullptr;
  }
  return IV(AsImpl(self))->__GetAllInMemoryClasses(AsImpl(self), a[0], 1);
}
OX_FORM(PyScansDone) {
  OX_PARSE("GetScansDoneForMultipleFiles", 1, 1, "loc_mtime_dict")
  if (ArgType(a[0], &PyDict_Type, "loc_mtime_dict") < 0) return nullptr;
  return IV(AsImpl(self))->GetScansDoneForMultipleFiles(AsImpl(self), a[0], 1);
}

// Kept for Python callers; the cache itself never calls it.
OX_FORM(PyDisableAddDependents) {
  OX_PARSE("disable_AddDependentsToChangedDict", 2, 2, "changed", "dep_key_dict")
  PyObject *items = PyMapping_Items(a[1]);
  int rc = items ? 0 : -1;
  for (Py_ssize_t i = 0; rc == 0 && i < PyList_GET_SIZE(items); i++) {
    PyObject *loc = PyTuple_GET_ITEM(PyList_GET_ITEM(items, i), 0);
    PyObject *it = PyObject_GetIter(PyTuple_GET_ITEM(PyList_GET_ITEM(items, i), 1));
    PyObject *t;
    if (!it) rc = -1;
    while (rc == 0 && (t = PyIter_Next(it))) {
      // Item 2 of each tuple is a scope. A tuple (x, y, s) listed under location L adds s to the
      // set at changed[L], which is created first if L has none.
      PyObject *scope = PySequence_GetItem(t, 2);
      PyObject *set = scope ? PyObject_CallMethod(a[0], "get", "O", loc) : nullptr;
      if (set == Py_None) {
        Py_DECREF(set);
        set = PySet_New(nullptr);
        // The new set is stored in changed before the scope is added, and the local reference is
        // kept for the add call below.
        if (set && PyObject_SetItem(a[0], loc, set) < 0) Py_CLEAR(set);
      }
      rc = set ? Drop(CallM(set, "add", {scope})) : -1;
      Py_XDECREF(set);
      Py_XDECREF(scope);
      Py_DECREF(t);
    }
    if (rc == 0 && PyErr_Occurred()) rc = -1;
    Py_XDECREF(it);
  }
  Py_XDECREF(items);
  if (rc) return nullptr;
  return IV(AsImpl(self))->_AddPrimaryFileToChangedDict(AsImpl(self), a[0], 1);
}

// The two names with a _CInfoCacheImpl prefix are what Python's name mangling makes of a
// double-underscore method inside that class, so calls written there find them. The null row ends
// the table.
PyMethodDef kOutsideMethods[] = {
    {"disable_AddDependentsToChangedDict", BF_FASTCALL(PyDisableAddDependents), nullptr},
    {"GetAllScopeNames", BF_FASTCALL(PyGetAllScopeNames), nullptr},
    {"GetAllImports", BF_FASTCALL(PyGetAllImports), nullptr},
    {"GetAllClasses", BF_FASTCALL(PyGetAllClasses), nullptr},
    {"_CInfoCacheImpl__GetAllInMemoryImports", BF_FASTCALL(PyInMemoryImports), nullptr},
    {"_CInfoCacheImpl__GetAllInMemoryClasses", BF_FASTCALL(PyInMemoryClasses), nullptr},
    {"GetScansDoneForMultipleFiles", BF_FASTCALL(PyScansDone), nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The table has static storage, so the pointer stays valid for the life of the process and must
// not be freed.
PyMethodDef *OutsideMethods() { return kOutsideMethods; }

// Must run before anything calls these slots through IV. The callbacks are reached only through
// the slots set here, as the method table has no entries for them.
void FillInfoCacheOutside() {
  CInfoCacheImpl_vtab &v = gCInfoCacheImplVtab;
  v.__CB_ScopesChanged = CB_ScopesChanged;
  v.__CB_SavableSavePoint = CB_SavableSavePoint;
  v.__CB_ExternalChanges = CB_ExternalChanges;
  v._CB_ExternalDatabaseChanged = CB_ExternalDatabaseChanged;
  v.__CB_ImportResolutionChanged = CB_ImportResolutionChanged;
  v.GetAllScopeNames = Impl_GetAllScopeNames;
  v.GetAllImports = Impl_GetAllImports;
  v.GetAllClasses = Impl_GetAllClasses;
  v.__GetAllInMemoryImports = InMemoryImports;
  v.__GetAllInMemoryClasses = InMemoryClasses;
  v.GetScansDoneForMultipleFiles = Impl_GetScansDoneForMultipleFiles;
}

}  // namespace blockfact
